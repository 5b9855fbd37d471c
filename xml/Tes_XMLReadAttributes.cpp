// A start tag's attributes and their values, references and the literals of
// declarations: the first attribute name compared with the one of the element before,
// each value scanned once into runs and references, and the record or node it becomes.
//
// Invariants of what it holds:
// - An attribute whose value refers to no entity but the predefined ones becomes a record
//   of its element's map: a view into the input the document keeps, raw where it holds
//   predefined references, or a copy. Any other becomes an attribute node with text and
//   entity reference children; one that an error cuts short is left as a node of the parts
//   read so far.
// - A repeated name is refused before anything of its attribute is added or any other
//   error of it is reported.
// - FValueFirst to FValueLast are the bytes between the quotes of the value read last;
//   FValueParts are its runs and references unless FValueForm is OneRun.
// - FKeptName.Interned is null or FPool's interned copy of the name whose bytes FKeptName
//   holds (see TXMLReader).
#include <cassert>
#include <cstdint>
#include <cstring>

#include "support/Tuning.h"
#include "xml/Tes_DOMPredefinedEntities.h"
#include "xml/Tes_XMLReadInternal.h"

namespace tes {

// --- Start tags ----------------------------------------------------------------------

// Most attributes become a record of the map, not a node: those whose value refers to no
// entity but the predefined ones. The record holds the value as it is written (raw where
// it holds predefined references): where the input stays with the document, as a view of
// it; otherwise as a copy. An attribute whose "=" or value fails is left as a node holding
// the parts read so far.
// A repeated name is refused before anything of the attribute is added or any other error
// of it is reported; a plain value is added with the one lookup that also finds a repeat.
inline void TXMLReader::ReadAttribute(TDOMElement* AElement, std::string_view AName,
                                      const char* ANameStart, const DOMString* AFirst) {
  if (FCursor[0] == '=' && !InSet(SpaceChars, FCursor[1])) { // the common form
    ++FCursor;
  } else if (!TryEquals()) {
    RefuseDuplicateAttribute(AElement, AName, ANameStart);
    AddAttributeNode(AElement, AName);
    ReportError("Expected \"=\"");
  }
  try {
    ScanAttributeValue();
  } catch (const EXMLReadError&) {
    RefuseDuplicateAttribute(AElement, AName, ANameStart);
    AppendValueParts(AddAttributeNode(AElement, AName), false);
    throw;
  }
  TAttributeValue Value;
  if (PlainAttributeValue(Value)) {
    const bool Copy = !ValueViews();
    if (AFirst != nullptr)
      AElement->AddFirstNamed(FPool, AFirst, Value, Copy);
    else if (!AElement->AddNamed(AName, Value, Copy))
      ReportDuplicateAttribute(AName, ANameStart);
    return;
  }
  RefuseDuplicateAttribute(AElement, AName, ANameStart);
  AppendValueParts(AddAttributeNode(AElement, AName), true);
}

// The first attribute makes the element's map: it needs no look for a repeated name.
bool TXMLReader::ReadAttributeList(TDOMElement* AElement) {
  for (bool First = true;; First = false) {
    if (FCursor[0] == '/' && FCursor[1] == '>') {
      FCursor += 2;
      return false;
    }
    if (*FCursor == '>') {
      ++FCursor;
      return true;
    }
    const char* NameStart = FCursor;
    if (First) {
      const DOMString* Interned = ReadFirstAttributeName();
      ReadAttribute(AElement, *Interned, NameStart, Interned);
    } else {
      SkipName();
      const std::string_view Name(NameStart, static_cast<std::size_t>(FCursor - NameStart));
      ReadAttribute(AElement, Name, NameStart, nullptr);
    }
    SkipSpaces();
  }
}

// Elements mostly begin with the first attribute name of the element before: the bytes
// at the cursor are compared with it, eight at a time, and only another name is scanned
// and looked up. A name of more than eight bytes is not kept.
const DOMString* TXMLReader::ReadFirstAttributeName() {
  if (tuning::KeepFirstAttributeName && FKeptName.Interned != nullptr && FInputEnd - FCursor >= 8) {
    std::uint64_t Word;
    std::memcpy(&Word, FCursor, 8);
    // The byte after the name is at most the eighth from the cursor: inside the input.
    const std::size_t Length = FKeptName.Interned->size();
    if (((Word ^ FKeptName.Bytes) & FKeptName.Mask) == 0 && !InSet(NameChars, FCursor[Length])) {
      FCursor += Length;
      return FKeptName.Interned;
    }
  }
  const char* NameStart = FCursor;
  SkipName();
  const std::string_view Name(NameStart, static_cast<std::size_t>(FCursor - NameStart));
  const DOMString* Interned = FPool->Intern(Name);
  if (Name.size() <= sizeof(FKeptName.Bytes)) {
    FKeptName.Interned = Interned;
    FKeptName.Bytes = 0;
    std::memcpy(&FKeptName.Bytes, Name.data(), Name.size());
    FKeptName.Mask = 0;
    std::memset(&FKeptName.Mask, 0xFF, Name.size());
  }
  return Interned;
}

TDOMAttr* TXMLReader::AddAttributeNode(TDOMElement* AElement, std::string_view AName) {
  TDOMAttr* Attr = FTargetDocument->NewAttribute(AName, FPool);
  AElement->GetAttributes()->SetNamedItem(Attr); // a new name: nothing is replaced
  return Attr;
}

// An element's attributes have distinct names: a second one of a name would leave one of
// the two values unread. Found through the element's own lookup, which does not make a
// node of a name-and-value attribute that differs.
void TXMLReader::RefuseDuplicateAttribute(TDOMElement* AElement, std::string_view AName,
                                          const char* ANameStart) {
  if (!AElement->HasNoAttributes() && AElement->GetAttributes()->IndexOfName(AName) >= 0)
    ReportDuplicateAttribute(AName, ANameStart);
}

// --- Attribute values ----------------------------------------------------------------

// Nearly every value holds no reference: one scan finds its end, and it keeps no parts.
void TXMLReader::ScanAttributeValue() {
  FValueForm = TValueForm::OneRun;
  FValueFirst = FValueLast = FCursor; // an error at the quote leaves no value
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    ReportError("Expected quotation marks");
  FValueFirst = ++FCursor;
  FCursor = FindStop(FCursor, FInputEnd, Quote, '&');
  if (*FCursor == '&')
    ScanValueParts(Quote);
  FValueLast = FCursor;
  if (*FCursor == Quote)
    ++FCursor;
  else
    ReportExpectedChar(Quote); // the input ends inside the value: the zero byte is found
}

void TXMLReader::ScanValueParts(char Quote) {
  FValueForm = TValueForm::PredefinedRefs;
  FValueParts.clear();
  const char* Run = FValueFirst;
  for (;;) {
    if (FCursor != Run)
      FValueParts.push_back({Run, FCursor, false, '\0'});
    if (*FCursor != '&')
      return;
    ScanValueReference();
    Run = FCursor;
    FCursor = FindStop(FCursor, FInputEnd, Quote, '&');
  }
}

void TXMLReader::ScanValueReference() {
  ReadReference([&](std::string_view Name) {
    const char Predefined = PredefinedEntityChar(Name);
    if (Predefined == '\0')
      FValueForm = TValueForm::OtherRefs;
    FValueParts.push_back({Name.data(), Name.data() + Name.size(), true, Predefined});
  });
}

inline bool TXMLReader::PlainAttributeValue(TAttributeValue& AValue) const {
  AValue.Bytes = std::string_view(FValueFirst, static_cast<std::size_t>(FValueLast - FValueFirst));
  AValue.Raw = FValueForm == TValueForm::PredefinedRefs;
  return FValueForm != TValueForm::OtherRefs;
}

// Joined, every stretch of runs and predefined references between other references is one
// text node, as in element content.
void TXMLReader::AppendValueParts(TDOMAttr* AAttr, bool AJoin) {
  assert(FText.empty() && FTextRefs.empty());
  if (FValueForm == TValueForm::OneRun) {
    FText.assign(FValueFirst, FValueLast);
    FlushText(AAttr);
    return;
  }
  for (const TValuePart& Part : FValueParts) {
    if (!Part.IsReference) {
      FText.append(Part.First, Part.Last);
    } else if (AJoin && Part.Predefined != '\0') {
      FText += Part.Predefined;
    } else {
      FlushText(AAttr);
      AppendReference(
          AAttr, std::string_view(Part.First, static_cast<std::size_t>(Part.Last - Part.First)));
    }
  }
  FlushText(AAttr);
}

void TXMLReader::ReadAttributeValue(TDOMAttr* AAttr) {
  try {
    ScanAttributeValue();
  } catch (const EXMLReadError&) {
    AppendValueParts(AAttr, false);
    throw;
  }
  AppendValueParts(AAttr, true);
}

// --- References and literals ---------------------------------------------------------

bool TXMLReader::TryReference(TDOMNode* AParent) {
  if (*FCursor != '&')
    return false;
  ReadReference([&](std::string_view Name) { AppendReference(AParent, Name); });
  return true;
}

bool TXMLReader::TryParameterReference() {
  if (*FCursor != '%')
    return false;
  ++FCursor;
  SkipName();
  RequireChar(';');
  return true;
}

void TXMLReader::ReadPublicLiteral() {
  char Quote = '\'';
  if (!TryChar(Quote)) {
    Quote = '"';
    if (!TryChar(Quote))
      ReportError("Expected quotation marks");
  }
  while (*FCursor != Quote && InSet(PubidChars, *FCursor))
    ++FCursor;
  RequireChar(Quote);
}

void TXMLReader::ReadSystemLiteral() {
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    return;
  ++FCursor;
  while (*FCursor != Quote && *FCursor != '\0')
    ++FCursor;
  RequireChar(Quote);
}

bool TXMLReader::TryEntityValue(TDOMEntity* AEntity) {
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    return false;
  ++FCursor;
  while (!TryChar(Quote)) {
    if (*FCursor == '\0')
      ReportExpectedChar(Quote);
    if (!TryParameterReference() && !TryReference(AEntity))
      ++FCursor;
  }
  return true;
}

} // namespace tes
