// The os-release ID reader: labelled one-line texts, values ending with and without a line end.
#include "server/sysinfo/os_release.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tallyloom::server {
namespace {

// Feeds short os-release texts to ParseOsReleaseId and compares the returned ID exactly, with its
// case kept. Each row is independent, and its line number and label go into the failure trace, so
// one broken rule points to its own row.
struct IdCase {
  int line;
  const char* label;
  std::string_view text;
  std::string_view id;
};

// The last well-formed assignment decides, even when it is empty: "ID=one" then "ID=" gives
// nothing. A line with an unclosed quote is not well-formed, so "ID=first" then "ID='second" still
// gives "first". Backslash escapes are resolved only inside double quotes, and only before a
// quote, backslash, dollar sign or backtick.
constexpr IdCase kCases[] = {
    {__LINE__, "empty file", "", ""},
    {__LINE__, "Debian", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n",
     "debian"},
    {__LINE__, "last line without line end", "NAME=Arch\nID=arch", "arch"},
    {__LINE__, "double quotes, case kept", "ID=\"CentOS\"\n", "CentOS"},
    {__LINE__, "single quotes", "ID='opensuse-leap'\n", "opensuse-leap"},
    {__LINE__, "escapes in double quotes", R"(ID="a\"b\\c\$d\`e")", "a\"b\\c$d`e"},
    {__LINE__, "other backslashes kept", R"(ID="a\nb")", R"(a\nb)"},
    {__LINE__, "no escapes in single quotes", R"(ID='a\b')", R"(a\b)"},
    {__LINE__, "closing quote missing", "ID=\"fedora\n", ""},
    {__LINE__, "lone opening quote at the end", "ID=\"", ""},
    {__LINE__, "bad line leaves the earlier value", "ID=first\nID='second\n", "first"},
    {__LINE__, "bare value: trailing blanks and CR dropped", "ID=alpine \t\r\n", "alpine"},
    {__LINE__, "empty value names none", "ID=\n", ""},
    {__LINE__, "last assignment wins", "ID=one\nID=two\n", "two"},
    {__LINE__, "a later empty assignment wins too", "ID=one\nID=\n", ""},
    {__LINE__, "similar keys are not ID", "VERSION_ID=12\nPLATFORM_ID=x\nID_LIKE=debian\n", ""},
    {__LINE__, "blanks before the key skipped", "  \tID=void\n", "void"},
    {__LINE__, "comment", "#ID=gentoo\n", ""},
    {__LINE__, "blank around the equals sign is no assignment", "ID =x\n", ""},
    {__LINE__, "odd bytes kept", "ID=\xff\x01\n", "\xff\x01"},
};

TEST(ParseOsReleaseId, ReadsTheLastIdAssignment) {
  for (const IdCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.label);
    EXPECT_EQ(ParseOsReleaseId(c.text), c.id);
  }
}

}  // namespace
}  // namespace tallyloom::server
