// The management client: its settings, the stand-alone client's cycle on
// the manual clock (login back-off, heartbeat, hardware, commissioning,
// controller information from a node-opcua peer), receiving plain and
// compressed requests, and the sub-session of a cloud-link client.
#include "cloud/mqtt_dp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cloud/cloud_rig.h"
#include "cloud/transfer_rig.h"
#include "ems/ems_activation.h"
#include "logs/event_log.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "tagdb/dispatch.h"
#include "uaserver/system_info.h"

namespace {

using vb::test::eventually;
using vb::test::spit;
using namespace vb::test::cloud;
using vb::LOG_STREAM_PROGRAM;

// Stands in for the real CPU sampler. The value has a fraction above one half so that the Monitor
// checks can tell truncation from rounding: 37.6 must be reported as 37, not 38.
int fake_cpu(double *used) {
  *used = 37.6;
  return 0;
}

// The stand-alone client against a broker and the platform on the manual
// clock. Restores the sampler, the meminfo path, the accounts, the member
// list and the commissioning record.
struct DpRig : CloudRig {
  // Constructing the rig does not start the broker. up() does that, so a test can still prepare
  // files first.
  vb::test::Broker broker;
  // Optional because the platform needs the broker's port, which up() passes to it only after the
  // broker has started.
  std::optional<Platform> platform;
  // Member initialisers run before the constructor body, so this and saved_meminfo hold the values
  // from before the body replaces them.
  vb::cloud::cpu_sampler_fn saved_sampler = vb::cloud::cpu_sampler();
  std::string saved_meminfo = vb::uaserver::system_info_paths().proc_meminfo;
  vb::test::ScopedEnv board{"VANTOR_BOARD_NAME", "TEST_BOARD"};

  DpRig() {
    vb::cloud::cpu_sampler() = fake_cpu;
    // The figures come out even in units of 1024 kB: 2048000 / 1024 = 2000 in total and 1024000 /
    // 1024 = 1000 available, so 1000 used. MemFree is set to 1 kB so that a calculation based on
    // it would give a clearly different result.
    spit(root.path("/proc/meminfo"), "MemTotal:        2048000 kB\nMemFree: 1 kB\nMemAvailable:    1024000 kB\n");
    vb::uaserver::system_info_paths().proc_meminfo = root.path("/proc/meminfo");
    // This controller's own OPC UA server is not running here.
    spit(root.path(vb::settings::kUaAccountsFile), "{\"port\": " + std::to_string(vb::test::free_port()) + "}");
    // The accounts are read from the file just written, so the port in force is one that was free
    // a moment ago.
    vb::settings::reload_ua_accounts();
  }
  // The base class is destroyed after this body has run, so root and log can still be used here.
  // The cloud state is reset before the sampler and the paths it was given are put back.
  ~DpRig() {
    // Only a failing test prints its log, and only the lines about connections, received messages
    // and reads. The pattern "onnect" matches both "Connect" and "connect".
    if (::testing::Test::HasFailure())
      for (const vb::LogLine &l : log.lines())
        if (l.text.find("received") != std::string::npos || l.text.find("LZ4") != std::string::npos ||
            l.text.find("onnect") != std::string::npos || l.text.find("read ") != std::string::npos || l.text.find("opc") != std::string::npos)
          std::fprintf(stderr, "log: %s\n", l.text.c_str());
    vb::cloud::cloud_reset_for_test();
    vb::cloud::cpu_sampler() = saved_sampler;
    vb::uaserver::system_info_paths().proc_meminfo = saved_meminfo;
    // The file has to go before the reload, so that load_lc_list() finds none and the next test
    // does not inherit this test's members.
    std::remove(root.path("/app/config/ems_lc_list.json").c_str());
    load_lc_list();
    std::remove(root.path(vb::settings::kUaAccountsFile).c_str());
    vb::settings::reload_ua_accounts();
    // A commissioning a test caused is undone: the record loads afresh from no file.
    std::remove(root.path("/app/temp/ems_activition_record.json").c_str());
    init_activition_record();
    vb::ems::stop_activition_thread();
    // The report flag is cleared explicitly as well, because the commissioning test changes it on
    // the shared record directly.
    ems_activition_get_record()->is_report = false;
  }

