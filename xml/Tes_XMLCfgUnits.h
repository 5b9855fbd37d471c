// Explicit start-up and shut-down of the unit-level state, in a fixed order: the node
// manager of the balanced trees, then the file-support state; shut-down runs the reverse
// and releases the writer's state too. It starts and stops units of both layers, so it
// cannot live in support/, which knows nothing of the XML layer; it belongs to the store,
// the top of the XML layer, which uses the writer and the support units it stops.
#pragma once

namespace tes {

void UnitsStartUp();
void UnitsShutDown();

} // namespace tes
