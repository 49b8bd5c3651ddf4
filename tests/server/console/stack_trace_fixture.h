// Functions whose debug information names source files this host can or cannot read.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>

namespace tallyloom::server::testing {

// Captured in a function whose recorded source file does not exist.
boost::stacktrace::stacktrace CaptureInMissingSource();

// Captured in a function whose recorded line lies far past the end of its (real) file.
boost::stacktrace::stacktrace CaptureBeyondTheFile();

// Captured in a function compiled without debug information, as in a stripped binary whose
// symbol table still names its functions.
boost::stacktrace::stacktrace CaptureWithoutDebugInfo();

}  // namespace tallyloom::server::testing
