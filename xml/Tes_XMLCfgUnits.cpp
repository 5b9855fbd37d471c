// Start-up and shut-down of the unit-level state, in the documented order.
#include "xml/Tes_XMLCfgUnits.h"

#include "support/AVL_Tree.h"
#include "support/FileProcs.h"
#include "xml/XMLOutput.h"

namespace tes {

void UnitsStartUp() {
  DefaultNodeManager = new TAVLTreeNodeMemManager;
  FileProcsStartUp();
  // The writer and the tool have nothing to create.
}

void UnitsShutDown() {
  XMLOutputShutDown();
  FileProcsShutDown();
  delete DefaultNodeManager; // last: it outlives every tree
  DefaultNodeManager = nullptr;
}

} // namespace tes
