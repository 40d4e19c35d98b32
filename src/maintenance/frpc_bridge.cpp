// The proxy bridges: the listener and the thread of each mode, the channel
// claim and borrowing, the bus exchanges and the Modbus TCP/RTU
// conversions.
//
// Descriptors: a bridge thread owns its listener (trans->sfd), its event
// set (trans->epfd), its clients and its local peer and closes them when
// it ends. The bus descriptor belongs to the channel; a bridge reads it
// under the bus lock and never closes it.
//
// Events: a stream or otherport client is non-blocking and edge-triggered,
// read until it would block; the bus descriptor (perhaps a blocking serial
// line) and the local peer are level-triggered, one read per event.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/frpc_proxy.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "tagdb/online.h"
#include "tagdb/virtual_channel.h"

namespace {

constexpr int kReadChunk = 4096;   // bytes per read, every mode
constexpr int kRtuBuf = 512;       // RTU frames and answers
constexpr int kMaxEvents = 10;     // events per wait
constexpr int kPollMs = 1000;      // the longest wait, so a stop is seen promptly
constexpr int kLocalConnectS = 10;  // otherport TCP peer connection limit
constexpr int kBusWaitStepMs = 100;  // a stream client waiting for the channel's bus:
constexpr int kBusWaitTries = 50;    // 5 s in all, longer than the channel's restart wait

bool stop_requested(const tcp_trans_t *trans) { return trans->state.load() > FRPC_SERVER_RUNNING; }

// The state moves forward only: from a state below `to` to `to`. A stop
// requested early is never overwritten by a later RUNNING.
void advance_state(tcp_trans_t *trans, int to) {
  int cur = trans->state.load();
  while (cur < to && !trans->state.compare_exchange_weak(cur, to)) {
  }
}

int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ? -1 : 0;
}

