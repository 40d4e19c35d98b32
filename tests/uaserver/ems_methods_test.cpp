// The energy-management methods of the System object: the dated plans and
// their file, the time-of-use points, the one-key start, the two
// self-diagnosis slots on the strategies' runs over the cabinet fixture,
// and the G100 unlocks with their rights, called through node-opcua.
#include "uaserver/ems_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_refresh.h"
#include "handler_call.h"
#include "logs/event_log.h"
#include "method_call.h"
#include "method_server.h"
#include "platform/clock.h"
#include "records/tsdb/tsdb.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "strategy/diagnosis_seams.h"
#include "strategy/g100_protect.h"
#include "strategy/self_diagnosis.h"
#include "strategy/strategy.h"
#include "support/test_support.h"
#include "tagdb/site_fixture.h"
#include "ua_site.h"

namespace {

using vb::test::call_text_handler;
using vb::test::HandlerReply;
using vb::test::method_row;

HandlerReply call(const char *method, const std::vector<std::string> &inputs = {}) {
  return call_text_handler(method_row(method).handler, inputs);
}

vb::JsonPtr parse(const std::string &text) { return vb::JsonPtr(cJSON_Parse(text.c_str())); }

// How many events of the code the event log holds.
int events_of(LOG_CODE_LIST code) { return static_cast<int>(vb::test::event_entries(code).size()); }

// ---- dated plans ----------------------------------------------------------------------

std::string day(const char *date, int power) {
  return std::string(R"({"Date":")") + date + R"(","Schedule":[{"StartTime":"08:00","EndTime":"12:00","Power":)" +
         std::to_string(power) + R"(,"RePower":0,"SOCUpperLimit":90,"SOCLowerLimit":10}]})";
}

// A scratch root on 2026-03-10 (UTC), with no plans in use.
struct PlanSite {
  vb::test::ScopedTimeZone utc;
  vb::test::TempRoot root;
  vb::ScopedManualClock clock;
  PlanSite() {
    clock->set_epoch_ms(vb::test::utc_ms(2026, 3, 10, 9, 0, 0));
    vb::settings::all_plans_reset_for_test();
    g_reflush_all_plan = 0;
  }
  ~PlanSite() { vb::settings::all_plans_reset_for_test(); }
  std::string file() const { return root.path("/app/config/ovra2_plan.json"); }
};

TEST(PlanMethods, SetPlanJsonPutsTheDaysInUseStoresThemAndWakesThePlanThread) {
  PlanSite s;
  const std::string list = "[" + day("2026-03-10", 50) + "," + day("2026-03-11", -30) + "]";
  const HandlerReply r = call("SetPlanJson", {list});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, R"({"result":"ok"})");
  const auto table = get_all_plan_table();
  ASSERT_EQ(table->g_all_plan_count, 2);
  EXPECT_EQ(table->g_all_plan[0].date, 10);
  EXPECT_EQ(table->g_all_plan[0].schedule[0].Power.load(), 50);
  EXPECT_EQ(table->g_all_plan[1].date, 11);
  EXPECT_EQ(table->g_all_plan[1].schedule[0].Power.load(), -30);
  EXPECT_EQ(g_reflush_all_plan.load(), 1);
  vb::JsonPtr stored = parse(vb::test::slurp(s.file()));
  ASSERT_TRUE(stored) << "the file holds the list";
  EXPECT_EQ(cJSON_GetArraySize(stored.get()), 2);
}

TEST(PlanMethods, ARefusedListLeavesThePlansAndTheFileAsTheyWere) {
  PlanSite s;
  ASSERT_EQ(call("SetPlanJson", {"[" + day("2026-03-10", 50) + "]"}).text, R"({"result":"ok"})");
  const std::string before = vb::test::slurp(s.file());
  g_reflush_all_plan = 0;
  const std::vector<std::string> refused = {
      R"([{"Date":"2026-03-10","Schedule":[{"StartTime":"08:00","EndTime":"12:00"}]}])",  // no "Power"
      R"([{"Date":"March","Schedule":[]}])",                                              // a bad date
      "not json", ""};
  for (const std::string &in : refused) {
    SCOPED_TRACE(in);
    const HandlerReply r = call("SetPlanJson", {in});
    EXPECT_EQ(r.rc, 0) << "a refusal is answered, not failed";
    EXPECT_EQ(r.text, R"({"result":"error"})");
  }
  EXPECT_EQ(get_all_plan_table()->g_all_plan[0].schedule[0].Power.load(), 50);
  EXPECT_EQ(vb::test::slurp(s.file()), before);
  EXPECT_EQ(g_reflush_all_plan.load(), 0);
}

TEST(PlanMethods, AListThatCannotBeStoredIsNotAnsweredOk) {
  PlanSite s;
  // The plan file's folder is a file: nothing can be written there.
  vb::test::spit(s.root.path("/app/config"), "");
  const HandlerReply r = call("SetPlanJson", {"[" + day("2026-03-10", 50) + "]"});
  EXPECT_EQ(r.text, R"({"result":"error"})");
}

TEST(PlanMethods, GetPlanJsonGivesTodayAndTheDaysAfter) {
  PlanSite s;
  ASSERT_EQ(call("SetPlanJson",
                 {"[" + day("2026-03-09", 10) + "," + day("2026-03-10", 20) + "," + day("2026-03-11", 30) + "]"})
                .text,
            R"({"result":"ok"})");
  const HandlerReply r = call("GetPlanJson");
  EXPECT_EQ(r.rc, 0);
  vb::JsonPtr got = parse(r.text);
  ASSERT_TRUE(got) << r.text;
  ASSERT_EQ(cJSON_GetArraySize(got.get()), 2);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(got.get(), 0), "Date")->valuestring, "2026-03-10");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(got.get(), 1), "Date")->valuestring, "2026-03-11");
  const cJSON *seg = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(got.get(), 0), "Schedule"), 0);
  EXPECT_EQ(cJSON_GetObjectItem(seg, "Power")->valueint, 20);
}

