// Tag persistence: the memory file and its SQLite copy, restarts with and
// without the memory file, damaged or planted memory files, the thread, the
// choice of published tags, and updates racing a database pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tagdb/persistence.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "support/test_support.h"

namespace {

using vb::test::TempRoot;

// Drives the tag store through its public calls under a temporary root, closing and reopening it
// to act as process restarts and unlinking the memory file to act as a reboot. A test links a tag
// to its record, changes the tag's read cache, copies it to the record and may then run a database
// pass. The next open shows which copy was used: the memory file if it is usable, otherwise the
// database as of its last pass. Braces around each store close it before the next one opens, and a
// tag must be linked before its updates can reach a record.
constexpr const char *kName = "data_persistence";

// unique_ptr skips the deleter for a null pointer, so a refused open needs no special handling.
struct StoreDeleter {
  void operator()(data_presistence_info *h) const { vb::tagdb::free_data_presistence(h); }
};
using Store = std::unique_ptr<data_presistence_info, StoreDeleter>;

// Only the thread test starts the thread; the others call persistence_db_pass themselves, so they
// decide exactly which values reach the database.
Store open_store(int interval = 5) { return Store(new_data_presistence(kName, interval)); }

// A tag record outside any root, as a restarted process makes it again.
std::unique_ptr<tag_t> make_tag(const char *key, int type, int history = HISTORY_TYPE_BOTH) {
  auto t = std::make_unique<tag_t>(tag_t{});
  t->dev_tag_name = vb::tagdb::keep_text(key);
  t->data_type = type;
  t->history_type = history;
  return t;
}

// A new tag of key, linked to its record in s.
std::unique_ptr<tag_t> linked(const Store &s, const char *key, int type) {
  // The type must be set before linking, because a restore converts the saved value to the type
  // the tag has now.
  auto t = make_tag(key, type);
  get_last_data_from_data_presistence(s.get(), t.get());
  return t;
}

// Stores v the way a collected value arrives: first the read cache, then the record. The result is
// in the memory file only, until a database pass copies it.
void set_value(tag_t *t, double v) {
  if (t->data_type == TYPE_TAG_FLOAT)
    t->read_cache.set_float(v);
  else
    t->read_cache.set_int(static_cast<int64_t>(v));
  updata_data_persistence(t);
}

// Gives both types as double so that one comparison serves both. INT64_MAX rounds to 2^63 here,
// just as the expected value in the conversion table does.
double value_of(const tag_t *t) {
  return t->data_type == TYPE_TAG_FLOAT ? t->read_cache.to_float() : static_cast<double>(t->read_cache.to_int());
}

// The value a new process finds for key, linked as a tag of type.
double restored(const char *key, int type) {
  // The caller must have closed its own store. A key without a record gets a new one and reads 0,
  // so a lost value shows up as 0 and not as a null link.
  Store s = open_store();
  auto t = linked(s, key, type);
  EXPECT_NE(t->shm_tag_p, nullptr) << key;
  return value_of(t.get());
}

// GoogleTest builds a new fixture for each test, so every test starts with its own root and no
// files from another test.
class Persistence : public ::testing::Test {
 protected:
  TempRoot root;
  std::string shm() const { return root.path("/dev/shm/data_persistence"); }
  std::string db() const { return root.path("/app/database/data_persistence.db"); }
  // Removes the memory file and leaves the database. A failed ASSERT returns from this function
  // only; the calling test goes on.
  void reboot() const { ASSERT_EQ(::unlink(shm().c_str()), 0); }
  // One run that saves key = value in the database and leaves the memory file.
  void save_in_database(const char *key, int type, double value) const {
    Store s = open_store();
    auto t = linked(s, key, type);
    set_value(t.get(), value);
    // The number of rows is not fixed: a repeated call with the same value may find nothing to
    // write and return 0. Only a negative result is a failure.
    EXPECT_GE(vb::tagdb::persistence_db_pass(s.get()), 0);
  }
};

TEST_F(Persistence, RejectsBadParametersAndMakesNewFiles) {
  EXPECT_EQ(new_data_presistence(nullptr, 5), nullptr);
  EXPECT_EQ(new_data_presistence(kName, 0), nullptr);
  EXPECT_EQ(new_data_presistence(kName, -3), nullptr);
  // Bad parameters must be refused before any file is made, so this check has to come before the
  // first good open.
  EXPECT_FALSE(vb::test::exists(shm()));

  Store s = open_store();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->init_flag, 1);
  ASSERT_NE(s->shm_info, nullptr);
  EXPECT_NE(s->db_info, nullptr);
  EXPECT_EQ(s->shm_info->count, 100);
  EXPECT_EQ(s->shm_info->tags_index, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(shm().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A 16-byte header and 100 records of 120 bytes: 16 + 100 * 120 = 12016.
  EXPECT_EQ(st.st_size, 12016);
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(vb::test::exists(db()));
}

TEST_F(Persistence, RestartWithoutRebootTakesTheMemoryFileEvenAfterTheLastPass) {
  {
    Store s = open_store();
    auto t = make_tag("EMS.SOC", TYPE_TAG_INT);
    t->read_cache.set_int(5);
    get_last_data_from_data_presistence(s.get(), t.get());
    ASSERT_NE(t->shm_tag_p, nullptr);
    EXPECT_EQ(t->read_cache.to_int(), 5);  // a new record keeps the tag's value
    set_value(t.get(), 41);
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), 1);
    set_value(t.get(), 42);  // after the pass: only in the memory file
  }
  // The database holds 41 and the memory file 42, so the result tells which copy was read.
  EXPECT_EQ(restored("EMS.SOC", TYPE_TAG_INT), 42);
}