  // Brings up the broker first, then the platform on its port. With ack_login false the platform
  // leaves each Login unanswered, which the back-off test needs; in_heartbeat() needs it true.
  // Returns false as soon as one step fails.
  bool up(bool ack_login) {
    if (!broker.start()) return false;
    platform.emplace(broker.port());
    return platform->ready() && (!ack_login || platform->command("ack Login on"));
  }
  // Writes the settings file for the running broker, so up() must come first. The extra text is
  // placed just before the closing brace and therefore has to begin with a comma.
  void dp_settings(const std::string &extra = "") {
    spit(root.path(MQTT_DP_CFG_FILE), R"({"host": "127.0.0.1", "port": )" + std::to_string(broker.port()) +
                                          R"(, "user": "u1", "pass": "secret-pw")" + extra + "}");
  }
  // The nth connection of the stand-alone client has been taken in.
  bool dp_connected(int nth = 1) {
    // The client gets there on its own threads, so the condition is polled. It also holds back
    // until the client object exists.
    return eventually([&] {
      mqtt_dp_var_t *dp = vb::cloud::dp_client();
      // The state alone could still be that of an earlier connection. Counting the state-change
      // lines in the log tells the second connection from the first, which is why the back-off
      // test asks for nth = 2.
      return dp != nullptr && log.count(LOG_STREAM_PROGRAM, "mqtt_dp mqtt state change to 1") >= nth &&
             mqtt_session_get_state(dp->session) == MQTT_CONNECTED && dp->status == MQTT_DP_LOGINING;
    });
  }
  // Moves the clock by ms; the cycle has made its tick at the new time.
  void step(int64_t ms) {
    // The cycle must already be asleep on the manual clock, or the advance could pass before it
    // starts to wait. The second wait returns once the cycle has done its work and gone back to
    // sleep. A failed ASSERT here leaves only step(), and the calling test goes on.
    ASSERT_TRUE(clk->wait_for_sleepers(1));
    clk->advance(ms);
    ASSERT_TRUE(clk->wait_for_sleepers(1));
  }
  // The client started, connected, logged in and one tick into HEARTBEAT.
  mqtt_dp_var_t *in_heartbeat() {
    // Needs up(true): without the acknowledgement the status does not reach DEVREPORTING and the
    // result is nullptr. Callers check for that with ASSERT_NE before using the pointer.
    dp_settings();
    mqtt_dp_start();
    if (!dp_connected()) return nullptr;
    // The first tick comes 5 s after the connection, and it sends the Login.
    step(5000);
    mqtt_dp_var_t *dp = vb::cloud::dp_client();
    if (!platform->next("Login") ||
        !eventually([&] { return dp->status == MQTT_DP_DEVREPORTING; }))
      return nullptr;
    // The acknowledgement arrives between ticks and moves the status to DEVREPORTING. It takes one
    // more tick to go on to HEARTBEAT.
    step(1000);
    return dp->status == MQTT_DP_HEARTBEAT ? dp : nullptr;
  }
};

// ---- settings ----

TEST(CloudDpSettings, RequiredKeysTlsAndCase) {
  // Each row is one settings file, with whether a client results and a log text that must appear.
  // The last row mixes upper and lower case in its keys to show that case does not matter, and
  // gives enable_tls a value that is treated as off.
  struct row_t {
    const char *name;
    const char *text;  // %d: the broker's port
    bool client;
    const char *logged;
  } rows[] = {
      {"no user", R"({"host":"127.0.0.1","port":%d,"pass":"p"})", false, "failed, no user"},
      {"no port", R"({"host":"127.0.0.1","user":"u","pass":"p"})", false, "failed no port"},
      {"not JSON", R"({"host":"127.0.0.1", )", false, "parse file"},
      {"tls 5 is plain", R"({"HOST":"127.0.0.1","Port":%d,"USER":"u","pass":"p","enable_tls":5})", true,
       "failed no enable_tls"},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.name);
    // A new rig for each row gives it its own log and client, so a line logged for one row cannot
    // satisfy the next.
    DpRig rig;
    ASSERT_TRUE(rig.up(false));
    char text[256];
    // The row's text is the format string. Rows without %d simply ignore the port argument.
    std::snprintf(text, sizeof text, r.text, rig.broker.port());
    spit(rig.root.path(MQTT_DP_CFG_FILE), text);
    mqtt_dp_start();
    // Checked without polling, so the settings must be loaded and the message logged before
    // mqtt_dp_start() returns.
    EXPECT_GE(rig.log.count(LOG_STREAM_PROGRAM, r.logged), 1);
    if (!r.client) {
      EXPECT_EQ(vb::cloud::dp_client(), nullptr);
      EXPECT_GE(rig.log.count(LOG_STREAM_PROGRAM, "load_mqtt_ovra2_info error !!"), 1);
      continue;
    }
    ASSERT_TRUE(rig.dp_connected());
    mqtt_dp_var_t *dp = vb::cloud::dp_client();
    // The 5 from the file is stored as 0, and the upload address built from the same settings has
    // the plain http scheme.
    EXPECT_EQ(dp->base_param.enable_tls, 0);
    EXPECT_STREQ(dp->base_param.up_url, "http://127.0.0.1/api/ovrav2/manager/config/upload");
    // Connecting is not enough: the Login must also reach the platform, which shows that the host,
    // port and user were taken from the mixed-case keys.
    rig.step(5000);
    EXPECT_TRUE(rig.platform->next("Login"));
  }
}

