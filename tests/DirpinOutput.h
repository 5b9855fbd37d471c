// What the end-to-end tests expect of dirpin's output: the line end of its messages, the
// usage line, the document it writes for a configuration without the setting, and the
// message of its exception report.
#pragma once

#include <string>

namespace tes {
namespace test {

#ifdef _WIN32
inline const std::string LineEnd = "\r\n";
#else
inline const std::string LineEnd = "\n";
#endif
// The writer's line end, on every platform.
inline const std::string CRLF = "\r\n";
inline const std::string UsageLine = "usage: dirpin <xmlfile> <tessalydir>";

// The document dirpin writes for a file that held no setting (or only CONFIG).
inline std::string WrittenConfig(const std::string& Value) {
  return "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF + "  <EnvironmentOptions>" + CRLF +
         "    <TessalyDirectory Value=\"" + Value + "\"/>" + CRLF + "  </EnvironmentOptions>" +
         CRLF + "</CONFIG>" + CRLF;
}

// The second line of an exception report ("<class> : <message>"), or what was printed
// instead when it is no report.
inline std::string ReportedError(const std::string& Output) {
  const std::string First = "An unhandled exception occurred at $";
  if (Output.compare(0, First.size(), First) != 0)
    return "(no report) " + Output;
  std::string::size_type Start = Output.find(LineEnd);
  if (Start == std::string::npos)
    return "(no report) " + Output;
  Start += LineEnd.size();
  return Output.substr(Start, Output.find(LineEnd, Start) - Start);
}

} // namespace test
} // namespace tes
