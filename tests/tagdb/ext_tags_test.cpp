// Extension tags: a member's extension devices and external adapters, the
// rack table, a slave controller's battery units from the group device
// tree and the controller's virtual battery units, checked through the
// records made and what reaches the OPC UA server and the group library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/device_seams.h"
#include "tagdb/channel_pool.h"
#include "tagdb/ext_tags.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

using vb::test::spit;

namespace {

// Gives a name not used before in this process, because the counter is shared by all callers: "XT"
// yields XT1, then XT2. The device number is the first part of every extension tag key, and a key
// already in the tag map is refused, so reusing a number would make later cases fail.
std::string fresh(const char *prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(++n);
}

// Tests compare a tag's chan_ptr with a later call of this helper, so repeated calls must give the
// same channel.
channel_t *chan() { return vb::test::root_channel("EXTTAGS", PROTOCOL_TYPE_OPCUA); }

// What the fake OPC UA server and group library were asked for.
struct Dir {
  // Holds copies of the texts, so the entries stay valid whatever the caller does with its buffers
  // after the hook returns.
  std::string dev, node, desc, disp;
};
struct Var {
  std::string parent, key;
  int read_only;
  void *enum_type;
};
struct Enum {
  std::string name, desc;
};
struct Recorder {
  void *server = nullptr;
  bool dir_ok = true;
  std::vector<Dir> dirs;
  std::vector<Var> vars;
  // A deque is needed here: emplace_back leaves existing entries where they are, while a growing
  // vector would move them and leave the enum_type pointers kept in vars dangling.
  std::deque<Enum> enums;  // the enumeration "type" handed out is the address of its entry
  std::vector<std::string> bound;
  std::vector<std::string> group;  // "bcu <no> <group>", "bau <dev> <bau> <disp>"
  // The hooks set this with |=, so one call with the wrong server marks the whole test and later
  // correct calls do not clear it.
  bool foreign_server = false;     // a hook saw another server record
};
// The hooks are plain functions without a context argument, so they reach the running test's
// recorder through this pointer. It is set for the lifetime of an ExtTags fixture and null outside
// it, so the hooks must not be called without one.
Recorder *g_rec = nullptr;

// Fills both folder ids even when it reports failure, so a caller that ignored the result would
// still publish and be caught. For device XT1 and node BMS1 the ids are XT1.BMS1.DATA and
// XT1.BMS1.SETTING, which lets a test see from a variable's parent which folder was chosen.
bool fake_dir(void *server, const char *dev_no, const char *node, const char *desc, const char *disp, ua_dir_ids *out) {
  g_rec->foreign_server |= server != g_rec->server;
  g_rec->dirs.push_back({dev_no, node, desc, disp});
  const std::string base = std::string(dev_no) + "." + node;
  out->data = UA_NodeId::string(1, base + ".DATA");
  out->setting = UA_NodeId::string(1, base + ".SETTING");
  return g_rec->dir_ok;
}
// Besides recording the call it stores a node id built from the tag's full key. The later bind
// hook receives just an id, so this is what lets a test match bound nodes to tags.
int fake_var(void *server, const UA_NodeId &parent, tag_t *tag, int read_only, void *enum_type) {
  g_rec->foreign_server |= server != g_rec->server;
  g_rec->vars.push_back({std::string(parent.string_id()), tag->dev_tag_name, read_only, enum_type});
  tag->node_id = UA_NodeId::string(1, tag->dev_tag_name);
  return 0;
}
void *fake_enum(void *server, const char *name, const char *desc) {
  g_rec->foreign_server |= server != g_rec->server;
  // The address of the new entry stands in for the enumeration type, so a test can check that a
  // variable got exactly the type made for it by comparing pointers.
  return &g_rec->enums.emplace_back(Enum{name, desc});
}
void fake_bind(void *server, const UA_NodeId &id) {
  g_rec->foreign_server |= server != g_rec->server;
  g_rec->bound.emplace_back(id.string_id());
}
// Writes one line per call into the list shared with fake_bcu, so a comparison of that list also
// checks the order of calls between the two hooks.
int fake_vir_bau(channel_t *, device_t *, const char *dev_no, const char *bau_no, const char *disp) {
  g_rec->group.push_back(std::string("bau ") + dev_no + " " + bau_no + " " + disp);
  return 0;
}
int fake_bcu(const char *no, const char *group) {
  g_rec->group.push_back(std::string("bcu ") + no + " " + group);
  return 0;
}

// Program-log lines of one level containing needle.
int lines_at(const vb::LogCapture &cap, int level, const std::string &needle) {
  int n = 0;
  // The low three bits of a syslog priority are the severity, so masking with 7 drops the
  // facility. An empty needle is found in every text, which turns the function into a count of all
  // lines of that level.
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & 7) == level && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

// Copies the tag pointers out of the device's extension record, in record order. A device without
// a record and one with an empty record both give an empty vector, so tests that must tell them
// apart look at ext_par as well.
std::vector<tag_t *> ext_tags(device_t *dev) {
  int n = -1;
  tag_t **arr = get_ext_tag(static_cast<bms_map_ext_info *>(dev->ext_par), &n);
  return arr == nullptr ? std::vector<tag_t *>{} : std::vector<tag_t *>(arr, arr + n);
}

std::vector<std::string> keys_of(const std::vector<tag_t *> &tags) {
  std::vector<std::string> k;
  for (const tag_t *t : tags) k.push_back(t->dev_tag_name);
  return k;
}

// A fixture with a fake OPC UA server (the root's server record set) and a
// fake group library, both put back afterwards.
class ExtTags : public ::testing::Test {
 protected:
  // The seam tables are copied by value before the body overwrites their entries through
  // references; the destructor writes these copies back.
  ExtTags() : ua_(vb::tagdb::ua_seams()), group_(vb::tagdb::group_seams()) {
    var_ = vb::tagdb::make_root();
    saved_server_ = var_->ua_server_param;
    // The server is merely the address of an int member. The hooks compare it and do not look
    // behind it, so any unique address will do.
    rec_.server = &server_;
    var_->ua_server_param = &server_;
    g_rec = &rec_;
    auto &ua = vb::tagdb::ua_seams();
    ua.ua_server_add_dir_for_dev = fake_dir;
    ua.ua_add_tag_variable = fake_var;
    ua.ua_creat_custom_enum = fake_enum;
    ua.addValueCallbackToVariable = fake_bind;
    auto &grp = vb::tagdb::group_seams();
    grp.register_vir_bau_info = fake_vir_bau;
    grp.get_bcu_dev_info = fake_bcu;
    // The adapter list outlives a single test, so it is emptied both before and after; otherwise
    // the counts checked below would include devices of an earlier test.
    vb::tagdb::ext_adapter_list_clear();
  }
  // Puts the hooks back before g_rec is cleared, so no fake stays installed that would work on a
  // null recorder. It also undoes the null server pointer that one test sets and does not reset
  // itself.
  ~ExtTags() override {
    vb::tagdb::ua_seams() = ua_;
    vb::tagdb::group_seams() = group_;
    var_->ua_server_param = saved_server_;
    g_rec = nullptr;
    vb::tagdb::ext_adapter_list_clear();
  }

