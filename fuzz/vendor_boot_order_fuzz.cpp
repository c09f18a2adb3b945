// "Velnor_UefiBootOrder" and "Velnor_BootOptions" as the platform's setup (or
// an operating system) left them: the boot policy reads inside the bytes
// stored, and taking an option out of the record rewrites exactly the entries
// it must and nothing else.
#include <cstring>
#include <vector>

#include "boot/vendor_policy.h"
#include "core/memory.h"
#include "core/vendor_guids.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/path_builder.h"
#include "loadopt/boot_options.h"
#include "loadopt/vendor_boot_order.h"

namespace {

using hostfw::Bytes;

Bytes OptionPath(UINT8 Kind) {
  const Bytes Usb = hostfw::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {0, 0});
  const Bytes Ipv4 = hostfw::Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0));
  const Bytes Sata = hostfw::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, Bytes(6, 0));
  const Bytes Pci = hostfw::PciNode(0, 2);
  switch (Kind % 4) {
    case 0: return hostfw::Path({Pci, Sata});
    case 1: return hostfw::Path({Pci, Usb});
    case 2: return hostfw::Path({Pci, Usb, Ipv4});
    default: return hostfw::Path({Pci, Ipv4});
  }
}

UINT16 Le16(const Bytes &B, size_t At) { return UINT16(B[At] | B[At + 1] << 8); }

// The record after taking the first entry of Number out, as the platform's
// layout defines the edit; the record itself when it cannot be edited.
Bytes Removed(Bytes R, UINT16 Number) {
  if (R.size() != VENDOR_BOOT_ORDER_SIZE) return R;
  const size_t Count = Le16(R, 0);
  if (Count > VENDOR_BOOT_ORDER_MAX_ENTRIES) return R;
  size_t k = 0;
  while (k < Count && Le16(R, 27 + 2 * k) != Number) ++k;
  if (k == Count) return R;
  for (size_t i = k; i + 1 < Count; ++i) {
    R[27 + 2 * i] = R[27 + 2 * (i + 1)];
    R[28 + 2 * i] = R[28 + 2 * (i + 1)];
    R[79 + i] = R[79 + i + 1];
  }
  UINT8 *Positions = R.data() + 2;
  size_t p = 0;
  while (p + 1 < Count && Positions[p] != k + 1) ++p;
  for (; p + 1 < Count; ++p) Positions[p] = Positions[p + 1];
  Positions[Count - 1] = 0;
  R[0] = UINT8(Count - 1);
  R[1] = UINT8((Count - 1) >> 8);
  for (size_t i = 0; i + 1 < Count; ++i)
    if (Positions[i] > k) --Positions[i];
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINT8 Present = In.U8();
  const UINT16 Number = In.U16();
  const UINT32 VendorAttributes = In.U32();
  const UINT8 Kind = In.U8();
  const Bytes Order = In.Chunk();
  const Bytes Options = In.Rest();

  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  if (Present & 1) Fuzz.SetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID, 7, Order);
  if (Present & 2) Fuzz.SetVariable(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID, 7, Options);

  const Bytes Path = OptionPath(Kind);
  const LOAD_OPTION_VENDOR_TAG Tag = {VendorAttributes, 0};
  BOOT_LOAD_OPTION Option = {};
  fuzz::Require(InitializeLoadOption(&Option, (Present & 4) ? LOAD_OPTION_NUMBER_UNASSIGNED : Number,
                                     LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, u"Fuzz", hostfw::AsPath(Path),
                                     nullptr, 0, &Tag) == EFI_SUCCESS,
                "the record builds");
  const BOOLEAN Allowed = IsBootAllowedByVendorPolicy(&Option);
  if (VendorAttributes & VENDOR_ATTRIBUTE_BOOT_BLOCKED) fuzz::Require(!Allowed, "a blocked option never boots");
  // A whole record that disables the option's first entry refuses it.
  if (VendorVariablesLoaded && Order.size() == VENDOR_BOOT_ORDER_SIZE && Option.OptionNumber == Number) {
    const size_t Count = Le16(Order, 0) < 25 ? Le16(Order, 0) : 25;
    for (size_t i = 0; i < Count; ++i)
      if (Le16(Order, 27 + 2 * i) == Number) {
        if (Order[79 + i] == 0) fuzz::Require(!Allowed, "a disabled entry refuses its option");
        break;
      }
  }
  if (VendorVariablesLoaded) {
    // Module-wide for the life of the driver.
    Platform.Keep(VendorBootOrderCache);
    Platform.Keep(VendorBootOptionsCache);
    fuzz::Require(VendorBootOrderEntryCount(VendorBootOrderCache, VendorBootOrderCacheSize) <= 25, "at most 25");
  }
  FreeLoadOption(&Option);

  RemoveFromVendorBootOrder(Number);
  const auto After = Platform.GetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID);
  if ((Present & 1) && !Order.empty()) {
    fuzz::Require(After.has_value(), "the record is never deleted");
    fuzz::Require(*After == Removed(Order, Number), "the record loses exactly the first entry of the number");
  } else {
    fuzz::Require(!After.has_value(), "no record is made up");
  }
  return 0;
}
