// The management requests against a private broker, the fake platform and
// the file-transfer peer: "Config" get and set, the two-hourly archive
// check, "Upgrade" with its downloads, progress messages and hand-over. A
// management record of the test's own is connected to the broker and given
// the parsed requests directly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_dp.h"
#include "common/file_util.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/root.h"
#include "settings/lc_list.h"
#include "support/test_support.h"
#include "cloud_rig.h"
#include "transfer_rig.h"

namespace {

using vb::test::eventually;
using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;
using vb::test::cloud::kSn;
using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::TransferPeer;

constexpr const char *kPeerSn = "SNPEER1";
constexpr const char *kPeerIp = "192.168.7.21";
// The record's station name doubles as the key of its entry in the operation file and as the
// suffix of its MD5 record file, so the checks below look both up through this constant.
constexpr const char *kStation = "mqtt_ovra2";

// The entry starts zeroed and snprintf cuts a string that is too long for its field, so each field
// ends with a terminator. The number is LC1 for whatever serial number is passed.
lc_it member_entry(const char *sn, const char *ip) {
  lc_it e{};
  std::snprintf(e.sn, sizeof e.sn, "%s", sn);
  std::snprintf(e.no, sizeof e.no, "LC1");
  std::snprintf(e.ipaddr, sizeof e.ipaddr, "%s", ip);
  return e;
}

vb::JsonPtr parse(const std::string &text) { return vb::JsonPtr(cJSON_Parse(text.c_str())); }

// A management record on the broker, the platform and the transfer peer,
// the group with one peer member. With manual, the program's clock is a
// manual one that the test moves; otherwise the system clock runs.
struct DpRig {
  vb::test::TempRoot root;
  // Stays empty when the rig runs on the system clock, which is why settle and progress_until test
  // it before they move time.
  std::optional<vb::ScopedManualClock> clk;
  vb::test::ScopedEnv sn{"VANTOR_BOARD_SN", kSn};
  vb::test::ScopedLogLevels levels;
  vb::LogCapture log;
  vb::ScopedLcList members{std::vector<lc_it>{member_entry(kPeerSn, kPeerIp)}};
  // Runs as a member initializer: umask sets 022 and returns the previous mask, which the
  // destructor puts back. The fixed mask makes the file modes checked at the end independent of
  // the environment.
  mode_t saved_mask = ::umask(022);
  PlatformSite site;
  TransferPeer peer;
  std::unique_ptr<mqtt_dp_var_t> var;
  bool up = false;

  // An early return leaves up false and may leave var empty, so a test has to assert up before it
  // uses the record. The upload address starts as the peer's accepting path; tests of failed
  // uploads overwrite it.
  explicit DpRig(bool manual = true) {
    if (manual) clk.emplace();
    g_ems_log_level = LOG_DEBUG;
    if (!site.up() || !peer.ready()) return;
    var = std::make_unique<mqtt_dp_var_t>();
    var->station_id = kStation;
    std::snprintf(var->topic_sn, sizeof var->topic_sn, "%s", kSn);
    std::snprintf(var->base_param.up_url, sizeof var->base_param.up_url, "%s", peer.http("/ok").c_str());
    var->base_param.disenable_lz4 = true;
    var->session = mqtt_session_new("dp-config-test", var.get());
    if (var->session == nullptr) return;
    mqtt_session_set_address(var->session, "127.0.0.1", site.broker.port(), nullptr, nullptr);
    mqtt_session_start(var->session);
    up = eventually([&] { return mqtt_session_get_state(var->session) == MQTT_CONNECTED; },
                    std::chrono::seconds(10));
  }
  ~DpRig() {
    // Requests were given a raw pointer to the record and may go on in threads after the call has
    // returned. Waiting for them first keeps the record alive for as long as such a thread runs.
    settle();
    var.reset();
    ::umask(saved_mask);
  }
  // Waits until no request thread runs; they may sleep on the manual
  // clock, which is moved meanwhile.
  void settle() {
    // The wait blocks, so it has a thread of its own while this one keeps moving the manual clock.
    // If the same thread did both, a request asleep on that clock would never wake and the wait
    // would not end. The flag is atomic because the two threads share it.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      vb::cloud::dp_requests_wait_for_test();
      done = true;
    });
    while (!done) {
      // The 20 ms limit brings the loop back to the flag even when nobody sleeps. Each pass that
      // finds a sleeper moves the clock by one second, so a longer sleep takes several passes.
      if (clk && (*clk)->wait_for_sleepers(1, std::chrono::milliseconds(20))) (*clk)->advance(1000);
      if (!clk) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiter.join();
  }

