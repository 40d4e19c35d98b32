/*
 * Holds the one in-memory record of cabinet settings and moves it to and from a JSON file. A
 * single macro list yields two parallel tables, one of keys, labels, offsets and kinds, the other
 * of field sizes, and the loader, the writer and the keyed functions all reach fields through
 * them. Text fields are guarded by one mutex, while integer fields are atomic and may be read
 * without it. Loading merges a file over whatever the record already holds, so the built-in values
 * stand for keys the file lacks. Keyed writes change memory and raise a save flag; they do not
 * write the file themselves.
 */
#include "settings/cabinet.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/process.h"

namespace {

// The built-in values, in declaration order.
constexpr cabinet_info_tm builtin_value() {
  // pack_temp_point, en_virtual_meter and cabinet_id have no row in the key table, so neither the
  // file nor the keyed functions reach them. Being constexpr, the function can feed both the
  // constinit global and the reset copy.
  return cabinet_info_tm{
      .cab_id = "000000",
      .cnt_id = "def",
      .cnt_id_l = "",
      .name = "default",
      .cab_location = "0.0,0.0",
      .cab_capacity = 0,
      .cab_power = 2000,
      .pack_temp_point = 28,
      .cab_time = "1960-1-1",
      .cab_local = "default",
      .cab_station_name = "default",
      .en_virtual_meter = 0,
      .tenant_id = "000000",
      .en_ems_cloud = 0,
      .en_mqtt_dp = 1,
      .en_mqtt_ovra2 = 1,
      .en_mqtt_ovra2_write = 1,
      .en_mqtt_stactrl = 0,
      .en_mqtt_stactrl_write = 0,
      .en_north_mqtt = 0,
      .en_custom_mqtt = 0,
      .cabinet_id = nullptr,
      .en_lc = 0,
      .en_lc_ctrl = 0,
      .ctrl_mode = 0,
      .mode_microgrid = MODE_MICROGRID_NONE,
      .en_diesel_generator = 0,
      .en_photovoltaic = 0,
      .en_mains = 0,
      .en_charging_pile = 0,
      .en_esc = 0,
      .en_sts = 0,
      .en_icb = 0,
      .en_lcb = 0,
      .en_ats = 0,
      .ms_mode = 0,
      .is_slave = 0,
      .rated_power = 80,
      .en_pcs_bus = 0,
      .en_tag_map = 0,
  };
}

// constinit makes the compiler fill the record before any constructor runs, so start-up code
// elsewhere can already read the built-in values.
constinit cabinet_info_tm cabinet_info = builtin_value();

// Not recursive: a caller that holds it through cabinet_info_lock() would deadlock on calling a
// function here that locks by itself, such as the file writer.
std::mutex cabinet_mutex;

const char *const kString = "string";
const char *const kInt = "int";

}  // namespace

// The key table: file key, display label, field, kind. The file is written
// in this order.
#define VB_CABINET_ROWS(X)                                                        \
  X("id", "Cabinet number", cab_id, kString)                                      \
  X("cnt_id", "Connect Id", cnt_id, kString)                                      \
  X("cnt_id_l", "Connect Id", cnt_id_l, kString)                                  \
  X("name", "Cabinet name", name, kString)                                        \
  X("location", "coordinate", cab_location, kString)                              \
  X("capacity", "Installed capacity(kWh)", cab_capacity, kInt)                    \
  X("power", "Installed power(kW)", cab_power, kInt)                              \
  X("time", "Time", cab_time, kString)                                            \
  X("local", "Position", cab_local, kString)                                      \
  X("station_name", "Default site name", cab_station_name, kString)               \
  X("en_cloud", "Enable EMS cloud", en_ems_cloud, kInt)                           \
  X("tenant_id", "OVRA tenant ID", tenant_id, kString)                            \
  X("en_mqtt_dp", "Enable OVRA2", en_mqtt_dp, kInt)                               \
  X("en_mqtt_ovra2", "Enable OVRA2", en_mqtt_ovra2, kInt)                         \
  X("en_mqtt_ovra2_write", "Enable OVRA2 write operation", en_mqtt_ovra2_write, kInt) \
  X("en_mqtt_stactrl", "Enable Station mqtt", en_mqtt_stactrl, kInt)              \
  X("en_mqtt_stactrl_write", "Enable Station mqtt write operation", en_mqtt_stactrl_write, kInt) \
  X("en_lc", "Enable master-slave mode", en_lc, kInt)                             \
  X("en_lc_ctrl", "Enable slave controller", en_lc_ctrl, kInt)                    \
  X("mode", "Control mode", ctrl_mode, kInt)                                      \
  X("mode_microgrid", "微网拓扑模式", mode_microgrid, kInt)                       \
  X("en_diesel_generator", "柴发使能", en_diesel_generator, kInt)                 \
  X("en_photovoltaic", "光伏使能", en_photovoltaic, kInt)                         \
  X("en_mains", "市电使能", en_mains, kInt)                                       \
  X("en_charging_pile", "充电桩使能", en_charging_pile, kInt)                     \
  X("en_esc", "使能储能柜", en_esc, kInt)                                         \
  X("en_sts", "使能STS", en_sts, kInt)                                            \
  X("en_icb", "使能并离网断路器", en_icb, kInt)                                   \
  X("en_lcb", "使能负载断路器", en_lcb, kInt)                                     \
  X("en_ats", "使能ATS", en_ats, kInt)                                            \
  X("en_north_mqtt", "Enable MQTT Standard North", en_north_mqtt, kInt)           \
  X("en_custom_mqtt", "Enable MQTT Custom North", en_custom_mqtt, kInt)           \
  X("ms_mode", "主从模式", ms_mode, kInt)                                         \
  X("is_slave", "是从机", is_slave, kInt)                                         \
  X("rated_power", "额定功率", rated_power, kInt)                                 \
  X("en_pcs_bus", "使能PCS时序逻辑", en_pcs_bus, kInt)                            \
  X("en_tag_map", "Enable TAG Map", en_tag_map, kInt)

