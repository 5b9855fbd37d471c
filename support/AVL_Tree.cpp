#include "support/AVL_Tree.h"

namespace tes {
TAVLTreeNodeMemManager* DefaultNodeManager = nullptr;
TAVLTreeNodeMemManager::~TAVLTreeNodeMemManager() {}
void TAVLTreeNodeMemManager::DisposeNode(TAVLTreeNode*) {}
TAVLTreeNode* TAVLTreeNodeMemManager::NewNode() { return nullptr; }
} // namespace tes
