// Adds RecoveryLaunch to the machine the way an integrator would, and checks
// what it leaves behind across starts. The ESP's BOOTX64.EFI; it counts its
// starts in a variable of its own:
//   start 1: puts the test platform in a Driver#### of the platform's (it
//            must come before the driver), lists the variables; binds F11
//            to Boot0000 in a Key#### of the platform's, runs "install"
//            (refused), removes the binding; adds a stale BootOrder entry
//            (a number whose Boot#### is absent), runs "install" and
//            "uninstall", takes the entry out again; then runs
//            "RecoveryStart.efi install" twice, listing the variables after
//            each step, and resets. The scenario then presses F11 until the
//            recovery loader reports.
//   start 2: (after System Recovery has run and returned) reports who loaded
//            the driver, runs "RecoveryStart.efi uninstall", lists, resets.
//   start 3: reports whether a driver is resident, lists, powers off.
// A listing is "vars <label> begin", one "var <name> <attributes> <bytes>"
// per non-volatile global variable and variable of the driver's own GUID
// (the install record), "vars <label> end".
#include "core/recovery_launch_guid.h"
#include "core/vendor_guids.h"
#include "e2e/apps/support.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"

namespace {
constexpr const CHAR16 *kStartFile = u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi";
constexpr const CHAR16 *kPlatformFile = u"\\E2ePlatform.efi";
constexpr const CHAR16 *kStartCounter = u"RL-E2E-InstallRun";
constexpr UINT32 kMaxStarts = 3;
constexpr UINTN kMaxNameChars = 512;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_SYSTEM_TABLE *Firmware;

[[noreturn]] VOID Fail(const CHAR8 *What, EFI_STATUS Status) {
  E2eStatusLine(What, Status);
  PowerOff(Firmware);
}

UINT32 CountStart() {
  UINT32 Count = 0;
  UINTN Size = sizeof(Count);
  if (EFI_ERROR(Firmware->RuntimeServices->GetVariable(kStartCounter, &E2E_VARIABLE_GUID, nullptr, &Size, &Count)) ||
      Size != sizeof(Count))
    Count = 0;
  ++Count;
  Firmware->RuntimeServices->SetVariable(kStartCounter, &E2E_VARIABLE_GUID,
                                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Count),
                                         &Count);
  return Count;
}

VOID ListVariables(const CHAR8 *Label) {
  static CHAR16 Name[kMaxNameChars];
  Name[0] = 0;
  EFI_GUID Guid{};
  E2eBegin();
  DebugPrint("vars ");
  DebugPrint(Label);
  DebugPrint(" begin");
  E2eEnd();
  for (;;) {
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = Firmware->RuntimeServices->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) Fail("GetNextVariableName failed", Status);
    if (!GuidEquals(Guid, EFI_GLOBAL_VARIABLE) && !GuidEquals(Guid, DRIVER_CALLER_ID)) continue;
    UINTN DataSize = 0;
    UINT32 Attributes = 0;
    VOID *Data = GetVariableAlloc(Firmware, Name, &Guid, &DataSize, &Attributes);
    if (Data == nullptr || (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      if (Data != nullptr) Firmware->BootServices->FreePool(Data);
      continue;
    }
    E2eBegin();
    DebugPrint("var ");
    DebugPrintWide(Name);
    DebugPrint(" ");
    DebugPrintHex(Attributes);
    DebugPrint(" ");
    DebugPrintBytes(Data, DataSize);
    E2eEnd();
    Firmware->BootServices->FreePool(Data);
  }
  E2eBegin();
  DebugPrint("vars ");
  DebugPrint(Label);
  DebugPrint(" end");
  E2eEnd();
}

// "RecoveryStart.efi <Command>", as a shell would start it.
VOID RunRecoveryStart(EFI_HANDLE ImageHandle, const CHAR16 *CommandLine, const CHAR8 *Label) {
  EFI_BOOT_SERVICES *Boot = Firmware->BootServices;
  EFI_HANDLE Start = nullptr;
  EFI_STATUS Status = LoadImageFromOwnVolume(Boot, ImageHandle, kStartFile, &Start);
  if (EFI_ERROR(Status)) Fail("RecoveryStart LoadImage failed", Status);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = Boot->HandleProtocol(Start, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) Fail("RecoveryStart LoadedImage missing", Status);
  UINTN Size = sizeof(CHAR16);
  while (CommandLine[Size / sizeof(CHAR16) - 1] != 0) Size += sizeof(CHAR16);
  Loaded->LoadOptions = const_cast<CHAR16 *>(CommandLine);
  Loaded->LoadOptionsSize = UINT32(Size);
  Status = Boot->StartImage(Start, nullptr, nullptr);
  E2eStatusLine(Label, Status);
}

