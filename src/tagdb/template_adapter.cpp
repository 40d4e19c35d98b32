// The "adapter" section of a template: named functions the power-equipment
// adapters call on a device, each acting on one tag or translating values
// over several, entered in the root's adapter-function map per device.
#include <cstring>

#include "common/file_util.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_internal.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;

namespace {

// Builds a device's adapter functions from the "adapter" section and enters them in the root's
// map. get_adapter_into walks the section, has resolve_adapter_tag find the data type of each tag,
// stores the function in the template record and passes it to enter. The record owns the functions
// and the map only points to them, so each successful entry is noted in the record for its
// release. The points of the record must be in place before the walk.
constexpr std::size_t kKeyMax = 63;

void report_unresolved(const device_t *dev, const char *function, const char *tagname, bool whole) {
  PROTO_LOG(LOG_ERR, "device %s adapter function %s: tag %s not found, %s", dev->no, function,
            tagname ? tagname : "(none)", whole ? "function not registered" : "value map dropped");
  BUSINESS_LOG(LOG_ERR, DC_START_ID_006, dev->no, "[数采]设备[%s]适配函数[%s]的点位[%s]不存在", dev->no, function,
               tagname ? tagname : "");
}

void enter(vantor_bridge_t *var, const device_t *dev, template_t *t, const std::string &key, adapter_function_t *af) {
  if (var == nullptr) return;
  // The key may be taken already, for instance by a function of the same name in this section. The
  // refused function stays in t's own list but is not noted as entered, so releasing t leaves the
  // other's entry alone.
  if (!var->func_map_hash.insert(key, af)) {
    PROTO_LOG(LOG_ERR, "device %s adapter function %s: key %s is taken, the first function stays", dev->no,
              af->function, key.c_str());
    return;
  }
  t->entered(var, key, af);
}

}  // namespace

namespace vb::tagdb {

std::string adapter_function_key(const char *dev_no, const char *function) {
  std::string key = std::string(dev_no ? dev_no : "") + "." + (function ? function : "");
  // Names that differ only beyond the cut give the same key, and enter then keeps the first.
  if (key.size() > kKeyMax) key.resize(kKeyMax);
  return key;
}

// The search order matters: a name in both sections resolves to the write point and takes its data
// type. The tag database is asked last, and only when there is a root. r.reg points into the
// template's section and holds as long as that does.
resolved_tag resolve_adapter_tag(vantor_bridge_t *var, const template_t *t, const char *dev_no, const char *name) {
  resolved_tag r;
  if (name == nullptr) return r;
  for (const auto &w : t->write_tags) {
    if (std::strcmp(w->write_reg.name, name) == 0) {
      r.kind = resolved_tag::write_point;
      r.reg = &w->write_reg;
      r.data_type = w->write_reg.data_type;
      return r;
    }
  }
  for (const auto &p : t->read_tags) {
    if (std::strcmp(p->read_reg.name, name) == 0) {
      r.kind = resolved_tag::read_point;
      r.reg = &p->read_reg;
      r.data_type = p->read_reg.data_type;
      return r;
    }
  }
  if (var != nullptr) {
    if (tag_t *tag = find_tag_by_dev_and_node(var, dev_no, name)) {
      r.kind = resolved_tag::db_tag;
      r.tag = tag;
      r.data_type = tag->data_type;
    }
  }
  return r;
}

template_t *get_adapter_into(vantor_bridge_t *var, cJSON *root, device_t *dev, template_t *t) {
  if (t == nullptr || dev == nullptr) return t;
  cJSON *sec = cJSON_GetObjectItem(root, "adapter");
  if (sec == nullptr) return t;
  const int n = tj::size(sec);
  // Only the list is emptied; the functions it named stay owned by t. Without a section the old
  // list survives, while a section that is not an array leaves it empty.
  t->adapter_functions.clear();
  if (n > 0) t->adapter_functions.reserve(static_cast<std::size_t>(n));
  cJSON *e = nullptr;
  if (!cJSON_IsArray(sec)) return t;
  cJSON_ArrayForEach(e, sec) {
    const char *function = tj::text(cJSON_GetObjectItemCaseSensitive(e, "function"));
    if (function == nullptr || *function == '\0') continue;
    const std::string key = adapter_function_key(dev->no, function);
    // "tagname" wins when an entry has both forms. An entry with neither is passed over without a
    // message.
    if (cJSON *tn = cJSON_GetObjectItemCaseSensitive(e, "tagname")) {
      const char *tagname = tj::text(tn);
      const resolved_tag r = resolve_adapter_tag(var, t, dev->no, tagname);
      if (r.kind == resolved_tag::none) {
        report_unresolved(dev, function, tagname, true);
        continue;
      }
      adapter_function_t *af = t->new_adapter_function(function, 1);
      // The one-tag form is stored as a single map with -1 for both values.
      t->add_adapter_map(af, -1, tagname, -1, r.data_type);
      t->adapter_functions.push_back(af);
      enter(var, dev, t, key, af);
    } else if (cJSON *maps = cJSON_GetObjectItemCaseSensitive(e, "value_maps")) {
      adapter_function_t *af = t->new_adapter_function(function, static_cast<std::size_t>(tj::size(maps)));
      cJSON *m = nullptr;
      if (cJSON_IsArray(maps)) {
        cJSON_ArrayForEach(m, maps) {
          cJSON *mtn = cJSON_GetObjectItemCaseSensitive(m, "tagname");
          cJSON *in = cJSON_GetObjectItemCaseSensitive(m, "map_in");
          cJSON *out = cJSON_GetObjectItemCaseSensitive(m, "map_out");
          // An incomplete map is skipped silently, an unresolved tag with a report; the function
          // is registered either way. Of three maps with one dropped, maps_num is 2, and it can be
          // 0.
          if (mtn == nullptr || in == nullptr || out == nullptr) continue;
          const char *tagname = tj::text(mtn);
          const resolved_tag r = resolve_adapter_tag(var, t, dev->no, tagname);
          if (r.kind == resolved_tag::none) {
            report_unresolved(dev, function, tagname, false);
            continue;
          }
          t->add_adapter_map(af, tj::num(in), tagname, tj::num(out), r.data_type);
        }
      }
      t->adapter_functions.push_back(af);
      enter(var, dev, t, key, af);
    }
  }
  return t;
}

}  // namespace vb::tagdb

template_t *get_adapter(cJSON *root, device_t *dev, int prot_type, template_t *t) {
  (void)prot_type;
  return vb::tagdb::get_adapter_into(get_vantor_bridge_var(), root, dev, t);
}

int creat_ext_adapter(const char *dev_no, template_t *t, cJSON *entry) {
  if (t == nullptr || dev_no == nullptr) {
    PROTO_LOG(LOG_ERR, "creat_ext_adapter: no template or no device number");
    return -1;
  }
  device_t dev;
  vb::utf8_strlcpy(dev.no, dev_no, sizeof dev.no);
  get_adapter(entry, &dev, 0, t);
  return 0;
}