TEST(CloudDpSettings, PasswordNeverLogged) {
  DpRig rig;
  ASSERT_TRUE(rig.up(true));
  ASSERT_NE(rig.in_heartbeat(), nullptr);
  // Shows that the settings were in fact logged, user included. Without this check the absence of
  // the password below would prove nothing.
  EXPECT_GE(rig.log.count(LOG_STREAM_PROGRAM, "user:u1"), 1);
  EXPECT_EQ(rig.log.count(LOG_STREAM_PROGRAM, "secret-pw"), 0);
}

// ---- login back-off ----

TEST(CloudDpLogin, BackoffNotResetByReconnection) {
  // Drives the client through its whole series of waits: 10, 30, 60, 600, 1800 and then 3600
  // seconds, with a broker restart after the fourth.
  DpRig rig;
  ASSERT_TRUE(rig.up(false));  // no acknowledgement: the client keeps logging in
  rig.dp_settings();
  mqtt_dp_start();
  ASSERT_TRUE(rig.dp_connected());
  // 4999 ms and then 1 ms more put the clock on either side of the first tick at 5000 ms.
  rig.step(4999);
  EXPECT_EQ(rig.platform->count("Login", 300), 0) << "before the first tick";
  rig.step(1);
  ASSERT_TRUE(rig.platform->next("Login"));
  // Each wait: nothing when exactly that long has passed, a Login one second later.
  auto wait_then_login = [&](int seconds) {
    SCOPED_TRACE(seconds);
    // For a wait of 10 the clock moves 10 s and no Login may come, then 1 s more and one must. The
    // limit therefore has to be exceeded, not just reached. This Login is also the start of the
    // next wait.
    rig.step(static_cast<int64_t>(seconds) * 1000);
    EXPECT_EQ(rig.platform->count("Login", 200), 0);
    rig.step(1000);
    EXPECT_TRUE(rig.platform->next("Login", "LcPost", 5000));
  };
  for (int s : {10, 30, 60, 600}) wait_then_login(s);
  // A reconnection resumes at the longest wait reached.
  rig.broker.stop();
  // The client must have noticed the loss before the broker returns, or the restart might pass as
  // one unbroken connection.
  ASSERT_TRUE(eventually([&] { return vb::cloud::dp_client()->status == MQTT_DP_CONNECTING; }));
  ASSERT_TRUE(rig.broker.start());
  // The platform lost its connection too. Until it has subscribed again it would miss the Logins
  // that the waits below look for.
  ASSERT_TRUE(rig.platform->resubscribed());
  ASSERT_TRUE(rig.dp_connected(2));
  // Had the reconnection reset the series, a Login would come long before 1800 s and fail the
  // first check. The second 3600 shows that the wait stops growing there.
  for (int s : {1800, 3600, 3600}) wait_then_login(s);
  EXPECT_EQ(vb::cloud::dp_client()->login.backoff_count, MQTT_DP_BACKOFF_MAX);
  EXPECT_EQ(events_of(LOG_OVRA2_NET).back(), "EMS|2");
}

