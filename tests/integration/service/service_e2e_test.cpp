// The thumbnail service end to end, through COM only: the platform's item, event, data-store,
// server and item-plugin libraries and the component, registered into each test's registry, over
// a temporary store folder and JPEG files made here. The main road (synchronous answers, the
// background thumbnails and their events, the store answering, removals), a lost generator, a
// process that may not use the server, and input the service must survive.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvDataStore.h"
#include "OrvEvents.h"
#include "OrvFormat.h"
#include "OrvGdiPlus.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvServer.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvDataStoreTest.h"
#include "test/OrvEventsTest.h"
#include "test/OrvServerTest.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr DWORD kWaitMs = 120000;
constexpr HRESULT kComponentError = (HRESULT)0x80045D53;
const double kOldDate = 40000.5;  // items older than any thumbnail made today

std::wstring Text(const _bstr_t& s) { return s.length() ? std::wstring((const wchar_t*)s, s.length()) : L""; }
std::wstring Guid(int n) { return OrvFormatW(L"{%08X-1111-4222-8333-%012X}", n, n + 0x500); }

std::wstring ErrorDocument() {
  IErrorInfo* info = nullptr;
  std::wstring out;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text)) && text) out = text;
    SysFreeString(text);
    info->Release();
  }
  return out;
}

// ---------------------------------------------------------------- pictures

CLSID JpegEncoder() {
  UINT count = 0, size = 0;
  Gdiplus::GetImageEncodersSize(&count, &size);
  std::vector<uint8_t> block(size);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.data());
  Gdiplus::GetImageEncoders(count, size, codecs);
  for (UINT i = 0; i < count; ++i)
    if (std::wcscmp(codecs[i].MimeType, L"image/jpeg") == 0) return codecs[i].Clsid;
  ADD_FAILURE() << "no JPEG encoder";
  return GUID_NULL;
}

// A w x h JPEG of a colour ramp, written by the imaging library.
Bytes Jpeg(int w, int h) {
  Gdiplus::Bitmap bitmap(w, h, PixelFormat24bppRGB);
  Gdiplus::BitmapData data{};
  Gdiplus::Rect all(0, 0, w, h);
  EXPECT_EQ(bitmap.LockBits(&all, Gdiplus::ImageLockModeWrite, PixelFormat24bppRGB, &data), Gdiplus::Ok);
  for (int y = 0; y < h; ++y) {
    BYTE* row = static_cast<BYTE*>(data.Scan0) + (ptrdiff_t)y * data.Stride;
    for (int x = 0; x < w; ++x) row[3 * x] = (BYTE)(x * 255 / w), row[3 * x + 1] = (BYTE)(y * 255 / h), row[3 * x + 2] = 90;
  }
  bitmap.UnlockBits(&data);
  IStream* stream = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  const CLSID jpeg = JpegEncoder();
  EXPECT_EQ(bitmap.Save(stream, &jpeg, nullptr), Gdiplus::Ok);
  HGLOBAL block = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(stream, &block), S_OK);
  Bytes bytes(GlobalSize(block));
  if (!bytes.empty()) {
    std::memcpy(bytes.data(), GlobalLock(block), bytes.size());
    GlobalUnlock(block);
  }
  stream->Release();
  return bytes;
}

