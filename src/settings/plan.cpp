/*
 * Decides which charge and discharge segment applies at the current local time, and keeps the
 * dated plans that arrive as JSON. The segment functions work on the usercfg record and compare
 * seconds of the day through plan_window_holds. Dated plans are parsed into a fresh table that
 * replaces the published one when the whole list was accepted; readers hold the old table through
 * shared ownership. The recursive writer_mu serialises parsing, saving and loading, while a
 * separate short lock guards the published pointers. Saving a list writes the file but does not
 * publish it; that takes a parse.
 */
#include "settings/plan.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/json.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "settings/tag_access.h"

namespace {

constexpr const char *kTouConfig = "/app/config/TOU_config.json";
constexpr const char *kPlanFile = "/app/config/ovra2_plan.json";
constexpr const char *kTouPlanFile = "/app/config/ovra2_TOU_plan.json";

// ---- helpers ----------------------------------------------------------------------

int item_int(const cJSON *it) {
  if (cJSON_IsNumber(it)) return it->valueint;
  if (cJSON_IsTrue(it)) return 1;
  return 0;
}
double item_double(const cJSON *it) { return cJSON_IsNumber(it) ? it->valuedouble : 0.0; }

// Segments in use, bounded to the arrays.
int segs_in_use() { return std::clamp(get_tou_max_num(), 0, USERCFG_TOU_SEG_MAX); }

bool local_now(struct tm *out) {
  const int64_t ms = vb::clock().epoch_ms();
  int64_t s = ms / 1000;
  // Division rounds towards zero, so times before the epoch need one second less: -1500 ms gives
  // -1 and is corrected to -2.
  if (ms < 0 && ms % 1000 != 0) --s;
  const time_t t = static_cast<time_t>(s);
  return localtime_r(&t, out) != nullptr;
}

int seg_start(const tou_seg_t &s) { return s.StHour * 3600 + s.StMin * 60; }
int seg_end(const tou_seg_t &s) { return s.EnHour * 3600 + s.EnMin * 60; }

// "%d:%d" of a text item; false when it is not a text or does not read.
bool read_time(const cJSON *it, int *hour, int *minute) {
  if (!cJSON_IsString(it) || it->valuestring == nullptr) return false;
  // Text after the minutes is ignored, so "08:30:00" reads as 8 and 30. Ranges are not checked
  // here; hour or minute may have been stored even when the result is false.
  return std::sscanf(it->valuestring, "%d:%d", hour, minute) == 2;
}

// "%d-%d-%d" of a text item.
bool read_date(const cJSON *it, int *y, int *m, int *d) {
  if (!cJSON_IsString(it) || it->valuestring == nullptr) return false;
  return std::sscanf(it->valuestring, "%d-%d-%d", y, m, d) == 3;
}

// The time fields hold one byte, so other values wrap: 24 stays 24, 256 becomes 0 and -1 becomes
// 255.
uint8_t low_byte(int v) { return static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFFu); }

// ---- the tables in use ------------------------------------------------------------

struct Published {
  // Guards the two pointers, not the tables: these are const once published. It is held just long
  // enough to copy or exchange a pointer, so readers do not wait for parsing or file access.
  std::mutex mu;
  std::shared_ptr<const all_plan_table> plan;
  std::shared_ptr<const all_TOU_plan_table> tou;
};

Published &published() {
  static Published p;
  return p;
}

// Recursive because the file loaders hold it while they call the parsers, which lock it again. A
// caller can also hold it through all_plan_writer_lock() to make a parse and a save one step.
std::recursive_mutex writer_mu;

void publish(std::shared_ptr<const all_plan_table> t) {
  Published &p = published();
  std::shared_ptr<const all_plan_table> old;
  {
    std::lock_guard lk(p.mu);
    // Moving the old table out keeps its possibly large release off the lock that readers need.
    old = std::move(p.plan);
    p.plan = std::move(t);
  }
  // old (and its memory) goes here, outside the lock.
}

void publish(std::shared_ptr<const all_TOU_plan_table> t) {
  Published &p = published();
  std::shared_ptr<const all_TOU_plan_table> old;
  {
    std::lock_guard lk(p.mu);
    old = std::move(p.tou);
    p.tou = std::move(t);
  }
}

