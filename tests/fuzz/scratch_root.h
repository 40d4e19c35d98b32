// A fuzzer's scratch root: a new folder under /tmp, made as VANTOR_ROOT at
// start-up and removed with all it holds when the fuzzer exits (libFuzzer
// ends its run with exit()), so that runs leave nothing behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vb::fuzz {

// `prefix` is the folder's name before its six random characters.
inline const std::string &scratch_root(const char *prefix) {
  static std::string root;
  if (!root.empty()) return root;
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  root = tmpl;
  setenv("VANTOR_ROOT", root.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

}  // namespace vb::fuzz
