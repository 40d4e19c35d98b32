// The subscription engine driven with explicit times: a fake attribute read
// (a map of node values the tests change), Publish requests queued by hand,
// and the answers tick() gives back, decoded.
#include "opcua/ua_subscriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vb::ua {
namespace {

using Ready = SubscriptionEngine::Ready;
// The session key used wherever a test names none. Tests with a second session use 8, so the two
// cannot be mixed up.
constexpr uint64_t kSession = 7;
// The standard Server object, which the fake read presents as an event notifier; event items are
// therefore placed on it.
const NodeId kServerObject = NodeId::numeric(0, 2253);

// Item requests reuse this numeric id as the client handle, so a notification can be traced back
// to its variable without a table.
NodeId var(uint32_t i) { return NodeId::numeric(2, i); }

// No timestamps are set, so two of these differ in value alone, and a server timestamp seen later
// must have been added by the engine.
DataValue number(double v) {
  DataValue dv;
  dv.value = Variant::scalar<double>(v);
  dv.status = status::Good;
  return dv;
}

// NaN stands for a missing or non-double value. It equals nothing, itself included, so such a
// value fails a comparison where a default of 0 might pass.
double number_of(const DataValue &dv) {
  const auto *v = dv.value ? dv.value->values<double>() : nullptr;
  return v && !v->empty() ? (*v)[0] : std::nan("");
}

// The low 16 bits of a status code carry its info bits, such as the overflow mark; severity and
// code sit above them. A value without a status counts as Good, which gives 0.
uint32_t info_bits(const DataValue &dv) { return dv.status.value_or(status::Good).value & 0xFFFFu; }

// Tries to decode each extension object as T and returns the first that fits. A keep-alive carries
// no data and so gives nullopt, as does a message with only other kinds of notification.
template <class T>
std::optional<T> part(const PublishResponse &p) {
  for (const auto &e : p.notification_message.notification_data) {
    T v;
    if (from_extension(e, v) == status::Good) return v;
  }
  return std::nullopt;
}

// Keeps the order of the notifications in the message. A keep-alive gives an empty list, so a test
// that must tell the two apart looks at notification_data itself.
std::vector<double> values_in(const PublishResponse &p) {
  std::vector<double> out;
  if (auto c = part<DataChangeNotification>(p))
    for (const auto &n : c->monitored_items) out.push_back(number_of(n.value));
  return out;
}

// Key and user name travel together, so a test can act as a second session or give the same
// session another user.
struct SessionSpec {
  uint64_t key = kSession;
  std::string user = "master";
};

// Time here is the plain field now, and the engine does nothing until a test calls it. Tests move
// time with run_to(), which collects answers in got, and fetch them with take(). Each timing in
// this file is therefore exact and free of real waiting.
class Harness {
 public:
  explicit Harness(SubscriptionLimits limits = {})
      : engine([this](const SessionInfo &s, const ReadValueId &rv) { return read(s, rv); }, limits,
               [this] { return DateTime::from_unix_ms(static_cast<int64_t>(now)); }) {}

  // The fake server read: variables in ns=2, the Server object as the one
  // event notifier, one object that is not.
  DataValue read(const SessionInfo &s, const ReadValueId &rv) {
    // Noted before anything is decided, so refused reads count too.
    readers.push_back(s.user_name);
    DataValue dv;
    // Decided before the lookup in values, so an event item on an ordinary variable gets
    // BadAttributeIdInvalid even though the variable exists.
    if (rv.attribute_id == static_cast<uint32_t>(AttributeId::event_notifier)) {
      if (rv.node_id == kServerObject) dv.value = Variant::scalar<uint8_t>(1);
      else if (rv.node_id == quiet_object) dv.value = Variant::scalar<uint8_t>(0);
      else dv.status = status::BadAttributeIdInvalid;
      return dv;
    }
    auto it = values.find(rv.node_id);
    // An unknown node is reported ahead of a wrong attribute; the refusal tests expect a different
    // status for each.
    if (it == values.end()) dv.status = status::BadNodeIdUnknown;
    else if (rv.attribute_id != static_cast<uint32_t>(AttributeId::value)) dv.status = status::BadAttributeIdInvalid;
    else dv = it->second;
    return dv;
  }

  SessionInfo info(const SessionSpec &s = {}) {
    SessionInfo i;
    i.session_id = NodeId::numeric(1, static_cast<uint32_t>(s.key));
    i.user_name = s.user;
    return i;
  }

  // The defaults keep the lifetime at three times the keep-alive count, so they come back
  // unrevised: an interval of 100 ms gives a keep-alive after 1 s and expiry after 3 s. A
  // max_per_publish of 0 sets no limit.
  CreateSubscriptionResponse subscribe(double interval = 100, uint32_t keep_alive = 10,
                                       uint32_t lifetime = 30, uint32_t max_per_publish = 0,
                                       const SessionSpec &s = {}) {
    CreateSubscriptionRequest req;
    req.requested_publishing_interval = interval;
    req.requested_max_keep_alive_count = keep_alive;
    req.requested_lifetime_count = lifetime;
    req.max_notifications_per_publish = max_per_publish;
    return engine.create_subscription(s.key, info(s), req, now);
  }

