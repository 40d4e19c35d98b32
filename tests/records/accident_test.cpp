// The accident recorder on a scratch data disk, the injected clock and
// history rows stored as the history backend stores them: the package of a
// record whose window is over, its CSV and description as other tools read
// them, the packing switch, the restart, the order of offers and the
// deletion the platform's clear asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "records/accident.h"
#include "records/accident_rule.h"
#include "records/accident_upload.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "records/tsdb/tsdb.h"
#include "records/data_disk.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::utc_ms;

// disk_path hands out a pointer into this string, so it has to outlive the recorder's threads;
// SetUp assigns it before any of them starts.
std::string g_disk;
const char *disk_path(int *) { return g_disk.c_str(); }

// The serial number the environment supplies; the CSV of the "EMS" device is named after it.
constexpr const char *kSn = "SN0042";

// A newline at the very end adds no empty last line, so the size is the number of rows.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The "EMS" tag of the process's tag database (made once, shared by the
// tests of this program).
tag_t *ems_tag(const char *name) {
  vantor_bridge_t *var = vb::tagdb::make_root();
  const std::string key = std::string("EMS.") + name;
  // The full name is looked up first, so repeated calls return the same tag and add no duplicate.
  if (tag_t *t = var->tag_map_hash.find(key)) return t;
  // The device may exist without this tag, so it is searched for by name, and a channel and device
  // are made only when none is found.
  device_t *ems = nullptr;
  for (std::size_t c = 0; c < var->channels.size() && ems == nullptr; ++c)
    for (std::size_t d = 0; d < var->channels[c]->devs.size(); ++d)
      if (std::string(var->channels[c]->devs[d]->no) == "EMS") ems = var->channels[c]->devs[d];
  if (ems == nullptr) ems = vb::tagdb::add_device(vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_NONE), "EMS");
  return vb::tagdb::add_tag(ems, name, TYPE_TAG_INT, vb::tagdb::tag_list::rw);
}
// Writes straight into the read cache, so the value is there for the next reader without any
// device.
void set_ems(const char *name, int v) { ems_tag(name)->read_cache.set_int(v); }

// Built through cJSON rather than as text, so a name with quotes or backslashes is escaped
// properly. The id 77 differs from the rule's index 0, which lets the package test tell the two
// apart.
void install_rule(const std::string &name) {
  cJSON *root = cJSON_CreateObject();
  cJSON *result = cJSON_AddArrayToObject(root, "result");
  cJSON *rule = cJSON_CreateObject();
  cJSON_AddNumberToObject(rule, "id", 77);
  cJSON_AddStringToObject(rule, "name", name.c_str());
  cJSON_AddNumberToObject(rule, "timeBefore", 2);
  cJSON_AddNumberToObject(rule, "timeAfter", 3);
  cJSON_AddStringToObject(rule, "rule", "1001");
  // From here root owns the rule through the array, so the one cJSON_Delete below frees
  // everything.
  cJSON_AddItemToArray(result, rule);
  ASSERT_EQ(deal_accident_rule_config(root), 0);
  cJSON_Delete(root);
}

// A copy of the fields the tests compare, so they can be checked without the lock and after the
// recorder has changed or removed the record.
struct record_view {
  int code_id;
  int64_t taos_timeid;
  ACCIDENT_PACK pack;
  ACCIDENT_CLOUD cloud;
  std::string md5;
};
// The records in list order (newest first).
std::vector<record_view> records() {
  std::vector<record_view> out;
  // Held for the whole walk, since "accident" may change the list meanwhile.
  std::shared_lock lk(accident_dispose_rwlock);
  // The list is circular and its head is not a record, so coming back to the head ends the walk.
  // list_entry gets from the link inside a record to the record itself.
  for (list_head *p = Accident_dispose.next; p != &Accident_dispose; p = p->next) {
    const auto *r = list_entry(p, Accident_dispose_t, Accident_queue);
    out.push_back({r->code_id, r->taos_timeid, r->pack, r->cloud, r->md5});
  }
  return out;
}

