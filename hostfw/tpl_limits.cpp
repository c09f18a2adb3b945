/*
 * Holds the highest priority level of each listed firmware service in one table and turns a call
 * above that level into a test failure. CheckTpl looks the name up through TplLimit and compares
 * the result with the current level; a service without an entry passes at any level.
 */
#include "hostfw/tpl_limits.h"

#include <gtest/gtest.h>

namespace hostfw {
namespace {

struct Limit {
  std::string_view Service;  // a name ending in '.' covers every member of that protocol
  EFI_TPL Highest;
};

constexpr Limit kLimits[] = {
    // Memory allocation.
    {"AllocatePool", TPL_NOTIFY},
    {"FreePool", TPL_NOTIFY},
    {"AllocatePages", TPL_NOTIFY},
    {"FreePages", TPL_NOTIFY},
    {"GetMemoryMap", TPL_NOTIFY},
    // Events.
    {"CreateEventEx", TPL_NOTIFY},
    {"CloseEvent", TPL_NOTIFY},
    {"SignalEvent", TPL_HIGH_LEVEL},
    // Protocol handler services.
    {"InstallProtocolInterface", TPL_NOTIFY},
    {"ReinstallProtocolInterface", TPL_NOTIFY},
    {"UninstallProtocolInterface", TPL_NOTIFY},
    {"InstallMultipleProtocolInterfaces", TPL_NOTIFY},
    {"UninstallMultipleProtocolInterfaces", TPL_NOTIFY},
    {"HandleProtocol", TPL_NOTIFY},
    {"OpenProtocol", TPL_NOTIFY},
    {"CloseProtocol", TPL_NOTIFY},
    {"OpenProtocolInformation", TPL_NOTIFY},
    {"ProtocolsPerHandle", TPL_NOTIFY},
    {"LocateHandle", TPL_NOTIFY},
    {"LocateHandleBuffer", TPL_NOTIFY},
    {"LocateProtocol", TPL_NOTIFY},
    {"LocateDevicePath", TPL_NOTIFY},
    {"ConnectController", TPL_CALLBACK},
    // Variables.
    {"GetVariable", TPL_CALLBACK},
    {"SetVariable", TPL_CALLBACK},
    {"GetNextVariableName", TPL_CALLBACK},
    {"QueryVariableInfo", TPL_CALLBACK},
    // Images and the watchdog.
    {"LoadImage", TPL_CALLBACK},
    {"StartImage", TPL_CALLBACK},
    {"UnloadImage", TPL_CALLBACK},
    {"SetWatchdogTimer", TPL_CALLBACK},
    {"Stall", TPL_HIGH_LEVEL},
    // Block I/O and file systems.
    {"BlockIo.", TPL_CALLBACK},
    {"RamDisk.BlockIo.", TPL_CALLBACK},
    {"SimpleFileSystem.", TPL_CALLBACK},
    {"File.", TPL_CALLBACK},
};

}  // namespace

std::optional<EFI_TPL> TplLimit(std::string_view service) {
  // The first matching row wins. A row with a trailing dot matches as a prefix from the start of
  // the name, so "RamDisk.BlockIo." needs its own row beside "BlockIo."; other rows must match
  // whole, so "LocateHandle" does not catch "LocateHandleBuffer".
  for (const Limit &l : kLimits)
    if (l.Service.ends_with('.') ? service.starts_with(l.Service) : service == l.Service) return l.Highest;
  return std::nullopt;
}

void CheckTpl(std::string_view service, EFI_TPL current) {
  const std::optional<EFI_TPL> limit = TplLimit(service);
  // The limit itself is allowed: GetVariable passes at TPL_CALLBACK and fails at TPL_NOTIFY.
  if (limit && current > *limit)
    ADD_FAILURE() << service << " called at TPL " << current << ", above its limit " << *limit;
}

}  // namespace hostfw
