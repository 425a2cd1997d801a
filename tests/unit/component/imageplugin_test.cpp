// The image plug-in OrvThumbnailImage through COM, over pictures made here (JPEGs with an EXIF
// block written by hand in both byte orders, a TIFF and a BMP written by hand): the contract's
// answers, the flags and "URI" rules, the draft passed through byte for byte or turned, the full
// set turned upright by the orientation exactly once, files that are no pictures, and the trace
// lines of the two inner operations.
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvGdiPlus.h"
#include "OrvImageProcessor.h"
#include "OrvItems.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekBuf.h"
#include "VekException.h"
#include "test/OrvComTest.h"
#include "test/OrvEventLogTest.h"

namespace {

using namespace Gdiplus;
using Bytes = std::vector<uint8_t>;

// Put on each item by MediaItem; the draft test expects to read it back from the result.
const wchar_t* const kItemGuid = L"{1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9}";
// The HRESULT the tests expect from the plug-in's failures. It does not tell them apart; the
// specific code travels in the thread's error information, which FailedWithCode reads.
const HRESULT kComponentError = (HRESULT)0x80045D53;

struct Size {
  UINT width, height;
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};
// Lets a failed comparison print as 192x256 instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// ---------------------------------------------------------------- fixtures

// Quadrant colours: 0 red (top left), 1 green (top right), 2 blue (bottom left), 3 white.
const uint8_t kQuadrant[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
// The right half adds 1 and the lower half adds 2. In a 400 x 300 picture the pixel (250, 200)
// gives 1 + 2 = 3, white.
int QuadrantOf(int x, int y, int w, int h) { return (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0); }

// JPEG does not keep colours exactly, so a pixel counts as the quadrant colour with the smallest
// sum of channel differences. (250, 8, 5) is 5 + 8 + 5 = 18 away from red and far from the rest,
// so it gives 0. The starting distance is above the largest possible sum, 765.
int Nearest(const Color& c) {
  int best = 0, bestDistance = 1 << 30;
  for (int i = 0; i < 4; ++i) {
    const int d = std::abs(c.GetR() - kQuadrant[i][0]) + std::abs(c.GetG() - kQuadrant[i][1]) +
                  std::abs(c.GetB() - kQuadrant[i][2]);
    if (d < bestDistance) bestDistance = d, best = i;
  }
  return best;
}

// A JPEG of w x h quadrants, written by the imaging library's encoder.
Bytes QuadrantJpeg(int w, int h, const CLSID& jpeg) {
  Bitmap bitmap(w, h, PixelFormat24bppRGB);
  BitmapData data{};
  Rect all(0, 0, w, h);
  EXPECT_EQ(bitmap.LockBits(&all, ImageLockModeWrite, PixelFormat24bppRGB, &data), Ok);
  for (int y = 0; y < h; ++y) {
    // Rows are found through the stride, which may include padding, so the offset is not simply 3
    // * w * y.
    BYTE* row = static_cast<BYTE*>(data.Scan0) + (ptrdiff_t)y * data.Stride;
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = kQuadrant[QuadrantOf(x, y, w, h)];
      // PixelFormat24bppRGB stores each pixel as blue, green, red, hence the reversed indices.
      row[3 * x] = c[2], row[3 * x + 1] = c[1], row[3 * x + 2] = c[0];
    }
  }
  // The pixels must be handed back to the bitmap before the encoder below reads it.
  bitmap.UnlockBits(&data);
  // Passed on by address, so it has to stay alive until the encoder has returned.
  ULONG quality = 90;
  CVekBufSafeArray out;
  EXPECT_EQ(COrvImageProcessor::SaveImageToSafeArray(&bitmap, jpeg, COrvImageProcessor::LongParameter(EncoderQuality, &quality),
                                                     &out),
            Ok);
  Bytes bytes((size_t)out.GetSize());
  // The buffer is read only while locked; the holder unlocks it on return.
  CVekLockHolder hold(out);
  std::memcpy(bytes.data(), out.GetBuf(), bytes.size());
  return bytes;
}

// TIFF-structure writer in either byte order.
class TiffWriter {
 public:
  explicit TiffWriter(bool bigEndian) : big_(bigEndian) {}
  // Writes the low 16 bits of v and drops the rest.
  void U16(Bytes& b, uint32_t v) const {
    if (big_) b.push_back((uint8_t)(v >> 8)), b.push_back((uint8_t)v);
    else b.push_back((uint8_t)v), b.push_back((uint8_t)(v >> 8));
  }
  // The two halves follow the byte order as well: 8 is written 08 00 00 00 in little-endian and 00
  // 00 00 08 in big-endian.
  void U32(Bytes& b, uint32_t v) const {
    if (big_) U16(b, v >> 16), U16(b, v & 0xFFFF);
    else U16(b, v & 0xFFFF), U16(b, v >> 16);
  }
  // One 12-byte entry; a SHORT value sits in the first two bytes of the value field.
  void Entry(Bytes& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) const {
    U16(b, tag), U16(b, type), U32(b, count);
    // The padding must follow the value. Orientation 6 in big-endian is 00 06 00 00; written as
    // one 32-bit number it would be 00 00 00 06, and a reader taking the first two bytes would see
    // 0.
    if (type == 3 && count == 1) U16(b, value), U16(b, 0);
    else U32(b, value);
  }
  // Byte order mark, the number 42 and the offset of the first directory, which starts right
  // behind these 8 bytes.
  void Header(Bytes& b) const {
    b.push_back(big_ ? 'M' : 'I'), b.push_back(big_ ? 'M' : 'I');
    U16(b, 42), U32(b, 8);
  }

