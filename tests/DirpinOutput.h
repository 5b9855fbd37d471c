// What the end-to-end tests expect of dirpin's output: the line end of its messages, the
// usage line, and the document it writes for a configuration without the setting.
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

} // namespace test
} // namespace tes
