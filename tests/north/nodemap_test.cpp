// The custom north node map: the maps kept in the root's node map record,
// the special points (tags of their devices, points of the "EMS" point
// registry), the malformed special points and source lists, the limits of
// the loaded form and the file failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "ems/ems_points.h"
#include "north/nodemap.h"
#include "north/north.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/device_seams.h"
#include "tagdb/seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// What the node map asked of the OPC UA server.
struct ua_calls {
  // Both texts are copied, so the record stays readable after the caller's strings are gone.
  struct enum_call {
    std::string name, desc;
  };
  struct item_call {
    std::string key;
    int tag_type, readonly;
  };
  std::vector<enum_call> enums;
  std::vector<item_call> items;
};
// The fakes are plain functions without state of their own, so they record here. SetUp empties it,
// which lets a test compare exact counts.
ua_calls g_ua;
int g_enum_record;  // the enumeration the fake server hands out

void *fake_enum(void *, const char *name, const char *desc) {
  // The call is recorded before the text is judged, so an enumeration that is turned down still
  // counts as asked for.
  g_ua.enums.push_back({name, desc});
  // Like the server's: no enumeration from a text without "n:text".
  return std::string(desc).find(':') == std::string::npos ? nullptr : &g_enum_record;
}
int fake_item(vantor_bridge_t *, device_t *, tag_t *tag, int tag_type, int readonly, void *) {
  g_ua.items.push_back({tag->dev_tag_name, tag_type, readonly});
  return 0;
}

// Gives each test a fresh root with one device, an empty node map record owned by the fixture,
// fakes for the OPC UA calls and an empty point registry. The registry and the seams belong to the
// whole process, so SetUp saves them and TearDown puts them back; a test may then change them
// freely.
class NorthNodeMap : public ::testing::Test {
 protected:
  void SetUp() override {
    vb::tagdb::clear_root_for_test();
    var_ = vb::tagdb::make_root();
    // The root's own record is set aside and nodes_ takes its place, so a test can look at the
    // loaded form directly. TearDown swaps it back before clearing the root, which therefore never
    // holds the fixture's record at that point.
    saved_nodes_ = var_->northdevs;
    nodes_ = std::make_unique<northdev_t>();
    var_->northdevs = nodes_.get();
    saved_ua_ = vb::tagdb::ua_seams();
    vb::tagdb::ua_seams().ua_creat_custom_enum = fake_enum;
    vb::tagdb::ua_seams().ua_server_add_data_item = fake_item;
    g_ua = {};
    // The registry as it was, put back afterwards.
    ems_base_variant_t **rows = nullptr;
    int count = 0;
    ems_base_variant_get(&rows, &count);
    // The rows are copied by value, because the pointers are of no use once ems_base_variant_free
    // has run.
    for (int i = 0; i < count; ++i) saved_registry_.push_back(*rows[i]);
    ems_base_variant_free();
    g_ems_log_level = LOG_DEBUG;
    g_proto_log_level = LOG_DEBUG;
    channel_t *chan = vb::tagdb::add_channel(var_, "tcp1", PROTOCOL_TYPE_MODBUS_TCP);
    pcs_ = vb::tagdb::add_device(chan, "PCS1", "PCS");
    vb::tagdb::add_tag(pcs_, "ActivePower", TYPE_TAG_FLOAT);
    // These two system tags come first in sys_info_tags, so a special tag made by a load is found
    // from index 2 on, and two of the slots are already used.
    vb::tagdb::add_tag(pcs_, "Online", TYPE_TAG_INT, vb::tagdb::tag_list::sys);
    vb::tagdb::add_tag(pcs_, "ChannelLock", TYPE_TAG_INT, vb::tagdb::tag_list::sys);
  }
  void TearDown() override {
    // What the test left in the registry has to go first; otherwise its points would stay among
    // the restored rows.
    ems_base_variant_free();
    for (const ems_base_variant_t &r : saved_registry_) ems_base_variant_add(&r);
    vb::tagdb::ua_seams() = saved_ua_;
    var_->northdevs = saved_nodes_;
    vb::tagdb::clear_root_for_test();
  }

