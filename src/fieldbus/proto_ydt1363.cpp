// The YD/T 1363 family's table: commands and INFO items of templates, the
// template's settings, the device's address, the channel's transport, the
// binding of points to the blocks of their command or write id, and the
// channel function (fieldbus/ydt1363_channel.h).
#include "fieldbus/proto_ydt1363.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/codec.h"
#include "fieldbus/ydt1363_channel.h"
#include "platform/log.h"
#include "tagdb/family_support.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;
using vb::tagdb::fit;
using vb::tagdb::no_fit;
using vb::tagdb::prot_len_ok;
using vb::tagdb::rule_result;

// Turns YD/T 1363 templates into point rules, poll blocks and family settings, and decides which
// block carries which point. Order matters: poll_record uses both the settings and the device's
// address, so those must be in place before a block is built, and custom_channel-style binding
// through ydt1363_channel_late_handle comes after points and blocks exist. A block's id splits the
// work, with 0 for reads matched by command and any other value for writes matched by id. That
// rule is kept in carries, which serves both the binding and block_matches.
const char *const ydt1363_code_tab[YDT1363_INFO_MAX] = {"CUSTOM", "GROUP", "ID", "TYPE", "TIME", "DATAI", "DATAF"};

// Splits command_info at each "+" and rebuilds the list from scratch, so it can be run again after
// the text changes. For "GROUP+ID" the first pass takes characters 0 to 4 and moves start to 6,
// the second takes "ID" and moves start to 9, past the size of 8, which ends the loop.
void analysis_command_info(proto_ydt1363_poll *poll) {
  if (poll == nullptr) return;
  poll->command_info_list.clear();
  PROTO_LOG(LOG_DEBUG, "command_info %s", poll->command_info.c_str());
  const std::string &s = poll->command_info;
  std::size_t start = 0;
  // start may equal the size, as with empty text or a trailing "+"; that pass finds an empty
  // piece, stores nothing and ends the loop. Pieces beyond YDT1363_COMMAND_INFO_MAX are dropped
  // without a log line.
  while (start <= s.size() && poll->command_info_list.size() < YDT1363_COMMAND_INFO_MAX) {
    std::size_t end = s.find('+', start);
    if (end == std::string::npos) end = s.size();
    // Skips empty pieces, so "GROUP++ID" gives the same list as "GROUP+ID".
    if (end > start) {
      poll->command_info_list.push_back(s.substr(start, end - start));
      PROTO_LOG(LOG_DEBUG, "get command_info_list[%zu]: %s", poll->command_info_list.size() - 1,
                poll->command_info_list.back().c_str());
    }
    start = end + 1;
  }
}

// Leaves the length check to point_rule, which guarantees the first seven elements. The item name
// and the write id that follow are optional.
std::unique_ptr<ydt1363_parser_info_t> creat_ydt1363_parser_info(cJSON *prot) {
  std::unique_ptr<ydt1363_parser_info_t> p(new (std::nothrow) ydt1363_parser_info_t{});
  if (!p) {
    PROTO_LOG(LOG_ERR, "calloc err for ydt1363_info");
    return p;
  }
  p->cid2 = tj::addr(tj::at(prot, 0));
  p->offset = static_cast<uint16_t>(tj::num(tj::at(prot, 1)));
  p->data_type = get_type_by_string(tj::text(tj::at(prot, 2)));
  p->data_order = get_order_by_string(tj::text(tj::at(prot, 3)));
  p->bit_st = tj::num(tj::at(prot, 4));
  p->bit_len = tj::num(tj::at(prot, 5));
  p->reversal = tj::num(tj::at(prot, 6));
  if (const char *item = tj::text(tj::at(prot, 7))) p->item = item;
  // Only write points are matched on this id. A write point whose id is 0 is carried by no block,
  // because carries requires a non-zero block id.
  p->id = tj::addr(tj::at(prot, 8));
  PROTO_LOG(LOG_DEBUG,
            "ydt1363_info: cid2=0x%02x, offset=%u, data_type=%d, data_order=%d, bit_st=%d, bit_len=%d, reversal=%d, "
            "item=%s, id=%u",
            p->cid2, p->offset, p->data_type, p->data_order, p->bit_st, p->bit_len, p->reversal, p->item.c_str(),
            p->id);
  return p;
}

