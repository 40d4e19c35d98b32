/*
 * Polls devices with YD/T 1363 frames, whose bytes travel as pairs of hex characters, and sends
 * set commands for queued writes. A request is made by filling the block's INFO items, joining
 * them and framing the result in the block's own buffer; an answer must pass ydt1363_parseFrame
 * before its bytes reach the tags. Reads and writes both fill such items, so CUSTOM is reset and
 * the others are emptied around each request. The channel repeats interval passes until one sends
 * nothing, then polls a single round-robin block. One failure count spans both kinds of poll and
 * the writes.
 */
#include "fieldbus/ydt1363_channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/codec.h"
#include "fieldbus/frame_codec.h"
#include "fieldbus/serial_steps.h"
#include "logs/business_log.h"
#include "meter/channel_write.h"
#include "meter/dlt_setup.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/channel.h"
#include "tagdb/device.h"
#include "tagdb/dispatch.h"
#include "tagdb/family_support.h"
#include "tagdb/online.h"
#include "tagdb/template.h"
#include "tagdb/virtual_channel.h"

using vb::fieldbus::close_port;
using vb::fieldbus::judge_poll;
using vb::fieldbus::poll_outcome;
using vb::fieldbus::channel_opened;
using vb::fieldbus::xfer_result;
using vb::fieldbus::xfer_status;

