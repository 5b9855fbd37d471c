// Exception base: records the raise address and the calling frames at construction, and
// keeps every message one printable line.
#include "support/Exception.h"

#include "support/Platform.h"

namespace tes {

Exception::Exception(const std::string& Message) : FMessage(PrintableMessage(Message)) {
  // Frames inside this constructor and the platform's capture are not part of the report:
  // the first frame kept is the code that constructed the exception.
  std::vector<std::uintptr_t> frames = platform::CaptureCallerAddresses(MaxCallerFrames + 1);
  if (!frames.empty()) {
    FRaiseAddress = frames.front();
    FCallerFrames.assign(frames.begin() + 1, frames.end());
  }
}

std::string FormatMessage(const std::string& Format, const std::string& Value) {
  std::string::size_type at = Format.find('%');
  while (at != std::string::npos && at + 1 < Format.size() && Format[at + 1] != 's' &&
         Format[at + 1] != 'd')
    at = Format.find('%', at + 1);
  if (at == std::string::npos || at + 1 >= Format.size())
    return Format;
  return Format.substr(0, at) + Value + Format.substr(at + 2);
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
