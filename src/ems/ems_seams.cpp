/*
 * Holds the process-wide table of hooks, filled with inert defaults so callers need no null check
 * on an entry. Callers share it by reference, so a hook assigned there serves the next call
 * through it.
 */
#include "ems/ems_seams.h"

#include <atomic>

#include "platform/log.h"

namespace {

#define VB_SAY_ONCE(what) VB_NOT_BUILT_ONCE(EMS_LOG, what)

void automatic_init(const char *) { VB_SAY_ONCE("linkage rules"); }
void clean_stop_state() { VB_SAY_ONCE("linkage rules"); }
int ph_power(double) {
  VB_SAY_ONCE("microgrid PV commands");
  return 0;
}
int ph_onoff(int) {
  VB_SAY_ONCE("microgrid PV commands");
  return 0;
}
void vlc(pcs_ctrl_var_t *) { VB_SAY_ONCE("virtual local controllers"); }
void lc(pcs_ctrl_var_t *) { VB_SAY_ONCE("group member totals"); }
void bau(pcs_ctrl_var_t *) { VB_SAY_ONCE("virtual battery units"); }
void *lc_sync(char *, tag_value_t *) {
  VB_SAY_ONCE("member settings forwarding");
  return nullptr;
}
void fire_cb(void (*)(int)) { VB_SAY_ONCE("peer fire reports"); }
std::shared_ptr<const std::vector<all_plan>> north_plans(int) {
  VB_SAY_ONCE("north plans");
  return nullptr;
}

int update_lc_info() {
  VB_SAY_ONCE("member power sharing");
  return 0;
}
void call_base_event(const char *, int, const char *) { VB_SAY_ONCE("OPC UA events"); }
// On nullptr the daily export returns before marking the day done, so a later pass tries again.
const char *disk_path(int *) {
  VB_SAY_ONCE("data disk");
  return nullptr;
}
// Leaves the outputs unwritten: prune() keeps its initial 0, not above 90, and deletes nothing.
double disk_usage(const char *, double *, uint64_t *, uint64_t *) {
  VB_SAY_ONCE("data disk");
  return 0;
}

}  // namespace

namespace vb::ems {

ems_seams_t default_ems_seams() {
  // Positional, in the field order of ems_seams_t: swapping same-typed entries such as vlc and lc
  // would still compile.
  return {automatic_init, clean_stop_state, ph_power,       ph_onoff,        vlc,       lc,         bau,
          lc_sync,        fire_cb,          north_plans,    update_lc_info,  call_base_event, disk_path, disk_usage};
}

ems_seams_t &ems_seams() {
  // Built on first call, so hooks can be set even during static initialisation.
  static ems_seams_t s = default_ems_seams();
  return s;
}

}  // namespace vb::ems
