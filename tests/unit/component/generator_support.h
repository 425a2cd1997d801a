// What the generator's tests share (the unit tests here and the end-to-end tests in
// tests/integration/generator/): fake thumbnail plug-ins, a recording thumbnail-event sink, item
// and request builders, and a fixture that registers the platform's item, event and data-store
// modules and the component into the per-test registry and lists the fake plug-ins there.
//
// The fake plug-ins are COM classes of the test executable, registered in its class table; the
// component's own plug-in factory finds them through the registry listing, as it finds real ones.
// Each call records which item it worked on, notices when two calls work on one item at once, and
// can block on an event the test sets, so that nothing here sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtl.h"
#include "OrvComDef.h"
#include "OrvDataStore.h"
#include "OrvEvents.h"
#include "OrvFormat.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekRegistry.h"
#include "test/OrvComTest.h"
#include "test/OrvDataStoreTest.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvEventsTest.h"

namespace gentest {

// The bound of every wait: a generator that hangs fails the test instead of blocking it.
constexpr DWORD kWaitMs = 120000;

inline std::wstring Text(const _bstr_t& s) { return s.length() ? std::wstring((const wchar_t*)s, s.length()) : L""; }

inline std::wstring GuidText(int n) { return OrvFormatW(L"{%08X-0000-4000-8000-%012X}", n, n * 7 + 1); }

inline _variant_t Bytes(size_t n, unsigned char seed) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, (ULONG)n);
  for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(sa->pvData)[i] = (unsigned char)(i * 31 + seed);
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  return _variant_t(v, false);
}

inline _variant_t Date(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = d;
  return _variant_t(v, false);
}

inline _variant_t UInt(UINT value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UINT;
  v.uintVal = value;
  return _variant_t(v, false);
}

// ---------------------------------------------------------------- fake plug-ins

// What every object of one fake plug-in class does, and what it saw.
struct PluginScript {
  std::atomic<HRESULT> failWith{S_OK};
  std::atomic<bool> draft{false};        // answers the draft capability
  std::atomic<HANDLE> entered{nullptr};  // set on entering Generate, when given
  std::atomic<HANDLE> release{nullptr};  // then Generate waits for it, when given
  std::atomic<int> work{0};              // items made and dropped per call: a plug-in that costs time
  std::atomic<int> calls{0};
  std::atomic<int> overlaps{0};          // calls that found another call on the same item running
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};

  void SetWidths(std::vector<UINT> w) {
    std::lock_guard<std::mutex> guard(lock);
    widths = std::move(w);
  }
  std::vector<UINT> Widths() {
    std::lock_guard<std::mutex> guard(lock);
    return widths;
  }
  // A (name, namespace) the plug-in declares it reads; none by default.
  void SetRequired(std::vector<std::pair<std::wstring, std::wstring>> r) {
    std::lock_guard<std::mutex> guard(lock);
    required = std::move(r);
  }
  std::vector<std::pair<std::wstring, std::wstring>> Required() {
    std::lock_guard<std::mutex> guard(lock);
    return required;
  }
  // The items Generate was called for, in call order, with the draft flag.
  std::vector<std::pair<std::wstring, bool>> Seen() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }
  bool Enter(const std::wstring& guid, bool isDraft) {
    std::lock_guard<std::mutex> guard(lock);
    seen.emplace_back(guid, isDraft);
    return inFlight.insert(guid).second;
  }
  void Leave(const std::wstring& guid) {
    std::lock_guard<std::mutex> guard(lock);
    inFlight.erase(guid);
  }
  void Reset() {
    failWith = S_OK;
    draft = false;
    entered = nullptr;
    release = nullptr;
    work = 0;
    calls = 0;
    overlaps = 0;
    running = 0;
    mostRunning = 0;
    std::lock_guard<std::mutex> guard(lock);
    widths = {256, 128, 64};
    required.clear();
    seen.clear();
    inFlight.clear();
  }

 private:
  std::mutex lock;
  std::vector<UINT> widths{256, 128, 64};
  std::vector<std::pair<std::wstring, std::wstring>> required;
  std::vector<std::pair<std::wstring, bool>> seen;
  std::set<std::wstring> inFlight;
};

ORV_DEFINE_GUID(CLSID_GenFakePlugin1, "6E0A7E57-0001-4D0C-9A11-0000000000A1");
ORV_DEFINE_GUID(CLSID_GenFakePlugin2, "6E0A7E57-0002-4D0C-9A11-0000000000A2");
ORV_DEFINE_GUID(CLSID_GenFakePlugin3, "6E0A7E57-0003-4D0C-9A11-0000000000A3");

