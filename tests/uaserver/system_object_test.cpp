// The "System" object: its layout as node-opcua walks it, the edge cases of
// its Config, log-level and DaysRunning variables, the Status refresh on
// the injected clock, the SIM and product readers, the template summary
// and the network LED thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_guard.h"
#include "logs/trace_log.h"
#include "north/north.h"
#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/led.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "uaserver/log_lines.h"
#include "uaserver/system_info.h"
#include "uaserver/system_object.h"
#include "uaserver/ua_server.h"
#include "uaserver/uaserver.h"

namespace {

using vb::test::eventually;
using vb::test::slurp;
using vb::test::spit;

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

// Every login is accepted with the password "pw".
class AnyLogin : public vb::ua::AccessControl {
 public:
  vb::ua::StatusCode check_user(const std::string &, const std::string &password) const override {
    return password == "pw" ? vb::ua::status::Good : vb::ua::status::BadUserAccessDenied;
  }
};

// The object built in a loopback server on a scratch root; the server runs
// on a thread of the test.
class SystemServer {
 public:
  explicit SystemServer(int ctrl_mode) : saved_mode_(get_cabinet_info()->ctrl_mode) {
    get_cabinet_info()->ctrl_mode = ctrl_mode;
    param.user_data.open_history = false;
    param.ua_server = std::make_unique<vb::ua::Server>(vb::test::loopback_server_config(), std::make_shared<AnyLogin>());
  }
  ~SystemServer() {
    vb::uaserver::status_refresh_stop();
    param.ua_server->stop();
    if (thread_.joinable()) thread_.join();
    get_cabinet_info()->ctrl_mode = saved_mode_;
  }
  SystemServer(const SystemServer &) = delete;
  SystemServer &operator=(const SystemServer &) = delete;

  void build_and_start() {
    add_systrm_info(&param);
    ASSERT_EQ(param.ua_server->start(), vb::ua::status::Good);
    thread_ = std::thread([this] { param.ua_server->run(); });
  }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(param.ua_server->bound_port()); }
  std::unique_ptr<vb::ua::Client> client() {
    auto c = std::make_unique<vb::ua::Client>();
    EXPECT_EQ(c->connect(url(), "admin", "pw"), vb::ua::status::Good);
    return c;
  }
  // node-opcua's answer (ua_system_walk.js) for the mode and its arguments.
  std::string node_opcua(const std::vector<std::string> &args, int *rc) {
    std::vector<std::string> argv = {"/usr/bin/node", kPeers + "/ua_system_walk.js", "--url", url(), "--user",
                                     "admin", "--password", "pw"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vb::test::run_capture(argv, rc, true);
  }

  UA_SERVER_PARAM param;

 private:
  int saved_mode_;
  std::thread thread_;
};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The golden layout for a control mode: the "group " lines only with 1.
std::vector<std::string> golden_layout(int ctrl_mode) {
  std::vector<std::string> out;
  for (std::string line : lines_of(slurp(std::string(VB_SOURCE_DIR) + "/tests/uaserver/golden/system_object.txt"))) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("group ", 0) == 0) {
      if (ctrl_mode != 1) continue;
      line = line.substr(6);
    }
    out.push_back(line);
  }
  return out;
}

vb::ua::DataValue read_value(vb::ua::Client &c, const std::string &id) {
  vb::ua::ReadValueId rv;
  rv.node_id = UA_NodeId::string(1, id);
  std::vector<vb::ua::DataValue> out;
  EXPECT_EQ(c.read({rv}, out), vb::ua::status::Good);
  return out.size() == 1 ? out[0] : vb::ua::DataValue{};
}

vb::ua::StatusCode write_value(vb::ua::Client &c, const std::string &id, vb::ua::Variant v) {
  vb::ua::WriteValue w;
  w.node_id = UA_NodeId::string(1, id);
  w.value.value = std::move(v);
  std::vector<vb::ua::StatusCode> results;
  const vb::ua::StatusCode s = c.write({w}, results);
  return s != vb::ua::status::Good || results.size() != 1 ? s : results[0];
}

