/*
 * Looks up one text in the owner-only settings file, reading and parsing it anew for each call, so
 * an edited file takes effect without a restart. Each failure ends as an empty text.
 */
#include "settings/install_secrets.h"

#include <cjson/cJSON.h>

#include <optional>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/private_file.h"

namespace vb::settings {

std::string install_secret(const char *key) {
  const std::string path = vb_path(kInstallSecretsFile);
  bool missing = false;
  const std::optional<std::string> text =
      read_private_file(path, "Installation settings", "no installation setting in use", 64 * 1024, missing);
  if (!text || missing) return std::string();
  JsonPtr root(json_parse_string_with_comments(text->c_str()));
  if (!root || !cJSON_IsObject(root.get())) {
    EMS_LOG(LOG_ERR, "Installation settings %s is not a JSON object: the file is ignored", path.c_str());
    return std::string();
  }
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
  if (item == nullptr) return std::string();
  if (!cJSON_IsString(item)) {
    EMS_LOG(LOG_ERR, "Installation settings %s: \"%s\" is not a text and is not used", path.c_str(), key);
    return std::string();
  }
  // The text is copied into the returned string before root frees the JSON tree it points into.
  return item->valuestring;
}

}  // namespace vb::settings
