/*
 * Sends breaker and diesel commands through control tags and, on request, waits until the feedback
 * in DI/DO entry 0 agrees. The setters keep their command in dido_ctrl, from which
 * dido_dg_ctrl_set later resends all three. With flag 1 they hand over to follow(), which must
 * refresh the model before each compare, as the feedback it polls only changes there.
 */
#include "microgrid/breakers.h"

#include <cstdint>

#include "microgrid/model/model.h"
#include "microgrid/pcs_commands.h"
#include "microgrid/refresh.h"
#include "platform/clock.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

constexpr int64_t kPollMs = 1000;
constexpr int64_t kIcbLimitMs = 9000;
constexpr int64_t kLcbLimitMs = 10'000;
constexpr int64_t kDgResendMs = 10'000;
constexpr int64_t kDgLimitMs = 200'000;

int64_t now_ms() { return static_cast<int64_t>(vb::clock().mono_ms()); }

dido_info_t &dido() { return dev_info_all.dido.dev[0].info; }

// Refreshes, then while feedback() differs from want: write() (at once
// when write_first, then each rewrite_ms), sleep a second, refresh and
// compare, until more than limit_ms have passed since the first compare. 0
// when it follows; 1 otherwise (also on a stop).
template <class Feedback, class Write>
int follow(int want, int64_t limit_ms, int64_t rewrite_ms, bool write_first, Feedback feedback, Write write) {
  Relevant_data_refresh();
  if (feedback() == want) return 0;
  const int64_t start = now_ms();
  // Counting from start makes a caller with write_first false wait a full rewrite_ms before the
  // first repeat. The diesel command has already gone out by then, so its second write comes about
  // 10 s later.
  int64_t last_write = start;
  bool first = write_first;
  for (;;) {
    if (first || now_ms() - last_write >= rewrite_ms) {
      last_write = now_ms();
      first = false;
      write();
    }
    if (!vb::sleep_ms(kPollMs, command_stop())) return 1;
    Relevant_data_refresh();
    if (feedback() == want) return 0;
    // Tested after the compare, so a position reached during the last sleep still counts as
    // success.
    if (now_ms() - start > limit_ms) return 1;
  }
}

}  // namespace

int dido_set_icb(int set_value, int flag) {
  dido_info_t &d = dido();
  if (microgrid_cfg.en_icb.load() == 0 || d.dido_data.icb_sign.load() == set_value) return 0;
  d.dido_ctrl.icb_ctrl = set_value;
  collector_write_one_int_data("EMS.IcbCtrl", set_value);
  if (flag == 0) return 0;
  const int ret = follow(
      set_value, kIcbLimitMs, kPollMs, true, [&] { return d.dido_data.icb_sign.load(); },
      [&] { collector_write_one_int_data("EMS.IcbCtrl", set_value); });
  log_command_outcome(ret != 0, set_value, 168, "icb", " \n<设置并离网断路器:[%d]失败 1:设置闭合 0:设置断开>\n",
                      " \n<设置并离网断路器成功[%d] 1:设置闭合 0:设置断开>\n",
                      "[直流耦合]: 设置并离网断路器:[%d]失败 1:设置闭合 0:设置断开",
                      "[直流耦合]: 设置并离网断路器成功[%d] 1:设置闭合 0:设置断开");
  return ret;
}

int set_dg_statu(int set_value, int flag) {
  dido_info_t &d = dido();
  // Stored ahead of both checks, so dido_dg_ctrl_set sends this value even when this call writes
  // no tag.
  d.dido_ctrl.DG_ctrl = set_value;
  if (microgrid_cfg.en_diesel_generator.load() == 0) return 0;
  if (d.dido_data.DG_sign.load() == set_value) return 0;
  collector_write_one_int_data("EMS.DgCtrl", set_value);
  if (flag == 0) return 0;
  return follow(
      set_value, kDgLimitMs, kDgResendMs, false, [&] { return d.dido_data.DG_sign.load(); },
      [&] { collector_write_one_int_data("EMS.DgCtrl", set_value); });
}

int get_dg_statu() { return dido().dido_data.conn_sign.load() == 1 ? 1 : 0; }

int dido_set_lcb(int set_value, int flag) {
  dido_info_t &d = dido();
  // Neither an enable switch nor the feedback is checked first, so the tag is written on each
  // call; with flag 1 follow() writes it again at once if the feedback still differs.
  d.dido_ctrl.lcb_ctrl = set_value;
  collector_write_one_int_data("EMS.LcbCtrl", set_value);
  if (flag == 0) return 0;
  return follow(
      set_value, kLcbLimitMs, kPollMs, true, [&] { return d.dido_data.lcb_sign.load(); },
      [&] { collector_write_one_int_data("EMS.LcbCtrl", set_value); });
}

int dido_dg_ctrl_set() {
  const dido_ctrl_t &c = dido().dido_ctrl;
  collector_write_one_int_data("EMS.DgCtrl", c.DG_ctrl.load());
  collector_write_one_int_data("EMS.LcbCtrl", c.lcb_ctrl.load());
  collector_write_one_int_data("EMS.IcbCtrl", c.icb_ctrl.load());
  return 0;
}

double GD_get_out_power() {
  // The second test keeps dev[0] from being read when a meter is enabled but none is registered.
  if (microgrid_cfg.en_dg_meter.load() == 0 || dev_info_all.meter_dg.num <= 0) return 0.0;
  return dev_info_all.meter_dg.dev[0].info.meter_dg_data.act_power.load();
}

}  // namespace microgrid
