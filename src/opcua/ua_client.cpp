/*
 * Runs the client side of an OPC UA binary connection over one non-blocking TCP socket, with calls
 * that block until their answer or a deadline. A service request is encoded, cut into chunks and
 * sent under a fresh request id; incoming frames are then decoded, joined and matched by that id.
 * Publish answers that turn up during such a wait go to the registered handlers on the calling
 * thread, and new publish requests replace them. Token renewal and the silence check have no timer
 * of their own: run_iterate does both, and a service request does the renewal. The connection
 * state has no lock, so calls on one client must not overlap across threads.
 */
#include "opcua/ua_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <unordered_map>

#include "opcua/ua_secure_chunk.h"
#include "opcua/ua_subscription_services.h"
#include "platform/clock.h"

namespace vb::ua {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Deadlines use the steady clock, so setting the wall clock neither shortens nor stretches a wait.
TimePoint after_ms(uint32_t ms) { return SteadyClock::now() + std::chrono::milliseconds(ms); }
// Gives poll a timeout that is not negative, because poll takes a negative one as wait forever.
// Part milliseconds are cut off, so 0.9 ms left counts as 0, which callers treat as expired. The
// cap of 1 << 30 ms, about 12 days, keeps the value within an int.
int ms_until(TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, 1 << 30));
}

// Wall clock time, unlike the deadlines, because it goes to the server as the request timestamp.
DateTime now_dt() {
  using namespace std::chrono;
  return DateTime::from_unix_ms(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}


}  // namespace

