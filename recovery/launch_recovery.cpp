#include "recovery/launch_recovery.h"

#include "boot/boot_sequence.h"
#include "core/debug_log.h"
#include "core/memory.h"
#include "core/platform_config.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/device_path.h"
#include "devpath/volume_root.h"
#include "loadopt/load_option.h"
#include "recovery/cold_reset_gate.h"
#include "recovery/display_mode.h"
#include "uefi/protocols/simple_file_system.h"

EFI_HANDLE RecoveryVolumeHandle = nullptr;
BOOT_LOAD_OPTION RecoveryLoaderOption = {};
BOOT_LOAD_OPTION WindowsRecoveryOption = {};
BOOLEAN RecoveryLaunchRunning = FALSE;

VOID ResetRecoveryLaunchState() {
  RecoveryVolumeHandle = nullptr;
  RecoveryLoaderOption = {};
  WindowsRecoveryOption = {};
  RecoveryLaunchRunning = FALSE;
}

namespace {
// No leading backslash: opened relative to the volume root and used unchanged
// as the text of a File Path node.
constexpr CHAR16 WINDOWS_BOOT_MANAGER_PATH[] = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
constexpr CHAR16 RECOVERY_LOADER_PATH[] = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";
constexpr CHAR16 RECOVERY_BCD_ARGUMENT[] = u" /RecoveryBCD";
static_assert(sizeof RECOVERY_BCD_ARGUMENT == 28);

BOOLEAN FileExists(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path) {
  EFI_FILE_PROTOCOL *File = nullptr;
  const EFI_STATUS Status = Root->Open(Root, &File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0);
  RL_LOG("  open ", Path, ": ", LogStatus(Status));
  if (Status != EFI_SUCCESS) return FALSE;
  if (File != nullptr) File->Close(File);
  return TRUE;
}

// Either loader file on the volume makes it the recovery volume; test 2 is made
// only when test 1 failed.
BOOLEAN HoldsRecoveryLoader(EFI_HANDLE Handle) {
  if (!IsGptPartitionHandle(Handle)) {
    RL_LOG("  not a GPT partition");
    return FALSE;
  }
  EFI_FILE_PROTOCOL *Root = OpenVolumeRoot(Handle);
  if (Root == nullptr) {
    RL_LOG("  root directory does not open");
    return FALSE;
  }
  const BOOLEAN Found = FileExists(Root, WINDOWS_BOOT_MANAGER_PATH) || FileExists(Root, RECOVERY_LOADER_PATH);
  Root->Close(Root);
  return Found;
}

// The record keeps its copies only for its own attempt: once the image has
// returned nothing reads them, and releasing them here keeps repeated launches
// from piling up pool. Exit data is the caller's to free by the rules of
// StartImage.
VOID ReleaseRecord(BOOT_LOAD_OPTION *Record) {
  FreeLoadOption(Record);
  PoolFree(Record->ExitData);
  Record->ExitData = nullptr;
  Record->ExitDataSize = 0;
}

// Builds the record for File on the volume and boots it. Returns the status of
// building the record; the boot outcome is the record's BootStatus.
EFI_STATUS BootVolumeFile(BOOT_LOAD_OPTION *Record, EFI_HANDLE Volume, const CHAR16 *File, const UINT8 *OptionalData,
                          UINT32 OptionalDataSize) {
  EFI_DEVICE_PATH_PROTOCOL *FilePath = DevPathForFile(Volume, File);
  const EFI_STATUS Status = InitializeLoadOption(Record, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                                 LOAD_OPTION_ACTIVE, File, FilePath, OptionalData, OptionalDataSize,
                                                 nullptr);
  PoolFree(FilePath);
  if (Status != EFI_SUCCESS) {
    RL_LOG("record for ", File, " not built: ", LogStatus(Status));
    return Status;
  }
  RL_LOG("boot ", File);
  LaunchLoadOption(Record);
  RL_LOG("boot of ", File, " ended: ", LogStatus(Record->BootStatus));
  ReleaseRecord(Record);
  return EFI_SUCCESS;
}

// Holds RecoveryLaunchRunning for as long as a launch is in scope, whichever
// way it leaves.
class RUNNING_MARK {
 public:
  RUNNING_MARK() { RecoveryLaunchRunning = TRUE; }
  ~RUNNING_MARK() { RecoveryLaunchRunning = FALSE; }
  RUNNING_MARK(const RUNNING_MARK &) = delete;
  RUNNING_MARK &operator=(const RUNNING_MARK &) = delete;
};

// The search for the recovery volume, then the boots from it.
EFI_STATUS LaunchRecoveryOnce() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (BootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                       &Handles) != EFI_SUCCESS) {
    RL_LOG("no file system handles: launch ends with EFI_NOT_FOUND");
    return EFI_NOT_FOUND;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; ++Index) {
    RL_LOG("volume ", Index + 1, " of ", Count);
    if (HoldsRecoveryLoader(Handles[Index])) {
      RL_LOG("volume ", Index + 1, " chosen");
      RecoveryVolumeHandle = Handles[Index];
      Found = TRUE;
    }
  }
  PoolFree(Handles);
  if (!Found) {
    RL_LOG("no volume holds a loader: launch ends with EFI_NOT_FOUND");
    return EFI_NOT_FOUND;
  }

  SelectDisplayMode();
  const EFI_STATUS Result = BootRecoveryLoader();
  RL_LOG("launch ends with ", LogStatus(Result));
  return Result;
}
}  // namespace