  // Writes the file and loads it.
  int load(const std::string &text) {
    // Each call overwrites the same file under the temporary root and returns the loader's own
    // result, so a test can load several texts in turn.
    const std::string path = tmp_.path("/app/config/nodemap.json");
    vb::test::spit(path, text);
    return north_cloud_load_nodemap(path.c_str());
  }
  static std::vector<const ems_base_variant_t *> registry() {
    ems_base_variant_t **rows = nullptr;
    int count = 0;
    ems_base_variant_get(&rows, &count);
    // The vector is built from the range of row pointers; with no rows the range is empty. The
    // pointers lead into the registry itself and are good only until ems_base_variant_free.
    return {rows, rows + count};
  }
  // Counts program log lines that contain the text, whatever their level: one test uses it for a
  // success message too.
  int errors(const std::string &needle) const { return log_.count(vb::LOG_STREAM_PROGRAM, needle); }

  vb::test::TempRoot tmp_;
  vb::test::ScopedLogLevels levels_;
  vb::LogCapture log_;
  vantor_bridge_t *var_ = nullptr;
  northdev_t *saved_nodes_ = nullptr;
  std::unique_ptr<northdev_t> nodes_;
  vb::tagdb::ua_device_seams saved_ua_{};
  std::vector<ems_base_variant_t> saved_registry_;
  device_t *pcs_ = nullptr;
};