void Put16(Bytes& b, uint32_t v) { b.push_back((uint8_t)v), b.push_back((uint8_t)(v >> 8)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }
void Entry(Bytes& b, uint16_t tag, uint16_t type, uint32_t value) {
  Put16(b, tag), Put16(b, type), Put32(b, 1);
  if (type == 3) Put16(b, value), Put16(b, 0);
  else Put32(b, value);
}

// The JPEG with an EXIF block (little-endian) right after its start marker whose second IFD holds
// the embedded thumbnail.
Bytes WithExifThumbnail(const Bytes& jpeg, const Bytes& thumbnail) {
  Bytes tiff = {'I', 'I'};
  Put16(tiff, 42), Put32(tiff, 8);
  const uint32_t exifIfd = 8 + 2 + 12 + 4, ifd1 = exifIfd + 6, thumbOffset = ifd1 + 2 + 3 * 12 + 4;
  Put16(tiff, 1);
  Entry(tiff, 0x8769, 4, exifIfd);
  Put32(tiff, ifd1);
  Put16(tiff, 0), Put32(tiff, 0);  // the Exif IFD, empty
  Put16(tiff, 3);
  Entry(tiff, 0x0103, 3, 6);
  Entry(tiff, 0x0201, 4, thumbOffset);
  Entry(tiff, 0x0202, 4, (uint32_t)thumbnail.size());
  Put32(tiff, 0);
  tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  app1[2] = (uint8_t)((app1.size() - 2) >> 8), app1[3] = (uint8_t)(app1.size() - 2);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

struct Size {
  UINT width, height;
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// ---------------------------------------------------------------- events

struct Announced {
  LONG type = 0;
  std::wstring itemGuid;
  UINT width = 0, height = 0;
  bool draft = false;
};

class Subscriber final : public IOrvEventSink {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvEventSink)) {
      *ppv = static_cast<IOrvEventSink*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != 1 || !params || params->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
    Announced a;
    try {
      IOrvItemPtr event(params->rgvarg[0].punkVal);
      IOrvPropertiesPtr p = event->GetProperties();
      a.type = (LONG)p->GetValue(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_EVENT_NS);
      IOrvItemPtr thumbnail(p->GetValue(THUMBNAIL_EVENT_PROPERTY_THUMBNAIL, THUMBNAIL_EVENT_NS));
      IOrvPropertiesPtr t = thumbnail->GetProperties();
      a.itemGuid = Text(_bstr_t(t->GetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS)));
      a.width = (uint32_t)t->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
      a.height = (uint32_t)t->GetValue(THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS);
      const _variant_t draft = t->GetValue(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS);
      a.draft = draft.vt != VT_EMPTY && (bool)draft;
    } catch (const _com_error&) {
      a.type = -1;
    }
    std::lock_guard<std::mutex> hold(m_);
    events_.push_back(a);
    cv_.notify_all();
    return S_OK;
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return events_.size() >= n; });
  }
  std::vector<Announced> Events() {
    std::lock_guard<std::mutex> hold(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Announced> events_;
};

// ---------------------------------------------------------------- the fixture

class ServiceEndToEndTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* module : {ORV_ITEMS_MODULE, ORV_EVENTS_MODULE, ORV_DATASTORE_MODULE, ORV_SERVER_MODULE,
                               ORV_ITEMPLUGINS_MODULE, ORV_COMPONENT_MODULE})
      ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(module).c_str()), S_OK) << module;
    OrvServerReset();
    OrvDataStoreTestReset();
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&gdiplus_, &input, nullptr), Gdiplus::Ok);
    items_ = OpenStore(WinPath("store"));
    ASSERT_TRUE(items_);
  }
  void TearDown() override {
    service_ = nullptr;
    items_ = nullptr;
    thumbnails_ = nullptr;
    EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
    OrvServerReset();
    OrvDataStoreTestReset();
    Gdiplus::GdiplusShutdown(gdiplus_);
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  static IOrvDataStorePtr OpenStore(const std::wstring& path) {
    IOrvDataStorePtr store;
    EXPECT_EQ(store.CreateInstance(CLSID_OrvDataStore), S_OK);
    const HRESULT hr = store->raw_Open(_variant_t(path.c_str()), _variant_t((int32_t)ORV_DATASTORE_OPEN_CREATE, VT_INT),
                                       _variant_t(L"e2e"));
    EXPECT_EQ(hr, S_OK);
    return SUCCEEDED(hr) ? store : IOrvDataStorePtr();
  }

  // The service, initialised on the store, with the subscriber connected.
  void StartService() {
    ASSERT_EQ(service_.CreateInstance(CLSID_OrvThumbnailService), S_OK);
    ASSERT_EQ(service_->raw_Init(_bstr_t(WinPath("store").c_str()), vtMissing), S_OK)
        << orv::WideToUtf8(ErrorDocument());
    IConnectionPointContainerPtr container(service_);
    ASSERT_TRUE(container);
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(__uuidof(IOrvEventSink), &point), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(&subscriber_, &cookie), S_OK);
    point->Release();
  }

  // An "Image" item for a file written here; in the item store when asked (before the service
  // starts: the generator adds the store's new items to its own work).
  IOrvItemPtr ImageItem(int n, const Bytes& file, bool inStore = false) {
    const std::string name = "pic" + std::to_string(n) + ".jpg";
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), (std::streamsize)file.size());
    IOrvItemPtr item;
    EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
    item->PutGUID(Guid(n).c_str());
    item->PutSchemaType(L"Image");
    IOrvPropertiesPtr p = item->GetProperties();
    p->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(L"image/jpeg"));
    p->SetValue(L"URI", ORV_NS_METADATA, _variant_t(WinPath(name).c_str()));
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    date.date = kOldDate;
    p->SetValue(L"LastModifiedDate", ORV_NS_METADATA, _variant_t(date, true));
    if (inStore) {
      IDispatch* out = nullptr;
      EXPECT_EQ(items_->raw_AddItem(item, vtMissing, &out), S_OK);
      if (out) out->Release();
    }
    return item;
  }

  IOrvEnumPtr Get(IDispatch* itemOrEnum, int32_t flags) {
    IOrvEnum* out = nullptr;
    EXPECT_EQ(service_->raw_GetThumbnails(itemOrEnum, _variant_t(flags, VT_I4), &out), S_OK)
        << orv::WideToUtf8(ErrorDocument());
    return IOrvEnumPtr(out, false);
  }

  // The thumbnail records of an item in the thumbnail store.
  std::vector<IOrvItemPtr> Stored(const std::wstring& itemGuid) {
    if (!thumbnails_) thumbnails_ = OpenStore(WinPath("store") + L"\\Thumbnail");
    std::vector<IOrvItemPtr> out;
    IOrvEnum* found = nullptr;
    const std::wstring where = L"Thumbnail.ItemGUID = \"" + itemGuid + L"\"";
    if (FAILED(thumbnails_->raw_Query(_bstr_t(L"Thumbnail"), _variant_t(where.c_str()), vtMissing, &found))) return out;
    IOrvEnumPtr records(found, false);
    for (LONG i = 0; i < records->GetCount(); ++i) out.push_back(IOrvItemPtr(records->Item(_variant_t((int32_t)i))));
    return out;
  }

  static std::vector<Size> Sizes(IOrvEnum* e) {
    std::vector<Size> out;
    for (LONG i = 0; e && i < e->GetCount(); ++i) {
      IOrvPropertiesPtr p = IOrvItemPtr(e->Item(_variant_t((int32_t)i)))->GetProperties();
      out.push_back({(uint32_t)p->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS),
                     (uint32_t)p->GetValue(THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS)});
    }
    return out;
  }
  // The size of the JPEG a thumbnail carries, decoded.
  static Size Decoded(IOrvItem* thumbnail) {
    _variant_t data = thumbnail->GetProperties()->GetValue(THUMBNAIL_PROPERTY_DATA, THUMBNAIL_NS);
    if (data.vt != (VT_ARRAY | VT_UI1)) return {0, 0};
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    void* bytes = nullptr;
    SafeArrayAccessData(data.parray, &bytes);
    ULONG written = 0;
    stream->Write(bytes, data.parray->rgsabound[0].cElements, &written);
    SafeArrayUnaccessData(data.parray);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    Gdiplus::Bitmap decoded(stream);
    const Size size{decoded.GetWidth(), decoded.GetHeight()};
    stream->Release();
    return size;
  }

  ULONG_PTR gdiplus_ = 0;
  IOrvDataStorePtr items_, thumbnails_;
  IOrvThumbnailServicePtr service_;
  Subscriber subscriber_;
};


