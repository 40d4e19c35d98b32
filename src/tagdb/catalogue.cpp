/*
 * Collects template descriptions from a directory into a caller's buffer, either by running each
 * Lua script's fetch_info function or by taking the "info" member of each JSON file. Both
 * collectors walk the directory through for_each_match and add their text through append_entry. A
 * file that fails is skipped without changing the result, so -1 means a null argument or a failed
 * or empty glob. Each entry ends in a comma and no brackets are written here, which leaves
 * completing the array to the caller.
 */
#include "tagdb/catalogue.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <lua5.1/lauxlib.h>
#include <lua5.1/lua.h>
#include <lua5.1/lualib.h>
}

#include "common/json.h"
#include "platform/fsutil.h"
#include "platform/log.h"

namespace {

constexpr off_t kLuaFileMax = 1048575;

// The Lua 5.1 runtime the program links.
struct lua_api {
  decltype(&luaL_newstate) newstate = luaL_newstate;
  decltype(&luaL_openlibs) openlibs = luaL_openlibs;
  decltype(&luaL_loadbuffer) loadbuffer = luaL_loadbuffer;
  decltype(&lua_pcall) pcall = lua_pcall;
  decltype(&lua_settop) settop = lua_settop;
  decltype(&lua_getfield) getfield = lua_getfield;
  decltype(&lua_type) type = lua_type;
  decltype(&lua_typename) type_name = lua_typename;
  decltype(&lua_tolstring) tolstring = lua_tolstring;
  decltype(&lua_close) close = lua_close;
  bool ok = true;
};

const lua_api &lua() {
  static const lua_api api;
  return api;
}

// Closes the state on every return path of run_lua, early failures included.
struct state_closer {
  void operator()(lua_State *L) const { lua().close(L); }
};

// Runs the script once so that it defines its globals, then calls funcname without arguments.
// *outp is written only on success and then holds a malloc'ed string that the caller frees.
int run_lua(const char *path, const char *funcname, char **outp) {
  const lua_api &api = lua();
  if (!api.ok) return -1;
  std::unique_ptr<lua_State, state_closer> L(api.newstate());
  if (!L) {
    std::fprintf(stderr, "Error, system out of memory: %u\n", 0u);
    return -1;
  }
  api.openlibs(L.get());
  std::string text;
  {
    // The inner scope closes the descriptor before any script code runs.
    vb::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      std::fprintf(stderr, "Error, failed to open %s: %s\n", path, std::strerror(errno));
      return -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (st.st_size < 1 || st.st_size > kLuaFileMax) {
      std::fprintf(stderr, "Error, invalid size for %s: %lu\n", path, static_cast<unsigned long>(st.st_size));
      return -1;
    }
    try {
      text.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc &) {
      std::fprintf(stderr, "Error, system out of memory: %lu\n", static_cast<unsigned long>(st.st_size));
      return -1;
    }
    std::size_t got = 0;
    // read may deliver less than asked, so it repeats until the size from fstat is reached; a file
    // that shrank meanwhile ends the loop early and is refused below.
    while (got < text.size()) {
      const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != text.size()) {
      std::fprintf(stderr, "Error, failed to read '%s'\n", path);
      return -1;
    }
  }
  // The first line is the interpreter line of a script run as a command.
  const std::size_t nl = text.find('\n');
  // The first line is dropped whatever it holds, so code has to start on the second. With
  // "#!/usr/bin/lua" the newline is at 14 and loading starts at 15; text without a newline is
  // loaded whole.
  const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
  int rc = api.loadbuffer(L.get(), text.data() + from, text.size() - from, path);
  if (rc == 0) rc = api.pcall(L.get(), 0, LUA_MULTRET, 0);
  if (rc != 0) {
    std::fprintf(stderr, "Error, failed to load %s: %d\n", path, rc);
    return -1;
  }
  // Drops whatever the chunk itself returned, since LUA_MULTRET keeps all its results on the
  // stack.
  api.settop(L.get(), 0);
  api.getfield(L.get(), LUA_GLOBALSINDEX, funcname);
  if (api.type(L.get(), -1) != LUA_TFUNCTION) {
    std::fprintf(stderr, "Error, failed to find function '%s'\n", funcname);
    return -1;
  }
  // Exactly one result is requested: a function returning nothing yields nil, which the type check
  // below refuses, and extra results are discarded.
  rc = api.pcall(L.get(), 0, 1, 0);
  if (rc != 0) {
    std::fprintf(stderr, "Error, failed to run function '%s': %d\n", funcname, rc);
    return -1;
  }
  const int type = api.type(L.get(), -1);
  // Numbers are refused too, although lua_tolstring would convert them.
  if (type != LUA_TSTRING) {
    std::fprintf(stderr, "Error, function has returned non-string: %s\n", api.type_name(L.get(), type));
    return -1;
  }
  std::size_t len = 0;
  const char *s = api.tolstring(L.get(), -1, &len);
  if (s == nullptr) {
    std::fprintf(stderr, "Error, failed to get string.\n");
    return -1;
  }
  // The string belongs to the Lua state, which closes on return, so it has to be copied out first.
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy == nullptr) {
    std::fprintf(stderr, "Error, system out of memory: %u\n", static_cast<unsigned>(len + 1));
    return -1;
  }
  std::memcpy(copy, s, len);
  copy[len] = '\0';
  *outp = copy;
  return 0;
}

