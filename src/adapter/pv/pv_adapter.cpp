// The PV inverter driven by an absolute power set-point: the template's
// "set_power" and "get_power" with the value unchanged.
#include "adapter/adapter_function.h"
#include "adapter/descriptors.h"

namespace {

const char *const absolute_pv_names[] = {"absolute_PV", nullptr};

int absolute_pv_init(pe_class *, void *) { return 0; }
int absolute_pv_set_power(pe_class *pe, double power) { return adapter_function_set(pe, "set_power", power); }
int absolute_pv_get_power(pe_class *pe, double *power) { return adapter_function_get_double(pe, "get_power", power); }

}  // namespace

const pe_adapter absolute_pv_adp = {.compatible = absolute_pv_names,
                                    .init = absolute_pv_init,
                                    .set_power = absolute_pv_set_power,
                                    .get_power = absolute_pv_get_power};
