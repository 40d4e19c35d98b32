/*
 * Polls DL/T 645 meters on a channel, stores their values in tags and re-broadcasts replies to a
 * group, and on the receiving side decodes such group frames into tags. dlt645_channel opens the
 * line and looks for meter addresses, then repeats one queued write, the due interval blocks and
 * one round-robin block until a stop or too many failures. The receiver runs on a worker of its
 * own, matches each frame to a block by identifier and address, and shares dlt645_update_tags with
 * the poller. Bus transactions and the closing of the handle take channel_lock.
 */
#include "meter/dlt645_channel.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <utility>

#include "common/readiness.h"
#include "logs/business_log.h"
#include "meter/dlt645_discovery.h"
#include "meter/dlt_setup.h"
#include "meter/channel_write.h"
#include "meter/frame_copy.h"
#include "meter/meter_passes.h"
#include "meter/line_timing.h"
#include "meter/meter_sharing.h"
#include "meter/modbus_channel.h"
#include "meter/raw_transport.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "settings/process.h"
#include "tagdb/channel.h"
#include "tagdb/device.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace {

constexpr int kMaxFailures = 5;  // the call ends when the count exceeds it
constexpr int kWriteWaitMs = 20;
constexpr int64_t kDiscoveryRetryMs = 30000;
constexpr int kValueBytes = 256;
// One slot for each value that fits the buffer; the invalid flags are indexed by the same slot
// number.
constexpr int kValueSlots = kValueBytes / DLT645_VALUE_SIZE;
constexpr char kShareName[] = "SUBDLT645";
// The receiver: a group frame is awaited for a second, in slices so that a
// stop is seen soon; the group channel is opened again every 10 s.
constexpr int kReceiveMs = 1000;
// A wait of one second is made of ten such slices, with the stop checked before each.
constexpr int kSliceMs = 100;
constexpr int64_t kReopenMs = 10000;

bool stopping() { return vb::meter::channel_stopping(); }

const dlt645_dev_attr *addr_record(const device_t *dev) {
  return static_cast<const dlt645_dev_attr *>(dev->proto_ptr);
}

// The device's meter address as the channel thread polls it (the channel
// thread is the only writer of its devices' records).
const uint8_t *poll_address(const device_t *dev) {
  // Static, so that the pointer returned for a device without a record outlives the call.
  static const uint8_t none[6] = {};
  const dlt645_dev_attr *a = addr_record(dev);
  return a != nullptr ? a->bcd_addr : none;
}

// Applies to interval blocks only; round-robin blocks are re-broadcast whatever the device's type.
// A device without a type is not shared here.
bool rebroadcasts_intervals(const device_t *dev) {
  const char *t = dev->dev_child_type;
  return t != nullptr && (std::strcmp(t, "GRID") == 0 || std::strcmp(t, "TRAS_LV") == 0);
}

// Blocks of a meter that lacks their item, said once each until the item
// answers again.
std::mutex g_abnormal_mu;
// Keyed by device and identifier, so the same missing item on two meters is reported once for
// each.
std::set<std::pair<const device_t *, uint32_t>> g_abnormal;

void abnormal_reply(const channel_t *chan, const device_t *dev, const dlt645_poll_info_t *blk) {
  {
    std::lock_guard lk(g_abnormal_mu);
    // An insert that adds nothing means the warning has already been given. The mutex is released
    // before the logging.
    if (!g_abnormal.insert({dev, blk->data_id}).second) return;
  }
  PROTO_LOG(LOG_WARNING,
            "[channel:%s][dev:%s] the meter answers data_id 0x%08x with an abnormal reply (no such item): the block "
            "gets no values, the other blocks are polled",
            chan->channel, dev->no, blk->data_id);
}

// Called for each good reply; forgetting the pair lets a later abnormal reply be logged again.
void item_answers(const device_t *dev, const dlt645_poll_info_t *blk) {
  std::lock_guard lk(g_abnormal_mu);
  g_abnormal.erase({dev, blk->data_id});
}

// Lives for one call of dlt645_channel, so failures and the discovery time start afresh when the
// channel is opened again.
struct loop_state {
  dlt645_hd_t *hd = nullptr;
  RAW_SOCK *raw = nullptr;  // the group handle, kept in some_ptr
  // Timeouts and round-robin protocol errors add one; a reply with values, or an abnormal one,
  // sets it back to 0. The sixth in a row ends the call.
  int failures = 0;
  uint64_t last_discovery = 0;
};

