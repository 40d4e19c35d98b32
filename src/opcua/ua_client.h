// The OPC UA client: one connection to one server (HEL/ACK, a None secure
// channel renewed before its token expires, one session), synchronous
// requests with a request timeout, and run_iterate for the traffic between
// requests. A Client belongs to the one thread that uses it; it takes no
// lock of the server, so a method handler of a server may use one. Several
// Clients may talk to one server at once.
//
// There is no silent reconnect: once the link is lost every call, and
// run_iterate, reports a Bad status until the owner deletes the client and
// makes a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcua/ua_services.h"
#include "opcua/ua_transport.h"

namespace vb::ua {

// Splits "opc.tcp://host:port[/path]" (IPv6 hosts in brackets; no port:
// 4840); false when it is no such URL.
bool parse_url(const std::string &url, std::string &host, std::string &port);

struct ClientConfig {
  // Connecting (TCP, HEL/ACK, channel, session, login) in all.
  uint32_t connect_timeout_ms = 5000;
  // One request's wait for its response. A call made from a server's
  // thread holds that whole server this long at most.
  uint32_t request_timeout_ms = 10000;
  uint32_t secure_channel_lifetime_ms = 600000;
  double session_timeout_ms = 1200000;
  std::string application_uri = "urn:vantor.bridge.client";
  LocalizedText application_name{"en", "vantor_bridge client"};
  std::string session_name = "vantor_bridge";
  TransportLimits limits;
  // The client's application instance certificate (DER) and key (PEM).
  // With them a secure endpoint is chosen (SignAndEncrypt before Sign, the
  // stronger policy first), else None; the application URI sent is the
  // one in the certificate.
  ByteString certificate;
  std::string private_key_pem;
  // Server certificates the client accepts; empty: whatever the server
  // shows (the channel is then encrypted but the server not authenticated).
  std::vector<ByteString> trusted_server_certificates;
  // Never a None endpoint: a server that offers none else (also when its
  // endpoints change between two requests) is refused with
  // BadSecurityPolicyRejected before any login leaves.
  bool require_secure_channel = false;
};

class Client {
 public:
  explicit Client(ClientConfig config = {});
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // A one-off discovery connection: the endpoints the server at url offers.
  StatusCode get_endpoints(const std::string &url, std::vector<EndpointDescription> &out);
  // Connects and logs in, anonymously when user is "" (after GetEndpoints:
  // a None endpoint and a user-token policy of the login's kind). The
  // status of the step that failed: BadTimeout, BadConnectionClosed,
  // BadSecurityPolicyRejected (no usable endpoint), BadIdentityTokenInvalid
  // (no policy for the login), or the server's own status (e.g.
  // BadUserAccessDenied).
  StatusCode connect(const std::string &url, const std::string &user = "",
                     const std::string &password = "");
  // Closes the session and channel (best effort) and the socket.
  void disconnect();

  // Good while the channel and session are up; the status that ended them
  // after a loss; BadNotConnected before connect.
  StatusCode connection_status() const;
  // Serves what arrives for up to timeout_ms (renews the channel when due).
  // Good on a healthy link, quiet or not; the loss status once it is lost.
  StatusCode run_iterate(uint32_t timeout_ms);
  // The connection's socket, -1 when there is none.
  int socket() const;
  // The security of the current channel.
  std::string security_policy_uri() const;
  MessageSecurityMode security_mode() const;

  StatusCode read(const std::vector<ReadValueId> &nodes, std::vector<DataValue> &out,
                  TimestampsToReturn ts = TimestampsToReturn::both);
  // Value of one node: the service status, else the DataValue's status.
  StatusCode read_value(const NodeId &node, Variant &out);
  StatusCode read_node_class(const NodeId &node, NodeClass &out);
  StatusCode write(const std::vector<WriteValue> &nodes, std::vector<StatusCode> &results);
  StatusCode write_value(const NodeId &node, const Variant &value);
  // The call's status, else the method result's status; outputs on Good.
  StatusCode call(const NodeId &object, const NodeId &method, const std::vector<Variant> &input,
                  std::vector<Variant> &output);
  StatusCode browse(const BrowseDescription &d, std::vector<ReferenceDescription> &out);

