// The manual-protect step: the context, the direction, the controllers of
// each direction and the hand-over to the site's senders.
#include "strategy/manual_protect.h"

#include <cmath>

#include "ems/actuation.h"
#include "ems/group_commands.h"
#include "group/discovery.h"
#include "microgrid/model/model_seams.h"
#include "platform/log.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/reactive_limit.h"
#include "tagdb/short_interface.h"

using vb::strategy::manual::dclamp;
using vb::strategy::manual::direction_str;
using vb::strategy::manual::dmax;
using vb::strategy::manual::dmin;
using vb::strategy::manual::is_ac_microgrid;
using vb::strategy::manual::is_dc_microgrid;
using vb::strategy::manual::is_standard_cabinet;

// Written at the end of each completed step and set back to idle by manual_mode_data_reset. It
// starts idle, so the first step that finds a charge or discharge request counts as a direction
// change and resets the controllers.
manual_protect_state_t g_manual_protect_state;

namespace {

constexpr double kIdleBand = 0.001;  // kW: within it (bounds included) a request is idle

double tag_float(const char *dev, const char *tag) { return dev_get_dev_tag_float(dev, tag); }

// The comparisons are strict: 0.001 is still idle, 0.002 is discharge, -0.002 is charge. A request
// that is not a number fails both tests and lands in idle; protect_idle passes it on unchanged and
// protect_apply turns it into 0.
ENERGY_DIRECTION direction_of(double power) {
  if (power > kIdleBand) return DISCHARGE_DIRECTION;
  if (power < -kIdleBand) return CHARGE_DIRECTION;
  return ENERGY_DEFAULT;
}

// The PV result: within 0 and the PV ceiling, a ceiling below 0 (or not a
// number) counting as 0, so that a PV set-point is never negative.
double pv_result(double pv, double pv_max) { return dclamp(pv, 0, dmax(pv_max, 0)); }

// A set-point that is not a finite number goes out as 0; said once per run.
double finite_or_zero(double v, const char *what, vb::Episode &episode) {
  if (std::isfinite(v)) {
    // Ending the episode on a finite value re-arms the warning, so a later run of bad values is
    // logged again.
    episode.end();
    return v;
  }
  if (episode.begin()) EMS_LOG(LOG_WARNING, "[manual_protect] %s is not a number, sent as 0", what);
  return 0;
}

void prepare_standard(protect_ctx_t *ctx) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  int n = get_discover_dev_num();
  // n divides the transformer and demand limits below, so a count of 0 or less becomes one cabinet
  // that carries the whole limit.
  if (n <= 0) n = 1;
  double low_pcs_power = 0;
  int n_low = 0, kvl = 0;
  get_total_low_point_info(&low_pcs_power, &n_low, &kvl);
  // n_low divides only the low-voltage limit. Without a usable count it falls back to n, which is
  // at least 1 by now, so this division cannot be by zero either. The other two outputs of the
  // call are not used here.
  if (n_low <= 0) n_low = n;

  const double cab_power = cfg.cab_power;
  ctx->user_set_pvpower = 0;
  // The rating bounds both directions, with charge as the negative side: a cab_power of 100 gives
  // a ceiling of 100 and a floor of -100.
  ctx->discharge_limit = cab_power;
  ctx->charge_limit = -cab_power;
  // With a ceiling of 0, pv_result gives 0 in every direction, whatever PV value the direction's
  // method computes.
  ctx->pv_max = 0;
  ctx->actual_pcs_power = get_cur_power();
  ctx->actual_pv_power = 0;
  ctx->grid_s = tag_float("GRID_METER", "ApparentPower");
  ctx->Pmlmax = static_cast<double>(cfg.Pmlmax) / n;
  ctx->grid_p = tag_float("GRID_METER", "ActivePower");
  // The tag is read as an integer, so the cast is what keeps the fraction of the share: a demand
  // of 100 over 3 cabinets gives 33.33, not 33.
  ctx->max_demand = static_cast<double>(dev_get_dev_tag_int("EMS", "MaxDemand")) / n;
  ctx->grid_q = tag_float("GRID_METER", "ReactivePower");
  ctx->K1 = cfg.K1;
  ctx->demand_margin = dev_get_dev_tag_int("EMS", "DemandMargin");
  ctx->lv_grid_s = tag_float("TRAS_LV_METER", "ApparentPower");
  ctx->lv_grid_p = tag_float("TRAS_LV_METER", "ActivePower");
  ctx->lv_grid_q = tag_float("TRAS_LV_METER", "ReactivePower");
  ctx->PLVmlmax = static_cast<double>(cfg.PLVmlmax) / n_low;
  ctx->K4 = cfg.K4;
}

