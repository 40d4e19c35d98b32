// The platform's set commands against a private broker and the fake
// platform, on an in-memory tag database with the "EMS" device and the
// real operation log (rows read with sqlite3): the tag writes under the
// cloud's north control and their refusal otherwise, the answers of the
// table, the acknowledgements, and what the operation log keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "cloud/maintenance_seams.h"
#include "cloud/ovra2_commands.h"
#include "common/json.h"
#include "logs/event_log.h"
#include "records/accident_rule.h"
#include "records/accident_upload.h"
#include "records/opt_log.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "settings/plan.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "cloud_rig.h"

namespace {

using vb::test::cloud::events_of;
using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;

using vb::test::cloud::test_disk;
// A reference, not a copy: a path assigned here lands in the shared g_test_disk, and clearing it
// here clears it there.
std::string &g_disk = vb::test::cloud::g_test_disk;

// The cloud client logged in, the "EMS" device and a PCS, the operation log
// on a data disk of the scratch root, the cloud holding north control.
struct SetRig : SiteRig {
  PlatformSite site;
  mqtt_ovra2_var_t *v = nullptr;
  // The member initialisers run before the constructor body, so this and the seams copied below
  // hold the values from before the rig changes them.
  int saved_control = get_north_control();
  vb::records::records_seams_t saved_records = vb::records::records_seams();
  opt_log_t *opt = nullptr;
  void *saved_log = nullptr;

  // Builds in a fixed order: tags, then disk and operation log, then north control, and the cloud
  // client last. If the site does not come up, v stays null, which is why each test asserts on it
  // before sending anything.
  SetRig() {
    vantor_bridge_t *var = get_vantor_bridge_var();
    // Channel and device share the name "EMS". Tags are looked up as device.tag, so the float tags
    // below are reached as "EMS.SetPower" and so on.
    device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(var, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
    for (const char *t : {"SetPower", "BmsUpper", "Long"}) vb::tagdb::add_tag(ems, t, TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
    device_t *pcs = vb::tagdb::add_device(vb::tagdb::add_channel(var, "tcp", PROTOCOL_TYPE_MODBUS_TCP), "PCS1", "PCS");
    vb::tagdb::add_tag(pcs, "OnOff", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
    // The disk path must be set, and its directories made parent first because mkdir creates one
    // level only, before the log is opened; sql() later reads opt_log.db from this same directory.
    g_disk = root.path("/mnt/ssd");
    ::mkdir(root.path("/mnt").c_str(), 0755);
    ::mkdir(g_disk.c_str(), 0755);
    vb::test::spit(root.path("/etc/mtab"), "/dev/vdb1 " + g_disk + " ext4 rw,relatime 0 0\n");
    vb::records::records_seams().get_disk_path = test_disk;
    opt = new_opt_log("opt_log");
    // The global takes the rig's log only once it has started. The rig still owns it, and the
    // pointer it displaced waits in saved_log for the destructor.
    if (opt != nullptr && opt_log_start(opt) == 0) saved_log = std::exchange(var->opt_log, opt);
    // With -1 the tests below see the cloud's commands carried out; 0 and 2 make them refused.
    set_north_control(-1);
    if (!site.up()) return;
    v = in_operation(site.broker);
  }
  // Undoes the set-up with the client first, so no command arrives while the rest is taken apart.
  // The global log pointer is put back before the rig's log is deleted, so it never points at a
  // freed log. Root and site are still alive here, since members and base go after this body.
  ~SetRig() {
    vb::cloud::cloud_reset_for_test();
    get_vantor_bridge_var()->opt_log = saved_log;
    vb::records::delete_opt_log(opt);
    vb::records::records_seams() = saved_records;
    g_disk.clear();
    set_north_control(saved_control);
  }
  Platform &platform() { return *site.platform; }
  // The answer on "SetResp" of func: its result, or -100 when none came.
  int answer(const std::string &func, int seq, int limit_ms = 10000) {
    // -100 means nothing came within the limit, -101 that the answer was not JSON. Both are
    // outside the 0 and 1 the tests expect from the platform's answers, so neither can pass for a
    // real result.
    auto m = platform().next(func, "SetResp", limit_ms);
    if (!m) return -100;
    vb::JsonPtr j = m->json();
    if (!j) return -101;
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "seq")->valueint, seq) << m->text;
    return cJSON_GetObjectItem(j.get(), "result")->valueint;
  }
  // Reads the value queued for writing, not one read back from a device. The key must name a tag
  // the rig has added, because the lookup is used unchecked.
  double written(const char *key) { return find_tag_by_name(get_vantor_bridge_var(), key)->write_cache.to_float(); }
  std::string sql(const std::string &query) {
    return vb::test::sqlite_rows(g_disk + "/opt_log.db", query);
  }
  // Polls for an exact row count, so call it after the test's last command; it must come true
  // before sql() reads the rows.
  bool logged(int rows) {
    return vb::test::eventually([&] { return get_opt_log_count() == rows; }, std::chrono::seconds(30));
  }
};

TEST(CloudSet, TheCloudWritesTagsWhileItHoldsNorthControlAndIsRefusedOtherwise) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  // This one goes out as "setz", the later ones as "set"; both forms are answered and logged
  // alike.
  ASSERT_TRUE(rig.platform().command(R"(setz Telecontrol {"seq": 12, "tags": {"SetPower": 50}})"));
  EXPECT_EQ(rig.answer("Telecontrol", 12), 0);
  EXPECT_EQ(rig.written("EMS.SetPower"), 50.0);
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_WRITE_POINT), std::vector<std::string>{"EMS|1"});
  // A number beyond a double's range parses as infinite: never a set-point.
  ASSERT_TRUE(rig.platform().command(R"(set Telecontrol {"seq": 14, "tags": {"SetPower": 1e400}})"));
  // Result 0 says the command was handled, not that the value was taken: the tag keeps 50 and the
  // event ends in 2 instead of 1.
  EXPECT_EQ(rig.answer("Telecontrol", 14), 0);
  EXPECT_EQ(rig.written("EMS.SetPower"), 50.0);
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_WRITE_POINT), std::vector<std::string>({"EMS|1", "EMS|2"}));

  // Taking control away mid-test shows that the permission is checked per command, not once at
  // login.
  set_north_control(0);
  ASSERT_TRUE(rig.platform().command(R"(set Telecontrol {"seq": 13, "tags": {"SetPower": 60}})"));
  EXPECT_EQ(rig.answer("Telecontrol", 13), 1);
  EXPECT_EQ(rig.written("EMS.SetPower"), 50.0) << "nothing written";
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_NO_CTRL_PERMISSON).size(), 1u);
  ASSERT_TRUE(rig.logged(3)) << "every command is in the operation log";
  // Rowid order is the order of insertion. The refused third command leaves the same three columns
  // as the two that were carried out.
  EXPECT_EQ(rig.sql("SELECT Who, Opt, What FROM opt_log ORDER BY rowid"),
            "mqtt_ovra2|EMS|Telecontrol\nmqtt_ovra2|EMS|Telecontrol\nmqtt_ovra2|EMS|Telecontrol");
}

