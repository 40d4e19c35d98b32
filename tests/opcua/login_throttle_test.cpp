// Logins guessed from one address: after five refusals within a minute its
// attempts are refused unchecked, their answers held back by the server
// loop for a growing delay on the program clock, while other addresses log
// in at once; the refusals show in ServerDiagnosticsSummary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "opcua/hand_client.h"
#include "opcua/running_server.h"
#include "opcua/ua_server.h"
#include "opcua/ua_transport.h"
#include "support/test_support.h"
#include "platform/clock.h"

namespace vb::ua {
namespace {

// Plays tables of login attempts against a server whose time moves when the test says so.
// Bench::run sends each Step over the Peer of its address, then tells an immediate answer from a
// held one by the refusal counters, the number of password checks and the clock. A watcher session
// from another address reads those counters and logs in meanwhile, which shows that the loop is
// not blocked. The last two tests close a connection with an answer pending, and collect a held
// answer from a Server that is not started.
constexpr const char *kRight = "right-pw";
constexpr const char *kWrong = "wrong-guess";
constexpr const char *kWatcher = "127.0.0.1";  // reads the counters, logs in as "guest"

// "admin" with kRight; "guest" with "guest-pw". Counts the checks of admin.
class Accounts : public AccessControl {
 public:
  bool allow_anonymous() const override { return false; }
  StatusCode check_user(const std::string &u, const std::string &p) const override {
    // Checks of guest are left out, so the watcher and the other logins during a step do not
    // disturb the count that run() compares.
    if (u == "admin") ++admin_checks;
    return (u == "admin" && p == kRight) || (u == "guest" && p == "guest-pw") ? status::Good
                                                                               : status::BadUserAccessDenied;
  }
  // Mutable because check_user is const, and atomic because the server's thread counts while the
  // test reads.
  mutable std::atomic<int> admin_checks{0};
};

// One opc.tcp connection (None policy) over a socket bound to a loopback
// address of its own, so the server sees that address as the peer.
class Peer {
 public:
  // Connects, says hello and opens a channel, in that order. Any failure returns early with ok_
  // still false, and the destructor closes whatever socket there is.
  Peer(uint16_t port, const std::string &from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind has to come before connect, or the system would pick the source address itself. The
    // port of a stays 0, so the system chooses a free one.
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
      return;
    HelloMessage h;
    h.receive_buffer_size = h.send_buffer_size = 65535;
    h.endpoint_url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    if (!send_all(encode_hello(h)) || !next_frame(10000)) return;
    OpenSecureChannelRequest o;
    o.security_mode = MessageSecurityMode::none;
    o.requested_lifetime = 3600000;
    OpenSecureChannelResponse resp;
    // The open request goes out with channel and token ids of 0. The ids in its answer go into
    // each later request, so they must be stored before anything else is sent.
    if (answer(send(MessageType::open, o), resp, 10000) != status::Good) return;
    channel_ = resp.security_token.channel_id;
    token_id_ = resp.security_token.token_id;
    ok_ = true;
  }
  ~Peer() { close(); }
  // A copy would close the same descriptor a second time.
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // With fd_ at -1 a second close does nothing, so a test may close early and leave the rest to
    // the destructor.
    fd_ = -1;
  }

  // Sends a request; its request id.
  template <class Req>
  uint32_t send(MessageType t, Req req, const NodeId &token = {}) {
    // The request is taken by value so that its header can be filled in here. One number serves as
    // request id and handle, and the caller uses it to collect the answer later.
    req.request_header.authentication_token = token;
    req.request_header.request_handle = next_id_;
    send_all(vb::test::request_bytes(t, req, channel_, token_id_, next_id_, seq_));
    return next_id_++;
  }

  // The service result of the answer to request id, waiting up to wait_ms
  // of real time; none when it has not come. resp holds a Good response.
  template <class Resp>
  std::optional<StatusCode> answer(uint32_t id, Resp &resp, int wait_ms) {
    // A wait that runs out loses nothing: the same id can be asked for again, as run() does with 0
    // ms and then 10 s. An answer that was returned is used up.
    const auto body = wait_body(id, wait_ms);
    if (!body) return std::nullopt;
    return vb::test::answer_status(*body, resp);
  }
  std::optional<StatusCode> activation_answer(uint32_t id, int wait_ms) {
    ActivateSessionResponse resp;
    return answer(id, resp, wait_ms);
  }

