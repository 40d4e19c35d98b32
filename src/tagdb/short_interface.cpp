/*
 * Puts a short, by-name interface for the control code on top of the tag interface. Reads and
 * writes build a key from device number and tag name where needed, go to the global root and turn
 * the result into a plain value or code. Callbacks are registered through adapters that convert a
 * tag into its key and a value record. The PCS calls go to a table of facade functions that can be
 * replaced while other threads use it, and the settings reach tags through the same reads and
 * writes.
 */
#include "tagdb/short_interface.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/log.h"
#include "settings/process.h"
#include "settings/tag_access.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/short_seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// The caller's own root comes first; a null var, or one without a root, falls back to the global
// root.
vantor_bridge_t *root_of(pcs_ctrl_var_t *var) {
  if (var != nullptr && var->device_layer_ptr != nullptr) return var->device_layer_ptr;
  return get_vantor_bridge_var();
}

// ---- callbacks -----------------------------------------------------------------

tag_value_t value_of(const tag_t *tag) {
  tag_value_t v{};
  // Tells the callback which view of value and value_last to read.
  v.type = tag->data_type;
  v.value = tag->read_cache.get();
  v.value_last = tag->last_read_cache.get();
  return v;
}

// The context is the user's callback itself, cast to a plain pointer, so a registration without a
// parameter needs no record that must be kept alive.
void *register_callback_ems(void *context, tag_t *tag) {
  if (context == nullptr || tag == nullptr) return nullptr;
  tag_value_t v = value_of(tag);
  // The callback types take a plain pointer; the key is only read.
  return reinterpret_cast<ems_data_cb_t>(context)(const_cast<char *>(tag->dev_tag_name), &v);
}

void *register_callback_ems_with_par(void *context, tag_t *tag) {
  // Here the context is a record holding both the callback and its parameter; it has to live as
  // long as the registration.
  auto *rec = static_cast<ems_with_par_cb_s *>(context);
  if (rec == nullptr || rec->cb == nullptr || tag == nullptr) return nullptr;
  tag_value_t v = value_of(tag);
  return rec->cb(const_cast<char *>(tag->dev_tag_name), &v, rec->par);
}

// Records of registrations with a parameter; they live for the process.
struct ParRecords {
  std::mutex mu;
  // Held by pointer, so a record keeps the address that was given to the tag interface.
  std::deque<std::unique_ptr<ems_with_par_cb_s>> recs;
};

ParRecords &par_records() {
  static ParRecords r;
  return r;
}

using register_by_name_fn = int (*)(vantor_bridge_t *, const char *, tag_get_data_cb, void *);

// Registers the keys in order and returns the last code alone: codes -2 then 0 give 0, so an
// absent key earlier in the list goes unreported here.
int register_each(pcs_ctrl_var_t *var, const char *const *keys, size_t size, ems_data_cb_t cb,
                  register_by_name_fn reg) {
  int ret = -1;
  if (keys == nullptr) return ret;
  vantor_bridge_t *root = root_of(var);
  for (size_t i = 0; i < size; ++i) {
    ret = reg(root, keys[i], register_callback_ems, reinterpret_cast<void *>(cb));
    // Other failures, such as an absent key, let the loop go on to the next key.
    if (ret == -1) break;
  }
  return ret;
}

// ---- facade seams -----------------------------------------------------------------

std::atomic<bool> g_seam_warned{false};

void seam_missing(const char *op, const char *dev_id) {
  // The exchange lets a single caller see false, so one warning is logged in the whole process,
  // whichever operation comes first.
  if (!g_seam_warned.exchange(true))
    EMS_LOG(LOG_WARNING, "power-equipment facade not installed: %s(%s) and every later call answer -1", op,
            dev_id ? dev_id : "(null)");
}

// The comma operator logs first and then yields -1, the failure code that the forwarders below
// pass on or turn into 0.0.
int def_pe_set_d(const char *dev, double) { return seam_missing("pe_set", dev), -1; }
int def_pe_set_i(const char *dev, int) { return seam_missing("pe_set", dev), -1; }
int def_pe_get_d(const char *dev, double *) { return seam_missing("pe_get", dev), -1; }
int def_pe_get_state(const char *dev) { return seam_missing("pe_get", dev), -1; }
int def_pe_set_value(const char *dev, const char *, double) { return seam_missing("pe_set_value", dev), -1; }
int def_pe_get_int_value(const char *dev, const char *, int *) { return seam_missing("pe_get_int_value", dev), -1; }
int def_pe_get_double_value(const char *dev, const char *, double *) {
  return seam_missing("pe_get_double_value", dev), -1;
}

