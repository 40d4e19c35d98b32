// The short tag interface on a database built directly: reads by device
// number and tag name, queued writes, callbacks, the facade forwarders and
// the settings' access to tags.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/utils.h"
#include "settings/tag_access.h"
#include "tagdb/channel.h"
#include "tagdb/channel_pool.h"
#include "tagdb/short_interface.h"
#include "tagdb/short_seams.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Exercises the short interface against one process-wide tag database. Each test that needs tags
// makes its own device, numbered by the counter here, so keys from different tests cannot collide.
// Those devices sit on one shared channel, and a write is observed by popping that channel's queue
// rather than by any bus traffic. The queue, g_seen and g_calls outlive a test, so a test empties
// what it is about to count. Facade and settings hooks are process-wide too and are removed again
// at the end of the test that installs them.
std::string unique(const char *prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(n++);
}

// The static name is made on the first call only, so later calls ask for the same channel again. A
// fresh name per call would leave a test draining one queue while its device writes to another.
channel_t *shared_channel() {
  static const std::string name = unique("ShortTestCh");
  return vb::test::root_channel(name.c_str(), PROTOCOL_TYPE_MODBUS_TCP);
}

device_t *make_device() { return vb::tagdb::add_device(shared_channel(), unique("SD").c_str()); }

// Each call takes one queued write, and an empty result ends the loop. Without it, writes left by
// an earlier step would upset the exact queue lengths checked afterwards.
void drain(channel_t *ch) {
  while (get_data_from_list(ch)) {
  }
}

// What the callbacks saw.
struct Seen {
  std::string name;
  int type;
  // The integer view of the stored value. For a float tag these are the raw bytes of the double,
  // so a reader has to copy them back into a double, as WithParameter does.
  int64_t value;
  int64_t value_last;
  // Null when the entry came from record, which is given no parameter.
  void *par;
};
std::mutex g_seen_mu;
std::vector<Seen> g_seen;

void *record(char *name, tag_value_t *v) {
  std::lock_guard lk(g_seen_mu);
  g_seen.push_back({name, v->type, v->value.to_int, v->value_last.to_int, nullptr});
  return nullptr;
}
void *record_par(char *name, tag_value_t *v, void *par) {
  std::lock_guard lk(g_seen_mu);
  g_seen.push_back({name, v->type, v->value.to_int, v->value_last.to_int, par});
  return nullptr;
}
// Returns the entries and leaves the list empty in one step under the lock. Calling it and
// ignoring the result is how the tests discard earlier entries.
std::vector<Seen> take_seen() {
  std::lock_guard lk(g_seen_mu);
  return std::exchange(g_seen, {});
}

// value_last stays zero here. When a callback later sees the previous value there, it was filled
// in by the store and not by the caller.
tag_value_t int_value(int64_t v) {
  tag_value_t t{};
  t.type = TYPE_TAG_INT;
  t.value.to_int = v;
  return t;
}

}  // namespace

// ---- reads -------------------------------------------------------------------------

