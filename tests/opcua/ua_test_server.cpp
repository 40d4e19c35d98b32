// A small server on the stack for the interoperability tests and the read
// benchmark: a test object with variables of each kind, an enumeration,
// methods with String and ByteString arguments, and a folder of Double
// variables.
//
//   ua_test_server [--port P] [--bench N] [--anonymous on]
//                  [--cert server.der --key server.pem [--trust client.der]]
//                  [--tick MS] [--counter MS] [--event MS]
//
// --tick MS: every MS ms a new round (1, 2, ...) writes round * 100000 + i to
// each Bench.<i>, all of a round under one hold of the server lock, so that
// no sample sees half a round. --counter MS adds ns=1;s=Test.Counter (Int32,
// below TestObject, 0 at first), which counts up by one every MS ms. Both
// write through the internal session with a source timestamp of the moment
// of the write, for the subscription tests. --event MS registers an event
// type "TestAlarmType" with an event node and triggers it every MS ms from
// its own thread: Message "alarm <n>", Severity 500.
//
// With a certificate and key it offers the secure endpoints beside None and
// asks for encrypted passwords.
//
// Prints "LISTENING <port>" once it serves; stops when its standard input
// closes or on SIGTERM. Login: admin / admin-pw; anonymous is refused
// unless --anonymous on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua/ua_server.h"

using namespace vb::ua;

namespace {

class TestAccess : public AccessControl {
 public:
  explicit TestAccess(bool anonymous) : anonymous_(anonymous) {}
  bool allow_anonymous() const override { return anonymous_; }
  StatusCode check_user(const std::string &user, const std::string &password) const override {
    return user == "admin" && password == "admin-pw" ? status::Good : status::BadUserAccessDenied;
  }
  bool user_executable(const SessionInfo &, const Node &method) const override {
    return method.id != NodeId::string(1, "Locked");
  }

 private:
  bool anonymous_;
};

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

Server *g_server = nullptr;
void on_term(int) {
  if (g_server) g_server->stop();
}

NodeId s1(const std::string &s) { return NodeId::string(1, s); }

void add_var(Server &srv, const NodeId &parent, const std::string &name, uint32_t type,
             uint8_t access_level, Variant value, NodeId data_type = {}) {
  Server::VariableSpec v;
  v.id = s1(name);
  v.browse_name = {1, name};
  v.display_name = {"en", name};
  v.description = {"en", name};
  v.data_type = data_type.is_null() ? ns0_id(type) : data_type;
  v.access_level = access_level;
  v.value = std::move(value);
  srv.add_variable(v, parent, ns0_id(ns0::HasComponent));
}

Argument arg(const std::string &name, uint32_t type) {
  Argument a;
  a.name = name;
  a.data_type = ns0_id(type);
  a.value_rank = -1;
  a.description = {"en", name};
  return a;
}

DateTime now_dt() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return DateTime{DateTime::kUnixEpoch + us * 10};
}

// Threads that change values at a fixed period until stopped. The period is
// kept from the start time, so a slow round does not push the later ones.
class Writers {
 public:
  ~Writers() { stop(); }
  void every(int period_ms, std::function<void(int64_t round)> step) {
    threads_.emplace_back([this, period_ms, step = std::move(step)] {
      const auto period = std::chrono::milliseconds(period_ms);
      auto next = std::chrono::steady_clock::now() + period;
      std::unique_lock l(mu_);
      for (int64_t round = 1;; ++round) {
        if (cv_.wait_until(l, next, [this] { return stopping_; })) return;
        l.unlock();
        step(round);
        l.lock();
        next += period;
      }
    });
  }
  void stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void write_now(Server &srv, const NodeId &node, Variant value) {
  DataValue dv;
  dv.value = std::move(value);
  dv.status = status::Good;
  dv.source_timestamp = now_dt();
  const StatusCode s = srv.write(node, dv);
  if (s != status::Good) std::fprintf(stderr, "ua_test_server: write %s failed\n", node.to_string().c_str());
}

void build(Server &srv, int bench, bool counter) {
  const uint8_t rw = access::current_read | access::current_write;
  Server::ObjectSpec obj;
  obj.id = s1("TestObject");
  obj.browse_name = {1, "TestObject"};
  obj.display_name = {"en", "TestObject"};
  obj.type_definition = ns0_id(ns0::FolderType);
  srv.add_object(obj, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes));
  const NodeId to = s1("TestObject");
  add_var(srv, to, "Test.Double", ns0::Double, rw, Variant::scalar(1.5));
  add_var(srv, to, "Test.Int32", ns0::Int32, rw, Variant::scalar(int32_t{7}));
  add_var(srv, to, "Test.ReadOnly", ns0::Int32, access::current_read, Variant::scalar(int32_t{42}));
  add_var(srv, to, "Test.String", ns0::String, access::current_read, Variant::scalar(std::string("hello")));
  if (counter) add_var(srv, to, "Test.Counter", ns0::Int32, access::current_read, Variant::scalar(int32_t{0}));

