// The template and alarm-file uploads: the queue rebuilt at login (one item
// per file and language, absolute template paths by name, nothing without
// devices, what the record holds left out), drained one file per second in
// order against the fake platform, files that vanished or broke skipped, a
// failed publish retried each second; the single uploads on request (member
// devices, refused languages and member numbers) and the forgetting of the
// record when the broker changes.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_sync.h"
#include "common/file_util.h"
#include "common/json.h"
#include "settings/cabinet.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "cloud_rig.h"

namespace {

using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;
using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

// Two PCS sharing one template, a BMS whose template is an absolute path,
// cells (never uploaded), a device whose template has no translation and
// one without a template.
const char *kDeviceConfig = R"({"dev_class": [
  {"type": "PCS", "devs": [{"no": "PCS1", "template": "pcs_a.json"}, {"no": "PCS2", "template": "pcs_a.json"}]},
  {"type": "BMS", "devs": [{"no": "BMS1", "template": "/app/template/bms_b.json"}, {"no": "BMS2"}]},
  {"type": "CELL", "devs": [{"no": "CELL1", "template": "cell.json"}]},
  {"type": "METER", "devs": [{"no": "M1", "template": "untranslated.json"}]}
]})";

// Gives the 32 hex digits as a string, or an empty string when get_file_md5 fails. A check against
// a file that is missing then fails on unequal text and does not read an unset buffer.
std::string md5_of(const std::string &path) {
  char out[33] = {};
  return get_file_md5(path.c_str(), out) == 0 ? std::string(out) : std::string();
}

// Turns the nullptr of an absent or non-text member into "", because several callers compare the
// result with a std::string, which must not be built from a null pointer. A missing member shows
// up as a plain mismatch.
const char *text_of(const cJSON *o, const char *key) {
  const char *t = vb::json_text(o, key);
  return t != nullptr ? t : "";
}

// The files of a site: device configuration, translated templates, the EMS
// template and the alarm files, and the system language "en_US".
struct TemplateRig : SiteRig {
  // A member, so it is in force before the constructor body runs and for as long as the rig lives.
  // The expected items for the EMS template carry "en_US" because of it; changing it changes those
  // expectations.
  vb::test::ScopedEnv lang{"LANG", "en_US.UTF-8"};

