/*
 * Simulates drives that answer security receive commands with bytes a test has chosen. The
 * builders turn feature descriptors and protocol lists into raw responses, AddDrive keeps them in
 * a Device and installs its protocol on a new handle, and a driver's call comes back through
 * ReceiveDataThunk to ReceiveData. That method finds the Device by the address of its Protocol
 * member and answers from its Params. Calls on a known device are also logged there, for Receives
 * to return.
 */
#include "hostfw/storage_security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"

namespace hostfw {

// The handle database is given the addresses of Protocol and BlockIo, and BlockIo.Media points at
// Media in the same object, so a Device must not be copied or moved once AddDrive has wired it.
struct StorageSecurityDevices::Device {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Protocol{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_HANDLE Handle = nullptr;
  SecurityDeviceSpec Params;
  std::vector<SecurityReceiveCall> Receives;
};

namespace {

constexpr size_t kLevel0HeaderSize = 48;

// Writes the low width bytes of v, highest first, over bytes that must already exist; the vector
// is not grown. With v 0x50 and width 4 it stores 00 00 00 50.
void PutBe(std::vector<UINT8> &b, size_t at, UINT64 v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = UINT8(v >> (8 * (width - 1 - i)));
}

std::string ReceiveArgs(UINT8 protocolId, UINT16 specificData) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %04X", protocolId, specificData);
  return text;
}

EFI_STATUS EFIAPI ReceiveDataThunk(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                                   UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                                   UINTN PayloadBufferSize, VOID *PayloadBuffer, UINTN *PayloadTransferSize) {
  return Serve("StorageSecurity.ReceiveData", ReceiveArgs(SecurityProtocolId, SecurityProtocolSpecificData),
               [&](Platform &p) {
                 return p.securityDevices.ReceiveData(This, MediaId, Timeout, SecurityProtocolId,
                                                      SecurityProtocolSpecificData, PayloadBufferSize, PayloadBuffer,
                                                      PayloadTransferSize);
               });
}

}  // namespace

Level0Discovery &Level0Discovery::Feature(UINT16 code, std::vector<UINT8> body) {
  const size_t at = descriptors_.size();
  descriptors_.resize(at + 4);
  PutBe(descriptors_, at, code, 2);
  // The version sits in the high four bits of this byte, so 0x10 means version 1.
  descriptors_[at + 2] = 0x10;
  // One byte holds the size, so a body may have at most 255 bytes.
  descriptors_[at + 3] = UINT8(body.size());
  descriptors_.insert(descriptors_.end(), body.begin(), body.end());
  return *this;
}

Level0Discovery &Level0Discovery::Ssc(UINT16 code, UINT8 bodySize) {
  return Feature(code, std::vector<UINT8>(bodySize, 0));
}

Level0Discovery &Level0Discovery::Locking(UINT8 flags) {
  std::vector<UINT8> body(12, 0);
  body[0] = flags;
  return Feature(kLockingFeature, std::move(body));
}

Level0Discovery &Level0Discovery::LengthField(UINT32 length) {
  length_ = length;
  return *this;
}

std::vector<UINT8> Level0Discovery::Build() const {
  std::vector<UINT8> bytes(kLevel0HeaderSize, 0);
  bytes.insert(bytes.end(), descriptors_.begin(), descriptors_.end());
  // The length does not count its own four bytes. A 20-byte SSC descriptor and the 16-byte Locking
  // one give 48 + 36 = 84 bytes in all and a length of 80, unless LengthField set another.
  PutBe(bytes, 0, length_.value_or(UINT32(bytes.size() - 4)), 4);
  PutBe(bytes, 4, 1, 4);  // data structure revision
  return bytes;
}

std::vector<UINT8> SupportedProtocols(const std::vector<UINT8> &ids, std::optional<UINT16> countField) {
  std::vector<UINT8> bytes(8, 0);
  PutBe(bytes, 6, countField.value_or(UINT16(ids.size())), 2);
  bytes.insert(bytes.end(), ids.begin(), ids.end());
  return bytes;
}

StorageSecurityDevices::StorageSecurityDevices(HandleDatabase &handles) : handles_(handles) {}
// Defined here because destroying the unique_ptrs needs the complete Device, which the header only
// declares.
StorageSecurityDevices::~StorageSecurityDevices() = default;

EFI_HANDLE StorageSecurityDevices::AddDrive(SecurityDeviceSpec params) {
  devices_.push_back(std::make_unique<Device>());
  Device &d = *devices_.back();
  d.Params = std::move(params);
  d.Protocol.ReceiveData = ReceiveDataThunk;
  HOSTFW_UNIMPLEMENTED(d.Protocol, SendData, "StorageSecurity.SendData");
  d.Handle = handles_.AddHandle();
  handles_.Install(d.Handle, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &d.Protocol);
  // ReceiveData compares against Params.MediaId, not Media, so the media check works the same for
  // a drive without Block I/O.
  if (d.Params.BlockIo) {
    d.Media.MediaId = d.Params.MediaId;
    d.Media.MediaPresent = TRUE;
    d.Media.BlockSize = 512;
    d.Media.LastBlock = 8191;
    d.Media.LogicalBlocksPerPhysicalBlock = 1;
    d.BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    d.BlockIo.Media = &d.Media;
    HOSTFW_UNIMPLEMENTED(d.BlockIo, Reset, "BlockIo.Reset");
    HOSTFW_UNIMPLEMENTED(d.BlockIo, ReadBlocks, "BlockIo.ReadBlocks");
    HOSTFW_UNIMPLEMENTED(d.BlockIo, WriteBlocks, "BlockIo.WriteBlocks");
    HOSTFW_UNIMPLEMENTED(d.BlockIo, FlushBlocks, "BlockIo.FlushBlocks");
    handles_.Install(d.Handle, EFI_BLOCK_IO_PROTOCOL_GUID, &d.BlockIo);
  }
  return d.Handle;
}

EFI_HANDLE StorageSecurityDevices::AddTcgDrive(UINT16 ssc, UINT8 lockingFlags) {
  return AddDrive({.Discovery = Level0Discovery().Ssc(ssc).Locking(lockingFlags).Build()});
}

StorageSecurityDevices::Device *StorageSecurityDevices::Find(EFI_HANDLE drive) const {
  for (const auto &d : devices_)
    if (d->Handle == drive) return d.get();
  ADD_FAILURE() << drive << " is not a storage security device of this platform";
  return nullptr;
}

const std::vector<SecurityReceiveCall> &StorageSecurityDevices::Receives(EFI_HANDLE drive) const {
  // An unknown handle gets this shared empty list, since the method returns a reference and needs
  // an object that outlives the call.
  static const std::vector<SecurityReceiveCall> none;
  const Device *d = Find(drive);
  return d != nullptr ? d->Receives : none;
}

EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *StorageSecurityDevices::Interface(EFI_HANDLE drive) {
  Device *d = Find(drive);
  return d != nullptr ? &d->Protocol : nullptr;
}

EFI_STATUS StorageSecurityDevices::ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId,
                                               UINT64 Timeout, UINT8 ProtocolId, UINT16 SpecificData,
                                               UINTN BufferSize, VOID *Buffer, UINTN *TransferSize) {
  Device *d = nullptr;
  for (const auto &candidate : devices_)
    if (&candidate->Protocol == This) d = candidate.get();
  if (d == nullptr) {
    ADD_FAILURE() << "ReceiveData on " << This << ", not a storage security device of this platform";
    return EFI_INVALID_PARAMETER;
  }
  // Recorded ahead of the argument checks, so Receives also shows calls that are then refused.
  d->Receives.push_back({MediaId, Timeout, ProtocolId, SpecificData, BufferSize, TransferSize != nullptr});
  if (TransferSize == nullptr || (Buffer == nullptr && BufferSize != 0)) return EFI_INVALID_PARAMETER;
  if (MediaId != d->Params.MediaId) return EFI_MEDIA_CHANGED;

  const std::vector<UINT8> *response = nullptr;
  if (ProtocolId == 0x00 && SpecificData == 0x0000) response = &d->Params.ProtocolList;
  if (ProtocolId == 0x01 && SpecificData == 0x0100) response = &d->Params.Discovery;
  // An empty response counts as none, which is how a spec makes the drive refuse a request.
  if (response == nullptr || response->empty()) return EFI_DEVICE_ERROR;

  // With an 84-byte response and a 48-byte buffer, 48 bytes are copied, *TransferSize becomes 48
  // and the result is a warning, which EFI_ERROR does not treat as a failure.
  const UINTN copied = std::min<UINTN>(response->size(), BufferSize);
  std::memcpy(Buffer, response->data(), copied);
  *TransferSize = copied;
  return copied < response->size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace hostfw
