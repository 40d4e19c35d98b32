// The binary-flow server against a private broker that wants a login:
// requests sent by a peer session, replies and cyclic reports as the peer
// receives them.
#include "fieldbus/bmser_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fieldbus/fieldbus.h"
#include "platform/clock.h"
#include "support/broker.h"
#include "tagdb/site_fixture.h"

using vb::test::Broker;
using vb::test::dev_entry;
using vb::test::eventually;
using vb::test::Site;

namespace {

constexpr const char *kUser = "bmsuser";
constexpr const char *kPass = "pw-Zq83-never-logged";
constexpr const char *kSn = "SNX1";

// A peer process on the broker: publishes requests, keeps every reply.
struct Peer {
  struct Message {
    std::string topic;
    std::vector<uint8_t> data;
  };
  std::mutex mu;
  std::vector<Message> got;
  std::atomic<bool> connected{false};
  mqtt_session_t *s = nullptr;

  static int on_message(void *self, mqtt_message_t *m) {
    auto *p = static_cast<Peer *>(self);
    const auto *d = static_cast<const uint8_t *>(m->payload);
    std::lock_guard lk(p->mu);
    p->got.push_back({m->topic, std::vector<uint8_t>(d, d + m->payloadLen)});
    return 0;
  }
  static int on_state(void *self, int state) {
    static_cast<Peer *>(self)->connected = state == MQTT_CONNECTED;
    return 0;
  }
  explicit Peer(int port) {
    s = mqtt_session_new("bmser-server-test-peer", this);
    mqtt_session_set_address(s, "127.0.0.1", port, kUser, kPass);
    mqtt_session_set_opts(s, 0, 10);
    mqtt_session_set_callbacks(s, on_message, on_state);
    mqtt_session_subscribe(s, (std::string("ipc/") + kSn + "/+/+/+/GetResp/binaryFlow").c_str());
    mqtt_session_subscribe(s, (std::string("ipc/") + kSn + "/+/+/+/SetResp/binaryFlow").c_str());
    mqtt_session_start(s);
  }
  ~Peer() { mqtt_session_destroy_and_free(s); }
  // The replies on topics ending in kind ("GetResp", "SetResp").
  std::vector<std::vector<uint8_t>> of(const std::string &kind) {
    std::lock_guard lk(mu);
    std::vector<std::vector<uint8_t>> out;
    for (const Message &m : got)
      if (m.topic.find("/" + kind + "/") != std::string::npos) out.push_back(m.data);
    return out;
  }
  void send(const std::string &topic, const std::vector<uint8_t> &pack) {
    ASSERT_EQ(mqtt_session_publish(s, topic.c_str(), pack.data(), static_cast<int>(pack.size())), 0);
  }
};

std::vector<uint8_t> block(uint32_t id, uint16_t start, uint16_t count, const std::vector<uint8_t> &content = {}) {
  return new_block_data(id, start, content.data(), count, static_cast<uint16_t>(content.size()));
}

std::vector<uint8_t> request(uint32_t trans, const std::vector<std::vector<uint8_t>> &blocks) {
  bmser_pack_info info;
  info.trans_id = trans;
  info.dev = {'d', '1'};
  info.cmd = {'c'};
  return new_bmser_proto_pack(info, blocks);
}

// A reply taken apart: header, block count, blocks (pointing into raw).
struct Reply {
  std::shared_ptr<const std::vector<uint8_t>> raw;
  bmser_bin_pack head;
  int block_num = -1;
  std::vector<block_data> blocks;
  std::vector<uint8_t> content(std::size_t i) const {
    return {blocks.at(i).content, blocks.at(i).content + blocks.at(i).bytes};
  }
};
Reply parse(const std::vector<uint8_t> &bytes) {
  Reply r;
  r.raw = std::make_shared<const std::vector<uint8_t>>(bytes);
  const std::vector<uint8_t> &p = *r.raw;
  EXPECT_EQ(bms_extract_pack(p.data(), p.size(), &r.head), 0);
  if (r.head.payload_len > 0) r.block_num = r.head.payload[0];
  // A GetResp that leaves blocks out still counts them: its walk ends early.
  EXPECT_NE(bmser_walk_blocks(r.head.payload, r.head.payload_len, 255, &r.blocks), bmser_walk_t::empty);
  return r;
}

std::string items(int n, const char *type) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"type\":\"" + type + "\",\"scale\":1,\"tag\":\"x\"}";
  return s;
}

