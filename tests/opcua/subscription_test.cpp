// Subscriptions through the wire: the stack's client subscribed to the
// stack's server, data changes and events.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "opcua/ua_client.h"
#include "opcua/running_server.h"
#include "opcua/ua_server.h"
#include "platform/clock.h"
#include "support/test_support.h"

using namespace vb::ua;

namespace {

// The fixture's own nodes sit in namespace 1 under string ids, so a test can name "V" or "Src"
// alike to the server and to the client.
NodeId s1(const std::string &s) { return NodeId::string(1, s); }

// One pair of credentials passes. A connected client is therefore known to be "admin", and a
// sampling read recorded under another name did not run as that client.
class Accounts : public AccessControl {
 public:
  StatusCode check_user(const std::string &u, const std::string &p) const override {
    return u == "admin" && p == "pw" ? status::Good : status::BadUserAccessDenied;
  }
};

// A running server with one object that holds two Double variables: V keeps a stored value that
// tests change with write(), Src gets its value from a callback that notes who asked.
struct SubServer : vb::test::RunningServer {
  // Guards sampled_by, which the data source appends to while the server is serving and the test
  // reads from its own thread.
  std::mutex mu;
  std::vector<std::string> sampled_by;  // user names the data source saw

  // Builds the whole address space before start(), so that no client meets Src without its data
  // source. Obj is added first because both variables name it as their parent.
  SubServer() : RunningServer(vb::test::loopback_server_config(), std::make_shared<Accounts>()) {
    Server::ObjectSpec o;
    o.id = s1("Obj");
    o.browse_name = {1, "Obj"};
    srv.add_object(o, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes));
    for (const char *name : {"V", "Src"}) {
      Server::VariableSpec v;
      v.id = s1(name);
      v.browse_name = {1, name};
      v.data_type = ns0_id(ns0::Double);
      v.value = Variant::scalar(1.0);
      srv.add_variable(v, s1("Obj"), ns0_id(ns0::HasComponent));
    }
    DataSource ds;
    // The callback captures this, so the fixture must stay in place as long as the server can
    // sample. It answers 5.0, which differs from the 1.0 stored at creation, and records the
    // server's own reads as "(internal)" to tell them from a user's.
    ds.read = [this](const SessionInfo &s, const NodeId &, void *, DataValue &out) {
      std::lock_guard l(mu);
      sampled_by.push_back(s.internal ? "(internal)" : s.user_name);
      out.value = Variant::scalar(5.0);
      return status::Good;
    };
    srv.set_data_source(s1("Src"), ds);
    start();
  }

  // An event type below BaseEventType and an event node of it.
  StatusCode add_event_node(const QualifiedName &type_name, NodeId &type, NodeId &event) {
    Server::DataTypeSpec t;
    t.id = NodeId::numeric(0, 0);
    t.browse_name = type_name;
    StatusCode st = srv.add_event_type(t, &type);
    // The event node is created only once its type exists; otherwise the type's error is returned
    // and event stays as it was. Its name is in namespace 1 whatever the type's is:
    // "SiteAlarmType" gives "SiteAlarmTypeNode".
    return st == status::Good ? srv.add_event(type, {1, type_name.name + "Node"}, &event) : st;
  }

  // A property of an event node, which the application writes before a firing.
  NodeId event_property(const NodeId &event, const char *name) {
    // Resolves the property as a client would, by one forward HasProperty step to a browse name in
    // namespace 0, so tests need not know the ids the server gave to the event's properties.
    BrowsePath p;
    p.starting_node = event;
    p.relative_path.elements.push_back({ns0_id(ns0::HasProperty), false, true, {0, name}});
    // The server's thread is already running, and this walks the address space directly, so the
    // server's lock is held for the lookup.
    std::lock_guard g(srv.lock());
    // at(0) throws when the path has no target, so a misspelt property name stops the test here
    // and no null id reaches a write.
    return srv.address_space().translate(p).targets.at(0).target_id.node_id;
  }
};

// A wrong type, an array or an empty variant gives T{}, so a mismatch shows up as 0 or "" in the
// expectation. A check that expects such a default would not notice the difference.
template <class T>
T scalar_of(const Variant &v) {
  const auto *p = v.values<T>();
  return p && p->size() == 1 ? (*p)[0] : T{};
}

