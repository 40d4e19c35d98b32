// The template catalogue: entries of the JSON templates and of the Lua
// templates of a folder, and the loading of a string from a Lua script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/catalogue.h"

using vb::test::slurp;
using vb::test::spit;

namespace {

// Runs the two folder collectors, get_all_temp_info for *.json and template_info_collect for
// *.lua, and the single-file calls beneath them, on the demo templates, the Lua fixtures and
// folders written into a temporary root. The collectors append comma-terminated entries to a
// caller's buffer, which Catalogue owns and turns into a parsed array. A template that yields no
// usable entry is left out with a log line while the folder still succeeds, so the tests check
// both the text and the messages. Messages are looked for in two places: the captured program log
// and, for the Lua loader, captured standard error.
const std::string kSource = VB_SOURCE_DIR;
const std::string kFixtures = kSource + "/tests/tagdb/lua";
const std::string kDemo = kSource + "/examples/demo-site/app/template";

// The buffer's text, wrapped into the array the system object writes.
struct Catalogue {
  Catalogue() { lbuff_init(&b, 64); }
  ~Catalogue() { lbuff_free(&b); }
  // The length comes from curlen, so the text does not depend on a terminating NUL in the buffer.
  std::string text() const { return std::string(b.bufptr, b.curlen); }
  vb::JsonPtr array() const {
    // Entries end in a comma, which JSON forbids before a closing bracket: "{..},{..}," becomes
    // "[{..},{..}]". An empty buffer becomes "[]", which still parses.
    std::string t = text();
    if (!t.empty() && t.back() == ',') t.pop_back();
    return vb::JsonPtr(cJSON_Parse(("[" + t + "]").c_str()));
  }
  brelox_buff b{};
};

// Each element must carry a string "templete", because the lookup is dereferenced without a check.
// The array is only borrowed.
std::vector<std::string> names(const cJSON *arr) {
  std::vector<std::string> out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, arr) out.push_back(cJSON_GetObjectItem(e, "templete")->valuestring);
  return out;
}

class CatalogueTest : public ::testing::Test {
 protected:
  // The messages counted below must pass the thresholds, so both are opened to the most detailed
  // level.
  CatalogueTest() { g_proto_log_level = g_ems_log_level = LOG_DEBUG; }
  int program(const std::string &needle) const { return cap_.count(vb::LOG_STREAM_PROGRAM, needle); }
  // Declared first, so it is built before the constructor body changes the levels and is destroyed
  // after the other two members.
  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  vb::LogCapture cap_;
};

TEST_F(CatalogueTest, DemoTemplatesAndLuaFixtures) {
  Catalogue json, lua;
  ASSERT_EQ(get_all_temp_info(const_cast<char *>(kDemo.c_str()), &json.b), 0);
  vb::JsonPtr arr = json.array();
  ASSERT_TRUE(arr) << json.text();
  // The order matters as well as the set: entries come out sorted by file name.
  EXPECT_EQ(names(arr.get()), (std::vector<std::string>{"sim_ac.json", "sim_bms.json", "sim_grid_meter.json",
                                                        "sim_mppt.json", "sim_pcs.json", "sim_tms.json"}));
  // Each entry carries the template's own "info", comments and all.
  const cJSON *pcs = cJSON_GetArrayItem(arr.get(), 4);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(pcs, "info"), "model")->valuestring, "SIM-PCS-100");
  // The caller owns the returned text and releases it with free, hence the deleter.
  std::unique_ptr<char, decltype(&std::free)> info(get_template_info(const_cast<char *>((kDemo + "/sim_pcs.json").c_str())),
                                                 &std::free);
  ASSERT_TRUE(info);
  // The info text must appear in the entry byte for byte, so the collector and the single-file
  // call have to format it alike.
  EXPECT_NE(json.text().find(std::string("{\"templete\":\"sim_pcs.json\",\"info\":") + info.get() + "},"),
            std::string::npos);

  testing::internal::CaptureStderr();
  // The result is 0 even though two of the fixtures fail; only good.lua leaves an entry.
  ASSERT_EQ(template_info_collect(const_cast<char *>(kFixtures.c_str()), &lua.b), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lua.text(),
            R"({"templete":"good.lua","info":{"protocol":["modbus_tcp"],"vendor":"lua","model":"GOOD-1"}},)");
  EXPECT_EQ(program("Error, failed to get info from '" + kFixtures + "/fails.lua'"), 1);
  EXPECT_EQ(program("Error, failed to get info from '" + kFixtures + "/number.lua'"), 1);
  // The number is Lua's status for a runtime error, LUA_ERRRUN. The cause goes to standard error,
  // while the program log names the file.
  EXPECT_NE(err.find("Error, failed to run function 'fetch_info': 2"), std::string::npos) << err;
  EXPECT_NE(err.find("Error, function has returned non-string: number"), std::string::npos) << err;

  // Both halves make one array, JSON templates first.
  std::string whole = json.text() + lua.text();
  // The comma ending the JSON half separates the two halves, so just the last one has to go.
  whole.pop_back();
  vb::JsonPtr all(cJSON_Parse(("[" + whole + "]").c_str()));
  ASSERT_TRUE(all);
  // Six JSON templates and one Lua template.
  EXPECT_EQ(cJSON_GetArraySize(all.get()), 7);
}

