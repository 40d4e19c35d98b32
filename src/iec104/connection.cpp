/*
 * Moves bytes between a non-blocking socket and the Link, which holds the protocol state. The
 * thread in run() loops through reading, timers, queued ASDUs, writing and event callbacks, then
 * sleeps in poll(). Other threads change the Link or the queues under mu_ and then write to an
 * eventfd, so that run() looks again at once. Reading is left to the thread in run(), while
 * writing is done by whichever thread holds mu_.
 */
#include "iec104/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"

namespace vb::iec104 {

namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

std::string peer_label(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0 || ss.ss_family != AF_INET) return "?";
  const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// A limit of 0 becomes 1, since enqueue() removes the oldest entry of a full queue and needs one
// there. When the socket or the eventfd cannot be set up, the object still exists but its link is
// closed.
Connection::Connection(Role role, const LinkSettings &settings, UniqueFd fd, std::string label,
                       std::size_t high_limit, std::size_t low_limit)
    : label_(std::move(label)),
      high_limit_(high_limit < 1 ? 1 : high_limit),
      low_limit_(low_limit < 1 ? 1 : low_limit),
      link_(role, settings, label_),
      fd_(std::move(fd)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_.valid()) {
    const int flags = fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fd_.reset();
  }
  if (!fd_.valid() || !wake_fd_.valid()) link_.close("the socket cannot be set up");
}

Connection::~Connection() = default;

void Connection::wake() {
  const uint64_t one = 1;
  if (wake_fd_.valid()) (void)!write(wake_fd_.get(), &one, sizeof one);
}

// Needs mu_. The queue is chosen anew for each ASDU: with one high, three low and room for two,
// the high one and one low go out. can_send() comes first so that a full window leaves the ASDU
// queued; an invalid one is dropped so it cannot block those behind it.
void Connection::pump_locked() {
  while (!link_.closed()) {
    auto &q = !high_.empty() ? high_ : low_;
    if (q.empty() || link_.can_send() != SendResult::Accepted) break;
    const SendResult r = link_.send_asdu(q.front());
    if (r == SendResult::Invalid)
      PROTO_LOG(LOG_ERR, "IEC104 %s: queued ASDU of %zu bytes dropped (invalid)\n", label_.c_str(), q.front().size());
    q.pop_front();
  }
  if (high_.size() < high_limit_ && low_.size() < low_limit_) dropping_ = false;
}

