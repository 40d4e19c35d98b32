// The MQTT session layer against a real mosquitto on loopback: background
// connection and retries, renewed subscriptions, ordered delivery on its own
// thread, clean stops, TLS.
#include "platform/mqtt_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/broker.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using vb::test::Broker;

namespace {

// What a session handed to its callbacks.
struct Recorder {
  // Guards states and messages. The hook is read without it, so tests assign the hook before the
  // session starts or after its stop has been reported.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<std::string> messages;  // "topic=payload"
  std::function<void(const std::string &)> on_message_hook;

  static int on_message(void *self, mqtt_message_t *m) {
    auto *r = static_cast<Recorder *>(self);
    // The payload is copied by its length and may hold zero bytes, while the topic is read as a
    // zero-terminated string.
    std::string text = std::string(m->topic) + "=" + std::string(static_cast<const char *>(m->payload), m->payloadLen);
    // The hook runs before the lock is taken, so one that sleeps or blocks does not hold up
    // waiting tests. The message is recorded only after the hook returns.
    if (r->on_message_hook) r->on_message_hook(text);
    std::lock_guard lk(r->mu);
    r->messages.push_back(text);
    r->cv.notify_all();
    return 0;
  }
  static int on_state(void *self, int state) {
    auto *r = static_cast<Recorder *>(self);
    std::lock_guard lk(r->mu);
    // States are appended and never overwritten, so tests can check the whole history and not just
    // the latest value.
    r->states.push_back(state);
    r->cv.notify_all();
    return 0;
  }
  // The predicate runs with mu held, so it must read the vectors directly; calling state_log()
  // inside it would lock mu a second time. The result is false if the limit passes without the
  // predicate holding.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
  // Only the latest state counts. CONNECTED followed quickly by DISCONNECTED may go unseen, and a
  // state left from before satisfies the wait at once.
  bool wait_state(int state, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return !states.empty() && states.back() == state; }, limit);
  }
  // Counts everything recorded since the vector was last cleared, not just what arrives during the
  // wait.
  bool wait_messages(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return messages.size() >= n; }, limit);
  }
  std::vector<int> state_log() {
    std::lock_guard lk(mu);
    return states;
  }
};

// Ends the session when its scope closes. Tests declare the Recorder before the Session, so the
// session is destroyed first and its callbacks do not outlive their target.
struct SessionDeleter {
  void operator()(mqtt_session_t *s) const { mqtt_session_destroy_and_free(s); }
};
using Session = std::unique_ptr<mqtt_session_t, SessionDeleter>;

Session make_session(const char *id, Recorder *r, int port, const char *topic = nullptr, int keepalive = 10,
                     int qos = 1) {
  // The recorder pointer comes back as the self argument of both callbacks.
  Session s(mqtt_session_new(id, r));
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(mqtt_session_set_address(s.get(), "127.0.0.1", port, "", ""), 0);
  EXPECT_EQ(mqtt_session_set_opts(s.get(), qos, keepalive), 0);
  EXPECT_EQ(mqtt_session_set_callbacks(s.get(), Recorder::on_message, Recorder::on_state), 0);
  if (topic) {
    // The subscription is registered before the start, so the session itself has to send it once
    // it connects.
    EXPECT_EQ(mqtt_session_subscribe(s.get(), topic), 0);
  }
  return s;
}

int publish(mqtt_session_t *s, const std::string &topic, const std::string &text) {
  return mqtt_session_publish(s, topic.c_str(), text.data(), static_cast<int>(text.size()));
}

// Publishes until the session's own subscription hands the text back (a
// subscription may still be on its way to the broker right after CONNECTED).
bool round_trip(mqtt_session_t *s, Recorder &r, const std::string &topic, const std::string &text) {
  // Up to 50 tries of 200 ms each, about 10 s when the publishes are accepted. A refused publish
  // skips the wait and goes straight to the next try.
  for (int i = 0; i < 50; ++i) {
    std::size_t before;
    {
      std::lock_guard lk(r.mu);
      // Only messages from this position on count, so an equal text from an earlier call cannot
      // pass for the new one. Retries may leave several copies of the text behind.
      before = r.messages.size();
    }
    if (publish(s, topic, text) == 0 &&
        r.wait([&] {
          for (std::size_t k = before; k < r.messages.size(); ++k)
            if (r.messages[k] == topic + "=" + text) return true;
          return false;
        }, 200ms))
      return true;
  }
  return false;
}

}  // namespace

