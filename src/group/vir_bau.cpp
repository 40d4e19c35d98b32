// Virtual battery units: the BCU list, the units' tags and OPC UA objects,
// and the recomputations.
//
// The list is filled by the main thread during the device set-up; the
// recomputations run on the BCUs' channel threads. Each unit has one lock
// under which a recomputation reads every BCU of the unit and queues its
// write, so the write queued last is computed from the newest values of
// all of them, whichever channel delivered them.
#include "group/vir_bau.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "group/member_sums.h"
#include "platform/log.h"
#include "tagdb/device_seams.h"
#include "tagdb/tagdb.h"

const char *const bau_node_ave_sync_tab[1] = {"SOC"};
const char *const bau_node_sum_sync_tab[2] = {"RackMaxChargeCur", "RackMaxDisChaCur"};
const char *const bau_node_or_sync_tab[8] = {"CellVolLowWarn2",  "CellVolLowWarn3",  "RackVolLowWarn2",
                                             "RackVolLowWarn3",  "CellVolHighWarn2", "CellVolHighWarn3",
                                             "RackVolHighWarn2", "RackVolHighWarn3"};
const char *const bau_node_and_sync_tab[1] = {"Online"};
const char *const bau_node_vol_charg_power_tab[1] = {"RackVoltage"};
const char *const bau_node_max_sync_tab[1] = {"RackMaxVoltage"};
const char *const bau_node_min_sync_tab[1] = {"RackMinVoltage"};

namespace {

// One unit: its BCUs in list order, and the lock of its recomputations.
struct bau_unit {
  std::mutex mu;  // also guards bcus
  std::vector<const bcu_dev_info *> bcus;
};

struct bcu_list {
  std::shared_mutex mu;  // entries and units: exclusive to add, shared to look up
  std::deque<bcu_dev_info> entries;  // a deque: an entry never moves
  std::unordered_map<std::string, std::unique_ptr<bau_unit>> units;
};

bcu_list &list() {
  static bcu_list l;
  return l;
}

bau_unit *unit_of(const std::string &bau) {
  bcu_list &l = list();
  std::shared_lock lk(l.mu);
  auto it = l.units.find(bau);
  return it == l.units.end() ? nullptr : it->second.get();
}

struct FreeText {
  void operator()(char *p) const { std::free(p); }
};

// A value as the changed point has it: a double or an integer.
struct bau_value {
  bool is_float = false;
  double f = 0;
  int64_t i = 0;
};

// A whole number from a double, cut towards 0 (a value that is no number
// counts as 0).
int64_t whole(double x) {
  if (!std::isfinite(x)) return 0;
  constexpr double lim = 9.0e18;
  return static_cast<int64_t>(std::trunc(std::fmax(-lim, std::fmin(lim, x))));
}

int clamp_int(int64_t v) {
  constexpr int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}

// The point of every BCU of the unit, read as the changed value is typed
// (a missing tag reads 0).
struct readings {
  bool is_float;
  std::vector<double> f;
  std::vector<int> i;
  std::size_t size() const { return is_float ? f.size() : i.size(); }
};

using rule_fn = bau_value (*)(const readings &);

// The running whole-number sum of the average and the sum: cut after each
// addition, as the unit has always summed.
int64_t running_sum(const readings &r) {
  int64_t sum = 0;
  if (r.is_float)
    for (double v : r.f) sum = whole(static_cast<double>(sum) + v);
  else
    for (int v : r.i) sum += v;
  return sum;
}

bau_value of_whole(const readings &r, int64_t v) {
  return {r.is_float, static_cast<double>(v), v};
}

bau_value avg_rule(const readings &r) {
  const auto n = static_cast<int64_t>(r.size());
  return of_whole(r, n == 0 ? 0 : running_sum(r) / n);
}

bau_value sum_rule(const readings &r) { return of_whole(r, running_sum(r)); }

bau_value or_rule(const readings &r) {
  bool any = false;
  for (double v : r.f) any = any || v != 0.0;
  for (int v : r.i) any = any || v != 0;
  return of_whole(r, any ? 1 : 0);
}

bau_value and_rule(const readings &r) {
  bool none_zero = true;
  for (double v : r.f) none_zero = none_zero && v != 0.0;
  for (int v : r.i) none_zero = none_zero && v != 0;
  return of_whole(r, none_zero ? 1 : 0);
}

bau_value last_rule(const readings &r) {
  if (r.size() == 0) return of_whole(r, 0);
  if (r.is_float) return {true, r.f.back(), 0};
  return of_whole(r, r.i.back());
}

// The largest (or smallest) value from the first one on; doubles compared
// and given in single precision.
template <bool Largest>
bau_value extreme_rule(const readings &r) {
  if (r.size() == 0) return of_whole(r, 0);
  const auto better = [](auto v, auto best) { return Largest ? v > best : v < best; };
  if (r.is_float) {
    float best = static_cast<float>(r.f.front());
    for (double d : r.f)
      if (const auto v = static_cast<float>(d); better(v, best)) best = v;
    return {true, static_cast<double>(best), 0};
  }
  int best = r.i.front();
  for (int v : r.i)
    if (better(v, best)) best = v;
  return of_whole(r, best);
}

// The common steps of every recomputation: the point named after the first
// point of name, read on every BCU of the context's unit, combined by rule
// and written to the unit's point of that name, all under the unit's lock.
void *recompute(const char *name, const tag_value_t *value, const void *par, rule_fn rule) {
  const auto *bcu = static_cast<const bcu_dev_info *>(par);
  if (name == nullptr || value == nullptr || bcu == nullptr) return nullptr;
  const std::unique_ptr<char, FreeText> point(extract_tag_name(name));
  if (!point) return nullptr;
  bau_unit *unit = unit_of(bcu->group);
  if (unit == nullptr) {
    EMS_LOG(LOG_ERR, "BAU %s of %s has no BCU listed, %s not computed", bcu->group.c_str(), name, point.get());
    return nullptr;
  }
  std::lock_guard lk(unit->mu);
  readings r{value->type == TYPE_TAG_FLOAT, {}, {}};
  for (const bcu_dev_info *b : unit->bcus) {
    if (r.is_float)
      r.f.push_back(dev_get_dev_tag_float(b->no.c_str(), point.get()));
    else
      r.i.push_back(dev_get_dev_tag_int(b->no.c_str(), point.get()));
  }
  const bau_value v = rule(r);
  if (v.is_float)
    dev_set_dev_tag_float(bcu->group.c_str(), point.get(), v.f);
  else
    dev_set_dev_tag_int(bcu->group.c_str(), point.get(), clamp_int(v.i));
  return nullptr;
}

void *server_of(const channel_t *chan, vantor_bridge_t **var) {
  *var = chan != nullptr && chan->var != nullptr ? chan->var : get_vantor_bridge_var();
  return *var != nullptr ? (*var)->ua_server_param : nullptr;
}

}  // namespace

