// Explicit start-up and shut-down of the unit-level state, in a fixed order: the node
// manager of the balanced trees, then the file-support state; shut-down runs the reverse.
#pragma once

namespace tes {

void UnitsStartUp();
void UnitsShutDown();

} // namespace tes
