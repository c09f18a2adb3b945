/*
 * Reads straight into the caller's buffer when its alignment suits the media, otherwise through a
 * temporary one.
 */
#include "core/block_read.h"

#include "core/memory.h"
#include "core/pool.h"

EFI_STATUS ReadBlocksAligned(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                             VOID *Buffer) {
  const UINT32 IoAlign = BlockIo->Media != nullptr ? BlockIo->Media->IoAlign : 0;
  if (IoAlign <= 1 || reinterpret_cast<UINTN>(Buffer) % IoAlign == 0)
    return BlockIo->ReadBlocks(BlockIo, MediaId, Lba, Size, Buffer);
  if (Size > ~UINTN(0) - IoAlign) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT8> Bounce(static_cast<UINT8 *>(PoolAlloc(Size + IoAlign - 1)));
  if (!Bounce) return EFI_OUT_OF_RESOURCES;
  // With IoAlign 512 and a block at 0x1008, the remainder is 8, so 504 bytes are skipped to reach
  // 0x1200.
  UINT8 *Aligned = Bounce.Get() + (IoAlign - reinterpret_cast<UINTN>(Bounce.Get()) % IoAlign) % IoAlign;
  const EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, MediaId, Lba, Size, Aligned);
  // After a failed bounced read, Buffer keeps its old contents.
  if (!EFI_ERROR(Status)) MemCopy(Buffer, Aligned, Size);
  return Status;
}
