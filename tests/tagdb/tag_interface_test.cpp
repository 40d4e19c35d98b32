// The tag interface: lookups, reads, queued writes, force, callbacks and
// the stores of polled values.
#include "tagdb/tag_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/log_guard.h"
#include "platform/log.h"
#include "tagdb/channel.h"
#include "tagdb/tagdb.h"

namespace {

using vb::tagdb::tag_list;

// One counter numbers both channels and devices, so a fixture may get tif_ch0 and then tif1.
// Atomic, so that two callers could never draw the same number.
int next_id() {
  static std::atomic<int> n{0};
  return n++;
}

// The flag asks a write to be skipped when the tag already holds the value. It is off by default,
// so a plain int_val is written in any case.
tag_value_t int_val(int64_t v, int no_change = 0) {
  tag_value_t t{};
  t.type = TYPE_TAG_INT;
  t.no_change_no_set = no_change;
  t.value.to_int = v;
  return t;
}

// Tests often compare such a value through value.to_int. That reads the bits of the double, so the
// compare is exact and tells 0.0 from -0.0.
tag_value_t dbl_val(double v, int no_change = 0) {
  tag_value_t t{};
  t.type = TYPE_TAG_FLOAT;
  t.no_change_no_set = no_change;
  t.value.to_float = v;
  return t;
}

// Counts its calls and records the order of calls across recorders.
struct recorder {
  // Atomic because the concurrency tests run callbacks on one thread while the main thread owns
  // the recorder.
  std::atomic<int> calls{0};
  int id = 0;
  // Null unless a test asks for the order. The vector has no lock, so it may only be shared by
  // recorders whose callbacks run on one thread.
  std::vector<int> *order = nullptr;
};

// The context is the recorder's address, so the recorder must outlive each store to the tag. One
// recorder may be registered many times, and its calls then add up.
void *count_cb(void *context, tag_t * /*tag*/) {
  auto *r = static_cast<recorder *>(context);
  ++r->calls;
  if (r->order != nullptr) r->order->push_back(r->id);
  return nullptr;
}

// Every test builds its devices on a channel of its own, so write queues
// and keys never meet those of another test.
class TagInterface : public ::testing::Test {
 protected:
  // Runs before each test. The channel name is new each time, while the root is whatever make_root
  // returns, so tests must not assume that it holds their tags alone.
  void SetUp() override {
    var = vb::tagdb::make_root();
    const int id = next_id();
    chan = vb::tagdb::add_channel(var, ("tif_ch" + std::to_string(id)).c_str(), PROTOCOL_TYPE_NONE);
    ASSERT_NE(chan, nullptr);
    dev = new_device();
  }
  void TearDown() override {
    // The channel is null when the assertion in SetUp failed, and TearDown still runs then.
    // Otherwise no queued write is left behind on the channel.
    if (chan != nullptr) drain();
  }

  device_t *new_device() {
    const std::string no = "tif" + std::to_string(next_id());
    device_t *d = vb::tagdb::add_device(chan, no.c_str());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a pointer.
    EXPECT_NE(d, nullptr);
    return d;
  }
  // Without a device the tag goes to the fixture's own one. The list decides where a walk over the
  // tags meets it.
  tag_t *make(const char *name, int type, tag_list list = tag_list::rw, device_t *d = nullptr) {
    tag_t *t = vb::tagdb::add_tag(d ? d : dev, name, type, list);
    EXPECT_NE(t, nullptr) << name;
    return t;
  }
  // Removes every queued write; the last one taken, if any.
  std::unique_ptr<write_list_t> drain() {
    // get_data_from_list hands over one owned entry at a time and null once the queue is empty.
    // Each new entry replaces, and so frees, the one before it.
    std::unique_ptr<write_list_t> last;
    while (auto e = get_data_from_list(chan)) last = std::move(e);
    return last;
  }

