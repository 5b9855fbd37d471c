// An ordered container of untyped item pointers kept as an AVL tree with parent links.
// Items that compare equal may coexist and stay in insertion order. Tree nodes come from
// a node manager; the program-wide DefaultNodeManager recycles them through a bounded
// free list; a tree may also be given a node manager of its own.
#pragma once

#include <cstdint>

namespace tes {

// Negative, zero or positive as Item1 orders before, with or after Item2. The tree always
// passes the searched or inserted item as Item1 and the stored item as Item2.
using TAVLCompareFunc = std::int32_t (*)(const void* Item1, const void* Item2);

class TAVLTreeNode {
public:
  TAVLTreeNode* Parent = nullptr;
  TAVLTreeNode* Left = nullptr;
  TAVLTreeNode* Right = nullptr; // links the free list while the node is in a manager's
  std::int32_t Balance = 0;      // height(Right) - height(Left)
  void* Data = nullptr;

  void Clear();
};

class TBaseAVLTreeNodeManager {
public:
  virtual ~TBaseAVLTreeNodeManager() = default;
  virtual void DisposeNode(TAVLTreeNode* Node) = 0;
  virtual TAVLTreeNode* NewNode() = 0;
};

class TAVLTreeNodeMemManager : public TBaseAVLTreeNodeManager {
public:
  ~TAVLTreeNodeMemManager() override; // DisposeAll; nodes still in trees are not tracked
  void DisposeNode(TAVLTreeNode* Node) override;
  TAVLTreeNode* NewNode() override;
  void DisposeFirstFree();
  void DisposeAll();

  TAVLTreeNode* FirstFree() const { return FFirstFree; }
  std::int32_t FreeCount() const { return FFreeCount; }
  std::int32_t Count() const { return FCount; }
  std::int32_t MinimumFree() const { return FMinimumFree; }
  std::int32_t MaximumFreeRatio() const { return FMaximumFreeRatio; }
  void SetMinimumFree(std::int32_t Value) { FMinimumFree = Value; }
  void SetMaximumFreeRatio(std::int32_t Value) { FMaximumFreeRatio = Value; }

private:
  TAVLTreeNode* FFirstFree = nullptr;
  std::int32_t FFreeCount = 0;
  std::int32_t FCount = 0;
  std::int32_t FMinimumFree = 100;
  std::int32_t FMaximumFreeRatio = 8;
};

// The one node manager of the program; created by UnitsStartUp, released last.
extern TAVLTreeNodeMemManager* DefaultNodeManager;

class TAVLTree {
public:
  explicit TAVLTree(TAVLCompareFunc Compare); // Create
  // A tree whose nodes come from NodeManager, which must outlive the tree's nodes: for
  // trees that may not share DefaultNodeManager (those built on other threads).
  TAVLTree(TAVLCompareFunc Compare, TBaseAVLTreeNodeManager* NodeManager);
  virtual ~TAVLTree(); // Clear; items are not released
  TAVLTree(const TAVLTree&) = delete;
  TAVLTree& operator=(const TAVLTree&) = delete;

  TAVLTreeNode* Add(void* Data);
  void AddNode(TAVLTreeNode* Node);
  void Delete(TAVLTreeNode* Node);
  void Remove(void* Data);

  TAVLTreeNode* Find(const void* Data) const;
  TAVLTreeNode* FindKey(const void* Key, TAVLCompareFunc CompareKey) const;
  TAVLTreeNode* FindLeftmost(const void* Data) const;
  TAVLTreeNode* FindData(const void* Data) const;
  TAVLTreeNode* FindInsertPosition(const void* Data) const;
  TAVLTreeNode* FindLowest() const;
  TAVLTreeNode* FindSuccessor(TAVLTreeNode* Node) const;
  TAVLTreeNode* FindPredecessor(TAVLTreeNode* Node) const;

  void Clear();
  // Releases every non-null item as a TObject (support/Object.h), then Clear. Items of such
  // a tree must be stored as TObject pointers converted to void*.
  void FreeAndClear();

  TAVLCompareFunc Compare() const { return FCompare; }
  std::int32_t Count() const { return FCount; }
  TBaseAVLTreeNodeManager* NodeManager() const { return FNodeManager; }
  TAVLTreeNode* Root() const { return FRoot; }

private:
  void RebalanceAfterInsert(TAVLTreeNode* Node);
  void RebalanceAfterDelete(TAVLTreeNode* Node);
  // Links New where Old hangs (or makes it Root) and sets New's Parent.
  void ReplaceInParent(TAVLTreeNode* Old, TAVLTreeNode* New);
  // Structure only: the child takes Node's place and is returned; balances are untouched.
  TAVLTreeNode* RotateLeft(TAVLTreeNode* Node);
  TAVLTreeNode* RotateRight(TAVLTreeNode* Node);
  // Node (with two children) and its successor exchange their places and balances.
  void SwapWithSuccessor(TAVLTreeNode* Node);

  TAVLCompareFunc FCompare;
  std::int32_t FCount = 0;
  TBaseAVLTreeNodeManager* FNodeManager;
  TAVLTreeNode* FRoot = nullptr;
};

} // namespace tes
