// The alarm definitions of "/app/alarminfo/alarm_def.json" and their
// instances on tags: loading the file into the code and template tables,
// binding template alarms (tags of property "alarm") and the built-in
// table, the instantiation from a condition row that the registrations of
// the linkage rules share, and the additional text composed at a raise.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "records/alarm.h"
#include "records/records_seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

namespace {

// A template key longer than this is neither stored by add_definition nor looked up by
// add_template_alarm_to_hash, so both sides have to use the same limit.
constexpr std::size_t kTableKeyMax = 127;               // longest key the three tables hold
// Above kTableKeyMax on purpose of the size check: a key of 128 to 143 bytes is kept whole and a
// longer one is cut, and both are then refused by the tables instead of matching under a shortened
// name.
constexpr std::size_t kTemplateKeyMax = 143;            // "type.vendor.model.tag" is cut to this
constexpr std::size_t kParaNameMax = 63;                // a tag name of "additionalInfoParas"
constexpr std::size_t kPieceMax = 105;                  // one piece of an additional text
constexpr std::size_t kAdditionalMax = 2047;            // a whole additional text
constexpr std::string_view kDevNo = "$DEV_NO";          // followed by "." and a tag of the device
constexpr std::string_view kDevNoBms = "$DEV_NO.BMS.";  // a tag of the group's BMS, for a local controller

// ---- names ------------------------------------------------------------------------------------

struct name_value {
  const char *name;
  uint8_t value;
};

// The spelling "Cutomized" is the one the files and the platform use.
constexpr name_value kCategories[] = {
    {"Communication", 0}, {"通讯", 0},      {"Cutomized", 1}, {"自定义", 1},   {"Equipments", 2},
    {"设备", 2},          {"Resources", 3}, {"资源", 3},      {"Services", 4}, {"业务", 4},
};
// The value 255 for "Clear" is also what by_name returns for a text it does not find.
constexpr name_value kSeverities[] = {
    {"Clear", 255}, {"清除", 255}, {"Warning", 0}, {"提示", 0},     {"Minor", 1},
    {"一般", 1},    {"Major", 2},  {"重要", 2},    {"Critical", 3}, {"严重", 3},
};

// The array is taken by reference so that N comes from the table itself; a new row needs no count
// to be updated.
template <std::size_t N>
uint8_t by_name(const name_value (&table)[N], const char *name) {
  // Exact, case-sensitive match on the bytes, which is why each value is listed once in English
  // and once in Chinese.
  for (const name_value &e : table)
    if (std::strcmp(e.name, name) == 0) return e.value;
  return 255;
}

// The key of alarm_code_hash, for example code 20004 and reason 21 give "20004.21". The engine
// builds the same text with std::to_string, so a change of the format has to be made there too.
std::string code_key(uint32_t code, uint32_t reason) {
  char key[32];
  // Two unsigned 32-bit numbers take at most 10 digits each, so with the dot and the terminator 22
  // of the 32 bytes are used.
  std::snprintf(key, sizeof key, "%u.%u", code, reason);
  return key;
}

// None of the four texts may be null, since they go into std::string; the callers test or replace
// null pointers first.
std::string template_key(const char *type, const char *vendor, const char *model, const char *tag) {
  std::string key = std::string(type) + "." + vendor + "." + model + "." + tag;
  vb::utf8_cut(key, kTemplateKeyMax);
  return key;
}

// Lets an optional C string be used in a std::string expression, which must not receive a null
// pointer.
const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Looks a tag up by its full name, while find_on takes the device number and the tag's name on
// that device separately.
tag_t *find_full(const char *full_name) { return find_tag_by_name(get_vantor_bridge_var(), full_name); }
tag_t *find_on(const char *dev_no, const char *name) {
  return find_tag_by_dev_and_node(get_vantor_bridge_var(), dev_no, name);
}

// A tag without a device gives an empty device number, so lookups and log lines built from it need
// no null test of their own.
const char *dev_no_of(const tag_t *t) { return t->dev_ptr != nullptr ? t->dev_ptr->no : ""; }

// ---- the file ---------------------------------------------------------------------------------

uint8_t low_byte(double v) { return static_cast<uint8_t>(static_cast<int64_t>(v) & 0xff); }

// One element of an entry's "tags" into the code table, and into the
// template table when it names a tag and its entry names the model.
void add_definition(alarm_control_t *ctl, const cJSON *item, const char *type, const char *vendor, const char *model) {
  const cJSON *code = cJSON_GetObjectItemCaseSensitive(item, "alarmCode");
  const cJSON *reason = cJSON_GetObjectItemCaseSensitive(item, "reasonCode");
  const cJSON *category = cJSON_GetObjectItemCaseSensitive(item, "categoryDisplay");
  const cJSON *severity = cJSON_GetObjectItemCaseSensitive(item, "severityDisplay");
  // All four fields are required. An element that lacks one is logged and dropped, and the caller
  // goes on with the next.
  if (!cJSON_IsNumber(code) || !cJSON_IsNumber(reason) || !cJSON_IsString(category) || !cJSON_IsString(severity)) {
    EMS_LOG(LOG_ERR, "read alarm info failed, no tag_name or info or entity_type");
    return;
  }
  const double code_value = code->valuedouble;
  // The range is tested on the double before the cast, because converting an out-of-range double
  // to uint32_t is undefined. Writing it as a negated range also refuses a NaN. Code 0 is refused
  // too, and init_code_register_alarm treats it as an empty row.
  if (!(code_value >= 1 && code_value <= UINT32_MAX)) {
    EMS_LOG(LOG_ERR, "alarm_code: %d is not support", code->valueint);
    return;
  }
  auto def = std::make_unique<alarm_info_t>();
  def->alarm_code = static_cast<uint32_t>(code_value);
  // Only the low byte is kept, and the key below is built from this stored value: a reason of 300
  // is stored and keyed as 44.
  def->reason_code = low_byte(reason->valuedouble);
  def->category = by_name(kCategories, category->valuestring);
  def->severity = by_name(kSeverities, severity->valuestring);
  // The parameter list is optional. It is held through a shared pointer, so the instances made by
  // copy_definition share one string instead of copying it.
  const cJSON *paras = cJSON_GetObjectItemCaseSensitive(item, "additionalInfoParas");
  if (cJSON_IsString(paras) && paras->valuestring[0] != '\0')
    def->para_list = std::make_shared<const std::string>(paras->valuestring);

  const std::string key = code_key(def->alarm_code, def->reason_code);
  // Taken before the move: the object stays at its address when its owner moves into the table, so
  // the pointer can serve the template table below.
  const alarm_info_t *stored = def.get();
  // A code.reason the file declares again is refused: the first stays.
  if (!ctl->alarm_code_hash.try_emplace(key, std::move(def)).second) {
    EMS_LOG(LOG_ERR, "insert alarm info to alarm_code_hash failed, key: %s", key.c_str());
    return;
  }

  const cJSON *tag = cJSON_GetObjectItemCaseSensitive(item, "tag");
  // A definition without a tag is complete at this point. It can still be reached by code and
  // reason, from the built-in table and from the linkage rules.
  if (!cJSON_IsString(tag) || tag->valuestring[0] == '\0') return;
  // The definition stays in the code table even when this test fails; only the template binding is
  // given up.
  if (type == nullptr || vendor == nullptr || model == nullptr) {
    EMS_LOG(LOG_ERR, "alarm %s of tag %s: its entry has no type, vendor or model, no template alarm", key.c_str(),
            tag->valuestring);
    return;
  }
  const std::string tkey = template_key(type, vendor, model, tag->valuestring);
  // The template table does not own what it points to; the code table does. If two elements give
  // the same template key, the first keeps it.
  if (tkey.size() > kTableKeyMax || !ctl->alarm_info_hash.try_emplace(tkey, stored).second)
    EMS_LOG(LOG_ERR, "insert alarm info to alarm_info_hash failed, key: %s", tkey.c_str());
}

// The definitions of the file; false when it cannot be read, is not JSON
// or has no "vendor_models" array.
bool load_definitions(alarm_control_t *ctl) {
  const std::string path = vb_path(ALARM_DEF_FILE);
  // The buffer is released with free, whichever return is taken.
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read alarm info file: %s failed", path.c_str());
    BUSINESS_LOG(3, ALARM_ID_0003, nullptr, "[告警]读取告警信息文件: %s 失败，检查文件是否存在", path.c_str());
    return false;
  }
  // The tree is released when this function returns, so whatever outlives the load has to be
  // copied out of it, as add_definition does with its strings.
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse alarm info file: %s failed, not json", path.c_str());
    BUSINESS_LOG(3, ALARM_ID_0003, nullptr, "[告警]解析告警文件：%s 失败, 检查文件格式是否是json", path.c_str());
    return false;
  }
  const cJSON *models = cJSON_GetObjectItemCaseSensitive(root.get(), "vendor_models");
  if (!cJSON_IsArray(models)) {
    EMS_LOG(LOG_ERR, "parse alarm info file: %s failed, no vendor_models", path.c_str());
    EMS_LOG(LOG_ERR, "insert all alarm in temp hash failed");
    BUSINESS_LOG(3, ALARM_ID_0003, nullptr, "parse alarm info file: %s failed, no vendor_models", path.c_str());
    return false;
  }
  int index = 0;
  const cJSON *entry = nullptr;
  // A broken entry or element is logged and skipped, so one mistake in the file does not cost the
  // remaining definitions.
  cJSON_ArrayForEach(entry, models) {
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(entry, "type");
    const cJSON *vendor = cJSON_GetObjectItemCaseSensitive(entry, "vendor");
    const cJSON *model = cJSON_GetObjectItemCaseSensitive(entry, "model");
    const cJSON *tags = cJSON_GetObjectItemCaseSensitive(entry, "tags");
    if (!cJSON_IsArray(tags)) {
      EMS_LOG(LOG_ERR, "vendor_models[%d] of %s has no tags array", index, path.c_str());
    } else {
      const cJSON *item = nullptr;
      cJSON_ArrayForEach(item, tags) {
        // A missing or non-string name is passed as a null pointer; the element's definition is
        // still loaded, but without a template alarm.
        add_definition(ctl, item, cJSON_IsString(type) ? type->valuestring : nullptr,
                       cJSON_IsString(vendor) ? vendor->valuestring : nullptr,
                       cJSON_IsString(model) ? model->valuestring : nullptr);
      }
    }
    // Counted for entries without tags as well, so the number in the log line is the position in
    // the file's array, starting at 0.
    ++index;
  }
  return true;
}

