// "Login", "HeartBeat" and "DeviceInfo" of a cloud-link client: the message
// texts (strict JSON whatever the cabinet texts hold), the probe files of
// the mobile modem, the device tree with groups, parents, DI/DO points and
// the group's devices, the port-status text through a real command server,
// the network kind from the real `ip` inside network namespaces, and the
// messages on a private broker.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_login.h"
#include "common/json.h"
#include "group/slave_mirror.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "records/records.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/usercfg.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"
#include "cloud_rig.h"
#include "group/member_entry.h"

namespace {

// Environment variable that tells the two runs of a namespace test apart. Unset, the test starts
// itself again through rerun_in_network_namespace and returns; set, it goes on to its body.
constexpr const char *kInNamespace = "VB_OVRA2_LOGIN_IN_NETNS";
// The serial number is written into client.topic_sn by LoginRig, expected back as "lcSN" and used
// in the topic paths the Listener compares, so the tests rely on one spelling of it.
constexpr const char *kSn = "SN7788";

using vb::test::spit;
using vb::test::cloud::strict;

std::string text_of(const cJSON *o, const char *key) {
  const char *t = vb::json_text(o, key);
  return t != nullptr ? t : "<none>";
}

// The fallback is a number no test expects. Zero or -1 would not do, because "mode" 0 and
// "network" -1 are valid answers and an absent member would then pass.
int int_of(const cJSON *o, const char *key) {
  const cJSON *n = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsNumber(n) ? n->valueint : -12345;
}

// Names come in document order and duplicates are kept. Callers depend on both: the Login test
// compares the exact order, and the group test looks for a member that was added twice. Array
// elements have no name and give "".
std::vector<std::string> keys(const cJSON *o) {
  std::vector<std::string> out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, o) out.emplace_back(e->string != nullptr ? e->string : "");
  return out;
}

// The device of a tree numbered no, or nullptr.
const cJSON *device(const cJSON *tree, const std::string &no) {
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, cJSON_GetObjectItemCaseSensitive(tree, "dev_class")) {
    const cJSON *dev = nullptr;
    // A class without "devs" yields a null list here, and cJSON_ArrayForEach runs zero times over
    // null. The group file test has such a class, and also elements of "devs" that are no objects.
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(cls, "devs")) {
      if (text_of(dev, "no") == no) return dev;
    }
  }
  return nullptr;
}

// "type:no,no;type:no" of a tree, in order.
std::string classes_of(const cJSON *tree) {
  std::string out;
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, cJSON_GetObjectItemCaseSensitive(tree, "dev_class")) {
    if (!out.empty()) out += ";";
    // The type is written before its devices are looked at, so a class with an empty list still
    // shows, as "CELL:". An expected text without "CELL" therefore proves that the whole class is
    // gone, not merely its devices.
    out += text_of(cls, "type") + ":";
    bool first = true;
    const cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(cls, "devs")) {
      out += (first ? "" : ",") + text_of(dev, "no");
      first = false;
    }
  }
  return out;
}

// "tag=name,tag=name" of a register list.
std::string pairs_of(const cJSON *dev, const char *list) {
  const cJSON *regs = cJSON_GetObjectItemCaseSensitive(dev, list);
  if (regs == nullptr) return "<none>";
  std::string out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, regs) {
    if (!out.empty()) out += ",";
    out += text_of(e, "tag") + "=" + text_of(e, "name");
    // Marks an entry that carries more or less than its tag and name. DI1 in the test template
    // also has an "addr", which would show up here if template entries were copied whole.
    if (keys(e).size() != 2) out += "(extra members)";
  }
  return out;
}

// The slave record is only pointed to. The caller keeps it alive for as long as the entry is in a
// list, as the slave controller test does by declaring its records before the ScopedLcList.
lc_it member(const char *no, const char *name, LC_TYPE type, slave_ems_s *slave = nullptr) {
  lc_it m = vb::test::group::member_entry(no, name, type, "0.0.0.0");
  m.slave = slave;
  return m;
}

// What every test changes: the root, the log thresholds, the cabinet
// record, the tag database's published device list, the data-collection
// switch, the board name.
struct LoginRig {
  vb::test::TempRoot root;
  vb::test::ScopedLogLevels levels;
  // The quote in the board name is deliberate: "model" must come out escaped in the raw text and
  // unescaped after parsing.
  vb::test::ScopedEnv board{"VANTOR_BOARD_NAME", "BOARD\"9"};
  vb::LogCapture log;
  // The saved values are member initialisers, so they are read before the constructor body
  // overwrites the originals. saved_dev_info goes through tagdb, which therefore has to be
  // declared ahead of it.
  cabinet_info_tm saved_cab = *get_cabinet_info();
  vantor_bridge_t *tagdb = vb::tagdb::make_root();
  char *saved_dev_info = tagdb->dev_info_string;
  int saved_collect = g_usercfg_variant.EnDataCollect;
  std::string dev_info;  // what dev_info_string points to while set
  mqtt_ovra2_client_s client;

  LoginRig() {
    // The tests count log lines, and a line below the threshold would not be there to count, so
    // both thresholds are opened down to debug.
    g_ems_log_level = LOG_DEBUG;
    g_proto_log_level = LOG_DEBUG;
    cabinet_info_tm *cab = get_cabinet_info();
    std::snprintf(cab->cab_id, sizeof cab->cab_id, "%s", "CAB-01");
    std::snprintf(cab->name, sizeof cab->name, "%s", "Cabinet one");
    // The location a test sees when no usable location file exists. The cases without a file or
    // with an empty one expect exactly this text as "station".
    std::snprintf(cab->cab_location, sizeof cab->cab_location, "%s", "old place");
    cab->cab_capacity = 215;
    cab->cab_power = 100;
    std::snprintf(cab->cab_time, sizeof cab->cab_time, "%s", "2025-03-01");
    std::snprintf(cab->cab_local, sizeof cab->cab_local, "%s", "Hall B");
    std::snprintf(cab->cab_station_name, sizeof cab->cab_station_name, "%s", "Station North");
    std::snprintf(cab->tenant_id, sizeof cab->tenant_id, "%s", "T-42");
    cab->ctrl_mode = 0;
    g_usercfg_variant.EnDataCollect = 0;
    // Without a call of set_dev_info there is no device list, which is the state the "no device
    // list" case starts from. Tests that want a tree have to publish one first.
    tagdb->dev_info_string = nullptr;
    client.station_id = "mqtt_ovra2";
    std::snprintf(client.topic_sn, sizeof client.topic_sn, "%s", kSn);
  }
  // This body runs before the members are destroyed, so the global pointer stops referring to
  // dev_info while that string still exists. Left as it was, the tag database would keep a pointer
  // into freed memory for the next test.
  ~LoginRig() {
    tagdb->dev_info_string = saved_dev_info;
    g_usercfg_variant.EnDataCollect = saved_collect;
    *get_cabinet_info() = saved_cab;
  }
  // The text is copied into the rig first because the tag database is given a bare pointer. It
  // stays valid until the next call or the end of the rig, so a temporary can be passed in.
  void set_dev_info(const std::string &text) {
    dev_info = text;
    tagdb->dev_info_string = dev_info.data();
  }
  // Absolute paths such as /app/template/dido.json are placed below the temporary root, so nothing
  // on the real machine is touched.
  void file(const char *path, const std::string &content) { spit(root.path(path), content); }
  void no_file(const char *path) { std::remove(root.path(path).c_str()); }
  // Counts lines since the rig was made or since the last log.clear(). Tests that count after a
  // set-up phase have to clear first.
  int logged(const std::string &needle) const { return log.count(vb::LOG_STREAM_PROGRAM, needle); }
};