// The data type of the template entry with this id (the first
// TOU_template_num entries of the configuration), 0 when there is none.
int template_data_type(const char *id) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  const int n = std::clamp(cfg.TOU_template_num.load(), 0, USERCFG_USERDEF_MAX);
  for (int i = 0; i < n; ++i) {
    const char *tid = cfg.TOU_template[i].id;
    if (tid != nullptr && std::strcmp(tid, id) == 0) return cfg.TOU_template[i].data_type;
  }
  return 0;
}

// Reads the "EMS" limits "SOCmax" and "SOCmin"; equal limits mean 100 and 0.
void read_soc_limits(double *socmax, double *socmin) {
  *socmax = settings_tag_get_float("EMS", "SOCmax");
  *socmin = settings_tag_get_float("EMS", "SOCmin");
  if (*socmax == *socmin) {
    *socmax = 100.0;
    *socmin = 0.0;
  }
}

}  // namespace

// ---- TOU_config.json ------------------------------------------------------------------

int load_TOU_info(usercfg_variant_t *pcfg) {
  const std::string path = vb_path(kTouConfig);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read cfg file %s error", "TOU_config.json");
    return -1;
  }
  // The parser's result is not passed on: 0 from this function means that the file was read, not
  // that its content was usable.
  paser_TOU_info(pcfg, text.get());
  return 0;
}

// Rebuilds the user-defined template from "info" and copies it into the segments in use. Text that
// is not JSON gives 0 and a missing or non-array "info" gives -1; both leave the record as it was,
// because clearing starts after these checks. With a null pcfg the text is merely checked.
int paser_TOU_info(usercfg_variant_t *pcfg, const char *text) {
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return 0;
  }
  const cJSON *info = cJSON_GetObjectItem(root.get(), "info");
  if (!cJSON_IsArray(info)) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return -1;
  }
  if (pcfg == nullptr) return 0;
  const int n = std::min(cJSON_GetArraySize(info), USERCFG_USERDEF_MAX);

  std::lock_guard lk(usercfg_lock());
  // The template is rebuilt from this text.
  pcfg->TOU_template_num = 0;
  // All slots are cleared, not just the first n, so a shorter list leaves no entries of the
  // previous one behind.
  for (TOU_local_userdef_info_t &t : pcfg->TOU_template) {
    t.id = nullptr;
    t.name = nullptr;
    t.tag = nullptr;
    t.value = 0.0;
    t.data_type = 0;
  }
  int i = 0;
  for (const cJSON *e = info->child; e != nullptr && i < n; e = e->next, ++i) {
    const cJSON *id = cJSON_GetObjectItem(e, "id");
    const cJSON *tag = cJSON_GetObjectItem(e, "tag");
    if (!cJSON_IsString(id) || id->valuestring == nullptr || !cJSON_IsString(tag) || tag->valuestring == nullptr)
      continue;
    const cJSON *name = cJSON_GetObjectItem(e, "name");
    const cJSON *type = cJSON_GetObjectItem(e, "type");
    TOU_local_userdef_info_t &t = pcfg->TOU_template[i];
    // The JSON tree is freed when this function returns, so the record must not keep pointers into
    // it; it takes interned texts instead.
    t.id = vb::settings::intern_text(id->valuestring);
    t.tag = vb::settings::intern_text(tag->valuestring);
    t.name = (cJSON_IsString(name) && name->valuestring != nullptr && name->valuestring[0] != '\0')
                 ? vb::settings::intern_text(name->valuestring)
                 : nullptr;
    // "float" in upper or lower case gives 1; any other type, or none, gives 0.
    t.data_type =
        (cJSON_IsString(type) && type->valuestring != nullptr && strcasecmp(type->valuestring, "float") == 0) ? 1
                                                                                                               : 0;
    pcfg->TOU_template_num = pcfg->TOU_template_num + 1;
    const char *nm = t.name;
    EMS_LOG(LOG_INFO, "id: %s\n", t.id.load());
    EMS_LOG(LOG_INFO, "name: %s\n", nm ? nm : "(null)");
    EMS_LOG(LOG_INFO, "tag: %s\n", t.tag.load());
  }
  const int segs = segs_in_use();
  for (int k = 0; k < segs; ++k) {
    TOU_local_info_t &s = pcfg->TOU_info[k];
    // Slot j of the template goes to slot j of the segment. The segment's own values are not
    // touched, so they stay with the position and not with the id.
    for (int j = 0; j < n; ++j) {
      s.userdef[j].id = pcfg->TOU_template[j].id;
      s.userdef[j].name = pcfg->TOU_template[j].name;
      s.userdef[j].tag = pcfg->TOU_template[j].tag;
      s.userdef[j].data_type = pcfg->TOU_template[j].data_type;
    }
    s.userdefNum = n;
  }
  return 0;
}

