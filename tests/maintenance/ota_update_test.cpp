// Device updates end to end: the platform's "OtaUpdate" handed to the
// handler as the cloud dispatcher hands it, the answers and "OtaCourse"
// reports read by the fake platform through mosquitto, the update files
// served by the transfer peer, and real Lua 5.1 scripts that talk to a
// pymodbus device through the FIFOs: over the descriptor of a Modbus RTU
// channel on a socat pair, over a second serial port, over TCP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cloud/cloud_rig.h"
#include "cloud/ovra2_client.h"
#include "cloud/transfer_rig.h"
#include "common/file_transfer.h"
#include "common/json.h"
#include "frpc_bridge_rig.h"
#include "maintenance/frpc_proxy.h"
#include "maintenance/ota.h"
#include "modbus/modbus_rig.h"
#include "platform/mqtt_session.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::eventually;
using vb::test::slurp;
using vb::test::bridge::RtuChannel;
using vb::test::bridge::SerialPair;
using vb::test::modbus::Listener;
using vb::test::cloud::Platform;
using vb::test::cloud::TransferPeer;
using vb::test::modbus::PeerProcess;

const std::string kScript = slurp(std::string(VB_SOURCE_DIR) + "/tests/maintenance/scripts/exchange.lua");

// Holding registers 0..2 of unit 1, as RTU and as Modbus TCP, and the answers.
constexpr const char *kRtuRead = "01030000000305cb";
constexpr const char *kRtuAnswer = "010306000000010002f174";
constexpr const char *kTcpRead = "000100000006010300000003";
constexpr const char *kTcpAnswer = "000100000009010306000000010002";

std::string md5_of(const std::string &text) {
  char out[33] = {};
  vb::md5_hex_bytes(text.data(), text.size(), out);
  return out;
}

// One "files" entry.
std::string file_entry(const std::string &name, const std::string &url, const std::string &md5) {
  return R"({"file": ")" + name + R"(", "url": ")" + url + R"(", "md5": ")" + md5 + R"("})";
}

std::string request(int seq, int same, const std::string &cmd, const std::string &info) {
  return R"({"seq": )" + std::to_string(seq) + R"(, "same": )" + std::to_string(same) + R"(, "cmd": ")" + cmd +
         R"(", "info": )" + info + "}";
}

// The globals an update test changes, restored at its end; the cloud
// client's session on a private broker, the fake platform reading it, the
// transfer peer serving the files.
struct Platformed {
  vb::test::ScopedEnv sn{"VANTOR_BOARD_SN", vb::test::cloud::kSn};
  vb::test::ScopedLogLevels levels;
  vb::TransferSettings saved_transfer = vb::transfer_settings();
  OtaScriptSettings saved_scripts = ota_script_settings();
  vb::test::Broker broker;
  std::optional<Platform> platform;
  TransferPeer files;
  mqtt_ovra2_var_t *v = nullptr;

  // Starts the client with its settings in root (the folder VANTOR_ROOT names).
  void up(const std::string &root) {
    g_ems_log_level = LOG_INFO;  // the script's log lines
    OtaScriptSettings s;
    s.python = "/usr/bin/python3";
    set_ota_script_settings(s);
    ASSERT_TRUE(files.ready());
    ASSERT_TRUE(broker.start());
    platform.emplace(broker.port());
    ASSERT_TRUE(platform->ready());
    vb::test::spit(root + MQTT_OVRA2_CFG_FILE, R"({"host": "127.0.0.1", "port": )" + std::to_string(broker.port()) + "}");
    v = mqtt_ovra2_client_init("mqtt_ovra2");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(mqtt_session_start(v->session), 0);
    ASSERT_TRUE(eventually([&] { return mqtt_session_get_state(v->session) == MQTT_CONNECTED; }));
  }
  ~Platformed() {
    vb::maintenance::ota_stop_all();
    vb::cloud::cloud_reset_for_test();
    vb::set_transfer_settings(saved_transfer);
    set_ota_script_settings(saved_scripts);
  }