// A special point of the file, with its source list.
std::string special(const std::string &newtag, const std::string &desc = "0:Stop;1:Run;",
                    const std::string &name = "Run state") {
  // The texts are pasted in without escaping, so they must not contain quotes or backslashes. The
  // source list has one element with two pairs, 1 to 0 and 2 to 1, which the tests read back.
  return R"({"newtag":")" + newtag + R"(","name":")" + name + R"(","desc":")" + desc +
         R"(","othervalue":7,"srctag":[{"devname":"PCS1","tag":"WorkMode","valuelist":[{"src":1,"dest":0},{"src":2,"dest":1}]}]})";
}
std::string entry(const std::string &dev, const std::string &specials = "", const std::string &extra = "") {
  // extra follows the dataparam member directly and so has to bring its own leading comma. The
  // specialparam array is there even without points.
  return R"({"dev":")" + dev + R"(","devtype":"PCS","lcnum":3,"dataparam":{"ActivePower":["P",10]})" + extra +
         R"(,"specialparam":[)" + specials + "]}";
}
std::string file(const std::vector<std::string> &entries) {
  std::string s = R"({"nodemap":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

TEST_F(NorthNodeMap, MapsAreKeptWhetherOrNotTheDeviceExists) {
  // The two passes load into the same record, and a devnum of 1 in the second shows that a load
  // replaces the entries of the one before.
  for (const char *dev : {"PCS1", "NOPE"}) {
    SCOPED_TRACE(dev);
    // The JSON names "Fault" twice on purpose, and only ActivePower has the form of a text
    // followed by a number. The other four dataparam members are each wrong in a different way.
    const std::string maps =
        R"(,"alarmparam":{"Fault":["F1",1],"Fault":["F2",2]},"dataparam":{"ActivePower":["P",10],)"
        R"("Single":["X"],"NotText":[1,2],"Scalar":5,"Obj":{"a":1}})";
    ASSERT_EQ(load(file({R"({"dev":")" + std::string(dev) + R"(","devtype":"PCS","lcnum":3)" + maps + "}"})), 0);
    ASSERT_EQ(nodes_->devnum, 1);
    const dev_entry &e = nodes_->devs[0];
    EXPECT_STREQ(e.devname, dev);
    EXPECT_STREQ(e.devtype, "PCS");
    EXPECT_EQ(e.lcnum, 3);
    ASSERT_EQ(e.dataentry.size(), 1u) << "one-element arrays, non-text names and non-arrays are passed over";
    const nodemap_entry &d = e.dataentry.at("ActivePower");
    EXPECT_STREQ(d.uatag, "ActivePower");
    ASSERT_NE(d.customtag, nullptr);
    EXPECT_STREQ(d.customtag->cloudtag, "P");
    EXPECT_EQ(d.customtag->scale, 10);
    ASSERT_EQ(e.alarmentry.size(), 1u);
    EXPECT_STREQ(e.alarmentry.at("Fault").customtag->cloudtag, "F1") << "the first member under a name stays";
    EXPECT_EQ(e.special_count, 0);
  }
  // The log is not cleared between the passes, so this covers both: map members of the wrong form
  // are dropped without an "Invalid" message.
  EXPECT_EQ(errors("Invalid"), 0);
}

TEST_F(NorthNodeMap, AMissingDeviceCreatesNoSpecialPoint) {
  // The missing device is the second entry, so the index 1 in the message is the place in the
  // file. Its maps are still kept; only the special point, which needs a device to hold its tag,
  // is dropped.
  ASSERT_EQ(load(file({entry("PCS1"), entry("NOPE", special("S1"))})), 0);
  EXPECT_EQ(errors("nodemap device[1] is null"), 1);
  EXPECT_EQ(nodes_->devs[1].special_count, 0);
  EXPECT_EQ(nodes_->devs[1].dataentry.size(), 1u);
  EXPECT_EQ(find_tag_by_name(var_, "NOPE.S1"), nullptr);
  EXPECT_TRUE(g_ua.items.empty());
}

TEST_F(NorthNodeMap, EmsSpecialPointsTakeConsecutiveInputRegisters) {
  // No "EMS" device exists yet: it is built from the registry afterwards.
  ASSERT_EQ(load(file({entry("EMS", special("SpecA", "0:Off;1:On;", "A") + "," + special("SpecB", "", "B")),
                       entry("PCS1")})),
            0);
  // SetUp has emptied the registry, so these two rows are exactly what the load added, in file
  // order.
  const auto rows = registry();
  ASSERT_EQ(rows.size(), 2u);
  const char *tags[] = {"SpecA", "SpecB"};
  const char *names[] = {"A", "B"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ems_base_variant_t &r = *rows[i];
    EXPECT_STREQ(r.dev, "EMS");
    EXPECT_STREQ(r.variant, tags[i]);
    EXPECT_STREQ(r.name, names[i]);
    EXPECT_STREQ(r.history_type, "both");
    EXPECT_EQ(r.fun_code, 4);
    // Each point takes the address after the last one: 112 for SpecA and 113 for SpecB.
    EXPECT_EQ(r.addr, 112 + i);
    EXPECT_EQ(r.type, TYPE_INT);
    EXPECT_EQ(r.order, ORDER_AB);
    EXPECT_FLOAT_EQ(r.coefficient, 1.0f);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.data_type, EMS_POINT_INT);
    EXPECT_EQ(r.point_type, 0);
    EXPECT_EQ(r.min, 0);
    EXPECT_EQ(r.max, 0);
  }
  EXPECT_STREQ(rows[0]->desc, "0:Off;1:On;");
  EXPECT_EQ(nodes_->devs[0].special_count, 2);
  EXPECT_TRUE(g_ua.items.empty()) << "no tag is made for an EMS point";
}

