// Finding the address of a DL/T 645 meter configured without one: the
// address texts and records, the configuration file of a device number, the
// rewrite of its "addr", and the discovery itself against the meter
// simulator on a pseudo-terminal linked as the board's serial port.
#include "meter/dlt645_discovery.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "meter/dlt_setup.h"
#include "meter/modbus_channel.h"
#include "modbus/peer_process.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/site_fixture.h"

namespace fs = std::filesystem;
using vb::test::slurp;
using vb::test::spit;
using vb::test::modbus::PeerProcess;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the six address bytes into a vector, so gtest can compare whole addresses and print them
// on a mismatch.
Bytes bytes_of(const uint8_t *p) { return Bytes(p, p + 6); }
// Two decimal digits go in a byte and the lowest pair comes first: 00 00 00 65 43 21 in reading
// order is kept as 21 43 65 00 00 00.
const Bytes kSimAddr = {0x21, 0x43, 0x65, 0x00, 0x00, 0x00};  // the simulator's 000000654321

// ---- texts and records -----------------------------------------------------------

TEST(Dlt645AddrText, DigitsRecordsAndTheirLimits) {
  // The last row pins down that a nibble becomes '0' plus its value without any range check: 0xF9
  // in the top byte gives '?' (0 + 15) and '9', 0x0A in the lowest gives '0' and ':' (0 + 10).
  struct ToText {
    Bytes addr;
    const char *text;
  } to_text[] = {
      {{0x21, 0x43, 0x65, 0x00, 0x00, 0x00}, "000000654321"},
      {{0x34, 0x00, 0x00, 0x00, 0x00, 0x12}, "120000000034"},
      {{0x0A, 0x00, 0x00, 0x00, 0x00, 0xF9}, "?9000000000:"},  // nibbles above 9
  };
  for (const ToText &c : to_text) {
    SCOPED_TRACE(c.text);
    char out[16];
    // The filling leaves no stray zero in the buffer, so the text compares equal only if the
    // conversion writes its own NUL. The size passed below is 13: 12 digits and that NUL.
    std::memset(out, 'x', sizeof out);
    dlt645_bcd_addr_to_string(c.addr.data(), out, 13);
    EXPECT_STREQ(out, c.text);
    // The expected validity comes from the text itself: the first two rows start with 12 decimal
    // digits and are valid, the third starts with '?' and counts 0. Converting such a record
    // succeeds; rejecting it is left to the validity check.
    EXPECT_EQ(dlt645_addr_string_is_valid(out), std::strspn(c.text, "0123456789") == 12 ? 1 : 0);
  }
  char small[13];
  std::memset(small, 'x', sizeof small);
  // A refused conversion must not touch the buffer at all, not even to end it with a NUL. That is
  // why the comparison below takes the full 13 bytes by length instead of reading a C string.
  dlt645_bcd_addr_to_string(kSimAddr.data(), small, 12);  // no room for the NUL
  dlt645_bcd_addr_to_string(nullptr, small, sizeof small);
  EXPECT_EQ(std::string(small, sizeof small), std::string(13, 'x'));
  // The return value is not there to check; coming back from a null destination without a crash is
  // the test.
  dlt645_bcd_addr_to_string(kSimAddr.data(), nullptr, 13);

  // The record column has three meanings: 12 hexadecimal digits are the expected bytes, an empty
  // text means no record may be created, and a null pointer skips the record check for that row.
  struct Text {
    const char *text;
    int valid;
    const char *record;  // hexadecimal bytes 0..5, "" for none
  } texts[] = {
      {"000000654321", 1, "214365000000"},
      {"120000000034", 1, "340000000012"},
      {"00000065432", 0, ""},    // 11 characters
      {"0000006543210", 0, ""},  // 13
      {"00000065432a", 0, nullptr},
      {"", 0, ""},
  };
  for (const Text &c : texts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dlt645_addr_string_is_valid(c.text), c.valid);
    if (c.record == nullptr) continue;  // what a 12-character non-decimal text gives is not checked here
    std::unique_ptr<dlt645_dev_attr> rec = create_dlt645_dev_attr_local(c.text);
    if (c.record[0] == '\0') {
      EXPECT_EQ(rec, nullptr);
      continue;
    }
    ASSERT_NE(rec, nullptr);
    char hex[13];
    // Each call writes two digits and a NUL at offset 2 * i, and the next call overwrites that
    // NUL. The last one lands at index 12, which is why hex has 13 bytes.
    for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", rec->bcd_addr[i]);
    EXPECT_STREQ(hex, c.record);
  }
  EXPECT_EQ(dlt645_addr_string_is_valid(nullptr), 0);
  EXPECT_EQ(create_dlt645_dev_attr_local(nullptr), nullptr);
  EXPECT_EQ(dlt645_channel_needs_auto_addr(nullptr), 0);
}

