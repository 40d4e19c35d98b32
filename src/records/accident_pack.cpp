// The package of an accident record: "accident.json" and one CSV per device
// slot, the history of every historised tag over the record's window at the
// step "Accident_tgi", in a work directory that tar turns into
// "<disk>/accident/<time id>_<code>.tar.gz".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/utils.h"
#include "records/accident_pack.h"
#include "records/safe_file_name.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag.h"

namespace vb::records {

namespace {

// Longest history table name, as the history backend makes them.
constexpr std::size_t kHistoryTableMax = 94;
// Bounds, in seconds, for the spacing of the CSV rows. A step of 0 is raised to 1, as the row loop
// would otherwise never advance; 60 is lowered to 30.
constexpr int kMinStep = 1;
constexpr int kMaxStep = 30;

// One historised tag of the read plan.
struct Accident_data_info {
  // Borrowed from the tag, so the plan must be freed or rebuilt before the tags go away.
  const char *tagname;  // the tag's own name: the column title
  std::string tabname;  // its history table
};
// One device slot: the device number and its tags; an empty slot has none.
struct accident_slot {
  bool present = false;
  std::string dev_no;
  std::vector<Accident_data_info> tags;
};

// The read plan, in the order of channels and devices. It has no lock: it may be rebuilt or
// cleared only while the thread "accident" is not running.
std::vector<accident_slot> Accident_data_tab;

struct file_closer {
  void operator()(FILE *f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Formats in the local time zone. struct tm counts years from 1900 and months from 0, so 124 and 0
// print as 2024 and 01.
std::string local_text(int64_t epoch_s) {
  const time_t t = static_cast<time_t>(epoch_s);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// Needs slot.dev_no set beforehand, because the table name is built from the device number and the
// tag name. Tags with history switched off get no column at all.
void add_historised(accident_slot &slot, const tag_t *t) {
  if (t == nullptr || t->history_type == HISTORY_TYPE_OFF) return;
  slot.tags.push_back({t->name, vb::tsdb::table_name(vb::tsdb::child_table_name(slot.dev_no, t->name),
                                                     kHistoryTableMax)});
}

// Empties dir (or removes it too), never following a link out of it.
void clear_dir(const std::string &dir, bool remove_self) {
  // The error_code overloads report failures here instead of throwing, so a file that cannot be
  // removed does not end the thread.
  std::error_code ec;
  if (remove_self) {
    std::filesystem::remove_all(dir, ec);
  } else {
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
      // Kept apart from ec, so one entry that cannot be removed neither stops the loop nor
      // triggers the log line below.
      std::error_code each;
      std::filesystem::remove_all(e.path(), each);
    }
  }
  if (ec) EMS_LOG(LOG_ERR, "accident work directory %s: %s", dir.c_str(), ec.message().c_str());
}

int pack_accident_info(const std::string &work, const Accident_dispose_t &rec, int granularity) {
  const std::string path = work + "/accident.json";
  file_ptr f(std::fopen(path.c_str(), "w"));
  if (!f) {
    EMS_LOG(LOG_ERR, "<pack_accident_info>:Failed to create accident.json: %s", std::strerror(errno));
    return -1;
  }
  // Escaped because a quote or backslash in the rule name would break the JSON text.
  const std::string name = vb::json_escape(get_accident_info(rec.code_id));
  std::fprintf(f.get(),
               "{\n    \"id\":%d,\n    \"info\":\"%s\",\n    \"granularity\":%d,\n    \"time\":{\n        "
               "\"startTime\": \"%s\",\n        \"triggerTime\": \"%s\",\n        \"endTime\": \"%s\"\n    }\n}",
               rec.code_id, name.c_str(), granularity, local_text(rec.start_time).c_str(),
               local_text(rec.Occurrence_time).c_str(), local_text(rec.end_time).c_str());
  // Flushed while the result can still be checked: the closer ignores what fclose returns, so a
  // full disk would otherwise go unnoticed.
  if (std::fflush(f.get()) != 0 || std::ferror(f.get()) != 0) {
    EMS_LOG(LOG_ERR, "<pack_accident_info>:Failed to create accident.json: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

// A stored value: its number, or nothing for a NULL.
std::optional<double> value_of(const vb::tsdb::Value &v) {
  // A text that does not start with a number gives 0, not an empty value.
  if (const auto *s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  if (const auto *d = std::get_if<double>(&v)) return *d;
  if (const auto *i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

// The tag's value in every second of the window: the last value stored up to
// the end of that second (no later than the window end), the value at or
// before the window start holding until the first in it; nothing where no
// value is known or the value stored is NULL.
std::vector<std::optional<double>> second_series(TAOS *history, const std::string &table, int64_t start,
                                                 int64_t end) {
  // Both ends count: 100 to 160 gives 61 entries. The caller must ensure that end is not before
  // start, or the size would wrap around.
  const std::size_t n = static_cast<std::size_t>(end - start + 1);
  std::vector<std::optional<double>> out(n);
  const int64_t from_ms = start * 1000, to_ms = end * 1000;
  std::optional<double> cur;
  // Column 2 holds the value, hence the demand for at least three columns here and in the loop.
  if (auto seed = vb::tsdb::at_or_before(history, table, from_ms); seed && seed->size() >= 3)
    cur = value_of((*seed)[2]);
  auto rows = vb::tsdb::range(history, table, vb::tsdb::Range{from_ms, to_ms});
  // Not fatal: without rows the value found before the window, if there is one, fills every
  // second.
  if (!rows) {
    EMS_LOG(LOG_DEBUG, "Query failed: %s: %s %ld %ld", table.c_str(), "no series", static_cast<long>(start),
            static_cast<long>(end));
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The first millisecond after second i. With start 100, a value stamped 100400 counts for
    // second 100, and one stamped 101000 for second 101.
    const int64_t limit = (start + static_cast<int64_t>(i) + 1) * 1000;
    // One cursor moves forward through the rows, which must therefore be in ascending time order.
    // Of several values within a second the last one wins, and a malformed row stops the cursor,
    // so the current value holds to the end.
    while (rows && at < rows->size() && (*rows)[at].size() >= 3 && std::get_if<int64_t>(&(*rows)[at][0]) != nullptr &&
           std::get<int64_t>((*rows)[at][0]) < limit) {
      cur = value_of((*rows)[at][2]);
      ++at;
    }
    out[i] = cur;
  }
  return out;
}

// The device "EMS" is filed under the board's serial number, or under its own name when that
// cannot be read. Both pass through safe_file_name because the result becomes part of a path.
std::string csv_name(const std::string &dev_no) {
  if (dev_no == "EMS") {
    char sn[32] = {};
    if (get_board_sn(sn) == 0) return safe_file_name(sn);
  }
  return safe_file_name(dev_no);
}

int pack_history_data(const std::string &work, const Accident_dispose_t &rec, TAOS *history, int granularity) {
  const int g = granularity < kMinStep ? kMinStep : granularity > kMaxStep ? kMaxStep : granularity;
  // A negative span reads no history and skips the row loop, which leaves a CSV with only its
  // header.
  const int64_t span = rec.end_time - rec.start_time;
  for (const accident_slot &slot : Accident_data_tab) {
    if (!slot.present) continue;
    std::string header = "collectTime";
    std::vector<std::vector<std::optional<double>>> series;
    series.reserve(slot.tags.size());
    for (const Accident_data_info &t : slot.tags) {
      // Each series has one entry per second whatever the step is, so the row loop can use the
      // offset directly as an index.
      series.push_back(span >= 0 ? second_series(history, t.tabname, rec.start_time, rec.end_time)
                                 : std::vector<std::optional<double>>{});
      header += ",";
      header += t.tagname;
    }
    const std::string path = work + "/" + csv_name(slot.dev_no) + ".csv";
    file_ptr f(std::fopen(path.c_str(), "w"));
    if (!f) {
      EMS_LOG(LOG_ERR, "<pack_history_data>:Failed to create csv file %s: %s", path.c_str(), std::strerror(errno));
      // One file that cannot be created costs only that device; the others are still written.
      continue;
    }
    header += "\n";
    std::fputs(header.c_str(), f.get());
    std::string line;
    char cell[64];
    // With a span of 65 and a step of 30 the rows fall at 0, 30 and 60, so the end gets its own
    // row only when the step divides the span. The offset never exceeds span, the last index of a
    // series.
    for (int64_t off = 0; off <= span; off += g) {
      line = local_text(rec.start_time + off);
      for (const auto &s : series) {
        const std::optional<double> &v = s[static_cast<std::size_t>(off)];
        if (v) {
          std::snprintf(cell, sizeof cell, ",%.5f", *v);
          line += cell;
        } else {
          // Keeps the column in place, so later cells still line up with the header.
          line += ",NULL";
        }
      }
      line += "\n";
      std::fputs(line.c_str(), f.get());
    }
    if (std::fflush(f.get()) != 0)
      EMS_LOG(LOG_ERR, "<pack_history_data>:Failed to create csv file %s: %s", path.c_str(), std::strerror(errno));
  }
  return 0;
}

}  // namespace

int accident_data_list_init(vantor_bridge_t *root) {
  Accident_data_tab.clear();
  if (root == nullptr) {
    EMS_LOG(LOG_ERR, "<accident_data_list_init>:get_vantor_bridge_var failed");
    return -1;
  }
  for (std::size_t c = 0; c < root->channels.size(); ++c) {
    const channel_t *chan = root->channels[c];
    if (chan == nullptr) continue;
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      // Added before the null check, so a missing device still takes an empty slot, whereas a
      // missing channel adds none. The reference holds only until the next emplace_back.
      accident_slot &slot = Accident_data_tab.emplace_back();
      const device_t *dev = chan->devs[d];
      if (dev == nullptr) continue;
      slot.present = true;
      slot.dev_no = dev->no;
      // These three loops fix the column order of the CSV: read-write tags, read-only tags, then
      // system information.
      for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) add_historised(slot, dev->rw_tags[i]);
      for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) add_historised(slot, dev->ro_tags[i]);
      for (std::size_t i = 0; i < dev->sys_info_tags.size(); ++i) add_historised(slot, dev->sys_info_tags[i]);
    }
  }
  return 0;
}

void accident_data_list_free(void) { Accident_data_tab.clear(); }

std::string accident_dir(const std::string &disk) { return disk + "/accident"; }

// Depends only on the time id and the code, so the same path can be rebuilt for deletion after a
// restart: id 5002 and code 7 give "/5002_7.tar.gz" below the accident directory.
std::string accident_package_path(const std::string &disk, const Accident_dispose_t &rec) {
  char name[64];
  std::snprintf(name, sizeof name, "/%ld_%d.tar.gz", static_cast<long>(rec.taos_timeid), rec.code_id);
  return accident_dir(disk) + name;
}

// Runs in the calling thread, which must not hold accident_dispose_rwlock. Any nonzero result
// means failure, and setting the final pack state is left to the caller.
int accident_top_pack(Accident_dispose_t *rec, TAOS *history, const std::string &disk) {
  if (disk.empty() || is_mounted(disk.c_str()) != 0) {
    EMS_LOG(LOG_ERR, "<accident_top_pack>: disk %s not mounted, cannot create accident package", disk.c_str());
    return -1;
  }
  const int granularity = dev_get_dev_tag_int("EMS", "Accident_tgi");
  {
    std::unique_lock lk(accident_dispose_rwlock);
    ++rec->pack_cnt;
    rec->pack = PACK_RUN;
  }
  EMS_LOG(LOG_INFO, "事故:%d, time_id:%ld  Occurence_time:%ld, ", rec->code_id, static_cast<long>(rec->taos_timeid),
          static_cast<long>(rec->Occurrence_time));
  const std::string dir = accident_dir(disk);
  // An existing directory is the normal case after the first package.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    EMS_LOG(LOG_ERR, "<accident_top_pack>:Failed to create accidnet directory: %s", std::strerror(errno));
    return 1;
  }
  const std::string work = dir + "/tmp";
  if (mkdir(work.c_str(), 0755) != 0) {
    struct stat st {};
    // A work directory left by an earlier run is reused after being emptied. lstat does not follow
    // links, so a link in its place is refused and its target is not emptied. errno is tested
    // first because lstat may overwrite it.
    if (errno != EEXIST || lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      EMS_LOG(LOG_ERR, "<accident_top_pack>:Failed to create accident subdirectory: %s", std::strerror(errno));
      return -3;
    }
    clear_dir(work, false);
  }
  if (pack_accident_info(work, *rec, granularity) != 0) {
    clear_dir(work, false);
    return -1;
  }
  pack_history_data(work, *rec, history, granularity);
  const std::string package = accident_package_path(disk, *rec);
  // Passed as separate arguments, so the path needs no quoting. -C makes the archive's names
  // relative to the work directory. After a failure the files stay there until the next packing
  // empties it.
  if (vb::run_argv({"tar", "-czf", package, "-C", work, "."}) != 0) {
    EMS_LOG(LOG_ERR, "<accident_top_pack>:Failed to create tar.gz package");
    return -2;
  }
  char md5[34] = {};
  if (get_file_md5(package.c_str(), md5) != 0) md5[0] = '\0';
  clear_dir(work, true);
  // md5 and cloud change under one lock, because accident_del_api compares and changes them from
  // other threads.
  std::unique_lock lk(accident_dispose_rwlock);
  std::snprintf(rec->md5, sizeof rec->md5, "%s", md5);
  rec->cloud = CLOUD_UP;
  return 0;
}

}  // namespace vb::records
