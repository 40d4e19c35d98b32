/*
 * Runs a request and reply channel whose frames are laid out by the rules of its tags.
 * custom_channel repeats passes over the interval blocks until none is due, then polls one
 * round-robin block, and looks for queued writes along the way. For an exchange the block's buffer
 * is filled from its tags and sent, and the reply is stored into the blocks whose id is the
 * request's with bit 0x80 set. channel_lock is held around each exchange, and loop_state carries
 * the handle, the receive buffer and the failure count between polls.
 */
#include "fieldbus/custom_channel.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/codec.h"
#include "fieldbus/frame_codec.h"
#include "logs/business_log.h"
#include "meter/channel_write.h"
#include "meter/dlt_setup.h"
#include "meter/meter_passes.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/channel.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace fb = vb::fieldbus;
using vb::meter::pass_end;

namespace {

constexpr int kMaxFailures = 5;  // the call ends when the count exceeds it
constexpr int kPassWriteWaitMs = 100;
// A request with id 0x01 is answered under id 0x81. The bit is set by OR, so an id that already
// has it is its own reply id.
constexpr uint32_t kReplyBit = 0x80;

const custom_parser_info_t *rule_of(const tag_t *t) {
  return t != nullptr ? static_cast<const custom_parser_info_t *>(t->proto_ptr) : nullptr;
}

// CRC16_N is inside the range and CRC16_MAX is not. A type in the range other than CRC16_M is
// accepted, but no CRC is computed or checked for it.
bool is_crc_type(int crc) { return crc >= CRC16_N && crc < CRC16_MAX; }

void unsupported_crc(int crc) {
  PROTO_LOG(LOG_ERR, "compute crc16 data error, crc16 type isn't supported, crc16_type = %d", crc);
}

// A queued write holds a copy of the tag, so addresses cannot be compared; the device and the tag
// name identify it instead.
bool same_tag(const tag_t *a, const tag_t *b) {
  return a->dev_ptr == b->dev_ptr && std::strcmp(a->dev_tag_name, b->dev_tag_name) == 0;
}

// The block's bytes as they go out: the tags' pending values (the queued
// copy in place of its live tag), then the CRC.
void prepare_block(proto_custom_poll *poll, const tag_t *written, bool polling) {
  // Fields are encoded in tag order, so where two overlap the later one wins, and bytes that no
  // tag covers keep their earlier content. The position comes from the block's own tag; only the
  // value is taken from the queued copy.
  for (tag_t *t : poll->p_tag) {
    const tag_t *value = written != nullptr && same_tag(t, written) ? written : t;
    const custom_parser_info_t *rule = rule_of(t);
    if (rule == nullptr) continue;
    fb::field_result res = fb::field_result::ok;
    fb::encode_frame_field(fb::frame_field_of(*rule), *value, poll->buff, CUSTOM_POLL_BUFF_SIZE, &res);
    if (res != fb::field_result::type_error) continue;
    PROTO_LOG(LOG_ERR, "write reg type error, [id:%d, index:0x%x, type=%d]", static_cast<int>(rule->id),
              rule->byte_index, rule->data_type);
    if (polling)
      BUSINESS_LOG(3, DAS_ID_CUSTOM_7, t->dev_tag_name, "[数采]: id: %d, %d 不支持的协议数据类型, 请检查模板",
                   static_cast<int>(rule->id), rule->data_type);
  }
  if (poll->crc16 == CRC16_M) {
    // No room for a CRC in fewer than 2 bytes: the block goes out as it is.
    if (poll->len >= 2 && poll->len <= CUSTOM_POLL_BUFF_SIZE) {
      // The CRC is computed after the fields because it covers them. With len 8 it runs over bytes
      // 0 to 5, and a result of 0x1234 puts 0x12 in byte 6 and 0x34 in byte 7.
      const uint16_t crc = crc16_M(poll->buff, static_cast<uint16_t>(poll->len - 2));
      poll->buff[poll->len - 2] = static_cast<uint8_t>(crc >> 8);
      poll->buff[poll->len - 1] = static_cast<uint8_t>(crc);
    }
  } else if (!is_crc_type(poll->crc16)) {
    unsupported_crc(poll->crc16);
  }
}

// Limits the configured length to 0 through the buffer size, so a send does not read past buff.
int block_len(const proto_custom_poll *poll) {
  return poll->len < 0 ? 0 : poll->len > CUSTOM_POLL_BUFF_SIZE ? CUSTOM_POLL_BUFF_SIZE : poll->len;
}

// Set again before each exchange because the blocks of one channel may belong to different
// devices. Without a device the previous timing stays in force.
void set_timing(custom_hd_t *hd, const device_t *dev) {
  if (dev != nullptr)
    custom_set_time(hd, static_cast<uint32_t>(dev->timeout), static_cast<uint32_t>(dev->interval));
}

// Stores the reply into one block: its handler, or the decoder.
void store_into(proto_custom_poll *block, device_t *dev, const uint8_t *data, int len, uint64_t now) {
  // A block with a handler gets the raw reply and bypasses extract_custom_data, including its CRC
  // check and its refresh of the online state, so the refresh is done here.
  if (block->fun != nullptr) {
    block->fun(block, data, len);
    if (dev != nullptr) refresh_online_state(dev);
    return;
  }
  extract_custom_data(block, data, len, now);
}

// Every block in the list with the reply id gets the data, so one reply can feed several blocks.
// It is a template because the interval and round-robin lists hold different chunk types.
template <class List>
void store_reply(List &list, uint32_t reply_id, const uint8_t *data, int len, uint64_t now) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto *block = static_cast<proto_custom_poll *>(list[i]->chunk_proto_ptr);
    if (block != nullptr && block->id == reply_id) store_into(block, list[i]->dev_ptr, data, len, now);
  }
}

