// Stack trace lines: the capturing frame with its source line, unreadable sources, short names.
#include "server/console/stack_trace.h"

#include <gtest/gtest.h>

#include "tests/server/console/stack_trace_fixture.h"

namespace tallyloom::server {
namespace {

// Formats stack traces captured in real functions and compares their entries, then checks the
// function-name and source-line helpers with tables. The capturing functions are noinline so that
// each keeps a frame of its own, and the tests read some of their source lines back, trailing
// comments included. FirstEntry cuts a trace down to its first frame and masks the code address,
// which differs between builds. kCaptureLine finds the return line of CaptureHere by counting two
// lines down from its own, so nothing may be inserted between them.
constexpr int kCaptureLine = __LINE__ + 2;
[[gnu::noinline]] boost::stacktrace::stacktrace CaptureHere() {
  return boost::stacktrace::stacktrace();  // the line the trace must show
}

[[gnu::noinline]] void CaptureInto(boost::stacktrace::stacktrace& trace) {
  trace = boost::stacktrace::stacktrace();
}

[[gnu::noinline]] boost::stacktrace::stacktrace CallThenReturn() {
  // The default constructor already captures a trace here. CaptureInto replaces it with one taken
  // a frame deeper, in which this function is a caller.
  boost::stacktrace::stacktrace trace;
  CaptureInto(trace);  // the caller's line, not the one it resumes on
  return trace;
}

// The trace with each code address replaced by "0x?", so whole entries can be compared.
std::string WithoutAddresses(std::string trace) {
  // The search resumes one character past the last match, which stays valid because the
  // replacement only changes text after it.
  for (std::size_t at = trace.find(" (0x"); at != std::string::npos;
       at = trace.find(" (0x", at + 1)) {
    const std::size_t digits = at + 4;
    std::size_t end = digits;
    while (end < trace.size() &&
           std::string_view("0123456789abcdef").find(trace[end]) != std::string_view::npos) {
      ++end;
    }
    // Only hex digits running right up to the closing bracket count as an address: (0x4a2b)
    // becomes (0x?), and other text is left alone.
    if (end > digits && end < trace.size() && trace[end] == ')')
      trace.replace(digits, end - digits, "?");
  }
  return trace;
}

std::string FirstEntry(const std::string& trace) {
  // The entry's own line and, when present, its tab-indented source line.
  std::size_t end = trace.find('\n');
  // A tab after the newline marks the source line of the same frame; without it the next line
  // belongs to another frame.
  if (end != std::string::npos && end + 1 < trace.size() && trace[end + 1] == '\t') {
    end = trace.find('\n', end + 1);
  }
  // The closing newline is kept, so callers compare it too. A trace with no newline is taken
  // whole.
  return WithoutAddresses(trace.substr(0, end == std::string::npos ? end : end + 1));
}

TEST(FormatStackTrace, FirstFrameShowsFileLineAddressAndSource) {
  const std::string trace = FormatStackTrace(CaptureHere());
  EXPECT_EQ(FirstEntry(trace), std::string(__FILE__) + ":" + std::to_string(kCaptureLine) +
                                   " (0x?)\n"
                                   "\tCaptureHere: return boost::stacktrace::stacktrace();  // "
                                   "the line the trace must show\n")
      << trace;
  // The caller follows, outward.
  EXPECT_NE(trace.find("\tTestBody: const std::string trace = FormatStackTrace(CaptureHere());"),
            std::string::npos)
      << trace;
}

TEST(FormatStackTrace, CallerFramesShowTheLineOfTheCall) {
  const std::string trace = FormatStackTrace(CallThenReturn());
  // A return address lies after the call, so looking it up unchanged could name the return
  // statement. The entry must quote the call itself.
  EXPECT_NE(
      trace.find("\tCallThenReturn: CaptureInto(trace);  // the caller's line, not the one it "
                 "resumes on\n"),
      std::string::npos)
      << trace;
}

TEST(FormatStackTrace, UnreadableSourceGivesOneLine) {
  const std::string trace = FormatStackTrace(testing::CaptureInMissingSource());
  EXPECT_EQ(FirstEntry(trace), "/nonexistent/tallyloom/gone.cpp:8 (0x?)\n") << trace;
}

TEST(FormatStackTrace, LinePastTheEndShowsQuestionMarks) {
  const std::string trace = FormatStackTrace(testing::CaptureBeyondTheFile());
  const std::string entry = FirstEntry(trace);
  EXPECT_TRUE(
      entry.ends_with("tests/server/console/stack_trace_fixture.cpp:900001 (0x?)\n"
                      "\tCaptureBeyondTheFile: ???\n"))
      << trace;
}

TEST(FormatStackTrace, FrameWithoutDebugInformationShowsObjectAndFunction) {
  const std::string trace = FormatStackTrace(testing::CaptureWithoutDebugInfo());
  const std::string entry = FirstEntry(trace);
  // With no source file known, the entry names the binary and the function in brackets, and the
  // line number is 0.
  EXPECT_TRUE(entry.ends_with("tallyloom_console_tests(CaptureWithoutDebugInfo):0 (0x?)\n"))
      << trace;
}

TEST(ShortFunctionName, Table) {
  // Scopes, return types, parameters, ABI tags and clone suffixes are dropped. Angle brackets need
  // care: in Apply they enclose template arguments, in operator< they are the name itself. An
  // empty name becomes question marks.
  const std::pair<const char*, const char*> cases[] = {
      {"main", "main"},
      {"tallyloom::server::Serve(tallyloom::server::ServeConfig const&)", "Serve"},
      {"tallyloom::server::(anonymous namespace)::Route::Handle(int) const", "Handle"},
      {"void tallyloom::Apply<int, std::pair<int, int> >(int (*)(int), char)", "Apply"},
      {"void Free<int>(int)", "Free"},
      {"std::vector<int, std::allocator<int> > tallyloom::Make<int>()", "Make"},
      {"tallyloom::server::Name[abi:cxx11](int)", "Name"},
      {"std::function<void (int)>::operator()(int) const", "operator()"},
      {"tallyloom::Less::operator<(tallyloom::Less const&) const", "operator<"},
      {"tallyloom::Less::operator<< <int>(int)", "operator<< <int>"},
      {"tallyloom::Run()::{lambda(int)#1}::operator()(int) const", "operator()"},
      {"tallyloom::Big() [clone .cold]", "Big"},
      {"", "???"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortFunctionName(in), want) << in;
}

TEST(SourceLine, Table) {
  // Lines count from 1, and blanks, tabs and the carriage return are trimmed at both ends. The
  // final newline opens an empty fourth line, so 4 gives an empty string while 5 and 0 are out of
  // range.
  const std::string_view text = "first\n\t  second line  \r\nthird\n";
  EXPECT_EQ(SourceLine(text, 1), "first");
  EXPECT_EQ(SourceLine(text, 2), "second line");
  EXPECT_EQ(SourceLine(text, 3), "third");
  EXPECT_EQ(SourceLine(text, 4), "");  // after the final newline
  EXPECT_EQ(SourceLine(text, 5), "???");
  EXPECT_EQ(SourceLine(text, 0), "???");
}

}  // namespace
}  // namespace tallyloom::server