// With the synchronous flags the thumbnails come back at once and are in the store already.
TEST_F(ServiceEndToEndTest, SynchronousFlagsAnswerAtOnceAndStore) {
  StartService();
  IOrvItemPtr item = ImageItem(1, Jpeg(400, 300));
  IOrvEnumPtr result = Get(item, EOrvGetThumbnailsFlags_SynchronousStoreToDB | EOrvThumbnailSize_Large);
  const std::vector<Size> expected = {{256, 192}, {128, 96}, {64, 48}};
  EXPECT_EQ(Sizes(result), expected);
  for (LONG i = 0; i < result->GetCount(); ++i) {
    IOrvItemPtr t(result->Item(_variant_t((int32_t)i)));
    EXPECT_EQ(Decoded(t), expected[(size_t)i]);
  }
  EXPECT_EQ(Stored(Guid(1)).size(), 3u);
  // The item was queued all the same: the background set replaces the stored one and is announced.
  ASSERT_TRUE(subscriber_.WaitFor(1));
  EXPECT_EQ(subscriber_.Events()[0].width, 256u);
}

// Without them: an empty answer, then the thumbnails in the store and one event carrying the
// widest; the store answers the next request.
TEST_F(ServiceEndToEndTest, TheBackgroundStoresAndAnnouncesTheWidestThenTheStoreAnswers) {
  StartService();
  IOrvItemPtr item = ImageItem(2, Jpeg(300, 400));
  IOrvEnumPtr result = Get(item, 0);
  EXPECT_EQ(result->GetCount(), 0);
  ASSERT_TRUE(subscriber_.WaitFor(1));
  const Announced a = subscriber_.Events()[0];
  EXPECT_EQ(a.type, (LONG)EOrvThumbnailEventType_ThumnbailGenerated);
  EXPECT_EQ(a.itemGuid, Guid(2));
  EXPECT_EQ(a.width, 192u);  // the widest of 192 x 256, 96 x 128 and 48 x 64
  EXPECT_FALSE(a.draft);
  const std::vector<IOrvItemPtr> stored = Stored(Guid(2));
  ASSERT_EQ(stored.size(), 3u);

  IOrvEnumPtr medium = Get(item, EOrvThumbnailSize_Medium);
  ASSERT_EQ(medium->GetCount(), 1);
  EXPECT_EQ(Sizes(medium), (std::vector<Size>{{96, 128}}));
  const std::wstring guid = Text(IOrvItemPtr(medium->Item(_variant_t((int32_t)0)))->GetGUID());
  bool found = false;
  for (const IOrvItemPtr& s : stored) found = found || Text(s->GetGUID()) == guid;
  EXPECT_TRUE(found) << "not the stored record";
}

