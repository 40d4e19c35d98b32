// The adapter registry, the start-up probe that gives every device an
// instance, and the facade.
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "adapter/adapter_function.h"
#include "adapter/descriptors.h"
#include "adapter/pe.h"
#include "platform/log.h"
#include "tagdb/ext_tags.h"
#include "tagdb/short_seams.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

const pe_adapter *const pe_adapter_table[PE_ADAPTER_COUNT] = {
    &bms_adp,           &common_adp,        &grid_adp,          &absolute_mppt_adp, &percentage_abs_mppt_adp,
    &percentage_relative_mppt_adp, &ytsn_mppt_adp, &coepo_pcs_adp, &enjoy_pcs_adp, &feilton_pcs_adp,
    &gsstes_pcs_adp,    &huazhi_pcs_adp,    &inovance_pcs_adp,  &inpower_pcs_adp,   &kelong_pcs_adp,
    &nengfeng_pcs_adp,  &sinexcel_pcs_adp,  &xiankong_pcs_adp,  &xinai_pcs_adp,     &xinhuasan_pcs_adp,
    &yingbo_pcs_adp,    &zhongteng_pcs_adp, &absolute_pv_adp,
};

namespace {

// The instances with what they own; built aside and published whole.
struct pe_group {
  std::vector<pe_class> pe;
  std::deque<std::string> nos;
  std::deque<pe_adapter> opts;
};

std::atomic<const pe_group *> g_group{nullptr};
std::mutex g_build_mu;  // one build at a time; never held across a slot call
std::vector<std::unique_ptr<pe_group>> g_groups;  // every group built, kept for the process

pe_class make_instance(pe_group &g, const std::string &no, const pe_adapter *desc, int index) {
  g.nos.push_back(no);
  g.opts.push_back(desc ? *desc : pe_adapter{});
  pe_class pe{g.nos.back().c_str(), desc ? index : 0, &g.opts.back()};
  pe_adapter_init(&pe);
  return pe;
}

template <class Slot>
void fill(Slot &slot, Slot common) {
  if (slot == nullptr) slot = common;
}

// The device numbers whose lookups fail. A site without a device of some
// number is asked for it at every pass of its control loop, so the ERR line
// is written once per episode: at the first failure, and again only once a
// new group was published (the one way a number can be found again) and
// fails as well.
vb::KeyedEpisodes &missing() {
  static vb::KeyedEpisodes m;
  return m;
}

void forget_missing() { missing().clear(); }

// The instance of a facade call, or NULL (the ERR line once per episode).
pe_class *lookup(const char *dev_id) {
  pe_class *pe = pe_get_obj_by_name(dev_id);
  if (pe == nullptr && missing().begin(dev_id != nullptr ? dev_id : "(null)"))
    EMS_LOG(LOG_ERR, "pe get obj failed,dev_no:%s", dev_id ? dev_id : "(null)");
  return pe;
}

}  // namespace

const pe_adapter *get_pe_by_name(const char *name, int *compatible_index) {
  if (compatible_index != nullptr) *compatible_index = 0;
  if (name == nullptr) return nullptr;
  for (const pe_adapter *a : pe_adapter_table) {
    if (a->compatible == nullptr) continue;
    for (int i = 0; a->compatible[i] != nullptr; ++i) {
      EMS_LOG(LOG_DEBUG, "compatible = %s", a->compatible[i]);
      if (std::strcmp(a->compatible[i], name) == 0) {
        if (compatible_index != nullptr) *compatible_index = i;
        return a;
      }
    }
  }
  return nullptr;
}

void pe_adapter_init(pe_class *pe) {
  if (pe == nullptr || pe->opt == nullptr) return;
  pe_adapter &o = *pe->opt;
  fill(o.init, &common_adapter_init);
  fill(o.set_power, &common_set_power);
  fill(o.set_repower, &common_set_repower);
  fill(o.set_mode, &common_set_mode);
  fill(o.set_onoff, &common_set_onoff);
  fill(o.set_connect, &common_set_connect);
  fill(o.set_fault_rst, &common_set_fault_rst);
  fill(o.get_power, &common_get_power);
  fill(o.get_repower, &common_get_repower);
  fill(o.get_mode, &common_get_mode);
  fill(o.get_onoff, &common_get_onoff);
  fill(o.get_connect, &common_get_connect);
  fill(o.set_value, &common_set_value);
  fill(o.get_int_value, &common_get_int_value);
  fill(o.get_double_value, &common_get_double_value);
}

