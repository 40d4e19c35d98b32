// "ReadCfg": one configuration file or computed view by name, and the
// views: the device configuration with the local controllers' part, the
// group device tree, the group-to-controller list and the reverse-proxy
// address.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "ems/group_commands.h"
#include "group/group.h"
#include "group/group_sync.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "tagdb/dev_tree.h"
#include "tagdb/tagdb.h"
#include "uaserver/cfg_methods.h"
#include "uaserver/cfg_shared.h"
#include "uaserver/cloud_seams.h"
#include "uaserver/method_text.h"
#include "uaserver/ua_file_transfer.h"
#include "uaserver/ua_methods.h"

namespace {

using vb::uaserver::cfg::reply;

// Sent when no input is given and for an unknown name, and also when temp_info or node_sort yields
// no text, so this reply alone does not tell a caller which of these happened.
constexpr const char *kReadCfgError =
    "{\"result\":\"error\",\"info\":\"input name list:lc_scan,lc_list,temp_info,price_config,device_config,"
    "port_config,node_sort,system_config,trigger_config, dev_info, ovra2_mqtt,stactrl_mqtt,dev_tree,cabinet_info\"}";
constexpr const char *kDeviceCfg = "/app/config/device_config.json";
constexpr const char *kLcDeviceCfg = "/app/config/lc/device_config.json";
constexpr const char *kDevGroupCfg = "/app/config/dev_group_cfg.json";
constexpr const char *kFrpcToml = "/etc/frpc.toml";
constexpr int kReplyInit = 8192;
// Three controllers get 3 * 256 = 768 bytes. The same product goes to the calls that fill the
// buffer as their limit, so allocation and limit must change together.
constexpr int kRowBytes = 256;  // reply room per discovered or configured controller

using CText = vb::uaserver::MallocText;
CText owned(char *p) { return CText(p); }

// The whole file of the program's path, or nullptr.
CText read_text(const char *path) { return owned(read_file_data(vb_path(path).c_str())); }

// A file other programs write in the shared /tmp: a regular file only,
// never through a link, a FIFO or a folder planted there.
CText read_tmp_text(const char *path) {
  // The bytes carry a length and no promised end mark, so they pass through std::string to get
  // one. strdup stops at the first zero byte, and anything after it in the file is dropped.
  vb::ByteString bytes;
  if (vb::uaserver::read_regular_file(vb_path(path), bytes) != 0) return owned(nullptr);
  return owned(::strdup(std::string(bytes.view()).c_str()));
}

// cJSON's text has to go back through cJSON_free, while the views' callers free theirs with
// free(), so the text is copied into strdup memory and the cJSON one is released at once.
CText print(const cJSON *tree, bool formatted) {
  char *text = formatted ? cJSON_Print(tree) : cJSON_PrintUnformatted(tree);
  if (text == nullptr) return owned(nullptr);
  char *copy = ::strdup(text);
  cJSON_free(text);
  return owned(copy);
}

// The names that hand out cloud credentials.
bool holds_credentials(const function_data *in) {
  // ua_cbget asks for the operator role on these names alone. A new name in kFiles whose file
  // holds credentials has to be added here as well, or it is served without the role check.
  return function_data_cmp_string(in, "ovra2_mqtt") == 0 || function_data_cmp_string(in, "stactrl_mqtt") == 0;
}

// A reply text handed over as it is (length len).
int hand_over(function_data *output, int *output_num, const char *text, int len) {
  return reply(output, output_num, std::string(text != nullptr ? text : "", text != nullptr ? len : 0).c_str());
}

// "lc_scan": the controllers the discovery sees.
int reply_lc_scan(function_data *output, int *output_num) {
  vb::group::cfg_seams_t &g = vb::group::cfg_seams();
  int num = 0;
  disc_devinfo_t *rows = g.get_discover_devs(&num);
  if (rows == nullptr || num <= 0) return reply(output, output_num, "");
  const CText buf = owned(static_cast<char *>(std::calloc(static_cast<std::size_t>(num), kRowBytes)));
  // Stays 0 when the buffer cannot be allocated: the reply is then empty, and the rows are still
  // given back below.
  int len = 0;
  if (!buf)
    EMS_LOG(LOG_ERR, "calloc return null");
  else
    len = g.get_discover_devbuf(rows, num, buf.get(), num * kRowBytes);
  g.free_discover_devs(rows, num);
  return hand_over(output, output_num, buf.get(), len);
}

// "lc_list": the configured members, with the proxy addresses and the
// cabinet name under master/slave control.
int reply_lc_list(function_data *output, int *output_num) {
  vb::group::cfg_seams_t &g = vb::group::cfg_seams();
  int num = 0;
  hash_intptr_t *members = g.load_discovery_config(&num);
  if (members == nullptr || num <= 0) {
    g.free_discovery_config(members);
    return reply(output, output_num, "");
  }
  const int size = num * kRowBytes;
  const CText buf = owned(static_cast<char *>(std::calloc(static_cast<std::size_t>(num), kRowBytes)));
  int len = 0;
  if (!buf) {
    EMS_LOG(LOG_ERR, "calloc return null");
  } else {
    len = g.get_discover_cfgbuf(members, num, buf.get(), size);
    if (get_cabinet_info()->ctrl_mode == 1) {
      g.add_frpcaddr_info_to_lc_list(buf.get(), size);
      // The call above changes the text in place, so the length from get_discover_cfgbuf no longer
      // holds. Counting stops at size in case no zero byte is left in the buffer.
      len = static_cast<int>(strnlen(buf.get(), static_cast<std::size_t>(size)));
    }
  }
  g.free_discovery_config(members);
  return hand_over(output, output_num, buf.get(), len);
}

// Appends the view's text, when there is one.
void append_view(brelox_buff *buf, CText text) {
  if (text) lbuff_append(buf, text.get(), static_cast<int>(std::strlen(text.get())));
}

// The names whose reply is a file, "{}" when it is missing or empty.
struct file_name_t {
  const char *name;
  const char *path;
};
// An entry here is all a new file name needs to be served, since buffered_reply walks the table.
// The names listed in kReadCfgError are separate text and do not follow from it.
constexpr file_name_t kFiles[] = {
    {"port_config", "/app/config/port_config.json"},   {"system_config", "/app/config/system_cfg.json"},
    {"price_config", "/app/config/price.json"},        {"trigger_config", "/app/config/proto_trigger_cfg.json"},
    {"tms_mapping", "/app/adapter/tms_mapping.json"},  {"ac_mapping", "/app/config/ac_mapping.json"},
    {"ovra2_mqtt", "/app/config/ovra2_mqtt.json"},     {"stactrl_mqtt", "/app/config/stactrl_mqtt.json"},
};

// The reply of a name given through the text buffer; false for a name
// that is not one of them.
bool buffered_reply(const function_data *in, brelox_buff *buf) {
  // True means only that the name is known. A view without text also returns true, and ua_cbget
  // then sends the buffer with nothing added instead of the list of names.
  if (function_data_cmp_string(in, "device_config") == 0) {
    append_view(buf, owned(get_device_cfg()));
    return true;
  }
  if (function_data_cmp_string(in, "4G") == 0) {
    const CText text = owned(get_4g_status());
    if (text)
      lbuff_append(buf, text.get(), static_cast<int>(std::strlen(text.get())));
    else
      lbuff_append(buf, "{}", 2);
    return true;
  }
  for (const file_name_t &f : kFiles) {
    if (function_data_cmp_string(in, f.name) != 0) continue;
    strcatfileinfo(f.path, buf);
    return true;
  }
  if (function_data_cmp_string(in, "cabinet_info") == 0) {
    vb::uaserver::cloud_seams().read_cabinet_info(buf);
    return true;
  }
  if (function_data_cmp_string(in, "subdomain_read") == 0) {
    const CText addr = owned(get_whole_subdomain());
    if (!addr) return true;
    vb::JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "subdomain", addr.get());
    append_view(buf, print(o.get(), true));
    return true;
  }
  if (function_data_cmp_string(in, "dev_info") == 0) {
    // This text belongs to the bridge variable, so it is appended directly and not wrapped in a
    // CText, which would free it.
    const vantor_bridge_t *var = get_vantor_bridge_var();
    const char *text = var != nullptr ? var->dev_info_string : nullptr;
    if (text != nullptr) lbuff_append(buf, text, static_cast<int>(std::strlen(text)));
    return true;
  }
  if (function_data_cmp_string(in, "dev_tree") == 0) {
    append_view(buf, owned(get_dev_tree_and_group_cfg()));
    return true;
  }
  if (function_data_cmp_string(in, "g2lc") == 0) {
    append_view(buf, owned(get_group_2_lc()));
    return true;
  }
  if (function_data_cmp_string(in, "dev_group_info") == 0) {
    append_view(buf, owned(get_all_dev_group_info()));
    return true;
  }
  if (function_data_cmp_string(in, "lc_alarmcnt") == 0) {
    const CText text = owned(vb::group::cfg_seams().make_slave_alarm_info_json());
    if (text)
      lbuff_append(buf, text.get(), static_cast<int>(std::strlen(text.get())));
    else
      lbuff_sprintf(buf, "%s", "{\"lc_alarmcnt\":[]}");
    return true;
  }
  return false;
}