// ---- "Login" texts -----------------------------------------------------------------------------------

TEST(Ovra2Login, MembersAreStrictJsonAndTheLocationFileIsCopiedUnchanged) {
  // The digits sit where the cut falls. The station keeps 127 bytes, that is the 120 L and
  // "0123456", so a limit that is off by one shows as a different last digit.
  const std::string long_location = std::string(120, 'L') + "0123456789" + std::string(170, 'z');  // 300 bytes
  struct Case {
    const char *what;
    std::optional<std::string> location;  // nullopt: no file
    std::string name;
    std::string station;  // the cabinet location afterwards, and "station"
  };
  // Control characters must survive in the record and be escaped only in the message, so the line
  // end, the tab and the CR are expected back unchanged after parsing. A missing file and an empty
  // one both leave the cabinet's own location standing.
  const std::vector<Case> cases = {
      {"line end", std::string("N31.23,E121.47\n"), "Cabinet one", "N31.23,E121.47\n"},
      {"quote in the name", std::string("Pudong"), "Cab \"A\" \\ east", "Pudong"},
      {"Chinese name, tab and CR", std::string("上海\t浦东\r\n"), "储能柜一号", "上海\t浦东\r\n"},
      {"300 bytes", long_location, "Cabinet one", long_location.substr(0, 127)},
      {"no file", std::nullopt, "Cabinet one", "old place"},
      {"empty file", std::string(""), "Cabinet one", "old place"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh rig, since login_members writes the file's text into the global
    // cabinet record. With a shared one, the "no file" case would find the location of the case
    // before it instead of "old place".
    LoginRig r;
    std::snprintf(get_cabinet_info()->name, sizeof get_cabinet_info()->name, "%s", c.name.c_str());
    if (c.location) r.file(OVRA2_LOCATION_FILE, *c.location);
    r.file(OVRA2_MODEM_INFO_FILE, R"({"ICCID0": "8986001", "ICCID1": "8986002"})");

    const std::string members = vb::cloud::login_members(&r.client);
    // Checks the side effect of the call above: the location file replaces the record's
    // cab_location, not just the text in the message.
    EXPECT_EQ(get_cabinet_info()->cab_location, c.station);

    // login_members returns a bare "info":{...} member, which is no JSON document by itself. Only
    // after package_based_field has put it into a whole message can the strict parser judge it.
    const vb::JsonPtr whole = strict(package_based_field(&r.client, "Login", 0, members.c_str()));
    ASSERT_TRUE(whole) << members;
    EXPECT_EQ(text_of(whole.get(), "funcId"), "Login");
    EXPECT_EQ(text_of(whole.get(), "lcSN"), kSn);
    const cJSON *info = cJSON_GetObjectItemCaseSensitive(whole.get(), "info");
    ASSERT_TRUE(cJSON_IsObject(info));
    // Compares order as well as names, so adding, dropping or moving a member of the Login object
    // means changing this list too.
    EXPECT_EQ(keys(info), (std::vector<std::string>{"id", "name", "station", "capacity", "power", "time", "local",
                                                    "station_name", "vendor", "model", "softVersion", "tenant_id",
                                                    "mode", "network", "iccids", "validCard"}));
    EXPECT_EQ(text_of(info, "id"), "CAB-01");
    EXPECT_EQ(text_of(info, "name"), c.name);
    EXPECT_EQ(text_of(info, "station"), c.station);
    EXPECT_EQ(int_of(info, "capacity"), 215);
    EXPECT_EQ(int_of(info, "power"), 100);
    EXPECT_EQ(text_of(info, "time"), "2025-03-01");
    EXPECT_EQ(text_of(info, "local"), "Hall B");
    EXPECT_EQ(text_of(info, "station_name"), "Station North");
    EXPECT_EQ(text_of(info, "vendor"), "BRELOX");
    EXPECT_EQ(text_of(info, "model"), "BOARD\"9");
    // Only the shape of the version is fixed: three dotted numbers, a dot and exactly twelve
    // digits. regex_match covers the whole text, so nothing may stand before or after it.
    EXPECT_TRUE(std::regex_match(text_of(info, "softVersion"), std::regex(R"(\d+\.\d+\.\d+\.\d{12})")))
        << text_of(info, "softVersion");
    EXPECT_EQ(text_of(info, "tenant_id"), "T-42");
    EXPECT_EQ(int_of(info, "mode"), 0);
    const int net = int_of(info, "network");
    // The kind of network depends on the machine running the test, so all three results are
    // accepted here. The exact values are checked by the Ovra2Network tests, which set up their
    // own routes.
    EXPECT_TRUE(net == 2 || net == 1 || net == -1) << net;
    EXPECT_EQ(text_of(info, "iccids"), "8986001,8986002");
  }
}

TEST(Ovra2Login, MembersKeepTheBlanksOfTheirFormat) {
  LoginRig r;
  get_cabinet_info()->ctrl_mode = 1;
  const std::string m = vb::cloud::login_members(&r.client);
  // Works on the raw text, because parsing would hide the blanks. rfind with position 0 can only
  // match at the very start, so a result of 0 means "begins with this", including the four blanks
  // before "vendor".
  EXPECT_EQ(m.rfind("\"info\":{\"id\":\"CAB-01\",\"name\":\"Cabinet one\",\"station\":\"old place\",\"capacity\":215,"
                    "\"power\":100,\"time\":\"2025-03-01\",\"local\":\"Hall B\",\"station_name\":\"Station North\","
                    "    \"vendor\":\"BRELOX\",\"model\":\"BOARD\\\"9\",\"softVersion\":\"",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("\",\"tenant_id\":\"T-42\",\"mode\":1, \"network\":"), std::string::npos) << m;
  // The network digit is left open because it follows the machine's route, while "iccids" has to
  // be empty as this rig has no modem file. The $ pins the end: one closing brace and nothing
  // behind it.
  EXPECT_TRUE(std::regex_search(m, std::regex(R"(, "network":-?\d, "iccids":"", "validCard":"[0-9]*"\}$)"))) << m;
}

// ---- the modem's files ---------------------------------------------------------------------------------

TEST(Ovra2Login, CardNumbersOfTheModemFile) {
  // Joined by a comma the two numbers take 81 characters. A limit of 64 includes the terminator,
  // so 63 remain: the 40 ones, the comma and 22 twos.
  const std::string n40a(40, '1'), n40b(40, '2');
  struct Case {
    std::optional<std::string> file;
    int max_len;
    std::string text;
    std::string log;  // an ERR line expected; "" none
  };
  // Empty numbers and members that are no strings are passed over without leaving a stray comma.
  // The limit counts the terminator, so 5 leaves the four characters "8986". A file that can't be
  // read or parsed gives an empty text and a logged error.
  const std::vector<Case> cases = {
      {R"({"ICCID1": "898600B"})", 64, "898600B", ""},
      {R"({"ICCID0": "898600A", "ICCID1": "898600B"})", 64, "898600A,898600B", ""},
      {R"({"ICCID0": "", "ICCID1": "898600B"})", 64, "898600B", ""},
      {R"({"ICCID0": "898600A", "ICCID1": 7})", 64, "898600A", ""},
      {R"({"ICCID0": ")" + n40a + R"(", "ICCID1": ")" + n40b + "\"}", 64, (n40a + "," + n40b).substr(0, 63), ""},
      {R"({"ICCID0": "898600A"})", 5, "8986", ""},
      {R"({})", 64, "", ""},
      {std::nullopt, 64, "", "读取4GICCIDS文件失败, file:"},
      {"ICCID0=1", 64, "", "文件解析失败, file:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)") + " max " + std::to_string(c.max_len));
    LoginRig r;
    if (c.file) r.file(OVRA2_MODEM_INFO_FILE, *c.file);
    char buf[64];
    // The buffer is filled with a character other than zero, so the text compares equal only if
    // the function writes its own terminator, also when it fails.
    std::memset(buf, '#', sizeof buf);
    // The result is the length of the text, and failures return 0 just like a file without
    // numbers. Only the log line checked below tells these cases apart.
    EXPECT_EQ(get_4g_iccid(buf, c.max_len), static_cast<int>(c.text.size()));
    EXPECT_EQ(std::string(buf), c.text);
    if (!c.log.empty()) {
      EXPECT_EQ(r.logged(c.log + r.root.path(OVRA2_MODEM_INFO_FILE)), 1);
    }
  }
}

