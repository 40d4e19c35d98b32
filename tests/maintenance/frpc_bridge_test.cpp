// The proxy bridges: the Modbus TCP/RTU conversions and the byte log; a
// frame bridge over a socket-pair bus; a tcp2rtu bridge read by pymodbus
// through a Modbus RTU channel on a pseudo-terminal while the channel goes
// on polling; a stream bridge that borrows that channel (its "ChannelLock"
// tags, its polling paused) while a client is connected; otherport bridges
// to socat echo peers and to an sshd; the listener bound to its address;
// stops that are never lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/frpc_bridge_rig.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "support/test_support.h"

extern char **environ;

using namespace vb::test::bridge;
using vb::test::eventually;
using vb::test::from_hex;
using vb::test::to_hex;

namespace {

// Every line of the program log at every level while it lives.
class Verbose {
 public:
  Verbose() {
    g_ems_log_level = LOG_DEBUG;
    g_proto_log_level = LOG_DEBUG;
  }

 private:
  vb::test::ScopedLogLevels saved_;
};

std::vector<uint8_t> tcp_request(uint16_t tid, uint16_t proto, uint16_t length, const std::string &pdu_hex) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), static_cast<uint8_t>(proto >> 8),
                            static_cast<uint8_t>(proto), static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length)};
  for (uint8_t x : from_hex(pdu_hex)) b.push_back(x);
  return b;
}

}  // namespace

// ---- conversions and the byte log ----

TEST(FrpcBridgeConversions, TcpToRtuTable) {
  Verbose v;
  const std::string long_pdu(2 * 510, 'a');  // 510 bytes: the largest frame that fits with its CRC
  const std::string too_long(2 * 511, 'a');
  struct Case {
    const char *what;
    std::vector<uint8_t> tcp;
    const char *rtu;  // nullptr: refused
  } cases[] = {
      {"read 10 registers", tcp_request(0x1234, 0, 6, "01030000000a"), "01030000000ac5cd"},
      {"header alone", tcp_request(0x1234, 0, 6, ""), nullptr},
      {"header and nothing more", tcp_request(0x1234, 0, 0, ""), nullptr},
      {"protocol 1", tcp_request(0x1234, 1, 6, "01030000000a"), nullptr},
      {"length one too many", tcp_request(0x1234, 0, 7, "01030000000a"), nullptr},
      {"length one too few", tcp_request(0x1234, 0, 5, "01030000000a"), nullptr},
      {"510 bytes fit", tcp_request(1, 0, 510, long_pdu), ""},
      {"511 bytes do not", tcp_request(1, 0, 511, too_long), nullptr},
  };
  for (const Case &c : cases) {
    modbus_tcp_header_t h{};
    uint8_t rtu[512];
    const int n = tcp_to_rtu(c.tcp.data(), &h, rtu, static_cast<int>(c.tcp.size()));
    if (c.rtu == nullptr) {
      EXPECT_EQ(n, -1) << c.what;
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(c.tcp.size()) - 6 + 2) << c.what;
    EXPECT_EQ(h.transaction_id, c.tcp[0] << 8 | c.tcp[1]) << c.what;
    EXPECT_EQ(h.protocol_id, 0) << c.what;
    EXPECT_EQ(h.length, n - 2) << c.what;
    if (*c.rtu != '\0') {
      EXPECT_EQ(to_hex(rtu, static_cast<std::size_t>(n)), c.rtu) << c.what;
    }
    // The last two bytes are the CRC, high byte first, of what precedes.
    const uint16_t crc = crc16(rtu, n - 2);
    EXPECT_EQ(rtu[n - 2], crc >> 8) << c.what;
    EXPECT_EQ(rtu[n - 1], crc & 0xFF) << c.what;
  }
}

