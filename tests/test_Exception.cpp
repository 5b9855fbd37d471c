// The exception base: class names, messages and recorded addresses.
#include <gtest/gtest.h>

#include "support/Exception.h"

namespace tes {
namespace {

TEST(Exception, CarriesMessageAndClassName) {
  EFCreateError error(FormatMessage("Unable to create file \"%s\"", "a/b.xml"));
  EXPECT_STREQ(error.what(), "Unable to create file \"a/b.xml\"");
  EXPECT_STREQ(error.ClassName(), "EFCreateError");
  const Exception& base = error;
  EXPECT_STREQ(base.ClassName(), "EFCreateError");
}

TEST(Exception, RecordsRaiseAddressAndCallers) {
  EListError error("x");
  EXPECT_NE(error.RaiseAddress(), 0u);
  EXPECT_LE(error.CallerFrames().size(), size_t(Exception::MaxCallerFrames));
  // The callers begin with the raiser's caller: the raise address is not among them again.
  ASSERT_FALSE(error.CallerFrames().empty());
  EXPECT_NE(error.CallerFrames().front(), error.RaiseAddress());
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
  } cases[] = {
      {"", ""},
      {"Unable to open file \"C:\\a b\\&x;.xml\"", "Unable to open file \"C:\\a b\\&x;.xml\""},
      {std::string("a\0b", 3), "a&#0;b"},
      {"line\r\nend\t", "line&#13;&#10;end&#9;"},
      {"\x01\x1f \x7e\x7f", "&#1;&#31; ~&#127;"},
      {"Ren\xC3\xA9\xFF\x80", "Ren\xC3\xA9\xFF\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableMessage(c.Text), c.Printable) << c.Text;
    EXPECT_EQ(EFOpenError(c.Text).Message(), c.Printable) << "every exception's message";
    EXPECT_EQ(PrintableMessage(c.Printable), c.Printable) << "nothing is escaped twice";
  }
}

} // namespace
} // namespace tes
