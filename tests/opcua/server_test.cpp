// The server and client of the stack in one process, on loopback: sessions
// as data sources and handlers see them, the internal session, node ids,
// the loop's threading, expiry, renewal, timeouts and malformed input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "opcua/ua_client.h"
#include "opcua/running_server.h"
#include "opcua/ua_server.h"
#include "platform/clock.h"
#include "support/test_support.h"

using namespace vb::ua;

namespace {

// The server-side set-up and the client calls both build their ids here, so a node added as "V" is
// reached as ns=1;s=V.
NodeId s1(const std::string &s) { return NodeId::string(1, s); }

// Admits an anonymous session and one user, admin with pw. Any other pair is answered
// BadUserAccessDenied, so a test can pick either kind of session by how it calls connect.
class Accounts : public AccessControl {
 public:
  bool allow_anonymous() const override { return true; }
  StatusCode check_user(const std::string &u, const std::string &p) const override {
    return u == "admin" && p == "pw" ? status::Good : status::BadUserAccessDenied;
  }
};

ServerConfig test_config() { return vb::test::loopback_server_config(); }

// The loopback server with the tests' accounts and node builders.
struct Running : vb::test::RunningServer {
  // The configuration is taken by value, so a test can shorten time-outs in its own copy before
  // the server exists. Each server gets an Accounts of its own.
  explicit Running(ServerConfig cfg = test_config())
      : RunningServer(std::move(cfg), std::make_shared<Accounts>()) {}

  // Has to run before add_double and add_method, which hang their nodes below Obj and assert that
  // this worked. A failed ASSERT_EQ returns from the helper, not from the test that called it.
  void add_test_object() {
    Server::ObjectSpec o;
    o.id = s1("Obj");
    o.browse_name = {1, "Obj"};
    o.display_name = {"en", "Obj"};
    ASSERT_EQ(srv.add_object(o, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes)), status::Good);
  }
  // The variant made from a double has to agree with the declared data type Double. The level is a
  // mask of access bits, such as current_read | current_write.
  void add_double(const std::string &name, uint8_t level, double value) {
    Server::VariableSpec v;
    v.id = s1(name);
    v.browse_name = {1, name};
    v.data_type = ns0_id(ns0::Double);
    v.access_level = level;
    v.value = Variant::scalar(value);
    ASSERT_EQ(srv.add_variable(v, s1("Obj"), ns0_id(ns0::HasComponent)), status::Good);
  }
  // Without a third argument the method is declared as taking no input. The handler is moved into
  // the spec, so whatever it captures by reference must live as long as calls can arrive.
  void add_method(const std::string &name, MethodHandler h, std::vector<Argument> in = {}) {
    Server::MethodSpec m;
    m.id = s1(name);
    m.browse_name = {1, name};
    m.input_arguments = std::move(in);
    m.handler = std::move(h);
    ASSERT_EQ(srv.add_method(m, s1("Obj"), ns0_id(ns0::HasComponent)), status::Good);
  }
};

// Reads a one-element variant. Another element type, or any count but one, gives T{} and not a
// failure, so an expected value should differ from T{}: an array of two doubles reads as 0.0.
template <class T>
T scalar_of(const Variant &v) {
  const auto *p = v.values<T>();
  return p && p->size() == 1 ? (*p)[0] : T{};
}

Argument string_arg(const char *name) {
  Argument a;
  a.name = name;
  a.data_type = ns0_id(ns0::String);
  return a;
}

// A gate a handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  // Runs in the handler. It announces itself first and then blocks. The wait gives up the mutex,
  // so release() can take it, and the predicate lets a handler that comes after release() pass
  // straight through.
  void wait_inside() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  // Runs in the test. True means the handler is inside and, until release(), still held there.
  // False means it did not arrive within ten seconds of real time, so a broken call fails the test
  // and doesn't hang it.
  bool wait_entered() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; });
  }
  // Nothing sets open back to false, so a gate serves once: after this call every later
  // wait_inside() returns at once.
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