// user_def and dev_addr may both be null and are only read during the call; the block keeps
// copies, not the pointers. Apart from running out of memory nothing here refuses the block: a bad
// value is logged and the defaults stay.
std::unique_ptr<proto_ydt1363_poll> creat_ydt1363_poll_info(cJSON *prot, const ydt1363_user_def_t *user_def,
                                                            const uint32_t *dev_addr, const char *dev_no) {
  std::unique_ptr<proto_ydt1363_poll> p(new (std::nothrow) proto_ydt1363_poll{});
  if (!p) return p;
  p->cid2 = tj::addr(tj::at(prot, 0));
  if (const char *info = tj::text(tj::at(prot, 1))) p->command_info = info;
  analysis_command_info(p.get());

  const char *val = tj::text(tj::at(prot, 2));
  if (val == nullptr || *val == '\0') {
    // The block is still built, with val left at 0.
    PROTO_LOG(LOG_WARNING, "get val fail");
  } else if (std::strcmp(val, "$ADR") == 0) {
    // "$ADR" stands for the device's own address, copied now: a device at address 3 gets val 3. A
    // later change of the address does not reach the block.
    if (dev_addr != nullptr)
      p->val = *dev_addr;
    else
      PROTO_LOG(LOG_WARNING, "get val fail: device %s has no address", dev_no ? dev_no : "");
  } else {
    p->val = analysis_addr(const_cast<char *>(val));
  }
  // This value also sets the block's role: 0 makes it a read block, anything else a write block.
  p->id = tj::addr(tj::at(prot, 3));

  // A custom text in the settings marks this item as present in every block built with them,
  // whether or not the block's command info names "CUSTOM".
  if (user_def != nullptr && user_def->custom) {
    ydt1363_comman_info_item &c = p->item[YDT1363_INFO_CUSTOM];
    c.exist = 1;
    c.des = "custom";
    // At most YDT1363_ITEM_BUFF_SIZE - 1 bytes are copied, so the last byte of buff is never
    // written here. Longer text is cut without a log line, and len holds the shortened count.
    const std::size_t n = std::min<std::size_t>(user_def->custom->size(), YDT1363_ITEM_BUFF_SIZE - 1);
    std::memcpy(c.buff, user_def->custom->data(), n);
    c.len = static_cast<int>(n);
  }
  for (const std::string &piece : p->command_info_list) {
    // The position in ydt1363_code_tab is also the index into item, so the table's order must stay
    // in step with the item indices. Names are compared whole and with case. A piece that matches
    // no name marks nothing but stays in command_info_list, and a repeated one just marks the same
    // item again.
    for (int i = 0; i < YDT1363_INFO_MAX; ++i) {
      if (piece == ydt1363_code_tab[i]) {
        p->item[i].exist = 1;
        p->item[i].des = ydt1363_code_tab[i];
        break;
      }
    }
  }
  PROTO_LOG(LOG_DEBUG, "ydt1363 poll: cid2=0x%02x, command_info=%s, val=%u, id=%u", p->cid2,
            p->command_info.c_str(), p->val, p->id);
  return p;
}

namespace {

// A read point belongs to the read block of its command, a write point to
// the write block of its id.
bool carries(const proto_ydt1363_poll *b, const ydt1363_parser_info_t *r, bool readonly) {
  // A read block with cid2 0x42 takes every read point with cid2 0x42. A write point with id 3
  // goes to blocks with id 3, and its cid2 is not compared. A block with a non-zero id therefore
  // never takes read points, even when the commands agree.
  return readonly ? b->id == 0 && b->cid2 == r->cid2 : b->id != 0 && b->id == r->id;
}

}  // namespace

