// One-key start. Each step commands through its "EMS" control tag and is
// confirmed only by the equipment's own feedback, read through the
// power-equipment facade (or the BMS's contactor state): a step never
// passes on the tag it wrote, and a feedback that cannot be read fails it.
#include "strategy/one_start.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/pe.h"
#include "common/enums.h"
#include "common/json.h"
#include "ems/group_commands.h"
#include "platform/log.h"
#include "settings/language.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

constexpr const char *kNotStart = "Not Start";
constexpr const char *kInProgress = "In Progress";
constexpr const char *kCompleted = "Completed";
constexpr const char *kFailed = "Failed";
constexpr const char *kParameterError = "Parameter Error";

// A measured output within this of 0 is no output; a request within it of
// the wanted power has it (kW).
constexpr double kOutputTolerance = 1.0;

void set_message(one_start_it *it, const char *message) {
  std::snprintf(it->message, sizeof it->message, "%s", message);
}
// The step's outcomes; each gives the operation's result, 0.
int pass(one_start_it *it) {
  it->status = one_start_it_pass;
  set_message(it, kCompleted);
  return 0;
}
int fail(one_start_it *it) {
  set_message(it, kFailed);
  return 0;
}
int waiting(one_start_it *it) {
  set_message(it, kInProgress);
  return 0;
}

// ---- the request: "EMS" control tags -------------------------------------------------------

// Reads the "EMS" tag by full name; false (logged) when it cannot be read.
bool read_ems(one_start_it *it, const char *tag, int type, double *value) {
  tag_value_t v{};
  if (read_data_form_tag_by_name(get_vantor_bridge_var(), tag, type, &v) != 0) {
    EMS_LOG(LOG_WARNING, "one start %s: %s cannot be read", it->name, tag);
    return false;
  }
  *value = type == TYPE_TAG_FLOAT ? v.value.to_float : static_cast<double>(v.value.to_int);
  return true;
}

// Writes the "EMS" control tag; the step waits for the equipment to follow.
int command(one_start_it *it, const char *tag, int type, double value) {
  tag_value_t w{};
  w.type = type;
  if (type == TYPE_TAG_FLOAT)
    w.value.to_float = value;
  else
    w.value.to_int = static_cast<int64_t>(value);
  const int rc = write_data_to_tag_by_name(get_vantor_bridge_var(), tag, &w);
  if (rc != 0)
    EMS_LOG(LOG_WARNING, "one start %s: write of %s refused (%d)", it->name, tag, rc);
  else
    EMS_LOG(LOG_NOTICE, "one start %s: %s -> %g", it->name, tag, value);
  return waiting(it);
}

// ---- the feedback of the equipment -----------------------------------------------------------

// What the equipment reports against what a step waits for.
enum class Seen { reached, not_yet, unreadable, none };

// A device on line: one that is not reports nothing, whatever its tags hold.
bool on_line(const one_start_it *it, const std::string &dev) {
  int online = 0;
  if (dev_get_dev_tag_int_with_result(dev.c_str(), "Online", &online) == 0 && online == 1) return true;
  EMS_LOG(LOG_WARNING, "one start %s: %s is not on line: its feedback cannot be read", it->name, dev.c_str());
  return false;
}

// Every PCS of the list reports the state want (0 or 1) through
// read (pe_get_onoff, pe_get_connect).
Seen pcs_state(const one_start_it *it, const std::vector<std::string> &pcs, int (*read)(const char *),
               const char *what, int want) {
  Seen seen = Seen::reached;
  for (const std::string &dev : pcs) {
    if (!on_line(it, dev)) return Seen::unreadable;
    const int v = read(dev.c_str());
    if (v < 0) {
      EMS_LOG(LOG_WARNING, "one start %s: %s %s cannot be read (%d)", it->name, dev.c_str(), what, v);
      return Seen::unreadable;
    }
    if (v != want) seen = Seen::not_yet;
  }
  return seen;
}
Seen pcs_onoff(const one_start_it *it, int want) {
  return pcs_state(it, pcs_by_cabinet_count(), pe_get_onoff, "on/off state", want);
}

