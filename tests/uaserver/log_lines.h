// Counting program-log lines of one level in a capture.
#pragma once

#include <string>

#include "platform/log.h"

namespace vb::test {

// Lines of the program log at level whose text contains needle.
inline int program_lines(const vb::LogCapture &log, int level, const std::string &needle) {
  int n = 0;
  for (const vb::LogLine &l : log.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace vb::test
