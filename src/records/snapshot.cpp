// The snapshot writer "snapshoot_task": one CSV file per device and day under
// the data disk's "history" directory, a row of every device's tags at each
// interval boundary, a new day's files at the day change, and a data disk
// kept below 90 % by removing the oldest day directories. The snapshot upload
// pauses it (sync_snapshoot_data_and_block) while it copies a day's file.
#include "records/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/enums.h"
#include "common/file_util.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "records/records_threads.h"
#include "records/safe_file_name.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int64_t kStartDelayMs = 20000;
constexpr int64_t kTickMs = 500;
constexpr int64_t kPausePollMs = 100;  // the upload's look at the writer
constexpr int64_t kPauseStepMs = 1000;  // the paused writer's look at the request
constexpr double kDiskFullPercent = 90.0;
constexpr int kMaxDeletions = 10;
constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

struct file_closer {
  void operator()(FILE *f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct snapshoot_dev_list_s {
  device_t *dev = nullptr;
  file_ptr file;
};

struct snapshoot_var_s {
  // Shared with the upload; everything else is the writer's alone.
  std::atomic<int> sync_data{0};
  std::atomic<int> state{SNAPSHOOT_FREE};
  int dev_num = 0;
  bool check_file_ok_state = false;
  char history_dir[128] = {};
  const char *history_text = nullptr;  // history_dir, kept for the life of the process
  int dev_file_num = 0;
  std::vector<snapshoot_dev_list_s> snapshoot_dev_list;
  std::string day_name;  // the day directory of the latest set-up ("YYYY-MM-DD")
};

vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

// The running writer's state, NULL until it is set up and after it ends.
std::mutex g_mu;
std::shared_ptr<snapshoot_var_s> snapshoot_var_g;

std::shared_ptr<snapshoot_var_s> current() {
  std::lock_guard lk(g_mu);
  return snapshoot_var_g;
}
void publish(std::shared_ptr<snapshoot_var_s> v) {
  std::lock_guard lk(g_mu);
  snapshoot_var_g = std::move(v);
}

// Texts handed out by get_history_dir outlive the writer that made them.
const char *keep(const std::string &text) {
  static std::mutex mu;
  static std::set<std::string> kept;
  std::lock_guard lk(mu);
  return kept.insert(text).first->c_str();
}

struct tm local_time(int64_t epoch_s) {
  const time_t t = static_cast<time_t>(epoch_s);
  struct tm lt {};
  localtime_r(&t, &lt);
  return lt;
}

int64_t now_s() { return vb::epoch_s(); }

// The device's columns in file order: every system tag, then the read-only
// tags that are neither alarms nor left out of snapshots.
template <class F>
void for_each_column(const device_t &dev, F &&f) {
  for (std::size_t i = 0; i < dev.sys_info_tags.size(); ++i)
    if (const tag_t *t = dev.sys_info_tags[i]) f(*t);
  for (std::size_t i = 0; i < dev.ro_tags.size(); ++i) {
    const tag_t *t = dev.ro_tags[i];
    if (t != nullptr && t->property != PROPERTY_ALARM && t->no_snapshoot == 0) f(*t);
  }
}

template <class F>
void for_each_device(vantor_bridge_t *root, F &&f) {
  if (root == nullptr) return;
  for (std::size_t c = 0; c < root->channels.size(); ++c) {
    channel_t *chan = root->channels[c];
    if (chan == nullptr) continue;
    for (std::size_t d = 0; d < chan->devs.size(); ++d)
      if (device_t *dev = chan->devs[d]) f(*dev);
  }
}

// Creates the directory when it is missing; 0, or -1.
int checek_and_make_dir(const char *path) {
  std::string dir(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (mkdir(dir.c_str(), 0755) == 0) return 0;
  struct stat st {};
  if (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  EMS_LOG(LOG_ERR, "mkdir %s fail, errno:%d. ", dir.c_str(), errno);
  return -1;
}

// ---- deleting day directories -----------------------------------------------------------------

// Deletes the directory name of parent_fd with all it holds. Entries are
// taken as they stand, never through a symbolic link: a link is removed, its
// target stays. 0; -1 it cannot be opened; -2 a subdirectory could not be
// deleted or it cannot be closed; -3 an entry or itself cannot be removed.
int deleteDirectory(int parent_fd, const char *name) {
  const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) close(fd);
    EMS_LOG(LOG_ERR, "opendir error.");
    return -1;
  }
  while (const dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      EMS_LOG(LOG_ERR, "Failed to get file status: %s", e->d_name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (deleteDirectory(dirfd(d), e->d_name) != 0) {
        closedir(d);
        return -2;
      }
    } else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      EMS_LOG(LOG_ERR, "unlink error.");
      closedir(d);
      return -3;
    }
  }
  if (closedir(d) != 0) {
    EMS_LOG(LOG_ERR, "Failed to close directory: %s", name);
    return -2;
  }
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
    EMS_LOG(LOG_ERR, "Failed to delete directory: %s", name);
    return -3;
  }
  return 0;
}

