// The two local-time layouts of the console, as pure functions over a broken-down time.
#pragma once

#include <ctime>
#include <string>

namespace tallyloom {

// "YYYY/MM/DD hh:mm:ss": the header of logger lines (fatal line, failure report, accept message).
std::string LoggerStamp(const std::tm& local);

// The same, appended, for callers that build a line in one buffer.
void AppendLoggerStamp(std::string& out, const std::tm& local);

// Appends "YYYY/MM/DD - hh:mm:ss": inside access-log lines and failure reports.
void AppendAccessStamp(std::string& out, const std::tm& local);

}  // namespace tallyloom
