#include "records/abnormal_log.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/enums.h"
#include "common/json.h"
#include "common/string_hash.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "records/expr.h"
#include "records/records.h"
#include "records/records_threads.h"
#include "tagdb/tag.h"

namespace {

constexpr const char *kWatchListFile = "/app/abnormal_info/abnormal.json";
constexpr int kMaxPointsPerTag = 10;  // evaluated for one tag of a delivery
constexpr std::size_t kHexLineMax = 1019;  // a byte is appended while the line is at most this long
constexpr int kAbnormalPriority = LOG_DEBUG;
constexpr std::size_t kKeyMax = 256;  // a matching key: kind, property, device or class, tag name

// Rules that compare the value itself: they write once each time their tag
// enters the condition (the tag's is_abnormal latch).
const char *const kSpecialRuleTexts[] = {"value<", "value>", "value <", "value >", "value==", "value =="};

// One watched point: the file's members (absent when missing or not a text)
// and the worker's counter.
struct abnormal_point_t {
  std::optional<std::string> tag_name, device_name, device_type, rule;
  std::string description;
  int property = PROPERTY_REALDATA;
  int report_count = 0;  // consecutive evaluations in which the rule held; the worker's alone
  bool is_special_rule = false;
};

// One pending delivery: copies of the tag pointers and of both frames.
struct abnormal_msg_node_t {
  std::vector<tag_t *> tag;
  std::vector<uint8_t> send_rawdata;
  std::vector<uint8_t> recv_rawdata;
};

// The log's handle. The points and their keys are fixed before the handle is
// published, so the pollers read them without a lock.
struct abnormal_log_t {
  std::vector<abnormal_point_t> points;
  int point_count = 0;
  // A key per matchable point (point_key): the pollers' match, looked up by
  // a key built on the stack.
  std::unordered_set<std::string, vb::string_hash, std::equal_to<>> keys;
  int queue_limit = vb::records::kAbnormalQueueLimitDefault;

  std::deque<std::unique_ptr<abnormal_msg_node_t>> msg_queue;  // oldest first
  std::mutex queue_mutex;
  std::condition_variable_any queue_cond;
  std::atomic<int> pending{0};  // msg_queue.size(), for a look without the lock
  bool held = false;            // under queue_mutex; a test's stalled worker
  int refused = 0;              // under queue_mutex; deliveries refused in the current burst
  std::atomic<long> done{0};   // deliveries the worker has finished
  std::atomic<bool> worker_running{false};
  vb::NamedWorker worker_threads;
};

// The rule variables of the worker, bound to the names of the rules.
struct rull_value_t {
  double value = 0;
  double last_value = 0;
  double jump = 0;
};
rull_value_t g_rull_value;
const te_variable kRuleVariables[] = {
    {"value", &g_rull_value.value}, {"last_value", &g_rull_value.last_value}, {"jump", &g_rull_value.jump}};

std::atomic<abnormal_log_t *> g_handle{nullptr};
std::mutex g_life_mutex;  // init and stop

// Handles stay for the life of the process once published: a poller may
// still be reading one that a stop has taken down.
std::vector<std::unique_ptr<abnormal_log_t>> &retired_handles() {
  static auto *v = new std::vector<std::unique_ptr<abnormal_log_t>>();
  return *v;
}

// The matching key of a point or of a tag: by device number ('D') or by
// device class ('C'), the property's bytes, the name of the device or class,
// the tag name ("" for every tag). Built in the caller's buffer; a view of it.
std::string_view point_key(char *buf, std::size_t size, char kind, int property, std::string_view device,
                           std::string_view tag) {
  const std::size_t need = 1 + sizeof property + device.size() + 1 + tag.size();
  if (need > size) return {};
  char *p = buf;
  *p++ = kind;
  std::memcpy(p, &property, sizeof property);
  p += sizeof property;
  std::memcpy(p, device.data(), device.size());
  p += device.size();
  *p++ = '\x1f';
  std::memcpy(p, tag.data(), tag.size());
  return {buf, need};
}

bool matchable(const abnormal_point_t &p) { return p.tag_name && p.device_name && p.device_type; }

// The first up to max points that match the tag, in file order.
int match_abnormal_points(abnormal_log_t *h, const tag_t *tag, abnormal_point_t **out, int max) {
  const device_t *dev = tag->dev_ptr;
  if (dev == nullptr) return 0;
  const std::string_view no(dev->no, strnlen(dev->no, sizeof dev->no - 1));
  const char *cls = dev->dev_type;
  int n = 0;
  for (abnormal_point_t &p : h->points) {
    if (n >= max) break;
    if (!matchable(p) || p.property != tag->property) continue;
    const bool this_tag = *p.tag_name == tag->name;
    const bool every_tag = p.tag_name->empty();
    const bool by_no = !p.device_name->empty() && *p.device_name == no;
    const bool by_class = p.device_name->empty() && cls != nullptr && *p.device_type == cls;
    if ((by_no || by_class) && (this_tag || every_tag)) out[n++] = &p;
  }
  return n;
}

// Whether any point matches the tag: the poller's match, four look-ups
// whatever the size of the list.
bool any_point_matches(const abnormal_log_t *h, const tag_t *tag) {
  const device_t *dev = tag == nullptr ? nullptr : tag->dev_ptr;
  if (dev == nullptr) return false;
  const std::string_view no(dev->no, strnlen(dev->no, sizeof dev->no - 1));
  const std::string_view names[] = {tag->name, ""};
  char buf[kKeyMax];
  for (std::string_view name : names) {
    std::string_view key = point_key(buf, sizeof buf, 'D', tag->property, no, name);
    if (!key.empty() && h->keys.find(key) != h->keys.end()) return true;
    if (dev->dev_type == nullptr) continue;
    key = point_key(buf, sizeof buf, 'C', tag->property, dev->dev_type, name);
    if (!key.empty() && h->keys.find(key) != h->keys.end()) return true;
  }
  return false;
}

// ---- the watch list ---------------------------------------------------------

std::optional<std::string> text_member(const cJSON *obj, const char *name) {
  const cJSON *m = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(m) || m->valuestring == nullptr) return std::nullopt;
  return std::string(m->valuestring);
}