// With the scheme and the path cut off, host:4841 gives host and 4841, and host alone gives host
// and 4840. The scheme is compared case-sensitively. The outputs may have been changed even when
// the result is false, since the last check comes after they are set.
bool parse_url(const std::string &url, std::string &host, std::string &port) {
  const std::string scheme = "opc.tcp://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return false;
  // An IPv6 literal has colons of its own, so the brackets mark where the host ends. For
  // [a::b]:4841 close is 5, the host is a::b and :4841 remains.
  if (rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    port = rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : "4840";
  } else {
    // Without a colon the position is npos, and substr then takes the whole rest as the host. A
    // colon with nothing behind it gives an empty port, which the check at the end rejects.
    auto colon = rest.rfind(':');
    host = rest.substr(0, colon);
    port = colon == std::string::npos ? "4840" : rest.substr(colon + 1);
  }
  return !host.empty() && !port.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The state that outlives a single call. There are two ways down: lose closes the socket and
// records why, while close_transport also tells the server and clears the channel, buffers and
// subscriptions. After a loss that cleanup comes with the next disconnect or connect.
struct Client::Impl {
  ClientConfig cfg;
  // -1 whenever there is no link; methods test this to see whether the link survived a nested
  // call.
  int fd = -1;
  // BadNotConnected outside a connection, Good while it is up, and after a loss the reason for it,
  // until disconnect or connect resets it.
  StatusCode status = status::BadNotConnected;
  std::vector<uint8_t> in;  // received bytes; those before in_off are used up
  std::size_t in_off = 0;
  // Agreed with the server in open_transport, which also rebuilds the reassembler from them so
  // that both work to the same limits.
  ChannelLimits limits;
  Reassembler reassembler{ChannelLimits{}};
  // Zero until a channel is open and again after close_transport, which uses it to tell whether
  // there is a channel to close.
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
  uint32_t send_seq = 1;
  // Starts at 1, and send_message skips 0 on wrap-around, because run_iterate waits under id 0 for
  // an answer that belongs to no request.
  uint32_t next_request_id = 1;
  uint32_t next_handle = 1;
  uint64_t renew_at = 0;  // mono ms of the program clock
  // Empty until CreateSession is answered; header puts it into the requests that follow.
  NodeId auth_token;
  // True only once the session is activated, so disconnect does not try to close one that never
  // came up.
  bool session = false;
  std::string url;
  // Security: the channel's, and the identity it is built from.
  SecureChannelSecurity sec;
  // The identity is kept apart from sec because close_transport resets sec, and connect has to
  // fill it again for the secured channel.
  Certificate own_certificate;
  PrivateKey own_key;
  TrustList trust;
  bool has_identity() const { return own_certificate.valid() && own_key.valid(); }

  // Subscriptions: the client keeps publish requests outstanding and
  // dispatches what their answers carry, whenever they arrive.
  struct Item {
    uint32_t subscription_id = 0;
    // Stays 0 until the create answer is in. Notifications do not need it, as they are matched by
    // client handle; delete_monitored_item does.
    uint32_t item_id = 0;
    Client::DataChangeHandler on_change;
    Client::EventHandler on_event;
  };
  // The values as revised by the server, not as requested, because they decide in keep_alive_lost
  // how long its silence may last.
  struct Subscription {
    double publishing_interval = 0;
    uint32_t max_keep_alive_count = 0;
  };
  std::unordered_map<uint32_t, Item> items;  // by client handle
  std::unordered_map<uint32_t, Subscription> subscriptions;
  // Not reset by close_transport, so counting goes on over a reconnect and a new item does not
  // take over a handle used shortly before.
  uint32_t next_client_handle = 1;
  std::set<uint32_t> publish_ids;  // request ids of outstanding publish requests
  // Filled by on_publish_answer and emptied by keep_publishing into the next publish request.
  std::vector<SubscriptionAcknowledgement> acks;
  uint64_t last_publish_ms = 0;  // program clock: when the server last answered a publish

  // Keeps the first reason: a status that already holds another error is not overwritten by a
  // later one. It may be called with the socket already closed.
  void lose(StatusCode s) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (status == status::Good || status == status::BadNotConnected) status = s;
    session = false;
  }

  // Sets fd only on success. The socket stays non-blocking, and send_all and receive count on that
  // to fall back to poll. Addresses are tried in the resolver's order under one common deadline.
  StatusCode connect_tcp(const std::string &u, TimePoint deadline) {
    std::string host, port;
    if (!parse_url(u, host, port)) return status::BadTcpEndpointUrlInvalid;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
      return status::BadTcpEndpointUrlInvalid;
    // What the caller gets when no address accepts the connection before the deadline.
    StatusCode result = status::BadConnectionRejected;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) continue;
      int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
      // A non-blocking connect normally reports EINPROGRESS; the socket turns writable once the
      // attempt is over.
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        rc = ::poll(&p, 1, ms_until(deadline));
        // The deadline is used up, so further addresses would have no time left and the loop ends
        // here.
        if (rc == 0) {
          ::close(s);
          result = status::BadTimeout;
          break;
        }
        // Being writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = (rc > 0 && err == 0) ? 0 : -1;
      }
      if (rc == 0) {
        // Turns off Nagle's algorithm, which could hold back a small request while earlier data is
        // still unacknowledged.
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd = s;
        result = status::Good;
        break;
      }
      ::close(s);
    }
    freeaddrinfo(res);
    return result;
  }

  // Good means that the kernel has taken all the bytes, not that the server has read them. A full
  // socket buffer is waited out with poll, and the time left is worked out anew each round, so
  // interruptions do not extend the deadline.
  StatusCode send_all(const std::vector<uint8_t> &bytes, TimePoint deadline) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, ms_until(deadline));
        if (rc == 0) return status::BadTimeout;
        if (rc < 0 && errno != EINTR) return status::BadConnectionClosed;
        continue;
      }
      return status::BadConnectionClosed;
    }
    return status::Good;
  }

  // Reads what is there, waiting up to wait_ms for the first bytes.
  // BadConnectionClosed when the peer is gone; Good otherwise.
  StatusCode receive(int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0) return errno == EINTR ? status::Good : status::BadConnectionClosed;
    if (rc == 0) return status::Good;
    uint8_t buf[65536];
    // At most 64 reads of 64 KiB, 4 MiB per call. After that the caller gets to decode what is
    // there, even if the server keeps sending.
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (in_off == in.size()) {
          in.clear();
    in_off = 0;
          in_off = 0;
        }
        in.insert(in.end(), buf, buf + n);
        // A read that does not fill the buffer has most likely drained the socket, so another recv
        // would only report EAGAIN.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      // Reached on a real error and also on a result of 0, which is the peer's orderly close.
      return status::BadConnectionClosed;
    }
    return status::Good;
  }

  // The next whole frame out of `in`, if there is one. A bad header is a
  // lost link.
  bool next_frame(std::vector<uint8_t> &frame, StatusCode &err) {
    MessageHeader h;
    // A limit of 0 falls back to 64 KiB, and the call below raises smaller limits to the same
    // value: 8192 becomes 65536, while 131072 stays as it is.
    const uint32_t max = limits.receive_chunk_size ? limits.receive_chunk_size : 65536;
    std::span<const uint8_t> rest(in.data() + in_off, in.size() - in_off);
    if (!peek_header(rest, h, err, std::max<uint32_t>(max, 64 * 1024))) return false;
    if (err != status::Good) return false;
    // An incomplete frame stays in the buffer. err is still Good here, which wait_for takes as the
    // sign to read more.
    if (rest.size() < h.size) return false;
    // Copied out before the erase below, which would invalidate rest.
    frame.assign(rest.begin(), rest.begin() + h.size);
    in_off += h.size;
    // Used-up bytes are dropped once they are the larger part, so a large
    // message costs no repeated moves of what follows it.
    if (in_off * 2 > in.size()) {
      // With 100 bytes buffered and 60 used, 120 > 100 holds and the remaining 40 move to the
      // front; with 40 used nothing moves yet.
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in_off));
      in_off = 0;
    }
    return true;
  }

  // Waits for the complete message of request_id (an OPN or MSG), serving
  // others meanwhile (responses to requests that timed out are dropped).
  StatusCode wait_for(uint32_t request_id, TimePoint deadline, std::vector<uint8_t> &message) {
    // Buffered frames are served before the clock and the socket are looked at, so an answer that
    // is already here counts even when the deadline has passed.
    for (;;) {
      std::vector<uint8_t> frame;
      StatusCode err = status::Good;
      while (next_frame(frame, err)) {
        MessageHeader h;
        StatusCode e2;
        peek_header(frame, h, e2, 0);
        // An error message from the server ends the link. If its code is not a bad one,
        // BadConnectionClosed stands in, so a dead link is not recorded as Good.
        if (h.type == MessageType::error) {
          ErrorMessage em;
          decode_error(std::span<const uint8_t>(frame).subspan(kMessageHeaderSize), em);
          lose(em.error.is_bad() ? em.error : status::BadConnectionClosed);
          return status;
        }
        if (h.type != MessageType::open && h.type != MessageType::message) {
          lose(status::BadTcpMessageTypeInvalid);
          return status;
        }
        Chunk c;
        std::vector<uint8_t> plain;  // a secured chunk's plain text; c.body points into it
        StatusCode s = (h.type == MessageType::open ? sec.secures_open() : sec.secures_messages())
                           ? decode_secure_chunk(frame, sec, c, plain)
                           : decode_chunk(frame, c);
        if (s != status::Good) {
          lose(s);
          return status;
        }
        std::vector<uint8_t> msg;
        switch (reassembler.add(c, msg, s)) {
          case Reassembler::Result::error:
            lose(s);
            return status;
          case Reassembler::Result::aborted:
            // An abort means that the server gave up a message it had partly sent. It ends the
            // wait only when it concerns the caller's own request.
            if (c.request_id == request_id) return status::BadRequestInterrupted;
            break;
          case Reassembler::Result::more:
            break;
          case Reassembler::Result::complete:
            if (c.request_id == request_id) {
              message = std::move(msg);
              return status::Good;
            }
            // erase returns 1 only for the id of an outstanding publish request, so this both
            // recognises the answer and retires the id.
            if (publish_ids.erase(c.request_id)) {
              on_publish_answer(msg);
              // The answer may have reported a session the server no longer knows, in which case
              // the link is closed by now.
              if (fd < 0) return status;
              keep_publishing();  // the next request goes out at once, also during a call
            }
            break;  // else a late answer to a request that timed out
        }
      }
      // With a broken header there is no telling where the next frame starts, so the link is given
      // up.
      if (err != status::Good) {
        lose(err);
        return status;
      }
      const int wait = ms_until(deadline);
      // The link stays up here. If the answer still comes, a later wait finds that nobody wants
      // its id and drops it.
      if (wait == 0) return status::BadTimeout;
      StatusCode s = receive(wait);
      if (s != status::Good) {
        lose(s);
        return status;
      }
    }
  }

  // Sends one message body under a new request id.
  StatusCode send_message(MessageType type, const std::vector<uint8_t> &body, TimePoint deadline,
                          uint32_t &request_id) {
    // After a loss the recorded reason is returned, so the caller learns why and not merely that
    // there is no link.
    if (fd < 0) return status == status::Good ? status::BadNotConnected : status;
    ChunkSpec spec;
    spec.type = type;
    spec.channel_id = channel_id;
    spec.token_id = token_id;
    spec.request_id = request_id = next_request_id++;
    if (next_request_id == 0) next_request_id = 1;
    if (sec.policy) spec.security_policy_uri = std::string(sec.policy->uri);
    std::vector<std::vector<uint8_t>> frames;
    StatusCode s = encode_secure_chunks(spec, body, limits, send_seq, sec, frames, status::BadRequestTooLarge);
    // Nothing has been sent yet, so a body that cannot be encoded, for example one that is too
    // large, leaves the link as it was.
    if (s != status::Good) return s;
    for (const auto &f : frames) {
      s = send_all(f, deadline);
      if (s == status::BadTimeout) return s;
      if (s != status::Good) {
        lose(s);
        return status;
      }
    }
    return status::Good;
  }

  // Sends one message body and waits for its answer.
  StatusCode exchange(MessageType type, const std::vector<uint8_t> &body, TimePoint deadline,
                      std::vector<uint8_t> &reply) {
    uint32_t id = 0;
    StatusCode s = send_message(type, body, deadline, id);
    if (s != status::Good) return s;
    return wait_for(id, deadline, reply);
  }

  // Keeps up to one publish request per subscription (at least two, at
  // most ten) outstanding.
  void keep_publishing() {
    // One subscription gives 2 requests, 5 give 5 and 20 give 10. Without subscriptions the target
    // is 0, so requests still outstanding run out and are not replaced.
    const std::size_t want =
        subscriptions.empty() ? 0 : std::clamp<std::size_t>(subscriptions.size(), 2, 10);
    while (fd >= 0 && publish_ids.size() < want) {
      PublishRequest req;
      req.request_header = header();
      req.request_header.timeout_hint = 0;  // the server holds it until it has something
      // All waiting acknowledgements travel with the first request of the round; clear brings the
      // moved-from vector into a known empty state for the next ones.
      req.subscription_acknowledgements = std::move(acks);
      acks.clear();
      Writer w;
      encode_message(w, req);
      uint32_t id = 0;
      if (send_message(MessageType::message, w.take(), after_ms(cfg.request_timeout_ms), id) !=
          status::Good)
        return;
      // Noting the id after the send is early enough, because answers are read in wait_for and not
      // while sending.
      publish_ids.insert(id);
    }
  }

  // Runs inside whichever call is waiting at the time, so a handler may be invoked in the middle
  // of a read or a write. An answer that cannot be decoded is dropped and the link is kept.
  void on_publish_answer(const std::vector<uint8_t> &msg) {
    Reader r(msg);
    NodeId type;
    if (decode(r, type) != status::Good) return;
    if (type == NodeId::numeric(0, ServiceFault::kBinaryId)) {
      ServiceFault f;
      decode(r, f);
      const StatusCode s = f.response_header.service_result;
      // A session the server no longer knows ends the link; the others
      // (no subscription, too many requests) only stop this request.
      if (s == status::BadSessionIdInvalid || s == status::BadSessionClosed ||
          s == status::BadSessionNotActivated)
        lose(s);
      return;
    }
    PublishResponse resp;
    if (type != NodeId::numeric(0, PublishResponse::kBinaryId) || decode(r, resp) != status::Good)
      return;
    if (resp.response_header.service_result.is_bad()) {
      if (resp.response_header.service_result == status::BadSessionIdInvalid) lose(resp.response_header.service_result);
      return;
    }
    // An answer without notifications counts too: it is the server's keep-alive, and
    // keep_alive_lost measures from here.
    last_publish_ms = vb::clock().mono_ms();
    const NotificationMessage &nm = resp.notification_message;
    // A keep-alive carries no notification to confirm, so only answers with data are queued for
    // acknowledgement.
    if (!nm.notification_data.empty())
      acks.push_back({resp.subscription_id, nm.sequence_number});
    for (const auto &eo : nm.notification_data) {
      DataChangeNotification dc;
      EventNotificationList ev;
      StatusChangeNotification sc;
      // The kind of payload is found by trying the three types in turn; one that fits none of them
      // is skipped.
      if (from_extension(eo, dc) == status::Good) {
        for (const auto &n : dc.monitored_items) {
          // An item can be deleted while its notification is on the way, so an unknown handle is
          // normal and is ignored.
          auto it = items.find(n.client_handle);
          if (it != items.end() && it->second.on_change) it->second.on_change(n.value);
        }
      } else if (from_extension(eo, ev) == status::Good) {
        for (const auto &e : ev.events) {
          auto it = items.find(e.client_handle);
          if (it != items.end() && it->second.on_event) it->second.on_event(e.event_fields);
        }
      } else if (from_extension(eo, sc) == status::Good) {
        // The server ended the subscription (its lifetime ran out).
        forget_subscription(resp.subscription_id);
      }
    }
  }

  // Changes local state only. The items go with the subscription, so late notifications find no
  // handler, and an unknown id does no harm.
  void forget_subscription(uint32_t id) {
    subscriptions.erase(id);
    std::erase_if(items, [&](const auto &kv) { return kv.second.subscription_id == id; });
  }

  // With subscriptions, a server that stays silent past twice its
  // keep-alive period and a minute more is taken for lost: the margin lets
  // a peer whose server thread is busy in a long method come back.
  bool keep_alive_lost() const {
    // Zero means that the silence clock has not been started; create_subscription starts it.
    if (subscriptions.empty() || last_publish_ms == 0) return false;
    double period = 0;
    // The slowest subscription sets the period. With an interval of 1000 ms and a count of 10 it
    // is 10000 ms, so silence of more than 80000 ms counts as a loss. A count of 0 is taken as 1.
    for (const auto &[id, sub] : subscriptions)
      period = std::max(period, sub.publishing_interval * std::max<uint32_t>(sub.max_keep_alive_count, 1));
    return vb::clock().mono_ms() - last_publish_ms > static_cast<uint64_t>(2 * period) + 60000;
  }

  // Each call uses up a request handle and stamps the current time, so a header is built for one
  // request and not reused.
  RequestHeader header() {
    RequestHeader h;
    h.authentication_token = auth_token;
    h.timestamp = now_dt();
    h.request_handle = next_handle++;
    h.timeout_hint = cfg.request_timeout_ms;
    return h;
  }

  // Serves the first opening and the renewal alike. The channel and token ids change only after
  // the answer has passed the checks, so until then messages go out under the old ones. When the
  // answer is rejected, closing the link is left to the caller.
  StatusCode open_channel(SecurityTokenRequestType type, TimePoint deadline) {
    OpenSecureChannelRequest req;
    req.request_header = header();
    req.request_type = type;
    req.security_mode = static_cast<MessageSecurityMode>(sec.mode);
    req.requested_lifetime = cfg.secure_channel_lifetime_ms;
    // The nonces of both sides feed the key derivation below. Without a policy there are no keys
    // and the nonce stays empty.
    if (sec.policy) req.client_nonce = random_nonce(sec.policy->nonce_length);
    Writer w;
    encode_message(w, req);
    std::vector<uint8_t> reply;
    StatusCode s = exchange(MessageType::open, w.take(), deadline, reply);
    if (s != status::Good) return s;
    Reader r(reply);
    NodeId type_id;
    OpenSecureChannelResponse resp;
    if (decode(r, type_id) != status::Good) return status::BadDecodingError;
    if (type_id == NodeId::numeric(0, ServiceFault::kBinaryId)) {
      ServiceFault f;
      if (decode(r, f) != status::Good) return status::BadDecodingError;
      // A fault whose result is not bad would look like success to the caller, so it is turned
      // into an error.
      return f.response_header.service_result.is_bad() ? f.response_header.service_result
                                                       : status::BadUnexpectedError;
    }
    if (type_id != NodeId::numeric(0, OpenSecureChannelResponse::kBinaryId) || decode(r, resp) != status::Good)
      return status::BadDecodingError;
    if (resp.response_header.service_result.is_bad()) return resp.response_header.service_result;
    if (sec.policy) {
      if (resp.server_nonce.length() != sec.policy->nonce_length) return status::BadNonceInvalid;
      s = sec.derive_keys(resp.security_token.token_id, bytes_of(req.client_nonce), bytes_of(resp.server_nonce),
                          true);
      if (s != status::Good) return s;
    }
    channel_id = resp.security_token.channel_id;
    token_id = resp.security_token.token_id;
    // If the server names no lifetime, the requested one is used. A lifetime of 3600000 ms makes
    // the renewal due after 2700000 ms.
    const uint32_t life = resp.security_token.revised_lifetime ? resp.security_token.revised_lifetime
                                                               : cfg.secure_channel_lifetime_ms;
    renew_at = vb::clock().mono_ms() + life * 3 / 4;
    return status::Good;
  }

  // HEL/ACK and a None channel.
  StatusCode open_transport(const std::string &u, TimePoint deadline) {
    // The channel takes its security from sec, so it is a None channel only while sec has no
    // policy; connect fills sec before its second call. On failure the socket may still be open,
    // and the caller has to run close_transport.
    StatusCode s = connect_tcp(u, deadline);
    if (s != status::Good) return s;
    HelloMessage hello;
    hello.receive_buffer_size = cfg.limits.receive_buffer_size;
    hello.send_buffer_size = cfg.limits.send_buffer_size;
    hello.max_message_size = cfg.limits.max_message_size;
    hello.max_chunk_count = cfg.limits.max_chunk_count;
    hello.endpoint_url = u;
    s = send_all(encode_hello(hello), deadline);
    if (s != status::Good) return s;
    for (;;) {
      MessageHeader h;
      StatusCode err;
      // Reads from the front of in without regard to in_off, which holds because close_transport
      // has reset both before a new connection.
      if (peek_header(in, h, err, 64 * 1024) && err == status::Good && in.size() >= h.size) {
        std::span<const uint8_t> body(in.data() + kMessageHeaderSize, h.size - kMessageHeaderSize);
        if (h.type == MessageType::error) {
          ErrorMessage em;
          decode_error(body, em);
          return em.error.is_bad() ? em.error : status::BadConnectionRejected;
        }
        if (h.type != MessageType::acknowledge) return status::BadTcpMessageTypeInvalid;
        AcknowledgeMessage ack;
        if (decode_acknowledge(body, ack) != status::Good) return status::BadDecodingError;
        // Removes the acknowledge alone; bytes behind it already belong to the channel and are
        // left for next_frame.
        in.erase(in.begin(), in.begin() + h.size);
        limits = negotiate_client(cfg.limits, ack);
        reassembler = Reassembler(limits);
        break;
      }
      if (err != status::Good) return err;
      const int wait = ms_until(deadline);
      if (wait == 0) return status::BadTimeout;
      s = receive(wait);
      if (s != status::Good) return s;
    }
    return open_channel(SecurityTokenRequestType::issue, deadline);
  }

  // Renews the channel's token once 3/4 of its lifetime has passed. False
  // when the link is lost.
  bool renew_if_due() {
    if (fd < 0 || vb::clock().mono_ms() < renew_at) return fd >= 0;
    StatusCode s = open_channel(SecurityTokenRequestType::renew, after_ms(cfg.request_timeout_ms));
    // The exchange may have closed the link itself. After a refusal or a timeout it has not, and
    // going on would mean using a token that is about to expire.
    if (s != status::Good && fd >= 0) lose(s);
    return fd >= 0;
  }

  // May be called in any state, also twice. The close message is a courtesy: each frame gets at
  // most 500 ms, a failure is ignored, and no answer is awaited.
  void close_transport() {
    if (fd >= 0 && channel_id) {
      CloseSecureChannelRequest req;
      req.request_header = header();
      Writer w;
      encode_message(w, req);
      ChunkSpec spec;
      spec.type = MessageType::close;
      spec.channel_id = channel_id;
      spec.token_id = token_id;
      spec.request_id = next_request_id++;
      std::vector<std::vector<uint8_t>> frames;
      if (sec.policy) spec.security_policy_uri = std::string(sec.policy->uri);
      if (encode_secure_chunks(spec, w.take(), limits, send_seq, sec, frames, status::BadRequestTooLarge) ==
          status::Good)
        for (const auto &f : frames)
          if (send_all(f, after_ms(500)) != status::Good) break;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    channel_id = 0;
    in.clear();
    in_off = 0;
    // Back to no policy, so the first channel of the next connection is again opened under None.
    sec = SecureChannelSecurity{};
    items.clear();
    subscriptions.clear();
    publish_ids.clear();
    acks.clear();
    last_publish_ms = 0;
  }
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  m.cfg = std::move(config);
  // The key is read only if the certificate could be. A failure of either is not reported here;
  // connect goes by has_identity when it picks an endpoint.
  if (!m.cfg.certificate.empty() && Certificate::from_der(bytes_of(m.cfg.certificate), m.own_certificate) == status::Good)
    PrivateKey::from_pem(m.cfg.private_key_pem, m.own_key);
  for (const auto &c : m.cfg.trusted_server_certificates) m.trust.add(c);
}

