// One-key start on the cabinet fixture, as cycle tables: each row sets what
// the equipment reports, sends one command and checks the reply (sequence
// status, step statuses, the current step's message) and the field writes
// the command caused through the "EMS" control callbacks. A step passes
// only on the equipment's own feedback, never on the "EMS" tag it wrote.
// The sequence lives for the process, so each table begins with "start".
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_callbacks.h"
#include "strategy/one_start.h"
#include "support/cycle_table.h"

namespace {

using vb::test::bms_device;
using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::PeDevice;
using vb::test::Write;
using vb::test::Writes;

// ---- the site ----------------------------------------------------------------------------------

// The "EMS" control callbacks turn the steps' writes into commands to the
// equipment while a site is up; registered by each site, inert otherwise.
std::atomic<bool> g_wired{false};
void *wired_control(char *name, tag_value_t *value) {
  return g_wired.load() ? ems_contrl_data_change_cb(name, value) : nullptr;
}

// A PCS whose grid connection is reported in its own tag ("GridState"), not
// in the register its connect command writes.
PeDevice pcs_with_grid_state() {
  PeDevice d = vb::test::pcs_device("PCS");
  d.tags["GridState"] = "int";
  const std::string from = R"({"function":"get_connect","tagname":"Connect"})";
  d.functions.replace(d.functions.find(from), from.size(), R"({"function":"get_connect","tagname":"GridState"})");
  return d;
}

// The BMS kinds by the contactor feedback they give.
PeDevice bms_with_contactor_state() {
  PeDevice d = bms_device();
  d.tags["ContactorState"] = "int";
  return d;
}
PeDevice bms_with_get_connect() {
  PeDevice d = bms_device();
  d.tags["HvState"] = "int";
  d.functions = R"([{"function":"set_connect","tagname":"Connect"},{"function":"get_connect","tagname":"HvState"}])";
  return d;
}

// A cabinet in manual mode whose "EMS" control tags command its PCS and
// BMS, limits letting 200 kW through, a request of 5 kW standing.
class OneStartSite : public CabinetSite {
 public:
  explicit OneStartSite(const PeDevice &bms = bms_with_contactor_state())
      : CabinetSite({pcs_with_grid_state(), bms}),
        saved_bms_limit_(g_usercfg_variant.en_bms_power_limit),
        saved_num_of_pcs_(g_usercfg_variant.numOfPcs),
        saved_turn_off_(get_last_turn_off_time()) {
    // The site puts the tags' callbacks back as they were when it goes.
    EXPECT_EQ(collector_flush_variant_monitor_add(get_pcs_ctrl_var(), ems_contrl_tab, EMS_CONTRL_TAB_SIZE,
                                                  wired_control),
              0);
    g_usercfg_variant.ControlMode = 0;  // CabinetGuard restores it
    g_usercfg_variant.en_bms_power_limit = 0;
    g_usercfg_variant.numOfPcs = 0;
    set_ems("dischargeMaxPower", 200, TYPE_TAG_FLOAT);
    set_ems("chargeMaxPower", 200, TYPE_TAG_FLOAT);
    set_ems("SetPower", 5, TYPE_TAG_FLOAT);
    set_ems("OnOff", 0);
    set_ems("BmsUpper", 0);
    set_ems("SetConnect", 0);
    set_pcs_stop_hold(false);
    g_wired = true;
  }
  ~OneStartSite() {
    g_wired = false;
    set_pcs_stop_hold(false);
    set_last_turn_off_time(saved_turn_off_);
    g_usercfg_variant.en_bms_power_limit = saved_bms_limit_;
    g_usercfg_variant.numOfPcs = saved_num_of_pcs_;
  }

  // The PCS as it reports itself: running or not, its output, on the grid.
  void pcs_reports(int running, double kw, int on_grid) {
    report("PCS", "RunState", running);
    report("PCS", "ActivePower", kw);
    report("PCS", "GridState", on_grid);
  }

