// The IEC 104 client channel against the scripted outstation
// (tests/peers/iec104_outstation.py) on a free loopback port: a site loaded
// from a device configuration and IEC 104 templates, the channel run by its
// channel thread on the manual clock, which the tests move in small steps
// while the outstation answers in real time.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.h"
#include "fieldbus/fieldbus.h"
#include "fieldbus/iec104_channel.h"
#include "iec104/asdu.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

namespace {

namespace iec = vb::iec104;
using vb::test::dev_entry;
using vb::test::eventually;
using vb::test::modbus::PeerProcess;
using vb::test::one_class;
using vb::test::spit;

const std::string kOutstation = std::string(VB_SOURCE_DIR) + "/tests/peers/iec104_outstation.py";
constexpr int64_t kStepMs = 20;

std::string fresh(const char *prefix) {
  static int n = 0;
  return std::string(prefix) + std::to_string(++n);
}

// The outstation's output, read on a thread of its own so that the test
// can look at it while it moves the clock.
class Outstation {
 public:
  Outstation() : reader_([this](std::stop_token stop) { read(stop); }) {}
  ~Outstation() {
    reader_.request_stop();
    reader_.join();
  }

  uint16_t port() {
    std::string line;
    if (!eventually([&] { return !(line = first("ready ")).empty(); }, std::chrono::seconds(15))) return 0;
    const auto at = line.find("\"port\": ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(line.substr(at + 8)));
  }
  // A command, once the outstation has carried it out (a repeated one too).
  bool command(const std::string &line) {
    const int done = count("ok " + line);
    return peer_.send_line(line) &&
           eventually([&] { return count("ok " + line) > done; }, std::chrono::seconds(10));
  }
  void kill_now() { ::kill(peer_.pid(), SIGKILL); }

  int count(const std::string &prefix) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const std::string &l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string first(const std::string &prefix) const {
    std::lock_guard lk(mu_);
    for (const std::string &l : lines_)
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
  // The ASDUs received ("rx NS NR HEX"), in order.
  std::vector<std::string> asdus() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const std::string &l : lines_)
      if (l.rfind("rx ", 0) == 0) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
  }
  // The received command ASDUs (types 45 to 50).
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string &a : asdus())
      if (a.size() >= 2 && a.substr(0, 2) >= "2d" && a.substr(0, 2) <= "32") out.push_back(a);
    return out;
  }

 private:
  void read(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::string l = peer_.wait_line("", 50);
      if (l.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard lk(mu_);
      lines_.push_back(l);
    }
  }

  PeerProcess peer_{{kOutstation}};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