TEST_F(NorthNodeMap, ASpecialPointOfADeviceBecomesAReadOnlyStatusTag) {
  ASSERT_EQ(load(file({entry("PCS1", special("RunState"))})), 0);
  tag_t *tag = find_tag_by_name(var_, "PCS1.RunState");
  ASSERT_NE(tag, nullptr);
  // The new tag starts at 0 and not at the othervalue of 7, which is kept in the special point's
  // record.
  EXPECT_EQ(tag->read_cache.to_int(), 0);
  EXPECT_EQ(tag->data_type, TYPE_TAG_INT);
  EXPECT_EQ(tag->property, PROPERTY_REALDATA);
  EXPECT_EQ(tag->point_type, 2);
  EXPECT_EQ(tag->history_type, HISTORY_TYPE_BOTH);
  EXPECT_STREQ(tag->disp_name, "Run state");
  EXPECT_STREQ(tag->desc, "0:Stop;1:Run;");
  EXPECT_EQ(tag->dev_ptr, pcs_);
  ASSERT_EQ(pcs_->sys_info_tags.size(), 3u);
  // The special tag is appended behind Online and ChannelLock, hence index 2.
  EXPECT_EQ(pcs_->sys_info_tags[2], tag);
  ASSERT_EQ(g_ua.enums.size(), 1u);
  // The enumeration's name is the full tag name with "_enum" added, so equal tag names on two
  // devices do not collide.
  EXPECT_EQ(g_ua.enums[0].name, "PCS1.RunState_enum");
  EXPECT_EQ(g_ua.enums[0].desc, "0:Stop;1:Run;");
  EXPECT_EQ(tag->ua_enum_type, &g_enum_record);
  ASSERT_EQ(g_ua.items.size(), 1u);
  EXPECT_EQ(g_ua.items[0].key, "PCS1.RunState");
  EXPECT_EQ(g_ua.items[0].tag_type, 1);
  EXPECT_EQ(g_ua.items[0].readonly, 1);
  EXPECT_EQ(errors("creat ua custom enum success"), 1);
  // The record with its source list.
  const special_point &sp = nodes_->devs[0].special.at(0);
  EXPECT_EQ(sp.othervalue, 7);
  // node and trans are indexed below without a further check, so the counts and the pointer are
  // asserted first to end the test cleanly if they are wrong.
  ASSERT_EQ(sp.node_count, 1);
  ASSERT_NE(sp.node, nullptr);
  EXPECT_STREQ(sp.node[0].devname, "PCS1");
  EXPECT_STREQ(sp.node[0].inside_tag, "WorkMode");
  ASSERT_EQ(sp.node[0].trans_count, 2);
  EXPECT_EQ(sp.node[0].trans[1].source_value, 2);
  EXPECT_EQ(sp.node[0].trans[1].expect_value, 1);
}

TEST_F(NorthNodeMap, AnUnparsableEnumerationStillMakesTheTag) {
  // "no values" has no colon, so fake_enum returns null. The tag is still made and still offered
  // to the server as a data item, only without an enumeration.
  ASSERT_EQ(load(file({entry("PCS1", special("Plain", "no values"))})), 0);
  tag_t *tag = find_tag_by_name(var_, "PCS1.Plain");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->ua_enum_type, nullptr);
  EXPECT_EQ(errors("dev:PCS1 tag:Plain creat ua custom enum err!!!!!!!"), 1);
  EXPECT_EQ(g_ua.items.size(), 1u);
}