// Runs the client until pred holds (bounded).
template <class P>
bool iterate_until(Client &c, P pred, int limit_ms = 10000) {
  return vb::test::eventually(
      [&] {
        // Notification callbacks run inside the client's calls, on the test's thread; that is why
        // they fill plain vectors without a lock and pred can read them. The result is dropped
        // here, so a lost connection shows as pred never holding.
        c.run_iterate(20);
        return pred();
      },
      std::chrono::milliseconds(limit_ms));
}

}  // namespace

TEST(UaSubscription, DataChangesArriveThroughTheSubscribersSession) {
  SubServer s;
  Client c;
  ASSERT_EQ(c.connect(s.url(), "admin", "pw"), status::Good);
  uint32_t sub = 0, item = 0, item2 = 0;
  Client::SubscriptionSettings fast;
  fast.publishing_interval_ms = 100;
  ASSERT_EQ(c.create_subscription(sub, fast), status::Good);
  std::vector<double> seen, seen_src;
  ASSERT_EQ(c.monitor_data_change(sub, s1("V"), [&](const DataValue &dv) {
              seen.push_back(scalar_of<double>(*dv.value));
            }, item),
            status::Good);
  ASSERT_EQ(c.monitor_data_change(sub, s1("Src"), [&](const DataValue &dv) {
              seen_src.push_back(scalar_of<double>(*dv.value));
            }, item2),
            status::Good);
  uint32_t bad = 0;
  // A refused item must leave the subscription and its two good items working; the waits below
  // depend on it.
  EXPECT_EQ(c.monitor_data_change(sub, s1("Nope"), [](const DataValue &) {}, bad), status::BadNodeIdUnknown);

  // Both vectors must have an entry before front() and back() are called on seen, hence an
  // assertion that ends the test.
  ASSERT_TRUE(iterate_until(c, [&] { return !seen.empty() && !seen_src.empty(); }));
  EXPECT_EQ(seen.front(), 1.0);  // the initial value
  ASSERT_EQ(s.srv.write(s1("V"), DataValue{Variant::scalar(2.0)}), status::Good);
  ASSERT_TRUE(iterate_until(c, [&] { return seen.back() == 2.0; }));
  {
    std::lock_guard l(s.mu);
    // Checked first because the loop below would pass on an empty list without having compared a
    // single name.
    ASSERT_FALSE(s.sampled_by.empty());
    for (const auto &u : s.sampled_by) EXPECT_EQ(u, "admin");
  }
  // A quiet subscription stays healthy on keep-alives.
  const std::size_t n = seen.size();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.run_iterate(20), status::Good);
  EXPECT_EQ(seen.size(), n);

  EXPECT_EQ(c.delete_monitored_item(sub, item), status::Good);
  EXPECT_EQ(c.delete_subscription(sub), status::Good);
  // Publish answers still under way for the deleted subscription must not turn the client's next
  // turn into an error.
  EXPECT_EQ(c.run_iterate(50), status::Good);
}

