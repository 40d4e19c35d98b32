/*
 * Finds tags through the root's key map and moves values in three directions: out of a tag's read
 * cache, into its write cache and channel queue, and from polled data into the read cache. A
 * polled store gives way to a force if one is set. Otherwise it applies scale and offset, passes
 * the result through the tag's value handler, stamps the time and runs the callbacks. Change
 * detection compares the read cache with last_read_cache, so each path that sets the read cache
 * first moves the old value there. Callback lists only grow and are published after they are
 * filled, so stores walk them without taking the registration lock.
 */
#include "tagdb/tag_interface.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "common/codec.h"
#include "platform/log.h"
#include "settings/process.h"
#include "tagdb/channel.h"
#include "tagdb/online.h"
#include "tagdb/tagdb.h"

namespace {

// Callback slots and records live for the process; the store only grows.
struct cb_store {
  std::mutex mu;  // one registration at a time
  std::deque<std::unique_ptr<tag_cb_t *[]>> slot_arrays;
  std::deque<tag_cb_t> records;  // a deque never moves what it holds
};

// A function-local static is built at its first use and only once, even when several threads
// register at the same time.
cb_store &callbacks() {
  static cb_store s;
  return s;
}

// The room a list of n callbacks has: the power of two at or above n, at
// most the limit.
int slots_for(int n) {
  // An empty list has no array at all, so the first registration sees the room grow from 0 to 1
  // and allocates one.
  if (n <= 0) return 0;
  const unsigned room = std::bit_ceil(static_cast<unsigned>(n));
  return room > static_cast<unsigned>(TAGDB_MAX_CALLBACKS) ? TAGDB_MAX_CALLBACKS : static_cast<int>(room);
}

// Decides which member of a value is read or written. Any type other than TYPE_TAG_FLOAT is
// handled as an integer.
bool is_double(int data_type) { return data_type == TYPE_TAG_FLOAT; }

// A scale given as a float, as the decimal it was written as: the shortest
// text that reads back as that float, read as a double (0.1f is 0.1, not
// 0.100000001490116, so 5 / 0.1f is 50 and 10 * 0.7f is 7).
double decimal_scale(float scale) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, scale);
  // The plain widening is the fallback: d keeps it when the text cannot be made or read back.
  double d = static_cast<double>(scale);
  if (end.ec == std::errc()) std::from_chars(text, end.ptr, d);
  return d;
}

