// The extension maps a slave cabinet collects while it parses its device
// templates, and the two files it writes from them for its master.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/ext_map.h"
#include "tagdb/channel_pool.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;

namespace {

// Counts across all prefixes for the whole run of the program, so no two calls give the same text.
// The first call with "PCS" gives "PCS_x1", and a following one with "D" gives "D_x2".
std::string fresh(const char *prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "_x" + std::to_string(++n);
}

// The JSON text in one canonical form (member order kept), or a marker when
// it is not JSON.
std::string canon(const std::string &text) {
  // Parsing and printing again drops the layout, so an indented file and a one-line literal
  // compare equal. Members printed in another order still differ.
  vb::JsonPtr j(cJSON_Parse(text.c_str()));
  // The marker carries the text itself, so a failed comparison shows what was read instead of only
  // that parsing failed.
  if (!j) return "<not JSON: " + text + ">";
  vb::JsonText out(cJSON_PrintUnformatted(j.get()));
  return out.get();
}

// Program-log lines that end with suffix.
int lines_ending(const vb::LogCapture &cap, const std::string &suffix) {
  int n = 0;
  // The length is compared first because the sizes are unsigned: for a line shorter than the
  // suffix the subtraction would wrap to a huge start position.
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if (l.text.size() >= suffix.size() && l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  return n;
}

// A JSON text literal.
std::string quoted(const char *s) {
  // Leaves the escaping and the surrounding quotes to cJSON, so a translated text with quotes or
  // control characters still gives a valid literal.
  vb::JsonPtr j(cJSON_CreateString(s));
  vb::JsonText out(cJSON_PrintUnformatted(j.get()));
  return out.get();
}

// The entry every collected device ends its read tags with.
std::string online_entry() {
  // Name and description go through language_translate, so the expected entry follows the language
  // in effect and not one fixed wording.
  return std::string("{\"tag\":\"Online\",\"name\":") + quoted(language_translate("Online")) +
         ",\"type\":\"int\",\"desc\":" + quoted(language_translate("0:Offline;1:Online;")) + "}";
}

// A Modbus TCP template with the given sections (JSON members without the
// braces around them).
std::string modbus_template(const std::string &sections) {
  // The fixed text already ends poll_list with a comma. The sections must therefore hold at least
  // one member and neither start nor end with a comma, or the result is not JSON.
  return R"({"info":{"protocol":["modbus_tcp"],"adapter":"pcs_generic","model":"M1","vendor":"V1",)"
         R"("compatible":[]},"poll_list":[{"scan_rate":1000,"prot":[3,"0x0",20]}],)" +
         sections + "}";
}

// A PCS template: read points P (float) and Status, write points P_set,
// Start, Stop and Mode (Mode is a read point as well), and the given
// adapter section ("" for none).
std::string pcs_template(const std::string &adapter) {
  std::string s =
      R"("read_reg":[)"
      R"({"tag":"P","name":"Active power","type":"float","scale":0.1,"prot":[3,"0x0","int","AB",0,0,0]},)"
      R"({"tag":"Status","name":"Run state","type":"int","desc":"0:Stop;1:Run;","prot":[3,"0x1","uint","AB",0,0,0]},)"
      R"({"tag":"Mode","name":"Mode read","type":"float","prot":[3,"0x2","uint","AB",0,0,0]}],)"
      R"("write_reg":[)"
      R"({"tag":"P_set","name":"Power setpoint","type":"int","prot":[6,"0x100","int","AB"]},)"
      R"({"tag":"Start","name":"Start","type":"int","prot":[6,"0x101","uint","AB"]},)"
      R"({"tag":"Stop","name":"Stop","type":"int","prot":[6,"0x102","uint","AB"]},)"
      R"({"tag":"Mode","name":"Mode set","type":"int","desc":"0:PQ;1:VF;","prot":[6,"0x103","uint","AB"]}])";
  // An empty argument leaves the member out altogether. That is not the same case as "[]", which
  // gives a section with no functions in it and is expected to produce an entry.
  if (!adapter.empty()) s += ",\"adapter\":" + adapter;
  return modbus_template(s);
}

// Covers each way a name can resolve. P and Status are read points, P_set, Start and Stop are
// write points, Mode is both, and Ghost and Nowhere are in neither list. The expected result is P
// and Status as read tags, then P_set, Start, Stop and Mode as write tags.
const char kPcsAdapter[] = R"([
  {"function":"set_power","tagname":"P_set"},
  {"function":"get_power","tagname":"P"},
  {"function":"set_onoff","value_maps":[{"tagname":"Start","map_in":1,"map_out":1},
                                        {"tagname":"Stop","map_in":0,"map_out":1}]},
  {"function":"get_onoff","value_maps":[{"tagname":"Status","map_in":1,"map_out":1},
                                        {"tagname":"Ghost","map_in":0,"map_out":0}]},
  {"function":"get_soc","tagname":"Nowhere"},
  {"function":"set_mode","tagname":"Mode"}
])";

