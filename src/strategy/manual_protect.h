// The manual-protect mode (control mode 2): the operator sets the active
// power by hand in "EMS.SetPower" (and, on a microgrid site, the PV power in
// "EMS.SetPvPower"), and every step passes that request through the
// grid-limit controllers the automatic strategies use, so that a hand-set
// power never pushes power back into the grid on discharge nor overloads
// the transformer, the demand limit or the low-voltage transformer on
// charge. The limited result goes to the cabinet's actuation (standard
// cabinet), to the DC microgrid senders or to the AC microgrid dispatch.
//
// Powers in kW, PCS positive for discharge, grid positive for import. The
// step runs on the thread of the one energy engine of the process (the
// dispatcher, the DC thread or the AC engine thread); its state and the
// controllers' are unguarded and rely on that single caller.
#pragma once

#include "microgrid/model/model.h"
#include "settings/cabinet.h"

// The step's context, built afresh and zeroed on every step. On a standard
// cabinet it comes from tags and settings, the site limits divided among
// the cabinets of the group; on a microgrid site from the site model.
struct protect_ctx_t {
  int mode = MODE_MICROGRID_NONE;  // MODE_MICROGRID: 0 standard, 1 DC, 2 AC
  double user_set_actpower = 0;    // "EMS.SetPower"
  double user_set_pvpower = 0;     // "EMS.SetPvPower" (microgrid)
  double discharge_limit = 0;      // discharge ceiling of the PCS (>= 0 when sane)
  double charge_limit = 0;         // charge floor of the PCS (<= 0 when sane)
  double pv_max = 0;               // PV ceiling (0 on a standard cabinet)
  double actual_pcs_power = 0;
  double actual_pv_power = 0;
  double grid_s = 0;         // grid apparent power
  double Pmlmax = 0;         // transformer limit (kVA), this cabinet's share
  double grid_p = 0;         // grid active power
  double max_demand = 0;     // demand limit, this cabinet's share
  double grid_q = 0;         // grid reactive power
  double K1 = 0;             // % of Pmlmax the transformer limit steers to
  double demand_margin = 0;  // margin under the demand limit
  double lv_grid_s = 0;      // low-voltage meter: apparent, active, reactive
  double lv_grid_p = 0;
  double lv_grid_q = 0;
  double PLVmlmax = 0;                           // low-voltage transformer limit, this cabinet's share
  double K4 = 0;                                 // % of PLVmlmax the low-voltage limit steers to
  double grid_pa = 0, grid_pb = 0, grid_pc = 0;  // grid phase powers (site model's first grid meter)
  double pcs_pa = 0, pcs_pb = 0, pcs_pc = 0;     // PCS phase powers (microgrid)
};

struct manual_protect_state_t {
  ENERGY_DIRECTION prev_direction = ENERGY_DEFAULT;  // direction of the previous step
};

extern manual_protect_state_t g_manual_protect_state;

// One step; does nothing (and sends nothing) unless the precheck passes,
// but for a grid meter off line while a protection that reads it is on:
// then PCS and PV get 0, since what the protection let through last is no
// longer known to be safe.
void manual_mode_power_protect(void);
// 1 when the step may run: "ControlMode" 2, the cabinet not a slave under
// master control, and "GRID_METER.Online" 1 when a protection that reads the
// grid meter is on (anti-backflow, the transformer or the demand limit).
// 0 otherwise and for a null cab.
int protect_precheck(const cabinet_info_t *cab);
// Fills ctx, which the caller has zeroed.
void protect_prepare(protect_ctx_t *ctx, const cabinet_info_t *cab);
// The PCS and PV set-points of each direction into *pcs and *pv.
void protect_discharge(const protect_ctx_t *ctx, double *pcs, double *pv);
void protect_charge(const protect_ctx_t *ctx, double *pcs, double *pv);
void protect_idle(const protect_ctx_t *ctx, double *pcs, double *pv);
// Sends the set-points by the site kind; a value that is not a finite
// number is sent as 0.
void protect_apply(int mode, double pcs_final, double pv_final);
// Resets the controllers the settings enable; the direction back to idle.
void manual_mode_data_reset(void);
// The smallest of the three per-phase anti-backflow results for the floor
// reflux (a third of it per phase) and the ceiling limit.
double phase_antiReflux_limit(const protect_ctx_t *ctx, double reflux, double limit, double pcs_min);
// 1 on a DC or AC site with per-phase control ("EnPhaseCtrl" non-zero).
int phase_reverse_enabled(const protect_ctx_t *ctx);

namespace vb::strategy::manual {

// a when a < b, else b.
inline double dmin(double a, double b) { return a < b ? a : b; }
// a when a > b, else b.
inline double dmax(double a, double b) { return a > b ? a : b; }
// lo when v < lo, otherwise hi when v > hi, otherwise v.
inline double dclamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

inline bool is_standard_cabinet(int mode) { return mode == MODE_MICROGRID_NONE; }
inline bool is_dc_microgrid(int mode) { return mode == MODE_MICROGRID_DC; }
inline bool is_ac_microgrid(int mode) { return mode == MODE_MICROGRID_AC; }
// "idle", "discharge" or "charge"; any other value "idle".
const char *direction_str(int direction);

}  // namespace vb::strategy::manual
