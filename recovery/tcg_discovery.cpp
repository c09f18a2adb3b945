#include "recovery/tcg_discovery.h"

#include "core/debug_log.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "uefi/protocols/block_io.h"

namespace {

// Level 0 Discovery: a 4-byte length of the data that follows it, a 48-byte
// header, then feature descriptors of a 4-byte header (code, version, length
// of what follows) and their data.
constexpr UINTN LEVEL0_LENGTH_FIELD_SIZE = 4;
constexpr UINTN LEVEL0_HEADER_SIZE = 48;
constexpr UINTN DESCRIPTOR_HEADER_SIZE = 4;
constexpr UINTN DESCRIPTOR_LENGTH_OFFSET = 3;

// Supported security protocol list: the count at bytes 6-7, the one-byte ids
// from byte 8.
constexpr UINTN PROTOCOL_LIST_COUNT_OFFSET = 6;
constexpr UINTN PROTOCOL_LIST_OFFSET = 8;

BOOLEAN HasFeature(const SECURITY_BUFFER &Buffer, UINT16 FeatureCode) {
  return FindLevel0Feature(Buffer, FeatureCode, nullptr) != nullptr;
}

BOOLEAN DriveLockingEnabled(EFI_HANDLE Handle) {
  SECURITY_DEVICE Device = {};
  DRIVE_SECURITY_FLAGS Flags = 0;
  UINT8 Locking[LOCKING_DESCRIPTOR_SIZE] = {};

  VOID *Security = nullptr;
  VOID *BlockIoInterface = nullptr;
  // Handles are located by the security protocol alone, so Block I/O may be absent; without it
  // there is no MediaId to send and the handle is passed over.
  if (EFI_ERROR(BootServices->HandleProtocol(Handle, &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &Security)) ||
      EFI_ERROR(BootServices->HandleProtocol(Handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &BlockIoInterface)))
    return FALSE;
  const EFI_BLOCK_IO_PROTOCOL *BlockIo = static_cast<const EFI_BLOCK_IO_PROTOCOL *>(BlockIoInterface);
  if (BlockIo == nullptr || BlockIo->Media == nullptr) return FALSE;
  Device.Interface = static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(Security);
  Device.MediaId = BlockIo->Media->MediaId;

  if (GetDriveSecurityFeatures(&Device, &Flags) != DISCOVERY_SUCCESS) return FALSE;
  SECURITY_BUFFER Buffer;
  if (SecurityReceive(Device.Interface, Device.MediaId, SECURITY_PROTOCOL_TCG, COMID_LEVEL0_DISCOVERY, Buffer) !=
      DISCOVERY_SUCCESS)
    return FALSE;
  UINTN Size = 0;
  const UINT8 *Descriptor = FindLevel0Feature(Buffer, FEATURE_LOCKING, &Size);
  // A missing or short descriptor leaves the copy all zero, which fails the flag test below.
  if (Descriptor != nullptr && Size >= LOCKING_DESCRIPTOR_SIZE) MemCopy(Locking, Descriptor, LOCKING_DESCRIPTOR_SIZE);

  // Enabled is what matters, not whether the drive is locked right now.
  constexpr UINT8 Wanted = LOCKING_SUPPORTED | LOCKING_ENABLED;
  // Both Locking bits are required: a flags byte of 0x03 or 0x07 passes, 0x01 (supported but not
  // enabled) does not.
  return (Flags & DRIVE_SECURITY_TCG_PROTOCOL) != 0 && (Flags & DRIVE_SECURITY_LOCKING_SSC_MASK) != 0 &&
         (Locking[LOCKING_FLAGS_OFFSET] & Wanted) == Wanted;
}

}  // namespace

UINT32 ReadBigEndian(const SECURITY_BUFFER &Buffer, UINTN Offset, UINTN Width) {
  // Offset is checked before it is subtracted, so the unsigned difference cannot wrap: width 2 is
  // read at offset 510 but gives 0 at 511.
  if (Width > sizeof(UINT32) || Offset > SECURITY_BUFFER_SIZE || Width > SECURITY_BUFFER_SIZE - Offset) return 0;
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Width; ++Index) Value = (Value << 8) | Buffer[Offset + Index];
  return Value;
}

BOOLEAN AnyDriveLockingEnabled() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (BootServices->LocateHandleBuffer(ByProtocol, &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, nullptr, &Count,
                                       &Handles) != EFI_SUCCESS)
    return FALSE;
  PoolPtr<EFI_HANDLE> HandleBuffer(Handles);
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; ++Index) Found = DriveLockingEnabled(Handles[Index]);
  RL_LOG("gate: ", Count, " storage security devices, locking enabled on one: ", LogFlag(Found));
  return Found;
}