// A thumbnail item as a plug-in makes it: no GUID of its own, the schema's required properties.
inline IOrvItemPtr MakeThumbnail(const std::wstring& itemGuid, UINT width, bool isDraft) {
  IOrvItemPtr t;
  if (FAILED(t.CreateInstance(CLSID_OrvItem))) return t;
  IOrvPropertiesPtr p = t->GetProperties();
  p->SetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS, _variant_t(itemGuid.c_str()));
  p->SetValue(THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, THUMBNAIL_NS, Date(45000.25));
  p->SetValue(THUMBNAIL_PROPERTY_SOURCE, THUMBNAIL_NS, _variant_t(THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM));
  p->SetValue(THUMBNAIL_PROPERTY_FORMAT, THUMBNAIL_NS, _variant_t(L"image/jpeg"));
  p->SetValue(THUMBNAIL_PROPERTY_SIZE, THUMBNAIL_NS, _variant_t((int32_t)16));
  p->SetValue(THUMBNAIL_PROPERTY_DATA, THUMBNAIL_NS, Bytes(16, (unsigned char)width));
  p->SetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS, UInt(width));
  p->SetValue(THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS, UInt(width / 2));
  if (isDraft) p->SetValue(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS, _variant_t(true));
  return t;
}

// Plug-in N makes one thumbnail per width of its script (a draft: one, of width 64), marked
// "Draft" when asked for one.
template <int N>
class FakePlugin : public OrvTestObject<IOrvThumbnail, ISupportErrorInfo> {
 public:
  static PluginScript& Script() {
    static PluginScript script;
    return script;
  }

  STDMETHODIMP raw_Generate(IOrvItem* piItem, VARIANT nFlags, IOrvEnum** ppiEnum) override {
    if (!ppiEnum) return E_POINTER;
    *ppiEnum = nullptr;
    PluginScript& script = Script();
    try {
      const std::wstring guid = piItem ? Text(IOrvItemPtr(piItem)->GetGUID()) : L"";
      const bool isDraft = nFlags.vt == VT_I4 && (nFlags.lVal & EOrvGenerateFlags_DraftThumbnail);
      script.calls.fetch_add(1);
      if (!script.Enter(guid, isDraft)) script.overlaps.fetch_add(1);
      const int now = script.running.fetch_add(1) + 1;
      for (int most = script.mostRunning.load(); most < now && !script.mostRunning.compare_exchange_weak(most, now);) {
      }
      const HRESULT hr = Make(script, guid, isDraft, ppiEnum);
      script.running.fetch_sub(1);
      script.Leave(guid);
      return hr;
    } catch (const _com_error& e) {
      return e.Error();
    }
  }
  STDMETHODIMP raw_QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) override {
    if (!pbRetVal) return E_POINTER;
    bool has = false;
    if (nCapability == EOrvThumbnailCapability_DraftThumbnail) has = Script().draft.load();
    if (nCapability == EOrvThumbnailCapability_RequiredProperties) has = !Script().Required().empty();
    *pbRetVal = has ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_RequiredProperties(IOrvProperties** ppiRetVal) override {
    if (!ppiRetVal) return E_POINTER;
    *ppiRetVal = nullptr;
    IOrvItemPtr holder;
    if (FAILED(holder.CreateInstance(CLSID_OrvItem))) return E_FAIL;
    IOrvPropertiesPtr properties = holder->GetProperties();
    for (const auto& [name, ns] : Script().Required())
      properties->SetValue(name.c_str(), ns.c_str(), _variant_t((int32_t)0));
    *ppiRetVal = properties.Detach();
    return S_OK;
  }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IOrvThumbnail ? S_OK : S_FALSE;
  }

 private:
  static HRESULT Make(PluginScript& script, const std::wstring& guid, bool isDraft, IOrvEnum** ppiEnum) {
    if (HANDLE entered = script.entered.load()) ::SetEvent(entered);
    if (HANDLE release = script.release.load()) ::WaitForSingleObject(release, kWaitMs);
    for (int i = 0, n = script.work.load(); i < n; ++i) {
      IOrvItemPtr scratch;
      scratch.CreateInstance(CLSID_OrvItem);
      if (scratch) scratch->GetProperties()->SetValue(L"Work", THUMBNAIL_NS, _variant_t((int32_t)i));
    }
    if (FAILED(script.failWith.load()))
      return AtlReportError(CLSID_GenFakePlugin1, L"fake plug-in failure", IID_IOrvThumbnail, script.failWith.load());
    IOrvEnumPtr result;
    if (FAILED(result.CreateInstance(CLSID_OrvEnum))) return E_FAIL;
    const std::vector<UINT> widths = isDraft ? std::vector<UINT>{64} : script.Widths();
    for (UINT width : widths) {
      IOrvItemPtr thumbnail = MakeThumbnail(guid, width, isDraft);
      if (!thumbnail) return E_FAIL;
      result->Add(_variant_t(static_cast<IDispatch*>(thumbnail.GetInterfacePtr())));
    }
    *ppiEnum = result.Detach();
    return S_OK;
  }
};

