// Time-of-use and dated plans: the user-defined value
// declarations of "/app/config/TOU_config.json", the rule that finds the
// segment holding the current time of day and the checks built on it, and
// the dated plans the cloud platform sends for up to a year ahead
// ("/app/config/ovra2_plan.json", "/app/config/ovra2_TOU_plan.json").
//
// Dated plans: each table is built whole into a new object and swapped in
// only when the whole list parses, so a refused list leaves the plans in use
// unchanged. A reader takes the table in use with get_all_plan_table() /
// get_all_TOU_plan_table() and may keep it as long as it likes: a table is
// never changed after it is published, and its texts live as long as it.
// Writers (OPC UA, cloud, plan task) are serialised by all_plan_writer_lock(),
// which every writing function here takes itself; it is recursive, so a
// caller may hold it across a save and a parse to keep file and memory in
// step.
//
// Current-segment functions read the EMS user configuration without a lock
// (its fields are atomic), so they may be called with usercfg_lock() held.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <cjson/cJSON.h>

#include "settings/usercfg.h"

struct brelox_buff;

// ---- TOU_config.json -------------------------------------------------------------
// Reads "/app/config/TOU_config.json" into pcfg: -1 when the file cannot be
// read, else 0.
int load_TOU_info(usercfg_variant_t *pcfg);
// 0, or -1 when "info" is missing or not an array (a text that is not JSON
// gives 0). Takes usercfg_lock(). The template is rebuilt: TOU_template_num
// restarts from 0.
int paser_TOU_info(usercfg_variant_t *pcfg, const char *text);

// ---- the current segment ------------------------------------------------------------
// Local time of day in seconds (hour * 3600 + minute * 60 + second) of the
// clock in force (vb::clock().epoch_ms()), in the process time zone.
int get_seconds_of_today(void);

namespace vb::settings {
// The window rule: start and end are seconds of the day. 00:00-00:00 never
// holds; end > start holds start < now <= end; else (past midnight) now >
// start or now <= end.
bool plan_window_holds(int start, int end, int now);
}  // namespace vb::settings

// Index of the current period segment (the first of the first tou_max_num
// that holds the time), or -1; the four outputs are written in both cases.
int get_current_plan(usercfg_variant_t *pcfg, int *power, int *repower, int *socup, int *soclower);
// The current time-of-use segment (a pointer into pcfg->TOU_info) or NULL.
TOU_local_info_t *get_current_TOU_plan(usercfg_variant_t *pcfg);
// Sets the "EMS" tag "SocParameterAlarm" (written only when it changes);
// returns the alarm, 0 or 1.
int check_plan_soc_suitable(usercfg_variant_t *pcfg);
// 2 when power is not near zero (|power| >= 0.001); else 1 when a period
// segment starts within the next `seconds` seconds, 0 when none does.
int check_to_plan_time(usercfg_variant_t *pcfg, int seconds, double power);
// 0 when the current time lies in the demand window, else -1.
int get_demand_plan(usercfg_variant_t *pcfg);

// ---- dated plans ----------------------------------------------------------------------
inline constexpr int ALL_PLAN_DAYS_MAX = 366;    // slots a parse fills at most
inline constexpr int ALL_PLAN_EXPORT_DAYS = 30;  // days get_all_plan writes at most

// One dated period plan; year 0 is an empty slot.
struct all_plan {
  int year;
  int mounth;
  int date;
  tou_seg_t schedule[USERCFG_TOU_SEG_MAX];
};

// A user-defined value of a dated time-of-use segment. id belongs to the
// table that holds the entry.
struct userdef_info_t {
  const char *id;
  double value;
  int data_type;  // 0 integer, 1 float
};

struct TOU_info_t {
  uint8_t StHour;
  uint8_t StMin;
  uint8_t EnHour;
  uint8_t EnMin;
  int strategy;
  int Power;
  int SOCUpperLimit;
  int SOCLowerLimit;
  int SurplusToGrid;
  int EnBatteryNet;
  int ChargePower;
  int DischargePower;
  int ChargeGrid;
  int ChargeDG;
  int userdefNum;
  userdef_info_t userdef[USERCFG_USERDEF_MAX];
};

// One dated time-of-use plan; year 0 is an empty slot.
struct all_TOU_plan {
  int year;
  int mounth;
  int date;
  TOU_info_t schedule[USERCFG_TOU_SEG_MAX];
};

// The dated period plans in use; the last entry is an empty slot, where
// readers that look at the dates stop. A day costs about 1.9 KiB, so the
// table holds the days of its list (and that slot), not a year's.
struct all_plan_table {
  std::vector<all_plan> g_all_plan = std::vector<all_plan>(1);
  int g_all_plan_count = 0;  // slots filled by the parse that built the table
};

// The dated time-of-use plans in use. No count: readers look at the dates,
// and the last entry is an empty slot. A day costs about 28 KiB, so the
// table holds the days of its list (and that slot), not a year's.
struct all_TOU_plan_table {
  std::vector<all_TOU_plan> g_all_TOU_plan = std::vector<all_TOU_plan>(1);
  // Owns the ids of the user-defined values (node-based: stable pointers).
  std::unordered_set<std::string> ids;
};

// How one segment of a dated period plan read.
enum class plan_segment_read { ok, missing, bad_time };
// One segment (the j-th of its day) of a dated period plan into out:
// "StartTime" and "EndTime" ("%d:%d" texts) and "Power" required,
// "RePower" 0 and the SOC limits -1 when absent; hours and minutes kept as
// their low bytes. With within_day, a time whose hour lies outside 0..24 or
// minute outside 0..59 does not read either. Logs the segment (level 6)
// when it reads; out is written only then.
plan_segment_read read_plan_segment(const cJSON *seg, int j, bool within_day, tou_seg_t &out);

// The tables in use; never null (an empty table before the first parse).
std::shared_ptr<const all_plan_table> get_all_plan_table(void);
std::shared_ptr<const all_TOU_plan_table> get_all_TOU_plan_table(void);
// g_all_plan_count of the table in use.
int get_all_plan_count(void);
// The lock that serialises the writers of the dated plans (see above).
std::recursive_mutex &all_plan_writer_lock(void);

// Rebuild a table from a JSON array of days and put it in use: 0, or -1 on a
// bad entry (a "Date" that does not read, a period segment without
// "StartTime", "EndTime" or "Power" or with a time that does not read as
// "%d:%d") or when list is not an array; the table in use then stays.
int parse_all_plan(cJSON *list);
int parse_all_TOU_plan(cJSON *list);
// Write the array (cJSON's formatted print) to the plan file: 0, or -1 when
// it cannot be printed or written. The period plan records event 70003.
int save_all_plan_to_file(cJSON *list);
int save_all_TOU_plan_to_file(cJSON *list);
// Load the plan file through its parser: the parser's result, or -1 when the
// file cannot be read or is not JSON.
int get_all_plan_from_file(void);
int get_all_TOU_plan_from_file(void);
// Appends the dated period plans from today on (at most 30 days) to buf as
// JSON: the buffer's length, or -1 (NULL buffer, or an append failed).
int get_all_plan(brelox_buff *buf);

namespace vb::settings {
// Empties both tables. For tests only.
void all_plans_reset_for_test();
}  // namespace vb::settings
