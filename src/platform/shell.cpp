#include "platform/shell.h"

namespace vb {

std::string shell_quote(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '\'';
  for (const char c : arg) {
    if (c == '\'')
      out += "'\\''";  // close the quotes, an escaped quote, open them again
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace vb