  vantor_bridge_t *var = nullptr;
  channel_t *chan = nullptr;
  device_t *dev = nullptr;
};

// ---- conversions ----------------------------------------------------------------

TEST(TagInterfaceConversion, ChangeFloatToIntRoundsAboveOneHalfAndClamps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Exactly one half stays with the integer nearer to zero and anything above it moves away: 2.5
  // gives 2, 2.51 gives 3, -2.51 gives -3. At 2^52 + 1 doubles are 1 apart, so adding 0.5 before
  // cutting would itself round and give a wrong neighbour. 2^63 does not fit an int64_t and is
  // clamped, and NaN, which has no integer value, gives 0.
  const struct {
    double in;
    int64_t out;
  } cases[] = {
      {0.0, 0},
      {2.5, 2},
      {2.51, 3},
      {2.4, 2},
      {-2.4, -2},
      {-2.5, -2},
      {-2.51, -3},
      {-2.6, -3},
      {5000000000.4, 5000000000},
      {5000000000.6, 5000000001},
      {4503599627370497.0, 4503599627370497},  // 2^52 + 1 keeps every bit
      {1e30, kMax},
      {-1e30, kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto &c : cases) EXPECT_EQ(change_float_to_int(c.in), c.out) << c.in;
}

TEST(TagInterfaceConversion, ValueHandlers) {
  // The order of the table is fixed here, and so is the entry of nulls that closes it: the loops
  // that look up a handler by name stop at that entry.
  ASSERT_STREQ(handle_fptrs[0].funname, "enum_cha_n");
  ASSERT_STREQ(handle_fptrs[1].funname, "enum_cha_p");
  ASSERT_STREQ(handle_fptrs[2].funname, "fault_code");
  EXPECT_EQ(handle_fptrs[3].funname, nullptr);
  EXPECT_EQ(handle_fptrs[3].funptr, nullptr);
  const tag_handle_fun n = handle_fptrs[0].funptr, p = handle_fptrs[1].funptr, f = handle_fptrs[2].funptr;
  // The first two handlers have a dead band from -2 to 2 that includes both ends. Outside it they
  // give opposite codes: 3 gives 2 and 1, -3 gives 1 and 2. The third depends on the type: any
  // non-zero integer is 1, even -3, but a double must exceed 0.1, so -2.01 and 0.1 both give 0.
  const struct {
    tag_value_t v;
    int n, p, f;
  } cases[] = {
      {int_val(-3), 1, 2, 1}, {int_val(-2), 0, 0, 1}, {int_val(0), 0, 0, 0},   {int_val(2), 0, 0, 1},
      {int_val(3), 2, 1, 1},  {dbl_val(-2.0), 0, 0, 0}, {dbl_val(-2.01), 1, 2, 0}, {dbl_val(2.0), 0, 0, 1},
      {dbl_val(2.01), 2, 1, 1}, {dbl_val(0.1), 0, 0, 0}, {dbl_val(0.11), 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v.type ? std::to_string(c.v.value.to_float) : std::to_string(c.v.value.to_int));
    EXPECT_EQ(n(&c.v), c.n);
    EXPECT_EQ(p(&c.v), c.p);
    EXPECT_EQ(f(&c.v), c.f);
  }
  EXPECT_EQ(n(nullptr), 0);
  EXPECT_EQ(p(nullptr), 0);
  EXPECT_EQ(f(nullptr), 0);
}

// ---- lookups ----------------------------------------------------------------------

TEST_F(TagInterface, LookupsOfPresentAbsentAndNullKeys) {
  tag_t *t = make("Power", TYPE_TAG_FLOAT);
  EXPECT_EQ(find_tag_by_name(var, t->dev_tag_name), t);
  EXPECT_EQ(find_tag_by_dev_and_node(var, dev->no, "Power"), t);
  EXPECT_EQ(find_tag_by_name(var, "no.such"), nullptr);
  EXPECT_EQ(find_tag_by_dev_and_node(var, dev->no, "Absent"), nullptr);
  EXPECT_EQ(find_tag_by_name(nullptr, t->dev_tag_name), nullptr);
  EXPECT_EQ(find_tag_by_name(var, nullptr), nullptr);
  EXPECT_EQ(find_tag_by_dev_and_node(nullptr, dev->no, "Power"), nullptr);
  EXPECT_EQ(find_tag_by_dev_and_node(var, nullptr, "Power"), nullptr);
  EXPECT_EQ(find_tag_by_dev_and_node(var, dev->no, nullptr), nullptr);
  EXPECT_TRUE(check_tag_by_name(var, t->dev_tag_name));
  EXPECT_FALSE(check_tag_by_name(var, "no.such"));
  // A null argument reports true, as if the tag were there. False means that both arguments were
  // given and the key is absent, so a true result alone does not prove that a lookup will succeed.
  EXPECT_TRUE(check_tag_by_name(var, nullptr));
  EXPECT_TRUE(check_tag_by_name(nullptr, "no.such"));
}

TEST_F(TagInterface, LongestKeyIsFoundByDeviceAndName) {
  // 31-character device number, a point, 63-character name: 95 characters.
  std::string no = "L" + std::to_string(next_id());
  // The counter's digits come first and the padding fills up to 31, so the number is unique and
  // still has the full length.
  no += std::string(31 - no.size(), 'n');
  device_t *d = vb::tagdb::add_device(chan, no.c_str());
  ASSERT_NE(d, nullptr);
  const std::string name(63, 'x');
  tag_t *t = make(name.c_str(), TYPE_TAG_INT, tag_list::ro, d);
  ASSERT_EQ(std::strlen(t->dev_tag_name), 95u);
  EXPECT_EQ(find_tag_by_dev_and_node(var, no.c_str(), name.c_str()), t);
  // One character more cannot be a key.
  EXPECT_EQ(find_tag_by_dev_and_node(var, no.c_str(), (name + "x").c_str()), nullptr);
}

// ---- reads ------------------------------------------------------------------------

TEST_F(TagInterface, ReadByNameConvertsToTheWantedType) {
  tag_t *i = make("I", TYPE_TAG_INT);
  tag_t *d = make("D", TYPE_TAG_FLOAT);
  // An integer read as a double is converted by value, not by bits: 5000000000 gives 5e9. A double
  // read as an integer is rounded as in change_float_to_int, so 2.5 gives 2 and 2.51 gives 3.
  const struct {
    tag_t *tag;
    data_cache_u cache;
    int want;
    tag_value_t expect;
  } cases[] = {
      {i, {.to_int = 5000000000}, 0, int_val(5000000000)},
      {i, {.to_int = 5000000000}, 1, dbl_val(5e9)},
      {i, {.to_int = -7}, 1, dbl_val(-7.0)},
      {d, {.to_float = 2.51}, 0, int_val(3)},
      {d, {.to_float = -2.51}, 0, int_val(-3)},
      {d, {.to_float = 2.5}, 0, int_val(2)},
      {d, {.to_float = 2.25}, 1, dbl_val(2.25)},
  };
  for (const auto &c : cases) {
    c.tag->read_cache.set(c.cache);
    tag_value_t v{};
    // The type starts as the opposite of the wanted one, so the check below passes only if the
    // read sets it. The 9 is a marker that the read must not touch.
    v.type = 1 - c.want;
    v.no_change_no_set = 9;
    ASSERT_EQ(read_data_form_tag_by_name(var, c.tag->dev_tag_name, c.want, &v), 0);
    EXPECT_EQ(v.type, c.expect.type);
    EXPECT_EQ(v.value.to_int, c.expect.value.to_int) << c.tag->name << " want " << c.want;
    EXPECT_EQ(v.no_change_no_set, 9) << "left alone";
  }
  tag_value_t v{};
  // An unknown key gives -1 and a null argument -3, so a caller can tell a missing tag from a
  // wrong call.
  EXPECT_EQ(read_data_form_tag_by_name(var, "no.such", 0, &v), -1);
  EXPECT_EQ(read_data_form_tag_by_name(nullptr, i->dev_tag_name, 0, &v), -3);
  EXPECT_EQ(read_data_form_tag_by_name(var, nullptr, 0, &v), -3);
  EXPECT_EQ(read_data_form_tag_by_name(var, i->dev_tag_name, 0, nullptr), -3);
}

TEST_F(TagInterface, ReadByPointerScales) {
  tag_t *i = make("I", TYPE_TAG_INT);
  tag_t *d = make("D", TYPE_TAG_FLOAT);
  // The two tag types reach an integer differently. An integer tag is scaled and then cut: -7 *
  // 0.5 = -3.5 gives -3. A float tag is scaled and then rounded: 1.3 * 2 = 2.6 gives 3. For 10 *
  // 0.7f the scale has to be taken as the decimal 0.7, since the widened float lies just below it
  // and the product would be cut to 6.
  const struct {
    tag_t *tag;
    data_cache_u cache;
    int want;
    float scale;
    tag_value_t expect;
  } cases[] = {
      {i, {.to_int = 5000000001}, 0, 1.0f, int_val(5000000001)},
      {i, {.to_int = 16777219}, 0, 2.0f, int_val(33554438)},  // no single-precision detour
      {i, {.to_int = -7}, 0, 0.5f, int_val(-3)},              // cut toward zero
      {i, {.to_int = 10}, 0, 0.7f, int_val(7)},               // 0.7f is 0.7, not 0.69999999
      {i, {.to_int = 230}, 0, 0.1f, int_val(23)},
      {i, {.to_int = 3}, 1, 0.5f, dbl_val(1.5)},
      {i, {.to_int = 16777219}, 1, 1.0f, dbl_val(16777219.0)},
      {d, {.to_float = 2.5}, 0, 1.0f, int_val(2)},
      {d, {.to_float = 1.3}, 0, 2.0f, int_val(3)},
      {d, {.to_float = -1.3}, 0, 2.0f, int_val(-3)},
      {d, {.to_float = 1.5}, 1, 2.0f, dbl_val(3.0)},
  };
  for (const auto &c : cases) {
    c.tag->read_cache.set(c.cache);
    tag_value_t v{};
    ASSERT_EQ(read_data_form_tag_by_p(c.tag, c.want, &v, c.scale), 0);
    EXPECT_EQ(v.type, c.expect.type);
    EXPECT_EQ(v.value.to_int, c.expect.value.to_int) << c.tag->name << " scale " << c.scale;
  }
  // Starts from 9.5 to show that a null tag does not leave the old value in place: the caller gets
  // 0.0 along with the error code.
  tag_value_t v = dbl_val(9.5);
  EXPECT_EQ(read_data_form_tag_by_p(nullptr, 1, &v, 1.0f), -1);
  EXPECT_EQ(v.value.to_float, 0.0);
  EXPECT_EQ(v.type, TYPE_TAG_FLOAT);
}

// ---- writes -----------------------------------------------------------------------

TEST_F(TagInterface, WriteValueTakesTheTagsType) {
  tag_t *i = make("I", TYPE_TAG_INT);
  tag_t *d = make("D", TYPE_TAG_FLOAT);
  // The value is converted to the tag's type before it is queued, with rounding and not cutting:
  // 2.51 becomes 3 in an integer tag. An integer above 32 bits passes through unchanged.
  const struct {
    tag_t *tag;
    tag_value_t in;
    data_cache_u queued;
  } cases[] = {
      {i, dbl_val(2.5), {.to_int = 2}},
      {i, dbl_val(2.51), {.to_int = 3}},
      {i, dbl_val(-2.6), {.to_int = -3}},
      {i, int_val(5000000000), {.to_int = 5000000000}},
      {d, int_val(7), {.to_float = 7.0}},
      {d, dbl_val(-1.25), {.to_float = -1.25}},
  };
  for (const auto &c : cases) {
    tag_value_t v = c.in;
    ASSERT_EQ(write_data_to_tag_by_name(var, c.tag->dev_tag_name, &v), 0);
    EXPECT_EQ(c.tag->write_cache.to_int(), c.queued.to_int) << c.tag->name;
    ASSERT_EQ(check_list_num(chan), 1);
    auto e = drain();
    ASSERT_NE(e, nullptr);
    // The entry holds both a pointer to the tag itself and a copy of the tag. The value to be sent
    // travels in the copy, so it is fixed at the time of the write.
    EXPECT_EQ(e->pw_tag, c.tag);
    EXPECT_EQ(e->w_tag.write_cache.to_int(), c.queued.to_int) << "the copy carries the value";
  }
  tag_value_t v = int_val(1);
  EXPECT_EQ(write_data_to_tag_by_name(var, "no.such", &v), -1);
  EXPECT_EQ(write_data_to_tag_by_name(nullptr, i->dev_tag_name, &v), -3);
  EXPECT_EQ(write_data_to_tag_by_name(var, nullptr, &v), -3);
  EXPECT_EQ(write_data_to_tag_by_name(var, i->dev_tag_name, nullptr), -3);
  // A null tag given by pointer is passed over with 0, unlike the -3 of the calls by name. The
  // result alone does not show that nothing was queued.
  EXPECT_EQ(write_data_to_tag_by_p(nullptr, &v, 1.0f), 0);
  EXPECT_EQ(check_list_num(chan), 0);
}

// A tag of no channel (a slave controller's mirror tag) has nobody to carry
// a write out: every write to it is refused with -3 and its name logged,
// and nothing is queued anywhere or put in its write cache.
TEST_F(TagInterface, WritesToATagOfNoChannelAreRefused) {
  // The qualified name is needed, because inside the fixture a plain new_device would find the
  // member that puts the device on the channel.
  device_t *mirror = vb::tagdb::new_device();
  const std::string no = "tifm" + std::to_string(next_id());
  std::snprintf(mirror->no, sizeof mirror->no, "%s", no.c_str());
  tag_t *t = vb::tagdb::add_tag(mirror, "P", TYPE_TAG_FLOAT, tag_list::none);
  ASSERT_NE(t, nullptr) << "a device of no channel makes its tags in the root";
  EXPECT_EQ(t->chan_ptr, nullptr);
  EXPECT_EQ(find_tag_by_name(var, (no + ".P").c_str()), t);
  // The second case writes the value the tag already holds, with the flag that would normally end
  // in a silent 0. Getting -3 there shows that the channel is checked before the values are
  // compared.
  const struct {
    const char *what;
    tag_value_t v;
    bool by_pointer;
  } cases[] = {
      {"by name", dbl_val(2.5), false},
      {"by name, the value it holds, no_change_no_set", dbl_val(0.0, 1), false},
      {"by name, an integer", int_val(3), false},
      {"by pointer", dbl_val(2.5), true},
  };
  for (const auto &c : cases) {
    // A capture of its own for each case, so the expected count of 1 concerns that write alone.
    vb::LogCapture cap;
    tag_value_t v = c.v;
    const int r = c.by_pointer ? write_data_to_tag_by_p(t, &v, 1.0f) : write_data_to_tag_by_name(var, t->dev_tag_name, &v);
    EXPECT_EQ(r, -3) << c.what;
    EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "write refused: tag " + no + ".P belongs to no channel"), 1) << c.what;
    EXPECT_EQ(t->write_cache.to_float(), 0.0) << c.what;
  }
  EXPECT_EQ(check_list_num(chan), 0);
  // A tag of a channel is written as before.
  tag_t *on_channel = make("P", TYPE_TAG_FLOAT);
  tag_value_t v = dbl_val(1.5);
  EXPECT_EQ(write_data_to_tag_by_name(var, on_channel->dev_tag_name, &v), 0);
  EXPECT_EQ(check_list_num(chan), 1);
}

