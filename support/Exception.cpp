// Exception base: records the raise address and the calling frames at construction.
#include "support/Exception.h"

#include "support/Platform.h"

namespace tes {

Exception::Exception(std::string Message) : FMessage(std::move(Message)) {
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

} // namespace tes