// ---- hardware ----

TEST(CloudDpMonitor, SignalCpuMemory) {
  DpRig rig;
  ASSERT_TRUE(rig.up(true));
  ASSERT_NE(rig.in_heartbeat(), nullptr);
  // Clears what the platform gathered during start-up, so that the Monitor read for the first row
  // comes from that row's step.
  rig.platform->forget();
  const std::string signal = rig.root.path("/etc/signal_4g.txt");
  // Zero, a missing file and a negative number are all reported as 99; a positive value such as 23
  // goes through unchanged. The rows share one client and one file, so each sets the file up or
  // removes it before stepping.
  struct row_t {
    const char *content;  // nullptr: no file
    int signal;
  } rows[] = {{"0\n", 99}, {nullptr, 99}, {"-4", 99}, {"23\n", 23}};
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.content ? r.content : "no file");
    if (r.content != nullptr)
      spit(signal, r.content);
    else
      std::remove(signal.c_str());
    // 61 s is just over a minute, enough for one more Monitor report per row.
    rig.step(61000);
    std::optional<platform_msg> m = rig.platform->next("Monitor");
    ASSERT_TRUE(m);
    vb::JsonPtr j = strict(m->text);
    ASSERT_TRUE(j) << m->text;
    const cJSON *info = cJSON_GetObjectItem(j.get(), "info");
    EXPECT_EQ(cJSON_GetObjectItem(info, "signal")->valueint, r.signal);
    // The fake sampler's 37.6 with its fraction cut off.
    EXPECT_EQ(cJSON_GetObjectItem(info, "cpuUsed")->valueint, 37);
    EXPECT_EQ(cJSON_GetObjectItem(info, "memTotal")->valueint, 2000);
    // Total less available: 2000 - 1000, from the meminfo written by the rig.
    EXPECT_EQ(cJSON_GetObjectItem(info, "memUsed")->valueint, 1000);
    const cJSON *disks = cJSON_GetObjectItem(info, "diskInfo");
    ASSERT_EQ(cJSON_GetArraySize(disks), 1);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(disks, 0), "diskName")->valuestring, "硬盘");
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "lcSN")->valuestring, kSn);
  }
  // No meminfo: memory 0, logged, and the client goes on.
  vb::uaserver::system_info_paths().proc_meminfo = rig.root.path("/proc/nothing");
  // The report must still be sent with memory 0; a missing file may not hold it back. The rig's
  // destructor puts the path back.
  rig.step(61000);
  std::optional<platform_msg> m = rig.platform->next("Monitor");
  ASSERT_TRUE(m);
  vb::JsonPtr j = strict(m->text);
  ASSERT_TRUE(j);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "info"), "memTotal")->valueint, 0);
  EXPECT_GE(rig.log.count(LOG_STREAM_PROGRAM, "memory is reported as 0"), 1);
}

// ---- commissioning ----

