// The log and alarm methods of the System object: event-log pages that stay
// valid JSON within their limits; the active alarms, their manual end and
// the history pages of the alarm engine on the cabinet fixture; the
// operation log after a tag write; the BMS alarm store seeded with the
// sqlite3 tool; the cloud uploads through the cloud link's hooks.
#include "uaserver/log_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "ems/cabinet_fixture.h"
#include "method_call.h"
#include "platform/root.h"
#include "records/alarm.h"
#include "records/opt_log.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "records/tsdb/tsdb.h"
#include "support/test_support.h"
#include "tagdb/online.h"
#include "tagdb/tagdb.h"
#include "uaserver/cloud_seams.h"
#include "uaserver/ua_tag_bridge.h"

namespace {

using vb::test::call_method;
using vb::test::MethodCall;

// Exact reply text for page arguments that are refused outright. getLogInfo gives it for an empty
// or eight-digit number, and the alarm history gives it when an argument is missing.
constexpr const char *kPageText = "Please enter the correct page number and page size.";

// The "messages" of a getLogInfo reply, or a failure naming the reply.
std::vector<const cJSON *> messages(const vb::JsonPtr &reply) {
  // The pointers lead into the tree that reply owns, so they are valid only until the caller
  // resets or drops reply. A null reply or a missing list ends in the same test failure and an
  // empty vector, so callers still assert the size before they index.
  std::vector<const cJSON *> out;
  const cJSON *list = reply ? cJSON_GetObjectItemCaseSensitive(reply.get(), "messages") : nullptr;
  if (!cJSON_IsArray(list)) {
    ADD_FAILURE() << "no messages";
    return out;
  }
  for (const cJSON *e = list->child; e != nullptr; e = e->next) out.push_back(e);
  return out;
}

std::string text_of(const cJSON *e, const char *key) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(e, key);
  return cJSON_IsString(v) ? v->valuestring : "<none>";
}

// The event log belongs to the process, so it is emptied on both sides of a test: before, to drop
// entries of earlier tests, and after, to leave none behind. The exact counts below depend on it.
class EventLogPages : public ::testing::Test {
 protected:
  void SetUp() override { vb::event_log_reset_for_test(); }
  void TearDown() override { vb::event_log_reset_for_test(); }
  MethodCall page(const std::string &size, const std::string &number) {
    // The page size goes first and the page number second, the other way round from the alarm and
    // operation history methods further down.
    MethodCall c = call_method(&ua_get_log, {size, number});
    // The status is Good even for refused page arguments. A refusal shows only in the first
    // output, while the second carries the entry count.
    EXPECT_TRUE(c.good());
    EXPECT_EQ(c.out.size(), 2u);
    return c;
  }
};

}  // namespace