// Unlike prepare_standard, this takes the limits from the site model as they stand, with no
// division among cabinets.
void prepare_microgrid(protect_ctx_t *ctx) {
  const microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
  const microgrid::microgrid_data_t &data = microgrid::microgrid_data;
  ctx->user_set_pvpower = tag_float("EMS", "SetPvPower");
  ctx->discharge_limit = mg.dischargeMaxPower;
  ctx->charge_limit = mg.chargeMaxPower;
  ctx->pv_max = mg.pvMax;
  ctx->actual_pcs_power = data.pcs_power;
  ctx->actual_pv_power = data.pv_power;
  ctx->grid_s = data.grid_appower;
  ctx->Pmlmax = mg.Pmlmax;
  ctx->grid_p = data.grid_power;
  ctx->max_demand = mg.MaxDemand;
  ctx->grid_q = data.grid_repower;
  ctx->K1 = mg.K1;
  ctx->demand_margin = mg.PmlmaxDiff;
  ctx->lv_grid_s = data.grid_lv_appower;
  // Without a low-voltage meter in the model both fields keep the 0 the caller put there, which is
  // one reason ctx must arrive zeroed.
  if (const microgrid::meter_grid_data_t *lv = microgrid::first_meter(microgrid::dev_info_all.meter_grid_lv)) {
    ctx->lv_grid_p = lv->act_power;
    ctx->lv_grid_q = lv->rea_power;
  }
  ctx->PLVmlmax = mg.PLVmlmax;
  ctx->K4 = mg.k4;
  ctx->pcs_pa = data.PhasePower[0];
  ctx->pcs_pb = data.PhasePower[1];
  ctx->pcs_pc = data.PhasePower[2];
}

// Manual protect on a cabinet it runs for: control mode 2, not a slave
// under master control.
bool runs_here(const cabinet_info_t *cab) {
  // Both halves of the slave test are needed: a slave whose ctrl_mode is not 1 still runs the
  // step, and so does a cabinet with ctrl_mode 1 that is no slave.
  return cab != nullptr && g_usercfg_variant.ControlMode == 2 && !(cab->ctrl_mode == 1 && cab->is_slave != 0);
}

// A protection on that reads the grid meter (anti-backflow, the transformer
// or the demand limit).
bool grid_protection_on() {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  // The transformer setting counts only as 1 or 2, the same two values protect_charge acts on. The
  // low-voltage protection is left out because its controller is fed from the low-voltage
  // measurements.
  return cfg.EnProtectReverse != 0 || cfg.EnProtectTransf == 1 || cfg.EnProtectTransf == 2;
}

bool grid_meter_online() { return dev_get_dev_tag_int("GRID_METER", "Online") == 1; }

// The step's cabinet with a grid protection on and the grid meter off line.
bool meter_lost_under_protection(const cabinet_info_t *cab) {
  // Kept apart from protect_precheck because the outcomes differ: here the set-points are driven
  // to 0, while a cabinet the step does not run for must send nothing at all.
  return runs_here(cab) && grid_protection_on() && !grid_meter_online();
}