// The PCS's measured active power, summed (kW); false when one cannot be read.
bool pcs_output(const one_start_it *it, double *sum) {
  *sum = 0;
  for (const std::string &dev : pcs_by_cabinet_count()) {
    double p = 0;
    if (!on_line(it, dev)) return false;
    if (pe_get_power(dev.c_str(), &p) != 0 || !std::isfinite(p)) {
      EMS_LOG(LOG_WARNING, "one start %s: %s active power cannot be read", it->name, dev.c_str());
      return false;
    }
    *sum += p;
  }
  return true;
}

// The contactor state one BMS reports: its "ContactorState" tag when its
// template has one, else its adapter's get_connect. A BMS with neither
// gives no feedback, and the step cannot be confirmed.
Seen contactor(const one_start_it *it, const std::string &bms) {
  if (!on_line(it, bms)) return Seen::unreadable;
  const std::string state = bms + ".ContactorState";
  if (check_nod_exist(state.c_str())) {
    int closed = 0;
    if (dev_get_dev_tag_int_with_result(bms.c_str(), "ContactorState", &closed) != 0) return Seen::unreadable;
    return closed != 0 ? Seen::reached : Seen::not_yet;
  }
  const int v = pe_get_connect(bms.c_str());
  if (v >= 0) return v == 1 ? Seen::reached : Seen::not_yet;
  if (pe_function_exist(bms.c_str(), "get_connect") == 0) {
    EMS_LOG(LOG_WARNING, "one start %s: %s contactor state cannot be read (%d)", it->name, bms.c_str(), v);
    return Seen::unreadable;
  }
  EMS_LOG(LOG_ERR,
          "one start %s: %s reports no contactor state (neither a \"ContactorState\" tag nor a get_connect "
          "function in its template): the contactors cannot be confirmed closed",
          it->name, bms.c_str());
  return Seen::none;
}
Seen contactors(const one_start_it *it) {
  const std::vector<std::string> bms = devices_of_class("BMS");
  if (bms.empty()) {
    EMS_LOG(LOG_ERR, "one start %s: the cabinet has no BMS: the contactors cannot be confirmed closed", it->name);
    return Seen::none;
  }
  Seen seen = Seen::reached;
  for (const std::string &b : bms) {
    const Seen s = contactor(it, b);
    if (s == Seen::unreadable || s == Seen::none) return s;
    if (s == Seen::not_yet) seen = Seen::not_yet;
  }
  return seen;
}

// ---- the steps -----------------------------------------------------------------------------------

// Commands while the equipment does not report the goal; passes once it
// does; fails when its feedback cannot be read.
int confirm(one_start_it *it, Seen seen, const char *tag, int value) {
  if (seen == Seen::reached) return pass(it);
  if (seen == Seen::not_yet) return command(it, tag, TYPE_TAG_INT, value);
  return fail(it);
}

// 1: the request reads 0, then every PCS's measured output is about 0.
int set_0_kwh(one_start_it *it, const cJSON *) {
  it->status = one_start_it_processing;
  double request = 0, output = 0;
  if (!read_ems(it, "EMS.SetPower", TYPE_TAG_FLOAT, &request)) return fail(it);
  if (!(request >= -0.001 && request < 0.001)) return command(it, "EMS.SetPower", TYPE_TAG_FLOAT, 0);
  if (!pcs_output(it, &output)) return fail(it);
  if (std::fabs(output) <= kOutputTolerance) return pass(it);
  EMS_LOG(LOG_NOTICE, "one start %s: the PCS still deliver %.2f kW", it->name, output);
  return waiting(it);
}

// 2: every PCS reports that it is off.
int set_off(one_start_it *it, const cJSON *) {
  it->status = one_start_it_processing;
  return confirm(it, pcs_onoff(it, 0), "EMS.OnOff", 0);
}