// The board DI/DO template: two inputs, one output, no adapter section.
const char kDidoTemplate[] = R"({"info":{"protocol":["modbus_tcp","modbus_rtu"],"model":"DIDO","vendor":"board",
  "compatible":[],"version":"1.0.0","type":"OTHERS"},
  "poll_list":[{"scan_rate":0,"prot":[2,"0x0",8]},{"scan_rate":0,"prot":[1,"0x0",8]}],
  "read_reg":[{"tag":"DI1","name":"Input 1","type":"int","desc":"0:Open;1:Closed;","prot":[2,"0x0","bool","A",0,0,0]},
              {"tag":"DI2","name":"Input 2","type":"bool","prot":[2,"0x1","bool","A",0,0,0]}],
  "write_reg":[{"tag":"DO1","name":"Relay 1","type":"int","prot":[5,"0x0","bool","A"]}]})";

// The database channel of this file: devices whose tags must really exist
// go on it.
channel_t *db_channel() { return vb::test::root_channel("EXTMAP_DB", PROTOCOL_TYPE_MODBUS_TCP); }

// The collected arrays hang on a process-wide record and not on the fixture, so whatever one test
// leaves there would be seen by the next one unless it is discarded.
void free_collected() { vb::tagdb::ext_map_discard(); }

// Fixture that makes the cabinet a slave, gives each test its own root folder and starts it with
// nothing collected. Tests feed templates in through parse(), then look at the collected arrays
// directly or call creat_map_json() and read the two files. Cabinet info and arrays are
// process-wide, so both are put back afterwards.
class ExtMap : public ::testing::Test {
 protected:
  // The old is_slave value is saved before it is overwritten. The folders are made one by one
  // because mkdir creates a single level: "/app" has to be there before "/app/config".
  void SetUp() override {
    saved_slave_ = get_cabinet_info()->is_slave;
    get_cabinet_info()->is_slave = 1;
    free_collected();
    ASSERT_EQ(mkdir(root_.path("/app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(config_dir().c_str(), 0755), 0);
  }
  // Templates are released before the remaining arrays are discarded, since releasing a record
  // also takes its entries out of them. Clearing templates_ makes a second call harmless, which
  // matters because one test calls this itself after each row and the framework calls it once more
  // at the end.
  void TearDown() override {
    for (template_t *t : templates_) free_template(t);
    templates_.clear();
    free_collected();
    get_cabinet_info()->is_slave = saved_slave_;
  }

  // Parses text as the template of a new device of class cls numbered no;
  // the record is released after the test.
  template_t *parse(const char *cls, const std::string &no, const std::string &text, const char *disp = "") {
    // The record lives on the heap so that its address stays the same when ownership moves into
    // devices_ below. A template is parsed with that address, and devices_ is only destroyed with
    // the fixture, after TearDown has released the templates.
    auto dev = std::make_unique<device_t>();
    std::snprintf(dev->no, sizeof dev->no, "%s", no.c_str());
    std::snprintf(dev->disp_name, sizeof dev->disp_name, "%s", disp);
    // A null class stays null instead of becoming an empty text, so the case of a device without a
    // class can be tested.
    dev->dev_type = cls ? vb::tagdb::keep_text(cls) : nullptr;
    dev->proto_type = PROTOCOL_TYPE_MODBUS_TCP;
    // A new file name for each call keeps a test's templates apart, even when several devices use
    // the same template text.
    const std::string file = root_.path("/app/template/" + fresh("tpl") + ".json");
    spit(file, text);
    template_t *t = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. The null check that follows covers a parse that gave no
    // record.
    EXPECT_EQ(parse_template_cfg(vb::tagdb::make_root(), dev.get(), PROTOCOL_TYPE_MODBUS_TCP, file.c_str(), &t), 0)
        << text;
    if (t != nullptr) templates_.push_back(t);
    devices_.push_back(std::move(dev));
    return t;
  }

  std::string config_dir() const { return root_.path("/app/config"); }
  std::string adapter_file() const { return config_dir() + "/ext_adapter.json"; }
  std::string dev_file() const { return config_dir() + "/ext_dev.json"; }

  // Both accessors return borrowed pointers: the caller must not delete them, and they go stale
  // once the maps are written or discarded. Null means no device was collected, while an empty
  // array means a device counted but added no entry.
  static cJSON *collected_adapters() { return get_pcs_ctrl_var()->ext_map.ext_adapter; }
  static cJSON *collected_devs() { return get_pcs_ctrl_var()->ext_map.ext_dev; }

  vb::test::TempRoot root_;
  vb::test::LogLevelGuard levels_;

 private:
  int saved_slave_ = 0;
  std::vector<std::unique_ptr<device_t>> devices_;
  std::vector<template_t *> templates_;
};

// ---- which devices are collected ---------------------------------------------------

TEST_F(ExtMap, OnlyDevicesAMasterDrivesAreCollected) {
  // The first two outcomes look alike but lead to different files. With null arrays
  // creat_map_json() leaves existing files as they are; with empty arrays it rewrites both as
  // "[]".
  enum Outcome { not_collected, no_entry, entry };
  const char *const with_adapter = R"([{"function":"set_power","tagname":"P_set"}])";
  struct Row {
    const char *cls;
    const char *no;  // nullptr: a fresh number
    const char *adapter;  // the adapter section; "" none
    const char *adapter_key;
    Outcome want;
  } rows[] = {
      {"PCS", nullptr, with_adapter, "adapter", entry},
      {"METER", nullptr, with_adapter, "adapter", entry},
      {"MPPT", nullptr, with_adapter, "adapter", entry},
      {"BMS", nullptr, with_adapter, "adapter", entry},
      {"CELL", nullptr, with_adapter, "adapter", entry},
      {"BMS", nullptr, with_adapter, "Adapter", entry},  // the section name is matched without case
      {"PCS", nullptr, "[]", "adapter", entry},          // an empty section still counts
      {"PCS", nullptr, "", "adapter", no_entry},
      {"CELL", nullptr, "", "adapter", no_entry},
      {"OTHERS", "DIDO", "", "adapter", entry},
      {"OTHERS", "DIDO", with_adapter, "adapter", entry},
      {"OTHERS", nullptr, with_adapter, "adapter", not_collected},
      {"PV", nullptr, with_adapter, "adapter", not_collected},
      {"pcs", nullptr, with_adapter, "adapter", not_collected},
      {"EMS", "DIDO", with_adapter, "adapter", not_collected},
      {nullptr, nullptr, with_adapter, "adapter", not_collected},
  };
  // Set so that the notice about a device that is not collected reaches the program log, where the
  // rows below count it.
  g_proto_log_level = LOG_NOTICE;
  for (const Row &r : rows) {
    // Most rows take a fresh number. "DIDO" has to be given literally, because class OTHERS is
    // collected under that number only, and the number alone does not help another class such as
    // EMS.
    const std::string no = r.no ? r.no : fresh("D");
    const std::string what = std::string(r.cls ? r.cls : "(no class)") + " " + no + " " + r.adapter_key + "=" +
                             (*r.adapter ? r.adapter : "none");
    std::string sections =
        R"("read_reg":[],"write_reg":[{"tag":"P_set","name":"P","type":"int","prot":[6,"0x1","int","AB"]}])";
    if (*r.adapter) sections += std::string(",\"") + r.adapter_key + "\":" + r.adapter;
    // Created inside the loop, so each row counts only its own log lines.
    vb::LogCapture cap;
    parse(r.cls, no, modbus_template(sections));
    // A missing class is logged as empty text, which leaves two spaces in a row: "type:  no:
    // D_x7".
    const std::string notice = std::string("Not a concerned device, type: ") + (r.cls ? r.cls : "") + " no: " + no;
    switch (r.want) {
      case not_collected:
        EXPECT_EQ(collected_adapters(), nullptr) << what;
        EXPECT_EQ(collected_devs(), nullptr) << what;
        EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, notice), 1) << what;
        break;
      case no_entry:
        // The null checks carry this case. cJSON_GetArraySize gives 0 for a null pointer too, so
        // the size checks alone would also pass for a device that was not collected.
        ASSERT_NE(collected_adapters(), nullptr) << what;
        ASSERT_NE(collected_devs(), nullptr) << what;
        EXPECT_EQ(cJSON_GetArraySize(collected_adapters()), 0) << what;
        EXPECT_EQ(cJSON_GetArraySize(collected_devs()), 0) << what;
        break;
      case entry:
        ASSERT_NE(collected_adapters(), nullptr) << what;
        ASSERT_EQ(cJSON_GetArraySize(collected_adapters()), 1) << what;
        ASSERT_EQ(cJSON_GetArraySize(collected_devs()), 1) << what;
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(collected_devs(), 0), "dev_no")),
                     no.c_str())
            << what;
        EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Not a concerned device"), 0) << what;
        break;
    }
    // Brings the arrays back to null for the next row. TearDown also restores the saved is_slave
    // value, so the slave flag has to be set again right after it.
    TearDown();
    get_cabinet_info()->is_slave = 1;
  }
}

