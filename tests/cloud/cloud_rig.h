// The cloud link against a private mosquitto broker and the fake platform
// of tests/peers/cloud_platform.py: the clients' cycles run on the manual
// clock, the sessions and the platform on real time.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_client.h"
#include "cloud/ovra2_cycle.h"
#include "common/json.h"
#include "logs/event_log.h"
#include "modbus/peer_process.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "support/broker.h"
#include "meter/tariff_seams.h"
#include "records/records_seams.h"
#include "strategy/diagnosis_seams.h"
#include "uaserver/cloud_seams.h"
#include "support/test_support.h"
#include "uaserver/method_call.h"
#include "tagdb/tag.h"
#include "tagdb/tagdb.h"

namespace vb::test::cloud {

inline constexpr const char *kSn = "SN4711";
inline const std::string kPlatformScript = std::string(VB_SOURCE_DIR) + "/tests/peers/cloud_platform.py";

// True when no string of the JSON text holds a raw control character,
// which JSON forbids and cJSON lets through.
inline bool strings_escaped(const std::string &text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c < 0x20) return false;
    if (c == '\\')
      ++i;
    else if (c == '"')
      in_string = false;
  }
  return true;
}

// The text as one strict JSON value (nothing after it, no raw control
// character in a string), or an empty handle.
inline JsonPtr strict(const std::string &text) {
  if (!strings_escaped(text)) return nullptr;
  const char *end = nullptr;
  return JsonPtr(cJSON_ParseWithOpts(text.c_str(), &end, 1));
}

// One message the platform received.
struct platform_msg {
  std::string topic;
  char kind = 'p';  // 'z' an LZ4 block, 'p' plain
  std::string text;
  // The last level of the topic without "/lz4/<n>".
  std::string func() const {
    std::string t = topic;
    const auto z = t.find("/lz4");
    if (z != std::string::npos) t.resize(z);
    return t.substr(t.rfind('/') + 1);
  }
  JsonPtr json() const { return JsonPtr(cJSON_Parse(text.c_str())); }
};

// The fake platform as a child process.
class Platform {
 public:
  explicit Platform(int port, std::vector<std::string> extra = {}) : p_(args(port, std::move(extra))) {
    ready_ = p_.wait_line("ready", 15000) == "ready";
  }
  bool ready() const { return ready_; }
  // A command line, once the platform confirmed it.
  bool command(const std::string &line) {
    if (!p_.send_line(line)) return false;
    for (;;) {
      const std::string l = next_line(10000);
      if (l.empty()) return false;
      if (l == "ok " + line) return true;
      if (l.rfind("error ", 0) == 0) return false;
    }
  }
  // The next message of the controller whose function (last topic level)
  // is func, of the message type ("LcPost", "SetResp", ...); nullopt after
  // limit_ms. Other messages are kept for later calls.
  std::optional<platform_msg> next(const std::string &func, const std::string &type = "LcPost",
                                   int limit_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    const std::string prefix = "ovra2/" + type + "/";
    for (;;) {
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->func() == func && it->topic.rfind(prefix, 0) == 0) {
          platform_msg m = *it;
          kept_.erase(it);
          return m;
        }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || next_line(static_cast<int>(left)).empty()) return std::nullopt;
    }
  }
  // Waits up to limit_ms for more lines, then: the controller's messages of
  // func and type received so far (not yet taken by next).
  int count(const std::string &func, int limit_ms = 300, const std::string &type = "LcPost") {
    const std::string prefix = "ovra2/" + type + "/";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || next_line(static_cast<int>(left)).empty()) break;
    }
    int n = 0;
    for (const platform_msg &m : kept_) n += m.func() == func && m.topic.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void forget() { kept_.clear(); }
  // Waits until the platform has subscribed again after a reconnection.
  bool resubscribed(int limit_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (resubscribed_ == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || next_line(static_cast<int>(left)).empty()) return false;
    }
    --resubscribed_;
    return true;
  }
  // Payloads that were not strict JSON (or could not be read).
  const std::vector<std::string> &bad() const { return bad_; }

 private:
  static std::vector<std::string> args(int port, std::vector<std::string> extra) {
    std::vector<std::string> a = {"/usr/bin/python3", kPlatformScript, "--port", std::to_string(port), "--sn", kSn};
    for (auto &e : extra) a.push_back(std::move(e));
    return a;
  }
  static std::string unescape(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        out += s[i] == 'n' ? '\n' : s[i];
      } else {
        out += s[i];
      }
    }
    return out;
  }
  // One output line (recorded when it is a message), "" after limit_ms.
  std::string next_line(int limit_ms) {
    const std::string line = p_.wait_line("", limit_ms);
    if (line.rfind("rx ", 0) == 0) {
      const auto sp1 = line.find(' ', 3);
      const auto sp2 = line.find(' ', sp1 + 1);
      platform_msg m;
      m.topic = line.substr(3, sp1 - 3);
      m.kind = line[sp1 + 1];
      m.text = sp2 == std::string::npos ? "" : unescape(line.substr(sp2 + 1));
      kept_.push_back(std::move(m));
    } else if (line.rfind("bad ", 0) == 0) {
      bad_.push_back(line);
    } else if (line == "subscribed") {
      ++resubscribed_;
    }
    return line;
  }

  vb::test::modbus::PeerProcess p_;
  bool ready_ = false;
  std::deque<platform_msg> kept_;
  std::vector<std::string> bad_;
  int resubscribed_ = 0;
};

