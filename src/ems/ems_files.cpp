/*
 * Turns the registered points into JSON texts: the Modbus server's address map and register
 * template, the EMS device entry and template, and the vlc template. device_layer_init fills the
 * registry, settles which overlapping points give way, and hands that one set to both Modbus
 * builders so that their texts agree. The builders return heap text that the caller frees. The
 * address map is also kept in memory, because the shared parameters point at it. Building the
 * Modbus template sorts the point array in place, so whatever depends on registry order has to run
 * before it.
 */
#include "ems/ems_files.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/enums.h"
#include "common/file_util.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/process.h"

namespace {

using point_set = std::unordered_set<const ems_base_variant_t *>;

// The two files under /tmp are written whenever device_layer_init has built their text; the device
// and template files under /app are written only when their content differs.
constexpr const char *kTagAddrFile = "/tmp/modbus_server_tag_addr.json";
constexpr const char *kModbusTemplateFile = "/tmp/modbus_server_template.json";
constexpr const char *kEmsDeviceFile = "/app/config/ems_device_master_config.json";
constexpr const char *kEmsTemplateFile = "/app/template/ems_template_master_config.json";
// The device file refers to its template by this bare name, so it has to stay equal to the last
// part of kEmsTemplateFile.
constexpr const char *kEmsTemplateName = "ems_template_master_config.json";
constexpr const char *kVlcTemplateFile = "/app/template/vlc_template.json";

// Counts the terminating NUL, so the longest device entry is 2047 characters.
constexpr std::size_t kDeviceTextSize = 2048;
constexpr std::size_t kPointKeySize = 64;  // "dev.variant" of the address map: at most 63 characters
constexpr int kVlcRowsMax = 1024;

// Poll blocks of the Modbus-server template.
constexpr int kBlockGapMax = 20;   // registers between points of one block
constexpr int kBlockSpanMax = 99;  // a block closes once its span exceeds this
constexpr int kBlockScanRate = 2000;

// The closing nullptr ends the loop in create_ems_template; without it the loop would read past
// the array.
const char *const kEmsProtocols[] = {"ems", nullptr};
const char *const kVlcProtocols[] = {"opcua", "lc", nullptr};
const template_info_t kEmsInfo = {kEmsProtocols, "Brelox", "EMS", "", "EMS"};
const template_info_t kVlcInfo = {kVlcProtocols, "Brelox", "LC", "", "EMS"};

constexpr const char *kModbusTemplateBase =
    "{\"info\":{\"protocol\":[\"modbus_tcp\"],\"model\":\"V3\",\"compatible\":\"5.312.0000\","
    "\"vendor\":\"BRELOX\",\"adapter\":\"brelox_lc\"}}";

// One address range of the map: the lowest address goes under start as hex text, the length up to
// the end of the highest point under count.
struct code_keys {
  int code;
  const char *start;
  const char *count;
};
constexpr code_keys kCodeKeys[] = {
    {1, "start_bits", "nb_bits"},
    {2, "start_input_bits", "nb_input_bits"},
    {3, "start_registers", "nb_registers"},
    {4, "start_input_registers", "nb_input_registers"},
};

// Codes 1 to 4 are the Modbus read functions for coils, discrete inputs, holding registers and
// input registers. A point with another code, such as 0, stays out of the address map and the poll
// blocks but can still appear in the EMS template.
bool served(const ems_base_variant_t *p) { return p != nullptr && p->fun_code >= 1 && p->fun_code <= 4; }

int register_count(const ems_base_variant_t *p) { return get_data_order_size(p->order); }

// Pads to eight hex digits, so 100 becomes 0x00000064; with the prefix and the NUL that takes 11
// of the 16 bytes.
std::string hex_addr(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// A heap copy of a cJSON print, for callers that free() it.
char *print_json(cJSON *root) {
  // cJSON can be given its own allocator through hooks, so its buffer is not handed out directly;
  // the strdup copy matches the callers' free().
  vb::JsonText text(cJSON_Print(root));
  return text ? strdup(text.get()) : nullptr;
}

// The comparison function has the qsort form and expects pointers to the array elements, hence &a
// and &b. The stable sort keeps points of equal code and address in their earlier order.
void sort_points(ems_base_variant_t **points, int count) {
  std::stable_sort(points, points + count, [](ems_base_variant_t *a, ems_base_variant_t *b) {
    return ems_base_variant_t_cmp(&a, &b) < 0;
  });
}

// The points of codes 1..4 that overlap a point of the same code and give
// way: of two overlapping points, the one that entered the registry first
// (for points of no registry, the one earlier in the array).
point_set find_clashes(ems_base_variant_t *const *points, int count) {
  struct item {
    const ems_base_variant_t *p;
    long rank;
  };
  std::vector<item> v;
  for (int i = 0; i < count; ++i) {
    if (!served(points[i])) continue;
    // A point of no registry gets 1048576 plus its index, which places it after registered points
    // of lower rank. Since the lower rank gives way below, such a point keeps its registers
    // against them.
    const int r = vb::ems::registry_rank(points[i]);
    v.push_back({points[i], r >= 0 ? static_cast<long>(r) : (1L << 20) + i});
  }
  // With the points ordered by code and then address, a new point needs comparing only with the
  // end of the kept list, not with all the points before it.
  std::stable_sort(v.begin(), v.end(), [](const item &a, const item &b) {
    return a.p->fun_code != b.p->fun_code ? a.p->fun_code < b.p->fun_code : a.p->addr < b.p->addr;
  });
  point_set out;
  std::vector<const item *> kept;  // of the current code, by address
  int code = -1;
  for (const item &it : v) {
    if (it.p->fun_code != code) {
      kept.clear();
      code = it.p->fun_code;
    }
    bool dropped = false;
    while (!kept.empty()) {
      const item *prev = kept.back();
      // The end is exclusive: a two-register point at 10 covers 10 and 11, so a point at 12 passes
      // and one at 11 clashes.
      if (it.p->addr >= prev->p->addr + register_count(prev->p)) break;
      EMS_LOG(LOG_ERR, "tag[%s] and tag[%s] modbus addr clash", it.p->variant, prev->p->variant);
      // The later entry wins. With rank 2 at address 10 (two registers) and rank 5 at address 11,
      // the point at 10 goes into the result and the one at 11 stays.
      const item *loser = prev->rank < it.rank ? prev : &it;
      EMS_LOG(LOG_ERR, "tag[%s] (fun:%d, addr:%d) left out of the modbus server map, tag[%s] keeps the registers",
              loser->p->variant, loser->p->fun_code, loser->p->addr, (loser == prev ? it.p : prev->p)->variant);
      out.insert(loser->p);
      if (loser == &it) {
        dropped = true;
        break;
      }
      // The beaten point leaves the kept list, and the loop then checks the new point against the
      // one before it.
      kept.pop_back();
    }
    if (!dropped) kept.push_back(&it);
  }
  return out;
}

char *build_tag_addr(ems_base_variant_t *const *points, int count, const point_set &skip) {
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
    return nullptr;
  }
  // Applies the same condition as the poll blocks of build_modbus_template, so the server's
  // address map and its polling cover the same points.
  auto listed = [&](const ems_base_variant_t *p) { return served(p) && skip.count(p) == 0; };
  cJSON_AddNumberToObject(root.get(), "server_port", 502);
  for (const code_keys &k : kCodeKeys) {
    const ems_base_variant_t *low = nullptr;
    const ems_base_variant_t *high = nullptr;
    for (int i = 0; i < count; ++i) {
      const ems_base_variant_t *p = points[i];
      if (!listed(p) || p->fun_code != k.code) continue;
      if (low == nullptr || p->addr < low->addr) low = p;
      if (high == nullptr || p->addr > high->addr) high = p;
    }
    // A code with no listed points gets neither of its two keys, rather than a range of zero
    // length.
    if (low == nullptr) continue;
    cJSON_AddStringToObject(root.get(), k.start, hex_addr(low->addr).c_str());
    // Spans from the lowest address to the end of the highest point, gaps included: lowest 100 and
    // highest 110 with two registers give 110 + 2 - 100 = 12.
    cJSON_AddNumberToObject(root.get(), k.count, high->addr + register_count(high) - low->addr);
  }
  cJSON *info = cJSON_AddArrayToObject(root.get(), "pointInfo");
  for (int i = 0; i < count; ++i) {
    const ems_base_variant_t *p = points[i];
    if (!listed(p)) continue;
    const std::string full = std::string(p->dev ? p->dev : "") + "." + (p->variant ? p->variant : "");
    char key[kPointKeySize];
    vb::utf8_strlcpy(key, full.c_str(), sizeof key);
    cJSON *e = cJSON_CreateArray();
    cJSON_AddItemToArray(e, cJSON_CreateString(key));
    cJSON_AddItemToArray(e, cJSON_CreateNumber(p->fun_code));
    cJSON_AddItemToArray(e, cJSON_CreateString(hex_addr(p->addr).c_str()));
    if (const char *t = get_type_string(p->type)) {
      cJSON_AddItemToArray(e, cJSON_CreateString(t));
    } else {
      EMS_LOG(LOG_ERR, "%s get type string is null, type = %d", key, static_cast<int>(p->type));
    }
    if (const char *o = get_order_string(p->order)) {
      cJSON_AddItemToArray(e, cJSON_CreateString(o));
    } else {
      EMS_LOG(LOG_ERR, "%s get order string is null, order = %d", key, static_cast<int>(p->order));
    }
    cJSON_AddItemToArray(e, cJSON_CreateNumber(p->coefficient));
    cJSON_AddItemToArray(info, e);
  }
  return print_json(root.get());
}

cJSON *modbus_point_object(const ems_base_variant_t *p, bool write) {
  cJSON *o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "tag", p->variant);
  cJSON_AddStringToObject(o, "name", p->name);
  cJSON_AddStringToObject(o, "property", get_string_property(p->point_type));
  cJSON_AddStringToObject(o, "history", p->history_type);
  cJSON_AddStringToObject(o, "type", p->data_type != 0 ? "float" : "int");
  cJSON_AddNumberToObject(o, "offset", 0);
  // The template's scale is the inverse of the point's coefficient: 10 gives 0.1. A coefficient
  // within 0.00001 of zero gives 1, which avoids dividing by zero.
  const float scale = std::abs(p->coefficient) > 0.00001f ? 1.0f / p->coefficient : 1.0f;
  cJSON_AddNumberToObject(o, "scale", scale);
  if (write) cJSON_AddNumberToObject(o, "no_fetch", 0);
  cJSON *prot = cJSON_AddArrayToObject(o, "prot");
  cJSON_AddItemToArray(prot, cJSON_CreateNumber(p->fun_code));
  cJSON_AddItemToArray(prot, cJSON_CreateString(hex_addr(p->addr).c_str()));
  if (const char *t = get_type_string(p->type)) cJSON_AddItemToArray(prot, cJSON_CreateString(t));
  if (const char *ord = get_order_string(p->order)) cJSON_AddItemToArray(prot, cJSON_CreateString(ord));
  // Read entries carry three more zeros at the end of prot; write entries have no_fetch instead.
  if (!write)
    for (int i = 0; i < 3; ++i) cJSON_AddItemToArray(prot, cJSON_CreateNumber(0));
  if (p->desc != nullptr) cJSON_AddStringToObject(o, "desc", p->desc);
  return o;
}