  // Writes the full set of files before a test creates its client. Tests that need another
  // situation overwrite or remove single files afterwards, so this set is the baseline behind
  // counts such as "count=5".
  TemplateRig() {
    spit(root.path(SYNC_DEVICE_CONFIG_FILE), kDeviceConfig);
    // "untranslated.json" is deliberately not written in either language, which is why the meter
    // M1 adds nothing to a queue and gets no answer on request.
    for (const char *l : {"zh_CN", "en_US"}) {
      const std::string dir = root.path(std::string(SYNC_TEMPLATE_DIR) + "/" + l + "/");
      // The language goes into the content so that the two translations have different MD5s. With
      // equal files, a mix-up of zh_CN and en_US in the queue or the record would pass unnoticed.
      spit(dir + "pcs_a.json", std::string(R"({"name": "pcs a", "lang": ")") + l + R"(", "points": [1, 2]})");
      spit(dir + "bms_b.json", std::string(R"({"name": "bms b", "lang": ")") + l + "\"}");
      // Exists in both languages, so a cell's template stays out of the queue because of the
      // device type and not for want of a file.
      spit(dir + "cell.json", R"({"name": "cell"})");
    }
    spit(root.path(SYNC_EMS_TEMPLATE_FILE), R"({"name": "ems"})");
    spit(root.path(SYNC_ALARM_FILE_ZH), R"({"alarms": [{"code": 1, "text": "zh"}]})");
    spit(root.path(SYNC_ALARM_FILE_EN), R"({"alarms": [{"code": 1, "text": "en"}]})");
  }
  // Where a template is looked up: only the name counts, so the configured
  // "/app/template/bms_b.json" is expected at tpl("zh_CN", "bms_b.json") and tpl("en_US",
  // "bms_b.json").
  std::string tpl(const char *lang, const char *name) {
    return root.path(std::string(SYNC_TEMPLATE_DIR) + "/" + lang + "/" + name);
  }
  // One record per client name, so "mqtt_ovra2" and "mqtt_stactrl" can run on the same root and
  // keep separate accounts of what was sent.
  std::string record_file(const char *station) {
    return root.path(std::string(SYNC_RECORD_PREFIX) + station + ".json");
  }
  int log_count(const std::string &needle) { return log.count(vb::LOG_STREAM_PROGRAM, needle); }
};

// The part of a queue item that tells what is sent and from where, held as strings so that whole
// queues compare by value. MD5 and type are left out and checked separately.
struct item_view {
  std::string file, lang, path;
  // The defaulted comparison is what lets EXPECT_EQ compare two vectors of these, order included.
  bool operator==(const item_view &) const = default;
};

// Copies every item whatever the cursor says, so the result also shows items already passed and
// stays valid when the queue is rebuilt.
std::vector<item_view> items_of(const mqtt_ovra2_var_t *v) {
  std::vector<item_view> out;
  for (const sync_upload_item_t &it : v->sync_upload_queue.items) out.push_back({it.filename, it.lang, it.file_path});
  return out;
}

// GoogleTest finds this by argument lookup and prints a readable "file/lang path" when two lists
// differ.
void PrintTo(const item_view &i, std::ostream *os) { *os << i.file << "/" << i.lang << " " << i.path; }

// ---- the queue, without a broker ----

TEST(CloudTemplateQueue, FirstRebuildQueuesEachTranslatedTemplatePerLanguageThenTheEmsTemplate) {
  TemplateRig rig;
  // Both clients work on the same root. Nothing is drained here, so neither leaves a record, and
  // the second list is as complete as the first.
  for (const char *station : {"mqtt_ovra2", "mqtt_stactrl"}) {
    SCOPED_TRACE(station);
    mqtt_ovra2_var_t *v = mqtt_ovra2_client_init(station);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(check_and_upload_templates_and_alarm(v), 0);
    // Order matters: templates in the order of the device configuration, zh_CN before en_US, then
    // the EMS template. PCS1 and PCS2 share pcs_a.json and yield one pair, so the count is 2
    // templates x 2 languages + 1 = 5.
    std::vector<item_view> want = {
        {"pcs_a.json", "zh_CN", rig.tpl("zh_CN", "pcs_a.json")},
        {"pcs_a.json", "en_US", rig.tpl("en_US", "pcs_a.json")},
        {"bms_b.json", "zh_CN", rig.tpl("zh_CN", "bms_b.json")},
        {"bms_b.json", "en_US", rig.tpl("en_US", "bms_b.json")},
        {SYNC_EMS_TEMPLATE_NAME, "en_US", rig.root.path(SYNC_EMS_TEMPLATE_FILE)},
    };
    // Only the station controller adds the alarm file, once per language and after everything
    // else, which makes 7 items.
    if (std::string(station) == "mqtt_stactrl") {
      want.push_back({"alarm_def.json", "zh_CN", rig.root.path(SYNC_ALARM_FILE_ZH)});
      want.push_back({"alarm_def.json", "en_US", rig.root.path(SYNC_ALARM_FILE_EN)});
    }
    EXPECT_EQ(items_of(v), want);
    const sync_upload_queue_t &q = v->sync_upload_queue;
    for (const sync_upload_item_t &it : q.items) {
      // The MD5 is already taken when the queue is built; it is what a later rebuild compares with
      // the record.
      EXPECT_EQ(it.md5, md5_of(it.file_path)) << it.file_path;
      const std::string name = it.filename;
      EXPECT_EQ(it.type, name == "alarm_def.json"         ? SYNC_UPLOAD_TYPE_ALARM
                         : name == SYNC_EMS_TEMPLATE_NAME ? SYNC_UPLOAD_TYPE_EMS_TEMPLATE
                                                          : SYNC_UPLOAD_TYPE_TEMPLATE);
    }
    EXPECT_EQ(q.cursor, 0);
    EXPECT_EQ(q.last_send_ts, 0);
    // A non-empty queue holds the record in memory while it is drained; the next test shows that
    // an empty one does not.
    EXPECT_TRUE(q.record);
    // The log is not cleared between the two clients. Each line is still found exactly once
    // because the counts differ, 5 and 7.
    EXPECT_EQ(rig.log_count("MQTT sync upload queue ready, count=" + std::to_string(want.size()) + ", interval=1s"), 1);
  }
}

TEST(CloudTemplateQueue, WhatTheRecordHoldsIsLeftOutAndNothingQueuedDropsTheRecord) {
  TemplateRig rig;
  // One client serves all cases, so each rebuild must replace the queue the case before it left: 0
  // items, then 2, then 5.
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  // The EMS template is recorded as a bare MD5 string under its name, unlike the templates, which
  // hold an object with one MD5 per language.
  const std::string ems = md5_of(rig.root.path(SYNC_EMS_TEMPLATE_FILE));
  struct {
    const char *name;
    std::string record;  // "" none
    std::vector<item_view> want;
  } cases[] = {
      {"everything recorded",
       R"({"pcs_a.json": {"zh_CN": ")" + md5_of(rig.tpl("zh_CN", "pcs_a.json")) + R"(", "en_US": ")" +
           md5_of(rig.tpl("en_US", "pcs_a.json")) + R"("}, "bms_b.json": {"zh_CN": ")" +
           md5_of(rig.tpl("zh_CN", "bms_b.json")) + R"(", "en_US": ")" + md5_of(rig.tpl("en_US", "bms_b.json")) +
           R"("}, "ems_template_master_config.json": ")" + ems + "\"}",
       {}},
      {"one language missing, one MD5 stale, the EMS template recorded",
       R"({"pcs_a.json": {"zh_CN": ")" + md5_of(rig.tpl("zh_CN", "pcs_a.json")) +
           R"("}, "bms_b.json": {"zh_CN": "00000000000000000000000000000000", "en_US": ")" +
           md5_of(rig.tpl("en_US", "bms_b.json")) + R"("}, "ems_template_master_config.json": ")" + ems + "\"}",
       {{"pcs_a.json", "en_US", rig.tpl("en_US", "pcs_a.json")},
        {"bms_b.json", "zh_CN", rig.tpl("zh_CN", "bms_b.json")}}},
      {"a record that is not JSON counts as empty",
       "{not json",
       {{"pcs_a.json", "zh_CN", rig.tpl("zh_CN", "pcs_a.json")},
        {"pcs_a.json", "en_US", rig.tpl("en_US", "pcs_a.json")},
        {"bms_b.json", "zh_CN", rig.tpl("zh_CN", "bms_b.json")},
        {"bms_b.json", "en_US", rig.tpl("en_US", "bms_b.json")},
        {SYNC_EMS_TEMPLATE_NAME, "en_US", rig.root.path(SYNC_EMS_TEMPLATE_FILE)}}},
  };
  // The second case in numbers: pcs_a.json zh_CN and bms_b.json en_US match their files, as does
  // the EMS template, so of five candidates only the missing pcs_a.json en_US and the stale
  // bms_b.json zh_CN are queued.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(rig.record_file("mqtt_ovra2"), c.record);
    ASSERT_EQ(check_and_upload_templates_and_alarm(v), 0);
    EXPECT_EQ(items_of(v), c.want);
    // The in-memory record exists exactly when something was queued, so the first case must leave
    // it empty even though the record file itself is full.
    EXPECT_EQ(static_cast<bool>(v->sync_upload_queue.record), !c.want.empty());
    EXPECT_EQ(slurp(rig.record_file("mqtt_ovra2")), c.record) << "the rebuild never writes the record";
  }
}

