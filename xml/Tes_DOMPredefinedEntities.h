// The five predefined entities of XML and the byte each stands for: what the reader joins
// into text, the document model decodes in a raw attribute value, and the writer keeps.
#pragma once

#include <string_view>

namespace tes {

struct TPredefinedEntity {
  std::string_view Name; // between "&" and ";"
  char Byte;
};
inline constexpr TPredefinedEntity PredefinedEntities[] = {
    {"amp", '&'}, {"apos", '\''}, {"gt", '>'}, {"lt", '<'}, {"quot", '"'}};

// The byte a predefined entity stands for, or 0 for any other name.
inline char PredefinedEntityChar(std::string_view Name) {
  for (const TPredefinedEntity& Entity : PredefinedEntities)
    if (Entity.Name == Name)
      return Entity.Byte;
  return '\0';
}

} // namespace tes
