/*
 * Checks the file, digest, mount-table, open-file, command-output and text helpers against real
 * files and real commands. Tests that touch the disk create a TempRoot first and write their input
 * below it. The mount tests write a table there and then pass is_mounted a bare path, so the
 * lookup depends on the TempRoot still being alive. Failures are checked by return code, and for
 * several helpers also by the text captured from stderr. The text helpers at the end are run from
 * tables of sizes around the cutting point.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using vb::test::slurp;
using vb::test::spit;
using vb::test::TempRoot;

// Gives an independent digest by running the external md5sum, so the tool must be installed where
// the tests run. Its output is the 32 hex digits followed by the file name, and substr keeps the
// digits. The status starts at -1, so a run that never sets it fails the check.
std::string md5sum_of(const std::string &path) {
  int status = -1;
  const std::string out = vb::test::run_capture({"md5sum", path}, &status);
  EXPECT_EQ(status, 0);
  return out.substr(0, 32);
}

TEST(LoadFile, ReadsBinaryBytesAndClearsErrnoWhenMissing) {
  TempRoot root;
  // The length is passed because the first byte is zero: built from the pointer alone, the string
  // would be empty.
  const std::string bin("\x00\x01\xff\n\x00z", 6);
  spit(root.path("/cert.der"), bin);
  UA_ByteString b = loadFile(root.path("/cert.der").c_str());
  EXPECT_EQ(b.length(), bin.size());
  EXPECT_EQ(b.view(), bin);

  // Sets errno to something other than zero, so the 0 checked below must come from loadFile
  // itself, although opening a missing file sets errno too.
  errno = EBADF;
  UA_ByteString missing = loadFile(root.path("/nope").c_str());
  EXPECT_EQ(missing.length(), 0u);
  EXPECT_EQ(missing.data(), nullptr);
  EXPECT_EQ(errno, 0);
}

TEST(WriteFileDataSafe, ReplacesWholeFileAndCreatesParents) {
  TempRoot root;
  const std::string p = root.path("/a/b/c/cfg.json");
  const std::string longer = "{\"key\":\"a much longer document than the next\"}";
  const std::string shorter = "{\"k\":1}";
  EXPECT_EQ(write_file_data_safe(p.c_str(), longer.c_str(), static_cast<int>(longer.size())),
            static_cast<int>(longer.size()));
  EXPECT_EQ(slurp(p), longer);
  // The shorter text goes second: if the old content were not dropped, the tail of the longer
  // document would still follow it.
  EXPECT_EQ(write_file_data_safe(p.c_str(), shorter.c_str(), static_cast<int>(shorter.size())),
            static_cast<int>(shorter.size()));
  EXPECT_EQ(slurp(p), shorter);

  // A new file is 0666 before the mask, parents 0777 before the mask.
  const mode_t old = umask(0);
  const std::string q = root.path("/m/new.json");
  EXPECT_EQ(write_file_data_safe(q.c_str(), "x", 1), 1);
  // The mask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test early and keep 0 for later tests.
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(q.c_str(), &st), 0);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type that st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat(root.path("/m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(WriteFileDataSafe, FailuresReturnMinusOne) {
  TempRoot root;
  spit(root.path("/file"), "x");
  // A parent that is a regular file cannot become a folder.
  EXPECT_EQ(write_file_data_safe(root.path("/file/sub.json").c_str(), "y", 1), -1);
  EXPECT_EQ(write_file_data_safe(nullptr, "y", 1), -1);
  // This path could be written, so the negative length alone causes the failure.
  EXPECT_EQ(write_file_data_safe(root.path("/z").c_str(), "y", -1), -1);
}

TEST(CopyFile, CopiesAndReportsErrorsWithoutEndingTheProcess) {
  TempRoot root;
  std::string big(5000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, zeros included, so a copy
  // that treated the data as text would stop at the first byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  spit(root.path("/src.bin"), big);
  EXPECT_EQ(copy_file(root.path("/src.bin").c_str(), root.path("/dst.bin").c_str()), 0);
  EXPECT_EQ(slurp(root.path("/dst.bin")), big);

  // Truncates a longer destination.
  spit(root.path("/small"), "abc");
  EXPECT_EQ(copy_file(root.path("/small").c_str(), root.path("/dst.bin").c_str()), 0);
  EXPECT_EQ(slurp(root.path("/dst.bin")), "abc");

  // One capture spans both failing calls, since the two messages are looked up in the same text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(copy_file(root.path("/missing").c_str(), root.path("/out").c_str()), -1);
  EXPECT_EQ(copy_file(root.path("/small").c_str(), root.path("/no/such/dir/out").c_str()), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("无法打开源文件"), std::string::npos) << err;
  EXPECT_NE(err.find("无法创建或打开目标文件"), std::string::npos) << err;
  // A missing source must not leave an empty destination behind.
  EXPECT_FALSE(vb::test::exists(root.path("/out")));
}

TEST(Md5, AgreesWithMd5sum) {
  TempRoot root;
  std::string data;
  // 251 does not divide 1024, so the blocks differ: byte 1024 has the value 20, not 0, and a block
  // read twice or skipped changes the digest.
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i % 251));  // spans several 1024-byte reads, has zeros
  const std::string p = root.path("/blob");
  spit(p, data);
  // Room for 32 hex digits and the terminator.
  char hex[33];
  ASSERT_EQ(get_file_md5(p.c_str(), hex), 0);
  EXPECT_EQ(std::string(hex), md5sum_of(p));

  // An empty file is a success with the digest of no bytes, not an error.
  spit(root.path("/empty"), "");
  ASSERT_EQ(get_file_md5(root.path("/empty").c_str(), hex), 0);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");

  testing::internal::CaptureStderr();
  // Failure is 1 here, where copy_file returns -1; a test for a negative result would miss it.
  EXPECT_EQ(get_file_md5(root.path("/missing").c_str(), hex), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening file"), std::string::npos);
  EXPECT_EQ(get_file_md5(nullptr, hex), 1);
  EXPECT_EQ(get_file_md5(p.c_str(), nullptr), 1);
}

TEST(Md5, TextDigests) {
  char out[33];
  char abc[] = "abc";
  ASSERT_EQ(cal_md5(abc, out), 0);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(cal_md5(nullptr, out), 1);
}

TEST(Md5, FileAsTextStopsAtFirstZeroByte) {
  TempRoot root;
  // The explicit 8 keeps the zero byte and "tail" in the file. The digest must equal that of
  // "abc", so the four bytes after the zero do not count.
  spit(root.path("/with_zero"), std::string("abc\0tail", 8));
  spit(root.path("/abc"), "abc");
  // The caller owns the returned buffer and releases it with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> a(cal_file_md5(root.path("/with_zero").c_str()), &std::free);
  ASSERT_TRUE(a);
  EXPECT_STREQ(a.get(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(std::string(a.get()), md5sum_of(root.path("/abc")));

  // A missing file gives an allocated empty string rather than null, so callers have to look at
  // the text to notice the failure, and still free it.
  std::unique_ptr<char, decltype(&std::free)> m(cal_file_md5(root.path("/missing").c_str()), &std::free);
  ASSERT_TRUE(m);
  EXPECT_STREQ(m.get(), "");
}

// A match returns 0 and no match returns -1, so the result must not be used as a plain truth
// value. A match needs a source that starts with /dev/ and a mount point equal to the whole path.
TEST(IsMounted, MatchesWholeMountPointOnDevDevices) {
  TempRoot root;
  spit(root.path("/etc/mtab"),
       "proc /proc proc rw 0 0\n"
       "/dev/sda1 /mnt/ssd2 ext4 rw 0 0\n"
       "/dev/sdb1 /media/my\\040disk ext4 rw 0 0\n"
       "tmpfs /mnt/ram tmpfs rw 0 0\n"
       "server:/dev/export /mnt/nfs nfs rw 0 0\n"
       "/dev/mmcblk0p1 /app/data ext4 rw 0 0\n");
  struct Case {
    const char *path;
    int expected;
  };
  const std::vector<Case> cases = {
      {"/app/data", 0},       // exact mount point on a /dev/ device
      {"/mnt/ssd", -1},       // only a prefix of /mnt/ssd2
      {"/mnt/ssd2", 0},
      {"/mnt/ssd2/sub", -1},  // a folder below a mount point is not one
      {"/media/my disk", 0},  // \040 decoded to a space
      {"/media/my", -1},
      {"/mnt/ram", -1},       // not from a /dev/ device
      {"/mnt/nfs", -1},       // "/dev/" only inside the source
      {"/dev/sda1", -1},      // a source is not a mount point
      {"/proc", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(is_mounted(c.path), c.expected) << c.path;
  EXPECT_EQ(is_mounted(nullptr), -1);
}

// No table is written in this root. The result is the same -1 as for a path that is not mounted;
// only the message on stderr tells the two apart.
TEST(IsMounted, MissingTableReportsAndFails) {
  TempRoot root;
  testing::internal::CaptureStderr();
  EXPECT_EQ(is_mounted("/app/data"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fopen"), std::string::npos);
}

TEST(FileIsOpen, SeesOwnDescriptors) {
  TempRoot root;
  const std::string p = root.path("/held_open.dev");
  spit(p, "x");
  EXPECT_EQ(file_is_open(p.c_str()), 0);
  // The test process holds the file itself, so the check has to count the caller's own
  // descriptors.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_is_open(p.c_str()), 1);
  std::string dev = p;
  EXPECT_EQ(dev_is_open(dev.data()), 1);
  ::close(fd);
  // Back to 0 after the close: the answer follows the present state and is not remembered from the
  // earlier call.
  EXPECT_EQ(file_is_open(p.c_str()), 0);
  EXPECT_EQ(file_is_open(nullptr), -1);
}

// Output is read in pieces of at most size - 1 characters, each overwriting the one before, so the
// buffer ends with the last line or the last part of a long line. A command that prints nothing
// leaves the buffer alone and still returns 0.
TEST(GetCommandReturn, KeepsLastPiece) {
  struct Case {
    const char *command;
    int size;
    const char *expected;
  };
  const std::vector<Case> cases = {
      {"printf 'one\\ntwo\\nlast\\n'", 64, "last\n"},
      {"printf 'no newline'", 64, "no newline"},
      {"printf 'abcdefgh\\n'", 4, "gh\n"},  // pieces "abc", "def", "gh\n"
      {"true", 64, "unchanged"},
  };
  for (const Case &c : cases) {
    std::vector<char> buf(static_cast<size_t>(c.size), '\0');
    // The preset text makes an untouched buffer visible, as the "true" case needs; in the buffer
    // of 4 it is cut to "unc".
    local_strlcpy(buf.data(), "unchanged", buf.size());
    std::string cmd = c.command;
    testing::internal::CaptureStdout();
    EXPECT_EQ(getCommandReturn(cmd.data(), buf.data(), c.size), 0) << c.command;
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buf.data(), c.expected) << c.command;
  }
  // One byte has room for the terminator alone, and the call refuses it with 1.
  char small[1];
  std::string cmd = "true";
  testing::internal::CaptureStderr();
  EXPECT_EQ(getCommandReturn(cmd.data(), small, 1), 1);
  testing::internal::GetCapturedStderr();
}

// The result is the full source length, whatever was copied, so a result of at least dest_size
// means the text was cut: ten digits into 10 bytes return 10 and leave nine. Size 0 writes
// nothing, not even a terminator.
TEST(TextHelpers, LocalStrlcpy) {
  struct Case {
    const char *src;
    size_t dest_size;
    size_t result;
    const char *dest;  // expected content; nullptr: untouched
  };
  const std::vector<Case> cases = {
      {"0123456789", 4, 10, "012"},
      {"0123456789", 11, 10, "0123456789"},
      {"0123456789", 10, 10, "012345678"},
      {"", 4, 0, ""},
      {"abc", 1, 3, ""},
      {"abc", 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    char dest[16];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(local_strlcpy(dest, c.src, c.dest_size), c.result) << c.src << "/" << c.dest_size;
    if (c.dest != nullptr) {
      EXPECT_STREQ(dest, c.dest);
    } else {
      EXPECT_EQ(dest[0], '#');
    }
  }
  char d[4] = "xy";
  // A null source returns 0 and leaves the old content in place.
  EXPECT_EQ(local_strlcpy(d, nullptr, 4), 0u);
  EXPECT_STREQ(d, "xy");
  EXPECT_EQ(local_strlcpy(nullptr, "abc", 4), 0u);
}

TEST(TextHelpers, Utf8CutsAtCharacterBoundary) {
  // "柜" is three bytes (E6 9F 9C), "é" two (C3 A9).
  struct Case {
    const char *src;
    size_t dest_size;
    const char *dest;
  };
  const std::vector<Case> cases = {
      {"ab\xE6\x9F\x9C", 6, "ab\xE6\x9F\x9C"},  // fits whole
      {"ab\xE6\x9F\x9C", 5, "ab"},                // 4 bytes of room: the character does not fit
      {"ab\xE6\x9F\x9C", 4, "ab"},
      {"ab\xE6\x9F\x9C", 3, "ab"},
      {"\xC3\xA9\xC3\xA9", 4, "\xC3\xA9"},
      {"\xE6\x9F\x9C", 3, ""},
      {"plain ascii", 6, "plain"},
  };
  for (const Case &c : cases) {
    char dest[16];
    // As with local_strlcpy, the result is the uncut length in bytes: "ab柜" into 5 bytes returns 5
    // though only "ab" is stored.
    EXPECT_EQ(vb::utf8_strlcpy(dest, c.src, c.dest_size), std::strlen(c.src));
    EXPECT_STREQ(dest, c.dest) << c.src << "/" << c.dest_size;
    // The same cut on a string, to dest_size - 1 bytes.
    std::string s = c.src;
    vb::utf8_cut(s, c.dest_size - 1);
    EXPECT_EQ(s, c.dest) << c.src << "/" << c.dest_size;
  }
  EXPECT_EQ(vb::utf8_strlcpy(nullptr, "x", 4), 0u);
}

TEST(TextHelpers, LowerCase) {
  // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so they catch a range that is one too
  // wide. The two bytes of "É" must stay as they are, since only ASCII letters change.
  char s[] = "RS485_1 Ab-Z@[\xc3\x89]";
  str_to_lower_case(s);
  EXPECT_STREQ(s, "rs485_1 ab-z@[\xc3\x89]");
  str_to_lower_case(nullptr);
}

}  // namespace
