// The alarm history in "alarmRealTab": rows of raises and recoveries, the
// restore after a restart, the pages of recovered alarms, the daily prune,
// the table check and the store without a connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <list>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "records/alarm.h"
#include "records/tsdb/tsdb.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace {

// The tags the stored rows name; made once, they live for the process.
void make_tags() {
  // A function-local static is initialised once even when several callers arrive together, so the
  // call made by every SetUp builds the tags on the first case and does nothing afterwards. The
  // rows below name them by device and tag, as in "HIST-1.Fault".
  static const bool made = [] {
    vantor_bridge_t *root = vb::tagdb::make_root();
    channel_t *ch = vb::tagdb::add_channel(root, "HistCh", PROTOCOL_TYPE_NONE);
    for (const char *no : {"HIST-1", "HIST-2"}) {
      device_t *dev = vb::tagdb::add_device(ch, no);
      vb::tagdb::add_tag(dev, "Fault", 0);
    }
    return true;
  }();
  (void)made;
}

// The expected texts below spell this pair out as "20004.21" and "20004|21", and def() looks it up
// by that key, so a change here has to be made in those literals too.
constexpr uint32_t kCode = 20004;
constexpr uint8_t kReason = 21;

// A scratch store with a data disk, a manual clock, the definitions
// 20004.21 (Major), 10004.0 (Clear) and 20015.3 (Warning), and the history
// open on alarm_control().db. The engine record's tables, list and
// connection are put aside while a case runs.
class AlarmHistory : public ::testing::Test {
 protected:
  vb::test::TempRoot root;
  // Time moves only through advance(), so two calls of now() in a case give the same value and the
  // expected times can be compared exactly.
  vb::ScopedManualClock clock;

  void SetUp() override {
    make_tags();
    // mkdir makes one level at a time, so the parent has to come first.
    mkdir(root.path("/mnt").c_str(), 0755);
    mkdir(root.path("/mnt/ssd").c_str(), 0755);
    vb::tsdb::set_directory("");
    alarm_control_t &c = alarm_control();
    {
      // The saved members start empty, so a swap both puts the engine's entries aside and leaves
      // the case an empty table.
      std::unique_lock lk(c.tables_mu);
      saved_defs_.swap(c.alarm_code_hash);
    }
    {
      std::lock_guard lk(c.alarm_real_list_mutex);
      saved_list_.swap(c.alarm_real_list);
      // The size is a counter of its own beside the list; it is zeroed under the list's lock so
      // that the two agree again before anyone else looks.
      saved_size_ = c.alarm_real_list_size.exchange(0);
    }
    saved_db_ = std::exchange(c.db, nullptr);
    // define() takes tables_mu itself, so these calls stand outside the locked block above; inside
    // it they would lock the same mutex twice. The third argument is the severity that the pages
    // print.
    define(kCode, kReason, 2);
    define(10004, 0, 255);
    define(20015, 3, 0);
    // A fatal failure here skips the test body, but GoogleTest still runs TearDown, so the
    // engine's state is put back in that case as well.
    ASSERT_EQ(init_alarm_db(&c.db), 0);
    ASSERT_NE(c.db, nullptr);
  }

  void TearDown() override {
    alarm_control_t &c = alarm_control();
    // The scratch connection is closed before the saved one returns; in the other order the
    // engine's own connection would be closed.
    close_alarm_db(c.db);
    EXPECT_EQ(c.db, nullptr);
    c.db = saved_db_;
    {
      std::lock_guard lk(c.alarm_real_list_mutex);
      // After the swaps the saved members hold what the case left behind, and it is freed together
      // with the fixture.
      c.alarm_real_list.swap(saved_list_);
      c.alarm_real_list_size.store(saved_size_);
    }
    {
      std::unique_lock lk(c.tables_mu);
      c.alarm_code_hash.swap(saved_defs_);
    }
    vb::tsdb::set_directory("");
  }

  // Enters a definition under the key "code.reason", for example 20004 and 21 as "20004.21". An
  // entry already under that key is destroyed, and with it whatever a pointer from def() referred
  // to.
  static void define(uint32_t code, uint8_t reason, uint8_t severity) {
    auto info = std::make_unique<alarm_info_t>();
    info->alarm_code = code;
    info->reason_code = reason;
    info->severity = severity;
    char key[32];
    snprintf(key, sizeof key, "%d.%d", static_cast<int>(code), static_cast<int>(reason));
    std::unique_lock lk(alarm_control().tables_mu);
    alarm_control().alarm_code_hash[key] = std::move(info);
  }
  // Frees the definition, so it must not be called while a listed alarm or a test object still
  // points to it.
  static void undefine(const char *key) {
    std::unique_lock lk(alarm_control().tables_mu);
    alarm_control().alarm_code_hash.erase(key);
  }
  // The key must exist, since at() throws otherwise. The pointer stays good after the lock is
  // released because the map holds the entry through a unique_ptr; it ends when the key is
  // redefined or erased.
  static const alarm_info_t *def(const char *key) {
    std::shared_lock lk(alarm_control().tables_mu);
    return alarm_control().alarm_code_hash.at(key).get();
  }

