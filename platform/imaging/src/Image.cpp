// Image and Bitmap: loading (a file read whole, a stream copied from its start), the header probe,
// lazy decoding, properties, copies and pixel access.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ImagingInternal.h"
#include "OrvWinFile.h"

using namespace Gdiplus;

namespace orv::imaging {

// Reset comes before the checks, so a refused size or a failed allocation also gives up the pixels
// held before. The fields are filled in only once the memory exists. No upper limit is tested
// here; the Bitmap constructor asks WithinLimits before it calls this.
bool Pixels::Allocate(int w, int h, int ch, bool zero) {
  Reset();
  if (w <= 0 || h <= 0 || (ch != 3 && ch != 4)) return false;
  const size_t stride = StrideFor(w, ch);
  const size_t bytes = stride * (size_t)h;
  // Fresh pages from the system are zero already, so calloc costs no more than malloc here.
  uint8_t* p = AllocateBytes(bytes, zero);
  if (!p) return false;
  width = w, height = h, channels = ch, this->stride = stride, data = p;
  return true;
}

// Each test looks at n before it touches a byte, so short or empty data falls through to None
// without a read past the end.
Codec Sniff(const uint8_t* d, size_t n) {
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Codec::Jpeg;
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::memcmp(d, kPng, 8) == 0) return Codec::Png;
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return Codec::Gif;
  // The byte order mark decides where the version number sits: "II" stores 42 low byte first, "MM"
  // high byte first. 43 in the same place marks BigTIFF.
  if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                 (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43))))
    return Codec::Tiff;
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return Codec::Bmp;
  return Codec::None;
}

// Needs core.encoded to be set, since it is dereferenced unchecked; Load calls this only after a
// read returned Ok. The codec is stored before the header is parsed, and Decode later picks its
// decoder by it.
Status Probe(ImageCore& core) {
  const Blob& blob = *core.encoded;
  core.codec = Sniff(blob.data.get(), blob.size);
  switch (core.codec) {
    case Codec::Jpeg: return ProbeJpeg(core);
    case Codec::Png: return ProbePng(core);
    case Codec::Gif: return ProbeGif(core);
    case Codec::Tiff: return ProbeTiff(core);
    case Codec::Bmp: return ProbeBmp(core);
    default: return UnknownImageFormat;
  }
}

// Only the JPEG decoder is given the scale. Memory and None have no encoded data to decode and end
// in the default case.
Status Decode(ImageCore& core, int scale) {
  switch (core.codec) {
    case Codec::Jpeg: return DecodeJpeg(core, scale);
    case Codec::Png: return DecodePng(core);
    case Codec::Gif: return DecodeGif(core);
    case Codec::Tiff: return DecodeTiff(core);
    case Codec::Bmp: return DecodeBmp(core);
    default: return InvalidParameter;
  }
}

// Tries m eighths of the full size, rounded up, and takes the first that is at least twice the
// drawn size on both axes. A 4000x3000 picture drawn at 400x300 needs 800x600: m = 1 gives
// 500x375, m = 2 gives 1000x750, so the answer is 2. If no reduced size is enough, the answer is
// 8, even when the full size is itself below twice the drawn one.
int ChooseDctScale(UINT fullWidth, UINT fullHeight, int drawWidth, int drawHeight) {
  // A drawn size of zero or less counts as 1. The sums run in 64 bits so that doubling and
  // multiplying by m cannot overflow.
  const uint64_t needW = 2 * (uint64_t)std::max(drawWidth, 1), needH = 2 * (uint64_t)std::max(drawHeight, 1);
  for (int m = 1; m < 8; ++m) {
    const uint64_t w = ((uint64_t)fullWidth * (uint64_t)m + 7) / 8, h = ((uint64_t)fullHeight * (uint64_t)m + 7) / 8;
    if (w >= needW && h >= needH) return m;
  }
  return 8;
}