// A site of IEC 104 devices on the channel of one outstation.
class Iec104Site {
 public:
  explicit Iec104Site(bool with_outstation = true) {
    saved_level_ = g_proto_log_level;
    g_proto_log_level = LOG_INFO;
    fieldbus_register_channel_functions();
    if (with_outstation) {
      out = std::make_unique<Outstation>();
      port = out->port();
      chan = "127.0.0.1:" + std::to_string(port);
    }
  }
  ~Iec104Site() {
    if (::testing::Test::HasFailure() && std::getenv("DUMP"))
      for (const vb::LogLine &l : site.cap.lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
    if (started_ != nullptr) vb::tagdb::stop_channel_thread(started_);
    g_proto_log_level = saved_level_;
  }

  // A template of the read and write points (JSON objects, joined).
  void write_template(const std::string &name, const std::string &poll, const std::string &read,
                      const std::string &write = "") {
    site.write_template(name, R"({"info":{"protocol":["iec104"],"model":"M","vendor":"V"},"poll_list":[)" + poll +
                                  R"(],"read_reg":[)" + read + R"(],"write_reg":[)" + write + "]}");
  }
  std::string device(const std::string &tmpl, const std::string &ca) {
    const std::string no = fresh("IEC");
    entries_.push_back(dev_entry(no, chan, "iec104", tmpl,
                                 ",\"addr\":\"" + ca + "\",\"user_def\":\"offline_time_interval=5\""));
    return no;
  }
  void start() {
    site.load(one_class("PCS", entries_));
    vantor_bridge_later_handle();
    started_ = site.channel(chan);
    ASSERT_NE(started_, nullptr) << chan;
    ASSERT_EQ(vb::tagdb::start_channel_thread(started_), 0);
  }
  // Data transfer runs: STARTDT confirmed, the first interrogation sent
  // (the channel then waits for writes, which need no clock to move).
  void start_and_wait() {
    start();
    ASSERT_TRUE(drive([&] { return program("Received STARTDT_CON") > 0 && !out->asdus().empty(); }));
  }

  // Moves the clock in small steps until f holds, for at most limit_ms of it.
  template <class F>
  bool drive(F f, int64_t limit_ms = 30000) {
    for (int64_t t = 0;; t += kStepMs) {
      if (f()) return true;
      if (t >= limit_ms) return false;
      clock->advance(kStepMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }
  void run_for(int64_t ms) {
    drive([] { return false; }, ms);
  }

  tag_t *tag(const std::string &key) const { return site.tag(key); }
  int program(const std::string &needle) const { return site.program(needle); }
  int write(const std::string &key, double v, bool is_float) {
    tag_value_t tv{};
    tv.type = is_float ? 1 : 0;
    if (is_float)
      tv.value.to_float = v;
    else
      tv.value.to_int = static_cast<int64_t>(v);
    return write_data_to_tag_by_name(site.var, key.c_str(), &tv);
  }
  // Sends one ASDU from the outstation.
  bool send(const iec::Asdu &a) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(iec::encode_asdu(a, bytes, error)) << error;
    std::string text(bytes.size() * 2, '0');
    GEN_ARRHEX2ASIC(bytes.data(), text.data(), static_cast<uint16_t>(bytes.size()), 0);
    return out->command("send " + text);
  }

  vb::ScopedManualClock clock;
  vb::test::Site site;
  std::unique_ptr<Outstation> out;
  uint16_t port = 0;
  std::string chan;

 private:
  int saved_level_;
  std::vector<std::string> entries_;
  channel_t *started_ = nullptr;
};

// An object at ioa with its value (scaled or normalised raw value, float,
// and point state).
iec::InfoObject object(uint32_t ioa, int16_t value = 0, float fvalue = 0.0f, uint8_t dpi = 0) {
  iec::InfoObject o;
  o.ioa = ioa;
  o.value = value;
  o.fvalue = fvalue;
  o.on = true;
  o.dpi = dpi;
  return o;
}

iec::Asdu asdu(uint8_t type, uint16_t ca, bool sq, std::vector<iec::InfoObject> objs) {
  iec::Asdu a;
  a.type = type;
  a.sequence = sq;
  a.cause = iec::kCotSpontaneous;
  a.common_address = ca;
  a.objects = std::move(objs);
  return a;
}

// ---- interrogations ----------------------------------------------------------------

TEST(Iec104Channel, BlocksAreInterrogatedAtTheirPeriodsAndRoundRobinBlocksNever) {
  Iec104Site s;
  s.write_template("iec_poll.json", R"({"scan_rate":1000,"prot":[0]},{"scan_rate":5000,"prot":[1]})",
                   R"({"tag":"v","type":"int","scale":1,"prot":["100","int16"]})");
  s.write_template("iec_rr.json", R"({"scan_rate":0,"prot":[0]})", R"({"tag":"v","type":"int","scale":1,"prot":["100","int16"]})");
  const std::string a = s.device("iec_poll.json", "1");
  const std::string rr = s.device("iec_rr.json", "9");
  s.start_and_wait();
  ASSERT_TRUE(s.drive([&] { return s.out->asdus().size() >= 2; }));
  const std::vector<std::string> first = s.out->asdus();
  EXPECT_EQ(first[0], "64010600010000000014") << "general interrogation, cause 6, common address 1, qualifier 20";
  EXPECT_EQ(first[1], "65010600010000000005") << "counter interrogation, qualifier 5";

  s.run_for(10000);
  int general = 0, counter = 0, other = 0;
  for (const std::string &x : s.out->asdus()) {
    if (x == "64010600010000000014")
      ++general;
    else if (x == "65010600010000000005")
      ++counter;
    else
      ++other;
  }
  // Never more often than their periods; a loaded machine may see fewer.
  EXPECT_GE(general, 5);
  EXPECT_LE(general, 12);
  EXPECT_GE(counter, 2);
  EXPECT_LE(counter, 3);
  EXPECT_EQ(other, 0) << "the round-robin block of common address 9 is never sent";

  EXPECT_EQ(dev_is_online(s.site.device(a)), 1);
  // A device without interval blocks takes values but is never set online.
  ASSERT_TRUE(s.send(asdu(iec::M_ME_NB_1, 9, false, {object(100, 42)})));
  ASSERT_TRUE(s.drive([&] { return s.tag(rr + ".v")->read_cache.to_int() == 42; }));
  s.run_for(6000);
  EXPECT_EQ(dev_is_online(s.site.device(rr)), 0);
}

// ---- monitoring values ---------------------------------------------------------------

// The value an object of the type stands for, as the standard gives it.
double stands_for(uint8_t type, const iec::InfoObject &o) {
  switch (type) {
    case iec::M_SP_NA_1: return o.on ? 1 : 0;
    case iec::M_ME_NA_1: return o.value / 32768.0;
    case iec::M_ME_NC_1:
    case iec::M_ME_TF_1: return o.fvalue;
    case iec::M_IT_NA_1: return o.counter;
    default: return o.value;
  }
}

// Three objects of the type; the SQ 0 form carries others, so that both
// forms are seen.
std::vector<iec::InfoObject> objects_of(uint8_t type, bool sq) {
  iec::Cp56Time when;
  when.year = 26;
  std::vector<iec::InfoObject> objs(3);
  const int16_t scaled[] = {1234, -1234, 32767};
  const int16_t normalised[] = {16384, -32768, 32767};
  const float floats[] = {12.5f, -0.25f, 1e6f};
  const int32_t counters[] = {100000, -5, 7};
  for (int j = 0; j < 3; ++j) {
    iec::InfoObject &o = objs[j];
    o.ioa = static_cast<uint32_t>(type * 100 + 1 + j);
    o.on = (j & 1) == (sq ? 0 : 1);
    o.value = type == iec::M_ME_NA_1 ? normalised[j] : scaled[j];
    o.fvalue = floats[j];
    o.counter = counters[j];
    if (!sq) {
      o.value = static_cast<int16_t>(o.value / 2);
      o.fvalue /= 2;
      o.counter /= 2;
    }
    o.time = when;
  }
  return objs;
}

TEST(Iec104Channel, EveryMonitoringTypeInBothFormsReachesItsTags) {
  Iec104Site s;
  std::string read;
  const uint8_t types[] = {iec::M_SP_NA_1, iec::M_ME_NA_1, iec::M_ME_NB_1, iec::M_ME_NC_1,
                           iec::M_IT_NA_1, iec::M_ME_TE_1, iec::M_ME_TF_1};
  auto is_float = [](uint8_t t) { return t == iec::M_ME_NA_1 || t == iec::M_ME_NC_1 || t == iec::M_ME_TF_1; };
  for (uint8_t t : types)
    for (int j = 1; j <= 3; ++j)
      read += std::string(read.empty() ? "" : ",") + R"({"tag":"t)" + std::to_string(t) + "_" + std::to_string(j) +
              R"(","type":")" + (is_float(t) ? "float" : "int") + R"(","scale":1,"prot":[")" + std::to_string(t * 100 + j) +
              R"(","float"]})";
  read += R"(,{"tag":"p","type":"float","scale":1,"prot":["100","float"]},{"tag":"q","type":"float","scale":1,"prot":["0x64","float"]},
            {"tag":"x","type":"int","scale":1,"prot":["7","bool"]})";
  s.write_template("iec_val.json", R"({"scan_rate":1000,"prot":[0]})", read);
  const std::string a = s.device("iec_val.json", "1");
  const std::string b = s.device("iec_val.json", "2");
  s.start_and_wait();

  auto value = [&](const std::string &key, bool f) {
    const tag_t *t = s.tag(key);
    return t == nullptr ? -1e300 : f ? t->read_cache.to_float() : static_cast<double>(t->read_cache.to_int());
  };
  for (uint8_t t : types) {
    SCOPED_TRACE(iec::type_name(t));
    for (bool sq : {true, false}) {
      SCOPED_TRACE(sq ? "SQ 1" : "SQ 0");
      const std::vector<iec::InfoObject> objs = objects_of(t, sq);
      ASSERT_TRUE(s.send(asdu(t, 1, sq, objs)));
      for (std::size_t j = 0; j < objs.size(); ++j) {
        const double want = stands_for(t, objs[j]);
        const std::string key = a + ".t" + std::to_string(t) + "_" + std::to_string(j + 1);
        EXPECT_TRUE(eventually([&] { return value(key, is_float(t)) == want; }))
            << key << " = " << value(key, is_float(t)) << ", want " << want;
      }
    }
  }

  // Common address 2 reaches only the second device; both tags of the IOA get it.
  ASSERT_TRUE(s.send(asdu(iec::M_ME_NC_1, 2, false, {object(100, 0, 7.5f)})));
  EXPECT_TRUE(eventually([&] { return value(b + ".p", true) == 7.5 && value(b + ".q", true) == 7.5; }));
  ASSERT_TRUE(s.send(asdu(iec::M_ME_NC_1, 1, false, {object(100, 0, 3.25f)})));
  EXPECT_TRUE(eventually([&] { return value(a + ".p", true) == 3.25 && value(a + ".q", true) == 3.25; }));
  EXPECT_EQ(value(b + ".p", true), 7.5) << "common address 1 never reaches the device of 2";

  // Double points and time-tagged single points store nothing: one line per ASDU.
  for (uint8_t t : {iec::M_DP_NA_1, iec::M_SP_TB_1}) {
    SCOPED_TRACE(iec::type_name(t));
    ASSERT_TRUE(s.send(asdu(t, 1, false, {object(7, 0, 0, 2), object(8, 0, 0, 1)})));
    const std::string line = "Error, invalid IEC104 ASDU type: " + std::to_string(t);
    EXPECT_TRUE(eventually([&] { return s.program(line) == 1; }));
    ASSERT_TRUE(s.send(asdu(iec::M_ME_NB_1, 1, false, {object(1101, t)})));  // a later ASDU as marker
    ASSERT_TRUE(eventually([&] { return value(a + ".t11_1", false) == t; }));
    EXPECT_EQ(s.program(line), 1);
    EXPECT_EQ(value(a + ".x", false), 0) << "nothing stored at IOA 7";
  }
}

