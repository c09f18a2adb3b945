/*
 * Simulates a Graphics Output protocol over a list of modes given to Install. Calls through the
 * protocol enter by the two thunks, which use Serve to reach the Platform and forward to its
 * GraphicsOutput member. Install must come first: it fills the protocol table and links it to Mode
 * and Current inside this object, so the object has to outlive every use of the protocol.
 */
#include "hostfw/graphics.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "hostfw/console.h"
#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"

namespace hostfw {
namespace {

EFI_STATUS EFIAPI QueryModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  return Serve("GraphicsOutput.QueryMode", std::to_string(ModeNumber),
               [&](Platform &p) { return p.graphics.QueryMode(ModeNumber, SizeOfInfo, Info); });
}

EFI_STATUS EFIAPI SetModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  return Serve("GraphicsOutput.SetMode", std::to_string(ModeNumber),
               [&](Platform &p) { return p.graphics.SetMode(ModeNumber); });
}

}  // namespace

GraphicsOutput::GraphicsOutput(HandleDatabase &handles, PoolLedger &pool, Console &console)
    : handles_(handles), pool_(pool), console_(console) {}

// Starts from zeroed information, so fields not set here read 0. A scan line is exactly as long as
// the picture is wide, with no padding pixels.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutput::InfoOf(const GraphicsMode &mode) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = mode.Width;
  info.VerticalResolution = mode.Height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info.PixelsPerScanLine = mode.Width;
  return info;
}

void GraphicsOutput::Install(std::vector<GraphicsMode> modes) {
  modes_ = std::move(modes);
  Protocol.QueryMode = QueryModeThunk;
  Protocol.SetMode = SetModeThunk;
  HOSTFW_UNIMPLEMENTED(Protocol, Blt, "GraphicsOutput.Blt");
  Protocol.Mode = &Mode;
  Mode.MaxMode = UINT32(modes_.size());
  Mode.Mode = 0;
  if (!modes_.empty()) Current = InfoOf(modes_[0]);
  Mode.Info = &Current;
  Mode.SizeOfInfo = sizeof Current;
  // Published last, when the table and the mode data are complete. The console's output handle
  // must already be live.
  handles_.Install(console_.OutHandle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &Protocol);
}

EFI_STATUS GraphicsOutput::QueryMode(UINT32 mode, UINTN *sizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  // Recorded before the checks, so refused queries show up in the list as well.
  Queries.push_back(mode);
  if (sizeOfInfo == nullptr || info == nullptr || mode >= modes_.size()) return EFI_INVALID_PARAMETER;
  const GraphicsMode &m = modes_[mode];
  if (m.Query != EFI_SUCCESS) return m.Query;
  void *record = pool_.AllocateForCaller(m.InfoSize);
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION full = InfoOf(m);
  // Copies no more than the record holds: with an InfoSize of 12 the caller gets the version and
  // the two resolutions, and nothing after them.
  std::memcpy(record, &full, std::min(m.InfoSize, sizeof full));
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(record);
  *sizeOfInfo = m.InfoSize;
  return EFI_SUCCESS;
}

EFI_STATUS GraphicsOutput::SetMode(UINT32 mode) {
  SetModes.push_back(mode);
  if (mode >= modes_.size()) return EFI_UNSUPPORTED;
  Mode.Mode = mode;
  // Mode.Info already points at Current, so overwriting it in place is what makes the new mode
  // visible through the protocol. The mode's Query status plays no part here.
  Current = InfoOf(modes_[mode]);
  return EFI_SUCCESS;
}

}  // namespace hostfw
