// The installed-version record, the data-disk path of each board on a
// scratch root, and disk usage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "uaserver/log_lines.h"
#include "uaserver/system_info.h"

namespace {

namespace fs = std::filesystem;

class SystemInfo : public ::testing::Test {
 protected:
  // The members are built before this body runs, so levels_ exists by the time the level changes.
  SystemInfo() { g_ems_log_level = LOG_DEBUG; }
  int errors(const std::string &needle) const { return vb::test::program_lines(log_, LOG_ERR, needle); }

  vb::test::LogLevelGuard levels_;
  vb::LogCapture log_;
  vb::test::TempRoot root_;
};

TEST_F(SystemInfo, VersionRecordIsWrittenWithItsFolderAndReplacesTheOldOne) {
  const std::string path = root_.path("/app/upstart/verlist/ormd_ver.json");
  // The empty string stands for no earlier record: nothing is written, and the folder has to be
  // made by the call.
  for (const char *before : {"", "{\"name\":\"old\",\"version\":\"0.0.1.200001010000\"}"}) {
    SCOPED_TRACE(before);
    if (*before != '\0') vb::test::spit(path, before);
    EXPECT_EQ(check_and_update_ormd_version(path.c_str()), 0);
    const std::string text = vb::test::slurp(path);
    EXPECT_NE(text.find('\n'), std::string::npos) << "formatted";
    vb::JsonPtr rec(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(rec) << text;
    EXPECT_EQ(cJSON_GetArraySize(rec.get()), 2);
    // This check proves the replacement: the old version "0.0.1.200001010000" would also match the
    // pattern below, but its name is "old".
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(rec.get(), "name")), "ormd");
    const char *version = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(rec.get(), "version"));
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d{12})"))) << version;
  }
  // The mask can be read only by setting it, so the second call puts the old value back at once.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(root_.path("/app/upstart/verlist").c_str(), &st), 0);
  // The expected mode follows the mask of whoever runs the test: 022 leaves 0755, 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
}

TEST_F(SystemInfo, VersionRecordThatCannotBeWrittenIsLoggedAndStartUpGoesOn) {
  // A plain file in the folder's place makes creating it fail even for root, which missing
  // permissions would not.
  vb::test::spit(root_.path("/app/upstart"), "a file where the folder should be");
  const std::string path = root_.path("/app/upstart/verlist/ormd_ver.json");
  EXPECT_EQ(check_and_update_ormd_version(path.c_str()), 0);
  EXPECT_FALSE(vb::test::exists(path));
  EXPECT_EQ(errors("write version record"), 1);
  EXPECT_EQ(vb::test::slurp(root_.path("/app/upstart")), "a file where the folder should be");
}

