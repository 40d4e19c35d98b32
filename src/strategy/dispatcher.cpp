// The strategy dispatcher: the thread "EmsCtrlLoop".
#include "strategy/dispatcher.h"

#include <optional>
#include <system_error>

#include "ems/actuation.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "platform/worker.h"
#include "settings/usercfg.h"
#include "strategy/demand_strategy.h"
#include "strategy/manual_protect.h"
#include "strategy/plan_strategy.h"
#include "strategy/strategy.h"
#include "tagdb/short_interface.h"

namespace {

constexpr int kStrategyMode = 1;  // EMS_AUTO_MODE
constexpr int64_t kLoopMs = 200;
constexpr int64_t kUnknownTypeMs = 1000;

// The dispatcher's stop while its body runs on this thread.
thread_local std::optional<std::stop_token> t_stop;

vb::NamedWorker &worker() {
  // Built on first use; start and stop below both reach this one instance.
  static vb::NamedWorker w;
  return w;
}

int control_mode() { return g_usercfg_variant.ControlMode; }

// "SetPower" and "SetRePower" 0 and a zero request.
void zero_output() {
  dev_set_dev_tag_int("EMS", "SetPower", 0);
  dev_set_dev_tag_int("EMS", "SetRePower", 0);
  lc_power_info_t zero{};
  set_lc_power(&zero);
}

}  // namespace

namespace vb::strategy {

// t_stop is thread-local, so a strategy called from a thread other than the dispatcher's finds it
// empty and gets the process-wide shutdown token.
std::stop_token strategy_stop_token() { return t_stop ? *t_stop : vb::shutdown_token(); }

}  // namespace vb::strategy

// Strategies run on this thread and block it until they return; mode and type are read afresh on
// each turn, so a change takes effect once the running strategy has left.
void ems_ctrl_loop(pcs_ctrl_var_t *var, std::stop_token stop) {
  t_stop = stop;
  while (!stop.stop_requested()) {
    EMS_LOG(LOG_NOTICE, "ControlMode:%d\n", control_mode());
    if (control_mode() == kStrategyMode) {
      const int type = g_usercfg_variant.StratagyType;
      switch (type) {
        case 0:  // STRATAGY_TYPE_PERIOD_CTRL
          ems_stratagy_period_ctrl(var);
          break;
        case 1:  // STRATAGY_TYPE_DEMAND_FIXED
          ems_demand_ctrl(var);
          break;
        case 3:  // STRATAGY_TYPE_PV_STORAGE: no strategy on a standard cabinet
          break;
        default:
          EMS_LOG(LOG_INFO, "unknown stratagy type:%d", type);
          // With the wait at the end of the loop, an unknown type is logged about every 1200 ms
          // (1000 + 200).
          vb::sleep_ms(kUnknownTypeMs, stop);
          break;
      }
      zero_output();  // the strategy, if any, has been left (also at a stop)
    } else {
      zero_output();
      // The zero request goes out once, ahead of this loop, and is not repeated every 200 ms;
      // repeating it would overwrite a power set in manual mode.
      while (control_mode() != kStrategyMode && !stop.stop_requested()) {
        manual_mode_power_protect();
        if (!vb::sleep_ms(kLoopMs, stop)) break;
      }
    }
    vb::sleep_ms(kLoopMs, stop);
  }
  // Without this, a later strategy call on the same thread would still see the finished run's
  // token.
  t_stop.reset();
}

int stratagy_period_ctrl_init(pcs_ctrl_var_t *var) {
  try {
    // The lambda keeps the bare pointer, so var must outlive the thread. A second start is only
    // logged and still returns 0.
    if (!worker().start("EmsCtrlLoop", [var](std::stop_token stop) { ems_ctrl_loop(var, stop); }))
      EMS_LOG(LOG_INFO, "EmsCtrlLoop runs already");
  } catch (const std::system_error &) {
    EMS_LOG(LOG_NOTICE, "Failed to create ems_ctrl_loop thread!");
    return -1;
  }
  return 0;
}

void stratagy_period_ctrl_stop(void) { worker().stop(); }
