// One-key start on the cabinet fixture: a table of commands and the replies
// they give, walking the six steps from "get" before any "start" to the
// completed sequence, with the "EMS" writes each command makes. The
// sequence lives for the process, so the rows run in order in one test.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "ems/cabinet_fixture.h"
#include "strategy/one_start.h"
#include "tagdb/tag_interface.h"

namespace {

using vb::test::CabinetSite;

// The stores of the step tags on the "EMS" channel, in order.
struct EmsStores {
  std::mutex m;
  std::vector<std::pair<std::string, double>> seen;
  static void *record(void *context, tag_t *tag) {
    auto *s = static_cast<EmsStores *>(context);
    const double v =
        tag->data_type == TYPE_TAG_INT ? static_cast<double>(tag->read_cache.to_int()) : tag->read_cache.to_float();
    std::lock_guard lock(s->m);
    s->seen.emplace_back(tag->dev_tag_name, v);
    return nullptr;
  }
  std::vector<std::pair<std::string, double>> take() {
    std::lock_guard lock(m);
    return std::exchange(seen, {});
  }
};

using Stores = std::vector<std::pair<std::string, double>>;

struct Reply {
  std::string opt;
  int code = 1;
  int status = -1;
  std::vector<int> steps;
  std::vector<std::string> messages;
  std::vector<std::string> names;
};

Reply parse_reply(const char *text) {
  Reply r;
  vb::JsonPtr j(cJSON_Parse(text));
  if (!j) return r;
  if (const cJSON *o = cJSON_GetObjectItem(j.get(), "opt"); cJSON_IsString(o)) r.opt = o->valuestring;
  if (const cJSON *c = cJSON_GetObjectItem(j.get(), "code"); cJSON_IsNumber(c)) r.code = c->valueint;
  if (const cJSON *s = cJSON_GetObjectItem(j.get(), "status"); cJSON_IsNumber(s)) r.status = s->valueint;
  const cJSON *it = nullptr;
  cJSON_ArrayForEach(it, cJSON_GetObjectItem(j.get(), "it")) {
    r.steps.push_back(cJSON_GetObjectItem(it, "status")->valueint);
    r.messages.push_back(cJSON_GetObjectItem(it, "message")->valuestring);
    r.names.push_back(cJSON_GetObjectItem(it, "name")->valuestring);
  }
  return r;
}

const std::vector<int> kNone = {0, 0, 0, 0, 0, 0};
const std::vector<std::string> kNotStarted(6, "Not Start");

struct Row {
  std::string name;
  std::vector<std::pair<std::string, double>> inputs;  // "EMS" tags set first ("SetPower" is a double)
  std::string command;
  std::string opt;  // the reply's "opt"
  int code;
  int status = -1;  // the sequence status, checked when the reply has one
  std::vector<int> steps = {};
  std::vector<std::string> messages = {};
  Stores stores = {};  // the step tags the "EMS" channel stored
};

std::string set_power(const std::string &v) { return R"({"opt":"set","par":{"setpower":)" + v + "}}"; }

}  // namespace

