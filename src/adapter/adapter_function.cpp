/*
 * Translates between the abstract values callers use and the raw values in a device's tags,
 * through maps registered per device and function. A set finds the record, walks its maps and
 * writes those that apply; a get walks the same maps backwards, from raw value to abstract one.
 * The common slots at the end are thin calls into these two paths. No state is kept here between
 * calls: records come from func_map_hash, values from the tag interface.
 */
#include "adapter/adapter_function.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "tagdb/short_interface.h"
#include "tagdb/tagdb.h"

namespace {

constexpr const char *const common_names[] = {"no_adapter", "common_pcs", "common", nullptr};

// The record of "<no>.<function>" (keys are built in 96 bytes; a longer
// one is never registered).
adapter_function_t *find(const pe_class *pe, const char *function) {
  // An instance without an adapter (opt null) has no functions here, even when its key is
  // registered.
  if (pe == nullptr || pe->opt == nullptr || pe->no == nullptr || function == nullptr) return nullptr;
  adapter_function_t *af = nullptr;
  return adapter_function_find(pe->no, function, &af) == 0 ? af : nullptr;
}

// Both fields must be -1; a map with -1 on one side only is an ordinary pair, so {-1 -> 5}
// translates -1 to 5.
bool is_pass_through(const adapter_var_map_t &m) { return m.map_in == -1 && m.map_out == -1; }

void write_int(const char *no, const char *tag, int v) { dev_set_dev_tag_int(no, tag, v); }
void write_double(const char *no, const char *tag, double v) { dev_set_dev_tag_float(no, tag, v); }

void no_map(const char *function, const char *operation) {
  PROTO_LOG(LOG_ERR, "Error, invalid function name [%s] in [%s]", function, operation);
}

}  // namespace

// The range tests come before the cast because converting an out-of-range double to int is
// undefined. NaN gives 0, 1e12 gives 2147483647 and -2.5 gives -3.
int double_to_int(double value) {
  const double r = std::round(value);  // halves away from zero
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(r);
}

int adapter_function_find(const char *dev_no, const char *function, adapter_function_t **out) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr || dev_no == nullptr || function == nullptr) return -1;
  char key[96];
  const int n = std::snprintf(key, sizeof key, "%s.%s", dev_no, function);
  // snprintf returns the length it wanted, so 96 or more means the key was cut; looking up a cut
  // key could hit another function's record.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof key) return -1;
  adapter_function_t *af = var->func_map_hash.find(key);
  if (af == nullptr) return -1;
  if (out != nullptr) *out = af;
  return 0;
}

bool adapter_function_exist(pe_class *pe, const char *function) { return find(pe, function) != nullptr; }

// Maps {1 -> 170} and {0 -> 85} on one tag turn 1.2 into 1 and write 170; a value of 2 matches
// neither, writes nothing and gives -1. Since the walk does not stop at a match, one call can
// write several tags.
int adapter_function_set(pe_class *pe, const char *function, double value) {
  const adapter_function_t *af = find(pe, function);
  if (af == nullptr) return -1;
  bool applied = false;
  // Used for matching and for integer tags; a pass-through to any other tag type writes the
  // unrounded value.
  const int iv = double_to_int(value);
  for (int i = 0; i < af->maps_num; ++i) {
    const adapter_var_map_t &m = af->maps[i];
    if (is_pass_through(m)) {
      if (m.data_type == TYPE_TAG_INT)
        write_int(pe->no, m.tagname, iv);
      else
        write_double(pe->no, m.tagname, value);
      applied = true;
    } else if (m.map_in == iv) {
      if (m.data_type == TYPE_TAG_INT)
        write_int(pe->no, m.tagname, m.map_out);
      else
        write_double(pe->no, m.tagname, m.map_out);
      applied = true;
    }
  }
  // Success means a map applied, not that the tag took the value: the write helpers drop the
  // result.
  if (applied) return 0;
  no_map(function, "adapter_function_set");
  return -1;
}

namespace {

// The maps in order; a run of maps on one tag reads it once. as_int picks
// the integer read of get-int.
template <class Value, class Read, class Match>
int adapter_get(pe_class *pe, const char *function, Value *value, const char *operation, Read read, Match match) {
  // An unregistered function fails here without a log line, unlike a function whose maps all fail
  // to match.
  const adapter_function_t *af = find(pe, function);
  if (af == nullptr || value == nullptr) return -1;
  const char *last_tag = nullptr;
  bool last_ok = false;
  for (int i = 0; i < af->maps_num; ++i) {
    const adapter_var_map_t &m = af->maps[i];
    // Names are compared by content and only with the previous map, so a tag that comes back after
    // another one is read again. Within a run the raw reading stays in *value until a map matches.
    if (last_tag == nullptr || std::strcmp(last_tag, m.tagname) != 0) {
      last_tag = m.tagname;
      last_ok = read(pe->no, m, value);
    }
    // A failed read skips the maps of this run only; a later map on another tag can still answer.
    if (!last_ok) continue;
    // Ends the search with the raw reading, so maps placed after a pass-through are reached only
    // when its tag cannot be read.
    if (is_pass_through(m)) return 0;
    // The reverse of a set: with {1 -> 170}, a raw 170 comes back as 1.
    if (match(m, *value)) {
      *value = static_cast<Value>(m.map_in);
      return 0;
    }
  }
  // When a tag was read but no map matched, *value still holds that raw reading; callers must
  // check the result before using it.
  no_map(function, operation);
  return -1;
}

}  // namespace

