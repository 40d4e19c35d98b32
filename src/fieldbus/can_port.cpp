/*
 * Turns a CAN port name into an open descriptor with its receive filters installed. new_can_socket
 * drives this: it derives the interface name, reads the port's settings into a can_attr, restarts
 * the interface when a bitrate is given, then opens and filters through whichever CanPort is
 * installed. The two CanPort classes supply that last part, one over SocketCAN and one over a
 * local socket pair, sharing the base class's send, wait and receive. The installed port is a
 * process-wide pointer without a lock of its own, while the loopback guards its descriptors,
 * filters and records with mu_.
 */
#include "fieldbus/can_port.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "common/codec.h"
#include "common/json.h"
#include "common/readiness.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/utils.h"
#include "tagdb/dispatch.h"

namespace {

constexpr const char *kPortConfig = "/app/config/port_config.json";
constexpr int kBitrateTimeoutS = 5;
constexpr std::size_t kPortNameMax = 63;
// The remote-request and error-frame bits are never part of a mask.
constexpr uint32_t kMaskBits = 0x9FFFFFFFu;

// sw_dev is compared exactly, so a name must be lower-cased before the look-up, as
// can_interface_name does.
struct can_map {
  const char *sw_dev;
  const char *hw_dev;
};
constexpr can_map kCanMap[] = {
    {"can1", "tqxcan1"}, {"can2", "tqxcan2"}, {"can3", "tqxcan3"}, {"can4", "tqxcan4"}, {"can5", "tqxcan5"},
};

// The entry's filter from its "id" and "mask" texts; false when one is missing.
bool filter_of(cJSON *element, can_filter &f) {
  // cJSON_GetStringValue gives null for an absent item and for one that is not a string, so an id
  // written as a JSON number also counts as missing.
  const char *id = cJSON_GetStringValue(cJSON_GetObjectItem(element, "id"));
  const char *mask = cJSON_GetStringValue(cJSON_GetObjectItem(element, "mask"));
  if (id == nullptr || mask == nullptr) return false;
  f.can_id = analysis_addr(const_cast<char *>(id));
  // The length of the text, not its value, selects the extended format: "0x7FF" has five
  // characters and stays a standard id, while "0x0007FF" has eight and gets CAN_EFF_FLAG.
  if (std::strlen(id) > 5) f.can_id |= CAN_EFF_FLAG;
  // Clearing bits 30 and 29 turns a mask of 0xFFFFFFFF into 0x9FFFFFFF. Bit 31 survives, so a mask
  // can still tell extended ids from standard ones.
  f.can_mask = analysis_addr(const_cast<char *>(mask)) & kMaskBits;
  return true;
}

// An entry with filters and no bitrate is said once per port.
void note_no_baud(const char *dev) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    // The lock covers only the set, whose insert reports whether the name is new; the message is
    // logged after it is released.
    std::lock_guard lk(mu);
    if (!said.insert(dev).second) return;
  }
  PROTO_LOG(LOG_WARNING,
            "can port %s has \"filter\" but no \"baud\": its interface keeps its bitrate, every filter passes all "
            "frames",
            dev);
}

// Returns a reference to the pointer itself so that set_can_port can replace it. The SocketCAN
// port is built at the first call, which avoids depending on the initialization order of other
// statics.
std::shared_ptr<vb::fieldbus::CanPort> &installed_port() {
  static std::shared_ptr<vb::fieldbus::CanPort> p = std::make_shared<vb::fieldbus::SocketCanPort>();
  return p;
}

}  // namespace