TEST_F(ExtMap, ACabinetThatIsNotASlaveNeverCollects) {
  // Collection needs the value 1 exactly. 2 and -1 would pass a plain non-zero test, and they must
  // not collect.
  for (int slave : {0, 2, -1}) {
    get_cabinet_info()->is_slave = slave;
    parse("PCS", fresh("PCS"), pcs_template(kPcsAdapter));
    parse("OTHERS", "DIDO", kDidoTemplate);
    EXPECT_EQ(collected_adapters(), nullptr) << "is_slave " << slave;
    EXPECT_EQ(collected_devs(), nullptr) << "is_slave " << slave;
  }
  // With nothing collected, no files are created, not even empty ones.
  creat_map_json();
  EXPECT_FALSE(exists(adapter_file()));
  EXPECT_FALSE(exists(dev_file()));
}

// ---- what the files hold --------------------------------------------------------------

TEST_F(ExtMap, FilesListEachDeviceWithItsAdapterSectionAndMappedTags) {
  g_proto_log_level = LOG_INFO;
  vb::LogCapture cap;
  const std::string pcs = fresh("PCS");
  parse("PCS", pcs, pcs_template(kPcsAdapter), "PCS one");
  parse("OTHERS", "DIDO", kDidoTemplate, "Board DI/DO");
  // The DI/DO template has no adapter section to pick tags from, so this line confirms that the
  // device took the route that maps every point.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "DIDO dev, tag all map, no: DIDO"), 1);
  creat_map_json();

  // The adapter file: the template's section copied as it stands.
  vb::JsonPtr section(cJSON_Parse(kPcsAdapter));
  // Printed back from the same constant the template was built from, so the expected section
  // follows any edit of kPcsAdapter.
  vb::JsonText section_text(cJSON_PrintUnformatted(section.get()));
  EXPECT_EQ(canon(slurp(adapter_file())),
            canon("[{\"name\":\"adap." + pcs + "\",\"adapter\":" + section_text.get() + "}," +
                  "{\"name\":\"adap.DIDO\",\"adapter\":[]}]"));

  // The device file: the PCS lists the tags its functions use, each once,
  // in the order the functions first use them; a name that is a write and a
  // read point is the write point; unresolved names are left out.
  const std::string want_pcs =
      "{\"dev_no\":\"" + pcs + "\",\"dev_name\":\"PCS one\",\"adapter\":\"adap." + pcs + "\"," +
      R"("ro_tags":[{"tag":"P","name":"Active power","type":"float","desc":""},)"
      R"({"tag":"Status","name":"Run state","type":"int","desc":"0:Stop;1:Run;"},)" +
      online_entry() + "]," +
      R"("rw_tags":[{"tag":"P_set","name":"Power setpoint","type":"int","desc":""},)"
      R"({"tag":"Start","name":"Start","type":"int","desc":""},)"
      R"({"tag":"Stop","name":"Stop","type":"int","desc":""},)"
      R"({"tag":"Mode","name":"Mode set","type":"int","desc":"0:PQ;1:VF;"}]})";
  // The DI/DO device lists every point in template order; a point whose
  // type is not "int" is a "float" entry.
  const std::string want_dido =
      R"({"dev_no":"DIDO","dev_name":"Board DI/DO","adapter":"adap.DIDO",)"
      R"("ro_tags":[{"tag":"DI1","name":"Input 1","type":"int","desc":"0:Open;1:Closed;"},)"
      R"({"tag":"DI2","name":"Input 2","type":"float","desc":""},)" +
      online_entry() + "]," + R"("rw_tags":[{"tag":"DO1","name":"Relay 1","type":"int","desc":""}]})";
  // The entries stand in the order the devices were parsed, PCS first. Ghost and Nowhere appear
  // nowhere, and Online closes each ro_tags list but is never in rw_tags.
  EXPECT_EQ(canon(slurp(dev_file())), canon("[" + want_pcs + "," + want_dido + "]"));

  // Both are indented text, and the collected arrays are gone.
  EXPECT_NE(slurp(adapter_file()).find("\n\t"), std::string::npos);
  EXPECT_NE(slurp(dev_file()).find("\n\t"), std::string::npos);
  EXPECT_EQ(collected_adapters(), nullptr);
  EXPECT_EQ(collected_devs(), nullptr);
}

