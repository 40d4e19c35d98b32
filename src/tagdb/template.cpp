// The template parser: the file as a whole, the common fields of a point,
// the protocol settings, and the loops over "read_reg", "write_reg" and
// "poll_list". The rules of points and poll entries and the settings are
// the records of the device's protocol family.
#include "tagdb/template.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "tagdb/ext_map.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/template_json.h"
#include "tagdb/template_internal.h"

namespace tj = vb::tagdb::tj;

// Operator messages about a template: area 126, the device as object.
#define TEMPLATE_BLOG(level, dev, fmt, ...) \
  BUSINESS_LOG((level), DC_START_ID_006, (dev)->no, fmt, ##__VA_ARGS__)

namespace {

// Turns one device's template file into a template_t, or gives -1 and no record.
// parse_template_cfg reads the text, checks the mandatory parts of the JSON, then fills the record
// in a fixed order: family settings, poll list, points, adapter functions. While a
// template_share_scope is alive, a table of loaded files behind one mutex keeps the JSON trees and
// the point lists they gave, so a later device with the same parameters takes the lists instead of
// parsing them. What is specific to a protocol comes from its protocol_family, whose hooks may be
// NULL.
struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};

// Taking the array by reference lets sizeof give its full 64 bytes; in a plain pointer parameter
// it would give the size of the pointer.
void copy_name(char (&dst)[TEMPLATE_NAME_SIZE], const char *src) { vb::utf8_strlcpy(dst, src, sizeof dst); }

// The rule of a point: the family's, or none.
vb::tagdb::rule_result point_rule(cJSON *prot, const device_t *dev, int prot_type, bool write, int idx) {
  const protocol_family *f = tagdb_protocol_family(prot_type);
  // No family or no hook counts as a fit without a rule, so the point is kept with a NULL
  // proto_ptr. poll_record answers the same situation with a refusal.
  if (f == nullptr || f->point_rule == nullptr) return {true, nullptr};
  return f->point_rule(prot, dev, prot_type, write, idx);
}

// The record of a poll entry: the family's; refused without one.
vb::tagdb::rule_result poll_record(cJSON *prot, const device_t *dev, int prot_type, const void *settings, int idx) {
  const protocol_family *f = tagdb_protocol_family(prot_type);
  // The caller keeps a refused entry all the same, with this NULL as its record; fits only decides
  // whether the operator is told.
  if (f == nullptr || f->poll_record == nullptr) {
    PROTO_LOG(LOG_WARNING, "unspported type of protocol");
    return {false, nullptr};
  }
  return f->poll_record(prot, dev, prot_type, settings, idx);
}

// The table ends at the entry whose funname is NULL, and the loop relies on that mark. An unknown
// name gives NULL, the same value as a point without a handler, and nothing is logged here.
tag_handle_fun find_handle(const char *name) {
  for (const handle_funptr *h = handle_fptrs; h->funname != nullptr; ++h)
    if (std::strcmp(h->funname, name) == 0) return h->funptr;
  return nullptr;
}

// The points of one section; write selects "write_reg". True when every
// entry became a point (nothing was reported).
bool parse_points(cJSON *root, device_t *dev, int prot_type, template_t *t, const char *temp_name, bool write) {
  cJSON *sec = cJSON_GetObjectItemCaseSensitive(root, write ? "write_reg" : "read_reg");
  // A missing section counts as whole, so a template without "write_reg" can still have its points
  // shared. A section of the wrong type gives false, which keeps the file's points out of the
  // table.
  if (sec == nullptr) return true;
  if (!cJSON_IsArray(sec)) {
    PROTO_LOG(LOG_ERR, "%s of %s is not an array", write ? "write_reg" : "read_reg", temp_name);
    return false;
  }
  bool whole = true;
  // i rises at the top of the loop, so skipped entries use up a number too. The program log counts
  // from 0 and the operator messages from 1: the third entry is 2 in one and 3 in the other.
  int i = -1;
  cJSON *e = nullptr;
  cJSON_ArrayForEach(e, sec) {
    ++i;
    const int n = i + 1;
    // The limit counts points accepted, not entries seen: of 4106 entries with 10 faulty ones, the
    // other 4096 all get in. An entry that finds 4096 held ends the section, and the points before
    // it stay.
    const std::size_t held = write ? t->write_tags.size() : t->read_tags.size();
    if (held >= TEMPLATE_MAX_POINTS) {
      if (write) {
        PROTO_LOG(LOG_ERR, "write_reg_cnt overflow");
      } else {
        TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 读点位超过最大数量[%d]", temp_name,
                      static_cast<int>(TEMPLATE_MAX_POINTS));
        PROTO_LOG(LOG_ERR, "read_reg_cnt overflow");
      }
      whole = false;
      break;
    }
    cJSON *prot = cJSON_GetObjectItemCaseSensitive(e, "prot");
    if (prot == nullptr) {
      if (write) {
        TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 写点位第[%d]条缺少prot", temp_name, n);
        PROTO_LOG(LOG_ERR, "get_write_reg err[%d]", i);
      } else {
        TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 读点位第[%d]条缺少prot", temp_name, n);
        PROTO_LOG(LOG_ERR, "get_read_reg error[%d]", i);
      }
      whole = false;
      continue;
    }
    reg_info_t reg;
    // The fields go into a local record that is moved into the section only after the name and the
    // rule have passed, so a refused entry leaves nothing in t.
    get_tag_general_info(i, e, &reg);
    // A name the record cannot hold whole would make a tag under another
    // name than the one the file (and every map that names it) gives.
    const char *tag = tj::text(cJSON_GetObjectItem(e, "tag"));
    // The length is in bytes and 63 is the longest that passes, as the terminator needs the 64th:
    // 21 three-byte characters fit, 22 make 66 bytes and the point is skipped.
    if (tag != nullptr && std::strlen(tag) >= TEMPLATE_NAME_SIZE) {
      PROTO_LOG(LOG_ERR, "%s point %d of %s skipped: tag name longer than %d characters: %s",
                write ? "write" : "read", i, temp_name, static_cast<int>(TEMPLATE_NAME_SIZE - 1), tag);
      if (!write) TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 读点位第[%d]条prot不正确", temp_name, n);
      whole = false;
      continue;
    }
    vb::tagdb::rule_result rule = point_rule(prot, dev, prot_type, write, i);
    if (!rule.fits) {
      if (!write) TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 读点位第[%d]条prot不正确", temp_name, n);
      whole = false;
      continue;
    }
    if (write) {
      // The rule is owned by the section, not by the record's own list, because the record that
      // parsed it may be released while others still share the points.
      reg.proto_ptr = t->write_tags.own(std::move(rule.rec));
      auto w = std::make_unique<write_reg_info_t>();
      w->no_fetch = tj::num(cJSON_GetObjectItem(e, "no_fetch"));
      w->write_reg = std::move(reg);
      t->write_tags.push_back(std::move(w));
    } else {
      reg.proto_ptr = t->read_tags.own(std::move(rule.rec));
      auto r = std::make_unique<read_reg_info_t>();
      r->read_reg = std::move(reg);
      t->read_tags.push_back(std::move(r));
    }
  }
  return whole;
}

