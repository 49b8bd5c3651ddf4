// Literal quoting for messages and help pages: the console's common quoting.
#include "cli/quote.h"

#include "support/quote.h"

namespace tallyloom::cli {

std::string Quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  AppendQuoted(out, bytes);
  return out;
}

}  // namespace tallyloom::cli
