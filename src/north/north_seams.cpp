// The north services the System object's methods reach, and create_north_cfg
// through them.
#include "north/north.h"

namespace vb::north {

north_seams_t default_north_seams() { return {north_cfg_generate}; }

north_seams_t &north_seams() {
  static north_seams_t s = default_north_seams();
  return s;
}

}  // namespace vb::north

int create_north_cfg(int protocol, char *out) { return vb::north::north_seams().create_north_cfg(protocol, out); }
