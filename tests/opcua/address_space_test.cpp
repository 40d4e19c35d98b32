// The address space: the shape of namespace 0 a client walks, node and id
// management, browse and path filters, and attribute reads per node class.
#include "opcua/ua_address_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vb::ua {
namespace {

constexpr char kAppUri[] = "urn:test.site";

NodeId n0(uint32_t id) { return ns0_id(id); }
NodeId n1(uint32_t id) { return NodeId::numeric(1, id); }

Node make(NodeId id, NodeClass c, const std::string &name, uint16_t ns = 1) {
  Node n;
  n.id = std::move(id);
  n.node_class = c;
  n.browse_name = {ns, name};
  n.display_name = {"en", name};
  return n;
}

std::vector<NodeId> targets(const std::vector<ReferenceDescription> &refs) {
  std::vector<NodeId> out;
  for (const auto &r : refs) out.push_back(r.node_id.node_id);
  return out;
}

std::vector<NodeId> browse_targets(const AddressSpace &as, BrowseDescription d) {
  std::vector<ReferenceDescription> refs;
  EXPECT_EQ(as.browse(d, refs), status::Good);
  return targets(refs);
}

RelativePathElement step(std::string name, uint16_t ns = 0, NodeId type = {},
                         bool inverse = false, bool subtypes = true) {
  RelativePathElement e;
  e.reference_type_id = std::move(type);
  e.is_inverse = inverse;
  e.include_subtypes = subtypes;
  e.target_name = {ns, std::move(name)};
  return e;
}

BrowsePath path(NodeId start, std::vector<RelativePathElement> elements) {
  BrowsePath p;
  p.starting_node = std::move(start);
  p.relative_path.elements = std::move(elements);
  return p;
}

TEST(AddressSpace, RootReachesServerByBrowse) {
  AddressSpace as(kAppUri);
  BrowseDescription d;
  d.node_id = n0(ns0::RootFolder);
  d.reference_type_id = n0(ns0::Organizes);
  auto from_root = browse_targets(as, d);
  EXPECT_EQ(from_root, (std::vector<NodeId>{n0(ns0::ObjectsFolder), n0(ns0::TypesFolder),
                                            n0(ns0::ViewsFolder)}));
  d.node_id = n0(ns0::ObjectsFolder);
  EXPECT_EQ(browse_targets(as, d), std::vector<NodeId>{n0(ns0::Server)});
}

// Every node of namespace 0 is reachable from Root over references in
// either direction, every reference is held by both of its ends, and each
// object and variable has its type definition.
TEST(AddressSpace, Namespace0IsConnectedAndReferencesAreMirrored) {
  AddressSpace as(kAppUri);
  std::deque<NodeId> pending{n0(ns0::RootFolder)};
  std::unordered_set<NodeId> seen{n0(ns0::RootFolder)};
  while (!pending.empty()) {
    const Node *n = as.find(pending.front());
    pending.pop_front();
    ASSERT_NE(n, nullptr);
    for (const Reference &r : n->references) {
      const Node *t = as.find(r.target);
      ASSERT_NE(t, nullptr) << n->id.to_string() << " -> " << r.target.to_string();
      Reference back{r.type, n->id, !r.forward};
      EXPECT_EQ(std::count(t->references.begin(), t->references.end(), back), 1)
          << n->id.to_string() << " -> " << r.target.to_string();
      EXPECT_EQ(std::count(n->references.begin(), n->references.end(), r), 1);
      if (seen.insert(r.target).second) pending.push_back(r.target);
    }
    EXPECT_EQ(n->browse_name.namespace_index, 0);
    EXPECT_EQ(n->browse_name.name, n->display_name.text);
    if (n->node_class == NodeClass::object || n->node_class == NodeClass::variable) {
      const Node *type = as.find(as.type_definition(*n));
      ASSERT_NE(type, nullptr) << n->id.to_string();
      EXPECT_EQ(type->node_class, n->node_class == NodeClass::object ? NodeClass::object_type
                                                                     : NodeClass::variable_type);
    }
    if (n->node_class == NodeClass::variable) {
      EXPECT_EQ(n->access_level, access::current_read) << n->id.to_string();
      EXPECT_FALSE(n->data_type.is_null()) << n->id.to_string();
      ASSERT_TRUE(n->value.value.has_value()) << n->id.to_string();
      EXPECT_EQ(n->value.status, status::Good);
      EXPECT_EQ(n->value_rank, n->value.value->is_array() ? 1 : -1) << n->id.to_string();
    }
  }
  EXPECT_EQ(seen.size(), as.size());
}

TEST(AddressSpace, StandardNodeAttributes) {
  AddressSpace as(kAppUri);
  struct Case {
    uint32_t node;
    AttributeId attr;
    Variant expected;
  };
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
    SCOPED_TRACE(std::to_string(c.node) + " attribute " +
                 std::to_string(static_cast<uint32_t>(c.attr)));
    const Node *n = as.find(n0(c.node));
    ASSERT_NE(n, nullptr);
    Variant got;
    ASSERT_EQ(as.read_attribute(*n, c.attr, got), status::Good);
    EXPECT_EQ(got, c.expected);
  }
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

TEST(AddressSpace, SubtypeChains) {
  AddressSpace as(kAppUri);
  struct Case {
    uint32_t type, super;
    bool expected;
  };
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
                        Case{ns0::FolderType, ns0::BaseObjectType, true}})
    EXPECT_EQ(as.is_subtype_of(n0(c.type), n0(c.super)), c.expected) << c.type << " " << c.super;

  ASSERT_EQ(as.add_node(make(n1(1), NodeClass::data_type, "Mode"), n0(ns0::Enumeration),
                        n0(ns0::HasSubtype), {}),
            status::Good);
  EXPECT_TRUE(as.is_subtype_of(n1(1), n0(ns0::Enumeration)));
  EXPECT_TRUE(as.is_subtype_of(n1(1), n0(ns0::BaseDataType)));
  EXPECT_FALSE(as.is_subtype_of(n1(1), n0(ns0::Structure)));

  // A loop of HasSubtype ends the walk.
  ASSERT_EQ(as.add_node(make(n1(2), NodeClass::data_type, "Loop"), n1(1), n0(ns0::HasSubtype), {}),
            status::Good);
  ASSERT_EQ(as.add_reference(n1(2), n0(ns0::HasSubtype), n1(1)), status::Good);
  EXPECT_TRUE(as.is_subtype_of(n1(1), n0(ns0::Enumeration)));
  EXPECT_FALSE(as.is_subtype_of(n1(2), n0(ns0::Structure)));
}