// The gate through which drawing, locking, cloning and pixel access obtain decoded pixels. The
// scale is in eighths of full size, 8 being the whole picture, and nothing is decoded until a
// caller asks.
Status EnsurePixels(ImageCore& core, int scale) {
  if (!core.Valid()) return core.invalid != Ok ? core.invalid : InvalidParameter;
  // Pixels held at a larger scale also serve a smaller request. Pixels decoded at 2 for a small
  // drawing do not satisfy a later request for 8, which goes on to decode again.
  if (!core.pixels.Empty() && core.scale >= scale) return Ok;
  if (core.codec == Codec::Memory) return InvalidParameter;  // a memory bitmap always has its pixels
  // A remembered failure is returned without another decode. It is tested after the pixels, so
  // pixels that are already large enough are still served.
  if (core.decodeFailure != Ok) return core.decodeFailure;
  // Codecs other than JPEG have no reduced decode, so a smaller request is raised to the full
  // size.
  if (core.codec != Codec::Jpeg) scale = 8;
  const Status status = Decode(core, std::clamp(scale, 1, 8));
  // A refused size may fit at a smaller scale later; data that failed will not decode better.
  if (status != Ok && status != OutOfMemory) core.decodeFailure = status;
  return status;
}

namespace {

// ---------------------------------------------------------------- reading the data

Status ReadFileWhole(const WCHAR* path, ImageCore& core) {
  if (!path) return InvalidParameter;
  std::string linuxPath;
  // A path that cannot be mapped is reported in the same way as a file that does not exist.
  if (OrvMapPath(path, linuxPath) != 0) return FileNotFound;
  // O_NONBLOCK: a FIFO named like a picture must not hang the open; only regular files are read.
  const int fd = ::open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return FileNotFound;
  struct stat st{};
  // The check runs on the open descriptor rather than on the path, so the file examined is the
  // very one that is read. Directories, which can be opened read-only, are turned away here too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileNotFound;
  }
  // The limit is applied before the buffer is allocated, so a huge file costs no memory.
  if ((uint64_t)st.st_size > kMaxEncodedBytes) {
    ::close(fd);
    return OutOfMemory;
  }
  auto blob = std::make_shared<Blob>();
  const size_t want = (size_t)st.st_size;
  // An empty file still gets one byte, so data is not null. Its size stays 0, Sniff then finds no
  // codec and the load ends as UnknownImageFormat.
  blob->data.reset(new (std::nothrow) uint8_t[want ? want : 1]);
  if (!blob->data) {
    ::close(fd);
    return OutOfMemory;
  }
  size_t got = 0;
  // pread may deliver less than was asked, so the offset moves on by what arrived, and a call
  // interrupted by a signal is repeated.
  while (got < want) {
    const ssize_t n = ::pread(fd, blob->data.get() + got, want - got, (off_t)got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: what was read is the data
    got += (size_t)n;
  }
  ::close(fd);
  blob->size = got;
  core.encoded = std::move(blob);
  return Ok;
}

// Reads from the start wherever the stream stands, then puts the caller's position back if it
// could be learned. The blob is handed to the core only on success.
Status ReadStreamWhole(IStream* stream, ImageCore& core) {
  if (!stream) return InvalidParameter;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER position{};
  const bool restore = SUCCEEDED(stream->Seek(zero, STREAM_SEEK_CUR, &position));
  if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return UnknownImageFormat;

  auto blob = std::make_shared<Blob>();
  STATSTG st{};
  Status status = Ok;
  // A stream that reports its size is read into one exact buffer. If it ends early, the blob's
  // size is what was really read.
  if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME))) {
    if (st.cbSize.QuadPart > kMaxEncodedBytes) {
      status = OutOfMemory;
    } else {
      const size_t want = (size_t)st.cbSize.QuadPart;
      blob->data.reset(new (std::nothrow) uint8_t[want ? want : 1]);
      if (!blob->data) {
        status = OutOfMemory;
      } else {
        size_t got = 0;
        while (got < want) {
          ULONG n = 0;
          // Read counts in a 32-bit ULONG, so one request is capped at 1 GiB and the loop asks
          // again for the rest.
          const ULONG ask = (ULONG)std::min<size_t>(want - got, 1u << 30);
          if (FAILED(stream->Read(blob->data.get() + got, ask, &n)) || n == 0) break;
          got += n;
        }
        blob->size = got;
      }
    }
  } else {
    // No size known: read in growing chunks, bounded.
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
      ULONG n = 0;
      if (FAILED(stream->Read(chunk, sizeof chunk, &n)) || n == 0) break;
      // Tested before the chunk is appended, so the collected bytes stay within the limit even if
      // the stream never ends.
      if (bytes.size() + n > kMaxEncodedBytes) {
        status = OutOfMemory;
        break;
      }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (status == Ok) {
      blob->data.reset(new (std::nothrow) uint8_t[bytes.empty() ? 1 : bytes.size()]);
      if (!blob->data) {
        status = OutOfMemory;
      } else {
        if (!bytes.empty()) std::memcpy(blob->data.get(), bytes.data(), bytes.size());
        blob->size = bytes.size();
      }
    }
  }
  // Also reached when the read failed for lack of memory or for size, so the caller's position is
  // restored in those cases too.
  if (restore) {
    LARGE_INTEGER back{};
    back.QuadPart = (LONGLONG)position.QuadPart;
    stream->Seek(back, STREAM_SEEK_SET, nullptr);
  }
  if (status == Ok) core.encoded = std::move(blob);
  return status;
}