void trace_context(const protect_ctx_t &c) {
  // The arguments match the format by position. A field added to one must be added to the other at
  // the same place, and the two integers, mode and phase_ctrl, must stay on their %d.
  EMS_LOG(LOG_DEBUG,
          "[manual_protect] prepare: mode=%d; user_pcs=%.2f; user_pv=%.2f; discharge_limit=%.2f; "
          "charge_limit=%.2f; pv_max=%.2f; actual_pcs=%.2f; actual_pv=%.2f; grid_s=%.2f; Pmlmax=%.2f; "
          "grid_p=%.2f; max_demand=%.2f; grid_q=%.2f; K1=%.2f; demand_margin=%.2f; lv_grid_s=%.2f; "
          "lv_grid_p=%.2f; lv_grid_q=%.2f; PLVmlmax=%.2f; K4=%.2f; grid_pa=%.2f; grid_pb=%.2f; grid_pc=%.2f; "
          "pcs_pa=%.2f; pcs_pb=%.2f; pcs_pc=%.2f; phase_ctrl=%d",
          c.mode, c.user_set_actpower, c.user_set_pvpower, c.discharge_limit, c.charge_limit, c.pv_max,
          c.actual_pcs_power, c.actual_pv_power, c.grid_s, c.Pmlmax, c.grid_p, c.max_demand, c.grid_q, c.K1,
          c.demand_margin, c.lv_grid_s, c.lv_grid_p, c.lv_grid_q, c.PLVmlmax, c.K4, c.grid_pa, c.grid_pb, c.grid_pc,
          c.pcs_pa, c.pcs_pb, c.pcs_pc, phase_reverse_enabled(&c));
}

}  // namespace

const char *vb::strategy::manual::direction_str(int direction) {
  switch (direction) {
    case DISCHARGE_DIRECTION:
      return "discharge";
    case CHARGE_DIRECTION:
      return "charge";
    default:
      return "idle";
  }
}

int protect_precheck(const cabinet_info_t *cab) {
  // The grid meter is needed only by the protections that read it: without
  // one the operator's request still goes through the cabinet's limits.
  return runs_here(cab) && (!grid_protection_on() || grid_meter_online()) ? 1 : 0;
}

void protect_prepare(protect_ctx_t *ctx, const cabinet_info_t *cab) {
  if (ctx == nullptr) return;
  // A null cab is treated as a standard cabinet.
  const int mode = cab != nullptr ? static_cast<int>(cab->mode_microgrid) : MODE_MICROGRID_NONE;
  ctx->mode = mode;
  ctx->user_set_actpower = tag_float("EMS", "SetPower");
  // Every mode other than standard, an unknown one included, is filled from the site model;
  // protect_apply is where an unknown mode ends without sending.
  if (is_standard_cabinet(mode))
    prepare_standard(ctx);
  else
    prepare_microgrid(ctx);
  // Runs for either site kind, but the phase values feed only the per-phase controllers, which
  // phase_reverse_enabled keeps off on a standard cabinet. Without a meter they stay 0.
  if (const microgrid::meter_grid_data_t *grid = microgrid::first_meter(microgrid::dev_info_all.meter_grid)) {
    ctx->grid_pa = grid->AphaseActivePower;
    ctx->grid_pb = grid->BphaseActivePower;
    ctx->grid_pc = grid->CphaseActivePower;
  }
}

int phase_reverse_enabled(const protect_ctx_t *ctx) {
  if (ctx == nullptr) return 0;
  const bool microgrid_site = is_dc_microgrid(ctx->mode) || is_ac_microgrid(ctx->mode);
  return microgrid_site && microgrid::microgrid_ctrl.EnPhaseCtrl != 0 ? 1 : 0;
}

double phase_antiReflux_limit(const protect_ctx_t *ctx, double reflux, double limit, double pcs_min) {
  // Only the floor is split by phase; limit and pcs_min go whole to each controller. With a reflux
  // of 9 each phase holds 3; if the results are 10, 12 and 8, the function returns 8 and
  // protect_discharge makes 24 of it.
  const double per_phase = reflux / 3;
  const double a = antiReflux_A(ctx->grid_pa, per_phase, 1, limit, pcs_min, ctx->pcs_pa, 0);
  const double b = antiReflux_B(ctx->grid_pb, per_phase, 1, limit, pcs_min, ctx->pcs_pb, 0);
  const double c = antiReflux_C(ctx->grid_pc, per_phase, 1, limit, pcs_min, ctx->pcs_pc, 0);
  return dmin(dmin(a, b), c);
}