// The hook tables the link fills, restored at the end.
struct ScopedCloudSeams {
  vb::uaserver::cloud_seams_t ua = vb::uaserver::cloud_seams();
  vb::meter::tariff_seams_t tariff = vb::meter::tariff_seams();
  vb::records::records_seams_t records = vb::records::records_seams();
  vb::strategy::diagnosis_seams_t diagnosis = vb::strategy::diagnosis_seams();
  ~ScopedCloudSeams() {
    vb::uaserver::cloud_seams() = ua;
    vb::meter::tariff_seams() = tariff;
    vb::records::records_seams() = records;
    vb::strategy::diagnosis_seams() = diagnosis;
  }
};

// The events of a code as "source|value".
inline std::vector<std::string> events_of(LOG_CODE_LIST code) {
  std::vector<std::string> out;
  for (const vb::test::EventEntry &e : vb::test::event_entries(code)) out.push_back(e.source + "|" + std::to_string(e.value));
  return out;
}

// The globals a cloud test changes, restored at its end; the clients freed.
struct CloudRig {
  TempRoot root;
  ScopedManualClock clk;
  ScopedTimeZone tz{"UTC0"};
  ScopedEnv sn{"VANTOR_BOARD_SN", kSn};
  ScopedLogLevels levels;
  LogCapture log;
  cabinet_info_tm saved_cab = *get_cabinet_info();
  vb::cloud::cpu_sampler_fn saved_sampler = vb::cloud::cpu_sampler();

  CloudRig() {
    // The management tasks' CPU measurement takes a second of the clock: a
    // quiet fake answers at once.
    vb::cloud::cpu_sampler() = [](double *used) {
      *used = 12.0;
      return 0;
    };
    g_ems_log_level = LOG_DEBUG;
    vb::event_log_reset_for_test();
    vb::cloud::cloud_reset_for_test();
    cabinet_info_tm *cab = get_cabinet_info();
    cab->en_mqtt_ovra2_write = 1;
    cab->en_mqtt_stactrl_write = 1;
    cab->ctrl_mode = 0;
    cab->is_slave = 0;
  }
  ~CloudRig() {
    vb::cloud::cloud_reset_for_test();
    vb::cloud::cpu_sampler() = saved_sampler;
    *get_cabinet_info() = saved_cab;
    vb::event_log_reset_for_test();
  }

  // The settings file of a station ("mqtt_ovra2" or "mqtt_stactrl").
  void settings(const std::string &station, const std::string &text) {
    spit(root.path(station == "mqtt_stactrl" ? MQTT_STACTRL_CFG_FILE : MQTT_OVRA2_CFG_FILE), text);
  }
  // Settings on a broker of this machine, with extra members.
  void settings_on(const std::string &station, int port, const std::string &extra = "") {
    settings(station, R"({"host": "127.0.0.1", "port": )" + std::to_string(port) + (extra.empty() ? "" : ", " + extra) +
                          "}");
  }
  // Creates and starts a client; waits until its session is connected.
  mqtt_ovra2_var_t *start(const char *station, bool wait_connected = true) {
    mqtt_ovra2_var_t *v = mqtt_ovra2_client_init(station);
    if (v == nullptr) return nullptr;
    mqtt_ovra2_start(v);
    if (wait_connected && !connected(v, 10000, vb::cloud::client_count())) return nullptr;
    return v;
  }
  // The session is connected and the client has taken its state from the
  // callback: the nth "connected" change has been delivered (a state still
  // queued for the callback would otherwise overwrite one set meanwhile).
  bool connected(mqtt_ovra2_var_t *v, int limit_ms = 10000, int nth = 1) {
    return eventually(
        [&] {
          return log.count(LOG_STREAM_PROGRAM, "mqtt state change to 1") >= nth &&
                 mqtt_session_get_state(v->session) == MQTT_CONNECTED && v->ovra2_status == OVRA2_LOGINING;
        },
        std::chrono::milliseconds(limit_ms));
  }
  // Only the session connected (for a rig without its log).
  static bool session_up(mqtt_ovra2_var_t *v, int limit_ms = 10000) {
    return eventually([&] { return mqtt_session_get_state(v->session) == MQTT_CONNECTED; },
                      std::chrono::milliseconds(limit_ms));
  }

