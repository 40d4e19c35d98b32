/*
 * Records LED modes in one process-wide list under a mutex. Both post functions go through post(),
 * which checks, records and logs.
 */
#include "platform/led.h"

#include <mutex>

#include "platform/log.h"

namespace {

std::mutex &led_mu() {
  static std::mutex m;
  return m;
}

std::vector<vb::LedCall> &led_log() {
  static std::vector<vb::LedCall> v;
  return v;
}

int post(vb::Led led, int mode) {
  // Relies on the enumerators running without gaps from LED_OK to LED_TWINKLE_ONCE; a refused mode
  // is not recorded.
  if (mode < LED_OK || mode > LED_TWINKLE_ONCE) return -1;
  {
    // The lock ends with this block, before the log call.
    std::lock_guard lk(led_mu());
    led_log().push_back({led, mode});
  }
  EMS_LOG(LOG_DEBUG, "%s led mode %d", led == vb::Led::run ? "run" : "net", mode);
  return 0;
}

}  // namespace

int led_init(void) { return 0; }

int post_run_led(int mode) { return post(vb::Led::run, mode); }

int post_net_led(int mode) { return post(vb::Led::net, mode); }

namespace vb {

std::vector<LedCall> led_calls() {
  std::lock_guard lk(led_mu());
  return led_log();
}

void led_calls_clear() {
  std::lock_guard lk(led_mu());
  led_log().clear();
}

}  // namespace vb
