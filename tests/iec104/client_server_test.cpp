// The engine's controlling station against its controlled station on
// loopback, timed on the injected clock. A tap between them records every
// APDU in both directions, so the tests see the S-frames and TESTFR frames
// on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "iec104/apci.h"
#include "platform/clock.h"
#include "platform/worker.h"
#include "station_rig.h"

namespace vb::test::iec104 {
namespace {

enum class Dir { ToServer, ToClient };

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A socket listening on a free loopback port (into port).
UniqueFd loopback_listener(int backlog, uint16_t &port) {
  // Binding to port 0 lets the kernel pick a free port, so tests do not collide on a fixed number.
  // getsockname then overwrites the address with the one really bound, from which the port is
  // read.
  UniqueFd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(l.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l.get(), backlog), 0);
  getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

// A TCP relay on a free loopback port to target, recording the APDUs each
// way. One connection.
class Tap {
 public:
  // The socket already listens before the worker starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until relay accepts it.
  explicit Tap(uint16_t target) : target_(target), listen_(loopback_listener(1, port_)) {
    worker_.start("iec104_tap", [this](std::stop_token st) { relay(st); });
  }
  uint16_t port() const { return port_; }

  // The APDUs seen going dir whose format is f (and, for U, function u).
  std::vector<Apdu> frames(Dir dir, Format f) const {
    // Returns copies taken under the lock, because the relay thread keeps adding to seen_. saw_s
    // and count_u go through here and must not take mu_ themselves, as std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard lk(mu_);
    std::vector<Apdu> out;
    for (const auto &[d, a] : seen_)
      if (d == dir && a.format == f) out.push_back(a);
    return out;
  }
  // The match is exact: an S-frame that acknowledges a higher number does not count as having
  // acknowledged nr.
  bool saw_s(Dir dir, uint16_t nr) const {
    for (const Apdu &a : frames(dir, Format::S))
      if (a.recv_seq == nr) return true;
    return false;
  }
  int count_u(Dir dir, UFunction fn) const {
    int n = 0;
    for (const Apdu &a : frames(dir, Format::U)) n += a.function == fn;
    return n;
  }