TEST_F(TagInterface, NoChangeNoSetComparesInTheValuesView) {
  tag_t *i = make("I", TYPE_TAG_INT);
  tag_t *d = make("D", TYPE_TAG_FLOAT);
  tag_t *z = make("Z", TYPE_TAG_INT);
  tag_t *nz = make("NZ", TYPE_TAG_FLOAT);
  i->read_cache.set_int(5);
  d->read_cache.set_float(5.0);
  nz->read_cache.set_float(-0.0);
  // The cache is read in the type of the incoming value, without conversion. The bits of 5.0 read
  // as an integer are not 5, so the write of 5 to D is queued. Z holds integer 0, which reads as
  // 0.0 and equals -0.0, so that write is skipped. NZ holds -0.0, whose sign bit makes the integer
  // view non-zero, so 0 is queued.
  const struct {
    tag_t *tag;
    tag_value_t in;
    bool queued;
  } cases[] = {
      {d, int_val(5, 1), true},  // the integer view of 5.0 is not 5
      {d, dbl_val(5.0, 1), false},
      {d, dbl_val(5.0, 0), true},
      {d, dbl_val(5.5, 1), true},
      {i, int_val(5, 1), false},
      {i, dbl_val(5.0, 1), true},  // the double view of 5 is not 5.0
      {i, int_val(6, 1), true},
      // Only the view tells these apart: -0.0 equals 0.0 as a double, not
      // as an integer.
      {z, dbl_val(-0.0, 1), false},
      {nz, int_val(0, 1), true},
      {nz, dbl_val(0.0, 1), false},
  };
  for (const auto &c : cases) {
    tag_value_t v = c.in;
    // A skipped write returns 0 just like a queued one, so only the length of the queue tells them
    // apart.
    EXPECT_EQ(write_data_to_tag_by_name(var, c.tag->dev_tag_name, &v), 0);
    EXPECT_EQ(check_list_num(chan), c.queued ? 1 : 0)
        << c.tag->name << " type " << c.in.type << " value " << c.in.value.to_int;
    drain();
  }
}

