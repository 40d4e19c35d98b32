// The device address space as clients see it: device objects and their
// folders, tag variables by kind with their data types and access levels,
// the enumeration types made from descriptions, values restored by the
// persistence store, extra and single device objects, the information and
// counter variables, and what is left alone when a node cannot be added.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/ua_services.h"
#include "tagdb/persistence.h"
#include "tagdb/tagdb.h"
#include "uaserver/log_lines.h"
#include "uaserver/ua_device_nodes.h"
#include "uaserver/ua_site.h"

using namespace vb::test;  // NOLINT: the fixtures of these tests
namespace ua = vb::ua;

namespace {

// The forward hierarchical children of a node: browse name -> reference.
std::map<std::string, ua::ReferenceDescription> children(ua::Client &c, const UA_NodeId &id) {
  ua::BrowseDescription d;
  d.node_id = id;
  d.reference_type_id = ua::ns0_id(ua::ns0::HierarchicalReferences);
  std::vector<ua::ReferenceDescription> refs;
  EXPECT_EQ(c.browse(d, refs), ua::status::Good) << id.to_string();
  std::map<std::string, ua::ReferenceDescription> out;
  // Keyed by browse name, so two children with the same name collapse into one entry. The size
  // checks on this map therefore count distinct names, and refs_of is the one to use where names
  // may repeat.
  for (auto &r : refs) out[r.browse_name.name] = r;
  return out;
}

// Every reference of a node in one direction.
std::vector<ua::ReferenceDescription> refs_of(ua::Client &c, const UA_NodeId &id, ua::BrowseDirection dir) {
  ua::BrowseDescription d;
  d.node_id = id;
  d.browse_direction = dir;
  std::vector<ua::ReferenceDescription> refs;
  EXPECT_EQ(c.browse(d, refs), ua::status::Good) << id.to_string();
  return refs;
}

// Type and target must match in the same reference. The direction is not looked at here: it is
// whatever the caller browsed with, so a supertype is found only in an inverse list.
bool has_ref(const std::vector<ua::ReferenceDescription> &refs, uint32_t type, const UA_NodeId &target) {
  for (const auto &r : refs)
    if (r.reference_type_id == ua::ns0_id(type) && r.node_id.node_id == target) return true;
  return false;
}

// Gives the text together with its locale, so comparing the result with a LocalizedText also
// checks the language tag.
ua::LocalizedText text_attr(ua::Client &c, const UA_NodeId &id, ua::AttributeId a) {
  return scalar_of<ua::LocalizedText>(read_attr(c, id, a));
}

// The rows of an EnumValues property value.
std::vector<ua::EnumValueType> enum_rows(const ua::DataValue &dv) {
  std::vector<ua::EnumValueType> rows;
  // A missing value or one of another type gives no rows instead of a crash, so the caller's check
  // of the row count is what reports it.
  const auto *v = dv.value ? dv.value->values<ua::ExtensionObject>() : nullptr;
  if (v == nullptr) return rows;
  for (const auto &e : *v) {
    ua::EnumValueType row;
    EXPECT_EQ(ua::from_extension(e, row), ua::status::Good);
    rows.push_back(row);
  }
  return rows;
}

// Enumerations travel as void pointers, both from ua_creat_custom_enum and in a tag's
// ua_enum_type. The cast is unchecked, so pass only pointers from these two sources, or null.
const ua_custom_enum *as_enum(void *p) { return static_cast<const ua_custom_enum *>(p); }

}  // namespace