 private:
  void relay(std::stop_token st) {
    pollfd lp{listen_.get(), POLLIN, 0};
    // The 50 ms timeout limits how long a stop request goes unnoticed while no client has come.
    while (!st.stop_requested() && poll(&lp, 1, 50) <= 0) {
    }
    if (st.stop_requested()) return;
    UniqueFd client(accept(listen_.get(), nullptr, nullptr));
    UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(target_);
    if (connect(server.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) return;
    ApduParser parsers[2];
    while (!st.stop_requested()) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or error is let through to read as well, which then returns 0 or -1 and ends
        // the relay.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;  // either side gone: both sockets close
        if (write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
        // The bytes are passed on before they are recorded, so a station may react to a frame that
        // seen_ does not hold yet. Tests that expect a frame therefore poll with eventually.
        parsers[i].feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        Apdu apdu;
        while (parsers[i].next(apdu) == ApduParser::Status::Frame) {
          std::lock_guard lk(mu_);
          seen_.emplace_back(i == 0 ? Dir::ToServer : Dir::ToClient, apdu);
        }
      }
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  UniqueFd listen_;  // after port_, which it fills
  mutable std::mutex mu_;
  std::vector<std::pair<Dir, Apdu>> seen_;
  // Declared last and so destroyed first, while the sockets, the mutex and the record that relay
  // uses still exist.
  NamedWorker worker_;
};

// The value doubles as a serial number: tests send rising values and read them back to check order
// and losses.
std::vector<uint8_t> scaled(int16_t v, uint8_t cause = kCotSpontaneous) {
  AsduBuilder b(M_ME_NB_1, cause, 1);
  InfoObject o;
  o.ioa = 100;
  o.value = v;
  b.add(o);
  return b.take();
}

// A server, a tap and a client through it, data transfer started.
struct Pair {
  ScopedManualClock clk;
  Server server{loopback_server()};
  ClientRecord rec;  // outlives the client, whose handlers write it
  std::unique_ptr<Tap> tap;
  std::unique_ptr<Client> client;

  // customise (when given) changes the client's handlers before it connects.
  void start(const std::function<void(Client &)> &customise = {}) {
    ASSERT_TRUE(server.start());
    tap = std::make_unique<Tap>(server.port());
    client = std::make_unique<Client>(loopback_client(tap->port()));
    rec.attach(*client, [](Client &c) { c.start_dt(); });  // a handler may send
    if (customise) customise(*client);
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(rec.wait_event(ClientEvent::StartDtCon));
  }
  void enqueue(int n, int first = 0) {
    // enqueue returns the number of connections it queued for, which is 1 in this setup.
    for (int i = 0; i < n; ++i) ASSERT_EQ(server.enqueue(scaled(static_cast<int16_t>(first + i))), 1);
  }
};

TEST(Iec104Stations, WReceivedIFramesBringAnSFrameAtOnceFewerOneAfterT2) {
  Pair p;
  p.start();
  // Eight frames reach w, so the S-frame with N(R)=8 must come while the manual clock stands
  // still. The five that follow stay below w and leave N(R)=13 to the t2 timer.
  p.enqueue(8);
  ASSERT_TRUE(p.rec.wait_asdus(8));
  EXPECT_TRUE(eventually([&] { return p.tap->saw_s(Dir::ToServer, 8); })) << "the 8th I-frame is acknowledged at once";

  p.enqueue(5, 8);
  ASSERT_TRUE(p.rec.wait_asdus(13));
  // All 13 have arrived by now, so the timer is running before the clock moves. The sleep is in
  // real time: it gives an S-frame sent too early the chance to reach the tap.
  p.clk->advance(LinkSettings{}.t2_ms - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(p.tap->saw_s(Dir::ToServer, 13)) << "fewer than w wait for t2";
  p.clk->advance(1);
  EXPECT_TRUE(eventually([&] { return p.tap->saw_s(Dir::ToServer, 13); }));
  const auto got = p.rec.asdus();
  for (int i = 0; i < 13; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].objects.at(0).value, i);
}

TEST(Iec104Stations, IdleT3BringsTestFrActAndItsConfirmation) {
  Pair p;
  p.start();
  p.clk->advance(LinkSettings{}.t3_ms - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.tap->count_u(Dir::ToServer, UFunction::TestFrAct) + p.tap->count_u(Dir::ToClient, UFunction::TestFrAct),
            0);
  p.clk->advance(1);
  // Both sides fall idle at once: one of them (or both) tests the other,
  // and each act is confirmed.
  ASSERT_TRUE(eventually([&] {
    const int to_server = p.tap->count_u(Dir::ToServer, UFunction::TestFrAct);
    const int to_client = p.tap->count_u(Dir::ToClient, UFunction::TestFrAct);
    return to_server + to_client >= 1 && to_server <= 1 && to_client <= 1 &&
           p.tap->count_u(Dir::ToClient, UFunction::TestFrCon) == to_server &&
           p.tap->count_u(Dir::ToServer, UFunction::TestFrCon) == to_client;
  })) << "a TESTFR act and its con";
  // Its con arrived: t1 later the connection still runs.
  p.clk->advance(LinkSettings{}.t1_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(p.client->started());
  EXPECT_EQ(p.server.open_connections(), 1);
  EXPECT_EQ(p.rec.count(ClientEvent::Closed), 0);
}

// A plain TCP connection that sends no APDU. connect can succeed before the server has accepted,
// so tests then wait on open_connections or on the close.
UniqueFd raw_connect(uint16_t port) {
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = loopback(port);
  EXPECT_EQ(connect(s.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
  return s;
}

// True when the peer closes s within 10 s.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return false;
  char c;
  // Only an orderly end of stream gives 0; a data byte or a read error counts as not closed.
  return read(fd, &c, 1) == 0;
}

TEST(Iec104Stations, TheEleventhConnectionIsRefused) {
  ScopedManualClock clk;
  Server server(loopback_server());
  ASSERT_TRUE(server.start());
  std::vector<UniqueFd> masters;
  for (int i = 0; i < 10; ++i) masters.push_back(raw_connect(server.port()));
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 10; }));
  UniqueFd eleventh = raw_connect(server.port());
  EXPECT_TRUE(closed_by_peer(eleventh.get()));
  EXPECT_EQ(server.open_connections(), 10);

  masters.front().reset();  // one leaves: the next is taken
  // Without this wait the next connection could arrive while ten are still counted, and be refused
  // like the eleventh.
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 9; }));
  UniqueFd next = raw_connect(server.port());
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 10; }));
}

