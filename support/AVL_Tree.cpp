// The AVL tree with parent links and the node manager that recycles its nodes.
// Rebalancing and the post-order walks are iterative, so no operation recurses.
#include "support/AVL_Tree.h"

#include "support/Object.h"

namespace tes {

// Keeps item pointers in order, with equal items in insertion order, in a height-balanced tree
// whose nodes come from a node manager. An insertion descends by the compare function, links a
// leaf, then walks up the parent links adjusting balances until a subtree keeps its former height.
// A deletion reduces the node to at most one child, unlinks it, walks up in the same way and hands
// the node back. Searches and neighbour steps change nothing. Items belong to the caller, except
// in FreeAndClear.
TAVLTreeNodeMemManager* DefaultNodeManager = nullptr;

void TAVLTreeNode::Clear() {
  Parent = nullptr;
  Left = nullptr;
  Right = nullptr;
  Balance = 0;
  Data = nullptr;
}

// ---- node manager ----

TAVLTreeNodeMemManager::~TAVLTreeNodeMemManager() { DisposeAll(); }

// A recycled node was cleared when it was parked, so only Right, which served as the free list
// link, needs resetting. Either way the caller gets a node with null links and Balance 0, which
// AddNode relies on.
TAVLTreeNode* TAVLTreeNodeMemManager::NewNode() {
  TAVLTreeNode* Node;
  if (FFirstFree) {
    Node = FFirstFree;
    FFirstFree = Node->Right;
    Node->Right = nullptr;
    --FFreeCount;
  } else {
    Node = new TAVLTreeNode;
  }
  ++FCount;
  return Node;
}

// Node must come from new, because it is either parked or deleted here. With the initial settings
// (100 and 8) it is parked while fewer than 100 nodes are free, or while the free list is shorter
// than FCount rounded down to a multiple of 8.
void TAVLTreeNodeMemManager::DisposeNode(TAVLTreeNode* Node) {
  if (!Node)
    return;
  // FCount still includes the node being given back.
  if (FFreeCount < FMinimumFree || FFreeCount < (FCount / 8) * FMaximumFreeRatio) {
    Node->Clear();
    Node->Right = FFirstFree;
    FFirstFree = Node;
    ++FFreeCount;
    // Cut back when the free list holds clearly more than the nodes in use.
    if (FFreeCount > ((FMaximumFreeRatio + 8) * FCount) / 8) {
      // Dropping two for the one just parked shrinks the list by one per call, even below
      // FMinimumFree. With ratio 8 the limit is twice FCount: at FCount 10 and 20 free, parking
      // makes 21, which exceeds 20, so 19 remain.
      DisposeFirstFree();
      DisposeFirstFree();
    }
  } else {
    delete Node;
  }
  --FCount;
}

void TAVLTreeNodeMemManager::DisposeFirstFree() {
  TAVLTreeNode* Node = FFirstFree;
  if (!Node)
    return;
  FFirstFree = Node->Right;
  --FFreeCount;
  Node->Right = nullptr;
  delete Node;
}

void TAVLTreeNodeMemManager::DisposeAll() {
  while (FFirstFree) {
    TAVLTreeNode* Node = FFirstFree;
    FFirstFree = Node->Right;
    delete Node;
  }
  FFreeCount = 0;
}

// ---- tree ----

namespace {

// The first node of a subtree in post-order: the deepest node reached by going left
// whenever possible, else right.
TAVLTreeNode* FirstInPostOrder(TAVLTreeNode* Node) {
  for (;;) {
    if (Node->Left)
      Node = Node->Left;
    else if (Node->Right)
      Node = Node->Right;
    else
      return Node;
  }
}

// The node after Node in post-order; reads only Node's parent and that parent's links,
// so Node itself may be released once this has been computed.
TAVLTreeNode* NextInPostOrder(TAVLTreeNode* Node) {
  TAVLTreeNode* Parent = Node->Parent;
  if (Parent && Parent->Left == Node && Parent->Right)
    return FirstInPostOrder(Parent->Right);
  return Parent;
}

TAVLTreeNode* Leftmost(TAVLTreeNode* Node) {
  while (Node->Left)
    Node = Node->Left;
  return Node;
}

TAVLTreeNode* Rightmost(TAVLTreeNode* Node) {
  while (Node->Right)
    Node = Node->Right;
  return Node;
}

} // namespace

TAVLTree::TAVLTree(TAVLCompareFunc Compare) : TAVLTree(Compare, DefaultNodeManager) {}

// The manager is only referenced, and Clear in the destructor still hands nodes to it.
TAVLTree::TAVLTree(TAVLCompareFunc Compare, TBaseAVLTreeNodeManager* NodeManager)
    : FCompare(Compare), FNodeManager(NodeManager) {}

TAVLTree::~TAVLTree() { Clear(); }

TAVLTreeNode* TAVLTree::Add(void* Data) {
  TAVLTreeNode* Node = FNodeManager->NewNode();
  Node->Data = Data;
  try {
    AddNode(Node);
  } catch (...) {
    // The compare function failed before anything was linked: the node goes back.
    FNodeManager->DisposeNode(Node);
    throw;
  }
  return Node;
}

// Node must arrive with Data set and Balance 0, since Balance is not reset here. It must also be
// one that FNodeManager can take back, because Delete and Clear dispose of it there.
void TAVLTree::AddNode(TAVLTreeNode* Node) {
  Node->Left = nullptr;
  Node->Right = nullptr;
  if (!FRoot) {
    ++FCount;
    FRoot = Node;
    Node->Parent = nullptr;
    return;
  }
  // Both comparisons run before the tree changes, so a failing compare leaves it intact.
  TAVLTreeNode* P = FindInsertPosition(Node->Data);
  // FindInsertPosition returns only the parent, so the comparison is repeated to learn which side
  // is free.
  std::int32_t C = FCompare(Node->Data, P->Data);
  ++FCount;
  Node->Parent = P;
  if (C < 0)
    P->Left = Node;
  else
    P->Right = Node; // equal items go after the ones already present
  RebalanceAfterInsert(Node);
}

// Old keeps its own Parent link; the caller must redirect it afterwards.
void TAVLTree::ReplaceInParent(TAVLTreeNode* Old, TAVLTreeNode* New) {
  TAVLTreeNode* Parent = Old->Parent;
  if (!Parent)
    FRoot = New;
  else if (Parent->Left == Old)
    Parent->Left = New;
  else
    Parent->Right = New;
  if (New)
    New->Parent = Parent;
}

// Node must have a right child. RL holds the items between Node and R, so moving it to Node's
// right keeps the order.
TAVLTreeNode* TAVLTree::RotateLeft(TAVLTreeNode* Node) {
  TAVLTreeNode* R = Node->Right;
  TAVLTreeNode* RL = R->Left;
  ReplaceInParent(Node, R);
  R->Left = Node;
  Node->Parent = R;
  Node->Right = RL;
  if (RL)
    RL->Parent = Node;
  return R;
}

TAVLTreeNode* TAVLTree::RotateRight(TAVLTreeNode* Node) {
  TAVLTreeNode* L = Node->Left;
  TAVLTreeNode* LR = L->Right;
  ReplaceInParent(Node, L);
  L->Right = Node;
  Node->Parent = L;
  Node->Left = LR;
  if (LR)
    LR->Parent = Node;
  return L;
}

// On entry to each round the subtree at N has grown by one level. A parent that reaches 0 has
// absorbed the growth, one that reaches -1 or +1 passes it up, and one at -2 or +2 is rotated back
// to its former height, which ends the walk.
void TAVLTree::RebalanceAfterInsert(TAVLTreeNode* Node) {
  TAVLTreeNode* N = Node;
  for (;;) {
    TAVLTreeNode* P = N->Parent;
    if (!P)
      return;
    if (P->Left == N) {
      --P->Balance;
      if (P->Balance == 0)
        return;
      if (P->Balance == -1) {
        N = P;
        continue;
      }
      // P->Balance == -2
      if (N->Balance == -1) {
        RotateRight(P);
        N->Balance = 0;
        P->Balance = 0;
      } else {
        // N leans inward, so a single rotation would not help and its inner child G is lifted
        // above both. Adding 3, 1, 2 gives P=3, N=1, G=2, and 2 ends as the root.
        TAVLTreeNode* G = N->Right;
        std::int32_t GB = G->Balance;
        RotateLeft(N);
        RotateRight(P);
        // G's left subtree goes to N and its right one to P. If G leaned right, N receives the
        // shorter subtree and ends at -1; if G leaned left, P ends at +1.
        N->Balance = GB == 1 ? -1 : 0;
        P->Balance = GB == -1 ? 1 : 0;
        G->Balance = 0;
      }
      return;
    }
    ++P->Balance;
    if (P->Balance == 0)
      return;
    if (P->Balance == 1) {
      N = P;
      continue;
    }
    // P->Balance == +2
    if (N->Balance == 1) {
      RotateLeft(P);
      N->Balance = 0;
      P->Balance = 0;
    } else {
      TAVLTreeNode* G = N->Left;
      std::int32_t GB = G->Balance;
      RotateRight(N);
      RotateLeft(P);
      N->Balance = GB == -1 ? 1 : 0;
      P->Balance = GB == 1 ? -1 : 0;
      G->Balance = 0;
    }
    return;
  }
}

// Nodes move instead of Data, so pointers to other nodes stay valid. Afterwards N has no left
// child and at most a right one, which is what Delete needs.
void TAVLTree::SwapWithSuccessor(TAVLTreeNode* N) {
  TAVLTreeNode* S = Leftmost(N->Right); // S has no left child
  TAVLTreeNode* NL = N->Left;
  TAVLTreeNode* NR = N->Right;
  std::int32_t NB = N->Balance;
  TAVLTreeNode* SP = S->Parent;
  TAVLTreeNode* SR = S->Right;
  std::int32_t SB = S->Balance;

  ReplaceInParent(N, S);
  S->Left = NL;
  NL->Parent = S;
  // When the successor is N's own right child, SP is N itself; the general branch would make S its
  // own child.
  if (S == NR) {
    S->Right = N;
    N->Parent = S;
  } else {
    S->Right = NR;
    NR->Parent = S;
    SP->Left = N;
    N->Parent = SP;
  }
  S->Balance = NB;

  N->Left = nullptr;
  N->Right = SR;
  if (SR)
    SR->Parent = N;
  N->Balance = SB;
}

void TAVLTree::Delete(TAVLTreeNode* Node) {
  // With two children the node first trades places with its successor; the nodes keep
  // their Data, so every other node of the tree stays the same object.
  if (Node->Left && Node->Right)
    SwapWithSuccessor(Node);

  TAVLTreeNode* OldParent = Node->Parent;
  TAVLTreeNode* Child = Node->Left ? Node->Left : Node->Right;
  Node->Parent = nullptr;
  Node->Left = nullptr;
  Node->Right = nullptr;
  Node->Balance = 0;
  if (Child)
    Child->Parent = OldParent;
  if (OldParent) {
    if (OldParent->Left == Node) {
      OldParent->Left = Child;
      // Losing a level on the left tilts the parent to the right, hence the increment.
      ++OldParent->Balance;
    } else {
      OldParent->Right = Child;
      --OldParent->Balance;
    }
    RebalanceAfterDelete(OldParent);
  } else {
    FRoot = Child;
  }
  --FCount;
  FNodeManager->DisposeNode(Node);
}

// Balance of N is already updated on entry. Unlike insertion, a rotation may leave the subtree
// lower, so the walk continues from the new subtree root: balance 0 there passes the loss up,
// while -1 or +1 stops it.
void TAVLTree::RebalanceAfterDelete(TAVLTreeNode* Node) {
  TAVLTreeNode* N = Node;
  while (N) {
    switch (N->Balance) {
    case 0: { // the subtree became one level lower
      TAVLTreeNode* P = N->Parent;
      if (!P)
        return;
      if (P->Left == N)
        ++P->Balance;
      else
        --P->Balance;
      N = P;
      break;
    }
    case 2: {
      TAVLTreeNode* R = N->Right;
      if (R->Balance >= 0) {
        std::int32_t RB = R->Balance;
        RotateLeft(N);
        // With R at 0 the results are N=1 and R=-1, and the height is kept; with R at 1 both
        // become 0 and the subtree is one level lower.
        N->Balance = 1 - RB;
        R->Balance = RB - 1;
        N = R;
      } else {
        TAVLTreeNode* RL = R->Left;
        std::int32_t RLB = RL->Balance;
        RotateRight(R);
        RotateLeft(N);
        N->Balance = RLB == 1 ? -1 : 0;
        R->Balance = RLB == -1 ? 1 : 0;
        RL->Balance = 0;
        N = RL;
      }
      break;
    }
    case -2: {
      TAVLTreeNode* L = N->Left;
      if (L->Balance <= 0) {
        std::int32_t LB = L->Balance;
        RotateRight(N);
        N->Balance = -1 - LB;
        L->Balance = LB + 1;
        N = L;
      } else {
        TAVLTreeNode* LR = L->Right;
        std::int32_t LRB = LR->Balance;
        RotateLeft(L);
        RotateRight(N);
        N->Balance = LRB == -1 ? 1 : 0;
        L->Balance = LRB == 1 ? -1 : 0;
        LR->Balance = 0;
        N = LR;
      }
      break;
    }
    default: // +1 or -1: the subtree kept its height
      return;
    }
  }
}

// Matches by pointer, not just by comparison, so an equal but different item stays. The item
// itself is not released.
void TAVLTree::Remove(void* Data) {
  TAVLTreeNode* Node = FindData(Data);
  if (Node)
    Delete(Node);
}

// Among equal items this returns whichever lies highest on the search path, not necessarily the
// first one added.
TAVLTreeNode* TAVLTree::Find(const void* Data) const {
  TAVLTreeNode* Node = FRoot;
  while (Node) {
    std::int32_t C = FCompare(Data, Node->Data);
    if (C == 0)
      return Node;
    Node = C < 0 ? Node->Left : Node->Right;
  }
  return nullptr;
}

// CompareKey receives Key first and must order keys consistently with FCompare, or the descent
// takes the wrong side.
TAVLTreeNode* TAVLTree::FindKey(const void* Key, TAVLCompareFunc CompareKey) const {
  TAVLTreeNode* Node = FRoot;
  while (Node) {
    std::int32_t C = CompareKey(Key, Node->Data);
    if (C == 0)
      return Node;
    Node = C < 0 ? Node->Left : Node->Right;
  }
  return nullptr;
}

// Equal items are neighbours in order, so stepping back until the comparison fails finds the
// earliest one added.
TAVLTreeNode* TAVLTree::FindLeftmost(const void* Data) const {
  TAVLTreeNode* Node = Find(Data);
  while (Node) {
    TAVLTreeNode* Prev = FindPredecessor(Node);
    if (!Prev || FCompare(Data, Prev->Data) != 0)
      break;
    Node = Prev;
  }
  return Node;
}

TAVLTreeNode* TAVLTree::FindData(const void* Data) const {
  TAVLTreeNode* Node = FindLeftmost(Data);
  while (Node) {
    if (Node->Data == Data)
      return Node;
    Node = FindSuccessor(Node);
    if (!Node || FCompare(Data, Node->Data) != 0)
      return nullptr;
  }
  return nullptr;
}

// Going right on equality is what puts a new item after its equals. Null is returned only for an
// empty tree.
TAVLTreeNode* TAVLTree::FindInsertPosition(const void* Data) const {
  TAVLTreeNode* Node = FRoot;
  while (Node) {
    TAVLTreeNode* Next = FCompare(Data, Node->Data) < 0 ? Node->Left : Node->Right;
    if (!Next)
      return Node;
    Node = Next;
  }
  return nullptr;
}

TAVLTreeNode* TAVLTree::FindLowest() const { return FRoot ? Leftmost(FRoot) : nullptr; }

// Without a right subtree the successor is the first ancestor reached from its left side; the last
// node yields null.
TAVLTreeNode* TAVLTree::FindSuccessor(TAVLTreeNode* Node) const {
  if (Node->Right)
    return Leftmost(Node->Right);
  TAVLTreeNode* Parent = Node->Parent;
  while (Parent && Parent->Right == Node) {
    Node = Parent;
    Parent = Node->Parent;
  }
  return Parent;
}

TAVLTreeNode* TAVLTree::FindPredecessor(TAVLTreeNode* Node) const {
  if (Node->Left)
    return Rightmost(Node->Left);
  TAVLTreeNode* Parent = Node->Parent;
  while (Parent && Parent->Left == Node) {
    Node = Parent;
    Parent = Node->Parent;
  }
  return Parent;
}

void TAVLTree::Clear() {
  if (FRoot) {
    TAVLTreeNode* Node = FirstInPostOrder(FRoot);
    while (Node) {
      // The next node must be found before disposal, which clears or deletes the links it is read
      // from.
      TAVLTreeNode* Next = NextInPostOrder(Node);
      FNodeManager->DisposeNode(Node);
      Node = Next;
    }
  }
  FRoot = nullptr;
  FCount = 0;
}

// Items are deleted while the nodes are still linked, so an item may be stored in only one node.
// No comparison runs after this point, as the items are gone.
void TAVLTree::FreeAndClear() {
  if (FRoot) {
    for (TAVLTreeNode* Node = FirstInPostOrder(FRoot); Node; Node = NextInPostOrder(Node)) {
      if (Node->Data) {
        delete static_cast<TObject*>(Node->Data);
        Node->Data = nullptr;
      }
    }
  }
  Clear();
}

} // namespace tes