  // Every call makes a device with a new number, so cases in a loop share neither tag keys nor
  // configuration directories.
  device_t *device(const char *cls = "LC") { return vb::tagdb::add_device(chan(), fresh("XT").c_str(), cls); }
  // The files sit in a directory named after the device number, below the temporary root: device
  // XT1 reads /app/config/lc_devs/XT1/ext_dev.json there.
  std::string member_path(const device_t *dev, const char *file) const {
    return root_.path(std::string("/app/config/lc_devs/") + dev->no + "/" + file);
  }
  void ext_dev_file(const device_t *dev, const std::string &text) { spit(member_path(dev, "ext_dev.json"), text); }
  void adapter_file(const device_t *dev, const std::string &text) { spit(member_path(dev, "ext_adapter.json"), text); }
  // Unlike the two files above, this one is common to all devices. A tree written by one case is
  // still there for the next, so a case that needs it absent must delete it.
  void tree_file(const std::string &text) { spit(root_.path("/app/config/dev_group_info.json"), text); }

  vb::test::TempRoot root_;
  vantor_bridge_t *var_ = nullptr;
  Recorder rec_;

 private:
  int server_ = 0;
  void *saved_server_ = nullptr;
  vb::tagdb::ua_device_seams ua_;
  vb::tagdb::group_device_seams group_;
};

// Replaces every "@" of text with no.
std::string with_no(std::string text, const std::string &no) {
  // The search goes on behind the inserted text, so a number that itself contained "@" would not
  // be replaced again and the loop ends.
  for (std::size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + no.size()))
    text.replace(p, 1, no);
  return text;
}

}  // namespace

// Needs no fixture, since it compares the static rack table with a second copy written out here.
// The position in the table matters too: battery unit tags are made in row order, from SOC to
// Online.
TEST(ExtTagsTable, RackRowsAsSpecified) {
  struct Row {
    const char *no;
    int type;
    const char *disp;
    const char *desc;
  };
  const Row want[] = {
      {"SOC", TYPE_TAG_FLOAT, "RackSOC(%)", nullptr},
      {"RackMaxVoltage", TYPE_TAG_INT, "Rack单体电压最高值(mV)", nullptr},
      {"RackMinVoltage", TYPE_TAG_INT, "Rack单体电压最低值(mV)", nullptr},
      {"CellVolLowWarn2", TYPE_TAG_INT, "单体欠压二级报警", nullptr},
      {"CellVolLowWarn3", TYPE_TAG_INT, "单体欠压三级报警", nullptr},
      {"RackVolLowWarn2", TYPE_TAG_INT, "总电压欠压二级报警", nullptr},
      {"RackVolLowWarn3", TYPE_TAG_INT, "总电压欠压三级报警", nullptr},
      {"CellVolHighWarn2", TYPE_TAG_INT, "单体过压二级报警", nullptr},
      {"CellVolHighWarn3", TYPE_TAG_INT, "单体过压三级报警", nullptr},
      {"RackVolHighWarn2", TYPE_TAG_INT, "总电压过压二级报警", nullptr},
      {"RackVolHighWarn3", TYPE_TAG_INT, "总电压过压三级报警", nullptr},
      {"RackMaxChargeCur", TYPE_TAG_INT, "BMS最大充电电流", nullptr},
      {"RackMaxDisChaCur", TYPE_TAG_INT, "BMS最大放电电流", nullptr},
      {"RackVoltage", TYPE_TAG_INT, "Rack电池总电压", nullptr},
      {"Online", TYPE_TAG_INT, "在线", "0:离线;1:在线;"},
  };
  // A row added to or removed from the rack table stops the build here, so the loop below cannot
  // run past the expected rows or leave some unchecked.
  static_assert(std::size(want) == BMS_DESC_ROWS);
  for (int i = 0; i < BMS_DESC_ROWS; ++i) {
    SCOPED_TRACE(want[i].no);
    EXPECT_STREQ(bms_desc[i].no, want[i].no);
    // The two columns hold the same text but are used differently: the number goes into the tag
    // key and the description becomes the tag's name.
    EXPECT_STREQ(bms_desc[i].description, want[i].no);
    EXPECT_EQ(bms_desc[i].type, want[i].type);
    EXPECT_STREQ(bms_desc[i].displayName, want[i].disp);
    // Online is the one row with a state text, and therefore the one rack point that gets an
    // enumeration when it is published.
    if (want[i].desc == nullptr)
      EXPECT_EQ(bms_desc[i].desc, nullptr);
    else
      EXPECT_STREQ(bms_desc[i].desc, want[i].desc);
  }
}