// Writes all of data to fd: a socket with MSG_NOSIGNAL (a peer that left
// gives EPIPE, not a signal), anything else with write; socket false: fd
// is known not to be one. A descriptor that
// would block is waited on, at most kPollMs at a time while no stop is
// requested. false when the descriptor failed or the bridge is stopping.
bool write_all(int fd, const uint8_t *data, int len, bool socket, const tcp_trans_t *trans) {
  int off = 0;
  while (off < len) {
    ssize_t n = socket ? send(fd, data + off, static_cast<size_t>(len - off), MSG_NOSIGNAL)
                       : write(fd, data + off, static_cast<size_t>(len - off));
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;  // a serial line or pipe
      continue;
    }
    if (n > 0) {
      off += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (trans != nullptr && stop_requested(trans)) return false;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kPollMs) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool epoll_add(int epfd, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void epoll_del(int epfd, int fd) {
  if (fd >= 0) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
}

// The thread's name from the format and the channel's name; applied only
// when the system keeps all of it (15 characters).
void name_thread(pthread_t tid, const char *fmt, const channel_t *chan) {
  char name[96];
  std::snprintf(name, sizeof name, fmt, chan != nullptr ? chan->channel : "local");
  if (std::strlen(name) <= 15) pthread_setname_np(tid, name);
}

// The data-acquisition log line of a received or built frame: the length and
// at most the first 128 bytes in hex.
void log_frame(const channel_t *chan, const uint8_t *data, int len) {
  char hex[128 * 3 + 1];
  int at = 0;
  for (int i = 0; i < len && i < 128; ++i) at += std::snprintf(hex + at, sizeof hex - static_cast<size_t>(at), "%02x ", data[i]);
  hex[at] = '\0';
  PROTO_LOG(LOG_WARNING, "dev_no[%s] recv len:%d,  data: %s", chan->channel, len, hex);
}

// Ends the bridge thread: its listener and event set closed, state STOPED.
void *end_thread(tcp_trans_t *trans) {
  if (trans->sfd >= 0) close(trans->sfd);
  trans->sfd = -1;
  if (trans->epfd >= 0) close(trans->epfd);
  trans->epfd = -1;
  trans->state.store(FRPC_SERVER_STOPED);
  return nullptr;
}

// What a byte pipe connects the client with: the channel's bus (stream) or
// the local peer (otherport).
struct pipe_end {
  int fd = -1;
  bool socket = false;    // writes use send with MSG_NOSIGNAL
  bool datagram = false;  // a UDP peer
  bool open() const { return fd >= 0; }
};

// A chunk on its way to a descriptor that would block: the bytes and how
// many are written.
struct pending {
  std::vector<uint8_t> data;
  std::size_t off = 0;
  bool empty() const { return data.empty(); }
};

// Writes what is pending to fd without waiting (a socket with
// MSG_NOSIGNAL): 1 all written (the chunk logged and dropped), 0 it would
// block, -1 the descriptor failed.
int flush(int fd, pending &p, bool &socket, FILE *log_fp, const char *direction) {
  while (p.off < p.data.size()) {
    const std::size_t left = p.data.size() - p.off;
    const ssize_t n = socket ? send(fd, p.data.data() + p.off, left, MSG_NOSIGNAL | MSG_DONTWAIT)
                             : write(fd, p.data.data() + p.off, left);
    if (n > 0) {
      p.off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;  // a serial line or pipe
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
  write_bin_data(p.data.data(), static_cast<int>(p.data.size()), log_fp, direction);
  p.data.clear();
  p.off = 0;
  return 1;
}

// One connected client of a stream or otherport bridge, until it leaves or
// a stop is requested. far is the bus (stream) or the local peer
// (otherport); a local peer that closes its side is closed here (its fd
// becomes -1) and the client stays, what it sends being dropped.
//
// Neither direction waits for the other: a chunk that its destination
// cannot take at once is kept, its source is not read meanwhile, and the
// destination's writability is awaited in the same event wait.
class pipe_session {
 public:
  pipe_session(tcp_trans_t *trans, int epfd, int client, pipe_end &far, bool far_is_bus)
      : trans_(trans), epfd_(epfd), client_(client), far_(far), far_is_bus_(far_is_bus) {}
  ~pipe_session() {
    // The local peer stays registered for the next client, for input alone.
    if (far_.open()) interest(EPOLLIN);
  }

  void run() {
    epoll_event events[kMaxEvents];
    // Bytes that came before the client was registered are read now: the
    // client is edge-triggered.
    if (!pump_client()) return;
    interest(want());
    while (!stop_requested(trans_)) {
      const int n = epoll_wait(epfd_, events, kMaxEvents, kPollMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        EMS_LOG(LOG_NOTICE, "epoll_wait: %s", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        const uint32_t ev = events[i].events;
        if (fd == client_) {
          client_more_ = true;
          if (!down_.empty() && !to_client()) return;
          if (!pump_client()) return;
        } else if (far_.open() && fd == far_.fd) {
          if ((ev & EPOLLOUT) && !up_.empty()) {
            if (!to_far()) return;
            if (up_.empty() && !pump_client()) return;
          }
          const bool readable = (ev & EPOLLIN) || ((ev & (EPOLLHUP | EPOLLERR)) && !(ev & EPOLLOUT));
          if (readable && down_.empty() && !far_read()) return;
        }
      }
      interest(want());
    }
  }

 private:
  uint32_t want() const { return (down_.empty() ? EPOLLIN : 0u) | (up_.empty() ? 0u : EPOLLOUT); }
  void interest(uint32_t events) {
    if (!far_.open() || events == far_events_) return;
    epoll_event e{};
    e.events = events;
    e.data.fd = far_.fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_MOD, far_.fd, &e) == 0) far_events_ = events;
  }

  // The local peer is gone: closed, and from now on the client's bytes are
  // dropped.
  void close_far(const char *why) {
    EMS_LOG(LOG_INFO, "local peer %s:%d closed: %s", trans_->local_ip, trans_->local_port, why);
    epoll_del(epfd_, far_.fd);
    close(far_.fd);
    far_.fd = -1;
    up_ = pending{};
  }

  // Writes the pending chunk to the far end; false ends the connection.
  bool to_far() {
    if (flush(far_.fd, up_, far_.socket, trans_->log_fp, "RX: ") >= 0) return true;
    const int err = errno;
    if (far_is_bus_) {
      EMS_LOG(LOG_NOTICE, "write error: %s", std::strerror(err));
      return false;
    }
    close_far(std::strerror(err));
    return true;
  }

  bool to_client() {
    if (flush(client_, down_, client_socket_, trans_->log_fp, "TX: ") >= 0) return true;
    EMS_LOG(LOG_NOTICE, "write error: %s", std::strerror(errno));
    return false;
  }

  // Reads the client until it would block or the far end cannot take more;
  // false when the client is gone.
  bool pump_client() {
    while (client_more_ && up_.empty()) {
      const ssize_t n = read(client_, buf_, kReadChunk);
      if (n == 0) {
        EMS_LOG(LOG_INFO, "client close!");
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          client_more_ = false;
          return true;
        }
        EMS_LOG(LOG_NOTICE, "read error: %s", std::strerror(errno));
        return false;
      }
      if (!far_.open()) continue;  // the local peer has left: dropped
      up_.data.assign(buf_, buf_ + n);
      if (!to_far()) return false;
    }
    return true;
  }

  // One read of the far end, sent on to the client; false ends the
  // connection.
  bool far_read() {
    const ssize_t r = read(far_.fd, buf_, kReadChunk);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A datagram peer: an empty datagram carries nothing, a refusal (nobody
    // listens yet) ends nothing.
    if (far_.datagram && (r == 0 || (r < 0 && errno == ECONNREFUSED))) return true;
    if (r <= 0) {
      const char *why = r == 0 ? "end of stream" : std::strerror(errno);
      if (far_is_bus_) {
        EMS_LOG(LOG_NOTICE, "bus of channel %s: %s", trans_->chan_pr->channel, why);
        return false;  // the client is closed; the bus stays the channel's
      }
      close_far(why);
      return true;
    }
    down_.data.assign(buf_, buf_ + r);
    return to_client();
  }

  tcp_trans_t *trans_;
  int epfd_;
  int client_;
  pipe_end &far_;
  bool far_is_bus_;
  bool client_socket_ = true;
  bool client_more_ = true;  // the client may hold unread bytes (edge-triggered)
  uint32_t far_events_ = EPOLLIN;
  pending up_;    // client to far end
  pending down_;  // far end to client
  uint8_t buf_[kReadChunk];
};

void serve_pipe_client(tcp_trans_t *trans, int epfd, int client, pipe_end &far, bool far_is_bus) {
  pipe_session(trans, epfd, client, far, far_is_bus).run();
}

// The channel's bus descriptor, read with the bus lock held (the caller
// holds it). A channel whose devices stopped answering closes its transport
// and opens it again after its restart wait (3 s): a client that comes in
// between waits for the new one, up to kBusWaitTries x kBusWaitStepMs, with
// the bus lock released meanwhile so that the channel can open it. 0 or
// less: none came, or a stop was requested.
int wait_for_bus(tcp_trans_t *trans) {
  channel_t *chan = trans->chan_pr;
  int fd = chan->s.load();
  for (int i = 0; fd <= 0 && i < kBusWaitTries && !stop_requested(trans); ++i) {
    chan->channel_lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusWaitStepMs));
    chan->channel_lock.lock();
    fd = chan->s.load();
  }
  return fd;
}

// The loop of the stream and otherport threads: one client at a time.
// local: the otherport peer (nullptr in stream mode).
void pipe_loop(tcp_trans_t *trans, int epfd, pipe_end *local) {
  channel_t *chan = trans->chan_pr;
  const int wait_ms = trans->timeout > 0 ? trans->timeout : kPollMs;
  while (!stop_requested(trans)) {
    vb::UniqueFd client(accept_with_timeout(trans->sfd, wait_ms));
    if (!client.valid()) continue;
    if (set_nonblocking(client.get()) != 0 || !epoll_add(epfd, client.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
      EMS_LOG(LOG_ERR, "epoll_ctl: %s", std::strerror(errno));
      continue;
    }
    if (chan != nullptr) change_channel_lock(chan);
    if (local != nullptr) {
      serve_pipe_client(trans, epfd, client.get(), *local, false);
    } else {
      // The bus as the channel has it now, read under the bus lock: the
      // channel may have reopened its transport since the last client.
      pipe_end bus;
      bus.socket = true;  // a device's TCP connection, or a serial line (then written with write)
      bus.fd = wait_for_bus(trans);
      if (bus.fd <= 0) {
        if (!stop_requested(trans)) EMS_LOG(LOG_ERR, "channel %s has no open bus", chan->channel);
      } else if (!epoll_add(epfd, bus.fd, EPOLLIN)) {
        EMS_LOG(LOG_ERR, "epoll_ctl: %s", std::strerror(errno));
      } else {
        serve_pipe_client(trans, epfd, client.get(), bus, true);
        epoll_del(epfd, bus.fd);
      }
    }
    epoll_del(epfd, client.get());
    if (chan != nullptr) change_channel_unlock(chan);
  }
}

// The frame and tcp2rtu loop: clients level-triggered, one read one request.
void *frame_loop(tcp_trans_t *trans, bool tcp2rtu) {
  trans->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (trans->epfd < 0) {
    EMS_LOG(LOG_ERR, "epoll_create1 error: %s", std::strerror(errno));
    return end_thread(trans);
  }
  if (!epoll_add(trans->epfd, trans->sfd, EPOLLIN)) {
    EMS_LOG(LOG_ERR, "epoll_ctl error: %s", std::strerror(errno));
    return end_thread(trans);
  }
  advance_state(trans, FRPC_SERVER_RUNNING);
  std::vector<vb::UniqueFd> clients;
  std::vector<uint8_t> buf(kReadChunk);
  epoll_event events[kMaxEvents];
  auto drop = [&](int fd) {
    epoll_del(trans->epfd, fd);
    for (auto it = clients.begin(); it != clients.end(); ++it)
      if (it->get() == fd) {
        clients.erase(it);
        break;
      }
  };
  while (!stop_requested(trans)) {
    const int n = epoll_wait(trans->epfd, events, kMaxEvents, kPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      EMS_LOG(LOG_NOTICE, "epoll_wait: %s", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n && !stop_requested(trans); ++i) {
      const int fd = events[i].data.fd;
      if (fd == trans->sfd) {
        vb::UniqueFd c(accept4(trans->sfd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.valid()) {
          EMS_LOG(LOG_NOTICE, "accept error: %s", std::strerror(errno));
          continue;
        }
        if (!epoll_add(trans->epfd, c.get(), EPOLLIN)) {
          EMS_LOG(LOG_ERR, "epoll_ctl error: %s", std::strerror(errno));
          continue;
        }
        clients.push_back(std::move(c));
        continue;
      }
      const ssize_t r = read(fd, buf.data(), kReadChunk);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        EMS_LOG(LOG_INFO, "client close!");
        drop(fd);
        continue;
      }
      const int got = tcp2rtu ? tcp2rtu_write_and_read_dev_no(trans, buf.data(), static_cast<int>(r), trans->log_fp)
                              : write_and_read_dev_no(trans, buf.data(), static_cast<int>(r), trans->log_fp);
      if (got < 0) {
        EMS_LOG(LOG_NOTICE, "write_and_read_dev_no error: %d", got);
      } else if (got > 0 && !write_all(fd, buf.data(), got, true, trans)) {
        EMS_LOG(LOG_NOTICE, "write error: %s", std::strerror(errno));
        drop(fd);
      }
    }
  }
  for (auto &c : clients) epoll_del(trans->epfd, c.get());
  clients.clear();
  return end_thread(trans);
}

// One bus exchange under the bus lock: the request written, the answer read
// into answer (at most cap bytes). The answer's length, -1 read failed, -2
// no bus or write failed.
int bus_exchange(tcp_trans_t *trans, const uint8_t *req, int len, uint8_t *answer, int cap, FILE *log_fp,
                 bool tcp2rtu) {
  channel_t *chan = trans->chan_pr;
  const int fd = chan->s.load();  // the bus may be a device's TCP connection
  if (fd <= 0) {
    if (tcp2rtu) PROTO_LOG(LOG_ERR, "dev_no[%s] cfg->chan_pr->channel is NULL !", chan->channel);
    return -2;
  }
  if (!write_all(fd, req, len, true, nullptr)) {
    PROTO_LOG(LOG_ERR, "dev_no[%s] send data error!", chan->channel);
    return -2;
  }
  write_bin_data(req, len, log_fp, "TX: ");
  return read_data_timeout(fd, answer, cap, trans->timeout);
}

}  // namespace

// ---- listener and thread ----

int tcp_server_listen(tcp_trans_t *trans) {
  if (trans == nullptr) return -1;
  vb::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    EMS_LOG(LOG_ERR, "socket error: %s", std::strerror(errno));
    return -1;
  }
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(trans->port));
  if (inet_pton(AF_INET, trans->listen_ip, &addr.sin_addr) != 1) {
    EMS_LOG(LOG_ERR, "bind error: %s", "not a dotted IPv4 address");
    return -1;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    EMS_LOG(LOG_ERR, "bind error: %s", std::strerror(errno));
    return -1;
  }
  socklen_t alen = sizeof addr;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
    EMS_LOG(LOG_ERR, "getsockname failed");
    return -1;
  }
  if (listen(fd.get(), 1) != 0) {
    EMS_LOG(LOG_ERR, "listen error: %s", std::strerror(errno));
    return -1;
  }
  trans->port = ntohs(addr.sin_port);
  trans->sfd = fd.release();
  return 0;
}