// ---- the configuration file of a device number ---------------------------------------

TEST(Dlt645CfgPath, DeviceNumbersToFilesAndNumbers) {
  // Must be alive before the first call, since the expected paths are built from this root and the
  // resolved ones have to lie under it.
  vb::test::TempRoot root;
  struct Case {
    const char *no;
    int ret;
    const char *file;  // under the root
    const char *cfg_no;
  } cases[] = {
      {"meter1", 0, "/app/config/device_config.json", "meter1"},
      {"lc3.meter1", 0, "/app/config/lc_devs/lc3/device_config.json", "meter1"},
      {"lc3.a.b", 0, "/app/config/lc_devs/lc3/device_config.json", "a.b"},  // split at the first point
      {".meter1", -1, nullptr, nullptr},
      {"lc3.", -1, nullptr, nullptr},
      {"../x.m", -1, nullptr, nullptr},
      {"a/b.m", -1, nullptr, nullptr},  // the member part would leave lc_devs
      {nullptr, -1, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.no ? c.no : "(null)");
    char path[256] = {};
    char cfg_no[32] = {};
    ASSERT_EQ(dlt645_resolve_dev_cfg_path(c.no, path, sizeof path, cfg_no, sizeof cfg_no), c.ret);
    // The refused rows carry null pointers for the file and the number, so they must not reach the
    // comparisons below.
    if (c.ret != 0) continue;
    EXPECT_EQ(std::string(path), root.path(c.file));
    EXPECT_STREQ(cfg_no, c.cfg_no);
  }

  char path[256];
  char cfg_no[32];
  EXPECT_EQ(dlt645_resolve_dev_cfg_path("meter1", path, sizeof path, nullptr, 32), -1);
  EXPECT_EQ(dlt645_resolve_dev_cfg_path("meter1", nullptr, 256, cfg_no, sizeof cfg_no), -1);
  // The smallest path buffer that works, counting the NUL. Exactly this size must pass and one
  // byte less must be refused rather than give a cut path.
  const std::size_t need = root.path("/app/config/device_config.json").size() + 1;
  EXPECT_EQ(dlt645_resolve_dev_cfg_path("meter1", path, need, cfg_no, sizeof cfg_no), 0);
  EXPECT_EQ(dlt645_resolve_dev_cfg_path("meter1", path, need - 1, cfg_no, sizeof cfg_no), -1);
  // The same limit for the number: "meter1" has 6 characters, so 7 bytes hold it with its NUL and
  // 6 do not.
  EXPECT_EQ(dlt645_resolve_dev_cfg_path("lc3.meter1", path, sizeof path, cfg_no, 7), 0);
  EXPECT_EQ(dlt645_resolve_dev_cfg_path("lc3.meter1", path, sizeof path, cfg_no, 6), -1);
}

// ---- rewriting "addr" ----------------------------------------------------------------

// What a file is: its bytes and its inode (a replacement gets a new one).
struct FileState {
  std::string bytes;
  ino_t inode = 0;
  // Both members count. Equal states therefore mean that the file was neither edited in place nor
  // replaced by a copy with the same bytes, which a comparison of the text alone would miss.
  bool operator==(const FileState &) const = default;
  friend void PrintTo(const FileState &f, std::ostream *os) {
    *os << "inode " << f.inode << ", " << f.bytes.size() << " bytes";
  }
};
FileState state_of(const std::string &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {slurp(path), st.st_ino};
}

// Each oddity serves a case below: a comment line that plain JSON does not allow, M1 in two
// classes, keys spelled "Addr" and "No", an entry without an address, and a "no" that is a number.
// The tests address entries by class and position, so new ones belong at the end of a list.
const char kCfg[] = R"({
  // the site's meters
  "dev_class": [
    {"type": "METER", "devs": [
      {"no": "M1", "Addr": "", "name": "first"},
      {"no": "M2", "addr": "000000000002"},
      {"No": "M3", "addr": "000000000003"},
      {"no": "M4", "name": "without addr"},
      {"no": 5, "addr": ""}]},
    {"type": "GRID", "devs": [
      {"no": "M1", "addr": "second M1"}]}]
})";

