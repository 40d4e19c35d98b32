/*
 * Replaces characters one for one, so only an empty name changes length.
 */
#include "records/safe_file_name.h"

#include <algorithm>

namespace vb::records {

std::string safe_file_name(std::string_view name) {
  if (name.empty()) return "_";
  std::string out(name);
  // Holding no slash, these would pass the replacement below unchanged.
  if (out == "." || out == "..") return std::string(out.size(), '_');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace vb::records
