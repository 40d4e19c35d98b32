// The raw-Ethernet group transport on a datagram socketpair standing in
// for the packet socket: the frame's bytes, what a receiver accepts, the
// cut of long payloads, the names it refuses, and two channels talking;
// then the real packet socket in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meter/raw_frames.h"
#include "meter/raw_transport.h"
#include "platform/log.h"
#include "support/test_support.h"

namespace {

// Set for the rerun inside the namespace. Its presence tells the test to do the real work and not
// start yet another rerun.
constexpr const char *kInNamespace = "VB_RAW_TRANSPORT_IN_NAMESPACE";
using vb::test::Mac;
// The address of the first open, and the one accepted() uses as the receiver's own. It differs
// from kPeer in the last byte only, so the whole address has to be compared.
constexpr Mac kOwn = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// Every open takes the next end of a socketpair with the next MAC; the
// test keeps the ends it did not hand out, to see and forge frames.
struct PairOpener {
  // An end belongs to this object until an open hands it out; from then on the slot is -1 and the
  // handle closes the descriptor.
  int fds[2] = {-1, -1};
  int given = 0;
  std::vector<Mac> macs{kOwn, kPeer};
  PairOpener() {
    // Datagrams keep frame bounds: one send is one recv, as on a packet socket.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    // Without a receive timeout, a test that expects no frame would block for good.
    timeval tv{1, 0};
    for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The opener refers to this object, so handles have to be opened while it lives; the
    // destructor removes the opener first.
    vb::meter::set_raw_opener([this](const char *, uint8_t mac[6]) {
      // A socketpair has two ends, so a third open fails as a missing interface would.
      if (given >= 2) return -1;
      std::memcpy(mac, macs[static_cast<std::size_t>(given)].data(), 6);
      const int fd = fds[given];
      fds[given++] = -1;  // the handle closes it
      return fd;
    });
  }
  ~PairOpener() {
    vb::meter::set_raw_opener(nullptr);
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // The far end of the first handle.
  int far() const { return fds[1]; }
};

std::vector<uint8_t> frame(const Mac &src, const std::string &name, const std::vector<uint8_t> &payload) {
  return vb::test::raw_frame(src, name, payload);
}

bool accepted(const std::vector<uint8_t> &f, const std::string &name, std::vector<uint8_t> *payload = nullptr) {
  // On success the two numbers give the place and length of the payload inside the frame; it is
  // copied out only then, so a refused frame leaves the caller's vector as it was.
  std::size_t at = 0, len = 0;
  if (!vb::meter::raw_accept_frame(f.data(), f.size(), name, kOwn.data(), &at, &len)) return false;
  if (payload != nullptr) payload->assign(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + len));
  return true;
}

}  // namespace

TEST(RawTransport, FrameBytes) {
  PairOpener o;
  RAW_SOCK *raw = protocol_Init_with_group("eth0", "G1", "RS485_1");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->channel_name, "G1-RS485_1");
  const uint8_t payload[] = {0x01, 0x02, 0x03};
  ASSERT_EQ(send_protocol_data(raw, payload, 3), 0);
  uint8_t got[RAW_FRAME_MAX];
  const ssize_t n = recv(o.far(), got, sizeof got, 0);
  const std::size_t name_len = 10, p = 3;
  // The fixed 57 bytes are the 14 of the Ethernet header, the length byte, 40 fill bytes, the
  // payload length and the sum. With a name of 10 and a payload of 3 the frame is 70 bytes.
  ASSERT_EQ(n, static_cast<ssize_t>(57 + name_len + p));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], 0xFF) << "destination byte " << i;
  EXPECT_EQ(0, std::memcmp(got + 6, kOwn.data(), 6));
  EXPECT_EQ(got[12], 0x81);
  EXPECT_EQ(got[13], 0x10);
  const uint8_t *body = got + 14;
  // Counts everything between itself and the sum: 10 of name, 40 of fill, 1 of payload length and
  // 3 of payload make 54.
  EXPECT_EQ(body[0], name_len + 41 + p);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(body + 1), name_len), "G1-RS485_1");
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(body[1 + name_len + i], 0xFF) << "fill " << i;
  EXPECT_EQ(body[41 + name_len], p);
  EXPECT_EQ(0, std::memcmp(body + 42 + name_len, payload, p));
  // The sum covers the body from the length byte to the last payload byte and keeps the low 8
  // bits. The Ethernet header is left out.
  unsigned sum = 0;
  for (std::size_t i = 0; i < 42 + name_len + p; ++i) sum += body[i];
  EXPECT_EQ(body[42 + name_len + p], sum & 0xFF);
  EXPECT_EQ(raw_config_deinit(raw), 0);
}