void manual_mode_data_reset(void) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  if (cfg.EnProtectReverse != 0) {
    // The last argument is the reset flag: 1 here, 0 in the calls that control.
    antiReflux(0, 0, 0, 0, 0, 0, 1);
    if (microgrid::microgrid_ctrl.EnPhaseCtrl == 1) {
      antiReflux_A(0, 0, 0, 0, 0, 0, 1);
      antiReflux_B(0, 0, 0, 0, 0, 0, 1);
      antiReflux_C(0, 0, 0, 0, 0, 0, 1);
    }
  }
  if (cfg.EnProtectTransf == 1 || cfg.EnProtectTransf == 2) xl_antiReflux(0, 0, 0, 0, 0, 0, 0, 1);
  if (cfg.EnProtectTrasLV != 0) xl_LV_antiReflux(0, 0, 0, 0, 0, 0, 0, 1);
  // After a reset from outside the step, the next charge or discharge request therefore counts as
  // a direction change again.
  g_manual_protect_state.prev_direction = ENERGY_DEFAULT;
}

void protect_discharge(const protect_ctx_t *ctx, double *pcs, double *pv) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  const bool ac = is_ac_microgrid(ctx->mode);
  const double user = ctx->user_set_actpower;
  double pcs_final = 0, pv_final = 0;
  if (cfg.EnProtectReverse != 0) {
    const double pset = cfg.Pset;
    double limit = ctx->discharge_limit, output = ctx->actual_pcs_power;
    if (ac) {
      // On an AC site PV and PCS are limited together, so ceiling and measured output must both be
      // sums. A discharge limit of 100 with a PV ceiling of 50 gives 150; 60 from the PCS and 30
      // from PV give an output of 90.
      limit += ctx->pv_max;
      output += ctx->actual_pv_power;
    }
    double safe = 0;
    if (phase_reverse_enabled(ctx)) {
      const double per_phase = phase_antiReflux_limit(ctx, pset, ctx->discharge_limit, 0);
      safe = 3 * per_phase;
      EMS_LOG(LOG_DEBUG,
              "[manual_protect] discharge: EnPhaseCtrl=%d pa=%.2f pb=%.2f pc=%.2f safe_power_per_phase=%.2f "
              "safe_power=%.2f",
              microgrid::microgrid_ctrl.EnPhaseCtrl.load(), ctx->pcs_pa, ctx->pcs_pb, ctx->pcs_pc, per_phase, safe);
    } else {
      safe = antiReflux(ctx->grid_p, pset, 1, limit, 0, output, 0);
      EMS_LOG(LOG_DEBUG, "[manual_protect] discharge: safe_power=%.2f", safe);
    }
    if (ac) {
      pv_final = dclamp(ctx->user_set_pvpower, 0, safe);
      // The PCS gets what the measured PV leaves of the joint limit: with safe 80, PV at 30 and a
      // request of 70, it gets 50. If PV alone exceeds safe the difference is negative, and the
      // final dmax makes it 0.
      pcs_final = dmin(dmin(user, safe - ctx->actual_pv_power), ctx->discharge_limit);
    } else {
      pcs_final = dmin(dmin(user, safe), ctx->discharge_limit);
      // PV may cover the discharge and the charge limit on top: a charge limit of -50 and a PCS
      // result of 30 allow PV up to 80. A standard cabinet comes through here too, but its PV
      // ceiling of 0 wins.
      pv_final = dclamp(ctx->user_set_pvpower, 0, std::fabs(ctx->charge_limit) + pcs_final);
    }
  } else {
    // Without anti-backflow no controller runs, and the request is bounded only by the discharge
    // limit.
    pcs_final = dmin(user, ctx->discharge_limit);
    pv_final = ac ? ctx->user_set_pvpower : dclamp(ctx->user_set_pvpower, 0, std::fabs(ctx->charge_limit) + pcs_final);
  }
  *pcs = dmax(pcs_final, 0);
  *pv = pv_result(pv_final, ctx->pv_max);
}