  Server::DataTypeSpec dt;
  dt.id = s1("Test.Online_enum");
  dt.browse_name = {1, "Test.Online_enum"};
  dt.display_name = {"en-US", "Test.Online_enum"};
  dt.description = {"en-US", "Test.Online_enum"};
  std::vector<EnumValueType> rows(2);
  rows[0] = {0, {"en-US", "Offline"}, {"en-US", "Offline"}};
  rows[1] = {1, {"en-US", "Online"}, {"en-US", "Online"}};
  srv.add_enumeration(dt, rows);
  add_var(srv, to, "Test.Enum", ns0::Int32, rw, Variant::scalar(int32_t{0}), s1("Test.Online_enum"));

  // The calling session's user name, from a data source.
  add_var(srv, to, "Test.Who", ns0::String, access::current_read, Variant::scalar(std::string()));
  DataSource who;
  who.read = [](const SessionInfo &s, const NodeId &, void *, DataValue &out) {
    out.value = Variant::scalar(s.internal ? std::string("(internal)") : s.user_name);
    out.status = status::Good;
    return status::Good;
  };
  srv.set_data_source(s1("Test.Who"), who);

  Server::MethodSpec concat;
  concat.id = s1("Concat");
  concat.browse_name = {1, "Concat"};
  concat.display_name = {"en", "Concat"};
  concat.input_arguments = {arg("a", ns0::String), arg("b", ns0::String)};
  concat.output_arguments = {arg("r", ns0::String)};
  concat.handler = [](const SessionInfo &, const NodeId &, const NodeId &, void *,
                      const std::vector<Variant> &in, std::vector<Variant> &out) {
    out.push_back(Variant::scalar((*in[0].values<std::string>())[0] + "|" +
                                  (*in[1].values<std::string>())[0]));
    return status::Good;
  };
  srv.add_method(concat, to, ns0_id(ns0::HasComponent));

  Server::MethodSpec blob;
  blob.id = s1("Blob");
  blob.browse_name = {1, "Blob"};
  blob.display_name = {"en", "Blob"};
  blob.input_arguments = {arg("data", ns0::ByteString)};
  blob.output_arguments = {arg("size", ns0::UInt32), arg("data", ns0::ByteString)};
  blob.handler = [](const SessionInfo &, const NodeId &, const NodeId &, void *,
                    const std::vector<Variant> &in, std::vector<Variant> &out) {
    const ByteString &b = (*in[0].values<ByteString>())[0];
    out.push_back(Variant::scalar(static_cast<uint32_t>(b.length())));
    out.push_back(Variant::scalar(b));
    return status::Good;
  };
  srv.add_method(blob, to, ns0_id(ns0::HasComponent));

  Server::MethodSpec locked;
  locked.id = s1("Locked");
  locked.browse_name = {1, "Locked"};
  locked.display_name = {"en", "Locked"};
  locked.handler = [](const SessionInfo &, const NodeId &, const NodeId &, void *,
                      const std::vector<Variant> &, std::vector<Variant> &) { return status::Good; };
  srv.add_method(locked, to, ns0_id(ns0::HasComponent));