// Lives for one call of custom_channel. failures counts failed polls since the last good one;
// writes do not change it. rx is reused by each poll, so a reply has to be stored before the next
// request.
struct loop_state {
  custom_hd_t *hd = nullptr;
  int failures = 0;
  uint8_t rx[CUSTOM_POLL_BUFF_SIZE] = {};
};

// Books one polled exchange (area: the interval or round-robin list's);
// end_call for a system I/O error.
template <class List>
pass_end book_result(channel_t *chan, loop_state &st, List &list, proto_custom_poll *req, device_t *dev,
                     const fb::xfer_result &r, int area) {
  // A positive rc is the reply's length. The reply is stored only into the list the request came
  // from, unlike a write's reply, which is offered to both lists.
  if (r.rc > 0) {
    BUSINESS_LOG(5, area, chan->channel, "[数采]: %s 通道回复正常", chan->channel);
    store_reply(list, req->id | kReplyBit, st.rx, r.rc, clock_get_ms());
    refresh_online_state(dev);
    st.failures = 0;
    return pass_end::go_on;
  }
  if (r.rc == 0) {
    PROTO_LOG(LOG_ERR, "%s:custom read timeout", chan->channel);
    BUSINESS_LOG(3, area, chan->channel, "[数采]: %s 通道通信超时", chan->channel);
    ++st.failures;
    check_online_state(dev);
    return pass_end::go_on;
  }
  const char *why = std::strerror(r.err);
  PROTO_LOG(LOG_ERR, "%s:custom read error(ret = %d), info:%s, errno:%d", chan->channel, r.rc, why, r.err);
  BUSINESS_LOG(3, area, chan->channel, "[数采]: %s 通道回复错误, 错误原因(%s)", chan->channel, why);
  check_online_state(dev);
  // An I/O failure ends the call at once, whatever the count; a protocol error or a timeout only
  // adds one to it.
  if (r.io_failed()) {
    BUSINESS_LOG(3, area, chan->channel, "[数采]: %s 通道出现系统级IO错误, 请检查 物理连接或设备 是否正常",
                 chan->channel);
    return pass_end::end_call;
  }
  BUSINESS_LOG(3, area, chan->channel, "[数采]: %s 通道出现协议错误, 请检查 回复数据 是否正确", chan->channel);
  ++st.failures;
  return pass_end::go_on;
}

