// Fixture frames: #line moves the recorded file and line so that the trace points elsewhere.
#include "tests/server/console/stack_trace_fixture.h"

namespace tallyloom::server::testing {

// This real file, at a line it does not have.
#line 900000 __FILE__
[[gnu::noinline]] boost::stacktrace::stacktrace CaptureBeyondTheFile() {
  return boost::stacktrace::stacktrace();
}

#line 7 "/nonexistent/tallyloom/gone.cpp"
[[gnu::noinline]] boost::stacktrace::stacktrace CaptureInMissingSource() {
  return boost::stacktrace::stacktrace();
}

}  // namespace tallyloom::server::testing