void protect_charge(const protect_ctx_t *ctx, double *pcs, double *pv) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
  const double user = ctx->user_set_actpower;
  // Both start at the request, so a protection that is off adds no restriction when the largest
  // value is taken below.
  double safe_hv = user, safe_lv = user;
  active_power_result_t lim;  // 0/0
  if (cfg.EnProtectTransf == 1) {
    // The steering value handed in is K1 percent of the limit: 500 with K1 at 90 gives 450. The
    // high- and low-voltage calls each have their own rea_flt state, which must not be shared.
    calc_active_power_limits(&mg.rea_flt_hv, ctx->Pmlmax, ctx->Pmlmax * ctx->K1 / 100, ctx->grid_q, &lim);
    safe_hv = xl_antiReflux(ctx->grid_p, lim.limit, 1, 0, ctx->charge_limit, ctx->actual_pcs_power, lim.target, 0);
    EMS_LOG(LOG_DEBUG, "[manual_protect] charge HV(transf): limit=%.2f target=%.2f safe_hv=%.2f", lim.limit, lim.target,
            safe_hv);
  } else if (cfg.EnProtectTransf == 2) {
    // The cast drops the fraction of K1: 92.5 is passed as 92.
    const double md =
        apply_pmlmax_activepower_limit(ctx->max_demand, ctx->Pmlmax, static_cast<int>(ctx->K1), ctx->grid_q);
    double md_low = md - ctx->demand_margin;
    // Written as a negated test so that a value that is not a number also becomes 0. A demand of
    // 100 with a margin of 10 steers to 90; a demand of 5 with the same margin would give -5 and
    // steers to 0.
    if (!(md_low > 0)) md_low = 0;
    safe_hv = xl_antiReflux(ctx->grid_p, md, 1, 0, ctx->charge_limit, ctx->actual_pcs_power, md_low, 0);
    EMS_LOG(LOG_DEBUG, "[manual_protect] charge HV(demand): max_demand=%.2f _max_demand=%.2f safe_hv=%.2f", md, md_low,
            safe_hv);
  }
  // Independent of the transformer setting: both protections can act in one step, and the one that
  // allows the smaller charge decides.
  if (cfg.EnProtectTrasLV != 0) {
    calc_active_power_limits(&mg.rea_flt_lv, ctx->PLVmlmax, ctx->PLVmlmax * ctx->K4 / 100, ctx->lv_grid_q, &lim);
    safe_lv =
        xl_LV_antiReflux(ctx->lv_grid_p, lim.limit, 1, 0, ctx->charge_limit, ctx->actual_pcs_power, lim.target, 0);
    EMS_LOG(LOG_DEBUG, "[manual_protect] charge LV: limit=%.2f target=%.2f safe_lv=%.2f", lim.limit, lim.target,
            safe_lv);
  }
  // Charges are negative: the larger value is the smaller charge.
  const double pcs_final = dmax(dmax(dmax(user, safe_hv), safe_lv), ctx->charge_limit);
  // On a DC site PV and the PCS charge share the charge limit: with a limit of -100 and a PCS
  // result of -60, PV may give up to 40. Elsewhere only the PV ceiling bounds the request.
  const double pv_final = is_dc_microgrid(ctx->mode)
                              ? dclamp(ctx->user_set_pvpower, 0, std::fabs(ctx->charge_limit) - std::fabs(pcs_final))
                              : ctx->user_set_pvpower;
  *pcs = dmin(pcs_final, 0);
  *pv = pv_result(pv_final, ctx->pv_max);
}

void protect_idle(const protect_ctx_t *ctx, double *pcs, double *pv) {
  double pv_final = 0;
  if (is_dc_microgrid(ctx->mode)) {
    // With the PCS idle, the whole charge limit is open to PV.
    pv_final = dclamp(ctx->user_set_pvpower, 0, std::fabs(ctx->charge_limit));
  } else if (is_ac_microgrid(ctx->mode)) {
    pv_final = ctx->user_set_pvpower;
    const usercfg_variant_t &cfg = g_usercfg_variant;
    if (cfg.EnProtectReverse != 0) {
      // Only PV produces here, so its ceiling and measured output take the places the joint sums
      // have in protect_discharge. It is the same controller, which is why the reset on a
      // direction change must come between the two uses.
      const double safe = antiReflux(ctx->grid_p, cfg.Pset, 1, ctx->pv_max, 0, ctx->actual_pv_power, 0);
      pv_final = dclamp(ctx->user_set_pvpower, 0, safe);
      EMS_LOG(LOG_DEBUG, "[manual_protect] idle AC: safe_power=%.2f pv_final=%.2f", safe, pv_final);
    }
  }
  *pcs = ctx->user_set_actpower;
  *pv = pv_result(pv_final, ctx->pv_max);
}

