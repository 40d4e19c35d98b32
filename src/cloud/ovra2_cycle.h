// The state of a cloud-link client and what moves it: the session's state
// callback, the platform's acknowledgements (the dispatcher) and the
// client's cycle thread, which sends the login with back-off, the one-time
// reports after it and, in normal operation, the heartbeat and every
// periodic report, each on its own timer (epoch seconds of the injected
// clock; the full-report slots on the local second of the day).
#pragma once

#include <stop_token>

#include "cloud/ovra2_client.h"

struct mqtt_message_t;

// Seconds between login attempts (and failed history replays), by index.
inline constexpr int OVRA2_BACKOFF_INTERVALS[] = {1, 10, 30, 60, 600, 1800, 3600};
inline constexpr int OVRA2_FIRST_TICK_MS = 20000;
inline constexpr int OVRA2_TICK_MS = 1000;
inline constexpr int OVRA2_HISTORY_KEEP_S = 2592000;  // 30 days

// The cycle thread's body: 20 s, then a tick each second until stop.
void mqtt_ovra2_cycle_task(mqtt_ovra2_var_t *var, std::stop_token stop);

// The session callbacks of a client (user_data is the client). In the
// link's namespace: the BMS binary flow has a message callback of the same
// name, and so will the management client.
namespace vb::cloud {

// The state callback: 0.
int mqtt_state_change(void *user_data, int state);
// The message callback (the dispatcher): 0, or -1 when the message could
// not be decoded or parsed.
int mqtt_handle_recv_msg(void *user_data, mqtt_message_t *msg);

}  // namespace vb::cloud
