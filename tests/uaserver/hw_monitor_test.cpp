// The hardware monitor: full file systems, high CPU and memory load held
// beyond their hold times on the injected clock (a date change moves none of
// them), the data disk of boards that mount it at "/mnt/sdisk", the supply
// state of the hardware library on the thread "hw_monitor", and the network
// watch on veth links inside a network namespace of the test's own.
#include "uaserver/hw_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ems/ems_fixture.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/hal.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "uaserver/uaserver.h"

namespace {

using vb::uaserver::hardware_monitor_create;
using vb::uaserver::hardware_monitor_update;

constexpr const char *kInNamespace = "VB_HW_MONITOR_IN_NAMESPACE";

// Kernel files and file-system statistics as the test sets them.
class FixtureReader final : public vb::uaserver::hw_reader {
 public:
  bool read_file(const char *path, std::string &out) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) {
      errno = ENOENT;
      return false;
    }
    out = it->second;
    return true;
  }
  int stat_fs(const char *path, struct statvfs &out) override {
    std::lock_guard lk(mu_);
    auto it = disks_.find(path);
    if (it == disks_.end()) {
      errno = ENOENT;
      return -1;
    }
    out = it->second;
    return 0;
  }
  void file(const std::string &path, const std::string &text) {
    std::lock_guard lk(mu_);
    files_[path] = text;
  }
  void remove(const std::string &path) {
    std::lock_guard lk(mu_);
    files_.erase(path);
  }
  // The file system at mount point mp of blocks of 4 KiB, percent of it used.
  void disk(const std::string &mp, double percent, fsblkcnt_t blocks = 10000) {
    struct statvfs st {};
    st.f_frsize = 4096;
    st.f_blocks = blocks;
    st.f_bavail = static_cast<fsblkcnt_t>(static_cast<double>(blocks) * (100 - percent) / 100);
    std::lock_guard lk(mu_);
    disks_[mp] = st;
  }
  // The aggregate CPU line (followed by one core's line, which must not be
  // used) after a further 1000 ticks of which percent were busy.
  void cpu(double percent) {
    busy_ += static_cast<uint64_t>(percent * 10);
    idle_ += 1000 - static_cast<uint64_t>(percent * 10);
    file("/proc/stat", "cpu  " + std::to_string(busy_) + " 0 0 " + std::to_string(idle_) +
                           " 0 0 0 0 0 0\ncpu0 0 0 0 " + std::to_string(busy_ + idle_) + " 0 0 0 0 0 0\nintr 1\n");
  }
  // percent of 1,000,000 kB in use.
  void mem(double percent) {
    file("/proc/meminfo", "MemTotal:        1000000 kB\nMemFree:           1000 kB\nMemAvailable:  " +
                              std::to_string(static_cast<int>(1000000 - percent * 10000)) + " kB\n");
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, struct statvfs> disks_;
  uint64_t busy_ = 0;
  uint64_t idle_ = 0;
};

const char *const kTags[] = {"EMSPower", "EmmcDiskHigh", "SsdDiskHigh", "EMSCpuHigh", "EMSMemHigh"};

class HwMonitor : public ::testing::Test {
 protected:
  HwMonitor() {
    mkdir(root_.path("/mnt").c_str(), 0755);
    for (const char *t : kTags) ems_.tag(t)->read_cache.set_int(0);
    vb::event_log_reset_for_test();
  }
  ~HwMonitor() override {
    vb::uaserver::hw_monitor_stop();
    vb::hal_set_power_detect(false);
    vb::hal_set_power_down(false);
  }
  // The tag's value once every queued write is applied.
  int tag(const char *name) {
    EXPECT_TRUE(ems_.settled());
    return static_cast<int>(ems_.tag(name)->read_cache.to_int());
  }
  void advance_s(int64_t s) { clock_->advance(s * 1000); }
  int warnings(const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & 7) == LOG_WARNING && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  vb::LogCapture log_;
  vb::ScopedManualClock clock_;  // outlives the "EMS" channel thread
  vb::test::TempRoot root_;
  vb::test::ScopedEnv board_{"VANTOR_BOARD_NAME", "TARQVEX_RK3568"};
  vb::test::EmsDevice ems_;
  FixtureReader reader_;
};

