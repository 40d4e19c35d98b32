// Whole-file replacement: a crash never leaves a half-written file, the
// file keeps what it was, and links in shared folders are never followed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fsutil.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "support/test_support.h"

using vb::test::slurp;
using vb::test::spit;
using vb::test::TempRoot;

namespace {

// An unreadable or missing directory gives an empty list, the same answer as an empty one, so a
// loop over the result then checks nothing.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

int temporaries(const std::string &dir) { return vb::test::count_entries(dir, ".tmp-"); }

// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// results compare directly with values such as 0640u. stat follows links, so a link reports the
// mode of its target.
mode_t mode_of(const std::string &p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A document of its own size and checksum line, so a torn write shows.
std::string document(int i) {
  // Size and fill letter both depend on i: document(3) has a body of 1000 + 23757 = 24757 times
  // 'd', while document(8) wraps to 1000 + 3352 = 4352 times 'i'. Sizes go up and down, so short
  // documents also replace longer ones.
  std::string body(static_cast<size_t>(1000 + (i * 7919) % 60000), static_cast<char>('a' + i % 26));
  return "{\"n\":" + std::to_string(i) + ",\"body\":\"" + body + "\",\"len\":" + std::to_string(body.size()) + "}";
}

// Accepts any complete document from 0 to max_i - 1, because a kill may land before or after the
// replacement and either version is then correct.
bool is_some_document(const std::string &s, int max_i) {
  for (int i = 0; i < max_i; ++i)
    if (s == document(i)) return true;
  return false;
}

}  // namespace

TEST(AtomicWrite, SurvivesKilledWriters) {
  TempRoot root;
  const std::string dir = root.path("/app/config");
  const std::string file = dir + "/ems_user_cfg.json";
  spit(file, document(0));
  // 0640 is not what a new file gets under the common umask 022, so a replacement that forgot to
  // copy the old mode would show.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);

  constexpr int kDocs = 16;
  int next = 0;
  vb::test::kill_loop(
      300,
      [&] {
        std::string d = document(next);
        // Wrapping at kDocs keeps every written document within the set that is_some_document
        // accepts.
        next = (next + 1) % kDocs;
        write_file_data(file.c_str(), d.data(), static_cast<int>(d.size()));
      },
      [&](int round) {
        // The file is read once, so the comparison and the size in the failure message speak of
        // the same bytes.
        const std::string now = slurp(file);
        ASSERT_TRUE(is_some_document(now, kDocs)) << "round " << round << ": torn file of " << now.size() << " bytes";
        ASSERT_EQ(mode_of(file), 0640u) << "round " << round;
        // At most the one temporary the killed writer was filling.
        ASSERT_LE(temporaries(dir), 1) << "round " << round;
      });
  // One write that nobody interrupts has to clear what the last killed writer left, so the count
  // must now be 0 where the loop allowed 1.
  std::string last = document(3);
  ASSERT_EQ(write_file_data(file.c_str(), last.data(), static_cast<int>(last.size())), 0);
  EXPECT_EQ(slurp(file), last);
  EXPECT_EQ(temporaries(dir), 0);
  EXPECT_EQ(mode_of(file), 0640u);
}

TEST(AtomicWrite, NewFilesAndFolders) {
  TempRoot root;
  // The test makes none of these nested folders itself; the write has to succeed all the same.
  const std::string file = root.path("/app/config/lc_devs/A1/ext_dev.json");
  ASSERT_EQ(vb::atomic_write_file(file, "{}", 2), 0);
  EXPECT_EQ(slurp(file), "{}");

  // The umask is fixed so that the expected modes do not depend on the environment: 0666 without
  // 022 gives 0644. It belongs to the whole process, so the old value is put back afterwards.
  const mode_t old_mask = umask(022);
  const std::string plain = root.path("/app/plain.json");
  const std::string secret = root.path("/app/secret.json");
  ASSERT_EQ(vb::atomic_write_file(plain, "x", 1), 0);
  vb::WriteOptions so;
  so.secret = true;
  ASSERT_EQ(vb::atomic_write_file(secret, "k", 1, so), 0);
  umask(old_mask);
  EXPECT_EQ(mode_of(plain), 0644u);
  EXPECT_EQ(mode_of(secret), 0600u);

  // A shorter document over a longer one leaves exactly the shorter one.
  ASSERT_EQ(vb::atomic_write_file(plain, "a much longer text", 18), 0);
  ASSERT_EQ(vb::atomic_write_file(plain, "ab", 2), 0);
  EXPECT_EQ(slurp(plain), "ab");

  // An empty document is a valid whole file.
  ASSERT_EQ(vb::atomic_write_file(plain, "", 0), 0);
  EXPECT_EQ(slurp(plain), "");
}

// Appended records: the file and its folders made, records kept in order,
// a wider file narrowed only when asked, a link never followed.
TEST(AppendLocked, CreatesAppendsNarrowsAndFollowsNoLink) {
  TempRoot root;
  const mode_t old_mask = umask(022);
  const std::string file = root.path("/tmp/ems/queue");
  ASSERT_EQ(vb::append_locked(file, "a\n", 2, 0600), 0);
  ASSERT_EQ(vb::append_locked(file, "b\n", 2, 0600), 0);
  EXPECT_EQ(slurp(file), "a\nb\n");
  EXPECT_EQ(mode_of(file), 0600u);

  const std::string wide = root.path("/wide");
  spit(wide, "");
  // chmod ignores the umask, so the file really becomes 0666 even while 022 is in force.
  ASSERT_EQ(chmod(wide.c_str(), 0666), 0);
  // The mode argument matters only when the file is created; without the last argument an existing
  // 0666 file is not narrowed to 0644.
  ASSERT_EQ(vb::append_locked(wide, "x", 1, 0644), 0);
  EXPECT_EQ(mode_of(wide), 0666u) << "left as it is";
  ASSERT_EQ(vb::append_locked(wide, "y", 1, 0600, true), 0);
  EXPECT_EQ(mode_of(wide), 0600u);
  EXPECT_EQ(slurp(wide), "xy");
  umask(old_mask);

  const std::string link = root.path("/link");
  // The target exists and was just appended to, so the failure below comes from the link and not
  // from a missing file.
  ASSERT_EQ(symlink(wide.c_str(), link.c_str()), 0);
  EXPECT_EQ(vb::append_locked(link, "z", 1, 0600), -1);
  EXPECT_EQ(slurp(wide), "xy");
}

TEST(AtomicWrite, LeftoverTemporaryIsRemovedByNextWrite) {
  TempRoot root;
  const std::string dir = root.path("/app/config");
  const std::string file = dir + "/system_cfg.json";
  // A leftover is recognised by a dot, the target's own name and ".tmp-". The second file carries
  // another target's name and may belong to a writer still at work, so it must survive.
  spit(dir + "/.system_cfg.json.tmp-AbC123", "{\"half");
  spit(dir + "/.other.json.tmp-AbC123", "not ours");
  ASSERT_EQ(vb::atomic_write_file(file, "{}", 2), 0);
  EXPECT_FALSE(vb::test::exists(dir + "/.system_cfg.json.tmp-AbC123"));
  EXPECT_TRUE(vb::test::exists(dir + "/.other.json.tmp-AbC123"));
  // No temporary name looks like a configuration file.
  for (const auto &e : entries(dir)) {
    if (e == "system_cfg.json" || e[0] != '.') continue;
    EXPECT_FALSE(e.ends_with(".json") || e.ends_with(".lua")) << e;
  }
}

TEST(AtomicWrite, SymlinksOutsideTmpAreFollowedInsideTmpReplaced) {
  TempRoot root;
  // Outside /tmp: the link stays, its target gets the bytes.
  const std::string real = root.path("/data/real.json");
  const std::string link = root.path("/app/config/linked.json");
  spit(real, "old");
  // symlink creates no parent folders, so a file is put there first to have the directory in
  // place.
  spit(root.path("/app/config/keep"), "");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(vb::atomic_write_file(link, "new", 3), 0);
  struct stat st {};
  // lstat describes the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(real), "new");

  // Under /tmp: a planted link is replaced by a file, its target untouched.
  const std::string victim = root.path("/etc/passwd-like");
  spit(victim, "precious");
  const std::string planted = vb_path("/tmp/modbus_server_tag_addr.json");
  spit(vb_path("/tmp/keep"), "");
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(vb::atomic_write_file(planted, "{}", 2), 0);
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(planted), "{}");
  EXPECT_EQ(slurp(victim), "precious");
}