class BmserServer : public ::testing::Test {
 protected:
  // manual_clock: the server's thread counts seconds on an injected clock,
  // installed before any thread runs and kept until the server is freed.
  explicit BmserServer(bool manual_clock = false) {
    if (manual_clock) clock.emplace();
  }
  void SetUp() override {
    g_proto_log_level = 7;  // every line, so that the password check sees all of them
    broker.require_password(kUser, kPass);
    ASSERT_TRUE(broker.start());
    site.write_template("bmsv.json", R"({"info":{"protocol":["bmser_bin"],"model":"M","vendor":"V"},
      "poll_list":[{"scan_rate":1000,"prot":["0x100","1",10]}],
      "read_reg":[{"tag":"u","scale":1,"type":"int","prot":["0x100","1","U16",0,0,0]},
                  {"tag":"s","scale":1,"type":"int","prot":["0x100","2","S32",0,0,0]},
                  {"tag":"b","scale":1,"type":"int","prot":["0x100","4","BIT16",0,1,0]},
                  {"tag":"z","scale":1,"type":"int","prot":["0x100","5","U16",0,0,0]}]})");
    site.load(vb::test::one_class("BMS", {dev_entry(no, "127.0.0.1:1", "bmser_bin", "bmsv.json", ",\"addr\":\"9\"")}));
    ASSERT_NE(site.tag(no + ".u"), nullptr);
    write_int_to_tag_cache_directly(no.c_str(), "u", 230);
    write_int_to_tag_cache_directly(no.c_str(), "s", -2);
  }
  void TearDown() override {
    mqtt_north_free(var);
    g_proto_log_level = saved_level;
  }
  // The server for the configuration text, connected, with -m's settings.
  void serve(const std::string &config) {
    vb::test::spit(site.root.path("/app/config/bmser_ipc_bin.json"), config);
    north_mqtt_param p{};
    std::snprintf(p.addr, sizeof p.addr, "127.0.0.1");
    p.port = broker.port();
    std::snprintf(p.user, sizeof p.user, "%s", kUser);
    std::snprintf(p.pass, sizeof p.pass, "%s", kPass);
    std::snprintf(p.topic_sn, sizeof p.topic_sn, "%s", kSn);
    var = north_mqtt_client_init(&p);
    ASSERT_NE(var, nullptr);
    mqtt_north_start(var);
    ASSERT_TRUE(eventually([&] { return mqtt_session_get_state(var->session) == MQTT_CONNECTED; },
                           std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return peer.connected.load(); }, std::chrono::seconds(20)));
  }
  // The standard device: block 0x10 (U16 at 0.1, S32, BI16, U16 without a
  // scale), block 0x20 (one S16).
  std::string standard() const {
    return "// the BMS of the test\n{\"dev\":[{\"dev_id\":\"" + no +
           R"(","module":"bms","type":"bcudata","blocks":[
             {"block_id":"0x10","sub_id":[{"type":"U16","scale":0.1,"tag":"u"},{"type":"S32","scale":1,"tag":"s"},
                                         {"type":"BI16","scale":1,"tag":"b"},{"type":"U16","tag":"z"}]},
             /* a second block */
             {"block_id":"32","sub_id":[{"type":"S16","scale":1,"tag":"z"}]}]}]})";
  }
  std::string topic(const std::string &kind, const std::string &dev = "") const {
    return std::string("ipc/") + kSn + "/bms/" + (dev.empty() ? no : dev) + "/bcudata/" + kind + "/binaryFlow";
  }
  // Sends the request and waits for the reply count of kind to grow by one.
  // (Replies come in the order of the requests; the caller has none pending.)
  Reply ask(const std::string &kind, const std::vector<uint8_t> &pack) {
    const std::string resp = kind + "Resp";
    const std::size_t before = peer.of(resp).size();
    peer.send(topic(kind), pack);
    EXPECT_TRUE(eventually([&] { return peer.of(resp).size() > before; }, std::chrono::seconds(20)));
    const auto all = peer.of(resp);
    return all.size() > before ? parse(all[before]) : Reply{};
  }
  // The writes queued on the device's channel: tag name and value.
  std::vector<std::pair<std::string, int64_t>> queued() {
    channel_t *chan = site.device(no)->chan_ptr;
    std::lock_guard lk(chan->list_rwlock);
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto &w : chan->wirte_list) out.emplace_back(w->w_tag.name, w->w_tag.write_cache.to_int());
    return out;
  }
  static std::string fresh_no() {
    static int n = 0;
    return "BSV" + std::to_string(++n);
  }

  std::optional<vb::ScopedManualClock> clock;
  int saved_level = g_proto_log_level;
  Site site;
  Broker broker;
  std::string no = fresh_no();
  Peer peer{broker.port()};
  north_mqtt_client_s *var = nullptr;
};

}  // namespace