int tcp_server_task_start(tcp_trans_t *trans) {
  if (trans == nullptr) return -1;
  void *(*body)(void *) = nullptr;
  const char *fmt = nullptr;
  switch (trans->mode) {
    case PROXY_MODE_STREAM:
      body = tcp_server_stream_task;
      fmt = "tcp_server_stream_task_%s";
      break;
    case PROXY_MODE_FRAME:
      body = tcp_server_frame_task;
      fmt = "tcp_server_frame_task_%s";
      break;
    case PROXY_MODE_OTHERPORT:
      body = tcp_server_thirdport_task;
      fmt = "tcp_server_otherport_task_%s";
      break;
    case PROXY_MODE_TCP2RTU:
      body = tcp_server_tcp2rtu_task;
      fmt = "tcp_server_tcp2rtu_task_%s";
      break;
    default:
      EMS_LOG(LOG_ERR, "proxy bridge mode %d unknown", trans->mode);
      return -1;
  }
  // A stream, frame or tcp2rtu bridge works on a channel.
  if (trans->mode != PROXY_MODE_OTHERPORT && trans->chan_pr == nullptr) {
    EMS_LOG(LOG_ERR, "proxy bridge mode %d without a channel", trans->mode);
    return -1;
  }
  if (tcp_server_listen(trans) != 0) return -1;
  advance_state(trans, FRPC_SERVER_RUNNING);
  if (pthread_create(&trans->server_tid, nullptr, body, trans) != 0) {
    EMS_LOG(LOG_ERR, "proxy bridge thread: %s", std::strerror(errno));
    close(trans->sfd);
    trans->sfd = -1;
    trans->has_thread = false;
    trans->state.store(FRPC_SERVER_STOPED);
    return -1;
  }
  trans->has_thread = true;
  name_thread(trans->server_tid, fmt, trans->chan_pr);
  return 0;
}

