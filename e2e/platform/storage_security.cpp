/*
 * Presents a small read-only drive that answers two security queries, the list of supported
 * protocols and Level 0 Discovery, and refuses other commands. InstallStorageSecurityDevice
 * publishes the path, Block I/O and security interfaces on one handle. Security reads go from
 * ReceiveData, which logs, to Receive, which picks the response, to CopyOut, which fits it to the
 * caller's buffer. The only configured part is the locking flags byte, taken from Config at each
 * discovery.
 */
#include "e2e/platform/storage_security.h"

#include "e2e/apps/support.h"
#include "e2e/platform/platform.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/storage_security_command.h"

namespace {
// Callers have to pass the ID they find in Media; Receive and ReadBlocks answer EFI_MEDIA_CHANGED
// to a different one.
constexpr UINT32 kMediaId = 0x5EC0;
constexpr UINT32 kBlockSize = 512;
constexpr EFI_LBA kLastBlock = 63;
constexpr UINT8 kSecurityProtocolInformation = 0x00;
constexpr UINT8 kSecurityProtocolTcg = 0x01;
// ComID 0x0001 as it arrives: the caller passes the big-endian value.
constexpr UINT16 kLevel0DiscoveryField = 0x0100;

// Bytes 6 and 7 are the big-endian length of the list, here 2, and must grow with the entries that
// follow.
constexpr UINT8 kProtocolList[] = {0, 0, 0, 0, 0, 0, 0x00, 0x02, kSecurityProtocolInformation,
                                   kSecurityProtocolTcg};

// Level 0 Discovery: the 48-byte header (its first 4 bytes the length of what
// follows them), then the descriptors. Multi-byte fields are big-endian.
constexpr UINTN kLevel0Size = 48 + 16 + 16 + 20;
// Skips the header, the TPer descriptor and the Locking descriptor's own 4-byte header: 48 + 16 +
// 4 = 68.
constexpr UINTN kLockingFlagsOffset = 48 + 16 + 4;
// Lengths leave out the bytes up to and including the length field: 100 - 4 = 96 for the whole
// response, 12 for a 16-byte descriptor and 16 for the 20-byte one.
constexpr UINT8 kLevel0Template[kLevel0Size] = {
    0, 0, 0, kLevel0Size - 4, 0, 0, 0, 1,  // length, version 0.1
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0,
    // TPer feature (0x0001): sync and streaming supported.
    0x00, 0x01, 0x10, 12, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // Locking feature (0x0002): byte 4 holds the flags.
    0x00, 0x02, 0x10, 12, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // Opal SSC 2.00 (0x0203): base ComID 0x07FE, one ComID, 4 admins, 8 users.
    0x02, 0x03, 0x10, 16, 0x07, 0xFE, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0};
// Guards the hand-counted zeros above: the last descriptor must start at 100 - 20 = 80. A missing
// zero would shift it forward and still compile, as the array's tail is zero-filled.
static_assert(kLevel0Template[kLevel0Size - 20] == 0x02 && kLevel0Template[kLevel0Size - 19] == 0x03);

// A short buffer gets a truncated response and no error. For the 100-byte discovery response, a
// 512-byte buffer receives 412 zeros after it and Transferred is 100, while a 48-byte buffer
// receives just the header and Transferred is 48.
VOID CopyOut(VOID *Buffer, UINTN BufferSize, const UINT8 *Data, UINTN Size, UINTN *Transferred) {
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < BufferSize; ++i) Out[i] = i < Size ? Data[i] : 0;
  if (Transferred != nullptr) *Transferred = Size < BufferSize ? Size : BufferSize;
}

EFI_STATUS Receive(UINT32 MediaId, UINT8 ProtocolId, UINT16 SpecificData, UINTN BufferSize, VOID *Buffer,
                   UINTN *Transferred) {
  if (MediaId != kMediaId) return EFI_MEDIA_CHANGED;
  // A null buffer is accepted with size 0; the copy loop then writes nothing.
  if (BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (ProtocolId == kSecurityProtocolInformation && SpecificData == 0) {
    CopyOut(Buffer, BufferSize, kProtocolList, sizeof(kProtocolList), Transferred);
    return EFI_SUCCESS;
  }
  if (ProtocolId == kSecurityProtocolTcg && SpecificData == kLevel0DiscoveryField) {
    // The template is constant, so the flags are patched into a local copy.
    UINT8 Response[kLevel0Size];
    for (UINTN i = 0; i < kLevel0Size; ++i) Response[i] = kLevel0Template[i];
    Response[kLockingFlagsOffset] = Config.LockingFlags;
    CopyOut(Buffer, BufferSize, Response, kLevel0Size, Transferred);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Logs after Receive has run, so refused requests appear too, with their status.
EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                              UINT8 ProtocolId, UINT16 SpecificData, UINTN BufferSize, VOID *Buffer,
                              UINTN *Transferred) {
  EFI_STATUS Status = Receive(MediaId, ProtocolId, SpecificData, BufferSize, Buffer, Transferred);
  E2eBegin();
  DebugPrint("storage-security ReceiveData protocol ");
  DebugPrintDecimal(ProtocolId);
  DebugPrint(" specific ");
  DebugPrintHex(SpecificData);
  DebugPrint(" size ");
  DebugPrintDecimal(BufferSize);
  DebugPrint(" timeout ");
  DebugPrintDecimal(Timeout);
  DebugPrint(" -> ");
  DebugPrintHex(Status);
  E2eEnd();
  return Status;
}

EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                           UINT8 ProtocolId, UINT16 SpecificData, UINTN BufferSize, const VOID *Buffer) {
  E2eLine("storage-security SendData refused");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                             VOID *Buffer) {
  if (MediaId != kMediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize % kBlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Lba is checked first so that the subtraction cannot wrap. At Lba 60 four blocks remain: 2048
  // bytes pass, 2560 bytes are refused.
  if (Lba > kLastBlock || BufferSize / kBlockSize > kLastBlock + 1 - Lba) return EFI_INVALID_PARAMETER;
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < BufferSize; ++i) Out[i] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              const VOID *Buffer) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) { return EFI_SUCCESS; }

constexpr EFI_GUID kDrivePathGuid = MakeGuid("5EC0D15C-4C52-4E2E-8A11-0F1A5E1DC0DE");
VENDOR_DEVICE_PATH Path;

// Fixed, present, unpartitioned and read-only media without write caching: 64 blocks of 512 bytes,
// 32 KiB. The read-only flag agrees with WriteBlocks, and the last three fields belong to the
// revision that BlockIo declares.
EFI_BLOCK_IO_MEDIA Media = {kMediaId, FALSE, TRUE, FALSE, TRUE, FALSE, kBlockSize, 0, kLastBlock, 0, 1, 0};
EFI_BLOCK_IO_PROTOCOL BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION2, &Media, Reset, ReadBlocks, WriteBlocks,
                                 FlushBlocks};
EFI_STORAGE_SECURITY_COMMAND_PROTOCOL StorageSecurity = {ReceiveData, SendData};
}  // namespace

// All three interfaces share one handle, so a caller that finds the security protocol can get the
// media ID and device path from the same place. The firmware keeps the addresses, which is why the
// objects are static.
EFI_STATUS InstallStorageSecurityDevice(EFI_BOOT_SERVICES *BootServices) {
  BuildVendorDevicePath(Path, kDrivePathGuid);
  EFI_HANDLE Handle = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path,
                                                         &EFI_BLOCK_IO_PROTOCOL_GUID, &BlockIo,
                                                         &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
                                                         &StorageSecurity, nullptr);
}