// Publishes one fixture device and checks it from the outside through a client, then compares the
// node ids noted in the device and tag records with what was browsed.
TEST(DeviceNodes, ADeviceIsAnObjectWithFourFoldersAndEachTagInTheFolderOfItsKind) {
  UaSite s;
  // The returned device number is the root of the node ids below: the folder is number.STATUS, the
  // tag variable number.P, both in namespace 1.
  const std::string no = s.add_device("PCS01");
  s.start();
  auto c = s.client();
  ASSERT_TRUE(c);

  const auto top = children(*c, ua::ns0_id(ua::ns0::ObjectsFolder));
  ASSERT_TRUE(top.count(no)) << no;
  EXPECT_EQ(top.at(no).node_id.node_id, ns1(no));
  EXPECT_EQ(top.at(no).type_definition.node_id, ua::ns0_id(ua::ns0::FolderType));
  EXPECT_EQ(top.at(no).reference_type_id, ua::ns0_id(ua::ns0::Organizes));
  EXPECT_EQ(text_attr(*c, ns1(no), ua::AttributeId::display_name), (ua::LocalizedText{"zh_CN", no + " name"}));
  EXPECT_EQ(text_attr(*c, ns1(no), ua::AttributeId::description), (ua::LocalizedText{"zh_CN", no}));
  EXPECT_EQ(s.site.device(no)->node_id, ns1(no));

  struct Folder {
    const char *suffix, *disp;
  };
  const Folder folders[] = {{"STATUS", "Status"}, {"DATA", "Read data"}, {"SETTING", "Set parameter"},
                            {"ALARM", "fault words"}};
  const auto dev = children(*c, ns1(no));
  // Exactly the four folders: a tag variable hung directly under the device object would raise
  // this count.
  EXPECT_EQ(dev.size(), 4u);
  for (const Folder &f : folders) {
    const UA_NodeId id = ns1(no + "." + f.suffix);
    ASSERT_TRUE(dev.count(f.suffix)) << f.suffix;
    EXPECT_EQ(dev.at(f.suffix).node_id.node_id, id);
    EXPECT_EQ(dev.at(f.suffix).browse_name, (ua::QualifiedName{1, f.suffix}));
    EXPECT_EQ(dev.at(f.suffix).type_definition.node_id, ua::ns0_id(ua::ns0::FolderType));
    EXPECT_EQ(text_attr(*c, id, ua::AttributeId::display_name), (ua::LocalizedText{"zh_CN", f.disp}));
    EXPECT_EQ(text_attr(*c, id, ua::AttributeId::description), (ua::LocalizedText{"zh_CN", f.suffix}));
  }
  // The device record must hold the same folder ids the client sees.
  const dev_child_nod_info_t &kids = s.site.device(no)->child_nod;
  EXPECT_EQ(kids.state_node_id, ns1(no + ".STATUS"));
  EXPECT_EQ(kids.data_node_id, ns1(no + ".DATA"));
  EXPECT_EQ(kids.setting_node_id, ns1(no + ".SETTING"));
  EXPECT_EQ(kids.alarm_node_id, ns1(no + ".ALARM"));

  struct Var {
    const char *tag, *folder;
    uint32_t data_type;  // 0: the tag's enumeration
    uint8_t access;
  };
  // Access levels are the OPC UA bits, 1 for read and 2 for write, so the two SETTING points have
  // 3 and the rest 1. The folder of a variable is not part of its id: P lies in SETTING but is
  // number.P, not number.SETTING.P.
  const Var vars[] = {
      {"P", "SETTING", ua::ns0::Int32, 3},      {"F", "SETTING", ua::ns0::Double, 3},
      {"Pread", "DATA", ua::ns0::Int32, 1},     {"Temp", "DATA", ua::ns0::Double, 1},
      {"St", "STATUS", 0, 1},                   {"Online", "STATUS", 0, 1},
      {"Flt", "ALARM", ua::ns0::Int32, 1},      {"vendor", "STATUS", ua::ns0::String, 1},
      {"model", "STATUS", ua::ns0::String, 1},  {"FaultWords", "STATUS", ua::ns0::Int32, 1},
  };
  // The folders are browsed once and kept by suffix, so the loop over the variables can look up
  // its folder without asking the server again.
  std::map<std::string, std::map<std::string, ua::ReferenceDescription>> in;
  for (const Folder &f : folders) in[f.suffix] = children(*c, ns1(no + "." + f.suffix));
  for (const Var &v : vars) {
    SCOPED_TRACE(v.tag);
    const UA_NodeId id = ns1(no + "." + v.tag);
    ASSERT_TRUE(in[v.folder].count(v.tag));
    EXPECT_EQ(in[v.folder].at(v.tag).node_id.node_id, id);
    EXPECT_EQ(in[v.folder].at(v.tag).browse_name, (ua::QualifiedName{1, v.tag}));
    EXPECT_EQ(in[v.folder].at(v.tag).type_definition.node_id, ua::ns0_id(ua::ns0::BaseDataVariableType));
    EXPECT_EQ(text_attr(*c, id, ua::AttributeId::description), (ua::LocalizedText{"zh_CN", v.tag}));
    // A zero in the table selects the tag's own enumeration type, whose id is the variable's id
    // with _enum appended: St has the data type number.St_enum.
    const UA_NodeId want_type = v.data_type != 0 ? ua::ns0_id(v.data_type) : ns1(no + "." + v.tag + "_enum");
    EXPECT_EQ(scalar_of<UA_NodeId>(read_attr(*c, id, ua::AttributeId::data_type)), want_type);
    EXPECT_EQ(scalar_of<uint8_t>(read_attr(*c, id, ua::AttributeId::access_level)), v.access);
    EXPECT_FALSE(scalar_of<bool>(read_attr(*c, id, ua::AttributeId::historizing), true));
  }
  EXPECT_EQ(text_attr(*c, ns1(no + ".P"), ua::AttributeId::display_name), (ua::LocalizedText{"zh_CN", "Power set"}));
  EXPECT_EQ(s.site.tag(no + ".P")->node_id, ns1(no + ".P"));
  // Each published tag hands its refreshes to the history of its variable.
  for (const char *name : {"P", "Pread", "Online"}) {
    // Counts the slots where both the function and the context match. Exactly one is expected:
    // none would leave the variable without history, two would hand over the same refresh twice.
    const tag_cb_list &cbs = s.site.tag(no + "." + name)->tag_value_flushed_cb;
    int history = 0;
    for (int i = 0; i < cbs.num(); ++i)
      history += cbs.slots()[i]->tag_get_data == set_val_to_node_by_tag && cbs.slots()[i]->context == &s.param;
    EXPECT_EQ(history, 1) << name;
  }
  // Nothing else was put into the folders.
  EXPECT_EQ(in["SETTING"].size(), 2u);
  EXPECT_EQ(in["DATA"].size(), 2u);
  EXPECT_EQ(in["ALARM"].size(), 1u);
  // The float point with a description is published as Double, with a warning.
  EXPECT_EQ(program_lines(s.site.cap, LOG_WARNING,
                          "tag:" + no + ".Temp type is float, but the desc is configured for enum"),
            1);
  // The shorter text matches the warning for whichever tag caused it, so a count of 1 proves that
  // Temp was the only one.
  EXPECT_EQ(program_lines(s.site.cap, LOG_WARNING, "type is float, but the desc"), 1);
}

