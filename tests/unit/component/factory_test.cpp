// The plug-in factory, reached through COM in the component's module: registry content to the
// plug-ins CreatePlugin hands out for a type (a table), the lines it logs, its reaction to plug-in
// keys added and removed while it runs, a missing registration key, bad items, and a plug-in that
// takes its time in Release while the table is rebuilt.
//
// The plug-ins are fakes of this file, registered in the process's class table; the registration
// key holds only what each test writes.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekRegistry.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvRegistryTest.h"

// The fakes' identity, asked of the objects CreatePlugin hands out.
struct IFactoryTestPlugin : public IUnknown {
  STDMETHOD_(const wchar_t*, Name)() = 0;
};
ORV_DEFINE_IID(IFactoryTestPlugin, "5A7E0C10-3B2D-4C55-9E61-0D8F00000001");

namespace {

// A generous bound for waits that must end; never a measure of speed.
constexpr DWORD kWaitBoundMs = 60000;

constexpr wchar_t kPluginsKey[] = L"HKEY_LOCAL_MACHINE\\Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins";
constexpr wchar_t kPluginsSubKey[] = L"Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins";
constexpr wchar_t kLoggingKey[] = L"HKEY_CURRENT_USER\\Software\\Ostrell\\Logging\\Ostrell Orv Platform";

// What a fake plug-in class does, and what happened to it. A class's subkey name is its CLSID as
// written here (the lower-case one stays lower case in the registry).
struct PluginClass {
  const wchar_t* subkey;
  enum Kind {
    Plugin,       // a plug-in
    NotPlugin,     // made, but answers only IUnknown and IDispatch
    CreateFails,   // CreateInstance fails
    CreateNull,    // CreateInstance says S_OK and gives nothing
    CreateThrows,  // CreateInstance throws
    FailsSecond,   // the first object is made, every later one fails
    NoDispatch,    // a plug-in shaped like the built-in ones: no IDispatch
  } kind;
  std::atomic<int> creations{0};
  std::atomic<int> live{0};
  // A final Release that waits: armed, it signals `releaseEntered` and waits for `releaseGo`.
  std::atomic<bool> hangInRelease{false};
  HANDLE releaseEntered = nullptr;
  HANDLE releaseGo = nullptr;

  CLSID Clsid() const {
    CLSID clsid{};
    CLSIDFromString(subkey, &clsid);
    return clsid;
  }
};

class FakePlugin final : public IOrvThumbnail, public IDispatch, public IFactoryTestPlugin {
 public:
  explicit FakePlugin(PluginClass& cls) : cls_(cls) { ++cls_.live; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const bool plugin = cls_.kind != PluginClass::NotPlugin;
    if (riid == IID_IUnknown)
      *ppv = static_cast<IFactoryTestPlugin*>(this);
    else if (riid == IID_IDispatch && cls_.kind != PluginClass::NoDispatch)
      *ppv = static_cast<IDispatch*>(this);
    else if (riid == __uuidof(IFactoryTestPlugin))
      *ppv = static_cast<IFactoryTestPlugin*>(this);
    else if (plugin && riid == IID_IOrvThumbnail)
      *ppv = static_cast<IOrvThumbnail*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      if (cls_.hangInRelease.exchange(false)) {
        SetEvent(cls_.releaseEntered);
        WaitForSingleObject(cls_.releaseGo, kWaitBoundMs);
      }
      --cls_.live;
      delete this;
    }
    return n;
  }

