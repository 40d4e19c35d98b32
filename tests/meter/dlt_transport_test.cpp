// The meter byte transports and their set-up. The reply wait and the frame
// gap run on the injected clock: a scripted line writes each chunk of a
// reply to the far end when a wait reaches its time and moves the manual
// clock instead of sleeping. TCP and UDP run against sockets of the test on
// loopback, serial lines on a pseudo-terminal whose master the test holds.
#include "meter/dlt_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/readiness.h"
#include "meter/dlt_setup.h"
#include "meter/serial_seams.h"
#include "modbus/modbus_rig.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/scripted_line.h"
#include "support/test_support.h"

namespace {

using vb::test::modbus::Bytes;
using vb::test::modbus::hex;
using vb::test::modbus::Listener;
using vb::test::modbus::Pty;
using vb::test::modbus::read_n;
using vb::test::modbus::readable;
using vb::test::modbus::write_all;

using vb::test::ScriptedLine;

// ---- one handle of each reader, with the far end ---------------------------------

enum class Kind { Tcp, Uart, Dlt698 };

// The result serves twice, in failure messages through PrintTo and as the suffix of the
// instantiated test names, so each text must be unique and made of letters, digits or underscores.
const char *kind_name(Kind k) {
  switch (k) {
    case Kind::Tcp: return "Tcp";
    case Kind::Uart: return "Uart";
    case Kind::Dlt698: return "Dlt698";
  }
  return "?";
}

// GoogleTest finds this overload by argument-dependent lookup and prints a readable parameter
// where it would otherwise show a bare number or bytes.
void PrintTo(Kind k, std::ostream *os) { *os << kind_name(k); }

// A TCP handle on one end of a stream socket pair, or a serial DL/T 645 or
// DL/T 698.45 handle on a pseudo-terminal; the test holds the other end.
class Wire {
 public:
  // Exactly one of hd_ and hd698_ gets set, and the other methods pick the reader by testing hd_
  // for null. The two serial kinds go through the real connect on the pseudo-terminal; the TCP
  // kind skips it.
  explicit Wire(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::Tcp: {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        hd_ = new_dlt645_tcp("127.0.0.1", 1, DLT645_2007);
        // The near end of the pair goes straight into the handle in place of a connect, so the
        // address and port given above are never dialled.
        hd_->fd = sv[0];
        far_fd_.reset(sv[1]);
        break;
      }
      case Kind::Uart:
        hd_ = new_dlt645_uart(pty_.path().c_str(), 9600, 8, 1, 'N', DLT645_2007);
        EXPECT_EQ(dlt645_connect(hd_), 0) << strerror(errno);
        break;
      case Kind::Dlt698:
        hd698_ = new_dlt698_uart(pty_.path().c_str(), 9600, 8, 1, 'N');
        EXPECT_EQ(dlt698_connect(hd698_), 0) << strerror(errno);
        break;
    }
  }
  // The body runs before the members are destroyed, so a handle is freed while the pseudo-terminal
  // or the far socket is still open.
  ~Wire() {
    if (hd_ != nullptr) {
      EXPECT_EQ(dlt645_free(hd_), 0);
    }
    if (hd698_ != nullptr) {
      EXPECT_EQ(dlt698_free(hd698_), 0);
    }
  }
  Wire(const Wire &) = delete;
  Wire &operator=(const Wire &) = delete;

  int near() const { return hd_ != nullptr ? hd_->fd : hd698_->fd; }
  // Both accessors lend the descriptor; it stays owned by the handle, the pseudo-terminal or
  // far_fd_, and callers must not close it.
  int far() const { return kind_ == Kind::Tcp ? far_fd_.get() : pty_.master(); }
  // What the tests expect in the log after an interrupted wait: the two DL/T 645 readers write a
  // line about it, the DL/T 698.45 reader does not.
  bool traces_interrupts() const { return kind_ != Kind::Dlt698; }

  // The buffer is sized to count for the call and then cut to what arrived. A negative result
  // leaves out empty but is still returned as it is, so a test can tell an error from silence.
  int rx(Bytes *out, int count) {
    out->assign(static_cast<std::size_t>(count), 0);
    const int n = hd_ != nullptr ? hd_->if_funs->dlt645_rx(hd_, out->data(), count)
                                 : dlt698_rx(hd698_, out->data(), count);
    out->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
  }
  int tx(const Bytes &b) {
    const int len = static_cast<int>(b.size());
    return hd_ != nullptr ? hd_->if_funs->dlt645_tx(hd_, b.data(), len) : dlt698_tx(hd698_, b.data(), len);
  }
  int flush() { return hd_ != nullptr ? hd_->if_funs->dlt645_flush(hd_) : dlt698_flush(hd698_); }
  void set_time(uint32_t first_ms, uint32_t interval_ms) {
    if (hd_ != nullptr)
      dlt645_set_time(hd_, first_ms, interval_ms);
    else
      dlt698_set_time(hd698_, first_ms, interval_ms);
  }
  // A reference, so a test can both check the time of the last reception and set it to stage a
  // send that follows a read by a chosen number of milliseconds.
  uint64_t &lastread() { return hd_ != nullptr ? hd_->lastread : hd698_->lastread; }
  int32_t &frame_gap() { return hd_ != nullptr ? hd_->frame_gap : hd698_->frame_gap; }

