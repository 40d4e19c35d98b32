// Shell quoting: whatever the text, the shell hands it back unchanged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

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

}  // namespace