// ---- writes ----------------------------------------------------------------------------

// Puts the process settings back to their defaults at the end of the test
// that wrote its own proto_sys.json.
class DefaultProcessSettingsAfter {
 public:
  explicit DefaultProcessSettingsAfter(std::string file) : file_(std::move(file)) {}
  ~DefaultProcessSettingsAfter() {
    std::remove(file_.c_str());
    load_sys_cfg();
  }
  DefaultProcessSettingsAfter(const DefaultProcessSettingsAfter &) = delete;
  DefaultProcessSettingsAfter &operator=(const DefaultProcessSettingsAfter &) = delete;

 private:
  std::string file_;
};

TEST(Iec104Channel, WritesCompleteOnlyOnTheOutstationsConfirmation) {
  Iec104Site s;
  const DefaultProcessSettingsAfter defaults(s.site.root.path("/app/config/proto_sys.json"));
  spit(s.site.root.path("/app/config/proto_sys.json"), R"({"iec104_confirm_timeout": 4})");
  ASSERT_EQ(load_sys_cfg(), 0);
  ASSERT_EQ(iec104_confirm_timeout_ms(), 4000);
  s.write_template("iec_wr.json", R"({"scan_rate":60000,"prot":[0]})", "",
                   R"({"tag":"sw","type":"int","scale":1,"prot":["5001","bool"]},{"tag":"sp","type":"int","scale":1,"prot":["5002","int16"]},
                      {"tag":"fl","type":"float","scale":1,"prot":["5003","float"]},{"tag":"fn","type":"float","scale":1,"prot":["5004","floatn"]},
                      {"tag":"bad","type":"int","scale":1,"prot":["5005","float"]},{"tag":"odd","type":"int","scale":1,"prot":["5006","double"]})");
  const std::string d = s.device("iec_wr.json", "1");
  s.start_and_wait();
  auto state = [&](const std::string &t) { return s.tag(d + "." + t)->state_code.load(); };
  auto failed = [&](const std::string &t, int ret) {
    return s.program("IEC104 write tag error, tag:" + d + "." + t + ", ret = " + std::to_string(ret));
  };

  // Positive confirmation: done.
  ASSERT_EQ(s.write(d + ".sw", 1, false), 0);
  ASSERT_TRUE(eventually([&] { return s.out->commands().size() == 1; }));
  EXPECT_EQ(s.out->commands()[0], "2d0106000100891300" "01") << "C_SC_NA_1 on, cause 6, IOA 5001";
  EXPECT_TRUE(eventually([&] { return state("sw") == 0 && s.tag(d + ".sw")->read_cache.to_int() == 1; }));

  // Negative confirmation and one of unknown IOA: failed, the value not
  // applied. The tag is bad when the failure is logged; the channel's next
  // pass judges it by its age again, and that pass may come at any time
  // after the confirmation, so the state is taken as the line is written.
  // The confirmation comes on the connection's receiving thread, so the
  // channel's pass may judge the tag between its failure and the line; it
  // takes the channel's change flag as it does. A good state at the line
  // counts only with the flag so taken.
  std::atomic<int> state_at_failure{-1};
  std::atomic<bool> flagged_at_failure{false};
  const tag_t *sw = s.tag(d + ".sw");  // looked up here: the observer runs under the log's lock
  const std::string failure_line = "IEC104 write tag error, tag:" + d + ".sw";
  vb::LogCapture at_failure;
  at_failure.on_line([&](const vb::LogLine &l) {
    if (l.text.find(failure_line) == std::string::npos) return;
    // The state first: a pass that made it good had taken the flag before.
    const int state = sw->state_code.load();
    flagged_at_failure = sw->chan_ptr->quality_changed.load();
    state_at_failure = state;
  });
  struct Refusal {
    const char *how;
    int n;
  };
  for (const Refusal r : {Refusal{"negative", 1}, Refusal{"unknown", 2}}) {
    SCOPED_TRACE(r.how);
    state_at_failure = -1;
    ASSERT_TRUE(s.out->command(std::string("confirm ") + r.how));
    ASSERT_EQ(s.write(d + ".sw", 0, false), 0);
    EXPECT_TRUE(eventually([&] { return failed("sw", -3) == r.n && state_at_failure != -1; }));
    if (state_at_failure != 1) {
      EXPECT_EQ(state_at_failure.load(), 0);
      EXPECT_FALSE(flagged_at_failure.load()) << "good at the line, and no pass judged it after the failure";
    }
    EXPECT_EQ(s.tag(d + ".sw")->read_cache.to_int(), 1);
  }
  at_failure.on_line(nullptr);
  EXPECT_GE(s.site.business("[数采]: IEC104 写tag: " + d + ".sw 失败"), 1);

  // No confirmation: failed after the time-out of proto_sys.json.
  ASSERT_TRUE(s.out->command("confirm none"));
  ASSERT_EQ(s.write(d + ".sp", 123, false), 0);
  ASSERT_TRUE(eventually([&] { return s.out->commands().size() == 4; }));
  EXPECT_EQ(s.out->commands()[3], "3101060001008a1300" "7b0000") << "C_SE_NB_1 123, QOS 0";
  // The channel looks at the time-out once per pass, and a pass waits up to
  // a second for writes: the clock goes no further than a second past the
  // time-out, and the channel, however slow, fails the write there.
  const uint64_t sent = clock_get_ms();
  s.drive([&] { return failed("sp", -4) == 1 || clock_get_ms() - sent >= 5000; }, 10000);
  ASSERT_TRUE(eventually([&] { return failed("sp", -4) == 1; }));
  EXPECT_GE(clock_get_ms() - sent, 4000u);
  EXPECT_LE(clock_get_ms() - sent, 5000u);
  EXPECT_EQ(state("sp"), 1);
  EXPECT_NE(s.tag(d + ".sp")->read_cache.to_int(), 123);

  // Values and rules no command can carry fail without sending.
  ASSERT_TRUE(s.out->command("confirm positive"));
  struct Unsendable {
    const char *tag;
    double v;
    bool is_float;
    int ret;
  };
  const Unsendable unsendable[] = {
      {"bad", 5, false, -1},      // a "float" rule on an integer tag
      {"sp", 40000, false, -1},   // beyond the scaled set-point's 16 bits
      {"sp", -32769, false, -1},  //
      {"fn", 1.0, true, -1},      // beyond the normalised range
      {"fl", NAN, true, -1},      // not a number
      {"odd", 1, false, -2},      // a type word the template did not know
  };
  int before = 0;
  for (const Unsendable &u : unsendable) {
    SCOPED_TRACE(u.tag);
    before = failed(u.tag, u.ret);
    ASSERT_EQ(s.write(d + "." + u.tag, u.v, u.is_float), 0);
    EXPECT_TRUE(eventually([&] { return failed(u.tag, u.ret) == before + 1; }));
    EXPECT_EQ(s.tag(d + "." + u.tag)->read_cache.to_int(), 0) << "none of them ever reached a read cache";
  }
  EXPECT_EQ(s.site.business("[数采]: IOA: 5006, -1 不支持的数据类型, 请检查模板协议数据类型是否正确"), 1);
  ASSERT_EQ(s.write(d + ".fn", -0.5, true), 0);
  ASSERT_TRUE(eventually([&] { return s.out->commands().size() == 5; }));
  EXPECT_EQ(s.out->commands()[4], "300106000100" "8c1300" "00c0" "00") << "only the set-point that fits went out";
  EXPECT_TRUE(eventually([&] { return state("fn") == 0 && s.tag(d + ".fn")->read_cache.to_float() == -0.5; }));

  // A write awaiting its confirmation when the connection ends fails.
  ASSERT_TRUE(s.out->command("confirm none"));
  ASSERT_EQ(s.write(d + ".fl", 2.5, true), 0);
  ASSERT_TRUE(eventually([&] { return s.out->commands().size() == 6; }));
  EXPECT_EQ(s.out->commands()[5], "320106000100" "8b1300" "00002040" "00");
  // The end is seen before the clock moves, and the clock stays short of the
  // write's time-out: only the end can fail it.
  const uint64_t sent_fl = clock_get_ms();
  s.out->kill_now();
  ASSERT_TRUE(eventually([&] { return s.program("IEC104 connection handler, event: disconnected") == 1; }));
  s.drive([&] { return failed("fl", -5) == 1 || clock_get_ms() - sent_fl >= 2000; });
  EXPECT_TRUE(eventually([&] { return failed("fl", -5) == 1; }));
  EXPECT_EQ(failed("fl", -4), 0);
  EXPECT_NE(s.tag(d + ".fl")->read_cache.to_float(), 2.5);
}

