// The Server object: construction, the node builders, events and the
// running state the application asks for. Connections are in
// ua_server_connections.cpp, channels and sessions in their own files, and
// each service set in a ua_service_*.cpp.
#include "opcua/ua_server.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>

#include "opcua/ua_server_internal.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace vb::ua {

// The base class refuses every user name, whatever the password; an application that wants such
// logins overrides this. Since allow_anonymous() is true by default, a server built without its
// own AccessControl takes anonymous sessions only.
StatusCode AccessControl::check_user(const std::string &, const std::string &) const {
  return status::BadUserAccessDenied;
}

// Wall-clock time, for stamps that clients see; it can jump when the system clock is set.
// Intervals and time-outs belong to now_ms(), which counts on the monotonic clock.
DateTime now_dt() { return DateTime::from_unix_ms(vb::clock().epoch_ms()); }
uint64_t now_ms() { return vb::clock().mono_ms(); }

namespace {

// On the heap, made by the threads that need one (the server's): a
// generator in static TLS would take its 2.5 KB in every thread.
std::mt19937_64 &rng() {
  static thread_local std::unique_ptr<std::mt19937_64> r;
  // Seeded at a thread's first call. As each thread has its own generator, callers need no lock.
  if (!r) r = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *r;
}

}  // namespace

Guid random_guid() {
  Guid g;
  // Two 64-bit draws fill the 128 bits. If a is 0x1111222233334444, data1 becomes 0x33334444,
  // data2 0x2222 and data3 0x1111; b fills data4 as it lies in memory.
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

// Members are initialised in the order the class declares them, so config_ must stay declared
// ahead of space_, which reads the namespace URI from it. The config parameter has been moved from
// by then, hence the body uses config_ throughout. A null access becomes the base AccessControl.
Server::Server(ServerConfig config, std::shared_ptr<AccessControl> access)
    : config_(std::move(config)),
      access_(access ? std::move(access) : std::make_shared<AccessControl>()),
      space_(std::make_unique<AddressSpace>(config_.namespace_uri)),
      impl_(std::make_unique<Impl>()) {
  // Set before anything below can log, so config_.log may be called without testing it, as the
  // certificate check does.
  if (!config_.log)
    config_.log = [](int level, const std::string &text) {
      // Syslog takes facility and severity in one integer, so the level is or-ed into the
      // facility.
      brelox_syslog_uid(LOG_USER | level, vb::LOG_STREAM_PROGRAM, "[opcua] %s", text.c_str());
    };
  Guid g;
  g.data1 = 1;
  // A fixed id, set once here, marks the application's own session; data sources tell it apart by
  // the internal flag.
  internal_.session_id = NodeId::guid(0, g);
  internal_.internal = true;
  impl_->start_time = now_dt();
  SubscriptionLimits sub_limits;
  sub_limits.max_monitored_items_per_session = config_.max_monitored_items_per_session;
  sub_limits.max_monitored_items = config_.max_monitored_items;
  // The engine samples through this callback, which passes read_one the session's info and the
  // access control. It captures this, which holds because a Server can be neither copied nor
  // moved. config_.build_info is looked up at each call, so the defaults filled in below are seen
  // although the lambda is made first.
  impl_->subs = std::make_unique<SubscriptionEngine>(
      [this](const SessionInfo &info, const ReadValueId &rv) {
        return read_one(*this, *space_, *access_, info, rv, impl_->start_time, config_.build_info);
      },
      sub_limits);
  // What ServerStatus.BuildInfo shows when the application leaves a field
  // empty: this program, its version and the day it was built.
  BuildInfo &build = config_.build_info;
  // These defaults must be in place before config_.build_info is copied into the server status
  // further down. Only empty fields are filled; what the application set stays.
  if (build.product_uri.empty()) build.product_uri = config_.product_uri;
  if (build.manufacturer_name.empty()) build.manufacturer_name = "Vantor";
  if (build.product_name.empty()) build.product_name = config_.application_name.text;
  if (build.software_version.empty()) build.software_version = VB_VERSION;
  if (build.build_date == DateTime{}) {
    // The decimal digits are split by division: dropping the last four leaves the year, the next
    // two are the month and the last two the day. All of it is constexpr, so an impossible date
    // stops the build rather than showing up at run time.
    constexpr unsigned yyyymmdd = VB_BUILD_DAY;  // midnight UTC of that day
    constexpr std::chrono::year_month_day day{std::chrono::year{yyyymmdd / 10000},
                                              std::chrono::month{yyyymmdd / 100 % 100},
                                              std::chrono::day{yyyymmdd % 100}};
    static_assert(day.ok(), "VB_BUILD_DAY is no date");
    build.build_date = DateTime::from_unix_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::sys_days{day}.time_since_epoch())
            .count());
  }
  // The limits the services apply, as the Server object tells clients. A
  // HistoryRead is capped like a Read, and its continuation points like
  // Browse's (each kind counted on its own); Browse caps references per
  // node, not nodes, and no per-call cap exists for monitored items.
  const auto u16 = [](uint32_t n) { return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n); };
  ServerLimits limits;
  limits.min_supported_sample_rate_ms = sub_limits.min_sampling_interval_ms;
  // These two limits are 16 bits wide, so a larger setting is held at the top instead of wrapping:
  // 70000 is reported as 65535, not 4464.
  limits.max_browse_continuation_points = u16(config_.max_browse_continuation_points);
  limits.max_history_continuation_points = u16(config_.max_browse_continuation_points);
  limits.max_nodes_per_read = config_.max_nodes_per_read;
  limits.max_nodes_per_history_read_data = config_.max_nodes_per_read;
  limits.max_nodes_per_history_read_events = config_.max_nodes_per_read;
  limits.max_nodes_per_write = config_.max_nodes_per_write;
  limits.max_nodes_per_method_call = config_.max_methods_per_call;
  space_->set_server_limits(limits);
  ServerStatusDataType st;
  st.start_time = impl_->start_time;
  st.current_time = st.start_time;
  st.build_info = config_.build_info;
  space_->set_server_status(st);
  // Either one being set is enough to enter, so half a configuration is reported as an error
  // instead of passing for a server without security.
  if (!config_.certificate.empty() || !config_.private_key_pem.empty()) {
    // This st is a StatusCode and hides the ServerStatusDataType above. Each step runs only while
    // the ones before it gave Good, so the first failure is the one kept and logged; the last step
    // checks that the key belongs to the certificate.
    StatusCode st = Certificate::from_der(bytes_of(config_.certificate), impl_->certificate);
    if (st == status::Good) st = PrivateKey::from_pem(config_.private_key_pem, impl_->key);
    if (st == status::Good && !impl_->key.matches(impl_->certificate)) st = status::BadCertificateInvalid;
    impl_->security_status = st;
    impl_->secure = st == status::Good;
    // The constructor does not fail here: the server is still built, with secure false, and the
    // reason stays in security_status.
    if (!impl_->secure) config_.log(LOG_ERR, "server certificate or key unusable: " + status_text(st));
    for (const auto &c : config_.trusted_client_certificates) impl_->trust.add(c);
  }
  // Entry 0 of ServerArray stands for the local server, so the array holds just its own URI.
  if (Node *n = space_->find(ns0_id(ns0::Server_ServerArray)))
    n->value.mut().value = Variant::array(std::vector<std::string>{config_.application_uri});
}