  // Attribute and monitoring mode stay at the request's own defaults; tests that need others
  // change the returned request before sending it.
  static MonitoredItemCreateRequest item(const NodeId &node, double sampling = 50, uint32_t queue = 1,
                                         bool discard_oldest = true, ExtensionObject filter = {}) {
    MonitoredItemCreateRequest c;
    c.item_to_monitor.node_id = node;
    c.requested_parameters.client_handle = node.numeric_id();
    c.requested_parameters.sampling_interval = sampling;
    c.requested_parameters.queue_size = queue;
    c.requested_parameters.discard_oldest = discard_oldest;
    c.requested_parameters.filter = std::move(filter);
    return c;
  }

  CreateMonitoredItemsResponse monitor(uint32_t sub, std::vector<MonitoredItemCreateRequest> items,
                                       const SessionSpec &s = {}) {
    CreateMonitoredItemsRequest req;
    req.subscription_id = sub;
    req.items_to_create = std::move(items);
    return engine.create_monitored_items(s.key, info(s), req, now);
  }

  void publish(std::vector<SubscriptionAcknowledgement> acks = {}, uint64_t session = kSession,
               uint32_t timeout_hint = 0) {
    PublishRequest req;
    // The same number serves as request handle and as the engine's request id, counting from 1 in
    // each harness, so an answer can be matched by either.
    req.request_header.request_handle = ++last_request;
    req.request_header.timeout_hint = timeout_hint;
    req.subscription_acknowledgements = std::move(acks);
    engine.publish(session, last_request, req, now);
  }

  // Ticks at every deadline the engine names up to t, as the server loop
  // does, noting when each answer left.
  void run_to(uint64_t t) {
    // The bound keeps a deadline that never moves on from hanging the test.
    for (int guard = 0; guard < 1000000; ++guard) {
      const uint64_t d = engine.next_deadline_ms();
      // A deadline equal to t is still served: run_to(100) on a 100 ms subscription includes the
      // publishing at 100.
      if (d > t) break;
      // The engine may name a time already past, such as 0 after a session closes. Taking the
      // larger value keeps the clock from running backwards.
      now = std::max(now, d);
      tick();
    }
    // Time ends at t after the work due at t is done. A value the test changes next is therefore
    // first seen by a later sample, which the queue tests build on.
    now = t;
  }

  void tick() {
    std::vector<Ready> out;
    engine.tick(now, out);
    // Stamped with the time of this tick, so tests can check when an answer left as well as what
    // it says.
    for (auto &r : out) got.push_back({now, std::move(r)});
  }

  // One Publish answered by t with a message that carries a T.
  template <class T>
  std::optional<T> publish_one(uint64_t t) {
    // Answers left from earlier count too, so a test must take() them before calling this;
    // otherwise the check for exactly one answer fails.
    publish();
    run_to(t);
    const auto answers = take();
    if (answers.size() != 1) {
      ADD_FAILURE() << answers.size() << " answers by " << t;
      return std::nullopt;
    }
    return part<T>(answers[0].ready.response);
  }

  struct Answer {
    uint64_t at;
    Ready ready;
  };
  // Hands over the collected answers and leaves the list empty, so each call shows only what came
  // since the last one.
  std::vector<Answer> take() { return std::exchange(got, {}); }

