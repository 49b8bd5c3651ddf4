// The access-log line quotes its path with the console's common quoting.
#pragma once

#include "support/quote.h"

namespace tallyloom::server {
using tallyloom::AppendQuoted;
using tallyloom::AppendQuotedContent;
}  // namespace tallyloom::server
