/*
 * Turns the JSON arrays of a ydt1363 template into parser records and poll records. Fields are
 * taken by their position in the array, so the template's column order is part of the contract.
 * For a poll record the command text is split at '+' first, and a piece equal to a word of the
 * code table then marks the item slot of the same index as present. Both makers hand ownership to
 * the caller and give an empty pointer when memory runs out.
 */
#include "tagdb/proto_ydt1363.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/log.h"
#include "tagdb/template_json.h"

namespace tj = vb::tagdb::tj;

// The index of a word is also its slot in the poll record's item array, so the order has to follow
// the YDT1363_INFO_ enumerators.
const char *const ydt1363_code_tab[YDT1363_INFO_MAX] = {"CUSTOM", "GROUP", "ID", "TYPE", "TIME", "DATAI", "DATAF"};

void analysis_command_info(proto_ydt1363_poll *poll) {
  if (poll == nullptr) return;
  // Cleared first, so a second call on the same record does not add to the old pieces.
  poll->command_info_list.clear();
  PROTO_LOG(LOG_DEBUG, "command_info %s", poll->command_info.c_str());
  const std::string &s = poll->command_info;
  std::size_t start = 0;
  // For "GROUP+ID", start 0 and end 5 give "GROUP", start 6 and end 8 give "ID", and start 9 ends
  // the loop. Pieces beyond the limit are dropped.
  while (start <= s.size() && poll->command_info_list.size() < YDT1363_COMMAND_INFO_MAX) {
    std::size_t end = s.find('+', start);
    if (end == std::string::npos) end = s.size();
    // Empty pieces are skipped, so "ID++TIME" gives two pieces.
    if (end > start) {
      poll->command_info_list.push_back(s.substr(start, end - start));
      PROTO_LOG(LOG_DEBUG, "get command_info_list[%zu]: %s", poll->command_info_list.size() - 1,
                poll->command_info_list.back().c_str());
    }
    start = end + 1;
  }
}

std::unique_ptr<ydt1363_parser_info_t> creat_ydt1363_parser_info(cJSON *prot) {
  std::unique_ptr<ydt1363_parser_info_t> p(new (std::nothrow) ydt1363_parser_info_t{});
  if (!p) {
    PROTO_LOG(LOG_ERR, "calloc err for ydt1363_info");
    return p;
  }
  p->cid2 = tj::addr(tj::at(prot, 0));
  // Held in 16 bits, so the template has to keep the offset within 0 to 65535.
  p->offset = static_cast<uint16_t>(tj::num(tj::at(prot, 1)));
  p->data_type = get_type_by_string(tj::text(tj::at(prot, 2)));
  p->data_order = get_order_by_string(tj::text(tj::at(prot, 3)));
  p->bit_st = tj::num(tj::at(prot, 4));
  p->bit_len = tj::num(tj::at(prot, 5));
  p->reversal = tj::num(tj::at(prot, 6));
  // A std::string must not be assigned from a null pointer; without a text the item stays empty.
  if (const char *item = tj::text(tj::at(prot, 7))) p->item = item;
  p->id = tj::addr(tj::at(prot, 8));
  PROTO_LOG(LOG_DEBUG,
            "ydt1363_info: cid2=0x%02x, offset=%u, data_type=%d, data_order=%d, bit_st=%d, bit_len=%d, reversal=%d, "
            "item=%s, id=%u",
            p->cid2, p->offset, p->data_type, p->data_order, p->bit_st, p->bit_len, p->reversal, p->item.c_str(),
            p->id);
  return p;
}

std::unique_ptr<proto_ydt1363_poll> creat_ydt1363_poll_info(cJSON *prot, const ydt1363_user_def_t *user_def,
                                                            const uint32_t *dev_addr, const char *dev_no) {
  std::unique_ptr<proto_ydt1363_poll> p(new (std::nothrow) proto_ydt1363_poll{});
  if (!p) return p;
  p->cid2 = tj::addr(tj::at(prot, 0));
  if (const char *info = tj::text(tj::at(prot, 1))) p->command_info = info;
  // Needs command_info filled in, and has to run before the matching loop below, which reads the
  // pieces.
  analysis_command_info(p.get());

  const char *val = tj::text(tj::at(prot, 2));
  if (val == nullptr || *val == '\0') {
    PROTO_LOG(LOG_WARNING, "get val fail");
  } else if (std::strcmp(val, "$ADR") == 0) {
    // The address is copied now; a later change of the device's address does not reach this
    // record.
    if (dev_addr != nullptr)
      p->val = *dev_addr;
    else
      PROTO_LOG(LOG_WARNING, "get val fail: device %s has no address", dev_no ? dev_no : "");
  } else {
    p->val = analysis_addr(const_cast<char *>(val));
  }
  p->id = tj::addr(tj::at(prot, 3));

  // The custom bytes go into their slot even when the command text does not name CUSTOM.
  if (user_def != nullptr && user_def->custom) {
    ydt1363_comman_info_item &c = p->item[YDT1363_INFO_CUSTOM];
    c.exist = 1;
    c.des = "custom";
    // Longer custom data is cut to leave the last byte of buff unwritten; len holds the cut
    // length.
    const std::size_t n = std::min<std::size_t>(user_def->custom->size(), YDT1363_ITEM_BUFF_SIZE - 1);
    std::memcpy(c.buff, user_def->custom->data(), n);
    c.len = static_cast<int>(n);
  }
  for (const std::string &piece : p->command_info_list) {
    for (int i = 0; i < YDT1363_INFO_MAX; ++i) {
      // A piece that equals no table word marks no slot but stays in command_info_list.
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
