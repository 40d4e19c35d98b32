/*
 * Simulates a supply-loss detector whose presence, supply state and next failure are process-wide
 * atomics. The hal_ functions set them from any thread, and the tqxhal_ calls read them.
 */
#include "platform/hal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

struct tqxhal_powerd_t {
  int hw_type;
};

namespace {

// Function-local, so it is initialised on first use, whatever the start-up order of other files.
std::atomic<int> &detect_setting() {
  // -1: not set by a test, read the environment.
  static std::atomic<int> v{-1};
  return v;
}
std::atomic<bool> g_power_down{false};
std::atomic<bool> g_fail_next{false};

bool has_detector() {
  int v = detect_setting().load();
  // An explicit setting, including 0 for absent, outranks the environment; in the environment only
  // the exact text "1" counts.
  if (v >= 0) return v != 0;
  const char *e = std::getenv("VANTOR_POWER_DETECT");
  return e != nullptr && std::strcmp(e, "1") == 0;
}

}  // namespace

int tqxhal_hw_gettype(void) { return 1; }

int tqxhal_hw_has(uint32_t feature) {
  return feature == TQXHAL_FEATURE_POWER_DETECT && has_detector() ? 1 : 0;
}

tqxhal_powerd_t *tqxhal_powerd_get(int hw_type) {
  // One object serves all callers, so the pointer stays valid and must not be freed.
  static tqxhal_powerd_t detector{0};
  if (!has_detector()) return nullptr;
  detector.hw_type = hw_type;
  return &detector;
}

int tqxhal_powerd_poll(tqxhal_powerd_t *pd, int timeout_ms, int *power_down) {
  if (pd == nullptr || power_down == nullptr) return -1;
  // exchange clears the flag as it reads it, so one request fails exactly one poll.
  if (g_fail_next.exchange(false)) return -1;
  // A real detector reports a loss at once and otherwise blocks for the
  // whole timeout.
  if (!g_power_down.load()) vb::sleep_ms(timeout_ms);
  *power_down = g_power_down.load() ? 1 : 0;
  return 0;
}

namespace vb {

void hal_set_power_detect(bool present) { detect_setting().store(present ? 1 : 0); }

void hal_set_power_down(bool lost) { g_power_down.store(lost); }

void hal_fail_next_poll() { g_fail_next.store(true); }

}  // namespace vb