// Follows three points from the file to the tag map and the server. SOC is a float that carries a
// state text on purpose: the text is kept on the tag, yet no enumeration may be made from it.
// State is an integer with a text and Mode one without, which covers the other two outcomes.
TEST_F(ExtTags, ExtensionDevicePublishedReadOnlyAndReadWrite) {
  device_t *dev = device();
  ext_dev_file(dev, R"([{"dev_no":"BMS1","dev_name":"Battery 1",
      "ro_tags":[{"tag":"SOC","name":"State of charge","type":"float","desc":"0:a;1:b;"},
                 {"tag":"State","name":"Run state","type":"int","desc":"0:Stop;1:Run;"}],
      "rw_tags":[{"tag":"Mode","name":"Work mode","type":"int"}]}])");
  ASSERT_EQ(add_ext_tag(chan(), dev), 0);
  const std::string no = dev->no;

  const std::vector<tag_t *> tags = ext_tags(dev);
  // Read-only points come before read-write ones, and within a list the file order is kept. The
  // checks by index further down rely on this.
  ASSERT_EQ(keys_of(tags), (std::vector<std::string>{no + ".BMS1.SOC", no + ".BMS1.State", no + ".BMS1.Mode"}));
  EXPECT_EQ(dev->ext_fun, bms_ex_fun);
  // The function stored on the device takes the record stored beside it, so the two are set
  // together and are called as a pair.
  EXPECT_EQ(dev->ext_fun(dev->ext_par), 0);

  struct Want {
    const char *name, *disp;
    int type;
    const char *desc;
  };
  const Want want[] = {{"SOC", "State of charge", TYPE_TAG_FLOAT, "0:a;1:b;"},
                       {"State", "Run state", TYPE_TAG_INT, "0:Stop;1:Run;"},
                       {"Mode", "Work mode", TYPE_TAG_INT, nullptr}};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const tag_t *t = tags[i];
    SCOPED_TRACE(t->dev_tag_name);
    EXPECT_STREQ(t->name, want[i].name);
    EXPECT_STREQ(t->disp_name, want[i].disp);
    EXPECT_EQ(t->data_type, want[i].type);
    if (want[i].desc == nullptr)
      EXPECT_EQ(t->desc, nullptr);
    else
      EXPECT_STREQ(t->desc, want[i].desc);
    EXPECT_EQ(t->history_type, HISTORY_TYPE_OFF);
    EXPECT_EQ(t->no_fetch, 1);
    EXPECT_EQ(t->proto_ptr, nullptr);
    EXPECT_EQ(t->funptr, nullptr);
    EXPECT_EQ(t->read_cache.to_int(), 0);
    EXPECT_EQ(t->dev_ptr, dev);
    EXPECT_EQ(t->chan_ptr, chan());
    // The cast drops the const added by this loop's own pointer, as is_dev_tag takes a tag that is
    // not const.
    EXPECT_EQ(is_dev_tag(const_cast<tag_t *>(t)), 1);
    EXPECT_EQ(find_tag_by_name(var_, t->dev_tag_name), t) << "in the tag map";
  }
  EXPECT_EQ(dev->ro_tags.size() + dev->rw_tags.size() + dev->sys_info_tags.size(), 0u) << "in no device list";

  ASSERT_EQ(rec_.dirs.size(), 1u);
  EXPECT_EQ(rec_.dirs[0].dev, no);
  EXPECT_EQ(rec_.dirs[0].node, "BMS1");
  EXPECT_EQ(rec_.dirs[0].desc, "Battery 1");
  EXPECT_EQ(rec_.dirs[0].disp, "Battery 1");
  ASSERT_EQ(rec_.vars.size(), 3u);
  ASSERT_EQ(rec_.enums.size(), 1u) << "only the integer point with a text gets an enumeration";
  EXPECT_EQ(rec_.enums[0].name, no + ".BMS1.State_enum");
  EXPECT_EQ(rec_.enums[0].desc, "0:Stop;1:Run;");
  const std::string base = no + ".BMS1";
  // Read-only points go under the DATA folder with the read-only flag 1, read-write points under
  // SETTING with flag 0.
  EXPECT_EQ(rec_.vars[0].parent, base + ".DATA");
  EXPECT_EQ(rec_.vars[0].read_only, 1);
  EXPECT_EQ(rec_.vars[0].enum_type, nullptr);
  EXPECT_EQ(rec_.vars[1].parent, base + ".DATA");
  EXPECT_EQ(rec_.vars[1].read_only, 1);
  EXPECT_EQ(rec_.vars[1].enum_type, &rec_.enums[0]);
  EXPECT_EQ(rec_.vars[2].parent, base + ".SETTING");
  EXPECT_EQ(rec_.vars[2].read_only, 0);
  EXPECT_EQ(rec_.vars[2].enum_type, nullptr);
  // The recorded ids equal the tag keys because fake_var built each node id from the key, so this
  // proves that binding comes after the variable was added, in the same order.
  EXPECT_EQ(rec_.bound, keys_of(tags)) << "data sources bound to each new node";
  EXPECT_FALSE(rec_.foreign_server);
}

// Covers the ways the file can be absent, unreadable or incomplete. The return code separates a
// missing file (-1) from a parse failure (-2), while a bad entry is logged and skipped and the
// call still returns 0.
TEST_F(ExtTags, ExtensionFileCases) {
  struct Case {
    const char *name;
    std::optional<std::string> file;  // nullopt: none
    int rc;
    const char *crit;  // critical line expected, or NULL
    // A value of -1 means no record may be made at all; 0 means a record exists but holds no tags,
    // as for an extension device without points.
    int tags;
  };
  const Case cases[] = {
      {"no file", std::nullopt, -1, nullptr, -1},
      {"not JSON", "[{\"dev_no\":", -2, "配置文件解析失败: ", -1},
      {"empty array", "[]", 0, nullptr, -1},
      {"entry without dev_name skipped, next still made",
       R"([{"dev_no":"X1","ro_tags":[{"tag":"A","name":"A","type":"int"}]},
           {"dev_no":"X2","dev_name":"Two","ro_tags":[{"tag":"B","name":"B","type":"int"}]}])",
       0, "设备扩展tag[@]缺失必要参数", 1},
      {"entry without dev_no", R"([{"dev_name":"One"}])", 0, "设备扩展tag[@]缺失必要参数", -1},
      {"extension device without points still gets a record", R"([{"dev_no":"X3","dev_name":"Three"}])", 0,
       nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    device_t *dev = device();
    // Nothing has to be deleted for the case without a file, because the device number is new and
    // so is its directory.
    if (c.file) ext_dev_file(dev, *c.file);
    vb::LogCapture cap;
    EXPECT_EQ(add_ext_tag(chan(), dev), c.rc);
    // Cases without an expected critical line demand that nothing is logged at any level. A
    // missing extension file is thus a quiet, normal situation, reported through -1 alone.
    if (c.crit != nullptr)
      EXPECT_EQ(lines_at(cap, LOG_CRIT, with_no(c.crit, dev->no)), 1);
    else
      EXPECT_TRUE(cap.lines().empty()) << cap.lines().front().text;
    // The record and its function are both absent or both present; a function without a record
    // would be called with a null argument.
    if (c.tags < 0) {
      EXPECT_EQ(dev->ext_par, nullptr);
      EXPECT_EQ(dev->ext_fun, nullptr);
    } else {
      EXPECT_EQ(static_cast<int>(ext_tags(dev).size()), c.tags);
      EXPECT_EQ(dev->ext_fun, bms_ex_fun);
    }
  }
}

