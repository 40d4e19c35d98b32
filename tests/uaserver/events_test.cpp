// The server's events as a client of the stack and node-opcua receive them
// from the Server object: the start-up event with its fields, firings one
// after the other on the one reused instance, firings from two threads at
// once, and the set-up refused without a server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "uaserver/log_lines.h"
#include "uaserver/ua_events.h"
#include "uaserver/ua_server.h"
#include "uaserver/ua_site.h"

namespace ua = vb::ua;
using ua::status::Good;

namespace {

const std::vector<std::string> kFields = {"EventType", "SourceName", "Severity", "Message", "Time"};

// The process's server record (the one get_ua_server_param() gives) on a
// loopback server with the event type and instance set up, its loop running.
struct EventServer {
  vb::test::TempRoot root;
  UA_SERVER_PARAM *param = static_cast<UA_SERVER_PARAM *>(ua_server_init(nullptr));
  std::thread loop;

  EventServer() {
    EXPECT_EQ(get_ua_server_param(), param);
    param->ua_server = std::make_unique<ua::Server>(vb::test::loopback_server_config(),
                                                    std::make_shared<vb::test::AnyUserWithPw>());
    UA_Event_Init(param);
    EXPECT_EQ(param->ua_server->start(), Good);
    loop = std::thread([this] { param->ua_server->run(); });
  }
  ~EventServer() {
    param->ua_server->stop();
    loop.join();
    param->ua_server.reset();  // the record outlives the test: no server behind it
  }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(param->ua_server->bound_port()); }
};

// A client with an event item on the Server object selecting kFields; the
// events received, fields in that order.
struct EventClient {
  ua::Client client;
  std::vector<std::vector<ua::Variant>> events;

  explicit EventClient(const std::string &url) {
    EXPECT_EQ(client.connect(url, "admin", "pw"), Good);
    uint32_t sub = 0, item = 0;
    ua::Client::SubscriptionSettings fast;
    fast.publishing_interval_ms = 50;
    EXPECT_EQ(client.create_subscription(sub, fast), Good);
    EXPECT_EQ(client.monitor_events(sub, ua::ns0_id(ua::ns0::Server), kFields,
                                    [this](const std::vector<ua::Variant> &f) { events.push_back(f); }, item),
              Good);
  }
  // Serves the client until n events arrived (bounded); whether they did.
  bool wait_for(std::size_t n) {
    return vb::test::eventually(
        [&] {
          client.run_iterate(20);
          return events.size() >= n;
        },
        std::chrono::seconds(20));
  }
};

template <class T>
T field(const std::vector<ua::Variant> &f, const std::string &name) {
  for (std::size_t i = 0; i < kFields.size() && i < f.size(); ++i)
    if (kFields[i] == name) {
      const std::vector<T> *v = f[i].values<T>();
      if (v != nullptr && v->size() == 1) return v->front();
    }
  return T{};
}

}  // namespace