// Turns a core into an empty one that remembers why. The object stays alive, and later calls on it
// return the status kept in invalid. Encoded data, properties and pixels are dropped, so nothing
// half loaded can be used.
void MakeInvalid(ImageCore& core, Status status) {
  core.codec = Codec::None;
  core.invalid = status;
  core.width = core.height = 0;
  core.encoded.reset();
  core.properties.clear();
  core.pixels.Reset();
  core.scale = 0;
}

// Takes the result of the read, so a failed read skips the probe and keeps its own status.
// Decoding is left to EnsurePixels.
void Load(ImageCore& core, Status status) {
  if (status == Ok) status = Probe(core);
  if (status != Ok) MakeInvalid(core, status);
}

// Gives the channels used for storage, not the bytes per pixel of the format: 32bppRGB is kept as
// 3 channels because its fourth byte carries nothing. 0 marks an unsupported format, which callers
// turn into InvalidParameter.
int ChannelsFor(PixelFormat format) {
  switch (format) {
    case PixelFormat24bppRGB:
    case PixelFormat32bppRGB: return 3;
    case PixelFormat32bppARGB: return 4;
    default: return 0;
  }
}

// ---------------------------------------------------------------- pixel layouts for LockBits

enum class Layout { Bgr, Bgrx, Bgra };

// Formats other than the two named ones come out as Bgra, so the format must have passed
// ChannelsFor first, as LockBits ensures.
Layout LayoutOf(PixelFormat format) {
  return format == PixelFormat24bppRGB ? Layout::Bgr : format == PixelFormat32bppRGB ? Layout::Bgrx : Layout::Bgra;
}
int BytesOf(Layout l) { return l == Layout::Bgr ? 3 : 4; }

// Equal layouts are copied byte for byte, including whatever the fourth byte of Bgrx holds. The
// two rows must not overlap. A source without alpha becomes opaque when the target has alpha.
void ConvertRow(const uint8_t* s, Layout from, uint8_t* d, Layout to, int width) {
  if (from == to) {
    std::memcpy(d, s, (size_t)width * (size_t)BytesOf(from));
    return;
  }
  const int sb = BytesOf(from), db = BytesOf(to);
  for (int x = 0; x < width; ++x, s += sb, d += db) {
    int b = s[0], g = s[1], r = s[2];
    int a = from == Layout::Bgra ? s[3] : 255;
    // Adding 127 before dividing by 255 rounds to nearest: a channel of 200 with alpha 128 becomes
    // (25600 + 127) / 255 = 100.
    if (from == Layout::Bgra && to != Layout::Bgra) {
      // Alpha dropped: composited over black.
      b = (b * a + 127) / 255, g = (g * a + 127) / 255, r = (r * a + 127) / 255;
      a = 255;
    }
    d[0] = (uint8_t)b, d[1] = (uint8_t)g, d[2] = (uint8_t)r;
    if (db == 4) d[3] = to == Layout::Bgrx ? 255 : (uint8_t)a;
  }
}

