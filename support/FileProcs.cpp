#include "support/FileProcs.h"

namespace tes {

void FileProcsStartUp() {}
void FileProcsShutDown() {}

} // namespace tes