// One pass of the monitor after moving the clock.
struct Step {
  int64_t advance_s;
  double percent;
  int expect;
  int64_t date_shift_s = 0;  // the date set by this much before the step
};

TEST_F(HwMonitor, RootFileSystemFullForADayRaisesEmmcDiskHigh) {
  struct Case {
    const char *what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"96 % held a day and a second", {{0, 96, 0}, {86400, 96, 0}, {1, 96, 1}}},
      {"a dip to 95 % restarts the count",
       {{0, 96, 0}, {86000, 96, 0}, {1, 95, 0}, {1, 96, 0}, {86400, 96, 0}, {1, 96, 1}}},
      {"99.5 % raises in the first pass", {{0, 99.5, 1}}},
      {"a date set two days ahead raises nothing", {{0, 96, 0}, {1, 96, 0, 2 * 86400}, {60, 96, 0}}},
      {"a date set a day back holds nothing back", {{0, 96, 0}, {86401, 96, 1, -86400}}},
  };
  reader_.file("/proc/mounts", "/dev/root / ext4 rw,relatime 0 0\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ems_.tag("EmmcDiskHigh")->read_cache.set_int(0);
    reader_.disk("/", c.steps.front().percent);
    auto mon = hardware_monitor_create(reader_);
    ASSERT_EQ(mon->harddisk_num, 1);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step &s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.date_shift_s != 0) clock_->set_epoch_ms(clock_->epoch_ms() + s.date_shift_s * 1000);
      advance_s(s.advance_s);
      reader_.disk("/", s.percent);
      hardware_monitor_update(mon.get());
      EXPECT_EQ(tag("EmmcDiskHigh"), s.expect);
    }
    destory_hardware_monitor(std::move(mon));
  }
  EXPECT_EQ(tag("SsdDiskHigh"), 0);
}

TEST_F(HwMonitor, DataDiskCountsAsSsdWhereverTheBoardMountsIt) {
  struct Row {
    const char *board;
    const char *mountpoint;
    int ssd;
    int warnings;  // the disk line at WARNING after a day
  };
  const Row rows[] = {
      {"TARQVEX_RV340", "/mnt/sdisk", 1, 0},
      {"TARQVEX_MA35D1", "/mnt/sdisk", 1, 0},
      {"TARQVEX_RK3568", "/mnt/ssd", 1, 0},
      {"TARQVEX_RK3568", "/mnt/sdisk", 0, 1},  // not this board's data disk
      {"NO_SUCH_BOARD", "/mnt/ssd", 1, 0},     // no data-disk path: "/mnt/ssd" still counts
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.board) + " " + r.mountpoint);
    vb::test::ScopedEnv board("VANTOR_BOARD_NAME", r.board);
    ems_.tag("SsdDiskHigh")->read_cache.set_int(0);
    log_.clear();
    reader_.file("/proc/mounts", std::string("/dev/root / ext4 rw 0 0\n/dev/sda1 ") + r.mountpoint +
                                     " ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n");
    reader_.disk("/", 50);
    reader_.disk("/run", 99.5);  // never watched
    reader_.disk(r.mountpoint, 96);
    auto mon = hardware_monitor_create(reader_);
    ASSERT_EQ(mon->harddisk_num, 2);
    hardware_monitor_update(mon.get());
    advance_s(86401);
    hardware_monitor_update(mon.get());
    EXPECT_EQ(tag("SsdDiskHigh"), r.ssd);
    EXPECT_EQ(warnings(std::string("硬盘: ") + r.mountpoint), r.warnings);
  }
  EXPECT_EQ(tag("EmmcDiskHigh"), 0);
}

