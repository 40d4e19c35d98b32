// The address space: the shape of namespace 0 a client walks, node and id
// management, browse and path filters, and attribute reads per node class.
#include "opcua/ua_address_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "opcua/ua_server.h"
#include "opcua/ua_subscriptions.h"
#include "support/test_support.h"

namespace vb::ua {
namespace {

// Passed to each AddressSpace built directly here. The space lists it second in NamespaceArray,
// after the standard's own URI, so nodes with namespace index 1 belong to this URI.
constexpr char kAppUri[] = "urn:test.site";

NodeId n0(uint32_t id) { return ns0_id(id); }
// A node id in the application's namespace. Numeric id 0 is special to add_node: it asks the space
// to pick a free id, which TranslatePaths uses by passing n1(0).
NodeId n1(uint32_t id) { return NodeId::numeric(1, id); }

// Builds a node that is not yet in any space: just its id, class and names, with no references,
// since add_node supplies those. The ns argument goes into the browse name alone and does not
// alter the id. The display name has the locale "en", which the browse tests compare.
Node make(NodeId id, NodeClass c, const std::string &name, uint16_t ns = 1) {
  Node n;
  n.id = std::move(id);
  n.node_class = c;
  n.browse_name = {ns, name};
  n.display_name = {"en", name};
  return n;
}

// Keeps the order and any duplicates of the browse result, so a comparison with a vector checks
// the order of the references as well as their targets.
std::vector<NodeId> targets(const std::vector<ReferenceDescription> &refs) {
  std::vector<NodeId> out;
  for (const auto &r : refs) out.push_back(r.node_id.node_id);
  return out;
}

// Fails the calling test without ending it when the browse is refused, and then returns the
// targets of whatever was filled in. The description is taken by value, so a caller may go on
// changing and reusing its own.
std::vector<NodeId> browse_targets(const AddressSpace &as, BrowseDescription d) {
  std::vector<ReferenceDescription> refs;
  EXPECT_EQ(as.browse(d, refs), status::Good);
  return targets(refs);
}

// One step of a browse path. With the defaults it goes forward, to a name in namespace 0, and with
// a null type, which translate takes as the hierarchical references: the FolderType case in
// TranslatePaths shows that a type definition is not followed this way.
RelativePathElement step(std::string name, uint16_t ns = 0, NodeId type = {},
                         bool inverse = false, bool subtypes = true) {
  RelativePathElement e;
  e.reference_type_id = std::move(type);
  e.is_inverse = inverse;
  e.include_subtypes = subtypes;
  e.target_name = {ns, std::move(name)};
  return e;
}

// Leaves the elements as given, so an empty list can be passed on to test how translate refuses
// it.
BrowsePath path(NodeId start, std::vector<RelativePathElement> elements) {
  BrowsePath p;
  p.starting_node = std::move(start);
  p.relative_path.elements = std::move(elements);
  return p;
}

// The direction is left at its default, which must mean forward: Objects also holds the inverse
// Organizes from Root, and the second browse would return Root as well if both directions were
// followed.
TEST(AddressSpace, RootReachesServerByBrowse) {
  AddressSpace as(kAppUri);
  BrowseDescription d;
  d.node_id = n0(ns0::RootFolder);
  d.reference_type_id = n0(ns0::Organizes);
  auto from_root = browse_targets(as, d);
  EXPECT_EQ(from_root, (std::vector<NodeId>{n0(ns0::ObjectsFolder), n0(ns0::TypesFolder),
                                            n0(ns0::ViewsFolder)}));
  // The comparison is exact, so a further node that the constructor organizes below Objects, or a
  // change of order below Root, fails here.
  d.node_id = n0(ns0::ObjectsFolder);
  EXPECT_EQ(browse_targets(as, d), std::vector<NodeId>{n0(ns0::Server)});
}

// Every node of namespace 0 is reachable from Root over references in
// either direction, every reference is held by both of its ends, and each
// object and variable has its type definition. Every variable holds a Good
// value, but the diagnostics (the components below ServerDiagnostics):
// the server collects none but the refused-session counts, so the others
// read Bad_OutOfService.
TEST(AddressSpace, Namespace0IsConnectedAndReferencesAreMirrored) {
  AddressSpace as(kAppUri);
  // Collects what lies below ServerDiagnostics, breadth first and over forward HasComponent
  // references. The walk's start is not inserted itself, as it is an object and has no value to
  // check. Inserting before queueing keeps a node from being queued twice and ends the walk if
  // references form a loop.
  std::unordered_set<NodeId> diagnostics;
  std::deque<NodeId> below{n0(ns0::Server_ServerDiagnostics)};
  while (!below.empty()) {
    const Node *n = as.find(below.front());
    below.pop_front();
    ASSERT_NE(n, nullptr);
    for (const Reference &r : n->references)
      if (r.forward && r.type == n0(ns0::HasComponent) && diagnostics.insert(r.target).second)
        below.push_back(r.target);
  }
  // Checks the walk before its result is relied on. CurrentSessionCount is two levels down, below
  // the summary, so finding it shows that the walk descends. EnabledFlag hangs by HasProperty and
  // must stay out, because it holds a Good value like the ordinary variables.
  ASSERT_TRUE(diagnostics.contains(n0(ns0::diagnostics_summary::CurrentSessionCount)));
  ASSERT_FALSE(diagnostics.contains(n0(ns0::Server_ServerDiagnostics_EnabledFlag)));
  // The two refused-session counts do have values, so they move back to the ordinary variables.
  // erase returns the number removed: 1 passes, while 0 means the walk never found the count and
  // ends the test.
  for (uint32_t kept : {ns0::diagnostics_summary::RejectedSessionCount,
                        ns0::diagnostics_summary::SecurityRejectedSessionCount})
    ASSERT_TRUE(diagnostics.erase(n0(kept)));

  std::deque<NodeId> pending{n0(ns0::RootFolder)};
  // An id enters this set when it is queued, not when it is visited, so a node with many
  // references pointing at it is still examined once. At the end the set is compared with the size
  // of the space.
  std::unordered_set<NodeId> seen{n0(ns0::RootFolder)};
  while (!pending.empty()) {
    const Node *n = as.find(pending.front());
    pending.pop_front();
    ASSERT_NE(n, nullptr);
    // Both directions are followed: the target of an inverse reference is queued as well, so a
    // node counts as reachable whichever end of a reference leads to it.
    for (const Reference &r : n->references) {
      // Namespace 0 must not point outside itself. A missing target ends the test here, since its
      // references are read next.
      const Node *t = as.find(r.target);
      ASSERT_NE(t, nullptr) << n->id.to_string() << " -> " << r.target.to_string();
      // The mirror has the same type, the other end as target and the direction turned round. For
      // example, Root holds Organizes to Objects with forward true, so Objects must hold Organizes
      // to Root with forward false. A count of 1 rules out both a missing mirror and a doubled
      // one.
      Reference back{r.type, n->id, !r.forward};
      EXPECT_EQ(std::count(t->references.begin(), t->references.end(), back), 1)
          << n->id.to_string() << " -> " << r.target.to_string();
      // The node's own list may not hold the same type, target and direction twice either, as a
      // browse would then show the target twice.
      EXPECT_EQ(std::count(n->references.begin(), n->references.end(), r), 1);
      if (seen.insert(r.target).second) pending.push_back(r.target);
    }
    EXPECT_EQ(n->browse_name->namespace_index, 0);
    EXPECT_EQ(n->browse_name->name, n->display_name->text);
    // The class of the definition must fit the class of the node: object types for objects,
    // variable types for variables. The other classes have no type definition and are passed over.
    if (n->node_class == NodeClass::object || n->node_class == NodeClass::variable) {
      const Node *type = as.find(as.type_definition(*n));
      ASSERT_NE(type, nullptr) << n->id.to_string();
      EXPECT_EQ(type->node_class, n->node_class == NodeClass::object ? NodeClass::object_type
                                                                     : NodeClass::variable_type);
    }
    if (n->node_class == NodeClass::variable) {
      // Equality, not a test of one bit: the variables are readable and nothing more, so an added
      // write bit fails here.
      EXPECT_EQ(n->variable->access_level, access::current_read) << n->id.to_string();
      EXPECT_FALSE(n->variable->data_type.is_null()) << n->id.to_string();
      // The checks after this block dereference the value, which the diagnostics do not have, so
      // these variables are finished here and the loop goes on to the next node.
      if (diagnostics.contains(n->id)) {
        EXPECT_FALSE(n->value.get().value.has_value()) << n->id.to_string();
        EXPECT_EQ(n->value.get().status, status::BadOutOfService) << n->id.to_string();
        continue;
      }
      ASSERT_TRUE(n->value.get().value.has_value()) << n->id.to_string();
      EXPECT_EQ(n->value.get().status, status::Good);
      // The declared rank must agree with the value held: 1 for an array, such as the two strings
      // of NamespaceArray, and -1 for a scalar, such as the server state. An empty array still
      // counts as an array.
      EXPECT_EQ(n->variable->value_rank, n->value.get().value->is_array() ? 1 : -1) << n->id.to_string();
    }
  }
  // A node that no chain of references links to Root is counted by size() but never seen, so the
  // two numbers differ if any node is cut off.
  EXPECT_EQ(seen.size(), as.size());
}

// BaseEventType's mandatory properties as the standard's nodeset gives
// them: what a client browses to build its event filters.
TEST(AddressSpace, BaseEventTypeHasItsMandatoryProperties) {
  AddressSpace as(kAppUri);
  // The expected id, browse name and data type of one property, with both ids in namespace 0.
  struct Property {
    uint32_t id;
    const char *name;
    uint32_t data_type;
  };
  // The rows must stand in the order in which browse returns the properties, as entry i of one
  // list is compared with entry i of the other.
  const std::vector<Property> want = {
      {2042, "EventId", ns0::ByteString},  {2043, "EventType", ns0::NodeId},
      {2044, "SourceNode", ns0::NodeId},   {2045, "SourceName", ns0::String},
      {2046, "Time", 294},                 {2047, "ReceiveTime", 294},
      {2050, "Message", ns0::LocalizedText}, {2051, "Severity", ns0::UInt16},
  };
  BrowseDescription d;
  d.node_id = n0(ns0::BaseEventType);
  d.reference_type_id = n0(ns0::HasProperty);
  std::vector<ReferenceDescription> found;
  ASSERT_EQ(as.browse(d, found), status::Good);
  // Fatal, because the loop indexes the found list by the length of the wanted one.
  ASSERT_EQ(found.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Property &p = want[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(found[i].node_id.node_id, n0(p.id));
    EXPECT_EQ(found[i].browse_name, (QualifiedName{0, p.name}));
    EXPECT_EQ(found[i].node_class, NodeClass::variable);
    EXPECT_EQ(found[i].type_definition.node_id, n0(ns0::PropertyType));
    // A browse result carries no data type, value rank or modelling rule, so these are taken from
    // the node itself.
    const Node *n = as.find(n0(p.id));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->variable->data_type, n0(p.data_type));
    EXPECT_EQ(n->variable->value_rank, -1);
    // The modelling rule is a forward reference to the Mandatory object. It must be there once, as
    // this is how a client tells mandatory properties from optional ones.
    EXPECT_EQ(std::count(n->references.begin(), n->references.end(),
                         Reference{n0(ns0::HasModellingRule), n0(ns0::Mandatory), true}),
              1);
  }
}

// Reads attributes through read_attribute, the path a client's read takes to the value, rather
// than through the node's fields. The rows pick standard nodes of several classes.
TEST(AddressSpace, StandardNodeAttributes) {
  AddressSpace as(kAppUri);
  struct Case {
    uint32_t node;
    AttributeId attr;
    Variant expected;
  };
  // The C++ type in each expected scalar is written out because it picks the variant's element
  // type. The node class is an int32 (1 for the object Objects), and the same access bits are a
  // uint8 in access_level but a uint32 in access_level_ex. Empty lists are spelled as arrays of
  // their element type, so they differ from a missing value.
  const std::vector<Case> cases = {
      {ns0::RootFolder, AttributeId::browse_name, Variant::scalar(QualifiedName{0, "Root"})},
      {ns0::ObjectsFolder, AttributeId::node_class, Variant::scalar(int32_t{1})},
      {ns0::ObjectsFolder, AttributeId::node_id, Variant::scalar(n0(ns0::ObjectsFolder))},
      {ns0::Double, AttributeId::display_name, Variant::scalar(LocalizedText{"", "Double"})},
      {ns0::Double, AttributeId::is_abstract, Variant::scalar(false)},
      {ns0::Number, AttributeId::is_abstract, Variant::scalar(true)},
      {ns0::References, AttributeId::symmetric, Variant::scalar(true)},
      {ns0::HasSubtype, AttributeId::inverse_name, Variant::scalar(LocalizedText{"", "SubtypeOf"})},
      {ns0::Organizes, AttributeId::inverse_name,
       Variant::scalar(LocalizedText{"", "OrganizedBy"})},
      {ns0::HasTypeDefinition, AttributeId::symmetric, Variant::scalar(false)},
      {ns0::BaseVariableType, AttributeId::is_abstract, Variant::scalar(true)},
      {ns0::ServerStatusType, AttributeId::data_type,
       Variant::scalar(n0(ns0::ServerStatusDataType))},
      {ns0::Server, AttributeId::event_notifier, Variant::scalar(uint8_t{0})},
      {ns0::Server_NamespaceArray, AttributeId::value,
       Variant::array(std::vector<std::string>{"http://opcfoundation.org/UA/", kAppUri})},
      {ns0::Server_NamespaceArray, AttributeId::value_rank, Variant::scalar(int32_t{1})},
      {ns0::Server_NamespaceArray, AttributeId::data_type, Variant::scalar(n0(ns0::String))},
      {ns0::Server_ServiceLevel, AttributeId::value, Variant::scalar(uint8_t{255})},
      {ns0::Server_Auditing, AttributeId::value, Variant::scalar(false)},
      {ns0::Server_ServerDiagnostics_EnabledFlag, AttributeId::value, Variant::scalar(false)},
      {ns0::Server_ServerRedundancy_RedundancySupport, AttributeId::value,
       Variant::scalar(int32_t{0})},  // None
      {ns0::Server_ServerCapabilities_SoftwareCertificates, AttributeId::value,
       Variant::array(std::vector<ExtensionObject>{})},
      {ns0::Server_ServerStatus, AttributeId::data_type,
       Variant::scalar(n0(ns0::ServerStatusDataType))},
      {ns0::Server_ServerStatus_State, AttributeId::data_type,
       Variant::scalar(n0(ns0::ServerState))},
      {ns0::Server_ServerStatus_State, AttributeId::value_rank, Variant::scalar(int32_t{-1})},
      {ns0::Server_ServerStatus_CurrentTime, AttributeId::access_level,
       Variant::scalar(uint8_t{access::current_read})},
      {ns0::Server_ServerStatus_CurrentTime, AttributeId::access_level_ex,
       Variant::scalar(uint32_t{access::current_read})},
      {ns0::Server_ServerArray, AttributeId::array_dimensions,
       Variant::array(std::vector<uint32_t>{})},
      {ns0::Server_ServerArray, AttributeId::minimum_sampling_interval, Variant::scalar(0.0)},
      {ns0::Server_ServerArray, AttributeId::write_mask, Variant::scalar(uint32_t{0})},
  };
  for (const Case &c : cases) {
    // All rows share the same assertion lines, so without this trace a failure would not say which
    // node and attribute it was about.
    SCOPED_TRACE(std::to_string(c.node) + " attribute " +
                 std::to_string(static_cast<uint32_t>(c.attr)));
    const Node *n = as.find(n0(c.node));
    ASSERT_NE(n, nullptr);
    // A new variant for each row, so a read that reports Good without writing its output cannot
    // pass on the value left by the row before.
    Variant got;
    ASSERT_EQ(as.read_attribute(*n, c.attr, got), status::Good);
    EXPECT_EQ(got, c.expected);
  }
  // The type definition is a reference and not an attribute, so it cannot be a row of the table
  // above and is asked for through type_definition.
  struct TypeCase {
    uint32_t node, type;
  };
  for (auto [node, type] : {TypeCase{ns0::ObjectsFolder, ns0::FolderType},
                            TypeCase{ns0::Server, ns0::ServerType},
                            TypeCase{ns0::Server_NamespaceArray, ns0::PropertyType},
                            TypeCase{ns0::Server_ServerStatus, ns0::ServerStatusType},
                            TypeCase{ns0::Mandatory, ns0::ModellingRuleType}})
    EXPECT_EQ(as.type_definition(*as.find(n0(node))), n0(type)) << node;
}

// The children of the Server object a standard client looks for, each
// where the standard puts it: reached from Server by its browse names over
// the reference given (the last step exactly that type), with the
// standard's id, type definition, data type and value rank.
TEST(AddressSpace, ServerObjectHasItsMandatoryChildren) {
  AddressSpace as(kAppUri);
  constexpr auto object = NodeClass::object, variable = NodeClass::variable;
  constexpr uint32_t component = ns0::HasComponent, property = ns0::HasProperty;
  // The path starts below Server and names each level, ending in the child under test. The
  // reference type applies to the last step alone. For objects data_type stays 0 and is not
  // compared, and a value rank of -1 means a scalar.
  struct Case {
    std::vector<std::string> path;
    uint32_t reference;
    uint32_t id;
    NodeClass node_class;
    uint32_t type_definition;
    uint32_t data_type = 0;  // variables
    int32_t value_rank = -1;
  };
  const std::string caps = "ServerCapabilities", limits = "OperationLimits",
                    diag = "ServerDiagnostics", summary = "ServerDiagnosticsSummary",
                    sessions = "SessionsDiagnosticsSummary", build = "BuildInfo";
  // One row for an operation limit. All of them are scalar UInt32 properties at the same place and
  // differ in name and id, so the rank is left at its default.
  auto limit = [&](const char *name, uint32_t id) {
    return Case{{caps, limits, name}, property, id, variable, ns0::PropertyType, ns0::UInt32};
  };
  // One row for a count in the diagnostics summary. Unlike the limits, these are components with
  // the type BaseDataVariableType, not properties.
  auto counter = [&](const char *name, uint32_t id) {
    return Case{{diag, summary, name}, component, id, variable, ns0::BaseDataVariableType,
                ns0::UInt32};
  };
  // The children's ids are bare numbers here, so an ns0 constant with a wrong value cannot hide a
  // misplaced node. The types and data types do go through the constants.
  const std::vector<Case> cases = {
      {{"Auditing"}, property, 2994, variable, ns0::PropertyType, ns0::Boolean},
      {{caps}, component, 2268, object, ns0::ServerCapabilitiesType},
      {{caps, "ServerProfileArray"}, property, 2269, variable, ns0::PropertyType, ns0::String, 1},
      {{caps, "LocaleIdArray"}, property, 2271, variable, ns0::PropertyType, ns0::LocaleId, 1},
      {{caps, "MinSupportedSampleRate"}, property, 2272, variable, ns0::PropertyType,
       ns0::Duration},
      {{caps, "MaxBrowseContinuationPoints"}, property, 2735, variable, ns0::PropertyType,
       ns0::UInt16},
      {{caps, "MaxQueryContinuationPoints"}, property, 2736, variable, ns0::PropertyType,
       ns0::UInt16},
      {{caps, "MaxHistoryContinuationPoints"}, property, 2737, variable, ns0::PropertyType,
       ns0::UInt16},
      {{caps, "SoftwareCertificates"}, property, 3704, variable, ns0::PropertyType,
       ns0::SignedSoftwareCertificate, 1},
      {{caps, "ModellingRules"}, component, 2996, object, ns0::FolderType},
      {{caps, "AggregateFunctions"}, component, 2997, object, ns0::FolderType},
      {{caps, limits}, component, 11704, object, ns0::OperationLimitsType},
      limit("MaxNodesPerRead", 11705),
      limit("MaxNodesPerHistoryReadData", 12165),
      limit("MaxNodesPerHistoryReadEvents", 12166),
      limit("MaxNodesPerWrite", 11707),
      limit("MaxNodesPerHistoryUpdateData", 12167),
      limit("MaxNodesPerHistoryUpdateEvents", 12168),
      limit("MaxNodesPerMethodCall", 11709),
      limit("MaxNodesPerBrowse", 11710),
      limit("MaxNodesPerRegisterNodes", 11711),
      limit("MaxNodesPerTranslateBrowsePathsToNodeIds", 11712),
      limit("MaxNodesPerNodeManagement", 11713),
      limit("MaxMonitoredItemsPerCall", 11714),
      {{diag}, component, 2274, object, ns0::ServerDiagnosticsType},
      {{diag, summary}, component, 2275, variable, ns0::ServerDiagnosticsSummaryType,
       ns0::ServerDiagnosticsSummaryDataType},
      counter("ServerViewCount", 2276),
      counter("CurrentSessionCount", 2277),
      counter("CumulatedSessionCount", 2278),
      counter("SecurityRejectedSessionCount", 2279),
      counter("RejectedSessionCount", 3705),
      counter("SessionTimeoutCount", 2281),
      counter("SessionAbortCount", 2282),
      counter("PublishingIntervalCount", 2284),
      counter("CurrentSubscriptionCount", 2285),
      counter("CumulatedSubscriptionCount", 2286),
      counter("SecurityRejectedRequestsCount", 2287),
      counter("RejectedRequestsCount", 2288),
      {{diag, "SubscriptionDiagnosticsArray"}, component, 2290, variable,
       ns0::SubscriptionDiagnosticsArrayType, ns0::SubscriptionDiagnosticsDataType, 1},
      {{diag, sessions}, component, 3706, object, ns0::SessionsDiagnosticsSummaryType},
      {{diag, sessions, "SessionDiagnosticsArray"}, component, 3707, variable,
       ns0::SessionDiagnosticsArrayType, ns0::SessionDiagnosticsDataType, 1},
      {{diag, sessions, "SessionSecurityDiagnosticsArray"}, component, 3708, variable,
       ns0::SessionSecurityDiagnosticsArrayType, ns0::SessionSecurityDiagnosticsDataType, 1},
      {{diag, "EnabledFlag"}, property, 2294, variable, ns0::PropertyType, ns0::Boolean},
      {{"VendorServerInfo"}, component, 2295, object, ns0::VendorServerInfoType},
      {{"ServerRedundancy"}, component, 2296, object, ns0::ServerRedundancyType},
      {{"ServerRedundancy", "RedundancySupport"}, property, 3709, variable, ns0::PropertyType,
       ns0::RedundancySupport},
      {{"ServerStatus", build}, component, 2260, variable, ns0::BuildInfoType, ns0::BuildInfo},
      {{"ServerStatus", build, "ProductUri"}, component, 2262, variable,
       ns0::BaseDataVariableType, ns0::String},
      {{"ServerStatus", build, "ManufacturerName"}, component, 2263, variable,
       ns0::BaseDataVariableType, ns0::String},
      {{"ServerStatus", build, "ProductName"}, component, 2261, variable,
       ns0::BaseDataVariableType, ns0::String},
      {{"ServerStatus", build, "SoftwareVersion"}, component, 2264, variable,
       ns0::BaseDataVariableType, ns0::String},
      {{"ServerStatus", build, "BuildNumber"}, component, 2265, variable,
       ns0::BaseDataVariableType, ns0::String},
      {{"ServerStatus", build, "BuildDate"}, component, 2266, variable,
       ns0::BaseDataVariableType, ns0::UtcTime},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.back());
    std::vector<RelativePathElement> steps;
    // First every level becomes a step over hierarchical references, then the last one is replaced
    // by a step that takes the row's reference type without subtypes. For MaxNodesPerRead this
    // gives ServerCapabilities, OperationLimits, then MaxNodesPerRead over HasProperty exactly. A
    // property wrongly attached as a component gives Bad_NoMatch.
    for (const std::string &name : c.path) steps.push_back(step(name));
    steps.back() = step(c.path.back(), 0, n0(c.reference), false, false);
    BrowsePathResult r = as.translate(path(n0(ns0::Server), steps));
    ASSERT_EQ(r.status_code, status::Good);
    // One target exactly: two children of the same name under the same parent would both be
    // returned. The check is fatal because the first target is read next.
    ASSERT_EQ(r.targets.size(), 1u);
    EXPECT_EQ(r.targets[0].target_id.node_id, n0(c.id));
    const Node *n = as.find(n0(c.id));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->node_class, c.node_class);
    EXPECT_EQ(as.type_definition(*n), n0(c.type_definition));
    // Data type and value rank have meaning for variables alone, so the rows for objects stop at
    // the type definition.
    if (c.node_class == NodeClass::variable) {
      EXPECT_EQ(n->variable->data_type, n0(c.data_type));
      EXPECT_EQ(n->variable->value_rank, c.value_rank);
    }
  }
}