// An offset instead of a pointer lets the same row serve any cabinet_info_tm passed in, not just
// the global one.
#define VB_CABINET_TAB_ROW(key, label, field, kind) \
  {key, label, static_cast<int>(offsetof(cabinet_info_tm, field)), kind},
#define VB_CABINET_SIZE_ROW(key, label, field, kind) sizeof(cabinet_info_tm::field),

// The count must match the list: a row too many does not compile, but a row too few leaves null
// keys at the end, which the strcmp loops would then read.
cabinet_info_tab_t cabinet_info_tab[CABINET_INFO_TAB_COUNT] = {VB_CABINET_ROWS(VB_CABINET_TAB_ROW)};

namespace {

// Size of each row's field, in table order.
constexpr std::size_t cabinet_field_size[CABINET_INFO_TAB_COUNT] = {VB_CABINET_ROWS(VB_CABINET_SIZE_ROW)};

#undef VB_CABINET_TAB_ROW
#undef VB_CABINET_SIZE_ROW
#undef VB_CABINET_ROWS

static_assert(std::is_standard_layout_v<cabinet_info_tm>, "offsetof needs a standard-layout record");
static_assert(sizeof(cabinet_field_size) / sizeof(cabinet_field_size[0]) == CABINET_INFO_TAB_COUNT);

// Compares the content of the kind, not its address, so a row may carry any string equal to
// "string".
bool row_is_string(int i) { return std::strcmp(cabinet_info_tab[i].cab_type, kString) == 0; }

// Points into the record itself; hold the lock for as long as the pointer is used, since text is
// not atomic.
char *text_field(cabinet_info_tm *pcfg, int i) {
  return reinterpret_cast<char *>(pcfg) + cabinet_info_tab[i].cab_member_ofs;
}

// The cast is unchecked: a field listed with kInt must be a vb::atomic_field<int>, or this reads
// and writes foreign memory.
vb::atomic_field<int> &int_field(cabinet_info_tm *pcfg, int i) {
  return *reinterpret_cast<vb::atomic_field<int> *>(reinterpret_cast<char *>(pcfg) +
                                                      cabinet_info_tab[i].cab_member_ofs);
}

// The row of a key of the keyed functions (exact match), or -1.
int find_row(const char *key) {
  // Case matters here, unlike in the file loader: "ID" in a file sets the cabinet number, but the
  // keyed functions do not find it.
  for (int i = 0; i < CABINET_INFO_TAB_COUNT; ++i)
    if (std::strcmp(cabinet_info_tab[i].cab_key, key) == 0) return i;
  return -1;
}

// The integer value of an "int" row's item: numbers as cJSON holds them,
// true 1, anything else (text, false, null, arrays, objects) 0.
int item_int(const cJSON *it) {
  // cJSON gives true a type of its own, not a number, so it needs this test before the numeric
  // one.
  if (cJSON_IsTrue(it)) return 1;
  // valueint drops the fraction and stops at the int limits: 2.9 gives 2, and 3000000000 gives
  // 2147483647.
  if (cJSON_IsNumber(it)) return it->valueint;
  return 0;
}

// Applies a parsed file to pcfg, under the record's lock.
void apply_cabinet_json(cabinet_info_tm *pcfg, const cJSON *root) {
  // Held over the whole loop, so a reader that takes the lock sees the file's values all applied
  // or none; an integer read without the lock can fall in between.
  std::lock_guard lk(cabinet_info_lock());
  for (int i = 0; i < CABINET_INFO_TAB_COUNT; ++i) {
    const char *key = cabinet_info_tab[i].cab_key;
    std::printf("key:%s\n", key);
    // cJSON_GetObjectItem matches without regard to case.
    const cJSON *it = cJSON_GetObjectItem(root, key);
    // A missing key leaves the field as it was, which lets a short or older file load.
    if (it == nullptr) continue;
    if (row_is_string(i)) {
      const char *s = cJSON_GetStringValue(it);
      // A text row keeps its old value when the item is not a string, whereas an integer row with
      // an item of the wrong type becomes 0.
      if (s == nullptr) continue;
      char *field = text_field(pcfg, i);
      // The size comes from the table because the field is a bare char pointer here, whose sizeof
      // would be that of a pointer.
      vb::utf8_strlcpy(field, s, cabinet_field_size[i]);
      std::printf("get:%s :%s\n", key, field);
    } else {
      const int v = item_int(it);
      int_field(pcfg, i) = v;
      std::printf("get:%s :%d\n", key, v);
    }
  }
  std::fflush(stdout);
}

}  // namespace

