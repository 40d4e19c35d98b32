// Device templates: the parsed record of one device's template file and
// the parser that builds it. A template says which protocols a device
// speaks, which blocks are polled and how often, which points are read and
// written and where each lives in the protocol, and which named functions
// the power-equipment adapters may call on the device.
//
// A record belongs to one device: a protocol's poll records may depend on
// the device's address and are bound to the device's tags, and the
// adapter functions enter the map under the device's number. The points
// (the heavy part: hundreds of points with their rules) depend only on the
// file and the device's settings: devices that name the same file with the
// same protocol and "user_def" (which holds the base address) share one
// read-only list of points, parsed once while the device configuration
// loads. The list lives as long as a device's record holds it; tags made
// from its points point into it, so it lives as long as they do (the whole
// run, once a device is built).
//
// The protocol records of each family are declared by the library that
// speaks the protocol (proto_<family>.h there).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/enums.h"
#include "tagdb/tag.h"

inline constexpr int TEMPLATE_PROTOCOLS = 17;      // names of "info"."protocol" examined
inline constexpr std::size_t TEMPLATE_MAX_POLL = 512;
inline constexpr std::size_t TEMPLATE_MAX_POINTS = 4096;  // per section
inline constexpr std::size_t TEMPLATE_NAME_SIZE = 64;     // tag, name, sf, vendor, model, adapter

// The fields every point of "read_reg" and "write_reg" has.
typedef struct reg_info_s {
  char name[TEMPLATE_NAME_SIZE];       // "tag": the point name
  char disp_name[TEMPLATE_NAME_SIZE];  // "name"
  char sf[TEMPLATE_NAME_SIZE];         // point whose value v makes the scale 10^v
  int primary;
  int data_type;  // DATA_TAG_TYPE
  double offset;
  int no_snapshoot;
  double scale;  // 0 when not given: there is no implicit factor 1
  std::string extra[5];
  int extra_num;
  int property;  // PROPERTY_TYPE
  int min;
  int max;
  DATA_HISTORY_TYPE history_type;
  std::string desc;          // "0:Offline;1:Online;" form; empty when not given
  void *proto_ptr;           // the point's protocol rule (owned by the template); NULL none
  tag_handle_fun funptr;     // value handler, or NULL
} reg_info_t;

typedef struct read_reg_info_s {
  reg_info_t read_reg;
} read_reg_info_t;

typedef struct write_reg_info_s {
  int no_fetch;
  reg_info_t write_reg;
} write_reg_info_t;

// One poll entry: above 99 ms an interval block polled every scan_rate ms,
// otherwise a round-robin block. proto_ptr is the protocol's poll record,
// NULL when the entry's "prot" did not fit (no block is made of it).
struct template_poll_t {
  uint64_t scan_rate;
  void *proto_ptr;
};

// The points of one section of a template, with the rules they point to:
// filled while its first record is parsed, then read-only and shared by
// every record that parses alike.
template <class P>
class template_section {
 public:
  using item = std::unique_ptr<P>;
  template_section() : store_(std::make_shared<store>()) {}

  std::size_t size() const { return store_->items.size(); }
  bool empty() const { return store_->items.empty(); }
  const item &operator[](std::size_t i) const { return store_->items[i]; }
  auto begin() const { return store_->items.cbegin(); }
  auto end() const { return store_->items.cend(); }

  // While the record is made (its section not shared yet).
  void push_back(item p) { store_->items.push_back(std::move(p)); }
  // Keeps a point's rule alive with the section; returns it (NULL for none).
  void *own(std::shared_ptr<void> rule) {
    void *raw = rule.get();
    if (raw != nullptr) store_->rules.push_back(std::move(rule));
    return raw;
  }
  // Takes other's points in place of its own.
  void share(const template_section &other) { store_ = other.store_; }
  bool shares_with(const template_section &other) const { return store_ == other.store_; }

 private:
  struct store {
    std::vector<item> items;
    std::vector<std::shared_ptr<void>> rules;
  };
  std::shared_ptr<store> store_;
};

struct template_t {
  template_t();
  ~template_t();
  template_t(const template_t &) = delete;
  template_t &operator=(const template_t &) = delete;

  // "info"."protocol" converted up to and including the device's protocol.
  protocol_type_t proto_type[TEMPLATE_PROTOCOLS];
  char vendor[TEMPLATE_NAME_SIZE];
  char model[TEMPLATE_NAME_SIZE];
  char adapter[TEMPLATE_NAME_SIZE];  // selects the device, power-equipment and frame adapters
  char date[TEMPLATE_NAME_SIZE];     // not filled by the parser
  void *proto_ptr;                   // the protocol family's settings of "info"."user_def", or NULL
  std::vector<template_poll_t> poll_list;                    // at most TEMPLATE_MAX_POLL
  template_section<read_reg_info_t> read_tags;    // at most TEMPLATE_MAX_POINTS
  template_section<write_reg_info_t> write_tags;  // at most TEMPLATE_MAX_POINTS
  std::vector<adapter_function_t *> adapter_functions;

