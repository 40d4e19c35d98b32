// The vendor PCS adapters. The models differ in their tag names, in the
// command words they expect and in a few rules of their own, so each model
// is one constant record of that data (a member), and one set of
// operations, instantiated per member, reads it. The few rules that are
// not data are hooks the record names; pcs/vendor_pcs.cpp holds the
// members.
//
// The members keep no state: every operation works on the instance's
// device number and compatible index and on the device's tags. Writes are
// queued through the short tag interface and have no result, so an
// operation succeeds as soon as its writes are queued. Tags a template
// lacks read as 0.
#pragma once

#include <climits>
#include <cmath>
#include <cstring>

#include "adapter/adapter_function.h"
#include "adapter/pe.h"
#include "tagdb/short_interface.h"

namespace vb::adapter::pcs {

// ---- integer commands ------------------------------------------------------------------

// What one value of an integer command does: refuse it (-1, nothing
// written), accept it without a write (0), write a fixed word, or write the
// value itself.
enum class act : unsigned char { refuse, nothing, write, write_arg };

struct command {
  act what = act::refuse;
  const char *tag = nullptr;
  int value = 0;
};

inline constexpr command refuse{};
inline constexpr command nothing{act::nothing};
constexpr command put(const char *tag, int value) { return {act::write, tag, value}; }
constexpr command put_arg(const char *tag) { return {act::write_arg, tag, 0}; }

// What 1, 0 and every other value do.
struct command_set {
  command on{}, off{}, other{};
};
constexpr command_set every_value(command c) { return {c, c, c}; }

// ---- state reads -------------------------------------------------------------------------

// A rule's state that stands for the value read itself.
inline constexpr int as_read = INT_MIN;
// What a read gives when no rule matched: a state, or one of these.
inline constexpr int fail = INT_MIN + 1;      // -1, nothing stored
inline constexpr int unstored = INT_MIN + 2;  // 0, nothing stored

// Matches when the tag's value lies in [lo, hi] (outside it, for outside).
struct state_rule {
  const char *tag = nullptr;
  int lo = 0, hi = 0;
  bool outside = false;
  int state = 0;
};

// The rules in order, the first that matches gives the state.
struct state_read {
  state_rule rules[2] = {};
  int otherwise = fail;
};

constexpr state_rule is(const char *tag, int value, int state) { return {tag, value, value, false, state}; }
constexpr state_rule in(const char *tag, int lo, int hi, int state) { return {tag, lo, hi, false, state}; }
constexpr state_rule nonzero(const char *tag, int state) { return {tag, 0, 0, true, state}; }
constexpr state_read read_as_is(const char *tag) { return {{in(tag, INT_MIN, INT_MAX, as_read)}, fail}; }
// Two register values that mean off and on; anything else fails.
constexpr state_read off_on(const char *tag, int off, int on) { return {{is(tag, off, 0), is(tag, on, 1)}, fail}; }
inline constexpr state_read unsupported_read{};
inline constexpr state_read unstored_read{{}, unstored};

inline bool matches(const state_rule &r, int v) { return (v >= r.lo && v <= r.hi) != r.outside; }

// ---- set-points -------------------------------------------------------------------------

// The tags a set-point is written to (one, or three phases that share it
// evenly) and the tags whose sum is read back; none: not supported.
struct tag_list {
  const char *name[3] = {};
};
struct quantity {
  tag_list set{}, get{};
};
constexpr quantity single(const char *set, const char *get) { return {{{set}}, {{get}}}; }

// The wiring of one compatible index.
struct layout {
  quantity active{}, reactive{};
};
// Most models read their own set-point tags back as the power.
constexpr layout own_setpoints(const char *power, const char *repower) {
  return {single(power, power), single(repower, repower)};
}

// ---- the member record ------------------------------------------------------------------

// Left out of a record, a field is the common model's: set-points in
// "ActPowSet" and "ReactPowSet" read back from there, the connection in
// "setConnect" (1 connected, as read), the mode in "WorkMode".
struct member {
  const char *const *names = nullptr;
  layout layouts[4] = {own_setpoints("ActPowSet", "ReactPowSet")};  // by compatible index
  int layout_count = 1;
  bool setpoint_int = false;  // the set-point written as an integer, truncated toward zero
  bool read_double = false;   // the power read as a double (else as an integer)
  // Runs before an active set-point outside the dead band (a reactive
  // set-point alone never starts a PCS).
  void (*start_check)(pe_class *pe) = nullptr;
  // Runs before every on/off command: 0 lets it through, else the refusal.
  int (*onoff_check)(pe_class *pe, int onoff) = nullptr;
  // Must hold before an on command, else -2 (no tag: no condition).
  state_rule start_ready{};
  command_set onoff{};
  command_set connect = {put("setConnect", 1), put("setConnect", 0), put_arg("setConnect")};
  command_set mode = every_value(put_arg("WorkMode"));
  command fault_off{};  // written before "FaultRst" = 1
  state_read onoff_state{};
  state_read connect_state = read_as_is("setConnect");
  state_read mode_state = read_as_is("WorkMode");
  // Replace the record's set-point writes when the model has its own.
  int (*set_power)(pe_class *pe, double power) = nullptr;
  int (*set_repower)(pe_class *pe, double repower) = nullptr;
};

// ---- the operations ---------------------------------------------------------------------

// Truncation toward zero, held inside the int range (NaN gives 0).
inline int truncate_to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

// A set-point this close to zero is a stop request.
inline bool outside_dead_band(double v) { return v > 0.001 || v < -0.001; }

inline bool named(const char *function, const char *name) {
  return function != nullptr && std::strcmp(function, name) == 0;
}

inline int run(pe_class *pe, const command &c, int arg) {
  switch (c.what) {
    case act::refuse:
      return -1;
    case act::nothing:
      return 0;
    case act::write:
      dev_set_dev_tag_int(pe->no, c.tag, c.value);
      return 0;
    case act::write_arg:
      dev_set_dev_tag_int(pe->no, c.tag, arg);
      return 0;
  }
  return -1;
}

inline int run(pe_class *pe, const command_set &s, int v) { return run(pe, v == 1 ? s.on : v == 0 ? s.off : s.other, v); }

inline int read_state(pe_class *pe, const state_read &s, int *out) {
  if (out == nullptr) return -1;
  const char *tag = nullptr;
  int v = 0;
  for (const state_rule &r : s.rules) {
    if (r.tag == nullptr) break;
    if (tag == nullptr || std::strcmp(tag, r.tag) != 0) {  // a run of rules on one tag reads it once
      tag = r.tag;
      v = dev_get_dev_tag_int(pe->no, tag);
    }
    if (matches(r, v)) {
      *out = r.state == as_read ? v : r.state;
      return 0;
    }
  }
  if (s.otherwise == fail) return -1;
  if (s.otherwise != unstored) *out = s.otherwise;
  return 0;
}

inline const layout *layout_of(const member &m, const pe_class *pe) {
  const int i = pe->compatible_index;
  return i >= 0 && i < m.layout_count ? &m.layouts[i] : nullptr;
}

inline int tag_count(const tag_list &tags) {
  int n = 0;
  while (n < 3 && tags.name[n] != nullptr) ++n;
  return n;
}

// Writes the set-point shared evenly over the quantity's tags; the value
// each tag received.
inline double write_setpoint(pe_class *pe, const quantity &q, double value, bool as_int = false) {
  const int n = tag_count(q.set);
  const double each = n > 1 ? value / n : value;
  for (int i = 0; i < n; ++i) {
    if (as_int)
      dev_set_dev_tag_int(pe->no, q.set.name[i], truncate_to_int(each));
    else
      dev_set_dev_tag_float(pe->no, q.set.name[i], each);
  }
  return each;
}

inline int set_quantity(pe_class *pe, const member &m, quantity layout::*which, double value) {
  const layout *l = layout_of(m, pe);
  if (l == nullptr || tag_count((l->*which).set) == 0) return -1;
  // A zero request is a fast stop: it must never start the PCS first; nor
  // may reactive power alone.
  if (m.start_check != nullptr && which == &layout::active && outside_dead_band(value)) m.start_check(pe);
  write_setpoint(pe, l->*which, value, m.setpoint_int);
  return 0;
}

inline int get_quantity(pe_class *pe, const member &m, quantity layout::*which, double *out) {
  const layout *l = layout_of(m, pe);
  if (out == nullptr || l == nullptr) return -1;
  const quantity &q = l->*which;
  const int n = tag_count(q.get);
  if (n == 0) return -1;
  double sum = 0;
  for (int i = 0; i < n; ++i)
    sum += m.read_double ? dev_get_dev_tag_float(pe->no, q.get.name[i]) : dev_get_dev_tag_int(pe->no, q.get.name[i]);
  *out = sum;
  return 0;
}

inline int init(pe_class *, void *) { return 0; }

template <const member &M>
int set_power(pe_class *pe, double power) {
  if constexpr (M.set_power != nullptr) return M.set_power(pe, power);
  return set_quantity(pe, M, &layout::active, power);
}

template <const member &M>
int set_repower(pe_class *pe, double repower) {
  if constexpr (M.set_repower != nullptr) return M.set_repower(pe, repower);
  return set_quantity(pe, M, &layout::reactive, repower);
}

template <const member &M>
int set_mode(pe_class *pe, int mode) {
  return run(pe, M.mode, mode);
}

template <const member &M>
int set_onoff(pe_class *pe, int onoff) {
  if constexpr (M.onoff_check != nullptr) {
    if (const int refused = M.onoff_check(pe, onoff); refused != 0) return refused;
  }
  if constexpr (M.start_ready.tag != nullptr) {
    if (onoff == 1 && !matches(M.start_ready, dev_get_dev_tag_int(pe->no, M.start_ready.tag))) return -2;
  }
  return run(pe, M.onoff, onoff);
}

template <const member &M>
int set_connect(pe_class *pe, int connect) {
  return run(pe, M.connect, connect);
}

template <const member &M>
int set_fault_rst(pe_class *pe, int rst) {
  if (rst != 1) return 0;
  run(pe, M.fault_off, 0);
  dev_set_dev_tag_int(pe->no, "FaultRst", 1);
  return 0;
}

template <const member &M>
int get_power(pe_class *pe, double *power) {
  return get_quantity(pe, M, &layout::active, power);
}

template <const member &M>
int get_repower(pe_class *pe, double *repower) {
  return get_quantity(pe, M, &layout::reactive, repower);
}

template <const member &M>
int get_mode(pe_class *pe, int *mode) {
  return read_state(pe, M.mode_state, mode);
}

template <const member &M>
int get_onoff(pe_class *pe, int *onoff) {
  return read_state(pe, M.onoff_state, onoff);
}

template <const member &M>
int get_connect(pe_class *pe, int *connect) {
  return read_state(pe, M.connect_state, connect);
}

// The facade's fixed function names reach the member's own operations
// (the integer ones truncated toward zero); every other name runs the
// template's adapter function.
template <const member &M>
int set_value(pe_class *pe, const char *function, double value) {
  if (named(function, "set_power")) return set_power<M>(pe, value);
  if (named(function, "set_repower")) return set_repower<M>(pe, value);
  if (named(function, "set_mode")) return set_mode<M>(pe, truncate_to_int(value));
  if (named(function, "set_onoff")) return set_onoff<M>(pe, truncate_to_int(value));
  if (named(function, "set_connect")) return set_connect<M>(pe, truncate_to_int(value));
  if (named(function, "fault_rst")) return set_fault_rst<M>(pe, truncate_to_int(value));
  return adapter_function_set(pe, function, value);
}

template <const member &M>
int get_int_value(pe_class *pe, const char *function, int *value) {
  if (named(function, "get_onoff")) return get_onoff<M>(pe, value);
  if (named(function, "get_mode")) return get_mode<M>(pe, value);
  if (named(function, "get_connect")) return get_connect<M>(pe, value);
  return adapter_function_get_int(pe, function, value);
}

template <const member &M>
int get_double_value(pe_class *pe, const char *function, double *value) {
  if (named(function, "get_power")) return get_power<M>(pe, value);
  if (named(function, "get_repower")) return get_repower<M>(pe, value);
  return adapter_function_get_double(pe, function, value);
}

template <const member &M>
constexpr pe_adapter descriptor() {
  return {M.names,          init,           set_power<M>,     set_repower<M>,     set_mode<M>,     set_onoff<M>,
          set_connect<M>,   set_fault_rst<M>, get_power<M>,   get_repower<M>,     get_mode<M>,     get_onoff<M>,
          get_connect<M>,   set_value<M>,   get_int_value<M>, get_double_value<M>};
}

}  // namespace vb::adapter::pcs
