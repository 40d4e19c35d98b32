// The root prefix: every absolute path the program names goes through
// vb_path(), so a test (or a developer machine) can run the whole program
// inside a folder of its own by setting VANTOR_ROOT.
#pragma once

#include <string>
#include <string_view>

namespace vb {

// Longest path the program builds, prefix included. Fields that hold paths
// are sized with it.
inline constexpr std::size_t VB_PATH_MAX = 1024;

// The prefix in force: the environment variable VANTOR_ROOT without a
// trailing '/', or "" when unset or empty.
std::string root_prefix();

}  // namespace vb

// Prefixes an absolute path with VANTOR_ROOT. Relative paths and paths under
// /proc, /sys and /dev/pts (kernel views, never files of ours) are returned
// unchanged. Apply it where a fixed path is written in the code; helpers that
// take a path from their caller use it as given.
std::string vb_path(std::string_view path);