TEST(FrpcBridgeConversions, RtuToTcpTable) {
  modbus_tcp_header_t h{0x1234, 0, 6};
  struct Case {
    int rtu_len;
    int tcp_len;  // -1 refused
  } cases[] = {{25, 29}, {4, 8}, {3, -1}, {0, -1}};
  for (const Case &c : cases) {
    std::vector<uint8_t> rtu(static_cast<std::size_t>(c.rtu_len) + 1);
    for (int i = 0; i < c.rtu_len; ++i) rtu[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i + 1);
    uint8_t tcp[600] = {};
    const int n = rtu_to_tcp(rtu.data(), c.rtu_len, &h, tcp);
    ASSERT_EQ(n, c.tcp_len) << c.rtu_len;
    if (n < 0) continue;
    const int length = c.rtu_len - 2;
    char head[16];
    std::snprintf(head, sizeof head, "12340000%04x", length);
    EXPECT_EQ(to_hex(tcp, 6), head) << c.rtu_len;
    // The answer without its CRC follows, unchecked.
    EXPECT_EQ(to_hex(tcp + 6, static_cast<std::size_t>(length)), to_hex(rtu.data(), static_cast<std::size_t>(length)));
  }
  uint8_t tcp[64];
  const uint8_t rtu25[25] = {1, 3, 20};
  ASSERT_EQ(rtu_to_tcp(rtu25, 25, &h, tcp), 29);
  EXPECT_EQ(to_hex(tcp, 9), "123400000017010314");
}

TEST(FrpcBridgeConversions, ByteLogRecordIsOneLineOfUpperCaseHex) {
  vb::test::TempRoot root;
  FILE *fp = std::fopen(root.path("/log").c_str(), "w+");
  ASSERT_NE(fp, nullptr);
  const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0x7f};
  EXPECT_EQ(write_bin_data(bytes, 4, fp, "TX: "), 27);
  EXPECT_EQ(write_bin_data(bytes, 1, fp, "RX: "), 18);
  EXPECT_EQ(write_bin_data(bytes, 4, nullptr, "TX: "), 0);
  std::fclose(fp);
  EXPECT_EQ(vb::test::slurp(root.path("/log")), "TX:  4 bytes:\n01 AB 00 7F \nRX:  1 bytes:\n01 \n");
}

// ---- the listener ----

TEST(FrpcBridgeListener, BindsItsAddressAloneAndReadsThePortBack) {
  Verbose v;
  channel_t chan;
  std::snprintf(chan.channel, sizeof chan.channel, "bare");
  Bridge b(PROXY_MODE_FRAME, &chan);
  std::snprintf(b.trans.listen_ip, sizeof b.trans.listen_ip, "127.0.0.2");
  ASSERT_EQ(b.start(), 0);
  ASSERT_GT(b.trans.port, 0);
  EXPECT_EQ(connect_to(b.trans.port), -1) << "reachable on an address it was not told to bind";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(b.trans.port));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  close(fd);

  vb::LogCapture cap;
  for (const char *bad : {"0.0.0.0x", "", "localhost"}) {
    tcp_trans_t t;
    t.mode = PROXY_MODE_FRAME;
    t.chan_pr = &chan;
    std::snprintf(t.listen_ip, sizeof t.listen_ip, "%s", bad);
    EXPECT_EQ(tcp_server_task_start(&t), -1) << bad;
    EXPECT_FALSE(t.has_thread);
    EXPECT_EQ(t.sfd, -1);
  }
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "bind error"), 3);
  tcp_trans_t t;
  t.mode = 7;
  EXPECT_EQ(tcp_server_task_start(&t), -1);
}

// ---- frame mode on a socket-pair bus ----

namespace {

// A bare channel whose bus is one end of a socket pair; the test is the
// device at the other end.
struct PairChannel {
  PairChannel() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    chan.s = sv[0];
    own = sv[0];
    device = sv[1];
    std::snprintf(chan.channel, sizeof chan.channel, "pair");
  }
  ~PairChannel() {
    if (own > 0) close(own);
    close(device);
  }
  channel_t chan;
  int own = -1;  // the bus end this pair made
  int device = -1;
};

}  // namespace