  // The request handed over as the dispatcher hands it.
  int send(const std::string &text) {
    vb::JsonPtr root(cJSON_Parse(text.c_str()));
    if (!root) return -100;
    const cJSON *seq = cJSON_GetObjectItem(root.get(), "seq");
    return ota_upgrade_cmd(v, root.get(), cJSON_IsNumber(seq) ? seq->valueint : 0);
  }
  // The answer's text, "" when none came.
  std::string answer(int limit_ms = 5000) {
    auto m = platform->next("OtaUpdate", "SetResp", limit_ms);
    return m ? m->text : std::string();
  }
  // The next OtaCourse report, as JSON (empty when none came).
  vb::JsonPtr course(int limit_ms = 20000) {
    auto m = platform->next("OtaCourse", "LcPost", limit_ms);
    last_text = m ? m->text : std::string();
    return m ? m->json() : nullptr;
  }
  std::string last_text;  // of the last report taken
  // The next n reports (fewer when no more came within limit_ms each).
  std::vector<std::string> reports(int n, int limit_ms = 20000) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      vb::JsonPtr j = course(limit_ms);
      if (!j) break;
      out.push_back(line_of(j.get()));
    }
    return out;
  }
  static std::string line_of(const cJSON *report) {
    const cJSON *info = cJSON_GetObjectItem(report, "info");
    const std::string type = cJSON_GetStringValue(cJSON_GetObjectItem(info, "type"));
    const cJSON *code = cJSON_GetObjectItem(info, "code");
    const cJSON *text = cJSON_GetObjectItem(info, type == "end" ? "version" : "message");
    std::string line = type + " " + std::to_string(cJSON_IsNumber(code) ? code->valueint : -1);
    if (cJSON_IsString(text)) line += " " + std::string(text->valuestring);
    return line;
  }
  // Reports up to and including the first "end" one, each as "type code message|version".
  std::vector<std::string> until_end(int limit_ms = 30000) {
    std::vector<std::string> out;
    for (;;) {
      vb::JsonPtr j = course(limit_ms);
      if (!j) {
        out.push_back("(no more reports)");
        return out;
      }
      out.push_back(line_of(j.get()));
      if (out.back().rfind("end ", 0) == 0) return out;
    }
  }
  // "ota" of a start request: the firmware file and the script, served now.
  std::string ota(const std::string &argv, int timeout_min = 5, const std::string &script = kScript,
                  const std::string &script_name = "update.lua") {
    const std::string fw = "firmware image " + std::to_string(::getpid());
    files.serve("fw.bin", fw);
    files.serve(script_name, script);
    return R"({"timeout": )" + std::to_string(timeout_min) + R"(, "files": [)" +
           file_entry("fw.bin", files.http("/fw.bin"), md5_of(fw)) + ", " +
           file_entry(script_name, files.http("/" + script_name), md5_of(script)) + R"(], "script": ")" +
           script_name + R"(", "argv": ")" + argv + R"("})";
  }
  bool no_job() {
    return eventually([] {
      std::lock_guard lk(ota_param_mutex());
      return get_ota_param() == nullptr;
    });
  }
};

bool script_running() {
  std::lock_guard lk(ota_param_mutex());
  ota_param_t *job = get_ota_param();
  return job != nullptr && job->state.load() == OTA_UPGRADING_NODE;
}

