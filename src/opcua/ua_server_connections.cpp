// Listening and connections: the socket loop, HEL/ACK, chunks checked
// against their channel and reassembled, responses sent in chunks, and the
// loopback connection of the fuzz target and unit tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "opcua/ua_server_internal.h"
#include "platform/log.h"

namespace vb::ua {

namespace {

void queue(Server::Connection &c, const std::vector<uint8_t> &frame) {
  c.out.insert(c.out.end(), frame.begin(), frame.end());
}

}  // namespace

void send_error(Server::Connection &c, StatusCode s, const std::string &reason) {
  queue(c, encode_error({s, reason}));
  c.closing = true;
}

// Sends a message body in chunks of the channel.
void send_message(Server::Connection &c, MessageType type, uint32_t request_id, const Reply &body,
                  const RequestHeader *req_for_fault) {
  ChunkSpec spec;
  spec.type = type;
  spec.channel_id = c.channel.id;
  spec.token_id = c.channel.token_id;
  spec.request_id = request_id;
  if (c.sec.policy) spec.security_policy_uri = std::string(c.sec.policy->uri);
  std::vector<std::vector<uint8_t>> frames;
  StatusCode s =
      encode_secure_chunks(spec, body, c.limits, c.send_seq, c.sec, frames, status::BadResponseTooLarge);
  if (s != status::Good) {
    if (!req_for_fault || s != status::BadResponseTooLarge) {
      send_error(c, s, "response cannot be sent");
      return;
    }
    std::vector<uint8_t> f = fault(*req_for_fault, s);
    s = encode_secure_chunks(spec, f, c.limits, c.send_seq, c.sec, frames, status::BadResponseTooLarge);
    if (s != status::Good) {
      send_error(c, s, "response too large");
      return;
    }
  }
  for (const auto &f : frames) queue(c, f);
}

namespace {

// Sends the answers c holds back whose time has come; a closing
// connection drops them.
void send_due_replies(Server::Connection &c, uint64_t now) {
  if (c.closing || c.closed) c.held.clear();
  if (c.held.empty()) return;  // the common case, on every pass of the loop
  std::vector<Server::Connection::HeldReply> later;
  for (auto &r : c.held) {
    if (r.due_ms <= now) send_message(c, MessageType::message, r.request_id, r.body, nullptr);
    else later.push_back(std::move(r));
  }
  c.held = std::move(later);
}

// The request header of a message body, for a fault when the response
// cannot be sent.
RequestHeader header_of(std::span<const uint8_t> message) {
  Reader r(message);
  NodeId type;
  RequestHeader h;
  if (decode(r, type) == status::Good) decode(r, h);
  return h;
}

}  // namespace

namespace {

bool has_active_session(const Server::Impl &impl, const Server::Connection &c) {
  if (!c.channel.open) return false;
  for (const auto &[token, s] : impl.sessions)
    if (s->activated && s->channel_id == c.channel.id) return true;
  return false;
}

// Whether c may hold n more bytes of an unfinished message: past its
// limits only once a session is activated on its channel, so a client
// that never logs in holds little memory, and all such clients together
// little more.
bool unfinished_allowed(const Server::Impl &impl, const Server::Connection &c, std::size_t n,
                        const ServerConfig &cfg) {
  if (has_active_session(impl, c)) return true;
  if (c.reassembler.pending() + n > cfg.max_unfinished_before_session) return false;
  std::size_t total = c.reassembler.pending() + n;
  for (const auto &o : impl.connections)
    if (o.get() != &c && o->reassembler.pending() && !has_active_session(impl, *o)) total += o->reassembler.pending();
  return total <= cfg.max_unfinished_before_session_total;
}

}  // namespace

// Serves every complete frame in c.in.
static void process_input(Server &srv, Server::Impl &impl, Server::Connection &c, AddressSpace &space,
                          AccessControl &ac, std::recursive_mutex &lock, const ServerConfig &cfg) {
  std::size_t off = 0;
  while (!c.closing && !c.closed) {
    std::span<const uint8_t> rest(c.in.data() + off, c.in.size() - off);
    MessageHeader h;
    StatusCode err;
    const uint32_t max = c.hello_done ? c.limits.receive_chunk_size : 64 * 1024;
    if (!peek_header(rest, h, err, max)) break;
    if (err != status::Good) {
      send_error(c, err, "bad message header");
      break;
    }
    if (rest.size() < h.size) break;
    std::span<const uint8_t> frame = rest.subspan(0, h.size);
    off += h.size;
    if (!c.hello_done) {
      HelloMessage hello;
      if (h.type != MessageType::hello) {
        send_error(c, status::BadTcpMessageTypeInvalid, "expected HEL");
        break;
      }
      if (decode_hello(frame.subspan(kMessageHeaderSize), hello) != status::Good) {
        send_error(c, status::BadDecodingError, "malformed HEL");
        break;
      }
      if (hello.receive_buffer_size < kMinBufferSize || hello.send_buffer_size < kMinBufferSize) {
        send_error(c, status::BadTcpNotEnoughResources, "buffer sizes below 8192");
        break;
      }
      AcknowledgeMessage ack;
      c.limits = negotiate_server(cfg.limits, hello, ack);
      c.reassembler.set_limits(c.limits);
      c.hello_done = true;
      c.endpoint_url = hello.endpoint_url;
      queue(c, encode_acknowledge(ack));
      continue;
    }
    if (h.type == MessageType::hello || h.type == MessageType::acknowledge ||
        h.type == MessageType::error || h.type == MessageType::reverse_hello) {
      send_error(c, status::BadTcpMessageTypeInvalid, "unexpected message type");
      break;
    }
    Chunk chunk;
    StatusCode s = decode_chunk(frame, chunk);
    if (s != status::Good) {
      send_error(c, s, "malformed chunk");
      break;
    }
    std::vector<uint8_t> plain;  // what a secured chunk decrypts to; chunk.body points into it
    if (h.type == MessageType::open && chunk.security_policy_uri != kSecurityPolicyNone) {
      // The policy is fixed by the first OPN; its asymmetric header is
      // never encrypted.
      const SecurityPolicy *p = impl.secure ? find_policy(chunk.security_policy_uri) : nullptr;
      if (!p || (c.sec.policy && c.sec.policy != p)) {
        send_error(c, status::BadSecurityPolicyRejected, "security policy not offered");
        break;
      }
      if (!c.sec.policy) {
        c.sec.policy = p;
        c.sec.local_certificate = impl.certificate;
        c.sec.local_key = impl.key;
        c.sec.trust_list = &impl.trust;
      }
    }
    if ((h.type == MessageType::open && c.sec.policy) || (h.type != MessageType::open && c.sec.secures_messages())) {
      s = decode_secure_chunk(frame, c.sec, chunk, plain);
      if (s != status::Good) {
        cfg.log(LOG_NOTICE, "secured chunk refused: " + status_text(s));
        send_error(c, s, "security checks failed");
        break;
      }
    }
    if (h.type == MessageType::open) {
      if (chunk.security_policy_uri != kSecurityPolicyNone && !c.sec.policy) {
        send_error(c, status::BadSecurityPolicyRejected, "security policy not offered");
        break;
      }
      if (chunk.security_policy_uri == kSecurityPolicyNone && c.sec.policy) {
        send_error(c, status::BadSecurityPolicyRejected, "the channel's policy cannot change");
        break;
      }
      if (c.channel.open && chunk.channel_id != c.channel.id) {
        send_error(c, status::BadSecureChannelIdInvalid, "unknown channel");
        break;
      }
    } else {
      if (!c.channel.open || chunk.channel_id != c.channel.id) {
        send_error(c, status::BadSecureChannelIdInvalid, "unknown channel");
        break;
      }
      const uint64_t now = impl.effective_now();
      const bool current = chunk.token_id == c.channel.token_id;
      const bool previous = chunk.token_id == c.channel.previous_token_id &&
                            c.channel.previous_token_id != 0 && now < c.channel.previous_token_expires;
      if (!current && !previous) {
        send_error(c, status::BadSecureChannelTokenUnknown, "unknown security token");
        break;
      }
    }
    if (chunk.chunk_type == 'C' && !unfinished_allowed(impl, c, chunk.body.size(), cfg)) {
      cfg.log(LOG_NOTICE, "connection closed: a multi-chunk message before any session was activated");
      send_error(c, status::BadTcpMessageTooLarge, "message too large before a session is activated");
      break;
    }
    std::vector<uint8_t> message;
    switch (c.reassembler.add(chunk, message, s)) {
      case Reassembler::Result::more:
      case Reassembler::Result::aborted:
        continue;
      case Reassembler::Result::error:
        send_error(c, s, "message rejected");
        break;
      case Reassembler::Result::complete:
        if (h.type == MessageType::open) {
          handle_open(impl, c, chunk, message, cfg);
        } else if (h.type == MessageType::close) {
          c.closing = true;
        } else {
          ServiceContext ctx{srv, impl, c, space, ac, lock, cfg, chunk.request_id};
          const Reply resp = dispatch(ctx, message);
          if (!resp.empty()) {
            const RequestHeader rh = header_of(message);
            send_message(c, MessageType::message, chunk.request_id, resp, &rh);
          }
          if (impl.subs->next_deadline_ms() <= impl.effective_now()) pump_subscriptions(impl);
        }
        continue;
    }
    break;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(std::min(off, c.in.size())));
  // Nothing more is read from a closing connection.
  if (c.closing) c.in.clear();
}

StatusCode Server::start() {
  std::lock_guard g(lock_);
  if (impl_->listen_fd >= 0) return status::Good;
  space_->compact();  // the address space is built by now
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    config_.log(LOG_ERR, std::string("socket: ") + std::strerror(errno));
    return status::BadResourceUnavailable;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(config_.port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!config_.bind_address.empty() && inet_pton(AF_INET, config_.bind_address.c_str(), &a.sin_addr) != 1) {
    config_.log(LOG_ERR, "bad bind address " + config_.bind_address);
    ::close(fd);
    return status::BadResourceUnavailable;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    config_.log(LOG_ERR, "cannot listen on port " + std::to_string(config_.port) + ": " + std::strerror(errno));
    ::close(fd);
    return status::BadResourceUnavailable;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  bound_port_ = ntohs(a.sin_port);
  impl_->listen_fd = fd;
  impl_->stop = false;
  return status::Good;
}

namespace {

void close_fd(Server::Connection &c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.closed = true;
}

// Sends what is queued; false when the peer is gone.
bool flush(Server::Connection &c) {
  while (c.out_sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  if (c.out_sent == c.out.size()) {
    c.out.clear();
    c.out_sent = 0;
  }
  return true;
}

// Room for one more connection: at the limit the oldest connection that
// has not opened a secure channel gives way; false when all have one.
bool make_room(Server::Impl &impl, const ServerConfig &cfg) {
  std::size_t live = 0;
  Server::Connection *oldest = nullptr;
  for (auto &c : impl.connections) {
    if (c->closed) continue;
    ++live;
    if (!c->channel.open && (!oldest || c->opened_at < oldest->opened_at)) oldest = c.get();
  }
  if (live < cfg.max_connections) return true;
  if (!oldest) return false;
  cfg.log(LOG_NOTICE, "connection without a secure channel closed: the connection limit is reached");
  close_fd(*oldest);
  return true;
}

}  // namespace

StatusCode Server::run_iterate(uint32_t max_wait_ms) {
  std::vector<pollfd> fds;
  std::vector<Connection *> conns;
  {
    std::lock_guard g(lock_);
    if (impl_->listen_fd < 0) return status::BadServerHalted;
    fds.push_back({impl_->listen_fd, POLLIN, 0});
    fds.push_back({impl_->wake_fd, POLLIN, 0});  // -1 (no eventfd): poll skips it
    for (auto &c : impl_->connections) {
      if (c->fd < 0) continue;
      short ev = c->closing ? 0 : POLLIN;
      if (!c->out.empty()) ev |= POLLOUT;
      fds.push_back({c->fd, ev, 0});
      conns.push_back(c.get());
    }
  }
  {
    std::lock_guard g(lock_);
    // The subscriptions' next work, the connections' and sessions'
    // time-outs (checked after the wait).
    const uint64_t now = impl_->effective_now();
    uint64_t next = impl_->subs->next_deadline_ms();
    for (const auto &c : impl_->connections) {
      if (c->fd < 0) continue;
      next = std::min(next, c->channel.open ? c->channel.token_expires + 1 : c->opened_at + config_.hello_timeout_ms + 1);
    }
    for (const auto &[token, ses] : impl_->sessions) {
      next = std::min(next, ses->last_activity + static_cast<uint64_t>(std::max(0.0, ses->timeout_ms)) + 1);
      if (!ses->activated) next = std::min<uint64_t>(next, ses->created_at + config_.session_activation_timeout_ms + 1);
    }
    if (next != SubscriptionEngine::kNoDeadline)
      max_wait_ms = static_cast<uint32_t>(std::min<uint64_t>(max_wait_ms, next > now ? next - now : 0));
    // Held-back answers run on the program clock itself.
    const uint64_t clock_now = now_ms();
    for (const auto &c : impl_->connections)
      for (const auto &h : c->held)
        max_wait_ms = static_cast<uint32_t>(
            std::min<uint64_t>(max_wait_ms, h.due_ms > clock_now ? h.due_ms - clock_now : 0));
  }
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(max_wait_ms));
  if (n < 0 && errno != EINTR) {
    config_.log(LOG_ERR, std::string("poll: ") + std::strerror(errno));
    return status::BadInternalError;
  }
  std::lock_guard g(lock_);
  if (n > 0 && (fds[0].revents & (POLLERR | POLLNVAL))) {
    config_.log(LOG_ERR, "the listening socket failed");
    return status::BadInternalError;
  }
  if (n > 0 && (fds[0].revents & POLLIN)) {
    for (int i = 0; i < 16; ++i) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      int cfd = ::accept4(impl_->listen_fd, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd < 0) break;
      if (!make_room(*impl_, config_)) {
        ::close(cfd);
        config_.log(LOG_WARNING, "connection refused: too many connections");
        continue;
      }
      int one = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->fd = cfd;
      c->opened_at = impl_->effective_now();
      char text[INET_ADDRSTRLEN] = {0};
      if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) c->peer_address = text;
      impl_->connections.push_back(std::move(c));
    }
  }
  if (n > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count = 0;
    while (::read(impl_->wake_fd, &count, sizeof count) > 0) {
    }
  }
  for (std::size_t i = 0; n > 0 && i < conns.size(); ++i) {
    Connection &c = *conns[i];
    if (c.closed) continue;  // gave way to a newer one
    const short re = fds[i + 2].revents;
    if (re & POLLIN) {
      // Bounded per iteration so one busy client cannot starve the rest.
      uint8_t buf[65536];
      std::size_t got = 0;
      while (got < 4 * sizeof buf) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.insert(c.in.end(), buf, buf + r);
          got += static_cast<std::size_t>(r);
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.closing = true;
          c.out.clear();
          c.out_sent = 0;
        }
        break;
      }
      if (!c.in.empty() && !c.closing)
        process_input(*this, *impl_, c, *space_, *access_, lock_, config_);
    } else if (re & (POLLERR | POLLHUP)) {
      c.closing = true;
      c.out.clear();
      c.out_sent = 0;
    }
  }
  pump_subscriptions(*impl_);
  // Send, expire, close.
  const uint64_t now = impl_->effective_now(), clock_now = now_ms();
  for (auto &cp : impl_->connections) {
    Connection &c = *cp;
    if (c.fd < 0) continue;
    send_due_replies(c, clock_now);
    if (!c.out.empty() && !flush(c)) {
      close_fd(c);
      continue;
    }
    // A client that does not read its responses is dropped rather than
    // buffered without bound.
    if (c.out.size() > 2u * (config_.limits.max_message_size ? config_.limits.max_message_size : 64u << 20)) {
      config_.log(LOG_WARNING, "connection dropped: the client does not read");
      close_fd(c);
      continue;
    }
    if (!c.channel.open && now - c.opened_at > config_.hello_timeout_ms) {
      config_.log(LOG_NOTICE, "connection closed: no secure channel in time");
      close_fd(c);
      continue;
    }
    if (c.channel.open && now > c.channel.token_expires) {
      config_.log(LOG_NOTICE, "secure channel " + std::to_string(c.channel.id) + " expired");
      close_fd(c);
      continue;
    }
    if (c.closing && c.out.empty()) close_fd(c);
  }
  std::erase_if(impl_->connections, [](const auto &c) { return c->closed; });
  expire_sessions(*impl_, config_, now);
  return status::Good;
}

