// The microgrid engine's entries into the hook table that the strategies
// below it call.
#include "microgrid/iterators.h"
#include "microgrid/microgrid.h"
#include "microgrid/model/model_seams.h"

namespace vb::microgrid {

void install_hooks() {
  model_seams_t &s = model_seams();
  s.traverse_cab_dev_func = ::microgrid::traverse_cab_dev_func;
  s.mode_select = ::microgrid::mode_select;
}

}  // namespace vb::microgrid
