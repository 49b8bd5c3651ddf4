// The stack trace of a failure report.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <string>
#include <string_view>

namespace tallyloom::server {

// "file:line (0xaddr)\n" per frame, plus "\tfunction: source line\n" when the source file can be
// read at that path on this host ("???" for a line past its end). The address is where the frame
// resumes; file and line are those of the call. A frame without debug information shows the
// object file that holds it, with the function's short name in brackets when a symbol table
// names it ("/usr/bin/tallyloom(ServeServerInfo):0 (0xaddr)"), line 0, and no second line.
std::string FormatStackTrace(const boost::stacktrace::stacktrace& trace);

// The function's name without its qualifying prefix, template arguments, parameters, return
// type or ABI tags: "int tallyloom::server::Foo<int>(char const*) const" -> "Foo"; "???" when
// unknown.
std::string ShortFunctionName(std::string_view demangled);

// Line `line` (from 1) of text with surrounding white space removed; "???" when the file has no
// such line.
std::string SourceLine(std::string_view text, std::size_t line);

}  // namespace tallyloom::server
