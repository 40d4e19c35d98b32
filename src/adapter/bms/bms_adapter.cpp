// The BMS adapter: the power is the template's "get_power", 0 when the
// template cannot give it; everything else is the common adapter.
#include "adapter/adapter_function.h"
#include "adapter/descriptors.h"

namespace {

const char *const bms_names[] = {"bms", nullptr};

int BMS_init(pe_class *, void *) { return 0; }
int BMS_get_power(pe_class *pe, double *power) { return adapter_function_get_double_or_zero(pe, "get_power", power); }

}  // namespace

const pe_adapter bms_adp = {.compatible = bms_names, .init = BMS_init, .get_power = BMS_get_power};
