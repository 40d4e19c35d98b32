#include "tagdb/dido_template.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

namespace {

struct board_point {
  const char *name;
  int addr;
};

// The board's coil addresses of the named points.
constexpr board_point kBoardPoints[] = {
    {"DI1", 0x80},  {"DI2", 0x81},  {"DI3", 0x82},  {"DI4", 0x83},  {"DI5", 0x84},  {"DI6", 0x85},
    {"DI7", 0x86},  {"DI8", 0x87},  {"DI9", 0x88},  {"DI10", 0x89}, {"DI11", 0x8A}, {"DI12", 0x8B},
    {"DI13", 0x8C}, {"DI14", 0x8D}, {"DI15", 0x8E}, {"DI16", 0x8F}, {"DO1", 0x05},  {"DO2", 0x04},
    {"DO3", 0x03},  {"DO4", 0x02},  {"DO5", 0x01},  {"DO6", 0x00},  {"NC1", 0x06},  {"NC2", 0x07},
};

using JsonPtr = vb::JsonPtr;

std::string addr_text(int addr, bool upper) {
  char buf[16];
  std::snprintf(buf, sizeof buf, upper ? "0x%02X" : "0x%02x", static_cast<unsigned>(addr));
  return buf;
}

// The keys every point starts with, in order.
cJSON *point_head(const char *tag, const char *name) {
  cJSON *p = cJSON_CreateObject();
  if (p == nullptr) return nullptr;
  cJSON_AddStringToObject(p, "tag", tag);
  cJSON_AddStringToObject(p, "name", name);
  cJSON_AddStringToObject(p, "desc", "");
  cJSON_AddStringToObject(p, "property", "realdata");
  cJSON_AddStringToObject(p, "history", "both");
  cJSON_AddStringToObject(p, "type", "int");
  cJSON_AddNumberToObject(p, "offset", 0);
  cJSON_AddNumberToObject(p, "scale", 1);
  return p;
}

cJSON *read_point(const char *tag, const char *name, const std::string &addr, int reversal) {
  cJSON *p = point_head(tag, name);
  if (p == nullptr) return nullptr;
  cJSON *prot = cJSON_AddArrayToObject(p, "prot");
  cJSON_AddItemToArray(prot, cJSON_CreateNumber(1));
  cJSON_AddItemToArray(prot, cJSON_CreateString(addr.c_str()));
  cJSON_AddItemToArray(prot, cJSON_CreateString("bool"));
  cJSON_AddItemToArray(prot, cJSON_CreateString("A"));
  cJSON_AddItemToArray(prot, cJSON_CreateNumber(0));
  cJSON_AddItemToArray(prot, cJSON_CreateNumber(1));
  cJSON_AddItemToArray(prot, cJSON_CreateNumber(reversal));
  return p;
}

cJSON *write_point(const char *tag, const char *name, const std::string &addr) {
  cJSON *p = point_head(tag, name);
  if (p == nullptr) return nullptr;
  cJSON_AddNumberToObject(p, "no_fetch", 0);
  cJSON *prot = cJSON_AddArrayToObject(p, "prot");
  cJSON_AddItemToArray(prot, cJSON_CreateNumber(1));
  cJSON_AddItemToArray(prot, cJSON_CreateString(addr.c_str()));
  cJSON_AddItemToArray(prot, cJSON_CreateString("bool"));
  cJSON_AddItemToArray(prot, cJSON_CreateString("A"));
  return p;
}

struct poll_entry {
  int scan_rate;
  const char *start;
  int count;
};

// A template with the shared "info", the poll list and empty point lists.
JsonPtr base_template(const poll_entry (&polls)[2]) {
  JsonPtr t(cJSON_CreateObject());
  if (!t) return t;
  cJSON *info = cJSON_AddObjectToObject(t.get(), "info");
  cJSON *proto = cJSON_AddArrayToObject(info, "protocol");
  cJSON_AddItemToArray(proto, cJSON_CreateString("modbus_tcp"));
  cJSON_AddItemToArray(proto, cJSON_CreateString("modbus_rtu"));
  cJSON_AddStringToObject(info, "model", "DIDO_BRELOX");
  cJSON_AddStringToObject(info, "vendor", "HUZAV");
  cJSON_AddStringToObject(info, "compatible", "5.312.0000");
  cJSON_AddStringToObject(info, "version", "0.0.0-alpha");
  cJSON_AddStringToObject(info, "type", "OTHERS");
  cJSON *poll = cJSON_AddArrayToObject(t.get(), "poll_list");
  for (const poll_entry &e : polls) {
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddItemToArray(poll, entry);
    cJSON_AddNumberToObject(entry, "scan_rate", e.scan_rate);
    cJSON *prot = cJSON_AddArrayToObject(entry, "prot");
    cJSON_AddItemToArray(prot, cJSON_CreateNumber(1));
    cJSON_AddItemToArray(prot, cJSON_CreateString(e.start));
    cJSON_AddItemToArray(prot, cJSON_CreateNumber(e.count));
  }
  cJSON_AddArrayToObject(t.get(), "read_reg");
  cJSON_AddArrayToObject(t.get(), "write_reg");
  return t;
}

constexpr poll_entry kPoll16[2] = {{500, "0x0080", 16}, {2000, "0x0000", 6}};
constexpr poll_entry kPoll10[2] = {{500, "0x0080", 10}, {2000, "0x0000", 6}};
constexpr poll_entry kPoll20[2] = {{500, "0x0080", 20}, {2000, "0x0000", 14}};

// The outputs of the boards with DO1..DO6, NC1, NC2.
void add_do_nc(cJSON *wr) {
  for (const char *n : {"DO1", "DO2", "DO3", "DO4", "DO5", "DO6", "NC1", "NC2"})
    cJSON_AddItemToArray(wr, write_point(n, n, addr_text(get_dio_reg_addr_by_no(n), false)));
}

// DI1..DI<count>, reversed from DI7 on.
JsonPtr di_do_board(const poll_entry (&polls)[2], int inputs) {
  JsonPtr t = base_template(polls);
  if (!t) return t;
  cJSON *rd = cJSON_GetObjectItem(t.get(), "read_reg");
  for (int i = 1; i <= inputs; ++i) {
    const std::string n = "DI" + std::to_string(i);
    cJSON_AddItemToArray(rd, read_point(n.c_str(), n.c_str(), addr_text(get_dio_reg_addr_by_no(n.c_str()), false),
                                        i >= 7 ? 1 : 0));
  }
  add_do_nc(cJSON_GetObjectItem(t.get(), "write_reg"));
  return t;
}

JsonPtr qdn4480_board() {
  JsonPtr t = base_template(kPoll20);
  if (!t) return t;
  cJSON *rd = cJSON_GetObjectItem(t.get(), "read_reg");
  for (int i = 0; i < 20; ++i) {
    const std::string n = "DI" + std::to_string(i);
    cJSON_AddItemToArray(rd, read_point(n.c_str(), n.c_str(), addr_text(0x80 + i, true), 0));
  }
  cJSON *wr = cJSON_GetObjectItem(t.get(), "write_reg");
  std::vector<std::string> outs = {"LSD0", "LSD1", "HSD0", "HSD1", "HSD2", "HSD3"};
  for (int i = 0; i < 8; ++i) outs.push_back("DO" + std::to_string(i));
  for (std::size_t i = 0; i < outs.size(); ++i)
    cJSON_AddItemToArray(wr, write_point(outs[i].c_str(), outs[i].c_str(), addr_text(static_cast<int>(i), true)));
  return t;
}

JsonPtr builtin_for(std::string_view board) {
  if (board == "TARQVEX_RK3568" || board == "TARQVEX_PX7200" || board == "TARQVEX_RK3568_QMNP" ||
      board == "TARQVEX_BAU-K52-118")
    return di_do_board(kPoll16, 16);
  if (board == "TARQVEX_RV340") return di_do_board(kPoll10, 8);
  if (board == "TARQVEX_QDN4480") return qdn4480_board();
  return JsonPtr();
}

const char *text_of(const cJSON *obj, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(obj, key);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}
bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// The "attr" array of dev_cfg.<section>, or NULL.
const cJSON *attrs(const cJSON *dev_cfg, const char *section) {
  const cJSON *a = cJSON_GetObjectItem(cJSON_GetObjectItem(dev_cfg, section), "attr");
  return cJSON_IsArray(a) ? a : nullptr;
}

void set_name(cJSON *point, const char *disp) {
  cJSON *s = cJSON_CreateString(disp);
  if (cJSON_GetObjectItem(point, "name") != nullptr)
    cJSON_ReplaceItemInObject(point, "name", s);
  else
    cJSON_AddItemToObject(point, "name", s);
}

// The section of the template, created empty when missing.
cJSON *section(cJSON *t, const char *key) {
  cJSON *s = cJSON_GetObjectItem(t, key);
  if (cJSON_IsArray(s)) return s;
  if (s != nullptr) cJSON_DeleteItemFromObject(t, key);
  return cJSON_AddArrayToObject(t, key);
}

int write_template(const cJSON *t, const std::string &path) {
  vb::JsonText text(cJSON_Print(t));
  if (!text || write_file_data(path.c_str(), text.get(), static_cast<int>(std::strlen(text.get()))) != 0) {
    PROTO_LOG(LOG_ERR, "write dido template %s error", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

char *get_dido_define_config(void) {
  const char *board = get_board_name();
  if (board == nullptr) return nullptr;
  JsonPtr t = builtin_for(board);
  if (!t) return nullptr;
  vb::JsonText text(cJSON_Print(t.get()));
  if (!text) return nullptr;
  const std::size_t len = std::strlen(text.get());
  char *out = static_cast<char *>(std::malloc(len + 1));
  if (out != nullptr) std::memcpy(out, text.get(), len + 1);
  return out;
}

int get_dio_reg_addr_by_no(const char *no) {
  if (no == nullptr) return -1;
  for (const board_point &p : kBoardPoints)
    if (std::strcmp(p.name, no) == 0) return p.addr;
  return -1;
}

int set_dido_common_config(cJSON *root) {
  const cJSON *dev_cfg = cJSON_GetObjectItem(root, "dev_cfg");
  if (root == nullptr || !cJSON_IsObject(dev_cfg)) {
    PROTO_LOG(LOG_ERR, "dido port config has no dev_cfg");
    return -1;
  }
  const std::string path = vb_path("/app/template") + "/" + DIO_TEMPLATE_NAME;
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) text.reset(get_dido_define_config());
  if (!text) {
    PROTO_LOG(LOG_ERR, "no dido template %s and no built-in one for board %s", path.c_str(), get_board_name());
    return -1;
  }
  JsonPtr t(json_parse_string_with_comments(text.get()));
  if (!t) {
    PROTO_LOG(LOG_ERR, "parse dido template %s error", path.c_str());
    return -1;
  }
  cJSON *rd = section(t.get(), "read_reg");
  const cJSON *e = nullptr;
  if (const cJSON *di = attrs(dev_cfg, "di")) {
    cJSON_ArrayForEach(e, di) {
      const char *name = text_of(e, "name"), *disp = text_of(e, "disp_name");
      if (!non_empty(name) || !non_empty(disp)) continue;
      const cJSON *ncno = cJSON_GetObjectItem(e, "ncno");
      cJSON *p = nullptr;
      cJSON_ArrayForEach(p, rd) {
        const char *tag = text_of(p, "tag");
        if (tag == nullptr || std::strcmp(tag, name) != 0) continue;
        set_name(p, disp);
        cJSON *prot = cJSON_GetObjectItem(p, "prot");
        if (ncno != nullptr && cJSON_IsArray(prot) && cJSON_GetArraySize(prot) == 7) {
          if (cJSON_IsNumber(ncno))
            cJSON_ReplaceItemInArray(prot, 6, cJSON_CreateNumber(ncno->valueint));
          else
            PROTO_LOG(LOG_ERR, "dido input %s: ncno is not a number", name);
        }
      }
    }
  }
  cJSON *wr = section(t.get(), "write_reg");
  if (const cJSON *dout = attrs(dev_cfg, "do")) {
    cJSON_ArrayForEach(e, dout) {
      const char *name = text_of(e, "name"), *disp = text_of(e, "disp_name");
      if (!non_empty(name) || !non_empty(disp)) continue;
      cJSON *p = nullptr;
      cJSON_ArrayForEach(p, wr) {
        const char *tag = text_of(p, "tag");
        if (tag != nullptr && std::strcmp(tag, name) == 0) set_name(p, disp);
      }
    }
  }
  return write_template(t.get(), path);
}

cJSON *creat_read_reg_item(cJSON *di_attr, int) {
  const char *name = text_of(di_attr, "name"), *disp = text_of(di_attr, "disp_name");
  const cJSON *ncno = cJSON_GetObjectItem(di_attr, "ncno");
  if (name == nullptr || disp == nullptr || !cJSON_IsNumber(ncno)) return nullptr;
  return read_point(name, disp, addr_text(get_dio_reg_addr_by_no(name), false), ncno->valueint);
}

cJSON *creat_wriye_reg_item(cJSON *di_attr, int) {
  const char *name = text_of(di_attr, "name"), *disp = text_of(di_attr, "disp_name");
  if (name == nullptr || disp == nullptr) return nullptr;
  return write_point(name, disp, addr_text(get_dio_reg_addr_by_no(name), false));
}

int port_cfg_2_dio_template(cJSON *port_cfg, const char *save_name) {
  const cJSON *dev_cfg = cJSON_GetObjectItem(port_cfg, "dev_cfg");
  if (port_cfg == nullptr || !cJSON_IsObject(dev_cfg) || save_name == nullptr) {
    PROTO_LOG(LOG_ERR, "dido port config has no dev_cfg");
    return -1;
  }
  JsonPtr t = base_template(kPoll16);
  if (!t) return -1;
  cJSON *rd = cJSON_GetObjectItem(t.get(), "read_reg");
  cJSON *wr = cJSON_GetObjectItem(t.get(), "write_reg");
  cJSON *e = nullptr;
  int index = 0;
  if (const cJSON *di = attrs(dev_cfg, "di"))
    cJSON_ArrayForEach(e, di) {
      if (cJSON *p = creat_read_reg_item(e, index++)) cJSON_AddItemToArray(rd, p);
    }
  index = 0;
  if (const cJSON *dout = attrs(dev_cfg, "do"))
    cJSON_ArrayForEach(e, dout) {
      if (cJSON *p = creat_wriye_reg_item(e, index++)) cJSON_AddItemToArray(wr, p);
    }
  return write_template(t.get(), save_name);
}
