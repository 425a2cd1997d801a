// The plug-in handler over the component's plug-in factory (reached through COM) and fake plug-ins
// of this file: one resolution per item type, the required properties of the plug-ins (declared
// ones, the defaults, the union of a type), draft support, resolutions that fail, a factory that
// cannot be made or hands out something that is no plug-in, and Clear.
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailHandler.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekRegistry.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"

namespace {

// Upper limit in milliseconds for WaitUntil when a test waits for the handler's factory to notice
// a registration change; the wait ends as soon as the condition holds.
constexpr int kWaitBoundMs = 60000;

// The same key written twice: CVekRegistry takes the root as part of the path, RegDeleteTreeW
// takes it as a handle. Change both together, or the clean-up between cases would empty a
// different key from the one Register writes.
constexpr wchar_t kPluginsKey[] = L"HKEY_LOCAL_MACHINE\\Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins";
constexpr wchar_t kPluginsSubKey[] = L"Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins";
constexpr wchar_t kMeta[] = ORV_NS_METADATA;
// Differs from kMeta and serves no other purpose: it shows that the namespace counts when two
// pairs are compared.
constexpr wchar_t kOtherNs[] = L"http://example.invalid/other";

// Name first, namespace second, the order in which ToPairs reads a COrvRequiredProperty.
typedef std::pair<std::wstring, std::wstring> Pair;
typedef std::vector<Pair> Pairs;

// The pairs the handler adds by itself. A plug-in that declares nothing gets the first two; one
// that declares gets all three, each only if it is not in its list yet.
const Pair kItemType{L"ItemType", kMeta};
const Pair kUri{L"URI", kMeta};
const Pair kDate{L"LastModifiedDate", kMeta};

// Flattens the handler's list into comparable values, order included. A null list comes out empty,
// so a test that must tell "no list" from "empty list" compares the pointer itself.
Pairs ToPairs(const COrvRequiredPropertyList* list) {
  Pairs out;
  if (list)
    for (const COrvRequiredProperty& p : *list) out.emplace_back(p.first.GetString(), p.second.GetString());
  return out;
}

// Needs COM started and the items module registered, as SetUp does. EXPECT is used because ASSERT
// does not compile in a function that returns a value; after a failure the null pointer is still
// returned.
IOrvItemPtr NewItem() {
  IOrvItemPtr item;
  EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
  return item;
}

// An item with the given "ItemType", or without one.
IOrvItemPtr Item(const wchar_t* type) {
  IOrvItemPtr item = NewItem();
  // A null type leaves the property out altogether, while L"" sets it to an empty text;
  // AnItemWithoutTypeHasNoPlugins relies on the difference.
  if (type) item->GetProperties()->SetValue(L"ItemType", kMeta, _variant_t(type));
  return item;
}

// What a fake plug-in class answers, and how often it was asked.
struct PluginClass {
  // The CLSID in braces. It serves as the registry subkey name in Register and as the text that
  // Clsid parses, so both refer to the same class.
  const wchar_t* subkey;
  // VARIANT_BOOL and not bool, so that a test can answer with 1, which is neither VARIANT_TRUE
  // (-1) nor VARIANT_FALSE.
  VARIANT_BOOL draft = VARIANT_FALSE;
  VARIANT_BOOL declares = VARIANT_FALSE;
  Pairs declared;
  // Makes get_RequiredProperties report S_OK with a null pointer, a success without a result.
  bool nullCollection = false;
  // These members are atomic because plug-ins can be created outside the test's own calls: one
  // test waits for creations to rise without calling the handler meanwhile.
  std::atomic<HRESULT> capabilityFails{S_OK};
  std::atomic<HRESULT> propertiesFail{S_OK};
  std::atomic<bool> capabilityThrows{false};
  std::atomic<int> creations{0};
  // Objects that exist now, whereas creations counts those ever made through the class object.
  // TearDown expects it to be back at 0.
  std::atomic<int> live{0};
  std::atomic<int> capabilityCalls{0};
  std::atomic<int> propertiesCalls{0};