TEST(MqttSession, ConnectsSubscribesAndDeliversInOrder) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  Recorder r;
  Session s = make_session("t-basic", &r, broker.port(), "vb/test/#");
  EXPECT_EQ(mqtt_session_get_state(s.get()), MQTT_DISCONNECTED);
  EXPECT_NE(publish(s.get(), "vb/test/a", "x"), 0) << "nothing is sent before the start";
  ASSERT_EQ(mqtt_session_start(s.get()), 0);
  // The refused second start must leave the running connection alone, which the state checks below
  // confirm.
  EXPECT_EQ(mqtt_session_start(s.get()), -1) << "already started";
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED));
  EXPECT_EQ(r.state_log(), (std::vector<int>{MQTT_CONNECTING, MQTT_CONNECTED}));
  EXPECT_EQ(mqtt_session_get_state(s.get()), MQTT_CONNECTED);

  ASSERT_TRUE(round_trip(s.get(), r, "vb/test/a", "first"));
  // A payload is bytes, not text: zero bytes pass through.
  const std::string binary("a\0b\0", 4);
  // The string was built with an explicit length of 4, as the plain literal would end after "a".
  // The comparison therefore fails if the payload is cut at a zero byte.
  ASSERT_TRUE(round_trip(s.get(), r, "vb/test/bin", binary));
  {
    // After the clear, index i in messages should match the i-th numbered publish. The lock is
    // needed because the delivery thread may still be appending.
    std::lock_guard lk(r.mu);
    r.messages.clear();
  }
  for (int i = 0; i < 200; ++i) ASSERT_EQ(publish(s.get(), "vb/test/seq", std::to_string(i)), 0);
  ASSERT_TRUE(r.wait_messages(200));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(r.messages[static_cast<std::size_t>(i)], "vb/test/seq=" + std::to_string(i));

  // A subscription made while connected applies at once.
  ASSERT_EQ(mqtt_session_subscribe(s.get(), "vb/late"), 0);
  ASSERT_TRUE(round_trip(s.get(), r, "vb/late", "now"));

  EXPECT_EQ(mqtt_session_disconn(s.get()), 0);
  // No wait is used here: DISCONNECTED must already be recorded when the stop returns.
  EXPECT_EQ(r.state_log().back(), MQTT_DISCONNECTED);
  EXPECT_EQ(mqtt_session_get_state(s.get()), MQTT_DISCONNECTED);
  EXPECT_NE(publish(s.get(), "vb/test/a", "after"), 0) << "nothing is kept for later";
  EXPECT_EQ(mqtt_session_disconn(s.get()), 0) << "a second stop is harmless";
}

TEST(MqttSession, FindsABrokerThatStartsLate) {
  // The port is known before the broker runs, so the session can be pointed at an address where
  // nothing listens yet.
  Broker broker;  // not started yet
  Recorder r;
  Session s = make_session("t-late", &r, broker.port(), "vb/late/#");
  ASSERT_EQ(mqtt_session_start(s.get()), 0);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(r.state_log(), (std::vector<int>{MQTT_CONNECTING})) << "failed attempts report nothing new";
  EXPECT_NE(publish(s.get(), "vb/late/x", "y"), 0) << "publish fails while not connected";
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED, 8s));
  EXPECT_TRUE(round_trip(s.get(), r, "vb/late/x", "found"));
}

