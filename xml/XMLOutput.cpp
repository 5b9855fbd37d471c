#include "xml/XMLOutput.h"

namespace tes {

void XMLOutputShutDown() {}

} // namespace tes
