#include "boot/boot_sequence.h"

#include "boot/memory_type_information.h"
#include "boot/platform_checks.h"
#include "boot/status_codes.h"
#include "boot/vendor_policy.h"
#include "core/debug_log.h"
#include "core/file_buffer.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "devpath/connect_controllers.h"
#include "devpath/device_path.h"
#include "devpath/image_retrieval.h"
#include "devpath/load_file_expansion.h"
#include "devpath/option_path.h"
#include "devpath/ram_disk.h"
#include "loadopt/boot_option_note.h"
#include "loadopt/boot_options.h"
#include "loadopt/launch_code.h"
#include "loadopt/load_option_variable.h"
#include "messages/secure_boot_prompt.h"
#include "uefi/guids.h"
#include "uefi/protocols/boot_logo.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/network_boot_hook.h"
#include "uefi/protocols/simple_text_output.h"

namespace {
// Images get this long to return or to take the watchdog over themselves.
constexpr UINTN BOOT_WATCHDOG_SECONDS = 300;
constexpr UINT32 READY_TO_BOOT_MIN_REVISION = 0x00020000;
constexpr UINT32 BOOT_CURRENT_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr const CHAR16 *BOOT_CURRENT_NAME = u"BootCurrent";

VOID EFIAPI IgnoreReadyToBoot(EFI_EVENT Event, VOID *Context) {}

VOID ClearConsole() {
  if (SystemTable->ConOut != nullptr) SystemTable->ConOut->ClearScreen(SystemTable->ConOut);
}

// Ready-to-boot is announced only for paths that leave the firmware volumes:
// booting a firmware file is still part of the platform's own start.
VOID SignalReadyToBoot(const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  EFI_HANDLE Volume = nullptr;
  if (!EFI_ERROR(BootServices->LocateDevicePath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Remaining, &Volume))) return;
  if (SystemTable->Hdr.Revision >= READY_TO_BOOT_MIN_REVISION) {
    EFI_EVENT Event = nullptr;
    if (!EFI_ERROR(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreReadyToBoot, nullptr,
                                               &EFI_EVENT_GROUP_READY_TO_BOOT, &Event))) {
      BootServices->SignalEvent(Event);
      BootServices->CloseEvent(Event);
    }
  }
  SendStatusCode(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT,
                 &DRIVER_CALLER_ID, nullptr);
}

// The number BootCurrent announces: the stored equal's, else a free one under
// which the record is written (but not listed in BootOrder).
// LOAD_OPTION_NUMBER_UNASSIGNED when the record boots without a number: the
// lookup could not rule out an equal option stored somewhere, and the new
// number could not be noted either, so writing would add a copy at every boot.
EFI_STATUS NumberBootOption(BOOT_LOAD_OPTION *Option, UINTN *BootNumber) {
  BOOLEAN Complete = FALSE;
  const UINTN Stored = FindStoredBootOption(Option, &Complete);
  if (Stored != LOAD_OPTION_NUMBER_UNASSIGNED) {
    RL_LOG("record found stored as Boot", LogOptionNumber(Stored), ", reused");
    *BootNumber = Stored;
    return EFI_SUCCESS;
  }
  UINT16 New = 0;
  EFI_STATUS Status = GetFreeBootOptionNumber(&New);
  if (EFI_ERROR(Status)) {
    RL_LOG("record not stored, no free option number: ", LogStatus(Status));
    return Status;
  }
  // Noted before it is written, so a store too full for the small note takes
  // no option either; a number noted but never written is passed over later.
  const EFI_STATUS Noted = NoteWrittenBootOption(New);
  if (EFI_ERROR(Noted) && !Complete) {
    RL_LOG("record not stored: the store walk was incomplete and the number could not be noted");
    *BootNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Noted)) RL_LOG("Boot", LogOptionNumber(New), " not noted in F11BootOptions: ", LogStatus(Noted));
  const UINTN Kept = Option->OptionNumber;
  Option->OptionNumber = New;
  Status = WriteLoadOptionVariable(Option);
  Option->OptionNumber = Kept;
  RL_LOG("record written at the new number Boot", LogOptionNumber(New), ": ", LogStatus(Status));
  if (EFI_ERROR(Status)) return Status;
  *BootNumber = New;
  return EFI_SUCCESS;
}

VOID ReleaseRamDisk(EFI_DEVICE_PATH_PROTOCOL *RamDiskPath) {
  if (RamDiskPath == nullptr) return;
  DestroyRamDisk(RamDiskPath);
  PoolFree(RamDiskPath);
}

VOID UpdateBootLogo() {
  BOOT_LOGO_PROTOCOL *Logo = LocateInterface<BOOT_LOGO_PROTOCOL>(BOOT_LOGO_PROTOCOL_GUID);
  if (Logo == nullptr) return;
  Logo->SetLogo(Logo, nullptr, 0, 0, 0, 0);
}
}  // namespace

VOID LaunchLoadOption(BOOT_LOAD_OPTION *Option) {
  if (IsNetworkDevicePath(Option)) {
    if (NETWORK_BOOT_HOOK_PROTOCOL *Hook = LocateInterface<NETWORK_BOOT_HOOK_PROTOCOL>(NETWORK_BOOT_HOOK_PROTOCOL_GUID))
      Hook->PrepareNetworkBoot();
    ClearConsole();
  }
  BootLoadOption(Option);
  ClearConsole();
}