  // IOrvThumbnail: the factory asks nothing of a plug-in.
  STDMETHODIMP raw_Generate(IOrvItem*, VARIANT, IOrvEnum** ppiEnum) override {
    if (ppiEnum) *ppiEnum = nullptr;
    return S_OK;
  }
  STDMETHODIMP raw_QueryCapability(LONG, VARIANT_BOOL* pbRetVal) override {
    if (pbRetVal) *pbRetVal = VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_RequiredProperties(IOrvProperties** ppiRetVal) override {
    if (ppiRetVal) *ppiRetVal = nullptr;
    return S_OK;
  }

  // IDispatch: answered (but for NoDispatch) so that the item library's enumeration takes the
  // object.
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP_(const wchar_t*) Name() override { return cls_.subkey; }

 private:
  ~FakePlugin() = default;
  PluginClass& cls_;
  std::atomic<ULONG> refs_{1};
};

// The class object of a fake class; owned by the test, its count only counts.
class FakePluginClassObject final : public IClassFactory {
 public:
  explicit FakePluginClassObject(PluginClass& cls) : cls_(cls) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    const int n = ++cls_.creations;
    switch (cls_.kind) {
      case PluginClass::CreateFails: return E_ACCESSDENIED;
      case PluginClass::CreateNull: return S_OK;
      case PluginClass::CreateThrows: throw std::runtime_error("plug-in constructor failed");
      case PluginClass::FailsSecond:
        if (n > 1) return E_OUTOFMEMORY;
        break;
      default: break;
    }
    FakePlugin* plugin = new FakePlugin(cls_);
    const HRESULT hr = plugin->QueryInterface(riid, ppv);
    plugin->Release();
    return hr;
  }

 private:
  PluginClass& cls_;
};

// The message texts of the event log's records from `from` on, each with its record type.
struct LoggedLine {
  WORD type;
  std::wstring text;
};
std::vector<LoggedLine> LoggedSince(size_t from) {
  std::vector<LoggedLine> lines;
  const std::vector<OrvEventLogRecord> records = OrvEventLogRead();
  for (size_t i = from; i < records.size(); ++i) {
    const std::wstring s = records[i].strings.empty() ? std::wstring() : records[i].strings[0];
    const size_t head = s.find(L"\n\n");
    lines.push_back({records[i].type, head == std::wstring::npos ? s : s.substr(head + 2)});
  }
  return lines;
}
size_t LogMark() { return OrvEventLogRead().size(); }

bool StartsWith(const std::wstring& text, const std::wstring& head) { return text.compare(0, head.size(), head) == 0; }

std::wstring WarningHead(const std::wstring& subkey) {
  return L"Failed to read OrvThumbnailPlugins configuration for plugin " + subkey + L"\n\n";
}

class FactoryTest : public orvtest::IsolatedTest {
 protected:
  // A, and two plug-ins whose subkeys differ in the case of their first letter: code-unit order
  // puts "{B..." before "{a...", although "a" comes first ignoring case.
  PluginClass a_{L"{A1000000-0000-4000-8000-000000000001}", PluginClass::Plugin};
  PluginClass upper_{L"{B0000000-0000-4000-8000-000000000002}", PluginClass::Plugin};
  PluginClass lower_{L"{a0000000-0000-4000-8000-000000000003}", PluginClass::Plugin};
  PluginClass notPlugin_{L"{C0000000-0000-4000-8000-000000000004}", PluginClass::NotPlugin};
  PluginClass createFails_{L"{D0000000-0000-4000-8000-000000000005}", PluginClass::CreateFails};
  PluginClass createNull_{L"{D1000000-0000-4000-8000-000000000006}", PluginClass::CreateNull};
  PluginClass createThrows_{L"{D2000000-0000-4000-8000-000000000007}", PluginClass::CreateThrows};
  PluginClass failsSecond_{L"{D3000000-0000-4000-8000-000000000008}", PluginClass::FailsSecond};
  PluginClass noDispatch_{L"{F0000000-0000-4000-8000-000000000009}", PluginClass::NoDispatch};