TEST(AddressSpace, AddNodeRefusals) {
  AddressSpace as(kAppUri);
  struct Case {
    const char *name;
    Node node;
    NodeId parent, reference_type, type_definition;
    StatusCode expected;
  };
  const NodeId objects = n0(ns0::ObjectsFolder), organizes = n0(ns0::Organizes);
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
  const std::size_t before = as.size();
  const std::size_t objects_refs = as.find(objects)->references.size();
  for (const Case &c : cases) {
    NodeId out = n1(12345);
    EXPECT_EQ(as.add_node(c.node, c.parent, c.reference_type, c.type_definition, &out),
              c.expected)
        << c.name;
    EXPECT_EQ(out, n1(12345)) << c.name;
  }
  EXPECT_EQ(as.size(), before);
  EXPECT_EQ(as.find(objects)->references.size(), objects_refs);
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
  EXPECT_EQ(site->references,
            (std::vector<Reference>{{n0(ns0::Organizes), n0(ns0::ObjectsFolder), false},
                                    {n0(ns0::HasTypeDefinition), n0(ns0::FolderType), true}}));
  const auto &parent_refs = as.find(n0(ns0::ObjectsFolder))->references;
  EXPECT_EQ(parent_refs.back(), (Reference{n0(ns0::Organizes), id, true}));
  const auto &type_refs = as.find(n0(ns0::FolderType))->references;
  EXPECT_EQ(type_refs.back(), (Reference{n0(ns0::HasTypeDefinition), id, false}));

  // No parent: no parent reference.
  ASSERT_EQ(as.add_node(make(n1(11), NodeClass::object, "Loose"), {}, {}, {}), status::Good);
  EXPECT_TRUE(as.find(n1(11))->references.empty());

  // add_reference: both ends, once, and refusals.
  EXPECT_EQ(as.add_reference(n1(11), n0(ns0::HasComponent), id, false), status::Good);
  EXPECT_EQ(as.add_reference(n1(11), n0(ns0::HasComponent), id, false), status::Good);
  EXPECT_EQ(as.find(n1(11))->references,
            (std::vector<Reference>{{n0(ns0::HasComponent), id, false}}));
  EXPECT_EQ(site->references.back(), (Reference{n0(ns0::HasComponent), n1(11), true}));
  EXPECT_EQ(as.add_reference(n1(99), n0(ns0::Organizes), id), status::BadSourceNodeIdInvalid);
  EXPECT_EQ(as.add_reference(id, n0(ns0::Organizes), n1(99)), status::BadTargetNodeIdInvalid);
}