TEST(CloudDpActive, ReportOnceAndResults) {
  DpRig rig;
  ASSERT_TRUE(rig.up(true));
  mqtt_dp_var_t *dp = rig.in_heartbeat();
  ASSERT_NE(dp, nullptr);
  ems_activition_record_t *rec = ems_activition_get_record();
  // Sets the shared record by hand to commissioned but not yet reported, the state in which the
  // next tick sends Active.
  rec->is_report = false;
  rec->is_activition = true;
  rig.step(1000);
  std::optional<platform_msg> first = rig.platform->next("Active");
  ASSERT_TRUE(first);
  EXPECT_NE(first->text.find("\"activationState\":1"), std::string::npos);
  // Two further ticks with the flag set must send nothing more.
  rig.step(1000);
  rig.step(1000);
  EXPECT_EQ(rig.platform->count("Active", 300), 0) << "reported once";
  EXPECT_TRUE(rec->is_report);

  // The rows run in order on one client and one record. Only the last answer, with the unexpected
  // result 3, clears the report flag and causes another Active. A result of 0, a missing result
  // and a badly formed time leave the flag as it is.
  struct row_t {
    const char *answer;
    const char *logged;  // nullptr: nothing
    bool sent_again;
  } rows[] = {
      {R"({"funcId":"Active","seq":1,"result":0})", nullptr, false},
      {R"({"funcId":"Active","seq":1})", nullptr, false},
      {R"({"funcId":"Active","seq":1,"result":1,"activationTime":"2024/01/02 03:04"})", "时间字符串格式不正确", false},
      {R"({"funcId":"Active","seq":1,"result":1,"activationTime":"2024-01-02 03:04:05"})", nullptr, false},
      {R"({"funcId":"Active","seq":1,"result":3})", "激活结果获取异常", true},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.answer);
    // Counts earlier lines with the same text, so that only a new one satisfies the check below.
    const int before = r.logged ? rig.log.count(LOG_STREAM_PROGRAM, r.logged) : 0;
    ASSERT_TRUE(rig.platform->command(std::string("resp Active ") + r.answer));
    // For rows that log nothing of their own, this receipt line is the only sign that the answer
    // has arrived, so the clock is not moved before it.
    ASSERT_TRUE(eventually([&] {
      return rig.log.count(LOG_STREAM_PROGRAM, "received MQTT topic:ovra2/LcPostResp/SN4711/Active") > 0;
    }));
    if (r.logged) {
      EXPECT_TRUE(eventually([&] { return rig.log.count(LOG_STREAM_PROGRAM, r.logged) > before; }));
    }
    if (r.sent_again) {
      // The answer is handled outside the test's thread. Stepping before the flag is cleared would
      // let the tick pass without the second report.
      ASSERT_TRUE(eventually([&] { return !rec->is_report.load(); }));
    }
    rig.step(1000);
    EXPECT_EQ(rig.platform->count("Active", 300), r.sent_again ? 1 : 0);
    rig.platform->forget();
    // The wait for the receipt line only asks for a count above 0, so a line left over from this
    // row would end the next row's wait too early.
    rig.log.clear();
  }
  // The well-formed time (UTC here) commissioned the controller then.
  EXPECT_EQ(ems_activition_get_time(), static_cast<time_t>(1704164645));
}

// ---- requests ----

TEST(CloudDpRecv, CompressedConfigDispatchedLikePlain) {
  DpRig rig;
  ASSERT_TRUE(rig.up(true));
  ASSERT_NE(rig.in_heartbeat(), nullptr);
  const std::string req = R"({"funcId":"Config","seq":9,"time":1})";
  // Both forms must produce this same line, so its count going from 1 to 2 shows that the
  // compressed request reached the same handler.
  const std::string needle = "mqtt_dp: management request Config (Set)";
  ASSERT_TRUE(rig.platform->command("set Config " + req));
  EXPECT_TRUE(eventually([&] { return rig.log.count(LOG_STREAM_PROGRAM, needle) == 1; }));
  ASSERT_TRUE(rig.platform->command("setz Config " + req));
  EXPECT_TRUE(eventually([&] { return rig.log.count(LOG_STREAM_PROGRAM, needle) == 2; }));
  // Only the compressed request is unpacked, so this line shows that the second request really
  // took that path.
  EXPECT_GE(rig.log.count(LOG_STREAM_PROGRAM, "decompress  payload {\"funcId\":\"Config\""), 1);
  // A malformed block and a topic without parts are dropped with a reason.
  ASSERT_TRUE(rig.platform->command("pubhex ovra2/Set/SN4711/Config/lz4 ffffffff"));
  EXPECT_TRUE(eventually([&] { return rig.log.count(LOG_STREAM_PROGRAM, "LZ4_decompress not enough space") == 1; }));
}