// Prefix and four upper-case hex digits.
VOID OptionName(const CHAR16 *Prefix, UINT16 Number, CHAR16 (&Name)[16]) {
  UINTN i = 0;
  for (; Prefix[i] != 0; ++i) Name[i] = Prefix[i];
  for (int Shift = 12; Shift >= 0; Shift -= 4) Name[i++] = u"0123456789ABCDEF"[(Number >> Shift) & 0xF];
  Name[i] = 0;
}

UINT16 FirstAbsent(const CHAR16 *Prefix) {
  CHAR16 Name[16];
  for (UINT32 n = 0; n < 0xFFFF; ++n) {
    OptionName(Prefix, UINT16(n), Name);
    UINTN Size = 0;
    if (Firmware->RuntimeServices->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr) == EFI_NOT_FOUND)
      return UINT16(n);
  }
  Fail("no free option number", EFI_OUT_OF_RESOURCES);
}

// A platform's own F11 binding (a boot menu's, here to Boot0000 with the CRC
// the firmware checks): install must refuse and write nothing.
VOID InstallBesideAnotherF11(EFI_HANDLE ImageHandle) {
  UINTN Size = 0;
  VOID *Target = GetVariableAlloc(Firmware, u"Boot0000", &EFI_GLOBAL_VARIABLE, &Size, nullptr);
  if (Target == nullptr) Fail("Boot0000 missing", EFI_NOT_FOUND);
  UINT32 Crc = 0;
  EFI_STATUS Status = Firmware->BootServices->CalculateCrc32(Target, Size, &Crc);
  Firmware->BootServices->FreePool(Target);
  if (EFI_ERROR(Status)) Fail("CalculateCrc32 failed", Status);
  const UINT8 Binding[] = {0x00, 0x00, 0x00, 0x40, UINT8(Crc), UINT8(Crc >> 8), UINT8(Crc >> 16), UINT8(Crc >> 24),
                           0x00, 0x00, 0x15, 0x00, 0x00, 0x00};
  CHAR16 Key[16];
  OptionName(u"Key", FirstAbsent(u"Key"), Key);
  Status = Firmware->RuntimeServices->SetVariable(Key, &EFI_GLOBAL_VARIABLE, kNvBsRt, sizeof(Binding),
                                                  const_cast<UINT8 *>(Binding));
  if (EFI_ERROR(Status)) Fail("platform F11 binding not written", Status);
  ListVariables("before refused install");
  RunRecoveryStart(ImageHandle, u"RecoveryStart.efi install", "refused install returned");
  ListVariables("after refused install");
  Status = Firmware->RuntimeServices->SetVariable(Key, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  if (EFI_ERROR(Status)) Fail("platform F11 binding not removed", Status);
}

// BootOrder naming a number whose Boot#### is gone: install must take
// another number, and uninstall leave the entry.
VOID InstallBesideAStaleBootOrderEntry(EFI_HANDLE ImageHandle) {
  static UINT16 Order[512];
  UINTN Size = sizeof(Order) - sizeof(UINT16);
  EFI_STATUS Status =
      Firmware->RuntimeServices->GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Order);
  if (EFI_ERROR(Status)) Fail("BootOrder not read", Status);
  Order[Size / sizeof(UINT16)] = FirstAbsent(u"Boot");
  Status = Firmware->RuntimeServices->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, kNvBsRt, Size + sizeof(UINT16),
                                                  Order);
  if (EFI_ERROR(Status)) Fail("stale BootOrder entry not written", Status);
  ListVariables("before stale install");
  RunRecoveryStart(ImageHandle, u"RecoveryStart.efi install", "stale install returned");
  ListVariables("after stale install");
  RunRecoveryStart(ImageHandle, u"RecoveryStart.efi uninstall", "stale uninstall returned");
  ListVariables("after stale uninstall");
  Status = Firmware->RuntimeServices->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, kNvBsRt, Size, Order);
  if (EFI_ERROR(Status)) Fail("BootOrder not put back", Status);
}

// A Driver#### of the platform's for the test platform, first in
// DriverOrder: the driver's configuration tokens must exist before it runs.
VOID AddPlatformDriver(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      Firmware->BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) Fail("own LoadedImage missing", Status);
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Firmware->BootServices, Self->DeviceHandle, kPlatformFile);
  if (Path == nullptr) Fail("platform path not built", EFI_NOT_FOUND);
  static UINT8 Option[1024];
  const CHAR16 Description[] = u"Test platform";
  UINTN PathSize = DevicePathSize(Path);
  UINTN Size = 0;
  const UINT32 Attributes = 1;  // active
  for (UINTN i = 0; i < 4; ++i) Option[Size++] = UINT8(Attributes >> (8 * i));
  Option[Size++] = UINT8(PathSize);
  Option[Size++] = UINT8(PathSize >> 8);
  for (UINTN i = 0; i < sizeof(Description); ++i) Option[Size++] = reinterpret_cast<const UINT8 *>(Description)[i];
  if (Size + PathSize > sizeof(Option)) Fail("platform path too long", EFI_BUFFER_TOO_SMALL);
  for (UINTN i = 0; i < PathSize; ++i) Option[Size++] = reinterpret_cast<const UINT8 *>(Path)[i];
  Firmware->BootServices->FreePool(Path);
  Status = Firmware->RuntimeServices->SetVariable(u"Driver0000", &EFI_GLOBAL_VARIABLE, kNvBsRt, Size, Option);
  if (EFI_ERROR(Status)) Fail("platform Driver0000 not written", Status);
  const UINT16 Order[] = {0};
  Status = Firmware->RuntimeServices->SetVariable(u"DriverOrder", &EFI_GLOBAL_VARIABLE, kNvBsRt, sizeof(Order), Order);
  if (EFI_ERROR(Status)) Fail("platform DriverOrder not written", Status);
}

