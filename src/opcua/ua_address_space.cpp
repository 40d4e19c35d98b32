/*
 * Keeps the nodes of an OPC UA server in one table and answers browse, path and attribute requests
 * from it. The constructor fills in the standard nodes from the constant tables below and then
 * writes their first values. add_node and add_reference check their arguments and leave the wiring
 * to link, which also stores the opposite reference on a target that exists; browse, translate and
 * is_subtype_of walk those lists. Equal names, texts, attribute sets, values and short reference
 * lists can be held once in stores of the space, so a node may point at data it does not own.
 */
#include "opcua/ua_address_space.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace vb::ua {

namespace {

// Numbering starts here separately in each namespace: the first node added to namespace 1 without
// an id becomes 50000, the next 50001, with ids in use or reserved skipped by allocate.
constexpr uint32_t kFirstAllocatedId = 50000;

// Browse name and display name get the same text, the latter with an empty locale. Attributes that
// depend on the node class are left for the caller to fill in before the node is inserted.
Node make_node(uint32_t id, NodeClass node_class, std::string_view name) {
  Node n;
  n.id = ns0_id(id);
  n.node_class = node_class;
  n.browse_name = QualifiedName{0, std::string(name)};
  n.display_name = LocalizedText{"", std::string(name)};
  return n;
}

// One reference type of namespace 0. The super id becomes a HasSubtype reference from the parent,
// and an empty inverse_name leaves the node without an inverse name.
struct ReferenceTypeRow {
  uint32_t id;
  std::string_view name;
  uint32_t super;  // 0: the root
  bool is_abstract;
  bool symmetric;
  std::string_view inverse_name;
};

// Parents come before their subtypes.
constexpr ReferenceTypeRow kReferenceTypes[] = {
    {ns0::References, "References", 0, true, true, ""},
    {ns0::HierarchicalReferences, "HierarchicalReferences", ns0::References, true, false,
     "InverseHierarchicalReferences"},
    {ns0::NonHierarchicalReferences, "NonHierarchicalReferences", ns0::References, true, true, ""},
    {ns0::HasChild, "HasChild", ns0::HierarchicalReferences, true, false, "ChildOf"},
    {ns0::Organizes, "Organizes", ns0::HierarchicalReferences, false, false, "OrganizedBy"},
    {ns0::HasEventSource, "HasEventSource", ns0::HierarchicalReferences, false, false,
     "EventSourceOf"},
    {ns0::HasNotifier, "HasNotifier", ns0::HasEventSource, false, false, "NotifierOf"},
    {ns0::Aggregates, "Aggregates", ns0::HasChild, true, false, "AggregatedBy"},
    {ns0::HasSubtype, "HasSubtype", ns0::HasChild, false, false, "SubtypeOf"},
    {ns0::HasProperty, "HasProperty", ns0::Aggregates, false, false, "PropertyOf"},
    {ns0::HasComponent, "HasComponent", ns0::Aggregates, false, false, "ComponentOf"},
    {ns0::HasOrderedComponent, "HasOrderedComponent", ns0::HasComponent, false, false,
     "OrderedComponentOf"},
    {ns0::HasModellingRule, "HasModellingRule", ns0::NonHierarchicalReferences, false, false,
     "ModellingRuleOf"},
    {ns0::HasEncoding, "HasEncoding", ns0::NonHierarchicalReferences, false, false, "EncodingOf"},
    {ns0::HasDescription, "HasDescription", ns0::NonHierarchicalReferences, false, false,
     "DescriptionOf"},
    {ns0::HasTypeDefinition, "HasTypeDefinition", ns0::NonHierarchicalReferences, false, false,
     "TypeDefinitionOf"},
    {ns0::GeneratesEvent, "GeneratesEvent", ns0::NonHierarchicalReferences, false, false,
     "GeneratedBy"},
};

// One object, variable or data type. Parents must stand above their subtypes in each table,
// because add_node refuses a node whose parent is not there yet and build_namespace0 does not look
// at the result. FolderType, for example, has to precede OperationLimitsType.
struct TypeRow {
  uint32_t id;
  std::string_view name;
  uint32_t super;  // 0: the root, organised by the type folder
  bool is_abstract = false;
  // Variable types only.
  uint32_t data_type = ns0::BaseDataType;
  int32_t value_rank = -2;  // any
};

constexpr TypeRow kObjectTypes[] = {
    {ns0::BaseObjectType, "BaseObjectType", 0},
    {ns0::FolderType, "FolderType", ns0::BaseObjectType},
    {ns0::ServerType, "ServerType", ns0::BaseObjectType},
    {ns0::ModellingRuleType, "ModellingRuleType", ns0::BaseObjectType},
    {ns0::BaseEventType, "BaseEventType", ns0::BaseObjectType, true},
    {ns0::DataTypeEncodingType, "DataTypeEncodingType", ns0::BaseObjectType},
    {ns0::ServerCapabilitiesType, "ServerCapabilitiesType", ns0::BaseObjectType},
    {ns0::OperationLimitsType, "OperationLimitsType", ns0::FolderType},
    {ns0::ServerDiagnosticsType, "ServerDiagnosticsType", ns0::BaseObjectType},
    {ns0::SessionsDiagnosticsSummaryType, "SessionsDiagnosticsSummaryType", ns0::BaseObjectType},
    {ns0::VendorServerInfoType, "VendorServerInfoType", ns0::BaseObjectType},
    {ns0::ServerRedundancyType, "ServerRedundancyType", ns0::BaseObjectType},
};

// A rank of -1 is a scalar and 1 a one-dimensional array. The data types named here are added
// later than these rows, which works because a variable type stores just the id of its data type
// and nothing looks it up.
constexpr TypeRow kVariableTypes[] = {
    {ns0::BaseVariableType, "BaseVariableType", 0, true},
    {ns0::BaseDataVariableType, "BaseDataVariableType", ns0::BaseVariableType},
    {ns0::PropertyType, "PropertyType", ns0::BaseVariableType},
    {ns0::ServerStatusType, "ServerStatusType", ns0::BaseDataVariableType, false,
     ns0::ServerStatusDataType, -1},
    {ns0::BuildInfoType, "BuildInfoType", ns0::BaseDataVariableType, false, ns0::BuildInfo, -1},
    {ns0::ServerDiagnosticsSummaryType, "ServerDiagnosticsSummaryType", ns0::BaseDataVariableType,
     false, ns0::ServerDiagnosticsSummaryDataType, -1},
    {ns0::SubscriptionDiagnosticsArrayType, "SubscriptionDiagnosticsArrayType",
     ns0::BaseDataVariableType, false, ns0::SubscriptionDiagnosticsDataType, 1},
    {ns0::SessionDiagnosticsArrayType, "SessionDiagnosticsArrayType", ns0::BaseDataVariableType,
     false, ns0::SessionDiagnosticsDataType, 1},
    {ns0::SessionSecurityDiagnosticsArrayType, "SessionSecurityDiagnosticsArrayType",
     ns0::BaseDataVariableType, false, ns0::SessionSecurityDiagnosticsDataType, 1},
};

// Subtypes follow their parents through several levels here: Duration needs Double, which needs
// Number, which needs BaseDataType. Moving a row above its parent would drop it from the address
// space without a message.
constexpr TypeRow kDataTypes[] = {
    {ns0::BaseDataType, "BaseDataType", 0, true},
    {ns0::Boolean, "Boolean", ns0::BaseDataType},
    {ns0::Number, "Number", ns0::BaseDataType, true},
    {ns0::Integer, "Integer", ns0::Number, true},
    {ns0::SByte, "SByte", ns0::Integer},
    {ns0::Int16, "Int16", ns0::Integer},
    {ns0::Int32, "Int32", ns0::Integer},
    {ns0::Int64, "Int64", ns0::Integer},
    {ns0::UInteger, "UInteger", ns0::Number, true},
    {ns0::Byte, "Byte", ns0::UInteger},
    {ns0::UInt16, "UInt16", ns0::UInteger},
    {ns0::UInt32, "UInt32", ns0::UInteger},
    {ns0::UInt64, "UInt64", ns0::UInteger},
    {ns0::Float, "Float", ns0::Number},
    {ns0::Double, "Double", ns0::Number},
    {ns0::Duration, "Duration", ns0::Double},
    {ns0::String, "String", ns0::BaseDataType},
    {ns0::LocaleId, "LocaleId", ns0::String},
    {ns0::DateTime, "DateTime", ns0::BaseDataType},
    {ns0::UtcTime, "UtcTime", ns0::DateTime},
    {ns0::Guid, "Guid", ns0::BaseDataType},
    {ns0::ByteString, "ByteString", ns0::BaseDataType},
    {ns0::Image, "Image", ns0::ByteString, true},
    {ns0::XmlElement, "XmlElement", ns0::BaseDataType},
    {ns0::NodeId, "NodeId", ns0::BaseDataType},
    {ns0::ExpandedNodeId, "ExpandedNodeId", ns0::BaseDataType},
    {ns0::StatusCode, "StatusCode", ns0::BaseDataType},
    {ns0::QualifiedName, "QualifiedName", ns0::BaseDataType},
    {ns0::LocalizedText, "LocalizedText", ns0::BaseDataType},
    {ns0::Structure, "Structure", ns0::BaseDataType, true},
    {ns0::DataValue, "DataValue", ns0::BaseDataType},
    {ns0::DiagnosticInfo, "DiagnosticInfo", ns0::BaseDataType},
    {ns0::Enumeration, "Enumeration", ns0::BaseDataType, true},
    {ns0::Argument, "Argument", ns0::Structure},
    {ns0::EnumValueType, "EnumValueType", ns0::Structure},
    {ns0::ServerStatusDataType, "ServerStatusDataType", ns0::Structure},
    {ns0::BuildInfo, "BuildInfo", ns0::Structure},
    {ns0::SignedSoftwareCertificate, "SignedSoftwareCertificate", ns0::Structure},
    {ns0::ServerDiagnosticsSummaryDataType, "ServerDiagnosticsSummaryDataType", ns0::Structure},
    {ns0::SessionDiagnosticsDataType, "SessionDiagnosticsDataType", ns0::Structure},
    {ns0::SessionSecurityDiagnosticsDataType, "SessionSecurityDiagnosticsDataType", ns0::Structure},
    {ns0::SubscriptionDiagnosticsDataType, "SubscriptionDiagnosticsDataType", ns0::Structure},
    {ns0::ServerState, "ServerState", ns0::Enumeration},
    {ns0::RedundancySupport, "RedundancySupport", ns0::Enumeration},
};

namespace be = ns0::base_event;
// Serves two readers: build_namespace0 makes a property of BaseEventType from each row, and
// base_event_fields hands the same rows out. A field added here therefore appears in both.
constexpr EventFieldType kBaseEventFields[] = {
    {be::EventId, "EventId", ns0::ByteString},       {be::EventType, "EventType", ns0::NodeId},
    {be::SourceNode, "SourceNode", ns0::NodeId},     {be::SourceName, "SourceName", ns0::String},
    {be::Time, "Time", ns0::UtcTime},                {be::ReceiveTime, "ReceiveTime", ns0::UtcTime},
    {be::Message, "Message", ns0::LocalizedText},    {be::Severity, "Severity", ns0::UInt16},
};

// The String children of ServerStatus.BuildInfo (BuildDate is the sixth).
struct BuildInfoField {
  uint32_t id;
  std::string_view name;
  // A pointer to member, so that one loop can copy the strings: set_server_status reads
  // s.build_info.*field for each row and writes it to the node with that id.
  std::string BuildInfo::*field;
};
constexpr BuildInfoField kBuildInfoFields[] = {
    {ns0::Server_ServerStatus_BuildInfo_ProductUri, "ProductUri", &BuildInfo::product_uri},
    {ns0::Server_ServerStatus_BuildInfo_ManufacturerName, "ManufacturerName",
     &BuildInfo::manufacturer_name},
    {ns0::Server_ServerStatus_BuildInfo_ProductName, "ProductName", &BuildInfo::product_name},
    {ns0::Server_ServerStatus_BuildInfo_SoftwareVersion, "SoftwareVersion",
     &BuildInfo::software_version},
    {ns0::Server_ServerStatus_BuildInfo_BuildNumber, "BuildNumber", &BuildInfo::build_number},
};

// The UInt32 properties of ServerCapabilities.OperationLimits.
struct OperationLimit {
  uint32_t id;
  std::string_view name;
  // The member of ServerLimits that supplies the node's value. A new limit needs just a row in the
  // table below: the node is created and its value written by loops over the same rows.
  uint32_t ServerLimits::*field;
};
constexpr OperationLimit kOperationLimits[] = {
    {ns0::operation_limits::MaxNodesPerRead, "MaxNodesPerRead", &ServerLimits::max_nodes_per_read},
    {ns0::operation_limits::MaxNodesPerHistoryReadData, "MaxNodesPerHistoryReadData",
     &ServerLimits::max_nodes_per_history_read_data},
    {ns0::operation_limits::MaxNodesPerHistoryReadEvents, "MaxNodesPerHistoryReadEvents",
     &ServerLimits::max_nodes_per_history_read_events},
    {ns0::operation_limits::MaxNodesPerWrite, "MaxNodesPerWrite",
     &ServerLimits::max_nodes_per_write},
    {ns0::operation_limits::MaxNodesPerHistoryUpdateData, "MaxNodesPerHistoryUpdateData",
     &ServerLimits::max_nodes_per_history_update_data},
    {ns0::operation_limits::MaxNodesPerHistoryUpdateEvents, "MaxNodesPerHistoryUpdateEvents",
     &ServerLimits::max_nodes_per_history_update_events},
    {ns0::operation_limits::MaxNodesPerMethodCall, "MaxNodesPerMethodCall",
     &ServerLimits::max_nodes_per_method_call},
    {ns0::operation_limits::MaxNodesPerBrowse, "MaxNodesPerBrowse",
     &ServerLimits::max_nodes_per_browse},
    {ns0::operation_limits::MaxNodesPerRegisterNodes, "MaxNodesPerRegisterNodes",
     &ServerLimits::max_nodes_per_register_nodes},
    {ns0::operation_limits::MaxNodesPerTranslateBrowsePathsToNodeIds,
     "MaxNodesPerTranslateBrowsePathsToNodeIds",
     &ServerLimits::max_nodes_per_translate_browse_paths},
    {ns0::operation_limits::MaxNodesPerNodeManagement, "MaxNodesPerNodeManagement",
     &ServerLimits::max_nodes_per_node_management},
    {ns0::operation_limits::MaxMonitoredItemsPerCall, "MaxMonitoredItemsPerCall",
     &ServerLimits::max_monitored_items_per_call},
};

// The attribute's id is its bit position, so ids have to stay below 32; a wider shift would be
// undefined. read_attribute tests for that before it shifts an id that came from a caller.
constexpr uint32_t bit(AttributeId a) { return 1u << static_cast<uint32_t>(a); }

constexpr uint32_t bits(std::initializer_list<AttributeId> attrs) {
  uint32_t out = 0;
  for (AttributeId a : attrs) out |= bit(a);
  return out;
}

// The attributes each node class carries.
uint32_t class_attributes(NodeClass c) {
  using A = AttributeId;
  constexpr uint32_t common = bits({A::node_id, A::node_class, A::browse_name, A::display_name,
                                    A::description, A::write_mask, A::user_write_mask});
  // Shared by variables and variable types. The attributes about access, sampling and history
  // belong to variables alone and are added in that case below.
  constexpr uint32_t variable_like =
      bits({A::value, A::data_type, A::value_rank, A::array_dimensions});
  switch (c) {
    case NodeClass::object:
      return common | bit(A::event_notifier);
    case NodeClass::variable:
      return common | variable_like |
             bits({A::access_level, A::user_access_level, A::minimum_sampling_interval,
                   A::historizing, A::access_level_ex});
    case NodeClass::method:
      return common | bits({A::executable, A::user_executable});
    case NodeClass::object_type:
    case NodeClass::data_type:
      return common | bit(A::is_abstract);
    case NodeClass::variable_type:
      return common | variable_like | bit(A::is_abstract);
    case NodeClass::reference_type:
      return common | bits({A::is_abstract, A::symmetric, A::inverse_name});
    case NodeClass::view:
      return common | bits({A::contains_no_loops, A::event_notifier});
    case NodeClass::unspecified:
      break;
  }
  // An unspecified class, or a value outside the enumeration, carries no attributes, so
  // read_attribute refuses whatever is asked of such a node.
  return 0;
}

// Accepts null, so the result of find can be passed straight in and an unknown id simply fails the
// test.
bool is_class(const Node *n, NodeClass c) { return n != nullptr && n->node_class == c; }

// Reference types live in namespace 0 with numeric ids (a Reference keeps
// only that number).
bool is_reference_type(const Node *n) {
  return is_class(n, NodeClass::reference_type) && n->id.namespace_index() == 0 &&
         n->id.type() == NodeIdType::numeric;
}

}  // namespace