TEST_F(EventLogPages, PagesCountFromOneAndTheCountIsAlwaysGiven) {
  server_add_new_log(LOG_CODE_OPC_RESTART, "EMS", LOG_MODE_TRIG, 1, nullptr);
  server_add_new_log(LOG_CODE_OPC_PING, "EMS", LOG_MODE_TRIG, 2, "10.1.2.3");
  server_add_new_log(LOG_CODE_OPC_GFP, "PCS1", LOG_MODE_TRIG, 1, "0103,0103");
  // The expected prefix stops at the value of raiseTime, which depends on the clock. It also shows
  // that a null extra text becomes an empty string.
  const std::string all =
      R"({"messages":[{"logCode":70204,"entityInstance":"EMS","value":1,"additionalParam":"","raiseTime":)";
  MethodCall c = page("10", "1");
  EXPECT_EQ(c.text().substr(0, all.size()), all);
  vb::JsonPtr reply(cJSON_Parse(c.text().c_str()));
  ASSERT_TRUE(reply) << c.text();
  const std::vector<const cJSON *> m = messages(reply);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(text_of(m[2], "entityInstance"), "PCS1");
  EXPECT_EQ(text_of(m[2], "additionalParam"), "0103,0103");
  EXPECT_EQ(c.out[1], "3");

  struct Case {
    std::string size, number, info;
  };
  // With three entries, page 2 of 10 lies past the end. Zero and negative numbers give an empty
  // page, not an error. Seven digits are still accepted, and 9999999 times 9999999 is about 10^14,
  // more than 32 bits hold, yet the page must come out empty. Eight digits or an empty argument
  // get the refusal text.
  for (const Case &k : std::vector<Case>{{"10", "2", R"({"messages":[]})"},
                                         {"0", "1", R"({"messages":[]})"},
                                         {"-1", "1", R"({"messages":[]})"},
                                         {"1", "0", R"({"messages":[]})"},
                                         {"1", "-3", R"({"messages":[]})"},
                                         {"9999999", "9999999", R"({"messages":[]})"},
                                         {"12345678", "1", kPageText},
                                         {"1", "12345678", kPageText},
                                         {"", "1", kPageText}}) {
    SCOPED_TRACE(k.size + " " + k.number);
    c = page(k.size, k.number);
    EXPECT_EQ(c.text(), k.info);
    EXPECT_EQ(c.out[1], "3");
  }
  // The third entry alone: page 2 of pages of 2.
  reply.reset(cJSON_Parse(page("2", "2").text().c_str()));
  ASSERT_EQ(messages(reply).size(), 1u);
  EXPECT_EQ(text_of(messages(reply)[0], "entityInstance"), "PCS1");
}

TEST_F(EventLogPages, EveryEntryIsValidJsonWithinItsLimit) {
  // 900 characters of extra text with two-byte characters and escapes all
  // along, so that any cut meets both.
  std::string long_text;
  while (long_text.size() < 900) long_text += "é\"\\\n\t";
  // The first three entries must come back unchanged through the escaping. In long_text each run
  // of six bytes takes ten once escaped, so its 900 bytes would need 1500, far beyond one
  // element's limit. The last entry has a source that is too long by itself.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"PCS\"1", "a \"quoted\" text"},
      {"C:\\dev", "back\\slash\\"},
      {"EMS", "two\nlines\r\x01"},
      {"EMS", long_text},
      {std::string(600, 'S'), "x"},
  };
  for (const auto &[source, extra] : entries)
    server_add_new_log(LOG_CODE_OPC_CONSOLE, source.c_str(), LOG_MODE_TRIG, 1, extra.c_str());
  const MethodCall c = page("10", "1");
  vb::JsonPtr reply(cJSON_Parse(c.text().c_str()));
  // Parsing is itself a check of the shortening: a cut inside an escape would leave a lone
  // backslash that swallows the closing quote, and the whole reply would fail to parse.
  ASSERT_TRUE(reply) << c.text();
  const std::vector<const cJSON *> m = messages(reply);
  ASSERT_EQ(m.size(), entries.size());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text_of(m[i], "entityInstance"), entries[i].first);
    EXPECT_EQ(text_of(m[i], "additionalParam"), entries[i].second);
  }
  // The long ones are shortened to a part of their text, each element
  // within 511 characters.
  const std::string cut = text_of(m[3], "additionalParam");
  EXPECT_GT(cut.size(), 200u);
  EXPECT_LT(cut.size(), long_text.size());
  EXPECT_EQ(long_text.compare(0, cut.size(), cut), 0) << "a part of the text, cut between two characters";
  // The 600-character source uses up the element's room, so its one-letter extra text is dropped
  // and reads as empty, while the member itself stays.
  EXPECT_EQ(text_of(m[4], "additionalParam"), "");
  EXPECT_EQ(std::string(600, 'S').compare(0, text_of(m[4], "entityInstance").size(), text_of(m[4], "entityInstance")),
            0);
  for (const cJSON *e : m) {
    // Each element is printed again without whitespace, so the limit is measured on the escaped
    // text and not on the shorter decoded strings.
    vb::JsonText one(cJSON_PrintUnformatted(e));
    EXPECT_LE(std::strlen(one.get()), LOG_INFO_ELEMENT_MAX);
  }
}

