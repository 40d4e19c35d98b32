/*
 * Finds the controllers on the local network by broadcast and sends them address and reboot
 * orders. One worker thread owns the raw channel: about once a second it announces this
 * controller, and in between it feeds received messages into a table keyed by serial number, from
 * which silent rows age out. On an EMS it also rereads the member list and pushes the configured
 * address to a member that announces another. Other threads read copies of the table or send
 * through the same channel. Where both locks are needed, g_disc_lock is taken before g_data_lock;
 * the reverse order could deadlock.
 */
#include "group/lc_discovery.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "common/net_config.h"
#include "common/netaddr.h"
#include "group/wire_fields.h"
#include "meter/meter_sharing.h"
#include "meter/raw_transport.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"

namespace {

constexpr const char *kLcList = "/app/config/ems_lc_list.json";
constexpr const char *kSoftver = "2.11.1_000";
constexpr const char *kRestartService = "systemctl restart ormd";
constexpr int64_t kRetryMs = 10000;       // a channel that would not open
constexpr uint64_t kRenewMs = 180000;     // the socket's life
constexpr int64_t kRenewPauseMs = 2000;   // between unpublishing and closing
constexpr uint64_t kStaleMs = 10000;      // a row's life after its last message
constexpr uint64_t kReloadMs = 8000;      // the member list's
constexpr uint64_t kRestartGapMs = 600000;  // restarts for an address the file holds already
constexpr int kStaleBatch = 10;
// Sized for the longest message packed here: the set-IP body ends at byte 72, the announcement at
// 44 and the reboot order at 40. A longer message type has to raise this, since the pack functions
// do not check the buffer.
constexpr std::size_t kMessageMax = DISC_HEADER_LEN + DISC_SETIP_LEN;

struct peer_t {
  disc_devinfo_t row;
  uint64_t seen_ms;  // monotonic, of its last message
};

struct state_t {
  std::mutex g_disc_lock;  // self_ip, table
  std::mutex g_data_lock;  // every send, and the close of a channel
  std::string self_sn;     // under g_disc_lock
  unsigned self_type = DISC_GW_TYPE_EMS;
  // Set before the thread starts and then read by it without a lock, as is self_type; both must
  // stay unchanged while it runs.
  bool en_lo_lc = false;
  char self_ip[20] = {};
  std::map<std::string, peer_t> table;
  RAW_SOCK *g_raw = nullptr;  // under g_data_lock; nullptr while closed
  vb::Episode table_full;
  vb::Episode list_invalid, list_empty;  // of the member list
  // The restarts a set-IP asked for (the thread's alone).
  bool restarted = false;
  uint64_t restart_ms = 0;
  vb::NamedWorker worker;
};

state_t &st() {
  static state_t s;
  return s;
}

// ---- the wire ----

using vb::group::wire::copy_field;
using vb::group::wire::get_text;
using vb::group::wire::get_u16;
using vb::group::wire::get_u32;
using vb::group::wire::put_text;
using vb::group::wire::put_u16;
using vb::group::wire::put_u32;
using vb::group::wire::shown;

// The fields fill 40 bytes: type at 0, serial number at 4, message type at 36, body length at 38.
// The return value is where the body starts, which the pack functions add to their buffer.
std::size_t pack_header(unsigned gw_type, const char *sn, uint16_t type, uint16_t len, uint8_t *out) {
  put_u32(out, gw_type);
  put_text(out + 4, 32, sn);
  put_u16(out + 36, type);
  put_u16(out + 38, len);
  return DISC_HEADER_LEN;
}

// The body of a typed message when the payload holds exactly its header,
// type and length, and the whole body.
const uint8_t *typed_body(const uint8_t *p, std::size_t len, uint16_t type, std::size_t body_len) {
  disc_message_t h;
  // The length field must match the body exactly, but the payload itself may be longer, so bytes
  // trailing the message do no harm.
  if (!vb::group::disc_parse_header(p, len, h) || h.dmi_type != type || h.dmi_len != body_len ||
      len < DISC_HEADER_LEN + body_len)
    return nullptr;
  return p + DISC_HEADER_LEN;
}


// ---- the table ----

disc_devinfo_t *copy_rows(int *numdevs) {
  // Copies the rows under the lock, so the caller can read them while the thread goes on changing
  // the table. The caller frees the copy with free_discover_devs; an empty table or no memory
  // gives nullptr and a count of 0. The rows come in serial number order, the order of the map.
  state_t &s = st();
  std::lock_guard lk(s.g_disc_lock);
  if (numdevs != nullptr) *numdevs = 0;
  if (s.table.empty()) return nullptr;
  auto *rows = static_cast<disc_devinfo_t *>(std::calloc(s.table.size(), sizeof(disc_devinfo_t)));
  if (rows == nullptr) {
    EMS_LOG(LOG_ERR, "Error, system out of memory!");
    return nullptr;
  }
  int n = 0;
  for (const auto &[sn, peer] : s.table) {
    rows[n] = peer.row;
    // The own row has no address until the interface has one. The replacement goes into the copy
    // alone, the table keeps the empty text.
    if (rows[n].islocal != 0 && rows[n].ipaddr[0] == '\0') copy_field(rows[n].ipaddr, "127.0.0.1");
    ++n;
  }
  if (numdevs != nullptr) *numdevs = n;
  return rows;
}

// What a received message asks of this controller, done after the table's
// lock is released.
struct action_t {
  enum kind_t { none, do_setip, do_reboot } kind = none;
  discmsg_setip_t setip;
  discmsg_reboot_t reboot;
  std::string from;
};

// Rows with a stamp 10 s old or older, at most 10 a call.
void remove_stale() {
  state_t &s = st();
  const uint64_t now = vb::clock().mono_ms();
  std::lock_guard lk(s.g_disc_lock);
  int removed = 0;
  // The batch limit keeps the lock short. With 25 stale rows, three calls, about a second apart,
  // remove 10, 10 and 5. erase returns the next row, so the iterator moves on in the other branch
  // only.
  for (auto it = s.table.begin(); it != s.table.end() && removed < kStaleBatch;) {
    if (now - it->second.seen_ms >= kStaleMs) {
      EMS_LOG(LOG_ERR, "Remove old broadcast device: %s\n", shown(it->first.c_str()).c_str());
      it = s.table.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
}

int send_payload(const uint8_t *data, std::size_t len) {
  state_t &s = st();
  // Held through the whole send, so close_channel cannot release the socket under it. While the
  // channel is closed or being renewed the message is dropped with -1, not queued.
  std::lock_guard lk(s.g_data_lock);
  if (s.g_raw == nullptr) return -1;
  return send_protocol_data(s.g_raw, data, static_cast<int>(len));
}

// The own serial number, under g_disc_lock.
std::string self_sn_locked() {
  state_t &s = st();
  std::lock_guard lk(s.g_disc_lock);
  return s.self_sn;
}

int send_setip(const std::string &own_sn, const char *sn, const char *ipaddr, const char *gwip) {
  discmsg_setip_t m;
  copy_field(m.sn, sn);
  copy_field(m.ipaddr, ipaddr);
  copy_field(m.gwip, gwip);
  uint8_t out[kMessageMax];
  const std::size_t n = vb::group::disc_pack_setip(own_sn.c_str(), m, out);
  return send_payload(out, n);
}

// One message (at least the header), under g_disc_lock. own_ip and members
// are given for messages from the wire on an EMS (set-IP pushes).
action_t process_locked(const uint8_t *p, std::size_t len, bool local, const char *own_ip, hash_intptr_t *members) {
  // Any message type with a serial number creates or refreshes the sender's row; what the type
  // asks for comes after that. The caller holds g_disc_lock, so self_sn is read directly here:
  // self_sn_locked would lock the same mutex a second time.
  state_t &s = st();
  action_t act;
  disc_message_t h;
  if (!vb::group::disc_parse_header(p, len, h) || h.dmi_sn[0] == '\0') return act;
  const std::string sn(h.dmi_sn);
  auto it = s.table.find(sn);
  const uint64_t now = vb::clock().mono_ms();
  if (it == s.table.end()) {
    // The limit stops new serial numbers only; controllers already in the table are still
    // refreshed when it is full.
    if (static_cast<int>(s.table.size()) >= vb::group::group_peer_max()) {
      if (s.table_full.begin())
        EMS_LOG(LOG_ERR, "discovery table full (%d controllers): new controller %s dropped, and every other until a row ages out",
                vb::group::group_peer_max(), shown(sn.c_str()).c_str());
      return act;
    }
    peer_t peer{};
    copy_field(peer.row.sn, sn.c_str());
    it = s.table.emplace(sn, peer).first;
    PROTO_LOG(LOG_ERR, "find new dev :%s!", shown(sn.c_str()).c_str());
  } else {
    PROTO_LOG(LOG_NOTICE, "Update timestamp for device: %s\n", shown(sn.c_str()).c_str());
  }
  // Below the limit again, the episode ends, so the next time the table fills up it is logged
  // anew.
  if (static_cast<int>(s.table.size()) < vb::group::group_peer_max()) s.table_full.end();
  disc_devinfo_t &row = it->second.row;
  // Ageing uses the monotonic stamp, so setting the wall clock neither drops rows nor keeps them
  // alive; the wall time is there for the readers of the row.
  it->second.seen_ms = now;
  row.timestamp = static_cast<time_t>(vb::epoch_s());
  row.islocal = local ? 1 : 0;
  row.devtype = h.gw_type;

  if (h.dmi_type == DISC_MSG_ANNOUNCE) {
    discmsg_basic_t b;
    bool has_fire = false;
    if (!vb::group::disc_parse_announce(p, len, b, &has_fire)) return act;
    copy_field(row.softver, b.softver);
    copy_field(row.ipaddr, b.ipaddr);
    // The member list wins over what a member announces: if the list holds address A and the
    // member reports B, it is sent A with this controller's address as gateway. This repeats with
    // each announcement until the two agree. Disabled members, those of type vlc and those without
    // a configured address are left alone, and nothing is pushed before the own address is known.
    if (members != nullptr && own_ip != nullptr && own_ip[0] != '\0') {
      void *found = nullptr;
      if (hash_intptr_findptr(members, sn.c_str(), static_cast<int>(sn.size()), &found) == 0 && found != nullptr) {
        const auto *m = static_cast<const disc_cfginfo_t *>(found);
        if (m->disabled == 0 && m->devtype != DISC_GW_TYPE_VLC && m->ipaddr[0] != '\0' &&
            std::strcmp(m->ipaddr, row.ipaddr) != 0)
          send_setip(s.self_sn, sn.c_str(), m->ipaddr, own_ip);
      }
    }
    // An announcement without the fire field clears the flag, so a value from an earlier message
    // does not linger.
    row.fire = has_fire ? b.fire : 0;
    return act;
  }
  if (h.dmi_type == DISC_MSG_SETIP) {
    // Orders are broadcast and reach controllers they are not meant for, so the serial number in
    // the body decides whether this one acts. The sender's own number is in the header.
    if (vb::group::disc_parse_setip(p, len, act.setip) && s.self_sn == act.setip.sn) act.kind = action_t::do_setip;
  } else if (h.dmi_type == DISC_MSG_REBOOT) {
    if (vb::group::disc_parse_reboot(p, len, act.reboot) && act.reboot.reboot_magic == vb::group::disc_reboot_magic() &&
        s.self_sn == act.reboot.sn)
      act.kind = action_t::do_reboot;
  }
  act.from = sn;
  return act;
}

// A new WAN address from set-IP: the port configuration rewritten, and the
// service restarted when the file changed, or (at most once in 10 minutes)
// when the file holds the address already but the interface does not.
void apply_setip(const action_t &act, const std::string &ifname) {
  state_t &s = st();
  const char *ip = act.setip.ipaddr;
  const char *gw = act.setip.gwip;
  if ((ip[0] != '\0' && !is_valid_ipv4_str(ip)) || (gw[0] != '\0' && !is_valid_ipv4_str(gw))) {
    EMS_LOG(LOG_ERR, "set-IP from %s refused: address \"%s\" and gateway \"%s\" must each be empty or dotted IPv4",
            shown(act.from.c_str()).c_str(), shown(ip).c_str(), shown(gw).c_str());
    return;
  }
  // A static setup needs both address and gateway; if either is empty, both are dropped and the
  // port is switched to DHCP.
  const bool dhcp = ip[0] == '\0' || gw[0] == '\0';
  const int rc = port_config_update_wan(dhcp ? nullptr : ip, dhcp ? nullptr : gw, nullptr);
  if (rc < 0) return;
  const uint64_t now = vb::clock().mono_ms();
  bool restart = rc == 1;
  if (rc == 0 && !dhcp) {
    // The file already holds the address, so the interface is asked whether it is in use. If not,
    // a restart is due, but the sender may repeat its order every second: after a restart at
    // 1,000,000 ms, an order at 1,300,000 ms is passed over and one at 1,600,000 ms restarts
    // again. The restarted flag lets the first one through even when the clock is still below the
    // gap.
    char have[20] = {};
    const bool applied = get_localip(ifname.c_str(), have) == 0 && std::strcmp(have, ip) == 0;
    restart = !applied && (!s.restarted || now - s.restart_ms >= kRestartGapMs);
  }
  if (!restart) return;
  // Noted before the command is issued, and also for a restart caused by a changed file, so that
  // one opens the waiting time too.
  s.restarted = true;
  s.restart_ms = now;
  EMS_LOG(LOG_WARNING, "ip changed and restart......");
  cmd_call(kRestartService, 10, nullptr, 0);
}

void apply_reboot(const action_t &act) {
  EMS_LOG(LOG_ERR, "discovery reboot: %u, %u\n", act.reboot.sys_reboot, act.reboot.app_reboot);
  if (act.reboot.sys_reboot != 0) cmd_call("reboot", 10, nullptr, 0);
  if (act.reboot.app_reboot != 0) cmd_call(kRestartService, 10, nullptr, 0);
}

void process(const uint8_t *p, std::size_t len, bool local, hash_intptr_t *members, const std::string &ifname) {
  state_t &s = st();
  action_t act;
  {
    // The lock covers the table work only. The orders run commands given a time-out of 10, and
    // readers of the table must not wait for those.
    std::lock_guard lk(s.g_disc_lock);
    // The own announcement passes through here without address or members, so the push in
    // process_locked cannot be aimed at this controller itself.
    const std::string own_ip = local ? std::string() : std::string(s.self_ip);
    act = process_locked(p, len, local, own_ip.c_str(), local ? nullptr : members);
  }
  if (act.kind == action_t::do_setip) apply_setip(act, ifname);
  if (act.kind == action_t::do_reboot) apply_reboot(act);
}

// ---- the member list ----

struct members_deleter {
  void operator()(hash_intptr_t *h) const { free_discovery_config(h); }
};
using members_ptr = std::unique_ptr<hash_intptr_t, members_deleter>;

unsigned type_of(const char *t) {
  if (t == nullptr) return 0;
  if (std::strcmp(t, "lc") == 0) return DISC_GW_TYPE_LC;
  if (std::strcmp(t, "ems") == 0) return DISC_GW_TYPE_EMS;
  if (std::strcmp(t, "vlc") == 0) return DISC_GW_TYPE_VLC;
  return 0;
}

int free_row_cb(hash_intptr_entry_t *e, int, void *) {
  std::free(e->ptr);
  return 0;
}

// One row of the rows' or members' text; false when it does not fit.
bool append_row(std::string &out, const std::string &row, int maxlen, bool first) {
  // Two limits apply. At least 201 bytes must be left whatever the row's size: with maxlen 1000
  // and 800 characters written, even a short row is refused. Then the row must fit together with
  // its comma, the closing "]}" and the NUL. A refused row leaves the text unchanged, so it can
  // still be closed as valid JSON.
  if (maxlen - static_cast<int>(out.size()) <= 200) return false;
  const std::size_t need = out.size() + (first ? 0 : 1) + row.size() + 2 + 1;  // the comma, "]}" and the NUL
  if (need > static_cast<std::size_t>(maxlen)) return false;
  if (!first) out += ',';
  out += row;
  return true;
}

int finish_text(std::string &out, char *output, int maxlen) {
  out += "]}";
  // The empty list is 14 characters long, so a buffer of 15 bytes receives it and returns 14,
  // while a smaller one is left untouched and returns 0.
  if (out.size() + 1 > static_cast<std::size_t>(maxlen)) return 0;
  std::memcpy(output, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

std::string quoted(const char *text) { return "\"" + shown(text) + "\""; }

// ---- the thread ----

void announce(const std::string &ifname) {
  state_t &s = st();
  char ip[20] = {};
  // Without an address the announcement still goes out with an empty one, so the others keep
  // seeing this controller. self_ip keeps the last known address, which the set-IP push uses as
  // gateway.
  if (get_localip(ifname.c_str(), ip) != 0) ip[0] = '\0';
  if (ip[0] != '\0') {
    std::lock_guard lk(s.g_disc_lock);
    copy_field(s.self_ip, ip);
  }
  remove_stale();
  discmsg_basic_t b;
  copy_field(b.ipaddr, ip);
  copy_field(b.softver, kSoftver);
  b.fire = dev_get_dev_tag_int("EMS", "AllFire") > 0 ? 1 : 0;
  uint8_t out[kMessageMax];
  const std::size_t n = vb::group::disc_pack_announce(s.self_type, self_sn_locked().c_str(), b, out);
  send_payload(out, n);
  // The packed message is fed back as if received, so the own row is built by the same code as the
  // others and, refreshed with each announcement, does not age out.
  if (s.en_lo_lc) process(out, n, true, nullptr, ifname);
}

void close_channel(RAW_SOCK *raw) {
  state_t &s = st();
  std::lock_guard lk(s.g_data_lock);
  // Unpublishing and closing happen under one lock, so no sender can pick up a pointer to a closed
  // socket. After a renewal g_raw is already nullptr and only the close remains.
  if (s.g_raw == raw) s.g_raw = nullptr;
  raw_config_deinit(raw);
}

// The outer loop opens a channel and publishes it, the inner one serves it until it is 180 s old
// or a stop is asked for. Leaving the inner loop leads through close_channel in both cases. The
// member list outlives the channel, so a renewal does not force a reload.
void run(std::stop_token stop) {
  state_t &s = st();
  const pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  const std::string ifname = var != nullptr ? var->net_node : "eth0";
  const bool ems = s.self_type == DISC_GW_TYPE_EMS;
  members_ptr members;
  bool loaded = false;
  uint64_t load_ms = 0;
  while (!stop.stop_requested()) {
    RAW_SOCK *raw = protocol_Init(ifname.c_str(), DISC_CHANNEL);
    if (raw == nullptr) {
      if (!vb::sleep_ms(kRetryMs, stop)) break;
      continue;
    }
    {
      std::lock_guard lk(s.g_data_lock);
      s.g_raw = raw;
    }
    const uint64_t opened = vb::clock().mono_ms();
    // No real second has this value, so a new channel announces on its first pass.
    uint64_t announced_s = UINT64_MAX;
    while (!stop.stop_requested()) {
      if (vb::clock().mono_ms() - opened >= kRenewMs) {
        {
          std::lock_guard lk(s.g_data_lock);
          // New sends fail from here on, and one already under way has finished, because it held
          // the lock. The pause then lies between that and the close after the loop; a stop
          // request cuts it short.
          s.g_raw = nullptr;
        }
        vb::sleep_ms(kRenewPauseMs, stop);
        break;
      }
      uint8_t buf[RAW_PAYLOAD_MAX];
      int len = 0;
      if (read_protocol_data(raw, buf, &len) == 0 && len >= static_cast<int>(DISC_HEADER_LEN)) {
        // Only these two types send on this channel; vlc exists in the member list alone.
        const uint32_t type = get_u32(buf);
        if (type == DISC_GW_TYPE_EMS || type == DISC_GW_TYPE_LC)
          process(buf, static_cast<std::size_t>(len), false, members.get(), ifname);
      }
      const uint64_t now = vb::clock().mono_ms();
      // Compares the number of the second, not a time span: 5,999 ms belongs to second 5 and 6,000
      // ms to second 6, so the next pass announces. A slow pass skips a second rather than sending
      // twice to catch up.
      if (now / 1000 != announced_s) {
        announced_s = now / 1000;
        announce(ifname);
      }
      if (ems && (!loaded || now - load_ms >= kReloadMs)) {
        int n = 0;
        members.reset(load_discovery_config(&n));
        // Set even when the list could not be loaded, so a missing or broken file is tried again
        // after 8 s and not on each pass. The reset also frees the previous list, so no pointer
        // into it may be kept across passes.
        loaded = true;
        load_ms = now;
      }
    }
    close_channel(raw);
  }
}

}  // namespace

// ---- the wire forms ----

namespace vb::group {

std::size_t disc_pack_announce(unsigned gw_type, const char *sn, const discmsg_basic_t &b, uint8_t *out) {
  uint8_t *p = out + pack_header(gw_type, sn, DISC_MSG_ANNOUNCE, DISC_BASIC_LEN, out);
  put_text(p, 20, b.ipaddr);
  put_text(p + 20, 20, b.softver);
  put_u32(p + 40, static_cast<uint32_t>(b.fire));
  return DISC_HEADER_LEN + DISC_BASIC_LEN;
}

std::size_t disc_pack_setip(const char *own_sn, const discmsg_setip_t &m, uint8_t *out) {
  uint8_t *p = out + pack_header(DISC_GW_TYPE_EMS, own_sn, DISC_MSG_SETIP, DISC_SETIP_LEN, out);
  put_text(p, 32, m.sn);
  put_text(p + 32, 20, m.gwip);
  put_text(p + 52, 20, m.ipaddr);
  return DISC_HEADER_LEN + DISC_SETIP_LEN;
}

// The flags are reduced to 0 or 1 and the last two bytes are cleared, because the caller's buffer
// is not initialised and would otherwise send stray stack content.
std::size_t disc_pack_reboot(const char *own_sn, const discmsg_reboot_t &r, uint8_t *out) {
  uint8_t *p = out + pack_header(DISC_GW_TYPE_EMS, own_sn, DISC_MSG_REBOOT, DISC_REBOOT_LEN, out);
  put_u32(p, r.reboot_magic);
  put_text(p + 4, 32, r.sn);
  p[36] = r.sys_reboot != 0 ? 1 : 0;
  p[37] = r.app_reboot != 0 ? 1 : 0;
  p[38] = p[39] = 0;
  return DISC_HEADER_LEN + DISC_REBOOT_LEN;
}

bool disc_parse_header(const uint8_t *p, std::size_t len, disc_message_t &h) {
  if (p == nullptr || len < DISC_HEADER_LEN) return false;
  h.gw_type = get_u32(p);
  get_text(p + 4, 32, h.dmi_sn);
  h.dmi_type = get_u16(p + 36);
  h.dmi_len = get_u16(p + 38);
  return true;
}

// Accepts bodies from 40 bytes up: address and version fill the first 40, and the fire flag is
// read only when the length is that of the full body. For another length it is reported as absent
// and set to 0.
bool disc_parse_announce(const uint8_t *p, std::size_t len, discmsg_basic_t &b, bool *has_fire) {
  disc_message_t h;
  if (!disc_parse_header(p, len, h) || h.dmi_type != DISC_MSG_ANNOUNCE || h.dmi_len < 40 ||
      len < DISC_HEADER_LEN + h.dmi_len)
    return false;
  const uint8_t *d = p + DISC_HEADER_LEN;
  get_text(d, 20, b.ipaddr);
  get_text(d + 20, 20, b.softver);
  const bool fire = h.dmi_len == DISC_BASIC_LEN;
  b.fire = fire ? static_cast<int32_t>(get_u32(d + 40)) : 0;
  if (has_fire != nullptr) *has_fire = fire;
  return true;
}

bool disc_parse_setip(const uint8_t *p, std::size_t len, discmsg_setip_t &m) {
  const uint8_t *d = typed_body(p, len, DISC_MSG_SETIP, DISC_SETIP_LEN);
  if (d == nullptr) return false;
  get_text(d, 32, m.sn);
  get_text(d + 32, 20, m.gwip);
  get_text(d + 52, 20, m.ipaddr);
  return true;
}

bool disc_parse_reboot(const uint8_t *p, std::size_t len, discmsg_reboot_t &r) {
  const uint8_t *d = typed_body(p, len, DISC_MSG_REBOOT, DISC_REBOOT_LEN);
  if (d == nullptr) return false;
  r.reboot_magic = get_u32(d);
  get_text(d + 4, 32, r.sn);
  r.sys_reboot = d[36];
  r.app_reboot = d[37];
  return true;
}

// The environment can replace the default, in decimal, octal or 0x notation. The whole text must
// parse and fit 32 bits, otherwise the default stands. Sender and receiver both call this, so they
// must be set alike or the order is ignored.
uint32_t disc_reboot_magic() {
  const char *env = std::getenv("VANTOR_DISC_REBOOT_MAGIC");
  if (env != nullptr && *env != '\0') {
    char *end = nullptr;
    const unsigned long long v = std::strtoull(env, &end, 0);
    if (end != env && *end == '\0' && v <= 0xFFFFFFFFull) return static_cast<uint32_t>(v);
  }
  return DISC_REBOOT_MAGIC_DEFAULT;
}

// Bounds the discovery table. Text such as "0" or "12x" is not taken and gives 256.
int group_peer_max() {
  const char *env = std::getenv("VANTOR_GROUP_PEER_MAX");
  if (env != nullptr && *env != '\0') {
    char *end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 1 && v <= 1000000) return static_cast<int>(v);
  }
  return 256;
}

// Goes from member number to serial number through the list file, read anew on each call, and from
// there to the discovered row. A member that is configured but silent gives -1, like an unknown
// one, and leaves row untouched.
int disc_member_row(const char *devno, disc_devinfo_t *row) {
  int n = 0;
  const members_ptr members(load_discovery_config(&n));
  if (!members) {
    EMS_LOG(LOG_ERR, "No LC devices configured");
    return -1;
  }
  struct find_t {
    const char *devno;
    std::string sn;
  } find{devno != nullptr ? devno : "", {}};
  hash_intptr_t *head = members.get();
  hash_intptr_iter(
      &head,
      [](hash_intptr_entry_t *e, int, void *arg) {
        auto *f = static_cast<find_t *>(arg);
        const auto *m = static_cast<const disc_cfginfo_t *>(e->ptr);
        // Disabled members are passed over, so a number shared by a disabled and an enabled entry
        // finds the enabled one. The serial number is copied because the list is freed at the end
        // of the function.
        if (m->disabled != 0 || std::strcmp(m->no, f->devno) != 0) return 0;
        f->sn = m->sn;
        return -1;
      },
      &find);
  if (find.sn.empty()) {
    EMS_LOG(LOG_ERR, "device with 编号 not found: %s", find.devno);
    return -1;
  }
  state_t &s = st();
  std::lock_guard lk(s.g_disc_lock);
  if (s.table.empty()) {
    EMS_LOG(LOG_ERR, "Error, no device discovered");
    return -1;
  }
  auto it = s.table.find(find.sn);
  if (it == s.table.end()) return -1;
  if (row != nullptr) *row = it->second.row;
  return 0;
}

int disc_device_reboot(const char *devno, int sysreboot, int appreboot) {
  disc_devinfo_t row{};
  if (disc_member_row(devno, &row) != 0) return -1;
  // A vlc member carries this controller's own serial number, so its number is turned away here as
  // well once the own row is in the table.
  if (self_sn_locked() == row.sn) {
    EMS_LOG(LOG_ERR, "Cannot send broadcast command to self: %s", shown(row.sn).c_str());
    return -1;
  }
  return set_discovery_reboot(row.sn, sysreboot, appreboot);
}

std::string disc_self_sn() { return self_sn_locked(); }

std::string disc_self_ipaddr() {
  state_t &s = st();
  std::lock_guard lk(s.g_disc_lock);
  return std::string(s.self_ip);
}

void lc_discover_stop() { st().worker.stop(); }

void lc_discovery_reset_for_test() {
  state_t &s = st();
  // The thread uses these fields, partly without a lock, so it has to end before they are cleared.
  // It must also happen before g_disc_lock is taken, since the thread may need that lock to
  // finish.
  s.worker.stop();
  std::lock_guard lk(s.g_disc_lock);
  s.table.clear();
  s.self_sn.clear();
  s.self_type = DISC_GW_TYPE_EMS;
  s.en_lo_lc = false;
  std::memset(s.self_ip, 0, sizeof s.self_ip);
  s.table_full.end();
  s.list_invalid.end();
  s.list_empty.end();
  s.restarted = false;
  s.restart_ms = 0;
}

void lc_discovery_put_row_for_test(const disc_devinfo_t &row) {
  state_t &s = st();
  std::lock_guard lk(s.g_disc_lock);
  s.table[row.sn] = peer_t{row, vb::clock().mono_ms()};
}

}  // namespace vb::group

// ---- the operations ----

int lc_discover_init(const char *sn, unsigned emstype, int en_lo_lc) {
  if (sn == nullptr || sn[0] == '\0') {
    EMS_LOG(LOG_CRIT, "网关SN为空，请检查是否正确设置SN");
    return -1;
  }
  if (emstype != DISC_GW_TYPE_EMS && emstype != DISC_GW_TYPE_LC) {
    EMS_LOG(LOG_ERR, "Invalid EMS/LC type value: %#x", emstype);
    return -1;
  }
  state_t &s = st();
  // Checked before anything is written, so a second call cannot change the identity of a running
  // thread.
  if (s.worker.running()) {
    EMS_LOG(LOG_CRIT, "创建LC自发现线程失败！");
    return -1;
  }
  s.en_lo_lc = en_lo_lc != 0;
  s.self_type = emstype;
  {
    std::lock_guard lk(s.g_disc_lock);
    // Cut to 31 bytes, which leaves room for the NUL in the 32-byte field of the messages; a
    // longer number would not match the one other controllers send back.
    s.self_sn.assign(sn, strnlen(sn, 31));
  }
  if (!s.worker.start("cclcDiscover", run)) {
    EMS_LOG(LOG_CRIT, "创建LC自发现线程失败！");
    return -1;
  }
  return 0;
}

disc_devinfo_t *get_discover_devs(int *numdevs) { return copy_rows(numdevs); }

void free_discover_devs(disc_devinfo_t *rows, int) { std::free(rows); }

int lc_get_discover_dev_num(void) {
  state_t &s = st();
  std::lock_guard lk(s.g_disc_lock);
  return static_cast<int>(s.table.size());
}

int get_discover_devbuf(disc_devinfo_t *rows, int num, char *output, int maxlen) {
  if (rows == nullptr || num <= 0 || output == nullptr || maxlen <= 0) return 0;
  std::string out = "{\"devices\":[";
  for (int i = 0; i < num; ++i) {
    const disc_devinfo_t &r = rows[i];
    char sn[32], softver[20], ip[20];
    copy_field(sn, r.sn);
    copy_field(softver, r.softver);
    copy_field(ip, r.ipaddr);
    const std::string row = "{\"sn\":" + quoted(sn) + ",\"softver\":" + quoted(softver) + ",\"ipaddr\":" + quoted(ip) +
                            ",\"type\":\"" + (r.devtype == DISC_GW_TYPE_LC ? "lc" : "ems") +
                            "\",\"timestamp\":" + std::to_string(static_cast<long>(r.timestamp)) +
                            ",\"islocal\":" + std::to_string(r.islocal) + "}";
    // Rows from here on are left out when the buffer is full; the text is still closed, so the
    // caller gets a valid but shorter list.
    if (!append_row(out, row, maxlen, i == 0)) break;
  }
  return finish_text(out, output, maxlen);
}

hash_intptr_t *load_discovery_config(int *numdevs) {
  if (numdevs != nullptr) *numdevs = 0;
  const std::string path = vb_path(kLcList);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), std::free);
  if (!text) return nullptr;
  // The list is read every 8 s: a file that stays broken or empty (a
  // standalone cabinet has no members) is said once, until it is read well.
  state_t &s = st();
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    if (s.list_invalid.begin()) EMS_LOG(LOG_ERR, "Invalid configuration file: %s", path.c_str());
    return nullptr;
  }
  s.list_invalid.end();
  const cJSON *devices = cJSON_GetObjectItemCaseSensitive(root.get(), "devices");
  if (!cJSON_IsArray(devices) || cJSON_GetArraySize(devices) == 0) {
    if (s.list_empty.begin()) EMS_LOG(LOG_ERR, "Discovery configuration file is empty!");
    return nullptr;
  }
  s.list_empty.end();
  const std::string own = self_sn_locked();
  hash_intptr_t *head = nullptr;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, devices) {
    const char *sn = vb::json_text(e, "sn");
    const char *type = vb::json_text(e, "type");
    const char *no = vb::json_text(e, "no");
    const unsigned devtype = type_of(type);
    if (devtype == 0) {
      EMS_LOG(LOG_ERR, "Error, invalid type for device: %s", shown(sn).c_str());
      continue;
    }
    if ((sn == nullptr || sn[0] == '\0') && devtype != DISC_GW_TYPE_VLC) {
      EMS_LOG(LOG_ERR, "Error, no valid sn found for device.");
      continue;
    }
    auto *m = static_cast<disc_cfginfo_t *>(std::calloc(1, sizeof(disc_cfginfo_t)));
    if (m == nullptr) {
      EMS_LOG(LOG_ERR, "Error, system out of memory!");
      break;
    }
    const cJSON *disabled = cJSON_GetObjectItemCaseSensitive(e, "disabled");
    m->disabled = cJSON_IsNumber(disabled) ? disabled->valueint : 0;
    m->devtype = devtype;
    copy_field(m->name, vb::json_text(e, "name"));
    copy_field(m->no, no);
    copy_field(m->ipaddr, vb::json_text(e, "ipaddr"));
    std::string key;
    if (devtype == DISC_GW_TYPE_VLC) {
      // Members of type vlc have no serial number of their own and share this controller's, so the
      // key adds their number: own serial "A1" and number "3" give "A1_3". With the bare serial
      // number they would replace one another.
      copy_field(m->sn, own.c_str());
      key = own + "_" + m->no;
    } else {
      copy_field(m->sn, sn);
      key = m->sn;
    }
    void *old = nullptr;
    // Of two entries with the same key the later one in the file stays. The old row is freed
    // separately because the table holds only a pointer to it.
    if (hash_intptr_findptr(head, key.data(), static_cast<int>(key.size()), &old) == 0) {
      EMS_LOG(LOG_ERR, "Warning, remove old device: %s", shown(key.c_str()).c_str());
      hash_intptr_remove(&head, key.data(), static_cast<int>(key.size()));
      std::free(old);
    }
    if (hash_intptr_addptr(&head, key.data(), static_cast<int>(key.size()), m) < 0) {
      EMS_LOG(LOG_ERR, "Failed to add configure device: %s", shown(key.c_str()).c_str());
      std::free(m);
    }
  }
  // A list whose entries were all rejected counts as no list: nullptr, and the count stays 0.
  if (head == nullptr) return nullptr;
  if (numdevs != nullptr) *numdevs = hash_intptr_count(head);
  return head;
}