class Accident : public ::testing::Test {
 protected:
  void SetUp() override {
    // The disk and the seam must be in place before a test starts the recorder, which looks for
    // its disk at the start.
    g_disk = vb::test::mount_data_disk(root);
    vb::tsdb::set_directory("");
    vb::records::records_seams().get_disk_path = disk_path;
    set_ems("Accident_en", 1);
    set_ems("Accident_tgi", 5);
    install_rule("plain");

    channel_t *chan = vb::tagdb::add_channel(plan.get(), "COM1", PROTOCOL_TYPE_NONE);
    // The slash cannot stand in a file name; the package holds this device's values as PCS_1.csv.
    device_t *pcs = vb::tagdb::add_device(chan, "PCS/1");
    for (const char *n : {"P", "Q", "R", "Off"})
      vb::tagdb::add_tag(pcs, n, TYPE_TAG_FLOAT)->history_type = HISTORY_TYPE_CHANGE;
    vb::tagdb::add_tag(pcs, "SetP", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw)->history_type = HISTORY_TYPE_PERIOD;
    // Index 3 is "Off", the fourth read-only tag added above. With its history off it gets no
    // column in the CSV.
    pcs->ro_tags[3]->history_type = HISTORY_TYPE_OFF;
    device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(plan.get(), "EMS", PROTOCOL_TYPE_NONE), "EMS");
    vb::tagdb::add_tag(ems, "Soc", TYPE_TAG_FLOAT)->history_type = HISTORY_TYPE_BOTH;
    // 10:00 UTC, which is 11:00 local in the zone set below.
    clk->set_epoch_ms(utc_ms(2026, 3, 10, 10, 0, 0));
  }
  // The threads are stopped before the seams go back to their defaults, so none of them sees the
  // functions change while it runs.
  void TearDown() override {
    vb::records::accident_event_stop();
    vb::records::accident_upload_stop();
    vb::records::accident_stop();
    vb::records::records_seams() = vb::records::default_records_seams();
  }

  // Rows of one tag's history table, made as the history backend makes it.
  void history(const char *dev, const char *tag, const std::vector<std::pair<int64_t, std::string>> &rows) {
    // The rows are written through a connection of its own, closed at the end, before the recorder
    // reads them.
    TAOS *t = taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(t, nullptr);
    taos_free_result(taos_query(t, "CREATE DATABASE IF NOT EXISTS opchistory"));
    ASSERT_EQ(taos_select_db(t, "opchistory"), 0);
    // One parent table per device and under it one child table per tag. The child is created from
    // the parent, so the parent has to exist first.
    const std::string stable = vb::tsdb::table_name(dev);
    ASSERT_EQ(tdengine_create_table(t, stable.c_str(), 0), 0);
    const std::string table = vb::tsdb::table_name(vb::tsdb::child_table_name(dev, tag), 94);
    TAOS_RES *r = taos_query(t, ("CREATE TABLE IF NOT EXISTS " + table + " USING " + stable + " TAGS ('" + dev +
                                 "." + tag + "')")
                                    .c_str());
    ASSERT_EQ(taos_errno(r), 0) << taos_errstr(r);
    taos_free_result(r);
    std::vector<vb::tsdb::Row> out;
    // Every row is a time in milliseconds, the integer 1 and the value as text; the tests choose
    // the text, the recorder formats it again for the CSV.
    for (const auto &[ms, text] : rows) out.push_back({ms, int64_t{1}, text});
    ASSERT_EQ(vb::tsdb::append(t, table, out), 0);
    taos_close(t);
  }

  // Waits until the thread sleeps, which means that its start is done; only then is
  // accident_dispose_en checked and the clock free to move.
  void start() {
    ASSERT_EQ(vb::records::accident_start(plan.get()), 0);
    ASSERT_TRUE(clk->wait_for_sleepers(1));
    ASSERT_EQ(accident_dispose_en.load(), 1);
  }
  // Moves the clock on by ms and lets "accident" run the tick that falls due.
  void run(int64_t ms) {
    clk->advance(ms);
    // The thread sleeping again shows that the tick is finished, so the caller can look at records
    // and files without polling.
    ASSERT_TRUE(clk->wait_for_sleepers(1));
  }
  // Time id and code id together make the file name, for example "<time id>_0.tar.gz" for rule 0.
  std::string package(const record_view &r) const {
    return g_disk + "/accident/" + std::to_string(r.taos_timeid) + "_" + std::to_string(r.code_id) + ".tar.gz";
  }
  // Unpacks the package into a folder of its own; its path.
  std::string unpack(const record_view &r) {
    // The folder is named by time id alone, so records unpacked in one test need different time
    // ids.
    const std::string dir = root.path("/unpacked" + std::to_string(r.taos_timeid));
    mkdir(dir.c_str(), 0755);
    int status = -1;
    vb::test::run_capture({"tar", "-xzf", package(r), "-C", dir}, &status);
    EXPECT_EQ(status, 0);
    return dir;
  }
  // The script reads arg as sys.argv[1]. What print adds stays in the result, which is why the
  // expected texts end in a newline.
  std::string python(const char *script, const std::string &arg) {
    int status = -1;
    const std::string out = vb::test::run_capture({"python3", "-c", script, arg}, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  // A foreign CSV reader takes the file apart, so quoting and line ends are tested too. Cells come
  // back joined by '|'.
  std::vector<std::string> csv_rows(const std::string &file) {
    return lines_of(python(
        "import csv,sys\n"
        "with open(sys.argv[1], newline='') as f:\n"
        "    for r in csv.reader(f): print('|'.join(r))\n",
        file));
  }
  // expr is a Python expression over d, the parsed file. Several values separated by commas are
  // printed with one space between them.
  std::string json_field(const std::string &file, const char *expr) {
    const std::string script = std::string("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(") + expr + ")\n";
    return python(script.c_str(), file);
  }

  // POSIX notation: local time is one hour ahead of UTC, without summer time, so 09:00 UTC is
  // written as 10:00.
  vb::test::ScopedTimeZone tz{"CET-1"};
  vb::test::TempRoot root;
  vb::test::ScopedEnv sn{"VANTOR_BOARD_SN", kSn};
  vb::ScopedManualClock clk;
  std::unique_ptr<vantor_bridge_t> plan = std::make_unique<vantor_bridge_t>();
};

TEST_F(Accident, PackageAfterTheWindowHoldsEverySecondsValuesReadableByOtherTools) {
  // Quotes and a backslash have to survive the escaping in accident.json; the info field is
  // compared with this name below.
  const std::string name = "Over \"temp\" \\ ok";
  install_rule(name);
  // P: a value every second from 09:57 (UTC 08:57) to 10:04, one more late
  // in 10:00:05; Q: one value long before; R: none at all.
  std::vector<std::pair<int64_t, std::string>> p;
  // The start of the window in UTC: 10:00 local less the two minutes before is 09:58 local, 08:58
  // UTC.
  const int64_t t0 = utc_ms(2026, 3, 10, 8, 58, 0);
  // Second s after the window's start has the value 100 + s, so a cell tells which second it was
  // taken from: 100 at 09:58:00, 400 at 10:03:00.
  for (int64_t s = -60; s <= 360; ++s) p.push_back({t0 + s * 1000, std::to_string(100 + s)});
  // Second 125 already has 225 at its beginning. This later value within the same second is the
  // one the row must show.
  p.push_back({t0 + 125 * 1000 + 700, "999.125"});
  history("PCS/1", "P", p);
  // An hour before the window and never repeated: the last known value has to be carried into
  // every row.
  history("PCS/1", "Q", {{t0 - 3600 * 1000, "7.5"}});
  // Begins one second into the window, so the first row is still NULL and the second, at 5 s,
  // shows 55.
  history("EMS", "Soc", {{t0 + 1000, "55"}});
  clk->set_epoch_ms(utc_ms(2026, 3, 10, 9, 0, 0));  // 10:00:00 local
  start();
  ASSERT_EQ(accident_record_api(0, 2, 3), 0);
  ASSERT_EQ(records().size(), 1u);
  const int64_t id = records()[0].taos_timeid;
  // The time id is the moment of the trigger in milliseconds.
  EXPECT_EQ(id, utc_ms(2026, 3, 10, 9, 0, 0));

  // The window ends at 10:03:00, and a tick at exactly that time does not pack yet; the one a
  // second later does.
  run(180000);  // 10:03:00: the window is not yet over
  EXPECT_EQ(records()[0].pack, PACK_NON);
  run(1000);
  const record_view r = records()[0];
  ASSERT_EQ(r.pack, PACK_END);
  EXPECT_EQ(r.cloud, CLOUD_UP);
  EXPECT_EQ(package(r), g_disk + "/accident/" + std::to_string(id) + "_0.tar.gz");

  int status = -1;
  std::vector<std::string> members = lines_of(vb::test::run_capture({"tar", "-tzf", package(r)}, &status));
  EXPECT_EQ(status, 0);
  // The order of members in the archive does not matter, so they are sorted before the comparison.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"./", "./PCS_1.csv", std::string("./") + kSn + ".csv",
                                               "./accident.json"}));
  const std::string md5sum = vb::test::run_capture({"md5sum", package(r)}, &status);
  // md5sum prints the 32 digits first and the path after them.
  EXPECT_EQ(md5sum.substr(0, 32), r.md5);
  EXPECT_EQ(r.md5.size(), 32u);
  struct stat st {};
  EXPECT_NE(stat((g_disk + "/accident/tmp").c_str(), &st), 0);  // the work directory is gone

  const std::string dir = unpack(r);
  const std::vector<std::string> rows = csv_rows(dir + "/PCS_1.csv");
  // 300 seconds in steps of 5 give 61 rows with both ends counted, and the header makes 62.
  ASSERT_EQ(rows.size(), 62u);
  // The writable SetP comes ahead of the read-only tags although it was added last, and "Off" is
  // missing.
  EXPECT_EQ(rows[0], "collectTime|SetP|P|Q|R");
  for (int n = 0; n <= 60; ++n) {
    const int s = 5 * n;
    char time[32];
    // Carries minutes past 59 into the hour: n = 25 gives s = 125, minute 58 + 2 = 60, so the row
    // reads 10:00:05.
    std::snprintf(time, sizeof time, "2026-03-10 %02d:%02d:%02d", 9 + (58 + s / 60) / 60, (58 + s / 60) % 60, s % 60);
    char p_cell[32];
    // Values are written with five decimals, so 100 becomes "100.00000".
    std::snprintf(p_cell, sizeof p_cell, "%.5f", s == 125 ? 999.125 : 100.0 + s);
    EXPECT_EQ(rows[static_cast<std::size_t>(n) + 1], std::string(time) + "|NULL|" + p_cell + "|7.50000|NULL") << n;
  }
  const std::vector<std::string> ems = csv_rows(dir + "/" + kSn + ".csv");
  ASSERT_EQ(ems.size(), 62u);
  EXPECT_EQ(ems[1], "2026-03-10 09:58:00|NULL");
  EXPECT_EQ(ems[2], "2026-03-10 09:58:05|55.00000");

  const std::string json = dir + "/accident.json";
  EXPECT_EQ(json_field(json, "d['info']"), name + "\n");
  // The id is the rule's index 0 handed to accident_record_api, not the 77 of the configuration.
  EXPECT_EQ(json_field(json, "d['id'], d['granularity']"), "0 5\n");
  EXPECT_EQ(json_field(json, "d['time']['startTime'], '/', d['time']['triggerTime'], '/', d['time']['endTime']"),
            "2026-03-10 09:58:00 / 2026-03-10 10:00:00 / 2026-03-10 10:03:00\n");
  // The file ends with the closing brace, with no newline or zero byte after it.
  EXPECT_EQ(vb::test::slurp(json).back(), '}');
}

