// A device of tags for the frame decoders' fuzz targets: one tag per rule
// (integer and double tags in turn), each bound to its rule, all in one
// block. The rules live in a deque, so their addresses stay put.
#pragma once

#include <cstdlib>
#include <deque>
#include <string>

#include "tagdb/tagdb.h"

template <class Rule, class Block>
struct RuleTable {
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
  Block block{};
  std::deque<Rule> rules;
  int fixed = 0;  // rules of the table; those of the input follow

  RuleTable(const char *channel_name, const char *device_no) {
    chan = vb::tagdb::add_channel(vb::tagdb::make_root(), channel_name, PROTOCOL_TYPE_NONE);
    dev = vb::tagdb::add_device(chan, device_no);
  }

  void add(const Rule &r) {
    rules.push_back(r);
    tag_t *t = vb::tagdb::add_tag(dev, ("p" + std::to_string(rules.size())).c_str(),
                                  rules.size() % 2 ? TYPE_TAG_INT : TYPE_TAG_FLOAT);
    if (t == nullptr) std::abort();
    t->proto_ptr = &rules.back();
    block.p_tag.push_back(t);
  }
};