TEST_F(HwMonitor, FileSystemsAreTheOnesFoundAtStart) {
  reader_.file("/proc/mounts",
               "/dev/root / ext4 rw 0 0\n/dev/sdb1 /gone ext4 rw 0 0\n/dev/zero /empty ext4 rw 0 0\n"
               "/dev/sdc1 /mnt/a\\040b\\134c ext4 rw 0 0\n");
  reader_.disk("/", 50);
  reader_.disk("/empty", 0, 0);
  reader_.disk("/mnt/a b\\c", 50);
  auto mon = hardware_monitor_create(reader_);
  ASSERT_EQ(mon->harddisk_num, 2) << "no statistics and no blocks: not watched";
  EXPECT_EQ(mon->harddisk_list[1].mountpoint, "/mnt/a b\\c") << "the kernel's escapes decoded";
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "/gone statvfs失败"), 1);
  // Mounted after the start: not watched.
  reader_.file("/proc/mounts", "/dev/root / ext4 rw 0 0\n/dev/sda1 /mnt/ssd ext4 rw 0 0\n");
  reader_.disk("/mnt/ssd", 99.5);
  hardware_monitor_update(mon.get());
  EXPECT_EQ(tag("SsdDiskHigh"), 0);

  reader_.remove("/proc/mounts");
  EXPECT_EQ(hardware_monitor_create(reader_)->harddisk_num, 0);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "无法打开/proc/mounts"), 1);
}

TEST_F(HwMonitor, CpuAndMemoryHighForFiveMinutesSetTheirTags) {
  struct Row {
    int64_t advance_s;
    double cpu;
    double mem;  // negative: "/proc/meminfo" unreadable
    int cpu_high;
    int mem_high;
  };
  const Row rows[] = {
      {0, 95, 95, 0, 0},    // both timers armed
      {300, 95, 95, 0, 0},  // exactly the hold time
      {1, 95, 95, 1, 1},
      {1, 90, 95, 0, 1},    // 90 % clears the CPU
      {1, 95, 90, 0, 0},    // the CPU count starts again, 90 % clears the memory
      {301, 95, 95, 1, 0},  // the memory count starts again
      {1, 95, -1, 1, 0},    // a failed memory sample keeps its count
      {300, 95, 95, 1, 1},
      {1, 50, 50, 0, 0},
  };
  reader_.file("/proc/mounts", "");
  reader_.cpu(0);
  auto mon = hardware_monitor_create(reader_);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row &r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    advance_s(r.advance_s);
    reader_.cpu(r.cpu);
    if (r.mem < 0)
      reader_.remove("/proc/meminfo");
    else
      reader_.mem(r.mem);
    hardware_monitor_update(mon.get());
    EXPECT_EQ(tag("EMSCpuHigh"), r.cpu_high);
    EXPECT_EQ(tag("EMSMemHigh"), r.mem_high);
  }
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "read /proc/meminfo failed"), 1);
}

TEST_F(HwMonitor, SupplyLossReachesEmsPower) {
  reader_.file("/proc/mounts", "");
  struct Row {
    bool detector;
    bool lost;
    int expect;
  };
  for (const Row &r : {Row{false, true, 0}, Row{true, true, 1}}) {
    SCOPED_TRACE(r.detector ? "detector" : "no detector");
    vb::hal_set_power_detect(r.detector);
    vb::hal_set_power_down(r.lost);
    ems_.tag("EMSPower")->read_cache.set_int(-7);
    ASSERT_TRUE(vb::uaserver::hw_monitor_start(reader_));
    EXPECT_FALSE(vb::uaserver::hw_monitor_start(reader_)) << "one monitor only";
    EXPECT_EQ(vb::test::threads_named("hw_monitor"), 1);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    advance_s(1);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(tag("EMSPower"), r.expect);
    if (r.detector) {
      // The supply comes back, then goes again.
      vb::hal_set_power_down(false);
      EXPECT_TRUE(vb::test::eventually([&] {
        advance_s(1);
        return tag("EMSPower") == 0;
      }));
      vb::hal_set_power_down(true);
      EXPECT_TRUE(vb::test::eventually([&] {
        advance_s(1);
        return tag("EMSPower") == 1;
      }));
      // A failed poll leaves the value.
      vb::hal_fail_next_poll();
      advance_s(1);
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      advance_s(1);
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      EXPECT_EQ(tag("EMSPower"), 1);
    }
    vb::uaserver::hw_monitor_stop();  // the supply is lost: the thread sleeps on its stop token
    EXPECT_TRUE(vb::test::no_thread_named("hw_monitor"));
  }
}

