// The PI status code protocol: records every report with its type, value,
// instance, caller id and the bytes of its extended data block (header and
// data, HeaderSize + Size bytes). Installed only when a test asks for it.
#pragma once

#include <optional>
#include <vector>

#include "uefi/protocols/status_code.h"

namespace hostfw {

class HandleDatabase;

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  std::optional<EFI_GUID> CallerId;
  std::vector<UINT8> Data;  // empty when no block was passed
  bool HasData;
};

class StatusCodeRecorder {
 public:
  explicit StatusCodeRecorder(HandleDatabase &handles) : handles_(handles) {}
  StatusCodeRecorder(const StatusCodeRecorder &) = delete;
  StatusCodeRecorder &operator=(const StatusCodeRecorder &) = delete;

  // Puts the protocol on a handle of its own; reports then answer `result`.
  void Install(EFI_STATUS result = EFI_SUCCESS);

  std::vector<StatusCodeReport> Reports;
  // Reports whose value is `value`, in order.
  std::vector<StatusCodeReport> WithValue(EFI_STATUS_CODE_VALUE value) const;
  std::vector<EFI_STATUS_CODE_VALUE> Values() const;

  EFI_STATUS_CODE_PROTOCOL Protocol{};
  EFI_STATUS Result = EFI_SUCCESS;

 private:
  HandleDatabase &handles_;
};

}  // namespace hostfw