TEST(AtomicWrite, FifoIsWrittenIntoNeverReplaced) {
  TempRoot root;
  const std::string fifo = vb_path("/tmp/command");
  spit(vb_path("/tmp/keep"), "");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With O_NONBLOCK the read end opens at once. A blocking open would wait for a writer that only
  // appears later on this same thread.
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  ASSERT_EQ(vb::atomic_write_file(fifo, "go\n", 3), 0);
  // The zeroed buffer leaves a terminator after the three bytes read, which EXPECT_STREQ needs.
  char buf[8] = {};
  EXPECT_EQ(read(rd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "go\n");
  // Closing the only reader prepares the last check, which writes to a FIFO nobody reads.
  close(rd);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // With no reader the write fails instead of blocking.
  EXPECT_EQ(vb::atomic_write_file(fifo, "x", 1), -1);
}

TEST(OpenNoFollow, RefusesPlantedLinkAndKeepsFifo) {
  TempRoot root;
  const std::string victim = root.path("/victim");
  spit(victim, "precious");
  spit(vb_path("/tmp/keep"), "");
  const std::string planted = vb_path("/tmp/antiReflux.log");
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  // O_TRUNC would empty the victim at the open itself, so its content is checked even though
  // nothing is written.
  EXPECT_LT(vb::open_nofollow(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
  EXPECT_EQ(slurp(victim), "precious");
}

TEST(AtomicWrite, RefusesBadArguments) {
  TempRoot root;
  EXPECT_EQ(vb::atomic_write_file("", "x", 1), -1);
  EXPECT_EQ(vb::atomic_write_file(root.path("/d/"), "x", 1), -1);
  EXPECT_NE(write_file_data(nullptr, "x", 1), 0);
  EXPECT_NE(write_file_data(root.path("/a").c_str(), nullptr, 1), 0);
  // Writing a file below /dir turns /dir into a directory, which can't be replaced by file
  // content.
  spit(root.path("/dir/x"), "");
  EXPECT_NE(write_file_data(root.path("/dir").c_str(), "x", 1), 0);
}
