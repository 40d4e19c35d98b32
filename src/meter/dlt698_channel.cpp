/*
 * Runs one DL/T 698.45 channel: opens the transport, polls the meters' blocks, stores the values
 * in tags and hands queued writes to the device's adapter. Each turn of dlt698_channel takes a
 * queued write, repeats the interval pass until it polls nothing, then reads one round-robin
 * block. Both kinds of read go through poll_block, which holds the channel lock for the exchange
 * and books the result in loop_state. A stop request, a line error or too many failures in a row
 * ends the loop; the handle is then released, and the call returns -1 however it ended.
 */
#include "meter/dlt698_channel.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "logs/business_log.h"
#include "meter/dlt_setup.h"
#include "meter/channel_write.h"
#include "meter/frame_copy.h"
#include "meter/meter_passes.h"
#include "meter/line_timing.h"
#include "meter/modbus_channel.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/channel.h"
#include "tagdb/device.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace {

constexpr int kMaxFailures = 5;  // the call ends when the count exceeds it
constexpr int kWriteWaitMs = 20;
// Size of the value buffer in poll_block, also passed to the read as the room it may fill.
constexpr int kValueBytes = 512;

bool stopping() { return vb::meter::channel_stopping(); }

const dlt698_addr_t *address_of(const device_t *dev) {
  // Stands in for a device without an address record, so the read gets a valid pointer to an
  // all-zero address instead of NULL.
  static const dlt698_addr_t none{};
  const auto *a = static_cast<const dlt698_dev_attr *>(dev->proto_ptr);
  return a != nullptr ? &a->addr : &none;
}

uint32_t oad_number(const dlt698_oad_t &o) {
  // Packs the three fields into one number: oi 0x0010, attr 2, index 0 gives 0x00100200, the form
  // used as key and in the log.
  return static_cast<uint32_t>(o.oi) << 16 | static_cast<uint32_t>(o.attr) << 8 | o.index;
}

// The key of the channel's "start of a query" line: its own, so that the
// status lines under the channel's key do not make it repeat.
std::string query_key(const channel_t *chan) { return std::string(chan->channel) + ":query"; }

// Blocks whose object the meter does not have, said once each until it
// answers again.
std::mutex g_dar_mu;
std::set<std::pair<std::string, uint32_t>> g_dar;  // (channel/device, OAD)

std::string dar_key(const channel_t *chan, const device_t *dev) {
  return std::string(chan->channel) + "/" + dev->no;
}

void dar_reply(const channel_t *chan, const device_t *dev, const dlt698_poll_info_t *blk) {
  {
    std::lock_guard lk(g_dar_mu);
    // insert reports false when the pair is already there, so a block that keeps answering with a
    // DAR is logged once. The lock is released before the log line is written.
    if (!g_dar.insert({dar_key(chan, dev), oad_number(blk->oad)}).second) return;
  }
  PROTO_LOG(LOG_WARNING,
            "[channel:%s][dev:%s] the meter answers oad 0x%08x with a DAR (no such object): the block gets no "
            "values, the other blocks are polled",
            chan->channel, dev->no, oad_number(blk->oad));
}

void object_answers(const channel_t *chan, const device_t *dev, const dlt698_poll_info_t *blk) {
  std::lock_guard lk(g_dar_mu);
  // Erasing a pair that is not there does nothing, so this can run after every good read. Once
  // erased, the next DAR of that block is logged again.
  g_dar.erase({dar_key(chan, dev), oad_number(blk->oad)});
}

struct loop_state {
  dlt698_hd_t *hd = nullptr;
  // Failures since the last answer; values and a DAR both set it back to 0.
  int failures = 0;
};

// With values and dar the meter answered. A timeout is already counted in poll_block, whereas an
// error is not: the caller decides whether it ends the call or counts as a failure.
enum class outcome { values, timeout, dar, error };