void protect_apply(int mode, double pcs_final, double pv_final) {
  // Static so that they last across steps, and separate so that a bad PCS value does not silence
  // the warning for PV.
  static vb::Episode pcs_nan, pv_nan;
  pcs_final = finite_or_zero(pcs_final, "pcs_final", pcs_nan);
  pv_final = finite_or_zero(pv_final, "pv_final", pv_nan);
  if (is_standard_cabinet(mode)) {
    // Only the PCS value is sent; pv_final has no receiver on a standard cabinet.
    lc_power_info_t request{pcs_final, 0, 0, 0, 0};
    set_lc_power(&request);
  } else if (is_dc_microgrid(mode)) {
    microgrid::microgrid_ctrl.pcs_exp_power.store(pcs_final, std::memory_order_release);
    traverse_cab_dev_func(cabinet_pcs_exp_power_set);
    PCS_set_power(pcs_final, 0);
    MPPT_set_power(pv_final, 0);
  } else if (is_ac_microgrid(mode)) {
    // PV comes first here, the reverse of this function's own parameters. Both are doubles, so a
    // swap would compile unnoticed.
    adjust_to_target(pv_final, pcs_final);
    ac_set_power();
  } else {
    static vb::Episode unknown;
    if (unknown.begin()) EMS_LOG(LOG_WARNING, "[manual_protect] microgrid mode %d unknown, nothing sent", mode);
  }
}

void manual_mode_power_protect(void) {
  const cabinet_info_t *cab = get_cabinet_info();
  static vb::Episode meter_lost;
  // Must come before the precheck, which fails for the same lost meter but returns without
  // sending, leaving the earlier set-points in place.
  if (meter_lost_under_protection(cab)) {
    // The protections have no measurement: what they let through last is
    // no longer known to be safe.
    if (meter_lost.begin())
      EMS_LOG(LOG_WARNING, "[manual_protect] GRID_METER off line under a grid protection: PCS and PV set-points 0");
    protect_apply(cab != nullptr ? static_cast<int>(cab->mode_microgrid) : MODE_MICROGRID_NONE, 0, 0);
    return;
  }
  meter_lost.end();
  if (protect_precheck(cab) == 0) {
    EMS_LOG(LOG_DEBUG, "[manual_protect] precheck fail, skip (mode=%d, ctrl=%d, slave=%d)",
            static_cast<int>(g_usercfg_variant.ControlMode), cab != nullptr ? static_cast<int>(cab->ctrl_mode) : 0,
            cab != nullptr ? static_cast<int>(cab->is_slave) : 0);
    return;
  }
  // The zeroing matters: protect_prepare leaves the phase and low-voltage fields untouched when
  // their source is absent.
  protect_ctx_t ctx{};
  protect_prepare(&ctx, cab);

  const ENERGY_DIRECTION dir = direction_of(ctx.user_set_actpower);
  manual_protect_state_t &state = g_manual_protect_state;
  if (dir != state.prev_direction) {
    // Logged before the reset, because the reset overwrites prev_direction with idle.
    EMS_LOG(LOG_NOTICE, "[manual_protect] direction changed: prev=%s cur=%s, reset algorithm",
            direction_str(state.prev_direction), direction_str(dir));
    // Must run before the direction's method, so that the controllers do not start from what they
    // gathered in the other direction.
    manual_mode_data_reset();
  }
  trace_context(ctx);

  double pcs_final = 0, pv_final = 0;
  switch (dir) {
    case DISCHARGE_DIRECTION:
      protect_discharge(&ctx, &pcs_final, &pv_final);
      break;
    case CHARGE_DIRECTION:
      protect_charge(&ctx, &pcs_final, &pv_final);
      break;
    default:
      protect_idle(&ctx, &pcs_final, &pv_final);
      break;
  }
  EMS_LOG(LOG_NOTICE, "[manual_protect] result: dir=%s pcs_final=%.2f pv_final=%.2f mode=%d", direction_str(dir),
          pcs_final, pv_final, ctx.mode);
  protect_apply(ctx.mode, pcs_final, pv_final);
  // Stored last because the reset above leaves idle behind. Without this line every charge or
  // discharge step would look like a change and reset the controllers again.
  state.prev_direction = dir;
}