TEST_F(Accident, StepIsTheTagClampedToOneAndThirtySeconds) {
  struct step_case {
    int tag;
    // The window is 120 seconds: a step of 1 gives 121 rows and a step of 30 gives 5, each plus
    // the header.
    std::size_t rows;  // of a two-minute window, header included
    int step;          // seconds between two rows
  };
  // Cuts hour, minute and second out of "2026-03-10 09:58:05" at offsets 11, 14 and 17 and turns
  // them into seconds of the day.
  const auto seconds_of = [](const std::string &row) {
    return std::stoi(row.substr(11, 2)) * 3600 + std::stoi(row.substr(14, 2)) * 60 + std::stoi(row.substr(17, 2));
  };
  for (const step_case &c : {step_case{0, 1 + 121, 1}, step_case{45, 1 + 5, 30}, step_case{-3, 1 + 121, 1},
                             step_case{30, 1 + 5, 30}}) {
    SCOPED_TRACE(c.tag);
    set_ems("Accident_tgi", c.tag);
    start();
    ASSERT_EQ(accident_record_api(0, 1, 1), 0);
    // One second past the minute after the trigger, when the window is over.
    run(61000);
    // Records of earlier rounds may be listed as well; the newest comes first, so index 0 is this
    // round's.
    const record_view r = records()[0];
    ASSERT_EQ(r.pack, PACK_END);
    const std::string dir = unpack(r);
    const std::vector<std::string> rows = lines_of(vb::test::slurp(dir + "/PCS_1.csv"));
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(seconds_of(rows[2]) - seconds_of(rows[1]), c.step);
    EXPECT_EQ(seconds_of(rows.back()) - seconds_of(rows[1]), 120);
    // The description carries the tag as it was set, not the clamped step: 45 is written although
    // the rows are 30 seconds apart.
    EXPECT_EQ(json_field(dir + "/accident.json", "d['granularity'], d['info']"), std::to_string(c.tag) + " plain\n");
    vb::records::accident_stop();
    // Together with the 61 seconds above this gives the next round a later time id, and so a
    // folder and a package of its own.
    clk->advance(1000);
  }
}

