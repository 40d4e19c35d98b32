// The group member list reader and its refusal of member
// numbers that would leave the members' folder.
#include "settings/lc_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/settings_fixture.h"
#include "support/test_support.h"

using vb::test::spit;
using vb::test::TempRoot;

namespace {

// The list in force is shared by the whole process, so the guard member lives as long as the test
// object and puts back what it found. One test's members therefore do not leak into the next.
class LcList : public vb::test::SettingsRecords {
  vb::ScopedLcList keep_list_;
};

std::string list_file(const TempRoot &root) { return root.path("/app/config/ems_lc_list.json"); }

std::size_t members() { return vb::lc_list_snapshot().size(); }

// The entry comes back by value because the snapshot is a temporary that ends with this statement.
// No range check is added here, so a test has to assert members() before it indexes. In
// EXPECT_STREQ(entry(0).no, ...) the copy lives until the comparison is done.
lc_it entry(std::size_t i) { return vb::lc_list_snapshot()[i]; }

// This is the shape of an entry the reader turned down: it keeps its slot with nothing but the
// address filled in. The address is left out of the test because callers check it separately or do
// not care about it. A zero type equals eLC_TYPE_LC, so a refused "vlc" also reads as LC.
bool zeroed_but_address(const lc_it &e) {
  return e.sn[0] == '\0' && e.no[0] == '\0' && e.name[0] == '\0' && e.disabled == 0 && e.slave == nullptr &&
         e.type == eLC_TYPE_LC;
}

}  // namespace

// A result of 0 or more counts the refused entries, while the list still holds one slot per entry
// of the file. Negative results name the stage that failed: -1 no file, -2 not JSON, -3 no devices
// key, -4 devices empty or not an array. In those cases the list ends up empty.
TEST_F(LcList, Cases) {
  struct Case {
    const char *what;
    std::optional<std::string> file;  // nullopt: no file
    int ms_mode;
    int result;
    std::size_t len;
    std::function<void()> check;  // may be empty
  };
  const std::vector<Case> cases = {
      {"three entries, one without name",
       R"({"devices": [
            {"sn": "SN1", "ipaddr": "192.168.1.11", "no": "A1", "name": "one", "disabled": 0, "type": "lc"},
            {"sn": "SN2", "ipaddr": "192.168.1.12", "no": "A2", "disabled": 1, "type": "vlc"},
            {"sn": "SN3", "ipaddr": "192.168.1.13", "no": "A3", "name": "three", "disabled": 1, "type": "vlc"}
          ]})",
       0, 1, 3,
       [] {
         EXPECT_STREQ(entry(0).no, "A1");
         EXPECT_STREQ(entry(0).name, "one");
         EXPECT_STREQ(entry(0).sn, "SN1");
         EXPECT_STREQ(entry(0).ipaddr, "192.168.1.11");
         EXPECT_EQ(entry(0).type, eLC_TYPE_LC);
         EXPECT_EQ(entry(0).disabled, 0);
         // The second entry has no "name", so its number, serial, flag and type are dropped
         // although the file gives them. The slot stays, which keeps SN3 at index 2 instead of
         // moving it up.
         EXPECT_TRUE(zeroed_but_address(entry(1)));
         EXPECT_STREQ(entry(1).ipaddr, "192.168.1.12");
         EXPECT_EQ(entry(1).type, eLC_TYPE_LC);
         EXPECT_STREQ(entry(1).no, "");
         EXPECT_EQ(entry(2).type, eLC_TYPE_VLC);
         EXPECT_EQ(entry(2).disabled, 1);
       }},
      {"ems member with ms_mode 1 is disabled",
       R"({"devices": [{"ipaddr": "10.0.0.2", "no": "E1", "name": "ems", "disabled": 0, "type": "ems"}]})", 1, 0,
       1,
       [] {
         EXPECT_EQ(entry(0).type, eLC_TYPE_EMS);
         // The file says 0 here; ms_mode 1 overrides it for a member of type ems. The missing "sn"
         // is no reason for refusal: the result is 0 and the text is just empty.
         EXPECT_EQ(entry(0).disabled, 1);
         EXPECT_STREQ(entry(0).sn, "");
       }},
      {"ems member with ms_mode 0 keeps its flag",
       R"({"devices": [{"ipaddr": "10.0.0.2", "no": "E1", "name": "ems", "disabled": 0, "type": "ems"}]})", 0, 0,
       1, [] { EXPECT_EQ(entry(0).disabled, 0); }},
      {"bad address",
       R"({"devices": [{"ipaddr": "10.0.0.300", "no": "B", "name": "b", "disabled": 0, "type": "lc"},
                       {"no": "C", "name": "c", "disabled": 0, "type": "lc"}]})",
       0, 0, 2,
       [] {
         // An octet above 255 and an absent address both become 0.0.0.0. Neither counts as a
         // refusal, so the expected result stays 0.
         EXPECT_STREQ(entry(0).ipaddr, "0.0.0.0");
         EXPECT_STREQ(entry(1).ipaddr, "0.0.0.0");
       }},
      {"unknown or non-text type gives 0",
       R"({"devices": [{"no": "X", "name": "x", "disabled": 0, "type": "pcs"},
                       {"no": "Y", "name": "y", "disabled": 0, "type": 2}]})",
       0, 0, 2,
       [] {
         // An unknown type name and a numeric type both fall back to type 0, and the rest of the
         // entry is kept, as the number "Y" shows.
         EXPECT_EQ(entry(0).type, eLC_TYPE_LC);
         EXPECT_EQ(entry(1).type, eLC_TYPE_LC);
         EXPECT_STREQ(entry(1).no, "Y");
       }},
      {"DEVICES key without regard to case",
       R"({"DEVICES": [{"no": "A1", "name": "n", "disabled": 0, "type": "vlc"}]})", 0, 0, 1,
       [] { EXPECT_EQ(entry(0).type, eLC_TYPE_VLC); }},
      {"entry keys are exact",
       R"({"devices": [{"No": "A1", "name": "n", "disabled": 0, "type": "lc"}]})", 0, 1, 1,
       [] { EXPECT_TRUE(zeroed_but_address(entry(0))); }},
      {"comments allowed", "// members\n{\"devices\": [{\"no\": \"A1\", \"name\": \"n\", \"disabled\": 0, \"type\": \"lc\"}]}",
       0, 0, 1, {}},
      {"empty devices", R"({"devices": []})", 0, -4, 0, {}},
      {"devices not an array", R"({"devices": {"a": 1}})", 0, -4, 0, {}},
      {"no devices", R"({"members": []})", 0, -3, 0, {}},
      {"not JSON", "{\"devices\": [", 0, -2, 0, {}},
      {"no file", std::nullopt, 0, -1, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each row keeps the file of an earlier row from being found by the "no file"
    // row.
    TempRoot root;
    vb::test::reset_settings_records();
    // The mode has to be set before the load, because the load itself turns it into the disabled
    // flag of ems members.
    get_cabinet_info()->ms_mode = c.ms_mode;
    if (c.file) spit(list_file(root), *c.file);
    EXPECT_EQ(load_lc_list(), c.result);
    // This must be an ASSERT: the checks below index the list, and a short list would be read past
    // its end.
    ASSERT_EQ(members(), c.len);
    if (c.check) c.check();
  }
}

