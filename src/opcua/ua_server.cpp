#include "opcua/ua_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <random>

#include "opcua/ua_subscription_services.h"
#include "opcua/ua_subscriptions.h"
#include "opcua/ua_secure_chunk.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace vb::ua {

StatusCode AccessControl::check_user(const std::string &, const std::string &) const {
  return status::BadUserAccessDenied;
}

namespace {

constexpr const char *kAnonymousPolicy = "anonymous";
constexpr const char *kUserNamePolicy = "username";

DateTime now_dt() { return DateTime::from_unix_ms(vb::clock().epoch_ms()); }
uint64_t now_ms() { return vb::clock().mono_ms(); }

std::mt19937_64 &rng() {
  static thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}
Guid random_guid() {
  Guid g;
  const uint64_t a = rng()(), b = rng()();
  g.data1 = static_cast<uint32_t>(a);
  g.data2 = static_cast<uint16_t>(a >> 32);
  g.data3 = static_cast<uint16_t>(a >> 48);
  std::memcpy(g.data4.data(), &b, 8);
  return g;
}
ByteString random_bytes(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng()());
  return ByteString(std::move(v));
}

// The data type id of a Variant's built-in type.
uint32_t builtin_data_type(BuiltinType t) { return static_cast<uint32_t>(t); }

}  // namespace

// Whether value fits a variable (or argument) of data_type and value_rank:
// the built-in type is the data type or one of its subtypes, an Int32 for an
// enumeration, anything for BaseDataType; the rank as the variable says.
static bool value_fits(const AddressSpace &space, const Variant &v, const NodeId &data_type,
                       int32_t value_rank) {
  if (data_type.is_null() || data_type == ns0_id(ns0::BaseDataType)) return true;
  if (v.is_null()) return false;
  const NodeId vt = ns0_id(builtin_data_type(v.type()));
  bool type_ok = space.is_subtype_of(vt, data_type);
  if (!type_ok && v.type() == BuiltinType::int32 &&
      space.is_subtype_of(data_type, ns0_id(ns0::Enumeration)))
    type_ok = true;
  if (!type_ok && v.type() == BuiltinType::extension_object &&
      space.is_subtype_of(data_type, ns0_id(ns0::Structure)))
    type_ok = true;
  // A subtype of a built-in type (UtcTime, Duration, LocaleId, Image) is
  // carried as its built-in base.
  if (!type_ok && data_type.namespace_index() == 0 && space.is_subtype_of(data_type, vt))
    type_ok = true;
  if (!type_ok) return false;
  switch (value_rank) {
    case -1: return !v.is_array();
    case -2: return true;
    case -3: return !v.is_array() || v.dimensions().size() <= 1;
    case 0: return v.is_array();
    default:
      if (!v.is_array()) return false;
      return value_rank == 1 ? v.dimensions().size() <= 1
                             : v.dimensions().size() == static_cast<std::size_t>(value_rank);
  }
}

// ---------------------------------------------------------------------------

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
  uint64_t last_activity = 0;  // effective ms
  ByteString server_nonce;     // the last one sent: signatures and passwords use it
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
};

struct Server::Impl {
  int listen_fd = -1;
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
  // Security, when a certificate is configured.
  bool secure = false;
  StatusCode security_status = status::Good;
  Certificate certificate;
  PrivateKey key;
  TrustList trust;
};

namespace {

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

std::vector<uint8_t> fault(const RequestHeader &req, StatusCode s) {
  ServiceFault f;
  fill_header(f, req, s);
  return encode_response(f);
}

ByteString cp_bytes(uint64_t n) { return ByteString(&n, sizeof n); }
std::string cp_key(const ByteString &b) { return std::string(b.view()); }

}  // namespace

// ---------------------------------------------------------------------------

static DataValue read_one(Server &srv, AddressSpace &space, AccessControl &ac,
                          const SessionInfo &session, const ReadValueId &rv, DateTime start_time,
                          const BuildInfo &build);

Server::Server(ServerConfig config, std::shared_ptr<AccessControl> access)
    : config_(std::move(config)),
      access_(access ? std::move(access) : std::make_shared<AccessControl>()),
      space_(std::make_unique<AddressSpace>(config_.namespace_uri)),
      impl_(std::make_unique<Impl>()) {
  if (!config_.log)
    config_.log = [](int level, const std::string &text) {
      brelox_syslog_uid(LOG_USER | level, vb::LOG_STREAM_PROGRAM, "[opcua] %s", text.c_str());
    };
  Guid g;
  g.data1 = 1;
  internal_.session_id = NodeId::guid(0, g);
  internal_.internal = true;
  impl_->start_time = now_dt();
  impl_->subs = std::make_unique<SubscriptionEngine>(
      [this](const SessionInfo &info, const ReadValueId &rv) {
        return read_one(*this, *space_, *access_, info, rv, impl_->start_time, config_.build_info);
      });
  ServerStatusDataType st;
  st.start_time = impl_->start_time;
  st.current_time = st.start_time;
  st.build_info = config_.build_info;
  space_->set_server_status(st);
  if (!config_.certificate.empty() || !config_.private_key_pem.empty()) {
    StatusCode st = Certificate::from_der(bytes_of(config_.certificate), impl_->certificate);
    if (st == status::Good) st = PrivateKey::from_pem(config_.private_key_pem, impl_->key);
    if (st == status::Good && !impl_->key.matches(impl_->certificate)) st = status::BadCertificateInvalid;
    impl_->security_status = st;
    impl_->secure = st == status::Good;
    if (!impl_->secure) config_.log(LOG_ERR, "server certificate or key unusable: " + status_text(st));
    for (const auto &c : config_.trusted_client_certificates) impl_->trust.add(c);
  }
  if (Node *n = space_->find(ns0_id(ns0::Server_ServerArray)))
    n->value.value = Variant::array(std::vector<std::string>{config_.application_uri});
}

Server::~Server() { shutdown(); }

void Server::reserve_id(const NodeId &id) {
  std::lock_guard g(lock_);
  space_->reserve_id(id);
}

namespace {

// The attributes every node spec carries.
template <class Spec>
Node node_of(const Spec &spec, NodeClass cls) {
  Node n;
  n.id = spec.id;
  n.node_class = cls;
  n.browse_name = spec.browse_name;
  n.display_name = spec.display_name;
  n.description = spec.description;
  return n;
}

// An Argument[] or EnumValueType[] property of a method or data type.
template <class T>
Node property_of(const NodeId &owner, const char *name, uint32_t data_type, const std::vector<T> &rows) {
  Node p;
  p.id = NodeId::numeric(owner.namespace_index(), 0);
  p.node_class = NodeClass::variable;
  p.browse_name = {0, name};
  p.display_name = {"", name};
  p.data_type = ns0_id(data_type);
  p.value_rank = 1;
  p.array_dimensions = {static_cast<uint32_t>(rows.size())};
  std::vector<ExtensionObject> v;
  for (const auto &r : rows) v.push_back(to_extension(r));
  p.value.value = Variant::array(std::move(v));
  p.value.status = status::Good;
  return p;
}

}  // namespace

StatusCode Server::add_object(const ObjectSpec &spec, const NodeId &parent,
                              const NodeId &reference_type, NodeId *out_id) {
  std::lock_guard g(lock_);
  Node n = node_of(spec, NodeClass::object);
  n.event_notifier = spec.event_notifier;
  return space_->add_node(std::move(n), parent, reference_type, spec.type_definition, out_id);
}

