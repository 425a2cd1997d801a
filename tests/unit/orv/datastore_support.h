// Shared pieces of the data-store library's tests: the fixture that registers the item, event and
// data-store modules into the per-test registry (the tests then use them through COM only), the
// component's "Thumbnail" schema, item builders and a recording event sink.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvDataStore.h"
#include "OrvEvents.h"
#include "OrvFormat.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"
#include "test/OrvDataStoreTest.h"
#include "test/OrvEventsTest.h"

namespace datastore_test {

// Upper bound in milliseconds for the waits below. WaitFor returns as soon as its condition holds,
// so a passing test does not pay this time there; a long value costs something only when events
// fail to arrive.
constexpr int kWaitMs = 20000;

// Built once per program as BSTRs, because the property calls below take the namespace as a BSTR
// with every name. Allocating them during static initialisation is fine: BSTR allocation does not
// need COM to be initialised.
inline const _bstr_t kThumbNs(ORV_NS_THUMBNAIL);
inline const _bstr_t kMetaNs(ORV_NS_METADATA);
inline const _bstr_t kEventNs(ORV_NS_DATASTORE_EVENT);

// The component's "Thumbnail" schema: ten properties and the index on ItemGUID.
inline std::wstring ThumbnailSchemaXml() {
  // Held as std::wstring so that the + chain below joins strings; two wide literals cannot be
  // added. GUID belongs to the metadata namespace and the other nine properties to the thumbnail
  // one.
  const std::wstring t = ORV_NS_THUMBNAIL;
  const std::wstring m = ORV_NS_METADATA;
  return L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<schema>\r\n"
         L"  <schematype name=\"Thumbnail\" root=\"true\">\r\n"
         L"    <property name=\"GUID\" namespace=\"" +
         m +
         L"\" type=\"guid\" canbenull=\"false\"/>\r\n"
         L"    <property name=\"ItemGUID\" namespace=\"" +
         t +
         L"\" type=\"guid\" canbenull=\"false\"/>\r\n"
         L"    <property name=\"LastModifiedDate\" namespace=\"" +
         t +
         L"\" type=\"date\" canbenull=\"false\"/>\r\n"
         L"    <property name=\"Source\" namespace=\"" +
         t +
         L"\" type=\"string\" canbenull=\"true\"/>\r\n"
         L"    <property name=\"Format\" namespace=\"" +
         t +
         L"\" type=\"string\" canbenull=\"false\"/>\r\n"
         L"    <property name=\"Size\" namespace=\"" +
         t +
         L"\" type=\"int\" canbenull=\"false\"/>\r\n"
         L"    <property name=\"Data\" namespace=\"" +
         t +
         L"\" type=\"blob\" canbenull=\"false\"/>\r\n"
         L"    <property name=\"Width\" namespace=\"" +
         t +
         L"\" type=\"int\" canbenull=\"true\"/>\r\n"
         L"    <property name=\"Height\" namespace=\"" +
         t +
         L"\" type=\"int\" canbenull=\"true\"/>\r\n"
         L"    <property name=\"Draft\" namespace=\"" +
         t +
         L"\" type=\"bool\" default=\"false\"/>\r\n"
         L"    <index><property name=\"ItemGUID\"/></index>\r\n"
         L"  </schematype>\r\n</schema>\r\n";
}

// Byte i is (i * 31 + seed) mod 256, so the default seed gives 7, 38, 69 and so on. Two seeds that
// differ mod 256 give blobs that differ at every position, which lets a test tell which blob it
// read back.
inline _variant_t Bytes(size_t n, unsigned char seed = 7) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, (ULONG)n);
  for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(sa->pvData)[i] = (unsigned char)(i * 31 + seed);
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  // The false argument attaches the array instead of copying it, so the returned variant owns the
  // SAFEARRAY and destroys it.
  return _variant_t(v, false);
}