void free_discovery_config(hash_intptr_t *members) {
  if (members == nullptr) return;
  // The rows go first, while the entries that point to them still exist; removing the entries
  // first would leak the rows.
  hash_intptr_iter(&members, free_row_cb, nullptr);
  hash_intptr_removeall(&members);
}

const char *devtype_to_string(unsigned devtype) {
  switch (devtype) {
    case DISC_GW_TYPE_EMS:
      return "ems";
    case DISC_GW_TYPE_LC:
      return "lc";
    case DISC_GW_TYPE_VLC:
      return "vlc";
    default:
      return "unknown";
  }
}

// num serves as an empty check only; the walk covers the members themselves and stops at the first
// row that does not fit.
int get_discover_cfgbuf(hash_intptr_t *members, int num, char *output, int maxlen) {
  if (members == nullptr || num <= 0 || output == nullptr || maxlen <= 0) return 0;
  struct walk_t {
    std::string out = "{\"devices\":[";
    int maxlen;
    bool first = true;
  } w{.maxlen = maxlen};
  hash_intptr_iter(
      &members,
      [](hash_intptr_entry_t *e, int, void *arg) {
        auto *walk = static_cast<walk_t *>(arg);
        const auto *m = static_cast<const disc_cfginfo_t *>(e->ptr);
        const std::string row = "{\"sn\":" + quoted(m->sn) + ",\"name\":" + quoted(m->name) + ",\"no\":" + quoted(m->no) +
                                ",\"type\":\"" + devtype_to_string(m->devtype) + "\",\"disabled\":" +
                                std::to_string(m->disabled) + ",\"ipaddr\":" + quoted(m->ipaddr) + "}";
        if (!append_row(walk->out, row, walk->maxlen, walk->first)) return -1;
        walk->first = false;
        return 0;
      },
      &w);
  return finish_text(w.out, output, maxlen);
}

int set_discovery_ipaddr(const char *sn, const char *ipaddr, const char *gwip) {
  if (sn == nullptr) return -1;
  // The result tells whether the order was sent. The protocol has no reply, so success shows only
  // in the address the controller announces later.
  return send_setip(self_sn_locked(), sn, ipaddr, gwip);
}

// Addresses the serial number directly and does not look it up, so it also works for a controller
// that is not in the table; disc_device_reboot adds the check of the member number.
int set_discovery_reboot(const char *sn, int sysreboot, int appreboot) {
  if (sn == nullptr) return -1;
  discmsg_reboot_t r;
  r.reboot_magic = vb::group::disc_reboot_magic();
  copy_field(r.sn, sn);
  r.sys_reboot = sysreboot != 0 ? 1 : 0;
  r.app_reboot = appreboot != 0 ? 1 : 0;
  uint8_t out[kMessageMax];
  const std::size_t n = vb::group::disc_pack_reboot(self_sn_locked().c_str(), r, out);
  return send_payload(out, n);
}
