// Quoting, as access-log paths, messages and help pages show texts: escapes, printable
// characters of every script, and broken UTF-8 byte by byte.
#include "support/quote.h"

#include <gtest/gtest.h>

#include "support/printable.h"

namespace tallyloom {
namespace {

// Runs AppendQuoted on byte strings and compares the result, quotation marks included, with a
// table of expected texts. A second test probes IsPrintable at the borders of its ranges, where a
// mistake of one code point would show.
std::string Quoted(std::string_view bytes) {
  std::string out;
  AppendQuoted(out, bytes);
  return out;
}

TEST(AppendQuoted, Table) {
  struct Case {
    const char* label;
    std::string_view in;
    const char* want;
  };
  using namespace std::string_view_literals;
  // Inputs with a NUL need the sv suffix, because a view made from a plain literal ends at the
  // first NUL. Some literals are split since a hex escape would swallow a following letter such as
  // b. The overlong c0 af would decode to a slash, but it must come out as two escaped bytes.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain word", "yes", R"("yes")"},
      {"plain path", "/server_info?x=1&y=%", R"("/server_info?x=1&y=%")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", "\x00\x01\x1b\x1f"sv, R"("\x00\x01\x1b\x1f")"},
      {"NUL first", "\0\x01\x1b"sv, R"("\x00\x01\x1b")"},
      {"DEL", "\x7f", R"("\u007f")"},
      {"letters of other scripts", "/é/Жж/日本/ا", "\"/é/Жж/日本/ا\""},
      {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
      {"symbol beyond the BMP", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"three scripts and an emoji", "caf\u00e9 \u30ce\U0001f600",
       "\"caf\u00e9 \u30ce\U0001f600\""},
      {"encoded replacement character", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"spaces and format characters", "\u00a0\u0085\u200b\u2028\ufeff",
       R"("\u00a0\u0085\u200b\u2028\ufeff")"},
      {"format char beyond the BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"tag and private use beyond the BMP", "\U000e0001\U000f0000", R"("\U000e0001\U000f0000")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"cut short at the end", "\xe2\x82", R"("\xe2\x82")"},
      {"cut short, then resumes", "\xe2\x82z", R"("\xe2\x82z")"},
      {"cut short before ASCII",
       "\xe2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong NUL", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"never valid", "\xff\xfe", R"("\xff\xfe")"},
      {"never valid, alone", "\xff", R"("\xff")"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; the loop goes on to the remaining rows.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

// The table's edges, which the generator must get right.
TEST(IsPrintable, RangeEdges) {
  EXPECT_FALSE(IsPrintable(0x1F));
  EXPECT_TRUE(IsPrintable(0x20));
  EXPECT_TRUE(IsPrintable(0x7E));
  // The no-break space counts as unprintable, although the plain space at 0x20 is printable.
  EXPECT_FALSE(IsPrintable(0xA0));
  EXPECT_TRUE(IsPrintable(0xA1));
  EXPECT_TRUE(IsPrintable(0x4E00));    // inside a First/Last range of the data file
  EXPECT_TRUE(IsPrintable(0x9FFF));    // its last code point
  EXPECT_FALSE(IsPrintable(0xD800));   // surrogates
  EXPECT_TRUE(IsPrintable(0x3134A));   // a range's last code point ...
  EXPECT_FALSE(IsPrintable(0x3134B));  // ... and the gap behind it
  // Printable code points resume after the gap.
  EXPECT_TRUE(IsPrintable(0x323AF));
  // The last code point Unicode has; the next value lies outside its range and must still get an
  // answer of false.
  EXPECT_FALSE(IsPrintable(0x10FFFF));
  EXPECT_FALSE(IsPrintable(0x110000));
}

}  // namespace
}  // namespace tallyloom
