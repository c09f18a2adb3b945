// "FactoryConfigFlags" as the platform's factory left it, of any size: the
// mode switch for an encrypted-disk boot needs its twentieth byte, which a
// shorter variable does not have, the platform switch, and a platform mode
// that can be read.
#include <vector>

#include "boot/platform_checks.h"
#include "core/pool.h"
#include "core/vendor_guids.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/boot_sectors.h"
#include "hostfw/path_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINT8 Flags = In.U8();
  const std::vector<uint8_t> Factory = In.Rest();

  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  // An option on a fixed disk that holds a BitLocker volume.
  const hostfw::Bytes DiskPath = hostfw::Path({hostfw::AcpiRootNode(), hostfw::PciNode(2, 0x1F)});
  // Small disks keep each run fast; their size plays no part here.
  EFI_HANDLE Disk = Platform.disks.AddMbrDisk(DiskPath, {.Blocks = 128});
  EFI_HANDLE Volume = Platform.disks.AddMbrVolume(Disk, std::nullopt, 64);
  Platform.disks.Write(Volume, 0, hostfw::BitLockerBootSector());
  hostfw::Bytes FilePath = hostfw::PathBytes(
      static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Platform.handles.Interface(Volume, EFI_DEVICE_PATH_PROTOCOL_GUID)));
  const hostfw::Bytes File = hostfw::FileNode(u"EFI\\Microsoft\\Boot\\bootmgfw.efi");
  FilePath.insert(FilePath.end() - 4, File.begin(), File.end());

  const bool Stored = Flags & 1;
  const bool Enabled = Flags & 2;
  if (Stored) Fuzz.SetVariable(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID, hostfw::kNvBsRt, Factory);
  Platform.SetPcdBool(619, Enabled);
  const bool ModeService = Flags & 4;
  if (ModeService) Platform.vendor.InstallPlatformMode(7);

  UINT8 *Read = nullptr;
  UINTN ReadSize = 0;
  const EFI_STATUS Status = ReadFactoryConfigFlags(&Read, &ReadSize);
  fuzz::Require((Status == EFI_SUCCESS) == (Read != nullptr), "a buffer exactly on success");
  if (Read != nullptr) {
    fuzz::Require(ReadSize == Factory.size(), "the whole variable is read");
    PoolFree(Read);
  }

  BOOT_LOAD_OPTION Option = {};
  fuzz::Require(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                     u"Windows Boot Manager", hostfw::AsPath(FilePath), nullptr, 0,
                                     nullptr) == EFI_SUCCESS,
                "the record builds");
  const EncryptedDiskBootState State = PrepareEncryptedDiskBoot(&Option);
  const bool Allowed = Stored && Factory.size() > 19 && Factory[19] != 0 && Enabled;
  fuzz::Require((State.Overridden != FALSE) == Allowed, "the switch needs byte 19 and the platform switch");
  // Only a mode that was read is put back.
  fuzz::Require((State.ModeRead != FALSE) == (Allowed && ModeService), "a mode is read exactly with the service");
  RestorePlatformMode(State);
  FreeLoadOption(&Option);
  return 0;
}