// Each callback files the session it was handed. The client's operations come first and the
// server's own read and write second, so index 0 is the remote session and index 1 the internal
// one.
TEST(UaServer, DataSourcesAndHandlersSeeTheCallingSession) {
  Running r;
  r.add_test_object();
  r.add_double("Seen", access::current_read | access::current_write, 0);
  // The server's loop has a thread of its own, so the callbacks and the checks at the end share
  // these vectors under one mutex.
  std::mutex mu;
  std::vector<SessionInfo> reads, writes, calls;
  DataSource ds;
  ds.read = [&](const SessionInfo &s, const NodeId &, void *, DataValue &out) {
    std::lock_guard l(mu);
    reads.push_back(s);
    out.value = Variant::scalar(1.0);
    return status::Good;
  };
  // The application's data sources ignore the internal session.
  ds.write = [&](const SessionInfo &s, const NodeId &, void *, const DataValue &) {
    std::lock_guard l(mu);
    writes.push_back(s);
    return status::Good;
  };
  // The variable must exist before a source can be attached to it. From here on reads and writes
  // of Seen go to the two callbacks.
  ASSERT_EQ(r.srv.set_data_source(s1("Seen"), ds), status::Good);
  r.add_method("Who", [&](const SessionInfo &s, const NodeId &, const NodeId &, void *,
                          const std::vector<Variant> &, std::vector<Variant> &out) {
    std::lock_guard l(mu);
    calls.push_back(s);
    // The handler sends the caller's name back as its output, so the client can check which user
    // the server took it for.
    out.push_back(Variant::scalar(s.user_name));
    return status::Good;
  });
  r.start();

  Client c;
  ASSERT_EQ(c.connect(r.url(), "admin", "pw"), status::Good);
  Variant v;
  ASSERT_EQ(c.read_value(s1("Seen"), v), status::Good);
  ASSERT_EQ(c.write_value(s1("Seen"), Variant::scalar(2.0)), status::Good);
  std::vector<Variant> out;
  ASSERT_EQ(c.call(s1("Obj"), s1("Who"), {}, out), status::Good);
  EXPECT_EQ(scalar_of<std::string>(out.at(0)), "admin");
  DataValue dv;
  // The same two operations through the server object, without a client. They reach the same data
  // source but under the internal session.
  ASSERT_EQ(r.srv.read(s1("Seen"), dv), status::Good);
  ASSERT_EQ(r.srv.write(s1("Seen"), DataValue{Variant::scalar(3.0)}), status::Good);

  // Taken only now, when all operations are done: the callbacks lock the same mutex, so holding it
  // during a read or a call would block them.
  std::lock_guard l(mu);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].user_name, "admin");
  EXPECT_FALSE(reads[0].internal);
  EXPECT_TRUE(reads[1].internal);
  // The internal session has an id as well, in guid form. The next check ties the read and the
  // call of one client to a single session id.
  EXPECT_EQ(reads[1].session_id.type(), vb::NodeIdType::guid);
  EXPECT_EQ(reads[0].session_id, calls.at(0).session_id);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_FALSE(writes[0].internal);
  EXPECT_TRUE(writes[1].internal);
}

// Ro grants clients reading only, yet the server's own write goes through and stores value, status
// and timestamp together. Type and node checks still apply to it.
TEST(UaServer, InternalSessionWritesWholeDataValuesPastAccessLevels) {
  Running r;
  r.add_test_object();
  r.add_double("Ro", access::current_read, 1.0);
  r.start();

  DataValue in;
  in.value = Variant::scalar(4.5);
  // A status other than Good and a fixed source time are set so that the client's read can tell a
  // whole stored DataValue from a bare value.
  in.status = status::UncertainLastUsableValue;
  in.source_timestamp = DateTime::from_unix_ms(1'700'000'000'000);
  ASSERT_EQ(r.srv.write(s1("Ro"), in), status::Good);
  // An Int32 does not fit a Double variable, even for the internal session. The refused write
  // leaves 4.5 in place, as the read further down shows.
  EXPECT_EQ(r.srv.write(s1("Ro"), DataValue{Variant::scalar(int32_t{1})}), status::BadTypeMismatch);
  EXPECT_EQ(r.srv.write(s1("Nope"), in), status::BadNodeIdUnknown);

  Client c;
  ASSERT_EQ(c.connect(r.url()), status::Good);  // anonymous
  // The value has the right type, so the access level is what refuses it.
  EXPECT_EQ(c.write_value(s1("Ro"), Variant::scalar(2.0)), status::BadNotWritable);
  ReadValueId rv;
  rv.node_id = s1("Ro");
  std::vector<DataValue> got;
  // Only the source timestamp is asked for, so the server timestamp must be missing from the
  // answer, as the last check of this test demands.
  ASSERT_EQ(c.read({rv}, got, TimestampsToReturn::source), status::Good);
  EXPECT_EQ(scalar_of<double>(*got[0].value), 4.5);
  EXPECT_EQ(got[0].status, status::UncertainLastUsableValue);
  EXPECT_EQ(got[0].source_timestamp, in.source_timestamp);
  EXPECT_FALSE(got[0].server_timestamp);
}

