// Where the driver's narration lands in the host build (core/debug_log.h):
// each finished line, without the line break, in the order written. No
// firmware call is involved, so the narration changes nothing a test counts.
#pragma once

#include <string>
#include <vector>

namespace hostfw {

class DebugConsole {
 public:
  const std::vector<std::string> &Lines() const { return lines_; }
  // The lines that contain `text`, in order.
  std::vector<std::string> LinesWith(const std::string &text) const;
  void Write(const char *text, size_t length);

 private:
  std::vector<std::string> lines_;
};

}  // namespace hostfw