TEST(CloudTemplateQueue, WithoutDevicesNothingIsQueuedNotEvenTheEmsTemplate) {
  TemplateRig rig;
  // The station controller is chosen because it has the longest list: its alarm files must stay
  // out as well when there are no devices.
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_stactrl");
  ASSERT_NE(v, nullptr);
  // Valid JSON without devices is a quiet, normal state. A file that does not parse and a file
  // that is absent both count as a failed read and log one line.
  struct {
    const char *config;  // nullptr: no file
    int fail_logs;       // "MQTT get device config fail"
  } cases[] = {{R"({"dev_class": []})", 0}, {R"({"other": 1})", 0}, {"{broken", 1}, {nullptr, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config != nullptr ? c.config : "no file");
    // The counts below are per case, so lines from the case before must go.
    rig.log.clear();
    if (c.config != nullptr)
      spit(rig.root.path(SYNC_DEVICE_CONFIG_FILE), c.config);
    else
      std::remove(rig.root.path(SYNC_DEVICE_CONFIG_FILE).c_str());
    // Still 0: having nothing to upload is not reported as an error, even when the configuration
    // could not be read.
    ASSERT_EQ(check_and_upload_templates_and_alarm(v), 0);
    EXPECT_EQ(v->sync_upload_queue.count, 0);
    EXPECT_FALSE(v->sync_upload_queue.record);
    EXPECT_EQ(rig.log_count("MQTT get device config fail"), c.fail_logs);
    EXPECT_EQ(rig.log_count("MQTT sync upload queue ready"), 0);
  }
}

TEST(CloudTemplateQueue, MembersDeviceClassesJoinOnlyOutsideSingleCabinetMode) {
  TemplateRig rig;
  // The controller's own device names a template that has no translation, and the EMS template is
  // removed below. Whatever is queued can therefore only come from the members' configuration.
  spit(rig.root.path(SYNC_DEVICE_CONFIG_FILE),
       R"({"dev_class": [{"type": "PCS", "devs": [{"no": "P", "template": "x.json"}]}]})");
  spit(rig.root.path(SYNC_LC_DEVICE_CONFIG_FILE),
       R"({"dev_class": [{"type": "PCS", "devs": [{"no": "LC1.PCS1", "template": "pcs_a.json"}]}]})");
  std::remove(rig.root.path(SYNC_EMS_TEMPLATE_FILE).c_str());
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    // Read anew at each rebuild, since the same client is used for both modes. Mode 0 ignores the
    // members' file and gives 0 items; mode 1 takes in LC1.PCS1 and gives pcs_a.json in two
    // languages, 2 items.
    get_cabinet_info()->ctrl_mode = mode;
    ASSERT_EQ(check_and_upload_templates_and_alarm(v), 0);
    EXPECT_EQ(v->sync_upload_queue.count, mode == 0 ? 0 : 2);
  }
}

TEST(CloudTemplateQueue, PushDeduplicatesByTypeNameAndLanguageAndDoublesFromSixtyFour) {
  // A queue of its own without a client or files: pushing neither opens the path nor checks the
  // MD5 text, so short dummies will do.
  sync_upload_queue_t q;
  ASSERT_EQ(sync_upload_queue_push(&q, SYNC_UPLOAD_TYPE_TEMPLATE, "a.json", "zh_CN", "/p/a", "m"), 0);
  EXPECT_EQ(q.capacity, 64);
  // Same type, name and language as the first push: accepted with 0 but not stored. The path and
  // MD5 play no part in the comparison, and the first entry's values stay.
  ASSERT_EQ(sync_upload_queue_push(&q, SYNC_UPLOAD_TYPE_TEMPLATE, "a.json", "zh_CN", "/other/a", "n"), 0);
  // This push and the next differ from the first in just one part of the key, the language and
  // then the type, and both are stored, giving 3 items.
  ASSERT_EQ(sync_upload_queue_push(&q, SYNC_UPLOAD_TYPE_TEMPLATE, "a.json", "en_US", "/p/a", "m"), 0);
  ASSERT_EQ(sync_upload_queue_push(&q, SYNC_UPLOAD_TYPE_ALARM, "a.json", "zh_CN", "/p/a", "m"), 0);
  ASSERT_EQ(q.count, 3);
  EXPECT_STREQ(q.items[0].file_path, "/p/a");
  // Adds the 62 names t3 to t64, so the count goes from 3 to 65. The 65th item no longer fits into
  // 64 places and doubles the capacity to 128.
  for (int i = 3; i < 65; ++i)
    ASSERT_EQ(sync_upload_queue_push(&q, SYNC_UPLOAD_TYPE_TEMPLATE, ("t" + std::to_string(i)).c_str(), "zh_CN", "/p", "m"),
              0);
  EXPECT_EQ(q.count, 65);
  EXPECT_EQ(q.capacity, 128);
  // A name too long for the item is refused, not cut short, and leaves the queue as it was. A cut
  // name could collide with another one in the duplicate check.
  EXPECT_EQ(sync_upload_queue_push(&q, SYNC_UPLOAD_TYPE_TEMPLATE, std::string(200, 'x').c_str(), "zh_CN", "/p", "m"), -1);
  EXPECT_EQ(q.count, 65);
}

