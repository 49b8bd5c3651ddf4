// Expected pages of the command line, read from tests/cli/fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tallyloom::cli::testing {

// The whole file, byte for byte; empty when it is missing, so a wrong name fails the comparison.
inline std::string Fixture(std::string_view name) {
  std::ifstream file(std::string(TALLYLOOM_CLI_FIXTURES) + "/" + std::string(name),
                     std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tallyloom::cli::testing
