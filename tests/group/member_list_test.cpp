// The controller's own entry of the member list and the check for virtual
// local controllers in a list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/log_guard.h"
#include "group/member_list.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/test_support.h"

namespace {

// The list's entries, each printed unformatted with its keys in order;
// "not JSON" for a text that does not parse.
std::string devices(const std::string &text) {
  // The text is parsed and printed again, so tabs and line breaks in the file do not matter to a
  // comparison, while the order of entries and of keys still does.
  vb::JsonPtr root(cJSON_Parse(text.c_str()));
  if (!root) return "not JSON: " + text;
  vb::JsonText out(cJSON_PrintUnformatted(cJSON_GetObjectItem(root.get(), "devices")));
  // A root without "devices" gives a null item, which cJSON prints as null, so the caller sees "no
  // devices" in the failed comparison instead of a null string.
  return out ? out.get() : "no devices";
}

// Settings of the controller the list speaks of, restored afterwards.
class Identity {
 public:
  // The old values are copied into strings before set() runs, because set() overwrites the same
  // global buffers in place and a kept pointer would then show the new text.
  Identity(const char *net_node, const char *sn, const char *name) {
    pcs_ctrl_var_t *var = get_pcs_ctrl_var();
    saved_node_ = var->net_node;
    saved_sn_ = var->sn_str;
    saved_name_ = get_cabinet_info()->name;
    set(net_node, sn, name);
  }
  ~Identity() { set(saved_node_.c_str(), saved_sn_.c_str(), saved_name_.c_str()); }
  // A copy would write the saved settings back when it is destroyed, while the test still relies
  // on the new ones.
  Identity(const Identity &) = delete;
  Identity &operator=(const Identity &) = delete;

