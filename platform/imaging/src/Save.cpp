// Image::Save: the encoder parameters, the transformation (decode, turn, encode: never a lossless
// JPEG transform), the encoding into memory and one write into the stream or file.
#include <algorithm>
#include <cstring>

#include "ImagingInternal.h"
#include "OrvWinFile.h"
#include "OrvWinHandle.h"

using namespace Gdiplus;

namespace orv::imaging {

// Turns an image's pixels into encoded bytes in memory, then hands them to a stream or a new file.
// Both Save overloads find the encoder by CLSID and call EncodeImage, which checks image and
// parameters, has the pixels decoded, lets Transform make a turned copy if one is asked for, and
// runs the encoder of that kind. The bytes collect in a ByteBuffer, which grows by realloc and
// keeps its old block when growing fails. Output starts after encoding has succeeded, so a failed
// encode leaves the stream and an existing file as they were.
bool ByteBuffer::Reserve(size_t n) {
  if (n <= capacity) return true;
  auto* p = static_cast<uint8_t*>(std::realloc(data, n));
  if (!p) return false;
  data = p, capacity = n;
  return true;
}

bool ByteBuffer::Append(const void* bytes, size_t n) {
  // Growth at least doubles the block and adds 4096, so many small appends cost few reallocations:
  // an empty buffer given 10 bytes gets 4096, and one full at 4096 then gets 12288.
  if (n > capacity - size && !Reserve(std::max(size + n, capacity * 2 + 4096))) return false;
  std::memcpy(data + size, bytes, n);
  size += n;
  return true;
}

namespace {

// Copies pixel by pixel with a source step per output pixel and per output row, in tiles so that
// both the reads and the writes of a quarter turn stay within a few cache lines.
template <int C>
void Remap(const Pixels& src, Pixels& out, ptrdiff_t start, ptrdiff_t stepX, ptrdiff_t stepY) {
  constexpr int kTile = 32;
  const uint8_t* base = src.data;
  for (int ty = 0; ty < out.height; ty += kTile) {
    const int yEnd = std::min(out.height, ty + kTile);
    for (int tx = 0; tx < out.width; tx += kTile) {
      const int xEnd = std::min(out.width, tx + kTile);
      for (int y = ty; y < yEnd; ++y) {
        uint8_t* o = out.Row(y) + (size_t)tx * C;
        const uint8_t* s = base + start + stepY * y + stepX * tx;
        for (int x = tx; x < xEnd; ++x, o += C, s += stepX) std::memcpy(o, s, C);
      }
    }
  }
}

}  // namespace

// Allocates `out` itself; false means that allocation failed. The cases differ only in a start
// offset and two signed steps, and an unlisted value keeps the defaults, which give a plain copy.
bool Transform(const Pixels& src, int transformation, Pixels& out) {
  const bool swap = transformation == EncoderValueTransformRotate90 || transformation == EncoderValueTransformRotate270;
  const int w = src.width, h = src.height, c = src.channels;
  if (!out.Allocate(swap ? h : w, swap ? w : h, c, false)) return false;
  const ptrdiff_t row = (ptrdiff_t)src.stride, px = c;
  // out(x, y) = src(start + x * stepX + y * stepY), in bytes.
  ptrdiff_t start = 0, stepX = px, stepY = row;
  switch (transformation) {
    case EncoderValueTransformRotate90:  // clockwise: the top row is the left column, read upwards
      // For a source 3 wide and 2 high with 3-byte pixels and a stride of 12, start is 12, stepX
      // is -12 and stepY is 3. Output pixel (0,0) then comes from the bottom left, (1,0) from the
      // top left and (0,1) from byte 15, the second pixel of the bottom row.
      start = (ptrdiff_t)(h - 1) * row, stepX = -row, stepY = px;
      break;
    case EncoderValueTransformRotate180:
      start = (ptrdiff_t)(h - 1) * row + (ptrdiff_t)(w - 1) * px, stepX = -px, stepY = -row;
      break;
    case EncoderValueTransformRotate270:  // the top row is the right column, read downwards
      start = (ptrdiff_t)(w - 1) * px, stepX = row, stepY = -px;
      break;
    case EncoderValueTransformFlipHorizontal:
      start = (ptrdiff_t)(w - 1) * px, stepX = -px, stepY = row;
      break;
    case EncoderValueTransformFlipVertical:
      start = (ptrdiff_t)(h - 1) * row, stepX = px, stepY = -row;
      break;
    default: break;
  }
  if (c == 3) Remap<3>(src, out, start, stepX, stepY);
  else Remap<4>(src, out, start, stepX, stepY);
  return true;
}

namespace {

// The value is copied out with memcpy because the untyped pointer promises no alignment for a
// ULONG. Further values after the first are not looked at.
Status ReadLong(const EncoderParameter& p, ULONG& value) {
  if (p.Type != EncoderParameterValueTypeLong || p.NumberOfValues < 1 || !p.Value) return InvalidParameter;
  std::memcpy(&value, p.Value, sizeof value);
  return Ok;
}

// Encodes the image as `kind` into `out`. Nothing of the caller's is touched on failure.
Status EncodeImage(ImageCore& core, EncoderKind kind, const EncoderParameters* params, ByteBuffer& out) {
  if (!core.Valid()) return core.invalid != Ok ? core.invalid : InvalidParameter;
  if (core.drawFailure != Ok) return core.drawFailure;
  int quality = 75, transformation = 0;
  if (params) {
    for (UINT i = 0; i < params->Count; ++i) {
      // A parameter with another GUID is passed over, and when one is repeated the last value
      // counts.
      const EncoderParameter& p = params->Parameter[i];
      ULONG value = 0;
      if (std::memcmp(&p.Guid, &EncoderQuality, sizeof(GUID)) == 0) {
        if (ReadLong(p, value) != Ok || value > 100) return InvalidParameter;
        quality = (int)value;
      } else if (std::memcmp(&p.Guid, &EncoderTransformation, sizeof(GUID)) == 0) {
        // The five turns and flips are consecutive values in GDI+, so a range check covers them.
        // Zero is refused here, which leaves 0 free to mean that no transformation was asked for.
        if (ReadLong(p, value) != Ok || value < EncoderValueTransformRotate90 ||
            value > EncoderValueTransformFlipVertical)
          return InvalidParameter;
        transformation = (int)value;
      }
    }
  }
  const Status decoded = EnsurePixels(core, 8);
  if (decoded != Ok) return decoded;
  const bool swap = transformation == EncoderValueTransformRotate90 || transformation == EncoderValueTransformRotate270;
  const int outWidth = swap ? core.pixels.height : core.pixels.width;
  const int outHeight = swap ? core.pixels.width : core.pixels.height;
  // The size compared is that of the output, so for a quarter turn width and height are already
  // exchanged.
  if (TakeEncodeFailure(outWidth, outHeight)) return Win32Error;

  const Pixels* source = &core.pixels;
  Pixels turned;
  if (transformation != 0) {
    if (!Transform(core.pixels, transformation, turned)) return OutOfMemory;
    source = &turned;
  }
  Status status = GenericError;
  switch (kind) {
    case EncoderKind::Jpeg: status = EncodeJpeg(*source, quality, out); break;
    case EncoderKind::Png: status = EncodePng(*source, out); break;
    case EncoderKind::Bmp: status = EncodeBmp(*source, out); break;
  }
  if (status == Ok) CountEncode();
  return status;
}

}  // namespace

}  // namespace orv::imaging

