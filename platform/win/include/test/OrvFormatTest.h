// Test aid of the formatter.
#pragma once

#include <cstdint>

#include "OrvWinExport.h"

// Number of formatting calls made in this process so far (every entry point of OrvFormat.h counts
// once per call), so that a test can prove that a text was not formatted.
ORV_EXTERN_C ORV_TEST_API uint64_t OrvFormatCallCount();