TEST_F(CatalogueTest, JsonTemplatesOfAFolder) {
  const std::string dir = root_.path("/tpl");
  // The value alone fills the limit, so the entry around it is certain to exceed it.
  const std::string big(TEMPLATE_INFO_ENTRY_MAX, 'x');
  spit(dir + "/a.json", R"({"info":{}})");
  // Comments and spacing in the source must not reach the entry, which is compared in compact form
  // below.
  spit(dir + "/b.json", "// note\n{\"info\":{\"model\":\"B\", /* c */ \"v\":[1,2]}, \"read_reg\":[]}");
  spit(dir + "/c.json", R"({"read_reg":[]})");
  spit(dir + "/d.json", "{\"info\":");
  spit(dir + "/e.json", R"({"info":{"model":")" + big + R"("}})");
  // The info need not be an object; a plain string is carried over too.
  spit(dir + "/f.json", R"({"info":"plain"})");
  spit(dir + "/g.lua", "x\nfunction fetch_info() return '{}' end");
  Catalogue c;
  ASSERT_EQ(get_all_temp_info(const_cast<char *>(dir.c_str()), &c.b), 0);
  // Only a, b and f remain: c has no info, d is cut short, e is too long and g is not a *.json
  // file.
  EXPECT_EQ(c.text(), R"({"templete":"a.json","info":{}},{"templete":"b.json","info":{"model":"B","v":[1,2]}},)"
                      R"({"templete":"f.json","info":"plain"},)");
  EXPECT_EQ(program("get temp info fail:" + dir + "/c.json"), 1);
  EXPECT_EQ(program("parse pdata {\"info\": error"), 1);
  // An oversized entry is dropped whole, since a truncated one would break the array parsed next.
  EXPECT_EQ(program("template " + dir + "/e.json: catalogue entry of"), 1);
  EXPECT_TRUE(c.array());

  // An entry of exactly 2047 characters is kept.
  const std::string head = R"({"templete":"h.json","info":{"m":""}},)";
  // The head is 38 characters including its trailing comma, so with a limit of 2047 the fill is
  // 2009. The comma therefore counts towards the limit.
  const std::string fill(TEMPLATE_INFO_ENTRY_MAX - head.size(), 'y');
  // The earlier templates have to go, or their entries would add to the size measured below.
  std::filesystem::remove_all(dir);
  spit(dir + "/h.json", R"({"info":{"m":")" + fill + R"("}})");
  Catalogue exact;
  ASSERT_EQ(get_all_temp_info(const_cast<char *>(dir.c_str()), &exact.b), 0);
  EXPECT_EQ(exact.text().size(), static_cast<std::size_t>(TEMPLATE_INFO_ENTRY_MAX));

  char missing[] = "/nonexistent/file.json";
  EXPECT_EQ(get_template_info(missing), nullptr);
  EXPECT_EQ(program("read cfg file /nonexistent/file.json error"), 1);
}

TEST_F(CatalogueTest, LuaTemplatesOfAFolder) {
  const std::string dir = root_.path("/tpl");
  const std::string big(TEMPLATE_INFO_ENTRY_MAX, 'x');
  // The loader drops the first line of a script that has more than one, so a filler line protects
  // the function.
  spit(dir + "/a.lua", "#!\nfunction fetch_info() return '{}' end\n");
  // The function itself succeeds here; its text is rejected afterwards for not being JSON.
  spit(dir + "/b.lua", "#!\nfunction fetch_info() return 'not json' end\n");
  spit(dir + "/c.lua", "#!\nfunction fetch_info() return '{\"m\":\"" + big + "\"}' end\n");
  spit(dir + "/d.lua", "#!\nfunction fetch_info() return '[1]' end\n");
  spit(dir + "/e.json", R"({"info":{}})");
  Catalogue c;
  testing::internal::CaptureStderr();
  ASSERT_EQ(template_info_collect(const_cast<char *>(dir.c_str()), &c.b), 0);
  testing::internal::GetCapturedStderr();
  // An array is accepted as info just as an object is.
  EXPECT_EQ(c.text(), R"({"templete":"a.lua","info":{}},{"templete":"d.lua","info":[1]},)");
  EXPECT_EQ(program("Error, failed to get info from '" + dir + "/b.lua'"), 1);
  EXPECT_EQ(program("template " + dir + "/c.lua: catalogue entry of"), 1);
}

