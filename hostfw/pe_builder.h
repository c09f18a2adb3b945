// Bytes of a minimal but well-formed PE32 or PE32+ image (MS-DOS stub header,
// PE signature, COFF header, optional header with 16 data directories, one
// section), for tests that read, check or load boot images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostfw {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMachineI386 = 0x014C;

// Where the builder puts the PE header (e_lfanew), and field offsets from it.
constexpr std::size_t kPeHeaderOffset = 0x80;
constexpr std::size_t kPeMagicOffset = 0x18;
constexpr std::size_t kPeSubsystemOffset = 0x5C;

struct PeImageSpec {
  uint16_t Magic = kPe32PlusMagic;
  uint16_t Subsystem = kSubsystemEfiApplication;
  uint16_t Machine = kMachineX64;
  // Contents of the one section; lets a test tell images apart.
  std::vector<uint8_t> Payload = {0xC3};
};

std::vector<uint8_t> BuildPeImage(const PeImageSpec &Params = {});

}  // namespace hostfw