cabinet_info_tm *get_cabinet_info(void) { return &cabinet_info; }

std::mutex &cabinet_info_lock(void) { return cabinet_mutex; }

// Resets the fields outside the key table as well, so cabinet_id goes back to null.
void cabinet_info_set_builtin(cabinet_info_tm *pcfg) {
  if (pcfg == nullptr) return;
  static constexpr cabinet_info_tm builtin = builtin_value();
  std::lock_guard lk(cabinet_info_lock());
  *pcfg = builtin;
}

// Returns 0 on every path; with a null argument or text that does not parse, the record is left
// untouched, and the return value does not show it.
int paser_cabinet_info_file(cabinet_info_tm *pcfg, const char *text) {
  if (pcfg == nullptr || text == nullptr) return 0;
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) {
    std::printf("parse cfg file error\n");
    std::fflush(stdout);
    return 0;
  }
  apply_cabinet_json(pcfg, root.get());
  return 0;
}

// Returns 0 both after a good load and when the file is not JSON, and -1 when pcfg is null or the
// file cannot be read.
int load_cabinet_info_cfg(cabinet_info_tm *pcfg) {
  if (pcfg == nullptr) return -1;
  const std::string path = vb_path("/app/config/system_cfg.json");
  std::printf("read cfg file %s ...\n", path.c_str());
  // The buffer is handed over to the caller and released with std::free on every return.
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), std::free);
  if (!text) {
    std::printf("read cfg file %s error\n", path.c_str());
    // With no readable file, the record as it stands is written out to create one; the result is
    // still -1, even if that write succeeds. The lock must not be held here, as the writer takes
    // it.
    if (write_cabinet_info_file(pcfg, path.c_str()) != 0)
      EMS_LOG(LOG_ERR, "write cfg file %s error", path.c_str());
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    // The file stays as it is (the operator may mend it); a copy goes aside
    // so that a later save, which replaces the file, cannot lose it.
    std::printf("parse cfg file error\n");
    std::fflush(stdout);
    const std::string bad = path + ".bad";
    const int len = static_cast<int>(std::strlen(text.get()));
    const bool copied = write_file_data(bad.c_str(), text.get(), len) == 0;
    EMS_LOG(LOG_ERR, "cabinet settings file %s is not JSON: built-in values kept, copy %s %s", path.c_str(),
            bad.c_str(), copied ? "written" : "not written");
    return 0;
  }
  apply_cabinet_json(pcfg, root.get());
  return 0;
}