  int64_t now() const { return vb::clock().epoch_ms(); }

  // Writes a row of the given values.
  static int put(uint64_t raise, uint64_t recovery, int32_t code, int32_t reason, const char *entity,
                 const char *tag, const char *addition, int32_t status) {
    // An active row has recovery 0 and status 1. A second call with the same raise time, code,
    // reason and entity rewrites the first row instead of adding one. The result is 0, or -1 when
    // nothing could be written.
    alarm_db_t a;
    a.raise_time = raise;
    a.recovery_time = recovery;
    a.alarm_code = code;
    a.reason_code = reason;
    a.entity = entity;
    a.dev_tag_name = tag;
    a.addition = addition;
    a.status = status;
    return flush_alarm_db_to_database(&a);
  }

  // Every stored row as "raise|recovery|code|reason|entity|tagname|addition|status",
  // oldest first.
  static std::vector<std::string> rows(const std::string &where = "") {
    std::vector<std::string> out;
    // The further sort columns settle the order of rows raised in the same millisecond, so whole
    // lists can be compared. The where text goes in as it is and has to bring its own WHERE
    // keyword.
    TAOS_RES *r = taos_query(alarm_control().db, ("SELECT * FROM alarmRealTab " + where +
                                                  " ORDER BY raise_time, alarm_code, reason_code, entity")
                                                     .c_str());
    EXPECT_EQ(taos_errno(r), 0) << taos_errstr(r);
    TAOS_FIELD *f = taos_fetch_fields(r);
    const int n = taos_num_fields(r);
    while (TAOS_ROW row = taos_fetch_row(r)) {
      // The lengths belong to the row just fetched, so they are read anew in each round.
      int *len = taos_fetch_lengths(r);
      std::string line;
      for (int i = 0; i < n; ++i) {
        if (i) line += "|";
        if (row[i] == nullptr) line += "null";
        else if (f[i].type == TSDB_DATA_TYPE_VARCHAR) line += std::string(static_cast<char *>(row[i]), len[i]);
        else if (f[i].type == TSDB_DATA_TYPE_INT) line += std::to_string(*static_cast<int32_t *>(row[i]));
        else if (f[i].type == TSDB_DATA_TYPE_TINYINT) line += std::to_string(*static_cast<int8_t *>(row[i]));
        else line += std::to_string(*static_cast<int64_t *>(row[i]));
      }
      out.push_back(line);
    }
    // The row pointers belong to the result; by now their values have been copied into out.
    taos_free_result(r);
    return out;
  }

  // The active list as "code.reason|entity|tagname|additional|status|raise|recovery",
  // with "<none>" for no additional text.
  static std::vector<std::string> active() {
    std::vector<std::string> out;
    alarm_control_t &c = alarm_control();
    std::lock_guard lk(c.alarm_real_list_mutex);
    for (const auto &o : c.alarm_real_list)
      out.push_back(std::to_string(o->alarm->alarm_code) + "." + std::to_string(o->alarm->reason_code) + "|" +
                    o->entity + "|" + o->tagname + "|" + o->additional.value_or("<none>") + "|" +
                    std::to_string(o->status) + "|" + std::to_string(o->raise) + "|" + std::to_string(o->recovery));
    // Checked under the list's lock, so each use of active() also proves that the counter and the
    // list agree.
    EXPECT_EQ(c.alarm_real_list_size.load(), static_cast<int32_t>(c.alarm_real_list.size()));
    return out;
  }

  // A restart of the store: the connection closed and opened again, the
  // active alarms restored.
  static void restart() {
    // The active list is not emptied here, so cases call this while it is still empty. The restore
    // comes last because it reads through the new connection. A failed ASSERT leaves only this
    // function, not the calling case.
    close_alarm_db(alarm_control().db);
    ASSERT_EQ(init_alarm_db(&alarm_control().db), 0);
    get_all_real_alarm_from_db();
  }