// ---- attaching --------------------------------------------------------------------------------

int attach(alarm_control_t *ctl, tag_t *t, std::unique_ptr<alarm_info_t> info) {
  // The caller holds tables_mu exclusively, since both the hash and the order list may change
  // here. The result is -1 for a null argument or a full tag, and 0 when the instance was added or
  // replaced one.
  if (t == nullptr || info == nullptr) return -1;
  // The subscript creates an empty slot for a tag seen for the first time, which the next test
  // then fills.
  std::unique_ptr<alarm_tag_t> &slot = ctl->alarm_tag_hash[t->dev_tag_name];
  if (!slot) {
    slot = std::make_unique<alarm_tag_t>();
    slot->tag = t;
    // The order list holds plain pointers to slots the hash owns. It fixes the order in which the
    // engine visits tags: the order of their first attachment.
    ctl->alarm_tag_order.push_back(slot.get());
  }
  // At most one instance per code and reason exists on a tag. Because this search comes before the
  // limit below, an instance can be replaced even when the tag is full.
  for (std::unique_ptr<alarm_info_t> &a : slot->alarm_info) {
    if (a->alarm_code == info->alarm_code && a->reason_code == info->reason_code) {
      // In place: the record keeps its address, the contents are the new
      // instance's.
      *a = std::move(*info);
      return 0;
    }
  }
  if (slot->alarm_info_num() >= MAX_ALARM_INFO_NUM) return -1;
  slot->alarm_info.push_back(std::move(info));
  return 0;
}

