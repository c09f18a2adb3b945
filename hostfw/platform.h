// A simulated UEFI platform for host tests of driver code: a system table with
// complete boot- and runtime-service tables whose members are EFIAPI thunks
// into the Platform alive at the time (one at a time). Every thunk records
// the call, can be made to fail, and otherwise behaves as UEFI says and
// refuses what the stock firmware refuses (README.md, "How strict it is").
// Members the platform does not simulate fail the test loudly.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings_record.h"
#include "hostfw/block_devices.h"
#include "hostfw/calls.h"
#include "hostfw/clock.h"
#include "hostfw/cmos.h"
#include "hostfw/config_tables.h"
#include "hostfw/console.h"
#include "hostfw/controllers.h"
#include "hostfw/debug_console.h"
#include "hostfw/dxe_services.h"
#include "hostfw/events.h"
#include "hostfw/file_systems.h"
#include "hostfw/firmware_volumes.h"
#include "hostfw/graphics.h"
#include "hostfw/handles.h"
#include "hostfw/hii.h"
#include "hostfw/hob_builder.h"
#include "hostfw/images.h"
#include "hostfw/load_file_devices.h"
#include "hostfw/pcd.h"
#include "hostfw/pci_devices.h"
#include "hostfw/platform_vendor.h"
#include "hostfw/pool.h"
#include "hostfw/ram_disk.h"
#include "hostfw/reset.h"
#include "hostfw/status_code.h"
#include "hostfw/storage_security.h"
#include "hostfw/tpl_limits.h"
#include "hostfw/usb_devices.h"
#include "hostfw/variables.h"
#include "hostfw/vendor_prompt.h"
#include "hostfw/volume_label_filter.h"
#include "uefi/tables.h"

