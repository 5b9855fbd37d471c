// Tests of the balanced search tree and its node manager: AVL invariants under random
// insertions and deletions, the order of equal items, node identity, the free-list policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/AVL_Tree.h"
#include "support/Object.h"

using namespace tes;

namespace {

// Exercises the tree against simple models: a sorted vector of expected items, a map from items to
// their nodes, or node orders worked out by hand. After changes, CheckTree walks the structure
// recursively, recomputes heights and balances, and compares the resulting order with the tree's
// own forward and backward walks. The tree holds bare pointers, so each test keeps its items at
// fixed addresses while they are in use. Many trees share DefaultNodeManager, which is why its
// counts are taken relative to a starting value. The last two tests drive a private node manager
// directly.
struct Item {
  int Key;
  int Seq; // insertion number, to tell equal items apart
};

// Seq takes no part in the comparison, so items with the same key are equal to the tree and only
// their addresses tell them apart.
std::int32_t CompareItems(const void* A, const void* B) {
  int KeyA = static_cast<const Item*>(A)->Key;
  int KeyB = static_cast<const Item*>(B)->Key;
  return KeyA < KeyB ? -1 : (KeyA > KeyB ? 1 : 0);
}

// Checks the structure below Node and appends its nodes in order; returns its height.
int CheckSubtree(const TAVLTreeNode* Node, const TAVLTreeNode* Parent,
                 std::vector<TAVLTreeNode*>& InOrder) {
  // An empty subtree has height 0 and a leaf height 1, so a node with just a right leaf must have
  // Balance 1 - 0 = 1.
  if (!Node)
    return 0;
  EXPECT_EQ(Node->Parent, Parent);
  int LeftHeight = CheckSubtree(Node->Left, Node, InOrder);
  // Appending between the two recursive calls puts the node after its whole left subtree and
  // before its right one. The cast is needed because the walk takes const nodes while the tests
  // compare mutable pointers.
  InOrder.push_back(const_cast<TAVLTreeNode*>(Node));
  int RightHeight = CheckSubtree(Node->Right, Node, InOrder);
  EXPECT_EQ(Node->Balance, RightHeight - LeftHeight);
  EXPECT_GE(Node->Balance, -1);
  EXPECT_LE(Node->Balance, 1);
  return 1 + std::max(LeftHeight, RightHeight);
}

// Checks every structural invariant of the tree and returns its nodes in order. The
// order is also walked with FindLowest/FindSuccessor and backwards with FindPredecessor.
std::vector<TAVLTreeNode*> CheckTree(const TAVLTree& Tree) {
  std::vector<TAVLTreeNode*> InOrder;
  CheckSubtree(Tree.Root(), nullptr, InOrder);
  EXPECT_EQ(static_cast<std::int32_t>(InOrder.size()), Tree.Count());

  // These walks rely on parent and child links in both directions, so a wrong link left by a
  // rotation shows up as a different sequence.
  std::vector<TAVLTreeNode*> Forward;
  for (TAVLTreeNode* N = Tree.FindLowest(); N; N = Tree.FindSuccessor(N))
    Forward.push_back(N);
  EXPECT_EQ(Forward, InOrder);
  // An empty tree has no last node to start the backward walk from, and back() on an empty vector
  // is undefined.
  if (!InOrder.empty()) {
    std::vector<TAVLTreeNode*> Backward;
    for (TAVLTreeNode* N = InOrder.back(); N; N = Tree.FindPredecessor(N))
      Backward.push_back(N);
    std::reverse(Backward.begin(), Backward.end());
    EXPECT_EQ(Backward, InOrder);
  }
  return InOrder;
}

std::vector<void*> DataOf(const std::vector<TAVLTreeNode*>& Nodes) {
  std::vector<void*> Result;
  for (TAVLTreeNode* N : Nodes)
    Result.push_back(N->Data);
  return Result;
}

} // namespace

