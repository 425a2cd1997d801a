// COrvThumbnailWorker with fake plug-ins: small COM classes of this test, registered in-process
// with CoRegisterClassObject and listed under ThumbnailPlugins in the per-test registry, so that
// the worker's own handler finds them through the component's real plug-in factory. A fake
// callback stands in for the generator. Plug-ins that must hold the worker block on events the
// test sets; nothing here sleeps.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtl.h"
#include "OrvComDef.h"
#include "OrvItemEntry.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailHandler.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvThumbnailWorker.h"
#include "OrvThumbnailWorkerCallback.h"
#include "OrvUnicode.h"
#include "VekCOMUtils.h"
#include "VekException.h"
#include "VekLogging.h"
#include "VekRegistry.h"
#include "test/OrvComTest.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvSyncTest.h"

namespace {

// The bound of every wait: a worker that hangs fails the test instead of blocking it.
constexpr DWORD kWaitMs = 30000;

// An empty _bstr_t may hold a null pointer, so its text is read only when the length is not zero.
// Passing the length avoids a search for the terminator.
std::wstring Wide(const _bstr_t& s) { return s.length() ? std::wstring((const wchar_t*)s, s.length()) : L""; }

// Asks for the calling thread, so it must run on the thread whose priority is meant. The plug-ins
// and the callback call it on the worker's thread.
int CurrentPriority() { return OrvTestThreadPriority(::GetCurrentThreadId()); }

// ---------------------------------------------------------------- fake plug-ins

struct GenerateCall {
  std::wstring guid;
  VARTYPE flagsType;
  // -1 marks flags that did not arrive as VT_I4.
  LONG flags;
  int priority;
};

// What every object of one fake plug-in class does, and what it saw.
struct PluginScript {
  // The test's thread changes these settings while the worker's thread may read them, so each is
  // atomic. The list of calls is guarded by the lock instead.
  std::atomic<int> thumbnails{3};  // elements of the result; -1 gives a null enumeration
  std::atomic<HRESULT> failWith{S_OK};
  std::atomic<bool> draft{false};
  std::atomic<HANDLE> entered{nullptr};  // set on entering Generate, when given
  std::atomic<HANDLE> release{nullptr};  // then Generate waits for it, when given

  // Returns a copy made under the lock, so the caller can read it while the worker goes on
  // recording.
  std::vector<GenerateCall> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  void Record(const GenerateCall& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  // Scripts are static and outlive the objects and the fixture. Clearing the two event handles
  // matters most, because a later Generate would otherwise signal or wait on a handle that has
  // been closed.
  void Reset() {
    thumbnails = 3;
    failWith = S_OK;
    draft = false;
    entered = nullptr;
    release = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
  }

 private:
  std::mutex lock;
  std::vector<GenerateCall> calls;
};

// The second group holds the plug-in's number, so the registry subkeys named after these CLSIDs
// sort by number. The test of the plug-in order depends on that.
ORV_DEFINE_GUID(CLSID_FakePlugin1, "0E5A7E57-0001-4D0C-9A11-0000000000F1");
ORV_DEFINE_GUID(CLSID_FakePlugin2, "0E5A7E57-0002-4D0C-9A11-0000000000F2");
ORV_DEFINE_GUID(CLSID_FakePlugin3, "0E5A7E57-0003-4D0C-9A11-0000000000F3");
ORV_DEFINE_GUID(CLSID_FakePlugin4, "0E5A7E57-0004-4D0C-9A11-0000000000F4");
ORV_DEFINE_GUID(CLSID_FakePlugin5, "0E5A7E57-0005-4D0C-9A11-0000000000F5");
ORV_DEFINE_GUID(CLSID_FakePlugin6, "0E5A7E57-0006-4D0C-9A11-0000000000F6");

const wchar_t kFailureText[] = L"fake plug-in failure";

// Plug-in N marks each thumbnail it makes with "Source" = N and "Width" = its index. It answers
// IDispatch only because the item library's enumeration takes nothing else.
template <int N>
class FakePlugin : public OrvTestObject<IOrvThumbnail, ISupportErrorInfo, IDispatch> {
 public:
  // One script per plug-in number, shared by all objects of that class. A test can set it without
  // reaching the object that the component creates.
  static PluginScript& Script() {
    static PluginScript script;
    return script;
  }