// The span points at a constant with static storage, so it stays valid for as long as the program
// runs.
std::span<const EventFieldType> base_event_fields() { return kBaseEventFields; }

// A URI's position in the list is its namespace index: 0 is the OPC UA namespace, 1 the
// application's. The list has to be filled before build_namespace0 runs, which reads
// namespaces_[1] for ServerArray and publishes the whole list as NamespaceArray.
AddressSpace::AddressSpace(std::string application_namespace_uri)
    : namespaces_{"http://opcfoundation.org/UA/", std::move(application_namespace_uri)} {
  build_namespace0();
}

namespace {

// Folds v into the running hash h. The result depends on the order of the calls, so two strings
// swapped between locale and text generally hash differently.
std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }
std::size_t value_hash(const QualifiedName &q) { return mix(q.namespace_index, std::hash<std::string>{}(q.name)); }
std::size_t value_hash(const LocalizedText &t) {
  return mix(std::hash<std::string>{}(t.locale), std::hash<std::string>{}(t.text));
}
// Whatever is hashed here must also count in the equality of two attribute sets; otherwise equal
// sets could land in different places of the pool and would not be shared.
std::size_t value_hash(const VariableAttributes &a) {
  std::size_t h = mix(a.data_type.hash(), std::hash<int32_t>{}(a.value_rank));
  // Bit 0x100 carries the historizing flag next to the access level: level 1 gives 0x001 without
  // history and 0x101 with it.
  h = mix(h, std::hash<uint32_t>{}(a.access_level | (a.historizing ? 0x100u : 0u)));
  h = mix(h, std::hash<double>{}(a.minimum_sampling_interval));
  for (uint32_t d : a.array_dimensions) h = mix(h, d);
  return h;
}

}  // namespace