TEST(Ovra2Login, SimCardNumberIsScannedAsTheModemWritesIt) {
  const std::string n20 = "89860012345678901234";
  struct Case {
    std::optional<std::string> file;
    int max_len;
    int rc;
    std::string text;
  };
  // The number is looked for behind a label, so digits at the very start of the file give 0. At
  // most 20 digits are taken: 22 are cut to the first 20, and a limit of 8 leaves 7 and the
  // terminator.
  const std::vector<Case> cases = {
      {"ICCID: " + n20 + "\n", 64, 20, n20},
      {"ICCID:" + n20, 64, 20, n20},
      {"+CCID: \t\n " + n20 + " trailing", 64, 20, n20},
      {"ICCID: " + n20 + "56\n", 64, 20, n20},
      {n20 + "\n", 64, 0, ""},
      {"ICCID: \n", 64, 0, ""},
      {"ICCID: " + n20, 8, 7, n20.substr(0, 7)},
      {std::string(""), 64, -1, ""},
      {std::nullopt, 64, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)") + " max " + std::to_string(c.max_len));
    LoginRig r;
    if (c.file) r.file(OVRA2_SIM_ICCID_FILE, *c.file);
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(get_vaild_4g_iccid(buf, c.max_len), c.rc);
    EXPECT_EQ(std::string(buf), c.text);
    // Only -1, for an absent or empty file, is logged as a read failure. A file that was read but
    // holds no usable number gives 0 and logs nothing.
    EXPECT_EQ(r.logged("读取4GICCIDS文件失败, file:" + r.root.path(OVRA2_SIM_ICCID_FILE)), c.rc < 0 ? 1 : 0);
  }
}

TEST(Ovra2Login, SignalFileAsAtoiReadsIt) {
  // 99 is the answer when there is nothing to read. A text that doesn't start with a number gives
  // 0, as atoi does, so "weak" and an empty file lead to different values.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 99}, {std::string(""), 99}, {std::string("23\n"), 23},
      {std::string(" 17 dBm"), 17}, {std::string("weak"), 0}, {std::string("-5"), -5},
  };
  for (const auto &[text, sign] : cases) {
    SCOPED_TRACE(text.value_or("(no file)"));
    LoginRig r;
    if (text) r.file(OVRA2_SIGNAL_FILE, *text);
    EXPECT_EQ(get_4g_sign(), sign);
  }
}

// ---- the device tree -----------------------------------------------------------------------------------

TEST(Ovra2DeviceInfo, MemberDevicesMatchTheirMembersEntryOnly) {
  // A member's device needs the upper-case "LC" in front and a dot after it; digits between the
  // two are optional, as "LC.X" shows. The comparison with 0 below accepts whatever non-zero value
  // stands for yes.
  const struct {
    const char *is;
    int want;
  } numbers[] = {{"LC2.PCS1", 1}, {"LC.X", 1}, {"LC2PCS1", 0}, {"PCS1", 0}, {"lc2.PCS1", 0}, {"", 0}};
  for (const auto &n : numbers) EXPECT_EQ(is_slave_dev(n.is) != 0, n.want == 1) << n.is;
  EXPECT_EQ(is_slave_dev(nullptr), 0);

  const char *entry =
      R"({"no": "LC2", "type": "LC", "dev_tree": [{"no": "PCS1", "type": "PCS", "group": "G1", "parent": "BAU1"},
          {"no": "BMS1", "group": "G3"}, {"no": "MTR1", "parent": "X"}, {"no": "LONG", "group": "G4",
          "parent": "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"}]})";
  struct Case {
    std::string dev;
    std::string entry;
    int rc;
    std::string group, parent;
  };
  // The part before the dot must equal the entry's "no" as a whole, so LC20 does not match LC2 and
  // gives -3. No dot gives -2, a device that isn't listed or has no "group" gives -99, and an
  // unusable device or entry gives -1. The parent gets the member's prefix and is cut to 63
  // characters: "LC2." and 59 P.
  const std::vector<Case> cases = {
      {R"({"no": "LC2.PCS1", "group": "old"})", entry, 0, "G1", "LC2.BAU1"},
      {R"({"no": "LC2.BMS1"})", entry, 0, "G3", "<none>"},
      {R"({"no": "LC2.LONG"})", entry, 0, "G4", "LC2." + std::string(59, 'P')},
      {R"({"no": "LC20.PCS1"})", entry, -3, "<none>", "<none>"},
      {R"({"no": "LC.PCS1"})", entry, -3, "<none>", "<none>"},
      {R"({"no": "LC2PCS1"})", entry, -2, "<none>", "<none>"},
      {R"({"no": "LC2.MTR1"})", entry, -99, "<none>", "<none>"},
      {R"({"no": "LC2.PCS9"})", entry, -99, "<none>", "<none>"},
      {R"({"name": "LC2.PCS1"})", entry, -1, "<none>", "<none>"},
      {R"({"no": "LC2.PCS1"})", R"({"type": "LC", "dev_tree": []})", -1, "<none>", "<none>"},
      {R"({"no": "LC2.PCS1"})", R"({"no": "LC2", "type": "LC"})", -1, "<none>", "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dev + " / " + c.entry.substr(0, 40));
    vb::JsonPtr dev(cJSON_Parse(c.dev.c_str()));
    vb::JsonPtr cfg(cJSON_Parse(c.entry.c_str()));
    ASSERT_TRUE(dev && cfg);
    EXPECT_EQ(update_group_and_parent_for_lc_dev(dev.get(), cfg.get()), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(text_of(dev.get(), "group"), c.dev.find("old") != std::string::npos ? "old" : c.group);
    } else {
      EXPECT_EQ(text_of(dev.get(), "group"), c.group);
    }
    EXPECT_EQ(text_of(dev.get(), "parent"), c.parent);
    // cJSON allows two members of the same name and a lookup finds only the first, so text_of
    // can't reveal that "group" was added beside "old" instead of replacing it. Sorting brings
    // equal names together for adjacent_find.
    std::vector<std::string> k = keys(dev.get());
    std::sort(k.begin(), k.end());
    EXPECT_EQ(std::adjacent_find(k.begin(), k.end()), k.end()) << "a member twice";
  }
}