TEST(CloudTemplateQueue, AFailedPublishIsTriedAgainEachSecondAndABrokenFileIsSkipped) {
  TemplateRig rig;
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");  // never connected: every publish fails
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(check_and_upload_templates_and_alarm(v), 0);
  ASSERT_EQ(v->sync_upload_queue.count, 5);
  // The first file vanished, the second no longer parses: both are passed
  // over at once and the third is attempted.
  std::remove(rig.tpl("zh_CN", "pcs_a.json").c_str());
  spit(rig.tpl("en_US", "pcs_a.json"), "{broken");
  // One call handles three items: two are skipped without using up the second, and the attempt on
  // the third ends the call whether or not it succeeds.
  drain_sync_upload_queue(v);
  EXPECT_EQ(rig.log_count("MQTT sync upload skipped, file=pcs_a.json lang=zh_CN"), 1);
  EXPECT_EQ(rig.log_count("MQTT sync upload skipped, file=pcs_a.json lang=en_US"), 1);
  EXPECT_EQ(rig.log_count("MQTT sync upload fail, file=bms_b.json lang=zh_CN, will retry"), 1);
  // The cursor moves past skipped items but stays on the one that failed, so the next try is for
  // the same file and the order is kept.
  EXPECT_EQ(v->sync_upload_queue.cursor, 2);
  // The time is stamped for a failed attempt too. This is what holds the retries to one per
  // second.
  EXPECT_EQ(v->sync_upload_queue.last_send_ts, vb::epoch_s());
  // Once per second, without limit.
  for (int s = 0; s < 4; ++s) {
    // In the first round both calls fall in the second of the attempt above and do nothing, so the
    // count stays 1. In each later round the first call retries and the second is too early: 2, 3,
    // 4. The final advance also makes the drain after the loop due.
    drain_sync_upload_queue(v);
    drain_sync_upload_queue(v);
    EXPECT_EQ(rig.log_count("lang=zh_CN, will retry"), 1 + s);
    rig.clk->advance(1000);
  }
  EXPECT_EQ(v->sync_upload_queue.cursor, 2);
  // Nothing was published, so no record may exist; otherwise the next login would take these files
  // for sent.
  EXPECT_FALSE(exists(rig.record_file("mqtt_ovra2")));
  // Everything left broken: the queue ends.
  for (const char *l : {"zh_CN", "en_US"}) std::remove(rig.tpl(l, "bms_b.json").c_str());
  std::remove(rig.root.path(SYNC_EMS_TEMPLATE_FILE).c_str());
  // The remaining three files are all gone, so a single call skips them and finishes the queue
  // without waiting a second for each.
  drain_sync_upload_queue(v);
  EXPECT_EQ(v->sync_upload_queue.count, 0);
  // The total is the number queued, skipped files included: 5 here although not one was sent.
  EXPECT_EQ(rig.log_count("MQTT sync upload queue finished, total=5"), 1);
}

// ---- against the platform ----

// A client in operation on a broker with the platform; the site's files
// are written before its login.
struct PlatformRig : TemplateRig {
  PlatformSite site;
  // To be asserted first in each test, before platform() is used or a client is started.
  bool up() { return site.up(); }
  Platform &platform() { return *site.platform; }
  // The station-controller client logged in (nullptr when it does not get there).
  mqtt_ovra2_var_t *stactrl() {
    // The settings have to name the broker's port before the client starts, since it connects by
    // them.
    settings_on("mqtt_stactrl", site.broker.port());
    mqtt_ovra2_var_t *v = start("mqtt_stactrl");
    if (v == nullptr) return nullptr;
    pass_start();
    return tick_until(v, OVRA2_HEARTBEAT) ? v : nullptr;
  }
  // A login acknowledged again: the queue is rebuilt.
  bool login_again(mqtt_ovra2_var_t *v) {
    // The platform sends the acknowledgement unasked, and the client takes it as a fresh login
    // although it is already in operation.
    if (!platform().command(R"(respz Login {"seq": 1, "result": 0})")) return false;
    // The message arrives on its own time, so the state is awaited before the tick. A tick too
    // early would run a cycle in the old state, and the queue would not yet be rebuilt.
    if (!vb::test::eventually([&] { return v->ovra2_status == OVRA2_DEVREPORTING; })) return false;
    tick();
    return v->ovra2_status == OVRA2_HEARTBEAT;
  }
};

// What one upload must look like; path names the local file whose content the message has to
// carry.
struct upload_want {
  const char *func, *file, *lang;
  std::string path;
};