abnormal_point_t read_point(const cJSON *item) {
  abnormal_point_t p;
  p.tag_name = text_member(item, "tag_name");
  p.device_name = text_member(item, "device_name");
  p.device_type = text_member(item, "device_type");
  p.rule = text_member(item, "rule");
  p.description = text_member(item, "description").value_or("");
  const std::optional<std::string> prop = text_member(item, "property");
  p.property = get_property_by_string(prop ? prop->c_str() : nullptr);
  if (p.rule)
    for (const char *t : kSpecialRuleTexts)
      if (p.rule->find(t) != std::string::npos) p.is_special_rule = true;
  return p;
}

int load_abnormal_points_cfg(abnormal_log_t *h) {
  const std::string path = vb_path(kWatchListFile);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "file can't open");
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    const char *at = cJSON_GetErrorPtr();
    std::fprintf(stderr, "JSON parse error: %s\n", at != nullptr ? at : "");
    return -1;
  }
  const cJSON *points = cJSON_GetObjectItemCaseSensitive(root.get(), "points");
  if (!cJSON_IsArray(points)) {
    EMS_LOG(LOG_ERR, "points is not an array");
    return -1;
  }
  const int count = cJSON_GetArraySize(points);
  if (count <= 0) {
    EMS_LOG(LOG_ERR, "Invalid point count: %d", count);
    return -1;
  }
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, points) h->points.push_back(read_point(item));
  h->point_count = count;
  char buf[kKeyMax];
  for (const abnormal_point_t &p : h->points) {
    if (!matchable(p)) continue;
    const bool by_no = !p.device_name->empty();
    // A key too long for the buffer names a device, class or tag that no
    // tag of the database can carry.
    const std::string_view key = point_key(buf, sizeof buf, by_no ? 'D' : 'C', p.property,
                                           by_no ? *p.device_name : *p.device_type, *p.tag_name);
    if (!key.empty()) h->keys.emplace(key);
  }
  const cJSON *limit = cJSON_GetObjectItemCaseSensitive(root.get(), vb::records::kAbnormalQueueLimitKey);
  if (cJSON_IsNumber(limit) && limit->valuedouble >= 1 && limit->valuedouble <= 1e9)
    h->queue_limit = static_cast<int>(limit->valuedouble);
  return 0;
}

// ---- the worker ---------------------------------------------------------------

void abnormal_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void abnormal_line(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  brelox_vsyslog_uid(kAbnormalPriority, vb::LOG_STREAM_ABNORMAL, fmt, ap);
  va_end(ap);
}

// "<what> Data (Length: n): " and the bytes, as many as the line holds.
void hex_dump(const char *what, const std::vector<uint8_t> &frame) {
  if (frame.empty()) return;
  char head[64];
  std::snprintf(head, sizeof head, "%s Data (Length: %d): ", what, static_cast<int>(frame.size()));
  std::string line = head;
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint8_t b : frame) {
    if (line.size() > kHexLineMax) break;
    line += kDigits[b >> 4];
    line += kDigits[b & 0xF];
    line += ' ';
  }
  abnormal_line("%s", line.c_str());
}

