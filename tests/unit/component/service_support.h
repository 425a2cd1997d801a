// What the service's tests share: a fixture that registers the platform's modules and the
// component into the per-test registry (on top of the generator tests' fake plug-ins) and can
// hand the services the server library's fake generators (test/OrvServerTest.h: they record
// their requests and can fail, block or refuse a disconnection on demand), and builders for
// items, stored thumbnails and the parsed request text. Events are received by the generator
// tests' ThumbnailSink.
//
// The service is reached through COM (the module), or as an object of the component's core linked
// into the test executable where a test looks at its pending list. Nothing here sleeps: waits are
// on events, or polls with a time-out.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvServer.h"
#include "OrvThumbnailService.h"
#include "VekBuf.h"
#include "VekException.h"
#include "VekFileUtilities.h"
#include "VekResource.h"
#include "generator_support.h"
#include "test/OrvServerTest.h"

namespace svctest {

using gentest::Date;
using gentest::EnumOf;
using gentest::GuidText;
using gentest::kWaitMs;
using gentest::Text;
using gentest::ThumbnailSink;

constexpr HRESULT kComponentError = (HRESULT)0x80045D53;

// The error document of the thread's error information, read back.
inline CVekException TakeError() {
  CVekException e;
  e.LoadXML(gentest::TakeErrorInfo().description.c_str());
  return e;
}
inline int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

// ---------------------------------------------------------------- events

// The IUnknown identity of an object.
inline IUnknownPtr Identity(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (!object || FAILED(object->QueryInterface(__uuidof(IUnknown), (void**)&identity))) return IUnknownPtr();
  return IUnknownPtr(identity, false);
}

// A thumbnail event as the generator sends it: an item with "Type" (VT_I4) and "Thumbnail".
inline IOrvItemPtr ThumbnailEvent(LONG type, IOrvItemPtr thumbnail, bool withType = true) {
  IOrvItemPtr event;
  EXPECT_EQ(event.CreateInstance(CLSID_OrvItem), S_OK);
  IOrvPropertiesPtr p = event->GetProperties();
  if (withType) p->SetValue(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_EVENT_NS, _variant_t((int32_t)type, VT_I4));
  if (thumbnail)
    p->SetValue(THUMBNAIL_EVENT_PROPERTY_THUMBNAIL, THUMBNAIL_EVENT_NS,
                _variant_t(static_cast<IUnknown*>(thumbnail.GetInterfacePtr()), true));
  return event;
}

// ---------------------------------------------------------------- requests as the generator got them

struct SentItem {
  std::wstring guid;
  VARTYPE createDraftVt = VT_EMPTY;
  bool createDraft = false;
  IOrvItemPtr item;
};

inline std::vector<SentItem> ParseRequest(const std::wstring& xml) {
  std::vector<SentItem> out;
  IOrvEnumPtr e;
  EXPECT_EQ(e.CreateInstance(CLSID_OrvEnum), S_OK);
  if (!e || FAILED(e->raw_FromXML(_bstr_t(xml.c_str())))) {
    ADD_FAILURE() << "request text does not parse";
    return out;
  }
  for (LONG i = 0; i < e->GetCount(); ++i) {
    SentItem s;
    s.item = IOrvItemPtr(e->Item(_variant_t((int32_t)i)));
    s.guid = Text(s.item->GetGUID());
    const _variant_t draft = s.item->GetProperties()->GetValue(THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS);
    s.createDraftVt = draft.vt;
    s.createDraft = draft.vt == VT_BOOL && draft.boolVal != VARIANT_FALSE;
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------- results

struct Got {
  std::wstring itemGuid;
  UINT width = 0;
  bool draft = false;
  std::wstring guid;  // the record's own
};

inline std::vector<Got> Read(IOrvEnum* result) {
  std::vector<Got> out;
  for (LONG i = 0; result && i < result->GetCount(); ++i) {
    IOrvItemPtr t(result->Item(_variant_t((int32_t)i)));
    IOrvPropertiesPtr p = t->GetProperties();
    Got g;
    g.guid = Text(t->GetGUID());
    g.itemGuid = Text(_bstr_t(p->GetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS)));
    g.width = (uint32_t)p->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
    const _variant_t d = p->GetValue(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS);
    g.draft = d.vt != VT_EMPTY && (bool)d;
    out.push_back(g);
  }
  return out;
}
inline std::vector<UINT> Widths(IOrvEnum* result) {
  std::vector<UINT> w;
  for (const Got& g : Read(result)) w.push_back(g.width);
  return w;
}

inline _variant_t Flags(int32_t flags) { return _variant_t(flags, VT_I4); }

// ---------------------------------------------------------------- the fixture

class ServiceFixture : public gentest::GeneratorFixture {
 protected:
  void SetUp() override {
    GeneratorFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const char* module : {ORV_SERVER_MODULE, ORV_ITEMPLUGINS_MODULE})
      ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(module).c_str()), S_OK) << module;
    OrvServerReset();
    // The item store is opened without the create flag: it must exist before Init.
    items_ = ItemStore();
    ASSERT_TRUE(items_);
    factory_ = std::make_shared<OrvFakeGeneratorFactoryState>();
    generators_ = factory_->generators;
    // Handed out initialised: a service that calls Init on one fails.
    generators_->initFailure.Set(E_UNEXPECTED);
    factoryClass_ = std::make_unique<OrvFakeGeneratorFactoryClassFactory>(factory_);
  }
  void TearDown() override {
    if (HANDLE release = generators_ ? generators_->generateRelease.load() : nullptr) ::SetEvent(release);
    fakeFactory_.reset();
    items_ = nullptr;
    OrvServerReset();
    GeneratorFixture::TearDown();
    for (HANDLE h : handles_) ::CloseHandle(h);
  }

  // From now on the services obtain their generators from the fake factory.
  void UseFakeGenerators() {
    fakeFactory_ = std::make_unique<OrvScopedClassOverride>(CLSID_OrvThumbnailGeneratorFactory, factoryClass_.get());
    ASSERT_EQ(fakeFactory_->hr(), S_OK);
  }

  // A service through COM (the module), initialised on the test's store unless told otherwise.
  IOrvThumbnailServicePtr NewService(bool init = true) {
    IOrvThumbnailServicePtr service;
    const HRESULT hr = service.CreateInstance(CLSID_OrvThumbnailService);
    EXPECT_EQ(hr, S_OK) << orv::WideToUtf8(gentest::TakeErrorInfo().description);
    if (service && init) {
      const HRESULT initHr = service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing);
      EXPECT_EQ(initHr, S_OK) << orv::WideToUtf8(gentest::TakeErrorInfo().description);
    }
    return service;
  }

  // The thumbnails of one item, stored by the test: one record per width (height = width / 2).
  void Store(const std::wstring& itemGuid, const std::vector<UINT>& widths, bool draft = false,
             double date = 45000.25) {
    IOrvDataStorePtr store = ThumbnailStore();
    ASSERT_TRUE(store);
    ImportSchema(store);
    for (UINT width : widths) {
      IOrvItemPtr t = gentest::MakeThumbnail(itemGuid, width, draft);
      t->GetProperties()->SetValue(THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, THUMBNAIL_NS, Date(date));
      IDispatch* out = nullptr;
      ASSERT_EQ(store->raw_AddItem(t, vtMissing, &out), S_OK) << orv::WideToUtf8(gentest::TakeErrorInfo().description);
      if (out) out->Release();
    }
  }

  // The component's "Thumbnail" schema (the test executable carries the module's resources), so
  // that the test can store thumbnails before any service has opened the store.
  static void ImportSchema(IOrvDataStorePtr store) {
    CVekBufMalloc bytes;
    CVekResource::LoadBinaryResource(ORV_THIS_MODULE(), MAKEINTRESOURCEW(IDR_THUMBNAIL_SCHEMA),
                                     ORV_THUMBNAIL_SCHEMA_RESOURCE_TYPE, bytes);
    const CStringW schema = CVekFileUtilities::FileContentToString(bytes, EVekTextEncoding_Ansi);
    ASSERT_EQ(store->GetSchemaManager()->raw_ImportSchema(_bstr_t(schema.GetString())), S_OK);
  }

  HRESULT Get(IOrvThumbnailService* service, IDispatch* itemOrEnum, const _variant_t& flags, IOrvEnumPtr& result) {
    IOrvEnum* out = nullptr;
    const HRESULT hr = service->raw_GetThumbnails(itemOrEnum, flags, &out);
    result = IOrvEnumPtr(out, false);
    return hr;
  }

  // The spied queries of the stores whose folder ends in `tail`, since the last spy reset.
  static std::vector<OrvDataStoreSpyQuery> StoreQueries(const std::wstring& tail) {
    std::vector<OrvDataStoreSpyQuery> out;
    for (const OrvDataStoreSpyQuery& q : OrvDataStoreSpyQueries())
      if (q.folder.size() >= tail.size() && q.folder.compare(q.folder.size() - tail.size(), tail.size(), tail) == 0)
        out.push_back(q);
    return out;
  }

  // Waits until the fake generators have been asked `n` times.
  bool WaitForGenerate(LONG n) {
    return orvtest::WaitUntil([&] { return generators_->generateCalls.load() >= n; }, (int)kWaitMs);
  }

  HANDLE NewEvent() {
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles_.push_back(h);
    return h;
  }

  IOrvDataStorePtr items_;  // the item store, as the test sees it
  std::shared_ptr<OrvFakeGeneratorFactoryState> factory_;  // the fake factories' calls and failures
  std::shared_ptr<OrvFakeGeneratorState> generators_;      // ... and their generators'
  std::unique_ptr<OrvFakeGeneratorFactoryClassFactory> factoryClass_;
  std::unique_ptr<OrvScopedClassOverride> fakeFactory_;
  std::vector<HANDLE> handles_;
};

}  // namespace svctest
