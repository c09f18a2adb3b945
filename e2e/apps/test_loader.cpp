#include "e2e/apps/test_loader.h"

#include "core/recovery_launch_guid.h"
#include "e2e/apps/firmware_report.h"
#include "e2e/apps/support.h"
#include "uefi/guids.h"
#include "uefi/protocols/graphics_output.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/platform_mode.h"
#include "uefi/protocols/simple_text_output.h"

namespace {
// A 64-bit status holds at most 16 hex digits.
constexpr UINTN kMaxStatusDigits = 16;

// Holds the caller's pointer and not a copy, so the role string must stay valid for the whole run.
const CHAR8 *CurrentRole = "";

// Leaves the line open. The caller adds its values and must finish with E2eEnd before another line
// begins.
VOID BeginRoleLine(const CHAR8 *Text) {
  E2eBegin();
  DebugPrint(CurrentRole);
  DebugPrint(" ");
  DebugPrint(Text);
}

VOID ReportLoadOptions(const EFI_LOADED_IMAGE_PROTOCOL *Self) {
  BeginRoleLine("load options size ");
  DebugPrintDecimal(Self->LoadOptionsSize);
  E2eEnd();
  BeginRoleLine("load options ");
  // Both the pointer and the size must be present before bytes are read. The size has already been
  // printed by itself, so a null pointer with a nonzero size still shows in the log.
  if (Self->LoadOptions == nullptr || Self->LoadOptionsSize == 0)
    DebugPrint("none");
  else
    DebugPrintBytes(Self->LoadOptions, Self->LoadOptionsSize);
  E2eEnd();
}

VOID BeginOptionLine(const CHAR16 *Name, const CHAR8 *Text) {
  E2eBegin();
  DebugPrint(CurrentRole);
  DebugPrint(" ");
  DebugPrintWide(Name);
  DebugPrint(Text);
}

// "Boot" and four upper-case hex digits, as the firmware names boot options.
VOID FormatBootName(CHAR16 (&Name)[9], UINT16 Number) {
  const CHAR16 *Prefix = u"Boot";
  for (int i = 0; i < 4; ++i) Name[i] = Prefix[i];
  // The shifts run 12, 8, 4, 0, so 0x001A gives "001A". Four letters, four digits and the
  // terminator fill the nine places exactly.
  for (int i = 0; i < 4; ++i) Name[4 + i] = u"0123456789ABCDEF"[(Number >> (12 - 4 * i)) & 0xF];
  Name[8] = 0;
}

VOID ReportBootOption(EFI_SYSTEM_TABLE *SystemTable) {
  UINTN Size = 0;
  VOID *Current = GetVariableAlloc(SystemTable, u"BootCurrent", &EFI_GLOBAL_VARIABLE, &Size, nullptr);
  BeginRoleLine("BootCurrent ");
  if (Current == nullptr) {
    DebugPrint("absent");
    E2eEnd();
    return;
  }
  // Decoding reads exactly two bytes, so any other size is reported instead of being interpreted.
  if (Size != sizeof(UINT16)) {
    DebugPrint("of size ");
    DebugPrintDecimal(Size);
    E2eEnd();
    SystemTable->BootServices->FreePool(Current);
    return;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Current);
  CHAR16 Name[9];
  // The number is stored little-endian: bytes 03 00 give 3 and the name "Boot0003". The name is a
  // separate copy, so the buffer can be freed straight after.
  FormatBootName(Name, UINT16(Bytes[0] | (Bytes[1] << 8)));
  SystemTable->BootServices->FreePool(Current);
  DebugPrintWide(Name);
  E2eEnd();

  UINT32 Attributes = 0;
  VOID *Option = GetVariableAlloc(SystemTable, Name, &EFI_GLOBAL_VARIABLE, &Size, &Attributes);
  // The same null test picks the end of the text and then decides whether the line stops here or
  // goes on with the value.
  BeginOptionLine(Name, Option == nullptr ? " absent" : " attributes 0x");
  if (Option == nullptr) {
    E2eEnd();
    return;
  }
  // Puts the highest byte first, so that the byte printer's output reads as one number: attributes
  // of 7 appear as 00000007.
  UINT8 AttributeBytes[4] = {UINT8(Attributes >> 24), UINT8(Attributes >> 16), UINT8(Attributes >> 8),
                             UINT8(Attributes)};
  DebugPrintBytes(AttributeBytes, sizeof(AttributeBytes));
  E2eEnd();
  BeginOptionLine(Name, " bytes ");
  DebugPrintBytes(Option, Size);
  E2eEnd();
  SystemTable->BootServices->FreePool(Option);
}

// The device's path without its End node, then the image's file path with its
// End node: the path the image was loaded from.
VOID ReportImagePath(EFI_BOOT_SERVICES *BootServices, const EFI_LOADED_IMAGE_PROTOCOL *Self) {
  VOID *DevicePath = nullptr;
  UINTN DeviceSize = 0;
  // A failed lookup leaves DeviceSize at 0, the same value a malformed path gives, so the test
  // below covers both.
  if (!EFI_ERROR(BootServices->HandleProtocol(Self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &DevicePath)))
    DeviceSize = DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath));
  UINTN FileSize = Self->FilePath == nullptr ? 0 : DevicePathSize(Self->FilePath);
  BeginRoleLine("image path ");
  if (DeviceSize == 0 || FileSize == 0) {
    DebugPrint(DeviceSize == 0 ? "device path missing" : "file path missing");
    E2eEnd();
    return;
  }
  // A nonzero size always includes a final End node, so this subtraction cannot go below zero.
  DebugPrintBytes(DevicePath, DeviceSize - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  DebugPrintBytes(Self->FilePath, FileSize);
  E2eEnd();

  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Self->FilePath);
  // DevicePathSize has already walked these nodes and found each at least four bytes long, ending
  // exactly at FileSize. That is why this loop needs no length checks to finish or stay in bounds.
  for (UINTN Offset = 0; Offset < FileSize;) {
    const UINT8 *Node = Bytes + Offset;
    UINTN Length = UINTN(Node[2] | (Node[3] << 8));
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
      BeginRoleLine("image file ");
      // The text in the node need not be aligned: read it byte by byte.
      for (UINTN i = 4; i + 1 < Length; i += 2) {
        CHAR16 c[2] = {CHAR16(Node[i] | (Node[i + 1] << 8)), 0};
        // The name normally ends at its terminator; without one, the loop stops at the node's end
        // and ignores an odd last byte.
        if (c[0] == 0) break;
        DebugPrintWide(c);
      }
      E2eEnd();
    }
    Offset += Length;
  }
}