TEST(AVLTree, RandomAddAndDeleteKeepInvariantsOrderAndNodeIdentity) {
  const std::int32_t ManagerBase = DefaultNodeManager->Count();
  // The fixed seed makes the generator deliver the same numbers on each run, so a failure can be
  // reproduced.
  std::mt19937 Random(20240611);
  // Each item is allocated separately because the tree and Expected keep its address; storing
  // items directly in a growing vector would move them.
  std::vector<std::unique_ptr<Item>> Items;
  std::vector<Item*> Expected; // stored items in the expected in-order sequence
  std::map<Item*, TAVLTreeNode*> NodeOf;
  TAVLTree Tree(CompareItems);

  auto Step = [&](bool Grow) {
    std::uniform_int_distribution<int> Percent(0, 99);
    // An empty model forces an insertion, since there is nothing to delete. Otherwise 70 percent
    // of the growing steps insert, and 25 percent of the shrinking ones.
    bool Insert = Expected.empty() || Percent(Random) < (Grow ? 70 : 25);
    if (Insert) {
      Items.push_back(std::make_unique<Item>(
          Item{std::uniform_int_distribution<int>(0, 40)(Random), int(Items.size())}));
      Item* New = Items.back().get();
      // An equal item goes after every item it equals.
      auto Pos = std::upper_bound(Expected.begin(), Expected.end(), New,
                                  [](Item* A, Item* B) { return A->Key < B->Key; });
      Expected.insert(Pos, New);
      NodeOf[New] = Tree.Add(New);
      EXPECT_EQ(NodeOf[New]->Data, New);
    } else {
      size_t Index = std::uniform_int_distribution<size_t>(0, Expected.size() - 1)(Random);
      Item* Old = Expected[Index];
      Expected.erase(Expected.begin() + Index);
      // Deletion alternates at random between the two entry points. Remove must find this very
      // item among equal ones, while Delete is given the node directly.
      if (Percent(Random) < 50)
        Tree.Remove(Old);
      else
        Tree.Delete(NodeOf[Old]);
      NodeOf.erase(Old);
    }

    // The in-order nodes are exactly the nodes handed out for the expected items.
    std::vector<TAVLTreeNode*> InOrder = CheckTree(Tree);
    std::vector<TAVLTreeNode*> ExpectedNodes;
    for (Item* I : Expected)
      ExpectedNodes.push_back(NodeOf[I]);
    // Comparing node pointers, not keys, shows that a deletion relinks nodes instead of copying
    // data between them. A failed ASSERT leaves only this lambda, so the loops below also test
    // HasFatalFailure.
    ASSERT_EQ(InOrder, ExpectedNodes);
    for (TAVLTreeNode* N : InOrder)
      ASSERT_EQ(NodeOf.at(static_cast<Item*>(N->Data)), N);
    EXPECT_EQ(DefaultNodeManager->Count() - ManagerBase, Tree.Count());

    // Lookups by an equal probe that is not stored.
    Item Probe{std::uniform_int_distribution<int>(0, 40)(Random), -1};
    // Expected keeps equal items in insertion order, so the first match is the item whose node
    // FindLeftmost has to return.
    auto First = std::find_if(Expected.begin(), Expected.end(),
                              [&](Item* I) { return I->Key == Probe.Key; });
    TAVLTreeNode* Found = Tree.Find(&Probe);
    TAVLTreeNode* Leftmost = Tree.FindLeftmost(&Probe);
    if (First == Expected.end()) {
      EXPECT_EQ(Found, nullptr);
      EXPECT_EQ(Leftmost, nullptr);
    } else {
      ASSERT_NE(Found, nullptr);
      // Find may stop at any node of an equal run, so only the key is checked here.
      EXPECT_EQ(static_cast<Item*>(Found->Data)->Key, Probe.Key);
      EXPECT_EQ(Leftmost, NodeOf[*First]);
    }
    // FindData looks for the pointer itself: the probe's key may be stored, but its address is
    // not.
    EXPECT_EQ(Tree.FindData(&Probe), nullptr);
    if (!Expected.empty()) {
      Item* Some = Expected[Expected.size() / 2];
      EXPECT_EQ(Tree.FindData(Some), NodeOf[Some]);
    }
  };

  // Growing steps gain 0.7 - 0.3 = 0.4 items on average, about 600 after 1500 steps, which leaves
  // a wide margin over the 300 required below.
  for (int I = 0; I < 1500 && !HasFatalFailure(); ++I)
    Step(true);
  EXPECT_GT(Tree.Count(), 300);
  // Shrinking steps lose half an item on average, so insertions still mix with deletions while the
  // tree drains to empty.
  while (!Expected.empty() && !HasFatalFailure())
    Step(false);
  EXPECT_EQ(Tree.Count(), 0);
  EXPECT_EQ(Tree.Root(), nullptr);
  EXPECT_EQ(DefaultNodeManager->Count(), ManagerBase);
}

