/*
 * Lets the cabinets of a group share meter readings over raw network frames, so that one polls and
 * the others take over its data. A watcher thread counts usable payloads from cabinets with a
 * lower MAC address, and the query functions report whether there were any. The receiving task
 * matches each payload to a block of the channel and stores it as if polled, until the channel
 * stops or the sender has been silent too long. The sending side packs a polled block into the
 * same layout. Watcher, counter and log-once flags sit in one state per channel, which its threads
 * share.
 */
#include "meter/meter_sharing.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/readiness.h"
#include "meter/modbus_codec.h"
#include "meter/raw_transport.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "tagdb/dispatch.h"
#include "tagdb/family_support.h"
#include "tagdb/online.h"

namespace {

constexpr int kOpenTries = 5;
// How long a wait for a frame lasts before the stop is looked at again.
constexpr int kSliceMs = 100;
// Two bytes each for index and length, low byte first, and one for the slave address, so the data
// starts at byte 5.
constexpr int kPayloadHead = 5;  // index, length, slave

// What the sharing keeps of one channel. Entries live for the process.
struct share_state {
  // Atomic because the watcher adds to it while other threads read it without mu.
  std::atomic<int> counter{0};  // accepted payloads of lower-addressed cabinets
  vb::NamedWorker watcher;
  std::mutex mu;               // the sets below
  std::set<int> ignored;       // indexes of ignored payloads already logged
  bool start_told = false;     // the channel's start notes were written
  bool receiver_told = false;  // the note on its other devices was written
};

// Guards the map itself, not the contents of the states in it.
std::mutex g_states_mu;
std::unordered_map<const channel_t *, std::unique_ptr<share_state>> g_states;

// The reference stays valid after the lock is released: entries are never erased, and a rehash
// moves the unique_ptr but not the state it owns. The first call for a channel creates its state.
share_state &state_of(const channel_t *chan) {
  std::lock_guard lk(g_states_mu);
  std::unique_ptr<share_state> &s = g_states[chan];
  if (!s) s = std::make_unique<share_state>();
  return *s;
}

std::mutex g_refused_mu;
std::set<std::string> g_refused;  // "<name>#<index>" of blocks refused and logged

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Bits above the low 16 are lost, so callers must keep v at 65535 or less.
void put_le16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8 & 0xFF);
}

bool is_bit_block(const modbus_poll_info_t *blk) { return modbus_func_is_bits(blk->func_code); }

// Only the low byte of the address counts: 257 becomes slave 1.
uint8_t slave_of(const device_t *dev) { return static_cast<uint8_t>(vb::tagdb::address_number(dev) & 0xFF); }

std::string group_name(const channel_t *chan) {
  const char *group = get_cnt_id();
  return std::string(group != nullptr ? group : "") + "-" + chan->channel;
}

RAW_SOCK *open_group(const channel_t *chan) {
  return protocol_Init_with_group(get_pcs_ctrl_var()->net_node, get_cnt_id(), chan->channel);
}

// The source MAC of the frame last received is below the handle's own.
bool from_lower_mac(const RAW_SOCK *raw) {
  // Bytes 6 to 11 of an Ethernet frame are the source address. They are compared from the first
  // byte on, and an equal address is not lower, so a cabinet's own frames do not count. Meaningful
  // only right after a successful receive.
  return std::memcmp(raw->rcv_buffer + 6, raw->smac_hex, 6) < 0;
}

// The blocks of shared meters too long for a frame of the channel's name,
// said once when the channel first starts polling.
void tell_unsharable_blocks(channel_t *chan) {
  const std::string name = group_name(chan);
  // A name of 14 characters leaves 214 - 14 - 5 = 195 data bytes: 97 registers (194 bytes) fit, 98
  // (196 bytes) do not.
  const int room = vb::meter::shared_payload_room(name.size()) - kPayloadHead;
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    const chunk_interv_t *chunk = chan->chunks_interv[i];
    const device_t *dev = chunk->dev_ptr;
    const auto *blk = static_cast<const modbus_poll_info_t *>(chunk->chunk_proto_ptr);
    if (dev == nullptr || blk == nullptr || !is_shared_meter(dev)) continue;
    if (vb::meter::shared_block_bytes(blk) <= room) continue;
    PROTO_LOG(LOG_WARNING,
              "channel %s: block %d of meter %s (%d bytes) is longer than a frame of \"%s\" shares (%d data bytes): "
              "this cabinet decodes it, the others of the group do not get it",
              chan->channel, blk->index, dev->no, vb::meter::shared_block_bytes(blk), name.c_str(), room);
  }
}