class CfgFile : public ::testing::Test {
 protected:
  // The tests count lines of the program log, so the level is set here instead of being taken from
  // whatever ran before. It is a global, hence the destructor puts the old value back.
  CfgFile() : path_(root_.path("/app/config/device_config.json")) {
    g_proto_log_level = LOG_NOTICE;
    spit(path_, kCfg);
  }
  ~CfgFile() override { g_proto_log_level = saved_level_; }
  // The value of key of device entry index of class cls, "" when missing.
  std::string entry_text(const std::string &text, int cls, int index, const char *key) const {
    // The parsed tree lives only until this function returns, so the text is handed out as a
    // std::string copy. The lookups pass a null on when a step finds nothing, which ends in "".
    // They respect case, which lets the tests tell "Addr" from "addr".
    vb::JsonPtr j(cJSON_Parse(text.c_str()));
    const cJSON *devs = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "dev_class"), cls), "devs");
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(devs, index), key));
    return s ? s : "";
  }
  // The lock file lies beside the configuration file, under its name with a leading point and
  // ".lock" added. Its absence shows that a call returned before it began to write.
  bool lock_file_made() const { return fs::exists(root_.path("/app/config/.device_config.json.lock")); }

  // Declaration order matters here: the level is saved before the constructor body changes it, and
  // root_ must exist before path_ is built from it.
  int saved_level_ = g_proto_log_level;
  vb::test::TempRoot root_;
  std::string path_;
  vb::LogCapture cap_;
};

TEST_F(CfgFile, RewritesTheFirstEntryOfTheNumberAndKeepsTheRest) {
  ASSERT_EQ(update_dev_addr_in_cfg_file(path_.c_str(), "M1", "000000654321"), 0);
  const std::string now = slurp(path_);
  EXPECT_EQ(entry_text(now, 0, 0, "Addr"), "000000654321") << "the key keeps its case";
  EXPECT_EQ(entry_text(now, 0, 0, "name"), "first");
  EXPECT_EQ(entry_text(now, 1, 0, "addr"), "second M1") << "only the first entry of the number";
  EXPECT_EQ(entry_text(now, 0, 1, "addr"), "000000000002");
  EXPECT_EQ(now.find("the site's meters"), std::string::npos) << "written as plain JSON";

  // This call reads the file the first one wrote, so it also shows that the rewritten text can be
  // read and changed again.
  ASSERT_EQ(update_dev_addr_in_cfg_file(path_.c_str(), "M3", "000000654321"), 0) << "\"no\" in any case";
  EXPECT_EQ(entry_text(slurp(path_), 0, 2, "addr"), "000000654321");
  EXPECT_EQ(entry_text(slurp(path_), 0, 2, "No"), "M3");
}

TEST_F(CfgFile, LeavesTheFileAloneWhenNothingIsToChange) {
  // One state taken before the five calls and compared once after them, so a write by any of them
  // shows up. Nothing to change is a success (0), whether the address is already there or the
  // entry has no "addr"; a number that is not found is -1.
  const FileState before = state_of(path_);
  EXPECT_EQ(update_dev_addr_in_cfg_file(path_.c_str(), "M2", "000000000002"), 0) << "holds it already";
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "cfg holds addr already"), 1);
  EXPECT_EQ(update_dev_addr_in_cfg_file(path_.c_str(), "M4", "000000654321"), 0) << "an entry without addr";
  EXPECT_EQ(update_dev_addr_in_cfg_file(path_.c_str(), "M9", "000000654321"), -1) << "no such device";
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "dev not found in cfg"), 1);
  EXPECT_EQ(update_dev_addr_in_cfg_file(path_.c_str(), "5", "000000654321"), -1) << "a number is no \"no\"";
  EXPECT_EQ(state_of(path_), before);
  EXPECT_FALSE(lock_file_made()) << "never written";
}