TEST(Iec104Stations, ARequestHandlerRefusesByAddress) {
  ScopedManualClock clk;
  Server server(loopback_server());
  std::mutex mu;
  std::vector<std::string> asked;
  server.set_request_handler([&](const std::string &address) {
    std::lock_guard lk(mu);
    asked.push_back(address);
    return false;
  });
  ASSERT_TRUE(server.start());
  UniqueFd m = raw_connect(server.port());
  EXPECT_TRUE(closed_by_peer(m.get()));
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(server.open_connections(), 0);
}

TEST(Iec104Stations, AConnectionNotStartedKeepsTheNewestQueuedAndSendsThemOnceStarted) {
  ScopedManualClock clk;
  Server server(loopback_server());
  std::atomic<int> activated{0};
  server.set_event_handler([&](StationConnection &, ServerEvent e) { activated += e == ServerEvent::Activated; });
  ASSERT_TRUE(server.start());
  ClientRecord rec;
  Client client(loopback_client(server.port()));
  rec.attach(client);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(rec.wait_event(ClientEvent::Opened));
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 1; }));

  // A connection counts as reached though it has not started. Its queue holds 100 ASDUs, so of the
  // values 0 to 149 the first 50 are dropped and 50 to 149 remain.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(server.enqueue(scaled(static_cast<int16_t>(i))), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rec.asdus().empty()) << "nothing flows before STARTDT";
  EXPECT_EQ(client.interrogation(1), SendResult::NotStarted);

  ASSERT_TRUE(client.start_dt());
  ASSERT_TRUE(rec.wait_asdus(100));
  // Leaves time for a surplus ASDU to arrive, so the exact count below means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto got = rec.asdus();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].objects.at(0).value, 50 + i);
  EXPECT_EQ(activated, 1);
}

TEST(Iec104Stations, EnqueueReachesEveryOpenConnection) {
  ScopedManualClock clk;
  Server server(loopback_server());
  ASSERT_TRUE(server.start());
  // The handlers keep writing to their record, so each one is allocated separately and stays in
  // place as the vector grows. Being declared before clients, the records also outlive them.
  std::vector<std::unique_ptr<ClientRecord>> recs;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(loopback_client(server.port())));
    recs.push_back(std::make_unique<ClientRecord>());
    recs.back()->attach(*clients.back(), [](Client &c) { c.start_dt(); });
    ASSERT_TRUE(clients.back()->connect());
    ASSERT_TRUE(recs.back()->wait_event(ClientEvent::StartDtCon));
  }
  EXPECT_EQ(server.enqueue(scaled(-7, kCotPeriodic)), 3);
  for (auto &r : recs) {
    ASSERT_TRUE(r->wait_asdus(1));
    EXPECT_EQ(r->asdus()[0].cause, kCotPeriodic);
    EXPECT_EQ(r->asdus()[0].objects.at(0).value, -7);
  }
}

