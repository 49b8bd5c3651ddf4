// Whole runs of the node's command line: what reaches each stream, the end, and the dispatch.
#include "cli/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"
#include "tests/cli/fixture.h"
#include "tests/testing/capturing_console.h"
#include "tests/testing/fixed_clock.h"

namespace tallyloom::cli {
namespace {

using testing::Fixture;

// Keeps the node's option variables as they were, so runs don't leak into each other.
class GlobalsSaver {
 public:
  // Copies the five option variables, which are globals that a run overwrites through the App's
  // flags.
  GlobalsSaver()
      : mode_(mode), os_(OS), pull_(Pull_location), script_(Run_script), list_(List_servers) {}
  // Puts the copies back. As this happens in a destructor, it also covers a test that an ASSERT
  // ended early.
  ~GlobalsSaver() {
    mode = mode_, OS = os_, Pull_location = pull_, Run_script = script_, List_servers = list_;
  }

 private:
  std::string mode_, os_, pull_, script_;
  bool list_;
};

// The defaults describe a run that ends without error and doesn't serve, so most rows stop after
// the two streams. Rows are filled by position, which is why a serving row also spells out the
// empty error and the false before it.
struct Row {
  std::vector<std::string_view> args;  // behind the program path
  std::string out;
  std::string err;
  std::string error = {};  // the fatal line's text; empty when the run ends without error
  bool unknown_topic = false;
  bool served = false;
};

// GoogleTest makes a new fixture object for each test, so the globals are saved before a test body
// starts and restored after it. Runs inside one body do share them.
class RunTest : public ::testing::Test {
 protected:
  // What one run leaves behind. Use a new object per run, since the serve counter is only ever
  // incremented.
  struct Got {
    CapturingConsoleSink console;
    // A placeholder that Run overwrites.
    Result<RunEnd> end = RunEnd::kDone;
    int serve_calls = 0;
  };

  // Puts the program path in front of the arguments, as a real argv has it. The serve callback
  // holds a reference to the caller's object, which must therefore outlive the call.
  void Run(std::string_view program, const std::vector<std::string_view>& args, Got& got) {
    std::vector<std::string_view> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    got.end = RunCommandLine(NodeApp([&got] { ++got.serve_calls; }), argv, got.console);
  }

