// The "SetRate" request and the device information on arbitrary JSON: no
// crash, no leak (every table built is freed on every path), a request
// answers one of its result codes, and the capability pass hands back its own
// tree, keeping every "rate" it had and adding only 0, 1 or 2. The meters sit on a
// channel with no open bus, so a table that passes every check ends in a
// write that fails (-4) after its frames were built from the table.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "meter/rate.h"
#include "meter/rate_cmd.h"
#include "platform/log.h"
#include "tagdb/tag.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"

namespace {

// Word and DL/T 645 models naming rows and segments up to 3, a read-only one.
constexpr const char *kModels = R"([
  {"vendor":"F","mode":"W","adapter":[],"read_en":true,"write_en":true,"delay_time":1,"protocol":"AB",
   "write":{"send_a":["0110","zone0_MON","zone0_DAY","row0_col0_HOUR","row0_col0_MIN","row0_col0_MODE","md_rtu_crc"],
            "read_a":["0110"]}},
  {"vendor":"F","mode":"D","agreement":"DLT645","adapter":[],"read_en":true,"write_en":true,"delay_time":1,
   "protocol":"A","write":{"send_a":["68","zone3_MON","row3_col3_HOUR","row1_col2_MODE","645_CR","16"]}},
  {"vendor":"F","mode":"R","adapter":[],"read_en":true,"write_en":false,"delay_time":1,"protocol":"AB"}
])";

void add_meter(channel_t *chan, const char *no, const char *model) {
  device_t *d = vb::tagdb::add_device(chan, no);
  if (d == nullptr) std::abort();
  d->template_hold = std::make_shared<template_t>();
  d->use_template = d->template_hold.get();
  std::snprintf(d->use_template->vendor, sizeof d->use_template->vendor, "F");
  std::snprintf(d->use_template->model, sizeof d->use_template->model, "%s", model);
}

// The device objects of a device tree with their "rate" member (or NULL).
std::vector<std::pair<const cJSON *, const cJSON *>> rates(const cJSON *info) {
  std::vector<std::pair<const cJSON *, const cJSON *>> out;
  const cJSON *classes = cJSON_GetObjectItemCaseSensitive(info, "dev_class");
  if (!cJSON_IsArray(classes)) return out;
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    const cJSON *devs = cJSON_IsObject(cls) ? cJSON_GetObjectItemCaseSensitive(cls, "devs") : nullptr;
    if (!cJSON_IsArray(devs)) continue;
    const cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      if (cJSON_IsObject(dev)) out.emplace_back(dev, cJSON_GetObjectItemCaseSensitive(dev, "rate"));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  channel_t *chan = vb::tagdb::add_channel(vb::tagdb::make_root(), "fuzz_rate", PROTOCOL_TYPE_NONE);
  if (chan == nullptr || vb::rate::load_rate_cfg_text(kModels) != 0) std::abort();
  add_meter(chan, "W1", "W");
  add_meter(chan, "D1", "D");
  add_meter(chan, "R1", "R");
  add_meter(chan, "X1", "none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  cJSON *root = cJSON_Parse(text.c_str());
  if (root == nullptr) return 0;
  const int rc = rate_mqtt_analysis_cfg(root);
  if (rc != -1 && rc != -2 && rc != -4) std::abort();

  // A "rate" already there stays as it is; one added is 0, 1 or 2.
  const auto before = rates(root);
  if (update_dev_rate_info(root) != root) std::abort();
  const auto after = rates(root);
  if (after.size() != before.size()) std::abort();
  for (std::size_t i = 0; i < after.size(); ++i) {
    const cJSON *r = after[i].second;
    if (before[i].second != nullptr ? r != before[i].second
                                    : r != nullptr && !(cJSON_IsNumber(r) && r->valueint >= 0 && r->valueint <= 2))
      std::abort();
  }
  cJSON_Delete(root);
  return 0;
}