void tcp_server_task_stop(tcp_trans_t *trans) {
  if (trans == nullptr) return;
  advance_state(trans, FRPC_SERVER_STOPING);
  if (trans->has_thread) {
    pthread_join(trans->server_tid, nullptr);
    trans->has_thread = false;
  }
}

void tcp_server_task_destroy(tcp_trans_t *trans) {
  if (trans == nullptr) return;
  if (trans->chan_pr != nullptr) trans->chan_pr->proxy_state = PROXY_MODE_NONE;
  if (trans->log_fp != nullptr) {
    std::fclose(trans->log_fp);
    trans->log_fp = nullptr;
  }
}

void *tcp_server_stream_task(void *arg) {
  auto *trans = static_cast<tcp_trans_t *>(arg);
  if (trans->sfd < 0) {
    EMS_LOG(LOG_ERR, "proxy_server cfg error");
    return end_thread(trans);
  }
  trans->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (trans->epfd < 0) {
    EMS_LOG(LOG_ERR, "epoll_create1: %s", std::strerror(errno));
    return end_thread(trans);
  }
  pipe_loop(trans, trans->epfd, nullptr);
  return end_thread(trans);
}

void *tcp_server_thirdport_task(void *arg) {
  auto *trans = static_cast<tcp_trans_t *>(arg);
  if (trans->sfd < 0) {
    EMS_LOG(LOG_ERR, "proxy_server cfg error");
    return end_thread(trans);
  }
  pipe_end local;
  local.socket = true;
  local.datagram = trans->local_type == FRPC_TYPE_UDP;
  local.fd = trans->local_type == FRPC_TYPE_UDP ? udp_client_setup_local(trans)
                                                 : tcp_client_setup_local(trans, kLocalConnectS);
  if (local.fd < 0) return end_thread(trans);
  trans->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (trans->epfd < 0) {
    EMS_LOG(LOG_ERR, "epoll_create1: %s", std::strerror(errno));
    close(local.fd);
    return end_thread(trans);
  }
  if (!epoll_add(trans->epfd, local.fd, EPOLLIN)) {
    EMS_LOG(LOG_ERR, "epoll_ctl: %s", std::strerror(errno));
    close(local.fd);
    return end_thread(trans);
  }
  pipe_loop(trans, trans->epfd, &local);
  if (local.fd >= 0) close(local.fd);
  return end_thread(trans);
}