StatusCode Server::add_variable(const VariableSpec &spec, const NodeId &parent,
                                const NodeId &reference_type, NodeId *out_id) {
  std::lock_guard g(lock_);
  Node n = node_of(spec, NodeClass::variable);
  n.data_type = spec.data_type;
  n.value_rank = spec.value_rank;
  n.array_dimensions = spec.array_dimensions;
  n.access_level = spec.access_level;
  n.historizing = spec.historizing;
  n.context = spec.context;
  n.value.value = spec.value;
  n.value.status = status::Good;
  n.value.source_timestamp = now_dt();
  return space_->add_node(std::move(n), parent, reference_type, spec.type_definition, out_id);
}

StatusCode Server::add_method(const MethodSpec &spec, const NodeId &parent,
                              const NodeId &reference_type, NodeId *out_id) {
  std::lock_guard g(lock_);
  Node n = node_of(spec, NodeClass::method);
  n.context = spec.context;
  n.method = std::make_shared<MethodHandler>(spec.handler);
  NodeId id;
  StatusCode s = space_->add_node(std::move(n), parent, reference_type, NodeId{}, &id);
  if (s != status::Good) return s;
  if (out_id) *out_id = id;
  auto add_args = [&](const std::vector<Argument> &args, const char *name) {
    if (args.empty()) return status::Good;
    return space_->add_node(property_of(id, name, ns0::Argument, args), id, ns0_id(ns0::HasProperty),
                            ns0_id(ns0::PropertyType));
  };
  s = add_args(spec.input_arguments, "InputArguments");
  if (s != status::Good) return s;
  return add_args(spec.output_arguments, "OutputArguments");
}

StatusCode Server::add_data_type(const DataTypeSpec &spec, const NodeId &super_type,
                                 NodeId *out_id) {
  std::lock_guard g(lock_);
  Node n = node_of(spec, NodeClass::data_type);
  n.is_abstract = spec.is_abstract;
  return space_->add_node(std::move(n), super_type, ns0_id(ns0::HasSubtype), NodeId{}, out_id);
}

StatusCode Server::add_enumeration(const DataTypeSpec &spec,
                                   const std::vector<EnumValueType> &values, NodeId *out_id,
                                   NodeId *out_property) {
  std::lock_guard g(lock_);
  NodeId id;
  StatusCode s = add_data_type(spec, ns0_id(ns0::Enumeration), &id);
  if (s != status::Good) return s;
  if (out_id) *out_id = id;
  Node p = property_of(id, "EnumValues", ns0::EnumValueType, values);
  p.description = {"", "EnumValues"};
  NodeId pid;
  s = space_->add_node(std::move(p), id, ns0_id(ns0::HasProperty), ns0_id(ns0::PropertyType), &pid);
  if (s != status::Good) return s;
  if (out_property) *out_property = pid;
  return space_->add_reference(pid, ns0_id(ns0::HasModellingRule), ns0_id(ns0::Mandatory));
}

StatusCode Server::add_reference(const NodeId &source, const NodeId &reference_type,
                                 const NodeId &target, bool forward) {
  std::lock_guard g(lock_);
  return space_->add_reference(source, reference_type, target, forward);
}

StatusCode Server::set_data_source(const NodeId &variable, DataSource source) {
  std::lock_guard g(lock_);
  Node *n = space_->find(variable);
  if (!n) return status::BadNodeIdUnknown;
  if (n->node_class != NodeClass::variable) return status::BadNodeClassInvalid;
  n->data_source = std::make_shared<DataSource>(std::move(source));
  return status::Good;
}

StatusCode Server::set_context(const NodeId &node, void *context) {
  std::lock_guard g(lock_);
  Node *n = space_->find(node);
  if (!n) return status::BadNodeIdUnknown;
  n->context = context;
  return status::Good;
}

// ---- attribute service core, shared by clients and the internal session ----

namespace {

bool is_server_status_node(const NodeId &id) {
  if (id.namespace_index() != 0 || id.type() != NodeIdType::numeric) return false;
  const uint32_t n = id.numeric_id();
  return (n >= ns0::Server_ServerStatus && n <= ns0::Server_ServerStatus_BuildInfo) ||
         n == ns0::Server_ServerStatus_SecondsTillShutdown ||
         n == ns0::Server_ServerStatus_ShutdownReason;
}

}  // namespace

static DataValue read_one(Server &srv, AddressSpace &space, AccessControl &ac,
                          const SessionInfo &session, const ReadValueId &rv, DateTime start_time,
                          const BuildInfo &build) {
  DataValue dv;
  Node *n = space.find(rv.node_id);
  if (!n) {
    dv.status = status::BadNodeIdUnknown;
    return dv;
  }
  if (rv.attribute_id < 1 || rv.attribute_id > 27) {
    dv.status = status::BadAttributeIdInvalid;
    return dv;
  }
  const auto attr = static_cast<AttributeId>(rv.attribute_id);
  if (attr != AttributeId::value && !rv.index_range.empty()) {
    dv.status = status::BadIndexRangeNoData;
    return dv;
  }
  if (attr == AttributeId::value) {
    if (n->node_class != NodeClass::variable && n->node_class != NodeClass::variable_type) {
      dv.status = status::BadAttributeIdInvalid;
      return dv;
    }
    if (!rv.index_range.empty()) {
      dv.status = status::BadIndexRangeInvalid;
      return dv;
    }
    if (!rv.data_encoding.name.empty() &&
        !(rv.data_encoding.namespace_index == 0 && rv.data_encoding.name == "Default Binary")) {
      dv.status = status::BadDataEncodingInvalid;
      return dv;
    }
    if (!session.internal && !(ac.user_access_level(session, *n) & access::current_read)) {
      dv.status = status::BadUserAccessDenied;
      return dv;
    }
    if (n->data_source && n->data_source->read) {
      auto ds = n->data_source;  // the callback may add nodes
      void *ctx = n->context;
      const NodeId id = n->id;
      StatusCode s = ds->read(session, id, ctx, dv);
      if (s != status::Good) {
        dv = DataValue{};
        dv.status = s;
      }
      return dv;
    }
    if (is_server_status_node(n->id)) {
      ServerStatusDataType st;
      st.start_time = start_time;
      st.current_time = now_dt();
      st.build_info = build;
      space.set_server_status(st);
      n = space.find(rv.node_id);
    }
    (void)srv;
    dv = n->value;
    return dv;
  }
  Variant v;
  StatusCode s = status::Good;
  if (attr == AttributeId::user_access_level) {
    if (n->node_class != NodeClass::variable) s = status::BadAttributeIdInvalid;
    else v = Variant::scalar<uint8_t>(session.internal ? n->access_level : ac.user_access_level(session, *n));
  } else if (attr == AttributeId::user_executable) {
    if (n->node_class != NodeClass::method) s = status::BadAttributeIdInvalid;
    else v = Variant::scalar<bool>(session.internal ? n->executable : ac.user_executable(session, *n));
  } else {
    s = space.read_attribute(*n, attr, v);
  }
  if (s != status::Good) dv.status = s;
  else dv.value = std::move(v);
  return dv;
}