// Builds a new object from the table alone, so comments and unknown keys of an earlier file are
// not carried over. Returns 0 once the file is written, otherwise -1.
int write_cabinet_info_file(cabinet_info_tm *pcfg, const char *path) {
  if (pcfg == nullptr || path == nullptr) return -1;
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    std::printf("cJSON_CreateObject root NULL\n");
    return -1;
  }
  {
    // Covers just the copying into the JSON tree; printing and the slow file write follow after
    // release, so they do not hold up other users of the record.
    std::lock_guard lk(cabinet_info_lock());
    for (int i = 0; i < CABINET_INFO_TAB_COUNT; ++i) {
      const char *key = cabinet_info_tab[i].cab_key;
      std::printf("key:%s\n", key);
      cJSON *item = nullptr;
      if (row_is_string(i)) {
        const char *s = text_field(pcfg, i);
        std::printf("set:%s :%s\n", key, s);
        item = cJSON_AddStringToObject(root.get(), key, s);
      } else {
        const int v = int_field(pcfg, i);
        std::printf("set:%s :%d\n", key, v);
        item = cJSON_AddNumberToObject(root.get(), key, v);
      }
      // Gives up when an item cannot be added, so that a file lacking a key is never written; the
      // tree and the lock are released on return.
      if (item == nullptr) return -1;
    }
  }
  std::fflush(stdout);
  vb::JsonText text(cJSON_Print(root.get()));
  if (!text) return -1;
  return write_file_data(path, text.get(), static_cast<int>(std::strlen(text.get()))) == 0 ? 0 : -1;
}

// For a text key, out must have room for the whole field, because all its bytes are copied and not
// just those up to the terminator; for an integer key it must point to an int. An unknown key
// leaves out unchanged.
void read_cabinet_info_by_name(const char *key, void *out) {
  if (key == nullptr || out == nullptr) return;
  const int i = find_row(key);
  if (i < 0) return;
  cabinet_info_tm *pcfg = get_cabinet_info();
  if (row_is_string(i)) {
    std::lock_guard lk(cabinet_info_lock());
    std::memcpy(out, text_field(pcfg, i), cabinet_field_size[i]);
  } else {
    *static_cast<int *>(out) = int_field(pcfg, i);
  }
}

// The row decides how value is read: a terminated string for a text key, an int for the others.
// Text longer than the field is cut.
void write_cabinet_info_by_name(const char *key, const void *value) {
  if (key == nullptr || value == nullptr) return;
  cabinet_info_tm *pcfg = get_cabinet_info();
  {
    std::lock_guard lk(cabinet_info_lock());
    const int i = find_row(key);
    if (i >= 0) {
      if (row_is_string(i))
        vb::utf8_strlcpy(text_field(pcfg, i), static_cast<const char *>(value), cabinet_field_size[i]);
      else
        int_field(pcfg, i) = *static_cast<const int *>(value);
    }
    // Runs after every write, whichever key it was: en_lc can stay set only while ctrl_mode is 1.
    // With "mode" at 0, writing 1 to "en_lc" ends as 0, so write "mode" first. Loading a file does
    // not apply this rule.
    if (pcfg->ctrl_mode != 1) pcfg->en_lc = 0;
  }
  // Raised for an unknown key too, and after the lock is released.
  get_pcs_ctrl_var()->cabinet_save = true;
}

// Returns 0 for equal values, otherwise a value whose sign gives the order. Use found to recognise
// an unknown key: a stored 3 compared with 5 also gives -2. A null key or value returns -1 and
// leaves found unset.
int cabinet_info_cmp_by_name(const char *key, const void *value, int *found) {
  if (key == nullptr || value == nullptr) return -1;
  const int i = find_row(key);
  if (i < 0) {
    if (found != nullptr) *found = 0;
    get_pcs_ctrl_var()->cabinet_save = true;
    return -2;
  }
  if (found != nullptr) *found = 1;
  cabinet_info_tm *pcfg = get_cabinet_info();
  if (row_is_string(i)) {
    std::lock_guard lk(cabinet_info_lock());
    return std::strcmp(text_field(pcfg, i), static_cast<const char *>(value));
  }
  // The difference, kept inside int (the plain subtraction could overflow).
  const long long d = static_cast<long long>(int_field(pcfg, i)) - *static_cast<const int *>(value);
  // Clamping keeps the sign right: 2147483647 against -1 differs by 2147483648, which is returned
  // as 2147483647.
  if (d > INT_MAX) return INT_MAX;
  if (d < INT_MIN) return INT_MIN;
  return static_cast<int>(d);
}

// field must be a text field of the record, and size is the room in out. The caller must not hold
// the lock already.
void cabinet_info_copy_text(const char *field, char *out, std::size_t size) {
  if (field == nullptr || out == nullptr || size == 0) return;
  std::lock_guard lk(cabinet_info_lock());
  vb::utf8_strlcpy(out, field, size);
}
