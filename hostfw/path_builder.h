// Device path bytes for tests and simulated devices, written node by node so a
// fixture can hold exactly the malformed bytes it needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/protocols/device_path.h"

namespace hostfw {

using Bytes = std::vector<uint8_t>;

// A node with the given payload; Length is payload + 4 unless overridden.
Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Payload = {}, int LengthOverride = -1);
Bytes EndEntire();
Bytes EndInstance();
Bytes FileNode(const std::u16string &Name);  // terminator added
Bytes PciNode(uint8_t Function, uint8_t Device);
Bytes AcpiRootNode();
// GPT partition (signature type 2) or MBR partition (signature type 1).
Bytes HardDriveNode(uint32_t Partition, uint64_t Start, uint64_t Size, const Bytes &Signature16, uint8_t MbrType,
                    uint8_t SignatureType);
Bytes GptPartitionNode(uint32_t Partition, uint64_t Start, uint64_t Size, uint8_t GuidSeed = 0x11);
Bytes MbrPartitionNode(uint32_t Partition, uint64_t Start, uint64_t Size, uint32_t DiskSignature = 0x12345678);

// Concatenates node byte strings; Path({...}) appends End Entire.
Bytes Cat(std::initializer_list<Bytes> Parts);
Bytes Path(std::initializer_list<Bytes> Nodes);
// A multi-instance path of single paths (each closed by End Entire), and back:
// the instances of a path up to its End Entire node, each closed by End Entire.
Bytes MultiInstance(const std::vector<Bytes> &Instances);
std::vector<Bytes> InstancesOf(const Bytes &Path);

inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &B) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data());
}
// Reads a path the driver returned, up to and including its first End Entire
// node (the walk trusts the node lengths, as a caller of a valid path would).
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace hostfw