 private:
  static void set(const char *net_node, const char *sn, const char *name) {
    pcs_ctrl_var_t *var = get_pcs_ctrl_var();
    std::snprintf(var->net_node, sizeof var->net_node, "%s", net_node);
    std::snprintf(var->sn_str, sizeof var->sn_str, "%s", sn);
    // The lock covers only the cabinet name; net_node and sn_str are written before it is taken.
    // snprintf cuts a text that is too long for its buffer and always terminates it.
    std::lock_guard lk(cabinet_info_lock());
    std::snprintf(get_cabinet_info()->name, sizeof get_cabinet_info()->name, "%s", name);
  }
  std::string saved_node_, saved_sn_, saved_name_;
};

// An IPv4 address of an interface other than the loopback, or "".
std::string some_interface(std::string *address) {
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string name;
  for (const ifaddrs *a = all; a != nullptr && name.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
    // Names of up to 15 characters are taken. With a longer one, name stays empty and the loop
    // goes on to the next interface, so name and address are always set together.
    if (std::string(a->ifa_name).size() < 16) {
      name = a->ifa_name;
      *address = text;
    }
  }
  // The list can be freed here because both the name and the address text have been copied out of
  // it.
  freeifaddrs(all);
  return name;
}

class MemberList : public ::testing::Test {
 protected:
  // Members are built before this body runs, so levels_ already exists when the global log level
  // is changed. Likewise root_ must stay declared ahead of path_, which is computed from it.
  MemberList() { g_ems_log_level = LOG_DEBUG; }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::TempRoot root_;
  const std::string path_ = root_.path("/app/config/ems_lc_list.json");
};

// The expected entry is compared as text, so its key order counts: disabled, ipaddr, name, no, sn,
// type. Its "disabled" is the string "0", while the entries below carry a number.
constexpr const char *kOwn = R"({"disabled":"0","ipaddr":"127.0.0.1","name":"Cab A","no":"LC","sn":"SN123","type":"vlc"})";
constexpr const char *kB1 = R"({"no":"B1","name":"Cab1","type":"lc","ipaddr":"10.0.0.2","disabled":0})";
constexpr const char *kE1 = R"({"no":"E1","name":"Slave","type":"ems","ipaddr":"10.0.0.3","disabled":1})";

TEST_F(MemberList, OwnEntryFollowsTheCabinet) {
  // No interface is expected to have this name, which is why each address in the rows below comes
  // out as 127.0.0.1.
  Identity me("nosuchif0", "SN123", "Cab A");
  const std::string b1 = kB1, e1 = kE1, own = kOwn;
  struct Row {
    const char *what;
    int status;
    std::string before;  // the "devices" array
    std::string after;   // "" unchanged: the file is not rewritten
  };
  // The own entry is the one whose "no" is "LC", whatever its type. Status 1 creates it at the
  // front, 0 removes the first match, and 2 only updates what is there. Updating sets ipaddr, sn
  // and name: {"no":"LC","type":"lc"} gains these three at its end, while a "disabled" of 1 is
  // kept. With each status, every entry of type vlc also gets the current address, even one that
  // had none, and B1 of type lc keeps 10.0.0.2.
  const Row rows[] = {
      {"en_lc 1 adds the entry first", 1, "[" + b1 + "," + e1 + "]", "[" + own + "," + b1 + "," + e1 + "]"},
      {"en_lc 1 adds to an empty list", 1, "[]", "[" + own + "]"},
      {"en_lc 0 removes the entry", 0, "[" + b1 + "," + own + "," + e1 + "]", "[" + b1 + "," + e1 + "]"},
      {"en_lc 0 removes only the first", 0,
       "[" + own + R"(,{"no":"LC","type":"lc","ipaddr":"127.0.0.1"}])", R"([{"no":"LC","type":"lc","ipaddr":"127.0.0.1"}])"},
      {"en_lc 0 without the entry", 0, "[" + b1 + "]", ""},
      {"stale entry brought up to date, other keys kept", 1,
       R"([{"no":"LC","type":"vlc","ipaddr":"10.9.9.9","sn":"OLD","name":"Old","disabled":1}])",
       R"([{"no":"LC","type":"vlc","ipaddr":"127.0.0.1","sn":"SN123","name":"Cab A","disabled":1}])"},
      {"missing keys added", 2, R"([{"no":"LC","type":"lc"}])",
       R"([{"no":"LC","type":"lc","ipaddr":"127.0.0.1","sn":"SN123","name":"Cab A"}])"},
      {"up-to-date entry is not rewritten", 1, "[" + own + "," + b1 + "]", ""},
      {"other status creates nothing but moves every vlc", 2,
       R"([{"no":"V2","type":"vlc","ipaddr":"10.1.1.1"},{"no":"V3","type":"vlc"},)" + b1 + "]",
       R"([{"no":"V2","type":"vlc","ipaddr":"127.0.0.1"},{"no":"V3","type":"vlc","ipaddr":"127.0.0.1"},)" + b1 +
           "]"},
      {"vlc entries move after the removal too", 0, "[" + own + R"(,{"no":"V2","type":"vlc","ipaddr":"1.2.3.4"}])",
       R"([{"no":"V2","type":"vlc","ipaddr":"127.0.0.1"}])"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = "{\"devices\":" + row.before + ",\"extra\":true}";
    vb::test::spit(path_, before);
    EXPECT_EQ(update_device_list(row.status), 0);
    const std::string text = vb::test::slurp(path_);
    // The input is written without whitespace and a rewrite is formatted, so comparing the whole
    // text also catches a rewrite that changes no value.
    if (row.after.empty()) {
      EXPECT_EQ(text, before);
    } else {
      EXPECT_EQ(devices(text), row.after);
      EXPECT_NE(text.find("\"extra\":\ttrue"), std::string::npos) << text;  // formatted, other keys kept
    }
  }
}

TEST_F(MemberList, OutsideTheGroupTheListIsEmptied) {
  Identity me("nosuchif0", "SN123", "Cab A");
  // The empty string stands for no file, and it must stay first: the call creates the file, so
  // from then on one exists. Even a text that does not parse is replaced by an empty list.
  for (const char *before : {"", "{\"devices\":[{\"no\":\"LC\",\"type\":\"vlc\"}]}", "not json"}) {
    SCOPED_TRACE(before);
    if (*before != '\0') vb::test::spit(path_, before);
    EXPECT_EQ(update_device_list(-1), 0);
    EXPECT_EQ(devices(vb::test::slurp(path_)), "[]");
  }
}

TEST_F(MemberList, BadListsAreReportedAndLeftAlone) {
  Identity me("nosuchif0", "SN123", "Cab A");
  struct Row {
    const char *content;  // nullptr: no file
    int rc;
    std::string error;
  };
  const Row rows[] = {
      {nullptr, -1, "文件不存在: " + path_},
      {"{\"devices\": [", -3, "is not JSON"},
      {"{\"devices\": {\"no\": \"LC\"}}", -4, "has no \"devices\" array"},
      {"{\"members\": []}", -4, "has no \"devices\" array"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.error);
    std::remove(path_.c_str());
    if (row.content != nullptr) vb::test::spit(path_, row.content);
    // The last two rows expect the same message, so without clearing the log the second of them
    // would count 2.
    log_.clear();
    EXPECT_EQ(update_device_list(1), row.rc);
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, row.error), 1);
    if (row.content != nullptr)
      EXPECT_EQ(vb::test::slurp(path_), row.content);
    else
      EXPECT_FALSE(vb::test::exists(path_));
  }
}

