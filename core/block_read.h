// Block reads into any pool buffer. Pool memory is only 8-aligned, while a
// controller may want more (its media's IoAlign) and refuses other buffers;
// the read then goes through an aligned buffer of its own.
#pragma once

#include "uefi/protocols/block_io.h"

// ReadBlocks of Size bytes from Lba into Buffer, whatever Buffer's alignment.
// EFI_OUT_OF_RESOURCES when an aligned buffer was needed and not to be had.
EFI_STATUS ReadBlocksAligned(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                             VOID *Buffer);