// May block for a moment, since an active session is first closed with the server.
Client::~Client() { disconnect(); }

// Exchanges one service message and hands back the raw reply, with body_offset just past the type
// id, where the caller goes on decoding. header is an output that is filled before body runs, so a
// body that encodes it writes the current token and handle.
StatusCode Client::send_request(uint32_t binary_id, const std::function<void(Writer &)> &body,
                                RequestHeader &header, uint32_t response_id,
                                std::vector<uint8_t> &reply, std::size_t &body_offset) {
  Impl &m = *impl_;
  if (m.fd < 0) return m.status == status::Good ? status::BadNotConnected : m.status;
  // Comes before the request is built, because the renewal is an exchange of its own and the
  // request should go out under the new token.
  if (!m.renew_if_due()) return m.status;
  header = m.header();
  Writer w;
  encode(w, NodeId::numeric(0, binary_id));
  body(w);
  if (w.status() != status::Good) return w.status();
  StatusCode s = m.exchange(MessageType::message, w.take(), after_ms(m.cfg.request_timeout_ms), reply);
  if (s != status::Good) return s;
  Reader r(reply);
  NodeId type;
  if (decode(r, type) != status::Good) return status::BadDecodingError;
  if (type == NodeId::numeric(0, ServiceFault::kBinaryId)) {
    ServiceFault f;
    if (decode(r, f) != status::Good) return status::BadDecodingError;
    return f.response_header.service_result.is_bad() ? f.response_header.service_result
                                                     : status::BadUnexpectedError;
  }
  if (type != NodeId::numeric(0, response_id)) return status::BadUnknownResponse;
  body_offset = r.position();
  return status::Good;
}