  explicit PluginClass(const wchar_t* name) : subkey(name) {}
  // Leaves live alone. A handler's factory may still hold plug-ins at this point, and their later
  // Release would push a zeroed count below 0.
  void Reset() {
    draft = declares = VARIANT_FALSE;
    declared.clear();
    nullCollection = false;
    capabilityFails = S_OK;
    propertiesFail = S_OK;
    capabilityThrows = false;
    creations = capabilityCalls = propertiesCalls = 0;
  }
  CLSID Clsid() const {
    CLSID clsid{};
    CLSIDFromString(subkey, &clsid);
    return clsid;
  }
};

// Reads its answers from the shared PluginClass on every call, so a test can change the behaviour
// of objects the factory already holds. Both bases bring in IUnknown, and the single set of
// methods here serves both.
class FakePlugin final : public IOrvThumbnail, public IDispatch {
 public:
  explicit FakePlugin(PluginClass& cls) : cls_(cls) { ++cls_.live; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // COM identity demands the same pointer for every IUnknown request, so it goes through one
    // fixed base. A direct cast to IUnknown would also be ambiguous with two such bases.
    if (riid == IID_IUnknown || riid == IID_IOrvThumbnail)
      *ppv = static_cast<IOrvThumbnail*>(this);
    else if (riid == IID_IDispatch)
      *ppv = static_cast<IDispatch*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because the members are gone after delete. For the same
    // reason live is lowered first, while cls_ can still be read.
    const ULONG n = --refs_;
    if (n == 0) {
      --cls_.live;
      delete this;
    }
    return n;
  }

  // The handler tests only look at capabilities and required properties, so generating answers
  // success without an enumeration.
  STDMETHODIMP raw_Generate(IOrvItem*, VARIANT, IOrvEnum** ppiEnum) override {
    if (ppiEnum) *ppiEnum = nullptr;
    return S_OK;
  }
  STDMETHODIMP raw_QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) override {
    // Counted before the failure switches, so a question that goes wrong counts as asked.
    ++cls_.capabilityCalls;
    // Neither an HRESULT nor a CVekException; AFailedResolutionLeavesNothingBehind expects the
    // handler to report it as a CVekException with E_FAIL.
    if (cls_.capabilityThrows) throw std::runtime_error("capability question failed");
    if (FAILED(cls_.capabilityFails.load())) return cls_.capabilityFails;
    *pbRetVal = nCapability == EOrvThumbnailCapability_DraftThumbnail          ? cls_.draft
                : nCapability == EOrvThumbnailCapability_RequiredProperties ? cls_.declares
                                                                              : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_RequiredProperties(IOrvProperties** ppiRetVal) override {
    ++cls_.propertiesCalls;
    *ppiRetVal = nullptr;
    if (FAILED(cls_.propertiesFail.load())) return cls_.propertiesFail;
    if (cls_.nullCollection) return S_OK;
    // Borrows the property collection of a fresh item instead of implementing IOrvProperties. The
    // item goes at the end of this statement; the smart pointer keeps the collection. The value 0
    // stored below is filler, as the tests compare names and namespaces only.
    IOrvPropertiesPtr properties = NewItem()->GetProperties();
    for (const Pair& p : cls_.declared) properties->SetValue(p.first.c_str(), p.second.c_str(), _variant_t((int32_t)0));
    *ppiRetVal = properties.Detach();
    return S_OK;
  }

  // IDispatch: present only so that the item library's enumeration takes the object.
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  // Private, so the object can be neither placed on the stack nor deleted from outside; it ends
  // through Release.
  ~FakePlugin() = default;
  PluginClass& cls_;
  // Starts at 1: the reference belongs to whoever wrote new, here the maker function given to
  // FakeClassObject.
  std::atomic<ULONG> refs_{1};
};

// A class object owned by the test; its count only counts. `make` gives the new object with one
// reference, or fails.
class FakeClassObject final : public IClassFactory {
 public:
  explicit FakeClassObject(std::function<HRESULT(IUnknown**)> make) : make_(std::move(make)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Fixed answers, since no caller may end this object. Its owner, objects_ or a test's stack,
  // must therefore keep it alive longer than the override that hands it out.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* object = nullptr;
    const HRESULT hr = make_(&object);
    if (FAILED(hr)) return hr;
    // The maker's reference is dropped whatever the outcome. On success the count goes 1, 2, 1 and
    // the caller holds the one left; when the interface is refused it goes 1, 0 and the object is
    // destroyed.
    const HRESULT qi = object->QueryInterface(riid, ppv);
    object->Release();
    return qi;
  }