// Filled by position, so the order must match the fields of short_pe_seams. Neighbours of the same
// type, such as the three int setters, could be swapped without a compile error. No entry may be
// null, as short_set_pe_seams fills gaps from here.
constexpr short_pe_seams kDefaultSeams = {
    def_pe_set_d,     def_pe_set_d,     def_pe_set_i,     def_pe_set_i,    def_pe_set_i,
    def_pe_get_d,     def_pe_get_d,     def_pe_get_state, def_pe_get_state, def_pe_get_state,
    def_pe_set_value, def_pe_get_int_value, def_pe_get_double_value,
};

std::mutex g_seams_mu;  // one installer at a time
std::atomic<const short_pe_seams *> g_seams{&kDefaultSeams};
// The deque does not move earlier tables when it grows, and none is removed, so a thread still
// using an old table is not left with a dangling reference.
std::deque<short_pe_seams> g_installed;  // every table installed stays valid for readers

// The acquire load pairs with the release stores in short_set_pe_seams, so a reader sees the
// table's contents complete. Calls made one after another may get different tables if an install
// falls between them.
const short_pe_seams &pe() { return *g_seams.load(std::memory_order_acquire); }

// ---- settings ------------------------------------------------------------------------

int settings_get_int(const char *dev, const char *tag) { return dev_get_dev_tag_int(dev, tag); }
// A failed read gives 0.0, which the settings cannot tell from a stored zero.
double settings_get_float(const char *dev, const char *tag) { return dev_get_dev_tag_float(dev, tag); }
// A key that cannot be built gives -1, the same code as an absent key. Otherwise the code of the
// queued write is passed on, so 0 means queued and not yet written to the device.
int settings_set_int(const char *dev, const char *tag, int value) {
  char key[TAG_KEY_SIZE];
  if (!vb::tagdb::make_tag_key(key, dev, tag)) return -1;
  return collector_write_one_int_data(key, value);
}

}  // namespace

// Installs a copy of the table, so the caller's need not outlive the call; null puts the defaults
// back. Slots left null get the default, so the forwarders can call through any slot without a
// test.
void short_set_pe_seams(const short_pe_seams *seams) {
  std::lock_guard lk(g_seams_mu);
  if (seams == nullptr) {
    g_seams.store(&kDefaultSeams, std::memory_order_release);
    return;
  }
  short_pe_seams s = *seams;
  auto keep = [](auto &slot, auto def) {
    if (slot == nullptr) slot = def;
  };
  keep(s.pe_set_power, kDefaultSeams.pe_set_power);
  keep(s.pe_set_repower, kDefaultSeams.pe_set_repower);
  keep(s.pe_set_onoff, kDefaultSeams.pe_set_onoff);
  keep(s.pe_set_mode, kDefaultSeams.pe_set_mode);
  keep(s.pe_set_connect, kDefaultSeams.pe_set_connect);
  keep(s.pe_get_power, kDefaultSeams.pe_get_power);
  keep(s.pe_get_repower, kDefaultSeams.pe_get_repower);
  keep(s.pe_get_onoff, kDefaultSeams.pe_get_onoff);
  keep(s.pe_get_connect, kDefaultSeams.pe_get_connect);
  keep(s.pe_get_mode, kDefaultSeams.pe_get_mode);
  keep(s.pe_set_value, kDefaultSeams.pe_set_value);
  keep(s.pe_get_int_value, kDefaultSeams.pe_get_int_value);
  keep(s.pe_get_double_value, kDefaultSeams.pe_get_double_value);
  // The copy is complete before its address is published. A table stays in g_installed for the
  // process, so installing is meant for start-up and not for frequent switching.
  g_seams.store(&g_installed.emplace_back(s), std::memory_order_release);
}

const short_pe_seams *short_get_pe_seams(void) { return &pe(); }

// ---- reads --------------------------------------------------------------------------

int collector_read_one_int_data(const char *key, int *resp_val) {
  tag_value_t v{};
  // A null resp_val gives -3 without touching the tag. The 0 goes with reading to_int below, as
  // the 1 in the float read goes with to_float.
  const int ret = resp_val == nullptr ? -3 : read_data_form_tag_by_name(get_vantor_bridge_var(), key, 0, &v);
  // The value is cut to its low 32 bits: 4294967301, which is 2^32 + 5, comes out as 5.
  if (ret == 0) {
    *resp_val = static_cast<int>(static_cast<int32_t>(v.value.to_int));
  } else {
    EMS_LOG(LOG_INFO, " read_nod:%s error", key ? key : "(null)");
  }
  return ret;
}