// The devices a receiving channel does not poll, said once.
void tell_other_devices(channel_t *chan, share_state &st) {
  {
    // The lock covers just the flag; the text is built and logged without it. The flag is set even
    // if there turns out to be nothing to tell.
    std::lock_guard lk(st.mu);
    if (st.receiver_told) return;
    st.receiver_told = true;
  }
  std::string others;
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    const device_t *dev = chan->devs[d];
    if (is_shared_meter(dev)) continue;
    if (!others.empty()) others += ", ";
    others += dev->no;
  }
  if (others.empty()) return;
  PROTO_LOG(LOG_NOTICE,
            "channel %s: while it takes the shared meter readings of another cabinet it polls none of its other "
            "devices (%s) and holds their writes",
            chan->channel, others.c_str());
}

void tell_table(const channel_t *chan, const std::vector<meter_dev_poll_t> &table) {
  PROTO_LOG(LOG_NOTICE, "found %d meters in channel %s", static_cast<int>(table.size()), chan->channel);
  for (const meter_dev_poll_t &m : table) {
    std::string blocks;
    for (const modbus_poll_info_t *blk : m.poll) blocks += (blocks.empty() ? "" : ",") + std::to_string(blk->index);
    PROTO_LOG(LOG_NOTICE, "meter %s (slave %u): %d interval blocks [%s]", m.dev->no, m.addr, m.poll_num,
              blocks.c_str());
  }
}

// An ignored payload, logged once per channel and index.
void tell_ignored(const channel_t *chan, share_state &st, const uint8_t *payload, int len, const char *why) {
  // A payload under two bytes has no index and is filed as -1, so all such payloads share one log
  // line.
  const int index = len >= 2 ? le16(payload) : -1;
  {
    std::lock_guard lk(st.mu);
    // Keyed by index alone: a second reason for the same index is not logged. The 16-bit index
    // also bounds the size of the set.
    if (!st.ignored.insert(index).second) return;
  }
  PROTO_LOG(LOG_WARNING, "channel %s: shared payload for block %d ignored: %s", chan->channel, index, why);
}

bool stopping() { return vb::tagdb::channel_stop_token().stop_requested(); }

// A frame of the channel received within a slice: 0 with its payload, -1
// when none came (or it was not one of the channel's).
int read_slice(RAW_SOCK *raw, uint8_t *payload, int *len) {
  // A timeout and a failed wait both end as -1, so callers simply loop and look at their stop
  // condition again.
  if (vb::readiness().wait_readable(raw->sock, kSliceMs) <= 0) return -1;
  return read_protocol_data(raw, payload, len);
}

// The watcher's body: counts what a lower-addressed cabinet shares for the
// channel's meters, as the receiver would take it.
void watch(std::stop_token stop, channel_t *chan, share_state *st) {
  // The watcher has a handle and a table of its own, so it shares no receive buffer with the
  // receiving task. It only counts and never stores. The table points into the channel's blocks,
  // which must outlive this thread.
  RAW_SOCK *raw = open_group(chan);
  if (raw == nullptr) {
    PROTO_LOG(LOG_ERR, "raw init error:%s", chan->channel);
    return;
  }
  std::vector<meter_dev_poll_t> table;
  // The result can be ignored: on failure the table is empty, no payload matches, and the counter
  // stays at 0.
  find_modbus_meter_dev_poll(chan, &table);
  uint8_t payload[RAW_PAYLOAD_MAX];
  while (!stop.stop_requested()) {
    int len = 0;
    // The order matters: the address check reads the receive buffer, which holds a new frame only
    // once read_slice has succeeded.
    if (read_slice(raw, payload, &len) != 0 || !from_lower_mac(raw)) continue;
    device_t *dev = nullptr;
    const char *why = nullptr;
    if (vb::meter::shared_payload_block(table, payload, len, &dev, &why) == nullptr) continue;
    const int n = ++st->counter;
    PROTO_LOG(LOG_INFO, "go_rx_broadcast_data:%d", n);
  }
  raw_config_deinit(raw);
}

RAW_SOCK *open_with_tries(const channel_t *chan) {
  for (int i = 0; i < kOpenTries && !stopping(); ++i) {
    // Waits a second before each retry but not before the first try, at most four seconds in five
    // tries. A stop cuts the wait short; nullptr then means stopped rather than failed, which the
    // caller tells apart with stopping().
    if (i > 0 && !vb::clock().sleep_ms(1000, vb::tagdb::channel_stop_token())) break;
    if (RAW_SOCK *raw = open_group(chan)) return raw;
  }
  return nullptr;
}

}  // namespace

