// LEDs of the controller (utility library). There is no LED hardware on a
// development machine: every call is recorded, so tests can read what the
// program showed, and logged at DEBUG.
#pragma once

#include <vector>

enum _LED_E {
  LED_OK = 0,
  LED_LIGHT_ON = 1,
  LED_LIGHT_OFF = 2,
  LED_TWINKLE = 3,
  LED_TWINKLE_OFF = 4,
  LED_TWINKLE_ONCE = 5,
};

// Prepares LED control once at start-up; 0.
int led_init(void);
// Sets the mode of the run LED (3 once the EMS configuration is loaded) or
// of the network LED; 0, or -1 for a mode outside _LED_E.
int post_run_led(int mode);
int post_net_led(int mode);

namespace vb {

enum class Led { run, net };

struct LedCall {
  Led led;
  int mode;
  bool operator==(const LedCall &) const = default;
};

// Every LED call since the last clear, in order.
std::vector<LedCall> led_calls();
void led_calls_clear();

}  // namespace vb