  // Pages (jump, size) parsed by python3's json module, each as its total,
  // then one line per object, "id code.reason severity entity|additional
  // raise recovery", with a line break in a text shown as "<LF>".
  std::vector<std::vector<std::string>> pages(const std::vector<std::pair<int, int>> &which) {
    // One interpreter reads all the pages: the arguments after the script are file names, and a
    // line "=" closes the output of each file. Going through a real JSON parser shows that the
    // escaping can be undone, not just that the text looks right.
    std::vector<std::string> argv{
        "python3", "-c",
        "import json,sys\n"
        "t = lambda s: s.replace('\\n', '<LF>')\n"
        "for f in sys.argv[1:]:\n"
        "  d = json.load(open(f, encoding='utf-8'))\n"
        "  print(d['total'])\n"
        "  for o in d['result']:\n"
        "    print('%d %d.%d %d %s|%s %d %d' % (o['AlarmID'], o['AlarmCode'], o['ReasonCode'], o['Severity'],\n"
        "          t(o['EntityInstance']), t(o['AdditionalParam']), o['RaiseTime'], o['RecoveryTime']))\n"
        "  print('=')\n"};
    std::string texts;
    for (const auto &[jump, num] : which) {
      std::unique_ptr<alarm_history_buf> p = get_alarm_history_data(jump, num);
      if (!p) {
        ADD_FAILURE() << "no page " << jump;
        return {};
      }
      // The vector already holds three arguments, so the files are named page3.json, page4.json
      // and so on, each different.
      argv.push_back(root.path("/page" + std::to_string(argv.size()) + ".json"));
      vb::test::spit(argv.back(), p->buff);
      texts += p->buff + "\n";
    }
    int status = -1;
    const std::string out = vb::test::run_capture(argv, &status);
    EXPECT_EQ(status, 0) << "not JSON: " << texts;
    // Begins with one open page; each "=" opens the next, which leaves an empty one at the end for
    // pop_back to remove. The output "25", "=" becomes {"25"} and {}, and then {"25"} alone.
    std::vector<std::vector<std::string>> parsed(1);
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t nl = out.find('\n', at);
      const std::string line = out.substr(at, nl - at);
      if (line == "=") parsed.emplace_back();
      else parsed.back().push_back(line);
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    parsed.pop_back();
    EXPECT_EQ(parsed.size(), which.size());
    // Brings the result to the requested number of pages even when the script failed, so that
    // front() in page() has an element to return after a failed count.
    parsed.resize(which.size());
    return parsed;
  }
  std::vector<std::string> page(int jump, int num) { return pages({{jump, num}}).front(); }

 private:
  // Members are destroyed in reverse order, so the alarms in saved_list_ go before the definitions
  // they point to. Keep this one declared first.
  std::map<std::string, std::unique_ptr<alarm_info_t>> saved_defs_;
  std::list<std::unique_ptr<alarm_real_t>> saved_list_;
  int32_t saved_size_ = 0;
  TAOS *saved_db_ = nullptr;
};

// Puts the two times in front of the remaining columns in the format of rows(); rest must end with
// the status.
std::string row(int64_t raise, int64_t recovery, const std::string &rest) {
  return std::to_string(raise) + "|" + std::to_string(recovery) + "|" + rest;
}

TEST_F(AlarmHistory, RaiseAndRecoveryLeaveOneRow) {
  alarm_real_t o;
  o.alarm = def("20004.21");
  o.entity = "HIST-1";
  o.tagname = "HIST-1.Fault";
  o.additional = "PCS-1.Fault;HIST-1.Fault";
  o.raise = static_cast<uint64_t>(now());
  // The raise is written as a row of its own; the later recovery has to find it through the same
  // raise time, code, reason and entity.
  ASSERT_EQ(put(o.raise, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", "PCS-1.Fault;HIST-1.Fault", 1), 0);
  const int64_t t = now();
  EXPECT_EQ(rows(), (std::vector<std::string>{row(t, 0, "20004|21|HIST-1|HIST-1.Fault|PCS-1.Fault;HIST-1.Fault|1")}));
  // The history count takes in recovered rows only, so an active alarm leaves it at 0.
  EXPECT_EQ(get_alarm_history_count(), 0);

  clock->advance(5500);
  o.recovery = static_cast<uint64_t>(now());
  o.status = 0;
  // The row is built from the occurrence itself, so the object must already carry the recovery
  // time and status 0.
  ASSERT_EQ(recovery_alarm_to_db(&o), 0);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{row(t, t + 5500, "20004|21|HIST-1|HIST-1.Fault|PCS-1.Fault;HIST-1.Fault|0")}));
  EXPECT_EQ(get_alarm_history_count(), 1);

  // An occurrence without additional text is stored with "(null)".
  alarm_real_t bare = o;
  bare.additional.reset();
  // One millisecond more gives another key, so this call adds a second row. It also shows that a
  // recovery is stored when no raise was written before it.
  bare.raise += 1;
  ASSERT_EQ(recovery_alarm_to_db(&bare), 0);
  EXPECT_EQ(rows().back(), row(t + 1, t + 5500, "20004|21|HIST-1|HIST-1.Fault|(null)|0"));
}