 private:
  bool big_;
};

// The JPEG with an EXIF APP1 block right after its SOI: IFD0 with the orientation (none for 0)
// and the Exif IFD pointer, an empty Exif IFD, and, with a thumbnail, IFD1 pointing at it.
Bytes WithExif(const Bytes& jpeg, int orientation, const Bytes* thumbnail, bool bigEndian = false) {
  const TiffWriter t(bigEndian);
  Bytes tiff;
  t.Header(tiff);
  // The directory's entry count, which also moves every offset below; it must match the entries
  // actually written.
  const uint16_t ifd0Count = orientation ? 2 : 1;
  // Offsets count from the TIFF header, not from the start of the file. With an orientation the
  // Exif IFD is at 8 + 2 + 24 + 4 = 38, IFD1 at 44 and the thumbnail at 44 + 2 + 36 + 4 = 86;
  // without one they are 26, 32 and 74.
  const uint32_t exifIfd = 8 + 2 + 12u * ifd0Count + 4;
  const uint32_t ifd1 = exifIfd + 6;
  const uint32_t thumbOffset = ifd1 + 2 + 3 * 12 + 4;
  t.U16(tiff, ifd0Count);
  // Entries of a directory are written in ascending tag order, as TIFF requires; keep this when
  // adding one.
  if (orientation) t.Entry(tiff, 0x0112, 3, 1, (uint32_t)orientation);
  t.Entry(tiff, 0x8769, 4, 1, exifIfd);
  // The link to the next directory; 0 ends the chain, so a reader finds no thumbnail.
  t.U32(tiff, thumbnail ? ifd1 : 0);
  // No entries and no next directory: 2 + 4 bytes, the 6 added to reach ifd1.
  t.U16(tiff, 0), t.U32(tiff, 0);  // the Exif IFD
  if (thumbnail) {
    t.U16(tiff, 3);
    t.Entry(tiff, 0x0103, 3, 1, 6);
    t.Entry(tiff, 0x0201, 4, 1, thumbOffset);
    t.Entry(tiff, 0x0202, 4, 1, (uint32_t)thumbnail->size());
    t.U32(tiff, 0);
    tiff.insert(tiff.end(), thumbnail->begin(), thumbnail->end());
  }
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  // The segment length includes its own two bytes but not the FF E1 marker. It is stored in 16
  // bits, so header and thumbnail together must stay within 65535 bytes.
  const size_t length = app1.size() - 2;
  // JPEG lengths are big-endian, whatever byte order the TIFF part uses.
  app1[2] = (uint8_t)(length >> 8), app1[3] = (uint8_t)length;
  // The first two bytes are the SOI marker; the new block goes between it and the rest of the
  // picture.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// An uncompressed RGB TIFF of quadrants with the orientation tag, little-endian.
Bytes QuadrantTiff(uint32_t w, uint32_t h, int orientation) {
  const TiffWriter t(false);
  Bytes b;
  t.Header(b);
  // The directory has 11 entries, so the bit depths start at 8 + 2 + 132 + 4 = 146 and the pixels
  // at 152. An added entry changes the 11 here and in the count below.
  const uint32_t bitsOffset = 8 + 2 + 11 * 12 + 4, dataOffset = bitsOffset + 6;
  t.U16(b, 11);
  t.Entry(b, 256, 4, 1, w);
  t.Entry(b, 257, 4, 1, h);
  // Three SHORT values take 6 bytes and do not fit the 4-byte value field, so the entry holds
  // their offset instead.
  t.Entry(b, 258, 3, 3, bitsOffset);
  t.Entry(b, 259, 3, 1, 1);
  t.Entry(b, 262, 3, 1, 2);
  t.Entry(b, 273, 4, 1, dataOffset);
  t.Entry(b, 274, 3, 1, (uint32_t)orientation);
  t.Entry(b, 277, 3, 1, 3);
  t.Entry(b, 278, 4, 1, h);
  t.Entry(b, 279, 4, 1, w * h * 3);
  t.Entry(b, 284, 3, 1, 1);
  t.U32(b, 0);
  t.U16(b, 8), t.U16(b, 8), t.U16(b, 8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = kQuadrant[QuadrantOf((int)x, (int)y, (int)w, (int)h)];
      // Red, green, blue, unlike the BMP. The quadrants are stored as drawn, and only the tag asks
      // for a turn, so a turn shows up in the sampled colours.
      b.insert(b.end(), c, c + 3);
    }
  return b;
}

// A 24-bit bottom-up BMP of quadrants.
Bytes QuadrantBmp(int w, int h) {
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and a stride of 16, 300
  // pixels take exactly 900.
  const int stride = (w * 3 + 3) & ~3;
  // 54 is the 14-byte file header plus the 40-byte info header; the pixels follow directly.
  const uint32_t size = 54 + (uint32_t)(stride * h);
  Bytes b;
  const TiffWriter le(false);
  b.push_back('B'), b.push_back('M');
  le.U32(b, size), le.U32(b, 0), le.U32(b, 54);
  le.U32(b, 40), le.U32(b, (uint32_t)w), le.U32(b, (uint32_t)h);
  le.U16(b, 1), le.U16(b, 24), le.U32(b, 0), le.U32(b, (uint32_t)(stride * h));
  le.U32(b, 2835), le.U32(b, 2835), le.U32(b, 0), le.U32(b, 0);
  // A positive height means bottom-up, so the last row is written first.
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = kQuadrant[QuadrantOf(x, y, w, h)];
      b.push_back(c[2]), b.push_back(c[1]), b.push_back(c[0]);
    }
    for (int p = w * 3; p < stride; ++p) b.push_back(0);
  }
  return b;
}