void *tcp_server_frame_task(void *arg) { return frame_loop(static_cast<tcp_trans_t *>(arg), false); }
void *tcp_server_tcp2rtu_task(void *arg) { return frame_loop(static_cast<tcp_trans_t *>(arg), true); }

// ---- borrowing ----

void dev_set_channel_lock(device_t *dev, int value) {
  if (dev == nullptr) return;
  tag_t *tag = dev->sys_info_tags.size() > static_cast<std::size_t>(SYS_TAG_CHANNEL_LOCK)
                   ? dev->sys_info_tags[SYS_TAG_CHANNEL_LOCK]
                   : nullptr;
  if (tag == nullptr) {
    char key[96];
    std::snprintf(key, sizeof key, "%s.%s", dev->no, "ChannelLock");
    PROTO_LOG(LOG_INFO, "error:not find read tag :%s \n", key);
    return;
  }
  if (!tag->force_set_cache.valid) {
    tag->last_read_time = tag->read_cache_time.load();
    tag->read_cache_time = static_cast<int64_t>(clock_get_ms());
  }
  refresh_special_state(dev, value ? 1 : 0, SYS_TAG_CHANNEL_LOCK);
}

void change_channel_lock(channel_t *chan) {
  if (chan == nullptr) return;
  for (std::size_t d = 0; d < chan->devs.size(); ++d) dev_set_channel_lock(chan->devs[d], 1);
  chan->channel_lock.lock();
}