// Makes an integer variant of an exact VARTYPE, so a test controls the type a method receives as
// well as the value. Narrow types keep the low bits of the value.
inline _variant_t Typed(VARTYPE vt, int64_t value) {
  VARIANT v;
  VariantInit(&v);
  // Clears the full eight bytes of the union, so a narrow type leaves no stray data above its own
  // field.
  v.llVal = 0;
  switch (vt) {
    // Any nonzero value becomes VARIANT_TRUE, which is -1 and not 1.
    case VT_BOOL: v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_I4: v.lVal = (LONG)value; break;
    case VT_INT: v.intVal = (INT)value; break;
    case VT_UINT: v.uintVal = (UINT)value; break;
    case VT_UI4: v.ulVal = (ULONG)value; break;
    case VT_I8: v.llVal = value; break;
    case VT_UI8: v.ullVal = (ULONGLONG)value; break;
    case VT_I2: v.iVal = (SHORT)value; break;
    default: v.llVal = value; break;
  }
  v.vt = vt;
  return _variant_t(v, false);
}

// An OLE date counts days, with the time of day in the fraction: 45000.25 is 06:00 on day 45000.
inline _variant_t Date(double d) {
  VARIANT v;
  v.vt = VT_DATE;
  v.date = d;
  return _variant_t(v, false);
}

inline _variant_t Dispatch(IDispatch* p) {
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = p;
  return _variant_t(v);  // AddRef'd copy
}

// A null or empty BSTR gives an empty string. Passing the length keeps embedded null characters
// that a plain pointer conversion would cut off.
inline std::wstring Text(const _bstr_t& b) { return b.length() ? std::wstring((const wchar_t*)b, b.length()) : L""; }

// Gives a repeatable GUID string that differs for different n, since n fills the first group: 16
// gives {00000010-0000-4000-8000-000000000070}, where 0x70 is 16 * 7. Keep n small enough that n *
// 7 fits in an int.
inline std::wstring GuidText(int n) {
  wchar_t buf[64];
  swprintf_s(buf, 64, L"{%08X-0000-4000-8000-%012X}", n, n * 7);
  return buf;
}

struct ErrorText {
  std::wstring description;
  std::wstring source;
};
// GetErrorInfo hands over the calling thread's error object and clears it, so a second call
// returns empty strings. Call this on the thread of the failed call, before further COM calls can
// replace the error.
inline ErrorText TakeErrorInfo() {
  ErrorText out;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return out;
  BSTR text = nullptr;
  if (SUCCEEDED(info->GetDescription(&text)) && text) out.description = text;
  SysFreeString(text);
  // Reset because the BSTR was just freed; if GetSource failed without writing to it, the second
  // SysFreeString would free it again.
  text = nullptr;
  if (SUCCEEDED(info->GetSource(&text)) && text) out.source = text;
  SysFreeString(text);
  info->Release();
  return out;
}

// ---------------------------------------------------------------- a recording sink
class RecordingSink final : public IOrvEventSink {
 public:
  struct Event {
    // The event type when it arrived as VT_INT. Another variant type is stored negated, so VT_I4
    // gives -3. An argument that yields no item gives -1000 minus its type, so a VT_BSTR argument
    // gives -1008.
    int kind = 0;
    std::wstring guid;
    // Holds a reference, so the record stays alive until Clear, or until the sink and every copy
    // returned by Events are gone.
    IOrvItemPtr item;  // the record the event carries
    std::thread::id thread;
  };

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
  // Reaching zero deletes nothing, so a sink can be a local variable, but it must outlive every
  // connection that holds it.
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // owned by the test
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // A call with another dispatch id or argument count is refused and leaves no record, so
    // WaitFor does not count it.
    if (id != 1 || !params || params->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
    Event e;
    e.thread = std::this_thread::get_id();
    const VARIANT& arg = params->rgvarg[0];
    IOrvItemPtr event;
    // punkVal and pdispVal share storage, so one read serves both types. The assignment queries
    // for IOrvItem and leaves event null if the object lacks that interface.
    if ((arg.vt == VT_DISPATCH || arg.vt == VT_UNKNOWN) && arg.punkVal) event = arg.punkVal;
    if (event) {
      IOrvPropertiesPtr props = event->GetProperties();
      _variant_t kind = props->GetValue(L"DataStoreEventType", kEventNs);
      e.kind = kind.vt == VT_INT ? kind.intVal : -kind.vt;
      _variant_t item = props->GetValue(L"Item", kEventNs);
      if (item.vt == VT_DISPATCH && item.pdispVal) e.item = item.pdispVal;
      if (e.item) e.guid = Text(e.item->GetGUID());
    } else {
      e.kind = -1000 - arg.vt;
    }
    // Taken after the property calls above, so no COM call runs while the mutex is held and a test
    // reading the list is not blocked by one.
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
    cv_.notify_all();
    return S_OK;
  }