// One read transaction of the block under the bus lock.
int read_block(channel_t *chan, loop_state &st, device_t *dev, const dlt645_poll_info_t *blk, bool share,
               uint8_t *values, uint8_t *invalid, int *err) {
  // Keeps a device adapter's write frame from landing between this request and its reply.
  std::lock_guard lk(chan->channel_lock);
  // All the devices of the channel share one handle, so the gap has to be set before each read.
  st.hd->frame_gap = dev->write_gap;
  // A null handle, from a block that is not shared or a group that could not be opened, switches
  // off only the re-broadcast; the read itself goes on.
  RAW_SOCK *raw = share ? st.raw : nullptr;
  // Cleared so that an error number left by an earlier call is not blamed on this read.
  // round_robin_block takes 0 as a protocol error and a positive number as a system one.
  errno = 0;
  const int n = dlt645_proto_read(st.hd, poll_address(dev), raw != nullptr ? send_protocol_data_cb : nullptr, raw,
                                  blk, values, kValueBytes, invalid);
  *err = errno;
  return n;
}

void reply_ok(channel_t *chan, loop_state &st, device_t *dev, const dlt645_poll_info_t *blk, const uint8_t *values,
              int n, const uint8_t *invalid) {
  BUSINESS_LOG(5, DAS_ID_DLT645_2, chan->channel, "[数采]: %s 通道回复正常", chan->channel);
  item_answers(dev, blk);
  dlt645_update_tags(dev, blk, values, n, chan, invalid);
  refresh_online_state(dev);
  st.failures = 0;
}

void reply_timeout(channel_t *chan, loop_state &st, device_t *dev) {
  PROTO_LOG(LOG_ERR, "%s:dlt645 read timeout", chan->channel);
  BUSINESS_LOG(3, DAS_ID_DLT645_2, chan->channel, "[数采]: %s 通道回复超时", chan->channel);
  // Counted across the whole channel, not per device: one silent meter can end the call only if no
  // other meter answers in between.
  ++st.failures;
  check_online_state(dev);
}

// The meter answered that it has no such item: the line works.
void reply_abnormal(channel_t *chan, loop_state &st, device_t *dev, const dlt645_poll_info_t *blk) {
  abnormal_reply(chan, dev, blk);
  // Any answer proves that the meter and the line work, so the device stays online and the failure
  // count is cleared even though no value came.
  refresh_online_state(dev);
  st.failures = 0;
}

// Leaves the failure count alone, because the callers differ: an interval block ends the call on
// an error, while a round-robin block may only count it.
void reply_error(channel_t *chan, device_t *dev, int n, int err) {
  PROTO_LOG(LOG_ERR, "%s:dlt645 read error(ret = %d), info:%s, errno:%d", chan->channel, n, std::strerror(err), err);
  BUSINESS_LOG(3, DAS_ID_DLT645_2, chan->channel, "[数采]: %s 通道回复错误, 错误原因(%d)", chan->channel, err);
  check_online_state(dev);
}

// What one read came to. The callers test only for error; the other cases have been booked in the
// failure count by then.
enum class outcome { values, timeout, abnormal, error };

// Polls one block (its reply re-broadcast when share is set) and books
// the outcome; *err is the error number of a failed read.
outcome poll_block(channel_t *chan, loop_state &st, device_t *dev, const dlt645_poll_info_t *blk, bool share,
                   int *err) {
  uint8_t values[kValueBytes] = {};
  uint8_t invalid[kValueSlots] = {};
  const int n = read_block(chan, st, dev, blk, share, values, invalid, err);
  // A positive n is the number of values, 0 is a timeout, DLT645_READ_ABNORMAL is the meter's
  // refusal of the item, and anything else is an error.
  if (n > 0) {
    reply_ok(chan, st, dev, blk, values, n, invalid);
    return outcome::values;
  }
  if (n == 0) {
    reply_timeout(chan, st, dev);
    return outcome::timeout;
  }
  if (n == DLT645_READ_ABNORMAL) {
    reply_abnormal(chan, st, dev, blk);
    return outcome::abnormal;
  }
  reply_error(chan, dev, n, *err);
  return outcome::error;
}

using vb::meter::pass_end;

