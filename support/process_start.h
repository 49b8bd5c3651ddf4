// What the process fixes before it opens any descriptor or reads any option.
#pragma once

namespace tallyloom {

// Opens /dev/null on each of standard input, output and error that is closed: otherwise the next
// descriptor the node opens (an io thread's epoll set or wake-up event) takes that number, and
// console lines would be written into it.
void OpenClosedStandardStreams();

// Reads the local time zone now, while descriptors are to be had: the C library otherwise reads
// it at the first local time stamp, which can be an accept message written because descriptors
// have run out, and then falls back to UTC for good.
void LoadLocalTimeZone();

}  // namespace tallyloom