// The poll blocks of the points (sorted, those served only) into list.
void add_poll_blocks(cJSON *list, const std::vector<const ems_base_variant_t *> &pts) {
  // Each pass of the outer loop makes one block starting at point k. The first inner step compares
  // a point with its own address, a gap of 0, so j moves on at least once and the outer loop ends.
  std::size_t k = 0;
  while (k < pts.size()) {
    const int code = pts[k]->fun_code;
    const int start = pts[k]->addr;
    int end = start;
    std::size_t j = k;
    while (j < pts.size()) {
      const ems_base_variant_t *q = pts[j];
      if (q->fun_code != code) break;
      // end is the register after the last point. After a two-register point at 100 it is 102, so
      // a point at 122 (gap 20) joins and one at 123 (gap 21) starts a new block.
      if (q->addr - end > kBlockGapMax) break;
      end = q->addr + register_count(q);
      ++j;
      // Tested after the point is added, so a block can pass the limit by its last point: a span
      // of 99, a gap of 20 and a two-register point give 121.
      if (end - start > kBlockSpanMax) break;
    }
    cJSON *b = cJSON_CreateObject();
    cJSON_AddNumberToObject(b, "scan_rate", kBlockScanRate);
    cJSON *prot = cJSON_AddArrayToObject(b, "prot");
    cJSON_AddItemToArray(prot, cJSON_CreateNumber(code));
    cJSON_AddItemToArray(prot, cJSON_CreateString(hex_addr(static_cast<unsigned>(start)).c_str()));
    cJSON_AddItemToArray(prot, cJSON_CreateNumber(end - start));
    cJSON_AddItemToArray(list, b);
    k = j;
  }
}