  void SetUp() override {
    IsolatedTest::SetUp();
    // The logger reads its settings at its first message: every line, DEBUG included, goes to the
    // event log of the test.
    CVekRegistry::SetValue(kLoggingKey, L"EventLogLevel", 4u);
    CVekRegistry::SetValue(kLoggingKey, L"FileLogLevel", 0u);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_COMPONENT_MODULE).c_str()), S_OK);
    // Whatever the component registered, the test decides what the key holds.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginsSubKey);
    for (PluginClass* cls : All()) {
      objects_.push_back(std::make_unique<FakePluginClassObject>(*cls));
      overrides_.push_back(std::make_unique<OrvScopedClassOverride>(cls->Clsid(), objects_.back().get()));
      ASSERT_EQ(overrides_.back()->hr(), S_OK);
    }
  }
  void TearDown() override {
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ORV_COMPONENT_MODULE, "COrvThumbnailFactory"), 0);
    for (PluginClass* cls : All()) EXPECT_EQ(cls->live.load(), 0) << orv::WideToUtf8(cls->subkey);
    overrides_.clear();
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  std::vector<PluginClass*> All() {
    return {&a_,          &upper_,       &lower_,       &notPlugin_, &createFails_,
            &createNull_, &createThrows_, &failsSecond_, &noDispatch_};
  }

  static void Register(const std::wstring& subkey, const wchar_t* mimes) {
    CVekRegistry::SetValue((std::wstring(kPluginsKey) + L"\\" + subkey).c_str(), L"SupportedMIMEs", mimes);
  }
  static void Unregister(const std::wstring& subkey) {
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kPluginsSubKey) + L"\\" + subkey).c_str()),
              ERROR_SUCCESS);
  }

  static IOrvThumbnailFactoryPtr NewFactory() {
    IOrvThumbnailFactoryPtr factory;
    EXPECT_EQ(factory.CreateInstance(CLSID_OrvThumbnailFactory), S_OK);
    return factory;
  }
  // An item with the given "ItemType", or without one.
  static IOrvItemPtr Item(const wchar_t* type) {
    IOrvItemPtr item;
    EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
    if (type) item->GetProperties()->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(type));
    return item;
  }
  // The fakes' names, in the order CreatePlugin gives them.
  static std::vector<std::wstring> Plugins(const IOrvThumbnailFactoryPtr& factory, IOrvItem* item) {
    std::vector<std::wstring> names;
    IOrvEnum* raw = nullptr;
    const HRESULT hr = factory->raw_CreatePlugin(item, vtMissing, &raw);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr) || !raw) return {L"<failed>"};
    IOrvEnumPtr plugins(raw, false);
    for (LONG i = 0; i < plugins->GetCount(); ++i) {
      IFactoryTestPlugin* fake = nullptr;
      const _variant_t element = plugins->Item(_variant_t((int32_t)i, VT_INT));
      if ((element.vt == VT_DISPATCH || element.vt == VT_UNKNOWN) && element.punkVal &&
          SUCCEEDED(element.punkVal->QueryInterface(__uuidof(IFactoryTestPlugin), (void**)&fake))) {
        names.push_back(fake->Name());
        fake->Release();
      } else {
        names.push_back(L"<not a fake>");
      }
    }
    return names;
  }
  static std::vector<std::wstring> Plugins(const IOrvThumbnailFactoryPtr& factory, const wchar_t* type) {
    return Plugins(factory, Item(type));
  }

 private:
  std::vector<std::unique_ptr<FakePluginClassObject>> objects_;
  std::vector<std::unique_ptr<OrvScopedClassOverride>> overrides_;
};

// ---------------------------------------------------------------- the table