// The member-list entry whose number is no, or nullptr.
std::shared_ptr<const lc_it> member_by_no(const char *no) {
  // get_group_2_lc passes null for a group without a second controller. The shared pointer keeps
  // the found entry alive after the temporary snapshot is gone.
  if (no == nullptr) return nullptr;
  return vb::lc_list_snapshot().find([no](const lc_it &m) { return std::strcmp(m.no, no) == 0; });
}

// The reverse-proxy address recorded for a member (the last record wins).
std::string frpc_addr_of(const char *no) {
  const vb::group::cfg_seams_t &g = vb::group::cfg_seams();
  const slave_lc_frpcaddr_t *rows = g.get_lc_list_frpcaddr();
  const int n = g.get_lc_list_frpcaddr_count();
  std::string addr;
  // Both fields are fixed arrays that may lack an end mark, so compare and copy stop at their
  // size. The loop does not break on a match, which is what lets a later record replace an earlier
  // one; no match gives an empty string.
  for (int i = 0; rows != nullptr && i < n; ++i)
    if (std::strncmp(rows[i].lc_no, no, sizeof rows[i].lc_no) == 0)
      addr.assign(rows[i].frpcaddr, strnlen(rows[i].frpcaddr, sizeof rows[i].frpcaddr));
  return addr;
}

