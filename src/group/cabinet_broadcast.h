// The cabinet group broadcast: every cabinet that is not a slave sends its
// own state once a second on the group's raw-Ethernet channel
// "<cnt_id>-DISCOVER-V1.0" and keeps the records of the other cabinets of
// the group. The totals over the peers heard in the last 2 s are what the
// strategies, the microgrid engine and the System object read (through
// the getters of discovery.h).
//
// The thread "discoverTask" alone reads the channel, fills the peer table
// and recomputes the totals; the fire callback runs on it. The own record
// is guarded by setdata_rwlock (a send holds it while it sets the fire byte
// and transmits), the totals by total_rwlock, the table by a lock of its
// own that get_all_ems_sn takes too. Freshness runs on the monotonic clock;
// the wall-clock stamp of a reception is kept for what is shown.
//
// Nothing on the channel is authenticated: the segment must be trusted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "group/group.h"
#include "platform/utils.h"

inline constexpr const char *DISCOVER_CHANNEL = "DISCOVER-V1.0";
// The record on the wire: packed, little-endian, floats IEEE-754 single.
inline constexpr std::size_t DISCOVER_RECORD_LEN = 153;
// A group string longer than this makes the frames too long for the peers
// to accept (the body length travels in one byte).
inline constexpr std::size_t DISCOVER_CNT_ID_READABLE = 47;

// One cabinet's record. Texts are NUL-terminated inside their fields.
struct discover_message_info_t {
  char sn[32];               // 0: the sender's serial number, the table's key
  int32_t capacity;          // 32: cab_capacity
  int32_t power;             // 36: cab_power
  uint8_t fire;              // 40: low 8 bits of "EMS.Fire"
  int32_t K3;                // 41: weighting factor
  int32_t status;            // 45: the status sum
  float pcs_val;             // 49: PCS active power (positive discharge)
  float pcs_a_val;           // 53
  float pcs_b_val;           // 57
  float pcs_c_val;           // 61
  char LPID[64];             // 65: connection point (cnt_id_l)
  float soc;                 // 129: percent
  int32_t sys_sta;           // 133: "EMS.SysStatus"
  int32_t pro_char;          // 137: 1 charging not allowed
  int32_t pro_dischar;       // 141: 1 discharging not allowed
  int32_t chargeMaxPower;    // 145
  int32_t dischargeMaxPower; // 149
};

// Sums over the fresh peers (this cabinet not included).
struct total_info_t {
  int num;
  int fire;  // peers reporting fire
  float pcs_val, pcs_a_val, pcs_b_val, pcs_c_val;
  int ex_acc_val;  // K3 sum
  // Peers on this cabinet's connection point.
  float pcs_low_power;
  int low_num;
  int Lkvl;
  // Peers able to discharge (no fault, no prohibition): sum of soc * K3.
  double soc_mul;
  int dischargeMaxPower;
  int d_act_num;
  // Peers able to charge: sum of (100 - soc) * K3.
  double used_soc_mul;
  int chargeMaxPower;
  int c_act_num;
};

// Sets the function called with the fire count after every recomputation
// (on the broadcast thread); nullptr is ignored.
void register_fire_cb(void (*cb)(int));
// Appends "\"<sn>\"," for this cabinet, then for every fresh peer of
// another serial number (the caller closes the list); 0, -1 for nullptr.
// Without a started broadcast the own item is the board serial number.
int get_all_ems_sn(brelox_buff *buf);
// Wall-clock milliseconds.
int64_t get_timestamp(void);
// Sets the fire byte and sends the record at once; nothing before
// discover_init or while the channel is not open.
void write_fire_and_send_now(int fireState);

namespace vb::group {

// The wire form. Unpacking takes the first 153 bytes; a shorter record is
// zero-filled and has no SOC, fault or prohibition (older senders end
// before them). Texts are cut to their field and terminated. false for an
// empty input.
void bc_pack_record(const discover_message_info_t &r, uint8_t out[DISCOVER_RECORD_LEN]);
bool bc_unpack_record(const uint8_t *p, std::size_t len, discover_message_info_t &r);

// The writers and getters of discovery_seams_t (default_discovery_seams
// points at them). Before discover_init the writers do nothing and the
// getters answer a group of this cabinet alone.
void bc_write_self_pcs_val_and_k3(float pcs_val, int chargeMaxPower, int dischargeMaxPower, int k3, const char *ID);
void bc_write_self_pcs_status(int status, int micr_chr, int micr_dischr);
void bc_write_self_pcs_abc_val(float a, float b, float c);
int bc_get_discover_dev_num();
void bc_get_micro_discover_dev_num(int *num, int *c_act_num, int *d_act_num, int micr_chr, int micr_dischr);
float bc_get_total_pcs_val();
float bc_get_total_pcs_a_val();
float bc_get_total_pcs_b_val();
float bc_get_total_pcs_c_val();
void bc_get_extern_agv_pcs_val(float *ex_pcs_val, int *ex_acc_val);
void bc_get_total_low_point_info(double *pcs_power, int *ems_num, int *kvl);
void bc_get_extern_k3_soc_mul(double *soc_mul);
void bc_get_extern_k3_used_soc_mul(double *used_soc_mul);
void bc_get_extern_charge_MaxPower(int *chargeMaxPower);
void bc_get_extern_discharge_MaxPower(int *dischargeMaxPower);

// Ends the thread (the orderly stop); the record, table and totals stay.
void discover_stop();
// Tests: ends the thread and forgets the own record, the table, the
// totals and the fire callback.
void cabinet_broadcast_reset_for_test();

}  // namespace vb::group
