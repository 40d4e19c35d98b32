// Comment-tolerant JSON: configuration files and templates may carry
// "/* ... */" and "// ..." comments, which are blanked before cJSON parses
// the text. Plus an owning handle for cJSON trees.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <string_view>

// Parses text that may hold comments. Returns a new tree (the caller frees
// it with cJSON_Delete) or NULL when the text does not parse, when the copy
// cannot be allocated or when the text is NULL. The caller's text is not
// changed. As with cJSON_Parse, text after a complete root value is ignored.
//
// Block comments are blanked first, line comments (up to and including their
// newline) second, each pass skipping double-quoted strings (a backslash
// escapes the next character). So a "//" inside a block comment goes with it;
// a block comment that is never closed keeps everything after its "/*"; a
// double quote inside a line comment starts a "string" for the block pass.
cJSON *json_parse_string_with_comments(const char *string);

namespace vb {

struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
// Owns a cJSON tree; release() hands it on.
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Reads the whole file (up to its first zero byte) and parses it with
// comments allowed. Empty handle when the file cannot be read or does not
// parse; the caller logs its own message naming the file.
JsonPtr json_load_file(const std::string &path);

// A cJSON_Print/PrintUnformatted result, freed with cJSON_free.
struct JsonTextDeleter {
  void operator()(char *p) const { cJSON_free(p); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

// The text as the inside of a JSON string: quote, backslash and the control
// characters escaped ("\n", "\t", ... or "\u00XX"); other bytes, UTF-8
// included, as they are.
std::string json_escape(std::string_view text);

// The member key of object (matched case-sensitively) when it is a string,
// else NULL.
const char *json_text(const cJSON *object, const char *key);

}  // namespace vb