// ---- the connection ------------------------------------------------------------------

TEST(Iec104Channel, StopdtConIsFollowedByStartdtOnTheSameConnection) {
  Iec104Site s;
  s.write_template("iec_st.json", R"({"scan_rate":1000,"prot":[0]})", R"({"tag":"v","type":"int","scale":1,"prot":["1","int16"]})");
  s.device("iec_st.json", "1");
  s.start_and_wait();
  ASSERT_TRUE(s.out->command("raw 680423000000"));  // STOPDT con, unasked
  EXPECT_TRUE(s.drive([&] { return s.program("Received STOPDT_CON") == 1; }));
  EXPECT_TRUE(s.drive([&] { return s.out->count("u STARTDT_ACT") == 2; }));
  EXPECT_EQ(s.out->count("connected"), 1);
  EXPECT_TRUE(s.drive([&] { return s.program("Received STARTDT_CON") == 2; }));
  const std::size_t n = s.out->asdus().size();
  EXPECT_TRUE(s.drive([&] { return s.out->asdus().size() > n; })) << "interrogations go on";
}

TEST(Iec104Channel, AKilledOutstationEndsTheFunctionAndTheChannelRetries3sLater) {
  Iec104Site s;
  s.write_template("iec_kill.json", R"({"scan_rate":1000,"prot":[0]})", R"({"tag":"v","type":"int","scale":1,"prot":["1","int16"]})");
  s.device("iec_kill.json", "1");
  s.start_and_wait();
  const std::string closed = "Error, IEC104 connection has closed: 127.0.0.1:" + std::to_string(s.port);
  s.out->kill_now();
  ASSERT_TRUE(s.drive([&] { return s.program(closed) == 1; }, 5000));
  const uint64_t at = clock_get_ms();
  ASSERT_TRUE(s.drive([&] { return s.program("IEC104 connection handler, event: unknown") == 1; }, 10000))
      << "the next attempt fails to connect";
  // The line is seen at most one step after it was written.
  EXPECT_GE(clock_get_ms() - at, 3000u - kStepMs);
  EXPECT_LE(clock_get_ms() - at, 4500u);
}