TEST_F(Persistence, RestartAfterRebootTakesTheDatabaseAsOfItsLastPass) {
  {
    Store s = open_store();
    auto a = linked(s, "EMS.SOC", TYPE_TAG_INT);
    auto b = linked(s, "LC1.Price", TYPE_TAG_FLOAT);
    set_value(a.get(), 42);
    // -0.25 has an exact binary form, so it can be compared for equality after the trip through
    // the database.
    set_value(b.get(), -0.25);
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), 2);
    set_value(a.get(), 43);
  }
  reboot();
  // 43 was stored after the pass and went with the memory file; the pass had saved 42.
  EXPECT_EQ(restored("EMS.SOC", TYPE_TAG_INT), 42);
  EXPECT_EQ(restored("LC1.Price", TYPE_TAG_FLOAT), -0.25);
}

TEST_F(Persistence, RestoreConvertsAChangedType) {
  struct Row {
    const char *key;
    int saved_type;
    double saved;
    int now_type;
    double want;
  };
  // Floats are cut toward zero, so -7.9 gives -7 and not -8. 1e300 does not fit an int64 and is
  // held at its maximum, and NaN becomes 0; a plain cast would be undefined for both. The last row
  // keeps its type as a control.
  const Row rows[] = {
      {"EMS.A", TYPE_TAG_INT, 7, TYPE_TAG_FLOAT, 7.0},
      {"EMS.B", TYPE_TAG_FLOAT, 7.9, TYPE_TAG_INT, 7},
      {"EMS.C", TYPE_TAG_FLOAT, -7.9, TYPE_TAG_INT, -7},
      {"EMS.D", TYPE_TAG_FLOAT, 1e300, TYPE_TAG_INT, static_cast<double>(INT64_MAX)},
      {"EMS.E", TYPE_TAG_FLOAT, NAN, TYPE_TAG_INT, 0},
      {"EMS.F", TYPE_TAG_FLOAT, 2.5, TYPE_TAG_FLOAT, 2.5},
  };
  {
    // No pass runs and the memory file stays, so the conversions below start from the records in
    // memory.
    Store s = open_store();
    std::vector<std::unique_ptr<tag_t>> tags;
    for (const Row &r : rows) {
      tags.push_back(linked(s, r.key, r.saved_type));
      set_value(tags.back().get(), r.saved);
    }
  }
  for (const Row &r : rows) EXPECT_EQ(restored(r.key, r.now_type), r.want) << r.key;
}