TEST(AVLTree, DeletingANodeWithTwoChildrenKeepsEveryOtherNodeObject) {
  Item Items[7];
  TAVLTreeNode* Node[8] = {};
  TAVLTree Tree(CompareItems);
  // This order fills the tree level by level without a rotation: 4 at the root, 2 and 6 below it,
  // then the four leaves. Node is indexed by key and leaves slot 0 unused.
  for (int Key : {4, 2, 6, 1, 3, 5, 7}) {
    Items[Key - 1] = Item{Key, Key};
    Node[Key] = Tree.Add(&Items[Key - 1]);
  }
  ASSERT_EQ(Tree.Root(), Node[4]);

  // Root 4: its successor 5 lies deeper, below 6; it takes the root's place.
  Tree.Delete(Node[4]);
  EXPECT_EQ(Tree.Root(), Node[5]);
  EXPECT_EQ(CheckTree(Tree),
            (std::vector<TAVLTreeNode*>{Node[1], Node[2], Node[3], Node[5], Node[6], Node[7]}));

  // Node 2: its successor 3 is its own right child.
  Tree.Delete(Node[2]);
  // Node 3 moves up into the place of 2 and takes over 1 as its left child.
  EXPECT_EQ(Node[5]->Left, Node[3]);
  EXPECT_EQ(CheckTree(Tree),
            (std::vector<TAVLTreeNode*>{Node[1], Node[3], Node[5], Node[6], Node[7]}));
  for (int Key : {1, 3, 5, 6, 7})
    EXPECT_EQ(Node[Key]->Data, &Items[Key - 1]);
}

TEST(AVLTree, EqualItemsStayInInsertionOrderAndFindMeetsTheMiddleOne) {
  Item A1{1, 1}, A2{1, 2}, A3{1, 3};
  TAVLTree Tree(CompareItems);
  TAVLTreeNode* N1 = Tree.Add(&A1);
  TAVLTreeNode* N2 = Tree.Add(&A2);
  TAVLTreeNode* N3 = Tree.Add(&A3);
  EXPECT_EQ(CheckTree(Tree), (std::vector<TAVLTreeNode*>{N1, N2, N3}));
  // Each equal item goes to the right of the previous one. The third makes a chain of height 3,
  // and the rotation lifts N2 to the root, where Find stops at once.
  EXPECT_EQ(Tree.Root(), N2);
  EXPECT_EQ(Tree.Find(&A3), N2);
  EXPECT_EQ(Tree.FindLeftmost(&A3), N1);
  EXPECT_EQ(Tree.FindData(&A3), N3);
}

