// The address space: nodes with their attributes and references, the part of
// namespace 0 a standard client expects, the application's namespace 1, and
// the queries the view and attribute services need (browse, path lookup,
// attribute read, subtype tests). It holds no lock: the server serialises
// every access.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/pointer_table.h"
#include "opcua/ua_services.h"

namespace vb::ua {

// Well-known ids of namespace 0.
namespace ns0 {
inline constexpr uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6,
                          UInt32 = 7, Int64 = 8, UInt64 = 9, Float = 10, Double = 11,
                          String = 12, DateTime = 13, Guid = 14, ByteString = 15,
                          XmlElement = 16, NodeId = 17, ExpandedNodeId = 18, StatusCode = 19,
                          QualifiedName = 20, LocalizedText = 21, Structure = 22, DataValue = 23,
                          BaseDataType = 24, DiagnosticInfo = 25, Number = 26, Integer = 27,
                          UInteger = 28, Enumeration = 29, Image = 30;
inline constexpr uint32_t References = 31, NonHierarchicalReferences = 32,
                          HierarchicalReferences = 33, HasChild = 34, Organizes = 35,
                          HasEventSource = 36, HasModellingRule = 37, HasEncoding = 38,
                          HasDescription = 39, HasTypeDefinition = 40, GeneratesEvent = 41,
                          Aggregates = 44, HasSubtype = 45, HasProperty = 46, HasComponent = 47,
                          HasNotifier = 48, HasOrderedComponent = 49;
inline constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                          BaseDataVariableType = 63, PropertyType = 68, DataTypeDescriptionType = 69,
                          DataTypeDictionaryType = 72, DataTypeSystemType = 75,
                          DataTypeEncodingType = 76, ModellingRuleType = 77, Mandatory = 78,
                          Optional = 80, ServerType = 2004, ServerStatusType = 2138,
                          BaseEventType = 2041, ServerCapabilitiesType = 2013,
                          ServerDiagnosticsType = 2020, SessionsDiagnosticsSummaryType = 2026,
                          VendorServerInfoType = 2033, ServerRedundancyType = 2034,
                          OperationLimitsType = 11564, BuildInfoType = 3051,
                          ServerDiagnosticsSummaryType = 2150,
                          SubscriptionDiagnosticsArrayType = 2171,
                          SessionDiagnosticsArrayType = 2196,
                          SessionSecurityDiagnosticsArrayType = 2243;
// BaseEventType's mandatory properties.
namespace base_event {
inline constexpr uint32_t EventId = 2042, EventType = 2043, SourceNode = 2044, SourceName = 2045,
                          Time = 2046, ReceiveTime = 2047, Message = 2050, Severity = 2051;
}  // namespace base_event
inline constexpr uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87,
                          ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                          ReferenceTypesFolder = 91;
inline constexpr uint32_t Argument = 296, EnumValueType = 7594, ServerStatusDataType = 862,
                          BuildInfo = 338, ServerState = 852, UtcTime = 294, LocaleId = 295,
                          Duration = 290, RedundancySupport = 851, SignedSoftwareCertificate = 344,
                          ServerDiagnosticsSummaryDataType = 859, SessionDiagnosticsDataType = 865,
                          SessionSecurityDiagnosticsDataType = 868,
                          SubscriptionDiagnosticsDataType = 874;
inline constexpr uint32_t Server = 2253, Server_ServerArray = 2254, Server_NamespaceArray = 2255,
                          Server_ServerStatus = 2256, Server_ServerStatus_StartTime = 2257,
                          Server_ServerStatus_CurrentTime = 2258, Server_ServerStatus_State = 2259,
                          Server_ServerStatus_BuildInfo = 2260,
                          Server_ServerStatus_BuildInfo_ProductName = 2261,
                          Server_ServerStatus_BuildInfo_ProductUri = 2262,
                          Server_ServerStatus_BuildInfo_ManufacturerName = 2263,
                          Server_ServerStatus_BuildInfo_SoftwareVersion = 2264,
                          Server_ServerStatus_BuildInfo_BuildNumber = 2265,
                          Server_ServerStatus_BuildInfo_BuildDate = 2266,
                          Server_ServerStatus_SecondsTillShutdown = 2992,
                          Server_ServerStatus_ShutdownReason = 2993,
                          Server_ServiceLevel = 2267, Server_Auditing = 2994;
inline constexpr uint32_t Server_ServerCapabilities = 2268,
                          Server_ServerCapabilities_ServerProfileArray = 2269,
                          Server_ServerCapabilities_LocaleIdArray = 2271,
                          Server_ServerCapabilities_MinSupportedSampleRate = 2272,
                          Server_ServerCapabilities_MaxBrowseContinuationPoints = 2735,
                          Server_ServerCapabilities_MaxQueryContinuationPoints = 2736,
                          Server_ServerCapabilities_MaxHistoryContinuationPoints = 2737,
                          Server_ServerCapabilities_SoftwareCertificates = 3704,
                          Server_ServerCapabilities_ModellingRules = 2996,
                          Server_ServerCapabilities_AggregateFunctions = 2997,
                          Server_ServerCapabilities_OperationLimits = 11704;
// The children of Server.ServerCapabilities.OperationLimits.
namespace operation_limits {
inline constexpr uint32_t MaxNodesPerRead = 11705, MaxNodesPerHistoryReadData = 12165,
                          MaxNodesPerHistoryReadEvents = 12166, MaxNodesPerWrite = 11707,
                          MaxNodesPerHistoryUpdateData = 12167,
                          MaxNodesPerHistoryUpdateEvents = 12168, MaxNodesPerMethodCall = 11709,
                          MaxNodesPerBrowse = 11710, MaxNodesPerRegisterNodes = 11711,
                          MaxNodesPerTranslateBrowsePathsToNodeIds = 11712,
                          MaxNodesPerNodeManagement = 11713, MaxMonitoredItemsPerCall = 11714;
}  // namespace operation_limits
inline constexpr uint32_t Server_ServerDiagnostics = 2274,
                          Server_ServerDiagnostics_ServerDiagnosticsSummary = 2275,
                          Server_ServerDiagnostics_SubscriptionDiagnosticsArray = 2290,
                          Server_ServerDiagnostics_SessionsDiagnosticsSummary = 3706,
                          Server_ServerDiagnostics_EnabledFlag = 2294;
// The arrays below Server.ServerDiagnostics.SessionsDiagnosticsSummary.
inline constexpr uint32_t SessionsDiagnosticsSummary_SessionDiagnosticsArray = 3707,
                          SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray = 3708;
// The counters below Server.ServerDiagnostics.ServerDiagnosticsSummary.
namespace diagnostics_summary {
inline constexpr uint32_t ServerViewCount = 2276, CurrentSessionCount = 2277,
                          CumulatedSessionCount = 2278, SecurityRejectedSessionCount = 2279,
                          RejectedSessionCount = 3705, SessionTimeoutCount = 2281,
                          SessionAbortCount = 2282, PublishingIntervalCount = 2284,
                          CurrentSubscriptionCount = 2285, CumulatedSubscriptionCount = 2286,
                          SecurityRejectedRequestsCount = 2287, RejectedRequestsCount = 2288;
}  // namespace diagnostics_summary
inline constexpr uint32_t Server_VendorServerInfo = 2295, Server_ServerRedundancy = 2296,
                          Server_ServerRedundancy_RedundancySupport = 3709;
}  // namespace ns0

inline NodeId ns0_id(uint32_t id) { return NodeId::numeric(0, id); }

// A field every event carries: BaseEventType's property (its node id),
// browse name (namespace 0) and data type.
struct EventFieldType {
  uint32_t id;
  std::string_view name;
  uint32_t data_type;
};
std::span<const EventFieldType> base_event_fields();

// The limits Server.ServerCapabilities shows clients, 0 meaning none.
struct ServerLimits {
  double min_supported_sample_rate_ms = 0;  // the shortest sampling interval granted
  uint16_t max_browse_continuation_points = 0;  // per session
  uint16_t max_query_continuation_points = 0;
  uint16_t max_history_continuation_points = 0;
  // OperationLimits: the most operations one request may carry.
  uint32_t max_nodes_per_read = 0;
  uint32_t max_nodes_per_history_read_data = 0;
  uint32_t max_nodes_per_history_read_events = 0;
  uint32_t max_nodes_per_write = 0;
  uint32_t max_nodes_per_history_update_data = 0;
  uint32_t max_nodes_per_history_update_events = 0;
  uint32_t max_nodes_per_method_call = 0;
  uint32_t max_nodes_per_browse = 0;
  uint32_t max_nodes_per_register_nodes = 0;
  uint32_t max_nodes_per_translate_browse_paths = 0;
  uint32_t max_nodes_per_node_management = 0;
  uint32_t max_monitored_items_per_call = 0;
};

struct SessionInfo;  // ua_server.h

// A variable whose value comes from the application. read fills the
// DataValue (value, status, source time stamp); write receives the new
// value. Both run on the server thread under the server lock. prefetch,
// when set, is a hint given a little ahead of a read in a batch: it may
// fetch into the cache the memory of context that read will use, and does
// nothing else (a prefetch never faults, whatever the address).
struct DataSource {
  std::function<StatusCode(const SessionInfo &session, const NodeId &node, void *context,
                           DataValue &out)>
      read;
  std::function<StatusCode(const SessionInfo &session, const NodeId &node, void *context,
                           const DataValue &in)>
      write;
  void (*prefetch)(const void *context) = nullptr;
};

// A method's handler: it runs on the server thread without the server lock
// (it may take as long as it needs and call back into the server).
using MethodHandler =
    std::function<StatusCode(const SessionInfo &session, const NodeId &object,
                             const NodeId &method, void *context,
                             const std::vector<Variant> &input, std::vector<Variant> &output)>;

// Called by a method handler during its call, on the server thread: the text
// that explains the Bad status it returns. A client that asks for
// operation-level diagnostics (the request header's returnDiagnostics:
// 0x40 the localized text, 0x80 the additional info) finds it in the
// CallResponse's diagnosticInfos, the localized text as an index into the
// response header's stringTable. Outside a call, and after a Good status,
// the text is dropped.
void set_method_status_text(std::string text);

// A reference's type: every reference type is a numeric node of namespace
// 0, so the id alone is kept (a large address space holds several
// references per node).
class ReferenceType {
 public:
  ReferenceType() = default;
  ReferenceType(const NodeId &n)  // NOLINT: a node id converts implicitly
      : id_(n.namespace_index() == 0 && n.type() == vb::NodeIdType::numeric ? n.numeric_id() : 0) {}
  operator NodeId() const { return NodeId::numeric(0, id_); }  // NOLINT
  uint32_t id() const { return id_; }
  bool operator==(const ReferenceType &) const = default;
  friend bool operator==(const ReferenceType &a, const NodeId &b) { return NodeId(a) == b; }