// Hashes the object and not the pointer, which is what lets a new object find an equal older one.
// For the same reason an object must not change its content while it is in the pool.
template <class T>
std::size_t AddressSpace::Pool<T>::Hash::operator()(const std::shared_ptr<T> &p) const {
  return value_hash(*p);
}

// Replaces the value held by s with an equal one from the pool if there is one; otherwise the
// value of s becomes the pooled one for those that follow. A holder with nothing in it is left
// alone, so defaults take no room in the pool.
template <class T>
void AddressSpace::Pool<T>::intern(Shared<T> &s) {
  if (!s.held()) return;
  auto [it, added] = values.insert(s.held());
  if (!added) s.hold(*it);
}

// Interns the shareable parts first, since the node is moved into the table afterwards. If the id
// is already present, the node in the table is returned and the new one is discarded, so callers
// that must tell the two apart have to look the id up beforehand, as add_node does.
Node &AddressSpace::insert(Node node) {
  names_.intern(node.browse_name);
  texts_.intern(node.display_name);
  texts_.intern(node.description);
  variables_.intern(node.variable);
  return nodes_.insert(std::make_unique<Node>(std::move(node)));
}

// Looks up many ids at once in passes over the whole batch, so that the memory fetches of
// different ids overlap instead of being waited for one by one. out[i] belongs to ids[i] and is
// null for an id without a node. If the spans differ in length, the shorter one counts and further
// entries of out stay untouched.
void AddressSpace::NodeTable::find_all(std::span<const NodeId *const> ids, std::span<Node *> out) const {
  const std::size_t n = std::min(ids.size(), out.size());
  std::vector<uint64_t> hashes(n);
  // Each hash is computed once and kept, because the last pass needs it again for ids that take
  // the full probe.
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = table_.mixed(ids[i]->hash());
    table_.prefetch(hashes[i]);
  }
  // The first node of the id's tag, its id fetched; another id's (seldom)
  // sends the lookup to the whole probe.
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = table_.candidate(hashes[i]);
    if (out[i] != nullptr) __builtin_prefetch(&out[i]->id);
  }
  // A pass of its own, since it reads the node's id, which the loop before has just asked the
  // processor to fetch.
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] != nullptr) out[i]->id.prefetch();
  // The candidate was chosen by hash alone, so the ids must still be compared. On a mismatch
  // find_mixed searches on with the saved hash, and its answer, null included, is final.
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] != nullptr && !(out[i]->id == *ids[i])) out[i] = table_.find_mixed(*ids[i], hashes[i]);
}

// owned_ holds the nodes and table_ indexes them by plain pointer. Since each node has its own
// allocation, its address survives the growth of owned_, and references to nodes stay valid while
// others are added.
Node &AddressSpace::NodeTable::insert(std::unique_ptr<Node> node) {
  if (Node *held = table_.find(node->id)) return *held;
  owned_.push_back(std::move(node));
  // Keeps the two containers in step: if the index cannot take the node, its owner entry is
  // removed again before the exception goes on, and no node is left that find cannot reach.
  try {
    table_.insert(owned_.back().get());
  } catch (...) {
    owned_.pop_back();
    throw;
  }
  return *owned_.back();
}

// Writes the reference on the source and its mirror on the target. Linking Objects to Server with
// Organizes gives Objects a forward entry for Server, and Server an inverse entry for Objects. A
// target that is not in the space gets no mirror, and the source keeps its half. The caller sets
// fresh when neither half can exist yet; both duplicate searches, linear in the length of the
// lists, are then skipped.
void AddressSpace::link(Node &source, const NodeId &reference_type, const NodeId &target,
                        bool forward, bool fresh) {
  Reference r{reference_type, target, forward};
  if (!fresh && std::find(source.references.begin(), source.references.end(), r) !=
                    source.references.end())
    return;
  source.references.push_back(r);
  if (Node *t = find(target)) {
    Reference back{reference_type, source.id, !forward};
    if (fresh || std::find(t->references.begin(), t->references.end(), back) == t->references.end())
      t->references.push_back(back);
  }
}

// Sets the value of a standard node and marks it Good, overwriting any earlier bad status. An id
// without a node is ignored silently, so nodes must be added before their values are written. The
// variant is not compared with the node's declared data type; the caller has to match them.
void AddressSpace::set_value(uint32_t ns0_node, Variant value) {
  if (Node *n = find(ns0_id(ns0_node))) {
    DataValue &v = n->value.mut();
    v.value = std::move(value);
    v.status = status::Good;
  }
}