// The double cut toward zero, saturating at the int64 limits; 0 for a NaN.
int64_t cut_to_int(double x) {
  // Casting a NaN or an out-of-range double to int64_t is undefined behaviour, so these cases are
  // answered before the cast.
  if (std::isnan(x)) return 0;
  // INT64_MAX has no exact double, so the upper test uses 2^63, the first double too large to
  // cast. The lower limit is exact, and the test there gives INT64_MIN for itself as well.
  if (x >= 9223372036854775808.0) return INT64_MAX;  // 2^63
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// The value of tag_val in the tag's own type.
data_cache_u value_in_tag_type(const tag_t *tag, const tag_value_t *tag_val) {
  // A double going into an integer tag is rounded here, not cut: 2.7 is queued or forced as 3,
  // while write_cache_directly would store 2.
  data_cache_u out;
  if (is_double(tag->data_type)) {
    out.to_float = is_double(tag_val->type) ? tag_val->value.to_float : static_cast<double>(tag_val->value.to_int);
  } else {
    out.to_int = is_double(tag_val->type) ? change_float_to_int(tag_val->value.to_float) : tag_val->value.to_int;
  }
  return out;
}

// Fills the tag's write cache and queues the tag on its channel.
void queue_write(tag_t *tag, const tag_value_t *tag_val) {
  // The cache is filled before awake_dev_sync queues the tag, so whoever takes the tag from the
  // queue finds the new value.
  const data_cache_u v = value_in_tag_type(tag, tag_val);
  tag->write_cache.set(v);
  if (is_double(tag->data_type))
    PROTO_LOG(LOG_NOTICE, "write tag:%s value:%f", tag->name, v.to_float);
  else
    PROTO_LOG(LOG_NOTICE, "write tag:%s value:%ld", tag->name, static_cast<long>(v.to_int));
  awake_dev_sync(tag);
}

// The count must exceed the limit before a write is refused, so with exactly
// TAGDB_MAX_PENDING_WRITES waiting one more still goes in. A tag without a channel passes here,
// which is why the writers call refuse_channelless first.
bool too_many_pending(tag_t *tag) {
  if (tag->chan_ptr == nullptr || check_list_num(tag->chan_ptr) <= TAGDB_MAX_PENDING_WRITES) return false;
  PROTO_LOG(LOG_WARNING, "error:[%s] list have to many message write !!", tag->name);
  return true;
}

// A tag of no channel (a slave controller's mirror tag) has nobody to carry
// a write out: queued, it would sit in its write cache for ever while the
// caller took it as sent.
bool refuse_channelless(const tag_t *tag) {
  if (tag->chan_ptr != nullptr) return false;
  PROTO_LOG(LOG_WARNING, "write refused: tag %s belongs to no channel",
            tag->dev_tag_name != nullptr && tag->dev_tag_name[0] != '\0' ? tag->dev_tag_name : tag->name);
  return true;
}

// While a force is valid, each store publishes the forced value whatever the device reports, so
// writes are refused until clean_each_tag_force drops the flag.
bool refuse_forced(const tag_t *tag) {
  if (!tag->force_set_cache.valid) return false;
  PROTO_LOG(LOG_WARNING, "tag %s have force set!", tag->disp_name);
  return true;
}

// Appends one callback to a list while stores may be walking it. Published entries are never
// altered: the new one goes into a slot beyond the published count, or into a fresh array.
int register_cb(tag_cb_list &list, tag_get_data_cb cb, void *context) {
  cb_store &s = callbacks();
  std::lock_guard lk(s.mu);
  const int n = list.num();
  if (n >= TAGDB_MAX_CALLBACKS) {
    PROTO_LOG(LOG_WARNING, "The TAG's callback must be less than %d!!\n", TAGDB_MAX_CALLBACKS);
    return -1;
  }
  tag_cb_t **slots = list.slots();
  // The array is full exactly when the room for n + 1 exceeds the room for n. If the limit allows
  // 8, going from 4 to 5 callbacks moves to an array of 8, and the sixth to eighth reuse it.
  if (slots_for(n + 1) > slots_for(n)) {
    // A bigger array in place of the full one, which stays for the readers
    // (and the queued copies) that hold it.
    auto bigger = std::make_unique<tag_cb_t *[]>(static_cast<std::size_t>(slots_for(n + 1)));
    std::copy(slots, slots + n, bigger.get());
    slots = s.slot_arrays.emplace_back(std::move(bigger)).get();
  }
  slots[n] = &s.records.emplace_back(tag_cb_t{cb, context});
  // Publishing comes last, so that a reader who sees the count n + 1 also has the slot and its
  // record filled.
  list.publish(slots, n + 1);
  return 0;
}

// An absent key gives -2 here, because -1 already means a full list in the result passed on from
// register_cb.
int register_cb_by_name(vantor_bridge_t *var, const char *key, bool refresh, tag_get_data_cb cb, void *context) {
  if (var == nullptr || key == nullptr) return -3;
  PROTO_LOG(LOG_DEBUG, "register cb, tag name :%s \n", key);
  tag_t *tag = find_tag_by_name(var, key);
  if (tag == nullptr) {
    PROTO_LOG(LOG_INFO, "error:not find write tag :%s \n", key);
    return -2;
  }
  return refresh ? register_data_flush_cb_by_tag(var, tag, cb, context)
                 : register_data_collect_cb_by_tag(var, tag, cb, context);
}

void run_callbacks(const tag_cb_list &list, tag_t *tag) {
  // The count is read once and before the array. A newer array begins with the same entries, so
  // the older count stays valid in it. A callback registered during this walk first runs at a
  // later store, and because no lock is held, a callback may itself register another.
  const int n = list.num();
  tag_cb_t *const *slots = list.slots();
  if (slots == nullptr) return;
  for (int i = 0; i < n; ++i) {
    const tag_cb_t *cb = slots[i];
    if (cb != nullptr && cb->tag_get_data != nullptr) cb->tag_get_data(cb->context, tag);
  }
}

// The root for the operations that take none.
vantor_bridge_t *process_root() {
  // The root named in the process settings takes precedence; the global one serves when the
  // settings or their pointer are not there.
  pcs_ctrl_var_t *ctrl = get_pcs_ctrl_var();
  if (ctrl != nullptr && ctrl->device_layer_ptr != nullptr) return ctrl->device_layer_ptr;
  return get_vantor_bridge_var();
}

// The tag's own channel leads to the database the tag lives in, so its scale-factor tag is looked
// up there and not in another root.
vantor_bridge_t *root_of(const tag_t *tag) {
  if (tag->chan_ptr != nullptr && tag->chan_ptr->var != nullptr) return tag->chan_ptr->var;
  return get_vantor_bridge_var();
}

// The integer value of the tag's scale-factor tag; 0 when absent.
int64_t scale_factor_of(const tag_t *tag) {
  // The scale factor is a tag of the same device, named by sf, and its cached value is used, so it
  // is as recent as that tag's last store. The 0 returned when it is absent makes the scale 10^0,
  // which is 1.
  if (tag->dev_ptr == nullptr) return 0;
  const tag_t *sf = find_tag_by_dev_and_node(root_of(tag), tag->dev_ptr->no, tag->sf);
  if (sf == nullptr) return 0;
  return is_double(sf->data_type) ? change_float_to_int(sf->read_cache.to_float()) : sf->read_cache.to_int();
}

// Puts a computed value into the read cache, through the tag's value
// handler when it has one.
void store_int(tag_t *tag, int64_t v) {
  // The handler sees the value after scale and offset, and its result replaces that value. With
  // fault_code a computed 7 is stored as 1.
  if (tag->funptr != nullptr) {
    tag_value_t hv{};
    hv.type = TYPE_TAG_INT;
    hv.value.to_int = v;
    v = tag->funptr(&hv);
  }
  tag->read_cache.set_int(v);
}

// The handler returns an integer, so a double tag that has one holds whole numbers.
void store_double(tag_t *tag, double v) {
  if (tag->funptr != nullptr) {
    tag_value_t hv{};
    hv.type = TYPE_TAG_FLOAT;
    hv.value.to_float = v;
    v = static_cast<double>(tag->funptr(&hv));
  }
  tag->read_cache.set_float(v);
}

// Ends each store. The read cache must already hold the new value and last_read_cache the old one,
// because reflush_data_up compares the two and the callbacks read the tag.
void finish_store(tag_t *tag, uint64_t cur_ms) {
  // The previous stamp is saved before it is overwritten.
  tag->last_read_time = tag->read_cache_time.load();
  tag->read_cache_time = static_cast<int64_t>(cur_ms);
  // A good tag stays good when it is stored; a stale one may not be.
  if (tag->state_code != 0) vb::tagdb::tag_quality_changed(tag->chan_ptr);
  reflush_data_up(tag);
}

// A forced tag publishes its forced value in place of the polled one.
bool store_forced(tag_t *tag, uint64_t cur_ms) {
  // The polled value is dropped, and the forced one bypasses scale, offset and handler.
  if (!tag->force_set_cache.valid) return false;
  // Moving the old value first makes the change callbacks run when the force takes effect. At the
  // next forced store both caches hold the same number, so only the refresh callbacks run.
  tag->last_read_cache.set(tag->read_cache.get());
  tag->read_cache.set(tag->force_set_cache.value.get());
  finish_store(tag, cur_ms);
  return true;
}

// Integers beyond 2^53 lose their low bits here: 9007199254740993 becomes 9007199254740992.
// proto_set_tag therefore avoids this conversion for unscaled integers.
double input_as_double(const tag_value_t &v) {
  return is_double(v.type) ? v.value.to_float : static_cast<double>(v.value.to_int);
}

// Serves both direct writers: is_dbl tells whether dv or iv carries the value. A force is not
// consulted, so a forced tag holds this value until its next store brings the forced one back.
int write_cache_directly(const char *dev_no, const char *node, bool is_dbl, int64_t iv, double dv) {
  tag_t *tag = find_tag_by_dev_and_node(process_root(), dev_no, node);
  if (tag == nullptr) return -1;
  tag->last_read_cache.set(tag->read_cache.get());
  if (is_double(tag->data_type))
    tag->read_cache.set_float(is_dbl ? dv : static_cast<double>(iv));
  else
    tag->read_cache.set_int(is_dbl ? cut_to_int(dv) : iv);
  return 0;
}

// The built-in value handlers.
int handle_enum_cha_n(const tag_value_t *v) {
  // Values from -2 to 2, both ends included, give 0, as does a NaN, since both comparisons fail.
  // For example -3 gives 1 and 3 gives 2.
  if (v == nullptr) return 0;
  if (is_double(v->type)) return v->value.to_float < -2.0 ? 1 : v->value.to_float > 2.0 ? 2 : 0;
  return v->value.to_int < -2 ? 1 : v->value.to_int > 2 ? 2 : 0;
}

// The same bands as handle_enum_cha_n with results 1 and 2 exchanged: -3 gives 2 and 3 gives 1.
int handle_enum_cha_p(const tag_value_t *v) {
  if (v == nullptr) return 0;
  if (is_double(v->type)) return v->value.to_float < -2.0 ? 2 : v->value.to_float > 2.0 ? 1 : 0;
  return v->value.to_int < -2 ? 2 : v->value.to_int > 2 ? 1 : 0;
}

// An integer counts as soon as it is not zero, while a double must exceed 0.1, so a small residue
// such as 0.05 still gives 0.
int handle_fault_code(const tag_value_t *v) {
  if (v == nullptr) return 0;
  if (is_double(v->type)) return v->value.to_float > 0.1 ? 1 : 0;
  return v->value.to_int != 0 ? 1 : 0;
}

}  // namespace