 private:
  uint32_t id_ = 0;
};

struct Reference {
  Reference() = default;
  Reference(ReferenceType t, NodeId to, bool fwd = true) : target(std::move(to)), type(t), forward(fwd) {}
  NodeId target;  // first: the record packs to 24 bytes
  ReferenceType type;
  bool forward = true;
  bool operator==(const Reference &) const = default;
};

// An attribute value that many nodes share (every tag variable of a device
// has the same data type, access level and value rank; the tags of one
// template the same names on every device): held once, the address space
// pooling equal values as nodes are added. It reads as the value itself
// (T{} when none was set); mut() gives the node a copy of its own to
// change (for a node being built; a node in the space changes its
// variable attributes through AddressSpace::set_variable, which pools them).
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT: set as the value itself
  Shared &operator=(T v) {
    p_ = std::make_shared<T>(std::move(v));
    return *this;
  }
  const T &get() const { return p_ ? *p_ : empty(); }
  operator const T &() const { return get(); }  // NOLINT
  const T *operator->() const { return &get(); }
  T &mut() {
    if (!p_ || p_.use_count() > 1) p_ = std::make_shared<T>(get());
    return *p_;
  }
  bool operator==(const Shared &o) const { return get() == o.get(); }
  friend bool operator==(const Shared &a, const T &b) { return a.get() == b; }
  const std::shared_ptr<T> &held() const { return p_; }
  void hold(std::shared_ptr<T> p) { p_ = std::move(p); }