TEST(AVLTree, RemoveOfAnEqualButUnstoredItemRemovesNothing) {
  struct Case {
    const char* Name;
    std::vector<int> Keys;
  };
  // The keys place the equal run at different edges, so the search for the exact pointer has to
  // stop both at the end of the tree and at a node with another key.
  const Case Cases[] = {
      {"run of equal items ends at the last node", {1, 2, 2, 2}},
      {"run of equal items at the start", {2, 2, 3, 4}},
      {"single equal item in the middle", {1, 2, 3}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<Item> Items;
    for (int Key : C.Keys)
      Items.push_back(Item{Key, int(Items.size())});
    TAVLTree Tree(CompareItems);
    // The addresses are taken only after the vector is full, because a later push_back could move
    // the items already in the tree.
    for (Item& I : Items)
      Tree.Add(&I);
    std::vector<void*> Before = DataOf(CheckTree(Tree));
    Item Stranger{2, -1};
    EXPECT_EQ(Tree.FindData(&Stranger), nullptr);
    Tree.Remove(&Stranger);
    EXPECT_EQ(Tree.Count(), std::int32_t(Items.size()));
    EXPECT_EQ(DataOf(CheckTree(Tree)), Before);
  }
}

TEST(AVLTree, EmptyTreeQueriesYieldNothingAndClearGivesNodesBack) {
  const std::int32_t ManagerBase = DefaultNodeManager->Count();
  Item Probe{1, 0};
  {
    // The inner block ends the tree's life before the final count, so that the destructor's share
    // of the work is visible there.
    TAVLTree Tree(CompareItems);
    EXPECT_EQ(Tree.NodeManager(), DefaultNodeManager);
    EXPECT_EQ(Tree.Find(&Probe), nullptr);
    EXPECT_EQ(Tree.FindKey(&Probe, CompareItems), nullptr);
    EXPECT_EQ(Tree.FindLowest(), nullptr);
    EXPECT_EQ(Tree.FindLeftmost(&Probe), nullptr);
    EXPECT_EQ(Tree.FindData(&Probe), nullptr);
    EXPECT_EQ(Tree.FindInsertPosition(&Probe), nullptr);
    Tree.Remove(&Probe);
    Tree.Clear();
    EXPECT_EQ(Tree.Count(), 0);
    EXPECT_EQ(Tree.Root(), nullptr);

    // Clear gives every node back and leaves a usable tree.
    Item Items[20];
    // The keys repeat 0 to 4, four items each, so Clear also meets runs of equal items.
    for (int I = 0; I < 20; ++I) {
      Items[I] = Item{I % 5, I};
      Tree.Add(&Items[I]);
    }
    Tree.Clear();
    EXPECT_EQ(Tree.Count(), 0);
    EXPECT_EQ(Tree.Root(), nullptr);
    EXPECT_EQ(DefaultNodeManager->Count(), ManagerBase);
    for (Item& I : Items)
      Tree.Add(&I);
    CheckTree(Tree);
  }
  // The destructor gives back what the tree still held.
  EXPECT_EQ(DefaultNodeManager->Count(), ManagerBase);
}

namespace {

struct Counted : TObject {
  explicit Counted(int Key, std::set<const Counted*>& Released) : Key(Key), Released(Released) {}
  // The destructor records the object's address, which lets the test compare exactly which objects
  // were released.
  ~Counted() override { Released.insert(this); }
  int Key;
  std::set<const Counted*>& Released;
};

std::int32_t CompareCounted(const void* A, const void* B) {
  // The items were stored as TObject pointers, so they must come back through the same type; a
  // direct cast from void to Counted would be wrong if the base lay at another offset.
  const Counted* ItemA = static_cast<const Counted*>(static_cast<const TObject*>(A));
  const Counted* ItemB = static_cast<const Counted*>(static_cast<const TObject*>(B));
  return ItemA->Key - ItemB->Key;
}

} // namespace

TEST(AVLTree, FreeAndClearReleasesOnlyTheNonNullItems) {
  std::set<const Counted*> Released;
  std::vector<Counted*> Objects;
  std::vector<TAVLTreeNode*> Nodes;
  TAVLTree Tree(CompareCounted);
  for (int Key = 0; Key < 7; ++Key) {
    Objects.push_back(new Counted(Key, Released));
    Nodes.push_back(Tree.Add(static_cast<TObject*>(Objects.back())));
  }
  // Two nodes (the root among them) carry no item.
  ASSERT_EQ(Tree.Root(), Nodes[3]);
  std::set<const Counted*> Kept = {Objects[3], Objects[5]};
  // From here on no operation may compare items, since CompareCounted would dereference the null
  // pointers.
  Nodes[3]->Data = nullptr;
  Nodes[5]->Data = nullptr;

  Tree.FreeAndClear();
  EXPECT_EQ(Tree.Count(), 0);
  EXPECT_EQ(Tree.Root(), nullptr);
  std::set<const Counted*> ExpectedReleased(Objects.begin(), Objects.end());
  for (const Counted* K : Kept)
    ExpectedReleased.erase(K);
  // Equality of the sets catches both an object that was not released and one that was released by
  // mistake.
  EXPECT_EQ(Released, ExpectedReleased);
  // Their nodes no longer pointed to them when the tree was cleared, so the test still owns these
  // two objects.
  for (const Counted* K : Kept)
    delete K;
}

namespace {

// The compare function has no parameter for extra state, so a variable at file level switches the
// failure on and off.
bool CompareMustFail = false;

std::int32_t FailingCompare(const void* A, const void* B) {
  if (CompareMustFail)
    throw std::runtime_error("compare failed");
  return CompareItems(A, B);
}

} // namespace

TEST(AVLTree, AFailingCompareLeavesTheTreeAndTheManagerUnchanged) {
  const std::int32_t ManagerBase = DefaultNodeManager->Count();
  Item Items[5] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}};
  TAVLTree Tree(FailingCompare);
  for (Item& I : Items)
    Tree.Add(&I);
  std::vector<TAVLTreeNode*> Before = CheckTree(Tree);

  Item New{0, 5};
  // The switch is set only after the tree is filled, so the exception hits the search for the
  // insert position of New. EXPECT_THROW does not leave the test on failure, so the reset is
  // reached in either case.
  CompareMustFail = true;
  EXPECT_THROW(Tree.Add(&New), std::runtime_error);
  CompareMustFail = false;

  EXPECT_EQ(Tree.Count(), 5);
  EXPECT_EQ(CheckTree(Tree), Before);
  // A node taken from the manager before the failing compare and never returned would make this 6.
  EXPECT_EQ(DefaultNodeManager->Count() - ManagerBase, 5);
}

namespace {

// Length first, then the bytes as unsigned values: the order of the child-name index.
std::int32_t CompareNames(const void* A, const void* B) {
  const std::string& NameA = *static_cast<const std::string*>(A);
  const std::string& NameB = *static_cast<const std::string*>(B);
  // The length decides first, so "b" comes before "aa".
  if (NameA.size() != NameB.size())
    return std::int32_t(NameA.size()) - std::int32_t(NameB.size());
  for (size_t I = 0; I < NameA.size(); ++I)
    if (NameA[I] != NameB[I])
      return std::int32_t(static_cast<unsigned char>(NameA[I])) -
             static_cast<unsigned char>(NameB[I]);
  return 0;
}

} // namespace

