// A site for the power-equipment tests: devices made from templates that
// name an adapter, on a Modbus channel that is never opened: the test
// applies its queued writes itself (the written value becomes the read value, as once the
// device has been read back), the writes seen in order, and the adapter
// group probed over it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "adapter/pe.h"
#include "meter/modbus_channel.h"
#include "platform/log.h"
#include "tagdb/site_fixture.h"
#include "tagdb/channel.h"
#include "tagdb/short_interface.h"
#include "tagdb/short_seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace vb::test {

// One applied write: the tag (without the device number, but for
// PeSite::apply_keyed) and the value.
struct Write {
  std::string tag;
  double value;
  bool operator==(const Write &o) const { return tag == o.tag && std::fabs(value - o.value) < 1e-9; }
};
inline std::ostream &operator<<(std::ostream &os, const Write &w) { return os << w.tag << "=" << w.value; }
using Writes = std::vector<Write>;

// A device of the site: its number, the adapter its template names ("" for
// a template without one), its tags ("int" or "float" each), the
// template's adapter functions (the "Adapter" section's array text, or ""),
// its device class and more members of its configuration entry (",\"type\":\"GRID\"").
struct PeDevice {
  PeDevice(std::string no_, std::string adapter_, std::map<std::string, std::string> tags_,
           std::string functions_ = "", std::string cls_ = "PCS", std::string more_ = "")
      : no(std::move(no_)),
        adapter(std::move(adapter_)),
        tags(std::move(tags_)),
        functions(std::move(functions_)),
        cls(std::move(cls_)),
        more(std::move(more_)) {}
  std::string no;
  std::string adapter;
  std::map<std::string, std::string> tags;
  std::string functions;
  std::string cls;
  std::string more;
};

// The adapter group probed last and the short interface's facade are put
// back as they were (no group) when the site goes.
class PeSite {
 public:
  PeSite() : saved_ems_(g_ems_log_level), saved_proto_(g_proto_log_level), saved_seams_(*short_get_pe_seams()) {
    g_ems_log_level = LOG_INFO;
    g_proto_log_level = LOG_INFO;
    meter_register_channel_functions();  // the devices' Modbus records
    // Writes an earlier site queued (a stop's zeros at its end) are not this
    // site's.
    if (channel_t *c = site.channel(kChannel))
      while (get_data_from_list(c)) {
      }
  }
  ~PeSite() {
    pe_destory_adapter_group();
    short_set_pe_seams(&saved_seams_);
    g_ems_log_level = saved_ems_;
    g_proto_log_level = saved_proto_;
  }
  PeSite(const PeSite &) = delete;
  PeSite &operator=(const PeSite &) = delete;

  // The channel of the devices.
  static constexpr const char *kChannel = "RS485_9";

  // The device records this site's builds made or took over, in order.
  std::vector<device_t *> loaded;