// ---- the current segment ----------------------------------------------------------------

int get_seconds_of_today(void) {
  struct tm tm {};
  if (!local_now(&tm)) return 0;
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

namespace vb::settings {

// Tells whether now lies in the window, with the start excluded and the end included, so of two
// adjoining windows one holds at their common second. 0 and 0 mark an unused window.
bool plan_window_holds(int start, int end, int now) {
  if (start == 0 && end == 0) return false;
  if (end > start) return start < now && now <= end;
  // The window passes midnight. For 22:00 to 06:00 (79200 to 21600), 23:00 (82800) is past the
  // start and 05:00 (18000) is before the end, while noon (43200) is neither. An equal start and
  // end other than 0 covers the whole day.
  return now > start || now <= end;
}

}  // namespace vb::settings

// Returns the index of the first segment that holds now, or -1, so an earlier segment wins where
// two overlap. Without a match, or with a null pcfg, both powers are 0 and the SOC limits are
// those of the "EMS" device. Each output pointer may be null.
int get_current_plan(usercfg_variant_t *pcfg, int *power, int *repower, int *socup, int *soclower) {
  double socmax = 0, socmin = 0;
  read_soc_limits(&socmax, &socmin);
  int index = -1;
  int p = 0, rp = 0, up = 0, low = 0;
  if (pcfg != nullptr) {
    const int now = get_seconds_of_today();
    const int segs = segs_in_use();
    // Lock-free: callers (the plan task, strategies) may hold the record's
    // lock. A segment changed at this very moment is read again next step.
    for (int i = 0; i < segs; ++i) {
      const tou_seg_t &s = pcfg->tou[i];
      if (vb::settings::plan_window_holds(seg_start(s), seg_end(s), now)) {
        index = i;
        p = s.Power;
        rp = s.RePower;
        up = s.SocUp;
        low = s.SocLower;
        break;
      }
    }
  }
  int out_p = 0, out_rp = 0, out_up = static_cast<int>(socmax), out_low = static_cast<int>(socmin);
  if (index >= 0) {
    out_p = p;
    out_rp = rp;
    // Equal limits mean that the segment sets none of its own; read_plan_segment gives -1 for both
    // when both keys are absent. Otherwise a segment can narrow the device's range but not widen
    // it: with 90 and 10 on the device, 95 and 20 in the segment give 90 and 20.
    if (up != low) {
      out_up = static_cast<int>(std::min(socmax, static_cast<double>(up)));
      out_low = static_cast<int>(std::max(socmin, static_cast<double>(low)));
    }
  }
  if (power) *power = out_p;
  if (repower) *repower = out_rp;
  if (socup) *socup = out_up;
  if (soclower) *soclower = out_low;
  return index;
}

// Same search over TOU_info. The result points into the live record and is not a copy, so its
// fields can change while the caller reads them; null means that no segment holds now.
TOU_local_info_t *get_current_TOU_plan(usercfg_variant_t *pcfg) {
  if (pcfg == nullptr) return nullptr;
  const int now = get_seconds_of_today();
  const int segs = segs_in_use();
  for (int i = 0; i < segs; ++i) {
    TOU_local_info_t &s = pcfg->TOU_info[i];
    const int start = s.StHour * 3600 + s.StMin * 60;
    const int end = s.EnHour * 3600 + s.EnMin * 60;
    if (vb::settings::plan_window_holds(start, end, now)) return &s;
  }
  return nullptr;
}

// Returns 1 as soon as one segment of either list asks for SOC limits outside the device's range,
// and mirrors the result into "SocParameterAlarm". Segments with equal limits are passed over, as
// in get_current_plan.
int check_plan_soc_suitable(usercfg_variant_t *pcfg) {
  if (pcfg == nullptr) return 0;
  double socmax = 0, socmin = 0;
  read_soc_limits(&socmax, &socmin);
  const int segs = segs_in_use();
  int alarm = 0;
  for (int i = 0; i < segs && alarm == 0; ++i) {
    const int up = pcfg->tou[i].SocUp;
    const int low = pcfg->tou[i].SocLower;
    if (up != low && (up > socmax || low < socmin)) alarm = 1;
  }
  for (int i = 0; i < segs && alarm == 0; ++i) {
    const int up = pcfg->TOU_info[i].SOCUpperLimit;
    const int low = pcfg->TOU_info[i].SOCLowerLimit;
    if (up != low && (up > socmax || low < socmin)) alarm = 1;
  }
  // The tag is written on a change alone, so repeated checks with the same outcome cause no
  // further writes.
  if (settings_tag_get_int("EMS", "SocParameterAlarm") != alarm) settings_tag_set_int("EMS", "SocParameterAlarm", alarm);
  return alarm;
}

// Returns 2 while there is power in either direction, 1 when idle but a segment of tou begins
// within the given number of seconds, and 0 otherwise. The power test comes first, so 2 does not
// need a pcfg.
int check_to_plan_time(usercfg_variant_t *pcfg, int seconds, double power) {
  EMS_LOG(LOG_NOTICE, "heat_management 333333333333[%f]!", power);
  if (power < -0.001 || power >= 0.001) {
    EMS_LOG(LOG_DEBUG, "work: %f", power);
    return 2;
  }
  EMS_LOG(LOG_DEBUG, "no work: %f", power);
  if (pcfg == nullptr) return 0;
  const int now = get_seconds_of_today();
  const int segs = segs_in_use();
  for (int i = 0; i < segs; ++i) {
    const tou_seg_t &s = pcfg->tou[i];
    const int start = seg_start(s);
    // 0:00 to 0:00 is an unused segment; without this skip it would count as a start at midnight.
    if (start == 0 && seg_end(s) == 0) continue;
    const int ahead = start - now;
    // The second test catches a start just after midnight. With 900 seconds, a start at 00:10
    // (600) and now at 23:58 (86280), the difference 85680 exceeds 86400 - 900 = 85500, so the
    // start counts as near.
    if ((ahead >= 0 && ahead < seconds) || now - start > 86400 - seconds) return 1;
  }
  return 0;
}

// Checks the first demand window alone and returns its index 0, or -1 outside it.
int get_demand_plan(usercfg_variant_t *pcfg) {
  if (pcfg == nullptr) return -1;
  const demand_seg_t &w = pcfg->demand_param.tou_seg[0];
  const int start = w.StHour * 3600 + w.StMin * 60;
  const int end = w.EnHour * 3600 + w.EnMin * 60;
  // Unlike plan_window_holds, this window cannot pass midnight: 22:00 to 06:00 gives -1 all day,
  // as does an unset window.
  if (end <= start) return -1;
  const int now = get_seconds_of_today();
  return (start < now && now <= end) ? 0 : -1;
}

// ---- dated plans --------------------------------------------------------------------------

std::shared_ptr<const all_plan_table> get_all_plan_table(void) {
  Published &p = published();
  std::lock_guard lk(p.mu);
  // Before the first load an empty table is put in place, so callers get a table and never null.
  // Whoever keeps a pointer to a day must also keep the returned shared_ptr, since a new plan
  // releases the old table.
  if (!p.plan) p.plan = std::make_shared<const all_plan_table>();
  return p.plan;
}

std::shared_ptr<const all_TOU_plan_table> get_all_TOU_plan_table(void) {
  Published &p = published();
  std::lock_guard lk(p.mu);
  if (!p.tou) p.tou = std::make_shared<const all_TOU_plan_table>();
  return p.tou;
}

int get_all_plan_count(void) { return get_all_plan_table()->g_all_plan_count; }

std::recursive_mutex &all_plan_writer_lock(void) { return writer_mu; }

// Reads one segment into out. For missing or bad_time out is left untouched, because the checks
// come before the first assignment. RePower falls back to 0 and an absent SOC limit to -1;
// StartTime, EndTime and Power must be present.
plan_segment_read read_plan_segment(const cJSON *seg, int j, bool within_day, tou_seg_t &out) {
  const cJSON *st = cJSON_GetObjectItem(seg, "StartTime");
  const cJSON *en = cJSON_GetObjectItem(seg, "EndTime");
  const cJSON *pw = cJSON_GetObjectItem(seg, "Power");
  if (st == nullptr || en == nullptr || pw == nullptr) return plan_segment_read::missing;
  int sh = 0, sm = 0, eh = 0, em = 0;
  if (!read_time(st, &sh, &sm) || !read_time(en, &eh, &em)) return plan_segment_read::bad_time;
  // Hour 24 passes, so a segment may end at 24:00, which seg_end turns into 86400.
  const auto in_day = [](int h, int m) { return h >= 0 && h <= 24 && m >= 0 && m <= 59; };
  if (within_day && (!in_day(sh, sm) || !in_day(eh, em))) return plan_segment_read::bad_time;
  out.StHour = low_byte(sh);
  out.StMin = low_byte(sm);
  out.EnHour = low_byte(eh);
  out.EnMin = low_byte(em);
  out.Power = item_int(pw);
  const cJSON *rp = cJSON_GetObjectItem(seg, "RePower");
  const cJSON *up = cJSON_GetObjectItem(seg, "SOCUpperLimit");
  const cJSON *low = cJSON_GetObjectItem(seg, "SOCLowerLimit");
  out.RePower = rp ? item_int(rp) : 0;
  out.SocUp = up ? item_int(up) : -1;
  out.SocLower = low ? item_int(low) : -1;
  EMS_LOG(LOG_INFO, "schedule %d, %d.%d -> %d.%d [%d] [%d] [%d] [%d]", j, out.StHour.load(), out.StMin.load(),
          out.EnHour.load(), out.EnMin.load(), out.Power.load(), out.RePower.load(), out.SocUp.load(),
          out.SocLower.load());
  return plan_segment_read::ok;
}

// Replaces the dated plans as a whole. Everything is built in a private table, so an early return
// simply drops it and readers keep the former plans. Days beyond ALL_PLAN_DAYS_MAX are ignored.
int parse_all_plan(cJSON *list) {
  std::lock_guard wl(writer_mu);
  if (!cJSON_IsArray(list)) {
    EMS_LOG(LOG_ERR, "all plan: the list is not an array, the plans in use stay");
    return -1;
  }
  const int n = std::min(cJSON_GetArraySize(list), ALL_PLAN_DAYS_MAX);
  auto t = std::make_shared<all_plan_table>();
  t->g_all_plan.resize(static_cast<std::size_t>(n) + 1);
  const int segs = segs_in_use();
  for (all_plan &day : t->g_all_plan)
    for (int j = 0; j < segs; ++j) {
      // The same pair that read_plan_segment gives when both limits are absent, so segments that
      // the list does not fill also carry no limits of their own.
      day.schedule[j].SocUp = -1;
      day.schedule[j].SocLower = -1;
    }

  int i = 0;
  for (const cJSON *day = list->child; day != nullptr && i < n; day = day->next, ++i) {
    const cJSON *date = cJSON_GetObjectItem(day, "Date");
    // A day without a Date is skipped but keeps its place, since i still advances and the day
    // stays in the count; an unreadable Date refuses the whole list.
    if (date == nullptr) continue;
    all_plan &slot = t->g_all_plan[i];
    if (!read_date(date, &slot.year, &slot.mounth, &slot.date)) {
      EMS_LOG(LOG_ERR, "all plan: day %d has an unreadable Date, the list is refused and the plans in use stay", i);
      return -1;
    }
    const cJSON *sched = cJSON_GetObjectItem(day, "Schedule");
    if (!cJSON_IsArray(sched)) continue;
    int j = 0;
    for (const cJSON *seg = sched->child; seg != nullptr && j < USERCFG_TOU_SEG_MAX; seg = seg->next, ++j) {
      // Passing false switches the range check off: any two integers around the colon are accepted
      // here and cut to one byte.
      const plan_segment_read r = read_plan_segment(seg, j, false, slot.schedule[j]);
      if (r == plan_segment_read::missing) {
        EMS_LOG(LOG_ERR,
                "all plan: day %d segment %d lacks StartTime, EndTime or Power, the list is refused and the plans in "
                "use stay",
                i, j);
        return -1;
      }
      if (r == plan_segment_read::bad_time) {
        EMS_LOG(LOG_ERR, "all plan: day %d segment %d has a time that does not read as hour:minute, the list is "
                         "refused and the plans in use stay",
                i, j);
        return -1;
      }
    }
  }
  t->g_all_plan_count = n;
  publish(std::shared_ptr<const all_plan_table>(std::move(t)));
  return 0;
}

// Works like parse_all_plan but is more lenient inside a day: segment keys are taken one by one in
// any order, and missing ones keep the slot's preset values. A refused list still leaves the
// published table in place.
int parse_all_TOU_plan(cJSON *list) {
  std::lock_guard wl(writer_mu);
  if (!cJSON_IsArray(list)) {
    EMS_LOG(LOG_ERR, "all TOU plan: the list is not an array, the plans in use stay");
    return -1;
  }
  const int n = std::min(cJSON_GetArraySize(list), ALL_PLAN_DAYS_MAX);
  auto t = std::make_shared<all_TOU_plan_table>();
  t->g_all_TOU_plan.resize(static_cast<std::size_t>(n) + 1);
  const int segs = segs_in_use();
  for (int d = 0; d < n; ++d)
    for (int j = 0; j < segs; ++j) {
      // Preset because the key loop below sets just what is present: a segment without SOC keys
      // ends with equal limits.
      t->g_all_TOU_plan[d].schedule[j].SOCUpperLimit = -1;
      t->g_all_TOU_plan[d].schedule[j].SOCLowerLimit = -1;
    }

  int i = 0;
  for (const cJSON *day = list->child; day != nullptr && i < n; day = day->next, ++i) {
    const cJSON *date = cJSON_GetObjectItem(day, "Date");
    if (date == nullptr) continue;
    all_TOU_plan &slot = t->g_all_TOU_plan[i];
    if (!read_date(date, &slot.year, &slot.mounth, &slot.date)) {
      EMS_LOG(LOG_ERR, "all TOU plan: day %d has an unreadable Date, the list is refused and the plans in use stay",
              i);
      return -1;
    }
    const cJSON *sched = cJSON_GetObjectItem(day, "Schedule");
    if (!cJSON_IsArray(sched)) continue;
    const int count = cJSON_GetArraySize(sched);
    if (count > segs_in_use()) EMS_LOG(LOG_ERR, "时间段数量[%d] 超过最大数量[%d] \n", count, segs_in_use());
    int j = 0;
    for (const cJSON *seg = sched->child; seg != nullptr && j < USERCFG_TOU_SEG_MAX; seg = seg->next, ++j) {
      TOU_info_t &s = slot.schedule[j];
      if (!cJSON_IsObject(seg)) continue;
      for (const cJSON *k = seg->child; k != nullptr; k = k->next) {
        const char *key = k->string;
        if (key == nullptr) continue;
        EMS_LOG(LOG_INFO, "key: %s\n", key);
        int h = 0, m = 0;
        if (std::strcmp(key, "StartTime") == 0) {
          // An unreadable time becomes 0:00 instead of refusing the list. If both ends become
          // 0:00, the segment has the form that plan_window_holds treats as unused.
          if (!read_time(k, &h, &m)) h = m = 0;
          s.StHour = low_byte(h);
          s.StMin = low_byte(m);
        } else if (std::strcmp(key, "EndTime") == 0) {
          if (!read_time(k, &h, &m)) h = m = 0;
          s.EnHour = low_byte(h);
          s.EnMin = low_byte(m);
        } else if (std::strcmp(key, "StratagyType") == 0) {
          s.strategy = item_int(k);
        } else if (std::strcmp(key, "Power") == 0) {
          s.Power = item_int(k);
        } else if (std::strcmp(key, "SOCUpperLimit") == 0) {
          s.SOCUpperLimit = item_int(k);
        } else if (std::strcmp(key, "SOCLowerLimit") == 0) {
          s.SOCLowerLimit = item_int(k);
        } else if (std::strcmp(key, "SurplusToGrid") == 0) {
          s.SurplusToGrid = item_int(k);
        } else if (std::strcmp(key, "EnBatteryNet") == 0) {
          s.EnBatteryNet = item_int(k);
        } else if (std::strcmp(key, "ChargePower") == 0) {
          s.ChargePower = item_int(k);
        } else if (std::strcmp(key, "DischargePower") == 0) {
          s.DischargePower = item_int(k);
        } else if (std::strcmp(key, "ChargeDG") == 0) {
          s.ChargeDG = item_int(k);
        } else if (std::strcmp(key, "ChargeGrid") == 0) {
          s.ChargeGrid = item_int(k);
        } else if (s.userdefNum < USERCFG_USERDEF_MAX) {
          userdef_info_t &u = s.userdef[s.userdefNum];
          // The JSON tree goes away after the parse, so the id text is stored in the table's own
          // ids. A key that occurs again shares the stored text, and u.id must not be used once
          // the table is released.
          u.id = t->ids.emplace(key).first->c_str();
          // The type comes from the template as it is now, so TOU_config.json has to be loaded
          // before the plans; an id unknown to the template gets 0.
          u.data_type = template_data_type(key);
          u.value = item_double(k);
          ++s.userdefNum;
        } else {
          EMS_LOG(LOG_ERR, "TOU plan userdefNum error");
        }
      }
      EMS_LOG(LOG_INFO,
              "TOU schedule %d, %d.%d -> %d.%d strategy[%d] power[%d] soc[%d-%d] surplus[%d] net[%d] charge[%d] "
              "discharge[%d] grid[%d] dg[%d] userdef[%d]",
              j, s.StHour, s.StMin, s.EnHour, s.EnMin, s.strategy, s.Power, s.SOCUpperLimit, s.SOCLowerLimit,
              s.SurplusToGrid, s.EnBatteryNet, s.ChargePower, s.DischargePower, s.ChargeGrid, s.ChargeDG,
              s.userdefNum);
    }
  }
  publish(std::shared_ptr<const all_TOU_plan_table>(std::move(t)));
  return 0;
}

namespace {

// Prints the list and writes it to the given file, under the writer lock so that a load here does
// not run beside it. A null list, a failed print or a failed write gives -1. The list stays the
// caller's.
int save_plan_list(cJSON *list, const char *spec_path, bool record_event) {
  std::lock_guard wl(writer_mu);
  if (list == nullptr) return -1;
  vb::JsonText text(cJSON_Print(list));
  if (!text) {
    EMS_LOG(LOG_ERR, "save %s: the plan list cannot be printed", spec_path);
    return -1;
  }
  EMS_LOG(LOG_INFO, "%s", text.get());
  const std::string path = vb_path(spec_path);
  if (write_file_data(path.c_str(), text.get(), static_cast<int>(std::strlen(text.get()))) != 0) {
    EMS_LOG(LOG_ERR, "save %s failed", path.c_str());
    return -1;
  }
  // Reached after a successful write alone, so the event log holds no entry for a failed save.
  if (record_event) server_add_new_log(LOG_CODE_SAVE_FILE, "EMS", LOG_MODE_TRIG, 1, spec_path);
  return 0;
}

}  // namespace

int save_all_plan_to_file(cJSON *list) { return save_plan_list(list, kPlanFile, true); }

int save_all_TOU_plan_to_file(cJSON *list) { return save_plan_list(list, kTouPlanFile, false); }

// Loads the saved dated plans and publishes them through parse_all_plan. Any failure gives -1 and
// leaves the plans in use; read and parse outcomes also go to the business log.
int get_all_plan_from_file(void) {
  std::lock_guard wl(writer_mu);
  const std::string path = vb_path(kPlanFile);
  std::printf("read cfg file %s ...\n", path.c_str());
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    std::printf("read cfg file %s error\n", path.c_str());
    BUSINESS_LOG(3, NORTH_ID_0045, nullptr, "[北向]:读取云平台策略计划文件失败，文件名：[%s]", kPlanFile);
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0045, nullptr, "[北向]:读取云平台策略计划文件成功，文件名：[%s]", kPlanFile);
  // Plain JSON is expected here, unlike TOU_config.json, which may contain comments.
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "json parse error");
    BUSINESS_LOG(3, NORTH_ID_0046, nullptr, "[北向]:解析云平台策略计划文件失败，文件名：[%s]", kPlanFile);
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0046, nullptr, "[北向]:解析云平台策略计划文件成功，文件名：[%s]", kPlanFile);
  return parse_all_plan(root.get());
}

