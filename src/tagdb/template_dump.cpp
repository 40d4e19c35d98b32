/*
 * Builds a cJSON tree from a template in one walk: identity and protocol list, family settings,
 * poll entries, read points, write points, then adapter functions. The parts that depend on the
 * protocol come from hooks of the family that tagdb_protocol_family gives for the protocol number.
 * Those hooks get untyped record pointers, so a number of another family would make them read a
 * record as the wrong type. Each node is handed to its parent, and the returned root pointer owns
 * the whole tree.
 */
#include "tagdb/template_dump.h"

#include <string>

#include "tagdb/dispatch.h"

namespace {

void add_num(cJSON *o, const char *k, double v) { cJSON_AddNumberToObject(o, k, v); }

// A protocol record as its family writes it; null for none, an empty object
// when the family writes none.
cJSON *record_json(const void *p, int prot, bool poll, bool write) {
  // Tested before the lookup, so a point whose protocol gives no rule shows as null, while {}
  // means that a record exists but no hook wrote it.
  if (p == nullptr) return cJSON_CreateNull();
  const protocol_family *f = tagdb_protocol_family(prot);
  cJSON *j = nullptr;
  if (f != nullptr) {
    if (poll && f->poll_json != nullptr) j = f->poll_json(p, prot);
    if (!poll && f->point_json != nullptr) j = f->point_json(p, prot, write);
  }
  return j != nullptr ? j : cJSON_CreateObject();
}

cJSON *point_json(const reg_info_t &r, int prot, bool write) {
  cJSON *j = cJSON_CreateObject();
  cJSON_AddStringToObject(j, "tag", r.name);
  cJSON_AddStringToObject(j, "name", r.disp_name);
  add_num(j, "type", r.data_type);
  add_num(j, "property", r.property);
  add_num(j, "scale", r.scale);
  add_num(j, "offset", r.offset);
  cJSON_AddStringToObject(j, "sf", r.sf);
  // Only whether a handler is set goes out, since its address would mean nothing in JSON.
  cJSON_AddBoolToObject(j, "handle", r.funptr != nullptr);
  add_num(j, "history", r.history_type);
  if (!r.desc.empty()) cJSON_AddStringToObject(j, "desc", r.desc.c_str());
  add_num(j, "no_snapshoot", r.no_snapshoot);
  add_num(j, "primary", r.primary);
  cJSON *extra = cJSON_AddArrayToObject(j, "extra");
  for (int i = 0; i < r.extra_num; ++i) cJSON_AddItemToArray(extra, cJSON_CreateString(r.extra[i].c_str()));
  cJSON *limit = cJSON_AddArrayToObject(j, "limit");
  cJSON_AddItemToArray(limit, cJSON_CreateNumber(r.min));
  cJSON_AddItemToArray(limit, cJSON_CreateNumber(r.max));
  cJSON_AddItemToObject(j, "rule", record_json(r.proto_ptr, prot, false, write));
  return j;
}

}  // namespace

vb::JsonPtr template_to_json(const template_t *t, int prot_type) {
  if (t == nullptr) return nullptr;
  vb::JsonPtr root(cJSON_CreateObject());
  cJSON *j = root.get();
  cJSON *protos = cJSON_AddArrayToObject(j, "protocol");
  // The list ends with the first slot equal to prot_type, that slot included: slots A, B, C with
  // prot_type B give [A, B]. Without a match every slot is written.
  for (int i = 0; i < TEMPLATE_PROTOCOLS; ++i) {
    cJSON_AddItemToArray(protos, cJSON_CreateString(get_protocal_string(t->proto_type[i])));
    if (t->proto_type[i] == prot_type) break;
  }
  cJSON_AddStringToObject(j, "vendor", t->vendor);
  cJSON_AddStringToObject(j, "model", t->model);
  cJSON_AddStringToObject(j, "adapter", t->adapter);
  if (t->proto_ptr != nullptr) {
    const protocol_family *f = tagdb_protocol_family(prot_type);
    // The hook writes straight into the root object, so its member names must not clash with those
    // added here.
    if (f != nullptr && f->settings_json != nullptr) f->settings_json(j, t->proto_ptr, prot_type);
  }
  cJSON *polls = cJSON_AddArrayToObject(j, "poll_list");
  for (const template_poll_t &p : t->poll_list) {
    cJSON *e = cJSON_CreateObject();
    add_num(e, "scan_rate", static_cast<double>(p.scan_rate));
    cJSON_AddItemToObject(e, "prot", record_json(p.proto_ptr, prot_type, true, false));
    cJSON_AddItemToArray(polls, e);
  }
  cJSON *reads = cJSON_AddArrayToObject(j, "read_reg");
  for (const auto &r : t->read_tags) cJSON_AddItemToArray(reads, point_json(r->read_reg, prot_type, false));
  cJSON *writes = cJSON_AddArrayToObject(j, "write_reg");
  for (const auto &w : t->write_tags) {
    // The true tells the family's hook that the record is one of a write point, which may have
    // another type than that of a read point.
    cJSON *e = point_json(w->write_reg, prot_type, true);
    add_num(e, "no_fetch", w->no_fetch);
    cJSON_AddItemToArray(writes, e);
  }
  cJSON *fns = cJSON_AddArrayToObject(j, "adapter_functions");
  for (const adapter_function_t *af : t->adapter_functions) {
    cJSON *e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "function", af->function);
    cJSON *maps = cJSON_AddArrayToObject(e, "maps");
    for (int i = 0; i < af->maps_num; ++i) {
      cJSON *m = cJSON_CreateObject();
      add_num(m, "map_in", af->maps[i].map_in);
      cJSON_AddStringToObject(m, "tagname", af->maps[i].tagname);
      add_num(m, "map_out", af->maps[i].map_out);
      add_num(m, "data_type", af->maps[i].data_type);
      cJSON_AddItemToArray(maps, m);
    }
    cJSON_AddItemToArray(fns, e);
  }
  return root;
}