TEST(ShortRead, ValuesByDeviceAndTagName) {
  device_t *dev = make_device();
  tag_t *i = vb::tagdb::add_tag(dev, "I", TYPE_TAG_INT);
  tag_t *f = vb::tagdb::add_tag(dev, "F", TYPE_TAG_FLOAT);
  struct Row {
    const char *what;
    bool is_float;
    double stored;  // in the tag's own type
    int as_int;
    double as_float;
  };
  // Integer reads of wide values keep the low 32 bits: 5,000,000,000 minus 4,294,967,296 leaves
  // 705,032,704. Doubles are rounded, not cut: 2.6 gives 3, while the exact half 2.5 gives 2,
  // where std::round would give 3.
  const Row rows[] = {
      {"integer 7", false, 7, 7, 7.0},
      {"integer -3", false, -3, -3, -3.0},
      {"integer beyond 32 bits", false, 5'000'000'000.0, 705'032'704, 5'000'000'000.0},
      {"double 2.5", true, 2.5, 2, 2.5},
      {"double 2.6", true, 2.6, 3, 2.6},
      {"double -0.4", true, -0.4, 0, -0.4},
  };
  for (const Row &r : rows) {
    tag_t *t = r.is_float ? f : i;
    if (r.is_float)
      t->read_cache.set_float(r.stored);
    else
      t->read_cache.set_int(static_cast<int64_t>(r.stored));
    EXPECT_EQ(dev_get_dev_tag_int(dev->no, t->name), r.as_int) << r.what;
    EXPECT_DOUBLE_EQ(dev_get_dev_tag_float(dev->no, t->name), r.as_float) << r.what;
    EXPECT_EQ(dev_get_nodeid_int(t->dev_tag_name), r.as_int) << r.what;
    EXPECT_DOUBLE_EQ(dev_get_nodeid_float(t->dev_tag_name), r.as_float) << r.what;
    // No row expects -99, so a getter that reported success without writing its output would show
    // up.
    int iv = -99;
    double dv = -99;
    EXPECT_EQ(dev_get_dev_tag_int_with_result(dev->no, t->name, &iv), 0);
    EXPECT_EQ(dev_get_dev_tag_float_with_result(dev->no, t->name, &dv), 0);
    EXPECT_EQ(iv, r.as_int) << r.what;
    EXPECT_DOUBLE_EQ(dv, r.as_float) << r.what;
  }
  EXPECT_TRUE(check_nod_exist(i->dev_tag_name));
  EXPECT_FALSE(check_nod_exist((std::string(dev->no) + ".nope").c_str()));
  // True for a null key does not mean that a tag exists; a caller has to test for null itself.
  EXPECT_TRUE(check_nod_exist(nullptr)) << "as the tag interface answers";
}

TEST(ShortRead, MissingTagsAndLongKeys) {
  device_t *dev = make_device();
  // A tag whose key exceeds 95 characters is stored under the cut key: a
  // lookup by the full name fails, one by the name that fits finds it.
  const std::string fits(95 - std::string(dev->no).size() - 1, 'n');
  // With a device number of three characters, fits has 95 - 3 - 1 = 91, so number, dot and name
  // make exactly 95. The extra letter makes 96, one more than a key holds.
  const std::string too_long = fits + "m";
  tag_t *cut = vb::tagdb::add_tag(dev, too_long.c_str(), TYPE_TAG_INT);
  ASSERT_NE(cut, nullptr);
  ASSERT_EQ(std::string(cut->dev_tag_name), std::string(dev->no) + "." + fits);
  // A stored zero lets the plain getters at the end of the loop expect 0 in the row that finds its
  // tag as well as in the rows that fail.
  cut->read_cache.set_int(0);

  struct Row {
    const char *what;
    const char *dev_no;
    std::string name;
    int code;
  };
  const Row rows[] = {
      {"absent tag", dev->no, "absent", -1},
      {"key over 95 characters", dev->no, too_long, -1},
      {"NULL tag name", dev->no, "", -3},
      {"key of 95 characters", dev->no, fits, 0},
  };
  for (const Row &r : rows) {
    // A std::string cannot hold a null pointer, so the expected code -3 marks the row whose name
    // is passed as null.
    const char *name = r.code == -3 ? nullptr : r.name.c_str();
    // The two outputs behave differently on failure: the integer keeps what the caller put there,
    // the double is overwritten with 0.0. A preset default therefore survives only in the integer
    // form.
    int iv = 1234;
    double dv = 56.0;
    EXPECT_EQ(dev_get_dev_tag_int_with_result(r.dev_no, name, &iv), r.code) << r.what;
    EXPECT_EQ(dev_get_dev_tag_float_with_result(r.dev_no, name, &dv), r.code) << r.what;
    if (r.code != 0) {
      EXPECT_EQ(iv, 1234) << r.what << ": the integer output stays";
      EXPECT_EQ(dv, 0.0) << r.what << ": the double output becomes 0.0";
    }
    // The plain getters answer 0 for a missing tag and for a stored zero alike; only the forms
    // with a result code tell the two apart.
    EXPECT_EQ(dev_get_dev_tag_int(r.dev_no, name), 0) << r.what;
    EXPECT_EQ(dev_get_dev_tag_float(r.dev_no, name), 0.0) << r.what;
  }
  int iv = 1;
  EXPECT_EQ(collector_read_one_int_data(nullptr, &iv), -3);
  EXPECT_EQ(iv, 1);
}