// New handlers go above the null row, since a search that ends at that row would not reach
// anything after it.
const handle_funptr handle_fptrs[] = {
    {"enum_cha_n", handle_enum_cha_n},
    {"enum_cha_p", handle_enum_cha_p},
    {"fault_code", handle_fault_code},
    {nullptr, nullptr},
};

int64_t change_float_to_int(double x) {
  if (std::isnan(x)) return 0;
  const int64_t t = cut_to_int(x);
  // A saturated result returns at once, because adding or subtracting 1 below would overflow it.
  if (t == INT64_MAX || t == INT64_MIN) return t;
  // From 2^53 upward a double has no fraction, so the remainder is 0 and the value passes
  // unrounded.
  const double rest = x - static_cast<double>(t);
  if (rest > 0.5) return t + 1;
  if (rest < -0.5) return t - 1;
  return t;
}

tag_t *find_tag_by_name(vantor_bridge_t *var, const char *key) {
  if (var == nullptr || key == nullptr) return nullptr;
  return var->tag_map_hash.find(key);
}

tag_t *find_tag_by_dev_and_node(vantor_bridge_t *var, const char *dev_no, const char *node) {
  if (var == nullptr || dev_no == nullptr || node == nullptr) return nullptr;
  // The key is built on the stack, so this lookup allocates nothing for it and threads do not
  // share a buffer.
  char key[TAG_KEY_SIZE];
  if (!vb::tagdb::make_tag_key(key, dev_no, node)) return nullptr;
  return var->tag_map_hash.find(key);
}

