// The adapter functions a device template defines ("set_power",
// "get_onoff", ...): writes of an abstract value to the device's tags
// through the function's value maps, and reads translated back. The common
// adapter is nothing but these operations; the vendor adapters fall back on
// them for every function they do not handle themselves.
#pragma once

#include "adapter/pe.h"
#include "tagdb/tag.h"

// Rounds to the nearest integer, halves away from zero (2.5 -> 3).
int double_to_int(double value);

// 0 and the record when "<dev_no>.<function>" is registered, else negative.
int adapter_function_find(const char *dev_no, const char *function, adapter_function_t **out);
bool adapter_function_exist(pe_class *pe, const char *function);
// 0 when at least one map applied (every map is visited), else -1.
int adapter_function_set(pe_class *pe, const char *function, double value);
// 0 with the abstract value, else -1.
int adapter_function_get_double(pe_class *pe, const char *function, double *value);
int adapter_function_get_int(pe_class *pe, const char *function, int *value);
// adapter_function_get_double, with 0.0 in *value when it fails (-1).
int adapter_function_get_double_or_zero(pe_class *pe, const char *function, double *value);

// The common adapter: every slot runs the template function of its name.
extern const pe_adapter common_adp;
int common_adapter_init(pe_class *pe, void *par);
int common_set_power(pe_class *pe, double power);
int common_set_repower(pe_class *pe, double repower);
int common_set_mode(pe_class *pe, int mode);
int common_set_onoff(pe_class *pe, int onoff);
int common_set_connect(pe_class *pe, int connect);
int common_set_fault_rst(pe_class *pe, int rst);
int common_get_power(pe_class *pe, double *power);
int common_get_repower(pe_class *pe, double *repower);
int common_get_mode(pe_class *pe, int *mode);
int common_get_onoff(pe_class *pe, int *onoff);
int common_get_connect(pe_class *pe, int *connect);
int common_set_value(pe_class *pe, const char *function, double value);
int common_get_int_value(pe_class *pe, const char *function, int *value);
int common_get_double_value(pe_class *pe, const char *function, double *value);
