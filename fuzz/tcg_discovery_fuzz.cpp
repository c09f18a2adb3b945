// TCG responses as a drive's firmware answers them: the supported-protocol
// list and the Level 0 Discovery, read within the 512-byte receive buffer
// whatever their length fields claim, up to the cold-reset gate's decision.
#include <cstring>
#include <vector>

#include "core/vendor_guids.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "recovery/cold_reset_gate.h"
#include "recovery/tcg_discovery.h"

namespace {

constexpr UINT16 FEATURE_CODES[] = {FEATURE_LOCKING,  FEATURE_OPAL_V1,   FEATURE_OPAL_V2,
                                    FEATURE_OPALITE, FEATURE_PYRITE_V1, FEATURE_PYRITE_V2};

void CheckFeature(const SECURITY_BUFFER &Buffer, UINT16 Code) {
  UINTN Size = 1;
  const UINT8 *Found = FindLevel0Feature(Buffer, Code, &Size);
  if (Found == nullptr) {
    fuzz::Require(Size == 0, "no descriptor, no size");
    return;
  }
  fuzz::Require(Found >= Buffer + 48 && Found + Size <= Buffer + SECURITY_BUFFER_SIZE, "descriptor inside the buffer");
  fuzz::Require(Size == UINTN(Found[3]) + 4, "size from the descriptor's length byte");
  fuzz::Require((UINT16(Found[0]) << 8 | Found[1]) == Code, "the descriptor has the code asked for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINT8 Id = In.U8();
  const UINT16 Code = In.U16();
  const bool GateOff = In.Bool();
  const std::vector<uint8_t> ProtocolList = In.Chunk();
  const std::vector<uint8_t> Discovery = In.Rest();

  // The parsers on the buffer as a receive leaves it: the response, then zeros.
  SECURITY_BUFFER List = {};
  SECURITY_BUFFER Level0 = {};
  if (!ProtocolList.empty())
    std::memcpy(List, ProtocolList.data(), ProtocolList.size() < sizeof List ? ProtocolList.size() : sizeof List);
  if (!Discovery.empty())
    std::memcpy(Level0, Discovery.data(), Discovery.size() < sizeof Level0 ? Discovery.size() : sizeof Level0);
  SupportsSecurityProtocol(List, Id);
  CheckFeature(Level0, Code);
  for (UINT16 Feature : FEATURE_CODES) CheckFeature(Level0, Feature);

  // The same responses from a drive, through discovery and the gate.
  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  Platform.SetPcdBool(547, GateOff);
  EFI_HANDLE Drive = Platform.securityDevices.AddDrive({.ProtocolList = ProtocolList, .Discovery = Discovery});
  SECURITY_DEVICE Device = {Platform.securityDevices.Interface(Drive), 1};
  DRIVE_SECURITY_FLAGS Flags = 0;
  const DISCOVERY_RESULT Result = GetDriveSecurityFeatures(&Device, &Flags);
  fuzz::Require(Result == DISCOVERY_SUCCESS || Result == DISCOVERY_DEVICE_FAILURE, "a drive answers or fails");
  const BOOLEAN Locking = AnyDriveLockingEnabled();
  fuzz::Require(!Locking || Result == DISCOVERY_SUCCESS, "locking is seen only on a drive that answered");

  bool Reset = false;
  try {
    ApplyColdResetGate();
  } catch (const hostfw::PlatformReset &) {
    Reset = true;
  }
  const bool Marked = Platform.variables.Exists(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID);
  fuzz::Require(!Reset || (Locking && !GateOff && Marked), "a reset needs locking, the gate on and the mark");
  if (Reset) {
    // The start after the reset goes on.
    try {
      ApplyColdResetGate();
    } catch (const hostfw::PlatformReset &) {
      fuzz::Require(false, "the start after a cold reset resets again");
    }
  }
  return 0;
}