// A point lacking a tag, name or type, or whose tag is not a text, costs one critical line and is
// left out, while the points after it are still made. A repeated point passes that check and fails
// later, at the tag map, which is why its error is counted separately.
TEST_F(ExtTags, PointsThatAreSkippedOrOddlyTyped) {
  struct Case {
    const char *name;
    const char *ro_tags;
    std::vector<std::string> made;  // point names, in order
    int crit;                       // "missing parameter" lines naming the extension device
    int key_taken;                  // "hash_intptr_addptr failed" lines
  };
  const Case cases[] = {
      {"point without type", R"([{"tag":"A","name":"A"},{"tag":"B","name":"B","type":"int"}])", {"B"}, 1, 0},
      {"point without tag or name",
       R"([{"name":"A","type":"int"},{"tag":"B","type":"int"},{"tag":"C","name":"C","type":"float"}])", {"C"}, 2,
       0},
      {"tag that is not a text", R"([{"tag":5,"name":"A","type":"int"},{"tag":"B","name":"B","type":"int"}])",
       {"B"}, 1, 0},
      {"same point twice: the second is refused",
       R"([{"tag":"A","name":"A","type":"int"},{"tag":"A","name":"A2","type":"float"}])", {"A"}, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    device_t *dev = device();
    ext_dev_file(dev, std::string(R"([{"dev_no":"E9","dev_name":"Nine","ro_tags":)") + c.ro_tags + "}]");
    vb::LogCapture cap;
    // The recorder lives for the whole test, so the variables of the previous case must go before
    // this case's number is compared.
    rec_.vars.clear();
    ASSERT_EQ(add_ext_tag(chan(), dev), 0);
    std::vector<std::string> names;
    for (const tag_t *t : ext_tags(dev)) names.push_back(t->name);
    EXPECT_EQ(names, c.made);
    EXPECT_EQ(rec_.vars.size(), c.made.size()) << "only the points made are published";
    EXPECT_EQ(lines_at(cap, LOG_CRIT, "设备扩展tag[E9]缺失必要参数"), c.crit);
    // The refused key is spelled out in full, for example XT1.E9.A. The other cases make no second
    // point A, so they expect zero such lines.
    EXPECT_EQ(lines_at(cap, LOG_ERR, std::string("hash_intptr_addptr failed, key: ") + dev->no + ".E9.A"),
              c.key_taken);
  }
}

// An unrecognised type word does not drop the point. The tag keeps TYPE_TAG_ERROR as its data
// type, but publishing treats it as an integer, so its text "0:Off;1:On;" still produces an
// enumeration.
TEST_F(ExtTags, UnknownTypeWordIsPublishedAsInteger) {
  device_t *dev = device();
  ext_dev_file(dev, R"([{"dev_no":"E1","dev_name":"One",
      "rw_tags":[{"tag":"Sw","name":"Switch","type":"bool","desc":"0:Off;1:On;"}]}])");
  ASSERT_EQ(add_ext_tag(chan(), dev), 0);
  const std::vector<tag_t *> tags = ext_tags(dev);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]->data_type, TYPE_TAG_ERROR);
  ASSERT_EQ(rec_.enums.size(), 1u) << "an integer node: its text gives an enumeration";
  ASSERT_EQ(rec_.vars.size(), 1u);
  EXPECT_EQ(rec_.vars[0].enum_type, &rec_.enums[0]);
  EXPECT_EQ(rec_.vars[0].read_only, 0);
}

TEST_F(ExtTags, LaterEntriesGrowTheSameRecord) {
  device_t *dev = device();
  const std::string no = dev->no;
  ext_dev_file(dev, R"([{"dev_no":"A","dev_name":"A","ro_tags":[{"tag":"P","name":"P","type":"float"}]},
      {"dev_no":"B","dev_name":"B","ro_tags":[{"tag":"Q","name":"Q","type":"int"}],
       "rw_tags":[{"tag":"R","name":"R","type":"int"}]}])");
  ASSERT_EQ(add_ext_tag(chan(), dev), 0);
  EXPECT_EQ(keys_of(ext_tags(dev)), (std::vector<std::string>{no + ".A.P", no + ".B.Q", no + ".B.R"}));
  // Kept as a bare address to show below that adding a battery unit extends this record in place
  // instead of putting a new one on the device.
  void *record = dev->ext_par;

  char bau[] = "BAU7";
  ASSERT_EQ(register_ext_info(chan(), dev, bau, bau, bau), 0);
  EXPECT_EQ(dev->ext_par, record) << "a battery unit grows the same record";
  const std::vector<tag_t *> all = ext_tags(dev);
  // With the 15 rack rows this makes 18 tags. Indexes 0 to 2 are the points from the file, 3 is
  // the first rack row and 17 the last.
  ASSERT_EQ(all.size(), 3u + BMS_DESC_ROWS);
  EXPECT_EQ(std::string(all[3]->dev_tag_name), no + ".BAU7.SOC");
  EXPECT_EQ(std::string(all.back()->dev_tag_name), no + ".BAU7.Online");
}

// A record that is already on the device may belong to someone else. Here it lies on the stack,
// together with its array, so growing it in place or freeing it would corrupt memory. The device
// must receive a new record that starts with the earlier tag and goes on with the new one.
TEST_F(ExtTags, RecordGivenByTheGroupLibraryKeepsItsTags) {
  device_t *dev = device("EMS");
  tag_t *earlier = vb::tagdb::add_tag(dev, "Vbau", TYPE_TAG_INT, vb::tagdb::tag_list::none,
                                      (std::string(dev->no) + ".G_BAU.SOC").c_str());
  ASSERT_NE(earlier, nullptr);
  tag_t *arr[] = {earlier};
  bms_map_ext_info theirs{arr, 1};
  dev->ext_par = &theirs;
  ext_dev_file(dev, R"([{"dev_no":"A","dev_name":"A","ro_tags":[{"tag":"P","name":"P","type":"int"}]}])");
  ASSERT_EQ(add_ext_tag(chan(), dev), 0);
  EXPECT_EQ(keys_of(ext_tags(dev)), (std::vector<std::string>{earlier->dev_tag_name, std::string(dev->no) + ".A.P"}));
  // The foreign record must be left exactly as it was, with both its count and its array pointer
  // unchanged.
  EXPECT_EQ(theirs.tag_sum, 1);
  EXPECT_EQ(theirs.tag_arr, arr);
  EXPECT_NE(dev->ext_par, static_cast<void *>(&theirs));
}

