// A dump of what the device construction made of a device configuration:
// every channel with its transport record and poll blocks (with the tags
// bound to each), every device with its address record, parsed template
// and tags. The dump names each protocol family's records itself, so it
// reads the same whichever library keeps them.
#pragma once

#include <cjson/cJSON.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "fieldbus/proto_bmser.h"
#include "fieldbus/proto_can.h"
#include "fieldbus/proto_custom.h"
#include "fieldbus/proto_iec104.h"
#include "fieldbus/proto_ups.h"
#include "fieldbus/proto_ydt1363.h"
#include "meter/proto_dlt645.h"
#include "meter/proto_dlt698.h"
#include "meter/proto_modbus.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_dump.h"

namespace vb::test::dump {

// Writes two upper-case digits for each byte with nothing between them, so 0x0A 0xFF becomes
// "0AFF". The buffer holds the two digits and the closing zero. With n of 0 the result is empty
// and b is not read.
inline std::string hex(const uint8_t *b, int n) {
  std::string s;
  char two[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", b[i]);
    s += two;
  }
  return s;
}

// Serves any record type that has type, dev_or_ip and port, without a common base class. Like the
// other functions here that return a bare cJSON pointer, it hands back an item that belongs to no
// tree yet; the caller has to attach it, or it leaks.
template <class R>
cJSON *serial_or_tcp(const R *r) {
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "type", static_cast<int>(r->type));
  cJSON_AddStringToObject(j, "dev_or_ip", r->dev_or_ip.c_str());
  cJSON_AddNumberToObject(j, "port", r->port);
  return j;
}

// The channel's transport record.
inline cJSON *transport(const channel_t *c) {
  // The pointer carries no type, so proto_type alone decides how the record is read. A protocol
  // has to stand under the case of the record its family really makes, or the cast reads the
  // memory as something else. A channel without a record is written as null.
  const void *p = c->proto_ptr;
  if (p == nullptr) return cJSON_CreateNull();
  switch (c->proto_type) {
    case PROTOCOL_TYPE_MODBUS_TCP:
    case PROTOCOL_TYPE_MODBUS_RTU:
    case PROTOCOL_TYPE_MODBUS_RTU_RCRC: return serial_or_tcp(static_cast<const modbus_proto *>(p));
    case PROTOCOL_TYPE_DLT645_2007:
    case PROTOCOL_TYPE_DLT645_1997: return serial_or_tcp(static_cast<const dlt645_proto_t *>(p));
    case PROTOCOL_TYPE_UPS: return serial_or_tcp(static_cast<const ups_proto_t *>(p));
    case PROTOCOL_TYPE_CUSTOM: return serial_or_tcp(static_cast<const custom_proto_t *>(p));
    case PROTOCOL_TYPE_YDT1363_2014: return serial_or_tcp(static_cast<const ydt1363_proto_t *>(p));
    case PROTOCOL_TYPE_DLT698: {
      cJSON *j = cJSON_CreateObject();
      cJSON_AddStringToObject(j, "dev_or_ip", static_cast<const dlt698_proto_t *>(p)->dev_or_ip.c_str());
      return j;
    }
    case PROTOCOL_TYPE_BMSER_BIN: {
      const auto *r = static_cast<const bmser_proto_s *>(p);
      cJSON *j = cJSON_CreateObject();
      cJSON_AddStringToObject(j, "ip", r->ip.c_str());
      cJSON_AddNumberToObject(j, "port", r->port);
      return j;
    }
    case PROTOCOL_TYPE_CAN: {
      cJSON *j = cJSON_CreateObject();
      cJSON_AddStringToObject(j, "dev", static_cast<const can_proto_s *>(p)->dev);
      return j;
    }
    case PROTOCOL_TYPE_IEC104_CLIENT: {
      const auto *r = static_cast<const iec104_proto *>(p);
      cJSON *j = cJSON_CreateObject();
      cJSON_AddStringToObject(j, "iec104_ip", r->iec104_ip.c_str());
      cJSON_AddNumberToObject(j, "iec104_port", r->iec104_port);
      cJSON_AddNumberToObject(j, "connected", r->connected);
      return j;
    }
    // For the remaining protocols the first four bytes of the record are written as one number. A
    // new protocol whose record is smaller than that, or has more worth comparing, needs a case of
    // its own.
    default: return cJSON_CreateNumber(*static_cast<const uint32_t *>(p));
  }
}