// ---- sharing while a configuration loads ---------------------------------------

// The points of a file that parsed whole for these parameters.
struct shared_points {
  int prot_type;
  int base_addr;
  std::string user_def;
  // A section is a handle on a shared store: this one and those in the records see the same
  // points, and dropping it here frees nothing a record still holds.
  template_section<read_reg_info_t> read;
  template_section<write_reg_info_t> write;
};

// A template file as the load read it, with the points it gave.
struct loaded_file {
  std::string text;
  vb::JsonPtr json;  // NULL when the text is not JSON
  std::vector<shared_points> points;
};

// mu guards both other fields. scopes counts the live template_share_scope objects, and files is
// filled only while it is above 0.
struct share_state {
  std::mutex mu;
  int scopes = 0;
  std::unordered_map<std::string, loaded_file> files;  // by path
};

// A local static is built on first use, under the language's own lock, so it does not depend on
// the order in which other files set up their globals.
share_state &sharing() {
  static share_state s;
  return s;
}

// The three parameters must all match, since the rule hooks are given the device and the protocol.
// A NULL user_def compares as empty text. The result points into f.points and holds only until
// that vector changes.
const shared_points *points_for(const loaded_file &f, int prot_type, const device_t *dev) {
  const std::string_view user_def = dev->user_def ? dev->user_def : "";
  for (const shared_points &p : f.points)
    if (p.prot_type == prot_type && p.base_addr == dev->base_addr && p.user_def == user_def) return &p;
  return nullptr;
}

}  // namespace

