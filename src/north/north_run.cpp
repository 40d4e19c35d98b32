// One north map generation run: the point model of one protocol from the
// present configuration, the protocol's map file, the device address file
// and the saved order, then every counter and cache back to zero.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "north/north.h"
#include "north/north_model.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/language.h"
#include "tagdb/tagdb.h"

namespace {

struct ProtoHandler {
  const char *name;
  n_protocol_type_t index;
  vb::JsonText (*handler)(mq_north_inside_t *, mq_xlsx_book_t *, int *);
};

const ProtoHandler _handlers[] = {
    {"mqtt", N_PROTOCOL_TYPE_MQTT, create_mq_relate_file},
    {"modbus_tcp", N_PROTOCOL_TYPE_MODBUS_TCP, create_mo_relate_file},
    {"iec104", N_PROTOCOL_TYPE_IEC104, create_iec_relate_file},
};
constexpr int num_handlers = 3;

// Runs of the generation share the north state: one at a time.
std::mutex g_run_lock;

// 0 when the map file was written; -1 no directory, no writer or no file.
int create_relate_file(mq_north_inside_t *inside, mq_xlsx_book_t *book) {
  if (check_dir() != 0) return -1;
  const n_protocol_type_t p = get_north_info()->protocol_type;
  for (int i = 0; i < num_handlers; ++i) {
    if (_handlers[i].index != p) continue;
    EMS_LOG(LOG_NOTICE, "protocol name: %s", _handlers[i].name);
    int written = 0;
    vb::JsonText text = _handlers[i].handler(inside, book, &written);
    return written ? 0 : -1;
  }
  return -1;
}

// Everything a run leaves in the north state, back to idle.
void end_run(north_info_t *info) {
  mq_free_total(&info->mq_north_info);
  if (info->protocol_type == N_PROTOCOL_TYPE_MODBUS_TCP) clear_mo_class_nb(get_mo_proto_info()->mo_class_info);
  if (info->protocol_type == N_PROTOCOL_TYPE_IEC104) clear_iec104_class_nb(get_iec104_proto_info()->iec_class_info);
  clear_dev_info();
  info->tag_order_list.clear();
  info->tag_order_by_dev.clear();
  info->tag_order_exist = 0;
  info->tag_order_count = 0;
  info->exist = 0;
  info->protocol_type = N_PROTOCOL_TYPE_NONE;
}

}  // namespace

int file_exists(const char *path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
}

int check_dir(void) {
  const std::string dir = vb_path(NORTH_DIR);
  if (file_exists(dir.c_str())) {
    EMS_LOG(LOG_NOTICE, "Directory already exists");
    return 0;
  }
  // Not writable for other accounts: the maps and the brokers' settings
  // live here.
  if (vb::make_parent_dirs(dir + "/", 0755) != 0 && !file_exists(dir.c_str())) {
    EMS_LOG(LOG_ERR, "Error creating directory");
    return -1;
  }
  EMS_LOG(LOG_NOTICE, "Directory created successfully.");
  return 0;
}

int north_write_file(const char *name, const char *text) {
  const std::string path = vb_path(NORTH_DIR) + "/" + name;
  if (vb::atomic_write_file(path, text, std::strlen(text)) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

int automatic_north_start(void) {
  north_info_t *info = get_north_info();
  info->language = get_sys_language();
  info->tag_order_exist = 0;
  info->tag_order_list.clear();
  info->tag_order_by_dev.clear();
  info->tag_order_count = 0;
  info->mq_north_info.mq_north_inside = mq_north_init();
  info->mq_north_info.mq_xlsx_book = mq_xlsx_init();
  check_config_version_and_set_flag();
  read_tag_order();
  info->mq_north_info.mq_north_tag_sort_list = init_sort_tag_list(info->need_add_version);
  if (!info->mq_north_info.mq_north_tag_sort_list) {
    end_run(info);
    return -1;
  }
  const std::string addr_file = vb_path(std::string(NORTH_DIR) + "/dev_addr_info.json");
  info->exist = mq_load_dev_addr_info(addr_file.c_str());
  mq_north_inside_t *inside = info->mq_north_info.mq_north_inside.get();
  mq_xlsx_book_t *book = info->mq_north_info.mq_xlsx_book.get();
  mq_load_device_cfg(get_vantor_bridge_var(), inside);
  const bool addressed =
      info->protocol_type == N_PROTOCOL_TYPE_MODBUS_TCP || info->protocol_type == N_PROTOCOL_TYPE_IEC104;
  // The directory first: the device address file goes there too.
  const bool dir_ok = check_dir() == 0;
  if (addressed && dir_ok) save_dev_addr_info_file(inside);
  mq_inside_sync_xlsx(inside, book, info->protocol_type);
  const int r = dir_ok ? create_relate_file(inside, book) : -1;
  if (dir_ok) save_tag_order(inside);
  end_run(info);
  return r;
}

int north_init(void) { return automatic_north_start(); }

namespace {

int run_create_north_cfg(int pro, char *data_tmp) {
  EMS_LOG(LOG_NOTICE, "North protocol, pro_typ: %d", pro);
  const char *path = nullptr;
  switch (pro) {
    case N_PROTOCOL_TYPE_MQTT: path = "mqtt_north.xlsx"; break;
    case N_PROTOCOL_TYPE_MODBUS_TCP: path = "modbustcp_north.xlsx"; break;
    case N_PROTOCOL_TYPE_IEC104: path = "iec104_north.xlsx"; break;
    default: return -1;
  }
  std::lock_guard lk(g_run_lock);
  get_north_info()->protocol_type = static_cast<n_protocol_type_t>(pro);
  if (north_init() != 0) {
    EMS_LOG(LOG_ERR, "north map generation of protocol %d failed", pro);
    return -1;
  }
  if (data_tmp != nullptr)
    std::snprintf(data_tmp, NORTH_CFG_REPLY_SIZE, "{\"result\":\"0\",\"path\":\"%s\"}", path);
  return 0;
}

}  // namespace

namespace vb::north {

int north_cfg_generate(int protocol, char *out) { return run_create_north_cfg(protocol, out); }

}  // namespace vb::north
