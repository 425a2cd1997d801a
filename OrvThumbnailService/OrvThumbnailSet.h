// The thumbnail set and the thumbnail item.
//
// A thumbnail set is up to three JPEG thumbnails of one picture whose longer side is 256, 128 and
// 64 pixels, made and delivered in that order. The shorter side is the longer one scaled by the
// picture's aspect ratio in double precision and truncated (3000 x 2000 gives 256 x 170, 128 x 85,
// 64 x 42). Only the largest is drawn from the picture; each smaller one is drawn from a copy of
// the previous size's bitmap, so its cost does not depend on the picture's size. A picture is
// turned upright only in the JPEG bytes: "Width" and "Height" stay the sizes before the turn.
//
// A thumbnail item is a new item of the item library whose thumbnail-namespace properties are, in
// this order: "ItemGUID" (VT_BSTR), "LastModifiedDate" (VT_DATE), "Source" ("OrvPlatform"),
// "Format" ("image/jpeg"), "Size" (VT_I8), "Data" (VT_ARRAY | VT_UI1), "Width" and "Height"
// (VT_UINT), and for a draft "Draft" (VT_BOOL, VARIANT_TRUE). It has no GUID of its own: the
// generator gives it one when it stores it.
#pragma once

#include <cstdint>
#include <memory>

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvGdiPlus.h"
#include "OrvItems.h"
#include "VekBuf.h"

class COrvThumbnailSet {
 public:
  COrvThumbnailSet() = delete;

  // The longer side of each thumbnail, in the order of making and delivery.
  static constexpr uint16_t kSizes[3] = {256, 128, 64};
  static constexpr ULONG kJpegQuality = 80;

  // The size of the thumbnail whose longer side is `longer` for a picture of width x height.
  // False, both outputs 0, when the picture has no pixels (no ratio exists) or the shorter side
  // truncates to 0.
  static bool GetThumbnailSize(UINT width, UINT height, UINT longer, UINT& thumbWidth, UINT& thumbHeight) noexcept;

  // Renders the thumbnail set of the picture, which it owns from here on, into the enumeration:
  // one thumbnail item per size that could be made, carrying the item's GUID, the JPEGs turned by
  // `ccwSteps` counter-clockwise quarter turns, encoded with `encoder` at quality 80, all with one
  // "LastModifiedDate". A size whose encoding fails is skipped and the others are made; when the
  // copy of a size's bitmap cannot be made, the smaller sizes are not made either. Failures of the
  // item library and of memory streams are thrown.
  static void Render(std::unique_ptr<Gdiplus::Image> picture, int ccwSteps, const CLSID& encoder, IOrvItem* item,
                     IOrvEnum* enumeration);

  // A new thumbnail item with properties 1 to 8 (and "Draft" when asked); the data buffer's byte
  // array is moved into the item and the buffer left empty.
  static IOrvItemPtr CreateThumbnailItem(const _bstr_t& itemGuid, DATE lastModified, CVekBufSafeArray& data,
                                         UINT width, UINT height, bool draft);
};