  // A session of this connection, not yet activated.
  NodeId create() {
    CreateSessionRequest cs;
    cs.session_name = "throttle";
    cs.requested_session_timeout = 3600000;
    CreateSessionResponse resp;
    const uint32_t id = send(MessageType::message, cs);
    // An answer that never came compares unequal to Good, so a timeout also ends in the empty
    // NodeId.
    return answer(id, resp, 10000) == status::Good ? resp.authentication_token : NodeId{};
  }
  // Sending is split from waiting so that run() can look at the counters and move the clock while
  // the answer is still pending.
  uint32_t send_activate(const NodeId &token, const std::string &user, const std::string &password) {
    ActivateSessionRequest a;
    UserNameIdentityToken u;
    u.policy_id = "username";
    u.user_name = user;
    u.password = ByteString::from_string(password);
    a.user_identity_token = to_extension(u);
    return send(MessageType::message, a, token);
  }
  std::optional<StatusCode> activate(const NodeId &token, const std::string &user, const std::string &password) {
    return activation_answer(send_activate(token, user, password), 10000);
  }
  // A UInt32 variable read on an activated session; -1 when unreadable.
  int64_t read_count(const NodeId &token, uint32_t ns0_variable) {
    ReadRequest rq;
    ReadValueId rv;
    rv.node_id = ns0_id(ns0_variable);
    rv.attribute_id = static_cast<uint32_t>(AttributeId::value);
    rq.nodes_to_read = {rv};
    ReadResponse resp;
    if (answer(send(MessageType::message, rq, token), resp, 10000) != status::Good || resp.results.size() != 1)
      return -1;
    const DataValue &dv = resp.results[0];
    // An absent status counts as Good. The -1 can never equal a wanted count, which starts at 0,
    // so counts_reach simply tries again.
    if (dv.status.value_or(status::Good) != status::Good || !dv.value) return -1;
    const auto *v = dv.value->values<uint32_t>();
    return v && v->size() == 1 ? (*v)[0] : -1;
  }