TEST(RawTransport, WhatAReceiverAccepts) {
  const std::string name = "A-RS485_1";
  // Takes the frame by value, so each case changes its own copy and ok stays intact.
  auto with = [](std::vector<uint8_t> f, std::size_t at, uint8_t v) {
    f[at] = v;
    return f;
  };
  const std::vector<uint8_t> ok = frame(kPeer, name, {1, 2, 3});
  const std::size_t sum_at = ok.size() - 1;
  // The body is 43 bytes plus name and payload: 43 + 9 + 205 = 257. Its length byte is then 255,
  // the largest a byte can hold; one more payload byte makes it wrap to 0, and the frame is
  // refused.
  const std::vector<uint8_t> big(214 - name.size(), 0xA5);  // a body of 257 bytes
  const std::vector<uint8_t> bigger(215 - name.size(), 0xA5);
  // An empty name and payload still make 57 bytes, so cutting at 46 removes the end of the fill,
  // the payload length and the sum.
  std::vector<uint8_t> short46 = frame(kPeer, "", {});
  short46.resize(46);
  const struct {
    const char *what;
    std::vector<uint8_t> f;
    std::string receiver;
    bool accept;
  } cases[] = {
      {"intact", ok, name, true},
      {"a longer name is another channel", frame(kPeer, "A-RS485_10", {1}), name, false},
      {"a shorter name is another channel", ok, "A-RS485_10", false},
      {"a body of 257 bytes", frame(kPeer, name, big), name, true},
      {"a body of 258 bytes", frame(kPeer, name, bigger), name, false},
      {"46 bytes", short46, "", false},
      {"a wrong sum", with(ok, sum_at, static_cast<uint8_t>(ok[sum_at] + 1)), name, false},
      {"a wrong length byte", with(ok, 14, static_cast<uint8_t>(ok[14] + 1)), name, false},
      {"a wrong payload length", with(ok, 14 + 41 + name.size(), 4), name, false},
      {"sent from this interface", frame(kOwn, name, {1, 2, 3}), name, false},
  };
  for (const auto &c : cases) EXPECT_EQ(accepted(c.f, c.receiver), c.accept) << c.what;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(accepted(frame(kPeer, name, big), name, &payload));
  EXPECT_EQ(payload, big);
}

TEST(RawTransport, LongPayloadsAreCutAndLongNamesRefused) {
  PairOpener o;
  RAW_SOCK *raw = protocol_Init("eth0", "G-RS485_2");
  ASSERT_NE(raw, nullptr);
  const std::vector<uint8_t> payload(1500, 0x5A);
  // Cutting is no error: the call returns 0, so the sender is not told that 100 bytes were left
  // out.
  ASSERT_EQ(send_protocol_data(raw, payload.data(), static_cast<int>(payload.size())), 0);
  // Larger than the longest frame, so one that was too long would show in the count instead of
  // being cut by recv.
  uint8_t got[RAW_FRAME_MAX + 100];
  const ssize_t n = recv(o.far(), got, sizeof got, 0);
  ASSERT_EQ(n, 57 + 9 + 1400);
  EXPECT_EQ(got[14 + 41 + 9], 120) << "1400 modulo 256";
  raw_config_deinit(raw);

  // A 63-character name with a long payload still fits the Ethernet payload.
  const std::string longest(63, 'N');
  std::vector<uint8_t> body(RAW_FRAME_MAX);
  // With 43 fixed bytes and 63 of name, 1400 payload bytes would make 1506. The payload is cut
  // further, to 1394, to end at 1500.
  EXPECT_EQ(vb::meter::raw_build_body(longest, payload.data(), payload.size(), body.data()), 1500u);
  EXPECT_EQ(vb::meter::raw_build_body(longest + "N", payload.data(), 1, body.data()), 0u);

  vb::LogCapture log;
  // Each part is short enough alone, but 31 + 1 + 32 = 64 characters with the dash is one over the
  // limit.
  EXPECT_EQ(protocol_Init_with_group("eth0", std::string(31, 'g').c_str(), std::string(32, 'c').c_str()), nullptr);
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "protocol_Init_with_group parameter too long"), 1);
  EXPECT_EQ(protocol_Init(nullptr, "x"), nullptr);
  EXPECT_EQ(send_protocol_data(nullptr, payload.data(), 1), -1);
}