template <class T>
T scalar(const vb::ua::DataValue &dv, T def = T{}) {
  const std::vector<T> *v = dv.value ? dv.value->values<T>() : nullptr;
  return v != nullptr && v->size() == 1 ? v->front() : def;
}

bool node_opcua_present() { return vb::test::exists(kPeers + "/node_modules/node-opcua"); }

}  // namespace

// node-opcua walks System; the result equals the layout written down in
// tests/uaserver/golden/system_object.txt, with the group methods only for
// ctrl_mode 1.
TEST(SystemObject, NodeOpcuaWalkMatchesTheLayout) {
  ASSERT_TRUE(node_opcua_present()) << "run scripts/bootstrap";
  for (int mode : {0, 1}) {
    SCOPED_TRACE("ctrl_mode " + std::to_string(mode));
    vb::test::TempRoot root;
    SystemServer s(mode);
    s.build_and_start();
    int rc = -1;
    const std::string out = s.node_opcua({"--mode", "walk"}, &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::vector<std::string> want = golden_layout(mode);
    const std::vector<std::string> got = lines_of(out);
    for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i)
      EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<none>") << "line " << i;
  }
}

// The Advance folder is the numeric node ns=0;i=50000 and System hangs
// under Root.
TEST(SystemObject, AdvanceIsNumericAndSystemIsUnderRoot) {
  vb::test::TempRoot root;
  SystemServer s(0);
  s.build_and_start();
  auto c = s.client();
  vb::ua::NodeClass cls{};
  ASSERT_EQ(c->read_node_class(vb::NodeId::numeric(0, 50000), cls), vb::ua::status::Good);
  EXPECT_EQ(cls, vb::ua::NodeClass::object);
  vb::ua::BrowseDescription d;
  d.node_id = vb::ua::ns0_id(vb::ua::ns0::RootFolder);
  std::vector<vb::ua::ReferenceDescription> refs;
  ASSERT_EQ(c->browse(d, refs), vb::ua::status::Good);
  bool found = false;
  for (const auto &r : refs) found = found || r.node_id.node_id == UA_NodeId::string(1, "System");
  EXPECT_TRUE(found);
  EXPECT_EQ(system_info.expertInfo.expertNodeId, vb::NodeId::numeric(0, 50000));
  EXPECT_EQ(UD_LOG_UA_NODE, UA_NodeId::string(1, "UdLogLv"));
}