  std::unordered_map<NodeId, DataValue> values;
  // Exists, but its event notifier is 0; it serves to check that events are refused on an object
  // that emits none.
  NodeId quiet_object = NodeId::numeric(2, 900000);
  std::vector<std::string> readers;
  uint64_t now = 0;
  uint32_t last_request = 0;
  std::vector<Answer> got;
  // Declared last, so the fields its callbacks reach through this are built before it and
  // destroyed after it. Those captured pointers also mean that a harness must not be copied or
  // moved.
  SubscriptionEngine engine;
};

// ---- Creation ----

TEST(SubscriptionEngine, RevisesSubscriptionRequests) {
  struct Row {
    double interval;
    uint32_t lifetime, keep_alive;
    double want_interval;
    uint32_t want_lifetime, want_keep_alive;
  };
  // The keep-alive count is settled first and the lifetime is then raised to three times it. In
  // the last row 1000000 is cut to 10000, so the requested lifetime of 30 becomes 30000; in the
  // third, 0 becomes 1 and the lifetime 3.
  const Row rows[] = {
      {100, 30, 10, 100, 30, 10},
      {10, 100, 10, 50, 100, 10},        // below the fastest interval
      {0, 0, 0, 50, 3, 1},               // all left to the server
      {-1, 10, 2, 50, 10, 2},
      {std::nan(""), 10, 2, 50, 10, 2},
      {1e9, 10, 10, 3600000, 30, 10},    // lifetime at least 3 keep-alives
      {250.4, 1000, 5, 251, 1000, 5},    // whole milliseconds, never faster
      {500, 30, 1000000, 500, 30000, 10000},
  };
  for (const auto &r : rows) {
    Harness h;
    // The rows list the lifetime before the keep-alive count, while subscribe() takes them the
    // other way round; both are plain integers, so a swap would compile unnoticed.
    const auto resp = h.subscribe(r.interval, r.keep_alive, r.lifetime);
    SCOPED_TRACE(testing::Message() << r.interval << " " << r.lifetime << " " << r.keep_alive);
    EXPECT_EQ(resp.response_header.service_result, status::Good);
    EXPECT_NE(resp.subscription_id, 0u);
    EXPECT_EQ(resp.revised_publishing_interval, r.want_interval);
    EXPECT_EQ(resp.revised_lifetime_count, r.want_lifetime);
    EXPECT_EQ(resp.revised_max_keep_alive_count, r.want_keep_alive);
  }
}

TEST(SubscriptionEngine, RevisesItemRequests) {
  struct Row {
    double sampling;
    uint32_t queue;
    double want_sampling;
    uint32_t want_queue;
  };
  // A sampling interval of -1 takes over the subscription's 200 ms, while 0 asks for the fastest,
  // which is 50. Queue sizes are held between 1 and 10000, and the longest sampling interval is
  // 3600000 ms.
  const Row rows[] = {
      {-1, 1, 200, 1},  // the publishing interval
      {0, 0, 50, 1},
      {10, 5, 50, 5},
      {120, 10000, 120, 10000},
      {1e10, 100000, 3600000, 10000},
  };
  // One subscription serves all rows. The items pile up on the same node, which is harmless as
  // each row looks only at its own result.
  Harness h;
  h.values[var(1)] = number(1);
  const uint32_t sub = h.subscribe(200).subscription_id;
  for (const auto &r : rows) {
    const auto resp = h.monitor(sub, {Harness::item(var(1), r.sampling, r.queue)});
    ASSERT_EQ(resp.results.size(), 1u);
    SCOPED_TRACE(testing::Message() << r.sampling << " " << r.queue);
    EXPECT_EQ(resp.results[0].status_code, status::Good);
    EXPECT_EQ(resp.results[0].revised_sampling_interval, r.want_sampling);
    EXPECT_EQ(resp.results[0].revised_queue_size, r.want_queue);
  }
}

TEST(SubscriptionEngine, RefusesItemsItCannotServe) {
  Harness h;
  h.values[var(1)] = number(1);
  const uint32_t sub = h.subscribe().subscription_id;
  DataChangeFilter percent;
  percent.deadband_type = 2;
  percent.deadband_value = 5;
  DataChangeFilter bad_trigger;
  // A value outside the enumeration, as a client could send it on the wire; the engine has to
  // check it and not just cast it.
  bad_trigger.trigger = static_cast<DataChangeTrigger>(7);
  EventFilter events;
  // Attribute 13 is Value, which an event field is selected by. The filter is valid in itself, so
  // the refusals below come from where it is used.
  events.select_clauses.push_back({{}, {{0, "Severity"}}, 13, {}});

  auto event_item = [](const NodeId &node, ExtensionObject filter) {
    auto c = Harness::item(node, 0, 0, true, std::move(filter));
    c.item_to_monitor.attribute_id = static_cast<uint32_t>(AttributeId::event_notifier);
    return c;
  };
  auto with_attribute = [](uint32_t attr) {
    auto c = Harness::item(var(1));
    c.item_to_monitor.attribute_id = attr;
    return c;
  };
  auto with_mode = [](int32_t mode) {
    auto c = Harness::item(var(1));
    c.monitoring_mode = static_cast<MonitoringMode>(mode);
    return c;
  };
  struct Row {
    const char *what;
    MonitoredItemCreateRequest item;
    StatusCode want;
  };
  const Row rows[] = {
      {"unknown node", Harness::item(var(2)), status::BadNodeIdUnknown},
      {"attribute the node lacks", with_attribute(99), status::BadAttributeIdInvalid},
      {"percent deadband", Harness::item(var(1), 50, 1, true, to_extension(percent)),
       sub_status::BadMonitoredItemFilterUnsupported},
      {"trigger out of range", Harness::item(var(1), 50, 1, true, to_extension(bad_trigger)),
       sub_status::BadMonitoredItemFilterInvalid},
      {"event filter on a value", Harness::item(var(1), 50, 1, true, to_extension(events)),
       sub_status::BadFilterNotAllowed},
      {"monitoring mode out of range", with_mode(5), status::BadMonitoringModeInvalid},
      {"events of a variable", event_item(var(1), to_extension(events)), status::BadAttributeIdInvalid},
      {"events of an object without them", event_item(h.quiet_object, to_extension(events)),
       status::BadNotSupported},
      {"event item without a filter", event_item(kServerObject, {}),
       sub_status::BadMonitoredItemFilterInvalid},
      {"data-change filter on events", event_item(kServerObject, to_extension(DataChangeFilter{})),
       sub_status::BadFilterNotAllowed},
  };
  // Each item goes in a call of its own. The refusal belongs to the item's result, with an id of
  // 0, and not to the call as a whole.
  for (const auto &r : rows) {
    const auto resp = h.monitor(sub, {r.item});
    ASSERT_EQ(resp.results.size(), 1u) << r.what;
    EXPECT_EQ(resp.results[0].status_code, r.want) << r.what;
    EXPECT_EQ(resp.results[0].monitored_item_id, 0u) << r.what;
  }
  // A refused item must leave nothing behind that would be sampled later.
  EXPECT_EQ(h.engine.monitored_item_count(), 0u);

  // Whole calls: a subscription of another session or none, nothing asked.
  EXPECT_EQ(h.monitor(sub, {Harness::item(var(1))}, {8, "other"}).response_header.service_result,
            status::BadSubscriptionIdInvalid);
  // An id that was never given out gets the same status as another session's subscription, so the
  // answer does not reveal that the latter exists.
  EXPECT_EQ(h.monitor(sub + 100, {Harness::item(var(1))}).response_header.service_result,
            status::BadSubscriptionIdInvalid);
  EXPECT_EQ(h.monitor(sub, {}).response_header.service_result, status::BadNothingToDo);
}

// ---- Data changes ----

TEST(SubscriptionEngine, DeliversAChangeWithinOnePublishingInterval) {
  Harness h;
  h.values[var(1)] = number(1);
  const uint32_t sub = h.subscribe(100).subscription_id;
  ASSERT_EQ(h.monitor(sub, {Harness::item(var(1), 50)}).results[0].status_code, status::Good);
  // Two requests are queued at the start: the first carries the initial value, the second waits in
  // the engine for the change.
  h.publish();
  h.publish();
  h.run_to(100);
  auto first = h.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at, 100u);
  EXPECT_EQ(first[0].ready.status, status::Good);
  EXPECT_EQ(first[0].ready.response.subscription_id, sub);
  EXPECT_EQ(first[0].ready.response.notification_message.sequence_number, 1u);
  EXPECT_EQ(values_in(first[0].ready.response), std::vector<double>{1});  // the initial value