// The interval blocks that are due, in channel order; polled is set when
// one was read.
pass_end interval_pass(channel_t *chan, loop_state &st, bool &polled) {
  // The shared pass chooses the due blocks, and the two lambdas supply the DL/T 645 part: one
  // serves a queued write without waiting, the other polls a block and says whether the call goes
  // on.
  return vb::meter::interval_pass(
      chan, polled, [&] { dlt645_check_write(st.hd, chan, 0); },
      [&](device_t *dev, const void *proto, const chunk_interv_t *chunk, uint64_t now) {
        const auto *blk = static_cast<const dlt645_poll_info_t *>(proto);
        // Timeout and interval belong to the device while the handle serves them all, so they are
        // set again before each poll.
        dlt645_set_time(st.hd, static_cast<uint32_t>(dev->timeout), static_cast<uint32_t>(dev->interval));
        PROTO_LOG(LOG_DEBUG, "[channel:%s][dev:%s] dlt645 read dev_addr = %s, data_id=0x%08x, interv=%u, cur_ms=%lld",
                  chan->channel, dev->no, dev->addr, blk->data_id, chunk->poll_interv, static_cast<long long>(now));
        int err = 0;
        if (poll_block(chan, st, dev, blk, rebroadcasts_intervals(dev), &err) == outcome::error)
          return pass_end::end_call;
        return st.failures > kMaxFailures ? pass_end::end_call : pass_end::go_on;
      });
}

// One round-robin block (its reply always re-broadcast), then the cursor
// moves on.
pass_end round_robin_block(channel_t *chan, loop_state &st) {
  const chunk_nonstop_t *chunk = vb::meter::next_round_robin(chan);
  if (chunk == nullptr) return pass_end::go_on;
  device_t *dev = chunk->dev_ptr;
  const auto *blk = static_cast<const dlt645_poll_info_t *>(chunk->chunk_proto_ptr);
  PROTO_LOG(LOG_DEBUG, "[channel:%s][dev:%s] dlt645 read dev_addr = %s, data_id=0x%08x", chan->channel, dev->no,
            dev->addr, blk->data_id);
  int err = 0;
  if (poll_block(chan, st, dev, blk, true, &err) == outcome::error) {
    // A system error means the descriptor itself is in trouble, so the call ends and the handle is
    // closed. A reply that was merely wrong counts as one failure, and polling goes on up to the
    // limit.
    if (err > 0) {
      BUSINESS_LOG(3, DAS_ID_DLT645_2, chan->channel,
                   "[数采]: %s 通道出现系统级IO错误, 请检查 物理连接或设备 是否正常", chan->channel);
      return pass_end::end_call;
    }
    BUSINESS_LOG(3, DAS_ID_DLT645_2, chan->channel, "[数采]: %s 通道出现协议错误, 请检查 回复数据 是否正确",
                 chan->channel);
    ++st.failures;
  }
  return st.failures > kMaxFailures ? pass_end::end_call : pass_end::go_on;
}

// The group handle of the channel's re-broadcasts, opened once for the
// process (a failed open is tried again at the next call).
RAW_SOCK *group_handle(channel_t *chan) {
  // some_hold owns the handle and closes it with raw_config_deinit; some_ptr is the plain pointer
  // for quick use. Both belong to the channel, so the group stays open when dlt645_channel returns
  // and is called again.
  if (chan->some_ptr == nullptr) {
    RAW_SOCK *raw = protocol_Init_with_group(get_pcs_ctrl_var()->net_node, get_cnt_id(), kShareName);
    if (raw == nullptr) {
      PROTO_LOG(LOG_WARNING, "creat error!");
      return nullptr;
    }
    chan->some_hold = std::shared_ptr<void>(raw, [](void *p) { raw_config_deinit(static_cast<RAW_SOCK *>(p)); });
    chan->some_ptr = raw;
  }
  return static_cast<RAW_SOCK *>(chan->some_ptr);
}

// The probe timing: the first device's, or the defaults.
void probe_timing(channel_t *chan, dlt645_hd_t *hd) {
  const vb::meter::line_timing t = vb::meter::first_device_timing(chan);
  dlt645_set_time(hd, t.timeout_ms, t.interval_ms);
  if (t.defaults)
    PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr set default time before probe, timeout=2000 interval=20");
  else
    PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr set time before probe, timeout=%u interval=%u", t.timeout_ms,
              t.interval_ms);
}

void discover(channel_t *chan, loop_state &st) {
  dlt645_try_auto_discover_addr(st.hd, chan);
  // Taken after the search, so the retry interval runs from its end and a slow search is not
  // followed at once by another.
  st.last_discovery = clock_get_ms();
}

}  // namespace