TEST(UaSubscription, TriggeredEventsCarryTheSelectedFields) {
  SubServer s;
  NodeId type, event;
  ASSERT_EQ(s.add_event_node({1, "SiteAlarmType"}, type, event), status::Good);
  DataValue level;
  ASSERT_EQ(s.srv.read(ns0_id(ns0::Server), level, AttributeId::event_notifier), status::Good);
  // Bit 0 of EventNotifier says that the node can be subscribed to for events. The other bits are
  // masked off, as the test does not depend on them.
  EXPECT_EQ(scalar_of<uint8_t>(*level.value) & 1, 1);

  Client c;
  ASSERT_EQ(c.connect(s.url(), "admin", "pw"), status::Good);
  uint32_t sub = 0, item = 0;
  Client::SubscriptionSettings fast;
  fast.publishing_interval_ms = 100;
  ASSERT_EQ(c.create_subscription(sub, fast), status::Good);
  std::vector<std::vector<Variant>> events;
  // The fields arrive in the order of this list, and the indexes f[0] to f[6] below rely on it.
  ASSERT_EQ(c.monitor_events(sub, ns0_id(ns0::Server),
                             {"EventId", "Time", "SourceName", "Severity", "Message", "EventType", "NoSuchField"},
                             [&](const std::vector<Variant> &f) { events.push_back(f); }, item),
            status::Good);

  // The application sets the fields by writes and triggers from its own thread.
  auto field = [&](const char *name) { return s.event_property(event, name); };
  ASSERT_EQ(s.srv.write(field("Message"), DataValue{Variant::scalar(LocalizedText{"en", "fire alarm"})}), status::Good);
  ASSERT_EQ(s.srv.write(field("Severity"), DataValue{Variant::scalar(uint16_t{900})}), status::Good);
  // The join ends before the client runs again, so the server has to hold the event until a
  // publish answer can carry it.
  std::thread([&] { EXPECT_EQ(s.srv.trigger_event(event), status::Good); }).join();

  ASSERT_TRUE(iterate_until(c, [&] { return !events.empty(); }));
  const auto &f = events[0];
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(scalar_of<ByteString>(f[0]).length(), 16u);
  EXPECT_GT(scalar_of<DateTime>(f[1]).ticks, 0);
  // The test wrote no SourceName, EventId or Time; the server has to fill these in itself when the
  // event fires.
  EXPECT_EQ(scalar_of<std::string>(f[2]), "Server");
  EXPECT_EQ(scalar_of<uint16_t>(f[3]), 900);
  EXPECT_EQ(scalar_of<LocalizedText>(f[4]).text, "fire alarm");
  EXPECT_EQ(scalar_of<NodeId>(f[5]), type);
  // A field the event lacks comes back null in its own place, so the fields around it keep their
  // positions.
  EXPECT_TRUE(f[6].is_null());
}

// A client that builds its select clauses from BaseEventType's properties
// (browsed, as generic clients do) receives every field filled, with a new
// EventId for each firing.
TEST(UaSubscription, SelectClausesBrowsedFromBaseEventTypeGetEveryField) {
  SubServer s;
  NodeId type, event;
  ASSERT_EQ(s.add_event_node({0, "SiteEventType"}, type, event), status::Good);

  Client c;
  ASSERT_EQ(c.connect(s.url(), "admin", "pw"), status::Good);
  BrowseDescription d;
  d.node_id = ns0_id(ns0::BaseEventType);
  d.reference_type_id = ns0_id(ns0::HasProperty);
  std::vector<ReferenceDescription> props;
  ASSERT_EQ(c.browse(d, props), status::Good);
  std::vector<std::string> names;
  for (const auto &p : props) {
    EXPECT_EQ(p.browse_name.namespace_index, 0);
    names.push_back(p.browse_name.name);
  }
  // The exact order matters: names becomes the select list, and the checks on f[0] to f[7] index
  // by it.
  ASSERT_EQ(names, (std::vector<std::string>{"EventId", "EventType", "SourceNode", "SourceName", "Time",
                                             "ReceiveTime", "Message", "Severity"}));
  uint32_t sub = 0, item = 0;
  Client::SubscriptionSettings fast;
  fast.publishing_interval_ms = 100;
  ASSERT_EQ(c.create_subscription(sub, fast), status::Good);
  std::vector<std::vector<Variant>> events;
  ASSERT_EQ(c.monitor_events(sub, ns0_id(ns0::Server), names,
                             [&](const std::vector<Variant> &f) { events.push_back(f); }, item),
            status::Good);

  auto field = [&](const char *name) { return s.event_property(event, name); };
  ASSERT_EQ(s.srv.write(field("SourceName"), DataValue{Variant::scalar(std::string("SysStatus"))}), status::Good);
  ASSERT_EQ(s.srv.write(field("Message"), DataValue{Variant::scalar(LocalizedText{"zh_CN", "done"})}), status::Good);
  ASSERT_EQ(s.srv.write(field("Severity"), DataValue{Variant::scalar(uint16_t{1000})}), status::Good);
  const int64_t before = vb::clock().epoch_ms();
  // Fired twice with no write in between: the written properties must hold for both firings, and
  // only the EventId has to differ.
  ASSERT_EQ(s.srv.trigger_event(event), status::Good);
  ASSERT_EQ(s.srv.trigger_event(event), status::Good);
  const int64_t after = vb::clock().epoch_ms();

  ASSERT_TRUE(iterate_until(c, [&] { return events.size() >= 2; }));
  for (const auto &f : events) {
    ASSERT_EQ(f.size(), names.size());
    EXPECT_EQ(scalar_of<ByteString>(f[0]).length(), 16u);
    EXPECT_EQ(scalar_of<NodeId>(f[1]), type);
    EXPECT_EQ(scalar_of<NodeId>(f[2]), ns0_id(ns0::Server));
    EXPECT_EQ(scalar_of<std::string>(f[3]), "SysStatus");
    // Time and ReceiveTime are compared in whole milliseconds with readings taken just before and
    // after the two firings.
    for (const Variant *time : {&f[4], &f[5]}) {
      EXPECT_GE(scalar_of<DateTime>(*time).to_unix_ms(), before);
      EXPECT_LE(scalar_of<DateTime>(*time).to_unix_ms(), after);
    }
    EXPECT_EQ(scalar_of<LocalizedText>(f[6]), (LocalizedText{"zh_CN", "done"}));
    EXPECT_EQ(scalar_of<uint16_t>(f[7]), 1000);
  }
  EXPECT_NE(events[0][0], events[1][0]);
}

