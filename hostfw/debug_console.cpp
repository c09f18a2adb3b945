// The host side of the narration channel of core/debug_log.h.
#include "hostfw/debug_console.h"

#include <gtest/gtest.h>

#include "core/debug_log.h"
#include "hostfw/platform.h"

namespace hostfw {

std::vector<std::string> DebugConsole::LinesWith(const std::string &text) const {
  std::vector<std::string> found;
  for (const std::string &line : lines_)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

void DebugConsole::Write(const char *text, size_t length) {
  std::string line(text, length);
  // Every line is whole and ends in CR LF; anything else is a formatter fault.
  EXPECT_TRUE(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) << "narration line '" << line << "'";
  EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << "narration line '" << line << "'";
  if (line.size() >= 2) line.resize(line.size() - 2);
  lines_.push_back(std::move(line));
}

}  // namespace hostfw

VOID DebugChannelWrite(const CHAR8 *Text, UINTN Length) {
  hostfw::Platform::Current().debugConsole.Write(Text, Length);
}