  // The platform is created inside site.up(), so this is valid only after that step of the
  // constructor has succeeded.
  Platform &platform() { return *site.platform; }
  std::string path(const std::string &p) const { return root.path(p); }
  // The digest helper works on a path, hence the scratch file, which each call overwrites. The
  // buffer holds 32 hex digits and the terminator.
  std::string md5_of(const std::string &content) {
    spit(root.path("/md5.scratch"), content);
    char out[33] = {};
    get_file_md5(root.path("/md5.scratch").c_str(), out);
    return out;
  }
  std::string archive(const std::string &sn, const std::string &content) {
    const std::string p = root.path(std::string(MQTT_DP_CONFIG_DIR) + "/" + sn + ".tar.gz");
    spit(p, content);
    return p;
  }
  std::string md5_record() { return slurp(root.path(std::string(MQTT_DP_MD5_RECORD_PREFIX) + kStation)); }
  // The recorded MD5 of an archive name, "" when none.
  std::string recorded(const std::string &name) {
    // An empty or unparsable record gives a null tree, and cJSON's lookup and type check both
    // accept null. "No file", "no entry" and "entry of another type" therefore all come out as "".
    vb::JsonPtr j = parse(md5_record());
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(j.get(), name.c_str());
    return cJSON_IsString(m) ? m->valuestring : "";
  }
  int get_config(const std::string &request) {
    vb::JsonPtr r = parse(request);
    return mqtt_process_config_message(var.get(), "Get", r.get());
  }
  int set_config(const std::string &request) {
    vb::JsonPtr r = parse(request);
    return mqtt_process_config_message(var.get(), "Set", r.get());
  }
  // The parsed request is freed when this returns, while the downloads it started may still run.
  // The tree is thus valid only during the call.
  int upgrade(const std::string &request) {
    vb::JsonPtr r = parse(request);
    return mqtt_process_upgrade_message(var.get(), "Set", r.get());
  }
  // The result of the answer of func and type with seq; -100 without one.
  int answer(const std::string &func, const std::string &type, int seq, int limit_ms = 10000) {
    // Takes the first waiting message that fits and leaves others queued. The value -100 differs
    // from the 0 and -1 the tests expect, so a missing answer cannot pass for a result.
    auto m = platform().next(func, type, limit_ms);
    if (!m) return -100;
    vb::JsonPtr j = m->json();
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, seq) << m->text;
    return cJSON_GetObjectItem(j.get(), "result")->valueint;
  }

  // One "Progress" message as the platform received it.
  struct progress {
    std::string sn;
    // What value means depends on code: a percentage with code 1, 0 with code 2, and with code 3
    // the HTTP status of a failed download, such as 404.
    int code = 0, value = 0;
    std::string text;
    // The moment this process took the message over, on the real clock. It includes delivery and
    // polling delay, so gaps between two messages are approximate.
    std::chrono::steady_clock::time_point at;
  };
  // Grows over successive calls of progress_until; a test that waits for a second upgrade has to
  // clear it first.
  std::vector<progress> got;
  // Collects "Progress" messages, moving the manual clock whenever a
  // request thread sleeps on it, until done(got) holds or limit_s passed.
  template <class F>
  bool progress_until(F done, int limit_s = 30) {
    // The limit counts real time even with a manual clock, because the broker, the platform and
    // the downloads run in real time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (std::chrono::steady_clock::now() < end) {
      if (done(got)) return true;
      // Looks at the sleepers without waiting for them, so a pass is held up only by the 50 ms
      // poll for a message below. A pass moves the clock by one second at most.
      if (clk && (*clk)->sleepers() > 0) (*clk)->advance(1000);
      auto m = platform().next("Progress", "SetResp", 50);
      if (!m) continue;
      progress p;
      p.text = m->text;
      p.at = std::chrono::steady_clock::now();
      vb::JsonPtr j = m->json();
      const cJSON *info = cJSON_GetObjectItem(j.get(), "info");
      EXPECT_NE(info, nullptr) << m->text;
      if (info == nullptr) continue;
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "funcId")->valuestring, std::string("Progress"));
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "lcSN")->valuestring, std::string(kSn));
      p.sn = cJSON_GetObjectItem(info, "sn")->valuestring;
      p.code = cJSON_GetObjectItem(info, "code")->valueint;
      p.value = cJSON_GetObjectItem(info, "progress")->valueint;
      got.push_back(p);
    }
    // The last pass may have added the awaited message just as the limit ran out, so the condition
    // is tested once more.
    return done(got);
  }
  // Builds a condition for progress_until: at least n messages with this code in everything
  // collected so far, whichever serial number they name. The arguments are captured by value
  // because the returned lambda outlives this call.
  static auto has_code(int code, int n = 1) {
    return [code, n](const std::vector<progress> &g) {
      int k = 0;
      for (const progress &p : g) k += p.code == code ? 1 : 0;
      return k >= n;
    };
  }
  std::vector<std::string> upgrade_lines() {
    std::vector<std::string> out;
    const std::string text = slurp(root.path(MQTT_DP_UPGRADE_INFO_FILE));
    // After the loop, start is the position behind the last newline. For "a\nb\n" it goes 0, 2, 4
    // and equals the size 4; for "a\nb" it stops at 2 of 3, which exposes a line written without
    // its end. An empty file gives no lines and passes.
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "every line ends with a newline";
    return out;
  }
  // Expects the stored name taken from an upgrade_info line, which has a prefix before the file
  // name of the request.
  std::string upgrade_file(const std::string &local) { return root.path(std::string(MQTT_DP_UPGRADE_DIR) + "/" + local); }
};

