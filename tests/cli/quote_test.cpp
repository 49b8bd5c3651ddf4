// Quoted literals in messages: escapes, invalid UTF-8 and characters that do not print.
#include "cli/quote.h"

#include <gtest/gtest.h>

namespace tallyloom::cli {
namespace {

TEST(QuoteTest, Table) {
  const struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\u007f")"},
      {"caf\u00e9 \u30ce\U0001f600", "\"caf\u00e9 \u30ce\U0001f600\""},
      {"\u00a0\u0085\u200b\u2028\ufeff", R"("\u00a0\u0085\u200b\u2028\ufeff")"},
      {"\U000e0001\U000f0000", R"("\U000e0001\U000f0000")"},
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82z", R"("\xe2\x82z")"},                // cut short, then resumes
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(Quote(row.in), row.want);
  }
}

}  // namespace
}  // namespace tallyloom::cli