// 3: every BMS reports its contactors closed. The close is commanded only
// while every PCS still reports that it is off: contactors are never
// closed under a running PCS.
int upper(one_start_it *it, const cJSON *) {
  it->status = one_start_it_processing;
  const Seen closed = contactors(it);
  if (closed != Seen::not_yet) return confirm(it, closed, "EMS.BmsUpper", 1);
  const Seen off = pcs_onoff(it, 0);
  if (off == Seen::not_yet)
    EMS_LOG(LOG_ERR, "one start %s: a PCS reports that it runs: the contactors are not closed (start again)",
            it->name);
  if (off != Seen::reached) return fail(it);
  return command(it, "EMS.BmsUpper", TYPE_TAG_INT, 1);
}

// 4: every PCS reports that it is connected to the grid.
int set_connect(one_start_it *it, const cJSON *) {
  it->status = one_start_it_processing;
  return confirm(it, pcs_state(it, pcs_by_num_of_pcs(), pe_get_connect, "grid connection", 1), "EMS.SetConnect", 1);
}

// 5: every PCS reports that it runs.
int set_on(one_start_it *it, const cJSON *) {
  it->status = one_start_it_processing;
  return confirm(it, pcs_onoff(it, 1), "EMS.OnOff", 1);
}

// 6: the request reads the power, every PCS still runs, and their measured
// power does not run against the request. It need not equal the request:
// the cabinet's limits (BMS, SOC, prohibitions, rating) may rightly hold it
// lower, and a step that waited for it would never end. The last step needs
// "setpower", a finite number: anything else (missing, not a number, or a
// number beyond a double such as 1e999) writes nothing.
int set_power(one_start_it *it, const cJSON *par) {
  it->status = one_start_it_processing;
  const cJSON *sp = cJSON_IsObject(par) ? cJSON_GetObjectItemCaseSensitive(par, "setpower") : nullptr;
  if (!cJSON_IsNumber(sp) || !std::isfinite(sp->valuedouble)) {
    if (sp != nullptr) EMS_LOG(LOG_WARNING, "one start %s: \"setpower\" is not a finite number", it->name);
    set_message(it, kParameterError);
    return 0;
  }
  const double want = sp->valuedouble;
  double request = 0, output = 0;
  if (!read_ems(it, "EMS.SetPower", TYPE_TAG_FLOAT, &request)) return fail(it);
  if (std::fabs(request - want) > kOutputTolerance) return command(it, "EMS.SetPower", TYPE_TAG_FLOAT, want);
  const Seen running = pcs_onoff(it, 1);
  if (running == Seen::unreadable || !pcs_output(it, &output)) return fail(it);
  const bool against = (want > kOutputTolerance && output < -kOutputTolerance) ||
                       (want < -kOutputTolerance && output > kOutputTolerance);
  if (running == Seen::reached && !against) {
    EMS_LOG(LOG_NOTICE, "one start %s: request %.2f kW, the PCS deliver %.2f kW", it->name, request, output);
    return pass(it);
  }
  EMS_LOG(LOG_NOTICE, "one start %s: request %.2f kW, the PCS %s %.2f kW", it->name, request,
          running == Seen::reached ? "run against it with" : "do not all run, delivering", output);
  return waiting(it);
}

one_start_it onestart_it[] = {
    {"Set 0 kWh", one_start_it_no_start, "Not Start", set_0_kwh},
    {"PCS Set Off", one_start_it_no_start, "Not Start", set_off},
    {"BMS Upper", one_start_it_no_start, "Not Start", upper},
    {"PCS Set Connect", one_start_it_no_start, "Not Start", set_connect},
    {"PCS Set On", one_start_it_no_start, "Not Start", set_on},
    {"Set Power", one_start_it_no_start, "Not Start", set_power},
};
constexpr int kItCount = static_cast<int>(sizeof onestart_it / sizeof onestart_it[0]);