// A copy of the definition without parameters or conditions.
std::unique_ptr<alarm_info_t> copy_definition(const alarm_info_t *def) {
  // Works field by field, so a field added to the definition reaches the instances only if it is
  // copied here as well.
  auto a = std::make_unique<alarm_info_t>();
  a->alarm_code = def->alarm_code;
  a->reason_code = def->reason_code;
  a->category = def->category;
  a->severity = def->severity;
  a->para_list = def->para_list;
  return a;
}

// ---- template alarms --------------------------------------------------------------------------

std::unique_ptr<alarm_info_t> make_alarm_info_with_file_def(const alarm_info_t *def, tag_t *t) {
  std::unique_ptr<alarm_info_t> a = copy_definition(def);
  // A template alarm has this one condition: the tag's own value is at least 1.
  a->condition[0] = {CONDITION_GE, 1, t};
  a->condition_num = 1;
  // Without a list additional_para stays null, and get_additional_param_string then returns no
  // text at all, not "(null)".
  if (!def->para_list) return a;

  a->additional_para = std::make_unique<alarm_val_t>();
  alarm_val_t &p = *a->additional_para;
  // The view reads the definition's own string, which is not changed during the loop; only the
  // pieces are copied.
  std::string_view rest = *def->para_list;
  // Each name ends with ";"; a trailing piece without one is not taken.
  while (rest.size() >= 2) {
    const std::size_t end = rest.find(';');
    if (end == std::string_view::npos) break;
    const std::string piece(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    // Tested before the arrays are written, as p.num is the index of the next free place.
    if (p.num >= MAX_ADDITIONAL_PARA_NUM) {
      EMS_LOG(LOG_ERR, "additional_para num >= MAX_ADDITIONAL_PARA_NUM %d", MAX_ADDITIONAL_PARA_NUM);
      break;
    }
    if (piece.size() > kParaNameMax) {
      EMS_LOG(LOG_ERR, "alarm %u.%u of tag %s: additional parameter %s is longer than %zu characters, skipped",
              a->alarm_code, static_cast<unsigned>(a->reason_code), t->dev_tag_name, piece.c_str(), kParaNameMax);
      // A skipped name takes no place, so the names after it move up by one.
      continue;
    }
    tag_t *found = find_on(dev_no_of(t), piece.c_str());
    if (found == nullptr) EMS_LOG(LOG_ERR, "find tag %s_%s failed", dev_no_of(t), piece.c_str());
    // A tag that was not found is stored as a null pointer and keeps its place; the text shows
    // "(null)" there.
    p.tags[p.num] = found;
    p.addtype[p.num] = ALARM_PARA_NAME;
    p.spilit[p.num] = 1;
    ++p.num;
  }
  return a;
}

// Binds one alarm tag to the definition for its device's type, vendor and model. Without a
// template vendor and model are empty, so type "LC" and tag "x" give the key "LC...x".
void add_template_alarm_to_hash(alarm_control_t *ctl, device_t *dev, tag_t *t) {
  const template_t *tpl = dev->use_template;
  const std::string key =
      template_key(text_or_empty(dev->dev_type), tpl ? tpl->vendor : "", tpl ? tpl->model : "", t->name);
  // A key that is too long is treated as not found, because add_definition stores no such key.
  auto it = key.size() <= kTableKeyMax ? ctl->alarm_info_hash.find(key) : ctl->alarm_info_hash.end();
  if (it == ctl->alarm_info_hash.end()) {
    BUSINESS_LOG(3, ALARM_ID_0004, t->dev_tag_name, "[告警]获取告警信息失败, 确认文件是否定义了[%s]告警信息, tag:%s",
                 key.c_str(), t->dev_tag_name);
    return;
  }
  if (attach(ctl, t, make_alarm_info_with_file_def(it->second, t)) != 0)
    BUSINESS_LOG(3, ALARM_ID_0004, t->dev_tag_name, "[告警]注册告警信息对象失败,key: %s, tag:%s", key.c_str(),
                 t->dev_tag_name);
}

// Null channels and null devices are skipped here, so the callback can use its device without a
// test. Nothing is called when there is no bridge variable.
template <class F>
void for_each_device(F f) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr) return;
  for (std::size_t i = 0; i < var->channels.size(); ++i) {
    channel_t *chan = var->channels[i];
    if (chan == nullptr) continue;
    for (std::size_t j = 0; j < chan->devs.size(); ++j)
      if (device_t *dev = chan->devs[j]) f(dev);
  }
}