void change_channel_unlock(channel_t *chan) {
  if (chan == nullptr) return;
  for (std::size_t d = 0; d < chan->devs.size(); ++d) dev_set_channel_lock(chan->devs[d], 0);
  chan->channel_lock.unlock();
}

// ---- connections ----

int accept_with_timeout(int sfd, int wait_ms) {
  pollfd p{sfd, POLLIN, 0};
  const int r = poll(&p, 1, wait_ms);
  if (r < 0) {
    if (errno == EINTR) return -2;
    EMS_LOG(LOG_NOTICE, "select error: %s", std::strerror(errno));
    return -1;
  }
  if (r == 0) return -2;
  if ((p.revents & POLLIN) == 0) return -3;
  return accept4(sfd, nullptr, nullptr, SOCK_CLOEXEC);
}

namespace {

// The otherport peer's address: local_ip, dotted IPv4, and local_port.
bool local_peer_addr(const tcp_trans_t *trans, sockaddr_in *addr) {
  if (trans->local_ip == nullptr || trans->local_ip[0] == '\0') {
    EMS_LOG(LOG_ERR, "Local IP is empty\n");
    return false;
  }
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(trans->local_port));
  if (inet_pton(AF_INET, trans->local_ip, &addr->sin_addr) != 1) {
    EMS_LOG(LOG_ERR, "Invalid local IP address: %s\n", trans->local_ip);
    return false;
  }
  return true;
}

}  // namespace