// Works through a second, temporary client, so a connection held by this one is not disturbed. out
// is replaced only on success.
StatusCode Client::get_endpoints(const std::string &url, std::vector<EndpointDescription> &out) {
  Client probe(impl_->cfg);
  const TimePoint deadline = after_ms(impl_->cfg.connect_timeout_ms);
  StatusCode s = probe.impl_->open_transport(url, deadline);
  if (s != status::Good) {
    probe.impl_->close_transport();
    return s;
  }
  probe.impl_->status = status::Good;
  GetEndpointsRequest req;
  req.endpoint_url = url;
  GetEndpointsResponse resp;
  s = probe.request(req, resp);
  if (s == status::Good) out = std::move(resp.endpoints);
  probe.impl_->close_transport();
  return s;
}

// Works in up to two passes: a None channel to ask for the endpoints, then, if the chosen endpoint
// is secured, a fresh connection under its policy. The session is created and activated on the
// channel that remains. Each failure after the start goes through fail, which closes the transport
// and returns the reason while status goes back to BadNotConnected.
StatusCode Client::connect(const std::string &url, const std::string &user,
                           const std::string &password) {
  disconnect();
  Impl &m = *impl_;
  const TimePoint deadline = after_ms(m.cfg.connect_timeout_ms);
  auto fail = [&](StatusCode s) {
    m.close_transport();
    m.status = status::BadNotConnected;
    m.session = false;
    return s;
  };
  StatusCode s = m.open_transport(url, deadline);
  if (s != status::Good) return fail(s);
  m.status = status::Good;
  m.url = url;
  // Requests during connecting share the connect deadline.
  const uint32_t saved_timeout = m.cfg.request_timeout_ms;
  // ms_until gives 0 once the deadline has passed. The floor of 1 keeps the timeout hint from
  // becoming 0, which OPC UA reads as no timeout.
  m.cfg.request_timeout_ms = std::max(1, ms_until(deadline));
  // Puts the configured timeout back on every way out, the early returns included.
  struct Restore {
    Impl &m;
    uint32_t t;
    ~Restore() { m.cfg.request_timeout_ms = t; }
  } restore{m, saved_timeout};

  GetEndpointsRequest ge;
  ge.endpoint_url = url;
  GetEndpointsResponse ger;
  s = request(ge, ger);
  if (s != status::Good) return fail(s);
  // The endpoint: with an identity of its own the most secure one this
  // client speaks, else None.
  const EndpointDescription *ep = nullptr;
  for (const auto &e : ger.endpoints) {
    // An endpoint that names no transport is accepted; one that names a different transport is
    // passed over.
    if (!e.transport_profile_uri.empty() && e.transport_profile_uri != kTransportProfileBinary) continue;
    const bool none = e.security_mode == MessageSecurityMode::none && e.security_policy_uri == kSecurityPolicyNone;
    const bool usable = (none && !m.cfg.require_secure_channel) || (m.has_identity() && find_policy(e.security_policy_uri) &&
                                 (e.security_mode == MessageSecurityMode::sign ||
                                  e.security_mode == MessageSecurityMode::sign_and_encrypt));
    if (!usable) continue;
    // None ranks 0, signing alone 1 or 2, signing with encryption 11 or 12, the higher value of
    // each pair being for Basic256Sha256. Encryption under another policy (11) therefore still
    // beats signing alone under that one (2).
    auto rank = [](const EndpointDescription &x) {
      if (x.security_mode == MessageSecurityMode::none) return 0;
      const int policy = x.security_policy_uri == policy_basic256sha256().uri ? 2 : 1;
      return (x.security_mode == MessageSecurityMode::sign_and_encrypt ? 10 : 0) + policy;
    };
    // The strict comparison keeps the first of equals, so the server's order settles ties.
    if (!ep || rank(e) > rank(*ep)) ep = &e;
  }
  if (!ep) return fail(status::BadSecurityPolicyRejected);
  Certificate server_cert;
  if (!ep->server_certificate.empty()) {
    if (Certificate::from_der(bytes_of(ep->server_certificate), server_cert) != status::Good)
      return fail(status::BadCertificateInvalid);
    if (!m.trust.empty() && m.trust.check(server_cert) != status::Good) return fail(status::BadCertificateUntrusted);
  }
  if (ep->security_mode != MessageSecurityMode::none) {
    // Start again on a secured channel, the discovery one closed.
    const EndpointDescription chosen = *ep;
    // Has to come before the assignments to sec, because it resets sec.
    m.close_transport();
    m.sec.policy = find_policy(chosen.security_policy_uri);
    m.sec.mode = static_cast<SecurityMode>(chosen.security_mode);
    m.sec.local_certificate = m.own_certificate;
    m.sec.local_key = m.own_key;
    m.sec.remote_certificate = server_cert;
    s = m.open_transport(url, deadline);
    if (s != status::Good) return fail(s);
    m.status = status::Good;
  }
  const bool secured = m.sec.policy != nullptr;

  const UserTokenType want = user.empty() ? UserTokenType::anonymous : UserTokenType::user_name;
  UserTokenPolicy policy;
  bool have_policy = false;
  // The first token policy of the wanted kind that this client can serve is taken, in the server's
  // order.
  for (const auto &p : ep->user_identity_tokens) {
    if (p.token_type != want) continue;
    // A password for a policy other than None is encrypted, which needs
    // the server's certificate.
    const std::string &pu = p.security_policy_uri.empty() ? ep->security_policy_uri : p.security_policy_uri;
    if (want == UserTokenType::user_name && pu != kSecurityPolicyNone &&
        (!find_policy(pu) || !server_cert.valid()))
      continue;
    policy = p;
    // An empty policy on a token stands for the endpoint's. Writing it out here lets the password
    // step below look it up directly.
    if (policy.security_policy_uri.empty()) policy.security_policy_uri = ep->security_policy_uri;
    have_policy = true;
    break;
  }
  if (!have_policy) return fail(status::BadIdentityTokenInvalid);

  CreateSessionRequest cs;
  // The URI in the certificate goes before the configured one, because OPC UA servers compare the
  // two and may refuse a client whose names differ.
  cs.client_description.application_uri =
      m.own_certificate.valid() && !m.own_certificate.application_uri().empty() ? m.own_certificate.application_uri()
                                                                                : m.cfg.application_uri;
  cs.client_description.application_name = m.cfg.application_name;
  cs.client_description.application_type = ApplicationType::client;
  cs.endpoint_url = url;
  cs.session_name = m.cfg.session_name;
  cs.requested_session_timeout = m.cfg.session_timeout_ms;
  cs.max_response_message_size = m.cfg.limits.max_message_size;
  if (secured) {
    cs.client_certificate = m.own_certificate.der();
    // Kept in cs after the request, since the server's signature is checked against it below.
    cs.client_nonce = random_nonce(m.sec.policy->nonce_length);
  }
  CreateSessionResponse csr;
  s = request(cs, csr);
  if (s != status::Good) return fail(s);
  // Stored before activation, because ActivateSession already has to carry it in its header.
  m.auth_token = csr.authentication_token;
  // By signing the client's certificate and nonce the server proves that it holds the key to its
  // own certificate. A mismatch ends the attempt before the user's credentials are sent.
  if (secured && verify_certificate_nonce(*m.sec.policy, server_cert, bytes_of(cs.client_certificate),
                                          bytes_of(cs.client_nonce), csr.server_signature.algorithm,
                                          bytes_of(csr.server_signature.signature)) != status::Good)
    return fail(status::BadApplicationSignatureInvalid);

  ActivateSessionRequest as;
  as.locale_ids = {"en"};
  if (secured) {
    as.client_signature.algorithm = m.sec.policy->asymmetric_signature_uri;
    // The same proof in the other direction: the client signs the server's certificate and the
    // nonce from the CreateSession answer.
    if (sign_certificate_nonce(*m.sec.policy, m.own_key, bytes_of(server_cert.der()), bytes_of(csr.server_nonce),
                               as.client_signature.signature) != status::Good)
      return fail(status::BadInternalError);
  }
  if (want == UserTokenType::anonymous) {
    AnonymousIdentityToken t;
    t.policy_id = policy.policy_id;
    as.user_identity_token = to_extension(t);
  } else {
    UserNameIdentityToken t;
    t.policy_id = policy.policy_id;
    t.user_name = user;
    // The token's own policy decides here, not the channel's, so a password can be encrypted even
    // when the channel is not.
    if (const SecurityPolicy *pp = find_policy(policy.security_policy_uri)) {
      if (encrypt_password(*pp, server_cert, password, bytes_of(csr.server_nonce), t.password) != status::Good)
        return fail(status::BadIdentityTokenInvalid);
      t.encryption_algorithm = pp->asymmetric_encryption_uri;
    } else {
      t.password = ByteString::from_string(password);
    }
    as.user_identity_token = to_extension(t);
  }
  ActivateSessionResponse asr;
  s = request(as, asr);
  if (s != status::Good) return fail(s);
  m.session = true;
  return status::Good;
}