// The answer exactly as the platform reads it, whatever the second it was made in.
std::string time_of(const std::string &got) {
  const auto t = got.find("\"time\":");
  return t == std::string::npos ? "" : got.substr(t + 7, got.find(',', t) - t - 7);
}
std::string expected_answer(const std::string &got, int seq) {
  return std::string(R"({"funcId":"OtaUpdate","lcSN": ")") + vb::test::cloud::kSn + R"(","seq": )" +
         std::to_string(seq) + R"(,"time":)" + time_of(got) + R"(,"result": 0})";
}

// ---- over the device's own channel ----

struct ChannelUpdate : Platformed {
  RtuChannel rtu{true};
  ChannelUpdate() { up(rtu.site().root.dir()); }
  ~ChannelUpdate() { vb::maintenance::ota_stop_all(); }  // before the channel goes
};

TEST(OtaUpdate, ALuaScriptUpdatesTheRtuDeviceThroughItsChannelWhichWaitsMeanwhile) {
  ChannelUpdate t;
  ASSERT_NE(t.v, nullptr);
  tag_t *h5 = t.rtu.tag("S1.H5");
  ASSERT_NE(h5, nullptr);
  ASSERT_TRUE(eventually([&] { return h5->read_cache.to_int() == 5; }, std::chrono::seconds(10)));

  ASSERT_EQ(t.send(request(7, 0, "start",
                           R"({"dev_no": "S1", "ota": )" + t.ota(std::string("req=") + kRtuRead + ";len=11") + "}")),
            0);
  const std::string answer = t.answer();
  EXPECT_EQ(answer, expected_answer(answer, 7)) << "answered first, with result 0";
  EXPECT_EQ(t.reports(3), (std::vector<std::string>{"download 100 fw.bin", "download 100 update.lua",
                                                     "progress 50 fw.bin"}));
  // The channel is held from the script's start: it does not poll while
  // the script waits a second before its success record. (A reading
  // counts when the script still ran after it was taken.)
  EXPECT_TRUE(script_running());
  EXPECT_EQ(t.rtu.channel()->proxy_state.load(), PROXY_MODE_OTA);
  const int64_t polled = h5->read_cache_time.load();
  int watched = 0;
  for (;;) {
    const int64_t now = h5->read_cache_time.load();
    if (!script_running()) break;
    EXPECT_EQ(now, polled) << "a poll while the script ran";
    ++watched;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(watched, 3) << "the script's second was watched";
  EXPECT_EQ(t.until_end(), std::vector<std::string>{std::string("end 0 ") + kRtuAnswer});
  // The end report as it travels: the info object printed with indentation.
  EXPECT_EQ(t.last_text, std::string(R"({"funcId":"OtaCourse","lcSN": ")") + vb::test::cloud::kSn +
                             R"(","seq": 7,"time":)" + time_of(t.last_text) +
                             ",\"result\": 0,\"info\":{\n\t\"type\":\t\"end\",\n\t\"dev_no\":\t\"S1\",\n\t\"code\":\t0,"
                             "\n\t\"version\":\t\"" +
                             kRtuAnswer + "\"\n}}");
  ASSERT_TRUE(t.no_job());
  EXPECT_EQ(t.rtu.channel()->proxy_state.load(), PROXY_MODE_NONE) << "the channel is given back";
  EXPECT_TRUE(eventually([&] { return h5->read_cache_time.load() > polled; }, std::chrono::seconds(5)))
      << "and polls again";
  EXPECT_GE(t.rtu.site().program("device S1 at address 1"), 1) << "the script's log line";
  EXPECT_EQ(slurp(t.rtu.site().root.path("/app/temp/ota/fw.bin")).rfind("firmware image", 0), 0u)
      << "the files stay";
  // The last request as the platform sent it.
  vb::JsonPtr info(cJSON_Parse(slurp(t.rtu.site().root.path("/app/temp/ota/ota_info.json")).c_str()));
  EXPECT_EQ(cJSON_GetObjectItem(info.get(), "seq")->valueint, 7);
}

TEST(OtaUpdate, FailedDownloadsAndDigestsEndTheJobBeforeTheScript) {
  ChannelUpdate t;
  ASSERT_NE(t.v, nullptr);
  const std::string dir = t.rtu.site().root.path("/app/temp/ota");
  struct Case {
    const char *what;
    std::string url, md5;
    int tls_verify;
    std::vector<std::string> want;
    bool file_stays;
  };
  const std::string fw = "firmware image";
  t.files.serve("fw.bin", fw);
  t.files.serve("update.lua", kScript);
  const Case cases[] = {
      {"404", t.files.http("/missing.bin"), md5_of(fw), 1, {"end 401"}, false},
      {"wrong digest", t.files.http("/fw.bin"), std::string(32, 'a'), 1,
       {"download 100 fw.bin", "download 100 update.lua", "end 402"}, false},
      {"self-signed, verified", t.files.https("/fw.bin"), md5_of(fw), 1, {"end 401"}, false},
      // Verification off: downloaded; the script then fails with its own code.
      {"self-signed, not verified", t.files.https("/fw.bin"), md5_of(fw), 0,
       {"download 100 fw.bin", "download 100 update.lua", "end 455"}, true},
  };
  int seq = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((dir + "/fw.bin").c_str());
    vb::TransferSettings s = vb::transfer_settings();
    s.tls_verify = c.tls_verify;
    vb::set_transfer_settings(s);
    const std::string ota = R"({"files": [)" + file_entry("fw.bin", c.url, c.md5) + "," +
                            file_entry("update.lua", t.files.http("/update.lua"), md5_of(kScript)) +
                            R"(], "script": "update.lua", "argv": "mode=fail"})";
    ASSERT_EQ(t.send(request(++seq, 0, "start", R"({"dev_no": "S1", "ota": )" + ota + "}")), 0);
    EXPECT_NE(t.answer(), "");
    EXPECT_EQ(t.until_end(), c.want);
    EXPECT_EQ(vb::test::exists(dir + "/fw.bin"), c.file_stays) << "no partly written or unverified file stays";
    ASSERT_TRUE(t.no_job());
    EXPECT_EQ(t.rtu.channel()->proxy_state.load(), PROXY_MODE_NONE);
  }
}