 private:
  Kind kind_;
  Pty pty_;
  vb::UniqueFd far_fd_;
  dlt645_hd_t *hd_ = nullptr;
  dlt698_hd_t *hd698_ = nullptr;
};

// Runs each test once per reader. The order of the members matters: the line is built from the
// clock and both descriptors of the wire, the readiness is installed from the line, and t0_ is
// read from the manual clock. Destruction runs backwards, so the readiness goes before the line,
// wire and clock it works with.
class ReplyWait : public ::testing::TestWithParam<Kind> {
 protected:
  ReplyWait() { g_proto_log_level = 7; }
  ~ReplyWait() override { g_proto_log_level = saved_level_; }

  // Member initialisers run before the constructor's body, so this keeps the level from before it
  // is raised to 7.
  int saved_level_ = g_proto_log_level;
  vb::ScopedManualClock clock_;
  Wire wire_{GetParam()};
  std::shared_ptr<ScriptedLine> line_ = std::make_shared<ScriptedLine>(*clock_, wire_.near(), wire_.far());
  vb::ScopedReadiness installed_{line_};
  vb::LogCapture cap_;
  uint64_t t0_ = clock_->mono_ms();
};

// A reply in two chunks whose gap stays 1 ms below the interval is joined;
// a third chunk 1 ms past the interval after it is left to the next read,
// or dropped by a flush before it.
TEST_P(ReplyWait, ChunksJoinUntilASilenceOfTheInterval) {
  struct Case {
    uint32_t interval;
    bool flush_first;
  };
  const Case cases[] = {{1000, false}, {1500, false}, {20, false}, {1000, true}, {20, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "interval " << c.interval << (c.flush_first ? ", flush" : ""));
    line_->waits.clear();
    const uint64_t t0 = clock_->mono_ms();
    // With interval 1000 the chunks fall due at t0+5, t0+1004 and t0+2005. The second comes 999 ms
    // after the first and is joined; the read gives up at t0+2004, one millisecond before the
    // third.
    const uint64_t second = t0 + 5 + (c.interval - 1);
    line_->at(t0 + 5, hex("68 11 22"));
    line_->at(second, hex("33 44"));
    line_->at(second + c.interval + 1, hex("16"));
    wire_.set_time(3000, c.interval);
    // A value the read would not leave behind, so the ETIMEDOUT checked below must have been set
    // by this call.
    errno = EIO;

    Bytes got;
    EXPECT_EQ(wire_.rx(&got, 64), 5);
    EXPECT_EQ(got, hex("68 11 22 33 44"));
    EXPECT_EQ(errno, ETIMEDOUT);
    // The first wait has the whole first-byte time; after each chunk the wait starts afresh with
    // the full interval, so a long reply is not bounded by the first value.
    EXPECT_EQ(line_->waits, (std::vector<int64_t>{3000, c.interval, c.interval}));
    EXPECT_EQ(clock_->mono_ms(), second + c.interval) << "the read ends one interval after the last chunk";
    // The time recorded is that of the last chunk, not of the end of the read. The gap before a
    // send counts from it, so the silent interval already waited out counts towards the gap.
    EXPECT_EQ(wire_.lastread(), second);

    line_->waits.clear();
    if (c.flush_first) {
      // This millisecond makes the third chunk due, and deliver_due() puts it on the line without
      // a wait. Otherwise the flush would find nothing to drop and the chunk would turn up in the
      // read that follows.
      clock_->advance(1);
      line_->deliver_due();
      EXPECT_EQ(wire_.flush(), 0);
      EXPECT_EQ(wire_.rx(&got, 64), 0);
      EXPECT_EQ(errno, ETIMEDOUT);
      EXPECT_EQ(line_->waits, (std::vector<int64_t>{3000}));
    } else {
      EXPECT_EQ(wire_.rx(&got, 64), 1);
      EXPECT_EQ(got, hex("16"));
      // The chunk arrives within the first wait, and one more interval of silence ends the read
      // because 64 bytes were asked for and only one came.
      EXPECT_EQ(line_->waits, (std::vector<int64_t>{3000, c.interval}));
    }
  }
}

