// Parsing templates in tests: a template text written under a temporary
// root, parsed for a device made on the stack (a fresh number each time, so
// the business log's repeat check never hides a message), the record
// released afterwards, and the record read back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_dump.h"

namespace vb::test {

inline std::string fresh_no(const char *prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(++n);
}

// One parse of one template text for one device.
class TemplateParse {
 public:
  explicit TemplateParse(protocol_type_t proto, const char *prefix = "T") : proto_(proto) {
    no_ = fresh_no(prefix);
    std::snprintf(dev.no, sizeof dev.no, "%s", no_.c_str());
    dev.proto_type = proto;
  }
  ~TemplateParse() { free_template(t); }
  TemplateParse(const TemplateParse &) = delete;
  TemplateParse &operator=(const TemplateParse &) = delete;

  // Writes text to the template file and parses it: the parser's result.
  int parse(const std::string &text) {
    file = root.path("/app/template/" + no_ + ".json");
    spit(file, text);
    return parse_file(file);
  }
  int parse_file(const std::string &path) {
    free_template(t);
    t = nullptr;
    return parse_template_cfg(vb::tagdb::make_root(), &dev, proto_, path.c_str(), &t);
  }

  // The record as JSON (null when there is none).
  JsonPtr json() const { return template_to_json(t, proto_); }
  // One member of the record's JSON, as text.
  std::string member(const char *name) const {
    JsonPtr j = json();
    if (!j) return "null";
    JsonText text(cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(j.get(), name)));
    return text ? text.get() : "null";
  }
  // The rules of a section ("read_reg" or "write_reg") or the records of
  // "poll_list", as a JSON array text.
  std::string rules(const char *section) const {
    JsonPtr j = json();
    if (!j) return "null";
    const bool poll = std::string(section) == "poll_list";
    vb::JsonPtr out(cJSON_CreateArray());
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(j.get(), section)) {
      cJSON_AddItemToArray(out.get(), cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(e, poll ? "prot" : "rule"), 1));
    }
    JsonText text(cJSON_PrintUnformatted(out.get()));
    return text.get();
  }
  // Business-log lines about this device that contain needle.
  int business(const std::string &needle) const { return cap.count(LOG_STREAM_BUSINESS, needle); }
  int program(const std::string &needle) const { return cap.count(LOG_STREAM_PROGRAM, needle); }

  TempRoot root;
  LogCapture cap;
  device_t dev;
  template_t *t = nullptr;
  std::string file;

 private:
  protocol_type_t proto_;
  std::string no_;
};

// JSON texts equal as values (member order counts, as the record has it).
inline void expect_json_eq(const std::string &actual, const std::string &expected) {
  JsonPtr a(cJSON_Parse(actual.c_str()));
  JsonPtr e(cJSON_Parse(expected.c_str()));
  ASSERT_TRUE(e) << "bad expected JSON: " << expected;
  ASSERT_TRUE(a) << "bad actual JSON: " << actual;
  JsonText ea(cJSON_PrintUnformatted(a.get()));
  JsonText ee(cJSON_PrintUnformatted(e.get()));
  EXPECT_STREQ(ea.get(), ee.get());
}

// A template of protocol names with the given sections (JSON members
// without the surrounding braces).
inline std::string template_text(const std::string &protocols, const std::string &sections,
                                 const std::string &info_extra = "") {
  return "{\"info\":{\"protocol\":" + protocols + ",\"model\":\"M\",\"vendor\":\"V\",\"adapter\":\"A\"," +
         "\"compatible\":[]" + info_extra + "}," + sections + "}";
}

}  // namespace vb::test