TEST_F(MemberList, TheAddressIsThatOfTheConfiguredInterface) {
  std::string address;
  const std::string name = some_interface(&address);
  if (name.empty()) GTEST_SKIP() << "no interface with an IPv4 address besides the loopback";
  Identity me(name.c_str(), "SN123", "Cab A");
  vb::test::spit(path_, "{\"devices\":[]}");
  EXPECT_EQ(update_device_list(1), 0);
  const std::string want = std::string(kOwn).replace(std::string(kOwn).find("127.0.0.1"), 9, address);
  EXPECT_EQ(devices(vb::test::slurp(path_)), "[" + want + "]");
}

TEST_F(MemberList, VirtualLocalControllersInAList) {
  struct Row {
    const char *content;  // nullptr: no file
    int rc;
    const char *error;    // "" none
  };
  // The type must be exactly the string "vlc": the number 1 and "VLC" both give 0. In the first
  // row the match is the second entry, so the search has to go past B1.
  const Row rows[] = {
      {R"({"devices":[{"no":"B1","type":"lc"},{"no":"LC","type":"vlc"}]})", 1, ""},
      {R"({"devices":[{"no":"B1","type":"lc"},{"no":"E1","type":"ems"}]})", 0, ""},
      {R"({"devices":[{"no":"LC","type":1}]})", 0, ""},
      {R"({"devices":[{"no":"LC","type":"VLC"}]})", 0, ""},
      {R"({"devices":[]})", 0, ""},
      {nullptr, -1, "Failed to read JSON file: "},
      {"{\"devices\":", -2, "Failed to parse JSON file: "},
      {R"({"members":[]})", -3, "Invalid JSON structure: 'devices' not found or not an array"},
      {R"({"devices":{"type":"vlc"}})", -3, "Invalid JSON structure: 'devices' not found or not an array"},
  };
  const std::string path = root_.path("/list.json");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.content ? row.content : "no file");
    std::remove(path.c_str());
    if (row.content != nullptr) vb::test::spit(path, row.content);
    log_.clear();
    EXPECT_EQ(get_en_lc_to_lc_list(path.c_str()), row.rc);
    if (*row.error != '\0') {
      // The messages for -1 and -2 end with the path of the file, the one for -3 does not name it.
      const std::string text = std::string(row.error) + (row.rc == -3 ? "" : path);
      EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, text), 1) << text;
    }
  }
}

}  // namespace