// PCS1 appears on three levels on purpose: as this controller's device, below LC9 and below LC2.
// It is also listed twice at the top, where the first entry counts. The text ends in a // comment,
// which the reader of the file has to put up with.
constexpr const char *kGroupFile = R"({"dev_tree": [
  {"no": "PCS1", "type": "PCS", "group": "G0", "parent": "BAU0"},
  {"no": "BMS1", "type": "BMS", "parent": "PCS1"},
  {"no": "MTR1", "type": "METER", "group": "G5"},
  {"no": "LC9", "type": "LC", "dev_tree": [{"no": "PCS1", "group": "G9"}]},
  {"no": "LC2", "type": "LC", "dev_tree": [{"no": "PCS1", "type": "PCS", "group": "G1", "parent": "BAU1"}]},
  {"no": "PCS1", "type": "PCS", "group": "second entry"}
]} // written by the web UI)";

TEST(Ovra2DeviceInfo, GroupsAndParentsComeFromTheGroupFile) {
  LoginRig r;
  r.file(OVRA2_DEV_GROUP_INFO, kGroupFile);
  // Besides proper devices the tree holds a number in place of a device, a numeric "no" and a
  // class without "devs". They must be stepped over without ending the walk, which MTR1 in the
  // last class proves.
  vb::JsonPtr tree(cJSON_Parse(R"({"dev_class": [
    {"type": "PCS", "devs": [{"no": "PCS1", "group": "stale"}, {"no": "LC2.PCS1"}, {"no": "LC20.PCS1"},
                             {"no": "LC9.PCS1"}]},
    {"type": "BMS", "devs": [{"no": "BMS1"}, 17, {"no": 5}, {"no": "BMS2"}]},
    {"type": "METER"},
    {"type": "METER", "devs": [{"no": "MTR1", "parent": "keep"}]}]})"));
  // Success is reported by returning the same tree, edited in place, so there is no second object
  // to free. The next test shows nullptr for the failures.
  ASSERT_EQ(update_dev_group_info_with_config(tree.get(), r.root.path(OVRA2_DEV_GROUP_INFO).c_str()), tree.get());
  struct Want {
    const char *no, *group, *parent;
  };
  // PCS1 loses its "stale" group to G0. BMS1's entry has a parent but no group, so neither is
  // taken over. MTR1's entry has a group but no parent, so the device's own "keep" stays.
  for (const Want &w : {Want{"PCS1", "G0", "BAU0"}, Want{"LC2.PCS1", "G1", "LC2.BAU1"},
                        Want{"LC20.PCS1", "<none>", "<none>"}, Want{"LC9.PCS1", "G9", "<none>"},
                        Want{"BMS1", "<none>", "<none>"}, Want{"BMS2", "<none>", "<none>"},
                        Want{"MTR1", "G5", "keep"}}) {
    SCOPED_TRACE(w.no);
    const cJSON *dev = device(tree.get(), w.no);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(text_of(dev, "group"), w.group);
    EXPECT_EQ(text_of(dev, "parent"), w.parent);
    int groups = 0;
    const cJSON *m = nullptr;
    // Counts by walking the members, since a lookup by name would stop at the first "group" and
    // not notice a second one.
    cJSON_ArrayForEach(m, dev) groups += std::strcmp(m->string, "group") == 0;
    EXPECT_LE(groups, 1);
  }
  EXPECT_EQ(r.logged("Configuration for device 'BMS1' is missing 'group' field."), 1);
  EXPECT_EQ(r.logged("'BMS2'"), 0) << "a device without an entry is no fault";
}