TEST_F(FactoryTest, RegistryContentGivesThePluginsOfEachType) {
  struct Query {
    const wchar_t* itemType;  // null: an item without "ItemType"
    std::vector<std::wstring> plugins;
  };
  struct Subkey {
    std::wstring name;
    const wchar_t* mimes;                          // the text of "SupportedMIMEs"
    enum { Text, Number, Missing } value = Text;   // or a DWORD, or no such value
  };
  struct Case {
    const char* what;
    std::vector<Subkey> subkeys;
    std::vector<Query> queries;
    std::vector<std::wstring> warned;  // subkeys with a WARNING line
  };
  const std::wstring A = a_.subkey, B = upper_.subkey, b = lower_.subkey;
  const std::vector<Case> cases = {
      {"one plug-in, one type", {{A, L"x/a"}}, {{L"x/a", {A}}, {L"x/other", {}}}, {}},
      {"types match ignoring the case of A-Z",
       {{A, L"Image/JPEG"}},
       {{L"image/jpeg", {A}}, {L"IMAGE/jpeg", {A}}, {L"image/jpe", {}}},
       {}},
      {"only A-Z fold: other letters keep their case", {{A, L"x/\u00C9"}}, {{L"x/\u00C9", {A}}, {L"x/\u00E9", {}}}, {}},
      {"two plug-ins of a type run in code-unit order of their subkeys",
       {{b, L"x/shared"}, {B, L"x/shared|x/b"}},
       {{L"x/shared", {B, b}}, {L"x/b", {B}}},
       {}},
      {"empty pieces are skipped, the others registered",
       {{A, L"||x/one||x/two|"}},
       {{L"x/one", {A}}, {L"x/two", {A}}, {L"", {}}},
       {}},
      {"blanks are part of the type", {{A, L" x/a"}}, {{L"x/a", {}}, {L" x/a", {A}}}, {}},
      {"an empty value registers nothing", {{A, L""}, {B, L"x/b"}}, {{L"x/b", {B}}}, {}},
      {"separators only register nothing", {{A, L"|||"}}, {{L"x/a", {}}}, {}},
      {"a value of the wrong type is one WARNING, the rest is read",
       {{A, L"x/a", Subkey::Number}, {B, L"x/a"}},
       {{L"x/a", {B}}},
       {A}},
      {"a subkey without the value is one WARNING",
       {{A, L"x/a"}, {B, L"x/a", Subkey::Missing}},
       {{L"x/a", {A}}},
       {B}},
      {"a subkey that names no CLSID is one WARNING",
       {{L"NotACLSID", L"x/a"}, {A, L"x/a"}},
       {{L"x/a", {A}}},
       {L"NotACLSID"}},
      {"braces may be left out of the subkey name",
       {{L"A1000000-0000-4000-8000-000000000001", L"x/a"}},
       {{L"x/a", {L"{A1000000-0000-4000-8000-000000000001}"}}},
       {}},
      {"a class that cannot be made is left out", {{createFails_.subkey, L"x/a"}, {A, L"x/a"}}, {{L"x/a", {A}}},
       {createFails_.subkey}},
      {"a class that gives no object is left out", {{createNull_.subkey, L"x/a"}, {A, L"x/a"}}, {{L"x/a", {A}}},
       {createNull_.subkey}},
      {"a class whose creation throws is left out", {{createThrows_.subkey, L"x/a"}, {A, L"x/a"}}, {{L"x/a", {A}}},
       {createThrows_.subkey}},
      {"a class that is no plug-in is left out and its type still served",
       {{notPlugin_.subkey, L"x/a|x/b"}, {A, L"x/a"}},
       {{L"x/a", {A}}, {L"x/b", {}}},
       {notPlugin_.subkey}},
      {"a failure keeps the subkey's earlier types and skips its later ones",
       {{failsSecond_.subkey, L"x/one|x/two|x/three"}},
       {{L"x/one", {failsSecond_.subkey}}, {L"x/two", {}}, {L"x/three", {}}},
       {failsSecond_.subkey}},
      {"an item without \"ItemType\" gets none", {{A, L"x/a"}}, {{nullptr, {}}}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginsSubKey);
    for (const Subkey& s : c.subkeys) {
      const std::wstring key = std::wstring(kPluginsKey) + L"\\" + s.name;
      if (s.value == Subkey::Text)
        CVekRegistry::SetValue(key.c_str(), L"SupportedMIMEs", s.mimes);
      else if (s.value == Subkey::Number)
        CVekRegistry::SetValue(key.c_str(), L"SupportedMIMEs", 7u);
      else
        CVekRegistry::SetValue(key.c_str(), L"Other", s.mimes);
    }
    for (PluginClass* cls : All()) cls->creations = 0;
    const size_t mark = LogMark();
    {
      IOrvThumbnailFactoryPtr factory = NewFactory();
      ASSERT_TRUE(factory);
      for (const Query& q : c.queries)
        EXPECT_EQ(Plugins(factory, q.itemType), q.plugins) << orv::WideToUtf8(q.itemType ? q.itemType : L"(none)");
    }
    std::vector<std::wstring> warned;
    for (const LoggedLine& line : LoggedSince(mark))
      if (StartsWith(line.text, L"Failed to read OrvThumbnailPlugins configuration for plugin ")) {
        EXPECT_EQ(line.type, EVENTLOG_WARNING_TYPE);
        for (const Subkey& s : c.subkeys)
          if (StartsWith(line.text, WarningHead(s.name))) warned.push_back(s.name);
      }
    EXPECT_EQ(warned, c.warned);
  }
}

