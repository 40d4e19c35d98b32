// Building sites in tests: a scratch root with templates, the device
// configuration loaded from text, and OPC UA hooks that record what the
// construction publishes instead of needing a server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/log.h"
#include "settings/cabinet.h"
#include "support/test_support.h"
#include "tagdb/device_config.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/device_seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace vb::test {

// The tag database empty while it lives, and emptied again (its channel
// threads stopped) when it goes: each test builds its own.
class EmptyDatabase {
 public:
  EmptyDatabase() { vb::tagdb::clear_root_for_test(); }
  ~EmptyDatabase() { vb::tagdb::clear_root_for_test(); }
  EmptyDatabase(const EmptyDatabase &) = delete;
  EmptyDatabase &operator=(const EmptyDatabase &) = delete;
};

// What the construction handed to the OPC UA server.
struct UaRecord {
  std::vector<std::string> dev_nodes;                   // device numbers
  std::map<std::string, std::pair<int, int>> variables;  // tag key -> (folder kind, readonly)
  std::vector<std::string> enums;                       // enumeration names
  std::vector<std::string> string_nodes;                // "<no>.<node>=<text>"
  std::vector<std::string> alarm_nodes;                 // "<no>.<node>"
  std::vector<total_cb *> alarm_records;

  static UaRecord *&current() {
    static UaRecord *r = nullptr;
    return r;
  }
};

// Installs recording OPC UA hooks and a pretend server while it lives.
class RecordingUa {
 public:
  RecordingUa() : saved_(vb::tagdb::ua_seams()), saved_server_(vb::tagdb::make_root()->ua_server_param) {
    UaRecord::current() = &rec;
    vb::tagdb::ua_device_seams &s = vb::tagdb::ua_seams();
    s.ua_server_add_dev_node = [](void *, channel_t *, device_t *dev) {
      UaRecord::current()->dev_nodes.push_back(dev->no);
      return 0;
    };
    s.ua_server_add_data_item = [](vantor_bridge_t *, device_t *, tag_t *tag, int kind, int readonly, void *) {
      UaRecord::current()->variables[tag->dev_tag_name] = {kind, readonly};
      return 0;
    };
    s.ua_creat_custom_enum = [](void *, const char *name, const char *) -> void * {
      UaRecord::current()->enums.push_back(name);
      return UaRecord::current();
    };
    s.ua_server_add_string_node = [](vantor_bridge_t *, device_t *dev, const char *node, const char *,
                                     const char *text) {
      UaRecord::current()->string_nodes.push_back(std::string(dev->no) + "." + node + "=" + text);
      return 0;
    };
    s.add_alarm_num_to_node = [](vantor_bridge_t *, device_t *dev, const char *node, const char *, total_cb *cb) {
      UaRecord::current()->alarm_nodes.push_back(std::string(dev->no) + "." + node);
      UaRecord::current()->alarm_records.push_back(cb);
      return 0;
    };
    static int server = 0;
    vb::tagdb::make_root()->ua_server_param = &server;
  }
  ~RecordingUa() {
    vb::tagdb::ua_seams() = saved_;
    vb::tagdb::make_root()->ua_server_param = saved_server_;
    UaRecord::current() = nullptr;
  }
  RecordingUa(const RecordingUa &) = delete;
  RecordingUa &operator=(const RecordingUa &) = delete;

  UaRecord rec;

 private:
  vb::tagdb::ua_device_seams saved_;
  void *saved_server_;
};

// A scratch site in an empty database: templates under /app/template,
// configuration loaded from text, cabinet settings restored afterwards and
// the database emptied again.
class Site {
 public:
  Site() : var(vb::tagdb::make_root()) {
    cabinet_info_tm *c = get_cabinet_info();
    saved_[0] = c->is_slave;
    saved_[1] = c->ms_mode;
    saved_[2] = c->en_tag_map;
    saved_[3] = c->ctrl_mode;
    saved_[4] = c->en_lc;
  }
  ~Site() {
    cabinet_info_tm *c = get_cabinet_info();
    c->is_slave = saved_[0];
    c->ms_mode = saved_[1];
    c->en_tag_map = saved_[2];
    c->ctrl_mode = saved_[3];
    c->en_lc = saved_[4];
  }
  void write_template(const std::string &name, const std::string &text) {
    spit(root.path("/app/template/" + name), text);
  }
  // Loads a configuration text (as a text, not a file).
  void load(const std::string &config) { load_device_cfg(var, config.c_str(), 0); }

  channel_t *channel(const std::string &name) const {
    for (std::size_t i = 0; i < var->channels.size(); ++i)
      if (name == var->channels[i]->channel) return var->channels[i];
    return nullptr;
  }
  device_t *device(const std::string &no) const {
    channel_t *c = nullptr;
    device_t *d = nullptr;
    return find_dev_channel_pr_by_dev_no(var, no.c_str(), &c, &d) == 0 ? d : nullptr;
  }
  tag_t *tag(const std::string &key) const { return find_tag_by_name(var, key.c_str()); }
  int business(const std::string &needle) const { return cap.count(LOG_STREAM_BUSINESS, needle); }
  int program(const std::string &needle) const { return cap.count(LOG_STREAM_PROGRAM, needle); }

  TempRoot root;
  LogCapture cap;
  vantor_bridge_t *var;

 private:
  int saved_[5];
  EmptyDatabase db_;  // last: its channel threads end before the root folder goes
};

// The names of tags, in order.
inline std::vector<std::string> names(const std::vector<tag_t *> &tags) {
  std::vector<std::string> out;
  for (const tag_t *t : tags) out.push_back(t->name);
  return out;
}

// A device entry of the configuration.
inline std::string dev_entry(const std::string &no, const std::string &channel, const std::string &protocol,
                             const std::string &tmpl, const std::string &more = "") {
  return "{\"no\":\"" + no + "\",\"name\":\"" + no + " name\",\"channel\":\"" + channel + "\",\"protocol\":\"" +
         protocol + "\",\"template\":\"" + tmpl + "\"" + more + "}";
}

// A configuration of one class holding the entries.
inline std::string one_class(const std::string &type, const std::vector<std::string> &entries) {
  std::string s = "{\"dev_class\":[{\"type\":\"" + type + "\",\"devs\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}]}";
}

}  // namespace vb::test