TEST(FrpcBridgeFrame, OneReadIsOneRequestAndTheAnswerGoesBack) {
  Verbose v;
  vb::test::TempRoot root;
  PairChannel bus;
  Bridge b(PROXY_MODE_FRAME, &bus.chan, 300);
  b.trans.log_fp = std::fopen(root.path("/log").c_str(), "w");
  ASSERT_EQ(b.start(), 0);
  const int c = connect_to(b.trans.port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(write_all(c, "ping"));
  EXPECT_EQ(read_exactly(bus.device, 4), "ping");
  ASSERT_TRUE(write_all(bus.device, "pong!"));
  EXPECT_EQ(read_exactly(c, 5), "pong!");
  // No answer: nothing goes back, the client stays.
  {
    vb::LogCapture cap;
    ASSERT_TRUE(write_all(c, "q1"));
    EXPECT_EQ(read_exactly(bus.device, 2), "q1");
    ASSERT_TRUE(write_all(c, "q2"));
    EXPECT_EQ(read_exactly(bus.device, 2), "q2");
    ASSERT_TRUE(write_all(bus.device, "a2"));
    EXPECT_EQ(read_exactly(c, 2), "a2") << "the first request got an answer of its own";
  }
  close(c);
  tcp_server_task_stop(&b.trans);
  EXPECT_EQ(b.trans.state.load(), FRPC_SERVER_STOPED);
  std::fflush(b.trans.log_fp);
  EXPECT_EQ(vb::test::slurp(root.path("/log")),
            "TX:  4 bytes:\n70 69 6E 67 \nRX:  5 bytes:\n70 6F 6E 67 21 \n"
            "TX:  2 bytes:\n71 31 \nTX:  2 bytes:\n71 32 \nRX:  2 bytes:\n61 32 \n");
  // Without a bus an exchange is refused.
  channel_t none;
  tcp_trans_t t;
  t.chan_pr = &none;
  uint8_t buf[4096] = {1, 2};
  EXPECT_EQ(write_and_read_dev_no(&t, buf, 2, nullptr), -2);
  EXPECT_EQ(tcp2rtu_write_and_read_dev_no(&t, buf, 2, nullptr), -1) << "a refused frame";
  const auto req = tcp_request(1, 0, 6, "01030000000a");
  std::memcpy(buf, req.data(), req.size());
  EXPECT_EQ(tcp2rtu_write_and_read_dev_no(&t, buf, 12, nullptr), -2);
}

TEST(FrpcBridgeFrame, AStopWhileTheThreadStartsIsNeverLost) {
  PairChannel bus;
  for (int mode : {PROXY_MODE_FRAME, PROXY_MODE_TCP2RTU}) {
    // Asked to stop before it ever ran.
    {
      Bridge b(mode, &bus.chan);
      b.trans.state = FRPC_SERVER_STOPING;
      ASSERT_EQ(b.start(), 0);
      tcp_server_task_stop(&b.trans);
      EXPECT_EQ(b.trans.state.load(), FRPC_SERVER_STOPED);
    }
    // Asked to stop right after the start, many times over.
    for (int i = 0; i < 50; ++i) {
      Bridge b(mode, &bus.chan);
      ASSERT_EQ(b.start(), 0);
      tcp_server_task_stop(&b.trans);
      ASSERT_EQ(b.trans.state.load(), FRPC_SERVER_STOPED) << i;
      ASSERT_FALSE(b.trans.has_thread);
    }
  }
}

// Several bridges of every channel mode start, serve a client and stop at
// once from other threads (run under ThreadSanitizer too).
TEST(FrpcBridgeFrame, StartingAndStoppingAgainstRunningBridges) {
  std::vector<std::unique_ptr<PairChannel>> buses;
  for (int i = 0; i < 4; ++i) buses.push_back(std::make_unique<PairChannel>());
  std::atomic<bool> stop{false};
  // The devices echo what they get.
  std::vector<std::thread> devices;
  for (auto &b : buses)
    devices.emplace_back([&stop, fd = b->device] {
      char buf[4096];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        if (write(fd, buf, static_cast<size_t>(n)) < 0) return;
      }
    });
  std::vector<std::thread> users;
  const int modes[] = {PROXY_MODE_FRAME, PROXY_MODE_TCP2RTU, PROXY_MODE_STREAM, PROXY_MODE_FRAME};
  for (int i = 0; i < 4; ++i)
    users.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        Bridge b(modes[i], &buses[static_cast<std::size_t>(i)]->chan, 200);
        ASSERT_EQ(b.start(), 0);
        const int c = connect_to(b.trans.port);
        ASSERT_GE(c, 0);
        const auto req = tcp_request(7, 0, 6, "01030000000a");
        const std::string data(req.begin(), req.end());
        write_all(c, data);
        if (modes[i] != PROXY_MODE_TCP2RTU) {
          EXPECT_EQ(read_exactly(c, data.size()), data);
        }
        std::thread stopper([&b] { tcp_server_task_stop(&b.trans); });
        stopper.join();
        EXPECT_EQ(b.trans.state.load(), FRPC_SERVER_STOPED);
        close(c);
      }
    });
  for (auto &u : users) u.join();
  stop = true;
  for (auto &d : devices) d.join();
}

