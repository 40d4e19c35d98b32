/*
 * Holds the dated day plans of each index in memory and in a file, and runs a thread that asks for
 * their use. Plans come in as JSON through parse_row, from a caller or from a file, or are built
 * from the "EMS" period tags by save_modbus_plan_to_file; install then puts the finished row in
 * place. Writers take writer_mu first and rows_mu inside install, while readers take rows_mu just
 * long enough to copy a pointer. Requests for a refresh meet in north_g_reflush_all_plan, which
 * plan_tick empties about once a second.
 */
#include "north/north_plans.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/json.h"
#include "ems/ems_refresh.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

// Starts at 1, so the first tick refreshes without being asked. It is a flag, not a count: several
// requests between two ticks end in one refresh.
std::atomic<int> north_g_reflush_all_plan{1};

namespace {

using Row = std::vector<all_plan>;
using RowPtr = std::shared_ptr<const Row>;

constexpr int kAreaPlanRead = NORTH_ID_0040;   // 223
constexpr int kAreaPlanParse = NORTH_ID_0041;  // 224


// The rows in use; swapped whole under rows_mu.
std::mutex rows_mu;
std::array<RowPtr, NORTH_PLAN_INDEXES> rows;

// Serialises the writers (Schedule, Modbus snapshot, file load), so that a
// row and its file are always from the same writer.
std::mutex writer_mu;

// Set while the minute 00:00 has asked for its refresh.
std::atomic<bool> midnight_marked{false};

vb::NamedWorker &plan_worker() {
  static vb::NamedWorker w;
  return w;
}

bool index_ok(int index) { return index >= 0 && index < NORTH_PLAN_INDEXES; }

// The clamp keeps loops over schedule within USERCFG_TOU_SEG_MAX whatever the setting says; a
// negative setting gives no segments.
int segs_in_use() { return std::clamp(get_tou_max_num(), 0, USERCFG_TOU_SEG_MAX); }

std::string plan_file(int index) {
  char p[128];
  std::snprintf(p, sizeof p, NORTH_PLAN_FILE_FMT, index);
  return p;
}

bool local_now(std::tm *out) {
  const std::time_t t = static_cast<std::time_t>(vb::epoch_s());
  return localtime_r(&t, out) != nullptr;
}

// The index is not checked here, so callers must have passed it through index_ok. They also hold
// writer_mu, which is taken before rows_mu and never after it.
void install(int index, RowPtr row) {
  std::lock_guard lk(rows_mu);
  rows[static_cast<std::size_t>(index)] = std::move(row);
}

// A row holding only the end entry.
RowPtr empty_row() { return std::make_shared<const Row>(1); }

// Touches just the segments in use; later ones keep what the caller's initialisation gave them.
// Both SOC limits become -1, so an unfilled segment differs from one whose limits were sent as 0.
void clear_segments(all_plan &p) {
  const int segs = segs_in_use();
  for (int j = 0; j < segs; ++j) {
    tou_seg_t &s = p.schedule[j];
    s.StHour = 0;
    s.StMin = 0;
    s.EnHour = 0;
    s.EnMin = 0;
    s.Power = 0;
    s.RePower = 0;
    s.SocUp = -1;
    s.SocLower = -1;
  }
}

// One segment of a day plan into s; false refuses the plan.
bool parse_segment(const cJSON *seg, int day, int j, tou_seg_t &s) {
  switch (read_plan_segment(seg, j, true, s)) {
    case plan_segment_read::ok:
      return true;
    case plan_segment_read::missing:
      EMS_LOG(LOG_ERR, "north plan: day %d segment %d lacks StartTime, EndTime or Power", day, j);
      return false;
    case plan_segment_read::bad_time:
      break;
  }
  EMS_LOG(LOG_ERR, "north plan: day %d segment %d has a time that is not hour:minute within a day", day, j);
  return false;
}

// The day plans of messages as a new row (ended by a year-0 entry), or
// nullptr when the plan is refused.
std::shared_ptr<Row> parse_row(const cJSON *messages) {
  if (!cJSON_IsArray(messages)) {
    EMS_LOG(LOG_ERR, "north plan: the day plans are not an array");
    return nullptr;
  }
  auto row = std::make_shared<Row>();
  // One place more than the days, for the end entry: an array of 3 days reserves 4.
  row->reserve(static_cast<std::size_t>(std::min(cJSON_GetArraySize(messages), ALL_PLAN_DAYS_MAX)) + 1);
  int i = 0;
  // i counts positions in the array, not entries of the row. A day skipped for want of a Date
  // still uses up one of the ALL_PLAN_DAYS_MAX positions, and days past that limit are ignored.
  for (const cJSON *day = messages->child; day != nullptr && i < ALL_PLAN_DAYS_MAX; day = day->next, ++i) {
    const cJSON *date = cJSON_GetObjectItem(day, "Date");
    if (date == nullptr) continue;
    all_plan p{};
    // All three numbers must be read: "2024-05-07" gives 2024, 5 and 7, while "2024-05" gives two
    // and refuses the whole plan, not just this day.
    if (!cJSON_IsString(date) || std::sscanf(date->valuestring, "%d-%d-%d", &p.year, &p.mounth, &p.date) != 3) {
      EMS_LOG(LOG_ERR, "north plan: day %d has an unreadable Date", i);
      return nullptr;
    }
    // Must come before the segments are parsed, or it would wipe them. A day without a Schedule
    // array stays in the row with its segments cleared.
    clear_segments(p);
    const cJSON *sched = cJSON_GetObjectItem(day, "Schedule");
    if (cJSON_IsArray(sched)) {
      const int count = cJSON_GetArraySize(sched);
      // Checked before the loop, because the loop writes p.schedule[j] with no bound of its own.
      if (count > USERCFG_TOU_SEG_MAX) {
        EMS_LOG(LOG_ERR, "north plan: day %d has %d segments, at most %d", i, count, USERCFG_TOU_SEG_MAX);
        return nullptr;
      }
      int j = 0;
      for (const cJSON *seg = sched->child; seg != nullptr; seg = seg->next, ++j)
        if (!parse_segment(seg, i, j, p.schedule[j])) return nullptr;
    }
    row->push_back(p);
  }
  // The value-initialised entry has year 0 and ends the row. An empty array is therefore accepted
  // and gives a row of just this entry.
  row->emplace_back();
  return row;
}

// Replaces the plan file of index with text and records event 70003.
void write_plan_file(int index, const char *text) {
  const std::string name = plan_file(index);
  const std::string path = vb_path(name);
  // A failed write is logged and goes no further: the caller is not told, and the event below is
  // recorded for a completed write alone.
  if (vb::atomic_write_file(path, text, std::strlen(text)) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", path.c_str(), std::strerror(errno));
    return;
  }
  server_add_new_log(LOG_CODE_SAVE_FILE, "EMS", LOG_MODE_TRIG, 1, name.c_str());
}

// The caller holds writer_mu. north_set_all_plan calls this instead of
// north_save_all_plan_to_file, which would lock the same non-recursive mutex a second time.
void save_locked(const cJSON *messages, int index) {
  if (!index_ok(index) || messages == nullptr) return;
  vb::JsonText text(cJSON_Print(messages));
  if (!text) {
    EMS_LOG(LOG_ERR, "north plan %d: the day plans cannot be printed", index);
    return;
  }
  EMS_LOG(LOG_INFO, "%s", text.get());
  write_plan_file(index, text.get());
}

// The caller holds writer_mu. A file that is absent, is not JSON or holds a refused plan leaves
// the row of this index as it was, and the other indexes still load.
void load_file(int index) {
  const std::string name = plan_file(index);
  const std::string obj = std::to_string(index);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(vb_path(name).c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read cfg file %s error or file not exist, skip\n", name.c_str());
    return;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "json parse error for file: %s", name.c_str());
    BUSINESS_LOG(3, kAreaPlanRead, obj.c_str(), "[北向]:索引[%s]策略文件读取失败! 文件名:[%s]", obj.c_str(),
                 name.c_str());
    return;
  }
  BUSINESS_LOG(5, kAreaPlanRead, obj.c_str(), "[北向]:索引[%s]策略文件读取成功! 文件名:[%s]", obj.c_str(),
               name.c_str());
  if (std::shared_ptr<Row> row = parse_row(root.get())) {
    install(index, std::move(row));
    BUSINESS_LOG(5, kAreaPlanParse, obj.c_str(), "[北向]:索引[%s]策略文件解析成功! 文件名:[%s]", obj.c_str(),
                 name.c_str());
  } else {
    BUSINESS_LOG(3, kAreaPlanParse, obj.c_str(), "[北向]:索引[%s]策略文件解析失败! 文件名:[%s]", obj.c_str(),
                 name.c_str());
  }
}