// ---------------------------------------------------------------- the fixture

class ImagePluginTest : public orvtest::IsolatedTest {
 protected:
  // The order matters: COM before the modules and objects, GDI+ before the encoder lookup, both
  // before the plug-in. GetEncoderClsid reports a missing encoder with a negative number.
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_COMPONENT_MODULE).c_str()), S_OK);
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    ASSERT_GE(COrvImageProcessor::GetEncoderClsid(L"image/jpeg", &jpeg_), 0);
    ASSERT_EQ(plugin_.CreateInstance(CLSID_OrvThumbnailImage), S_OK);
  }
  void TearDown() override {
    // The plug-in is released while GDI+ and COM are still up.
    plugin_ = nullptr;
    GdiplusShutdown(token_);
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // The bytes as a file of the per-test folder; its path in Windows form.
  std::wstring File(const std::string& name, const Bytes& bytes) {
    // Closed and so flushed when the function returns, before the plug-in opens the file. Path is
    // the form for the standard library, WinPath the one for the item's "URI".
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return WinPath(name);
  }

  // A VT_EMPTY uri leaves the property out, while L"" sets an empty one. The type is image/jpeg
  // even for the TIFF and BMP files, so the plug-in has to go by the content.
  static IOrvItemPtr MediaItem(const _variant_t& uri) {
    IOrvItemPtr item;
    EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
    item->PutGUID(kItemGuid);
    item->GetProperties()->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(L"image/jpeg"));
    if (uri.vt != VT_EMPTY) item->GetProperties()->SetValue(L"URI", ORV_NS_METADATA, uri);
    return item;
  }

  // Generate's answer: the HRESULT and the enumeration's items (none for a NULL enumeration).
  struct Answer {
    HRESULT hr = E_FAIL;
    // Tells a null enumeration from an empty one, which items alone cannot do: no draft gives
    // null, a full set of an unreadable file gives an empty one.
    bool haveEnum = false;
    std::vector<IOrvItemPtr> items;
  };
  Answer Generate(IOrvItem* item, const _variant_t& flags) {
    Answer a;
    // With a non-null start value, a call that fails without clearing its output shows up as
    // haveEnum.
    IOrvEnum* out = reinterpret_cast<IOrvEnum*>(0x1);  // must be overwritten
    a.hr = plugin_->raw_Generate(item, flags, &out);
    a.haveEnum = out != nullptr;
    // The made-up start value must not be dereferenced, so items are read only from a pointer the
    // plug-in has set.
    if (out && out != reinterpret_cast<IOrvEnum*>(0x1)) {
      for (LONG i = 0; i < out->GetCount(); ++i) a.items.push_back(IOrvItemPtr(out->Item((int32_t)i)));
      out->Release();
    }
    return a;
  }
  Answer Generate(const std::wstring& path, LONG flags) { return Generate(MediaItem(_variant_t(path.c_str())), _variant_t((int32_t)flags)); }

  // The tests rely on a missing property coming back as VT_EMPTY, for instance to see that a full
  // thumbnail has no draft flag.
  static _variant_t Value(const IOrvItemPtr& item, const wchar_t* name) {
    return item->GetProperties()->GetValue(name, THUMBNAIL_NS);
  }
  // The size written in the properties, as against JpegSize, which decodes the data. For a turned
  // picture they differ: 160 x 120 declared, 120 x 160 encoded.
  static Size Declared(const IOrvItemPtr& item) {
    return {Value(item, THUMBNAIL_PROPERTY_WIDTH).uintVal, Value(item, THUMBNAIL_PROPERTY_HEIGHT).uintVal};
  }
  static Bytes Data(const IOrvItemPtr& item) {
    _variant_t v = Value(item, THUMBNAIL_PROPERTY_DATA);
    CVekBufSafeArray buffer(v);
    Bytes bytes((size_t)buffer.GetSize());
    CVekLockHolder hold(buffer);
    if (!bytes.empty()) std::memcpy(bytes.data(), buffer.GetBuf(), bytes.size());
    return bytes;
  }
  static std::unique_ptr<Bitmap> Jpeg(const IOrvItemPtr& item) {
    const Bytes bytes = Data(item);
    CVekBufHGlobal block;
    block.Copy(bytes.data(), (int32_t)bytes.size());
    CComPtr<IStream> stream = block.DetachStream();
    // FALSE turns off embedded colour management, so the colours are read as stored.
    return std::make_unique<Bitmap>(stream.p, FALSE);
  }
  static Size JpegSize(const IOrvItemPtr& item) {
    auto b = Jpeg(item);
    return {b->GetWidth(), b->GetHeight()};
  }
  // The quadrant colours of the item's JPEG: top left, top right, bottom left, bottom right.
  static std::vector<int> Quadrants(const IOrvItemPtr& item) {
    // Samples the centre of each quadrant, well away from the borders where JPEG blends colours.
    // For 192 x 256 these are (48, 64), (144, 64), (48, 192) and (144, 192).
    auto b = Jpeg(item);
    const int w = (int)b->GetWidth(), h = (int)b->GetHeight();
    std::vector<int> q;
    for (const auto& [x, y] : {std::pair{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}}) {
      Color c;
      EXPECT_EQ(b->GetPixel(x, y, &c), Ok);
      q.push_back(Nearest(c));
    }
    return q;
  }
  // The error's codes, read from the thread's error information.
  static bool FailedWithCode(HRESULT hr, int32_t code) {
    if (hr != kComponentError) return false;
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so this works once per
    // failure and before another COM call replaces the object.
    if (GetErrorInfo(0, &info) != S_OK || !info) return false;
    // The last argument false lets _com_error take over the reference from GetErrorInfo, so info
    // is not released here.
    const CVekException e(_com_error(hr, info, false));
    return e.HasErrorCode(code);
  }

  ULONG_PTR token_ = 0;
  CLSID jpeg_ = GUID_NULL;
  IOrvThumbnailPtr plugin_;
};

