#include "group/cabinet_broadcast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "common/json.h"
#include "group/lc_discovery.h"
#include "group/wire_fields.h"
#include "meter/meter_sharing.h"
#include "meter/raw_transport.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"

namespace {

constexpr int64_t kRetryMs = 10000;  // a channel that would not open
constexpr uint64_t kFreshMs = 2000;  // a peer counts this long after its last record
constexpr std::size_t kItemMax = 63; // one item of get_all_ems_sn

struct peer_t {
  discover_message_info_t rec;
  int64_t timestamp;  // var_info: wall-clock second of the last reception
  uint64_t seen_ms;   // monotonic, of the last reception
};

struct raw_closer {
  void operator()(RAW_SOCK *raw) const { raw_config_deinit(raw); }
};
using raw_ptr = std::unique_ptr<RAW_SOCK, raw_closer>;

struct state_t {
  std::shared_mutex setdata_rwlock;  // built, self, raw
  bool built = false;
  discover_message_info_t self{};
  RAW_SOCK *raw = nullptr;  // the thread's open channel; nullptr while closed

  std::mutex table_lock;
  std::map<std::string, peer_t> g_discover_hash;
  vb::Episode table_full;
  vb::Episode not_a_number;  // the records dropped for a value that is no number

  std::shared_mutex total_rwlock;
  total_info_t total_info{};

  std::atomic<void (*)(int)> g_fire_cb{nullptr};
  vb::NamedWorker worker;
};

state_t &st() {
  static state_t s;
  return s;
}

// ---- the wire ----

using vb::group::wire::copy_field;
using vb::group::wire::shown;

void put_i32(uint8_t *p, int32_t v) { vb::group::wire::put_u32(p, static_cast<uint32_t>(v)); }
int32_t get_i32(const uint8_t *p) { return static_cast<int32_t>(vb::group::wire::get_u32(p)); }
void put_f32(uint8_t *p, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  vb::group::wire::put_u32(p, u);
}
float get_f32(const uint8_t *p) {
  const uint32_t u = vb::group::wire::get_u32(p);
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}
template <std::size_t N>
void put_text(uint8_t *p, const char (&text)[N]) {
  vb::group::wire::put_text(p, N, text);
}
template <std::size_t N>
void get_text(const uint8_t *p, char (&out)[N]) {
  vb::group::wire::get_text(p, N, out);
}


// ---- the peers ----

bool fresh(const peer_t &p, uint64_t now) { return now - p.seen_ms <= kFreshMs; }

// The oldest entry that no longer counts, or end.
std::map<std::string, peer_t>::iterator oldest_stale(std::map<std::string, peer_t> &table, uint64_t now) {
  auto oldest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it)
    if (!fresh(it->second, now) && (oldest == table.end() || it->second.seen_ms < oldest->second.seen_ms))
      oldest = it;
  return oldest;
}

void store(const uint8_t *buf, std::size_t len) {
  state_t &s = st();
  peer_t peer{};
  if (!vb::group::bc_unpack_record(buf, len, peer.rec)) return;
  // A power or SOC that is no number would reach the sums the strategies
  // add to their own measurement: such a record is no record.
  const discover_message_info_t &r = peer.rec;
  for (float v : {r.pcs_val, r.pcs_a_val, r.pcs_b_val, r.pcs_c_val, r.soc}) {
    if (std::isfinite(v)) continue;
    if (s.not_a_number.begin())
      EMS_LOG(LOG_ERR, "discover record of %s dropped: a power or SOC that is not a number", shown(r.sn).c_str());
    return;
  }
  s.not_a_number.end();
  // The weights and limits keep the sense the strategies and the microgrid
  // engine give them, whatever a sender put there: K3 and the SOC weigh
  // nothing below 0 (the SOC at most 100), a discharge limit allows no
  // charge and a charge limit (negative) no discharge. A value past its
  // bound counts as the bound: a negative weight or a limit of the wrong
  // sign would raise this cabinet's share or its power limit.
  peer.rec.K3 = std::max(peer.rec.K3, 0);
  peer.rec.soc = std::clamp(peer.rec.soc, 0.0f, 100.0f);
  peer.rec.dischargeMaxPower = std::max(peer.rec.dischargeMaxPower, 0);
  peer.rec.chargeMaxPower = std::min(peer.rec.chargeMaxPower, 0);
  peer.seen_ms = vb::clock().mono_ms();
  peer.timestamp = vb::epoch_s();
  const std::string sn = peer.rec.sn;
  std::lock_guard lk(s.table_lock);
  auto it = s.g_discover_hash.find(sn);
  if (it == s.g_discover_hash.end()) {
    // A full table gives the place of a cabinet that went silent.
    if (static_cast<int>(s.g_discover_hash.size()) >= vb::group::group_peer_max()) {
      const auto stale = oldest_stale(s.g_discover_hash, peer.seen_ms);
      if (stale == s.g_discover_hash.end()) {
        if (s.table_full.begin())
          EMS_LOG(LOG_ERR, "discover table full (%d cabinets): the record of %s dropped, and every new one until a cabinet goes silent",
                  vb::group::group_peer_max(), shown(sn.c_str()).c_str());
        return;
      }
      s.g_discover_hash.erase(stale);
    }
    s.table_full.end();
    it = s.g_discover_hash.emplace(sn, peer_t{}).first;
    PROTO_LOG(LOG_NOTICE, "find new dev :%s!", shown(sn.c_str()).c_str());
  }
  it->second = peer;
}

