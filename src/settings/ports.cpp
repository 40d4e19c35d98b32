/*
 * Brings the "attr" arrays of a port configuration file into line with the port counts of the
 * board it runs on. The board name picks a row of the table; the file is then parsed into one
 * tree, each section's array is lengthened with default entries or cut from its end, and the whole
 * tree is printed back over the file. Entries within the board's count keep their settings, apart
 * from the name of the first wan entry. The section arrays are borrowed pointers into the tree, so
 * the tree has to outlive the work on them.
 */
#include "settings/ports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

const board_port_list_t g_board_port_table[BOARD_PORT_TABLE_COUNT] = {
    {"TARQVEX_RK3568", 8, 1, 2, 2, 16, 8},
    {"TARQVEX_RV340", 8, 1, 1, 2, 16, 8},
};

namespace {

// One member of a default entry; the entry is built in the order given.
struct member {
  const char *key;
  const char *text;  // a string member when set, else a number
  // Ignored when text is set, which is why text members pass 0 here.
  double number;
};

// A new object holding the members, or NULL when memory runs out.
cJSON *make_entry(std::initializer_list<member> members) {
  // Owns the half-built object, so an early return frees it with the members added so far.
  vb::JsonPtr obj(cJSON_CreateObject());
  if (!obj) return nullptr;
  for (const member &m : members) {
    cJSON *it = m.text != nullptr ? cJSON_AddStringToObject(obj.get(), m.key, m.text)
                                  : cJSON_AddNumberToObject(obj.get(), m.key, m.number);
    if (it == nullptr) return nullptr;
  }
  return obj.release();
}

// Turns a zero-based index into a one-based name: "RS485_%d" with index 0 gives "RS485_1". fmt
// must hold exactly one int conversion; a result over 31 characters is cut.
std::string numbered(const char *fmt, int index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, index + 1);
  return buf;
}

// Sets the entry's "name" to a text, replacing whatever it held.
bool set_name(cJSON *entry, const char *name) {
  if (!cJSON_IsObject(entry)) return false;
  // Replacing works only on a key that exists, so an entry without a name gets one added instead.
  if (cJSON_GetObjectItemCaseSensitive(entry, "name") == nullptr)
    return cJSON_AddStringToObject(entry, "name", name) != nullptr;
  cJSON *text = cJSON_CreateString(name);
  if (text == nullptr) return false;
  if (!cJSON_ReplaceItemInObjectCaseSensitive(entry, "name", text)) {
    // A failed replace does not take ownership of the new string, so it is freed here.
    cJSON_Delete(text);
    return false;
  }
  return true;
}

// The "attr" array of a section of dev_cfg, or NULL when the section or the
// array is missing; a section or "attr" of the wrong kind counts as missing
// and is reported.
cJSON *section_attr(cJSON *dev_cfg, const char *type, const char *file) {
  cJSON *section = cJSON_GetObjectItemCaseSensitive(dev_cfg, type);
  // An absent section is returned without a log line; only a wrong kind is reported.
  if (section == nullptr) return nullptr;
  cJSON *attr = cJSON_IsObject(section) ? cJSON_GetObjectItemCaseSensitive(section, "attr") : nullptr;
  if (!cJSON_IsObject(section) || (attr != nullptr && !cJSON_IsArray(attr))) {
    EMS_LOG(LOG_ERR, "端口配置节点%s格式错误,保持不变:%s", type, file);
    return nullptr;
  }
  return attr;
}

}  // namespace

cJSON *create_default_uart_attr(int index) {
  const std::string name = numbered("RS485_%d", index);
  return make_entry({{"name", name.c_str(), 0},
                     {"baud", nullptr, 9600},
                     {"data_bit", nullptr, 8},
                     {"stop_bit", nullptr, 1},
                     {"parity", "N", 0}});
}

cJSON *create_default_lan_attr(int /*index*/) {
  return make_entry(
      {{"name", "lan", 0}, {"type", "static", 0}, {"ip", "172.18.39.254", 0}, {"mask", "255.255.255.0", 0}});
}

// The metric is stored as text, unlike the numeric baud of the serial and CAN entries.
cJSON *create_default_wan_attr(int index) {
  const std::string name = numbered("wan%d", index);
  return make_entry({{"name", name.c_str(), 0},
                     {"ip", "172.18.36.254", 0},
                     {"gateway", "172.18.36.1", 0},
                     {"mask", "255.255.255.0", 0},
                     {"metric", "80", 0},
                     {"type", "dhcp", 0}});
}

cJSON *create_default_can_attr(int index) {
  const std::string name = numbered("CAN%d", index);
  vb::JsonPtr obj(make_entry({{"name", name.c_str(), 0}, {"baud", nullptr, 500000}}));
  if (!obj) return nullptr;
  // The array belongs to obj as soon as it is added, so the returns below free it along with obj.
  cJSON *filter = cJSON_AddArrayToObject(obj.get(), "filter");
  if (filter == nullptr) return nullptr;
  for (const auto &[id, mask] : {std::pair{"0x00000001", "0xffffffff"}, std::pair{"0x00000200", "0xffffff00"}}) {
    cJSON *f = make_entry({{"id", id, 0}, {"mask", mask, 0}});
    if (f == nullptr || !cJSON_AddItemToArray(filter, f)) {
      // f is still owned here when the append failed, and cJSON_Delete accepts NULL when it was
      // never created.
      cJSON_Delete(f);
      return nullptr;
    }
  }
  return obj.release();
}