TEST_F(ExtTags, WithoutOpcUaServerTagsAreMadeButNotPublished) {
  // The destructor restores the pointer, so the test need not do so even when an assertion ends it
  // early.
  var_->ua_server_param = nullptr;
  device_t *dev = device();
  ext_dev_file(dev, R"([{"dev_no":"A","dev_name":"A","ro_tags":[{"tag":"P","name":"P","type":"int","desc":"0:x;"}],
      "rw_tags":[{"tag":"R","name":"R","type":"int"}]}])");
  ASSERT_EQ(add_ext_tag(chan(), dev), 0);
  char bau[] = "BAU1";
  ASSERT_EQ(register_ext_info(chan(), dev, bau, bau, bau), 0);
  // Two points from the file and 15 rack points give 17 tags: the tags exist whether or not there
  // is a server to show them on.
  EXPECT_EQ(ext_tags(dev).size(), 2u + BMS_DESC_ROWS);
  EXPECT_TRUE(rec_.dirs.empty());
  EXPECT_TRUE(rec_.vars.empty());
  EXPECT_TRUE(rec_.enums.empty());
  EXPECT_TRUE(rec_.bound.empty());
}

// When the server refuses the object there is no folder to hang variables under, so publishing
// stops there with a warning. The tags stay in the record and the call still reports success.
TEST_F(ExtTags, ObjectThatCannotBeAddedLeavesItsTagsUnpublished) {
  rec_.dir_ok = false;
  device_t *dev = device();
  ext_dev_file(dev, R"([{"dev_no":"A","dev_name":"A","ro_tags":[{"tag":"P","name":"P","type":"int"}]}])");
  vb::LogCapture cap;
  ASSERT_EQ(add_ext_tag(chan(), dev), 0);
  EXPECT_EQ(ext_tags(dev).size(), 1u);
  EXPECT_TRUE(rec_.vars.empty());
  EXPECT_EQ(lines_at(cap, LOG_WARNING, "extension object A not added"), 1);
}

// The object's number, description and display name come from three separate arguments. The number
// alone enters the tag keys, giving for example XT1.BAU9.SOC; the display name appears just on the
// object.
TEST_F(ExtTags, BatteryUnitObjectHoldsTheRackPoints) {
  device_t *dev = device();
  const std::string no = dev->no;
  char bau[] = "BAU9", desc[] = "BAU9", disp[] = "Unit nine";
  ASSERT_EQ(register_ext_info(chan(), dev, bau, desc, disp), 0);
  ASSERT_EQ(rec_.dirs.size(), 1u);
  EXPECT_EQ(rec_.dirs[0].node, "BAU9");
  EXPECT_EQ(rec_.dirs[0].desc, "BAU9");
  EXPECT_EQ(rec_.dirs[0].disp, "Unit nine");
  const std::vector<tag_t *> tags = ext_tags(dev);
  ASSERT_EQ(tags.size(), static_cast<std::size_t>(BMS_DESC_ROWS));
  ASSERT_EQ(rec_.vars.size(), tags.size());
  for (int i = 0; i < BMS_DESC_ROWS; ++i) {
    SCOPED_TRACE(bms_desc[i].no);
    EXPECT_EQ(std::string(tags[i]->dev_tag_name), no + ".BAU9." + bms_desc[i].no);
    EXPECT_STREQ(tags[i]->name, bms_desc[i].description);
    EXPECT_STREQ(tags[i]->disp_name, bms_desc[i].displayName);
    EXPECT_EQ(tags[i]->data_type, bms_desc[i].type);
    EXPECT_EQ(rec_.vars[i].parent, no + ".BAU9.DATA");
    EXPECT_EQ(rec_.vars[i].read_only, 1);
    // Comparing the two conditions covers both directions: Online must have an enumeration and the
    // other rows must have none.
    EXPECT_EQ(rec_.vars[i].enum_type != nullptr, bms_desc[i].desc != nullptr);
  }
  ASSERT_EQ(rec_.enums.size(), 1u);
  EXPECT_EQ(rec_.enums[0].name, no + ".BAU9.Online_enum");
  EXPECT_EQ(rec_.enums[0].desc, "0:离线;1:在线;");
}

// The key is built from device, node and row, as in XT1.N.P. Making the same tag again must return
// null, log the key and leave the first tag in the map, so that pointers to it held elsewhere stay
// right.
TEST_F(ExtTags, NewTagRefusesATakenKey) {
  device_t *dev = device();
  bms_node_map_desc row{TYPE_TAG_FLOAT, "P", "P", "Power", nullptr};
  tag_t *first = new_tag(chan(), dev, "N", &row);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->read_cache.to_float(), 0.0);
  vb::LogCapture cap;
  EXPECT_EQ(new_tag(chan(), dev, "N", &row), nullptr);
  EXPECT_EQ(lines_at(cap, LOG_ERR, std::string("hash_intptr_addptr failed, key: ") + dev->no + ".N.P"), 1);
  EXPECT_EQ(find_tag_by_name(var_, (std::string(dev->no) + ".N.P").c_str()), first);
}

