// Restores both program log thresholds when a test is done with them.
#pragma once

#include "platform/log.h"

namespace vb::test {

class LogLevelGuard {
 public:
  LogLevelGuard() : ems_(g_ems_log_level), proto_(g_proto_log_level) {}
  ~LogLevelGuard() {
    g_ems_log_level = ems_;
    g_proto_log_level = proto_;
  }
  LogLevelGuard(const LogLevelGuard &) = delete;
  LogLevelGuard &operator=(const LogLevelGuard &) = delete;

 private:
  int ems_;
  int proto_;
};

}  // namespace vb::test