// ---- time-of-use points ------------------------------------------------------------

TEST(TouMethods, GetTouNamesEachPointAndTypesItByItsTag) {
  vb::test::BuslessModbus busless;
  vb::test::Site site;
  site.write_template("points.json", vb::test::kPointsTemplate);
  const std::string no = vb::test::unique_no("TOU");
  site.load(vb::test::one_class("PCS", {vb::test::dev_entry(no, "10.0.0.9:502", "modbus_tcp", "points.json")}));
  ASSERT_NE(site.tag(no + ".Temp"), nullptr);
  ASSERT_EQ(paser_TOU_info(&g_usercfg_variant,
                           (R"({"info":[{"id":"p1","name":"Export cap","tag":")" + no + R"(.P"},)" +
                            R"({"id":"p2","tag":")" + no + R"(.Temp"},)" + R"({"id":"p3","tag":"NODEV.X"}]})")
                               .c_str()),
            0);
  const HandlerReply r = call("getTOU", {"NULL"});
  EXPECT_EQ(r.rc, 0);
  vb::JsonPtr got = parse(r.text);
  ASSERT_TRUE(got) << r.text;
  EXPECT_NE(r.text.find('\n'), std::string::npos) << "formatted print";
  const cJSON *info = cJSON_GetObjectItem(got.get(), "info");
  ASSERT_EQ(cJSON_GetArraySize(info), 3);
  auto compact = [](const cJSON *o) { return std::string(vb::JsonText(cJSON_PrintUnformatted(o)).get()); };
  // Named: the name as configured; the tag's integer type.
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 0)),
            R"({"tag_tail":"p1","id":"p1","name":"Export cap","tag":")" + no + R"(.P","desc":"","type":"int"})");
  // Unnamed: the device's and the tag's display names; a float tag.
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 1)), R"({"tag_tail":"p2","id":"p2","name":")" + no +
                                                      R"( name.Temperature","tag":")" + no +
                                                      R"(.Temp","desc":"0:Cold;1:Hot;","type":"float"})");
  // Unnamed without a tag: nothing but the id and "int".
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 2)), R"({"tag_tail":"p3","id":"p3","type":"int"})");
  paser_TOU_info(&g_usercfg_variant, R"({"info":[]})");
}

// The main loop's save and restart requests, clear at the start and afterwards.
struct MailboxGuard {
  MailboxGuard() { clear(); }
  ~MailboxGuard() { clear(); }
  static void clear() {
    get_pcs_ctrl_var()->config_save = false;
    get_pcs_ctrl_var()->restart_code = false;
  }
};

