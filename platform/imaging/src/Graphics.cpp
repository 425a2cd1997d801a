// Graphics: drawing a whole image scaled onto a rectangle of a bitmap.
//
// The resampler is separable. Per destination column and row it precomputes the two source taps
// and a 12-bit weight; each source row that is needed is resampled horizontally once (at most two
// are kept), and each destination row is then one vertical blend of two such rows. Without a
// prefilter, a bilinear draw touches at most two source rows per destination row, so its cost
// follows the destination's size, not the source's. Opaque sources take a vector path (integer
// across, float down); sources with alpha a plain float path that blends premultiplied colour and
// composites over the target.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ImagingInternal.h"

using namespace Gdiplus;

namespace orv::imaging {

namespace {

constexpr int kWeightBits = 12;
constexpr uint32_t kOne = 1u << kWeightBits;

struct Tap {
  int i0, i1;  // source samples
  uint32_t w;  // weight of i1, 0..kOne-1
};

// Taps for destination samples first .. first+count-1 of an axis on which the drawn rectangle
// starts at `origin` and spans `extent`, over `size` source samples.
void BuildTaps(std::vector<Tap>& taps, int first, int count, double origin, double extent, int size, bool nearest) {
  taps.resize((size_t)count);
  const double scale = (double)size / extent;
  for (int k = 0; k < count; ++k) {
    const double centre = (double)(first + k) + 0.5 - origin;
    Tap& t = taps[(size_t)k];
    if (nearest) {
      const int i = std::clamp((int)std::floor(centre * scale), 0, size - 1);
      t = {i, i, 0};
      continue;
    }
    const double u = centre * scale - 0.5;  // pixel centres map onto pixel centres
    if (u <= 0) {
      t = {0, 0, 0};
    } else if (u >= (double)(size - 1)) {
      t = {size - 1, size - 1, 0};
    } else {
      int i = (int)u;
      uint32_t w = (uint32_t)std::lround((u - i) * kOne);
      if (w >= kOne) ++i, w = 0;
      t = {i, std::min(i + 1, size - 1), w};
    }
  }
}

// ---------------------------------------------------------------- opaque sources
//
// A horizontally resampled row holds 4 lanes per pixel (blue, green, red, unused) of
// (a * (1 - w) + b * w) << 12, so that one pixel is one vector: the two source pixels are loaded
// as 4 bytes each (pixel memory has slack past its end), interleaved, and multiplied by the
// weight pair in one multiply-add. The vertical blend runs in floats on the same lanes.

struct AcrossTap {
  uint32_t o0, o1;   // byte offsets of the two source pixels
  uint32_t weights;  // (1 - w) in the low 16 bits, w in the high 16
};

void BuildAcross(const std::vector<Tap>& taps, std::vector<AcrossTap>& out) {
  out.resize(taps.size());
  for (size_t j = 0; j < taps.size(); ++j)
    out[j] = {(uint32_t)taps[j].i0 * 3, (uint32_t)taps[j].i1 * 3, (kOne - taps[j].w) | taps[j].w << 16};
}

#if defined(__SSE2__)

void Across3(const uint8_t* __restrict s, const AcrossTap* __restrict taps, int n, int32_t* __restrict out) {
  const __m128i zero = _mm_setzero_si128();
  for (int j = 0; j < n; ++j) {
    uint32_t a, b;
    std::memcpy(&a, s + taps[j].o0, 4);
    std::memcpy(&b, s + taps[j].o1, 4);
    const __m128i ab = _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128((int)a), _mm_cvtsi32_si128((int)b)), zero);
    const __m128i w = _mm_set1_epi32((int)taps[j].weights);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm_madd_epi16(ab, w));
  }
}