const char *get_cnt_id(void) { return get_cabinet_info()->cnt_id; }

bool is_shared_meter(const device_t *dev) {
  return dev != nullptr && dev->is_meter == 1 && dev->dev_child_type != nullptr &&
         (std::strcmp(dev->dev_child_type, "GRID") == 0 || std::strcmp(dev->dev_child_type, "TRAS_LV") == 0);
}

int contain_meter(channel_t *chan) {
  if (chan == nullptr) return 0;
  // Goes by interval blocks, not devices: a shared meter without such a block has nothing to
  // exchange and does not count.
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i)
    if (is_shared_meter(chan->chunks_interv[i]->dev_ptr)) return 1;
  return 0;
}

int find_meter_sum(channel_t *chan, std::vector<meter_dev_poll_t> *table) {
  table->clear();
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    device_t *dev = chan->devs[d];
    // Takes in meters of other child types too; shared_payload_block leaves those out when it
    // matches a payload.
    if (dev->is_meter != 1) continue;
    meter_dev_poll_t m;
    m.addr = slave_of(dev);
    m.dev = dev;
    table->push_back(std::move(m));
  }
  return static_cast<int>(table->size());
}

// The blocks are the meter's own: another device of the same slave
// address (a gateway's PCS) is never written from a meter's payload.
int new_dev_poll(channel_t *chan, meter_dev_poll_t *entry) {
  entry->poll.clear();
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i) {
    const chunk_interv_t *chunk = chan->chunks_interv[i];
    if (chunk->dev_ptr != entry->dev || chunk->chunk_proto_ptr == nullptr) continue;
    // The pointer is borrowed: the block still belongs to the channel, and clearing the entry does
    // not free it.
    entry->poll.push_back(static_cast<modbus_poll_info_t *>(chunk->chunk_proto_ptr));
  }
  entry->poll_num = static_cast<int>(entry->poll.size());
  return entry->poll_num;
}

void delete_dev_poll(meter_dev_poll_t *entry) {
  entry->poll.clear();
  entry->poll.shrink_to_fit();
  entry->poll_num = 0;
}

// Gives the number of meters, -1 for a null argument or a channel without meters, or -2 when
// memory runs out. Given a channel and a table, both failures leave the table empty.
int find_modbus_meter_dev_poll(channel_t *chan, std::vector<meter_dev_poll_t> *table) {
  if (chan == nullptr || table == nullptr) return -1;
  try {
    if (find_meter_sum(chan, table) == 0) return -1;
    for (meter_dev_poll_t &m : *table) new_dev_poll(chan, &m);
  } catch (const std::bad_alloc &) {
    // Memory may run out halfway, so the partly filled table is dropped rather than used.
    table->clear();
    return -2;
  }
  return static_cast<int>(table->size());
}

