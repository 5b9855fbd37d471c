// Fuzz target: the writer's copying of unchanged elements from the input against writing
// every node. The input is a text, either as it stands, or made the fixed layout (read and
// written by the plain writer), or that layout with one byte put in (a space, a line feed,
// a carriage return, a tab, a quote), followed by a few random changes of the document
// read from it (reading in pieces small enough to cut even a short text). The document is
// then written with copying and without, whole and in pieces by several threads: every
// output must be the plain writer's.
//
// The control bytes are taken from the end of the input (as FuzzedDataProvider does), so
// a seed is a text followed by them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "tests/ReaderOracle.h"

using namespace tes;
using tes::fuzz::Check;
using tes::fuzz::Quoted;

namespace {

// One change of the document, chosen by three bytes.
struct TEdit {
  std::uint8_t Kind, Node, Arg;
};

const char* const Names[] = {"Value", "Item1", "a", "Section", "New"};
const char* const Values[] = {"", "v", "a&b", "<x>", "\"q\"", "long value text"};

// The document's elements and texts (attributes' own children excepted), in document order.
void Collect(TDOMNode* N, std::vector<TDOMNode*>& Nodes) {
  for (TDOMNode* Child = N->GetFirstChild(); Child != nullptr; Child = Child->NextSibling()) {
    Nodes.push_back(Child);
    Collect(Child, Nodes);
  }
}

// Appends New to Parent; New goes when Parent refuses it.
void AppendNew(TDOMNode* Parent, TDOMNode* New) {
  std::unique_ptr<TDOMNode> Owned(New);
  Parent->AppendChild(New);
  Owned.release();
}

// Applies Edit to D; a refusal of the document model changes nothing that matters here.
void Apply(TXMLDocument& D, const TEdit& Edit) {
  std::vector<TDOMNode*> Nodes;
  Collect(&D, Nodes);
  if (Nodes.empty())
    return;
  TDOMNode* N = Nodes[Edit.Node % Nodes.size()];
  TDOMNode* Other = Nodes[(Edit.Node + Edit.Arg) % Nodes.size()];
  TDOMElement* E = TDOMElement::Cast(N);
  const char* Name = Names[Edit.Arg % (sizeof Names / sizeof Names[0])];
  const char* Value = Values[Edit.Arg % (sizeof Values / sizeof Values[0])];
  try {
    switch (Edit.Kind % 11) {
    case 0:
      if (E != nullptr)
        E->SetAttribute(Name, Value);
      break;
    case 1:
      if (E != nullptr && !E->HasNoAttributes())
        E->GetAttributes()->Item(0)->SetNodeValue(Value);
      break;
    case 2:
      N->SetNodeName(Name);
      break;
    case 3:
      AppendNew(N, D.CreateElement(Name));
      break;
    case 4:
      if (N->ParentNode() != nullptr)
        N->ParentNode()->RemoveChild(N);
      break;
    case 5:
      Other->AppendChild(N); // a move; refused into its own subtree
      break;
    case 6:
      if (Other->ParentNode() != nullptr)
        Other->ParentNode()->InsertBefore(N, Other);
      break;
    case 7:
      if (N->NodeType() == TEXT_NODE)
        N->SetNodeValue(Value);
      else if (E != nullptr && E->GetFirstChild() != nullptr &&
               E->GetFirstChild()->NodeType() == TEXT_NODE)
        static_cast<TDOMText*>(E->GetFirstChild())->AppendData(Value);
      break;
    case 8:
      AppendNew(N, D.CreateTextNode(Value));
      break;
    case 9:
      if (N->ParentNode() != nullptr)
        AppendNew(N->ParentNode(), N->CloneNode(true, &D));
      break;
    default:
      if (E != nullptr)
        E->GetAttributes(); // handed out, not changed
      break;
    }
  } catch (const EDOMError&) {
  }
}

std::string WrittenPlain(TXMLDocument* Doc) {
  SetLayoutCopyEnabled(false);
  const std::string Text = fuzz::WriteText(Doc);
  SetLayoutCopyEnabled(true);
  return Text;
}

std::string WrittenInPieces(TXMLDocument* Doc) {
  std::string Joined;
  for (std::string_view Piece : WriteDocumentInPieces(Doc, 3, 5, 0).Pieces)
    Joined += Piece;
  return Joined;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  const auto Form = In.ConsumeIntegral<std::uint8_t>();
  const auto Position = In.ConsumeIntegral<std::uint32_t>();
  std::vector<TEdit> Edits(In.ConsumeIntegral<std::uint8_t>() % 6);
  for (TEdit& Edit : Edits)
    Edit = {In.ConsumeIntegral<std::uint8_t>(), In.ConsumeIntegral<std::uint8_t>(),
            In.ConsumeIntegral<std::uint8_t>()};
  std::string Text = In.ConsumeRemainingBytesAsString();

  if (Form % 3 != 0) {
    // The fixed layout, as the plain writer writes the document the text holds.
    try {
      const std::unique_ptr<TXMLDocument> Doc = fuzz::ReadText(Text);
      if (Doc != nullptr)
        Text = WrittenPlain(Doc.get());
    } catch (const Exception&) {
    }
    if (Form % 3 == 2) {
      const char Off[] = {' ', '\n', '\r', '\t', '\'', '"'};
      Text.insert(Position % (Text.size() + 1), 1, Off[(Position >> 24) % sizeof Off]);
    }
  }

  const std::size_t PieceSize = 1 + Position % (Text.size() / 2 + 1);
  const test::TParseResult Read =
      test::ParseInPieces(Text, 1, PieceSize, "in.xml", /*InputKept=*/true);
  if (Read.Doc == nullptr)
    return 0;
  for (const TEdit& Edit : Edits)
    Apply(*Read.Doc, Edit);

  const std::string Plain = WrittenPlain(Read.Doc.get());
  const std::string Copied = fuzz::WriteText(Read.Doc.get());
  Check(Copied == Plain,
        "copying differs\nplain:  " + Quoted(Plain) + "\ncopied: " + Quoted(Copied));
  const std::string Joined = WrittenInPieces(Read.Doc.get());
  Check(Joined == Plain,
        "copying in pieces differs\nplain:  " + Quoted(Plain) + "\npieces: " + Quoted(Joined));
  return 0;
}