static StatusCode write_one(AddressSpace &space, AccessControl &ac, const SessionInfo &session,
                            const WriteValue &wv) {
  Node *n = space.find(wv.node_id);
  if (!n) return status::BadNodeIdUnknown;
  if (wv.attribute_id < 1 || wv.attribute_id > 27) return status::BadAttributeIdInvalid;
  if (wv.attribute_id != static_cast<uint32_t>(AttributeId::value)) {
    Variant current;
    if (space.read_attribute(*n, static_cast<AttributeId>(wv.attribute_id), current) != status::Good)
      return status::BadAttributeIdInvalid;
    return status::BadNotWritable;
  }
  if (n->node_class != NodeClass::variable) return status::BadAttributeIdInvalid;
  if (!wv.index_range.empty()) return status::BadIndexRangeInvalid;
  if (!session.internal) {
    if (!(n->access_level & access::current_write)) return status::BadNotWritable;
    if (!(ac.user_access_level(session, *n) & access::current_write))
      return status::BadUserAccessDenied;
  }
  if (!wv.value.value) return status::BadTypeMismatch;
  if (!value_fits(space, *wv.value.value, n->data_type, n->value_rank)) return status::BadTypeMismatch;
  if (n->data_source) {
    if (!n->data_source->write) return status::BadNotWritable;
    auto ds = n->data_source;
    return ds->write(session, n->id, n->context, wv.value);
  }
  DataValue dv = wv.value;
  if (!session.internal) {
    // A client's write sets the value; status and time are the server's.
    dv.status = status::Good;
    if (!dv.source_timestamp) dv.source_timestamp = now_dt();
  }
  dv.server_timestamp = now_dt();
  n->value = std::move(dv);
  return status::Good;
}

StatusCode Server::read(const NodeId &node, DataValue &out, AttributeId attr) {
  std::lock_guard g(lock_);
  ReadValueId rv;
  rv.node_id = node;
  rv.attribute_id = static_cast<uint32_t>(attr);
  out = read_one(*this, *space_, *access_, internal_, rv, impl_->start_time, config_.build_info);
  return out.status && out.status->is_bad() && !out.value ? *out.status : status::Good;
}

StatusCode Server::write(const NodeId &node, const DataValue &value) {
  std::lock_guard g(lock_);
  WriteValue wv;
  wv.node_id = node;
  wv.value = value;
  return write_one(*space_, *access_, internal_, wv);
}

// ---------------------------------------------------------------------------
// Endpoints and services

StatusCode Server::security_status() const { return impl_->security_status; }

std::vector<EndpointDescription> Server::endpoints(const std::string &endpoint_url) const {
  EndpointDescription e;
  e.endpoint_url = endpoint_url;
  e.server.application_uri = config_.application_uri;
  e.server.product_uri = config_.product_uri;
  e.server.application_name = config_.application_name;
  e.server.application_type = ApplicationType::server;
  e.server.discovery_urls = {endpoint_url};
  e.security_mode = MessageSecurityMode::none;
  e.security_policy_uri = kSecurityPolicyNone;
  if (access_->allow_anonymous()) {
    UserTokenPolicy p;
    p.policy_id = kAnonymousPolicy;
    p.token_type = UserTokenType::anonymous;
    e.user_identity_tokens.push_back(p);
  }
  UserTokenPolicy u;
  u.policy_id = kUserNamePolicy;
  u.token_type = UserTokenType::user_name;
  // With encryption every user-name policy is bound to the last security
  // policy, so passwords travel encrypted even over None.
  u.security_policy_uri =
      impl_->secure ? std::string(policy_basic256sha256().uri) : std::string(kSecurityPolicyNone);
  e.user_identity_tokens.push_back(u);
  e.transport_profile_uri = kTransportProfileBinary;
  e.security_level = 0;
  if (!impl_->secure) return {e};
  e.server_certificate = impl_->certificate.der();
  std::vector<EndpointDescription> out{e};
  uint8_t level = 1;
  for (const SecurityPolicy *p : {&policy_aes128_sha256_rsaoaep(), &policy_basic256sha256()})
    for (auto mode : {MessageSecurityMode::sign, MessageSecurityMode::sign_and_encrypt}) {
      EndpointDescription x = e;
      x.security_policy_uri = p->uri;
      x.security_mode = mode;
      x.security_level = level++;
      out.push_back(std::move(x));
    }
  return out;
}

namespace {

std::string own_host_name() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

}  // namespace

// Processes one complete service request of a connection; returns the
// encoded response body (message type id included), or empty for none.
struct ServiceContext {
  Server &srv;
  Server::Impl &impl;
  Server::Connection &conn;
};

static std::string endpoint_url_of(const Server &srv, const Server::Connection &c) {
  if (!c.endpoint_url.empty()) return c.endpoint_url;
  std::string host = srv.config().host_name.empty() ? own_host_name() : srv.config().host_name;
  return "opc.tcp://" + host + ":" + std::to_string(srv.bound_port() ? srv.bound_port() : srv.config().port);
}

class ServiceDispatcher {
 public:
  ServiceDispatcher(Server &srv, Server::Impl &impl, Server::Connection &conn, AddressSpace &space,
                    AccessControl &ac, std::recursive_mutex &lock, const ServerConfig &cfg,
                    uint32_t request_id)
      : srv_(srv), impl_(impl), conn_(conn), space_(space), ac_(ac), lock_(lock), cfg_(cfg),
        request_id_(request_id) {}

  std::vector<uint8_t> handle(std::span<const uint8_t> message) {
    DecodeLimits lim;
    lim.max_array_length = 1024 * 1024;
    lim.max_string_length = cfg_.limits.max_message_size ? cfg_.limits.max_message_size : 0x7FFFFFFF;
    Reader r(message, lim);
    NodeId type;
    RequestHeader empty;
    if (decode(r, type) != status::Good || type.namespace_index() != 0 ||
        type.type() != NodeIdType::numeric)
      return fault(empty, status::BadDecodingError);
    switch (type.numeric_id()) {
#define VB_SERVICE(Req, fn)                                           \
  case Req::kBinaryId: {                                              \
    Req req;                                                          \
    StatusCode s = decode(r, req);                                    \
    if (s != status::Good) return fault(req.request_header, s);       \
    return fn(req);                                                   \
  }
      VB_SERVICE(GetEndpointsRequest, get_endpoints)
      VB_SERVICE(FindServersRequest, find_servers)
      VB_SERVICE(CreateSessionRequest, create_session)
      VB_SERVICE(ActivateSessionRequest, activate_session)
      VB_SERVICE(CloseSessionRequest, close_session)
      VB_SERVICE(CancelRequest, cancel)
      VB_SERVICE(BrowseRequest, browse)
      VB_SERVICE(BrowseNextRequest, browse_next)
      VB_SERVICE(TranslateBrowsePathsToNodeIdsRequest, translate)
      VB_SERVICE(RegisterNodesRequest, register_nodes)
      VB_SERVICE(UnregisterNodesRequest, unregister_nodes)
      VB_SERVICE(ReadRequest, read)
      VB_SERVICE(WriteRequest, write)
      VB_SERVICE(CallRequest, call)
      VB_SERVICE(HistoryReadRequest, history_read)
      VB_SERVICE(CreateSubscriptionRequest, create_subscription)
      VB_SERVICE(ModifySubscriptionRequest, modify_subscription)
      VB_SERVICE(SetPublishingModeRequest, set_publishing_mode)
      VB_SERVICE(DeleteSubscriptionsRequest, delete_subscriptions)
      VB_SERVICE(CreateMonitoredItemsRequest, create_monitored_items)
      VB_SERVICE(ModifyMonitoredItemsRequest, modify_monitored_items)
      VB_SERVICE(SetMonitoringModeRequest, set_monitoring_mode)
      VB_SERVICE(DeleteMonitoredItemsRequest, delete_monitored_items)
      VB_SERVICE(RepublishRequest, republish)
      VB_SERVICE(PublishRequest, publish)
#undef VB_SERVICE
      default: {
        RequestHeader h;
        decode(r, h);  // for the request handle; a failure leaves it 0
        return fault(h, status::BadServiceUnsupported);
      }
    }
  }

