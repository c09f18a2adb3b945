// Where the debug build's lines go on real firmware. The serial port, through
// the firmware's own Serial I/O protocol, is what a board's debug console is
// wired to, and writing through the protocol is safe on any board that has
// one. An I/O port (QEMU's debug console at 0x402) is written only when the
// build names it with RL_DEBUG_PORT: on a real board that port may belong to
// any device.
#include "core/debug_log.h"

#if RL_DEBUG_LOG

#include "core/port_io.h"
#include "core/services.h"
#include "uefi/protocols/serial_io.h"

#ifndef RL_DEBUG_PORT
#define RL_DEBUG_PORT 0
#endif

VOID DebugChannelWrite(const CHAR8 *Text, UINTN Length) {
  if constexpr (RL_DEBUG_PORT != 0) {
    for (UINTN i = 0; i < Length; ++i) IoWrite8(UINT16(RL_DEBUG_PORT), UINT8(Text[i]));
  }
  // Looked up for each line: nothing is kept that a release build would not
  // hold, and a port that goes away (or comes late) is followed.
  if (BootServices == nullptr) return;
  // A port driver may serialise its users at TPL_CALLBACK or below; a line
  // written from a raised level is dropped rather than risk deadlocking it.
  if (CurrentTpl() > TPL_CALLBACK) return;
  EFI_SERIAL_IO_PROTOCOL *Serial = LocateInterface<EFI_SERIAL_IO_PROTOCOL>(EFI_SERIAL_IO_PROTOCOL_GUID);
  if (Serial == nullptr) return;
  UINTN Size = Length;
  Serial->Write(Serial, &Size, const_cast<CHAR8 *>(Text));
}

#endif