// Rows are kept apart by raise time, code, reason and entity together. Each pair here shares the
// raise time and differs either in the entity or in code and reason.
TEST_F(AlarmHistory, RaisesInOneMillisecondKeepTheirRows) {
  struct Case {
    const char *name;
    int32_t code, reason;
    const char *entity;
  };
  const Case cases[] = {
      {"another entity", kCode, kReason, "HIST-2"},
      {"another reason", 20015, 3, "HIST-1"},
      {"another code", 10004, 0, "HIST-1"},
  };
  int64_t t = now();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A raise time of its own for each case lets the WHERE below select just that case's two rows.
    t += 1000;
    ASSERT_EQ(put(t, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", "a", 1), 0);
    ASSERT_EQ(put(t, 0, c.code, c.reason, c.entity, "HIST-2.Fault", "b", 1), 0);
    const std::string at = " WHERE raise_time = " + std::to_string(t);
    EXPECT_EQ(rows(at).size(), 2u);
    // The recovery of one rewrites its own row only.
    ASSERT_EQ(put(t, t + 7, c.code, c.reason, c.entity, "HIST-2.Fault", "b", 0), 0);
    // Had the recovery reached the wrong row, the first alarm would be missing here or show the
    // other's text.
    EXPECT_EQ(rows(at + " AND status = 1"),
              (std::vector<std::string>{row(t, 0, "20004|21|HIST-1|HIST-1.Fault|a|1")}));
    EXPECT_EQ(rows(at + " AND status = 0").size(), 1u);
  }
}

// The limits are counted in bytes: 64 for the entity, 96 for the tag name and 64 for the
// additional text. With 63 letters and a two-byte character the text has 65 bytes, and the whole
// character goes, leaving 63. With 62 letters, the character and "x", only the "x" goes, and 64
// bytes stay.
TEST_F(AlarmHistory, LongTextsAreCutAtCharacterBoundaries) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    const char *name;
    std::string entity, tag, addition;
    std::string stored;  // entity|tagname|addition
  };
  const Case cases[] = {
      {"fitting texts", std::string(64, 'e'), std::string(96, 't'), std::string(64, 'a'),
       std::string(64, 'e') + "|" + std::string(96, 't') + "|" + std::string(64, 'a')},
      {"a character across the end", std::string(63, 'e') + e, std::string(95, 't') + e, std::string(63, 'a') + e,
       std::string(63, 'e') + "|" + std::string(95, 't') + "|" + std::string(63, 'a')},
      {"a character at the end", std::string(62, 'e') + e + "x", std::string(94, 't') + e + "x",
       std::string(62, 'a') + e + "x",
       std::string(62, 'e') + e + "|" + std::string(94, 't') + e + "|" + std::string(62, 'a') + e},
  };
  int64_t t = now();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ++t;
    ASSERT_EQ(put(t, 0, kCode, kReason, c.entity.c_str(), c.tag.c_str(), c.addition.c_str(), 1), 0);
    const std::vector<std::string> got = rows(" WHERE raise_time = " + std::to_string(t));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], row(t, 0, "20004|21|" + c.stored + "|1"));
  }
}

TEST_F(AlarmHistory, RestartRestoresActiveRowsOfExistingTags) {
  const int64_t t = now();
  // Active on an existing tag, without additional text: listed again.
  ASSERT_EQ(put(t, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", nullptr, 1), 0);
  // Active on a tag removed from the configuration: recovered at the restart.
  ASSERT_EQ(put(t + 1, 0, 20015, 3, "GONE-1", "GONE-1.Fault", "x", 1), 0);
  // Active without a definition any more: left as it is.
  ASSERT_EQ(put(t + 2, 0, 30001, 1, "HIST-1", "HIST-1.Fault", "y", 1), 0);
  // Recovered: not restored.
  ASSERT_EQ(put(t + 3, t + 4, 10004, 0, "HIST-2", "HIST-2.Fault", "z", 0), 0);
  // Active on another device, listed after the first.
  ASSERT_EQ(put(t + 5, 0, kCode, kReason, "HIST-2", "HIST-2.Fault", "PCS;Fault", 1), 0);

  // Moves the restart away from every raise time, so the recovery time written for the removed tag
  // can only be the time of the restart.
  clock->advance(60000);
  const int64_t restart_at = now();
  vb::LogCapture logs;
  restart();
  EXPECT_EQ(active(), (std::vector<std::string>{
                          "20004.21|HIST-1|HIST-1.Fault|(null)|1|" + std::to_string(t) + "|0",
                          "20004.21|HIST-2|HIST-2.Fault|PCS;Fault|1|" + std::to_string(t + 5) + "|0",
                      }));
  {
    // Taken before the list is locked, so the two locks are not held together. The restored alarms
    // must point to the table's own entry and not to a copy.
    const alarm_info_t *d = def("20004.21");
    std::lock_guard lk(alarm_control().alarm_real_list_mutex);
    for (const auto &o : alarm_control().alarm_real_list) EXPECT_EQ(o->alarm, d);
  }
  // Only the row of the removed tag has changed; the skipped and the restored rows keep their
  // status and times.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        row(t, 0, "20004|21|HIST-1|HIST-1.Fault|(null)|1"),
                        row(t + 1, restart_at, "20015|3|GONE-1|GONE-1.Fault|x|0"),
                        row(t + 2, 0, "30001|1|HIST-1|HIST-1.Fault|y|1"),
                        row(t + 3, t + 4, "10004|0|HIST-2|HIST-2.Fault|z|0"),
                        row(t + 5, 0, "20004|21|HIST-2|HIST-2.Fault|PCS;Fault|1"),
                    }));
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "find alarm tag failed tag: GONE-1.Fault"), 1);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "find alarm info from hash failed code: 30001.1"), 1);
}