  // 130 lies between two samples. The change is sampled at 150 and published at 200, within the
  // 100 ms the test allows after it.
  h.run_to(130);
  h.values[var(1)] = number(2);
  h.run_to(230);
  auto second = h.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LE(second[0].at, 230u);
  EXPECT_EQ(second[0].ready.response.notification_message.sequence_number, 2u);
  const auto c = part<DataChangeNotification>(second[0].ready.response);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->monitored_items.size(), 1u);
  EXPECT_EQ(c->monitored_items[0].client_handle, var(1).numeric_id());
  EXPECT_EQ(number_of(c->monitored_items[0].value), 2);
  // The fake read sets no server timestamp, so one found here was added by the engine.
  EXPECT_TRUE(c->monitored_items[0].value.server_timestamp.has_value());
}

TEST(SubscriptionEngine, TriggerDecidesWhatCountsAsAChange) {
  enum class Change { none, value_small, value_large, status, source_time };
  DataChangeFilter by_status, by_timestamp, by_deadband;
  by_status.trigger = DataChangeTrigger::status;
  by_timestamp.trigger = DataChangeTrigger::status_value_timestamp;
  by_deadband.deadband_type = 1;
  // Deadband type 1 is an absolute one: from 10, a move to 10.5 stays within 1.0, and a move to
  // 11.5 exceeds it.
  by_deadband.deadband_value = 1.0;
  struct Row {
    const char *what;
    ExtensionObject filter;
    Change change;
    bool reported;
  };
  const Row rows[] = {
      {"default, same value", {}, Change::none, false},
      {"default, new value", {}, Change::value_small, true},
      {"default, new status", {}, Change::status, true},
      {"default, new source time only", {}, Change::source_time, false},
      {"status, new value", to_extension(by_status), Change::value_large, false},
      {"status, new status", to_extension(by_status), Change::status, true},
      {"timestamp, new source time", to_extension(by_timestamp), Change::source_time, true},
      {"deadband 1, moved 0.5", to_extension(by_deadband), Change::value_small, false},
      {"deadband 1, moved 1.5", to_extension(by_deadband), Change::value_large, true},
      {"deadband 1, new status", to_extension(by_deadband), Change::status, true},
  };
  for (const auto &r : rows) {
    Harness h;
    DataValue v = number(10);
    // A known source time, so that the source_time rows can change it alone while value and status
    // stay equal.
    v.source_timestamp = DateTime::from_unix_ms(1);
    h.values[var(1)] = v;
    const uint32_t sub = h.subscribe(100).subscription_id;
    ASSERT_EQ(h.monitor(sub, {Harness::item(var(1), 50, 1, true, r.filter)}).results[0].status_code,
              status::Good)
        << r.what;
    h.publish();
    h.run_to(100);
    // Taken here so that it does not count as the reported change below.
    ASSERT_EQ(h.take().size(), 1u) << r.what;  // the initial value
    switch (r.change) {
      case Change::none: break;
      case Change::value_small: v.value = Variant::scalar<double>(10.5); break;
      case Change::value_large: v.value = Variant::scalar<double>(11.5); break;
      case Change::status: v.status = status::UncertainLastUsableValue; break;
      case Change::source_time: v.source_timestamp = DateTime::from_unix_ms(2); break;
    }
    h.values[var(1)] = v;
    // With a request waiting, silence can only mean that the engine saw nothing to report.
    h.publish();
    h.run_to(300);  // well short of a keep-alive
    EXPECT_EQ(h.take().size(), r.reported ? 1u : 0u) << r.what;
  }
}

TEST(SubscriptionEngine, QueueOverflowFollowsTheDiscardPolicy) {
  // Values 1..5, sampled 50 ms apart, into one publishing interval.
  struct Row {
    uint32_t queue;
    bool discard_oldest;
    std::vector<double> kept;
    std::vector<uint32_t> info;  // the info bits of each kept value
  };
  // With three places, 1 and 2 are dropped under discard-oldest and the mark goes on 3, next to
  // the gap. Otherwise the newest entry is replaced each time, 3 by 4 and 4 by 5, and the mark
  // ends up on 5.
  const Row rows[] = {
      {1, true, {5}, {0}},  // a one-value queue is just the newest, no flag
      {1, false, {5}, {0}},
      {3, true, {3, 4, 5}, {0x0480, 0, 0}},
      {3, false, {1, 2, 5}, {0, 0, 0x0480}},
      {5, true, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.queue << (r.discard_oldest ? " oldest" : " newest"));
    Harness h;
    h.values[var(1)] = number(1);
    const uint32_t sub = h.subscribe(1000).subscription_id;
    // Creating the item takes the first sample at once, so the value 1 is queued at time 0.
    h.monitor(sub, {Harness::item(var(1), 50, r.queue, r.discard_oldest)});
    for (int v = 2; v <= 5; ++v) {
      // The sample due at this moment reads the old value before the next is set: 2 is set at 50
      // and sampled at 100, and 5 is set at 200 and sampled at 250.
      h.run_to(h.now + 50);
      h.values[var(1)] = number(v);
    }
    const auto c = h.publish_one<DataChangeNotification>(1000);
    ASSERT_TRUE(c);
    std::vector<double> kept;
    std::vector<uint32_t> info;
    for (const auto &n : c->monitored_items) {
      kept.push_back(number_of(n.value));
      info.push_back(info_bits(n.value));
    }
    EXPECT_EQ(kept, r.kept);
    EXPECT_EQ(info, r.info);
  }
}