TEST(Ovra2DeviceInfo, GroupFileProblemsLeaveTheTreeAsItWas) {
  const std::string tree_text = R"({"dev_class": [{"type": "PCS", "devs": [{"no": "PCS1"}]}]})";
  struct Case {
    std::optional<std::string> file;
    std::string tree;
    std::string log;
  };
  // An object in place of the "dev_tree" array counts as no array, even if it looks like a valid
  // entry. In the last case the group file is good and the tree itself lacks "dev_class".
  const std::vector<Case> cases = {
      {std::nullopt, tree_text, "Failed to read config file: "},
      {"{\"dev_tree\": [", tree_text, "Failed to parse config file: "},
      {R"({"dev_tree": {"no": "PCS1", "group": "G"}})", tree_text, "No valid 'dev_tree' array found in config."},
      {R"({"tree": []})", tree_text, "No valid 'dev_tree' array found in config."},
      {R"({"dev_tree": [{"no": "PCS1", "group": "G"}]})", R"({"devs": [{"no": "PCS1"}]})",
       "No valid 'dev_class' array found in dev_group_info"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    LoginRig r;
    if (c.file) r.file(OVRA2_DEV_GROUP_INFO, *c.file);
    vb::JsonPtr tree(cJSON_Parse(c.tree.c_str()));
    // The update works in place, so the tree is printed before and after. Equal texts show that a
    // failed call left no partial change behind.
    const vb::JsonText before(cJSON_PrintUnformatted(tree.get()));
    EXPECT_EQ(update_dev_group_info_with_config(tree.get(), r.root.path(OVRA2_DEV_GROUP_INFO).c_str()), nullptr);
    const vb::JsonText after(cJSON_PrintUnformatted(tree.get()));
    EXPECT_STREQ(before.get(), after.get());
    EXPECT_EQ(r.logged(c.log), 1);
  }
}

TEST(Ovra2DeviceInfo, DidoDevicesListTheirTemplatesNamedPoints) {
  LoginRig r;
  // Entries lacking a tag or a name are left out, so DI2 and "no tag" must not appear in the
  // result. The comment inside the JSON checks that template files may contain them.
  r.file("/app/template/dido.json", R"({/* the board's points */ "read_reg": [
      {"tag": "DI1", "name": "Door", "addr": 1}, {"tag": "DI2"}, {"name": "no tag"}, {"tag": "DI3", "name": "Smoke"}],
    "write_reg": [{"tag": "DO1", "name": "Fan"}]})");
  // An absolute template path is used as it stands, below the root, while a bare file name is
  // looked up in /app/template.
  r.file("/opt/tpl/dido_abs.json", R"({"write_reg": [{"tag": "DO7", "name": "Light"}]})");
  r.file("/app/template/bad.json", R"({"read_reg": [)");
  // DIDO6's path has 14 characters of directory, 120 x and ".json", 139 in all and so above the
  // limit of 127. IO1 names the same template as DIDO1 but gets no points, because its number
  // doesn't begin with DIDO.
  vb::JsonPtr tree(cJSON_Parse((R"({"dev_class": [{"type": "DIDO", "devs": [
      {"no": "DIDO1", "template": "dido.json"},
      {"no": "DIDO2", "template": "/opt/tpl/dido_abs.json"},
      {"no": "DIDO3", "template": "missing.json"},
      {"no": "DIDO4", "template": "bad.json"},
      {"no": "DIDO5", "template": ""},
      {"no": "DIDO6", "template": ")" + std::string(120, 'x') + R"(.json"},
      {"no": "IO1", "template": "dido.json"}]}]})")
                                   .c_str()));
  ASSERT_TRUE(tree);
  mqtt_ovra2_get_dido_info_from_config(tree.get(), 1);
  struct Want {
    const char *no, *read, *write;
  };
  for (const Want &w : {Want{"DIDO1", "DI1=Door,DI3=Smoke", "DO1=Fan"}, Want{"DIDO2", "<none>", "DO7=Light"},
                        Want{"DIDO3", "<none>", "<none>"}, Want{"DIDO4", "<none>", "<none>"},
                        Want{"DIDO5", "<none>", "<none>"}, Want{"DIDO6", "<none>", "<none>"},
                        Want{"IO1", "<none>", "<none>"}}) {
    SCOPED_TRACE(w.no);
    const cJSON *dev = device(tree.get(), w.no);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(pairs_of(dev, "read_reg"), w.read);
    EXPECT_EQ(pairs_of(dev, "write_reg"), w.write);
  }
  // One device's broken template must not stop the others: every kind of failure is logged once,
  // and DIDO1 and DIDO2 still have their points.
  EXPECT_EQ(r.logged("read cfg file " + r.root.path("/app/template/missing.json") + " error"), 1);
  EXPECT_EQ(r.logged("parse pdata " + r.root.path("/app/template/bad.json") + " error"), 1);
  EXPECT_EQ(r.logged("template path longer than 127 characters"), 1);
}

// The CELL class tells the two modes apart: it stays in the tree of a stand-alone controller and
// is left out when the tree is joined to the members' devices.
constexpr const char *kOwnTree = R"({"dev_class": [
  {"type": "PCS", "devs": [{"no": "PCS1", "name": "PCS one", "type": "PCS", "template": "pcs.json"}]},
  {"type": "CELL", "devs": [{"no": "CELL1"}]},
  {"type": "DIDO", "devs": [{"no": "DIDO1", "type": "DIDO", "template": "dido.json"}]}]})";

TEST(Ovra2DeviceInfo, TreeOfAStandAloneControllerWithGroupsAndPoints) {
  LoginRig r;
  r.set_dev_info(kOwnTree);
  r.file(OVRA2_DEV_GROUP_INFO, kGroupFile);
  r.file("/app/template/dido.json", R"({"read_reg": [{"tag": "DI1", "name": "Door"}]})");
  // Present only to be ignored. ctrl_mode is 0 in the rig, so LC2.BMS1 from this file must not
  // turn up in the tree.
  r.file(OVRA2_ALL_LC_DEVICE_CFG, R"({"dev_class": [{"type": "BMS", "devs": [{"no": "LC2.BMS1"}]}]})");
  const std::string text = vb::cloud::device_info_tree();
  EXPECT_EQ(text.find('\n'), std::string::npos) << "printed without formatting";
  const vb::JsonPtr tree = strict(text);
  ASSERT_TRUE(tree) << text;
  EXPECT_EQ(classes_of(tree.get()), "PCS:PCS1;CELL:CELL1;DIDO:DIDO1") << "the members' file is for group mode only";
  EXPECT_EQ(text_of(device(tree.get(), "PCS1"), "group"), "G0");
  EXPECT_EQ(text_of(device(tree.get(), "PCS1"), "parent"), "BAU0");
  EXPECT_EQ(pairs_of(device(tree.get(), "DIDO1"), "read_reg"), "DI1=Door");
}

TEST(Ovra2DeviceInfo, GroupModeJoinsThisControllersDevicesToTheMembersByClass) {
  LoginRig r;
  get_cabinet_info()->ctrl_mode = 1;
  r.set_dev_info(kOwnTree);
  r.file(OVRA2_DEV_GROUP_INFO, kGroupFile);
  r.file("/app/template/dido.json", R"({"read_reg": [{"tag": "DI1", "name": "Door"}]})");
  r.file(OVRA2_ALL_LC_DEVICE_CFG, R"({"dev_class": [ // all members
    {"type": "BMS", "devs": [{"no": "LC2.BMS1"}]},
    {"type": "PCS", "devs": [{"no": "LC2.PCS1", "name": "Cab2.PCS one"}]}]})");
  const vb::JsonPtr tree = strict(vb::cloud::device_info_tree());
  ASSERT_TRUE(tree);
  // The members' classes come first in their own order. PCS exists on both sides, so PCS1 is
  // appended behind LC2.PCS1; DIDO is new and goes to the end; CELL is dropped.
  EXPECT_EQ(classes_of(tree.get()), "BMS:LC2.BMS1;PCS:LC2.PCS1,PCS1;DIDO:DIDO1");
  // Groups are looked up after the join, since both kinds of device get theirs: LC2.PCS1 from the
  // list inside the LC2 entry, PCS1 from the top level.
  EXPECT_EQ(text_of(device(tree.get(), "LC2.PCS1"), "group"), "G1");
  EXPECT_EQ(text_of(device(tree.get(), "LC2.PCS1"), "parent"), "LC2.BAU1");
  EXPECT_EQ(text_of(device(tree.get(), "PCS1"), "group"), "G0");
  EXPECT_EQ(pairs_of(device(tree.get(), "DIDO1"), "read_reg"), "DI1=Door");

  // Without the members' file: this controller's tree.
  r.no_file(OVRA2_ALL_LC_DEVICE_CFG);
  // The same rig is asked again, so this also shows that the members' file is looked for on each
  // call. CELL is back because nothing was joined.
  const vb::JsonPtr own = strict(vb::cloud::device_info_tree());
  ASSERT_TRUE(own);
  EXPECT_EQ(classes_of(own.get()), "PCS:PCS1;CELL:CELL1;DIDO:DIDO1");
}