// ---- the record -------------------------------------------------------------

struct template_t::adapter_store {
  // function and maps in rec are raw pointers into the members below, so a store must keep its
  // address. adapters_ holds each one through a unique_ptr, and growing that vector moves only the
  // pointers.
  adapter_function_t rec{};
  std::string function;
  std::vector<adapter_var_map_t> maps;
  // Each name has its own heap object. Plain strings in the vector would move as it grows, and
  // short ones carry their text inside the object, so the maps would be left with stale pointers.
  std::vector<std::unique_ptr<std::string>> names;  // tag names the maps point to
};

template_t::template_t() : proto_type{}, vendor{}, model{}, adapter{}, date{}, proto_ptr(nullptr) {}

// Defined here because adapter_store is incomplete in the header and a unique_ptr cannot destroy
// an incomplete type. It does not touch the outside maps; free_template does that first.
template_t::~template_t() = default;

adapter_function_t *template_t::new_adapter_function(const char *function, std::size_t maps) {
  auto s = std::make_unique<adapter_store>();
  s->function = function ? function : "";
  // The room only saves reallocations. More maps than announced are fine, as add_adapter_map
  // refreshes rec.maps after each one.
  s->maps.reserve(maps);
  s->rec.function = s->function.data();
  s->rec.maps = s->maps.data();
  s->rec.maps_num = 0;
  adapter_function_t *af = &s->rec;
  adapters_.push_back(std::move(s));
  return af;
}

// The store is found by the address of its rec, so a function this record did not make changes
// nothing. The pointer and the count are set again after the push because the push may have moved
// the array.
void template_t::add_adapter_map(adapter_function_t *af, int map_in, const char *tagname, int map_out,
                                 int data_type) {
  for (auto &s : adapters_) {
    if (&s->rec != af) continue;
    s->names.push_back(std::make_unique<std::string>(tagname ? tagname : ""));
    s->maps.push_back({map_in, s->names.back()->data(), map_out, data_type});
    s->rec.maps = s->maps.data();
    s->rec.maps_num = static_cast<int>(s->maps.size());
    return;
  }
}

void template_t::entered(vantor_bridge_t *var, std::string key, adapter_function_t *af) {
  entered_.push_back({var, std::move(key), af});
}

void free_template(template_t *t) {
  if (t == nullptr) return;
  // The record is freed at the closing brace, after the map entries are gone. Freed earlier, it
  // would take entered_ and ext_entries with it and leave the map pointing to dead functions.
  std::unique_ptr<template_t> owned(t);
  for (const auto &e : t->entered_)
    if (e.var != nullptr) e.var->func_map_hash.erase(e.key, e.af);
  vb::tagdb::ext_map_remove(t->ext_entries);
}

// ---- the file -----------------------------------------------------------------

