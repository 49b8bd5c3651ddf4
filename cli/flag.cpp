// Option constructors, defaults and boolean spellings.
#include "cli/flag.h"

#include <array>
#include <utility>

namespace tallyloom::cli {
namespace {

// Builds option descriptions and handles their values. Both public constructors start from
// NamedFlag and fill in only the default and target of their own kind, so the other kind's fields
// keep their initial values. That is why StoreDefault looks at the kind before it picks a target.
Flag NamedFlag(FlagKind kind, std::string name, std::string usage) {
  Flag flag;
  flag.kind = kind;
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  return flag;
}

}  // namespace

Flag StringFlag(std::string name, std::string usage, std::string default_value,
                std::string* target) {
  Flag flag = NamedFlag(FlagKind::kString, std::move(name), std::move(usage));
  flag.string_default = std::move(default_value);
  flag.string_target = target;
  return flag;
}

Flag BoolFlag(std::string name, std::string short_name, std::string usage, bool default_value,
              bool* target) {
  Flag flag = NamedFlag(FlagKind::kBool, std::move(name), std::move(usage));
  flag.short_name = std::move(short_name);
  flag.bool_default = default_value;
  flag.bool_target = target;
  return flag;
}

std::vector<std::string_view> Names(const Flag& flag) {
  // The result holds views into the flag's own strings, so the flag must outlive it.
  std::vector<std::string_view> names{flag.name};
  if (!flag.short_name.empty()) names.push_back(flag.short_name);
  return names;
}

// Parse calls this for every option before it reads the arguments, so an option that isn't given
// holds its default and not a value left by an earlier run. A null target is skipped.
void StoreDefault(const Flag& flag) {
  if (flag.kind == FlagKind::kString) {
    if (flag.string_target != nullptr) *flag.string_target = flag.string_default;
  } else if (flag.bool_target != nullptr) {
    *flag.bool_target = flag.bool_default;
  }
}

std::optional<bool> ParseBool(std::string_view text) {
  // Spellings are compared exactly, so "tRUE" and "yes" match neither list and come back as
  // nullopt, which ReadFlags can tell from false.
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view spelling : kTrue) {
    if (text == spelling) return true;
  }
  for (std::string_view spelling : kFalse) {
    if (text == spelling) return false;
  }
  return std::nullopt;
}

}  // namespace tallyloom::cli