// Follows the type graph from the variable: its data type leads to the enumeration node, that
// node's inverse HasSubtype to Enumeration, and its HasProperty to the rows.
TEST(DeviceNodes, OnlineIsAnEnumerationOfTwoRowsWithItsEnumValuesProperty) {
  UaSite s;
  const std::string no = s.add_device("PCS");
  s.start();
  auto c = s.client();
  ASSERT_TRUE(c);
  const UA_NodeId type = ns1(no + ".Online_enum");
  EXPECT_EQ(scalar_of<UA_NodeId>(read_attr(*c, ns1(no + ".Online"), ua::AttributeId::data_type)), type);
  EXPECT_EQ(text_attr(*c, type, ua::AttributeId::display_name), (ua::LocalizedText{"en-US", no + ".Online_enum"}));
  EXPECT_EQ(scalar_of<ua::QualifiedName>(read_attr(*c, type, ua::AttributeId::browse_name)),
            (ua::QualifiedName{1, no + ".Online_enum"}));
  EXPECT_TRUE(has_ref(refs_of(*c, type, ua::BrowseDirection::inverse), ua::ns0::HasSubtype,
                      ua::ns0_id(ua::ns0::Enumeration)));

  // The id of the property is not assumed. It is found through the HasProperty reference, and a
  // null id afterwards means that the type has no such reference.
  UA_NodeId property;
  for (const auto &r : refs_of(*c, type, ua::BrowseDirection::forward))
    if (r.reference_type_id == ua::ns0_id(ua::ns0::HasProperty)) property = r.node_id.node_id;
  ASSERT_FALSE(property.is_null());
  EXPECT_EQ(scalar_of<ua::QualifiedName>(read_attr(*c, property, ua::AttributeId::browse_name)),
            (ua::QualifiedName{0, "EnumValues"}));
  EXPECT_EQ(scalar_of<UA_NodeId>(read_attr(*c, property, ua::AttributeId::data_type)),
            ua::ns0_id(ua::ns0::EnumValueType));
  // Value rank 1 means a one-dimensional array, which matches the list of rows read below.
  EXPECT_EQ(scalar_of<int32_t>(read_attr(*c, property, ua::AttributeId::value_rank)), 1);
  const auto fwd = refs_of(*c, property, ua::BrowseDirection::forward);
  EXPECT_TRUE(has_ref(fwd, ua::ns0::HasModellingRule, ua::ns0_id(ua::ns0::Mandatory)));
  EXPECT_TRUE(has_ref(fwd, ua::ns0::HasTypeDefinition, ua::ns0_id(ua::ns0::PropertyType)));
  const auto rows = enum_rows(read_attr(*c, property));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].value, 0);
  EXPECT_EQ(rows[0].display_name, (ua::LocalizedText{"en-US", "Offline"}));
  EXPECT_EQ(rows[0].description, (ua::LocalizedText{"en-US", "Offline"}));
  EXPECT_EQ(rows[1].value, 1);
  EXPECT_EQ(rows[1].display_name, (ua::LocalizedText{"en-US", "Online"}));

  // The tag holds its enumeration, which answers its texts.
  const ua_custom_enum *e = as_enum(s.site.tag(no + ".Online")->ua_enum_type);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->typeId, type);
  EXPECT_EQ(e->name, no + ".Online_enum");
  // The lookup goes by value, not by position. A value without a row, such as 2 here, and a null
  // enumeration both give null, so callers must be ready for null.
  EXPECT_STREQ(get_enum_value_string(e, 1), "Online");
  EXPECT_STREQ(get_enum_value_string(e, 0), "Offline");
  EXPECT_EQ(get_enum_value_string(e, 2), nullptr);
  EXPECT_EQ(get_enum_value_string(nullptr, 0), nullptr);
}

