// Disk contents as whoever wrote the disk left them: the MBR partition table
// names any sectors, and the encrypted-disk check reads only those the disk
// has, finding a BitLocker volume header exactly where one is, on disks of
// 512-byte and of 4 KiB blocks.
#include <cstring>
#include <vector>

#include "boot/encrypted_disk.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/path_builder.h"

namespace {

constexpr UINT64 DISK_BLOCKS = 64;

bool IsBitLockerHeader(const uint8_t *S) {
  if (std::memcmp(S + 3, "-FVE-FS-", 8) != 0) return false;
  for (size_t i : {14, 15, 16, 17, 18, 19, 20, 22, 23, 32, 33, 34, 35})
    if (S[i] != 0) return false;
  return true;
}

UINT32 Le32(const std::vector<uint8_t> &B, size_t At) {
  return UINT32(B[At]) | UINT32(B[At + 1]) << 8 | UINT32(B[At + 2]) << 16 | UINT32(B[At + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  // Bit 0 removable media, bit 1 blocks of 4 KiB.
  const uint8_t Flags = In.U8();
  const bool Removable = Flags & 1;
  const UINT32 BlockSize = (Flags & 2) ? 4096 : 512;
  std::vector<uint8_t> Image = In.Rest();
  Image.resize(DISK_BLOCKS * BlockSize, 0);

  // The test on exactly one sector's bytes.
  const std::vector<uint8_t> Sector(Image.begin(), Image.begin() + 512);
  fuzz::Require((IsBitLockerBootSector(Sector.data()) != FALSE) == IsBitLockerHeader(Sector.data()),
                "the header test reads the fields it names");

  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  const hostfw::Bytes DiskNodes = hostfw::Cat({hostfw::AcpiRootNode(), hostfw::PciNode(0, 0x17)});
  Platform.disks.AddDisk(hostfw::Cat({DiskNodes, hostfw::EndEntire()}), Image,
                         {.Blocks = DISK_BLOCKS, .BlockSize = BlockSize, .Removable = Removable});
  const hostfw::Bytes OptionPath = hostfw::Path({DiskNodes, hostfw::FileNode(u"EFI\\BOOT\\BOOTX64.EFI")});
  BOOT_LOAD_OPTION Option = {};
  fuzz::Require(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                     u"Disk", hostfw::AsPath(OptionPath), nullptr, 0, nullptr) == EFI_SUCCESS,
                "the record builds");

  // Block 0 and the first block of each entry, where the disk has them; a
  // header is the first bytes of a block.
  bool Expected = false;
  for (UINT64 Lba : {UINT64(0), UINT64(Le32(Image, 454)), UINT64(Le32(Image, 470)), UINT64(Le32(Image, 486)),
                     UINT64(Le32(Image, 502))})
    if (Lba < DISK_BLOCKS && IsBitLockerHeader(Image.data() + Lba * BlockSize)) Expected = true;
  const BOOLEAN Found = IsOptionOnEncryptedDisk(&Option);
  fuzz::Require((Found != FALSE) == (Expected && !Removable), "a header is found exactly where one is");
  FreeLoadOption(&Option);
  return 0;
}
