// RFC 3986's host and target grammar as the strict framer reads it.
#include "fuzz/uri_grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyloom::fuzz {
namespace {

// Checks three URI predicates against tables of literals: a host with an optional port, the wider
// form taken in a Host field, and a request target matched against one given form. The tests share
// no state. Their rows carry the source line they stand on, which the trace prints when a check in
// the loop fails.
TEST(UriGrammar, HostIsUriHostWithAnOptionalPort) {
  // Host and port may both be empty. In brackets, "::" has to stand for at least one group, so it
  // may follow seven groups but not eight, and it may appear once. A percent sign needs two hex
  // digits.
  const struct {
    int line;
    std::string value;
    bool valid;
  } cases[] = {
      {__LINE__, "", true},
      {__LINE__, "h", true},
      {__LINE__, "h:8088", true},
      {__LINE__, "h:", true},
      {__LINE__, ":80", true},
      {__LINE__, "10.0.0.1:80", true},
      {__LINE__, "a-._~!$&'()*+,;=b", true},
      {__LINE__, "a%2Eb", true},
      {__LINE__, "[::1]:8088", true},
      {__LINE__, "[1:2:3:4:5:6:7:8]", true},
      {__LINE__, "[1:2:3:4:5:6:7::]", true},
      {__LINE__, "[::ffff:10.0.0.1]", true},
      {__LINE__, "[v7.a:b]", true},
      {__LINE__, "a b", false},
      {__LINE__, "a\tb", false},
      {__LINE__, "a\"b", false},
      {__LINE__, "a\\b", false},
      {__LINE__, "a@b", false},
      {__LINE__, "a/b", false},
      {__LINE__, "a\x7f", false},
      {__LINE__, "\xc3\xa9", false},
      {__LINE__, "a%4", false},
      {__LINE__, "h:8x", false},
      {__LINE__, "h:1:2", false},
      {__LINE__, "[::1", false},
      {__LINE__, "[::1]x", false},
      {__LINE__, "[zz]", false},
      {__LINE__, "[1:2:3:4:5:6:7:8:9]", false},
      {__LINE__, "[1:2:3:4:5:6:7:8::]", false},
      {__LINE__, "[1::2::3]", false},
      {__LINE__, "[::ffff:10.0.0.256]", false},
      {__LINE__, "[v7.]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    EXPECT_EQ(IsValidHost(c.value), c.valid);
  }
}

// Without brackets the last colon may belong to the address or start a port. "1:2:3:4:5:6:7:8:80"
// has nine parts, one more than an address holds, so it is accepted with 80 as the port. A plain
// name gets no such leeway: "h:1:2" stays refused.
TEST(UriGrammar, HostFieldAlsoTakesAnIpv6AddressWithoutBrackets) {
  const struct {
    int line;
    std::string value;
    bool accepted;
  } cases[] = {
      {__LINE__, "h:8088", true},
      {__LINE__, "::1", true},
      {__LINE__, "::1:8088", true},
      {__LINE__, "fe80::1", true},
      {__LINE__, "1:2:3:4:5:6:7:8:80", true},
      {__LINE__, "::ffff:10.0.0.1:80", true},
      {__LINE__, "h:1:2", false},
      {__LINE__, "::1:8x", false},
      {__LINE__, "1::2::3", false},
      {__LINE__, ":: 1", false},
      {__LINE__, "::1\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    EXPECT_EQ(IsAcceptedHostField(c.value), c.accepted);
  }
}

TEST(UriGrammar, TargetForms) {
  const struct {
    int line;
    TargetForm form;
    std::string target;
    bool strict, stray;  // matches without, and with, stray path and query bytes
  } cases[] = {
      {__LINE__, TargetForm::kOrigin, "/", true, true},
      {__LINE__, TargetForm::kOrigin, "//a/b?c?d/", true, true},
      {__LINE__, TargetForm::kOrigin, "/%41:@!$&'()*+,;=", true, true},
      {__LINE__, TargetForm::kOrigin, "a", false, false},
      {__LINE__, TargetForm::kOrigin, "/a[b]", false, true},
      {__LINE__, TargetForm::kOrigin, "/a?\"<\x80", false, true},
      {__LINE__, TargetForm::kOrigin, "/a%4g", false, true},
      {__LINE__, TargetForm::kAbsolute, "http://h", true, true},
      {__LINE__, TargetForm::kAbsolute, "HTTPS://[::1]:8088/p?q", true, true},
      {__LINE__, TargetForm::kAbsolute, "foo:bar", true, true},
      {__LINE__, TargetForm::kAbsolute, "foo://u@h", true, true},
      {__LINE__, TargetForm::kAbsolute, "http:bar", false, false},
      {__LINE__, TargetForm::kAbsolute, "http://", false, false},
      {__LINE__, TargetForm::kAbsolute, "http://u@h/", false, false},
      {__LINE__, TargetForm::kAbsolute, "http://h\"/", false, false},
      {__LINE__, TargetForm::kAbsolute, "http://h/{", false, true},
      {__LINE__, TargetForm::kAbsolute, "1a:b", false, false},
      {__LINE__, TargetForm::kAuthority, "h:443", true, true},
      {__LINE__, TargetForm::kAuthority, "[::1]:443", true, true},
      {__LINE__, TargetForm::kAuthority, "h", false, false},
      {__LINE__, TargetForm::kAuthority, "[::1]", false, false},
      {__LINE__, TargetForm::kAsterisk, "*", true, true},
      {__LINE__, TargetForm::kAsterisk, "*a", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    EXPECT_EQ(MatchesForm(c.form, c.target), c.strict);
    EXPECT_EQ(MatchesForm(c.form, c.target, true), c.stray);
  }
}

}  // namespace
}  // namespace tallyloom::fuzz
