// One-key start. The steps read and write their "EMS" tags by full name
// through the tag interface; a step is confirmed only by reading its tag
// back on a later call.
#include "strategy/one_start.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/enums.h"
#include "common/json.h"
#include "platform/log.h"
#include "settings/language.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

constexpr const char *kNotStart = "Not Start";
constexpr const char *kInProgress = "In Progress";
constexpr const char *kCompleted = "Completed";
constexpr const char *kFailed = "Failed";
constexpr const char *kParameterError = "Parameter Error";

void set_message(one_start_it *it, const char *message) {
  std::snprintf(it->message, sizeof it->message, "%s", message);
}

// What a step reads, wants and writes.
struct step_goal {
  const char *tag;
  int type;  // TYPE_TAG_INT or TYPE_TAG_FLOAT
  bool (*done)(double value, double target);
};

constexpr bool near_zero(double v, double) { return v >= -0.001 && v < 0.001; }
constexpr bool is_zero(double v, double) { return v == 0; }
constexpr bool non_zero(double v, double) { return v != 0; }
bool within_1kw(double v, double target) { return std::fabs(v - target) <= 1.0; }

// Sets the step processing, reads its tag and either confirms it or writes
// target and waits for a later call to confirm it.
int run_step(one_start_it *it, const step_goal &goal, double target) {
  vantor_bridge_t *root = get_vantor_bridge_var();
  tag_value_t v{};
  if (read_data_form_tag_by_name(root, goal.tag, goal.type, &v) != 0) {
    EMS_LOG(LOG_WARNING, "one start %s: %s cannot be read", it->name, goal.tag);
    set_message(it, kFailed);
    return 0;
  }
  const double value = goal.type == TYPE_TAG_FLOAT ? v.value.to_float : static_cast<double>(v.value.to_int);
  if (goal.done(value, target)) {
    it->status = one_start_it_pass;
    set_message(it, kCompleted);
    return 0;
  }
  tag_value_t w{};
  w.type = goal.type;
  if (goal.type == TYPE_TAG_FLOAT)
    w.value.to_float = target;
  else
    w.value.to_int = static_cast<int64_t>(target);
  const int rc = write_data_to_tag_by_name(root, goal.tag, &w);
  if (rc != 0)
    EMS_LOG(LOG_WARNING, "one start %s: write of %s refused (%d)", it->name, goal.tag, rc);
  else
    EMS_LOG(LOG_NOTICE, "one start %s: %s -> %g", it->name, goal.tag, target);
  set_message(it, kInProgress);
  return 0;
}

// The steps with a fixed target: processing, then run against their goal.
template <const step_goal &Goal, int Target>
int fixed_step(one_start_it *it, const cJSON *) {
  it->status = one_start_it_processing;
  return run_step(it, Goal, Target);
}
constexpr step_goal kZeroRequest{"EMS.SetPower", TYPE_TAG_FLOAT, near_zero};
constexpr step_goal kPcsOff{"EMS.OnOff", TYPE_TAG_INT, is_zero};
constexpr step_goal kContactors{"EMS.BmsUpper", TYPE_TAG_INT, non_zero};
constexpr step_goal kConnected{"EMS.SetConnect", TYPE_TAG_INT, non_zero};
constexpr step_goal kPcsOn{"EMS.OnOff", TYPE_TAG_INT, non_zero};
constexpr step_goal kPower{"EMS.SetPower", TYPE_TAG_FLOAT, within_1kw};

constexpr one_start_it_fun set_0_kwh = fixed_step<kZeroRequest, 0>;
constexpr one_start_it_fun set_off = fixed_step<kPcsOff, 0>;
constexpr one_start_it_fun upper = fixed_step<kContactors, 1>;
constexpr one_start_it_fun set_connect = fixed_step<kConnected, 1>;
constexpr one_start_it_fun set_on = fixed_step<kPcsOn, 1>;

// The last step needs "setpower", a finite number: anything else (missing,
// not a number, or a number beyond a double such as 1e999) writes nothing.
int set_power(one_start_it *it, const cJSON *par) {
  it->status = one_start_it_processing;
  const cJSON *sp = cJSON_IsObject(par) ? cJSON_GetObjectItemCaseSensitive(par, "setpower") : nullptr;
  if (!cJSON_IsNumber(sp) || !std::isfinite(sp->valuedouble)) {
    if (sp != nullptr) EMS_LOG(LOG_WARNING, "one start %s: \"setpower\" is not a finite number", it->name);
    set_message(it, kParameterError);
    return 0;
  }
  return run_step(it, kPower, sp->valuedouble);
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
