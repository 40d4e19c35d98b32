#include "uaserver/system_info.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/json.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

#ifndef VB_BUILD_LABEL
#error "VB_BUILD_LABEL (major.minor.patch.yyyymmddHHMM) comes from the build"
#endif

namespace {

constexpr const char *kServiceName = "ormd";
constexpr const char *kDiskLink = "/mnt/ssd";

// Board-name pattern and data-disk path, first match wins.
struct disk_row {
  const char *board;
  const char *path;
};
constexpr disk_row kDiskTable[] = {
    {"TARQVEX_RV340", "/mnt/sdisk"},
    {"TARQVEX_MA35D1", "/mnt/sdisk"},
    {"TARQVEX", "/mnt/ssd"},
};

constexpr int kExitNoBoardName = 456;
constexpr int kExitUnknownBoard = 567;
constexpr int kExitNoLink = 5678;

// Callers keep the returned path for the life of the process; a test that
// moves the root gets a new text while the old ones stay valid.
const char *kept(const std::string &path) {
  static std::mutex mu;
  static std::set<std::string> texts;
  std::lock_guard lk(mu);
  return texts.insert(path).first->c_str();
}

const char *disk_path_failed(int status, int *exit_status) {
  if (exit_status != nullptr) *exit_status = status;
  return nullptr;
}

}  // namespace

int check_and_update_ormd_version(const char *json_path) {
  if (json_path == nullptr || *json_path == '\0') {
    EMS_LOG(LOG_ERR, "version record: no path");
    return 0;
  }
  vb::JsonPtr rec(cJSON_CreateObject());
  if (!rec || cJSON_AddStringToObject(rec.get(), "name", kServiceName) == nullptr ||
      cJSON_AddStringToObject(rec.get(), "version", VB_BUILD_LABEL) == nullptr) {
    EMS_LOG(LOG_ERR, "version record %s: out of memory", json_path);
    return 0;
  }
  vb::JsonText text(cJSON_Print(rec.get()));
  vb::WriteOptions opt;
  opt.dir_mode = 0755;
  if (!text || vb::atomic_write_file(json_path, text.get(), std::strlen(text.get()), opt) != 0)
    EMS_LOG(LOG_ERR, "write version record %s failed: %s", json_path, std::strerror(errno));
  return 0;
}

const char *get_disk_path(int *exit_status) {
  const char *board = get_board_name();
  if (board == nullptr || *board == '\0') {
    EMS_LOG(LOG_ERR, "get board name failed");
    return disk_path_failed(kExitNoBoardName, exit_status);
  }
  const char *disk = nullptr;
  for (const disk_row &row : kDiskTable) {
    if (std::strstr(board, row.board) != nullptr) {
      disk = row.path;
      break;
    }
  }
  if (disk == nullptr) {
    EMS_LOG(LOG_ERR, "get disk path failed");
    return disk_path_failed(kExitUnknownBoard, exit_status);
  }
  const std::string path = vb_path(disk);
  if (std::strcmp(disk, kDiskLink) != 0) {
    const std::string link = vb_path(kDiskLink);
    struct stat st {};
    // Whatever stands at the link's place (a folder, a link, even a dangling
    // one) is left alone.
    if (lstat(link.c_str(), &st) != 0 && symlink(path.c_str(), link.c_str()) != 0) {
      EMS_LOG(LOG_ERR, "%s->%s err", link.c_str(), path.c_str());
      return disk_path_failed(kExitNoLink, exit_status);
    }
  }
  return kept(path);
}

double get_disk_usage(const char *path, double *used_percent, uint64_t *used, uint64_t *total) {
  struct statvfs fs {};
  if (path == nullptr || statvfs(path, &fs) != 0) {
    std::fprintf(stderr, "Failed to retrieve disk information: %s\n", std::strerror(path ? errno : EINVAL));
    return 0;
  }
  // Block counts are in units of the fragment size.
  const uint64_t all = static_cast<uint64_t>(fs.f_frsize) * fs.f_blocks;
  const uint64_t in_use = all - static_cast<uint64_t>(fs.f_frsize) * fs.f_bavail;
  const float percent = all == 0 ? 0.0f : static_cast<float>(in_use) * 100.0f / static_cast<float>(all);
  if (used_percent != nullptr) *used_percent = percent;
  if (used != nullptr) *used = in_use;
  if (total != nullptr) *total = all;
  return percent;
}