VOID ReportDisplay(EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Interface = nullptr;
  BeginRoleLine("display ");
  // Asks the console's own output handle and does not search for any display, so the mode reported
  // belongs to what the console uses.
  if (EFI_ERROR(SystemTable->BootServices->HandleProtocol(SystemTable->ConsoleOutHandle,
                                                          &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &Interface))) {
    DebugPrint("none");
    E2eEnd();
    return;
  }
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface)->Mode;
  if (Mode == nullptr || Mode->Info == nullptr) {
    DebugPrint("none");
  } else {
    DebugPrintDecimal(Mode->Info->HorizontalResolution);
    DebugPrint("x");
    DebugPrintDecimal(Mode->Info->VerticalResolution);
    DebugPrint(" mode ");
    DebugPrintDecimal(Mode->Mode);
  }
  E2eEnd();
}

VOID ReportPlatformMode(EFI_BOOT_SERVICES *BootServices) {
  PLATFORM_MODE_PROTOCOL *Platform = nullptr;
  UINT32 Mode = 0;
  // The && keeps Platform from being used unless it was located. Read, and not the initial zero in
  // Mode, tells a real mode 0 from a failure.
  BOOLEAN Read = !EFI_ERROR(BootServices->LocateProtocol(&PLATFORM_MODE_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<VOID **>(&Platform))) &&
                 !EFI_ERROR(Platform->ReadMode(&Mode));
  BeginRoleLine("platform mode ");
  if (Read)
    DebugPrintDecimal(Mode);
  else
    DebugPrint("none");
  E2eEnd();
}

// The status the scenario chose for this run, EFI_SUCCESS when it chose none.
EFI_STATUS ChosenStatus(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device, const CHAR16 *StatusFile) {
  EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(BootServices, Device);
  if (Root == nullptr) return EFI_SUCCESS;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Opened = Root->Open(Root, &File, StatusFile, EFI_FILE_MODE_READ, 0);
  // The opened file has a handle of its own, so the root can be closed here on success and failure
  // alike.
  Root->Close(Root);
  if (EFI_ERROR(Opened)) return EFI_SUCCESS;

  CHAR8 Text[32];
  // Goes in as the capacity and comes back as the bytes read. The buffer is longer than 16 digits,
  // so a number that is too long is noticed even if the file is cut off at 32 bytes.
  UINTN Size = sizeof(Text);
  EFI_STATUS Read = File->Read(File, &Size, Text);
  File->Close(File);
  EFI_STATUS Value = 0;
  UINTN Digits = 0;
  for (UINTN i = 0; !EFI_ERROR(Read) && i < Size; ++i) {
    CHAR8 c = Text[i];
    UINT64 Digit = c >= '0' && c <= '9'   ? UINT64(c - '0')
                   : c >= 'a' && c <= 'f' ? UINT64(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? UINT64(c - 'A' + 10)
                                          : 16;
    // 16 marks a character that is no hex digit and ends the number, so a trailing newline does no
    // harm: "1A" and a newline give 0x1A.
    if (Digit == 16) break;
    // A 17th digit would push the first one out of the 64 bits; the digit count lets the check
    // below refuse that.
    Value = (Value << 4) | Digit;
    ++Digits;
  }
  // A file the scenario got wrong must not pass for a chosen status.
  if (EFI_ERROR(Read) || Digits == 0 || Digits > kMaxStatusDigits) {
    BeginRoleLine("status file unreadable");
    E2eEnd();
    return EFI_SUCCESS;
  }
  return Value;
}
// "<role> started" on the screen too, for a person watching the run.
VOID ShowOnScreen(EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable->ConOut == nullptr) return;
  CHAR16 Line[64];
  UINTN n = 0;
  // The role is cut at 40 characters. With the 10 characters of the suffix and the terminator, at
  // most 51 of the 64 places are used.
  for (const CHAR8 *c = CurrentRole; *c != 0 && n < 40; ++c) Line[n++] = CHAR16(*c);
  for (const CHAR8 *c = " started\r\n"; *c != 0; ++c) Line[n++] = CHAR16(*c);
  Line[n] = 0;
  SystemTable->ConOut->OutputString(SystemTable->ConOut, Line);
}

