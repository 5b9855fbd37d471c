// The XML writer: serializes a document in the fixed layout (two spaces per level,
// CR LF line ends) to a stream, to memory, or safely over a file.
#pragma once

#include <string>

#include "support/Streams.h"
#include "xml/Tes_DOM.h"

namespace tes {

// Unit shut-down: releases the calling thread's indentation string.
void XMLOutputShutDown();

} // namespace tes
