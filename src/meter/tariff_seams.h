// What the tariff commands need of the cloud link, which lies above this
// library: the client's state and board serial, and its publish call. The
// cloud link sets these hooks at start-up; until then a client counts as not
// logged in and nothing is published (said once in the log).
#pragma once

// The cloud client record. The cloud link's header names it the same way;
// repeating an identical typedef is allowed, and any mismatch between the
// two fails the build of a file that sees both.
struct mqtt_ovra2_client_s;
typedef struct mqtt_ovra2_client_s mqtt_ovra2_var_t;

// States of a cloud client; replies to the platform's commands go out only
// in OVRA2_HEARTBEAT.
enum OVRA2_STATUS {
  OVRA2_CONNECTING = 0,    // connecting or disconnected
  OVRA2_LOGINING = 1,      // connected, "Login" not yet acknowledged
  OVRA2_DEVREPORTING = 2,  // login acknowledged, the one-time reports due
  OVRA2_HEARTBEAT = 3,     // normal operation
};

namespace vb::meter {

struct tariff_seams_t {
  // The client's OVRA2_STATUS.
  int (*ovra2_status)(const mqtt_ovra2_var_t *client);
  // The client's board serial (its topics' <sn> and "lcSN"); never NULL.
  const char *(*topic_sn)(const mqtt_ovra2_var_t *client);
  // Sends len bytes of text on topic (compressed unless the client disables
  // it): 0 sent, nonzero not sent.
  int (*mqtt_publish_message)(mqtt_ovra2_var_t *client, const char *topic, const char *text, int len);
};

tariff_seams_t &tariff_seams();
tariff_seams_t default_tariff_seams();

}  // namespace vb::meter