TEST(CloudSet, DeviceWritesAndTheirExceptions) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  const std::string long_key(70, 'x');
  // Four messages with five tag writes: the first gives PCS1|1 and, through BmsSetConnect, EMS|1.
  // The second has no "no" and leaves neither a write nor an event, so OnOff stays 1 and not 0.
  // The unknown PCS9 and the 70-character key give EMS|2 each, the latter although its message
  // names PCS1.
  ASSERT_TRUE(rig.platform().command(
      R"(set SubTelecontrol {"seq": 3, "messages": [{"no": "PCS1", "tags": {"OnOff": 1, "BmsSetConnect": 2}},)"
      R"( {"tags": {"OnOff": 0}}, {"no": "PCS9", "tags": {"OnOff": 1}}, {"no": "PCS1", "tags": {")" +
      long_key + R"(": 1}}]})"));
  EXPECT_EQ(rig.answer("SubTelecontrol", 3), 0) << "whatever the single writes gave";
  EXPECT_EQ(find_tag_by_name(get_vantor_bridge_var(), "PCS1.OnOff")->write_cache.to_int(), 1);
  EXPECT_EQ(rig.written("EMS.BmsUpper"), 2.0) << "BmsSetConnect goes to EMS.BmsUpper whatever the device";
  // PCS9 does not exist, the long key counts as unknown: both failures are events.
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_WRITE_POINT), std::vector<std::string>({"PCS1|1", "EMS|1", "EMS|2", "EMS|2"}));
  // Without a "messages" list the command as a whole fails, unlike single writes that fail inside
  // one.
  ASSERT_TRUE(rig.platform().command(R"(set SubTelecontrol {"seq": 4})"));
  EXPECT_EQ(rig.answer("SubTelecontrol", 4), 1);
}