TEST_F(ExtTags, IsDevTag) {
  device_t *dev = device();
  bms_node_map_desc row{TYPE_TAG_INT, "P", "P", "P", nullptr};
  tag_t *ext = new_tag(chan(), dev, "N", &row);
  tag_t *plain = vb::tagdb::add_tag(dev, "Plain", TYPE_TAG_INT);
  tag_t *other = vb::tagdb::add_tag(dev, "Other", TYPE_TAG_INT);
  // Puts a non-null value into the slot to show that is_dev_tag does not take just any content
  // there as the sign of an extension tag.
  other->some_pr[0] = reinterpret_cast<void *>(intptr_t{98});
  EXPECT_EQ(is_dev_tag(ext), 1);
  EXPECT_EQ(is_dev_tag(plain), 0);
  EXPECT_EQ(is_dev_tag(other), 0);
  EXPECT_EQ(is_dev_tag(nullptr), 0);
  // Starting at -1 shows that the function really writes 0 for a null record, so callers may loop
  // up to the count without testing the pointer first.
  int n = -1;
  EXPECT_EQ(get_ext_tag(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0);
}

// The adapter named in the extension entry is looked up by name in the adapter file. Entry 0 has
// no name, so it is logged with its index and the search goes on; entry 1 offers get_power too but
// is called "other"; entry 2 matches and its functions are registered as device.P1.function.
TEST_F(ExtTags, ExtensionDeviceWithExternalAdapter) {
  device_t *dev = device();
  const std::string no = dev->no;
  ext_dev_file(dev, R"([{"dev_no":"P1","dev_name":"Pcs","adapter":"pcs_a",
      "ro_tags":[{"tag":"P","name":"P","type":"float"}],"rw_tags":[{"tag":"Pset","name":"Pset","type":"int"}]}])");
  adapter_file(dev, R"([{"adapter":[]},
      {"name":"other","adapter":[{"function":"get_power","tagname":"P"}]},
      {"name":"pcs_a","adapter":[{"function":"set_power","tagname":"Pset"},{"function":"get_power","tagname":"P"}]}])");
  vb::LogCapture cap;
  ASSERT_EQ(add_ext_tag(chan(), dev), 0);
  EXPECT_EQ(lines_at(cap, LOG_ERR, "配置文件格式错误: " + member_path(dev, "ext_adapter.json") + "->0"), 1);
  ASSERT_EQ(get_ext_need_adp_dev_sum(), 1);
  EXPECT_EQ(std::string(get_ext_need_adp_dev_no(0)), no + ".P1");
  // Both indexes lie outside the list, which holds one entry at index 0; the answer is null and
  // not a stale name.
  EXPECT_EQ(get_ext_need_adp_dev_no(1), nullptr);
  EXPECT_EQ(get_ext_need_adp_dev_no(-1), nullptr);

  adapter_function_t *set = var_->func_map_hash.find(no + ".P1.set_power");
  adapter_function_t *get = var_->func_map_hash.find(no + ".P1.get_power");
  ASSERT_NE(set, nullptr) << "functions resolve to the extension tags";
  ASSERT_NE(get, nullptr);
  // The data types prove which tag each function was tied to: Pset is the integer point and P the
  // float one.
  EXPECT_EQ(set->maps[0].data_type, TYPE_TAG_INT);
  EXPECT_EQ(get->maps[0].data_type, TYPE_TAG_FLOAT);
}

TEST_F(ExtTags, ExternalAdapterLookups) {
  // New templates are added while earlier ones are still pointed to, and a deque does not move its
  // elements when it grows.
  static std::deque<template_t> device_templates;  // the functions point into them for the process
  struct Case {
    const char *name;
    std::optional<std::string> file;
    bool own_template;
    int rc;
    int level;          // of the expected line
    const char *line;   // "@" stands for the device number, "%" for the adapter file
    bool listed;
    int functions;      // of the template that received them; -1 none received
  };
  const Case cases[] = {
      {"match into the device's template", R"([{"name":"a","adapter":[{"function":"f","tagname":"P"}]}])", true, 0,
       -1, nullptr, true, 1},
      {"match into the spare template", R"([{"name":"a","adapter":[{"function":"f","tagname":"P"}]}])", false, 0,
       -1, nullptr, true, -1},
      {"match without functions", R"([{"name":"x","adapter":[]},{"name":"a"}])", true, 0, LOG_ERR, "配置文件格式错误: %->1", true, 0},
      {"name not in the file", R"([{"name":"x","adapter":[]},{"name":7,"adapter":[]}])", true, 0, LOG_ERR,
       "设备@.E没有找到外部适配器", false, -1},
      {"not an array", R"({"name":"a","adapter":[]})", true, 0, LOG_ERR, "设备@.E没有找到外部适配器", false, -1},
      {"no file", std::nullopt, true, -1, LOG_ERR, "read_file_data failed, file: %", false, -1},
      {"not JSON", "[{", true, -2, LOG_CRIT, "配置文件解析失败: %", false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for every case, so the expected count is simply 1 or 0.
    vb::tagdb::ext_adapter_list_clear();
    device_t *dev = device();
    bms_node_map_desc row{TYPE_TAG_INT, "P", "P", "P", nullptr};
    // The adapter function names tag P, which must already exist under node E of this device for
    // the mapping to find it.
    ASSERT_NE(new_tag(chan(), dev, "E", &row), nullptr);
    template_t *t = nullptr;
    // Without a template of its own the device's functions go to a spare one, which this test
    // cannot inspect. Those cases carry -1 and are judged by the function map alone.
    if (c.own_template) {
      t = &device_templates.emplace_back();
      dev->use_template = t;
    }
    if (c.file) adapter_file(dev, *c.file);
    vb::LogCapture cap;
    // A return value of 0 does not mean that an adapter was found: a name missing from the file,
    // or a file that is no array, also gives 0 and shows up just as an error line.
    EXPECT_EQ(map_dev_add_adapter(dev, "E", "a"), c.rc);
    if (c.line != nullptr) {
      std::string line = with_no(c.line, dev->no);
      if (const auto p = line.find('%'); p != std::string::npos)
        line.replace(p, 1, member_path(dev, "ext_adapter.json"));
      EXPECT_EQ(lines_at(cap, c.level, line), 1) << line;
    }
    EXPECT_EQ(get_ext_need_adp_dev_sum(), c.listed ? 1 : 0);
    if (c.listed) {
      EXPECT_EQ(std::string(get_ext_need_adp_dev_no(0)), std::string(dev->no) + ".E");
    }
    if (t != nullptr && c.functions >= 0) {
      EXPECT_EQ(static_cast<int>(t->adapter_functions.size()), c.functions);
    }
    const bool registered = var_->func_map_hash.find(std::string(dev->no) + ".E.f") != nullptr;
    // For the spare template the count is -1, which is not 0, so registration is expected. A match
    // without functions has 0: the device is listed, yet nothing is in the map.
    EXPECT_EQ(registered, c.listed && c.functions != 0);
  }
}

// Fills the list with E0 to E127 and then adds one more. The late device is refused with an error
// line, but the return value is still 0, so a caller cannot detect a full list from it. The
// adapter has no functions, so no tags are needed for these nodes.
TEST_F(ExtTags, ExternalAdapterListHoldsAtMost128) {
  device_t *dev = device();
  adapter_file(dev, R"([{"name":"a","adapter":[]}])");
  for (int i = 0; i < EXT_ADAPTER_DEVS_MAX; ++i)
    ASSERT_EQ(map_dev_add_adapter(dev, ("E" + std::to_string(i)).c_str(), "a"), 0);
  ASSERT_EQ(get_ext_need_adp_dev_sum(), EXT_ADAPTER_DEVS_MAX);
  vb::LogCapture cap;
  EXPECT_EQ(map_dev_add_adapter(dev, "Late", "a"), 0);
  EXPECT_EQ(get_ext_need_adp_dev_sum(), EXT_ADAPTER_DEVS_MAX);
  EXPECT_EQ(lines_at(cap, LOG_ERR, std::string("external adapter of ") + dev->no + ".Late refused"), 1);
  EXPECT_EQ(std::string(get_ext_need_adp_dev_no(0)), std::string(dev->no) + ".E0");
  EXPECT_EQ(std::string(get_ext_need_adp_dev_no(EXT_ADAPTER_DEVS_MAX - 1)), std::string(dev->no) + ".E127");
  EXPECT_EQ(get_ext_need_adp_dev_no(EXT_ADAPTER_DEVS_MAX), nullptr);
}

namespace {

// The PCS of groups G1, G2 and G3 under a local controller; G9's PCS sits
// under an entry that is no local controller, G8's group is a number.
const char kLcBranch[] = R"({"no":"LC1","type":"LC","dev_tree":[
    {"no":"PCS1","type":"PCS","group":"G1"},{"no":"PCS2","type":"PCS","group":"G2"},
    {"no":"PCS3","type":"PCS","group":"G3"},{"no":"PCS8","type":"PCS","group":8}]},
  {"no":"X","type":"EMS","dev_tree":[{"no":"PCS9","type":"PCS","group":"G9"}]})";