TEST(UaSubscription, ASilentServerIsLostOnlyPastTheKeepAliveMargin) {
  // Declared first, so the server and the client are both built under the manual clock and are
  // gone before it is.
  vb::ScopedManualClock clock;
  SubServer s;
  Client c;
  ASSERT_EQ(c.connect(s.url(), "admin", "pw"), status::Good);
  uint32_t sub = 0, item = 0;
  Client::SubscriptionSettings st;
  st.publishing_interval_ms = 100;
  st.max_keep_alive_count = 10;  // a keep-alive period of 1 s
  ASSERT_EQ(c.create_subscription(sub, st), status::Good);
  ASSERT_EQ(c.monitor_data_change(sub, s1("V"), [](const DataValue &) {}, item), status::Good);
  // The server's thread stops serving (as in a long method); its socket stays open.
  s.srv.stop();
  // Waits until the server's thread has really ended, so that no late answer can arrive once the
  // clock is moved.
  s.thread.join();
  (*clock).advance(30000);  // tens of seconds: tolerated
  EXPECT_EQ(c.run_iterate(20), status::Good);
  (*clock).advance(35000);  // past twice the keep-alive period and a minute
  // The margin is 2 x 1 s + 60 s = 62 s. The earlier 30 s lies within it; 30 + 35 = 65 s lies
  // beyond.
  EXPECT_NE(c.run_iterate(20), status::Good);
  EXPECT_NE(c.run_iterate(20), status::Good);
}

TEST(UaSubscription, NotificationsArriveDuringSynchronousCallsToo) {
  SubServer s;
  Client c;
  ASSERT_EQ(c.connect(s.url(), "admin", "pw"), status::Good);
  uint32_t sub = 0, item = 0;
  Client::SubscriptionSettings fast;
  fast.publishing_interval_ms = 50;
  ASSERT_EQ(c.create_subscription(sub, fast), status::Good);
  std::vector<double> seen;
  ASSERT_EQ(c.monitor_data_change(sub, s1("V"), [&](const DataValue &dv) {
              seen.push_back(scalar_of<double>(*dv.value));
            }, item),
            status::Good);
  // Only reads from here on, never run_iterate: the publish answers that
  // arrive while a read waits are dispatched all the same, and publishing
  // goes on for change after change.
  Variant v;
  // Each value is awaited before the next is written, so none can be replaced unseen, and none
  // equals the initial 1.0.
  for (double x : {7.0, 8.0, 9.0, 10.0, 11.0}) {
    ASSERT_EQ(s.srv.write(s1("V"), DataValue{Variant::scalar(x)}), status::Good);
    EXPECT_TRUE(vb::test::eventually(
        [&] {
          EXPECT_EQ(c.read_value(s1("V"), v), status::Good);
          return !seen.empty() && seen.back() == x;
        },
        std::chrono::seconds(10)))
        << x;
  }
}