// Needs mu_. New output goes behind what was left over, which keeps the byte order: if the socket
// takes 60 of 100 bytes, 40 stay in out_ and run() waits for POLLOUT.
void Connection::flush_locked() {
  std::vector<uint8_t> more = link_.take_output();
  out_.insert(out_.end(), more.begin(), more.end());
  std::size_t done = 0;
  while (done < out_.size() && fd_.valid()) {
    const ssize_t n = ::send(fd_.get(), out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    link_.close(std::string("write failed: ") + strerror(errno));
    out_.clear();
    return;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
}

// Goes straight to the link and so ahead of queued ASDUs. The wake lets run() take up a changed
// deadline or leftover output.
SendResult Connection::send(std::span<const uint8_t> asdu) {
  SendResult r;
  {
    std::lock_guard lk(mu_);
    r = link_.send_asdu(asdu);
    flush_locked();
  }
  wake();
  return r;
}

bool Connection::enqueue(std::vector<uint8_t> asdu, Priority p) {
  {
    std::lock_guard lk(mu_);
    if (link_.closed()) return false;
    auto &q = p == Priority::High ? high_ : low_;
    const std::size_t limit = p == Priority::High ? high_limit_ : low_limit_;
    // At a limit of 100 the 101st ASDU pushes out the first, and the call still returns true.
    if (q.size() >= limit) {
      if (!dropping_)
        PROTO_LOG(LOG_WARNING, "IEC104 %s: %s-priority queue full (%zu), the oldest ASDUs give way\n",
                  label_.c_str(), p == Priority::High ? "high" : "low", limit);
      dropping_ = true;
      q.pop_front();
    }
    q.push_back(std::move(asdu));
  }
  wake();
  return true;
}

std::size_t Connection::queued(Priority p) const {
  std::lock_guard lk(mu_);
  return p == Priority::High ? high_.size() : low_.size();
}

bool Connection::act(bool (Link::*act)()) {
  bool ok;
  {
    std::lock_guard lk(mu_);
    ok = (link_.*act)();
    flush_locked();
  }
  wake();
  return ok;
}

bool Connection::start_dt() { return act(&Link::start_dt); }

bool Connection::stop_dt() { return act(&Link::stop_dt); }

// Only closes the link; run() polls and reads fd_ without mu_, so the descriptor must stay open
// until run() is done with it.
void Connection::close(const std::string &reason) {
  {
    std::lock_guard lk(mu_);
    link_.close(reason);
  }
  wake();
}

bool Connection::started() const {
  std::lock_guard lk(mu_);
  return link_.started();
}

bool Connection::closed() const {
  std::lock_guard lk(mu_);
  return link_.closed();
}

void Connection::read_socket() {
  uint8_t buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    std::lock_guard lk(mu_);
    if (n > 0) {
      link_.on_bytes(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
      // A short read is taken to mean that the socket is drained for now: 10000 waiting bytes can
      // come as 4096, 4096 and 1808.
      if (static_cast<std::size_t>(n) < sizeof buf || link_.closed()) return;
      continue;
    }
    if (n == 0) {
      link_.close("connection closed by the peer");
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      link_.close(std::string("read failed: ") + strerror(errno));
    }
    return;
  }
}

void Connection::run(std::stop_token stop, const EventFn &on_event) {
  std::stop_callback on_stop(stop, [this] { wake(); });
  Clock &c = clock();
  for (;;) {
    // What has arrived counts before the timers run: after a long stretch
    // without this thread (or a jump of the clock) a confirmation waiting in
    // the socket must not be taken for a missing one.
    read_socket();
    std::vector<LinkEvent> events;
    uint64_t deadline;
    bool want_write;
    {
      std::lock_guard lk(mu_);
      if (stop.stop_requested()) link_.close("stopping");
      link_.on_time();
      pump_locked();
      flush_locked();
      events = link_.take_events();
      deadline = link_.next_deadline();
      want_write = !out_.empty();
    }
    bool closed = false;
    for (const LinkEvent &e : events) {
      if (e.kind == LinkEvent::Kind::Closed) closed = true;
      if (on_event) on_event(e);
    }
    if (closed) break;
    // Handlers may have sent or queued: go round again before waiting.
    {
      std::lock_guard lk(mu_);
      // A closed link must go round too, so that its Closed event is delivered instead of waiting
      // behind poll().
      if (link_.has_output() || link_.closed() ||
          ((!high_.empty() || !low_.empty()) && link_.can_send() == SendResult::Accepted))
        continue;
    }

    const uint64_t now = c.mono_ms();
    // UINT64_MAX is treated as no deadline. A deadline of 15000 at 14200 leaves 800 ms; at 15300
    // it gives 0, where the unsigned difference would wrap.
    const int64_t left = deadline == UINT64_MAX ? INT_MAX : deadline > now ? static_cast<int64_t>(deadline - now) : 0;
    const int64_t slice = c.wait_slice(left).count();
    // POLLOUT is asked for only with output waiting; a socket with buffer room counts as writable,
    // and poll() would return at once each time.
    pollfd p[2] = {{fd_.get(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                   {wake_fd_.get(), POLLIN, 0}};
    const int rc = poll(p, 2, static_cast<int>(slice > INT_MAX ? INT_MAX : slice));
    if (rc < 0 && errno != EINTR) {
      std::lock_guard lk(mu_);
      link_.close(std::string("wait failed: ") + strerror(errno));
      continue;
    }
    if (rc <= 0) continue;
    if (p[1].revents & POLLIN) {
      uint64_t count;
      (void)!read(wake_fd_.get(), &count, sizeof count);
    }
  }
  // The reset under mu_ pairs with the fd_ check in flush_locked(), so a late send() does not
  // write to a closed descriptor.
  std::lock_guard lk(mu_);
  fd_.reset();
  high_.clear();
  low_.clear();
}

}  // namespace vb::iec104
