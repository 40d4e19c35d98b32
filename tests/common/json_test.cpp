#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string str_of(const cJSON *root, const char *key) {
  const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, key));
  return s != nullptr ? s : "<none>";
}

TEST(JsonComments, CommentsAreRemovedAndStringsKept) {
  struct Case {
    const char *what;
    const char *text;
    const char *key;
    const char *value;
  };
  const std::vector<Case> cases = {
      {"line comment at end of line", "{\"a\":\"x\", // note\n\"b\":\"y\"}", "b", "y"},
      {"block comment", "{/* head */\"a\":\"x\" /* multi\nline */}", "a", "x"},
      {"url with // in a string", "{\"url\":\"http://host/p\" // c\n}", "url", "http://host/p"},
      {"/* in a string", "{\"v\":\"a/*b*/c\"}", "v", "a/*b*/c"},
      {"escaped quote then //", "{\"v\":\"5\\\" pipe //x\"\n}", "v", "5\" pipe //x"},
      {"escaped backslash ends the string", "{\"v\":\"dir\\\\\" // c\n}", "v", "dir\\"},
      {"// inside a block comment", "{\"a\":\"x\" /* // not a line comment\n */ , \"b\":\"y\"}", "b", "y"},
      {"final line comment without newline", "{\"a\":\"x\"} // trailing words", "a", "x"},
  };
  for (const Case &c : cases) {
    vb::JsonPtr root(json_parse_string_with_comments(c.text));
    ASSERT_TRUE(root) << c.what;
    EXPECT_EQ(str_of(root.get(), c.key), c.value) << c.what;
  }
}

// These results pin down present behaviour that a rewrite of the comment removal could change. In
// the third case the blanked stretch swallows "b":2, so nothing follows the comma and the object
// is invalid.
TEST(JsonComments, QuirksThatMakeTheParseFail) {
  struct Case {
    const char *what;
    const char *text;
  };
  const std::vector<Case> cases = {
      // Only the "/*" is blanked; the comment text stays inside the open object.
      {"unclosed block comment", "{\"a\":1 /* never closed\n}"},
      // The quote flips the string state of the block pass, so the later block
      // comment inside the object survives.
      {"quote in a line comment", "{\"a\":1, // it\"s\n /* kept */ \"b\":2}"},
      // A "/*" inside a line comment opens a block comment up to the next "*/".
      {"/* inside a line comment", "{\"a\":1, // see /*\n \"b\":2 /* c */}"},
      {"not JSON", "{\"a\":}"},
  };
  for (const Case &c : cases) EXPECT_EQ(vb::JsonPtr(json_parse_string_with_comments(c.text)), nullptr) << c.what;
  EXPECT_EQ(json_parse_string_with_comments(nullptr), nullptr);
}

TEST(JsonComments, CallerTextUnchanged) {
  const std::string text = "{\"a\":1 /* c */} // d";
  // The copy is what the parser gets, and it is compared with the original afterwards: comments
  // have to be blanked in a private buffer.
  std::string copy = text;
  vb::JsonPtr root(json_parse_string_with_comments(copy.c_str()));
  ASSERT_TRUE(root);
  EXPECT_EQ(copy, text);
  EXPECT_EQ(cJSON_GetObjectItem(root.get(), "a")->valueint, 1);
}

TEST(JsonComments, LoadFile) {
  vb::test::TempRoot root;
  const std::string p = root.path("/cfg.json");
  vb::test::spit(p, "// settings\n{\"n\": 5 /* five */}\n");
  vb::JsonPtr j = vb::json_load_file(p);
  ASSERT_TRUE(j);
  EXPECT_EQ(cJSON_GetObjectItem(j.get(), "n")->valueint, 5);
  EXPECT_FALSE(vb::json_load_file(root.path("/missing.json")));
  // Broken text gives the same empty pointer as a missing file, so callers cannot tell the two
  // apart from the result.
  vb::test::spit(p, "{broken");
  EXPECT_FALSE(vb::json_load_file(p));
}

TEST(JsonEscape, TheTextParsesBackAsItWas) {
  const std::string text = "a \"quoted\" \\ path\n\ttab \x01 \xE6\x9F\x9C end";
  EXPECT_EQ(vb::json_escape(text), "a \\\"quoted\\\" \\\\ path\\n\\ttab \\u0001 \xE6\x9F\x9C end");
  // json_escape adds no surrounding quotes; whoever builds the document supplies them.
  const std::string doc = "{\"t\":\"" + vb::json_escape(text) + "\"}";
  vb::JsonPtr root(cJSON_Parse(doc.c_str()));
  ASSERT_TRUE(root) << doc;
  EXPECT_EQ(cJSON_GetObjectItem(root.get(), "t")->valuestring, text);
  EXPECT_EQ(vb::json_escape(""), "");
}

}  // namespace
