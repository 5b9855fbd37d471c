// The exception base: class names, messages and recorded addresses.
#include <gtest/gtest.h>

#include "support/Exception.h"

namespace tes {
namespace {

TEST(Exception, CarriesMessageAndClassName) {
  EFCreateError Error(FormatMessage("Unable to create file \"%s\"", "a/b.xml"));
  EXPECT_STREQ(Error.what(), "Unable to create file \"a/b.xml\"");
  EXPECT_STREQ(Error.ClassName(), "EFCreateError");
  const Exception& Base = Error;
  EXPECT_STREQ(Base.ClassName(), "EFCreateError");
}

TEST(Exception, RecordsRaiseAddressAndCallers) {
  EListError Error("x");
  EXPECT_NE(Error.RaiseAddress(), 0u);
  EXPECT_LE(Error.CallerFrames().size(), size_t(Exception::MaxCallerFrames));
  // The callers begin with the raiser's caller: the raise address is not among them again.
  ASSERT_FALSE(Error.CallerFrames().empty());
  EXPECT_NE(Error.CallerFrames().front(), Error.RaiseAddress());
}

TEST(Exception, FormatMessageFillsFirstPlaceholder) {
  EXPECT_EQ(FormatMessage("List index (%d) out of bounds", "-1"), "List index (-1) out of bounds");
  EXPECT_EQ(FormatMessage("no placeholder", "x"), "no placeholder");
  EXPECT_EQ(FormatMessage("100% of \"%s\"", "f"), "100% of \"f\"");
}

// Bytes below 32 and 127 become character references; nothing else changes, so messages
// about ordinary names and input read as they always did.
TEST(Exception, MessagesAreOnePrintableLine) {
  const struct {
    std::string Text, Printable;
  } Cases[] = {
      {"", ""},
      {"Unable to open file \"C:\\a b\\&x;.xml\"", "Unable to open file \"C:\\a b\\&x;.xml\""},
      {std::string("a\0b", 3), "a&#0;b"},
      {"line\r\nend\t", "line&#13;&#10;end&#9;"},
      {"\x01\x1f \x7e\x7f", "&#1;&#31; ~&#127;"},
      {"Ren\xC3\xA9\xFF\x80", "Ren\xC3\xA9\xFF\x80"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(PrintableMessage(C.Text), C.Printable) << C.Text;
    EXPECT_EQ(EFOpenError(C.Text).Message(), C.Printable) << "every exception's message";
    EXPECT_EQ(PrintableMessage(C.Printable), C.Printable) << "nothing is escaped twice";
  }
}

} // namespace
} // namespace tes
