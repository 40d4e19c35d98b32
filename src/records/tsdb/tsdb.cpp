/*
 * Serves a TDengine-style client interface from local SQLite files, one file per database in a
 * single directory. SQL text given to taos_query is recognised by regular expressions, rewritten
 * into SQLite's dialect and run, and its rows are copied into a result that the fetch calls then
 * walk. The functions in vb::tsdb work on the same handle without that rewriting: they bind values
 * to prepared statements and return typed rows. A handle needs a current database, chosen at
 * connect, by USE or by taos_select_db, before it can read or write tables. Its mutex serialises
 * the calls that run statements on it.
 */
#include "records/tsdb/tsdb.h"

#include <algorithm>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "common/string_hash.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

// Both bookkeeping tables begin with "tsdb_", the prefix that the SHOW TABLES rewrite filters out;
// a new one has to keep it to stay out of that list.
constexpr const char *kStables = "tsdb_stables";    // name, columns, tags
constexpr const char *kChildren = "tsdb_children";  // name, stable, tags
// How long SQLite goes on trying for a lock that another connection holds before the statement
// fails as busy.
constexpr int kBusyMs = 5000;

std::mutex dir_mu;
std::string dir_setting;  // guarded by dir_mu; empty: the default

// A failed connect leaves no handle or result to carry its message, so it is kept here for
// taos_errno(nullptr) and taos_errstr(nullptr). They have to be called on the thread that tried to
// connect.
thread_local std::string connect_error;

// One cell of a result, kept in its field's type: a number in num, a text
// in text.
struct Cell {
  // Cleared by run for a value that is not NULL; taos_fetch_row turns a cell left null into a null
  // pointer.
  bool null = true;
  // taos_fetch_row hands out the address of num whatever the field's type is. That works because
  // the members of a union start at one address and run writes the member that matches the type.
  union {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float f;
    double d;
  } num{};
  std::string text;
};

// The bytes of a cell of a field of type t.
int cell_bytes(int8_t t) {
  // Text does not come through here: its field size is set in run and its length is taken from the
  // string. The default covers the 8-byte types, BIGINT, TIMESTAMP and DOUBLE.
  switch (t) {
    case TSDB_DATA_TYPE_BOOL:
    case TSDB_DATA_TYPE_TINYINT: return 1;
    case TSDB_DATA_TYPE_SMALLINT: return 2;
    case TSDB_DATA_TYPE_INT:
    case TSDB_DATA_TYPE_FLOAT: return 4;
    default: return 8;
  }
}

