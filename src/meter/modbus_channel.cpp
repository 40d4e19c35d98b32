#include "meter/modbus_channel.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/codec.h"
#include "logs/business_log.h"
#include "meter/channel_write.h"
#include "meter/frame_copy.h"
#include "meter/meter_sharing.h"
#include "meter/modbus_codec.h"
#include "meter/modbus_transport.h"
#include "meter/proto_dlt645.h"
#include "meter/proto_dlt698.h"
#include "meter/proto_modbus.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "records/records.h"
#include "settings/process.h"
#include "tagdb/channel.h"
#include "tagdb/device.h"
#include "tagdb/dispatch.h"
#include "tagdb/family_support.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace {

// The read buffer holds the largest block a template may declare: 2000
// bits at one byte per bit (125 registers take 250 bytes).
constexpr int kReadBufferBytes = 2000;
constexpr int kMaxFailures = 5;  // the call ends when the count exceeds it
constexpr int kIdleWriteWaitMs = 20;
constexpr int kMaxIdleWaitMs = 1000;

// Results of modbus_proto_read that are the device's configuration, not
// the bus: a unit the library refuses, a function code that is not a read.
constexpr int kBadUnit = -99;
constexpr int kBadFunction = -2;

struct loop_state {
  int failures = 0;
  int frame_gap = -1;
  uint64_t last_read_end = 0;
};

uint32_t unit_of(const device_t *dev) { return vb::tagdb::address_number(dev); }

const char *error_text() { return modbus_strerror(errno); }

// What the channel has said of each device: whether a failure episode runs
// (its first refusal went to the log at ERR, repeats go at DEBUG until the
// device answers again), and whether its answers from unit 0 or 255 were
// noted. Devices live for the process.
struct device_notes {
  bool failing = false;
  bool any_unit_noted = false;
};
std::mutex g_notes_mu;
std::unordered_map<const device_t *, device_notes> g_notes;

// The level of a failure line of the device: ERR the first time of an
// episode, DEBUG after.
int failure_level(const device_t *dev) {
  std::lock_guard lk(g_notes_mu);
  device_notes &n = g_notes[dev];
  const int level = n.failing ? LOG_DEBUG : LOG_ERR;
  n.failing = true;
  return level;
}

// Why the exchange failed, from the library, with the late bytes it dropped
// before the request; "" when it gives none.
std::string refusal_of(modbus_t *ctx) {
  std::string why = modbus_get_refusal(ctx);
  if (const int dropped = modbus_get_dropped(ctx); dropped > 0)
    why += (why.empty() ? "" : "; ") + std::to_string(dropped) + " late bytes dropped before the request";
  return why.empty() ? "no reason given" : why;
}

// An exchange with the device succeeded: its failure episode ends; an
// answer from another unit (0 or 255, which the library takes for any) is
// noted once.
void exchange_ok(modbus_t *ctx, const channel_t *chan, const device_t *dev, uint32_t unit) {
  const int reply_unit = modbus_get_reply_slave(ctx);
  const int dropped = modbus_get_dropped(ctx);
  bool note_unit = false, note_dropped = false;
  {
    std::lock_guard lk(g_notes_mu);
    device_notes &n = g_notes[dev];
    note_dropped = dropped > 0 && n.failing;
    n.failing = false;
    if (reply_unit >= 0 && static_cast<uint32_t>(reply_unit) != unit && !n.any_unit_noted) {
      n.any_unit_noted = true;
      note_unit = true;
    }
  }
  if (note_dropped)
    PROTO_LOG(LOG_NOTICE, "[channel:%s][dev:%s] answers again; %d late bytes dropped before the request",
              chan->channel, dev->no, dropped);
  if (note_unit)
    PROTO_LOG(LOG_NOTICE,
              "[channel:%s][dev:%s] answers requests for unit %u from unit %d: taken (a device that ignores the unit "
              "id)",
              chan->channel, dev->no, unit, reply_unit);
}

// An operating-system error other than a time-out: the transport is gone.
bool is_system_error(int err) { return err > 0 && err < MODBUS_ERROR_BASE && err != ETIMEDOUT; }

bool stopping() { return vb::tagdb::channel_stop_token().stop_requested(); }