Layout InternalLayout(const Pixels& p) { return p.channels == 4 ? Layout::Bgra : Layout::Bgr; }

// A static inside the function is built on first use, so a converter can be registered even during
// static initialisation elsewhere. It is atomic because one thread may register while another
// constructs a bitmap.
std::atomic<OrvHBitmapConverter>& Converter() {
  static std::atomic<OrvHBitmapConverter> converter{nullptr};
  return converter;
}

}  // namespace

// The rectangle is not checked here and must lie inside src. The new memory is not zeroed, since
// every pixel is written below. out must not be src, because Allocate resets it before the copy.
bool CopyRect(const Pixels& src, int x, int y, int w, int h, int channels, Pixels& out) {
  if (!out.Allocate(w, h, channels, false)) return false;
  const Layout from = InternalLayout(src), to = channels == 4 ? Layout::Bgra : Layout::Bgr;
  for (int row = 0; row < h; ++row)
    ConvertRow(src.Row(y + row) + (size_t)x * (size_t)src.channels, from, out.Row(row), to, w);
  return true;
}

}  // namespace orv::imaging

using namespace orv::imaging;

// Storing null removes the converter, after which building a Bitmap from an HBITMAP fails with
// InvalidParameter.
ORV_EXTERN_C void OrvImagingSetHBitmapConverter(OrvHBitmapConverter converter) { Converter().store(converter); }

