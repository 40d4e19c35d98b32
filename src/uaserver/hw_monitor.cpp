#include "uaserver/hw_monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/hal.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/worker.h"
#include "tagdb/short_interface.h"
#include "uaserver/system_info.h"
#include "uaserver/uaserver.h"

namespace vb::uaserver {
namespace {

constexpr const char *kMonitorNetwork[] = {"eth0", "eth1", "usb0"};
constexpr const char *kSkippedFsTypes[] = {"tmpfs",   "proc",     "sysfs",      "devtmpfs", "devpts",
                                           "cgroup",  "cgroup2",  "overlay",    "squashfs", "autofs",
                                           "debugfs", "securityfs", "configfs", "mqueue",   "hugetlbfs"};
constexpr const char *kDataDiskMount = "/mnt/ssd";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

class system_reader final : public hw_reader {
 public:
  bool read_file(const char *path, std::string &out) override {
    std::ifstream in(path);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  int stat_fs(const char *path, struct statvfs &out) override { return statvfs(path, &out); }
};

uint64_t now_ms() { return vb::clock().mono_ms(); }

void set_ems(const char *tag, int value) { dev_set_dev_tag_int("EMS", tag, value); }

// ---- file systems ----------------------------------------------------------------

bool skipped_type(const std::string &type) {
  for (const char *t : kSkippedFsTypes)
    if (type == t) return true;
  return false;
}

// Fills total, used and usage from a fresh statistics query; false (logged)
// when the query fails, the entry unchanged.
bool query_disk(hw_reader &reader, harddisk_t &d) {
  struct statvfs st {};
  if (reader.stat_fs(d.mountpoint.c_str(), st) != 0) {
    EMS_LOG(LOG_ERR, "%s statvfs失败, %s", d.mountpoint.c_str(), std::strerror(errno));
    return false;
  }
  d.vfs = st;
  d.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  d.used = d.total > avail ? d.total - avail : 0;
  d.usage = d.total == 0 ? 0.0 : static_cast<double>(d.used) / static_cast<double>(d.total);
  return true;
}

void log_disk(int level, const harddisk_t &d) {
  EMS_LOG(level, "硬盘: %s, 总大小: %lu, 已使用: %lu, 使用率: %.2f%%", d.mountpoint.c_str(),
          static_cast<unsigned long>(d.total), static_cast<unsigned long>(d.used), d.usage * 100.0);
}

// The data-disk mount point as the kernel lists it (without the root prefix).
std::string data_disk_mount() {
  const char *path = get_disk_path();
  if (path == nullptr) return kDataDiskMount;
  std::string p = path;
  const std::string prefix = vb::root_prefix();
  if (!prefix.empty() && p.compare(0, prefix.size(), prefix) == 0) p.erase(0, prefix.size());
  return p.empty() ? std::string(kDataDiskMount) : p;
}

// A field of "/proc/mounts" as the kernel writes it: a space, tab, newline
// or backslash in a name comes as a backslash and three octal digits.
std::string mount_field(const std::string &f) {
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && is_octal(f[i + 1]) && is_octal(f[i + 2]) && is_octal(f[i + 3])) {
      out += static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

void init_disks(hardware_monitor_t *m) {
  std::string text;
  if (!m->reader->read_file("/proc/mounts", text)) {
    EMS_LOG(LOG_ERR, "无法打开/proc/mounts, %s", std::strerror(errno));
    return;
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string device, mountpoint, type;
    if (!(fields >> device >> mountpoint >> type) || skipped_type(type)) continue;
    harddisk_t d;
    d.device = mount_field(device);
    d.mountpoint = mount_field(mountpoint);
    if (!query_disk(*m->reader, d) || d.vfs.f_blocks == 0) continue;
    if (static_cast<int>(m->harddisk_list.size()) >= HW_MONITOR_MAX_DISKS) {
      EMS_LOG(LOG_WARNING, "more than %d file systems, %s not watched", HW_MONITOR_MAX_DISKS, mountpoint.c_str());
      continue;
    }
    m->harddisk_list.push_back(std::move(d));
  }
  m->harddisk_num = static_cast<int>(m->harddisk_list.size());
}

void update_disk(hardware_monitor_t *m, harddisk_t &d, uint64_t now) {
  if (!query_disk(*m->reader, d)) return;
  log_disk(LOG_DEBUG, d);
  bool raise = false;
  bool held_a_day = false;
  if (d.usage > 0.99) {
    raise = true;
  } else if (d.usage > 0.95) {
    raise = held_a_day = d.duration.held(now, HW_DISK_HOLD_MS);
  } else {
    d.duration.disarm();
  }
  if (!raise) return;
  if (d.mountpoint == "/") {
    set_ems("EmmcDiskHigh", 1);
  } else if (d.mountpoint == kDataDiskMount || d.mountpoint == m->data_disk) {
    set_ems("SsdDiskHigh", 1);
  } else if (held_a_day) {
    log_disk(LOG_WARNING, d);
  }
}

// ---- CPU and memory ----------------------------------------------------------------

// The counters of the first line of /proc/stat that names `name` ("" : the
// aggregate line); false when there is none.
bool read_cpu(hw_reader &reader, const std::string &name, cpu_times_t &out) {
  std::string text;
  if (!reader.read_file("/proc/stat", text)) {
    EMS_LOG(LOG_ERR, "无法打开/proc/stat: %s", std::strerror(errno));
    return false;
  }
  const std::string want = name.empty() ? "cpu" : name;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, want.size() + 1, want + " ") != 0) continue;
    cpu_times_t t;
    std::istringstream fields(line);
    if (!(fields >> t.name >> t.user >> t.nice >> t.system >> t.idle >> t.iowait >> t.irq >> t.softirq)) {
      EMS_LOG(LOG_ERR, "/proc/stat: unreadable line \"%s\"", line.c_str());
      return false;
    }
    out = t;
    return true;
  }
  EMS_LOG(LOG_ERR, "/proc/stat: no line \"%s\"", want.c_str());
  return false;
}

uint64_t cpu_total(const cpu_times_t &t) {
  return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq;
}

// Sets the tag once the load has stayed above 90 % for the hold time, clears
// it at the first sample back at or below 90 %.
void judge_load(hold_timer &timer, double usage, uint64_t now, const char *tag) {
  if (usage > 0.9) {
    if (timer.held(now, HW_LOAD_HOLD_MS)) set_ems(tag, 1);
  } else if (timer.armed) {
    set_ems(tag, 0);
    timer.disarm();
  }
}

void update_cpu(hardware_monitor_t *m, uint64_t now) {
  cpu_usage_t &c = m->cpu_usage;
  if (c.prev.name.empty()) return;  // no sample at start
  cpu_times_t cur;
  if (!read_cpu(*m->reader, c.prev.name, cur)) return;
  const uint64_t d_total = cpu_total(cur) - cpu_total(c.prev);
  const uint64_t d_idle = (cur.idle + cur.iowait) - (c.prev.idle + c.prev.iowait);
  c.usage = d_total == 0 ? 0.0 : 1.0 - static_cast<double>(d_idle) / static_cast<double>(d_total);
  c.prev = cur;
  EMS_LOG(LOG_DEBUG, "Cpu usage: %.2f%%", c.usage * 100.0);
  judge_load(c.duration, c.usage, now, "EMSCpuHigh");
}

// "MemTotal" and "MemAvailable" in bytes; false when either is missing.
bool read_meminfo(hw_reader &reader, uint64_t &total, uint64_t &avail) {
  std::string text;
  if (!reader.read_file("/proc/meminfo", text)) return false;
  bool have_total = false, have_avail = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "MemTotal: %llu", &kb) == 1) {
      total = kb * 1024;
      have_total = true;
    } else if (std::sscanf(line.c_str(), "MemAvailable: %llu", &kb) == 1) {
      avail = kb * 1024;
      have_avail = true;
    }
  }
  if (!have_total || !have_avail) errno = ENODATA;
  return have_total && have_avail;
}

