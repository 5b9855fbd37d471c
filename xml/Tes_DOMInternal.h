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

template <class T, class... TArgs>
T* TDOMNode::PlaceInPool(TDOMNodePool* Pool, TDOMDocument* Owner, TArgs... Args) {
  void* Block = TDOMNodePool::Allocate(Pool, sizeof(T));
  try {
    return ::new (Block) T(Owner, Args...);
  } catch (...) {
    TDOMNodePool::Free(Block, sizeof(T));
    throw;
  }
}

template <class T> std::unique_ptr<T> TDOMNode::NewInPool(TDOMDocument* Owner, TDOMNodePool* Pool) {
  std::unique_ptr<T> Node(PlaceInPool<T>(Pool, Owner));
  if (Pool != nullptr) { // the caller's until it is linked
    Node->FInPool = true;
    Node->FLoose = true;
    Pool->NoteLooseNode();
  }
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
