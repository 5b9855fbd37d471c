// Exception base: records the raise address and the calling frames at construction, and
// keeps every message one printable line.
#include "support/Exception.h"

#include "support/Platform.h"

namespace tes {

Exception::Exception(const std::string& Message) : FMessage(PrintableMessage(Message)) {
  // Frames inside this constructor and the platform's capture are not part of the report:
  // the first frame kept is the code that constructed the exception.
  std::vector<std::uintptr_t> Frames = platform::CaptureCallerAddresses(MaxCallerFrames + 1);
  if (!Frames.empty()) {
    FRaiseAddress = Frames.front();
    FCallerFrames.assign(Frames.begin() + 1, Frames.end());
  }
}

std::string FormatMessage(const std::string& Format, const std::string& Value) {
  std::string::size_type At = Format.find('%');
  while (At != std::string::npos && At + 1 < Format.size() && Format[At + 1] != 's' &&
         Format[At + 1] != 'd')
    At = Format.find('%', At + 1);
  if (At == std::string::npos || At + 1 >= Format.size())
    return Format;
  return Format.substr(0, At) + Value + Format.substr(At + 2);
}

std::string PrintableMessage(std::string_view Text) {
  std::string Printable;
  Printable.reserve(Text.size());
  for (char C : Text) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 32 || Byte == 127)
      Printable += "&#" + std::to_string(Byte) + ";";
    else
      Printable += C;
  }
  return Printable;
}

} // namespace tes