// Calls the dispatcher directly on a bare client variable, with no broker, session or clock, so
// the result and status can be checked at once.
TEST(CloudDpRecv, DispatchTable) {
  mqtt_dp_var_t var;
  var.station_id = "t";
  // Only a Login answer of type LcPostResp moves the status on. The same text under Get is
  // accepted with 0 but changes nothing. An unknown function, text that is not JSON and an empty
  // type each give -1.
  struct row_t {
    const char *type, *func, *text;
    int result;
    int status;  // after
  } rows[] = {
      {"LcPostResp", "Login", R"({"result":0})", 0, MQTT_DP_DEVREPORTING},
      {"Get", "Login", R"({"result":0})", 0, MQTT_DP_CONNECTING},
      {"LcPostResp", "Monitor", R"({"result":0})", 0, MQTT_DP_CONNECTING},
      {"Set", "NoSuch", R"({"result":0})", -1, MQTT_DP_CONNECTING},
      {"Set", "Login", "not json", -1, MQTT_DP_CONNECTING},
      {"", "Login", "{}", -1, MQTT_DP_CONNECTING},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.func);
    // Reset for every row, since the first one leaves the status at DEVREPORTING.
    var.status = MQTT_DP_CONNECTING;
    EXPECT_EQ(mqtt_process_recv_msg(&var, r.type, r.func, r.text), r.result);
    EXPECT_EQ(var.status.load(), r.status);
  }
}

// ---- controller information ----

TEST(CloudDpLcInfo, PeerFirmwareChangeReported) {
  // The peer is a Node.js script that needs this package. If it is not installed the test fails
  // here with a clear cause instead of later in a timeout.
  ASSERT_TRUE(vb::test::exists(std::string(VB_SOURCE_DIR) + "/tests/peers/node_modules/node-opcua"));
  DpRig rig;
  ASSERT_TRUE(rig.up(true));
  const int ua_port = vb::test::free_port();
  vb::test::modbus::PeerProcess peer(
      {"/usr/bin/node", std::string(VB_SOURCE_DIR) + "/tests/peers/ua_peer_server.js", "--port",
       std::to_string(ua_port), "--user", "host=" + vb::settings::ua_peer_password(), "--string", "EmsVer=1.0.0",
       "--string", "EmsProduct=VB-100", "--string", "EmsModel=BOARD-X"},
      true);
  // The peer must be listening before the client first reads it; starting Node.js can take a
  // while, hence the long limit.
  ASSERT_FALSE(peer.wait_line("LISTENING ", 60000).empty());
  // The member list below gives only addresses, so the port of the peer is supplied through the
  // environment.
  vb::test::ScopedEnv slave_port("VANTOR_SLAVE_UA_PORT", std::to_string(ua_port).c_str());
  spit(rig.root.path("/app/config/ems_lc_list.json"), R"({"devices":[
      {"no":"E1","name":"Peer one","sn":"SN-E1","type":"ems","disabled":0,"ipaddr":"127.0.0.1"},
      {"no":"V1","name":"Virtual","sn":"SN-V1","type":"vlc","disabled":0,"ipaddr":"127.0.0.1"}]})");
  // The list has to be loaded before the client starts, because lc_num is checked as soon as the
  // client is in operation.
  ASSERT_EQ(load_lc_list(), 0);
  get_cabinet_info()->en_lc_ctrl = 1;
  mqtt_dp_var_t *dp = rig.in_heartbeat();
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp->lc_info.lc_num, 1);  // the virtual controller is left out
  // Flattens a report into one string for comparison: the lc numbers of this controller and the
  // peer, then the peer's serial number, model, product and firmware. Relies on this controller
  // being first in the array. Text that is not JSON or an array of another size gives "bad: " with
  // the message, so the failure shows what was sent.
  auto peer_of = [&](const platform_msg &m) -> std::string {
    vb::JsonPtr j = strict(m.text);
    const cJSON *info = j ? cJSON_GetObjectItem(j.get(), "info") : nullptr;
    if (cJSON_GetArraySize(info) != 2) return "bad: " + m.text;
    const cJSON *own = cJSON_GetArrayItem(info, 0), *p = cJSON_GetArrayItem(info, 1);
    return std::to_string(cJSON_GetObjectItem(own, "lc")->valueint) + " " +
           std::to_string(cJSON_GetObjectItem(p, "lc")->valueint) + " " +
           cJSON_GetObjectItem(p, "sn")->valuestring + " " + cJSON_GetObjectItem(p, "model")->valuestring + " " +
           cJSON_GetObjectItem(p, "productId")->valuestring + " " + cJSON_GetObjectItem(p, "firmware")->valuestring;
  };
  rig.step(1000);  // the first tick in operation reads every controller
  std::optional<platform_msg> m = rig.platform->next("LcInfo");
  ASSERT_TRUE(m);
  EXPECT_EQ(peer_of(*m), "1 2 SN-E1 BOARD-X VB-100 1.0.0");
  // Unchanged values send nothing.
  rig.step(5000);
  EXPECT_EQ(rig.platform->count("LcInfo", 300), 0);
  // Changes the value on the running peer. The client gets no notice and finds it only at its next
  // reading.
  ASSERT_TRUE(peer.command("set EmsVer 2.0.1"));
  // 4 s and then 1 s make up the 5 s since the last reading, so the change may be reported only
  // after the second step.
  rig.step(4000);
  EXPECT_EQ(rig.platform->count("LcInfo", 300), 0) << "before the next 5 s step";
  rig.step(1000);
  m = rig.platform->next("LcInfo");
  ASSERT_TRUE(m);
  EXPECT_EQ(peer_of(*m), "1 2 SN-E1 BOARD-X VB-100 2.0.1");
}