// The value of key in the proxy client's file: the text after the key,
// the blanks, "=" and the opening quote, up to the next quote, at most max
// characters.
bool toml_value(const char *key, std::size_t max, std::string &out) {
  // For a file line subdomain = "abc" getval_in_file leaves the text = "abc" with its leading
  // blank and its newline. The blank, the equals sign, the next blank and the opening quote are
  // stepped over, and the text up to the next quote gives abc.
  char line[256] = {};
  if (getval_in_file(key, line, sizeof line, kFrpcToml) != 0) return false;
  const char *p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p++ != '=') return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p++ != '"') return false;
  const char *end = std::strchr(p, '"');
  out.assign(p, end != nullptr ? static_cast<std::size_t>(end - p) : std::strcspn(p, "\r\n"));
  // An overlong value is cut, not refused: 20 characters with max 15 keep the first 15.
  // get_whole_subdomain sizes its buffer by these limits.
  if (out.size() > max) out.resize(max);
  return true;
}

}  // namespace

// Zero means equal, as with memcmp; the other results carry no usable order, because null and a
// different length both give 1. The lengths must agree, so data needs no end mark and "lc_list2"
// (8 bytes) does not match "lc_list" (7).
int function_data_cmp_string(const function_data *input, const char *str) {
  if (input == nullptr || input->data == nullptr || str == nullptr) return 1;
  const std::size_t n = std::strlen(str);
  if (input->data_len < 0 || static_cast<std::size_t>(input->data_len) != n) return 1;
  return std::memcmp(input->data, str, n);
}