TEST(CloudSet, TheTablesAnswers) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  struct {
    const char *command;
    const char *func;
    int seq;
    int result;  // -100: no answer here
  } cases[] = {
      {R"(set Telecontrol {"seq": 20})", "Telecontrol", 20, 1},
      {R"(set Schedule {"seq": 21, "messages": [{"Date": "never"}]})", "Schedule", 21, 1},
      {R"(set Schedule {"seq": 22})", "Schedule", 22, 1},
      {R"(set Schedule {"seq": 23, "StratagyType": 3, "messages": []})", "Schedule", 23, 0},
      {R"(set AlarmDisable {"seq": 24, "messages": {}})", "AlarmDisable", 24, 1},
      {R"(set AlarmDisable {"seq": 25})", "AlarmDisable", 25, 1},
      {R"(set AccidentConfig {"seq": 26})", "AccidentConfig", 26, 1},
      {R"(set NoSuchThing {"seq": 27})", "NoSuchThing", 27, 1},
      {R"(set ProxyFrpc {"seq": 28})", "ProxyFrpc", 28, 1},
      {R"(set FrpcUpdate {"seq": 29})", "FrpcUpdate", 29, 1},
      {R"(set OtaUpdate {"seq": 30})", "OtaUpdate", 30, 1},
      {R"(set Config {"seq": 31})", "Config", 31, -100},
      {R"(set History {"seq": 32, "info": {"passwd": "U2VjcmV0", "user": "u"}})", "History", 32, 1},
  };
  const bool plans_before = vb::test::exists(rig.root.path("/app/config/ovra2_plan.json"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(rig.platform().command(c.command));
    // An expected silence is waited for one second only; a real answer gets the full ten. Any
    // answer to "Config" would return something other than -100 and fail the case.
    EXPECT_EQ(rig.answer(c.func, c.seq, c.result == -100 ? 1000 : 10000), c.result);
  }
  EXPECT_EQ(vb::test::exists(rig.root.path("/app/config/ovra2_plan.json")), plans_before)
      << "a refused plan list leaves the files";
  // "AccidentConfig" refused by the rules: result 1 and event 70006 with its result.
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_NO_CTRL_PERMISSON), std::vector<std::string>{"EMS|2"});
  // Three Schedule commands ran, yet only one plan event is expected.
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_WRITE_PLAN), std::vector<std::string>{"EMS|1"});
  // One row for each of the 13 cases, so the unknown function and the unanswered "Config" are
  // logged too.
  ASSERT_TRUE(rig.logged(13));
  const std::string history = rig.sql("SELECT Content FROM opt_log WHERE What = 'History'");
  // The password is checked both ways: the sent text must be gone, and the mask must stand in its
  // place, so a row that merely dropped the field would fail as well.
  EXPECT_EQ(history.find("U2VjcmV0"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("passwd":"******")"), std::string::npos) << history;
}

TEST(CloudSet, ARefusedPlanListKeepsThePlansInUseAndTheirFile) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  // Declared after the rig and so destroyed before it, also when an ASSERT leaves the test early;
  // the plans do not leak into later tests.
  struct PlansReset {
    ~PlansReset() { vb::settings::all_plans_reset_for_test(); }
  } reset;
  const std::string file = rig.root.path("/app/config/ovra2_plan.json");
  ASSERT_TRUE(rig.platform().command(
      R"(set Schedule {"seq": 80, "StratagyType": 0, "messages": [{"Date": "2026-12-25", "Schedule": )"
      R"([{"StartTime": "8:00", "EndTime": "12:00", "Power": 50}]}]})"));
  ASSERT_EQ(rig.answer("Schedule", 80), 0);
  const auto in_use = get_all_plan_table();
  ASSERT_TRUE(in_use);
  // The date field holds the day of the month: "2026-12-25" gives 25.
  ASSERT_EQ(in_use->g_all_plan[0].date, 25);
  const std::string saved = vb::test::slurp(file);
  ASSERT_FALSE(saved.empty());
  // Two ways to be refused: a list whose date cannot be parsed, and a valid date in a bare object
  // where a list is expected.
  for (const char *broken : {R"([{"Date": "never"}])", R"({"Date": "2026-12-26"})"}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(rig.platform().command(std::string(R"(set Schedule {"seq": 81, "StratagyType": 0, "messages": )") +
                                       broken + "}"));
    EXPECT_EQ(rig.answer("Schedule", 81), 1);
    EXPECT_EQ(get_all_plan_table(), in_use) << "the table in use was not replaced";
    EXPECT_EQ(vb::test::slurp(file), saved);
  }
}