TEST(MqttSession, RenewsSubscriptionsAfterABrokerRestart) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  Recorder r;
  Session s = make_session("t-restart", &r, broker.port(), "vb/a");
  // The three topics cover a subscription given at creation, one added before the start and one
  // added while connected; each has to come back after the restart.
  ASSERT_EQ(mqtt_session_subscribe(s.get(), "vb/b"), 0);
  ASSERT_EQ(mqtt_session_start(s.get()), 0);
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED));
  ASSERT_EQ(mqtt_session_subscribe(s.get(), "vb/c"), 0);  // added while connected
  ASSERT_TRUE(round_trip(s.get(), r, "vb/c", "1"));

  broker.stop();
  // Entries 0 and 1 belong to the first connection, so the loss has to appear as entry 2 and the
  // new attempt as entry 3.
  ASSERT_TRUE(r.wait([&] {
    return r.states.size() >= 4 && r.states[2] == MQTT_DISCONNECTED && r.states[3] == MQTT_CONNECTING;
  })) << ::testing::PrintToString(r.state_log());
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED, 10s));
  // Comparing the whole log also catches extra or repeated reports between the two connections.
  EXPECT_EQ(r.state_log(),
            (std::vector<int>{MQTT_CONNECTING, MQTT_CONNECTED, MQTT_DISCONNECTED, MQTT_CONNECTING, MQTT_CONNECTED}));
  for (const char *t : {"vb/a", "vb/b", "vb/c"}) EXPECT_TRUE(round_trip(s.get(), r, t, "again")) << t;
}

TEST(MqttSession, SlowHandlerDoesNotStarveTheKeepAlive) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  Recorder r;
  // An MQTT broker may drop a client after one and a half keepalive periods of silence, here 7.5
  // s. The 20 s handler below outlasts that, so pings must go out while it sleeps.
  Session s = make_session("t-slow", &r, broker.port(), "vb/slow", /*keepalive=*/5);
  std::atomic<bool> slept{false};
  r.on_message_hook = [&](const std::string &) {
    // exchange returns the old value, so only the first message sleeps and later ones are handled
    // at full speed.
    if (!slept.exchange(true)) std::this_thread::sleep_for(20s);
  };
  ASSERT_EQ(mqtt_session_start(s.get()), 0);
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED));
  // The text is recorded only after the 20 s sleep, while round_trip gives up after about 10 s.
  // The second operand then covers the rest of the sleep.
  ASSERT_TRUE(round_trip(s.get(), r, "vb/slow", "a") || r.wait_messages(1, 25s));
  ASSERT_TRUE(r.wait_messages(1, 25s));
  EXPECT_EQ(r.state_log(), (std::vector<int>{MQTT_CONNECTING, MQTT_CONNECTED})) << "the link was never dropped";
  EXPECT_EQ(mqtt_session_get_state(s.get()), MQTT_CONNECTED);
  EXPECT_TRUE(round_trip(s.get(), r, "vb/slow", "b"));
}

TEST(MqttSession, CallerMayFreeItsRecordRightAfterDisconnect) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  for (int round = 0; round < 5; ++round) {
    auto r = std::make_unique<Recorder>();
    // At 1 ms or more per message, 300 messages need at least 300 ms, so a backlog is likely when
    // the stop is called.
    r->on_message_hook = [](const std::string &) { std::this_thread::sleep_for(1ms); };
    Session s = make_session("t-free", r.get(), broker.port(), "vb/flood");
    ASSERT_EQ(mqtt_session_start(s.get()), 0);
    ASSERT_TRUE(r->wait_state(MQTT_CONNECTED));
    ASSERT_TRUE(round_trip(s.get(), *r, "vb/flood", "x"));
    for (int i = 0; i < 300; ++i) publish(s.get(), "vb/flood", "y");
    // The stop must not return while a callback is running or still to come, because the recorder
    // is freed on the next line.
    ASSERT_EQ(mqtt_session_disconn(s.get()), 0);
    r.reset();  // under AddressSanitizer a late callback would be a use after free
    // The session object is still alive here, so the pause gives a late callback time to show
    // itself.
    std::this_thread::sleep_for(20ms);
  }
}

