// The site model read out as one JSON text, for commissioning and
// diagnosis, through the System object's method "micro_dev_function". The
// caller chooses whether the dump waits for the model lock (a consistent
// picture of one DC cycle) or not (an answer even while the DC engine holds
// the lock for its whole cycle).
#pragma once

#include "common/ua_types.h"

struct brelox_buff;

namespace microgrid {

// Handler of "micro_dev_function". input[0] is the mode as decimal text
// (non-numbers read 0): 1 dumps under dev_log_rwlock held for reading, -1
// dumps without the lock (values may mix two cycles, none is torn), any
// other non-zero mode replies "mode ERR ..."; these give 0. No input or
// mode 0 replies the help text and gives -1. Always one result (*output_num
// is set to 1), a malloc'd copy the caller frees; -1 with no result only
// when the reply cannot be allocated.
int micro_dev_function(function_data *input, int input_num, function_data *output, int *output_num);

// Appends the model as unformatted JSON to lbuf: "meter_grid" and "PV"
// arrays, then one "cab[NN]" array per cabinet of the cabinet object and
// its PCS, BMS and MPPT objects, whose members all sit under the empty key
// (read them as a list of pairs: the key repeats). 0; -1 (logged, nothing
// appended) when the document cannot be built. Takes no lock.
int dev_all_info_ptr_json(brelox_buff *lbuf);

}  // namespace microgrid
