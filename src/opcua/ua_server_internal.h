// What the server's files share: the connection, channel and session
// records, the response helpers, and the service entry points each file
// serves. Only the server's own files include it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/ua_secure_chunk.h"
#include "opcua/ua_server.h"
#include "opcua/ua_subscription_services.h"
#include "opcua/ua_subscriptions.h"

namespace vb::ua {

DateTime now_dt();
uint64_t now_ms();
Guid random_guid();
ByteString random_bytes(std::size_t n);

// Whether value fits a variable (or argument) of data_type and value_rank.
bool value_fits(const AddressSpace &space, const Variant &v, const NodeId &data_type, int32_t value_rank);

struct SecureChannel {
  uint32_t id = 0;
  uint32_t token_id = 0;
  uint32_t previous_token_id = 0;
  uint64_t token_expires = 0;           // effective ms
  uint64_t previous_token_expires = 0;  // the old token stays valid until it expires
  bool open = false;
};

struct BrowseContinuation {
  std::vector<ReferenceDescription> rest;
  uint32_t max = 0;
};

struct HistoryContinuation {
  NodeId node;
  std::size_t skip = 0;
};

struct Session {
  uint64_t key = 0;  // the subscriptions' name for it
  NodeId id;
  NodeId token;
  std::string name;
  SessionInfo info;
  bool activated = false;
  uint32_t channel_id = 0;
  double timeout_ms = 0;
  uint64_t created_at = 0;     // effective ms
  uint64_t last_activity = 0;  // effective ms
  ByteString server_nonce;     // the last one sent: signatures and passwords use it
  // The channel it was created or last activated on: a move to another
  // channel must be no weaker and from the same client certificate.
  SecurityMode mode = SecurityMode::none;
  const SecurityPolicy *policy = nullptr;
  ByteString client_certificate;
  std::map<std::string, BrowseContinuation> continuations;
  std::map<std::string, HistoryContinuation> history_continuations;
  uint64_t next_cp = 1;
};

class Server::Connection {
 public:
  int fd = -1;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  std::size_t out_sent = 0;
  bool hello_done = false;
  bool closing = false;  // close once out is sent
  bool closed = false;
  uint64_t opened_at = 0;
  ChannelLimits limits;
  Reassembler reassembler{ChannelLimits{}};
  SecureChannel channel;
  uint32_t send_seq = 1;
  std::string endpoint_url;
  SecureChannelSecurity sec;
  std::string peer_address;  // the client's IP ("" for a loopback connection)
  // Answers held back until their time (program clock, ms); a connection
  // that closes drops them.
  struct HeldReply {
    uint64_t due_ms = 0;
    uint32_t request_id = 0;
    std::vector<uint8_t> body;
  };
  std::vector<HeldReply> held;
};

// Refused logins by peer address (ServerConfig's login_* settings).
struct LoginThrottle {
  struct Peer {
    std::vector<uint64_t> failures;  // program-clock ms of the latest, at most login_failures
    uint64_t last_failure = 0;
    bool throttled = false;
    uint32_t delayed = 0;  // attempts held back since the throttle began
  };
  std::unordered_map<std::string, Peer> peers;
};

struct Server::Impl {
  int listen_fd = -1;
  // An eventfd in the loop's poll set, for the server's lifetime: wake()
  // ends the loop's wait from any thread, without the server lock.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Impl() = default;
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  std::vector<std::unique_ptr<Connection>> connections;
  std::unordered_map<NodeId, std::unique_ptr<Session>> sessions;  // by authentication token
  uint32_t next_channel_id = 1;
  std::atomic<bool> stop{false};
  // Time spent in method handlers: not counted against sessions and channels.
  uint64_t paused_ms = 0;
  uint64_t effective_now() const { return now_ms() - paused_ms; }
  DateTime start_time;
  uint32_t next_token_id = 1;
  uint64_t next_session_key = 1;
  std::unique_ptr<SubscriptionEngine> subs;
  LoginThrottle logins;
  // Refused sessions since the start, as ServerDiagnosticsSummary shows
  // them: every refusal, and those for security (a refused activation).
  uint32_t rejected_sessions = 0;
  uint32_t security_rejected_sessions = 0;
  // Security, when a certificate is configured.
  bool secure = false;
  StatusCode security_status = status::Good;
  Certificate certificate;
  PrivateKey key;
  TrustList trust;
};

template <class Resp>
void fill_header(Resp &resp, const RequestHeader &req, StatusCode result = status::Good) {
  resp.response_header.timestamp = now_dt();
  resp.response_header.request_handle = req.request_handle;
  resp.response_header.service_result = result;
}

template <class Resp>
std::vector<uint8_t> encode_response(const Resp &resp) {
  Writer w;
  encode_message(w, resp);
  return w.take();
}

inline std::vector<uint8_t> fault(const RequestHeader &req, StatusCode s) {
  ServiceFault f;
  fill_header(f, req, s);
  return encode_response(f);
}

inline ByteString cp_bytes(uint64_t n) { return ByteString(&n, sizeof n); }
inline std::string cp_key(const ByteString &b) { return std::string(b.view()); }

// One request as a service sees it: the server, the connection it came
// on and the request id of its chunks.
struct ServiceContext {
  Server &srv;
  Server::Impl &impl;
  Server::Connection &conn;
  AddressSpace &space;
  AccessControl &ac;
  std::recursive_mutex &lock;
  const ServerConfig &cfg;
  uint32_t request_id;
};

using Reply = std::vector<uint8_t>;  // the encoded response body, or empty for none yet

// A list of operations: BadNothingToDo when empty, BadTooManyOperations
// past max (0: no limit); the fault goes to out.
template <class Req, class List>
bool check_count(const Req &req, const List &l, uint32_t max, Reply &out) {
  if (l.empty()) {
    out = fault(req.request_header, status::BadNothingToDo);
    return false;
  }
  if (max && l.size() > max) {
    out = fault(req.request_header, status::BadTooManyOperations);
    return false;
  }
  return true;
}

// ---- the services, one overload per request; those with a session get
// it checked (known, on this channel, activated) before their body was
// decoded ----

// Discovery and sessions
Reply serve(ServiceContext &c, const GetEndpointsRequest &req);
Reply serve(ServiceContext &c, const FindServersRequest &req);
Reply serve(ServiceContext &c, const CreateSessionRequest &req);
Reply serve(ServiceContext &c, Session &ss, const ActivateSessionRequest &req);
Reply serve(ServiceContext &c, Session &ss, const CloseSessionRequest &req);
Reply serve(ServiceContext &c, Session &ss, const CancelRequest &req);
// View
Reply serve(ServiceContext &c, Session &ss, const BrowseRequest &req);
Reply serve(ServiceContext &c, Session &ss, const BrowseNextRequest &req);
Reply serve(ServiceContext &c, Session &ss, const TranslateBrowsePathsToNodeIdsRequest &req);
Reply serve(ServiceContext &c, Session &ss, const RegisterNodesRequest &req);
Reply serve(ServiceContext &c, Session &ss, const UnregisterNodesRequest &req);
// Attribute
Reply serve(ServiceContext &c, Session &ss, const ReadRequest &req);
Reply serve(ServiceContext &c, Session &ss, const WriteRequest &req);
// Method
Reply serve(ServiceContext &c, Session &ss, const CallRequest &req);
// History
Reply serve(ServiceContext &c, Session &ss, const HistoryReadRequest &req);
// Subscription and monitored items
Reply serve(ServiceContext &c, Session &ss, const CreateSubscriptionRequest &req);
Reply serve(ServiceContext &c, Session &ss, const ModifySubscriptionRequest &req);
Reply serve(ServiceContext &c, Session &ss, const SetPublishingModeRequest &req);
Reply serve(ServiceContext &c, Session &ss, const DeleteSubscriptionsRequest &req);
Reply serve(ServiceContext &c, Session &ss, const CreateMonitoredItemsRequest &req);
Reply serve(ServiceContext &c, Session &ss, const ModifyMonitoredItemsRequest &req);
Reply serve(ServiceContext &c, Session &ss, const SetMonitoringModeRequest &req);
Reply serve(ServiceContext &c, Session &ss, const DeleteMonitoredItemsRequest &req);
Reply serve(ServiceContext &c, Session &ss, const RepublishRequest &req);
Reply serve(ServiceContext &c, Session &ss, const PublishRequest &req);

// The request of one complete message: its type, its header, the session
// check, then its body. The encoded response, or empty when it leaves
// later (Publish).
Reply dispatch(ServiceContext &c, std::span<const uint8_t> message);

// Reads one attribute as session may; the core of Read, of sampling and of
// the internal session.
// found: the node of rv's id when the caller has looked it up already.
DataValue read_one(Server &srv, AddressSpace &space, AccessControl &ac, const SessionInfo &session,
                   const ReadValueId &rv, DateTime start_time, const BuildInfo &build, Node *found = nullptr);
StatusCode write_one(AddressSpace &space, AccessControl &ac, const SessionInfo &session,
                     const WriteValue &wv);

// Channels: an OpenSecureChannel request (issue or renew) of a connection.
void handle_open(Server::Impl &impl, Server::Connection &c, const Chunk &chunk,
                 std::span<const uint8_t> message, const ServerConfig &cfg);
// Sends a message body in chunks of the connection's channel; a response
// too large becomes a fault for req_for_fault.
void send_message(Server::Connection &c, MessageType type, uint32_t request_id, const Reply &body,
                  const RequestHeader *req_for_fault);
// An ERR message, and the connection closes once it is sent.
void send_error(Server::Connection &c, StatusCode s, const std::string &reason);
// Sends the subscriptions' answers to queued publish requests.
void pump_subscriptions(Server::Impl &impl);
// Closes timed-out sessions.
void expire_sessions(Server::Impl &impl, const ServerConfig &cfg, uint64_t now);

}  // namespace vb::ua