TEST_F(Persistence, TheHundredAndFirstTagGrowsTheFileAndKeepsEveryLink) {
  // Declared outside the block so that the tags outlive the store; their links are not used after
  // it closes.
  std::vector<std::unique_ptr<tag_t>> tags;
  {
    Store s = open_store();
    for (int i = 0; i < 101; ++i) {
      tags.push_back(linked(s, ("EMS.T" + std::to_string(i)).c_str(), TYPE_TAG_INT));
      ASSERT_NE(tags.back()->shm_tag_p, nullptr) << i;
    }
    // The first 100 records are full at i = 100, and the file grows by 50: 16 + 150 * 120 = 18016
    // bytes.
    EXPECT_EQ(s->shm_info->count, 150);
    struct stat st {};
    ASSERT_EQ(::stat(shm().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 18016);
    // If growth moved the records without renewing this older link, 1000 would miss the file and
    // the restart below would not find it.
    set_value(tags[0].get(), 1000);  // a record linked before the growth
    set_value(tags[100].get(), 1100);
  }
  EXPECT_EQ(restored("EMS.T0", TYPE_TAG_INT), 1000);
  EXPECT_EQ(restored("EMS.T100", TYPE_TAG_INT), 1100);
  reboot();
  Store s = open_store();  // the database holds nothing: no pass ran
  EXPECT_EQ(s->shm_info->tags_index, 0);
}

TEST_F(Persistence, APassWritesOnlyChangedRowsAndAChangedType) {
  {
    Store s = open_store();
    auto a = linked(s, "EMS.A", TYPE_TAG_INT);
    auto b = linked(s, "EMS.B", TYPE_TAG_INT);
    set_value(a.get(), 7);
    // b was linked but never updated, yet it counts: a new record alone is enough for a row.
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), 2);  // two new rows
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), 0);
    set_value(b.get(), 3);
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), 1);
  }
  {
    Store s = open_store();  // "EMS.A" is now a double tag; 7.0 equals the saved 7
    auto a = linked(s, "EMS.A", TYPE_TAG_FLOAT);
    EXPECT_EQ(a->read_cache.to_float(), 7.0);
    updata_data_persistence(a.get());
    // The value is still 7, so comparing values alone would find nothing to write. The one row is
    // a's new type; b is unchanged.
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), 1);
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), 0);
  }
  reboot();
  Store s = open_store();
  auto a = linked(s, "EMS.A", TYPE_TAG_FLOAT);
  EXPECT_EQ(a->read_cache.to_float(), 7.0);
  EXPECT_EQ(a->shm_tag_p->datatype, TYPE_TAG_FLOAT);  // saved as a double: no conversion
}

// A memory file left in a state no run of ours leaves.
struct Damage {
  const char *what;
  // A plain function pointer, so the lambdas in the table cannot capture. Each one gets the path
  // of a memory file that a closed store has left behind.
  void (*apply)(const std::string &path);
};

// Removes the old file first, so the bytes go into a new file. The result of unlink is ignored, as
// a missing file is fine here.
void rewrite(const std::string &path, const std::string &bytes) {
  ::unlink(path.c_str());
  vb::test::spit(path, bytes);
}
// A sound file without tags: count at offset 4, tags_index at offset 8 and left at 0, and room for
// exactly count records after the 16-byte header.
std::string valid_file(int count = 100) {
  std::string b(16 + 120 * static_cast<std::size_t>(count), '\0');
  std::memcpy(&b[4], &count, 4);
  return b;
}
// Takes the bytes by value and returns them, so calls can be nested to change several fields. The
// four bytes from at must lie inside the string.
std::string with_int(std::string b, std::size_t at, int32_t v) {
  std::memcpy(&b[at], &v, 4);
  return b;
}

// The header rows each break one rule of a sound file: a count of 150 would need 18016 bytes, not
// 12016, and a tags_index of 101 points past 100 records.
const Damage kDamages[] = {
    {"truncated", [](const std::string &p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }},
    {"shorter than its header", [](const std::string &p) { rewrite(p, "abc"); }},
    {"empty", [](const std::string &p) { rewrite(p, ""); }},
    {"garbage", [](const std::string &p) { rewrite(p, std::string(12016, '\xA5')); }},
    {"size not of its count", [](const std::string &p) { rewrite(p, with_int(valid_file(), 4, 150)); }},
    {"negative count", [](const std::string &p) { rewrite(p, with_int(valid_file(), 4, -1)); }},
    {"tags_index above count", [](const std::string &p) { rewrite(p, with_int(valid_file(), 8, 101)); }},
    {"key without terminator",
     [](const std::string &p) {
       // With tags_index 1 the first record is in use; at 0 the bad key would sit in an unused
       // record.
       std::string b = with_int(valid_file(), 8, 1);
       // The key fills bytes 4 to 99 of a record, so 96 letters leave no room for a terminating
       // zero. The data type follows at byte 100.
       std::memset(&b[16 + 4], 'K', 96);
       rewrite(p, b);
     }},
    {"data type 2", [](const std::string &p) { rewrite(p, with_int(with_int(valid_file(), 8, 1), 16 + 100, 2)); }},
    {"a directory", [](const std::string &p) {
       ::unlink(p.c_str());
       ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
     }},
};