void update_mem(hardware_monitor_t *m, uint64_t now) {
  mem_info_t &mi = m->mem_info;
  uint64_t total = 0, avail = 0;
  if (!read_meminfo(*m->reader, total, avail)) {
    EMS_LOG(LOG_ERR, "read /proc/meminfo failed, %s", std::strerror(errno));
    return;
  }
  mi.total = total;
  mi.free = avail;
  mi.usage = total == 0 ? 0.0 : static_cast<double>(total > avail ? total - avail : 0) / static_cast<double>(total);
  EMS_LOG(LOG_DEBUG, "Memory usage: %.2f%%", mi.usage * 100.0);
  judge_load(mi.duration, mi.usage, now, "EMSMemHigh");
}

// ---- network -------------------------------------------------------------------------

void init_network(hardware_monitor_t *m) {
  vb::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) {
    EMS_LOG(LOG_ERR, "create socket failed, %s", std::strerror(errno));
    return;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    EMS_LOG(LOG_ERR, "bind socket failed, %s", std::strerror(errno));
    return;
  }
  const int flags = fcntl(fd.get(), F_GETFL, 0);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    EMS_LOG(LOG_ERR, "fcntl failed, %s", std::strerror(errno));
    return;
  }
  for (const char *name : kMonitorNetwork) {
    net_info_t n;
    std::snprintf(n.ifname, sizeof n.ifname, "%s", name);
    m->net_infos.push_back(n);
  }
  m->net_num = static_cast<int>(m->net_infos.size());
  m->sfd = std::move(fd);
}