// ---- the sub-session of a cloud-link client ----

TEST(CloudDpSubSession, MadeFromClientSettingsAndRunByItsCycle) {
  SiteRig rig;
  vb::test::Broker broker;
  // Switched on before the start, since the subscriptions are later looked up in the broker's log.
  broker.log_subscriptions();
  ASSERT_TRUE(broker.start());
  Platform platform(broker.port());
  ASSERT_TRUE(platform.ready() && platform.command("ack Login on"));
  vb::cloud::cpu_sampler_fn saved = vb::cloud::cpu_sampler();
  vb::cloud::cpu_sampler() = fake_cpu;
  // Here the extra settings are given without a leading comma, unlike in dp_settings(). The
  // sub-session must take over the user and the compression switch from them.
  mqtt_ovra2_var_t *v = rig.in_operation(broker, R"("user": "cu", "pass": "cp", "disable_lz4": 1)");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->dp, nullptr);
  EXPECT_STREQ(v->dp->station_id, "mqtt_ovra2");
  EXPECT_STREQ(v->dp->base_param.host, "127.0.0.1");
  EXPECT_EQ(v->dp->base_param.port, broker.port());
  EXPECT_STREQ(v->dp->base_param.user, "cu");
  EXPECT_TRUE(v->dp->base_param.disenable_lz4);
  EXPECT_TRUE(eventually([&] { return mqtt_session_get_state(v->dp->session) == MQTT_CONNECTED; }));
  // All six topics are expected, the /lz4 ones too, although disable_lz4 is set: the setting does
  // not stop the client from subscribing to compressed requests.
  for (const char *t : {"ovra2/LcPostResp/SN4711/+", "ovra2/Get/SN4711/+", "ovra2/LcPostResp/SN4711/+/lz4",
                        "ovra2/Get/SN4711/+/lz4", "ovra2/Set/SN4711/+", "ovra2/Set/SN4711/+/lz4"})
    EXPECT_TRUE(eventually([&] { return broker.log().find(std::string("SN4711_ovra2_dp 0 ") + t) != std::string::npos; }))
        << t;
  // Long enough for the cloud client's cycle to bring the sub-session to a Monitor report; no
  // separate client is started here.
  rig.tick(62);
  std::optional<platform_msg> m = platform.next("Monitor");
  vb::cloud::cpu_sampler() = saved;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, 'p');
  vb::JsonPtr j = strict(m->text);
  ASSERT_TRUE(j);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "info"), "cpuUsed")->valueint, 37);
  EXPECT_EQ(platform.count("Active", 200), 0);
}