TEST_F(EventLogPages, AFullPageStaysInTheCapAndDropsTheRest) {
  // With 480 characters of extra text each element comes close to its own limit, so a full log is
  // far larger than one reply may be.
  const std::string extra(480, 'x');
  for (int i = 0; i < LOG_MODULE_MAX_NUM; ++i)
    server_add_new_log(LOG_CODE_OPC_CONSOLE, ("D" + std::to_string(i)).c_str(), LOG_MODE_TRIG, i, extra.c_str());
  const MethodCall c = page("1000", "1");
  EXPECT_LE(c.text().size(), LOG_INFO_REPLY_MAX);
  // The lower bound shows that the page was filled until less than about one more element would
  // fit, and did not stop early.
  EXPECT_GT(c.text().size(), LOG_INFO_REPLY_MAX - LOG_INFO_ELEMENT_MAX);
  vb::JsonPtr reply(cJSON_Parse(c.text().c_str()));
  // Only the tail is printed on failure, since that is where a badly closed list would show.
  ASSERT_TRUE(reply) << c.text().substr(c.text().size() - 200);
  const std::vector<const cJSON *> m = messages(reply);
  ASSERT_GT(m.size(), 100u);
  // Fewer than the 1000 entries asked for means that the reply cap ended the page, not the page
  // size.
  ASSERT_LT(m.size(), 1000u);
  // The first ones, in order, none skipped.
  for (std::size_t i = 0; i < m.size(); ++i)
    ASSERT_EQ(text_of(m[i], "entityInstance"), "D" + std::to_string(i));
  // The count is that of the entries in the log, not of those that fitted on the page.
  EXPECT_EQ(c.out[1], "1000");
}

namespace {

// The alarm definitions of the tests: the devices' "Online" alarms.
constexpr const char *kDefinitions = R"({"vendor_models":[{"type":"EMS","vendor":"","model":"","tags":[
  {"alarmCode":10002,"reasonCode":0,"categoryDisplay":"Communication","severityDisplay":"Major"},
  {"alarmCode":10003,"reasonCode":0,"categoryDisplay":"Communication","severityDisplay":"Major"},
  {"alarmCode":10004,"reasonCode":0,"categoryDisplay":"Communication","severityDisplay":"Minor"}]}]})";

const char *test_disk(int *) {
  // The string is static so that the returned pointer outlives the call. It is set again on each
  // call because every test has its own scratch root and a path kept from an earlier one would be
  // stale.
  static std::string disk;
  disk = vb_path("/mnt/ssd");
  return disk.c_str();
}

// The devices other tests of the program left in the tag database (which
// lives for the process) on line while it lives, their "Online" values back
// afterwards: the alarm engine watches every device of the database, and
// only the site's own devices are to raise the alarms a test counts.
class OthersOnline {
 public:
  // own lists the devices to leave alone. The tag pointers kept here are not owned, so the tag
  // database must outlive this object.
  explicit OthersOnline(const std::vector<device_t *> &own) {
    vantor_bridge_t *var = get_vantor_bridge_var();
    for (std::size_t c = 0; var != nullptr && c < var->channels.size(); ++c)
      for (std::size_t d = 0; d < var->channels[c]->devs.size(); ++d) {
        device_t *dev = var->channels[c]->devs[d];
        // A device whose system tags do not reach the "Online" index is skipped too, as indexing
        // it would read past the end of the list.
        if (std::find(own.begin(), own.end(), dev) != own.end() || dev->sys_info_tags.size() <= SYS_TAG_ONLINE)
          continue;
        tag_t *online = dev->sys_info_tags[SYS_TAG_ONLINE];
        // The old value must be saved before it is overwritten, as the destructor has no other
        // source for it.
        saved_.emplace_back(online, online->read_cache.to_int());
        online->read_cache.set_int(1);
      }
  }
  ~OthersOnline() {
    for (const auto &[tag, value] : saved_) tag->read_cache.set_int(value);
  }
  // A copy would write the saved values back a second time, possibly over newer ones.
  OthersOnline(const OthersOnline &) = delete;
  OthersOnline &operator=(const OthersOnline &) = delete;