  // Records the call, then signals "entered", then waits for "release", and only then fails or
  // makes its result. That order lets a test that has seen "entered" count on the call being in
  // the list and on the worker being held here.
  STDMETHODIMP raw_Generate(IOrvItem* piItem, VARIANT nFlags, IOrvEnum** ppiEnum) override {
    if (!ppiEnum) return E_POINTER;
    *ppiEnum = nullptr;
    try {
      PluginScript& script = Script();
      GenerateCall call;
      call.guid = piItem ? Wide(IOrvItemPtr(piItem)->GetGUID()) : L"";
      call.flagsType = nFlags.vt;
      call.flags = nFlags.vt == VT_I4 ? nFlags.lVal : -1;
      call.priority = CurrentPriority();
      script.Record(call);
      if (HANDLE entered = script.entered.load()) ::SetEvent(entered);
      // Bounded, so a test that forgets the release makes the plug-in continue after the limit
      // instead of hanging the process.
      if (HANDLE release = script.release.load()) ::WaitForSingleObject(release, kWaitMs);
      // AtlReportError stores the text as the thread's COM error information and returns the given
      // code. The log test later searches for this text.
      if (FAILED(script.failWith.load())) return AtlReportError(CLSID_FakePlugin1, kFailureText, IID_IOrvThumbnail, script.failWith.load());
      const int count = script.thumbnails.load();
      // A negative count succeeds with a null enumeration, while zero falls through and gives an
      // enumeration without elements. The worker has to cope with both.
      if (count < 0) return S_OK;
      IOrvEnumPtr result;
      if (FAILED(result.CreateInstance(CLSID_OrvEnum))) return E_FAIL;
      for (int i = 0; i < count; ++i) {
        IOrvItemPtr thumbnail;
        if (FAILED(thumbnail.CreateInstance(CLSID_OrvItem))) return E_FAIL;
        // Source and Width together identify a thumbnail: the second one of plug-in 6 has Source 6
        // and Width 1. The order test reads them back.
        thumbnail->GetProperties()->SetValue(THUMBNAIL_PROPERTY_SOURCE, THUMBNAIL_NS, _variant_t((int32_t)N));
        thumbnail->GetProperties()->SetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS, _variant_t((int32_t)i));
        result->Add(_variant_t(static_cast<IDispatch*>(thumbnail.GetInterfacePtr())));
      }
      *ppiEnum = result.Detach();
      // Detach has passed the reference to the caller, so the smart pointer's destructor no longer
      // releases the enumeration.
      return S_OK;
    } catch (const _com_error& e) {
      // The smart-pointer wrappers report failures by throwing _com_error, which must not leave a
      // COM method. It becomes the HRESULT.
      return e.Error();
    }
  }
  STDMETHODIMP raw_QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) override {
    // Only the draft capability is ever affirmed, and only while the script says so. Other
    // capability numbers get VARIANT_FALSE with success.
    if (!pbRetVal) return E_POINTER;
    *pbRetVal = nCapability == EOrvThumbnailCapability_DraftThumbnail && Script().draft.load() ? VARIANT_TRUE
                                                                                                : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_RequiredProperties(IOrvProperties** ppiRetVal) override {
    if (ppiRetVal) *ppiRetVal = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    // Tells callers that error information set by IOrvThumbnail methods is meant for them. This is
    // the usual COM condition for picking up the failure text.
    return riid == IID_IOrvThumbnail ? S_OK : S_FALSE;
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
};

// The fake plug-in classes and their factories, and their registration: the class table of this
// process and the plug-in key of the per-test registry.
struct FakePlugins {
  OrvCountingClassFactory<FakePlugin<1>> factory1;
  OrvCountingClassFactory<FakePlugin<2>> factory2;
  OrvCountingClassFactory<FakePlugin<3>> factory3;
  OrvCountingClassFactory<FakePlugin<4>> factory4;
  OrvCountingClassFactory<FakePlugin<5>> factory5;
  OrvCountingClassFactory<FakePlugin<6>> factory6;
  // Declared after the factories so that it is destroyed before them: members go in reverse order,
  // and a factory must still exist while its class registration is being withdrawn.
  std::vector<std::unique_ptr<OrvScopedClassOverride>> overrides;

  // The scripts return to their defaults first, so settings made before this constructor are lost.
  // ListThePlugins therefore runs after it.
  FakePlugins() {
    FakePlugin<1>::Script().Reset();
    FakePlugin<2>::Script().Reset();
    FakePlugin<3>::Script().Reset();
    FakePlugin<4>::Script().Reset();
    FakePlugin<5>::Script().Reset();
    FakePlugin<6>::Script().Reset();
    Override(CLSID_FakePlugin1, &factory1);
    Override(CLSID_FakePlugin2, &factory2);
    Override(CLSID_FakePlugin3, &factory3);
    Override(CLSID_FakePlugin4, &factory4);
    Override(CLSID_FakePlugin5, &factory5);
    Override(CLSID_FakePlugin6, &factory6);
  }
  // The sum over the six factories shows whether the worker still holds a plug-in object
  // somewhere.
  LONG LiveObjects() const {
    return factory1.LiveObjects() + factory2.LiveObjects() + factory3.LiveObjects() + factory4.LiveObjects() +
           factory5.LiveObjects() + factory6.LiveObjects();
  }

  // Lists a plug-in under ThumbnailPlugins with its MIME types.
  static void List(REFCLSID clsid, const wchar_t* mimes) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(clsid, &text), S_OK);
    const std::wstring key = std::wstring(L"HKEY_LOCAL_MACHINE\\Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins\\") + text;
    // StringFromCLSID allocates the text and the caller frees it. The key has its own copy by now.
    CoTaskMemFree(text);
    // Several types are joined with "|" in one value.
    CVekRegistry::SetValue(key.c_str(), L"SupportedMIMEs", mimes);
  }