TEST(AddressSpace, AllocatorSkipsReservedAndUsedIds) {
  AddressSpace as(kAppUri);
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
  const NodeId a = allocate(0), b = allocate(0);
  EXPECT_NE(a, NodeId::numeric(0, 50000));
  EXPECT_NE(b, NodeId::numeric(0, 50000));
  EXPECT_NE(a, b);

  ASSERT_EQ(as.add_node(make(n1(50001), NodeClass::object, "Taken"), {}, {}, {}), status::Good);
  const NodeId c = allocate(1), d = allocate(1);
  EXPECT_NE(c, n1(50001));
  EXPECT_NE(d, n1(50001));
  EXPECT_NE(c, d);
  // The reserved id itself may still be added explicitly.
  EXPECT_EQ(as.add_node(make(NodeId::numeric(0, 50000), NodeClass::object, "R", 0), {}, {}, {}),
            status::Good);
}

// A folder F below Objects with a variable V (HasComponent), a property P
// (HasProperty) and an object O (Organizes).
struct BrowseTree {
  AddressSpace as{kAppUri};
  NodeId f = n1(1), v = n1(2), p = n1(3), o = n1(4);
  BrowseTree() {
    EXPECT_EQ(as.add_node(make(f, NodeClass::object, "F"), n0(ns0::ObjectsFolder),
                          n0(ns0::Organizes), n0(ns0::FolderType)),
              status::Good);
    Node var = make(v, NodeClass::variable, "V");
    var.data_type = n0(ns0::Double);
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
    std::vector<ReferenceDescription> out(1);
    EXPECT_EQ(t.as.browse(d, out), c.expected) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(AddressSpace, BrowseResultMask) {
  BrowseTree t;
  auto browse = [&](uint32_t mask) {
    BrowseDescription d;
    d.node_id = t.f;
    d.browse_direction = BrowseDirection::both;
    d.result_mask = mask;
    std::vector<ReferenceDescription> out;
    EXPECT_EQ(t.as.browse(d, out), status::Good);
    return out;
  };
  auto expanded = [](NodeId id) {
    ExpandedNodeId e;
    e.node_id = std::move(id);
    return e;
  };

  // Order: Objects (inverse), FolderType, V, P, O.
  auto all = browse(browse_result::all);
  ASSERT_EQ(all.size(), 5u);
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
  for (const Field &set : fields) {
    auto got = browse(set.bit);
    ASSERT_EQ(got.size(), all.size());
    // The inverse Organizes from Objects differs from the default in every field.
    for (const Field &f : fields)
      EXPECT_EQ(f.is_default(got[0]), f.bit != set.bit) << "mask " << set.bit << " field " << f.bit;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].node_id, all[i].node_id);
  }
}