TEST_P(ReplyWait, TheCountEndsTheReadAndTheRestWaitsForTheNext) {
  line_->at(t0_ + 40, hex("68 01 02 03 04 05"));
  wire_.set_time(1000, 200);
  errno = ETIMEDOUT;  // left over from an earlier call
  Bytes got;
  // Six bytes are waiting but four were asked for, so the read returns as soon as it has them,
  // with no closing interval: a single wait is recorded and the clock stands at the moment of
  // arrival.
  EXPECT_EQ(wire_.rx(&got, 4), 4);
  EXPECT_EQ(got, hex("68 01 02 03"));
  EXPECT_EQ(errno, 0) << "errno tells about this read only";
  EXPECT_EQ(line_->waits, (std::vector<int64_t>{1000}));
  EXPECT_EQ(clock_->mono_ms(), t0_ + 40);
  EXPECT_EQ(wire_.rx(&got, 4), 2);
  EXPECT_EQ(got, hex("04 05"));
  // A read that ends by silence sets ETIMEDOUT even when it returns bytes, so the result has to be
  // looked at before errno is taken for a failure.
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_P(ReplyWait, AnInterruptedWaitGoesOnForTheTimeLeft) {
  wire_.set_time(1000, 100);
  // The wait is broken off after 300 of its 1000 ms, so the next one must ask for 700. Starting
  // again with 1000 would stretch the read to 1300 ms.
  line_->interrupt_next_after(300);
  const uint64_t before = wire_.lastread();
  Bytes got;
  EXPECT_EQ(wire_.rx(&got, 16), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(line_->waits, (std::vector<int64_t>{1000, 700}));
  EXPECT_EQ(clock_->mono_ms(), t0_ + 1000);
  EXPECT_EQ(wire_.lastread(), before) << "nothing was received";
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "A non blocked signal was caught"), wire_.traces_interrupts() ? 1 : 0);
}

