/*
 * Records status code reports and answers each with a configurable result. The thunk turns a call
 * into a StatusCodeReport and appends it to the platform's recorder, where the query methods
 * search the list in order of arrival.
 */
#include "hostfw/status_code.h"

#include <sstream>

#include "hostfw/handles.h"
#include "hostfw/platform.h"

namespace hostfw {
namespace {

EFI_STATUS EFIAPI ReportStatusCodeThunk(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                        const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  std::ostringstream args;
  args << std::hex << "0x" << Type << " 0x" << Value;
  return Serve("StatusCode.ReportStatusCode", args.str(), [&](Platform &p) {
    // CallerId starts empty and is filled only from a non-null pointer.
    StatusCodeReport report{Type, Value, Instance, std::nullopt, {}, Data != nullptr};
    if (CallerId != nullptr) report.CallerId = *CallerId;
    if (Data != nullptr) {
      const auto *bytes = reinterpret_cast<const UINT8 *>(Data);
      // The count starts at the header: HeaderSize 20 and Size 4 copy 24 bytes.
      report.Data.assign(bytes, bytes + Data->HeaderSize + Data->Size);
    }
    p.statusCodes.Reports.push_back(std::move(report));
    return p.statusCodes.Result;
  });
}

}  // namespace

void StatusCodeRecorder::Install(EFI_STATUS result) {
  // The thunk reads Result at every report, so changing it later affects the reports that follow.
  Result = result;
  Protocol.ReportStatusCode = ReportStatusCodeThunk;
  handles_.Install(handles_.AddHandle(), EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &Protocol);
}

// Returns copies, which stay valid when Reports grows.
std::vector<StatusCodeReport> StatusCodeRecorder::WithValue(EFI_STATUS_CODE_VALUE value) const {
  std::vector<StatusCodeReport> found;
  for (const StatusCodeReport &r : Reports)
    if (r.Value == value) found.push_back(r);
  return found;
}

std::vector<EFI_STATUS_CODE_VALUE> StatusCodeRecorder::Values() const {
  std::vector<EFI_STATUS_CODE_VALUE> values;
  for (const StatusCodeReport &r : Reports) values.push_back(r.Value);
  return values;
}

}  // namespace hostfw