// A plug-in that lists one type twice: one table entry, the second object made and let go, and a
// DEBUG line for each listing with the folded type.
TEST_F(FactoryTest, ATypeListedTwiceByOnePluginIsOneEntry) {
  Register(a_.subkey, L"X/Dup|x/dup");
  const size_t mark = LogMark();
  IOrvThumbnailFactoryPtr factory = NewFactory();
  EXPECT_EQ(Plugins(factory, L"x/DUP"), std::vector<std::wstring>{a_.subkey});
  EXPECT_EQ(a_.creations.load(), 2);
  EXPECT_EQ(a_.live.load(), 1);
  const std::wstring debugLine = std::wstring(L"OrvThumbnail Plugin ") + a_.subkey + L" supports MimeType \"x/dup\"\n";
  int debugLines = 0;
  for (const LoggedLine& line : LoggedSince(mark))
    if (line.text == debugLine) ++debugLines;
  EXPECT_EQ(debugLines, 2);
}

// The WARNING line: the subkey, a blank line, and the error's full text.
TEST_F(FactoryTest, AClassThatIsNoPluginIsLoggedWithItsError) {
  Register(notPlugin_.subkey, L"x/a");
  Register(a_.subkey, L"x/a");
  const size_t mark = LogMark();
  IOrvThumbnailFactoryPtr factory = NewFactory();
  EXPECT_EQ(Plugins(factory, L"x/a"), std::vector<std::wstring>{a_.subkey});
  // The object that is no plug-in was let go at once.
  EXPECT_EQ(notPlugin_.creations.load(), 1);
  EXPECT_EQ(notPlugin_.live.load(), 0);
  int warnings = 0;
  for (const LoggedLine& line : LoggedSince(mark)) {
    if (!StartsWith(line.text, WarningHead(notPlugin_.subkey))) continue;
    ++warnings;
    EXPECT_EQ(line.type, EVENTLOG_WARNING_TYPE);
    EXPECT_NE(line.text.find(orv::Utf8ToWide(std::to_string((int32_t)E_NOINTERFACE))), std::wstring::npos) << orv::WideToUtf8(line.text);
  }
  EXPECT_EQ(warnings, 1);
}

// The component's own plug-ins answer IOrvThumbnail and ISupportErrorInfo, not IDispatch, and
// CreatePlugin hands them out as VT_UNKNOWN elements.
TEST_F(FactoryTest, APluginWithoutIDispatchIsHandedOut) {
  Register(noDispatch_.subkey, L"x/a");
  Register(a_.subkey, L"x/a");
  IOrvThumbnailFactoryPtr factory = NewFactory();
  EXPECT_EQ(Plugins(factory, L"x/a"), (std::vector<std::wstring>{a_.subkey, noDispatch_.subkey}));
}