  // Counts events since the last Clear, including those that arrived before the call. More than
  // count also satisfies it, so a test that needs an exact number must check Events as well. False
  // means the time ran out.
  bool WaitFor(size_t count, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= count; });
  }
  // Returns a copy, so the test can walk it while further events arrive.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    events_.clear();
  }
  // The count starts at zero and the test's own use adds nothing, so this is the number of
  // references others hold; it can show whether a connection let the sink go.
  ULONG References() const { return refs_.load(); }

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline IOrvItemPtr NewItem() {
  IOrvItemPtr item;
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. On
  // failure the caller receives a null pointer.
  EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
  return item;
}
inline IOrvEnumPtr NewEnum() {
  IOrvEnumPtr en;
  EXPECT_EQ(en.CreateInstance(CLSID_OrvEnum), S_OK);
  return en;
}
// A thumbnail item as a plug-in makes it (no GUID, no schema type).
inline IOrvItemPtr Thumbnail(const std::wstring& itemGuid, UINT width, UINT height, size_t bytes = 64,
                             const wchar_t* guid = nullptr) {
  IOrvItemPtr t = NewItem();
  if (guid) t->PutGUID(guid);
  IOrvPropertiesPtr p = t->GetProperties();
  p->SetValue(L"ItemGUID", kThumbNs, _variant_t(itemGuid.c_str()));
  p->SetValue(L"LastModifiedDate", kThumbNs, Date(45000.25));
  p->SetValue(L"Source", kThumbNs, _variant_t(L"OrvPlatform"));
  p->SetValue(L"Format", kThumbNs, _variant_t(L"image/jpeg"));
  // Size goes in as VT_I8, and Width and Height as VT_UINT, while the schema above declares the
  // three as int.
  p->SetValue(L"Size", kThumbNs, Typed(VT_I8, (int64_t)bytes));
  // The low byte of the width seeds the data, so thumbnails of different widths carry different
  // bytes unless the widths differ by a multiple of 256. Width 96 starts with 96, 127.
  p->SetValue(L"Data", kThumbNs, Bytes(bytes, (unsigned char)width));
  p->SetValue(L"Width", kThumbNs, Typed(VT_UINT, width));
  p->SetValue(L"Height", kThumbNs, Typed(VT_UINT, height));
  return t;
}

