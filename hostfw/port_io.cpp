// The host side of core/port_io.h: port I/O reaches the simulated CMOS.
#include "core/port_io.h"

#include <gtest/gtest.h>

#include "hostfw/cmos.h"
#include "hostfw/platform.h"

namespace hostfw {

UINT8 Cmos::Read(UINT16 port) {
  UINT8 value = 0xFF;  // an undriven bus
  if (port == kCmosDataPort)
    value = registers_[index_];
  else
    ADD_FAILURE() << "IoRead8 of port 0x" << std::hex << port << ", which this platform does not simulate for reading";
  // Accesses to unsupported ports are logged as well, here with the value 0xFF.
  accesses_.push_back({port, value, false});
  return value;
}

void Cmos::Write(UINT16 port, UINT8 value) {
  // Bit 7 is dropped, so writing 0x8F selects register 0x0F. Data port accesses do not advance the
  // index, so repeated ones reach the same register.
  if (port == kCmosIndexPort)
    index_ = value & 0x7F;
  else if (port == kCmosDataPort)
    registers_[index_] = value;
  else
    ADD_FAILURE() << "IoWrite8 of port 0x" << std::hex << port << ", which this platform does not simulate for writing";
  accesses_.push_back({port, value, true});
}

}  // namespace hostfw

// Callers pass only a port, so the registers come from the current platform.
UINT8 IoRead8(UINT16 Port) { return hostfw::Platform::Current().cmos.Read(Port); }

VOID IoWrite8(UINT16 Port, UINT8 Value) { hostfw::Platform::Current().cmos.Write(Port, Value); }