TEST(TouMethods, UpdateTouWritesTheFileThenAsksForASaveAndARestart) {
  vb::test::TempRoot root;
  MailboxGuard mailbox;
  vb::event_log_reset_for_test();
  const std::string tou = R"({"info":[{"id":"p1","tag":"EMS.X","name":"X"}]})";
  const HandlerReply r = call("updateTOU", {tou});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, R"({"result":"ok"})");
  vb::JsonPtr stored = parse(vb::test::slurp(root.path("/app/config/TOU_config.json")));
  ASSERT_TRUE(stored);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(stored.get(), "info"), 0), "id")->valuestring,
               "p1");
  EXPECT_TRUE(get_pcs_ctrl_var()->config_save.load());
  EXPECT_TRUE(get_pcs_ctrl_var()->restart_code.load());
  std::string seen;
  for (const vb::test::EventEntry &e : vb::test::event_entries(LOG_CODE_OPC_WTITE_FILE))
    if (e.value == 1 && e.source == "EMS") seen = e.text;
  EXPECT_EQ(seen, "TOU_config");
}

TEST(TouMethods, UpdateTouAsksNoRestartWhenNothingWasWritten) {
  vb::test::TempRoot root;
  MailboxGuard mailbox;
  vb::event_log_reset_for_test();
  const std::string need = R"({"result":"error","info":"need input and input content must be json"})";
  EXPECT_EQ(call("updateTOU", {"not json"}).text, need);
  EXPECT_EQ(call("updateTOU", {""}).text, need);
  // The file's folder is a file: the write fails, the old state stays.
  vb::test::spit(root.path("/app/config"), "");
  const HandlerReply r = call("updateTOU", {R"({"info":[]})"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, R"({"result":"error"})");
  EXPECT_FALSE(get_pcs_ctrl_var()->config_save.load());
  EXPECT_FALSE(get_pcs_ctrl_var()->restart_code.load());
  EXPECT_EQ(events_of(LOG_CODE_OPC_WTITE_FILE), 0);
}

// ---- one-key start -------------------------------------------------------------------

TEST(OneKeyStart, FactoryDiag1HandsTheCommandToTheSequence) {
  vb::test::CabinetSite c;
  EXPECT_EQ(call("FactoryDiag1").text, "NULL");
  vb::JsonPtr got = parse(call("FactoryDiag1", {R"({"opt":"get"})"}).text);
  ASSERT_TRUE(got);
  EXPECT_STREQ(cJSON_GetObjectItem(got.get(), "opt")->valuestring, "get");
  EXPECT_EQ(cJSON_GetObjectItem(got.get(), "code")->valueint, 0);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(got.get(), "it")), 6);
  vb::JsonPtr bad = parse(call("FactoryDiag1", {"no json"}).text);
  ASSERT_TRUE(bad);
  EXPECT_EQ(cJSON_GetObjectItem(bad.get(), "code")->valueint, -102);
}

// ---- self-diagnosis ------------------------------------------------------------------

int no_ping(const char *, int, std::stop_token) { return -1; }
std::string no_host() { return ""; }

// A cabinet whose runs ping nothing, with an empty event log; both runs
// stopped and forgotten afterwards.
class DiagnosisSite {
 public:
  DiagnosisSite() : saved_(vb::strategy::diagnosis_seams()) {
    vb::event_log_reset_for_test();
    vb::strategy::diagnosis_seams() = {no_host, no_host, no_ping};
    vb::uaserver::self_diagnosis_slots_stop();
  }
  ~DiagnosisSite() {
    vb::uaserver::self_diagnosis_slots_stop();
    vb::strategy::diagnosis_seams() = saved_;
  }
  vb::test::CabinetSite c;

 private:
  vb::strategy::diagnosis_seams_t saved_;
};

TEST(SelfDiagnosis, WrongInputAndNoRunGive999) {
  DiagnosisSite d;
  struct Case {
    const char *method;
    std::string par;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"CrgDisDiag", R"({"opt":"get"})", R"({"opt":"get","code":999})"},  // before any start
      {"FactoryDiag", R"({"opt":"get"})", R"({"opt":"get","code":999})"},
      {"FactoryDiag", "get", R"({"opt":"get","code":999})"},  // the bare text is the opt
      {"FactoryDiag", R"({"par":1})", R"({"code":999})"},     // neither "no" nor "opt"
      {"FactoryDiag", "", R"({"code":999})"},                 // no input
      {"FactoryDiag", R"({"no":"12345678901234567890123456789012","opt":"start"})",
       R"({"opt":"start","code":999})"},  // a member number of 32 characters
      {"CrgDisDiag", R"({"opt":"stop"})", R"({"opt":"stop","code":999})"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.method + std::string(" ") + k.par);
    const HandlerReply r = call(k.method, {k.par});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, k.reply);
  }
  EXPECT_EQ(events_of(LOG_CODE_OPC_FACTORY_DIAGNOSIS), 0) << "no run was made";
  EXPECT_EQ(events_of(LOG_CODE_OPC_CAHRGE_DIAGNOSIS), 0);
  EXPECT_TRUE(vb::test::no_thread_named("self_diagnosis"));
}