TEST(UaServer, RequestedAndReservedIdsAreNeverAssigned) {
  Running r;
  const NodeId advance = NodeId::numeric(0, 50000);
  // Reserved before any node is added, so that no id the server picks by itself can take it. The
  // reservation does not stop the application from using the id: add_object below asks for it and
  // succeeds.
  r.srv.reserve_id(advance);
  r.add_test_object();
  // Data types and their EnumValues, properties of methods: assigned ids.
  NodeId type, prop;
  Server::DataTypeSpec dt;
  // The null id, i=0 in namespace 0, asks the server to choose. It reports its choices for the
  // type and its EnumValues property through the last two arguments of add_enumeration.
  dt.id = NodeId::numeric(0, 0);
  dt.browse_name = {0, "E"};
  ASSERT_EQ(r.srv.add_enumeration(dt, {{0, {"en-US", "a"}, {"en-US", "a"}}}, &type, &prop), status::Good);
  EXPECT_NE(type, advance);
  EXPECT_NE(prop, advance);
  Server::ObjectSpec o;
  o.id = advance;
  o.browse_name = {1, "Advance"};
  ASSERT_EQ(r.srv.add_object(o, s1("Obj"), ns0_id(ns0::Organizes)), status::Good);
  // The same spec a second time: an id that is in use is refused, not replaced by a free one.
  EXPECT_EQ(r.srv.add_object(o, s1("Obj"), ns0_id(ns0::Organizes)), status::BadNodeIdExists);
  Server::MethodSpec m;
  m.id = s1("ReadCfg");
  m.browse_name = {1, "ReadCfg"};
  m.input_arguments = {string_arg("name")};
  m.handler = [](const SessionInfo &, const NodeId &, const NodeId &, void *,
                 const std::vector<Variant> &in, std::vector<Variant> &out) {
    out.push_back(Variant::scalar("cfg of " + scalar_of<std::string>(in[0])));
    return status::Good;
  };
  // The method becomes a component of the Advance object and not of Obj. The two calls at the end
  // differ only in which of these objects they name.
  ASSERT_EQ(r.srv.add_method(m, advance, ns0_id(ns0::HasComponent)), status::Good);
  r.start();

  Client c;
  ASSERT_EQ(c.connect(r.url()), status::Good);
  std::vector<Variant> out;
  ASSERT_EQ(c.call(advance, s1("ReadCfg"), {Variant::scalar(std::string("x"))}, out), status::Good);
  EXPECT_EQ(scalar_of<std::string>(out.at(0)), "cfg of x");
  // The method is reached only through the object that has it.
  EXPECT_EQ(c.call(s1("Obj"), s1("ReadCfg"), {Variant::scalar(std::string("x"))}, out),
            status::BadMethodInvalid);
}