void strcatfileinfo(const char *path, brelox_buff *buf) {
  const CText text = read_text(path);
  if (!text || text.get()[0] == '\0') {
    lbuff_append(buf, "{}", 2);
    return;
  }
  lbuff_append(buf, text.get(), static_cast<int>(std::strlen(text.get())));
}

int ua_cbget(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input == nullptr || input_num < 1) return reply(output, output_num, kReadCfgError);
  const function_data *in = &input[0];
  if (holds_credentials(in) && !vb::uaserver::ua_caller_has_role(vb::uaserver::Role::operator_))
    return vb::uaserver::ua_refuse_caller("the cloud settings");
  if (function_data_cmp_string(in, "temp_info") == 0) {
    const CText text = read_text("/app/template/template_info");
    if (!text) {
      EMS_LOG(LOG_ERR, "get template info return null");
      return reply(output, output_num, kReadCfgError);
    }
    return reply(output, output_num, text.get());
  }
  if (function_data_cmp_string(in, "node_sort") == 0) {
    int len = 0;
    const CText text = owned(get_node_sort(&len));
    if (!text) {
      EMS_LOG(LOG_ERR, "get_node_sort return null");
      return reply(output, output_num, kReadCfgError);
    }
    return hand_over(output, output_num, text.get(), len);
  }
  if (function_data_cmp_string(in, "lc_scan") == 0) return reply_lc_scan(output, output_num);
  if (function_data_cmp_string(in, "lc_list") == 0) return reply_lc_list(output, output_num);
  brelox_buff buf{};
  // The names handled above build a reply of their own; the rest write into this buffer, which has
  // to live until reply has returned because bufptr points into it.
  if (lbuff_init(&buf, kReplyInit) != 0) return reply(output, output_num, "");
  const bool known = buffered_reply(in, &buf);
  const int rc = reply(output, output_num, known ? buf.bufptr : kReadCfgError);
  lbuff_free(&buf);
  return rc;
}

// ---- the views ------------------------------------------------------------------------------------

char *get_device_cfg(void) {
  CText main_text = read_text(kDeviceCfg);
  if (!main_text || main_text.get()[0] == '\0') return ::strdup("{}");
  // Without local controllers the file goes out as it stands, comments included; only the merged
  // form is parsed and printed anew.
  if (get_cabinet_info()->en_lc == 0) return main_text.release();
  const CText lc_text = read_text(kLcDeviceCfg);
  // A missing controllers' file is no error and leaves the main text alone, whereas a file that
  // does not parse turns the whole reply into "{}" below.
  if (!lc_text) return main_text.release();
  vb::JsonPtr main_tree(json_parse_string_with_comments(main_text.get()));
  vb::JsonPtr lc_tree(json_parse_string_with_comments(lc_text.get()));
  if (!main_tree || !lc_tree) return ::strdup("{}");
  dev_cfg_merge(main_tree.get(), lc_tree.get(), 1);
  CText merged = print(main_tree.get(), true);
  return merged ? merged.release() : ::strdup("{}");
}

char *get_4g_status(void) { return read_tmp_text("/tmp/status_info.json").release(); }

char *get_all_dev_group_info(void) { return read_text("/app/config/dev_group_info.json").release(); }