TEST_F(TagInterface, WriteByPointerDividesTheCallersValue) {
  tag_t *i = make("I", TYPE_TAG_INT);
  tag_t *d = make("D", TYPE_TAG_FLOAT);
  // The division is done in the type of the incoming value, and only then is the result converted
  // to the tag's type. Integer 9 by 2 is cut to 4 and reaches the float tag as 4.0, not 4.5. The
  // double 5.02 by 2 is 2.51 and is rounded to 3 for the integer tag. 16777219 lies above 2^24,
  // where single precision can no longer hold odd integers.
  const struct {
    tag_t *tag;
    tag_value_t in;
    float scale;
    tag_value_t divided;
    data_cache_u queued;
  } cases[] = {
      {i, int_val(5000000000), 1.0f, int_val(5000000000), {.to_int = 5000000000}},
      {i, int_val(16777219), 0.5f, int_val(33554438), {.to_int = 33554438}},  // no single-precision detour
      {i, int_val(-7), 2.0f, int_val(-3), {.to_int = -3}},                    // cut toward zero
      {i, dbl_val(5.02), 2.0f, dbl_val(2.51), {.to_int = 3}},
      {d, dbl_val(12.5), 0.5f, dbl_val(25.0), {.to_float = 25.0}},
      // The scale is the decimal the float was written as: 0.1f divides
      // as 0.1, so 5 gives 50, not 49, and 1.0 gives 10.0.
      {d, dbl_val(1.0), 0.1f, dbl_val(10.0), {.to_float = 10.0}},
      {i, int_val(5), 0.1f, int_val(50), {.to_int = 50}},
      {i, int_val(-7), 0.1f, int_val(-70), {.to_int = -70}},
      {d, int_val(9), 2.0f, int_val(4), {.to_float = 4.0}},
  };
  for (const auto &c : cases) {
    tag_value_t v = c.in;
    ASSERT_EQ(write_data_to_tag_by_p(c.tag, &v, c.scale), 0);
    // The quotient is written back into the caller's variable. Passing the same variable again
    // without setting it anew would divide it twice.
    EXPECT_EQ(v.value.to_int, c.divided.value.to_int) << c.tag->name << " scale " << c.scale;
    EXPECT_EQ(c.tag->write_cache.to_int(), c.queued.to_int) << c.tag->name << " scale " << c.scale;
    EXPECT_EQ(check_list_num(chan), 1);
    drain();
  }
}

TEST_F(TagInterface, RefusedOnceMoreThan1024WritesArePending) {
  tag_t *t = make("Setpoint", TYPE_TAG_INT);
  // The loop includes the limit itself, so 1025 writes are accepted: with exactly 1024 pending one
  // more still gets in, and the refusal starts at 1025.
  for (int n = 0; n <= TAGDB_MAX_PENDING_WRITES; ++n) {
    tag_value_t v = int_val(n);
    ASSERT_EQ(write_data_to_tag_by_name(var, t->dev_tag_name, &v), 0) << n;
  }
  ASSERT_EQ(check_list_num(chan), TAGDB_MAX_PENDING_WRITES + 1);
  vb::test::LogLevelGuard guard;
  g_proto_log_level = LOG_WARNING;
  vb::LogCapture logs;
  tag_value_t v = int_val(9999);
  EXPECT_EQ(write_data_to_tag_by_name(var, t->dev_tag_name, &v), -2);
  tag_value_t p = int_val(10);
  EXPECT_EQ(write_data_to_tag_by_p(t, &p, 2.0f), -2);
  EXPECT_EQ(p.value.to_int, 10) << "refused before the value is divided";
  EXPECT_EQ(check_list_num(chan), TAGDB_MAX_PENDING_WRITES + 1);
  // The cache still holds 1024, the last accepted value, so a refused write leaves no trace in the
  // tag.
  EXPECT_EQ(t->write_cache.to_int(), TAGDB_MAX_PENDING_WRITES);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "error:[Setpoint] list have to many message write !!"), 2);
}

// ---- force ------------------------------------------------------------------------