  // Loads the devices, one template each, on one channel, and probes.
  void build(const std::vector<PeDevice> &devices, bool probe = true) {
    // The tag database lives for the process and look-ups by number and key
    // find a device's first record, so a device an earlier site loaded alike
    // is taken over rather than loaded again: the test program's sites never
    // fill the 256 places of the channel with records nothing finds.
    std::vector<bool> taken_over(devices.size(), false);
    std::map<std::string, std::vector<std::string>> classes;  // class -> entries
    std::vector<std::string> order;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const PeDevice &d = devices[i];
      const std::string text = template_of(d);
      const auto [first, made] = first_loads().emplace(d.no, text + d.cls + d.more);
      if (!made && first->second == text + d.cls + d.more && site.device(d.no) != nullptr) {
        taken_over[i] = true;
        continue;
      }
      const std::string file = d.no + "-" + std::to_string(i) + ".json";
      site.write_template(file, text);
      if (classes.find(d.cls) == classes.end()) order.push_back(d.cls);
      classes[d.cls].push_back(dev_entry(d.no, kChannel, "modbus_rtu", file, ",\"addr\":\"1\"" + d.more));
    }
    channel_t *chan = site.channel(kChannel);
    const std::size_t before = chan != nullptr ? chan->devs.size() : 0;
    std::string config = "{\"dev_class\":[";
    for (std::size_t i = 0; i < order.size(); ++i) {
      config += std::string(i ? "," : "") + "{\"type\":\"" + order[i] + "\",\"devs\":[";
      const std::vector<std::string> &entries = classes[order[i]];
      for (std::size_t e = 0; e < entries.size(); ++e) config += (e ? "," : "") + entries[e];
      config += "]}";
    }
    if (!order.empty()) site.load(config + "]}");
    if (chan == nullptr) chan = site.channel(kChannel);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      device_t *made = nullptr;
      for (std::size_t k = before; !taken_over[i] && chan != nullptr && k < chan->devs.size(); ++k)
        if (devices[i].no == chan->devs[k]->no) made = chan->devs[k];
      if (device_t *dev = taken_over[i] ? site.device(devices[i].no) : made) loaded.push_back(dev);
    }
    for (const PeDevice &d : devices) ASSERT_NE(site.device(d.no), nullptr) << d.no;
    if (probe) pe_adapter_probe();
  }

  // The devices' channel (or, for "", every channel) applies every queued
  // write: the writes, in order.
  Writes apply(const std::string &channel = kChannel) { return take_writes(channel, false); }
  // The same, each write's tag named with its device ("<no>.<tag>"): the
  // channel also holds the devices of earlier sites of the test program.
  Writes apply_keyed(const std::string &channel = kChannel) { return take_writes(channel, true); }

  // The device reports value in the tag (as if it had been polled).
  void report(const std::string &no, const std::string &tag, double value) {
    tag_t *t = site.tag(no + "." + tag);
    ASSERT_NE(t, nullptr) << no << "." << tag;
    if (t->data_type == TYPE_TAG_INT)
      t->read_cache.set_int(static_cast<int64_t>(value));
    else
      t->read_cache.set_float(value);
  }

  Site site;

 private:
  // Device number -> what its first load was made of (template, class and
  // configuration members), for the whole test program.
  static std::map<std::string, std::string> &first_loads() {
    static std::map<std::string, std::string> m;
    return m;
  }

  Writes take_writes(const std::string &channel, bool keyed) {
    Writes out;
    for (std::size_t c = 0; c < site.var->channels.size(); ++c) {
      channel_t *chan = site.var->channels[c];
      if (!channel.empty() && channel != chan->channel) continue;
      while (std::unique_ptr<write_list_t> e = get_data_from_list(chan)) {
        const tag_t &t = e->w_tag;
        const std::string dev = keyed && t.dev_ptr != nullptr ? std::string(t.dev_ptr->no) + "." : "";
        out.push_back({dev + t.name, t.data_type == TYPE_TAG_INT ? static_cast<double>(t.write_cache.to_int())
                                                                : t.write_cache.to_float()});
        sync_wtag_read_cache(e.get());
      }
    }
    return out;
  }

  static std::string template_of(const PeDevice &d) {
    std::string reads, writes;
    int reg = 100;
    for (const auto &[name, type] : d.tags) {
      const std::string point = "{\"tag\":\"" + name + "\",\"type\":\"" + type + "\",\"prot\":[";
      reads += (reads.empty() ? "" : ",") + point + "3,\"" + std::to_string(reg) + "\",\"int\",\"AB\",0,0,0]}";
      writes += (writes.empty() ? "" : ",") + point + "6,\"" + std::to_string(reg) + "\",\"int\",\"AB\"]}";
      ++reg;
    }
    std::string info = "{\"protocol\":[\"modbus_rtu\"],\"model\":\"M-" + d.no + "\",\"vendor\":\"V\"";
    if (!d.adapter.empty()) info += ",\"adapter\":\"" + d.adapter + "\"";
    info += "}";
    std::string t = "{\"info\":" + info + ",\"read_reg\":[" + reads + "],\"write_reg\":[" + writes + "]";
    if (!d.functions.empty()) t += ",\"Adapter\":" + d.functions;
    return t + "}";
  }

  int saved_ems_;
  int saved_proto_;
  short_pe_seams saved_seams_;
};

// The tags of a device, all of one type.
inline std::map<std::string, std::string> tags_of(const std::vector<std::string> &names,
                                                  const std::string &type = "int") {
  std::map<std::string, std::string> m;
  for (const std::string &n : names) m[n] = type;
  return m;
}

}  // namespace vb::test