// ---------------------------------------------------------------- the fixture
class DataStoreTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    orvtest::IsolatedTest::SetUp();
    // The multithreaded apartment lets calls from other threads reach the sink without a message
    // loop in the test. SUCCEEDED also accepts S_FALSE, returned when COM is already initialised
    // on this thread.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RegisterModules();
  }
  void TearDown() override {
    // The wait precedes the two counts, so they are taken after event delivery has gone idle. Both
    // must be zero, so a test has to release its stores before its body ends; a pointer kept in a
    // fixture member would fail here.
    EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ORV_DATASTORE_MODULE, "COrvDataStore"), 0);
    EXPECT_EQ(OrvDataStoreLiveConnections(), 0);
    CoUninitialize();
    orvtest::IsolatedTest::TearDown();
  }

  static void RegisterModules() {
    // ASSERT stops at the first module that fails and prints its name.
    for (const char* module : {ORV_ITEMS_MODULE, ORV_EVENTS_MODULE, ORV_DATASTORE_MODULE})
      ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(module).c_str()), S_OK) << module;
  }

  static IOrvDataStorePtr NewStore() {
    IOrvDataStorePtr store;
    EXPECT_EQ(store.CreateInstance(CLSID_OrvDataStore), S_OK);
    return store;
  }
  // A store object opened on a folder of the test (created with flag 0x2, as the thumbnail store is).
  IOrvDataStorePtr OpenStore(const std::string& name, int flags = 318) {
    IOrvDataStorePtr store = NewStore();
    if (!store) return store;
    // The raw_ form returns the HRESULT instead of throwing. The error text is fetched only when
    // the check fails, because the streamed operands are not evaluated on success. The default
    // flags, 318, are 0x13E, which includes 0x2.
    const HRESULT hr =
        store->raw_Open(_variant_t(WinPath(name).c_str()), Typed(VT_INT, flags), _variant_t(L"datastore-test"));
    EXPECT_EQ(hr, S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
    return store;
  }
  // A thumbnail store: opened and given the component's schema.
  IOrvDataStorePtr OpenThumbnails(const std::string& name = "Thumbnail") {
    IOrvDataStorePtr store = OpenStore(name);
    if (store) {
      // The import runs on every call, so a test that wants to reopen a folder without it should
      // use OpenStore.
      EXPECT_EQ(store->GetSchemaManager()->raw_ImportSchema(_bstr_t(ThumbnailSchemaXml().c_str())), S_OK);
    }
    return store;
  }

  static IOrvEnumPtr Query(IOrvDataStore* store, const wchar_t* select, const wchar_t* where = nullptr) {
    IOrvEnum* out = nullptr;
    // A null where is passed as vtMissing, the COM form of an omitted argument, not as an empty
    // string.
    const HRESULT hr = store->raw_Query(_bstr_t(select), where ? _variant_t(where) : vtMissing, vtMissing, &out);
    EXPECT_EQ(hr, S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
    EXPECT_NE(out, nullptr);
    // Takes over the reference the query returned, without a further AddRef.
    return IOrvEnumPtr(out, false);
  }
  static LONG Count(IOrvDataStore* store, const wchar_t* select, const wchar_t* where = nullptr) {
    IOrvEnumPtr e = Query(store, select, where);
    // -1 marks a failed query, which keeps it distinct from 0 for an empty result.
    return e ? e->GetCount() : -1;
  }
  static IOrvItemPtr At(IOrvEnum* e, LONG i) {
    _variant_t v = e->Item(Typed(VT_I4, i));
    // The smart pointer takes its own reference, so the item outlives the variant it came from.
    return IOrvItemPtr(v.pdispVal);
  }

  // Advises the sink on the store's connection point; returns the cookie.
  static DWORD Advise(IOrvDataStore* store, IUnknown* sink) {
    IConnectionPointContainer* cpc = nullptr;
    EXPECT_EQ(store->QueryInterface(__uuidof(IConnectionPointContainer), (void**)&cpc), S_OK);
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(cpc->FindConnectionPoint(__uuidof(IOrvEventSink), &cp), S_OK);
    DWORD cookie = 0;
    // A failed Advise leaves the cookie at 0. The cookie is meaningful only to this store's
    // connection point, so give Unadvise the same store.
    EXPECT_EQ(cp->Advise(sink, &cookie), S_OK);
    cp->Release();
    cpc->Release();
    return cookie;
  }
  static void Unadvise(IOrvDataStore* store, DWORD cookie) {
    IConnectionPointContainer* cpc = nullptr;
    // ASSERT works here because the function returns void; it ends this helper but not the calling
    // test.
    ASSERT_EQ(store->QueryInterface(__uuidof(IConnectionPointContainer), (void**)&cpc), S_OK);
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(cpc->FindConnectionPoint(__uuidof(IOrvEventSink), &cp), S_OK);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    cp->Release();
    cpc->Release();
  }
};

}  // namespace datastore_test