TEST_F(TagInterface, ForcedTagRefusesWritesAndPublishesTheForcedValue) {
  tag_t *t = make("Forced", TYPE_TAG_INT);
  // The refusal message names the tag by its display name, so it is set to something that differs
  // from the key.
  t->disp_name = "ForcedDisp";
  recorder change, refresh;
  ASSERT_EQ(register_data_collect_cb_by_tag(var, t, count_cb, &change), 0);
  ASSERT_EQ(register_data_flush_cb_by_tag(var, t, count_cb, &refresh), 0);
  ASSERT_EQ(proto_set_tag(t, int_val(1), 100), 0);

  // The forced value is converted to the tag's type like a write: 7.6 becomes 8.
  tag_value_t f = dbl_val(7.6);
  ASSERT_EQ(reflush_data_by_name_force(var, t->dev_tag_name, &f), 0);
  EXPECT_TRUE(t->force_set_cache.valid);
  EXPECT_EQ(t->force_set_cache.value.to_int(), 8);
  EXPECT_EQ(t->read_cache.to_int(), 1) << "forcing leaves the read cache to the next store";

  {
    vb::test::LogLevelGuard guard;
    g_proto_log_level = LOG_WARNING;
    vb::LogCapture logs;
    tag_value_t v = int_val(3);
    EXPECT_EQ(write_data_to_tag_by_name(var, t->dev_tag_name, &v), -3);
    tag_value_t p = int_val(30);
    EXPECT_EQ(write_data_to_tag_by_p(t, &p, 10.0f), -3);
    // Here 30 / 10 = 3 has already been stored back when the force is noticed. That differs from a
    // full queue, which is checked before the division and leaves the caller's value alone.
    EXPECT_EQ(p.value.to_int, 3) << "the caller's value stays divided";
    EXPECT_EQ(check_list_num(chan), 0);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "tag ForcedDisp have force set!"), 2);
  }

  // The stores of 20 and 21 both put 8 in the cache. The first changes it from 1 to 8 and runs the
  // change callback. The second finds 8 already there and runs only the refresh callback, hence 2
  // changes and 3 refreshes over the three stores.
  for (int64_t polled : {20, 21}) {
    ASSERT_EQ(proto_set_tag(t, int_val(polled), 200), 0);
    EXPECT_EQ(t->read_cache.to_int(), 8) << "the polled value is ignored";
  }
  EXPECT_EQ(change.calls, 2) << "first store, then the forced value";
  EXPECT_EQ(refresh.calls, 3);

  ASSERT_EQ(clean_force_tag(var, t->dev_tag_name), 0);
  EXPECT_FALSE(t->force_set_cache.valid);
  EXPECT_EQ(t->read_cache.to_int(), 8) << "kept until the next store";
  ASSERT_EQ(proto_set_tag(t, int_val(22), 300), 0);
  EXPECT_EQ(t->read_cache.to_int(), 22);
  tag_value_t v = int_val(4);
  EXPECT_EQ(write_data_to_tag_by_name(var, t->dev_tag_name, &v), 0);
}

TEST_F(TagInterface, ForceAndCleanCodes) {
  tag_t *a = make("A", TYPE_TAG_FLOAT);
  tag_t *b = make("B", TYPE_TAG_INT, tag_list::ro);
  tag_value_t v = int_val(3);
  EXPECT_EQ(reflush_data_by_name_force(var, "no.such", &v), -1);
  EXPECT_EQ(reflush_data_by_name_force(nullptr, a->dev_tag_name, &v), -3);
  EXPECT_EQ(reflush_data_by_name_force(var, nullptr, &v), -3);
  EXPECT_EQ(reflush_data_by_name_force(var, a->dev_tag_name, nullptr), -3);
  ASSERT_EQ(reflush_data_by_name_force(var, a->dev_tag_name, &v), 0);
  // B is a read-only tag, so forcing is not limited to tags that can be written.
  ASSERT_EQ(reflush_data_by_name_force(var, b->dev_tag_name, &v), 0);
  EXPECT_EQ(a->force_set_cache.value.to_float(), 3.0);
  EXPECT_EQ(clean_force_tag(var, "no.such"), -1);
  // A null root is refused whatever the name. With a valid root a null name is not an error but
  // means all tags, as the call below shows, so a name that is null by accident would lift both
  // forces here.
  EXPECT_EQ(clean_force_tag(nullptr, nullptr), -3);
  EXPECT_TRUE(a->force_set_cache.valid);
  EXPECT_EQ(clean_force_tag(var, nullptr), 0);
  EXPECT_FALSE(a->force_set_cache.valid);
  EXPECT_FALSE(b->force_set_cache.valid);
}

TEST_F(TagInterface, ForeachVisitsSystemThenReadOnlyThenReadWriteTags) {
  device_t *second = new_device();
  // The tags are created in mixed order on purpose. The expected sequence can then only come from
  // the lists, with the order of creation kept inside each list.
  for (device_t *d : {dev, second}) {
    make("rw1", TYPE_TAG_INT, tag_list::rw, d);
    make("ro1", TYPE_TAG_INT, tag_list::ro, d);
    make("sys1", TYPE_TAG_INT, tag_list::sys, d);
    make("ro2", TYPE_TAG_INT, tag_list::ro, d);
    make("sys2", TYPE_TAG_INT, tag_list::sys, d);
  }
  struct visit {
    channel_t *chan;
    std::vector<std::string> seen;
  } ctx{chan, {}};
  const int r = do_some_action_foreach_tag(
      var,
      [](tag_t *t, void *c) {
        auto *v = static_cast<visit *>(c);
        // The root may hold tags of other channels. They are skipped with 0, which adds nothing to
        // the combined result.
        if (t->chan_ptr != v->chan) return 0;
        v->seen.push_back(std::string(t->dev_ptr->no) + ":" + t->name);
        // Gives 4 for the rw tags, 1 for the sys tags (second letter y) and 0 for the ro tags, so
        // the OR is 5. Results that were added up, or a walk that stopped at the first non-zero
        // one, would give another number or a shorter list.
        return t->name[0] == 'r' && t->name[1] == 'w' ? 4 : t->name[1] == 'y' ? 1 : 0;
      },
      &ctx);
  EXPECT_EQ(r, 5) << "the OR of every result";
  const std::string a = std::string(dev->no) + ":", b = std::string(second->no) + ":";
  const std::vector<std::string> expect = {a + "sys1", a + "sys2", a + "ro1", a + "ro2", a + "rw1",
                                           b + "sys1", b + "sys2", b + "ro1", b + "ro2", b + "rw1"};
  EXPECT_EQ(ctx.seen, expect);
  EXPECT_EQ(do_some_action_foreach_tag(nullptr, clean_each_tag_force, nullptr), -3);
}

// ---- direct cache writes ----------------------------------------------------------------

TEST_F(TagInterface, DirectCacheWritesConvertWithoutCallbacks) {
  tag_t *i = make("I", TYPE_TAG_INT);
  tag_t *d = make("D", TYPE_TAG_FLOAT);
  recorder change, refresh;
  for (tag_t *t : {i, d}) {
    ASSERT_EQ(register_data_collect_cb_by_tag(var, t, count_cb, &change), 0);
    ASSERT_EQ(register_data_flush_cb_by_tag(var, t, count_cb, &refresh), 0);
    // A marker: a direct write must leave the time of the last store as it is, which is checked
    // after the loop.
    t->read_cache_time = 1234;
  }
  // A double is cut toward zero here, not rounded: 2.9 gives 2, where a write through the queue
  // would give 3. Values out of range are still clamped.
  const struct {
    tag_t *tag;
    bool as_double;
    int64_t iv;
    double dv;
    data_cache_u expect;
  } cases[] = {
      {i, false, 5000000000, 0, {.to_int = 5000000000}},
      {i, true, 0, 2.9, {.to_int = 2}},
      {i, true, 0, -2.9, {.to_int = -2}},
      {i, true, 0, 1e30, {.to_int = std::numeric_limits<int64_t>::max()}},
      {d, false, 7, 0, {.to_float = 7.0}},
      {d, true, 0, 1.5, {.to_float = 1.5}},
  };
  for (const auto &c : cases) {
    const int64_t before = c.tag->read_cache.to_int();
    const int r = c.as_double ? write_double_to_tag_cache_directly(dev->no, c.tag->name, c.dv)
                              : write_int_to_tag_cache_directly(dev->no, c.tag->name, c.iv);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(c.tag->read_cache.to_int(), c.expect.to_int) << c.tag->name << " " << c.iv << " " << c.dv;
    // The value being replaced moves to last_read_cache, as with a store of a polled value.
    EXPECT_EQ(c.tag->last_read_cache.to_int(), before);
  }
  EXPECT_EQ(change.calls + refresh.calls, 0);
  EXPECT_EQ(i->read_cache_time, 1234);
  EXPECT_EQ(write_int_to_tag_cache_directly(dev->no, "Absent", 1), -1);
  EXPECT_EQ(write_double_to_tag_cache_directly(dev->no, "Absent", 1.0), -1);
  EXPECT_EQ(check_list_num(chan), 0) << "no bus write";
}