 private:
  // The session of a request, checked: BadSessionIdInvalid when unknown,
  // BadSecureChannelIdInvalid on another channel, BadSessionNotActivated.
  Session *session_of(const RequestHeader &h, StatusCode &s, bool need_active = true) {
    auto it = impl_.sessions.find(h.authentication_token);
    if (it == impl_.sessions.end()) {
      s = status::BadSessionIdInvalid;
      return nullptr;
    }
    Session &ss = *it->second;
    if (ss.channel_id != conn_.channel.id) {
      s = status::BadSecureChannelIdInvalid;
      return nullptr;
    }
    if (need_active && !ss.activated) {
      s = status::BadSessionNotActivated;
      return nullptr;
    }
    ss.last_activity = impl_.effective_now();
    s = status::Good;
    return &ss;
  }

  std::vector<uint8_t> get_endpoints(const GetEndpointsRequest &req) {
    GetEndpointsResponse resp;
    fill_header(resp, req.request_header);
    const std::string url = req.endpoint_url.empty() ? endpoint_url_of(srv_, conn_) : req.endpoint_url;
    bool want = req.profile_uris.empty();
    for (const auto &p : req.profile_uris) want |= p == kTransportProfileBinary;
    if (want) resp.endpoints = srv_.endpoints(url);
    return encode_response(resp);
  }

  std::vector<uint8_t> find_servers(const FindServersRequest &req) {
    FindServersResponse resp;
    fill_header(resp, req.request_header);
    bool want = req.server_uris.empty();
    for (const auto &u : req.server_uris) want |= u == cfg_.application_uri;
    if (want) {
      const std::string url = req.endpoint_url.empty() ? endpoint_url_of(srv_, conn_) : req.endpoint_url;
      resp.servers.push_back(srv_.endpoints(url)[0].server);
    }
    return encode_response(resp);
  }

  std::vector<uint8_t> create_session(const CreateSessionRequest &req) {
    if (impl_.sessions.size() >= cfg_.max_sessions)
      return fault(req.request_header, status::BadTooManySessions);
    auto s = std::make_unique<Session>();
    s->key = impl_.next_session_key++;
    s->id = NodeId::guid(1, random_guid());
    s->token = NodeId::guid(1, random_guid());
    s->name = req.session_name;
    s->channel_id = conn_.channel.id;
    double t = req.requested_session_timeout;
    if (!(t > 0)) t = cfg_.max_session_timeout_ms;
    s->timeout_ms = std::clamp(t, 10000.0, cfg_.max_session_timeout_ms);
    s->last_activity = impl_.effective_now();
    s->info.session_id = s->id;
    CreateSessionResponse resp;
    fill_header(resp, req.request_header);
    resp.session_id = s->id;
    resp.authentication_token = s->token;
    resp.revised_session_timeout = s->timeout_ms;
    resp.server_nonce = s->server_nonce = random_bytes(32);
    if (impl_.secure) resp.server_certificate = impl_.certificate.der();
    if (conn_.sec.policy) {
      // Proof that this server holds the key of its certificate.
      resp.server_signature.algorithm = conn_.sec.policy->asymmetric_signature_uri;
      if (sign_certificate_nonce(*conn_.sec.policy, impl_.key, bytes_of(req.client_certificate),
                                 bytes_of(req.client_nonce), resp.server_signature.signature) != status::Good)
        return fault(req.request_header, status::BadInternalError);
    }
    resp.server_endpoints = srv_.endpoints(endpoint_url_of(srv_, conn_));
    resp.max_request_message_size = cfg_.limits.max_message_size;
    cfg_.log(LOG_DEBUG, "session " + s->id.to_string() + " created (\"" + s->name + "\")");
    impl_.sessions.emplace(s->token, std::move(s));
    return encode_response(resp);
  }

  std::vector<uint8_t> activate_session(const ActivateSessionRequest &req) {
    StatusCode s;
    Session *ss = nullptr;
    {
      auto it = impl_.sessions.find(req.request_header.authentication_token);
      if (it == impl_.sessions.end()) return fault(req.request_header, status::BadSessionIdInvalid);
      ss = it->second.get();
    }
    if (conn_.sec.policy &&
        verify_certificate_nonce(*conn_.sec.policy, conn_.sec.remote_certificate,
                                 bytes_of(impl_.certificate.der()), bytes_of(ss->server_nonce),
                                 req.client_signature.algorithm,
                                 bytes_of(req.client_signature.signature)) != status::Good)
      return fault(req.request_header, status::BadApplicationSignatureInvalid);
    std::string user;
    s = identify(req.user_identity_token, *ss, user);
    if (s != status::Good) {
      cfg_.log(LOG_NOTICE, "login refused" + (user.empty() ? std::string() : " for \"" + user + "\"") +
                               ": " + status_text(s));
      return fault(req.request_header, s);
    }
    // Activation binds the session to this channel (a client may move it
    // to a new channel after a reconnect).
    ss->channel_id = conn_.channel.id;
    ss->activated = true;
    ss->info.user_name = user;
    impl_.subs->set_session_info(ss->key, ss->info);
    ss->last_activity = impl_.effective_now();
    ActivateSessionResponse resp;
    fill_header(resp, req.request_header);
    resp.server_nonce = ss->server_nonce = random_bytes(32);
    return encode_response(resp);
  }

  StatusCode identify(const ExtensionObject &token, const Session &ss, std::string &user) {
    const bool null_token = token.encoding == ExtensionObject::Body::none && token.type_id.is_null();
    if (null_token || token.type_id == ns0_id(AnonymousIdentityToken::kBinaryId)) {
      AnonymousIdentityToken a;
      if (!null_token && from_extension(token, a) != status::Good) return status::BadIdentityTokenInvalid;
      if (!ac_.allow_anonymous()) return status::BadIdentityTokenInvalid;
      if (!null_token && !a.policy_id.empty() && a.policy_id != kAnonymousPolicy)
        return status::BadIdentityTokenInvalid;
      return status::Good;
    }
    if (token.type_id == ns0_id(UserNameIdentityToken::kBinaryId)) {
      UserNameIdentityToken u;
      if (from_extension(token, u) != status::Good) return status::BadIdentityTokenInvalid;
      if (u.policy_id != kUserNamePolicy) return status::BadIdentityTokenInvalid;
      std::string password;
      if (!u.encryption_algorithm.empty()) {
        // Encrypted for the user-token policy's security policy.
        const SecurityPolicy &p = policy_basic256sha256();
        if (!impl_.secure || u.encryption_algorithm != p.asymmetric_encryption_uri)
          return status::BadIdentityTokenInvalid;
        if (decrypt_password(p, impl_.key, bytes_of(u.password), bytes_of(ss.server_nonce), password) !=
            status::Good)
          return status::BadIdentityTokenInvalid;
      } else if (impl_.secure && conn_.sec.mode != SecurityMode::sign_and_encrypt) {
        // The policy asks for an encrypted password; a plain one would
        // have crossed the network readable.
        return status::BadIdentityTokenInvalid;
      } else {
        password = std::string(u.password.view());
      }
      user = u.user_name;
      StatusCode s = ac_.check_user(u.user_name, password);
      return s == status::Good ? s : (s.is_bad() ? s : status::BadUserAccessDenied);
    }
    return status::BadIdentityTokenInvalid;
  }