namespace {

// SOI and EOI are the only raw bytes of a frame; everything between them is hex characters.
constexpr uint8_t kSoi = 0x7E;
constexpr uint8_t kEoi = 0x0D;
constexpr int kMaxFailures = 5;  // the call ends when the count exceeds it
constexpr int kIdleWriteWaitMs = 100;
constexpr const char *kDefaultVer = "2.2";
constexpr uint32_t kDefaultCid1 = 0x46;

bool stopping() { return vb::tagdb::channel_stop_token().stop_requested(); }

// One byte becomes two characters: 0x46 goes out as '4' then '6'.
void put_hex(uint8_t *out, uint8_t b) {
  out[0] = static_cast<uint8_t>(toAsciiHigh(b));
  out[1] = static_cast<uint8_t>(toAsciiLow(b));
}

// Expects two hex digits; ydt1363_parseFrame makes sure of that with first_non_hex before its
// first call.
uint8_t get_hex(const uint8_t *in) { return fromAscii(static_cast<char>(in[0]), static_cast<char>(in[1])); }

// The first character between SOI and EOI that is not a hex digit, or -1.
int first_non_hex(const uint8_t *frame, int length) {
  for (int i = 1; i < length - 1; ++i)
    if (!is_hex_digit(static_cast<char>(frame[i]))) return i;
  return -1;
}

// A refusal before anything went out.
xfer_result not_sent() {
  xfer_result r;
  r.rc = -1;
  r.status = xfer_status::protocol;
  return r;
}

// The protocol settings of a device's template (defaults without one).
struct frame_head {
  uint8_t ver;
  uint8_t adr;
  uint8_t cid1;
};

const ydt1363_user_def_t *user_def_of(const device_t *dev) {
  if (dev == nullptr || dev->use_template == nullptr) return nullptr;
  return static_cast<const ydt1363_user_def_t *>(dev->use_template->proto_ptr);
}

frame_head head_of(const device_t *dev) {
  const ydt1363_user_def_t *u = user_def_of(dev);
  frame_head h{};
  h.ver = stringToHex(u != nullptr ? u->ver.c_str() : kDefaultVer);
  h.cid1 = static_cast<uint8_t>((u != nullptr ? u->cid1 : kDefaultCid1) & 0xFF);
  // The frame has one byte for the address, so 257 would go out as 0x01.
  h.adr = static_cast<uint8_t>(vb::tagdb::address_number(dev) & 0xFF);
  return h;
}

// The CUSTOM item back at its configured bytes (the template's "custom").
void reset_custom(proto_ydt1363_poll *poll, const device_t *dev) {
  ydt1363_comman_info_item &c = poll->item[YDT1363_INFO_CUSTOM];
  if (!c.exist) return;
  const ydt1363_user_def_t *u = user_def_of(dev);
  // Without configured bytes n is 0: the item stays present, but join_info passes over it.
  const std::size_t n =
      u != nullptr && u->custom ? std::min<std::size_t>(u->custom->size(), YDT1363_INFO_MAX_BYTES) : 0;
  if (n > 0) std::memcpy(c.buff, u->custom->data(), n);
  // Setting the length anew also drops whatever lay_value added for an earlier command.
  c.len = static_cast<int>(n);
}

// Joins the present items into info in item order and empties the items
// after CUSTOM; the joined length, or -1 (nothing joined) past 2047 bytes.
int join_info(proto_ydt1363_poll *poll, uint8_t *info) {
  int total = 0;
  for (const ydt1363_comman_info_item &it : poll->item)
    if (it.exist && it.len > 0) total += it.len;
  // LENID has 12 bits and counts characters, two per byte: 2047 bytes give 4094, which fits under
  // 4095, while 2048 would give 4096.
  const bool fits = total <= YDT1363_INFO_MAX_BYTES;
  int at = 0;
  // Runs to the end even when the INFO does not fit, because the emptying must happen anyway;
  // otherwise values of a refused command would turn up in the next one.
  for (int i = 0; i < YDT1363_INFO_MAX; ++i) {
    ydt1363_comman_info_item &it = poll->item[i];
    if (fits && it.exist && it.len > 0) {
      std::memcpy(info + at, it.buff, static_cast<std::size_t>(it.len));
      at += it.len;
    }
    // CUSTOM keeps its content here, and reset_custom puts it back to the configured bytes.
    if (i != YDT1363_INFO_CUSTOM) {
      std::memset(it.buff, 0, sizeof it.buff);
      it.len = 0;
    }
  }
  return fits ? total : -1;
}

// Builds the block's frame from its joined INFO into the block's buffer.
void build_request(proto_ydt1363_poll *poll, const frame_head &h, const uint8_t *info, int n) {
  // join_info has already bounded n, so the length check in ydt1363_createFrame does not refuse
  // it.
  int len = 0;
  ydt1363_createFrame(h.ver, h.adr, h.cid1, static_cast<uint8_t>(poll->cid2 & 0xFF), info, n, poll->buff, &len);
  poll->len = static_cast<uint32_t>(len);
}

// The block a tag is bound to (interval or round-robin list), or nullptr.
proto_ydt1363_poll *block_of(const tag_t *t) {
  const channel_t *chan = t->dev_ptr != nullptr ? t->dev_ptr->chan_ptr : nullptr;
  // A negative number, or one past the end of its list, means the tag has no block; the caller
  // then refuses the write.
  if (chan == nullptr || t->poll_list_num < 0) return nullptr;
  const auto i = static_cast<std::size_t>(t->poll_list_num);
  if (t->poll_list_type == 0 && i < chan->chunks_interv.size())
    return static_cast<proto_ydt1363_poll *>(chan->chunks_interv[i]->chunk_proto_ptr);
  if (t->poll_list_type == 1 && i < chan->chunks_nonstop.size())
    return static_cast<proto_ydt1363_poll *>(chan->chunks_nonstop[i]->chunk_proto_ptr);
  return nullptr;
}

// Lays one tag's pending write value into the present item its rule names.
// False when the value would run past the item's buffer.
bool lay_value(proto_ydt1363_poll *poll, const tag_t &value_of, const char *tag_name) {
  const auto *rule = static_cast<const ydt1363_parser_info_t *>(value_of.proto_ptr);
  // A tag without a rule adds nothing but does not hold up the command for the block's other tags.
  if (rule == nullptr) return true;
  ydt1363_comman_info_item *item = nullptr;
  for (ydt1363_comman_info_item &it : poll->item)
    if (it.exist && it.des != nullptr && rule->item == it.des) item = &it;
  if (item == nullptr) return true;  // an item the command does not carry
  vb::fieldbus::field_result res = vb::fieldbus::field_result::ok;
  const vb::fieldbus::frame_field f = vb::fieldbus::frame_field_of(*rule);
  const int placed = vb::fieldbus::encode_frame_field(f, value_of, item->buff, YDT1363_ITEM_BUFF_SIZE, &res);
  // An unsupported type only leaves this value out, whereas a value past the buffer below refuses
  // the whole command.
  if (res == vb::fieldbus::field_result::type_error) {
    PROTO_LOG(LOG_ERR, "write reg type error, [id:%u, offset:%d, type=%d]", rule->id, rule->offset, rule->data_type);
    return true;
  }
  if (res == vb::fieldbus::field_result::past_end || item->len + placed > YDT1363_ITEM_BUFF_SIZE) {
    PROTO_LOG(LOG_ERR, "ydt1363 set command of cid2 0x%02x not sent: tag %s at offset %d runs past item %s (%d bytes)",
              poll->cid2, tag_name, rule->offset, item->des, YDT1363_ITEM_BUFF_SIZE);
    return false;
  }
  // The length grows by the bytes placed, not up to the highest offset. In an item that starts
  // empty, values must therefore lie without gaps: two 2-byte values at offsets 0 and 2 make a
  // length of 4.
  item->len += placed;
  return true;
}

void trace_info(const uint8_t *info, int n) {
  // Returns before the text is built, so the trace costs nothing at lower log levels. Each byte
  // takes three characters, two digits and a blank, plus one terminator for the whole: 4 bytes
  // need 13.
  if (g_proto_log_level < LOG_DEBUG) return;
  std::vector<char> text(static_cast<std::size_t>(n) * 3 + 1, '\0');
  GEN_ARRHEX2ASIC(info, text.data(), static_cast<uint16_t>(n), ' ');
  PROTO_LOG(LOG_DEBUG, "data info:: [%s]<-LEN(%d):", text.data(), n);
}

// What a block's request came to; false when the call must give up.
bool request_result(channel_t *chan, device_t *dev, proto_ydt1363_poll *poll, const xfer_result &r,
                    const uint8_t *rx, bool business, int &failures) {
  const poll_outcome o = judge_poll(chan, dev, r, "ydt1363", DAS_ID_YDT1363_2, business, failures);
  if (o == poll_outcome::reply) {
    // On a reply r.rc is the number of bytes received, which the parser needs to find the checksum
    // and EOI at the end of the frame.
    extract_ydt1363_data(poll, rx, r.rc, clock_get_ms());
    refresh_online_state(dev);
    failures = 0;  // an answer that fails its checks still shows the line works
  }
  return o != poll_outcome::give_up;
}

// One read request of a block under the bus lock.
xfer_result poll_block(ydt1363_hd_t *hd, channel_t *chan, device_t *dev, proto_ydt1363_poll *poll, uint8_t *rx,
                       int rx_len) {
  // Set before every request, since the devices of a channel share one handle but have their own
  // times. dev must not be null here.
  ydt1363_set_time(hd, static_cast<uint32_t>(dev->timeout), static_cast<uint32_t>(dev->interval));
  std::lock_guard lk(chan->channel_lock);
  return ydt1363_proto_read(hd, poll, rx, rx_len);
}

enum class pass_end { go_on, give_up };

// Every due interval read request; polled is set when one was made.
pass_end interval_pass(ydt1363_hd_t *hd, channel_t *chan, uint8_t *rx, int rx_len, int &failures, bool &polled) {
  check_tag_state(chan);
  // The loop comes through here before each round-robin block too, so a queued write goes ahead of
  // it.
  if (ydt1363_channel_check_write(hd, chan, kIdleWriteWaitMs) < 0) ++failures;
  const uint64_t now = clock_get_ms();
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    if (stopping()) return pass_end::give_up;
    if (ydt1363_channel_check_write(hd, chan, 0) < 0) ++failures;
    chunk_interv_t *chunk = chan->chunks_interv[i];
    auto *poll = static_cast<proto_ydt1363_poll *>(chunk->chunk_proto_ptr);
    // Only blocks with id 0 are polled. Set-command blocks may sit in the same list and are sent
    // through ydt1363_channel_check_write alone.
    if (poll != nullptr && poll->id == 0 && now - static_cast<uint64_t>(chunk->last_poll) >= chunk->poll_interv) {
      // Takes the time of the pass, before the exchange, so neither a slow nor a failed request
      // shifts the next due time.
      chunk->last_poll = static_cast<long long>(now);
      const xfer_result r = poll_block(hd, chan, chunk->dev_ptr, poll, rx, rx_len);
      // Set for a failed request as well: it says that the line was used, not that an answer came.
      polled = true;
      if (!request_result(chan, chunk->dev_ptr, poll, r, rx, true, failures)) return pass_end::give_up;
    }
    // Also catches failures counted by the write check above, even when this block was not due.
    if (failures > kMaxFailures) return pass_end::give_up;
  }
  return pass_end::go_on;
}

