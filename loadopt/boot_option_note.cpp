#include "loadopt/boot_option_note.h"

#include "core/memory.h"
#include "core/services.h"
#include "core/vendor_guids.h"

namespace {

constexpr UINT8 NOTE_SIGNATURE[BOOT_OPTION_NOTE_SIGNATURE_SIZE] = {'R', 'L', 'B', 'N'};

}  // namespace

EFI_STATUS ReadBootOptionNote(BOOT_OPTION_NOTE *Note) {
  if (Note == nullptr) return EFI_INVALID_PARAMETER;
  Note->Count = 0;
  UINT8 Bytes[BOOT_OPTION_NOTE_MAX_SIZE];
  UINTN Size = sizeof Bytes;
  UINT32 Attributes = 0;
  const EFI_STATUS Status =
      RuntimeServices->GetVariable(BOOT_OPTION_NOTE_NAME, &VENDOR_VARIABLE_GUID, &Attributes, &Size, Bytes);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  // Larger than any note this driver writes: someone else's variable.
  if (Status == EFI_BUFFER_TOO_SMALL) return EFI_INCOMPATIBLE_VERSION;
  if (EFI_ERROR(Status)) return Status;
  if (Attributes != BOOT_OPTION_NOTE_ATTRIBUTES || Size > sizeof Bytes ||
      Size < BOOT_OPTION_NOTE_SIGNATURE_SIZE + 2 || (Size - BOOT_OPTION_NOTE_SIGNATURE_SIZE) % 2 != 0 ||
      MemCompare(Bytes, NOTE_SIGNATURE, sizeof NOTE_SIGNATURE) != 0)
    return EFI_INCOMPATIBLE_VERSION;
  Note->Count = (Size - BOOT_OPTION_NOTE_SIGNATURE_SIZE) / 2;
  for (UINTN i = 0; i < Note->Count; ++i)
    Note->Numbers[i] = ReadLe16(Bytes + BOOT_OPTION_NOTE_SIGNATURE_SIZE + 2 * i);
  return EFI_SUCCESS;
}

EFI_STATUS NoteWrittenBootOption(UINT16 Number) {
  BOOT_OPTION_NOTE Old;
  const EFI_STATUS Status = ReadBootOptionNote(&Old);
  if (EFI_ERROR(Status)) return Status;
  if (Old.Count != 0 && Old.Numbers[0] == Number) return EFI_SUCCESS;

  UINT8 Bytes[BOOT_OPTION_NOTE_MAX_SIZE];
  MemCopy(Bytes, NOTE_SIGNATURE, sizeof NOTE_SIGNATURE);
  UINTN Count = 0;
  WriteLe16(Bytes + BOOT_OPTION_NOTE_SIGNATURE_SIZE, Number);
  ++Count;
  // The oldest number falls off the end once every slot is taken.
  for (UINTN i = 0; i < Old.Count && Count < BOOT_OPTION_NOTE_SLOTS; ++i) {
    if (Old.Numbers[i] == Number) continue;
    WriteLe16(Bytes + BOOT_OPTION_NOTE_SIGNATURE_SIZE + 2 * Count, Old.Numbers[i]);
    ++Count;
  }
  return RuntimeServices->SetVariable(BOOT_OPTION_NOTE_NAME, &VENDOR_VARIABLE_GUID, BOOT_OPTION_NOTE_ATTRIBUTES,
                                      BOOT_OPTION_NOTE_SIGNATURE_SIZE + 2 * Count, Bytes);
}
