// Making records: keys, limits, and arrays that readers walk while a
// writer appends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/log.h"
#include "tagdb/append_array.h"
#include "tagdb/tagdb.h"

namespace {

// Checks how channels, devices and tags are made and refused under the root, and how an
// append-only array behaves while another thread reads it. Each record is added to its parent, and
// a tag is also found in the root's hash under its device number, a dot and its name. The root is
// the same for the whole process, so the record tests take their names from one shared counter to
// avoid keys that another test has taken.
std::string unique(const char *prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(n++);
}

}  // namespace

TEST(Records, TagKeysAndTheFirstTagUnderAKeyStays) {
  vantor_bridge_t *var = vb::tagdb::make_root();
  ASSERT_EQ(get_vantor_bridge_var(), var);
  EXPECT_EQ(vb::tagdb::make_root(), var) << "one root for the process";
  channel_t *ch = vb::tagdb::add_channel(var, unique("RS485_").c_str(), PROTOCOL_TYPE_MODBUS_RTU);
  ASSERT_NE(ch, nullptr);
  EXPECT_STREQ(ch->protocol, "modbus_rtu");
  const std::string no = unique("PCS");
  device_t *dev = vb::tagdb::add_device(ch, no.c_str(), "PCS");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->chan_ptr, ch);
  EXPECT_STREQ(dev->dev_type, "PCS");

  tag_t *p = vb::tagdb::add_tag(dev, "ActivePower", TYPE_TAG_FLOAT);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->dev_tag_name), no + ".ActivePower");
  EXPECT_EQ(var->tag_map_hash.find(p->dev_tag_name), p);
  EXPECT_EQ(p->dev_ptr, dev);
  EXPECT_EQ(p->chan_ptr, ch);
  // Where char is signed the field reads as -1, so it is compared with the same cast and not with
  // plain 255.
  EXPECT_EQ(p->poll_list_type, static_cast<char>(255));
  EXPECT_EQ(p->poll_list_num, -1);
  EXPECT_EQ(p->read_cache.to_int(), 0);
  EXPECT_EQ(p->state_code, 0);

  // Starts just before the refused call, so only that call's message is counted.
  vb::LogCapture cap;
  EXPECT_EQ(vb::tagdb::add_tag(dev, "ActivePower", TYPE_TAG_INT, vb::tagdb::tag_list::rw), nullptr);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "the key is taken"), 1);
  EXPECT_EQ(var->tag_map_hash.find(p->dev_tag_name), p) << "the first tag stays";
  // The refused tag was meant for this list; it must not stay there without an entry in the hash.
  EXPECT_EQ(dev->rw_tags.size(), 0u);

  // A key longer than the record holds is kept cut; the full key is not found.
  const std::string long_name(100, 'n');
  tag_t *l = vb::tagdb::add_tag(dev, long_name.c_str(), TYPE_TAG_INT);
  ASSERT_NE(l, nullptr);
  // One byte of the record's key is kept for the terminating zero.
  EXPECT_EQ(std::strlen(l->dev_tag_name), TAG_KEY_SIZE - 1);
  EXPECT_EQ(var->tag_map_hash.find(no + "." + long_name), nullptr);

  EXPECT_EQ(vb::tagdb::add_tag(dev, "", TYPE_TAG_INT), nullptr);
  EXPECT_EQ(vb::tagdb::add_device(ch, "", nullptr), nullptr);
  EXPECT_EQ(vb::tagdb::add_channel(var, "", PROTOCOL_TYPE_NONE), nullptr);
}

TEST(Records, ListLimitsAreChecked) {
  vantor_bridge_t *var = vb::tagdb::make_root();
  channel_t *ch = vb::tagdb::add_channel(var, unique("LIM").c_str(), PROTOCOL_TYPE_EMS);
  ASSERT_NE(ch, nullptr);
  device_t *dev = vb::tagdb::add_device(ch, unique("D").c_str());
  // Fills the list to its limit; every add up to the last must succeed.
  for (std::size_t i = 0; i < TAGDB_MAX_SYS_TAGS; ++i)
    ASSERT_NE(vb::tagdb::add_tag(dev, ("S" + std::to_string(i)).c_str(), TYPE_TAG_INT, vb::tagdb::tag_list::sys),
              nullptr);
  EXPECT_EQ(vb::tagdb::add_tag(dev, "S_over", TYPE_TAG_INT, vb::tagdb::tag_list::sys), nullptr);
  // The refused tag has left no trace in the count.
  EXPECT_EQ(dev->sys_info_tags.size(), TAGDB_MAX_SYS_TAGS);
}

TEST(AppendArray, ReadersNeverSeeAnUnfilledSlot) {
  vb::append_array<int *, 4096> arr;
  // Slot i must hold the address of values[i], so the reader can check each slot without reading
  // the ints.
  static int values[4096];
  std::atomic<bool> done{false};
  std::atomic<long> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The size is read first and only slots below it are visited, so an append must fill its
      // slot before it raises the size.
      const std::size_t n = arr.size();
      for (std::size_t i = 0; i < n; ++i)
        if (arr[i] != &values[i]) ++bad;
    }
  });
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(arr.push_back(&values[i]));
  EXPECT_FALSE(arr.push_back(&values[0])) << "full";
  // Set after the last append, so the reader runs alongside all of them; join then makes its count
  // final.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(arr.size(), 4096u);
}
