#include "boot/vendor_policy.h"

#include "core/debug_log.h"
#include "core/pool.h"
#include "core/variable.h"
#include "core/vendor_guids.h"
#include "devpath/device_path.h"
#include "devpath/option_path.h"
#include "loadopt/vendor_boot_order.h"

BOOLEAN VendorVariablesLoaded = FALSE;
UINT8 *VendorBootOrderCache = nullptr;
UINTN VendorBootOrderCacheSize = 0;
UINT8 *VendorBootOptionsCache = nullptr;
UINTN VendorBootOptionsCacheSize = 0;

VOID ResetVendorPolicyState() {
  VendorVariablesLoaded = FALSE;
  VendorBootOrderCache = nullptr;
  VendorBootOrderCacheSize = 0;
  VendorBootOptionsCache = nullptr;
  VendorBootOptionsCacheSize = 0;
}

namespace {

constexpr UINT32 VENDOR_DEVICE_KIND_ONE = 1;

// A switch byte the platform's block is too short to hold reads as off, as
// it would without the block.
BOOLEAN SwitchIsOn(UINTN Offset) {
  return Offset < VendorBootOptionsCacheSize && VendorBootOptionsCache[Offset] != 0;
}

// FALSE when the platform's boot-order record lists the option as disabled.
BOOLEAN IsEnabledInVendorBootOrder(UINTN OptionNumber) {
  const UINTN Count = VendorBootOrderEntryCount(VendorBootOrderCache, VendorBootOrderCacheSize);
  for (UINTN i = 0; i < Count; ++i)
    if (ReadLe16(VendorBootOrderCache + VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i) == OptionNumber)
      return VendorBootOrderCache[VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + i] != 0;
  return TRUE;
}

}  // namespace

BOOLEAN LoadVendorBootVariables() {
  if (VendorVariablesLoaded) return TRUE;
  EFI_STATUS Status = ReadVariableAlloc(VENDOR_BOOT_ORDER_NAME, &VENDOR_VARIABLE_GUID,
                                        reinterpret_cast<VOID **>(&VendorBootOrderCache), &VendorBootOrderCacheSize);
  if (Status == EFI_SUCCESS)
    Status = ReadVariableAlloc(VENDOR_BOOT_OPTIONS_NAME, &VENDOR_VARIABLE_GUID,
                               reinterpret_cast<VOID **>(&VendorBootOptionsCache), &VendorBootOptionsCacheSize);
  if (Status == EFI_SUCCESS && VendorBootOrderCache != nullptr && VendorBootOptionsCache != nullptr) {
    VendorVariablesLoaded = TRUE;
    return TRUE;
  }
  PoolFree(VendorBootOrderCache);
  PoolFree(VendorBootOptionsCache);
  VendorBootOrderCache = nullptr;
  VendorBootOptionsCache = nullptr;
  VendorBootOrderCacheSize = 0;
  VendorBootOptionsCacheSize = 0;
  return FALSE;
}

BOOLEAN IsUsbDevicePath(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || !DevPathIsValid(Option->FilePath, 0)) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Option->FilePath; !DevPathIsEndEntire(Node);
       Node = DevPathNextNode(Node))
    if (DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_DP) ||
        DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP))
      return TRUE;
  return FALSE;
}

BOOLEAN IsBootAllowedByVendorPolicy(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return FALSE;
  // Each switch loads the variables anew while they are missing, so a read
  // that failed once does not turn into a refusal at the next switch.
  if (LoadVendorBootVariables() && !IsEnabledInVendorBootOrder(Option->OptionNumber)) {
    RL_LOG("vendor policy: option ", LogHex(Option->OptionNumber), " disabled in Velnor_UefiBootOrder, refused");
    return FALSE;
  }

  const UINT32 VendorAttributes = Option->VendorTag.VendorAttributes;
  if (IsUsbDevicePath(Option)) {
    // A network boot through a USB adapter is not a USB boot.
    if (!(LoadVendorBootVariables() && SwitchIsOn(VENDOR_BOOT_OPTIONS_USB_BOOT_ENABLED_OFFSET)) &&
        !IsNetworkDevicePath(Option)) {
      RL_LOG("vendor policy: a USB boot, not enabled in Velnor_BootOptions, refused");
      return FALSE;
    }
  } else if ((VendorAttributes & VENDOR_DEVICE_KIND_MASK) >> VENDOR_DEVICE_KIND_SHIFT == VENDOR_DEVICE_KIND_ONE &&
             !IsNetworkDevicePath(Option)) {
    if (!(LoadVendorBootVariables() && SwitchIsOn(VENDOR_BOOT_OPTIONS_KIND_ONE_BOOT_ENABLED_OFFSET))) {
      RL_LOG("vendor policy: device kind 1, not enabled in Velnor_BootOptions, refused");
      return FALSE;
    }
  }

  if (Option->VendorTag.Signature == LOAD_OPTION_VENDOR_SIGNATURE &&
      (VendorAttributes & VENDOR_ATTRIBUTE_BOOT_BLOCKED)) {
    RL_LOG("vendor policy: blocked by the record's vendor tag, refused");
    return FALSE;
  }
  RL_LOG("vendor policy: allowed (vendor boot variables ", VendorVariablesLoaded ? "read" : "absent", ")");
  return TRUE;
}