// ---- stores of polled values ------------------------------------------------------------

struct store_case {
  const char *what;
  int type;
  double scale;
  double offset;
  const char *sf_name;  // nullptr: no scale-factor tag
  int64_t sf;
  const char *handler;  // nullptr: none
  tag_value_t in;
  data_cache_u expect;
  // The scale found in the tag after the store. It differs from the scale set before when a
  // scale-factor tag is named, because the store then overwrites the tag's scale.
  double expect_scale;
};

TEST_F(TagInterface, StoreAppliesScaleFactorScaleOffsetAndHandler) {
  tag_t *sf_tag = make("SF", TYPE_TAG_INT, tag_list::ro);
  // The steps run in this order: scale factor, scale, offset, handler, and the conversion to the
  // tag's type. The offset is added before the cut: 2.9 + 0.7 = 3.6 gives 3, while cutting first
  // would give 2. A factor of -2 sets the scale to 0.01, so 100 becomes 1. A named factor that is
  // absent replaces the scale 5 by 1. A handler sees the scaled value: 0.35 * 10 = 3.5 lies above
  // 2 and gives 1.
  const store_case cases[] = {
      {"cut toward zero", TYPE_TAG_INT, 1, 0, nullptr, 0, nullptr, dbl_val(2.9), {.to_int = 2}, 1},
      {"negative cut", TYPE_TAG_INT, 1, 0, nullptr, 0, nullptr, dbl_val(-2.9), {.to_int = -2}, 1},
      {"offset added whole", TYPE_TAG_INT, 1, 0.7, nullptr, 0, nullptr, dbl_val(2.9), {.to_int = 3}, 1},
      {"scale near 1", TYPE_TAG_INT, 1.00001, 0.7, nullptr, 0, nullptr, dbl_val(2.9), {.to_int = 3}, 1.00001},
      {"64-bit integer", TYPE_TAG_INT, 1, 0, nullptr, 0, nullptr, int_val(5000000000), {.to_int = 5000000000}, 1},
      {"every bit", TYPE_TAG_INT, 1, 0, nullptr, 0, nullptr, int_val((int64_t{1} << 62) + 1),
       {.to_int = (int64_t{1} << 62) + 1}, 1},
      {"scaled integer", TYPE_TAG_INT, 0.1, 0, nullptr, 0, nullptr, int_val(1234), {.to_int = 123}, 0.1},
      {"scaled with offset", TYPE_TAG_INT, 2, -0.5, nullptr, 0, nullptr, int_val(3), {.to_int = 5}, 2},
      {"clamped", TYPE_TAG_INT, 1e10, 0, nullptr, 0, nullptr, int_val(int64_t{1} << 60),
       {.to_int = std::numeric_limits<int64_t>::max()}, 1e10},
      {"double scaled", TYPE_TAG_FLOAT, 0.1, 1, nullptr, 0, nullptr, int_val(25), {.to_float = 25 * 0.1 + 1}, 0.1},
      {"double offset", TYPE_TAG_FLOAT, 1, 0.7, nullptr, 0, nullptr, dbl_val(2.9), {.to_float = 2.9 + 0.7}, 1},
      {"sf -2", TYPE_TAG_INT, 1, 0, "SF", -2, nullptr, int_val(100), {.to_int = 1}, 0.01},
      {"sf -1 double", TYPE_TAG_FLOAT, 1, 0, "SF", -1, nullptr, int_val(25), {.to_float = 2.5}, 0.1},
      {"sf 3", TYPE_TAG_INT, 1, 0, "SF", 3, nullptr, int_val(7), {.to_int = 7000}, 1000},
      {"sf absent", TYPE_TAG_INT, 5, 0, "NoSuchSF", 0, nullptr, int_val(7), {.to_int = 7}, 1},
      {"handler on integer", TYPE_TAG_INT, 1, 0, nullptr, 0, "enum_cha_n", int_val(-5), {.to_int = 1}, 1},
      {"handler sees scaled", TYPE_TAG_INT, 10, 0, nullptr, 0, "enum_cha_p", dbl_val(0.35), {.to_int = 1}, 10},
      {"handler on double", TYPE_TAG_FLOAT, 1, 0, nullptr, 0, "enum_cha_n", dbl_val(3.5), {.to_float = 2.0}, 1},
      {"fault code", TYPE_TAG_FLOAT, 1, 0, nullptr, 0, "fault_code", dbl_val(0.05), {.to_float = 0.0}, 1},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a tag of its own, since a store can change the tag's scale and would spoil
    // the next case.
    tag_t *t = make(("T" + std::to_string(n++)).c_str(), c.type, tag_list::ro);
    t->scale = c.scale;
    t->offset = c.offset;
    if (c.sf_name != nullptr) {
      t->sf = c.sf_name;
      sf_tag->read_cache.set_int(c.sf);
    }
    if (c.handler != nullptr) {
      for (const handle_funptr *h = handle_fptrs; h->funname != nullptr; ++h)
        if (std::strcmp(h->funname, c.handler) == 0) t->funptr = h->funptr;
      // Stops the test if the handler's name matches no entry of the table. Without it a
      // misspelled name would silently test a store with no handler.
      ASSERT_NE(t->funptr, nullptr);
    }
    // Known old values, so that the checks below can see both the value and its time move into the
    // last_ fields.
    t->read_cache.set_int(42);
    t->read_cache_time = 77;
    ASSERT_EQ(proto_set_tag(t, c.in, 1000), 0);
    EXPECT_EQ(t->read_cache.to_int(), c.expect.to_int)
        << (c.type ? std::to_string(t->read_cache.to_float()) : std::to_string(t->read_cache.to_int()));
    EXPECT_EQ(t->scale, c.expect_scale);
    EXPECT_EQ(t->last_read_cache.to_int(), 42);
    EXPECT_EQ(t->last_read_time, 77);
    EXPECT_EQ(t->read_cache_time, 1000);
  }
}

