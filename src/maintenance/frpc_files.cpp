// The service's own file in its two syntaxes, and the profile file.
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

extern "C" {
#include <iniparser/iniparser.h>
}

#include "common/json.h"
#include "maintenance/frpc_cut.h"
#include "platform/fsutil.h"
#include "platform/log.h"

namespace {

// Copies at most size - 1 bytes and then writes the terminator, so a longer value is cut without
// an error: 70 characters for the 64-byte addr keep the first 63. size must be at least 1, because
// size - 1 would wrap around at 0.
void copy_field(char *dst, std::size_t size, std::string_view src) {
  const std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Binary mode keeps "\r\n" as it stands in the file. An empty file gives true with empty text, so
// rejecting it is left to the callers: the JSON parse fails, and the TOML reader finds no
// serverAddr.
bool read_whole(const char *path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// The text as the inside of a TOML basic string.
std::string toml_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative on a signed-char platform; they
    // would then pass the "< 0x20" test and be escaped one by one.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

// Only the first letter of fmt counts: 'q' puts the value in quotes, anything else writes it bare.
// The value is not escaped here, so a caller using 'q' must escape it first. The key is padded to
// 30 columns: "serverPort" gets 20 blanks before " = ".
std::string format_line(const char *fmt, std::string_view key, const std::string &value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%-30s", std::string(key).c_str());
  // A key of 30 characters or more needs no padding and is taken whole, since buf would cut it at
  // 63.
  std::string out = key.size() >= 30 ? std::string(key) : std::string(buf);
  out += " = ";
  if (fmt[0] == 'q') {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += value;
  }
  out += '\n';
  return out;
}

// The line begins (past blanks) with key followed by a blank, a tab or "=".
bool key_line(std::string_view rest, std::string_view key) {
  // The size check keeps rest[key.size()] inside the text. Testing the character after the key
  // stops "serverAddress" from being taken for "serverAddr".
  if (rest.substr(0, key.size()) != key || rest.size() == key.size()) return false;
  const char next = rest[key.size()];
  return next == ' ' || next == '\t' || next == '=';
}

// Decides whether an INI value is written without quotes: an optionally signed run of digits, or a
// boolean word in any letter case. "57000", "-1" and "Yes" are bare; "1.5", a lone "+" and the
// empty string are quoted.
bool ini_bare(const std::string &v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (i < v.size()) {
    bool digits = true;
    for (std::size_t j = i; j < v.size(); ++j)
      if (!std::isdigit(static_cast<unsigned char>(v[j]))) digits = false;
    if (digits) return true;
  }
  std::string low;
  for (const char c : v) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low == "true" || low == "false" || low == "yes" || low == "no" || low == "on" || low == "off";
}

// Doubles the length at worst, when each character is a quote or a backslash; ini_entry sizes its
// buffer for that.
std::string escape_value(const std::string &v) {
  std::string out;
  for (const char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The two formats must each take the key and then the value, both as strings. Sections pass padded
// formats, a dictionary without sections passes plain ones.
std::string ini_entry(const char *fmt_bare, const char *fmt_quoted, const std::string &key, const char *val) {
  std::string v = val != nullptr ? val : "";
  // Bounds the value before escaping: 1024 characters grow to 2048 at most, which leaves 1100
  // bytes of buf for the key, its padding and the punctuation.
  if (v.size() > 1024) v.resize(1024);
  char buf[2048 + 1100];
  if (ini_bare(v))
    std::snprintf(buf, sizeof(buf), fmt_bare, lower(key).c_str(), v.c_str());
  else
    std::snprintf(buf, sizeof(buf), fmt_quoted, lower(key).c_str(), escape_value(v).c_str());
  return buf;
}

// The dictionary in the INI dump format.
void iniparser_dumpsection_ini(const dictionary *d, const char *s, std::string &out) {
  if (std::strlen(s) > 1025) return;
  out += "\n[";
  out += s;
  out += "]\n";
  const int nkeys = iniparser_getsecnkeys(d, s);
  if (nkeys > 0) {
    std::vector<const char *> keys(static_cast<std::size_t>(nkeys));
    iniparser_getseckeys(d, s, keys.data());
    // The library returns keys as "section:key". For "common" skip is 7, so "common:server_addr"
    // is written as "server_addr".
    const std::size_t skip = std::strlen(s) + 1;
    for (const char *k : keys) {
      if (k == nullptr) continue;
      out += ini_entry("%-30s = %s\n", "%-30s = \"%s\"\n", std::string(k).substr(skip), iniparser_getstring(d, k, ""));
    }
  }
  out += "\n";
}

std::string iniparser_dump_ini(const dictionary *d) {
  std::string out;
  const int nsec = iniparser_getnsec(d);
  if (nsec < 1) {
    // size counts the allocated slots, not the entries in use, so free slots with a NULL key have
    // to be passed over.
    for (ssize_t i = 0; i < d->size; ++i)
      if (d->key[i] != nullptr) out += ini_entry("%s = %s\n", "%s = \"%s\"\n", d->key[i], d->val[i]);
    return out;
  }
  for (int i = 0; i < nsec; ++i) {
    const char *name = iniparser_getsecname(d, i);
    if (name != nullptr) iniparser_dumpsection_ini(d, name, out);
  }
  out += "\n";
  return out;
}

// Lets DictPtr free the dictionary on each return path. unique_ptr does not call it for the NULL
// of a failed load.
struct DictCloser {
  void operator()(dictionary *d) const { iniparser_freedict(d); }
};
using DictPtr = std::unique_ptr<dictionary, DictCloser>;

}  // namespace

// The initialisers are positional: read first, then update, as frpc_fun_t declares them.
const frpc_fun_t frpc_fun_toml = {read_frpc_cfg_toml, update_frpc_cfg_toml};
const frpc_fun_t frpc_fun_ini = {read_frpc_cfg_ini, update_frpc_cfg_ini};

// Compares with strcmp, so the texts must be terminated, as copy_field leaves them. Bytes after
// the terminator do not count, which a memcmp of the records would get wrong.
bool is_frpc_cfg_same(const frpc_cfgi_t *a, const frpc_cfgi_t *b) {
  return a->port == b->port && std::strcmp(a->addr, b->addr) == 0 && std::strcmp(a->method, b->method) == 0 &&
         std::strcmp(a->token, b->token) == 0;
}

// Gathers and checks all the values before the first write to cfg, so a failure leaves cfg as it
// was. This syntax has no defaults, hence the unused origin.
int read_frpc_cfg_toml(frpc_cfgi_t *cfg, const char *path, int) {
  std::string text;
  if (!read_whole(path, text)) {
    EMS_LOG(LOG_ERR, "cannot open file for r: %s", path);
    return -1;
  }
  toml::table tbl;
  try {
    tbl = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error &e) {
    EMS_LOG(LOG_ERR, "cannot parse, reason: %.199s !!!", std::string(e.description()).c_str());
    return -1;
  }
  // value_exact does no conversion, so a value of another type counts as missing: serverPort =
  // "57000" in quotes is refused.
  const auto addr = tbl["serverAddr"].value_exact<std::string>();
  if (!addr) {
    EMS_LOG(LOG_ERR, "cannot read serverAddr");
    return -1;
  }
  const auto port = tbl["serverPort"].value_exact<int64_t>();
  if (!port) {
    EMS_LOG(LOG_ERR, "cannot read serverPort");
    return -1;
  }
  // The parser builds the same table from an [auth] section and from dotted keys such as
  // auth.token, so both spellings are read here.
  const toml::table *auth = tbl["auth"].as_table();
  if (auth == nullptr) {
    EMS_LOG(LOG_ERR, "missing auth");
    return -1;
  }
  const auto method = (*auth)["method"].value_exact<std::string>();
  if (!method) {
    EMS_LOG(LOG_ERR, "cannot read auth.method");
    return -1;
  }
  const auto token = (*auth)["token"].value_exact<std::string>();
  if (!token) {
    EMS_LOG(LOG_ERR, "cannot read auth.token");
    return -1;
  }
  copy_field(cfg->addr, sizeof(cfg->addr), *addr);
  cfg->port = static_cast<int32_t>(*port);
  copy_field(cfg->method, sizeof(cfg->method), *method);
  copy_field(cfg->token, sizeof(cfg->token), *token);
  return 0;
}

// Edits the text line by line instead of writing out a parsed table, so that comments, section
// headers and the order of the lines survive. The whole result is built in memory before the file
// is replaced.
int update_frpc_cfg_toml(const frpc_cfgi_t *cfg, const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    EMS_LOG(LOG_ERR, "cannot open file for r: %s", path);
    return -1;
  }
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof when the last line has no line end; a copied line then gets none added.
    // Rewritten lines end in '\n' in any case.
    const bool had_end = !in.eof();
    std::string body = line;
    if (!body.empty() && body.back() == '\r') body.pop_back();
    std::size_t p = 0;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    const std::string_view rest = std::string_view(body).substr(p);
    const std::size_t eq = rest.find('=');
    // Blank lines, comments, section headers and lines without "=" are copied from line, not body,
    // and so keep their indentation and '\r'. The branches below can rely on eq being a valid
    // position.
    if (rest.empty() || rest[0] == '#' || rest[0] == '[' || eq == std::string_view::npos) {
      out += line;
      if (had_end) out += '\n';
    } else if (key_line(rest, "serverAddr")) {
      out += format_line("q", "serverAddr", toml_escape(cfg->addr));
    } else if (key_line(rest, "serverPort")) {
      out += format_line("b", "serverPort", std::to_string(cfg->port));
    } else if (key_line(rest, "auth.method")) {
      out += format_line("q", "auth.method", toml_escape(cfg->method));
    } else if (key_line(rest, "auth.token")) {
      out += format_line("q", "auth.token", toml_escape(cfg->token));
    } else {
      // Another setting keeps its value text, including quotes and a trailing comment; only the
      // layout around the key changes. The value is already TOML source, so it goes out bare and
      // must not be escaped again.
      std::string_view key = rest.substr(0, eq);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      std::string_view value = rest.substr(eq + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      out += format_line("b", key, std::string(value));
    }
  }
  if (in.bad()) {
    EMS_LOG(LOG_ERR, "cannot open file for r: %s", path);
    return -1;
  }
  // The replacement keeps the file's mode and owner.
  if (vb::atomic_write_file(path, out.data(), out.size()) != 0) {
    EMS_LOG(LOG_ERR, "cannot open file for w: %s (%s)", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

// Only a file that cannot be loaded is an error; a key missing from "common" takes the default of
// the given origin.
int read_frpc_cfg_ini(frpc_cfgi_t *cfg, const char *path, int origin) {
  DictPtr d(iniparser_load(path));
  if (!d) {
    EMS_LOG(LOG_ERR, "cannot parse file: %s !!!", path);
    return -1;
  }
  const frpc_cfgi_t def = vb::maintenance::frpc_default_cfg(origin);
  // The returned pointer refers to the dictionary or to def, so the text is copied into cfg while
  // both still exist.
  const char *addr = iniparser_getstring(d.get(), "common:server_addr", def.addr);
  const char *method = iniparser_getstring(d.get(), "common:method", def.method);
  const char *token = iniparser_getstring(d.get(), "common:privilege_token", def.token);
  copy_field(cfg->addr, sizeof(cfg->addr), addr != nullptr ? addr : "");
  cfg->port = iniparser_getint(d.get(), "common:server_port", def.port);
  copy_field(cfg->method, sizeof(cfg->method), method != nullptr ? method : "");
  copy_field(cfg->token, sizeof(cfg->token), token != nullptr ? token : "");
  return 0;
}

namespace {

int write_common_cfg(dictionary *d, const frpc_cfgi_t *cfg) {
  const std::string port = std::to_string(cfg->port);
  // Creates the section entry first. The dump walks the section names, so in a file without
  // [common] the keys set below would otherwise not be written under a section.
  if (iniparser_set(d, "common", nullptr) != 0) return -1;
  if (iniparser_set(d, "common:server_addr", cfg->addr) != 0) return -1;
  if (iniparser_set(d, "common:server_port", port.c_str()) != 0) return -1;
  if (iniparser_set(d, "common:privilege_token", cfg->token) != 0) return -1;
  return 0;
}

// Renders the full text before touching the file. Comments of the old file are not in the
// dictionary and so do not come back.
int save_ini_file(const dictionary *d, const char *path) {
  const std::string text = iniparser_dump_ini(d);
  if (vb::atomic_write_file(path, text.data(), text.size()) != 0) {
    EMS_LOG(LOG_ERR, "cannot open file for writing: %s (%s)", path, std::strerror(errno));
    return -1;
  }
  EMS_LOG(LOG_INFO, "Config saved to: %s", path);
  return 0;
}

}  // namespace

// Loads the existing file and changes entries in it, so settings of other sections are carried
// over. The failure values 1 and -1 differ, but callers may rely only on non-zero.
int update_frpc_cfg_ini(const frpc_cfgi_t *cfg, const char *path) {
  DictPtr d(iniparser_load(path));
  if (!d) {
    EMS_LOG(LOG_ERR, "cannot parse file: %s", path);
    return 1;
  }
  if (write_common_cfg(d.get(), cfg) != 0) return -1;
  return save_ini_file(d.get(), path);
}

// ---- the profile file ----

int analy_frpc_cfg(frpc_cut_t *cut, const cJSON *root) {
  if (!cJSON_IsObject(root)) return -1;
  // Filled locally and copied to the record only once both profiles have passed, so a bad "out"
  // does not leave a new "in" behind. A profile absent from the file stays zeroed: empty texts and
  // port 0.
  frpc_cfgi_t cfg[2] = {};
  const char *names[2] = {"in", "out"};
  for (int i = 0; i < 2; ++i) {
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(root, names[i]);
    if (p == nullptr) continue;
    const cJSON *addr = cJSON_GetObjectItemCaseSensitive(p, "serverAddr");
    const cJSON *port = cJSON_GetObjectItemCaseSensitive(p, "serverPort");
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(p, "method");
    const cJSON *token = cJSON_GetObjectItemCaseSensitive(p, "token");
    // Only the presence of the four members is required. One of the wrong type passes and leaves
    // its field empty, or the port 0.
    if (!cJSON_IsObject(p) || addr == nullptr || port == nullptr || method == nullptr || token == nullptr) {
      EMS_LOG(LOG_ERR, "frpc cfg \"%s\" lacks a member (serverAddr, serverPort, method, token)", names[i]);
      return -1;
    }
    if (cJSON_IsString(addr)) copy_field(cfg[i].addr, sizeof(cfg[i].addr), addr->valuestring);
    if (cJSON_IsNumber(port)) cfg[i].port = port->valueint;
    if (cJSON_IsString(method)) copy_field(cfg[i].method, sizeof(cfg[i].method), method->valuestring);
    if (cJSON_IsString(token)) copy_field(cfg[i].token, sizeof(cfg[i].token), token->valuestring);
  }
  const cJSON *origin = cJSON_GetObjectItemCaseSensitive(root, "origin");
  // Taken here, after the parsing, so the caller must not hold mu: the mutex is not recursive.
  std::lock_guard lk(cut->mu);
  cut->origin = cJSON_IsNumber(origin) ? origin->valueint : 0;
  cut->frpc_cfg[0] = cfg[0];
  cut->frpc_cfg[1] = cfg[1];
  // now points into the record's own array, so it stays valid when a profile is overwritten in
  // place. An origin of 5 is stored as 5 and selects "out", index 1.
  cut->now = &cut->frpc_cfg[cut->origin == 0 ? 0 : 1];
  for (int i = 0; i < 2; ++i)
    EMS_LOG(LOG_NOTICE, "frpc cfg %s: serverAddr %s, serverPort %d, method %s", names[i], cfg[i].addr,
            static_cast<int>(cfg[i].port), cfg[i].method);
  return 0;
}

// Returns before the record is touched when reading or parsing fails; analy_frpc_cfg takes the
// lock itself.
int load_frpc_cfg(frpc_cut_t *cut, const char *path) {
  std::string text;
  if (!read_whole(path, text)) {
    EMS_LOG(LOG_ERR, "read cfg file %s error", path);
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.c_str()));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error!!!");
    return -1;
  }
  return analy_frpc_cfg(cut, root.get());
}

// Works on the caller's values and takes no lock, so cfg should be a copy or be kept from changing
// during the call. The member names must match those analy_frpc_cfg looks up, or the next load
// fails.
int save_frpc_cfg(const frpc_cfgi_t cfg[2], int origin, const char *path) {
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) return -1;
  cJSON_AddNumberToObject(root.get(), "origin", origin);
  const char *names[2] = {"in", "out"};
  for (int i = 0; i < 2; ++i) {
    // The new object already belongs to root, so p must not be freed separately.
    cJSON *p = cJSON_AddObjectToObject(root.get(), names[i]);
    if (p == nullptr) return -1;
    cJSON_AddStringToObject(p, "serverAddr", cfg[i].addr);
    cJSON_AddNumberToObject(p, "serverPort", cfg[i].port);
    cJSON_AddStringToObject(p, "method", cfg[i].method);
    cJSON_AddStringToObject(p, "token", cfg[i].token);
  }
  vb::JsonText text(cJSON_Print(root.get()));
  if (!text) {
    EMS_LOG(LOG_ERR, "create frpc_cfg.json error!!!");
    return -1;
  }
  vb::WriteOptions opt;
  opt.new_mode = 0600;
  opt.secret = true;
  // It holds both tokens: owner only, also when an older copy was not.
  if (chmod(path, 0600) != 0 && errno != ENOENT)
    EMS_LOG(LOG_WARNING, "frpc_cfg.json: cannot make it owner-only (%s)", std::strerror(errno));
  // The second chmod must succeed, unlike the first, which only warns. If it alone fails, -1 is
  // returned although the new content is already in place.
  if (vb::atomic_write_file(path, text.get(), std::strlen(text.get()), opt) != 0 || chmod(path, 0600) != 0) {
    EMS_LOG(LOG_ERR, "create frpc_cfg.json error!!! (%s)", std::strerror(errno));
    return -1;
  }
  return 0;
}