// One second of the plan thread: the 00:00 request, then the refresh.
void plan_tick() {
  std::tm now{};
  if (local_now(&now)) {
    if (now.tm_hour == 0 && now.tm_min == 0) {
      // Many ticks fall within 00:00, but the exchange returns false to the first one alone, so
      // one refresh is asked for. The mark is dropped at the first tick outside that minute, ready
      // for the next night.
      if (!midnight_marked.exchange(true)) north_g_reflush_all_plan = 1;
    } else {
      midnight_marked = false;
    }
  }
  // The flag is cleared before the refresh runs. A request made during the refresh then stays set
  // for the next tick; clearing it afterwards would lose that request.
  if (north_g_reflush_all_plan.exchange(0) != 0) {
    reflush_all_plan();
    server_add_new_log(LOG_CODE_REFLUSH_PLAN, "EMS", LOG_MODE_TRIG, 1, nullptr);
    get_pcs_ctrl_var()->config_save = true;
  }
}

void north_all_plan_task(std::stop_token stop) {
  // The files are loaded before the first tick, so the refresh that the initial flag causes
  // already finds their rows.
  north_get_all_plan_from_file();
  while (vb::sleep_ms(1000, stop)) plan_tick();
}

// The value an "EMS" period tag holds once the writes queued to it are
// carried out: the Modbus TCP server takes the snapshot right after
// queueing a plan write, before the "EMS" channel has applied it.
int period_value(const char *name) {
  tag_t *tag = find_tag_by_dev_and_node(get_vantor_bridge_var(), "EMS", name);
  if (tag != nullptr && tag->chan_ptr != nullptr) {
    std::lock_guard lk(tag->chan_ptr->list_rwlock);
    const auto &list = tag->chan_ptr->wirte_list;
    // Searches from the back, so the write nearest the end of the queue wins: with 50 and then 80
    // queued for this tag, the result is 80. A float is cut to an integer, 49.9 giving 49.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if ((*it)->pw_tag == tag)
        return tag->data_type == TYPE_TAG_FLOAT ? static_cast<int>((*it)->w_tag.write_cache.to_float())
                                                : static_cast<int>((*it)->w_tag.write_cache.to_int());
  }
  // Reached when the tag is not found, has no channel or has no write queued; the list lock is
  // already released here.
  return dev_get_dev_tag_int("EMS", name);
}