 private:
  void Override(REFCLSID clsid, IClassFactory* factory) {
    overrides.push_back(std::make_unique<OrvScopedClassOverride>(clsid, factory));
    EXPECT_EQ(overrides.back()->hr(), S_OK);
  }
};

// The MIME types of the tests; every plug-in list below is built from them.
#define TYPE_ONE L"application/x-orv-one"      // plug-in 1: three thumbnails
#define TYPE_NULL L"application/x-orv-null"    // plug-in 2: a null enumeration
#define TYPE_EMPTY L"application/x-orv-empty"  // plug-in 3: an empty enumeration
#define TYPE_FAIL L"application/x-orv-fail"    // plug-in 4: fails
#define TYPE_PAIR L"application/x-orv-pair"    // plug-ins 1 and 4
#define TYPE_DRAFT L"application/x-orv-draft"  // plug-ins 1 and 5 (5 makes drafts)
#define TYPE_ORDER L"application/x-orv-order"  // plug-ins 1 and 6, 6 listed first in the registry
#define TYPE_NOTHING L"application/x-orv-nothing"  // plug-ins 2 and 3
#define TYPE_NONE L"application/x-orv-none"    // no plug-in

// Writes the registry list and gives the plug-ins their roles. Plug-in 1 keeps the defaults: three
// thumbnails, no failure, no drafts.
void ListThePlugins() {
  FakePlugins::List(CLSID_FakePlugin6, TYPE_ORDER);
  // The TYPE_ macros are string literals and not variables, so the neighbouring L"|" pieces join
  // them into one literal when compiled.
  FakePlugins::List(CLSID_FakePlugin1, TYPE_ONE L"|" TYPE_PAIR L"|" TYPE_DRAFT L"|" TYPE_ORDER);
  FakePlugins::List(CLSID_FakePlugin2, TYPE_NULL L"|" TYPE_NOTHING);
  FakePlugins::List(CLSID_FakePlugin3, TYPE_EMPTY L"|" TYPE_NOTHING);
  FakePlugins::List(CLSID_FakePlugin4, TYPE_FAIL L"|" TYPE_PAIR);
  FakePlugins::List(CLSID_FakePlugin5, TYPE_DRAFT);
  // These settings live in this process only. The registry entries above can also be read by a
  // child process, which then has to set its scripts itself.
  FakePlugin<4>::Script().failWith = E_FAIL;
  FakePlugin<2>::Script().thumbnails = -1;
  FakePlugin<3>::Script().thumbnails = 0;
  FakePlugin<6>::Script().thumbnails = 2;
  FakePlugin<5>::Script().draft = true;
}

// ---------------------------------------------------------------- fake callback

struct Report {
  std::wstring guid;
  bool generated;
  // The number of thumbnails in the enumeration, -1 for a null one, and 0 for a reported failure.
  LONG count;
  int priority;
};

