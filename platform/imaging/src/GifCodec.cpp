// GIF on giflib: the first frame, read through DGifOpen with a callback over the bytes, painted on
// a transparent canvas of the logical-screen size with its transparent colour. Reading stops
// after the first image.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gif_lib.h>

#include "ImagingInternal.h"

using namespace Gdiplus;

namespace orv::imaging {

namespace {

struct Source {
  const uint8_t* data;
  size_t size, pos;
};

// The callback giflib reads through. At the end of the data it returns fewer bytes than asked,
// which giflib takes as a read error. pos never passes size, so the subtraction cannot wrap.
int ReadBytes(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<Source*>(gif->UserData);
  if (n <= 0) return 0;
  const size_t k = std::min<size_t>((size_t)n, src->size - src->pos);
  std::memcpy(out, src->data + src->pos, k);
  src->pos += k;
  return (int)k;
}

// Closes the file on every return path of DecodeGif; gif is null when DGifOpen failed.
struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

// Records before the first image (extensions, mostly) are bounded too.
constexpr int kMaxRecords = 100000;

}  // namespace

Status ProbeGif(ImageCore& core) {
  const uint8_t* d = core.encoded->data.get();
  if (core.encoded->size < 13) return UnknownImageFormat;
  // The logical screen size, little-endian: bytes 0x40 0x01 give 320. It is read directly, without
  // opening giflib.
  const UINT w = (UINT)(d[6] | d[7] << 8), h = (UINT)(d[8] | d[9] << 8);
  if (w == 0 || h == 0) return UnknownImageFormat;
  if (!WithinLimits(w, h)) return OutOfMemory;
  core.width = w, core.height = h;
  core.format = PixelFormat32bppARGB;
  return Ok;
}

Status DecodeGif(ImageCore& core) {
  Source src{core.encoded->data.get(), core.encoded->size, 0};
  int error = 0;
  GifCloser file{DGifOpen(&src, ReadBytes, &error)};
  GifFileType* gif = file.gif;
  if (!gif) return UnknownImageFormat;
  const int cw = gif->SWidth, ch = gif->SHeight;
  if (cw <= 0 || ch <= 0) return UnknownImageFormat;
  if (!WithinLimits((uint64_t)cw, (uint64_t)ch)) return OutOfMemory;
  Pixels canvas;
  if (!canvas.Allocate(cw, ch, 4, true)) return OutOfMemory;

  // No pixel index equals -1, so without a transparent colour every pixel is painted.
  int transparent = -1;
  for (int records = 0; records < kMaxRecords; ++records) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return UnknownImageFormat;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return UnknownImageFormat;
      // ext[0] is the block length, bit 0 of ext[1] says whether there is a transparent colour and
      // ext[4] is its index. A later control block replaces an earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read up to the terminator, where ext becomes null, before
      // the next record can be read.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return UnknownImageFormat;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return UnknownImageFormat;  // the end, with no image

    if (DGifGetImageDesc(gif) == GIF_ERROR) return UnknownImageFormat;
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) return UnknownImageFormat;
    // The frame has its own size, independent of the canvas, and it sets the length of the line
    // buffer.
    if (!WithinLimits((uint64_t)desc.Width, (uint64_t)desc.Height)) return OutOfMemory;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    uint8_t palette[256][4];
    // All 256 entries are filled, so any byte in a line is a valid index.
    for (int i = 0; i < 256; ++i) {
      // Without a colour table, or past its end, an index is black.
      uint8_t r = 0, g = 0, b = 0;
      if (map && map->Colors && i < map->ColorCount) r = map->Colors[i].Red, g = map->Colors[i].Green, b = map->Colors[i].Blue;
      palette[i][0] = b, palette[i][1] = g, palette[i][2] = r, palette[i][3] = i == transparent ? 0 : 255;
    }
    std::vector<GifPixelType> line((size_t)desc.Width);
    // Interlaced rows come in four passes.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
      // For an interlaced height of 10 the passes give rows 0, 8, then 4, then 2, 6, then 1, 3, 5,
      // 7, 9.
      for (int row = start; row < desc.Height; row += step) {
        // Lines are decoded in sequence, so a row outside the canvas must still be read before it
        // is skipped.
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return UnknownImageFormat;
        const int y = desc.Top + row;
        if (y < 0 || y >= ch) continue;
        uint8_t* out = canvas.Row(y);
        for (int x = 0; x < desc.Width; ++x) {
          const int cx = desc.Left + x;
          if (cx < 0 || cx >= cw) continue;
          const int index = line[(size_t)x];
          if (index == transparent) continue;  // the canvas stays transparent there
          std::memcpy(out + (size_t)cx * 4, palette[index], 4);
        }
      }
    }
    // Reached only when every line was read. A frame cut short returns earlier and leaves
    // core.pixels as it was.
    core.pixels = std::move(canvas);
    core.scale = 8;
    CountDecode(Codec::Gif, 8);
    return Ok;
  }
  // Reached when kMaxRecords extensions went by without an image.
  return UnknownImageFormat;
}

}  // namespace orv::imaging