 private:
  static const T &empty() {
    static const T e{};
    return e;
  }
  std::shared_ptr<T> p_;
};

// A variable's attributes beside its value.
struct VariableAttributes {
  NodeId data_type;
  std::vector<uint32_t> array_dimensions;
  double minimum_sampling_interval = 0;
  int32_t value_rank = -1;
  uint8_t access_level = access::current_read;
  bool historizing = false;
  bool operator==(const VariableAttributes &) const = default;
};

// A value held by the node alone, allocated only once it is set: a
// variable served by a data source keeps none. A node may instead borrow a
// value that the address space holds once for many nodes (share_value):
// reads see it, and mut() or an assignment gives the node a copy of its own
// first. A copy of a box always owns its value.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  ~Boxed() { reset(); }
  Boxed(const Boxed &o) : bits_(o.ptr() ? owning(new T(*o.ptr())) : 0) {}
  Boxed(Boxed &&o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  Boxed &operator=(const Boxed &o) {
    if (this != &o) {
      Boxed c(o);
      std::swap(bits_, c.bits_);
    }
    return *this;
  }
  Boxed &operator=(Boxed &&o) noexcept {
    if (this != &o) {
      reset();
      bits_ = std::exchange(o.bits_, 0);
    }
    return *this;
  }
  Boxed &operator=(T v) {
    if (owned())
      *ptr() = std::move(v);
    else
      own(new T(std::move(v)));
    return *this;
  }
  const T &get() const { return ptr() ? *ptr() : empty(); }
  T &mut() {
    if (!owned()) own(new T(get()));
    return *ptr();
  }
  void reset() {
    if (owned()) delete ptr();
    bits_ = 0;
  }
  // Reads `shared` from now on; it must outlive the box (or its next change).
  void borrow(const T *shared) {
    reset();
    bits_ = reinterpret_cast<uintptr_t>(shared) | kBorrowed;
  }
  bool borrowed() const { return (bits_ & kBorrowed) != 0; }

 private:
  static constexpr uintptr_t kBorrowed = 1;  // a T is aligned, so the low bit is free
  static_assert(alignof(T) > 1);
  static uintptr_t owning(T *p) { return reinterpret_cast<uintptr_t>(p); }
  T *ptr() const { return reinterpret_cast<T *>(bits_ & ~kBorrowed); }
  bool owned() const { return bits_ != 0 && !borrowed(); }
  void own(T *p) {
    reset();
    bits_ = owning(p);
  }
  static const T &empty() {
    static const T e{};
    return e;
  }
  uintptr_t bits_ = 0;
};