// One read of a block under the bus lock, spaced from the last read by the
// device's frame gap.
int read_block(modbus_t *ctx, channel_t *chan, device_t *dev, const modbus_poll_info_t *blk, uint8_t *buf,
               loop_state &st) {
  std::lock_guard lk(chan->channel_lock);
  st.frame_gap = dev->write_gap;
  frame_wgap_delay(st.last_read_end, st.frame_gap);
  const int n = modbus_proto_read(ctx, static_cast<int>(unit_of(dev)), blk->func_code, blk->reg_addr, blk->size, buf);
  st.last_read_end = sysuptime();
  return n;
}

// A device the library cannot address (its unit or a block's function
// code): skipped with its reason, never counted against the bus.
bool refused_by_configuration(channel_t *chan, device_t *dev, const modbus_poll_info_t *blk, int n) {
  if (n != kBadUnit && n != kBadFunction) return false;
  PROTO_LOG(LOG_ERR, "[channel:%s][dev:%s] skipped: %s (unit %u, function code %d)", chan->channel, dev->no,
            n == kBadUnit ? "unit id out of range" : "not a read function code", unit_of(dev), blk->func_code);
  check_online_state(dev);
  return true;
}

// The program-log line of a failed read of the device: the reason by name,
// with the request's function code and address.
void log_read_error(modbus_t *ctx, const channel_t *chan, const device_t *dev, int func_code, int addr, int n,
                    int err, bool round_robin) {
  PROTO_LOG(failure_level(dev),
            "[channel:%s][dev:%s] %smodbus read error(rx_len = %d), ERROR info:%s, errno=%d; function code %d, address "
            "%d: %s",
            chan->channel, dev->no, round_robin ? "" : ":", n, modbus_strerror(err), err, func_code, addr,
            refusal_of(ctx).c_str());
}

// The lines of a failed block read (round_robin: the round-robin block's
// texts); true when it was an operating-system error, which ends the call.
bool read_failed(modbus_t *ctx, channel_t *chan, device_t *dev, const modbus_poll_info_t *blk, int n,
                 bool round_robin) {
  const int err = errno;
  check_online_state(dev);
  log_read_error(ctx, chan, dev, blk->func_code, blk->reg_addr, n, err, round_robin);
  if (round_robin)
    BUSINESS_LOG(3, DAS_ID_MODBUS_3, nullptr, "[数采]: %s 通信失败(无回复数据), 失败原因(%s)", chan->channel,
                 modbus_strerror(err));
  else
    BUSINESS_LOG(3, DAS_ID_MODBUS_3, chan->channel, "[数采]: %s 通信失败, 失败原因(%s)", chan->channel,
                 modbus_strerror(err));
  if (!is_system_error(err)) return false;
  BUSINESS_LOG(3, DAS_ID_MODBUS_3, chan->channel,
               "[数采]: %s 通信出现系统级IO错误, 请检查 物理连接、设备状态、参数配置、设备地址 是否正常", chan->channel);
  return true;
}

enum class pass_end { go_on, end_call };