net_info_t *watched(hardware_monitor_t *m, const std::string &ifname) {
  for (net_info_t &n : m->net_infos)
    if (ifname == n.ifname) return &n;
  return nullptr;
}

// An attribute's payload as text (it need not be terminated).
std::string attr_text(rtattr *a) {
  const char *p = static_cast<const char *>(RTA_DATA(a));
  return std::string(p, strnlen(p, RTA_PAYLOAD(a)));
}

void handle_link(hardware_monitor_t *m, nlmsghdr *nh, uint64_t now) {
  if (nh->nlmsg_type != RTM_NEWLINK || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(nh));
  int len = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof *ifi));
  std::string name;
  for (rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len))
    if (a->rta_type == IFLA_IFNAME) name = attr_text(a);
  net_info_t *n = watched(m, name);
  if (n == nullptr) return;
  if (ifi->ifi_flags & IFF_RUNNING) {
    n->lost_time.disarm();
    EMS_LOG(LOG_DEBUG, "Interface %s: Link detected.", n->ifname);
  } else {
    n->lost_time.arm(now);  // the loss counts from the latest message
    EMS_LOG(LOG_DEBUG, "Interface %s: Link lost.", n->ifname);
  }
}

std::string addr_text(int family, rtattr *a) {
  const size_t need = family == AF_INET6 ? 16 : 4;
  char buf[INET6_ADDRSTRLEN] = {};
  if (RTA_PAYLOAD(a) < need || inet_ntop(family, RTA_DATA(a), buf, sizeof buf) == nullptr) return "";
  return buf;
}

void handle_route(hardware_monitor_t *m, nlmsghdr *nh) {
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  auto *rt = static_cast<rtmsg *>(NLMSG_DATA(nh));
  int len = static_cast<int>(RTM_PAYLOAD(nh));
  std::string dst, gateway, ifname;
  int metric = -1;
  for (rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_DST:
        dst = addr_text(rt->rtm_family, a);
        break;
      case RTA_GATEWAY:
        gateway = addr_text(rt->rtm_family, a);
        break;
      case RTA_OIF:
        if (RTA_PAYLOAD(a) >= sizeof(int)) {
          char buf[IF_NAMESIZE] = {};
          int index = 0;
          std::memcpy(&index, RTA_DATA(a), sizeof index);
          if (if_indextoname(static_cast<unsigned>(index), buf) != nullptr) ifname = buf;
        }
        break;
      case RTA_PRIORITY:
        if (RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&metric, RTA_DATA(a), sizeof metric);
        break;
      default:
        break;
    }
  }
  if (watched(m, ifname) == nullptr) return;
  char text[256];
  std::snprintf(text, sizeof text, "%s,%s,%s,%s,%d", nh->nlmsg_type == RTM_NEWROUTE ? "Added" : "Removed",
                dst.empty() ? "default" : dst.c_str(), gateway.empty() ? "default" : gateway.c_str(),
                ifname.c_str(), metric);
  server_add_new_log(LOG_CODE_NET_MONITOR, "EMS", LOG_MODE_TRIG, 2, text);
  EMS_LOG(LOG_ERR, "Route event: %s", text);
}

void drain_netlink(hardware_monitor_t *m, uint64_t now) {
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = recv(m->sfd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // the kernel dropped messages; what is still queued is read
        EMS_LOG(LOG_WARNING, "netlink overrun, link and route changes lost");
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) EMS_LOG(LOG_ERR, "netlink recv failed, %s", std::strerror(errno));
      return;
    }
    if (n == 0) return;
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= static_cast<size_t>(n)) {
      auto *nh = reinterpret_cast<nlmsghdr *>(buf + off);
      if (nh->nlmsg_len < sizeof(nlmsghdr) || off + nh->nlmsg_len > static_cast<size_t>(n)) break;
      switch (nh->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
          handle_link(m, nh, now);
          break;
        case NLMSG_ERROR:
          EMS_LOG(LOG_ERR, "Netlink error message");
          break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          handle_route(m, nh);
          break;
        default:
          break;
      }
      off += NLMSG_ALIGN(nh->nlmsg_len);
    }
  }
}