// Runs while the members are still alive. An application may have called shutdown() already, so it
// must bear a second call.
Server::~Server() { shutdown(); }

void Server::reserve_id(const NodeId &id) {
  std::lock_guard g(lock_);
  space_->reserve_id(id);
}

namespace {

// The attributes every node spec carries.
template <class Spec>
Node node_of(const Spec &spec, NodeClass cls) {
  // Only the common attributes are copied; whatever depends on the node class is left to the
  // caller.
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
  // Numeric 0 asks the address space to assign an id, here in the owner's namespace. The browse
  // name below is in namespace 0 because the standard defines these properties.
  p.id = NodeId::numeric(owner.namespace_index(), 0);
  p.node_class = NodeClass::variable;
  p.browse_name = {0, name};
  p.display_name = {"", name};
  VariableAttributes &a = p.variable.mut();
  a.data_type = ns0_id(data_type);
  a.value_rank = 1;
  // One dimension, as long as the list: three arguments give value rank 1 and dimensions {3}.
  a.array_dimensions = {static_cast<uint32_t>(rows.size())};
  std::vector<ExtensionObject> v;
  for (const auto &r : rows) v.push_back(to_extension(r));
  DataValue &dv = p.value.mut();
  dv.value = Variant::array(std::move(v));
  dv.status = status::Good;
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
  VariableAttributes &a = n.variable.mut();
  a.data_type = spec.data_type;
  a.value_rank = spec.value_rank;
  a.array_dimensions = spec.array_dimensions;
  a.access_level = spec.access_level;
  a.historizing = spec.historizing;
  n.context = spec.context;
  DataValue &v = n.value.mut();
  v.value = spec.value;
  // The first value is stamped Good and with the present time even when the spec carries none, so
  // a new variable does not start with a Bad status.
  v.status = status::Good;
  v.source_timestamp = now_dt();
  return space_->add_node(std::move(n), parent, reference_type, spec.type_definition, out_id);
}

StatusCode Server::add_method(const MethodSpec &spec, const NodeId &parent,
                              const NodeId &reference_type, NodeId *out_id) {
  std::lock_guard g(lock_);
  Node n = node_of(spec, NodeClass::method);
  n.context = spec.context;
  n.method = std::make_shared<MethodHandler>(spec.handler);
  // Kept locally because out_id may be null, while the argument properties need the method's id as
  // their parent.
  NodeId id;
  StatusCode s = space_->add_node(std::move(n), parent, reference_type, NodeId{}, &id);
  if (s != status::Good) return s;
  // Handed out before the argument properties are added. If one of those fails, the method stays
  // in the address space and the caller has its id along with the Bad status.
  if (out_id) *out_id = id;
  auto add_args = [&](const std::vector<Argument> &args, const char *name) {
    // A method without arguments in one direction gets no property for it, and that counts as
    // success.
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
  // add_data_type takes lock_ again on this thread, which works only because the mutex is
  // recursive.
  StatusCode s = add_data_type(spec, ns0_id(ns0::Enumeration), &id);
  if (s != status::Good) return s;
  if (out_id) *out_id = id;
  Node p = property_of(id, "EnumValues", ns0::EnumValueType, values);
  p.description = {"", "EnumValues"};
  // Has to come before add_node, which takes p by move.
  space_->share_value(p);
  NodeId pid;
  s = space_->add_node(std::move(p), id, ns0_id(ns0::HasProperty), ns0_id(ns0::PropertyType), &pid);
  if (s != status::Good) return s;
  if (out_property) *out_property = pid;
  // Needs pid, so it comes last. A failure here leaves the type and its property in place, with
  // both ids already given out.
  return space_->add_reference(pid, ns0_id(ns0::HasModellingRule), ns0_id(ns0::Mandatory));
}

StatusCode Server::add_reference(const NodeId &source, const NodeId &reference_type,
                                 const NodeId &target, bool forward) {
  std::lock_guard g(lock_);
  return space_->add_reference(source, reference_type, target, forward);
}

StatusCode Server::set_data_source(const NodeId &variable, DataSource source) {
  return set_data_source(variable, std::make_shared<DataSource>(std::move(source)));
}

// A source with a read callback replaces the stored value, while one without it leaves that value
// in place. A null pointer detaches the present source, but a value dropped earlier does not come
// back; the variable then has none until one is written.
StatusCode Server::set_data_source(const NodeId &variable, std::shared_ptr<DataSource> shared) {
  std::lock_guard g(lock_);
  Node *n = space_->find(variable);
  if (!n) return status::BadNodeIdUnknown;
  if (n->node_class != NodeClass::variable) return status::BadNodeClassInvalid;
  // The variable's value is the source's from now on: the stored one goes.
  if (shared && shared->read) n->value.reset();
  n->data_source = std::move(shared);
  return status::Good;
}

StatusCode Server::set_context(const NodeId &node, void *context) {
  std::lock_guard g(lock_);
  Node *n = space_->find(node);
  if (!n) return status::BadNodeIdUnknown;
  // The pointer is stored as it is and nothing here frees it, so the application must keep what it
  // points to alive for as long as callbacks may use it.
  n->context = context;
  return status::Good;
}
// ---------------------------------------------------------------------------
// Events

StatusCode Server::add_event_type(const DataTypeSpec &spec, NodeId *out_id) {
  std::lock_guard g(lock_);
  Node n = node_of(spec, NodeClass::object_type);
  n.is_abstract = spec.is_abstract;
  StatusCode s = space_->add_node(std::move(n), ns0_id(ns0::BaseEventType), ns0_id(ns0::HasSubtype),
                                  NodeId{}, out_id);
  if (s != status::Good) return s;
  // Or-ing keeps the bits already set, so adding further event types changes nothing here.
  if (Node *server = space_->find(ns0_id(ns0::Server))) server->event_notifier |= 1;  // SubscribeToEvents
  return status::Good;
}

StatusCode Server::add_event(const NodeId &event_type, const QualifiedName &browse_name, NodeId *out_id,
                             const NodeId &parent) {
  std::lock_guard g(lock_);
  const Node *t = space_->find(event_type);
  // Checked before anything is created, so a wrong type leaves the address space as it was.
  if (!t || !space_->is_subtype_of(event_type, ns0_id(ns0::BaseEventType)))
    return status::BadTypeDefinitionInvalid;
  Node n;
  // Keeps new nodes out of namespace 0, which belongs to the standard: below the Server object the
  // event goes to namespace 1, below a parent in namespace 3 it goes to 3.
  n.id = NodeId::numeric(parent.namespace_index() ? parent.namespace_index() : 1, 0);
  n.node_class = NodeClass::object;
  n.browse_name = browse_name;
  n.display_name = {"", browse_name.name};
  NodeId id;
  // The type definition is the event type itself (an ObjectType).
  StatusCode s = space_->add_node(std::move(n), parent, ns0_id(ns0::HasComponent), event_type, &id);
  if (s != status::Good) return s;
  // BaseEventType's fields, as properties of the event node.
  for (const EventFieldType &f : base_event_fields()) {
    Node p;
    p.id = NodeId::numeric(id.namespace_index(), 0);
    p.node_class = NodeClass::variable;
    p.browse_name = {0, std::string(f.name)};
    p.display_name = {"", std::string(f.name)};
    VariableAttributes &a = p.variable.mut();
    a.data_type = ns0_id(f.data_type);
    a.value_rank = -1;
    a.access_level = access::current_read | access::current_write;
    p.value.mut().status = status::Good;
    // Only EventType has a value from the start. The other fields are Good but empty until the
    // application writes them or trigger_event() fills them.
    if (f.id == ns0::base_event::EventType) p.value.mut().value = Variant::scalar(event_type);
    s = space_->add_node(std::move(p), id, ns0_id(ns0::HasProperty), ns0_id(ns0::PropertyType));
    // Nothing is undone: the event node and the fields added so far remain, and out_id is not set.
    if (s != status::Good) return s;
  }
  if (out_id) *out_id = id;
  return status::Good;
}

void Server::set_event_sink(EventSink sink) {
  std::lock_guard g(lock_);
  event_sink_ = std::move(sink);
}

// Gathers the event node's properties into a list of fields, replacing or defaulting some on the
// way, then gives the list to the sink and after it to the subscriptions. All of this happens on
// the calling thread under the lock, so a slow sink holds up the server.
StatusCode Server::trigger_event(const NodeId &event) {
  std::lock_guard g(lock_);
  Node *n = space_->find(event);
  // A node that exists but is no object gets the same code as a missing one. Whether its type is
  // an event type is not checked here.
  if (!n || n->node_class != NodeClass::object) return status::BadNodeIdUnknown;
  std::vector<std::pair<std::string, Variant>> fields;
  // Taken once, so Time and ReceiveTime of one event are equal.
  const DateTime now = now_dt();
  for (const auto &r : n->references) {
    // The comparison is exact: inverse references and subtypes of HasProperty are passed over, so
    // properties attached that way are not sent.
    if (!r.forward || !(r.type == ns0_id(ns0::HasProperty))) continue;
    Node *p = space_->find(r.target);
    if (!p) continue;
    const std::string &name = p->browse_name->name;
    // A field that was never written is sent as a null Variant instead of being left out.
    Variant v = p->value.get().value.value_or(Variant{});
    // EventId, Time and ReceiveTime are replaced at every trigger, whatever the application wrote.
    // The source fields are filled only while null, and since the result is stored below, a
    // SourceName defaulted to "Server" at the first trigger is found already set at the second.
    if (name == "EventId") v = Variant::scalar(random_bytes(16));
    else if (name == "Time" || name == "ReceiveTime") v = Variant::scalar(now);
    else if (name == "SourceNode" && v.is_null()) v = Variant::scalar(ns0_id(ns0::Server));
    else if (name == "SourceName" && v.is_null()) v = Variant::scalar(std::string("Server"));
    // Copied here because the next line moves v into the list.
    p->value.mut().value = v;  // the node shows what was sent
    fields.emplace_back(name, std::move(v));
  }
  if (event_sink_) event_sink_(ns0_id(ns0::Server), fields);
  // The where clauses' OfType and the select clauses of a subtype ask
  // the type tree about the event's type.
  const NodeId type = space_->type_definition(*n);
  // The lambda refers to the local type, so the engine may use it only during this call. The
  // fields are copied, so the list the sink saw is not changed.
  impl_->subs->trigger_event(ns0_id(ns0::Server), EventFields(fields.begin(), fields.end()),
                             [&](const NodeId &t) { return space_->is_subtype_of(type, t); });
  return status::Good;
}

std::size_t Server::session_count() const {
  // lock_ is not mutable, so a const method has to cast to take it. The lock is needed because the
  // server thread may be changing the sessions meanwhile.
  std::lock_guard g(const_cast<std::recursive_mutex &>(lock_));
  return impl_->sessions.size();
}

std::size_t Server::connection_count() const {
  std::lock_guard g(const_cast<std::recursive_mutex &>(lock_));
  return impl_->connections.size();
}

}  // namespace vb::ua