namespace {

std::unique_ptr<pe_group> build_group() {
  auto g = std::make_unique<pe_group>();
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var != nullptr) {
    for (std::size_t c = 0; c < var->channels.size(); ++c) {
      const channel_t *chan = var->channels[c];
      EMS_LOG(LOG_DEBUG, "channel:%s", chan->channel);
      for (std::size_t d = 0; d < chan->devs.size(); ++d) {
        const device_t *dev = chan->devs[d];
        const template_t *t = dev->use_template;
        const char *adapter = t ? t->adapter : "no_adapter";
        EMS_LOG(LOG_DEBUG, "dev: %s->template info:model->%s, adapter->%s", dev->no, t ? t->model : "",
                adapter);
        int index = 0;
        const pe_adapter *desc = get_pe_by_name(adapter, &index);
        if (desc != nullptr)
          EMS_LOG(LOG_NOTICE, "dev: %s get adapter success, compatible_index = %d", dev->no, index);
        else
          EMS_LOG(LOG_NOTICE, "dev: %s not find adapter, used common adapter", dev->no);
        g->pe.push_back(make_instance(*g, dev->no, desc, index));
      }
    }
  }
  const int ext = get_ext_need_adp_dev_sum();
  for (int i = 0; i < ext; ++i) {
    const char *name = get_ext_need_adp_dev_no(i);
    if (name != nullptr) g->pe.push_back(make_instance(*g, name, nullptr, 0));
  }
  return g;
}

}  // namespace

int pe_adapter_probe(void) {
  std::lock_guard lk(g_build_mu);
  std::unique_ptr<pe_group> g;
  try {
    g = build_group();
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "malloc failed");
    return -1;  // no group: every facade call answers -1
  }
  const int sum = static_cast<int>(g->pe.size());
  g_group.store(g.get(), std::memory_order_release);
  g_groups.push_back(std::move(g));
  forget_missing();
  vb::adapter::connect_short_interface();
  EMS_LOG(LOG_NOTICE, "pe probe adapter sum=%d", sum);
  return sum;
}

pe_class *pe_get_obj_by_name(const char *no) {
  const pe_group *g = g_group.load(std::memory_order_acquire);
  if (g == nullptr || no == nullptr) return nullptr;
  for (const pe_class &pe : g->pe)
    if (std::strcmp(pe.no, no) == 0) return const_cast<pe_class *>(&pe);
  return nullptr;
}

void pe_destory_adapter_group(void) {
  // Readers may still hold an instance: the group stops being found, its
  // memory stays with the process.
  g_group.store(nullptr, std::memory_order_release);
  forget_missing();
}

int pe_function_exist(const char *dev_no, const char *function) {
  pe_class *pe = pe_get_obj_by_name(dev_no);
  if (pe == nullptr) return -1;
  return adapter_function_exist(pe, function) ? 0 : -1;
}

// ---- the facade --------------------------------------------------------------------