int collector_read_one_float_data(const char *key, double *resp_val) {
  tag_value_t v{};
  const int ret = resp_val == nullptr ? -3 : read_data_form_tag_by_name(get_vantor_bridge_var(), key, 1, &v);
  if (ret == 0) {
    *resp_val = v.value.to_float;
  } else {
    // Unlike the integer read, a failed float read overwrites the caller's value, so an old number
    // is not mistaken for a new one.
    if (resp_val != nullptr) *resp_val = 0.0;
    EMS_LOG(LOG_INFO, " read_nod:%s error", key ? key : "(null)");
  }
  return ret;
}

int dev_get_nodeid_int(const char *key) {
  int v = 0;
  // A failed read and a stored 0 look the same; a caller that must tell them apart needs
  // collector_read_one_int_data.
  return collector_read_one_int_data(key, &v) == 0 ? v : 0;
}

double dev_get_nodeid_float(const char *key) {
  double v = 0.0;
  return collector_read_one_float_data(key, &v) == 0 ? v : 0.0;
}

int dev_get_dev_tag_int_with_result(const char *dev_no, const char *tag_name, int *value) {
  char key[TAG_KEY_SIZE];
  // Passing a null key on lets a missing name get the same code and log line as a null key,
  // instead of a rule of its own here.
  if (dev_no == nullptr || tag_name == nullptr) return collector_read_one_int_data(nullptr, value);
  // A key that does not fit the buffer cannot belong to a tag, so it is answered as absent; *value
  // is left as it was.
  if (!vb::tagdb::make_tag_key(key, dev_no, tag_name)) {
    EMS_LOG(LOG_INFO, " read_nod:%s.%s error", dev_no, tag_name);
    return -1;
  }
  return collector_read_one_int_data(key, value);
}

int dev_get_dev_tag_float_with_result(const char *dev_no, const char *tag_name, double *value) {
  char key[TAG_KEY_SIZE];
  if (dev_no == nullptr || tag_name == nullptr) return collector_read_one_float_data(nullptr, value);
  if (!vb::tagdb::make_tag_key(key, dev_no, tag_name)) {
    // Keeps the rule of the float reads that a failure leaves 0.0, since this path returns before
    // collector_read_one_float_data could do it.
    if (value != nullptr) *value = 0.0;
    EMS_LOG(LOG_INFO, " read_nod:%s.%s error", dev_no, tag_name);
    return -1;
  }
  return collector_read_one_float_data(key, value);
}

int dev_get_dev_tag_int(const char *dev_no, const char *tag_name) {
  int v = 0;
  return dev_get_dev_tag_int_with_result(dev_no, tag_name, &v) == 0 ? v : 0;
}

double dev_get_dev_tag_float(const char *dev_no, const char *tag_name) {
  double v = 0.0;
  // v is tested and returned in one expression, so a code other than 0 gives 0.0 whatever v holds.
  return dev_get_dev_tag_float_with_result(dev_no, tag_name, &v) == 0 ? v : 0.0;
}

bool check_nod_exist(const char *key) { return check_tag_by_name(get_vantor_bridge_var(), key); }

// ---- writes -----------------------------------------------------------------------------

int collector_write_one_int_data(const char *key, int write_val) {
  tag_value_t v{};
  // The type tells the tag interface which member of the union is set, so the two must be changed
  // together.
  v.type = TYPE_TAG_INT;
  v.value.to_int = write_val;
  return write_data_to_tag_by_name(get_vantor_bridge_var(), key, &v);
}

int collector_write_one_float_data(const char *key, double write_val) {
  tag_value_t v{};
  v.type = TYPE_TAG_FLOAT;
  // to_float takes the double as it is, without cutting it to single precision.
  v.value.to_float = write_val;
  return write_data_to_tag_by_name(get_vantor_bridge_var(), key, &v);
}

void dev_set_dev_tag_int(const char *dev_no, const char *tag_name, int val) {
  char key[TAG_KEY_SIZE];
  if (!vb::tagdb::make_tag_key(key, dev_no, tag_name)) {
    // A null name ends the call without a log line; the message needs both names to print.
    if (dev_no != nullptr && tag_name != nullptr)
      PROTO_LOG(LOG_INFO, "error:not find read tag :%s.%s ", dev_no, tag_name);
    return;
  }
  (void)collector_write_one_int_data(key, val);
}

void dev_set_dev_tag_float(const char *dev_no, const char *tag_name, double val) {
  char key[TAG_KEY_SIZE];
  if (!vb::tagdb::make_tag_key(key, dev_no, tag_name)) {
    if (dev_no != nullptr && tag_name != nullptr)
      PROTO_LOG(LOG_INFO, "error:not find read tag :%s.%s ", dev_no, tag_name);
    return;
  }
  (void)collector_write_one_float_data(key, val);
}

// ---- device setting -------------------------------------------------------------------------

