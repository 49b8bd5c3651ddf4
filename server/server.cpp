// Placeholder: replaced by the HTTP layer work.
#include "server/server.h"

namespace tallyloom::server {
void Server() {}
}  // namespace tallyloom::server