int64_t now_ms() {
  // The system clock and not a steady one, because the number replaces "now" in SQL and is
  // compared with stored times since the epoch.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast matters: tolower is undefined for a negative char, which a byte of UTF-8 text can be.
  for (char &c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Table names cannot be bound as parameters and database names become file names, so both are
// pasted into text. This check keeps quotes, blanks, dots and slashes out of them and limits them
// to 1 to 64 bytes.
bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// The server's column types as the result reports them.
int8_t field_type(const char *decl, int storage) {
  // A declared type is matched by its beginning, so a length behind it does not matter:
  // "NCHAR(20)" gives NCHAR, while "VARCHAR(64)" matches none of the prefixes and ends at the
  // VARCHAR fallback.
  if (decl != nullptr) {
    const std::string t = lower(decl);
    if (t.rfind("timestamp", 0) == 0) return TSDB_DATA_TYPE_TIMESTAMP;
    if (t.rfind("tinyint", 0) == 0) return TSDB_DATA_TYPE_TINYINT;
    if (t.rfind("smallint", 0) == 0) return TSDB_DATA_TYPE_SMALLINT;
    if (t.rfind("bigint", 0) == 0) return TSDB_DATA_TYPE_BIGINT;
    if (t.rfind("int", 0) == 0) return TSDB_DATA_TYPE_INT;
    if (t.rfind("bool", 0) == 0) return TSDB_DATA_TYPE_BOOL;
    if (t.rfind("float", 0) == 0) return TSDB_DATA_TYPE_FLOAT;
    if (t.rfind("double", 0) == 0) return TSDB_DATA_TYPE_DOUBLE;
    if (t.rfind("nchar", 0) == 0) return TSDB_DATA_TYPE_NCHAR;
    if (!t.empty()) return TSDB_DATA_TYPE_VARCHAR;
  }
  // An expression has no declared type, so the storage class of its value decides: COUNT(*) yields
  // an integer and becomes BIGINT. A NULL tells nothing about the type and is given BIGINT as
  // well.
  switch (storage) {
    case SQLITE_INTEGER: return TSDB_DATA_TYPE_BIGINT;
    case SQLITE_FLOAT: return TSDB_DATA_TYPE_DOUBLE;
    case SQLITE_NULL: return TSDB_DATA_TYPE_BIGINT;
    default: return TSDB_DATA_TYPE_VARCHAR;
  }
}

struct stmt_deleter {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_deleter>;

// LAST(x, ts): x of the row with the greatest ts (NULL x skipped).
struct LastState {
  // SQLite supplies this memory filled with zeros and runs no constructor, so the start value of
  // each member has to be the one that all-zero bytes give.
  bool have = false;
  int64_t ts = 0;
  // A duplicate owned by the state, since an argument of the step function is valid only during
  // that call. last_step frees it when a later row wins, last_final at the end.
  sqlite3_value *value = nullptr;
};
void last_step(sqlite3_context *ctx, int, sqlite3_value **argv) {
  auto *st = static_cast<LastState *>(sqlite3_aggregate_context(ctx, sizeof(LastState)));
  // The state is null when memory ran out. NULL values are skipped before their time is looked at,
  // so the rows (5, 100), (NULL, 200), (7, 100) give 7: the NULL never counts, and on equal times
  // the row stepped later replaces the earlier one.
  if (st == nullptr || sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const int64_t ts = sqlite3_value_int64(argv[1]);
  if (st->have && ts < st->ts) return;
  sqlite3_value_free(st->value);
  st->value = sqlite3_value_dup(argv[0]);
  st->ts = ts;
  st->have = true;
}
void last_final(sqlite3_context *ctx) {
  // A size of 0 asks for existing state without allocating any, so a group whose step function
  // never ran arrives here as null and yields NULL.
  auto *st = static_cast<LastState *>(sqlite3_aggregate_context(ctx, 0));
  if (st == nullptr || st->value == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLite copies the value into the result, which is why the duplicate can be freed directly
  // afterwards.
  sqlite3_result_value(ctx, st->value);
  sqlite3_value_free(st->value);
  st->value = nullptr;
}

}  // namespace

// The outcome of one statement, holding copies of its rows, so it stays readable while the
// connection runs other statements. A code of 0 means success; otherwise error says why and
// taos_fetch_row returns no row.
struct tsdb_result {
  int code = 0;
  std::string error;
  std::vector<TAOS_FIELD> fields;
  std::vector<std::vector<Cell>> rows;
  // Index of the row the next taos_fetch_row returns; it only moves forward, so a result is read
  // once.
  std::size_t next = 0;
  // Pointers to the cells of the row fetched last, and below their lengths. Each fetch refills
  // both, so a caller must not keep the array across fetches.
  std::vector<void *> row_ptrs;
  std::vector<int> lengths;
  int affected = 0;
};

// A connection handle. The entry points that run statements lock mu, and the helpers they call
// expect it to be held; the mutex is not recursive, so a helper must not lock it again.
struct tsdb_conn {
  std::mutex mu;
  std::string dir;
  std::string db;  // the current database, "" none
  sqlite3 *sql = nullptr;
  // The appends' statements of sql, kept between batches: a table's
  // INSERT (prepared once, its time column checked once) and the
  // savepoint around a table's rows when there are several. SQLite
  // prepares a statement again by itself when the schema changed; one
  // whose table went is dropped.
  struct Insert {
    stmt_ptr st;
    // The number of values the INSERT was prepared for; insert_of prepares a new one when rows of
    // another width arrive.
    std::size_t columns = 0;
  };
  // Found by the caller's view of the name: finding one copies no name.
  std::unordered_map<std::string, Insert, vb::string_hash, std::equal_to<>> inserts;
  stmt_ptr savepoint, release, rollback;
  // Prepared statements belong to one SQLite connection. If they outlived a switch of database,
  // sqlite3_close_v2 would keep the old connection alive beneath them and appends would go on into
  // the previous file.
  void forget_statements() {
    inserts.clear();
    savepoint.reset();
    release.reset();
    rollback.reset();
  }
  ~tsdb_conn() {
    forget_statements();
    if (sql != nullptr) sqlite3_close_v2(sql);
  }
};

namespace {

// Hands r back so that a caller can record the error and return in one expression; r still belongs
// to whoever held it.
TAOS_RES *fail(TAOS_RES *r, int code, std::string why) {
  r->code = code;
  r->error = std::move(why);
  return r;
}

// Opens the file of database name on the handle; only CREATE DATABASE
// (create) makes a missing one.
bool open_db(tsdb_conn *c, const std::string &name, std::string &why, bool create = false) {
  if (!is_name(name)) {
    why = "invalid database name '" + name + "'";
    return false;
  }
  // Lower case makes database names case-insensitive on a file system that is not: "Hist" and
  // "hist" both open hist.db.
  const std::string file = c->dir + "/" + lower(name) + ".db";
  const bool exists = access(file.c_str(), F_OK) == 0;
  if (!create && !exists) {
    why = "Database not exist: " + name;
    return false;
  }
  sqlite3 *db = nullptr;
  // CREATE is passed in both cases; the test above is what keeps USE and connect from making a
  // file. FULLMUTEX has SQLite serialise use of the connection itself.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    why = "cannot open " + file + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // SQLite usually returns a handle even when opening failed, to carry the message, so it has to
    // be closed here too; closing a null one does nothing.
    sqlite3_close_v2(db);
    return false;
  }
  // Set before the setup runs, because another connection may hold the file's lock at that moment
  // as well.
  sqlite3_busy_timeout(db, kBusyMs);
  char *err = nullptr;
  // A new file gets small pages: a commit of the history writes every
  // table's newest page whole, one or two rows of which are new, so the
  // page size is what a second's commit writes to the journal and the
  // checkpoint copies, per recorded tag. A file of another page size
  // keeps its own (SQLite reads any). The journal is copied back into the
  // file once it holds 8,192 pages, not SQLite's 1,000: a second of 1,000
  // recorded tags already fills 1,000, so each commit was followed by a
  // checkpoint and its sync, and each tag's page went to the disk twice a
  // second; now the checkpoint writes a page once for several commits
  // (the journal file stays at about 8 MiB of 1 KiB pages). Every commit
  // is still synced to the journal. A connection caches 256 KiB of pages,
  // not SQLite's 2 MB: a second's commit touches the newest page of every
  // recorded table and the pages above it, which for a thousand tags of
  // a day's history is more than 2 MB, so the larger cache held pages
  // that the next second's pass had to read again all the same (from the
  // journal or the system's cache of the file), and a history read scans
  // pages once.
  const std::string setup = std::string(exists ? "" : "PRAGMA page_size=1024;") +
                            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=8192;"
                            "PRAGMA cache_size=-256;" +
                            "CREATE TABLE IF NOT EXISTS " + kStables +
                            " (name TEXT PRIMARY KEY COLLATE NOCASE, columns TEXT, tags TEXT);" +
                            "CREATE TABLE IF NOT EXISTS " + kChildren +
                            " (name TEXT PRIMARY KEY COLLATE NOCASE, stable TEXT COLLATE NOCASE, tags TEXT);";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    why = "cannot prepare " + file + ": " + (err != nullptr ? err : "unknown");
    sqlite3_free(err);
    sqlite3_close_v2(db);
    return false;
  }
  // SQL functions are registered per connection and not stored in the file, so each open has to do
  // this again before a rewritten LAST() can run.
  sqlite3_create_function(db, "tsdb_last", 2, SQLITE_UTF8, nullptr, nullptr, last_step, last_final);
  // The previous connection is given up only now that the new one is fully set up. A USE that
  // fails therefore leaves the handle on the database it had.
  c->forget_statements();
  if (c->sql != nullptr) sqlite3_close_v2(c->sql);
  c->sql = db;
  c->db = lower(name);
  return true;
}

// Runs one SQLite statement into r (rows copied).
void run(sqlite3 *db, const std::string &sql, TAOS_RES *r) {
  sqlite3_stmt *raw = nullptr;
  const char *tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, &tail) != SQLITE_OK) {
    fail(r, sqlite3_errcode(db), sqlite3_errmsg(db));
    sqlite3_finalize(raw);
    return;
  }
  stmt_ptr st(raw);
  // Text holding nothing but blanks or a comment prepares without an error and yields no
  // statement.
  if (!st) {
    fail(r, SQLITE_MISUSE, "empty statement");
    return;
  }
  while (tail != nullptr && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  // Checked before the first step, so nothing is carried out when the text is refused: "SELECT 1;
  // SELECT 2" is rejected as a whole, while "SELECT 1; " passes because only blanks and semicolons
  // follow.
  if (tail != nullptr && *tail != '\0') {
    fail(r, SQLITE_MISUSE, "one statement at a time");
    return;
  }
  const int n = sqlite3_column_count(raw);
  // The fields, typed by the columns' declared types or, for expressions,
  // by what the first row holds (no row: as for NULL).
  auto type_fields = [&](bool on_row) {
    for (int i = 0; i < n; ++i) {
      TAOS_FIELD f{};
      snprintf(f.name, sizeof f.name, "%s", sqlite3_column_name(raw, i));
      f.type = field_type(sqlite3_column_decltype(raw, i), on_row ? sqlite3_column_type(raw, i) : SQLITE_NULL);
      // Text gets one fixed size whatever length was declared; the real length of a value comes
      // from taos_fetch_lengths after its row is fetched.
      f.bytes = f.type == TSDB_DATA_TYPE_VARCHAR || f.type == TSDB_DATA_TYPE_NCHAR ? 65535 : cell_bytes(f.type);
      r->fields.push_back(f);
    }
  };
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    // An expression can be typed only while a row is current, so this waits for the first one. The
    // types then hold for the later rows too, whatever those contain.
    if (r->fields.empty()) type_fields(true);
    std::vector<Cell> row(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Cell &c = row[static_cast<std::size_t>(i)];
      if (sqlite3_column_type(raw, i) == SQLITE_NULL) continue;
      c.null = false;
      // The value is stored in the union member of the field's type and not of its own storage
      // class, because the reader goes by the field.
      switch (r->fields[static_cast<std::size_t>(i)].type) {
        case TSDB_DATA_TYPE_BOOL:
        case TSDB_DATA_TYPE_TINYINT: c.num.i8 = static_cast<int8_t>(sqlite3_column_int64(raw, i)); break;
        case TSDB_DATA_TYPE_SMALLINT: c.num.i16 = static_cast<int16_t>(sqlite3_column_int64(raw, i)); break;
        case TSDB_DATA_TYPE_INT: c.num.i32 = static_cast<int32_t>(sqlite3_column_int64(raw, i)); break;
        case TSDB_DATA_TYPE_FLOAT: c.num.f = static_cast<float>(sqlite3_column_double(raw, i)); break;
        case TSDB_DATA_TYPE_DOUBLE: c.num.d = sqlite3_column_double(raw, i); break;
        case TSDB_DATA_TYPE_VARCHAR:
        case TSDB_DATA_TYPE_NCHAR: {
          // Asking for the text may convert the value to UTF-8, so its byte count is read
          // afterwards. The count is used instead of a terminator, which keeps zero bytes inside
          // the text.
          const unsigned char *t = sqlite3_column_text(raw, i);
          if (t != nullptr)
            c.text.assign(reinterpret_cast<const char *>(t), static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
          break;
        }
        // BIGINT and TIMESTAMP: a time is passed on as the plain integer that was stored.
        default: c.num.i64 = sqlite3_column_int64(raw, i); break;
      }
    }
    r->rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    fail(r, sqlite3_errcode(db), sqlite3_errmsg(db));
    // Rows read before the error are dropped, so that part of a result cannot pass for the whole.
    r->rows.clear();
    return;
  }
  // A query without rows still reports its columns. A statement that has none, such as an INSERT,
  // leaves the list empty.
  if (r->fields.empty()) type_fields(false);
  r->affected = sqlite3_changes(db);
}

std::string quoted(std::string_view s) {
  // SQL writes a quote inside a string as two, so it's becomes 'it''s'.
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') o += '\'';
    o += c;
  }
  return o + "'";
}

// Line breaks and tabs outside quotes become spaces.
std::string one_line(std::string sql) {
  // Holds the quote character that opened the current string, or 0 outside one. A doubled quote
  // closes and reopens the string at once, so it needs no case of its own. The step is needed
  // because "." in the statement patterns does not match a line break, and a definition spread
  // over lines would not be recognised.
  char quote = 0;
  for (char &c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  return sql;
}

// "now" and "now()" outside quotes become the time in ms.
std::string with_now(const std::string &sql) {
  std::string o;
  // Read once, so that several uses of now in a statement mean the same instant.
  const std::string ms = std::to_string(now_ms());
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const std::size_t end = sql.find(c, i + 1);
      // A string that is never closed is copied up to the end of the statement and left for SQLite
      // to reject.
      const std::size_t stop = end == std::string::npos ? sql.size() : end + 1;
      o.append(sql, i, stop - i);
      i = stop;
      continue;
    }
    // Only a whole word counts: "snow" fails this test, and "nowhere" fails the one on the
    // character behind it.
    const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
    if (word_start && i + 3 <= sql.size() && lower(sql.substr(i, 3)) == "now" &&
        (i + 3 == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[i + 3])) || sql[i + 3] == '_'))) {
      std::size_t j = i + 3;
      std::size_t k = j;
      while (k < sql.size() && sql[k] == ' ') ++k;
      // k looks past blanks for the parentheses, and j moves only when they are found. At time
      // 5000, "now () - 10" becomes "5000 - 10", and "now - 10" gives the same with its blank
      // kept.
      if (k + 1 < sql.size() && sql[k] == '(' && sql[k + 1] == ')') j = k + 2;
      o += ms;
      i = j;
      continue;
    }
    o += c;
    ++i;
  }
  return o;
}