TEST(MqttSession, RestartsAfterDisconnectAndManySessionsComeAndGo) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  Recorder r;
  Session s = make_session("t-again", &r, broker.port(), "vb/again");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(mqtt_session_start(s.get()), 0) << i;
    // Each round ends with DISCONNECTED as the latest state, so a CONNECTED left from the round
    // before cannot satisfy this wait.
    ASSERT_TRUE(r.wait_state(MQTT_CONNECTED)) << i;
    ASSERT_TRUE(round_trip(s.get(), r, "vb/again", std::to_string(i)));
    ASSERT_EQ(mqtt_session_disconn(s.get()), 0);
  }
  for (int i = 0; i < 30; ++i) {
    Recorder ri;
    Session si = make_session(("t-many-" + std::to_string(i)).c_str(), &ri, broker.port(), "vb/many");
    ASSERT_EQ(mqtt_session_start(si.get()), 0);
    // Rounds 0, 3, 6 up to 27 wait for the connection; the other 20 sessions are destroyed at
    // whatever stage they have reached.
    if (i % 3 == 0) {
      ASSERT_TRUE(ri.wait_state(MQTT_CONNECTED));
    }
    // destroyed at once, connected or not: threads end, nothing leaks
  }
}

TEST(MqttSession, StopFromItsOwnCallbackDoesNotHang) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  Recorder r;
  Session s = make_session("t-self", &r, broker.port(), "vb/self");
  // 99 is not a result the tests expect from a stop, so reading 0 later shows that the call inside
  // the hook returned.
  std::atomic<int> rc{99};
  // The hook runs on the session's delivery thread, so a stop that waited for that thread to end
  // would wait for itself.
  r.on_message_hook = [&](const std::string &) { rc = mqtt_session_disconn(s.get()); };
  ASSERT_EQ(mqtt_session_start(s.get()), 0);
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED));
  publish(s.get(), "vb/self", "stop");
  ASSERT_TRUE(r.wait_state(MQTT_DISCONNECTED));
  EXPECT_EQ(rc, 0);
  // Without this, a message arriving after the restart would stop the session again.
  r.on_message_hook = nullptr;
  ASSERT_EQ(mqtt_session_start(s.get()), 0) << "and it starts again";
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED));
}

TEST(MqttSession, FullQueueDropsMessagesButKeepsStates) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  Recorder r;
  std::mutex gate;
  // Holding the gate blocks the first message inside the hook, so the following ones pile up in
  // the delivery queue.
  std::unique_lock hold(gate);
  r.on_message_hook = [&](const std::string &) { std::lock_guard lk(gate); };
  // QoS 0: the broker queues at most 1000 QoS 1 messages per client.
  Session s = make_session("t-full", &r, broker.port(), "vb/full", 10, 0);
  ASSERT_EQ(mqtt_session_start(s.get()), 0);
  ASSERT_TRUE(r.wait_state(MQTT_CONNECTED));
  // The capture starts before the flood so that the report of the full queue is not missed.
  vb::LogCapture cap;
  // One message sits in the blocked hook and MQTT_SESSION_QUEUE_MAX fit in the queue, so if all
  // arrive 199 find no place.
  const int n = static_cast<int>(MQTT_SESSION_QUEUE_MAX) + 200;
  for (int i = 0; i < n; ++i) ASSERT_EQ(publish(s.get(), "vb/full", std::to_string(i)), 0);
  ASSERT_TRUE(vb::test::eventually([&] { return cap.count(vb::LOG_STREAM_PROGRAM, "delivery queue full") > 0; },
                                    10s));
  broker.stop();  // a state change while the queue is full
  // Gives the session time to notice the lost link while the gate is still closed; opening it
  // earlier would let the queue drain first.
  std::this_thread::sleep_for(300ms);
  hold.unlock();
  // The lost link is not dropped: in a crowded queue DISCONNECTED and the
  // CONNECTING after it collapse to the latest.
  ASSERT_TRUE(r.wait([&] { return r.states.size() >= 3; })) << ::testing::PrintToString(r.state_log());
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.states[2], MQTT_CONNECTING);
  // The extra one is the message that had already left the queue and was waiting in the hook.
  EXPECT_LE(r.messages.size(), MQTT_SESSION_QUEUE_MAX + 1);
  // The lower bound makes sure that a full queue loses the surplus and not its whole content.
  EXPECT_GE(r.messages.size(), 100u);
}