 private:
  std::vector<std::pair<tag_t *, int64_t>> saved_;
};

// The cabinet fixture with the alarm engine (history in the time-series
// store of a mounted data disk) and the operation log.
class AlarmMethods : public ::testing::Test {
 protected:
  AlarmMethods()
      : site({vb::test::pcs_device("PCS"), vb::test::bms_device(), vb::test::meter_device("GRID_METER", "GRID")}) {}
  // The mount entry, the definitions, the disk hook and the other devices' state are all set up
  // before alarm_control_init, so the engine starts with them in place. The assertion on db stops
  // a test whose store did not open.
  void SetUp() override {
    const vb::test::TempRoot &root = site.site().root;
    std::filesystem::create_directories(root.path("/mnt/ssd"));
    // The mount point is the path below the scratch root, the same one test_disk returns.
    vb::test::spit(root.path("/etc/mtab"), "/dev/vdb1 " + root.path("/mnt/ssd") + " ext4 rw 0 0\n");
    vb::tsdb::set_directory("");
    vb::test::spit(root.path("/app/alarminfo/alarm_def.json"), kDefinitions);
    vb::records::records_seams().get_disk_path = test_disk;
    others.emplace(site.pe.loaded);
    vb::records::alarm_control_init();
    ASSERT_NE(alarm_control().db, nullptr);
  }
  void TearDown() override {
    // The engine goes first, while the hooks and the other devices' forced values still stand, so
    // that it never sees the restored ones. The history test has already called this once by
    // itself, so a second call must do no harm.
    vb::records::alarm_control_destory();
    vb::records::records_seams() = vb::records::default_records_seams();
    others.reset();
  }
  void cycle() {
    // The clock moves before the engine runs, so no two cycles share a time. The history test
    // needs this for its strictly falling raise times.
    site.advance_s(1);
    vb::records::alarm_cycle();
  }
  // holder owns the parsed reply and the result points into it. Calling again with the same holder
  // frees the earlier reply, so pointers from the previous call must not be used afterwards.
  std::vector<const cJSON *> active(vb::JsonPtr &holder) {
    const MethodCall c = call_method(&ua_get_alarm_info, {});
    EXPECT_TRUE(c.good());
    holder.reset(cJSON_Parse(c.text().c_str()));
    EXPECT_TRUE(holder) << c.text();
    return messages(holder);
  }

  vb::test::CabinetSite site;
  std::optional<OthersOnline> others;
};

}  // namespace

TEST_F(AlarmMethods, TheActiveAlarmsAreListedAndEndedByHand) {
  site.online("PCS", false);
  site.online("BMS", false);
  site.online("GRID_METER", false);
  cycle();
  vb::JsonPtr list;
  std::vector<const cJSON *> m = active(list);
  // One alarm for each of the three devices of the site; any more would come from devices that
  // OthersOnline did not cover.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(text_of(m[0], "entityInstance").empty(), false);

  const std::string ok = R"({"result":"ok"})", fail = R"({"result":"fail"})", error = R"({"result":"error"})";
  // "ok" means an alarm was ended, "fail" that nothing matched, and "error" that an argument is
  // unusable. The repeated call fails because the first has already ended the alarm, and reason 1
  // fails because the definitions have only reason 0. Of three alarms, two remain.
  EXPECT_EQ(call_method(&recovery_alarm_by_manual, {"PCS", "10002", "0"}).text(), ok);
  EXPECT_EQ(call_method(&recovery_alarm_by_manual, {"PCS", "10002", "0"}).text(), fail);
  EXPECT_EQ(call_method(&recovery_alarm_by_manual, {"BMS", "10003", "1"}).text(), fail);
  EXPECT_EQ(call_method(&recovery_alarm_by_manual, {"BMS", "", "0"}).text(), error);
  EXPECT_EQ(active(list).size(), 2u);

  // By tag: only the alarms defined on that tag.
  EXPECT_EQ(call_method(&recovery_alarm_by_dev_tag, {"BMS", "Online"}).text(), ok);
  m = active(list);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(text_of(m[0], "entityInstance"), "GRID_METER");
  EXPECT_EQ(call_method(&recovery_alarm_by_dev_tag, {"PCS", "ActPowSet"}).text(), fail) << "no definition on it";
  // An overlong tag name counts as one that matches nothing, whereas a missing argument is an
  // error. Neither touches the meter's alarm, as the count below confirms.
  EXPECT_EQ(call_method(&recovery_alarm_by_dev_tag, {"GRID_METER", std::string(250, 'x')}).text(), fail);
  EXPECT_EQ(call_method(&recovery_alarm_by_dev_tag, {"GRID_METER"}).text(), error);
  EXPECT_EQ(active(list).size(), 1u);
}