// (h0 * (1 - w) + h1 * w) >> 24, rounded, for each pixel; 3 or 4 bytes written per pixel.
void Down3(const int32_t* __restrict h0, const int32_t* __restrict h1, uint32_t w1, int n, uint8_t* __restrict out,
           int outChannels) {
  const float scale = 1.0f / (float)(kOne * kOne);
  const __m128 f0 = _mm_set1_ps((float)(kOne - w1) * scale), f1 = _mm_set1_ps((float)w1 * scale);
  const __m128 half = _mm_set1_ps(0.5f);
  for (int j = 0; j < n; ++j) {
    const __m128 a = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h0 + 4 * j)));
    const __m128 b = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h1 + 4 * j)));
    const __m128i v = _mm_cvttps_epi32(_mm_add_ps(_mm_add_ps(_mm_mul_ps(a, f0), _mm_mul_ps(b, f1)), half));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
    uint32_t px = (uint32_t)_mm_cvtsi128_si32(packed);
    uint8_t* o = out + (size_t)j * (size_t)outChannels;
    if (outChannels == 4) {
      px |= 0xFF000000u;
      std::memcpy(o, &px, 4);
    } else if (j + 1 < n) {
      std::memcpy(o, &px, 4);  // the fourth byte is the next pixel's, written over next
    } else {
      std::memcpy(o, &px, 3);
    }
  }
}

#else

void Across3(const uint8_t* __restrict s, const AcrossTap* __restrict taps, int n, int32_t* __restrict out) {
  for (int j = 0; j < n; ++j, out += 4) {
    const uint8_t* a = s + taps[j].o0;
    const uint8_t* b = s + taps[j].o1;
    const int32_t w0 = (int32_t)(taps[j].weights & 0xFFFF), w1 = (int32_t)(taps[j].weights >> 16);
    for (int c = 0; c < 3; ++c) out[c] = a[c] * w0 + b[c] * w1;
    out[3] = 0;
  }
}

void Down3(const int32_t* __restrict h0, const int32_t* __restrict h1, uint32_t w1, int n, uint8_t* __restrict out,
           int outChannels) {
  const uint32_t w0 = kOne - w1;
  for (int j = 0; j < n; ++j, out += outChannels, h0 += 4, h1 += 4) {
    for (int c = 0; c < 3; ++c)
      out[c] = (uint8_t)(((uint32_t)h0[c] * w0 + (uint32_t)h1[c] * w1 + (1u << (2 * kWeightBits - 1))) >>
                         (2 * kWeightBits));
    if (outChannels == 4) out[3] = 255;
  }
}

#endif

// ---------------------------------------------------------------- sources with alpha

// Premultiplied blue, green, red and alpha, each 0..255.
void Across4(const uint8_t* s, const Tap* taps, int n, float* out) {
  for (int j = 0; j < n; ++j, out += 4) {
    const uint8_t* a = s + (size_t)taps[j].i0 * 4;
    const uint8_t* b = s + (size_t)taps[j].i1 * 4;
    const float w1 = (float)taps[j].w / (float)kOne, w0 = 1.0f - w1;
    const float aa = a[3] * (1.0f / 255.0f) * w0, ba = b[3] * (1.0f / 255.0f) * w1;
    out[0] = a[0] * aa + b[0] * ba;
    out[1] = a[1] * aa + b[1] * ba;
    out[2] = a[2] * aa + b[2] * ba;
    out[3] = a[3] * w0 + b[3] * w1;
  }
}

uint8_t Byte(float v) { return (uint8_t)std::clamp((int)(v + 0.5f), 0, 255); }

void Down4(const float* h0, const float* h1, uint32_t w1i, int n, uint8_t* out, int outChannels) {
  const float w1 = (float)w1i / (float)kOne, w0 = 1.0f - w1;
  for (int j = 0; j < n; ++j, h0 += 4, h1 += 4, out += outChannels) {
    const float b = h0[0] * w0 + h1[0] * w1, g = h0[1] * w0 + h1[1] * w1, r = h0[2] * w0 + h1[2] * w1;
    const float a = h0[3] * w0 + h1[3] * w1;
    const float keep = 1.0f - a / 255.0f;  // what shows through of the target
    if (outChannels == 3) {
      out[0] = Byte(b + out[0] * keep), out[1] = Byte(g + out[1] * keep), out[2] = Byte(r + out[2] * keep);
      continue;
    }
    const float da = out[3] * keep;  // the target's alpha that remains
    const float outA = a + da;
    if (outA <= 0.0f) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    // Premultiplied sum, back to straight colour.
    const float inv = 255.0f / outA;
    out[0] = Byte((b + out[0] * da / 255.0f) * inv);
    out[1] = Byte((g + out[1] * da / 255.0f) * inv);
    out[2] = Byte((r + out[2] * da / 255.0f) * inv);
    out[3] = Byte(outA);
  }
}