TEST(Ovra2DeviceInfo, SlaveControllersAreVisitedWhenDataCollectionIsOn) {
  LoginRig r;
  get_cabinet_info()->ctrl_mode = 1;
  r.set_dev_info(kOwnTree);
  r.file(OVRA2_ALL_LC_DEVICE_CFG, R"({"dev_class": []})");
  // A slave controller whose configuration was never read, a member
  // without a client record and a local controller with one.
  auto never_read = std::make_unique<slave_ems_s>();
  // Both records are declared before the scoped list and so are destroyed after it. The list
  // entries hold plain pointers to them.
  auto lc_record = std::make_unique<slave_ems_s>();
  vb::ScopedLcList members({member("LC3", "Cab3", eLC_TYPE_EMS, never_read.get()), member("LC4", "Cab4", eLC_TYPE_EMS),
                            member("LC5", "Cab5", eLC_TYPE_LC, lc_record.get())});
  // collect doubles as the expected number of log lines: 0 with the switch off, 1 with it on.
  for (int collect : {0, 1}) {
    SCOPED_TRACE(collect);
    g_usercfg_variant.EnDataCollect = collect;
    r.log.clear();
    const vb::JsonPtr tree = strict(vb::cloud::device_info_tree());
    ASSERT_TRUE(tree);
    EXPECT_EQ(classes_of(tree.get()), "PCS:PCS1;DIDO:DIDO1");
    EXPECT_EQ(r.logged("Failed to get dev_info for slave LC3"), collect);
    EXPECT_EQ(r.logged("ems_slave is DISABLED"), collect);
    // LC5 has a client record but is a local controller, so its type alone must keep it from being
    // visited.
    EXPECT_EQ(r.logged("LC5"), 0);
  }
  EXPECT_EQ(ems_slave_dev_config_merge(nullptr), 0);
}

TEST(Ovra2DeviceInfo, NoTreeNoMessage) {
  struct Case {
    const char *what;
    std::optional<std::string> dev_info;
    int ctrl_mode;
    std::optional<std::string> members;
    std::string log;
  };
  // A members' file that can't be parsed gives no tree at all, unlike an absent one, where this
  // controller's own tree is used. The truncated texts are what a half-written file would look
  // like.
  const std::vector<Case> cases = {
      {"no device list", std::nullopt, 0, std::nullopt, "dev_info_string is NULL!!"},
      {"device list no JSON", std::string("{\"dev_class\": ["), 0, std::nullopt, "all_dev_info is NULL!!"},
      {"members' file no JSON", std::string(kOwnTree), 1, std::string("{\"dev_class\""), "all_dev_info is NULL!!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LoginRig r;
    get_cabinet_info()->ctrl_mode = c.ctrl_mode;
    if (c.dev_info) r.set_dev_info(*c.dev_info);
    if (c.members) r.file(OVRA2_ALL_LC_DEVICE_CFG, *c.members);
    EXPECT_EQ(vb::cloud::device_info_tree(), "");
    EXPECT_EQ(r.logged(c.log), 1);
    // The sequence number is read before the call to show that a message that isn't sent doesn't
    // use one up. Otherwise the receiver would see a gap.
    const uint32_t seq = r.client.seq.load();
    mqtt_ovra2_devInfo(&r.client);
    EXPECT_EQ(r.logged("pub topic"), 0);
    EXPECT_EQ(r.client.seq.load(), seq) << "no message was made";
  }
}

// ---- on a broker -------------------------------------------------------------------------------------

// A session that records every message on the client's LcPost topics.
class Listener {
 public:
  // The callback and the subscription are set before the session starts, so no message can arrive
  // without a handler. Starting it in the body also means that mu_ and got_ exist by then,
  // although s_ is declared ahead of them.
  explicit Listener(int port) : s_(mqtt_session_new("ovra2-login-listener", this)) {
    mqtt_session_set_address(s_, "127.0.0.1", port, "", "");
    mqtt_session_set_opts(s_, 0, 10);
    mqtt_session_set_callbacks(s_, &Listener::on_message, nullptr);
    mqtt_session_subscribe(s_, (std::string("ovra2/LcPost/") + kSn + "/#").c_str());
    mqtt_session_start(s_);
  }
  // The session goes first, while the mutex and the list its callback uses are still there;
  // members are destroyed only after this body.
  ~Listener() { mqtt_session_destroy_and_free(s_); }
  std::vector<std::pair<std::string, std::string>> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Returns a copy of the first message on the topic, made under the lock, so the caller can use
  // it while more messages arrive. Later messages on the same topic are not seen here.
  std::optional<std::string> text_on(const std::string &topic) {
    std::lock_guard lk(mu_);
    for (const auto &[t, p] : got_)
      if (t == topic) return p;
    return std::nullopt;
  }

 private:
  // Static because the session takes a plain function; the object comes back through the pointer
  // given to mqtt_session_new. The payload is copied by its length and so needs no terminator.
  static int on_message(void *self, mqtt_message_t *m) {
    auto *l = static_cast<Listener *>(self);
    std::lock_guard lk(l->mu_);
    l->got_.emplace_back(m->topic, std::string(static_cast<const char *>(m->payload), m->payloadLen));
    return 0;
  }
  mqtt_session_t *s_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

TEST(Ovra2Login, MessagesGoOutOnTheirTopicsAndOnlySentHeartBeatsCount) {
  LoginRig r;
  r.set_dev_info(kOwnTree);
  r.file(OVRA2_LOCATION_FILE, "N31,E121\n");

  // Without a session nothing goes out, and that is logged.
  mqtt_ovra2_heartBeat(&r.client);
  mqtt_ovra2_login(&r.client);
  // A heartbeat that could not be sent must not be counted. The message text is logged all the
  // same, as the check on "pub topic" shows.
  EXPECT_EQ(r.client.offlinecount.load(), 0);
  EXPECT_EQ(r.logged("send data error!!"), 2);
  EXPECT_EQ(r.logged(std::string("pub topic [ovra2/LcPost/") + kSn + "/HeartBeat] data:[{\"funcId\":\"HeartBeat\""), 1);

  vb::test::Broker broker;
  ASSERT_TRUE(broker.start());
  Listener listener(broker.port());
  // With LZ4 off the payload arrives as plain JSON, which the strict parser and the comparison
  // with the log line need.
  r.client.base_param.disable_lz4 = 1;
  r.client.session = mqtt_session_new("ovra2-login-client", &r.client);
  mqtt_session_set_address(r.client.session, "127.0.0.1", broker.port(), "", "");
  mqtt_session_set_opts(r.client.session, 0, 10);
  ASSERT_EQ(mqtt_session_start(r.client.session), 0);
  // Both are connected and the listener's subscription is in place once a
  // probe comes through.
  const std::string probe = std::string("ovra2/LcPost/") + kSn + "/probe";
  // The probe is published again on every round, because a message sent before the subscription is
  // in place is lost to the listener. Its topic lies below the same prefix, so the one
  // subscription covers it.
  ASSERT_TRUE(vb::test::eventually([&] {
    mqtt_session_publish(r.client.session, probe.c_str(), "p", 1);
    return listener.text_on(probe).has_value();
  }, std::chrono::seconds(10)));

  // Drops the two "send data error!!" lines of the calls without a session, which would spoil the
  // count of 0 below.
  r.log.clear();
  // Taken now rather than assumed to be 0, since the earlier calls had the same client. The
  // counter holds the next number to use, so Login carries first itself and the other two first +
  // 1 and first + 2.
  const uint32_t first = r.client.seq.load();
  mqtt_ovra2_login(&r.client);
  mqtt_ovra2_heartBeat(&r.client);
  mqtt_ovra2_devInfo(&r.client);
  // Three messages went out but only the heartbeat raises this counter.
  EXPECT_EQ(r.client.offlinecount.load(), 1);
  EXPECT_EQ(r.logged("send data error!!"), 0);

  const std::string base = std::string("ovra2/LcPost/") + kSn + "/";
  // DeviceInfo is sent last on the one session, so waiting for it is enough to have Login and
  // HeartBeat too.
  ASSERT_TRUE(vb::test::eventually([&] { return listener.text_on(base + "DeviceInfo").has_value(); }));
  struct Want {
    const char *func;
    uint32_t seq;
  };
  for (const Want &w : {Want{"Login", first}, Want{"HeartBeat", first + 1}, Want{"DeviceInfo", first + 2}}) {
    SCOPED_TRACE(w.func);
    const auto text = listener.text_on(base + w.func);
    ASSERT_TRUE(text.has_value());
    const vb::JsonPtr m = strict(*text);
    ASSERT_TRUE(m) << *text;
    EXPECT_EQ(text_of(m.get(), "funcId"), w.func);
    EXPECT_EQ(text_of(m.get(), "lcSN"), kSn);
    EXPECT_EQ(int_of(m.get(), "seq"), static_cast<int>(w.seq));
    ASSERT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(m.get(), "info")));
    // The logged text must equal the payload the broker delivered byte for byte, so the log can be
    // relied on to show what was sent.
    EXPECT_EQ(r.logged("pub topic [" + base + w.func + "] data:[" + *text + "]"), 1);
  }
  const vb::JsonPtr login = strict(*listener.text_on(base + "Login"));
  EXPECT_EQ(text_of(cJSON_GetObjectItemCaseSensitive(login.get(), "info"), "station"), "N31,E121\n");
  const vb::JsonPtr beat = strict(*listener.text_on(base + "HeartBeat"));
  EXPECT_EQ(int_of(cJSON_GetObjectItemCaseSensitive(beat.get(), "info"), "alarmCnt"), get_alarm_cnt());
  const vb::JsonPtr info = strict(*listener.text_on(base + "DeviceInfo"));
  EXPECT_EQ(classes_of(cJSON_GetObjectItemCaseSensitive(info.get(), "info")), "PCS:PCS1;CELL:CELL1;DIDO:DIDO1");
}