TEST(MqttSession, RefusesOversizedSettings) {
  Session s(mqtt_session_new("t-args", nullptr));
  ASSERT_NE(s, nullptr);
  // The pair of calls fixes the limit from both sides: 64 characters are refused and 63 accepted,
  // as in a 64-byte field with its terminator.
  EXPECT_EQ(mqtt_session_set_address(s.get(), std::string(64, 'h').c_str(), 1883, "", ""), -1);
  EXPECT_EQ(mqtt_session_set_address(s.get(), std::string(63, 'h').c_str(), 1883, "", ""), 0);
  EXPECT_EQ(mqtt_session_set_address(s.get(), "h", 1883, std::string(128, 'u').c_str(), ""), -1);
  EXPECT_EQ(mqtt_session_set_address(s.get(), "h", 1883, "", std::string(128, 'p').c_str()), -1);
  EXPECT_EQ(mqtt_session_set_address(s.get(), "h", 0, "", ""), -1);
  // MQTT defines QoS 0, 1 and 2, so 3 is the first invalid value.
  EXPECT_EQ(mqtt_session_set_opts(s.get(), 3, 10), -1);
  EXPECT_EQ(mqtt_session_subscribe(s.get(), ""), -1);
  EXPECT_EQ(mqtt_session_get_state(nullptr), MQTT_DISCONNECTED);
}

// The certificates are made once for the suite and shared through static members; each connection
// attempt gets its own recorder and session.
class MqttTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vbpki-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ok_ = vb::test::make_test_pki(dir_, &pki_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static inline std::string dir_;
  static inline vb::test::TestPki pki_;
  static inline bool ok_ = false;

  // Connects through TLS; true when the session reached CONNECTED.
  bool connects(int port, const char *host, const std::string &ca, const std::string &cert,
                const std::string &key) {
    Recorder r;
    Session s(mqtt_session_new("t-tls", &r));
    mqtt_session_set_address(s.get(), host, port, "", "");
    mqtt_session_set_callbacks(s.get(), Recorder::on_message, Recorder::on_state);
    mqtt_session_subscribe(s.get(), "vb/tls");
    EXPECT_EQ(mqtt_session_set_tls(s.get(), ca.c_str(), cert.c_str(), key.c_str()), 0);
    EXPECT_EQ(mqtt_session_start(s.get()), 0);
    // A refused handshake is not reported as a state of its own, as failed attempts stay silent,
    // so running out of time is what counts as a refusal.
    if (!r.wait_state(MQTT_CONNECTED, 4s)) return false;
    return round_trip(s.get(), r, "vb/tls", "secret");
  }
};

TEST_F(MqttTls, VerifiesTheBrokerAndShowsAClientCertificate) {
  ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
  {
    Broker broker(vb::test::BrokerTls{pki_.ca_cert, pki_.server_cert, pki_.server_key, false});
    ASSERT_TRUE(broker.start());
    // The same server certificate has to be valid for the host name and for the numeric address.
    EXPECT_TRUE(connects(broker.port(), "localhost", pki_.ca_cert, "", ""));
    EXPECT_TRUE(connects(broker.port(), "127.0.0.1", pki_.ca_cert, "", ""));
    EXPECT_FALSE(connects(broker.port(), "127.0.0.1", pki_.other_ca_cert, "", "")) << "a wrong CA is refused";
  }
  {
    Broker broker(vb::test::BrokerTls{pki_.ca_cert, pki_.server_cert, pki_.server_key, true});
    ASSERT_TRUE(broker.start());
    EXPECT_TRUE(connects(broker.port(), "127.0.0.1", pki_.ca_cert, pki_.client_cert, pki_.client_key));
    // Only the client certificate differs from the call above, so the refusal can be put down to
    // its absence.
    EXPECT_FALSE(connects(broker.port(), "127.0.0.1", pki_.ca_cert, "", "")) << "no client certificate";
  }
}