// The next upload on kind; its members checked against want.
// exact_seq: nothing else is sent meanwhile, so the counter still stands.
void expect_upload(Platform &p, mqtt_ovra2_var_t *v, const char *kind, const upload_want &want,
                   bool exact_seq = false) {
  // The helper reads the file and the clock as they are now, so it has to be called before the
  // test changes either. A failed ASSERT leaves only this function, and the calling test goes on.
  SCOPED_TRACE(std::string(want.file) + " " + want.lang);
  auto m = p.next(want.func, kind);
  ASSERT_TRUE(m);
  vb::JsonPtr j = vb::test::cloud::strict(m->text);
  ASSERT_TRUE(j) << m->text;
  EXPECT_STREQ(text_of(j.get(), "funcId"), want.func);
  EXPECT_STREQ(text_of(j.get(), "lcSN"), vb::test::cloud::kSn);
  EXPECT_STREQ(text_of(j.get(), "lang"), want.lang);
  EXPECT_STREQ(text_of(j.get(), "file"), want.file);
  const cJSON *seq = cJSON_GetObjectItemCaseSensitive(j.get(), "seq");
  ASSERT_TRUE(cJSON_IsNumber(seq));
  if (exact_seq) {
    EXPECT_EQ(seq->valueint, static_cast<int>(v->seq.load())) << "the current counter, not advanced";
  } else {
    // Other messages may have advanced the counter between the send and this check, so only the
    // upper bound is certain.
    EXPECT_LE(seq->valueint, static_cast<int>(v->seq.load()));
  }
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(j.get(), "time");
  ASSERT_TRUE(cJSON_IsNumber(t));
  // Compared for equality: the clock must still stand in the second in which the message was sent.
  EXPECT_EQ(static_cast<int64_t>(t->valuedouble), vb::epoch_s());
  const bool alarm = std::string(want.func) == "Alarmfile";
  // The content travels under "alarm" or under "template" depending on the function, and the other
  // member must be absent altogether.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), alarm ? "template" : "alarm"), nullptr);
  vb::JsonPtr file = vb::json_load_file(want.path);
  ASSERT_TRUE(file) << want.path;
  // Compares the parsed values, with names case-sensitive, so spacing and member order do not
  // matter.
  EXPECT_TRUE(cJSON_Compare(cJSON_GetObjectItemCaseSensitive(j.get(), alarm ? "alarm" : "template"), file.get(), 1));
}

TEST(CloudTemplateSync, FirstLoginSendsOneFilePerSecondInOrderAndASecondLoginOnlyWhatChanged) {
  PlatformRig rig;
  ASSERT_TRUE(rig.up());
  // Has to be set before the login, so that no send is missed when the times are evaluated below.
  rig.watch("MQTT sync upload ok");
  mqtt_ovra2_var_t *v = rig.in_operation(rig.site.broker);
  ASSERT_NE(v, nullptr);
  Platform &p = rig.platform();
  EXPECT_EQ(rig.log_count("MQTT sync upload queue ready, count=5, interval=1s"), 1);
  const std::vector<upload_want> want = {
      {"Template", "pcs_a.json", "zh_CN", rig.tpl("zh_CN", "pcs_a.json")},
      {"Template", "pcs_a.json", "en_US", rig.tpl("en_US", "pcs_a.json")},
      {"Template", "bms_b.json", "zh_CN", rig.tpl("zh_CN", "bms_b.json")},
      {"Template", "bms_b.json", "en_US", rig.tpl("en_US", "bms_b.json")},
      {"Template", SYNC_EMS_TEMPLATE_NAME, "en_US", rig.root.path(SYNC_EMS_TEMPLATE_FILE)},
  };
  // One tick, one message: if two files went out in a second, the time check of the second one
  // would fail after the following tick.
  for (const upload_want &w : want) {
    rig.tick();
    expect_upload(p, v, "LcPost", w);
  }
  rig.tick(3);
  EXPECT_EQ(p.count("Template", 500), 0);
  const std::vector<int64_t> sent = rig.times_of("MQTT sync upload ok");
  ASSERT_EQ(sent.size(), 5u);
  // Five sends, four gaps, each exactly one second by the client's clock.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], sent[i - 1] + 1);
  EXPECT_EQ(rig.log_count("MQTT sync upload queue finished, total=5"), 1);

  // The record: per language for templates, the MD5 itself for the EMS template.
  vb::JsonPtr record = vb::test::cloud::strict(slurp(rig.record_file("mqtt_ovra2")));
  ASSERT_TRUE(record);
  // For an object this counts the members: pcs_a.json, bms_b.json and the EMS template. The two
  // languages sit one level deeper.
  EXPECT_EQ(cJSON_GetArraySize(record.get()), 3);
  for (const char *f : {"pcs_a.json", "bms_b.json"})
    for (const char *l : {"zh_CN", "en_US"})
      EXPECT_EQ(text_of(cJSON_GetObjectItemCaseSensitive(record.get(), f), l), md5_of(rig.tpl(l, f))) << f << l;
  const cJSON *ems = cJSON_GetObjectItemCaseSensitive(record.get(), SYNC_EMS_TEMPLATE_NAME);
  ASSERT_TRUE(cJSON_IsString(ems));
  EXPECT_EQ(ems->valuestring, md5_of(rig.root.path(SYNC_EMS_TEMPLATE_FILE)));

  // Nothing changed: nothing is queued or sent.
  ASSERT_TRUE(rig.login_again(v));
  rig.tick(3);
  EXPECT_EQ(p.count("Template", 500), 0);
  // Still the single line of the first login: an empty rebuild logs none.
  EXPECT_EQ(rig.log_count("MQTT sync upload queue ready"), 1);

  // One translation changed: that one goes out again.
  spit(rig.tpl("en_US", "bms_b.json"), R"({"name": "bms b", "version": 2})");
  ASSERT_TRUE(rig.login_again(v));
  // The comma in the text keeps a count such as 10 or 15 from matching.
  EXPECT_EQ(rig.log_count("MQTT sync upload queue ready, count=1,"), 1);
  rig.tick();
  expect_upload(p, v, "LcPost", {"Template", "bms_b.json", "en_US", rig.tpl("en_US", "bms_b.json")});
  rig.tick(2);
  EXPECT_EQ(p.count("Template", 500), 0);
  // Read from disk again, as the object parsed above still shows the state after the first login.
  record = vb::test::cloud::strict(slurp(rig.record_file("mqtt_ovra2")));
  ASSERT_TRUE(record);
  EXPECT_EQ(text_of(cJSON_GetObjectItemCaseSensitive(record.get(), "bms_b.json"), "en_US"),
            md5_of(rig.tpl("en_US", "bms_b.json")));
  for (const std::string &b : p.bad()) ADD_FAILURE() << b;
}