int send_protocol_data_cb(dlt645_hd_t *, const uint8_t *frame, int len, void *raw) {
  if (raw == nullptr) return -1;
  return send_protocol_data(static_cast<RAW_SOCK *>(raw), frame, len);
}

// Keeps a copy of each sent frame, and the receive callback below does so for each received one;
// only the flag differs. The user pointer is the channel given at registration.
int dlt645_raw_send_callback(dlt645_hd_t *, const uint8_t *frame, int len, void *channel) {
  vb::meter::keep_frame_copy(static_cast<channel_t *>(channel), true, frame, len);
  return 0;
}

int dlt645_raw_receive_callback(dlt645_hd_t *, const uint8_t *frame, int len, void *channel) {
  vb::meter::keep_frame_copy(static_cast<channel_t *>(channel), false, frame, len);
  return 0;
}

// Goes through the device's read-only and writable tags and stores the value of each one whose
// rule names this block's identifier. A null invalid means that every slot holds a reading, and a
// null chan skips the abnormal log. The result is always 0.
int dlt645_update_tags(device_t *dev, const dlt645_poll_info_t *block, const void *values, int count,
                       channel_t *chan, const uint8_t *invalid) {
  if (dev == nullptr || block == nullptr || values == nullptr) return 0;
  const uint8_t *slots = static_cast<const uint8_t *>(values);
  const uint64_t now = clock_get_ms();
  auto store = [&](tag_t *tag) {
    const auto *rule = static_cast<const dlt645_rw_info_t *>(tag->proto_ptr);
    if (rule == nullptr || rule->data_id != block->data_id) return;
    // A negative count is taken as 0 before the unsigned comparison, where it would otherwise
    // become huge and let every index pass. With a count of 3, index 2 is stored and index 3 only
    // warns.
    if (rule->index >= static_cast<uint32_t>(count < 0 ? 0 : count)) {
      PROTO_LOG(LOG_WARNING, "TAG:%s, index warning, index=%d", tag->dev_tag_name, static_cast<int>(rule->index));
      return;
    }
    if (invalid != nullptr && invalid[rule->index] != 0) return;  // not a reading: the tag keeps its value
    tag_value_t v{};
    const uint8_t *slot = slots + static_cast<std::size_t>(rule->index) * DLT645_VALUE_SIZE;
    // A block with pos 0 holds integers and any other holds floats; the tag's type is set to
    // match. Copying the bytes avoids an unaligned read from the buffer.
    if (block->pos == 0) {
      v.type = 0;
      std::memcpy(&v.value.to_int, slot, sizeof v.value.to_int);
    } else {
      v.type = 1;
      std::memcpy(&v.value.to_float, slot, sizeof v.value.to_float);
    }
    proto_set_tag(tag, v, now);
    if (chan != nullptr) vb::meter::offer_to_abnormal_log(chan, &tag, 1);
  };
  for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) store(dev->ro_tags[i]);
  for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) store(dev->rw_tags[i]);
  return 0;
}

// Serves at most one queued write, waiting up to wait_ms for it. The return value does not tell
// whether the write succeeded: -2 covers no write, a finished one and a failed one alike. The
// outcome goes to the tag through set_write_state.
int dlt645_check_write(dlt645_hd_t *hd, channel_t *chan, int wait_ms) {
  int rc;
  std::unique_ptr<write_list_t> e = vb::meter::next_bus_write(chan, wait_ms, &rc);
  if (!e) return rc;
  tag_t *w = &e->w_tag;
  device_t *dev = w->dev_ptr;
  if (w->proto_ptr != nullptr) {
    PROTO_LOG(LOG_ERR, "%s", std::string(60, '=').c_str());
    PROTO_LOG(LOG_ERR, "dev:%s, tag:%s is read from the meter: DL/T 645 data is never written, write dropped",
              dev != nullptr ? dev->no : "", w->dev_tag_name);
    vb::tagdb::set_write_state(e->pw_tag, false);
    return -2;
  }
  // Stays -3 when the device has no adapter to take the write, which the log line below spells
  // out.
  int ret = -3;
  if (dev != nullptr && dev->adp != nullptr && dev->adp->handle != nullptr) {
    std::lock_guard lk(chan->channel_lock);  // the adapter's frame is a bus transaction
    ret = dev->adp->handle(w, hd);
  }
  if (ret == 0) {
    sync_wtag_read_cache(e.get());
    vb::tagdb::set_write_state(e->pw_tag, true);
  } else {
    PROTO_LOG(LOG_ERR, "dev:%s, write tag error, tag:%s, ret = %d%s", dev != nullptr ? dev->no : "", w->dev_tag_name,
              ret, ret == -3 ? " (no device adapter)" : "");
    vb::tagdb::set_write_state(e->pw_tag, false);
  }
  return -2;
}

