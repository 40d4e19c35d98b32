// The alarm ("Alarm", "AllAlarm"), event-log ("Log"), group ("GridGroup")
// and plan ("Schedule") reports of a cloud-link client. The texts are
// written by hand into growable text buffers; every text that comes from a
// device, an alarm or the event log is JSON-escaped and cut so that one
// object stays within its size.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_reports.h"
#include "common/json.h"
#include "group/cabinet_broadcast.h"
#include "logs/event_log.h"
#include "meter/meter_sharing.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "records/alarm.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"
#include "uaserver/method_text.h"

namespace {

// The three start sizes are only first allocations, not limits on a report. What bounds the text
// is the size limit on one object and, for logs and plans, the number of entries taken.
constexpr int kAlarmBufferStart = 8192;
constexpr int kLogBufferStart = 102400;
constexpr int kScheduleBufferStart = 1024;
// The limit covers the whole object as written, so the space for device texts is what remains
// after the keys, numbers, punctuation and closing comma.
constexpr std::size_t kAlarmObjectMax = 1023;  // one "Alarm" object and its comma
constexpr std::size_t kLogObjectMax = 511;     // one "Log" object and its comma
constexpr int kLogEntriesPerReport = 10;
constexpr int kScheduleDaysMax = 7;
// Limits how far into a plan table the search goes, counted in table entries. Past and empty
// entries use it up too, unlike the limit of seven, which counts written days.
constexpr int kScheduleEntriesWalked = 366;
constexpr const char *kMessagesStart = "\"messages\":[";

// A growable text buffer that frees itself; ok stays true while every
// append succeeded.
class text_buff {
 public:
  // A failed initialisation leaves ok_ false, which turns every later add into a no-op.
  explicit text_buff(int size) { ok_ = lbuff_init(&b_, size) == 0; }
  ~text_buff() { lbuff_free(&b_); }
  text_buff(const text_buff &) = delete;
  text_buff &operator=(const text_buff &) = delete;

  void add(const char *text, std::size_t len) {
    // Failure is sticky: after one failed append nothing more is added, so text with a hole in the
    // middle cannot pass as complete. Callers can therefore chain adds and test ok() once before
    // publishing.
    if (!ok_ || lbuff_append(&b_, text, static_cast<int>(len)) != 0) ok_ = false;
  }
  void add(const std::string &text) { add(text.data(), text.size()); }
  void add(const char *text) { add(text, std::strlen(text)); }
  bool ok() const { return ok_; }
  int len() const { return b_.curlen; }
  // An empty buffer yields '\0', which lets close_list compare the result without checking the
  // length first.
  char last() const { return b_.curlen > 0 ? b_.bufptr[b_.curlen - 1] : '\0'; }
  void drop_last() {
    if (b_.curlen > 0) lbuff_setlen(&b_, b_.curlen - 1);
  }
  // Closes a list whose items each end in a comma: the last comma becomes
  // the closing bracket; an empty list just gets its bracket.
  void close_list() {
    // For example, "messages":[{...}, becomes "messages":[{...}], while an empty "messages":[ ends
    // in a bracket, loses nothing and becomes "messages":[].
    if (last() == ',') drop_last();
    add("]");
  }
  const char *c_str() const { return b_.bufptr != nullptr ? b_.bufptr : ""; }
  // Appends made through this pointer do not update ok_, so whoever makes them has to notice and
  // log a failure itself.
  brelox_buff *raw() { return &b_; }