TEST_F(AlarmMethods, TheHistoryPageHoldsTheNewestEndedAlarms) {
  // Each round raises one alarm and ends it a cycle later, so 25 ended alarms are stored with
  // raise times two cycles apart.
  for (int i = 0; i < 25; ++i) {
    site.online("PCS", false);
    cycle();
    site.online("PCS", true);
    cycle();
  }
  // Here the page number comes first and counts from 0, and the page size follows.
  const MethodCall c = call_method(&ua_getAlarmHistInfo, {"0", "20"});
  ASSERT_TRUE(c.good());
  vb::JsonPtr page(cJSON_Parse(c.text().c_str()));
  ASSERT_TRUE(page) << c.text();
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(page.get(), "total")), 25);
  const cJSON *rows = cJSON_GetObjectItemCaseSensitive(page.get(), "result");
  ASSERT_EQ(cJSON_GetArraySize(rows), 20);
  // The start value is larger than any time stamp, so the first row passes and each later one must
  // be strictly older than the row before.
  double newer = 1e300;
  for (const cJSON *r = rows->child; r != nullptr; r = r->next) {
    const double raised = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(r, "RaiseTime"));
    EXPECT_LT(raised, newer);
    newer = raised;
  }
  // The oldest of the page is the sixth raised.
  const MethodCall rest = call_method(&ua_getAlarmHistInfo, {"1", "20"});
  page.reset(cJSON_Parse(rest.text().c_str()));
  // Of 25 rows the first page took 20, which leaves 5.
  ASSERT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(page.get(), "result")), 5);

  // Unlike getLogInfo, this method reports a refusal in the status as well as in the text.
  const MethodCall missing = call_method(&ua_getAlarmHistInfo, {"0"});
  EXPECT_EQ(missing.status, vb::ua::status::Bad);
  EXPECT_EQ(missing.text(), kPageText);
  // Closing the engine takes the store away, which brings out the reply for a history that cannot
  // be read.
  vb::records::alarm_control_destory();
  const MethodCall no_store = call_method(&ua_getAlarmHistInfo, {"0", "20"});
  EXPECT_EQ(no_store.status, vb::ua::status::Bad);
  EXPECT_EQ(no_store.text(), "Error: Failed to get sqlite data!");
}

TEST_F(AlarmMethods, TheOperationLogShowsATagWrite) {
  vantor_bridge_t *var = site.site().var;
  opt_log_t *log = new_opt_log("opt_log");
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(opt_log_start(log), 0);
  // The bridge's own log pointer is kept and put back at the end, before the test's log is
  // deleted, so that the bridge does not hold a pointer to a deleted log.
  void *saved = std::exchange(var->opt_log, log);
  site.online("PCS", true);
  tag_t *tag = site.site().tag("PCS.ActPowSet");
  ASSERT_NE(tag, nullptr);
  vb::ua::SessionInfo session;
  // This name is what the log must show under "Who".
  session.user_name = "admin";
  vb::ua::DataValue dv;
  dv.value = vb::ua::Variant::scalar<double>(12.5);
  EXPECT_EQ(writeTag(session, {}, tag, dv), vb::ua::status::Good);
  // The entry need not be there when writeTag returns, so the test waits for the count to reach 1
  // before it reads a page.
  EXPECT_TRUE(vb::test::eventually([] { return get_opt_log_count() == 1; }, std::chrono::seconds(30)));

  const MethodCall c = call_method(&ua_getOptLogInfo, {"0", "10"});
  EXPECT_TRUE(c.good());
  vb::JsonPtr page(cJSON_Parse(c.text().c_str()));
  ASSERT_TRUE(page) << c.text();
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(page.get(), "total")), 1);
  const cJSON *row = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(page.get(), "result"), 0);
  EXPECT_EQ(text_of(row, "Who"), "admin");
  EXPECT_EQ(text_of(row, "OptDev"), "PCS");
  // The value is logged as text with six decimals, so 12.5 reads "12.500000".
  EXPECT_EQ(text_of(row, "Content"), "12.500000");
  EXPECT_EQ(call_method(&ua_getOptLogInfo, {"", "10"}).status, vb::ua::status::Bad);
  var->opt_log = saved;
  vb::records::delete_opt_log(log);
}

