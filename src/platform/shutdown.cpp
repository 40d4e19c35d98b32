#include "platform/shutdown.h"

#include <atomic>
#include <mutex>

namespace vb {
namespace {

std::mutex mu;
std::stop_source &source() {
  static std::stop_source s;
  return s;
}
std::optional<int> exit_status;  // under mu
std::atomic<void (*)()> exit_hook{nullptr};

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

void request_exit(int status) {
  {
    std::lock_guard lk(mu);
    if (!exit_status) exit_status = status;
    source().request_stop();
  }
  if (void (*hook)() = exit_hook.load()) hook();
}

std::optional<int> requested_exit_status() {
  std::lock_guard lk(mu);
  return exit_status;
}

void set_exit_hook(void (*hook)()) { exit_hook.store(hook); }

void reset_shutdown_for_test() {
  std::lock_guard lk(mu);
  source() = std::stop_source();
  exit_status.reset();
}

}  // namespace vb