// ---- writes ------------------------------------------------------------------------------

TEST(ShortWrite, QueuedInTheTagsOwnType) {
  device_t *dev = make_device();
  tag_t *i = vb::tagdb::add_tag(dev, "I", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  tag_t *f = vb::tagdb::add_tag(dev, "F", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  channel_t *ch = shared_channel();
  drain(ch);
  struct Row {
    const char *what;
    tag_t *tag;
    bool write_float;
    double value;
    double queued;  // in the tag's type
  };
  // The tag's type decides what is queued, whichever setter was called. Written to an integer tag,
  // 2.5 becomes 2 and 2.51 becomes 3, the same rounding as on reads.
  const Row rows[] = {
      {"int to int", i, false, 42, 42},
      {"int to double", f, false, -7, -7.0},
      {"2.5 to int", i, true, 2.5, 2},
      {"2.51 to int", i, true, 2.51, 3},
      {"double to double", f, true, 0.125, 0.125},
  };
  for (const Row &r : rows) {
    if (r.write_float)
      dev_set_dev_tag_float(dev->no, r.tag->name, r.value);
    else
      dev_set_dev_tag_int(dev->no, r.tag->name, static_cast<int>(r.value));
    // Exactly one entry per write. The pop that follows returns the queue to empty, so the next
    // row can expect 1 again.
    ASSERT_EQ(check_list_num(ch), 1) << r.what;
    auto w = get_data_from_list(ch);
    ASSERT_TRUE(w) << r.what;
    EXPECT_EQ(w->pw_tag, r.tag) << r.what;
    if (r.tag->data_type == TYPE_TAG_FLOAT)
      EXPECT_DOUBLE_EQ(w->w_tag.write_cache.to_float(), r.queued) << r.what;
    else
      EXPECT_EQ(w->w_tag.write_cache.to_int(), static_cast<int64_t>(r.queued)) << r.what;
  }

  // The collector forms take the whole "<no>.<tag>" key and return a code, unlike the dev_set
  // setters used above, whose outcome shows only in the queue.
  EXPECT_EQ(collector_write_one_int_data(i->dev_tag_name, 5), 0);
  EXPECT_EQ(collector_write_one_float_data(f->dev_tag_name, 5.5), 0);
  EXPECT_EQ(check_list_num(ch), 2);
  drain(ch);
  EXPECT_EQ(collector_write_one_int_data((std::string(dev->no) + ".absent").c_str(), 5), -1);
  EXPECT_EQ(collector_write_one_int_data(nullptr, 5), -3);
  // A valid forced value blocks writes to the tag. The code is -3, the same as for a null key, so
  // the code alone does not say which of the two happened.
  i->force_set_cache.valid = true;
  EXPECT_EQ(collector_write_one_int_data(i->dev_tag_name, 5), -3);
  dev_set_dev_tag_int(dev->no, "I", 5);  // refused quietly
  i->force_set_cache.valid = false;
  // An absent tag, a name too long for a key and a null device number are dropped without a
  // report. The empty queue checked below is the only evidence.
  dev_set_dev_tag_int(dev->no, "absent", 5);
  dev_set_dev_tag_int(dev->no, std::string(120, 'x').c_str(), 5);
  dev_set_dev_tag_float(nullptr, "I", 5);
  EXPECT_EQ(check_list_num(ch), 0);

  set_sample_period(dev->no, 33);
  EXPECT_EQ(dev->sample_period, 33);
}

// ---- callbacks -------------------------------------------------------------------------------

TEST(ShortMonitor, ArrayRegistrationSkipsAbsentKeysAndStopsWhenFull) {
  // C is left out of the tags on purpose. The key array still lists it, so from D on the indices
  // differ by one: keys[3] and tags[2] are both D.
  device_t *dev = make_device();
  std::vector<tag_t *> tags;
  for (const char *n : {"A", "B", "D", "E"}) tags.push_back(vb::tagdb::add_tag(dev, n, TYPE_TAG_INT));
  const std::string no = dev->no;
  const std::string keys_s[] = {no + ".A", no + ".B", no + ".C", no + ".D", no + ".E"};
  const char *keys[] = {keys_s[0].c_str(), keys_s[1].c_str(), keys_s[2].c_str(), keys_s[3].c_str(),
                        keys_s[4].c_str()};

  // Only the last key's outcome is returned. C is missing, yet the call answers 0 because E was
  // registered after it; a caller cannot take 0 to mean that every key was found.
  EXPECT_EQ(collector_variant_monitor_add(nullptr, keys, 5, record), 0) << "the last key's code";
  // A and B are registered a second time before C fails. Registering the same callback again adds
  // an entry, so both now run it twice per change.
  EXPECT_EQ(collector_variant_monitor_add(nullptr, keys, 3, record), -2) << "the last key is absent";
  EXPECT_EQ(collector_variant_monitor_add(nullptr, keys, 0, record), -1);
  take_seen();
  for (tag_t *t : tags) proto_set_tag(t, int_value(9), clock_get_ms());
  std::vector<Seen> seen = take_seen();
  // A and B were registered twice, D and E once.
  ASSERT_EQ(seen.size(), 6u);
  // The stores run in the order A, B, D, E, so entries 0 and 1 are A's, 2 and 3 are B's, 4 is D's
  // and 5 is E's.
  EXPECT_EQ(seen[0].name, keys_s[0]);
  EXPECT_EQ(seen[2].name, keys_s[1]);
  EXPECT_EQ(seen[4].name, keys_s[3]);
  EXPECT_EQ(seen[5].name, keys_s[4]);
  EXPECT_EQ(seen[5].type, TYPE_TAG_INT);
  EXPECT_EQ(seen[5].value, 9);
  EXPECT_EQ(seen[5].value_last, 0);

  // Change callbacks run only on change; refresh callbacks on every store.
  ASSERT_EQ(collector_flush_variant_monitor_add(nullptr, keys + 3, 1, record), 0);
  proto_set_tag(tags[2], int_value(9), clock_get_ms());
  seen = take_seen();
  ASSERT_EQ(seen.size(), 1u) << "equal value: only the refresh callback";
  // Going from 9 to 10 is a change, so D's change callback and its refresh callback both run.
  proto_set_tag(tags[2], int_value(10), clock_get_ms());
  seen = take_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].value, 10);
  EXPECT_EQ(seen[1].value_last, 9);

  // A full list stops the registration of the keys after it.
  tag_t *full = tags[0];
  int filled = 0;
  while (register_data_collect_cb_by_tag(nullptr, full, [](void *, tag_t *) -> void * { return nullptr; }, nullptr) ==
         0)
    ++filled;
  // A already holds two callbacks from the array calls, so two fewer fit. Monitors and
  // data-collect callbacks draw on the same limit per tag.
  EXPECT_EQ(filled, TAGDB_MAX_CALLBACKS - 2);
  // A comes first and is full, so the call gives up before it reaches E. An absent key is skipped,
  // but a full one ends the run.
  const char *stop_keys[] = {keys[0], keys[4]};
  EXPECT_EQ(collector_variant_monitor_add(nullptr, stop_keys, 2, record), -1);
  proto_set_tag(tags[3], int_value(1), clock_get_ms());
  EXPECT_EQ(take_seen().size(), 1u) << "E still has its one callback, not a second";
  // For a single key the codes are distinct: -1 for a full list, -2 for an absent key and -3 for a
  // null key.
  EXPECT_EQ(collector_variant_monitor_add_one(nullptr, keys[0], record), -1);
  EXPECT_EQ(collector_variant_monitor_add_one(nullptr, keys[2], record), -2);
  EXPECT_EQ(collector_variant_monitor_add_one(nullptr, nullptr, record), -3);
}