// The generator's side: a queue of (entry, lane), and a record of what the worker did with it.
class FakeCallback : public COrvThumbnailWorkerCallback {
 public:
  // Only queues the entry. The worker starts on it after a WakeUp from the test.
  void Push(const COrvItemEntry& entry, int32_t lane) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_queue.push_back({entry, lane});
  }

  // Called on the worker's thread. Entries leave in the order they were pushed, whatever their
  // lane, so the tests know the sequence. The caller's GUID and lane are filled in on both paths.
  bool PopItem(COrvItemEntry& entry, CStringW& itemGUID, int32_t& lane) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_popPriorities.push_back(CurrentPriority());
      if (m_queue.empty()) {
        itemGUID.Empty();
        lane = 1;
        // The worker takes and reports one entry after the other, so an empty pop proves that the
        // entries taken before it are finished. The tests wait on this count instead of sleeping.
        ++m_emptyPops;
        return false;
      }
      entry = m_queue.front().first;
      lane = m_queue.front().second;
      itemGUID = entry.GUID;
      m_queue.pop_front();
      // Copied under the lock and run after it is released. A hook may block until the test acts,
      // and the other accessors must stay usable meanwhile.
      hook = m_popHook;
    }
    if (hook) hook();
    return true;
  }
  void ReportThumbnailsGenerated(const COrvItemEntry& entry, IOrvEnumPtr thumbnails) override {
    Record(entry, true, thumbnails ? thumbnails->GetCount() : -1);
    // The report is recorded before the throw, so a throwing report still counts as one. A
    // standard exception is thrown here and a CVekException in the other report, to cover both
    // kinds.
    if (entry.GUID == m_throwFor) throw std::runtime_error("report failed");
  }
  void ReportThumbnailsFailed(const COrvItemEntry& entry) override {
    Record(entry, false, 0);
    if (entry.GUID == m_throwFor) throw CVekException(L"report failed", 1, nullptr, 0, nullptr);
  }

  // Runs inside PopItem once an entry has been taken and its GUID written, outside the lock.
  void SetPopHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_popHook = std::move(hook);
  }
  // Written without the lock, so it has to be called before the worker starts.
  void ThrowInReportFor(const wchar_t* guid) { m_throwFor = guid; }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reports;
  }
  std::vector<int> PopPriorities() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_popPriorities;
  }
  int EmptyPops() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_emptyPops;
  }
  // Waits until the worker has found the queue empty `n` times in all.
  bool WaitForEmptyPops(int n) {
    // The count is cumulative: waiting for 2 succeeds at once if two empty pops have already
    // happened.
    return orvtest::WaitUntil([&] { return EmptyPops() >= n; }, (int)kWaitMs);
  }

 private:
  void Record(const COrvItemEntry& entry, bool generated, LONG count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_reports.push_back({entry.GUID.ToStdString(), generated, count, CurrentPriority()});
  }

  std::mutex m_lock;
  std::deque<std::pair<COrvItemEntry, int32_t>> m_queue;
  std::vector<Report> m_reports;
  std::vector<int> m_popPriorities;
  int m_emptyPops = 0;
  std::function<void()> m_popHook;
  CStringW m_throwFor;  // set before the worker starts
};

// ---------------------------------------------------------------- fixture

// An entry as the generator queues it: built from an item of the given type.
COrvItemEntry MakeEntry(const wchar_t* guid, const wchar_t* type, bool draft = false) {
  IOrvItemPtr item;
  // Not an ASSERT, because those cannot be used in a function that returns a value.
  EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
  item->PutGUID(guid);
  // The type under this property is matched with the MIME lists written by ListThePlugins and so
  // decides which plug-ins run.
  item->GetProperties()->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(type));
  COrvItemEntry entry(item);
  entry.CreateDraft = draft;
  return entry;
}