TEST(SelfDiagnosis, TheFirstStartMakesTheRunOnceAndRecordsIt) {
  DiagnosisSite d;
  vb::JsonPtr first = parse(call("FactoryDiag", {R"({"no":"1","opt":"start"})"}).text);
  ASSERT_TRUE(first);
  EXPECT_STREQ(cJSON_GetObjectItem(first.get(), "opt")->valuestring, "start");
  EXPECT_EQ(cJSON_GetObjectItem(first.get(), "code")->valueint, 0);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(first.get(), "it")), factory_it_count);
  EXPECT_NE(cJSON_GetObjectItem(first.get(), "status"), nullptr);
  EXPECT_EQ(events_of(LOG_CODE_OPC_FACTORY_DIAGNOSIS), 1);
  // The run is still going: a second start is refused, and records nothing.
  EXPECT_EQ(call("FactoryDiag", {R"({"no":"1","opt":"start"})"}).text, R"({"opt":"start","code":2})");
  EXPECT_EQ(events_of(LOG_CODE_OPC_FACTORY_DIAGNOSIS), 1);
  // Without an opt there is nothing to do, though a run exists.
  EXPECT_EQ(call("FactoryDiag", {R"({"no":"1"})"}).text, R"({"code":999})");
  vb::JsonPtr got = parse(call("FactoryDiag", {R"({"opt":"get"})"}).text);
  ASSERT_TRUE(got);
  EXPECT_EQ(cJSON_GetObjectItem(got.get(), "code")->valueint, 0);
  // A stop ends the thread; the run stays for the next start, unrecorded.
  vb::JsonPtr stopped = parse(call("FactoryDiag", {R"({"opt":"stop"})"}).text);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(cJSON_GetObjectItem(stopped.get(), "code")->valueint, 0);
  EXPECT_EQ(cJSON_GetObjectItem(stopped.get(), "status")->valueint, self_diagnosis_stoped);
  EXPECT_TRUE(vb::test::no_thread_named("self_diagnosis"));
  vb::JsonPtr again = parse(call("FactoryDiag", {"start"}).text);
  ASSERT_TRUE(again);
  EXPECT_EQ(cJSON_GetObjectItem(again.get(), "code")->valueint, 0);
  EXPECT_EQ(events_of(LOG_CODE_OPC_FACTORY_DIAGNOSIS), 1);
}

TEST(SelfDiagnosis, TheChargeRunStopsTheFactoryRunFirst) {
  DiagnosisSite d;
  ASSERT_TRUE(parse(call("FactoryDiag", {R"({"opt":"start"})"}).text));
  ASSERT_TRUE(vb::test::eventually([] { return vb::test::threads_named("self_diagnosis") == 1; }));
  vb::JsonPtr charge = parse(call("CrgDisDiag", {R"({"opt":"start"})"}).text);
  ASSERT_TRUE(charge);
  EXPECT_EQ(cJSON_GetObjectItem(charge.get(), "code")->valueint, 0);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(charge.get(), "it")), charge_it_count);
  EXPECT_EQ(events_of(LOG_CODE_OPC_CAHRGE_DIAGNOSIS), 1);
  // Only the charge run's thread is left.
  EXPECT_TRUE(vb::test::eventually([] { return vb::test::threads_named("self_diagnosis") == 1; }));
  // Back to the factory slot: the charge run stops, and the factory run
  // shows its stop with every check reset.
  vb::JsonPtr factory = parse(call("FactoryDiag", {R"({"opt":"get"})"}).text);
  ASSERT_TRUE(factory);
  EXPECT_EQ(cJSON_GetObjectItem(factory.get(), "status")->valueint, self_diagnosis_stoped);
  const cJSON *it = cJSON_GetObjectItem(factory.get(), "it");
  for (const cJSON *e = it != nullptr ? it->child : nullptr; e != nullptr; e = e->next)
    EXPECT_EQ(cJSON_GetObjectItem(e, "status")->valueint, self_diagnosis_it_no_start);
  EXPECT_TRUE(vb::test::no_thread_named("self_diagnosis"));
}

