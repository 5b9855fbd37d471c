// The exception base of the whole system: a message, the class name as the tool reports
// it, and the code addresses of the raise point and its callers for the exception report.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace tes {

class Exception : public std::exception {
public:
  // The message is kept as PrintableMessage makes it: one printable line.
  explicit Exception(const std::string& Message);

  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }
  virtual const char* ClassName() const { return "Exception"; }

  // Code address at which the exception was raised (0 when the platform gives none).
  std::uintptr_t RaiseAddress() const { return FRaiseAddress; }
  // Return addresses of the calling frames, innermost first, at most MaxCallerFrames.
  const std::vector<std::uintptr_t>& CallerFrames() const { return FCallerFrames; }

  static constexpr int MaxCallerFrames = 16;

private:
  std::string FMessage;
  std::uintptr_t FRaiseAddress = 0;
  std::vector<std::uintptr_t> FCallerFrames;
};

// Declares an exception class Name derived from Base that answers ClassName() with "Name".
#define TES_DECLARE_EXCEPTION(Name, Base)                                                          \
  class Name : public Base {                                                                       \
  public:                                                                                          \
    using Base::Base;                                                                              \
    const char* ClassName() const override { return #Name; }                                       \
  }

TES_DECLARE_EXCEPTION(EListError, Exception);
TES_DECLARE_EXCEPTION(EStreamError, Exception);
TES_DECLARE_EXCEPTION(EFOpenError, EStreamError);
TES_DECLARE_EXCEPTION(EFCreateError, EStreamError);
TES_DECLARE_EXCEPTION(EReadError, EStreamError);
TES_DECLARE_EXCEPTION(EWriteError, EStreamError);

// Replaces the first "%s" (or "%d") of Format by Value: the message templates of the system.
std::string FormatMessage(const std::string& Format, const std::string& Value);

// Text for a one-line message: every byte below 32 and the byte 127 becomes a character
// reference ("&#0;", "&#10;"), so that bytes taken from a file or a file name can neither
// break the line nor hide in it. Every other byte stays as it is.
std::string PrintableMessage(std::string_view Text);

} // namespace tes