TEST_F(Accident, SwitchOffKeepsRecordsUnpackedAndOnPacksEveryDueOne) {
  set_ems("Accident_en", 0);
  start();
  ASSERT_EQ(accident_record_api(0, 0, 1), 0);
  run(1000);
  ASSERT_EQ(accident_record_api(1, 0, 1), 0);
  // Both windows are long over by now, so only the switch keeps the records from being packed.
  run(120000);
  for (const record_view &r : records()) {
    EXPECT_EQ(r.pack, PACK_NON);
    struct stat st {};
    EXPECT_NE(stat(package(r).c_str(), &st), 0);
  }
  set_ems("Accident_en", 1);
  // A single advance after switching on has to bring both packages, the older record as well as
  // the newer.
  run(1000);
  const std::vector<record_view> rs = records();
  ASSERT_EQ(rs.size(), 2u);
  for (const record_view &r : rs) {
    EXPECT_EQ(r.pack, PACK_END);
    struct stat st {};
    EXPECT_EQ(stat(package(r).c_str(), &st), 0);
  }
}

TEST_F(Accident, RestartBringsRecordsBackAndTheNewerIsOfferedFirst) {
  start();
  EXPECT_EQ(accident_get_clould_api(), nullptr);  // nothing packed yet
  // With no minutes before or after, the window ends at the trigger and the record is packed a
  // second later.
  ASSERT_EQ(accident_record_api(3, 0, 0), 0);
  run(1000);
  ASSERT_EQ(accident_record_api(4, 0, 0), 0);
  run(1000);
  ASSERT_EQ(records().size(), 2u);
  Accident_dispose_t *offered = accident_get_clould_api();
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->code_id, 4);  // the newer
  EXPECT_EQ(records()[0].cloud, CLOUD_RUN);
  // Copied while the newer record is on offer, so the restart can be seen to keep ids and md5 but
  // reset that offer.
  const std::vector<record_view> before = records();

  vb::records::accident_stop();
  EXPECT_EQ(accident_get_clould_api(), nullptr);  // recorder off
  // The list is filled again from what was stored; both records return packed, with nothing
  // recorded anew.
  start();
  const std::vector<record_view> after = records();
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].taos_timeid, before[i].taos_timeid);
    EXPECT_EQ(after[i].code_id, before[i].code_id);
    EXPECT_EQ(after[i].pack, PACK_END);
    EXPECT_EQ(after[i].cloud, CLOUD_UP);  // the offered one is ready again
    EXPECT_EQ(after[i].md5, before[i].md5);
  }
  offered = accident_get_clould_api();
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->code_id, 4);
  // The lapsed offer goes back to ready while the older one is picked.
  offered = accident_get_clould_api();
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->code_id, 3);
  EXPECT_EQ(records()[0].cloud, CLOUD_UP);
}

