// The OPC UA server: opc.tcp connections (HEL/ACK/ERR, chunking), secure
// channels with the None policy, sessions, and the discovery, session, view,
// attribute and method services over an AddressSpace.
//
// Threading. One thread (the application's server thread) calls
// run_iterate() in a loop. run_iterate waits for network activity without
// the server lock and holds the lock while it processes what arrived. Every
// other thread that touches the server (adding nodes, the internal-session
// read and write) takes lock() around its call; those calls take it
// themselves, and the lock is recursive so a data source or handler on the
// server thread may call them too. A method handler runs on the server
// thread with the lock released, so a long handler (a file transfer, a call
// to another server with the client) keeps no other thread waiting; while it
// runs no other request is served, and the time it took is not counted
// against any other session or channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <span>
#include <string>
#include <vector>

#include "opcua/ua_address_space.h"
#include "opcua/ua_history.h"
#include "opcua/ua_services.h"
#include "opcua/ua_transport.h"

namespace vb::ua {

// The calling session as data sources and handlers see it.
struct SessionInfo {
  NodeId session_id;
  std::string user_name;  // "" for anonymous and the internal session
  bool internal = false;  // the application's own reads and writes
  void *user_context = nullptr;
};

// What the application decides about logins and rights.
class AccessControl {
 public:
  virtual ~AccessControl() = default;
  virtual bool allow_anonymous() const { return true; }
  // Good to accept; BadUserAccessDenied (or another Bad code) to refuse.
  virtual StatusCode check_user(const std::string &user, const std::string &password) const;
  // The node's access level as this session may use it.
  virtual uint8_t user_access_level(const SessionInfo &, const Node &node) const {
    return node.variable->access_level;
  }
  virtual bool user_executable(const SessionInfo &, const Node &method) const {
    return method.executable;
  }
  // Told of every operation refused with BadUserAccessDenied by the rights
  // above (what: "read", "write", "history read" or "call"), e.g. to log
  // it; the refusal itself is the stack's.
  virtual void denied(const SessionInfo &, const Node &, const char *what) const { (void)what; }
};

struct ServerConfig {
  uint16_t port = 4840;
  std::string bind_address;  // "" = every interface
  std::string application_uri = "urn:vantor.bridge.server";
  LocalizedText application_name{"en", "vantor_bridge"};
  std::string product_uri = "urn:vantor.bridge";
  std::string namespace_uri = "urn:vantor.bridge.site";
  std::string host_name;  // in the endpoint URL; "" = the machine's host name
  BuildInfo build_info;
  TransportLimits limits;
  uint32_t max_channel_lifetime_ms = 3600000;
  uint32_t min_channel_lifetime_ms = 10000;
  double max_session_timeout_ms = 3600000;
  // Limits. At the session limit the oldest session never activated is
  // closed for a new one; a session not activated this soon is closed.
  uint32_t max_sessions = 100;
  uint32_t session_activation_timeout_ms = 10000;
  // Connections exceed sessions; at the limit the oldest connection
  // without a secure channel gives way to a new one.
  uint32_t max_connections = 200;
  // A connection must say HEL and open a channel this soon.
  uint32_t hello_timeout_ms = 5000;
  // Bytes of unfinished multi-chunk messages a connection may hold before
  // a session is activated on its channel, and all such connections
  // together.
  uint32_t max_unfinished_before_session = 64 * 1024;
  uint32_t max_unfinished_before_session_total = 1024 * 1024;
  uint32_t max_monitored_items_per_session = 20000;
  uint32_t max_monitored_items = 50000;  // in all sessions
  uint32_t max_browse_continuation_points = 10;  // per session
  uint32_t max_references_per_browse = 1000;     // per node and answer, when the client asks none
  uint32_t max_nodes_per_read = 20000;
  uint32_t max_nodes_per_write = 20000;
  uint32_t max_methods_per_call = 1000;
  // Logins. Once an address (the peer's IP, whatever its port) has had
  // login_failures refused ActivateSession calls within
  // login_failure_window_ms, each further attempt from it is refused
  // BadUserAccessDenied without its identity being checked, the answer
  // held back login_first_delay_ms, doubling at each attempt up to
  // login_max_delay_ms; an attempt held back counts as a failure, and a
  // window without failures ends it. At most login_throttle_addresses
  // addresses are remembered; the one whose last failure is oldest gives
  // way. login_failures 0: no throttle.
  uint32_t login_failures = 5;
  uint32_t login_failure_window_ms = 60000;
  uint32_t login_first_delay_ms = 1000;
  uint32_t login_max_delay_ms = 30000;
  uint32_t login_throttle_addresses = 1024;
  // Security. With the application instance certificate (DER) and its
  // private key (PEM) the server offers Aes128_Sha256_RsaOaep and
  // Basic256Sha256, each with Sign and SignAndEncrypt, beside None; every
  // user-name token policy (None's too) asks for the password encrypted for
  // the last of them, Basic256Sha256, with the server nonce. Clients'
  // certificates must be on the trust list (exact certificates, no chains).
  // Without a certificate: None only, passwords in the clear.
  ByteString certificate;
  std::string private_key_pem;
  std::vector<ByteString> trusted_client_certificates;
  // Where the stack's lines go, level as syslog gives it (3 error .. 7
  // debug); unset: the program log.
  std::function<void(int level, const std::string &text)> log;
};

class Server {
 public:
  explicit Server(ServerConfig config, std::shared_ptr<AccessControl> access = nullptr);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  const ServerConfig &config() const { return config_; }
  std::recursive_mutex &lock() { return lock_; }
  // The address space; callers hold lock() once the server runs.
  AddressSpace &address_space() { return *space_; }

