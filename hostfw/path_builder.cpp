/*
 * Builds device paths as byte vectors and takes them apart again. Every node goes through Node,
 * which writes the 4-byte header, apart from the fixed End nodes; Cat and Path join nodes, and
 * MultiInstance and InstancesOf convert between single paths and one path of several instances.
 */
#include "hostfw/path_builder.h"

namespace hostfw {

Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Payload, int LengthOverride) {
  // The override changes only the stated length; the whole payload is still written. The field has
  // 16 bits, so a larger value loses its upper part.
  const size_t Length = LengthOverride >= 0 ? size_t(LengthOverride) : Payload.size() + 4;
  // The length is stored low byte first: a 300-byte payload gives 304, written as 30 01.
  Bytes N = {Type, SubType, uint8_t(Length), uint8_t(Length >> 8)};
  N.insert(N.end(), Payload.begin(), Payload.end());
  return N;
}

Bytes EndEntire() { return {0x7F, 0xFF, 0x04, 0x00}; }
Bytes EndInstance() { return {0x7F, 0x01, 0x04, 0x00}; }

Bytes FileNode(const std::u16string &Name) {
  Bytes Payload;
  // Each UTF-16 unit becomes two bytes, low first, so "A" yields 41 00 and, with the terminator, a
  // payload of 4 bytes.
  for (char16_t C : Name) {
    Payload.push_back(uint8_t(C));
    Payload.push_back(uint8_t(C >> 8));
  }
  Payload.push_back(0);
  Payload.push_back(0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Payload);
}

Bytes PciNode(uint8_t Function, uint8_t Device) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device}); }

Bytes AcpiRootNode() { return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }

static void PutLe(Bytes &B, uint64_t V, int Width) {
  for (int i = 0; i < Width; ++i) B.push_back(uint8_t(V >> (8 * i)));
}

Bytes HardDriveNode(uint32_t Partition, uint64_t Start, uint64_t Size, const Bytes &Signature16, uint8_t MbrType,
                    uint8_t SignatureType) {
  Bytes P;
  PutLe(P, Partition, 4);
  PutLe(P, Start, 8);
  PutLe(P, Size, 8);
  Bytes Sig = Signature16;
  // The signature field is always 16 bytes: a 4-byte MBR signature is followed by 12 zeros, and a
  // longer one is cut.
  Sig.resize(16, 0);
  P.insert(P.end(), Sig.begin(), Sig.end());
  P.push_back(MbrType);
  P.push_back(SignatureType);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, P);
}

Bytes GptPartitionNode(uint32_t Partition, uint64_t Start, uint64_t Size, uint8_t GuidSeed) {
  Bytes Sig;
  // Consecutive bytes from the seed, so 0x11 gives 0x11 to 0x20; different seeds give partitions
  // different signatures.
  for (int i = 0; i < 16; ++i) Sig.push_back(uint8_t(GuidSeed + i));
  return HardDriveNode(Partition, Start, Size, Sig, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID);
}

Bytes MbrPartitionNode(uint32_t Partition, uint64_t Start, uint64_t Size, uint32_t DiskSignature) {
  Bytes Sig;
  PutLe(Sig, DiskSignature, 4);
  return HardDriveNode(Partition, Start, Size, Sig, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes Out = Cat(Nodes);
  Bytes End = EndEntire();
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

Bytes MultiInstance(const std::vector<Bytes> &Instances) {
  Bytes Out;
  for (size_t i = 0; i < Instances.size(); ++i) {
    // Drops the last 4 bytes of each instance unseen, so each must end in its End node. An
    // instance shorter than that would give an invalid range.
    Out.insert(Out.end(), Instances[i].begin(), Instances[i].end() - 4);
    const Bytes End = i + 1 < Instances.size() ? EndInstance() : EndEntire();
    Out.insert(Out.end(), End.begin(), End.end());
  }
  return Out;
}

std::vector<Bytes> InstancesOf(const Bytes &Path) {
  std::vector<Bytes> Out;
  Bytes Current;
  for (size_t Offset = 0; Offset + 4 <= Path.size();) {
    const size_t Length = Path[Offset + 2] | (Path[Offset + 3] << 8);
    // Either kind of End node closes the current instance, and each result gets an End Entire so
    // it can stand as a path of its own.
    if (Path[Offset] == 0x7F) {
      const Bytes End = EndEntire();
      Current.insert(Current.end(), End.begin(), End.end());
      Out.push_back(Current);
      Current.clear();
      if (Path[Offset + 1] == 0xFF) break;
    } else {
      if (Length < 4 || Offset + Length > Path.size()) break;  // malformed: stop rather than loop
      Current.insert(Current.end(), Path.begin() + Offset, Path.begin() + Offset + Length);
    }
    // Only an End node can get here with a length below 4; stepping by 4 keeps the walk moving.
    // Nodes after the last End node are not returned.
    Offset += Length < 4 ? 4 : Length;
  }
  return Out;
}

// An End Instance node is copied like any other, so a multi-instance path comes back whole.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *P) {
  const uint8_t *B = reinterpret_cast<const uint8_t *>(P);
  size_t Offset = 0;
  for (;;) {
    const size_t Length = B[Offset + 2] | (B[Offset + 3] << 8);
    if (B[Offset] == 0x7F && B[Offset + 1] == 0xFF) return Bytes(B, B + Offset + 4);
    if (Length < 4) return Bytes(B, B + Offset + 4);  // malformed: stop rather than loop
    Offset += Length;
  }
}

}  // namespace hostfw