namespace hostfw {

// UEFI 2.7.
constexpr UINT32 kDefaultRevision = (2u << 16) | 70u;

class Platform {
  // First, so the members below that point into them are built after them.
  EFI_SYSTEM_TABLE system_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};

 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The platform the thunks serve; aborts when none is alive.
  static Platform &Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &system_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_; }
  // The driver's own image handle.
  EFI_HANDLE ImageHandle() const { return image_; }

  // Header revision of the three tables (and their CRCs recomputed).
  void SetRevision(UINT32 revision);
  // Recomputes the header CRCs after a test edited a table by hand.
  void UpdateCrcs();

  // Runs the driver's entry point as the dispatcher would, after returning
  // its module-wide state to load-time values.
  EFI_STATUS StartDriver();
  // Only sets ImageHandle, SystemTable, BootServices and RuntimeServices, as
  // the entry point would, without running the start-up.
  void AttachDriver();

  // Scenario verbs; the members below hold the full test-side API.
  // Pool: the nth allocation from now (1 = next, pool or pages) fails once.
  void FailAllocation(UINTN nth) { pool.FailNthAllocation(nth); }
  // Live allocations the test has not kept.
  UINTN OutstandingAllocations() const { return pool.Leaks().size(); }
  void Keep(const void *address) { pool.Keep(address); }
  void ExpectOutstanding(UINTN count) { pool.ExpectOutstanding(count); }
  // Handles.
  EFI_HANDLE AddHandle() { return handles.AddHandle(); }
  EFI_HANDLE AddHandle(const std::vector<UINT8> &devicePath) { return handles.AddHandle(devicePath); }
  void InstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    handles.Install(handle, guid, interface);
  }
  // Variables. SetVariable places a state the firmware could hold: it meets
  // the checks of the variable service (apart from read-only names, which
  // are the firmware's own) and fails the test when they refuse it.
  void SetVariable(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, std::vector<UINT8> data);
  // Stores the variable as it is, without the checks a firmware makes on a
  // write: for state real firmware cannot be brought to through its
  // services but a variable store may still hold (a BootOrder of odd size,
  // another firmware's shapes, a corrupted store).
  void PlaceUncheckedVariable(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                              std::vector<UINT8> data) {
    variables.Set(name, guid, attributes, std::move(data));
  }
  std::optional<std::vector<UINT8>> GetVariable(std::u16string_view name, const EFI_GUID &guid) const {
    return variables.Data(name, guid);
  }
  // Calls: the nth call from now of a service (optionally only calls whose
  // summary is `args`) answers `status` instead of running.
  void FailCall(std::string_view service, size_t nth, EFI_STATUS status, std::string args = {}) {
    calls.FailCall(service, nth, status, std::move(args));
  }
  void FailEveryCall(std::string_view service, EFI_STATUS status, std::string args = {}) {
    calls.FailEveryCall(service, status, std::move(args));
  }
  size_t CallCount(std::string_view service) const { return calls.Count(service); }
  std::vector<std::string> CallArgs(std::string_view service) const { return calls.Args(service); }
  // Platform configuration values.
  void SetPcdBool(UINTN token, bool value) { pcd.SetBool(token, value); }
  void SetPcd32(UINTN token, UINT32 value) { pcd.Set32(token, value); }
  void SetPiPcdBool(const EFI_GUID &tokenSpace, UINTN token, bool value) { pcd.SetPiBool(tokenSpace, token, value); }
  // The settings record inside the driver's image, as the tools left it: the
  // build's defaults unless a test puts other bytes there (any size).
  std::vector<UINT8> driverSettings{std::begin(DEFAULT_SETTINGS_RECORD.Bytes), std::end(DEFAULT_SETTINGS_RECORD.Bytes)};
  void SetDriverSettings(const SETTINGS_RECORD &record) {
    driverSettings.assign(std::begin(record.Bytes), std::end(record.Bytes));
  }
  // Configuration tables. The platform starts with a HOB list (a PHIT with
  // BOOT_WITH_FULL_CONFIGURATION) and the DXE services table.
  void AddConfigurationTable(const EFI_GUID &guid, void *table) { configTables.Add(guid, table); }
  void RemoveConfigurationTable(const EFI_GUID &guid) { configTables.Remove(guid); }
  void *InstallHobList(const HobListBuilder &builder) { return configTables.InstallHobList(builder); }
  // CMOS register contents behind ports 0x70/0x71.
  void SetCmos(UINT8 reg, UINT8 value) { cmos.Set(reg, value); }

  CallLog calls;
  PoolLedger pool;
  HandleDatabase handles{pool};
  VariableStore variables;
  ConfigTables configTables{system_};
  PcdDatabase pcd{handles};
  Console console{handles, system_};
  DxeServicesTable dxe;
  TaskPriority tpl;
  EventServices events{tpl};
  ImageServices images{handles, pool, system_};
  Controllers controllers{handles};
  PciDevices pci{handles, controllers};
  PlatformVendor vendor{handles};
  StatusCodeRecorder statusCodes{handles};
  // hostfw/hii.h: HII database and strings; hostfw/vendor_prompt.h: prompt policy,
  // dialog and caller scope.
  Hii hii{handles, pool};
  VendorPrompt prompt{handles, pool};
  // Storage and boot devices: hostfw/file_systems.h, block_devices.h,
  // firmware_volumes.h, load_file_devices.h.
  FileSystems files{handles};
  BlockDevices disks{handles, files};
  FirmwareVolumes firmwareVolumes{handles, pool};
  LoadFileDevices loadFiles{handles};
  // hostfw/ram_disk.h: RAM disks file system images become; hostfw/usb_devices.h:
  // USB devices and the PCI host controllers they appear behind.
  RamDisks ramDisks{handles, pool};
  UsbDevices usb{handles, pool, controllers, pci, files};
  // hostfw/volume_label_filter.h: the platform's say over default-boot-file volumes.
  VolumeLabelFilter labelFilter{handles};
  // hostfw/storage_security.h: TCG drives; hostfw/graphics.h: GOP on the console.
  StorageSecurityDevices securityDevices{handles};
  GraphicsOutput graphics{handles, pool, console};
  Cmos cmos;
  Clock clock;
  // hostfw/debug_console.h: the narration of a debug build of the driver.
  DebugConsole debugConsole;
  // Resets the driver asked for, in order (each also threw PlatformReset).
  std::vector<PlatformReset> resets;

 private:
  EFI_HANDLE image_ = nullptr;
};

// Returns the module-wide state of the driver to load-time values.
void ResetDriverState();

// The body of every status-returning thunk: records the call, checks the
// TPL it is called at, answers an armed failure, else runs `body(platform)`.
template <typename F>
EFI_STATUS Serve(const char *service, std::string args, F &&body) {
  Platform &p = Platform::Current();
  CheckTpl(service, p.tpl.Current());
  if (auto injected = p.calls.Enter(service, std::move(args))) return *injected;
  return body(p);
}

// For thunks that return no status: the call is recorded, nothing can fail.
template <typename F>
auto Record(const char *service, std::string args, F &&body) {
  Platform &p = Platform::Current();
  CheckTpl(service, p.tpl.Current());
  p.calls.Enter(service, std::move(args));
  return body(p);
}

}  // namespace hostfw