int parse_template_cfg(vantor_bridge_t *root, device_t *dev, int prot_type, const char *cfg_file,
                       template_t **temp_ptr) {
  if (temp_ptr == nullptr) return -1;
  *temp_ptr = nullptr;
  if (dev == nullptr || cfg_file == nullptr) {
    PROTO_LOG(LOG_ERR, "parse_template_cfg: no device or no file");
    return -1;
  }
  // Each return of -1 below frees the half-made record. Plain destruction is enough there, because
  // the adapter functions and the slave's maps come after the last of those returns.
  auto t = std::make_unique<template_t>();
  PROTO_LOG(LOG_NOTICE, "template_file: %s", cfg_file);

  std::unique_ptr<char, FreeDeleter> text(read_file_data(cfg_file));
  if (!text || text.get()[0] == '\0') {
    TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s]不存在或内容不存在", cfg_file);
    PROTO_LOG(LOG_ERR, "read cfg file %s error", cfg_file);
    return -1;
  }
  // Within a load, a file whose text the load has read already is not
  // parsed again (its JSON is read-only from here on).
  share_state &sh = sharing();
  // With a scope alive the lock is held until the function returns, because doc, loaded and shared
  // point into the table. The mutex is not recursive, so nothing called below may parse another
  // template or open or close a scope. Without a scope it is released at once and the tree is this
  // call's own.
  std::unique_lock share_lock(sh.mu);
  const bool sharing_on = sh.scopes > 0;
  if (!sharing_on) share_lock.unlock();
  vb::JsonPtr own_json;
  cJSON *doc = nullptr;
  loaded_file *loaded = nullptr;
  if (sharing_on) {
    loaded = &sh.files[cfg_file];
    // The file is read again for each device and its text compared, so one that changed during the
    // load is parsed afresh and its old point lists go. A new path starts with a NULL json, which
    // forces the first parse. Text that is not JSON leaves it NULL, so the next device parses and
    // reports it again.
    if (!loaded->json || loaded->text != text.get()) {
      loaded->text = text.get();
      loaded->json.reset(json_parse_string_with_comments(text.get()));
      loaded->points.clear();
    }
    doc = loaded->json.get();
  } else {
    own_json.reset(json_parse_string_with_comments(text.get()));
    doc = own_json.get();
  }
  if (doc == nullptr) {
    TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s]内容非JSON", cfg_file);
    PROTO_LOG(LOG_ERR, "parse pdata %s error", text.get());
    return -1;
  }
  cJSON *info = cJSON_GetObjectItemCaseSensitive(doc, "info");
  if (info == nullptr) {
    TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s]缺少info字段", cfg_file);
    PROTO_LOG(LOG_ERR, "get temp info fail:%s", cfg_file);
    return -1;
  }

  const char *adapter = tj::text(cJSON_GetObjectItemCaseSensitive(info, "adapter"));
  // An empty adapter counts as missing, whereas an empty model or vendor below is taken as given
  // and does not become "*".
  if (adapter != nullptr && *adapter != '\0') {
    copy_name(t->adapter, adapter);
  } else {
    copy_name(t->adapter, "no_adapter");
    TEMPLATE_BLOG(LOG_WARNING, dev, "[数采]模板文件[%s]未获取到适配器使用默认适配器", cfg_file);
    PROTO_LOG(LOG_WARNING, "get adapter fail:%s", cfg_file);
  }
  const char *model = tj::text(cJSON_GetObjectItemCaseSensitive(info, "model"));
  if (model != nullptr) {
    copy_name(t->model, model);
  } else {
    copy_name(t->model, "*");
    TEMPLATE_BLOG(LOG_WARNING, dev, "[数采]模板文件[%s]未获取到型号信息，告警会无法使用", cfg_file);
    PROTO_LOG(LOG_WARNING, "get model fail:%s", cfg_file);
  }
  if (cJSON_GetObjectItemCaseSensitive(info, "compatible") == nullptr)
    PROTO_LOG(LOG_WARNING, "warning, no compatible fields:%s", cfg_file);
  const char *vendor = tj::text(cJSON_GetObjectItemCaseSensitive(info, "vendor"));
  if (vendor != nullptr) {
    copy_name(t->vendor, vendor);
  } else {
    copy_name(t->vendor, "*");
    TEMPLATE_BLOG(LOG_WARNING, dev, "[数采]模板文件[%s]未获取到厂家信息，告警会无法使用", cfg_file);
    PROTO_LOG(LOG_WARNING, "warning, no vendor fields:%s", cfg_file);
  }

  // Only presence is tested. A "read_reg" that is not an array passes, is reported by
  // parse_points, and the call still returns 0 with a record that has no read points.
  if (cJSON_GetObjectItemCaseSensitive(doc, "read_reg") == nullptr) {
    TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s]缺少 读点位内容[read_reg],此项必填", cfg_file);
    PROTO_LOG(LOG_ERR, "get object dev_class error");
    return -1;
  }
  cJSON *protocols = cJSON_GetObjectItemCaseSensitive(info, "protocol");
  if (protocols == nullptr) {
    TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s]缺少 协议[protocol],此项必填", cfg_file);
    PROTO_LOG(LOG_ERR, "get temp protocol type error");
    return -1;
  }
  const int count = tj::size(protocols);
  if (count <= 0) {
    TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s]缺少 协议[protocol],此项必填", cfg_file);
    PROTO_LOG(LOG_ERR, "get temp protocol count error :%d", count);
    return -1;
  }
  PROTO_LOG(LOG_NOTICE, "temp protocol type:");
  bool found = false;
  // Names after the device's protocol are not converted: if it stands third, proto_type[0] to [2]
  // are set and the rest keep the zero of the constructor.
  for (int i = 0; i < count && i < TEMPLATE_PROTOCOLS; ++i) {
    const char *name = tj::text(tj::at(protocols, i));
    const protocol_type_t p = get_protocal_type(name);
    t->proto_type[i] = p;
    PROTO_LOG(LOG_NOTICE, "protocol:%d %s", i, name ? name : "(null)");
    if (p == prot_type) {
      PROTO_LOG(LOG_NOTICE, "dev use temp's protocol:%s proto_type:%d", name ? name : "(null)", p);
      found = true;
      break;
    }
  }
  if (!found) {
    TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 协议 当前程序无法识别 请确认是否支持或内容是否正确", cfg_file);
    PROTO_LOG(LOG_ERR, "dev can not find protocol in temp:%s", cfg_file);
    return -1;
  }

  // The settings come before the poll list because get_poll_list hands t->proto_ptr to the hook of
  // each poll entry. Both are made for each device, even when its points are shared.
  get_info_user_def(&info, dev, prot_type, t.get());
  get_poll_list(doc, dev, prot_type, t.get(), cfg_file);
  if (const shared_points *shared = loaded ? points_for(*loaded, prot_type, dev) : nullptr) {
    t->read_tags.share(shared->read);
    t->write_tags.share(shared->write);
    PROTO_LOG(LOG_INFO, "dev %s shares the points of %s", dev->no, cfg_file);
  } else {
    const bool whole_read = parse_points(doc, dev, prot_type, t.get(), cfg_file, false);
    // A statement of its own, not the right side of an &&, so that the write points are parsed and
    // reported even when the read section was not whole.
    const bool whole_write = parse_points(doc, dev, prot_type, t.get(), cfg_file, true);
    // Points that were reported are not shared, so that every device that
    // names the file reports them.
    if (loaded != nullptr && whole_read && whole_write) {
      // user_def is stored with NULL turned into "", the form points_for compares with. The shares
      // copy no points, so from here on nothing may be appended to either section of t.
      shared_points p{prot_type, dev->base_addr, dev->user_def ? dev->user_def : "", {}, {}};
      p.read.share(t->read_tags);
      p.write.share(t->write_tags);
      loaded->points.push_back(std::move(p));
    }
  }
  // Must follow the points, as the tag names of adapter functions are looked up in t's own
  // sections first.
  vb::tagdb::get_adapter_into(root, doc, dev, t.get());
  if (get_cabinet_info()->is_slave == 1) creat_map_info(doc, dev, prot_type, t.get());

  *temp_ptr = t.release();
  return 0;
}