TEST_F(ExtMap, ATagUsedByTwoFunctionsIsListedOnce) {
  g_proto_log_level = LOG_NOTICE;
  vb::LogCapture cap;
  // P_set is used by the first and second function, P by the second and third. Each is listed at
  // its first use and skipped once at its second.
  parse("PCS", fresh("PCS"), pcs_template(R"([
    {"function":"set_power","tagname":"P_set"},
    {"function":"set_power_pct","value_maps":[{"tagname":"P_set","map_in":1,"map_out":1},
                                              {"tagname":"P","map_in":1,"map_out":1}]},
    {"function":"get_power","tagname":"P"}])"));
  ASSERT_EQ(cJSON_GetArraySize(collected_devs()), 1);
  // The item still belongs to the collected array, so it is only read here and not deleted.
  cJSON *d = cJSON_GetArrayItem(collected_devs(), 0);
  vb::JsonText rw(cJSON_PrintUnformatted(cJSON_GetObjectItem(d, "rw_tags")));
  vb::JsonText ro(cJSON_PrintUnformatted(cJSON_GetObjectItem(d, "ro_tags")));
  EXPECT_EQ(canon(rw.get()), canon(R"([{"tag":"P_set","name":"Power setpoint","type":"int","desc":""}])"));
  EXPECT_EQ(canon(ro.get()), canon(R"([{"tag":"P","name":"Active power","type":"float","desc":""},)" +
                                   online_entry() + "]"));
  // The end of the line is matched because "key: P" is also the beginning of "key: P_set". A plain
  // search for the shorter text would count both lines.
  EXPECT_EQ(lines_ending(cap, "tagname repeat skip, key: P_set"), 1);
  EXPECT_EQ(lines_ending(cap, "tagname repeat skip, key: P"), 1);
}

