// Graphics Output on the console output handle, once a test installs it with
// its list of modes (mode 0 current). QueryMode answers a mode's own status,
// or a pool record (the caller frees it) of the mode's resolution and
// SizeOfInfo; SetMode of a listed mode makes it current. Calls are recorded
// as "GraphicsOutput.QueryMode" and "GraphicsOutput.SetMode" (args: the mode
// number).
#pragma once

#include <vector>

#include "uefi/protocols/graphics_output.h"

namespace hostfw {

class HandleDatabase;
class PoolLedger;
class Console;

struct GraphicsMode {
  UINT32 Width;
  UINT32 Height;
  // What QueryMode answers for the mode when it is not EFI_SUCCESS.
  EFI_STATUS Query = EFI_SUCCESS;
  // SizeOfInfo reported and bytes handed out; a short record holds only the
  // first bytes of the information.
  UINTN InfoSize = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
};

class GraphicsOutput {
 public:
  GraphicsOutput(HandleDatabase &handles, PoolLedger &pool, Console &console);
  GraphicsOutput(const GraphicsOutput &) = delete;
  GraphicsOutput &operator=(const GraphicsOutput &) = delete;

  void Install(std::vector<GraphicsMode> modes);
  // Every SetMode call's mode number, in order, listed or not.
  std::vector<UINT32> SetModes;
  // The modes QueryMode was asked about, in order.
  std::vector<UINT32> Queries;

  EFI_STATUS QueryMode(UINT32 mode, UINTN *sizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  EFI_STATUS SetMode(UINT32 mode);

  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Current{};

 private:
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(const GraphicsMode &mode) const;

  HandleDatabase &handles_;
  PoolLedger &pool_;
  Console &console_;
  std::vector<GraphicsMode> modes_;
};

}  // namespace hostfw