 private:
  std::function<HRESULT(IUnknown**)> make_;
};

// A plug-in factory that hands out one element that is no plug-in (an item).
class NotPluginFactory final : public IOrvThumbnailFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // One pointer can answer all three requests because IOrvThumbnailFactory itself derives from
    // IDispatch.
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IOrvThumbnailFactory) return E_NOINTERFACE;
    *ppv = static_cast<IOrvThumbnailFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP raw_CreatePlugin(IOrvItem*, VARIANT, IOrvEnum** ppiPlugin) override {
    IOrvEnumPtr plugins;
    const HRESULT hr = plugins.CreateInstance(CLSID_OrvEnum);
    if (FAILED(hr)) return hr;
    // The enumeration accepts an item as an element, so the factory call succeeds and the failure
    // arises only when the handler tries to use the element as a plug-in.
    plugins->Add(_variant_t(static_cast<IUnknown*>(NewItem().GetInterfacePtr())));
    *ppiPlugin = plugins.Detach();
    return S_OK;
  }

 private:
  ~NotPluginFactory() = default;
  std::atomic<ULONG> refs_{1};
};

// Routes the CLSIDs of three fake classes to class objects of the test, while the factory that
// creates them is the component's own. No plug-in is registered at the start; each test names its
// types with Register and makes a local handler, which must be gone before TearDown counts what is
// left.
class HandlerTest : public orvtest::IsolatedTest {
 protected:
  // Subkeys in code-unit order: P1 before P2 before P3.
  PluginClass p1_{L"{51000000-0000-4000-8000-000000000001}"};
  PluginClass p2_{L"{52000000-0000-4000-8000-000000000002}"};
  PluginClass p3_{L"{53000000-0000-4000-8000-000000000003}"};

  void SetUp() override {
    IsolatedTest::SetUp();
    // SUCCEEDED, because S_FALSE is also a good answer when COM was already started on this
    // thread. In the multithreaded apartment the test thread needs no message loop while it waits.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_COMPONENT_MODULE).c_str()), S_OK);
    // Every test starts without registered plug-ins. The result is ignored, since the key may not
    // exist.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginsSubKey);
    for (PluginClass* cls : {&p1_, &p2_, &p3_}) {
      // The pointer is captured by value; a reference to the loop variable would dangle once the
      // loop moves on.
      objects_.push_back(std::make_unique<FakeClassObject>([cls](IUnknown** out) {
        ++cls->creations;
        *out = static_cast<IOrvThumbnail*>(new FakePlugin(*cls));
        return S_OK;
      }));
      // Takes a raw pointer to the class object. Growing objects_ moves only the unique_ptr, not
      // the object, so the pointer stays valid.
      overrides_.push_back(std::make_unique<OrvScopedClassOverride>(cls->Clsid(), objects_.back().get()));
      ASSERT_EQ(overrides_.back()->hr(), S_OK);
    }
  }
  void TearDown() override {
    // Checked before COM is closed: a factory or plug-in still alive here means that a handler
    // failed to release it.
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ORV_COMPONENT_MODULE, "COrvThumbnailFactory"), 0);
    for (PluginClass* cls : {&p1_, &p2_, &p3_}) EXPECT_EQ(cls->live.load(), 0);
    // Cleared while COM is still running and before the class objects in objects_ are destroyed,
    // so no override refers to a dead object.
    overrides_.clear();
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // Writes one subkey per class; mimes may name several types separated by "|", as in
  // L"x/none|x/a".
  static void Register(const PluginClass& cls, const wchar_t* mimes) {
    CVekRegistry::SetValue((std::wstring(kPluginsKey) + L"\\" + cls.subkey).c_str(), L"SupportedMIMEs", mimes);
  }
  // The tests compare this with absolute numbers, so they depend on the counter starting from 0 in
  // each test.
  static uint64_t FactoriesMade() { return OrvComTestClassCounters(CLSID_OrvThumbnailFactory).creations; }

  // Declared before overrides_, so that it is destroyed after it even when TearDown did not clear
  // the overrides.
  std::vector<std::unique_ptr<FakeClassObject>> objects_;
  std::vector<std::unique_ptr<OrvScopedClassOverride>> overrides_;
};