TEST_F(ExtMap, ATagOnlyInTheDatabaseIsListedFromTheTagItself) {
  // The device in the database and the record parsed below are separate objects that carry the
  // same number. Soc and Alarm exist only as tags of the former; the template has no points with
  // these names.
  const std::string no = fresh("PCS");
  device_t *dbdev = vb::tagdb::add_device(db_channel(), no.c_str(), "PCS");
  ASSERT_NE(dbdev, nullptr);
  tag_t *soc = vb::tagdb::add_tag(dbdev, "Soc", TYPE_TAG_FLOAT);
  tag_t *alarm = vb::tagdb::add_tag(dbdev, "Alarm", TYPE_TAG_INT);
  // Type and name differ from the template's P on purpose. The expected "float" and "Active power"
  // can only come from the template, while this tag would give "int" and "not this one".
  tag_t *p = vb::tagdb::add_tag(dbdev, "P", TYPE_TAG_INT);  // shadowed by the template's point
  ASSERT_TRUE(soc && alarm && p);
  soc->disp_name = "State of charge";
  soc->desc = vb::tagdb::keep_text("0:Empty;100:Full;");
  alarm->disp_name = "Alarm word";
  // A tag without a description must come out as an empty "desc" text, not as a missing member or
  // a JSON null.
  alarm->desc = nullptr;
  p->disp_name = "not this one";

  parse("PCS", no, pcs_template(R"([
    {"function":"get_soc","tagname":"Soc"},
    {"function":"get_alarm","value_maps":[{"tagname":"Alarm","map_in":1,"map_out":1}]},
    {"function":"get_power","tagname":"P"}])"));
  ASSERT_EQ(cJSON_GetArraySize(collected_devs()), 1);
  cJSON *d = cJSON_GetArrayItem(collected_devs(), 0);
  vb::JsonText ro(cJSON_PrintUnformatted(cJSON_GetObjectItem(d, "ro_tags")));
  EXPECT_EQ(canon(ro.get()), canon(R"([{"tag":"Soc","name":"State of charge","type":"float","desc":"0:Empty;100:Full;"},)"
                                   R"({"tag":"Alarm","name":"Alarm word","type":"int","desc":""},)"
                                   R"({"tag":"P","name":"Active power","type":"float","desc":""},)" +
                                   online_entry() + "]"));
  // Tags found only in the database are listed as read tags. The template's own write points are
  // absent because none of the three functions uses them.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(d, "rw_tags")), 0);
}

