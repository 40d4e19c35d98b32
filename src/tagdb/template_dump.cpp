#include "tagdb/template_dump.h"

#include <cstdio>
#include <string>

#include "tagdb/proto_bmser.h"
#include "tagdb/proto_can.h"
#include "tagdb/proto_custom.h"
#include "tagdb/proto_dlt645.h"
#include "tagdb/proto_dlt698.h"
#include "tagdb/proto_iec104.h"
#include "tagdb/proto_modbus.h"
#include "tagdb/proto_ups.h"
#include "tagdb/proto_ydt1363.h"

namespace {

bool is_modbus(int p) {
  return p == PROTOCOL_TYPE_MODBUS_TCP || p == PROTOCOL_TYPE_MODBUS_RTU || p == PROTOCOL_TYPE_MODBUS_RTU_RCRC;
}

void add_num(cJSON *o, const char *k, double v) { cJSON_AddNumberToObject(o, k, v); }

std::string hex_bytes(const uint8_t *b, int n) {
  static const char *const d = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

std::string hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The fields CAN and custom point rules share.
template <class R>
void add_frame_fields(cJSON *j, const R &r) {
  add_num(j, "id", r.id);
  add_num(j, "byte_index", r.byte_index);
  add_num(j, "data_type", r.data_type);
  add_num(j, "data_order", r.data_order);
  add_num(j, "bit_pos", r.bit_pos);
  add_num(j, "bit_len", r.bit_len);
  add_num(j, "reverse", r.reverse);
}

cJSON *oad_json(const dlt698_oad_t &o) {
  cJSON *j = cJSON_CreateObject();
  add_num(j, "oi", o.oi);
  add_num(j, "attr", o.attr);
  add_num(j, "index", o.index);
  return j;
}

cJSON *rule_json(const void *p, int prot) {
  if (p == nullptr) return cJSON_CreateNull();
  cJSON *j = cJSON_CreateObject();
  if (is_modbus(prot)) {
    const auto *r = static_cast<const modbus_reg_info_t *>(p);
    add_num(j, "head", r->head);
    add_num(j, "func_code", r->func_code);
    add_num(j, "reg_addr", r->reg_addr);
    add_num(j, "data_type", r->data_type);
    add_num(j, "data_order", r->data_order);
    if (r->head == 1) {
      add_num(j, "bit_st", r->bit_st);
      add_num(j, "bit_len", r->bit_len);
      add_num(j, "reversal", r->reversal);
    }
    return j;
  }
  switch (prot) {
    case PROTOCOL_TYPE_DLT645_2007:
    case PROTOCOL_TYPE_DLT645_1997: {
      const auto *r = static_cast<const dlt645_rw_info_t *>(p);
      add_num(j, "data_id", r->data_id);
      add_num(j, "index", r->index);
      break;
    }
    case PROTOCOL_TYPE_DLT698: {
      const auto *r = static_cast<const dlt698_rw_info_t *>(p);
      cJSON_AddItemToObject(j, "oad", oad_json(r->oad));
      add_num(j, "index", r->index);
      break;
    }
    case PROTOCOL_TYPE_BMSER_BIN: {
      const auto *r = static_cast<const bmser_parser_info_t *>(p);
      add_num(j, "type", r->type);
      add_num(j, "block_id", r->block_id);
      add_num(j, "sub_id", r->sub_id);
      add_num(j, "bit_pos", r->bit_pos);
      add_num(j, "bit_len", r->bit_len);
      add_num(j, "reverse", r->reverse);
      add_num(j, "byte_index", r->byte_index);
      break;
    }
    case PROTOCOL_TYPE_IEC104_CLIENT: {
      const auto *r = static_cast<const iec104_reg_info_t *>(p);
      add_num(j, "ioa_addr", r->ioa_addr);
      add_num(j, "ioa_type", r->ioa_type);
      break;
    }
    case PROTOCOL_TYPE_CAN: {
      const auto *r = static_cast<const can_parser_info_t *>(p);
      add_frame_fields(j, *r);
      cJSON_AddStringToObject(j, "data_target", hex64(r->data_target).c_str());
      cJSON_AddStringToObject(j, "data_mask", hex64(r->data_mask).c_str());
      add_num(j, "send_id", r->send_id);
      break;
    }
    case PROTOCOL_TYPE_CUSTOM: {
      add_frame_fields(j, *static_cast<const custom_parser_info_t *>(p));
      break;
    }
    case PROTOCOL_TYPE_YDT1363_2014: {
      const auto *r = static_cast<const ydt1363_parser_info_t *>(p);
      add_num(j, "cid2", r->cid2);
      add_num(j, "offset", r->offset);
      add_num(j, "data_type", r->data_type);
      add_num(j, "data_order", r->data_order);
      add_num(j, "bit_st", r->bit_st);
      add_num(j, "bit_len", r->bit_len);
      add_num(j, "reversal", r->reversal);
      cJSON_AddStringToObject(j, "item", r->item.c_str());
      add_num(j, "id", r->id);
      break;
    }
    default:
      break;
  }
  return j;
}

// UPS rules differ between read and write points.
cJSON *ups_rule_json(const void *p, bool write) {
  if (p == nullptr) return cJSON_CreateNull();
  cJSON *j = cJSON_CreateObject();
  if (write) {
    const auto *r = static_cast<const ups_down_info_t *>(p);
    cJSON_AddStringToObject(j, "cmd", r->cmd.c_str());
    add_num(j, "need_par", r->need_par);
  } else {
    const auto *r = static_cast<const ups_up_info_t *>(p);
    cJSON_AddStringToObject(j, "cmd", r->cmd.c_str());
    add_num(j, "type", r->type);
    add_num(j, "pos", r->pos);
    add_num(j, "bit_pos", r->bit_pos);
  }
  return j;
}

cJSON *poll_json(const void *p, int prot) {
  if (p == nullptr) return cJSON_CreateNull();
  cJSON *j = cJSON_CreateObject();
  if (is_modbus(prot)) {
    const auto *r = static_cast<const modbus_poll_info_t *>(p);
    add_num(j, "func_code", r->func_code);
    add_num(j, "reg_addr", r->reg_addr);
    add_num(j, "size", r->size);
    return j;
  }
  switch (prot) {
    case PROTOCOL_TYPE_DLT645_2007:
    case PROTOCOL_TYPE_DLT645_1997: {
      const auto *r = static_cast<const dlt645_poll_info_t *>(p);
      add_num(j, "data_id", r->data_id);
      add_num(j, "type", r->type);
      add_num(j, "pos", r->pos);
      add_num(j, "data_len", r->data_len);
      break;
    }
    case PROTOCOL_TYPE_DLT698: {
      const auto *r = static_cast<const dlt698_poll_info_t *>(p);
      cJSON_AddItemToObject(j, "oad", oad_json(r->oad));
      add_num(j, "type", r->type);
      add_num(j, "pos", r->pos);
      add_num(j, "data_len", r->data_len);
      break;
    }
    case PROTOCOL_TYPE_UPS: {
      const auto *r = static_cast<const ups_poll_info_t *>(p);
      cJSON_AddStringToObject(j, "cmd", r->cmd);
      add_num(j, "cmd_len", r->cmd_len);
      break;
    }
    case PROTOCOL_TYPE_BMSER_BIN: {
      const auto *r = static_cast<const bmser_poll_info_t *>(p);
      add_num(j, "block_id", r->block_id);
      add_num(j, "sub_id", r->sub_id);
      add_num(j, "sub_num", r->sub_num);
      break;
    }
    case PROTOCOL_TYPE_IEC104_CLIENT: {
      add_num(j, "iec104_id", static_cast<const proto_iec104_poll *>(p)->iec104_id);
      break;
    }
    case PROTOCOL_TYPE_CAN: {
      const auto *r = static_cast<const proto_can_poll *>(p);
      add_num(j, "id", r->id);
      cJSON_AddStringToObject(j, "data", hex_bytes(r->buff, r->dlc).c_str());
      add_num(j, "dlc", r->dlc);
      add_num(j, "loop_tx", r->loop_tx);
      add_num(j, "remote_len", r->remote_len);
      break;
    }
    case PROTOCOL_TYPE_CUSTOM: {
      const auto *r = static_cast<const proto_custom_poll *>(p);
      add_num(j, "id", r->id);
      cJSON_AddStringToObject(j, "data", hex_bytes(r->buff, r->len).c_str());
      add_num(j, "len", r->len);
      cJSON_AddStringToObject(j, "crc16_des", r->crc16_des.c_str());
      add_num(j, "crc16", r->crc16);
      add_num(j, "loop_tx", r->loop_tx);
      break;
    }
    case PROTOCOL_TYPE_YDT1363_2014: {
      const auto *r = static_cast<const proto_ydt1363_poll *>(p);
      add_num(j, "cid2", r->cid2);
      cJSON_AddStringToObject(j, "command_info", r->command_info.c_str());
      cJSON *list = cJSON_AddArrayToObject(j, "command_info_list");
      for (const auto &s : r->command_info_list) cJSON_AddItemToArray(list, cJSON_CreateString(s.c_str()));
      add_num(j, "val", r->val);
      add_num(j, "id", r->id);
      cJSON *items = cJSON_AddArrayToObject(j, "items");
      for (int i = 0; i < YDT1363_INFO_MAX; ++i) {
        const ydt1363_comman_info_item &it = r->item[i];
        if (!it.exist) continue;
        cJSON *o = cJSON_CreateObject();
        add_num(o, "index", i);
        cJSON_AddStringToObject(o, "des", it.des ? it.des : "");
        cJSON_AddStringToObject(o, "data", std::string(reinterpret_cast<const char *>(it.buff), it.len).c_str());
        cJSON_AddItemToArray(items, o);
      }
      break;
    }
    default:
      break;
  }
  return j;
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
  cJSON_AddItemToObject(j, "rule", prot == PROTOCOL_TYPE_UPS ? ups_rule_json(r.proto_ptr, write)
                                                             : rule_json(r.proto_ptr, prot));
  return j;
}

}  // namespace

vb::JsonPtr template_to_json(const template_t *t, int prot_type) {
  if (t == nullptr) return nullptr;
  vb::JsonPtr root(cJSON_CreateObject());
  cJSON *j = root.get();
  cJSON *protos = cJSON_AddArrayToObject(j, "protocol");
  for (int i = 0; i < TEMPLATE_PROTOCOLS; ++i) {
    cJSON_AddItemToArray(protos, cJSON_CreateString(get_protocal_string(t->proto_type[i])));
    if (t->proto_type[i] == prot_type) break;
  }
  cJSON_AddStringToObject(j, "vendor", t->vendor);
  cJSON_AddStringToObject(j, "model", t->model);
  cJSON_AddStringToObject(j, "adapter", t->adapter);
  if (prot_type == PROTOCOL_TYPE_YDT1363_2014 && t->proto_ptr != nullptr) {
    const auto *u = static_cast<const ydt1363_user_def_t *>(t->proto_ptr);
    cJSON *ud = cJSON_AddObjectToObject(j, "user_def");
    cJSON_AddStringToObject(ud, "ver", u->ver.c_str());
    add_num(ud, "cid1", u->cid1);
    if (u->custom) cJSON_AddStringToObject(ud, "custom", u->custom->c_str());
  }
  cJSON *polls = cJSON_AddArrayToObject(j, "poll_list");
  for (const template_poll_t &p : t->poll_list) {
    cJSON *e = cJSON_CreateObject();
    add_num(e, "scan_rate", static_cast<double>(p.scan_rate));
    cJSON_AddItemToObject(e, "prot", poll_json(p.proto_ptr, prot_type));
    cJSON_AddItemToArray(polls, e);
  }
  cJSON *reads = cJSON_AddArrayToObject(j, "read_reg");
  for (const auto &r : t->read_tags) cJSON_AddItemToArray(reads, point_json(r->read_reg, prot_type, false));
  cJSON *writes = cJSON_AddArrayToObject(j, "write_reg");
  for (const auto &w : t->write_tags) {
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