// ---- "Config" get ----

TEST(CloudDpConfigGet, AnswersUploadsAndSwitchesTrackingOn) {
  struct row {
    const char *name;
    bool archive;
    const char *upload;  // path on the peer
    const char *request;
    int want;
    bool tracking;
    bool recorded;
  };
  // The answer tells whether the request could be taken up, not how the upload ended: a failing
  // upload still gives 0 and switches tracking on, and only the missing MD5 entry shows the
  // failure. The second row spells its keys in other letter cases and is accepted all the same.
  const row rows[] = {
      {"upload fails", true, "/fail", R"({"seq": 3, "info": {"sn": "SN4711"}})", 0, true, false},
      {"uploaded", true, "/ok", R"({"SEQ": 3, "Info": {"SN": "SN4711"}})", 0, true, true},
      {"no archive", false, "/ok", R"({"seq": 3, "info": {"sn": "SN4711"}})", -1, false, false},
      {"no sn", true, "/ok", R"({"seq": 3, "info": {}})", -1, false, false},
      {"sn leaves the folder", true, "/ok", R"({"seq": 3, "info": {"sn": "../SN4711"}})", -1, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own temporary root, so an operation file or MD5 record left by one row
    // cannot satisfy the next.
    DpRig rig;
    ASSERT_TRUE(rig.up);
    std::snprintf(rig.var->base_param.up_url, sizeof rig.var->base_param.up_url, "%s", rig.peer.http(r.upload).c_str());
    if (r.archive) rig.archive(kSn, "archive bytes");
    EXPECT_EQ(rig.get_config(r.request), r.want);
    EXPECT_EQ(rig.answer("Config", "GetResp", 3), r.want);
    const std::string ops = slurp(rig.path("/app/temp/operation"));
    if (r.tracking) {
      vb::JsonPtr j = parse(ops);
      ASSERT_NE(j, nullptr) << ops;
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), kStation)->valueint, 1);
      EXPECT_TRUE(rig.var->base_param.operation);
      EXPECT_TRUE(rig.var->config.operation);
    } else {
      EXPECT_EQ(ops, "");
      EXPECT_FALSE(rig.var->config.operation);
    }
    EXPECT_EQ(rig.recorded("SN4711.tar.gz"), r.recorded ? rig.md5_of("archive bytes") : "");
    if (r.recorded) {
      auto post = rig.peer.last_post();
      ASSERT_TRUE(post);
      EXPECT_EQ(post->filename, "SN4711.tar.gz");
      EXPECT_EQ(post->content, "archive bytes");
    }
  }
}

TEST(CloudDpConfigGet, TrackingKeepsTheOtherStations) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  // The file starts with this station at 0, so the update has to replace a member that exists. The
  // size of 2 afterwards rules out a second member with the same key, which the lookup alone would
  // not reveal.
  spit(rig.path("/app/temp/operation"), R"({"mqtt_stactrl": 1, "mqtt_ovra2": 0})");
  EXPECT_EQ(upgrade_mqtt_config_operation(rig.var.get()), 0);
  vb::JsonPtr j = parse(slurp(rig.path("/app/temp/operation")));
  EXPECT_EQ(cJSON_GetObjectItem(j.get(), "mqtt_stactrl")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(j.get(), kStation)->valueint, 1);
  EXPECT_EQ(cJSON_GetArraySize(j.get()), 2);
  // A file that does not parse is logged and replaced by a new object with just this station. It
  // does not make the call fail.
  spit(rig.path("/app/temp/operation"), "not json");
  EXPECT_EQ(upgrade_mqtt_config_operation(rig.var.get()), 0);
  EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "parse file"), 1);
  j = parse(slurp(rig.path("/app/temp/operation")));
  EXPECT_EQ(cJSON_GetArraySize(j.get()), 1);
}

// ---- "Config" set ----