int one_start_start(one_start *os, const cJSON *) {
  for (int i = 0; i < os->it_size; ++i) {
    os->it[i].status = one_start_it_no_start;
    set_message(&os->it[i], kNotStart);
  }
  os->cur_it = 0;
  os->status = one_start_processing;
  return 0;
}
int one_start_stop(one_start *os, const cJSON *) {
  os->status = one_start_stoped;
  return 0;
}
void complete_past_last(one_start *os) {
  if (os->cur_it >= os->it_size) os->status = one_start_completed;
}
int one_start_set(one_start *os, const cJSON *par) {
  if (os->status != one_start_processing) return 0;
  if (os->cur_it < os->it_size && os->it[os->cur_it].status != one_start_it_pass)
    os->it[os->cur_it].fun(&os->it[os->cur_it], par);
  complete_past_last(os);
  return 0;
}
int one_start_get(one_start *os, const cJSON *) {
  if (os->status != one_start_processing) return 0;
  if (os->cur_it < os->it_size) {
    if (os->it[os->cur_it].status == one_start_it_pass)
      ++os->cur_it;
    else
      os->it[os->cur_it].fun(&os->it[os->cur_it], nullptr);
  }
  complete_past_last(os);
  return 0;
}

const one_start_cmd onestart_cmd[] = {
    {"start", one_start_start},
    {"stop", one_start_stop},
    {"set", one_start_set},
    {"get", one_start_get},
};

one_start &sequence() {
  static one_start os{"", one_start_no_start, kItCount, 0, onestart_it, onestart_cmd,
                      static_cast<int>(sizeof onestart_cmd / sizeof onestart_cmd[0])};
  return os;
}
std::mutex g_sequence_mutex;  // the OPC UA thread is the only caller; kept safe for any other

char *reply_text(cJSON *reply) {
  char *text = cJSON_Print(reply);
  cJSON_Delete(reply);
  if (text != nullptr) {
    std::printf("one_start_loop %s\n", text);
    std::fflush(stdout);
  }
  return text;
}
char *error_reply(int code) {
  cJSON *reply = cJSON_CreateObject();
  cJSON_AddStringToObject(reply, "opt", "opt");
  cJSON_AddNumberToObject(reply, "code", code);
  return reply_text(reply);
}

}  // namespace

cJSON *one_start_get_status(const one_start *os) {
  cJSON *status = cJSON_CreateObject();
  cJSON_AddNumberToObject(status, "status", os->status);
  cJSON *its = cJSON_AddArrayToObject(status, "it");
  for (int i = 0; i < os->it_size; ++i) {
    cJSON *it = cJSON_CreateObject();
    cJSON_AddStringToObject(it, "name", language_translate(os->it[i].name));
    cJSON_AddNumberToObject(it, "status", os->it[i].status);
    cJSON_AddStringToObject(it, "message", language_translate(os->it[i].message));
    cJSON_AddItemToArray(its, it);
  }
  return status;
}

char *one_start_loop(const char *opt) {
  vb::JsonPtr root(opt != nullptr ? cJSON_Parse(opt) : nullptr);
  if (!root) {
    EMS_LOG(LOG_WARNING, "one start: the command is not JSON");
    return error_reply(-102);
  }
  const cJSON *name = cJSON_GetObjectItemCaseSensitive(root.get(), "opt");
  if (name == nullptr) {
    EMS_LOG(LOG_WARNING, "one start: the command has no \"opt\"");
    return error_reply(-100);
  }
  const cJSON *par = cJSON_GetObjectItemCaseSensitive(root.get(), "par");
  std::lock_guard lock(g_sequence_mutex);
  one_start &os = sequence();
  for (int i = 0; i < os.cmd_size; ++i) {
    if (!cJSON_IsString(name) || std::string(os.cmd[i].cmd) != name->valuestring) continue;
    os.cmd[i].fun(&os, par);
    cJSON *reply = one_start_get_status(&os);
    cJSON_AddStringToObject(reply, "opt", os.cmd[i].cmd);
    cJSON_AddNumberToObject(reply, "code", 0);
    return reply_text(reply);
  }
  EMS_LOG(LOG_WARNING, "one start: unknown command \"%.64s\"", cJSON_IsString(name) ? name->valuestring : "(not text)");
  return error_reply(-101);
}
