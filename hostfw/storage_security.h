// Storage security devices: handles with EFI_STORAGE_SECURITY_COMMAND_PROTOCOL
// and, unless left out, a Block I/O whose Media carries the device's MediaId
// (its members are not simulated). ReceiveData answers security protocol 0x00
// (ComID 0) with the device's supported-protocol list and protocol 0x01 with
// ComID 0x0001 (0x0100 as the drive sees it, big-endian) with its Level 0
// Discovery response; any other request, or one the device has no response
// for, answers EFI_DEVICE_ERROR as a drive aborting the command. A wrong
// MediaId answers EFI_MEDIA_CHANGED; a response longer than the buffer is cut
// to it with EFI_WARN_BUFFER_TOO_SMALL. Calls are recorded as
// "StorageSecurity.ReceiveData" (args: protocol and data in hex, "01 0100").
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "uefi/protocols/block_io.h"
#include "uefi/protocols/storage_security_command.h"

namespace hostfw {

class HandleDatabase;

// Call summaries of the two requests a discovery makes.
inline constexpr const char *kProtocolListReceive = "00 0000";
inline constexpr const char *kLevel0Receive = "01 0100";

// TCG feature codes the builder and the tests name themselves.
constexpr UINT16 kLockingFeature = 0x0002;
constexpr UINT16 kEnterpriseFeature = 0x0100;

// A Level 0 Discovery response, big-endian throughout: the 48-byte header
// (bytes 0-3 the length of what follows them, version 1), then the feature
// descriptors in the order added.
class Level0Discovery {
 public:
  // A descriptor of the code, version 1, and the body after its 4-byte
  // header; byte 3 is the body's size.
  Level0Discovery &Feature(UINT16 code, std::vector<UINT8> body);
  // An SSC descriptor (Opal, Pyrite, ...) with a zeroed body; 16 bytes make
  // the usual 20-byte descriptor.
  Level0Discovery &Ssc(UINT16 code, UINT8 bodySize = 16);
  // The 16-byte Locking descriptor with its flags byte (bit 0 supported,
  // bit 1 enabled, bit 2 locked).
  Level0Discovery &Locking(UINT8 flags);
  // Bytes 0-3 hold this instead of the true length.
  Level0Discovery &LengthField(UINT32 length);
  std::vector<UINT8> Build() const;

 private:
  std::vector<UINT8> descriptors_;
  std::optional<UINT32> length_;
};

// A security protocol 0x00 response listing the ids (bytes 6-7 the count,
// the ids from byte 8); the count field can say something else.
std::vector<UINT8> SupportedProtocols(const std::vector<UINT8> &ids, std::optional<UINT16> countField = {});

struct SecurityDeviceSpec {
  std::vector<UINT8> ProtocolList = SupportedProtocols({0x00, 0x01});
  // Empty: the drive aborts Level 0 Discovery.
  std::vector<UINT8> Discovery;
  UINT32 MediaId = 1;
  bool BlockIo = true;
};

// One ReceiveData call as the device saw it.
struct SecurityReceiveCall {
  UINT32 MediaId;
  UINT64 Timeout;
  UINT8 ProtocolId;
  UINT16 SpecificData;
  UINTN BufferSize;
  bool TransferSizeGiven;
};

class StorageSecurityDevices {
 public:
  explicit StorageSecurityDevices(HandleDatabase &handles);
  ~StorageSecurityDevices();
  StorageSecurityDevices(const StorageSecurityDevices &) = delete;
  StorageSecurityDevices &operator=(const StorageSecurityDevices &) = delete;

  // A drive on a handle of its own, in creation order among the handles.
  EFI_HANDLE AddDrive(SecurityDeviceSpec params);
  // A drive with the usual protocol list, the SSC descriptor and the Locking
  // descriptor with these flags.
  EFI_HANDLE AddTcgDrive(UINT16 ssc, UINT8 lockingFlags);
  const std::vector<SecurityReceiveCall> &Receives(EFI_HANDLE drive) const;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Interface(EFI_HANDLE drive);

  struct Device;
  EFI_STATUS ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                         UINT8 ProtocolId, UINT16 SpecificData, UINTN BufferSize, VOID *Buffer,
                         UINTN *TransferSize);

 private:
  Device *Find(EFI_HANDLE drive) const;

  HandleDatabase &handles_;
  std::deque<std::unique_ptr<Device>> devices_;
};

}  // namespace hostfw
