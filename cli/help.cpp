// Help pages built line by line from the application's description, then column-aligned.
#include "cli/help.h"

#include <vector>

#include "cli/columns.h"
#include "support/ascii.h"
#include "support/quote.h"

namespace tallyloom::cli {
namespace {

// Renders the help pages from the same option and command tables that the parser reads, so a new
// entry shows up in both. Each line is built with a tab between names and description, and the
// finished page goes through AlignColumns as a whole. The tables are asked for with null targets,
// because nothing is read into them here.
constexpr std::string_view kIndent = "   ";

std::string DefaultPart(const Flag& flag) {
  if (flag.kind == FlagKind::kBool) {
    return flag.bool_default ? " (default: true)" : " (default: false)";
  }
  // An empty default adds nothing; "client" adds (default: "client") behind one space, which sets
  // it off from the usage text.
  if (flag.string_default.empty()) return {};
  std::string part = " (default: ";
  AppendQuoted(part, flag.string_default);
  part += ')';
  return part;
}

// "help, h": name first, then the alias.
std::string CommandNames(const Command& command) {
  return command.alias.empty() ? command.name : command.name + ", " + command.alias;
}

// Writes a heading and one indented line. The blank line between sections is left to the caller.
void AppendSection(std::string& page, std::string_view heading, std::string_view line) {
  page.append(heading).append(":\n").append(kIndent).append(line).append("\n");
}

void AppendCommands(std::string& page) {
  page += "COMMANDS:\n";
  for (const Command& command : Commands(nullptr)) {
    page.append(kIndent).append(CommandNames(command)).append("\t").append(command.usage);
    page += '\n';
  }
}

// The layout of the command and short pages: every option line is followed by a newline and
// the indentation, so the section ends in a line of three spaces.
void AppendIndentedOptions(std::string& page, const std::vector<Flag>& flags) {
  page += "OPTIONS:\n";
  page.append(kIndent);
  // The indentation goes in once before the loop and again after each option, so every option line
  // starts indented and the last indentation is left on a line of its own. Users rely on this
  // layout, so don't tidy it away.
  for (const Flag& flag : flags) page.append(OptionLine(flag)).append("\n").append(kIndent);
  page += '\n';
}

}  // namespace

// The help option becomes "--help, -h", a tab, then "show help (default: false)"; a string option
// named mode starts with "--mode value".
std::string OptionLine(const Flag& flag) {
  std::string left;
  for (std::string_view name : Names(flag)) {
    if (!left.empty()) left += ", ";
    left += name.size() == 1 ? "-" : "--";
    left += name;
    if (flag.kind == FlagKind::kString) left += " value";
  }
  const std::string description = flag.usage + DefaultPart(flag);
  // With an empty usage text the description would begin with the default part's leading space,
  // which the trimming removes.
  return left + "\t" + std::string(TrimWhiteSpace(description));
}

// SetHelpName must have run on app before a page is built, since help_name is empty until then and
// the usage line would name no program.
std::string AppHelpPage(const App& app) {
  std::string page;
  AppendSection(page, "NAME", app.name + " - " + app.usage);
  page += '\n';
  AppendSection(page, "USAGE",
                app.help_name + " [global options] command [command options] [arguments...]");
  page += '\n';
  // GlobalFlags tests the same condition, so the VERSION section and the version option appear
  // together or not at all.
  if (!app.version.empty()) {
    AppendSection(page, "VERSION", app.version);
    page += '\n';
  }
  AppendCommands(page);
  // The blank line and the heading hold no tab, so they end the command block and the options get
  // a column width of their own.
  page += "\nGLOBAL OPTIONS:\n";
  for (const Flag& flag : GlobalFlags(app, nullptr, nullptr)) {
    page.append(kIndent).append(OptionLine(flag)).append("\n");
  }
  return AlignColumns(page);
}

std::string CommandHelpPage(const App& app, const Command& command) {
  std::string page;
  AppendSection(page, "NAME", app.help_name + " " + command.name + " - " + command.usage);
  page += '\n';
  AppendSection(page, "USAGE",
                app.help_name + " " + command.name + " [command options] " + command.args_usage);
  page += '\n';
  AppendIndentedOptions(page, command.flags);
  return AlignColumns(page);
}

std::string ShortAppPage(const App& app) {
  std::string page;
  AppendSection(page, "NAME", app.help_name + " - " + app.usage);
  page += '\n';
  AppendSection(page, "USAGE", app.help_name + " command [command options] [arguments...]");
  page += '\n';
  AppendCommands(page);
  page += '\n';
  // These are the application's global options, although this layout heads them OPTIONS.
  AppendIndentedOptions(page, GlobalFlags(app, nullptr, nullptr));
  return AlignColumns(page);
}

std::string VersionLine(const App& app) { return app.name + " version " + app.version + "\n"; }

std::string UnknownTopicMessage(std::string_view topic) {
  std::string message = "No help topic for '";
  message.append(topic).append("'\n");
  return message;
}

}  // namespace tallyloom::cli
