// Block reads into pool buffers on media that want more than pool's 8-byte
// alignment.
#include <gtest/gtest.h>

#include "core/block_read.h"
#include "core/pool.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"

namespace {

using hostfw::Bytes;

class BlockReadTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  // Byte i of the disk holds i * 7 modulo 256. As 7 is odd, 256 neighbouring bytes all differ, so
  // data shifted by a few bytes does not pass.
  EFI_BLOCK_IO_PROTOCOL *DiskWith(UINT32 IoAlign) {
    Bytes Image(4096);
    for (size_t i = 0; i < Image.size(); ++i) Image[i] = UINT8(i * 7);
    EFI_HANDLE Disk = platform.disks.AddDisk(hostfw::Path({hostfw::PciNode(0, UINT8(IoAlign))}), Image,
                                             {.IoAlign = IoAlign});
    return static_cast<EFI_BLOCK_IO_PROTOCOL *>(platform.handles.Interface(Disk, EFI_BLOCK_IO_PROTOCOL_GUID));
  }
};

TEST_F(BlockReadTest, ReadsThroughAnAlignedBufferOnlyWhenTheMediaNeedIt) {
  struct Case {
    // Pool memory already satisfies alignments up to 8, so those rows expect no further
    // allocation; 16 and 512 expect one intermediate buffer.
    UINT32 IoAlign;
    UINTN ExtraAllocations;
  } Cases[] = {{0, 0}, {1, 0}, {8, 0}, {16, 1}, {512, 1}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.IoAlign);
    EFI_BLOCK_IO_PROTOCOL *Io = DiskWith(C.IoAlign);
    PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(PoolAlloc(1024)));
    ASSERT_TRUE(Buffer);
    // Taken after Buffer's own allocation, so the difference counts only what the read allocates.
    const UINTN Before = platform.pool.AllocationCount();
    ASSERT_EQ(ReadBlocksAligned(Io, Io->Media->MediaId, 2, 1024, Buffer.Get()), EFI_SUCCESS);
    EXPECT_EQ(platform.pool.AllocationCount() - Before, C.ExtraAllocations);
    // Block 2 of 512 bytes starts at disk byte 1024, hence the offset in the expected pattern.
    for (UINTN i = 0; i < 1024; ++i) ASSERT_EQ(Buffer.Get()[i], UINT8((1024 + i) * 7)) << i;
  }
}

TEST_F(BlockReadTest, ErrorsComeBackAndLeaveTheBufferAlone) {
  // An alignment of 512 makes the read allocate, which gives the injected failure below something
  // to hit.
  EFI_BLOCK_IO_PROTOCOL *Io = DiskWith(512);
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(PoolAllocZero(512)));
  ASSERT_TRUE(Buffer);
  platform.FailAllocation(1);
  EXPECT_EQ(ReadBlocksAligned(Io, Io->Media->MediaId, 0, 512, Buffer.Get()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.CallCount("BlockIo.ReadBlocks"), 0u);
  EXPECT_EQ(ReadBlocksAligned(Io, Io->Media->MediaId + 1, 0, 512, Buffer.Get()), EFI_MEDIA_CHANGED);
  // The 4096-byte disk has 8 blocks, so block 100 lies past its end.
  EXPECT_EQ(ReadBlocksAligned(Io, Io->Media->MediaId, 100, 512, Buffer.Get()), EFI_INVALID_PARAMETER);
  // The buffer began zeroed and disk byte 1 is 7, so a copied block would show.
  for (UINTN i = 0; i < 512; ++i) ASSERT_EQ(Buffer.Get()[i], 0) << i;
}

}  // namespace