// ---------------------------------------------------------------- the contract

TEST_F(ImagePluginTest, AnswersTheContract) {
  const struct {
    LONG capability;
    VARIANT_BOOL has;
  } cases[] = {{1, VARIANT_TRUE}, {2, VARIANT_FALSE}, {0, VARIANT_FALSE}, {3, VARIANT_FALSE}, {-1, VARIANT_FALSE}};
  for (const auto& c : cases) {
    // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so an answer left unwritten would be noticed.
    VARIANT_BOOL has = 7;
    EXPECT_EQ(plugin_->raw_QueryCapability(c.capability, &has), S_OK);
    EXPECT_EQ(has, c.has) << c.capability;
  }
  IOrvProperties* required = reinterpret_cast<IOrvProperties*>(0x1);
  // Success with a null collection: this plug-in asks for no properties of its own.
  EXPECT_EQ(plugin_->get_RequiredProperties(&required), S_OK);
  EXPECT_EQ(required, nullptr);

  ISupportErrorInfoPtr support(plugin_);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IOrvThumbnail), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IOrvThumbnailFactory), S_FALSE);
}

TEST_F(ImagePluginTest, TheFlagsChooseTheDraftOrTheSet) {
  const Bytes thumbnail = QuadrantJpeg(160, 120, jpeg_);
  const std::wstring path = File("photo.jpg", WithExif(QuadrantJpeg(400, 300, jpeg_), 1, &thumbnail));
  const IOrvItemPtr item = MediaItem(_variant_t(path.c_str()));

  // VT_ERROR with DISP_E_PARAMNOTFOUND is how COM passes an optional argument that was left out;
  // here it selects the full set.
  _variant_t missing;
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  auto i8 = [](int64_t v) { return _variant_t(v); };
  // The lowest bit alone decides: 1, 3 and 0x100000001 have it set and give the single draft, 0
  // and 2 do not and give the three thumbnails. Integers of other widths are taken too.
  const struct {
    _variant_t flags;
    size_t count;
    bool draft;
  } good[] = {{missing, 3, false},     {_variant_t((int32_t)0), 3, false}, {_variant_t((int32_t)1), 1, true},
              {_variant_t((int32_t)3), 1, true}, {_variant_t((int32_t)2), 3, false}, {i8(0x100000001ll), 1, true},
              {_variant_t((BYTE)1), 1, true}};
  for (const auto& c : good) {
    const Answer a = Generate(item, c.flags);
    ASSERT_EQ(a.hr, S_OK) << c.flags.vt;
    ASSERT_EQ(a.items.size(), c.count) << c.flags.vt;
    EXPECT_EQ(Value(a.items[0], THUMBNAIL_PROPERTY_DRAFT).vt, c.draft ? VT_BOOL : VT_EMPTY);
  }

  _variant_t yes;
  yes.vt = VT_BOOL;
  yes.boolVal = VARIANT_TRUE;
  int32_t one = 1;
  _variant_t byRef;
  byRef.vt = VT_I4 | VT_BYREF;
  byRef.plVal = &one;
  // Each of these is refused with code 1010, even those that could be converted to a number, such
  // as the text "1" or the 1.0. An empty VARIANT is not the same as a missing argument either.
  for (const _variant_t& bad : {yes, _variant_t(), _variant_t(L"1"), _variant_t(1.0), byRef}) {
    const Answer a = Generate(item, bad);
    EXPECT_TRUE(FailedWithCode(a.hr, 1010)) << bad.vt;
    EXPECT_FALSE(a.haveEnum);
  }
  byRef.vt = VT_EMPTY;  // the value is the test's, not the VARIANT's
}