class WorkerTest : public orvtest::IsolatedTest {
 protected:
  // The order matters: COM must be up before classes are registered, and FakePlugins must exist
  // before ListThePlugins sets the scripts.
  void SetUp() override {
    IsolatedTest::SetUp();
    // SUCCEEDED rather than S_OK, because CoInitializeEx returns S_FALSE when COM is already
    // initialised on the thread. That still needs its CoUninitialize.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_COMPONENT_MODULE).c_str()), S_OK);
    m_plugins = std::make_unique<FakePlugins>();
    ListThePlugins();
  }
  void TearDown() override {
    // The class registrations are withdrawn while COM is still initialised.
    m_plugins.reset();
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  static COrvItemEntry Entry(const wchar_t* guid, const wchar_t* type, bool draft = false) {
    return MakeEntry(guid, type, draft);
  }
  // The event starts unset. With manual false, one wait consumes the signal. With manual true, it
  // stays set for all later waits.
  static HANDLE NewEvent(bool manual) { return ::CreateEventW(nullptr, manual, FALSE, nullptr); }

  std::unique_ptr<FakePlugins> m_plugins;
};

// A handle closed at the end of the scope.
struct ScopedHandle {
  // Tests declare these before the callback and the worker. Locals are destroyed in reverse order,
  // so the event outlives the worker object that may still use it.
  explicit ScopedHandle(HANDLE handle) : h(handle) {}
  ~ScopedHandle() {
    if (h) ::CloseHandle(h);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE h;
};

// ---------------------------------------------------------------- priorities

TEST_F(WorkerTest, LanePriorityInsideGenerateNormalForTheReport) {
  // All entries are queued before the start, so one wake drains them in a single pass.
  FakeCallback callback;
  callback.Push(Entry(L"{A}", TYPE_ONE), 0);
  callback.Push(Entry(L"{B}", TYPE_ONE), 1);
  callback.Push(Entry(L"{C}", TYPE_ONE), 0);
  callback.Push(Entry(L"{D}", TYPE_ONE), 1);

  COrvThumbnailWorker worker;
  EXPECT_TRUE(worker.GetCurrentItemGUID().IsEmpty());
  worker.SetCallback(&callback);
  worker.Start();
  worker.WakeUp();
  // The first empty pop comes after the fourth report, so the lists read below are complete.
  ASSERT_TRUE(callback.WaitForEmptyPops(1));

  const std::vector<GenerateCall> calls = FakePlugin<1>::Script().Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Lane 0 runs at normal priority and lane 1 at idle. The lanes alternate, so a priority that was
  // not restored after {B} would show in {C}.
  const int lanePriority[] = {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_IDLE, THREAD_PRIORITY_NORMAL,
                              THREAD_PRIORITY_IDLE};
  const wchar_t* guids[] = {L"{A}", L"{B}", L"{C}", L"{D}"};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].guid, guids[i]);
    EXPECT_EQ(calls[i].priority, lanePriority[i]) << "inside Generate for " << i;
  }
  const std::vector<Report> reports = callback.Reports();
  ASSERT_EQ(reports.size(), 4u);
  for (const Report& r : reports) {
    EXPECT_TRUE(r.generated);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.priority, THREAD_PRIORITY_NORMAL) << "reporting " << orv::WideToUtf8(r.guid);
  }
  // Every item gives the lane's priority back: the next PopItem runs at the thread's own.
  for (int priority : callback.PopPriorities()) EXPECT_EQ(priority, THREAD_PRIORITY_NORMAL);

  EXPECT_TRUE(worker.GetCurrentItemGUID().IsEmpty()) << "an idle worker reports no item";
  worker.Clear();
  EXPECT_EQ(m_plugins->LiveObjects(), 0) << "Clear lets the handler's plug-ins go";
}

// ---------------------------------------------------------------- reports

TEST_F(WorkerTest, ExactlyOneReportPerPoppedEntry) {
  // The mixed cases show the rule. For {06} plug-in 4 fails but plug-in 1 makes three thumbnails,
  // so the entry counts as generated. For {07} one plug-in gives null and the other an empty
  // enumeration, so nothing was made and a failure is reported.
  const struct Case {
    const wchar_t* guid;
    const wchar_t* type;
    bool generated;
    LONG count;
  } cases[] = {
      {L"{01}", TYPE_ONE, true, 3},       {L"{02}", TYPE_NONE, false, 0},  {L"{03}", TYPE_NULL, false, 0},
      {L"{04}", TYPE_EMPTY, false, 0},    {L"{05}", TYPE_FAIL, false, 0},  {L"{06}", TYPE_PAIR, true, 3},
      {L"{07}", TYPE_NOTHING, false, 0},  {L"{08}", L"", false, 0},        {L"{09}", TYPE_ONE, true, 3},
      {L"{10}", TYPE_FAIL, false, 0},
  };
  FakeCallback callback;
  callback.ThrowInReportFor(L"{09}");  // and then {10} is still taken and reported
  int lane = 0;
  // The exclusive or flips the lane before each push, so the entries go to lanes 1, 0, 1, 0 and so
  // on.
  for (const Case& c : cases) callback.Push(Entry(c.guid, c.type), lane ^= 1);
  // Has a GUID but no item, so its type cannot be read. The worker must still report it as failed
  // under that GUID.
  COrvItemEntry noItem;
  noItem.GUID = L"{11}";
  callback.Push(noItem, 0);

  COrvThumbnailWorker worker;
  worker.SetCallback(&callback);
  worker.Start();
  worker.WakeUp();
  ASSERT_TRUE(callback.WaitForEmptyPops(1));
  worker.Clear();

  const std::vector<Report> reports = callback.Reports();
  // Ten cases plus the entry without an item. More would mean a second report for one entry, for
  // instance after the one that threw.
  ASSERT_EQ(reports.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(orv::WideToUtf8(cases[i].guid));
    EXPECT_EQ(reports[i].guid, cases[i].guid);
    EXPECT_EQ(reports[i].generated, cases[i].generated);
    EXPECT_EQ(reports[i].count, cases[i].count);
  }
  EXPECT_EQ(reports.back().guid, L"{11}");
  EXPECT_FALSE(reports.back().generated);
  // The worker error holds what ends the thread. Neither the failing plug-ins nor the throwing
  // report may leave anything there.
  EXPECT_EQ(worker.GetWorkerError().CountEntries(), 0u) << "no failure ends the thread";
}