int tcp_client_setup_local(tcp_trans_t *trans, int seconds) {
  sockaddr_in addr;
  if (trans == nullptr || !local_peer_addr(trans, &addr)) return -1;
  vb::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    EMS_LOG(LOG_ERR, "socket creation failed:%s", std::strerror(errno));
    return -1;
  }
  if (set_nonblocking(fd.get()) != 0) {
    EMS_LOG(LOG_ERR, "fcntl failed to set non-blocking mode: %s", std::strerror(errno));
    return -1;
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd.release();
  if (errno != EINPROGRESS) {
    EMS_LOG(LOG_ERR, "connect failed: %s", std::strerror(errno));
    return -1;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  int r;
  do {
    r = poll(&p, 1, seconds * 1000);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    EMS_LOG(LOG_ERR, "select failed: %s", std::strerror(errno));
    return -1;
  }
  if (r == 0) {
    EMS_LOG(LOG_ERR, "connect timed out: %s", std::strerror(ETIMEDOUT));
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    EMS_LOG(LOG_ERR, "connect failed: %s\n", std::strerror(err));
    return -1;
  }
  return fd.release();
}

int udp_client_setup_local(tcp_trans_t *trans) {
  sockaddr_in addr;
  if (trans == nullptr || !local_peer_addr(trans, &addr)) return -1;
  vb::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    EMS_LOG(LOG_ERR, "socket creation failed: %s", std::strerror(errno));
    return -1;
  }
  if (set_nonblocking(fd.get()) != 0) {
    EMS_LOG(LOG_ERR, "fcntl failed to set non-blocking mode: %s", std::strerror(errno));
    return -1;
  }
  // Connected: each client chunk goes out as one datagram to the peer, and
  // only the peer's datagrams are read.
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    EMS_LOG(LOG_ERR, "connect failed: %s", std::strerror(errno));
    return -1;
  }
  return fd.release();
}

// ---- bus exchanges ----

int write_and_read_dev_no(tcp_trans_t *trans, uint8_t *buf, int len, FILE *log_fp) {
  if (trans == nullptr || trans->chan_pr == nullptr || buf == nullptr || len <= 0) return -2;
  std::lock_guard lk(trans->chan_pr->channel_lock);
  const int n = bus_exchange(trans, buf, len, buf, kReadChunk, log_fp, false);
  if (n > 0) write_bin_data(buf, n, log_fp, "RX: ");
  return n;
}