  // Takes ownership of a protocol record and returns it (NULL for none).
  void *own(std::shared_ptr<void> rec) {
    void *raw = rec.get();
    if (raw != nullptr) owned_.push_back(std::move(rec));
    return raw;
  }
  template <class T>
  T *own(std::unique_ptr<T> rec) {
    return static_cast<T *>(own(std::shared_ptr<void>(std::move(rec))));
  }
  // A new adapter function named function, with room for maps maps.
  adapter_function_t *new_adapter_function(const char *function, std::size_t maps);
  // Appends a map to a function made by new_adapter_function.
  void add_adapter_map(adapter_function_t *af, int map_in, const char *tagname, int map_out, int data_type);
  // Remembers that this record entered af under key in the root's
  // adapter-function map, so that releasing it takes out exactly those.
  void entered(vantor_bridge_t *var, std::string key, adapter_function_t *af);

  // The entries a slave's extension maps gained for this device (set by
  // creat_map_info), taken out again when the record is released before
  // the maps are written.
  struct ext_map_entries {
    cJSON *adapter = nullptr;
    cJSON *dev = nullptr;
    unsigned generation = 0;  // of the collected arrays they went into
  } ext_entries;

 private:
  friend void free_template(template_t *t);
  struct adapter_store;
  std::vector<std::shared_ptr<void>> owned_;
  std::vector<std::unique_ptr<adapter_store>> adapters_;
  struct entry {
    vantor_bridge_t *var;
    std::string key;
    adapter_function_t *af;
  };
  std::vector<entry> entered_;
};

// Releases a record: its adapter functions leave the root's map (only the
// entries this record made), then everything it owns goes. NULL does nothing.
void free_template(template_t *t);

namespace vb::tagdb {

// While one is alive, parse_template_cfg shares the points of records that
// parse alike (same file text, protocol and "user_def"), and keeps each
// file's JSON so that it is read once. The device configuration load holds
// one; out of it every record is parsed whole. Not for nesting across
// threads: the load runs in one thread.
class template_share_scope {
 public:
  template_share_scope();
  ~template_share_scope();
  template_share_scope(const template_share_scope &) = delete;
  template_share_scope &operator=(const template_share_scope &) = delete;
};

}  // namespace vb::tagdb

// Parses the template file cfg_file for the device dev, whose protocol is
// prot_type. dev must carry its number, its base address and its address
// record (protocols that use it in their records). The adapter functions enter root's
// adapter-function map (none when root is NULL). 0 with the new record in
// *temp_ptr; -1 with NULL there when the file is unreadable or empty, is
// not JSON, has no "info", no "read_reg", no "info"."protocol" (or an
// empty one), or does not name prot_type among its first 17 protocols.
// Problems inside the sections are reported and skipped.
int parse_template_cfg(vantor_bridge_t *root, device_t *dev, int prot_type, const char *cfg_file,
                       template_t **temp_ptr);

// The common fields of point entry number num (from 0, for log lines) into
// reg, which the call clears first. Keys are looked up without regard to
// letter case.
void get_tag_general_info(int num, cJSON *entry, reg_info_t *reg);

// "info"."user_def": the protocol family's settings into t->proto_ptr (most
// families have none). Returns t.
template_t *get_info_user_def(cJSON **info, device_t *dev, int prot_type, template_t *t);

// The sections of the template JSON root into t. temp_name names the file
// in messages. Each returns t.
template_t *get_poll_list(cJSON *root, device_t *dev, int prot_type, template_t *t, const char *temp_name);
template_t *get_read_reg(cJSON *root, device_t *dev, int prot_type, template_t *t, const char *temp_name);
template_t *get_write_reg(cJSON *root, device_t *dev, int prot_type, template_t *t, const char *temp_name);

// The "adapter" section (name matched without regard to case) into t and
// the adapter-function map of the tag-database root, under "<dev no>.<function>"
// cut to 63 characters. prot_type is not used. Returns t.
template_t *get_adapter(cJSON *root, device_t *dev, int prot_type, template_t *t);

// The functions of one entry of a member's extension-adapter file, for
// the member device numbered dev_no (cut to 31 characters), into t (which
// must not be NULL): t's function list is replaced, the earlier records
// stay in the map. 0.
int creat_ext_adapter(const char *dev_no, template_t *t, cJSON *entry);

namespace vb::tagdb {

// The adapter-function key "<dev_no>.<function>", cut to 63 characters.
std::string adapter_function_key(const char *dev_no, const char *function);

}  // namespace vb::tagdb
