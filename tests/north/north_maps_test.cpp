// The north map generator on an in-memory site: whole runs against golden
// files written by hand, and the address plan's cases.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "north/north_site.h"

namespace {

using vb::test::north::NorthSite;

std::string golden(const std::string &rel) { return vb::test::slurp(std::string(VB_SOURCE_DIR) + "/tests/north/golden/" + rel); }

// A JSON text re-printed compactly: member order and array order count,
// white space does not.
std::string canonical(const std::string &text) {
  vb::JsonPtr j(cJSON_Parse(text.c_str()));
  // A text that does not parse becomes a fixed marker instead of a null passed to the printer. The
  // golden side is checked against this marker before the comparison, so two broken texts cannot
  // match each other and pass.
  if (!j) return "<not JSON>";
  vb::JsonText t(cJSON_PrintUnformatted(j.get()));
  return t.get();
}

// A second opinion beside cJSON: cJSON_Parse stops after the first value and accepts trailing
// text, which json.tool rejects. The status starts at -1, so a run that sets none counts as a
// refusal.
bool json_tool_accepts(const std::string &path) {
  int status = -1;
  vb::test::run_capture({"python3", "-m", "json.tool", path}, &status, true);
  return status == 0;
}

// The first difference of two compact texts, for the failure message.
std::string first_difference(const std::string &a, const std::string &b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // The window opens up to 120 characters before the difference: at 300 it covers 180 to 419, at
  // 50 it starts at 0. from is at most i, which is within both texts, so substr cannot throw.
  const std::size_t from = i > 120 ? i - 120 : 0;
  return "at " + std::to_string(i) + "\n  got:    ..." + a.substr(from, 240) + "\n  golden: ..." + b.substr(from, 240);
}

struct golden_run {
  int protocol;
  const char *reply;
  std::vector<std::pair<const char *, const char *>> files;  // file in /app/config/north, golden
};

TEST(NorthMaps, FirstRunOfEachProtocolWritesTheGoldenFiles) {
  const std::vector<golden_run> runs = {
      {1,
       R"({"result":"0","path":"mqtt_north.xlsx"})",
       {{"mqtt_north_map.json", "mqtt/mqtt_north_map.json"}, {"tag_order.json", "mqtt/tag_order.json"}}},
      {2,
       R"({"result":"0","path":"modbustcp_north.xlsx"})",
       {{"modbustcp_north_map.json", "modbus/modbustcp_north_map.json"},
        {"dev_addr_info.json", "modbus/dev_addr_info.json"},
        {"tag_order.json_modbus.json", "modbus/tag_order.json_modbus.json"}}},
      {3,
       R"({"result":"0","path":"iec104_north.xlsx"})",
       {{"iec104_north_map.json", "iec104/iec104_north_map.json"},
        {"dev_addr_info.json", "iec104/dev_addr_info.json"},
        {"tag_order.json_iec104.json", "iec104/tag_order.json_iec104.json"}}},
  };
  for (const golden_run &r : runs) {
    SCOPED_TRACE("protocol " + std::to_string(r.protocol));
    // A new site for each protocol: protocols 2 and 3 both write dev_addr_info.json, and a copy
    // left by an earlier run would satisfy the has() check.
    NorthSite site;
    std::string reply;
    ASSERT_EQ(site.run(r.protocol, &reply), 0);
    EXPECT_EQ(reply, r.reply);
    for (const auto &[file, gold] : r.files) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(site.has(file));
      EXPECT_TRUE(json_tool_accepts(site.root().path(std::string(NORTH_DIR) + "/" + file)));
      const std::string got = canonical(site.file(file));
      const std::string want = canonical(golden(gold));
      ASSERT_NE(want, "<not JSON>") << gold;
      // Compared as a bool so that a failure prints the short window, not both whole texts.
      EXPECT_EQ(got == want, true) << first_difference(got, want);
    }
    if (r.protocol == 1) {
      EXPECT_FALSE(site.has("dev_addr_info.json")) << "a station MQTT run writes no addresses";
    }
  }
}

}  // namespace