  if (bench > 0) {
    Server::ObjectSpec b;
    b.id = s1("Bench");
    b.browse_name = {1, "Bench"};
    b.display_name = {"en", "Bench"};
    b.type_definition = ns0_id(ns0::FolderType);
    srv.add_object(b, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes));
    for (int i = 0; i < bench; ++i)
      add_var(srv, s1("Bench"), "Bench." + std::to_string(i), ns0::Double, access::current_read,
              Variant::scalar(i + 0.5));
  }
}

}  // namespace

int main(int argc, char **argv) {
  ServerConfig cfg;
  cfg.port = 0;
  cfg.host_name = "127.0.0.1";
  cfg.bind_address = "127.0.0.1";
  cfg.application_uri = "urn:vantor.bridge.test";
  cfg.application_name = {"en", "stack test server"};
  cfg.log = [](int level, const std::string &text) {
    if (level <= 5) std::fprintf(stderr, "ua_test_server: %s\n", text.c_str());
  };
  int bench = 250;
  int tick_ms = 0, counter_ms = 0, event_ms = 0;
  bool anonymous = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") cfg.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--bench") bench = std::atoi(v.c_str());
    else if (k == "--anonymous") anonymous = v == "on";
    else if (k == "--tick") tick_ms = std::atoi(v.c_str());
    else if (k == "--counter") counter_ms = std::atoi(v.c_str());
    else if (k == "--event") event_ms = std::atoi(v.c_str());
    else if (k == "--cert") cfg.certificate = ByteString::from_string(slurp(v));
    else if (k == "--key") cfg.private_key_pem = slurp(v);
    else if (k == "--trust") cfg.trusted_client_certificates.push_back(ByteString::from_string(slurp(v)));
  }
  Server srv(cfg, std::make_shared<TestAccess>(anonymous));
  if (srv.security_status() != status::Good) return 1;
  build(srv, bench, counter_ms > 0);
  NodeId alarm, message, severity;
  if (event_ms > 0) {
    Server::DataTypeSpec t;
    t.id = NodeId::numeric(1, 0);
    t.browse_name = {1, "TestAlarmType"};
    t.display_name = {"en", "TestAlarmType"};
    NodeId type;
    if (srv.add_event_type(t, &type) != status::Good || srv.add_event(type, {1, "TestAlarm"}, &alarm) != status::Good)
      return 1;
    auto field = [&](const char *name) {
      BrowsePath p;
      p.starting_node = alarm;
      p.relative_path.elements.push_back({ns0_id(ns0::HasProperty), false, true, {0, name}});
      return srv.address_space().translate(p).targets.at(0).target_id.node_id;
    };
    message = field("Message");
    severity = field("Severity");
  }
  if (srv.start() != status::Good) return 1;
  g_server = &srv;
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGPIPE, SIG_IGN);
  std::printf("LISTENING %u\n", srv.bound_port());
  std::fflush(stdout);
  // Standard input closing is the other way to stop.
  std::thread([&srv] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    srv.stop();
  }).detach();
  Writers writers;
  if (tick_ms > 0 && bench > 0) {
    std::vector<NodeId> nodes;
    for (int i = 0; i < bench; ++i) nodes.push_back(s1("Bench." + std::to_string(i)));
    writers.every(tick_ms, [&srv, nodes](int64_t round) {
      std::lock_guard g(srv.lock());
      for (std::size_t i = 0; i < nodes.size(); ++i)
        write_now(srv, nodes[i], Variant::scalar(static_cast<double>(round * 100000 + static_cast<int64_t>(i))));
    });
  }
  if (counter_ms > 0) {
    writers.every(counter_ms, [&srv](int64_t round) {
      write_now(srv, s1("Test.Counter"), Variant::scalar(static_cast<int32_t>(round)));
    });
  }
  if (event_ms > 0) {
    writers.every(event_ms, [&srv, alarm, message, severity](int64_t round) {
      DataValue text, level;
      text.value = Variant::scalar(LocalizedText{"en", "alarm " + std::to_string(round)});
      level.value = Variant::scalar(uint16_t{500});
      srv.write(message, text);
      srv.write(severity, level);
      srv.trigger_event(alarm);
    });
  }
  const StatusCode s = srv.run();
  writers.stop();
  srv.shutdown();
  return s == status::Good ? 0 : 1;
}