TEST(SubscriptionEngine, QueueCoveringThePublishingIntervalLosesNothing) {
  Harness h;
  h.values[var(1)] = number(0);
  const uint32_t sub = h.subscribe(1000).subscription_id;
  // Five places are just enough: a change every 200 ms makes five per 1000 ms interval. The first
  // message holds 0 to 4, since 5 is set at 1000 after that moment's sample.
  h.monitor(sub, {Harness::item(var(1), 50, 5)});
  for (int i = 0; i < 5; ++i) h.publish();
  std::vector<double> want{0};
  for (int v = 1; v <= 15; ++v) {  // a change every 200 ms for 3 s
    h.run_to(v * 200);
    h.values[var(1)] = number(v);
    want.push_back(v);
  }
  // The value 15 is set at 3000, after the sample and publishing of that moment, and so leaves
  // with the message at 4000.
  h.run_to(4000);
  std::vector<double> seen;
  for (const auto &a : h.take()) {
    const auto c = part<DataChangeNotification>(a.ready.response);
    for (const auto &n : c ? c->monitored_items : std::vector<MonitoredItemNotification>{}) {
      seen.push_back(number_of(n.value));
      // Clear info bits show that nothing was dropped on the way, beyond the values matching.
      EXPECT_EQ(info_bits(n.value), 0u) << number_of(n.value);
    }
  }
  EXPECT_EQ(seen, want);
}

// ---- The publishing cycle ----

TEST(SubscriptionEngine, KeepAliveAfterMaxKeepAliveCountEmptyIntervals) {
  Harness h;
  h.values[var(1)] = number(1);
  const uint32_t sub = h.subscribe(100, 3, 30).subscription_id;
  h.monitor(sub, {Harness::item(var(1), 50)});
  // One request for the initial value and one for each keep-alive, at 400, 700 and 1000; the
  // fourth answer uses up the last.
  for (int i = 0; i < 4; ++i) h.publish();
  h.run_to(1000);
  const auto got = h.take();
  ASSERT_GE(got.size(), 3u);
  // The initial value at the first interval, then a keep-alive every three
  // empty ones, naming the next sequence number without using it.
  EXPECT_EQ(got[0].at, 100u);
  EXPECT_EQ(got[0].ready.response.notification_message.sequence_number, 1u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].at, 100u + 300u * i);
    EXPECT_TRUE(got[i].ready.response.notification_message.notification_data.empty());
    // The number stays 2 in each keep-alive, as none of them consumes it; the change below then
    // really takes 2.
    EXPECT_EQ(got[i].ready.response.notification_message.sequence_number, 2u);
  }
  h.values[var(1)] = number(2);
  // The keep-alives used up the earlier requests, so the change needs a new one to travel on.
  h.publish();
  h.run_to(1200);
  const auto change = h.take();
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].ready.response.notification_message.sequence_number, 2u);

  // A subscription with nothing to say starts with a keep-alive.
  Harness quiet;
  quiet.subscribe(100, 5, 30);
  quiet.publish();
  quiet.run_to(100);
  const auto hello = quiet.take();
  // It comes at the first interval, 100, and not after the five empty ones that later keep-alives
  // wait for.
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_TRUE(hello[0].ready.response.notification_message.notification_data.empty());
  EXPECT_EQ(hello[0].ready.response.notification_message.sequence_number, 1u);
}

TEST(SubscriptionEngine, ExpiresAfterLifetimeIntervalsWithoutPublishRequests) {
  Harness h;
  h.values[var(1)] = number(1);
  // Three intervals of 100 ms without a Publish request end the subscription at 300.
  const auto created = h.subscribe(100, 1, 3);
  ASSERT_EQ(created.revised_lifetime_count, 3u);
  const uint32_t sub = created.subscription_id;
  h.run_to(299);
  // The call succeeds at 299 but does not renew the lifetime: the subscription is gone 1 ms later
  // all the same.
  EXPECT_EQ(h.monitor(sub, {Harness::item(var(1))}).response_header.service_result, status::Good);
  h.run_to(300);
  EXPECT_EQ(h.monitor(sub, {Harness::item(var(1))}).response_header.service_result,
            status::BadSubscriptionIdInvalid);
  // No request was waiting, so the engine had nothing to send the news on and must keep it for
  // later.
  EXPECT_TRUE(h.take().empty());

  // The next request learns of it; the one after finds nothing.
  h.run_to(5000);
  h.publish();
  h.tick();
  h.publish();
  h.tick();
  const auto got = h.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ready.response.subscription_id, sub);
  // The expiry is told once, as a status change in an otherwise good answer; the second request
  // gets BadNoSubscription.
  const auto sc = part<StatusChangeNotification>(got[0].ready.response);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->status, status::BadTimeout);
  EXPECT_EQ(got[1].ready.status, sub_status::BadNoSubscription);
  EXPECT_EQ(h.engine.subscription_count(), 0u);
}