// The order of the sections matters. Reference types come first because add_node and add_reference
// check for them, then folders, types, the modelling rules and the Server object with its
// children, and the values last. The status codes of add_node and add_reference are not examined
// here, so a step moved ahead of something it depends on would leave nodes or links out without a
// sign.
void AddressSpace::build_namespace0() {
  // A null id passed to add_node stands for no parent or no type definition and switches the
  // matching check off.
  const NodeId none;

  // These nodes go in through insert and not add_node: a parent link would need HasSubtype to
  // exist already, and that is itself one of the rows, below several of its users.
  for (const ReferenceTypeRow &row : kReferenceTypes) {
    Node n = make_node(row.id, NodeClass::reference_type, row.name);
    n.is_abstract = row.is_abstract;
    n.symmetric = row.symmetric;
    if (!row.inverse_name.empty())
      n.inverse_name = std::make_shared<const LocalizedText>(LocalizedText{"", std::string(row.inverse_name)});
    insert(std::move(n));
  }
  // A second pass, because add_reference needs both ends and HasSubtype itself to be in the table.
  for (const ReferenceTypeRow &row : kReferenceTypes)
    if (row.super != 0) add_reference(ns0_id(row.super), ns0_id(ns0::HasSubtype), ns0_id(row.id));

  // The folders get their type definition once FolderType exists.
  struct FolderRow {
    uint32_t id;
    std::string_view name;
    // 0 marks the root, which is added without a parent. The other rows must follow the folder
    // they name.
    uint32_t parent;
  };
  constexpr FolderRow folders[] = {
      {ns0::RootFolder, "Root", 0},
      {ns0::ObjectsFolder, "Objects", ns0::RootFolder},
      {ns0::TypesFolder, "Types", ns0::RootFolder},
      {ns0::ViewsFolder, "Views", ns0::RootFolder},
      {ns0::ObjectTypesFolder, "ObjectTypes", ns0::TypesFolder},
      {ns0::VariableTypesFolder, "VariableTypes", ns0::TypesFolder},
      {ns0::DataTypesFolder, "DataTypes", ns0::TypesFolder},
      {ns0::ReferenceTypesFolder, "ReferenceTypes", ns0::TypesFolder},
  };
  for (const FolderRow &f : folders)
    add_node(make_node(f.id, NodeClass::object, f.name), f.parent ? ns0_id(f.parent) : none,
             ns0_id(ns0::Organizes), none);
  // Ties the reference types, so far linked just among themselves, into the folder tree, so that a
  // client browsing down from Root reaches them.
  add_reference(ns0_id(ns0::ReferenceTypesFolder), ns0_id(ns0::Organizes),
                ns0_id(ns0::References));

  // Adds one table of types. A row with super 0 is organised by the folder, any other hangs below
  // its parent by HasSubtype: Int16 becomes a subtype of Integer, while BaseDataType lies directly
  // in DataTypes. The rows parameter is generic because the tables are arrays of different
  // lengths.
  auto add_types = [&](const auto &rows, NodeClass node_class, uint32_t folder) {
    for (const TypeRow &row : rows) {
      Node n = make_node(row.id, node_class, row.name);
      n.is_abstract = row.is_abstract;
      if (node_class == NodeClass::variable_type) {
        VariableAttributes &a = n.variable.mut();
        a.data_type = ns0_id(row.data_type);
        a.value_rank = row.value_rank;
      }
      const bool root = row.super == 0;
      add_node(std::move(n), ns0_id(root ? folder : row.super),
               ns0_id(root ? ns0::Organizes : ns0::HasSubtype), none);
    }
  };
  add_types(kObjectTypes, NodeClass::object_type, ns0::ObjectTypesFolder);
  add_types(kVariableTypes, NodeClass::variable_type, ns0::VariableTypesFolder);
  add_types(kDataTypes, NodeClass::data_type, ns0::DataTypesFolder);
  // This has to wait until the object types are in: add_reference refuses a target that does not
  // exist, and FolderType was not there when the folders were made.
  for (const FolderRow &f : folders)
    add_reference(ns0_id(f.id), ns0_id(ns0::HasTypeDefinition), ns0_id(ns0::FolderType));

  // The two rules are added without a parent, since the folder that organises them is created
  // further down with ServerCapabilities. They must exist before the event fields, which refer to
  // Mandatory.
  add_node(make_node(ns0::Mandatory, NodeClass::object, "Mandatory"), none, none,
           ns0_id(ns0::ModellingRuleType));
  add_node(make_node(ns0::Optional, NodeClass::object, "Optional"), none, none,
           ns0_id(ns0::ModellingRuleType));

  // BaseEventType's mandatory properties, which clients browse to build the
  // select clauses of their event filters.
  for (const EventFieldType &f : kBaseEventFields) {
    Node n = make_node(f.id, NodeClass::variable, f.name);
    VariableAttributes &a = n.variable.mut();
    a.data_type = ns0_id(f.data_type);
    a.value_rank = -1;
    DataValue &v = n.value.mut();
    v.value = Variant{};  // an instance declaration: no value of its own
    v.status = status::Good;
    add_node(std::move(n), ns0_id(ns0::BaseEventType), ns0_id(ns0::HasProperty),
             ns0_id(ns0::PropertyType));
    add_reference(ns0_id(f.id), ns0_id(ns0::HasModellingRule), ns0_id(ns0::Mandatory));
  }

  add_node(make_node(ns0::Server, NodeClass::object, "Server"), ns0_id(ns0::ObjectsFolder),
           ns0_id(ns0::Organizes), ns0_id(ns0::ServerType));

  // Adds a variable that clients may read but not write. It has no value yet; set_value at the end
  // of the build, or a later setter, supplies one. The parent must have been added before the
  // call.
  auto variable = [&](uint32_t id, std::string_view name, uint32_t parent, uint32_t reference,
                      uint32_t type_definition, uint32_t data_type, int32_t value_rank) {
    Node n = make_node(id, NodeClass::variable, name);
    VariableAttributes &a = n.variable.mut();
    a.data_type = ns0_id(data_type);
    a.value_rank = value_rank;
    a.access_level = access::current_read;
    add_node(std::move(n), ns0_id(parent), ns0_id(reference), ns0_id(type_definition));
  };
  variable(ns0::Server_ServerArray, "ServerArray", ns0::Server, ns0::HasProperty,
           ns0::PropertyType, ns0::String, 1);
  variable(ns0::Server_NamespaceArray, "NamespaceArray", ns0::Server, ns0::HasProperty,
           ns0::PropertyType, ns0::String, 1);
  // The status exists twice: as one structure in this node and as a child variable for each field.
  // set_server_status writes both, so that they agree.
  variable(ns0::Server_ServerStatus, "ServerStatus", ns0::Server, ns0::HasComponent,
           ns0::ServerStatusType, ns0::ServerStatusDataType, -1);
  struct StatusField {
    uint32_t id;
    std::string_view name;
    uint32_t data_type;
    // The default suits the plain fields; BuildInfo overrides it because it is a structure with a
    // type of its own and with children, which the next loop hangs below it.
    uint32_t type_definition = ns0::BaseDataVariableType;
  };
  constexpr StatusField status_fields[] = {
      {ns0::Server_ServerStatus_StartTime, "StartTime", ns0::UtcTime},
      {ns0::Server_ServerStatus_CurrentTime, "CurrentTime", ns0::UtcTime},
      {ns0::Server_ServerStatus_State, "State", ns0::ServerState},
      {ns0::Server_ServerStatus_BuildInfo, "BuildInfo", ns0::BuildInfo, ns0::BuildInfoType},
      {ns0::Server_ServerStatus_SecondsTillShutdown, "SecondsTillShutdown", ns0::UInt32},
      {ns0::Server_ServerStatus_ShutdownReason, "ShutdownReason", ns0::LocalizedText},
  };
  for (const StatusField &f : status_fields)
    variable(f.id, f.name, ns0::Server_ServerStatus, ns0::HasComponent, f.type_definition,
             f.data_type, -1);
  for (const BuildInfoField &f : kBuildInfoFields)
    variable(f.id, f.name, ns0::Server_ServerStatus_BuildInfo, ns0::HasComponent,
             ns0::BaseDataVariableType, ns0::String, -1);
  variable(ns0::Server_ServerStatus_BuildInfo_BuildDate, "BuildDate",
           ns0::Server_ServerStatus_BuildInfo, ns0::HasComponent, ns0::BaseDataVariableType,
           ns0::UtcTime, -1);
  variable(ns0::Server_ServiceLevel, "ServiceLevel", ns0::Server, ns0::HasProperty,
           ns0::PropertyType, ns0::Byte, -1);
  variable(ns0::Server_Auditing, "Auditing", ns0::Server, ns0::HasProperty, ns0::PropertyType,
           ns0::Boolean, -1);

  // The objects below Server are all its components (or theirs).
  auto object = [&](uint32_t id, std::string_view name, uint32_t parent, uint32_t type_definition) {
    add_node(make_node(id, NodeClass::object, name), ns0_id(parent), ns0_id(ns0::HasComponent),
             ns0_id(type_definition));
  };
  auto property = [&](uint32_t id, std::string_view name, uint32_t parent, uint32_t data_type,
                      int32_t value_rank) {
    variable(id, name, parent, ns0::HasProperty, ns0::PropertyType, data_type, value_rank);
  };

  // Server.ServerCapabilities: the values are the defaults until the
  // server writes its own limits (set_server_limits).
  constexpr uint32_t capabilities = ns0::Server_ServerCapabilities;
  object(capabilities, "ServerCapabilities", ns0::Server, ns0::ServerCapabilitiesType);
  property(ns0::Server_ServerCapabilities_ServerProfileArray, "ServerProfileArray", capabilities,
           ns0::String, 1);
  property(ns0::Server_ServerCapabilities_LocaleIdArray, "LocaleIdArray", capabilities,
           ns0::LocaleId, 1);
  property(ns0::Server_ServerCapabilities_MinSupportedSampleRate, "MinSupportedSampleRate",
           capabilities, ns0::Duration, -1);
  property(ns0::Server_ServerCapabilities_MaxBrowseContinuationPoints,
           "MaxBrowseContinuationPoints", capabilities, ns0::UInt16, -1);
  property(ns0::Server_ServerCapabilities_MaxQueryContinuationPoints, "MaxQueryContinuationPoints",
           capabilities, ns0::UInt16, -1);
  property(ns0::Server_ServerCapabilities_MaxHistoryContinuationPoints,
           "MaxHistoryContinuationPoints", capabilities, ns0::UInt16, -1);
  property(ns0::Server_ServerCapabilities_SoftwareCertificates, "SoftwareCertificates",
           capabilities, ns0::SignedSoftwareCertificate, 1);
  object(ns0::Server_ServerCapabilities_ModellingRules, "ModellingRules", capabilities,
         ns0::FolderType);
  object(ns0::Server_ServerCapabilities_AggregateFunctions, "AggregateFunctions", capabilities,
         ns0::FolderType);
  object(ns0::Server_ServerCapabilities_OperationLimits, "OperationLimits", capabilities,
         ns0::OperationLimitsType);
  // The values of these nodes come from set_server_limits, which runs over the same table.
  for (const OperationLimit &l : kOperationLimits)
    property(l.id, l.name, ns0::Server_ServerCapabilities_OperationLimits, ns0::UInt32, -1);
  // The modelling rules this server's nodes use.
  for (uint32_t rule : {ns0::Mandatory, ns0::Optional})
    add_reference(ns0_id(ns0::Server_ServerCapabilities_ModellingRules), ns0_id(ns0::Organizes),
                  ns0_id(rule));

  // Server.ServerDiagnostics: the server collects no diagnostics but the
  // refused sessions, so EnabledFlag is false (and read-only) and every
  // other diagnostic variable reads Bad_OutOfService.
  constexpr uint32_t diagnostics = ns0::Server_ServerDiagnostics,
                     summary = ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary,
                     sessions = ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary;
  object(diagnostics, "ServerDiagnostics", ns0::Server, ns0::ServerDiagnosticsType);
  // The ids of variables that are to read as out of service. They are gathered while the nodes are
  // made and marked together once the last one exists.
  std::vector<uint32_t> not_collected;
  // Like variable, but also enters the id in not_collected. Use it for a diagnostic that has no
  // source of data; one that gets a value belongs to variable.
  auto diagnostic = [&](uint32_t id, std::string_view name, uint32_t parent,
                        uint32_t type_definition, uint32_t data_type, int32_t value_rank) {
    variable(id, name, parent, ns0::HasComponent, type_definition, data_type, value_rank);
    not_collected.push_back(id);
  };
  diagnostic(summary, "ServerDiagnosticsSummary", diagnostics, ns0::ServerDiagnosticsSummaryType,
             ns0::ServerDiagnosticsSummaryDataType, -1);
  struct Counter {
    uint32_t id;
    std::string_view name;
  };
  namespace ds = ns0::diagnostics_summary;
  constexpr Counter counters[] = {
      {ds::ServerViewCount, "ServerViewCount"},
      {ds::CurrentSessionCount, "CurrentSessionCount"},
      {ds::CumulatedSessionCount, "CumulatedSessionCount"},
      {ds::SecurityRejectedSessionCount, "SecurityRejectedSessionCount"},
      {ds::RejectedSessionCount, "RejectedSessionCount"},
      {ds::SessionTimeoutCount, "SessionTimeoutCount"},
      {ds::SessionAbortCount, "SessionAbortCount"},
      {ds::PublishingIntervalCount, "PublishingIntervalCount"},
      {ds::CurrentSubscriptionCount, "CurrentSubscriptionCount"},
      {ds::CumulatedSubscriptionCount, "CumulatedSubscriptionCount"},
      {ds::SecurityRejectedRequestsCount, "SecurityRejectedRequestsCount"},
      {ds::RejectedRequestsCount, "RejectedRequestsCount"},
  };
  // The two counters of refused sessions take the plain path, since set_session_rejections gives
  // them real numbers. The others are listed as not collected.
  for (const Counter &c : counters) {
    if (c.id == ds::RejectedSessionCount || c.id == ds::SecurityRejectedSessionCount)
      variable(c.id, c.name, summary, ns0::HasComponent, ns0::BaseDataVariableType, ns0::UInt32, -1);
    else
      diagnostic(c.id, c.name, summary, ns0::BaseDataVariableType, ns0::UInt32, -1);
  }
  diagnostic(ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray,
             "SubscriptionDiagnosticsArray", diagnostics, ns0::SubscriptionDiagnosticsArrayType,
             ns0::SubscriptionDiagnosticsDataType, 1);
  object(sessions, "SessionsDiagnosticsSummary", diagnostics, ns0::SessionsDiagnosticsSummaryType);
  diagnostic(ns0::SessionsDiagnosticsSummary_SessionDiagnosticsArray, "SessionDiagnosticsArray",
             sessions, ns0::SessionDiagnosticsArrayType, ns0::SessionDiagnosticsDataType, 1);
  diagnostic(ns0::SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray,
             "SessionSecurityDiagnosticsArray", sessions, ns0::SessionSecurityDiagnosticsArrayType,
             ns0::SessionSecurityDiagnosticsDataType, 1);
  property(ns0::Server_ServerDiagnostics_EnabledFlag, "EnabledFlag", diagnostics, ns0::Boolean, -1);
  // The result of find is used directly, which relies on each listed node having been added above.
  // The status is set without a value, and a later set_value on one of these ids would turn it
  // Good again.
  for (uint32_t id : not_collected) find(ns0_id(id))->value.mut().status = status::BadOutOfService;

  object(ns0::Server_VendorServerInfo, "VendorServerInfo", ns0::Server, ns0::VendorServerInfoType);
  object(ns0::Server_ServerRedundancy, "ServerRedundancy", ns0::Server, ns0::ServerRedundancyType);
  property(ns0::Server_ServerRedundancy_RedundancySupport, "RedundancySupport",
           ns0::Server_ServerRedundancy, ns0::RedundancySupport, -1);

  // The local server is the first (and only) entry; the server may put its
  // application URI there.
  set_value(ns0::Server_ServerArray, Variant::array(std::vector<std::string>{namespaces_[1]}));
  // The explicit uint8_t gives the variant the declared type Byte; a bare 255 would make it a
  // signed integer.
  set_value(ns0::Server_ServiceLevel, Variant::scalar(uint8_t{255}));
  set_value(ns0::Server_Auditing, Variant::scalar(false));
  // Empty arrays rather than no value: a client reads Good with zero elements, and the element
  // type still fits the declaration.
  set_value(ns0::Server_ServerCapabilities_ServerProfileArray,
            Variant::array(std::vector<std::string>{}));
  set_value(ns0::Server_ServerCapabilities_LocaleIdArray,
            Variant::array(std::vector<std::string>{}));
  set_value(ns0::Server_ServerCapabilities_SoftwareCertificates,
            Variant::array(std::vector<ExtensionObject>{}));
  set_value(ns0::Server_ServerDiagnostics_EnabledFlag, Variant::scalar(false));
  // Enumerations travel as Int32 in OPC UA, hence the explicit type, as for State in
  // set_server_status.
  set_value(ns0::Server_ServerRedundancy_RedundancySupport, Variant::scalar(int32_t{0}));  // None
  // Default-constructed structures go through the same setters that later updates use, so the
  // nodes they cover hold a value as soon as the constructor returns. set_server_status also fills
  // NamespaceArray.
  set_server_limits(ServerLimits{});
  set_server_status(ServerStatusDataType{});
  set_session_rejections(0, 0);
}