TEST_F(AlarmHistory, RestoreListsAnOccurrenceOnce) {
  // A lost recovery write left two active rows of one occurrence: the newer
  // is listed, the older closed at the newer raise.
  const int64_t t = now();
  ASSERT_EQ(put(t, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", "old", 1), 0);
  // The later raise time is a different key, so this adds a row and leaves the older one active
  // beside it.
  ASSERT_EQ(put(t + 9000, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", "new", 1), 0);
  // The clock still stands at t, so the closing time t + 9000 expected below must come from the
  // newer row and not from the current time.
  restart();
  EXPECT_EQ(active(),
            (std::vector<std::string>{"20004.21|HIST-1|HIST-1.Fault|new|1|" + std::to_string(t + 9000) + "|0"}));
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        row(t, t + 9000, "20004|21|HIST-1|HIST-1.Fault|old|0"),
                        row(t + 9000, 0, "20004|21|HIST-1|HIST-1.Fault|new|1"),
                    }));
}

TEST_F(AlarmHistory, RestoreStopsAtTheListBound) {
  const int64_t t = now();
  ASSERT_EQ(put(t, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", "a", 1), 0);
  ASSERT_EQ(put(t + 1, 0, kCode, kReason, "HIST-2", "HIST-2.Fault", "b", 1), 0);
  alarm_control_t &c = alarm_control();
  // The bound belongs to the engine-wide record and SetUp does not save it, so it is put back
  // right after the restart, before any check.
  const int32_t bound = std::exchange(c.alarm_real_list_max_size, 1);
  vb::LogCapture logs;
  restart();
  c.alarm_real_list_max_size = bound;
  // The restore goes by raise time, so the older alarm gets the single place.
  EXPECT_EQ(active(), (std::vector<std::string>{"20004.21|HIST-1|HIST-1.Fault|a|1|" + std::to_string(t) + "|0"}));
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "real alarm is null or push to queue failed, code: 20004.21"), 1);
  // The row that found no place stays active for the next start.
  EXPECT_EQ(rows(" WHERE status = 1").size(), 2u);
}

TEST_F(AlarmHistory, PagesListRecoveredAlarmsNewestFirst) {
  // A whole second in milliseconds. The pages show seconds, so a raise and a recovery 500 ms apart
  // print the same number.
  const int64_t t0 = 1'767'225'600'000;
  std::vector<vb::tsdb::Row> stored;
  for (int i = 0; i < 25; ++i)
    stored.push_back({t0 + i * 1000, t0 + i * 1000 + 500, int64_t{kCode}, int64_t{kReason}, std::string("HIST-1"),
                      std::string("HIST-1.Fault"), std::string("n") + std::to_string(i), int64_t{0}});
  // Active rows are not listed.
  stored.push_back({t0 + 99000, int64_t{0}, int64_t{kCode}, int64_t{kReason}, std::string("HIST-2"),
                    std::string("HIST-2.Fault"), std::string("live"), int64_t{1}});
  // Appended in one call with the values in the table's column order, past the engine's own write
  // function.
  ASSERT_EQ(vb::tsdb::append(alarm_control().db, "alarmRealTab", stored), 0);
  EXPECT_EQ(get_alarm_history_count(), 25);

  // The object of stored row i listed as id.
  const auto object = [&](int id, int i) {
    // The id counts through the whole history and not within the page, and both times are cut to
    // seconds.
    return std::to_string(id) + " 20004.21 2 HIST-1|n" + std::to_string(i) + " " +
           std::to_string((t0 + i * 1000) / 1000) + " " + std::to_string((t0 + i * 1000 + 500) / 1000);
  };
  std::vector<std::string> first{"25"};
  // Newest first, so id 0 is stored row 24 and id 9 is row 15.
  for (int id = 0; id < 10; ++id) first.push_back(object(id, 24 - id));
  std::vector<std::string> last{"25"};
  // Pages are numbered from 0: page 2 of size 10 begins at id 20, which is row 4, and ends early
  // at id 24, which is row 0. Page 3 would begin at 30, past the 25 rows.
  for (int id = 20; id < 25; ++id) last.push_back(object(id, 24 - id));
  const std::vector<std::string> none{"25"};
  // Past the last row, a page of no place and one before the first give
  // the total only.
  EXPECT_EQ(pages({{0, 10}, {2, 10}, {3, 10}, {0, 0}, {-1, 10}}),
            (std::vector<std::vector<std::string>>{first, last, none, none, none}));
}

TEST_F(AlarmHistory, PageText) {
  // The odd 123 ms show that times are cut and not rounded up: t + 61000 is 1767225661123 ms and
  // prints as 1767225661.
  const int64_t t = 1'767'225'600'123;
  ASSERT_EQ(put(t, t + 61000, kCode, kReason, "HIST-1", "HIST-1.Fault", "PCS.Fault", 0), 0);
  ASSERT_EQ(put(t + 1, t + 2000, 10004, 0, "HIST-2", "HIST-2.Fault", nullptr, 0), 0);
  const std::unique_ptr<alarm_history_buf> p = get_alarm_history_data(0, 10);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->num, 2);
  // Compares the exact text, including the uneven spaces after the colons, which a parsed
  // comparison would not notice. The row raised one millisecond later comes first with id 0, and
  // its stored "(null)" appears as an empty text.
  EXPECT_EQ(p->buff,
            "{\"total\":2,\"result\":["
            "{\"AlarmID\": 0, \"AlarmCode\": 10004, \"ReasonCode\": 0, \"Severity\": 255, "
            "\"EntityInstance\": \"HIST-2\", \"AdditionalParam\":\"\", "
            "\"RaiseTime\": 1767225600,\"RecoveryTime\": 1767225602},"
            "{\"AlarmID\": 1, \"AlarmCode\": 20004, \"ReasonCode\": 21, \"Severity\": 2, "
            "\"EntityInstance\": \"HIST-1\", \"AdditionalParam\":\"PCS.Fault\", "
            "\"RaiseTime\": 1767225600,\"RecoveryTime\": 1767225661}]}");
}