namespace Gdiplus {

// ---------------------------------------------------------------- Image

Image::Image() : core_(new ImageCore), lastStatus_(Ok) { CountImage(1); }

// Takes ownership of the core, which the destructor deletes. If the allocation of the object
// itself fails, this never runs and the caller must delete the core.
Image::Image(ImageCore* core, Status status) : core_(core), lastStatus_(status) { CountImage(1); }

// The delegated constructor has already made the core, which ReadFileWhole fills before Load is
// entered. A failed load does not throw; it leaves an invalid object.
Image::Image(const WCHAR* filename, BOOL) : Image() {
  Load(*core_, ReadFileWhole(filename, *core_));
  lastStatus_ = core_->invalid;
}

Image::Image(IStream* stream, BOOL) : Image() {
  Load(*core_, ReadStreamWhole(stream, *core_));
  lastStatus_ = core_->invalid;
}

// A file that cannot be loaded still yields an object, so a non-null result proves nothing; the
// outcome is in GetLastStatus.
Image* Image::FromFile(const WCHAR* filename, BOOL icm) { return new (std::nothrow) Image(filename, icm); }
Image* Image::FromStream(IStream* stream, BOOL icm) { return new (std::nothrow) Image(stream, icm); }

// A lock still open here is abandoned: its own conversion buffer is freed without being written
// back to the pixels.
Image::~Image() {
  if (core_->lock.ownBuffer) std::free(core_->lock.buffer);
  delete core_;
  CountImage(-1);
}

// The encoded data is shared between the two images, while decoded pixels are copied so that
// changes to one do not show in the other. An image not decoded yet gives a clone that decodes for
// itself when needed. An open lock is not carried over.
Image* Image::Clone() {
  if (TakeCloneFailure()) {
    SetStatus(OutOfMemory);
    return nullptr;
  }
  const ImageCore& from = *core_;
  if (!from.Valid()) {
    SetStatus(from.invalid != Ok ? from.invalid : InvalidParameter);
    return nullptr;
  }
  if (from.drawFailure != Ok) {
    SetStatus(from.drawFailure);
    return nullptr;
  }
  auto* copy = new (std::nothrow) ImageCore;
  if (!copy) {
    SetStatus(OutOfMemory);
    return nullptr;
  }
  copy->codec = from.codec;
  copy->encoded = from.encoded;
  copy->width = from.width, copy->height = from.height;
  copy->format = from.format;
  copy->properties = from.properties;
  copy->decodeFailure = from.decodeFailure;
  if (!from.pixels.Empty()) {
    if (!CopyRect(from.pixels, 0, 0, from.pixels.width, from.pixels.height, from.pixels.channels, copy->pixels)) {
      delete copy;
      SetStatus(OutOfMemory);
      return nullptr;
    }
    // Copied pixels may be a reduced JPEG decode. The scale goes with them so that EnsurePixels on
    // the clone knows when a larger decode is due.
    copy->scale = from.scale;
  }
  // Keeps the dynamic type: cloning a Bitmap through an Image pointer gives a Bitmap again.
  Image* clone = dynamic_cast<Bitmap*>(this) ? static_cast<Image*>(new (std::nothrow) Bitmap(copy, Ok))
                                             : new (std::nothrow) Image(copy, Ok);
  if (!clone) {
    delete copy;
    SetStatus(OutOfMemory);
  }
  return clone;
}

// Answers from the core's own size, so asking for it triggers no decode.
UINT Image::GetWidth() { return core_->Valid() ? core_->width : 0; }
UINT Image::GetHeight() { return core_->Valid() ? core_->height : 0; }

PixelFormat Image::GetPixelFormat() { return core_->Valid() ? core_->format : PixelFormatUndefined; }

// An image made by Image::Clone keeps the codec of its source, whereas a Bitmap::Clone of a
// rectangle reports a memory bitmap.
Status Image::GetRawFormat(GUID* format) {
  if (!format) return SetStatus(InvalidParameter);
  if (!core_->Valid()) return SetStatus(core_->invalid != Ok ? core_->invalid : InvalidParameter);
  switch (core_->codec) {
    case Codec::Jpeg: *format = ImageFormatJPEG; break;
    case Codec::Png: *format = ImageFormatPNG; break;
    case Codec::Gif: *format = ImageFormatGIF; break;
    case Codec::Tiff: *format = ImageFormatTIFF; break;
    case Codec::Bmp: *format = ImageFormatBMP; break;
    case Codec::Memory: *format = ImageFormatMemoryBMP; break;
    default: *format = ImageFormatUndefined; break;
  }
  return Ok;
}

// Reading the status clears it, so a second call in a row returns Ok.
Status Image::GetLastStatus() const {
  const Status status = lastStatus_;
  lastStatus_ = Ok;
  return status;
}

UINT Image::GetPropertyCount() { return (UINT)core_->properties.size(); }

Status Image::GetPropertyIdList(UINT numOfProperty, PROPID* list) {
  // The count must match exactly, not merely be large enough, so callers pass on what
  // GetPropertyCount returned.
  if (!list || numOfProperty != core_->properties.size()) return SetStatus(InvalidParameter);
  for (size_t i = 0; i < core_->properties.size(); ++i) list[i] = core_->properties[i].id;
  return Ok;
}

// The size covers the structure and the value behind it, because GetPropertyItem writes both into
// one block. A missing property gives 0 and sets PropertyNotFound.
UINT Image::GetPropertyItemSize(PROPID propId) {
  for (const Property& p : core_->properties)
    if (p.id == propId) return (UINT)(sizeof(PropertyItem) + p.value.size());
  SetStatus(PropertyNotFound);
  return 0;
}

Status Image::GetPropertyItem(PROPID propId, UINT propSize, PropertyItem* buffer) {
  if (!buffer) return SetStatus(InvalidParameter);
  for (const Property& p : core_->properties) {
    if (p.id != propId) continue;
    if (propSize < sizeof(PropertyItem) + p.value.size()) return SetStatus(InvalidParameter);
    // The value is placed directly behind the structure, and buffer->value points into the
    // caller's own block. It is valid only as long as that block, and a copy of the structure
    // alone still points here.
    BYTE* value = reinterpret_cast<BYTE*>(buffer) + sizeof(PropertyItem);
    if (!p.value.empty()) std::memcpy(value, p.value.data(), p.value.size());
    buffer->id = p.id;
    buffer->length = (ULONG)p.value.size();
    buffer->type = p.type;
    buffer->value = value;
    return Ok;
  }
  return SetStatus(PropertyNotFound);
}

// ---------------------------------------------------------------- Bitmap

Bitmap::Bitmap(const WCHAR* filename, BOOL icm) : Image(filename, icm) {}
Bitmap::Bitmap(IStream* stream, BOOL icm) : Image(stream, icm) {}

// The pixels start zeroed, so a bitmap with alpha begins fully transparent and one without begins
// black. An unsupported format or a size of zero or less is InvalidParameter; too large a size or
// a failed allocation is OutOfMemory.
Bitmap::Bitmap(INT width, INT height, PixelFormat format) : Image() {
  ImageCore& core = *core_;
  Status status = Ok;
  const int channels = ChannelsFor(format);
  if (width <= 0 || height <= 0 || channels == 0)
    status = InvalidParameter;
  else if (!WithinLimits((uint64_t)width, (uint64_t)height) || !core.pixels.Allocate(width, height, channels, true))
    status = OutOfMemory;
  if (status != Ok) {
    MakeInvalid(core, status);
  } else {
    core.codec = Codec::Memory;
    core.width = (UINT)width, core.height = (UINT)height;
    core.format = format;
    // Marks the pixels as full size. With a smaller value EnsurePixels would refuse a request for
    // 8, as a memory bitmap has nothing to decode from.
    core.scale = 8;
  }
  lastStatus_ = status;
}

Bitmap::Bitmap(const BITMAPINFO* info, VOID* bits) : Image() {
  ImageCore& core = *core_;
  const Status status = PixelsFromDib(info, bits, core.pixels);
  if (status != Ok) {
    MakeInvalid(core, status);
  } else {
    core.codec = Codec::Memory;
    // The size is taken from the pixels that were produced, not from the header in info.
    core.width = (UINT)core.pixels.width, core.height = (UINT)core.pixels.height;
    core.format = PixelFormat24bppRGB;
    core.scale = 8;
  }
  lastStatus_ = status;
}

Bitmap::Bitmap(HBITMAP hbm, HPALETTE hpal) : Image() {
  // Loaded once, so the pointer tested is the pointer called even if another thread registers a
  // different one in between.
  const OrvHBitmapConverter converter = Converter().load();
  Bitmap* converted = converter && hbm ? converter(hbm, hpal) : nullptr;
  if (!converted) {
    MakeInvalid(*core_, InvalidParameter);
    lastStatus_ = InvalidParameter;
    return;
  }
  // Exchanging the cores moves the picture here without copying pixels. The temporary bitmap then
  // deletes the empty core this object was born with.
  std::swap(core_, converted->core_);
  lastStatus_ = core_->invalid;
  delete converted;
}

Bitmap* Bitmap::FromFile(const WCHAR* filename, BOOL icm) { return new (std::nothrow) Bitmap(filename, icm); }
Bitmap* Bitmap::FromStream(IStream* stream, BOOL icm) { return new (std::nothrow) Bitmap(stream, icm); }
Bitmap* Bitmap::FromBITMAPINFO(const BITMAPINFO* info, VOID* bits) { return new (std::nothrow) Bitmap(info, bits); }
Bitmap* Bitmap::FromHBITMAP(HBITMAP hbm, HPALETTE hpal) { return new (std::nothrow) Bitmap(hbm, hpal); }

// Unlike Image::Clone, the result is an independent memory bitmap with no encoded data, properties
// or codec of its source. It forces a full decode of this image and converts to the requested
// format, where PixelFormatDontCare means the image's own.
Bitmap* Bitmap::Clone(const Rect& rect, PixelFormat format) {
  if (TakeCloneFailure()) {
    SetStatus(OutOfMemory);
    return nullptr;
  }
  ImageCore& from = *core_;
  if (!from.Valid()) {
    SetStatus(from.invalid != Ok ? from.invalid : InvalidParameter);
    return nullptr;
  }
  if (from.drawFailure != Ok) {
    SetStatus(from.drawFailure);
    return nullptr;
  }
  if (format == PixelFormatDontCare) format = from.format;
  const int channels = ChannelsFor(format);
  // The edges are summed in 64 bits: X = 1 with Width = 2147483647 would overflow an INT and could
  // slip past the comparison.
  if (channels == 0 || rect.Width <= 0 || rect.Height <= 0 || rect.X < 0 || rect.Y < 0 ||
      (int64_t)rect.X + rect.Width > (int64_t)from.width || (int64_t)rect.Y + rect.Height > (int64_t)from.height) {
    SetStatus(InvalidParameter);
    return nullptr;
  }
  const Status status = EnsurePixels(from, 8);
  if (status != Ok) {
    SetStatus(status);
    return nullptr;
  }
  auto* copy = new (std::nothrow) ImageCore;
  // Covers both failures at once; deleting a null copy does nothing.
  if (!copy || !CopyRect(from.pixels, rect.X, rect.Y, rect.Width, rect.Height, channels, copy->pixels)) {
    delete copy;
    SetStatus(OutOfMemory);
    return nullptr;
  }
  copy->codec = Codec::Memory;
  copy->width = (UINT)rect.Width, copy->height = (UINT)rect.Height;
  copy->format = format;
  copy->scale = 8;
  Bitmap* clone = new (std::nothrow) Bitmap(copy, Ok);
  if (!clone) {
    delete copy;
    SetStatus(OutOfMemory);
  }
  return clone;
}

Bitmap* Bitmap::Clone(INT x, INT y, INT width, INT height, PixelFormat format) {
  return Clone(Rect(x, y, width, height), format);
}

// The four values are rounded separately, halves away from zero. X = 0.6 with Width = 10.6 becomes
// 1 and 11, so the copy ends at 12 although the unrounded edge is 11.2.
Bitmap* Bitmap::Clone(const RectF& rect, PixelFormat format) {
  return Clone(Rect((INT)std::lround(rect.X), (INT)std::lround(rect.Y), (INT)std::lround(rect.Width),
                    (INT)std::lround(rect.Height)),
               format);
}

Bitmap* Bitmap::Clone(REAL x, REAL y, REAL width, REAL height, PixelFormat format) {
  return Clone(RectF(x, y, width, height), format);
}

// Hands out one of three buffers: the caller's own, the image's pixels themselves when the layouts
// agree, or a converted copy owned by the lock. What UnlockBits needs is kept in core.lock, and
// only one lock can be open at a time.
Status Bitmap::LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data) {
  ImageCore& core = *core_;
  if (!data || !(flags & (ImageLockModeRead | ImageLockModeWrite))) return SetStatus(InvalidParameter);
  if (!core.Valid()) return SetStatus(core.invalid != Ok ? core.invalid : InvalidParameter);
  if (core.lock.active) return SetStatus(WrongState);
  if (ChannelsFor(format) == 0) return SetStatus(InvalidParameter);
  const Rect r = rect ? *rect : Rect(0, 0, (INT)core.width, (INT)core.height);
  if (r.Width <= 0 || r.Height <= 0 || r.X < 0 || r.Y < 0 || (int64_t)r.X + r.Width > (int64_t)core.width ||
      (int64_t)r.Y + r.Height > (int64_t)core.height)
    return SetStatus(InvalidParameter);
  const Status status = EnsurePixels(core, 8);
  if (status != Ok) return SetStatus(status);

  Pixels& px = core.pixels;
  const Layout want = LayoutOf(format), have = InternalLayout(px);
  LockState& lock = core.lock;
  // Starts from a clean state. active is set only at the very end, so the error returns below
  // leave the bitmap unlocked.
  lock = LockState();
  lock.flags = flags, lock.rect = r, lock.format = format;
  if (flags & ImageLockModeUserInputBuf) {
    // The stride may be negative for a buffer whose rows run upwards, hence the absolute value.
    // Ten pixels of 4 bytes need at least 40, so -40 is accepted and -36 is not.
    if (!data->Scan0 || (int64_t)std::abs((int64_t)data->Stride) < (int64_t)r.Width * BytesOf(want))
      return SetStatus(InvalidParameter);
    lock.buffer = static_cast<uint8_t*>(data->Scan0);
    lock.stride = data->Stride;
  } else if (want == have) {
    // No copy is made: writes through Scan0 change the image at once, and the stride is that of
    // the whole image, not of the rectangle.
    lock.buffer = px.Row(r.Y) + (size_t)r.X * (size_t)px.channels;
    lock.stride = (INT)px.stride;
  } else {
    lock.stride = (INT)Pixels::StrideFor(r.Width, BytesOf(want));
    // Allocated with malloc, so UnlockBits and the Image destructor must release it with free.
    lock.buffer = static_cast<uint8_t*>(std::malloc((size_t)lock.stride * (size_t)r.Height));
    if (!lock.buffer) return SetStatus(OutOfMemory);
    lock.ownBuffer = true;
  }
  const bool direct = !(flags & ImageLockModeUserInputBuf) && want == have;
  // A write-only lock skips the conversion, so the buffer does not hold the image's current
  // pixels. UnlockBits nevertheless copies the whole rectangle back, so the caller has to fill all
  // of it.
  if (!direct && (flags & ImageLockModeRead))
    for (int y = 0; y < r.Height; ++y)
      ConvertRow(px.Row(r.Y + y) + (size_t)r.X * (size_t)px.channels, have, lock.buffer + (ptrdiff_t)y * lock.stride,
                 want, r.Width);
  lock.active = true;
  data->Width = (UINT)r.Width;
  data->Height = (UINT)r.Height;
  data->Stride = lock.stride;
  data->PixelFormat = format;
  data->Scan0 = lock.buffer;
  data->Reserved = 0;
  return Ok;
}