cJSON *create_default_di_attr(int index) {
  const std::string name = numbered("DI%d", index);
  return make_entry({{"name", name.c_str(), 0}, {"disp_name", name.c_str(), 0}, {"ncno", nullptr, 0}});
}

cJSON *create_default_do_attr(int index) {
  const std::string name = numbered("DO%d", index);
  return make_entry({{"name", name.c_str(), 0}, {"disp_name", name.c_str(), 0}});
}

// file_port_count must be the array's real size, because it serves as the index of the first entry
// to add and of the last to delete. Returns -1 only for a NULL array; a default entry that cannot
// be created is logged and the result is still 0.
int update_single_port_config(cJSON *port_json, int port_num, int file_port_count, const char *port_type,
                              create_default_port_attr_t create_default_port_attr) {
  if (port_json == nullptr) return -1;
  const char *type = port_type != nullptr ? port_type : "";

  if (file_port_count < port_num && create_default_port_attr != nullptr) {
    // Starting at the old count makes the new names follow the position: a uart array of 6 on a
    // board with 8 gains RS485_7 and RS485_8.
    for (int i = file_port_count; i < port_num; ++i) {
      cJSON *entry = create_default_port_attr(i);
      if (entry == nullptr || !cJSON_AddItemToArray(port_json, entry)) {
        cJSON_Delete(entry);
        EMS_LOG(LOG_ERR, "端口%s默认配置创建失败,序号:%d", type, i);
        break;
      }
    }
  }
  if (file_port_count > port_num) {
    // Deleting from the end keeps the remaining indexes valid: 10 entries for 8 ports removes 9,
    // then 8. The i >= 0 test matters only for a negative port_num.
    for (int i = file_port_count - 1; i >= port_num && i >= 0; --i) cJSON_DeleteItemFromArray(port_json, i);
  }

  // A lone wan port is called "wan", while the first of several is "wan1". This runs after the
  // resize because the final size decides: growing from 1 to 2 appends "wan2" and renames the
  // first to "wan1", and shrinking back to 1 restores "wan".
  if (std::strcmp(type, "wan") == 0) {
    const int size = cJSON_GetArraySize(port_json);
    if (size >= 1) {
      cJSON *first = cJSON_GetArrayItem(port_json, 0);
      if (!set_name(first, size == 1 ? "wan" : "wan1"))
        EMS_LOG(LOG_ERR, "端口wan第一项不是对象,名称未修改");
    }
  }
  return 0;
}

// Returns -1 on a NULL argument or when the file cannot be read, parsed, printed or written, or
// lacks a "dev_cfg" object. Trouble in a single section does not change the result; the other
// sections are still processed.
int update_board_port_config(const board_port_list_t *port_info, const char *port_config_file) {
  if (port_info == nullptr || port_config_file == nullptr) return -1;
  const char *file = port_config_file;

  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(file), std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "读取端口配置文件失败:%s", file);
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "解析端口配置文件失败:%s", file);
    return -1;
  }
  cJSON *dev_cfg = cJSON_GetObjectItemCaseSensitive(root.get(), "dev_cfg");
  if (!cJSON_IsObject(dev_cfg)) {
    EMS_LOG(LOG_ERR, "配置文件缺少dev_cfg节点:%s", file);
    return -1;
  }

  port_cfg_t ports[] = {
      {"uart", port_info->uart_num, nullptr, create_default_uart_attr},
      {"lan", port_info->lan_num, nullptr, create_default_lan_attr},
      {"wan", port_info->wan_num, nullptr, create_default_wan_attr},
      {"can", port_info->can_num, nullptr, create_default_can_attr},
      {"di", port_info->di_num, nullptr, create_default_di_attr},
      {"do", port_info->do_num, nullptr, create_default_do_attr},
  };
  for (port_cfg_t &p : ports) {
    p.json = section_attr(dev_cfg, p.type, file);
    const int size = p.json != nullptr ? cJSON_GetArraySize(p.json) : 0;
    // A missing section counts as size 0 with a NULL array, which the call refuses, so no section
    // is created. Sections whose size already matches are skipped, including the wan renaming.
    if (size != p.expected_count)
      update_single_port_config(p.json, p.expected_count, size, p.type, p.create_default_port_attr);
  }

  // Prints the root rather than dev_cfg, so the file's other keys are written back too. This
  // happens even when no section changed.
  vb::JsonText out(cJSON_Print(root.get()));
  if (!out) {
    EMS_LOG(LOG_ERR, "端口配置文件生成失败:%s", file);
    return -1;
  }
  if (write_file_data(file, out.get(), static_cast<int>(std::strlen(out.get()))) != 0) {
    EMS_LOG(LOG_ERR, "写入端口配置文件失败:%s", file);
    return -1;
  }
  return 0;
}

int update_board_config(void) {
  const char *name = get_board_name();
  char board[32];
  // A NULL board name becomes an empty string, which matches no row and ends in the log line
  // below.
  std::snprintf(board, sizeof board, "%s", name != nullptr ? name : "");
  for (const board_port_list_t &row : g_board_port_table) {
    if (std::strcmp(row.board_name, board) == 0) {
      // The result is dropped: a failed update has already been logged, and the function returns 0
      // on every path. The temporary path string lives until the call ends, so c_str() stays valid
      // throughout.
      update_board_port_config(&row, vb_path("/app/config/port_config.json").c_str());
      return 0;
    }
  }
  EMS_LOG(LOG_INFO, "board %s has no port table, port_config.json left as it is", board);
  return 0;
}
