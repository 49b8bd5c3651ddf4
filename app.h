// The node's command-line application: its version, option variables and mode dispatch.
#pragma once

#include <functional>
#include <string>

#include "app_version.h"  // VERSION
#include "cli/application.h"

namespace tallyloom {

// One per option, named as the option is. Written while the arguments are read, on the main
// thread, and only read afterwards; only mode drives anything.
extern std::string mode;
extern std::string OS;
extern std::string Pull_location;
extern std::string Run_script;
extern bool List_servers;

// The application description bound to the globals above. Its run action calls serve when mode
// is exactly "server" (case matters, nothing trimmed) and returns at once otherwise; the binary
// passes server::Server, tests a fake.
cli::App NodeApp(std::function<void()> serve);

}  // namespace tallyloom
