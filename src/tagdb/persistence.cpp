// Tag persistence: the memory file, its SQLite copy, the links of tags to
// their records and the thread that copies the records to the database.
#include "tagdb/persistence.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/enums.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "tagdb/tag_interface.h"

struct persist_state {
  int fd = -1;
  std::size_t map_size = 0;
  std::string shm_path;
  std::string db_path;
  bool started = false;  // under the layout lock
  std::jthread thread;
};

namespace {

constexpr int kNewCount = 100;
constexpr int kGrowBy = 50;
constexpr std::size_t kHeaderSize = sizeof(shm_tag_header);
constexpr std::size_t kRecordSize = sizeof(shm_tag_info);

// Excludes growth (and links) from updates and database passes.
std::shared_mutex &layout_mu() {
  static std::shared_mutex mu;
  return mu;
}

std::size_t shm_size(int64_t count) { return kHeaderSize + kRecordSize * static_cast<std::size_t>(count); }

shm_tag_info *records(shm_tag_header *h) {
  return reinterpret_cast<shm_tag_info *>(reinterpret_cast<char *>(h) + kHeaderSize);
}

sqlite3 *db_of(data_presistence_info *h) { return static_cast<sqlite3 *>(h->db_info); }

// The words of a record that updates and passes share, each read and
// written whole.
int32_t load_type(shm_tag_info &r) { return std::atomic_ref<int32_t>(r.datatype).load(std::memory_order_relaxed); }
uint64_t load_value(shm_tag_info &r) {
  return std::atomic_ref<uint64_t>(r.tag_cache).load(std::memory_order_relaxed);
}
void store_record(shm_tag_info &r, int32_t type, uint64_t bits) {
  std::atomic_ref<int32_t>(r.datatype).store(type, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(r.tag_cache).store(bits, std::memory_order_relaxed);
}

double bits_to_double(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t double_to_bits(double d) { return std::bit_cast<uint64_t>(d); }

// A double cut toward zero, saturated at the int64 limits; 0 for a NaN.
int64_t cut_toward_zero(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

struct stmt_deleter {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_deleter>;

stmt_ptr prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return stmt_ptr(s);
}

// ---- database -------------------------------------------------------------

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS data_per (ID INTEGER PRIMARY KEY AUTOINCREMENT, status INTEGER NOT NULL DEFAULT 0, "
    "dev_tag_name VARCHAR(96) NOT NULL, tag_cache_int INTEGER, tag_cache_float REAL, datatype INTEGER);";
constexpr char kCreateIndex[] = "CREATE INDEX IF NOT EXISTS dev_tag_index ON data_per (dev_tag_name);";

void make_parent_dir(const std::string &path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec) && !std::filesystem::create_directories(dir, ec))
    PROTO_LOG(LOG_ERR, "mkdir %s failed: %s", dir.c_str(), ec.message().c_str());
}

bool create_schema(sqlite3 *db) {
  char *err = nullptr;
  if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, &err) != SQLITE_OK) {
    PROTO_LOG(LOG_ERR, "craete table failed：%s，error：%s", "data_per", err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  if (sqlite3_exec(db, kCreateIndex, nullptr, nullptr, &err) != SQLITE_OK) {
    PROTO_LOG(LOG_ERR, "create failed：%s，error：%s", "dev_tag_index", err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

// The connection, or NULL: an existing file is opened without being made
// again (and never removed: it may hold the only copy of the values).
sqlite3 *open_database(const std::string &path) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  sqlite3 *db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (exists ? 0 : SQLITE_OPEN_CREATE);
  if (!exists) make_parent_dir(path);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    if (exists)
      PROTO_LOG(LOG_ERR, "Failed to open database: %s", db ? sqlite3_errmsg(db) : "out of memory");
    else
      PROTO_LOG(LOG_ERR, "dbopen failed：%s", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 1000);
  // Also on an existing file, so that one made by hand (or left empty)
  // gets the table instead of failing every pass.
  if (!create_schema(db)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// ---- memory file ----------------------------------------------------------

void unmap(data_presistence_info *h) {
  if (h->shm_info != nullptr && ::munmap(h->shm_info, h->state->map_size) != 0)
    PROTO_LOG(LOG_ERR, "munmap failed: %s", std::strerror(errno));
  h->shm_info = nullptr;
  h->state->map_size = 0;
}

void close_fd(persist_state *s) {
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
}

shm_tag_header *map_fd(int fd, std::size_t size) {
  void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    PROTO_LOG(LOG_ERR, "mmap failed: %s", std::strerror(errno));
    return nullptr;
  }
  return static_cast<shm_tag_header *>(p);
}

// True when the mapped file's own fields agree: its size is header plus
// count records, tags_index is within count, every key holds its
// terminator and every type is 0 or 1.
bool file_is_sound(const shm_tag_header *h, std::size_t size) {
  if (h->count < 0 || shm_size(h->count) != size) return false;
  if (h->tags_index < 0 || h->tags_index > h->count) return false;
  const auto *r = reinterpret_cast<const shm_tag_info *>(reinterpret_cast<const char *>(h) + kHeaderSize);
  for (int32_t i = 0; i < h->count; ++i) {
    if (std::memchr(r[i].dev_tag_name, '\0', sizeof r[i].dev_tag_name) == nullptr) return false;
    if (r[i].datatype != TYPE_TAG_INT && r[i].datatype != TYPE_TAG_FLOAT) return false;
  }
  return true;
}

// The existing memory file when it is a sound regular file of this user
// with no other name, mapped; false when there is none (anything else in its place is removed).
bool reuse_memory(data_presistence_info *h) {
  persist_state *s = h->state;
  const char *path = s->shm_path.c_str();
  const int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    PROTO_LOG(LOG_WARNING, "memory file %s not usable (%s): discarded", path, std::strerror(errno));
    ::unlink(path);  // a link, socket or foreign file; a failure shows when the new file is made
    return false;
  }
  struct stat st {};
  // A second name (a planted hard link) would have us write into another file.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
  if (!ok) PROTO_LOG(LOG_WARNING, "memory file %s is not a regular file of this user alone: discarded", path);
  shm_tag_header *m = nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (ok && (st.st_size < static_cast<off_t>(kHeaderSize) || (m = map_fd(fd, size)) == nullptr ||
             !file_is_sound(m, size))) {
    PROTO_LOG(LOG_WARNING, "memory file %s is damaged (%lld bytes): discarded", path,
              static_cast<long long>(st.st_size));
    ok = false;
  }
  if (!ok) {
    if (m != nullptr) ::munmap(m, size);
    ::close(fd);
    ::unlink(path);
    return false;
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    PROTO_LOG(LOG_WARNING, "chmod %s failed: %s", path, std::strerror(errno));
  s->fd = fd;
  s->map_size = size;
  h->shm_info = m;
  PROTO_LOG(LOG_NOTICE, "create_shm_memory: count:%d, tags_index:%d", m->count, m->tags_index);
  return true;
}

// A new empty memory file of 100 records, mapped; false on failure.
bool create_memory(data_presistence_info *h) {
  persist_state *s = h->state;
  const char *path = s->shm_path.c_str();
  make_parent_dir(s->shm_path);
  const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    PROTO_LOG(LOG_ERR, "open shm failed: %s", std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);  // whatever the umask
  const std::size_t size = shm_size(kNewCount);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    PROTO_LOG(LOG_ERR, "ftruncate failed: %s", std::strerror(errno));
    ::close(fd);
    ::unlink(path);
    return false;
  }
  shm_tag_header *m = map_fd(fd, size);
  if (m == nullptr) {
    ::close(fd);
    ::unlink(path);
    return false;
  }
  std::memset(m, 0, size);
  m->count = kNewCount;
  s->fd = fd;
  s->map_size = size;
  h->shm_info = m;
  PROTO_LOG(LOG_NOTICE, "create_shm_memory: count:%d, tags_index:%d", m->count, m->tags_index);
  return true;
}

// Grows the memory file to n records; false (the file as it was) on failure.
// The layout lock is held exclusively.
bool grow_memory(data_presistence_info *h, int32_t n) {
  persist_state *s = h->state;
  const std::size_t old_size = s->map_size;
  const std::size_t size = shm_size(n);
  if (::ftruncate(s->fd, static_cast<off_t>(size)) != 0) {
    PROTO_LOG(LOG_ERR, "ftruncate failed: %s", std::strerror(errno));
    return false;
  }
  void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
  if (p == MAP_FAILED) {
    PROTO_LOG(LOG_ERR, "mmap failed after expand: %s", std::strerror(errno));
    if (::ftruncate(s->fd, static_cast<off_t>(old_size)) != 0)
      PROTO_LOG(LOG_ERR, "ftruncate failed: %s", std::strerror(errno));
    return false;
  }
  if (::munmap(h->shm_info, old_size) != 0) PROTO_LOG(LOG_ERR, "munmap failed: %s", std::strerror(errno));
  auto *m = static_cast<shm_tag_header *>(p);
  std::memset(reinterpret_cast<char *>(m) + old_size, 0, size - old_size);
  m->count = n;
  h->shm_info = m;
  s->map_size = size;
  shm_tag_info *r = records(m);
  for (int32_t i = 0; i < m->tags_index; ++i)
    if (r[i].tag_cache_p != nullptr) r[i].tag_cache_p->shm_tag_p = &r[i];
  PROTO_LOG(LOG_WARNING, "Shared memory expanded, new count: %d, tags_index: %d", m->count, m->tags_index);
  return true;
}

// Room for one more record; false when there is none.
bool make_room(data_presistence_info *h) {
  shm_tag_header *m = h->shm_info;
  if (m->tags_index < m->count) return true;
  if (m->count <= INT32_MAX - kGrowBy) grow_memory(h, m->count + kGrowBy);
  m = h->shm_info;
  if (m->tags_index >= m->count) {
    PROTO_LOG(LOG_ERR, "tags_index(%d) >= count(%d) after expand!", m->tags_index, m->count);
    return false;
  }
  return true;
}

// Fills a new memory file from the database.
void restore_from_database(data_presistence_info *h) {
  sqlite3 *db = db_of(h);
  if (h->shm_info == nullptr || db == nullptr) {
    PROTO_LOG(LOG_ERR, "[RESTORE] Invalid parameters (shm or db is NULL)");
    return;
  }
  stmt_ptr q = prepare(db, "SELECT status, dev_tag_name, tag_cache_int, tag_cache_float, datatype FROM data_per;");
  if (!q) {
    PROTO_LOG(LOG_ERR, "[RESTORE] Prepare failed: %s", sqlite3_errmsg(db));
    return;
  }
  h->shm_info->tags_index = 0;
  int restored = 0;
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(q.get(), 1));
    const int type = sqlite3_column_int(q.get(), 4);
    if (key == nullptr || (type != TYPE_TAG_INT && type != TYPE_TAG_FLOAT)) {
      PROTO_LOG(LOG_ERR, "[RESTORE] row of %s skipped: data type %d", key ? key : "(null)", type);
      continue;
    }
    if (!make_room(h)) break;
    shm_tag_header *m = h->shm_info;
    shm_tag_info &r = records(m)[m->tags_index];
    std::memset(&r, 0, sizeof r);
    r.status = sqlite3_column_int(q.get(), 0);
    std::snprintf(r.dev_tag_name, sizeof r.dev_tag_name, "%s", key);
    r.datatype = type;
    r.tag_cache = type != TYPE_TAG_INT ? double_to_bits(sqlite3_column_double(q.get(), 3))
                                       : static_cast<uint64_t>(sqlite3_column_int64(q.get(), 2));
    PROTO_LOG(LOG_INFO, "[RESTORE] Restored tag %s at index %d", r.dev_tag_name, m->tags_index);
    ++m->tags_index;
    ++restored;
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) PROTO_LOG(LOG_ERR, "[RESTORE] Query error: %s", sqlite3_errmsg(db));
  PROTO_LOG(LOG_INFO, "[RESTORE] Finished restore, total tags restored: %d", restored);
}

// ---- database pass ---------------------------------------------------------

void bind_value(sqlite3_stmt *s, int int_col, int type, uint64_t bits) {
  if (type == TYPE_TAG_INT) {
    sqlite3_bind_int64(s, int_col, static_cast<sqlite3_int64>(bits));
    sqlite3_bind_null(s, int_col + 1);
  } else {
    sqlite3_bind_null(s, int_col);
    sqlite3_bind_double(s, int_col + 1, bits_to_double(bits));
  }
}

// The pass proper; the layout lock is held shared.
int db_pass_locked(data_presistence_info *h) {
  sqlite3 *db = db_of(h);
  if (db == nullptr || h->shm_info == nullptr) return -1;
  static const char *const kSql[3] = {
      "SELECT tag_cache_int, tag_cache_float, datatype FROM data_per WHERE dev_tag_name = ?;",
      "UPDATE data_per SET status = ?, tag_cache_int = ?, tag_cache_float = ?, datatype = ? WHERE dev_tag_name = ?;",
      "INSERT INTO data_per (status, dev_tag_name, tag_cache_int, tag_cache_float, datatype) VALUES (?, ?, ?, ?, ?);"};
  stmt_ptr st[3];
  for (int i = 0; i < 3; ++i) {
    st[i] = prepare(db, kSql[i]);
    if (!st[i]) {
      PROTO_LOG(LOG_ERR, "Prepare failed[%d]: %s", i, sqlite3_errmsg(db));
      return -1;
    }
  }
  sqlite3_stmt *sel = st[0].get(), *upd = st[1].get(), *ins = st[2].get();
  shm_tag_header *m = h->shm_info;
  shm_tag_info *rec = records(m);
  int written = 0;
  for (int32_t i = 0; i < m->tags_index; ++i) {
    shm_tag_info &r = rec[i];
    const int32_t type = load_type(r) == TYPE_TAG_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT;
    const uint64_t bits = load_value(r);
    const int status = std::atomic_ref<int32_t>(r.status).load(std::memory_order_relaxed);
    sqlite3_reset(sel);
    sqlite3_bind_text(sel, 1, r.dev_tag_name, -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(sel);
    if (rc == SQLITE_ROW) {
      // Stale: the value differs in the column of its type, or the row holds
      // another type or no value there (so a change of type is written even
      // when the value compares equal).
      const int col = type == TYPE_TAG_INT ? 0 : 1;
      bool stale = sqlite3_column_type(sel, col) == SQLITE_NULL || sqlite3_column_int(sel, 2) != type;
      if (!stale)
        stale = type == TYPE_TAG_INT ? sqlite3_column_int64(sel, 0) != static_cast<sqlite3_int64>(bits)
                                     : !(sqlite3_column_double(sel, 1) == bits_to_double(bits));
      if (!stale) continue;
      sqlite3_reset(upd);
      sqlite3_bind_int(upd, 1, status);
      bind_value(upd, 2, type, bits);
      sqlite3_bind_int(upd, 4, type);
      sqlite3_bind_text(upd, 5, r.dev_tag_name, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(upd) != SQLITE_DONE) {
        PROTO_LOG(LOG_ERR, "Update failed: %s", sqlite3_errmsg(db));
      } else {
        PROTO_LOG(LOG_DEBUG, "Updated: %s", r.dev_tag_name);
        ++written;
      }
    } else if (rc == SQLITE_DONE) {
      sqlite3_reset(ins);
      sqlite3_bind_int(ins, 1, status);
      sqlite3_bind_text(ins, 2, r.dev_tag_name, -1, SQLITE_TRANSIENT);
      bind_value(ins, 3, type, bits);
      sqlite3_bind_int(ins, 5, type);
      if (sqlite3_step(ins) != SQLITE_DONE)
        PROTO_LOG(LOG_ERR, "Insert failed: %s", sqlite3_errmsg(db));
      else
        ++written;
    } else {
      PROTO_LOG(LOG_ERR, "Select failed: %s", sqlite3_errmsg(db));
    }
  }
  return written;
}

void *on_change(void *, tag_t *tag) {
  updata_data_persistence(tag);
  return nullptr;
}

bool persisted_device(const char *no) {
  if (std::strcmp(no, "EMS") == 0) return true;
  return std::strncmp(no, "LC", 2) == 0 && std::strchr(no, '.') == nullptr;
}

}  // namespace

data_presistence_info *new_data_presistence(const char *name, int update_interval) {
  if (name == nullptr || update_interval <= 0) {
    PROTO_LOG(LOG_ERR, "Invalid parameters: shm_name or update_interval");
    return nullptr;
  }
  PROTO_LOG(LOG_INFO, "[STARTUP] Starting data persistence module, name=%s, interval=%d", name, update_interval);
  auto state = std::make_unique<persist_state>();
  auto h = std::make_unique<data_presistence_info>(data_presistence_info{});
  h->db_update_interval = update_interval;
  state->shm_path = vb_path(std::string("/dev/shm/") + name);
  state->db_path = vb_path(std::string("/app/database/") + name + ".db");
  h->state = state.release();
  h->db_info = open_database(h->state->db_path);
  {
    std::unique_lock lk(layout_mu());
    if (!reuse_memory(h.get()) && create_memory(h.get())) restore_from_database(h.get());
    if (h->shm_info != nullptr) {
      h->shm_info->fd = h->state->fd;
      shm_tag_info *r = records(h->shm_info);
      for (int32_t i = 0; i < h->shm_info->count; ++i) r[i].tag_cache_p = nullptr;
    }
  }
  h->init_flag = 1;
  return h.release();
}

int data_presistence_start(data_presistence_info *handle, const char *thread_name) {
  if (handle == nullptr) return -1;
  std::unique_lock lk(layout_mu());
  persist_state *s = handle->state;
  if (s->started) return 0;
  try {
    s->thread = std::jthread([handle](std::stop_token stop) {
      for (;;) {
        int64_t wait_ms = 1000;
        if (handle->db_info != nullptr && handle->shm_info != nullptr && handle->init_flag != 0) {
          vb::tagdb::persistence_db_pass(handle);
          EMS_LOG(LOG_NOTICE, "updata_sql_database data_presistence_db");
          wait_ms = static_cast<int64_t>(handle->db_update_interval) * 1000;
        }
        if (!vb::clock().sleep_ms(wait_ms, stop)) return;
      }
    });
  } catch (const std::system_error &e) {
    PROTO_LOG(LOG_ERR, "data_presistence_start: thread not started: %s", e.what());
    return e.code().value() != 0 ? e.code().value() : -1;
  }
  if (thread_name != nullptr) {
    char n[16];
    std::snprintf(n, sizeof n, "%s", thread_name);
    pthread_setname_np(s->thread.native_handle(), n);
  }
  s->started = true;
  return 0;
}

void get_last_data_from_data_presistence(data_presistence_info *handle, tag_t *tag) {
  if (handle == nullptr || tag == nullptr) return;
  std::unique_lock lk(layout_mu());
  if (handle->state->started) {
    PROTO_LOG(LOG_ERR, "[TAG] link of %s refused: persistence thread already started", tag->dev_tag_name);
    return;
  }
  if (handle->shm_info == nullptr) {
    PROTO_LOG(LOG_ERR, "[TAG] Shared memory pointer is null in get_last_data_from_data_presistence");
    return;
  }
  if (!make_room(handle)) return;
  shm_tag_header *m = handle->shm_info;
  shm_tag_info *rec = records(m);
  for (int32_t i = 0; i < m->tags_index; ++i) {
    shm_tag_info &r = rec[i];
    if (std::strncmp(r.dev_tag_name, tag->dev_tag_name, sizeof r.dev_tag_name) != 0) continue;
    tag->shm_tag_p = &r;
    r.tag_cache_p = tag;
    r.status = 1;
    const int saved = r.datatype;
    const int current = tag->data_type == TYPE_TAG_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT;
    if (saved == current) {
      tag->read_cache.set_int(static_cast<int64_t>(r.tag_cache));
    } else {
      PROTO_LOG(LOG_WARNING, "[TAG] Type mismatch restoring tag %s: saved=%d, current=%d", tag->dev_tag_name, saved,
                tag->data_type);
      if (saved == TYPE_TAG_INT)
        tag->read_cache.set_float(static_cast<double>(static_cast<int64_t>(r.tag_cache)));
      else
        tag->read_cache.set_int(cut_toward_zero(bits_to_double(r.tag_cache)));
    }
    PROTO_LOG(LOG_INFO, "[TAG] Found tag %s at index %d", tag->dev_tag_name, i);
    return;
  }
  shm_tag_info &r = rec[m->tags_index];
  std::memset(&r, 0, sizeof r);
  r.status = 1;
  std::snprintf(r.dev_tag_name, sizeof r.dev_tag_name, "%s", tag->dev_tag_name);
  r.datatype = tag->data_type == TYPE_TAG_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT;
  r.tag_cache = static_cast<uint64_t>(tag->read_cache.to_int());
  r.tag_cache_p = tag;
  tag->shm_tag_p = &r;
  PROTO_LOG(LOG_INFO, "[TAG] Added new tag %s at index %d, %p", tag->dev_tag_name, m->tags_index,
            static_cast<void *>(&r));
  ++m->tags_index;
}

void updata_data_persistence(tag_t *tag) {
  if (tag == nullptr) return;
  std::shared_lock lk(layout_mu());
  shm_tag_info *r = tag->shm_tag_p;
  if (r == nullptr) {
    EMS_LOG(LOG_ERR, "tag[%s] shm_tag_p is null", tag->dev_tag_name);
    return;
  }
  store_record(*r, tag->data_type == TYPE_TAG_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT,
               static_cast<uint64_t>(tag->read_cache.to_int()));
}

namespace vb::tagdb {

void free_data_presistence(data_presistence_info *handle) {
  if (handle == nullptr) return;
  persist_state *s = handle->state;
  if (s->thread.joinable()) {
    s->thread.request_stop();
    s->thread.join();
  }
  {
    std::unique_lock lk(layout_mu());
    unmap(handle);
    close_fd(s);
  }
  sqlite3_close(db_of(handle));
  std::unique_ptr<persist_state> own_state(s);
  std::unique_ptr<data_presistence_info> own_handle(handle);
}

int persistence_db_pass(data_presistence_info *handle) {
  if (handle == nullptr) return -1;
  std::shared_lock lk(layout_mu());
  return db_pass_locked(handle);
}

void persistence_link_published_tag(vantor_bridge_t *var, device_t *dev, tag_t *tag, bool update_on_change) {
  if (var == nullptr || var->gv == nullptr || dev == nullptr || tag == nullptr) return;
  if (tag->history_type != HISTORY_TYPE_BOTH || !persisted_device(dev->no)) return;
  if (tag->shm_tag_p != nullptr) return;  // linked already
  get_last_data_from_data_presistence(var->gv, tag);
  if (update_on_change && tag->shm_tag_p != nullptr) register_data_collect_cb_by_tag(var, tag, on_change, nullptr);
}

void persistence_link_published_tag(vantor_bridge_t *var, device_t *dev, tag_t *tag) {
  persistence_link_published_tag(var, dev, tag, var != nullptr && var->ua_server_param == nullptr);
}

}  // namespace vb::tagdb