// The flags count only with DISCOVERY_SUCCESS: when the Level 0 receive fails, *Flags may already
// hold the TCG bit.
DISCOVERY_RESULT GetDriveSecurityFeatures(const SECURITY_DEVICE *Device, DRIVE_SECURITY_FLAGS *Flags) {
  if (Device == nullptr || Device->Interface == nullptr || Flags == nullptr) return DISCOVERY_BAD_ARGUMENT;
  *Flags = 0;
  SECURITY_BUFFER Buffer;
  if (SecurityReceive(Device->Interface, Device->MediaId, SECURITY_PROTOCOL_INFORMATION, COMID_SUPPORTED_PROTOCOLS,
                      Buffer) != DISCOVERY_SUCCESS)
    return DISCOVERY_DEVICE_FAILURE;
  if (SupportsSecurityProtocol(Buffer, SECURITY_PROTOCOL_TCG)) *Flags |= DRIVE_SECURITY_TCG_PROTOCOL;

  if (SecurityReceive(Device->Interface, Device->MediaId, SECURITY_PROTOCOL_TCG, COMID_LEVEL0_DISCOVERY, Buffer) !=
      DISCOVERY_SUCCESS)
    return DISCOVERY_DEVICE_FAILURE;
  if (HasFeature(Buffer, FEATURE_OPAL_V2)) *Flags |= DRIVE_SECURITY_OPAL_V2;
  if (HasFeature(Buffer, FEATURE_OPALITE)) *Flags |= DRIVE_SECURITY_OPALITE;
  UINTN PyriteSize = 0;
  // A 2.00 descriptor under 20 bytes falls through to the 1.00 lookup, so at most one Pyrite flag
  // is set.
  if (FindLevel0Feature(Buffer, FEATURE_PYRITE_V2, &PyriteSize) != nullptr && PyriteSize >= PYRITE_V2_MIN_SIZE)
    *Flags |= DRIVE_SECURITY_PYRITE_V2;
  else if (HasFeature(Buffer, FEATURE_PYRITE_V1))
    *Flags |= DRIVE_SECURITY_PYRITE_V1;
  if (HasFeature(Buffer, FEATURE_OPAL_V1)) *Flags |= DRIVE_SECURITY_OPAL_V1;
  return DISCOVERY_SUCCESS;
}

DISCOVERY_RESULT SecurityReceive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Interface, UINT32 MediaId, UINT8 ProtocolId,
                                 UINT16 ComId, SECURITY_BUFFER &Buffer) {
  // The transferred size is not reported to callers, so unsent bytes must read as zero; leftovers
  // of an earlier reply would otherwise be parsed as data.
  MemZero(Buffer, SECURITY_BUFFER_SIZE);
  UINTN TransferSize = 0;
  // The ComID goes to the drive big-endian.
  const UINT16 SpecificData = UINT16((ComId << 8) | (ComId >> 8));
  // A truncated response (EFI_WARN_BUFFER_TOO_SMALL) still holds what fits.
  const EFI_STATUS Status = Interface->ReceiveData(Interface, MediaId, SECURITY_RECEIVE_TIMEOUT, ProtocolId,
                                                   SpecificData, SECURITY_BUFFER_SIZE, Buffer, &TransferSize);
  return EFI_ERROR(Status) ? DISCOVERY_DEVICE_FAILURE : DISCOVERY_SUCCESS;
}

// The result points into Buffer and is good only until the next receive into it.
const UINT8 *FindLevel0Feature(const SECURITY_BUFFER &Buffer, UINT16 FeatureCode, UINTN *Size) {
  if (Size != nullptr) *Size = 0;
  const UINT32 Length = ReadBigEndian(Buffer, 0, LEVEL0_LENGTH_FIELD_SIZE);
  // The 48 header bytes include the length field, so a Length of 44 means no descriptors and 100
  // leaves 56 bytes of them.
  constexpr UINTN HeaderAfterLength = LEVEL0_HEADER_SIZE - LEVEL0_LENGTH_FIELD_SIZE;
  if (Length < HeaderAfterLength) return nullptr;
  // What the length claims, cut to what the buffer holds.
  UINTN Remaining = Length - HeaderAfterLength;
  if (Remaining > SECURITY_BUFFER_SIZE - LEVEL0_HEADER_SIZE) Remaining = SECURITY_BUFFER_SIZE - LEVEL0_HEADER_SIZE;
  UINTN Offset = LEVEL0_HEADER_SIZE;
  // Each step advances by at least the 4-byte header, so the walk ends. A length byte of 12 makes
  // a 16-byte descriptor; one that overruns Remaining ends the search even if its code matches.
  while (Remaining > DESCRIPTOR_HEADER_SIZE) {
    const UINTN DescriptorSize = ReadBigEndian(Buffer, Offset + DESCRIPTOR_LENGTH_OFFSET, 1) + DESCRIPTOR_HEADER_SIZE;
    if (Remaining < DescriptorSize) return nullptr;
    if (ReadBigEndian(Buffer, Offset, 2) == FeatureCode) {
      if (Size != nullptr) *Size = DescriptorSize;
      return Buffer + Offset;
    }
    Offset += DescriptorSize;
    Remaining -= DescriptorSize;
  }
  return nullptr;
}

BOOLEAN SupportsSecurityProtocol(const SECURITY_BUFFER &Buffer, UINT8 ProtocolId) {
  UINTN Count = ReadBigEndian(Buffer, PROTOCOL_LIST_COUNT_OFFSET, 2);
  // The count field can claim up to 65535 ids, but only 504 fit after byte 8.
  if (Count > SECURITY_BUFFER_SIZE - PROTOCOL_LIST_OFFSET) Count = SECURITY_BUFFER_SIZE - PROTOCOL_LIST_OFFSET;
  for (UINTN Index = 0; Index < Count; ++Index)
    if (ReadBigEndian(Buffer, PROTOCOL_LIST_OFFSET + Index, 1) == ProtocolId) return TRUE;
  return FALSE;
}