// ---------------------------------------------------------------- caching

TEST_F(HandlerTest, ATypeIsResolvedOnceAndKeptUntilClear) {
  p1_.draft = VARIANT_TRUE;
  Register(p1_, L"x/a");
  COrvThumbnailHandler handler;
  // Constructing the handler creates no factory; the first lookup does.
  EXPECT_EQ(FactoriesMade(), 0u);

  const COrvThumbnailHandlerEntryList* first = handler.GetItemThumbnailPlugins(Item(L"x/a"));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE((*first)[0]->SupportsDraft);
  EXPECT_FALSE((*first)[0]->HasRequiredProperties);
  // Two questions for the one plug-in: drafts and required properties.
  EXPECT_EQ(p1_.capabilityCalls.load(), 2);
  EXPECT_EQ(FactoriesMade(), 1u);

  // Later calls, through any of the three operations, only look the type up.
  EXPECT_EQ(handler.GetItemThumbnailPlugins(Item(L"x/a")), first);
  EXPECT_TRUE(handler.SupportsDraft(Item(L"x/a")));
  EXPECT_EQ(ToPairs(handler.GetItemRequiredProperties(Item(L"x/a"))), (Pairs{kItemType, kUri}));
  EXPECT_EQ(p1_.capabilityCalls.load(), 2);
  EXPECT_EQ(handler.GetEntryCount(), 1u);

  // The same type in capitals is a key of its own, which the factory serves alike.
  const COrvThumbnailHandlerEntryList* capitals = handler.GetItemThumbnailPlugins(Item(L"X/A"));
  ASSERT_NE(capitals, nullptr);
  EXPECT_NE(capitals, first);
  EXPECT_EQ(capitals->size(), 1u);
  // 2 + 2: the plug-in is asked again for the new key. The entry count rises for the same reason,
  // while the factory is shared by both keys.
  EXPECT_EQ(p1_.capabilityCalls.load(), 4);
  EXPECT_EQ(handler.GetEntryCount(), 2u);
  EXPECT_EQ(FactoriesMade(), 1u);
}

TEST_F(HandlerTest, ATypeWithoutPluginsIsCachedAsSuch) {
  Register(p1_, L"x/a");
  COrvThumbnailHandler handler;
  EXPECT_EQ(handler.GetItemThumbnailPlugins(Item(L"x/none")), nullptr);
  EXPECT_EQ(handler.GetItemRequiredProperties(Item(L"x/none")), nullptr);
  EXPECT_FALSE(handler.SupportsDraft(Item(L"x/none")));
  ASSERT_NE(handler.GetItemThumbnailPlugins(Item(L"x/a")), nullptr);
  // GetEntryCount counts plug-in entries, not types: x/a adds one, x/none adds nothing although
  // its empty result is kept.
  EXPECT_EQ(handler.GetEntryCount(), 1u);

  // The handler's factory reads a registration change (it makes the new plug-in objects under
  // its lock, so a CreatePlugin from now on sees them); the handler keeps what it resolved.
  p2_.draft = VARIANT_TRUE;
  Register(p2_, L"x/none|x/a");
  // The class is registered for two types, and the wait is for two new objects, so that both types
  // are covered before the handler is asked again.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return p2_.creations.load() >= 2; }, kWaitBoundMs));
  EXPECT_EQ(handler.GetItemThumbnailPlugins(Item(L"x/none")), nullptr);
  EXPECT_EQ(handler.GetItemThumbnailPlugins(Item(L"x/a"))->size(), 1u);
  EXPECT_FALSE(handler.SupportsDraft(Item(L"x/a")));
  // The factory has created the new plug-ins, but the handler has not asked them anything, as both
  // types came from its cache.
  EXPECT_EQ(p2_.capabilityCalls.load(), 0);

  // Clear: a new factory reads the registration afresh and the plug-ins are asked again.
  handler.Clear();
  EXPECT_EQ(handler.GetEntryCount(), 0u);
  // Clear lets go of the factory at once, not at the next lookup.
  EXPECT_EQ(OrvAtlTestModuleLiveObjects(ORV_COMPONENT_MODULE, "COrvThumbnailFactory"), 0);
  const COrvThumbnailHandlerEntryList* none = handler.GetItemThumbnailPlugins(Item(L"x/none"));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->size(), 1u);
  EXPECT_TRUE(handler.SupportsDraft(Item(L"x/a")));
  EXPECT_EQ(handler.GetItemThumbnailPlugins(Item(L"x/a"))->size(), 2u);
  EXPECT_EQ(FactoriesMade(), 2u);
}

