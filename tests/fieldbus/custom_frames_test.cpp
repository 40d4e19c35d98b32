// The custom protocol's frames without a line: what a request block sends
// (the CRC16-M placed, or not where there is no room; a block of bad digits
// sends nothing; an unsupported type of a carried tag), what a reply block
// takes (CRC checks, values that would lie past the reply or in its CRC),
// and the round-robin turn over request blocks, on a site whose channel is
// not running: the handle's descriptor is one end of a socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/codec.h"
#include "fieldbus/custom_channel.h"
#include "fieldbus/fieldbus.h"
#include "platform/utils.h"
#include "responder_line.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/channel.h"
#include "tagdb/online.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::dev_entry;
using vb::test::fresh_device;
using vb::test::one_class;

namespace {

std::vector<uint8_t> bytes_of(const std::string &hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex_of(const uint8_t *p, std::size_t n) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

std::vector<uint8_t> with_crc(const std::string &hex) {
  std::vector<uint8_t> b = bytes_of(hex);
  const uint16_t crc = crc16_M(b.data(), static_cast<uint16_t>(b.size()));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  b.push_back(static_cast<uint8_t>(crc));
  return b;
}

std::string block(int scan_rate, const std::string &id, const std::string &bytes, const std::string &crc, int send) {
  return R"({"scan_rate":)" + std::to_string(scan_rate) + R"(,"prot":[")" + id + R"(",")" + bytes + R"(",")" + crc +
         R"(",)" + std::to_string(send) + "]}";
}

std::string point(const std::string &name, const std::string &id, int byte, const std::string &type,
                  const std::string &order) {
  return R"({"tag":")" + name + R"(","type":"int","scale":1,"prot":[")" + id + "\"," + std::to_string(byte) + R"(,")" +
         type + R"(",")" + order + R"(",0,0,0]})";
}

// One device of a number of its own on "RS232_1" (the channel never runs:
// the test board has no such port) of the given blocks and points, loaded,
// its blocks bound; a custom handle on a socket pair for what goes out. The
// channel outlives the test and holds the devices of the others before it.
class Frames {
 public:
  Frames(const std::string &poll, const std::string &read, const std::string &write = "") {
    fieldbus_register_channel_functions();
    site.write_template("t.json", R"({"info":{"protocol":["custom"],"model":"M","vendor":"V"},"poll_list":[)" + poll +
                                      R"(],"read_reg":[)" + read + R"(],"write_reg":[)" + write + "]}");
    site.load(one_class("PCS", {dev_entry(no, kChannel, "custom", "t.json", R"(,"addr":"1")")}));
    vantor_bridge_later_handle();
    chan = site.channel(kChannel);
    dev = site.device(no);
    EXPECT_NE(chan, nullptr);
    EXPECT_NE(dev, nullptr);
    // Writes an earlier test queued and did not serve are not this test's.
    while (chan != nullptr && chan->write_sem.try_wait()) {
    }
    while (chan != nullptr && get_data_from_list(chan)) {
    }
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    hd = new_custom_uart("/dev/null", 9600, 8, 1, 'N');
    hd->fd = fds[0];
  }
  ~Frames() {
    custom_free(hd);
    close(fds[1]);
  }

  // The device's block of that id (and list: false interval, true
  // round-robin).
  proto_custom_poll *find(uint32_t id, bool round_robin = false) const {
    if (round_robin) {
      for (const chunk_nonstop_t *c : dev->chunks_nonstop)
        if (auto *b = static_cast<proto_custom_poll *>(c->chunk_proto_ptr); b->id == id) return b;
    } else {
      for (const chunk_interv_t *c : dev->chunks_interv)
        if (auto *b = static_cast<proto_custom_poll *>(c->chunk_proto_ptr); b->id == id) return b;
    }
    ADD_FAILURE() << "no block " << id;
    return nullptr;
  }
  // The key of the device's tag.
  std::string key(const std::string &tag) const { return no + "." + tag; }
  // What the channel sends for the request block (nothing answers).
  std::string sent_for(proto_custom_poll *req) {
    uint8_t rx[16];
    custom_proto_read(hd, req, rx, sizeof rx);
    uint8_t got[600];
    const ssize_t n = read(fds[1], got, sizeof got);
    return n > 0 ? hex_of(got, static_cast<std::size_t>(n)) : "";
  }
  int64_t value(const std::string &key) const { return site.tag(key)->read_cache.to_int(); }
  int stores(const std::string &key) const { return site.tag(key)->last_read_time.load() != 0 ? 1 : 0; }