TEST(ShortMonitor, WithParameter) {
  device_t *dev = make_device();
  tag_t *t = vb::tagdb::add_tag(dev, "P", TYPE_TAG_FLOAT);
  int change_par = 0, refresh_par = 0;
  // The last argument picks the kind: 0 runs the callback on changes, 3 on every store. The two
  // parameter addresses tell the calls apart afterwards.
  EXPECT_EQ(collector_variant_monitor_add_one_with_par(nullptr, t->dev_tag_name, record_par, &change_par, 0), 0);
  EXPECT_EQ(collector_variant_monitor_add_one_with_par(nullptr, t->dev_tag_name, record_par, &refresh_par, 3), 0);
  // This form answers -1 for an absent key and for a null key, where the form without a parameter
  // gives -2 and -3.
  EXPECT_EQ(collector_variant_monitor_add_one_with_par(nullptr, (std::string(dev->no) + ".none").c_str(), record_par,
                                                       &change_par, 0),
            -1);
  EXPECT_EQ(collector_variant_monitor_add_one_with_par(nullptr, nullptr, record_par, &change_par, 1), -1);
  take_seen();
  tag_value_t v{};
  v.type = TYPE_TAG_FLOAT;
  v.value.to_float = 1.5;
  proto_set_tag(t, v, clock_get_ms());
  // The first store changes 0 to 1.5 and runs both callbacks; the second stores an equal value and
  // runs only the refresh one, three calls in total.
  proto_set_tag(t, v, clock_get_ms());
  std::vector<Seen> seen = take_seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].par, &change_par);
  EXPECT_EQ(seen[1].par, &refresh_par);
  EXPECT_EQ(seen[2].par, &refresh_par) << "the equal store reaches only the refresh callback";
  EXPECT_EQ(seen[0].type, TYPE_TAG_FLOAT);
  double d;
  std::memcpy(&d, &seen[0].value, sizeof d);
  EXPECT_EQ(d, 1.5);
}