TEST_F(Persistence, ADamagedMemoryFileIsReplacedAndTheDatabaseGivesTheValues) {
  for (const Damage &d : kDamages) {
    SCOPED_TRACE(d.what);
    // Each round needs a sound memory file to damage and 42 in the database to fall back on.
    save_in_database("EMS.SOC", TYPE_TAG_INT, 42);
    d.apply(shm());
    {
      Store s = open_store();
      auto t = linked(s, "EMS.SOC", TYPE_TAG_INT);
      // unlink does not remove a directory, so this is the one case where no memory file can be
      // put in place.
      if (std::string(d.what) == "a directory") {
        // Not removable: the store runs without memory, and nothing is lost.
        EXPECT_EQ(s->shm_info, nullptr);
        EXPECT_EQ(t->shm_tag_p, nullptr);
        updata_data_persistence(t.get());  // only logged
        // Clears the path for the next open, which would otherwise meet the directory again.
        ASSERT_EQ(::rmdir(shm().c_str()), 0);
        continue;
      }
      ASSERT_NE(t->shm_tag_p, nullptr);
      EXPECT_EQ(t->read_cache.to_int(), 42);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(shm().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 12016);
  }
  // The directory row is the last and its path was cleared, so no memory file is left and 42 comes
  // from the database.
  EXPECT_EQ(restored("EMS.SOC", TYPE_TAG_INT), 42);
}

TEST_F(Persistence, ALinkPlantedInPlaceOfTheMemoryFileIsNotFollowed) {
  const struct {
    const char *what;
    // symlink and link take the same arguments in the same order, so one pointer type fits both.
    int (*plant)(const char *target, const char *path);
  } links[] = {{"symbolic", ::symlink}, {"hard", ::link}};
  for (const auto &l : links) {
    SCOPED_TRACE(l.what);
    save_in_database("EMS.SOC", TYPE_TAG_INT, 42);
    const std::string target = root.path(std::string("/victim-") + l.what);
    // Its contents give no reason to reject it, and it has no record of EMS.SOC. Only the check of
    // the file itself can keep it out.
    const std::string planted = with_int(valid_file(), 8, 0);  // a sound file, but not ours to use
    vb::test::spit(target, planted);
    // Both calls fail if the path exists, so the real memory file has to go first.
    reboot();
    ASSERT_EQ(l.plant(target.c_str(), shm().c_str()), 0);
    EXPECT_EQ(restored("EMS.SOC", TYPE_TAG_INT), 42);
    struct stat st {};
    ASSERT_EQ(::lstat(shm().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A second name for the target would show a link count of 2; 1 means the path now has a file
    // of its own.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(vb::test::slurp(target), planted);
  }
}

TEST_F(Persistence, AnOpenMemoryFileIsReusedAndMadePrivate) {
  save_in_database("EMS.SOC", TYPE_TAG_INT, 42);
  {
    Store s = open_store();
    auto t = linked(s, "EMS.SOC", TYPE_TAG_INT);
    set_value(t.get(), 43);  // in the memory file only
  }
  ASSERT_EQ(::chmod(shm().c_str(), 0666), 0);
  // The database still holds 42, so 43 proves that the file was kept and only its mode changed.
  EXPECT_EQ(restored("EMS.SOC", TYPE_TAG_INT), 43);
  struct stat st {};
  ASSERT_EQ(::stat(shm().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Persistence, AFileInPlaceOfTheDatabaseIsKeptAndTheMemoryFileStillWorks) {
  // Must be in place before the first open, which would otherwise make a real database at this
  // path.
  vb::test::spit(db(), "not a database, but someone's");
  {
    Store s = open_store();
    EXPECT_EQ(s->db_info, nullptr);
    auto t = linked(s, "EMS.SOC", TYPE_TAG_INT);
    set_value(t.get(), 42);
    EXPECT_EQ(vb::tagdb::persistence_db_pass(s.get()), -1);
  }
  // No database took part, so this value can only come from the memory file.
  EXPECT_EQ(restored("EMS.SOC", TYPE_TAG_INT), 42);
  EXPECT_EQ(vb::test::slurp(db()), "not a database, but someone's");
}

TEST_F(Persistence, TheThreadPassesEveryIntervalAndLinksAfterItsStartAreRefused) {
  // Declared before the store, so it is in place when the thread starts and is removed only after
  // the store has closed.
  vb::ScopedManualClock clock;
  {
    Store s = open_store(30);
    // Linked before the start, since a tag linked later gets no record.
    auto t = linked(s, "EMS.SOC", TYPE_TAG_INT);
    set_value(t.get(), 1);
    ASSERT_EQ(data_presistence_start(s.get(), "DataPersist"), 0);
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the first pass is done
    set_value(t.get(), 2);
    // The interval of 30 seconds in milliseconds, enough to wake the thread for one more pass.
    clock->advance(30'000);
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // and the second
    set_value(t.get(), 3);                     // no pass after this one

    auto late = linked(s, "EMS.Late", TYPE_TAG_INT);
    EXPECT_EQ(late->shm_tag_p, nullptr);
    EXPECT_EQ(s->shm_info->tags_index, 1);
  }
  reboot();
  // The passes saved 1 and then 2. Getting 2 and not 3 also shows that closing the store runs no
  // last pass.
  EXPECT_EQ(restored("EMS.SOC", TYPE_TAG_INT), 2);
}

// The counter is a plain int, so the callbacks must run on the test's own thread.
void *count_calls(void *ctx, tag_t *) {
  ++*static_cast<int *>(ctx);
  return nullptr;
}

TEST_F(Persistence, PublishedTagsOfTheEmsAndLocalControllersWithHistoryBothPersist) {
  struct Row {
    const char *dev_no;
    int history;
    bool persists;
  };
  // A row persists only if its device number is EMS or LC with optional digits, in capitals, and
  // its history is BOTH. The history number is part of the key, so the three EMS rows do not
  // collide.
  const Row rows[] = {
      {"EMS", HISTORY_TYPE_BOTH, true},     {"LC1", HISTORY_TYPE_BOTH, true},
      {"LC", HISTORY_TYPE_BOTH, true},      {"LC1.2", HISTORY_TYPE_BOTH, false},
      {"PCS1", HISTORY_TYPE_BOTH, false},   {"ems", HISTORY_TYPE_BOTH, false},
      {"EMS", HISTORY_TYPE_PERIOD, false},  {"EMS", HISTORY_TYPE_CHANGE, false},
      {"LC1", HISTORY_TYPE_OFF, false},
  };
  vantor_bridge_t *var = vb::tagdb::make_root();
  std::vector<std::unique_ptr<tag_t>> tags;
  {
    Store s = open_store();
    for (const Row &r : rows) {
      device_t *dev = vb::tagdb::new_device();
      std::snprintf(dev->no, sizeof dev->no, "%s", r.dev_no);
      const std::string key = std::string(r.dev_no) + ".V" + std::to_string(r.history);
      tags.push_back(make_tag(key.c_str(), TYPE_TAG_INT, r.history));
      tag_t *t = tags.back().get();
      var->gv = nullptr;  // without -p nothing persists
      vb::tagdb::persistence_link_published_tag(var, dev, t);
      EXPECT_EQ(t->shm_tag_p, nullptr);
      var->gv = s.get();
      t->read_cache.set_int(9);
      int calls = 0;
      // Registered before the link, so that a link reporting a change would be counted.
      register_data_collect_cb_by_tag(var, t, count_calls, &calls);
      vb::tagdb::persistence_link_published_tag(var, dev, t);
      vb::tagdb::persistence_link_published_tag(var, dev, t);  // a second publication changes nothing
      EXPECT_EQ(t->shm_tag_p != nullptr, r.persists) << key;
      EXPECT_EQ(calls, 0) << key;
      t->read_cache.set_int(11);  // a store that changes the value updates the record
      reflush_data_up(t);
      EXPECT_EQ(calls, 1) << key;
    }
    // The root is shared by the whole process and outlives this store, so it must not keep a
    // pointer to it.
    var->gv = nullptr;
  }
  Store s = open_store();
  // Three rows persist, and publishing each twice added no second record.
  EXPECT_EQ(s->shm_info->tags_index, 3);
  for (const Row &r : rows) {
    if (!r.persists) continue;
    const std::string key = std::string(r.dev_no) + ".V" + std::to_string(r.history);
    auto t = linked(s, key.c_str(), TYPE_TAG_INT);
    // 9 was in the cache at linking and updata_data_persistence was not called here, so 11 shows
    // that reflush_data_up updated the record.
    EXPECT_EQ(t->read_cache.to_int(), 11) << key;
  }
}

TEST_F(Persistence, ARestoreWritesTheReadCacheOnly) {
  {
    Store s = open_store();
    auto t = linked(s, "EMS.OnOff", TYPE_TAG_INT);
    set_value(t.get(), 1);
  }
  Store s = open_store();
  vantor_bridge_t *var = vb::tagdb::make_root();
  device_t *dev = vb::tagdb::new_device();
  std::snprintf(dev->no, sizeof dev->no, "EMS");
  auto t = make_tag("EMS.OnOff", TYPE_TAG_INT);
  // Each field gets a value of its own, different from the saved 1, so any write beyond the read
  // cache shows below.
  t->read_cache_time = 1234;
  t->write_cache_time = 5678;
  t->last_read_cache.set_int(-1);
  t->write_cache.set_int(-2);
  int changed = 0, flushed = 0;
  register_data_collect_cb_by_tag(var, t.get(), count_calls, &changed);
  register_data_flush_cb_by_tag(var, t.get(), count_calls, &flushed);
  var->gv = s.get();
  vb::tagdb::persistence_link_published_tag(var, dev, t.get());
  var->gv = nullptr;
  EXPECT_EQ(t->read_cache.to_int(), 1);
  EXPECT_EQ(t->last_read_cache.to_int(), -1);
  EXPECT_EQ(t->write_cache.to_int(), -2);
  EXPECT_EQ(t->read_cache_time, 1234);
  EXPECT_EQ(t->write_cache_time, 5678);
  // A restored value does not mark the tag as initialised.
  EXPECT_EQ(t->inited, 0);
  EXPECT_EQ(changed + flushed, 0);
}

// Run under ThreadSanitizer as well: stores on several threads while
// database passes read the same records.
TEST_F(Persistence, UpdatesRaceDatabasePasses) {
  constexpr int kTags = 8, kRounds = 2000;
  {
    Store s = open_store();
    std::vector<std::unique_ptr<tag_t>> tags;
    for (int i = 0; i < kTags; ++i) {
      tags.push_back(linked(s, ("EMS.R" + std::to_string(i)).c_str(), i % 2 ? TYPE_TAG_FLOAT : TYPE_TAG_INT));
    }
    // Declared after the tags and the store, so the threads are joined before either is destroyed,
    // even on an early exit.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&tags, w] {
        // Writer 0 takes the even tags and writer 1 the odd ones, so each record has one writer
        // and races only with the passes.
        for (int n = 1; n <= kRounds; ++n)
          for (int i = w; i < kTags; i += 2) set_value(tags[i].get(), n);
      });
    for (int p = 0; p < 5; ++p) EXPECT_GE(vb::tagdb::persistence_db_pass(s.get()), 0);
    // Destroying a jthread joins it. Without this wait the last pass could save a value from
    // before the final round.
    writers.clear();
    EXPECT_GE(vb::tagdb::persistence_db_pass(s.get()), 0);
  }
  // Forces the check below onto the database, where the last pass must have left 2000 for every
  // tag.
  reboot();
  for (int i = 0; i < kTags; ++i)
    EXPECT_EQ(restored(("EMS.R" + std::to_string(i)).c_str(), i % 2 ? TYPE_TAG_FLOAT : TYPE_TAG_INT), kRounds) << i;
}

}  // namespace