TEST(OtaUpdate, StopWhileTheScriptRunsEndsItWith421AndTheStopsNumber) {
  ChannelUpdate t;
  ASSERT_NE(t.v, nullptr);
  ASSERT_EQ(t.send(request(30, 0, "start", R"({"dev_no": "S1", "ota": )" + t.ota("mode=hang") + "}")), 0);
  EXPECT_NE(t.answer(), "");
  ASSERT_TRUE(eventually(script_running, std::chrono::seconds(20)));
  ASSERT_EQ(t.send(request(31, 0, "stop", R"({"dev_no": "S1"})")), 0);
  const std::string answer = t.answer();
  EXPECT_EQ(answer, expected_answer(answer, 31));
  std::vector<std::string> reports = t.until_end();
  EXPECT_EQ(reports.back(), "end 421");
  ASSERT_TRUE(t.no_job());
  EXPECT_EQ(t.rtu.channel()->proxy_state.load(), PROXY_MODE_NONE);
  // A stop without a job.
  ASSERT_EQ(t.send(request(32, 0, "stop", R"({"dev_no": "S1"})")), 0);
  EXPECT_NE(t.answer(), "");
  EXPECT_EQ(t.until_end(), std::vector<std::string>{"end 412"});
}

TEST(OtaUpdate, TheOrderlyStopEndsARunningScriptAndGivesTheChannelBack) {
  ChannelUpdate t;
  ASSERT_NE(t.v, nullptr);
  ASSERT_EQ(t.send(request(40, 0, "start", R"({"dev_no": "S1", "ota": )" + t.ota("mode=hang") + "}")), 0);
  ASSERT_TRUE(eventually(script_running, std::chrono::seconds(20)));
  vb::maintenance::ota_stop_all();
  {
    std::lock_guard lk(ota_param_mutex());
    EXPECT_EQ(get_ota_param(), nullptr) << "the job is over when the stop returns";
  }
  EXPECT_EQ(t.rtu.channel()->proxy_state.load(), PROXY_MODE_NONE);
  tag_t *h5 = t.rtu.tag("S1.H5");
  const int64_t polled = h5->read_cache_time.load();
  EXPECT_TRUE(eventually([&] { return h5->read_cache_time.load() > polled; }, std::chrono::seconds(5)))
      << "the bus lock is free: the channel polls again";
}

// ---- over another port ----

TEST(OtaUpdate, SameSetUpdatesOverTheNamedSerialPortWhileTheChannelIsHeld) {
  ChannelUpdate t;
  ASSERT_NE(t.v, nullptr);
  SerialPair rs485_3(t.rtu.site().root.path("/dev/ttytqx3"), t.rtu.site().root.path("/far-3"), true);
  vb::test::spit(t.rtu.site().root.path("/app/config/port_config.json"),
                 R"({"dev_cfg":{"uart":{"attr":[{"name":"RS485_9","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"},)"
                 R"({"name":"RS485_3","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
  const int bus = t.rtu.channel()->s.load();
  ASSERT_EQ(t.send(request(50, 1, "start",
                           R"({"dev_no": "S1", "ota": )" +
                               t.ota(std::string("port=RS485_3;req=") + kRtuRead + ";len=11") + "}")),
            0);
  EXPECT_NE(t.answer(), "");
  EXPECT_EQ(t.until_end().back(), std::string("end 0 ") + kRtuAnswer);
  ASSERT_TRUE(t.no_job());
  EXPECT_EQ(t.rtu.channel()->s.load(), bus) << "the channel keeps its own line";
  EXPECT_EQ(t.rtu.channel()->proxy_state.load(), PROXY_MODE_NONE);
}

TEST(OtaUpdate, SameSetUpdatesOverATcpConnection) {
  ChannelUpdate t;
  ASSERT_NE(t.v, nullptr);
  PeerProcess device({"/usr/bin/python3", vb::test::bridge::kModbusPeer, "servers"});
  const std::string ready = device.wait_line("ready ");
  vb::JsonPtr ports(cJSON_Parse(ready.size() > 6 ? ready.c_str() + 6 : ""));
  ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(ports.get(), "tcp")));
  const std::string port = std::to_string(cJSON_GetObjectItem(ports.get(), "tcp")->valueint);
  ASSERT_EQ(t.send(request(60, 1, "start",
                           R"({"dev_no": "S1", "ota": )" +
                               t.ota("port=127.0.0.1:" + port + ";req=" + kTcpRead + ";len=15") + "}")),
            0);
  EXPECT_NE(t.answer(), "");
  EXPECT_EQ(t.until_end().back(), std::string("end 0 ") + kTcpAnswer);
}

