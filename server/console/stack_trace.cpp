// Stack trace text. Symbolisation and source reading are slow, which is fine: this runs only
// after a request has already failed.
#include "server/console/stack_trace.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

#include "support/ascii.h"
#include "support/digits.h"

namespace tallyloom::server {
namespace {

int DepthStep(char c, bool backwards) {
  const int opening = (c == '(' || c == '<' || c == '[' || c == '{');
  const int closing = (c == ')' || c == '>' || c == ']' || c == '}');
  return backwards ? closing - opening : opening - closing;
}

// Removes a trailing parameter list with its cv/ref qualifiers: "f(int) const" -> "f".
std::string_view WithoutParameters(std::string_view name) {
  const std::size_t close = name.rfind(')');
  if (close == std::string_view::npos) return name;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

// The last "::"-separated component outside brackets.
std::string_view LastComponent(std::string_view name) {
  const std::size_t op = name.rfind("operator");
  if (op != std::string_view::npos && (op == 0 || name[op - 1] == ':' || name[op - 1] == ' ') &&
      name.substr(op).find("::") == std::string_view::npos) {
    return name.substr(op);  // operator names hold brackets of their own: operator<, operator()
  }
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    depth += DepthStep(name[i], /*backwards=*/true);
    if (depth == 0 && i > 0 && name[i] == ':' && name[i - 1] == ':') return name.substr(i + 1);
  }
  return name;
}

// Drops a return type in front ("void f<int>" -> "f<int>"), looking only outside brackets.
std::string_view WithoutReturnType(std::string_view name) {
  if (name.starts_with("operator")) return name;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    depth += DepthStep(name[i], /*backwards=*/true);
    if (depth == 0 && name[i] == ' ') return name.substr(i + 1);
  }
  return name;
}

// "Apply<int, std::pair<int, int> >" -> "Apply"; operator names keep their brackets.
std::string_view WithoutTemplateArguments(std::string_view name) {
  if (name.starts_with("operator") || !name.ends_with(">")) return name;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    depth += DepthStep(name[i], /*backwards=*/true);
    if (depth == 0) return name.substr(0, i);
  }
  return name;
}

std::string WithoutAbiTags(std::string_view name) {
  std::string out;
  while (true) {
    const std::size_t tag = name.find("[abi:");
    const std::size_t end = tag == std::string_view::npos ? tag : name.find(']', tag);
    if (end == std::string_view::npos) break;
    out += name.substr(0, tag);
    name.remove_prefix(end + 1);
  }
  out += name;
  return out;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  const bool failed = std::ferror(file) != 0;  // a directory, for one, opens but cannot be read
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

std::string ObjectFileOf(const void* address) {
  Dl_info info{};
  if (address != nullptr && ::dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    return info.dli_fname;
  }
  return "???";
}

}  // namespace

std::string ShortFunctionName(std::string_view demangled) {
  std::string_view name = TrimWhiteSpace(demangled);
  if (name.empty()) return "???";
  // GCC marks split-off parts of a function: "f() [clone .cold]".
  if (name.ends_with("]")) {
    const std::size_t clone = name.rfind(" [clone ");
    if (clone != std::string_view::npos) name = name.substr(0, clone);
  }
  const std::string short_name = WithoutAbiTags(
      WithoutTemplateArguments(WithoutReturnType(LastComponent(WithoutParameters(name)))));
  return short_name.empty() ? "???" : short_name;
}

std::string SourceLine(std::string_view text, std::size_t line) {
  if (line == 0) return "???";
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return "???";
    start = end + 1;
  }
  const std::size_t end = text.find('\n', start);
  return std::string(
      TrimWhiteSpace(text.substr(start, end == std::string_view::npos ? end : end - start)));
}

std::string FormatStackTrace(const boost::stacktrace::stacktrace& trace) {
  std::map<std::string, std::optional<std::string>> sources;  // read each file once per trace
  std::string out;
  for (const boost::stacktrace::frame& frame : trace) {
    // Each address is where the frame resumes, often already on the next source line; the byte
    // before it lies inside the call, which is the line a reader wants to see.
    const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
    const boost::stacktrace::frame call(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address - (address != 0)));
    const std::string file = call.source_file();
    const std::size_t line = call.source_line();
    if (file.empty()) {
      // No debug information here (a stripped binary without its debug package): the function's
      // name, from the symbol table, is then all there is to say where the frame was.
      out += ObjectFileOf(frame.address());
      if (const std::string name = call.name(); !name.empty()) {
        out += '(';
        out += ShortFunctionName(name);
        out += ')';
      }
    } else {
      out += file;
    }
    out += ':';
    AppendDigits(out, file.empty() ? 0 : line);
    out += " (0x";
    AppendDigits(out, address, {.base = 16});
    out += ")\n";
    if (file.empty()) continue;

    auto [source, inserted] = sources.try_emplace(file);
    if (inserted) source->second = ReadWholeFile(file);
    if (!source->second) continue;
    out += '\t';
    out += ShortFunctionName(call.name());
    out += ": ";
    out += SourceLine(*source->second, line);
    out += '\n';
  }
  return out;
}

}  // namespace tallyloom::server
