// Tests of the name table: one string per distinct name, whatever part of the name the
// names differ in, and strings that stay in place while the table grows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "xml/Tes_DOMNames.h"

namespace tes {
namespace {

TEST(DOMNameTable, EqualNamesShareOneStringAndOthersGetTheirOwn) {
  // Names of every length up to well past the keyed bytes, each also varied in its
  // first, middle and last byte, which the key packs differently for each length.
  std::vector<std::string> Names{""};
  for (std::size_t Length = 1; Length <= 40; ++Length) {
    const std::string Base(Length, 'a');
    Names.push_back(Base);
    for (std::size_t At : {std::size_t{0}, Length / 2, Length - 1}) {
      std::string Varied = Base;
      Varied[At] = 'b';
      Names.push_back(Varied);
    }
  }
  Names.push_back(std::string("a\0b", 3));
  // Long names alike in their first and last eight bytes and in their length.
  for (std::size_t Length : {std::size_t{100}, std::size_t{1000}})
    for (char Middle : {'x', 'y'}) {
      std::string Long(Length, 'a');
      Long[Length / 2] = Middle;
      Names.push_back(Long);
    }

  TDOMNameTable Table;
  std::vector<const std::string*> First;
  for (const std::string& Name : Names)
    First.push_back(Table.Intern(Name));
  // Names repeat in the list where a varied byte fell on the same place twice.
  for (std::size_t I = 0; I < Names.size(); ++I) {
    EXPECT_EQ(*First[I], Names[I]);
    for (std::size_t J = 0; J < I; ++J)
      EXPECT_EQ(First[I] == First[J], Names[I] == Names[J]) << I << " " << J;
  }

  // Many more names make the table grow; the first strings stay where they were.
  const std::size_t Before = Table.Count();
  for (int I = 0; I < 5000; ++I)
    Table.Intern("Item" + std::to_string(I));
  const std::set<std::string> Distinct(Names.begin(), Names.end());
  EXPECT_EQ(Before, Distinct.size());
  EXPECT_EQ(Table.Count(), Before + 5000);
  for (std::size_t I = 0; I < Names.size(); ++I)
    EXPECT_EQ(Table.Intern(Names[I]), First[I]);
  EXPECT_EQ(*Table.Intern("Item4999"), "Item4999");
}

// Names of 9 to 16 bytes are told apart by their key alone: many that share their length
// and their first eight bytes (and so meet in the table's slots) stay distinct by the
// bytes after those.
TEST(DOMNameTable, NamesAlikeInTheirFirstEightBytesStayDistinct) {
  for (const std::string Prefix : {"Property", "Property0", "Property000"}) {
    SCOPED_TRACE(Prefix);
    TDOMNameTable Table;
    std::set<const std::string*> Strings;
    for (int I = 1; I <= 2000; ++I) {
      std::string Name = std::to_string(I);
      Name = Prefix + std::string(5 - Name.size(), '0') + Name;
      const std::string* Interned = Table.Intern(Name);
      ASSERT_EQ(*Interned, Name);
      Strings.insert(Interned);
    }
    EXPECT_EQ(Strings.size(), 2000u);
    EXPECT_EQ(Table.Count(), 2000u);
  }
}

TEST(DOMNameTable, StringsStayInPlaceAcrossEveryGrowth) {
  // Counts around the first table's limit and well past several doublings.
  for (std::size_t Count : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257},
                            std::size_t{1000}, std::size_t{70000}}) {
    TDOMNameTable Table;
    std::vector<const std::string*> First;
    for (std::size_t I = 0; I < Count; ++I)
      First.push_back(Table.Intern("n" + std::to_string(I)));
    EXPECT_EQ(Table.Count(), Count);
    EXPECT_EQ(std::set<const std::string*>(First.begin(), First.end()).size(), Count);
    for (std::size_t I = 0; I < Count; ++I) {
      ASSERT_EQ(Table.Intern("n" + std::to_string(I)), First[I]) << Count << " " << I;
      ASSERT_EQ(*First[I], "n" + std::to_string(I));
    }
    EXPECT_EQ(Table.Count(), Count);
  }
}

} // namespace
} // namespace tes