TEST_F(CatalogueTest, EmptyFolderAndBadArguments) {
  const std::string dir = root_.path("/empty");
  std::filesystem::create_directories(dir);
  Catalogue c;
  // A folder without a match is a failure, not an empty success.
  EXPECT_EQ(get_all_temp_info(const_cast<char *>(dir.c_str()), &c.b), -1);
  EXPECT_EQ(template_info_collect(const_cast<char *>(dir.c_str()), &c.b), -1);
  EXPECT_EQ(program("Error, failed to glob " + dir + "/*.json: "), 1);
  EXPECT_EQ(program("Error, failed to glob " + dir + "/*.lua: "), 1);
  EXPECT_EQ(c.text(), "");
  EXPECT_EQ(get_all_temp_info(nullptr, &c.b), -1);
  EXPECT_EQ(template_info_collect(const_cast<char *>(dir.c_str()), nullptr), -1);
}

TEST_F(CatalogueTest, LoadStringFromLua) {
  const std::string dir = root_.path("/lua");
  struct Row {
    const char *name;
    std::string text;  // written to <name>.lua unless empty and not wanted
    const char *func;
    int rc;
    const char *out;     // expected text on success
    // The trailing underscore avoids the standard stderr macro.
    const char *stderr_;  // expected message, "" for none
  };
  // A null out on a successful row selects the check for an embedded NUL. An error raised while
  // the chunk runs is reported as a load failure, not as a failure of the function.
  const Row rows[] = {
      {"string", "#!/usr/bin/lua5.1\nfunction f() return 'a\\0b' end", "f", 0, nullptr, ""},
      {"one line", "function f() return 'whole' end", "f", 0, "whole", ""},
      {"first line skipped", "function f() return 'never' end\nfunction g() return 'kept' end", "f", -1, nullptr,
       "Error, failed to find function 'f'"},
      {"not a function", "#\nf = 3", "f", -1, nullptr, "Error, failed to find function 'f'"},
      {"syntax", "#\nfunction f(", "f", -1, nullptr, "Error, failed to load "},
      {"chunk fails", "#\nerror('x')", "f", -1, nullptr, "Error, failed to load "},
      {"function fails", "#\nfunction f() error('y') end", "f", -1, nullptr, "Error, failed to run function 'f': 2"},
      {"number", "#\nfunction f() return 5 end", "f", -1, nullptr, "Error, function has returned non-string: number"},
      {"nil", "#\nfunction f() end", "f", -1, nullptr, "Error, function has returned non-string: nil"},
      {"empty", "", "f", -1, nullptr, "Error, invalid size for "},
  };
  for (const Row &r : rows) {
    const std::string file = dir + "/" + r.name + ".lua";
    spit(file, r.text);
    // A non-null marker that is never dereferenced: it shows the difference between an output left
    // alone and one set to null.
    char *out = reinterpret_cast<char *>(0x1);
    testing::internal::CaptureStderr();
    const int rc = load_string_from_lua(file.c_str(), r.func, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, r.rc) << r.name;
    if (*r.stderr_ != '\0') {
      EXPECT_NE(err.find(r.stderr_), std::string::npos) << r.name << ": " << err;
    } else {
      EXPECT_EQ(err, "") << r.name;
    }
    if (rc == 0) {
      if (r.out != nullptr) {
        EXPECT_STREQ(out, r.out) << r.name;
      } else {
        // A C string comparison would stop at the NUL after "a", so three bytes are compared.
        EXPECT_EQ(std::string(out, 3), std::string("a\0b", 3)) << r.name << ": binary-safe copy";
      }
      std::free(out);
    } else {
      EXPECT_EQ(out, reinterpret_cast<char *>(0x1)) << r.name << ": untouched";
    }
  }
  // Sizes and kinds of file.
  const std::string big = dir + "/big.lua";
  // Two bytes plus 1048574 spaces make exactly 1048576, the size that must already be refused.
  spit(big, "#\n" + std::string(1048576 - 2, ' '));
  char *out = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_string_from_lua(big.c_str(), "f", &out), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error, invalid size for " + big + ": 1048576"),
            std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_string_from_lua(dir.c_str(), "f", &out), -1);  // a folder: no message
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_string_from_lua((dir + "/none.lua").c_str(), "f", &out), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error, failed to open " + dir + "/none.lua: "),
            std::string::npos);
  EXPECT_EQ(load_string_from_lua(nullptr, "f", &out), -1);
  EXPECT_EQ(load_string_from_lua(big.c_str(), nullptr, &out), -1);
  // None of the failed calls since the declaration may have written to the output.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