namespace {

// SIGPIPE as a process has it by default (it ends the process) while it
// lives; the disposition the test found is put back.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &saved_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_{};
};

// Closes fd with a reset: the next write to the other end fails at once.
void reset_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

TEST(FrpcBridgeFrame, AClientThatLeftBeforeItsAnswerLeavesTheBridgeServing) {
  DefaultSigpipe dfl;
  for (int mode : {PROXY_MODE_FRAME, PROXY_MODE_STREAM}) {
    PairChannel bus;
    Bridge b(mode, &bus.chan, 2000);
    ASSERT_EQ(b.start(), 0);
    const int c = connect_to(b.trans.port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(write_all(c, "req"));
    ASSERT_EQ(read_exactly(bus.device, 3), "req");
    reset_close(c);
    // The answers go to a reset connection; the process lives on.
    ASSERT_TRUE(write_all(bus.device, "answer"));
    ASSERT_TRUE(write_all(bus.device, "more"));
    // The bridge serves the next client.
    const int c2 = connect_to(b.trans.port);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(write_all(c2, "again"));
    EXPECT_EQ(read_exactly(bus.device, 5), "again") << mode;
    close(c2);
  }
}

// The stream bridge takes the bus the channel has when a client connects,
// and reads a burst of the client to its end at once.
TEST(FrpcBridgeStream, TakesTheBusOfTheMomentAndReadsABurstWhole) {
  PairChannel first, second;
  Bridge b(PROXY_MODE_STREAM, &first.chan, 300);
  ASSERT_EQ(b.start(), 0);
  const std::string burst = pattern(10000, 5);  // more than one read's worth, in one send
  for (int round = 0; round < 2; ++round) {
    const int device = round == 0 ? first.device : second.device;
    const int c = connect_to(b.trans.port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(write_all(c, burst));
    EXPECT_TRUE(read_exactly(device, burst.size(), std::chrono::seconds(3)) == burst) << round;
    ASSERT_TRUE(write_all(device, "back"));
    EXPECT_EQ(read_exactly(c, 4), "back") << round;
    close(c);
    // The channel reopens its transport: a new bus descriptor.
    std::lock_guard lk(first.chan.channel_lock);
    first.chan.s = second.chan.s.load();
  }
  // The first bus is untouched by the second client.
  pollfd p{first.device, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  // A client that comes while the channel is between two openings of its
  // transport waits for the next one, which the channel can open meanwhile.
  {
    vb::LogCapture cap;
    {
      std::lock_guard lk(first.chan.channel_lock);
      first.chan.s = -1;
    }
    const int c = connect_to(b.trans.port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(write_all(c, "early"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the gap between two openings
    {
      std::lock_guard lk(first.chan.channel_lock);
      first.chan.s = first.own;
    }
    EXPECT_EQ(read_exactly(first.device, 5), "early");
    ASSERT_TRUE(write_all(first.device, "late"));
    EXPECT_EQ(read_exactly(c, 4), "late");
    close(c);
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "has no open bus"), 0);
  }
  tcp_server_task_stop(&b.trans);
  first.chan.s = -1;
}

// ---- tcp2rtu through a Modbus RTU channel ----

TEST(FrpcBridgeTcp2Rtu, PymodbusReadsThroughTheBridgeWhileTheChannelPolls) {
  Verbose v;
  RtuChannel rtu(true);
  ASSERT_NE(rtu.channel(), nullptr);
  tag_t *h5 = rtu.tag("S1.H5");
  ASSERT_NE(h5, nullptr);
  ASSERT_TRUE(eventually([&] { return h5->read_cache.to_int() == 5; }, std::chrono::seconds(10)));
  Bridge b(PROXY_MODE_TCP2RTU, rtu.channel(), 1000);
  ASSERT_EQ(b.start(), 0);
  PeerProcess reader({"/usr/bin/python3", kReader, "--port", std::to_string(b.trans.port)});
  ASSERT_EQ(reader.wait_line("ready"), "ready");
  struct Read {
    int address, count;
    std::string want;
  } reads[] = {{0, 10, "regs 0,1,2,3,4,5,6,7,8,9"}, {100, 3, "regs 100,101,102"}, {42, 1, "regs 42"},
               {0, 125, ""}};
  for (Read &r : reads) {
    if (r.want.empty()) {
      r.want = "regs ";
      for (int i = 0; i < r.count; ++i) r.want += (i ? "," : "") + std::to_string(r.address + i);
    }
    // The channel polls between requests.
    const int64_t polled = h5->read_cache_time.load();
    ASSERT_TRUE(eventually([&] { return h5->read_cache_time.load() > polled; }, std::chrono::seconds(5)));
    ASSERT_TRUE(reader.send_line("read " + std::to_string(r.address) + " " + std::to_string(r.count)));
    EXPECT_EQ(reader.wait_line(""), r.want);
  }
  // The received request and the RTU frame made of it, in the data-acquisition log.
  EXPECT_GE(rtu.site().program("dev_no[RS485_9] recv len:12,  data: "), 4);
  EXPECT_GE(rtu.site().program("dev_no[RS485_9] recv len:8,  data: 01 03 00 00 00 0a c5 cd "), 1);
}

TEST(FrpcBridgeTcp2Rtu, BadFramesAndNoAnswerGiveNothingAndKeepTheClient) {
  Verbose v;
  RtuChannel rtu(true);
  ASSERT_NE(rtu.channel(), nullptr);
  Bridge b(PROXY_MODE_TCP2RTU, rtu.channel(), 500);
  ASSERT_EQ(b.start(), 0);
  const int c = connect_to(b.trans.port);
  ASSERT_GE(c, 0);
  auto send = [&](const std::vector<uint8_t> &f) { write_all(c, std::string(f.begin(), f.end())); };
  // A good request answered: unit 1, 3 registers from 7.
  const std::string answer = "000100000009010306000700080009";
  send(tcp_request(1, 0, 6, "010300070003"));
  const std::string first = read_exactly(c, 15);
  EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t *>(first.data()), first.size()), answer);
  struct Bad {
    const char *what;
    std::vector<uint8_t> frame;
    const char *log;
  } bad[] = {
      {"6 bytes", tcp_request(2, 0, 6, ""), "tcp to rtu error! tcp_len=6"},
      {"protocol 1", tcp_request(3, 1, 6, "010300070003"), "tcp to rtu error! protocol_id=1, length=6, tcp_len=12"},
      {"wrong length", tcp_request(4, 0, 9, "010300070003"), "tcp to rtu error! protocol_id=0, length=9, tcp_len=12"},
  };
  for (const Bad &x : bad) {
    vb::LogCapture cap;
    send(x.frame);
    EXPECT_TRUE(eventually([&] { return cap.count(vb::LOG_STREAM_PROGRAM, "dev_no[RS485_9] tcp to rtu error!") == 1; }))
        << x.what;
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, x.log), 1) << x.what;
  }
  // No device answers unit 9: the request times out without an answer.
  {
    vb::LogCapture cap;
    send(tcp_request(5, 0, 6, "090300070003"));
    EXPECT_TRUE(eventually([&] { return cap.count(vb::LOG_STREAM_PROGRAM, "dev_no[RS485_9] read from dev timeout!") == 1; }));
  }
  // The same connection: the next answer is the next request's.
  send(tcp_request(6, 0, 6, "010300070003"));
  const std::string got = read_exactly(c, 15);
  EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t *>(got.data()), got.size()), "000600000009010306000700080009");
  close(c);
}