// Feeds descriptions straight to ua_creat_custom_enum and compares three results: the log lines,
// the rows in memory and the rows in the EnumValues property. No client is needed, because the
// address space is read directly.
TEST(DeviceNodes, EnumerationsAreReadFromTheirDescriptions) {
  // The longest name kept is 47 bytes. The 60 letters of the plain case are cut to exactly these
  // 47.
  const std::string a47(47, 'a');
  std::string han;  // 20 characters of three bytes each
  // These 20 characters take 60 bytes. A cut at 47 bytes would leave 15 characters, which are 45
  // bytes, and two bytes of the next one, so the name must stop at 45 to stay valid UTF-8.
  for (int i = 0; i < 20; ++i) han += "\xe4\xb8\xad";
  struct Row {
    std::string desc;
    bool made;
    int warnings, errors;
    std::vector<std::pair<int, std::string>> rows;
  };
  // A description is refused when its first row is malformed. Later trouble is milder: a missing
  // final separator costs one warning, and a row whose number cannot be read stays as value 0 with
  // an empty name. Negative numbers, a space before a number and an empty name are accepted.
  const Row rows[] = {
      {"0:Offline;1:Online;", true, 0, 0, {{0, "Offline"}, {1, "Online"}}},
      {"0:Offline;1:Online", true, 1, 0, {{0, "Offline"}, {1, "Online"}}},  // the last ';' missing
      {"Offline", false, 0, 1, {}},
      {"", false, 0, 1, {}},
      {"0:a:b;1:c;", false, 0, 1, {}},  // a second ':' before the first ';'
      {";0:a;", false, 0, 1, {}},
      {"7:" + std::string(60, 'a') + ";", true, 0, 0, {{7, a47}}},
      {"1:" + han + ";", true, 0, 0, {{1, han.substr(0, 45)}}},  // cut before the 16th character
      {"x:bad;2:two;", true, 0, 0, {{0, ""}, {2, "two"}}},       // a row without number keeps nothing
      {"-3:minus; 4:spaced;5:;", true, 0, 0, {{-3, "minus"}, {4, "spaced"}, {5, ""}}},
      {"0:a;1:b;junk:c", true, 1, 0, {{0, "a"}, {1, "b"}, {0, ""}}},
  };
  UaSite s;
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.desc);
    // The name becomes the node id of the type, so a fresh one per row keeps the cases from
    // colliding. EnumCase1 is used again further down to cause a collision.
    const std::string name = "EnumCase" + std::to_string(++n);
    // The log is emptied per row so that the counts below belong to this description alone.
    s.site.cap.clear();
    void *made = ua_creat_custom_enum(&s.param, name.c_str(), r.desc.c_str());
    EXPECT_EQ(made != nullptr, r.made);
    EXPECT_EQ(program_lines(s.site.cap, LOG_WARNING, "enum(" + name + "), warning in the description string(" +
                                                         r.desc + ")"),
              r.warnings);
    EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "enum(" + name + "), error in the description string(" +
                                                     r.desc + ")"),
              r.errors);
    if (!made) {
      // A refused description must leave no type node behind, or a later attempt under the same
      // name would fail.
      EXPECT_EQ(s.param.ua_server->address_space().find(ns1(name)), nullptr);
      continue;
    }
    const ua_custom_enum *e = as_enum(made);
    // The array has one entry more than the description has rows: a closing entry with value 0 and
    // an empty name. Two rows give three entries.
    ASSERT_EQ(e->enum_arr.size(), r.rows.size() + 1);
    std::vector<std::pair<int, std::string>> got;
    for (std::size_t i = 0; i < r.rows.size(); ++i) got.emplace_back(e->enum_arr[i].value, e->enum_arr[i].name);
    EXPECT_EQ(got, r.rows);
    // The closing entry looks just like a row whose number could not be read. The junk case ends
    // with two such entries, so the end of the rows cannot be told from the content alone.
    EXPECT_EQ(e->enum_arr.back().value, 0);
    EXPECT_STREQ(e->enum_arr.back().name, "");
    // The type's property holds the same rows.
    ua::DataValue dv;
    const ua::Node *type = s.param.ua_server->address_space().find(ns1(name));
    ASSERT_NE(type, nullptr);
    for (const auto &ref : type->references)
      if (ref.type.id() == ua::ns0::HasProperty) dv = s.param.ua_server->address_space().find(ref.target)->value.get();
    const auto values = enum_rows(dv);
    // The property carries the rows without the closing entry, so a client sees two rows where the
    // array in memory has three entries.
    ASSERT_EQ(values.size(), r.rows.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i].value, r.rows[i].first);
      EXPECT_EQ(values[i].display_name.text, r.rows[i].second);
    }
  }
  // A name taken already: the data type cannot be added.
  s.site.cap.clear();
  // The first case of the table already made a type of this name. The description is valid here,
  // so the refusal comes from the node id and not from parsing.
  EXPECT_EQ(ua_creat_custom_enum(&s.param, "EnumCase1", "0:a;"), nullptr);
  EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "UAServer add DataType Node Error, ret = BadNodeIdExists"), 1);
  // The enumerations of one description (a template's point on every
  // device) hold its rows and their EnumValues once; another description
  // its own.
  const auto enum_values = [&](const char *name) -> const ua::DataValue * {
    // Returns the address of the stored value, not a copy, because the checks below compare
    // addresses to tell a shared value from an equal one.
    const ua::Node *type = s.param.ua_server->address_space().find(ns1(name));
    if (type == nullptr) return nullptr;
    for (const auto &ref : type->references)
      if (ref.type.id() == ua::ns0::HasProperty) return &s.param.ua_server->address_space().find(ref.target)->value.get();
    return nullptr;
  };
  const ua_custom_enum *dev1 = as_enum(ua_creat_custom_enum(&s.param, "Dev1.State_enum", "0:off;1:on;"));
  const ua_custom_enum *dev2 = as_enum(ua_creat_custom_enum(&s.param, "Dev2.State_enum", "0:off;1:on;"));
  const ua_custom_enum *other = as_enum(ua_creat_custom_enum(&s.param, "Dev2.Mode_enum", "0:off;1:auto;"));
  ASSERT_TRUE(dev1 != nullptr && dev2 != nullptr && other != nullptr);
  // Equal addresses prove that the rows are shared between the two devices. Whoever changes the
  // rows of one enumeration therefore changes them for the others with the same description.
  EXPECT_EQ(dev1->enum_arr.data(), dev2->enum_arr.data());
  EXPECT_NE(dev1->enum_arr.data(), other->enum_arr.data());
  EXPECT_STREQ(get_enum_value_string(dev2, 1), "on");
  EXPECT_STREQ(get_enum_value_string(other, 1), "auto");
  ASSERT_TRUE(enum_values("Dev1.State_enum") != nullptr && enum_values("Dev2.Mode_enum") != nullptr);
  EXPECT_EQ(enum_values("Dev1.State_enum"), enum_values("Dev2.State_enum"));
  EXPECT_NE(enum_values("Dev1.State_enum"), enum_values("Dev2.Mode_enum"));
  EXPECT_EQ(enum_rows(*enum_values("Dev2.Mode_enum"))[1].display_name.text, "auto");
  // The first row of a value is the one found.
  const ua_custom_enum *twice = as_enum(ua_creat_custom_enum(&s.param, "EnumTwice", "0:first;0:second;"));
  ASSERT_NE(twice, nullptr);
  EXPECT_STREQ(get_enum_value_string(twice, 0), "first");
}