// -1 when the rule cannot be evaluated for the tag (no rule, a tag that is no
// number, a rule that does not compile), else 1 when it holds, 0 when not.
int rull_eval(const abnormal_point_t &p, const tag_t *tag) {
  if (!p.rule || p.rule->empty()) {
    EMS_LOG(LOG_ERR, "规则表达式为空, 标签: %s", tag->dev_tag_name);
    return -1;
  }
  if (tag->data_type == TYPE_TAG_FLOAT) {
    g_rull_value.value = tag->read_cache.to_float();
    g_rull_value.last_value = tag->last_read_cache.to_float();
  } else if (tag->data_type == TYPE_TAG_INT) {
    g_rull_value.value = static_cast<double>(tag->read_cache.to_int());
    g_rull_value.last_value = static_cast<double>(tag->last_read_cache.to_int());
  } else {
    EMS_LOG(LOG_ERR, "不支持的数据类型: %d, 标签: %s", tag->data_type, tag->dev_tag_name);
    return -1;
  }
  g_rull_value.jump = g_rull_value.value - g_rull_value.last_value;
  int error = 0;
  te_expr_ptr expr(te_compile(p.rule->c_str(), kRuleVariables, 3, &error));
  if (!expr) {
    const char *rule = p.rule->c_str();
    if (error >= 0 && static_cast<std::size_t>(error) < p.rule->size())
      EMS_LOG(LOG_ERR, "表达式解析错误 near position %d: '%.*s<HERE>%s'\n", error, error, rule, rule + error);
    else
      EMS_LOG(LOG_ERR, "表达式解析错误 at position %d (可能已到字符串末尾)\n", error);
    return -1;
  }
  return te_eval(expr.get()) != 0 ? 1 : 0;
}

// Evaluates the point for the tag; true when it wrote an "Abnormal Tag" line.
bool rull_process(abnormal_point_t &p, tag_t *tag) {
  const int r = rull_eval(p, tag);
  bool write = false;
  if (p.is_special_rule) {
    if (r == 1) {
      write = !tag->is_abnormal.load();
      tag->is_abnormal.store(true);
    } else {
      tag->is_abnormal.store(false);
    }
  } else if (r == 1) {
    write = p.report_count <= 0;
    ++p.report_count;
  } else {
    p.report_count = 0;
  }
  if (!write) return false;
  if (tag->data_type == TYPE_TAG_FLOAT)
    abnormal_line("Abnormal Tag: %s=(%.4f),%s", tag->dev_tag_name, tag->read_cache.to_float(), p.description.c_str());
  else
    abnormal_line("Abnormal Tag: %s=(%ld),%s", tag->dev_tag_name, static_cast<long>(tag->read_cache.to_int()),
                  p.description.c_str());
  return true;
}

void process_node(abnormal_log_t *h, const abnormal_msg_node_t &node) {
  int lines = 0;
  abnormal_point_t *matched[kMaxPointsPerTag];
  for (tag_t *tag : node.tag) {
    if (tag == nullptr) continue;
    if (tag->abnormal_rull_inited == 0) {
      tag->abnormal_rull_inited = 1;  // the first delivery only arms the tag
      continue;
    }
    const int n = match_abnormal_points(h, tag, matched, kMaxPointsPerTag);
    for (int i = 0; i < n; ++i)
      if (rull_process(*matched[i], tag)) ++lines;
  }
  if (lines == 0) return;
  abnormal_line("Abnormal Count: %d", lines);
  hex_dump("send", node.send_rawdata);
  hex_dump("recv", node.recv_rawdata);
  abnormal_line("%s", std::string(40, '-').c_str());
}

void worker_thread(abnormal_log_t *h, std::stop_token stop) {
  for (;;) {
    std::unique_ptr<abnormal_msg_node_t> node;
    {
      std::unique_lock lk(h->queue_mutex);
      h->queue_cond.wait(lk, stop, [h] { return !h->msg_queue.empty() && !h->held; });
      if (stop.stop_requested()) return;
      node = std::move(h->msg_queue.front());
      h->msg_queue.pop_front();
      h->pending.store(static_cast<int>(h->msg_queue.size()));
    }
    process_node(h, *node);
    h->done.fetch_add(1);
  }
}

void write_start_line() {
  const time_t now = static_cast<time_t>(vb::clock().epoch_ms() / 1000);
  struct tm tm_now {};
  localtime_r(&now, &tm_now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
  abnormal_line("=== Abnormal Log Started at %s ===", stamp);
}

// Takes the running handle down (its worker ended, its queue emptied) and
// keeps it for the pollers that may still hold it.
void stop_locked() {
  abnormal_log_t *h = g_handle.exchange(nullptr);
  if (h == nullptr) return;
  {
    std::lock_guard lk(h->queue_mutex);
    h->worker_running.store(false);
  }
  h->worker_threads.stop();
  std::lock_guard lk(h->queue_mutex);
  h->msg_queue.clear();
  h->pending.store(0);
}

// Copies a delivery into a new node; nullptr, logged, when memory runs out.
std::unique_ptr<abnormal_msg_node_t> copy_delivery(tag_t *const *tags, int count, const uint8_t *send, int send_len,
                                                   const uint8_t *recv, int recv_len) {
  std::unique_ptr<abnormal_msg_node_t> node(new (std::nothrow) abnormal_msg_node_t);
  if (!node) {
    EMS_LOG(LOG_ERR, "[AbnormalLog] Failed to allocate memory for abnormal message node");
    return nullptr;
  }
  const char *what = "tag";
  try {
    node->tag.assign(tags, tags + count);
    what = "send_rawdata";
    node->send_rawdata.assign(send, send + (send_len > 0 ? send_len : 0));
    what = "recv_rawdata";
    node->recv_rawdata.assign(recv, recv + (recv_len > 0 ? recv_len : 0));
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "[AbnormalLog] Failed to allocate memory for %s", what);
    return nullptr;
  }
  return node;
}