// The device's address record.
inline cJSON *address(const device_t *d) {
  // Works as transport does, but follows the device's own proto_type, and the records are those of
  // the device, not of the channel.
  const void *p = d->proto_ptr;
  if (p == nullptr) return cJSON_CreateNull();
  switch (d->proto_type) {
    case PROTOCOL_TYPE_DLT645_2007:
    case PROTOCOL_TYPE_DLT645_1997:
      // The six address bytes give twelve digits in the order they are stored. The temporary
      // string lives until the call ends, and cJSON keeps its own copy.
      return cJSON_CreateString(hex(static_cast<const dlt645_dev_attr *>(p)->bcd_addr, 6).c_str());
    case PROTOCOL_TYPE_DLT698: {
      const dlt698_addr_t &a = static_cast<const dlt698_dev_attr *>(p)->addr;
      cJSON *j = cJSON_CreateObject();
      // Takes just the len bytes in use, so what lies behind them in the array cannot reach the
      // recorded file.
      cJSON_AddStringToObject(j, "bytes", hex(a.bytes, a.len).c_str());
      cJSON_AddNumberToObject(j, "len", a.len);
      cJSON_AddNumberToObject(j, "ca", a.ca);
      return j;
    }
    case PROTOCOL_TYPE_BMSER_BIN: {
      const auto *a = static_cast<const bmser_dev_attr *>(p);
      cJSON *j = cJSON_CreateObject();
      cJSON_AddStringToObject(j, "str", a->addr.str);
      cJSON_AddNumberToObject(j, "no", a->addr.no);
      cJSON_AddNumberToObject(j, "online", a->online);
      // cJSON keeps numbers as double, which is exact for whole numbers up to 2^53.
      cJSON_AddNumberToObject(j, "last_time", static_cast<double>(a->last_time));
      return j;
    }
    default: return cJSON_CreateNumber(*static_cast<const uint32_t *>(p));
  }
}

// Keeps the order in which the tags were bound, so a change of order shows as a difference too. No
// tags give an empty list.
inline cJSON *tag_names(const std::vector<tag_s *> &tags) {
  cJSON *a = cJSON_CreateArray();
  for (const tag_s *t : tags) cJSON_AddItemToArray(a, cJSON_CreateString(t->dev_tag_name));
  return a;
}

// What the block binding put into a poll record.
inline void bound(cJSON *j, protocol_type_t type, const void *rec) {
  // Adds to j instead of returning an item. The type must be that of the channel the block belongs
  // to, since rec is cast by it. A protocol without a case gets no "bound" key, which reads
  // differently from a block with an empty list.
  switch (type) {
    case PROTOCOL_TYPE_MODBUS_TCP:
    case PROTOCOL_TYPE_MODBUS_RTU:
    case PROTOCOL_TYPE_MODBUS_RTU_RCRC: {
      const auto *b = static_cast<const modbus_poll_info_t *>(rec);
      cJSON_AddNumberToObject(j, "index", b->index);
      cJSON_AddItemToObject(j, "bound", tag_names(b->p_tag));
      break;
    }
    case PROTOCOL_TYPE_BMSER_BIN:
      cJSON_AddItemToObject(j, "bound", tag_names(static_cast<const bmser_poll_info_t *>(rec)->p_tag));
      break;
    case PROTOCOL_TYPE_CAN: {
      const auto *b = static_cast<const proto_can_poll *>(rec);
      cJSON_AddItemToObject(j, "bound", tag_names(b->p_tag));
      // An address can change from run to run, so the record tells just whether a handler is set.
      cJSON_AddBoolToObject(j, "handler", b->fun != nullptr);
      break;
    }
    case PROTOCOL_TYPE_CUSTOM:
      cJSON_AddItemToObject(j, "bound", tag_names(static_cast<const proto_custom_poll *>(rec)->p_tag));
      break;
    case PROTOCOL_TYPE_YDT1363_2014:
      cJSON_AddItemToObject(j, "bound", tag_names(static_cast<const proto_ydt1363_poll *>(rec)->p_tag));
      break;
    default: break;
  }
}