TEST(OneStart, CommandsWalkTheStepsFromAnyStateToThePowerAndReplyByTheTable) {
  CabinetSite site;
  static EmsStores stores;  // the registrations outlive the site
  static bool registered = false;
  if (!registered) {
    for (const char *key : {"EMS.SetPower", "EMS.OnOff", "EMS.BmsUpper", "EMS.SetConnect"})
      ASSERT_EQ(register_data_flush_cb_by_name(site.ems.var_, key, &EmsStores::record, &stores), 0) << key;
    registered = true;
  }
  site.set_ems("SetPower", 5, TYPE_TAG_FLOAT);
  site.set_ems("OnOff", 0);
  site.set_ems("BmsUpper", 0);
  site.set_ems("SetConnect", 0);
  stores.take();

  const std::string get = R"({"opt":"get"})";
  const std::vector<Row> rows = {
      {"get before any start", {}, get, "get", 0, 0, kNone, kNotStarted},
      {"set before any start", {}, set_power("30"), "set", 0, 0, kNone, kNotStarted},
      {"an unknown command", {}, R"({"opt":"restart"})", "opt", -101},
      {"an opt that is not text", {}, R"({"opt":3})", "opt", -101},
      {"no opt", {}, R"({"par":{}})", "opt", -100},
      {"text that is not JSON", {}, "opt=start", "opt", -102},
      {"start", {}, R"({"opt":"start"})", "start", 0, 1, kNone, kNotStarted},
      {"step 1 commands 0", {}, get, "get", 0, 1, {1, 0, 0, 0, 0, 0},
       {"In Progress", "Not Start", "Not Start", "Not Start", "Not Start", "Not Start"}, {{"EMS.SetPower", 0}}},
      {"step 1 reads 0", {}, get, "get", 0, 1, {2, 0, 0, 0, 0, 0},
       {"Completed", "Not Start", "Not Start", "Not Start", "Not Start", "Not Start"}},
      {"get moves past step 1", {}, get, "get", 0, 1, {2, 0, 0, 0, 0, 0}},
      {"step 2 already off: no write", {}, get, "get", 0, 1, {2, 2, 0, 0, 0, 0},
       {"Completed", "Completed", "Not Start", "Not Start", "Not Start", "Not Start"}},
      {"get moves past step 2", {}, get, "get", 0, 1, {2, 2, 0, 0, 0, 0}},
      {"step 3 closes the contactors", {}, get, "get", 0, 1, {2, 2, 1, 0, 0, 0}, {}, {{"EMS.BmsUpper", 1}}},
      {"step 3 reads closed", {}, get, "get", 0, 1, {2, 2, 2, 0, 0, 0}},
      {"get moves past step 3", {}, get, "get", 0, 1, {2, 2, 2, 0, 0, 0}},
      {"step 4 connects", {}, get, "get", 0, 1, {2, 2, 2, 1, 0, 0}, {}, {{"EMS.SetConnect", 1}}},
      {"step 4 reads connected", {}, get, "get", 0, 1, {2, 2, 2, 2, 0, 0}},
      {"get moves past step 4", {}, get, "get", 0, 1, {2, 2, 2, 2, 0, 0}},
      {"step 5 switches on", {}, get, "get", 0, 1, {2, 2, 2, 2, 1, 0}, {}, {{"EMS.OnOff", 1}}},
      {"step 5 reads on", {}, get, "get", 0, 1, {2, 2, 2, 2, 2, 0}},
      {"get moves past step 5", {}, get, "get", 0, 1, {2, 2, 2, 2, 2, 0}},
      {"get on the last step has no parameter", {}, get, "get", 0, 1, {2, 2, 2, 2, 2, 1},
       {"Completed", "Completed", "Completed", "Completed", "Completed", "Parameter Error"}},
      {"set without par", {}, R"({"opt":"set"})", "set", 0, 1, {2, 2, 2, 2, 2, 1},
       {"Completed", "Completed", "Completed", "Completed", "Completed", "Parameter Error"}},
      {"set without setpower", {}, R"({"opt":"set","par":{"power":30}})", "set", 0, 1, {2, 2, 2, 2, 2, 1},
       {"Completed", "Completed", "Completed", "Completed", "Completed", "Parameter Error"}},
      {"setpower as text", {}, set_power("\"100\""), "set", 0, 1, {2, 2, 2, 2, 2, 1},
       {"Completed", "Completed", "Completed", "Completed", "Completed", "Parameter Error"}},
      {"setpower beyond a double", {}, set_power("1e999"), "set", 0, 1, {2, 2, 2, 2, 2, 1},
       {"Completed", "Completed", "Completed", "Completed", "Completed", "Parameter Error"}},
      {"setpower 100 at 98.9 writes 100", {{"SetPower", 98.9}}, set_power("100"), "set", 0, 1, {2, 2, 2, 2, 2, 1},
       {"Completed", "Completed", "Completed", "Completed", "Completed", "In Progress"}, {{"EMS.SetPower", 100}}},
      {"setpower 100 at 99.5 completes", {{"SetPower", 99.5}}, set_power("100"), "set", 0, 1, {2, 2, 2, 2, 2, 2},
       {"Completed", "Completed", "Completed", "Completed", "Completed", "Completed"}},
      {"set on a passed step changes nothing", {{"SetPower", 50}}, set_power("100"), "set", 0, 1,
       {2, 2, 2, 2, 2, 2}},
      {"the first get after the last step completes", {}, get, "get", 0, 2, {2, 2, 2, 2, 2, 2}},
      {"get once completed only reports", {}, get, "get", 0, 2, {2, 2, 2, 2, 2, 2}},
      {"stop keeps the steps", {}, R"({"opt":"stop"})", "stop", 0, 3, {2, 2, 2, 2, 2, 2}},
      {"set while stopped only reports", {{"SetPower", 0}}, set_power("30"), "set", 0, 3, {2, 2, 2, 2, 2, 2}},
      {"start again resets every step", {}, R"({"opt":"start"})", "start", 0, 1, kNone, kNotStarted},
  };

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + r.name);
    for (const auto &[tag, v] : r.inputs) site.set_ems(tag, v, tag == "SetPower" ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
    vb::JsonText text(one_start_loop(r.command.c_str()));
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(site.settled());
    const Reply got = parse_reply(text.get());
    EXPECT_EQ(got.opt, r.opt) << text.get();
    EXPECT_EQ(got.code, r.code) << text.get();
    if (r.code == 0) {
      EXPECT_EQ(got.status, r.status) << text.get();
      EXPECT_EQ(got.steps, r.steps) << text.get();
      if (!r.messages.empty()) {
        EXPECT_EQ(got.messages, r.messages) << text.get();
      }
    } else {
      EXPECT_EQ(got.status, -1) << "an error reply has only \"opt\" and \"code\": " << text.get();
      EXPECT_TRUE(got.steps.empty()) << text.get();
    }
    EXPECT_EQ(stores.take(), r.stores);
  }
  // The step names in table order.
  const Reply status = parse_reply(vb::JsonText(one_start_loop(get.c_str())).get());
  EXPECT_EQ(status.names, (std::vector<std::string>{"Set 0 kWh", "PCS Set Off", "BMS Upper", "PCS Set Connect",
                                                     "PCS Set On", "Set Power"}));
}
