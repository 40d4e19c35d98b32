#include "platform/root.h"

#include <cstdlib>

namespace vb {

std::string root_prefix() {
  const char *r = std::getenv("VANTOR_ROOT");
  if (r == nullptr || *r == '\0') return {};
  std::string s(r);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return {};
  return s;
}

}  // namespace vb

namespace {

bool under(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir &&
                         path[dir.size()] == '/');
}

}  // namespace

std::string vb_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  if (under(path, "/proc") || under(path, "/sys") || under(path, "/dev/pts")) {
    return std::string(path);
  }
  std::string root = vb::root_prefix();
  if (root.empty()) return std::string(path);
  return root + std::string(path);
}
