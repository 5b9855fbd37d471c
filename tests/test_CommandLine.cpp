// Splitting the Windows command line by the rules that fit paths: portable, so tested on
// every platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CommandLine.h"

namespace tes {
namespace {

std::string Narrow(const std::u16string& Text) {
  std::string Narrow;
  for (char16_t C : Text)
    Narrow += C < 0x80 ? static_cast<char>(C) : '?';
  return Narrow;
}

TEST(CommandLine, SplitsWithRulesThatFitPaths) {
  const struct {
    std::u16string Line;
    std::vector<std::u16string> Arguments;
  } Cases[] = {
      {u"", {}},
      {u"dirpin", {}},
      {u"dirpin a b", {u"a", u"b"}},
      // Runs of spaces and tabs outside quotes separate; leading and trailing ones too.
      {u"dirpin \t a  \t\tb \t", {u"a", u"b"}},
      // A backslash is ordinary, also before a quote: the installer's quoted directories.
      {u"dirpin cfg.xml \"C:\\Program Files\\Tessaly\\\"",
       {u"cfg.xml", u"C:\\Program Files\\Tessaly\\"}},
      {u"dirpin \"C:\\T\\\" extra", {u"C:\\T\\", u"extra"}},
      {u"dirpin C:\\T\\ x", {u"C:\\T\\", u"x"}},
      {u"dirpin \\\\server\\share\\ a\\\\\\\"b", {u"\\\\server\\share\\", u"a\\\\\\b"}},
      // A quote starts or ends a quoted part and is dropped, wherever it stands.
      {u"dirpin \"a b\"c", {u"a bc"}},
      {u"dirpin a\" \"b \"\"\"\" x\"\"y", {u"a b", u"", u"xy"}},
      {u"dirpin \"unclosed  part", {u"unclosed  part"}},
      // "" is an empty argument, also last.
      {u"dirpin \"\"", {u""}},
      {u"dirpin cfg.xml \"\"", {u"cfg.xml", u""}},
      {u"dirpin \"\" \"\" ", {u"", u""}},
      // Only spaces and tabs separate.
      {u"dirpin a\nb\rc\x0B"
       u"d",
       {u"a\nb\rc\x0B"
        u"d"}},
      {u"dirpin C:\\Ren\u00E9\\\u4E2D\U0001F600\\", {u"C:\\Ren\u00E9\\\u4E2D\U0001F600\\"}},
      {u"dirpin a b c", {u"a", u"b", u"c"}},
      // The program's name: a quoted one ends at its closing quote, spaces and all, and
      // the first argument may follow it directly; an unquoted one ends at a separator.
      {u"\"C:\\Program Files\\dirpin.exe\" a", {u"a"}},
      {u"\"C:\\Program Files\\dirpin.exe\"a b", {u"a", u"b"}},
      {u"\"C:\\Program Files\\dirpin.exe", {}},
      {u"C:\\Tools\\dirpin.exe\t\"a\"", {u"a"}},
      {u"C:\\Tools\\dir\"pin.exe a\" b", {u"a b"}},
      {u" a b", {u"a", u"b"}}, // an empty name
  };
  for (const auto& C : Cases)
    EXPECT_EQ(SplitCommandLine(C.Line), C.Arguments) << Narrow(C.Line);
}

} // namespace
} // namespace tes
