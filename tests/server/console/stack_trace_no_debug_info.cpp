// A fixture frame compiled without debug information (-g0, set in CMakeLists.txt).
#include "tests/server/console/stack_trace_fixture.h"

namespace tallyloom::server::testing {

[[gnu::noinline]] boost::stacktrace::stacktrace CaptureWithoutDebugInfo() {
  return boost::stacktrace::stacktrace();
}

}  // namespace tallyloom::server::testing