// The refusal of a delivery beyond the queue's bound: logged at the first of
// a burst.
int refuse_full(abnormal_log_t *h, std::unique_lock<std::mutex> &lk) {
  const bool first = h->refused++ == 0;
  lk.unlock();
  if (first)
    EMS_LOG(LOG_WARNING, "[AbnormalLog] queue full (%d deliveries waiting), deliveries refused until it drains",
            h->queue_limit);
  return -1;
}

}  // namespace

int abnormal_log_init(void) {
  std::lock_guard life(g_life_mutex);
  stop_locked();
  auto h = std::make_unique<abnormal_log_t>();
  if (load_abnormal_points_cfg(h.get()) != 0) {
    EMS_LOG(LOG_ERR, "load_abnormal_points_cfg failed");
    return -1;
  }
  abnormal_log_t *raw = h.get();
  raw->worker_running.store(true);
  try {
    raw->worker_threads.start("abnormal_log", [raw](std::stop_token st) { worker_thread(raw, st); });
  } catch (const std::system_error &e) {
    raw->worker_running.store(false);
    EMS_LOG(LOG_ERR, "Failed to create worker thread, error: %d", e.code().value());
    return 0;
  }
  write_start_line();
  retired_handles().push_back(std::move(h));
  g_handle.store(raw);
  return 0;
}

int abnormal_log_match_record(tag_t *const *tags, int count, const uint8_t *send_buf, int send_len,
                              const uint8_t *recv_buf, int recv_len) {
  abnormal_log_t *h = g_handle.load();
  if (h == nullptr || !h->worker_running.load()) return -1;
  if (tags == nullptr || send_buf == nullptr || recv_buf == nullptr) {
    EMS_LOG(LOG_ERR, "abnormal_log_match_record tag or recv_rawdata is NULL");
    return -1;
  }
  bool matched = false;
  for (int i = 0; i < count && !matched; ++i) matched = any_point_matches(h, tags[i]);
  if (!matched) return -2;
  if (h->pending.load() >= h->queue_limit) {
    std::unique_lock lk(h->queue_mutex);
    return refuse_full(h, lk);
  }
  std::unique_ptr<abnormal_msg_node_t> node = copy_delivery(tags, count, send_buf, send_len, recv_buf, recv_len);
  if (!node) return -1;
  std::unique_lock lk(h->queue_mutex);
  if (!h->worker_running.load()) return -1;
  if (static_cast<int>(h->msg_queue.size()) >= h->queue_limit) return refuse_full(h, lk);
  try {
    h->msg_queue.push_back(std::move(node));
  } catch (const std::bad_alloc &) {
    lk.unlock();
    EMS_LOG(LOG_ERR, "[AbnormalLog] Failed to allocate memory for abnormal message node");
    return -1;
  }
  h->pending.store(static_cast<int>(h->msg_queue.size()));
  const int refused = h->refused;
  h->refused = 0;
  lk.unlock();
  h->queue_cond.notify_one();
  if (refused > 0) EMS_LOG(LOG_NOTICE, "[AbnormalLog] queue accepts deliveries again, %d refused", refused);
  return 0;
}

namespace vb::records {

void abnormal_log_stop(void) {
  std::lock_guard life(g_life_mutex);
  stop_locked();
}

bool abnormal_log_running(void) {
  const abnormal_log_t *h = g_handle.load();
  return h != nullptr && h->worker_running.load();
}

int abnormal_log_pending(void) {
  const abnormal_log_t *h = g_handle.load();
  return h == nullptr ? 0 : h->pending.load();
}

long abnormal_log_done(void) {
  const abnormal_log_t *h = g_handle.load();
  return h == nullptr ? 0 : h->done.load();
}

void abnormal_log_hold_worker(bool hold) {
  abnormal_log_t *h = g_handle.load();
  if (h == nullptr) return;
  {
    std::lock_guard lk(h->queue_mutex);
    h->held = hold;
  }
  h->queue_cond.notify_one();
}

}  // namespace vb::records