  // ---- Building the address space ----
  struct ObjectSpec {
    NodeId id;  // numeric 0: assigned
    QualifiedName browse_name;
    LocalizedText display_name;
    LocalizedText description;
    NodeId type_definition = ns0_id(ns0::BaseObjectType);
    uint8_t event_notifier = 0;
  };
  struct VariableSpec {
    NodeId id;
    QualifiedName browse_name;
    LocalizedText display_name;
    LocalizedText description;
    NodeId type_definition = ns0_id(ns0::BaseDataVariableType);
    NodeId data_type = ns0_id(ns0::BaseDataType);
    int32_t value_rank = -1;
    std::vector<uint32_t> array_dimensions;
    uint8_t access_level = access::current_read;
    bool historizing = false;
    Variant value;
    void *context = nullptr;
  };
  struct MethodSpec {
    NodeId id;
    QualifiedName browse_name;
    LocalizedText display_name;
    LocalizedText description;
    std::vector<Argument> input_arguments;
    std::vector<Argument> output_arguments;
    MethodHandler handler;
    void *context = nullptr;
  };
  struct DataTypeSpec {
    NodeId id;
    QualifiedName browse_name;
    LocalizedText display_name;
    LocalizedText description;
    bool is_abstract = false;
  };
  // Each adds below parent and gives the id in out_id. A method's
  // InputArguments and OutputArguments properties get server-assigned ids
  // in the method's namespace.
  StatusCode add_object(const ObjectSpec &spec, const NodeId &parent, const NodeId &reference_type,
                        NodeId *out_id = nullptr);
  StatusCode add_variable(const VariableSpec &spec, const NodeId &parent,
                          const NodeId &reference_type, NodeId *out_id = nullptr);
  StatusCode add_method(const MethodSpec &spec, const NodeId &parent, const NodeId &reference_type,
                        NodeId *out_id = nullptr);
  // A data type below super_type by HasSubtype.
  StatusCode add_data_type(const DataTypeSpec &spec, const NodeId &super_type,
                           NodeId *out_id = nullptr);
  // An enumeration data type below Enumeration with its EnumValues property
  // (PropertyType, EnumValueType[], HasModellingRule Mandatory).
  StatusCode add_enumeration(const DataTypeSpec &spec, const std::vector<EnumValueType> &values,
                             NodeId *out_id = nullptr, NodeId *out_property = nullptr);
  StatusCode add_reference(const NodeId &source, const NodeId &reference_type,
                           const NodeId &target, bool forward = true);
  StatusCode set_data_source(const NodeId &variable, DataSource source);
  // The same callbacks for many variables (they tell them apart by the node
  // context), held once.
  StatusCode set_data_source(const NodeId &variable, std::shared_ptr<DataSource> shared);
  StatusCode set_context(const NodeId &node, void *context);
  void reserve_id(const NodeId &id);

  // ---- The internal session: the application's own access, past the
  // client access levels; data sources see SessionInfo::internal ----
  const SessionInfo &internal_session() const { return internal_; }
  StatusCode read(const NodeId &node, DataValue &out, AttributeId attr = AttributeId::value);
  StatusCode write(const NodeId &node, const DataValue &value);