TEST(CloudDpConfigSet, DownloadsAndNamesTheAddressOfTheController) {
  struct row {
    const char *sn;
    int want;
    const char *ip;  // nullptr: no info file
  };
  // The address written for the installer comes from the serial number: loopback for this
  // controller, the member list's address for a peer. An unknown serial number has no address, so
  // no info file is written.
  const row rows[] = {{kSn, 0, "127.0.0.1"}, {kPeerSn, 0, kPeerIp}, {"SNSTRANGER", -1, nullptr}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.sn);
    DpRig rig;
    ASSERT_TRUE(rig.up);
    rig.peer.serve("cfg.tar.gz", "new configuration");
    const std::string req = std::string(R"({"seq": 21, "info": {"url": ")") + rig.peer.http("/cfg.tar.gz") +
                            R"(", "md5": "0123456789abcdef0123456789abcdef", "file": "cfg.tar.gz", "sn": ")" + r.sn +
                            R"("}})";
    // The call returns 0 for the stranger too. The request was well formed, so the failure is
    // reported only in the answer to the platform.
    EXPECT_EQ(rig.set_config(req), 0);
    EXPECT_EQ(rig.answer("Config", "SetResp", 21), r.want);
    // Holds in each row: the package is fetched before the address is looked up, so even the
    // stranger's package ends in the folder.
    EXPECT_EQ(slurp(rig.path("/app/temp/config/set/cfg.tar.gz")), "new configuration");
    const std::string info = slurp(rig.path(MQTT_DP_CONFIG_INFO_FILE));
    if (r.ip == nullptr) {
      EXPECT_FALSE(exists(rig.path(MQTT_DP_CONFIG_INFO_FILE)));
      EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "notify_set_config failed"), 1);
      continue;
    }
    vb::JsonPtr j = parse(info);
    ASSERT_NE(j, nullptr) << info;
    EXPECT_EQ(std::string(cJSON_GetObjectItem(j.get(), "sn")->valuestring), r.sn);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(j.get(), "file")->valuestring), "cfg.tar.gz");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(j.get(), "md5")->valuestring), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(j.get(), "ip")->valuestring), r.ip);
    EXPECT_NE(info.find('\n'), std::string::npos) << "indented";
  }
}

TEST(CloudDpConfigSet, AFailedDownloadIsAnsweredAndKeepsTheOldFile) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  // An older package under the same name shows that a failed download leaves the target untouched.
  // Writing straight into the target would have damaged it by the time the error was known.
  spit(rig.path("/app/temp/config/set/cfg.tar.gz"), "old configuration");
  const std::string req = std::string(R"({"seq": 22, "info": {"url": ")") + rig.peer.http("/missing.tar.gz") +
                          R"(", "md5": "0123456789abcdef0123456789abcdef", "file": "cfg.tar.gz", "sn": "SN4711"}})";
  EXPECT_EQ(rig.set_config(req), 0);
  EXPECT_EQ(rig.answer("Config", "SetResp", 22), -1);
  EXPECT_EQ(slurp(rig.path("/app/temp/config/set/cfg.tar.gz")), "old configuration");
  EXPECT_FALSE(exists(rig.path(MQTT_DP_CONFIG_INFO_FILE)));
  EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "http_post_download_file config failed"), 1);
}

TEST(CloudDpConfigSet, RequestsWithBadOrMissingMembersAreIgnored) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  rig.peer.serve("cfg.tar.gz", "new configuration");
  const std::string url = rig.peer.http("/cfg.tar.gz");
  const std::string md5 = R"("md5": "0123456789abcdef0123456789abcdef")";
  const std::string good_sn = R"("sn": "SN4711")";
  // The cases in order: three file names that are or contain a path, a serial number of "..", no
  // url, no md5, an empty file name, seq 0, no seq, and an md5 of 33 characters. Each request
  // breaks one rule only, so each rule is tested alone.
  const std::vector<std::string> requests = {
      R"({"seq": 5, "info": {"url": ")" + url + R"(", )" + md5 + R"(, "file": "../cfg.tar.gz", )" + good_sn + "}}",
      R"({"seq": 5, "info": {"url": ")" + url + R"(", )" + md5 + R"(, "file": "..", )" + good_sn + "}}",
      R"({"seq": 5, "info": {"url": ")" + url + R"(", )" + md5 + R"(, "file": "a/b", )" + good_sn + "}}",
      R"({"seq": 5, "info": {"url": ")" + url + R"(", )" + md5 + R"(, "file": "cfg.tar.gz", "sn": ".."}})",
      R"({"seq": 5, "info": {)" + md5 + R"(, "file": "cfg.tar.gz", )" + good_sn + "}}",
      R"({"seq": 5, "info": {"url": ")" + url + R"(", "file": "cfg.tar.gz", )" + good_sn + "}}",
      R"({"seq": 5, "info": {"url": ")" + url + R"(", )" + md5 + R"(, "file": "", )" + good_sn + "}}",
      R"({"seq": 0, "info": {"url": ")" + url + R"(", )" + md5 + R"(, "file": "cfg.tar.gz", )" + good_sn + "}}",
      R"({"info": {"url": ")" + url + R"(", )" + md5 + R"(, "file": "cfg.tar.gz", )" + good_sn + "}}",
      R"({"seq": 5, "info": {"url": ")" + url + R"(", "md5": "0123456789abcdef0123456789abcdef0", "file": "cfg.tar.gz", )" +
          good_sn + "}}",
  };
  for (const std::string &r : requests) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rig.set_config(r), -1);
  }
  // Such requests get no answer at all, not even a negative one. Absence can only be shown by
  // waiting, here for a second of real time.
  EXPECT_EQ(rig.platform().count("Config", 1000, "SetResp"), 0);
  EXPECT_FALSE(exists(rig.path("/app/temp/config/set"))) << "nothing written";
  EXPECT_FALSE(exists(rig.path("/app/temp/cfg.tar.gz")));
  EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "Config Set refused"), static_cast<int>(requests.size()));
}