// Whether "\RL-E2E\<role><Suffix>" is on the loader's volume: how a scenario
// asks for something more of this run.
BOOLEAN RoleFileExists(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device, const CHAR8 *Suffix) {
  CHAR16 Name[64];
  UINTN n = 0;
  for (const CHAR8 *c = "\\RL-E2E\\"; *c != 0; ++c) Name[n++] = CHAR16(*c);
  for (const CHAR8 *c = CurrentRole; *c != 0 && n < 48; ++c) Name[n++] = CHAR16(*c);
  for (const CHAR8 *c = Suffix; *c != 0 && n < 63; ++c) Name[n++] = CHAR16(*c);
  Name[n] = 0;
  EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(BootServices, Device);
  if (Root == nullptr) return FALSE;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Opened = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (EFI_ERROR(Opened)) return FALSE;
  File->Close(File);
  return TRUE;
}

// With "\RL-E2E\<role>.relaunch" on its volume the loader calls the driver's
// protocol again, from inside the launch that started it.
VOID RelaunchIfAsked(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device) {
  if (!RoleFileExists(BootServices, Device, ".relaunch")) return;
  RECOVERY_LAUNCH_PROTOCOL *Launch = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(&RECOVERY_LAUNCH_GUID, nullptr,
                                             reinterpret_cast<VOID **>(&Launch)))) {
    BeginRoleLine("LaunchRecovery absent");
    E2eEnd();
    return;
  }
  const EFI_STATUS Status = Launch->LaunchRecovery();
  BeginRoleLine("LaunchRecovery again returned ");
  DebugPrintHex(Status);
  E2eEnd();
}

// With "\RL-E2E\<role>.pause" on its volume the loader waits for a key
// ("<role> waiting for key"), so that a screenshot can be taken of it.
VOID PauseIfAsked(EFI_SYSTEM_TABLE *SystemTable, EFI_HANDLE Device) {
  if (!RoleFileExists(SystemTable->BootServices, Device, ".pause")) return;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = SystemTable->ConIn;
  if (Input == nullptr) return;
  // Keys pressed before (a hot key held at start-up) do not end the wait.
  EFI_INPUT_KEY Key;
  while (!EFI_ERROR(Input->ReadKeyStroke(Input, &Key))) {
  }
  BeginRoleLine("waiting for key");
  E2eEnd();
  UINTN Index = 0;
  SystemTable->BootServices->WaitForEvent(1, &Input->WaitForKey, &Index);
  Input->ReadKeyStroke(Input, &Key);
}
}  // namespace

EFI_STATUS RunTestLoader(const CHAR8 *Role, const CHAR16 *StatusFile, EFI_HANDLE ImageHandle,
                         EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  CurrentRole = Role;
  BeginRoleLine("started");
  E2eEnd();
  ShowOnScreen(SystemTable);

  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) {
    BeginRoleLine("LoadedImage lookup failed ");
    DebugPrintHex(Status);
    E2eEnd();
    return Status;
  }
  ReportLoadOptions(Self);
  BeginRoleLine(Self->ParentHandle == nullptr ? "parent handle null" : "parent handle set");
  E2eEnd();
  ReportBootOption(SystemTable);
  ReportImagePath(BootServices, Self);
  ReportDisplay(SystemTable);
  ReportPlatformMode(BootServices);
  // Both prefixed with the role, so a scenario can tell the two loaders apart.
  CHAR8 Prefix[32];
  UINTN Length = 0;
  for (; CurrentRole[Length] != 0 && Length + 2 < sizeof(Prefix); ++Length) Prefix[Length] = CurrentRole[Length];
  Prefix[Length++] = ' ';
  Prefix[Length] = 0;
  ReportMemoryTypeTable(SystemTable, Prefix);
  ReportVariableWithAttributes(SystemTable, Prefix, "MemoryTypeInformation", u"MemoryTypeInformation",
                               &MEMORY_TYPE_INFORMATION_GUID);

  RelaunchIfAsked(BootServices, Self->DeviceHandle);
  PauseIfAsked(SystemTable, Self->DeviceHandle);
  Status = ChosenStatus(BootServices, Self->DeviceHandle, StatusFile);
  BeginRoleLine("returns ");
  DebugPrintHex(Status);
  E2eEnd();
  return Status;
}
