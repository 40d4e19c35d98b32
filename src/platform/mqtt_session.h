// Stand-in for the maker's MQTT session library, on libmosquitto: one
// client session that connects in the background, reconnects by itself and
// renews its subscriptions after every reconnection.
//
// Threads: each started session has a network thread (connect, keep-alive,
// I/O) and a delivery thread that hands messages and state changes to the
// callbacks one at a time, in arrival order. A slow callback therefore never
// starves the keep-alive, and a callback that waits for another message
// (a command reply) does not block that message's arrival on other sessions.
// The delivery queue holds MQTT_SESSION_QUEUE_MAX messages; past that new
// messages are dropped and logged. State changes are never dropped; a state
// still waiting in a crowded queue is replaced by a newer one.
//
// States handed to on_state, in order:
//   mqtt_session_start            -> MQTT_CONNECTING
//   connection accepted           -> MQTT_CONNECTED (subscriptions renewed first)
//   link lost                     -> MQTT_DISCONNECTED, then MQTT_CONNECTING
//                                    before the retries begin
//   failed attempts while connecting: nothing more (it stays MQTT_CONNECTING)
//   mqtt_session_disconn          -> MQTT_DISCONNECTED (unless that was the
//                                    last state), delivered before it returns
// Retries start after 1 s and back off to at most 5 s.
#pragma once

#include <cstddef>

#include "platform/list.h"

enum mqtt_state_e { MQTT_CONNECTING = 0, MQTT_CONNECTED = 1, MQTT_DISCONNECTED = 2 };

inline constexpr int MQTT_SESSION_HOST_MAX = 63;
inline constexpr int MQTT_SESSION_USER_MAX = 127;
inline constexpr int MQTT_SESSION_PASS_MAX = 127;
inline constexpr std::size_t MQTT_SESSION_QUEUE_MAX = 1024;

// A received message as the message callback sees it. The payload is not
// NUL-terminated and stays the library's: copy it to keep it.
struct mqtt_message_t {
  list_head list;
  const char *topic;
  int payloadLen;
  const void *payload;
};

struct mqtt_session_t;

typedef int (*mqtt_on_message_cb)(void *user_data, mqtt_message_t *message);
typedef int (*mqtt_on_state_cb)(void *user_data, int state);

// A new, unconnected session; NULL on failure. user_data goes back to both callbacks.
mqtt_session_t *mqtt_session_new(const char *client_id, void *user_data);
// The broker: host at most 63 bytes, user and password at most 127 (empty
// or NULL for no login). 0, or -1 for a text that is too long or a bad port.
int mqtt_session_set_address(mqtt_session_t *s, const char *host, int port, const char *user, const char *pass);
// QoS of subscriptions and publications (0..2), keep-alive in seconds. 0 or -1.
int mqtt_session_set_opts(mqtt_session_t *s, int qos, int keepalive_s);
// Either callback may be NULL.
int mqtt_session_set_callbacks(mqtt_session_t *s, mqtt_on_message_cb on_message, mqtt_on_state_cb on_state);
// TLS with a CA file; with a client certificate and key when both are
// given (non-empty). The broker's name (or IP address) is verified against
// its certificate. 0 or -1.
int mqtt_session_set_tls(mqtt_session_t *s, const char *ca_file, const char *cert_file, const char *key_file);
// Adds a subscription: made at every connection; at once when connected. 0 or -1.
int mqtt_session_subscribe(mqtt_session_t *s, const char *topic);
// Starts connecting in the background. 0, or -1 when already started or
// the threads cannot be made.
int mqtt_session_start(mqtt_session_t *s);
// 0 when handed to the network, non-zero when it could not be sent (also
// while not connected); nothing is kept for later. Any thread.
int mqtt_session_publish(mqtt_session_t *s, const char *topic, const void *data, int len);
// The current state (MQTT_DISCONNECTED for NULL or a stopped session).
int mqtt_session_get_state(mqtt_session_t *s);
// Disconnects and stops the session. Returns once its threads have ended
// and no callback is running or queued, so the caller may free what the
// callbacks use. Must not be called from a callback of the same session
// (it then stops the session without waiting and says so in the log). The
// session can be started again.
int mqtt_session_disconn(mqtt_session_t *s);
// Stops the session if it runs, and frees it.
void mqtt_session_destroy_and_free(mqtt_session_t *s);

namespace vb {

// The local broker (command server, binary flow): VANTOR_MQTT_HOST and
// VANTOR_MQTT_PORT, default "localhost" and 1883.
const char *local_broker_host();
int local_broker_port();

}  // namespace vb