// ---- the two-hourly check ----

TEST(CloudDpConfigCheck, UploadsChangedArchivesOnlyAndKeepsTheEntryOfAFailedUpload) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  rig.var->config.operation = true;
  rig.archive("SNA", "a1");
  spit(rig.path("/app/temp/config/notes.txt"), "not an archive");
  const int64_t t0 = 1'800'000'000;

  // With a last run at 0 the time elapsed is the whole of t0, far more than the interval, so the
  // first check is due at once.
  rig.var->config.last_time = 0;
  mqtt_dp_config_task(rig.var.get(), t0);  // the first run comes at once
  auto post = rig.peer.last_post();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->filename, "SNA.tar.gz");
  EXPECT_EQ(post->content, "a1");
  EXPECT_EQ(rig.recorded("SNA.tar.gz"), rig.md5_of("a1"));
  EXPECT_EQ(rig.recorded("notes.txt"), "");

  // Unchanged: not uploaded again; before the interval: no check at all.
  rig.peer.forget_posts();
  // The new archive is in place before the early call. The missing upload at t0 + 7200 is
  // therefore due to the interval and not to a lack of changes.
  rig.archive("SNB", "b1");
  mqtt_dp_config_task(rig.var.get(), t0 + 7200);
  EXPECT_FALSE(rig.peer.last_post()) << "within the interval";
  // The interval has to be exceeded, not just reached: 7200 s after the first run nothing happens,
  // 7201 s after it the check runs.
  mqtt_dp_config_task(rig.var.get(), t0 + 7201);
  post = rig.peer.last_post();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->filename, "SNB.tar.gz") << "only the new archive";
  rig.peer.forget_posts();
  // Calls the check itself, past the interval test of mqtt_dp_config_task, so from here on only
  // the recorded MD5s decide what is uploaded.
  mqtt_dp_check_ems_config(rig.var.get());
  EXPECT_FALSE(rig.peer.last_post()) << "nothing changed";

  // Changed: uploaded, recorded.
  rig.archive("SNA", "a2");
  mqtt_dp_check_ems_config(rig.var.get());
  post = rig.peer.last_post();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->filename, "SNA.tar.gz");
  EXPECT_EQ(post->content, "a2");
  EXPECT_EQ(rig.recorded("SNA.tar.gz"), rig.md5_of("a2"));
  EXPECT_EQ(rig.recorded("SNB.tar.gz"), rig.md5_of("b1"));

  // A failed upload keeps the old entry, and is tried again.
  std::snprintf(rig.var->base_param.up_url, sizeof rig.var->base_param.up_url, "%s", rig.peer.http("/fail").c_str());
  rig.archive("SNA", "a3");
  mqtt_dp_check_ems_config(rig.var.get());
  // Keeping the digest of "a2" is what brings the retry: at the next check "a3" still differs from
  // the record and is sent. Had the new digest been stored despite the failure, the archive would
  // count as unchanged.
  EXPECT_EQ(rig.recorded("SNA.tar.gz"), rig.md5_of("a2"));
  EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "upload config file SNA.tar.gz failed"), 1);
  std::snprintf(rig.var->base_param.up_url, sizeof rig.var->base_param.up_url, "%s", rig.peer.http("/ok").c_str());
  mqtt_dp_check_ems_config(rig.var.get());
  EXPECT_EQ(rig.recorded("SNA.tar.gz"), rig.md5_of("a3"));
}

TEST(CloudDpConfigCheck, DoesNothingWhileTrackingIsOff) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  // An archive without an MD5 entry is waiting and the check has never run, so the tracking flag,
  // off in a new record, is the only thing that holds the upload back.
  rig.archive("SNA", "a1");
  mqtt_dp_config_task(rig.var.get(), 1'800'000'000);
  EXPECT_FALSE(rig.peer.last_post());
  EXPECT_EQ(rig.md5_record(), "");
}

// ---- "Upgrade" ----