  static constexpr const char *kChannel = "RS232_1";
  const std::string no = fresh_device("D");
  vb::test::Site site;
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  custom_hd_t *hd = nullptr;
  int fds[2] = {-1, -1};
};

}  // namespace

TEST(CustomFrames, ARequestGoesOutWithItsCrcWhereThereIsRoom) {
  Frames f(block(200, "1", "0103000000020000", "CRC16-M", 1) + "," + block(200, "2", "01", "CRC16-M", 1) + "," +
               block(200, "3", "0103ZZ00", "CRC16-M", 1) + "," + block(200, "4", "0103000000020000", "CRC16-N", 1) +
               "," + block(200, "5", "A1B2", "CRC16-Q", 1),
           "");
  EXPECT_EQ(f.sent_for(f.find(1)), "010300000002c40b");
  EXPECT_EQ(f.sent_for(f.find(2)), "01") << "no room for a CRC: sent as configured";
  EXPECT_EQ(f.find(3)->len, 0);
  EXPECT_EQ(f.sent_for(f.find(3)), "") << "bad digits: an empty frame";
  EXPECT_EQ(f.sent_for(f.find(4)), "0103000000020000") << "other CRC types add nothing";
  EXPECT_EQ(f.sent_for(f.find(5)), "a1b2");
  EXPECT_EQ(f.site.program("compute crc16 data error, crc16 type isn't supported, crc16_type = -1"), 1);
}

TEST(CustomFrames, CarriedTagsAreLaidIntoTheRequestBeforeItsCrc) {
  Frames f(block(200, "1", "0106000A00000000", "CRC16-M", 1), "",
           point("W", "1", 4, "int", "BA") + "," + point("S", "1", 2, "short", "BA") + "," +
               point("FAR", "1", 511, "int", "BA"));
  tag_t *w = f.site.tag(f.key("W"));
  w->write_cache.set_int(300);
  const std::vector<uint8_t> want = with_crc("0106000A012C");
  EXPECT_EQ(f.sent_for(f.find(1)), hex_of(want.data(), want.size()));
  EXPECT_EQ(f.site.business("[数采]: id: 1, "), 1) << "the unsupported type, polled";
  EXPECT_GE(f.site.program("field past the end"), 1) << "a value past the 512-byte frame is not placed";
}

TEST(CustomFrames, AReplyBlockChecksItsCrcAndStoresWhatLiesInsideTheReply) {
  struct Case {
    const char *crc;
    std::vector<uint8_t> reply;
    int rc;
    bool stored;
  };
  const std::vector<uint8_t> good = with_crc("010302002a"), short_one = bytes_of("01");
  std::vector<uint8_t> bad = good;
  bad.back() ^= 0xFF;
  const std::vector<Case> cases = {{"CRC16-M", good, 0, true},      {"CRC16-M", bad, -1, false},
                                   {"CRC16-M", short_one, -1, false}, {"CRC16-N", bad, 0, true},
                                   {"CRC16-N", short_one, 0, false}, {"CRC16-Q", good, -1, false}};
  // One reply block (id 0x81 + case) with one value V<case> per case.
  std::string blocks, points;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(0x81 + i);
    blocks += (i ? "," : "") + block(200, id, "", cases[i].crc, 0);
    points += (i ? "," : "") + point("V" + std::to_string(i), id, 3, "int", "BA");
  }
  Frames f(blocks, points);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(std::string(c.crc) + " " + hex_of(c.reply.data(), c.reply.size()));
    proto_custom_poll *b = f.find(static_cast<uint32_t>(0x81 + i));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(extract_custom_data(b, c.reply.data(), static_cast<int>(c.reply.size()), clock_get_ms()), c.rc);
    const std::string key = f.key("V" + std::to_string(i));
    EXPECT_EQ(f.stores(key), c.stored ? 1 : 0);
    if (c.stored) {
      EXPECT_EQ(f.value(key), 42);
    }
  }
  EXPECT_EQ(dev_is_online(f.dev), 1) << "the device answered, whatever the checks said";
  EXPECT_EQ(f.site.business("[数采]: -1 不支持的检验类型, 请检查模板"), 1);
  EXPECT_EQ(f.site.program("modbus crc error"), 3);
}