// ---------------------------------------------------------------- changes while it runs

TEST_F(FactoryTest, PluginKeysAddedAndRemovedWhileItRunsAreRead) {
  Register(a_.subkey, L"x/a");
  IOrvThumbnailFactoryPtr factory = NewFactory();
  ASSERT_EQ(Plugins(factory, L"x/a"), std::vector<std::wstring>{a_.subkey});
  ASSERT_EQ(Plugins(factory, L"x/b"), std::vector<std::wstring>{});

  // An object handed out before a reading stays with its holder.
  IOrvEnumPtr before = factory->CreatePlugin(Item(L"x/a"));
  ASSERT_EQ(before->GetCount(), 1);

  Register(upper_.subkey, L"x/b|x/a");
  ASSERT_TRUE(orvtest::WaitUntil([&] { return Plugins(factory, L"x/b") == std::vector<std::wstring>{upper_.subkey}; },
                                 (int)kWaitBoundMs));
  EXPECT_EQ(Plugins(factory, L"x/a"), (std::vector<std::wstring>{a_.subkey, upper_.subkey}));

  Unregister(a_.subkey);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return Plugins(factory, L"x/a") == std::vector<std::wstring>{upper_.subkey}; },
                                 (int)kWaitBoundMs));
  EXPECT_EQ(Plugins(factory, L"x/b"), std::vector<std::wstring>{upper_.subkey});

  // The table no longer holds A (the reading lets go of its old objects once it is done); the
  // object handed out earlier is alive with its holder alone.
  EXPECT_TRUE(orvtest::WaitUntil([&] { return a_.live.load() == 1; }, (int)kWaitBoundMs));
  before = nullptr;
  EXPECT_EQ(a_.live.load(), 0);
  // Every reading made new objects, through class objects fetched once.
  EXPECT_GE(a_.creations.load(), 2);
  EXPECT_EQ(OrvComTestClassCounters(a_.Clsid()).classObjectRequests, 1u);

  factory = nullptr;
  EXPECT_EQ(upper_.live.load(), 0);
}

// Without the key at creation: an empty table, no listener, and a key made later stays unseen.
TEST_F(FactoryTest, WithoutTheKeyTheTableStaysEmpty) {
  const size_t mark = LogMark();
  IOrvThumbnailFactoryPtr factory = NewFactory();
  ASSERT_TRUE(factory);
  EXPECT_EQ(Plugins(factory, L"x/a"), std::vector<std::wstring>{});
  EXPECT_EQ(OrvTestRegistryPendingWaitCount(), 0u);
  bool warned = false;
  for (const LoggedLine& line : LoggedSince(mark))
    if (line.type == EVENTLOG_WARNING_TYPE && line.text.find(L"Failed to open registry key.") != std::wstring::npos)
      warned = true;
  EXPECT_TRUE(warned);

  Register(a_.subkey, L"x/a");
  ASSERT_TRUE(OrvRegistryWaitNotifier(kWaitBoundMs));
  // A factory made now sees the key; the first one never watched it.
  IOrvThumbnailFactoryPtr second = NewFactory();
  EXPECT_EQ(Plugins(second, L"x/a"), std::vector<std::wstring>{a_.subkey});
  EXPECT_EQ(Plugins(factory, L"x/a"), std::vector<std::wstring>{});
}

