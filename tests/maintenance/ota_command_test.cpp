// The "OtaUpdate" command's checks, on an in-memory site: what a request
// must hold, the idle EMS, the device and its channel, one job at a time,
// and "stop" before the script. The reports are taken as the handler makes
// them (no cloud client: they are observed, not published).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cjson/cJSON.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/transfer_rig.h"
#include "frpc_bridge_rig.h"
#include "common/json.h"
#include "maintenance/frpc_proxy.h"
#include "maintenance/ota.h"
#include "modbus/modbus_rig.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::eventually;
using vb::test::modbus::Listener;

// What the handler reported, as "type code dev_no" lines.
struct Reports {
  // Guards lines, since a running job reports from its own thread while the test reads them.
  std::mutex mu;
  std::vector<std::string> lines;
  Reports() {
    // The observer captures this, so the object must stay where it is until the destructor has
    // removed the observer.
    vb::maintenance::set_ota_report_observer([this](const std::string &info) {
      vb::JsonPtr j(cJSON_Parse(info.c_str()));
      const std::string type = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "type"));
      const int code = cJSON_GetObjectItem(j.get(), "code")->valueint;
      // A missing dev_no becomes "?", while an empty one leaves the line ending in a space, as in
      // "end 413 ".
      const char *no = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "dev_no"));
      std::lock_guard lk(mu);
      lines.push_back(type + " " + std::to_string(code) + " " + (no != nullptr ? no : "?"));
    });
  }
  ~Reports() { vb::maintenance::set_ota_report_observer(nullptr); }
  // Taking also empties the list, so each check sees only what was reported since the one before.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  // The reports once an "end" one came (or whatever came within 20 s).
  std::vector<std::string> until_end() {
    eventually(
        [&] {
          std::lock_guard lk(mu);
          // rfind() with position 0 can match only at the start of the line, which makes it a
          // prefix test.
          for (const std::string &l : lines)
            if (l.rfind("end ", 0) == 0) return true;
          return false;
        },
        std::chrono::seconds(20));
    return take();
  }
};

// The device D1 behind a TCP listener that never answers, the EMS with its two tags,
// and a transfer peer serving a slow file (10 pieces over 4 s).
struct Site {
  vb::test::TempRoot root;
  vb::test::EmptyDatabase db;
  vb::test::ScopedLogLevels levels;
  vb::LogCapture log;
  Listener device;  // takes connections (into its backlog), never answers
  vb::test::cloud::TransferPeer files;
  Reports reports;
  channel_t *chan = nullptr;
  tag_t *mode = nullptr, *power = nullptr;

  Site() {
    vantor_bridge_t *var = vb::tagdb::make_root();
    // The channel is named after the listener's real port, so a connection succeeds and only the
    // reply is missing.
    chan = vb::tagdb::add_channel(var, ("127.0.0.1:" + std::to_string(device.port())).c_str(), PROTOCOL_TYPE_MODBUS_TCP);
    device_t *d1 = vb::tagdb::add_device(chan, "D1", "PCS");
    d1->timeout = 100;
    // The EMS tags sit on a channel of their own, so a claim on D1's channel leaves them alone.
    channel_t *internal = vb::tagdb::add_channel(var, "ems", PROTOCOL_TYPE_MODBUS_TCP);
    device_t *ems = vb::tagdb::add_device(internal, "EMS", "EMS");
    mode = vb::tagdb::add_tag(ems, "ControlMode", TYPE_TAG_FLOAT);
    power = vb::tagdb::add_tag(ems, "TotalActivePower", TYPE_TAG_FLOAT);
    // Mode 0 with power 0 counts as idle, so requests get past that check unless a test changes
    // the values.
    mode->read_cache.set_float(0);
    power->read_cache.set_float(0);
    files.serve("fw.bin", std::string(4000, 'x'));
  }
  // The body runs before any member is destroyed, so jobs are told to stop while the device, the
  // file server and the report observer still exist. The claim is cleared because one test leaves
  // it set.
  ~Site() {
    vb::maintenance::ota_stop_all();
    chan->proxy_state = PROXY_MODE_NONE;
  }

  // -100 means that the test's own text is not JSON. A missing seq is passed as 0 but stays absent
  // from the object, which is what the "no seq" case relies on.
  int send(const std::string &text) {
    vb::JsonPtr j(cJSON_Parse(text.c_str()));
    if (!j) return -100;
    const cJSON *seq = cJSON_GetObjectItem(j.get(), "seq");
    return ota_upgrade_cmd(nullptr, j.get(), cJSON_IsNumber(seq) ? seq->valueint : 0);
  }
  // A whole start request for D1 whose download takes a while.
  std::string start(int same = 0, const std::string &argv = "", const std::string &more = "") {
    // An MD5 digest has 32 hex digits, so "00" can't match: a download that completes ends with
    // code 402 and the script isn't reached. The text in more goes inside "ota" after argv, so it
    // has to begin with a comma.
    return R"({"seq": 5, "same": )" + std::to_string(same) +
           R"(, "cmd": "start", "info": {"dev_no": "D1", "ota": {"files": [{"file": "fw.bin", "url": ")" +
           files.http("/slow/4/fw.bin") + R"(", "md5": "00"}], "script": "u.lua", "argv": ")" + argv + "\"" + more +
           "}}}";
  }
  bool job() {
    // The job ends on another thread and the pointer then becomes null, so it is read only under
    // the mutex.
    std::lock_guard lk(ota_param_mutex());
    return get_ota_param() != nullptr;
  }
  // An "end" report alone doesn't prove that the job is gone, so tests wait here before they start
  // another.
  bool no_job() {
    return eventually([&] { return !job(); }, std::chrono::seconds(20));
  }
};