// The two horizontally resampled source rows most recently used.
template <class T>
struct RowCache {
  std::vector<T> rows[2];
  int index[2] = {-1, -1};
  void Init(size_t n) { rows[0].resize(n), rows[1].resize(n); }
  // The row for source row `sy`, computing it into the slot that does not hold `keep`.
  template <class F>
  const T* Get(int sy, int keep, F&& compute) {
    for (int k = 0; k < 2; ++k)
      if (index[k] == sy) return rows[k].data();
    const int slot = index[0] == keep ? 1 : 0;
    compute(sy, rows[slot].data());
    index[slot] = sy;
    return rows[slot].data();
  }
};

}  // namespace

void DrawScaled(const Pixels& src, Pixels& dst, double X, double Y, double W, double H, bool nearest) {
  if (src.Empty() || dst.Empty() || !(W > 0) || !(H > 0) || !std::isfinite(X) || !std::isfinite(Y) ||
      !std::isfinite(W) || !std::isfinite(H))
    return;
  // Destination pixels whose centres lie inside the rectangle, within the target.
  auto first = [](double origin) { return std::ceil(origin - 0.5); };
  const int x0 = (int)std::clamp(first(X), 0.0, (double)dst.width);
  const int x1 = (int)std::clamp(first(X + W), 0.0, (double)dst.width);
  const int y0 = (int)std::clamp(first(Y), 0.0, (double)dst.height);
  const int y1 = (int)std::clamp(first(Y + H), 0.0, (double)dst.height);
  if (x0 >= x1 || y0 >= y1) return;
  const int cols = x1 - x0, rowsOut = y1 - y0;

  std::vector<Tap> across, down;
  BuildTaps(across, x0, cols, X, W, src.width, nearest);
  BuildTaps(down, y0, rowsOut, Y, H, src.height, nearest);

  if (src.channels == 3) {
    std::vector<AcrossTap> taps;
    BuildAcross(across, taps);
    RowCache<int32_t> cache;
    cache.Init((size_t)cols * 4);
    auto compute = [&](int sy, int32_t* out) { Across3(src.Row(sy), taps.data(), cols, out); };
    for (int k = 0; k < rowsOut; ++k) {
      const Tap& t = down[(size_t)k];
      const int32_t* h0 = cache.Get(t.i0, t.w ? t.i1 : -1, compute);
      const int32_t* h1 = t.w ? cache.Get(t.i1, t.i0, compute) : h0;
      Down3(h0, h1, t.w, cols, dst.Row(y0 + k) + (size_t)x0 * (size_t)dst.channels, dst.channels);
    }
  } else {
    RowCache<float> cache;
    cache.Init((size_t)cols * 4);
    auto compute = [&](int sy, float* out) { Across4(src.Row(sy), across.data(), cols, out); };
    for (int k = 0; k < rowsOut; ++k) {
      const Tap& t = down[(size_t)k];
      const float* h0 = cache.Get(t.i0, t.w ? t.i1 : -1, compute);
      const float* h1 = t.w ? cache.Get(t.i1, t.i0, compute) : h0;
      Down4(h0, h1, t.w, cols, dst.Row(y0 + k) + (size_t)x0 * (size_t)dst.channels, dst.channels);
    }
  }
}

}  // namespace orv::imaging

using namespace orv::imaging;

