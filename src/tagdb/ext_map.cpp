/*
 * Gathers two JSON arrays in the process control block while device templates are parsed: adapter
 * sections, and devices with their read-only and writable tags, tied together by a shared "adap."
 * name. creat_map_info adds one item to each array and leaves both pointers and the current
 * generation in the template record. creat_map_json writes and frees the arrays, ext_map_discard
 * only frees them, and both then raise the generation. ext_map_remove relies on that number to
 * tell a live pointer from one whose array is gone. The version comparison and the file removal at
 * the end use none of this state.
 */
#include "tagdb/ext_map.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/language.h"
#include "settings/process.h"
#include "tagdb/tagdb.h"
#include "tagdb/template_internal.h"

namespace {

// Counts the collected arrays: writing them ends one generation, so an
// entry remembered from an earlier one is never looked for in a new array.
unsigned g_generation = 1;

bool is(const char *a, const char *b) { return a != nullptr && std::strcmp(a, b) == 0; }

void add_tag_entry(cJSON *list, const char *tag, const char *name, int data_type, const char *desc) {
  cJSON *e = cJSON_CreateObject();
  cJSON_AddStringToObject(e, "tag", tag);
  cJSON_AddStringToObject(e, "name", name);
  cJSON_AddStringToObject(e, "type", data_type == TYPE_TAG_INT ? "int" : "float");
  cJSON_AddStringToObject(e, "desc", desc ? desc : "");
  cJSON_AddItemToArray(list, e);
}

void add_point_entry(cJSON *list, const reg_info_t &r) {
  add_tag_entry(list, r.name, r.disp_name, r.data_type, r.desc.c_str());
}

// Takes the pointer by reference and leaves it null even when printing or writing failed, so a
// failed file is not tried again from the same collection.
void write_map_file(cJSON *&array, const char *name, const char *print_error) {
  vb::JsonText text(cJSON_Print(array));
  if (!text) {
    EMS_LOG(LOG_ERR, "%s", print_error);
  } else {
    const std::string path = vb_path(std::string("/app/config/") + name);
    if (write_file_data(path.c_str(), text.get(), static_cast<int>(std::strlen(text.get()))) != 0)
      EMS_LOG(LOG_ERR, "write %s failed: %s", path.c_str(), std::strerror(errno));
  }
  cJSON_Delete(array);
  array = nullptr;
}

// The three numbers of a version text, or the error code.
int split_version(const char *v, unsigned long long (&n)[3]) {
  // Characters are checked over the whole text before the points are counted, so "1.x" gives -2
  // and not -3.
  if (v == nullptr) return -2;
  int points = 0;
  for (const char *p = v; *p; ++p) {
    if (*p == '.')
      ++points;
    else if (*p < '0' || *p > '9')
      return -2;
  }
  if (points != 2) return -3;
  const char *p = v;
  // An empty part counts as 0: "1..3" becomes 1, 0, 3, because strtoull stops at the point and
  // strchr finds that same point.
  for (auto &x : n) {
    x = std::strtoull(p, nullptr, 10);
    p = std::strchr(p, '.');
    p = p ? p + 1 : "";
  }
  return 0;
}

}  // namespace

