// Fuzz target: the command-line grammar. Arguments (NUL-separated pieces of the input, the first
// one the program path) go through the real run, and its outcome, messages and stored mode are
// compared with a small model of the grammar written here on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "cli/parse.h"
#include "cli/run.h"
#include "fuzz/fuzz_check.h"
#include "support/quote.h"
#include "tests/testing/capturing_console.h"

namespace {

using tallyloom::cli::Outcome;

// The kind decides what an option without "=" does: kBool becomes true and leaves the next
// argument alone, kString takes the next argument as its value.
enum class Kind { kString, kBool };

// For a boolean, slot is the index into ModelState::bools, so it must stay below that array's
// size. Among the string options only slot 0, the mode, has its value kept.
struct ModelFlag {
  std::string_view name;
  Kind kind;
  int slot;  // two names of one option share a slot
};

// The node's table, then help and version with their short names.
constexpr ModelFlag kAppTable[] = {
    {"mode", Kind::kString, 0},
    {"OS", Kind::kString, 1},
    {"Pull_location", Kind::kString, 2},
    {"Run_script", Kind::kString, 3},
    {"List_servers", Kind::kBool, 4},
    {"help", Kind::kBool, 5},
    {"h", Kind::kBool, 5},
    {"version", Kind::kBool, 6},
    {"v", Kind::kBool, 6},
};
// Both names keep slot 5 of the application's table, so Model tests bools[5] after either reading.
// Application options are undefined here: "help -mode x" is an error.
constexpr ModelFlag kHelpCommandTable[] = {{"help", Kind::kBool, 5}, {"h", Kind::kBool, 5}};

// The initial values must equal the defaults in NodeApp, since an input that sets no option is
// compared against them.
struct ModelState {
  std::string mode = "client";
  bool bools[7] = {};
};

// The views point into the fuzz input. When error is set, positional stays empty.
struct ModelReading {
  std::optional<std::string> error;
  std::vector<std::string_view> positional;
  std::vector<std::string_view> given;
};

std::optional<bool> ModelBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Values go into state as they are read, so those before an error remain: "-mode server -x" leaves
// mode at "server" and reports x as not defined.
template <std::size_t N>
ModelReading ModelRead(const ModelFlag (&table)[N], const std::vector<std::string_view>& args,
                       std::size_t from, ModelState& state) {
  ModelReading r;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return r;
    }
    if (a == "--") {
      r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return r;
    }
    // At most two dashes are removed, so "---x" leaves "-x" and is refused as bad syntax.
    const std::string_view s = a.substr(a[1] == '-' ? 2 : 1);
    if (s.empty() || s[0] == '-' || s[0] == '=') {
      r.error = "bad flag syntax: " + std::string(a);
      return r;
    }
    // The check above ensures that s is not empty and does not start with "=". Without "=", eq is
    // npos and name is all of s.
    const std::size_t eq = s.find('=', 1);
    const std::string_view name = s.substr(0, eq);
    const ModelFlag* flag = nullptr;
    for (const ModelFlag& f : table) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      r.error = "flag provided but not defined: -" + std::string(name);
      return r;
    }
    // The name is recorded before its value is checked, so "-h -help=maybe" counts as giving both
    // names and Model reports the conflict, not the bad boolean.
    r.given.push_back(name);
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? s.substr(eq + 1) : std::string_view();
    if (flag->kind == Kind::kBool) {
      const std::optional<bool> b = has_value ? ModelBool(value) : std::optional<bool>(true);
      if (!b) {
        std::string error = "invalid boolean value ";
        tallyloom::AppendQuoted(error, value);
        r.error = error + " for -" + std::string(name) + ": parse error";
        return r;
      }
      state.bools[flag->slot] = *b;
      continue;
    }
    std::string_view v = value;
    if (!has_value) {
      if (i + 1 == args.size()) {
        r.error = "flag needs an argument: -" + std::string(name);
        return r;
      }
      // The value is consumed whatever it looks like: "-mode -h" sets the mode to "-h" and asks
      // for no help.
      v = args[++i];
    }
    if (flag->slot == 0) state.mode = std::string(v);
  }
  return r;
}

bool Given(const ModelReading& r, std::string_view name) {
  for (std::string_view g : r.given) {
    if (g == name) return true;
  }
  return false;
}

struct Expected {
  Outcome outcome = Outcome::kRun;
  std::string error;
  ModelState state;
};

