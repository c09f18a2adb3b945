#include "hostfw/calls.h"

namespace hostfw {

// Each armed failure counts the calls that match it on its own; when several
// are due on one call, the first armed answers and the others are spent too.
std::optional<EFI_STATUS> CallLog::Enter(std::string_view service, std::string args) {
  std::optional<EFI_STATUS> answer;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->Service != service || (!it->Args.empty() && it->Args != args)) {
      ++it;
      continue;
    }
    if (it->Every) {
      if (!answer) answer = it->Status;
      ++it;
    } else if (it->Skip > 0) {
      --it->Skip;
      ++it;
    } else {
      if (!answer) answer = it->Status;
      it = faults_.erase(it);
    }
  }
  calls_.push_back({std::string(service), std::move(args)});
  return answer;
}

void CallLog::FailCall(std::string_view service, size_t nth, EFI_STATUS status, std::string args) {
  faults_.push_back({std::string(service), std::move(args), nth == 0 ? 0 : nth - 1, false, status});
}

void CallLog::FailEveryCall(std::string_view service, EFI_STATUS status, std::string args) {
  faults_.push_back({std::string(service), std::move(args), 0, true, status});
}

size_t CallLog::Count(std::string_view service) const {
  size_t n = 0;
  for (const ServiceCall &c : calls_) n += c.Service == service;
  return n;
}

std::vector<std::string> CallLog::Args(std::string_view service) const {
  std::vector<std::string> out;
  for (const ServiceCall &c : calls_)
    if (c.Service == service) out.push_back(c.Args);
  return out;
}

std::vector<std::string> CallLog::Sequence() const {
  std::vector<std::string> out;
  for (const ServiceCall &c : calls_) out.push_back(c.Service);
  return out;
}

}  // namespace hostfw