// The interval blocks of every device that are due; polled is set when a
// block was read.
pass_end interval_pass(modbus_t *ctx, channel_t *chan, uint8_t *buf, loop_state &st, bool shared, RAW_SOCK *raw,
                       bool &polled) {
  check_tag_state(chan);
  const uint64_t now = clock_get_ms();
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    device_t *dev = chan->devs[d];
    for (chunk_interv_t *chunk : dev->chunks_interv) {
      if (stopping()) return pass_end::end_call;
      if (check_write(ctx, chan, 0) < -1) ++st.failures;
      if (now - static_cast<uint64_t>(chunk->last_poll) < chunk->poll_interv) continue;
      chunk->last_poll = static_cast<long long>(now);
      setmodebustimeout(ctx, dev->timeout);
      auto *blk = static_cast<modbus_poll_info_t *>(chunk->chunk_proto_ptr);
      const int n = read_block(ctx, chan, dev, blk, buf, st);
      if (n > 0) {
        BUSINESS_LOG(5, DAS_ID_MODBUS_3, chan->channel, "[数采]: %s 通信正常", chan->channel);
        if (shared && is_shared_meter(dev)) {
          if (get_channel_rx_broadcast_data(chan) != 0) {
            PROTO_LOG(LOG_WARNING, "%s:go to rx broadcast data", chan->channel);
            return pass_end::end_call;
          }
          if (modbus_broadcast(raw, static_cast<int>(unit_of(dev)), blk, buf, n) == 0) {
            BUSINESS_LOG(5, DAS_ID_MODBUS_4, dev->no, "[数采]: 电表(%s) 广播数据正常", dev->no);
          } else {
            PROTO_LOG(LOG_ERR, "modbus broadcast data error");
            BUSINESS_LOG(3, DAS_ID_MODBUS_4, dev->no, "[数采]: 电表(%s) 广播数据失败, 请检查网络状态是否正常", dev->no);
          }
        }
        modbus_update_tags_new(blk, buf, n);
        vb::meter::offer_to_abnormal_log(chan, blk->p_tag.data(), static_cast<int>(blk->p_tag.size()));
        refresh_online_state(dev);
        exchange_ok(ctx, chan, dev, unit_of(dev));
        st.failures = 0;
      } else if (refused_by_configuration(chan, dev, blk, n)) {
        break;  // the device's other blocks wait for the next pass
      } else {
        if (read_failed(ctx, chan, dev, blk, n, false)) return pass_end::end_call;
        ++st.failures;
        if (st.failures > kMaxFailures) return pass_end::end_call;
        polled = true;
        break;  // the device is dropped for the rest of this pass
      }
      if (st.failures > kMaxFailures) return pass_end::end_call;
      polled = true;
    }
  }
  return pass_end::go_on;
}

// One round-robin block, then the cursor moves on.
pass_end round_robin_block(modbus_t *ctx, channel_t *chan, uint8_t *buf, loop_state &st) {
  const int count = static_cast<int>(chan->chunks_nonstop.size());
  if (count == 0) return pass_end::go_on;
  if (chan->chunks_nonstop_index >= count || chan->chunks_nonstop_index < 0) chan->chunks_nonstop_index = 0;
  chunk_nonstop_t *chunk = chan->chunks_nonstop[static_cast<std::size_t>(chan->chunks_nonstop_index)];
  device_t *dev = chunk->dev_ptr;
  auto *blk = static_cast<modbus_poll_info_t *>(chunk->chunk_proto_ptr);
  const int n = read_block(ctx, chan, dev, blk, buf, st);
  if (n > 0) {
    refresh_online_state(dev);
    modbus_update_tags(dev, blk->func_code, blk->reg_addr, buf, n);
    exchange_ok(ctx, chan, dev, unit_of(dev));
    st.failures = 0;
    BUSINESS_LOG(5, DAS_ID_MODBUS_3, chan->channel, "[数采]: %s 通信正常", chan->channel);
  } else if (!refused_by_configuration(chan, dev, blk, n)) {
    if (read_failed(ctx, chan, dev, blk, n, true)) return pass_end::end_call;
    ++st.failures;
  }
  if (st.failures > kMaxFailures) return pass_end::end_call;
  chan->chunks_nonstop_index = (chan->chunks_nonstop_index + 1) % count;
  return pass_end::go_on;
}

// Registers (or bits) a read-back of the rule takes.
int readback_count(const modbus_reg_info_t *rule) { return modbus_value_registers(rule->data_order); }

bool write_only(int func_code) { return func_code == 5 || func_code == 6 || func_code == 16; }

// Reads a written point back into the live tag: 0, or -4.
int read_back(modbus_t *ctx, channel_t *chan, write_list_t *e) {
  tag_t *w = &e->w_tag;
  device_t *dev = w->dev_ptr;
  const auto *rule = static_cast<const modbus_reg_info_t *>(w->proto_ptr);
  uint16_t regs[4] = {};
  uint8_t bits[4] = {};
  const bool is_bits = modbus_func_is_bits(rule->func_code);
  int n;
  {
    std::lock_guard lk(chan->channel_lock);
    n = modbus_proto_read(ctx, static_cast<int>(unit_of(dev)), rule->func_code, rule->reg_addr, readback_count(rule),
                          is_bits ? static_cast<void *>(bits) : static_cast<void *>(regs));
  }
  if (n <= 0) {
    const int err = errno;
    check_online_state(dev);
    log_read_error(ctx, chan, dev, rule->func_code, rule->reg_addr, n, err, false);
    BUSINESS_LOG(3, DAS_ID_MODBUS_6, dev->no, "[数采]: %s 通道 %s 设备回读失败(无回复数据), 失败原因(%s)",
                 chan->channel, dev->no, modbus_strerror(err));
    return -4;
  }
  tag_value_t v{};
  const uint8_t *data = is_bits ? bits : reinterpret_cast<const uint8_t *>(regs);
  if (modbus_decode_point(rule, false, data, n, rule->reg_addr, &v, w->name) == 0)
    proto_set_tag(e->pw_tag, v, clock_get_ms());
  refresh_online_state(dev);
  exchange_ok(ctx, chan, dev, unit_of(dev));
  BUSINESS_LOG(3, DAS_ID_MODBUS_6, dev->no, "[数采]: %s 通道 %s 设备回读正常", chan->channel, dev->no);
  return 0;
}

}  // namespace

