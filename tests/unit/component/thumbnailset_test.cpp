// The thumbnail set: the size table with its edge cases, the thumbnail items' properties in order
// and type, one date per call, turned JPEGs with unturned "Width"/"Height", a size whose encoding
// fails skipped while the others are made, and the two mended faults: a picture of 0 x 0 gives no
// thumbnail without computing 0 / 0, and a failed copy of a working bitmap ends the set instead of
// drawing the smaller sizes from nothing.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvGdiPlus.h"
#include "OrvImageProcessor.h"
#include "OrvItems.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvThumbnailSet.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekBuf.h"
#include "VekException.h"
#include "test/OrvComTest.h"
#include "test/OrvImagingTest.h"

namespace {

using namespace Gdiplus;

const wchar_t* const kItemGuid = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

struct Size {
  UINT width, height;
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// One property as the item holds it.
struct Property {
  std::wstring name, ns;
  _variant_t value;
};

class ThumbnailSetTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    ASSERT_GE(COrvImageProcessor::GetEncoderClsid(L"image/jpeg", &jpeg_), 0);
    ASSERT_EQ(item_.CreateInstance(CLSID_OrvItem), S_OK);
    item_->PutGUID(kItemGuid);
  }
  void TearDown() override {
    item_ = nullptr;
    GdiplusShutdown(token_);
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // A picture of that size: a left-to-right ramp, so that a black thumbnail shows.
  static std::unique_ptr<Image> Picture(int width, int height) {
    auto bitmap = std::make_unique<Bitmap>(width, height, PixelFormat24bppRGB);
    if (width > 0 && height > 0) {
      BitmapData data{};
      Rect all(0, 0, width, height);
      EXPECT_EQ(bitmap->LockBits(&all, ImageLockModeWrite, PixelFormat24bppRGB, &data), Ok);
      for (int y = 0; y < height; ++y) {
        BYTE* row = static_cast<BYTE*>(data.Scan0) + (ptrdiff_t)y * data.Stride;
        for (int x = 0; x < width; ++x) {
          const BYTE v = (BYTE)(64 + (x * 191) / (width > 1 ? width - 1 : 1));
          row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
      }
      bitmap->UnlockBits(&data);
    }
    return bitmap;
  }

  // Renders into a new enumeration and gives its items.
  std::vector<IOrvItemPtr> Render(std::unique_ptr<Image> picture, int ccwSteps = 0) {
    IOrvEnumPtr enumeration;
    EXPECT_EQ(enumeration.CreateInstance(CLSID_OrvEnum), S_OK);
    COrvThumbnailSet::Render(std::move(picture), ccwSteps, jpeg_, item_, enumeration);
    std::vector<IOrvItemPtr> items;
    for (LONG i = 0; i < enumeration->GetCount(); ++i) items.push_back(IOrvItemPtr(enumeration->Item((int32_t)i)));
    return items;
  }

  static _variant_t Value(const IOrvItemPtr& item, const wchar_t* name) {
    return item->GetProperties()->GetValue(name, THUMBNAIL_NS);
  }
  static Size Declared(const IOrvItemPtr& item) {
    return {Value(item, THUMBNAIL_PROPERTY_WIDTH).uintVal, Value(item, THUMBNAIL_PROPERTY_HEIGHT).uintVal};
  }
  static std::vector<BYTE> Data(const IOrvItemPtr& item) {
    _variant_t v = Value(item, THUMBNAIL_PROPERTY_DATA);
    CVekBufSafeArray buffer(v);
    std::vector<BYTE> bytes((size_t)buffer.GetSize());
    if (!bytes.empty()) {
      CVekLockHolder hold(buffer);
      std::memcpy(bytes.data(), buffer.GetBuf(), bytes.size());
    }
    return bytes;
  }
  // The JPEG of the item, decoded.
  static std::unique_ptr<Bitmap> Jpeg(const IOrvItemPtr& item) {
    const std::vector<BYTE> bytes = Data(item);
    CVekBufHGlobal block;
    block.Copy(bytes.data(), (int32_t)bytes.size());
    CComPtr<IStream> stream = block.DetachStream();
    return std::make_unique<Bitmap>(stream.p, FALSE);
  }
  static Size JpegSize(const IOrvItemPtr& item) {
    auto bitmap = Jpeg(item);
    return {bitmap->GetWidth(), bitmap->GetHeight()};
  }
  // Every property of the item, in its order.
  static std::vector<Property> Properties(const IOrvItemPtr& item) {
    std::vector<Property> out;
    IEnumVARIANTPtr e(item->GetProperties()->_NewEnum());
    VARIANT v;
    VariantInit(&v);
    ULONG fetched = 0;
    while (e->Next(1, &v, &fetched) == S_OK && fetched == 1) {
      IOrvPropertyPtr p(v.pdispVal);
      out.push_back({(const wchar_t*)p->GetName(), (const wchar_t*)p->GetNamespace(), p->GetValue()});
      VariantClear(&v);
    }
    return out;
  }

  ULONG_PTR token_ = 0;
  CLSID jpeg_ = GUID_NULL;
  IOrvItemPtr item_;
};

// ---------------------------------------------------------------- the size table

TEST_F(ThumbnailSetTest, SizesFollowTheAspectRatioTruncated) {
  const struct {
    UINT width, height;
    std::vector<Size> sizes;
  } cases[] = {
      {1000, 750, {{256, 192}, {128, 96}, {64, 48}}},
      {750, 1000, {{192, 256}, {96, 128}, {48, 64}}},
      {3000, 2000, {{256, 170}, {128, 85}, {64, 42}}},
      {2000, 3000, {{170, 256}, {85, 128}, {42, 64}}},
      {100, 100, {{256, 256}, {128, 128}, {64, 64}}},
      {1000, 5, {{256, 1}}},
      {5, 1000, {{1, 256}}},
      {1000, 3, {}},
      {1, 1, {{256, 256}, {128, 128}, {64, 64}}},
      {0, 0, {}},
      {0, 5, {}},
      {5, 0, {}},
      {4294967295u, 1, {}},
      {4294967295u, 4294967295u, {{256, 256}, {128, 128}, {64, 64}}},
  };
  for (const auto& c : cases) {
    std::vector<Size> sizes;
    for (const uint16_t longer : COrvThumbnailSet::kSizes) {
      UINT w = 99, h = 99;
      if (COrvThumbnailSet::GetThumbnailSize(c.width, c.height, longer, w, h))
        sizes.push_back({w, h});
      else
        EXPECT_EQ(Size({w, h}), Size({0, 0}));
    }
    EXPECT_EQ(sizes, c.sizes) << c.width << "x" << c.height;
  }
}

// The same table through the rendering, with pictures made here: the items come in the table's
// order, declare the unturned sizes and hold JPEGs of exactly those sizes.
TEST_F(ThumbnailSetTest, TheRenderingMakesEverySizeThatExists) {
  const struct {
    int width, height;
    std::vector<Size> sizes;
  } cases[] = {
      {1000, 750, {{256, 192}, {128, 96}, {64, 48}}},
      {750, 1000, {{192, 256}, {96, 128}, {48, 64}}},
      {3000, 2000, {{256, 170}, {128, 85}, {64, 42}}},
      {100, 100, {{256, 256}, {128, 128}, {64, 64}}},
      {1000, 5, {{256, 1}}},
      {1000, 3, {}},
  };
  for (const auto& c : cases) {
    const std::vector<IOrvItemPtr> items = Render(Picture(c.width, c.height));
    std::vector<Size> declared, encoded;
    for (const IOrvItemPtr& item : items) {
      declared.push_back(Declared(item));
      encoded.push_back(JpegSize(item));
    }
    EXPECT_EQ(declared, c.sizes) << c.width << "x" << c.height;
    EXPECT_EQ(encoded, c.sizes) << c.width << "x" << c.height;
  }
}

// ---------------------------------------------------------------- the items

TEST_F(ThumbnailSetTest, EveryItemCarriesTheTableInOrderAndType) {
  const std::vector<IOrvItemPtr> items = Render(Picture(400, 300));
  ASSERT_EQ(items.size(), 3u);
  const DATE date = Value(items[0], THUMBNAIL_PROPERTY_LASTMODIFIEDDATE).date;
  EXPECT_GT(date, 40000.0);  // a time of generation, not 0
  for (const IOrvItemPtr& item : items) {
    EXPECT_EQ(std::wstring((const wchar_t*)item->GetGUID()), L"");  // the generator gives one when it stores it
    const std::vector<Property> p = Properties(item);
    const std::vector<std::pair<std::wstring, VARTYPE>> expected = {
        {L"ItemGUID", VT_BSTR}, {L"LastModifiedDate", VT_DATE}, {L"Source", VT_BSTR},      {L"Format", VT_BSTR},
        {L"Size", VT_I8},       {L"Data", VT_ARRAY | VT_UI1},   {L"Width", VT_UINT},       {L"Height", VT_UINT}};
    ASSERT_EQ(p.size(), expected.size());
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].name, expected[i].first);
      EXPECT_EQ(p[i].ns, std::wstring(ORV_NS_THUMBNAIL));
      EXPECT_EQ(p[i].value.vt, expected[i].second) << i;
    }
    EXPECT_EQ(std::wstring(p[0].value.bstrVal), kItemGuid);
    EXPECT_EQ(p[1].value.date, date);  // one date for the whole call
    EXPECT_EQ(std::wstring(p[2].value.bstrVal), L"OrvPlatform");
    EXPECT_EQ(std::wstring(p[3].value.bstrVal), L"image/jpeg");
    EXPECT_EQ(p[4].value.llVal, (LONGLONG)Data(item).size());
    const std::vector<BYTE> jpeg = Data(item);
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
  }
}