char *build_modbus_template(ems_base_variant_t **points, int count, const point_set &skip) {
  // Reorders the caller's own array, not a copy. The poll blocks below need this order, and the
  // caller sees it afterwards.
  sort_points(points, count);
  for (int i = 0; i < count; ++i)
    if (points[i] != nullptr) EMS_LOG(LOG_NOTICE, "fun:%d, addr:%d", points[i]->fun_code, points[i]->addr);
  vb::JsonPtr root(cJSON_Parse(kModbusTemplateBase));
  if (!root) {
    EMS_LOG(LOG_NOTICE, "cJSON Parse root NULL");
    return nullptr;
  }
  cJSON *poll = cJSON_AddArrayToObject(root.get(), "poll_list");
  cJSON *read = cJSON_AddArrayToObject(root.get(), "read_reg");
  cJSON *write = cJSON_AddArrayToObject(root.get(), "write_reg");

  std::vector<const ems_base_variant_t *> blocks;
  for (int i = 0; i < count; ++i)
    if (served(points[i]) && skip.count(points[i]) == 0) blocks.push_back(points[i]);
  add_poll_blocks(poll, blocks);

  for (int i = 0; i < count; ++i) {
    const ems_base_variant_t *p = points[i];
    // Points that lost a clash are left out here too, so a register is not described for a point
    // that the address map lacks.
    if (p == nullptr || skip.count(p) != 0) continue;
    switch (p->fun_code) {
      case 0: break;
      case 1: cJSON_AddItemToArray(write, modbus_point_object(p, true)); break;
      case 3: {
        // Holding registers can be read or written, so bit 0 of flag picks the list; for the other
        // codes the code alone decides.
        const bool w = (p->flag & 1) != 0;
        cJSON_AddItemToArray(w ? write : read, modbus_point_object(p, w));
        break;
      }
      case 2:
      case 4: cJSON_AddItemToArray(read, modbus_point_object(p, false)); break;
      default:
        EMS_LOG(LOG_ERR, "%s fun code err, fun code = %d", p->variant, p->fun_code);
        break;
    }
  }
  return print_json(root.get());
}