// A node's references, boxed: a node without any keeps no list, and nodes
// with equal short lists (every tag variable of a device's folder has the
// same two: the folder's Organizes and its type) borrow one list that the
// address space holds once (compact). Reads see the list; a change gives
// the node a list of its own first.
class ReferenceList : public Boxed<std::vector<Reference>> {
 public:
  using Boxed::Boxed;
  using Boxed::operator=;
  using const_iterator = std::vector<Reference>::const_iterator;
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const Reference &back() const { return get().back(); }
  void push_back(Reference r) { mut().push_back(std::move(r)); }
  bool operator==(const std::vector<Reference> &v) const { return get() == v; }
};

// The attributes of every node class in one record. Shared attributes are
// pooled by the address space; the value of a variable is boxed.
struct Node {
  NodeId id;
  NodeClass node_class = NodeClass::unspecified;
  uint32_t write_mask = 0;
  Shared<QualifiedName> browse_name;
  Shared<LocalizedText> display_name;
  Shared<LocalizedText> description;
  ReferenceList references;
  void *context = nullptr;

  // Variable, VariableType
  Boxed<DataValue> value;  // the stored value when there is no data source
  Shared<VariableAttributes> variable;
  // Object, View
  uint8_t event_notifier = 0;
  bool contains_no_loops = false;
  // Method
  bool executable = true;
  // ObjectType, VariableType, ReferenceType, DataType
  bool is_abstract = false;
  // ReferenceType
  bool symmetric = false;
  std::shared_ptr<DataSource> data_source;
  std::shared_ptr<MethodHandler> method;
  // ReferenceType only, so kept out of line.
  std::shared_ptr<const LocalizedText> inverse_name;
};