// The smaller sizes come from the previous bitmap, never black: each keeps the picture's ramp.
TEST_F(ThumbnailSetTest, SmallerSizesKeepThePicture) {
  const std::vector<IOrvItemPtr> items = Render(Picture(400, 300));
  ASSERT_EQ(items.size(), 3u);
  for (const IOrvItemPtr& item : items) {
    auto bitmap = Jpeg(item);
    Color left, right;
    const UINT w = bitmap->GetWidth(), h = bitmap->GetHeight();
    ASSERT_EQ(bitmap->GetPixel(1, h / 2, &left), Ok);
    ASSERT_EQ(bitmap->GetPixel(w - 2, h / 2, &right), Ok);
    EXPECT_NEAR(left.GetR(), 66, 8);
    EXPECT_NEAR(right.GetR(), 253, 8);
  }
}

// 4000 x 3000 with 3 quarter turns (orientation 6), drawn at a tenth of the size: JPEGs turned,
// "Width" and "Height" as before the turn.
TEST_F(ThumbnailSetTest, TurnedJpegsDeclareTheUnturnedSizes) {
  const std::vector<IOrvItemPtr> items = Render(Picture(400, 300), 3);
  ASSERT_EQ(items.size(), 3u);
  const Size declared[] = {{256, 192}, {128, 96}, {64, 48}};
  const Size encoded[] = {{192, 256}, {96, 128}, {48, 64}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Declared(items[i]), declared[i]);
    EXPECT_EQ(JpegSize(items[i]), encoded[i]);
    // Three counter-clockwise turns put the bright right-hand side at the bottom.
    auto bitmap = Jpeg(items[i]);
    Color top, bottom;
    ASSERT_EQ(bitmap->GetPixel(encoded[i].width / 2, 1, &top), Ok);
    ASSERT_EQ(bitmap->GetPixel(encoded[i].width / 2, encoded[i].height - 2, &bottom), Ok);
    EXPECT_LT(top.GetR(), bottom.GetR());
  }
}