void recompute() {
  state_t &s = st();
  char own_lpid[sizeof cabinet_info_tm::cnt_id_l];
  cabinet_info_copy_text(get_cabinet_info()->cnt_id_l, own_lpid, sizeof own_lpid);
  const uint64_t now = vb::clock().mono_ms();
  total_info_t t{};
  // The integer sums of up to the table's bound of records, without overflow.
  int64_t k3_sum = 0, low_k3_sum = 0, discharge_sum = 0, charge_sum = 0;
  {
    std::lock_guard lk(s.table_lock);
    for (const auto &[sn, p] : s.g_discover_hash) {
      const discover_message_info_t &r = p.rec;
      if (!fresh(p, now)) {
        EMS_LOG(LOG_INFO, "take sn :%s fire:%d  this value is invalid [time now:%ld -> old:%ld]!!",
                shown(sn.c_str()).c_str(), r.fire, static_cast<long>(vb::epoch_s()), static_cast<long>(p.timestamp));
        continue;
      }
      EMS_LOG(LOG_ERR, "take sn :%s fire:%d pcs_val:%.2f a:%.2f b:%.2f c:%.2f valid!!", shown(sn.c_str()).c_str(),
              r.fire, r.pcs_val, r.pcs_a_val, r.pcs_b_val, r.pcs_c_val);
      ++t.num;
      if (r.fire != 0) ++t.fire;
      t.pcs_val += r.pcs_val;
      t.pcs_a_val += r.pcs_a_val;
      t.pcs_b_val += r.pcs_b_val;
      t.pcs_c_val += r.pcs_c_val;
      k3_sum += r.K3;
      // The products in single precision, summed in double, as every
      // cabinet of the group forms them.
      const float k3 = static_cast<float>(r.K3);
      if (r.sys_sta == 0 && r.pro_dischar == 0) {
        t.soc_mul += static_cast<double>(r.soc * k3);
        discharge_sum += r.dischargeMaxPower;
        ++t.d_act_num;
      }
      if (r.sys_sta == 0 && r.pro_char == 0) {
        t.used_soc_mul += static_cast<double>((100.0f - r.soc) * k3);
        charge_sum += r.chargeMaxPower;
        ++t.c_act_num;
      }
      if (std::strcmp(r.LPID, own_lpid) == 0) {
        t.pcs_low_power += r.pcs_val;
        ++t.low_num;
        low_k3_sum += r.K3;
      }
    }
  }
  const auto saturated = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  t.ex_acc_val = saturated(k3_sum);
  t.Lkvl = saturated(low_k3_sum);
  t.dischargeMaxPower = saturated(discharge_sum);
  t.chargeMaxPower = saturated(charge_sum);
  {
    std::unique_lock lk(s.total_rwlock);
    s.total_info = t;
  }
  if (void (*cb)(int) = s.g_fire_cb.load()) cb(t.fire);
}

