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

// A caller's buffer at any offset into its pool block: the bytes read land
// exactly there, nothing around them changes, and the aligned buffer of the
// read (already aligned when pool's 8 bytes are all the media ask) is
// neither shifted nor overrun (its guard bytes are checked when it is freed).
TEST_F(BlockReadTest, OddCallerOffsetsGetTheBlockInPlaceAndNothingBeyond) {
  constexpr UINTN Size = 512;
  constexpr UINT8 Sentinel = 0xE5;
  for (UINT32 IoAlign : {8u, 16u, 512u}) {
    EFI_BLOCK_IO_PROTOCOL *Io = DiskWith(IoAlign);
    for (UINTN Offset : {1u, 3u, 5u, 7u, 9u}) {
      SCOPED_TRACE(testing::Message() << "IoAlign " << IoAlign << ", offset " << Offset);
      PoolPtr<UINT8> Block(static_cast<UINT8 *>(PoolAlloc(Size + 32)));
      ASSERT_TRUE(Block);
      for (UINTN i = 0; i < Size + 32; ++i) Block.Get()[i] = Sentinel;
      ASSERT_EQ(ReadBlocksAligned(Io, Io->Media->MediaId, 1, Size, Block.Get() + Offset), EFI_SUCCESS);
      for (UINTN i = 0; i < Offset; ++i) ASSERT_EQ(Block.Get()[i], Sentinel) << "before, at " << i;
      for (UINTN i = 0; i < Size; ++i) ASSERT_EQ(Block.Get()[Offset + i], UINT8((512 + i) * 7)) << i;
      for (UINTN i = Offset + Size; i < Size + 32; ++i) ASSERT_EQ(Block.Get()[i], Sentinel) << "after, at " << i;
      EXPECT_EQ(platform.OutstandingAllocations(), 1u);  // the caller's block only
    }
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