namespace vb::tagdb {

template_share_scope::template_share_scope() {
  share_state &sh = sharing();
  std::lock_guard lk(sh.mu);
  ++sh.scopes;
}

template_share_scope::~template_share_scope() {
  share_state &sh = sharing();
  std::lock_guard lk(sh.mu);
  // Scopes may nest: with two alive, the end of one takes the count from 2 to 1 and the table
  // stays; the end of the other reaches 0 and empties it.
  if (--sh.scopes > 0) return;
  // The records keep the points they share; the load's copies go.
  sh.files.clear();
}

}  // namespace vb::tagdb

// ---- common point fields and protocol settings ----------------------------------

void get_tag_general_info(int num, cJSON *entry, reg_info_t *reg) {
  if (reg == nullptr) return;
  *reg = reg_info_t{};
  if (const char *tag = tj::text(cJSON_GetObjectItem(entry, "tag"))) copy_name(reg->name, tag);
  if (const char *name = tj::text(cJSON_GetObjectItem(entry, "name"))) copy_name(reg->disp_name, name);
  reg->primary = tj::num(cJSON_GetObjectItem(entry, "primary"));
  const char *property = tj::text(cJSON_GetObjectItem(entry, "property"));
  const char *handle = tj::text(cJSON_GetObjectItem(entry, "handle"));
  if (handle != nullptr && *handle != '\0') reg->funptr = find_handle(handle);
  if (const char *sf = tj::text(cJSON_GetObjectItem(entry, "sf"))) copy_name(reg->sf, sf);
  reg->property = get_property_by_string(property ? property : "");
  cJSON *offset = cJSON_GetObjectItem(entry, "offset");
  // Only a JSON number counts: an offset of "5" in quotes leaves 0 without a message. The same
  // goes for scale below.
  if (cJSON_IsNumber(offset)) reg->offset = offset->valuedouble;
  reg->no_snapshoot = tj::num(cJSON_GetObjectItem(entry, "no_snapshoot"));
  cJSON *scale = cJSON_GetObjectItem(entry, "scale");
  if (cJSON_IsNumber(scale)) reg->scale = scale->valuedouble;
  if (cJSON *history = cJSON_GetObjectItem(entry, "history"))
    reg->history_type = get_history_type_by_string(tj::text(history));
  const char *desc = tj::text(cJSON_GetObjectItem(entry, "desc"));
  // The shortest state text, such as "1:A", has three bytes; anything shorter leaves desc empty.
  if (desc != nullptr && std::strlen(desc) >= 3) reg->desc = desc;
  if (cJSON *type = cJSON_GetObjectItem(entry, "type")) reg->data_type = get_tag_type_by_string(tj::text(type));
  cJSON *extra = cJSON_GetObjectItem(entry, "extra");
  cJSON *x = nullptr;
  if (cJSON_IsArray(extra)) {
    cJSON_ArrayForEach(x, extra) {
      // There are five slots, and an item that gives no text takes none, so the texts stay packed
      // from index 0 and extra_num is their count.
      if (reg->extra_num >= 5) break;
      if (const char *s = tj::text(x)) {
        reg->extra[reg->extra_num] = s;
        PROTO_LOG(LOG_DEBUG, "extra[%d]:%s", reg->extra_num, s);
        ++reg->extra_num;
      }
    }
  }
  cJSON *limit = cJSON_GetObjectItem(entry, "limit");
  // Anything but exactly two values leaves min and max at 0, so a limit that was given as [0,0]
  // and one that was not look the same.
  if (tj::size(limit) == 2) {
    reg->min = tj::num(tj::at(limit, 0));
    reg->max = tj::num(tj::at(limit, 1));
  }
  PROTO_LOG(LOG_DEBUG, "num :%d tag:%s primary:%d offset:%f scale:%f, hostory:%d, limit:[%d,%d], desc:%s", num,
            reg->name, reg->primary, reg->offset, reg->scale, reg->history_type, reg->min, reg->max,
            reg->desc.c_str());
}

