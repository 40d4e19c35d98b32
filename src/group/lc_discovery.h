// The controller discovery of one Ethernet segment: every controller
// announces itself once a second on the raw-Ethernet channel
// "CCLCDISC-V0.1" (no group prefix: the announcements cross cabinet groups)
// and keeps the controllers it heard in the last 10 s. The channel also
// carries set-IP and reboot, addressed by serial number. An EMS sends
// set-IP to every enabled configured member that announces an address other
// than the one configured for it.
//
// Nothing on this channel is authenticated (the wire format has no room for
// it and the peers must speak it): the segment must be trusted. A reboot
// carries a guard word, the setting VANTOR_DISC_REBOOT_MAGIC.
//
// The thread "cclcDiscover" owns the channel's reading, the announcement
// and the ageing; the table is read under g_disc_lock, and every send goes
// out under g_data_lock, so frames of different threads never interleave.
// Ageing runs on the monotonic clock; a row's timestamp is wall-clock
// seconds, for "lc_scan".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "group/group.h"

inline constexpr unsigned DISC_GW_TYPE_EMS = 0x807ffa81u;
inline constexpr unsigned DISC_GW_TYPE_LC = 0x807ffa82u;
inline constexpr unsigned DISC_GW_TYPE_VLC = 0x807ffa83u;  // configuration only

inline constexpr uint16_t DISC_MSG_ANNOUNCE = 0x2401;
inline constexpr uint16_t DISC_MSG_SETIP = 0x2402;
inline constexpr uint16_t DISC_MSG_REBOOT = 0x2403;

inline constexpr const char *DISC_CHANNEL = "CCLCDISC-V0.1";

// The message header (40 bytes on the wire, little-endian; texts
// NUL-terminated inside their fields, the rest of a field zero), followed by
// dmi_len bytes of the type's body.
struct disc_message_t {
  uint32_t gw_type = 0;
  char dmi_sn[32] = {};
  uint16_t dmi_type = 0;
  uint16_t dmi_len = 0;
};
inline constexpr std::size_t DISC_HEADER_LEN = 40;

// Announce (44 bytes).
struct discmsg_basic_t {
  char ipaddr[20] = {};
  char softver[20] = {};
  int32_t fire = 0;
};
inline constexpr std::size_t DISC_BASIC_LEN = 44;

// Set-IP (72 bytes): both addresses empty means DHCP.
struct discmsg_setip_t {
  char sn[32] = {};
  char gwip[20] = {};
  char ipaddr[20] = {};
};
inline constexpr std::size_t DISC_SETIP_LEN = 72;

// Reboot (40 bytes).
struct discmsg_reboot_t {
  uint32_t reboot_magic = 0;
  char sn[32] = {};
  uint8_t sys_reboot = 0;
  uint8_t app_reboot = 0;
};
inline constexpr std::size_t DISC_REBOOT_LEN = 40;

// One configured member of "/app/config/ems_lc_list.json" (a "vlc" row's
// sn is this controller's own).
struct disc_cfginfo_t {
  char sn[32];
  char name[64];
  char no[64];
  unsigned devtype;
  int disabled;
  char ipaddr[20];
};

// ---- the operations (group.h has lc_discover_init) ----

// A new copy of the rows (nullptr and 0 when none); a looped-back own row
// without address shows "127.0.0.1".
disc_devinfo_t *get_discover_devs(int *numdevs);
void free_discover_devs(disc_devinfo_t *rows, int num);
int lc_get_discover_dev_num(void);
// {"devices":[{"sn","softver","ipaddr","type","timestamp","islocal"},...]}
// into output: its length; 0 (nothing written) without rows. A row is added
// only while more than 200 bytes are left and the whole row fits.
int get_discover_devbuf(disc_devinfo_t *rows, int num, char *output, int maxlen);
// The configured members (hash of disc_cfginfo_t by serial number, a "vlc"
// row by "<own sn>_<no>") and their count; nullptr when none.
hash_intptr_t *load_discovery_config(int *numdevs);
void free_discovery_config(hash_intptr_t *members);
// {"devices":[{"sn","name","no","type","disabled","ipaddr"},...]}: length.
int get_discover_cfgbuf(hash_intptr_t *members, int num, char *output, int maxlen);
const char *devtype_to_string(unsigned devtype);
// Sends set-IP / reboot to the controller sn; the send's result, -1 when
// the channel is closed or sn is nullptr.
int set_discovery_ipaddr(const char *sn, const char *ipaddr, const char *gwip);
int set_discovery_reboot(const char *sn, int sysreboot, int appreboot);

namespace vb::group {

// Packs / reads the wire forms. disc_pack_* write the whole message (header
// and body) into out and return its length. disc_parse_header is false for
// fewer than 40 bytes; disc_parse_* are false unless the payload holds the
// header and exactly (announce: at least 40, fire only at 44) the body's
// bytes. Texts are copied bounded and always terminated.
std::size_t disc_pack_announce(unsigned gw_type, const char *sn, const discmsg_basic_t &b, uint8_t *out);
std::size_t disc_pack_setip(const char *own_sn, const discmsg_setip_t &s, uint8_t *out);
std::size_t disc_pack_reboot(const char *own_sn, const discmsg_reboot_t &r, uint8_t *out);
bool disc_parse_header(const uint8_t *p, std::size_t len, disc_message_t &h);
// The announce body; *has_fire when dmi_len is exactly 44.
bool disc_parse_announce(const uint8_t *p, std::size_t len, discmsg_basic_t &b, bool *has_fire);
bool disc_parse_setip(const uint8_t *p, std::size_t len, discmsg_setip_t &s);
bool disc_parse_reboot(const uint8_t *p, std::size_t len, discmsg_reboot_t &r);

// The reboot guard word: VANTOR_DISC_REBOOT_MAGIC (decimal or 0x hex),
// default DISC_REBOOT_MAGIC_DEFAULT.
inline constexpr uint32_t DISC_REBOOT_MAGIC_DEFAULT = 0x56425254u;
uint32_t disc_reboot_magic();
// The bound of the peer tables (this discovery's and the cabinet
// broadcast's): VANTOR_GROUP_PEER_MAX, default 256, at least 1.
int group_peer_max();

// The reboot of a member by device number (discovery_device_reboot of
// group.h goes here): 0, or -1 (logged) when it is not configured, not
// discovered or this controller.
int disc_device_reboot(const char *devno, int sysreboot, int appreboot);
// The discovered row of the first enabled member numbered devno: 0 with it
// in *row; -1 when none is configured or it is not discovered (logged as
// the reboot's lookup does).
int disc_member_row(const char *devno, disc_devinfo_t *row);
// This controller's serial number and own address as the discovery keeps
// them (the address under g_disc_lock; "" when it has none).
std::string disc_self_sn();
std::string disc_self_ipaddr();

// Ends the thread (the orderly stop); the tables stay.
void lc_discover_stop();
// Tests: ends the thread and forgets everything (self, rows, members).
void lc_discovery_reset_for_test();
// Tests: puts a row into the table as a received announcement would (the
// monotonic stamp is now).
void lc_discovery_put_row_for_test(const disc_devinfo_t &row);

}  // namespace vb::group