// May be called in any state and repeatedly. CloseSession goes out only over a live, activated
// session; its timeout is cut to 1000 ms at most so that a silent server does not hold up the
// shutdown, and its result is ignored.
void Client::disconnect() {
  Impl &m = *impl_;
  if (m.fd >= 0 && m.session && m.status == status::Good) {
    const uint32_t saved = m.cfg.request_timeout_ms;
    m.cfg.request_timeout_ms = std::min<uint32_t>(saved, 1000);
    CloseSessionRequest req;
    CloseSessionResponse resp;
    request(req, resp);
    m.cfg.request_timeout_ms = saved;
  }
  m.close_transport();
  m.session = false;
  m.auth_token = NodeId{};
  m.status = status::BadNotConnected;
}

StatusCode Client::connection_status() const { return impl_->status; }

// Gives -1 without a link, and the number can change with a reconnect. A caller that polls this
// socket still has to call run_iterate regularly, as renewal and the silence check depend on time
// and not on incoming data.
int Client::socket() const { return impl_->fd; }

std::string Client::security_policy_uri() const {
  return impl_->sec.policy ? std::string(impl_->sec.policy->uri) : std::string(kSecurityPolicyNone);
}

MessageSecurityMode Client::security_mode() const {
  // The cast relies on both enumerations using the same numbers, as do the casts in connect and
  // open_channel.
  return impl_->sec.policy ? static_cast<MessageSecurityMode>(impl_->sec.mode) : MessageSecurityMode::none;
}