// The round-robin block at the cursor (a set-command block is passed over),
// then the cursor moves on.
pass_end round_robin_block(ydt1363_hd_t *hd, channel_t *chan, uint8_t *rx, int rx_len, int &failures) {
  const int count = static_cast<int>(chan->chunks_nonstop.size());
  if (count == 0) return pass_end::go_on;
  // The cursor is kept in the channel between calls, so it is checked against the present list
  // before it is used as an index.
  if (chan->chunks_nonstop_index < 0 || chan->chunks_nonstop_index >= count) chan->chunks_nonstop_index = 0;
  chunk_nonstop_t *chunk = chan->chunks_nonstop[static_cast<std::size_t>(chan->chunks_nonstop_index)];
  auto *poll = static_cast<proto_ydt1363_poll *>(chunk->chunk_proto_ptr);
  if (poll != nullptr && poll->id == 0) {
    const xfer_result r = poll_block(hd, chan, chunk->dev_ptr, poll, rx, rx_len);
    // These blocks have no interval and come round continually; business is false, so their
    // results stay out of the business log.
    if (!request_result(chan, chunk->dev_ptr, poll, r, rx, false, failures)) return pass_end::give_up;
    if (failures > kMaxFailures) return pass_end::give_up;
  }
  // Moves on after a tolerated failure too, so one silent block does not hold up the others. With
  // three blocks the cursor runs 0, 1, 2, 0.
  chan->chunks_nonstop_index = (chan->chunks_nonstop_index + 1) % count;
  return pass_end::go_on;
}

}  // namespace