// The own record with fire as its fire byte, and out at once while the
// channel is open; the caller holds setdata_rwlock for writing, from the
// fire byte to the send.
void send_with_fire_locked(state_t &s, int fire) {
  s.self.fire = static_cast<uint8_t>(fire & 0xFF);
  if (s.raw == nullptr) return;
  uint8_t out[DISCOVER_RECORD_LEN];
  vb::group::bc_pack_record(s.self, out);
  send_protocol_data(s.raw, out, static_cast<int>(sizeof out));
}

// The periodic send: the fire byte from "EMS.Fire".
void send_own() {
  state_t &s = st();
  const int fire = dev_get_dev_tag_int("EMS", "Fire");
  std::unique_lock lk(s.setdata_rwlock);
  if (!s.built || s.raw == nullptr) return;
  send_with_fire_locked(s, fire);
  EMS_LOG(LOG_INFO, "send discover msg time:%ld", static_cast<long>(vb::epoch_s()));
}

void publish(RAW_SOCK *raw) {
  state_t &s = st();
  std::unique_lock lk(s.setdata_rwlock);
  s.raw = raw;
}

void run(std::stop_token stop) {
  const std::string ifname = get_pcs_ctrl_var()->net_node;
  char group[sizeof cabinet_info_tm::cnt_id];
  raw_ptr raw;
  while (!stop.stop_requested()) {
    cabinet_info_copy_text(get_cnt_id(), group, sizeof group);
    raw.reset(protocol_Init_with_group(ifname.c_str(), group, DISCOVER_CHANNEL));
    if (raw) break;
    if (!vb::sleep_ms(kRetryMs, stop)) return;
  }
  if (!raw) return;
  publish(raw.get());
  uint64_t sent_s = UINT64_MAX;
  uint8_t buf[RAW_PAYLOAD_MAX];
  while (!stop.stop_requested()) {
    std::memset(buf, 0, sizeof buf);
    int len = 0;
    if (read_protocol_data(raw.get(), buf, &len) == 0 && len > 0) store(buf, static_cast<std::size_t>(len));
    recompute();
    const uint64_t now_s = vb::clock().mono_ms() / 1000;
    if (now_s != sent_s) {
      sent_s = now_s;
      send_own();
    }
  }
  publish(nullptr);
}

// The totals as the getters see them.
total_info_t totals() {
  state_t &s = st();
  std::shared_lock lk(s.total_rwlock);
  return s.total_info;
}

// The own serial number: the record's, or the board's before the record is built.
std::string own_sn() {
  state_t &s = st();
  {
    std::shared_lock lk(s.setdata_rwlock);
    if (s.built) return s.self.sn;
  }
  char sn[32] = {};
  if (get_board_sn(sn) != 0) sn[0] = '\0';
  return sn;
}

// One item "\"<sn>\",", the text escaped for the JSON array the caller
// builds (a serial number from the wire may hold a quote or a backslash)
// and cut, a whole escape at a time, to keep the item within kItemMax.
int append_item(brelox_buff *buf, const std::string &sn) {
  std::string item = "\"";
  for (char c : sn) {
    const std::string e = vb::json_escape(std::string_view(&c, 1));
    if (item.size() + e.size() + 2 > kItemMax) break;
    item += e;
  }
  item += "\",";
  return lbuff_append(buf, item.data(), static_cast<int>(item.size()));
}

}  // namespace

// ---- the wire form ----