// Lets publish answers in while the program has no request of its own under way. Good means that
// the link is still up, whether or not anything arrived.
StatusCode Client::run_iterate(uint32_t timeout_ms) {
  Impl &m = *impl_;
  if (m.fd < 0) return m.status == status::Good ? status::BadConnectionClosed : m.status;
  if (!m.renew_if_due()) return m.status;
  if (m.keep_alive_lost()) {
    m.lose(status::BadTimeout);
    return m.status;
  }
  m.keep_publishing();
  const TimePoint deadline = after_ms(timeout_ms);
  std::vector<uint8_t> none;
  // No request is pending under id 0: this serves what arrives and drops it.
  StatusCode s = m.wait_for(0, deadline, none);
  // The normal end: no request carries id 0, so the wait goes on until its deadline unless the
  // link fails.
  if (s == status::BadTimeout) return status::Good;
  return m.fd < 0 ? m.status : status::Good;
}

StatusCode Client::read(const std::vector<ReadValueId> &nodes, std::vector<DataValue> &out,
                        TimestampsToReturn ts) {
  ReadRequest req;
  req.nodes_to_read = nodes;
  req.timestamps_to_return = ts;
  ReadResponse resp;
  StatusCode s = request(req, resp);
  if (s != status::Good) return s;
  // Results belong to the nodes by position, so with a different count they cannot be assigned.
  // out is left alone on failure.
  if (resp.results.size() != nodes.size()) return status::BadUnexpectedError;
  out = std::move(resp.results);
  return status::Good;
}