TEST_F(AlarmHistory, RowsWithoutDefinitionAreLeftOutOfPages) {
  const int64_t t = now();
  ASSERT_EQ(put(t, t + 1000, kCode, kReason, "HIST-1", "HIST-1.Fault", "a", 0), 0);
  ASSERT_EQ(put(t + 2000, t + 3000, 30001, 1, "HIST-1", "HIST-1.Fault", "b", 0), 0);
  ASSERT_EQ(put(t + 4000, t + 5000, 10004, 0, "HIST-2", "HIST-2.Fault", "c", 0), 0);
  const auto at = [&](int dt) { return std::to_string((t + dt) / 1000); };
  // The total still counts the row without a definition, but the ids run on without a gap: 0 and
  // 1, although that row lies between the two listed ones.
  EXPECT_EQ(page(0, 10), (std::vector<std::string>{
                             "3",
                             "0 10004.0 255 HIST-2|c " + at(4000) + " " + at(5000),
                             "1 20004.21 2 HIST-1|a " + at(0) + " " + at(1000),
                         }));
  // All three rows taken out of the definitions: an empty list.
  undefine("20004.21");
  undefine("10004.0");
  // Even with every row of the page skipped, the result has to be a closed, empty array and not a
  // null page.
  const std::unique_ptr<alarm_history_buf> p = get_alarm_history_data(0, 10);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->buff, "{\"total\":3,\"result\":[]}");
}

TEST_F(AlarmHistory, PageTextsAreEscapedAndNullIsEmpty) {
  struct Case {
    const char *name;
    const char *entity, *addition;
    std::string shown;  // entity|additional as parsed
  };
  // A text that starts with "(null)" is shown as empty whatever follows it, while the same
  // characters further in are kept. The other cases hold characters that JSON requires to be
  // escaped, and UTF-8 that must pass unchanged.
  const Case cases[] = {
      {"no additional text", "HIST-1", nullptr, "HIST-1|"},
      {"a text beginning with (null)", "HIST-1", "(null) left", "HIST-1|"},
      {"(null) later in the text", "HIST-1", "PCS.(null)", "HIST-1|PCS.(null)"},
      {"quotes", "HI\"ST\"", "PCS \"A\".Fault", "HI\"ST\"|PCS \"A\".Fault"},
      {"backslashes", "HIST\\1", "C:\\\\x;y\\", "HIST\\1|C:\\\\x;y\\"},
      {"control characters and UTF-8", "HIST\t1", "\xE5\x91\x8A\xE8\xAD\xA6\nx",
       "HIST\t1|\xE5\x91\x8A\xE8\xAD\xA6<LF>x"},
  };
  // One row per case, listed newest first.
  const std::string at = std::to_string(now() / 1000);
  std::vector<std::string> expected{std::to_string(std::size(cases))};
  int id = 0;
  // Starts six milliseconds ahead and steps down before each write, so the first case gets now + 5
  // and is the newest. The ids then follow the order of the cases. The expected seconds need all
  // six raises to lie in the same second as now().
  uint64_t t = static_cast<uint64_t>(now()) + std::size(cases);
  for (const Case &c : cases) {
    --t;
    ASSERT_EQ(put(t, t, kCode, kReason, c.entity, "HIST-1.Fault", c.addition, 0), 0) << c.name;
    expected.push_back(std::to_string(id++) + " 20004.21 2 " + c.shown + " " + at + " " + at);
  }
  EXPECT_EQ(page(0, 10), expected);
}

