// The Modbus channel against a device that misbehaves on request
// (tests/peers/modbus_misbehave.py) over Modbus TCP and RTU over TCP: in each
// faulty mode the device goes off line within its offline interval, no
// value of a faulty reply ever reaches a tag (the peer's wrong replies
// carry a marker; late right ones would land in the other block), an ERR
// line names the reason, and once the device behaves again the right
// values return with the next polls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "meter/modbus_channel.h"
#include "modbus/peer_process.h"
#include "platform/utils.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::dev_entry;
using vb::test::one_class;
using vb::test::Site;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_misbehave.py";

// Two interval blocks of the same function code and size; the peer's
// holding register n holds 1000 + n.
const char kTemplate[] = R"({"info":{"protocol":["modbus_tcp","modbus_rtu"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":200,"prot":[3,"0",2]},{"scan_rate":200,"prot":[3,"100",2]}],
  "read_reg":[
    {"tag":"A0","type":"int","scale":1,"prot":[3,"0","uint","AB",0,0,0]},
    {"tag":"A1","type":"int","scale":1,"prot":[3,"1","uint","AB",0,0,0]},
    {"tag":"B0","type":"int","scale":1,"prot":[3,"100","uint","AB",0,0,0]},
    {"tag":"B1","type":"int","scale":1,"prot":[3,"101","uint","AB",0,0,0]}]})";

const std::map<std::string, int64_t> kRight = {{"A0", 1000}, {"A1", 1001}, {"B0", 1100}, {"B1", 1101}};

struct Fault {
  bool rtu;          // RTU over TCP, else Modbus TCP
  const char *mode;  // the peer's mode
  const char *reason;
};

std::string fault_name(const ::testing::TestParamInfo<Fault> &i) {
  std::string n = std::string(i.param.rtu ? "RtuOverTcp_" : "Tcp_") + i.param.mode;
  for (char &c : n)
    if (c == ' ') c = '_';
  return n;
}

// When the device was marked off line: how long after its last good
// exchange.
struct Offline {
  std::atomic<int64_t> after_last_good_ms{-1};
  static void *record(void *ctx, tag_t *t) {
    auto *o = static_cast<Offline *>(ctx);
    if (t->read_cache.to_int() == 0 && o->after_last_good_ms.load() < 0)
      o->after_last_good_ms = static_cast<int64_t>(clock_get_ms() - t->dev_ptr->dev_data.last_refresh_time);
    return nullptr;
  }
};

// Every value stored into the device's tags, as their refresh callbacks see it.
struct Stores {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> seen;
  static void *record(void *ctx, tag_t *t) {
    auto *s = static_cast<Stores *>(ctx);
    std::lock_guard lk(s->mu);
    s->seen.emplace_back(t->name, t->read_cache.to_int());
    return nullptr;
  }
  std::vector<std::pair<std::string, int64_t>> take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
};

// The peer and a site whose channel polls it.
class MisbehavingSite {
 public:
  // RTU over TCP, else Modbus TCP.
  void start(bool rtu) {
    peer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeer, rtu ? "--rtu-tcp" : "--tcp"});
    const std::string ready = peer_->wait_line("ready ");
    vb::JsonPtr j(cJSON_Parse(ready.size() > 6 ? ready.substr(6).c_str() : "{}"));
    const cJSON *port = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "port") : nullptr;
    ASSERT_TRUE(cJSON_IsNumber(port)) << ready;
    const std::string name = "127.0.0.1:" + std::to_string(port->valueint);
    site_.write_template("mis.json", kTemplate);
    site_.load(one_class("PCS", {dev_entry("M1", name, rtu ? "modbus_rtu" : "modbus_tcp", "mis.json",
                                           ",\"addr\":\"1\",\"user_def\":\"frame_timeout=300;offline_time_interval=3;\"")}));
    vantor_bridge_later_handle();
    meter_register_channel_functions();
    for (const auto &[tag, v] : kRight)
      ASSERT_EQ(register_data_flush_cb_by_name(site_.var, ("M1." + tag).c_str(), &Stores::record, &stores_), 0);
    ASSERT_EQ(register_data_flush_cb_by_name(site_.var, "M1.Online", &Offline::record, &offline_), 0);
    chan_ = site_.channel(name);
    ASSERT_NE(chan_, nullptr);
    ASSERT_EQ(vb::tagdb::start_channel_thread(chan_), 0);
  }
  ~MisbehavingSite() {
    if (chan_ != nullptr) vb::tagdb::stop_channel_thread(chan_);
  }

 protected:
  int64_t value(const std::string &key) const {
    const tag_t *t = site_.tag(key);
    return t == nullptr ? INT64_MIN : t->read_cache.to_int();
  }
  bool all_right() const {
    for (const auto &[tag, v] : kRight)
      if (value("M1." + tag) != v) return false;
    return value("M1.Online") == 1;
  }
  // Every value stored since the last look was its tag's own.
  void expect_only_right_values(const char *when) {
    for (const auto &[tag, v] : stores_.take()) EXPECT_EQ(v, kRight.at(tag)) << tag << " " << when;
  }
  int requests() {
    peer_->send_line("count");
    const std::string line = peer_->wait_line("count ");
    return line.size() > 6 ? std::stoi(line.substr(6)) : -1;
  }

  Site site_;
  std::unique_ptr<PeerProcess> peer_;
  Stores stores_;
  Offline offline_;
  channel_t *chan_ = nullptr;
};