// Returns only when the channel stops or fails, and always with -1. The line handle lives for this
// one call, so calling again opens the line anew.
int dlt645_channel(channel_t *chan) {
  const auto *proto = static_cast<const dlt645_proto_t *>(chan->proto_ptr);
  const dlt645_protocal_t ver = chan->proto_type == PROTOCOL_TYPE_DLT645_1997 ? DLT645_1997 : DLT645_2007;
  loop_state st;
  st.hd = dlt645_proto_init(proto, ver);
  if (st.hd == nullptr) {
    PROTO_LOG(LOG_CRIT, "[数采]:dlt645_proto_init error in the channel:[%s]", chan->channel);
    BUSINESS_LOG(3, DAS_ID_DLT645_1, chan->channel, "[数采]: %s 通道初始化失败", chan->channel);
    return -1;
  }
  vb::meter::dlt645_reset_synced(chan);
  st.raw = group_handle(chan);
  dlt645_set_raw_send_callback(st.hd, dlt645_raw_send_callback, chan);
  dlt645_set_raw_receive_callback(st.hd, dlt645_raw_receive_callback, chan);
  {
    // The descriptor is published under the lock and withdrawn the same way before the handle is
    // closed, so whoever holds the lock never finds a closed one in chan->s.
    std::lock_guard lk(chan->channel_lock);
    chan->s = st.hd->fd;
  }
  probe_timing(chan, st.hd);
  discover(chan, st);
  PROTO_LOG(LOG_INFO, "dlt645_proto_init success, in the channel:[%s]", chan->channel);
  BUSINESS_LOG(5, DAS_ID_DLT645_1, chan->channel, "[数采]: %s 通道初始化成功", chan->channel);

  while (!stopping()) {
    // The search is repeated only while some device still lacks an address. Comparing with more
    // than 29999 makes the retry due at exactly 30000 ms.
    if (dlt645_channel_needs_auto_addr(chan) != 0 &&
        clock_get_ms() - st.last_discovery > static_cast<uint64_t>(kDiscoveryRetryMs - 1)) {
      PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr periodic retry, interval_ms=%lld channel=%s",
                static_cast<long long>(kDiscoveryRetryMs), chan->channel);
      discover(chan, st);
    }
    // This wait of up to 20 ms also keeps the loop from spinning when no block is due.
    dlt645_check_write(st.hd, chan, kWriteWaitMs);
    bool polled;
    pass_end end;
    // Interval blocks come first: the pass is repeated for as long as it reads something, and only
    // then does one round-robin block get its turn.
    do {
      polled = false;
      end = interval_pass(chan, st, polled);
    } while (end == pass_end::go_on && polled);
    if (end == pass_end::end_call || stopping()) break;
    if (round_robin_block(chan, st) == pass_end::end_call) break;
  }

  {
    std::lock_guard lk(chan->channel_lock);
    chan->s = -1;
    dlt645_proto_deinit(st.hd);
  }
  // Dropped after the handle is closed, when its callbacks can add no further copies.
  vb::meter::drop_frame_copies(chan);
  return -1;
}

// ---- the receiver of re-broadcast replies ----------------------------------