class AddressSpace {
 public:
  // namespace_uris[0] is "http://opcfoundation.org/UA/"; [1] the application's.
  explicit AddressSpace(std::string application_namespace_uri);

  const std::vector<std::string> &namespaces() const { return namespaces_; }

  // Adds a node below parent by a reference of reference_type (forward from
  // the parent; no parent reference when parent is null), with a
  // HasTypeDefinition to type_definition when that is not null (an
  // ObjectType for an object, a VariableType for a variable). References
  // already on the node are kept and mirrored onto targets in the space.
  // A numeric id 0 (in any namespace) asks for a new numeric id in that
  // namespace: the allocator skips every id in use or reserved.
  // BadNodeClassInvalid, BadNodeIdExists, BadParentNodeIdInvalid,
  // BadReferenceTypeIdInvalid or BadTypeDefinitionInvalid on refusal;
  // out_id receives the id.
  StatusCode add_node(Node node, const NodeId &parent, const NodeId &reference_type,
                      const NodeId &type_definition, NodeId *out_id = nullptr);
  // A reference and its inverse. BadSourceNodeIdInvalid/BadTargetNodeIdInvalid
  // when either end is missing, BadReferenceTypeIdInvalid when the type is
  // no ReferenceType; Good when it already exists.
  StatusCode add_reference(const NodeId &source, const NodeId &reference_type,
                           const NodeId &target, bool forward = true);
  // Numeric ids the allocator must never hand out (for nodes added later
  // with those ids).
  void reserve_id(const NodeId &id);
  // Once the space is built: equal short reference lists held once, the
  // slack of the others given back.
  void compact();
  // Replaces the variable attributes of a node in the space, pooled.
  void set_variable(Node &node, VariableAttributes attributes);

  Node *find(const NodeId &id);
  const Node *find(const NodeId &id) const;
  // The node of each id (out[i] for *ids[i], nullptr when absent), as
  // find gives them: a batch's lookups fetch their slots, nodes and ids in
  // turn, so that their cache misses overlap instead of following each
  // other.
  void find_all(std::span<const NodeId *const> ids, std::span<Node *> out);
  // Hints for a batch of reads of found nodes, given a few nodes ahead:
  // fetch the node whole, then (once it has come) its variable attributes
  // and what its data source reads. Nothing for nullptr.
  static void prefetch_node(const Node *n) noexcept;
  static void prefetch_node_body(const Node *n) noexcept;

  // type equals super or reaches it by HasSubtype, inverse direction.
  bool is_subtype_of(const NodeId &type, const NodeId &super) const;
  // The target of the node's HasTypeDefinition, or null.
  NodeId type_definition(const Node &node) const;

  // The references of one browse description, filtered by direction,
  // reference type (with subtypes when asked) and node class mask; each
  // described per result mask. BadNodeIdUnknown, BadReferenceTypeIdInvalid,
  // BadBrowseDirectionInvalid in the status.
  StatusCode browse(const BrowseDescription &d, std::vector<ReferenceDescription> &out) const;
  BrowsePathResult translate(const BrowsePath &path) const;