// Plays two runs: the first writes values into a named store and closes it, the second opens the
// store again, publishes tags with the same keys and checks what clients and caches show.
TEST(DeviceNodes, APersistedValueIsTheFirstValueOfAPersistingDevicesTag) {
  UaSite s;
  s.param.user_data.data_persistence = true;
  struct StoreDeleter {
    void operator()(data_presistence_info *h) const { vb::tagdb::free_data_presistence(h); }
  };
  using Store = std::unique_ptr<data_presistence_info, StoreDeleter>;
  struct Row {
    const char *dev;
    int history;
    int type;
    int64_t stored_int;
    double stored_float;
    int32_t shown_int;  // for an integer tag
    double shown_float;
    int64_t cache_int;
  };
  // The value is 8589934634. Its low 32 bits are 42, so the Int32 variable shows 42 while the
  // cache must return the whole number.
  const int64_t big = (int64_t{1} << 33) + 42;
  // The last two rows expect 0 although 42 was put in: one device is not a persisting one, the
  // other tag has a history type that is not restored.
  const Row rows[] = {
      {"EMS", HISTORY_TYPE_BOTH, TYPE_TAG_INT, 42, 0, 42, 0, 42},
      {"EMS", HISTORY_TYPE_BOTH, TYPE_TAG_INT, big, 0, 42, 0, big},  // the cache keeps all 64 bits
      {"EMS", HISTORY_TYPE_BOTH, TYPE_TAG_FLOAT, 0, 42.5, 0, 42.5, 0},
      {"LC3", HISTORY_TYPE_BOTH, TYPE_TAG_INT, 42, 0, 42, 0, 42},
      {"LC3.PCS1", HISTORY_TYPE_BOTH, TYPE_TAG_INT, 42, 0, 0, 0, 0},  // mirrored from a local controller
      {"EMS", HISTORY_TYPE_CHANGE, TYPE_TAG_INT, 42, 0, 0, 0, 0},
  };
  auto make_tag = [](const std::string &key, const Row &r) {
    auto t = std::make_unique<tag_t>(tag_t{});
    t->dev_tag_name = vb::tagdb::keep_text(key.c_str());
    // The name is the part after the last dot, so LC3.PCS1.Keep5 gives Keep5 even though the
    // device number has a dot itself.
    t->name = vb::tagdb::keep_text(key.substr(key.rfind('.') + 1).c_str());
    t->data_type = r.type;
    t->history_type = r.history;
    return t;
  };
  // The values an earlier run stored.
  {
    // The inner block closes this store before the next one opens under the same name, so values
    // found later must have come through what was stored and not from a tag still in memory.
    Store before(new_data_presistence("ua_first_values", 5));
    ASSERT_NE(before, nullptr);
    int n = 0;
    for (const Row &r : rows) {
      auto t = make_tag(std::string(r.dev) + ".Keep" + std::to_string(++n), r);
      // The value is set after this call, so that whatever the lookup does to the cache cannot
      // replace the value about to be stored.
      get_last_data_from_data_presistence(before.get(), t.get());
      if (r.type == TYPE_TAG_FLOAT)
        t->read_cache.set_float(r.stored_float);
      else
        t->read_cache.set_int(r.stored_int);
      updata_data_persistence(t.get());
    }
  }
  Store store(new_data_presistence("ua_first_values", 5));
  // The site's own store pointer is kept and put back at the end, because the store used here
  // belongs to this test and goes away before the site does.
  data_presistence_info *saved_gv = s.site.var->gv;
  s.site.var->gv = store.get();
  std::map<std::string, device_t *> devs;
  std::vector<std::unique_ptr<tag_t>> tags;
  int n = 0;
  for (const Row &r : rows) {
    // A reference into the map: a new key starts as null and the device made below is written
    // straight into the map. Four rows share the EMS device, so three devices are made in total.
    device_t *&dev = devs[r.dev];
    if (dev == nullptr) {
      dev = vb::tagdb::new_device();
      std::snprintf(dev->no, sizeof dev->no, "%s", r.dev);
      // The device object must exist first, since its folders are the parents of the variables
      // added below.
      ASSERT_EQ(ua_server_add_dev_node(&s.param, nullptr, dev), 0);
    }
    // The counter runs through the rows in the same order as in the first run, so the keys Keep1
    // to Keep6 match the stored ones. Reordering only one of the loops would break the match.
    tags.push_back(make_tag(std::string(r.dev) + ".Keep" + std::to_string(++n), r));
    tag_t *t = tags.back().get();
    t->dev_ptr = dev;
    t->read_cache.set_int(-1);  // whatever was there before the publication
    vb::tagdb::persistence_link_published_tag(s.site.var, dev, t);
    ASSERT_EQ(ua_server_add_data_item(s.site.var, dev, t, PROPERTY_REALDATA, 1, nullptr), 0);
  }
  s.start();
  auto c = s.client();
  ASSERT_TRUE(c);
  // From here the counter is a zero-based index into tags, no longer the number in the key.
  n = 0;
  for (const Row &r : rows) {
    const tag_t *t = tags[static_cast<std::size_t>(n++)].get();
    SCOPED_TRACE(t->dev_tag_name);
    const ua::DataValue dv = read_attr(*c, ns1(t->dev_tag_name));
    if (r.type == TYPE_TAG_FLOAT) {
      EXPECT_EQ(scalar_of<double>(dv, -1), r.shown_float);
      EXPECT_EQ(t->read_cache.to_float(), r.shown_float);
    } else {
      EXPECT_EQ(scalar_of<int32_t>(dv, -1), r.shown_int);
      // The -1 set before publication must be gone in all cases: the cache holds either the
      // restored value or 0.
      EXPECT_EQ(t->read_cache.to_int(), r.cache_int);
    }
  }
  // The order matters: the client goes first, the site gets its own store back before this one is
  // freed, and the tags go before the devices their dev_ptr points to.
  c.reset();
  s.site.var->gv = saved_gv;
  tags.clear();
  store.reset();
  for (auto &[no, dev] : devs) vb::tagdb::release_device(dev);
}

