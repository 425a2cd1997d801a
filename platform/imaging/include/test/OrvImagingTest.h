// Test aids of libplatimaging.so: failure injection, decode and encode counters, the DCT scale of
// the last JPEG decode and the live objects. Counters are process-wide.
#pragma once

#include <cstdint>

#include "OrvWinTypes.h"

// The next `count` encodings (Image::Save) whose output measures width x height fail with
// Win32Error and write nothing; a width or height of 0 matches any. A count of 0 disarms it.
ORV_EXTERN_C ORV_TEST_API void OrvImagingFailEncode(int count, int width, int height);
// The next `count` Bitmap::Clone / Image::Clone calls return NULL.
ORV_EXTERN_C ORV_TEST_API void OrvImagingFailClone(int count);

// Pixel decodes so far (every codec, every scale), and those of JPEG alone.
ORV_EXTERN_C ORV_TEST_API int64_t OrvImagingDecodeCount();
ORV_EXTERN_C ORV_TEST_API int64_t OrvImagingJpegDecodeCount();
// The scale M of the last JPEG decode, which was decoded at M/8 (8 = full size); 0 before any.
ORV_EXTERN_C ORV_TEST_API int OrvImagingLastDctScale();
// Encodings that wrote their output.
ORV_EXTERN_C ORV_TEST_API int64_t OrvImagingEncodeCount();
// Live Image/Bitmap objects and live Graphics objects.
ORV_EXTERN_C ORV_TEST_API int64_t OrvImagingLiveImages();
ORV_EXTERN_C ORV_TEST_API int64_t OrvImagingLiveGraphics();
// Start-up tokens not yet shut down.
ORV_EXTERN_C ORV_TEST_API int64_t OrvImagingStartupCount();
// Whether a progressive JPEG decoded at a reduced scale leaves out the scans whose coefficients
// the scale never reads (on by default), and how many scans were left out so far.
ORV_EXTERN_C ORV_TEST_API void OrvImagingSkipUnusedScans(BOOL enable);
ORV_EXTERN_C ORV_TEST_API int64_t OrvImagingSkippedScanCount();
// Zeroes the counters and disarms the injected failures (the live counts stay).
ORV_EXTERN_C ORV_TEST_API void OrvImagingResetCounters();