// Writes and reads of Config, the log levels and DaysRunning, one row a
// case, on the injected clock.
TEST(SystemObject, ConfigLogLevelAndDaysRunningEdges) {
  vb::test::LogLevelGuard levels;
  const long saved_ud = ud_log_Level.load();
  vb::ScopedManualClock clock;
  const int64_t t0 = 1'700'000'000;  // the record's commissioning time
  clock->set_epoch_ms((t0 - 43200 + 3 * 86400 + 10) * 1000);
  vb::test::TempRoot root;
  vb::uaserver::system_object_reset_for_test();
  char saved_name[128] = {};
  cabinet_info_copy_text(get_cabinet_info()->name, saved_name, sizeof saved_name);
  SystemServer s(0);
  s.build_and_start();
  auto c = s.client();
  const std::string record = root.path("/app/temp/ems_activition_record.json");
  auto rec = [&](const std::string &time_text) {
    spit(record, "{\"is_activition\": 1, \"activition_time\": \"" + time_text + "\"}");
  };

  struct Row {
    const char *what;
    std::function<void()> before;
    const char *node;
    std::optional<vb::ua::Variant> write;
    vb::ua::StatusCode write_status;
    std::optional<int32_t> read_int;
    std::optional<std::string> read_text;
  };
  using vb::ua::Variant;
  const auto Good = vb::ua::status::Good;
  const auto none = [] {};
  const std::vector<Row> rows = {
      {"EMS level above 7", none, "EMS_Loglv", Variant::scalar(int32_t{12}), Good, 7, {}},
      {"EMS level 0", none, "EMS_Loglv", Variant::scalar(int32_t{0}), Good, 1, {}},
      {"proto level below 0", none, "ProtoLoglv", Variant::scalar(int32_t{-4}), Good, 1, {}},
      {"proto level in range", none, "ProtoLoglv", Variant::scalar(int32_t{5}), Good, 5, {}},
      {"trace mask as written", none, "UdLogLv", Variant::scalar(int32_t{12}), Good, 12, {}},
      {"config text", none, "name", Variant::scalar(std::string("Cabinet West")), Good, {}, "Cabinet West"},
      {"config int", none, "power", Variant::scalar(int32_t{250}), Good, 250, {}},
      {"about is read-only", none, "SIM_No", Variant::scalar(std::string("x")), vb::ua::status::Bad, {}, {}},
      {"no record", none, "DaysRunning", {}, Good, 0, {}},
      {"time 0", [&] { rec("0"); }, "DaysRunning", {}, Good, 0, {}},
      {"time not a number", [&] { rec("soon"); }, "DaysRunning", {}, Good, 0, {}},
      {"read again after a bad record", [&] { rec(std::to_string(t0)); }, "DaysRunning", {}, Good, 3, {}},
      {"cached: the file is not read again", [&] { rec("0"); }, "DaysRunning", {}, Good, 3, {}},
      {"a day later", [&] { clock->set_epoch_ms(clock->epoch_ms() + 86400 * 1000); }, "DaysRunning", {}, Good, 4,
       {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    r.before();
    get_pcs_ctrl_var()->cabinet_save = false;
    if (r.write) {
      EXPECT_EQ(write_value(*c, r.node, *r.write), r.write_status);
      const std::string node = r.node;
      const bool config = node == "name" || node == "power";
      EXPECT_EQ(get_pcs_ctrl_var()->cabinet_save.load(), config);
    }
    const vb::ua::DataValue dv = read_value(*c, r.node);
    if (r.read_int) {
      EXPECT_EQ(scalar<int32_t>(dv, -999), *r.read_int);
    }
    if (r.read_text) {
      EXPECT_EQ(scalar<std::string>(dv), *r.read_text);
    }
  }
  EXPECT_EQ(g_ems_log_level, 1);
  EXPECT_EQ(g_proto_log_level, 5);
  EXPECT_EQ(ud_log_Level.load(), 12);
  write_cabinet_info_by_name("name", saved_name);
  int power = 0;
  write_cabinet_info_by_name("power", &power);
  ud_log_Level = saved_ud;
  get_pcs_ctrl_var()->cabinet_save = false;
}

namespace {

// A broker with the test command server answering by its script, the
// command client connected, and the injected clock (installed afterwards,
// once the client is up).
class CommandRig {
 protected:
  void start_commands(const std::string &script, const char *client_id) {
    ASSERT_TRUE(broker_.start());
    vb::test::CommandServerOptions o;
    o.script = script;
    server_.emplace(broker_.port(), o);
    ASSERT_TRUE(server_->ready());
    ASSERT_EQ(cmd_client_init(client_id), 0);
  }
  void stop_commands() {
    clock_.reset();
    cmd_client_shutdown();
  }
  vb::ManualClock &mc() { return **clock_; }

  vb::test::Broker broker_;
  vb::test::ScopedEnv host_{"VANTOR_MQTT_HOST", "127.0.0.1"};
  vb::test::ScopedEnv port_{"VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str()};
  std::optional<vb::test::CommandServer> server_;
  std::optional<vb::ScopedManualClock> clock_;
};

// The Status refresh and the readers on fixtures: a scratch root, a command
// server that refuses every command (so no data disk is mounted), fake
// "gcom" and "factory" programs on PATH, the kernel files written by the
// test, and the injected clock.
class StatusFixture : public ::testing::Test, protected CommandRig {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_opcua_present()) << "run scripts/bootstrap";
    bin_ = root_.path("/bin");
    spit(bin_ + "/factory", "#!/bin/sh\necho 'SN=123'\necho 'PRODUCT=  X1 '\necho 'PRODUCT=later'\n");
    spit(bin_ + "/gcom", "#!/bin/sh\necho 'ICCID: 89860099999999999999'\n");
    chmod((bin_ + "/factory").c_str(), 0755);
    chmod((bin_ + "/gcom").c_str(), 0755);
    path_.emplace("PATH", (bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str());
    saved_paths_ = vb::uaserver::system_info_paths();
    vb::uaserver::system_info_paths().proc_stat = root_.path("/proc/stat");
    vb::uaserver::system_info_paths().proc_meminfo = root_.path("/proc/meminfo");
    vb::uaserver::product_model_reset_for_test();
    start_commands("", "system-object-test");
  }
  void TearDown() override {
    system_.reset();
    stop_commands();
    vb::uaserver::system_info_paths() = saved_paths_;
    vb::uaserver::product_model_reset_for_test();
    net_status_led = 0;
  }
  // "<id> <status> <type> <value>" of each node, read by node-opcua in one
  // session.
  std::vector<std::string> read_lines(const std::vector<std::string> &ids) {
    std::string list;
    for (const std::string &id : ids) list += (list.empty() ? "" : ",") + id;
    int rc = -1;
    const std::string out = system_->node_opcua({"--mode", "read", "--nodes", list}, &rc);
    EXPECT_EQ(rc, 0) << out;
    return lines_of(out);
  }
  // Lets the refresh run one cycle: its 5 s wait, the 1 s CPU sample
  // (between the two reads the kernel counters become `second`), then it
  // sleeps again.
  void one_cycle(const std::string &second) {
    ASSERT_TRUE(mc().wait_for_sleepers(1));
    mc().advance(5000);
    ASSERT_TRUE(mc().wait_for_sleepers(1));  // the CPU sample
    spit(root_.path("/proc/stat"), second);
    mc().advance(1000);
    ASSERT_TRUE(mc().wait_for_sleepers(1));  // back in the 5 s wait
  }

  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  std::string bin_;
  std::optional<vb::test::ScopedEnv> path_;
  vb::uaserver::system_info_sources saved_paths_;
  std::optional<SystemServer> system_;
};

}  // namespace

// The values the refresh writes, read through node-opcua: "InternetConn"
// first as its text default, then as the Int32 of the LED thread; the 4G
// level from "0x1f", "-1" and a missing file; memory, CPU and disks.
TEST_F(StatusFixture, RefreshWritesTheStatusValues) {
  spit(root_.path("/proc/meminfo"), "MemTotal: 1000 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n");
  spit(root_.path("/proc/stat"), "cpu  100 50 100 750 0 0 0\ncpu0 1 1 1 1\n");
  spit(root_.path("/etc/signal_4g.txt"), "-1\n");
  clock_.emplace();
  system_.emplace(0);
  system_->build_and_start();
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_lines({"InternetConn", "Memroy"}),
            (Lines{"InternetConn Good String Not obtained", "Memroy Good String Not obtained"}));

  net_status_led = 1;
  one_cycle("cpu  200 150 200 1450 0 0 0\n");
  Lines got = read_lines({"InternetConn", "Memroy", "CPU", "SignalLevel4G", "ExtendDisk", "Flash"});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(std::regex_match(got.back(), std::regex("Flash Good String [0-9]+/[1-9][0-9]*"))) << got.back();
  got.pop_back();
  EXPECT_EQ(got, (Lines{"InternetConn Good Int32 1", "Memroy Good String 100.00%", "CPU Good Double 20",
                        "SignalLevel4G Good Double 0", "ExtendDisk Good String 0/0"}));

  struct Row {
    const char *what;
    std::optional<std::string> signal;  // none: the file is removed
    const char *want;
  };
  for (const Row &r : {Row{"hexadecimal", "0x1f", "31"}, Row{"missing file keeps the last", std::nullopt, "31"},
                       Row{"-1 gives 0", "-1", "0"}}) {
    SCOPED_TRACE(r.what);
    if (r.signal)
      spit(root_.path("/etc/signal_4g.txt"), *r.signal);
    else
      std::remove(root_.path("/etc/signal_4g.txt").c_str());
    one_cycle("cpu  300 250 300 2150 0 0 0\n");
    EXPECT_EQ(read_lines({"SignalLevel4G"}), Lines{std::string("SignalLevel4G Good Double ") + r.want});
  }
}

// An unreadable "/proc/stat" or "/proc/meminfo" is logged, leaves that value
// as it was and the refresh goes on with the others.
TEST_F(StatusFixture, UnreadableKernelFilesSkipOnlyTheirValue) {
  vb::LogCapture log;
  spit(root_.path("/etc/signal_4g.txt"), "0x1f");
  clock_.emplace();
  system_.emplace(0);
  system_->build_and_start();
  ASSERT_TRUE(mc().wait_for_sleepers(1));
  mc().advance(5000);
  // No CPU sample without "/proc/stat": the refresh goes straight on to
  // the next 5 s wait.
  ASSERT_TRUE(mc().wait_for_sleepers(1));
  EXPECT_EQ(read_lines({"SignalLevel4G", "Memroy", "CPU"}),
            (std::vector<std::string>{"SignalLevel4G Good Double 31", "Memroy Good String Not obtained",
                                      "CPU Good Double 0"}));
  EXPECT_GE(vb::test::program_lines(log, LOG_ERR, "/proc/meminfo"), 1);
  EXPECT_GE(vb::test::program_lines(log, LOG_ERR, "/proc/stat"), 1);
}

// The SIM numbers from their files, the ICCID of the "gcom" board, and the
// product model of "factory get", read through node-opcua.
TEST_F(StatusFixture, SimNumbersAndProductModel) {
  spit(root_.path("/tmp/simcard_iccid"), "+ICCID:89860012345678901234\n");
  spit(root_.path("/tmp/.modem_4ginfo.json"), R"({"ICCID0": "89860000000000000000", "ICCID1": "89861111111111111111"})");
  spit(root_.path("/etc/location_4g.txt"), "31.2304,121.4737");
  // The board name comes from the root's setting file, which the test may
  // change while the server's thread reads it (the environment it may not).
  vb::test::ScopedEnv no_board_env("VANTOR_BOARD_NAME", "");
  system_.emplace(0);
  system_->build_and_start();
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_lines({"SIM_No", "Internal_SIM_No", "External_SIM_No", "SIM_Location", "EmsProduct"}),
            (Lines{"SIM_No Good String 89860012345678901234", "Internal_SIM_No Good String 89861111111111111111",
                   "External_SIM_No Good String 89860000000000000000", "SIM_Location Good String 31.2304,121.4737",
                   "EmsProduct Good String X1"}));
  EXPECT_STREQ(ems_get_cached_product_model(), "X1");

  spit(root_.path("/etc/board_name"), "Fenmark7Q3915_W_4G\n");
  EXPECT_EQ(read_lines({"SIM_No"}), Lines{"SIM_No Good String 89860099999999999999"});
  std::remove(root_.path("/etc/board_name").c_str());
  // Nothing to read: empty texts (node-opcua shows the empty String as null).
  std::remove(root_.path("/tmp/simcard_iccid").c_str());
  spit(root_.path("/tmp/.modem_4ginfo.json"), "not json");
  for (const std::string &line : read_lines({"SIM_No", "Internal_SIM_No"}))
    EXPECT_TRUE(std::regex_match(line, std::regex("[A-Za-z_]+ Good String (null)?"))) << line;
}