// The counterpart for the TOU plans, with the same results but without business log entries.
int get_all_TOU_plan_from_file(void) {
  std::lock_guard wl(writer_mu);
  const std::string path = vb_path(kTouPlanFile);
  std::printf("read cfg file %s ...\n", path.c_str());
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    std::printf("read cfg file %s error\n", path.c_str());
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "json parse error");
    return -1;
  }
  return parse_all_TOU_plan(root.get());
}

// Appends the plans from today on to buf as a JSON array, at most ALL_PLAN_EXPORT_DAYS of them,
// and returns the buffer's curlen. Text is appended piece by piece, so after -1 buf may hold an
// unfinished array that must not be used.
int get_all_plan(brelox_buff *buf) {
  if (buf == nullptr) return -1;
  if (lbuff_append(buf, "[", 1) != 0) return -1;
  struct tm tm {};
  if (!local_now(&tm)) return -1;
  const int year = tm.tm_year + 1900, month = tm.tm_mon + 1, mday = tm.tm_mday;

  // One snapshot serves the whole export, so a plan published meanwhile cannot mix two lists.
  const std::shared_ptr<const all_plan_table> t = get_all_plan_table();
  const int limit = std::min(t->g_all_plan_count, ALL_PLAN_DAYS_MAX);
  bool started = false;
  int written = 0;
  for (int i = 0; i < limit && written < ALL_PLAN_EXPORT_DAYS; ++i) {
    const all_plan &day = t->g_all_plan[i];
    if (!started) {
      // Skips entries until today's is found; from there on they are taken in list order without
      // looking at their dates. If today is not in the list, the result is "[]".
      if (day.year != year || day.mounth != month || day.date != mday) continue;
      started = true;
    }
    if (lbuff_sprintf(buf, "{\"Date\":\"%04d-%02d-%02d\",\"Schedule\":[", day.year, day.mounth, day.date) != 0)
      return -1;
    auto empty = [&](int j) {
      const tou_seg_t &s = day.schedule[j];
      return s.StHour == 0 && s.StMin == 0 && s.EnHour == 0 && s.EnMin == 0;
    };
    // The first segment with all four times 0 ends the day's schedule; segments behind it are not
    // exported.
    for (int j = 0; j < USERCFG_TOU_SEG_MAX && !empty(j); ++j) {
      const tou_seg_t &s = day.schedule[j];
      if (lbuff_sprintf(buf,
                        "{\"StartTime\":\"%02d:%02d\",\"EndTime\":\"%02d:%02d\",\"Power\":%d,\"RePower\":%d,"
                        "\"SOCUpperLimit\":%d,\"SOCLowerLimit\":%d}",
                        s.StHour.load(), s.StMin.load(), s.EnHour.load(), s.EnMin.load(), s.Power.load(),
                        s.RePower.load(), s.SocUp.load(), s.SocLower.load()) != 0)
        return -1;
      // The comma depends on the next segment being exported too, so it uses the same end
      // conditions as the loop.
      if (j + 1 < USERCFG_TOU_SEG_MAX && !empty(j + 1) && lbuff_append(buf, ",", 1) != 0) return -1;
    }
    ++written;
    // The day's closing text needs to know whether another follows. With 10 days and today at
    // index 8, index 8 ends in "]}," and index 9 in "]}", because 9 + 1 reaches the limit.
    const bool last = (i + 1 >= limit) || written == ALL_PLAN_EXPORT_DAYS;
    if (lbuff_append(buf, last ? "]}" : "]},", last ? 2 : 3) != 0) return -1;
  }
  if (lbuff_append(buf, "]", 1) != 0) return -1;
  return buf->curlen;
}

namespace vb::settings {

void all_plans_reset_for_test() {
  // Makes the reset wait for a load or parse in another thread, which could otherwise publish its
  // table after it.
  std::lock_guard wl(writer_mu);
  publish(std::shared_ptr<const all_plan_table>(std::make_shared<const all_plan_table>()));
  publish(std::shared_ptr<const all_TOU_plan_table>(std::make_shared<const all_TOU_plan_table>()));
}

}  // namespace vb::settings