TEST(BmsAlarmPages, AnEntitysPageFromTheStore) {
  vb::test::TempRoot root;
  const std::string store = root.path("/mnt/ssd/taos");
  std::filesystem::create_directories(store);
  vb::tsdb::set_directory(store);
  int st = -1;
  // The rows get raise times 1001 to 1012 and a small JSON object each, which makes their order
  // visible in the reply. One transaction around the inserts saves a commit per row.
  std::string sql = "CREATE TABLE bmserAlarm (raise_time TIMESTAMP, entity NCHAR(64), frame NCHAR(1024));BEGIN;";
  for (int n = 1; n <= 12; ++n)
    sql += "INSERT INTO bmserAlarm VALUES (" + std::to_string(1000 + n) + ",'BMS1','{\"n\":" + std::to_string(n) +
           "}');";
  const std::string out = vb::test::run_capture({"sqlite3", store + "/bmsalarm.db", sql + "COMMIT;"}, &st);
  ASSERT_EQ(st, 0) << out;

  // The arguments are entity, page size and page number, counted from 0, with the newest first:
  // page 0 holds 12 to 8, so page 1 holds 7 to 3. The stored frames appear in the list as JSON
  // objects, not as quoted strings.
  EXPECT_EQ(call_method(&get_bms_alarm_info, {"BMS1", "5", "1"}).text(),
            R"({"total":12,"alarms":[{"n":7},{"n":6},{"n":5},{"n":4},{"n":3}]})");
  // Page 3 would start after 15 rows, past the 12 there are, yet the total is still given. The
  // texts are compared exactly, including the space that only the empty replies have after the
  // comma.
  EXPECT_EQ(call_method(&get_bms_alarm_info, {"BMS1", "5", "3"}).text(), R"({"total":12, "alarms":[]})");
  EXPECT_EQ(call_method(&get_bms_alarm_info, {"BMS2", "5", "0"}).text(), R"({"total":0, "alarms":[]})");
  EXPECT_EQ(call_method(&get_bms_alarm_info, {"BMS1", "0", "0"}).text(), "") << "page size 0 writes nothing";
  const MethodCall missing = call_method(&get_bms_alarm_info, {"BMS1", "5"});
  // A missing argument is reported in the reply text while the status stays Good.
  EXPECT_TRUE(missing.good());
  EXPECT_EQ(missing.text(), R"({"result":"error"})");
  // The store directory outlives this test but the scratch root does not, so it must not be left
  // pointing there.
  vb::tsdb::set_directory("");
}