// A table definition that names a key of its own.
bool names_a_key(const std::string &cols) {
  static const std::regex key(R"(\bprimary\s+key\b)", std::regex::icase);
  return std::regex_search(cols, key);
}

// The columns of a table's definition with its first TIMESTAMP column
// made the key: "(time TIMESTAMP, v INT)" -> "(time TIMESTAMP PRIMARY KEY, v INT)";
// a definition that names its own key keeps it.
std::string keyed_columns(const std::string &cols) {
  static const std::regex first(R"(^\s*\(\s*(\w+)\s+timestamp\b)", std::regex::icase);
  if (names_a_key(cols)) return cols;
  std::smatch m;
  // The pattern is anchored at the opening parenthesis, so only the first column can become the
  // key; "(v INT, time TIMESTAMP)" is returned unchanged.
  if (!std::regex_search(cols, m, first)) return cols;
  // The offset just behind the word timestamp: in "(time TIMESTAMP, v INT)" the match starts at 0
  // and is 15 long, so the key clause goes in before the comma.
  const std::size_t at = static_cast<std::size_t>(m.position(0) + m.length(0));
  return cols.substr(0, at) + " PRIMARY KEY" + cols.substr(at);
}

// A child table's definition: its rows are clustered by their time key (no
// rowid beside it, so an append changes one tree, not a table and its key's
// index). A definition without a key stays a rowid table.
std::string child_definition(const std::string &cols) {
  const std::string keyed = keyed_columns(cols);
  // The keyed text is tested again because SQLite refuses WITHOUT ROWID on a table that has no
  // primary key.
  return names_a_key(keyed) ? keyed + " WITHOUT ROWID" : keyed;
}