  // Any attribute of the node's class. Value is the stored value (the
  // server reads data sources itself); UserAccessLevel and UserExecutable
  // are the node's own, which the server replaces by the session's.
  // BadAttributeIdInvalid when the node class lacks the attribute.
  StatusCode read_attribute(const Node &node, AttributeId attr, Variant &out) const;

  // The ServerStatus fields (BuildInfo's children too) and NamespaceArray
  // are refreshed by the server.
  void set_server_status(const ServerStatusDataType &s);
  // Server.ServerCapabilities and its OperationLimits; the server writes
  // them once from its configuration.
  void set_server_limits(const ServerLimits &l);
  // ServerDiagnosticsSummary's RejectedSessionCount and
  // SecurityRejectedSessionCount, the counters the server keeps.
  void set_session_rejections(uint32_t rejected, uint32_t security_rejected);

  std::size_t size() const { return nodes_.size(); }

  // Makes the node's stored value one that the space holds once for every
  // node given an equal value this way (an enumeration's EnumValues, equal
  // on every device of a template), so that such nodes keep no copy of
  // their own. Values are told apart by their encoding.
  void share_value(Node &n);

 private:
  void build_namespace0();
  NodeId allocate(uint16_t ns);
  // Stores a node as it is, without checks or references.
  Node &insert(Node node);
  // The reference on source and, when the target is in the space, its
  // inverse on the target; nothing when source already holds it.
  // fresh: the source is a node just added, so neither end can hold the
  // reference yet.
  void link(Node &source, const NodeId &reference_type, const NodeId &target, bool forward,
            bool fresh = false);
  // A reference of type `type` is one of `wanted` (null: any).
  bool reference_matches(const NodeId &type, const NodeId &wanted, bool include_subtypes) const;
  void set_value(uint32_t ns0_node, Variant value);

  std::vector<std::string> namespaces_;
  // The nodes, looked up by their own id (no second copy of it as a key).
  // Nodes are never removed.
  class NodeTable {
   public:
    Node *find(const NodeId &id) const { return table_.find(id); }
    void find_all(std::span<const NodeId *const> ids, std::span<Node *> out) const;
    // Takes the node; the node already held under its id (the new one
    // dropped) when there is one.
    Node &insert(std::unique_ptr<Node> node);
    std::size_t size() const { return owned_.size(); }
    const std::vector<std::unique_ptr<Node>> &all() const { return owned_; }
    // Gives back the slack of the list of nodes.
    void shrink() { owned_.shrink_to_fit(); }

   private:
    struct IdOf {
      const NodeId &operator()(const Node &n) const { return n.id; }
    };
    struct IdHash {
      std::size_t operator()(const NodeId &id) const { return id.hash(); }
    };
    vb::pointer_table<Node, IdOf, IdHash> table_;
    std::vector<std::unique_ptr<Node>> owned_;
  };
  // The values that nodes borrow (share_value), by their encoding: before
  // the nodes, so that they outlive them.
  std::unordered_map<std::string, std::unique_ptr<const DataValue>> shared_values_;
  // The reference lists that nodes borrow (compact), by their hash.
  std::unordered_map<std::size_t, std::vector<std::unique_ptr<const std::vector<Reference>>>> shared_references_;
  NodeTable nodes_;
  // The shared attribute values of the nodes, one of each.
  template <class T>
  struct Pool {
    struct Hash {
      std::size_t operator()(const std::shared_ptr<T> &p) const;
    };
    struct Eq {
      bool operator()(const std::shared_ptr<T> &a, const std::shared_ptr<T> &b) const { return *a == *b; }
    };
    std::unordered_set<std::shared_ptr<T>, Hash, Eq> values;
    void intern(Shared<T> &s);
  };
  Pool<QualifiedName> names_;
  Pool<LocalizedText> texts_;
  Pool<VariableAttributes> variables_;
  std::unordered_set<NodeId> reserved_;
  std::unordered_map<uint16_t, uint32_t> next_id_;  // per namespace, from 50000
};

}  // namespace vb::ua