void update_network(hardware_monitor_t *m, uint64_t now) {
  if (!m->sfd.valid()) return;
  drain_netlink(m, now);
  for (net_info_t &n : m->net_infos) {
    if (!n.lost_time.over(now, HW_LINK_HOLD_MS)) continue;
    server_add_new_log(LOG_CODE_NET_MONITOR, "EMS", LOG_MODE_TRIG, 1, n.ifname);
    EMS_LOG(LOG_WARNING, "Interface %s: Network disconnected.", n.ifname);
    n.lost_time.disarm();
  }
}

// ---- thread ----------------------------------------------------------------------------

vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

void monitor_loop(hw_reader &reader, std::stop_token stop) {
  set_ems("EMSPower", 0);
  tqxhal_powerd_t *detector = nullptr;
  const int hw_type = tqxhal_hw_gettype();
  if (tqxhal_hw_has(TQXHAL_FEATURE_POWER_DETECT) != 0) detector = tqxhal_powerd_get(hw_type);
  std::unique_ptr<hardware_monitor_t> mon = hardware_monitor_create(reader);
  vb::Episode poll_failed;
  while (!stop.stop_requested()) {
    bool more_wait = detector == nullptr;
    if (detector != nullptr) {
      int power_down = 0;
      if (tqxhal_powerd_poll(detector, 1000, &power_down) == 0) {
        poll_failed.end();
        set_ems("EMSPower", power_down);
        more_wait = power_down != 0;
      } else {
        // "EMSPower" stays as it was; the pause keeps the pass at one a second.
        if (poll_failed.begin()) EMS_LOG(LOG_ERR, "supply-loss poll failed, EMSPower unchanged");
        more_wait = true;
      }
    }
    if (more_wait && !vb::sleep_ms(1000, stop)) break;
    hardware_monitor_update(mon.get());
  }
  destory_hardware_monitor(std::move(mon));
}

}  // namespace

hw_reader &system_hw_reader() {
  static system_reader r;
  return r;
}

std::unique_ptr<hardware_monitor_t> hardware_monitor_create(hw_reader &reader) {
  auto m = std::make_unique<hardware_monitor_t>();
  m->reader = &reader;
  m->data_disk = data_disk_mount();
  init_disks(m.get());
  read_cpu(reader, "", m->cpu_usage.prev);
  init_network(m.get());
  return m;
}

void hardware_monitor_update(hardware_monitor_t *hwmon) {
  const uint64_t now = now_ms();
  for (harddisk_t &d : hwmon->harddisk_list) update_disk(hwmon, d, now);
  update_cpu(hwmon, now);
  update_mem(hwmon, now);
  update_network(hwmon, now);
}

bool hw_monitor_start(hw_reader &reader) {
  return worker().start("hw_monitor", [&reader](std::stop_token st) { monitor_loop(reader, st); });
}

void hw_monitor_stop() { worker().stop(); }

}  // namespace vb::uaserver

void init_update_ems_hardware_status_task(void) {
  if (!vb::uaserver::hw_monitor_start(vb::uaserver::system_hw_reader()))
    EMS_LOG(LOG_ERR, "Failed to create hardware_monitor thread!");
}

void print_hardware_monitor(const vb::uaserver::hardware_monitor_t *hwmon) {
  if (hwmon == nullptr) return;
  for (std::size_t i = 0; i < hwmon->harddisk_list.size(); ++i) {
    const vb::uaserver::harddisk_t &d = hwmon->harddisk_list[i];
    EMS_LOG(LOG_ERR, "disk[%d]: %s %s %lf %lf %lf", static_cast<int>(i), d.device.c_str(), d.mountpoint.c_str(),
            static_cast<double>(d.total) / vb::uaserver::kGiB, static_cast<double>(d.used) / vb::uaserver::kGiB,
            d.usage);
  }
  EMS_LOG(LOG_ERR, "cpu: %.2lf%%", hwmon->cpu_usage.usage * 100.0);
  EMS_LOG(LOG_ERR, "memory: %.2lf%%", hwmon->mem_info.usage * 100.0);
  const uint64_t now = vb::clock().mono_ms();
  for (std::size_t i = 0; i < hwmon->net_infos.size(); ++i) {
    const vb::uaserver::net_info_t &n = hwmon->net_infos[i];
    // The loss time as its age in seconds, 0 while the link is up.
    const long lost = n.lost_time.armed ? static_cast<long>((now - n.lost_time.since_ms) / 1000) : 0;
    EMS_LOG(LOG_ERR, "net[%d]: %s %ld", static_cast<int>(i), n.ifname, lost);
  }
}

void destory_hardware_monitor(std::unique_ptr<vb::uaserver::hardware_monitor_t> hwmon) { hwmon.reset(); }
