// The record's JSON form: the escape table byte by byte, and whole bodies.
#include "server/sysinfo/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/sysinfo/sysinfo.h"
#include "tests/testing/fake_system.h"

namespace tallyloom::server {
namespace {

using namespace std::string_view_literals;  // "\0"sv keeps NUL bytes inside a case

// Checks the JSON writer at two levels: single strings through AppendJsonString, then whole
// records through AppendJson. The string rows pair raw bytes with the exact escaped text, so a
// change to the escape rules shows as one failing row. Both functions add to the end of a string
// they are given, and the tests start from a non-empty one where they check that earlier text
// survives. The record tests fix member names, member order and number format, since they compare
// complete bodies.
struct StringCase {
  int line;
  const char* label;
  std::string_view text;
  std::string_view json;  // without the surrounding quotes
};

constexpr StringCase kStringCases[] = {
    {__LINE__, "empty", ""sv, ""sv},
    {__LINE__, "plain", "node-3"sv, "node-3"sv},
    {__LINE__, "quotation mark", "a\"b"sv, R"(a\"b)"sv},
    {__LINE__, "backslash", "a\\b"sv, R"(a\\b)"sv},
    {__LINE__, "line feed", "a\nb"sv, R"(a\nb)"sv},
    {__LINE__, "carriage return", "\r"sv, R"(\r)"sv},
    {__LINE__, "tab", "\t"sv, R"(\t)"sv},
    {__LINE__, "NUL", "a\0b"sv, R"(a\u0000b)"sv},
    {__LINE__, "backspace", "\b"sv, R"(\u0008)"sv},
    {__LINE__, "form feed", "\f"sv, R"(\u000c)"sv},
    {__LINE__, "escape", "\x1b[31m"sv, R"(\u001b[31m)"sv},
    {__LINE__, "unit separator", "\x1f"sv, R"(\u001f)"sv},
    {__LINE__, "DEL is no control to escape", "\x7f"sv, "\x7f"sv},
    {__LINE__, "HTML specials", "<a & b>"sv, R"(\u003ca \u0026 b\u003e)"sv},
    {__LINE__, "slash and apostrophe stay", "/'"sv, "/'"sv},
    {__LINE__, "line separator", "a\xe2\x80\xa8"sv, R"(a\u2028)"sv},
    {__LINE__, "paragraph separator", "\xe2\x80\xa9z"sv, R"(\u2029z)"sv},
    {__LINE__, "U+2027 beside them stays", "\xe2\x80\xa7"sv, "\xe2\x80\xa7"sv},
    {__LINE__, "two-byte e-acute", "caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
    {__LINE__, "U+0080, lowest two-byte", "\xc2\x80"sv, "\xc2\x80"sv},
    {__LINE__, "U+FFFD itself", "\xef\xbf\xbd"sv, "\xef\xbf\xbd"sv},
    {__LINE__, "U+D7FF below surrogates", "\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv},
    {__LINE__, "four-byte", "\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
    {__LINE__, "U+10FFFF, the last", "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
    {__LINE__, "byte FF", "a\xff"sv, R"(a\ufffd)"sv},
    {__LINE__, "byte FE", "\xfe"sv, R"(\ufffd)"sv},
    {__LINE__, "stray continuation", "\x80x"sv, R"(\ufffdx)"sv},
    {__LINE__, "two stray continuations", "\xbf\x80"sv, R"(\ufffd\ufffd)"sv},
    {__LINE__, "overlong two-byte C0", "\xc0\xaf"sv, R"(\ufffd\ufffd)"sv},
    {__LINE__, "overlong two-byte C1", "\xc1\xbf"sv, R"(\ufffd\ufffd)"sv},
    {__LINE__, "overlong three-byte", "\xe0\x80\xaf"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {__LINE__, "overlong four-byte", "\xf0\x8f\xbf\xbf"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {__LINE__, "surrogate D800", "\xed\xa0\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {__LINE__, "surrogate DFFF", "\xed\xbf\xbf"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {__LINE__, "beyond U+10FFFF", "\xf4\x90\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {__LINE__, "lead F5", "\xf5\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {__LINE__, "two-byte cut at the end", "a\xc3"sv, R"(a\ufffd)"sv},
    {__LINE__, "three-byte cut at the end", "\xe2\x82"sv, R"(\ufffd\ufffd)"sv},
    {__LINE__, "four-byte cut at the end", "\xf0\x9f\x98"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {__LINE__, "lead then ASCII",
     "\xc3"
     "A"sv,
     R"(\ufffdA)"sv},
    {__LINE__, "cut sequence then a valid one", "\xe2\x82\xc3\xa9"sv, "\\ufffd\\ufffd\xc3\xa9"sv},
    {__LINE__, "separator cut short", "\xe2\x80"sv, R"(\ufffd\ufffd)"sv},
    {__LINE__, "escape inside invalid run", "\xff<\xff"sv, R"(\ufffd\u003c\ufffd)"sv},
};

TEST(AppendJsonString, EscapesByteByByte) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.label);
    // Text already in the buffer has to stay in front of the opening quote; an implementation that
    // assigned instead of appending would fail every row.
    std::string out = "prefix:";
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, "prefix:\"" + std::string(c.json) + "\"");
  }
}

TEST(AppendJson, WorkedExample) {
  auto info = ServerInfo(test::FakeSystem());
  // A fatal check, because *info below is only valid on a successful result.
  ASSERT_TRUE(info.ok()) << info.error().message;
  std::string body;
  AppendJson(body, *info);
  EXPECT_EQ(body, test::kFakeSystemJson);
  // The same body is spelled out beside the shared constant, so a change to the constant alone
  // can't hide a change in the format.
  EXPECT_EQ(body,
            R"({"Hostname":"node-3","Platform":"darwin","CPU":"Model-7 \u003cfast\u003e CPU",)"
            R"("RAM":16384,"Disk":512})");
}

TEST(AppendJson, KeepsEveryMemberWhenEmptyOrZeroAndEscapesEachText) {
  const struct {
    // The empty braces of the first row value-initialise the record, giving empty texts and zero
    // sizes, and all five members must still be written. The second row's RAM is the largest
    // 64-bit value: it must come out digit for digit, which a detour through a double would round.
    SysInfo info;
    const char* body;
  } cases[] = {
      {{}, R"({"Hostname":"","Platform":"","CPU":"","RAM":0,"Disk":0})"},
      {{"a<b", "x\ny", "\xff", 18446744073709551615ull, 1},
       R"({"Hostname":"a\u003cb","Platform":"x\ny","CPU":"\ufffd",)"
       R"("RAM":18446744073709551615,"Disk":1})"},
  };
  for (const auto& c : cases) {
    std::string body = "kept";
    AppendJson(body, c.info);
    EXPECT_EQ(body, std::string("kept") + c.body);
  }
}

}  // namespace
}  // namespace tallyloom::server