void ip(const std::vector<std::string> &args) { ASSERT_EQ(vb::test::run_ip(args), 0) << "ip " << args.front() << " " << args[1]; }

// The events 30001 recorded so far: "<value>:<text>".
std::vector<std::string> net_events() {
  std::vector<std::string> out;
  client_get_log_with_offset(
      -1, 1, LOG_MODULE_MAX_NUM,
      [](ONE_LOG_INFO *e, void *ctx) {
        if (e->log_code == LOG_CODE_NET_MONITOR)
          static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string(e->value) + ":" +
                                                                  (e->add ? e->add : ""));
        return 0;
      },
      &out);
  return out;
}

TEST_F(HwMonitor, LinkLossesAndRoutesOfTheWatchedInterfaces) {
  if (std::getenv(kInNamespace) == nullptr) {
    ASSERT_EQ(vb::test::rerun_in_network_namespace("HwMonitor.LinkLossesAndRoutesOfTheWatchedInterfaces", kInNamespace), 0);
    return;
  }
  // Two veth pairs, so that taking "eth1" down leaves the carrier of "eth0".
  ip({"link", "add", "eth0", "type", "veth", "peer", "name", "p0"});
  ip({"link", "add", "eth1", "type", "veth", "peer", "name", "p1"});
  for (const char *dev : {"eth0", "p0", "eth1", "p1"}) ip({"link", "set", dev, "up"});
  ip({"addr", "add", "10.9.0.1/24", "dev", "eth0"});
  ip({"addr", "add", "10.8.0.1/24", "dev", "p0"});
  reader_.file("/proc/mounts", "");
  auto mon = hardware_monitor_create(reader_);
  ASSERT_TRUE(mon->sfd.valid());
  ASSERT_EQ(mon->net_num, 3);
  vb::uaserver::net_info_t &eth1 = mon->net_infos[1];
  ASSERT_STREQ(eth1.ifname, "eth1");
  // The kernel reports carrier changes a little later than the command.
  auto until = [&](auto pred) {
    return vb::test::eventually([&] {
      hardware_monitor_update(mon.get());
      return pred();
    });
  };

  // Down and up again within 30 s: nothing.
  ip({"link", "set", "eth1", "down"});
  ASSERT_TRUE(until([&] { return eth1.lost_time.armed; }));
  ip({"link", "set", "eth1", "up"});
  ASSERT_TRUE(until([&] { return !eth1.lost_time.armed; }));
  advance_s(31);
  hardware_monitor_update(mon.get());
  EXPECT_TRUE(net_events().empty());

  // Down for good: one event after more than 30 s.
  ip({"link", "set", "eth1", "down"});
  ASSERT_TRUE(until([&] { return eth1.lost_time.armed; }));
  advance_s(30);
  hardware_monitor_update(mon.get());
  EXPECT_TRUE(net_events().empty());
  advance_s(1);
  hardware_monitor_update(mon.get());
  advance_s(31);
  hardware_monitor_update(mon.get());
  EXPECT_EQ(net_events(), std::vector<std::string>{"1:eth1"});

  // Routes: on "p0" none, the default route on "eth0" one.
  ip({"route", "add", "10.7.0.0/24", "dev", "p0"});
  ip({"route", "add", "default", "via", "10.9.0.2", "dev", "eth0"});
  EXPECT_TRUE(until([&] { return net_events().size() == 2; }));
  EXPECT_EQ(net_events(), (std::vector<std::string>{"1:eth1", "2:Added,default,10.9.0.2,eth0,-1"}));
}

}  // namespace
