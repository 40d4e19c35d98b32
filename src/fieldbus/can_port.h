// A CAN port: the settings of a board's CAN port in "/app/config/port_config.json",
// the interface it is opened on, and the raw socket behind a small interface
// so that a test (or another program part that talks CAN, such as a
// firmware update) can put a loopback in place of SocketCAN.
//
// Frames are the classic 16-byte SocketCAN frame (struct can_frame): the
// 32-bit id with the flags CAN_EFF_FLAG 0x80000000 (extended 29-bit id),
// CAN_RTR_FLAG 0x40000000 (remote request) and CAN_ERR_FLAG 0x20000000
// (error frame), the data length, three reserved bytes and 8 data bytes.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr int CAN_FRAME_BYTES = static_cast<int>(sizeof(struct can_frame));
static_assert(CAN_FRAME_BYTES == 16);

// The settings of one CAN port: the bitrate (bit/s; 0 when the entry gives
// none, and the interface then keeps its own) and the receive filters.
struct can_attr {
  int bitrate = 0;
  bool has_bitrate = false;  // the entry gives "baud": the bitrate is set at each open
  int filter_len = 0;
  std::vector<can_filter> filters;  // filter_len entries
};

// The settings of the port named dev (case-sensitive) from the "can"
// section of the port settings file, or nullptr (logged): the file is
// unreadable or not JSON, a section is missing, no entry has that name, the
// entry has no "filter", its "baud" is not a number, or one of its filters
// lacks "id" or "mask". An entry without "baud" gives bitrate 0 and one pass-all filter {0, 0} per
// element of "filter" (the elements are not read; logged once).
std::unique_ptr<can_attr> get_can_attr(const char *dev);

// Replaces the lower-cased port name in hw_dev (a buffer of max_len bytes)
// by its interface name: "can1" .. "can5" are "tqxcan1" .. "tqxcan5". 0
// replaced; -1 a name not in the table (left unchanged).
int can_dev_map(char *hw_dev, int max_len);

// The interface name of a port name: lower-cased (ASCII), then mapped as
// can_dev_map does; at most 63 characters of the port name are used.
std::string can_interface_name(const char *port);

// Takes the interface down and brings it up as a CAN interface with the
// bitrate: one line of two "ip link" commands run by the command server,
// the interface name as one quoted word. The reply is waited for (5 s, its
// output dropped); a failure is logged and nothing else. 0 always.
int set_can_bitrate(const char *dev, int bitrate);

// Installs the settings' receive filters on the port's socket: 0, or -1.
int set_can_attr(int fd, const can_attr *p_attr);

// Opens the port named dev_f: reads its settings, sets the bitrate (not
// for settings without "baud"), opens the socket on the port's interface
// and installs the filters. The descriptor; -99 without usable settings;
// -1 when no socket can be made; the negative result of the interface
// look-up or of the bind (the socket is then closed).
int new_can_socket(const char *dev_f);

namespace vb::fieldbus {

// The raw CAN socket. The production port is SocketCAN; a test installs
// another with set_can_port. Every operation but open takes the
// descriptor open returned and is called on the thread that owns it.
class CanPort {
 public:
  virtual ~CanPort() = default;
  // A non-blocking raw socket bound to the interface: the descriptor; -1
  // when no socket can be made (errno); the negative result of the
  // interface look-up or of the bind otherwise (the socket closed).
  virtual int open(const char *ifname) = 0;
  // Replaces the receive filters: a frame passes when (id & mask) equals
  // (filter id & mask) for one of them; an empty list passes nothing.
  // 0, or -1 (errno).
  virtual int set_filters(int fd, const can_filter *filters, int count) = 0;
  // Writes one frame: the bytes written (CAN_FRAME_BYTES for the whole
  // frame), or -1.
  virtual int send(int fd, const can_frame &frame);
  // Waits at most wait_ms for a frame: 1 ready, 0 none came, -1 the wait
  // failed (errno; EINTR for a signal). The wait is that of
  // common/readiness.h, so that it runs on the injected clock.
  virtual int wait(int fd, int wait_ms);
  // Reads one frame: the bytes read (CAN_FRAME_BYTES for a whole frame), or
  // -1 (errno).
  virtual int receive(int fd, can_frame &frame);
  virtual void close(int fd);
};

// SocketCAN: PF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW; the interface index
// by SIOCGIFINDEX; the filters by CAN_RAW_FILTER.
class SocketCanPort final : public CanPort {
 public:
  int open(const char *ifname) override;
  int set_filters(int fd, const can_filter *filters, int count) override;
};

// A loopback port for tests: each open makes a SOCK_SEQPACKET socketpair
// whose far end the test holds. deliver() puts a frame on the bus as the
// devices would, through SocketCAN's filter rule; next_sent() takes the
// frames the program wrote. Thread-safe between the test and the channel.
class LoopbackCanPort final : public CanPort {
 public:
  ~LoopbackCanPort() override;
  int open(const char *ifname) override;
  int set_filters(int fd, const can_filter *filters, int count) override;
  void close(int fd) override;

  // Delivers the frame to the open port when it passes the filters; false
  // when no port is open or the filters hold it back.
  bool deliver(const can_frame &frame);
  // Delivers the bytes as one datagram, past the filters (a short read, an
  // error frame).
  bool deliver_raw(const void *bytes, int len);
  // The next frame the program wrote, waiting up to wait_ms of real time.
  std::optional<can_frame> next_sent(int wait_ms = 0);

  // The interfaces of every open so far, in order.
  std::vector<std::string> opened() const;
  int closes() const;
  bool is_open() const;
  // Called at each open with the interface name, before the socket exists.
  void on_open(std::function<void(const std::string &)> hook);

 private:
  mutable std::mutex mu_;
  int near_ = -1;  // the program's end
  int far_ = -1;   // the test's end
  std::vector<can_filter> filters_;
  std::vector<std::string> opened_;
  int closes_ = 0;
  std::function<void(const std::string &)> on_open_;
};

// The port in force (a SocketCanPort unless a test installed another).
CanPort &can_port();
// Installs a port; nullptr restores SocketCAN. Not while a channel runs.
void set_can_port(std::shared_ptr<CanPort> port);

class ScopedCanPort {
 public:
  explicit ScopedCanPort(std::shared_ptr<CanPort> port) { set_can_port(std::move(port)); }
  ~ScopedCanPort() { set_can_port(nullptr); }
  ScopedCanPort(const ScopedCanPort &) = delete;
  ScopedCanPort &operator=(const ScopedCanPort &) = delete;
};

// SocketCAN's filter rule for one frame id.
bool can_filters_pass(const std::vector<can_filter> &filters, uint32_t id);

}  // namespace vb::fieldbus