TEST(SubscriptionEngine, AcknowledgementsAndRepublish) {
  Harness h;
  h.values[var(1)] = number(1);
  const uint32_t sub = h.subscribe(100).subscription_id;
  h.monitor(sub, {Harness::item(var(1), 50)});
  // Each round yields one message, at 100, 200 and 300. The value set at the end of one interval
  // is sampled within the next.
  for (int v = 1; v <= 3; ++v) {
    h.values[var(1)] = number(v);
    h.publish();
    h.run_to(v * 100);
  }
  auto got = h.take();
  ASSERT_EQ(got.size(), 3u);
  // Nothing was acknowledged yet, so all three messages are still held for republishing.
  EXPECT_EQ(got[2].ready.response.available_sequence_numbers, (std::vector<uint32_t>{1, 2, 3}));

  RepublishRequest rq;
  rq.subscription_id = sub;
  rq.retransmit_sequence_number = 2;
  // The answer is returned directly, without a tick and without using up a Publish request.
  const auto again = h.engine.republish(kSession, rq);
  EXPECT_EQ(again.response_header.service_result, status::Good);
  EXPECT_EQ(again.notification_message.sequence_number, 2u);
  EXPECT_EQ(again.notification_message.notification_data,
            got[1].ready.response.notification_message.notification_data);

  h.values[var(1)] = number(4);
  // One result comes back for each acknowledgement, in the same order. A sequence number never
  // sent and an unknown subscription fail on their own, while the two good ones still take effect.
  h.publish({{sub, 1}, {sub, 2}, {sub, 99}, {sub + 1, 3}});
  h.run_to(400);
  got = h.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ready.response.results,
            (std::vector<StatusCode>{status::Good, status::Good, sub_status::BadSequenceNumberUnknown,
                                     status::BadSubscriptionIdInvalid}));
  // 1 and 2 were released by the acknowledgements; 4 is the message in this very answer, already
  // counted as available.
  EXPECT_EQ(got[0].ready.response.available_sequence_numbers, (std::vector<uint32_t>{3, 4}));

  struct Row {
    uint32_t sub, seq;
    StatusCode want;
  };
  const Row rows[] = {
      {sub, 4, status::Good},
      {sub, 1, sub_status::BadMessageNotAvailable},  // acknowledged
      {sub, 5, sub_status::BadMessageNotAvailable},
      {sub + 1, 4, status::BadSubscriptionIdInvalid},
  };
  for (const auto &r : rows) {
    rq.subscription_id = r.sub;
    rq.retransmit_sequence_number = r.seq;
    EXPECT_EQ(h.engine.republish(kSession, rq).response_header.service_result, r.want) << r.seq;
  }
  rq.subscription_id = sub;
  rq.retransmit_sequence_number = 4;
  // The message exists, but for another session its subscription is answered as unknown.
  EXPECT_EQ(h.engine.republish(8, rq).response_header.service_result, status::BadSubscriptionIdInvalid);
}

TEST(SubscriptionEngine, SplitsAtMaxNotificationsPerPublish) {
  Harness h;
  std::vector<MonitoredItemCreateRequest> items;
  for (uint32_t i = 1; i <= 7; ++i) {
    h.values[var(i)] = number(i);
    items.push_back(Harness::item(var(i)));
  }
  const uint32_t sub = h.subscribe(100, 10, 30, 3).subscription_id;
  h.monitor(sub, items);
  // Seven values at three a message need three messages. With three requests waiting they all
  // leave at 100, and none is held over to the next interval.
  for (int i = 0; i < 3; ++i) h.publish();
  h.run_to(100);
  const auto got = h.take();
  ASSERT_EQ(got.size(), 3u);
  const std::vector<std::vector<double>> want{{1, 2, 3}, {4, 5, 6}, {7}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto &p = got[i].ready.response;
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].at, 100u);
    EXPECT_EQ(values_in(p), want[i]);
    // Set on the first two messages only; the last has nothing behind it. Each part takes a
    // sequence number of its own.
    EXPECT_EQ(p.more_notifications, i < 2);
    EXPECT_EQ(p.notification_message.sequence_number, i + 1);
  }
}

TEST(SubscriptionEngine, TenThousandItemsInOneSubscription) {
  constexpr uint32_t kItems = 10000;
  Harness h;
  std::vector<MonitoredItemCreateRequest> items;
  for (uint32_t i = 1; i <= kItems; ++i) {
    h.values[var(i)] = number(i);
    items.push_back(Harness::item(var(i), 100));
  }
  const uint32_t sub = h.subscribe(500).subscription_id;
  const auto resp = h.monitor(sub, items);
  ASSERT_EQ(resp.results.size(), kItems);
  // Counts the ids as keys, so a size equal to the number of items shows that no id was given out
  // twice.
  std::unordered_map<uint32_t, int> ids;
  for (const auto &r : resp.results) {
    ASSERT_EQ(r.status_code, status::Good);
    ++ids[r.monitored_item_id];
  }
  EXPECT_EQ(ids.size(), kItems);

  h.publish();
  h.run_to(500);
  auto got = h.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(values_in(got[0].ready.response).size(), kItems);
  // Without a limit per publish, all ten thousand values travel in one message.
  EXPECT_FALSE(got[0].ready.response.more_notifications);

  for (uint32_t i = 1000; i < 1010; ++i) h.values[var(i)] = number(-static_cast<double>(i));
  const auto c = h.publish_one<DataChangeNotification>(1000);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->monitored_items.size(), 10u);
  // The handle is the variable's number, so each value is checked against its own item: handle
  // 1003 must carry -1003.
  for (const auto &n : c->monitored_items) EXPECT_EQ(number_of(n.value), -static_cast<double>(n.client_handle));
}