  std::vector<uint8_t> close_session(const CloseSessionRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s, false);
    if (!ss) return fault(req.request_header, s);
    cfg_.log(LOG_DEBUG, "session " + ss->id.to_string() + " closed");
    impl_.subs->close_session(ss->key);
    impl_.sessions.erase(req.request_header.authentication_token);
    CloseSessionResponse resp;
    fill_header(resp, req.request_header);
    return encode_response(resp);
  }

  std::vector<uint8_t> cancel(const CancelRequest &req) {
    StatusCode s;
    if (!session_of(req.request_header, s)) return fault(req.request_header, s);
    CancelResponse resp;
    fill_header(resp, req.request_header);
    return encode_response(resp);
  }

  // Takes up to max references of all, parking the rest under a new
  // continuation point.
  void page(Session &ss, std::vector<ReferenceDescription> all, uint32_t max, BrowseResult &res) {
    if (max == 0 || all.size() <= max) {
      res.references = std::move(all);
      return;
    }
    if (ss.continuations.size() >= cfg_.max_browse_continuation_points) {
      res.status_code = status::BadNoContinuationPoints;
      return;
    }
    BrowseContinuation c;
    c.max = max;
    c.rest.assign(std::make_move_iterator(all.begin() + max), std::make_move_iterator(all.end()));
    all.resize(max);
    res.references = std::move(all);
    res.continuation_point = cp_bytes(ss.next_cp++);
    ss.continuations.emplace(cp_key(res.continuation_point), std::move(c));
  }

  template <class Req, class List>
  bool check_count(const Req &req, const List &l, uint32_t max, std::vector<uint8_t> &out) {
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

  std::vector<uint8_t> browse(const BrowseRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!req.view.view_id.is_null()) return fault(req.request_header, status::BadViewIdUnknown);
    if (!check_count(req, req.nodes_to_browse, 0, out)) return out;
    const uint32_t max = req.requested_max_references_per_node
                             ? std::min(req.requested_max_references_per_node, cfg_.max_references_per_browse)
                             : cfg_.max_references_per_browse;
    BrowseResponse resp;
    fill_header(resp, req.request_header);
    for (const auto &d : req.nodes_to_browse) {
      BrowseResult res;
      std::vector<ReferenceDescription> all;
      res.status_code = space_.browse(d, all);
      if (res.status_code == status::Good) page(*ss, std::move(all), max, res);
      resp.results.push_back(std::move(res));
    }
    return encode_response(resp);
  }

  std::vector<uint8_t> browse_next(const BrowseNextRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.continuation_points, 0, out)) return out;
    BrowseNextResponse resp;
    fill_header(resp, req.request_header);
    for (const auto &cp : req.continuation_points) {
      BrowseResult res;
      auto it = ss->continuations.find(cp_key(cp));
      if (it == ss->continuations.end()) {
        res.status_code = status::BadContinuationPointInvalid;
      } else if (!req.release_continuation_points) {
        BrowseContinuation c = std::move(it->second);
        ss->continuations.erase(it);
        page(*ss, std::move(c.rest), c.max, res);
      } else {
        ss->continuations.erase(it);
      }
      resp.results.push_back(std::move(res));
    }
    return encode_response(resp);
  }

  std::vector<uint8_t> translate(const TranslateBrowsePathsToNodeIdsRequest &req) {
    StatusCode s;
    if (!session_of(req.request_header, s)) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.browse_paths, 0, out)) return out;
    TranslateBrowsePathsToNodeIdsResponse resp;
    fill_header(resp, req.request_header);
    for (const auto &p : req.browse_paths) resp.results.push_back(space_.translate(p));
    return encode_response(resp);
  }

  std::vector<uint8_t> register_nodes(const RegisterNodesRequest &req) {
    StatusCode s;
    if (!session_of(req.request_header, s)) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.nodes_to_register, 0, out)) return out;
    RegisterNodesResponse resp;
    fill_header(resp, req.request_header);
    resp.registered_node_ids = req.nodes_to_register;
    return encode_response(resp);
  }

  std::vector<uint8_t> unregister_nodes(const UnregisterNodesRequest &req) {
    StatusCode s;
    if (!session_of(req.request_header, s)) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.nodes_to_unregister, 0, out)) return out;
    UnregisterNodesResponse resp;
    fill_header(resp, req.request_header);
    return encode_response(resp);
  }

  std::vector<uint8_t> read(const ReadRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.nodes_to_read, cfg_.max_nodes_per_read, out)) return out;
    if (req.max_age < 0) return fault(req.request_header, status::BadMaxAgeInvalid);
    const auto ts = req.timestamps_to_return;
    if (static_cast<int32_t>(ts) < 0 || static_cast<int32_t>(ts) > 3)
      return fault(req.request_header, status::BadTimestampsToReturnInvalid);
    ReadResponse resp;
    fill_header(resp, req.request_header);
    resp.results.reserve(req.nodes_to_read.size());
    const DateTime now = now_dt();
    for (const auto &rv : req.nodes_to_read) {
      DataValue dv = read_one(srv_, space_, ac_, ss->info, rv, impl_.start_time, cfg_.build_info);
      const bool value_attr = rv.attribute_id == static_cast<uint32_t>(AttributeId::value);
      if (ts == TimestampsToReturn::server || ts == TimestampsToReturn::neither || !value_attr) {
        dv.source_timestamp.reset();
        dv.source_picoseconds.reset();
      }
      if (value_attr && (ts == TimestampsToReturn::server || ts == TimestampsToReturn::both))
        dv.server_timestamp = now;
      else {
        dv.server_timestamp.reset();
        dv.server_picoseconds.reset();
      }
      if (dv.status && *dv.status == status::Good) dv.status.reset();
      resp.results.push_back(std::move(dv));
    }
    return encode_response(resp);
  }

  std::vector<uint8_t> write(const WriteRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.nodes_to_write, cfg_.max_nodes_per_write, out)) return out;
    WriteResponse resp;
    fill_header(resp, req.request_header);
    for (const auto &wv : req.nodes_to_write) resp.results.push_back(write_one(space_, ac_, ss->info, wv));
    return encode_response(resp);
  }

  CallMethodResult call_one(Session &ss, const CallMethodRequest &m) {
    CallMethodResult res;
    const Node *obj = space_.find(m.object_id);
    const Node *meth = space_.find(m.method_id);
    if (!obj) {
      res.status_code = status::BadNodeIdUnknown;
      return res;
    }
    if (!meth || meth->node_class != NodeClass::method) {
      res.status_code = status::BadMethodInvalid;
      return res;
    }
    bool component = false;
    for (const auto &r : obj->references)
      component |= r.forward && r.target == m.method_id &&
                   space_.is_subtype_of(r.type, ns0_id(ns0::HierarchicalReferences));
    if (!component) {
      res.status_code = status::BadMethodInvalid;
      return res;
    }
    if (!meth->executable || !meth->method || !*meth->method) {
      res.status_code = status::BadNotExecutable;
      return res;
    }
    if (!ac_.user_executable(ss.info, *meth)) {
      res.status_code = status::BadUserAccessDenied;
      return res;
    }
    // The declared inputs, from the InputArguments property.
    std::vector<Argument> args;
    BrowsePath path;
    path.starting_node = m.method_id;
    path.relative_path.elements.push_back({ns0_id(ns0::HasProperty), false, true, {0, "InputArguments"}});
    BrowsePathResult pr = space_.translate(path);
    if (pr.status_code == status::Good && !pr.targets.empty()) {
      const Node *p = space_.find(pr.targets[0].target_id.node_id);
      if (p && p->value.value)
        if (const auto *eos = p->value.value->values<ExtensionObject>())
          for (const auto &eo : *eos) {
            Argument a;
            if (from_extension(eo, a) == status::Good) args.push_back(std::move(a));
          }
    }
    if (m.input_arguments.size() < args.size()) {
      res.status_code = status::BadArgumentsMissing;
      return res;
    }
    if (m.input_arguments.size() > args.size()) {
      res.status_code = status::BadTooManyArguments;
      return res;
    }
    bool bad = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const bool ok = value_fits(space_, m.input_arguments[i], args[i].data_type, args[i].value_rank);
      res.input_argument_results.push_back(ok ? status::Good : status::BadTypeMismatch);
      bad |= !ok;
    }
    if (bad) {
      res.status_code = status::BadInvalidArgument;
      return res;
    }
    res.input_argument_results.clear();
    auto handler = meth->method;
    void *ctx = meth->context;
    const SessionInfo info = ss.info;
    // The handler runs without the server lock and may take as long as it
    // needs; that time is not held against any session or channel.
    const uint64_t t0 = now_ms();
    lock_.unlock();
    StatusCode hs;
    try {
      hs = (*handler)(info, m.object_id, m.method_id, ctx, m.input_arguments, res.output_arguments);
    } catch (...) {
      hs = status::BadInternalError;
    }
    lock_.lock();
    impl_.paused_ms += now_ms() - t0;
    res.status_code = hs;
    if (hs.is_bad()) res.output_arguments.clear();
    return res;
  }

  std::vector<uint8_t> call(const CallRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.methods_to_call, cfg_.max_methods_per_call, out)) return out;
    CallResponse resp;
    fill_header(resp, req.request_header);
    const NodeId token = req.request_header.authentication_token;
    for (const auto &m : req.methods_to_call) {
      // The session may not survive a handler (closed by nothing else here,
      // but looked up again to be safe).
      auto it = impl_.sessions.find(token);
      if (it == impl_.sessions.end()) return fault(req.request_header, status::BadSessionClosed);
      resp.results.push_back(call_one(*it->second, m));
    }
    return encode_response(resp);
  }

  // A subscription service: the engine fills the body and the result.
  template <class Req, class Fn>
  std::vector<uint8_t> engine_call(const Req &req, Fn fn) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    auto resp = fn(*impl_.subs, *ss, impl_.effective_now());
    const StatusCode result = resp.response_header.service_result;
    if (result.is_bad()) return fault(req.request_header, result);
    fill_header(resp, req.request_header, result);
    return encode_response(resp);
  }