// Passes null entries on, unlike for_each_device; the callback has to test its tag. The order is
// read-only, read-write, then system information tags.
template <class F>
void for_each_tag(device_t *dev, F f) {
  for (std::size_t k = 0; k < dev->ro_tags.size(); ++k) f(dev->ro_tags[k]);
  for (std::size_t k = 0; k < dev->rw_tags.size(); ++k) f(dev->rw_tags[k]);
  for (std::size_t k = 0; k < dev->sys_info_tags.size(); ++k) f(dev->sys_info_tags[k]);
}

// Needs the template table filled, so it runs after load_definitions.
void init_template_alarm(alarm_control_t *ctl) {
  for_each_device([&](device_t *dev) {
    for_each_tag(dev, [&](tag_t *t) {
      if (t != nullptr && t->property == PROPERTY_ALARM) add_template_alarm_to_hash(ctl, dev, t);
    });
  });
}

// ---- built-in alarms --------------------------------------------------------------------------

const alarm_define_t *get_alarm_info_from_list(const char *dev_type) {
  // A device without a type has no built-in alarms; strcmp must not see the null pointer.
  if (dev_type == nullptr) return nullptr;
  for (int i = 0; i < alarm_config_list_num; ++i)
    if (std::strcmp(alarm_config_list[i].dev_type, dev_type) == 0) return &alarm_config_list[i];
  return nullptr;
}