  GlobalsSaver saver_;
};

// Serving needs the mode to be exactly "server": "Server", "server " and " server" end quietly
// without a call. A usage error puts its message and the page on standard output and leaves
// standard error empty, because the fatal line is written later, by Finish.
TEST_F(RunTest, StreamsAndEnds) {
  const std::string app = Fixture("app_help.txt");
  const std::string command = Fixture("help_command.txt");
  const std::string bogus = "flag provided but not defined: -bogus";
  const std::string conflict = "Cannot use two forms of the same flag: h help";
  // The lead-in differs by place. An app-level grammar error starts with "Incorrect Usage." and a
  // command-level one with "Incorrect Usage:", while an app-level flag conflict prints its bare
  // text and a single newline before the page.
  const Row rows[] = {
      {{}, "", ""},
      {{"-mode", "server"}, "", "", "", false, true},
      {{"-mode", "server", "foo"}, "", "", "", false, true},
      {{"-mode", "Server"}, "", ""},
      {{"-mode", "server "}, "", ""},
      {{"-mode", " server"}, "", ""},
      {{"-mode="}, "", ""},
      {{"-mode", "-h"}, "", ""},
      {{"-List_servers", "false", "-mode", "server"}, "", ""},
      {{"--", "-mode", "server"}, "", ""},
      {{"-h=false", "-mode", "server"}, "", "", "", false, true},
      // The mode line shows the built-in default, not the value just read.
      {{"-mode", "server", "-h"}, app, ""},
      {{"-mode", "server", "help"}, app, ""},
      {{"-h"}, app, ""},
      {{"help"}, app, ""},
      {{"-h", "-v"}, app, ""},
      {{"-h", "help", "mode"}, app, ""},
      {{"-v"}, "tallyloom version 0.0.1\n", ""},
      {{"--version"}, "tallyloom version 0.0.1\n", ""},
      {{"-v", "help"}, "tallyloom version 0.0.1\n", ""},
      {{"help", "help"}, command, ""},
      {{"help", "h"}, command, ""},
      {{"help", "-h"}, command, ""},
      {{"h", "help"}, command, ""},
      {{"help", ""}, Fixture("short_help.txt"), ""},
      {{"help", "mode"}, "", "No help topic for 'mode'\n", "", true},
      {{"help", "foo", "-h"}, "", "No help topic for 'foo'\n", "", true},
      {{"-bogus"}, "Incorrect Usage. " + bogus + "\n\n" + app, "", bogus},
      {{"-h", "-bogus"}, "Incorrect Usage. " + bogus + "\n\n" + app, "", bogus},
      {{"-mode", "server", "-bogus"}, "Incorrect Usage. " + bogus + "\n\n" + app, "", bogus},
      {{"-h", "--help"}, conflict + "\n" + app, "", conflict},
      {{"help", "-x"},
       "Incorrect Usage: flag provided but not defined: -x\n\n" + command,
       "",
       "flag provided but not defined: -x"},
      {{"help", "-h", "-help"}, "Incorrect Usage: " + conflict + "\n\n" + command, "", conflict},
  };
  for (const Row& row : rows) {
    std::string label = "args:";
    for (std::string_view arg : row.args) label.append(" [").append(arg).append("]");
    SCOPED_TRACE(label);
    Got got;
    // The directory part doesn't reach the pages, so the fixtures for the plain name apply.
    Run("/usr/local/bin/tallyloom", row.args, got);

    EXPECT_EQ(got.console.out(), row.out);
    EXPECT_EQ(got.console.err(), row.err);
    EXPECT_EQ(got.serve_calls, row.served ? 1 : 0);
    // These are ASSERTs because the line after each reads the value or the error, which is there
    // only in that state. A failure leaves the test body and skips the remaining rows.
    if (row.error.empty()) {
      ASSERT_TRUE(got.end.ok()) << got.end.error().message;
      EXPECT_EQ(*got.end, row.unknown_topic ? RunEnd::kUnknownTopic : RunEnd::kDone);
    } else {
      ASSERT_FALSE(got.end.ok());
      EXPECT_EQ(got.end.error().message, row.error);
    }
  }
}

// Looks at the list of separate writes, which the joined text in StreamsAndEnds can't show. A
// usage error takes two, the message and then the page.
TEST_F(RunTest, EachMessageAndPageLeavesInOneWrite) {
  Got usage;
  Run("tallyloom", {"-bogus"}, usage);
  EXPECT_EQ(usage.console.out_writes(),
            (std::vector<std::string>{"Incorrect Usage. flag provided but not defined: -bogus\n\n",
                                      Fixture("app_help.txt")}));
  Got page;
  Run("tallyloom", {"help", ""}, page);
  EXPECT_EQ(page.console.out_writes().size(), 1u);
}

// Mixes the value forms on purpose: next argument, "=", one dash and two. "-List_servers" stands
// before "-mode" to show that a boolean doesn't swallow what follows it.
TEST_F(RunTest, OptionsReachTheGlobals) {
  Got got;
  Run("tallyloom",
      {"-OS", "debian", "-Pull_location=http://x/y.iso", "--Run_script", "job.sh", "-List_servers",
       "-mode", "client"},
      got);
  EXPECT_EQ(mode, "client");
  EXPECT_EQ(OS, "debian");
  EXPECT_EQ(Pull_location, "http://x/y.iso");
  EXPECT_EQ(Run_script, "job.sh");
  EXPECT_TRUE(List_servers);

  // The globals still hold the first run's values here, so finding "ubuntu" instead of "debian"
  // shows that a run stores the defaults even when no option is given.
  Got defaults;
  Run("tallyloom", {}, defaults);
  EXPECT_EQ(OS, "ubuntu");
  EXPECT_EQ(Pull_location, "http://releases.ubuntu.com/14.04.3/ubuntu-14.04.3-server-amd64.iso");
  EXPECT_EQ(Run_script, "None");
  EXPECT_FALSE(List_servers);
}

// A copy of the binary under another file name shows that name where the help name belongs.
TEST_F(RunTest, HelpNameFromTheProgramPath) {
  Got app;
  Run("/opt/node/nodeinfo", {"-h"}, app);
  EXPECT_EQ(app.console.out(), Fixture("app_help_nodeinfo.txt"));
  Got command;
  Run("nodeinfo", {"help", "h"}, command);
  EXPECT_EQ(command.console.out(), Fixture("help_command_nodeinfo.txt"));
  Got version;
  Run("nodeinfo", {"-v"}, version);
  EXPECT_EQ(version.console.out(), "tallyloom version 0.0.1\n");
}

// With an empty argv there is no program path to take a name from or to skip. The run must still
// end as kDone, without output and without serving.
TEST_F(RunTest, NoProgramPathRunsWithNoOptions) {
  CapturingConsoleSink console;
  int serve_calls = 0;
  const Result<RunEnd> end = RunCommandLine(NodeApp([&] { ++serve_calls; }), {}, console);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, RunEnd::kDone);
  EXPECT_EQ(console.out() + console.err(), "");
  EXPECT_EQ(serve_calls, 0);
}

// Finish turns the end of a run into the process status: 0 when done, 3 for an unknown topic, 1
// for an error. Only the error writes a line here; the message for an unknown topic was already
// written during the run.
TEST(FinishTest, ExitStatusesAndTheFatalLine) {
  // The expected stamp is in UTC, so the zone is set before the rows run, and tzset makes the C
  // library read it. The setting stays for the rest of the process.
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  tzset();
  // 1767323045 seconds are 20455 whole days and 11045 seconds, and 11045 is 3 h 4 min 5 s, the
  // time of day in the expected line.
  const tallyloom::testing::FixedClock clock(std::chrono::system_clock::time_point{} +
                                             std::chrono::seconds{1767323045});
  struct {
    Result<RunEnd> end;
    int status;
    std::string err;
  } const rows[] = {
      {RunEnd::kDone, 0, ""},
      {RunEnd::kUnknownTopic, 3, ""},
      {Error{"bad flag syntax: ---x"}, 1, "2026/01/02 03:04:05 bad flag syntax: ---x\n"},
  };
  for (const auto& row : rows) {
    CapturingConsoleSink console;
    EXPECT_EQ(Finish(row.end, console, clock), row.status);
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), row.err);
  }
}

}  // namespace
}  // namespace tallyloom::cli