TEST(CloudTemplateSync, TheStationControllerAlsoSendsBothAlarmFilesAndSkipsWhatBrokeMeanwhile) {
  PlatformRig rig;
  ASSERT_TRUE(rig.up());
  // Replaces the rig's configuration before the login. One template in two languages, the EMS
  // template and two alarm files again make 5.
  spit(rig.root.path(SYNC_DEVICE_CONFIG_FILE),
       R"({"dev_class": [{"type": "PCS", "devs": [{"no": "P1", "template": "pcs_a.json"}]}]})");
  mqtt_ovra2_var_t *v = rig.stactrl();
  ASSERT_NE(v, nullptr);
  Platform &p = rig.platform();
  EXPECT_EQ(rig.log_count("MQTT sync upload queue ready, count=5,"), 1);
  // The English template vanished before its turn: the EMS template follows at once.
  std::remove(rig.tpl("en_US", "pcs_a.json").c_str());
  const std::vector<upload_want> want = {
      {"Template", "pcs_a.json", "zh_CN", rig.tpl("zh_CN", "pcs_a.json")},
      {"Template", SYNC_EMS_TEMPLATE_NAME, "en_US", rig.root.path(SYNC_EMS_TEMPLATE_FILE)},
      {"Alarmfile", "alarm_def.json", "zh_CN", rig.root.path(SYNC_ALARM_FILE_ZH)},
      {"Alarmfile", "alarm_def.json", "en_US", rig.root.path(SYNC_ALARM_FILE_EN)},
  };
  // Five items are queued but four ticks suffice: the second tick passes over the vanished en_US
  // file and sends the EMS template in the same second.
  for (const upload_want &w : want) {
    rig.tick();
    expect_upload(p, v, "LcPost", w);
  }
  rig.tick(2);
  EXPECT_EQ(p.count("Template", 300) + p.count("Alarmfile", 300), 0);
  EXPECT_EQ(rig.log_count("MQTT sync upload skipped, file=pcs_a.json lang=en_US"), 1);
  vb::JsonPtr record = vb::test::cloud::strict(slurp(rig.record_file("mqtt_stactrl")));
  ASSERT_TRUE(record);
  const cJSON *pcs = cJSON_GetObjectItemCaseSensitive(record.get(), "pcs_a.json");
  // Because it is not recorded, the file is queued again at a later login once it is back.
  EXPECT_EQ(cJSON_GetArraySize(pcs), 1) << "the skipped file is not recorded";
  for (const char *l : {"zh_CN", "en_US"})
    EXPECT_EQ(text_of(cJSON_GetObjectItemCaseSensitive(record.get(), "alarm_def.json"), l),
              md5_of(rig.root.path(l[0] == 'z' ? SYNC_ALARM_FILE_ZH : SYNC_ALARM_FILE_EN)));
  EXPECT_FALSE(exists(rig.record_file("mqtt_ovra2")));
}