TEST_F(TagInterface, StoreWithoutScaleOrOffset) {
  const struct {
    int type;
    const char *handler;
    tag_value_t in;
    data_cache_u expect;
  } cases[] = {
      {TYPE_TAG_INT, nullptr, dbl_val(2.9), {.to_int = 2}},
      {TYPE_TAG_INT, nullptr, dbl_val(-2.9), {.to_int = -2}},
      {TYPE_TAG_INT, nullptr, int_val((int64_t{1} << 62) + 1), {.to_int = (int64_t{1} << 62) + 1}},
      {TYPE_TAG_FLOAT, nullptr, int_val(7), {.to_float = 7.0}},
      {TYPE_TAG_FLOAT, nullptr, dbl_val(2.9), {.to_float = 2.9}},
      {TYPE_TAG_INT, "fault_code", int_val(-4), {.to_int = 1}},
      {TYPE_TAG_FLOAT, "enum_cha_p", dbl_val(-3.0), {.to_float = 2.0}},
  };
  tag_t *sf_tag = make("SF", TYPE_TAG_INT, tag_list::ro);
  // A factor of 3 would turn the scale into 1000. The scale still being 10 after the store proves
  // that the factor was not looked at, although the tag names it.
  sf_tag->read_cache.set_int(3);
  int n = 0;
  for (const auto &c : cases) {
    tag_t *t = make(("N" + std::to_string(n++)).c_str(), c.type, tag_list::ro);
    t->scale = 10;
    t->offset = 5;
    t->sf = "SF";
    if (c.handler != nullptr)
      for (const handle_funptr *h = handle_fptrs; h->funname != nullptr; ++h)
        if (std::strcmp(h->funname, c.handler) == 0) t->funptr = h->funptr;
    // Scale, offset and scale factor are all set but must have no effect. The handler still runs:
    // integer -4 gives fault code 1, and -3.0 gives 2.0 through enum_cha_p. The cut toward zero
    // stays as well.
    ASSERT_EQ(proto_set_tag_no_scale_offset(t, c.in, 500), 0);
    EXPECT_EQ(t->read_cache.to_int(), c.expect.to_int) << t->name;
    EXPECT_EQ(t->scale, 10.0) << "the scale factor is not read";
    EXPECT_EQ(t->read_cache_time, 500);
  }
}

// ---- callbacks --------------------------------------------------------------------------

TEST_F(TagInterface, ChangeCallbacksOnFirstStoreAndOnChangeRefreshOnEveryStore) {
  tag_t *i = make("I", TYPE_TAG_INT);
  tag_t *d = make("D", TYPE_TAG_FLOAT);
  const double nan = std::nan("");
  // The steps depend on each other, since each is compared with the value the one before it left
  // in the same tag. NaN is unequal even to itself, so the second NaN in a row counts as a change
  // again.
  const struct {
    tag_t *tag;
    tag_value_t in;
    bool changed;
  } steps[] = {
      {i, int_val(0), true},  // the first store counts as a change, even of the initial 0
      {i, int_val(0), false},
      {i, int_val(5), true},
      {i, int_val(5), false},
      {d, dbl_val(0.0), true},
      {d, dbl_val(0.0), false},
      {d, dbl_val(1e-12), true},  // exact compare, no tolerance
      {d, dbl_val(nan), true},
      {d, dbl_val(nan), true},  // a NaN always differs
      {d, dbl_val(2.0), true},
  };
  std::vector<int> order;
  // Ids 1 and 2 are change callbacks, 3 and 4 refresh callbacks. Each pair is registered once by
  // name and once by tag, which shows that both ways feed the same list and keep the order of
  // registration.
  recorder change1{{}, 1, &order}, change2{{}, 2, &order}, refresh1{{}, 3, &order}, refresh2{{}, 4, &order};
  for (tag_t *t : {i, d}) {
    // Registered refresh first, so the run order shows change before refresh.
    ASSERT_EQ(register_data_flush_cb_by_tag(var, t, count_cb, &refresh1), 0);
    ASSERT_EQ(register_data_collect_cb_by_name(var, t->dev_tag_name, count_cb, &change1), 0);
    ASSERT_EQ(register_data_collect_cb_by_tag(var, t, count_cb, &change2), 0);
    ASSERT_EQ(register_data_flush_cb_by_name(var, t->dev_tag_name, count_cb, &refresh2), 0);
  }
  int k = 0;
  for (const auto &s : steps) {
    order.clear();
    ASSERT_EQ(proto_set_tag(s.tag, s.in, 10 + k), 0);
    const std::vector<int> expect = s.changed ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{3, 4};
    EXPECT_EQ(order, expect) << "step " << k;
    ++k;
  }
}

TEST_F(TagInterface, RegistrationLimitsAndCodes) {
  tag_t *t = make("Many", TYPE_TAG_INT);
  recorder change, refresh;
  for (int n = 0; n < TAGDB_MAX_CALLBACKS; ++n) {
    // The root may be null here because the tag is given directly. The same callback and recorder
    // are accepted again and again: duplicates are kept and each one takes a place.
    ASSERT_EQ(register_data_collect_cb_by_tag(nullptr, t, count_cb, &change), 0);
    ASSERT_EQ(register_data_flush_cb_by_name(var, t->dev_tag_name, count_cb, &refresh), 0);
  }
  // Kept to compare after the refusals: the same address means that the list was not rebuilt for a
  // registration that then failed.
  tag_cb_t *const *slots = t->tag_value_changed_cb.slots();
  {
    vb::test::LogLevelGuard guard;
    g_proto_log_level = LOG_WARNING;
    vb::LogCapture logs;
    EXPECT_EQ(register_data_collect_cb_by_tag(var, t, count_cb, &change), -1);
    EXPECT_EQ(register_data_flush_cb_by_tag(var, t, count_cb, &refresh), -1);
    EXPECT_EQ(register_data_collect_cb_by_name(var, t->dev_tag_name, count_cb, &change), -1);
    EXPECT_EQ(register_data_flush_cb_by_name(var, t->dev_tag_name, count_cb, &refresh), -1);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "The TAG's callback must be less than 500!!"), 4);
  }
  EXPECT_EQ(t->tag_value_changed_cb.num(), TAGDB_MAX_CALLBACKS);
  EXPECT_EQ(t->tag_value_flushed_cb.num(), TAGDB_MAX_CALLBACKS);
  EXPECT_EQ(t->tag_value_changed_cb.slots(), slots) << "a refused registration changes nothing";
  ASSERT_EQ(proto_set_tag(t, int_val(1), 1), 0);
  EXPECT_EQ(change.calls, TAGDB_MAX_CALLBACKS);
  EXPECT_EQ(refresh.calls, TAGDB_MAX_CALLBACKS);

  // The result tells the reason: -1 above is a full list, -2 an unknown name, and -3 a null name
  // or tag.
  recorder r;
  EXPECT_EQ(register_data_flush_cb_by_name(var, "no.such", count_cb, &r), -2);
  EXPECT_EQ(register_data_collect_cb_by_name(var, "no.such", count_cb, &r), -2);
  EXPECT_EQ(register_data_flush_cb_by_name(var, nullptr, count_cb, &r), -3);
  EXPECT_EQ(register_data_collect_cb_by_name(var, nullptr, count_cb, &r), -3);
  EXPECT_EQ(register_data_flush_cb_by_tag(var, nullptr, count_cb, &r), -3);
  EXPECT_EQ(register_data_collect_cb_by_tag(var, nullptr, count_cb, &r), -3);
}