// Without a host, the initialisation still creates the sub-session, with an empty user. Starting
// it logs the reason and leaves the session disconnected, so callers need not check for a host
// first.
TEST(CloudDpSubSession, NoHostMadeNotStarted) {
  CloudRig rig;
  rig.settings("mqtt_ovra2", R"({"port": 1})");
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->dp, nullptr);
  mqtt_dp_session_start(v->dp);
  EXPECT_EQ(rig.log.count(LOG_STREAM_PROGRAM, "the management session has no broker host"), 1);
  EXPECT_EQ(v->dp->base_param.user[0], '\0');
  EXPECT_EQ(mqtt_session_get_state(v->dp->session), MQTT_DISCONNECTED);
}

// Under another interface's north control the cloud client refuses a
// "Config" set (result 1, event 70006) while its management sub-session,
// which receives the same request, carries it out and answers 0.
TEST(CloudDpSubSession, AConfigSetUnderForeignNorthControlIsStillCarriedOut) {
  SiteRig rig;
  PlatformSite site;
  TransferPeer peer;
  ASSERT_TRUE(site.up() && peer.ready());
  const int saved_control = get_north_control();
  // Puts the saved control back when the test ends, also when an ASSERT returns early. It is
  // declared after the rig and so runs before the rig is destroyed.
  struct Restore {
    int control;
    ~Restore() { set_north_control(control); }
  } restore{saved_control};
  mqtt_ovra2_var_t *v = rig.in_operation(site.broker);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->dp, nullptr);
  // The sub-session connects separately from the cloud client. If the request went out before it
  // was connected, only one of the two answers would come.
  ASSERT_TRUE(eventually([&] { return mqtt_session_get_state(v->dp->session) == MQTT_CONNECTED; }));
  // Changed only once the client is in operation, so that the start itself runs under the original
  // control.
  set_north_control(0);
  peer.serve("cfg.tar.gz", "new configuration");
  ASSERT_TRUE(site.platform->command(R"(set Config {"seq": 31, "info": {"url": ")" + peer.http("/cfg.tar.gz") +
                                     R"(", "md5": "0123456789abcdef0123456789abcdef", "file": "cfg.tar.gz", )"
                                     R"("sn": "SN4711"}})"));
  // Both sessions answer the same request on their own, in no fixed order. The results are
  // therefore collected and sorted before they are compared with 0 and 1.
  std::vector<int> results;
  for (int i = 0; i < 2; ++i) {
    std::optional<platform_msg> m = site.platform->next("Config", "SetResp", 10000);
    ASSERT_TRUE(m) << "answer " << i;
    vb::JsonPtr j = strict(m->text);
    ASSERT_TRUE(j) << m->text;
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, 31);
    results.push_back(cJSON_GetObjectItem(j.get(), "result")->valueint);
  }
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<int>{0, 1})) << "the sub-session's 0 beside the dispatcher's 1";
  // Exactly one event: the refusal by the cloud client. The sub-session adds none.
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_NO_CTRL_PERMISSON).size(), 1u);
  // The cloud client refused the request, so the downloaded file and the information file below
  // are the sub-session's work.
  EXPECT_EQ(vb::test::slurp(rig.root.path("/app/temp/config/set/cfg.tar.gz")), "new configuration");
  vb::JsonPtr info = vb::json_load_file(rig.root.path(MQTT_DP_CONFIG_INFO_FILE));
  ASSERT_TRUE(info);
  EXPECT_STREQ(vb::json_text(info.get(), "ip"), "127.0.0.1");
}

}  // namespace