 private:
  brelox_buff b_{};
  bool ok_ = false;
};

using vb::cloud::format;

// Logs the message and sends it; the publish result.
int publish_text(mqtt_ovra2_var_t *var, const std::string &topic, const std::string &text) {
  EMS_LOG(LOG_INFO, "pub topic [%s] data:[%s]", topic.c_str(), text.c_str());
  return mqtt_publish_message(var, topic.c_str(), text.c_str(), static_cast<int>(text.size()));
}

// The topic is built from the message direction, the client's topic_sn and the function, such as
// ovra2/LcPost/<topic_sn>/Alarm. Unrequested reports here use LcPost, answers use GetResp.
std::string topic_of(const mqtt_ovra2_var_t *var, const char *type, const char *funcId) {
  return format("ovra2/%s/%s/%s", type, var->topic_sn, funcId);
}

// ---- "Alarm" ----

std::string alarm_object(const alarm_report_t &node) {
  const alarm_info_t &def = *node.alarm;
  // Any status other than ALARM_STATUS_TRIG is reported as a clear: the severity is replaced by
  // OVRA2_SEVERITY_CLEAR and the recovery time is sent under the same raiseTime key.
  const bool raised = node.status == ALARM_STATUS_TRIG;
  const int severity = raised ? static_cast<int>(def.severity) : static_cast<int>(OVRA2_SEVERITY_CLEAR);
  const uint64_t when_s = (raised ? node.raise : node.recovery) / 1000;
  // The object is formatted twice by the same lambda: once with empty texts to measure its fixed
  // part, then with the real ones. A change to the layout therefore corrects the size calculation
  // by itself.
  const auto object = [&](const std::string &entity, const std::string &additional) {
    return format(
        "{\"alarmCode\":\"%d\",\"reasonCode\":%d,\"severity\":%d,\"entityInstance\":\"%s\",\"additionalParam\":\"%s\","
        " \"raiseTime\":%" PRIu64 "},",
        static_cast<int>(def.alarm_code), static_cast<int>(def.reason_code), severity, entity.c_str(),
        additional.c_str(), when_s);
  };
  // The measured length already includes this alarm's own numbers. If it is 123, then 1023 - 123
  // leaves 900 bytes for the two texts together.
  const std::size_t fixed = object("", "").size();
  const std::size_t room = kAlarmObjectMax > fixed ? kAlarmObjectMax - fixed : 0;
  const std::string entity = vb::uaserver::json_escape_within(node.entity.c_str(), room);
  // The entity has first claim on the room and the additional text gets the rest: with 900 bytes
  // and an escaped entity of 40, up to 860 remain. The unsigned subtraction relies on the entity
  // having been cut to the room.
  const std::string additional =
      node.additional ? vb::uaserver::json_escape_within(node.additional->c_str(), room - entity.size()) : "";
  return object(entity, additional);
}

// ---- "Schedule" ----

int date_key(int year, int month, int day) { return year * 10000 + month * 100 + day; }

// Converting a double outside the int range is undefined in C++, so the value is clamped first.
// NaN and infinities give 0, 3e9 gives 2147483647, and -2.7 is truncated to -2.
int to_int(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The number of a day's segments written: those from the first up to the
// first one whose four times are all 0.
template <class Seg>
int segments_in_use(const Seg *schedule) {
  // The smaller of the configured number and the compile-time maximum bounds the walk. The loop
  // tests k against it before reading schedule[k], so the entry at index max is not touched.
  const int max = std::min(get_tou_max_num(), USERCFG_TOU_SEG_MAX);
  int k = 0;
  while (k < max && !(schedule[k].StHour == 0 && schedule[k].StMin == 0 && schedule[k].EnHour == 0 &&
                      schedule[k].EnMin == 0))
    ++k;
  return k;
}

// Appends one complete object without a comma; schedule_days puts the separators between segments.
void daily_segment(text_buff &out, const tou_seg_t &s) {
  out.add(format("{\"StartTime\":\"%02d:%02d\",\"EndTime\":\"%02d:%02d\",\"Power\":%d,\"RePower\":%d,"
                 "\"SOCUpperLimit\":%d,\"SOCLowerLimit\":%d}",
                 static_cast<int>(s.StHour), static_cast<int>(s.StMin), static_cast<int>(s.EnHour),
                 static_cast<int>(s.EnMin), s.Power.load(), s.RePower.load(), s.SocUp.load(), s.SocLower.load()));
}

// The user-defined members follow the local time-of-use settings of
// segment k: each local value with an id takes the plan segment's value of
// that id, 0 when the plan segment has none.
void tou_segment(text_buff &out, const TOU_info_t &s, int k) {
  // The object is left open here so that the user-defined members can follow, each bringing its
  // own leading comma. The brace is added after the loop, which also makes an empty member list
  // valid.
  out.add(format("{\"StartTime\":\"%02d:%02d\",\"EndTime\":\"%02d:%02d\",\"StratagyType\":%d,\"Power\":%d,"
                 "\"SOCUpperLimit\":%d,\"SOCLowerLimit\":%d,\"SurplusToGrid\":%d,\"EnBatteryNet\":%d,"
                 "\"ChargePower\":%d,\"DischargePower\":%d,\"ChargeGrid\":%d,\"ChargeDG\":%d",
                 static_cast<int>(s.StHour), static_cast<int>(s.StMin), static_cast<int>(s.EnHour),
                 static_cast<int>(s.EnMin), s.strategy, s.Power, s.SOCUpperLimit, s.SOCLowerLimit, s.SurplusToGrid,
                 s.EnBatteryNet, s.ChargePower, s.DischargePower, s.ChargeGrid, s.ChargeDG));
  // k is the segment's position within its day, and segments_in_use keeps it below
  // USERCFG_TOU_SEG_MAX.
  const TOU_local_info_t &local = g_usercfg_variant.TOU_info[k];
  const int local_num = std::min(local.userdefNum.load(), USERCFG_USERDEF_MAX);
  const int plan_num = std::min(s.userdefNum, USERCFG_USERDEF_MAX);
  // The local settings decide which members appear and in what order. A plan value whose id has no
  // local counterpart is left out, and if the plan holds an id twice the first one counts.
  for (int j = 0; j < local_num; ++j) {
    const char *id = local.userdef[j].id;
    if (id == nullptr) continue;
    double value = 0;
    for (int i = 0; i < plan_num; ++i)
      if (s.userdef[i].id != nullptr && std::strcmp(s.userdef[i].id, id) == 0) {
        value = s.userdef[i].value;
        break;
      }
    const std::string name = vb::json_escape(id);
    // Type 1 is written with six decimals, so 1.5 becomes 1.500000, and a non-finite value becomes
    // null because JSON has no NaN or infinity. Other types go through to_int, so 1.9 becomes 1.
    if (local.userdef[j].data_type == 1)
      out.add(std::isfinite(value) ? format(",\"%s\":%f", name.c_str(), value) : ",\"" + name + "\":null");
    else
      out.add(format(",\"%s\":%d", name.c_str(), to_int(value)));
  }
  out.add("}");
}

// Writes the day objects of one plan list: from the first entry dated
// today or later, every entry that is not empty, at most seven.
template <class Day, class WriteSegment>
void schedule_days(text_buff &out, const Day *days, std::size_t count, int today, WriteSegment write_segment) {
  // Also bounded by count, so a table shorter than the limit is not read past its end.
  const std::size_t walked = std::min(count, static_cast<std::size_t>(kScheduleEntriesWalked));
  int written = 0;
  for (std::size_t i = 0; i < walked && written < kScheduleDaysMax; ++i) {
    const Day &d = days[i];
    // Dates compare as plain integers: with today at 20240305, an entry for 2024-03-04 gives
    // 20240304 and is skipped. The test stops applying once a day has been written, so later
    // entries follow in table order whatever their date.
    if (written == 0 && (d.year == 0 || date_key(d.year, d.mounth, d.date) < today)) continue;
    if (d.year == 0 && d.mounth == 0 && d.date == 0) continue;
    // The comma depends on the days written, not on the index i; otherwise skipped entries would
    // put a comma at the start of the list.
    if (written > 0) out.add(",");
    out.add(format("{\"Date\":\"%04d-%02d-%02d\",\"Schedule\":[", d.year, d.mounth, d.date));
    // A day with no segments in use is still written, with an empty Schedule list, and counts
    // towards the seven.
    const int n = segments_in_use(d.schedule);
    for (int k = 0; k < n; ++k) {
      if (k > 0) out.add(",");
      write_segment(out, d.schedule[k], k);
    }
    out.add("]}");
    ++written;
  }
}

}  // namespace

namespace vb::cloud {

// Callback that client_get_log_with_offset is given by report_log_info, with the report's raw
// buffer as contex. Each object it appends ends in a comma, the last of which report_log_info
// removes.
int sprint_log_info(ONE_LOG_INFO *log_info, void *contex) {
  auto *out = static_cast<brelox_buff *>(contex);
  if (log_info == nullptr || out == nullptr) return 0;
  const auto object = [&](const std::string &source, const std::string &extra) {
    return format(
        "{\"logCode\":%d,\"entityInstance\":\"%s\",\"value\":%d,\"additionalParam\":\"%s\",\"raiseTime\":%ld},",
        static_cast<int>(log_info->log_code), source.c_str(), log_info->value, extra.c_str(),
        static_cast<long>(log_info->raiseTime));
  };
  // Same measuring method as for alarms, here with the 511-byte limit: the source is fitted first
  // and the extra text takes what is left.
  const std::size_t fixed = object("", "").size();
  const std::size_t room = kLogObjectMax > fixed ? kLogObjectMax - fixed : 0;
  const std::string source = vb::uaserver::json_escape_within(log_info->no, room);
  const std::string extra = vb::uaserver::json_escape_within(log_info->add, room - source.size());
  const std::string text = object(source, extra);
  if (lbuff_append(out, text.data(), static_cast<int>(text.size())) != 0)
    EMS_LOG(LOG_ERR, "the event-log entry %d cannot be added to the Log report: out of memory",
            static_cast<int>(log_info->log_code));
  return 0;
}

}  // namespace vb::cloud

// Answers a request, so the caller's seq goes into the envelope and the topic is GetResp. Returns
// -1 without a client, otherwise the publish result.
int report_all_alarm(mqtt_ovra2_var_t *var, int seq) {
  if (var == nullptr) return -1;
  std::string members;
  members.reserve(kAlarmBufferStart);
  get_alarm_string(members, 0);
  const std::string text = package_based_field(var, "AllAlarm", seq, members.c_str());
  return publish_text(var, topic_of(var, "GetResp", "AllAlarm"), text);
}

void check_alarm_info(mqtt_ovra2_var_t *var) {
  if (var == nullptr || var->alarm_report_list == nullptr) return;
  // Returning on an empty queue keeps an Alarm message with an empty list from being sent on every
  // call.
  if (get_alarm_report_queue_size(var) <= 0) return;
  text_buff members(kAlarmBufferStart);
  members.add(kMessagesStart);
  // Nodes the alarm engine adds meanwhile are taken too; each goes at the
  // end of its turn, sent or not.
  while (std::unique_ptr<alarm_report_t> node = pop_alarm_from_report_queue(var)) {
    // alarm_object dereferences the definition, so a node without one is discarded here; the
    // unique_ptr frees it.
    if (node->alarm == nullptr) continue;
    members.add(alarm_object(*node));
  }
  members.close_list();
  if (!members.ok()) {
    EMS_LOG(LOG_ERR, "the Alarm report cannot be built: out of memory; its alarms are dropped");
    return;
  }
  // Passing seq 0 lets the envelope take the client's next own number.
  const std::string text = package_based_field(var, "Alarm", 0, members.c_str());
  const int ret = publish_text(var, topic_of(var, "LcPost", "Alarm"), text);
  if (ret != 0) EMS_LOG(LOG_ERR, "mqtt publish failed, ret:%d", ret);
}

void check_ems_num_change(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  double online = 0;
  if (dev_get_dev_tag_float_with_result("GRID_METER", "Online", &online) != 0) return;
  if (get_is_rx_broadcast_data() == 1) return;
  text_buff members(256);
  members.add("\"info\":[");
  // A failed read is only logged: the list is closed with whatever was added and the report still
  // goes out. close_list works whether or not the text ends in a comma.
  if (members.ok() && get_all_ems_sn(members.raw()) != 0) EMS_LOG(LOG_ERR, "the group serial numbers cannot be read");
  members.close_list();
  if (!members.ok()) {
    EMS_LOG(LOG_ERR, "the GridGroup report cannot be built: out of memory");
    return;
  }
  // The counter's current value: this message does not advance it.
  const int seq = static_cast<int>(var->seq.load());
  const std::string text = package_based_field(var, "GridGroup", seq, members.c_str());
  if (publish_text(var, topic_of(var, "LcPost", "GridGroup"), text) != 0)
    EMS_LOG(LOG_ERR, "mqtt publish ems sn failed");
}

int report_log_info(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return -1;
  text_buff members(kLogBufferStart);
  members.add(kMessagesStart);
  // Valid readers run from 0 to LOG_MODULE_MAX_CLIENT - 1. Outside that range the report is still
  // published, with an empty messages list.
  if (var->log_fd < 0 || var->log_fd >= LOG_MODULE_MAX_CLIENT)
    EMS_LOG(LOG_ERR, "the cloud client %s has no event-log reader: its Log report carries no entry",
            var->station_id != nullptr ? var->station_id : "");
  else if (members.ok())
    client_get_log_with_offset(var->log_fd, 1, kLogEntriesPerReport, vb::cloud::sprint_log_info, members.raw());
  // The opening text is 12 characters long, so a greater length means an entry was added and the
  // last character is its comma. Without the test, an empty list would lose its opening bracket.
  if (members.len() > static_cast<int>(std::strlen(kMessagesStart))) members.drop_last();
  members.add("]");
  if (!members.ok()) {
    EMS_LOG(LOG_ERR, "the Log report cannot be built: out of memory");
    return -1;
  }
  const std::string text = package_based_field(var, "Log", 0, members.c_str());
  return publish_text(var, topic_of(var, "LcPost", "Log"), text);
}

void mqtt_ovra2_PolicDataGet(mqtt_ovra2_var_t *var, int StratagyType) {
  if (var == nullptr) return;
  // Only 5 selects the time-of-use table. Any other value, for example 3, selects the daily plan
  // and is reported as StratagyType 0.
  const bool tou = StratagyType == 5;
  const time_t now = static_cast<time_t>(vb::epoch_s());
  std::tm local{};
  localtime_r(&now, &local);
  // The day is taken in local time. tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 5
  // become 20240305.
  const int today = date_key(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);

  text_buff text(kScheduleBufferStart);
  // This report writes its envelope by hand instead of calling package_based_field. It opens the
  // outer object and the messages list, and both are closed together after the days.
  text.add(format("{\"funcId\":\"%s\",\"lcSN\":\"%s\",\"StratagyType\":%d,\"seq\":%d,\"time\":%ld,\"messages\":[",
                  "Schedule", var->topic_sn, tou ? 5 : 0, 0, static_cast<long>(now)));
  if (tou) {
    // The shared_ptr keeps this table alive while schedule_days reads through its raw data
    // pointer, so it must stay in scope until that call returns.
    const std::shared_ptr<const all_TOU_plan_table> table = get_all_TOU_plan_table();
    schedule_days(text, table->g_all_TOU_plan.data(), table->g_all_TOU_plan.size(), today,
                  [](text_buff &out, const TOU_info_t &s, int k) { tou_segment(out, s, k); });
  } else {
    const std::shared_ptr<const all_plan_table> table = get_all_plan_table();
    schedule_days(text, table->g_all_plan.data(), table->g_all_plan.size(), today,
                  [](text_buff &out, const tou_seg_t &s, int) { daily_segment(out, s); });
  }
  // No trailing comma has to be removed, because schedule_days writes commas only between days. A
  // plan with no day from today on gives an empty list, which is still sent.
  text.add("]}");
  if (!text.ok()) {
    EMS_LOG(LOG_WARNING, "mqtt_ovra2_PolicDataGet:Error: Out of space Failed to request memory space!!");
    return;
  }
  if (publish_text(var, topic_of(var, "GetResp", "Schedule"), text.c_str()) != 0)
    EMS_LOG(LOG_WARNING, "mqtt_ovra2_PolicDataGet:Error: send data error!!");
  EMS_LOG(LOG_WARNING, "send data");
}