// The objects of the old table are let go after the lock: a plug-in whose Release takes its time
// holds up the reading, not a CreatePlugin.
TEST_F(FactoryTest, APluginSlowInReleaseDoesNotHoldUpCreatePlugin) {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  a_.releaseEntered = entered;
  a_.releaseGo = go;
  Register(a_.subkey, L"x/a");
  Register(upper_.subkey, L"x/b");
  IOrvThumbnailFactoryPtr factory = NewFactory();
  ASSERT_EQ(Plugins(factory, L"x/b"), std::vector<std::wstring>{upper_.subkey});

  // The next reading lets go of the first A object, which then waits in its Release.
  a_.hangInRelease = true;
  CVekRegistry::SetValue((std::wstring(kPluginsKey) + L"\\" + upper_.subkey).c_str(), L"Touched", 1u);
  ASSERT_EQ(WaitForSingleObject(entered, kWaitBoundMs), WAIT_OBJECT_0);

  HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::wstring> seen;
  std::thread caller([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    seen = Plugins(factory, L"x/b");
    SetEvent(answered);
    CoUninitialize();
  });
  const DWORD waited = WaitForSingleObject(answered, kWaitBoundMs);
  SetEvent(go);
  caller.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(seen, std::vector<std::wstring>{upper_.subkey});
  CloseHandle(answered);

  factory = nullptr;
  CloseHandle(entered);
  CloseHandle(go);
}

// ---------------------------------------------------------------- bad items

TEST_F(FactoryTest, ANullItemOrANonItemFailsWithTheErrorDocument) {
  Register(a_.subkey, L"x/a");
  IOrvThumbnailFactoryPtr factory = NewFactory();
  IOrvEnumPtr notAnItem;
  ASSERT_EQ(notAnItem.CreateInstance(CLSID_OrvEnum), S_OK);
  IOrvItem* const inputs[] = {nullptr, reinterpret_cast<IOrvItem*>(notAnItem.GetInterfacePtr())};
  for (IOrvItem* input : inputs) {
    IOrvEnum* out = reinterpret_cast<IOrvEnum*>(0x1);
    EXPECT_EQ(factory->raw_CreatePlugin(input, vtMissing, &out), (HRESULT)0x80045D53);
    EXPECT_EQ(out, nullptr);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR description = nullptr;
    info->GetDescription(&description);
    const std::wstring text = description ? description : L"";
    SysFreeString(description);
    info->Release();
    EXPECT_NE(text.find(L"<errorcode>" + orv::Utf8ToWide(std::to_string((int32_t)E_POINTER)) + L"</errorcode>"),
              std::wstring::npos)
        << orv::WideToUtf8(text);
  }
  EXPECT_EQ(factory->raw_CreatePlugin(Item(L"x/a"), vtMissing, nullptr), (HRESULT)0x80045D53);
}

// An "ItemType" that has no text form fails the call (code 1001); a number is taken as its text.
TEST_F(FactoryTest, AnItemTypeWithoutTextFormFails) {
  Register(a_.subkey, L"x/a|42");
  IOrvThumbnailFactoryPtr factory = NewFactory();
  IOrvItemPtr numbered = Item(nullptr);
  numbered->GetProperties()->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t((int32_t)42));
  EXPECT_EQ(Plugins(factory, numbered), std::vector<std::wstring>{a_.subkey});

  IOrvItemPtr odd = Item(nullptr);
  IOrvEnumPtr object;
  ASSERT_EQ(object.CreateInstance(CLSID_OrvEnum), S_OK);
  odd->GetProperties()->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(static_cast<IUnknown*>(object.GetInterfacePtr())));
  IOrvEnum* out = nullptr;
  EXPECT_EQ(factory->raw_CreatePlugin(odd, vtMissing, &out), (HRESULT)0x80045D53);
  EXPECT_EQ(out, nullptr);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR description = nullptr;
  info->GetDescription(&description);
  EXPECT_NE(std::wstring(description ? description : L"").find(L"<errorcode>1001</errorcode>"), std::wstring::npos);
  SysFreeString(description);
  info->Release();
}

TEST_F(FactoryTest, SupportsErrorInfoForItsInterfaceOnly) {
  IOrvThumbnailFactoryPtr factory = NewFactory();
  ISupportErrorInfo* support = nullptr;
  ASSERT_EQ(factory->QueryInterface(IID_ISupportErrorInfo, (void**)&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IOrvThumbnailFactory), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IOrvThumbnail), S_FALSE);
  support->Release();
}

}  // namespace
