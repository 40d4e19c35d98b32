#include "microgrid/model/model.h"

namespace microgrid {

microgrid_ctrl_t microgrid_ctrl;

}  // namespace microgrid