TEST_F(CfgFile, UnreadableNotJsonAndAFailedReplace) {
  // The three failures have their own codes: -1 for a file that cannot be read, -2 for text that
  // does not parse, -4 for a replacement that fails. In the last two the old content must survive.
  EXPECT_EQ(update_dev_addr_in_cfg_file(root_.path("/app/config/none.json").c_str(), "M1", "000000654321"), -1);
  const std::string bad = root_.path("/app/config/bad.json");
  spit(bad, "{\"dev_class\": [");
  EXPECT_EQ(update_dev_addr_in_cfg_file(bad.c_str(), "M1", "000000654321"), -2);
  EXPECT_EQ(slurp(bad), "{\"dev_class\": [");

  // The tests run as root, whom no mode bit stops: the writer's lock file is
  // made a folder instead, so the replacement cannot start.
  fs::create_directories(root_.path("/app/config/.device_config.json.lock"));
  const FileState before = state_of(path_);
  EXPECT_EQ(update_dev_addr_in_cfg_file(path_.c_str(), "M1", "000000654321"), -4);
  EXPECT_EQ(state_of(path_), before);
}

// ---- discovery against the meter simulator -------------------------------------------

const char kMeterTpl[] = R"({"info":{"protocol":["dlt645_2007"],"model":"DDSU","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":1000,"prot":["0x02010100","unsigned",1,2]}],
  "read_reg":[{"tag":"Ua","type":"float","scale":1,"prot":["0x02010100",0]}]})";

// The simulator on a pseudo-terminal that is the board's serial port
// RS485_<n> under a short root (the device path must fit 29 characters), a
// scratch site loaded inside that root, and the channel's transport open.
// The tag database outlives the site, so every test names its own port,
// template and device numbers.
class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    g_proto_log_level = LOG_DEBUG;
    // A writable array because mkdtemp puts the final name into it. The name has 13 characters and
    // "/dev/ttytqx10" another 13, so the device path comes to 26 and stays within the 29 allowed.
    char tmpl[] = "/tmp/vbXXXXXX";
    root_ = mkdtemp(tmpl);
    root_env_ = std::make_unique<vb::test::ScopedEnv>("VANTOR_ROOT", root_.c_str());
  }
  ~Discovery() override {
    // The handle is closed while the site and the simulator still exist, since members are
    // destroyed after this body. It is null when start() gave up early.
    if (hd_ != nullptr) dlt645_proto_deinit(hd_);
    g_proto_log_level = saved_level_;
    fs::remove_all(root_);
  }

  // Loads config (also written as the main configuration file) on port n
  // with template tpl and opens the channel; false when something is missing.
  bool start(int n, const std::string &tpl, const std::string &config) {
    // The simulator reports its pseudo-terminal in the ready line, so this wait has to come before
    // the link can be made. The port, template and device files then follow before the site is
    // loaded, and the channel must be found before its transport is opened.
    const std::string line = line_of_meter();
    if (line.empty()) return false;
    const std::string port = "RS485_" + std::to_string(n);
    spit(root_ + "/app/config/port_config.json", R"({"dev_cfg":{"uart":{"attr":[{"name":")" + port +
                                                     R"(","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
    fs::create_directories(root_ + "/dev");
    fs::create_symlink(line, root_ + "/dev/ttytqx" + std::to_string(n));
    spit(root_ + "/app/template/" + tpl, kMeterTpl);
    spit(root_ + "/app/config/device_config.json", config);
    meter_register_channel_functions();
    site_.load(config);
    chan_ = site_.channel(port);
    if (chan_ == nullptr) return false;
    dlt645_proto_t p{dlt645_proto_t::DLT645_UART, port, 0};
    hd_ = dlt645_proto_init(&p, DLT645_2007);
    if (hd_ == nullptr) return false;
    dlt645_set_time(hd_, 1000, 50);
    return true;
  }
  std::string line_of_meter() {
    const std::string ready = meter_.wait_line("ready ");
    const std::size_t at = ready.find("\"pty\": \"");
    // The searched key text, with its quotes, colon and space, is 8 characters long. The path
    // starts right after it and runs to the next quote.
    return at == std::string::npos ? "" : ready.substr(at + 8, ready.find('"', at + 8) - at - 8);
  }

  int probes() const { return site_.program("dlt645 auto_addr probing (broadcast)"); }
  // Program-log lines of that level holding needle.
  int at_level(int level, const std::string &needle) const {
    int n = 0;
    // A syslog priority keeps the level in its low three bits and the facility above them: 13
    // (user, notice) & 7 = 5, which is LOG_NOTICE.
    for (const vb::LogLine &l : site_.cap.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & 7) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  Bytes record(const std::string &no) const {
    uint8_t a[6];
    vb::meter::dlt645_addr_copy(site_.device(no), a);
    return bytes_of(a);
  }
  std::string file(const std::string &rel) const { return root_ + rel; }

  int saved_level_ = g_proto_log_level;
  // Declared before root_env_, so the site sets up its own root first and the constructor body
  // then overrides it. On the way out root_env_ is destroyed before the site.
  vb::test::Site site_;  // its own root gives way to the short one
  std::string root_;
  std::unique_ptr<vb::test::ScopedEnv> root_env_;
  vb::test::ScopedEnv board_{"VANTOR_BOARD_NAME", "TARQVEX_RK3568"};
  PeerProcess meter_{{"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/dlt645_sim.py", "--addr",
                      "000000654321", "--pty"}};
  channel_t *chan_ = nullptr;
  dlt645_hd_t *hd_ = nullptr;
};