bool vb::tagdb::make_tag_key(char (&buf)[TAG_KEY_SIZE], const char *dev_no, const char *tag_name) {
  if (dev_no == nullptr || tag_name == nullptr) return false;
  // snprintf returns the length the whole key would need, so a result equal to or above the buffer
  // size means the key was cut.
  const int n = std::snprintf(buf, sizeof buf, "%s.%s", dev_no, tag_name);
  return n >= 0 && static_cast<std::size_t>(n) < sizeof buf;
}

bool check_tag_by_name(vantor_bridge_t *var, const char *key) {
  if (var == nullptr || key == nullptr) return true;
  return find_tag_by_name(var, key) != nullptr;
}

// Gives the cached value without any scaling and sets the type to match the member filled. When
// the key is absent tag_val stays as it was, unlike the by-pointer read, which zeroes it.
int read_data_form_tag_by_name(vantor_bridge_t *var, const char *key, int data_type, tag_value_t *tag_val) {
  if (var == nullptr || key == nullptr || tag_val == nullptr) return -3;
  const tag_t *tag = find_tag_by_name(var, key);
  if (tag == nullptr) {
    PROTO_LOG(LOG_INFO, "error:not find read tag :%s \n", key);
    return -1;
  }
  if (is_double(data_type)) {
    tag_val->value.to_float =
        is_double(tag->data_type) ? tag->read_cache.to_float() : static_cast<double>(tag->read_cache.to_int());
    tag_val->type = TYPE_TAG_FLOAT;
  } else {
    tag_val->value.to_int =
        is_double(tag->data_type) ? change_float_to_int(tag->read_cache.to_float()) : tag->read_cache.to_int();
    tag_val->type = TYPE_TAG_INT;
  }
  return 0;
}

