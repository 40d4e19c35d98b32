// The hardware monitor: the controller watching itself once a second on the
// thread "hw_monitor". Supply loss, file systems that stay nearly full, CPU
// and memory load that stays high go to tags of the "EMS" device; network
// links lost for more than 30 s and route changes go to the event log
// (30001). The hold times run on the monotonic clock, so setting the date
// neither raises nor holds back an alarm.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fsutil.h"

namespace vb::uaserver {

// Where the monitor reads the kernel's views ("/proc/mounts", "/proc/stat",
// "/proc/meminfo") and file-system statistics. Paths are the kernel's own,
// never root-prefixed. The system reader reads the real ones; tests feed
// their own.
class hw_reader {
 public:
  virtual ~hw_reader() = default;
  // The whole file into out; false (errno set) when it cannot be read.
  virtual bool read_file(const char *path, std::string &out) = 0;
  // statvfs of the mount point; 0, or -1 with errno set.
  virtual int stat_fs(const char *path, struct statvfs &out) = 0;
};
hw_reader &system_hw_reader();

// A condition held beyond a limit: armed at the first sample beyond it,
// disarmed at the first sample back within it.
struct hold_timer {
  bool armed = false;
  uint64_t since_ms = 0;  // monotonic

  // (Re)starts the count at now_ms.
  void arm(uint64_t now_ms) {
    armed = true;
    since_ms = now_ms;
  }
  // Arms the timer when it is not armed; true once it has been armed for
  // longer than hold_ms.
  bool held(uint64_t now_ms, uint64_t hold_ms) {
    if (!armed) arm(now_ms);
    return over(now_ms, hold_ms);
  }
  // Armed for longer than hold_ms.
  bool over(uint64_t now_ms, uint64_t hold_ms) const { return armed && now_ms - since_ms > hold_ms; }
  void disarm() { armed = false; }
};

inline constexpr int HW_MONITOR_MAX_DISKS = 100;
inline constexpr uint64_t HW_DISK_HOLD_MS = 86'400'000;
inline constexpr uint64_t HW_LOAD_HOLD_MS = 300'000;
inline constexpr uint64_t HW_LINK_HOLD_MS = 30'000;

struct harddisk_t {
  std::string device;
  std::string mountpoint;
  struct statvfs vfs {};  // of the last query
  uint64_t total = 0;      // bytes
  uint64_t used = 0;       // bytes
  double usage = 0;        // fraction 0..1
  hold_timer duration;     // above 95 %
};

struct cpu_times_t {
  std::string name;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
};

struct cpu_usage_t {
  cpu_times_t prev;  // empty name: no sample was read at start
  double usage = 0;
  hold_timer duration;  // above 90 %
};

struct mem_info_t {
  uint64_t total = 0;  // bytes ("MemTotal")
  uint64_t free = 0;   // bytes ("MemAvailable")
  hold_timer duration;  // above 90 %
  double usage = 0;
};

struct net_info_t {
  char ifname[16] = {};
  hold_timer lost_time;  // armed from the last link loss until the link is back or the loss was reported
};

// The monitor's state, owned by its thread. The file-system and interface
// lists are fixed when it is created.
struct hardware_monitor_t {
  hw_reader *reader = nullptr;
  std::string data_disk;  // mount point of the data disk, which counts as "/mnt/ssd"
  std::vector<harddisk_t> harddisk_list;
  int harddisk_num = 0;
  cpu_usage_t cpu_usage;
  mem_info_t mem_info;
  vb::UniqueFd sfd;  // route netlink; invalid when the network watch is off
  std::vector<net_info_t> net_infos;
  int net_num = 0;
};

// Sets up the file systems, the CPU sample and the network watch; each part
// that fails is logged and stays off.
std::unique_ptr<hardware_monitor_t> hardware_monitor_create(hw_reader &reader);
// One pass: the file systems, the CPU, the memory and the network.
void hardware_monitor_update(hardware_monitor_t *hwmon);

// Starts "hw_monitor" on the reader (false when it runs already) and stops it
// (within a second).
bool hw_monitor_start(hw_reader &reader);
void hw_monitor_stop();

}  // namespace vb::uaserver

// The state into the log at ERR.
void print_hardware_monitor(const vb::uaserver::hardware_monitor_t *hwmon);
// Frees the state with its lists and closes the netlink socket.
void destory_hardware_monitor(std::unique_ptr<vb::uaserver::hardware_monitor_t> hwmon);