// Adds the three hex digits of LENID and takes the complement to 16: for 18 (0x012) the sum is 3
// and the result 13 (0xD). The outer modulo turns 16 into 0, as for an empty INFO.
uint8_t calculateLCHKSUM(uint16_t lenid) {
  const int sum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
  return static_cast<uint8_t>((16 - sum % 16) % 16);
}

// The checksum takes the top four bits above the 12-bit length: 0xD and 0x012 give 0xD012.
uint16_t combineLength(uint16_t lenid, uint8_t lchksum) {
  return static_cast<uint16_t>(((lchksum & 0xF) << 12) | (lenid & 0x0FFF));
}

// Sums the characters as sent, not the bytes they stand for, and returns the two's complement in
// 16 bits. For "22" the sum is 0x64 and the result 0xFF9C; sum and checksum together come to 0
// modulo 65536.
uint16_t calculateCHKSUM(const uint8_t *chars, int n) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += chars[i];
  return static_cast<uint16_t>((~sum + 1) & 0xFFFF);
}

// Returns string literals, so the caller has nothing to free. Code 0 gives an empty text, 0x90 the
// user-defined one and 0x70 the unknown one.
const char *ydt1363_rtn_text(int rtn) {
  switch (rtn) {
    case 0:
      return "";
    case 1:
      return "(VER error, YD/T 1363.3-2014)";
    case 2:
      return "(CHKSUM error, YD/T 1363.3-2014)";
    case 3:
      return "(LCHKSUM error, YD/T 1363.3-2014)";
    case 4:
      return "(CID2 invalid, YD/T 1363.3-2014)";
    case 5:
      return "(cmd format error, YD/T 1363.3-2014)";
    case 6:
      return "(invalid data, YD/T 1363.3-2014)";
    default:
      return rtn >= 0x80 && rtn <= 0xEF ? "(other error, user-defined YD/T 1363.3-2014)"
                                        : "(unknown error, YD/T 1363.3-2014)";
  }
}