std::unique_ptr<can_attr> get_can_attr(const char *dev) {
  if (dev == nullptr) return nullptr;
  const std::string path = vb_path(kPortConfig);
  char *text = read_file_data(path.c_str());
  if (text == nullptr) {
    PROTO_LOG(LOG_ERR, "load uart config file error, file:%s", path.c_str());
    return nullptr;
  }
  // The tree owns every cJSON item used below, so those pointers end with this function; can_attr
  // takes copies of the numbers.
  vb::JsonPtr root(json_parse_string_with_comments(text));
  // Freed before the parse result is tested, so the failure path releases the text too.
  std::free(text);
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse file to json obj error, file:%s", path.c_str());
    return nullptr;
  }
  cJSON *dev_cfg = cJSON_GetObjectItem(root.get(), "dev_cfg");
  if (dev_cfg == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid dev_cfg");
    return nullptr;
  }
  cJSON *can = cJSON_GetObjectItem(dev_cfg, "can");
  if (can == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid can");
    return nullptr;
  }
  cJSON *attr = cJSON_GetObjectItem(can, "attr");
  if (attr == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid attr");
    return nullptr;
  }
  cJSON *entry = nullptr;
  cJSON *e = nullptr;
  cJSON_ArrayForEach(e, attr) {
    // Entries without a text name are skipped, and the first match wins when a name occurs twice.
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(e, "name"));
    if (name != nullptr && std::strcmp(name, dev) == 0) {
      entry = e;
      break;
    }
  }
  if (entry == nullptr) {
    PROTO_LOG(LOG_ERR, "no available config was found, %s", dev);
    return nullptr;
  }
  cJSON *filter = cJSON_GetObjectItem(entry, "filter");
  if (filter == nullptr) {
    PROTO_LOG(LOG_ERR, "can port %s has no \"filter\"", dev);
    return nullptr;
  }
  auto a = std::make_unique<can_attr>();
  a->filter_len = cJSON_GetArraySize(filter);
  // Each slot starts as {0, 0}, which matches any id because both sides of the comparison become
  // 0. Without "baud" the slots stay that way; with it the loop below overwrites each one. An
  // empty "filter" array leaves no slots, and then no frame passes.
  a->filters.assign(static_cast<std::size_t>(a->filter_len), can_filter{0, 0});
  if (cJSON *baud = cJSON_GetObjectItem(entry, "baud"); baud != nullptr) {
    if (!cJSON_IsNumber(baud)) {
      PROTO_LOG(LOG_ERR, "can port %s: \"baud\" is not a number", dev);
      return nullptr;
    }
    a->bitrate = baud->valueint;
    a->has_bitrate = true;
    int i = 0;
    cJSON_ArrayForEach(e, filter) {
      if (!filter_of(e, a->filters[static_cast<std::size_t>(i)])) {
        PROTO_LOG(LOG_ERR, "can port %s: filter %d needs \"id\" and \"mask\"", dev, i);
        return nullptr;
      }
      ++i;
    }
  } else {
    note_no_baud(dev);
  }
  PROTO_LOG(LOG_NOTICE, "can attr: bitrate=%d, filter_len=%d", a->bitrate, a->filter_len);
  for (const can_filter &f : a->filters)
    PROTO_LOG(LOG_NOTICE, "can filter: id=0x%08x, mask=0x%08x", f.can_id, f.can_mask);
  return a;
}

// hw_dev is both input and output and must be NUL-terminated. The function returns right after the
// overwrite, so the new name is not compared again. A mapped name needs 8 bytes with its NUL; a
// smaller buffer gets it cut short and the result is still 0.
int can_dev_map(char *hw_dev, int max_len) {
  if (hw_dev == nullptr || max_len <= 0) return -1;
  for (const can_map &m : kCanMap) {
    if (std::strcmp(hw_dev, m.sw_dev) != 0) continue;
    std::snprintf(hw_dev, static_cast<std::size_t>(max_len), "%s", m.hw_dev);
    return 0;
  }
  return -1;
}