TEST(OtaCommand, RequestsThatCannotBeCarriedOutAreReportedWithTheirCode) {
  Site s;
  ASSERT_GT(s.device.port(), 0);
  const std::string files = R"("files": [{"file": "fw.bin", "url": "http://127.0.0.1:1/x", "md5": "00"}])";
  struct Case {
    const char *what;
    std::string request;
    std::string report;
  };
  // The expected device shows the order of the checks. Without seq, same or cmd the report has an
  // empty dev_no although info names D1, so these are tested first. "restart" gives 423 although
  // "ota" is missing too, so the command is judged before its contents. In the "same" case portx
  // must not pass for port.
  const Case cases[] = {
      {"no seq", R"({"same": 0, "cmd": "start", "info": {"dev_no": "D1"}})", "end 413 "},
      {"no same", R"({"seq": 1, "cmd": "start", "info": {"dev_no": "D1"}})", "end 413 "},
      {"no cmd", R"({"seq": 1, "same": 0, "info": {"dev_no": "D1"}})", "end 413 "},
      {"no info", R"({"seq": 1, "same": 0, "cmd": "start"})", "end 413 "},
      {"unknown command", R"({"seq": 1, "same": 0, "cmd": "restart", "info": {"dev_no": "D1"}})", "end 423 D1"},
      {"no ota", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "D1"}})", "end 413 D1"},
      {"no files", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "D1", "ota": {"files": [],)"
                   R"( "script": "u.lua", "argv": ""}}})",
       "end 413 D1"},
      {"script not a text", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "D1", "ota": {)" + files +
                                R"(, "script": 1, "argv": ""}}})",
       "end 413 D1"},
      {"argv not a text", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "D1", "ota": {)" + files +
                              R"(, "script": "u.lua"}}})",
       "end 413 D1"},
      {"a file outside the folder",
       R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "D1", "ota": {"files": [{"file": "../fw.bin",)"
       R"( "url": "http://127.0.0.1:1/x", "md5": "00"}], "script": "u.lua", "argv": ""}}})",
       "end 413 D1"},
      {"a script outside the folder", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "D1", "ota": {)" +
                                          files + R"(, "script": "..", "argv": ""}}})",
       "end 413 D1"},
      {"same without a port", R"({"seq": 1, "same": 1, "cmd": "start", "info": {"dev_no": "D1", "ota": {)" + files +
                                  R"(, "script": "u.lua", "argv": "baud=9600;portx=1"}}})",
       "end 413 D1"},
      {"no dev_no", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"ota": {)" + files +
                        R"(, "script": "u.lua", "argv": ""}}})",
       "end 413 "},
      {"empty dev_no", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "", "ota": {)" + files +
                           R"(, "script": "u.lua", "argv": ""}}})",
       "end 413 "},
      {"unknown device", R"({"seq": 1, "same": 0, "cmd": "start", "info": {"dev_no": "D9", "ota": {)" + files +
                             R"(, "script": "u.lua", "argv": ""}}})",
       "end 415 D9"},
      {"stop without a job", R"({"seq": 1, "same": 0, "cmd": "stop", "info": {"dev_no": "D1"}})", "end 412 D1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The return value is left out on purpose: the verdict is in the report, of which there must
    // be exactly one.
    s.send(c.request);
    EXPECT_EQ(s.reports.take(), std::vector<std::string>{c.report});
    EXPECT_FALSE(s.job());
  }
  // The first four cases each log this line; the count is a lower bound because later cases may
  // log it too.
  EXPECT_GE(s.log.count(vb::LOG_STREAM_PROGRAM, "missing required fields in JSON!!!"), 4);
  EXPECT_GE(s.log.count(vb::LOG_STREAM_PROGRAM, "unsupport command restart !!!"), 1);
  EXPECT_GE(s.log.count(vb::LOG_STREAM_PROGRAM, "Find channel and dev faild!!!"), 1);
  EXPECT_GE(s.log.count(vb::LOG_STREAM_PROGRAM, "is not communication port, and argv is missing the port!!!"), 1);
}

TEST(OtaCommand, OnlyAnIdleEmsAcceptsAnUpdate) {
  Site s;
  struct Case {
    double mode, power;
    bool accepted;
  };
  // The limit of 2.0 is inclusive in both directions, so 2.0 and -2.0 pass while 2.1 and -2.1
  // don't. NAN compares false with every number, so a check that only asks whether the power is
  // above the limit would let it through.
  const Case cases[] = {
      {0, 2.0, true}, {0, -2.0, true}, {0, 2.1, false}, {0, -2.1, false}, {1, 0, false}, {0, NAN, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.power));
    s.mode->read_cache.set_float(c.mode);
    s.power->read_cache.set_float(c.power);
    // The command returns 0 whether it is accepted or refused, so only the job and the report tell
    // the cases apart.
    EXPECT_EQ(s.send(s.start()), 0);
    if (c.accepted) {
      EXPECT_TRUE(s.job());
      vb::maintenance::ota_stop_all();  // the download is aborted
      // The aborted job's reports are drained and its end awaited. Otherwise the next case could
      // be refused with 411 for a running job, or find an old line among its own.
      s.reports.until_end();
      ASSERT_TRUE(s.no_job());
    } else {
      EXPECT_EQ(s.reports.take(), std::vector<std::string>{"end 418 D1"});
      EXPECT_FALSE(s.job());
    }
  }
}