namespace {

struct receiver_t {
  vb::NamedWorker worker;
};
std::mutex g_receivers_mu;
std::unordered_map<const channel_t *, std::unique_ptr<receiver_t>> g_receivers;

// Either the worker's own stop or that of the whole process ends the receiver.
bool ended(const std::stop_token &own) { return own.stop_requested() || vb::tagdb::process_stopping(); }

// Waits a second for one frame of the group channel: 0 with its payload,
// -1 when none came.
int receive_frame(RAW_SOCK *raw, uint8_t *payload, int *len, const std::stop_token &own) {
  for (int waited = 0; waited < kReceiveMs && !ended(own); waited += kSliceMs) {
    // A timeout and a failed wait both just use up a slice, as does a frame that
    // read_protocol_data refuses.
    if (vb::readiness().wait_readable(raw->sock, kSliceMs) <= 0) continue;
    if (read_protocol_data(raw, payload, len) == 0) return 0;
  }
  return -1;
}

std::string hex_of(const uint8_t *p, int len) {
  std::string out;
  // Room for two digits, the space and the terminator.
  char b[4];
  for (int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x ", p[i]);
    out += b;
  }
  return out;
}

// The identifier a reply frame answers (the 1997 edition's two bytes for
// control 0x81); false when the frame is too short to hold it.
bool frame_data_id(const uint8_t *f, int len, uint32_t *id) {
  // The identifier starts at byte 10: two bytes for control 0x81, which need 12 in all, otherwise
  // four, which need 14. The caller must have checked that byte 8 exists, as take_frame does.
  const int need = f[8] == 0x81 ? 12 : 14;
  if (len < need) return false;
  // DL/T 645 sends data bytes with 0x33 added and the lowest byte first. Bytes 0x43 0xc3 become
  // 0x10 0x90, which is the identifier 0x9010.
  if (f[8] == 0x81) {
    *id = static_cast<uint32_t>(static_cast<uint8_t>(f[11] - 0x33)) << 8 | static_cast<uint8_t>(f[10] - 0x33);
    return true;
  }
  uint8_t b[4];
  // The cast wraps below zero as the encoding requires: 0x32 becomes 0xff. Bytes 33 33 34 33
  // become 00 00 01 00 and, read from the last to the first, the identifier 0x00010000.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(f[10 + i] - 0x33);
  PROTO_LOG(LOG_DEBUG, "ctrl_code hex:%02x %02x %02x %02x", b[0], b[1], b[2], b[3]);
  *id = static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[0];
  return true;
}

// The block of the list that the frame answers: the first with its
// identifier whose device has the frame's meter address, else the first
// with its identifier (whose check then fails); nullptr when none has it.
template <class List>
auto *block_for(const List &list, uint32_t id, const uint8_t *frame) {
  std::remove_cvref_t<decltype(list[0])> first = nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto *chunk = list[i];
    const auto *blk = static_cast<const dlt645_poll_info_t *>(chunk->chunk_proto_ptr);
    if (chunk->dev_ptr == nullptr || blk == nullptr || blk->data_id != id) continue;
    uint8_t addr[6];
    // Works on a copy, because the channel's own thread may be writing the address while this
    // receiver thread reads it.
    vb::meter::dlt645_addr_copy(chunk->dev_ptr, addr);
    // The meter address takes bytes 1 to 6 of the frame, right after the start byte.
    if (std::memcmp(addr, frame + 1, 6) == 0) return chunk;
    if (first == nullptr) first = chunk;
  }
  return first;
}

// Why a shared frame does not decode for the block at addr.
const char *refusal_of(const dlt645_poll_info_t *blk, const uint8_t *frame, int len, const uint8_t addr[6], int n) {
  switch (dlt645_common_check(frame, len, addr)) {
    case 0: break;
    case -1: return "bad start or end byte";
    case -2: return "length does not match its L";
    case -3: return "bad sum";
    case -4: return "abnormal or follow-up reply";
    case -6: return "another meter's address";
    default: return "not a DL/T 645 reply";
  }
  if (dlt645_recv_check(frame, len, addr, blk->data_id) != 0) return "another data identifier";
  return n == -7 ? "no value in it" : "its values do not decode";
}

// Decodes the frame for the block's device.
template <class Chunk>
void decode_for(channel_t *chan, Chunk *chunk, const uint8_t *frame, int len, bool round_robin) {
  device_t *dev = chunk->dev_ptr;
  const auto *blk = static_cast<const dlt645_poll_info_t *>(chunk->chunk_proto_ptr);
  uint8_t addr[6];
  vb::meter::dlt645_addr_copy(dev, addr);
  uint8_t values[kValueBytes] = {};
  uint8_t invalid[kValueSlots] = {};
  const int n = dlt645_analysis(blk, frame, len, addr, values, kValueBytes, invalid);
  if (n > 0) {
    dlt645_update_tags(dev, blk, values, n, chan, invalid);
    refresh_online_state(dev);
    return;
  }
  // A refused frame leaves the tags as they were and gives the device no sign of life; its online
  // state is only checked again.
  const char *why = refusal_of(blk, frame, len, addr, n);
  if (round_robin)
    PROTO_LOG(LOG_ERR, "%s:dlt645 read error(ret = %d), info:%s, errno:%d", dev->no, n, why, 0);
  else
    PROTO_LOG(LOG_NOTICE, "%s:dlt645_analysis error: shared frame refused, %s", dev->no, why);
  check_online_state(dev);
}