TEST(AddressSpace, BrowseListsTargetMissingFromTheSpace) {
  AddressSpace as(kAppUri);
  Node n = make(n1(1), NodeClass::object, "Remote");
  n.references.push_back({n0(ns0::Organizes), n1(777), true});
  ASSERT_EQ(as.add_node(n, {}, {}, {}), status::Good);
  BrowseDescription d;
  d.node_id = n1(1);
  std::vector<ReferenceDescription> out;
  ASSERT_EQ(as.browse(d, out), status::Good);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].node_id.node_id, n1(777));
  EXPECT_EQ(out[0].reference_type_id, n0(ns0::Organizes));
  EXPECT_EQ(out[0].node_class, NodeClass::unspecified);
  EXPECT_EQ(out[0].browse_name, QualifiedName{});
}

TEST(AddressSpace, TranslatePaths) {
  BrowseTree t;
  // A second node named V below F, by another reference type.
  NodeId twin;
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
      EXPECT_EQ(target.remaining_path_index, 0xFFFFFFFFu) << c.name;
    }
    EXPECT_EQ(got, c.targets) << c.name;
  }
}

TEST(AddressSpace, ReadAttributeMissingFromNodeClass) {
  AddressSpace as(kAppUri);
  Node method = make(n1(1), NodeClass::method, "Do");
  ASSERT_EQ(as.add_node(method, n0(ns0::Server), n0(ns0::HasComponent), {}), status::Good);
  Node view = make(n1(2), NodeClass::view, "View");
  ASSERT_EQ(as.add_node(view, n0(ns0::ViewsFolder), n0(ns0::Organizes), {}), status::Good);
  using A = AttributeId;
  struct Case {
    uint32_t ns, id;
    AttributeId attr;
  };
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
    EXPECT_EQ(as.read_attribute(*n, c.attr, out), status::BadAttributeIdInvalid)
        << c.ns << ":" << c.id << " attribute " << static_cast<uint32_t>(c.attr);
  }
  // What those classes do have.
  Variant out;
  EXPECT_EQ(as.read_attribute(*as.find(n1(1)), A::executable, out), status::Good);
  EXPECT_EQ(out, Variant::scalar(true));
  EXPECT_EQ(as.read_attribute(*as.find(n1(2)), A::contains_no_loops, out), status::Good);
  EXPECT_EQ(out, Variant::scalar(false));
}

TEST(AddressSpace, ServerStatusFillsItsVariables) {
  AddressSpace as(kAppUri);
  ServerStatusDataType s;
  s.start_time = DateTime::from_unix_ms(1000);
  s.current_time = DateTime::from_unix_ms(5000);
  s.state = ServerState::shutdown;
  s.build_info.product_name = "bridge";
  s.seconds_till_shutdown = 7;
  s.shutdown_reason = {"en", "maintenance"};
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
  EXPECT_EQ(value(ns0::Server_ServerStatus_State), Variant::scalar(int32_t{4}));
  EXPECT_EQ(value(ns0::Server_ServerStatus_SecondsTillShutdown), Variant::scalar(uint32_t{7}));
  EXPECT_EQ(value(ns0::Server_ServerStatus_ShutdownReason), Variant::scalar(s.shutdown_reason));

  Variant whole = value(ns0::Server_ServerStatus);
  ASSERT_NE(whole.values<ExtensionObject>(), nullptr);
  ServerStatusDataType back;
  ASSERT_EQ(from_extension(whole.values<ExtensionObject>()->front(), back), status::Good);
  EXPECT_EQ(back.state, ServerState::shutdown);
  EXPECT_EQ(back.current_time, s.current_time);
  EXPECT_EQ(back.shutdown_reason, s.shutdown_reason);

  Variant build = value(ns0::Server_ServerStatus_BuildInfo);
  ASSERT_NE(build.values<ExtensionObject>(), nullptr);
  BuildInfo info;
  ASSERT_EQ(from_extension(build.values<ExtensionObject>()->front(), info), status::Good);
  EXPECT_EQ(info.product_name, "bridge");
}

}  // namespace
}  // namespace vb::ua