std::string element(int lc, const std::vector<std::string> &sns, const std::string &url, const std::string &md5,
                    const std::string &file) {
  // Joins the serial numbers into a JSON array, for instance A and B into ["A","B"], and none into
  // []. Nothing is escaped here or below, so the arguments must not contain quotes or backslashes.
  std::string s = "[";
  for (std::size_t i = 0; i < sns.size(); ++i) s += (i ? ",\"" : "\"") + sns[i] + "\"";
  s += "]";
  return R"({"lc": )" + std::to_string(lc) + R"(, "sn": )" + s + R"(, "url": ")" + url + R"(", "md5": ")" + md5 +
         R"(", "file": ")" + file + R"("})";
}

TEST(CloudDpConfigUpgrade, RequestsForNobodyHereDoNothing) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  rig.peer.serve("fw.bin", "firmware");
  const std::string url = rig.peer.http("/fw.bin");
  const std::string md5 = rig.md5_of("firmware");
  // A well-formed request returns 0 even if none of its elements applies: an unknown serial
  // number, an lc other than 1 or 2, or a file name with a path only drops that element. An empty
  // info list or a missing seq refuses the whole request with -1.
  EXPECT_EQ(rig.upgrade(R"({"seq": 8, "info": [)" + element(1, {"SNOTHER"}, url, md5, "fw.bin") + "]}"), 0);
  EXPECT_EQ(rig.upgrade(R"({"seq": 8, "info": [)" + element(3, {kSn}, url, md5, "fw.bin") + "]}"), 0);
  EXPECT_EQ(rig.upgrade(R"({"seq": 8, "info": [)" + element(1, {kSn}, url, md5, "../fw.bin") + "]}"), 0);
  EXPECT_EQ(rig.upgrade(R"({"seq": 8, "info": []})"), -1);
  EXPECT_EQ(rig.upgrade(R"({"info": [)" + element(1, {kSn}, url, md5, "fw.bin") + "]}"), -1);
  EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "key info is Lacked"), 2);
  vb::JsonPtr r = parse(R"({"seq": 8, "info": [)" + element(1, {kSn}, url, md5, "fw.bin") + "]}");
  EXPECT_EQ(mqtt_process_upgrade_message(rig.var.get(), "Get", r.get()), -1) << "only Set";
  EXPECT_EQ(rig.platform().count("Progress", 2500, "SetResp"), 0);
  EXPECT_FALSE(exists(rig.path(MQTT_DP_UPGRADE_DIR)));
}

TEST(CloudDpConfigUpgrade, OnlyTheFirstPackageForThisControllerIsHandedOver) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  rig.peer.serve("one.bin", "first firmware");
  rig.peer.serve("two.bin", "second firmware");
  const std::string md5 = rig.md5_of("first firmware");
  ASSERT_EQ(rig.upgrade(R"({"seq": 9, "info": [)" + element(1, {kSn}, rig.peer.http("/one.bin"), md5, "one.bin") + "," +
                        element(1, {kSn}, rig.peer.http("/two.bin"), rig.md5_of("second firmware"), "two.bin") + "]}"),
            0);
  // Logged by the time the call returns: the second element with lc 1 is turned down while the
  // request is being read, and the request as a whole still succeeds.
  EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "ems upgrade error, ems is already upgrade"), 1);
  ASSERT_TRUE(rig.progress_until(DpRig::has_code(2)));
  // The code 2 message alone does not prove that the request thread has finished. Waiting here
  // makes sure upgrade_info is complete before it is read.
  rig.settle();
  ASSERT_EQ(rig.upgrade_lines().size(), 1u);
  vb::JsonPtr line = parse(rig.upgrade_lines()[0]);
  ASSERT_NE(line, nullptr);
  const std::string local = cJSON_GetObjectItem(line.get(), "file")->valuestring;
  // The stored name ends in "_one.bin", which is 8 characters long. Asking for more than 8 also
  // demands that something stands before the underscore.
  EXPECT_TRUE(local.size() > 8 && local.compare(local.size() - 8, 8, "_one.bin") == 0) << local;
  EXPECT_EQ(cJSON_GetObjectItem(line.get(), "md5")->valuestring, md5);
  vb::JsonText sn(cJSON_PrintUnformatted(cJSON_GetObjectItem(line.get(), "sn")));
  vb::JsonText ip(cJSON_PrintUnformatted(cJSON_GetObjectItem(line.get(), "ip")));
  EXPECT_STREQ(sn.get(), "[\"SN4711\"]");
  EXPECT_STREQ(ip.get(), "[\"127.0.0.1\"]");
  EXPECT_EQ(slurp(rig.upgrade_file(local)), "first firmware");
  // This controller's progress: result messages with code 1, then the
  // start text as it stands.
  ASSERT_FALSE(rig.got.empty());
  EXPECT_EQ(rig.got.front().code, 1);
  EXPECT_EQ(rig.got.back().code, 2);
  EXPECT_NE(rig.got.back().text.find("\"lcSN\": \"SN4711\", \"seq\": 9,\"time\":"), std::string::npos)
      << rig.got.back().text;
  EXPECT_NE(rig.got.back().text.find(R"(, "info":{"type":"upgrade" ,"sn": "SN4711","code":2,"progress":0}})"),
            std::string::npos)
      << rig.got.back().text;
  for (const auto &p : rig.got) EXPECT_EQ(p.sn, kSn);
}