int get_bcu_dev_info(const char *no, const char *group) {
  bcu_list &l = list();
  std::unique_lock lk(l.mu);
  const int count = static_cast<int>(l.entries.size());
  if (no == nullptr || group == nullptr || *no == '\0' || *group == '\0') {
    EMS_LOG(LOG_ERR, "BCU not listed: %s", no == nullptr || *no == '\0' ? "no BCU number" : "no BAU number");
    return count;
  }
  for (const bcu_dev_info &e : l.entries)
    if (e.no == no && e.group == group) return count;
  try {
    std::unique_ptr<bau_unit> &unit = l.units[group];
    if (!unit) unit = std::make_unique<bau_unit>();
    unit->bcus.reserve(unit->bcus.size() + 1);
    const bcu_dev_info &added = l.entries.emplace_back(bcu_dev_info{no, group});
    std::lock_guard ulk(unit->mu);
    unit->bcus.push_back(&added);
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "realloc failed for g_bcu_dev_arr, capacity=%d", count);
    return count;
  }
  return count + 1;
}

int bau_ex_fun(const void *par) {
  (void)par;
  return 0;
}

namespace vb::group {

tag_t *new_bau_tag(channel_t *ch, device_t *dev, const char *bau_no, const bau_map_desc *tag_par) {
  if (dev == nullptr || bau_no == nullptr || tag_par == nullptr || tag_par->no == nullptr) return nullptr;
  const std::string key = std::string(bau_no) + "." + tag_par->no;
  if (key.size() >= TAG_KEY_SIZE) {
    EMS_LOG(LOG_ERR, "BAU tag %s refused: a tag name holds at most %zu characters", key.c_str(), TAG_KEY_SIZE - 1);
    return nullptr;
  }
  return vb::tagdb::make_unpolled_tag(ch, dev, key.c_str(), tag_par);
}

int add_tag_to_ua(vantor_bridge_t *var, const UA_NodeId *parent_id, device_t *dev, tag_t *tag) {
  if (tag == nullptr || parent_id == nullptr) return 0;
  tag->read_cache.set_int(0);
  UA_NodeId parent = *parent_id;
  return ::add_tag_to_ua(var, &parent, dev, tag, 1);
}

std::vector<bcu_dev_info> bcu_dev_list() {
  bcu_list &l = list();
  std::shared_lock lk(l.mu);
  return {l.entries.begin(), l.entries.end()};
}

void bcu_dev_list_clear_for_test() {
  bcu_list &l = list();
  std::unique_lock lk(l.mu);
  l.units.clear();
  l.entries.clear();
}

}  // namespace vb::group

