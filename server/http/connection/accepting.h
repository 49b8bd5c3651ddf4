// What accepting is on both cores: the options every connection gets, which accept errors pass,
// the wait after one, the text that reports one, and how many connections one wake-up takes.
#pragma once

#include <chrono>
#include <string>

namespace tallyloom::server {

// Connections taken after each wake-up of the accepting thread before it waits again, so that
// many new peers at once cost one trip through its loop, not one each ("Many new connections at
// once").
inline constexpr int kAcceptBurst = 64;

// Sets what every accepted connection gets: TCP no-delay, and keep-alive probes every 15 s.
void ConfigureConnection(int fd);

// Accept errors that pass (descriptors or memory running out, a connection aborted before it
// was taken, network errors of a pending connection): wait and try again. Anything else ends
// the listener. error_number: the accept call's errno.
bool IsTemporaryAcceptError(int error_number);

// The wait after a temporary accept error, given the wait before it (zero after a success):
// 5 ms, doubled on each further failure in a row, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// "accept tcp [::]:8088: accept4: too many open files": the accept message's error text for the
// listening socket listener.
std::string TextOfAcceptError(int listener, int error_number);

}  // namespace tallyloom::server
