/*
 * Follows trace buffers through their life: created, switched on by UD_log_update_en according to
 * ud_log_Level, filled by UD_log_sprintf and written to a file by fwrite_flush_UD_log. A buffer's
 * family callback reads the mask and tells whether it is to be on. The calls return 0 on success,
 * 1 when the buffer is refused or disabled, and a flush returns 2 when the file cannot be written.
 * Buffers hang in one global list, which the fixture resets around each test, and files go to a
 * temporary root.
 */
#include "logs/trace_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/log.h"
#include "support/test_support.h"

namespace {

using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;

// The two families of the callers: bit 0 the grid-limit controllers, bit 1
// the microgrid engines.
int grid_limit_family(UD_log *) { return static_cast<int>(ud_log_Level & 1); }
// A mask of 2 gives 1 here and 0 for the other family; a mask of 3 gives 1 for both.
int microgrid_family(UD_log *) { return static_cast<int>((ud_log_Level >> 1) & 1); }

int buffers_in_list() {
  int n = 0;
  // The walk starts after the head, which is no buffer itself, so an empty list counts 0.
  list_for_each_safe(pos, next, &ud_log_list_head->list) ++n;
  return n;
}

class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test in the same process, so a repeated init has to succeed too. The reset
    // then lets every test begin with an empty list.
    ASSERT_EQ(UD_log_init(), 0);
    vb::trace_log_reset_for_test();
    // Flushed files land in /tmp below the temporary root, so the folder has to be there first.
    std::filesystem::create_directories(root_.path("/tmp"));
  }
  void TearDown() override { vb::trace_log_reset_for_test(); }

  std::string tmp(const std::string &name) const { return root_.path("/tmp/" + name); }

  // A buffer enabled through the mask.
  UD_log *enabled(const char *name, SET_EN_BACK family, long mask) {
    // The mask must contain the bit of the family. Setting it is not enough: the update after the
    // creation is what switches the buffer on, and the check returning 0 confirms it.
    ud_log_Level = mask;
    UD_log *b = UD_log_creat(name, family);
    EXPECT_NE(b, nullptr);
    UD_log_update_en();
    EXPECT_EQ(UD_log_check_null(b), 0);
    return b;
  }

  vb::test::ScopedLogLevels levels_;
  vb::test::TempRoot root_;
};

TEST_F(TraceLogTest, NewBufferStaysDisabledUntilTheNextUpdate) {
  ud_log_Level = 1;
  UD_log *b = UD_log_creat("antiReflux.log", grid_limit_family);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(UD_log_check_null(b), 1);

  // Text for a disabled buffer goes to the program log at debug level instead. Level 7 lets it
  // through and level 6 filters it; the call returns 1 either way.
  g_ems_log_level = 7;
  {
    vb::LogCapture cap;
    EXPECT_EQ(UD_log_sprintf(b, "step %d\n", 1), 1);
    const auto lines = cap.lines(vb::LOG_STREAM_PROGRAM);
    ASSERT_EQ(lines.size(), 1u);
    // Masks off the facility bits so that only the severity is compared.
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_DEBUG);
    EXPECT_NE(lines[0].text.find("[DEBUG][ems_syslog]"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("step 1\n"), std::string::npos) << lines[0].text;
  }
  g_ems_log_level = 6;
  {
    vb::LogCapture cap;
    EXPECT_EQ(UD_log_sprintf(b, "step %d\n", 2), 1);
    EXPECT_TRUE(cap.lines().empty());
  }
  EXPECT_EQ(fwrite_flush_UD_log(b), 1);
  EXPECT_EQ(clear_UD_log(b), 1);
  EXPECT_EQ(UD_log_free(b), 1) << "a disabled buffer is not freed";
  EXPECT_FALSE(exists(tmp("antiReflux.log")));

  // The mask has been 1 since before the creation; only this call makes it count.
  EXPECT_EQ(UD_log_update_en(), 0);
  EXPECT_EQ(UD_log_sprintf(b, "step %d\n", 3), 0);
  EXPECT_EQ(fwrite_flush_UD_log(b), 0);
  EXPECT_EQ(slurp(tmp("antiReflux.log")), "step 3\n") << "lines of the disabled time are not kept";

  // Clearing the mask switches it off again; the file keeps its last trace.
  ud_log_Level = 0;
  UD_log_update_en();
  EXPECT_EQ(UD_log_sprintf(b, "step 4\n"), 1);
  EXPECT_EQ(fwrite_flush_UD_log(b), 1);
  // A refused flush does not open the file, otherwise it would now be empty.
  EXPECT_EQ(slurp(tmp("antiReflux.log")), "step 3\n");
}