  // ---- Subscriptions ----
  // Handlers run inside run_iterate, and inside any other call of this
  // client that is waiting for its answer when notifications arrive; they
  // must not call the client themselves.
  using DataChangeHandler = std::function<void(const DataValue &value)>;
  using EventHandler = std::function<void(const std::vector<Variant> &fields)>;
  struct SubscriptionSettings {
    double publishing_interval_ms = 500;
    uint32_t lifetime_count = 10000;
    uint32_t max_keep_alive_count = 10;
    uint32_t max_notifications_per_publish = 0;  // no limit
    uint8_t priority = 0;
  };
  struct ItemSettings {
    double sampling_interval_ms = 250;
    uint32_t queue_size = 1;
    bool discard_oldest = true;
  };
  StatusCode create_subscription(uint32_t &subscription_id, const SubscriptionSettings &s);
  StatusCode create_subscription(uint32_t &subscription_id) {
    return create_subscription(subscription_id, SubscriptionSettings{});
  }
  StatusCode delete_subscription(uint32_t subscription_id);
  // A data-change item on the node's Value: the call's status, else the
  // item's (BadNodeIdUnknown, ...).
  StatusCode monitor_data_change(uint32_t subscription_id, const NodeId &node,
                                 DataChangeHandler on_change, uint32_t &item_id,
                                 const ItemSettings &s);
  StatusCode monitor_data_change(uint32_t subscription_id, const NodeId &node,
                                 DataChangeHandler on_change, uint32_t &item_id) {
    return monitor_data_change(subscription_id, node, std::move(on_change), item_id, ItemSettings{});
  }
  // Data-change items on the Value of each node, in one request: the
  // call's status; on Good, results and item_ids hold one entry per node
  // (the item's status; its id, 0 when the item failed). on_change[i] is
  // the handler of nodes[i].
  StatusCode monitor_data_changes(uint32_t subscription_id, const std::vector<NodeId> &nodes,
                                  std::vector<DataChangeHandler> on_change,
                                  std::vector<StatusCode> &results, std::vector<uint32_t> &item_ids,
                                  const ItemSettings &s);
  // An event item on a notifier (the Server object): fields are browse
  // names of namespace 0 ("Time", "Message", ...), delivered in that order.
  StatusCode monitor_events(uint32_t subscription_id, const NodeId &notifier,
                            const std::vector<std::string> &fields, EventHandler on_event,
                            uint32_t &item_id);
  StatusCode delete_monitored_item(uint32_t subscription_id, uint32_t item_id);

  // Any service: sends request (its header filled here) and waits for
  // the response of type Resp. A ServiceFault's status is returned.
  template <class Req, class Resp>
  StatusCode request(Req &req, Resp &resp);

 private:
  struct Impl;
  StatusCode send_request(uint32_t binary_id, const std::function<void(Writer &)> &body,
                          RequestHeader &header, uint32_t response_id, std::vector<uint8_t> &reply,
                          std::size_t &body_offset);
  std::unique_ptr<Impl> impl_;
};

template <class Req, class Resp>
StatusCode Client::request(Req &req, Resp &resp) {
  std::vector<uint8_t> reply;
  std::size_t offset = 0;
  StatusCode s = send_request(
      Req::kBinaryId, [&](Writer &w) { encode(w, req); }, req.request_header, Resp::kBinaryId,
      reply, offset);
  if (s != status::Good) return s;
  Reader r(std::span<const uint8_t>(reply).subspan(offset));
  s = decode(r, resp);
  if (s != status::Good) return s;
  return resp.response_header.service_result;
}

}  // namespace vb::ua