// The number of the device's poll entry whose record rec is, or -1.
inline int poll_entry(const device_t *d, const void *rec) {
  // A missing device or template gives -1, the same answer as a record that is not in the list.
  if (d == nullptr || d->use_template == nullptr) return -1;
  // Compares addresses, not contents: a block counts as a template's entry if it points to that
  // very record, and an equal copy gives -1. The record of the third entry gives 2.
  const auto &l = d->use_template->poll_list;
  for (std::size_t i = 0; i < l.size(); ++i)
    if (l[i].proto_ptr == rec) return static_cast<int>(i);
  return -1;
}

// "read <n>" or "write <n>": the template point whose rule rec is.
inline cJSON *point_of(const device_t *d, const void *rec) {
  // Null stands for a tag without a rule, and also for a device without a template to search.
  if (rec == nullptr || d->use_template == nullptr) return cJSON_CreateNull();
  const template_t *t = d->use_template;
  for (std::size_t i = 0; i < t->read_tags.size(); ++i)
    if (t->read_tags[i]->read_reg.proto_ptr == rec) return cJSON_CreateString(("read " + std::to_string(i)).c_str());
  // Reached when no read point holds the record, so one shared by both lists is reported as
  // "read". Counting starts at 0: the rule of the second write point gives "write 1".
  for (std::size_t i = 0; i < t->write_tags.size(); ++i)
    if (t->write_tags[i]->write_reg.proto_ptr == rec)
      return cJSON_CreateString(("write " + std::to_string(i)).c_str());
  // The tag has a rule, but it is no point's own record in this template.
  return cJSON_CreateString("elsewhere");
}

// The device is needed just to find the tag's rule in its template; list names the tag list the
// caller is walking, as the tag itself is not asked for it.
inline cJSON *tag_json(const device_t *d, const tag_t *t, const char *list) {
  cJSON *j = cJSON_CreateObject();
  cJSON_AddStringToObject(j, "key", t->dev_tag_name);
  cJSON_AddStringToObject(j, "list", list);
  cJSON_AddNumberToObject(j, "data_type", t->data_type);
  cJSON_AddNumberToObject(j, "property", t->property);
  // The scale is atomic and is read once here; the offset beside it is a plain field.
  cJSON_AddNumberToObject(j, "scale", t->scale.load());
  cJSON_AddNumberToObject(j, "offset", t->offset);
  cJSON_AddNumberToObject(j, "no_fetch", t->no_fetch);
  cJSON_AddNumberToObject(j, "history", t->history_type);
  // The cast keeps the number within 0 to 255, so a stored -1 is recorded as 255.
  cJSON_AddNumberToObject(j, "poll_list_type", static_cast<unsigned char>(t->poll_list_type));
  cJSON_AddNumberToObject(j, "poll_list_num", t->poll_list_num);
  cJSON_AddBoolToObject(j, "no_report", t->no_report != 0);
  cJSON_AddItemToObject(j, "rule", point_of(d, t->proto_ptr));
  return j;
}

// Writes the settings first, then the address record, the parsed template and the tags. The
// template is written out in full under each device that uses it, so a shared one appears several
// times.
inline cJSON *device_json(const device_t *d) {
  cJSON *j = cJSON_CreateObject();
  cJSON_AddStringToObject(j, "no", d->no);
  cJSON_AddStringToObject(j, "name", d->disp_name);
  cJSON_AddNumberToObject(j, "proto_type", d->proto_type);
  cJSON_AddStringToObject(j, "addr", d->addr);
  // cJSON adds no item for a null string, and the key would be missing; with "" it stays, and null
  // and empty read the same.
  cJSON_AddStringToObject(j, "dev_type", d->dev_type ? d->dev_type : "");
  cJSON_AddStringToObject(j, "child_type", d->dev_child_type ? d->dev_child_type : "");
  cJSON_AddNumberToObject(j, "is_meter", d->is_meter);
  cJSON_AddNumberToObject(j, "timeout", d->timeout);
  cJSON_AddNumberToObject(j, "interval", d->interval);
  cJSON_AddNumberToObject(j, "write_gap", d->write_gap);
  cJSON_AddNumberToObject(j, "base_addr", d->base_addr);
  cJSON_AddNumberToObject(j, "offline_ms", d->offline_time_interval);
  cJSON_AddNumberToObject(j, "sample_period", d->sample_period.load());
  cJSON_AddNumberToObject(j, "min_scan_rate", static_cast<double>(d->min_scan_rate));
  cJSON_AddItemToObject(j, "address", address(d));
  cJSON_AddBoolToObject(j, "device_adapter", d->adp != nullptr);
  // release() passes the tree from its owning pointer to j, which frees it from then on; without
  // it the template would be freed twice. It also makes both branches plain pointers, as the
  // conditional needs.
  cJSON_AddItemToObject(j, "template", d->use_template ? template_to_json(d->use_template, d->proto_type).release()
                                                       : cJSON_CreateNull());
  cJSON *tags = cJSON_AddArrayToObject(j, "tags");
  // The three lists go into one array in a fixed order, sys, ro, rw, and the "list" field tells
  // them apart.
  for (std::size_t i = 0; i < d->sys_info_tags.size(); ++i)
    cJSON_AddItemToArray(tags, tag_json(d, d->sys_info_tags[i], "sys"));
  for (std::size_t i = 0; i < d->ro_tags.size(); ++i) cJSON_AddItemToArray(tags, tag_json(d, d->ro_tags[i], "ro"));
  for (std::size_t i = 0; i < d->rw_tags.size(); ++i) cJSON_AddItemToArray(tags, tag_json(d, d->rw_tags[i], "rw"));
  return j;
}

