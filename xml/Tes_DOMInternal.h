// What the files of the document model share and no caller sees: the pool that a
// document's factories place nodes in, and the placing of a node in a pool.
#pragma once

#include <memory>

#include "xml/Tes_DOM.h"

namespace tes {

// Doc's pool, or null (the shared heap pool) for no document.
inline TDOMNodePool* PoolOf(const TDOMDocument* Doc) {
  return Doc != nullptr ? Doc->NodePool() : nullptr;
}

template <class T> std::unique_ptr<T> TDOMNode::NewInPool(TDOMDocument* Owner) {
  return NewInPool<T>(Owner, PoolOf(Owner));
}

template <class T> std::unique_ptr<T> TDOMNode::NewInPool(TDOMDocument* Owner, TDOMNodePool* Pool) {
  std::unique_ptr<T> Node(new (Pool) T(Owner));
  Node->FInPool = Pool != nullptr;
  return Node;
}

template <class T>
std::unique_ptr<T> TDOMNode::NewNamedInPool(TDOMDocument* Owner, TDOMNodePool* Pool,
                                            std::string_view Name) {
  const DOMString* Interned = Pool->Intern(Name);
  auto Node = NewInPool<T>(Owner, Pool);
  Node->FName = Interned;
  return Node;
}

} // namespace tes
