// Mutexes (unnamed and named, across threads and processes) and critical sections.
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvSyncTest.h"
#include "test/OrvWinTest.h"

namespace {

// Runs `f` on a thread of its own and returns its result.
template <class F>
auto OnOtherThread(F f) {
  // The result is value-initialised, written on the new thread and read only after join, so it
  // needs no lock. The thread has ended by the time the caller sees the value: a mutex that `f`
  // took and did not release is then owned by a dead thread, and the next wait on it reports
  // WAIT_ABANDONED.
  decltype(f()) result{};
  std::thread t([&] { result = f(); });
  t.join();
  return result;
}

// Last-error codes are per thread, so a lambda run by OnOtherThread has to bring its code back by
// value. The fields are plain carriers: some tests put the BOOL from ReleaseMutex in `wait` or in
// `error`.
struct WaitResult {
  DWORD wait = 0;
  DWORD error = 0;
};

// Copies byte by byte without decoding, so it holds for ASCII only; a UTF-8 sequence would come
// out as several wrong characters.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }  // ASCII test names

// Files serve as one-way signals between parent and child processes. Only existence is tested, so
// a file may still be empty when it is first seen, and its content must not be relied on.
bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

class MutexTest : public orvtest::IsolatedTest {
 protected:
  // The list may hold names whose segment never came to exist, such as the one that is only looked
  // up. shm_unlink then just fails, and its result is ignored.
  void TearDown() override {
    // Segments outlive every handle by design; a test removes the ones it made.
    for (const std::string& seg : segments_) shm_unlink(seg.c_str());
    orvtest::IsolatedTest::TearDown();
  }

  // A name no other test or run uses, remembered so its segment is removed afterwards.
  std::wstring UniqueName(const std::string& tag, const std::wstring& prefix = L"Global\\") {
    // The process id keeps simultaneous runs apart, and the counter, which is never reset, keeps
    // calls within one run apart. In process 4321 a first call with the tag "kind" gives
    // Global\orvtest-4321-0-kind.
    static int counter = 0;
    std::wstring name = prefix + Widen("orvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + tag);
    Remember(name);
    return name;
  }
  // The segment name is computed from the mutex name alone, so this can be called before the mutex
  // is created and cleanup still happens when a later assertion ends the test early.
  void Remember(const std::wstring& name) {
    const std::string seg = OrvTestNamedMutexSegment(name.c_str());
    if (!seg.empty()) segments_.push_back(seg);
  }

 private:
  std::vector<std::string> segments_;
};

// ---- ownership and recursion, for an unnamed and a named mutex

class MutexKindTest : public MutexTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A named run gets a fresh name on each call, so a test that creates mutexes in a loop never
  // meets the one from the round before. The temporary string lives until CreateMutexW returns.
  HANDLE Create(BOOL initialOwner) {
    return CreateMutexW(nullptr, initialOwner, GetParam() ? UniqueName("kind").c_str() : nullptr);
  }
};

TEST_P(MutexKindTest, RecursiveOwnershipAndNotOwnerRelease) {
  HANDLE h = Create(FALSE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  // Three waits by the owner leave the count at three. The timeout is zero, so a mutex without
  // recursion would fail here at once instead of deadlocking the test.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);

  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(h, 0); }), WAIT_TIMEOUT);
  // ReleaseMutex and GetLastError both have to run on the foreign thread, since this thread's last
  // error says nothing about a failure over there.
  const WaitResult other = OnOtherThread([&] {
    const BOOL ok = ReleaseMutex(h);
    return WaitResult{(DWORD)ok, GetLastError()};
  });
  EXPECT_EQ(other.wait, (DWORD)FALSE);
  EXPECT_EQ(other.error, (DWORD)ERROR_NOT_OWNER);

  // The count goes from three to two to one here, and another thread is still shut out after both
  // steps. Only the release after the loop frees the mutex, which is why the one following it
  // fails.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ReleaseMutex(h));
    EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(h, 0); }), WAIT_TIMEOUT) << "still held after " << i + 1;
  }
  ASSERT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);

  // The wait and the release are paired on one thread, so the mutex is left free and not
  // abandoned. Here `error` holds the result of ReleaseMutex, hence the comparison with TRUE.
  const WaitResult taken = OnOtherThread([&] {
    const DWORD w = WaitForSingleObject(h, 0);
    return WaitResult{w, (DWORD)ReleaseMutex(h)};
  });
  EXPECT_EQ(taken.wait, WAIT_OBJECT_0);
  EXPECT_EQ(taken.error, (DWORD)TRUE);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_P(MutexKindTest, InitialOwnerHoldsItOnce) {
  HANDLE h = Create(TRUE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(h, 0); }), WAIT_TIMEOUT);
  // Initial ownership counts as one wait, so a single release uses it up and a second has nothing
  // left to give back.
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(h, 0); }), WAIT_OBJECT_0);  // that thread then ended
  CloseHandle(h);
}