VOID BootLoadOption(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return;
  RL_LOG("attempt: ", Option->Description, ", path ", LogPath(Option->FilePath));
  if (Option->FilePath == nullptr || Option->OptionType != LOAD_OPTION_TYPE_BOOT) {
    RL_LOG("attempt refused: no path or not a boot option");
    Option->BootStatus = EFI_INVALID_PARAMETER;
    return;
  }
  if (!IsBootAllowedByVendorPolicy(Option)) {
    RL_LOG("attempt refused by the vendor policy: EFI_UNSUPPORTED");
    Option->BootStatus = EFI_UNSUPPORTED;
    return;
  }

  UINTN BootNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
  EFI_STATUS Status = NumberBootOption(Option, &BootNumber);
  if (EFI_ERROR(Status)) {
    Option->BootStatus = Status;
    return;
  }
  if (BootNumber != LOAD_OPTION_NUMBER_UNASSIGNED) {
    UINT8 BootCurrent[2];
    WriteLe16(BootCurrent, UINT16(BootNumber));
    SetVariableAndReport(BOOT_CURRENT_NAME, &EFI_GLOBAL_VARIABLE, BOOT_CURRENT_ATTRIBUTES, sizeof BootCurrent,
                         BootCurrent);
  }

  SignalReadyToBoot(Option->FilePath);
  UpdateMemoryTypeInformation((Option->Attributes & LOAD_OPTION_CATEGORY) == LOAD_OPTION_CATEGORY_BOOT);

  // A BBS first node names a legacy device: there is no image to load.
  const BOOLEAN IsBbs = Option->FilePath->Type == BBS_DEVICE_PATH;
  EFI_HANDLE Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *RamDiskPath = nullptr;
  if (!IsBbs) {
    EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
    UINTN ImageSize = 0;
    Status = EFI_NOT_FOUND;
    ConnectPathControllers(Option->FilePath);
    FILE_BUFFER ImageBuffer = FindBootImage(Option->FilePath, &FullPath, &ImageSize);
    if (ImageBuffer.Data == nullptr) RL_LOG("image: none found on any full path");
    if (ImageBuffer.Data != nullptr) {
      RL_LOG("image: ", ImageSize, " bytes at ", LogPath(FullPath));
      SendStatusCode(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | BOOT_PC_IMAGE_LOAD, &DRIVER_CALLER_ID, nullptr);
      Status = BootServices->LoadImage(TRUE, ImageHandle, FullPath, ImageBuffer.Data, ImageSize, &Image);
      RL_LOG("LoadImage: ", LogStatus(Status));
      FileBufferFree(&ImageBuffer);
    }
    // Once loaded, the full path is only needed to name the RAM disk the
    // image came from: cut back in place, it names that disk for the
    // clean-up with no copy that could fail for want of pool and leave the
    // disk and its pages behind.
    if (FullPath != nullptr && CutToRamDiskPath(FullPath))
      RamDiskPath = FullPath;
    else
      PoolFree(FullPath);
    if (EFI_ERROR(Status)) {
      if (Status == EFI_SECURITY_VIOLATION || Status == EFI_ACCESS_DENIED) {
        // Under Secure Boot the firmware may hand back a handle for a refused
        // image; it must not stay loaded.
        BootServices->UnloadImage(Image);
        ShowSecureBootFailurePrompt();
      }
      ReleaseRamDisk(RamDiskPath);
      ReportBootOptionFailure(EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR, Status);
      Option->BootStatus = Status;
      return;
    }
  }

  const EncryptedDiskBootState State = PrepareEncryptedDiskBoot(Option);
  // No legacy boot exists; a BBS path of any kind ends here rather than
  // reaching the start of an image that was never loaded.
  if (IsBbs) {
    RL_LOG("attempt ends: a legacy (BBS) path, EFI_UNSUPPORTED");
    Option->BootStatus = EFI_UNSUPPORTED;
    return;
  }

  VOID *Interface = nullptr;
  Status = BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    // Without its loaded-image record the image cannot be handed its load
    // options; it is not started, and the attempt ends like a failed load.
    if (!EFI_ERROR(Status)) Status = EFI_LOAD_ERROR;
    RL_LOG("image has no loaded-image record, not started: ", LogStatus(Status));
    BootServices->UnloadImage(Image);
    RestorePlatformMode(State);
    ReleaseRamDisk(RamDiskPath);
    ReportBootOptionFailure(EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR, Status);
    Option->BootStatus = Status;
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  Loaded->LoadOptionsSize = Option->OptionalDataSize;
  Loaded->LoadOptions = Option->OptionalData;
  ExpandLaunchCode(Loaded);
  Loaded->ParentHandle = nullptr;

  BootServices->SetWatchdogTimer(BOOT_WATCHDOG_SECONDS, 0, 0, nullptr);
  SendStatusCode(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | BOOT_PC_IMAGE_START, &DRIVER_CALLER_ID, nullptr);
  Status = BootServices->StartImage(Image, &Option->ExitDataSize, &Option->ExitData);
  RL_LOG("StartImage: ", LogStatus(Status), ", ", Option->ExitDataSize, " bytes of exit data");

  RestorePlatformMode(State);
  Option->BootStatus = Status;
  ReleaseRamDisk(RamDiskPath);
  if (EFI_ERROR(Status)) ReportBootOptionFailure(EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED, Status);
  BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  UpdateBootLogo();
  RuntimeServices->SetVariable(BOOT_CURRENT_NAME, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
}