int register_vir_bau_info(channel_t *chan_ptr, device_t *dev, const char *curdev_no, const char *bau_no,
                          const char *displayName) {
  (void)curdev_no;
  if (dev == nullptr || bau_no == nullptr || *bau_no == '\0') {
    EMS_LOG(LOG_ERR, "virtual BAU not made: %s", dev == nullptr ? "no carrying device" : "no BAU number");
    return -1;
  }
  vantor_bridge_t *var = nullptr;
  void *server = server_of(chan_ptr != nullptr ? chan_ptr : dev->chan_ptr, &var);
  UA_NodeId object;
  if (server != nullptr) {
    object = vb::tagdb::ua_seams().ua_server_add_single_dev_node(server, dev, bau_no, bau_no,
                                                                 displayName != nullptr ? displayName : bau_no);
    if (object.is_null()) EMS_LOG(LOG_WARNING, "BAU %s: no OPC UA object, its points are not published", bau_no);
  }

  // The record lives for the process: it is the device's extension data.
  static std::deque<std::pair<bau_map_ext_info, std::vector<tag_t *>>> records;
  static std::mutex records_mu;
  std::lock_guard lk(records_mu);
  auto &[info, tags] = records.emplace_back();
  tags.reserve(BAU_DESC_ROWS);
  for (const bau_map_desc &row : bau_desc) {
    tag_t *t = vb::group::new_bau_tag(chan_ptr, dev, bau_no, &row);
    if (t == nullptr) continue;
    if (!object.is_null()) vb::group::add_tag_to_ua(var, &object, dev, t);
    tags.push_back(t);
  }
  info.tag_arr = tags.empty() ? nullptr : tags.data();
  info.tag_sum = static_cast<int>(tags.size());
  dev->ext_par = &info;
  dev->ext_fun = bau_ex_fun;
  return 0;
}

int bau_collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *node, std::size_t size,
                                      ems_data_par_cb cb) {
  if (node == nullptr || cb == nullptr) return 0;
  std::vector<bcu_dev_info *> entries;
  {
    bcu_list &l = list();
    std::shared_lock lk(l.mu);
    for (bcu_dev_info &e : l.entries) entries.push_back(&e);
  }
  for (bcu_dev_info *e : entries)
    for (std::size_t t = 0; t < size; ++t) {
      const std::string key = e->no + "." + node[t];
      if (collector_variant_monitor_add_one_with_par(var, key.c_str(), cb, e, 0) != 0)
        EMS_LOG(LOG_ERR, "BCU add monitor fail:%s", key.c_str());
      else
        EMS_LOG(LOG_NOTICE, "BCU add monitor success:%s", key.c_str());
    }
  return 0;
}

int bau_variant_cb_register(pcs_ctrl_var_t *var) {
  struct rule_table {
    const char *const *tags;
    std::size_t size;
    ems_data_par_cb cb;
  };
  const rule_table tables[] = {
      {bau_node_ave_sync_tab, std::size(bau_node_ave_sync_tab), bau_node_avg_sync_tab_cb},
      {bau_node_sum_sync_tab, std::size(bau_node_sum_sync_tab), bau_node_sum_sync_tab_cb},
      {bau_node_or_sync_tab, std::size(bau_node_or_sync_tab), bau_node_or_sync_tab_cb},
      {bau_node_and_sync_tab, std::size(bau_node_and_sync_tab), bau_node_and_sync_tab_cb},
      {bau_node_vol_charg_power_tab, std::size(bau_node_vol_charg_power_tab), bau_node_vol_charg_power_tab_cb},
      {bau_node_max_sync_tab, std::size(bau_node_max_sync_tab), bau_node_max_sync_tab_cb},
      {bau_node_min_sync_tab, std::size(bau_node_min_sync_tab), bau_node_min_sync_tab_cb},
  };
  for (const rule_table &t : tables) bau_collector_variant_monitor_add(var, t.tags, t.size, t.cb);
  return 0;
}

void *bau_node_avg_sync_tab_cb(char *name, tag_value_t *value, void *par) {
  return recompute(name, value, par, avg_rule);
}
void *bau_node_sum_sync_tab_cb(char *name, tag_value_t *value, void *par) {
  return recompute(name, value, par, sum_rule);
}
void *bau_node_or_sync_tab_cb(char *name, tag_value_t *value, void *par) {
  return recompute(name, value, par, or_rule);
}
void *bau_node_and_sync_tab_cb(char *name, tag_value_t *value, void *par) {
  return recompute(name, value, par, and_rule);
}
void *bau_node_vol_charg_power_tab_cb(char *name, tag_value_t *value, void *par) {
  return recompute(name, value, par, last_rule);
}
void *bau_node_max_sync_tab_cb(char *name, tag_value_t *value, void *par) {
  return recompute(name, value, par, extreme_rule<true>);
}
void *bau_node_min_sync_tab_cb(char *name, tag_value_t *value, void *par) {
  return recompute(name, value, par, extreme_rule<false>);
}
