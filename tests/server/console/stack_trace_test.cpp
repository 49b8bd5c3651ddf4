// Stack trace lines: the capturing frame with its source line, unreadable sources, short names.
#include "server/console/stack_trace.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/server/console/stack_trace_fixture.h"

namespace tallyloom::server {
namespace {

[[gnu::noinline]] boost::stacktrace::stacktrace CaptureHere() {
  return boost::stacktrace::stacktrace();  // the line the trace must show
}

[[gnu::noinline]] void CaptureInto(boost::stacktrace::stacktrace& trace) {
  trace = boost::stacktrace::stacktrace();
}

[[gnu::noinline]] boost::stacktrace::stacktrace CallThenReturn() {
  boost::stacktrace::stacktrace trace;
  CaptureInto(trace);  // the caller's line, not the one it resumes on
  return trace;
}

std::string FirstEntry(const std::string& trace) {
  // The entry's own line and, when present, its tab-indented source line.
  std::size_t end = trace.find('\n');
  if (end != std::string::npos && end + 1 < trace.size() && trace[end + 1] == '\t') {
    end = trace.find('\n', end + 1);
  }
  return trace.substr(0, end == std::string::npos ? end : end + 1);
}

TEST(FormatStackTrace, FirstFrameShowsFileLineAddressAndSource) {
  const std::string trace = FormatStackTrace(CaptureHere());
  const std::string want = std::string(__FILE__) +
                           ":14 \\(0x[0-9a-f]+\\)\n"
                           "\tCaptureHere: return boost::stacktrace::stacktrace\\(\\);  // the "
                           "line the trace must show\n";
  EXPECT_TRUE(std::regex_match(FirstEntry(trace), std::regex(want))) << trace;
  // The caller follows, outward.
  EXPECT_NE(trace.find("\tTestBody: const std::string trace = FormatStackTrace(CaptureHere());"),
            std::string::npos)
      << trace;
}

TEST(FormatStackTrace, CallerFramesShowTheLineOfTheCall) {
  const std::string trace = FormatStackTrace(CallThenReturn());
  EXPECT_NE(
      trace.find("\tCallThenReturn: CaptureInto(trace);  // the caller's line, not the one it "
                 "resumes on\n"),
      std::string::npos)
      << trace;
}

TEST(FormatStackTrace, UnreadableSourceGivesOneLine) {
  const std::string trace = FormatStackTrace(testing::CaptureInMissingSource());
  EXPECT_TRUE(std::regex_match(FirstEntry(trace),
                               std::regex("/nonexistent/tallyloom/gone.cpp:8 \\(0x[0-9a-f]+\\)\n")))
      << trace;
}

TEST(FormatStackTrace, LinePastTheEndShowsQuestionMarks) {
  const std::string trace = FormatStackTrace(testing::CaptureBeyondTheFile());
  EXPECT_TRUE(std::regex_match(
      FirstEntry(trace),
      std::regex(".*tests/server/console/stack_trace_fixture.cpp:900001 \\(0x[0-9a-f]+\\)\n"
                 "\tCaptureBeyondTheFile: \\?\\?\\?\n")))
      << trace;
}

TEST(ShortFunctionName, Table) {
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