TEST(CloudSet, AnAccidentRuleSetThatCannotBeSavedIsRefusedWithItsEvent) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  const std::string empty_rules = R"({"result": []})";
  // Loads an empty rule list when the test ends, so the rule sent below cannot stay in force for
  // later tests.
  struct RulesReset {
    std::string text;
    ~RulesReset() {
      const vb::JsonPtr none(cJSON_Parse(text.c_str()));
      deal_accident_rule_config(none.get());
    }
  } reset{empty_rules};
  ASSERT_EQ(vb::records::accident_rule_count(), 0);
  // A directory where the rule file goes: no write can replace it.
  ASSERT_EQ(::mkdir(rig.root.path(ACCIDENT_RULE_FILE).c_str(), 0755), 0);
  ASSERT_TRUE(rig.platform().command(
      R"(set AccidentConfig {"seq": 90, "result": [{"id": 1, "name": "r", "timeBefore": 1, "timeAfter": 2, )"
      R"("rule": "1001"}]})"));
  EXPECT_EQ(rig.answer("AccidentConfig", 90), 1);
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_NO_CTRL_PERMISSON).size(), 1u);
  // Ties the refusal to the failed write; result 1 alone could also come from a rejected rule.
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "save accident rule json: write file failed"), 1);
}

TEST(CloudSet, UnderForeignNorthControlOnlyHistoryIsCarriedOut) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  set_north_control(2);
  // "Config" gets no answer in the table test, where the cloud holds control; here the refusal
  // itself is answered.
  for (const char *f : {"Config", "Upgrade", "DashboardCtrl"}) {
    ASSERT_TRUE(rig.platform().command(std::string("set ") + f + R"( {"seq": 40})"));
    EXPECT_EQ(rig.answer(f, 40), 1) << f;
  }
  EXPECT_EQ(rig.v->pub_dev->period.load(), 0) << "the dashboard was not started";
  ASSERT_TRUE(rig.platform().command(R"(set History {"seq": 41})"));
  EXPECT_EQ(rig.answer("History", 41), 1);  // the snapshot upload's own refusal for now
  // History also answered 1, so the result cannot tell the two cases apart. The event count can:
  // three refusals, one per function in the loop.
  EXPECT_EQ(events_of(LOG_CODE_OVRA2_NO_CTRL_PERMISSON).size(), 3u) << "none for History";
}

TEST(CloudSet, TheDashboardStreamStartsWithItsDefaults) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  const int64_t now = vb::epoch_s();
  ASSERT_TRUE(rig.platform().command(R"(set DashboardCtrl {"seq": 50})"));
  EXPECT_EQ(rig.answer("DashboardCtrl", 50), 0);
  // Without "info" the stream runs 60 seconds with a period of 5. The end is an absolute time in
  // epoch seconds.
  EXPECT_EQ(rig.v->pub_dev->end.load(), now + 60);
  EXPECT_EQ(rig.v->pub_dev->period.load(), 5);
  ASSERT_TRUE(rig.platform().command(R"(set DashboardCtrl {"seq": 51, "info": {"timeout": 30, "period": 2}})"));
  EXPECT_EQ(rig.answer("DashboardCtrl", 51), 0);
  // The second command replaces the running end rather than extending it: now + 30 is earlier than
  // the now + 60 already set.
  EXPECT_EQ(rig.v->pub_dev->end.load(), now + 30);
  EXPECT_EQ(rig.v->pub_dev->period.load(), 2);
}

TEST(CloudSet, SetRateGetsTheTariffCodesAnswerOnly) {
  // The tariff code publishes through the link's entries: installed before
  // the client starts, restored after it has gone, as the start-up does.
  vb::test::cloud::ScopedCloudSeams seams;
  vb::cloud::install_cloud_seams();
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  ASSERT_TRUE(rig.platform().command(R"(set SetRate {"seq": 60, "info": {}})"));
  // Takes the first answer off the queue without judging its result, so the count below sees only
  // further ones during its one second.
  auto m = rig.platform().next("SetRate", "SetResp");
  ASSERT_TRUE(m);
  EXPECT_EQ(rig.platform().count("SetRate", 1000, "SetResp"), 0) << "exactly one answer";
}

TEST(CloudSet, AccidentAcknowledgementsOfTheCloudClientResetARefusedHandshake) {
  SetRig rig;
  ASSERT_NE(rig.v, nullptr);
  // The state is set by hand, so no upload has to run first. The message is a "resp", not a "set",
  // and carries no result.
  accident_upload_control.accident_upload_state = ACCIDENT_STATE_WAITING_FTP;
  ASSERT_TRUE(rig.platform().command(R"(resp AccidentUploadInfo {"seq": 70})"));
  // The state is changed as the client handles the message, after command() has returned, hence
  // the polling.
  EXPECT_TRUE(vb::test::eventually(
      [] { return accident_upload_control.accident_upload_state.load() == ACCIDENT_STATE_INIT; }));
}

}  // namespace