TEST_F(WorkerTest, DraftFlagOnlyForPluginsThatMakeDrafts) {
  FakeCallback callback;
  callback.Push(Entry(L"{D1}", TYPE_DRAFT, true), 0);
  callback.Push(Entry(L"{D2}", TYPE_DRAFT, false), 0);
  COrvThumbnailWorker worker;
  worker.SetCallback(&callback);
  worker.Start();
  worker.WakeUp();
  ASSERT_TRUE(callback.WaitForEmptyPops(1));
  worker.Clear();

  // The recorded calls are copied into this table after Clear, when the worker can add no more.
  const struct Case {
    const char* plugin;
    std::vector<GenerateCall> calls;
    LONG flagsD1;
  } cases[] = {
      {"draft-capable plug-in 5", FakePlugin<5>::Script().Calls(), EOrvGenerateFlags_DraftThumbnail},
      {"plug-in 1 without drafts", FakePlugin<1>::Script().Calls(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    ASSERT_EQ(c.calls.size(), 2u);
    EXPECT_EQ(c.calls[0].guid, L"{D1}");
    EXPECT_EQ(c.calls[0].flagsType, VT_I4);
    EXPECT_EQ(c.calls[0].flags, c.flagsD1);
    EXPECT_EQ(c.calls[1].guid, L"{D2}");
    // A call without drafts still passes a VT_I4 with value 0, not an empty variant.
    EXPECT_EQ(c.calls[1].flagsType, VT_I4);
    EXPECT_EQ(c.calls[1].flags, 0);
  }
  const std::vector<Report> reports = callback.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].count, 6);  // both plug-ins' thumbnails in one enumeration
}

// ---------------------------------------------------------------- GenerateThumbnails

TEST_F(WorkerTest, GenerateThumbnailsAppendsInPluginOrder) {
  // The static function is called on the test's own thread with its own handler and cache, so the
  // return value can be examined without a worker or a callback.
  COrvThumbnailHandler handler;
  CVekCOMClassFactory cache;

  EXPECT_FALSE(COrvThumbnailWorker::GenerateThumbnails(Entry(L"{N}", TYPE_NONE), handler, cache))
      << "no plug-in: no enumeration";

  // No plug-in gives a null pointer, but plug-ins without results give an enumeration with no
  // elements. The worker reports both as failed, as {02} and {07} show, so only a direct call can
  // tell them apart.
  const IOrvEnumPtr nothing = COrvThumbnailWorker::GenerateThumbnails(Entry(L"{E}", TYPE_NOTHING), handler, cache);
  ASSERT_TRUE(nothing) << "plug-ins that make nothing: an empty enumeration";
  EXPECT_EQ(nothing->GetCount(), 0);

  // Plug-in 1's subkey sorts before plug-in 6's, whatever the registry's own order.
  const IOrvEnumPtr both = COrvThumbnailWorker::GenerateThumbnails(Entry(L"{O}", TYPE_ORDER), handler, cache);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->GetCount(), 5);
  // Plug-in 1 makes three thumbnails and plug-in 6 two, five in all, grouped by plug-in and in the
  // order each one made them.
  const LONG sources[] = {1, 1, 1, 6, 6};
  const LONG widths[] = {0, 1, 2, 0, 1};
  for (int i = 0; i < 5; ++i) {
    _variant_t index;
    index.vt = VT_INT;
    index.intVal = i;
    const IOrvItemPtr thumbnail(both->Item(index));
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ((int32_t)thumbnail->GetProperties()->GetValue(THUMBNAIL_PROPERTY_SOURCE, THUMBNAIL_NS), sources[i]);
    EXPECT_EQ((int32_t)thumbnail->GetProperties()->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS), widths[i]);
  }

  // The handler cannot read the type of an entry without an item: that failure is thrown.
  try {
    COrvThumbnailWorker::GenerateThumbnails(COrvItemEntry(), handler, cache);
    ADD_FAILURE() << "no error for an entry without an item";
  } catch (const CVekException& e) {
    // The error must name the function it passed through, so a reader of the log can place it.
    EXPECT_NE(e.GetXML().Find(L"COrvThumbnailWorker::GenerateThumbnails"), -1);
  }
  handler.Clear();
  cache.Clear();
}