// The MIME types of the tests.
#define GEN_TYPE_FULL L"image/x-gen-full"    // plug-in 1: three sizes, no draft
#define GEN_TYPE_DRAFT L"image/x-gen-draft"  // plug-in 2: makes drafts
#define GEN_TYPE_FAIL L"image/x-gen-fail"    // plug-in 3: set to fail, or to need a property
#define GEN_TYPE_NONE L"image/x-gen-none"    // no plug-in

// The fake plug-in classes in the class table of this process, listed in the per-test registry.
struct FakePlugins {
  OrvCountingClassFactory<FakePlugin<1>> factory1;
  OrvCountingClassFactory<FakePlugin<2>> factory2;
  OrvCountingClassFactory<FakePlugin<3>> factory3;
  std::vector<std::unique_ptr<OrvScopedClassOverride>> overrides;

  FakePlugins() {
    FakePlugin<1>::Script().Reset();
    FakePlugin<2>::Script().Reset();
    FakePlugin<3>::Script().Reset();
    FakePlugin<2>::Script().draft = true;
    Override(CLSID_GenFakePlugin1, &factory1);
    Override(CLSID_GenFakePlugin2, &factory2);
    Override(CLSID_GenFakePlugin3, &factory3);
    List(CLSID_GenFakePlugin1, GEN_TYPE_FULL);
    List(CLSID_GenFakePlugin2, GEN_TYPE_DRAFT);
    List(CLSID_GenFakePlugin3, GEN_TYPE_FAIL);
  }
  LONG LiveObjects() const { return factory1.LiveObjects() + factory2.LiveObjects() + factory3.LiveObjects(); }

  static void List(REFCLSID clsid, const wchar_t* mimes) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(clsid, &text), S_OK);
    const std::wstring key =
        std::wstring(L"HKEY_LOCAL_MACHINE\\Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins\\") + text;
    CoTaskMemFree(text);
    CVekRegistry::SetValue(key.c_str(), L"SupportedMIMEs", mimes);
  }

 private:
  void Override(REFCLSID clsid, IClassFactory* factory) {
    overrides.push_back(std::make_unique<OrvScopedClassOverride>(clsid, factory));
    EXPECT_EQ(overrides.back()->hr(), S_OK);
  }
};

// ---------------------------------------------------------------- thumbnail events

// One thumbnail event as a subscriber of the generator received it.
struct ThumbnailEvent {
  IUnknownPtr object;  // the event object's IUnknown identity
  VARTYPE typeVt = VT_EMPTY;
  LONG type = 0;
  VARTYPE thumbnailVt = VT_EMPTY;
  IOrvItemPtr thumbnail;
  std::wstring guid;      // the thumbnail's own GUID
  std::wstring itemGuid;  // "ItemGUID"
  UINT width = 0;
  bool draft = false;
};