 private:
  int saved_bms_limit_;
  int saved_num_of_pcs_;
  time_t saved_turn_off_;
};

// ---- replies -----------------------------------------------------------------------------------

struct Reply {
  std::string opt;
  int code = 1;
  int status = -1;
  std::vector<int> steps;
  std::vector<std::string> messages;
  std::vector<std::string> names;
};

Reply parse_reply(const char *text) {
  Reply r;
  vb::JsonPtr j(cJSON_Parse(text));
  if (!j) return r;
  if (const cJSON *o = cJSON_GetObjectItem(j.get(), "opt"); cJSON_IsString(o)) r.opt = o->valuestring;
  if (const cJSON *c = cJSON_GetObjectItem(j.get(), "code"); cJSON_IsNumber(c)) r.code = c->valueint;
  if (const cJSON *s = cJSON_GetObjectItem(j.get(), "status"); cJSON_IsNumber(s)) r.status = s->valueint;
  const cJSON *it = nullptr;
  cJSON_ArrayForEach(it, cJSON_GetObjectItem(j.get(), "it")) {
    r.steps.push_back(cJSON_GetObjectItem(it, "status")->valueint);
    r.messages.push_back(cJSON_GetObjectItem(it, "message")->valuestring);
    r.names.push_back(cJSON_GetObjectItem(it, "name")->valuestring);
  }
  return r;
}

Reply run(const std::string &command) {
  vb::JsonText text(one_start_loop(command.c_str()));
  EXPECT_NE(text, nullptr);
  return text ? parse_reply(text.get()) : Reply{};
}

const std::string kGet = R"({"opt":"get"})";
const std::string kStart = R"({"opt":"start"})";
std::string set_power(const std::string &v) { return R"({"opt":"set","par":{"setpower":)" + v + "}}"; }

// ---- the rows ----------------------------------------------------------------------------------

// One command against what the equipment reports: the reply it must give
// and the field writes it must (and must not) cause.
struct Row {
  std::string name;
  std::function<void(OneStartSite &)> reports;  // or nothing
  std::string command;
  int status;              // the sequence status
  std::vector<int> steps;  // every step's status
  int step = -1;           // the step whose message is checked (-1: none)
  std::string message = {};
  Writes wanted = {};                 // field writes among those made
  std::vector<std::string> none = {};  // field tags not written
};

bool has(const Writes &writes, const Write &w) {
  for (const Write &x : writes)
    if (x == w) return true;
  return false;
}
bool wrote(const Writes &writes, const std::string &tag) {
  for (const Write &x : writes)
    if (x.tag == tag) return true;
  return false;
}

// Each row is one cycle: the reports, the command (the "EMS" channel applies
// its writes and their callbacks), then the field writes they queued.
void run_rows(OneStartSite &site, const std::vector<Row> &rows) {
  std::vector<CycleRow> cycles;
  auto reply = std::make_shared<Reply>();
  for (const Row &r : rows) {
    CycleRow c;
    c.name = r.name;
    if (r.reports) c.inputs = [&site, f = r.reports](CabinetSite &) { f(site); };
    c.step = [&site, reply, command = r.command] {
      *reply = run(command);
      EXPECT_TRUE(site.settled());
    };
    c.check = [reply, r](CabinetSite &, const Writes &writes) {
      EXPECT_EQ(reply->code, 0);
      EXPECT_EQ(reply->status, r.status);
      EXPECT_EQ(reply->steps, r.steps);
      if (r.step >= 0 && static_cast<std::size_t>(r.step) < reply->messages.size()) {
        EXPECT_EQ(reply->messages[r.step], r.message);
      }
      for (const Write &w : r.wanted) EXPECT_TRUE(has(writes, w)) << "not written: " << w;
      for (const std::string &t : r.none) EXPECT_FALSE(wrote(writes, t)) << "written: " << t;
    };
    cycles.push_back(std::move(c));
  }
  vb::test::run_cycles(site, cycles);
}

constexpr const char *kInProgress = "In Progress";
constexpr const char *kCompleted = "Completed";
constexpr const char *kFailed = "Failed";

// The PCS running at 50 kW on the grid (started by a set-point alone, so
// "EMS.OnOff" still reads 0), the contactors reported open: the six steps
// wait for the equipment at each step.
const std::vector<Row> &walk() {
  static const std::vector<Row> rows = {
      {"start",
       [](OneStartSite &s) {
         s.pcs_reports(1, 50, 0);
         s.report("BMS", "ContactorState", 0);
       },
       kStart, 1, {0, 0, 0, 0, 0, 0}, 0, "Not Start"},
      {"step 1 zeroes the request", nullptr, kGet, 1, {1, 0, 0, 0, 0, 0}, 0, kInProgress, {{"ActPowSet", 0}}},
      {"the request reads 0 but the PCS still delivers 50 kW", nullptr, kGet, 1, {1, 0, 0, 0, 0, 0}, 0, kInProgress},
      {"the PCS's output not a number: no measurement", [](OneStartSite &s) { s.report("PCS", "ActivePower", NAN); },
       kGet, 1, {1, 0, 0, 0, 0, 0}, 0, kFailed},
      {"the output within 1 kW of 0", [](OneStartSite &s) { s.report("PCS", "ActivePower", 0.6); }, kGet, 1,
       {2, 0, 0, 0, 0, 0}, 0, kCompleted},
      {"get moves past step 1", nullptr, kGet, 1, {2, 0, 0, 0, 0, 0}},
      {"\"EMS.OnOff\" reads 0 but the PCS runs: step 2 switches it off", nullptr, kGet, 1, {2, 1, 0, 0, 0, 0}, 1,
       kInProgress, {{"StartStop", 0}}},
      {"the PCS off line: its state cannot be read", [](OneStartSite &s) { s.online("PCS", false); }, kGet, 1,
       {2, 1, 0, 0, 0, 0}, 1, kFailed, {}, {"StartStop"}},
      {"on line again, still running: commanded again", [](OneStartSite &s) { s.online("PCS", true); }, kGet, 1,
       {2, 1, 0, 0, 0, 0}, 1, kInProgress, {{"StartStop", 0}}},
      {"the PCS reports off", [](OneStartSite &s) { s.report("PCS", "RunState", 0); }, kGet, 1, {2, 2, 0, 0, 0, 0},
       1, kCompleted, {}, {"StartStop"}},
      {"get moves past step 2", nullptr, kGet, 1, {2, 2, 0, 0, 0, 0}},
      {"the PCS runs again: no contactor is closed under it", [](OneStartSite &s) { s.report("PCS", "RunState", 1); },
       kGet, 1, {2, 2, 1, 0, 0, 0}, 2, kFailed, {}, {"Connect"}},
      {"the PCS off: step 3 closes the contactors", [](OneStartSite &s) { s.report("PCS", "RunState", 0); }, kGet, 1,
       {2, 2, 1, 0, 0, 0}, 2, kInProgress, {{"Connect", 1}}},
      {"\"EMS.BmsUpper\" reads 1 but the BMS reports them open", nullptr, kGet, 1, {2, 2, 1, 0, 0, 0}, 2,
       kInProgress},
      {"the BMS reports them closed", [](OneStartSite &s) { s.report("BMS", "ContactorState", 1); }, kGet, 1,
       {2, 2, 2, 0, 0, 0}, 2, kCompleted},
      {"get moves past step 3", nullptr, kGet, 1, {2, 2, 2, 0, 0, 0}},
      {"step 4 connects", nullptr, kGet, 1, {2, 2, 2, 1, 0, 0}, 3, kInProgress, {{"Connect", 1}}},
      {"\"EMS.SetConnect\" reads 1 but the PCS reports off-grid", nullptr, kGet, 1, {2, 2, 2, 1, 0, 0}, 3,
       kInProgress},
      {"the PCS reports on-grid", [](OneStartSite &s) { s.report("PCS", "GridState", 1); }, kGet, 1,
       {2, 2, 2, 2, 0, 0}, 3, kCompleted},
      {"get moves past step 4", nullptr, kGet, 1, {2, 2, 2, 2, 0, 0}},
      {"step 5 switches on", nullptr, kGet, 1, {2, 2, 2, 2, 1, 0}, 4, kInProgress, {{"StartStop", 1}}},
      {"\"EMS.OnOff\" reads 1 but the PCS reports off", nullptr, kGet, 1, {2, 2, 2, 2, 1, 0}, 4, kInProgress},
      {"the PCS reports running", [](OneStartSite &s) { s.report("PCS", "RunState", 1); }, kGet, 1,
       {2, 2, 2, 2, 2, 0}, 4, kCompleted},
      {"get moves past step 5", nullptr, kGet, 1, {2, 2, 2, 2, 2, 0}},
      {"step 6 asks for 30 kW", nullptr, set_power("30"), 1, {2, 2, 2, 2, 2, 1}, 5, kInProgress, {{"ActPowSet", 30}}},
      {"the request reads 30 but the PCS delivers against it",
       [](OneStartSite &s) { s.report("PCS", "ActivePower", -20); }, set_power("30"), 1, {2, 2, 2, 2, 2, 1}, 5,
       kInProgress},
      {"the PCS delivers 25 kW (a limit may hold it)", [](OneStartSite &s) { s.report("PCS", "ActivePower", 25); },
       set_power("30"), 1, {2, 2, 2, 2, 2, 2}, 5, kCompleted},
      {"the first get after the last step completes", nullptr, kGet, 2, {2, 2, 2, 2, 2, 2}},
  };
  return rows;
}

}  // namespace