  // Seconds of the cycles: each has run its tick once it sleeps again.
  void tick(int seconds = 1, int cycles = 1) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clk->wait_for_sleepers(cycles));
      clk->advance(1000);
      ASSERT_TRUE(clk->wait_for_sleepers(cycles));
    }
  }
  // The first 20 s of the cycles, up to the moment before their first tick.
  void pass_start(int cycles = 1) {
    ASSERT_TRUE(clk->wait_for_sleepers(cycles));
    clk->advance(OVRA2_FIRST_TICK_MS);
    ASSERT_TRUE(clk->wait_for_sleepers(cycles));
  }
  // Ticks until the client's state is want (at most seconds ticks).
  bool tick_until(mqtt_ovra2_var_t *v, int want, int seconds = 10, int cycles = 1) {
    for (int i = 0; i < seconds; ++i) {
      if (eventually([&] { return v->ovra2_status == want; }, std::chrono::milliseconds(200))) return true;
      tick(1, cycles);
    }
    return v->ovra2_status == want;
  }
};

inline char kDevices[] = R"({"dev_class":[{"type":"PCS","devs":[{"no":"PCS1","name":"PCS 1","type":"PCS"}]}]})";

// A rig with a tag root whose device tree "DeviceInfo" sends.
struct SiteRig : CloudRig {
  SiteRig() {
    vb::tagdb::clear_root_for_test();
    vantor_bridge_t *root = vb::tagdb::make_root();
    root->dev_info_string = kDevices;
  }
  ~SiteRig() {
    vb::cloud::cloud_reset_for_test();  // no client logs into the watch below any more
    log.on_line(nullptr);
    vb::tagdb::clear_root_for_test();
  }

  // The clock's epoch second whenever a line containing needle is logged.
  std::vector<int64_t> times_of(const std::string &needle) {
    std::lock_guard lk(mu);
    return stamps[needle];
  }
  void watch(const std::string &needle) {
    {
      std::lock_guard lk(mu);
      stamps[needle];
    }
    log.on_line([this](const vb::LogLine &l) {
      std::lock_guard lk(mu);
      for (auto &[n, v] : stamps)
        if (l.text.find(n) != std::string::npos) v.push_back(vb::epoch_s());
    });
  }
  // The cloud client on broker, past its first 20 s and logged in (nullptr
  // when it does not get there).
  mqtt_ovra2_var_t *in_operation(vb::test::Broker &broker, const std::string &extra = "") {
    settings_on("mqtt_ovra2", broker.port(), extra);
    mqtt_ovra2_var_t *v = start("mqtt_ovra2");
    if (v == nullptr) return nullptr;
    pass_start();
    return tick_until(v, OVRA2_HEARTBEAT) ? v : nullptr;
  }

  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> stamps;
};

// The data disk the records library sees in a test (put into
// records_seams().get_disk_path by the rigs that need one); "" for none.
inline std::string g_test_disk;
inline const char *test_disk(int *exit_status) {
  if (exit_status != nullptr) *exit_status = g_test_disk.empty() ? -1 : 0;
  return g_test_disk.empty() ? nullptr : g_test_disk.c_str();
}

// A broker with the platform on it, acknowledging logins.
struct PlatformSite {
  vb::test::Broker broker;
  std::optional<Platform> platform;
  bool up() {
    if (!broker.start()) return false;
    platform.emplace(broker.port());
    return platform->ready() && platform->command("ack Login on");
  }
};

}  // namespace vb::test::cloud
