// The tariff engine on outside text: the input is a rate_fig.json text, a
// zero byte, then reply texts (one per read message, split at newlines).
// Loading never fails on any text; every model's read templates parse every
// reply into a table of the size they name without reading past a reply,
// and a parse either succeeds or reports that the reply does not fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "meter/rate.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  g_ems_log_level = 0;
  g_proto_log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  const std::size_t cut = in.find('\0');
  const std::string config = in.substr(0, cut);
  std::vector<std::string> replies;
  if (cut != std::string::npos) {
    std::size_t at = cut + 1;
    while (at <= in.size()) {
      const std::size_t nl = in.find('\n', at);
      replies.push_back(in.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  if (vb::rate::load_rate_cfg_text(config.c_str()) != 0 && !rate_cfg_head.empty()) std::abort();
  for (const rate_dev_cfg &cfg : rate_cfg_head) {
    tags_matrix m{};
    const int rc = vb::rate::parse_read_texts(cfg, replies, &m);
    if (rc != 0 && rc != 1) std::abort();
    if (rc == 0 && (m.row_num < 1 || m.rows == nullptr)) std::abort();
    rate_matrix_free_rows(&m);
  }
  return 0;
}