// ---- Events ----

TEST(SubscriptionEngine, EventItemGetsTheSelectedFieldsInOrder) {
  Harness h;
  const uint32_t sub = h.subscribe(100).subscription_id;
  EventFilter f;
  auto clause = [](std::vector<QualifiedName> path) {
    SimpleAttributeOperand op;
    // Node 2041 in namespace 0 is BaseEventType, the type whose fields the clauses select.
    op.type_definition_id = NodeId::numeric(0, 2041);
    op.browse_path = std::move(path);
    return op;
  };
  // A field the engine does not know is accepted and later delivered as null. The path of two
  // names is refused in its clause result, yet the item is still created.
  f.select_clauses = {clause({{0, "Severity"}}), clause({{0, "Message"}}), clause({{0, "Time"}}),
                      clause({{0, "NoSuchField"}}), clause({{0, "A"}, {0, "B"}})};
  auto c = Harness::item(kServerObject, 0, 0, true, to_extension(f));
  c.item_to_monitor.attribute_id = static_cast<uint32_t>(AttributeId::event_notifier);
  // Replaces the node's own number, so the check below shows that the handle asked for is the one
  // sent back.
  c.requested_parameters.client_handle = 42;
  const auto resp = h.monitor(sub, {c});
  ASSERT_EQ(resp.results[0].status_code, status::Good);
  // A requested queue size of 0 means the server's choice, which for events is a default of its
  // own and not the single place a data item gets.
  EXPECT_EQ(resp.results[0].revised_queue_size, SubscriptionLimits{}.default_event_queue_size);
  EventFilterResult fr;
  ASSERT_EQ(from_extension(resp.results[0].filter_result, fr), status::Good);
  EXPECT_EQ(fr.select_clause_results,
            (std::vector<StatusCode>{status::Good, status::Good, status::Good, status::Good,
                                     status::BadBrowseNameInvalid}));

  const Variant severity = Variant::scalar<uint16_t>(700);
  const Variant message = Variant::scalar(LocalizedText{"en", "Rack 3 over temperature"});
  const Variant time = Variant::scalar(DateTime::from_unix_ms(123456));
  h.engine.trigger_event(kServerObject, {{"Time", time},
                                         {"Severity", severity},
                                         {"Message", message},
                                         {"SourceName", Variant::scalar<std::string>("rack3")}});
  h.engine.trigger_event(var(1), {{"Severity", Variant::scalar<uint16_t>(1)}});  // another emitter
  const auto events = h.publish_one<EventNotificationList>(100);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].client_handle, 42u);
  // The order is that of the select clauses, not of the trigger call. SourceName was not selected
  // and is left out; the unknown and the refused clause each keep a null in place.
  EXPECT_EQ(events->events[0].event_fields,
            (std::vector<Variant>{severity, message, time, Variant{}, Variant{}}));
}

// An event item's where clause is applied to each event before it is
// queued; an element the server cannot use is answered in the item's filter
// result while the item stands.
TEST(SubscriptionEngine, EventItemsQueueOnlyWhatTheirWhereClausePasses) {
  Harness h;
  const uint32_t sub = h.subscribe(100).subscription_id;
  auto severity = [] {
    return to_extension(SimpleAttributeOperand{NodeId::numeric(0, 2041), {{0, "Severity"}}, 13, ""});
  };
  auto event_item = [&](uint32_t handle, std::vector<ContentFilterElement> where) {
    EventFilter f;
    f.select_clauses = {{NodeId::numeric(0, 2041), {{0, "Severity"}}, 13, ""}};
    f.where_clause.elements = std::move(where);
    auto c = Harness::item(kServerObject, 0, 0, true, to_extension(f));
    c.item_to_monitor.attribute_id = static_cast<uint32_t>(AttributeId::event_notifier);
    c.requested_parameters.client_handle = handle;
    return c;
  };
  const ExtensionObject at_least_100 = to_extension(LiteralOperand{Variant::scalar(uint16_t{100})});
  const auto resp = h.monitor(
      sub, {event_item(1, {{FilterOperator::greater_than_or_equal, {severity(), at_least_100}}}),
            event_item(2, {{FilterOperator::like, {severity(), at_least_100}}})});
  ASSERT_EQ(resp.results.size(), 2u);
  std::vector<std::vector<StatusCode>> element_results;
  for (const auto &r : resp.results) {
    EXPECT_EQ(r.status_code, status::Good);
    EventFilterResult fr;
    ASSERT_EQ(from_extension(r.filter_result, fr), status::Good);
    auto &codes = element_results.emplace_back();
    for (const auto &e : fr.where_clause_result.element_results) codes.push_back(e.status_code);
  }
  EXPECT_EQ(element_results, (std::vector<std::vector<StatusCode>>{{}, {status::BadFilterOperatorUnsupported}}));

  // 99 fails the comparison, while 100 and 1000 pass, so the limit itself is included.
  for (uint16_t s : {99, 100, 1000}) h.engine.trigger_event(kServerObject, {{"Severity", Variant::scalar(s)}});
  const auto events = h.publish_one<EventNotificationList>(100);
  ASSERT_TRUE(events);
  std::vector<std::pair<uint32_t, Variant>> got;
  for (const auto &e : events->events) got.emplace_back(e.client_handle, e.event_fields.at(0));
  // Handle 2 is absent: an item whose where clause cannot be used queues nothing, even though it
  // was created with a Good status.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, Variant>>{{1, Variant::scalar(uint16_t{100})},
                                                            {1, Variant::scalar(uint16_t{1000})}}));
}