int read_data_form_tag_by_p(tag_t *tag, int data_type, tag_value_t *tag_val, float scale) {
  if (tag_val == nullptr) return -3;
  if (tag == nullptr) {
    if (is_double(data_type))
      PROTO_LOG(LOG_NOTICE, "read tag is NULL set value 0.0f");
    else
      PROTO_LOG(LOG_NOTICE, "read tag is NULL set value 0");
    // Only the value is cleared; the type stays as the caller passed it.
    tag_val->value.to_int = 0;
    return -1;
  }
  // The unit test matters to integer results only: a double result is multiplied in either case.
  const bool unit = check_float_is_1(scale);
  const double sc = decimal_scale(scale);
  if (is_double(data_type)) {
    const double v = is_double(tag->data_type) ? tag->read_cache.to_float() * sc
                                               : static_cast<double>(tag->read_cache.to_int()) * sc;
    tag_val->value.to_float = v;
    tag_val->type = TYPE_TAG_FLOAT;
    PROTO_LOG(LOG_NOTICE, "read %s value:%f", tag->name, v);
  } else {
    // A double tag is rounded and an integer tag is cut: 2.7 read at scale 1 gives 3, while 27
    // read at scale 0.1 gives 2. At unit scale an integer skips the detour through double and
    // keeps all 64 bits.
    int64_t v;
    if (is_double(tag->data_type)) {
      const double d = tag->read_cache.to_float();
      v = change_float_to_int(unit ? d : d * sc);
    } else {
      const int64_t i = tag->read_cache.to_int();
      // A product a rounding error short of an integer is that integer.
      v = unit ? i : cut_to_int(cut_quotient(static_cast<double>(i) * sc, 0.0, 1.0));
    }
    tag_val->value.to_int = v;
    tag_val->type = TYPE_TAG_INT;
    PROTO_LOG(LOG_NOTICE, "read %s value:%ld", tag->name, static_cast<long>(v));
  }
  return 0;
}

int write_data_to_tag_by_name(vantor_bridge_t *var, const char *key, tag_value_t *tag_val) {
  if (var == nullptr || key == nullptr || tag_val == nullptr) return -3;
  tag_t *tag = find_tag_by_name(var, key);
  if (tag == nullptr) {
    PROTO_LOG(LOG_INFO, "error:not find read tag :%s \n", key);
    return -1;
  }
  if (refuse_channelless(tag)) return -3;
  // This test comes before the queue and force checks, so a value the tag already holds counts as
  // done even when the queue is full or the tag is forced.
  if (tag_val->no_change_no_set != 0) {
    const bool same = is_double(tag_val->type) ? tag->read_cache.to_float() == tag_val->value.to_float
                                               : tag->read_cache.to_int() == tag_val->value.to_int;
    if (same) return 0;
  }
  if (too_many_pending(tag)) return -2;
  if (refuse_forced(tag)) return -3;
  queue_write(tag, tag_val);
  return 0;
}