// Adds a node with its link from the parent and its type definition, or returns the status that
// says what was wrong. The checks come before the first change, so a refused node leaves the space
// as it was. A null parent or type definition is allowed and skips that part; without a parent,
// reference_type is not looked at.
StatusCode AddressSpace::add_node(Node node, const NodeId &parent, const NodeId &reference_type,
                                  const NodeId &type_definition, NodeId *out_id) {
  if (node.node_class == NodeClass::unspecified) return status::BadNodeClassInvalid;
  // A numeric id of 0 asks for a new id in the same namespace: ns=1;i=0 becomes ns=1;i=50000 if
  // that number is the first one free. The duplicate check is then pointless, as allocate avoids
  // ids in use.
  const bool assign = node.id.type() == NodeIdType::numeric && node.id.numeric_id() == 0;
  if (!assign && find(node.id)) return status::BadNodeIdExists;
  Node *parent_node = nullptr;
  if (!parent.is_null()) {
    parent_node = find(parent);
    if (!parent_node) return status::BadParentNodeIdInvalid;
    if (!is_reference_type(find(reference_type)))
      return status::BadReferenceTypeIdInvalid;
  }
  if (!type_definition.is_null()) {
    const Node *t = find(type_definition);
    // Objects need an object type and variables a variable type. For other classes the wanted
    // class is unspecified, which no stored node has, so naming a type definition for a method,
    // for instance, is refused.
    const NodeClass wanted = node.node_class == NodeClass::object     ? NodeClass::object_type
                             : node.node_class == NodeClass::variable ? NodeClass::variable_type
                                                                      : NodeClass::unspecified;
    if (!t || t->node_class != wanted) return status::BadTypeDefinitionInvalid;
  }
  // Done after the checks, so that a refused request uses up no number.
  if (assign) node.id = allocate(node.id.namespace_index());

  // References the caller put on the node are mirrored onto their targets.
  std::vector<Reference> given;
  if (!node.references.empty()) given = std::move(node.references.mut());
  node.references.reset();
  Node &n = insert(std::move(node));
  // The node is new: no reference to it can exist yet, so its first links
  // need no duplicate search (which would make a large folder quadratic).
  if (parent_node) link(*parent_node, reference_type, n.id, true, given.empty());
  if (!type_definition.is_null())
    link(n, ns0_id(ns0::HasTypeDefinition), type_definition, true, given.empty());
  // A target that is not in the space yet gets no mirror entry; the reference then stays on the
  // new node alone.
  for (const Reference &r : given) link(n, r.type, r.target, r.forward);
  // Written on success only. This is how a caller that passed the id 0 learns the assigned one;
  // null means it is not wanted.
  if (out_id) *out_id = n.id;
  return status::Good;
}