// A photo with an embedded EXIF thumbnail: the draft is announced, and the full set; in either
// order.
TEST_F(ServiceEndToEndTest, APhotoWithAnExifThumbnailAnnouncesItsDraftAndItsFullSet) {
  StartService();
  IOrvItemPtr item = ImageItem(3, WithExifThumbnail(Jpeg(800, 600), Jpeg(160, 120)));
  EXPECT_EQ(Get(item, 0)->GetCount(), 0);
  ASSERT_TRUE(subscriber_.WaitFor(2));
  const std::vector<Announced> events = subscriber_.Events();
  int drafts = 0, full = 0;
  for (const Announced& a : events) {
    EXPECT_EQ(a.itemGuid, Guid(3));
    if (a.draft) {
      ++drafts;
      EXPECT_EQ(a.width, 160u);
    } else {
      ++full;
      EXPECT_EQ(a.width, 256u);
    }
  }
  EXPECT_EQ(drafts, 1);
  EXPECT_EQ(full, 1);
}

TEST_F(ServiceEndToEndTest, ARemovedItemLosesItsThumbnails) {
  IOrvItemPtr item = ImageItem(4, Jpeg(200, 100), true);
  StartService();
  Get(item, 0);
  ASSERT_TRUE(subscriber_.WaitFor(1));
  ASSERT_EQ(Stored(Guid(4)).size(), 3u);
  ASSERT_EQ(items_->raw_RemoveItem(item), S_OK);
  EXPECT_TRUE(orvtest::WaitUntil([&] { return OrvEventWaitIdle(kWaitMs) && Stored(Guid(4)).empty(); }, (int)kWaitMs));
}

