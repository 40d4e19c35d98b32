/*
 * Turns a written "SyncTime" value into a clock setting for a meter. The adapter tables tie a name
 * to a function that creates the tag and to a handler that runs on a write. Handlers other than
 * the DL/T 698 one first check the tag's name and time, then let the device's protocol type decide
 * between a Modbus register write, a DL/T 645 broadcast and a refusal. The untyped proto handle is
 * cast only after that decision, so the protocol type and the handle passed in must agree.
 */
#include "meter/meter_adapters.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/file_util.h"
#include "meter/dlt645_codec.h"
#include "meter/dlt_transport.h"
#include "modbus/modbus.h"
#include "platform/log.h"
#include "settings/language.h"
#include "tagdb/device_seams.h"
#include "tagdb/tagdb.h"

namespace {

const char *const at_at182g_names[] = {"at_at182g", nullptr};
const char *const acrel_dtsd1352_names[] = {"acrel_dtsd1352", nullptr};
const char *const dlt645_names[] = {"dlt645", nullptr};
const char *const dlt698_names[] = {"dlt698", nullptr};

// Writes before this (2019-12-31 16:00:00 UTC) are no time to set.
constexpr int64_t kEarliestSync = 1577808000;
constexpr int kSyncRegister = 0x501A;

// For these types proto is cast to modbus_t, so a type added here must come with such a handle.
bool is_modbus(protocol_type_t t) {
  return t == PROTOCOL_TYPE_MODBUS_TCP || t == PROTOCOL_TYPE_MODBUS_RTU || t == PROTOCOL_TYPE_MODBUS_RTU_RCRC;
}
bool is_dlt645(protocol_type_t t) { return t == PROTOCOL_TYPE_DLT645_2007 || t == PROTOCOL_TYPE_DLT645_1997; }

// The written time in *t: 0; -88 (traced) when the tag is not the
// device's "SyncTime", -100 when the time is before 2020.
int sync_time_of(const tag_t *tag, const device_t *dev, int64_t *t) {
  // The name is checked before the value is read, so that a number written to some other tag is
  // not taken for a time.
  if (tag->name == nullptr || std::strcmp(tag->name, "SyncTime") != 0) {
    PROTO_LOG(LOG_ERR, "dev:%s, tag %s has no register rule: not a clock to set", dev->no,
              tag->name != nullptr ? tag->name : "");
    return -88;
  }
  *t = tag->write_cache.to_int();
  // 1577807999 is refused and 1577808000 passes; the limit is midnight of 1 January 2020 at UTC+8.
  // *t is already set when -100 is returned, so callers go by the result.
  if (*t < kEarliestSync) {
    PROTO_LOG(LOG_ERR, "dev:%s, synchronous time fail, timestamp error", dev->no);
    return -100;
  }
  return 0;
}

// Each register of the image from two bytes, the first in the low half.
int write_image(modbus_t *ctx, const device_t *dev, const uint8_t *image, int nregs) {
  // Room for four registers: nregs may be at most 4, and image must hold 2 * nregs bytes.
  uint16_t regs[4] = {};
  for (int i = 0; i < nregs; ++i)
    regs[i] = static_cast<uint16_t>(image[2 * i] | image[2 * i + 1] << 8);
  // libmodbus sends the high byte of a register first, so image bytes 0x20 0x24 become register
  // 0x2420 and travel as 24 20.
  const int n = modbus_write_registers(ctx, kSyncRegister, nregs, regs);
  if (n == nregs) {
    PROTO_LOG(LOG_NOTICE, "dev:%s,synchronous time success", dev->no);
    return 0;
  }
  // Saved at once, because later library calls may overwrite errno before it is logged.
  const int err = errno;
  PROTO_LOG(LOG_ERR, "dev:%s, synchronous time fail, ERROR:%s, errno=%d", dev->no, modbus_strerror(err), err);
  return -1;
}

int dlt645_sync(void *proto, const device_t *dev, int64_t t) {
  const int r = dlt645_sync_date_time(static_cast<dlt645_hd_t *>(proto), t);
  if (r == 0) PROTO_LOG(LOG_NOTICE, "dev:%s,synchronous time success", dev->no);
  return r;
}

int not_supported(const device_t *dev) {
  PROTO_LOG(LOG_NOTICE, "dev[%s] adapter handle protocol is not supported", dev->no);
  return -88;
}

// The handles of the two Modbus meters: the image from local time, or the
// DL/T 645 broadcast for such a device.
template <typename Image>
int modbus_meter_sync(tag_t *tag, void *proto, Image image) {
  device_t *dev = tag != nullptr ? tag->dev_ptr : nullptr;
  if (dev == nullptr) return -88;
  int64_t t = 0;
  // The time is judged before the protocol, so a time that is too early gives -100 even on a
  // device whose protocol would be refused with -88.
  if (const int r = sync_time_of(tag, dev, &t); r != 0) return r;
  if (is_modbus(dev->proto_type)) {
    const time_t secs = static_cast<time_t>(t);
    std::tm local{};
    localtime_r(&secs, &local);
    // Eight bytes fill the four registers write_image can take; image returns how many registers
    // it filled.
    uint8_t bytes[8] = {};
    const int nregs = image(local, bytes);
    return write_image(static_cast<modbus_t *>(proto), dev, bytes, nregs);
  }
  if (is_dlt645(dev->proto_type)) return dlt645_sync(proto, dev, t);
  return not_supported(dev);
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
    // Cleared so that the adapter does not go on pointing at a tag from an earlier creation.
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

// 59 gives 5 << 4 | 9 = 0x59. Hundreds are dropped, so 124 gives 0x24.
uint8_t to_bcd(int value) { return static_cast<uint8_t>((value / 10 % 10) << 4 | value % 10); }

int meter_at_at182g_adp_handle(tag_t *tag, void *proto) {
  return modbus_meter_sync(tag, proto, [](const std::tm &t, uint8_t *b) {
    const int year = t.tm_year + 1900;
    // Tuesday 2024-03-05 14:07:09 gives the bytes 20 24 03 05 02 14 07 09 (hex), hence registers
    // 0x2420, 0x0503, 0x1402 and 0x0907. tm_wday counts Sunday as 0, which is sent as 7; Monday to
    // Saturday stay 1 to 6.
    const uint8_t image[8] = {to_bcd(year / 100), to_bcd(year % 100), to_bcd(t.tm_mon + 1), to_bcd(t.tm_mday),
                              static_cast<uint8_t>(t.tm_wday == 0 ? 7 : t.tm_wday), to_bcd(t.tm_hour),
                              to_bcd(t.tm_min), to_bcd(t.tm_sec)};
    std::memcpy(b, image, sizeof image);
    return 4;
  });
}

int meter_acrel_dtsd1352_adp_handle(tag_t *tag, void *proto) {
  return modbus_meter_sync(tag, proto, [](const std::tm &t, uint8_t *b) {
    // Plain binary, seconds first: 2024-03-05 14:07:09 gives 9, 7, 14, 5, 3, 24, hence registers
    // 0x0709, 0x050E and 0x1803. tm_year counts from 1900, so 124 % 100 leaves 24.
    const uint8_t image[6] = {static_cast<uint8_t>(t.tm_sec),      static_cast<uint8_t>(t.tm_min),
                              static_cast<uint8_t>(t.tm_hour),     static_cast<uint8_t>(t.tm_mday),
                              static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_year % 100)};
    std::memcpy(b, image, sizeof image);
    return 3;
  });
}

int meter_dlt645_common_adp_handle(tag_t *tag, void *proto) {
  device_t *dev = tag != nullptr ? tag->dev_ptr : nullptr;
  if (dev == nullptr) return -88;
  int64_t t = 0;
  if (const int r = sync_time_of(tag, dev, &t); r != 0) return r;
  // Unlike the two Modbus meters' handlers, this one has no register write to choose, so a Modbus
  // device is refused here.
  if (!is_dlt645(dev->proto_type)) return not_supported(dev);
  return dlt645_sync(proto, dev, t);
}

// Refuses before looking at the tag's name or time; a null tag or device only leaves the name in
// the log empty.
int meter_dlt698_common_adp_handle(tag_t *tag, void *) {
  const device_t *dev = tag != nullptr ? tag->dev_ptr : nullptr;
  PROTO_LOG(LOG_NOTICE, "dev[%s] dlt698 adapter handle is not supported", dev != nullptr ? dev->no : "");
  return -88;
}