// One read transaction of the block under the bus lock, and its booking;
// *err is the error number of a failed read.
outcome poll_block(channel_t *chan, loop_state &st, device_t *dev, const dlt698_poll_info_t *blk, bool interval,
                   int *err) {
  uint8_t values[kValueBytes] = {};
  int dar = 0;
  int n;
  {
    std::lock_guard lk(chan->channel_lock);
    // Set before each read because the devices of a channel share the handle but may differ in
    // their gap.
    st.hd->frame_gap = dev->write_gap;
    if (interval)
      BUSINESS_LOG(3, DAS_ID_DLT698_1, query_key(chan).c_str(), "[数采]: %s 通道开始查询数据", chan->channel);
    // Cleared so that an error number left by an earlier call is not taken for the cause of this
    // read's failure; it is saved right after, before logging can change it.
    errno = 0;
    n = dlt698_proto_read(st.hd, address_of(dev), nullptr, nullptr, blk, values, kValueBytes, &dar);
    *err = errno;
  }
  if (n > 0) {
    BUSINESS_LOG(interval ? 3 : 5, DAS_ID_DLT698_1, chan->channel, "[数采]: %s 通道回复正常", chan->channel);
    object_answers(chan, dev, blk);
    dlt698_update_tags(dev, blk, values, n, chan);
    refresh_online_state(dev);
    st.failures = 0;
    return outcome::values;
  }
  // The same code without a DAR is no proof that the object is missing and falls through to the
  // error branch.
  if (n == DLT698_READ_NO_VALUES && dar != 0) {
    // The meter answered: the line works, the object is not there.
    dar_reply(chan, dev, blk);
    refresh_online_state(dev);
    st.failures = 0;
    return outcome::dar;
  }
  if (n == 0) {
    BUSINESS_LOG(3, DAS_ID_DLT698_1, chan->channel, "[数采]: %s 通道回复超时", chan->channel);
    PROTO_LOG(LOG_ERR, "%s:dlt698 read timeout", chan->channel);
    ++st.failures;
    check_online_state(dev);
    return outcome::timeout;
  }
  BUSINESS_LOG(3, DAS_ID_DLT698_1, chan->channel, "[数采]: %s 通道回复错误, 错误原因(%d)", chan->channel, *err);
  PROTO_LOG(LOG_ERR, "%s:dlt698 read error(ret = %d), info:%s, errno:%d", chan->channel, n, std::strerror(*err),
            *err);
  check_online_state(dev);
  return outcome::error;
}

using vb::meter::pass_end;

pass_end interval_pass(channel_t *chan, loop_state &st, bool &polled) {
  return vb::meter::interval_pass(
      chan, polled, [&] { dlt698_check_write(st.hd, chan, 0); },
      [&](device_t *dev, const void *proto, const chunk_interv_t *chunk, uint64_t now) {
        const auto *blk = static_cast<const dlt698_poll_info_t *>(proto);
        // The handle's timing is set for this device before its block is read, and stays in force
        // for later round-robin reads.
        dlt698_set_time(st.hd, static_cast<uint32_t>(dev->timeout), static_cast<uint32_t>(dev->interval));
        PROTO_LOG(LOG_DEBUG,
                  "[channel:%s][dev:%s] dlt698 read dev_addr = %s, oad=0x%04x%02x%02x, interv=%u, cur_ms=%lld",
                  chan->channel, dev->no, dev->addr, blk->oad.oi, blk->oad.attr, blk->oad.index, chunk->poll_interv,
                  static_cast<long long>(now));
        int err = 0;
        // Any error ends the call here, whatever its error number; round_robin_block ends it at
        // once just for operating-system errors.
        if (poll_block(chan, st, dev, blk, true, &err) == outcome::error) return pass_end::end_call;
        // The comparison is >, so five failures in a row are tolerated and the sixth ends the
        // call.
        return st.failures > kMaxFailures ? pass_end::end_call : pass_end::go_on;
      });
}