// An IOrvEventSink owned by the test; it records thumbnail events and wakes its waiters.
class ThumbnailSink final : public IOrvEventSink {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvEventSink)) {
      *ppv = static_cast<IOrvEventSink*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != 1 || !params || params->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
    ThumbnailEvent e;
    try {
      const VARIANT& arg = params->rgvarg[0];
      IOrvItemPtr event;
      if ((arg.vt == VT_DISPATCH || arg.vt == VT_UNKNOWN) && arg.punkVal) {
        IUnknown* identity = nullptr;
        if (SUCCEEDED(arg.punkVal->QueryInterface(__uuidof(IUnknown), (void**)&identity)))
          e.object = IUnknownPtr(identity, false);
        event = arg.punkVal;
      }
      if (event) {
        IOrvPropertiesPtr p = event->GetProperties();
        const _variant_t type = p->GetValue(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_EVENT_NS);
        e.typeVt = type.vt;
        e.type = type.vt == VT_I4 ? type.lVal : -1;
        const _variant_t thumbnail = p->GetValue(THUMBNAIL_EVENT_PROPERTY_THUMBNAIL, THUMBNAIL_EVENT_NS);
        e.thumbnailVt = thumbnail.vt;
        if ((thumbnail.vt == VT_UNKNOWN || thumbnail.vt == VT_DISPATCH) && thumbnail.punkVal)
          e.thumbnail = thumbnail.punkVal;
        if (e.thumbnail) {
          e.guid = Text(e.thumbnail->GetGUID());
          IOrvPropertiesPtr t = e.thumbnail->GetProperties();
          e.itemGuid = Text(_bstr_t(t->GetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS)));
          e.width = (uint32_t)t->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
          e.draft = t->HasProperty(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS) != VARIANT_FALSE &&
                    (bool)t->GetValue(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS);
        }
      }
    } catch (const _com_error&) {
      e.type = -2;
    }
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
    cv_.notify_all();
    return S_OK;
  }

  bool WaitFor(size_t count, DWORD timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= count; });
  }
  std::vector<ThumbnailEvent> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_);
    return events_.size();
  }
  ULONG References() const { return refs_.load(); }

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ThumbnailEvent> events_;
};

// Advises a sink on an event source's connection point for IOrvEventSink; 0 on failure.
inline DWORD AdviseSink(IUnknown* source, IUnknown* sink) {
  IConnectionPointContainer* cpc = nullptr;
  if (FAILED(source->QueryInterface(__uuidof(IConnectionPointContainer), (void**)&cpc)) || !cpc) return 0;
  IConnectionPoint* cp = nullptr;
  DWORD cookie = 0;
  if (SUCCEEDED(cpc->FindConnectionPoint(__uuidof(IOrvEventSink), &cp)) && cp) {
    if (FAILED(cp->Advise(sink, &cookie))) cookie = 0;
    cp->Release();
  }
  cpc->Release();
  return cookie;
}

// ---------------------------------------------------------------- items and requests

// A media item as the item store keeps it (and a client sends it).
inline IOrvItemPtr MediaItem(const std::wstring& guid, const wchar_t* type, bool withUri = true,
                             const wchar_t* schemaType = L"Image") {
  IOrvItemPtr item;
  EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
  if (!item) return item;
  item->PutGUID(guid.c_str());
  if (schemaType) item->PutSchemaType(schemaType);
  IOrvPropertiesPtr p = item->GetProperties();
  p->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(type));
  if (withUri) p->SetValue(L"URI", ORV_NS_METADATA, _variant_t((L"C:\\media\\" + guid + L".jpg").c_str()));
  p->SetValue(L"LastModifiedDate", ORV_NS_METADATA, Date(45100.5));
  return item;
}

// A request item as the service sends it: the media item, with "CreateDraft" when asked.
inline IOrvItemPtr RequestItem(const std::wstring& guid, const wchar_t* type, bool createDraft = false,
                               bool withUri = true) {
  IOrvItemPtr item = MediaItem(guid, type, withUri, nullptr);
  if (item && createDraft)
    item->GetProperties()->SetValue(THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS, _variant_t(true));
  return item;
}

// An enumeration of the items.
inline IOrvEnumPtr EnumOf(const std::vector<IOrvItemPtr>& items) {
  IOrvEnumPtr e;
  EXPECT_EQ(e.CreateInstance(CLSID_OrvEnum), S_OK);
  if (!e) return e;
  for (const IOrvItemPtr& item : items) e->Add(_variant_t(static_cast<IDispatch*>(item.GetInterfacePtr())));
  return e;
}
// ... and its XML text.
inline std::wstring EnumXml(const std::vector<IOrvItemPtr>& items) {
  IOrvEnumPtr e = EnumOf(items);
  return e ? Text(e->GetXML()) : L"";
}

// A data-store change event as the store sends it.
inline IOrvItemPtr StoreEvent(int type, IOrvItemPtr item) {
  IOrvItemPtr event;
  EXPECT_EQ(event.CreateInstance(CLSID_OrvItem), S_OK);
  if (!event) return event;
  IOrvPropertiesPtr p = event->GetProperties();
  p->SetValue(ORV_DATASTORE_EVENT_PROPERTY_TYPE, ORV_NS_DATASTORE_EVENT, _variant_t((int32_t)type, VT_INT));
  if (item)
    p->SetValue(ORV_DATASTORE_EVENT_PROPERTY_ITEM, ORV_NS_DATASTORE_EVENT,
                _variant_t(static_cast<IDispatch*>(item.GetInterfacePtr())));
  return event;
}