int ydt1363_createFrame(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t cid2, const uint8_t *info, int infoLength,
                        uint8_t *frame, int *frameLength) {
  // Refuses before anything is written, so frame and frameLength are unchanged on -1. frame must
  // have room for 18 + 2 * infoLength bytes, at most 4112.
  if (frame == nullptr || infoLength < 0 || infoLength > YDT1363_INFO_MAX_BYTES || (infoLength > 0 && info == nullptr))
    return -1;
  const auto lenid = static_cast<uint16_t>(2 * infoLength);
  const uint16_t length = combineLength(lenid, calculateLCHKSUM(lenid));
  frame[0] = kSoi;
  put_hex(frame + 1, ver);
  put_hex(frame + 3, adr);
  put_hex(frame + 5, cid1);
  put_hex(frame + 7, cid2);
  put_hex(frame + 9, static_cast<uint8_t>(length >> 8));
  put_hex(frame + 11, static_cast<uint8_t>(length & 0xFF));
  // INFO starts at 13: one SOI, eight characters for VER, ADR, CID1 and CID2, and four for LENGTH.
  for (int i = 0; i < infoLength; ++i) put_hex(frame + 13 + 2 * i, info[i]);
  const int body_end = 13 + 2 * infoLength;
  // Covers everything after SOI up to the checksum itself. With 9 INFO bytes body_end is 31, so 30
  // characters are summed, the checksum sits at 31 to 34, EOI at 35, and the frame is 36 long.
  const uint16_t sum = calculateCHKSUM(frame + 1, body_end - 1);
  put_hex(frame + body_end, static_cast<uint8_t>(sum >> 8));
  put_hex(frame + body_end + 2, static_cast<uint8_t>(sum & 0xFF));
  frame[body_end + 4] = kEoi;
  if (frameLength != nullptr) *frameLength = body_end + 5;
  return 0;
}