namespace Gdiplus {

Graphics::Graphics(Image* image) : target_(image), mode_(InterpolationModeBilinear), lastStatus_(Ok) {
  CountGraphics(1);
  if (!image) {
    lastStatus_ = InvalidParameter;
    return;
  }
  ImageCore& core = *image->core_;
  if (!core.Valid()) {
    lastStatus_ = core.invalid != Ok ? core.invalid : InvalidParameter;
    return;
  }
  // Drawing needs the target's own pixels in full.
  lastStatus_ = EnsurePixels(core, 8);
}

Graphics* Graphics::FromImage(Image* image) { return new (std::nothrow) Graphics(image); }

Graphics::~Graphics() { CountGraphics(-1); }

Status Graphics::SetInterpolationMode(InterpolationMode mode) {
  if (mode < InterpolationModeDefault || mode > InterpolationModeHighQualityBicubic) return SetStatus(InvalidParameter);
  mode_ = mode;
  return Ok;
}

InterpolationMode Graphics::GetInterpolationMode() const { return mode_; }

Status Graphics::GetLastStatus() const {
  const Status status = lastStatus_;
  lastStatus_ = Ok;
  return status;
}

Status Graphics::Draw(Image* image, double x, double y, double width, double height) {
  if (!target_ || !image) return SetStatus(InvalidParameter);
  ImageCore& dst = *target_->core_;
  if (!dst.Valid()) return SetStatus(dst.invalid != Ok ? dst.invalid : InvalidParameter);
  Status status = EnsurePixels(dst, 8);
  if (status != Ok) return SetStatus(status);
  ImageCore& src = *image->core_;
  if (!src.Valid()) return SetStatus(src.invalid != Ok ? src.invalid : InvalidParameter);
  if (!(width > 0) || !(height > 0)) return Ok;  // nothing to cover

  // A JPEG drawn small decodes at the smallest DCT scale that stays at least twice the size drawn.
  int scale = 8;
  if (src.codec == Codec::Jpeg) {
    const double w = std::min(std::ceil(width), 1e9), h = std::min(std::ceil(height), 1e9);
    scale = ChooseDctScale(src.width, src.height, (int)w, (int)h);
  }
  status = EnsurePixels(src, scale);
  if (status != Ok) {
    // No empty picture may pass for a drawn one: the target now refuses to be saved or copied.
    dst.drawFailure = status;
    return SetStatus(status);
  }
  const bool nearest = mode_ == InterpolationModeNearestNeighbor;
  if (&src == &dst) {
    Pixels copy;
    if (!CopyRect(src.pixels, 0, 0, src.pixels.width, src.pixels.height, src.pixels.channels, copy))
      return SetStatus(OutOfMemory);
    DrawScaled(copy, dst.pixels, x, y, width, height, nearest);
  } else {
    DrawScaled(src.pixels, dst.pixels, x, y, width, height, nearest);
  }
  return Ok;
}

Status Graphics::DrawImage(Image* image, const Rect& rect) {
  return Draw(image, rect.X, rect.Y, rect.Width, rect.Height);
}
Status Graphics::DrawImage(Image* image, INT x, INT y, INT width, INT height) { return Draw(image, x, y, width, height); }
Status Graphics::DrawImage(Image* image, const RectF& rect) {
  return Draw(image, rect.X, rect.Y, rect.Width, rect.Height);
}
Status Graphics::DrawImage(Image* image, REAL x, REAL y, REAL width, REAL height) {
  return Draw(image, x, y, width, height);
}
Status Graphics::DrawImage(Image* image, INT x, INT y) {
  if (!image) return SetStatus(InvalidParameter);
  return Draw(image, x, y, image->GetWidth(), image->GetHeight());
}

Status Graphics::Clear(const Color& color) {
  if (!target_) return SetStatus(InvalidParameter);
  ImageCore& dst = *target_->core_;
  if (!dst.Valid()) return SetStatus(dst.invalid != Ok ? dst.invalid : InvalidParameter);
  const Status status = EnsurePixels(dst, 8);
  if (status != Ok) return SetStatus(status);
  Pixels& px = dst.pixels;
  const uint8_t value[4] = {color.GetB(), color.GetG(), color.GetR(), color.GetA()};
  uint8_t pixel[4];
  std::memcpy(pixel, value, 4);
  if (px.channels == 3 && value[3] != 255)  // a 24-bit target shows the colour over black
    for (int c = 0; c < 3; ++c) pixel[c] = (uint8_t)((value[c] * value[3] + 127) / 255);
  for (int y = 0; y < px.height; ++y) {
    uint8_t* row = px.Row(y);
    for (int x = 0; x < px.width; ++x) std::memcpy(row + (size_t)x * (size_t)px.channels, pixel, (size_t)px.channels);
  }
  return Ok;
}

}  // namespace Gdiplus