template_t *creat_map_info(cJSON *root, device_t *dev, int prot_type, template_t *t) {
  (void)prot_type;
  if (dev == nullptr || t == nullptr) return t;
  const char *cls = dev->dev_type;
  const bool dido = is(cls, "OTHERS") && is(dev->no, "DIDO");
  const bool collected =
      dido || is(cls, "METER") || is(cls, "PCS") || is(cls, "MPPT") || is(cls, "BMS") || is(cls, "CELL");
  if (!collected) {
    PROTO_LOG(LOG_NOTICE, "Not a concerned device, type: %s no: %s", cls ? cls : "", dev->no);
    return t;
  }
  ext_map_t &m = get_pcs_ctrl_var()->ext_map;
  if (m.ext_adapter == nullptr) m.ext_adapter = cJSON_CreateArray();
  if (m.ext_dev == nullptr) m.ext_dev = cJSON_CreateArray();
  cJSON *adapter = cJSON_GetObjectItem(root, "adapter");
  // The DI/DO device goes on without an adapter section and gets an empty array for it below.
  if (!dido && adapter == nullptr) return t;

  std::string name = std::string("adap.") + dev->no;
  // "adap." takes 5 of the 63 bytes, which leaves 58 for the device number. Both entries use this
  // one string, so they still match after a cut.
  if (name.size() > 63) name.resize(63);
  cJSON *a = cJSON_CreateObject();
  cJSON_AddStringToObject(a, "name", name.c_str());
  // The section is duplicated because root keeps its own copy, while the new object owns and later
  // frees what is added to it.
  cJSON_AddItemToObject(a, "adapter", adapter ? cJSON_Duplicate(adapter, true) : cJSON_CreateArray());
  cJSON_AddItemToArray(m.ext_adapter, a);

  cJSON *d = cJSON_CreateObject();
  cJSON_AddStringToObject(d, "dev_no", dev->no);
  cJSON_AddStringToObject(d, "dev_name", dev->disp_name);
  cJSON_AddStringToObject(d, "adapter", name.c_str());
  cJSON *ro = cJSON_AddArrayToObject(d, "ro_tags");
  cJSON *rw = cJSON_AddArrayToObject(d, "rw_tags");
  cJSON_AddItemToArray(m.ext_dev, d);
  // The arrays own both items; the record only remembers their addresses, to be compared and not
  // followed.
  t->ext_entries = {a, d, g_generation};

  if (dido) {
    for (const auto &w : t->write_tags) add_point_entry(rw, w->write_reg);
    for (const auto &r : t->read_tags) add_point_entry(ro, r->read_reg);
    PROTO_LOG(LOG_INFO, "DIDO dev, tag all map, no: %s", dev->no);
  } else {
    vantor_bridge_t *var = get_vantor_bridge_var();
    std::set<std::string> listed;
    for (const adapter_function_t *af : t->adapter_functions) {
      for (int i = 0; i < af->maps_num; ++i) {
        const char *tagname = af->maps[i].tagname;
        if (tagname == nullptr) continue;
        if (listed.count(tagname) != 0) {
          PROTO_LOG(LOG_NOTICE, "tagname repeat skip, key: %s", tagname);
          continue;
        }
        const vb::tagdb::resolved_tag r = vb::tagdb::resolve_adapter_tag(var, t, dev->no, tagname);
        switch (r.kind) {
          case vb::tagdb::resolved_tag::write_point: add_point_entry(rw, *r.reg); break;
          case vb::tagdb::resolved_tag::read_point: add_point_entry(ro, *r.reg); break;
          case vb::tagdb::resolved_tag::db_tag:
            add_tag_entry(ro, r.tag->name, r.tag->disp_name, r.tag->data_type, r.tag->desc);
            break;
          // This continue belongs to the loop over the maps, so an unresolved name is not put in
          // listed.
          case vb::tagdb::resolved_tag::none: continue;
        }
        listed.insert(tagname);
      }
    }
  }
  add_tag_entry(ro, "Online", language_translate("Online"), TYPE_TAG_INT, language_translate("0:Offline;1:Online;"));
  return t;
}

void creat_map_json(void) {
  ext_map_t &m = get_pcs_ctrl_var()->ext_map;
  if (m.ext_adapter == nullptr || m.ext_dev == nullptr) return;
  // Each file is replaced whole, so the master never finds it missing or
  // half written.
  write_map_file(m.ext_adapter, "ext_adapter.json", "create ext_adapter.json error!!!!");
  write_map_file(m.ext_dev, "ext_dev.json", "create ext_dev.json error!!!!");
  ++g_generation;
}

namespace vb::tagdb {

void ext_map_discard() {
  ext_map_t &m = get_pcs_ctrl_var()->ext_map;
  cJSON_Delete(m.ext_adapter);
  cJSON_Delete(m.ext_dev);
  m.ext_adapter = nullptr;
  m.ext_dev = nullptr;
  ++g_generation;
}

// An entry made in generation 1 is ignored once the arrays were written and the counter stands at
// 2. Its addresses are freed by then, and a new item could have received the same one.
void ext_map_remove(const template_t::ext_map_entries &e) {
  if (e.generation != g_generation) return;
  ext_map_t &m = get_pcs_ctrl_var()->ext_map;
  const std::pair<cJSON *, cJSON *> lists[] = {{m.ext_adapter, e.adapter}, {m.ext_dev, e.dev}};
  for (const auto &[array, item] : lists) {
    if (array == nullptr || item == nullptr) continue;
    cJSON *x = nullptr;
    cJSON_ArrayForEach(x, array) {
      if (x == item) {
        cJSON_Delete(cJSON_DetachItemViaPointer(array, x));
        // The loop has to end here, since its next step would read the item just deleted.
        break;
      }
    }
  }
}

}  // namespace vb::tagdb

int _check_file_exist(const char *file_name) {
  if (file_name == nullptr) return -1;
  const std::string logical = std::string("/app/config/") + file_name;
  // The limit applies to the logical path, before vb_path: "/app/config/" has 12 characters, so
  // the file name may have up to 115.
  if (logical.size() > 127) {
    EMS_LOG(LOG_ERR, "Error deleting file: path too long: %s", logical.c_str());
    return -1;
  }
  const std::string path = vb_path(logical);
  if (access(path.c_str(), F_OK) != 0) {
    EMS_LOG(LOG_NOTICE, "File does not exist");
    return 0;
  }
  if (unlink(path.c_str()) != 0) {
    EMS_LOG(LOG_ERR, "Error deleting file");
    return -1;
  }
  EMS_LOG(LOG_NOTICE, "File deleted successfully");
  return 0;
}

// Parts are compared as numbers from the left, so "1.10.0" is higher than "1.9.5": 1 equals 1,
// then 10 exceeds 9. When one text gives -2 and the other -3, the result is -2.
int compare_version(const char *v1, const char *v2) {
  unsigned long long a[3], b[3];
  const int ea = split_version(v1, a);
  const int eb = split_version(v2, b);
  if (ea == -2 || eb == -2) return -2;
  if (ea == -3 || eb == -3) return -3;
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}
