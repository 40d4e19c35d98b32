// The alarms: the definitions of "/app/alarminfo/alarm_def.json" and the
// instances bound to tags (alarm_def.cpp, with the built-in table in
// alarm_config_list.cpp), the engine that raises and recovers them once a
// second with its list of active alarms and of forbidden codes
// (alarm_engine.cpp), and the alarm history in the table "alarmRealTab" of
// the time-series database "opcalarm" (alarm_history.cpp).
//
// An alarm is written as its code and reason joined by a point (20004.21).
// An occurrence is identified by code, reason and entity (the device number
// of the tag that carries it); the tag is not part of it, so instances of
// one code.reason on two tags of a device share one occurrence: it holds in
// a cycle when any of them holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "records/tsdb/tsdb.h"
#include "tagdb/tag.h"

// ---- definitions and instances ----------------------------------------------------------------

enum ALARM_CONDITION {
  CONDITION_ERROR = -1,
  CONDITION_GT = 0,
  CONDITION_GE = 1,
  CONDITION_EQ = 2,
  CONDITION_LT = 3,
  CONDITION_LE = 4,
  CONDITION_MAX = 5,
};

inline constexpr int MAX_ADDITIONAL_PARA_NUM = 16;  // parameters of an instance
inline constexpr int MAX_ALARM_CONDITION_NUM = 16;  // conditions of an instance
inline constexpr int MAX_ALARM_INFO_NUM = 16;       // instances on one tag
inline constexpr int ALARM_DEFINE_ROWS = 38;        // rows of a built-in group

inline constexpr const char *ALARM_DEF_FILE = "/app/alarminfo/alarm_def.json";

// One condition: the tag compared with the threshold. No tag: never holds.
struct alarm_condition_t {
  ALARM_CONDITION condition = CONDITION_ERROR;
  int32_t value = 0;
  tag_t *tag = nullptr;
};

// Parameter kinds.
inline constexpr uint8_t ALARM_PARA_VALUE = 0;    // the tag's value
inline constexpr uint8_t ALARM_PARA_NAME = 1;     // the tag's device and display names
inline constexpr uint8_t ALARM_PARA_LITERAL = 2;  // a text

// The additional parameters of an instance.
struct alarm_val_t {
  tag_t *tags[MAX_ADDITIONAL_PARA_NUM] = {};     // kinds 0 and 1; nullptr when not found
  std::string literal[MAX_ADDITIONAL_PARA_NUM];  // kind 2
  uint8_t addtype[MAX_ADDITIONAL_PARA_NUM] = {};
  uint8_t spilit[MAX_ADDITIONAL_PARA_NUM] = {};  // 1: separator ";", 0: ","
  int32_t num = 0;
};

// A definition (in alarm_code_hash) and, as a copy, an instance on a tag.
struct alarm_info_t {
  uint32_t alarm_code = 0;
  uint8_t reason_code = 0;
  uint8_t category = 255;
  uint8_t severity = 255;
  // "additionalInfoParas" of the file; shared by a definition and its copies.
  std::shared_ptr<const std::string> para_list;
  // None in a definition and in a template alarm without parameters.
  std::unique_ptr<alarm_val_t> additional_para;
  // Entry 0 is the main condition on the alarm's own tag.
  alarm_condition_t condition[MAX_ALARM_CONDITION_NUM] = {};
  int32_t condition_num = 0;
};

// A tag that carries alarms: its instances in registration order (at most
// MAX_ALARM_INFO_NUM).
struct alarm_tag_t {
  tag_t *tag = nullptr;
  std::vector<std::unique_ptr<alarm_info_t>> alarm_info;
  int alarm_info_num() const { return static_cast<int>(alarm_info.size()); }
};

// A child condition of a built-in row: a full tag name, or "$DEV_NO." and a
// tag name of the alarm's device. Empty (ignored): no name or
// CONDITION_ERROR.
struct alarm_child_cond_t {
  const char *tag_name = nullptr;
  ALARM_CONDITION cond = CONDITION_ERROR;
  int32_t value = 0;
};