TEST_F(Accident, ClearDeletesRecordAndPackageAndKeepsTheRowWithCloudThree) {
  start();
  ASSERT_EQ(accident_record_api(2, 0, 0), 0);
  run(1000);
  const record_view r = records()[0];
  ASSERT_EQ(r.pack, PACK_END);
  struct stat st {};
  ASSERT_EQ(stat(package(r).c_str(), &st), 0);
  // An md5 that no record has and a null pointer are both refused with -1.
  EXPECT_EQ(accident_del_api("0123456789abcdef0123456789abcdef"), -1);
  EXPECT_EQ(accident_del_api(nullptr), -1);
  ASSERT_EQ(accident_del_api(r.md5.c_str()), 0);
  // accident_del_api is called first and the tick follows; record and file are looked for only
  // after it.
  run(1000);
  EXPECT_TRUE(records().empty());
  EXPECT_NE(stat(package(r).c_str(), &st), 0);

  // The recorder is stopped before another program opens its database file.
  vb::records::accident_stop();
  int status = -1;
  const std::string rows = vb::test::run_capture(
      {"sqlite3", vb::tsdb::directory() + "/opchistory.db", "SELECT time, code_id, pack, cloud, md5 FROM accident_data"},
      &status);
  EXPECT_EQ(status, 0);
  // sqlite3 separates columns with '|'. The row reads time id, code 2, pack 3, cloud 3 and the
  // md5: it outlives both the record and the package.
  EXPECT_EQ(rows, std::to_string(r.taos_timeid) + "|2|3|3|" + r.md5 + "\n");
  start();
  // A row with cloud 3 is not brought back as a record at the next start.
  EXPECT_TRUE(records().empty());
}