TEST(OneStart, EachStepPassesOnlyOnTheEquipmentsFeedback) {
  OneStartSite site;
  run_rows(site, walk());
}

// A PCS already stopped and idle: steps 1 and 2 pass at their first run,
// without a command.
static std::vector<Row> to_step_3() {
  return {
      {"start",
       [](OneStartSite &s) {
         s.set_ems("SetPower", 0, TYPE_TAG_FLOAT);
         s.pcs_reports(0, 0, 0);
       },
       kStart, 1, {0, 0, 0, 0, 0, 0}},
      {"step 1: the request and the output are 0", nullptr, kGet, 1, {2, 0, 0, 0, 0, 0}, 0, kCompleted, {},
       {"ActPowSet"}},
      {"get moves past step 1", nullptr, kGet, 1, {2, 0, 0, 0, 0, 0}},
      {"step 2: the PCS reports off, nothing written", nullptr, kGet, 1, {2, 2, 0, 0, 0, 0}, 1, kCompleted, {},
       {"StartStop"}},
      {"get moves past step 2", nullptr, kGet, 1, {2, 2, 0, 0, 0, 0}},
  };
}

// (Each BMS kind is a suite of its own: the fixture's devices live for the
// process, so one process holds one kind of "BMS".)

// A BMS whose template reads its contactors through get_connect.
TEST(OneStartBmsAdapter, TheContactorsAreConfirmedByTheAdaptersGetConnect) {
  OneStartSite site(bms_with_get_connect());
  std::vector<Row> rows = to_step_3();
  rows.insert(rows.end(), {
      {"step 3 closes the contactors", [](OneStartSite &s) { s.report("BMS", "HvState", 0); }, kGet, 1,
       {2, 2, 1, 0, 0, 0}, 2, kInProgress, {{"Connect", 1}}},
      {"the adapter still reads them open", nullptr, kGet, 1, {2, 2, 1, 0, 0, 0}, 2, kInProgress},
      {"the BMS off line", [](OneStartSite &s) { s.online("BMS", false); }, kGet, 1, {2, 2, 1, 0, 0, 0}, 2, kFailed,
       {}, {"Connect"}},
      {"the adapter reads them closed",
       [](OneStartSite &s) {
         s.online("BMS", true);
         s.report("BMS", "HvState", 1);
       },
       kGet, 1, {2, 2, 2, 0, 0, 0}, 2, kCompleted},
  });
  run_rows(site, rows);
}