TEST(CloudTemplateSync, GetRequestsAnswerOnGetRespAndRefusedOnesGoUnanswered) {
  PlatformRig rig;
  ASSERT_TRUE(rig.up());
  // "LC1.PCS1" means device PCS1 in the configuration of member LC1. Its template path is
  // absolute, and again only the name lc_pcs.json is used.
  spit(rig.root.path("/app/config/lc_devs/LC1/device_config.json"),
       R"({"dev_class": [{"type": "PCS", "devs": [{"no": "PCS1", "template": "/x/lc_pcs.json"}]}]})");
  // Only the English translation exists, which makes the same device answerable in en_US and
  // refused in zh_CN.
  spit(rig.tpl("en_US", "lc_pcs.json"), R"({"name": "member pcs"})");
  // Known content for the check at the end. The login does fill the queue, but this test never
  // ticks the clock afterwards, so no queued upload is sent and the record is not written from
  // there.
  spit(rig.record_file("mqtt_ovra2"), "{}");
  mqtt_ovra2_var_t *v = rig.in_operation(rig.site.broker);
  ASSERT_NE(v, nullptr);
  Platform &p = rig.platform();
  p.forget();
  // A recognisable value: the answers must carry 500, the client's own counter, and not the seq of
  // the request.
  v->seq = 500;
  // Requests that give nothing, each followed by one that is answered: the
  // answer must be the first message that arrives.
  const char *refused[] = {
      R"({"seq": 9, "info": {"dev_no": "PCS1", "lang": "fr_FR"}})",
      R"({"seq": 9, "info": {"dev_no": "PCS1", "lang": ""}})",
      R"({"seq": 9, "info": {"dev_no": "PCS1"}})",
      R"({"seq": 9, "info": {"dev_no": "", "lang": "zh_CN"}})",
      R"({"seq": 9, "info": {"dev_no": 7, "lang": "zh_CN"}})",
      R"({"seq": 9, "info": {"dev_no": "NOPE", "lang": "zh_CN"}})",
      R"({"seq": 9, "info": {"dev_no": "BMS2", "lang": "zh_CN"}})",
      R"({"seq": 9, "info": {"dev_no": "M1", "lang": "zh_CN"}})",
      R"({"seq": 9, "info": {"dev_no": "LC1/...PCS1", "lang": "en_US"}})",
      R"({"seq": 9, "info": {"dev_no": "/.PCS1", "lang": "en_US"}})",
      R"({"seq": 9, "info": {"dev_no": "...PCS1", "lang": "en_US"}})",
      R"({"seq": 9, "info": {"dev_no": ".PCS1", "lang": "en_US"}})",
      R"({"seq": 9, "info": {"dev_no": "LC1.PCS1", "lang": "zh_CN"}})",
      R"({"seq": 9})",
  };
  // Among the refused: languages outside the known ones, BMS2 without a template, M1 without a
  // translation, and member numbers with a slash or a leading dot, which must not become part of a
  // folder path.
  for (const char *r : refused) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(p.command(std::string("get Template ") + r));
    // The answered request acts as a marker. Commands are handled in order, so an answer to the
    // refused one would arrive first and fail the check, and no timeout has to be waited out for
    // each case.
    ASSERT_TRUE(p.command(R"(get Template {"seq": 31, "info": {"dev_no": "LC1.PCS1", "lang": "en_US"}})"));
    expect_upload(p, v, "GetResp", {"Template", "lc_pcs.json", "en_US", rig.tpl("en_US", "lc_pcs.json")}, true);
  }
  // All those answers used the counter without advancing it.
  EXPECT_EQ(v->seq.load(), 500u);
  // A device of this controller, compressed request.
  ASSERT_TRUE(p.command(R"(getz Template {"seq": 32, "info": {"dev_no": "BMS1", "lang": "zh_CN"}})"));
  expect_upload(p, v, "GetResp", {"Template", "bms_b.json", "zh_CN", rig.tpl("zh_CN", "bms_b.json")}, true);
  // Alarm files.
  for (const char *r : {R"({"seq": 9, "info": {"lang": "de_DE"}})", R"({"seq": 9, "info": {}})", R"({"seq": 9})"}) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(p.command(std::string("get Alarmfile ") + r));
    ASSERT_TRUE(p.command(R"(get Alarmfile {"seq": 33, "info": {"lang": "zh_CN"}})"));
    expect_upload(p, v, "GetResp", {"Alarmfile", "alarm_def.json", "zh_CN", rig.root.path(SYNC_ALARM_FILE_ZH)}, true);
  }
  // The first count waits 500 ms for stragglers of both kinds, so the second need not wait again.
  EXPECT_EQ(p.count("Template", 500, "GetResp") + p.count("Alarmfile", 0, "GetResp"), 0);
  EXPECT_EQ(slurp(rig.record_file("mqtt_ovra2")), "{}") << "requests leave the record alone";
  for (const std::string &b : p.bad()) ADD_FAILURE() << b;
}

TEST(CloudTemplateSync, TheWebUiPushGoesOutAsLcPost) {
  PlatformRig rig;
  ASSERT_TRUE(rig.up());
  // Makes the English alarm upload fail below on a missing file, while zh_CN still works.
  std::remove(rig.root.path(SYNC_ALARM_FILE_EN).c_str());
  spit(rig.record_file("mqtt_ovra2"), "{}");
  mqtt_ovra2_var_t *v = rig.in_operation(rig.site.broker);
  ASSERT_NE(v, nullptr);
  Platform &p = rig.platform();
  p.forget();
  // Called directly and without a tick: these uploads go out at once and bypass the queue and its
  // one-second pace. PCS2 shares its template with PCS1, so the file is pcs_a.json.
  EXPECT_EQ(upload_template_by_dev_no(v, "PCS2", "en_US", "LcPost"), 0);
  expect_upload(p, v, "LcPost", {"Template", "pcs_a.json", "en_US", rig.tpl("en_US", "pcs_a.json")}, true);
  EXPECT_EQ(upload_alarminfo_by_language(v, "zh_CN", "LcPost"), 0);
  expect_upload(p, v, "LcPost", {"Alarmfile", "alarm_def.json", "zh_CN", rig.root.path(SYNC_ALARM_FILE_ZH)}, true);

  // Refusals, and a missing alarm file said in the log.
  struct {
    const char *dev_no, *lang, *kind;
  } refused[] = {
      {"PCS1", "EN", "LcPost"},     {"PCS1", nullptr, "LcPost"},      {"PCS1", "zh_CN", "Lc/Post"},
      {"CELL9", "zh_CN", "LcPost"}, {"../x.PCS1", "zh_CN", "LcPost"}, {"a/b.PCS1", "zh_CN", "LcPost"},
      {"..", "zh_CN", "LcPost"},    {".", "zh_CN", "LcPost"},         {nullptr, "zh_CN", "LcPost"},
  };
  for (const auto &r : refused) {
    // The null entries are replaced by a word, since a std::string must not be joined with a null
    // pointer.
    SCOPED_TRACE(std::string(r.dev_no ? r.dev_no : "null") + " " + (r.lang ? r.lang : "null") + " " + r.kind);
    EXPECT_EQ(upload_template_by_dev_no(v, r.dev_no, r.lang, r.kind), -1);
  }
  EXPECT_EQ(upload_alarminfo_by_language(v, "en_US", "LcPost"), -1);
  EXPECT_EQ(rig.log_count("MQTT upload alarm file , file " + rig.root.path(SYNC_ALARM_FILE_EN) + " not exist"), 1);
  EXPECT_EQ(upload_alarminfo_by_language(v, "../zh_CN", "LcPost"), -1);
  EXPECT_EQ(upload_template_by_dev_no(nullptr, "PCS1", "zh_CN", "LcPost"), -1);
  // Shows that the refused calls also sent nothing, beyond returning -1.
  EXPECT_EQ(p.count("Template", 500) + p.count("Alarmfile", 0), 0);
}