// The version the top-level CMakeLists.txt gives the project.
std::string project_version() {
  // The text is a named local because the match results keep iterators into it, so it has to live
  // until the group has been copied out. VB_SOURCE_DIR must be a string literal supplied by the
  // build.
  const std::string text = vb::test::slurp(std::string(VB_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  // The pattern wants the name, one space and VERSION right after the opening bracket:
  // "project(demo VERSION 1.2.3" yields "1.2.3". Any other layout yields an empty string, which
  // the caller has to check for before comparing.
  return std::regex_search(text, m, std::regex(R"(project\(\w+ VERSION ([0-9.]+))")) ? m[1].str()
                                                                                   : "";
}

// Replaces the log callback with one that drops its messages, to keep the test output readable.
// Everything else keeps the configuration's defaults, and callers change the fields they test.
ServerConfig quiet_config() {
  ServerConfig cfg;
  cfg.log = [](int, const std::string &) {};
  return cfg;
}

// Reads through the server rather than the address space, so values the server supplies at read
// time are covered too. An absent status counts as Good. An absent value comes back as an empty
// variant, so the caller's comparison fails instead of dereferencing nothing.
Variant read_value(Server &srv, uint32_t id) {
  DataValue dv;
  EXPECT_EQ(srv.read(n0(id), dv), status::Good) << id;
  EXPECT_EQ(dv.status.value_or(status::Good), status::Good) << id;
  return dv.value.value_or(Variant{});
}

// ServerCapabilities shows the limits the services apply: the server's
// configuration, and 0 (none) where no limit exists.
TEST(AddressSpace, ServerCapabilitiesFollowTheServersLimits) {
  // Each limit gets a number of its own, so a capability wired to the wrong setting shows a wrong
  // value. 89 and 10 must turn up in no capability: one is a limit per node and the other per
  // session, while the nearest capabilities count nodes or items per call.
  ServerConfig cfg = quiet_config();
  cfg.max_nodes_per_read = 123;
  cfg.max_nodes_per_write = 45;
  cfg.max_methods_per_call = 6;
  cfg.max_browse_continuation_points = 7;
  cfg.max_references_per_browse = 89;  // per node, no cap on nodes
  cfg.max_monitored_items_per_session = 10;
  Server srv(cfg);
  namespace ol = ns0::operation_limits;
  struct Case {
    uint32_t id;
    Variant expected;
  };
  // Some settings show in several places: the read limit of 123 also bounds both history reads,
  // and the 7 continuation points serve browse and history alike. The sample rate is taken from
  // the default SubscriptionLimits, so it follows a change of that default.
  const std::vector<Case> cases = {
      {ol::MaxNodesPerRead, Variant::scalar(uint32_t{123})},
      {ol::MaxNodesPerHistoryReadData, Variant::scalar(uint32_t{123})},
      {ol::MaxNodesPerHistoryReadEvents, Variant::scalar(uint32_t{123})},
      {ol::MaxNodesPerWrite, Variant::scalar(uint32_t{45})},
      {ol::MaxNodesPerMethodCall, Variant::scalar(uint32_t{6})},
      {ol::MaxNodesPerBrowse, Variant::scalar(uint32_t{0})},
      {ol::MaxNodesPerHistoryUpdateData, Variant::scalar(uint32_t{0})},
      {ol::MaxNodesPerHistoryUpdateEvents, Variant::scalar(uint32_t{0})},
      {ol::MaxNodesPerRegisterNodes, Variant::scalar(uint32_t{0})},
      {ol::MaxNodesPerTranslateBrowsePathsToNodeIds, Variant::scalar(uint32_t{0})},
      {ol::MaxNodesPerNodeManagement, Variant::scalar(uint32_t{0})},
      {ol::MaxMonitoredItemsPerCall, Variant::scalar(uint32_t{0})},
      {ns0::Server_ServerCapabilities_MaxBrowseContinuationPoints, Variant::scalar(uint16_t{7})},
      {ns0::Server_ServerCapabilities_MaxHistoryContinuationPoints, Variant::scalar(uint16_t{7})},
      {ns0::Server_ServerCapabilities_MaxQueryContinuationPoints, Variant::scalar(uint16_t{0})},
      {ns0::Server_ServerCapabilities_MinSupportedSampleRate,
       Variant::scalar(static_cast<double>(SubscriptionLimits{}.min_sampling_interval_ms))},
  };
  for (const Case &c : cases) EXPECT_EQ(read_value(srv, c.id), c.expected) << c.id;

  // A count past UInt16 shows as its largest value.
  cfg.max_browse_continuation_points = 100000;
  // Cutting 100000 to 16 bits would show 34464 (100000 - 65536), a believable but wrong limit.
  // Clamping gives 65535.
  Server many(cfg);
  EXPECT_EQ(read_value(many, ns0::Server_ServerCapabilities_MaxBrowseContinuationPoints),
            Variant::scalar(uint16_t{0xFFFF}));
}

// BuildInfo's six children show what ServerStatus.BuildInfo holds: the
// application's fields where it gives them, else this program.
TEST(AddressSpace, BuildInfoShowsTheProgramUnlessTheApplicationSaysOtherwise) {
  // Sets some of the fields and leaves the manufacturer, software version and build date out, so
  // the first server has to mix the application's values with the program's own.
  ServerConfig cfg = quiet_config();
  cfg.application_name = {"en", "build test"};
  cfg.product_uri = "urn:build.test";
  cfg.build_info.build_number = "b42";

  // Puts together a BuildInfo from the six child variables, each read on its own, for comparison
  // with the structure held by their parent.
  auto children = [](Server &srv) {
    BuildInfo b;
    // A value that is not a string becomes a text no field should have, so the comparison fails
    // with a readable message instead of a null dereference.
    auto text = [&](uint32_t id) {
      const Variant v = read_value(srv, id);
      return v.values<std::string>() ? v.values<std::string>()->front() : "(no string)";
    };
    b.product_uri = text(ns0::Server_ServerStatus_BuildInfo_ProductUri);
    b.manufacturer_name = text(ns0::Server_ServerStatus_BuildInfo_ManufacturerName);
    b.product_name = text(ns0::Server_ServerStatus_BuildInfo_ProductName);
    b.software_version = text(ns0::Server_ServerStatus_BuildInfo_SoftwareVersion);
    b.build_number = text(ns0::Server_ServerStatus_BuildInfo_BuildNumber);
    const Variant date = read_value(srv, ns0::Server_ServerStatus_BuildInfo_BuildDate);
    // If the value is no DateTime, the date keeps its default and the comparison with the parent's
    // structure shows the difference.
    if (date.values<DateTime>()) b.build_date = date.values<DateTime>()->front();
    return b;
  };
  // Reads the parent variable, whose value is one structure wrapped in an ExtensionObject, and
  // decodes it. If the value is of another type or cannot be decoded, the test is marked failed
  // and the result is whatever was filled in so far.
  auto whole = [](Server &srv) {
    BuildInfo b;
    const Variant v = read_value(srv, ns0::Server_ServerStatus_BuildInfo);
    EXPECT_NE(v.values<ExtensionObject>(), nullptr);
    if (v.values<ExtensionObject>()) {
      EXPECT_EQ(from_extension(v.values<ExtensionObject>()->front(), b), status::Good);
    }
    return b;
  };
  // Compares field by field, so a failure names the field that differs.
  auto same = [](const BuildInfo &a, const BuildInfo &b) {
    EXPECT_EQ(a.product_uri, b.product_uri);
    EXPECT_EQ(a.manufacturer_name, b.manufacturer_name);
    EXPECT_EQ(a.product_name, b.product_name);
    EXPECT_EQ(a.software_version, b.software_version);
    EXPECT_EQ(a.build_number, b.build_number);
    EXPECT_EQ(a.build_date, b.build_date);
  };

  {
    // This server lives in a block of its own and is gone before the second one is built from the
    // changed configuration.
    Server srv(cfg);
    const BuildInfo b = children(srv);
    same(b, whole(srv));
    // The first value is taken from the configuration's product_uri, and the product name below
    // from the text of application_name, as build_info itself gives neither.
    EXPECT_EQ(b.product_uri, "urn:build.test");
    EXPECT_EQ(b.manufacturer_name, "Vantor");
    EXPECT_EQ(b.product_name, "build test");
    // Without this check a project line the pattern does not match would be compared as an empty
    // version, and the failure would seem to lie in the server.
    ASSERT_FALSE(project_version().empty());
    EXPECT_EQ(b.software_version, project_version());
    EXPECT_EQ(b.build_number, "b42");
    // The build day: a midnight UTC, not after today.
    constexpr int64_t kDayMs = 86400000;
    const int64_t built = b.build_date.to_unix_ms();
    // Unix time counts days of exactly 86400000 ms from a midnight UTC, so a remainder of 0 means
    // midnight. The Unix epoch itself would pass this too, which is why a lower bound follows: a
    // date that was never set falls below 2024.
    EXPECT_EQ(built % kDayMs, 0) << built;
    EXPECT_GE(built, vb::test::utc_ms(2024, 1, 1, 0, 0, 0));
    EXPECT_LE(built, std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  }

  // Now build_info gives all six fields. application_name and product_uri are still set from
  // before and must give way to it. The date, 1234 ms after the epoch, is no midnight, so it also
  // shows that a given date is passed on without rounding to the day.
  cfg.build_info = {"urn:given", "Maker", "Given", "9.9", "7", DateTime::from_unix_ms(1234)};
  Server srv(cfg);
  const BuildInfo b = children(srv);
  same(b, whole(srv));
  same(b, cfg.build_info);
}

TEST(AddressSpace, SubtypeChains) {
  AddressSpace as(kAppUri);
  struct Case {
    uint32_t type, super;
    bool expected;
  };
  // A type counts as a subtype of itself, and the relation holds over several levels: Int32,
  // Integer, Number, BaseDataType. It does not hold downwards (Number is no Int32) or between
  // siblings (Int32 and UInteger). Data types, reference types, object types and variable types
  // are all walked the same way.
  for (const Case &c : {Case{ns0::Int32, ns0::Int32, true},
                        Case{ns0::Int32, ns0::Integer, true},
                        Case{ns0::Int32, ns0::Number, true},
                        Case{ns0::Int32, ns0::BaseDataType, true},
                        Case{ns0::Int32, ns0::String, false},
                        Case{ns0::Int32, ns0::UInteger, false},
                        Case{ns0::Number, ns0::Int32, false},
                        Case{ns0::Duration, ns0::Double, true},
                        Case{ns0::ServerState, ns0::Enumeration, true},
                        Case{ns0::HasOrderedComponent, ns0::HierarchicalReferences, true},
                        Case{ns0::HasTypeDefinition, ns0::HierarchicalReferences, false},
                        Case{ns0::Organizes, ns0::HasChild, false},
                        Case{ns0::ServerStatusType, ns0::BaseVariableType, true},
                        Case{ns0::FolderType, ns0::BaseObjectType, true},
                        Case{ns0::OperationLimitsType, ns0::FolderType, true},
                        Case{ns0::ServerCapabilitiesType, ns0::FolderType, false},
                        Case{ns0::BuildInfoType, ns0::BaseDataVariableType, true},
                        Case{ns0::SessionDiagnosticsArrayType, ns0::BaseDataVariableType, true},
                        Case{ns0::RedundancySupport, ns0::Enumeration, true},
                        Case{ns0::SubscriptionDiagnosticsDataType, ns0::Structure, true}})
    EXPECT_EQ(as.is_subtype_of(n0(c.type), n0(c.super)), c.expected) << c.type << " " << c.super;

  // A type added later must join the chain at once, so the answer has to come from the references
  // in the space and not from a table fixed at construction.
  ASSERT_EQ(as.add_node(make(n1(1), NodeClass::data_type, "Mode"), n0(ns0::Enumeration),
                        n0(ns0::HasSubtype), {}),
            status::Good);
  EXPECT_TRUE(as.is_subtype_of(n1(1), n0(ns0::Enumeration)));
  EXPECT_TRUE(as.is_subtype_of(n1(1), n0(ns0::BaseDataType)));
  EXPECT_FALSE(as.is_subtype_of(n1(1), n0(ns0::Structure)));

  // A loop of HasSubtype ends the walk.
  ASSERT_EQ(as.add_node(make(n1(2), NodeClass::data_type, "Loop"), n1(1), n0(ns0::HasSubtype), {}),
            status::Good);
  // The type Loop is already a subtype of Mode; this reference makes Mode a subtype of Loop as
  // well. Mode now has two supertypes, Enumeration and Loop.
  ASSERT_EQ(as.add_reference(n1(2), n0(ns0::HasSubtype), n1(1)), status::Good);
  // The true answer must still be found although one of Mode's supertypes leads back to it. The
  // next check is the one that needs the walk to end: Structure is on no branch, so a walk that
  // did not notice the loop would run forever.
  EXPECT_TRUE(as.is_subtype_of(n1(1), n0(ns0::Enumeration)));
  EXPECT_FALSE(as.is_subtype_of(n1(2), n0(ns0::Structure)));
}

TEST(AddressSpace, AddNodeRefusals) {
  AddressSpace as(kAppUri);
  // The arguments of one add_node call and the status expected for it. A null type_definition
  // means that none is given.
  struct Case {
    const char *name;
    Node node;
    NodeId parent, reference_type, type_definition;
    StatusCode expected;
  };
  const NodeId objects = n0(ns0::ObjectsFolder), organizes = n0(ns0::Organizes);
  // Each row breaks one rule and is otherwise valid, so the status cannot come from another check.
  // A null type definition is accepted, but a null reference type is refused when a parent is
  // given.
  const std::vector<Case> cases = {
      {"id in use", make(n0(ns0::Server), NodeClass::object, "X"), objects, organizes, {},
       status::BadNodeIdExists},
      {"parent missing", make(n1(10), NodeClass::object, "X"), n1(999), organizes, {},
       status::BadParentNodeIdInvalid},
      {"reference type missing", make(n1(10), NodeClass::object, "X"), objects, n1(999), {},
       status::BadReferenceTypeIdInvalid},
      {"reference type no reference type", make(n1(10), NodeClass::object, "X"), objects,
       n0(ns0::FolderType), {}, status::BadReferenceTypeIdInvalid},
      {"reference type null", make(n1(10), NodeClass::object, "X"), objects, {}, {},
       status::BadReferenceTypeIdInvalid},
      {"type definition missing", make(n1(10), NodeClass::object, "X"), objects, organizes,
       n1(999), status::BadTypeDefinitionInvalid},
      {"type definition a data type", make(n1(10), NodeClass::variable, "X"), objects, organizes,
       n0(ns0::Int32), status::BadTypeDefinitionInvalid},
      {"object of a variable type", make(n1(10), NodeClass::object, "X"), objects, organizes,
       n0(ns0::BaseDataVariableType), status::BadTypeDefinitionInvalid},
      {"variable of an object type", make(n1(10), NodeClass::variable, "X"), objects, organizes,
       n0(ns0::FolderType), status::BadTypeDefinitionInvalid},
      {"no node class", make(n1(10), NodeClass::unspecified, "X"), objects, organizes, {},
       status::BadNodeClassInvalid},
  };
  // Both counts are taken before the refused calls. Most rows name Objects as parent, so a
  // reference added there before a later check failed would change the second count even though no
  // node was added.
  const std::size_t before = as.size();
  const std::size_t objects_refs = as.find(objects)->references.size();
  for (const Case &c : cases) {
    // Starts with an id that add_node would not produce here, to show that a refused call leaves
    // the caller's output alone.
    NodeId out = n1(12345);
    EXPECT_EQ(as.add_node(c.node, c.parent, c.reference_type, c.type_definition, &out),
              c.expected)
        << c.name;
    EXPECT_EQ(out, n1(12345)) << c.name;
  }
  EXPECT_EQ(as.size(), before);
  EXPECT_EQ(as.find(objects)->references.size(), objects_refs);
  // All rows but the first use this id again and again. Had one of them stored its node, the rows
  // after it would also have been refused with the wrong status.
  EXPECT_EQ(as.find(n1(10)), nullptr);
}

TEST(AddressSpace, AddNodeLinksParentAndType) {
  AddressSpace as(kAppUri);
  NodeId id;
  ASSERT_EQ(as.add_node(make(n1(10), NodeClass::object, "Site"), n0(ns0::ObjectsFolder),
                        n0(ns0::Organizes), n0(ns0::FolderType), &id),
            status::Good);
  EXPECT_EQ(id, n1(10));
  const Node *site = as.find(id);
  ASSERT_NE(site, nullptr);
  // The order is part of the check: first the inverse reference to the parent, then the type
  // definition. Browsing returns references in this order, and the browse tests rely on it.
  EXPECT_EQ(site->references,
            (std::vector<Reference>{{n0(ns0::Organizes), n0(ns0::ObjectsFolder), false},
                                    {n0(ns0::HasTypeDefinition), n0(ns0::FolderType), true}}));
  const auto &parent_refs = as.find(n0(ns0::ObjectsFolder))->references;
  // The other ends are appended to the lists of the parent and the type, each with the direction
  // turned round.
  EXPECT_EQ(parent_refs.back(), (Reference{n0(ns0::Organizes), id, true}));
  const auto &type_refs = as.find(n0(ns0::FolderType))->references;
  EXPECT_EQ(type_refs.back(), (Reference{n0(ns0::HasTypeDefinition), id, false}));

  // No parent: no parent reference.
  ASSERT_EQ(as.add_node(make(n1(11), NodeClass::object, "Loose"), {}, {}, {}), status::Good);
  EXPECT_TRUE(as.find(n1(11))->references.empty());

  // add_reference: both ends, once, and refusals.
  EXPECT_EQ(as.add_reference(n1(11), n0(ns0::HasComponent), id, false), status::Good);
  // Adding the same reference again is answered with Good but stores nothing, which the list of
  // length one below shows.
  EXPECT_EQ(as.add_reference(n1(11), n0(ns0::HasComponent), id, false), status::Good);
  // With is_forward false the new node is the component and the site is its parent, so the inverse
  // entry is stored here and the forward one at the site.
  EXPECT_EQ(as.find(n1(11))->references,
            (std::vector<Reference>{{n0(ns0::HasComponent), id, false}}));
  // The pointer was taken before another node was added and is still used here, so adding nodes
  // must not move those already in the space.
  EXPECT_EQ(site->references.back(), (Reference{n0(ns0::HasComponent), n1(11), true}));
  // Either end must exist, and the status says which one does not.
  EXPECT_EQ(as.add_reference(n1(99), n0(ns0::Organizes), id), status::BadSourceNodeIdInvalid);
  EXPECT_EQ(as.add_reference(id, n0(ns0::Organizes), n1(99)), status::BadTargetNodeIdInvalid);
}

TEST(AddressSpace, AllocatorSkipsReservedAndUsedIds) {
  AddressSpace as(kAppUri);
  // Adds an object with numeric id 0, which makes the space choose the id, and returns the choice
  // from the output argument. It also checks that the namespace is kept and the node can be found
  // under its new id.
  auto allocate = [&](uint16_t ns) {
    NodeId id;
    EXPECT_EQ(as.add_node(make(NodeId::numeric(ns, 0), NodeClass::object, "A"),
                          n0(ns0::ObjectsFolder), n0(ns0::Organizes), {}, &id),
              status::Good);
    EXPECT_EQ(id.namespace_index(), ns);
    EXPECT_NE(as.find(id), nullptr);
    return id;
  };

  as.reserve_id(NodeId::numeric(0, 50000));
  // Two ids are drawn, so the allocator has to avoid both the reserved id and the one it has just
  // handed out.
  const NodeId a = allocate(0), b = allocate(0);
  EXPECT_NE(a, NodeId::numeric(0, 50000));
  EXPECT_NE(b, NodeId::numeric(0, 50000));
  EXPECT_NE(a, b);

  // This id is in use without having been reserved, so the allocator has to take account of
  // explicitly added nodes too.
  ASSERT_EQ(as.add_node(make(n1(50001), NodeClass::object, "Taken"), {}, {}, {}), status::Good);
  const NodeId c = allocate(1), d = allocate(1);
  EXPECT_NE(c, n1(50001));
  EXPECT_NE(d, n1(50001));
  EXPECT_NE(c, d);
  // The reserved id itself may still be added explicitly.
  EXPECT_EQ(as.add_node(make(NodeId::numeric(0, 50000), NodeClass::object, "R", 0), {}, {}, {}),
            status::Good);
}

// Lookups one by one and in a batch give the same nodes: numeric and
// string ids of many nodes (the table grows under them), ids that are
// absent, an id twice in a batch, and two string ids whose hashes are
// equal, with one or both of them in the space.
TEST(AddressSpace, LookupsFindEveryNodeByItsOwnId) {
  // Two names of one hash, found among the 32-bit hashes of a few hundred
  // thousand.
  std::unordered_map<std::size_t, std::string> seen;
  std::string same_a, same_b;
  // Stops at the first pair. Among n names there are about n*n/2 pairs for 2^32 hashes, so 300000
  // names already give about ten equal pairs. The upper bound only keeps the loop finite.
  for (int i = 0; same_a.empty() && i < 2'000'000; ++i) {
    std::string name = "CH" + std::to_string(i) + ".P";
    // try_emplace leaves an existing entry as it is, so on a collision the iterator points at the
    // earlier name. The numbers make all names distinct, so equal hashes here mean two different
    // ids.
    auto [it, added] = seen.try_emplace(NodeId::string(1, name).hash(), name);
    if (!added) same_a = it->second, same_b = name;
  }
  ASSERT_FALSE(same_a.empty());
  seen.clear();

  AddressSpace as(kAppUri);
  const NodeId objects = n0(ns0::ObjectsFolder), organizes = n0(ns0::Organizes);
  std::vector<NodeId> present;
  // Even numbers give numeric ids and odd ones string ids: 0 becomes id 100, 1 becomes "Dev1.Tag".
  // Adding this many makes the table grow several times with both kinds in it.
  for (uint32_t i = 0; i < 5000; ++i) {
    present.push_back(i % 2 == 0 ? n1(100 + i) : NodeId::string(1, "Dev" + std::to_string(i) + ".Tag"));
    ASSERT_EQ(as.add_node(make(present.back(), NodeClass::object, "N" + std::to_string(i)), objects, organizes, {}),
              status::Good);
  }
  ASSERT_EQ(as.add_node(make(NodeId::string(1, same_a), NodeClass::object, "A"), objects, organizes, {}),
            status::Good);
  // Near misses: the number just below the first, a longer name that begins with a present one,
  // and a present number and a present string in another namespace. A lookup that compares only
  // part of an id would find one of them.
  const std::vector<NodeId> absent = {n1(99), NodeId::string(1, "Dev1.Tag2"), NodeId::numeric(2, 100),
                                      NodeId::string(2, "Dev1.Tag")};
  auto check = [&](const char *when) {
    // Both names of equal hash stand next to each other in the batch, followed by Server, the
    // present and the absent ids, and finally the first present id again, so one batch holds hits,
    // misses and a duplicate.
    std::vector<NodeId> batch = {NodeId::string(1, same_a), NodeId::string(1, same_b), n0(ns0::Server)};
    batch.insert(batch.end(), present.begin(), present.end());
    batch.insert(batch.end(), absent.begin(), absent.end());
    batch.push_back(present.front());
    std::vector<const NodeId *> ids;
    // The pointers refer to elements of the batch, so the batch must be complete before they are
    // taken: growing it could move the ids.
    for (const NodeId &id : batch) ids.push_back(&id);
    std::vector<Node *> found(ids.size(), nullptr);
    as.find_all(ids, found);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Node *one = as.find(batch[i]);
      // The batch lookup must give the same node, or the same null, at the same position as the
      // single lookup.
      EXPECT_EQ(found[i], one) << when << ": " << batch[i].to_string();
      // Agreement alone is not enough: both lookups could stop at a node with an equal hash, so
      // the id of the node found is compared too.
      if (one != nullptr) EXPECT_EQ(one->id, batch[i]) << when;
    }
    // Two lookups that both missed a node would agree as well, so presence and absence are checked
    // on their own.
    for (const NodeId &id : present) EXPECT_NE(as.find(id), nullptr) << when << ": " << id.to_string();
    for (const NodeId &id : absent) EXPECT_EQ(as.find(id), nullptr) << when << ": " << id.to_string();
  };
  // Its hash matches a node in the space, but its id does not, so this must be a miss.
  EXPECT_EQ(as.find(NodeId::string(1, same_b)), nullptr);
  check("one of the equal hashes");
  // The equal hash must not be taken for an id already in use.
  ASSERT_EQ(as.add_node(make(NodeId::string(1, same_b), NodeClass::object, "B"), objects, organizes, {}),
            status::Good);
  ASSERT_NE(as.find(NodeId::string(1, same_b)), nullptr);
  EXPECT_NE(as.find(NodeId::string(1, same_b)), as.find(NodeId::string(1, same_a)));
  EXPECT_EQ(as.find(NodeId::string(1, same_b))->browse_name->name, "B");
  EXPECT_EQ(as.find(NodeId::string(1, same_a))->browse_name->name, "A");
  check("both");
}

// Equal names and variable attributes are held once, also after a node's
// attributes change in the space (as the history's registration does);
// a node's own change leaves the other's value alone.
TEST(AddressSpace, EqualAttributesAreHeldOnce) {
  AddressSpace as{kAppUri};
  for (uint32_t i : {1u, 2u}) {
    Node v = make(n1(i), NodeClass::variable, "Same");
    // mut() gives write access to the held attributes. Both nodes get the same data type, each
    // before it is added.
    v.variable.mut().data_type = n0(ns0::Double);
    ASSERT_EQ(as.add_node(v, n0(ns0::ObjectsFolder), n0(ns0::Organizes), n0(ns0::BaseDataVariableType)),
              status::Good);
  }
  Node *a = as.find(n1(1)), *b = as.find(n1(2));
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // held() tells whether both nodes refer to one stored object. Comparing the contents would pass
  // with two equal copies as well.
  EXPECT_EQ(a->browse_name.held(), b->browse_name.held());
  EXPECT_EQ(a->variable.held(), b->variable.held());
  VariableAttributes h = a->variable;
  h.historizing = true;
  // The changed attributes go in through the space, so that it can hold them once too. The first
  // node moves to another set, and the second must still read false: the set they shared may not
  // be written to.
  as.set_variable(*a, h);
  EXPECT_TRUE(a->variable->historizing);
  EXPECT_FALSE(b->variable->historizing);
  // Given the same change, the second node must end up with the very set the first one has.
  as.set_variable(*b, h);
  EXPECT_EQ(a->variable.held(), b->variable.held()) << "pooled again";
}

// Equal values given to share_value are held once, an unequal one apart. A
// node that changes its value gets a copy of its own first, and the others
// keep the value they share.
TEST(AddressSpace, SharedValuesAreHeldOnceAndCopiedOnChange) {
  AddressSpace as{kAppUri};
  // Gives value and status together. Two values made from the same number are equal, and a changed
  // status alone makes them unequal.
  auto value_of = [](int32_t x) {
    DataValue dv;
    dv.value = Variant::scalar(x);
    dv.status = status::Good;
    return dv;
  };
  for (uint32_t i : {1u, 2u, 3u}) {
    Node v = make(n1(i), NodeClass::variable, "V");
    // The first two nodes hold 7 and the third 8. share_value is called before add_node, so the
    // borrowed value also has to survive the move into the space.
    v.value = value_of(i == 3 ? 8 : 7);
    as.share_value(v);
    ASSERT_EQ(as.add_node(std::move(v), n0(ns0::ObjectsFolder), n0(ns0::Organizes), n0(ns0::BaseDataVariableType)),
              status::Good);
  }
  Node *a = as.find(n1(1)), *b = as.find(n1(2)), *c = as.find(n1(3));
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  EXPECT_TRUE(a->value.borrowed() && b->value.borrowed());
  // Addresses are compared, because equal contents would not show whether the value is held once.
  EXPECT_EQ(&a->value.get(), &b->value.get());
  Variant read;
  // A borrowed value must read like an owned one to a client.
  ASSERT_EQ(as.read_attribute(*b, AttributeId::value, read), status::Good);
  EXPECT_EQ(read, Variant::scalar(int32_t{7}));
  // An unequal value is held apart.
  EXPECT_TRUE(c->value.borrowed());
  EXPECT_NE(&c->value.get(), &a->value.get());
  EXPECT_EQ(c->value.get(), value_of(8));
  // A copy owns its value.
  Node copy = *a;
  // The original stays borrowed, while the copy has a value of its own that equals it.
  EXPECT_FALSE(copy.value.borrowed());
  EXPECT_EQ(copy.value.get(), value_of(7));
  // Changed in place or assigned: the node's own copy, the other unchanged.
  a->value.mut().status = status::BadOutOfService;
  // mut() must part the node from the shared value before the write. The second node still reads 7
  // with the status Good, which would not be so if the write had gone to the shared value.
  EXPECT_FALSE(a->value.borrowed());
  EXPECT_EQ(a->value.get().status, status::BadOutOfService);
  EXPECT_EQ(b->value.get(), value_of(7));
  // Assignment replaces the borrowed value with one the node owns, here 9.
  b->value = value_of(9);
  EXPECT_FALSE(b->value.borrowed());
  EXPECT_EQ(b->value.get(), value_of(9));
  // By now neither of the first two nodes borrows the 7 any more. A third one can still share it,
  // so the space keeps the value itself and does not depend on its first users. This node is never
  // added.
  Node d = make(n1(4), NodeClass::variable, "V");
  d.value = value_of(7);
  as.share_value(d);
  EXPECT_TRUE(d.value.borrowed()) << "the held value is unchanged by its borrowers' changes";
  EXPECT_EQ(d.value.get(), value_of(7));
}

// Once the space is built, the variables of one folder and type share one
// reference list; a node with a list of its own (the folder, a variable of
// another type) keeps it. Browsing answers as before, and a reference
// added to one sharing node changes only that node's list.
TEST(AddressSpace, EqualReferenceListsAreHeldOnceAfterTheBuild) {
  AddressSpace as{kAppUri};
  const NodeId folder = n1(1), organizes = n0(ns0::Organizes);
  ASSERT_EQ(as.add_node(make(folder, NodeClass::object, "F"), n0(ns0::ObjectsFolder), organizes, n0(ns0::FolderType)),
            status::Good);
  // Nodes 2 to 4 get the same parent and the same type and so have equal reference lists. Node 5
  // has another type and a list no other node has.
  for (uint32_t i = 2; i <= 5; ++i)
    ASSERT_EQ(as.add_node(make(n1(i), NodeClass::variable, "V"), folder, organizes,
                          i == 5 ? n0(ns0::PropertyType) : n0(ns0::BaseDataVariableType)),
              status::Good);
  // Browses the five nodes in both directions, ten lists in all, so that the results before and
  // after compact can be compared as a whole, order included.
  auto answers = [&] {
    std::vector<std::vector<NodeId>> out;
    for (uint32_t i = 1; i <= 5; ++i)
      for (BrowseDirection d : {BrowseDirection::forward, BrowseDirection::inverse}) {
        BrowseDescription b;
        b.node_id = n1(i);
        b.browse_direction = d;
        out.push_back(browse_targets(as, b));
      }
    return out;
  };
  const auto before = answers();
  as.compact();
  EXPECT_EQ(answers(), before);
  const Node *v2 = as.find(n1(2)), *v3 = as.find(n1(3)), *v4 = as.find(n1(4)), *v5 = as.find(n1(5));
  EXPECT_TRUE(v2->references.borrowed() && v3->references.borrowed() && v4->references.borrowed());
  // Nodes 2 and 4 are compared by address: the list is one object, not several equal ones.
  EXPECT_EQ(&v2->references.get(), &v4->references.get());
  // What the three have in common: the inverse Organizes to the folder and the type definition.
  // The second entry leaves out the direction, which is forward by default.
  EXPECT_EQ(v2->references, (std::vector<Reference>{{organizes, folder, false},
                                                    {n0(ns0::HasTypeDefinition), n0(ns0::BaseDataVariableType)}}));
  EXPECT_FALSE(v5->references.borrowed()) << "the one variable of its type";
  EXPECT_FALSE(as.find(folder)->references.borrowed());

  // Adding a reference changes both ends. Node 3 has to take a copy of the shared list first,
  // which then has three entries, while nodes 2 and 4 keep the shared list with two.
  ASSERT_EQ(as.add_reference(n1(3), n0(ns0::HasProperty), n1(5), true), status::Good);
  EXPECT_FALSE(v3->references.borrowed());
  EXPECT_EQ(v3->references.size(), 3u);
  EXPECT_EQ(v2->references.size(), 2u);
  EXPECT_EQ(&v2->references.get(), &v4->references.get());
  BrowseDescription b;
  b.node_id = n1(3);
  b.browse_direction = BrowseDirection::forward;
  // The inverse reference to the folder is filtered out, and the new property comes after the type
  // definition.
  EXPECT_EQ(browse_targets(as, b), (std::vector<NodeId>{n0(ns0::BaseDataVariableType), n1(5)}));
  // Compacting again leaves the shared lists shared and takes the changed
  // one as it is.
  as.compact();
  EXPECT_EQ(&v2->references.get(), &v4->references.get());
  EXPECT_EQ(v3->references.size(), 3u);
}

// A folder F below Objects with a variable V (HasComponent), a property P
// (HasProperty) and an object O (Organizes).
struct BrowseTree {
  AddressSpace as{kAppUri};
  NodeId f = n1(1), v = n1(2), p = n1(3), o = n1(4);
  // The order of the calls sets what the browse tests expect. The folder's own list begins with
  // its parent and its type, and each child then appends one reference, giving Objects (inverse),
  // FolderType, V, P, O.
  BrowseTree() {
    EXPECT_EQ(as.add_node(make(f, NodeClass::object, "F"), n0(ns0::ObjectsFolder),
                          n0(ns0::Organizes), n0(ns0::FolderType)),
              status::Good);
    Node var = make(v, NodeClass::variable, "V");
    var.variable.mut().data_type = n0(ns0::Double);
    EXPECT_EQ(as.add_node(var, f, n0(ns0::HasComponent), n0(ns0::BaseDataVariableType)),
              status::Good);
    EXPECT_EQ(as.add_node(make(p, NodeClass::variable, "P"), f, n0(ns0::HasProperty),
                          n0(ns0::PropertyType)),
              status::Good);
    EXPECT_EQ(as.add_node(make(o, NodeClass::object, "O"), f, n0(ns0::Organizes),
                          n0(ns0::BaseObjectType)),
              status::Good);
  }
};

TEST(AddressSpace, BrowseFilters) {
  BrowseTree t;
  const NodeId folder_type = n0(ns0::FolderType), objects = n0(ns0::ObjectsFolder);
  constexpr auto fwd = BrowseDirection::forward, inv = BrowseDirection::inverse,
                 both = BrowseDirection::both;
  // The class mask is made of the NodeClass values themselves, each a bit of its own, so several
  // can be joined with a bitwise or. A mask of 0 filters nothing.
  constexpr uint32_t variable = static_cast<uint32_t>(NodeClass::variable),
                     object = static_cast<uint32_t>(NodeClass::object),
                     object_type = static_cast<uint32_t>(NodeClass::object_type);
  struct Case {
    const char *name;
    BrowseDirection direction;
    NodeId reference_type;
    bool subtypes;
    uint32_t class_mask;
    std::vector<NodeId> expected;
  };
  // V and P hang by subtypes of HasChild, so asking for HasChild without subtypes gives nothing. O
  // hangs by Organizes, which is hierarchical but no HasChild. Filters are combined: forward
  // Organizes leads to O alone, an object, so with a mask for variables the last row is empty. An
  // empty result still has the status Good.
  const std::vector<Case> cases = {
      {"forward", fwd, {}, true, 0, {folder_type, t.v, t.p, t.o}},
      {"inverse", inv, {}, true, 0, {objects}},
      {"both", both, {}, true, 0, {objects, folder_type, t.v, t.p, t.o}},
      {"HasChild and subtypes", fwd, n0(ns0::HasChild), true, 0, {t.v, t.p}},
      {"HasChild alone", fwd, n0(ns0::HasChild), false, 0, {}},
      {"HasComponent alone", fwd, n0(ns0::HasComponent), false, 0, {t.v}},
      {"hierarchical", both, n0(ns0::HierarchicalReferences), true, 0, {objects, t.v, t.p, t.o}},
      {"non-hierarchical", fwd, n0(ns0::NonHierarchicalReferences), true, 0, {folder_type}},
      {"inverse Organizes", inv, n0(ns0::Organizes), false, 0, {objects}},
      {"variables", fwd, {}, true, variable, {t.v, t.p}},
      {"objects and object types", both, {}, true, object | object_type,
       {objects, folder_type, t.o}},
      {"class and type", fwd, n0(ns0::Organizes), true, variable, {}},
  };
  for (const Case &c : cases) {
    BrowseDescription d;
    d.node_id = t.f;
    d.browse_direction = c.direction;
    d.reference_type_id = c.reference_type;
    d.include_subtypes = c.subtypes;
    d.node_class_mask = c.class_mask;
    EXPECT_EQ(browse_targets(t.as, d), c.expected) << c.name;
  }
}

TEST(AddressSpace, BrowseRefusals) {
  BrowseTree t;
  struct Case {
    const char *name;
    NodeId node;
    BrowseDirection direction;
    NodeId reference_type;
    StatusCode expected;
  };
  // The value -1 is no named direction at all and must be refused like the named invalid one. A
  // reference type must exist and also be a reference type, so Objects is refused although it is
  // in the space.
  const std::vector<Case> cases = {
      {"unknown node", n1(999), BrowseDirection::forward, {}, status::BadNodeIdUnknown},
      {"bad direction", t.f, BrowseDirection::invalid, {}, status::BadBrowseDirectionInvalid},
      {"bad direction value", t.f, static_cast<BrowseDirection>(-1), {},
       status::BadBrowseDirectionInvalid},
      {"unknown reference type", t.f, BrowseDirection::forward, n1(999),
       status::BadReferenceTypeIdInvalid},
      {"reference type a folder", t.f, BrowseDirection::forward, n0(ns0::ObjectsFolder),
       status::BadReferenceTypeIdInvalid},
  };
  for (const Case &c : cases) {
    BrowseDescription d;
    d.node_id = c.node;
    d.browse_direction = c.direction;
    d.reference_type_id = c.reference_type;
    // The output starts with one entry, so the check for emptiness shows that a refused browse
    // clears what the caller passed in.
    std::vector<ReferenceDescription> out(1);
    EXPECT_EQ(t.as.browse(d, out), c.expected) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(AddressSpace, BrowseResultMask) {
  BrowseTree t;
  // Browses the folder in both directions with the given result mask, so every call returns the
  // same five references and only the filled fields differ.
  auto browse = [&](uint32_t mask) {
    BrowseDescription d;
    d.node_id = t.f;
    d.browse_direction = BrowseDirection::both;
    d.result_mask = mask;
    std::vector<ReferenceDescription> out;
    EXPECT_EQ(t.as.browse(d, out), status::Good);
    return out;
  };
  // Wraps a plain id and leaves the other members at their defaults, which is the form expected
  // for nodes of this server.
  auto expanded = [](NodeId id) {
    ExpandedNodeId e;
    e.node_id = std::move(id);
    return e;
  };

  // Order: Objects (inverse), FolderType, V, P, O.
  auto all = browse(browse_result::all);
  ASSERT_EQ(all.size(), 5u);
  // These refer into the full result, which must stay alive and unchanged for the rest of the
  // test. P, at index 3, is not looked at.
  const ReferenceDescription &parent = all[0], &type = all[1], &v = all[2], &o = all[4];
  EXPECT_EQ(parent.reference_type_id, n0(ns0::Organizes));
  EXPECT_FALSE(parent.is_forward);
  EXPECT_EQ(parent.browse_name, (QualifiedName{0, "Objects"}));
  EXPECT_EQ(parent.type_definition, expanded(n0(ns0::FolderType)));
  EXPECT_EQ(type.node_class, NodeClass::object_type);
  EXPECT_EQ(type.type_definition, ExpandedNodeId{}) << "only objects and variables have one";
  EXPECT_EQ(v.reference_type_id, n0(ns0::HasComponent));
  EXPECT_TRUE(v.is_forward);
  EXPECT_EQ(v.node_id, expanded(t.v));
  EXPECT_EQ(v.node_class, NodeClass::variable);
  EXPECT_EQ(v.browse_name, (QualifiedName{1, "V"}));
  EXPECT_EQ(v.display_name, (LocalizedText{"en", "V"}));
  EXPECT_EQ(v.type_definition, expanded(n0(ns0::BaseDataVariableType)));
  EXPECT_EQ(o.type_definition, expanded(n0(ns0::BaseObjectType)));

  // Each bit alone fills its own field and leaves the rest default.
  const ReferenceDescription blank;
  // One mask bit, and a test of whether the field it stands for still has its default value.
  struct Field {
    uint32_t bit;
    std::function<bool(const ReferenceDescription &)> is_default;
  };
  const std::vector<Field> fields = {
      {browse_result::reference_type,
       [&](auto &r) { return r.reference_type_id == blank.reference_type_id; }},
      {browse_result::is_forward, [&](auto &r) { return r.is_forward == blank.is_forward; }},
      {browse_result::node_class, [&](auto &r) { return r.node_class == blank.node_class; }},
      {browse_result::browse_name, [&](auto &r) { return r.browse_name == blank.browse_name; }},
      {browse_result::display_name, [&](auto &r) { return r.display_name == blank.display_name; }},
      {browse_result::type_definition,
       [&](auto &r) { return r.type_definition == blank.type_definition; }},
  };
  // Each of the six bits is browsed alone and checked against all six fields, 36 checks in total:
  // a field may differ from its default just when its own bit is set. So without its bit
  // is_forward reads true, the default, even though the reference looked at is an inverse one.
  for (const Field &set : fields) {
    auto got = browse(set.bit);
    ASSERT_EQ(got.size(), all.size());
    // The inverse Organizes from Objects differs from the default in every field.
    for (const Field &f : fields)
      EXPECT_EQ(f.is_default(got[0]), f.bit != set.bit) << "mask " << set.bit << " field " << f.bit;
    // The target's id has no mask bit and must be there under every mask.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].node_id, all[i].node_id);
  }
}

TEST(AddressSpace, BrowseListsTargetMissingFromTheSpace) {
  AddressSpace as(kAppUri);
  Node n = make(n1(1), NodeClass::object, "Remote");
  // The reference is put in by hand, because add_reference refuses a target that is not in the
  // space. add_node takes the list a node brings with it and lets such a target stand.
  n.references.push_back({n0(ns0::Organizes), n1(777), true});
  ASSERT_EQ(as.add_node(n, {}, {}, {}), status::Good);
  BrowseDescription d;
  d.node_id = n1(1);
  std::vector<ReferenceDescription> out;
  ASSERT_EQ(as.browse(d, out), status::Good);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].node_id.node_id, n1(777));
  // What the reference itself says is still listed. What only the target could tell, its class and
  // its names, stays at the defaults, and the browse is Good.
  EXPECT_EQ(out[0].reference_type_id, n0(ns0::Organizes));
  EXPECT_EQ(out[0].node_class, NodeClass::unspecified);
  EXPECT_EQ(out[0].browse_name, QualifiedName{});
}

TEST(AddressSpace, TranslatePaths) {
  BrowseTree t;
  // A second node named V below F, by another reference type.
  NodeId twin;
  // Id 0 lets the space choose, and the choice is kept for the expected results. The parent is the
  // same and so is the browse name, but V hangs by HasComponent and this node by Organizes.
  ASSERT_EQ(t.as.add_node(make(n1(0), NodeClass::object, "V"), t.f, n0(ns0::Organizes), {},
                          &twin),
            status::Good);
  const NodeId has_component = n0(ns0::HasComponent);
  struct Case {
    const char *name;
    BrowsePath path;
    StatusCode expected;
    std::vector<NodeId> targets;
  };
  // A name matches with its namespace index, so "Objects" in namespace 1 is not found. One step
  // may match several nodes, and all of them are returned in the order of the references.
  // ServiceLevel is reached by a subtype of Aggregates, so the same step succeeds or fails with
  // include_subtypes alone. The last rows separate the refusals: an unknown start, no steps at
  // all, and a step without a name.
  const std::vector<Case> cases = {
      {"Root to Server", path(n0(ns0::RootFolder), {step("Objects"), step("Server")}),
       status::Good, {n0(ns0::Server)}},
      {"into ServerStatus",
       path(n0(ns0::ObjectsFolder), {step("Server"), step("ServerStatus"), step("State")}),
       status::Good, {n0(ns0::Server_ServerStatus_State)}},
      {"by inverse reference",
       path(n0(ns0::Server_ServerStatus_State), {step("ServerStatus", 0, has_component, true)}),
       status::Good, {n0(ns0::Server_ServerStatus)}},
      {"two matches", path(t.f, {step("V", 1)}), status::Good, {t.v, twin}},
      {"one type alone", path(t.f, {step("V", 1, has_component, false, false)}), status::Good,
       {t.v}},
      {"subtype not asked for",
       path(n0(ns0::Server), {step("ServiceLevel", 0, n0(ns0::Aggregates), false, false)}),
       status::BadNoMatch, {}},
      {"subtype asked for", path(n0(ns0::Server), {step("ServiceLevel", 0, n0(ns0::Aggregates))}),
       status::Good, {n0(ns0::Server_ServiceLevel)}},
      {"unknown name", path(n0(ns0::RootFolder), {step("Objects"), step("Nothing")}),
       status::BadNoMatch, {}},
      {"wrong namespace", path(n0(ns0::RootFolder), {step("Objects", 1)}), status::BadNoMatch, {}},
      {"wrong direction", path(n0(ns0::RootFolder), {step("Objects", 0, {}, true)}),
       status::BadNoMatch, {}},
      {"non-hierarchical not followed by default", path(t.f, {step("FolderType")}),
       status::BadNoMatch, {}},
      {"unknown start", path(n1(999), {step("Objects")}), status::BadNodeIdUnknown, {}},
      {"empty path", path(n0(ns0::RootFolder), {}), status::BadNothingToDo, {}},
      {"empty name", path(n0(ns0::RootFolder), {step("Objects"), step("")}),
       status::BadBrowseNameInvalid, {}},
  };
  for (const Case &c : cases) {
    BrowsePathResult r = t.as.translate(c.path);
    EXPECT_EQ(r.status_code, c.expected) << c.name;
    std::vector<NodeId> got;
    for (const auto &target : r.targets) {
      got.push_back(target.target_id.node_id);
      // The largest UInt32 says that the whole path was followed and no steps are left over.
      EXPECT_EQ(target.remaining_path_index, 0xFFFFFFFFu) << c.name;
    }
    EXPECT_EQ(got, c.targets) << c.name;
  }
}

TEST(AddressSpace, ReadAttributeMissingFromNodeClass) {
  AddressSpace as(kAppUri);
  // A method and a view are added with nothing but their names set, so the attributes read from
  // them at the end are the defaults.
  Node method = make(n1(1), NodeClass::method, "Do");
  ASSERT_EQ(as.add_node(method, n0(ns0::Server), n0(ns0::HasComponent), {}), status::Good);
  Node view = make(n1(2), NodeClass::view, "View");
  ASSERT_EQ(as.add_node(view, n0(ns0::ViewsFolder), n0(ns0::Organizes), {}), status::Good);
  using A = AttributeId;
  struct Case {
    uint32_t ns, id;
    AttributeId attr;
  };
  // Attributes that belong to other classes. A variable type has a data type, as
  // StandardNodeAttributes shows for ServerStatusType, but access level and historizing belong to
  // variables alone. The casts at the end are numbers that name no attribute, on both sides of the
  // valid range, and get the same status.
  const std::vector<Case> cases = {
      {0, ns0::ObjectsFolder, A::value},
      {0, ns0::ObjectsFolder, A::is_abstract},
      {0, ns0::ObjectsFolder, A::executable},
      {0, ns0::Server_ServiceLevel, A::event_notifier},
      {0, ns0::Server_ServiceLevel, A::is_abstract},
      {0, ns0::Server_ServiceLevel, A::user_executable},
      {0, ns0::Int32, A::value},
      {0, ns0::Int32, A::symmetric},
      {0, ns0::HasSubtype, A::value_rank},
      {0, ns0::FolderType, A::inverse_name},
      {0, ns0::BaseDataVariableType, A::access_level},
      {0, ns0::BaseDataVariableType, A::historizing},
      {1, 1, A::data_type},
      {1, 1, A::event_notifier},
      {1, 2, A::value},
      {1, 2, A::is_abstract},
      {0, ns0::ObjectsFolder, static_cast<A>(0)},
      {0, ns0::ObjectsFolder, static_cast<A>(28)},
      {0, ns0::ObjectsFolder, static_cast<A>(99)},
  };
  for (const Case &c : cases) {
    const Node *n = as.find(NodeId::numeric(static_cast<uint16_t>(c.ns), c.id));
    ASSERT_NE(n, nullptr);
    Variant out;
    // The status must be the one for a missing attribute, not Good with an empty value, so that a
    // client can tell the two apart.
    EXPECT_EQ(as.read_attribute(*n, c.attr, out), status::BadAttributeIdInvalid)
        << c.ns << ":" << c.id << " attribute " << static_cast<uint32_t>(c.attr);
  }
  // What those classes do have.
  Variant out;
  // A method is executable unless told otherwise, and a view does not promise to be free of loops.
  EXPECT_EQ(as.read_attribute(*as.find(n1(1)), A::executable, out), status::Good);
  EXPECT_EQ(out, Variant::scalar(true));
  EXPECT_EQ(as.read_attribute(*as.find(n1(2)), A::contains_no_loops, out), status::Good);
  EXPECT_EQ(out, Variant::scalar(false));
}

TEST(AddressSpace, ServerStatusFillsItsVariables) {
  AddressSpace as(kAppUri);
  // Each field gets a value of its own, with two different times, so a field written to the wrong
  // variable shows up.
  ServerStatusDataType s;
  s.start_time = DateTime::from_unix_ms(1000);
  s.current_time = DateTime::from_unix_ms(5000);
  s.state = ServerState::shutdown;
  s.build_info.product_name = "bridge";
  s.seconds_till_shutdown = 7;
  s.shutdown_reason = {"en", "maintenance"};
  // One call has to fill the status variable, its children and the build information below it,
  // which the checks that follow read one by one.
  as.set_server_status(s);

  auto value = [&](uint32_t id) {
    const Node *n = as.find(n0(id));
    EXPECT_NE(n, nullptr);
    Variant v;
    EXPECT_EQ(as.read_attribute(*n, AttributeId::value, v), status::Good);
    return v;
  };
  EXPECT_EQ(value(ns0::Server_ServerStatus_StartTime), Variant::scalar(s.start_time));
  EXPECT_EQ(value(ns0::Server_ServerStatus_CurrentTime), Variant::scalar(s.current_time));
  // An enumeration is held as an int32, and shutdown has the value 4.
  EXPECT_EQ(value(ns0::Server_ServerStatus_State), Variant::scalar(int32_t{4}));
  EXPECT_EQ(value(ns0::Server_ServerStatus_SecondsTillShutdown), Variant::scalar(uint32_t{7}));
  EXPECT_EQ(value(ns0::Server_ServerStatus_ShutdownReason), Variant::scalar(s.shutdown_reason));

  Variant whole = value(ns0::Server_ServerStatus);
  // Fatal, because the pointer is null if the value is of another type, and its first element is
  // read next.
  ASSERT_NE(whole.values<ExtensionObject>(), nullptr);
  ServerStatusDataType back;
  // The parent holds the whole status as one encoded structure. Decoding it shows that it was
  // filled from the same status as the children, so a client gets the same answer either way.
  ASSERT_EQ(from_extension(whole.values<ExtensionObject>()->front(), back), status::Good);
  EXPECT_EQ(back.state, ServerState::shutdown);
  EXPECT_EQ(back.current_time, s.current_time);
  EXPECT_EQ(back.shutdown_reason, s.shutdown_reason);

  // The build information is a structure inside the status and also a variable of its own, so it
  // is decoded separately here.
  Variant build = value(ns0::Server_ServerStatus_BuildInfo);
  ASSERT_NE(build.values<ExtensionObject>(), nullptr);
  BuildInfo info;
  ASSERT_EQ(from_extension(build.values<ExtensionObject>()->front(), info), status::Good);
  EXPECT_EQ(info.product_name, "bridge");
}

}  // namespace
}  // namespace vb::ua