 private:
  bool send_all(const std::vector<uint8_t> &b) {
    std::size_t off = 0;
    while (off < b.size()) {
      // send may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a signal that ends the process.
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One whole frame from the socket within wait_ms (0: only what is there).
  std::optional<std::vector<uint8_t>> next_frame(int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      // The first 8 bytes hold the frame's size at offset 4, and that size includes the header.
      // With 60 bytes buffered and a size of 28, the first 28 are returned and 32 stay for the
      // next call.
      if (in_.size() >= 8) {
        uint32_t size = 0;
        std::memcpy(&size, in_.data() + 4, 4);
        if (size >= 8 && in_.size() >= size) {
          std::vector<uint8_t> f(in_.begin(), in_.begin() + size);
          in_.erase(in_.begin(), in_.begin() + size);
          return f;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is cut off at 0 because poll takes a negative timeout as no limit. A
      // wait of 0 thus looks once without blocking, and bytes of an unfinished frame stay in in_.
      if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return std::nullopt;
      uint8_t buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the server has closed the connection.
      if (n <= 0) return std::nullopt;
      in_.insert(in_.end(), buf, buf + n);
    }
  }
  // The body of the answer to request id.
  std::optional<std::vector<uint8_t>> wait_body(uint32_t id, int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      // The store is searched before the socket, since the answer may have been read while waiting
      // for another request.
      if (auto it = bodies_.find(id); it != bodies_.end()) {
        auto b = std::move(it->second);
        bodies_.erase(it);
        return b;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto f = next_frame(static_cast<int>(std::max<int64_t>(0, left.count())));
      if (!f) return std::nullopt;
      Chunk c;
      // Answers are filed by request id, so they may arrive in any order. Each is taken to fit in
      // one chunk: a second chunk with the same id would replace the first.
      if (decode_chunk(*f, c) == status::Good) bodies_[c.request_id].assign(c.body.begin(), c.body.end());
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  uint32_t channel_ = 0, token_id_ = 0, seq_ = 1, next_id_ = 1;
  std::vector<uint8_t> in_;
  std::map<uint32_t, std::vector<uint8_t>> bodies_;
};

// What one login attempt of a table gets.
enum class Outcome {
  accepted,  // Good at once
  refused,   // BadUserAccessDenied at once, the password checked
  held,      // BadUserAccessDenied, unchecked, once the clock reaches the delay
};

// A step always tries to log in as admin. held_ms matters for held steps alone, and advance_ms is
// applied before the attempt is sent.
struct Step {
  const char *from;
  const char *password;
  Outcome expect;
  uint64_t held_ms = 0;       // the delay of a held answer
  uint64_t advance_ms = 0;    // the clock moves this much before the attempt
};

struct Case {
  const char *what;
  uint32_t table_size;
  std::vector<Step> steps;
  std::vector<std::string> throttled;  // the addresses logged as throttled, in order
};

// A server on the manual clock, the watcher's session on it, and one
// connection per address of the steps.
struct Bench {
  // Declared first, so the clock is manual before the server starts and is the last member to be
  // destroyed.
  vb::ScopedManualClock clock;
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
  std::mutex log_mu;
  std::vector<std::string> lines;
  std::unique_ptr<vb::test::RunningServer> running;
  std::unique_ptr<Peer> watcher;
  NodeId watcher_token;
  std::map<std::string, std::pair<std::unique_ptr<Peer>, NodeId>> peers;
  int64_t rejected = 0;

  explicit Bench(uint32_t table_size) {
    ServerConfig cfg = vb::test::loopback_server_config();
    cfg.login_throttle_addresses = table_size;
    // The guessing sessions stay for the minutes the cases take.
    cfg.session_activation_timeout_ms = 3600000;
    cfg.log = [this](int, const std::string &text) {
      // The server's thread adds lines while the test reads them, so both sides take log_mu.
      std::lock_guard l(log_mu);
      lines.push_back(text);
    };
    running = std::make_unique<vb::test::RunningServer>(cfg, accounts);
    running->start();
    watcher = std::make_unique<Peer>(port(), kWatcher);
    watcher_token = watcher->create();
    EXPECT_EQ(watcher->activate(watcher_token, "guest", "guest-pw"), status::Good);
  }
  ~Bench() {
    // The server loop ends before the clock goes back to the system's.
    running.reset();
  }
  uint16_t port() const { return running->srv.bound_port(); }

  std::pair<std::unique_ptr<Peer>, NodeId> &peer(const std::string &from) {
    auto &p = peers[from];
    // The connection and its session are made on first use and kept for the later steps, so a run
    // of failures comes from one session. References into the map stay valid as more addresses are
    // added.
    if (!p.first) {
      p.first = std::make_unique<Peer>(port(), from);
      EXPECT_TRUE(p.first->ok()) << from;
      p.second = p.first->create();
    }
    return p;
  }
  // Both refused-session counts as the watcher reads them, once they
  // reach want (the server counts an attempt when it serves it).
  bool counts_reach(int64_t want) {
    // The two counters come from separate reads, so both are asked again until they match within
    // one try.
    return vb::test::eventually([&] {
      return watcher->read_count(watcher_token, ns0::diagnostics_summary::SecurityRejectedSessionCount) == want &&
             watcher->read_count(watcher_token, ns0::diagnostics_summary::RejectedSessionCount) == want;
    }, std::chrono::seconds(10));
  }
  // Round trips of the watcher: every iteration of the loop that began
  // before them has ended.
  void settle() {
    for (int i = 0; i < 2; ++i) watcher->read_count(watcher_token, ns0::diagnostics_summary::RejectedSessionCount);
  }
  std::vector<std::string> throttle_lines() {
    std::lock_guard l(log_mu);
    std::vector<std::string> out;
    for (const auto &t : lines)
      if (t.find("throttled") != std::string::npos) out.push_back(t);
    return out;
  }

  void run(const Step &s, const std::string &where) {
    SCOPED_TRACE(where);
    if (s.advance_ms) (*clock).advance(static_cast<int64_t>(s.advance_ms));
    auto &[link, token] = peer(s.from);
    // Taken before the attempt is sent, because the server may check the password at any moment
    // after that.
    const int checks_before = accounts->admin_checks.load();
    const uint32_t id = link->send_activate(token, "admin", s.password);
    if (s.expect != Outcome::held) {
      const StatusCode want = s.expect == Outcome::accepted ? status::Good : status::BadUserAccessDenied;
      // The clock stands still here and the 10 s are real time, so an answer that waited for the
      // clock would not come at all.
      EXPECT_EQ(link->activation_answer(id, 10000), want);
      EXPECT_EQ(accounts->admin_checks.load(), checks_before + 1) << "the password is checked";
      // After an accepted login the expected count stays put, so the check below also proves that
      // a success is not counted as a rejection.
      if (s.expect == Outcome::refused) ++rejected;
      EXPECT_TRUE(counts_reach(rejected));
      return;
    }
    ++rejected;
    // The count shows that the attempt has been served. Moving the clock sooner could let the
    // server start the delay from the later time, and the answer would then miss its moment.
    ASSERT_TRUE(counts_reach(rejected)) << "the attempt is served";
    // Meanwhile another address logs in at once.
    Peer other(port(), kWatcher);
    const NodeId t = other.create();
    EXPECT_EQ(other.activate(t, "guest", "guest-pw"), status::Good);
    (*clock).advance(static_cast<int64_t>(s.held_ms) - 1);
    // With a delay of 1000 the clock now stands at 999. The round trips give the loop its chance
    // to answer too early, so that the look without waiting below means something.
    settle();
    EXPECT_EQ(link->activation_answer(id, 0), std::nullopt) << "answered before its time";
    (*clock).advance(1);
    // The last millisecond makes the answer due. A held step therefore moves the clock by exactly
    // held_ms, and the next step starts from there.
    EXPECT_EQ(link->activation_answer(id, 10000), status::BadUserAccessDenied) << "not answered in time";
    // This holds for steps with the right password too: they are refused although a check would
    // have passed.
    EXPECT_EQ(accounts->admin_checks.load(), checks_before) << "a throttled password is never checked";
  }
};

std::vector<Step> five_refusals(const char *from, uint64_t advance_first = 0) {
  std::vector<Step> s(5, Step{from, kWrong, Outcome::refused});
  // The other four attempts follow with the clock unmoved, so all five failures share one time.
  s[0].advance_ms = advance_first;
  return s;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each table runs on a server of its own, step by step. Afterwards the log must hold one
// throttling line per throttled address, in order, however many attempts were held.
TEST(UaLoginThrottle, AttemptsOfAnAddressWithRecentFailuresWaitAndAreRefusedUnchecked) {
  // In the cases with a table of 2, a third address pushes one out. When a fails first, then b,
  // then c, a is dropped and its right password is accepted. When a tries again after b, that held
  // attempt makes a the more recent, so d pushes out b and the delay of a goes on to 2000.
  const char *a = "127.0.0.2", *b = "127.0.0.3", *c = "127.0.0.4", *d = "127.0.0.5";
  // Delays run 1, 2, 4, 8 and 16 s, then 30 s where doubling would give 32. The last held attempt
  // is 30 s old when its answer comes, and 30 s more complete the quiet minute. In the second case
  // failures fall at 0, 30 (three) and 60 s. The first has expired by then, so four count and the
  // right password passes. One more failure makes five, which also shows that a success does not
  // clear the count.
  const Case cases[] = {
      {"delays double up to 30 s; a right password is refused too; a quiet minute lifts it", 1024,
       five_refusals(a) + std::vector<Step>{{a, kWrong, Outcome::held, 1000},
                                            {a, kRight, Outcome::held, 2000},
                                            {a, kWrong, Outcome::held, 4000},
                                            {a, kWrong, Outcome::held, 8000},
                                            {a, kWrong, Outcome::held, 16000},
                                            {a, kRight, Outcome::held, 30000},
                                            {a, kWrong, Outcome::held, 30000},
                                            // 30 s since the last attempt came: still throttled
                                            {a, kRight, Outcome::held, 30000},
                                            {a, kRight, Outcome::accepted, 0, 30000}},
       {a}},
      {"only failures within the last minute count", 1024,
       std::vector<Step>{{a, kWrong, Outcome::refused},
                         {a, kWrong, Outcome::refused, 0, 30000},
                         {a, kWrong, Outcome::refused},
                         {a, kWrong, Outcome::refused},
                         {a, kWrong, Outcome::refused, 0, 30000},  // the first is a minute old
                         {a, kRight, Outcome::accepted},
                         {a, kWrong, Outcome::refused},
                         {a, kRight, Outcome::held, 1000}},
       {a}},
      {"each address has its own count and its own log line", 1024,
       five_refusals(a) + std::vector<Step>{{b, kRight, Outcome::accepted}, {a, kRight, Outcome::held, 1000}} +
           five_refusals(b) +
           std::vector<Step>{{b, kRight, Outcome::held, 1000},
                             {a, kRight, Outcome::held, 2000},
                             {b, kRight, Outcome::held, 2000}},
       {a, b}},
      {"a full table forgets the address whose last failure is oldest", 2,
       five_refusals(a) + std::vector<Step>{{a, kRight, Outcome::held, 1000},
                                            {b, kWrong, Outcome::refused, 0, 1},
                                            {c, kWrong, Outcome::refused, 0, 1},
                                            {a, kRight, Outcome::accepted}},
       {a}},
      {"a full table keeps an address failing more recently", 2,
       five_refusals(a) + std::vector<Step>{{b, kWrong, Outcome::refused, 0, 1},
                                            {a, kRight, Outcome::held, 1000, 1},
                                            {d, kWrong, Outcome::refused, 0, 1},
                                            {a, kRight, Outcome::held, 2000}},
       {a}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Bench bench(k.table_size);
    for (std::size_t i = 0; i < k.steps.size(); ++i) {
      bench.run(k.steps[i], "step " + std::to_string(i));
      // A failed ASSERT leaves run() but not this loop. Stopping here keeps later steps from
      // running on a clock and counters that are already off.
      if (::testing::Test::HasFatalFailure()) return;
    }
    const auto logged = bench.throttle_lines();
    // Fatal on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(logged.size(), k.throttled.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_NE(logged[i].find(k.throttled[i]), std::string::npos) << logged[i];
      // The line names the address but must not name the account that was tried.
      EXPECT_EQ(logged[i].find("admin"), std::string::npos) << logged[i];
    }
    // Taken after throttle_lines(), which locks the same mutex itself; holding it earlier would
    // deadlock.
    std::lock_guard l(bench.log_mu);
    for (const auto &t : bench.lines) {
      // Every logged line is searched here, not just the throttling ones: neither password may
      // appear in any of them.
      EXPECT_EQ(t.find(kWrong), std::string::npos) << t;
      EXPECT_EQ(t.find(kRight), std::string::npos) << t;
    }
  }
}

TEST(UaLoginThrottle, AHeldAnswerOfAClosedConnectionIsDropped) {
  Bench bench(1024);
  for (const Step &s : five_refusals("127.0.0.2")) bench.run(s, "refusal");
  {
    auto &[link, token] = bench.peer("127.0.0.2");
    link->send_activate(token, "admin", kRight);
    // Five refusals and this held attempt make 6. Waiting for the count ensures that an answer is
    // really pending when the connection closes.
    ASSERT_TRUE(bench.counts_reach(6));
    link->close();
  }
  // The watcher's connection is the one that remains. The clock must not move before the server
  // has dropped the other, or the answer would fall due while its connection still exists.
  EXPECT_TRUE(vb::test::eventually([&] { return bench.running->srv.connection_count() == 1; }));
  (*bench.clock).advance(1000);
  bench.settle();
  Peer other(bench.port(), kWatcher);
  const NodeId t = other.create();
  // A new login after the due time shows that the loop still serves others.
  EXPECT_EQ(other.activate(t, "guest", "guest-pw"), status::Good);
}

TEST(UaLoginThrottle, ALoopbackConnectionGetsItsHeldAnswerFromFeedOnceDue) {
  vb::ScopedManualClock clock;
  ServerConfig cfg = vb::test::loopback_server_config();
  // One failure is enough to throttle, so the second attempt below is already held.
  cfg.login_failures = 1;
  // start() is not called, so no loop runs in the background and held answers come out when the
  // test asks for them.
  Server srv(cfg, std::make_shared<Accounts>());
  vb::test::Link link(srv, "192.0.2.7");
  const NodeId token = link.create();
  EXPECT_EQ(link.activate(token, "admin", kWrong), status::BadUserAccessDenied) << "answered at once";
  // The link reports BadConnectionClosed when no answer has come. The connection itself is still
  // there, as the same link yields the refusal later, even though the password is right.
  EXPECT_EQ(link.activate(token, "admin", kRight), status::BadConnectionClosed) << "held back";
  ActivateSessionResponse resp;
  (*clock).advance(999);
  // At 999 ms the answer is still withheld; one more millisecond completes the first delay of
  // 1000.
  EXPECT_EQ(link.collect(resp), status::BadConnectionClosed) << "not yet";
  (*clock).advance(1);
  EXPECT_EQ(link.collect(resp), status::BadUserAccessDenied);
}

}  // namespace
}  // namespace vb::ua