// Builds an extra object below a device by hand: first the object with its folders, then the
// variables in the returned folder ids, then the value callbacks on the variables' ids.
TEST(DeviceNodes, ExtraObjectsCarryTheirFoldersAndTagVariablesBoundToTheirTags) {
  UaSite s;
  const std::string no = s.add_device("BMS", "BMS");
  ua_dir_ids ids;
  ASSERT_TRUE(ua_server_add_dir_for_dev(&s.param, no.c_str(), "BCU1", "Bcu one", "BCU one", &ids));
  EXPECT_EQ(ids.data, ns1(no + ".BCU1.DATA"));
  EXPECT_EQ(ids.setting, ns1(no + ".BCU1.SETTING"));
  // Again: the object exists already.
  ua_dir_ids again;
  EXPECT_FALSE(ua_server_add_dir_for_dev(&s.param, no.c_str(), "BCU1", "Bcu one", "BCU one", &again));
  // An id longer than 255 bytes is cut.
  const std::string long_node(300, 'n');
  ua_dir_ids cut;
  ASSERT_TRUE(ua_server_add_dir_for_dev(&s.param, no.c_str(), long_node.c_str(), "Long", "Long", &cut));
  // The limit applies to the object's id, before the folder suffix is appended. The folder id is
  // thus 255 bytes plus the five of .DATA, 260 in total.
  const std::string cut_id = (no + "." + long_node).substr(0, 255);
  EXPECT_EQ(cut.data, ns1(cut_id + ".DATA"));

  device_t *dev = s.site.device(no);
  // The explicit key places the tag under BCU1. Without it in the id, points of the same name in
  // several extra objects would clash.
  tag_t *ro = vb::tagdb::add_tag(dev, "Soc", TYPE_TAG_FLOAT, vb::tagdb::tag_list::none,
                                 (no + ".BCU1.Soc").c_str());
  tag_t *rw = vb::tagdb::add_tag(dev, "Mode", TYPE_TAG_INT, vb::tagdb::tag_list::none,
                                 (no + ".BCU1.Mode").c_str());
  ASSERT_NE(ro, nullptr);
  ASSERT_NE(rw, nullptr);
  ro->disp_name = "State of charge";
  rw->disp_name = "Mode";
  void *mode_enum = ua_creat_custom_enum(&s.param, (no + ".BCU1.Mode_enum").c_str(), "0:Auto;1:Manual;");
  ASSERT_EQ(ua_add_tag_variable(&s.param, ids.data, ro, 1, nullptr), 0);
  // The 0 in place of the 1 above makes the variable writable, which the access level of 3 at the
  // end confirms. The enumeration must be made before, as its handle is passed here.
  ASSERT_EQ(ua_add_tag_variable(&s.param, ids.setting, rw, 0, mode_enum), 0);
  EXPECT_EQ(ro->node_id, ns1(no + ".BCU1.Soc"));
  // Needs the node_id that ua_add_tag_variable has just filled in, so it cannot come earlier.
  addValueCallbackToVariable(&s.param, ro->node_id);
  addValueCallbackToVariable(&s.param, rw->node_id);
  // The caches are set only after the variables exist. Reading 55.5 and 1 below shows that clients
  // do not get a value fixed when the variable was added.
  ro->read_cache.set_float(55.5);
  rw->read_cache.set_int(1);
  s.set_online(no, 1);
  s.start();
  auto c = s.client();
  ASSERT_TRUE(c);

  const auto top = children(*c, ns1(no));
  // Three texts name the object: BCU1 is in the node id, "Bcu one" is the browse name and "BCU
  // one" the display name.
  ASSERT_TRUE(top.count("Bcu one"));
  const UA_NodeId obj = ns1(no + ".BCU1");
  EXPECT_EQ(top.at("Bcu one").node_id.node_id, obj);
  EXPECT_EQ(text_attr(*c, obj, ua::AttributeId::display_name), (ua::LocalizedText{"zh_CN", "BCU one"}));
  // Both folders take the object's browse name, so the map from children would keep only one of
  // them. The plain reference list shows both.
  const auto kids = refs_of(*c, obj, ua::BrowseDirection::forward);
  EXPECT_TRUE(has_ref(kids, ua::ns0::Organizes, ids.data));
  EXPECT_TRUE(has_ref(kids, ua::ns0::Organizes, ids.setting));
  EXPECT_EQ(scalar_of<ua::QualifiedName>(read_attr(*c, ids.data, ua::AttributeId::browse_name)),
            (ua::QualifiedName{1, "Bcu one"}));
  EXPECT_EQ(text_attr(*c, ids.setting, ua::AttributeId::display_name), (ua::LocalizedText{"zh_CN", "Set parameter"}));
  EXPECT_EQ(text_attr(*c, ids.data, ua::AttributeId::description), (ua::LocalizedText{"zh_CN", "DATA"}));

  EXPECT_EQ(children(*c, ids.data).at("Soc").node_id.node_id, ro->node_id);
  const ua::DataValue soc = read_attr(*c, ro->node_id);
  EXPECT_EQ(status_of(soc), ua::status::Good);
  EXPECT_EQ(scalar_of<double>(soc), 55.5);
  EXPECT_EQ(scalar_of<int32_t>(read_attr(*c, rw->node_id)), 1);
  EXPECT_EQ(scalar_of<UA_NodeId>(read_attr(*c, rw->node_id, ua::AttributeId::data_type)),
            ns1(no + ".BCU1.Mode_enum"));
  EXPECT_EQ(scalar_of<uint8_t>(read_attr(*c, rw->node_id, ua::AttributeId::access_level)), 3);
}