#define VB_ENGINE_SERVICE(name, Req, ...)                                          \
  std::vector<uint8_t> name(const Req &req) {                                      \
    return engine_call(req, [&](SubscriptionEngine &e, Session &ss, uint64_t now) { \
      (void)now;                                                                   \
      return e.name(__VA_ARGS__);                                                  \
    });                                                                            \
  }
  VB_ENGINE_SERVICE(create_subscription, CreateSubscriptionRequest, ss.key, ss.info, req, now)
  VB_ENGINE_SERVICE(modify_subscription, ModifySubscriptionRequest, ss.key, req, now)
  VB_ENGINE_SERVICE(set_publishing_mode, SetPublishingModeRequest, ss.key, req)
  VB_ENGINE_SERVICE(delete_subscriptions, DeleteSubscriptionsRequest, ss.key, req)
  VB_ENGINE_SERVICE(create_monitored_items, CreateMonitoredItemsRequest, ss.key, ss.info, req, now)
  VB_ENGINE_SERVICE(modify_monitored_items, ModifyMonitoredItemsRequest, ss.key, req, now)
  VB_ENGINE_SERVICE(set_monitoring_mode, SetMonitoringModeRequest, ss.key, req, now)
  VB_ENGINE_SERVICE(delete_monitored_items, DeleteMonitoredItemsRequest, ss.key, req)
  VB_ENGINE_SERVICE(republish, RepublishRequest, ss.key, req)
#undef VB_ENGINE_SERVICE

  // Queued: the answer leaves later, through the engine's tick.
  std::vector<uint8_t> publish(const PublishRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    impl_.subs->publish(ss->key, request_id_, req, impl_.effective_now());
    return {};
  }

  std::vector<uint8_t> history_read(const HistoryReadRequest &req) {
    StatusCode s;
    Session *ss = session_of(req.request_header, s);
    if (!ss) return fault(req.request_header, s);
    std::vector<uint8_t> out;
    if (!check_count(req, req.nodes_to_read, cfg_.max_nodes_per_read, out)) return out;
    ReadRawModifiedDetails d;
    if (from_extension(req.history_read_details, d) != status::Good)
      return fault(req.request_header, status::BadHistoryOperationUnsupported);
    if (d.is_read_modified) return fault(req.request_header, status::BadHistoryOperationUnsupported);
    const auto ts = req.timestamps_to_return;
    if (static_cast<int32_t>(ts) < 0 || static_cast<int32_t>(ts) > 3)
      return fault(req.request_header, status::BadTimestampsToReturnInvalid);
    const std::size_t cap = srv_.history_max_values();
    HistoryReadResponse resp;
    fill_header(resp, req.request_header);
    for (const auto &hv : req.nodes_to_read) {
      HistoryReadResult res;
      std::size_t skip = 0;
      if (!hv.continuation_point.empty()) {
        auto it = ss->history_continuations.find(cp_key(hv.continuation_point));
        if (it == ss->history_continuations.end() || it->second.node != hv.node_id) {
          res.status_code = status::BadContinuationPointInvalid;
          resp.results.push_back(std::move(res));
          continue;
        }
        skip = it->second.skip;
        ss->history_continuations.erase(it);
      }
      if (req.release_continuation_points) {
        resp.results.push_back(std::move(res));
        continue;
      }
      const Node *n = space_.find(hv.node_id);
      auto backend = n ? srv_.history_of(hv.node_id) : nullptr;
      if (!n) res.status_code = status::BadNodeIdUnknown;
      else if (!backend) res.status_code = status::BadHistoryOperationUnsupported;
      else if (!(ac_.user_access_level(ss->info, *n) & access::history_read))
        res.status_code = status::BadUserAccessDenied;
      if (res.status_code.is_bad()) {
        resp.results.push_back(std::move(res));
        continue;
      }
      const std::size_t per = d.num_values_per_node ? std::min<std::size_t>(d.num_values_per_node, cap) : cap;
      HistoryData data;
      bool more = false;
      res.status_code = backend->read_raw(hv.node_id, d.start_time, d.end_time, skip, per, data.data_values, more);
      if (res.status_code.is_good()) {
        for (auto &dv : data.data_values) {
          if (ts == TimestampsToReturn::server || ts == TimestampsToReturn::neither) dv.source_timestamp.reset();
          if (ts == TimestampsToReturn::source || ts == TimestampsToReturn::neither) dv.server_timestamp.reset();
        }
        if (more) {
          if (ss->history_continuations.size() >= cfg_.max_browse_continuation_points) {
            res.status_code = status::BadNoContinuationPoints;
          } else {
            res.continuation_point = cp_bytes(ss->next_cp++);
            ss->history_continuations[cp_key(res.continuation_point)] = {hv.node_id, skip + data.data_values.size()};
          }
        }
        if (data.data_values.empty() && !more) res.status_code = status::GoodNoData;
        res.history_data = to_extension(data);
      }
      resp.results.push_back(std::move(res));
    }
    return encode_response(resp);
  }

  Server &srv_;
  Server::Impl &impl_;
  Server::Connection &conn_;
  AddressSpace &space_;
  AccessControl &ac_;
  std::recursive_mutex &lock_;
  const ServerConfig &cfg_;
  uint32_t request_id_;
};

