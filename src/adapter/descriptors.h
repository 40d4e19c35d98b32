// The adapter descriptors of the registry, each defined by its module.
#pragma once

#include "adapter/pe.h"

// A const object at namespace scope has internal linkage in C++ unless an extern declaration comes
// first. Each defining module therefore has to see its declaration before the definition, or the
// registry's reference fails to link.
extern const pe_adapter bms_adp;
// Also declared in adapter_function.h; repeating an identical extern declaration is allowed.
extern const pe_adapter common_adp;
extern const pe_adapter grid_adp;
extern const pe_adapter absolute_mppt_adp;
extern const pe_adapter percentage_abs_mppt_adp;
extern const pe_adapter percentage_relative_mppt_adp;
extern const pe_adapter ytsn_mppt_adp;
extern const pe_adapter coepo_pcs_adp;
extern const pe_adapter enjoy_pcs_adp;
extern const pe_adapter feilton_pcs_adp;
extern const pe_adapter gsstes_pcs_adp;
extern const pe_adapter huazhi_pcs_adp;
extern const pe_adapter inovance_pcs_adp;
extern const pe_adapter inpower_pcs_adp;
extern const pe_adapter kelong_pcs_adp;
extern const pe_adapter nengfeng_pcs_adp;
extern const pe_adapter sinexcel_pcs_adp;
extern const pe_adapter xiankong_pcs_adp;
extern const pe_adapter xinai_pcs_adp;
extern const pe_adapter xinhuasan_pcs_adp;
extern const pe_adapter yingbo_pcs_adp;
extern const pe_adapter zhongteng_pcs_adp;
extern const pe_adapter absolute_pv_adp;