template <class List>
pass_end poll_request(channel_t *chan, loop_state &st, List &list, proto_custom_poll *req, device_t *dev, int area) {
  set_timing(st.hd, dev);
  fb::xfer_result r;
  {
    // Only the exchange itself is under the lock; decoding and logging happen after it is
    // released.
    std::lock_guard lk(chan->channel_lock);
    r = custom_proto_read(st.hd, req, st.rx, sizeof st.rx);
  }
  if (book_result(chan, st, list, req, dev, r, area) == pass_end::end_call) return pass_end::end_call;
  // Five failures in a row are tolerated and the sixth ends the call.
  return st.failures > kMaxFailures ? pass_end::end_call : pass_end::go_on;
}

// The interval blocks once over; polled is set when a request went out.
pass_end interval_pass(channel_t *chan, loop_state &st, bool &polled) {
  check_tag_state(chan);
  custom_channel_check_write(st.hd, chan, kPassWriteWaitMs);
  // Read once, so all blocks of the pass are measured against the same moment, and last_poll
  // records that moment rather than the end of the exchange. A slow reply therefore does not push
  // the next poll back.
  const uint64_t now = clock_get_ms();
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    if (vb::meter::channel_stopping()) return pass_end::end_call;
    // Looked at again before each block, with no wait, so that a queued write need not sit through
    // the whole pass.
    custom_channel_check_write(st.hd, chan, 0);
    chunk_interv_t *chunk = chan->chunks_interv[i];
    auto *req = static_cast<proto_custom_poll *>(chunk->chunk_proto_ptr);
    // A block with loop_tx 0 is not requested; it is filled through store_reply when its id
    // matches. A device is required because the poll uses its timing and updates its online state.
    if (req == nullptr || req->loop_tx == 0 || chunk->dev_ptr == nullptr) continue;
    // With last_poll 5000 and poll_interv 1000 the block is skipped at 5999 and polled at 6000.
    if (now - static_cast<uint64_t>(chunk->last_poll) < chunk->poll_interv) continue;
    chunk->last_poll = static_cast<long long>(now);
    polled = true;
    if (poll_request(chan, st, chan->chunks_interv, req, chunk->dev_ptr, DAS_ID_CUSTOM_2) == pass_end::end_call)
      return pass_end::end_call;
  }
  return pass_end::go_on;
}

// Handles at most one block per call, so the interval blocks are looked at again between two
// round-robin requests.
pass_end round_robin_block(channel_t *chan, loop_state &st) {
  const chunk_nonstop_t *chunk = vb::meter::next_round_robin(chan);
  if (chunk == nullptr) return pass_end::go_on;
  auto *req = static_cast<proto_custom_poll *>(chunk->chunk_proto_ptr);
  if (req->loop_tx == 0) return pass_end::go_on;  // a reply block: passed over
  return poll_request(chan, st, chan->chunks_nonstop, req, chunk->dev_ptr, DAS_ID_CUSTOM_3);
}

// Shaped like a failed exchange, so callers need no separate case: a write without a block is
// booked as a failed write.
fb::xfer_result no_block() { return {.rc = -1, .status = fb::xfer_status::io_error, .err = EINVAL, .bytes = 0}; }

}  // namespace

namespace vb::fieldbus {

proto_custom_poll *custom_tag_block(const tag_t *tag) {
  if (tag == nullptr || tag->chan_ptr == nullptr || tag->poll_list_num < 0) return nullptr;
  const channel_t *chan = tag->chan_ptr;
  // Negative indexes were refused above; converted to an unsigned type they would become huge
  // values.
  const auto i = static_cast<std::size_t>(tag->poll_list_num);
  switch (static_cast<unsigned char>(tag->poll_list_type)) {
    case 0:
      return i < chan->chunks_interv.size() ? static_cast<proto_custom_poll *>(chan->chunks_interv[i]->chunk_proto_ptr)
                                            : nullptr;
    case 1:
      return i < chan->chunks_nonstop.size()
                 ? static_cast<proto_custom_poll *>(chan->chunks_nonstop[i]->chunk_proto_ptr)
                 : nullptr;
    default: return nullptr;
  }
}

}  // namespace vb::fieldbus

