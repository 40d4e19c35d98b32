#include "meter/meter_adapters.h"

#include "common/file_util.h"
#include "platform/log.h"
#include "settings/language.h"
#include "tagdb/device_seams.h"
#include "tagdb/tagdb.h"

namespace {

const char *const at_at182g_names[] = {"at_at182g", nullptr};
const char *const acrel_dtsd1352_names[] = {"acrel_dtsd1352", nullptr};
const char *const dlt645_names[] = {"dlt645", nullptr};
const char *const dlt698_names[] = {"dlt698", nullptr};

int clock_sync_not_built() {
  VB_NOT_BUILT_ONCE(PROTO_LOG, "meter clock-sync handlers");
  return -3;
}

}  // namespace

device_adapter at_at182g_meter_adp{at_at182g_names, nullptr, merter_sync_time_tags_create,
                                   meter_at_at182g_adp_handle};
device_adapter acrel_dtsd1352_meter_adp{acrel_dtsd1352_names, nullptr, merter_sync_time_tags_create,
                                        meter_acrel_dtsd1352_adp_handle};
device_adapter dlt645_meter_adp{dlt645_names, nullptr, merter_sync_time_tags_create, meter_dlt645_common_adp_handle};
device_adapter dlt698_meter_adp{dlt698_names, nullptr, merter_sync_time_tags_create, meter_dlt698_common_adp_handle};

int merter_sync_time_tags_create(channel_t *, vantor_bridge_t *var, device_t *dev, void *db) {
  if (var == nullptr || dev == nullptr) return -1;
  tag_t *tag = vb::tagdb::add_tag(dev, "SyncTime", TYPE_TAG_INT, vb::tagdb::tag_list::none);
  if (tag == nullptr) {
    PROTO_LOG(LOG_ERR, "hash_intptr_addptr failed, key: %s.SyncTime", dev->no);
    if (dev->adp != nullptr) dev->adp->tag = nullptr;
    return -1;
  }
  tag->disp_name = vb::tagdb::keep_text(language_translate("Synchronize time"));
  tag->property = PROPERTY_REALDATA;
  tag->history_type = HISTORY_TYPE_CHANGE;
  tag->scale = 0.0;
  tag->no_fetch = 1;
  if (dev->adp != nullptr) dev->adp->tag = tag;
  vb::tagdb::ua_seams().ua_server_add_data_item(var, dev, tag, 0, 0, db);
  PROTO_LOG(LOG_INFO, "Add success: %s", tag->dev_tag_name);
  return 0;
}

int meter_at_at182g_adp_handle(tag_t *, void *) { return clock_sync_not_built(); }
int meter_acrel_dtsd1352_adp_handle(tag_t *, void *) { return clock_sync_not_built(); }
int meter_dlt645_common_adp_handle(tag_t *, void *) { return clock_sync_not_built(); }
int meter_dlt698_common_adp_handle(tag_t *, void *) { return clock_sync_not_built(); }