TEST_F(LcList, MemberNumbersThatLeaveTheFolderAreRefused) {
  TempRoot root;
  // The good entry stands last, so the test also shows that loading goes on after five refusals.
  // "A.1" passes: a dot inside a number is fine, while "." and ".." as the whole number are not.
  spit(list_file(root), R"({"devices": [
      {"sn": "S0", "ipaddr": "10.0.0.1", "no": "../x", "name": "a", "disabled": 0, "type": "lc"},
      {"sn": "S1", "ipaddr": "10.0.0.2", "no": "a/b", "name": "b", "disabled": 0, "type": "vlc"},
      {"sn": "S2", "ipaddr": "10.0.0.3", "no": "..", "name": "c", "disabled": 0, "type": "ems"},
      {"sn": "S4", "ipaddr": "10.0.0.5", "no": ".", "name": "e", "disabled": 0, "type": "lc"},
      {"sn": "S5", "ipaddr": "10.0.0.6", "no": "", "name": "f", "disabled": 0, "type": "lc"},
      {"sn": "S3", "ipaddr": "10.0.0.4", "no": "A.1", "name": "d", "disabled": 0, "type": "lc"}
    ]})");
  // The capture has to exist before the load, or the refusal messages would be missed.
  vb::LogCapture cap;
  EXPECT_EQ(load_lc_list(), 5);
  ASSERT_EQ(members(), 6u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(zeroed_but_address(entry(i)));
  }
  EXPECT_STREQ(entry(5).no, "A.1");
  int refused = 0;
  // The low three bits of a syslog priority hold the severity and the higher bits the facility, so
  // the mask lets LOG_ERR match whatever facility was used.
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & 7) == LOG_ERR && l.text.find("已拒绝") != std::string::npos) ++refused;
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "从机[1]编号"), 1);
}