int ydt1363_parseFrame(const uint8_t *frame, int length, uint8_t *info, int *infoLength) {
  // The length test must stay ahead of the byte tests, or a short or empty answer would be read
  // outside its bounds.
  if (frame == nullptr || length < YDT1363_MIN_FRAME || frame[0] != kSoi || frame[length - 1] != kEoi) {
    PROTO_LOG(LOG_ERR, "Invalid frame format");
    return -1;
  }
  // Every character between SOI and EOI is a hex digit; anything else is
  // line noise, which the checksums alone need not catch.
  if (const int bad = first_non_hex(frame, length); bad >= 0) {
    PROTO_LOG(LOG_ERR, "Invalid frame format: character 0x%02x at %d is not a hex digit", frame[bad], bad);
    return -1;
  }
  const uint8_t ver = get_hex(frame + 1), adr = get_hex(frame + 3), cid1 = get_hex(frame + 5);
  // An answer carries RTN where a request has CID2. Any code but 0 ends the parse, so a device's
  // refusal looks to callers like a damaged frame.
  const uint8_t rtn = get_hex(frame + 7);
  if (rtn != 0) {
    PROTO_LOG(LOG_ERR, "RTN: 0x%02x%s", rtn, ydt1363_rtn_text(rtn));
    return -1;
  }
  const uint16_t len_field = static_cast<uint16_t>((get_hex(frame + 9) << 8) | get_hex(frame + 11));
  const uint16_t lenid = len_field & 0x0FFF;
  if ((len_field >> 12) != calculateLCHKSUM(lenid)) {
    PROTO_LOG(LOG_ERR, "LCHKSUM error");
    return -1;
  }
  // LENID is at most 4095, so n is at most 2047 and fits an info buffer of YDT1363_INFO_MAX_BYTES.
  const int n = lenid / 2;
  const int chksum_at = length - 5;
  // Keeps the INFO loop from running into the checksum. In a 36-character frame chksum_at is 31,
  // so 9 bytes just fit (13 + 18) and 10 are refused. Characters beyond the announced INFO are
  // tolerated but still enter the checksum.
  if (13 + 2 * n > chksum_at) {
    PROTO_LOG(LOG_ERR, "LENID error: %d INFO characters announced, %d in the frame", lenid, chksum_at - 13);
    return -1;
  }
  const uint16_t got = static_cast<uint16_t>((get_hex(frame + chksum_at) << 8) | get_hex(frame + chksum_at + 2));
  const uint16_t want = calculateCHKSUM(frame + 1, length - 6);
  if (got != want) {
    PROTO_LOG(LOG_ERR, "CHKSUM error");
    return -1;
  }
  // info and infoLength are written only after every check has passed.
  for (int i = 0; i < n; ++i) info[i] = get_hex(frame + 13 + 2 * i);
  if (infoLength != nullptr) *infoLength = n;
  PROTO_LOG(LOG_INFO,
            "SOI: 0x%02x, VER: 0x%02x, ADR: 0x%02x, CID1: 0x%02x, CID2: 0x%02x, LENGTH: 0x%04x, INFO...  CHKSUM: "
            "0x%04x, EOI: 0x%02x",
            frame[0], ver, adr, cid1, rtn, len_field, got, frame[length - 1]);
  return 0;
}

xfer_result ydt1363_proto_read(ydt1363_hd_t *hd, proto_ydt1363_poll *poll, uint8_t *rx_buff, int rx_buff_len) {
  if (poll == nullptr || poll->p_tag.empty()) {
    PROTO_LOG(LOG_ERR, "ydt1363 period read no match read tag error!!!");
    return not_sent();
  }
  // The first tag speaks for the whole block, so all tags of a block must belong to the same
  // device.
  const device_t *dev = poll->p_tag[0]->dev_ptr;
  reset_custom(poll, dev);
  // Only the first present item from YDT1363_INFO_GROUP on receives the low byte of val; the loop
  // stops there.
  for (int i = YDT1363_INFO_GROUP; i < YDT1363_INFO_MAX; ++i) {
    if (!poll->item[i].exist) continue;
    poll->item[i].buff[0] = static_cast<uint8_t>(poll->val & 0xFF);
    poll->item[i].len = 1;
    break;
  }
  uint8_t info[YDT1363_INFO_MAX_BYTES];
  const int n = join_info(poll, info);
  if (n < 0) {
    PROTO_LOG(LOG_ERR, "ydt1363 read request of cid2 0x%02x not sent: its INFO passes %d bytes", poll->cid2,
              YDT1363_INFO_MAX_BYTES);
    return not_sent();
  }
  build_request(poll, head_of(dev), info, n);
  return ydt1363_read(hd, poll->buff, static_cast<int>(poll->len), rx_buff, rx_buff_len);
}