// ---------------------------------------------------------------- failures

TEST_F(ThumbnailSetTest, ASizeThatFailsToEncodeIsSkipped) {
  OrvImagingFailEncode(1, 256, 192);
  const std::vector<IOrvItemPtr> items = Render(Picture(400, 300));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Declared(items[0]), Size({128, 96}));
  EXPECT_EQ(Declared(items[1]), Size({64, 48}));
  // The 128 size, drawn from the full picture, is no black square.
  auto bitmap = Jpeg(items[0]);
  Color right;
  ASSERT_EQ(bitmap->GetPixel(126, 48, &right), Ok);
  EXPECT_GT(right.GetR(), 200);

  OrvImagingFailEncode(1, 64, 48);
  const std::vector<IOrvItemPtr> two = Render(Picture(400, 300));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(Declared(two[0]), Size({256, 192}));
  EXPECT_EQ(Declared(two[1]), Size({128, 96}));
}

TEST_F(ThumbnailSetTest, AFailedReEncodingOfATurnedSizeIsSkipped) {
  // The turned JPEG of the 128 size is the second encoding of that size.
  OrvImagingFailEncode(1, 96, 128);
  const std::vector<IOrvItemPtr> items = Render(Picture(400, 300), 1);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Declared(items[0]), Size({256, 192}));
  EXPECT_EQ(Declared(items[1]), Size({64, 48}));
}

// Mended: the ratio of a 0 x 0 picture is 0 / 0. No size is computed and no bitmap encoded.
TEST_F(ThumbnailSetTest, APictureOfNoPixelsGivesNoThumbnail) {
  UINT w = 1, h = 1;
  EXPECT_FALSE(COrvThumbnailSet::GetThumbnailSize(0, 0, 256, w, h));
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);

  // A picture that does not decode reports 0 x 0.
  const char text[] = "this is no picture at all";
  CVekBufHGlobal block;
  block.Copy(reinterpret_cast<const BYTE*>(text), (int32_t)sizeof text);
  CComPtr<IStream> stream = block.DetachStream();
  auto picture = std::make_unique<Image>(stream.p, FALSE);
  ASSERT_EQ(picture->GetWidth(), 0u);
  ASSERT_EQ(picture->GetHeight(), 0u);
  EXPECT_TRUE(Render(std::move(picture)).empty());
  EXPECT_TRUE(Render(nullptr).empty());
}

// Mended: without a copy of the 256 bitmap there is nothing to draw the 128 and 64 sizes from, so
// the set ends with the one thumbnail made, rather than two black ones.
TEST_F(ThumbnailSetTest, AFailedCopyEndsTheSet) {
  OrvImagingFailClone(1);
  const std::vector<IOrvItemPtr> items = Render(Picture(400, 300));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Declared(items[0]), Size({256, 192}));

  // Once the failure is spent, the set is whole again.
  const std::vector<IOrvItemPtr> all = Render(Picture(400, 300));
  ASSERT_EQ(all.size(), 3u);
}

// A failing item library ends the whole rendering with its error.
TEST_F(ThumbnailSetTest, AFailureOfTheItemLibraryIsThrown) {
  IOrvEnumPtr enumeration;
  ASSERT_EQ(enumeration.CreateInstance(CLSID_OrvEnum), S_OK);
  EXPECT_THROW(COrvThumbnailSet::Render(Picture(400, 300), 0, jpeg_, nullptr, enumeration), CVekException);
}

}  // namespace