// Each of these characters takes 3 bytes in UTF-8. With 63 usable bytes, 21 whole characters fill
// "no" exactly. The leading "x" of "name" leaves 62, so 20 characters fit and the text ends at 61
// bytes rather than inside a character. Cutting is not a refusal, so the load returns 0.
TEST_F(LcList, TextsAreCutAtCharacterBoundaries) {
  TempRoot root;
  std::string name;
  for (int i = 0; i < 30; ++i) name += "储";  // 90 bytes into name[64]
  const std::string sn(40, 's');
  spit(list_file(root), "{\"devices\": [{\"sn\": \"" + sn + "\", \"no\": \"" + name + "\", \"name\": \"" + "x" + name +
                            "\", \"disabled\": 0, \"type\": \"lc\"}]}");
  EXPECT_EQ(load_lc_list(), 0);
  ASSERT_EQ(members(), 1u);
  EXPECT_EQ(std::string(entry(0).no), name.substr(0, 63));
  EXPECT_EQ(std::string(entry(0).name), "x" + name.substr(0, 60));
  EXPECT_EQ(std::string(entry(0).sn), sn.substr(0, 31));
}

// The second load must not append to the first, hence one member and not three. The failing third
// load leaves an empty list; B1 does not stay in force.
TEST_F(LcList, ReloadReplacesAndFailureEmpties) {
  TempRoot root;
  spit(list_file(root), R"({"devices": [{"no": "A1", "name": "n", "disabled": 0, "type": "lc"},
                                        {"no": "A2", "name": "m", "disabled": 1, "type": "lc"}]})");
  EXPECT_EQ(load_lc_list(), 0);
  EXPECT_EQ(members(), 2u);
  spit(list_file(root), R"({"devices": [{"no": "B1", "name": "n", "disabled": 0, "type": "vlc"}]})");
  EXPECT_EQ(load_lc_list(), 0);
  ASSERT_EQ(members(), 1u);
  EXPECT_STREQ(entry(0).no, "B1");
  spit(list_file(root), R"({"devices": []})");
  EXPECT_EQ(load_lc_list(), -4);
  EXPECT_EQ(members(), 0u);
}

// A reader's list stays whole and unchanged through every kind of change of
// the list in force, which each reader after it sees.
TEST_F(LcList, AHeldListOutlivesEveryChange) {
  TempRoot root;
  const std::string two = R"({"devices": [{"no": "A1", "name": "n", "disabled": 0, "type": "lc"},
                                          {"no": "A2", "name": "m", "disabled": 0, "type": "vlc"}]})";
  // A list becomes one comparable string, with a dash after disabled members: A1 enabled and A2
  // disabled give "A1 A2- ".
  auto numbers = [](const vb::LcListSnapshot &list) {
    std::string out;
    for (const lc_it &m : list) out += std::string(m.no) + (m.disabled != 0 ? "- " : " ");
    return out;
  };
  struct Case {
    const char *what;
    std::function<void()> change;
    std::string now;
  };
  auto reload = [&](const std::string &text, int result) {
    // The text and result are captured by value because the parameters of the outer call are gone
    // when the case runs. The root may be held by reference, as it outlives the table of cases.
    return [&root, text, result] {
      spit(list_file(root), text);
      EXPECT_EQ(load_lc_list(), result);
    };
  };
  const std::vector<Case> cases = {
      {"a reload", reload(R"({"devices": [{"no": "B1", "name": "n", "disabled": 1, "type": "lc"}]})", 0), "B1- "},
      {"a failed reload", reload("{", -2), ""},
      {"an edit", [] { vb::lc_list_edit([](std::vector<lc_it> &m) { m[1].disabled = 1; }); }, "A1 A2- "},
      {"a publication", [] { vb::lc_list_publish({}); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from the same two members, since the case before it changed the list
    // in force.
    spit(list_file(root), two);
    ASSERT_EQ(load_lc_list(), 0);
    const vb::LcListSnapshot held = vb::lc_list_snapshot();
    // Both the snapshot and the pointer to a single entry are taken before the change, so both
    // ways of holding on to old data are tested.
    const std::shared_ptr<const lc_it> second = held.find([](const lc_it &m) { return m.type == eLC_TYPE_VLC; });
    c.change();
    EXPECT_EQ(numbers(held), "A1 A2 ");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->no, "A2");
    EXPECT_EQ(numbers(vb::lc_list_snapshot()), c.now);
  }
}

// The fixture's guard puts back the list it found, whatever a test left.
TEST_F(LcList, TheGuardRestoresTheListItFound) {
  lc_it m{};
  std::snprintf(m.no, sizeof m.no, "%s", "G1");
  vb::lc_list_publish({m});
  {
    // Building the guard with a list puts that list in force at once, hence three members. The
    // empty list published inside the block is what its destructor has to undo, bringing back G1.
    const vb::ScopedLcList guard(std::vector<lc_it>(3, m));
    EXPECT_EQ(members(), 3u);
    vb::lc_list_publish({});
  }
  ASSERT_EQ(members(), 1u);
  EXPECT_STREQ(entry(0).no, "G1");
}