TEST_F(ImagePluginTest, AnItemWithoutAPathFails) {
  // An empty "URI", and none at all (read as VT_EMPTY, an empty text).
  for (const _variant_t& uri : {_variant_t(L""), _variant_t()}) {
    const Answer a = Generate(MediaItem(uri), _variant_t((int32_t)0));
    EXPECT_TRUE(FailedWithCode(a.hr, 1010));
    EXPECT_FALSE(a.haveEnum);
  }
  // A "URI" that has no text form fails with that conversion's error.
  IOrvItemPtr holder = MediaItem(_variant_t());
  // Only the general error is checked here, as the specific code comes from the failed conversion
  // and not from the path check.
  const Answer object = Generate(MediaItem(_variant_t(static_cast<IUnknown*>(holder.GetInterfacePtr()))), _variant_t((int32_t)0));
  EXPECT_EQ(object.hr, kComponentError);
  EXPECT_FALSE(object.haveEnum);
  // No item, or an object that is no item.
  EXPECT_EQ(Generate(nullptr, _variant_t((int32_t)0)).hr, kComponentError);
  IOrvEnumPtr notAnItem;
  ASSERT_EQ(notAnItem.CreateInstance(CLSID_OrvEnum), S_OK);
  // The cast keeps the call valid, since every COM interface starts with the IUnknown methods: the
  // object can be asked for IOrvItem and refuses.
  EXPECT_EQ(Generate(reinterpret_cast<IOrvItem*>(notAnItem.GetInterfacePtr()), _variant_t((int32_t)0)).hr, kComponentError);
  // A null output pointer is reported as an ordinary component error.
  EXPECT_EQ(plugin_->raw_Generate(MediaItem(_variant_t(L"x")), _variant_t((int32_t)0), nullptr), kComponentError);
}

// ---------------------------------------------------------------- the draft