// The first column of a table when it is its time stamp, else "".
std::string time_column(sqlite3 *db, std::string_view table) {
  if (!is_name(table)) return "";
  stmt_ptr st;
  sqlite3_stmt *raw = nullptr;
  const std::string q = "PRAGMA table_info(" + std::string(table) + ")";
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return "";
  }
  st.reset(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return "";
  const char *type = reinterpret_cast<const char *>(sqlite3_column_text(raw, 2));
  if (type == nullptr || lower(type).rfind("timestamp", 0) != 0) return "";
  return reinterpret_cast<const char *>(sqlite3_column_text(raw, 1));
}

// Finds a super-table in the registry, in any letter case. On success columns receives the
// definition as CREATE STABLE stored it, parentheses included; on failure it is left alone.
bool stable_of(sqlite3 *db, const std::string &name, std::string &columns) {
  sqlite3_stmt *raw = nullptr;
  const std::string q = std::string("SELECT columns FROM ") + kStables + " WHERE name = ?";
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return false;
  }
  stmt_ptr st(raw);
  sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_ROW) return false;
  columns = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
  return true;
}

// CREATE TABLE [IF NOT EXISTS] child USING stable TAGS (...): the child with
// the super-table's columns, registered under it.
void create_child(sqlite3 *db, bool if_not_exists, const std::string &child, const std::string &stable,
                  const std::string &tags, TAOS_RES *r) {
  std::string columns;
  if (!stable_of(db, stable, columns)) {
    fail(r, SQLITE_ERROR, "super table '" + stable + "' does not exist");
    return;
  }
  // The tags do not become columns of the child; they are kept only as text in the registry row
  // written below.
  run(db,
      std::string("CREATE TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + child + " " + child_definition(columns),
      r);
  if (r->code != 0) return;
  // A result of its own, so that r keeps the outcome of the CREATE. With OR IGNORE the first
  // registration stands: creating an existing child again with other tags does not change the
  // stored ones.
  TAOS_RES reg;
  run(db,
      std::string("INSERT OR IGNORE INTO ") + kChildren + " VALUES (" + quoted(child) + ", " + quoted(stable) + ", " +
          quoted(tags) + ")",
      &reg);
  if (reg.code != 0) fail(r, reg.code, reg.error);
}

// Translates one statement and runs it. The caller holds the handle's lock and frees the result,
// which is returned on failure too. The branches are tried in order, and text that none of them
// recognises goes to SQLite with just now and LAST() rewritten.
TAOS_RES *query(tsdb_conn *c, const std::string &text) {
  auto *r = new tsdb_result;
  // Blanks and semicolons at the ends are removed because the patterns below are anchored at both
  // ends of the text.
  std::string sql = text;
  while (!sql.empty() && (std::isspace(static_cast<unsigned char>(sql.back())) || sql.back() == ';')) sql.pop_back();
  const std::size_t lead = sql.find_first_not_of(" \t\r\n");
  sql = lead == std::string::npos ? "" : sql.substr(lead);
  if (sql.empty()) return fail(r, SQLITE_MISUSE, "empty statement");
  sql = one_line(sql);

  using std::regex;
  const auto icase = regex::icase;
  static const regex create_db(R"(^create\s+database\s+(if\s+not\s+exists\s+)?(\w+)(\s.*)?$)", icase);
  static const regex use_db(R"(^use\s+(\w+)$)", icase);
  static const regex create_stable(R"(^create\s+stable\s+(if\s+not\s+exists\s+)?(\w+)\s*(\(.*\))\s*tags\s*(\(.*\))$)",
                                   icase);
  static const regex create_child_re(
      R"(^create\s+table\s+(if\s+not\s+exists\s+)?(\w+)\s+using\s+(\w+)\s+tags\s*(\(.*\))$)", icase);
  static const regex create_table(R"(^create\s+table\s+(if\s+not\s+exists\s+)?(\w+)\s*(\(.*\))$)", icase);
  static const regex show_tables(R"(^show\s+tables(\s+like\s+('(?:[^']|'')*'))?$)", icase);
  static const regex show_stables(R"(^show\s+stables$)", icase);
  static const regex describe(R"(^describe\s+(\w+)$)", icase);
  // The tags stop at the first closing parenthesis. A greedy match, as in the CREATE patterns,
  // would run on to the last one and swallow the VALUES list meant for the next group.
  static const regex insert_using(R"(^insert\s+into\s+(\w+)\s+using\s+(\w+)\s+tags\s*(\([^)]*\))\s*(.*)$)", icase);
  static const regex insert(R"(^insert\s+into\s+(.*)$)", icase);
  static const regex drop_table(R"(^drop\s+table\s+(if\s+exists\s+)?(\w+)$)", icase);
  static const regex last_fn(R"(\blast\s*\(\s*([^()]+?)\s*\))", icase);
  static const regex from_table(R"(\bfrom\s+(\w+))", icase);
  std::smatch m;

  if (std::regex_match(sql, m, create_db)) {
    std::string why;
    // The file is made through a temporary handle that closes on return, so CREATE DATABASE does
    // not change the caller's current database. Options behind the name are matched but have no
    // effect.
    tsdb_conn probe;
    probe.dir = c->dir;
    if (!m[1].matched && access((c->dir + "/" + lower(m[2].str()) + ".db").c_str(), F_OK) == 0)
      return fail(r, SQLITE_CONSTRAINT, "Database already exists: " + m[2].str());
    if (!open_db(&probe, m[2].str(), why, true)) return fail(r, SQLITE_CANTOPEN, why);
    return r;
  }
  if (std::regex_match(sql, m, use_db)) {
    std::string why;
    if (!open_db(c, m[1].str(), why)) return fail(r, SQLITE_CANTOPEN, why);
    return r;
  }
  // CREATE DATABASE and USE are handled above because they have to work on a handle without a
  // database; everything from here on needs one.
  if (c->sql == nullptr) return fail(r, SQLITE_MISUSE, "Database not specified or available");
  sql = with_now(sql);

  if (std::regex_match(sql, m, create_stable)) {
    std::string columns;
    // A super-table is only a registry row: no SQLite table is made for it, and its column text is
    // first used as a definition when a child is created. With IF NOT EXISTS an existing one is
    // kept as it is and counts as success.
    if (stable_of(c->sql, m[2].str(), columns)) {
      if (m[1].matched) return r;
      return fail(r, SQLITE_CONSTRAINT, "super table '" + m[2].str() + "' already exists");
    }
    run(c->sql,
        std::string("INSERT INTO ") + kStables + " VALUES (" + quoted(m[2].str()) + ", " + quoted(m[3].str()) + ", " +
            quoted(m[4].str()) + ")",
        r);
    return r;
  }
  if (std::regex_match(sql, m, create_child_re)) {
    create_child(c->sql, m[1].matched, m[2].str(), m[3].str(), m[4].str(), r);
    return r;
  }
  if (std::regex_match(sql, m, create_table)) {
    run(c->sql, std::string("CREATE TABLE ") + (m[1].matched ? "IF NOT EXISTS " : "") + m[2].str() + " " +
                    keyed_columns(m[3].str()),
        r);
    return r;
  }
  if (std::regex_match(sql, m, show_tables)) {
    // An underscore is a wildcard in LIKE, hence the escape: "tsdb_stables" is hidden, but a table
    // called "tsdbx" is still listed. The caller's own LIKE pattern was matched with its quotes
    // and can be appended as it stands.
    std::string q = "SELECT name AS table_name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                    "'tsdb\\_%' ESCAPE '\\'";
    if (m[1].matched) q += " AND name LIKE " + m[2].str();
    run(c->sql, q + " ORDER BY name", r);
    return r;
  }
  if (std::regex_match(sql, m, show_stables)) {
    run(c->sql, std::string("SELECT name AS stable_name FROM ") + kStables + " ORDER BY name", r);
    return r;
  }
  if (std::regex_match(sql, m, describe)) {
    TAOS_RES info;
    run(c->sql, "SELECT name AS field, type, 0 AS length, '' AS note FROM pragma_table_info(" + quoted(m[1].str()) + ")",
        &info);
    if (info.code != 0) return fail(r, info.code, info.error);
    if (info.rows.empty()) return fail(r, SQLITE_ERROR, "Table does not exist");
    *r = std::move(info);
    return r;
  }
  // Has to be tried before the plain INSERT, whose pattern takes any text after INTO and would
  // match this form too.
  if (std::regex_match(sql, m, insert_using)) {
    create_child(c->sql, true, m[1].str(), m[2].str(), m[3].str(), r);
    if (r->code != 0) return r;
    // With the time as key, a second row for the same time replaces the first instead of failing.
    run(c->sql, "INSERT OR REPLACE INTO " + m[1].str() + " " + m[4].str(), r);
    return r;
  }
  if (std::regex_match(sql, m, insert)) {
    run(c->sql, "INSERT OR REPLACE INTO " + m[1].str(), r);
    return r;
  }
  if (std::regex_match(sql, m, drop_table)) {
    run(c->sql, std::string("DROP TABLE ") + (m[1].matched ? "IF EXISTS " : "") + m[2].str(), r);
    // The registry row has to go with the table. If it stayed, creating the child again would keep
    // the old tags, because registration ignores a name it already has.
    if (r->code == 0) {
      TAOS_RES reg;
      run(c->sql, std::string("DELETE FROM ") + kChildren + " WHERE name = " + quoted(m[2].str()), &reg);
    }
    return r;
  }
  if (std::regex_search(sql, m, last_fn)) {
    std::smatch t;
    std::string ts;
    if (std::regex_search(sql, t, from_table)) ts = time_column(c->sql, t[1].str());
    if (ts.empty()) return fail(r, SQLITE_ERROR, "LAST() needs a table whose first column is its time stamp");
    // SQLite's aggregate must be given the time explicitly: "SELECT LAST(v) FROM t", with time as
    // the first column of t, becomes "SELECT tsdb_last(v, time) FROM t". The column is looked up
    // for the table after the first FROM and used in each LAST() of the statement.
    sql = std::regex_replace(sql, last_fn, "tsdb_last($1, " + ts + ")");
  }
  run(c->sql, sql, r);
  return r;
}

}  // namespace