TEST_F(AlarmHistory, PruneKeepsTheNewestRowsAndTheNext) {
  const int64_t t0 = now();
  std::vector<vb::tsdb::Row> stored;
  // The status alternates, so active and recovered rows alike fall to the prune: age alone
  // decides.
  for (int i = 0; i < 10500; ++i)
    stored.push_back({t0 + i, int64_t{0}, int64_t{kCode}, int64_t{kReason}, std::string("HIST-1"),
                      std::string("HIST-1.Fault"), std::string("(null)"), int64_t{i % 2}});
  ASSERT_EQ(vb::tsdb::append(alarm_control().db, "alarmRealTab", stored), 0);
  // Of the rows 0 to 10499 the newest 10000 are 500 to 10499, and row 499, the next older one,
  // stays too. That makes 10001.
  delete_staledated_alarm(10000);
  const std::vector<std::string> left = rows();
  ASSERT_EQ(left.size(), 10001u);
  EXPECT_EQ(left.front().substr(0, left.front().find('|')), std::to_string(t0 + 499));
  EXPECT_EQ(left.back().substr(0, left.back().find('|')), std::to_string(t0 + 10499));
  // Fewer rows than kept: nothing goes.
  delete_staledated_alarm(20000);
  EXPECT_EQ(rows().size(), 10001u);
}