// A failing plug-in costs only its own thumbnails and one DEBUG line. The logger reads its
// settings once per process, so each level runs in a child of its own.
ORV_CHILD_ROLE(generate_with_failing_plugin) {
  // The exit code tells the parent what went wrong: 10 for COM, 11 for a wrong result, 12 for a
  // wrong number of calls to the failing plug-in, 13 for an exception. If both checks fail, 12
  // replaces 11.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 10;
  int code = 0;
  {
    // The block ends before CoUninitialize, so the plug-in registrations, the handler and the
    // cache are gone by then.
    FakePlugins plugins;
    // The plug-in list comes from the registry that the parent's SetUp has written, but the
    // scripts are new in this process, so the failure has to be set here again.
    FakePlugin<4>::Script().failWith = E_FAIL;
    COrvThumbnailHandler handler;
    CVekCOMClassFactory cache;
    try {
      const IOrvEnumPtr result =
          COrvThumbnailWorker::GenerateThumbnails(MakeEntry(L"{P}", TYPE_PAIR), handler, cache);
      if (!result || result->GetCount() != 3) code = 11;
      if (FakePlugin<4>::Script().Calls().size() != 1) code = 12;
    } catch (...) {
      code = 13;
    }
    handler.Clear();
    cache.Clear();
  }
  CoUninitialize();
  return code;
}

TEST_F(WorkerTest, AFailingPluginIsLoggedAtDebugAndTheNextStillRuns) {
  const struct Case {
    DWORD eventLogLevel;
    size_t records;
  } cases[] = {{EVekLogLevel_Info, 0}, {EVekLogLevel_Debug, 1}};
  // The same event log level is set twice, first to Info and then to Debug. Only the second may
  // produce the line.
  const CStringW loggingKey = CVekLogConfig::GetKeyPath(VekApplicationName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventLogLevel);
    CVekRegistry::SetValue(loggingKey.GetString(), L"EventLogLevel", c.eventLogLevel);
    // The records of the earlier child are still in the log, so only those after this index belong
    // to the current one.
    const size_t before = OrvEventLogRead().size();
    ASSERT_EQ(orvtest::RunChild("generate_with_failing_plugin"), 0);
    const std::vector<OrvEventLogRecord> records = OrvEventLogRead();
    size_t failures = 0;
    for (size_t i = before; i < records.size(); ++i)
      for (const std::wstring& s : records[i].strings)
        if (s.find(kFailureText) != std::wstring::npos &&
            s.find(L"COrvThumbnailWorker::GenerateThumbnails") != std::wstring::npos)
          ++failures;
    // A record counts only if one of its strings holds both the plug-in's text and the name of the
    // function that caught the failure. Unrelated debug lines do not disturb the result.
    EXPECT_EQ(failures, c.records);
  }
}

// ---------------------------------------------------------------- stopping

TEST_F(WorkerTest, ClearDuringABlockedPluginReturnsAfterThatItemsReport) {
  // "entered" resets itself after one wait. "release" stays set, so if {B} were wrongly taken on
  // it would run through and show up in the reports instead of blocking.
  ScopedHandle entered(NewEvent(false));
  ScopedHandle release(NewEvent(true));
  FakePlugin<1>::Script().entered = entered.h;
  FakePlugin<1>::Script().release = release.h;

  FakeCallback callback;
  callback.Push(Entry(L"{A}", TYPE_ONE), 1);
  callback.Push(Entry(L"{B}", TYPE_ONE), 0);
  COrvThumbnailWorker worker;
  worker.SetCallback(&callback);
  worker.Start();
  worker.WakeUp();
  // From here on the worker is known to be inside Generate with {A}.
  ASSERT_EQ(::WaitForSingleObject(entered.h, kWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(worker.GetCurrentItemGUID(), L"{A}");

  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    // Clear lets the handler's plug-in objects go, so the thread that calls it has COM initialised
    // as well.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    worker.Clear();
    cleared = true;
    CoUninitialize();
  });
  // Waiting for either condition ends the wait early if Clear returns too soon. The check on
  // "cleared" then fails right away, without using up the whole limit.
  const bool stopping = orvtest::WaitUntil([&] { return worker.IsStopRequested() || cleared; }, (int)kWaitMs);
  // Clear cannot be back while the plug-in still holds the item.
  EXPECT_TRUE(stopping);
  // These checks are not fatal on purpose: returning here would skip the release and the join, and
  // destroying a thread that can still be joined ends the process.
  EXPECT_FALSE(cleared);
  EXPECT_TRUE(callback.Reports().empty());
  ::SetEvent(release.h);
  // After the join Clear has returned, so the reports and calls below are final.
  clearer.join();

  const std::vector<Report> reports = callback.Reports();
  ASSERT_EQ(reports.size(), 1u) << "the item in progress is reported, the next is not taken on";
  EXPECT_EQ(reports[0].guid, L"{A}");
  EXPECT_TRUE(reports[0].generated);
  ASSERT_EQ(FakePlugin<1>::Script().Calls().size(), 1u);
  EXPECT_TRUE(worker.GetCurrentItemGUID().IsEmpty());
  EXPECT_FALSE(worker.IsRunning());
}

