// The one recording point every service thunk passes through: the call log a
// test reads, and the failures a test arms for chosen calls of a service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/status.h"

namespace hostfw {

struct ServiceCall {
  std::string Service;  // "GetVariable", "ConOut.ClearScreen", "TokenPcd.GetBool", ...
  std::string Args;     // short summary: a variable name, a GUID, a size, a token
};

class CallLog {
 public:
  // Records the call. Returns the status to answer instead of running the
  // service when an armed failure matches this call.
  std::optional<EFI_STATUS> Enter(std::string_view service, std::string args);

  // The nth matching call (1 = the next one) from now answers `status`, once.
  // A non-empty `args` restricts the match to calls with exactly that summary.
  void FailCall(std::string_view service, size_t nth, EFI_STATUS status, std::string args = {});
  // Every matching call from now answers `status` until ClearFailures().
  void FailEveryCall(std::string_view service, EFI_STATUS status, std::string args = {});
  void ClearFailures() { faults_.clear(); }

  size_t Count(std::string_view service) const;
  // Summaries of the calls of one service, in order.
  std::vector<std::string> Args(std::string_view service) const;
  // Every call, in order.
  const std::vector<ServiceCall> &All() const { return calls_; }
  // Names of the services called, in order (for sequence assertions).
  std::vector<std::string> Sequence() const;

 private:
  struct Fault {
    std::string Service;
    std::string Args;
    size_t Skip;  // matching calls still to let through
    bool Every;
    EFI_STATUS Status;
  };
  std::vector<ServiceCall> calls_;
  std::vector<Fault> faults_;
};

}  // namespace hostfw