// A PCS counts as collected even without an adapter section, so the arrays exist and are empty.
// Writing them replaces the old entries with "[]", so a master does not go on reading devices from
// an earlier run.
TEST_F(ExtMap, APcsWithoutAdapterSectionRewritesBothFilesEmpty) {
  spit(adapter_file(), "[{\"name\":\"adap.OLD\",\"adapter\":[]}]");
  spit(dev_file(), "[{\"dev_no\":\"OLD\"}]");
  parse("PCS", fresh("PCS"), pcs_template(""));
  creat_map_json();
  EXPECT_EQ(canon(slurp(adapter_file())), "[]");
  EXPECT_EQ(canon(slurp(dev_file())), "[]");
}

// ---- when the files are written -----------------------------------------------------------

TEST_F(ExtMap, NothingCollectedLeavesEarlierFilesUntouched) {
  const std::string old_adapter = "[{\"name\":\"adap.PCS1\",\"adapter\":[]}]\n";
  // The length is given explicitly: 13 characters, the newline and two control bytes make 16. The
  // content is not JSON, so any attempt to read and rewrite the file would show.
  const std::string old_dev = std::string("not even JSON\n\x01\x02", 16);
  spit(adapter_file(), old_adapter);
  spit(dev_file(), old_dev);
  parse("PV", fresh("PV"), pcs_template(kPcsAdapter));
  // The same template is collected under the number "DIDO". Here only the number differs, which
  // shows that the model named inside the template does not decide.
  parse("OTHERS", fresh("IO"), kDidoTemplate);
  creat_map_json();
  EXPECT_EQ(slurp(adapter_file()), old_adapter);
  EXPECT_EQ(slurp(dev_file()), old_dev);
}

