// Request head dump for failure reports. Runs only when a request has failed, so clarity wins
// over speed here.
#include "server/console/request_head.h"

#include <algorithm>
#include <vector>

#include "support/ascii.h"

namespace tallyloom::server {
namespace {

// Rebuilds a readable request head from the raw bytes: DumpRequestHead cuts off the request line,
// ReadFields turns the remaining lines into Field records, and these are sorted and written
// through AppendFieldLine. Names are made canonical while reading, and the later steps (sorting,
// finding Host, masking, leaving out) compare them exactly, so that has to happen first.
struct Field {
  std::string name;
  std::string value;
};

// Splits off the next line, CR LF or a bare LF ending it.
std::string_view NextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<Field> ReadFields(std::string_view rest) {
  std::vector<Field> fields;
  while (!rest.empty()) {
    const std::string_view line = NextLine(rest);
    // The empty line ends the head; nothing after it is read.
    if (line.empty()) break;
    if (IsBlank(line.front())) {  // an obsolete folded continuation of the previous value
      // A continuation with no field before it has nothing to join and is dropped.
      if (fields.empty()) continue;
      std::string& value = fields.back().value;
      value.resize(TrimBlanks(value).size());
      value += ' ';
      value += TrimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.push_back({CanonicalFieldName(line.substr(0, colon)),
                      std::string(TrimBlanks(line.substr(colon + 1)))});
  }
  return fields;
}

// Expects the canonical spelling that ReadFields stores: "cookie" would not match here, but
// arrives as "Cookie".
bool IsMasked(std::string_view name) {
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

// Host and Transfer-Encoding have their own lines ahead of the list, so listing them would show
// them twice. Trailer is not shown at all.
bool IsLeftOutOfFieldList(std::string_view name) {
  return name == "Host" || name == "Transfer-Encoding" || name == "Trailer";
}

void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  if (IsMasked(name)) {
    out += '*';  // credentials never reach the console
  } else {
    // Works on a copy because value is only a view. A line break inside the value would start a
    // new line in the dump, so each CR or LF becomes a space.
    std::string flat(value);
    std::replace_if(
        flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += TrimBlanks(flat);
  }
  out += "\r\n";
}

}  // namespace

std::string CanonicalFieldName(std::string_view name) {
  std::string canonical(name);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return canonical;
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? ToUpperAscii(c) : ToLowerAscii(c);
    // Set after every character, so only the one right after a '-' is raised: "x-REQUEST-id"
    // becomes "X-Request-Id".
    upper = c == '-';
  }
  return canonical;
}

std::string DumpRequestHead(const RequestHeadView& head) {
  std::string_view rest = head.raw_head;
  const std::string_view request_line = NextLine(rest);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t last_space = request_line.rfind(' ');
  const std::string_view method = request_line.substr(0, first_space);
  std::string_view target, version;
  // Cutting at the first and last space keeps inner spaces in the target. "GET /p HTTP/1.1" has
  // them at 3 and 6, giving the 2 characters "/p". With fewer than two spaces, target and version
  // stay empty.
  if (first_space != std::string_view::npos && last_space > first_space) {
    target = request_line.substr(first_space + 1, last_space - first_space - 1);
    version = request_line.substr(last_space + 1);
  }

  std::vector<Field> fields = ReadFields(rest);
  // The stable sort keeps repeated fields of one name in the order received.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });

  std::string out;
  out += method;
  out += ' ';
  out += target;
  out += ' ';
  out += version;
  out += "\r\n";

  const bool absolute_target = target.starts_with("http://") || target.starts_with("https://");
  const auto host =
      std::find_if(fields.begin(), fields.end(), [](const Field& f) { return f.name == "Host"; });
  // With several Host fields only the first received counts; if that one is empty, no Host line is
  // written.
  if (!absolute_target && host != fields.end() && !host->value.empty()) {
    AppendFieldLine(out, "Host", host->value);
  }
  // Taken from the caller's flag, not from the received field, so other transfer codings do not
  // appear.
  if (head.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (head.close) out += "Connection: close\r\n";
  for (const Field& field : fields) {
    if (!IsLeftOutOfFieldList(field.name)) AppendFieldLine(out, field.name, field.value);
  }
  out += "\r\n";
  return out;
}

}  // namespace tallyloom::server