TEST(Iec104Channel, AnUnconfirmedStartdtIsDroppedAfterT1AndTheDevicesGoOffline) {
  Iec104Site s;
  s.write_template("iec_t1.json", R"({"scan_rate":1000,"prot":[0]})", R"({"tag":"v","type":"int","scale":1,"prot":["1","int16"]})");
  const std::string d = s.device("iec_t1.json", "1");
  s.start_and_wait();
  ASSERT_TRUE(s.drive([&] { return dev_is_online(s.site.device(d)) == 1; }));
  ASSERT_TRUE(s.out->command("mode silent"));
  ASSERT_TRUE(s.out->command("raw 680423000000"));
  ASSERT_TRUE(s.drive([&] { return s.out->count("u STARTDT_ACT") == 2; }));
  const uint64_t act = clock_get_ms();
  ASSERT_TRUE(s.drive([&] { return s.program("Error, IEC104 connection has closed") == 1; }, 30000));
  // The act is seen when the outstation prints it, a little after it was sent.
  EXPECT_GE(clock_get_ms() - act, static_cast<uint64_t>(iec::LinkSettings{}.t1_ms - 1000));
  EXPECT_EQ(dev_is_online(s.site.device(d)), 0) << "5 s without an interrogation";
}

TEST(Iec104Channel, AChannelWithPort0LogsItsConfigurationErrorOncePerAttempt) {
  Iec104Site s(false);
  s.chan = "127.0.0.9:0";
  s.write_template("iec_p0.json", R"({"scan_rate":1000,"prot":[0]})", R"({"tag":"v","type":"int","scale":1,"prot":["1","int16"]})");
  s.device("iec_p0.json", "1");
  s.start();
  const std::string line = "[数采]:Invalid empty protocol pointer for IEC104";
  ASSERT_TRUE(s.drive([&] { return s.program(line) == 1; }, 1000));
  // The business line follows the program line in the channel's thread.
  EXPECT_TRUE(eventually(
      [&] { return s.site.business("[数采]: 127.0.0.9:0 通道配置错误, 请检查 IEC104 IP地址和端口(默认2404)是否配置正确") == 1; }));
  s.run_for(7900);
  EXPECT_EQ(s.program(line), 1) << "5 s pause and the thread's 3 s";
  EXPECT_TRUE(s.drive([&] { return s.program(line) == 2; }, 2000));
  s.run_for(7900);
  EXPECT_EQ(s.program(line), 2);
  EXPECT_TRUE(s.drive([&] { return s.program(line) == 3; }, 2000));
}

}  // namespace