// The generator went away: the service obtains one new generator, and the request reaches it.
TEST_F(ServiceEndToEndTest, ALostGeneratorIsReplacedOnce) {
  StartService();
  const OrvServerTestCounters before = OrvServerTestGetCounters();
  OrvServerLoseGenerators();
  Get(ImageItem(5, Jpeg(120, 90)), 0);
  ASSERT_TRUE(subscriber_.WaitFor(1));
  EXPECT_EQ(subscriber_.Events()[0].itemGuid, Guid(5));
  const OrvServerTestCounters after = OrvServerTestGetCounters();
  EXPECT_EQ(after.createGeneratorCalls, before.createGeneratorCalls + 1);
  EXPECT_GE(after.goneAwayCalls, before.goneAwayCalls + 1);

  // The new one serves the next request without another replacement.
  Get(ImageItem(6, Jpeg(120, 90)), 0);
  ASSERT_TRUE(subscriber_.WaitFor(2));
  EXPECT_EQ(OrvServerTestGetCounters().createGeneratorCalls, after.createGeneratorCalls);
}

// Without the INTERACTIVE group: no generator, so nothing in the background; synchronous
// requests are made and stored all the same.
TEST_F(ServiceEndToEndTest, AProcessThatMayNotUseTheServerNeverQueues) {
  setenv("ORV_TOKEN_INTERACTIVE", "0", 1);
  StartService();
  EXPECT_EQ(Get(ImageItem(7, Jpeg(64, 64)), 0)->GetCount(), 0);
  EXPECT_EQ(Sizes(Get(ImageItem(8, Jpeg(64, 64)), EOrvGetThumbnailsFlags_SynchronousStoreToDB)),
            (std::vector<Size>{{256, 256}, {128, 128}, {64, 64}}));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(OrvServerTestGetCounters().createGeneratorCalls, 0);
  EXPECT_TRUE(Stored(Guid(7)).empty());
  EXPECT_EQ(Stored(Guid(8)).size(), 3u);
  EXPECT_TRUE(subscriber_.Events().empty());
}

// A file that is no picture gives nothing and stores nothing; the service goes on.
TEST_F(ServiceEndToEndTest, APictureThatDoesNotDecodeCostsOnlyItself) {
  StartService();
  Bytes junk(5000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = (uint8_t)(i * 7919 >> 3);
  junk[0] = 0xFF, junk[1] = 0xD8;
  EXPECT_EQ(Get(ImageItem(9, junk), EOrvGetThumbnailsFlags_SynchronousStoreToDB)->GetCount(), 0);
  EXPECT_TRUE(Stored(Guid(9)).empty());
  EXPECT_EQ(Get(ImageItem(10, Jpeg(100, 50)), EOrvGetThumbnailsFlags_SynchronousStoreToDB | 1)->GetCount(), 3);
}

// A thumbnail folder that cannot be written: Init fails with the access error and the folder and
// its content stay; once it can be written again, Init succeeds.
TEST_F(ServiceEndToEndTest, AThumbnailFolderThatCannotBeWrittenIsLeftAlone) {
  const std::string folder = Path("store/Thumbnail");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::ofstream(folder + "/keep.txt") << "mine";
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  ASSERT_EQ(service_.CreateInstance(CLSID_OrvThumbnailService), S_OK);
  EXPECT_EQ(service_->raw_Init(_bstr_t(WinPath("store").c_str()), vtMissing), kComponentError);
  const std::wstring document = ErrorDocument();
  EXPECT_NE(document.find(L"-2147024891"), std::wstring::npos) << orv::WideToUtf8(document);  // 0x80070005
  struct stat st{};
  EXPECT_EQ(::stat((folder + "/keep.txt").c_str(), &st), 0);

  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(service_->raw_Init(_bstr_t(WinPath("store").c_str()), vtMissing), S_OK) << orv::WideToUtf8(ErrorDocument());
  EXPECT_EQ(Get(ImageItem(11, Jpeg(100, 50)), EOrvGetThumbnailsFlags_SynchronousStoreToDB)->GetCount(), 3);
}

}  // namespace