BOOLEAN IsGptPartitionHandle(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevPathOfHandle(Handle);
  if (Node == nullptr) return FALSE;
  for (; !DevPathIsEndEntire(Node); Node = DevPathNextNode(Node)) {
    const UINTN Length = DevPathNodeLength(Node);
    if (Length < END_NODE_LENGTH) return FALSE;
    if (DevPathIsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
      // A node too short to hold the signature type is not read past its end.
      if (Length < HARDDRIVE_NODE_LENGTH) return FALSE;
      return reinterpret_cast<const UINT8 *>(Node)[HARDDRIVE_SIGNATURE_TYPE_OFFSET] == SIGNATURE_TYPE_GUID;
    }
  }
  return FALSE;
}

EFI_STATUS EFIAPI LaunchRecovery() {
  // Images can be loaded and started only at TPL_APPLICATION: a call from a
  // notify function (a hot-key event, say) would fail half-way, after the
  // gate and the boot variables had been written.
  if (CurrentTpl() > TPL_APPLICATION) {
    RL_LOG("launch refused: called above TPL_APPLICATION");
    return EFI_UNSUPPORTED;
  }
  // The records a launch boots from are module-wide: a call from an image the
  // launch started, or from a platform service it called, would rebuild them
  // under the attempt still running on them.
  if (RecoveryLaunchRunning) {
    RL_LOG("launch refused: a launch is already running");
    return EFI_ALREADY_STARTED;
  }
  RL_LOG("launch requested");
  ForgetNarratedSettingReads();
  const RUNNING_MARK Running;
  return LaunchRecoveryOnce();
}

EFI_STATUS BootRecoveryLoader() {
  ApplyColdResetGate();
  if (RecoveryVolumeHandle == nullptr) return EFI_NOT_STARTED;
  // A recovery record that cannot be built only skips to the fallback.
  BootVolumeFile(&RecoveryLoaderOption, RecoveryVolumeHandle, RECOVERY_LOADER_PATH, nullptr, 0);
  return BootWindowsRecoveryFallback(RecoveryVolumeHandle);
}

EFI_STATUS BootWindowsRecoveryFallback(EFI_HANDLE Handle) {
  if (Handle == nullptr) return EFI_NOT_STARTED;
  const EFI_STATUS Status =
      BootVolumeFile(&WindowsRecoveryOption, Handle, WINDOWS_BOOT_MANAGER_PATH,
                     reinterpret_cast<const UINT8 *>(RECOVERY_BCD_ARGUMENT), sizeof RECOVERY_BCD_ARGUMENT);
  if (Status != EFI_SUCCESS) return Status;
  return EFI_LOAD_ERROR;
}