int ydt1363_channel_late_handle(channel_t *chan) {
  if (chan == nullptr) return 0;
  vb::tagdb::each_device(chan, [](channel_t *c, device_t *dev) {
    vb::tagdb::each_block(c, dev, true, [dev](void *rec, std::size_t) {
      auto *b = static_cast<proto_ydt1363_poll *>(rec);
      // Replaces any earlier binding instead of adding to it. The cast requires every tag handed
      // over to hold a rule made by this family's point_rule.
      b->p_tag = vb::tagdb::block_tags(dev, [b](const tag_t *t, bool readonly) {
        return carries(b, static_cast<const ydt1363_parser_info_t *>(t->proto_ptr), readonly);
      });
    });
  });
  return 0;
}

namespace {

rule_result point_rule(cJSON *prot, const device_t *, int, bool, int) {
  // Seven is the minimum, with no upper limit, since the item name and id may follow.
  if (!prot_len_ok(prot, "ydt1363 reg", 7)) return no_fit();
  return fit(creat_ydt1363_parser_info(prot));
}

rule_result poll_record(cJSON *prot, const device_t *dev, int, const void *settings, int) {
  if (!prot_len_ok(prot, "ydt1363_poll", 3)) return no_fit();
  // settings must be the record made by the settings function below, and dev->proto_ptr must point
  // to the uint32_t address. A null address is accepted and matters only to a block that uses
  // "$ADR".
  return fit(creat_ydt1363_poll_info(prot, static_cast<const ydt1363_user_def_t *>(settings),
                                     static_cast<const uint32_t *>(dev->proto_ptr), dev->no));
}

// Never refuses a template: a missing version becomes "2.2" and a missing cid1 becomes 0x46, each
// with a warning.
std::shared_ptr<void> settings(cJSON *ud, const device_t *, int) {
  auto u = std::make_shared<ydt1363_user_def_t>();
  if (const char *ver = tj::text(cJSON_GetObjectItemCaseSensitive(ud, "ver"))) {
    u->ver = ver;
  } else {
    u->ver = "2.2";
    PROTO_LOG(LOG_WARNING, "get ydt1363 protocol ver fail, use default ver:%s", u->ver.c_str());
  }
  if (const char *cid1 = tj::text(cJSON_GetObjectItemCaseSensitive(ud, "cid1"))) {
    u->cid1 = analysis_addr(const_cast<char *>(cid1));
  } else {
    u->cid1 = 0x46;
    PROTO_LOG(LOG_WARNING, "get cid1 fail, use default cid1:0x%02x", u->cid1);
  }
  // custom stays unset when the key is missing, which differs from an empty text: an empty one
  // still marks the custom item as present, with length 0.
  if (const char *custom = tj::text(cJSON_GetObjectItemCaseSensitive(ud, "custom")))
    u->custom = custom;
  else
    PROTO_LOG(LOG_WARNING, "get ydt1363 protocol custom fail");
  return u;
}

cJSON *point_json(const void *p, int, bool) {
  const auto *r = static_cast<const ydt1363_parser_info_t *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "cid2", r->cid2);
  cJSON_AddNumberToObject(j, "offset", r->offset);
  cJSON_AddNumberToObject(j, "data_type", r->data_type);
  cJSON_AddNumberToObject(j, "data_order", r->data_order);
  cJSON_AddNumberToObject(j, "bit_st", r->bit_st);
  cJSON_AddNumberToObject(j, "bit_len", r->bit_len);
  cJSON_AddNumberToObject(j, "reversal", r->reversal);
  cJSON_AddStringToObject(j, "item", r->item.c_str());
  cJSON_AddNumberToObject(j, "id", r->id);
  return j;
}

