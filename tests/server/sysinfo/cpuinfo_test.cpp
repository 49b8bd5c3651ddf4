// The /proc/cpuinfo scanner: labelled texts, each fed whole, byte by byte and split at every byte.
#include "server/sysinfo/cpuinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tallyloom::server {
namespace {

using namespace std::string_view_literals;

// One labelled input with the model names expected from it. The text is a string_view made from sv
// literals, so its length is explicit and the case with "a\0b" keeps the bytes after the NUL.
struct CpuCase {
  int line;
  const char* label;
  std::string_view text;
  // A record that names no model still counts, as an empty string: two arm64 records without the
  // key give {"", ""}, while a text with no record gives {}.
  std::vector<std::string> models;  // one per record
};

// clang-format off
const CpuCase kCases[] = {
    {__LINE__, "empty file", ""sv, {}},
    {__LINE__, "x86 record",
     "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC\nflags\t\t: fpu vme\n\n"sv,
     {"AMD EPYC"}},
    {__LINE__, "two records",
     "processor\t: 0\nmodel name\t: First\n\nprocessor\t: 1\nmodel name\t: Second\n\n"sv,
     {"First", "Second"}},
    {__LINE__, "records without model name (arm64)",
     "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\nBogoMIPS\t: 50.00\n"sv, {"", ""}},
    {__LINE__, "only the second record names its model",
     "processor\t: 0\n\nprocessor\t: 1\nmodel name\t: Late\n"sv, {"", "Late"}},
    {__LINE__, "lines before the first record belong to none",
     "Processor\t: ARMv7\nmodel name\t: stray\nprocessor\t: 0\nmodel name\t: ARMv7 rev 4\n"sv,
     {"ARMv7 rev 4"}},
    {__LINE__, "model name stated but empty", "processor\t: 0\nmodel name\t: \nflags\t: x\n"sv,
     {""}},
    {__LINE__, "no blank after the colon", "processor:0\nmodel name:X\n"sv, {"X"}},
    {__LINE__, "only one blank is layout", "processor\t: 0\nmodel name\t:   two  blanks  \n"sv,
     {"  two  blanks  "}},
    {__LINE__, "colon inside the value", "processor\t: 0\nmodel name\t: a: b\n"sv, {"a: b"}},
    {__LINE__, "first model name line of a record wins",
     "processor\t: 0\nmodel name\t: one\nmodel name\t: two\n"sv, {"one"}},
    {__LINE__, "text ends inside the model name", "processor\t: 0\nmodel name\t: cu"sv, {"cu"}},
    {__LINE__, "text ends inside a key", "processor\t: 0\nmodel na"sv, {""}},
    {__LINE__, "key padded past the key buffer",
     "processor\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t: 0\nmodel name\t: padded\n"sv, {"padded"}},
    {__LINE__, "longer keys don't match",
     "processors\t: 2\nprocessor\t: 0\nmodel name extended\t: no\nmodel name\t: yes\n"sv, {"yes"}},
    {__LINE__, "long key whose start matches",
     "processor\t: 0\nmodel name and a much longer key\t: no\n"sv, {""}},
    {__LINE__, "lines without a colon are ignored",
     "garbage\n\nprocessor\t: 0\nno colon here\nmodel name\t: ok\n"sv, {"ok"}},
    {__LINE__, "odd bytes pass through", "processor\t: 0\nmodel name\t: \xff\x01\t\r\n"sv,
     {"\xff\x01\t\r"}},
    {__LINE__, "NUL bytes pass through", "processor\t: 0\nmodel name\t: a\0b\n"sv,
     {std::string("a\0b", 3)}},
};
// clang-format on

std::vector<std::string> Models(std::vector<CpuEntry> cpus) {
  std::vector<std::string> models;
  // The vector was taken by value, so the names can be moved out of it without touching anything
  // of the caller's.
  for (CpuEntry& cpu : cpus) models.push_back(std::move(cpu.model_name));
  return models;
}

// The models the scanner gives when `text` arrives in the chunks cut at `cuts`.
std::vector<std::string> Scan(std::string_view text, std::size_t max_records,
                              const std::vector<std::size_t>& cuts) {
  // A fresh scanner for each call, since it carries its state from one chunk to the next. The cuts
  // must ascend and stay within the text: cuts {1, 2} on "abc" feed "a", "b" and "c".
  CpuInfoScanner scanner(max_records);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // False means the scanner wants no more, so the rest of the text is never fed. With
    // max_records 1 this is the usual way out once the first record is settled.
    if (!scanner.Feed(text.substr(from, cut - from))) return Models(std::move(scanner).Take());
    from = cut;
  }
  // The remainder after the last cut, or the whole text when there are no cuts. Its result doesn't
  // matter, as nothing is left to feed.
  scanner.Feed(text.substr(from));
  return Models(std::move(scanner).Take());
}

TEST(CpuInfoScanner, ReadsEveryCaseWholeByteByByteAndSplitAnywhere) {
  for (const CpuCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.label);
    // What a scan limited to one record must give. The min keeps the range valid for the empty
    // file, which has no models to copy.
    const std::vector<std::string> first(
        c.models.begin(), c.models.begin() + std::min<std::size_t>(1, c.models.size()));
    EXPECT_EQ(Scan(c.text, CpuInfoScanner::kAllRecords, {}), c.models) << "whole";

    // Cuts from 1 to size - 1 make every chunk one byte long. An empty text gets no cuts and is
    // fed once as an empty chunk.
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < c.text.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(Scan(c.text, CpuInfoScanner::kAllRecords, bytes), c.models) << "byte by byte";
    EXPECT_EQ(Scan(c.text, 1, bytes), first) << "first record, byte by byte";

    // Both ends are included, so an empty chunk comes first at cut 0 and last at cut size. ASSERT
    // stops at the first bad cut instead of reporting hundreds.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      ASSERT_EQ(Scan(c.text, CpuInfoScanner::kAllRecords, {cut}), c.models) << "cut at " << cut;
      ASSERT_EQ(Scan(c.text, 1, {cut}), first) << "first record, cut at " << cut;
    }
  }
}

// The Linux reader relies on this to stop reading (and the kernel formatting) early.
TEST(CpuInfoScanner, WantsNoMoreOnceTheFirstRecordIsSettled) {
  // Two ways to settle a record: the newline that ends its model name, or, when it has none, the
  // colon that completes the next "processor" key.
  const struct {
    int line;
    std::string_view settled;  // Feed must return false on the chunk that ends here
  } cases[] = {
      {__LINE__, "processor\t: 0\nmodel name\t: A\n"sv},
      {__LINE__, "processor\t: 0\nflags\t: x\n\nprocessor\t:"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line);
    CpuInfoScanner scanner(1);
    // All but the last byte must leave the scanner asking for more, which pins the stop to exactly
    // that byte.
    EXPECT_TRUE(scanner.Feed(c.settled.substr(0, c.settled.size() - 1)));
    EXPECT_FALSE(scanner.Feed(c.settled.substr(c.settled.size() - 1)));
    // Feeding on after the stop is allowed, but must neither reopen the scan nor add a record,
    // hence the single entry below.
    EXPECT_FALSE(scanner.Feed("processor\t: 9\nmodel name\t: ignored\n"));
    EXPECT_EQ(std::move(scanner).Take().size(), 1u);
  }
}

}  // namespace
}  // namespace tallyloom::server