fb::xfer_result custom_proto_read(custom_hd_t *hd, proto_custom_poll *poll, uint8_t *rx_buff, int rx_buff_len) {
  if (poll == nullptr) return no_block();
  // Rebuilt at each poll, so the request carries the tags' present values and a matching CRC.
  prepare_block(poll, nullptr, true);
  return custom_read(hd, poll->buff, block_len(poll), rx_buff, rx_buff_len);
}

// Returns -1 for a null argument or a refused reply, and no tag is changed then. Otherwise it
// returns 0, even when some tags have an unsupported type, since one bad rule does not stop the
// rest.
int extract_custom_data(proto_custom_poll *poll, const uint8_t *buff, int rx_len, uint64_t cur_ms) {
  if (poll == nullptr || buff == nullptr) return -1;
  // Done before the CRC check, so a device whose reply is damaged still counts as having answered.
  if (!poll->p_tag.empty() && poll->p_tag[0]->dev_ptr != nullptr) refresh_online_state(poll->p_tag[0]->dev_ptr);
  bool refused = false;
  if (poll->crc16 == CRC16_M) {
    refused = modbus_data_check_crc(buff, rx_len) != 0;
  } else if (!is_crc_type(poll->crc16)) {
    unsupported_crc(poll->crc16);
    BUSINESS_LOG(3, DAS_ID_CUSTOM_5, nullptr, "[数采]: %d 不支持的检验类型, 请检查模板", poll->crc16);
    refused = true;
  }
  if (refused) {
    // Only for the log: the last two bytes, high byte first, or 0 when the reply is too short to
    // hold them.
    const unsigned got = rx_len >= 2 ? static_cast<unsigned>(buff[rx_len - 2] << 8 | buff[rx_len - 1]) : 0;
    PROTO_LOG(LOG_ERR, "modbus crc error 0x%x", got);
    return -1;
  }
  // The CRC closes a CRC16-M reply: no value lies in it.
  const int data_len = poll->crc16 == CRC16_M ? rx_len - 2 : rx_len;
  for (tag_t *t : poll->p_tag) {
    const custom_parser_info_t *rule = rule_of(t);
    if (rule == nullptr) continue;
    const fb::field_result res = fb::decode_frame_tag(fb::frame_field_of(*rule), buff, data_len, t, cur_ms);
    if (res != fb::field_result::type_error) continue;
    PROTO_LOG(LOG_ERR, "extract data error, date type isn't supported, data_type = %d, tag=%s, id:%d, index:%d",
              rule->data_type, t->dev_tag_name, static_cast<int>(rule->id), rule->byte_index);
    BUSINESS_LOG(3, DAS_ID_CUSTOM_6, nullptr, "[数采]: id: %d, tag: %s, %d 不支持的协议数据类型, 请检查模板",
                 static_cast<int>(rule->id), t->dev_tag_name, rule->data_type);
  }
  return 0;
}

// Takes no lock itself; custom_channel_check_write holds channel_lock around it. *p_id is set
// before the exchange and stays untouched when the tag has no block.
fb::xfer_result custom_tag_write_dev(custom_hd_t *hd, tag_t *w_tag, uint32_t *p_id, uint8_t *rx_buff,
                                     int rx_buff_len) {
  proto_custom_poll *block = fb::custom_tag_block(w_tag);
  if (block == nullptr) {
    PROTO_LOG(LOG_ERR, "custom write: tag %s has no request block", w_tag != nullptr ? w_tag->dev_tag_name : "");
    return no_block();
  }
  // The whole block goes out, not just the written field: the other tags contribute their live
  // values, and w_tag stands in for its own live tag.
  prepare_block(block, w_tag, false);
  if (p_id != nullptr) *p_id = block->id | kReplyBit;
  return custom_write(hd, block->buff, block_len(block), rx_buff, rx_buff_len);
}

