// The note of the driver's own option numbers as any boot-time component may
// leave it (bytes and attributes of its choosing), beside Boot#### variables
// that hold the record, another option or junk: the lookup names only a
// number whose option equals the record and changes no variable, and noting a
// number rewrites only a note of the driver's own shape, never past its size.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "core/memory.h"
#include "core/vendor_guids.h"
#include "devpath/device_path.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/path_builder.h"
#include "loadopt/boot_option_note.h"
#include "loadopt/boot_options.h"
#include "loadopt/load_option_variable.h"
#include "uefi/guids.h"

namespace {

using hostfw::Bytes;

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::u16string BootName(UINT16 Number) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Number);
  return std::u16string(reinterpret_cast<const char16_t *>(Name));
}

// The numbers of a note in the driver's shape, read here without the
// driver's reader; nothing when the variable has another shape.
std::optional<std::vector<UINT16>> OwnNote(const hostfw::Variable *Note) {
  if (Note == nullptr) return std::vector<UINT16>{};
  const Bytes &B = Note->Data;
  if (Note->Attributes != kNvBs || B.size() < 6 || B.size() > BOOT_OPTION_NOTE_MAX_SIZE || B.size() % 2 != 0 ||
      std::memcmp(B.data(), "RLBN", 4) != 0)
    return std::nullopt;
  std::vector<UINT16> Numbers;
  for (size_t i = 4; i < B.size(); i += 2) Numbers.push_back(UINT16(B[i] | B[i + 1] << 8));
  return Numbers;
}

using Snapshot = std::vector<std::tuple<std::u16string, UINT32, Bytes>>;
Snapshot Store(const hostfw::Platform &Platform) {
  Snapshot All;
  for (const hostfw::Variable &V : Platform.variables.All()) All.emplace_back(V.Name, V.Attributes, V.Data);
  std::sort(All.begin(), All.end());
  return All;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINT8 NoteAttributes = In.U8();
  const Bytes NoteBytes = In.Chunk();
  const UINT16 Noted = In.U16();

  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  const Bytes FilePath = hostfw::Path({hostfw::PciNode(0, 0x1F), hostfw::FileNode(u"EFI\\record.efi")});
  BOOT_LOAD_OPTION Record = {};
  fuzz::Require(InitializeLoadOption(&Record, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                     LOAD_OPTION_ACTIVE, u"Record", hostfw::AsPath(FilePath), nullptr, 0,
                                     nullptr) == EFI_SUCCESS,
                "the record builds");

  // A note of the input's bytes; its attributes the driver's or others.
  Fuzz.SetVariable(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID, (NoteAttributes & 1) ? kNvBs : NoteAttributes,
                   NoteBytes);
  // Boot#### variables of small numbers, so that a note can name them: the
  // record itself, or bytes of the input's choosing.
  while (!In.Empty()) {
    const UINT16 Number = In.U8() % 16;
    if (In.Bool()) {
      Record.OptionNumber = Number;
      fuzz::Require(WriteLoadOptionVariable(&Record) == EFI_SUCCESS, "the record stores");
      Record.OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
    } else {
      Fuzz.SetVariable(BootName(Number), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, In.Chunk());
    }
  }
  auto HoldsRecord = [&](UINT16 Number) {
    const auto Stored = Platform.GetVariable(BootName(Number), EFI_GLOBAL_VARIABLE);
    LOAD_OPTION_VARIABLE_FIELDS Fields;
    return Stored && ParseLoadOptionVariable(Stored->data(), Stored->size(), &Fields) == EFI_SUCCESS &&
           WStrCompare(Fields.Description, u"Record") == 0 && DevPathSize(Fields.FilePath) == FilePath.size() &&
           MemCompare(Fields.FilePath, FilePath.data(), FilePath.size()) == 0 && Fields.OptionalDataSize == 0;
  };

  const Snapshot Before = Store(Platform);
  BOOLEAN Complete = FALSE;
  const UINTN Found = FindStoredBootOption(&Record, &Complete);
  fuzz::Require(Store(Platform) == Before, "the lookup changes no variable");
  if (Found != LOAD_OPTION_NUMBER_UNASSIGNED) {
    fuzz::Require(Found < 0x10000 && HoldsRecord(UINT16(Found)), "the number found holds the record");
  } else {
    fuzz::Require(Complete, "the simulated store is walked to its end");
    for (UINT32 n = 0; n < 16; ++n) fuzz::Require(!HoldsRecord(UINT16(n)), "no stored equal is missed");
  }
  FreeLoadOption(&Record);

  // Noting rewrites a note of the driver's shape only: the number first, the
  // others after it in their order, the oldest dropped past the slots.
  const auto OldNote = OwnNote(Platform.variables.Find(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID));
  const EFI_STATUS Status = NoteWrittenBootOption(Noted);
  const hostfw::Variable *After = Platform.variables.Find(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID);
  if (!OldNote) {
    fuzz::Require(EFI_ERROR(Status), "a note not the driver's is refused");
    fuzz::Require(Store(Platform) == Before, "a note not the driver's is left alone");
    return 0;
  }
  fuzz::Require(Status == EFI_SUCCESS, "the driver's own note takes the number");
  const auto NewNote = OwnNote(After);
  fuzz::Require(After != nullptr && NewNote.has_value(), "the note keeps the driver's shape");
  std::vector<UINT16> Expected = {Noted};
  for (UINT16 Number : *OldNote)
    if (Number != Noted && Expected.size() < BOOT_OPTION_NOTE_SLOTS) Expected.push_back(Number);
  // A note that named the number first already is not rewritten.
  if (!OldNote->empty() && OldNote->front() == Noted) Expected = *OldNote;
  fuzz::Require(*NewNote == Expected, "the number first, the others kept in order");
  return 0;
}