int extract_ydt1363_data(proto_ydt1363_poll *poll, const uint8_t *rx_buff, int rx_len, uint64_t cur_ms) {
  if (poll == nullptr) return -1;
  // Done before the parse, so even an answer that fails its checks counts as a sign of life from
  // the device.
  if (!poll->p_tag.empty()) refresh_online_state(poll->p_tag[0]->dev_ptr);
  uint8_t info[YDT1363_INFO_MAX_BYTES];
  int n = 0;
  if (ydt1363_parseFrame(rx_buff, rx_len, info, &n) != 0) {
    PROTO_LOG(LOG_ERR, "ydt1363 data Frame parse error!!!");
    return -1;
  }
  // An answer without INFO is valid and leaves the tags as they are.
  if (n == 0) return 0;
  trace_info(info, n);
  // A block with its own function handles the whole INFO itself, and the tag rules below are not
  // applied.
  if (poll->fun != nullptr) return poll->fun(poll, info, n);
  // Each tag is decoded on its own, so an unsupported type in one does not keep the rest from
  // being updated.
  for (tag_t *t : poll->p_tag) {
    const auto *rule = static_cast<const ydt1363_parser_info_t *>(t->proto_ptr);
    if (rule == nullptr) continue;
    const vb::fieldbus::field_result r =
        vb::fieldbus::decode_frame_tag(vb::fieldbus::frame_field_of(*rule), info, n, t, cur_ms);
    if (r == vb::fieldbus::field_result::type_error)
      PROTO_LOG(LOG_ERR, "extract data error, date type isn't supported, data_type = %d, tag=%s, cid2:%d, offset:%d",
                rule->data_type, t->name, rule->cid2, rule->offset);
  }
  return 0;
}

xfer_result ydt1363_tag_write_dev(ydt1363_hd_t *hd, tag_t *w_tag, uint8_t *rx_buff, int rx_buff_len) {
  proto_ydt1363_poll *poll = w_tag != nullptr ? block_of(w_tag) : nullptr;
  if (poll == nullptr) {
    PROTO_LOG(LOG_ERR, "ydt1363 write of %s not sent: the tag has no set-command block",
              w_tag != nullptr ? w_tag->dev_tag_name : "");
    return not_sent();
  }
  reset_custom(poll, w_tag->dev_ptr);
  bool fits = true;
  // A set command carries the values of all tags in its block, so the others are laid in with
  // their own pending values beside the one being written.
  for (const tag_t *t : poll->p_tag) {
    // Compared by name because the caller passes the queue entry's tag, not the pointer held in
    // the block. The new value is in that entry.
    const bool written = std::strcmp(t->dev_tag_name, w_tag->dev_tag_name) == 0;
    fits = fits && lay_value(poll, written ? *w_tag : *t, t->dev_tag_name);
  }
  uint8_t info[YDT1363_INFO_MAX_BYTES];
  // Called even when a value did not fit, since this is what empties the items already filled.
  const int n = join_info(poll, info);
  // Values may have been laid into CUSTOM, which join_info does not empty. The reset has to follow
  // the join, or those values would be missing from this command.
  reset_custom(poll, w_tag->dev_ptr);
  if (!fits) return not_sent();
  if (n < 0) {
    PROTO_LOG(LOG_ERR, "ydt1363 set command of cid2 0x%02x for %s not sent: its INFO passes %d bytes", poll->cid2,
              w_tag->dev_tag_name, YDT1363_INFO_MAX_BYTES);
    return not_sent();
  }
  build_request(poll, head_of(w_tag->dev_ptr), info, n);
  return ydt1363_write(hd, poll->buff, static_cast<int>(poll->len), rx_buff, rx_buff_len);
}

