#include "microgrid/ac_conditions.h"

#include <array>

#include "logs/business_log.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_steps.h"
#include "microgrid/refresh.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

// The equipment switches the conditions combine: M mains, D diesel, A
// automatic transfer switch, S static transfer switch, I grid-tie breaker.
struct Topology {
  int M, D, A, S, I;
  bool mains() const { return M != 0; }
  bool diesel() const { return D != 0; }
  bool both() const { return mains() && diesel(); }
  bool only_mains() const { return mains() && !diesel(); }
  bool only_diesel() const { return diesel() && !mains(); }
  bool sts() const { return S == 1 && I == 0; }
  bool cirbreak() const { return S == 0 && I == 1; }
  bool neither() const { return S == 0 && I == 0; }
};

Topology topology() {
  const microgrid_cfg_t &c = microgrid_cfg;
  return {c.en_mains.load(), c.en_diesel_generator.load(), c.en_ats.load(), c.en_sts.load(), c.en_icb.load()};
}

const dido_data_t &signals(const dev_info_all_t *dev) { return dev->dido.dev[0].info.dido_data; }

// With mains and diesel both configured the transfer between them needs the
// ATS; false (logged) without it.
bool ats_present(const Topology &t) {
  if (t.A != 0) return true;
  EMS_LOG(LOG_WARNING, "ATS must be opened!!!");
  return false;
}

bool grid_status(int want) { return microgrid_data.grid_statu.load() == want; }
bool request_bit(unsigned pos) { return bit_get(microgrid_ctrl.cut_flag, static_cast<int>(pos)) == 1; }

// The abnormal conditions share everything but their own fault test.
bool abnormal_with(const dev_info_all_t *dev, bool own_fault) {
  if (dev_get_dev_tag_int("EMS", "SysStatus") != 0) return true;
  if (microgrid_data.on_line.load() == 0) return true;
  if (own_fault) return true;
  return !any_cabinet_usable(dev);
}

// The faults: a close or start (1) or an open or stop (2) that timed out.
bool lcb_is(int v) { return microgrid_abnormal.lcb_abnormal.load() == v; }
bool icb_is(int v) { return microgrid_abnormal.icb_abnormal.load() == v; }
bool dg_is(int v) { return microgrid_abnormal.DG_abnormal.load() == v; }

// ---- the tables ------------------------------------------------------------------------------

using Variants = std::array<micr_condition_fn_t, 4>;
constexpr Variants kGrid = {grid_condition_with_sts, grid_condition_with_cirbreak, grid_condition_with_none,
                            grid_condition_with_force};
constexpr Variants kOffGrid = {offgrid_condition_with_sts, offgrid_condition_with_cirbreak,
                               offgrid_condition_with_none, offgrid_condition_with_force};
constexpr Variants kCfGrid = {cfgrid_condition_with_sts, cfgrid_condition_with_cirbreak, cfgrid_condition_with_none,
                              cfgrid_condition_with_force};

// A row of the four variants, every one with parameter 0.
constexpr micr_condition_and_check_t row(const char *desc, RELEVANCE_STATE state, unsigned pos, const Variants &v,
                                         bool (*perp)() = nullptr) {
  return {desc, state, pos, LOGIC_OR, {{v[0], 0}, {v[1], 0}, {v[2], 0}, {v[3], 0}}, perp};
}
// A row of one condition.
constexpr micr_condition_and_check_t row(const char *desc, RELEVANCE_STATE state, unsigned pos,
                                         micr_condition_fn_t one) {
  return {desc, state, pos, LOGIC_OR, {{one, 0}}, nullptr};
}

constexpr const char *kToAbnormal = "异常状态";
constexpr const char *kToGrid = "市电并网";
constexpr const char *kToCfGrid = "柴发并网";
constexpr const char *kToOffGrid = "离网";
constexpr const char *kToAwait = "待机";

