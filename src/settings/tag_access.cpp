/*
 * Routes tag reads and writes through one mutex-guarded table of function pointers, which starts
 * out with fallbacks that log and do nothing else. Each access copies the table under the lock and
 * calls the operation after releasing it, so a slow operation does not hold up other callers.
 */
#include "settings/tag_access.h"

#include <atomic>
#include <mutex>

#include "platform/log.h"

namespace {

std::atomic<bool> warned{false};

void say_unconnected() {
  // exchange lets exactly one thread see false, so the warning appears once per process, even if
  // the defaults are restored later.
  if (!warned.exchange(true))
    EMS_LOG(LOG_WARNING, "settings: tag database not connected yet, EMS tags read as 0 and writes are dropped");
}

int default_get_int(const char *, const char *) {
  say_unconnected();
  return 0;
}
double default_get_float(const char *, const char *) {
  say_unconnected();
  return 0.0;
}
int default_set_int(const char *, const char *, int) {
  say_unconnected();
  return -1;
}

constexpr settings_tag_io kDefaults{default_get_int, default_get_float, default_set_int};

std::mutex io_mu;
settings_tag_io io = kDefaults;

settings_tag_io current() {
  std::lock_guard lk(io_mu);
  return io;
}

}  // namespace

void settings_set_tag_io(const settings_tag_io *next) {
  std::lock_guard lk(io_mu);
  io = next ? *next : kDefaults;
  // Gaps in a partly filled table get the fallbacks, so the accessors never call a null pointer.
  if (!io.get_int) io.get_int = default_get_int;
  if (!io.get_float) io.get_float = default_get_float;
  if (!io.set_int) io.set_int = default_set_int;
}

int settings_tag_get_int(const char *dev, const char *tag) { return current().get_int(dev, tag); }

double settings_tag_get_float(const char *dev, const char *tag) { return current().get_float(dev, tag); }

int settings_tag_set_int(const char *dev, const char *tag, int value) { return current().set_int(dev, tag, value); }
