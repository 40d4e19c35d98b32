// The hash of a keyed container of texts that is looked up by a view of a
// key (a std::string_view, a text on the stack) without copying it into a
// std::string: use it with std::equal_to<>.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vb {

struct string_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};

}  // namespace vb