// Writes text to path when the file is missing, unreadable or different.
void write_if_changed(const char *fixed_path, const char *text) {
  const std::string path = vb_path(fixed_path);
  // A missing or unreadable file gives a null pointer here, which leads to a write just as
  // different content does. A failed write is only logged, so callers carry on.
  std::unique_ptr<char, decltype(&std::free)> old(read_file_data(path.c_str()), std::free);
  if (old && std::strcmp(old.get(), text) == 0) return;
  if (write_file_data(path.c_str(), text, static_cast<int>(std::strlen(text))) != 0) {
    EMS_LOG(LOG_WARNING, "write %s failed", fixed_path);
    return;
  }
  EMS_LOG(LOG_NOTICE, "%s %s", fixed_path, old ? "rewritten" : "written");
}

void write_always(const char *fixed_path, const char *text) {
  const std::string path = vb_path(fixed_path);
  if (write_file_data(path.c_str(), text, static_cast<int>(std::strlen(text))) != 0)
    EMS_LOG(LOG_WARNING, "write %s failed", fixed_path);
}

// The map texts handed to the Modbus server; each lives for the process.
std::deque<std::string> &kept_maps() {
  // Adding at the end of a deque leaves the existing strings where they are, so pointers handed
  // out earlier stay valid when a further map is added.
  static std::deque<std::string> texts;
  return texts;
}

using CText = std::unique_ptr<char, decltype(&std::free)>;

}  // namespace

// ---- the Modbus-server map ------------------------------------------------------

