// The IEC 104 client channel: the connection's course, the interrogations,
// the monitoring values, the commands and their confirmations.
#include "fieldbus/iec104_channel.h"

#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/enums.h"
#include "fieldbus/proto_iec104.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "tagdb/channel.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

using vb::iec104::Asdu;
using vb::iec104::Client;
using vb::iec104::ClientEvent;
using vb::iec104::InfoObject;
using vb::iec104::SendResult;

namespace {

// Holds the thread before it returns -1, so a caller that restarts the channel at once does not
// spin on a bad configuration; a stop request is passed to the sleep.
constexpr int kConfigPauseMs = 5000;
// Shorter than kStateWaitMs, so a connection attempt can succeed or time out before the channel
// function stops waiting for it.
constexpr int64_t kConnectTimeoutMs = 3000;
constexpr uint64_t kStateWaitMs = 5000;
constexpr int kStateStepMs = 1000;
constexpr int kWriteWaitMs = 1000;
// The order of a normal start: no connection, connected without data transfer, and data transfer
// confirmed. Interrogations and writes are made only in kStarted.
constexpr uint16_t kClosed = 0, kOpen = 1, kStarted = 2;

// Results of a write that was sent but not confirmed (the log's ret).
constexpr int kRetRefused = -3;    // negative confirmation
// These codes continue below send_write's -1 and -2, so the ret in the log tells a write that
// could not be sent from one that failed later.
constexpr int kRetNoConfirm = -4;  // no confirmation within the time-out
constexpr int kRetClosed = -5;     // the connection ended first
constexpr int kRetTooMany = -6;    // too many writes awaiting a confirmation

iec104_proto *transport_of(channel_t *channel) {
  return channel != nullptr ? static_cast<iec104_proto *>(channel->proto_ptr) : nullptr;
}

// The event handler changes the state on the engine's thread while the channel thread reads it, so
// both go through connect_lock.
uint16_t read_state(iec104_proto *p) {
  std::lock_guard lk(p->connect_lock);
  return p->connected;
}

void set_state(iec104_proto *p, uint16_t state) {
  std::lock_guard lk(p->connect_lock);
  p->connected = state;
}

// Reads the state every second until done(state) holds, for at most 5 s.
template <class Done>
bool wait_state(iec104_proto *p, Done done, std::stop_token stop) {
  const uint64_t start = clock_get_ms();
  for (;;) {
    // The state is tested before the elapsed time, so a change during the last sleep still counts
    // as success. An already satisfied condition returns without sleeping.
    if (done(read_state(p))) return true;
    if (clock_get_ms() - start >= kStateWaitMs) return false;
    if (!vb::sleep_ms(kStateStepMs, stop)) return false;
  }
}

// The device's common address; false when it has none the ASDU can carry.
bool common_address(const device_t *dev, uint16_t &ca) {
  const auto *a = dev != nullptr ? static_cast<const uint32_t *>(dev->proto_ptr) : nullptr;
  // The ASDU's address field has 16 bits. A larger value is refused rather than cut, since 65537
  // would otherwise address device 1. On false, ca keeps its old value.
  if (a == nullptr || *a > 0xFFFF) return false;
  ca = static_cast<uint16_t>(*a);
  return true;
}

const char *tag_key(const tag_t *tag) { return tag->dev_tag_name[0] != '\0' ? tag->dev_tag_name : tag->name; }

// The failure or success of a queued write (its copy and live tag).
void finish_write(write_list_t *e, int ret) {
  // Each queued write should end here once. It runs on the channel thread for failures to send,
  // time-outs and closing, and on the engine's thread for confirmations, so neither caller holds
  // pending_lock.
  tag_t *live = e->pw_tag;
  if (ret == 0) {
    // The live tag takes over the written value only now, after the station's confirmation, not
    // when the command was sent.
    sync_wtag_read_cache(e);
    vb::tagdb::set_write_state(live, true);
    return;
  }
  if (live != nullptr) {
    // Saved before set_write_state, so last_state_code holds the code as it was before this
    // failure was recorded.
    live->last_state_code = live->state_code.load();
    vb::tagdb::set_write_state(live, false);
  }
  if (e->w_tag.dev_ptr != nullptr) check_online_state(e->w_tag.dev_ptr);
  const char *key = tag_key(&e->w_tag);
  PROTO_LOG(LOG_ERR, "IEC104 write tag error, tag:%s, ret = %d", key, ret);
  BUSINESS_LOG(3, DAS_ID_IEC104_9, key, "[数采]: IEC104 写tag: %s 失败", key);
}

// Fails every awaiting write that pred picks, outside the list's lock.
template <class Pred>
void fail_pending(iec104_proto *p, Pred pred, int ret, const char *why) {
  std::deque<iec104_pending_write> failed;
  {
    // Taking an entry out under the lock decides which thread completes it: once removed here, a
    // confirmation arriving on the engine's thread no longer finds it.
    std::lock_guard lk(p->pending_lock);
    for (auto it = p->pending.begin(); it != p->pending.end();) {
      if (pred(*it)) {
        // The entry is moved out before the erase, which would otherwise destroy the queued write
        // along with it; erase then returns the next element.
        failed.push_back(std::move(*it));
        it = p->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Logging and tag updates happen after the lock is released, so the engine's thread is not held
  // up in match_confirmation meanwhile.
  for (iec104_pending_write &w : failed) {
    PROTO_LOG(LOG_ERR, "IEC104 command type %d, common-addr: %d, ioa: %d: %s", w.type,
              static_cast<int>(w.common_address), w.ioa, why);
    finish_write(w.entry.get(), ret);
  }
}

// A command's activation confirmation (cause 7) or its refusal (P/N set,
// or an unknown type, cause, common address or IOA) completes the oldest
// write awaiting one of its type, common address and IOA.
void match_confirmation(iec104_proto *p, const Asdu &asdu) {
  const bool con = asdu.cause == vb::iec104::kCotActivationCon;
  const bool unknown = asdu.cause >= vb::iec104::kCotUnknownType && asdu.cause <= vb::iec104::kCotUnknownIoa;
  // Other causes, such as the activation termination that may follow a confirmation, are ignored;
  // otherwise they could complete a later write to the same address.
  if ((!con && !unknown) || asdu.objects.empty()) return;
  // Only the first object is compared, since each command sent here concerns one IOA.
  const int ioa = static_cast<int>(asdu.objects.front().ioa);
  std::unique_ptr<write_list_t> done;
  {
    std::lock_guard lk(p->pending_lock);
    for (auto it = p->pending.begin(); it != p->pending.end(); ++it) {
      // New writes are appended at the back, so the first match is the oldest. Two writes to one
      // IOA are thus confirmed in the order they were sent.
      if (it->type != asdu.type || it->common_address != asdu.common_address || it->ioa != ioa) continue;
      done = std::move(it->entry);
      p->pending.erase(it);
      break;
    }
  }
  // No match means the write was already completed, for example by its time-out, or was not sent
  // from this channel; the late answer changes nothing.
  if (!done) return;
  // Success needs both cause 7 and a clear P/N bit. A negative confirmation also has cause 7, so
  // the cause alone is not enough.
  const bool ok = con && !asdu.negative;
  if (!ok)
    PROTO_LOG(LOG_ERR, "IEC104 command refused, type: %d, common-addr: %d, ioa: %d, cause: %d", asdu.type,
              asdu.common_address, ioa, asdu.cause);
  finish_write(done.get(), ok ? 0 : kRetRefused);
}

// The value of one monitoring object; false for the types that carry none.
bool monitored_value(uint8_t type, const InfoObject &o, tag_value_t &v) {
  // Cleared on each call because the caller reuses one variable for all objects of an ASDU; a type
  // left at 1 would mark the next integer as a double.
  v = tag_value_t{};
  switch (type) {
    case vb::iec104::M_SP_NA_1: v.value.to_int = o.on ? 1 : 0; return true;
    case vb::iec104::M_ME_NA_1:
      v.type = 1;
      v.value.to_float = vb::iec104::normalised_to_double(o.value);
      return true;
    case vb::iec104::M_ME_NB_1:
    // The time-tagged types share the branch of the plain ones: the station's time is not used,
    // and the tag gets the local time of arrival.
    case vb::iec104::M_ME_TE_1: v.value.to_int = o.value; return true;
    case vb::iec104::M_ME_NC_1:
    case vb::iec104::M_ME_TF_1:
      v.type = 1;
      v.value.to_float = o.fvalue;
      return true;
    case vb::iec104::M_IT_NA_1: v.value.to_int = o.counter; return true;
    default: return false;
  }
}

// These types come back from the station as answers to commands, so they go to match_confirmation
// and carry no measured value.
bool command_type(uint8_t type) {
  return type == vb::iec104::C_SC_NA_1 || type == vb::iec104::C_SE_NA_1 || type == vb::iec104::C_SE_NB_1 ||
         type == vb::iec104::C_SE_NC_1;
}

// End of initialisation and the answers to interrogations are expected traffic. Without this test
// they would reach the value loop and be logged as invalid types.
bool silent_type(uint8_t type) {
  return type == vb::iec104::M_EI_NA_1 || type == vb::iec104::C_IC_NA_1 || type == vb::iec104::C_CI_NA_1;
}

// Every read-only tag with the IOA in every device of the common address.
void store_value(channel_t *channel, iec104_proto *p, uint16_t ca, int ioa, const tag_value_t &v, uint64_t now) {
  // Devices past TAGDB_MAX_DEVICES are left out, even when the list is longer.
  const std::size_t ndev = channel->devs.size() < TAGDB_MAX_DEVICES ? channel->devs.size() : TAGDB_MAX_DEVICES;
  for (std::size_t d = 0; d < ndev; ++d) {
    device_t *dev = channel->devs[d];
    uint16_t dev_ca = 0;
    if (!common_address(dev, dev_ca) || dev_ca != ca) continue;
    const std::size_t ntag = dev->ro_tags.size();
    for (std::size_t i = 0; i < ntag; ++i) {
      tag_t *tag = dev->ro_tags[i];
      const auto *rule = static_cast<const iec104_reg_info_t *>(tag->proto_ptr);
      // The search goes on after a match, so several tags, also in different devices with the same
      // common address, can take one object's value.
      if (rule == nullptr || rule->ioa_addr != ioa) continue;
      proto_set_tag(tag, v, now);
      // Remembers the tag stored last: its device and its index in that device's ro_tags. With
      // several matches, the last one stays.
      p->last_device = dev;
      p->last_ro_index = static_cast<int>(i);
    }
  }
}

// A command's log text by its outcome: "Failed to create" when the engine
// could not build it, "Failed to write" when it refused to send it.
int command_result(SendResult r, const char *what, int ioa) {
  if (r == SendResult::Accepted) return 0;
  PROTO_LOG(LOG_ERR, "Failed to %s IEC104 %s, addr: %d", r == SendResult::Invalid ? "create" : "write", what, ioa);
  PROTO_LOG(LOG_DEBUG, "IEC104 command not sent: %s", vb::iec104::send_result_name(r));
  return -1;
}

int float_command_result(SendResult r, const char *what, int ioa, float value) {
  if (r == SendResult::Accepted) return 0;
  PROTO_LOG(LOG_ERR, "Failed to %s IEC104 %s, addr: %d, value: %f", r == SendResult::Invalid ? "create" : "write",
            what, ioa, static_cast<double>(value));
  PROTO_LOG(LOG_DEBUG, "IEC104 command not sent: %s", vb::iec104::send_result_name(r));
  return -1;
}

// An IOA the ASDU can carry (others make the engine refuse the command).
uint32_t ioa_field(int ioa) { return ioa < 0 ? UINT32_MAX : static_cast<uint32_t>(ioa); }

// Sends one queued write by its rule: 0 sent, -1 not sent, -2 a type no
// command serves.
int send_write(Client &con, const tag_t &w, const iec104_reg_info_t &rule, uint16_t ca) {
  // The command must suit the tag's own type: single and scaled commands take integer tags, float
  // and normalised ones take the rest. A mismatch returns -1 and nothing is sent.
  const bool is_int = w.data_type == TYPE_TAG_INT;
  switch (rule.ioa_type) {
    case IEC104_TYPE_SINGLE_COMMAND:
      if (!is_int) return -1;
      return iec104_single_cmd(con, rule.ioa_addr, ca, w.write_cache.to_int() != 0 ? 1u : 0u);
    case IEC104_TYPE_SCALED: {
      if (!is_int) return -1;
      // Out of the 16 bits: clamped just outside them, so the command refuses it.
      const int64_t v = w.write_cache.to_int();
      // A plain cast to int would turn 4294967301 into 5 and send it. Clamped to 32768 instead, it
      // fails the range check of iec104_setpoint_cmd and the write ends with -1.
      const int clamped = v < -32769 ? -32769 : v > 32768 ? 32768 : static_cast<int>(v);
      return iec104_setpoint_cmd(con, rule.ioa_addr, ca, clamped);
    }
    case IEC104_TYPE_FLOAT:
      if (is_int) return -1;
      return iec104_setfloat_cmd(con, rule.ioa_addr, ca, static_cast<float>(w.write_cache.to_float()));
    case IEC104_TYPE_NORMALISED:
      if (is_int) return -1;
      return iec104_setfloatn_cmd(con, rule.ioa_addr, ca, static_cast<float>(w.write_cache.to_float()));
    default:
      PROTO_LOG(LOG_ERR, "Error, invalid IEC104 reginfo, type: %d, ioa: %d", rule.ioa_type, rule.ioa_addr);
      BUSINESS_LOG(3, DAS_ID_IEC104_8, nullptr, "[数采]: IOA: %d, %d 不支持的数据类型, 请检查模板协议数据类型是否正确",
                   rule.ioa_addr, rule.ioa_type);
      return -2;
  }
}

}  // namespace

// ---- commands ------------------------------------------------------------------

int iec104_single_cmd(Client &con, int ioa, int caddr, unsigned value) {
  // The cast keeps 16 bits of caddr, so callers must pass an address in that range; send_write
  // passes a uint16_t. A negative IOA becomes UINT32_MAX, which no three-byte IOA can hold.
  return command_result(con.single_command(static_cast<uint16_t>(caddr), ioa_field(ioa), value != 0),
                        "single-command", ioa);
}

int iec104_setpoint_cmd(Client &con, int ioa, int caddr, int value) {
  // Checked before the cast to int16_t below, which would turn 32768 into -32768 and send the
  // opposite extreme.
  if (value < INT16_MIN || value > INT16_MAX) {
    PROTO_LOG(LOG_ERR, "Failed to create IEC104 setpoint-command, addr: %d", ioa);
    PROTO_LOG(LOG_ERR, "IEC104 scaled set-point %d is beyond 16 bits", value);
    return -1;
  }
  return command_result(con.setpoint_scaled(static_cast<uint16_t>(caddr), ioa_field(ioa), static_cast<int16_t>(value)),
                        "setpoint-command", ioa);
}

int iec104_setfloat_cmd(Client &con, int ioa, int caddr, float value) {
  return float_command_result(con.setpoint_float(static_cast<uint16_t>(caddr), ioa_field(ioa), value),
                              "SetpointCommandShort", ioa, value);
}

int iec104_setfloatn_cmd(Client &con, int ioa, int caddr, float value) {
  return float_command_result(con.setpoint_normalised(static_cast<uint16_t>(caddr), ioa_field(ioa), value),
                              "SetpointCommandNormalized", ioa, value);
}

// ---- handlers (engine thread) ----------------------------------------------------

void iec104_ConnectionHandler(void *parameter, Client &, ClientEvent event) {
  iec104_proto *p = transport_of(static_cast<channel_t *>(parameter));
  if (p == nullptr) return;
  const char *word = "unknown";
  {
    std::lock_guard lk(p->connect_lock);
    switch (event) {
      case ClientEvent::Opened: p->connected = kOpen; word = "connected"; break;
      case ClientEvent::Closed: p->connected = kClosed; word = "disconnected"; break;
      case ClientEvent::StartDtCon: p->connected = kStarted; word = "Received STARTDT_CON"; break;
      // Going back to kOpen ends the channel function's inner loop, and its outer loop then asks
      // for data transfer again.
      case ClientEvent::StopDtCon: p->connected = kOpen; word = "Received STOPDT_CON"; break;
      // A failed attempt leaves the state alone. It is still kClosed from the start of the channel
      // function, which ends once its wait runs out.
      case ClientEvent::ConnectFailed: break;
    }
  }
  PROTO_LOG(LOG_ERR, "IEC104 connection handler, event: %s", word);
}

bool iec104_ASDUReceivedHandler(void *parameter, const Asdu &asdu) {
  auto *channel = static_cast<channel_t *>(parameter);
  iec104_proto *p = transport_of(channel);
  if (p == nullptr) return true;
  // Commands are sorted out before anything else, because their answers also contain objects that
  // the value loop would count as invalid.
  if (command_type(asdu.type)) {
    match_confirmation(p, asdu);
    return true;
  }
  if (silent_type(asdu.type)) return true;
  // Read once, so all values of one ASDU carry the same time.
  const uint64_t now = clock_get_ms();
  int invalid = 0;
  tag_value_t v;
  // An unknown type may arrive without decoded objects, so the loop below might not notice it. The
  // count is only compared with zero, so counting an object twice does no harm.
  if (!vb::iec104::known_type(asdu.type)) invalid = asdu.count();
  for (const InfoObject &o : asdu.objects) {
    if (!monitored_value(asdu.type, o, v)) {
      ++invalid;
      continue;
    }
    store_value(channel, p, asdu.common_address, static_cast<int>(o.ioa), v, now);
  }
  if (invalid != 0) PROTO_LOG(LOG_ERR, "Error, invalid IEC104 ASDU type: %d", asdu.type);
  return true;
}

// ---- polls (channel thread) ------------------------------------------------------

int iec104_read_poll(Client &con, chunk_interv_t *chkp, int idx) {
  // Returns -1 when the entry cannot be polled, 0 when it is not due yet and 1 when an
  // interrogation was attempted, also if the engine refused it.
  device_t *dev = chkp->dev_ptr;
  if (dev == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid NULL device at chunks_interv: %d", idx);
    return -1;
  }
  uint16_t ca = 0;
  if (!common_address(dev, ca)) {
    PROTO_LOG(LOG_ERR, "Invalid common address for IEC104 at %d", idx);
    return -1;
  }
  const auto *poll = static_cast<const proto_iec104_poll *>(chkp->chunk_proto_ptr);
  if (poll == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid NULL poll_info at index: %d", idx);
    return -1;
  }
  const uint64_t now = clock_get_ms();
  // With poll_interv 10000 and last_poll 5000, a call at 14000 returns 0 and one at 15000 sends.
  if (now - static_cast<uint64_t>(chkp->last_poll) < chkp->poll_interv) return 0;
  // Set before sending, so a refused interrogation also waits a full interval instead of being
  // repeated on each pass of the channel loop.
  chkp->last_poll = static_cast<long long>(now);
  // A nonzero iec104_id selects the counter interrogation, zero the general station interrogation.
  const SendResult r = poll->iec104_id != 0 ? con.counter_interrogation(ca, vb::iec104::kQccGeneralCounter)
                                            : con.interrogation(ca, vb::iec104::kQoiStation);
  if (r != SendResult::Accepted)
    PROTO_LOG(LOG_ERR, "IEC104 InterrogationCommand has failed: %d, common-addr: %d", static_cast<int>(r), ca);
  // Online follows the link: refreshed at each interrogation of a running
  // data transfer, sent or not.
  refresh_online_state(dev);
  return 1;
}

int iec104_write_poll(Client &con, channel_t *channel, int msec) {
  iec104_proto *p = transport_of(channel);
  // Only the first round waits up to msec; later rounds wait 0 ms, so writes already queued go out
  // in one call, which returns 0 when the semaphore has none left.
  for (int wait = msec;; wait = 0) {
    if (sem_wait_time(&channel->write_sem, wait / 1000, wait % 1000) != 0) return 0;
    // The queue hands over ownership: the entry is freed at the end of the round unless it is
    // moved into the pending list.
    std::unique_ptr<write_list_t> e = get_data_from_list(channel);
    if (!e) {
      PROTO_LOG(LOG_ERR, "get data from list is null");
      return -1;
    }
    const tag_t &w = e->w_tag;
    const auto *rule = static_cast<const iec104_reg_info_t *>(w.proto_ptr);
    if (rule == nullptr) {
      PROTO_LOG(LOG_ERR, "Error, failed to get IEC104 tag reg-info");
      BUSINESS_LOG(3, DAS_ID_IEC104_6, nullptr, "[数采]: 请检查 IEC104 设备寄存器地址是否正确");
      return -1;
    }
    device_t *dev = w.dev_ptr;
    if (dev == nullptr) {
      PROTO_LOG(LOG_ERR, "Error, invalid device pointer for write_tag.");
      BUSINESS_LOG(3, DAS_ID_IEC104_7, nullptr, "[数采]: 请检查 IEC104 设备写寄存器tag是否正确");
      continue;
    }
    uint16_t ca = 0;
    if (!common_address(dev, ca)) {
      PROTO_LOG(LOG_ERR, "Invalid common address for IEC104 device: %p", static_cast<void *>(dev));
      return -1;
    }
    PROTO_LOG(LOG_ERR, "IEC104 data list is [%s.%s(type:%d, double=%f, long=%ld)]", dev->no, w.name, w.data_type,
              w.write_cache.to_float(), static_cast<long>(w.write_cache.to_int()));
    // Stays at this value when the list is full and send_write is not called, which marks the
    // write as not sent.
    int ret = kRetTooMany;
    {
      // Registered before the confirmation can arrive on the engine's thread.
      std::lock_guard lk(p->pending_lock);
      if (p->pending.size() < static_cast<std::size_t>(TAGDB_MAX_PENDING_WRITES)) {
        // The lock is held across the send, so an immediate confirmation waits in
        // match_confirmation until the entry is in the list. The rule's ioa_type is stored for
        // comparison with the reply's ASDU type, so both must use the same numbers.
        ret = send_write(con, w, *rule, ca);
        if (ret == 0)
          p->pending.push_back(iec104_pending_write{std::move(e), rule->ioa_type, ca, rule->ioa_addr,
                                                    clock_get_ms() + static_cast<uint64_t>(iec104_confirm_timeout_ms())});
      }
    }
    // After a successful send the entry belongs to the pending list, and the engine's thread may
    // already have completed and freed it. From here on, w and e may be used only when ret is not
    // 0, while e still owns the entry.
    if (ret == kRetTooMany)
      PROTO_LOG(LOG_ERR, "IEC104 write of %s not sent: %d writes await their confirmation", tag_key(&w),
                TAGDB_MAX_PENDING_WRITES);
    if (ret != 0) finish_write(e.get(), ret);
  }
}

// ---- the channel function --------------------------------------------------------

int iec104_client_channel(channel_t *channel) {
  iec104_proto *p = transport_of(channel);
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  const char *name = channel != nullptr ? channel->channel : "";
  if (p == nullptr || p->iec104_ip.empty() || p->iec104_port == 0) {
    PROTO_LOG(LOG_CRIT, "[数采]:Invalid empty protocol pointer for IEC104: %p", static_cast<void *>(p));
    BUSINESS_LOG(3, DAS_ID_IEC104_1, name, "[数采]: %s 通道配置错误, 请检查 IEC104 IP地址和端口(默认2404)是否配置正确",
                 name);
    vb::sleep_ms(kConfigPauseMs, stop);
    return -1;
  }
  BUSINESS_LOG(3, DAS_ID_IEC104_1, name, "[数采]: %s 通道配置正常", name);
  // Clears the state left by an earlier run. Otherwise the wait after connect could end at once on
  // an old kOpen or kStarted.
  set_state(p, kClosed);

  vb::iec104::ClientSettings settings;
  settings.host = p->iec104_ip;
  settings.port = p->iec104_port;
  settings.link.t0_ms = kConnectTimeoutMs;
  auto con = std::make_unique<Client>(settings);
  // Both handlers are set before connect, so no early event is missed. They keep the plain channel
  // pointer, so the channel must outlive the client.
  con->set_event_handler([channel](Client &c, ClientEvent e) { iec104_ConnectionHandler(channel, c, e); });
  con->set_asdu_handler(
      [channel](Client &, const Asdu &a, std::span<const uint8_t>) { iec104_ASDUReceivedHandler(channel, a); });
  if (!con->connect()) {
    PROTO_LOG(LOG_ERR, "Failed to create IEC104 connection.");
    BUSINESS_LOG(3, DAS_ID_IEC104_2, name, "[数采]: IEC104 %s 通道创建失败", name);
    vb::sleep_ms(kConfigPauseMs, stop);
    return -1;
  }
  BUSINESS_LOG(3, DAS_ID_IEC104_2, name, "[数采]: IEC104 %s 通道创建成功", name);

  // The result is not needed: the loop below reads the state again and ends at once if it is still
  // kClosed.
  wait_state(p, [](uint16_t s) { return s != kClosed; }, stop);
  while (!stop.stop_requested()) {
    const uint16_t state = read_state(p);
    if (state == kClosed) break;
    // Runs again on each outer pass while the link is open but not started, so an unanswered
    // request is repeated after the wait of about 5 s.
    if (state == kOpen) con->start_dt();
    wait_state(p, [](uint16_t s) { return s == kStarted; }, stop);
    // Left as soon as the handler reports another state. The outer loop then tells a stopped
    // transfer, which is started again, from a closed connection, which ends the function.
    while (!stop.stop_requested() && read_state(p) == kStarted) {
      check_tag_state(channel);
      const std::size_t n = channel->chunks_interv.size();
      for (std::size_t i = 0; i < n; ++i) {
        chunk_interv_t *chk = channel->chunks_interv[i];
        if (chk == nullptr) {
          PROTO_LOG(LOG_ERR, "invalid NULL chunks_interv at index: %d", static_cast<int>(i));
          continue;
        }
        iec104_read_poll(*con, chk, static_cast<int>(i));
      }
      // Read after the polls, so deadlines are compared with the current time. A write whose
      // deadline equals now has already expired.
      const uint64_t now = clock_get_ms();
      fail_pending(p, [now](const iec104_pending_write &w) { return w.deadline_ms <= now; }, kRetNoConfirm,
                   "no confirmation in time");
      // This wait of up to 1 s also paces the loop, so poll intervals and confirmation time-outs
      // are kept only to about a second. A result of -1 does not end the loop.
      iec104_write_poll(*con, channel, kWriteWaitMs);
    }
  }
  // The client goes first because its handlers change the state and the pending list; an event
  // arriving after the reset below could leave the state open.
  con->close();
  con.reset();
  set_state(p, kClosed);
  // Writes still waiting can no longer be confirmed, so each is failed here rather than staying in
  // the list for the next connection.
  fail_pending(p, [](const iec104_pending_write &) { return true; }, kRetClosed, "the connection has closed");
  PROTO_LOG(LOG_ERR, "Error, IEC104 connection has closed: %s:%u", p->iec104_ip.c_str(),
            static_cast<unsigned>(p->iec104_port));
  // Also returned on a stop request; -1 is kept for a configuration or connect call that failed.
  return 0;
}