using namespace orv::imaging;

namespace Gdiplus {

Status Image::Save(IStream* stream, const CLSID* clsidEncoder, const EncoderParameters* encoderParams) {
  if (!stream || !clsidEncoder) return SetStatus(InvalidParameter);
  const EncoderKind* kind = FindEncoder(*clsidEncoder);
  if (!kind) return SetStatus(UnknownImageFormat);
  ByteBuffer out;
  const Status status = EncodeImage(*core_, *kind, encoderParams, out);
  if (status != Ok) return SetStatus(status);
  // One write of the whole result, at the stream's position.
  size_t done = 0;
  while (done < out.size) {
    ULONG written = 0;
    const ULONG chunk = (ULONG)std::min<size_t>(out.size - done, 1u << 30);
    // A write that succeeds but takes no bytes counts as a failure, or the loop would not end.
    if (FAILED(stream->Write(out.data + done, chunk, &written)) || written == 0) return SetStatus(Win32Error);
    done += written;
  }
  return Ok;
}

Status Image::Save(const WCHAR* filename, const CLSID* clsidEncoder, const EncoderParameters* encoderParams) {
  if (!filename || !clsidEncoder) return SetStatus(InvalidParameter);
  const EncoderKind* kind = FindEncoder(*clsidEncoder);
  if (!kind) return SetStatus(UnknownImageFormat);
  ByteBuffer out;
  const Status status = EncodeImage(*core_, *kind, encoderParams, out);
  if (status != Ok) return SetStatus(status);
  // CREATE_ALWAYS empties an existing file, so the file is opened only once the encoded bytes are
  // complete.
  HANDLE file = CreateFileW(filename, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SetStatus(Win32Error);
  size_t done = 0;
  bool ok = true;
  while (ok && done < out.size) {
    DWORD written = 0;
    const DWORD chunk = (DWORD)std::min<size_t>(out.size - done, 1u << 30);
    ok = WriteFile(file, out.data + done, chunk, &written, nullptr) && written > 0;
    done += written;
  }
  CloseHandle(file);
  return ok ? Ok : SetStatus(Win32Error);
}

}  // namespace Gdiplus
