// Helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

namespace vb::test {

// A fresh folder under /tmp that is VANTOR_ROOT while the object lives; it
// is removed with everything in it afterwards.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &dir() const { return dir_; }
  // dir() + path; path begins with '/'.
  std::string path(const std::string &p) const { return dir_ + p; }

 private:
  std::string dir_;
  std::string saved_root_;
  bool had_root_ = false;
};

// The whole file, or "" when it cannot be read.
std::string slurp(const std::string &path);
// Writes the file (creating its folders); fails the test on error.
void spit(const std::string &path, const std::string &content);
bool exists(const std::string &path);
// Runs argv (no shell) and returns its standard output; *status gets the exit status.
std::string run_capture(const std::vector<std::string> &argv, int *status = nullptr);

}  // namespace vb::test