// Host, user, password and port are ignored, as the store is a local directory. On failure the
// result is null and the reason is left in connect_error; without a db the handle opens no file
// until a database is chosen.
TAOS *taos_connect(const char *, const char *, const char *, const char *db, uint16_t) {
  const std::string dir = vb::tsdb::directory();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    const std::size_t slash = dir.find_last_of('/');
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
    struct stat pst {};
    // Only the last level of the path is created. For "/mnt/ssd/taos", "/mnt/ssd" has to exist
    // already, or the connect fails instead of building the tree.
    if (stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
      connect_error = "no directory " + parent + " for the store " + dir;
      return nullptr;
    }
    // Another thread or process may make the directory between the stat and this call, so finding
    // it there already is no failure.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      connect_error = "cannot make " + dir + ": " + strerror(errno);
      return nullptr;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    connect_error = dir + " is not a directory";
    return nullptr;
  }
  // SQLite creates its journal files beside the database, so the directory itself has to be
  // writable, not just the files in it.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    connect_error = dir + " is not writable";
    return nullptr;
  }
  auto c = std::make_unique<tsdb_conn>();
  c->dir = dir;
  if (db != nullptr) {
    std::string why;
    if (!open_db(c.get(), db, why)) {
      connect_error = why;
      return nullptr;
    }
  }
  connect_error.clear();
  return c.release();
}

// Takes no lock, so the caller must see to it that no other thread is still using the handle. A
// null handle is accepted.
void taos_close(TAOS *taos) { delete taos; }

// Returns a result even for null arguments, so callers can ask taos_errno straight away; it has to
// be released with taos_free_result.
TAOS_RES *taos_query(TAOS *taos, const char *sql) {
  if (taos == nullptr || sql == nullptr) {
    auto *r = new tsdb_result;
    return fail(r, SQLITE_MISUSE, taos == nullptr ? "no connection" : "no statement");
  }
  std::lock_guard lk(taos->mu);
  return query(taos, sql);
}

int taos_select_db(TAOS *taos, const char *db) {
  if (taos == nullptr || db == nullptr) return -1;
  std::lock_guard lk(taos->mu);
  std::string why;
  if (open_db(taos, db, why)) return 0;
  EMS_LOG(LOG_ERR, "tsdb: %s", why.c_str());
  return -1;
}