TEST_F(ExtMap, WritingReplacesEachFileWhole) {
  // Old files longer than the new ones: nothing of them may remain.
  const std::string stale = "[" + std::string(20000, ' ') + "\"STALE\"]";
  // The word STALE sits at the very end, after 20000 spaces. A shorter text written over the old
  // one without cutting the file would leave it in place.
  spit(adapter_file(), stale);
  spit(dev_file(), stale);
  const std::string no = fresh("METER");
  parse("METER", no, pcs_template(R"([{"function":"get_power","tagname":"P"}])"));
  creat_map_json();

  for (const std::string &f : {adapter_file(), dev_file()}) {
    const std::string text = slurp(f);
    EXPECT_EQ(text.find("STALE"), std::string::npos) << f;
    vb::JsonPtr j(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(j) << f << ": " << text;
    EXPECT_EQ(cJSON_GetArraySize(j.get()), 1) << f;
  }
  EXPECT_EQ(vb::test::count_entries(config_dir(), ".tmp"), 0) << "no temporary file is left";

  // Once written, the maps are gone: a second call changes nothing.
  const std::string written = slurp(dev_file());
  // The first call dropped the arrays, so this one finds nothing collected and leaves the files
  // alone.
  creat_map_json();
  EXPECT_EQ(slurp(dev_file()), written);
}

TEST_F(ExtMap, AFileThatCannotBeReplacedStaysAndTheOtherIsStillWritten) {
  // A folder in the place of the adapter file cannot be replaced.
  ASSERT_EQ(mkdir(adapter_file().c_str(), 0755), 0);
  // The file inside keeps the folder from being empty, and reading it back afterwards shows that
  // the failed replacement did not disturb the content.
  spit(adapter_file() + "/keep", "x");
  parse("BMS", fresh("BMS"), pcs_template(R"([{"function":"get_power","tagname":"P"}])"));
  creat_map_json();
  EXPECT_EQ(slurp(adapter_file() + "/keep"), "x");
  vb::JsonPtr j(cJSON_Parse(slurp(dev_file()).c_str()));
  ASSERT_TRUE(j);
  EXPECT_EQ(cJSON_GetArraySize(j.get()), 1);
  // The arrays are dropped although one of the files could not be written. A later call therefore
  // does not try again; the devices would have to be collected anew.
  EXPECT_EQ(collected_adapters(), nullptr);
  EXPECT_EQ(collected_devs(), nullptr);
}

// ---- helpers --------------------------------------------------------------------------------

TEST(ExtMapCompareVersion, ComparesThreeNumbersOrGivesTheError) {
  // The wrap row uses 4294967297, which is 2^32 + 1. Cut to 32 bits it would be 1 and the versions
  // would compare equal, giving 0 instead of 1. Likewise "1.10.0" compared as text would sort
  // before "1.9.0".
  const struct {
    const char *v1, *v2;
    // The sign gives the order, -1, 0 or 1. -2 means a null argument or a character other than a
    // digit or a dot, and -3 means a text that is not three numbers, the empty one included.
    // Callers must not take every negative result for "older".
    int want;
  } rows[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.3", "1.2.4", -1},
      {"1.2.4", "1.2.3", 1},
      {"1.3.0", "1.2.9", 1},
      {"0.9.9", "1.0.0", -1},
      {"1.10.0", "1.9.0", 1},   // numbers, not texts
      {"2.0.0", "10.0.0", -1},
      {"01.002.3", "1.2.3", 0},  // leading zeros
      {"1.0.4294967297", "1.0.1", 1},  // no 32-bit wrap
      {"1.2", "1.2.3", -3},
      {"1.2.3", "1.2.3.4", -3},
      {"123", "123", -3},
      {"", "", -3},
      {"1.2.a", "1.2.3", -2},
      {"1.2.3", "v1.2.3", -2},
      {"1.2.3 ", "1.2.3", -2},
      {"1.-2.3", "1.2.3", -2},
      {"1.2", "1.2.x", -2},  // a bad character outweighs a bad shape
      {nullptr, "1.2.3", -2},
      {"1.2.3", nullptr, -2},
  };
  for (const auto &r : rows)
    EXPECT_EQ(compare_version(r.v1, r.v2), r.want)
        << (r.v1 ? r.v1 : "(null)") << " vs " << (r.v2 ? r.v2 : "(null)");
}

// Uses its own root and guard instead of the ExtMap fixture, since the function works on a file
// name alone and needs neither a slave cabinet nor collected maps.
TEST(ExtMapCheckFile, RemovesTheConfigFileAndSaysWhatHappened) {
  vb::test::TempRoot root;
  vb::test::LogLevelGuard levels;
  g_ems_log_level = LOG_NOTICE;
  const std::string dir = root.path("/app/config/");
  spit(dir + "ext_dev.json", "[]");

  vb::LogCapture cap;
  EXPECT_EQ(_check_file_exist("ext_dev.json"), 0);
  EXPECT_FALSE(exists(dir + "ext_dev.json"));
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "File deleted successfully"), 1);

  // A file that is already gone counts as success. The return value is 0 as before, and only the
  // log line tells the two cases apart.
  EXPECT_EQ(_check_file_exist("ext_dev.json"), 0);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "File does not exist"), 1);

  // A folder cannot be removed as a file.
  spit(dir + "busy/inner", "x");
  EXPECT_EQ(_check_file_exist("busy"), -1);
  EXPECT_EQ(slurp(dir + "busy/inner"), "x");
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Error deleting file"), 1);

  // "/app/config/" and the name: at most 127 characters.
  const std::string longest(127 - std::strlen("/app/config/"), 'n');
  const std::string too_long = longest + "n";
  spit(dir + longest, "x");
  spit(dir + too_long, "x");
  EXPECT_EQ(_check_file_exist(longest.c_str()), 0);
  EXPECT_FALSE(exists(dir + longest));
  // The result -1 shows that the name is refused and not shortened. A name cut to 115 characters
  // would be that of the file removed just above, which would count as absent and give 0.
  EXPECT_EQ(_check_file_exist(too_long.c_str()), -1);
  EXPECT_TRUE(exists(dir + too_long));
}

}  // namespace