TEST(AVLTree, FindKeyAmongEqualNamesFollowsTheInsertionShape) {
  struct Case {
    std::vector<std::string> Names;
    size_t ExpectedIndex; // which item FindKey("x") meets first
  };
  // In the first two lists the sixth insertion rotates index 3 to the root, and it is an "x". In
  // the third, "d" ends up at the root with the first "x" as its right child, so the search meets
  // index 0.
  const Case Cases[] = {
      {{"a", "b", "x", "x", "x", "x"}, 3},
      {{"x", "x", "x", "x", "x", "x"}, 3},
      {{"x", "a", "b", "c", "d", "x"}, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.Names));
    std::vector<std::string> Names = C.Names;
    TAVLTree Tree(CompareNames);
    for (std::string& Name : Names)
      Tree.Add(&Name);
    CheckTree(Tree);
    const std::string Key = "x";
    TAVLTreeNode* Found = Tree.FindKey(&Key, CompareNames);
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->Data, &Names[C.ExpectedIndex]);
  }
}

TEST(AVLTreeNodeMemManager, FreeListLengthAfterGivingBackNNodes) {
  // The list does not keep every node: giving back 3 leaves 1, and giving back 200 leaves 100. A
  // change in the manager's policy has to be matched here.
  const std::pair<int, std::int32_t> Cases[] = {{3, 1}, {10, 4}, {100, 34}, {200, 100}};
  for (auto [N, ExpectedFree] : Cases) {
    SCOPED_TRACE("N = " + std::to_string(N));
    TAVLTreeNodeMemManager Manager;
    std::vector<TAVLTreeNode*> Nodes;
    for (int I = 0; I < N; ++I)
      Nodes.push_back(Manager.NewNode());
    EXPECT_EQ(Manager.Count(), N);
    for (TAVLTreeNode* Node : Nodes)
      Manager.DisposeNode(Node);
    EXPECT_EQ(Manager.FreeCount(), ExpectedFree);
    EXPECT_EQ(Manager.Count(), 0);
    int Linked = 0;
    // Free nodes are chained through Right; walking the chain checks that the counter agrees with
    // what is really linked.
    for (TAVLTreeNode* F = Manager.FirstFree(); F; F = F->Right)
      ++Linked;
    EXPECT_EQ(Linked, ExpectedFree);
  }
}

TEST(AVLTreeNodeMemManager, NewNodeReusesTheLastFreedNodeCleared) {
  TAVLTreeNodeMemManager Manager;
  TAVLTreeNode* A = Manager.NewNode();
  TAVLTreeNode* B = Manager.NewNode();
  int Dummy = 0;
  // The fields are filled with leftovers so that the checks on the reused node show they were
  // reset.
  B->Parent = A;
  B->Left = A;
  B->Balance = 1;
  B->Data = &Dummy;
  // A null node is accepted and ignored: the count of 2 below comes from A and B alone.
  Manager.DisposeNode(nullptr);
  Manager.DisposeNode(A);
  Manager.DisposeNode(B);
  EXPECT_EQ(Manager.FreeCount(), 2);

  TAVLTreeNode* Again = Manager.NewNode();
  // The free list works as a stack, so B, given back last, comes out first. Its Right served as
  // the link to A and must be cleared as well.
  EXPECT_EQ(Again, B);
  EXPECT_EQ(Again->Parent, nullptr);
  EXPECT_EQ(Again->Left, nullptr);
  EXPECT_EQ(Again->Right, nullptr);
  EXPECT_EQ(Again->Balance, 0);
  EXPECT_EQ(Again->Data, nullptr);
  EXPECT_EQ(Manager.FirstFree(), A);
  EXPECT_EQ(Manager.FreeCount(), 1);
  EXPECT_EQ(Manager.Count(), 1);
  Manager.DisposeNode(Again);

  Manager.DisposeFirstFree();
  // Giving back Again raised the free count from 1 to 2, and dropping the first entry brings it
  // down to 1.
  EXPECT_EQ(Manager.FreeCount(), 1);
  Manager.DisposeAll();
  EXPECT_EQ(Manager.FreeCount(), 0);
  EXPECT_EQ(Manager.FirstFree(), nullptr);
  Manager.DisposeFirstFree(); // empty list: nothing happens
  EXPECT_EQ(Manager.FreeCount(), 0);
}