std::string slave_tree(const std::string &children) {
  // Joins three entries at the top level of the tree: LC1, X and the device itself under "@". The
  // children given go into the device's own tree, while the PCS entries stay in the branches
  // beside it.
  return std::string(R"({"dev_tree":[)") + kLcBranch + R"(,{"no":"@","type":"EMS","dev_tree":[)" + children + "]}]}";
}

}  // namespace

// A BAU of a group that has a PCS becomes an object under its own number. A group with BCUs and a
// PCS but no BAU gets one object named after the group, so two BCUs of G3 give a single G3_BAU.
// Groups without a PCS get no object but one critical line each.
TEST_F(ExtTags, SlaveBatteryUnitsFromTheGroupTree) {
  // 33 BAU entries of one group: the list keeps the first 32.
  std::string many_baus;
  // Entries use the form "node|desc|disp": B0 with name n is expected as "B0|B0|n", since a real
  // BAU takes its number as description and its name as display text.
  std::vector<std::string> first_32;
  for (int i = 0; i < 33; ++i) {
    const std::string b = "B" + std::to_string(i);
    many_baus += std::string(i ? "," : "") + R"({"no":")" + b + R"(","name":"n","type":"BMS","subtype":"BAU","group":"G1"})";
    if (i < 32) first_32.push_back(b + "|" + b + "|n");
  }
  // 32 BCU entries of G1, then one of G3: G3 is not known to have a BCU.
  std::string many_bcus;
  for (int i = 0; i < 33; ++i)
    many_bcus += std::string(i ? "," : "") + R"({"no":"C)" + std::to_string(i) + R"(","type":"BMS","subtype":"BCU","group":")" +
                 (i < 32 ? "G1" : "G3") + "\"}";
  struct Case {
    const char *name;
    std::optional<std::string> tree;  // "@": the device number
    int rc;
    std::vector<std::string> objects;  // "node|desc|disp"
    std::vector<std::string> lines;    // EMS critical lines ("@": the device number)
    const char *warning;               // EMS warning expected, or NULL
  };
  // In the case with odd entries BAUX has no name, P is not of type BMS, Q has a number as subtype
  // and R has no group, so these four yield nothing. G3_BAU comes last although its BCU stands
  // first in the file. Group "8" counts as having no PCS because the PCS entry holds the number 8
  // and not the text.
  const Case cases[] = {
      {"two BAU of groups with a PCS",
       slave_tree(R"({"no":"BAU1","name":"Unit 1","type":"BMS","subtype":"BAU","group":"G1"},
                     {"no":"BCU1","type":"BMS","subtype":"BCU","group":"G1","parent":"BAU1"},
                     {"no":"BAU2","name":"Unit 2","type":"BMS","subtype":"BAU","group":"G2"},
                     {"no":"BCU2","type":"BMS","subtype":"BCU","group":"G2"})"),
       0, {"BAU1|BAU1|Unit 1", "BAU2|BAU2|Unit 2"}, {}, nullptr},
      {"group with BCUs and a PCS but no BAU; a group of other units gets nothing",
       slave_tree(R"({"no":"BCU1","type":"BMS","subtype":"BCU","group":"G3"},
                     {"no":"BCU2","type":"BMS","subtype":"BCU","group":"G3"},
                     {"no":"CELL1","type":"BMS","subtype":"CELL","group":"G2"})"),
       0, {"G3_BAU|G3_BAU|G3_BAU"}, {}, nullptr},
      {"groups without PCS",
       slave_tree(R"({"no":"BAU4","name":"Unit 4","type":"BMS","subtype":"BAU","group":"G4"},
                     {"no":"BCU5","type":"BMS","subtype":"BCU","group":"G5"},
                     {"no":"BCU9","type":"BMS","subtype":"BCU","group":"G9"},
                     {"no":"BCU8","type":"BMS","subtype":"BCU","group":"8"})"),
       0, {}, {"当前组[G4]没有PCS", "当前组[G5]没有PCS", "当前组[G9]没有PCS", "当前组[8]没有PCS"}, nullptr},
      {"BAU list first, then the groups without BAU; odd entries ignored",
       slave_tree(R"({"no":"BCU1","type":"BMS","subtype":"BCU","group":"G3"},
                     {"no":"BAUX","type":"BMS","subtype":"BAU","group":"G2"},
                     {"no":"BAU1","name":"Unit 1","type":"BMS","subtype":"BAU","group":"G1"},
                     {"no":"P","name":"p","type":"PCS","subtype":"BAU","group":"G2"},
                     {"no":"Q","name":"q","type":"BMS","subtype":1,"group":"G2"},
                     {"no":"R","name":"r","type":"BMS","subtype":"BCU"})"),
       0, {"BAU1|BAU1|Unit 1", "G3_BAU|G3_BAU|G3_BAU"}, {}, nullptr},
      {"more than 32 BAU", slave_tree(many_baus), 0, first_32, {}, "的BAU超过32个"},
      {"more than 32 BCU", slave_tree(many_bcus), 0, {"G1_BAU|G1_BAU|G1_BAU"}, {}, "的BCU超过32个"},
      {"no entry for the device", R"({"dev_tree":[)" + std::string(kLcBranch) + "]}", 0, {}, {}, nullptr},
      {"entry without its own tree", R"({"dev_tree":[{"no":"@","type":"EMS"}]})", 0, {},
       {"设备[@]无子设备树(dev_tree)"}, nullptr},
      {"no tree file", std::nullopt, -1, {}, {}, nullptr},
      {"tree not JSON", "{\"dev_tree\":", -2, {}, {}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec_.dirs.clear();
    device_t *dev = device("EMS");
    const std::string no = dev->no;
    // The tree file is shared, so the case without one has to delete what the previous case wrote;
    // otherwise it would read a stale tree and return something other than -1.
    if (c.tree)
      tree_file(with_no(*c.tree, no));
    else
      std::remove(root_.path("/app/config/dev_group_info.json").c_str());
    vb::LogCapture cap;
    EXPECT_EQ(add_bms_map_node(chan(), dev), c.rc);
    std::vector<std::string> objects;
    for (const Dir &d : rec_.dirs) {
      EXPECT_EQ(d.dev, no);
      objects.push_back(d.node + "|" + d.desc + "|" + d.disp);
    }
    EXPECT_EQ(objects, c.objects);
    const std::vector<tag_t *> tags = ext_tags(dev);
    // Each object carries the full rack table: two objects mean 30 tags, and the 32 units kept
    // from the long list mean 480.
    EXPECT_EQ(tags.size(), c.objects.size() * BMS_DESC_ROWS);
    if (!c.objects.empty()) {
      // Cuts the node out of the expected text at the first bar, so "BAU1|BAU1|Unit 1" gives BAU1.
      const std::string node = c.objects[0].substr(0, c.objects[0].find('|'));
      EXPECT_EQ(std::string(tags[0]->dev_tag_name), no + "." + node + ".SOC");
      EXPECT_EQ(std::string(tags.back()->dev_tag_name),
                no + "." + c.objects.back().substr(0, c.objects.back().find('|')) + ".Online");
    }
    for (const std::string &l : c.lines) {
      EXPECT_EQ(lines_at(cap, LOG_CRIT, with_no(l, no)), 1) << l;
    }
    if (c.lines.empty()) {
      // The empty needle counts every critical line. The cases without a tree file or with one
      // that is not JSON fall under this too: they are reported through the return code, not by a
      // critical line.
      EXPECT_EQ(lines_at(cap, LOG_CRIT, ""), 0);
    }
    // The shared part of both warnings is counted first, so a BAU overflow may not raise the BCU
    // warning as well; the next check then tells which of the two it was.
    EXPECT_EQ(lines_at(cap, LOG_WARNING, "超过32个"), c.warning ? 1 : 0);
    if (c.warning != nullptr) {
      EXPECT_EQ(lines_at(cap, LOG_WARNING, c.warning), 1);
    }
  }
}