namespace vb::meter {

// Bits are held one to a byte, registers in two: a size of 10 means 10 bytes for a bit block and
// 20 for a register block.
int shared_block_bytes(const modbus_poll_info_t *blk) { return is_bit_block(blk) ? blk->size : blk->size * 2; }

// Name and payload share one budget, so a longer name leaves less room. A name beyond 214
// characters makes the result negative, and then every block is too long.
int shared_payload_room(std::size_t name_len) {
  constexpr int kNameAndPayload = 214;
  return kNameAndPayload - static_cast<int>(name_len);
}

// out must have room for len + 5 bytes; nothing is checked here, modbus_broadcast compares the
// length with the room first. Block 3 of slave 1 with the single register 0x1234 becomes 03 00 02
// 00 01 34 12.
int shared_payload_build(const modbus_poll_info_t *blk, int slave, const uint8_t *data, int len, uint8_t *out) {
  put_le16(out, static_cast<unsigned>(blk->index));
  put_le16(out + 2, static_cast<unsigned>(len));
  out[4] = static_cast<uint8_t>(slave & 0xFF);
  if (is_bit_block(blk)) {
    std::memcpy(out + kPayloadHead, data, static_cast<std::size_t>(len));
  } else {
    // The data holds the registers as the host keeps them.
    for (int i = 0; i + 1 < len; i += 2) {
      uint16_t reg;
      // Copied instead of read through a uint16_t pointer, since data need not be aligned for one.
      std::memcpy(&reg, data + i, 2);
      put_le16(out + kPayloadHead + i, reg);
    }
    // The loop takes whole pairs, so the last byte of an odd length is carried over as it is.
    if (len % 2 != 0) out[kPayloadHead + len - 1] = data[len - 1];
  }
  return kPayloadHead + len;
}

// On a match *dev is the meter and *why is empty; otherwise *dev is left alone and *why holds the
// reason.
modbus_poll_info_t *shared_payload_block(const std::vector<meter_dev_poll_t> &table, const uint8_t *payload,
                                         int len, device_t **dev, const char **why) {
  const char *ignore = nullptr;
  *why = "";
  if (payload == nullptr || len < kPayloadHead) {
    *why = "shorter than its head";
    return nullptr;
  }
  const int index = le16(payload);
  const int data_len = le16(payload + 2);
  const uint8_t slave = payload[4];
  // Only too little data is refused: 7 bytes carry 2 of data, so a stated length of 3 fails, while
  // extra bytes after the data are accepted.
  if (data_len > len - kPayloadHead) {
    *why = "its data length runs past the payload";
    return nullptr;
  }
  // The reason is replaced as the search gets further, so the one reported comes from the last
  // check reached.
  ignore = "its slave address is no shared meter of the channel";
  for (const meter_dev_poll_t &m : table) {
    if (m.addr != slave || !is_shared_meter(m.dev)) continue;
    ignore = "its index names no interval block of the meter";
    for (modbus_poll_info_t *blk : m.poll) {
      if (blk->index != index) continue;
      if (shared_block_bytes(blk) != data_len) {
        ignore = "its data length is not the block's";
        // Leaves only the block loop: another meter with the same slave address may still have a
        // block that fits.
        break;
      }
      *dev = m.dev;
      return blk;
    }
  }
  *why = ignore;
  return nullptr;
}

// Expects a payload that shared_payload_block has accepted for this block, since the length is
// taken from the head without another check.
int shared_payload_store(modbus_poll_info_t *blk, const uint8_t *payload) {
  const int len = le16(payload + 2);
  const uint8_t *data = payload + kPayloadHead;
  if (is_bit_block(blk)) return modbus_update_tags_new(blk, data, len);
  // Back to registers as the host keeps them, as a poll leaves them.
  uint16_t regs[RAW_PAYLOAD_MAX / 2];
  // The bytes 34 12 become the register value 0x1234 whatever the host's byte order, undoing
  // shared_payload_build.
  for (int i = 0; i < len / 2; ++i) regs[i] = le16(data + 2 * i);
  return modbus_update_tags_new(blk, reinterpret_cast<const uint8_t *>(regs), len);
}

}  // namespace vb::meter

int modbus_broadcast(RAW_SOCK *sock, int slave, modbus_poll_info_t *block, const uint8_t *data, int len) {
  if (sock == nullptr || block == nullptr || data == nullptr || len < 0) return -1;
  const int room = vb::meter::shared_payload_room(sock->channel_name.size());
  if (kPayloadHead + len > room) {
    const std::string key = sock->channel_name + "#" + std::to_string(block->index);
    bool first;
    {
      std::lock_guard lk(g_refused_mu);
      // insert reports whether the key is new: the first refusal of a block is logged as an error,
      // repeats only at debug level, as they may come with each poll.
      first = g_refused.insert(key).second;
    }
    PROTO_LOG(first ? LOG_ERR : LOG_DEBUG,
              "%s: block %d not shared: its %d data bytes exceed the %d a frame of this channel carries",
              sock->channel_name.c_str(), block->index, len, room - kPayloadHead);
    return -1;
  }
  uint8_t payload[RAW_PAYLOAD_MAX];
  const int n = vb::meter::shared_payload_build(block, slave, data, len, payload);
  return send_protocol_data(sock, payload, n);
}

int check_broadcast_data_start(channel_t *chan) {
  if (chan == nullptr) return 0;
  share_state &st = state_of(chan);
  bool tell = false;
  {
    std::lock_guard lk(st.mu);
    tell = !st.start_told;
    st.start_told = true;
  }
  if (tell) tell_unsharable_blocks(chan);
  // The old watcher is stopped before the counter is cleared; the other way round it could still
  // count a payload after the reset.
  st.watcher.stop();
  st.counter = 0;
  try {
    // Keeping a pointer to st is sound because the states are never erased; chan has to outlive
    // the watcher as well.
    st.watcher.start("check_bdcast", [chan, s = &st](std::stop_token stop) { watch(stop, chan, s); });
  } catch (const std::system_error &e) {
    PROTO_LOG(LOG_ERR, "created pthread err[%s]", e.what());
    return -2;
  }
  return 0;
}

