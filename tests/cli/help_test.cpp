// Golden help pages and version line, option lines, the column aligner and the help name.
#include "cli/help.h"

#include <gtest/gtest.h>

#include "app.h"
#include "cli/columns.h"
#include "tests/cli/fixture.h"

namespace tallyloom::cli {
namespace {

using testing::Fixture;

// Compares rendered help text with fixture pages and with small tables of literals. Node takes the
// node's own App, gives it a serve callback that does nothing and sets the help name, and the page
// tests hand that App to the page functions. The option line, column and help name tests skip the
// App and call one function per row, so a failure there points at a single building step, while a
// fixture mismatch can come from several.
App Node(std::string help_name) {
  App app = NodeApp([] {});
  app.help_name = std::move(help_name);
  return app;
}

TEST(HelpPagesTest, MatchTheGoldenPages) {
  const App app = Node("tallyloom");
  EXPECT_EQ(AppHelpPage(app), Fixture("app_help.txt"));
  EXPECT_EQ(CommandHelpPage(app, HelpCommand(nullptr)), Fixture("help_command.txt"));
  EXPECT_EQ(ShortAppPage(app), Fixture("short_help.txt"));
  EXPECT_EQ(VersionLine(app), "tallyloom version 0.0.1\n");
  EXPECT_EQ(UnknownTopicMessage("it's"), "No help topic for 'it's'\n");
}

// Changing the help name must leave the version line alone, which still says tallyloom. The short
// page is compared up to its command list; if that heading were missing, find would return npos
// and the whole page would be compared.
TEST(HelpPagesTest, HelpNameOnlyWhereTheUsageNamesTheProgram) {
  const App app = Node("nodeinfo");
  EXPECT_EQ(AppHelpPage(app), Fixture("app_help_nodeinfo.txt"));
  EXPECT_EQ(CommandHelpPage(app, HelpCommand(nullptr)), Fixture("help_command_nodeinfo.txt"));
  EXPECT_EQ(VersionLine(app), "tallyloom version 0.0.1\n");
  const std::string short_page = ShortAppPage(app);
  EXPECT_EQ(short_page.substr(0, short_page.find("\n\nCOMMANDS:")),
            "NAME:\n   nodeinfo - allows you to batch tasks in a peer to peer network\n\n"
            "USAGE:\n   nodeinfo command [command options] [arguments...]");
}

// A tab parts the option from its usage text, ready for the column aligner. An empty string
// default prints no default part, while a boolean default is shown even when false. Default text
// is quoted with escapes, and the usage text is trimmed at both ends.
TEST(OptionLineTest, Table) {
  std::string s;
  bool b = false;
  const struct {
    Flag flag;
    std::string want;
  } rows[] = {
      {StringFlag("mode", "Specifies mode of running", "client", &s),
       "--mode value\tSpecifies mode of running (default: \"client\")"},
      {StringFlag("o", "Output", "a\"b\\c\td", &s),
       "-o value\tOutput (default: \"a\\\"b\\\\c\\td\")"},
      {StringFlag("path", " Where to look  ", "", &s), "--path value\tWhere to look"},
      {BoolFlag("help", "h", "show help", false, &b), "--help, -h\tshow help (default: false)"},
      {BoolFlag("q", "", "quiet", true, &b), "-q\tquiet (default: true)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag.name);
    EXPECT_EQ(OptionLine(row.flag), row.want);
  }
  // With both names set, the long form comes first and the value placeholder is repeated after the
  // short one.
  Flag with_short = StringFlag("name", "Who", "", &s);
  with_short.short_name = "n";
  EXPECT_EQ(OptionLine(with_short), "--name value, -n value\tWho");
}

// The left column is as wide as the widest left part in its block plus two spaces, counted in code
// points. With "a" and "bbb" the second column starts after 3 + 2 = 5 characters, so "a" gets four
// spaces.
TEST(AlignColumnsTest, Table) {
  const struct {
    const char* label;
    std::string in;
    std::string want;
  } rows[] = {
      {"one block", "a\tx\nbbb\ty\n", "a    x\nbbb  y\n"},
      {"code points, not bytes", "\u00e9\u00e9\tx\nabc\ty\n", "\u00e9\u00e9   x\nabc  y\n"},
      {"wide left part is the widest", "\u30ce\u30fc\u30c9\tx\nab\ty\n",
       "\u30ce\u30fc\u30c9  x\nab   y\n"},
      {"a line without tab ends the block", "a\tx\nHEAD\nbbbb\ty\n", "a  x\nHEAD\nbbbb  y\n"},
      {"indentation-only line passes", "   a\tx\n   \n", "   a  x\n   \n"},
      {"only the first tab separates", "a\tb\tc\n", "a  b\tc\n"},
      {"empty left part", "\tx\n", "  x\n"},
      {"no final newline", "ab\tx", "ab  x"},
      {"no tabs at all", "plain\n\ntext", "plain\n\ntext"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(AlignColumns(row.in), row.want);
  }
}

// Trailing slashes are dropped before the last path component is taken, so "/a/nodeinfo//" gives
// "nodeinfo". When nothing remains, as with "///", the second argument is the fallback.
TEST(HelpNameTest, Table) {
  const struct {
    std::string_view path;
    std::string want;
  } rows[] = {
      {"tallyloom", "tallyloom"},
      {"./build/tallyloom", "tallyloom"},
      {"/opt/bin/nodeinfo", "nodeinfo"},
      {"nodeinfo/", "nodeinfo"},
      {"/a/nodeinfo//", "nodeinfo"},
      {"a b/x y", "x y"},
      {"", "tallyloom"},
      {"/", "tallyloom"},
      {"///", "tallyloom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(HelpName(row.path, "tallyloom"), row.want);
  }
}

}  // namespace
}  // namespace tallyloom::cli