int write_data_to_tag_by_p(tag_t *tag, tag_value_t *tag_val, float scale) {
  if (tag == nullptr) {
    PROTO_LOG(LOG_WARNING, "tag is NULL don't write");
    return 0;
  }
  if (tag_val == nullptr) return -3;
  if (refuse_channelless(tag)) return -3;
  // Both checks so far precede the division, so these refusals leave the caller's value as it was.
  if (too_many_pending(tag)) return -2;
  // The division alters tag_val itself, so passing the same struct again without refilling it
  // would divide twice. An integer value stays an integer: 7 at scale 2 becomes 3 even for a
  // double tag, and a caller who wants 3.5 must pass a double.
  if (!check_float_is_1(scale)) {
    const double sc = decimal_scale(scale);
    if (is_double(tag_val->type))
      tag_val->value.to_float /= sc;
    else
      tag_val->value.to_int = cut_to_int(cut_quotient(static_cast<double>(tag_val->value.to_int), 0.0, sc));
  }
  if (refuse_forced(tag)) return -3;
  queue_write(tag, tag_val);
  return 0;
}

int write_int_to_tag_cache_directly(const char *dev_no, const char *node, int64_t value) {
  return write_cache_directly(dev_no, node, false, value, 0.0);
}

int write_double_to_tag_cache_directly(const char *dev_no, const char *node, double value) {
  return write_cache_directly(dev_no, node, true, 0, value);
}

int reflush_data_by_name_force(vantor_bridge_t *var, const char *key, tag_value_t *tag_val) {
  if (var == nullptr || key == nullptr || tag_val == nullptr) return -3;
  tag_t *tag = find_tag_by_name(var, key);
  if (tag == nullptr) return -1;
  PROTO_LOG(LOG_DEBUG, " find force tag:%s\n", key);
  // The value is written before the flag, because store_forced takes the value as soon as it finds
  // the flag set.
  tag->force_set_cache.value.set(value_in_tag_type(tag, tag_val));
  tag->force_set_cache.valid = true;
  vb::tagdb::tag_quality_changed(tag->chan_ptr);
  return 0;
}

// Drops only the flag. The read cache keeps the forced number until the next store, which then
// compares the polled value with it. The signature is that of a visitor, so clean_force_tag can
// hand it to the walk over the tags.
int clean_each_tag_force(tag_t *tag, void * /*context*/) {
  if (tag == nullptr) return 0;
  tag->force_set_cache.valid = false;
  vb::tagdb::tag_quality_changed(tag->chan_ptr);
  return 0;
}

int clean_force_tag(vantor_bridge_t *var, const char *key) {
  if (var == nullptr) return -3;
  if (key == nullptr) {
    do_some_action_foreach_tag(var, clean_each_tag_force, nullptr);
    return 0;
  }
  tag_t *tag = find_tag_by_name(var, key);
  if (tag == nullptr) return -1;
  return clean_each_tag_force(tag, nullptr);
}

// Walks the device lists and not the tag map, so a tag entered in the map alone (tag_list::none)
// is not visited. A nonzero result does not end the walk; it is merged into the returned value.
int do_some_action_foreach_tag(vantor_bridge_t *var, each_tag_cb action, void *context) {
  if (var == nullptr || action == nullptr) return -3;
  int result = 0;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    channel_t *chan = var->channels[c];
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      device_t *dev = chan->devs[d];
      for (std::size_t i = 0; i < dev->sys_info_tags.size(); ++i) result |= action(dev->sys_info_tags[i], context);
      for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) result |= action(dev->ro_tags[i], context);
      for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) result |= action(dev->rw_tags[i], context);
    }
  }
  return result;
}

