#include "platform/shutdown.h"

#include <mutex>

namespace vb {
namespace {

std::mutex mu;
std::stop_source &source() {
  static std::stop_source s;
  return s;
}

}  // namespace

void request_shutdown() {
  std::lock_guard lk(mu);
  source().request_stop();
}

bool shutdown_requested() {
  std::lock_guard lk(mu);
  return source().stop_requested();
}

std::stop_token shutdown_token() {
  std::lock_guard lk(mu);
  return source().get_token();
}

void reset_shutdown_for_test() {
  std::lock_guard lk(mu);
  source() = std::stop_source();
}

}  // namespace vb