TEST(UaServer, EndpointsAndServersCarryTheApplicationIdentity) {
  Running r;
  r.start();
  Client c;
  std::vector<EndpointDescription> eps;
  // Asked before connect(), so the endpoint list is available without a session.
  ASSERT_EQ(c.get_endpoints(r.url(), eps), status::Good);
  ASSERT_FALSE(eps.empty());
  for (const auto &e : eps) {
    EXPECT_EQ(e.server.application_uri, "urn:test:server");
    EXPECT_EQ(e.server.application_name.text, "000000(EMS)");
    // The endpoint has to repeat the URL the client used, since a client may connect to what it
    // finds here.
    EXPECT_EQ(e.endpoint_url, r.url());
  }
  ASSERT_EQ(c.connect(r.url()), status::Good);
  FindServersRequest fs;
  FindServersResponse fr;
  ASSERT_EQ(c.request(fs, fr), status::Good);
  ASSERT_EQ(fr.servers.size(), 1u);
  EXPECT_EQ(fr.servers[0].application_uri, "urn:test:server");
  Variant v;
  ASSERT_EQ(c.read_value(ns0_id(ns0::Server_ServerArray), v), status::Good);
  // A null pointer would mean the value isn't an array of strings. Stopping here protects the
  // dereference in the next line.
  ASSERT_NE(v.values<std::string>(), nullptr);
  EXPECT_EQ(v.values<std::string>()->at(0), "urn:test:server");
  ASSERT_EQ(c.read_value(ns0_id(ns0::Server_NamespaceArray), v), status::Good);
  // Two entries: namespace 0, which belongs to the standard, and namespace 1, where the tests'
  // string ids live.
  EXPECT_EQ(v.values<std::string>()->size(), 2u);
}

TEST(UaServer, APortInUseIsFatalAndStopEndsTheLoop) {
  Running first;
  first.start();
  ServerConfig cfg = test_config();
  // Copies the port the first server really holds, so the second bind is certain to collide.
  cfg.port = first.srv.bound_port();
  Server second(cfg);
  EXPECT_EQ(second.start(), status::BadResourceUnavailable);
  // run() reports the same failure and returns. It does not enter a loop without a listening
  // socket.
  EXPECT_EQ(second.run(), status::BadResourceUnavailable);
  first.srv.stop();
  // The join returns only if stop(), called from this thread, ended the loop. It also has to come
  // before result is read, because the other thread writes it.
  first.thread.join();
  EXPECT_EQ(first.result, status::Good);
}

TEST(UaServer, AMethodHandlerHoldsNoLockAndItsTimeExpiresNothing) {
  // Declared before the server and the clients, so the manual clock is in place when they are
  // built and outlives them.
  vb::ScopedManualClock clock;
  ServerConfig cfg = test_config();
  // Together with the session timeout of 10000 ms below, this sets the limits that the 60000 ms
  // spent in the handler must exceed.
  cfg.max_channel_lifetime_ms = 20000;
  Running r(cfg);
  r.add_test_object();
  r.add_double("V", access::current_read, 1.0);
  Gate gate;
  r.add_method("Long", [&](const SessionInfo &, const NodeId &, const NodeId &, void *,
                           const std::vector<Variant> &, std::vector<Variant> &) {
    gate.wait_inside();
    return status::Good;
  });
  r.start();

  ClientConfig cc;
  cc.session_timeout_ms = 10000;
  Client caller(cc), other(cc);
  ASSERT_EQ(caller.connect(r.url()), status::Good);
  ASSERT_EQ(other.connect(r.url()), status::Good);
  // The call blocks until the gate opens, so it needs a thread of its own while the test goes on.
  std::thread t([&] {
    std::vector<Variant> out;
    EXPECT_EQ(caller.call(s1("Obj"), s1("Long"), {}, out), status::Good);
  });
  ASSERT_TRUE(gate.wait_entered());
  // Other threads reach the server while the handler runs.
  DataValue dv;
  // The handler is still at the gate here. If the server held a lock around it, this read could
  // not return.
  EXPECT_EQ(r.srv.read(s1("V"), dv), status::Good);
  // A minute passes inside the handler: longer than the sessions' timeout
  // and the channels' lifetime.
  (*clock).advance(60000);
  gate.release();
  t.join();
  Variant v;
  // This client was idle for the whole minute, six times its session timeout, and its session must
  // still be there: time the loop spent in a handler does not count against it.
  EXPECT_EQ(other.read_value(s1("V"), v), status::Good);
  EXPECT_EQ(caller.read_value(s1("V"), v), status::Good);
  EXPECT_EQ(r.srv.session_count(), 2u);
}