TEST_F(Accident, UnpackedRecordIsNotMarkedAndTakenTimeIdsMoveUp) {
  start();
  ASSERT_EQ(accident_record_api(5, 0, 1), 0);
  ASSERT_EQ(accident_record_api(6, 0, 1), 0);  // the same millisecond
  const std::vector<record_view> rs = records();
  ASSERT_EQ(rs.size(), 2u);
  // Time ids are unique: the second record finds its millisecond taken and gets the next one. It
  // is the newer, so it stands first.
  EXPECT_EQ(rs[0].taos_timeid, rs[1].taos_timeid + 1);
  EXPECT_EQ(accident_del_api(""), 0);  // found, left as it is
  EXPECT_EQ(records()[1].cloud, CLOUD_NON);
}

TEST_F(Accident, InitStartsRulesRecorderAndUploadAndOrsTheirResults) {
  ems_tag("Accident_en");  // the process's tag database exists
  vb::test::list_data_disk(root, g_disk, false);
  // The recorder's failure makes the result nonzero, yet the rule thread and the upload thread are
  // started all the same.
  EXPECT_NE(accident_Init(), 0);  // no data disk: the recorder is off
  EXPECT_EQ(vb::test::threads_named("accident_event"), 1);
  EXPECT_EQ(vb::test::threads_named("accident_upload"), 1);
  EXPECT_TRUE(vb::test::no_thread_named("accident"));
  EXPECT_EQ(accident_dispose_en.load(), 0);
  // All three are stopped so that the second accident_Init starts from nothing; a rule thread
  // still running would refuse to start again and spoil its result of 0.
  vb::records::accident_event_stop();
  vb::records::accident_upload_stop();
  vb::records::accident_stop();

  vb::test::list_data_disk(root, g_disk);
  EXPECT_EQ(accident_Init(), 0);
  // Polled because this test does not go through start(), which waits for the thread to settle.
  EXPECT_TRUE(vb::test::eventually([] { return accident_dispose_en.load() == 1; }));
  EXPECT_EQ(vb::test::threads_named("accident"), 1);
}

TEST_F(Accident, WithoutTheDataDiskTheRecorderStaysOff) {
  vb::test::list_data_disk(root, g_disk, false);
  // The failed start leaves the recorder off, and the calls below are then refused with -1 or a
  // null pointer rather than queued for later.
  EXPECT_EQ(vb::records::accident_start(plan.get()), -1);
  EXPECT_EQ(accident_dispose_en.load(), 0);
  EXPECT_EQ(accident_record_api(0, 1, 1), -1);
  EXPECT_EQ(accident_del_api("x"), -1);
  EXPECT_EQ(accident_get_clould_api(), nullptr);
}

}  // namespace