// ---- port status -------------------------------------------------------------------------------------

TEST(Ovra2NetString, ThePortStatusScriptsOutputInAMessageList) {
  LoginRig r;
  const std::string script = vb_path(OVRA2_PORT_STATUS_SCRIPT);
  vb::test::CommandServerOptions opts;
  opts.run_prefixes = {vb::shell_quote(script)};
  opts.run_root = r.root.dir();
  vb::test::CommandClient commands(opts, "ovra2-login-test");
  // Without a running command server get_net_string would give an empty list, the case of the next
  // test, and the failures here would point the wrong way.
  ASSERT_TRUE(commands.ready());

  // The frame "messages":[ takes 12 bytes, the closing bracket one and the terminator one, so 64 -
  // 14 = 50 remain. 48 f in quotes fill that exactly, and 49 are one too many.
  constexpr int kLen = 64;  // room for 50 bytes of output
  const std::string fits = "\"" + std::string(48, 'f') + "\"";
  const std::string too_long = "\"" + std::string(49, 'f') + "\"";
  struct Case {
    const char *what;
    std::string prints;
    std::string text;
    bool dropped;
  };
  // Output that doesn't fit is left out as a whole instead of being cut, because half an object
  // would make the surrounding message invalid JSON. The list is then empty and the loss is
  // logged.
  const std::vector<Case> cases = {
      {"one object", R"({"port":"eth0","link":"up"})", R"("messages":[{"port":"eth0","link":"up"}])", false},
      {"two objects and a line end", "{\"port\":\"eth0\"},{\"port\":\"eth1\"}\n",
       "\"messages\":[{\"port\":\"eth0\"},{\"port\":\"eth1\"}\n]", false},
      {"nothing", "", R"("messages":[])", false},
      {"exactly what fits", fits, "\"messages\":[" + fits + "]", false},
      {"one byte more", too_long, R"("messages":[])", true},
      {"far too much", "{\"x\":\"" + std::string(20000, 'y') + "\"}", R"("messages":[])", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // printf with '%s' passes the text on without adding a line end or interpreting backslashes
    // and percent signs. The text sits in single quotes, so a case must not contain one itself.
    spit(script, "#!/bin/sh\nprintf '%s' '" + c.prints + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    r.log.clear();
    // Sixteen extra bytes behind the announced length act as a guard; the loop below finds any
    // that were overwritten.
    std::vector<char> buf(kLen + 16, '#');
    EXPECT_EQ(get_net_string(buf.data(), kLen), buf.data());
    EXPECT_EQ(std::string(buf.data()), c.text);
    for (int i = kLen; i < kLen + 16; ++i) EXPECT_EQ(buf[static_cast<std::size_t>(i)], '#') << "written past at " << i;
    EXPECT_EQ(r.logged("do not fit in 64 bytes: left out"), c.dropped ? 1 : 0);
    EXPECT_TRUE(strict("{" + std::string(buf.data()) + "}")) << buf.data();
  }

  // The system object's buffer takes a long report whole.
  const std::string big = "{\"ports\":\"" + std::string(15000, 'p') + "\"}";
  spit(script, "#!/bin/sh\nprintf '%s' '" + big + "'\n");
  std::vector<char> buf(OVRA2_NET_STRING_MAX, '\0');
  // The report has 15012 bytes; with 13 for the frame and one for the terminator the length passed
  // here must be at least 15026. Lowering OVRA2_NET_STRING_MAX below that makes this check fail.
  get_net_string(buf.data(), OVRA2_NET_STRING_MAX - 2);
  EXPECT_EQ(std::string(buf.data()), "\"messages\":[" + big + "]");
}

TEST(Ovra2NetString, NoCommandServerGivesAnEmptyList) {
  LoginRig r;
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  // The empty list needs 14 bytes with its terminator and fits in 20. The byte at index 20 is the
  // first one the function may not touch.
  get_net_string(buf, 20);
  EXPECT_STREQ(buf, "\"messages\":[]");
  EXPECT_EQ(buf[20], '#');
  char tiny[8];
  std::memset(tiny, '#', sizeof tiny);
  // Four bytes can't even hold the empty list, so the result is an empty string and not the
  // beginning of one.
  get_net_string(tiny, 4);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(tiny[4], '#');
}

// ---- the network kind, from the real `ip` in a network namespace -----------------------------------

bool namespaces_work() {
  // Starts as a failure, so a machine where the command can't be run at all also counts as having
  // no namespaces. -r maps the caller to root in the new user namespace, which lets the tests set
  // up links without being root.
  int status = -1;
  vb::test::run_capture({"unshare", "-rn", "true"}, &status, true);
  return status == 0;
}

// A macro and not a function, because the skip and the return have to leave the test itself. The
// outer run starts the named test again inside a namespace and passes only if that run ends with
// 0. The name must match the test's "Suite.Name" exactly, or another selection of tests is run.
#define VB_INSIDE_A_NETWORK_NAMESPACE(test_name)                                                      \
  do {                                                                                                 \
    if (std::getenv(kInNamespace) == nullptr) {                                                        \
      if (!namespaces_work()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn fails)"; \
      ASSERT_EQ(vb::test::rerun_in_network_namespace(test_name, kInNamespace), 0);                     \
      return;                                                                                          \
    }                                                                                                  \
  } while (0)

// Four veth pairs in the namespace, each with a /24 of its own:
// eth0 10.1.0.1, usb0 10.1.1.1, emp1 10.1.2.1, wlan0 10.1.3.1.
void make_links() {
  const char *names[] = {"eth0", "usb0", "emp1", "wlan0"};
  for (int i = 0; i < 4; ++i) {
    const std::string peer = "peer" + std::to_string(i);
    const std::string addr = "10.1." + std::to_string(i) + ".1/24";
    // The order matters: a link has to exist before it can be raised or given an address. Both
    // ends are raised because a veth has no carrier while its peer is down. The /24 puts the
    // gateways ending in .2 on the link, without which the kernel refuses a route through them.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"link", "add", names[i], "type", "veth", "peer", "name", peer},
             {"link", "set", names[i], "up"},
             {"link", "set", peer, "up"},
             {"addr", "add", addr, "dev", names[i]}})
      ASSERT_EQ(vb::test::run_ip(args), 0) << args[0] << " " << args[1] << " " << args[2];
  }
}

// Replaces the default route: "" none, else "via <gateway> dev <iface>" or
// "dev <iface>" as words.
void default_route(const std::vector<std::string> &words) {
  // The result is ignored on purpose, since there may be no default route to delete, as on the
  // first case.
  vb::test::run_ip({"route", "del", "default"});
  if (words.empty()) return;
  std::vector<std::string> args = {"route", "add", "default"};
  args.insert(args.end(), words.begin(), words.end());
  ASSERT_EQ(vb::test::run_ip(args), 0);
}

TEST(Ovra2Network, KindOfTheDefaultRoute) {
  VB_INSIDE_A_NETWORK_NAMESPACE("Ovra2Network.KindOfTheDefaultRoute");
  ASSERT_NO_FATAL_FAILURE(make_links());
  struct Case {
    std::vector<std::string> route;
    int kind;
  };
  const std::vector<Case> cases = {
      {{}, -1},
      {{"via", "10.1.0.2", "dev", "eth0"}, 2},
      {{"via", "10.1.1.2", "dev", "usb0"}, 1},
      {{"via", "10.1.2.2", "dev", "emp1"}, 1},
      {{"via", "10.1.3.2", "dev", "wlan0"}, -1},
      // Without a gateway the fifth word is no interface ("default dev
      // eth0 scope link"): no known network.
      {{"dev", "eth0"}, -1},
      {{"via", "10.1.0.2", "dev", "eth0", "metric", "5"}, 2},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &w : c.route) shown += w + " ";
    SCOPED_TRACE(shown);
    // default_route uses ASSERT, which only leaves that function. This wrapper ends the test as
    // well, so a route that could not be set isn't taken for a wrong result.
    ASSERT_NO_FATAL_FAILURE(default_route(c.route));
    EXPECT_EQ(get_network_type(), c.kind);
  }
}

TEST(Ovra2Network, LoginAndHeartBeatFollowTheRoute) {
  VB_INSIDE_A_NETWORK_NAMESPACE("Ovra2Network.LoginAndHeartBeatFollowTheRoute");
  ASSERT_NO_FATAL_FAILURE(make_links());
  const std::string card = "89860012345678901234";
  struct Case {
    const char *what;
    std::vector<std::string> route;
    std::optional<std::string> signal, sim;
    int network, sign;
    std::string valid;
  };
  // On a wired route the signal is reported as 31 whatever the file says, and the card file isn't
  // used. Without a route the signal file still counts (17) but the card doesn't. Only the mobile
  // kind uses both, with 99 when the signal file is absent or empty.
  const std::vector<Case> cases = {
      {"wired", {"via", "10.1.0.2", "dev", "eth0"}, "17", "ICCID: " + card, 2, 31, ""},
      {"wired, no signal file", {"via", "10.1.0.2", "dev", "eth0"}, std::nullopt, std::nullopt, 2, 31, ""},
      {"mobile", {"via", "10.1.1.2", "dev", "usb0"}, "17\n", "ICCID: " + card + "\n", 1, 17, card},
      {"mobile, 22 digits", {"via", "10.1.1.2", "dev", "usb0"}, std::nullopt, "ICCID: " + card + "99", 1, 99, card},
      {"mobile, digits first", {"via", "10.1.1.2", "dev", "usb0"}, "", card, 1, 99, ""},
      {"mobile, no card file", {"via", "10.1.2.2", "dev", "emp1"}, "20", std::nullopt, 1, 20, ""},
      {"no route", {}, "17", "ICCID: " + card, -1, 17, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LoginRig r;
    ASSERT_NO_FATAL_FAILURE(default_route(c.route));
    if (c.signal) r.file(OVRA2_SIGNAL_FILE, *c.signal);
    if (c.sim) r.file(OVRA2_SIM_ICCID_FILE, *c.sim);
    const vb::JsonPtr login = strict("{" + vb::cloud::login_members(&r.client) + "}");
    ASSERT_TRUE(login);
    const cJSON *info = cJSON_GetObjectItemCaseSensitive(login.get(), "info");
    EXPECT_EQ(int_of(info, "network"), c.network);
    EXPECT_EQ(text_of(info, "validCard"), c.valid);
    // The card is asked for only on the mobile network, so a failure may be logged only there. The
    // modem file is read on every kind of network, which is why the next check expects its error
    // in each case.
    EXPECT_EQ(r.logged("get_vaild_4g_iccid failed"), c.network == 1 && c.valid.empty() ? 1 : 0);
    EXPECT_EQ(r.logged("get_4g_iccid failed"), 1) << "no modem file";
    const vb::JsonPtr beat = strict("{" + vb::cloud::heartbeat_members() + "}");
    ASSERT_TRUE(beat);
    const cJSON *b = cJSON_GetObjectItemCaseSensitive(beat.get(), "info");
    EXPECT_EQ(int_of(b, "sign"), c.sign);
    EXPECT_EQ(int_of(b, "alarmCnt"), get_alarm_cnt());
  }
}

}  // namespace