static StatusCode read_attr(Client &c, const NodeId &node, AttributeId attr, Variant &out) {
  ReadValueId rv;
  rv.node_id = node;
  rv.attribute_id = static_cast<uint32_t>(attr);
  std::vector<DataValue> dv;
  StatusCode s = c.read({rv}, dv, TimestampsToReturn::neither);
  if (s != status::Good) return s;
  // The first entry exists because read has compared the counts. A result without a value that is
  // not marked bad gives an empty Variant and Good.
  if (dv[0].status && dv[0].status->is_bad()) return *dv[0].status;
  out = dv[0].value ? *dv[0].value : Variant{};
  return status::Good;
}

StatusCode Client::read_value(const NodeId &node, Variant &out) {
  return read_attr(*this, node, AttributeId::value, out);
}

StatusCode Client::read_node_class(const NodeId &node, NodeClass &out) {
  Variant v;
  StatusCode s = read_attr(*this, node, AttributeId::node_class, v);
  if (s != status::Good) return s;
  // OPC UA sends enumerations as Int32. Another type, or anything but a single element, is
  // reported as a mismatch.
  const auto *i = v.values<int32_t>();
  if (!i || i->size() != 1) return status::BadTypeMismatch;
  out = static_cast<NodeClass>((*i)[0]);
  return status::Good;
}

StatusCode Client::write(const std::vector<WriteValue> &nodes, std::vector<StatusCode> &results) {
  WriteRequest req;
  req.nodes_to_write = nodes;
  WriteResponse resp;
  StatusCode s = request(req, resp);
  if (s != status::Good) return s;
  // As in read, results are matched to nodes by position. Good only says that the service ran;
  // each node has its own code in results.
  if (resp.results.size() != nodes.size()) return status::BadUnexpectedError;
  results = std::move(resp.results);
  return status::Good;
}

StatusCode Client::write_value(const NodeId &node, const Variant &value) {
  WriteValue wv;
  wv.node_id = node;
  wv.value.value = value;
  std::vector<StatusCode> r;
  StatusCode s = write({wv}, r);
  // A failure of the whole call goes before the code of the single node, and write has made sure
  // that r has one entry.
  return s != status::Good ? s : r[0];
}

StatusCode Client::call(const NodeId &object, const NodeId &method, const std::vector<Variant> &input,
                        std::vector<Variant> &output) {
  CallRequest req;
  req.methods_to_call.push_back({object, method, input});
  CallResponse resp;
  StatusCode s = request(req, resp);
  if (s != status::Good) return s;
  if (resp.results.size() != 1) return status::BadUnexpectedError;
  // Only a bad code stops here; an uncertain one passes as Good, together with its output
  // arguments.
  if (resp.results[0].status_code.is_bad()) return resp.results[0].status_code;
  output = std::move(resp.results[0].output_arguments);
  return status::Good;
}

StatusCode Client::browse(const BrowseDescription &d, std::vector<ReferenceDescription> &out) {
  BrowseRequest req;
  req.nodes_to_browse.push_back(d);
  BrowseResponse resp;
  StatusCode s = request(req, resp);
  if (s != status::Good) return s;
  if (resp.results.size() != 1) return status::BadUnexpectedError;
  BrowseResult res = std::move(resp.results[0]);
  out = std::move(res.references);
  // The server may hand out a long list in parts, each with a continuation point for the next. A
  // code other than Good ends the loop and is returned, and the references gathered so far stay in
  // out.
  while (res.status_code == status::Good && !res.continuation_point.empty()) {
    BrowseNextRequest next;
    next.continuation_points.push_back(res.continuation_point);
    BrowseNextResponse nr;
    s = request(next, nr);
    if (s != status::Good) return s;
    if (nr.results.size() != 1) return status::BadUnexpectedError;
    res = std::move(nr.results[0]);
    out.insert(out.end(), res.references.begin(), res.references.end());
  }
  return res.status_code;
}

}  // namespace vb::ua