int check_broadcast_data_stop(channel_t *chan) {
  if (chan == nullptr) return 0;
  // The counter is left as it is, so get_channel_rx_broadcast_data still gives the watcher's
  // finding until the next start clears it.
  state_of(chan).watcher.stop();
  return 0;
}

int get_channel_rx_broadcast_data(const channel_t *chan) {
  if (chan == nullptr) return 0;
  return state_of(chan).counter > 0 ? 1 : 0;
}

int get_is_rx_broadcast_data(void) {
  // Keeps state_of from adding an entry while the map is walked.
  std::lock_guard lk(g_states_mu);
  for (const auto &[chan, st] : g_states)
    if (st->counter > 0) return 1;
  return 0;
}

// Blocks the calling thread while it receives. 0 means the channel has no shared meter to receive
// for; -1 covers a failed open, a stop and a silent sender alike, so the result does not tell
// these apart.
int net_get_modbus_task(channel_t *chan) {
  if (chan == nullptr || contain_meter(chan) != 1) return 0;
  share_state &st = state_of(chan);
  RAW_SOCK *raw = open_with_tries(chan);
  if (raw == nullptr) {
    if (!stopping())
      PROTO_LOG(LOG_ERR, "channel %s: the group channel \"%s\" cannot be opened on %s: the channel polls its meters",
                chan->channel, group_name(chan).c_str(), get_pcs_ctrl_var()->net_node);
    return -1;
  }
  // Read once, so a changed setting takes effect at the next call.
  const int timeout = get_pcs_ctrl_var()->ch_broadcast_timeout;
  std::vector<meter_dev_poll_t> table;
  // With an empty table each payload is ignored and the silence count ends the loop.
  if (find_modbus_meter_dev_poll(chan, &table) < 0) table.clear();
  tell_table(chan, table);
  tell_other_devices(chan, st);

  int errors = 0;
  uint64_t checked_s = vb::clock().mono_ms() / 1000;
  uint8_t payload[RAW_PAYLOAD_MAX];
  while (!stopping()) {
    int len = 0;
    bool stored = false;
    if (read_slice(raw, payload, &len) == 0 && len > 0) {
      PROTO_LOG(LOG_NOTICE, "poll_index=%d,dev_addr=%d,data_len=%d", len >= 2 ? le16(payload) : -1,
                len >= 5 ? payload[4] : -1, len >= 4 ? le16(payload + 2) : -1);
      device_t *dev = nullptr;
      const char *why = nullptr;
      if (modbus_poll_info_t *blk = vb::meter::shared_payload_block(table, payload, len, &dev, &why)) {
        vb::meter::shared_payload_store(blk, payload);
        refresh_online_state(dev);
        // The count starts again: the poller is silent only from here.
        errors = 0;
        checked_s = vb::clock().mono_ms() / 1000;
        stored = true;
      } else {
        // An ignored payload does not reset the count, so a sender whose blocks do not match ends
        // in the timeout just like a silent one.
        tell_ignored(chan, st, payload, len, why);
      }
      check_tag_state(chan);
    }
    if (stored) continue;
    // Once a second without a payload taken: the meters age, and the
    // receiver gives up once the poller has been silent too long.
    const uint64_t now_s = vb::clock().mono_ms() / 1000;
    // A slice lasts at most 100 ms, so several rounds fall into one second and only the first of
    // them goes on.
    if (now_s == checked_s) continue;
    checked_s = now_s;
    // Meters without interval blocks cannot get a payload, so their online state is not judged by
    // its absence.
    for (meter_dev_poll_t &m : table)
      if (m.poll_num > 0) check_online_state(m.dev);
    check_tag_state(chan);
    // With a timeout of 10 the checks 1 to 10 pass and the eleventh ends the loop.
    if (++errors > timeout) {
      PROTO_LOG(LOG_NOTICE, "channel %s: no shared meter readings for %d s: the channel polls its meters",
                chan->channel, errors);
      break;
    }
  }
  // Reached after a stop as well as after the timeout, so the handle is closed either way.
  for (meter_dev_poll_t &m : table) delete_dev_poll(&m);
  raw_config_deinit(raw);
  return -1;
}