TEST_F(ImagePluginTest, AnUprightDraftIsTheEmbeddedJpegByteForByte) {
  const Bytes thumbnail = QuadrantJpeg(160, 120, jpeg_);
  // Both byte orders must give the same answer, so the draft depends on the reader following the
  // byte order mark.
  for (bool bigEndian : {false, true}) {
    const std::wstring path = File(bigEndian ? "mm.jpg" : "ii.jpg", WithExif(QuadrantJpeg(400, 300, jpeg_), 1, &thumbnail, bigEndian));
    const Answer a = Generate(path, 1);
    ASSERT_EQ(a.hr, S_OK);
    ASSERT_EQ(a.items.size(), 1u);
    const IOrvItemPtr& draft = a.items[0];
    EXPECT_EQ(Data(draft), thumbnail);
    EXPECT_EQ(Value(draft, THUMBNAIL_PROPERTY_SIZE).llVal, (LONGLONG)thumbnail.size());
    EXPECT_EQ(Declared(draft), Size({160, 120}));
    const _variant_t flag = Value(draft, THUMBNAIL_PROPERTY_DRAFT);
    EXPECT_EQ(flag.vt, VT_BOOL);
    EXPECT_EQ(flag.boolVal, VARIANT_TRUE);
    EXPECT_EQ(std::wstring(Value(draft, THUMBNAIL_PROPERTY_ITEMGUID).bstrVal), kItemGuid);
    EXPECT_EQ(std::wstring(Value(draft, THUMBNAIL_PROPERTY_FORMAT).bstrVal), L"image/jpeg");
    EXPECT_EQ(std::wstring(Value(draft, THUMBNAIL_PROPERTY_SOURCE).bstrVal), L"OrvPlatform");
    // Only the type is checked, because the date depends on the run.
    EXPECT_EQ(Value(draft, THUMBNAIL_PROPERTY_LASTMODIFIEDDATE).vt, VT_DATE);
    // The nine are item GUID, format, source, date, width, height, data, size and draft flag.
    // Thumbnails of the full set lack the last one and have eight.
    EXPECT_EQ(draft->GetProperties()->GetCount(), 9);
  }
}

// Orientation 6 (3 counter-clockwise turns) on a 4000 x 3000 photo drawn at a tenth of the size.
TEST_F(ImagePluginTest, ATurnedPhotoGivesATurnedDraftAndTurnedThumbnails) {
  const Bytes thumbnail = QuadrantJpeg(160, 120, jpeg_);
  const std::wstring path = File("turned.jpg", WithExif(QuadrantJpeg(400, 300, jpeg_), 6, &thumbnail));

  const Answer draft = Generate(path, 1);
  ASSERT_EQ(draft.hr, S_OK);
  ASSERT_EQ(draft.items.size(), 1u);
  // The declared size stays that of the embedded picture before the turn; the encoded JPEG has the
  // sides swapped.
  EXPECT_EQ(Declared(draft.items[0]), Size({160, 120}));
  EXPECT_EQ(JpegSize(draft.items[0]), Size({120, 160}));
  // The stored picture reads 0 1 over 2 3. A quarter turn clockwise brings the bottom left (2) to
  // the top left and the top left (0) to the top right, giving 2 0 over 3 1.
  EXPECT_EQ(Quadrants(draft.items[0]), (std::vector<int>{2, 0, 3, 1}));  // turned clockwise upright
  EXPECT_EQ(Value(draft.items[0], THUMBNAIL_PROPERTY_DRAFT).boolVal, VARIANT_TRUE);

  const Answer full = Generate(path, 0);
  ASSERT_EQ(full.hr, S_OK);
  ASSERT_EQ(full.items.size(), 3u);
  // The longer side is scaled to 256, 128 and 64: 400 x 300 times 0.64 is 256 x 192. The encoded
  // sizes below have the sides swapped by the turn.
  const Size declared[] = {{256, 192}, {128, 96}, {64, 48}};
  const Size encoded[] = {{192, 256}, {96, 128}, {48, 64}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Declared(full.items[i]), declared[i]);
    EXPECT_EQ(JpegSize(full.items[i]), encoded[i]);
    EXPECT_EQ(Quadrants(full.items[i]), (std::vector<int>{2, 0, 3, 1}));
    EXPECT_EQ(Value(full.items[i], THUMBNAIL_PROPERTY_DRAFT).vt, VT_EMPTY);
    EXPECT_EQ(full.items[i]->GetProperties()->GetCount(), 8);
  }
}

