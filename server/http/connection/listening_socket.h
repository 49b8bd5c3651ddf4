// The node's listening socket as a plain descriptor, opened here or handed over by the service
// manager; each core then accepts on it its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace tallyloom::server {

// Opens, configures, binds and listens on port of every local address: one IPv6 socket that
// also takes IPv4, or an IPv4 socket where the host has no IPv6. address is how the console
// names it (":8088"). The error says which call failed, as the console shows it:
// "listen tcp :8088: bind: address already in use". The descriptor is the caller's.
Result<int> OpenListeningSocket(std::uint16_t port, std::string_view address);

// Takes over a listening socket made by someone else (the service manager's, handed to the
// process at start) in place of opening one: passed is its descriptor, or why none can be taken.
// It must be a stream socket of TCP, or of multipath TCP (which serves plain TCP peers as TCP),
// listening on port, of either address family; anything else is an error as the console shows it
// ("listen tcp :8088: passed socket 3: not listening"), and the descriptor is then left open, to
// its owner. Which address it is bound to is its maker's choice.
Result<int> AdoptListeningSocket(const Result<int>& passed, std::uint16_t port,
                                 std::string_view address);

// The node's listening socket: the passed one (AdoptListeningSocket) when one was handed over,
// else one opened on port (OpenListeningSocket).
Result<int> MakeListeningSocket(const std::optional<Result<int>>& passed, std::uint16_t port,
                                std::string_view address);

// "listen tcp :8088: passed socket 3: " and why: an adopted socket that a core can't take.
Error AdoptError(std::string_view address, int fd, std::string_view why);

// The port a listening socket is bound to; 0 when the system can't say.
std::uint16_t LocalPort(int fd);

}  // namespace tallyloom::server