// A row of the built-in table, and the form of a registration (tag_name
// nullptr, the tag passed apart). Code 0: an empty row.
struct alarm_info_cond_t {
  const char *tag_name = nullptr;
  uint32_t alarm_code = 0;
  uint8_t reason_code = 0;
  // Parameter forms: "&x" the name of tag x, "%x" the text x, else the value
  // of tag x; a ";" in one gives it the separator ";" (cut at its last ";").
  // A tag x is a full name, or "$DEV_NO." and a tag of the alarm's device.
  // The list ends at the first nullptr or empty entry.
  const char *additional_para[MAX_ADDITIONAL_PARA_NUM] = {};
  ALARM_CONDITION cond = CONDITION_ERROR;
  int32_t value = 0;
  alarm_child_cond_t child_conds[MAX_ALARM_CONDITION_NUM] = {};
  bool update_cond = true;
};

// A group of the built-in table.
struct alarm_define_t {
  const char *dev_type;
  alarm_info_cond_t tages[ALARM_DEFINE_ROWS];
};
extern const alarm_define_t alarm_config_list[];
extern const int alarm_config_list_num;

// ---- the engine record ------------------------------------------------------------------------

// One occurrence; a report copy in a cloud client's queue has the same form.
struct alarm_real_t {
  const alarm_info_t *alarm = nullptr;  // the instance (the definition when restored); not owned
  std::string entity;                   // device number of the tag
  std::string tagname;                  // the tag's full name
  std::optional<std::string> additional;
  uint8_t status = 1;  // 1 active, 0 recovered
  uint64_t raise = 0;  // ms since the epoch
  uint64_t recovery = 0;
};
typedef alarm_real_t alarm_report_t;

// Registration argument of the linkage rules: entry 0 is the tag that
// carries the alarm.
struct alarm_condition_list {
  int32_t num = 0;
  alarm_condition_t register_alarm_param_info[MAX_ALARM_CONDITION_NUM] = {};
};

struct alarm_control_t {
  TAOS *db = nullptr;  // the history's connection; nullptr: no history

  // The definitions and instances. Filled at start-up; a registration
  // later takes tables_mu exclusively, a cycle and every reader shared.
  mutable std::shared_mutex tables_mu;
  std::map<std::string, std::unique_ptr<alarm_info_t>> alarm_code_hash;  // "%d.%d": the definitions
  std::map<std::string, const alarm_info_t *> alarm_info_hash;            // "type.vendor.model.tag"
  std::map<std::string, std::unique_ptr<alarm_tag_t>> alarm_tag_hash;     // full tag name
  std::vector<alarm_tag_t *> alarm_tag_order;                             // alarm_tag_hash by first use

  // The active alarms, in the order they were listed.
  std::mutex alarm_real_list_mutex;
  std::list<std::unique_ptr<alarm_real_t>> alarm_real_list;
  std::atomic<int32_t> alarm_real_list_size{0};
  int32_t alarm_real_list_max_size = 1000;

  // The forbidden alarm codes, in the order given.
  std::mutex alarm_forbidden_list_mutex;
  std::vector<int32_t> alarm_forbidden_list;

  std::atomic<bool> need_report{false};
};

// The process's engine record.
alarm_control_t &alarm_control();

// ---- definitions ------------------------------------------------------------------------------

// Loads the definition file (ALARM_DEF_FILE under vb_path) into the code and
// template tables of ctl, then binds template alarms and built-in alarms to
// the tags of the tag-database root; 0, or -1 when the file cannot be read,
// is not JSON or has no "vendor_models" (then nothing is bound).
int init_alarm_info(alarm_control_t *ctl);
// The definition of code.reason, or nullptr.
const alarm_info_t *get_alarm_info_by_code(uint32_t alarmCode, uint32_t reasonCode);
// A new instance of the definition for the row on tag self, or nullptr.
std::unique_ptr<alarm_info_t> make_alarm_info_with_cond_para(const alarm_info_t *alarm_info,
                                                             const alarm_info_cond_t *alarm, tag_t *self);