TEST(DeviceNodes, ASingleDeviceObjectHasNoFolders) {
  UaSite s;
  device_t *dev = vb::tagdb::new_device();
  // The id is the given name alone, and it is both returned and stored in the device record when
  // there is one.
  const UA_NodeId id = ua_server_add_single_dev_node(&s.param, dev, "VBAU7", "Virtual unit", "Virtual BAU");
  EXPECT_EQ(id, ns1("VBAU7"));
  EXPECT_EQ(dev->node_id, id);
  s.site.cap.clear();
  // The name is taken, so a null id comes back with one warning. The null device shows that the
  // record is optional.
  EXPECT_TRUE(ua_server_add_single_dev_node(&s.param, nullptr, "VBAU7", "again", "again").is_null());
  EXPECT_EQ(program_lines(s.site.cap, LOG_WARNING, "BadNodeIdExists"), 1);
  s.start();
  auto c = s.client();
  ASSERT_TRUE(c);
  EXPECT_TRUE(children(*c, ua::ns0_id(ua::ns0::ObjectsFolder)).count("VBAU7"));
  EXPECT_TRUE(children(*c, id).empty());
  EXPECT_EQ(text_attr(*c, id, ua::AttributeId::display_name), (ua::LocalizedText{"zh_CN", "Virtual BAU"}));
  EXPECT_EQ(text_attr(*c, id, ua::AttributeId::description), (ua::LocalizedText{"zh_CN", "Virtual unit"}));
  c.reset();
  vb::tagdb::release_device(dev);
}

namespace {

std::string g_counter_name;
// Records the name it was called with, so the test can see which name the server passes. A return
// of 0 means that the value counts.
int counter_seven(char *name, int *value) {
  g_counter_name = name;
  *value = 7;
  return 0;
}
// Writes a value and still reports failure, to show that the return code decides and the 3 never
// reaches a client.
int counter_failing(char *, int *value) {
  *value = 3;
  return 1;
}

}  // namespace

TEST(DeviceNodes, InformationAndCounterVariablesOfADevice) {
  UaSite s;
  const std::string no = s.add_device("PCS");
  // The 9 is a marker that registration must overwrite: data_type is expected to be 0 afterwards.
  total_cb seven{nullptr, counter_seven, 9};
  total_cb failing{nullptr, counter_failing, 9};
  device_t *dev = s.site.device(no);
  ASSERT_EQ(add_alarm_num_to_node(s.site.var, dev, "Seven", "Seven", &seven), 0);
  ASSERT_EQ(add_alarm_num_to_node(s.site.var, dev, "Failing", "Failing", &failing), 0);
  EXPECT_EQ(seven.data_type, 0);
  s.site.cap.clear();
  // The fixture device already has a vendor variable. A taken id gives -2 for a string variable
  // but -1 for a counter, and the first text V-1 must survive, as the read below shows.
  EXPECT_EQ(ua_server_add_string_node(s.site.var, dev, "vendor", "Vendor", "again"), -2);
  EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "tag:" + no + ".vendor  UA_Server_addVariableNode BadNodeIdExists"), 1);
  EXPECT_EQ(add_alarm_num_to_node(s.site.var, dev, "Seven", "Seven", &seven), -1);
  EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "tag:" + no + ".Seven  UA_Server_addVariableNode BadNodeIdExists"), 1);
  // The fault-word count of the tag database counts the alarm points at 1.
  s.site.tag(no + ".Flt")->read_cache.set_int(1);
  s.start();
  auto c = s.client();
  ASSERT_TRUE(c);

  EXPECT_EQ(scalar_of<std::string>(read_attr(*c, ns1(no + ".vendor"))), "V-1");
  EXPECT_EQ(scalar_of<std::string>(read_attr(*c, ns1(no + ".model"))), "M-1");
  EXPECT_EQ(text_attr(*c, ns1(no + ".model"), ua::AttributeId::display_name).locale, "zh_CN");
  EXPECT_EQ(scalar_of<int32_t>(read_attr(*c, ns1(no + ".FaultWords"))), 1);
  const ua::DataValue dv = read_attr(*c, ns1(no + ".Seven"));
  EXPECT_EQ(status_of(dv), ua::status::Good);
  EXPECT_EQ(scalar_of<int32_t>(dv), 7);
  // The callback receives the full key with the device number, not just the name given at
  // registration.
  EXPECT_EQ(g_counter_name, no + ".Seven");
  EXPECT_EQ(status_of(read_attr(*c, ns1(no + ".Failing"))), ua::status::Bad);
  EXPECT_EQ(c->write_value(ns1(no + ".Seven"), ua::Variant::scalar<int32_t>(1)), ua::status::BadNotWritable);
}