// The eight values of a segment as the "EMS" period tags of segment n hold them.
void read_period_tags(int n, tou_seg_t &s) {
  char tag[64];
  for (int f = 0; f < 8; ++f) {
    // n counts from 1, so segment 3 gives names that begin with "S3". The same f picks the name's
    // ending and the member to set, so ems_period_fields and set_period_field must keep one order.
    std::snprintf(tag, sizeof tag, "S%d%s", n, ems_period_fields[f]);
    set_period_field(s, f, period_value(tag));
  }
}

bool all_zero(const tou_seg_t &s) {
  int64_t v[8];
  period_values(s, v);
  return std::all_of(std::begin(v), std::end(v), [](int64_t x) { return x == 0; });
}

// The file form of one day plan into plan_array; false when an object
// cannot be made (logged).
bool add_day_object(cJSON *plan_array, const all_plan &p, int segs) {
  cJSON *day_object = cJSON_CreateObject();
  if (day_object == nullptr) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject day_object NULL");
    return false;
  }
  // Each object joins its parent as soon as it exists, so an early return leaks nothing: the owner
  // of plan_array frees the partly filled day too.
  cJSON_AddItemToArray(plan_array, day_object);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", p.year, p.mounth, p.date);
  cJSON_AddStringToObject(day_object, "Date", text);
  cJSON *schedule_array = cJSON_CreateArray();
  if (schedule_array == nullptr) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateArray schedule_array NULL");
    return false;
  }
  cJSON_AddItemToObject(day_object, "Schedule", schedule_array);
  for (int j = 0; j < segs; ++j) {
    const tou_seg_t &s = p.schedule[j];
    // Unused segments are left out and the file closes up: if the first and third are in use, the
    // file lists two, which load back at positions 0 and 1.
    if (all_zero(s)) continue;
    cJSON *schedule_object = cJSON_CreateObject();
    if (schedule_object == nullptr) {
      EMS_LOG(LOG_NOTICE, "cJSON_CreateObject schedule_object NULL");
      return false;
    }
    cJSON_AddItemToArray(schedule_array, schedule_object);
    // The members are atomics, so load() is needed to pass plain integers to a variadic function.
    // 7 and 5 are written as "07:05".
    std::snprintf(text, sizeof text, "%02d:%02d", s.StHour.load(), s.StMin.load());
    cJSON_AddStringToObject(schedule_object, "StartTime", text);
    std::snprintf(text, sizeof text, "%02d:%02d", s.EnHour.load(), s.EnMin.load());
    cJSON_AddStringToObject(schedule_object, "EndTime", text);
    cJSON_AddNumberToObject(schedule_object, "Power", s.Power);
    cJSON_AddNumberToObject(schedule_object, "RePower", s.RePower);
    cJSON_AddNumberToObject(schedule_object, "SOCUpperLimit", s.SocUp);
    cJSON_AddNumberToObject(schedule_object, "SOCLowerLimit", s.SocLower);
  }
  return true;
}

}  // namespace