TEST_F(ImagePluginTest, OrientationsTurnAsTheTableSays) {
  // Only 3, 6 and 8 turn the picture: half a turn, a quarter clockwise and a quarter
  // counter-clockwise. The values 2, 5 and 7 leave it as stored, and 0 makes WithExif write no
  // orientation at all.
  const struct {
    int orientation;
    std::vector<int> quadrants;
    Size encoded;
  } cases[] = {{1, {0, 1, 2, 3}, {256, 192}}, {3, {3, 2, 1, 0}, {256, 192}}, {6, {2, 0, 3, 1}, {192, 256}},
               {8, {1, 3, 0, 2}, {192, 256}}, {2, {0, 1, 2, 3}, {256, 192}}, {5, {0, 1, 2, 3}, {256, 192}},
               {7, {0, 1, 2, 3}, {256, 192}}, {0, {0, 1, 2, 3}, {256, 192}}};
  for (const auto& c : cases) {
    const std::wstring path =
        File("o" + std::to_string(c.orientation) + ".jpg", WithExif(QuadrantJpeg(400, 300, jpeg_), c.orientation, nullptr));
    const Answer a = Generate(path, 0);
    ASSERT_EQ(a.hr, S_OK);
    ASSERT_EQ(a.items.size(), 3u);
    EXPECT_EQ(Declared(a.items[0]), Size({256, 192})) << c.orientation;
    EXPECT_EQ(JpegSize(a.items[0]), c.encoded) << c.orientation;
    EXPECT_EQ(Quadrants(a.items[0]), c.quadrants) << c.orientation;
  }
}

// The TIFF's orientation 3 is read, never applied on load, and turned here exactly once.
TEST_F(ImagePluginTest, ATiffWithOrientationThreeIsTurnedOnce) {
  const std::wstring path = File("turned.tif", QuadrantTiff(200, 150, 3));
  const Answer a = Generate(path, 0);
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(a.items.size(), 3u);
  // Half a turn made twice would restore 0 1 2 3, so this order proves that the turn was made
  // once.
  for (const IOrvItemPtr& item : a.items) EXPECT_EQ(Quadrants(item), (std::vector<int>{3, 2, 1, 0}));
  // 200 x 150 is enlarged by 1.28 to 256 x 192; thumbnails are not limited to the picture's own
  // size.
  EXPECT_EQ(Declared(a.items[0]), Size({256, 192}));
  EXPECT_EQ(JpegSize(a.items[0]), Size({256, 192}));
  // A TIFF has no EXIF block: no draft.
  const Answer draft = Generate(path, 1);
  EXPECT_EQ(draft.hr, S_OK);
  EXPECT_FALSE(draft.haveEnum);
}

TEST_F(ImagePluginTest, APictureWithoutExifHasNoDraftAndUprightThumbnails) {
  for (const auto& [name, bytes] : {std::pair<std::string, Bytes>{"plain.bmp", QuadrantBmp(300, 400)},
                                    {"plain.jpg", QuadrantJpeg(300, 400, jpeg_)}}) {
    const std::wstring path = File(name, bytes);
    const Answer draft = Generate(path, 1);
    EXPECT_EQ(draft.hr, S_OK) << name;
    EXPECT_FALSE(draft.haveEnum) << name;
    const Answer full = Generate(path, 0);
    ASSERT_EQ(full.hr, S_OK) << name;
    ASSERT_EQ(full.items.size(), 3u) << name;
    // In a portrait picture the height is the longer side: 300 x 400 times 0.64 is 192 x 256.
    EXPECT_EQ(Declared(full.items[0]), Size({192, 256}));
    EXPECT_EQ(Quadrants(full.items[0]), (std::vector<int>{0, 1, 2, 3})) << name;
  }
  // An EXIF block without a thumbnail gives no draft either.
  const Answer none = Generate(File("nothumb.jpg", WithExif(QuadrantJpeg(64, 48, jpeg_), 6, nullptr)), 1);
  EXPECT_EQ(none.hr, S_OK);
  EXPECT_FALSE(none.haveEnum);
}