// Attaches the instance to the tag (one of the same code.reason is replaced
// in place); 0, or -1 when the tag already carries MAX_ALARM_INFO_NUM (the
// instance is dropped then).
int add_alarm_info_to_alarm_tag(tag_t *t, std::unique_ptr<alarm_info_t> alarm_info);
// The additional text composed from the current values; nullopt for none.
std::optional<std::string> get_additional_param_string(const alarm_info_t *alarm_info);
// The definitions and instances go (teardown and tests).
void alarm_info_clear(alarm_control_t *ctl);

// ---- engine -----------------------------------------------------------------------------------

// Appends the active alarms as "\"messages\":[...]" to lbuf; lbuf's length.
int get_alarm_string(std::string &lbuf, int type);
// Manual recovery of the occurrence; 0, or -1 when it is not active.
int delete_alarm_by_code(const char *dev_no, int alarm_code, int reason_code);
// Manual recovery of every occurrence of the tag's instances; -1 when the
// tag carries no instance, else 0.
int delete_alarm_by_tag(const char *dev_tag_name);
// Replaces the forbidden codes and rewrites
// "/app/config/ovra2_alarm_disable_list.json"; 0.
int add_forbidden_alarm_code(const int32_t *alarm_code, int size);
void set_alarm_need_report(bool status);
// A copy of the occurrence for a cloud client's queue.
std::unique_ptr<alarm_report_t> create_alarm_report_node(const alarm_real_t *alarm_real);
// Linkage-rule registrations; 0.
int register_ems_user_define_alarm(const alarm_condition_list *register_alarm_param, uint32_t alarm_code,
                                   uint8_t reason_code);
int register_ems_io_protect_alarm(const alarm_condition_list *register_alarm_param);
int register_ems_device_alarm(const alarm_condition_list *register_alarm_param);

namespace vb::records {

// One evaluation cycle, as "alarm_task" runs it (tests drive it directly).
void alarm_cycle();
// The engine's start without its thread: history, definitions, restore,
// forbidden codes (tests).
void alarm_control_init();
// Everything of the engine goes: lists, history connection, tables.
void alarm_control_destory();

}  // namespace vb::records

// ---- history ----------------------------------------------------------------------------------

// The values of one history row (texts not owned; nullptr stored as "(null)").
struct alarm_db_t {
  uint64_t raise_time = 0;
  uint64_t recovery_time = 0;
  int32_t alarm_code = 0;
  int32_t reason_code = 0;
  const char *entity = nullptr;
  const char *dev_tag_name = nullptr;
  const char *addition = nullptr;
  int32_t status = 0;
};

// A page of the history: the number of recovered alarms and the JSON text.
struct alarm_history_buf {
  int32_t num = 0;
  std::string buff;
};

// The rows of "alarmRealTab" are keyed by raise time, code, reason and
// entity; texts longer than their columns are cut. One lock of the store
// covers every use of the connection.
//
// Connects to "opcalarm" (made when missing) and checks "alarmRealTab";
// 0 with the connection in *db, or -1.
int init_alarm_db(TAOS **db);
// Lists the stored active alarms again (at start).
void get_all_real_alarm_from_db(void);
// Writes one row; 0 or -1.
int flush_alarm_db_to_database(const alarm_db_t *alarm);
// Writes the occurrence's row with its recovery time and status; 0 or -1.
int recovery_alarm_to_db(const alarm_real_t *alarm);
// Rows with status 0; 0 without a connection or on a failed query.
int get_alarm_history_count(void);
// Page jump (from 0) of num recovered alarms, newest first; nullptr without
// a connection.
std::unique_ptr<alarm_history_buf> get_alarm_history_data(int jump, int num);
// Keeps the newest count rows and the one after them.
void delete_staledated_alarm(int count);
// Closes the connection (alarm_control().db becomes nullptr when it is that one).
void close_alarm_db(TAOS *db);