template_t *get_info_user_def(cJSON **info, device_t *dev, int prot_type, template_t *t) {
  if (t == nullptr) return t;
  cJSON *ud = info != nullptr ? cJSON_GetObjectItemCaseSensitive(*info, "user_def") : nullptr;
  if (ud == nullptr) {
    PROTO_LOG(LOG_ERR, "get user_def error");
    return t;
  }
  const protocol_family *f = tagdb_protocol_family(prot_type);
  // A family without a settings hook is normal and passes silently; only an unknown protocol is
  // logged. In both cases proto_ptr stays as it was.
  if (f == nullptr)
    PROTO_LOG(LOG_WARNING, "unspported type of protocol");
  else if (f->settings != nullptr)
    t->proto_ptr = t->own(f->settings(ud, dev, prot_type));
  return t;
}

// ---- sections -------------------------------------------------------------------

template_t *get_read_reg(cJSON *root, device_t *dev, int prot_type, template_t *t, const char *temp_name) {
  // Appends to whatever t holds and drops the verdict of parse_points. The section must not be
  // shared yet, or the new points would show up in the other records as well.
  if (t != nullptr && dev != nullptr) parse_points(root, dev, prot_type, t, temp_name ? temp_name : "", false);
  return t;
}

template_t *get_write_reg(cJSON *root, device_t *dev, int prot_type, template_t *t, const char *temp_name) {
  if (t != nullptr && dev != nullptr) parse_points(root, dev, prot_type, t, temp_name ? temp_name : "", true);
  return t;
}