TEST_F(TraceLogTest, MaskSwitchesFamiliesByTheirBit) {
  struct Buf {
    const char *name;
    SET_EN_BACK family;
    bool written;
  };
  const Buf bufs[] = {
      {"dc_micro.log", microgrid_family, true},
      {"micro.log", microgrid_family, true},
      {"antiReflux.log", grid_limit_family, false},
  };
  // Binary 10: bit 1 is set for the two microgrid buffers, bit 0 is clear for the grid-limit one.
  ud_log_Level = 2;
  UD_log *made[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(made[i] = UD_log_creat(bufs[i].name, bufs[i].family), nullptr);
  UD_log_update_en();
  for (int i = 0; i < 3; ++i) {
    UD_log_sprintf(made[i], "%s\n", bufs[i].name);
    fwrite_flush_UD_log(made[i]);
    if (bufs[i].written)
      EXPECT_EQ(slurp(tmp(bufs[i].name)), std::string(bufs[i].name) + "\n");
    else
      EXPECT_FALSE(exists(tmp(bufs[i].name))) << bufs[i].name;
  }
}

TEST_F(TraceLogTest, NameOfAtMost20CharactersIsAccepted) {
  // Ten letters and ten digits make exactly 20 characters; the added x below makes 21.
  EXPECT_NE(UD_log_creat("abcdefghij0123456789", grid_limit_family), nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(UD_log_creat("abcdefghij0123456789x", grid_limit_family), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error,file_name > 20 size! you need to reset!\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(UD_log_creat(nullptr, grid_limit_family), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error,file_name is NULL?\n");
  // Only the accepted buffer is in the list; a refused name leaves nothing behind.
  EXPECT_EQ(buffers_in_list(), 1);
}

TEST_F(TraceLogTest, InvalidBufferIsRefusedWithItsMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(UD_log_check_null(nullptr), 1);
  EXPECT_EQ(UD_log_sprintf(nullptr, "x"), 1);
  EXPECT_EQ(fwrite_flush_UD_log(nullptr), 1);
  EXPECT_EQ(clear_UD_log(nullptr), 1);
  EXPECT_EQ(UD_log_free(nullptr), 1);
  std::string expected;
  // Five calls, five lines: each function makes the check itself and reports once.
  for (int i = 0; i < 5; ++i) expected += "Error,self or file_name is NULL!!\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

  UD_log *b = enabled("micro.log", microgrid_family, 2);
  UD_log *const head = ud_log_list_head;
  ud_log_list_head = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(UD_log_check_null(b), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Put back before anything else uses the list, TearDown included.
  ud_log_list_head = head;
  EXPECT_EQ(err, "Error, ud_log_list_head is NULL!!\n");
}

TEST_F(TraceLogTest, LongLineIsAppendedWhole) {
  UD_log *b = enabled("micro.log", microgrid_family, 2);
  // Far longer than an ordinary trace line, to show that neither its end nor the line after it is
  // lost.
  const std::string line(3000, 'z');
  EXPECT_EQ(UD_log_sprintf(b, "head %s\n", line.c_str()), 0);
  EXPECT_EQ(UD_log_sprintf(b, "tail\n"), 0);
  EXPECT_EQ(fwrite_flush_UD_log(b), 0);
  EXPECT_EQ(slurp(tmp("micro.log")), "head " + line + "\ntail\n");
}

TEST_F(TraceLogTest, FlushEmptiesTheBufferAndEachFlushRewritesTheFile) {
  UD_log *b = enabled("dc_micro.log", microgrid_family, 2);
  UD_log_sprintf(b, "one\n");
  EXPECT_EQ(fwrite_flush_UD_log(b), 0);
  EXPECT_EQ(slurp(tmp("dc_micro.log")), "one\n");
  // A flush with nothing new still rewrites the file, so the earlier "one" is gone rather than
  // kept.
  EXPECT_EQ(fwrite_flush_UD_log(b), 0);
  EXPECT_TRUE(exists(tmp("dc_micro.log")));
  EXPECT_EQ(slurp(tmp("dc_micro.log")), "");

  UD_log_sprintf(b, "dropped\n");
  // Drops the text not yet flushed but leaves the buffer enabled, so the next line is accepted.
  EXPECT_EQ(clear_UD_log(b), 0);
  UD_log_sprintf(b, "kept\n");
  EXPECT_EQ(fwrite_flush_UD_log(b), 0);
  EXPECT_EQ(slurp(tmp("dc_micro.log")), "kept\n");
}

TEST_F(TraceLogTest, FreeingOneBufferLeavesTheOtherEnabled) {
  ud_log_Level = 3;
  UD_log *a = UD_log_creat("antiReflux.log", grid_limit_family);
  UD_log *m = UD_log_creat("micro.log", microgrid_family);
  ASSERT_TRUE(a && m);
  UD_log_update_en();
  EXPECT_EQ(UD_log_free(a), 0);
  EXPECT_EQ(buffers_in_list(), 1);
  // Walks the list again after the free: the freed buffer must be out of it, and the other one
  // must stay on.
  UD_log_update_en();
  EXPECT_EQ(UD_log_check_null(m), 0);
  EXPECT_EQ(UD_log_sprintf(m, "still here\n"), 0);
  EXPECT_EQ(fwrite_flush_UD_log(m), 0);
  EXPECT_EQ(slurp(tmp("micro.log")), "still here\n");
}

TEST_F(TraceLogTest, FlushNeverFollowsALinkPlantedAtTheName) {
  const std::string target = root_.path("/precious.txt");
  spit(target, "keep me");
  // The trace file's name now leads to a file outside the folder, which an ordinary open for
  // writing would empty.
  ASSERT_EQ(symlink(target.c_str(), tmp("micro.log").c_str()), 0);

  UD_log *b = enabled("micro.log", microgrid_family, 2);
  UD_log_sprintf(b, "trace\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(fwrite_flush_UD_log(b), 2);
  // rfind with position 0 tests only the beginning, so the rest of the message may vary.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("fwrite_flush_UD_log: Write error", 0), 0u);
  EXPECT_EQ(slurp(target), "keep me");

  // The failed flush emptied the buffer all the same.
  ASSERT_EQ(unlink(tmp("micro.log").c_str()), 0);
  EXPECT_EQ(fwrite_flush_UD_log(b), 0);
  EXPECT_EQ(slurp(tmp("micro.log")), "");
}

TEST_F(TraceLogTest, FlushDoesNotWaitOnAFifoPlantedAtTheName) {
  // Opening a FIFO for writing normally blocks until someone reads it, and nobody does here; a
  // waiting flush would hang the test.
  ASSERT_EQ(mkfifo(tmp("dc_micro.log").c_str(), 0600), 0);
  UD_log *b = enabled("dc_micro.log", microgrid_family, 2);
  UD_log_sprintf(b, "trace\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(fwrite_flush_UD_log(b), 2);
  // Ends the capture; the text is not compared.
  testing::internal::GetCapturedStderr();
  struct stat st {};
  // lstat looks at the entry itself, showing that the FIFO was not replaced by a regular file.
  ASSERT_EQ(lstat(tmp("dc_micro.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