// "CAN1" becomes "can1" and then "tqxcan1", while "vcan0" comes back as it is. The result of
// can_dev_map can be ignored because it leaves an unknown name in the buffer. A null port gives an
// empty string.
std::string can_interface_name(const char *port) {
  char name[kPortNameMax + 1] = {};
  std::snprintf(name, sizeof name, "%s", port != nullptr ? port : "");
  for (char *c = name; *c != '\0'; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  can_dev_map(name, sizeof name);
  return name;
}

int set_can_bitrate(const char *dev, int bitrate) {
  const std::string ifname = vb::shell_quote(dev != nullptr ? dev : "");
  // The commands are joined by a semicolon, so the interface is brought up even when taking it
  // down failed. The bitrate is set in the second command because a CAN interface does not accept
  // a new one while it is up.
  const std::string line = "ip link set " + ifname + " down; ip link set " + ifname + " up type can bitrate " +
                           std::to_string(bitrate);
  PROTO_LOG(LOG_NOTICE, "set can bitrate:%s", line.c_str());
  const int rc = cmd_call(line.c_str(), kBitrateTimeoutS, nullptr, 1, vb::tagdb::channel_stop_token());
  if (rc != 0) PROTO_LOG(LOG_ERR, "set can bitrate failed: %s, ret=%d", line.c_str(), rc);
  return 0;
}

// filter_len must not exceed the size of filters, since that many entries are read from data().
int set_can_attr(int fd, const can_attr *p_attr) {
  if (p_attr == nullptr) return -1;
  if (vb::fieldbus::can_port().set_filters(fd, p_attr->filters.data(), p_attr->filter_len) != 0) {
    PROTO_LOG(LOG_ERR, "set can filter failed:%s", std::strerror(errno));
    return -1;
  }
  return 0;
}

// The settings are looked up by dev_f as given, but the interface by its lower-cased name: "CAN1"
// needs an entry spelled "CAN1" and opens tqxcan1.
int new_can_socket(const char *dev_f) {
  const std::string ifname = can_interface_name(dev_f);
  std::unique_ptr<can_attr> attr = get_can_attr(dev_f);
  if (!attr) {
    PROTO_LOG(LOG_ERR, "get can attr error:%s", dev_f != nullptr ? dev_f : "");
    return -99;
  }
  // The interface goes down and up before the socket is bound to it.
  if (attr->has_bitrate) set_can_bitrate(ifname.c_str(), attr->bitrate);
  const int fd = vb::fieldbus::can_port().open(ifname.c_str());
  if (fd < 0) return fd;
  // A failure here is logged and the descriptor is returned all the same.
  set_can_attr(fd, attr.get());
  return fd;
}

namespace vb::fieldbus {

int CanPort::send(int fd, const can_frame &frame) {
  const ssize_t n = ::write(fd, &frame, sizeof frame);
  return n < 0 ? -1 : static_cast<int>(n);
}

int CanPort::wait(int fd, int wait_ms) { return readiness().wait_readable(fd, wait_ms); }

// The descriptor is non-blocking, so with no frame waiting this gives -1 and EAGAIN; call wait
// first to sleep until one comes.
int CanPort::receive(int fd, can_frame &frame) {
  const ssize_t n = ::read(fd, &frame, sizeof frame);
  return n < 0 ? -1 : static_cast<int>(n);
}

// Negative values are ignored, so the result of a failed open can be passed in.
void CanPort::close(int fd) {
  if (fd >= 0) ::close(fd);
}

int SocketCanPort::open(const char *ifname) {
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
  if (fd < 0) {
    PROTO_LOG(LOG_ERR, "socket can failed:%s", std::strerror(errno));
    return -1;
  }
  ifreq ifr{};
  // The kernel's name field holds 15 characters and the NUL; a longer name is cut.
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  int ret = ::ioctl(fd, SIOCGIFINDEX, &ifr);
  if (ret < 0) {
    PROTO_LOG(LOG_ERR, "%s ioctl SIOCGIFINDEX failed, ret=%d", ifname, ret);
    ::close(fd);
    return ret;
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  // The index ties the socket to this one interface; SocketCAN takes index 0 as all CAN
  // interfaces.
  addr.can_ifindex = ifr.ifr_ifindex;
  ret = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  if (ret < 0) {
    PROTO_LOG(LOG_ERR, "%s bind failed, ret = %d", ifname, ret);
    ::close(fd);
    return ret;
  }
  return fd;
}

// The kernel wants the length in bytes, not entries: three filters of 8 bytes make 24.
int SocketCanPort::set_filters(int fd, const can_filter *filters, int count) {
  return ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters,
                      static_cast<socklen_t>(sizeof(can_filter) * static_cast<std::size_t>(count)));
}

// With filter id 0x120 and mask 0x7F0, id 0x125 passes because both sides give 0x120, and 0x130
// does not. The flag bits in id take part wherever the mask has them.
bool can_filters_pass(const std::vector<can_filter> &filters, uint32_t id) {
  for (const can_filter &f : filters)
    if ((id & f.can_mask) == (f.can_id & f.can_mask)) return true;
  return false;
}

LoopbackCanPort::~LoopbackCanPort() {
  std::lock_guard lk(mu_);
  if (near_ >= 0) ::close(near_);
  if (far_ >= 0) ::close(far_);
}

int LoopbackCanPort::open(const char *ifname) {
  std::function<void(const std::string &)> hook;
  {
    std::lock_guard lk(mu_);
    opened_.emplace_back(ifname);
    hook = on_open_;
  }
  // Called on a copy with mu_ released, so the hook may use this object's other methods; the mutex
  // is not recursive and would deadlock otherwise. The name is already in opened_ by then, even if
  // the socket pair fails later.
  if (hook) hook(ifname);
  std::lock_guard lk(mu_);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    PROTO_LOG(LOG_ERR, "socket can failed:%s", std::strerror(errno));
    return -1;
  }
  // A second open replaces the pair, which makes the earlier descriptor invalid. These closes are
  // not counted in closes_.
  if (near_ >= 0) ::close(near_);
  if (far_ >= 0) ::close(far_);
  near_ = sv[0];
  far_ = sv[1];
  filters_.clear();  // a new socket receives everything until it is filtered
  filters_.push_back(can_filter{0, 0});
  return near_;
}

int LoopbackCanPort::set_filters(int fd, const can_filter *filters, int count) {
  std::lock_guard lk(mu_);
  if (fd != near_ || count < 0) {
    errno = EBADF;
    return -1;
  }
  filters_.assign(filters, filters + count);
  return 0;
}

void LoopbackCanPort::close(int fd) {
  std::lock_guard lk(mu_);
  if (fd < 0) return;
  ::close(fd);
  ++closes_;
  // Closing the program's end drops the far end as well, so deliver and next_sent then find no
  // open port. Another descriptor is closed and counted but leaves the pair alone.
  if (fd == near_) {
    near_ = -1;
    ::close(far_);
    far_ = -1;
  }
}

// The lock is released before deliver_raw takes it again. The port may close in between, which is
// why deliver_raw tests far_ itself.
bool LoopbackCanPort::deliver(const can_frame &frame) {
  {
    std::lock_guard lk(mu_);
    if (far_ < 0 || !can_filters_pass(filters_, frame.can_id)) return false;
  }
  return deliver_raw(&frame, sizeof frame);
}

bool LoopbackCanPort::deliver_raw(const void *bytes, int len) {
  std::lock_guard lk(mu_);
  return far_ >= 0 && ::write(far_, bytes, static_cast<std::size_t>(len)) == len;
}

// Waits without the lock, so that open, close and deliver can run meanwhile. Afterwards far_ is
// compared with the descriptor waited on, since the pair may have been closed or replaced. A
// datagram shorter than a frame is consumed and gives nullopt.
std::optional<can_frame> LoopbackCanPort::next_sent(int wait_ms) {
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = far_;
  }
  if (fd < 0) return std::nullopt;
  PollReadiness poll;
  if (poll.wait_readable(fd, wait_ms) != 1) return std::nullopt;
  can_frame f{};
  std::lock_guard lk(mu_);
  if (fd != far_ || ::read(fd, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) return std::nullopt;
  return f;
}

std::vector<std::string> LoopbackCanPort::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

int LoopbackCanPort::closes() const {
  std::lock_guard lk(mu_);
  return closes_;
}

bool LoopbackCanPort::is_open() const {
  std::lock_guard lk(mu_);
  return near_ >= 0;
}

void LoopbackCanPort::on_open(std::function<void(const std::string &)> hook) {
  std::lock_guard lk(mu_);
  on_open_ = std::move(hook);
}

CanPort &can_port() { return *installed_port(); }

// The former port loses this owner here, so a reference obtained earlier from can_port may dangle
// afterwards.
void set_can_port(std::shared_ptr<CanPort> port) {
  installed_port() = port ? std::move(port) : std::make_shared<SocketCanPort>();
}

}  // namespace vb::fieldbus
