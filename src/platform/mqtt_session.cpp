/*
 * Runs an MQTT client on libmosquitto with two threads per started session. The network thread
 * drives the library and reconnects with growing pauses; its callbacks put messages and state
 * changes on one queue. The delivery thread takes them off in order and calls the user's
 * callbacks, so a slow callback does not hold up the connection. Stopping ends the network thread
 * first, queues the final state, then lets the delivery thread drain the queue. Settings may
 * change at any time, but address, credentials and TLS files are read when a session starts.
 */
#include "platform/mqtt_session.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"

namespace {

// is_state chooses which fields count: state for a state change, topic and payload for a message.
struct Event {
  bool is_state = false;
  int state = 0;
  std::string topic;
  std::vector<char> payload;
};

void lib_init() {
  // The library's global set-up is not made for concurrent calls, so it runs once, whichever
  // session comes first.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// A real-time, stop-aware pause of the network thread (the broker's time is
// real time, whatever clock the rest of the program runs on).
bool pause_ms(std::stop_token st, int ms) { return vb::SystemClock{}.sleep_ms(ms, st); }

}  // namespace

// Where locks nest, ctl_mu is the outer one and cfg_mu or q_mu the inner. Keep that order: taking
// ctl_mu while holding either of the others could deadlock with start or stop.
struct mqtt_session_t {
  std::string client_id;
  void *user_data = nullptr;

  // Settings and subscriptions; guarded by cfg_mu.
  std::mutex cfg_mu;
  std::string host = "localhost";
  int port = 1883;
  std::string user, pass;
  int qos = 0;
  int keepalive = 10;
  mqtt_on_message_cb on_message = nullptr;
  mqtt_on_state_cb on_state = nullptr;
  bool tls = false;
  std::string ca_file, cert_file, key_file;
  std::vector<std::string> subs;

  // The running session. `mosq` lives from start to stop; the control
  // mutex serialises start, stop, publish and subscribe against it.
  std::mutex ctl_mu;
  mosquitto *mosq = nullptr;
  bool started = false;
  std::atomic<bool> connected{false};
  std::atomic<int> state{MQTT_DISCONNECTED};
  std::jthread net;