// Every channel of the root, in order.
inline JsonPtr site(const vantor_bridge_t *var) {
  // The root owns all that is attached to it. The arrays taken from cJSON_AddArrayToObject already
  // belong to their parent and must not be freed on their own.
  JsonPtr root(cJSON_CreateObject());
  cJSON *chans = cJSON_AddArrayToObject(root.get(), "channels");
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    const channel_t *ch = var->channels[c];
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "channel", ch->channel);
    cJSON_AddStringToObject(j, "protocol", ch->protocol);
    cJSON_AddNumberToObject(j, "proto_type", ch->proto_type);
    cJSON_AddItemToObject(j, "transport", transport(ch));
    cJSON *iv = cJSON_AddArrayToObject(j, "interval_blocks");
    for (std::size_t i = 0; i < ch->chunks_interv.size(); ++i) {
      const chunk_interv_t *b = ch->chunks_interv[i];
      cJSON *e = cJSON_CreateObject();
      // A block has to have its device here, as the number is read without a test.
      cJSON_AddStringToObject(e, "dev", b->dev_ptr->no);
      cJSON_AddNumberToObject(e, "interval", b->poll_interv);
      cJSON_AddNumberToObject(e, "poll_entry", poll_entry(b->dev_ptr, b->chunk_proto_ptr));
      // Blocks carry no protocol of their own; the channel's type tells how their records are
      // read.
      bound(e, ch->proto_type, b->chunk_proto_ptr);
      cJSON_AddItemToArray(iv, e);
    }
    // These blocks have no interval to record; the rest is written as for the interval blocks.
    cJSON *rr = cJSON_AddArrayToObject(j, "round_robin_blocks");
    for (std::size_t i = 0; i < ch->chunks_nonstop.size(); ++i) {
      const chunk_nonstop_t *b = ch->chunks_nonstop[i];
      cJSON *e = cJSON_CreateObject();
      cJSON_AddStringToObject(e, "dev", b->dev_ptr->no);
      cJSON_AddNumberToObject(e, "poll_entry", poll_entry(b->dev_ptr, b->chunk_proto_ptr));
      bound(e, ch->proto_type, b->chunk_proto_ptr);
      cJSON_AddItemToArray(rr, e);
    }
    cJSON *devs = cJSON_AddArrayToObject(j, "devices");
    for (std::size_t d = 0; d < ch->devs.size(); ++d) cJSON_AddItemToArray(devs, device_json(ch->devs[d]));
    // Until this point nothing owns j, so a return placed earlier in the loop body would leak the
    // channel.
    cJSON_AddItemToArray(chans, j);
  }
  // The text is parsed, so it is recorded as structure and not as one long string. A null string
  // gives null; a text that does not parse gives no "device_list" key, because cJSON refuses to
  // add a null item.
  cJSON_AddItemToObject(root.get(), "device_list",
                        var->dev_info_string ? cJSON_Parse(var->dev_info_string) : cJSON_CreateNull());
  return root;
}

}  // namespace vb::test::dump