// ---- Sessions and Publish requests ----

TEST(SubscriptionEngine, CloseSessionAnswersItsQueuedRequests) {
  Harness h;
  h.subscribe(100, 10, 30, 0, {kSession, "a"});
  h.subscribe(100, 10, 30, 0, {8, "b"});
  h.publish();
  h.publish();
  h.publish({}, 8);
  // The last request belongs to session 8, so the closing session's are the two before it, numbers
  // 1 and 2.
  const uint32_t closing[] = {h.last_request - 2, h.last_request - 1};
  h.engine.close_session(kSession);
  // A deadline of 0 means that answers are ready now, so a server loop that sleeps until the
  // deadline wakes at once.
  EXPECT_EQ(h.engine.next_deadline_ms(), 0u);
  h.tick();
  const auto got = h.take();
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].ready.session, kSession);
    EXPECT_EQ(got[i].ready.request_id, closing[i]);
    EXPECT_EQ(got[i].ready.status, status::BadSessionClosed);
    EXPECT_EQ(got[i].ready.response.response_header.request_handle, closing[i]);
  }
  // The closing session's subscription went with it; the other session's remains.
  EXPECT_EQ(h.engine.subscription_count(), 1u);
  h.run_to(100);  // the other session's request still serves its subscription
  const auto other = h.take();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].ready.session, 8u);
  EXPECT_EQ(other[0].ready.status, status::Good);
}

TEST(SubscriptionEngine, PublishRequestsThatCannotWait) {
  SubscriptionLimits limits;
  limits.max_publish_requests_per_session = 2;
  Harness h(limits);
  h.publish();  // no subscription yet
  const uint32_t sub = h.subscribe(1000).subscription_id;
  h.publish();
  h.publish();
  // With room for two, requests 2 and 3 fill the queue, and when 4 arrives request 2 is answered
  // at once to make room.
  h.publish();  // one too many: the oldest goes
  h.tick();
  auto got = h.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ready.request_id, 1u);
  // Request 1 came before the subscription was created. Its fate is settled on arrival, so
  // creating one before the tick does not save it.
  EXPECT_EQ(got[0].ready.status, sub_status::BadNoSubscription);
  EXPECT_EQ(got[1].ready.request_id, 2u);
  EXPECT_EQ(got[1].ready.status, sub_status::BadTooManyPublishRequests);

  DeleteSubscriptionsRequest del;
  del.subscription_ids = {sub, sub + 1};
  const auto d = h.engine.delete_subscriptions(kSession, del);
  EXPECT_EQ(d.results, (std::vector<StatusCode>{status::Good, status::BadSubscriptionIdInvalid}));
  h.tick();
  got = h.take();
  ASSERT_EQ(got.size(), 2u);
  // These are requests 3 and 4, which were waiting when the session's last subscription was
  // deleted.
  for (const auto &a : got) EXPECT_EQ(a.ready.status, sub_status::BadNoSubscription);

  // A request waits no longer than its timeout hint.
  h.subscribe(100000, 1, 3);
  h.run_to(100000);  // the first keep-alive left without a request
  // A timeout hint of 0 sets no limit on the wait.
  h.publish({}, kSession, 0);
  h.tick();
  got = h.take();
  ASSERT_EQ(got.size(), 1u);  // the late keep-alive takes it at once
  // Queued at 100000 with a hint of 500, it must still wait at 100499 and be answered at 100500,
  // long before the next publishing at 200000.
  h.publish({}, kSession, 500);
  h.run_to(100499);
  EXPECT_TRUE(h.take().empty());
  h.run_to(100500);
  got = h.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ready.status, status::BadTimeout);
}

TEST(SubscriptionEngine, SamplingReadsAsTheSubscribingSession) {
  Harness h;
  h.values[var(1)] = number(1);
  const SessionSpec a{kSession, "alice"}, b{8, "bob"};
  const uint32_t sa = h.subscribe(100, 10, 30, 0, a).subscription_id;
  const uint32_t sb = h.subscribe(100, 10, 30, 0, b).subscription_id;
  h.monitor(sa, {Harness::item(var(1), 50)}, a);
  // Creating the item reads once at once, already as the subscriber.
  EXPECT_EQ(h.readers, std::vector<std::string>{"alice"});
  h.readers.clear();
  h.run_to(200);
  // Samples every 50 ms up to 200 make four reads, each as the subscribing user.
  EXPECT_EQ(h.readers, (std::vector<std::string>(4, "alice")));

  h.monitor(sb, {Harness::item(var(1), 50)}, b);
  h.readers.clear();
  SessionInfo carol = h.info({kSession, "carol"});
  // The session changes its user while its item lives on; the next sample has to read as the new
  // user and not as the one who created the item.
  h.engine.set_session_info(kSession, carol);
  h.run_to(250);
  // Both items are due at 250, and the test does not fix which is read first, so the names are
  // sorted before the comparison.
  std::sort(h.readers.begin(), h.readers.end());
  EXPECT_EQ(h.readers, (std::vector<std::string>{"bob", "carol"}));
}

}  // namespace
}  // namespace vb::ua