// Unlike the slave case above, a virtual unit needs at least two BCUs of one group that stand at
// the top level and have no text as parent. The BCUs are reported first, then the unit itself.
TEST_F(ExtTags, VirtualBatteryUnitsOfTheController) {
  struct Case {
    const char *name;
    const char *cls;
    std::optional<std::string> tree;
    int rc;
    std::vector<std::string> calls;  // "@": the device number
  };
  // Group GE counts two BCUs but reports just E1, since the second has no number to report. GF
  // stays at one because F2 is nested. GG yields nothing: keys match in any case, but the value
  // "bms" is not "BMS". D2's parent is a number, so it still counts as parentless.
  const Case cases[] = {
      {"one parentless BCU: none; two: one virtual BAU", "EMS",
       R"({"dev_tree":[{"no":"A1","type":"BMS","subtype":"BCU","group":"GA"},
                       {"no":"B1","type":"BMS","subtype":"BCU","group":"GB"},
                       {"no":"A2","type":"BMS","subtype":"BCU","group":"GA"}]})",
       0, {"bcu A1 GA_BAU", "bcu A2 GA_BAU", "bau @ GA_BAU GA_BAU"}},
      {"a BCU with a text parent does not count; another parent does", "EMS",
       R"({"dev_tree":[{"no":"C1","type":"BMS","subtype":"BCU","group":"GC"},
                       {"no":"C2","type":"BMS","subtype":"BCU","group":"GC","parent":"BAU"},
                       {"no":"D1","type":"BMS","subtype":"BCU","group":"GD"},
                       {"no":"D2","type":"BMS","subtype":"BCU","group":"GD","parent":3}]})",
       0, {"bcu D1 GD_BAU", "bcu D2 GD_BAU", "bau @ GD_BAU GD_BAU"}},
      {"keys of any case; a BCU without number still counts; nested entries do not", "EMS",
       R"({"DEV_TREE":[{"No":"E1","Type":"BMS","SubType":"BCU","Group":"GE"},
                       {"type":"BMS","subtype":"BCU","group":"GE"},
                       {"no":"F1","type":"BMS","subtype":"BCU","group":"GF",
                        "dev_tree":[{"no":"F2","type":"BMS","subtype":"BCU","group":"GF"}]},
                       {"no":"G1","type":"bms","subtype":"BCU","group":"GG"},
                       {"no":"G2","type":"bms","subtype":"BCU","group":"GG"}]})",
       0, {"bcu E1 GE_BAU", "bau @ GE_BAU GE_BAU"}},
      {"no dev_tree array", "EMS", R"({"dev_tree":{}})", -2, {}},
      {"not JSON", "EMS", "{", -2, {}},
      {"no file", "EMS", std::nullopt, -1, {}},
      {"a PCS", "PCS",
       R"({"dev_tree":[{"no":"A1","type":"BMS","subtype":"BCU","group":"GA"},
                       {"no":"A2","type":"BMS","subtype":"BCU","group":"GA"}]})",
       -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec_.group.clear();
    device_t *dev = device(c.cls);
    // As in the slave test, the tree of the previous case must be removed for the case that
    // expects none.
    if (c.tree)
      tree_file(*c.tree);
    else
      std::remove(root_.path("/app/config/dev_group_info.json").c_str());
    vb::LogCapture cap;
    EXPECT_EQ(add_vir_bau_node(chan(), dev), c.rc);
    std::vector<std::string> want;
    for (const std::string &s : c.calls) want.push_back(with_no(s, dev->no));
    EXPECT_EQ(rec_.group, want);
    // The PCS case uses a tree that would give an EMS a virtual unit, so the refusal comes from
    // the device's class, and it must happen without a log line.
    if (std::string(c.cls) != "EMS") {
      EXPECT_TRUE(cap.lines().empty());
    }
  }
}
