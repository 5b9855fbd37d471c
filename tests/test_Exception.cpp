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

} // namespace
} // namespace tes