TEST_F(AlarmHistory, ATableOfAnotherLayoutIsReplacedAndOneOfTheEarlierKeyKeepsItsRows) {
  struct Case {
    const char *name;
    const char *columns;
    bool kept;
  };
  const Case cases[] = {
      {"7 columns",
       "(raise_time TIMESTAMP, recovery_time BIGINT, alarm_code INT, reason_code INT, entity VARCHAR(64), "
       "tagname VARCHAR(96), status TINYINT)",
       false},
      {"9 columns",
       "(raise_time TIMESTAMP, recovery_time BIGINT, alarm_code INT, reason_code INT, entity VARCHAR(64), "
       "tagname VARCHAR(96), addition VARCHAR(64), status TINYINT, extra INT)",
       false},
      {"8 columns",
       "(raise_time TIMESTAMP, recovery_time BIGINT UNSIGNED, alarm_code INT, reason_code INT, entity VARCHAR(64), "
       "tagname VARCHAR(96), addition VARCHAR(64), status TINYINT, "
       "PRIMARY KEY (raise_time, alarm_code, reason_code, entity))",
       true},
      {"8 columns keyed by the raise time alone, as earlier versions made them",
       "(raise_time TIMESTAMP, recovery_time BIGINT UNSIGNED, alarm_code INT, reason_code INT, entity VARCHAR(64), "
       "tagname VARCHAR(96), addition VARCHAR(64), status TINYINT)",
       true},
  };
  // Each round drops the table, makes it in the case's layout with one row, and opens the store
  // again to see what becomes of that row.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TAOS *db = alarm_control().db;
    taos_free_result(taos_query(db, "DROP TABLE alarmRealTab"));
    TAOS_RES *r = taos_query(db, (std::string("CREATE TABLE alarmRealTab ") + c.columns).c_str());
    ASSERT_EQ(taos_errno(r), 0) << taos_errstr(r);
    taos_free_result(r);
    // Names only columns that all the layouts have, so one statement serves every case. The
    // columns left out are null.
    r = taos_query(db, "INSERT INTO alarmRealTab (raise_time, alarm_code, status) VALUES (5, 1, 0)");
    ASSERT_EQ(taos_errno(r), 0) << taos_errstr(r);
    taos_free_result(r);

    // The layout is checked while the store opens, so the connection has to be closed and opened
    // again for the new table to be noticed.
    close_alarm_db(db);
    ASSERT_EQ(init_alarm_db(&alarm_control().db), 0);
    // DESCRIBE gives one row for each column, so counting rows counts columns.
    r = taos_query(alarm_control().db, "DESCRIBE alarmRealTab");
    int columns = 0;
    while (taos_fetch_row(r)) ++columns;
    taos_free_result(r);
    EXPECT_EQ(columns, 8);
    EXPECT_EQ(rows().size(), c.kept ? 1u : 0u);
    // The table takes rows, two of one millisecond each its own.
    const auto t = static_cast<uint64_t>(now());
    EXPECT_EQ(put(t, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", nullptr, 1), 0);
    EXPECT_EQ(put(t, 0, kCode, kReason, "HIST-2", "HIST-2.Fault", nullptr, 1), 0);
    // This settles the case keyed by the raise time alone: under that key the second write would
    // have replaced the first, so two rows mean that the key was changed although the old row was
    // kept.
    EXPECT_EQ(rows(" WHERE raise_time = " + std::to_string(t)).size(), 2u);
  }
}

TEST_F(AlarmHistory, WithoutConnectionNothingIsDone) {
  const int64_t t = now();
  ASSERT_EQ(put(t, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", nullptr, 1), 0);
  close_alarm_db(alarm_control().db);
  ASSERT_EQ(alarm_control().db, nullptr);

  EXPECT_EQ(get_alarm_history_count(), 0);
  // No connection gives a null page, unlike a failed query on an open one, which gives a page with
  // total 0 and an empty list.
  EXPECT_EQ(get_alarm_history_data(0, 10), nullptr);
  EXPECT_EQ(put(t + 1, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", nullptr, 1), -1);
  alarm_real_t o;
  o.alarm = def("20004.21");
  o.entity = "HIST-1";
  o.tagname = "HIST-1.Fault";
  o.raise = static_cast<uint64_t>(t);
  o.status = 0;
  EXPECT_EQ(recovery_alarm_to_db(&o), -1);
  get_all_real_alarm_from_db();
  EXPECT_TRUE(active().empty());
  delete_staledated_alarm(0);
  // Closing with no connection left has to be accepted, as the store is already closed here.
  close_alarm_db(nullptr);

  // Nothing of that reached the store.
  ASSERT_EQ(init_alarm_db(&alarm_control().db), 0);
  EXPECT_EQ(rows(), (std::vector<std::string>{row(t, 0, "20004|21|HIST-1|HIST-1.Fault|(null)|1")}));
}

TEST_F(AlarmHistory, CloseWhileOthersUseTheConnection) {
  // The engine writes, a method thread reads pages, the main loop counts,
  // and the connection closes under them: each call either uses the open
  // connection or finds none.
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int k = 0; k < 3; ++k)
    users.emplace_back([&, k] {
      for (uint64_t i = 0; !stop.load(); ++i) {
        if (k == 0) {
          // A new raise time in each round makes every successful write a new row.
          const int rc = put(1'000'000 + i, 0, kCode, kReason, "HIST-1", "HIST-1.Fault", nullptr, 0);
          EXPECT_TRUE(rc == 0 || rc == -1);
        } else if (k == 1) {
          std::unique_ptr<alarm_history_buf> p = get_alarm_history_data(0, 5);
          if (p) {
            // A page that was returned must be complete, so its text ends with the closing brace
            // even if the connection went away meanwhile.
            EXPECT_EQ(p->buff.back(), '}');
          }
        } else {
          EXPECT_GE(get_alarm_history_count(), 0);
        }
        ++calls;
      }
    });
  // Waits until the threads are at work, so that the close falls among running calls and not
  // before them.
  ASSERT_TRUE(vb::test::eventually([&] { return calls.load() >= 60; }));
  close_alarm_db(alarm_control().db);
  const int at_close = calls.load();
  // At most three calls can be under way when at_close is read, one for each thread, so at least
  // 27 of these 30 began after the close and met the missing connection.
  ASSERT_TRUE(vb::test::eventually([&] { return calls.load() >= at_close + 30; }));
  stop = true;
  for (std::thread &u : users) u.join();
  EXPECT_EQ(alarm_control().db, nullptr);
  EXPECT_EQ(get_alarm_history_count(), 0);
}

TEST_F(AlarmHistory, FailuresAreLogged) {
  // No data disk: no connection, and the variable is left alone.
  vb::tsdb::set_directory(root.path("/nowhere/taos"));
  // A local variable takes the failed connection, so the store opened by SetUp stays usable for
  // the second half.
  TAOS *db = nullptr;
  {
    vb::LogCapture logs;
    EXPECT_EQ(init_alarm_db(&db), -1);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "tdengine connect failed"), 1);
  }
  vb::tsdb::set_directory("");

  // The table gone under the store: the write and the reads fail, logged.
  taos_free_result(taos_query(alarm_control().db, "DROP TABLE alarmRealTab"));
  vb::LogCapture logs;
  EXPECT_EQ(put(static_cast<uint64_t>(now()), 0, kCode, kReason, "HIST-1", "HIST-1.Fault", nullptr, 1), -1);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "insret alarm: 20004.21 to taosd failed: "), 1);
  // A failed count gives 0, the same as an empty history; only the log tells them apart.
  EXPECT_EQ(get_alarm_history_count(), 0);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "Failed to query alarm history count: "), 1);
  const std::unique_ptr<alarm_history_buf> p = get_alarm_history_data(0, 10);
  // With the connection open, a failed query still gives a page, so callers receive valid JSON
  // with nothing in it.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->buff, "{\"total\":0,\"result\":[]}");
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "Failed to query alarm history: "), 1);
  get_all_real_alarm_from_db();
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "select alarm from taosd failed: "), 1);
  // A failed restore leaves the list as it was, here empty.
  EXPECT_TRUE(active().empty());
}

}  // namespace