// Tries two ways for the server to refuse a variable: the id is taken, or the parent folder does
// not exist. The tag must then look as if it had never been published.
TEST(DeviceNodes, AVariableThatCannotBeAddedIsNeitherBoundNorLeftHalfMade) {
  UaSite s;
  // A plain variable holds the id a tag would take.
  ua::Server::VariableSpec other;
  other.id = ns1("Taken.K");
  other.browse_name = {1, "K"};
  other.data_type = ua::ns0_id(ua::ns0::Int32);
  other.value = ua::Variant::scalar<int32_t>(5);
  ASSERT_EQ(s.param.ua_server->add_variable(other, ua::ns0_id(ua::ns0::ObjectsFolder), ua::ns0_id(ua::ns0::Organizes)),
            ua::status::Good);
  device_t *dev = vb::tagdb::new_device();
  std::snprintf(dev->no, sizeof dev->no, "Taken");
  ASSERT_EQ(ua_server_add_dev_node(&s.param, nullptr, dev), 0);
  device_t *bare = vb::tagdb::new_device();  // no object, no folders
  std::snprintf(bare->no, sizeof bare->no, "Bare");

  struct Row {
    device_t *dev;
    const char *key;
    const char *why;
  };
  const Row rows[] = {{dev, "Taken.K", "BadNodeIdExists"}, {bare, "Bare.K", "BadParentNodeIdInvalid"}};
  std::vector<std::unique_ptr<tag_t>> tags;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.key);
    tags.push_back(std::make_unique<tag_t>(tag_t{}));
    tag_t *t = tags.back().get();
    t->dev_tag_name = r.key;
    t->name = "K";
    t->dev_ptr = r.dev;
    t->read_cache.set_int(99);
    s.site.cap.clear();
    // The call returns 0 even when the server refuses the variable. The refusal shows only in the
    // log and in the tag's null node_id, so callers cannot rely on the return value for it.
    EXPECT_EQ(ua_server_add_data_item(s.site.var, r.dev, t, PROPERTY_REALDATA, 0, nullptr), 0);
    EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, std::string("tag:") + r.key + "  UA_Server_addVariableNode " + r.why),
              1);
    // No second error about the same tag: after a failed add, nothing further is tried on the
    // node.
    EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "setVariableNode"), 0);
    EXPECT_TRUE(t->node_id.is_null());
    EXPECT_EQ(t->tag_value_flushed_cb.num(), 0);  // no history of a variable that is not there
  }
  // The other variable is still its own.
  const ua::Node *n = s.param.ua_server->address_space().find(ns1("Taken.K"));
  ASSERT_NE(n, nullptr);
  // A null data source and context show that the failed tag was not attached to the node that
  // already held its id.
  EXPECT_EQ(n->data_source, nullptr);
  EXPECT_EQ(n->context, nullptr);
  // The tags point to the devices, so they go first.
  tags.clear();
  vb::tagdb::release_device(dev);
  vb::tagdb::release_device(bare);
}

TEST(DeviceNodes, WithoutServerNothingIsPublished) {
  vb::test::Site site;
  void *saved = site.var->ua_server_param;
  site.var->ua_server_param = nullptr;
  UA_SERVER_PARAM empty;  // a record without its server
  device_t *dev = vb::tagdb::new_device();
  std::snprintf(dev->no, sizeof dev->no, "NoServer");
  tag_t tag{};
  tag.dev_tag_name = "NoServer.T";
  tag.name = "T";
  total_cb cb{nullptr, counter_seven, 0};
  ua_dir_ids ids;
  // Both forms of having no server, a null pointer and a record with no server in it, must be
  // refused alike by the functions below.
  for (void *server : {static_cast<void *>(nullptr), static_cast<void *>(&empty)}) {
    // Some functions get the server as an argument, others find it through the site's
    // ua_server_param. Setting both covers the two routes with the same case.
    site.var->ua_server_param = server;
    EXPECT_EQ(ua_server_add_dev_node(server, nullptr, dev), -1);
    EXPECT_EQ(ua_server_add_data_item(site.var, dev, &tag, PROPERTY_REALDATA, 1, nullptr), -1);
    EXPECT_EQ(ua_creat_custom_enum(server, "NoServer.T_enum", "0:a;"), nullptr);
    EXPECT_EQ(ua_server_add_string_node(site.var, dev, "vendor", "Vendor", "v"), -1);
    EXPECT_EQ(add_alarm_num_to_node(site.var, dev, "FaultWords", "n", &cb), -1);
    EXPECT_FALSE(ua_server_add_dir_for_dev(server, "NoServer", "X", "x", "x", &ids));
    EXPECT_EQ(ua_add_tag_variable(server, ns1("NoServer.DATA"), &tag, 1, nullptr), -1);
    EXPECT_TRUE(ua_server_add_single_dev_node(server, dev, "NoServer", "d", "d").is_null());
  }
  EXPECT_EQ(tag.tag_value_flushed_cb.num(), 0);
  // Put back before the site is destroyed, as the pointer now refers to a local record of this
  // test.
  site.var->ua_server_param = saved;
  vb::tagdb::release_device(dev);
}

TEST(DeviceNodes, PersistingDevicesAreTheEmsAndLocalControllersOwn) {
  struct Row {
    const char *no;
    int persists;
  };
  // EMS must match exactly, including case, so ems and EMS1 do not persist. An LC number persists
  // with or without digits, but a dot after it marks a mirrored device such as LC1.PCS01, which
  // does not. A null number counts as not persisting.
  const Row rows[] = {{"EMS", 1},  {"LC1", 1},     {"LC", 1},  {"LC1.PCS01", 0},
                      {"ems", 0},  {"EMS1", 0},    {"PCS", 0}, {nullptr, 0}};
  for (const Row &r : rows) EXPECT_EQ(dev_need_data_persistence(r.no), r.persists) << (r.no ? r.no : "null");
}