// ---- facade forwarders -------------------------------------------------------------------------

namespace {

struct FacadeCall {
  std::string op, dev, fn;
  double value;
};
// The fakes are lambdas without captures, so they have no test object to write to and record here
// instead.
std::vector<FacadeCall> g_calls;

}  // namespace

TEST(ShortFacade, ForwardersAndDefaults) {
  short_pe_seams fake{};
  fake.pe_set_power = [](const char *d, double v) { return g_calls.push_back({"set_power", d, "", v}), 0; };
  // Records the call and then fails with -2; the void def_set_pcs_repower has no way to pass that
  // code on.
  fake.pe_set_repower = [](const char *d, double v) { return g_calls.push_back({"set_repower", d, "", v}), -2; };
  fake.pe_set_onoff = [](const char *d, int v) { return g_calls.push_back({"set_onoff", d, "", double(v)}), 0; };
  fake.pe_set_connect = [](const char *d, int v) { return g_calls.push_back({"set_connect", d, "", double(v)}), 0; };
  fake.pe_get_power = [](const char *, double *v) { return *v = 12.5, 0; };
  // Writes 99.0 and still reports failure, to show that the getter goes by the code and drops the
  // value.
  fake.pe_get_repower = [](const char *, double *v) { return *v = 99.0, -2; };
  fake.pe_get_onoff = [](const char *) { return 1; };
  fake.pe_set_value = [](const char *d, const char *f, double v) {
    return g_calls.push_back({"set_value", d, f, v}), 0;
  };
  fake.pe_get_int_value = [](const char *, const char *, int *v) { return *v = 4, 0; };
  short_set_pe_seams(&fake);
  g_calls.clear();

  def_set_pcs_power("PCS1", 100.1f);
  def_set_pcs_repower("PCS1", -3.3f);
  def_set_pcs_onoff("PCS1", 5);
  dev_set_pcs_connect("PCS1", PCS_CONNSTA_UNKNOW);
  EXPECT_EQ(dev_set_function("PCS1", "set_power_A", 1.25), 0);
  ASSERT_EQ(g_calls.size(), 5u);
  // The setter takes a float, and 100.1 has no exact single-precision form. The nearest one,
  // widened back to double, is the value that arrives.
  EXPECT_EQ(g_calls[0].value, 100.0999984741211) << "through single precision";
  EXPECT_EQ(g_calls[1].value, static_cast<double>(-3.3f));
  // The caller passed 5; the facade receives 1.
  EXPECT_EQ(g_calls[2].value, 1.0) << "on/off is 0 or 1";
  EXPECT_EQ(g_calls[3].value, 2.0);
  EXPECT_EQ(g_calls[4].fn, "set_power_A");
  EXPECT_EQ(def_get_pcs_power("PCS1"), 12.5);
  EXPECT_EQ(def_get_pcs_repower("PCS1"), 0.0) << "0.0 when the facade failed";
  EXPECT_EQ(def_get_pcs_onoff("PCS1"), 1);
  int iv = 0;
  EXPECT_EQ(dev_get_function_int("PCS1", "get_mode", &iv), 0);
  EXPECT_EQ(iv, 4);
  EXPECT_EQ(dev_get_pcs_mode("PCS1"), -1) << "a member not installed keeps its default";

  // Without a facade every call answers "no power-equipment object" and the
  // log says so once.
  short_set_pe_seams(nullptr);
  vb::LogCapture cap;
  double dv = 7;
  EXPECT_EQ(def_get_pcs_onoff("PCS1"), -1);
  EXPECT_EQ(dev_get_pcs_connect("PCS1"), -1);
  EXPECT_EQ(def_get_pcs_power("PCS1"), 0.0);
  EXPECT_EQ(dev_get_function_double("PCS1", "x", &dv), -1);
  EXPECT_EQ(dev_set_function("PCS1", "x", 1), -1);
  def_set_pcs_mode("PCS1", 1);
  // Six calls were made without a facade, and at most one notice may appear. None at all passes
  // too, as when it was written before the capture began.
  EXPECT_LE(cap.count(vb::LOG_STREAM_PROGRAM, "power-equipment facade not installed"), 1);
}