TEST_F(ImagePluginTest, FilesThatAreNoPicturesGiveNothing) {
  const std::string text = "not a picture, only named like one\n";
  // A text, an empty file, a JPEG whose EXIF segment claims 64 bytes but breaks off after the TIFF
  // mark, and a path where no file was written.
  const std::vector<std::wstring> paths = {
      File("text.jpg", Bytes(text.begin(), text.end())), File("empty.jpg", Bytes()),
      File("truncated.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0}),
      WinPath("missing.jpg")};
  for (const std::wstring& path : paths) {
    const Answer full = Generate(path, 0);
    EXPECT_EQ(full.hr, S_OK);
    EXPECT_TRUE(full.haveEnum);  // an empty enumeration
    EXPECT_TRUE(full.items.empty());
    const Answer draft = Generate(path, 1);
    EXPECT_EQ(draft.hr, S_OK);
    EXPECT_FALSE(draft.haveEnum);
  }
}

// An embedded thumbnail that does not decode but needs no turn is delivered as stored, 0 x 0; one
// that needs a turn gives no draft.
TEST_F(ImagePluginTest, AnUndecodableEmbeddedThumbnail) {
  // A JPEG start marker directly followed by the end marker and eight stray bytes: it looks like a
  // JPEG at its first bytes but holds no image.
  const Bytes junk = {0xFF, 0xD8, 0xFF, 0xD9, 1, 2, 3, 4, 5, 6, 7, 8};
  const Answer upright = Generate(File("junk1.jpg", WithExif(QuadrantJpeg(64, 48, jpeg_), 1, &junk)), 1);
  ASSERT_EQ(upright.hr, S_OK);
  ASSERT_EQ(upright.items.size(), 1u);
  EXPECT_EQ(Data(upright.items[0]), junk);
  EXPECT_EQ(Declared(upright.items[0]), Size({0, 0}));

  // Turning requires decoding, so the same bytes that were passed through above cannot give a
  // draft here.
  const Answer turned = Generate(File("junk6.jpg", WithExif(QuadrantJpeg(64, 48, jpeg_), 6, &junk)), 1);
  EXPECT_EQ(turned.hr, S_OK);
  EXPECT_FALSE(turned.haveEnum);
}

// ---------------------------------------------------------------- the trace

const wchar_t* const kLoggingKey = L"Software\\Ostrell\\Logging\\Ostrell Orv Platform";

std::vector<std::wstring> Logged() {
  std::vector<std::wstring> texts;
  for (const OrvEventLogRecord& r : OrvEventLogRead()) {
    // The conditional yields a temporary string in both cases, and binding it to a const reference
    // keeps it alive for the loop body.
    const std::wstring& s = r.strings.empty() ? std::wstring() : r.strings[0];
    // The text up to the first blank line is a heading and is cut off; head + 2 skips the two line
    // breaks. A record without a blank line is kept whole.
    const size_t head = s.find(L"\n\n");
    texts.push_back(head == std::wstring::npos ? s : s.substr(head + 2));
  }
  return texts;
}

// The address in "... object 0x<hex>." or "(object 0x<hex>)" after the prefix, or empty.
std::wstring AddressAfter(const std::wstring& line, const std::wstring& prefix) {
  // A line that does not start with the prefix gives an empty text, which the length check in the
  // test then reports. Otherwise the hex digits up to the first other character are returned, so
  // "0x0012ABCD." gives 0012ABCD.
  if (line.compare(0, prefix.size(), prefix) != 0) return std::wstring();
  size_t end = prefix.size();
  while (end < line.size() && iswxdigit(line[end])) ++end;
  return line.substr(prefix.size(), end - prefix.size());
}

TEST_F(ImagePluginTest, TheInnerOperationsAreTraced) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kLoggingKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Has to be in the registry before the first call below, since the test expects that call to be
  // logged.
  const DWORD level = 3;
  ASSERT_EQ(RegSetValueExW(key, L"EventLogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level),
            ERROR_SUCCESS);
  RegCloseKey(key);

  const std::wstring path = File("plain.jpg", QuadrantJpeg(64, 48, jpeg_));
  ASSERT_EQ(Generate(path, 0).hr, S_OK);
  ASSERT_EQ(Generate(path, 1).hr, S_OK);
  // Fails at the path check, before either inner operation starts, so it must add no method lines.
  ASSERT_TRUE(FailedWithCode(Generate(MediaItem(_variant_t(L"")), _variant_t((int32_t)0)).hr, 1010));

  std::vector<std::wstring> lines;
  for (const std::wstring& l : Logged())
    if (l.find(L"Thumbnail method") != std::wstring::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& [index, name] : {std::pair<size_t, std::wstring>{0, L"COrvThumbnailImage::GenerateImpl"},
                                    {2, L"COrvThumbnailImage::GenerateDraftImpl"}}) {
    const std::wstring entry = AddressAfter(lines[index], L"Thumbnail method " + name + L" called for object 0x");
    const std::wstring exit = AddressAfter(lines[index + 1], L" - Thumbnail method (object 0x");
    ASSERT_GE(entry.size(), 8u) << lines[index].c_str();
    // Both lines must name the same object, which ties an exit to its entry.
    EXPECT_EQ(entry, exit);
    EXPECT_EQ(lines[index], L"Thumbnail method " + name + L" called for object 0x" + entry + L".\n");
    const std::wstring head = L" - Thumbnail method (object 0x" + entry + L") " + name + L" took ";
    ASSERT_EQ(lines[index + 1].compare(0, head.size(), head), 0);
    // The duration varies, so only the text before it and the last five characters, " ms." and the
    // line break, are compared.
    EXPECT_EQ(lines[index + 1].substr(lines[index + 1].size() - 5), L" ms.\n");
  }
}

}  // namespace