int set_sample_period(const char *dev_no, int sample_period) {
  (void)set_sample_period_by_dev_no(get_vantor_bridge_var(), dev_no, sample_period);
  // The code of the lookup is dropped, so 0 does not show that the device exists.
  return 0;
}

// ---- callbacks ---------------------------------------------------------------------------------

int collector_variant_monitor_add_one(pcs_ctrl_var_t *var, const char *key, ems_data_cb_t cb) {
  // The adapter goes in as the function and cb as its context; swapping in the adapter with a
  // parameter would make it read cb as a record.
  return register_data_collect_cb_by_name(root_of(var), key, register_callback_ems, reinterpret_cast<void *>(cb));
}

int collector_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *keys, size_t size, ems_data_cb_t cb) {
  return register_each(var, keys, size, cb, register_data_collect_cb_by_name);
}

int collector_flush_variant_monitor_add(pcs_ctrl_var_t *var, const char *const *keys, size_t size,
                                        ems_data_cb_t cb) {
  // Same loop as for change callbacks; the registration function passed in is the one difference.
  return register_each(var, keys, size, cb, register_data_flush_cb_by_name);
}

int collector_variant_monitor_add_one_with_par(pcs_ctrl_var_t *var, const char *key, ems_data_par_cb cb, void *par,
                                               int type) {
  // Both fields are filled before the registration, because the callback may run as soon as the
  // tag holds the record.
  auto rec = std::make_unique<ems_with_par_cb_s>();
  rec->par = par;
  rec->cb = cb;
  vantor_bridge_t *root = root_of(var);
  // Registered by raw pointer while rec still owns the record. The later move into the store
  // changes the owner and not the address.
  const int ret = type == 0 ? register_data_collect_cb_by_name(root, key, register_callback_ems_with_par, rec.get())
                            : register_data_flush_cb_by_name(root, key, register_callback_ems_with_par, rec.get());
  // The record is freed on this return, so a failed registration must not have kept the pointer.
  // The different codes are folded into -1.
  if (ret != 0) return -1;
  ParRecords &r = par_records();
  // The lock guards just the list of records; it is not held during the registration.
  std::lock_guard lk(r.mu);
  r.recs.push_back(std::move(rec));
  return 0;
}

// ---- forwarders ------------------------------------------------------------------------------------

void def_set_pcs_power(const char *dev_no, float val) { (void)pe().pe_set_power(dev_no, val); }
void def_set_pcs_repower(const char *dev_no, float val) { (void)pe().pe_set_repower(dev_no, val); }
// Any nonzero value is sent as 1, so 5 switches on just as 1 does.
void def_set_pcs_onoff(const char *dev_no, int val) { (void)pe().pe_set_onoff(dev_no, val != 0 ? 1 : 0); }
void def_set_pcs_mode(const char *dev_no, int val) { (void)pe().pe_set_mode(dev_no, val); }
void dev_set_pcs_connect(const char *dev_no, PCS_CONNSTA_E val) {
  (void)pe().pe_set_connect(dev_no, static_cast<int>(val));
}

double def_get_pcs_power(const char *dev_no) {
  double p = 0.0;
  // p is used when the facade answers 0; with the default table the answer is -1 and the result
  // 0.0.
  return pe().pe_get_power(dev_no, &p) == 0 ? p : 0.0;
}

double def_get_pcs_repower(const char *dev_no) {
  double p = 0.0;
  return pe().pe_get_repower(dev_no, &p) == 0 ? p : 0.0;
}

// The state getters return the facade's answer unchanged, so -1 can come back where a state is
// expected; callers have to check for it.
int def_get_pcs_onoff(const char *dev_no) { return pe().pe_get_onoff(dev_no); }
int dev_get_pcs_connect(const char *dev_no) { return pe().pe_get_connect(dev_no); }
int dev_get_pcs_mode(const char *dev_no) { return pe().pe_get_mode(dev_no); }

int dev_get_function_int(const char *dev_no, const char *function, int *value) {
  // Returns the code and leaves *value to the facade function; the default does not write it, so
  // the caller should set a start value.
  return pe().pe_get_int_value(dev_no, function, value);
}

int dev_get_function_double(const char *dev_no, const char *function, double *value) {
  return pe().pe_get_double_value(dev_no, function, value);
}

int dev_set_function(const char *dev_no, const char *function, double value) {
  // The value goes to the facade as a double, without the single-precision step of the power
  // setters.
  return pe().pe_set_value(dev_no, function, value);
}

// ---- settings ---------------------------------------------------------------------------------------

void tagdb_connect_settings_tag_io() {
  // Static because the settings are given its address, which has to stay valid after this call
  // returns.
  static const settings_tag_io io = {settings_get_int, settings_get_float, settings_set_int};
  settings_set_tag_io(&io);
}
