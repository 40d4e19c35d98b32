// The grid-meter adapter: the power is the template's "get_power", 0 when
// the template cannot give it; everything else is the common adapter.
#include "adapter/adapter_function.h"
#include "adapter/descriptors.h"

namespace {

const char *const grid_names[] = {"grid", nullptr};

int grid_init(pe_class *, void *) { return 0; }
int grid_get_power(pe_class *pe, double *power) { return adapter_function_get_double_or_zero(pe, "get_power", power); }

}  // namespace

const pe_adapter grid_adp = {.compatible = grid_names, .init = grid_init, .get_power = grid_get_power};
