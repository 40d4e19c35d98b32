#include "tagdb/lua_template.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/utils.h"

namespace {

constexpr std::string_view kLuaExt = ".lua";
constexpr int kChecks = 4;
constexpr int64_t kCheckIntervalMs = 1000;
constexpr int kDigestDigits = 12;  // six bytes of the MD5 digest

bool ends_in_lua(const char *path) {
  const char *dot = std::strrchr(path, '.');
  return dot != nullptr && kLuaExt == dot;
}

// The generated file's path for this script and user_def, or "" when the
// digest cannot be computed.
std::string generated_name(std::string_view script, std::string_view userdef) {
  char hex[33];
  if (!vb::md5_hex_bytes(userdef.data(), userdef.size(), hex)) return {};
  std::string name(script.substr(0, script.size() - kLuaExt.size()));
  name.append("-LUAGEN-").append(hex, kDigestDigits).append(".json");
  return name;
}

// Hands the script to the command server; nothing is waited for.
void start_script(const std::string &script, std::string_view userdef) {
  std::string cmd = "lua " + vb::shell_quote(script);
  if (!userdef.empty()) cmd.append(" ").append(vb::shell_quote(userdef));
  PROTO_LOG(LOG_INFO, "CMDSVR: execute script %s...", script.c_str());
  cmd_call(cmd.c_str(), -1, nullptr, 0);
}

void generate(char *pfile, unsigned int maxlen, const char *userdef) {
  const std::string script(pfile);
  const std::string_view ud = userdef != nullptr ? userdef : "";
  const std::string name = generated_name(script, ud);
  if (name.empty()) {
    PROTO_LOG(LOG_ERR, "Error, failed to generate configure for %s", script.c_str());
    return;
  }
  // A cut path would name a file that is not there; keep the script's path.
  if (name.size() + 1 > maxlen) {
    PROTO_LOG(LOG_ERR, "Error, generated configure %s does not fit in %u bytes", name.c_str(), maxlen);
    return;
  }
  bool started = false;
  for (int check = 0; check < kChecks; ++check) {
    if (access(name.c_str(), F_OK) == 0) {
      std::memcpy(pfile, name.c_str(), name.size() + 1);
      return;
    }
    if (!started) {
      start_script(script, ud);
      started = true;
    }
    if (check + 1 < kChecks) vb::sleep_ms(kCheckIntervalMs);
  }
  PROTO_LOG(LOG_ERR, "Error, failed to generate configure for %s", script.c_str());
}

}  // namespace

void check_load_template_config(char *pfile, unsigned int maxlen, const char *userdef) {
  if (pfile == nullptr || *pfile == '\0' || !ends_in_lua(pfile)) return;
  try {
    generate(pfile, maxlen, userdef);
  } catch (const std::bad_alloc &) {
    PROTO_LOG(LOG_ERR, "Error, system out of memory!");
  }
}
