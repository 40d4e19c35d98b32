// The time-series store: the client calls of a time-series database server
// (connect, query, fetch, close), answered from SQLite files, one file per
// database in one directory. The statements are those of the server's
// dialect that this program issues: CREATE DATABASE / USE, CREATE STABLE
// (a super-table: its columns and tags, under which CREATE TABLE ... USING
// makes child tables), CREATE TABLE, SHOW TABLES [LIKE], DESCRIBE, DROP
// TABLE, INSERT (a row with the time stamp of a stored one replaces it;
// "now" is the current time in ms), SELECT with LAST(), DELETE.
//
// A handle is safe to share between threads (its calls are serialised); a
// query's rows are copied into its result, which the caller frees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct tsdb_conn;
struct tsdb_result;
typedef tsdb_conn TAOS;
typedef tsdb_result TAOS_RES;
typedef void **TAOS_ROW;

// Types of a result's fields; a cell points to a value of that type
// (TIMESTAMP and BIGINT int64_t, INT int32_t, SMALLINT int16_t, TINYINT and
// BOOL int8_t, FLOAT float, DOUBLE double, VARCHAR/NCHAR the bytes, with
// their length in taos_fetch_lengths and a terminator after them); a NULL
// cell is a null pointer.
enum {
  TSDB_DATA_TYPE_NULL = 0,
  TSDB_DATA_TYPE_BOOL = 1,
  TSDB_DATA_TYPE_TINYINT = 2,
  TSDB_DATA_TYPE_SMALLINT = 3,
  TSDB_DATA_TYPE_INT = 4,
  TSDB_DATA_TYPE_BIGINT = 5,
  TSDB_DATA_TYPE_FLOAT = 6,
  TSDB_DATA_TYPE_DOUBLE = 7,
  TSDB_DATA_TYPE_VARCHAR = 8,
  TSDB_DATA_TYPE_TIMESTAMP = 9,
  TSDB_DATA_TYPE_NCHAR = 10,
};

struct TAOS_FIELD {
  char name[65];
  int8_t type;
  int32_t bytes;
};

// NULL when the store's directory cannot be had (see vb::tsdb), or db is
// not a database that CREATE DATABASE made; taos_errstr(NULL) then says why. host, user, pass
// and port are accepted and not used (the store is local and has no
// login). A NULL db connects without a current database.
TAOS *taos_connect(const char *host, const char *user, const char *pass, const char *db, uint16_t port);
void taos_close(TAOS *taos);
// Never NULL (also for a NULL handle or statement): taos_errno tells.
TAOS_RES *taos_query(TAOS *taos, const char *sql);
int taos_select_db(TAOS *taos, const char *db);
int taos_errno(TAOS_RES *res);          // 0: success; NULL: the last failed connect of this thread
const char *taos_errstr(TAOS_RES *res);  // "" on success
int taos_num_fields(TAOS_RES *res);
TAOS_FIELD *taos_fetch_fields(TAOS_RES *res);
TAOS_ROW taos_fetch_row(TAOS_RES *res);  // NULL after the last row
int *taos_fetch_lengths(TAOS_RES *res);  // of the row last fetched
int taos_affected_rows(TAOS_RES *res);
void taos_free_result(TAOS_RES *res);

// The connection every user of the store goes through: host "127.0.0.1",
// port 6030 and user "root" for NULL or 0 arguments (kept for the log; the
// store is local and has no login, so no password is asked or kept); db
// NULL connects without a current database. NULL on failure, logged with
// the host and written to the business log (183).
TAOS *tdengine_connect(const char *host, int port, const char *username, const char *pass, const char *db);
void tdengine_disconnect(TAOS *tp);
// A device's super-table (time, datatype, result; tag tagname), made when
// missing: 0, or -1 with the reason on the standard error stream.
int tdengine_create_table(TAOS *tp, const char *tbname, int tablen);

namespace vb::tsdb {

// The directory of the database files; default vb_path("/mnt/ssd/taos").
// A connect makes it (mode 0700) when its parent exists.
void set_directory(std::string dir);
std::string directory();

// A table name made from a device number or a key: its first max_len
// bytes, each byte other than 0-9, a-z, A-Z and "_" replaced by "_".
std::string table_name(std::string_view text, std::size_t max_len = 32);
// A child table of a device's super-table: device number and tag name
// joined by "_", each made a table name.
std::string child_table_name(std::string_view device_no, std::string_view tag_name);

// A stored value: NULL, an integer (time stamps too), a real, a text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<Value>;

// The helpers below work on a table whose first column is its time stamp.
// They return -1 (or nothing) on any failure, with the reason logged.

// Rows appended in one transaction, with one bound statement; a row whose
// time stamp is stored replaces it. The commit is durable when it returns.
int append(TAOS *taos, std::string_view table, const std::vector<Row> &rows);
// Rows of many tables in one transaction (one durable commit). A table whose
// rows cannot all be stored (no such table, a row of another length, a
// failed insert) keeps none of them, logged, and the others are stored.
// 0 when every table's rows were stored, -1 when some table's were not;
// kNothingStored when the transaction itself failed (it could not begin or
// commit, or the database rolled it back): no table keeps a row, logged once.
// stored, when given, gets one flag per entry.
struct TableRows {
  std::string table;
  std::vector<Row> rows;
};
constexpr int kNothingStored = -2;
int append_tables(TAOS *taos, const std::vector<TableRows> &batch, std::vector<bool> *stored = nullptr);
// The row with the greatest time stamp.
std::optional<Row> newest(TAOS *taos, std::string_view table);
// The last row at or before time t.
std::optional<Row> at_or_before(TAOS *taos, std::string_view table, int64_t t);
// The rows from time "from" to "to" (both included), in time order (or its
// reverse), the first skip left out, at most limit of them.
struct Range {
  int64_t from = INT64_MIN, to = INT64_MAX;
  std::size_t skip = 0, limit = SIZE_MAX;
  bool newest_first = false;
};
std::optional<std::vector<Row>> range(TAOS *taos, std::string_view table, const Range &r);
// Deletes the rows older than t; the number deleted.
int delete_before(TAOS *taos, std::string_view table, int64_t t);

// The columns of the table's key, in key order; empty when it has none or
// cannot be described.
std::vector<std::string> key_columns(TAOS *taos, std::string_view table);
// Gives the table the column definition columns ("(time TIMESTAMP, ...)",
// its key included), keeping its rows: the table is made anew and the rows
// copied over column by column, in one transaction, so a failure leaves the
// table as it was. The number of rows kept, or -1.
int rebuild_table(TAOS *taos, std::string_view table, const std::string &columns);

// The rows of one SQLite statement on the current database with its "?"
// parameters bound to params in order (a text is only ever compared, never
// read as SQL); nothing on any failure (logged under what).
std::optional<std::vector<Row>> select(TAOS *taos, const std::string &sql, const std::vector<Value> &params,
                                       const char *what = "select");

}  // namespace vb::tsdb