TEST_F(BmserServer, AGetAnswersItemsCountedOneByOne) {
  serve(standard());
  struct Case {
    uint16_t start, count;
    std::vector<uint8_t> content;
  };
  const Case cases[] = {
      {1, 3, {0x00, 0x17, 0xFF, 0xFF, 0xFF, 0xFE}},  // 230 at 0.1, -2, nothing for BI16
      {2, 5, {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00}},  // from the S32; no scale reads 0; items past 4 absent
      {4, 1, {0x00, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start);
    const Reply r = ask("Get", request(41, {block(0x10, c.start, c.count), block(0x99, 1, 1)}));
    ASSERT_EQ(r.blocks.size(), 1u) << "the unconfigured block is left out";
    EXPECT_EQ(r.block_num, 2) << "the count still says what was asked";
    EXPECT_EQ(r.blocks[0].block_id, 0x10u);
    EXPECT_EQ(r.blocks[0].start_sub_id, c.start);
    EXPECT_EQ(r.blocks[0].sub_num, c.count);
    EXPECT_EQ(r.content(0), c.content);
    EXPECT_EQ(r.head.trans_id, 41u);
    EXPECT_EQ(std::string(r.head.dev, r.head.dev + r.head.dev_len), "d1");
    EXPECT_EQ(std::string(r.head.cmd, r.head.cmd + r.head.cmd_len), "c");
  }
}

TEST_F(BmserServer, TransIdZeroIsNumberedByTheServerOthersAreEchoed) {
  serve(standard());
  const uint32_t first = ask("Get", request(0, {block(0x10, 1, 1)})).head.trans_id;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(ask("Set", request(0, {block(0x99, 1, 1)})).head.trans_id, first + 1) << "one counter for both";
  EXPECT_EQ(ask("Get", request(0xCAFE0001u, {block(0x10, 1, 1)})).head.trans_id, 0xCAFE0001u);
}

TEST_F(BmserServer, ASetWritesWhatFitsAndAnswersPerBlock) {
  serve(standard());
  // Block 0x10: U16 5 (tag 50 at scale 0.1), then the S32 has only 2 of its
  // 4 bytes; block 0x99 is not configured; block 32 takes -7.
  const Reply r = ask("Set", request(7, {block(0x10, 1, 2, {0x00, 0x05, 0x00, 0x01}), block(0x99, 3, 2),
                                         block(32, 1, 1, {0xFF, 0xF9})}));
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(r.block_num, 3);
  const std::vector<uint8_t> ok = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> unknown = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(r.content(0), ok);
  EXPECT_EQ(r.content(1), unknown);
  EXPECT_EQ(r.content(2), ok);
  EXPECT_EQ(r.blocks[1].block_id, 0x99u);
  EXPECT_EQ(r.blocks[1].start_sub_id, 3);
  EXPECT_EQ(r.blocks[1].sub_num, 2);
  const std::vector<std::pair<std::string, int64_t>> want = {{"u", 50}, {"z", -7}};
  EXPECT_EQ(queued(), want) << "the S32 did not fit";
  EXPECT_EQ(site.program("data_index > data_len error!"), 1);

  // The item without a scale takes no write, and the block still says 0.
  const Reply r2 = ask("Set", request(8, {block(0x10, 4, 1, {0x00, 0x09})}));
  EXPECT_EQ(r2.content(0), ok);
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(site.program("refused"), 1);
}

TEST_F(BmserServer, UnknownDevicesAndBadLengthsGetNoReply) {
  serve(standard());
  std::vector<uint8_t> longer = request(1, {block(0x10, 1, 1)});
  longer.push_back(0);
  std::vector<uint8_t> overrun = request(1, {block(0x10, 1, 1, {0, 0})});
  overrun[overrun.size() - 3] = 9;  // the block's bytes field says 9, the packet holds 2
  std::vector<std::vector<uint8_t>> many;
  for (int i = 0; i < 33; ++i) many.push_back(block(0x10, 1, 1));
  // The server subscribes only its devices' topics: a message for another
  // device reaches it only through a wider subscription, handed here directly.
  const std::string other = topic("Get", "NOSUCH");
  const std::vector<uint8_t> get = request(1, {block(0x10, 1, 1)});
  mqtt_message_t m{};
  m.topic = other.c_str();
  m.payload = get.data();
  m.payloadLen = static_cast<int>(get.size());
  EXPECT_EQ(mqtt_handle_recv_msg(var, &m), 0);
  peer.send(topic("Get"), longer);
  peer.send(topic("Get"), std::vector<uint8_t>(longer.begin(), longer.end() - 2));
  peer.send(topic("Set"), overrun);
  peer.send(topic("Get"), request(1, many));
  // The replies come in order: the one to this request comes after any of those.
  const Reply last = ask("Get", request(99, {block(0x10, 1, 1)}));
  EXPECT_EQ(last.head.trans_id, 99u);
  EXPECT_EQ(peer.of("GetResp").size(), 1u);
  EXPECT_EQ(peer.of("SetResp").size(), 0u);
  EXPECT_EQ(site.program("can't find device NOSUCH!"), 1);
  EXPECT_EQ(site.program("length error!"), 2);
  EXPECT_EQ(site.program("index>payloadLen error!"), 1);
  EXPECT_EQ(site.program("request of 33 blocks ignored"), 1);
}

TEST_F(BmserServer, AReplyIsSentWholeUpToTheLongestPayload) {
  // 32 blocks of 512 U32 items: 16 of them make 32,929 payload bytes, all 32
  // would make 65,857.
  std::string blocks;
  for (int b = 0; b < 32; ++b)
    blocks += std::string(b ? "," : "") + "{\"block_id\":\"" + std::to_string(b + 1) + "\",\"sub_id\":[" +
              items(512, "U32") + "]}";
  serve("{\"dev\":[{\"dev_id\":\"" + no + R"(","module":"bms","type":"bcudata","blocks":[)" + blocks + "]}]}");
  std::vector<std::vector<uint8_t>> half, all;
  for (uint32_t b = 1; b <= 32; ++b) (b <= 16 ? half : all).push_back(block(b, 1, 512));
  all.insert(all.begin(), half.begin(), half.end());
  const Reply r = ask("Get", request(5, half));
  ASSERT_EQ(r.blocks.size(), 16u);
  EXPECT_EQ(r.head.payload_len, 1u + 16u * (10u + 512u * 4u));
  for (const block_data &b : r.blocks) EXPECT_EQ(b.bytes, 2048u);

  peer.send(topic("Get"), request(6, all));
  EXPECT_TRUE(eventually([&] { return site.program("more than a packet holds") == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(ask("Get", request(7, {block(1, 1, 1)})).head.trans_id, 7u);
  EXPECT_EQ(peer.of("GetResp").size(), 2u) << "the reply past 65,535 bytes is not sent";
}

TEST_F(BmserServer, TheLoginWorksAndThePasswordIsInNoLog) {
  serve(standard());
  EXPECT_EQ(ask("Get", request(3, {block(0x10, 1, 1)})).head.trans_id, 3u);
  EXPECT_GE(site.program(kUser), 1) << "the user is logged";
  // The broker lets in only that login.
  for (const char *pass : {kPass, "wrong"}) {
    int st = -1;
    vb::test::run_capture({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", kUser, "-P",
                           pass, "-t", "probe", "-m", "x"},
                          &st, true);
    EXPECT_EQ(st == 0, pass == kPass) << pass;
  }
  for (const vb::LogLine &l : site.cap.lines()) EXPECT_EQ(l.text.find(kPass), std::string::npos) << l.text;
}

TEST(BmserServerConfig, ItemTypesAndMissingParts) {
  EXPECT_EQ(get_mqtt_type_by_string("U16"), MQTT_U16);
  EXPECT_EQ(get_mqtt_type_by_string("BI16"), MQTT_BI16);
  EXPECT_EQ(get_mqtt_type_by_string("BIT16"), MQTT_TYPE_ERROR);
  north_mqtt_client_s s;
  EXPECT_EQ(paser_north_mqtt_file(&s, "{\"dev\":"), -1);
  EXPECT_EQ(paser_north_mqtt_file(&s, "{\"devices\":[]}"), -1);
  ASSERT_EQ(paser_north_mqtt_file(&s, R"({"dev":[{"dev_id":"A","blocks":[{"block_id":"0x1F","cycle":2500,
      "sub_id":[{"type":"U32","tag":"t"}]}]}]})"), 0);
  ASSERT_EQ(s.mqtt_dev_info.size(), 1u);
  const mqtt_block_info_t &b = s.mqtt_dev_info[0].mqtt_block_info.at(0);
  EXPECT_EQ(b.block_id, 0x1Fu);
  EXPECT_EQ(b.cycle, 2500);
  EXPECT_EQ(b.mqtt_sub_info.at(0).scale, 0.0f);
  EXPECT_STREQ(b.mqtt_sub_info.at(0).name, "A.t");
}