TEST(RawTransport, TwoChannelsOverOneLink) {
  PairOpener o;
  // The opens give a and b different addresses. With the same one, b would drop the frame as its
  // own.
  RAW_SOCK *a = protocol_Init_with_group("eth0", "G", "RS485_1");
  RAW_SOCK *b = protocol_Init_with_group("eth0", "G", "RS485_1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const uint8_t payload[] = {0x01, 0x03, 0x00, 0x10};
  ASSERT_EQ(send_protocol_data(a, payload, 4), 0);
  // read_protocol_data is given no buffer size, so the buffer has to hold the largest payload.
  uint8_t out[RAW_PAYLOAD_MAX];
  int len = 0;
  ASSERT_EQ(read_protocol_data(b, out, &len), 0);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(0, std::memcmp(out, payload, 4));
  // Nothing more: the wait ends within its second.
  EXPECT_EQ(read_protocol_data(b, out, &len), -1);
  raw_config_deinit(a);
  raw_config_deinit(b);
}

TEST(RawTransport, MacTexts) {
  uint8_t mac[6];
  // Six pairs, five separators and the terminator.
  char text[18];
  const struct {
    const char *in;
    int rc;
  } cases[] = {{"00:11:22:33:44:55", 0}, {"00-11-22-33-44-55", 0}, {"001122334455", 0},
               {"00:11:22:33:44", -1},   {"00:11:22:33:44:5g", -1}, {"0:011:22:33:44:55", -1}};
  for (const auto &c : cases) {
    EXPECT_EQ(mac_string2mac_hex(c.in, mac), c.rc) << c.in;
    if (c.rc != 0) continue;
    mac_hex2mac_string(mac, text);
    EXPECT_STREQ(text, "00-11-22-33-44-55") << c.in;
  }
  // A null pointer gives 0 although the length says 5, so the length alone must not start the
  // loop.
  EXPECT_EQ(csum(nullptr, 5), 0);
  EXPECT_EQ(get_local_macaddr("no-such-if0", text), -1);
}

// The packet socket for real, inside a new user and network namespace: a
// veth pair eth0/p0 (00:11:22:33:44:55 and :66) and the loopback.
TEST(RawTransport, PacketSocketsOnAVethPairAndTheLoopback) {
  if (std::getenv(kInNamespace) == nullptr) {
    // The outer run only starts this same test again in a new namespace and passes on its result;
    // the setup below would otherwise need rights on the host's own network.
    ASSERT_EQ(vb::test::rerun_in_network_namespace("RawTransport.PacketSocketsOnAVethPairAndTheLoopback",
                                                   kInNamespace),
              0);
    return;
  }
  // The order matters: the pair has to exist before its ends get addresses, and both ends have to
  // be up before frames pass. A failed step ends the test, since the later ones build on it.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"link", "add", "eth0", "type", "veth", "peer", "name", "p0"},
                                             {"link", "set", "eth0", "address", "00:11:22:33:44:55"},
                                             {"link", "set", "p0", "address", "00:11:22:33:44:66"},
                                             {"link", "set", "eth0", "up"},
                                             {"link", "set", "p0", "up"}})
    ASSERT_EQ(vb::test::run_ip(args), 0) << args[0] << " " << args[1] << " " << args[2];
  char text[18];
  ASSERT_EQ(get_local_macaddr("eth0", text), 0);
  EXPECT_STREQ(text, "00-11-22-33-44-55");

  RAW_SOCK *a = protocol_Init_with_group("eth0", "G", "RS485_1");
  RAW_SOCK *b = protocol_Init_with_group("p0", "G", "RS485_1");
  // Shares p0 with b, so the same frame reaches both sockets. The names differ by one trailing
  // character, so a comparison of the beginning alone would accept it.
  RAW_SOCK *other = protocol_Init_with_group("p0", "G", "RS485_10");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(other, nullptr);
  const uint8_t payload[] = {0x01, 0x04, 0x00, 0x12, 0x34};
  uint8_t out[RAW_PAYLOAD_MAX];
  int len = 0;
  ASSERT_EQ(send_protocol_data(a, payload, 5), 0);
  ASSERT_EQ(read_protocol_data(b, out, &len), 0);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(0, std::memcmp(out, payload, 5));
  EXPECT_EQ(read_protocol_data(other, out, &len), -1) << "another channel's frame";
  // A packet socket can also see what its own interface sends, so a has to recognise its own
  // source address.
  EXPECT_EQ(read_protocol_data(a, out, &len), -1) << "the sender's own frame";
  raw_config_deinit(a);
  raw_config_deinit(b);
  raw_config_deinit(other);

  // The loopback hands every frame back: one from its own address is dropped.
  RAW_SOCK *lo = protocol_Init_with_group("lo", "G", "RS485_1");
  ASSERT_NE(lo, nullptr);
  ASSERT_EQ(send_protocol_data(lo, payload, 5), 0);
  EXPECT_EQ(read_protocol_data(lo, out, &len), -1);
  raw_config_deinit(lo);

  EXPECT_EQ(protocol_Init_with_group("nope0", "G", "RS485_1"), nullptr) << "a missing interface";
}