// Unlike link, this demands that both ends exist. With forward false the roles swap: the source
// stores an inverse entry and the target the forward one, as if the reference had been added from
// the target's side.
StatusCode AddressSpace::add_reference(const NodeId &source, const NodeId &reference_type,
                                       const NodeId &target, bool forward) {
  Node *s = find(source);
  if (!s) return status::BadSourceNodeIdInvalid;
  if (!find(target)) return status::BadTargetNodeIdInvalid;
  if (!is_reference_type(find(reference_type)))
    return status::BadReferenceTypeIdInvalid;
  link(*s, reference_type, target, forward);
  return status::Good;
}

// Keeps allocate away from an id that is to be added explicitly later. add_node does not consult
// the reservations, so a node with exactly this id is still accepted.
void AddressSpace::reserve_id(const NodeId &id) { reserved_.insert(id); }

// Goes through the pool again, so that nodes with equal attributes keep sharing one set after a
// change.
void AddressSpace::set_variable(Node &node, VariableAttributes attributes) {
  node.variable = std::move(attributes);
  variables_.intern(node.variable);
}

// Lets nodes with equal values refer to one copy, found by its encoded bytes. The first node with
// a given encoding supplies the copy, and later ones borrow it. The copies belong to
// shared_values_, each in its own allocation, so the borrowed pointer stays good while the map
// grows.
void AddressSpace::share_value(Node &n) {
  const std::vector<uint8_t> bytes = encode_to_bytes(n.value.get());
  auto [it, added] = shared_values_.try_emplace(std::string(bytes.begin(), bytes.end()));
  if (added) it->second = std::make_unique<const DataValue>(n.value.get());
  // Equal bytes are not taken as proof: the values themselves are compared, and a node whose value
  // differs from the stored copy keeps its own.
  if (*it->second == n.value.get()) n.value.borrow(it->second.get());
}

namespace {

// Lists of at most this many references are held once for all nodes with
// an equal list; a longer one (a folder's, a type's) is a node's own.
constexpr std::size_t kSharedReferences = 4;

// Depends on the order of the references, so the same entries in another order count as a
// different list. The direction goes into the lowest bit: type 35 contributes 71 forward and 70
// inverse. Collisions do no harm, because compact compares the lists themselves.
std::size_t hash_of(const std::vector<Reference> &refs) {
  std::size_t h = refs.size();
  for (const Reference &r : refs)
    h = (h ^ r.target.hash()) * 0x100000001b3ull + (static_cast<std::size_t>(r.type.id()) << 1 | r.forward);
  return h;
}

}  // namespace