pass_end round_robin_block(channel_t *chan, loop_state &st) {
  const chunk_nonstop_t *chunk = vb::meter::next_round_robin(chan);
  // With no round-robin block to read the loop simply goes on.
  if (chunk == nullptr) return pass_end::go_on;
  device_t *dev = chunk->dev_ptr;
  const auto *blk = static_cast<const dlt698_poll_info_t *>(chunk->chunk_proto_ptr);
  PROTO_LOG(LOG_DEBUG, "[channel:%s][dev:%s] dlt698 read dev_addr = %s, oad=0x%04x%02x%02x", chan->channel, dev->no,
            dev->addr, blk->oad.oi, blk->oad.attr, blk->oad.index);
  int err = 0;
  if (poll_block(chan, st, dev, blk, false, &err) == outcome::error) {
    if (err > 0) return pass_end::end_call;  // an operating-system error: the line is gone
    // An error without an error number, such as a refused reply, counts like a timeout. The
    // timeout itself was counted in poll_block and must not be counted again here.
    ++st.failures;
  }
  return st.failures > kMaxFailures ? pass_end::end_call : pass_end::go_on;
}

}  // namespace

int dlt698_raw_send_callback(dlt698_hd_t *, const uint8_t *frame, int len, void *channel) {
  // The context must be the channel_t registered in dlt698_channel; the flag is true for a sent
  // frame and false for a received one.
  vb::meter::keep_frame_copy(static_cast<channel_t *>(channel), true, frame, len);
  return 0;
}

int dlt698_raw_receive_callback(dlt698_hd_t *, const uint8_t *frame, int len, void *channel) {
  vb::meter::keep_frame_copy(static_cast<channel_t *>(channel), false, frame, len);
  return 0;
}

int dlt698_update_tags(device_t *dev, const dlt698_poll_info_t *block, const void *values, int count,
                       channel_t *chan) {
  if (dev == nullptr || block == nullptr || values == nullptr) return 0;
  const auto *slots = static_cast<const uint8_t *>(values);
  const uint64_t now = clock_get_ms();
  // Applied to every tag of the device: those with the block's OAD take the slot named by their
  // index, so several tags can draw on one reply.
  auto store = [&](tag_t *tag) {
    const auto *rule = static_cast<const dlt698_rw_info_t *>(tag->proto_ptr);
    if (rule == nullptr || !dlt698_oad_equal(&rule->oad, &block->oad)) return;
    // A negative count is raised to 0 first; cast directly, -1 would become 4294967295 and let
    // every index through. With a count of 3, indexes 0 to 2 pass.
    if (rule->index >= static_cast<uint32_t>(count < 0 ? 0 : count)) {
      PROTO_LOG(LOG_WARNING, "TAG:%s, index warning, index=%u", tag->dev_tag_name, rule->index);
      return;
    }
    tag_value_t v{};
    const uint8_t *slot = slots + static_cast<std::size_t>(rule->index) * DLT698_VALUE_SIZE;
    // The block's pos, not the tag, decides how the slot is read: as a floating-point value above
    // 0, otherwise as an integer. The bytes are copied with memcpy because the buffer is a plain
    // byte array.
    if (block->pos > 0) {
      v.type = 1;
      std::memcpy(&v.value.to_float, slot, sizeof v.value.to_float);
    } else {
      v.type = 0;
      std::memcpy(&v.value.to_int, slot, sizeof v.value.to_int);
    }
    proto_set_tag(tag, v, now);
    if (chan != nullptr) vb::meter::offer_to_abnormal_log(chan, &tag, 1);
    if (v.type == 1 && chan != nullptr)
      BUSINESS_LOG(5, DAS_ID_DLT698_1, tag->dev_tag_name, "[数采]: tag=%s, value=%.2f, index=%u, it_sum=%d",
                   tag->dev_tag_name, v.value.to_float, rule->index, count);
  };
  for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) store(dev->ro_tags[i]);
  for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) store(dev->rw_tags[i]);
  return 0;
}