TEST(UaServer, SessionsWithoutActivityExpire) {
  vb::ScopedManualClock clock;
  Running r;
  r.add_test_object();
  r.add_double("V", access::current_read, 1.0);
  r.start();
  ClientConfig cc;
  // Traced on the manual clock: a read at 9000 ms restarts the count, at 18000 only 9000 have
  // passed since then, and at 20000 it is 11000, which is over the timeout.
  cc.session_timeout_ms = 10000;
  Client c(cc);
  ASSERT_EQ(c.connect(r.url()), status::Good);
  ASSERT_EQ(r.srv.session_count(), 1u);
  (*clock).advance(9000);
  Variant v;
  ASSERT_EQ(c.read_value(s1("V"), v), status::Good);  // activity keeps it
  (*clock).advance(9000);
  EXPECT_EQ(r.srv.session_count(), 1u);
  (*clock).advance(2000);
  // Expiry happens on the server's loop and not inside advance(), so the count has to be polled.
  EXPECT_TRUE(vb::test::eventually([&] { return r.srv.session_count() == 0; }));
  // The client is not told when its session ends. It finds out from the answer to its next
  // request.
  EXPECT_EQ(c.read_value(s1("V"), v), status::BadSessionIdInvalid);
}

TEST(UaServer, AHandlerMayCallAnotherServerWithTheClient) {
  Running b;
  b.add_test_object();
  b.add_method("Echo",
               [](const SessionInfo &, const NodeId &, const NodeId &, void *, const std::vector<Variant> &in,
                  std::vector<Variant> &out) {
                 out = in;
                 return status::Good;
               },
               {string_arg("s")});
  // Server b has its own loop thread, so it can answer while a's loop is busy inside Forward.
  b.start();
  Running a;
  a.add_test_object();
  const std::string b_url = b.url();
  a.add_method("Forward", [&](const SessionInfo &, const NodeId &, const NodeId &, void *,
                              const std::vector<Variant> &in, std::vector<Variant> &out) {
    // A new client for each call, closed over nothing but the handler's scope. Its connect and
    // call block the handler until b has answered.
    Client peer;
    // A failure to reach b becomes the status of Forward itself, so the outer caller sees why it
    // failed.
    if (StatusCode s = peer.connect(b_url, "admin", "pw"); s != status::Good) return s;
    return peer.call(s1("Obj"), s1("Echo"), in, out);
  }, {string_arg("s")});
  a.start();

  Client c;
  ASSERT_EQ(c.connect(a.url()), status::Good);
  std::vector<Variant> out;
  // "hop" travels from c to Forward on a, from there to Echo on b, and back through both output
  // lists.
  ASSERT_EQ(c.call(s1("Obj"), s1("Forward"), {Variant::scalar(std::string("hop"))}, out), status::Good);
  EXPECT_EQ(scalar_of<std::string>(out.at(0)), "hop");
}