// A BMS that gives no contactor state: the written "EMS.BmsUpper" and the
// BMS's own command register are no feedback, so step 3 says that it
// cannot confirm and writes nothing.
TEST(OneStartNoContactorFeedback, TheContactorsCannotBeConfirmed) {
  OneStartSite site(bms_device());
  std::vector<Row> rows = to_step_3();
  rows.insert(rows.end(), {
      {"step 3 cannot be confirmed",
       [](OneStartSite &s) {
         s.set_ems("BmsUpper", 1);
         s.report("BMS", "Connect", 1);
       },
       kGet, 1, {2, 2, 1, 0, 0, 0}, 2, kFailed, {}, {"Connect"}},
      {"nor later", nullptr, kGet, 1, {2, 2, 1, 0, 0, 0}, 2, kFailed, {}, {"Connect"}},
  });
  run_rows(site, rows);
  EXPECT_GE(site.program("BMS reports no contactor state"), 1);
}

// The command protocol: replies and codes before a start, for commands that
// are not, for the last step's parameter, once completed, stopped and
// started again. The equipment reports every goal, so each step passes at
// its first run.
TEST(OneStart, CommandsReplyByTheTable) {
  OneStartSite site;
  site.set_ems("SetPower", 0, TYPE_TAG_FLOAT);
  site.pcs_reports(0, 0, 1);
  site.report("BMS", "ContactorState", 1);
  // Before any start in the process (ctest runs each test alone): "get" and
  // "set" only report the fresh sequence.
  if (const Reply fresh = run(kGet); fresh.status == 0) {
    for (const std::string &command : {kGet, set_power("30")}) {
      const Reply r = run(command);
      EXPECT_EQ(r.status, 0) << command;
      EXPECT_EQ(r.steps, (std::vector<int>{0, 0, 0, 0, 0, 0})) << command;
      EXPECT_EQ(r.messages, std::vector<std::string>(6, "Not Start")) << command;
    }
  }
  struct Error {
    const char *command;
    int code;
  };
  for (const Error &e : {Error{R"({"opt":"restart"})", -101}, Error{R"({"opt":3})", -101},
                         Error{R"({"par":{}})", -100}, Error{"opt=start", -102}}) {
    SCOPED_TRACE(e.command);
    const Reply r = run(e.command);
    EXPECT_EQ(r.opt, "opt");
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.status, -1) << "an error reply has only \"opt\" and \"code\"";
    EXPECT_TRUE(r.steps.empty());
  }
  const std::vector<int> all = {2, 2, 2, 2, 2, 2};
  run_rows(site, {
      {"start", nullptr, kStart, 1, {0, 0, 0, 0, 0, 0}, 0, "Not Start"},
      {"step 1", nullptr, kGet, 1, {2, 0, 0, 0, 0, 0}, 0, kCompleted},
      {"next", nullptr, kGet, 1, {2, 0, 0, 0, 0, 0}},
      {"step 2", nullptr, kGet, 1, {2, 2, 0, 0, 0, 0}},
      {"next", nullptr, kGet, 1, {2, 2, 0, 0, 0, 0}},
      {"step 3", nullptr, kGet, 1, {2, 2, 2, 0, 0, 0}, 2, kCompleted, {}, {"Connect"}},
      {"next", nullptr, kGet, 1, {2, 2, 2, 0, 0, 0}},
      {"step 4", nullptr, kGet, 1, {2, 2, 2, 2, 0, 0}},
      {"next", nullptr, kGet, 1, {2, 2, 2, 2, 0, 0}},
      {"step 5 switches on", nullptr, kGet, 1, {2, 2, 2, 2, 1, 0}, 4, kInProgress, {{"StartStop", 1}}},
      {"running", [](OneStartSite &s) { s.report("PCS", "RunState", 1); }, kGet, 1, {2, 2, 2, 2, 2, 0}},
      {"next", nullptr, kGet, 1, {2, 2, 2, 2, 2, 0}},
      {"get on the last step has no parameter", nullptr, kGet, 1, {2, 2, 2, 2, 2, 1}, 5, "Parameter Error"},
      {"set without par", nullptr, R"({"opt":"set"})", 1, {2, 2, 2, 2, 2, 1}, 5, "Parameter Error"},
      {"set without setpower", nullptr, R"({"opt":"set","par":{"power":30}})", 1, {2, 2, 2, 2, 2, 1}, 5,
       "Parameter Error"},
      {"setpower as text", nullptr, set_power("\"100\""), 1, {2, 2, 2, 2, 2, 1}, 5, "Parameter Error"},
      {"setpower beyond a double", nullptr, set_power("1e999"), 1, {2, 2, 2, 2, 2, 1}, 5, "Parameter Error", {},
       {"ActPowSet"}},
      {"setpower 100 at 98.9 writes 100",
       [](OneStartSite &s) {
         s.set_ems("SetPower", 98.9, TYPE_TAG_FLOAT);
         s.report("PCS", "ActivePower", 98.9);
       },
       set_power("100"), 1, {2, 2, 2, 2, 2, 1}, 5, kInProgress, {{"ActPowSet", 100}}},
      {"setpower 100 at 99.5 completes", [](OneStartSite &s) { s.set_ems("SetPower", 99.5, TYPE_TAG_FLOAT); },
       set_power("100"), 1, all, 5, kCompleted, {}, {"ActPowSet"}},
      {"set on a passed step changes nothing", [](OneStartSite &s) { s.set_ems("SetPower", 50, TYPE_TAG_FLOAT); },
       set_power("100"), 1, all, -1, "", {}, {"ActPowSet"}},
      {"the first get after the last step completes", nullptr, kGet, 2, all},
      {"get once completed only reports", nullptr, kGet, 2, all},
      {"stop keeps the steps", nullptr, R"({"opt":"stop"})", 3, all},
      {"set while stopped only reports", [](OneStartSite &s) { s.set_ems("SetPower", 0, TYPE_TAG_FLOAT); },
       set_power("30"), 3, all, -1, "", {}, {"ActPowSet"}},
      {"start again resets every step", nullptr, kStart, 1, {0, 0, 0, 0, 0, 0}, 0, "Not Start"},
  });
  // The step names in table order.
  EXPECT_EQ(run(R"({"opt":"stop"})").names, (std::vector<std::string>{"Set 0 kWh", "PCS Set Off", "BMS Upper",
                                                                      "PCS Set Connect", "PCS Set On", "Set Power"}));
  // Stopped before a step ran, "get" and "set" run none.
  run_rows(site, {
      {"get while stopped", nullptr, kGet, 3, {0, 0, 0, 0, 0, 0}, 0, "Not Start"},
      {"set while stopped", nullptr, set_power("30"), 3, {0, 0, 0, 0, 0, 0}, 0, "Not Start", {}, {"ActPowSet"}},
  });
}
