// Options of the command line: string and boolean kinds, bound to variables through pointers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyloom::cli {

enum class FlagKind { kString, kBool };

// One option. Its names are two spellings of one value: whichever is read last wins, and both
// report it, because they share the one bound variable.
struct Flag {
  FlagKind kind = FlagKind::kString;
  std::string name;        // long name, shown first
  std::string short_name;  // empty: none
  std::string usage;
  std::string string_default;  // kString only
  bool bool_default = false;   // kBool only
  // Where values go the moment they are read; the one matching kind is set. Null only for
  // tables that are rendered and never read.
  std::string* string_target = nullptr;
  bool* bool_target = nullptr;
};

Flag StringFlag(std::string name, std::string usage, std::string default_value,
                std::string* target);
Flag BoolFlag(std::string name, std::string short_name, std::string usage, bool default_value,
              bool* target);

// Long name first, then the short one when there is one.
std::vector<std::string_view> Names(const Flag& flag);

// Writes the default into the bound variable.
void StoreDefault(const Flag& flag);

// The twelve accepted spellings: 1 t T TRUE true True, 0 f F FALSE false False. Anything else,
// the empty text included, is nullopt.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace tallyloom::cli