// ---- forgetting the record ----

TEST(CloudTemplateRecord, ANewBrokerHostOrPortDeletesTheRecord) {
  TemplateRig rig;
  const char *kOld = R"({"host": "10.0.0.1", "port": 1883, "reportInterval": 60})";
  // rc is 0 only when a record was really deleted and -1 in every other case, be it no change,
  // unusable settings or no record. An old host or port that is absent counts as changed; a new
  // one must be a non-empty text and a whole, non-zero number.
  struct {
    const char *name, *station;
    const char *current;  // nullptr: no settings file
    const char *update;
    bool record;  // the record file exists before
    int rc;
  } cases[] = {
      {"new port", "mqtt_ovra2", kOld, R"({"host": "10.0.0.1", "port": 1884})", true, 0},
      {"new host", "mqtt_ovra2", kOld, R"({"host": "10.0.0.2", "port": 1883})", true, 0},
      {"same host and port", "mqtt_ovra2", kOld, R"({"host": "10.0.0.1", "port": 1883, "tls": 1})", true, -1},
      {"no port before", "mqtt_ovra2", R"({"host": "10.0.0.1"})", R"({"host": "10.0.0.1", "port": 1883})", true, 0},
      {"no host before", "mqtt_ovra2", R"({"port": 1883})", R"({"host": "10.0.0.1", "port": 1883})", true, 0},
      {"first settings file", "mqtt_ovra2", nullptr, R"({"host": "10.0.0.1", "port": 1884})", true, -1},
      {"settings not JSON", "mqtt_ovra2", "{broken", R"({"host": "10.0.0.1", "port": 1884})", true, -1},
      {"new host empty", "mqtt_ovra2", kOld, R"({"host": "", "port": 1884})", true, -1},
      {"new host missing", "mqtt_ovra2", kOld, R"({"port": 1884})", true, -1},
      {"new port zero", "mqtt_ovra2", kOld, R"({"host": "10.0.0.2", "port": 0})", true, -1},
      {"new port a text", "mqtt_ovra2", kOld, R"({"host": "10.0.0.2", "port": "1884"})", true, -1},
      {"new port not whole", "mqtt_ovra2", kOld, R"({"host": "10.0.0.2", "port": 1884.5})", true, -1},
      {"no record to delete", "mqtt_ovra2", kOld, R"({"host": "10.0.0.1", "port": 1884})", false, -1},
      {"station controller", "mqtt_stactrl", kOld, R"({"host": "10.0.0.1", "port": 1884})", true, 0},
      {"unknown client", "mqtt_other", kOld, R"({"host": "10.0.0.1", "port": 1884})", true, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string station = c.station;
    const std::string other = station == "mqtt_ovra2" ? "mqtt_stactrl" : "mqtt_ovra2";
    const std::string settings = rig.root.path(station == "mqtt_stactrl" ? MQTT_STACTRL_CFG_FILE : MQTT_OVRA2_CFG_FILE);
    // Both settings files go before each case, so that "first settings file" does not find the one
    // a former case wrote.
    std::remove(rig.root.path(MQTT_OVRA2_CFG_FILE).c_str());
    std::remove(rig.root.path(MQTT_STACTRL_CFG_FILE).c_str());
    if (c.current != nullptr) spit(station == "mqtt_other" ? rig.root.path(MQTT_OVRA2_CFG_FILE) : settings, c.current);
    const std::string record = rig.record_file(c.station);
    std::remove(record.c_str());
    // Only the existence of the file matters here; its content is never compared.
    if (c.record) spit(record, R"({"a.json": {"zh_CN": "0123"}})");
    // A bystander that must survive. For "mqtt_other" it is the record of "mqtt_ovra2", so an
    // unknown name must not fall back to a known client.
    spit(rig.record_file(other.c_str()), "{}");
    vb::JsonPtr update(cJSON_Parse(c.update));
    ASSERT_TRUE(update);
    EXPECT_EQ(check_and_clear_upload_record(c.station, update.get()), c.rc);
    // The record is left only if it was there and the call did not report a deletion, which ties
    // the return value to what happened on disk.
    EXPECT_EQ(exists(record), c.record && c.rc != 0);
    EXPECT_TRUE(exists(rig.record_file(other.c_str()))) << "the other client's record stays";
    // The check only reads the current settings; storing the new ones is not its task, so the file
    // must be unchanged.
    if (c.current != nullptr) {
      EXPECT_EQ(slurp(station == "mqtt_other" ? rig.root.path(MQTT_OVRA2_CFG_FILE) : settings), c.current);
    }
  }
  EXPECT_EQ(check_and_clear_upload_record(nullptr, nullptr), -1);
}

}  // namespace