// The root is not needed, since the tag holds its own callback lists; it may be NULL here, but not
// in the by-name form.
int register_data_flush_cb_by_tag(vantor_bridge_t * /*var*/, tag_t *tag, tag_get_data_cb cb, void *context) {
  if (tag == nullptr || cb == nullptr) return -3;
  return register_cb(tag->tag_value_flushed_cb, cb, context);
}

int register_data_collect_cb_by_tag(vantor_bridge_t * /*var*/, tag_t *tag, tag_get_data_cb cb, void *context) {
  if (tag == nullptr || cb == nullptr) return -3;
  return register_cb(tag->tag_value_changed_cb, cb, context);
}

int register_data_flush_cb_by_name(vantor_bridge_t *var, const char *key, tag_get_data_cb cb, void *context) {
  return register_cb_by_name(var, key, true, cb, context);
}

int register_data_collect_cb_by_name(vantor_bridge_t *var, const char *key, tag_get_data_cb cb, void *context) {
  return register_cb_by_name(var, key, false, cb, context);
}

void reflush_data_up(tag_t *tag) {
  if (tag == nullptr) return;
  bool changed;
  // The first store counts as a change whatever the caches hold; otherwise a first polled value
  // equal to the cache's starting content would never reach the change callbacks.
  if (tag->inited != 1) {
    tag->inited = 1;
    changed = true;
  } else if (is_double(tag->data_type)) {
    changed = !(tag->read_cache.to_float() == tag->last_read_cache.to_float());  // a NaN always differs
  } else {
    changed = tag->read_cache.to_int() != tag->last_read_cache.to_int();
  }
  if (changed) run_callbacks(tag->tag_value_changed_cb, tag);
  run_callbacks(tag->tag_value_flushed_cb, tag);
}

int proto_set_tag(tag_t *tag, tag_value_t v, uint64_t cur_ms) {
  if (tag == nullptr) return -3;
  if (store_forced(tag, cur_ms)) return 0;
  // With an sf name the scale is worked out anew at each store and replaces the configured one. A
  // factor of -2 gives 0.01, so a raw 1234 becomes 12.34 in a double tag and 12 in an integer tag.
  if (tag->sf[0] != '\0') tag->scale = std::pow(10.0, static_cast<double>(scale_factor_of(tag)));
  const double scale = tag->scale;
  // Must come before the store below, which overwrites the read cache.
  tag->last_read_cache.set(tag->read_cache.get());
  if (is_double(tag->data_type)) {
    store_double(tag, input_as_double(v) * scale + tag->offset);
  } else {
    // Scales within 0.0001 of 1 count as 1 for integer tags, so 1.00005 is not applied.
    const bool unit = std::fabs(static_cast<float>(scale) - 1.0f) < 0.0001f;
    // Scaled results are cut after the offset is added: a raw 123 with scale 0.1 and offset -40
    // gives -27.7 and is stored as -27.
    int64_t r;
    if (unit && !is_double(v.type) && tag->offset == 0.0)
      r = v.value.to_int;  // an integer passes whole
    else if (unit)
      r = cut_to_int(input_as_double(v) + tag->offset);
    else
      r = cut_to_int(input_as_double(v) * scale + tag->offset);
    store_int(tag, r);
  }
  finish_store(tag, cur_ms);
  return 0;
}

// Skips only the scale factor, scale and offset: a force still takes precedence, and the value
// handler still runs inside store_int and store_double.
int proto_set_tag_no_scale_offset(tag_t *tag, tag_value_t v, uint64_t cur_ms) {
  if (tag == nullptr) return -3;
  if (store_forced(tag, cur_ms)) return 0;
  tag->last_read_cache.set(tag->read_cache.get());
  if (is_double(tag->data_type))
    store_double(tag, input_as_double(v));
  else
    store_int(tag, is_double(v.type) ? cut_to_int(v.value.to_float) : v.value.to_int);
  finish_store(tag, cur_ms);
  return 0;
}