TEST_F(SystemInfo, DiskPathByBoardNameAndTheLinkToIt) {
  enum class at_link { nothing, folder, dangling_link };
  struct Row {
    const char *board;
    bool mnt_exists;
    at_link before;
    const char *path;      // expected, nullptr for a failure
    int status;            // exit status of a failure
    const char *link_to;   // what "/mnt/ssd" is afterwards: a link to this, "" none, "dir" a folder
  };
  // The name is matched as a part of the text, as the row with "X_" and "_Y" around it shows.
  // Whatever already stands at "/mnt/ssd", a folder or a dangling link, is kept, and the path is
  // returned all the same.
  const Row rows[] = {
      {"TARQVEX_RV340", true, at_link::nothing, "/mnt/sdisk", 0, "/mnt/sdisk"},
      {"TARQVEX_RV340_V2", true, at_link::folder, "/mnt/sdisk", 0, "dir"},
      {"TARQVEX_MA35D1", true, at_link::nothing, "/mnt/sdisk", 0, "/mnt/sdisk"},
      {"TARQVEX_RK3568", true, at_link::nothing, "/mnt/ssd", 0, ""},
      {"X_TARQVEX_MA35D1_Y", true, at_link::nothing, "/mnt/sdisk", 0, "/mnt/sdisk"},
      {"TARQVEX_RV340", true, at_link::dangling_link, "/mnt/sdisk", 0, "/nowhere"},
      {"OTHER_BOARD", true, at_link::nothing, nullptr, 567, ""},
      {"TARQVEX_RV340", false, at_link::nothing, nullptr, 5678, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.board) + (row.mnt_exists ? "" : " without /mnt"));
    // Root, board and log are new for each row, so a link or message from one row cannot affect
    // the next.
    vb::test::TempRoot root;
    vb::test::ScopedEnv board("VANTOR_BOARD_NAME", row.board);
    vb::LogCapture log;
    const std::string link = root.path("/mnt/ssd");
    if (row.mnt_exists) fs::create_directories(root.path("/mnt"));
    if (row.before == at_link::folder) fs::create_directories(link);
    if (row.before == at_link::dangling_link) fs::create_symlink("/nowhere", link);

    // No expected status is -1, so finding it unchanged after a success shows that the call did
    // not write it.
    int status = -1;
    const char *path = get_disk_path(&status);
    if (row.path != nullptr) {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(std::string(path), root.path(row.path));
      EXPECT_EQ(status, -1) << "untouched";
    } else {
      EXPECT_EQ(path, nullptr);
      EXPECT_EQ(status, row.status);
      // 567 belongs to an unknown board; 5678 to a link that could not be made because "/mnt" is
      // missing.
      const std::string text = row.status == 567 ? "get disk path failed" : link + "->" + root.path("/mnt/sdisk") + " err";
      EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, text), 1) << text;
    }

    const std::string want = row.link_to;
    if (want.empty()) {
      // symlink_status does not follow links, so a dangling one would count as existing and fail
      // this check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    } else if (want == "dir") {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
    } else {
      ASSERT_TRUE(fs::is_symlink(link));
      // The link made by the call points to a path inside the scratch root, while the one planted
      // by the test keeps its bare "/nowhere".
      EXPECT_EQ(fs::read_symlink(link).string(), want == "/nowhere" ? want : root.path(want));
    }
  }
}

TEST_F(SystemInfo, DiskPathTextStaysValidAcrossRoots) {
  vb::test::ScopedEnv board("VANTOR_BOARD_NAME", "TARQVEX_RK3568");
  const char *first = get_disk_path();
  ASSERT_NE(first, nullptr);
  // A copy of the characters, to compare with what the pointer shows after another root has been
  // used.
  const std::string kept = first;
  {
    vb::test::TempRoot other;
    const char *second = get_disk_path();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second), other.path("/mnt/ssd"));
  }
  EXPECT_EQ(std::string(first), kept);
  // Compares the pointers, not the characters: with the first root current again, the earlier text
  // is returned and no new one is made.
  EXPECT_EQ(get_disk_path(), first) << "the same text for the same path";
}

TEST_F(SystemInfo, DiskUsageOfAFileSystemAndOfAMissingPath) {
  double percent = -1;
  uint64_t used = 0, total = 0;
  const double r = get_disk_usage(root_.dir().c_str(), &percent, &used, &total);
  ASSERT_GT(total, 0u);
  EXPECT_LE(used, total);
  EXPECT_EQ(r, percent);
  // Compared in single precision, since the percentage may carry no more than that. The assertion
  // on total above keeps this division from having a zero divisor.
  EXPECT_FLOAT_EQ(static_cast<float>(percent), static_cast<float>(used) * 100.0f / static_cast<float>(total));
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);
  EXPECT_GE(get_disk_usage(root_.dir().c_str(), nullptr, nullptr, nullptr), 0.0) << "outputs may be null";

  // Distinct non-zero values, so that an output set to zero on failure would be noticed.
  double p = 42;
  uint64_t u = 7, t = 9;
  EXPECT_EQ(get_disk_usage(root_.path("/missing").c_str(), &p, &u, &t), 0.0);
  EXPECT_EQ(p, 42);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(t, 9u);
}

}  // namespace
