// The private model behind Image, Bitmap and Graphics: the encoded bytes, the probed header, the
// decoded (possibly DCT-scaled) pixels, and the codecs, resampler and encoders that work on them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "OrvGdiPlus.h"

namespace orv::imaging {

using Gdiplus::Status;

enum class Codec : uint8_t { None, Memory, Jpeg, Png, Gif, Tiff, Bmp };

// Encoded bytes, immutable once read, shared by an image and its clones.
struct Blob {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Decoded pixels: rows of blue, green, red (3 channels) or blue, green, red, straight alpha (4),
// each row padded to 4 bytes.
struct Pixels {
  int width = 0, height = 0, channels = 0;
  size_t stride = 0;
  uint8_t* data = nullptr;

  Pixels() = default;
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  Pixels(Pixels&& o) noexcept { *this = std::move(o); }
  Pixels& operator=(Pixels&& o) noexcept {
    if (this != &o) {
      std::free(data);
      width = o.width, height = o.height, channels = o.channels, stride = o.stride, data = o.data;
      o.width = o.height = o.channels = 0, o.stride = 0, o.data = nullptr;
    }
    return *this;
  }
  ~Pixels() { std::free(data); }

  static size_t StrideFor(int width, int channels) { return ((size_t)width * (size_t)channels + 3) & ~(size_t)3; }
  // Pixel memory with a few readable bytes past the end, so that the resampler may load a 3-byte
  // pixel as 4 bytes. Freed with std::free.
  static constexpr size_t kSlack = 16;
  static uint8_t* AllocateBytes(size_t bytes, bool zero) {
    return static_cast<uint8_t*>(zero ? std::calloc(bytes + kSlack, 1) : std::malloc(bytes + kSlack));
  }
  // False when the memory cannot be had. `zero` fills with 0 (black, transparent).
  bool Allocate(int w, int h, int ch, bool zero);
  void Reset() { *this = Pixels(); }
  bool Empty() const { return data == nullptr; }
  uint8_t* Row(int y) { return data + (size_t)y * stride; }
  const uint8_t* Row(int y) const { return data + (size_t)y * stride; }
};

struct Property {
  PROPID id = 0;
  WORD type = 0;
  std::vector<uint8_t> value;  // native byte order
};

// What a lock handed out, until UnlockBits.
struct LockState {
  bool active = false;
  UINT flags = 0;
  Gdiplus::Rect rect;
  PixelFormat format = 0;
  uint8_t* buffer = nullptr;  // the caller's view (our pixels, or a converted copy)
  bool ownBuffer = false;     // buffer is a converted copy we allocated
  INT stride = 0;
};

struct ImageCore {
  Codec codec = Codec::None;
  Status invalid = Gdiplus::Ok;  // the construction failure of an image without pixels
  std::shared_ptr<const Blob> encoded;
  UINT width = 0, height = 0;  // full size, as the header declares it
  PixelFormat format = PixelFormat24bppRGB;
  std::vector<Property> properties;

  Pixels pixels;
  // The scale M of the decoded pixels, in eighths (8 = full size); 0 while nothing is decoded.
  int scale = 0;
  // Set once a decode failed: the data will not decode better later.
  Status decodeFailure = Gdiplus::Ok;
  // Set when a drawing onto this image failed because its source did not decode.
  Status drawFailure = Gdiplus::Ok;
  LockState lock;

  bool Valid() const { return invalid == Gdiplus::Ok && width > 0 && height > 0; }
};

// ---------------------------------------------------------------- limits and settings

// ORV_IMAGING_MAX_PIXELS, cached without a lock.
uint64_t MaxPixels();
// A decode of width x height is allowed (sides <= 65,535, pixels within the limit).
inline bool WithinLimits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= 65535 && height <= 65535 && width * height <= MaxPixels();
}
// More than this from a file or a stream is refused.
constexpr uint64_t kMaxEncodedBytes = 512ull << 20;

// ---------------------------------------------------------------- codecs

// Format from the first bytes.
Codec Sniff(const uint8_t* data, size_t size);
// Reads the header of core.encoded: width, height, format, properties. Ok or the failure.
Status Probe(ImageCore& core);
// Decodes into core.pixels at scale/8 (JPEG only; other codecs ignore it and decode once).
Status Decode(ImageCore& core, int scale);

// Per codec (each in its own file).
Status ProbeJpeg(ImageCore& core);
Status DecodeJpeg(ImageCore& core, int scale);
Status ProbePng(ImageCore& core);
Status DecodePng(ImageCore& core);
Status ProbeGif(ImageCore& core);
Status DecodeGif(ImageCore& core);
Status ProbeTiff(ImageCore& core);
Status DecodeTiff(ImageCore& core);
Status ProbeBmp(ImageCore& core);
Status DecodeBmp(ImageCore& core);

// The orientation tag of a TIFF structure (a TIFF file, or the payload of an EXIF segment after
// "Exif\0\0"), kept with its type; false when there is none.
bool ReadTiffOrientation(const uint8_t* data, size_t size, Property& out);

// The smallest M in 1..8 with ceil(W*M/8) >= 2w and ceil(H*M/8) >= 2h; 8 when none fits.
int ChooseDctScale(UINT fullWidth, UINT fullHeight, int drawWidth, int drawHeight);

// Pixels of the image at least at scale `scale` (8 for a full decode). Ok, or the failure.
Status EnsurePixels(ImageCore& core, int scale);

// ---------------------------------------------------------------- encoders

// A growing output buffer (malloc'd), handed to the stream in one write.
struct ByteBuffer {
  uint8_t* data = nullptr;
  size_t size = 0, capacity = 0;
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data); }
  bool Reserve(size_t n);
  bool Append(const void* bytes, size_t n);
};

enum class EncoderKind { Bmp, Jpeg, Png };
const EncoderKind* FindEncoder(const CLSID& clsid);

Status EncodeJpeg(const Pixels& pixels, int quality, ByteBuffer& out);
Status EncodePng(const Pixels& pixels, ByteBuffer& out);
Status EncodeBmp(const Pixels& pixels, ByteBuffer& out);

// Quarter turns and flips (EncoderValueTransform...), exact dimensions.
bool Transform(const Pixels& src, int transformation, Pixels& out);

// ---------------------------------------------------------------- drawing and conversion

// Draws the whole of src onto dst over the rectangle (x, y, w, h) in dst's pixels.
void DrawScaled(const Pixels& src, Pixels& dst, double x, double y, double w, double h, bool nearest);
// A copy of a rectangle in the given channel count (3 drops alpha by compositing over black).
bool CopyRect(const Pixels& src, int x, int y, int w, int h, int channels, Pixels& out);
// New pixels from a 24- or 32-bit BI_RGB DIB.
Status PixelsFromDib(const BITMAPINFO* info, const void* bits, Pixels& out);

// ---------------------------------------------------------------- test aids

void CountDecode(Codec codec, int scale);
void CountEncode();
bool TakeEncodeFailure(int width, int height);
bool TakeCloneFailure();
void CountImage(int delta);
void CountGraphics(int delta);

}  // namespace orv::imaging