// Returns -1 only when no entry came and next_bus_write reported -1. A write that fails on the bus
// gives 0, since its outcome is recorded on the live tag.
int custom_channel_check_write(custom_hd_t *hd, channel_t *chan, int time_out) {
  int rc = 0;
  std::unique_ptr<write_list_t> e = vb::meter::next_bus_write(chan, time_out, &rc);
  // Nothing queued after a wake-up is normal (writes to one tag coalesce):
  // not a failure of the bus.
  if (!e) return rc == -1 ? -1 : 0;
  // w points into the entry owned by e, so it is valid only until this function returns; e->pw_tag
  // is the live tag that receives the outcome.
  tag_t *w = &e->w_tag;
  device_t *dev = w->dev_ptr;
  PROTO_LOG(LOG_INFO, "get data from list is [%s.%s(type:%d, double=%f, long=%ld)]", dev != nullptr ? dev->no : "",
            w->name, w->data_type, w->write_cache.to_float(), static_cast<long>(w->write_cache.to_int()));
  set_timing(hd, dev);
  uint8_t rx[CUSTOM_POLL_BUFF_SIZE] = {};
  uint32_t reply_id = 0;
  fb::xfer_result r;
  {
    std::lock_guard lk(chan->channel_lock);
    r = custom_tag_write_dev(hd, w, &reply_id, rx, sizeof rx);
  }
  if (r.rc < 0) {
    PROTO_LOG(LOG_ERR, "custom write tag error, tag:%s, ret = %d, errno:%d", w->dev_tag_name, r.rc, r.err);
    BUSINESS_LOG(3, DAS_ID_CUSTOM_4, w->dev_tag_name, "[数采]: %s 通道写 tag: %s 失败", chan->channel, w->name);
    // Copied before set_write_state is called, here and on the success path, so the order of the
    // two lines matters if that call changes the state code.
    e->pw_tag->last_state_code = e->pw_tag->state_code.load();
    vb::tagdb::set_write_state(e->pw_tag, false);
    return 0;
  }
  BUSINESS_LOG(5, DAS_ID_CUSTOM_4, w->dev_tag_name, "[数采]: %s 通道写 tag: %s 成功", chan->channel, w->name);
  const uint64_t now = clock_get_ms();
  // The block that answers may lie in either list, whichever one the request block is in, so both
  // are searched.
  store_reply(chan->chunks_nonstop, reply_id, rx, r.rc, now);
  store_reply(chan->chunks_interv, reply_id, rx, r.rc, now);
  if (dev != nullptr) refresh_online_state(dev);
  sync_wtag_read_cache(e.get());
  e->pw_tag->last_state_code = e->pw_tag->state_code.load();
  vb::tagdb::set_write_state(e->pw_tag, true);
  return 0;
}

// Returns -1 on each way out, whether initialization failed, a stop was asked for or the bus
// failed, so the result does not tell these apart.
int custom_channel(channel_t *chan) {
  loop_state st;
  st.hd = static_cast<custom_hd_t *>(custom_proto_init(static_cast<const custom_proto_t *>(chan->proto_ptr)));
  if (st.hd == nullptr) {
    PROTO_LOG(LOG_CRIT, "[数采]:custom_proto_init error in the channel:[%s]", chan->channel);
    BUSINESS_LOG(3, DAS_ID_CUSTOM_1, chan->channel, "[数采]: %s 通道初始化失败", chan->channel);
    return -1;
  }
  {
    // Publishes the descriptor under the lock that the exchanges use, so a borrower of the port
    // sees either no port or one that is ready.
    std::lock_guard lk(chan->channel_lock);
    chan->s = st.hd->fd;
  }
  PROTO_LOG(LOG_INFO, "custom_proto_init success, in the channel:[%s]", chan->channel);
  BUSINESS_LOG(5, DAS_ID_CUSTOM_1, chan->channel, "[数采]: %s 通道初始化成功", chan->channel);

  while (!vb::meter::channel_stopping()) {
    bool polled;
    pass_end end;
    // Passes repeat while at least one request went out, so a round-robin block gets its turn only
    // after a pass in which no interval block was due.
    do {
      polled = false;
      end = interval_pass(chan, st, polled);
    } while (end == pass_end::go_on && polled);
    // The stop is tested again here so that no further round-robin request starts after it.
    if (end == pass_end::end_call || vb::meter::channel_stopping()) break;
    if (round_robin_block(chan, st) == pass_end::end_call) break;
  }

  {
    // Others that borrow the port see it gone before it closes.
    std::lock_guard lk(chan->channel_lock);
    chan->s = -1;
    custom_proto_deinit(st.hd);
  }
  return -1;
}