// ---------------------------------------------------------------------------
// Connections

namespace {

void queue(Server::Connection &c, const std::vector<uint8_t> &frame) {
  c.out.insert(c.out.end(), frame.begin(), frame.end());
}

}  // namespace

static void send_error(Server::Connection &c, StatusCode s, const std::string &reason) {
  queue(c, encode_error({s, reason}));
  c.closing = true;
}

// Sends a message body in chunks of the channel.
static void send_message(Server::Connection &c, MessageType type, uint32_t request_id,
                         const std::vector<uint8_t> &body, const RequestHeader *req_for_fault) {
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

static void handle_open(Server &srv, Server::Impl &impl, Server::Connection &c, const Chunk &chunk,
                        std::span<const uint8_t> message, const ServerConfig &cfg) {
  Reader r(message);
  NodeId type;
  OpenSecureChannelRequest req;
  if (decode(r, type) != status::Good || type != ns0_id(OpenSecureChannelRequest::kBinaryId) ||
      decode(r, req) != status::Good) {
    send_error(c, status::BadDecodingError, "malformed OpenSecureChannel");
    return;
  }
  const SecurityPolicy *policy = c.sec.policy;
  if (!policy ? req.security_mode != MessageSecurityMode::none
              : req.security_mode != MessageSecurityMode::sign &&
                    req.security_mode != MessageSecurityMode::sign_and_encrypt) {
    send_error(c, status::BadSecurityModeRejected, "security mode not offered with this policy");
    return;
  }
  if (policy && req.client_nonce.length() != policy->nonce_length) {
    send_error(c, status::BadNonceInvalid, "client nonce of the wrong length");
    return;
  }
  if (req.request_type == SecurityTokenRequestType::issue) {
    if (c.channel.open) {
      send_error(c, status::BadRequestTypeInvalid, "channel already open");
      return;
    }
    c.channel.id = impl.next_channel_id++;
    if (impl.next_channel_id == 0) impl.next_channel_id = 1;
    c.channel.open = true;
  } else if (req.request_type == SecurityTokenRequestType::renew) {
    if (!c.channel.open || chunk.channel_id != c.channel.id) {
      send_error(c, status::BadSecureChannelIdInvalid, "renewal of an unknown channel");
      return;
    }
  } else {
    send_error(c, status::BadRequestTypeInvalid, "unknown request type");
    return;
  }
  uint32_t lifetime = req.requested_lifetime ? req.requested_lifetime : cfg.max_channel_lifetime_ms;
  lifetime = std::clamp(lifetime, cfg.min_channel_lifetime_ms, cfg.max_channel_lifetime_ms);
  c.channel.previous_token_id = c.channel.token_id;
  c.channel.previous_token_expires = c.channel.token_expires;
  c.channel.token_id = impl.next_token_id++;
  if (impl.next_token_id == 0) impl.next_token_id = 1;
  ByteString server_nonce;
  if (policy) {
    if (req.request_type == SecurityTokenRequestType::renew &&
        c.sec.mode != static_cast<SecurityMode>(req.security_mode)) {
      send_error(c, status::BadSecurityModeRejected, "renewal in another security mode");
      return;
    }
    c.sec.mode = static_cast<SecurityMode>(req.security_mode);
    server_nonce = random_nonce(policy->nonce_length);
    StatusCode ks = c.sec.derive_keys(c.channel.token_id, bytes_of(server_nonce), bytes_of(req.client_nonce), false);
    if (ks != status::Good) {
      send_error(c, ks, "key derivation failed");
      return;
    }
  }
  // A token may be used up to a quarter beyond its lifetime.
  c.channel.token_expires = impl.effective_now() + lifetime + lifetime / 4;
  OpenSecureChannelResponse resp;
  fill_header(resp, req.request_header);
  resp.security_token.channel_id = c.channel.id;
  resp.security_token.token_id = c.channel.token_id;
  resp.security_token.created_at = now_dt();
  resp.security_token.revised_lifetime = lifetime;
  resp.server_nonce = server_nonce;
  (void)srv;
  send_message(c, MessageType::open, chunk.request_id, encode_response(resp), &req.request_header);
}

// Sends the subscriptions' answers to queued publish requests, each on the
// channel its session is on now (dropped when that channel is gone).
static void pump_subscriptions(Server::Impl &impl) {
  std::vector<SubscriptionEngine::Ready> ready;
  impl.subs->tick(impl.effective_now(), ready);
  for (auto &r : ready) {
    Session *ss = nullptr;
    for (auto &[token, sp] : impl.sessions)
      if (sp->key == r.session) ss = sp.get();
    if (!ss) continue;
    Server::Connection *conn = nullptr;
    for (auto &c : impl.connections)
      if (c->channel.open && c->channel.id == ss->channel_id && !c->closing) conn = c.get();
    if (!conn) continue;
    RequestHeader rh;
    rh.request_handle = r.response.response_header.request_handle;
    if (r.status.is_bad()) {
      send_message(*conn, MessageType::message, r.request_id, fault(rh, r.status), &rh);
      continue;
    }
    r.response.response_header.timestamp = now_dt();
    send_message(*conn, MessageType::message, r.request_id, encode_response(r.response), &rh);
  }
}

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
          handle_open(srv, impl, c, chunk, message, cfg);
        } else if (h.type == MessageType::close) {
          c.closing = true;
        } else {
          ServiceDispatcher d(srv, impl, c, space, ac, lock, cfg, chunk.request_id);
          std::vector<uint8_t> resp = d.handle(message);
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

// ---------------------------------------------------------------------------
// History

void Server::set_history_backend(std::shared_ptr<HistoryBackend> backend) {
  std::unique_lock g(history_mu_);
  history_ = std::move(backend);
}

void Server::set_history_max_values(uint32_t n) {
  std::unique_lock g(history_mu_);
  history_max_values_ = n ? n : 100;
}

uint32_t Server::history_max_values() {
  std::shared_lock g(history_mu_);
  return history_max_values_;
}

StatusCode Server::register_history(const NodeId &variable) {
  {
    std::lock_guard g(lock_);
    Node *n = space_->find(variable);
    if (!n) return status::BadNodeIdUnknown;
    if (n->node_class != NodeClass::variable) return status::BadNodeClassInvalid;
    n->historizing = true;
    n->access_level |= access::history_read;
  }
  std::unique_lock g(history_mu_);
  historized_.insert(variable);
  return status::Good;
}

std::shared_ptr<HistoryBackend> Server::history_of(const NodeId &node) {
  std::shared_lock g(history_mu_);
  return history_ && historized_.contains(node) ? history_ : nullptr;
}

bool Server::history_write(const NodeId &node, const DataValue &value) {
  auto backend = history_of(node);
  if (!backend) return false;
  backend->write(node, value);
  return true;
}

// ---------------------------------------------------------------------------
// Events

namespace {

// BaseEventType's fields, as properties of an event node.
struct EventField {
  const char *name;
  uint32_t data_type;
};
constexpr EventField kEventFields[] = {
    {"EventId", ns0::ByteString}, {"EventType", ns0::NodeId},     {"SourceNode", ns0::NodeId},
    {"SourceName", ns0::String},  {"Time", ns0::UtcTime},         {"ReceiveTime", ns0::UtcTime},
    {"Message", ns0::LocalizedText}, {"Severity", ns0::UInt16},
};

}  // namespace

StatusCode Server::add_event_type(const DataTypeSpec &spec, NodeId *out_id) {
  std::lock_guard g(lock_);
  Node n = node_of(spec, NodeClass::object_type);
  n.is_abstract = spec.is_abstract;
  StatusCode s = space_->add_node(std::move(n), ns0_id(ns0::BaseEventType), ns0_id(ns0::HasSubtype),
                                  NodeId{}, out_id);
  if (s != status::Good) return s;
  if (Node *server = space_->find(ns0_id(ns0::Server))) server->event_notifier |= 1;  // SubscribeToEvents
  return status::Good;
}

StatusCode Server::add_event(const NodeId &event_type, const QualifiedName &browse_name, NodeId *out_id,
                             const NodeId &parent) {
  std::lock_guard g(lock_);
  const Node *t = space_->find(event_type);
  if (!t || !space_->is_subtype_of(event_type, ns0_id(ns0::BaseEventType)))
    return status::BadTypeDefinitionInvalid;
  Node n;
  n.id = NodeId::numeric(parent.namespace_index() ? parent.namespace_index() : 1, 0);
  n.node_class = NodeClass::object;
  n.browse_name = browse_name;
  n.display_name = {"", browse_name.name};
  NodeId id;
  // The type definition is the event type itself (an ObjectType).
  StatusCode s = space_->add_node(std::move(n), parent, ns0_id(ns0::HasComponent), event_type, &id);
  if (s != status::Good) return s;
  for (const auto &f : kEventFields) {
    Node p;
    p.id = NodeId::numeric(id.namespace_index(), 0);
    p.node_class = NodeClass::variable;
    p.browse_name = {0, f.name};
    p.display_name = {"", f.name};
    p.data_type = ns0_id(f.data_type);
    p.access_level = access::current_read | access::current_write;
    p.value.status = status::Good;
    if (std::string_view(f.name) == "EventType") p.value.value = Variant::scalar(event_type);
    s = space_->add_node(std::move(p), id, ns0_id(ns0::HasProperty), ns0_id(ns0::PropertyType));
    if (s != status::Good) return s;
  }
  if (out_id) *out_id = id;
  return status::Good;
}

void Server::set_event_sink(EventSink sink) {
  std::lock_guard g(lock_);
  event_sink_ = std::move(sink);
}

StatusCode Server::trigger_event(const NodeId &event) {
  std::lock_guard g(lock_);
  Node *n = space_->find(event);
  if (!n || n->node_class != NodeClass::object) return status::BadNodeIdUnknown;
  std::vector<std::pair<std::string, Variant>> fields;
  const DateTime now = now_dt();
  for (const auto &r : n->references) {
    if (!r.forward || !(r.type == ns0_id(ns0::HasProperty))) continue;
    Node *p = space_->find(r.target);
    if (!p) continue;
    const std::string &name = p->browse_name.name;
    Variant v = p->value.value ? *p->value.value : Variant{};
    if (name == "EventId") v = Variant::scalar(random_bytes(16));
    else if (name == "Time" || name == "ReceiveTime") v = Variant::scalar(now);
    else if (name == "SourceNode" && v.is_null()) v = Variant::scalar(ns0_id(ns0::Server));
    else if (name == "SourceName" && v.is_null()) v = Variant::scalar(std::string("Server"));
    p->value.value = v;  // the node shows what was sent
    fields.emplace_back(name, std::move(v));
  }
  if (event_sink_) event_sink_(ns0_id(ns0::Server), fields);
  impl_->subs->trigger_event(ns0_id(ns0::Server), EventFields(fields.begin(), fields.end()));
  return status::Good;
}

// ---------------------------------------------------------------------------
// Sockets and the loop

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

}  // namespace