TEST_F(WorkerTest, AnEntryTakenDuringTheStopLeavesNoCurrentItem) {
  // Signals that the worker is inside PopItem with the entry already taken and its GUID written.
  ScopedHandle popped(NewEvent(false));
  FakeCallback callback;
  COrvThumbnailWorker worker;
  // The entry is handed over only once the stop has been asked for.
  callback.SetPopHook([&] {
    ::SetEvent(popped.h);
    // Holds the worker inside PopItem until Clear has asked for the stop, which makes the narrow
    // moment between taking and processing an entry repeatable.
    orvtest::WaitUntil([&] { return worker.IsStopRequested(); }, (int)kWaitMs);
  });
  callback.Push(Entry(L"{A}", TYPE_ONE), 0);
  worker.SetCallback(&callback);
  worker.Start();
  worker.WakeUp();
  // Without this wait Clear could stop the worker before it had taken anything, and the test would
  // pass without reaching its case.
  ASSERT_EQ(::WaitForSingleObject(popped.h, kWaitMs), WAIT_OBJECT_0);
  worker.Clear();

  EXPECT_TRUE(worker.GetCurrentItemGUID().IsEmpty()) << "a stopped worker still names the dropped item";
  // The entry is dropped: it has left the queue but is neither generated nor reported.
  EXPECT_TRUE(callback.Reports().empty());
  EXPECT_TRUE(FakePlugin<1>::Script().Calls().empty());
}

TEST_F(WorkerTest, AFailingPopItemEndsTheThreadWithoutACurrentItem) {
  FakeCallback callback;
  // The hook runs after the GUID has been handed over, so the worker has a current item to forget
  // when the exception arrives.
  callback.SetPopHook([] { throw CVekException(L"queue broken", 1, nullptr, 0, nullptr); });
  callback.Push(Entry(L"{A}", TYPE_ONE), 0);
  COrvThumbnailWorker worker;
  worker.SetCallback(&callback);
  worker.Start();
  worker.WakeUp();
  // Waits for the thread's end and not for an empty pop, because this queue never gets as far as
  // being found empty.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return !worker.IsRunning(); }, (int)kWaitMs));

  EXPECT_TRUE(worker.GetCurrentItemGUID().IsEmpty());
  EXPECT_TRUE(callback.Reports().empty());
  const CStringW error = worker.GetWorkerError().GetXML();
  EXPECT_NE(error.Find(L"queue broken"), -1);
  // The recorded error holds both the original text and the worker's thread function, so the
  // failure was caught there and kept for the owner to read.
  EXPECT_NE(error.Find(L"COrvThumbnailWorker::WorkerProc"), -1);
  // Clear must also work on a worker whose thread has already ended by itself.
  worker.Clear();
}

// ---------------------------------------------------------------- waking

TEST_F(WorkerTest, AWakeDuringADrainRunsAnotherDrain) {
  ScopedHandle entered(NewEvent(false));
  ScopedHandle release(NewEvent(true));
  FakePlugin<1>::Script().entered = entered.h;
  FakePlugin<1>::Script().release = release.h;
  FakeCallback callback;
  callback.Push(Entry(L"{A}", TYPE_ONE), 0);
  COrvThumbnailWorker worker;
  worker.SetCallback(&callback);
  worker.Start();
  worker.WakeUp();
  ASSERT_EQ(::WaitForSingleObject(entered.h, kWaitMs), WAIT_OBJECT_0);
  // The worker is still in its first drain, held inside Generate, so this wake has to be
  // remembered and not lost.
  worker.WakeUp();
  ::SetEvent(release.h);
  // The first drain ends on an empty queue; the wake it missed starts a second one at once.
  EXPECT_TRUE(callback.WaitForEmptyPops(2));
  worker.Clear();
  // The second drain found nothing to do, so {A} is still reported exactly once.
  EXPECT_EQ(callback.Reports().size(), 1u);
}

TEST_F(WorkerTest, WithoutACallbackWakesAreConsumed) {
  COrvThumbnailWorker idle;
  // Clear is allowed on a worker that was never started.
  idle.Clear();  // no thread: only clears
  EXPECT_TRUE(idle.GetCurrentItemGUID().IsEmpty());

  COrvThumbnailWorker worker;
  worker.Start();
  worker.WakeUp();
  worker.WakeUp();
  // Clear has to stop the thread whether or not it has got round to the wakes yet.
  worker.Clear();
  EXPECT_FALSE(worker.IsRunning());
  // A wake without a callback is no error, so nothing may have been recorded.
  EXPECT_EQ(worker.GetWorkerError().CountEntries(), 0u);
  EXPECT_TRUE(worker.GetCurrentItemGUID().IsEmpty());
}

}  // namespace
