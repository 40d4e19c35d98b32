// The data disk of the records' tests: <root>/mnt/ssd, listed (or not) in
// the scratch root's mount table, which is what tells a mounted disk.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace vb::test {

// Lists the disk at path in the root's etc/mtab, or lists nothing.
inline void list_data_disk(const TempRoot &root, const std::string &path, bool listed = true) {
  spit(root.path("/etc/mtab"), listed ? "/dev/sda1 " + path + " ext4 rw 0 0\n" : "");
}

// Makes the disk's folder and lists it; its path.
inline std::string mount_data_disk(const TempRoot &root) {
  const std::string path = root.path("/mnt/ssd");
  std::filesystem::create_directories(path);
  list_data_disk(root, path);
  return path;
}

}  // namespace vb::test