// Works from the state saved by LockBits. data is only tested for null, so changes the caller made
// to its fields have no effect.
Status Bitmap::UnlockBits(BitmapData* data) {
  ImageCore& core = *core_;
  LockState& lock = core.lock;
  if (!data) return SetStatus(InvalidParameter);
  if (!lock.active) return SetStatus(WrongState);
  Pixels& px = core.pixels;
  const Layout from = LayoutOf(lock.format), to = InternalLayout(px);
  // Must be the same test as in LockBits. With a direct lock the pixels were edited in place and
  // there is nothing to copy back.
  const bool direct = !(lock.flags & ImageLockModeUserInputBuf) && from == to;
  if (!direct && (lock.flags & ImageLockModeWrite))
    for (int y = 0; y < lock.rect.Height; ++y)
      ConvertRow(lock.buffer + (ptrdiff_t)y * lock.stride, from,
                 px.Row(lock.rect.Y + y) + (size_t)lock.rect.X * (size_t)px.channels, to, lock.rect.Width);
  if (lock.ownBuffer) std::free(lock.buffer);
  lock = LockState();
  return Ok;
}

Status Bitmap::GetPixel(INT x, INT y, Color* color) {
  ImageCore& core = *core_;
  if (!color) return SetStatus(InvalidParameter);
  if (!core.Valid()) return SetStatus(core.invalid != Ok ? core.invalid : InvalidParameter);
  if (x < 0 || y < 0 || (UINT)x >= core.width || (UINT)y >= core.height) return SetStatus(InvalidParameter);
  // The coordinates were checked against the full size, so the pixels must be at full scale before
  // they are indexed.
  const Status status = EnsurePixels(core, 8);
  if (status != Ok) return SetStatus(status);
  const uint8_t* p = core.pixels.Row(y) + (size_t)x * (size_t)core.pixels.channels;
  const BYTE a = core.pixels.channels == 4 ? p[3] : 255;
  color->SetValue(Color::MakeARGB(a, p[2], p[1], p[0]));
  return Ok;
}

Status Bitmap::SetPixel(INT x, INT y, const Color& color) {
  ImageCore& core = *core_;
  if (!core.Valid()) return SetStatus(core.invalid != Ok ? core.invalid : InvalidParameter);
  if (x < 0 || y < 0 || (UINT)x >= core.width || (UINT)y >= core.height) return SetStatus(InvalidParameter);
  // Pixels held at scale 8 satisfy every later EnsurePixels request, so a change made here is not
  // lost to a new decode.
  const Status status = EnsurePixels(core, 8);
  if (status != Ok) return SetStatus(status);
  uint8_t* p = core.pixels.Row(y) + (size_t)x * (size_t)core.pixels.channels;
  p[0] = color.GetB(), p[1] = color.GetG(), p[2] = color.GetR();
  // Without an alpha channel the colour's alpha is dropped and the channels are stored as given,
  // while Graphics::Clear blends such a colour over black.
  if (core.pixels.channels == 4) p[3] = color.GetA();
  return Ok;
}

}  // namespace Gdiplus