bool earlier(const timespec &a, const timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Deletes the day directory of dir with the earliest modification time, but
// never keep (the day whose files are open). 0 deleted; -1 dir cannot be
// opened; -2 the deletion failed; -3 no directory; -4 only keep is left.
int delete_oldest_directory(const char *dir, const std::string &keep_name) {
  vb::UniqueFd hist(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int list_fd = hist.valid() ? dup(hist.get()) : -1;
  DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (d == nullptr) {
    if (list_fd >= 0) close(list_fd);
    EMS_LOG(LOG_ERR, "opendir %s fail, errno:%d. ", dir, errno);
    return -1;
  }
  std::string oldest;
  timespec oldest_time{};
  bool found = false;
  bool kept_seen = false;
  while (const dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    timespec t{};  // a time that cannot be read counts as earlier than any
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) continue;
      t = st.st_mtim;
    } else if (e->d_type != DT_DIR) {
      continue;
    } else {
      t = {INT64_MIN, 0};
    }
    if (e->d_name == keep_name) {
      kept_seen = true;
      continue;
    }
    if (!found || earlier(t, oldest_time)) {
      oldest = e->d_name;
      oldest_time = t;
      found = true;
    }
  }
  closedir(d);
  if (!found) {
    if (kept_seen) {
      EMS_LOG(LOG_WARNING, "Only the current day %s is left in %s, it is kept", keep_name.c_str(), dir);
      return -4;
    }
    EMS_LOG(LOG_WARNING, "No directories found in %s", dir);
    return -3;
  }
  if (deleteDirectory(hist.get(), oldest.c_str()) != 0) return -2;
  EMS_LOG(LOG_NOTICE, "Deleted oldest directory: %s", oldest.c_str());
  return 0;
}

double disk_percent(const char *disk) {
  return vb::records::records_seams().get_disk_usage(disk, nullptr, nullptr, nullptr);
}

// Removes the oldest day directories while the data disk is above 90 % in
// use, at most ten of them.
void check_ssd_space(snapshoot_var_s &v) {
  const char *disk = vb::records::records_seams().get_disk_path(nullptr);
  if (disk == nullptr) return;
  double percent = disk_percent(disk);
  EMS_LOG(LOG_INFO, "check ssd percent:%f", percent);
  int tries = 0;
  while (percent > kDiskFullPercent && tries < kMaxDeletions) {
    ++tries;
    const int r = delete_oldest_directory(v.history_dir, v.day_name);
    // Nothing left that may go, or no way to look: another try finds the same.
    if (r == -1 || r == -3 || r == -4) return;
    percent = disk_percent(disk);
    EMS_LOG(LOG_INFO, "After deletion, check ssd percent: %f", percent);
  }
  if (percent > kDiskFullPercent) EMS_LOG(LOG_WARNING, "Reached maximum deletion attempts, disk still full.");
}

// ---- the day's files --------------------------------------------------------------------------

void flush_all(snapshoot_var_s &v) {
  for (snapshoot_dev_list_s &s : v.snapshoot_dev_list)
    if (s.file) std::fflush(s.file.get());
}

void close_all(snapshoot_var_s &v) {
  for (snapshoot_dev_list_s &s : v.snapshoot_dev_list) {
    if (s.file) std::fflush(s.file.get());
    s.file.reset();
  }
  v.dev_file_num = 0;
}