// ---- concurrency ------------------------------------------------------------------------

TEST_F(TagInterface, StoresRunWhileOthersReadAndRegister) {
  tag_t *t = make("Busy", TYPE_TAG_FLOAT, tag_list::ro);
  constexpr int kStores = 2000;
  constexpr int kRegistrars = 3;
  // Three threads with 100 registrations each give 300 over both lists, well below the limit of
  // 500, so no registration may be refused.
  constexpr int kEach = 100;
  std::atomic<bool> done{false};
  // Made at full size at once. The registered contexts are addresses of these elements, and a
  // recorder with its atomic member can be neither copied nor moved, so the vector must not grow.
  std::vector<recorder> recs(kRegistrars);
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    // The only thread that stores, with rising values. The reader's check that values never fall
    // relies on both.
    for (int n = 1; n <= kStores; ++n) proto_set_tag(t, dbl_val(n), static_cast<uint64_t>(n));
    done = true;
  });
  // The index is captured by value, because the loop variable has moved on by the time the thread
  // runs.
  for (int r = 0; r < kRegistrars; ++r)
    threads.emplace_back([&, r] {
      for (int n = 0; n < kEach; ++n) {
        const int res = (n % 2) ? register_data_flush_cb_by_tag(var, t, count_cb, &recs[r])
                                : register_data_collect_cb_by_name(var, t->dev_tag_name, count_cb, &recs[r]);
        EXPECT_EQ(res, 0);
      }
    });
  // Reads until the last store is done. A value lower than an earlier one would mean that a read
  // saw a torn or stale cache.
  threads.emplace_back([&] {
    double last = 0;
    while (!done) {
      tag_value_t v{};
      ASSERT_EQ(read_data_form_tag_by_name(var, t->dev_tag_name, 1, &v), 0);
      EXPECT_GE(v.value.to_float, last) << "values only grow";
      last = v.value.to_float;
    }
  });
  // Destroying the jthreads joins them, so the checks below run on this thread alone. Without it
  // they would race with stores and registrations.
  threads.clear();
  EXPECT_EQ(t->read_cache.to_float(), kStores);
  EXPECT_EQ(t->tag_value_flushed_cb.num() + t->tag_value_changed_cb.num(), kRegistrars * kEach);
  // The counts reached during the race depend on timing and are dropped. One more store with a
  // changed value then runs both lists, so each recorder gets its 50 change and 50 refresh calls,
  // 100 in all.
  for (auto &r : recs) r.calls = 0;
  ASSERT_EQ(proto_set_tag(t, dbl_val(-1), 1), 0);
  for (auto &r : recs) EXPECT_EQ(r.calls, kEach) << "every registration is in place";
}

// The lists grow with their registrations while stores run: every store
// runs whole lists (each callback it meets is a registered one, and the
// calls of one store never exceed the count registered by its end), the
// 1st, 2nd and 500th registrations are taken, the 501st refused, and a
// copy taken along the way (a queued write's) keeps the callbacks it had.
TEST_F(TagInterface, ListsGrowUnderConcurrentStores) {
  tag_t *t = make("Growing", TYPE_TAG_INT, tag_list::ro);
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  // Captures nothing, so it converts to the plain function pointer that registration takes. The
  // counter comes in through the context instead.
  auto counting = [](void *ctx, tag_t *) -> void * {
    static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
    return nullptr;
  };
  std::jthread storer([&] {
    int64_t n = 0;
    while (!done) {
      // Taken before the store and compared with a count taken after it, because registrations go
      // on meanwhile. The number of calls must lie between the two. The difference of calls
      // belongs to one store, as no other thread stores.
      const int registered = t->tag_value_flushed_cb.num();
      const int before = calls.load();
      ++n;
      proto_set_tag(t, int_val(n), static_cast<uint64_t>(n));
      const int ran = calls.load() - before;
      EXPECT_GE(ran, registered) << "a store runs at least the callbacks registered before it";
      EXPECT_LE(ran, t->tag_value_flushed_cb.num()) << "and none that is not registered";
    }
  });
  // Pairs a copy of the list with the length it had then. The copies are examined after the
  // original has grown to 500, which shows whether that growth reached into them.
  std::vector<std::pair<tag_cb_list, int>> copies;
  for (int n = 1; n <= TAGDB_MAX_CALLBACKS; ++n) {
    ASSERT_EQ(register_data_flush_cb_by_tag(var, t, counting, &calls), 0) << "registration " << n;
    if (n == 1 || n == 2 || n == 3 || n == 64 || n == 257 || n == TAGDB_MAX_CALLBACKS)
      copies.emplace_back(t->tag_value_flushed_cb, n);
  }
  {
    vb::test::LogLevelGuard guard;
    g_proto_log_level = LOG_WARNING;
    EXPECT_EQ(register_data_flush_cb_by_tag(var, t, counting, &calls), -1) << "the 501st";
  }
  // The storer loops until this flag is set, so it must come before the join or the join would
  // never return.
  done = true;
  storer.join();
  EXPECT_EQ(t->tag_value_flushed_cb.num(), TAGDB_MAX_CALLBACKS);
  EXPECT_EQ(t->tag_value_changed_cb.num(), 0);
  EXPECT_EQ(t->tag_value_changed_cb.slots(), nullptr) << "a tag pays only for the kind it has";
  for (const auto &[copy, n] : copies) {
    ASSERT_EQ(copy.num(), n);
    for (int i = 0; i < n; ++i) {
      ASSERT_NE(copy.slots()[i], nullptr);
      EXPECT_EQ(copy.slots()[i]->context, &calls) << "copy of " << n << ", slot " << i;
    }
  }
  // With the storer gone the count starts again from zero, and a single store must call exactly
  // the 500 registered callbacks.
  calls = 0;
  ASSERT_EQ(proto_set_tag(t, int_val(-1), 1), 0);
  EXPECT_EQ(calls.load(), TAGDB_MAX_CALLBACKS);
}

}  // namespace