namespace {
class BmserServerCycle : public BmserServer {
 protected:
  BmserServerCycle() : BmserServer(true) {}
};
}  // namespace

// Cyclic reports count connected seconds on the injected clock.
TEST_F(BmserServerCycle, ACycleOf2500IsReportedEveryTwoSecondsAndOf500Never) {
  const int others = (*clock)->sleepers();
  serve("{\"dev\":[{\"dev_id\":\"" + no + R"(","module":"bms","type":"bcudata","blocks":[
      {"block_id":"0x10","cycle":2500,"sub_id":[{"type":"U16","scale":0.1,"tag":"u"},{"type":"S32","scale":1,"tag":"s"}]},
      {"block_id":"0x20","cycle":500,"sub_id":[{"type":"S16","scale":1,"tag":"z"}]}]}]})");
  constexpr uint32_t kSync = 0xFFFFFF00u;
  auto reports = [&](int second) {
    // A Get answered after the pass (the server publishes in order): once
    // its reply is in, every report of that pass is.
    const uint32_t mark = kSync + static_cast<uint32_t>(second);
    peer.send(topic("Get"), request(mark, {block(0x20, 1, 1)}));
    EXPECT_TRUE(eventually([&] {
      for (const auto &p : peer.of("GetResp"))
        if (parse(p).head.trans_id == mark) return true;
      return false;
    }, std::chrono::seconds(20)));
    int n = 0;
    for (const auto &p : peer.of("GetResp")) {
      const Reply r = parse(p);
      if (r.head.trans_id >= kSync) continue;
      EXPECT_EQ(r.blocks.at(0).block_id, 0x10u) << "the 500 ms block is never reported";
      EXPECT_EQ(r.content(0), (std::vector<uint8_t>{0x00, 0x17, 0xFF, 0xFF, 0xFF, 0xFE}));
      EXPECT_EQ(r.blocks.at(0).start_sub_id, 1);
      EXPECT_EQ(r.blocks.at(0).sub_num, 2);
      EXPECT_EQ(r.head.dev_len + r.head.cmd_len, 0);
      ++n;
    }
    return n;
  };
  const int want[] = {0, 1, 1, 2, 2, 3};
  for (int second = 1; second <= 6; ++second) {
    SCOPED_TRACE(second);
    ASSERT_TRUE((*clock)->wait_for_sleepers(others + 1, std::chrono::seconds(20)));
    (*clock)->advance(1000);
    ASSERT_TRUE((*clock)->wait_for_sleepers(others + 1, std::chrono::seconds(20)));  // the pass is done
    EXPECT_EQ(reports(second), want[second - 1]);
  }
}