// The device's file of the day, opened for appending (a link in its place is
// not followed); a new file gets the byte-order mark and the header, an
// existing one that is not empty an empty line. NULL when it cannot be set up.
file_ptr open_device_file(const std::string &path, const device_t &dev) {
  bool fresh = true;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    fresh = false;
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  FILE *f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    EMS_LOG(LOG_ERR, "fopen fail: %s, errno:%d. ", path.c_str(), errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  file_ptr file(f);
  if (fresh) {
    std::string header;
    try {
      header = "time";
      for_each_column(dev, [&](const tag_t &t) {
        header += ',';
        header += t.disp_name != nullptr ? t.disp_name : "";
      });
      header += '\n';
    } catch (const std::bad_alloc &) {
      EMS_LOG(LOG_ERR, "header of %s cannot be made", path.c_str());
      return nullptr;
    }
    std::fwrite(kByteOrderMark, 1, sizeof kByteOrderMark, f);
    std::fwrite(header.data(), 1, header.size(), f);
    return file;
  }
  if (std::fseek(f, 0, SEEK_END) != 0) {
    EMS_LOG(LOG_ERR, "fseek fail: %s, errno:%d. ", path.c_str(), errno);
    return nullptr;
  }
  if (std::ftell(f) > 0) std::fputc('\n', f);
  return file;
}

// Sets up today's files; 0 when at least one is open, else -1.
int check_file(snapshoot_var_s &v, vantor_bridge_t *root) {
  EMS_LOG(LOG_INFO, ">>>>>>>>>>>>>>> 进入系统");
  close_all(v);
  const struct tm lt = local_time(now_s());
  char day_name[32];
  std::snprintf(day_name, sizeof day_name, "%02d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  v.day_name = day_name;
  const std::string day_dir = std::string(v.history_dir) + "/" + day_name + "/";
  if (checek_and_make_dir(day_dir.c_str()) != 0) return -1;
  int slot = 0;
  for_each_device(root, [&](device_t &dev) {
    if (slot >= static_cast<int>(v.snapshoot_dev_list.size())) return;
    const std::string path = day_dir + vb::records::safe_file_name(dev.no) + ".csv";
    file_ptr f = open_device_file(path, dev);
    if (!f) return;  // the next device takes the slot
    v.snapshoot_dev_list[static_cast<std::size_t>(slot)].dev = &dev;
    v.snapshoot_dev_list[static_cast<std::size_t>(slot)].file = std::move(f);
    ++slot;
  });
  v.dev_file_num = slot;
  return slot > 0 ? 0 : -1;
}

void write_rows(snapshoot_var_s &v, int64_t epoch_s) {
  const struct tm lt = local_time(epoch_s);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  for (int i = 0; i < v.dev_file_num; ++i) {
    snapshoot_dev_list_s &s = v.snapshoot_dev_list[static_cast<std::size_t>(i)];
    if (!s.file || s.dev == nullptr) continue;
    FILE *f = s.file.get();
    std::fputs(stamp, f);
    for_each_column(*s.dev, [f](const tag_t &t) {
      if (t.data_type == TYPE_TAG_FLOAT)
        std::fprintf(f, ",%.2f", t.read_cache.to_float());
      else
        std::fprintf(f, ",%ld", static_cast<long>(t.read_cache.to_int()));
    });
    std::fputc('\n', f);
  }
}

// ---- the thread -------------------------------------------------------------------------------

bool in_day_change_stretch(const struct tm &lt) { return lt.tm_hour == 0 && lt.tm_min <= 10; }

class writer {
 public:
  writer(const snapshoot_param_s &param, vantor_bridge_t *root) : param_(param), root_(root) {}

  void run(std::stop_token stop) {
    if (!set_up()) return;
    if (vb::sleep_ms(kStartDelayMs, stop)) {
      v_->state.store(SNAPSHOOT_BUSY);
      year_ = local_time(now_s()).tm_year;
      uint64_t next = vb::clock().mono_ms();
      while (tick(stop)) {
        next += kTickMs;
        const uint64_t now = vb::clock().mono_ms();
        if (next < now) next = now;  // fell behind: no burst of ticks
        if (!vb::sleep_ms(static_cast<int64_t>(next - now), stop)) break;
      }
    }
    close_all(*v_);
    v_->state.store(SNAPSHOOT_FREE);
    publish(nullptr);
  }

 private:
  bool set_up() {
    int dev_num = 0;
    for_each_device(root_, [&](device_t &) { ++dev_num; });
    if (dev_num == 0) {
      EMS_LOG(LOG_WARNING, "dev_num: %d", dev_num);
      return false;
    }
    try {
      v_ = std::make_shared<snapshoot_var_s>();
      v_->snapshoot_dev_list.resize(static_cast<std::size_t>(dev_num));
    } catch (const std::bad_alloc &) {
      EMS_LOG(LOG_ERR, "snapshoot_var_g calloc fail");
      return false;
    }
    v_->dev_num = dev_num;
    const char *disk = vb::records::records_seams().get_disk_path(nullptr);
    const int n = disk != nullptr ? std::snprintf(v_->history_dir, sizeof v_->history_dir, "%s/history/", disk) : -1;
    if (n < 0 || n >= static_cast<int>(sizeof v_->history_dir)) {
      EMS_LOG(LOG_ERR, "no snapshot directory on the data disk %s", disk != nullptr ? disk : "(none)");
      v_->history_dir[0] = '\0';
      v_->check_file_ok_state = false;
    } else {
      v_->history_text = keep(v_->history_dir);
      v_->check_file_ok_state = true;
      if (checek_and_make_dir(v_->history_dir) != 0) v_->check_file_ok_state = false;
      if (v_->check_file_ok_state && check_file(*v_, root_) != 0) v_->check_file_ok_state = false;
    }
    // A start inside the day-change stretch is that stretch's day change: its
    // files are made, and the disk is checked here rather than by reopening
    // them at the first tick.
    day_set_up_ = in_day_change_stretch(local_time(now_s()));
    if (day_set_up_ && v_->history_text != nullptr) check_ssd_space(*v_);
    publish(v_);
    return true;
  }

  // One tick; false when the writer is to end.
  bool tick(std::stop_token stop) {
    snapshoot_var_s &v = *v_;
    const int64_t now = now_s();
    const struct tm lt = local_time(now);
    if (in_day_change_stretch(lt) || lt.tm_year != year_) {
      if (!day_set_up_ && v.history_text != nullptr) {
        day_set_up_ = true;
        v.check_file_ok_state = true;
        if (check_file(v, root_) != 0) v.check_file_ok_state = false;
        check_ssd_space(v);
      }
    } else {
      day_set_up_ = false;
    }
    year_ = lt.tm_year;

    if (v.sync_data.load() != 0) {
      flush_all(v);
      v.state.store(SNAPSHOOT_FREE);
      do {
        if (!vb::sleep_ms(kPauseStepMs, stop)) return false;
      } while (v.sync_data.load() != 0);
      v.state.store(SNAPSHOOT_BUSY);
      return true;
    }
    if (!v.check_file_ok_state) return true;
    const int64_t interval = param_.snapshoot_interval;
    // A clock set back counts as the interval having passed.
    if (now % interval == 0 && (now - last_row_ >= interval || now < last_row_)) {
      write_rows(v, now);
      last_row_ = now;
    }
    return true;
  }

  snapshoot_param_s param_;
  vantor_bridge_t *root_;
  std::shared_ptr<snapshoot_var_s> v_;
  int year_ = 0;
  bool day_set_up_ = false;
  int64_t last_row_ = 0;
};

}  // namespace

bool vb::records::snapshoot_start(const snapshoot_param_s &param, vantor_bridge_t *root) {
  if (param.snapshoot_interval <= 0) return false;
  const snapshoot_param_s copy = param;
  return worker().start("snapshoot_task", [copy, root](std::stop_token stop) { writer(copy, root).run(stop); });
}

void snapshoot_init(pcs_ctrl_var_t *var) {
  const int interval = var != nullptr ? var->snapshoot_interval : 0;
  const char *disk = vb::records::records_seams().get_disk_path(nullptr);
  if (interval <= 0 || disk == nullptr || is_mounted(disk) != 0) {
    EMS_LOG(LOG_WARNING, "no ssd or snapshoot_interval is zero");
    return;
  }
  vb::records::snapshoot_start(snapshoot_param_s{interval}, get_vantor_bridge_var());
}

void vb::records::snapshoot_stop(void) { worker().stop(); }

int sync_snapshoot_data_and_block(void) {
  const std::shared_ptr<snapshoot_var_s> v = current();
  if (!v) return -1;
  int idle = 0;
  // One request at a time: a second caller finds the writer paused or
  // about to be.
  if (v->state.load() != SNAPSHOOT_BUSY || !v->sync_data.compare_exchange_strong(idle, 1)) {
    EMS_LOG(LOG_INFO, "snapshoot_var_g->state is free! dont repeat call!");
    return -1;
  }
  while (v->state.load() == SNAPSHOOT_BUSY) vb::sleep_ms(kPausePollMs);
  return 0;
}

void complete_and_start_snapshoot(void) {
  if (const std::shared_ptr<snapshoot_var_s> v = current()) v->sync_data.store(0);
}

const char *get_history_dir(void) {
  const std::shared_ptr<snapshoot_var_s> v = current();
  return v ? v->history_text : nullptr;
}