// The wait before a send: frame_gap ms after the last received byte.
TEST_P(ReplyWait, ASendWaitsOutTheFrameGap) {
  struct Case {
    int32_t gap;
    uint64_t since_last_read;
    int64_t wait;
  };
  // A gap of -1 or 0 means no wait. With 50 ms and a last read 10 ms ago, 40 ms remain; after 60
  // ms the gap has already passed and the send goes at once.
  const Case cases[] = {{-1, 10, 0}, {0, 10, 0}, {50, 10, 40}, {50, 60, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "gap " << c.gap << ", " << c.since_last_read << " ms after the read");
    wire_.frame_gap() = c.gap;
    wire_.lastread() = clock_->mono_ms() - c.since_last_read;
    const uint64_t start = clock_->mono_ms();
    // The send may sleep on the manual clock, which moves only when this thread advances it, so it
    // has to run on a thread of its own.
    auto sent = std::async(std::launch::async, [&] {
      const int n = wire_.tx(hex("68 aa 16"));
      // The time is taken on the sending thread right after the send returns, so it shows when the
      // sleep ended.
      return std::make_pair(n, clock_->mono_ms());
    });
    if (c.wait > 0) {
      // The clock must not move until the sender is asleep; a sender that starts later would
      // measure the gap from the advanced time and wait for less.
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      // One millisecond short of the wait (39 of 40) must leave the sender asleep, and the last
      // one lets it go. Together they pin the wait to the exact millisecond.
      clock_->advance(c.wait - 1);
      EXPECT_EQ(clock_->sleepers(), 1) << "sent too early";
      clock_->advance(1);
    }
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the send never went";
    const auto [n, at] = sent.get();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(at - start, static_cast<uint64_t>(c.wait));
    EXPECT_EQ(read_n(wire_.far(), 3), hex("68 aa 16"));
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReplyWait, ::testing::Values(Kind::Tcp, Kind::Uart, Kind::Dlt698),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// ---- real transports on loopback and a pseudo-terminal ---------------------------

TEST(TcpTransport, APeerThatClosesMidReplyEndsTheReadWithWhatCame) {
  Listener listener;
  dlt645_hd_t *hd = new_dlt645_tcp("127.0.0.1", static_cast<uint16_t>(listener.port()), DLT645_1997);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(std::string(hd->name), "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(hd->proto_ver, DLT645_1997);
  ASSERT_EQ(dlt645_connect(hd), 0);
  vb::UniqueFd peer = listener.accept_one();
  ASSERT_TRUE(peer.valid());
  const Bytes req = hex("68 aa aa aa aa aa aa 68 13 00 df 16");
  EXPECT_EQ(hd->if_funs->dlt645_tx(hd, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  // Taking the whole request off the socket also matters for the close below: closing a TCP socket
  // with unread input can send a reset, which may cost the reader the bytes still on their way.
  EXPECT_EQ(read_n(peer.get(), req.size()), req);

  write_all(peer.get(), hex("fe fe 68"));
  peer.reset();
  dlt645_set_time(hd, 2000, 1000);
  uint8_t buf[32];
  EXPECT_EQ(hd->if_funs->dlt645_rx(hd, buf, sizeof buf), 3);
  // The peer closes in the ordinary way, which gives the reader an end of stream and no error of
  // its own; the transport reports it as ECONNRESET, so the caller can tell a lost connection from
  // a reply that stopped by timeout.
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(Bytes(buf, buf + 3), hex("fe fe 68"));
  EXPECT_EQ(dlt645_dis_connect(hd), 0);
  EXPECT_EQ(hd->fd, -1);
  EXPECT_EQ(dlt645_free(hd), 0);
}

TEST(TcpTransport, AFlushDropsWaitingInput) {
  Listener listener;
  dlt645_hd_t *hd = new_dlt645_tcp("127.0.0.1", static_cast<uint16_t>(listener.port()), DLT645_2007);
  ASSERT_EQ(dlt645_connect(hd), 0);
  vb::UniqueFd peer = listener.accept_one();
  write_all(peer.get(), Bytes(300, 0x5a));  // more than one drop of 128
  ASSERT_TRUE(readable(hd->fd, 2000));
  // readable() shows only that some bytes have arrived. Any that came in after the flush would be
  // returned by the read below and fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all 300 in
  EXPECT_EQ(hd->if_funs->dlt645_flush(hd), 0);
  dlt645_set_time(hd, 20, 20);
  uint8_t buf[32];
  EXPECT_EQ(hd->if_funs->dlt645_rx(hd, buf, sizeof buf), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(dlt645_free(hd), 0);
}

// A UDP handle to a peer socket of the test, which learns the handle's
// address from a first request.
class UdpTransport : public ::testing::Test {
 protected:
  // The peer cannot send before it knows the port the handle's socket was given, so the
  // constructor sends one request and keeps the source address of that datagram in client_.
  UdpTransport() {
    g_proto_log_level = 7;
    peer_ = vb::test::modbus::udp_socket(&peer_addr_);
    hd_ = new_dlt645_udp("127.0.0.1", ntohs(peer_addr_.sin_port), DLT645_2007);
    EXPECT_EQ(dlt645_connect(hd_), 0);
    dlt645_set_time(hd_, 1000, 0);
    const Bytes req = hex("68 01 16");
    EXPECT_EQ(hd_->if_funs->dlt645_tx(hd_, req.data(), 3), 3);
    uint8_t buf[16];
    // recvfrom reads this length as the room in client_ before it writes the address, so it must
    // be set beforehand.
    socklen_t len = sizeof client_;
    EXPECT_TRUE(readable(peer_.get(), 2000));
    EXPECT_EQ(recvfrom(peer_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&client_), &len), 3);
  }
  ~UdpTransport() override {
    EXPECT_EQ(dlt645_free(hd_), 0);
    g_proto_log_level = saved_level_;
  }
  // Returns once the handle's socket has input, so a read that follows does not race with the
  // delivery. A failed ASSERT leaves only this helper; the calling test goes on.
  void send_from(int fd, const Bytes &b) {
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&client_), sizeof client_),
              static_cast<ssize_t>(b.size()));
    ASSERT_TRUE(readable(hd_->fd, 2000));
  }
  int rx(Bytes *out, int count) {
    out->assign(static_cast<std::size_t>(count), 0);
    const int n = hd_->if_funs->dlt645_rx(hd_, out->data(), count);
    out->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
  }

  int saved_level_ = g_proto_log_level;
  vb::LogCapture cap_;
  sockaddr_in peer_addr_{};
  vb::UniqueFd peer_;
  sockaddr_in client_{};
  dlt645_hd_t *hd_ = nullptr;
};

TEST_F(UdpTransport, OneDatagramServesSeveralReadsAndAFlushDropsTheRest) {
  EXPECT_EQ(std::string(hd_->name), "127.0.0.1:" + std::to_string(ntohs(peer_addr_.sin_port)));
  send_from(peer_.get(), hex("68 01 02 03 04 05 06 07 08 16"));
  Bytes got;
  EXPECT_EQ(rx(&got, 4), 4);
  EXPECT_EQ(got, hex("68 01 02 03"));
  EXPECT_EQ(rx(&got, 4), 4);
  EXPECT_EQ(got, hex("04 05 06 07"));
  // Two of the ten bytes, 08 16, are still held from the datagram already received. The flush has
  // to drop those as well as anything waiting in the socket, or the next read would return them.
  EXPECT_EQ(hd_->if_funs->dlt645_flush(hd_), 0);
  dlt645_set_time(hd_, 20, 0);
  // A UDP read that times out with nothing returns -2, where the TCP and serial readers return 0.
  EXPECT_EQ(rx(&got, 4), -2);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(UdpTransport, ADatagramTheRingCannotHoldIsDropped) {
  const struct {
    std::size_t size;
    int got;
  } cases[] = {{254, 254}, {255, 0}, {256, 0}, {300, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    send_from(peer_.get(), Bytes(c.size, 0x33));
    errno = EIO;
    Bytes got;
    // The count of 512 is larger than any of the datagrams, so it is not what limits the result.
    EXPECT_EQ(rx(&got, 512), c.got);
    EXPECT_EQ(errno, 0) << "a dropped datagram is not a timeout";
  }
}

TEST_F(UdpTransport, DatagramsFromAnyoneButThePeerAreIgnored) {
  sockaddr_in other_port{}, other_host{};
  vb::UniqueFd same_host = vb::test::modbus::udp_socket(&other_port);
  vb::UniqueFd second_address = vb::test::modbus::udp_socket(&other_host, "127.0.0.2");
  // Both foreign datagrams are queued ahead of the peer's. One shares its address but not its
  // port, the other has a different address, so the sender check must cover both parts.
  send_from(same_host.get(), hex("68 bd 16"));
  send_from(second_address.get(), hex("68 ba 16"));
  // The read has to pass over two datagrams to reach this one, and returns its four bytes with
  // nothing of the others mixed in.
  send_from(peer_.get(), hex("68 60 0d 16"));
  Bytes got;
  EXPECT_EQ(rx(&got, 16), 4);
  EXPECT_EQ(got, hex("68 60 0d 16"));
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "dropped (not the meter's)"), 2);

  send_from(same_host.get(), hex("68 01 16"));
  dlt645_set_time(hd_, 50, 0);
  EXPECT_EQ(rx(&got, 16), -2) << "a foreign datagram alone is no reply";
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(UdpTransportConnect, AnAddressThatDoesNotParseIsRefused) {
  vb::LogCapture cap;
  // The constructor takes the text unchecked and still gives a handle; the address is parsed at
  // connect, which refuses it because 300 does not fit an octet, and leaves the descriptor at -1.
  dlt645_hd_t *hd = new_dlt645_udp("300.1.1.1", 9000, DLT645_2007);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(dlt645_connect(hd), -2);
  EXPECT_EQ(hd->fd, -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Invalid IP address: 300.1.1.1"), 1);
  EXPECT_EQ(dlt645_free(hd), 0);
}

TEST(SerialTransport, ExchangesBytesFlushesAndRestores) {
  Pty pty;
  dlt645_hd_t *hd = new_dlt645_uart(pty.path().c_str(), 9600, 8, 1, 'E', DLT645_2007);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(std::string(hd->name), pty.path());
  EXPECT_EQ(hd->if_funs, &dlt645_uart_if);
  ASSERT_EQ(dlt645_connect(hd), 0) << strerror(errno);
  const Bytes req = hex("68 aa 16");
  EXPECT_EQ(hd->if_funs->dlt645_tx(hd, req.data(), 3), 3);
  EXPECT_EQ(read_n(pty.master(), 3), req);

  write_all(pty.master(), hex("68 01 02 16"));
  dlt645_set_time(hd, 1000, 50);
  uint8_t buf[16];
  EXPECT_EQ(hd->if_funs->dlt645_rx(hd, buf, 4), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), hex("68 01 02 16"));

  write_all(pty.master(), hex("ee ee"));
  // The bytes must have passed through the pseudo-terminal before the flush, or they would arrive
  // after it and be read as a reply.
  ASSERT_TRUE(readable(hd->fd, 2000));
  EXPECT_EQ(hd->if_funs->dlt645_flush(hd), 0);
  dlt645_set_time(hd, 20, 20);
  EXPECT_EQ(hd->if_funs->dlt645_rx(hd, buf, 4), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(dlt645_dis_connect(hd), 0);
  EXPECT_EQ(hd->fd, -1);
  EXPECT_EQ(dlt645_free(hd), 0);
}

TEST(SerialTransport, APathTheRecordCannotHoldIsRefused) {
  // With "/dev/" in front the path has 75 characters. Both constructors return null and do not
  // shorten it, since a shortened path could name another device.
  const std::string longer(70, 'x');
  EXPECT_EQ(new_dlt645_uart(("/dev/" + longer).c_str(), 9600, 8, 1, 'N', DLT645_2007), nullptr);
  EXPECT_EQ(new_dlt698_uart(("/dev/" + longer).c_str(), 9600, 8, 1, 'N'), nullptr);
}

TEST(TransportHandles, FreshHandlesAreClosedAndFreeClosesNothingElse) {
  EXPECT_EQ(dlt645_free(nullptr), -1);
  EXPECT_EQ(dlt698_free(nullptr), -1);
  EXPECT_EQ(dlt645_connect(nullptr), -1);
  // Descriptor 0 is a valid one: a handle whose descriptor were left at zero would close standard
  // input when freed. The state is compared before and after, so the test also works when it was
  // closed to begin with.
  const bool stdin_open = fcntl(0, F_GETFD) != -1;
  vb::ScopedManualClock clock;
  dlt645_hd_t *made[] = {new_dlt645_tcp("10.1.2.3", 502, DLT645_2007), new_dlt645_udp("10.1.2.3", 502, DLT645_2007),
                         new_dlt645_uart("/dev/ttyS9", 2400, 8, 1, 'E', DLT645_1997)};
  // In the same order as made, since the loop compares the two by index.
  const dlt645_if_t *tables[] = {&dlt645_tcp_if, &dlt645_udp_if, &dlt645_uart_if};
  for (int i = 0; i < 3; ++i) {
    dlt645_hd_t *hd = made[i];
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd->fd, -1);
    EXPECT_EQ(hd->if_funs, tables[i]);
    EXPECT_EQ(hd->frame_gap, -1);
    // A new handle counts its last reception as 10 seconds ago, so the first send does not wait
    // out a usual frame gap: with a gap of 50 ms it has long passed.
    EXPECT_EQ(hd->lastread, clock->mono_ms() - 10000);
    EXPECT_EQ(hd->read_time_out, 0u);
    EXPECT_EQ(hd->interval, 0u);
    EXPECT_EQ(dlt645_free(hd), 0);
  }
  dlt698_hd_t *hd698 = new_dlt698_uart("/dev/ttyS9", 2400, 8, 1, 'E');
  ASSERT_NE(hd698, nullptr);
  EXPECT_EQ(hd698->fd, -1);
  EXPECT_EQ(hd698->piid, 1);
  EXPECT_EQ(std::string(hd698->name), "/dev/ttyS9");
  EXPECT_EQ(dlt698_free(hd698), 0);
  EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdin_open) << "free closed a descriptor it never opened";
}

TEST(TransportHandles, NamesAndSettersKeepTheirBounds) {
  // This text has 21 characters, the longest an IPv4 address and port can make, and must come
  // through whole.
  dlt645_hd_t *hd = new_dlt645_tcp("192.168.100.200", 65535, DLT645_2007);
  EXPECT_EQ(std::string(hd->name), "192.168.100.200:65535");
  dlt645_set_name(hd, "a-name-of-exactly-forty-characters-long!");
  // The 40 characters are cut to the first 31.
  EXPECT_EQ(std::string(hd->name), "a-name-of-exactly-forty-charact");
  dlt645_set_raw_send_callback(nullptr, nullptr, nullptr);  // nothing happens
  EXPECT_EQ(dlt645_set_time(hd, 700, 30), 0);
  EXPECT_EQ(hd->read_time_out, 700u);
  EXPECT_EQ(hd->interval, 30u);
  EXPECT_EQ(dlt645_free(hd), 0);
}

TEST(TransportHandles, TheResponsePauseSleepsTheReadTimeoutOnTheClock) {
  vb::ScopedManualClock clock;
  dlt645_hd_t *hd = new_dlt645_tcp("127.0.0.1", 1, DLT645_2007);
  // The two values differ so that the test shows which one is slept: 249 ms must not wake the
  // sleeper and 250 must, so the interval of 10 plays no part.
  dlt645_set_time(hd, 250, 10);
  const uint64_t start = clock->mono_ms();
  std::thread sleeper([&] { _sleep_response_timeout(hd); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(249);
  EXPECT_EQ(clock->sleepers(), 1);
  clock->advance(1);
  sleeper.join();
  EXPECT_EQ(clock->mono_ms() - start, 250u);
  EXPECT_EQ(dlt645_free(hd), 0);
}

// ---- set-up from the channel's transport record ----------------------------------

// A short root (a serial path must fit 29 characters) holding the port
// settings, with the board's "RS485_9" device linked to a pseudo-terminal.
class Setup : public ::testing::Test {
 protected:
  // The root, the settings file and the device link are all in place before a test calls the
  // set-up. The root has 13 characters and "/dev/ttytqx9" 12 more, 25 in all, within the limit of
  // 29.
  Setup() {
    g_proto_log_level = 7;
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vbXXXXXX";
    root_ = mkdtemp(tmpl);
    root_env_ = std::make_unique<vb::test::ScopedEnv>("VANTOR_ROOT", root_.c_str());
    vb::test::spit(root_ + "/app/config/port_config.json",
                   R"({"dev_cfg":{"uart":{"attr":[{"name":"RS485_9","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_symlink(pty_.path(), root_ + "/dev/ttytqx9");
  }
  ~Setup() override {
    g_proto_log_level = saved_level_;
    std::filesystem::remove_all(root_);
  }
  int program(const char *needle) const { return cap_.count(vb::LOG_STREAM_PROGRAM, needle); }

  int saved_level_ = g_proto_log_level;
  std::string root_;
  // Held by pointer because the value is known only once the constructor has made the directory,
  // while board_ can be set as an ordinary member.
  std::unique_ptr<vb::test::ScopedEnv> root_env_;
  vb::test::ScopedEnv board_{"VANTOR_BOARD_NAME", "TARQVEX_RK3568"};
  Pty pty_;
  vb::LogCapture cap_;
};

TEST_F(Setup, Dlt645OverTheBoardsSerialPort) {
  dlt645_proto_t p{dlt645_proto_t::DLT645_UART, "RS485_9", 0};
  dlt645_hd_t *hd = dlt645_proto_init(&p, DLT645_1997);
  ASSERT_NE(hd, nullptr);
  // The constructor names a serial handle after its device path; the set-up replaces that with the
  // port name from the record.
  EXPECT_EQ(std::string(hd->name), "RS485_9");
  EXPECT_EQ(hd->proto_ver, DLT645_1997);
  EXPECT_EQ(hd->if_funs, &dlt645_uart_if);
  const Bytes req = hex("68 99 16");
  EXPECT_EQ(hd->if_funs->dlt645_tx(hd, req.data(), 3), 3);
  EXPECT_EQ(read_n(pty_.master(), 3), req);
  EXPECT_EQ(dlt645_proto_deinit(hd), 0);
}

TEST_F(Setup, Dlt645OverTcpAndItsFailures) {
  Listener listener;
  dlt645_proto_t tcp{dlt645_proto_t::DLT645_TCP, "127.0.0.1", static_cast<uint16_t>(listener.port())};
  dlt645_hd_t *hd = dlt645_proto_init(&tcp, DLT645_2007);
  ASSERT_NE(hd, nullptr);
  // Here too the set-up's name wins: the record's address alone, where new_dlt645_tcp gives
  // address and port.
  EXPECT_EQ(std::string(hd->name), "127.0.0.1");
  EXPECT_GE(hd->fd, 0);
  EXPECT_EQ(dlt645_proto_deinit(hd), 0);

  const uint16_t closed_port = static_cast<uint16_t>(Listener().port());  // closed again at once
  dlt645_proto_t refused{dlt645_proto_t::DLT645_TCP, "127.0.0.1", closed_port};
  EXPECT_EQ(dlt645_proto_init(&refused, DLT645_2007), nullptr);
  EXPECT_EQ(program("dlt645_connect error !!!"), 1);

  // The settings file of the fixture lists only "RS485_9", so the set-up fails while looking up
  // the parameters, before there is a handle to connect.
  dlt645_proto_t unknown_port{dlt645_proto_t::DLT645_UART, "RS485_3", 0};
  EXPECT_EQ(dlt645_proto_init(&unknown_port, DLT645_2007), nullptr);
  EXPECT_EQ(program("extract uart par error"), 1);
  EXPECT_EQ(dlt645_proto_init(nullptr, DLT645_2007), nullptr);
  EXPECT_EQ(dlt645_proto_deinit(nullptr), 0);
}

TEST_F(Setup, Dlt645OnTheBatteryUnitBoardGoesThroughTheUdpBridge) {
  // Overrides the fixture's board name for this test. "RS485_2" is missing from the port settings,
  // yet the set-up succeeds, because on this board the port leads to a UDP address and needs no
  // serial parameters.
  vb::test::ScopedEnv bau("VANTOR_BOARD_NAME", "TARQVEX_BAU-K52-118");
  dlt645_proto_t p{dlt645_proto_t::DLT645_UART, "RS485_2", 0};
  dlt645_hd_t *hd = dlt645_proto_init(&p, DLT645_2007);  // a UDP connect sends nothing
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->if_funs, &dlt645_udp_if);
  // What data points to depends on the transport, so this cast fits only a handle with the UDP
  // table, checked just above.
  const auto *d = static_cast<const dlt645_data_udp *>(hd->data);
  EXPECT_EQ(std::string(d->ip), "127.0.0.1");
  EXPECT_EQ(d->port, 12001);
  EXPECT_EQ(std::string(hd->name), "RS485_2");
  EXPECT_EQ(program("RS485_2 is virtual device[udp->127.0.0.1:12001]"), 1);
  EXPECT_EQ(dlt645_proto_deinit(hd), 0);
}

// The meter simulator, address 000000654321, on a pseudo-terminal.
std::vector<std::string> meter_on_a_line() {
  return {"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/dlt645_sim.py", "--addr", "000000654321",
          "--pty"};
}
// Its line's path, from its ready line ("" when it did not start).
std::string line_of(vb::test::modbus::PeerProcess &meter) {
  const std::string ready = meter.wait_line("ready ");
  // The searched text has 8 characters, so the path starts at at + 8 and runs up to the next
  // quote.
  const std::size_t at = ready.find("\"pty\": \"");
  return at == std::string::npos ? "" : ready.substr(at + 8, ready.find('"', at + 8) - at - 8);
}

// The meter on the handle's line reads its address back; the handle is closed.
void answers_its_address(dlt645_hd_t *hd) {
  dlt645_set_time(hd, 1000, 50);
  uint8_t addr[6] = {};
  EXPECT_EQ(dlt645_get_broadcast_addr(hd, addr, sizeof addr), 6);
  // The address bytes come lowest first: 000000654321 is read back as 21 43 65 00 00 00.
  EXPECT_EQ(Bytes(addr, addr + 6), (Bytes{0x21, 0x43, 0x65, 0x00, 0x00, 0x00}));
  EXPECT_EQ(dlt645_proto_deinit(hd), 0);
}

TEST_F(Setup, TheBatteryUnitBoardsBridgeReachesAMeterOnItsSerialLine) {
  // The board's bridge: UDP 127.0.0.1:12001 to the meter simulator's line.
  vb::test::ScopedEnv bau("VANTOR_BOARD_NAME", "TARQVEX_BAU-K52-118");
  vb::test::modbus::PeerProcess meter(meter_on_a_line());
  const std::string line = line_of(meter);
  ASSERT_FALSE(line.empty());
  vb::test::modbus::PeerProcess bridge(
      {"/usr/bin/socat", "UDP4-LISTEN:12001,bind=127.0.0.1,reuseaddr", "OPEN:" + line + ",raw,echo=0"}, true);
  // A UDP connect succeeds with nobody listening, so it cannot show that socat is up. Polling
  // until the port is bound keeps the first request from being lost.
  ASSERT_TRUE(vb::test::eventually([] {
    return vb::test::run_capture({"/usr/bin/ss", "-Hlun", "sport = :12001"}, nullptr, true).find("12001") !=
           std::string::npos;
  }));
  dlt645_proto_t p{dlt645_proto_t::DLT645_UART, "RS485_2", 0};
  dlt645_hd_t *hd = dlt645_proto_init(&p, DLT645_2007);
  ASSERT_NE(hd, nullptr);
  answers_its_address(hd);
}

TEST_F(Setup, ABoardsSerialPortReachesAMeterOnItsLine) {
  // The board's "RS485_9" is the meter simulator's line.
  vb::test::modbus::PeerProcess meter(meter_on_a_line());
  const std::string line = line_of(meter);
  ASSERT_FALSE(line.empty());
  // The fixture's link has to go first, as create_symlink fails on a name that exists. The set-up
  // resolves the port name when it is called, so it then opens the simulator's line.
  std::filesystem::remove(root_ + "/dev/ttytqx9");
  std::filesystem::create_symlink(line, root_ + "/dev/ttytqx9");
  dlt645_proto_t p{dlt645_proto_t::DLT645_UART, "RS485_9", 0};
  dlt645_hd_t *hd = dlt645_proto_init(&p, DLT645_2007);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->if_funs, &dlt645_uart_if);
  answers_its_address(hd);
}

TEST_F(Setup, Dlt698OverTheBoardsSerialPort) {
  dlt698_proto_t p{"RS485_9"};
  dlt698_hd_t *hd = dlt698_proto_init(&p);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(std::string(hd->name), "RS485_9");
  EXPECT_EQ(hd->piid, 1);
  EXPECT_EQ(dlt698_proto_deinit(hd), 0);

  // The settings for "RS485_9" are still found, so this failure comes from opening the device,
  // while "RS485_4" below already fails in the settings.
  std::filesystem::remove(root_ + "/dev/ttytqx9");
  EXPECT_EQ(dlt698_proto_init(&p), nullptr);
  EXPECT_EQ(program("dlt698_connect error !!!"), 1);
  dlt698_proto_t unknown{"RS485_4"};
  EXPECT_EQ(dlt698_proto_init(&unknown), nullptr);
  // Null gives -1 here, unlike the DL/T 645 and YD/T 1363 counterparts, which return 0 for it.
  EXPECT_EQ(dlt698_proto_deinit(nullptr), -1);
}

// The shape of the fieldbus library's transport records.
struct SerialRecord {
  enum : int { SERIAL = 0, NETWORK = 1 } type;
  std::string dev_or_ip;
  uint16_t port;
};

// Fake serial handles that record what the set-up asks of them.
struct FakeSerial {
  std::vector<std::string> calls;
  int connect_result = 0;
  int handle = 0;  // its address is the handle

  // The hooks keep a pointer to this object, so it must outlive their use and must not be moved or
  // copied in the meantime.
  vb::meter::serial_handle_ops ops() {
    vb::meter::serial_handle_ops o;
    o.create = [this](const char *dev, int baud, int data_bit, int stop_bit, char parity) -> void * {
      calls.push_back("create " + std::string(dev) + " " + std::to_string(baud) + " " + std::to_string(data_bit) +
                      " " + std::to_string(stop_bit) + " " + std::string(1, parity));
      return &handle;
    };
    o.connect = [this](void *) {
      calls.push_back("connect");
      // Read when the hook is called, so a test can make the connect fail after the hooks have
      // been installed.
      return connect_result;
    };
    o.set_name = [this](void *, const char *name) { calls.push_back("name " + std::string(name)); };
    o.free = [this](void *) {
      calls.push_back("free");
      return 0;
    };
    return o;
  }
};

TEST_F(Setup, FieldbusSerialHandlesThroughTheirHooks) {
  // The hooks are shared state reached by reference. They are copied here and put back at the end,
  // since the fake is local and hooks left behind would point to a dead object. The checks in
  // between are EXPECTs, which do not leave the test, so a failed one still reaches the restore.
  const vb::meter::serial_seams_t saved = vb::meter::serial_seams();
  SerialRecord serial{SerialRecord::SERIAL, "RS485_9", 0};
  SerialRecord network{SerialRecord::NETWORK, "10.0.0.9", 4001};

  EXPECT_EQ(ups_proto_init(&serial), nullptr);
  EXPECT_EQ(ups_proto_init(&serial), nullptr);
  EXPECT_EQ(program("ups serial handle not built yet"), 1) << "said once";

  FakeSerial fake;
  vb::meter::serial_seams().custom = fake.ops();
  // Both protocols report to the same fake, so calls is cleared before the second is tried.
  vb::meter::serial_seams().ydt1363 = fake.ops();
  const std::string create = "create " + root_ + "/dev/ttytqx9 9600 8 1 N";
  EXPECT_EQ(custom_proto_init(&serial), &fake.handle);
  // The order is part of the check: the handle is named only after a successful connect, and the
  // device path and line parameters come from the root and its settings file.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{create, "connect", "name RS485_9"}));
  EXPECT_EQ(custom_proto_deinit(&fake.handle), 0);
  EXPECT_EQ(fake.calls.back(), "free");

  fake.calls.clear();
  EXPECT_EQ(ydt1363_proto_init(&network), nullptr);
  EXPECT_TRUE(fake.calls.empty()) << "a network type opens nothing";
  fake.connect_result = -1;
  EXPECT_EQ(ydt1363_proto_init(&serial), nullptr);
  // After a failed connect the set-up itself frees the handle it created, does not name it and
  // returns null, so the caller has nothing to release.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{create, "connect", "free"}));
  EXPECT_EQ(program("ydt1363 connect error !!!"), 1);
  EXPECT_EQ(ydt1363_proto_deinit(nullptr), 0);

  vb::meter::serial_seams() = saved;
}

}  // namespace