void modbus_raw_send_callback(modbus_t *, const uint8_t *frame, int length, void *channel) {
  vb::meter::keep_frame_copy(static_cast<channel_t *>(channel), true, frame, length);
}

void modbus_raw_receive_callback(modbus_t *, const uint8_t *frame, int length, void *channel) {
  vb::meter::keep_frame_copy(static_cast<channel_t *>(channel), false, frame, length);
}

int find_tag_id_by_dev_and_node(device_t *dev, const char *name) {
  if (dev == nullptr || name == nullptr) return -1;
  for (std::size_t i = 1; i < dev->sys_info_tags.size(); ++i)
    if (std::strcmp(dev->sys_info_tags[i]->name, name) == 0) return static_cast<int>(i);
  return -1;
}

int modbus_write_tag(modbus_t *ctx, tag_t *tag) {
  device_t *dev = tag->dev_ptr;
  if (dev == nullptr) return -1;
  // A unit the library refuses must not leave the previous device's unit
  // in place: the write is not made.
  if (modbus_set_slave(ctx, static_cast<int>(unit_of(dev))) != 0) {
    PROTO_LOG(LOG_ERR, "dev:%s, tag:%s not written: unit %u out of range", dev->no, tag->name, unit_of(dev));
    return -1;
  }
  std::lock_guard lk(dev->chan_ptr->channel_lock);
  const auto *rule = static_cast<const modbus_reg_info_t *>(tag->proto_ptr);
  if (rule == nullptr) {
    if (dev->adp != nullptr && dev->adp->handle != nullptr) return dev->adp->handle(tag, ctx);
    return -3;
  }
  uint16_t out[4] = {};
  const int bytes = tag_2_modbus_data(tag, rule, out);
  const int nregs = bytes / 2;
  // The library's reason for a write it sent and that failed; errno stays
  // for the business line after it.
  auto refused = [&] {
    const int err = errno;
    PROTO_LOG(failure_level(dev), "[channel:%s][dev:%s] write of %s failed; function code %d, address %d: %s",
              dev->chan_ptr->channel, dev->no, tag->name, rule->func_code, rule->reg_addr, refusal_of(ctx).c_str());
    errno = err;
  };
  auto extract_error = [&] {
    PROTO_LOG(LOG_ERR, "dev:%s, tag extract error [tag:%s], len = %d", dev->no, tag->name, bytes);
    return -1;
  };
  auto register_result = [&](int rc, int want, int level) {
    if (rc == want) {
      BUSINESS_LOG(level, DAS_ID_MODBUS_7, dev->no, "[数采]: 设备(%s) 写寄存器成功, tag: %s, addr: %d", dev->no,
                   tag->name, rule->reg_addr);
      return 0;
    }
    refused();
    BUSINESS_LOG(3, DAS_ID_MODBUS_7, dev->no, "[数采]: 设备(%s) 写寄存器失败, tag: %s, addr: %d, 错误原因(%s)",
                 dev->no, tag->name, rule->reg_addr, error_text());
    return -1;
  };
  switch (rule->func_code) {
    case 1:
    case 5: {
      if (bytes != 1) return extract_error();
      const int value = out[0] != 0 ? 1 : 0;
      if (modbus_write_bit(ctx, rule->reg_addr, value) == 1) {
        BUSINESS_LOG(5, DAS_ID_MODBUS_7, dev->no, "[数采]: 设备(%s) 写线圈成功, tag: %s, value: %d", dev->no,
                     tag->name, value);
        return 0;
      }
      refused();
      BUSINESS_LOG(3, DAS_ID_MODBUS_7, dev->no, "[数采]: 设备(%s) 写线圈失败, tag: %s, value: %d, 错误原因(%s)",
                   dev->no, tag->name, value, error_text());
      return -1;
    }
    case 3:
      if (bytes < 2) return extract_error();
      if (nregs == 1) return register_result(modbus_write_register(ctx, rule->reg_addr, out[0]), 1, 5);
      return register_result(modbus_write_registers(ctx, rule->reg_addr, nregs, out), nregs, 5);
    case 6:
      if (bytes != 2) return extract_error();
      return register_result(modbus_write_register(ctx, rule->reg_addr, out[0]), 1, 3);
    case 16:
      if (bytes < 2) return extract_error();
      return register_result(modbus_write_registers(ctx, rule->reg_addr, nregs, out), nregs, 3);
    default:
      PROTO_LOG(LOG_ERR, "This funcode(0x%02x) isn't supported write", rule->func_code);
      BUSINESS_LOG(3, DAS_ID_MODBUS_7, nullptr, "[数采]: 功能码 %02x 不支持写", rule->func_code);
      return -1;
  }
}