class MisbehavingPeer : public MisbehavingSite, public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override { start(GetParam().rtu); }
};

// The data-acquisition log at NOTICE from before the channel thread starts
// until after it stopped (a base made first and destroyed last).
struct NoticeLevel : vb::test::LogLevelGuard {
  NoticeLevel() { g_proto_log_level = LOG_NOTICE; }
};

class MisbehavingTcpPeer : public NoticeLevel, public MisbehavingSite, public ::testing::Test {
 protected:
  void SetUp() override { start(false); }
};

TEST_P(MisbehavingPeer, NoValueOfAFaultyReplyIsStoredAndTheRightOnesReturn) {
  const Fault &f = GetParam();
  ASSERT_TRUE(vb::test::eventually([&] { return all_right(); }, std::chrono::seconds(10)));
  expect_only_right_values("before the fault");
  site_.cap.clear();

  ASSERT_TRUE(peer_->command(std::string("mode ") + f.mode));
  // Off line once its offline interval (3 s) after the last good exchange
  // has run out, give or take the exchange that finds it. The tag holds 0
  // a moment before its callbacks have run: the wait is for both.
  EXPECT_TRUE(vb::test::eventually(
      [&] { return value("M1.Online") == 0 && offline_.after_last_good_ms.load() >= 0; }, std::chrono::seconds(8)));
  EXPECT_GE(offline_.after_last_good_ms.load(), 3000);
  EXPECT_LE(offline_.after_last_good_ms.load(), 3000 + 1500);
  expect_only_right_values("while faulty");

  // The reason by name, at ERR once for the episode.
  int named = 0;
  for (const vb::LogLine &l : site_.cap.lines(vb::LOG_STREAM_PROGRAM)) {
    if (l.text.find("[dev:M1] :modbus read error") == std::string::npos) continue;
    EXPECT_NE(l.text.find("[ERR]"), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(f.reason), std::string::npos) << l.text;
    ++named;
  }
  EXPECT_EQ(named, 1) << "once per episode at ERR";

  // Behaving again: the next polls bring the right values back.
  ASSERT_TRUE(peer_->command("mode ok"));
  const int before = requests();
  ASSERT_TRUE(vb::test::eventually([&] { return all_right(); }, std::chrono::seconds(10)));
  EXPECT_LE(requests() - before, 2 * 2 + 2) << "the right values return within two polls of each block";
  expect_only_right_values("after the fault");
}

// A Modbus TCP device that ignores the unit identifier answers from unit 0
// or 255: its values are taken, and that is noted once.
TEST_F(MisbehavingTcpPeer, AnswersFromUnitZeroOrTwoFiftyFiveAreTakenAndNotedOnce) {
  ASSERT_TRUE(vb::test::eventually([&] { return all_right(); }, std::chrono::seconds(10)));
  for (const char *unit : {"0", "255"}) {
    SCOPED_TRACE(unit);
    ASSERT_TRUE(peer_->command(std::string("mode unit ") + unit));
    const int before = requests();
    ASSERT_TRUE(vb::test::eventually([&] { return requests() - before >= 8; }, std::chrono::seconds(10)));
    EXPECT_TRUE(all_right());
    expect_only_right_values("from another unit");
  }
  EXPECT_EQ(site_.program("[dev:M1] answers requests for unit 1 from unit 0: taken"), 1);
  EXPECT_EQ(site_.program("answers requests for unit 1 from unit"), 1) << "noted once per device";
  EXPECT_EQ(site_.program("modbus read error"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, MisbehavingPeer,
    ::testing::Values(Fault{false, "unit 7", "unit id 7, expected 1"}, Fault{false, "tid", "transaction id 0x"},
                      Fault{false, "mbap short", "MBAP length 6, expected 7"},
                      Fault{false, "mbap 65535", "MBAP length 65535 out of range"},
                      Fault{false, "bytecount", "short frame"},
                      Fault{false, "function", "function code 0x04, expected 0x03"},
                      Fault{false, "late 500", "timeout, no reply"},
                      Fault{true, "crc", "CRC 0x"}, Fault{true, "unit 7", "unit id 7, expected 1"},
                      Fault{true, "bitflip", "CRC 0x"}, Fault{true, "noise", "byte count 254 past the largest frame"},
                      Fault{true, "late 500", "timeout, no reply"}),
    fault_name);

}  // namespace