TEST(Iec104Stations, AnAsduNoHandlerTakesComesBackWithCause44AndTheNegativeFlag) {
  struct Case {
    const char *what;
    std::vector<uint8_t> asdu;
    bool refusing_handler;
  };
  const std::vector<Case> cases = {
      {"a type the codec does not know", {58, 1, 6, 0, 9, 0, 0x10, 0, 0, 0x01, 1, 2, 3, 4, 5, 6, 7}, false},
      {"a single command with no handler", single_command(9, 0x10, true), false},
      {"a set-point the ASDU handler refuses", setpoint_float(9, 0x11, 2.5f), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedManualClock clk;
    Server server(loopback_server());
    if (c.refusing_handler) server.set_asdu_handler([](StationConnection &, const Asdu &, auto) { return false; });
    ASSERT_TRUE(server.start());
    ClientRecord rec;
    Client client(loopback_client(server.port()));
    rec.attach(client, [](Client &cl) { cl.start_dt(); });
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(rec.wait_event(ClientEvent::StartDtCon));
    ASSERT_EQ(client.send_asdu(c.asdu), SendResult::Accepted);
    ASSERT_TRUE(rec.wait_asdus(1));
    Asdu sent;
    std::string why;
    ASSERT_TRUE(parse_asdu(c.asdu, sent, why)) << why;
    // The reply must equal the request but for cause and negative flag. For type 58 the comparison
    // includes the raw object bytes, so these have to come back unchanged too.
    Asdu expected = sent;
    expected.cause = kCotUnknownType;
    expected.negative = true;
    EXPECT_EQ(rec.asdus()[0], expected);
  }
}

TEST(Iec104Stations, AClientSendsOnlyWhileStartedAndSaysWhy) {
  ScopedManualClock clk;
  Client nowhere(loopback_client(1));
  EXPECT_EQ(nowhere.interrogation(1), SendResult::Closed);

  Pair p;
  p.start();
  EXPECT_EQ(p.client->setpoint_normalised(1, 5, 1.0), SendResult::Invalid) << "1.0 is past 1 - 2^-15";
  EXPECT_EQ(p.client->single_command(1, 5, true), SendResult::Accepted);
  // Waiting for the answer leaves the server with an I-frame that is not yet acknowledged when
  // STOPDT arrives, the state in which it holds back its confirmation.
  ASSERT_TRUE(p.rec.wait_asdus(1));  // its cause 44 answer
  ASSERT_TRUE(p.client->stop_dt());
  EXPECT_EQ(p.client->single_command(1, 5, true), SendResult::NotStarted) << "stopping";
  // The server confirms once its answer is acknowledged: the client's S-frame after t2.
  p.clk->advance(LinkSettings{}.t2_ms);
  ASSERT_TRUE(p.rec.wait_event(ClientEvent::StopDtCon));
  EXPECT_EQ(p.client->single_command(1, 5, true), SendResult::NotStarted);
  p.client->close();
  // Counted without waiting, so close() has to report the event before it returns.
  EXPECT_EQ(p.rec.count(ClientEvent::Closed), 1);
  EXPECT_EQ(p.client->single_command(1, 5, true), SendResult::Closed);
}

TEST(Iec104Stations, AHandlerMayCloseItsOwnConnection) {
  Pair p;
  // This handler takes the place of the recording one, so the test waits for the Closed event and
  // not for an ASDU.
  p.start([](Client &c) { c.set_asdu_handler([](Client &cl, const Asdu &, auto) { cl.close(); }); });
  p.enqueue(1);
  ASSERT_TRUE(p.rec.wait_event(ClientEvent::Closed));
  EXPECT_TRUE(eventually([&] { return p.server.open_connections() == 0; }));
}

TEST(Iec104Stations, AConnectionNobodyAnswersFailsAfterT0) {
  ScopedManualClock clk;
  // A listener whose backlog is full leaves the next SYN unanswered.
  uint16_t port = 0;
  UniqueFd l = loopback_listener(0, port);
  const sockaddr_in a = loopback(port);
  std::vector<UniqueFd> fill;
  // The sockets are non-blocking because a connect that gets no answer would otherwise hang here,
  // and their results are not needed. fill keeps them open so that the queue stays occupied.
  for (int i = 0; i < 4; ++i) {
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connect(s.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a);
    fill.push_back(std::move(s));
  }
  ClientRecord rec;
  Client client(loopback_client(port));
  rec.attach(client);
  ASSERT_TRUE(client.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (rec.count(ClientEvent::Opened) > 0) GTEST_SKIP() << "the kernel took the connection";
  EXPECT_EQ(rec.count(ClientEvent::ConnectFailed), 0);
  clk->advance(LinkSettings{}.t0_ms - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.count(ClientEvent::ConnectFailed), 0);
  // The first step reaches t0 exactly. Further steps of 1 ms are harmless and allow for a client
  // thread that has not yet looked at the clock.
  EXPECT_TRUE(eventually([&] {
    clk->advance(1);
    return rec.count(ClientEvent::ConnectFailed) == 1;
  }));
}

}  // namespace
}  // namespace vb::test::iec104
