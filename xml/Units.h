// Explicit start-up and shut-down of the unit-level state, in a fixed order: the node
// manager of the balanced trees, then the file-support state; shut-down runs the reverse
// and releases the writer's state too. It lives with the XML units because it starts and
// stops units of both layers; the support layer knows nothing of the XML layer.
#pragma once

namespace tes {

void UnitsStartUp();
void UnitsShutDown();

} // namespace tes