const micr_condition_and_check_t kInitRows[] = {
    row(kToAbnormal, STATE_ABNORMAL, kRequestAbnormal, init_grid_abnormal_condition),
    row(kToGrid, STATE_CONNECT_GRID, kRequestGrid, kGrid),
    row(kToCfGrid, STATE_CF_CONNECT_GRID, kRequestCfGrid, kCfGrid),
    row(kToOffGrid, STATE_OFF_GRID, kRequestOffGrid, kOffGrid),
    row(kToAwait, STATE_AWAIT, kRequestAwait, await_condition),
};
const micr_condition_and_check_t kAwaitRows[] = {
    row(kToAbnormal, STATE_ABNORMAL, kRequestAbnormal, await_abnormal_condition),
    row(kToGrid, STATE_CONNECT_GRID, kRequestGrid, kGrid),
    row(kToCfGrid, STATE_CF_CONNECT_GRID, kRequestCfGrid, kCfGrid),
    row(kToOffGrid, STATE_OFF_GRID, kRequestOffGrid, kOffGrid),
};
// The rows of an operating state carry the request bit of the mode whose
// conditions they test, not of their target.
const micr_condition_and_check_t kGridRows[] = {
    row(kToAbnormal, STATE_ABNORMAL, kRequestAbnormal, grid_abnormal_condition),
    row(kToAwait, STATE_AWAIT, kRequestOffGrid, kOffGrid),
    row(kToAwait, STATE_AWAIT, kRequestCfGrid, kCfGrid),
};
const micr_condition_and_check_t kOffGridRows[] = {
    row(kToAbnormal, STATE_ABNORMAL, kRequestAbnormal, offgrid_abnormal_condition),
    row(kToAwait, STATE_AWAIT, kRequestGrid, kGrid),
    row(kToAwait, STATE_AWAIT, kRequestCfGrid, kCfGrid),
};
const micr_condition_and_check_t kCfGridRows[] = {
    row(kToAbnormal, STATE_ABNORMAL, kRequestAbnormal, cf_grid_abnormal_condition),
    row(kToAwait, STATE_AWAIT, kRequestGrid, kGrid),
    row(kToAwait, STATE_AWAIT, kRequestOffGrid, kOffGrid),
};
const micr_condition_and_check_t kAbnormalRows[] = {
    row(kToGrid, STATE_CONNECT_GRID, kRequestGrid, kGrid, abnormal_grid_condition_perp),
    row(kToCfGrid, STATE_CF_CONNECT_GRID, kRequestCfGrid, kCfGrid, abnormal_cfgrid_condition_perp),
    row(kToOffGrid, STATE_OFF_GRID, kRequestOffGrid, kOffGrid, abnormal_offgrid_condition_perp),
};

template <std::size_t N>
constexpr micr_condition_table_t table_of(const micr_condition_and_check_t (&rows)[N]) {
  return {rows, static_cast<int>(N)};
}

}  // namespace

const micr_condition_table_t init_handover_detect = table_of(kInitRows);
const micr_condition_table_t await_handover_detect = table_of(kAwaitRows);
const micr_condition_table_t grid_handover_detect = table_of(kGridRows);
const micr_condition_table_t offgrid_handover_detect = table_of(kOffGridRows);
const micr_condition_table_t cf_grid_handover_detect = table_of(kCfGridRows);
const micr_condition_table_t abnormal_handover_detect = table_of(kAbnormalRows);

int ac_refresh() {
  Relevant_data_refresh();
  return 0;
}

bool any_cabinet_usable(const dev_info_all_t *dev) {
  const Cabinet_t &cabs = dev->cabinet_info;
  for (int i = 0; i < cabs.num && i < kCabinetMax; ++i) {
    const cabinet_inside_t *c = cabs.cabinet_inside[i];
    if (c != nullptr && cabinet_usable(*c)) return true;
  }
  return false;
}

// ---- evaluation ------------------------------------------------------------------------------

bool check_conditions(const micr_condition_and_check_t *row) {
  if (row == nullptr) return false;
  if (row->check_condi_perp != nullptr && !row->check_condi_perp()) return false;
  dev_info_all_t *dev = get_dev_info_all_var();
  bool result = row->relation == LOGIC_AND;
  for (const micr_condition_t &c : row->conditions) {
    if (c.func == nullptr) break;
    const bool v = c.func(dev, c.param, row->pos);
    result = row->relation == LOGIC_AND ? (result && v) : (result || v);
  }
  return result;
}

RELEVANCE_STATE micr_condition_check(const micr_condition_and_check_t *table, int rows, RELEVANCE_STATE current) {
  ac_refresh();
  for (int i = 0; table != nullptr && i < rows; ++i) {
    if (!check_conditions(&table[i])) continue;
    EMS_LOG(LOG_INFO, "cute out state: %s", table[i].desc);
    return table[i].state;
  }
  return current;
}

// ---- on the mains ----------------------------------------------------------------------------

bool grid_condition_with_sts(dev_info_all_t *dev, int, unsigned) {
  const Topology t = topology();
  if (t.both()) return ats_present(t) && t.sts() && grid_status(1) && signals(dev).ats_sign == 1;
  return t.only_mains() && t.sts() && grid_status(1);
}

bool grid_condition_with_cirbreak(dev_info_all_t *dev, int, unsigned) {
  const Topology t = topology();
  const dido_data_t &s = signals(dev);
  if (t.both()) return ats_present(t) && t.cirbreak() && s.conn_sign == 1 && s.ats_sign == 1;
  return t.only_mains() && t.cirbreak() && s.conn_sign == 1;
}

bool grid_condition_with_none(dev_info_all_t *, int, unsigned) {
  const Topology t = topology();
  return t.only_mains() && t.neither() && t.M == 1;
}