int taos_errno(TAOS_RES *res) {
  // Without a result the question is about this thread's latest connect, which clears the message
  // when it succeeds.
  if (res == nullptr) return connect_error.empty() ? 0 : SQLITE_CANTOPEN;
  return res->code;
}
const char *taos_errstr(TAOS_RES *res) { return res == nullptr ? connect_error.c_str() : res->error.c_str(); }
int taos_num_fields(TAOS_RES *res) { return res == nullptr ? 0 : static_cast<int>(res->fields.size()); }
TAOS_FIELD *taos_fetch_fields(TAOS_RES *res) {
  return res == nullptr || res->fields.empty() ? nullptr : res->fields.data();
}
int taos_affected_rows(TAOS_RES *res) { return res == nullptr ? 0 : res->affected; }

// Returns one pointer per field, null for a NULL value, and null instead of the array after the
// last row or on a failed result. The pointers lead into the result, so they end with
// taos_free_result.
TAOS_ROW taos_fetch_row(TAOS_RES *res) {
  if (res == nullptr || res->code != 0 || res->next >= res->rows.size()) return nullptr;
  std::vector<Cell> &row = res->rows[res->next++];
  res->row_ptrs.assign(row.size(), nullptr);
  res->lengths.assign(row.size(), 0);
  for (std::size_t i = 0; i < row.size(); ++i) {
    Cell &c = row[i];
    if (c.null) continue;
    const int8_t t = res->fields[i].type;
    if (t == TSDB_DATA_TYPE_VARCHAR || t == TSDB_DATA_TYPE_NCHAR) {
      res->row_ptrs[i] = c.text.data();
      res->lengths[i] = static_cast<int>(c.text.size());
    } else {
      res->row_ptrs[i] = &c.num;
      res->lengths[i] = cell_bytes(t);
    }
  }
  return res->row_ptrs.data();
}

// The lengths belong to the row fetched last; before the first fetch there are none and null is
// returned.
int *taos_fetch_lengths(TAOS_RES *res) {
  return res == nullptr || res->lengths.empty() ? nullptr : res->lengths.data();
}

void taos_free_result(TAOS_RES *res) { delete res; }

TAOS *tdengine_connect(const char *host, int port, const char *username, const char *pass, const char *db) {
  // Of these defaults only the host has a visible effect, in the messages below; taos_connect does
  // not look at the connection arguments.
  if (host == nullptr) host = "127.0.0.1";
  if (port == 0) port = 6030;
  if (username == nullptr) username = "root";
  TAOS *tp = taos_connect(host, username, pass, db, static_cast<uint16_t>(port));
  if (tp == nullptr) {
    EMS_LOG(LOG_ERR, "Error, failed to connect to TAOSD/%s\n", host);
    EMS_LOG(LOG_ERR, "tsdb: %s", taos_errstr(nullptr));
    BUSINESS_LOG(3, START_ID_0008, nullptr, "连接taosd数据库失败[%s],请检查taosd服务状态", host);
  }
  return tp;
}

void tdengine_disconnect(TAOS *tp) { taos_close(tp); }

// Makes a super-table with a fixed layout, not a plain table; child tables are created under it
// separately. An existing one counts as success, and a null connection comes back as -1 through
// the error result of taos_query.
int tdengine_create_table(TAOS *tp, const char *tbname, int) {
  char sql[256];
  snprintf(sql, sizeof sql,
           "CREATE STABLE IF NOT EXISTS %s (time timestamp, datatype TINYINT, result VARCHAR(64)) TAGS (tagname "
           "VARCHAR(128));",
           tbname != nullptr ? tbname : "");
  TAOS_RES *res = taos_query(tp, sql);
  const int code = taos_errno(res);
  if (code != 0) {
    const char *why = taos_errstr(res);
    fprintf(stderr, "Error, failed to create table '%s': %d, %s\n", tbname != nullptr ? tbname : "", code,
            why != nullptr && *why != '\0' ? why : "unknown");
  }
  taos_free_result(res);
  return code == 0 ? 0 : -1;
}

namespace vb::tsdb {

// Affects later connects only, since an open handle keeps its own copy of the path. Trailing
// slashes are removed so that the last slash really separates the parent directory; a lone "/" is
// left alone.
void set_directory(std::string dir) {
  std::lock_guard lk(dir_mu);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir_setting = std::move(dir);
}

std::string directory() {
  std::lock_guard lk(dir_mu);
  return dir_setting.empty() ? vb_path("/mnt/ssd/taos") : dir_setting;
}

std::string table_name(std::string_view text, std::size_t max_len) {
  // The length is cut in bytes before the replacement, which keeps the size: "AI-1.5" becomes
  // "AI_1_5". Different texts can end up as one name, as "a-b" and "a.b" do.
  std::string o(text.substr(0, std::min(max_len, text.size())));
  for (char &c : o)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  return o;
}

std::string child_table_name(std::string_view device_no, std::string_view tag_name) {
  return table_name(device_no) + "_" + table_name(tag_name, 128);
}

namespace {

// The handle's database and the table's time column, or false (logged).
bool table_of(TAOS *taos, std::string_view table, const char *what, std::string &ts) {
  // The gate for the functions that paste a table name into SQL: time_column refuses anything that
  // is not a plain name, so after a true result both table and ts can be put into a statement.
  if (taos == nullptr || taos->sql == nullptr) {
    EMS_LOG(LOG_ERR, "tsdb %s: no database", what);
    return false;
  }
  ts = time_column(taos->sql, table);
  if (ts.empty()) {
    EMS_LOG(LOG_ERR, "tsdb %s: no table %.*s with a time stamp first", what, static_cast<int>(table.size()),
            table.data());
    return false;
  }
  return true;
}

// st is replaced only on success, so a failed prepare leaves what it held before.
bool prepare(sqlite3 *db, const std::string &q, stmt_ptr &st, const char *what) {
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "tsdb %s: %s", what, sqlite3_errmsg(db));
    sqlite3_finalize(raw);
    return false;
  }
  st.reset(raw);
  return true;
}

// A text is bound where it is (not copied): the value outlives the
// statement's steps, and every caller resets or finalizes the statement
// before the value goes.
void bind(sqlite3_stmt *st, int i, const Value &v) {
  if (const auto *n = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st, i, *n);
  else if (const auto *d = std::get_if<double>(&v)) sqlite3_bind_double(st, i, *d);
  else if (const auto *s = std::get_if<std::string>(&v))
    sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
  else sqlite3_bind_null(st, i);
}

// Values are typed by how SQLite stored them, not by the declared column type as in run: a TINYINT
// column comes back as int64_t here.
Row row_of(sqlite3_stmt *st) {
  Row row;
  const int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
      case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, i)); break;
      case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
      default:
        row.emplace_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, i)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
  }
  return row;
}