namespace vb::ua {

StatusCode Client::create_subscription(uint32_t &subscription_id, const SubscriptionSettings &st) {
  CreateSubscriptionRequest req;
  req.requested_publishing_interval = st.publishing_interval_ms;
  req.requested_lifetime_count = st.lifetime_count;
  req.requested_max_keep_alive_count = st.max_keep_alive_count;
  req.max_notifications_per_publish = st.max_notifications_per_publish;
  req.priority = st.priority;
  req.publishing_enabled = true;
  CreateSubscriptionResponse resp;
  StatusCode s = request(req, resp);
  if (s != status::Good) return s;
  Impl &m = *impl_;
  subscription_id = resp.subscription_id;
  // Entered before keep_publishing runs, since that counts the subscriptions to decide how many
  // requests to send.
  m.subscriptions[resp.subscription_id] = {resp.revised_publishing_interval,
                                           resp.revised_max_keep_alive_count};
  // Starts the silence clock, so a server that never answers a publish request is noticed as well.
  if (m.last_publish_ms == 0) m.last_publish_ms = vb::clock().mono_ms();
  m.keep_publishing();
  return m.fd < 0 ? m.status : status::Good;
}

StatusCode Client::delete_subscription(uint32_t subscription_id) {
  DeleteSubscriptionsRequest req;
  req.subscription_ids = {subscription_id};
  DeleteSubscriptionsResponse resp;
  // Dropped before the request, so notifications that arrive during the exchange no longer reach a
  // handler. This holds even if the server refuses the deletion or the link fails.
  impl_->forget_subscription(subscription_id);
  StatusCode s = request(req, resp);
  if (s != status::Good) return s;
  return resp.results.size() == 1 ? resp.results[0] : status::BadUnexpectedError;
}

namespace {

// Creates a single item and folds the three places an error can sit, the call, the result count
// and the item's own code, into one status. item_id is set only on success.
StatusCode create_item(Client &c, uint32_t subscription_id, MonitoredItemCreateRequest item,
                       uint32_t &item_id, ExtensionObject *filter_result = nullptr) {
  CreateMonitoredItemsRequest req;
  req.subscription_id = subscription_id;
  req.timestamps_to_return = TimestampsToReturn::both;
  req.items_to_create.push_back(std::move(item));
  CreateMonitoredItemsResponse resp;
  StatusCode s = c.request(req, resp);
  if (s != status::Good) return s;
  if (resp.results.size() != 1) return status::BadUnexpectedError;
  if (resp.results[0].status_code.is_bad()) return resp.results[0].status_code;
  item_id = resp.results[0].monitored_item_id;
  if (filter_result) *filter_result = resp.results[0].filter_result;
  return status::Good;
}

}  // namespace

StatusCode Client::monitor_data_change(uint32_t subscription_id, const NodeId &node,
                                       DataChangeHandler on_change, uint32_t &item_id,
                                       const ItemSettings &st) {
  std::vector<DataChangeHandler> handlers;
  handlers.push_back(std::move(on_change));
  std::vector<StatusCode> results;
  std::vector<uint32_t> ids;
  StatusCode s = monitor_data_changes(subscription_id, {node}, std::move(handlers), results, ids, st);
  if (s != status::Good) return s;
  // The first entries exist, because on Good the batch call returns one result and one id for each
  // node.
  if (results[0].is_bad()) return results[0];
  item_id = ids[0];
  return status::Good;
}

// on_change, results and item_ids run parallel to nodes. Good means that the service ran, while a
// single item may still have failed in results. On an error both outputs are empty and no handler
// stays registered.
StatusCode Client::monitor_data_changes(uint32_t subscription_id, const std::vector<NodeId> &nodes,
                                        std::vector<DataChangeHandler> on_change,
                                        std::vector<StatusCode> &results, std::vector<uint32_t> &item_ids,
                                        const ItemSettings &st) {
  Impl &m = *impl_;
  results.clear();
  item_ids.clear();
  if (on_change.size() != nodes.size()) return status::BadInvalidArgument;
  if (nodes.empty()) return status::Good;
  CreateMonitoredItemsRequest req;
  req.subscription_id = subscription_id;
  req.timestamps_to_return = TimestampsToReturn::both;
  std::vector<uint32_t> handles;
  handles.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const uint32_t handle = m.next_client_handle++;
    // Registered first: the initial value may arrive before the answer.
    m.items[handle] = {subscription_id, 0, std::move(on_change[i]), nullptr};
    handles.push_back(handle);
    MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = nodes[i];
    item.requested_parameters.client_handle = handle;
    item.requested_parameters.sampling_interval = st.sampling_interval_ms;
    item.requested_parameters.queue_size = st.queue_size;
    item.requested_parameters.discard_oldest = st.discard_oldest;
    req.items_to_create.push_back(std::move(item));
  }
  CreateMonitoredItemsResponse resp;
  StatusCode s = request(req, resp);
  if (s == status::Good && resp.results.size() != nodes.size()) s = status::BadUnexpectedError;
  if (s != status::Good) {
    // Without this the handlers of items that were never created would stay in the map.
    for (uint32_t h : handles) m.items.erase(h);
    return s;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto &r = resp.results[i];
    results.push_back(r.status_code);
    if (r.status_code.is_bad()) {
      m.items.erase(handles[i]);
      // A placeholder that keeps item_ids in step with nodes.
      item_ids.push_back(0);
      continue;
    }
    item_ids.push_back(r.monitored_item_id);
    // The entry can be gone by now: a status change that arrived during the request may have
    // removed the whole subscription.
    if (auto it = m.items.find(handles[i]); it != m.items.end()) it->second.item_id = r.monitored_item_id;
  }
  return status::Good;
}

StatusCode Client::monitor_events(uint32_t subscription_id, const NodeId &notifier,
                                  const std::vector<std::string> &fields, EventHandler on_event,
                                  uint32_t &item_id) {
  Impl &m = *impl_;
  const uint32_t handle = m.next_client_handle++;
  m.items[handle] = {subscription_id, 0, nullptr, std::move(on_event)};
  EventFilter filter;
  // The select clauses keep the order of fields, and the handler receives the event's values in
  // that order.
  for (const auto &f : fields) {
    SimpleAttributeOperand op;
    op.type_definition_id = NodeId::numeric(0, 2041);  // BaseEventType
    op.browse_path = {{0, f}};
    op.attribute_id = static_cast<uint32_t>(AttributeId::value);
    filter.select_clauses.push_back(std::move(op));
  }
  MonitoredItemCreateRequest item;
  item.item_to_monitor.node_id = notifier;
  // Events are watched through this attribute of the notifier node and not through its value.
  item.item_to_monitor.attribute_id = static_cast<uint32_t>(AttributeId::event_notifier);
  item.requested_parameters.client_handle = handle;
  item.requested_parameters.sampling_interval = 0;
  item.requested_parameters.queue_size = 1000;
  item.requested_parameters.filter = to_extension(filter);
  StatusCode s = create_item(*this, subscription_id, std::move(item), item_id);
  if (s != status::Good) {
    m.items.erase(handle);
    return s;
  }
  if (auto it = m.items.find(handle); it != m.items.end()) it->second.item_id = item_id;
  return status::Good;
}

StatusCode Client::delete_monitored_item(uint32_t subscription_id, uint32_t item_id) {
  DeleteMonitoredItemsRequest req;
  req.subscription_id = subscription_id;
  req.monitored_item_ids = {item_id};
  DeleteMonitoredItemsResponse resp;
  // Removed first, as in delete_subscription, so the handler no longer runs while the server is
  // being asked. Both ids have to match, so the same item id under another subscription is left
  // alone.
  std::erase_if(impl_->items, [&](const auto &kv) {
    return kv.second.subscription_id == subscription_id && kv.second.item_id == item_id;
  });
  StatusCode s = request(req, resp);
  if (s != status::Good) return s;
  return resp.results.size() == 1 ? resp.results[0] : status::BadUnexpectedError;
}

}  // namespace vb::ua