int ydt1363_channel_check_write(ydt1363_hd_t *hd, channel_t *channel, int time_out) {
  // Serves at most one write per call; the interval pass calls again before each block, so a
  // longer queue drains between polls.
  if (sem_wait_time(&channel->write_sem, time_out / 1000, time_out % 1000) != 0) return 0;
  std::unique_ptr<write_list_t> e = get_data_from_list(channel);
  if (!e) {
    PROTO_LOG(LOG_DEBUG, "get data from list is null");  // its write was coalesced into an earlier one
    return 0;
  }
  if (vb::meter::apply_system_write(*e)) return 0;
  tag_t *w = &e->w_tag;
  tag_t *live = e->pw_tag;
  device_t *dev = w->dev_ptr;
  PROTO_LOG(LOG_INFO, "get data from list is [%s.%s(type:%d, double=%f, long=%ld)]", dev != nullptr ? dev->no : "",
            w->name, w->data_type, w->write_cache.to_float(), static_cast<long>(w->write_cache.to_int()));
  std::vector<uint8_t> rx(YDT1363_FRAME_SIZE);
  xfer_result r;
  if (dev != nullptr)
    ydt1363_set_time(hd, static_cast<uint32_t>(dev->timeout), static_cast<uint32_t>(dev->interval));
  {
    std::lock_guard lk(channel->channel_lock);
    r = ydt1363_tag_write_dev(hd, w, rx.data(), static_cast<int>(rx.size()));
  }
  bool ok = false;
  if (r.rc < 0) {
    PROTO_LOG(LOG_ERR, "ydt1363 write tag error, tag:%s, ret = %d", w->dev_tag_name, r.rc);
  } else {
    uint8_t info[YDT1363_INFO_MAX_BYTES];
    int n = 0;
    // Receiving something is not enough: the answer must be a whole frame with RTN 0, so a command
    // the device refuses is reported as failed.
    ok = ydt1363_parseFrame(rx.data(), r.rc, info, &n) == 0;
    if (ok)
      PROTO_LOG(LOG_INFO, "ydt1363 set command answer normal, set success");
    else
      PROTO_LOG(LOG_ERR, "ydt1363 set command answer error, set fail!!!");
  }
  // Saves the earlier state before either branch below sets the new one.
  if (live != nullptr) live->last_state_code = live->state_code.load();
  if (!ok) {
    vb::tagdb::set_write_state(live, false);
    BUSINESS_LOG(3, DAS_ID_YDT1363_3, w->dev_tag_name, "[数采]: %s 通道写 tag: %s 失败", channel->channel,
                 w->dev_tag_name);
    // The interval pass counts this as one failure toward its limit.
    return -1;
  }
  BUSINESS_LOG(5, DAS_ID_YDT1363_3, w->dev_tag_name, "[数采]: %s 通道写 tag: %s 成功", channel->channel,
               w->dev_tag_name);
  if (dev != nullptr) refresh_online_state(dev);
  vb::tagdb::set_write_state(live, true);
  sync_wtag_read_cache(e.get());
  return 0;
}

int ydt1363_channel(channel_t *channel) {
  auto *hd = static_cast<ydt1363_hd_t *>(ydt1363_proto_init(static_cast<const ydt1363_proto_t *>(channel->proto_ptr)));
  if (!channel_opened(channel, hd, hd != nullptr ? hd->fd : -1, "ydt1363", DAS_ID_YDT1363_1)) return -1;

  std::vector<uint8_t> rx(YDT1363_FRAME_SIZE);
  const int rx_len = static_cast<int>(rx.size());
  int failures = 0;
  while (!stopping()) {
    bool polled;
    pass_end end = pass_end::go_on;
    // Interval blocks have priority: as long as a pass sent a request another follows at once, and
    // only a pass that sent none lets one round-robin block through.
    do {
      polled = false;
      end = interval_pass(hd, channel, rx.data(), rx_len, failures, polled);
    } while (end == pass_end::go_on && polled && !stopping());
    if (end == pass_end::give_up || stopping()) break;
    if (round_robin_block(hd, channel, rx.data(), rx_len, failures) == pass_end::give_up) break;
  }
  // The handle is freed inside close_port, under the bus lock, and must not be used afterwards.
  close_port(channel, [hd] { ydt1363_proto_deinit(hd); });
  return -1;
}