// The tree with the grouping file as "group_info" (an empty array without
// the file, left out when the file does not parse).
char *get_dev_tree_and_group_cfg(void) {
  const vb::JsonPtr tree(vb::group::get_all_dev_tree_json());
  if (!tree) return nullptr;
  const CText groups_text = read_text(kDevGroupCfg);
  // cJSON_AddItemToObject hands groups over to the tree, which frees it, so it gets no owner of
  // its own here.
  cJSON *groups = groups_text ? json_parse_string_with_comments(groups_text.get()) : cJSON_CreateArray();
  if (groups != nullptr) cJSON_AddItemToObject(tree.get(), "group_info", groups);
  return print(tree.get(), false).release();
}

char *get_group_2_lc(void) {
  const vb::JsonPtr groups = vb::json_load_file(vb_path(kDevGroupCfg));
  if (!groups) return nullptr;
  vb::JsonPtr out(cJSON_CreateArray());
  const cJSON *g = nullptr;
  cJSON_ArrayForEach(g, groups.get()) {
    const char *group = vb::json_text(g, "group");
    const cJSON *devices = cJSON_GetObjectItemCaseSensitive(g, "devices");
    if (group == nullptr || !cJSON_IsArray(devices)) continue;
    // Both point into the groups tree and are set anew for each group. With the devices PCS L1,
    // BMS L2, BMS L3 the row gets LcNo L1 and SLcNo L2: the last PCS counts, but the first BMS.
    const char *main_mp = nullptr;
    const char *second_mp = nullptr;
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, devices) {
      const char *type = vb::json_text(d, "type");
      const char *mp = vb::json_text(d, "mp");
      if (type == nullptr || mp == nullptr) continue;
      if (std::strcmp(type, "PCS") == 0) main_mp = mp;
      if (std::strcmp(type, "BMS") == 0 && second_mp == nullptr) second_mp = mp;
    }
    // A group without a PCS gets no row; one without a BMS gets a row with empty second fields.
    if (main_mp == nullptr) continue;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "Group", group);
    cJSON_AddStringToObject(o, "LcNo", main_mp);
    cJSON_AddStringToObject(o, "SLcNo", second_mp != nullptr ? second_mp : "");
    cJSON_AddStringToObject(o, "SLcFrpcAddr", second_mp != nullptr ? frpc_addr_of(second_mp).c_str() : "");
    const std::shared_ptr<const lc_it> m = member_by_no(second_mp);
    cJSON_AddStringToObject(o, "SLcIpAddr", m != nullptr ? m->ipaddr : "");
    cJSON_AddItemToArray(out.get(), o);
  }
  return print(out.get(), true).release();
}

char *get_whole_subdomain(void) {
  std::string server;
  std::string sub;
  if (!toml_value("serverAddr", 31, server) || !toml_value("subdomain", 15, sub)) return nullptr;
  // The longest address takes 8 + 15 + 1 + 31 + 6 = 61 characters and the end mark, so the limits
  // passed to toml_value keep it within 64.
  char addr[64];
  std::snprintf(addr, sizeof addr, "https://%s.%s:50080", sub.c_str(), server.c_str());
  return ::strdup(addr);
}

// Copies what follows the first occurrence of pattern on the first line that holds it, line break
// included, and cuts it to len - 1 characters. Pattern may stand anywhere in the line. 0 when
// found, -1 otherwise.
int getval_in_file(const char *pattern, char *buf, int len, const char *path) {
  if (pattern == nullptr || buf == nullptr || path == nullptr) return -1;
  const std::string real = vb_path(path);
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(real.c_str(), "r"), &std::fclose);
  if (!f) {
    std::fprintf(stderr, "Error, failed to open %s: %s\n", real.c_str(), std::strerror(errno));
    return -1;
  }
  if (static_cast<int>(std::strlen(pattern)) >= len) return -1;
  char line[256];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    const char *at = std::strstr(line, pattern);
    if (at == nullptr) continue;
    std::snprintf(buf, static_cast<std::size_t>(len), "%s", at + std::strlen(pattern));
    return 0;
  }
  return -1;
}