namespace vb::group {

void bc_pack_record(const discover_message_info_t &r, uint8_t out[DISCOVER_RECORD_LEN]) {
  put_text(out, r.sn);
  put_i32(out + 32, r.capacity);
  put_i32(out + 36, r.power);
  out[40] = r.fire;
  put_i32(out + 41, r.K3);
  put_i32(out + 45, r.status);
  put_f32(out + 49, r.pcs_val);
  put_f32(out + 53, r.pcs_a_val);
  put_f32(out + 57, r.pcs_b_val);
  put_f32(out + 61, r.pcs_c_val);
  put_text(out + 65, r.LPID);
  put_f32(out + 129, r.soc);
  put_i32(out + 133, r.sys_sta);
  put_i32(out + 137, r.pro_char);
  put_i32(out + 141, r.pro_dischar);
  put_i32(out + 145, r.chargeMaxPower);
  put_i32(out + 149, r.dischargeMaxPower);
}

bool bc_unpack_record(const uint8_t *p, std::size_t len, discover_message_info_t &r) {
  r = discover_message_info_t{};
  if (p == nullptr || len == 0) return false;
  uint8_t in[DISCOVER_RECORD_LEN] = {};
  std::memcpy(in, p, len < sizeof in ? len : sizeof in);
  get_text(in, r.sn);
  r.capacity = get_i32(in + 32);
  r.power = get_i32(in + 36);
  r.fire = in[40];
  r.K3 = get_i32(in + 41);
  r.status = get_i32(in + 45);
  r.pcs_val = get_f32(in + 49);
  r.pcs_a_val = get_f32(in + 53);
  r.pcs_b_val = get_f32(in + 57);
  r.pcs_c_val = get_f32(in + 61);
  get_text(in + 65, r.LPID);
  r.chargeMaxPower = get_i32(in + 145);
  r.dischargeMaxPower = get_i32(in + 149);
  // Older senders end before these.
  if (len >= DISCOVER_RECORD_LEN) {
    r.soc = get_f32(in + 129);
    r.sys_sta = get_i32(in + 133);
    r.pro_char = get_i32(in + 137);
    r.pro_dischar = get_i32(in + 141);
  }
  return true;
}

// ---- the writers ----

void bc_write_self_pcs_val_and_k3(float pcs_val, int chargeMaxPower, int dischargeMaxPower, int k3, const char *ID) {
  state_t &s = st();
  std::unique_lock lk(s.setdata_rwlock);
  if (!s.built) return;
  s.self.pcs_val = pcs_val;
  s.self.K3 = k3;
  s.self.chargeMaxPower = chargeMaxPower;
  s.self.dischargeMaxPower = dischargeMaxPower;
  copy_field(s.self.LPID, ID);
}

void bc_write_self_pcs_status(int status, int micr_chr, int micr_dischr) {
  const int sys = dev_get_dev_tag_int("EMS", "SysStatus");
  const int cha = dev_get_dev_tag_int("EMS", "ProhibiteCha");
  const int disc = dev_get_dev_tag_int("EMS", "ProhibiteDisc");
  const double soc = dev_get_dev_tag_float("EMS", "SOC");
  const int mode = dev_get_dev_tag_int("EMS", "ControlMode");
  state_t &s = st();
  std::unique_lock lk(s.setdata_rwlock);
  if (!s.built) return;
  s.self.status = status + sys + cha + disc + (mode != 1 ? 1 : 0);
  s.self.sys_sta = sys;
  s.self.pro_char = micr_chr == 1 || cha == 1 ? 1 : 0;
  s.self.pro_dischar = micr_dischr == 1 || disc == 1 ? 1 : 0;
  s.self.soc = static_cast<float>(soc);
}

void bc_write_self_pcs_abc_val(float a, float b, float c) {
  state_t &s = st();
  std::unique_lock lk(s.setdata_rwlock);
  if (!s.built) return;
  s.self.pcs_a_val = a;
  s.self.pcs_b_val = b;
  s.self.pcs_c_val = c;
}

// ---- the getters ----

int bc_get_discover_dev_num() { return totals().num + 1; }

void bc_get_micro_discover_dev_num(int *num, int *c_act_num, int *d_act_num, int micr_chr, int micr_dischr) {
  const total_info_t t = totals();
  // This cabinet's own tags, read without the lock.
  const bool fault = dev_get_dev_tag_int("EMS", "SysStatus") != 0;
  const bool can_charge = !fault && dev_get_dev_tag_int("EMS", "ProhibiteCha") == 0 && micr_chr == 0;
  const bool can_discharge = !fault && dev_get_dev_tag_int("EMS", "ProhibiteDisc") == 0 && micr_dischr == 0;
  if (num != nullptr) *num = t.num + 1;
  if (c_act_num != nullptr) *c_act_num = t.c_act_num + (can_charge ? 1 : 0);
  if (d_act_num != nullptr) *d_act_num = t.d_act_num + (can_discharge ? 1 : 0);
}

float bc_get_total_pcs_val() { return totals().pcs_val; }
float bc_get_total_pcs_a_val() { return totals().pcs_a_val; }
float bc_get_total_pcs_b_val() { return totals().pcs_b_val; }
float bc_get_total_pcs_c_val() { return totals().pcs_c_val; }

void bc_get_extern_agv_pcs_val(float *ex_pcs_val, int *ex_acc_val) {
  const total_info_t t = totals();
  if (ex_pcs_val != nullptr) *ex_pcs_val = t.pcs_val;
  if (ex_acc_val != nullptr) *ex_acc_val = t.ex_acc_val;
}

void bc_get_total_low_point_info(double *pcs_power, int *ems_num, int *kvl) {
  const total_info_t t = totals();
  if (pcs_power != nullptr) *pcs_power = t.pcs_low_power;
  if (ems_num != nullptr) *ems_num = t.low_num + 1;
  if (kvl != nullptr) *kvl = t.Lkvl;
  EMS_LOG(LOG_INFO, "get discover num :%d!!", t.low_num + 1);
}

void bc_get_extern_k3_soc_mul(double *soc_mul) {
  if (soc_mul != nullptr) *soc_mul = totals().soc_mul;
}
void bc_get_extern_k3_used_soc_mul(double *used_soc_mul) {
  if (used_soc_mul != nullptr) *used_soc_mul = totals().used_soc_mul;
}
void bc_get_extern_charge_MaxPower(int *chargeMaxPower) {
  if (chargeMaxPower != nullptr) *chargeMaxPower = totals().chargeMaxPower;
}
void bc_get_extern_discharge_MaxPower(int *dischargeMaxPower) {
  if (dischargeMaxPower != nullptr) *dischargeMaxPower = totals().dischargeMaxPower;
}

// ---- the life ----

void discover_stop() { st().worker.stop(); }

void cabinet_broadcast_reset_for_test() {
  state_t &s = st();
  s.worker.stop();
  {
    std::unique_lock lk(s.setdata_rwlock);
    s.built = false;
    s.self = discover_message_info_t{};
    s.raw = nullptr;
  }
  {
    std::lock_guard lk(s.table_lock);
    s.g_discover_hash.clear();
    s.table_full.end();
  }
  {
    std::unique_lock lk(s.total_rwlock);
    s.total_info = total_info_t{};
  }
  s.g_fire_cb = nullptr;
}

}  // namespace vb::group