// A device refused after its template was parsed releases the record: its
// entries leave the collected arrays, the other devices' stay.
TEST_F(ExtMap, ReleasingARecordTakesItsEntriesOut) {
  const std::string kept = fresh("PCS"), refused = fresh("PCS");
  parse("PCS", kept, pcs_template(kPcsAdapter));
  // Built by hand and not through parse(), which would put the record in templates_. This test
  // releases it itself, and TearDown would then release it a second time.
  auto dev = std::make_unique<device_t>();
  std::snprintf(dev->no, sizeof dev->no, "%s", refused.c_str());
  dev->dev_type = vb::tagdb::keep_text("PCS");
  const std::string file = root_.path("/app/template/refused.json");
  spit(file, pcs_template(kPcsAdapter));
  template_t *t = nullptr;
  ASSERT_EQ(parse_template_cfg(vb::tagdb::make_root(), dev.get(), PROTOCOL_TYPE_MODBUS_TCP, file.c_str(), &t), 0);
  ASSERT_EQ(cJSON_GetArraySize(collected_devs()), 2);
  // Both arrays have to lose the entry together, because a device entry refers to its adapter
  // entry by the name "adap." plus the number.
  free_template(t);
  ASSERT_EQ(cJSON_GetArraySize(collected_devs()), 1);
  ASSERT_EQ(cJSON_GetArraySize(collected_adapters()), 1);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(collected_devs(), 0), "dev_no")->valuestring, kept.c_str());
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(collected_adapters(), 0), "name")->valuestring,
               ("adap." + kept).c_str());

  // Once written, a later collection is not touched by releasing a record
  // of the earlier one.
  creat_map_json();
  spit(file, pcs_template(kPcsAdapter));
  // Starts a second collection with the refused device as its first entry. The pointer can be
  // reused because the earlier record was released above.
  ASSERT_EQ(parse_template_cfg(vb::tagdb::make_root(), dev.get(), PROTOCOL_TYPE_MODBUS_TCP, file.c_str(), &t), 0);
  parse("PCS", fresh("PCS"), pcs_template(kPcsAdapter));
  // Writes the second collection and drops its arrays while t is still held, so t now refers to
  // entries that no longer exist.
  creat_map_json();
  parse("PCS", fresh("PCS"), pcs_template(kPcsAdapter));
  // The third collection has one entry, in the position the entry of t had in the second.
  // Releasing t by position or by a remembered entry would hit the wrong device, so the count must
  // stay at 1.
  free_template(t);
  EXPECT_EQ(cJSON_GetArraySize(collected_devs()), 1);
}