  // ---- History ----
  // The store behind HistoryRead; without one every node answers
  // BadHistoryOperationUnsupported.
  void set_history_backend(std::shared_ptr<HistoryBackend> backend);
  // Most values of one node in one answer (more follow a continuation
  // point); 0 means 100.
  void set_history_max_values(uint32_t n);
  // Historises a variable (Historizing, and HistoryRead in its access level).
  StatusCode register_history(const NodeId &variable);
  // A value for the history of a registered node: from any thread, without
  // the server lock. False when the node is not registered or there is no
  // backend.
  bool history_write(const NodeId &node, const DataValue &value);
  // The backend of a registered node, or none; the answer cap.
  std::shared_ptr<HistoryBackend> history_of(const NodeId &node);
  uint32_t history_max_values();

  // ---- Events ----
  // An event type below BaseEventType (numeric id 0: assigned). The Server
  // object becomes an event notifier.
  StatusCode add_event_type(const DataTypeSpec &spec, NodeId *out_id);
  // An event node of that type below parent, with BaseEventType's fields
  // (EventId, EventType, SourceNode, SourceName, Time, ReceiveTime, Message,
  // Severity) as properties the application sets with write().
  StatusCode add_event(const NodeId &event_type, const QualifiedName &browse_name, NodeId *out_id,
                       const NodeId &parent = ns0_id(ns0::Server));
  // Sends the event's fields to the event items on the Server object, with
  // a new EventId, Time and ReceiveTime now, SourceNode the Server object
  // and SourceName "Server" unless set. From any thread.
  StatusCode trigger_event(const NodeId &event);
  // Where triggered events go (the subscriptions); the fields by browse name.
  using EventSink = std::function<void(const NodeId &emitter,
                                       const std::vector<std::pair<std::string, Variant>> &fields)>;
  void set_event_sink(EventSink sink);

  // ---- Running ----
  // Binds and listens. BadResourceUnavailable (logged with the reason)
  // when the port cannot be had.
  StatusCode start();
  // Waits up to max_wait_ms for network activity, then serves it. Good, or
  // the fatal status that stops the server (the listening socket failed).
  // The wait ends earlier when something falls due (a subscription's
  // sampling or publishing, a held answer, a connection's hello or channel
  // time-out, a session's expiry) or wake() is called.
  StatusCode run_iterate(uint32_t max_wait_ms = 50);
  // Runs run_iterate until stop() or a fatal status, which it returns.
  StatusCode run();
  // From any thread: run() returns after the current iteration.
  void stop();
  // From any thread: the current (or next) wait of run_iterate ends.
  void wake();
  // Closes every connection and the listening socket.
  void shutdown();
  uint16_t bound_port() const { return bound_port_; }
  std::size_t session_count() const;
  std::size_t connection_count() const;

  // Good, or why the configured certificate or key cannot be used.
  StatusCode security_status() const;
  // The endpoints this server offers.
  std::vector<EndpointDescription> endpoints(const std::string &endpoint_url) const;

  // Sans-socket entry for the fuzz target and unit tests: a connection fed
  // bytes, giving back what the server would send. Runs under the lock.
  class Connection;
  struct Impl;  // sockets, channels and sessions
  using ConnectionPtr = std::unique_ptr<Connection, void (*)(Connection *)>;
  // peer_address: the client's IP as its logins are counted.
  ConnectionPtr open_loopback(std::string peer_address = "");
  // Feeds bytes to a loopback connection; appends what it sends to out,
  // with the held-back answers whose time has come (feed nothing to
  // collect those alone). False once the connection is closed.
  bool feed(Connection &c, std::span<const uint8_t> in, std::vector<uint8_t> &out);

 private:
  ServerConfig config_;
  std::shared_ptr<AccessControl> access_;
  std::unique_ptr<AddressSpace> space_;
  std::recursive_mutex lock_;
  SessionInfo internal_;
  uint16_t bound_port_ = 0;
  std::unique_ptr<Impl> impl_;
  // History state has its own lock: writers never wait for the server.
  std::shared_mutex history_mu_;
  std::shared_ptr<HistoryBackend> history_;
  std::unordered_set<NodeId> historized_;
  uint32_t history_max_values_ = 100;
  EventSink event_sink_;
};

}  // namespace vb::ua