TEST(UaServer, MalformedTransportInputGetsAnErrorAndAClose) {
  // The server is never started. Its input is handed to feed() on this thread, so no socket or
  // timing plays a part.
  Server srv(test_config(), std::make_shared<Accounts>());
  HelloMessage good;
  good.receive_buffer_size = good.send_buffer_size = 65535;
  HelloMessage tiny = good;
  tiny.receive_buffer_size = 1024;
  ChannelLimits l;
  l.send_chunk_size = 65535;
  // Builds one frame with a chosen type, policy and channel. The body is an
  // OpenSecureChannelRequest in each case, small enough for a single chunk, so frames.at(0) is the
  // whole message.
  auto chunk = [&](MessageType t, const std::string &policy, uint32_t channel) {
    ChunkSpec spec;
    spec.type = t;
    spec.channel_id = channel;
    spec.security_policy_uri = policy;
    uint32_t seq = 1;
    std::vector<std::vector<uint8_t>> frames;
    Writer w;
    encode_message(w, OpenSecureChannelRequest{});
    encode_chunks(spec, w.bytes(), l, seq, frames, status::BadRequestTooLarge);
    return frames.at(0);
  };
  // An eight-byte header and 70000 bytes, 70008 in all, against a negotiated 65535. The size field
  // at offset 4 states the true length, so the size is what must be refused.
  std::vector<uint8_t> huge(8 + 70000, 0);
  std::memcpy(huge.data(), "MSGF", 4);
  const uint32_t huge_size = static_cast<uint32_t>(huge.size());
  std::memcpy(huge.data() + 4, &huge_size, 4);
  struct Case {
    const char *name;
    std::vector<std::vector<uint8_t>> input;
    StatusCode error;
  } cases[] = {
      {"no HEL first", {chunk(MessageType::open, kSecurityPolicyNone, 0)}, status::BadTcpMessageTypeInvalid},
      {"buffers below the minimum", {encode_hello(tiny)}, status::BadTcpNotEnoughResources},
      {"chunk beyond the negotiated size", {encode_hello(good), huge}, status::BadTcpMessageTooLarge},
      {"another security policy",
       {encode_hello(good), chunk(MessageType::open, "http://opcfoundation.org/UA/SecurityPolicy#Basic256", 0)},
       status::BadSecurityPolicyRejected},
      {"MSG before OPN", {encode_hello(good), chunk(MessageType::message, "", 7)}, status::BadSecureChannelIdInvalid},
      {"unknown type", {encode_hello(good), {'X', 'Y', 'Z', 'F', 8, 0, 0, 0}}, status::BadTcpMessageTypeInvalid},
      {"second HEL", {encode_hello(good), encode_hello(good)}, status::BadTcpMessageTypeInvalid},
  };
  for (const auto &c : cases) {
    // A fresh connection for each case, so no state is left from the one before.
    auto conn = srv.open_loopback();
    std::vector<uint8_t> out;
    bool open = true;
    // Only the answer to the last piece is kept: a good HEL leaves the connection open, and the
    // piece after it must close it.
    for (const auto &in : c.input) open = srv.feed(*conn, in, out);
    EXPECT_FALSE(open) << c.name;
    // The last frame sent is the ERR.
    ASSERT_GE(out.size(), 16u) << c.name;
    // Steps from frame to frame until one ends where the output ends. After a good HEL the ACK
    // comes first, 28 bytes, and off moves to 28. With no HEL accepted the ERR stands alone and
    // off stays 0.
    std::size_t off = 0;
    MessageHeader h;
    StatusCode e;
    while (peek_header(std::span<const uint8_t>(out).subspan(off), h, e, 0) && off + h.size < out.size())
      off += h.size;
    ASSERT_EQ(h.type, MessageType::error) << c.name;
    ErrorMessage em;
    // The eight bytes skipped are the frame header. The rest is the error code and the reason
    // text.
    ASSERT_EQ(decode_error(std::span<const uint8_t>(out).subspan(off + 8, h.size - 8), em), status::Good);
    EXPECT_EQ(em.error, c.error) << c.name << ": " << status_text(em.error);
  }
}

TEST(UaClient, RenewsTheChannelBeforeItsTokenExpires) {
  vb::ScopedManualClock clock;
  ServerConfig cfg = test_config();
  // Lowers the server's floor so that the 4000 ms the client asks for can stand.
  cfg.min_channel_lifetime_ms = 1000;
  Running r(cfg);
  r.add_test_object();
  r.add_double("V", access::current_read, 1.0);
  r.start();
  ClientConfig cc;
  cc.secure_channel_lifetime_ms = 4000;  // the server closes it after 5 s without renewal
  Client c(cc);
  ASSERT_EQ(c.connect(r.url()), status::Good);
  Variant v;
  // Six steps of 3100 ms make 18600 ms, well beyond one token's life. Each step alone stays below
  // 4000, so a client that renews in every round never holds an expired token.
  for (int i = 0; i < 6; ++i) {
    (*clock).advance(3100);
    // Gives the client a turn to renew without a request of its own. The read after it then has to
    // work on the renewed channel.
    ASSERT_EQ(c.run_iterate(10), status::Good) << i;
    ASSERT_EQ(c.read_value(s1("V"), v), status::Good) << i;
  }
  EXPECT_EQ(r.srv.connection_count(), 1u);
}