// The walk cannot be ended early, so the test for an empty result keeps the first match: a
// read-only tag wins over a read-write tag of the same name.
tag_t *device_tag(device_t *dev, const char *name) {
  tag_t *found = nullptr;
  for_each_tag(dev, [&](tag_t *t) {
    if (found == nullptr && t != nullptr && std::strcmp(t->name, name) == 0) found = t;
  });
  return found;
}

// Looks up the tag on the device, then the definition by code and reason, then builds and attaches
// the instance. A failed step is logged and drops this row for this device only.
void add_alarm_to_hash_from_code(alarm_control_t *ctl, device_t *dev, const alarm_info_cond_t &row) {
  tag_t *t = device_tag(dev, row.tag_name);
  if (t == nullptr) {
    BUSINESS_LOG(3, ALARM_ID_0004, row.tag_name, "[告警]代码中注册的点位未在设备中找到, 注册失败, tag: %s, dev_no: %s",
                 row.tag_name, dev->no);
    return;
  }
  const std::string key = code_key(row.alarm_code, row.reason_code);
  auto it = ctl->alarm_code_hash.find(key);
  if (it == ctl->alarm_code_hash.end()) {
    BUSINESS_LOG(3, ALARM_ID_0004, t->dev_tag_name,
                 "[告警]代码中注册的点位未找到指定的告警信息, 注册失败, tag: %s, key: %s", t->dev_tag_name,
                 key.c_str());
    return;
  }
  // Comes back null only for a null argument, and all three are set at this point.
  std::unique_ptr<alarm_info_t> a = make_alarm_info_with_cond_para(it->second.get(), &row, t);
  if (!a) {
    BUSINESS_LOG(3, ALARM_ID_0004, t->dev_tag_name, "[告警]生成告警条件错误, 注册失败, tag: %s, key: %s",
                 t->dev_tag_name, key.c_str());
    return;
  }
  if (attach(ctl, t, std::move(a)) != 0)
    BUSINESS_LOG(3, ALARM_ID_0004, t->dev_tag_name, "[告警]注册告警信息对象失败,key: %s, tag:%s", key.c_str(),
                 t->dev_tag_name);
}

// The rows of a type's group are applied to each device of that type, so one row can give many
// instances.
void init_code_register_alarm(alarm_control_t *ctl) {
  for_each_device([&](device_t *dev) {
    const alarm_define_t *group = get_alarm_info_from_list(dev->dev_type);
    if (group == nullptr) return;
    // A row with code 0 or without a tag name is passed over as unused, and rows behind it are
    // still read.
    for (const alarm_info_cond_t &row : group->tages)
      if (row.alarm_code != 0 && row.tag_name != nullptr) add_alarm_to_hash_from_code(ctl, dev, row);
  });
}