namespace {

// Carries out the queued writes, the first one already counted off the
// channel's semaphore.
int drain_writes(modbus_t *ctx, channel_t *chan) {
  for (;;) {
    std::unique_ptr<write_list_t> e = get_data_from_list(chan);
    if (!e) {
      PROTO_LOG(LOG_DEBUG, "get data from list is null");
      return -1;
    }
    tag_t *w = &e->w_tag;
    device_t *dev = w->dev_ptr;
    if (dev != nullptr && dev->write_gap > 0) vb::sleep_ms(dev->write_gap, vb::tagdb::channel_stop_token());
    if (!vb::meter::apply_system_write(*e)) {  // a system tag ("ChannelLock") takes effect there
      const int ret = modbus_write_tag(ctx, w);
      if (ret != 0) {
        if (dev != nullptr) check_online_state(dev);
        PROTO_LOG(LOG_ERR, "modbus write tag error, tag:%s, ret = %d", w->dev_tag_name, ret);
        BUSINESS_LOG(3, DAS_ID_MODBUS_5, w->dev_tag_name, "[数采]: %s 通道写tag: %s 失败,", chan->channel,
                     w->dev_tag_name);
        vb::tagdb::set_write_state(e->pw_tag, false);
        return -3;
      }
      BUSINESS_LOG(5, DAS_ID_MODBUS_5, w->dev_tag_name, "[数采]: %s 通道写tag: %s 成功,", chan->channel,
                   w->dev_tag_name);
      if (dev != nullptr && w->proto_ptr != nullptr) exchange_ok(ctx, chan, dev, unit_of(dev));
      const auto *rule = static_cast<const modbus_reg_info_t *>(w->proto_ptr);
      // Acknowledged writes that cannot be read back (write-only codes) and
      // points marked not to fetch take the written value now.
      if (w->no_fetch != 0 || rule == nullptr || write_only(rule->func_code)) {
        sync_wtag_read_cache(e.get());
        vb::tagdb::set_write_state(e->pw_tag, true);
      } else if (read_back(ctx, chan, e.get()) != 0) {
        vb::tagdb::set_write_state(e->pw_tag, false);
        return -4;
      } else {
        vb::tagdb::set_write_state(e->pw_tag, true);
      }
    }
    if (!chan->write_sem.try_wait()) return 0;
  }
}

}  // namespace

int check_write(modbus_t *ctx, channel_t *chan, int wait_ms) {
  if (sem_wait_time(&chan->write_sem, wait_ms / 1000, wait_ms % 1000) != 0) return 0;
  return drain_writes(ctx, chan);
}