TEST(SelfDiagnosis, OnAMasterTheFirstMemberIsTheDefaultTarget) {
  DiagnosisSite d;
  vb::test::spit(d.c.site().root.path("/app/config/ems_lc_list.json"),
                 R"({"devices":[{"no":"B1","name":"Cab1","sn":"SN1","type":"lc","disabled":0,"ipaddr":"10.0.0.2"}]})");
  ASSERT_EQ(load_lc_list(), 0);
  get_cabinet_info()->en_lc = 1;
  vb::JsonPtr r = parse(call("CrgDisDiag", {R"({"opt":"start"})"}).text);
  ASSERT_TRUE(r);
  EXPECT_EQ(cJSON_GetObjectItem(r.get(), "code")->valueint, 0);
  EXPECT_EQ(d.c.program("self diagnosis error, slave no is empty, default slave no is B1"), 1);
  vb::test::spit(d.c.site().root.path("/app/config/ems_lc_list.json"), "");
  load_lc_list();
}

// ---- G100 unlocks ------------------------------------------------------------------

// The server with "ResetRefluxState", and a cabinet whose G100 protection
// came up locked from its history (an export lock recorded now), its store
// in the cabinet's scratch root.
class G100Site {
 public:
  G100Site() {
    EXPECT_EQ(vb::uaserver::add_table_method(&s.param, s.advance, method_row("ResetRefluxState"), "Reset"), 0);
    s.start();
    mkdir(s.root.path("/mnt").c_str(), 0755);
    mkdir(s.root.path("/mnt/ssd").c_str(), 0755);
    vb::tsdb::set_directory("");
    g100_protect_reset_for_test(&g100_protect);
    c.set_ems("G100UnlockTime", 240);
    c.set_ems("G100Enable", 1);
    EXPECT_EQ(init_g100_protect_db(&g100_protect), 0);
    g100_protect.start_time = static_cast<uint64_t>(vb::clock().epoch_ms());
    g100_protect.abnormal = G100_ABNORMAL_STATE_BACKFLOW;
    g100_protect.result = G100_RESULT_LOCK;
    EXPECT_EQ(g100_protect_db_insert(&g100_protect), 0);
    g100_protect_reset_for_test(&g100_protect);
    EXPECT_EQ(g100_protect_init(&g100_protect), 0);
    c.settle_all();
  }
  ~G100Site() {
    g100_protect_reset_for_test(&g100_protect);
    vb::tsdb::set_directory("");
  }
  // One node-opcua run of ResetRefluxState calls as user.
  std::vector<std::string> calls(const std::string &user, const std::vector<std::string> &pars) {
    std::string json = "[";
    for (std::size_t i = 0; i < pars.size(); ++i)
      json += std::string(i ? "," : "") + R"({"object":"ns=0;i=50000","method":"ns=1;s=ResetRefluxState",)" +
              R"("inputs":[{"type":"String","value":")" + pars[i] + R"("}]})";
    return vb::test::node_calls(s, user, json + "]", pars.size());
  }
  int lock() { return static_cast<int>(c.ems_value("G100LockState")); }

  vb::test::CabinetSite c;  // its clock outlives the server's thread, which reads it
  // Declared last, the server's scratch root is the program's root.
  vb::test::MethodServer s;
};

std::string good(const std::string &text) { return R"(Good [{"type":"String","value":")" + text + R"("}])"; }

TEST(G100Unlock, TheOperatorResetsAfterTheWaitAndOnlyTheAdministratorUnlocks) {
  G100Site g;
  ASSERT_EQ(g100_protect.state, G100_STATE_LOCK);
  ASSERT_EQ(g.lock(), 1);
  const std::vector<std::string> op = g.calls("smu", {"Reset", "reset", "unlock"});
  EXPECT_EQ(op[0], good(R"(must be a string in [\"reset\",\"unlock\"])"));
  EXPECT_NE(op[1].find("Cannot reset. Reset is allowed after "), std::string::npos) << op[1];
  EXPECT_EQ(op[2], "BadUserAccessDenied []");
  g.c.settle_all();
  EXPECT_EQ(g100_protect.state, G100_STATE_LOCK) << "neither lifted the lock";
  EXPECT_EQ(g.lock(), 1);
  EXPECT_EQ(g.s.program("refused to smu"), 1);

  EXPECT_EQ(g.calls("admin", {"unlock"})[0], good("Success"));
  g.c.settle_all();
  EXPECT_EQ(g100_protect.state, G100_STATE_NORMAL);
  EXPECT_EQ(g.lock(), 0);
}

}  // namespace