cJSON *poll_json(const void *p, int) {
  const auto *r = static_cast<const proto_ydt1363_poll *>(p);
  cJSON *j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "cid2", r->cid2);
  cJSON_AddStringToObject(j, "command_info", r->command_info.c_str());
  cJSON *list = cJSON_AddArrayToObject(j, "command_info_list");
  for (const auto &s : r->command_info_list) cJSON_AddItemToArray(list, cJSON_CreateString(s.c_str()));
  cJSON_AddNumberToObject(j, "val", r->val);
  cJSON_AddNumberToObject(j, "id", r->id);
  cJSON *items = cJSON_AddArrayToObject(j, "items");
  for (int i = 0; i < YDT1363_INFO_MAX; ++i) {
    const ydt1363_comman_info_item &it = r->item[i];
    // Only the items present are listed, so each entry carries its index; its place in the array
    // does not tell which item it is.
    if (!it.exist) continue;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "index", i);
    cJSON_AddStringToObject(o, "des", it.des ? it.des : "");
    // The string is built from len, so buff needs no terminator. The JSON text still ends at the
    // first zero byte, because it is passed on as a C string.
    cJSON_AddStringToObject(o, "data", std::string(reinterpret_cast<const char *>(it.buff), it.len).c_str());
    cJSON_AddItemToArray(items, o);
  }
  return j;
}

void settings_json(cJSON *out, const void *p, int) {
  const auto *u = static_cast<const ydt1363_user_def_t *>(p);
  cJSON *ud = cJSON_AddObjectToObject(out, "user_def");
  cJSON_AddStringToObject(ud, "ver", u->ver.c_str());
  cJSON_AddNumberToObject(ud, "cid1", u->cid1);
  // The key is left out when no custom text was set, so the output keeps the difference between
  // unset and empty. ver and cid1 are written even when they came from the defaults.
  if (u->custom) cJSON_AddStringToObject(ud, "custom", u->custom->c_str());
}

// The address: 1 to 254, 1 when none is given.
bool device_address(device_t *dev, const char *addr) {
  uint32_t v = 1;
  if (addr == nullptr || *addr == '\0') {
    DEVICE_BLOG(LOG_WARNING, "[数采]设备[%s]YDT1363地址异常,使用默认地址1", dev->no);
  } else {
    v = analysis_addr(const_cast<char *>(addr));
    // Out-of-range addresses are moved to the nearest limit without a log line: 300 becomes 254
    // and 0 becomes 1.
    if (v > 254) v = 254;
    if (v == 0) v = 1;
  }
  vb::tagdb::hold_address_number(dev, v);
  return true;
}

std::shared_ptr<void> channel_transport(const channel_t *chan) {
  return vb::tagdb::serial_or_tcp<ydt1363_proto_t>(chan->channel, "ydt1363");
}

// Uses the same test as the binding, so a single check cannot disagree with p_tag.
bool block_matches(const void *block, const void *rule, bool readonly) {
  return carries(static_cast<const proto_ydt1363_poll *>(block), static_cast<const ydt1363_parser_info_t *>(rule),
                 readonly);
}

}  // namespace

// Besides the point and poll hooks this table supplies settings and settings_json, which must
// agree on the ydt1363_user_def_t record passed between them as an untyped pointer. The table is
// static, so the returned pointer stays valid and is not the caller's to free.
const protocol_family *ydt1363_family() {
  static const protocol_family f{
      .name = "ydt1363",
      .types = {PROTOCOL_TYPE_YDT1363_2014},
      .point_rule = point_rule,
      .poll_record = poll_record,
      .settings = settings,
      .point_json = point_json,
      .poll_json = poll_json,
      .settings_json = settings_json,
      .device_address = device_address,
      .channel_transport = channel_transport,
      .block_matches = block_matches,
      .bind_blocks = ydt1363_channel_late_handle,
      .channel = {.function = ydt1363_channel, .after_return = after_return_t::always_check},
  };
  return &f;
}