// Trims and shares the reference lists in two passes: the first counts the short lists by hash,
// the second moves a list seen at least twice into shared_references_ and lets its nodes borrow
// it. Three nodes with one and the same list end up pointing at a single vector. Lists borrowed in
// an earlier call are passed over and not counted.
void AddressSpace::compact() {
  // The hash of each node's list that may be shared (its own, not empty,
  // short), and how many such lists have each hash: the space's own
  // standard nodes have lists of their own, which stay where they are.
  const auto &all = nodes_.all();
  auto shareable = [](const ReferenceList &refs) {
    return !refs.borrowed() && !refs.empty() && refs.size() <= kSharedReferences;
  };
  std::vector<std::size_t> hashes(all.size());
  std::unordered_map<std::size_t, uint32_t> seen;
  // hashes[i] is set just for lists that may be shared; the second pass tests shareable again
  // before it reads the entry.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (shareable(all[i]->references)) ++seen[hashes[i] = hash_of(all[i]->references.get())];
  for (std::size_t i = 0; i < all.size(); ++i) {
    ReferenceList &refs = all[i]->references;
    if (refs.borrowed() || refs.empty()) continue;
    // A long list, or one whose hash occurs once, would gain nothing from sharing. It stays with
    // its node and merely gives back spare capacity.
    if (!shareable(refs) || seen[hashes[i]] < 2) {
      refs.mut().shrink_to_fit();
      continue;
    }
    auto &held = shared_references_[hashes[i]];
    // Lists that collide on a hash lie side by side in held, so the match is made on the content.
    auto it = std::find_if(held.begin(), held.end(), [&](const auto &l) { return *l == refs.get(); });
    if (it == held.end()) {
      // The first node with this content gives up its vector instead of having it copied, and
      // borrows it back below. The separate allocation keeps the vector's address fixed when held
      // grows.
      std::vector<Reference> own = std::move(refs.mut());
      own.shrink_to_fit();
      held.push_back(std::make_unique<const std::vector<Reference>>(std::move(own)));
      it = std::prev(held.end());
    }
    refs.borrow(it->get());
  }
  nodes_.shrink();
}

// The counter moves on before the candidate is tested, so a number that was skipped or handed out
// is not tried again. With 50000 in use and 50001 reserved, the first call returns 50002.
NodeId AddressSpace::allocate(uint16_t ns) {
  uint32_t &next = next_id_.try_emplace(ns, kFirstAllocatedId).first->second;
  for (;;) {
    NodeId id = NodeId::numeric(ns, next++);
    if (nodes_.find(id) == nullptr && !reserved_.contains(id)) return id;
  }
}

Node *AddressSpace::find(const NodeId &id) { return nodes_.find(id); }

const Node *AddressSpace::find(const NodeId &id) const { return nodes_.find(id); }

void AddressSpace::find_all(std::span<const NodeId *const> ids, std::span<Node *> out) { nodes_.find_all(ids, out); }

// Requests the node's memory in steps of 64 bytes without reading it; a node of 200 bytes would be
// touched at offsets 0, 64, 128 and 192. Being a hint, it changes no result.
void AddressSpace::prefetch_node(const Node *n) noexcept {
  if (n == nullptr) return;
  const char *bytes = reinterpret_cast<const char *>(n);
  for (std::size_t b = 0; b < sizeof(Node); b += 64) __builtin_prefetch(bytes + b);
}

// Second stage: it reads pointers out of the node, so it pays off after prefetch_node has had time
// to bring the node in. The data source and its prefetch function are both optional.
void AddressSpace::prefetch_node_body(const Node *n) noexcept {
  if (n == nullptr) return;
  __builtin_prefetch(n->variable.held().get());
  if (n->data_source != nullptr && n->data_source->prefetch != nullptr) n->data_source->prefetch(n->context);
}

// Climbs from type along inverse HasSubtype references until super turns up. From HasComponent it
// passes Aggregates and HasChild and so finds HierarchicalReferences. A type counts as its own
// subtype, even if its id has no node, because the comparison comes before the lookup.
bool AddressSpace::is_subtype_of(const NodeId &type, const NodeId &super) const {
  const NodeId has_subtype = ns0_id(ns0::HasSubtype);
  std::vector<NodeId> pending{type};
  // Each id is queued once, so a cycle among the types cannot keep the walk going.
  std::unordered_set<NodeId> seen{type};
  while (!pending.empty()) {
    NodeId current = std::move(pending.back());
    pending.pop_back();
    if (current == super) return true;
    const Node *n = find(current);
    if (!n) continue;
    for (const Reference &r : n->references)
      if (!r.forward && r.type == has_subtype && seen.insert(r.target).second)
        pending.push_back(r.target);
  }
  return false;
}

// Returns the first forward HasTypeDefinition target, or a null id if the node has none.
NodeId AddressSpace::type_definition(const Node &node) const {
  const NodeId has_type_definition = ns0_id(ns0::HasTypeDefinition);
  for (const Reference &r : node.references)
    if (r.forward && r.type == has_type_definition) return r.target;
  return NodeId{};
}

// A null wanted type is no filter and matches any reference. Without subtypes the ids must be
// equal: a Organizes reference then does not match HierarchicalReferences.
bool AddressSpace::reference_matches(const NodeId &type, const NodeId &wanted,
                                     bool include_subtypes) const {
  if (wanted.is_null()) return true;
  return include_subtypes ? is_subtype_of(type, wanted) : type == wanted;
}

// Collects the references of one node that pass the filters, in the order they were added. out is
// cleared first, so it is empty on an error. The matches are returned in full; splitting them into
// portions is up to the caller.
StatusCode AddressSpace::browse(const BrowseDescription &d,
                                std::vector<ReferenceDescription> &out) const {
  out.clear();
  const Node *node = find(d.node_id);
  if (!node) return status::BadNodeIdUnknown;
  const auto direction = d.browse_direction;
  if (direction != BrowseDirection::forward && direction != BrowseDirection::inverse &&
      direction != BrowseDirection::both)
    return status::BadBrowseDirectionInvalid;
  if (!d.reference_type_id.is_null() &&
      !is_class(find(d.reference_type_id), NodeClass::reference_type))
    return status::BadReferenceTypeIdInvalid;

  for (const Reference &r : node->references) {
    if (direction == BrowseDirection::forward && !r.forward) continue;
    if (direction == BrowseDirection::inverse && r.forward) continue;
    if (!reference_matches(r.type, d.reference_type_id, d.include_subtypes)) continue;
    // The target may be missing from the space. Its reference is still reported, with the id and
    // the requested reference fields, unless a class mask is set, which an unknown class cannot
    // satisfy.
    const Node *target = find(r.target);
    // Node classes are single bits in OPC UA, so mask 3 lets objects (1) and variables (2)
    // through, and 0 means no restriction.
    if (d.node_class_mask != 0 &&
        (!target || (static_cast<uint32_t>(target->node_class) & d.node_class_mask) == 0))
      continue;

    // The target's id is filled in regardless of the result mask; the other fields stay at their
    // defaults unless requested.
    ReferenceDescription rd;
    rd.node_id.node_id = r.target;
    if (d.result_mask & browse_result::reference_type) rd.reference_type_id = r.type;
    if (d.result_mask & browse_result::is_forward) rd.is_forward = r.forward;
    if (target) {
      if (d.result_mask & browse_result::node_class) rd.node_class = target->node_class;
      if (d.result_mask & browse_result::browse_name) rd.browse_name = target->browse_name;
      if (d.result_mask & browse_result::display_name) rd.display_name = target->display_name;
      // Type definitions exist for objects and variables alone, and finding one scans the target's
      // references, so it is done on request.
      if ((d.result_mask & browse_result::type_definition) &&
          (target->node_class == NodeClass::object || target->node_class == NodeClass::variable))
        rd.type_definition.node_id = type_definition(*target);
    }
    out.push_back(std::move(rd));
  }
  return status::Good;
}