TEST_P(MutexKindTest, TimedWaitTimesOutWhileHeldAndSucceedsAfterRelease) {
  HANDLE h = Create(FALSE);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    SetEvent(held);
    WaitForSingleObject(release, INFINITE);
    ReleaseMutex(h);
  });
  // The owner sets this event only after its wait has succeeded. Without the handshake the polls
  // below could run before the mutex is taken, and would acquire it instead of timing out.
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  SetEvent(release);
  // The 30 seconds are an upper limit and not a delay, as the wait ends when the owner lets go.
  // The result must be WAIT_OBJECT_0 and not WAIT_ABANDONED, because the owner releases before its
  // thread ends.
  EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(h));
  owner.join();
  CloseHandle(h);
  CloseHandle(held);
  CloseHandle(release);
}

// The dead owner took it three times; the next owner starts with a count of one.
TEST_P(MutexKindTest, OwnerThreadExitAbandonsItToTheNextWaiter) {
  // A poll, a bounded wait and an endless wait must all report the abandonment. Each gets its own
  // mutex, because the first successful wait uses the report up.
  for (DWORD timeout : {0u, 5000u, INFINITE}) {
    SCOPED_TRACE(timeout);
    HANDLE h = Create(FALSE);
    std::thread([&] {
      for (int i = 0; i < 3; ++i) WaitForSingleObject(h, INFINITE);
    }).join();  // join returns once the kernel has marked the dead owner's robust mutexes
    EXPECT_EQ(WaitForSingleObject(h, timeout), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    // Abandonment is reported once.
    EXPECT_EQ(OnOtherThread([&] {
                // The lambda releases before its thread ends; otherwise the helper thread would
                // itself abandon the mutex.
                const DWORD w = WaitForSingleObject(h, 0);
                ReleaseMutex(h);
                return w;
              }),
              WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

// A waiter already blocked when a CreateThread thread ends owning the mutex.
TEST_P(MutexKindTest, BlockedWaiterGetsAbandonedWhenCreatedThreadEnds) {
  HANDLE h = Create(FALSE);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The context lives on this stack frame and the new thread reads it through a pointer, so the
  // frame has to outlast the thread. The wait on `t` further down ensures that before the test
  // returns.
  struct Ctx {
    HANDLE mutex, held, finish;
  } ctx{h, held, finish};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        WaitForSingleObject(c->mutex, INFINITE);
        SetEvent(c->held);
        WaitForSingleObject(c->finish, INFINITE);
        return 0;  // still owning it
      },
      &ctx, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  SetEvent(finish);
  // `finish` is set before this wait because a blocked thread could no longer set it. The wait may
  // therefore begin before or after the owner's end, and both orders must give WAIT_ABANDONED.
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  for (HANDLE x : {h, held, finish, t}) CloseHandle(x);
}

TEST_P(MutexKindTest, ExcludesUnderContention) {
  HANDLE h = Create(FALSE);
  int counter = 0;  // plain on purpose: the mutex is the only thing ordering the threads
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // The choice alternates by round and by thread, so endless and bounded waits compete for
        // the same mutex: in round 0 thread 0 waits with 60000 and thread 1 with INFINITE, and in
        // round 1 they swap.
        ASSERT_EQ(WaitForSingleObject(h, (r + i) % 2 ? INFINITE : 60000), WAIT_OBJECT_0);
        ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // recursion inside the section
        ++counter;
        ReleaseMutex(h);
        ReleaseMutex(h);
      }
    });
  for (auto& t : threads) t.join();
  // With 8 threads of 2000 rounds the total must be 16000. Two threads inside the section together
  // could both read the same value, lose an increment and leave the sum short.
  EXPECT_EQ(counter, kThreads * kRounds);
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MutexKindTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Named" : "Unnamed"; });

// ---- handles and bad input

TEST_F(MutexTest, BadHandlesAreRefused) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // No handle is created after this one is closed, so its value cannot come to name a new object
  // before the checks below use it.
  HANDLE closed = CreateMutexW(nullptr, FALSE, nullptr);
  CloseHandle(closed);
  // The list mixes null, a live handle of another kind, a closed mutex, a pseudo-handle and the
  // invalid value. Clearing the last error in each round keeps the code from the round before from
  // passing the check.
  for (HANDLE h : {(HANDLE) nullptr, e, closed, GetCurrentThread(), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(e);
}

TEST_F(MutexTest, EmptyNameMakesDistinctUnnamedMutexes) {
  HANDLE a = CreateMutexW(nullptr, TRUE, L"");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE b = CreateMutexW(nullptr, FALSE, L"");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  // This thread owns `a`. Were `b` the same mutex, the other thread would time out, so its success
  // shows that an empty name is treated like no name and not as a name to share.
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(b, 0); }), WAIT_OBJECT_0);
  ReleaseMutex(a);
  CloseHandle(a);
  CloseHandle(b);
}

