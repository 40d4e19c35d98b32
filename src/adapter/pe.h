// The power-equipment facade. Control code never writes a PCS, MPPT, PV,
// BMS or meter register by name: it calls the facade with a device number
// and an abstract operation, and the device's adapter turns it into writes
// and reads of the device's own tags. Each device model that needs special
// handling has an adapter descriptor; every other device runs on the common
// adapter, which executes the adapter functions of the device's template.
//
// Every device gets an instance at start-up (pe_adapter_probe); the group
// of instances is built aside and published once, then read without locks.
// Result codes of the facade: 0 done, -1 no instance for the number, -2 the
// adapter failed; the state reads return the state itself, or -1, -2, or -3
// when the adapter reported success without a value.
#pragma once

struct pe_class;

// One adapter descriptor. Every operation returns 0 on success; an empty
// slot is filled by the common adapter's operation of that slot.
struct pe_adapter {
  const char *const *compatible = nullptr;  // the adapter names answered, ended by NULL
  int (*init)(pe_class *pe, void *par) = nullptr;
  int (*set_power)(pe_class *pe, double power) = nullptr;
  int (*set_repower)(pe_class *pe, double repower) = nullptr;
  int (*set_mode)(pe_class *pe, int mode) = nullptr;
  int (*set_onoff)(pe_class *pe, int onoff) = nullptr;
  int (*set_connect)(pe_class *pe, int connect) = nullptr;
  int (*set_fault_rst)(pe_class *pe, int rst) = nullptr;
  int (*get_power)(pe_class *pe, double *power) = nullptr;
  int (*get_repower)(pe_class *pe, double *repower) = nullptr;
  int (*get_mode)(pe_class *pe, int *mode) = nullptr;
  int (*get_onoff)(pe_class *pe, int *onoff) = nullptr;
  int (*get_connect)(pe_class *pe, int *connect) = nullptr;
  int (*set_value)(pe_class *pe, const char *function, double value) = nullptr;
  int (*get_int_value)(pe_class *pe, const char *function, int *value) = nullptr;
  int (*get_double_value)(pe_class *pe, const char *function, double *value) = nullptr;
};

// One device's instance: its number (for an extension device, the device
// number, a point and the extension device's number), the position of the
// matched name in the descriptor's list (0 when none matched) and its own
// copy of the descriptor, every empty slot filled.
struct pe_class {
  const char *no;
  int compatible_index;
  pe_adapter *opt;
};

// ---- registry and start-up ----------------------------------------------------------
inline constexpr int PE_ADAPTER_COUNT = 23;
// The descriptors, in registry order.
extern const pe_adapter *const pe_adapter_table[PE_ADAPTER_COUNT];

// The first descriptor answering to name (exact), with the name's position
// in its list in *compatible_index (0 first); NULL when none answers.
const pe_adapter *get_pe_by_name(const char *name, int *compatible_index);
// Builds the instances of every device of the tag database and of every
// extension device with an external adapter, publishes them and connects
// the short tag interface to the facade: the number of instances.
int pe_adapter_probe(void);
// Fills every empty slot of the instance's descriptor with the common
// adapter's operation.
void pe_adapter_init(pe_class *pe);
// The first instance whose number equals no, or NULL (also before the probe).
pe_class *pe_get_obj_by_name(const char *no);
// Releases the group (nothing in the running system calls it).
void pe_destory_adapter_group(void);
// 0 when the device's template defines the function, -1 otherwise or
// without an instance.
int pe_function_exist(const char *dev_no, const char *function);

// ---- the facade ----------------------------------------------------------------------
// A value that is not a finite number is refused by the set operations
// (-2, an ERR line): it never reaches a device.
int pe_set_power(const char *dev_id, double val);
int pe_set_repower(const char *dev_id, double val);
int pe_set_onoff(const char *dev_id, int val);
int pe_set_mode(const char *dev_id, int val);
int pe_set_connect(const char *dev_id, int val);
int pe_set_fault_rst(const char *dev_id, int val);
int pe_get_power(const char *dev_id, double *val);
int pe_get_repower(const char *dev_id, double *val);
int pe_get_onoff(const char *dev_id);
int pe_get_connect(const char *dev_id);
int pe_get_mode(const char *dev_id);
int pe_set_value(const char *dev_id, const char *function, double val);
int pe_get_int_value(const char *dev_id, const char *function, int *val);
int pe_get_double_value(const char *dev_id, const char *function, double *val);

namespace vb::adapter {

// Hands the facade to the short tag interface's forwarders
// (def_set_pcs_power and its kin, dev_set_function, ...); the probe does.
void connect_short_interface();

}  // namespace vb::adapter