TEST(CustomFrames, AValueReachingIntoTheCrcIsNotTaken) {
  Frames f(block(200, "0x81", "", "CRC16-M", 0),
           point("IN", "0x81", 3, "int", "A") + "," + point("CRC", "0x81", 4, "int", "BA"));
  const std::vector<uint8_t> reply = with_crc("0103022a");  // byte 3 is data, 4 and 5 the CRC
  EXPECT_EQ(extract_custom_data(f.find(0x81), reply.data(), static_cast<int>(reply.size()), clock_get_ms()), 0);
  EXPECT_EQ(f.value(f.key("IN")), 42);
  EXPECT_EQ(f.stores(f.key("CRC")), 0);
}

TEST(CustomFrames, TheWriteOfATagSendsItsBlockAndNamesTheReplyBlocks) {
  Frames f(block(200, "2", "0106000100000000", "CRC16-M", 0), "", point("W", "2", 4, "int", "BA"));
  tag_t copy = *f.site.tag(f.key("W"));  // the queued copy carries the value
  copy.write_cache.set_int(77);
  uint8_t rx[16];
  uint32_t reply_id = 0;
  custom_tag_write_dev(f.hd, &copy, &reply_id, rx, sizeof rx);
  EXPECT_EQ(reply_id, 0x82u);
  uint8_t got[32];
  const ssize_t n = read(f.fds[1], got, sizeof got);
  const std::vector<uint8_t> want = with_crc("01060001004d");
  ASSERT_GT(n, 0);
  EXPECT_EQ(hex_of(got, static_cast<std::size_t>(n)), hex_of(want.data(), want.size()));
}

TEST(CustomFrames, AServedWriteMarksItsTagByTheExchange) {
  Frames f(block(200, "2", "0106000100000000", "CRC16-M", 0) + "," + block(200, "0x82", "", "CRC16-M", 0),
           point("ECHO", "0x82", 4, "int", "BA"), point("W", "2", 4, "int", "BA") + "," + point("X", "2", 2, "int", "BA"));
  tag_value_t v{};
  v.value.to_int = 77;
  ASSERT_EQ(write_data_to_tag_by_name(f.site.var, f.key("W").c_str(), &v), 0);
  // The peer answers with the echo of the write before it is sent.
  const std::vector<uint8_t> echo = with_crc("01060001004d");
  ASSERT_EQ(write(f.fds[1], echo.data(), echo.size()), static_cast<ssize_t>(echo.size()));
  custom_set_time(f.hd, 0, 0);
  EXPECT_EQ(custom_channel_check_write(f.hd, f.chan, 1000), 0);
  EXPECT_EQ(f.site.business("[数采]: " + std::string(Frames::kChannel) + " 通道写 tag: W 成功"), 1);
  EXPECT_EQ(f.value(f.key("W")), 77);
  EXPECT_EQ(f.site.tag(f.key("W"))->state_code.load(), 0);
  EXPECT_EQ(f.value(f.key("ECHO")), 77) << "the reply went to block 0x82";

  // A send that fails: the tag is marked bad, the write not retried.
  const int good = f.hd->fd;
  f.hd->fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  v.value.to_int = 5;
  ASSERT_EQ(write_data_to_tag_by_name(f.site.var, f.key("X").c_str(), &v), 0);
  EXPECT_EQ(custom_channel_check_write(f.hd, f.chan, 1000), 0);
  EXPECT_EQ(f.site.business("[数采]: " + std::string(Frames::kChannel) + " 通道写 tag: X 失败"), 1);
  EXPECT_EQ(f.site.tag(f.key("X"))->state_code.load(), 1);
  EXPECT_NE(f.value(f.key("X")), 5);
  close(f.hd->fd);
  f.hd->fd = good;
  // A wake-up with nothing queued is not a served write.
  f.chan->write_sem.post();
  EXPECT_EQ(custom_channel_check_write(f.hd, f.chan, 0), -1);
  EXPECT_EQ(custom_channel_check_write(f.hd, f.chan, 0), 0) << "nothing posted";
}
