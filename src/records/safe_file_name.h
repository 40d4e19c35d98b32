// File names made from names the configuration or the platform gives (device
// numbers above all), so that such a name always stays one entry of the
// folder it is written into.
#pragma once

#include <string>
#include <string_view>

namespace vb::records {

// The name with every "/" turned into "_"; a name that is empty, "." or ".."
// becomes as many "_" (at least one). Any other name comes back as it is.
std::string safe_file_name(std::string_view name);

}  // namespace vb::records