namespace {

// Until when (mono ms) the loop waits for a queued write before its next
// pass: the channel's next interval block is due or its first good tag
// turns stale (the pass judges it), at least the usual 20 ms and at most a
// second after the last pass began. A channel with round-robin blocks polls
// one of them every pass, so it waits the 20 ms. A write ends the wait at
// once. The wait ends at that instant, not that long after the wait
// begins: a clock that moved on meanwhile must not carry a due block past
// its time.
uint64_t idle_wait_until(const channel_t *chan, uint64_t pass_at) {
  const uint64_t earliest = pass_at + kIdleWriteWaitMs;
  if (!chan->chunks_nonstop.empty()) return earliest;
  uint64_t due = pass_at + kMaxIdleWaitMs;
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    const chunk_interv_t *b = chan->chunks_interv[i];
    due = std::min(due, static_cast<uint64_t>(b->last_poll) + b->poll_interv);
  }
  if (const int64_t stale_at = chan->quality_due; stale_at >= 0) due = std::min(due, static_cast<uint64_t>(stale_at));
  return std::max(due, earliest);
}

}  // namespace

int modbus_channel(channel_t *chan) {
  auto *proto = static_cast<modbus_proto *>(chan->proto_ptr);
  if (proto == nullptr) {
    PROTO_LOG(LOG_ERR, "[数采]:modbus channel %s has no transport", chan->channel);
    return -2;
  }
  // Only a channel that holds a shared meter needs the group channel. One
  // that cannot have it polls its meters all the same, unshared: a grid
  // meter read twice is better than one read by nobody.
  bool shared = contain_meter(chan) == 1;
  RAW_SOCK *raw = nullptr;
  if (shared) {
    raw = protocol_Init_with_group(get_pcs_ctrl_var()->net_node, get_cnt_id(), chan->channel);
    if (raw == nullptr) {
      PROTO_LOG(LOG_CRIT, "[数采]:creat %s error! its meters are polled without sharing", chan->channel);
      BUSINESS_LOG(3, DAS_ID_MODBUS_1, chan->channel, "[数采]: %s 通道创建失败", chan->channel);
      shared = false;
    } else {
      BUSINESS_LOG(5, DAS_ID_MODBUS_1, chan->channel, "[数采]: %s 通道创建成功", chan->channel);
    }
  }
  modbus_t *ctx = modbus_proto_init(proto);
  if (ctx == nullptr) {
    const int err = errno;
    PROTO_LOG(LOG_ERR, "[数采]:modbus_proto_init error in the channel:[%s], ERROR:%s, errno=%d", chan->channel,
              modbus_strerror(err), err);
    BUSINESS_LOG(3, DAS_ID_MODBUS_2, chan->channel, "[数采]: %s 通道初始化失败, 失败原因(%s)", chan->channel,
                 modbus_strerror(err));
    raw_config_deinit(raw);
    return -2;
  }
  modbus_set_raw_send_callback(ctx, modbus_raw_send_callback, chan);
  modbus_set_raw_receive_callback(ctx, modbus_raw_receive_callback, chan);
  {
    std::lock_guard lk(chan->channel_lock);
    chan->s = get_fd_by_ctx(ctx);
  }
  if (shared) check_broadcast_data_start(chan);
  BUSINESS_LOG(5, DAS_ID_MODBUS_2, chan->channel, "[数采]: %s 通道初始化成功", chan->channel);

  uint8_t buf[kReadBufferBytes] = {};
  loop_state st;
  st.last_read_end = sysuptime() - 10000;
  uint64_t pass_at = clock_get_ms();
  for (;;) {
    if (stopping()) break;
    if (chan->write_sem.wait_until_ms(idle_wait_until(chan, pass_at), vb::tagdb::channel_stop_token()) &&
        drain_writes(ctx, chan) < -1)
      ++st.failures;
    pass_at = clock_get_ms();
    bool polled;
    pass_end end = pass_end::go_on;
    do {
      polled = false;
      end = interval_pass(ctx, chan, buf, st, shared, raw, polled);
    } while (end == pass_end::go_on && polled);
    if (end == pass_end::end_call || stopping()) break;
    if (round_robin_block(ctx, chan, buf, st) == pass_end::end_call) break;
  }

  check_broadcast_data_stop(chan);
  {
    std::lock_guard lk(chan->channel_lock);
    chan->s = -1;
    modbus_proto_deinit(ctx);
  }
  raw_config_deinit(raw);
  vb::meter::drop_frame_copies(chan);
  return -2;
}

void meter_register_channel_functions(void) {
  tagdb_register_protocol_family(modbus_family());
  tagdb_register_protocol_family(dlt645_family());
  tagdb_register_protocol_family(dlt698_family());
}