std::shared_ptr<const std::vector<all_plan>> north_plan_row(int index) {
  if (!index_ok(index)) return nullptr;
  std::lock_guard lk(rows_mu);
  return rows[static_cast<std::size_t>(index)];
}

// Changes the row in memory alone: it neither writes the file nor asks for a refresh, unlike
// north_set_all_plan.
int north_parse_all_plan(const cJSON *messages, int index) {
  if (!index_ok(index)) return -1;
  std::lock_guard wl(writer_mu);
  std::shared_ptr<Row> row = parse_row(messages);
  if (!row) return -1;
  install(index, std::move(row));
  return 0;
}

void north_save_all_plan_to_file(const cJSON *messages, int index) {
  std::lock_guard wl(writer_mu);
  save_locked(messages, index);
}

int north_set_all_plan(const cJSON *messages, int index) {
  if (!index_ok(index)) return -1;
  std::lock_guard wl(writer_mu);
  std::shared_ptr<Row> row = parse_row(messages);
  if (!row) return -1;
  install(index, std::move(row));
  save_locked(messages, index);
  // Raised after the row is installed, so the refresh it causes cannot pick up the row that was
  // replaced.
  north_g_reflush_all_plan = 1;
  return 0;
}

void north_get_all_plan_from_file(void) {
  // Held over the whole load: a plan that arrives meanwhile waits and is installed afterwards, so
  // an older file cannot replace it.
  std::lock_guard wl(writer_mu);
  for (int i = 0; i < NORTH_PLAN_INDEXES; ++i) load_file(i);
}

void north_all_plan_set_zero(int index) {
  if (!index_ok(index)) return;
  std::lock_guard wl(writer_mu);
  // Installs a row with just the end entry, not a null pointer. The plan file stays, so the next
  // load brings its plan back.
  install(index, empty_row());
}

void north_all_plan_init(void) { plan_worker().start("n_mqtt_plan", north_all_plan_task); }

int save_modbus_plan_to_file(int index) {
  if (!index_ok(index)) return -1;
  std::lock_guard wl(writer_mu);
  const int segs = segs_in_use();
  all_plan present{};
  // Tags are numbered from 1 and schedule from 0, hence n - 1.
  for (int n = 1; n <= segs; ++n) read_period_tags(n, present.schedule[n - 1]);

  vb::JsonPtr plan_array(cJSON_CreateArray());
  if (!plan_array) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateArray plan_array NULL");
    return 0;
  }
  std::tm today{};
  local_now(&today);
  auto row = std::make_shared<Row>();
  row->reserve(ALL_PLAN_DAYS_MAX + 1);
  // Turns false at the first day whose JSON cannot be built. No further days go into the file
  // text, while the row still receives every day.
  bool whole = true;
  for (int i = 0; i < ALL_PLAN_DAYS_MAX; ++i) {
    // Noon of the day, so that a change of the clock's offset never moves
    // the date.
    std::tm d{};
    d.tm_year = today.tm_year;
    d.tm_mon = today.tm_mon;
    // May run past the end of the month; mktime below carries it over. 30 January plus 3 gives day
    // 33, which becomes 2 February.
    d.tm_mday = today.tm_mday + i;
    d.tm_hour = 12;
    d.tm_isdst = -1;
    // Called for its effect on d, not for its result. The -1 in tm_isdst lets it work out daylight
    // saving itself.
    std::mktime(&d);
    all_plan p = present;
    p.year = d.tm_year + 1900;
    p.mounth = d.tm_mon + 1;
    p.date = d.tm_mday;
    row->push_back(p);
    if (whole) whole = add_day_object(plan_array.get(), row->back(), segs);
  }
  row->emplace_back();
  install(index, std::move(row));
  vb::JsonText text(cJSON_Print(plan_array.get()));
  if (!text) {
    EMS_LOG(LOG_ERR, "north plan %d: the Modbus plan cannot be printed", index);
    return 0;
  }
  EMS_LOG(LOG_INFO, "%s", text.get());
  write_plan_file(index, text.get());
  return 0;
}

namespace vb::north {

void north_plan_stop() { plan_worker().stop(); }

void north_plan_reset_for_test() {
  // The thread goes first, since a running tick could consume the flag or change the mark set
  // below.
  north_plan_stop();
  {
    std::lock_guard lk(rows_mu);
    // Null, not an empty row, so north_plan_row again reports each index as never filled.
    for (RowPtr &r : rows) r.reset();
  }
  north_g_reflush_all_plan = 1;
  midnight_marked = false;
}

}  // namespace vb::north