template_t *get_poll_list(cJSON *root, device_t *dev, int prot_type, template_t *t, const char *temp_name) {
  if (t == nullptr || dev == nullptr) return t;
  if (temp_name == nullptr) temp_name = "";
  cJSON *list = cJSON_GetObjectItemCaseSensitive(root, "poll_list");
  if (!cJSON_IsArray(list)) {
    TEMPLATE_BLOG(LOG_WARNING, dev, "[数采]模板文件[%s] poll_list为空 注意核查 当前协议是否需要", temp_name);
    PROTO_LOG(LOG_ERR, "get_poll_list error");
    return t;
  }
  int i = -1;
  cJSON *e = nullptr;
  cJSON_ArrayForEach(e, list) {
    ++i;
    const int n = i + 1;
    // Unlike the point limit, this one counts entries, skipped ones included: the 513th ends the
    // list however many before it were refused.
    if (i >= static_cast<int>(TEMPLATE_MAX_POLL)) {
      TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] poll_list数量超过上限[%d]", temp_name,
                    static_cast<int>(TEMPLATE_MAX_POLL));
      PROTO_LOG(LOG_WARNING, "poll list size is too large!");
      break;
    }
    cJSON *rate = cJSON_GetObjectItemCaseSensitive(e, "scan_rate");
    if (!cJSON_IsNumber(rate)) {
      TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 第[%d]条 scan_rate无效", temp_name, n);
      PROTO_LOG(LOG_ERR, "invalid scan_rate");
      continue;
    }
    cJSON *prot = cJSON_GetObjectItemCaseSensitive(e, "prot");
    if (prot == nullptr) {
      TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 第[%d]条 prot无效", temp_name, n);
      continue;
    }
    // A negative rate polls as often as a round-robin block does; one
    // beyond the counter's range never comes due.
    const double r = rate->valuedouble;
    template_poll_t entry{};
    // The upper bound lies just below 2^64, about 1.845e19, because converting a double beyond the
    // range of uint64_t is undefined. So -5 gives 0, 250.7 gives 250 and 1e20 gives UINT64_MAX.
    entry.scan_rate = r <= 0 ? 0 : r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r);
    PROTO_LOG(LOG_DEBUG, "list %d 's scan rate:%llu", i, static_cast<unsigned long long>(entry.scan_rate));
    vb::tagdb::rule_result rec = poll_record(prot, dev, prot_type, t->proto_ptr, i);
    if (!rec.fits) TEMPLATE_BLOG(LOG_ERR, dev, "[数采]模板文件[%s] 第[%d]条 prot内容错误请核对", temp_name, n);
    // An entry whose "prot" was refused is still appended, whereas one without "prot" or with a
    // bad rate was skipped above. Readers of poll_list must therefore expect a NULL proto_ptr.
    entry.proto_ptr = t->own(std::move(rec.rec));
    t->poll_list.push_back(entry);
  }
  return t;
}
