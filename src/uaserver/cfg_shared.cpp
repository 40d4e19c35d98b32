/*
 * Writes configuration files and hands a handler's text back as its one result. write_tree prints
 * a cJSON tree and passes the text on to write_text, the one place here that touches the disk, so
 * both share its atomic replacement and its failure code.
 */
#include "uaserver/cfg_shared.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/json.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "uaserver/cfg_methods.h"
#include "uaserver/method_text.h"
#include "uaserver/ua_methods.h"

namespace vb::uaserver::cfg {

int write_text(const char *path, const char *text, bool secret) {
  vb::WriteOptions opt;
  opt.secret = secret;
  const std::string real = vb_path(path);
  if (vb::atomic_write_file(real, text, std::strlen(text), opt) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", path, std::strerror(errno));
    return SAVE_CFG_WRITE_FAILED;
  }
  return 0;
}

int write_tree(const char *path, const cJSON *root, bool compact, bool secret) {
  const vb::JsonText text(compact ? cJSON_PrintUnformatted(root) : cJSON_Print(root));
  if (!text) {
    // Returns before write_text is called, so the file stays as it was.
    EMS_LOG(LOG_ERR, "print of %s failed", path);
    return SAVE_CFG_WRITE_FAILED;
  }
  return write_text(path, text.get(), secret);
}

int reply(function_data *output, int *output_num, const char *text) {
  ua_fill_json_output(output, output_num, text);
  return 0;
}

}  // namespace vb::uaserver::cfg