void discover_init(discover_init_config_t *config) {
  if (config == nullptr || config->sn == nullptr) {
    EMS_LOG(LOG_ERR, "The data is incomplete!!");
    return;
  }
  state_t &s = st();
  {
    std::unique_lock lk(s.setdata_rwlock);
    s.self = discover_message_info_t{};
    copy_field(s.self.sn, config->sn);
    s.self.capacity = config->capacity;
    s.self.power = config->power;
    s.self.K3 = config->K3;
    s.self.status = 0;
    // The connection point is always the cabinet's own.
    cabinet_info_copy_text(get_cabinet_info()->cnt_id_l, s.self.LPID, sizeof s.self.LPID);
    s.built = true;
  }
  char group[sizeof cabinet_info_tm::cnt_id];
  cabinet_info_copy_text(get_cnt_id(), group, sizeof group);
  if (std::strlen(group) > DISCOVER_CNT_ID_READABLE)
    EMS_LOG(LOG_ERR, "group %s longer than %zu characters: the other cabinets cannot read this cabinet's records",
            group, DISCOVER_CNT_ID_READABLE);
  try {
    if (!s.worker.running()) s.worker.start("discoverTask", run);
  } catch (const std::system_error &) {
    EMS_LOG(LOG_ERR, "discover init error!!");
  }
}

void register_fire_cb(void (*cb)(int)) {
  if (cb != nullptr) st().g_fire_cb = cb;
}

int get_all_ems_sn(brelox_buff *buf) {
  if (buf == nullptr) return -1;
  state_t &s = st();
  const std::string own = own_sn();
  append_item(buf, own);
  const uint64_t now = vb::clock().mono_ms();
  std::lock_guard lk(s.table_lock);
  for (const auto &[sn, p] : s.g_discover_hash)
    if (fresh(p, now) && sn != own) append_item(buf, sn);
  return 0;
}

int64_t get_timestamp(void) { return vb::clock().epoch_ms(); }

void write_fire_and_send_now(int fireState) {
  state_t &s = st();
  std::unique_lock lk(s.setdata_rwlock);
  if (s.built) send_with_fire_locked(s, fireState);
}