using malloced = std::unique_ptr<char, decltype(&std::free)>;

// The file name of a path: everything after its last slash.
const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Appends one catalogue entry, or leaves it out whole when it is too long.
void append_entry(const char *file, const char *info, brelox_buff *b) {
  // Printing the name through cJSON escapes quotes and backslashes in it.
  vb::JsonPtr name(cJSON_CreateString(base_name(file)));
  vb::JsonText quoted(name ? cJSON_PrintUnformatted(name.get()) : nullptr);
  if (!quoted) return;
  // info is spliced in unquoted and so must already be JSON text: file "/t/a.json" with info
  // {"v":1} gives {"templete":"a.json","info":{"v":1}}, including the final comma, which counts
  // towards the length limit.
  std::string entry = std::string("{\"templete\":") + quoted.get() + ",\"info\":" + info + "},";
  if (entry.size() > static_cast<std::size_t>(TEMPLATE_INFO_ENTRY_MAX)) {
    EMS_LOG(LOG_ERR, "template %s: catalogue entry of %zu characters is longer than %d, left out", file,
            entry.size(), TEMPLATE_INFO_ENTRY_MAX);
    return;
  }
  if (lbuff_append(b, entry.data(), static_cast<int>(entry.size())) != 0)
    EMS_LOG(LOG_ERR, "template %s: no memory for its catalogue entry", file);
}

// Calls each(file) for every match of "<dir>/<suffix pattern>"; -1 with the
// glob line when nothing matches or the pattern fails.
template <class F>
int for_each_match(const char *dir, const char *pattern, F each) {
  std::string pat = std::string(dir) + "/" + pattern;
  glob_t g{};
  errno = 0;
  const int rc = glob(pat.c_str(), 0, nullptr, &g);
  if (rc != 0) {
    // A glob without matches is no system error and need not set errno, so ENOENT is supplied for
    // the log; other failures fall back to EIO when errno stayed 0.
    const int err = rc == GLOB_NOMATCH ? ENOENT : (errno != 0 ? errno : EIO);
    EMS_LOG(LOG_ERR, "Error, failed to glob %s: %s\n", pat.c_str(), std::strerror(err));
    globfree(&g);
    return -1;
  }
  // glob sorts its matches by default, so entries are appended in path order.
  for (std::size_t i = 0; i < g.gl_pathc; ++i) each(g.gl_pathv[i]);
  globfree(&g);
  return 0;
}

}  // namespace

int load_string_from_lua(const char *path, const char *funcname, char **outp) {
  if (path == nullptr || funcname == nullptr || outp == nullptr) return -1;
  return run_lua(path, funcname, outp);
}

int template_info_collect(char *path, struct brelox_buff *lbuff) {
  if (path == nullptr || lbuff == nullptr) return -1;
  return for_each_match(path, "*.lua", [&](const char *file) {
    char *raw = nullptr;
    if (load_string_from_lua(file, "fetch_info", &raw) != 0) {
      EMS_LOG(LOG_ERR, "Error, failed to get info from '%s'\n", file);
      return;
    }
    // Takes ownership of the malloc'ed string, so the early return below frees it too.
    malloced info(raw, &std::free);
    // The catalogue is one JSON array: text that is not JSON stays out.
    vb::JsonPtr parsed(cJSON_Parse(info.get()));
    if (!parsed) {
      EMS_LOG(LOG_ERR, "Error, failed to get info from '%s'\n", file);
      return;
    }
    append_entry(file, info.get(), lbuff);
  });
}

char *get_template_info(char *path) {
  if (path == nullptr) return nullptr;
  malloced text(read_file_data(path), &std::free);
  if (!text) {
    PROTO_LOG(LOG_ERR, "read cfg file %s error", path);
    return nullptr;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse pdata %s error", text.get());
    return nullptr;
  }
  // The item found still belongs to root and must not be deleted separately; cJSON matches the key
  // without regard to case.
  const cJSON *info = cJSON_GetObjectItem(root.get(), "info");
  if (info == nullptr) {
    PROTO_LOG(LOG_ERR, "get temp info fail:%s", path);
    return nullptr;
  }
  vb::JsonText out(cJSON_PrintUnformatted(info));
  if (!out) return nullptr;
  const std::size_t len = std::strlen(out.get());
  char *copy = static_cast<char *>(std::malloc(len + 1));
  // The copy comes from malloc, so callers can release it with free whatever allocator cJSON uses;
  // the length plus one carries the terminator along.
  if (copy != nullptr) std::memcpy(copy, out.get(), len + 1);
  return copy;
}

int get_all_temp_info(char *path, struct brelox_buff *str) {
  if (path == nullptr || str == nullptr) return -1;
  return for_each_match(path, "*.json", [&](const char *file) {
    malloced info(get_template_info(const_cast<char *>(file)), &std::free);
    // A null result is passed over without a message here, as get_template_info has already logged
    // read, parse and missing "info" failures.
    if (info) append_entry(file, info.get(), str);
  });
}
