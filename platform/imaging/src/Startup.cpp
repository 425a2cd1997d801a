// Start-up tokens, the encoder list, the cached pixel limit and the test counters.
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "ImagingInternal.h"
#include "OrvPlatformSettings.h"
#include "test/OrvImagingTest.h"

using namespace Gdiplus;

namespace orv::imaging {

namespace {

// ---------------------------------------------------------------- tokens

struct Tokens {
  // Guards both `live` and `next`.
  std::mutex mutex;
  std::unordered_set<ULONG_PTR> live;
  ULONG_PTR next = 1;
};

Tokens& TheTokens() {
  static Tokens* tokens = new Tokens;  // never destroyed: plug-ins may shut down during exit
  return *tokens;
}

// ---------------------------------------------------------------- settings

std::atomic<uint64_t> g_maxPixelsPlusOne{0};

// Zero marks the limit as not read yet, so the next MaxPixels call asks the settings again.
void DropCachedSettings() { g_maxPixelsPlusOne.store(0, std::memory_order_relaxed); }

// The comma expression exists for its side effect: initializing this constant at load time
// registers the hook.
[[maybe_unused]] const bool g_resetHookRegistered = (orv::settings::RegisterResetHook(DropCachedSettings), true);

// ---------------------------------------------------------------- counters

std::atomic<int64_t> g_decodes{0}, g_jpegDecodes{0}, g_encodes{0}, g_liveImages{0}, g_liveGraphics{0};
std::atomic<int> g_lastDctScale{0};

// The size to match is written and read under the mutex. The count is atomic so that
// TakeEncodeFailure can look at it before taking the lock.
struct EncodeFailure {
  std::mutex mutex;
  std::atomic<int> count{0};
  int width = 0, height = 0;
};
EncodeFailure& TheEncodeFailure() {
  static EncodeFailure* f = new EncodeFailure;
  return *f;
}
std::atomic<int> g_cloneFailures{0};

// ---------------------------------------------------------------- encoders

struct EncoderEntry {
  EncoderKind kind;
  CLSID clsid;
  const GUID* format;
  const wchar_t* name;
  const wchar_t* description;
  const wchar_t* extensions;
  const wchar_t* mime;
  uint8_t signature[8];
  DWORD signatureSize;
};

constexpr GUID kBmpEncoder = orv::GuidFromLiteral("F5A2A0C7-8C1B-4976-9498-FC7BEEDD7123");
constexpr GUID kJpegEncoder = orv::GuidFromLiteral("9A618E93-2B82-4120-BBB0-9493C216DE73");
constexpr GUID kPngEncoder = orv::GuidFromLiteral("F7BEF1C0-D286-4358-AEB2-40EE894BF690");

// The order here is the order in which GetImageEncoders reports the encoders. Each signature size
// must match the bytes given, as it also sets the room reserved for signature and mask.
const EncoderEntry kEncoders[] = {
    {EncoderKind::Bmp, kBmpEncoder, &ImageFormatBMP, L"Platform BMP Encoder", L"BMP", L"*.BMP;*.DIB", L"image/bmp",
     {'B', 'M'}, 2},
    {EncoderKind::Jpeg, kJpegEncoder, &ImageFormatJPEG, L"Platform JPEG Encoder", L"JPEG",
     L"*.JPG;*.JPEG;*.JPE;*.JFIF", L"image/jpeg", {0xFF, 0xD8}, 2},
    {EncoderKind::Png, kPngEncoder, &ImageFormatPNG, L"Platform PNG Encoder", L"PNG", L"*.PNG", L"image/png",
     {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 8},
};
constexpr UINT kEncoderCount = sizeof kEncoders / sizeof kEncoders[0];

// Counts the terminator too, so "PNG" takes four wide characters.
size_t TextBytes(const wchar_t* s) { return (std::wcslen(s) + 1) * sizeof(wchar_t); }

// The whole description block: the array, then each entry's texts, then its signatures and masks.
size_t EncodersBlockSize() {
  // The signature part is doubled because a mask of equal length follows each signature: 2 * (2 +
  // 2 + 8) = 24 bytes for the three encoders.
  size_t size = sizeof(ImageCodecInfo) * kEncoderCount;
  for (const EncoderEntry& e : kEncoders)
    size += TextBytes(e.name) + TextBytes(e.description) + TextBytes(e.extensions) + TextBytes(e.mime) +
            2 * e.signatureSize;
  return size;
}

}  // namespace

// The cache holds the limit plus one so that zero can mean "not read". A limit of 100 is stored as
// 101 and returned as 100, and a limit of 0 is stored as 1. Capping at UINT64_MAX - 1 keeps the
// addition from wrapping to the marker. Threads that race here merely read the setting twice.
uint64_t MaxPixels() {
  uint64_t v = g_maxPixelsPlusOne.load(std::memory_order_relaxed);
  if (v == 0) {
    const uint64_t limit = std::min<uint64_t>(orv::settings::ImagingMaxPixels(), UINT64_MAX - 1);
    v = limit + 1;
    g_maxPixelsPlusOne.store(v, std::memory_order_relaxed);
  }
  return v - 1;
}

// The pointer leads into the constant table, so callers may keep it and have nothing to free. Null
// means that the CLSID is not one of ours.
const EncoderKind* FindEncoder(const CLSID& clsid) {
  for (const EncoderEntry& e : kEncoders)
    if (std::memcmp(&e.clsid, &clsid, sizeof(CLSID)) == 0) return &e.kind;
  return nullptr;
}

void CountDecode(Codec codec, int scale) {
  g_decodes.fetch_add(1, std::memory_order_relaxed);
  if (codec == Codec::Jpeg) {
    g_jpegDecodes.fetch_add(1, std::memory_order_relaxed);
    g_lastDctScale.store(scale, std::memory_order_relaxed);
  }
}

void CountEncode() { g_encodes.fetch_add(1, std::memory_order_relaxed); }
void CountImage(int delta) { g_liveImages.fetch_add(delta, std::memory_order_relaxed); }
void CountGraphics(int delta) { g_liveGraphics.fetch_add(delta, std::memory_order_relaxed); }

// Uses up one requested failure if the size fits. A width or height of 0 in the request matches
// any size, and a call with another size leaves the count alone.
bool TakeEncodeFailure(int width, int height) {
  EncodeFailure& f = TheEncodeFailure();
  if (f.count.load(std::memory_order_relaxed) <= 0) return false;  // the usual case: no lock taken
  std::lock_guard lock(f.mutex);
  // Another thread may have taken the last failure between the first look and the lock.
  if (f.count.load(std::memory_order_relaxed) <= 0) return false;
  if ((f.width != 0 && f.width != width) || (f.height != 0 && f.height != height)) return false;
  f.count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// The exchange lowers the count only if it is still `n`; otherwise it reloads `n` and the loop
// tests again. So a count of 2 fails exactly two calls, however many threads ask at once.
bool TakeCloneFailure() {
  int n = g_cloneFailures.load(std::memory_order_relaxed);
  while (n > 0)
    if (g_cloneFailures.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace orv::imaging

using namespace orv::imaging;

namespace Gdiplus {

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  if (!token || !input) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  Tokens& t = TheTokens();
  {
    std::lock_guard lock(t.mutex);
    ULONG_PTR value = t.next++;
    // Should the counter wrap, 0 is skipped, since GdiplusShutdown ignores a zero token.
    if (value == 0) value = t.next++;
    t.live.insert(value);
    *token = value;
  }
  if (output) output->NotificationHook = nullptr, output->NotificationUnhook = nullptr;
  return Ok;
}

VOID GdiplusShutdown(ULONG_PTR token) {
  if (token == 0) return;
  Tokens& t = TheTokens();
  std::lock_guard lock(t.mutex);
  // Erasing a token that is not in the set does nothing, so a second shutdown with the same token
  // is harmless.
  t.live.erase(token);
}

Status GetImageEncodersSize(UINT* numEncoders, UINT* size) {
  if (!numEncoders || !size) return InvalidParameter;
  *numEncoders = kEncoderCount;
  *size = (UINT)EncodersBlockSize();
  return Ok;
}

Status GetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) {
  // The caller allocates one block of the size that GetImageEncodersSize reported. Nothing is
  // written when it is too small for the array and the data behind it.
  if (!encoders || numEncoders < kEncoderCount || size < EncodersBlockSize()) return InvalidParameter;
  uint8_t* extra = reinterpret_cast<uint8_t*>(encoders) + sizeof(ImageCodecInfo) * kEncoderCount;
  // Copies a text to the free end of the block, moves that end on and returns the copy's address.
  // The codec entries therefore point into the caller's own block and are freed with it.
  auto text = [&extra](const wchar_t* s) {
    const size_t bytes = TextBytes(s);
    std::memcpy(extra, s, bytes);
    const WCHAR* at = reinterpret_cast<const WCHAR*>(extra);
    extra += bytes;
    return at;
  };
  for (UINT i = 0; i < kEncoderCount; ++i) {
    const EncoderEntry& e = kEncoders[i];
    ImageCodecInfo& info = encoders[i];
    info.Clsid = e.clsid;
    info.FormatID = *e.format;
    info.CodecName = text(e.name);
    info.DllName = nullptr;
    info.FormatDescription = text(e.description);
    info.FilenameExtension = text(e.extensions);
    info.MimeType = text(e.mime);
    info.Flags = ImageCodecFlagsEncoder | ImageCodecFlagsSupportBitmap | ImageCodecFlagsBuiltin;
    info.Version = 1;
    info.SigCount = 1;
    info.SigSize = e.signatureSize;
  }
  // Signatures and masks last: bytes need no alignment.
  for (UINT i = 0; i < kEncoderCount; ++i) {
    const EncoderEntry& e = kEncoders[i];
    std::memcpy(extra, e.signature, e.signatureSize);
    encoders[i].SigPattern = extra;
    extra += e.signatureSize;
    // A mask of 0xFF bytes makes all bits of the signature count in a comparison.
    std::memset(extra, 0xFF, e.signatureSize);
    encoders[i].SigMask = extra;
    extra += e.signatureSize;
  }
  return Ok;
}

}  // namespace Gdiplus

// ---------------------------------------------------------------- test aids

ORV_EXTERN_C void OrvImagingFailEncode(int count, int width, int height) {
  EncodeFailure& f = TheEncodeFailure();
  std::lock_guard lock(f.mutex);
  // Size and count change under one lock, so TakeEncodeFailure cannot pair a new count with an old
  // size once it holds the lock.
  f.width = width, f.height = height;
  f.count.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

ORV_EXTERN_C void OrvImagingFailClone(int count) { g_cloneFailures.store(count > 0 ? count : 0); }
ORV_EXTERN_C int64_t OrvImagingDecodeCount() { return g_decodes.load(); }
ORV_EXTERN_C int64_t OrvImagingJpegDecodeCount() { return g_jpegDecodes.load(); }
ORV_EXTERN_C int OrvImagingLastDctScale() { return g_lastDctScale.load(); }
ORV_EXTERN_C int64_t OrvImagingEncodeCount() { return g_encodes.load(); }
ORV_EXTERN_C int64_t OrvImagingLiveImages() { return g_liveImages.load(); }
ORV_EXTERN_C int64_t OrvImagingLiveGraphics() { return g_liveGraphics.load(); }

ORV_EXTERN_C int64_t OrvImagingStartupCount() {
  Tokens& t = TheTokens();
  std::lock_guard lock(t.mutex);
  return (int64_t)t.live.size();
}

// The live image and graphics counts and the start-up tokens stay, because they follow objects
// that still exist and will be counted down later.
ORV_EXTERN_C void OrvImagingResetCounters() {
  g_decodes = 0, g_jpegDecodes = 0, g_encodes = 0;
  g_lastDctScale = 0;
  OrvImagingFailEncode(0, 0, 0);
  OrvImagingFailClone(0);
}