char *create_ems_device(const char *tem_file_name) {
  if (tem_file_name == nullptr) return nullptr;
  char buf[kDeviceTextSize];
  const int n = std::snprintf(buf, sizeof buf,
                              "{\"dev_class\":[{\"type\":\"EMS\",\"devs\":[{\"no\":\"EMS\",\"name\":\"EMS\",\"channel\":"
                              "\"EMS\",\"protocol\":\"ems\",\"template\":\"%s\"}]}]}",
                              tem_file_name);
  // snprintf returns the length it needed, so a value of 2048 or more means the text was cut.
  // Returning nullptr keeps incomplete JSON from reaching the device file.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    EMS_LOG(LOG_ERR, "ems device entry does not fit %zu bytes", sizeof buf);
    return nullptr;
  }
  return strdup(buf);
}

char *create_md_server_tag_addr(ems_base_variant_t **points, int count) {
  // With no array the count drops to 0, so nothing is indexed and the result is a map with the
  // port and an empty pointInfo.
  if (points == nullptr) count = 0;
  return build_tag_addr(points, count, find_clashes(points, count));
}

char *create_modbus_server_template(ems_base_variant_t **points, int count) {
  if (points == nullptr) count = 0;
  // Has to come before the build, which sorts the array: points of no registry are ranked by their
  // index, so sorting first could change which one gives way.
  const point_set skip = find_clashes(points, count);
  return build_modbus_template(points, count, skip);
}

// Orders by function code, then address. The casts make both differences signed, so a smaller
// first value gives a negative result.
int ems_base_variant_t_cmp(const void *a, const void *b) {
  const ems_base_variant_t *pa = *static_cast<ems_base_variant_t *const *>(a);
  const ems_base_variant_t *pb = *static_cast<ems_base_variant_t *const *>(b);
  if (pa->fun_code != pb->fun_code) return static_cast<int>(pa->fun_code) - static_cast<int>(pb->fun_code);
  return static_cast<int>(pa->addr) - static_cast<int>(pb->addr);
}

// ---- the device files -------------------------------------------------------------

char *create_ems_template(const template_info_t *info, ems_base_variant_t **points, int count) {
  // Unlike the Modbus texts, this one takes points of any function code and ignores clashes.
  // Missing info leaves the protocol list empty and the vendor, model and version blank.
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
    return nullptr;
  }
  cJSON *in = cJSON_AddObjectToObject(root.get(), "info");
  cJSON *protocols = cJSON_AddArrayToObject(in, "protocol");
  if (info != nullptr && info->protocol != nullptr)
    for (const char *const *p = info->protocol; *p != nullptr; ++p) cJSON_AddItemToArray(protocols, cJSON_CreateString(*p));
  cJSON_AddStringToObject(in, "vendor", info != nullptr && info->vendor != nullptr ? info->vendor : "");
  cJSON_AddStringToObject(in, "model", info != nullptr && info->model != nullptr ? info->model : "");
  cJSON_AddStringToObject(in, "type", "EMS");
  cJSON_AddStringToObject(in, "version", info != nullptr && info->version != nullptr ? info->version : "");
  cJSON *read = cJSON_AddArrayToObject(root.get(), "read_reg");
  cJSON *write = cJSON_AddArrayToObject(root.get(), "write_reg");
  for (int i = 0; points != nullptr && i < count; ++i) {
    const ems_base_variant_t *p = points[i];
    if (p == nullptr) continue;
    // Here flag has to be exactly 0 (read) or 1 (write); a point with another value is logged and
    // left out.
    if (p->flag != 0 && p->flag != 1) {
      EMS_LOG(LOG_NOTICE, "type error!!");
      continue;
    }
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "tag", p->variant);
    cJSON_AddStringToObject(o, "name", p->name);
    cJSON_AddStringToObject(o, "property", get_string_property(p->point_type));
    cJSON_AddStringToObject(o, "type", p->data_type == 0 ? "int" : "float");
    cJSON_AddStringToObject(o, "history", p->history_type);
    if (p->desc != nullptr) cJSON_AddStringToObject(o, "desc", p->desc);
    cJSON_AddNumberToObject(o, "offset", 0);
    cJSON_AddNumberToObject(o, "scale", 1);
    cJSON_AddStringToObject(o, "prot", "");
    // A range counts only when min is below max, so a point with both at 0 gets no limit entry.
    if (p->min < p->max) {
      cJSON *limit = cJSON_AddArrayToObject(o, "limit");
      cJSON_AddItemToArray(limit, cJSON_CreateNumber(p->min));
      cJSON_AddItemToArray(limit, cJSON_CreateNumber(p->max));
    }
    cJSON_AddItemToArray(p->flag == 0 ? read : write, o);
  }
  return print_json(root.get());
}