// ---------------------------------------------------------------- required properties

TEST_F(HandlerTest, RequiredPropertiesOfPluginsAndTypes) {
  struct Plugin {
    PluginClass* cls;
    VARIANT_BOOL declares;
    Pairs declared;
    Pairs entry;  // the entry's list
  };
  struct Case {
    const char* what;
    std::vector<Plugin> plugins;  // in subkey order
    Pairs type;                   // the union of the type
  };
  const Pair album{L"Album", kMeta};
  // A declaring plug-in's list is its own pairs in their order, then the missing defaults: {URI,
  // Album} becomes {URI, Album, ItemType, LastModifiedDate}. The union walks the plug-ins in
  // subkey order and appends unseen pairs. In the last case the first plug-in gives Album,
  // ItemType, URI and LastModifiedDate, the second adds nothing and the third adds only Artist.
  const std::vector<Case> cases = {
      {"nothing declared: the type and the file", {{&p1_, VARIANT_FALSE, {}, {kItemType, kUri}}}, {kItemType, kUri}},
      {"an empty declaration: the type, the file and its date",
       {{&p1_, VARIANT_TRUE, {}, {kItemType, kUri, kDate}}},
       {kItemType, kUri, kDate}},
      {"a declared default stays where the plug-in put it",
       {{&p1_, VARIANT_TRUE, {kUri, album}, {kUri, album, kItemType, kDate}}},
       {kUri, album, kItemType, kDate}},
      {"a name differing in case is a pair of its own",
       {{&p1_, VARIANT_TRUE, {{L"itemtype", kMeta}}, {{L"itemtype", kMeta}, kItemType, kUri, kDate}}},
       {{L"itemtype", kMeta}, kItemType, kUri, kDate}},
      {"so is a name of another namespace",
       {{&p1_, VARIANT_TRUE, {{L"URI", kOtherNs}}, {{L"URI", kOtherNs}, kItemType, kUri, kDate}}},
       {{L"URI", kOtherNs}, kItemType, kUri, kDate}},
      {"any answer but VARIANT_FALSE declares", {{&p1_, (VARIANT_BOOL)1, {album}, {album, kItemType, kUri, kDate}}},
       {album, kItemType, kUri, kDate}},
      {"the union in order of first appearance",
       {{&p1_, VARIANT_TRUE, {album}, {album, kItemType, kUri, kDate}},
        {&p2_, VARIANT_FALSE, {}, {kItemType, kUri}},
        {&p3_, VARIANT_TRUE, {{L"Artist", kMeta}, kUri}, {{L"Artist", kMeta}, kUri, kItemType, kDate}}},
       {album, kItemType, kUri, kDate, {L"Artist", kMeta}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginsSubKey);
    // Also zeroes the call counters, so the expected propertiesCalls of 0 or 1 holds for each case
    // by itself.
    for (PluginClass* cls : {&p1_, &p2_, &p3_}) cls->Reset();
    for (const Plugin& p : c.plugins) {
      p.cls->declares = p.declares;
      p.cls->declared = p.declared;
      Register(*p.cls, L"x/a");
    }
    // A new handler per case; one kept from the case before would answer x/a from its cache.
    COrvThumbnailHandler handler;
    const COrvThumbnailHandlerEntryList* entries = handler.GetItemThumbnailPlugins(Item(L"x/a"));
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->size(), c.plugins.size());
    for (size_t i = 0; i < c.plugins.size(); ++i) {
      EXPECT_EQ(ToPairs(&(*entries)[i]->RequiredProperties), c.plugins[i].entry) << i;
      EXPECT_EQ((*entries)[i]->HasRequiredProperties, c.plugins[i].declares != VARIANT_FALSE) << i;
      // RequiredProperties is read only from a plug-in that declares.
      EXPECT_EQ(c.plugins[i].cls->propertiesCalls.load(), c.plugins[i].declares != VARIANT_FALSE ? 1 : 0) << i;
    }
    EXPECT_EQ(ToPairs(handler.GetItemRequiredProperties(Item(L"x/a"))), c.type);
  }
}

