// Shell quoting: whatever the text, the shell hands it back unchanged. And
// a program run for its output: what it printed, its status, the limits.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "support/test_support.h"

namespace {

struct QuoteCase {
  const char *name;
  std::string text;
};

void PrintTo(const QuoteCase &c, std::ostream *os) { *os << c.name; }

class ShellQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuote, ShellGivesBackTheSameBytes) {
  const std::string &text = GetParam().text;
  int status = -1;
  const std::string out = vb::test::run_capture({"/bin/sh", "-c", "printf %s " + vb::shell_quote(text)}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, text);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellQuote,
    ::testing::Values(QuoteCase{"plain", "abc"}, QuoteCase{"spaces", "two  words "},
                      QuoteCase{"single_quote", "it's"}, QuoteCase{"only_quotes", "'''"},
                      QuoteCase{"double_quotes", "say \"hi\""}, QuoteCase{"command_substitution", "$(touch /tmp/x)"},
                      QuoteCase{"backticks", "`id`"}, QuoteCase{"variable", "$HOME ${PATH}"},
                      QuoteCase{"separators", "a; b && c | d &"}, QuoteCase{"newline", "line1\nrm -rf x"},
                      QuoteCase{"backslash", "a\\b\\'c\\"}, QuoteCase{"glob", "* ?"},
                      QuoteCase{"redirect", "> out < in"}, QuoteCase{"dash", "-n"}, QuoteCase{"empty", ""},
                      QuoteCase{"escape_then_quote", "'\\''"}),
    [](const ::testing::TestParamInfo<QuoteCase> &info) { return std::string(info.param.name); });

// Quoted arguments stay separate words, however many spaces they hold.
TEST(ShellQuoteWords, EachQuotedArgumentIsOneWord) {
  const std::string line =
      "printf '[%s]' " + vb::shell_quote("a b") + " " + vb::shell_quote("") + " " + vb::shell_quote("c'd");
  EXPECT_EQ(vb::test::run_capture({"/bin/sh", "-c", line}), "[a b][][c'd]");
}

TEST(RunArgvOutput, OutputStatusAndLimits) {
  struct {
    std::vector<std::string> argv;
    std::size_t max_out;
    bool ran;
    int status;
    std::string out;
  } cases[] = {
      {{"/bin/sh", "-c", "printf 'a\\nb'; exit 3"}, 64, true, 3, "a\nb"},
      {{"sh", "-c", "printf 0123456789"}, 4, true, 0, "0123"},  // looked up in PATH, output cut
      {{"/bin/sh", "-c", "echo err >&2"}, 64, true, 0, ""},      // standard error discarded
      {{"/nonexistent/program"}, 64, false, -1, ""},
      {{}, 64, false, -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv.empty() ? std::string("(none)") : c.argv.back());
    const vb::argv_output r = vb::run_argv_output(c.argv, 10000, c.max_out);
    EXPECT_EQ(r.ran, c.ran);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // Past the limit the program is stopped and counts as not run.
  const vb::argv_output late = vb::run_argv_output({"/bin/sh", "-c", "echo early; exec sleep 30"}, 300, 64);
  EXPECT_FALSE(late.ran);
  EXPECT_EQ(late.out, "early\n");
}

}  // namespace