// ---- the clock of the job ----

// An in-memory device behind a TCP listener that never answers, on the manual clock:
// the time limit and the bound on the script's opening of its answer FIFO.
struct ClockedUpdate : Platformed {
  vb::test::TempRoot root;
  vb::ScopedManualClock clk;
  vb::test::EmptyDatabase db;
  Listener device;  // takes connections (into its backlog), never answers
  channel_t *chan = nullptr;
  ClockedUpdate() {
    vantor_bridge_t *var = vb::tagdb::make_root();
    const std::string name = "127.0.0.1:" + std::to_string(device.port());
    chan = vb::tagdb::add_channel(var, name.c_str(), PROTOCOL_TYPE_MODBUS_TCP);
    device_t *dev = vb::tagdb::add_device(chan, "D1", "PCS");
    dev->timeout = 100;
    dev->interval = 20;
    up(root.dir());
  }
  ~ClockedUpdate() { vb::maintenance::ota_stop_all(); }  // before the clock goes
  // Moves the clock a second at a time (waiting a moment of real time for
  // the job between steps) until a report came; then the reports.
  std::vector<std::string> pump_until_end(int seconds) {
    for (int i = 0; i < seconds && platform->count("OtaCourse", 100) == 0; ++i) clk->advance(1000);
    return until_end(10000);
  }
};

TEST(OtaUpdate, AScriptStillRunningAtTheTimeLimitIsEndedWith422) {
  ClockedUpdate t;
  ASSERT_NE(t.v, nullptr);
  ASSERT_GT(t.device.port(), 0);
  ASSERT_EQ(t.send(request(70, 0, "start", R"({"dev_no": "D1", "ota": )" + t.ota("mode=hang", 1) + "}")), 0);
  EXPECT_NE(t.answer(), "");
  EXPECT_EQ(t.reports(2), (std::vector<std::string>{"download 100 fw.bin", "download 100 update.lua"}))
      << "the downloads are reported; the script waits";
  ASSERT_TRUE(eventually(script_running, std::chrono::seconds(20)));
  t.clk->advance(59 * 1000);
  EXPECT_EQ(t.platform->count("OtaCourse", 1500), 0) << "within its minute the script runs on";
  t.clk->advance(2 * 1000);
  EXPECT_EQ(t.until_end(20000), std::vector<std::string>{"end 422"});
  EXPECT_TRUE(t.no_job());
}

TEST(OtaUpdate, AScriptThatNeverOpensItsAnswerFifoEndsWith415AfterTheBound) {
  ClockedUpdate t;
  ASSERT_NE(t.v, nullptr);
  const std::string sleeper = "import time\ntime.sleep(3600)\n";
  ASSERT_EQ(t.send(request(80, 0, "start",
                           R"({"dev_no": "D1", "ota": )" + t.ota("", 5, sleeper, "update.py") + "}")),
            0);
  EXPECT_NE(t.answer(), "");
  EXPECT_EQ(t.reports(2), (std::vector<std::string>{"download 100 fw.bin", "download 100 update.py"}));
  // The report after the bound of 10 s.
  EXPECT_EQ(t.pump_until_end(30), std::vector<std::string>{"end 415"});
  EXPECT_TRUE(t.no_job());
  EXPECT_EQ(t.chan->proxy_state.load(), PROXY_MODE_NONE);
}

}  // namespace