// ---------------------------------------------------------------- drafts

TEST_F(HandlerTest, ATypeSupportsDraftsWhenOneOfItsPluginsDoes) {
  struct Case {
    const char* what;
    std::vector<VARIANT_BOOL> answers;  // P1, P2, ... registered for the type
    bool draft;
  };
  const std::vector<Case> cases = {
      {"no plug-in", {}, false},
      {"one that does not", {VARIANT_FALSE}, false},
      {"one that does", {VARIANT_TRUE}, true},
      {"the second of two", {VARIANT_FALSE, VARIANT_TRUE}, true},
      {"any answer but VARIANT_FALSE", {(VARIANT_BOOL)1}, true},
  };
  // Two classes, so a case may list at most two answers.
  PluginClass* const classes[] = {&p1_, &p2_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginsSubKey);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      classes[i]->Reset();
      classes[i]->draft = c.answers[i];
      Register(*classes[i], L"x/a");
    }
    COrvThumbnailHandler handler;
    // Asked first, so that SupportsDraft has to resolve the type itself and does not find it
    // already cached.
    EXPECT_EQ(handler.SupportsDraft(Item(L"x/a")), c.draft);
    const COrvThumbnailHandlerEntryList* entries = handler.GetItemThumbnailPlugins(Item(L"x/a"));
    // A null list counts as no plug-ins. The size must match before the loop below indexes the
    // list.
    ASSERT_EQ(entries ? entries->size() : 0u, c.answers.size());
    for (size_t i = 0; i < c.answers.size(); ++i)
      EXPECT_EQ((*entries)[i]->SupportsDraft, c.answers[i] != VARIANT_FALSE);
  }
}

// ---------------------------------------------------------------- failing resolutions

// A resolution that fails part-way keeps nothing: no type, no entry, so a type that keeps failing
// does not make the handler grow, and each call asks again.
TEST_F(HandlerTest, AFailedResolutionLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(PluginClass&)> spoil;
    HRESULT code;  // the HRESULT the error reports (E_FAIL when it is not one)
  };
  const std::vector<Case> cases = {
      {"a capability question fails", [](PluginClass& p) { p.capabilityFails = E_ACCESSDENIED; }, E_ACCESSDENIED},
      {"a capability question throws", [](PluginClass& p) { p.capabilityThrows = true; }, E_FAIL},
      {"RequiredProperties fails",
       [](PluginClass& p) {
         p.declares = VARIANT_TRUE;
         p.propertiesFail = E_OUTOFMEMORY;
       },
       E_OUTOFMEMORY},
      {"RequiredProperties gives no collection",
       [](PluginClass& p) {
         p.declares = VARIANT_TRUE;
         p.nullCollection = true;
       },
       E_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginsSubKey);
    p1_.Reset();
    p2_.Reset();
    p1_.declares = VARIANT_TRUE;
    p1_.declared = {{L"Album", kMeta}};
    // Only the second plug-in is spoilt. The first has answered by then, so the failure strikes
    // when there is already partial work to discard.
    c.spoil(p2_);
    Register(p1_, L"x/a");
    Register(p2_, L"x/a");
    COrvThumbnailHandler handler;
    for (int call = 1; call <= 3; ++call) {
      try {
        handler.GetItemRequiredProperties(Item(L"x/a"));
        ADD_FAILURE() << "call " << call << " succeeded";
      } catch (const CVekException& e) {
        EXPECT_EQ(e.GetHResult(), c.code);
      }
      EXPECT_EQ(handler.GetEntryCount(), 0u);
      // Every call starts again from the first plug-in.
      EXPECT_EQ(p1_.capabilityCalls.load(), 2 * call);
    }
    EXPECT_EQ(p1_.live.load(), 1);  // the factory's object alone

    // Once the plug-in answers, the type resolves and is kept.
    p2_.Reset();
    const COrvRequiredPropertyList* type = handler.GetItemRequiredProperties(Item(L"x/a"));
    EXPECT_EQ(ToPairs(type), (Pairs{{L"Album", kMeta}, kItemType, kUri, kDate}));
    EXPECT_EQ(handler.GetEntryCount(), 2u);
  }
}