void take_frame(channel_t *chan, const uint8_t *frame, int len) {
  PROTO_LOG(LOG_INFO, "dlt read len:%d", len);
  if (len <= 0) return;
  PROTO_LOG(LOG_INFO, "net dlt data:%s", hex_of(frame, len).c_str());
  // Ten bytes are the least that make the control code at byte 8 readable; the identifier's own
  // length is checked in frame_data_id.
  if (len < 10 || frame[0] != 0x68) {
    PROTO_LOG(LOG_WARNING, "channel %s: shared frame of %d bytes ignored: not a DL/T 645 reply", chan->channel, len);
    return;
  }
  PROTO_LOG(LOG_INFO, "head_1997->com.ctrl_code:%02x", frame[8]);
  uint32_t id = 0;
  if (!frame_data_id(frame, len, &id)) {
    PROTO_LOG(LOG_WARNING, "channel %s: shared frame of %d bytes ignored: too short for its data identifier",
              chan->channel, len);
    return;
  }
  PROTO_LOG(LOG_INFO, "ctrl_code:%02x", id);
  // The round-robin list is searched only when no interval block has the identifier.
  if (auto *chunk = block_for(chan->chunks_interv, id, frame)) {
    decode_for(chan, chunk, frame, len, false);
  } else if (auto *rr = block_for(chan->chunks_nonstop, id, frame)) {
    decode_for(chan, rr, frame, len, true);
  } else {
    PROTO_LOG(LOG_INFO, "can't find pr");
  }
}

// Run whenever a second passes without a frame, so that devices whose sender has gone quiet are
// still checked.
void check_all_online(channel_t *chan) {
  for (std::size_t i = 0; i < chan->devs.size(); ++i) check_online_state(chan->devs[i]);
}

void receive_loop(std::stop_token own, channel_t *chan) {
  RAW_SOCK *raw = nullptr;
  while (!ended(own)) {
    raw = protocol_Init_with_group(get_pcs_ctrl_var()->net_node, get_cnt_id(), kShareName);
    if (raw != nullptr) break;
    PROTO_LOG(LOG_ERR, "channel %s: the group channel %s cannot be opened, tried again in 10 s", chan->channel,
              kShareName);
    // The ten seconds are slept one at a time, and each sleep is given the stop token, so a stop
    // need not wait them out.
    for (int64_t slept = 0; slept < kReopenMs && !ended(own); slept += kReceiveMs) vb::clock().sleep_ms(kReceiveMs, own);
  }
  uint8_t payload[RAW_PAYLOAD_MAX];
  while (raw != nullptr && !ended(own)) {
    int len = 0;
    if (receive_frame(raw, payload, &len, own) != 0) {
      check_all_online(chan);
      check_tag_state(chan);
      continue;
    }
    take_frame(chan, payload, len);
    // Runs after each frame as well as after each silent second, so steady traffic does not hold
    // up the tag checks.
    check_tag_state(chan);
  }
  raw_config_deinit(raw);
}

}  // namespace

// Runs the receiver on the calling thread. An empty stop token never asks for a stop, so only the
// end of the process ends this call.
void net_get_dlt_task(channel_t *chan) { receive_loop(std::stop_token{}, chan); }

int dlt645_receiver_start(channel_t *chan) {
  receiver_t *r;
  {
    std::lock_guard lk(g_receivers_mu);
    std::unique_ptr<receiver_t> &slot = g_receivers[chan];
    if (!slot) slot = std::make_unique<receiver_t>();
    // Usable after the mutex is released: the map holds the receiver by pointer and no entry is
    // ever erased, so it does not move when other channels are added.
    r = slot.get();
  }
  return r->worker.start("NetGetDltTask", [chan](std::stop_token stop) { receive_loop(stop, chan); }) ? 0 : -1;
}

void dlt645_receivers_stop(void) {
  // Held while the workers stop. receive_loop never takes this mutex, so only a start made at the
  // same time has to wait.
  std::lock_guard lk(g_receivers_mu);
  for (auto &entry : g_receivers) entry.second->worker.stop();
}
