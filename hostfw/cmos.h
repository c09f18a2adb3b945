// The real-time-clock CMOS behind I/O ports 0x70 (index, bit 7 masks NMI) and
// 0x71 (data), the only ports the platform has. Port I/O from the driver
// (IoRead8 / IoWrite8 of core/port_io.h) lands here and is logged.
#pragma once

#include <array>
#include <vector>

#include "uefi/base.h"

namespace hostfw {

constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;

struct PortAccess {
  UINT16 Port;
  UINT8 Value;
  bool Write;
  bool operator==(const PortAccess &) const = default;
};

class Cmos {
 public:
  void Set(UINT8 reg, UINT8 value) { registers_[reg & 0x7F] = value; }
  UINT8 Get(UINT8 reg) const { return registers_[reg & 0x7F]; }
  const std::vector<PortAccess> &Accesses() const { return accesses_; }

  UINT8 Read(UINT16 port);
  void Write(UINT16 port, UINT8 value);

 private:
  std::array<UINT8, 128> registers_{};
  UINT8 index_ = 0;
  std::vector<PortAccess> accesses_;
};

}  // namespace hostfw