int dlt698_check_write(dlt698_hd_t *hd, channel_t *chan, int wait_ms) {
  int rc;
  std::unique_ptr<write_list_t> e = vb::meter::next_bus_write(chan, wait_ms, &rc);
  // Nothing was taken from the queue, so the caller gets the code next_bus_write left in rc. Once
  // an entry is taken the result is -2, whether the write worked or not.
  if (!e) return rc;
  tag_t *w = &e->w_tag;
  device_t *dev = w->dev_ptr;
  if (dev == nullptr || dev->adp == nullptr || dev->adp->handle == nullptr) return -2;  // dropped
  int ret;
  {
    // The same lock as in poll_block, so a write and a read do not mix on the bus.
    std::lock_guard lk(chan->channel_lock);
    ret = dev->adp->handle(w, hd);
  }
  if (ret == 0) {
    // The read cache follows the written value just on success; after a failure it is left as it
    // was.
    sync_wtag_read_cache(e.get());
    vb::tagdb::set_write_state(e->pw_tag, true);
  } else {
    PROTO_LOG(LOG_ERR, "dev:%s, write tag error, tag:%s, ret = %d (DL/T 698.45 meters are read only)", dev->no,
              w->dev_tag_name, ret);
    vb::tagdb::set_write_state(e->pw_tag, false);
  }
  return -2;
}

int dlt698_channel(channel_t *chan) {
  loop_state st;
  st.hd = dlt698_proto_init(static_cast<const dlt698_proto_t *>(chan->proto_ptr));
  if (st.hd == nullptr) {
    PROTO_LOG(LOG_CRIT, "[数采]:dlt698_proto_init error in the channel:[%s]", chan->channel);
    BUSINESS_LOG(3, DAS_ID_DLT698_1, chan->channel, "[数采]: %s 通道初始化失败", chan->channel);
    return -1;
  }
  // Both callbacks are registered before the first read, with the channel as their context.
  dlt698_set_raw_send_callback(st.hd, dlt698_raw_send_callback, chan);
  dlt698_set_raw_receive_callback(st.hd, dlt698_raw_receive_callback, chan);
  {
    std::lock_guard lk(chan->channel_lock);
    // Publishes the descriptor under the channel lock; it is taken back under the same lock at the
    // end.
    chan->s = st.hd->fd;
  }
  // Round-robin blocks read with the timing last set by an interval block:
  // until one has, with the first device's.
  const vb::meter::line_timing t = vb::meter::first_device_timing(chan);
  dlt698_set_time(st.hd, t.timeout_ms, t.interval_ms);
  PROTO_LOG(LOG_INFO, "dlt698_proto_init success, in the channel:[%s]", chan->channel);
  BUSINESS_LOG(5, DAS_ID_DLT698_1, chan->channel, "[数采]: %s 通道初始化成功", chan->channel);

  while (!stopping()) {
    // Writes come first in each turn, with a wait of up to 20 ms; during the interval pass they
    // are checked with a wait of 0.
    dlt698_check_write(st.hd, chan, kWriteWaitMs);
    bool polled;
    pass_end end;
    do {
      polled = false;
      // Repeated while a pass polled something, so due interval blocks go ahead of round-robin
      // ones.
      end = interval_pass(chan, st, polled);
    } while (end == pass_end::go_on && polled);
    if (end == pass_end::end_call || stopping()) break;
    // One block per turn, so a long round-robin list does not keep writes and interval blocks
    // waiting.
    if (round_robin_block(chan, st) == pass_end::end_call) break;
  }

  {
    std::lock_guard lk(chan->channel_lock);
    // Reset before the handle is released and under the same lock, so code that reads chan->s
    // under the lock does not find the descriptor of a released handle.
    chan->s = -1;
    dlt698_proto_deinit(st.hd);
  }
  // Done after the handle is gone, when its callbacks can no longer add copies.
  vb::meter::drop_frame_copies(chan);
  return -1;
}