StatusCode Server::run_iterate(uint32_t max_wait_ms) {
  std::vector<pollfd> fds;
  std::vector<Connection *> conns;
  {
    std::lock_guard g(lock_);
    if (impl_->listen_fd < 0) return status::BadServerHalted;
    fds.push_back({impl_->listen_fd, POLLIN, 0});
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
    const uint64_t due = impl_->subs->next_deadline_ms(), now = impl_->effective_now();
    if (due != SubscriptionEngine::kNoDeadline)
      max_wait_ms = static_cast<uint32_t>(std::min<uint64_t>(max_wait_ms, due > now ? due - now : 0));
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
      int cfd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd < 0) break;
      if (impl_->connections.size() >= config_.max_channels) {
        ::close(cfd);
        config_.log(LOG_WARNING, "connection refused: too many connections");
        continue;
      }
      int one = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->fd = cfd;
      c->opened_at = impl_->effective_now();
      impl_->connections.push_back(std::move(c));
    }
  }
  for (std::size_t i = 0; n > 0 && i < conns.size(); ++i) {
    Connection &c = *conns[i];
    const short re = fds[i + 1].revents;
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
  const uint64_t now = impl_->effective_now();
  for (auto &cp : impl_->connections) {
    Connection &c = *cp;
    if (c.fd < 0) continue;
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
  for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
    if (static_cast<double>(now - std::min(now, it->second->last_activity)) > it->second->timeout_ms) {
      config_.log(LOG_NOTICE, "session " + it->second->id.to_string() + " timed out");
      impl_->subs->close_session(it->second->key);
      it = impl_->sessions.erase(it);
    } else {
      ++it;
    }
  }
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

void Server::stop() { impl_->stop = true; }

void Server::shutdown() {
  std::lock_guard g(lock_);
  for (auto &c : impl_->connections) close_fd(*c);
  impl_->connections.clear();
  impl_->sessions.clear();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

std::size_t Server::session_count() const {
  std::lock_guard g(const_cast<std::recursive_mutex &>(lock_));
  return impl_->sessions.size();
}

std::size_t Server::connection_count() const {
  std::lock_guard g(const_cast<std::recursive_mutex &>(lock_));
  return impl_->connections.size();
}

Server::ConnectionPtr Server::open_loopback() {
  ConnectionPtr c(new Connection, [](Connection *p) { delete p; });
  c->opened_at = impl_->effective_now();
  return c;
}

bool Server::feed(Connection &c, std::span<const uint8_t> in, std::vector<uint8_t> &out) {
  std::lock_guard g(lock_);
  if (c.closed) return false;
  c.in.insert(c.in.end(), in.begin(), in.end());
  process_input(*this, *impl_, c, *space_, *access_, lock_, config_);
  out.insert(out.end(), c.out.begin(), c.out.end());
  c.out.clear();
  if (c.closing) c.closed = true;
  return !c.closed;
}

}  // namespace vb::ua