// ---- settings' access to tags ------------------------------------------------------------------

TEST(ShortSettings, PlanChecksReachTags) {
  device_t *dev = make_device();
  tag_t *max = vb::tagdb::add_tag(dev, "SOCmax", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  tag_t *alarm = vb::tagdb::add_tag(dev, "SocParameterAlarm", TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  max->read_cache.set_float(95.6);
  drain(shared_channel());

  // Connects the settings' hooks to the tag database for the whole process, which is why the test
  // takes them out again at its end.
  tagdb_connect_settings_tag_io();
  // 95.6 is rounded to 96, as in the direct integer reads.
  EXPECT_EQ(settings_tag_get_int(dev->no, "SOCmax"), 96);
  EXPECT_DOUBLE_EQ(settings_tag_get_float(dev->no, "SOCmax"), 95.6);
  EXPECT_EQ(settings_tag_get_int(dev->no, "absent"), 0);
  EXPECT_EQ(settings_tag_set_int(dev->no, "SocParameterAlarm", 1), 0);
  // A failed set queues nothing, so the single pop below still yields the alarm write.
  EXPECT_EQ(settings_tag_set_int(dev->no, "absent", 1), -1);
  auto w = get_data_from_list(shared_channel());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pw_tag, alarm);
  EXPECT_EQ(w->w_tag.write_cache.to_int(), 1);
  settings_set_tag_io(nullptr);
  // The tag still holds 95.6; the 0 shows that the read no longer reaches the database.
  EXPECT_EQ(settings_tag_get_int(dev->no, "SOCmax"), 0) << "the defaults again";
}