// An empty vector means that the query worked and found nothing; nullopt means that it failed, and
// rows read before the error are discarded.
std::optional<std::vector<Row>> rows_of(TAOS *taos, const std::string &q, const std::vector<Value> &args,
                                        const char *what) {
  stmt_ptr st;
  if (!prepare(taos->sql, q, st, what)) return std::nullopt;
  for (std::size_t i = 0; i < args.size(); ++i) bind(st.get(), static_cast<int>(i + 1), args[i]);
  std::vector<Row> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out.push_back(row_of(st.get()));
  if (rc != SQLITE_DONE) {
    EMS_LOG(LOG_ERR, "tsdb %s: %s", what, sqlite3_errmsg(taos->sql));
    return std::nullopt;
  }
  return out;
}

// Folds "no row" and "failed" into nullopt; callers of newest and at_or_before can tell them apart
// only by the log.
std::optional<Row> first_of(std::optional<std::vector<Row>> rows) {
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// A statement of the handle's own, prepared once.
sqlite3_stmt *kept(TAOS *taos, stmt_ptr &st, const char *sql) {
  if (!st && !prepare(taos->sql, sql, st, "append")) return nullptr;
  return st.get();
}

// Runs a kept statement that returns no rows.
bool run_kept(TAOS *taos, stmt_ptr &st, const char *sql) {
  sqlite3_stmt *s = kept(taos, st, sql);
  if (s == nullptr) return false;
  const bool done = sqlite3_step(s) == SQLITE_DONE;
  // Done on failure as well, since a statement has to be reset before it can run again and must
  // not stay active in the transaction.
  sqlite3_reset(s);
  return done;
}

// The table's INSERT of n columns, kept on the handle; nullptr (logged)
// when the table is no table with its time stamp first.
sqlite3_stmt *insert_of(TAOS *taos, std::string_view table, std::size_t n) {
  auto it = taos->inserts.find(table);
  if (it != taos->inserts.end() && it->second.columns == n) return it->second.st.get();
  std::string ts;
  if (!table_of(taos, table, "append", ts)) return nullptr;
  // The values go in by position, so a row has to follow the table's column order; for n = 3 the
  // text ends in "VALUES (?, ?, ?)".
  std::string q = "INSERT OR REPLACE INTO " + std::string(table) + " VALUES (";
  for (std::size_t i = 0; i < n; ++i) q += i == 0 ? "?" : ", ?";
  q += ")";
  tsdb_conn::Insert ins;
  if (!prepare(taos->sql, q, ins.st, "append")) return nullptr;
  ins.columns = n;
  // The map owns the statement, and assigning here finalizes one kept for another width. The
  // returned pointer is good until the entry is erased or replaced.
  return (taos->inserts[std::string(table)] = std::move(ins)).st.get();
}

// The rows of one table inside the open transaction: all of them or none.
// Several rows are written under a savepoint; one row needs none, as a
// statement that fails changes nothing. The caller holds taos->mu.
bool append_locked(TAOS *taos, std::string_view table, const std::vector<Row> &rows) {
  // With nothing to write, the table is still checked, so an unknown one is reported as a failure.
  if (rows.empty()) {
    std::string ts;
    return table_of(taos, table, "append", ts);
  }
  sqlite3_stmt *st = insert_of(taos, table, rows.front().size());
  if (st == nullptr) return false;
  const bool savepoint = rows.size() > 1;
  if (savepoint && !run_kept(taos, taos->savepoint, "SAVEPOINT one_table")) {
    EMS_LOG(LOG_ERR, "tsdb append to %.*s: savepoint: %s", static_cast<int>(table.size()), table.data(),
            sqlite3_errmsg(taos->sql));
    return false;
  }
  for (const Row &row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) bind(st, static_cast<int>(i + 1), row[i]);
    // The first row sets the width. A shorter one would otherwise be stored with NULL in its
    // unbound columns.
    const bool same = row.size() == rows.front().size();
    const bool done = same && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    // Resetting keeps the bindings, and those point into the caller's texts, so they are cleared
    // before the rows can go away.
    sqlite3_clear_bindings(st);
    if (!done) {
      EMS_LOG(LOG_ERR, "tsdb append to %.*s: %s", static_cast<int>(table.size()), table.data(),
              !same ? "rows of different lengths" : sqlite3_errmsg(taos->sql));
      if (savepoint) {
        // ROLLBACK TO undoes the rows but leaves the savepoint open; the RELEASE after it closes
        // it, so that the next table starts at the level of the transaction.
        run_kept(taos, taos->rollback, "ROLLBACK TO one_table");
        run_kept(taos, taos->release, "RELEASE one_table");
      }
      // Prepared again next time: the table may have gone or changed.
      taos->inserts.erase(std::string(table));
      return false;
    }
  }
  if (savepoint) run_kept(taos, taos->release, "RELEASE one_table");
  return true;
}

}  // namespace