std::string meter_entry(const std::string &no, int port, const std::string &tpl, const std::string &addr) {
  return vb::test::dev_entry(no, "RS485_" + std::to_string(port), "dlt645_2007", tpl, ",\"addr\":\"" + addr + "\"");
}

// The "addr" of the entry numbered no in a configuration text; "?" when absent.
std::string addr_in(const std::string &text, const std::string &no) {
  vb::JsonPtr j(cJSON_Parse(text.c_str()));
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, cJSON_GetObjectItemCaseSensitive(j.get(), "dev_class")) {
    const cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(cls, "devs")) {
      // Unlike entry_text, these lookups ignore the case of the keys, and the search covers each
      // class in turn, stopping at the first entry with the number.
      const char *dev_no = cJSON_GetStringValue(cJSON_GetObjectItem(dev, "no"));
      if (dev_no != nullptr && no == dev_no) {
        const char *a = cJSON_GetStringValue(cJSON_GetObjectItem(dev, "addr"));
        return a ? a : "?";
      }
    }
  }
  return "?";
}

TEST_F(Discovery, OneMeterGivesEveryUnconfiguredDeviceItsAddressOnce) {
  // DA3 has an address text, but "1234" is not 12 digits, so it counts as unconfigured like the
  // two empty ones. Only DA4 may keep what it has.
  const std::string config = vb::test::one_class(
      "METER", {meter_entry("DA1", 10, "da.json", ""), meter_entry("DA2", 10, "da.json", ""),
                meter_entry("DA3", 10, "da.json", "1234"), meter_entry("DA4", 10, "da.json", "000000000777")});
  ASSERT_TRUE(start(10, "da.json", config));
  const void *record_before = site_.device("DA1")->proto_ptr;
  ASSERT_NE(record_before, nullptr);

  // The reset marks which devices already hold a usable address, so it has to run before the
  // question and the discovery: DA4 becomes synced, and the channel still needs a search because
  // of the other three.
  vb::meter::dlt645_reset_synced(chan_);
  EXPECT_EQ(dlt645_channel_needs_auto_addr(chan_), 1);
  EXPECT_EQ(site_.device("DA4")->dlt645_bus_addr_synced, 1) << "a configured address counts as found";
  EXPECT_EQ(dlt645_try_auto_discover_addr(hd_, chan_), 0);

  EXPECT_EQ(probes(), 3) << "the configured meter is not probed";
  for (const char *no : {"DA1", "DA2", "DA3"}) {
    SCOPED_TRACE(no);
    const device_t *dev = site_.device(no);
    EXPECT_EQ(dev->dlt645_bus_addr_synced, 1);
    EXPECT_STREQ(dev->addr, "000000654321");
    EXPECT_EQ(record(no), kSimAddr);
    EXPECT_EQ(at_level(LOG_NOTICE, std::string("cfg update ret=0, dev=") + no), 1);
  }
  EXPECT_EQ(site_.device("DA1")->proto_ptr, record_before) << "the record a reader may hold is changed in place";
  EXPECT_STREQ(site_.device("DA4")->addr, "000000000777");
  EXPECT_EQ(record("DA4"), (Bytes{0x77, 0x07, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(dlt645_channel_needs_auto_addr(chan_), 0);

  const std::string cfg = file("/app/config/device_config.json");
  const std::string written = slurp(cfg);
  for (const char *no : {"DA1", "DA2", "DA3"}) EXPECT_EQ(addr_in(written, no), "000000654321") << no;
  EXPECT_EQ(addr_in(written, "DA4"), "000000000777");
  EXPECT_EQ(site_.program("write cfg success"), 3);

  // The next call of the channel: every device holds an address now.
  const FileState after_first = state_of(cfg);
  // The reset now finds the discovered addresses in the devices and counts them as configured, so
  // a second round neither probes nor rewrites the file; the same inode proves the latter.
  vb::meter::dlt645_reset_synced(chan_);
  EXPECT_EQ(dlt645_channel_needs_auto_addr(chan_), 0);
  EXPECT_EQ(dlt645_try_auto_discover_addr(hd_, chan_), 0);
  EXPECT_EQ(probes(), 3) << "nothing probed again";
  EXPECT_EQ(state_of(cfg), after_first);
}

TEST_F(Discovery, AMembersDeviceWritesTheMembersFile) {
  const std::string config = vb::test::one_class(
      "METER", {meter_entry("lc3.DB1", 11, "db.json", ""), meter_entry("lc9.DB2", 11, "db.json", "")});
  // The member's file names its device without the member part; the main
  // file holds neither, and member lc9 has no file.
  const std::string member_file = file("/app/config/lc_devs/lc3/device_config.json");
  spit(member_file, vb::test::one_class("METER", {meter_entry("DB1", 11, "db.json", "")}));
  ASSERT_TRUE(start(11, "db.json", config));
  const FileState main_before = state_of(file("/app/config/device_config.json"));

  vb::meter::dlt645_reset_synced(chan_);
  // The result is 0 although the address of lc9.DB2 cannot be stored: a failed file update is
  // logged as a warning and does not fail the discovery.
  EXPECT_EQ(dlt645_try_auto_discover_addr(hd_, chan_), 0);

  EXPECT_EQ(addr_in(slurp(member_file), "DB1"), "000000654321");
  EXPECT_EQ(state_of(file("/app/config/device_config.json")), main_before);
  EXPECT_EQ(at_level(LOG_NOTICE, "cfg update ret=0, dev=lc3.DB1"), 1);
  EXPECT_EQ(at_level(LOG_WARNING, "cfg update ret=-1, dev=lc9.DB2"), 1);
  EXPECT_EQ(site_.device("lc9.DB2")->dlt645_bus_addr_synced, 1) << "the address is used though not recorded";
  EXPECT_EQ(record("lc9.DB2"), kSimAddr);
  EXPECT_FALSE(fs::exists(file("/app/config/lc_devs/lc9")));
}

TEST_F(Discovery, ADeviceWithoutRecordGetsOne) {
  ASSERT_TRUE(start(12, "dc.json", vb::test::one_class("METER", {meter_entry("DC1", 12, "dc.json", "")})));
  // A channel and a device built by hand, outside the loaded site. The search goes over the
  // transport that start() opened, while the devices come from the channel passed in.
  channel_t chan;
  std::snprintf(chan.channel, sizeof chan.channel, "%s", "bare");
  device_t dev;
  std::snprintf(dev.no, sizeof dev.no, "%s", "DC_BARE");
  // The link is needed both ways: the device points to its channel and the channel lists the
  // device.
  dev.chan_ptr = &chan;
  ASSERT_TRUE(chan.devs.push_back(&dev));
  vb::meter::dlt645_reset_synced(&chan);
  EXPECT_EQ(dev.dlt645_bus_addr_synced, 0);
  EXPECT_EQ(dlt645_try_auto_discover_addr(hd_, &chan), 0);
  ASSERT_NE(dev.proto_ptr, nullptr);
  uint8_t a[6];
  vb::meter::dlt645_addr_copy(&dev, a);
  EXPECT_EQ(bytes_of(a), kSimAddr);
  EXPECT_STREQ(dev.addr, "000000654321");
  // The number has no point, so it is looked up in the main configuration file, which holds only
  // DC1. The address stays in memory and the update reports -1.
  EXPECT_EQ(at_level(LOG_WARNING, "cfg update ret=-1, dev=DC_BARE"), 1) << "not in the configuration";
}

}  // namespace