int tcp2rtu_write_and_read_dev_no(tcp_trans_t *trans, uint8_t *buf, int len, FILE *log_fp) {
  if (trans == nullptr || trans->chan_pr == nullptr || buf == nullptr || len <= 0) return -2;
  channel_t *chan = trans->chan_pr;
  log_frame(chan, buf, len);
  modbus_tcp_header_t header{};
  uint8_t rtu[kRtuBuf];
  const int rtu_len = tcp_to_rtu(buf, &header, rtu, len);
  if (rtu_len < 0) {
    PROTO_LOG(LOG_ERR, "dev_no[%s] tcp to rtu error!, len=%d", chan->channel, len);
    return -1;
  }
  log_frame(chan, rtu, rtu_len);
  std::lock_guard lk(chan->channel_lock);
  uint8_t answer[kRtuBuf];
  const int n = bus_exchange(trans, rtu, rtu_len, answer, kRtuBuf, log_fp, true);
  if (n == -2) return -2;
  if (n < 0) {
    PROTO_LOG(LOG_WARNING, "dev_no[%s] write to dev error!", chan->channel);
    return -1;
  }
  if (n == 0) {
    PROTO_LOG(LOG_WARNING, "dev_no[%s] read from dev timeout!", chan->channel);
    return 0;
  }
  log_frame(chan, answer, n);
  write_bin_data(answer, n, log_fp, "RX: ");
  const int tcp_len = rtu_to_tcp(answer, n, &header, buf);
  if (tcp_len < 0) {
    PROTO_LOG(LOG_WARNING, "dev_no[%s] rtu to tcp error!", chan->channel);
    return -1;
  }
  return tcp_len;
}

// ---- conversions ----

int tcp_to_rtu(const uint8_t *tcp, modbus_tcp_header_t *header, uint8_t *rtu, int tcp_len) {
  if (tcp == nullptr || header == nullptr || rtu == nullptr || tcp_len <= 6) {
    EMS_LOG(LOG_WARNING, "tcp to rtu error! tcp_len=%d", tcp_len);
    return -1;
  }
  header->transaction_id = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
  header->protocol_id = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
  header->length = static_cast<uint16_t>(tcp[4] << 8 | tcp[5]);
  const int length = header->length;
  if (header->protocol_id != 0 || length + 6 != tcp_len || length + 2 > kRtuBuf) {
    EMS_LOG(LOG_WARNING, "tcp to rtu error! protocol_id=%d, length=%d, tcp_len=%d", header->protocol_id, length,
            tcp_len);
    return -1;
  }
  std::memcpy(rtu, tcp + 6, static_cast<size_t>(length));
  const uint16_t crc = crc16(rtu, length);
  rtu[length] = static_cast<uint8_t>(crc >> 8);
  rtu[length + 1] = static_cast<uint8_t>(crc & 0xFF);
  return length + 2;
}

int rtu_to_tcp(const uint8_t *rtu, int rtu_len, const modbus_tcp_header_t *header, uint8_t *tcp) {
  if (rtu == nullptr || header == nullptr || tcp == nullptr || rtu_len <= 3) return -1;
  const int length = rtu_len - 2;
  tcp[0] = static_cast<uint8_t>(header->transaction_id >> 8);
  tcp[1] = static_cast<uint8_t>(header->transaction_id & 0xFF);
  tcp[2] = static_cast<uint8_t>(header->protocol_id >> 8);
  tcp[3] = static_cast<uint8_t>(header->protocol_id & 0xFF);
  tcp[4] = static_cast<uint8_t>(length >> 8);
  tcp[5] = static_cast<uint8_t>(length & 0xFF);
  std::memmove(tcp + 6, rtu, static_cast<size_t>(length));
  return rtu_len + 4;
}

// ---- byte log ----

int write_bin_data(const uint8_t *data, int len, FILE *log_fp, const char *direction) {
  if (log_fp == nullptr || data == nullptr || len < 0 || direction == nullptr) return 0;
  try {
    std::string rec;
    rec.reserve(static_cast<size_t>(len) * 3 + 32);
    char head[64];
    std::snprintf(head, sizeof head, "%s %d bytes:\n", direction, len);
    rec += head;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
      rec += kHex[data[i] >> 4];
      rec += kHex[data[i] & 0xF];
      rec += ' ';
    }
    rec += '\n';
    // One record, one write: records of a session never interleave.
    std::fflush(log_fp);
    const ssize_t n = write(fileno(log_fp), rec.data(), rec.size());
    return n < 0 ? 0 : static_cast<int>(n);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}