TEST_F(NorthNodeMap, AMalformedSpecialPointEndsTheLoadAndKeepsWhatCameBefore) {
  const std::string good = special("Kept");
  // Each case is one way a point can break the expected form: a member that is absent, a member of
  // the wrong type, or no object at all. They all have to end in the same state.
  const struct {
    const char *what;
    std::string point;
  } cases[] = {
      {"no othervalue", R"({"newtag":"Bad","name":"n","desc":"0:a;","srctag":[]})"},
      {"othervalue a text", R"({"newtag":"Bad","name":"n","desc":"0:a;","othervalue":"1","srctag":[]})"},
      {"newtag a number", R"({"newtag":5,"name":"n","desc":"0:a;","othervalue":1,"srctag":[]})"},
      {"no name", R"({"newtag":"Bad","desc":"0:a;","othervalue":1,"srctag":[]})"},
      {"no desc", R"({"newtag":"Bad","name":"n","othervalue":1,"srctag":[]})"},
      {"srctag an object", R"({"newtag":"Bad","name":"n","desc":"0:a;","othervalue":1,"srctag":{}})"},
      {"not an object", R"(3)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case: a PCS1.Kept left from the case before would satisfy the check
    // below even if this load had made no tag.
    vb::tagdb::clear_root_for_test();
    var_ = vb::tagdb::make_root();
    channel_t *chan = vb::tagdb::add_channel(var_, "tcp1", PROTOCOL_TYPE_MODBUS_TCP);
    pcs_ = vb::tagdb::add_device(chan, "PCS1", "PCS");
    log_.clear();
    // The bad point sits between good data on both sides: an EMS entry and the point Kept before
    // it, another entry after it. This shows what a stopped load keeps and what it never reaches.
    ASSERT_EQ(load(file({entry("EMS", special("First")), entry("PCS1", good + "," + c.point), entry("PCS1")})), -1);
    // The 1 after the device name is the index of the point within its entry, as Kept is point 0.
    EXPECT_EQ(errors("PCS1 1 Invalid specialparam format"), 1);
    ASSERT_EQ(nodes_->devnum, 2) << "the entries after it are not read";
    EXPECT_EQ(nodes_->devs[0].special_count, 1);
    EXPECT_EQ(nodes_->devs[1].dataentry.size(), 1u) << "its entry's maps stay";
    EXPECT_EQ(nodes_->devs[1].special_count, 1);
    EXPECT_NE(find_tag_by_name(var_, "PCS1.Kept"), nullptr);
    EXPECT_EQ(find_tag_by_name(var_, "PCS1.Bad"), nullptr);
    // The EMS entry put the point First into the registry; without this the rows would pile up
    // from case to case.
    ems_base_variant_free();
  }
}

TEST_F(NorthNodeMap, AMalformedSourceListLeavesThePointWithoutIt) {
  // A fault inside the source list is milder than one in the point itself: the load returns 0 and
  // the point stays. A bad element drops the whole list, while a bad value pair drops only the
  // pairs of its element.
  const struct {
    const char *what;
    std::string srctag;
    const char *log;
    bool has_nodes;  // the source list is kept
    bool has_trans;  // its first element's pairs are kept
  } cases[] = {
      {"no valuelist", R"([{"devname":"PCS1","tag":"T"},{"devname":"B","tag":"U","valuelist":[]}])",
       "Invalid inside_node format", false, false},
      {"tag a number", R"([{"devname":"PCS1","tag":1,"valuelist":[]}])", "Invalid inside_node format", false, false},
      {"no dest", R"([{"devname":"PCS1","tag":"T","valuelist":[{"src":1}]},{"devname":"B","tag":"U","valuelist":[]}])",
       "Invalid nodetrans format", true, false},
      {"src a text", R"([{"devname":"PCS1","tag":"T","valuelist":[{"src":"1","dest":2}]}])", "Invalid nodetrans format",
       true, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    const std::string tag = "P" + std::to_string(n++);
    const std::string point = R"({"newtag":")" + tag + R"(","name":"n","desc":"0:a;","othervalue":1,"srctag":)" +
                              c.srctag + "}";
    ASSERT_EQ(load(file({entry("EMS", point)})), 0);
    EXPECT_EQ(errors(c.log), 1);
    const special_point &sp = nodes_->devs.at(0).special.at(0);
    // node_count is the length of the array in the file even when the list was dropped: the first
    // case ends with a count of 2 and a null node. Code that walks the list therefore has to test
    // the pointer and not only the count.
    EXPECT_EQ(sp.node_count, cJSON_GetArraySize(vb::JsonPtr(cJSON_Parse(c.srctag.c_str())).get()));
    EXPECT_EQ(sp.node != nullptr, c.has_nodes);
    if (sp.node != nullptr) {
      EXPECT_EQ(sp.node[0].trans != nullptr, c.has_trans);
      // The same holds one level down: trans_count stays 1 while trans is null.
      EXPECT_EQ(sp.node[0].trans_count, 1);
    }
    ems_base_variant_free();
  }
}

TEST_F(NorthNodeMap, TheEleventhSystemTagIsRefused) {
  // "Online" and "ChannelLock" take two of the ten slots: eight special tags fit.
  std::string specials;
  // The nine points are S0 to S8. With two slots taken, S0 to S7 fill the ten and S8, at index 8,
  // is the one too many.
  for (int j = 0; j < 9; ++j) specials += (j ? "," : "") + special("S" + std::to_string(j));
  ASSERT_EQ(load(file({entry("PCS1", specials), entry("PCS1")})), 0);
  EXPECT_EQ(pcs_->sys_info_tags.size(), TAGDB_MAX_SYS_TAGS);
  EXPECT_NE(find_tag_by_name(var_, "PCS1.S7"), nullptr);
  EXPECT_EQ(find_tag_by_name(var_, "PCS1.S8"), nullptr);
  EXPECT_EQ(errors("nodemap entry 0 (PCS1) special point 8 (S8) refused"), 1);
  // The refused tag is not offered to the OPC UA server either, so there are 8 items for 9 points.
  EXPECT_EQ(g_ua.items.size(), 8u);
  EXPECT_EQ(nodes_->devs[0].special_count, 9) << "the point itself is kept";
  EXPECT_EQ(nodes_->devnum, 2) << "the load goes on";
  // Made directly, the tag is refused too.
  special_point sp;
  // The limit is checked in the function that makes the tag, so a caller other than the loader
  // meets it as well and has to expect null.
  EXPECT_EQ(sys_special_tags_create(pcs_->chan_ptr, var_, pcs_, &sp, "S9", "n", "0:a;"), nullptr);
}

TEST_F(NorthNodeMap, TheSixtyFifthEntryIsRefused) {
  std::vector<std::string> entries;
  // Two more than fit, so the test sees that reading goes on after the first refusal and that each
  // surplus entry gets its own message. The load still returns 0.
  for (int i = 0; i < 66; ++i) entries.push_back(entry("D" + std::to_string(i)));
  ASSERT_EQ(load(file(entries)), 0);
  EXPECT_EQ(nodes_->devnum, NORTH_NODEMAP_MAX_DEVS);
  ASSERT_EQ(nodes_->devs.size(), 64u);
  EXPECT_STREQ(nodes_->devs[63].devname, "D63");
  EXPECT_EQ(errors("nodemap entry 64 (D64) refused"), 1);
  EXPECT_EQ(errors("nodemap entry 65 (D65) refused"), 1);
}

TEST_F(NorthNodeMap, TextsLongerThanTheirFieldsAreRefused) {
  // One text of each pair just fits and the other is one character too long, since the terminating
  // zero needs a place too: 31 + 1 fills a field of 32, and 63 + 1 one of 64.
  const std::string s31(31, 'd'), s32(32, 'd'), s63(63, 't'), s64(64, 't');
  const std::string next = "," + special("Next");
  // How much is lost depends on the text. A dev or devtype that is too long costs the whole entry,
  // so devnum is 1 with only the following entry left; a newtag or name costs just that point, and
  // Next behind it is still made.
  const struct {
    const char *what;
    std::string entry;  // followed by a good entry of "PCS1"
    int devnum;
    int points;         // special points kept of the first entry
    std::string tag;    // made, when not ""
    const char *log;    // the refusal, or nullptr
  } cases[] = {
      {"dev of 31", entry(s31), 2, 0, "", nullptr},
      {"dev of 32", entry(s32), 1, 0, "", "nodemap entry 0 refused"},
      {"devtype of 11", R"({"dev":"PCS1","devtype":"ABCDEFGHIJK"})", 2, 0, "", nullptr},
      {"devtype of 12", R"({"dev":"PCS1","devtype":"ABCDEFGHIJKL"})", 1, 0, "", "nodemap entry 0 refused"},
      {"newtag of 63", entry("PCS1", special(s63) + next), 2, 2, "PCS1." + s63, nullptr},
      {"newtag of 64", entry("PCS1", special(s64) + next), 2, 1, "PCS1.Next",
       "nodemap entry 0 (PCS1) special point 0 refused"},
      {"name of 63", entry("PCS1", special("A", "0:a;", s63) + next), 2, 2, "PCS1.A", nullptr},
      {"name of 64", entry("PCS1", special("A", "0:a;", s64) + next), 2, 1, "PCS1.Next",
       "nodemap entry 0 (PCS1) special point 0 refused"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each case, so that tags such as PCS1.Next or PCS1.A cannot be left over from an
    // earlier one.
    vb::tagdb::clear_root_for_test();
    var_ = vb::tagdb::make_root();
    pcs_ = vb::tagdb::add_device(vb::tagdb::add_channel(var_, "tcp1", PROTOCOL_TYPE_MODBUS_TCP), "PCS1", "PCS");
    log_.clear();
    ASSERT_EQ(load(file({c.entry, entry("PCS1")})), 0);
    ASSERT_EQ(nodes_->devnum, c.devnum);
    EXPECT_STREQ(nodes_->devs.back().devname, "PCS1") << "the entry after it is loaded";
    EXPECT_EQ(nodes_->devs[0].special_count, c.points);
    if (!c.tag.empty()) {
      EXPECT_NE(find_tag_by_name(var_, c.tag.c_str()), nullptr);
    }
    // Counting the bare word first makes sure that nothing besides the expected text was refused.
    EXPECT_EQ(errors("refused"), c.log != nullptr ? 1 : 0);
    if (c.log != nullptr) {
      EXPECT_EQ(errors(c.log), 1);
    }
  }
}

TEST_F(NorthNodeMap, FileFailuresLoadNothing) {
  const struct {
    const char *what;
    const char *text;  // nullptr: no file
    const char *log;
  } cases[] = {
      {"no file", nullptr, "read cfg file"},
      {"not JSON", "{\"nodemap\": [", "parse cfg file error"},
      {"comments", "// a comment\n{\"nodemap\":[]}", "parse cfg file error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    // A leftover entry is planted before each load, so the 0 checked below shows that a failed
    // load empties the record and does not merely leave it alone.
    nodes_->devs.emplace_back();
    nodes_->devnum = 1;
    const std::string path = tmp_.path("/app/config/nodemap_case.json");
    if (c.text != nullptr) vb::test::spit(path, c.text);
    EXPECT_EQ(north_cloud_load_nodemap((c.text != nullptr ? path : tmp_.path("/none.json")).c_str()), -1);
    EXPECT_EQ(errors(c.log), 1);
    EXPECT_EQ(nodes_->devnum, 0);
  }
  // No path, or no node map record in the root.
  EXPECT_EQ(north_cloud_load_nodemap(nullptr), -1);
  var_->northdevs = nullptr;
  EXPECT_EQ(load(file({entry("PCS1")})), -1);
  // The two lines come from the null path and from the null record. The log was last cleared at
  // the start of the final case, whose parse error does not contain this text.
  EXPECT_EQ(errors("p_nodes_cfg:"), 2);
  // The record has to be back in the root before the next load, which would otherwise fail with -1
  // for want of it.
  var_->northdevs = nodes_.get();
  // A file without "nodemap" loads no entry.
  EXPECT_EQ(load("{}"), 0);
  EXPECT_EQ(nodes_->devnum, 0);
}

TEST_F(NorthNodeMap, TheSeamMakesAnEmptyRecordEachTime) {
  northdev_t *a = vb::north::north_node_map_new();
  northdev_t *b = vb::north::north_node_map_new();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->devnum, 0);
  EXPECT_TRUE(a->devs.empty());
  // Installed, the tag database's start-up puts it in a new root.
  const vb::tagdb::runtime_seams saved = vb::tagdb::seams();
  vb::tagdb::seams().north_node_map_new = vb::north::north_node_map_new;
  EXPECT_NE(vb::tagdb::seams().north_node_map_new(), nullptr);
  vb::tagdb::seams() = saved;
}

}  // namespace