TEST(CloudDpConfigUpgrade, PeerPackagesNameTheMembersAndAWrongMd5IsNeverHandedOver) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  rig.peer.serve("peer.bin", "peer firmware");
  rig.peer.serve("own.bin", "own firmware");
  const std::string peer_md5 = rig.md5_of("peer firmware");
  // Three downloads from one request with separate fates: a good peer package for a known and an
  // unknown member, a peer package the server does not have, and an own package whose digest does
  // not match.
  ASSERT_EQ(rig.upgrade(R"({"seq": 10, "info": [)" +
                        element(2, {kPeerSn, "SNUNKNOWN"}, rig.peer.http("/peer.bin"), peer_md5, "peer.bin") + "," +
                        element(2, {"SNUNKNOWN"}, rig.peer.http("/missing.bin"), peer_md5, "missing.bin") + "," +
                        element(1, {kSn}, rig.peer.http("/own.bin"), "ffffffffffffffffffffffffffffffff", "own.bin") +
                        "]}"),
            0);
  // Peer 1: code 2 for both serial numbers; peer 2: code 3 (404); own: code 3.
  ASSERT_TRUE(rig.progress_until(DpRig::has_code(3, 2)));
  rig.settle();
  int start_peer = 0, start_unknown = 0, fail_unknown = 0, fail_own = 0;
  for (const auto &p : rig.got) {
    // Whatever does not name the known peer is counted as unknown. A hand-over reported for this
    // controller would raise start_unknown to 2 and fail the check below, so the bad package is
    // covered too.
    if (p.code == 2) (p.sn == kPeerSn ? start_peer : start_unknown)++;
    if (p.code == 3 && p.sn == "SNUNKNOWN") {
      ++fail_unknown;
      EXPECT_EQ(p.value, 404);
      EXPECT_NE(p.text.find(R"("info":{"type":"upgrade" ,"sn": "SNUNKNOWN","code":3,"progress":404}})"),
                std::string::npos)
          << p.text;
    }
    if (p.code == 3 && p.sn == kSn) ++fail_own;
  }
  EXPECT_EQ(start_peer, 1);
  EXPECT_EQ(start_unknown, 1);
  EXPECT_EQ(fail_unknown, 1);
  EXPECT_EQ(fail_own, 1);
  const std::vector<std::string> lines = rig.upgrade_lines();
  ASSERT_EQ(lines.size(), 1u);
  vb::JsonPtr line = parse(lines[0]);
  vb::JsonText sn(cJSON_PrintUnformatted(cJSON_GetObjectItem(line.get(), "sn")));
  vb::JsonText ip(cJSON_PrintUnformatted(cJSON_GetObjectItem(line.get(), "ip")));
  EXPECT_STREQ(sn.get(), "[\"SNPEER1\",\"SNUNKNOWN\"]");
  // The serial numbers keep both entries while the addresses hold one, so the two lists can differ
  // in length and must not be paired by position.
  EXPECT_STREQ(ip.get(), "[\"192.168.7.21\"]") << "an unknown address is left out";
  EXPECT_EQ(lines[0].find(' '), std::string::npos) << "compact";
  // Neither the package with the wrong MD5 nor the failed download is kept.
  std::vector<std::string> kept;
  for (const auto &e : std::filesystem::directory_iterator(rig.path(MQTT_DP_UPGRADE_DIR)))
    kept.push_back(e.path().filename().string());
  EXPECT_EQ(kept.size(), 2u) << "the peer package and upgrade_info";
  for (const std::string &k : kept) EXPECT_TRUE(k == "upgrade_info" || k.find("_peer.bin") != std::string::npos) << k;
}