namespace {

// A cloud link of two clients whose uploads succeed for "zh_CN" only.
mqtt_ovra2_var_t *const kClient = reinterpret_cast<mqtt_ovra2_var_t *>(0x1000);
// The hooks below are lambdas without captures, so what they record has to live outside them.
std::vector<std::string> g_uploads;

struct FakeCloud {
  // The hooks are copied before any is replaced, and the destructor puts the copy back, so the
  // fake lasts exactly as long as this object.
  FakeCloud() : saved(vb::uaserver::cloud_seams()) {
    g_uploads.clear();
    vb::uaserver::cloud_seams_t &s = vb::uaserver::cloud_seams();
    s.get_mqtt_ovra2_var_by_id = [](const char *id) {
      // An id other than these two gives a null client, which the handler must report as a missing
      // mqtt id.
      return std::strcmp(id, "mqtt_ovra2") == 0 || std::strcmp(id, "mqtt_stactrl") == 0 ? kClient : nullptr;
    };
    s.upload_template_by_dev_no = [](mqtt_ovra2_var_t *c, const char *dev, const char *lang, const char *type) {
      // The call is recorded before its outcome is decided, so failed uploads appear in the list
      // too.
      g_uploads.push_back(std::string("template ") + dev + " " + lang + " " + type);
      return c == kClient && std::strcmp(lang, "zh_CN") == 0 ? 0 : -1;
    };
    s.upload_alarminfo_by_language = [](mqtt_ovra2_var_t *c, const char *lang, const char *type) {
      g_uploads.push_back(std::string("alarms ") + lang + " " + type);
      return c == kClient && std::strcmp(lang, "zh_CN") == 0 ? 0 : -1;
    };
  }
  ~FakeCloud() { vb::uaserver::cloud_seams() = saved; }
  vb::uaserver::cloud_seams_t saved;
};

// The tail of every reply that is not ok. It closes both the info object and the reply, so the
// expected texts are built by putting their opening members in front.
const std::string kInfo =
    R"("info":{"mqtt_id":"must be mqtt_ovra2 or mqtt_stactrl","functionId":"must be Alarmfile or Template",)"
    R"("lang":"must be zh_CN or en_US","dev_no":"When the function is a template, it must exist."}})";

}  // namespace

TEST(UploadTemplateAlarm, RepliesWithTheOutcomeAndTheInfoUnlessOk) {
  // Without the cloud link no client exists.
  EXPECT_EQ(call_method(&report_alarm_and_template, {"mqtt_ovra2", "Template", "zh_CN", "PCS"}).text(),
            R"({"result":"error","message":"mqtt id not exist",)" + kInfo);
  // From here to the end of the test the fake hooks are in place; the call above ran before they
  // were.
  FakeCloud cloud;
  struct Case {
    std::vector<std::string> inputs;
    std::string reply;
  };
  // The two en_US rows reach an upload that fails and give "fail". The last three are turned down
  // before any upload and give "error", each with its own message.
  const std::vector<Case> cases = {
      {{"mqtt_ovra2", "Template", "zh_CN", "PCS"}, R"({"result":"ok","message":""})"},
      {{"mqtt_stactrl", "Alarmfile", "zh_CN", "-"}, R"({"result":"ok","message":""})"},
      {{"mqtt_ovra2", "Template", "en_US", "PCS"}, R"({"result":"fail","message":"upload template fail",)" + kInfo},
      {{"mqtt_ovra2", "Alarmfile", "en_US", "-"}, R"({"result":"fail","message":"upload alarm file fail",)" + kInfo},
      {{"mqtt_x", "Template", "zh_CN", "PCS"}, R"({"result":"error","message":"mqtt id not exist",)" + kInfo},
      {{"mqtt_ovra2", "Other", "zh_CN", "PCS"}, R"({"result":"error","message":"function id error",)" + kInfo},
      {{"mqtt_ovra2", "Template", "zh_CN", ""}, R"({"result":"error","message":"input num error",)" + kInfo},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.inputs[0] + " " + c.inputs[1]);
    const MethodCall m = call_method(&report_alarm_and_template, c.inputs);
    // The status is Good for every outcome, so a client has to read the reply to learn of a
    // failure.
    EXPECT_TRUE(m.good());
    EXPECT_EQ(m.text(), c.reply);
  }
  // Seven cases leave only four uploads, in the order of the table, since the three "error" rows
  // must not reach the cloud link. The alarm uploads carry no device, so the "-" in their rows
  // appears nowhere.
  EXPECT_EQ(g_uploads, (std::vector<std::string>{"template PCS zh_CN LcPost", "alarms zh_CN LcPost",
                                                 "template PCS en_US LcPost", "alarms en_US LcPost"}));
}