int adapter_function_get_double(pe_class *pe, const char *function, double *value) {
  return adapter_get(
      pe, function, value, "adapter_function_get_double",
      [](const char *no, const adapter_var_map_t &m, double *v) {
        // Integer tags go through the integer read and are widened; every other type takes the
        // float read.
        if (m.data_type == TYPE_TAG_INT) {
          int i = 0;
          if (dev_get_dev_tag_int_with_result(no, m.tagname, &i) != 0) return false;
          *v = i;
          return true;
        }
        return dev_get_dev_tag_float_with_result(no, m.tagname, v) == 0;
      },
      [](const adapter_var_map_t &m, double v) { return m.map_out == double_to_int(v); });
}

int adapter_function_get_int(pe_class *pe, const char *function, int *value) {
  return adapter_get(
      pe, function, value, "adapter_function_get_int",
      [](const char *no, const adapter_var_map_t &m, int *v) {
        // Here the float type is the special case and everything else takes the integer read, the
        // other way round from the double getter. A raw 2.5 is rounded to 3 before it is matched.
        if (m.data_type == TYPE_TAG_FLOAT) {
          double d = 0;
          if (dev_get_dev_tag_float_with_result(no, m.tagname, &d) != 0) return false;
          *v = double_to_int(d);
          return true;
        }
        return dev_get_dev_tag_int_with_result(no, m.tagname, v) == 0;
      },
      [](const adapter_var_map_t &m, int v) { return m.map_out == v; });
}

// The zero also replaces a raw reading left behind when no map matched.
int adapter_function_get_double_or_zero(pe_class *pe, const char *function, double *value) {
  const int rc = adapter_function_get_double(pe, function, value);
  if (rc != 0 && value != nullptr) *value = 0.0;
  return rc;
}

// ---- the common adapter -----------------------------------------------------------

int common_adapter_init(pe_class *, void *) { return 0; }
int common_set_power(pe_class *pe, double power) { return adapter_function_set(pe, "set_power", power); }
int common_set_repower(pe_class *pe, double repower) { return adapter_function_set(pe, "set_repower", repower); }
int common_set_mode(pe_class *pe, int mode) { return adapter_function_set(pe, "set_mode", mode); }
int common_set_onoff(pe_class *pe, int onoff) { return adapter_function_set(pe, "set_onoff", onoff); }
int common_set_connect(pe_class *pe, int connect) { return adapter_function_set(pe, "set_connect", connect); }
// The template key has no "set_" prefix, unlike those of the other setters.
int common_set_fault_rst(pe_class *pe, int rst) { return adapter_function_set(pe, "fault_rst", rst); }
int common_get_power(pe_class *pe, double *power) { return adapter_function_get_double(pe, "get_power", power); }
int common_get_repower(pe_class *pe, double *repower) {
  return adapter_function_get_double(pe, "get_repower", repower);
}

namespace {
// The state reads store what they read, also after a failed read (0 then).
int common_state(pe_class *pe, const char *function, int *out) {
  // Stays 0 when no tag could be read; if one was read but no map matched, the raw reading is
  // passed on along with -1.
  int v = 0;
  const int rc = adapter_function_get_int(pe, function, &v);
  if (out != nullptr) *out = v;
  return rc;
}
}  // namespace

int common_get_mode(pe_class *pe, int *mode) { return common_state(pe, "get_mode", mode); }
int common_get_onoff(pe_class *pe, int *onoff) { return common_state(pe, "get_onoff", onoff); }
int common_get_connect(pe_class *pe, int *connect) { return common_state(pe, "get_connect", connect); }
int common_set_value(pe_class *pe, const char *function, double value) {
  return adapter_function_set(pe, function, value);
}
// Hands the caller's pointer straight down, so a null one gives -1, whereas the state reads above
// accept null.
int common_get_int_value(pe_class *pe, const char *function, int *value) {
  return adapter_function_get_int(pe, function, value);
}
int common_get_double_value(pe_class *pe, const char *function, double *value) {
  return adapter_function_get_double(pe, function, value);
}

// The common descriptor provides no operation: a device that names it runs
// entirely on the slots above, as does a device whose adapter is unknown.
const pe_adapter common_adp = {.compatible = common_names};