TEST(CloudDpConfigUpgrade, ASecondUpgradeWhileOneRunsIsRefused) {
  DpRig rig;
  ASSERT_TRUE(rig.up);
  rig.peer.serve("fw.bin", "firmware");
  const std::string md5 = rig.md5_of("firmware");
  // The slow path keeps the first download running for about two seconds of real time, so the
  // second request surely meets an upgrade in progress. Served at full speed, the first might be
  // over already.
  ASSERT_EQ(rig.upgrade(R"({"seq": 11, "info": [)" + element(1, {kSn}, rig.peer.http("/slow/2/fw.bin"), md5, "fw.bin") +
                        "]}"),
            0);
  EXPECT_EQ(rig.upgrade(R"({"seq": 12, "info": [)" + element(1, {kSn}, rig.peer.http("/fw.bin"), md5, "fw.bin") + "]}"),
            -1);
  EXPECT_GE(rig.log.count(vb::LOG_STREAM_PROGRAM, "Upgrade seq 12 refused"), 1);
  ASSERT_TRUE(rig.progress_until(DpRig::has_code(2)));
  rig.settle();
  ASSERT_EQ(rig.upgrade_lines().size(), 1u);
  for (const auto &p : rig.got) EXPECT_EQ(p.text.find("\"seq\": 12"), std::string::npos) << p.text;
  // Once it has ended, the next one runs.
  ASSERT_EQ(rig.upgrade(R"({"seq": 13, "info": [)" + element(1, {kSn}, rig.peer.http("/fw.bin"), md5, "fw.bin") + "]}"),
            0);
  // Without this the code 2 message of seq 11 would satisfy the wait at once. Clearing after the
  // request loses nothing, because messages enter the list only inside progress_until.
  rig.got.clear();
  ASSERT_TRUE(rig.progress_until(DpRig::has_code(2)));
  rig.settle();
  // The second hand-over adds its line to the file and leaves that of seq 11 in place.
  EXPECT_EQ(rig.upgrade_lines().size(), 2u);
}

TEST(CloudDpConfigUpgrade, ProgressCallbacksWithoutARunningUpgradeAbort) {
  vb::test::ScopedLogLevels levels;
  vb::LogCapture log;
  g_ems_log_level = LOG_DEBUG;
  // With a null context both callbacks return -1 for a download at 50 of 100 bytes. No rig is
  // needed, as neither a session nor a transfer takes part.
  EXPECT_EQ(mqtt_dp_download_lc_callback(nullptr, 100, 50, 0, 0), -1);
  EXPECT_EQ(mqtt_dp_download_ems_callback(nullptr, 100, 50, 0, 0), -1);
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "lc is null"), 1);
}

// A package served in ten pieces over 7 s: reports about every 3 s, one at
// 100 %, then the hand-over. On the system clock, because the download
// takes real time.
TEST(CloudDpConfigUpgradeSlow, ReportsTheProgressOfAPeerPackageAndHandsItOver) {
  DpRig rig(false);
  ASSERT_TRUE(rig.up);
  const std::string content(100000, 'x');
  rig.peer.serve("big.bin", content);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.upgrade(R"({"seq": 14, "info": [)" +
                        element(2, {kPeerSn}, rig.peer.http("/slow/7/big.bin"), rig.md5_of(content), "big.bin") + "]}"),
            0);
  ASSERT_TRUE(rig.progress_until(DpRig::has_code(2), 40));
  std::vector<DpRig::progress> downloading;
  for (const auto &p : rig.got)
    if (p.code == 1) downloading.push_back(p);
  ASSERT_GE(downloading.size(), 3u);
  EXPECT_EQ(downloading.back().value, 100);
  EXPECT_EQ(rig.got.back().code, 2) << "the hand-over comes last";
  int before_end = 0;
  // Leaves out the last report, the one at 100 %, which may follow its predecessor at any
  // distance. Reports at about 3, 6 and 7 s would give before_end = 2 and a single gap to check,
  // the one from 3 to 6 s.
  for (std::size_t i = 0; i + 1 < downloading.size(); ++i) {
    EXPECT_LT(downloading[i].value, 100);
    EXPECT_LE(downloading[i].value, downloading[i + 1].value);
    ++before_end;
    if (i == 0) continue;
    // Between reports before the completion: more than 2 s.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(downloading[i].at - downloading[i - 1].at);
    // The bound is 200 ms below the 2 s of the rule, because the times are those of arrival: a
    // late message followed by a prompt one looks closer than it was sent.
    EXPECT_GT(gap.count(), 1800) << "at most one report per 2 s";
    EXPECT_LT(gap.count(), 4000);
  }
  EXPECT_GE(before_end, 2);
  // With more than 2 s between reports, 7 s have room for four at most, for example shortly after
  // 0, 2, 4 and 6 s.
  EXPECT_LE(before_end, 4);
  EXPECT_NE(downloading.front().text.find(
                R"({"funcId":"Progress","lcSN": "SN4711","seq": 14,"time":)"),
            std::string::npos)
      << downloading.front().text;
  EXPECT_NE(downloading.front().text.find(R"(, "info":{"type":"upgrade" ,"sn": "SNPEER1","code":1,"progress":)"),
            std::string::npos)
      << downloading.front().text;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
  rig.settle();
  ASSERT_EQ(rig.upgrade_lines().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(rig.path(MQTT_DP_UPGRADE_INFO_FILE).c_str(), &st), 0);
  // Readable by everyone and writable by the owner alone, as 0666 and 0777 become under the rig's
  // mask of 022: 0644 for the file and 0755 for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(rig.path(MQTT_DP_UPGRADE_DIR).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
