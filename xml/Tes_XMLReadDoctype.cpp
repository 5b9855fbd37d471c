// The document type declaration: its name, external identifier and internal subset, and
// the markup declarations of the subset, which are checked, not kept.
//
// Invariants of what it holds:
// - The document owns its Doctype from the start of the declaration on, and it holds the
//   declaration as it was written (name, external identifier, the subset's text); none
//   of it changes how the rest is read, and nothing it names is ever loaded.
// - FGroupDepth counts the content model groups open, at most MaxNestingDepth.
#include <cstdint>
#include <memory>
#include <string>

#include "xml/Tes_XMLRead.h"

namespace tes {

void TXMLReaderDocument::AssignDoctype(TXMLReaderDocumentType* ADoctype) {
  if (FDoctype != ADoctype)
    delete FDoctype;
  FDoctype = ADoctype;
}

// The declaration is kept as it was written (name, external identifier, internal subset),
// so that it is written back as every parser read it; none of it changes how the rest is
// read, and nothing it names is ever loaded.
void TXMLReader::ReadDoctypeDecl() {
  auto* Doctype = new TXMLReaderDocumentType(FTargetDocument);
  FTargetDocument->AssignDoctype(Doctype);
  std::int32_t ChildrenBefore = 0;
  for (const TDOMNode* Child = FTargetDocument->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling())
    ++ChildrenBefore;
  Doctype->SetChildrenBefore(ChildrenBefore);
  SkipSpaces();
  std::string Name;
  ReadName(Name);
  Doctype->SetNodeName(Name);
  SkipSpaces();
  if (TryChar('[')) {
    ReadInternalSubset(Doctype);
    SkipSpaces();
    RequireChar('>');
  } else if (!TryChar('>')) {
    const char* IdStart = FCursor;
    TryExternalId();
    Doctype->SetExternalId(std::string_view(IdStart, static_cast<std::size_t>(FCursor - IdStart)));
    SkipSpaces();
    if (TryChar('[')) {
      ReadInternalSubset(Doctype);
      SkipSpaces();
    }
    RequireChar('>');
  }
}

bool TXMLReader::TryExternalId() {
  if (TryKeyword("SYSTEM")) {
    RequireSpaces();
    ReadSystemLiteral();
    return true;
  }
  if (TryKeyword("PUBLIC")) {
    RequireSpaces();
    ReadPublicLiteral();
    RequireSpaces();
    ReadSystemLiteral();
    return true;
  }
  return false;
}

void TXMLReader::RequireExternalId() {
  if (!TryExternalId())
    ReportError("Expected external ID");
}

void TXMLReader::ReadInternalSubset(TDOMDocumentType* ADoctype) {
  const char* Start = FCursor;
  do {
    SkipSpaces();
  } while (TryMarkupDecls() || TryParameterReference());
  ADoctype->SetInternalSubset(std::string_view(Start, static_cast<std::size_t>(FCursor - Start)));
  RequireChar(']');
}

bool TXMLReader::TryMarkupDecls() {
  bool Any = false;
  // Comments and instructions stay in the subset's text: they are no nodes of their own.
  while (TryElementDecl() || TryAttlistDecl() || TryEntityDecl() || TryNotationDecl() ||
         TryProcessingInstruction(nullptr) || TryComment(nullptr) || SkipSpaces())
    Any = true;
  return Any;
}

void TXMLReader::SkipOptionalOccurrence() {
  if (!TryChar('?') && !TryChar('*'))
    TryChar('+');
}

bool TXMLReader::TryElementDecl() {
  if (!TryKeyword("<!ELEMENT"))
    return false;
  RequireSpaces();
  SkipName();
  RequireSpaces();
  if (TryKeyword("EMPTY") || TryKeyword("ANY")) {
    // nothing more
  } else if (TryChar('(')) {
    SkipSpaces();
    if (TryKeyword("#PCDATA")) {
      SkipSpaces();
      if (!TryChar(')')) {
        do {
          RequireChar('|');
          SkipSpaces();
          SkipName();
          SkipSpaces();
        } while (!TryKeyword(")*"));
      }
    } else {
      FGroupDepth = 1;
      ReadContentGroup();
      SkipOptionalOccurrence();
    }
  } else {
    ReportError("Invalid content specification");
  }
  SkipSpaces();
  RequireChar('>');
  return true;
}

void TXMLReader::ReadContentGroup() {
  SkipSpaces();
  ReadContentParticle();
  SkipSpaces();
  char Delimiter = '\0';
  while (!TryChar(')')) {
    if (Delimiter == '\0') {
      if (*FCursor != '|' && *FCursor != ',')
        ReportError("Expected \"|\" or \",\"");
      Delimiter = *FCursor;
    } else if (*FCursor != Delimiter) {
      ReportExpectedChar(Delimiter);
    }
    ++FCursor;
    SkipSpaces();
    ReadContentParticle();
    SkipSpaces();
  }
}

void TXMLReader::ReadContentParticle() {
  const char* GroupStart = FCursor;
  if (TryChar('(')) {
    if (FGroupDepth >= MaxNestingDepth)
      ReportNestingTooDeep(GroupStart, "Content model groups");
    ++FGroupDepth;
    ReadContentGroup();
    --FGroupDepth;
  } else {
    SkipName();
  }
  SkipOptionalOccurrence();
}

bool TXMLReader::TryAttlistDecl() {
  if (!TryKeyword("<!ATTLIST"))
    return false;
  RequireSpaces();
  SkipName();
  SkipSpaces();
  while (!TryChar('>')) {
    SkipName();
    RequireSpaces();
    if (TryKeyword("CDATA") || TryKeyword("IDREFS") || TryKeyword("IDREF") || TryKeyword("ID") ||
        TryKeyword("ENTITY") || TryKeyword("ENTITIES") || TryKeyword("NMTOKENS") ||
        TryKeyword("NMTOKEN")) {
      // a plain type
    } else if (TryKeyword("NOTATION")) {
      RequireSpaces();
      RequireChar('(');
      SkipSpaces();
      SkipName();
      SkipSpaces();
      while (!TryChar(')')) {
        RequireChar('|');
        SkipSpaces();
        SkipName();
        SkipSpaces();
      }
    } else if (TryChar('(')) {
      SkipSpaces();
      SkipCharSet(NameChars);
      SkipSpaces();
      while (!TryChar(')')) {
        RequireChar('|');
        SkipSpaces();
        SkipCharSet(NameChars);
        SkipSpaces();
      }
    } else {
      ReportError("Invalid tokenized type");
    }
    RequireSpaces();
    if (!TryKeyword("#REQUIRED") && !TryKeyword("#IMPLIED")) {
      if (TryKeyword("#FIXED"))
        SkipSpaces();
      // The default value is checked, not kept.
      std::unique_ptr<TDOMAttr> Default(FTargetDocument->CreateAttribute(""));
      ReadAttributeValue(Default.get());
    }
    SkipSpaces();
  }
  return true;
}

bool TXMLReader::TryEntityDecl() {
  if (!TryKeyword("<!ENTITY"))
    return false;
  RequireSpaces();
  std::string Name;
  // The entity node only collects the references of the value while it is checked; the
  // declaration is not kept.
  std::unique_ptr<TDOMEntity> Entity;
  if (TryChar('%')) {
    RequireSpaces();
    ReadName(Name);
    Entity.reset(FTargetDocument->CreateEntity(Name));
    RequireSpaces();
    if (!TryEntityValue(Entity.get()) && !TryExternalId())
      ReportError("Expected entity value or external ID");
  } else {
    ReadName(Name);
    Entity.reset(FTargetDocument->CreateEntity(Name));
    RequireSpaces();
    if (!TryEntityValue(Entity.get())) {
      RequireExternalId();
      RequireSpaces();
      RequireKeyword("NDATA");
      RequireSpaces();
      SkipName();
    }
  }
  SkipSpaces();
  RequireChar('>');
  return true;
}

bool TXMLReader::TryNotationDecl() {
  if (!TryKeyword("<!NOTATION"))
    return false;
  RequireSpaces();
  SkipName();
  RequireSpaces();
  if (TryKeyword("SYSTEM")) {
    RequireSpaces();
    ReadSystemLiteral();
  } else if (TryKeyword("PUBLIC")) {
    RequireSpaces();
    ReadPublicLiteral();
    if (SkipSpaces())
      ReadSystemLiteral();
  } else {
    ReportError("Expected external or public ID");
  }
  SkipSpaces();
  RequireChar('>');
  return true;
}

} // namespace tes