// ---- parameters of a condition row ------------------------------------------------------------

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The tag of a parameter of kind 0 or 1 (its text).
tag_t *resolve_param_tag(const std::string &param, const tag_t *self) {
  // The result may be null; the caller stores it as it is, and the text later shows "(null)" for
  // it.
  const char *dev_no = dev_no_of(self);
  // Without the placeholder the text is a full tag name and does not depend on the device that
  // owns the alarm.
  if (!starts_with(param, kDevNo)) {
    tag_t *t = find_full(param.c_str());
    if (t == nullptr) EMS_LOG(LOG_ERR, "find %s tag err", param.c_str());
    return t;
  }
  // Skips the placeholder and the dot after it, 8 characters: "$DEV_NO.Soc" becomes "Soc", looked
  // up on the alarm's own device.
  const std::string name = param.size() > kDevNo.size() + 1 ? param.substr(kDevNo.size() + 1) : "";
  if (tag_t *t = find_on(dev_no, name.c_str())) return t;
  const char *type = self->dev_ptr != nullptr ? self->dev_ptr->dev_type : nullptr;
  // The BMS is tried only after the device's own lookup failed. For "$DEV_NO.BMS.Soc" that lookup
  // used "BMS.Soc"; here the 12 characters of the longer prefix are dropped and "Soc" is looked up
  // on the group's BMS.
  if (type != nullptr && std::strcmp(type, "LC") == 0 && starts_with(param, kDevNoBms)) {
    const char *bms = vb::records::records_seams().get_bms_no_by_lc_no
                          ? vb::records::records_seams().get_bms_no_by_lc_no(dev_no)
                          : nullptr;
    if (bms != nullptr) {
      // Copied, so the lookup and the log line do not depend on how long the seam's pointer stays
      // valid.
      const std::string bms_no = bms;
      const std::string bms_tag = param.substr(kDevNoBms.size());
      if (tag_t *t = find_on(bms_no.c_str(), bms_tag.c_str())) {
        EMS_LOG(LOG_NOTICE, "lc %s: %s found on the group's bms %s", dev_no, param.c_str(), bms_no.c_str());
        return t;
      }
    }
  }
  EMS_LOG(LOG_ERR, "find %s.%s tag err", dev_no, name.c_str());
  return nullptr;
}

// Fills an empty parameter record, one place per text of the row; the loop bound is also what
// keeps p.num within the arrays.
void add_condition_params(alarm_val_t &p, const alarm_info_cond_t &row, const tag_t *self) {
  for (int i = 0; i < MAX_ADDITIONAL_PARA_NUM; ++i) {
    const char *raw = row.additional_para[i];
    // The first empty entry ends the list, so a row has to fill its entries from the front without
    // gaps.
    if (raw == nullptr || raw[0] == '\0') break;
    std::string param;
    uint8_t kind;
    // The marker picks the kind and is dropped: "&EMS.Soc;" shows the tag's name, "%abc" is shown
    // as the text abc, and "$DEV_NO.Ua" without a marker shows the tag's value.
    if (std::strchr(raw, '&') != nullptr) {
      kind = ALARM_PARA_NAME;
      param = raw + 1;
    } else if (std::strchr(raw, '%') != nullptr) {
      kind = ALARM_PARA_LITERAL;
      param = raw + 1;
    } else {
      kind = ALARM_PARA_VALUE;
      param = raw;
    }
    uint8_t semicolon = 0;
    // A ";" asks for a semicolon after this piece, otherwise a comma follows. It has to be removed
    // before the lookup, as it is not part of the tag name: "EMS.Soc;" becomes "EMS.Soc".
    if (const std::size_t last = param.rfind(';'); last != std::string::npos) {
      semicolon = 1;
      param.resize(last);
    }
    const int n = p.num;
    p.addtype[n] = kind;
    p.spilit[n] = semicolon;
    if (kind == ALARM_PARA_LITERAL)
      p.literal[n] = param;
    else
      p.tags[n] = resolve_param_tag(param, self);
    ++p.num;
  }
}