bool grid_condition_with_force(dev_info_all_t *, int, unsigned pos) { return request_bit(pos); }

// ---- islanded --------------------------------------------------------------------------------

bool offgrid_condition_with_sts(dev_info_all_t *, int, unsigned) {
  const Topology t = topology();
  if (!t.mains() && !t.diesel()) return true;
  if (t.both() && !ats_present(t)) return false;
  return t.sts() && microgrid_data.offgrid_statu.load() == 1;
}

bool offgrid_condition_with_cirbreak(dev_info_all_t *dev, int, unsigned) {
  const Topology t = topology();
  if (!t.mains() && !t.diesel()) return true;
  if (t.both() && !ats_present(t)) return false;
  const dido_data_t &s = signals(dev);
  return t.cirbreak() && s.conn_sign == 0 && s.icb_sign == 0;
}

bool offgrid_condition_with_none(dev_info_all_t *dev, int, unsigned) {
  const Topology t = topology();
  if (!t.mains() && !t.diesel()) return true;
  return t.only_diesel() && t.neither() && !request_bit(kRequestCfGrid) && signals(dev).conn_sign == 0;
}

bool offgrid_condition_with_force(dev_info_all_t *, int, unsigned pos) { return request_bit(pos); }

// ---- on the diesel generator -----------------------------------------------------------------

bool cfgrid_condition_with_sts(dev_info_all_t *dev, int, unsigned) {
  const Topology t = topology();
  if (t.both()) return ats_present(t) && t.sts() && grid_status(1) && signals(dev).ats_sign == 0;
  return t.only_diesel() && t.sts() && grid_status(1);
}

bool cfgrid_condition_with_cirbreak(dev_info_all_t *dev, int, unsigned) {
  const Topology t = topology();
  const dido_data_t &s = signals(dev);
  if (t.both()) return ats_present(t) && t.cirbreak() && s.conn_sign == 1 && s.ats_sign == 0;
  return t.only_diesel() && t.cirbreak() && s.conn_sign == 1;
}

bool cfgrid_condition_with_none(dev_info_all_t *dev, int, unsigned) {
  const Topology t = topology();
  return t.only_diesel() && t.neither() && t.D == 1 && !request_bit(kRequestOffGrid) && signals(dev).conn_sign == 1;
}

bool cfgrid_condition_with_force(dev_info_all_t *, int, unsigned pos) { return request_bit(pos); }

bool await_condition(dev_info_all_t *, int, unsigned) { return true; }

// ---- abnormal --------------------------------------------------------------------------------

bool await_abnormal_condition(dev_info_all_t *dev, int, unsigned) { return abnormal_with(dev, false); }

bool init_grid_abnormal_condition(dev_info_all_t *dev, int, unsigned) { return abnormal_with(dev, lcb_is(1)); }

bool grid_abnormal_condition(dev_info_all_t *dev, int, unsigned) {
  return abnormal_with(dev, icb_is(1) || lcb_is(1));
}

bool offgrid_abnormal_condition(dev_info_all_t *dev, int, unsigned) {
  return abnormal_with(dev, dg_is(2) || icb_is(2) || lcb_is(2));
}

bool cf_grid_abnormal_condition(dev_info_all_t *dev, int, unsigned) {
  return abnormal_with(dev, dg_is(1) || icb_is(1) || lcb_is(1));
}

bool abnormal_grid_condition_perp() {
  if (!icb_is(1)) return true;
  AC_REPORT(LOG_WARNING, 4, AC_ID_0008, nullptr,
            "并离网断路器合闸异常，不允许切市电并网!!!，请手动排查，并清除故障 icb_abnormal:%d",
            microgrid_abnormal.icb_abnormal.load());
  return false;
}

bool abnormal_cfgrid_condition_perp() {
  if (!dg_is(1) && !icb_is(1)) return true;
  AC_REPORT(LOG_WARNING, 4, AC_ID_0008, nullptr,
            "并离网断路器合闸异常或柴发启动异常，不允许切柴发并网!!!，请手动排查，并清除故障 icb_abnormal:%d DG_abnormal:%d",
            microgrid_abnormal.icb_abnormal.load(), microgrid_abnormal.DG_abnormal.load());
  return false;
}

bool abnormal_offgrid_condition_perp() {
  if (!dg_is(2) && !icb_is(2) && !lcb_is(2)) return true;
  AC_REPORT(LOG_WARNING, 4, AC_ID_0008, nullptr,
            "并离网断路器分闸异常或柴发停机异常或负载断路器分闸异常，不允许切离网!!!，请手动排查，并清除故障 "
            "icb_abnormal:%d DG_abnormal:%d lcb_abnormal:%d",
            microgrid_abnormal.icb_abnormal.load(), microgrid_abnormal.DG_abnormal.load(),
            microgrid_abnormal.lcb_abnormal.load());
  return false;
}

}  // namespace microgrid