TEST(UaEvents, FiringsReachTheServerObjectWithTheirOwnFields) {
  EventServer s;
  ASSERT_FALSE(s.param->eventType.is_null());
  ASSERT_FALSE(s.param->outId.is_null());
  {
    std::lock_guard g(s.param->ua_server->lock());
    ua::AddressSpace &space = s.param->ua_server->address_space();
    ASSERT_TRUE(space.is_subtype_of(s.param->eventType, ua::ns0_id(ua::ns0::BaseEventType)));
    const ua::Node *type = space.find(s.param->eventType);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->browse_name, (ua::QualifiedName{0, "SimpleEventType"}));
    EXPECT_EQ(type->display_name, (ua::LocalizedText{"zh_CN", "SimpleEventType"}));
    EXPECT_EQ(type->description, (ua::LocalizedText{"zh_CN", "SimpleEventType"}));
  }
  EventClient c(s.url());

  // Severity is the caller's int taken modulo 65536.
  struct Firing {
    const char *source;
    int severity;
    const char *message;
    uint16_t severity_sent;
  } firings[] = {
      {"SysStatus", 1000, "系统初始化完成!!", 1000},
      {"客户端1", 100, "操作了pcs", 100},
      {"wrap", 65536 + 7, "above the range", 7},
      {"negative", -1, "below the range", 65535},
  };
  const int64_t before_ms = vb::clock().epoch_ms();
  for (const Firing &f : firings) callBaseEvent(f.source, f.severity, f.message);
  ASSERT_TRUE(c.wait_for(std::size(firings))) << c.events.size();
  ASSERT_EQ(c.events.size(), std::size(firings));
  for (std::size_t i = 0; i < std::size(firings); ++i) {
    const auto &e = c.events[i];
    SCOPED_TRACE(firings[i].source);
    EXPECT_EQ(field<ua::NodeId>(e, "EventType"), s.param->eventType);
    EXPECT_EQ(field<std::string>(e, "SourceName"), firings[i].source);
    EXPECT_EQ(field<uint16_t>(e, "Severity"), firings[i].severity_sent);
    EXPECT_EQ(field<ua::LocalizedText>(e, "Message"), (ua::LocalizedText{"zh_CN", firings[i].message}));
    EXPECT_GE(field<ua::DateTime>(e, "Time").to_unix_ms(), before_ms - 1000);
  }
  // The instance stays for the next firing.
  ua::NodeClass cls{};
  EXPECT_EQ(c.client.read_node_class(s.param->outId, cls), Good);
  EXPECT_EQ(cls, ua::NodeClass::object);
}

TEST(UaEvents, FiringsFromTwoThreadsKeepTheirFieldsTogether) {
  EventServer s;
  EventClient c(s.url());
  constexpr int kPerThread = 500;
  // Thread t's event n: source and message "t<t>-<n>", severity t*1000+n.
  auto fire = [](int t) {
    for (int n = 0; n < kPerThread; ++n) {
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(n);
      callBaseEvent(name.c_str(), t * 1000 + n, name.c_str());
    }
  };
  std::thread a(fire, 1), b(fire, 2);
  a.join();
  b.join();
  ASSERT_TRUE(c.wait_for(2 * kPerThread)) << c.events.size();
  EXPECT_EQ(c.events.size(), 2u * kPerThread);
  std::set<std::string> seen;
  int mixed = 0;
  for (const auto &e : c.events) {
    const std::string source = field<std::string>(e, "SourceName");
    const int severity = field<uint16_t>(e, "Severity");
    const std::string own = "t" + std::to_string(severity / 1000) + "-" + std::to_string(severity % 1000);
    if (source != own || field<ua::LocalizedText>(e, "Message").text != own) ++mixed;
    seen.insert(source);
  }
  EXPECT_EQ(mixed, 0) << "events carrying another firing's fields";
  EXPECT_EQ(seen.size(), 2u * kPerThread) << "every firing once";
}

TEST(UaEvents, InitWithoutServerLogsAndCreatesNothing) {
  vb::LogCapture log;
  UA_SERVER_PARAM no_server;
  UA_Event_Init(&no_server);
  UA_Event_Init(nullptr);
  EXPECT_EQ(vb::test::program_lines(log, LOG_ERR, "create server before creat event!"), 2);
  EXPECT_TRUE(no_server.eventType.is_null());
  EXPECT_TRUE(no_server.outId.is_null());
}

// node-opcua's event item sees the fields of the firings
// (tests/peers/ua_peer_events.js).
TEST(UaEvents, NodeOpcuaReceivesTheEvents) {
  const std::string peers = std::string(VB_SOURCE_DIR) + "/tests/peers";
  ASSERT_TRUE(vb::test::exists(peers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  EventServer s;
  std::atomic<bool> done{false};
  std::thread firing([&] {
    while (!done) {
      callBaseEvent("SysStatus", 1000, "系统初始化完成!!");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int rc = -1;
  const std::string out = vb::test::run_capture({"/usr/bin/node", peers + "/ua_peer_events.js", "--url", s.url(),
                                                 "--password", "pw", "--count", "3", "--source", "SysStatus",
                                                 "--severity", "1000", "--message", "系统初始化完成!!"},
                                                &rc);
  done = true;
  firing.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("PASS events"), std::string::npos) << out;
}
