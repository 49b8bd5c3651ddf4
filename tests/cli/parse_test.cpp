// The option grammar and the order of decisions, as one table of argument lists.
#include "cli/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyloom::cli {
namespace {

// Runs Parse over a table of argument lists and checks the outcome, the message or topic, the
// option variables and the arguments left over. A Row pairs one list with those expectations, and
// the table test builds a new App with two options for it, so rows don't depend on each other. A
// separate test covers an App that has no version.
struct Row {
  std::vector<std::string_view> args;
  Outcome outcome;
  std::string text;  // the error text, or the topic of kUnknownTopic
  // From here on the fields default to what a run without options leaves behind, so a row names
  // them only when its arguments change them. Rows are filled by position: one that expects
  // leftover arguments must write the mode and the list flag first.
  std::string mode = "client";
  bool list_servers = false;
  std::vector<std::string_view> positional = {};
};

constexpr Outcome kRun = Outcome::kRun;
constexpr Outcome kAppHelp = Outcome::kAppHelp;
constexpr Outcome kVersion = Outcome::kVersion;
constexpr Outcome kCommandHelp = Outcome::kCommandHelp;
constexpr Outcome kShortHelp = Outcome::kShortHelp;
constexpr Outcome kUnknownTopic = Outcome::kUnknownTopic;
constexpr Outcome kUsageError = Outcome::kUsageError;
constexpr Outcome kConflict = Outcome::kConflict;
constexpr Outcome kCommandUsageError = Outcome::kCommandUsageError;

// Must stay above kRows, which copies it: namespace-scope objects in one file are initialized in
// the order they are defined.
const std::string kHelpConflict = "Cannot use two forms of the same flag: h help";

// One dash or two mean the same. A string option takes the next argument whole, so "-mode" "-h"
// stores "-h"; a boolean takes a value only after "=", so the "false" behind "-List_servers" is
// the first leftover argument and ends the options. For the app's own options, two forms of one
// flag are reported before a grammar error, then come help, version and the help command. The
// conflict counts forms given, not their values: "-help=false" "-h" conflicts, though "-h=false"
// alone just runs.
const Row kRows[] = {
    // Values and their forms.
    {{}, kRun, ""},
    {{"-mode", "server"}, kRun, "", "server"},
    {{"--mode", "server"}, kRun, "", "server"},
    {{"-mode=server"}, kRun, "", "server"},
    {{"--mode=server"}, kRun, "", "server"},
    {{"-mode="}, kRun, "", ""},
    {{"-mode=a=b"}, kRun, "", "a=b"},
    {{"-mode", " server "}, kRun, "", " server "},
    {{"-mode", "-h"}, kRun, "", "-h"},
    {{"-mode", "--"}, kRun, "", "--"},
    {{"-mode", "a", "-mode", "server"}, kRun, "", "server"},
    {{"-List_servers"}, kRun, "", "client", true},
    {{"-List_servers=T"}, kRun, "", "client", true},
    {{"-List_servers", "-List_servers=0"}, kRun, "", "client", false},
    {{"-List_servers=False"}, kRun, "", "client", false},

    // Where the options end.
    {{"-List_servers", "false", "-mode", "server"},
     kRun,
     "",
     "client",
     true,
     {"false", "-mode", "server"}},
    {{"foo", "-mode", "server"}, kRun, "", "client", false, {"foo", "-mode", "server"}},
    {{"--", "-mode", "server"}, kRun, "", "client", false, {"-mode", "server"}},
    {{"-mode", "server", "foo"}, kRun, "", "server", false, {"foo"}},
    {{"", "-mode", "server"}, kRun, "", "client", false, {"", "-mode", "server"}},
    {{"-", "-mode", "server"}, kRun, "", "client", false, {"-", "-mode", "server"}},

    // Grammar errors; values read before the error stay stored.
    {{"-mode"}, kUsageError, "flag needs an argument: -mode"},
    {{"-Mode", "server"}, kUsageError, "flag provided but not defined: -Mode"},
    {{"-mod", "server"}, kUsageError, "flag provided but not defined: -mod"},
    {{"--bogus=1"}, kUsageError, "flag provided but not defined: -bogus"},
    {{"-hv"}, kUsageError, "flag provided but not defined: -hv"},
    {{"---mode"}, kUsageError, "bad flag syntax: ---mode"},
    {{"-=x"}, kUsageError, "bad flag syntax: -=x"},
    {{"--=x"}, kUsageError, "bad flag syntax: --=x"},
    {{"-List_servers=yes"},
     kUsageError,
     R"(invalid boolean value "yes" for -List_servers: parse error)"},
    {{"-List_servers="}, kUsageError, R"(invalid boolean value "" for -List_servers: parse error)"},
    {{"-List_servers=a\"\n"},
     kUsageError,
     R"(invalid boolean value "a\"\n" for -List_servers: parse error)"},
    {{"-mode", "server", "-bogus", "-List_servers"},
     kUsageError,
     "flag provided but not defined: -bogus",
     "server"},

    // Help and version, and their precedence.
    {{"-h"}, kAppHelp, ""},
    {{"-help"}, kAppHelp, ""},
    {{"--h"}, kAppHelp, ""},
    {{"--help"}, kAppHelp, ""},
    {{"-h=false"}, kRun, ""},
    {{"-mode", "server", "-h"}, kAppHelp, "", "server"},
    {{"-h", "-v"}, kAppHelp, ""},
    {{"-v"}, kVersion, ""},
    {{"--version"}, kVersion, ""},
    {{"-version=1"}, kVersion, ""},
    {{"-h", "--help"}, kConflict, kHelpConflict},
    {{"-help=false", "-h"}, kConflict, kHelpConflict},
    {{"-v", "-version"}, kConflict, "Cannot use two forms of the same flag: v version"},
    {{"-v", "-version", "-h", "-help"}, kConflict, kHelpConflict},
    {{"-h", "-help", "-bogus"}, kConflict, kHelpConflict},
    {{"-h", "-bogus"}, kUsageError, "flag provided but not defined: -bogus"},
    {{"-bogus", "-h"}, kUsageError, "flag provided but not defined: -bogus"},

    // The help command, decided after help and version.
    {{"-mode", "server", "help"}, kAppHelp, "", "server"},
    {{"-mode", "server", "h"}, kAppHelp, "", "server"},
    {{"help"}, kAppHelp, ""},
    {{"h"}, kAppHelp, ""},
    {{"help", "--"}, kAppHelp, ""},
    {{"Help"}, kRun, "", "client", false, {"Help"}},
    {{"-v", "help"}, kVersion, ""},
    {{"-h", "help", "mode"}, kAppHelp, ""},
    {{"help", "help"}, kCommandHelp, ""},
    {{"help", "h"}, kCommandHelp, ""},
    {{"h", "help"}, kCommandHelp, ""},
    {{"help", "-h"}, kCommandHelp, ""},
    {{"help", "--help", "mode"}, kCommandHelp, ""},
    {{"help", ""}, kShortHelp, ""},
    {{"help", "mode"}, kUnknownTopic, "mode"},
    {{"help", "foo", "-h"}, kUnknownTopic, "foo"},
    {{"help", "foo", "bar"}, kUnknownTopic, "foo"},
    {{"help", "-x"}, kCommandUsageError, "flag provided but not defined: -x"},
    {{"help", "-v"}, kCommandUsageError, "flag provided but not defined: -v"},
    {{"help", "-mode", "server"}, kCommandUsageError, "flag provided but not defined: -mode"},
    {{"help", "-h", "--help"}, kCommandUsageError, kHelpConflict},
    {{"help", "-h=maybe"},
     kCommandUsageError,
     R"(invalid boolean value "maybe" for -h: parse error)"},
};

// Brackets keep empty arguments and spaces visible in a failure: {"", "-mode"} becomes "args: []
// [-mode]".
std::string Label(const std::vector<std::string_view>& args) {
  std::string label = "args:";
  for (std::string_view arg : args) label.append(" [").append(arg).append("]");
  return label;
}

TEST(ParseTest, GrammarAndDecisionTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(Label(row.args));
    // Garbage in the variables shows that the defaults are stored before reading.
    std::string mode = "stale";
    bool list_servers = true;
    App app;
    app.name = "tallyloom";
    app.version = "0.0.1";
    // The flags point at the two locals above, and Parse writes both the defaults and the values
    // it reads through them. Both variables are therefore declared before the App and live longer
    // than it.
    app.flags = {StringFlag("mode", "Specifies mode of running", "client", &mode),
                 BoolFlag("List_servers", "", "List servers", false, &list_servers)};

    // The list starts with the first real argument; unlike RunCommandLine, Parse is given no
    // program path.
    const ParseOutcome got = Parse(app, row.args);

    EXPECT_EQ(got.outcome, row.outcome);
    // One column serves two result fields. In rows without an error or a topic it is empty, which
    // also checks that Parse left no error text behind.
    EXPECT_EQ(row.outcome == kUnknownTopic ? got.topic : got.error, row.text);
    EXPECT_EQ(mode, row.mode);
    EXPECT_EQ(list_servers, row.list_servers);
    // Rows that don't end in kRun expect no leftover arguments, even where some were given: "help"
    // "foo" "bar" reports the topic "foo" and leaves the list empty.
    EXPECT_EQ(got.positional, row.positional);
  }
}

// The version option exists only when the App has a version, so here "-v" fails like an undefined
// flag. A tool without a version must not answer with an empty version line.
TEST(ParseTest, NoVersionOptionWithoutAVersion) {
  App app;
  app.name = "tool";
  EXPECT_EQ(Parse(app, std::vector<std::string_view>{"-v"}).error,
            "flag provided but not defined: -v");
}

}  // namespace
}  // namespace tallyloom::cli