TEST_F(HandlerTest, AFactoryThatCannotBeMadeIsTriedAgain) {
  Register(p1_, L"x/a");
  COrvThumbnailHandler handler;
  {
    FakeClassObject failing([](IUnknown**) { return E_ACCESSDENIED; });
    // Declared after the failing class object and so removed before it. At the end of this block
    // the component's own factory can be created again, which the same handler then does.
    OrvScopedClassOverride shadow(CLSID_OrvThumbnailFactory, &failing);
    ASSERT_EQ(shadow.hr(), S_OK);
    try {
      handler.GetItemThumbnailPlugins(Item(L"x/a"));
      ADD_FAILURE() << "resolved without a factory";
    } catch (const CVekException& e) {
      EXPECT_EQ(e.GetHResult(), E_ACCESSDENIED);
      // Find gives -1 when the text is absent; the error has to name the class that could not be
      // created.
      EXPECT_NE(e.GetXML().Find(L"<ProgID>OrvThumbnailServiceLib::OrvThumbnailFactory</ProgID>"), -1)
          << orv::WideToUtf8(e.GetXML().GetString());
    }
    EXPECT_EQ(handler.GetEntryCount(), 0u);
  }
  const COrvThumbnailHandlerEntryList* entries = handler.GetItemThumbnailPlugins(Item(L"x/a"));
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(HandlerTest, AnElementThatIsNoPluginFailsTheResolution) {
  FakeClassObject factoryClass([](IUnknown** out) {
    *out = static_cast<IOrvThumbnailFactory*>(new NotPluginFactory());
    return S_OK;
  });
  OrvScopedClassOverride shadow(CLSID_OrvThumbnailFactory, &factoryClass);
  ASSERT_EQ(shadow.hr(), S_OK);
  COrvThumbnailHandler handler;
  // The second round shows that the failure was not remembered as "no plug-ins": it fails again
  // instead of returning false.
  for (int call = 0; call < 2; ++call) {
    try {
      handler.SupportsDraft(Item(L"x/a"));
      ADD_FAILURE() << "resolved an item as a plug-in";
    } catch (const CVekException& e) {
      EXPECT_EQ(e.GetHResult(), E_POINTER);
    }
    EXPECT_EQ(handler.GetEntryCount(), 0u);
  }
}

// ---------------------------------------------------------------- odd items

TEST_F(HandlerTest, AnItemWithoutTypeHasNoPlugins) {
  Register(p1_, L"x/a");
  COrvThumbnailHandler handler;
  EXPECT_EQ(handler.GetItemThumbnailPlugins(Item(nullptr)), nullptr);
  EXPECT_EQ(handler.GetItemRequiredProperties(Item(nullptr)), nullptr);
  EXPECT_FALSE(handler.SupportsDraft(Item(nullptr)));
  // An empty "ItemType" is the same cache key, served by no plug-in.
  EXPECT_EQ(handler.GetItemThumbnailPlugins(Item(L"")), nullptr);
  EXPECT_EQ(handler.GetEntryCount(), 0u);
  // A registered plug-in is not even asked when the item names no type.
  EXPECT_EQ(p1_.capabilityCalls.load(), 0);
}

TEST_F(HandlerTest, ANullItemFails) {
  COrvThumbnailHandler handler;
  try {
    handler.GetItemThumbnailPlugins(IOrvItemPtr());
    ADD_FAILURE() << "a null item resolved";
  } catch (const CVekException& e) {
    EXPECT_EQ(e.GetHResult(), E_POINTER);
  }
  // The item is read before a factory is made, so a null item costs no creation.
  EXPECT_EQ(FactoriesMade(), 0u);
}

}  // namespace