// The order of the tests is the expected precedence: a conflict wins over a reading error, help
// over version, and the help command comes last. args must not include the program path.
Expected Model(const std::vector<std::string_view>& args) {
  Expected e;
  const ModelReading r = ModelRead(kAppTable, args, 0, e.state);
  if (Given(r, "h") && Given(r, "help")) {
    e.outcome = Outcome::kConflict;
    e.error = "Cannot use two forms of the same flag: h help";
  } else if (Given(r, "v") && Given(r, "version")) {
    e.outcome = Outcome::kConflict;
    e.error = "Cannot use two forms of the same flag: v version";
  } else if (r.error) {
    e.outcome = Outcome::kUsageError;
    e.error = *r.error;
  } else if (e.state.bools[5]) {
    e.outcome = Outcome::kAppHelp;
  } else if (e.state.bools[6]) {
    e.outcome = Outcome::kVersion;
  } else if (!r.positional.empty() && (r.positional[0] == "help" || r.positional[0] == "h")) {
    std::vector<std::string_view> rest(r.positional.begin() + 1, r.positional.end());
    // A separate state keeps an option behind the help word from changing the values expected of
    // the application's own options.
    ModelState command_state;
    const ModelReading c = ModelRead(kHelpCommandTable, rest, 0, command_state);
    if (c.error || (Given(c, "h") && Given(c, "help"))) {
      e.outcome = Outcome::kCommandUsageError;
      // Here the reading error wins over the conflict, the reverse of the top level: "help -h
      // -help=x" reports the invalid boolean.
      e.error = c.error ? *c.error : "Cannot use two forms of the same flag: h help";
    } else if (command_state.bools[5]) {
      e.outcome = Outcome::kCommandHelp;
    } else if (c.positional.empty()) {
      e.outcome = Outcome::kAppHelp;
    } else if (c.positional[0].empty()) {
      e.outcome = Outcome::kShortHelp;
    } else if (c.positional[0] == "help" || c.positional[0] == "h") {
      e.outcome = Outcome::kCommandHelp;
    } else {
      e.outcome = Outcome::kUnknownTopic;
    }
  }
  return e;
}

std::string Joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const std::string& w : writes) all += w;
  return all;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr cuts the count to what s holds, so an s shorter than prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> argv;
  // At least one piece is always pushed: an empty input gives one empty program path, which keeps
  // argv.begin() + 1 valid below. "a", NUL, "-h" gives the path "a" and the option "-h".
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    argv.push_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::vector<std::string_view> options(argv.begin() + 1, argv.end());
  const Expected want = Model(options);

  bool served = false;
  // One console for every input: its pipes and reader thread cost more than a run.
  static tallyloom::CapturingConsoleSink& console = *new tallyloom::CapturingConsoleSink();
  // The console outlives each input, so earlier output must go before this run's is compared.
  console.Clear();
  const auto end =
      tallyloom::cli::RunCommandLine(tallyloom::NodeApp([&] { served = true; }), argv, console);
  const std::string out = Joined(console.out_writes());
  const std::string err = Joined(console.err_writes());

  // Values read before an error stay stored, so the mode always matches the model's.
  FUZZ_CHECK(tallyloom::mode == want.state.mode);
  // The globals also outlive each input; they can match a fresh model because Parse stores the
  // defaults before it reads.
  FUZZ_CHECK(tallyloom::List_servers == want.state.bools[4]);
  // "-mode server -h" stores the mode but must not serve, because help ends the run first.
  FUZZ_CHECK(served == (want.outcome == Outcome::kRun && want.state.mode == "server"));
  switch (want.outcome) {
    case Outcome::kUsageError:
      FUZZ_CHECK(!end.ok() && end.error().message == want.error);
      FUZZ_CHECK(StartsWith(out, "Incorrect Usage. " + want.error + "\n\nNAME:\n"));
      // Standard error stays empty because the fatal line is written by Finish, which is not
      // called here.
      FUZZ_CHECK(err.empty());
      break;
    case Outcome::kConflict:
      FUZZ_CHECK(!end.ok() && end.error().message == want.error);
      FUZZ_CHECK(StartsWith(out, want.error + "\nNAME:\n"));
      FUZZ_CHECK(err.empty());
      break;
    case Outcome::kCommandUsageError:
      FUZZ_CHECK(!end.ok() && end.error().message == want.error);
      FUZZ_CHECK(StartsWith(out, "Incorrect Usage: " + want.error + "\n\nNAME:\n"));
      FUZZ_CHECK(err.empty());
      break;
    case Outcome::kUnknownTopic:
      // An unknown topic is a successful result with its own RunEnd value, and its message goes to
      // standard error alone.
      FUZZ_CHECK(end.ok() && *end == tallyloom::cli::RunEnd::kUnknownTopic);
      FUZZ_CHECK(out.empty() && !err.empty());
      break;
    case Outcome::kRun:
      FUZZ_CHECK(end.ok() && *end == tallyloom::cli::RunEnd::kDone);
      FUZZ_CHECK(out.empty() && err.empty());
      break;
    case Outcome::kAppHelp:
    case Outcome::kVersion:
    case Outcome::kCommandHelp:
    case Outcome::kShortHelp:
      FUZZ_CHECK(end.ok() && *end == tallyloom::cli::RunEnd::kDone);
      FUZZ_CHECK(!out.empty() && err.empty());
      break;
  }
  // The pure decision agrees with what the run did.
  const tallyloom::cli::ParseOutcome parsed =
      tallyloom::cli::Parse(tallyloom::NodeApp([] {}), options);
  // The four page outcomes share one set of checks above, so this comparison is what tells them
  // apart.
  FUZZ_CHECK(parsed.outcome == want.outcome);
  return 0;
}