TEST(UaClient, ARequestTimeoutLeavesTheLinkUsable) {
  Running r;
  r.add_test_object();
  r.add_double("V", access::current_read, 1.0);
  Gate gate;
  r.add_method("Slow", [&](const SessionInfo &, const NodeId &, const NodeId &, void *,
                           const std::vector<Variant> &, std::vector<Variant> &out) {
    gate.wait_inside();
    out.push_back(Variant::scalar(std::string("late")));
    return status::Good;
  });
  r.start();
  ClientConfig cc;
  // Real time, as this test sets no manual clock. The gate stays shut until the call has given up,
  // so the time-out is certain.
  cc.request_timeout_ms = 300;
  Client c(cc);
  ASSERT_EQ(c.connect(r.url()), status::Good);
  std::vector<Variant> out;
  EXPECT_EQ(c.call(s1("Obj"), s1("Slow"), {}, out), status::BadTimeout);
  gate.release();
  EXPECT_EQ(c.connection_status(), status::Good);
  Variant v;
  ASSERT_EQ(c.read_value(s1("V"), v), status::Good);  // the late answer is dropped
  // The value is that of V and not "late", so the answer was matched to its own request.
  EXPECT_EQ(scalar_of<double>(v), 1.0);
}

TEST(UaClient, AResponseLargerThanTheClientTakesIsAFault) {
  Running r;
  r.add_test_object();
  r.start();
  ClientConfig cc;
  cc.limits.max_message_size = 64 * 1024;
  Client c(cc);
  ASSERT_EQ(c.connect(r.url()), status::Good);
  // About 85 kB of answers: 5000 browse names "BuildInfo".
  std::vector<ReadValueId> nodes(5000);
  for (auto &n : nodes) {
    n.node_id = ns0_id(ns0::Server_ServerStatus_BuildInfo);
    n.attribute_id = static_cast<uint32_t>(AttributeId::browse_name);
  }
  std::vector<DataValue> out;
  EXPECT_EQ(c.read(nodes, out), status::BadResponseTooLarge);
  EXPECT_EQ(c.connection_status(), status::Good);
  // The same request with 100 nodes, about 1.7 kB of answers, goes through on the same connection.
  nodes.resize(100);
  EXPECT_EQ(c.read(nodes, out), status::Good);
}

// Between requests the loop waits as long as its caller lets it: a wake
// from another thread ends the wait (also one that came before it began),
// and a connection that never says hello is closed at its time-out however
// long the wait was allowed to be.
TEST(ServerLoop, ALongWaitEndsOnAWakeAndAtTheNextTimeOut) {
  ServerConfig cfg = vb::test::loopback_server_config();
  cfg.hello_timeout_ms = 300;
  Server srv(cfg);
  ASSERT_EQ(srv.start(), status::Good);
  std::atomic<bool> returned{false};
  // Sent while nobody is waiting yet. It has to be remembered, or the 60 s wait that follows would
  // run its full length.
  srv.wake();
  std::thread once([&] {
    srv.run_iterate(60'000);
    returned = true;
  });
  once.join();  // a hang here is the fault: the wake was lost
  EXPECT_TRUE(returned);

  // A plain socket, since the client would send its hello by itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.bound_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) srv.run_iterate(60'000);
  });
  pollfd p{fd, POLLIN, 0};
  // The bound lies well above the 300 ms time-out and well below the 60 s wait, so a close seen
  // here can't come from the wait simply running out.
  const int ready = ::poll(&p, 1, 10'000);  // a bound on a hang
  char byte = 0;
  EXPECT_EQ(ready, 1) << "the silent connection is still open 10 s on";
  if (ready == 1) {
    // Zero bytes from recv means the peer closed the connection in order, without sending anything
    // first.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed by the server";
  }
  // Set before the wake. The other way round, the loop could wake, still read false and go into
  // another 60 s wait.
  stop = true;
  srv.wake();
  loop.join();
  ::close(fd);
  srv.shutdown();
}

TEST(UaServer, AClientThatRequiresASecureChannelRefusesAServerOfferingNone) {
  Running r;
  r.start();
  ClientConfig cc;
  cc.require_secure_channel = true;
  Client strict(cc);
  // The name and password are right, so the refusal rests on the missing security alone. The
  // second client shows that the same server takes them when nothing more is required.
  EXPECT_EQ(strict.connect(r.url(), "admin", "pw"), status::BadSecurityPolicyRejected);
  EXPECT_NE(strict.connection_status(), status::Good);
  Client plain;
  EXPECT_EQ(plain.connect(r.url(), "admin", "pw"), status::Good);
}