namespace {

// Every facade call: the instance (else -1), the slot with the arguments
// unchanged, a failure logged and turned into -2. op names the operation in
// the ERR line ("%s set power failed").
template <class Slot, class... Args>
int facade(const char *dev_id, const char *op, Slot slot, Args... args) {
  pe_class *pe = lookup(dev_id);
  if (pe == nullptr) return -1;
  if ((pe->opt->*slot)(pe, args...) != 0) {
    EMS_LOG(LOG_ERR, "%s %s failed", pe->no, op);
    return -2;
  }
  return 0;
}

// The state reads return the state: a local preset to -3 is handed to the
// slot and returned on success.
template <class Slot>
int state_read(const char *dev_id, const char *op, Slot slot) {
  pe_class *pe = lookup(dev_id);
  if (pe == nullptr) return -1;
  int v = -3;
  if ((pe->opt->*slot)(pe, &v) != 0) {
    EMS_LOG(LOG_ERR, "%s %s failed", pe->no, op);
    return -2;
  }
  return v;
}

// The named-value calls: a failure is a NOTICE naming the function.
template <class Slot, class Value>
int named(const char *dev_id, const char *op, Slot slot, const char *function, Value value) {
  pe_class *pe = lookup(dev_id);
  if (pe == nullptr) return -1;
  if ((pe->opt->*slot)(pe, function, value) != 0) {
    EMS_LOG(LOG_NOTICE, "%s %s value %s failed", pe->no, op, function ? function : "(null)");
    return -2;
  }
  return 0;
}

// A value that is not a finite number reaches no device: refused (-2)
// with an ERR line naming the device and the operation.
bool finite_value(const char *dev_id, const char *op, double val) {
  if (std::isfinite(val)) return true;
  EMS_LOG(LOG_ERR, "%s %s refused: the value %f is not a number", dev_id ? dev_id : "(null)", op, val);
  return false;
}

}  // namespace

int pe_set_power(const char *dev_id, double val) {
  if (!finite_value(dev_id, "set power", val)) return -2;
  return facade(dev_id, "set power", &pe_adapter::set_power, val);
}
int pe_set_repower(const char *dev_id, double val) {
  if (!finite_value(dev_id, "set repower", val)) return -2;
  return facade(dev_id, "set repower", &pe_adapter::set_repower, val);
}
int pe_set_onoff(const char *dev_id, int val) { return facade(dev_id, "set onoff", &pe_adapter::set_onoff, val); }
int pe_set_mode(const char *dev_id, int val) { return facade(dev_id, "set mode", &pe_adapter::set_mode, val); }
int pe_set_connect(const char *dev_id, int val) {
  return facade(dev_id, "set connect", &pe_adapter::set_connect, val);
}
int pe_set_fault_rst(const char *dev_id, int val) {
  return facade(dev_id, "set fault rst", &pe_adapter::set_fault_rst, val);
}
int pe_get_power(const char *dev_id, double *val) { return facade(dev_id, "get power", &pe_adapter::get_power, val); }
int pe_get_repower(const char *dev_id, double *val) {
  return facade(dev_id, "get repower", &pe_adapter::get_repower, val);
}
int pe_get_onoff(const char *dev_id) { return state_read(dev_id, "get onoff", &pe_adapter::get_onoff); }
int pe_get_connect(const char *dev_id) { return state_read(dev_id, "get connect", &pe_adapter::get_connect); }
int pe_get_mode(const char *dev_id) { return state_read(dev_id, "get mode", &pe_adapter::get_mode); }
int pe_set_value(const char *dev_id, const char *function, double val) {
  if (!finite_value(dev_id, function ? function : "set value", val)) return -2;
  return named(dev_id, "set", &pe_adapter::set_value, function, val);
}
int pe_get_int_value(const char *dev_id, const char *function, int *val) {
  return named(dev_id, "get", &pe_adapter::get_int_value, function, val);
}
int pe_get_double_value(const char *dev_id, const char *function, double *val) {
  return named(dev_id, "get", &pe_adapter::get_double_value, function, val);
}

namespace vb::adapter {

void connect_short_interface() {
  short_pe_seams s{};
  s.pe_set_power = pe_set_power;
  s.pe_set_repower = pe_set_repower;
  s.pe_set_onoff = pe_set_onoff;
  s.pe_set_mode = pe_set_mode;
  s.pe_set_connect = pe_set_connect;
  s.pe_get_power = pe_get_power;
  s.pe_get_repower = pe_get_repower;
  s.pe_get_onoff = pe_get_onoff;
  s.pe_get_connect = pe_get_connect;
  s.pe_get_mode = pe_get_mode;
  s.pe_set_value = pe_set_value;
  s.pe_get_int_value = pe_get_int_value;
  s.pe_get_double_value = pe_get_double_value;
  short_set_pe_seams(&s);
}

}  // namespace vb::adapter