// "factory get" is run once: a later change of its output is not seen; a
// program that cannot be started leaves the model empty, logged.
TEST_F(StatusFixture, ProductModelIsReadOnce) {
  vb::LogCapture log;
  EXPECT_STREQ(ems_get_cached_product_model(), "X1");
  spit(bin_ + "/factory", "#!/bin/sh\necho 'PRODUCT=Y2'\n");
  EXPECT_STREQ(ems_get_cached_product_model(), "X1");
  vb::uaserver::product_model_reset_for_test();
  vb::uaserver::system_info_paths().factory_program = root_.path("/no/such/factory");
  EXPECT_STREQ(ems_get_cached_product_model(), "");
  EXPECT_EQ(vb::test::program_lines(log, LOG_ERR, "factory get popen failed"), 1);
}

// Two builds with unchanged templates leave the summary file unwritten the
// second time; a changed template rewrites it.
TEST(SystemObject, TemplateSummaryWrittenOnlyOnChange) {
  vb::test::TempRoot root;
  spit(root.path("/app/template/pcs.json"), R"({"info": {"model": "P-1"}, "read_reg": []})");
  const std::string summary = root.path("/app/template/template_info");
  ASSERT_EQ(template_info_init(), 0);
  const std::string first = slurp(summary);
  EXPECT_NE(first.find("\"templete\""), std::string::npos) << first;
  EXPECT_NE(first.find("P-1"), std::string::npos) << first;
  EXPECT_EQ(first.front(), '[');
  EXPECT_EQ(first.back(), ']');
  struct stat before {};
  ASSERT_EQ(stat(summary.c_str(), &before), 0);

  for (int mode : {0, 1}) {
    SystemServer s(mode);
    add_systrm_info(&s.param);
    vb::uaserver::status_refresh_stop();
  }
  struct stat after {};
  ASSERT_EQ(stat(summary.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  spit(root.path("/app/template/pcs.json"), R"({"info": {"model": "P-2"}, "read_reg": []})");
  ASSERT_EQ(template_info_init(), 0);
  EXPECT_NE(slurp(summary).find("P-2"), std::string::npos);
}

namespace {

// "netLedTask" against a command server that answers pings by its script.
class NetLed : public ::testing::Test, protected CommandRig {
 protected:
  void start(const std::string &script) {
    start_commands(script, "net-led-test");
    saved_ = vb::uaserver::net_led_config();
    // Documentation addresses: the command server answers for them, nothing is sent.
    vb::uaserver::net_led_config() = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    vb::led_calls_clear();
    clock_.emplace();
    net_led_check();
  }
  void TearDown() override {
    vb::uaserver::net_led_stop();
    stop_commands();
    vb::uaserver::net_led_config() = saved_;
  }
  static std::string ping(const std::string &host) { return "ping " + vb::shell_quote(host) + " -w5 -c1 > /dev/null"; }
  void pass() {
    ASSERT_TRUE(mc().wait_for_sleepers(1));
    mc().advance(5000);
    ASSERT_TRUE(mc().wait_for_sleepers(1));
  }
  static std::vector<vb::LedCall> net_calls() {
    std::vector<vb::LedCall> out;
    for (const vb::LedCall &c : vb::led_calls())
      if (c.led == vb::Led::net) out.push_back(c);
    return out;
  }

  vb::uaserver::net_led_settings saved_;
};

}  // namespace

// Ten reachable passes (the second reference host answers) switch the LED
// once.
TEST_F(NetLed, TenReachablePassesGiveOneChange) {
  start("{\"" + ping("192.0.2.1") + "\": {\"status\": 1}, \"" + ping("192.0.2.2") + "\": {\"status\": 0}}");
  for (int i = 0; i < 10; ++i) pass();
  using vb::Led;
  const std::vector<vb::LedCall> want = {
      {Led::net, LED_TWINKLE}, {Led::net, LED_TWINKLE_OFF}, {Led::net, LED_LIGHT_ON}};
  EXPECT_EQ(net_calls(), want);
  int net = -1;
  get_net_usage(&net);
  EXPECT_EQ(net, 1);
}

// A first pass with nothing answering shows "not reachable"; later silent
// passes change nothing.
TEST_F(NetLed, FirstPassWithNothingAnswering) {
  start("{}");  // every command is refused
  pass();
  pass();
  using vb::Led;
  const std::vector<vb::LedCall> want = {{Led::net, LED_TWINKLE}, {Led::net, LED_LIGHT_OFF}, {Led::net, LED_TWINKLE}};
  EXPECT_EQ(net_calls(), want);
  EXPECT_EQ(net_status_led, 0);
}