// Appends to the conditions already present, so the row's own condition must be in place first.
void add_child_conditions(alarm_info_t &a, const alarm_info_cond_t &row, const tag_t *self) {
  for (const alarm_child_cond_t &c : row.child_conds) {
    // An unused entry is skipped and does not end the list; register_ems_user_define_alarm relies
    // on this when one of its conditions has no tag.
    if (c.tag_name == nullptr || c.tag_name[0] == '\0' || c.cond == CONDITION_ERROR) continue;
    const std::string_view name = c.tag_name;
    tag_t *t = nullptr;
    if (starts_with(name, kDevNo)) {
      const std::string node = name.size() > kDevNo.size() + 1 ? std::string(name.substr(kDevNo.size() + 1)) : "";
      t = find_on(dev_no_of(self), node.c_str());
    } else {
      t = find_full(c.tag_name);
    }
    // Only this condition is left out; the instance is still made with the remaining ones.
    if (t == nullptr) {
      EMS_LOG(LOG_NOTICE, "child tag not found, tag name: %s", c.tag_name);
      EMS_LOG(LOG_CRIT, "告警触发条件点位不存在，需要确认tag: %s", c.tag_name);
      continue;
    }
    // The row's own condition uses one place, so at most MAX_ALARM_CONDITION_NUM - 1 child
    // conditions fit.
    if (a.condition_num >= MAX_ALARM_CONDITION_NUM) {
      EMS_LOG(LOG_ERR, "alarm %u.%u of tag %s: more than %d conditions, %s left out", a.alarm_code,
              static_cast<unsigned>(a.reason_code), self->dev_tag_name, MAX_ALARM_CONDITION_NUM, c.tag_name);
      continue;
    }
    a.condition[a.condition_num++] = {c.cond, c.value, t};
  }
}

// ---- additional text --------------------------------------------------------------------------

// "host:port" of every north host whose last test failed, joined by "/".
std::optional<std::string> get_abnormal_domain() {
  const auto hosts_of = vb::records::records_seams().north_hosts;
  // The seam is optional; without it there is no list of hosts and the caller falls back to
  // "(null)".
  if (hosts_of == nullptr) return std::nullopt;
  std::string out;
  for (const domain_info_t &h : hosts_of()) {
    if (h.status != 1) continue;
    char item[160];
    // The precision limits the read to the size of the domain array, so a domain that fills it
    // without a terminator is not read past its end.
    std::snprintf(item, sizeof item, "%.*s:%u", static_cast<int>(sizeof h.domain), h.domain,
                  static_cast<unsigned>(h.port));
    if (!out.empty()) out += "/";
    out += item;
  }
  vb::utf8_cut(out, kAdditionalMax);
  // No failed host gives no value rather than an empty text.
  if (out.empty()) return std::nullopt;
  return out;
}

// Ties one code and reason to a function that composes its text when the alarm is raised.
struct alarm_info_map_t {
  uint32_t alarm_code;
  uint8_t reason_code;
  std::optional<std::string> (*fn)();
};

// The texts of alarms without parameters that say more than "(null)".
constexpr alarm_info_map_t alarm_info_map_table[] = {
    {20004, 21, get_abnormal_domain},  // "WhitelistAlarm"
};

// Returns a function pointer, null when the pair has no entry in the table.
std::optional<std::string> (*bound_text(uint32_t code, uint8_t reason))() {
  for (const alarm_info_map_t &m : alarm_info_map_table)
    if (m.alarm_code == code && m.reason_code == reason) return m.fn;
  return nullptr;
}

// One piece of the text: body and separator, at most kPieceMax bytes.
void append_piece(std::string &out, std::string body, char sep) {
  // One byte is left for the separator: a body of up to 104 bytes and the separator make 105.
  vb::utf8_cut(body, kPieceMax - 1);
  out += body;
  out += sep;
}

// Float tags are shown with two decimals, so 3.14159 gives "3.14"; other types are shown as
// integers. The tag must not be null.
std::string value_text(const tag_t *t) {
  char buf[64];
  if (t->data_type == TYPE_TAG_FLOAT)
    std::snprintf(buf, sizeof buf, "%.2f", t->read_cache.to_float());
  else
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(t->read_cache.to_int()));
  return buf;
}

}  // namespace

// ---- interface --------------------------------------------------------------------------------

int init_alarm_info(alarm_control_t *ctl) {
  if (ctl == nullptr) return -1;
  // Held across the load and both bindings, so no cycle sees tables that are only partly filled.
  // The functions called here take no lock of their own.
  std::unique_lock lk(ctl->tables_mu);
  if (!load_definitions(ctl)) return -1;
  init_template_alarm(ctl);
  // Runs after the template alarms: when a row names the same tag, code and reason as a template
  // alarm, attach replaces the template's instance with the row's.
  init_code_register_alarm(ctl);
  return 0;
}

