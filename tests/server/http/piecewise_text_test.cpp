// Escaping for the redirect's answer, and long text produced a bounded piece at a time.
#include "server/http/piecewise_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyloom::server {
namespace {

using namespace std::string_literals;

TEST(PiecewiseText, EscapesEachByteAsItsKindSays) {
  const struct {
    int line;
    Escape escape;
    std::string text;
    std::string want;
  } cases[] = {
      {__LINE__, Escape::kNone, "a&<\x80\xff", "a&<\x80\xff"},
      {__LINE__, Escape::kLocation, "/a?b=&<>\"'\x7f", "/a?b=&<>\"'\x7f"},
      {__LINE__, Escape::kLocation, "\x80", "%80"},
      {__LINE__, Escape::kLocation, "a\xc3\xa9\xff", "a%c3%a9%ff"},
      {__LINE__, Escape::kLocation, "\0\x01"s, "\0\x01"s},
      {__LINE__, Escape::kHtml, "&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {__LINE__, Escape::kHtml, "a\x80\xff%;#", "a\x80\xff%;#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    // Starts with text already in place, to show that escaping appends to the output and doesn't
    // replace it.
    std::string out = "kept";
    AppendEscaped(out, c.text, c.escape);
    EXPECT_EQ(out, "kept" + c.want);
    // The size covers the escaped text alone, without "kept": "a\xc3\xa9\xff" becomes
    // "a%c3%a9%ff", so 4 bytes count as 10.
    EXPECT_EQ(EscapedSize(c.text, c.escape), c.want.size());
  }
}

struct Piece {
  std::string text;
  Escape escape;
  // Chooses AddCopy over Add. AddCopy takes no escape, so a copied piece must have kNone or the
  // expected text would differ.
  bool copied;
};

TEST(PiecewiseText, PiecesStayWithinTheirBudgetAndJoinToTheWholeText) {
  const std::string high(40, '\xff');
  const std::vector<Piece> texts[] = {
      {{"http://h", Escape::kHtml, false}, {"/server_info", Escape::kNone, false}},
      {{high, Escape::kLocation, false}, {"\r\n", Escape::kNone, true}},
      {{std::string(33, '&'), Escape::kHtml, false},
       {"<a href=\"", Escape::kNone, true},
       {"x", Escape::kHtml, false},
       {high, Escape::kHtml, false}},
      {{"", Escape::kHtml, false}, {"", Escape::kNone, true}, {"z", Escape::kLocation, false}},
  };
  // The most one byte becomes, "&amp;": a piece may pass its budget by that much less one.
  constexpr std::size_t kOver = 4;
  for (std::size_t t = 0; t < std::size(texts); ++t) {
    std::string whole;
    // The expected text comes from AppendEscaped, which the test above checks by itself.
    for (const Piece& piece : texts[t]) AppendEscaped(whole, piece.text, piece.escape);
    // The small budgets lie just below, at and above the 5 bytes of "&amp;", and the largest takes
    // each text in one go.
    for (const std::size_t budget : {1, 2, 4, 5, 6, 7, 64, 1 << 20}) {
      SCOPED_TRACE("text " + std::to_string(t) + ", budget " + std::to_string(budget));
      PiecewiseText text;
      for (const Piece& piece : texts[t]) {
        if (piece.copied) {
          text.AddCopy(piece.text);
        } else {
          text.Add(piece.text, piece.escape);
        }
      }
      std::string joined;
      bool more = true;
      // Each round but the last must yield at least one byte, so 20 bytes need at most 21 rounds.
      // The bound turns a walk that never finishes into a failure instead of a hang.
      for (std::size_t round = 0; more && round <= whole.size(); ++round) {
        std::string out;
        more = text.AppendNext(out, budget);
        // An escape is never split: with budget 4 and 3 bytes written, "&amp;" still goes in whole
        // and makes 8.
        EXPECT_LE(out.size(), budget + kOver);
        if (more) {
          EXPECT_GE(out.size(), budget);  // only the last piece is short
        }
        joined += out;
      }
      EXPECT_FALSE(more);
      EXPECT_TRUE(text.done());
      EXPECT_EQ(joined, whole);
    }
  }
}

}  // namespace
}  // namespace tallyloom::server