  // Delivery queue; guarded by q_mu.
  std::mutex q_mu;
  std::condition_variable_any q_cv;
  std::deque<Event> queue;
  // Messages and states are counted apart, so a full load of messages does not shut out state
  // changes.
  std::size_t queued_messages = 0;
  std::size_t queued_states = 0;
  std::size_t dropped = 0;
  // Lets the stop tell whether a final MQTT_DISCONNECTED still has to be queued.
  int last_posted_state = MQTT_DISCONNECTED;
  // Ends the delivery thread only once the queue is empty.
  bool q_stop = false;
  std::mutex worker_mu;  // serialises joining the delivery thread
  std::jthread worker;
  // The default id while no delivery loop runs. Comparing it with the calling thread shows whether
  // a call comes from inside a callback.
  std::atomic<std::thread::id> worker_id{};
};

namespace {

void post_state(mqtt_session_t *s, int state) {
  // Set before the event is delivered, so mqtt_session_get_state can be ahead of what the state
  // callback has seen.
  s->state.store(state);
  {
    std::lock_guard lk(s->q_mu);
    s->last_posted_state = state;
    // Under load a new state overwrites an undelivered one only at the very back of the queue. If
    // a message is last, the state is appended after all, which keeps its place relative to
    // messages.
    const bool crowded = s->queued_messages >= MQTT_SESSION_QUEUE_MAX || s->queued_states >= 8;
    if (crowded && !s->queue.empty() && s->queue.back().is_state) {
      s->queue.back().state = state;  // not delivered yet: the newer state replaces it
    } else {
      Event e;
      e.is_state = true;
      e.state = state;
      s->queue.push_back(std::move(e));
      ++s->queued_states;
    }
  }
  s->q_cv.notify_all();
}

// libmosquitto sets up its TLS state (the OpenSSL user-interface method
// for key files among it) lazily, at the first TLS connection, without a
// lock: two sessions connecting at once both set it up and one copy is
// lost. The TLS connection attempts of all sessions take turns.
std::mutex &tls_connect_mutex() {
  static std::mutex mu;
  return mu;
}

// A connection attempt (the first or a reconnection).
int connect_attempt(mqtt_session_t *s, bool first, const std::string &host, int port, int keepalive) {
  std::unique_lock<std::mutex> lk(tls_connect_mutex(), std::defer_lock);
  if (s->tls) lk.lock();
  // The reconnect call takes no address: the library reuses what the first connect call gave it.
  return first ? mosquitto_connect_async(s->mosq, host.c_str(), port, keepalive) : mosquitto_reconnect_async(s->mosq);
}

void post_message(mqtt_session_t *s, const mosquitto_message *m) {
  {
    std::lock_guard lk(s->q_mu);
    if (s->queued_messages >= MQTT_SESSION_QUEUE_MAX) {
      // Logs the 1st, 101st, 201st drop and so on; the increment comes first, so the first line
      // already says 1 dropped.
      if (s->dropped++ % 100 == 0)
        EMS_LOG(LOG_ERR, "mqtt session %s: delivery queue full, message on %s dropped (%zu dropped)",
                s->client_id.c_str(), m->topic ? m->topic : "", s->dropped);
      return;
    }
    Event e;
    e.topic = m->topic ? m->topic : "";
    const char *p = static_cast<const char *>(m->payload);
    // Copied because the library frees the message when its callback returns. A length of zero
    // gives an empty range, even with a null payload.
    e.payload.assign(p, p + (m->payloadlen > 0 ? m->payloadlen : 0));
    s->queue.push_back(std::move(e));
    ++s->queued_messages;
  }
  s->q_cv.notify_all();
}

// The stop token goes unused: request_stop does not end this loop, only q_stop does.
void deliver_loop(std::stop_token, mqtt_session_t *s) {
  s->worker_id.store(std::this_thread::get_id());
  for (;;) {
    Event e;
    {
      std::unique_lock lk(s->q_mu);
      s->q_cv.wait(lk, [&] { return !s->queue.empty() || s->q_stop; });
      // Reached with an empty queue only when stopping, so everything queued before q_stop, the
      // final state included, is delivered first.
      if (s->queue.empty()) break;
      e = std::move(s->queue.front());
      s->queue.pop_front();
      if (e.is_state)
        --s->queued_states;
      else
        --s->queued_messages;
    }
    mqtt_on_message_cb on_message;
    mqtt_on_state_cb on_state;
    {
      // Copied out so that no lock is held during the callback, which may then publish, subscribe
      // or change the callbacks. A change applies from the next event.
      std::lock_guard lk(s->cfg_mu);
      on_message = s->on_message;
      on_state = s->on_state;
    }
    if (e.is_state) {
      if (on_state) on_state(s->user_data, e.state);
    } else if (on_message) {
      // Points into the local event, so topic and payload are valid only until the callback
      // returns. The payload carries no added terminator; payloadLen gives its end.
      mqtt_message_t msg{};
      INIT_LIST_HEAD(&msg.list);
      msg.topic = e.topic.c_str();
      msg.payloadLen = static_cast<int>(e.payload.size());
      msg.payload = e.payload.data();
      on_message(s->user_data, &msg);
    }
  }
  s->worker_id.store(std::thread::id{});
}

void on_connect(mosquitto *m, void *obj, int rc) {
  auto *s = static_cast<mqtt_session_t *>(obj);
  // Leaves connected false; net_loop deals with the closed link and tries again.
  if (rc != 0) {
    EMS_LOG(LOG_WARNING, "mqtt session %s: broker refused the connection: %s", s->client_id.c_str(),
            mosquitto_connack_string(rc));
    return;
  }
  std::vector<std::string> subs;
  int qos;
  {
    std::lock_guard lk(s->cfg_mu);
    // Copied so that cfg_mu is not held across the library calls. Sessions are created clean,
    // which means the broker forgets subscriptions, and the whole list is sent at every
    // connection.
    subs = s->subs;
    qos = s->qos;
  }
  for (const auto &t : subs) {
    int r = mosquitto_subscribe(m, nullptr, t.c_str(), qos);
    if (r != MOSQ_ERR_SUCCESS)
      EMS_LOG(LOG_ERR, "mqtt session %s: subscribe %s failed: %s", s->client_id.c_str(), t.c_str(),
              mosquitto_strerror(r));
  }
  s->connected.store(true);
  post_state(s, MQTT_CONNECTED);
}

void on_disconnect(mosquitto *, void *obj, int) {
  // Only clears the flag. net_loop compares it with was_connected and reports the loss, so the
  // states are posted in one place.
  static_cast<mqtt_session_t *>(obj)->connected.store(false);
}

void on_message(mosquitto *, void *obj, const mosquitto_message *m) {
  post_message(static_cast<mqtt_session_t *>(obj), m);
}

void net_loop(std::stop_token st, mqtt_session_t *s) {
  std::string host;
  int port, keepalive;
  {
    // Read once per start: a new address or keepalive takes effect at the next start, not at a
    // reconnection.
    std::lock_guard lk(s->cfg_mu);
    host = s->host;
    port = s->port;
    keepalive = s->keepalive;
  }
  // Milliseconds between attempts, doubled up to a cap: 1000, 2000, 4000, then 5000. A working
  // connection sets it back to 1000.
  int delay = 1000;
  // True until mosquitto_connect_async has succeeded once; from then on the reconnect call is
  // used.
  bool attempt = true;
  bool was_connected = false;
  while (!st.stop_requested()) {
    if (attempt) {
      attempt = false;
      int rc = connect_attempt(s, true, host, port, keepalive);
      if (rc != MOSQ_ERR_SUCCESS) {
        EMS_LOG(LOG_DEBUG, "mqtt session %s: connect to %s:%d: %s", s->client_id.c_str(), host.c_str(), port,
                rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        if (!pause_ms(st, delay)) break;
        delay = std::min(delay * 2, 5000);
        attempt = true;
        continue;
      }
    }
    // Waits at most 100 ms for traffic, which bounds how long a stop request goes unseen here.
    int rc = mosquitto_loop(s->mosq, 100, 1);
    if (s->connected.load()) {
      was_connected = true;
      delay = 1000;
    }
    // Success without a connection is normal while the first handshake is under way; after a
    // connection it means the link has closed.
    if (rc == MOSQ_ERR_SUCCESS && (s->connected.load() || !was_connected)) continue;
    // A requested stop is no lost link: mqtt_session_disconn posts the final state itself.
    if (st.stop_requested()) break;
    // The link is down: lost, refused, or never made.
    s->connected.store(false);
    if (was_connected) {
      was_connected = false;
      EMS_LOG(LOG_WARNING, "mqtt session %s: connection to %s:%d lost", s->client_id.c_str(), host.c_str(), port);
      // Both states are queued, so the callback normally sees the loss before the new attempt.
      // Failed attempts with no connection before them post nothing, as MQTT_CONNECTING is already
      // the current state.
      post_state(s, MQTT_DISCONNECTED);
      post_state(s, MQTT_CONNECTING);
    }
    if (rc == MOSQ_ERR_SUCCESS) continue;  // a clean close seen by the callback; the next loop reports it
    if (!pause_ms(st, delay)) break;
    delay = std::min(delay * 2, 5000);
    // The result is not needed: after a failure the next mosquitto_loop returns an error, which
    // leads back here after a longer pause.
    connect_attempt(s, false, host, port, keepalive);
  }
}

// Stops the network thread and frees the client. ctl_mu held.
void stop_network(mqtt_session_t *s) {
  if (s->net.joinable()) {
    // The stop is requested before the disconnect, so the network thread sees a closing link as a
    // stop and does not reconnect. It must be joined before the client it uses is destroyed.
    s->net.request_stop();
    if (s->mosq) mosquitto_disconnect(s->mosq);
    s->net.join();
  }
  if (s->mosq) {
    mosquitto_destroy(s->mosq);
    s->mosq = nullptr;
  }
  s->connected.store(false);
}

void join_worker(mqtt_session_t *s) {
  // Two threads may stop or free at once; the second waits here and then finds nothing left to
  // join.
  std::lock_guard lk(s->worker_mu);
  if (s->worker.joinable()) s->worker.join();
}

// The limit itself is allowed, and a null text fits because callers store it as empty.
bool fits(const char *text, int max) { return text == nullptr || std::strlen(text) <= static_cast<std::size_t>(max); }

}  // namespace

mqtt_session_t *mqtt_session_new(const char *client_id, void *user_data) {
  lib_init();
  try {
    auto s = std::make_unique<mqtt_session_t>();
    s->client_id = client_id ? client_id : "";
    // Kept as given and passed to every callback; the session neither copies nor frees what it
    // points to.
    s->user_data = user_data;
    return s.release();  // freed by mqtt_session_destroy_and_free
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int mqtt_session_set_address(mqtt_session_t *s, const char *host, int port, const char *user, const char *pass) {
  if (s == nullptr || host == nullptr || *host == '\0' || port <= 0 || port > 65535) return -1;
  if (!fits(host, MQTT_SESSION_HOST_MAX) || !fits(user, MQTT_SESSION_USER_MAX) || !fits(pass, MQTT_SESSION_PASS_MAX))
    return -1;
  std::lock_guard lk(s->cfg_mu);
  s->host = host;
  s->port = port;
  s->user = user ? user : "";
  s->pass = pass ? pass : "";
  return 0;
}

int mqtt_session_set_opts(mqtt_session_t *s, int qos, int keepalive_s) {
  if (s == nullptr || qos < 0 || qos > 2 || keepalive_s < 5) return -1;
  // The QoS applies from the next publish or subscribe call, the keepalive from the next start.
  std::lock_guard lk(s->cfg_mu);
  s->qos = qos;
  s->keepalive = keepalive_s;
  return 0;
}

int mqtt_session_set_callbacks(mqtt_session_t *s, mqtt_on_message_cb on_message, mqtt_on_state_cb on_state) {
  if (s == nullptr) return -1;
  std::lock_guard lk(s->cfg_mu);
  s->on_message = on_message;
  s->on_state = on_state;
  return 0;
}

int mqtt_session_set_tls(mqtt_session_t *s, const char *ca_file, const char *cert_file, const char *key_file) {
  if (s == nullptr || ca_file == nullptr || *ca_file == '\0') return -1;
  std::lock_guard lk(s->cfg_mu);
  s->tls = true;
  s->ca_file = ca_file;
  // Certificate and key count only as a pair; with one missing, both are stored empty and only the
  // CA file is used.
  const bool client_cert = cert_file && *cert_file && key_file && *key_file;
  s->cert_file = client_cert ? cert_file : "";
  s->key_file = client_cert ? key_file : "";
  return 0;
}

int mqtt_session_subscribe(mqtt_session_t *s, const char *topic) {
  if (s == nullptr || topic == nullptr || *topic == '\0') return -1;
  int qos;
  {
    std::lock_guard lk(s->cfg_mu);
    // A repeated topic succeeds without another request to the broker.
    for (const auto &t : s->subs)
      if (t == topic) return 0;
    // Stored before the connection is checked, so a topic added while offline is sent once the
    // session connects.
    s->subs.emplace_back(topic);
    qos = s->qos;
  }
  std::lock_guard lk(s->ctl_mu);
  if (s->mosq != nullptr && s->connected.load()) {
    int rc = mosquitto_subscribe(s->mosq, nullptr, topic, qos);
    if (rc != MOSQ_ERR_SUCCESS) return -1;  // renewed at the next connection all the same
  }
  return 0;
}

int mqtt_session_start(mqtt_session_t *s) {
  if (s == nullptr) return -1;
  {
    // Checked before the join below, which on a running session would wait until somebody stopped
    // it.
    std::lock_guard lk(s->ctl_mu);
    if (s->started) return -1;
  }
  // A stop from inside a callback leaves its delivery thread to finish.
  if (s->worker_id.load() != std::this_thread::get_id()) join_worker(s);
  std::lock_guard lk(s->ctl_mu);
  // Checked again because ctl_mu was free during the join. A worker that is still joinable here
  // means a restart from inside its own callback, which is refused.
  if (s->started || s->worker.joinable()) return -1;

  // A null id makes the library generate one, which it allows only with a clean session, the true
  // argument. The session pointer comes back as obj in the callbacks.
  mosquitto *m = mosquitto_new(s->client_id.empty() ? nullptr : s->client_id.c_str(), true, s);
  if (m == nullptr) return -1;
  // Tells the library that several threads use this client: publish and subscribe run in callers'
  // threads while net_loop drives it.
  mosquitto_threaded_set(m, true);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_message_callback_set(m, on_message);
  {
    std::lock_guard cl(s->cfg_mu);
    if (!s->user.empty() &&
        mosquitto_username_pw_set(m, s->user.c_str(), s->pass.empty() ? nullptr : s->pass.c_str()) != 0) {
      mosquitto_destroy(m);
      return -1;
    }
    if (s->tls) {
      int rc = mosquitto_tls_set(m, s->ca_file.c_str(), nullptr, s->cert_file.empty() ? nullptr : s->cert_file.c_str(),
                                 s->key_file.empty() ? nullptr : s->key_file.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        EMS_LOG(LOG_ERR, "mqtt session %s: TLS set-up failed: %s", s->client_id.c_str(), mosquitto_strerror(rc));
        mosquitto_destroy(m);
        return -1;
      }
    }
  }
  s->mosq = m;
  {
    std::lock_guard ql(s->q_mu);
    // Clears the mark of an earlier stop; otherwise the new delivery thread would end as soon as
    // the queue was empty.
    s->q_stop = false;
  }
  // Queued before either thread exists, so it comes ahead of any event from the network.
  post_state(s, MQTT_CONNECTING);
  try {
    s->worker = std::jthread(deliver_loop, s);
    s->net = std::jthread(net_loop, s);
  } catch (const std::system_error &) {
    stop_network(s);
    {
      std::lock_guard ql(s->q_mu);
      s->q_stop = true;
    }
    s->q_cv.notify_all();
    join_worker(s);
    return -1;
  }
  s->started = true;
  return 0;
}

int mqtt_session_publish(mqtt_session_t *s, const char *topic, const void *data, int len) {
  if (s == nullptr || topic == nullptr || len < 0 || (data == nullptr && len > 0)) return MOSQ_ERR_INVAL;
  int qos;
  {
    std::lock_guard lk(s->cfg_mu);
    qos = s->qos;
  }
  std::lock_guard lk(s->ctl_mu);
  // Nothing is kept for later: without a connection the caller gets the error at once and must
  // send again.
  if (s->mosq == nullptr || !s->connected.load()) return MOSQ_ERR_NO_CONN;
  return mosquitto_publish(s->mosq, nullptr, topic, len, data, qos, false);
}

int mqtt_session_get_state(mqtt_session_t *s) { return s ? s->state.load() : MQTT_DISCONNECTED; }

int mqtt_session_disconn(mqtt_session_t *s) {
  if (s == nullptr) return -1;
  {
    std::lock_guard lk(s->ctl_mu);
    // Stopping a session that is not running succeeds, so repeated calls are harmless.
    if (!s->started) return 0;
    s->started = false;
    // Joins the network thread with ctl_mu held, which works because that thread takes only cfg_mu
    // and q_mu. Code run by net_loop must not start taking ctl_mu.
    stop_network(s);
    bool last_was_disconnected;
    {
      std::lock_guard ql(s->q_mu);
      last_was_disconnected = s->last_posted_state == MQTT_DISCONNECTED;
    }
    if (last_was_disconnected)
      s->state.store(MQTT_DISCONNECTED);
    else
      post_state(s, MQTT_DISCONNECTED);
    {
      std::lock_guard ql(s->q_mu);
      // Set after the final state is queued, so the delivery thread still hands that state out
      // before it ends.
      s->q_stop = true;
    }
    s->q_cv.notify_all();
  }
  // The control lock is free again, so callbacks still being delivered may
  // publish; they only find the session stopped.
  if (s->worker_id.load() == std::this_thread::get_id()) {
    // A thread cannot join itself. The remaining events are delivered after this returns, and a
    // later start or free from another thread does the join.
    EMS_LOG(LOG_WARNING, "mqtt session %s: stopped from its own callback; not waiting for delivery to end",
            s->client_id.c_str());
    return 0;
  }
  join_worker(s);
  return 0;
}

void mqtt_session_destroy_and_free(mqtt_session_t *s) {
  if (s == nullptr) return;
  mqtt_session_disconn(s);
  // The delivery loop still uses the session after the callback returns, so it cannot be freed
  // here.
  if (s->worker_id.load() == std::this_thread::get_id()) {
    EMS_LOG(LOG_ERR, "mqtt session %s: freed from its own callback; the session is leaked", s->client_id.c_str());
    return;
  }
  // Needed although disconn joins too: for a session stopped earlier from its own callback,
  // disconn returns at once without waiting.
  join_worker(s);
  std::unique_ptr<mqtt_session_t> owned(s);
}

namespace vb {

const char *local_broker_host() {
  const char *h = std::getenv("VANTOR_MQTT_HOST");
  // A variable set to empty text counts as unset.
  return (h != nullptr && *h != '\0') ? h : "localhost";
}

int local_broker_port() {
  const char *p = std::getenv("VANTOR_MQTT_PORT");
  if (p == nullptr || *p == '\0') return 1883;
  char *end = nullptr;
  long v = std::strtol(p, &end, 10);
  // The whole text must be a number from 1 to 65535: "1884" is taken, while "1884x" and "70000"
  // give 1883.
  return (end != p && *end == '\0' && v > 0 && v <= 65535) ? static_cast<int>(v) : 1883;
}

}  // namespace vb