// Closing the last handle while owning keeps the memory the owner's robust list points into.
TEST_F(MutexTest, ClosingHandlesWhileOwningIsSafe) {
  const std::wstring name = UniqueName("close-owned");
  HANDLE h1 = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_TRUE(CloseHandle(h1));
  // No handle is open at this point, yet the name is still found, since the segment outlives its
  // handles. Closing did not release the mutex either: the count is still one, so exactly one
  // release succeeds below.
  HANDLE h2 = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(ReleaseMutex(h2));  // still this thread's
  EXPECT_FALSE(ReleaseMutex(h2));

  std::thread([] {
    HANDLE u = CreateMutexW(nullptr, TRUE, nullptr);
    WaitForSingleObject(u, 0);
    CloseHandle(u);
  }).join();  // ends owning memory no handle reaches any more
  CloseHandle(h2);
}

// ---- names

TEST_F(MutexTest, SecondCreateGetsAlreadyExistsAndIgnoresInitialOwner) {
  const std::wstring name = UniqueName("twice");
  HANDLE h1 = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  // The last error has to be stored right after the call it belongs to, because the calls that
  // follow on the same thread may overwrite it.
  struct Seen {
    DWORD error = 0, wait = 0, releaseError = 0;
  };
  const Seen seen = OnOtherThread([&] {
    Seen s;
    // Asking for initial ownership has no effect on a mutex that already exists. The zero wait
    // then times out and the release is refused, both because the main thread owns it.
    HANDLE h2 = CreateMutexW(nullptr, TRUE, name.c_str());
    s.error = GetLastError();
    s.wait = WaitForSingleObject(h2, 0);
    ReleaseMutex(h2);
    s.releaseError = GetLastError();
    CloseHandle(h2);
    return s;
  });
  EXPECT_EQ(seen.error, (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_EQ(seen.wait, WAIT_TIMEOUT);
  EXPECT_EQ(seen.releaseError, (DWORD)ERROR_NOT_OWNER);

  HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  // Ownership belongs to the thread and the mutex, not to the handle used. Releasing through
  // `opened` drops the single count taken when `h1` was created, so nothing is left to release
  // through `h1`.
  EXPECT_TRUE(ReleaseMutex(opened));  // one mutex behind both handles, owned by this thread
  EXPECT_FALSE(ReleaseMutex(h1));
  CloseHandle(opened);
  CloseHandle(h1);

  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, UniqueName("missing").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Creating without a name gives an unnamed mutex, but opening needs something to look up, so
  // null is a parameter error here and not a missing object.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(MutexTest, GlobalAndLocalShareOneNamespaceAndCaseCounts) {
  const std::wstring base = UniqueName("ns", L"");
  // UniqueName has recorded only the bare base name, so the two longer names derived from it must
  // be registered by hand or their segments would stay behind.
  Remember(base + L"-Case");
  Remember(base + L"-case");
  HANDLE g = CreateMutexW(nullptr, TRUE, (L"Global\\" + base).c_str());
  ASSERT_NE(g, nullptr);
  for (const std::wstring& alias : {L"Local\\" + base, base}) {
    SCOPED_TRACE(Narrow(alias));
    // Two signs together show that an alias leads to the same mutex: creation reports that it
    // already exists, and a wait on another thread times out because this thread owns `g`.
    const WaitResult r = OnOtherThread([&] {
      HANDLE h = CreateMutexW(nullptr, FALSE, alias.c_str());
      const DWORD error = GetLastError();
      const DWORD w = WaitForSingleObject(h, 0);
      CloseHandle(h);
      return WaitResult{w, error};
    });
    EXPECT_EQ(r.error, (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(r.wait, WAIT_TIMEOUT);
  }
  // Both spellings report plain success, so the second did not find the first: names that differ
  // only in case are separate mutexes.
  HANDLE upper = CreateMutexW(nullptr, FALSE, (L"Global\\" + base + L"-Case").c_str());
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE lower = CreateMutexW(nullptr, FALSE, (L"Global\\" + base + L"-case").c_str());
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  for (HANDLE h : {g, upper, lower}) CloseHandle(h);
}

TEST_F(MutexTest, MalformedNamesAreRefused) {
  // One backslash is accepted, as the end of a Global or Local prefix; one anywhere else is a bad
  // path. A prefix with nothing after it, or a lone surrogate, is an invalid name, and 7 + 254 =
  // 261 characters is one over the limit.
  const struct {
    std::wstring name;
    DWORD error;
  } cases[] = {
      {L"Global\\a\\b", ERROR_BAD_PATHNAME},
      {L"Local\\a\\b", ERROR_BAD_PATHNAME},
      {L"Global\\\\", ERROR_BAD_PATHNAME},
      {L"a\\b", ERROR_BAD_PATHNAME},
      {L"Global\\", ERROR_INVALID_NAME},
      {L"Global\\" + std::wstring(254, L'x'), ERROR_FILENAME_EXCED_RANGE},  // 261 characters
      {L"Global\\bad\xD800surrogate", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, c.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, c.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The test opens no mutex of its own, so a count above zero would mean that a refused name had
  // left a handle behind.
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Mutex), 0u);
}

// Names up to 260 characters, in any script, map to short private segments.
TEST_F(MutexTest, LongAndNonAsciiNamesMapToPrivateSegments) {
  const std::wstring stem = UniqueName("long", L"");
  // The 7 is the length of the Global prefix and the 1 is the closing letter. With a stem of 20
  // characters the padding is 232, and 7 + 20 + 232 + 1 makes exactly 260.
  const std::wstring a = L"Global\\" + stem + std::wstring(260 - 7 - stem.size() - 1, L'x') + L"a";
  const std::wstring b = a.substr(0, a.size() - 1) + L"b";
  const std::wstring u = L"Local\\" + stem + L"-\u00fcn\u00efc\u00f8d\u00e9-\u20ac-\U0001F600";
  ASSERT_EQ(a.size(), 260u);
  for (const auto& n : {a, b, u}) Remember(n);

  std::vector<HANDLE> handles;
  for (const auto& n : {a, b, u}) {
    handles.push_back(CreateMutexW(nullptr, TRUE, n.c_str()));
    ASSERT_NE(handles.back(), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);  // names differing in the last character stay apart
    const std::string seg = OrvTestNamedMutexSegment(n.c_str());
    // The segment name carries the effective user id and a suffix of 32 characters whatever the
    // length of the mutex name, so a name of 260 characters gives no longer a segment than a short
    // one.
    const std::string prefix = "/orv-mtx-" + std::to_string(geteuid()) + "-";
    ASSERT_EQ(seg.compare(0, prefix.size(), prefix), 0) << seg;
    EXPECT_EQ(seg.size(), prefix.size() + 32);
    struct stat st;
    // On Linux shm_open objects appear as files under /dev/shm, and the segment name already
    // starts with the slash. The checks require that only the owning user can read or write the
    // segment.
    ASSERT_EQ(stat(("/dev/shm" + seg).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  EXPECT_NE(OrvTestNamedMutexSegment(a.c_str()), OrvTestNamedMutexSegment(b.c_str()));
  // Taking seven characters off removes the Global prefix, so this compares the same base name
  // under both prefixes.
  EXPECT_EQ(OrvTestNamedMutexSegment(a.c_str()), OrvTestNamedMutexSegment((L"Local\\" + a.substr(7)).c_str()));
  for (HANDLE h : handles) {
    EXPECT_TRUE(ReleaseMutex(h));
    CloseHandle(h);
  }
}

// What may already lie under a segment name: another name's mutex (a hash collision), something
// else, a segment another user could write, or one whose creator died before finishing it.
TEST_F(MutexTest, ForeignOrUnfinishedSegmentsUnderTheName) {
  auto writeSegment = [](const std::string& seg, const std::string& bytes, mode_t mode) {
    // O_EXCL makes the call fail if a segment is already there, so a case never runs on leftovers.
    // A failed assertion in here leaves only the lambda, and the test itself goes on.
    const int fd = shm_open(seg.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    // The umask can strip bits from the mode given to shm_open: under 077 a request for 0644 would
    // give 0600, and the open-mode case would no longer test what it needs.
    fchmod(fd, mode);
    if (!bytes.empty()) {
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    close(fd);
  };

  // A real mutex's bytes copied under the segment of another name.
  const std::wstring real = UniqueName("real");
  HANDLE r = CreateMutexW(nullptr, FALSE, real.c_str());
  ASSERT_NE(r, nullptr);
  std::string realBytes;
  {
    std::ifstream in("/dev/shm" + OrvTestNamedMutexSegment(real.c_str()), std::ios::binary);
    realBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(realBytes.empty());
  const std::wstring collided = UniqueName("collided");
  // The bytes are those of a working mutex and the mode is right, so the name it was made for is
  // all that can tell it apart. Creating and opening must both refuse it and not hand out the
  // other name's mutex.
  writeSegment(OrvTestNamedMutexSegment(collided.c_str()), realBytes, 0600);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, collided.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, collided.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

  const std::wstring garbage = UniqueName("garbage");
  writeSegment(OrvTestNamedMutexSegment(garbage.c_str()), std::string(4096, '\xFF'), 0600);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, garbage.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

  const std::wstring open = UniqueName("open-mode");
  // This segment is as empty as the unfinished one below and differs only in its mode, so the mode
  // alone accounts for the refusal.
  writeSegment(OrvTestNamedMutexSegment(open.c_str()), "", 0644);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, open.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

  // Created and never initialised: opening finds no mutex, creating takes it over.
  const std::wstring unfinished = UniqueName("unfinished");
  writeSegment(OrvTestNamedMutexSegment(unfinished.c_str()), "", 0600);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, unfinished.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Taking over counts as a real creation: the last error is success and not ERROR_ALREADY_EXISTS,
  // and the request for initial ownership is honoured, which the timeout on the other thread
  // confirms.
  HANDLE u = CreateMutexW(nullptr, TRUE, unfinished.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(u, 0); }), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(u));
  CloseHandle(u);
  CloseHandle(r);
}

// ---- across processes

ORV_CHILD_ROLE(mutex_take_until_told) {
  // Takes the mutex name, the file that announces ownership and the file that asks for release.
  // Each failing step has its own exit code, so the parent's check on the child's status shows
  // where it stopped.
  if (args.size() != 3) return 2;
  const std::wstring name = Widen(args[0]);
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!h) return 3;
  // Without this check a child that made a separate mutex would carry on happily, and the parent
  // would be testing two unrelated objects.
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 4;
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 5;
  // The file is written only after the wait has succeeded, so once the parent sees it the mutex is
  // held. The wait for the reply is bounded, so a parent that fails cannot leave the child hanging
  // forever.
  Touch(args[1]);
  if (!orvtest::WaitUntil([&] { return FileExists(args[2]); }, 60000)) return 6;
  if (!ReleaseMutex(h)) return 7;
  CloseHandle(h);
  return 0;
}

ORV_CHILD_ROLE(mutex_take_and_hang) {
  if (args.size() != 2) return 2;
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, Widen(args[0]).c_str());
  // The checks stop at the first failure, so a null handle is never waited on. Taking the mutex
  // twice lets the parent see that the dead owner's count is not passed on.
  if (!h || WaitForSingleObject(h, 0) != WAIT_OBJECT_0 || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 3;
  Touch(args[1]);
  // pause returns after a handled signal, so the loop is needed to keep the process alive and
  // still owning.
  for (;;) pause();  // until killed
}

TEST_F(MutexTest, NamedMutexIsSharedWithAChildProcess) {
  const std::wstring name = UniqueName("shared");
  // The mutex must exist before the child starts, since the child gives up unless its own create
  // reports ERROR_ALREADY_EXISTS.
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(h, nullptr);
  const std::string held = Path("held"), release = Path("release");
  const pid_t child = orvtest::SpawnChild("mutex_take_until_told", {Narrow(name), held, release});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return FileExists(held); }, 60000));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
  Touch(release);
  // The child releases before it exits, so this has to be an ordinary acquisition. WAIT_ABANDONED
  // would mean the release had not reached this process.
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(orvtest::WaitChild(child), 0);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

TEST_F(MutexTest, KilledOwnerProcessAbandonsIt) {
  const std::wstring name = UniqueName("killed");
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(h, nullptr);
  const std::string held = Path("held");
  const pid_t child = orvtest::SpawnChild("mutex_take_and_hang", {Narrow(name), held});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return FileExists(held); }, 60000));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Waiting for the child first makes certain that it is dead, so the poll that follows can use a
  // zero timeout. Death by signal comes back as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(orvtest::WaitChild(child), 128 + SIGKILL);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_ABANDONED);
  // The child held it twice; this thread holds it once.
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

// ---- critical sections

struct Guarded {
  CRITICAL_SECTION cs;  // a plain member, as callers use it
  int value = 0;
};

TEST(CriticalSectionTest, IsReentrantAndExcludesOtherThreads) {
  Guarded g;
  InitializeCriticalSection(&g.cs);
  EnterCriticalSection(&g.cs);
  // A try by the owner succeeds and counts as another entry, so the recursion count reads two and
  // two leaves are needed before the section is free.
  EXPECT_TRUE(TryEnterCriticalSection(&g.cs));
  EXPECT_EQ(g.cs.OwningThread, GetCurrentThreadId());
  EXPECT_EQ(g.cs.RecursionCount, 2);
  // Each call tries from a fresh thread, because this one would always get in. A successful try is
  // undone at once, so the section is never left owned by a thread that has ended.
  auto otherTries = [&] {
    return OnOtherThread([&] {
      const BOOL got = TryEnterCriticalSection(&g.cs);
      if (got) LeaveCriticalSection(&g.cs);
      return got;
    });
  };
  EXPECT_FALSE(otherTries());
  LeaveCriticalSection(&g.cs);
  EXPECT_FALSE(otherTries());
  LeaveCriticalSection(&g.cs);
  EXPECT_EQ(g.cs.OwningThread, 0u);
  EXPECT_TRUE(otherTries());
  DeleteCriticalSection(&g.cs);
}

TEST(CriticalSectionTest, ExcludesUnderContention) {
  Guarded g;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&g.cs, 4000));
  constexpr int kThreads = 8, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        EnterCriticalSection(&g.cs);
        // The nested entry makes the first leave an inner one that must not let others in. If it
        // did, increments could be lost and the total would fall short of 8 * 5000 = 40000.
        EnterCriticalSection(&g.cs);
        ++g.value;
        LeaveCriticalSection(&g.cs);
        LeaveCriticalSection(&g.cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.value, kThreads * kRounds);
  DeleteCriticalSection(&g.cs);
}

}  // namespace
