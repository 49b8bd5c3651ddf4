// The option table of the node and the dispatch on its mode.
#include "app.h"

#include <utility>

namespace tallyloom {

std::string mode;
std::string OS;
std::string Pull_location;
std::string Run_script;
bool List_servers = false;

cli::App NodeApp(std::function<void()> serve) {
  using cli::BoolFlag;
  using cli::StringFlag;
  cli::App app;
  app.name = "tallyloom";
  app.usage = "allows you to batch tasks in a peer to peer network";
  app.version = VERSION;
  app.flags = {
      StringFlag("mode", "Specifies mode of running", "client", &mode),
      StringFlag("OS", "Operating system name to create the VM", "ubuntu", &OS),
      StringFlag("Pull_location", "Location to pull the OS image",
                 "http://releases.ubuntu.com/14.04.3/ubuntu-14.04.3-server-amd64.iso",
                 &Pull_location),
      StringFlag("Run_script", "Script to run the task (i.e binary file preferred)", "None",
                 &Run_script),
      BoolFlag("List_servers", "", "List servers which can render tasks", false, &List_servers),
  };
  // Positional arguments are accepted and ignored: "-mode server foo" still serves.
  app.action = [serve = std::move(serve)](std::span<const std::string_view>) {
    if (mode == "server") serve();
  };
  return app;
}

}  // namespace tallyloom