// ---- stream: the channel borrowed while a client is connected ----

namespace {

bool all_locks(RtuChannel &rtu, const std::vector<std::string> &devs, int64_t value, int64_t previous) {
  for (const std::string &d : devs) {
    const tag_t *t = rtu.tag(d + ".ChannelLock");
    if (t == nullptr || t->read_cache.to_int() != value || t->last_read_cache.to_int() != previous) return false;
  }
  return true;
}

// Reads the far end until marker has come and at least need bytes after
// it; what followed it.
std::string after_marker(int fd, const std::string &marker, std::size_t need = 0) {
  std::string seen;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > until || poll(&p, 1, 10000) <= 0)
      return "(no marker: " + to_hex(reinterpret_cast<const uint8_t *>(seen.data()), seen.size()) + ")";
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "(end)";
    seen.append(buf, static_cast<std::size_t>(n));
    const std::size_t at = seen.find(marker);
    if (at != std::string::npos && seen.size() - at - marker.size() >= need) return seen.substr(at + marker.size());
  }
}

}  // namespace

TEST(FrpcBridgeStream, BorrowsTheChannelWhileAClientIsConnected) {
  Verbose v;
  const std::vector<std::string> devs = {"S1", "S2"};
  RtuChannel rtu(false, devs);
  ASSERT_NE(rtu.channel(), nullptr);
  const int far = rtu.far_fd();
  ASSERT_GE(far, 0);
  // Polling: requests of the channel (unit 1, function 3, 10 registers from 0) reach the far end.
  const std::string kPollHead("\x01\x03", 2), kPollRest("\x00\x00\x00\x0a", 4);
  EXPECT_EQ(after_marker(far, kPollHead, 4).substr(0, 4), kPollRest);
  Bridge b(PROXY_MODE_STREAM, rtu.channel(), 300);
  ASSERT_EQ(b.start(), 0);
  for (int client_no = 0; client_no < 2; ++client_no) {
    const int c = connect_to(b.trans.port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(eventually([&] { return all_locks(rtu, devs, 1, 0); })) << client_no;
    // A marker first: what the channel wrote before the bridge took the
    // bus comes before it.
    const std::string marker = "<<marker" + std::to_string(client_no) + ">>";
    ASSERT_TRUE(write_all(c, marker));
    std::string head = after_marker(far, marker);
    ASSERT_TRUE(head.empty()) << to_hex(reinterpret_cast<const uint8_t *>(head.data()), head.size());
    // 64 KiB each way at once; nothing of the channel's polling among them.
    const std::string up = pattern(64 * 1024, 1 + client_no), down = pattern(64 * 1024, 7 + client_no);
    std::string got_up, got_down;
    std::thread to_bus([&] { write_all(c, up); });
    std::thread to_client([&] { write_all(far, down); });
    std::thread from_client([&] { got_down = read_exactly(c, down.size()); });
    got_up = read_exactly(far, up.size());
    to_bus.join();
    to_client.join();
    from_client.join();
    EXPECT_TRUE(got_up == up) << "to the bus: " << got_up.size() << " bytes";
    EXPECT_TRUE(got_down == down) << "to the client: " << got_down.size() << " bytes";
    EXPECT_TRUE(all_locks(rtu, devs, 1, 0));
    close(c);
    // Given back: the tags 0 (their previous value 1) and polling again.
    EXPECT_TRUE(eventually([&] { return all_locks(rtu, devs, 0, 1); })) << client_no;
    EXPECT_EQ(after_marker(far, kPollHead, 4).substr(0, 4), kPollRest) << "the channel's next request";
  }
  EXPECT_GE(rtu.site().program("client close!"), 2);
}

// ---- otherport ----

namespace {

bool udp_port_bound(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  return vb::test::slurp("/proc/net/udp").find(want) != std::string::npos;
}

}  // namespace

TEST(FrpcBridgeOtherport, CarriesBytesToSocatEchoPeers) {
  Verbose v;
  struct Case {
    int type;
    const char *socat_listen;
  } cases[] = {{FRPC_TYPE_TCP, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork"},
               {FRPC_TYPE_UDP, "UDP-RECVFROM:%d,bind=127.0.0.1,fork"}};
  for (const Case &k : cases) {
    const int port = free_port(k.type == FRPC_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM);
    char listen[96];
    std::snprintf(listen, sizeof listen, k.socat_listen, port);
    PeerProcess echo({"/usr/bin/socat", listen, "PIPE"}, true);
    if (k.type == FRPC_TYPE_TCP)
      ASSERT_TRUE(eventually([&] {
        const int fd = connect_to(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
      }));
    else
      ASSERT_TRUE(eventually([&] { return udp_port_bound(port); }));
    Bridge b(PROXY_MODE_OTHERPORT, nullptr);
    b.trans.local_ip = "127.0.0.1";
    b.trans.local_port = port;
    b.trans.local_type = k.type;
    ASSERT_EQ(b.start(), 0);
    const int c = connect_to(b.trans.port);
    ASSERT_GE(c, 0);
    // TCP: a burst of 256 KiB; UDP: a few datagram-sized chunks, each echoed.
    if (k.type == FRPC_TYPE_TCP) {
      const std::string data = pattern(256 * 1024, 3);
      std::thread w([&] { write_all(c, data); });
      const std::string got = read_exactly(c, data.size());
      w.join();
      EXPECT_TRUE(got == data) << got.size();
    } else {
      for (int i = 0; i < 3; ++i) {
        const std::string chunk = "datagram " + std::to_string(i);
        ASSERT_TRUE(write_all(c, chunk));
        EXPECT_EQ(read_exactly(c, chunk.size()), chunk);
      }
    }
    close(c);
    tcp_server_task_stop(&b.trans);
    EXPECT_EQ(b.trans.state.load(), FRPC_SERVER_STOPED);
  }
}

TEST(FrpcBridgeOtherport, ARefusedOrBadPeerEndsTheBridge) {
  Verbose v;
  vb::LogCapture cap;
  struct Case {
    const char *ip;
    int port;
    const char *log;
  } cases[] = {{"127.0.0.1", free_port(), "connect failed: Connection refused"},
               {"", 22, "Local IP is empty"},
               {"127.0.0.1; reboot", 22, "Invalid local IP address: 127.0.0.1; reboot"}};
  for (const Case &k : cases) {
    Bridge b(PROXY_MODE_OTHERPORT, nullptr);
    b.trans.local_ip = k.ip;
    b.trans.local_port = k.port;
    ASSERT_EQ(b.start(), 0);
    EXPECT_TRUE(eventually([&] { return b.trans.state.load() == FRPC_SERVER_STOPED; })) << k.ip;
    EXPECT_GE(cap.count(vb::LOG_STREAM_PROGRAM, k.log), 1) << k.ip;
  }
}

namespace {

// An sshd of the test's own on a free loopback port with throw-away keys,
// in a mount namespace of its own (for its privilege separation folder).
class Sshd {
 public:
  Sshd() {
    if (geteuid() != 0) {
      why_not = "sshd's mount namespace needs root";
      return;
    }
    for (const char *p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"})
      if (access(p, X_OK) != 0) {
        why_not = std::string(p) + " is not installed";
        return;
      }
    dir = root.dir();
    int st = 0;
    for (const char *k : {"host_key", "user_key"}) {
      vb::test::run_capture({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + k}, &st, true);
      if (st != 0) {
        why_not = "ssh-keygen failed";
        return;
      }
    }
    vb::test::spit(dir + "/authorized_keys", vb::test::slurp(dir + "/user_key.pub"));
    port = free_port();
    std::string config;
    for (const std::string &l : {"Port " + std::to_string(port), std::string("ListenAddress 127.0.0.1"),
                                 "HostKey " + dir + "/host_key", std::string("PermitRootLogin prohibit-password"),
                                 std::string("PasswordAuthentication no"), std::string("UsePAM no"),
                                 std::string("PidFile none"), std::string("StrictModes no"),
                                 "AuthorizedKeysFile " + dir + "/authorized_keys", std::string("LogLevel ERROR")})
      config += l + "\n";
    vb::test::spit(dir + "/sshd_config", config);
    const std::string script = "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f '" +
                               dir + "/sshd_config'";
    const std::string log = dir + "/sshd.log";
    pid_ = vb::test::spawn_logged({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                                  log);
    if (pid_ < 0) {
      why_not = "sshd cannot be started";
      return;
    }
    const bool up = eventually(
        [&] {
          const int fd = connect_to(port);
          if (fd >= 0) close(fd);
          return fd >= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_;
        },
        std::chrono::seconds(15));
    if (!up || connect_to(port) < 0) why_not = "sshd does not listen: " + vb::test::slurp(log);
  }
  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Runs ssh to 127.0.0.1:via with the command, in from the file, out to a
  // file; its exit status.
  int ssh(int via, const std::string &command, const std::string &in, const std::string &out) {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-p", std::to_string(via), "-i", dir + "/user_key", "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                     "BatchMode=yes", "-o", "LogLevel=ERROR", "root@127.0.0.1", command};
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  vb::test::TempRoot root;
  std::string dir, why_not;
  int port = 0;

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(FrpcBridgeOtherport, AnSshSessionPipesOneMebibyteThroughTheBridge) {
  Sshd sshd;
  if (!sshd.why_not.empty()) GTEST_SKIP() << sshd.why_not;
  Bridge b(PROXY_MODE_OTHERPORT, nullptr);
  b.trans.local_ip = "127.0.0.1";
  b.trans.local_port = sshd.port;
  ASSERT_EQ(b.start(), 0);
  const std::string in = sshd.dir + "/in.bin", out = sshd.dir + "/out.bin";
  const std::string data = pattern(1 << 20, 11);
  vb::test::spit(in, data);
  EXPECT_EQ(sshd.ssh(b.trans.port, "cat", in, out), 0);
  const std::string got = vb::test::slurp(out);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}
