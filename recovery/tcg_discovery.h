// TCG storage Level 0 Discovery over EFI_STORAGE_SECURITY_COMMAND_PROTOCOL:
// which security subsystem a drive implements and whether its locking is
// enabled. Drive responses are outside input: every field is read through a
// helper bounded by the 512-byte receive buffer, whatever the length fields say.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/storage_security_command.h"

// Every receive goes into one buffer of this size, cleared before the command.
constexpr UINTN SECURITY_BUFFER_SIZE = 512;
typedef UINT8 SECURITY_BUFFER[SECURITY_BUFFER_SIZE];

// Result of the discovery operations.
enum DISCOVERY_RESULT : UINT32 {
  DISCOVERY_SUCCESS = 0,
  DISCOVERY_DEVICE_FAILURE = 1,
  DISCOVERY_BAD_ARGUMENT = 2,
};

// One handle's security command interface and the MediaId of its Block I/O.
struct SECURITY_DEVICE {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Interface;
  UINT32 MediaId;
};

typedef UINT32 DRIVE_SECURITY_FLAGS;
constexpr DRIVE_SECURITY_FLAGS DRIVE_SECURITY_OPAL_V1 = 0x0001;
constexpr DRIVE_SECURITY_FLAGS DRIVE_SECURITY_OPAL_V2 = 0x0002;
constexpr DRIVE_SECURITY_FLAGS DRIVE_SECURITY_OPALITE = 0x0004;
// Only looked for when no usable Pyrite SSC 2.00 descriptor is present.
constexpr DRIVE_SECURITY_FLAGS DRIVE_SECURITY_PYRITE_V1 = 0x0008;
// Security protocol 0x01 (TCG) is in the drive's supported list.
constexpr DRIVE_SECURITY_FLAGS DRIVE_SECURITY_TCG_PROTOCOL = 0x0010;
constexpr DRIVE_SECURITY_FLAGS DRIVE_SECURITY_PYRITE_V2 = 0x0800;
// The subsystems whose Locking feature the cold-reset gate honours.
constexpr DRIVE_SECURITY_FLAGS DRIVE_SECURITY_LOCKING_SSC_MASK = 0x080F;

constexpr UINT8 SECURITY_PROTOCOL_INFORMATION = 0x00;
constexpr UINT8 SECURITY_PROTOCOL_TCG = 0x01;
constexpr UINT16 COMID_SUPPORTED_PROTOCOLS = 0x0000;
constexpr UINT16 COMID_LEVEL0_DISCOVERY = 0x0001;

constexpr UINT16 FEATURE_LOCKING = 0x0002;
constexpr UINT16 FEATURE_OPAL_V1 = 0x0200;
constexpr UINT16 FEATURE_OPAL_V2 = 0x0203;
constexpr UINT16 FEATURE_OPALITE = 0x0301;
constexpr UINT16 FEATURE_PYRITE_V1 = 0x0302;
constexpr UINT16 FEATURE_PYRITE_V2 = 0x0303;
// A Pyrite SSC 2.00 descriptor shorter than this does not count.
constexpr UINTN PYRITE_V2_MIN_SIZE = 20;
// The part of the Locking descriptor kept for the decision, and its flags.
constexpr UINTN LOCKING_DESCRIPTOR_SIZE = 16;
constexpr UINTN LOCKING_FLAGS_OFFSET = 4;
constexpr UINT8 LOCKING_SUPPORTED = 0x01;
constexpr UINT8 LOCKING_ENABLED = 0x02;

// 500 seconds in the 100 ns units of ReceiveData.
constexpr UINT64 SECURITY_RECEIVE_TIMEOUT = 5000000000ull;

// The Width-byte (1 to 4) big-endian field at Offset; a field that does not lie
// wholly inside the buffer reads as 0.
UINT32 ReadBigEndian(const SECURITY_BUFFER &Buffer, UINTN Offset, UINTN Width);

// Whether any storage security device has locking enabled under one of the
// subsystems of DRIVE_SECURITY_LOCKING_SSC_MASK. A device that cannot be
// opened or queried counts as not locking.
BOOLEAN AnyDriveLockingEnabled();

// Fills *Flags from the drive's supported-protocol list and its Level 0
// Discovery.
DISCOVERY_RESULT GetDriveSecurityFeatures(const SECURITY_DEVICE *Device, DRIVE_SECURITY_FLAGS *Flags);

// Clears the buffer and reads one security protocol response into it.
DISCOVERY_RESULT SecurityReceive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Interface, UINT32 MediaId, UINT8 ProtocolId,
                                 UINT16 ComId, SECURITY_BUFFER &Buffer);

// The feature descriptor with the code in a Level 0 Discovery response, or
// NULL. *Size (when given) receives the descriptor's whole size, 0 when not
// found; the descriptor lies wholly inside the buffer.
const UINT8 *FindLevel0Feature(const SECURITY_BUFFER &Buffer, UINT16 FeatureCode, UINTN *Size);

// Whether a security protocol 0x00 response lists the protocol id.
BOOLEAN SupportsSecurityProtocol(const SECURITY_BUFFER &Buffer, UINT8 ProtocolId);