struct ErrorText {
  std::wstring description;
};
inline ErrorText TakeErrorInfo() {
  ErrorText out;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return out;
  BSTR text = nullptr;
  if (SUCCEEDED(info->GetDescription(&text)) && text) out.description = text;
  SysFreeString(text);
  info->Release();
  return out;
}

// The texts of the event log, each without the logger's head.
inline std::vector<std::wstring> Logged() {
  std::vector<std::wstring> texts;
  for (const OrvEventLogRecord& r : OrvEventLogRead()) {
    const std::wstring& s = r.strings.empty() ? std::wstring() : r.strings[0];
    const size_t head = s.find(L"\n\n");
    texts.push_back(head == std::wstring::npos ? s : s.substr(head + 2));
  }
  return texts;
}
inline bool LoggedContains(const std::wstring& piece) {
  for (const std::wstring& t : Logged())
    if (t.find(piece) != std::wstring::npos) return true;
  return false;
}
// The event log takes messages up to this level (2 WARNING by default, 3 with the trace lines).
inline void PutLogLevel(DWORD level) {
  CVekRegistry::SetValue(L"HKEY_CURRENT_USER\\Software\\Ostrell\\Logging\\Ostrell Orv Platform", L"EventLogLevel",
                         level);
}

// ---------------------------------------------------------------- the fixture

class GeneratorFixture : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* module : {ORV_ITEMS_MODULE, ORV_EVENTS_MODULE, ORV_DATASTORE_MODULE, ORV_COMPONENT_MODULE})
      ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(module).c_str()), S_OK) << module;
    OrvDataStoreTestReset();
    OrvEventTestReset();
    plugins_ = std::make_unique<FakePlugins>();
  }
  void TearDown() override {
    OrvDataStoreTestReset();
    OrvEventFailAdvise(S_OK, nullptr);
    EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
    plugins_.reset();
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // The data-store path of the tests (Windows form) and its two folders (Linux form).
  std::wstring StorePath() const { return WinPath("store"); }
  std::string ItemFolder() const { return Path("store"); }
  std::string ThumbnailFolder() const { return Path("store/Thumbnail"); }

  // A store object of the test's own on a folder of the test, created when missing.
  static IOrvDataStorePtr OpenStore(const std::wstring& path) {
    IOrvDataStorePtr store;
    EXPECT_EQ(store.CreateInstance(CLSID_OrvDataStore), S_OK);
    if (!store) return store;
    const HRESULT hr = store->raw_Open(_variant_t(path.c_str()), _variant_t((int32_t)ORV_DATASTORE_OPEN_CREATE, VT_INT),
                                       _variant_t(L"generator-test"));
    EXPECT_EQ(hr, S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
    return SUCCEEDED(hr) ? store : IOrvDataStorePtr();
  }
  // The item store, made for the generator to find (it opens it without creating it).
  IOrvDataStorePtr ItemStore() { return OpenStore(StorePath()); }
  // The thumbnail store as the generator leaves it, opened by the test.
  IOrvDataStorePtr ThumbnailStore() { return OpenStore(StorePath() + L"\\Thumbnail"); }

  static IOrvEnumPtr Query(IOrvDataStore* store, const wchar_t* select, const std::wstring& where = L"") {
    IOrvEnum* out = nullptr;
    const HRESULT hr =
        store->raw_Query(_bstr_t(select), where.empty() ? vtMissing : _variant_t(where.c_str()), vtMissing, &out);
    EXPECT_EQ(hr, S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
    return IOrvEnumPtr(out, false);
  }
  // The thumbnail records of an item.
  static std::vector<IOrvItemPtr> Thumbnails(IOrvDataStore* store, const std::wstring& itemGuid) {
    std::vector<IOrvItemPtr> out;
    IOrvEnumPtr found = Query(store, L"Thumbnail", L"Thumbnail.ItemGUID = \"" + itemGuid + L"\"");
    for (LONG i = 0; found && i < found->GetCount(); ++i) out.push_back(IOrvItemPtr(found->Item(_variant_t((int32_t)i))));
    return out;
  }
  static LONG CountAll(IOrvDataStore* store, const wchar_t* select) {
    IOrvEnumPtr found = Query(store, select);
    return found ? found->GetCount() : -1;
  }
  static UINT WidthOf(IOrvItem* thumbnail) {
    return (uint32_t)thumbnail->GetProperties()->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
  }

  std::unique_ptr<FakePlugins> plugins_;
};

}  // namespace gentest