TEST(OtaCommand, OneJobAtATimeAndAStopBeforeTheScriptLetsItGoOn) {
  Site s;
  ASSERT_EQ(s.send(s.start()), 0);
  ASSERT_TRUE(s.job());
  {
    // The lock covers the reading through the job's pointer, and the block releases it before the
    // next command is sent from this same thread.
    std::lock_guard lk(ota_param_mutex());
    const ota_info_t *info = get_ota_param()->info;
    // The request carries no timeout, so the default of 1800 seconds applies.
    EXPECT_EQ(info->end - info->start, 30 * 60) << "30 minutes without a timeout";
  }
  EXPECT_EQ(s.send(s.start()), 0);
  EXPECT_EQ(s.reports.take(), std::vector<std::string>{"end 411 D1"}) << "a second start is refused";
  // During the download a stop is answered with 425 and changes nothing.
  EXPECT_EQ(s.send(R"({"seq": 9, "same": 0, "cmd": "stop", "info": {"dev_no": "D1"}})"), 0);
  EXPECT_EQ(s.reports.take(), std::vector<std::string>{"end 425 D1"});
  EXPECT_TRUE(s.job()) << "the job goes on";
  // Its own end: the file's digest is not "00".
  const std::vector<std::string> rest = s.reports.until_end();
  // The earlier take() calls matter here: a leftover "end 411" or "end 425" line would have ended
  // the wait at once. Progress lines may come first, so only the last one is compared.
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "end 402 D1");
  EXPECT_TRUE(s.no_job());
}

TEST(OtaCommand, TheChannelMustBeFreeUnlessTheUpdateUsesAnotherPort) {
  Site s;
  // Stands for another user holding the device's channel. With same 0 the update needs that very
  // channel and is refused with 424.
  s.chan->proxy_state = PROXY_MODE_STREAM;
  EXPECT_EQ(s.send(s.start(0)), 0);
  EXPECT_EQ(s.reports.take(), std::vector<std::string>{"end 424 D1"});
  EXPECT_FALSE(s.job());
  // Over another port the claimed channel is no obstacle: the job starts
  // (and fails at its link here, for want of the port's settings).
  EXPECT_EQ(s.send(s.start(1, "port=RS485_3")), 0);
  EXPECT_EQ(s.reports.until_end(), std::vector<std::string>{"end 415 D1"});
  EXPECT_TRUE(s.no_job());
  // A job that didn't claim the channel must not clear the claim when it ends, or the holder would
  // lose it.
  EXPECT_EQ(s.chan->proxy_state.load(), PROXY_MODE_STREAM) << "the other claim stays";
}

TEST(OtaCommand, TheExtensionTextIsCutIntoPairs) {
  struct Case {
    const char *text;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Pieces are cut at each semicolon and then at their first equals sign, so a=b=c gives the key a
  // and the value b=c. A piece without an equals sign, or an empty one, is dropped, while an empty
  // key or value is kept. Keys are cut to 31 characters, which ends the long one at "moret".
  const Case cases[] = {
      {"", {}},
      {"port=RS485_3;baud=9600", {{"port", "RS485_3"}, {"baud", "9600"}}},
      {"novalue;a=b=c;;=x;k=", {{"a", "b=c"}, {"", "x"}, {"k", ""}}},
      {"averyveryveryverylongkeyofmorethan31=1", {{"averyveryveryverylongkeyofmoret", "1"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    argv_t a;
    ASSERT_EQ(parse_ota_user_def(c.text, &a), 0);
    // The whole text is kept beside the pairs, uncut even where a key was shortened.
    EXPECT_EQ(a.user_def, c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const keyvalue_t &kv : a.kv_pairs) got.emplace_back(kv.key, kv.value);
    EXPECT_EQ(got, c.pairs);
    // kv_num is held apart from the list, so both must agree, with dropped pieces left out of the
    // count.
    EXPECT_EQ(a.kv_num, static_cast<int>(c.pairs.size()));
  }
}

}  // namespace