// Follows the path one element at a time, holding the set of nodes reached so far. From Root, the
// names Objects, Server, ServerStatus lead through one node each to the status variable. A name
// may match several nodes, so the result can hold more than one target.
BrowsePathResult AddressSpace::translate(const BrowsePath &path) const {
  BrowsePathResult result;
  if (!find(path.starting_node)) {
    result.status_code = status::BadNodeIdUnknown;
    return result;
  }
  const auto &elements = path.relative_path.elements;
  if (elements.empty()) {
    result.status_code = status::BadNothingToDo;
    return result;
  }
  // The names are checked before the search, so a path with an empty name gets this status even if
  // an earlier element would have found no match.
  for (const RelativePathElement &e : elements) {
    if (e.target_name.name.empty()) {
      result.status_code = status::BadBrowseNameInvalid;
      return result;
    }
  }

  std::vector<NodeId> current{path.starting_node};
  for (const RelativePathElement &e : elements) {
    // An element without a reference type follows any hierarchical reference; subtypes must then
    // be included, since HierarchicalReferences itself is abstract.
    const bool any_hierarchical = e.reference_type_id.is_null();
    const NodeId wanted =
        any_hierarchical ? ns0_id(ns0::HierarchicalReferences) : e.reference_type_id;
    const bool subtypes = any_hierarchical || e.include_subtypes;
    std::vector<NodeId> next;
    for (const NodeId &id : current) {
      const Node *n = find(id);
      if (!n) continue;
      for (const Reference &r : n->references) {
        // Equal flags mean the wrong direction: with is_inverse false a reference must be forward,
        // with is_inverse true it must not be.
        if (r.forward == e.is_inverse || !reference_matches(r.type, wanted, subtypes)) continue;
        const Node *target = find(r.target);
        if (!target || !(target->browse_name == e.target_name)) continue;
        // Two nodes of the current set can lead to the same target; keeping it once avoids
        // duplicate results and repeated work in the next step.
        if (std::find(next.begin(), next.end(), r.target) == next.end()) next.push_back(r.target);
      }
    }
    if (next.empty()) {
      result.status_code = status::BadNoMatch;
      return result;
    }
    current = std::move(next);
  }
  for (NodeId &id : current) {
    BrowsePathTarget t;
    t.target_id.node_id = std::move(id);
    result.targets.push_back(std::move(t));
  }
  result.status_code = status::Good;
  return result;
}

// Reads one attribute in two stages: class_attributes decides whether the node's class has it,
// then the switch fetches it. The cases can therefore use node.variable without testing the class.
// On a bad attribute id, out is left as it was.
StatusCode AddressSpace::read_attribute(const Node &node, AttributeId attr, Variant &out) const {
  const auto id = static_cast<uint32_t>(attr);
  if (id >= 32 || (class_attributes(node.node_class) & (1u << id)) == 0)
    return status::BadAttributeIdInvalid;
  using A = AttributeId;
  switch (attr) {
    case A::node_id: out = Variant::scalar(node.id); break;
    case A::node_class: out = Variant::scalar(static_cast<int32_t>(node.node_class)); break;
    case A::browse_name: out = Variant::scalar(node.browse_name.get()); break;
    case A::display_name: out = Variant::scalar(node.display_name.get()); break;
    case A::description: out = Variant::scalar(node.description.get()); break;
    // The user variants of write mask, access level and executable return the same value as the
    // plain ones: no user is taken into account here.
    case A::write_mask:
    case A::user_write_mask: out = Variant::scalar(node.write_mask); break;
    case A::is_abstract: out = Variant::scalar(node.is_abstract); break;
    case A::symmetric: out = Variant::scalar(node.symmetric); break;
    case A::inverse_name:
      out = Variant::scalar(node.inverse_name ? *node.inverse_name : LocalizedText{});
      break;
    case A::contains_no_loops: out = Variant::scalar(node.contains_no_loops); break;
    case A::event_notifier: out = Variant::scalar(node.event_notifier); break;
    // Yields just the stored variant, empty if none was set. The value's own status is not passed
    // on, so Good here says that the attribute exists, not that the value is good.
    case A::value: out = node.value.get().value.value_or(Variant{}); break;
    case A::data_type: out = Variant::scalar(node.variable->data_type); break;
    case A::value_rank: out = Variant::scalar(node.variable->value_rank); break;
    case A::array_dimensions: out = Variant::array(node.variable->array_dimensions); break;
    case A::access_level:
    case A::user_access_level: out = Variant::scalar(node.variable->access_level); break;
    // The same access level as above, widened because AccessLevelEx is a UInt32.
    case A::access_level_ex: out = Variant::scalar(uint32_t{node.variable->access_level}); break;
    case A::minimum_sampling_interval: out = Variant::scalar(node.variable->minimum_sampling_interval); break;
    case A::historizing: out = Variant::scalar(node.variable->historizing); break;
    case A::executable:
    case A::user_executable: out = Variant::scalar(node.executable); break;
    // A new attribute needs both a bit in class_attributes and a case here; with the bit alone it
    // ends up refused at this point.
    default: return status::BadAttributeIdInvalid;
  }
  return status::Good;
}

// Writes the status as a whole and field by field, so a client sees the same data whichever node
// it reads. The server has to call this again whenever the status changes, CurrentTime included,
// as the nodes hold copies.
void AddressSpace::set_server_status(const ServerStatusDataType &s) {
  set_value(ns0::Server_ServerStatus, Variant::scalar(to_extension(s)));
  set_value(ns0::Server_ServerStatus_StartTime, Variant::scalar(s.start_time));
  set_value(ns0::Server_ServerStatus_CurrentTime, Variant::scalar(s.current_time));
  set_value(ns0::Server_ServerStatus_State, Variant::scalar(static_cast<int32_t>(s.state)));
  set_value(ns0::Server_ServerStatus_BuildInfo, Variant::scalar(to_extension(s.build_info)));
  for (const BuildInfoField &f : kBuildInfoFields)
    set_value(f.id, Variant::scalar(s.build_info.*f.field));
  // BuildDate is set apart from the loop because the table's member pointers can name strings
  // only.
  set_value(ns0::Server_ServerStatus_BuildInfo_BuildDate, Variant::scalar(s.build_info.build_date));
  set_value(ns0::Server_ServerStatus_SecondsTillShutdown, Variant::scalar(s.seconds_till_shutdown));
  set_value(ns0::Server_ServerStatus_ShutdownReason, Variant::scalar(s.shutdown_reason));
  set_value(ns0::Server_NamespaceArray, Variant::array(namespaces_));
}

// Copies the limits into the nodes clients read; nothing is enforced here. A call replaces the
// values written before, including the defaults from the build.
void AddressSpace::set_server_limits(const ServerLimits &l) {
  set_value(ns0::Server_ServerCapabilities_MinSupportedSampleRate,
            Variant::scalar(l.min_supported_sample_rate_ms));
  set_value(ns0::Server_ServerCapabilities_MaxBrowseContinuationPoints,
            Variant::scalar(l.max_browse_continuation_points));
  set_value(ns0::Server_ServerCapabilities_MaxQueryContinuationPoints,
            Variant::scalar(l.max_query_continuation_points));
  set_value(ns0::Server_ServerCapabilities_MaxHistoryContinuationPoints,
            Variant::scalar(l.max_history_continuation_points));
  for (const OperationLimit &o : kOperationLimits) set_value(o.id, Variant::scalar(l.*o.field));
}

// Updates two children of the diagnostics summary. The summary structure itself is not rewritten
// and keeps its out-of-service status.
void AddressSpace::set_session_rejections(uint32_t rejected, uint32_t security_rejected) {
  set_value(ns0::diagnostics_summary::RejectedSessionCount, Variant::scalar(rejected));
  set_value(ns0::diagnostics_summary::SecurityRejectedSessionCount, Variant::scalar(security_rejected));
}

}  // namespace vb::ua