StatusCode Server::run() {
  StatusCode s = start();
  if (s != status::Good) return s;
  while (!impl_->stop.load()) {
    s = run_iterate(50);
    if (s != status::Good) return s;
  }
  return status::Good;
}

void Server::stop() {
  impl_->stop = true;
  wake();
}

void Server::wake() {
  if (impl_->wake_fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
}

void Server::shutdown() {
  std::lock_guard g(lock_);
  for (auto &c : impl_->connections) close_fd(*c);
  impl_->connections.clear();
  impl_->sessions.clear();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}
Server::ConnectionPtr Server::open_loopback(std::string peer_address) {
  ConnectionPtr c(new Connection, [](Connection *p) { delete p; });
  c->opened_at = impl_->effective_now();
  c->peer_address = std::move(peer_address);
  return c;
}

bool Server::feed(Connection &c, std::span<const uint8_t> in, std::vector<uint8_t> &out) {
  std::lock_guard g(lock_);
  if (c.closed) return false;
  c.in.insert(c.in.end(), in.begin(), in.end());
  process_input(*this, *impl_, c, *space_, *access_, lock_, config_);
  send_due_replies(c, now_ms());
  out.insert(out.end(), c.out.begin(), c.out.end());
  c.out.clear();
  if (c.closing) c.closed = true;
  return !c.closed;
}

}  // namespace vb::ua