// Writes the batch in one transaction, so many tables share a single commit. 0 means that every
// table was stored, kNothingStored that the transaction failed as a whole, and -1 that some tables
// failed while the others were committed, or that there was no database to write to.
int append_tables(TAOS *taos, const std::vector<TableRows> &batch, std::vector<bool> *stored) {
  if (stored != nullptr) stored->assign(batch.size(), false);
  if (taos == nullptr) return -1;
  std::lock_guard lk(taos->mu);
  if (taos->sql == nullptr) {
    EMS_LOG(LOG_ERR, "tsdb append: no database");
    return -1;
  }
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the rows.
  if (sqlite3_exec(taos->sql, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "tsdb append of %zu tables: begin: %s", batch.size(), sqlite3_errmsg(taos->sql));
    return kNothingStored;
  }
  // Kept apart from stored, which is filled in only after the commit; on each earlier return the
  // caller sees false for all tables.
  std::vector<bool> ok(batch.size(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ok[i] = append_locked(taos, batch[i].table, batch[i].rows);
    // Some errors (a full disk, an I/O error) make SQLite roll the whole
    // transaction back; the tables after it would each be committed on
    // their own, and the commit would then find no transaction.
    if (!ok[i] && sqlite3_get_autocommit(taos->sql) != 0) {
      EMS_LOG(LOG_ERR, "tsdb append of %zu tables: the transaction was rolled back", batch.size());
      return kNothingStored;
    }
  }
  if (sqlite3_exec(taos->sql, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    EMS_LOG(LOG_ERR, "tsdb append of %zu tables: commit: %s", batch.size(), sqlite3_errmsg(taos->sql));
    // A commit that fails, for instance because the file is busy, can leave the transaction open,
    // and the next BEGIN on this handle would then be refused.
    sqlite3_exec(taos->sql, "ROLLBACK", nullptr, nullptr, nullptr);
    return kNothingStored;
  }
  if (stored != nullptr) *stored = ok;
  // With three tables of which the second is missing, ok is {true, false, true}: two are committed
  // and the result is -1.
  return std::find(ok.begin(), ok.end(), false) == ok.end() ? 0 : -1;
}

int append(TAOS *taos, std::string_view table, const std::vector<Row> &rows) {
  return append_tables(taos, {TableRows{std::string(table), rows}}) == 0 ? 0 : -1;
}

std::optional<Row> newest(TAOS *taos, std::string_view table) {
  if (taos == nullptr) return std::nullopt;
  std::lock_guard lk(taos->mu);
  std::string ts;
  if (!table_of(taos, table, "newest", ts)) return std::nullopt;
  return first_of(rows_of(taos, "SELECT * FROM " + std::string(table) + " ORDER BY " + ts + " DESC LIMIT 1", {},
                          "newest"));
}

std::optional<Row> at_or_before(TAOS *taos, std::string_view table, int64_t t) {
  if (taos == nullptr) return std::nullopt;
  std::lock_guard lk(taos->mu);
  std::string ts;
  if (!table_of(taos, table, "at_or_before", ts)) return std::nullopt;
  // The bound is inclusive: with rows at 100 and 200, t = 150 finds the row at 100, t = 200 the
  // one at 200, and t = 50 none.
  return first_of(rows_of(taos,
                          "SELECT * FROM " + std::string(table) + " WHERE " + ts + " <= ? ORDER BY " + ts +
                              " DESC LIMIT 1",
                          {t}, "at_or_before"));
}

std::optional<std::vector<Row>> range(TAOS *taos, std::string_view table, const Range &r) {
  if (taos == nullptr) return std::nullopt;
  std::lock_guard lk(taos->mu);
  std::string ts;
  if (!table_of(taos, table, "range", ts)) return std::nullopt;
  // SQLite takes signed 64-bit numbers, and a larger size_t would turn negative, so it is held at
  // the maximum.
  const auto clamp = [](std::size_t n) { return n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n); };
  // SQLite reads a negative LIMIT as no limit, which is how SIZE_MAX is passed on.
  const int64_t limit = r.limit == SIZE_MAX ? -1 : clamp(r.limit);
  // Both ends belong to the range, and skip counts in the chosen order: newest first with skip 10
  // and limit 5 gives the 11th to 15th newest rows.
  return rows_of(taos,
                 "SELECT * FROM " + std::string(table) + " WHERE " + ts + " >= ? AND " + ts + " <= ? ORDER BY " + ts +
                     (r.newest_first ? " DESC" : " ASC") + " LIMIT ? OFFSET ?",
                 {r.from, r.to, limit, clamp(r.skip)}, "range");
}

// Runs the text as SQLite understands it: now and LAST() are not translated here as they are in
// taos_query. Each value in params fills one placeholder, in order.
std::optional<std::vector<Row>> select(TAOS *taos, const std::string &sql, const std::vector<Value> &params,
                                       const char *what) {
  if (taos == nullptr) return std::nullopt;
  std::lock_guard lk(taos->mu);
  if (taos->sql == nullptr) {
    EMS_LOG(LOG_ERR, "tsdb %s: no database", what);
    return std::nullopt;
  }
  return rows_of(taos, sql, params, what);
}

std::vector<std::string> key_columns(TAOS *taos, std::string_view table) {
  std::vector<std::string> out;
  // pk is a column's position in the key counted from 1, and 0 outside it, so sorting by it gives
  // the key's own order. select takes the handle's lock itself; locking here first would deadlock.
  // A failed query gives an empty list.
  const auto rows =
      select(taos, "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", {std::string(table)}, "key");
  if (rows)
    for (const Row &r : *rows)
      if (const auto *name = r.empty() ? nullptr : std::get_if<std::string>(&r[0])) out.push_back(*name);
  return out;
}

int rebuild_table(TAOS *taos, std::string_view table, const std::string &columns) {
  // The scratch name adds the 8 characters of "_rebuilt", so 56 is the longest name that stays
  // within the 64 of is_name.
  if (taos == nullptr || !is_name(table) || table.size() > 56) return -1;
  std::lock_guard lk(taos->mu);
  if (taos->sql == nullptr) {
    EMS_LOG(LOG_ERR, "tsdb rebuild: no database");
    return -1;
  }
  const std::string name(table), scratch = name + "_rebuilt";
  sqlite3 *db = taos->sql;
  // The kept INSERT belongs to the table that is about to be dropped.
  taos->inserts.erase(name);
  auto exec = [&](const std::string &q) {
    char *err = nullptr;
    if (sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    EMS_LOG(LOG_ERR, "tsdb rebuild of %s: %s", name.c_str(), err != nullptr ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    return false;
  };
  // SQLite's table changes are part of the transaction, so a failure at any step below brings the
  // old table back untouched.
  if (!exec("BEGIN IMMEDIATE")) return -1;
  int kept = -1;
  // A scratch table left in the file is removed first. SELECT * copies by position, so columns
  // must describe as many columns as the old table has, in its order. Where the new key finds two
  // rows with one time, the row copied later stays.
  bool ok = exec("DROP TABLE IF EXISTS " + scratch) &&
            exec("CREATE TABLE " + scratch + " " + keyed_columns(columns)) &&
            exec("INSERT OR REPLACE INTO " + scratch + " SELECT * FROM " + name);
  // Read straight after the copy, because SQLite keeps the count of the latest INSERT, UPDATE or
  // DELETE only.
  if (ok) kept = sqlite3_changes(db);
  ok = ok && exec("DROP TABLE " + name) && exec("ALTER TABLE " + scratch + " RENAME TO " + name);
  if (!ok || !exec("COMMIT")) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return -1;
  }
  return kept;
}

// Removes the rows strictly older than t and returns how many, or -1 on failure. With rows at 100,
// 200 and 300, t = 200 deletes one and keeps the row at 200.
int delete_before(TAOS *taos, std::string_view table, int64_t t) {
  if (taos == nullptr) return -1;
  std::lock_guard lk(taos->mu);
  std::string ts;
  if (!table_of(taos, table, "delete_before", ts)) return -1;
  stmt_ptr st;
  if (!prepare(taos->sql, "DELETE FROM " + std::string(table) + " WHERE " + ts + " < ?", st, "delete_before"))
    return -1;
  sqlite3_bind_int64(st.get(), 1, t);
  if (sqlite3_step(st.get()) != SQLITE_DONE) {
    EMS_LOG(LOG_ERR, "tsdb delete_before: %s", sqlite3_errmsg(taos->sql));
    return -1;
  }
  return sqlite3_changes(taos->sql);
}

}  // namespace vb::tsdb