char *creat_vlc_template(void *) {
  // Own copies of tag and display name, as the points of a member template.
  const int n = std::min(g_vlc_variant_count, kVlcRowsMax);
  std::vector<std::string> texts;
  // Two strings per row, reserved up front because the rows keep c_str() pointers into this
  // vector. If it grew, short strings stored inside their objects would move and those pointers
  // would dangle.
  texts.reserve(2 * static_cast<std::size_t>(n));
  std::vector<ems_base_variant_t> rows(vlc_base_variant, vlc_base_variant + n);
  std::vector<ems_base_variant_t *> ptrs;
  for (ems_base_variant_t &r : rows) {
    texts.emplace_back(r.variant != nullptr ? r.variant : "");
    r.variant = texts.back().c_str();
    texts.emplace_back(r.name != nullptr ? r.name : "");
    r.name = texts.back().c_str();
    ptrs.push_back(&r);
  }
  // cJSON copies the strings it is given and the result is separate heap text, so the local rows
  // and texts may go out of scope on return.
  return create_ems_template(&kVlcInfo, ptrs.data(), static_cast<int>(ptrs.size()));
}

int check_and_creat_vlc_template(void) {
  // Returns 0 whether or not the text could be built; a failure shows only in the log.
  CText text(creat_vlc_template(), std::free);
  if (!text) {
    PROTO_LOG(LOG_ERR, "vlc_template is NULL");
    return 0;
  }
  write_if_changed(kVlcTemplateFile, text.get());
  return 0;
}

int device_layer_init(vantor_bridge_t *root) {
  if (root == nullptr) return -1;
  // Has to precede ems_base_variant_get, which reads the registry for the points used below. A
  // null root or an empty registry ends in -1; later failures are logged and the result is still
  // 0.
  add_ems_variant();
  ems_base_variant_t **points = nullptr;
  int count = 0;
  ems_base_variant_get(&points, &count);
  if (count == 0 || points == nullptr) return -1;

  // Decided once, on the registry's own order, for both Modbus-server texts.
  const point_set skip = find_clashes(points, count);

  // Built before the Modbus template sorts the array, so pointInfo follows the order in which the
  // registry returned the points.
  CText map(build_tag_addr(points, count, skip), std::free);
  if (map) {
    std::string &kept = kept_maps().emplace_back(map.get());
    // Points into the kept string, since map is freed when this function returns. If the map could
    // not be built, the parameter keeps its previous value.
    get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems = kept.data();
    write_always(kTagAddrFile, map.get());
  } else {
    EMS_LOG(LOG_ERR, "create modbus server tag addr failed");
  }

  CText modbus(build_modbus_template(points, count, skip), std::free);
  if (modbus) {
    write_always(kModbusTemplateFile, modbus.get());
  } else {
    EMS_LOG(LOG_ERR, "create modbus server tag template failed");
  }

  CText device(create_ems_device(kEmsTemplateName), std::free);
  if (device) {
    write_if_changed(kEmsDeviceFile, device.get());
  } else {
    EMS_LOG(LOG_ERR, "create ems device error!!!!");
  }

  // Uses the array after the Modbus build has sorted it, so its rows come out by function code and
  // address.
  CText tmpl(create_ems_template(&kEmsInfo, points, count), std::free);
  if (tmpl) write_if_changed(kEmsTemplateFile, tmpl.get());
  return 0;
}

int device_layer_selftest(void) { return 0; }

int device_variant_mirrors(void) { return 0; }

namespace vb::ems {

// Gives the most recent map, or nullptr until device_layer_init has built one. The text belongs to
// the kept list and must not be freed.
const char *modbus_server_map_text(void) { return kept_maps().empty() ? nullptr : kept_maps().back().c_str(); }

}  // namespace vb::ems