// The lock covers only the search. The pointer stays usable afterwards because a stored definition
// is not replaced, and it ends with alarm_info_clear. Code that already holds tables_mu must
// search the table directly, since the mutex is not recursive.
const alarm_info_t *get_alarm_info_by_code(uint32_t alarmCode, uint32_t reasonCode) {
  alarm_control_t &c = alarm_control();
  std::shared_lock lk(c.tables_mu);
  auto it = c.alarm_code_hash.find(code_key(alarmCode, reasonCode));
  return it != c.alarm_code_hash.end() ? it->second.get() : nullptr;
}

// Takes no lock; the callers hold tables_mu while the definition is read. The result is null only
// when an argument is null.
std::unique_ptr<alarm_info_t> make_alarm_info_with_cond_para(const alarm_info_t *alarm_info,
                                                             const alarm_info_cond_t *alarm, tag_t *self) {
  if (alarm_info == nullptr || alarm == nullptr || self == nullptr) return nullptr;
  std::unique_ptr<alarm_info_t> a = copy_definition(alarm_info);
  // Made even when the row has no parameters: a record with num 0 is what leads
  // get_additional_param_string to the bound text or "(null)".
  a->additional_para = std::make_unique<alarm_val_t>();
  add_condition_params(*a->additional_para, *alarm, self);
  // Place 0 belongs to the row's own condition on the tag itself; add_child_conditions continues
  // from condition_num.
  a->condition[0] = {alarm->cond, alarm->value, self};
  a->condition_num = 1;
  add_child_conditions(*a, *alarm, self);
  return a;
}

// Takes no lock itself: the caller must hold tables_mu exclusively, as register_alarm_by_tag does.
// Locking here would block that caller on its own lock.
int add_alarm_info_to_alarm_tag(tag_t *t, std::unique_ptr<alarm_info_t> alarm_info) {
  return attach(&alarm_control(), t, std::move(alarm_info));
}

// Reads the tag values at the time of the call, so the text shows the state at the raise. A name
// piece "PCS1.Run" with ";" and a value 3 with "," build "PCS1.Run;3,", returned as "PCS1.Run;3".
std::optional<std::string> get_additional_param_string(const alarm_info_t *alarm_info) {
  if (alarm_info == nullptr || alarm_info->additional_para == nullptr) return std::nullopt;
  const alarm_val_t &p = *alarm_info->additional_para;
  std::string out;
  for (int i = 0; i < p.num && i < MAX_ADDITIONAL_PARA_NUM; ++i) {
    const char sep = p.spilit[i] ? ';' : ',';
    if (p.addtype[i] == ALARM_PARA_LITERAL) {
      append_piece(out, p.literal[i], sep);
      continue;
    }
    const tag_t *t = p.tags[i];
    // The place is kept visible, so the pieces behind it do not appear to belong to an earlier
    // parameter.
    if (t == nullptr) {
      out += "(null),";
    } else if (p.addtype[i] == ALARM_PARA_NAME) {
      append_piece(out,
                   std::string(t->dev_ptr != nullptr ? t->dev_ptr->disp_name : "") + "." + text_or_empty(t->disp_name),
                   sep);
    } else {
      append_piece(out, value_text(t), sep);
    }
  }
  // Reached with an empty text, so either the bound function's text or "(null)" becomes the whole
  // result.
  if (p.num == 0) {
    const auto fn = bound_text(alarm_info->alarm_code, alarm_info->reason_code);
    std::optional<std::string> bound = fn != nullptr ? fn() : std::nullopt;
    if (bound && !bound->empty())
      out += *bound;
    else
      out += "(null),";
  }
  // The cut comes before the separator is removed, so the last character may belong to a piece;
  // the next line therefore tests it before dropping it.
  vb::utf8_cut(out, kAdditionalMax);
  if (!out.empty() && (out.back() == ',' || out.back() == ';')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// Tables that only point go before those that own: the order list refers to slots of
// alarm_tag_hash, and alarm_info_hash to definitions of alarm_code_hash. Listed occurrences refer
// to definitions as well, so the active list has to be emptied before this call.
void alarm_info_clear(alarm_control_t *ctl) {
  if (ctl == nullptr) return;
  std::unique_lock lk(ctl->tables_mu);
  ctl->alarm_tag_order.clear();
  ctl->alarm_tag_hash.clear();
  ctl->alarm_info_hash.clear();
  ctl->alarm_code_hash.clear();
}