// The File Path text at the end of a path, or the kind of its last node.
VOID PrintLastNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = Path != nullptr ? DevicePathSize(Path) : 0;
  if (Size <= 4) {
    DebugPrint("none");
    return;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Last = 0;
  for (UINTN Offset = 0; Offset + 4 < Size; Offset += UINTN(Bytes[Offset + 2] | Bytes[Offset + 3] << 8)) Last = Offset;
  const UINT8 *Node = Bytes + Last;
  if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
    static CHAR16 Text[256];
    UINTN Units = (UINTN(Node[2] | Node[3] << 8) - 4) / 2;
    if (Units >= 256) Units = 255;
    for (UINTN i = 0; i < Units; ++i) Text[i] = CHAR16(Node[4 + 2 * i] | Node[5 + 2 * i] << 8);
    Text[Units] = 0;
    DebugPrint("file ");
    DebugPrintWide(Text);
  } else if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_PIWG_FW_FILE_DP) {
    DebugPrint("firmware-file ");
    DebugPrintGuid(reinterpret_cast<const EFI_GUID *>(Node + 4));
  } else {
    DebugPrint("node ");
    DebugPrintDecimal(Node[0]);
    DebugPrint("/");
    DebugPrintDecimal(Node[1]);
  }
}

// "driver resident no", or the driver's own file and the file of the image
// that loaded it: the firmware's boot manager, RecoveryStart.efi or the
// firmware's dispatcher.
VOID ReportDriver() {
  EFI_BOOT_SERVICES *Boot = Firmware->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Boot->LocateHandleBuffer(ByProtocol, &RECOVERY_LAUNCH_GUID, nullptr, &Count, &Handles))) {
    E2eLine("driver resident no");
    return;
  }
  E2eBegin();
  DebugPrint("driver resident ");
  DebugPrintDecimal(Count);
  E2eEnd();
  EFI_LOADED_IMAGE_PROTOCOL *Driver = nullptr;
  if (!EFI_ERROR(Boot->HandleProtocol(Handles[0], &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Driver)))) {
    E2eBegin();
    DebugPrint("driver image ");
    PrintLastNode(Driver->FilePath);
    E2eEnd();
    EFI_LOADED_IMAGE_PROTOCOL *Parent = nullptr;
    E2eBegin();
    DebugPrint("driver loaded by ");
    if (Driver->ParentHandle != nullptr &&
        !EFI_ERROR(Boot->HandleProtocol(Driver->ParentHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                        reinterpret_cast<VOID **>(&Parent))))
      PrintLastNode(Parent->FilePath);
    else
      DebugPrint("none");
    E2eEnd();
  }
  Boot->FreePool(Handles);
}
}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Firmware = SystemTable;
  UINT32 Start = CountStart();
  E2eBegin();
  DebugPrint("install run start ");
  DebugPrintDecimal(Start);
  E2eEnd();
  switch (Start) {
    case 1:
      ReportDriver();
      AddPlatformDriver(ImageHandle);
      ListVariables("before install");
      InstallBesideAnotherF11(ImageHandle);
      InstallBesideAStaleBootOrderEntry(ImageHandle);
      RunRecoveryStart(ImageHandle, u"RecoveryStart.efi install", "install returned");
      ListVariables("after install");
      RunRecoveryStart(ImageHandle, u"RecoveryStart.efi install", "second install returned");
      ListVariables("after second install");
      E2eLine("resetting for F11");
      break;
    case 2:
      ReportDriver();
      RunRecoveryStart(ImageHandle, u"RecoveryStart.efi uninstall", "uninstall returned");
      ListVariables("after uninstall");
      E2eLine("resetting after uninstall");
      break;
    default:
      if (Start <= kMaxStarts) {
        ReportDriver();
        ListVariables("after uninstall reset");
        E2eLine("install run done");
      } else {
        E2eLine("start limit reached");
      }
      PowerOff(SystemTable);
  }
  SystemTable->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
