// Global memory and the IStream on it.
#include <cstring>
#include <thread>
#include <vector>

#include "OrvComDef.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"

namespace {

// Checks two layers: global memory blocks reached through HGLOBAL handles, and the IStream that
// keeps its bytes in such a block. The memory tests take handles through allocation, locking,
// resizing and freeing, and read the last error where a result alone is ambiguous. The stream
// tests work through IStream calls, then fetch the block with GetHGlobalFromStream to compare its
// size and bytes with what was written. Where ownership matters, the number of live handles is
// compared before and after, so a leaked block or one freed too early shows up.
class GlobalMemoryTest : public orvtest::IsolatedTest {};

// Byte i is seed + 7 * i cut to 8 bits, so seed 1 gives 1, 8, 15. Because 7 is odd the values
// repeat only after 256 bytes, and data shifted by fewer bytes than that matches nowhere.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

ULARGE_INTEGER U(uint64_t v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}
LARGE_INTEGER L(int64_t v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}

// A move of 0 from the current point reports the position and leaves it unchanged, so tests can
// call this between steps.
uint64_t Position(IStream* s) {
  ULARGE_INTEGER pos{};
  EXPECT_EQ(s->Seek(L(0), STREAM_SEEK_CUR, &pos), S_OK);
  return pos.QuadPart;
}

uint64_t StatSize(IStream* s) {
  STATSTG st{};
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  return st.cbSize.QuadPart;
}

// Measures the block itself, where StatSize asks the stream. Comparing both shows that no spare
// capacity is visible through GlobalSize.
SIZE_T BlockSize(IStream* s) {
  HGLOBAL h = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(s, &h), S_OK);
  return GlobalSize(h);
}

std::vector<uint8_t> BlockBytes(HGLOBAL h) {
  const SIZE_T n = GlobalSize(h);
  // A block of zero bytes locks to null, so it must be answered before the lock.
  if (n == 0) return {};
  auto* p = (const uint8_t*)GlobalLock(h);
  // The bytes are copied while the lock is held, so the result stays usable after the block is
  // resized or freed.
  std::vector<uint8_t> out(p, p + n);
  GlobalUnlock(h);
  return out;
}

TEST_F(GlobalMemoryTest, SizeIsExactlyWhatWasAskedAndLockCounts) {
  // Counts are compared with this starting value, so handles that were live before the test do not
  // matter.
  const size_t before = OrvComTestLiveGlobalHandles();
  for (SIZE_T size : {(SIZE_T)1, (SIZE_T)13, (SIZE_T)4097}) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), size);
    EXPECT_EQ(OrvComTestLiveGlobalHandles(), before + 1);

    auto* p1 = (uint8_t*)GlobalLock(h);
    ASSERT_NE(p1, nullptr);
    for (SIZE_T i = 0; i < size; ++i) EXPECT_EQ(p1[i], 0) << "new bytes are zero";
    auto* p2 = (uint8_t*)GlobalLock(h);
    EXPECT_EQ(p1, p2);
    // The planted 99 proves that GlobalUnlock itself resets the last error to 0, even when it
    // returns nonzero.
    SetLastError(99);
    EXPECT_NE(GlobalUnlock(h), FALSE) << "still locked once";
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(99);
    // FALSE has two meanings here, told apart by the last error: 0 means this call took the lock
    // count from 1 to 0, ERROR_NOT_LOCKED means there was no lock to undo.
    EXPECT_EQ(GlobalUnlock(h), FALSE);
    EXPECT_EQ(GetLastError(), 0u) << "reaching 0 is success";
    EXPECT_EQ(GlobalUnlock(h), FALSE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_LOCKED);

    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(OrvComTestLiveGlobalHandles(), before);
    SetLastError(0);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
}

TEST_F(GlobalMemoryTest, ZeroByteBlockLocksToNull) {
  HGLOBAL h = GlobalAlloc(GHND, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_EQ(GlobalLock(h), nullptr);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(GlobalUnlock(h), FALSE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_LOCKED) << "the failed lock was not counted";
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(GlobalMemoryTest, BadHandlesFailWithError6AndOtherKindsAreNotTouched) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // One value is a made-up number and the other a live handle of another kind, and both must be
  // refused in the same way.
  for (HGLOBAL bad : {(HGLOBAL)(uintptr_t)0x7777770, (HGLOBAL)event}) {
    SetLastError(0);
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalUnlock(bad), FALSE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalReAlloc(bad, 10, GMEM_MOVEABLE), nullptr);
    // GlobalFree reports failure by handing the handle back; null means success, which is also the
    // answer for a null handle below.
    EXPECT_EQ(GlobalFree(bad), bad);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(SetEvent(event)) << "GlobalFree left the event alone";
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST_F(GlobalMemoryTest, ReAllocKeepsContentAndZeroesGrowth) {
  HGLOBAL h = GlobalAlloc(GMEM_FIXED, 5);
  auto* p = (uint8_t*)GlobalLock(h);
  std::memcpy(p, "abcde", 5);
  GlobalUnlock(h);
  // Only the handle is promised to stay the same. The bytes may move, so the test locks again
  // through BlockBytes instead of reading through p.
  ASSERT_EQ(GlobalReAlloc(h, 100000, GMEM_MOVEABLE | GMEM_ZEROINIT), h) << "the handle stays";
  EXPECT_EQ(GlobalSize(h), 100000u);
  std::vector<uint8_t> bytes = BlockBytes(h);
  EXPECT_EQ(std::memcmp(bytes.data(), "abcde", 5), 0);
  for (size_t i = 5; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Shrinking from 100000 to 3 needs no flags and keeps the first three bytes.
  ASSERT_EQ(GlobalReAlloc(h, 3, 0), h);
  EXPECT_EQ(GlobalSize(h), 3u);
  EXPECT_EQ(BlockBytes(h), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(GlobalMemoryTest, LockedBlockOnlyMovesWhenAllowed) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_NE(GlobalLock(h), nullptr);
  // With flags 0 a locked block may not move, and growing from 16 bytes to 1048576 in place is
  // refused. The failed call leaves the handle and its 16 bytes valid.
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, 0), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GlobalSize(h), 16u);
  // GMEM_MOVEABLE permits the move in spite of the lock, so an address from the earlier lock must
  // not be used after this.
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), h);
  EXPECT_EQ(GlobalSize(h), (SIZE_T)(1 << 20));
  GlobalUnlock(h);
  GlobalFree(h);
}

class HGlobalStreamTest : public orvtest::IsolatedTest {};

TEST_F(HGlobalStreamTest, BlockSizeFollowsTheLogicalSizeAfterEveryWrite) {
  IStreamPtr s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  EXPECT_EQ(StatSize(s), 0u);
  EXPECT_EQ(BlockSize(s), 0u);
  std::vector<uint8_t> expected;
  // Tiny and large writes alternate, giving totals of 1, 4, 254, 261, 4357, 4358, 69894, 69907 and
  // 169907. Checking after each one catches a block that is grown in rounded steps.
  const size_t sizes[] = {1, 3, 250, 7, 4096, 1, 65536, 13, 100000};
  uint8_t seed = 1;
  for (size_t n : sizes) {
    const std::vector<uint8_t> chunk = Pattern(n, seed++);
    ULONG written = 0;
    ASSERT_EQ(s->Write(chunk.data(), (ULONG)n, &written), S_OK);
    EXPECT_EQ(written, n);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(BlockSize(s), expected.size()) << "after a write of " << n;
    EXPECT_EQ(StatSize(s), expected.size());
  }
  HGLOBAL h = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(s, &h), S_OK);
  EXPECT_EQ(BlockBytes(h), expected);
}

TEST_F(HGlobalStreamTest, StreamOverABlockStartsAtItsSizeAndReadsFromTheStart) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 6);
  std::memcpy(GlobalLock(h), "stream", 6);
  GlobalUnlock(h);
  IStream* s = nullptr;
  // FALSE leaves ownership of the block with the test, which is why it calls GlobalFree itself at
  // the end.
  ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
  EXPECT_EQ(StatSize(s), 6u);
  EXPECT_EQ(Position(s), 0u);
  char buf[16] = {};
  ULONG read = 0;
  ASSERT_EQ(s->Read(buf, sizeof(buf), &read), S_OK);
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(std::string(buf, read), "stream");
  // Reading at the end is not an error: the result is still S_OK and only the count of 0 tells the
  // caller to stop.
  ASSERT_EQ(s->Read(buf, sizeof(buf), &read), S_OK);
  EXPECT_EQ(read, 0u) << "at the end a read gives nothing";
  HGLOBAL same = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(s, &same), S_OK);
  EXPECT_EQ(same, h);
  const size_t live = OrvComTestLiveGlobalHandles();
  s->Release();
  EXPECT_EQ(OrvComTestLiveGlobalHandles(), live) << "not delete-on-release: the block stays";
  EXPECT_EQ(GlobalSize(h), 6u);
  GlobalFree(h);
}

TEST_F(HGlobalStreamTest, SeekRules) {
  IStreamPtr s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ASSERT_EQ(s->Write("0123456789", 10, nullptr), S_OK);
  // The cases share one stream and run in order, each starting where the one before stopped: 3,
  // then 3 + 2 = 5, then 10 - 1 = 9. From 9 a move of -10 would give -1, so it is refused and the
  // position stays 9. Reordering the rows changes the expected positions.
  struct Case {
    int64_t move;
    DWORD origin;
    HRESULT hr;
    uint64_t position;  // afterwards
  } cases[] = {
      {3, STREAM_SEEK_SET, S_OK, 3},
      {2, STREAM_SEEK_CUR, S_OK, 5},
      {-1, STREAM_SEEK_END, S_OK, 9},
      {-10, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 9},
      {-11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 9},
      {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 9},
      {0, 3, STG_E_INVALIDFUNCTION, 9},
      {0, STREAM_SEEK_END, S_OK, 10},
      {4, STREAM_SEEK_END, S_OK, 14},
  };
  for (const Case& c : cases) {
    ULARGE_INTEGER pos{};
    EXPECT_EQ(s->Seek(L(c.move), c.origin, &pos), c.hr) << c.move << " from " << c.origin;
    // The position is asked for again instead of trusting pos, so refused moves are checked for
    // leaving it alone too.
    EXPECT_EQ(Position(s), c.position) << c.move << " from " << c.origin;
  }
  EXPECT_EQ(StatSize(s), 10u) << "seeking past the end does not grow the stream";
  // The position is 14 and the size 10, so this one byte makes the size 15 and bytes 10 to 13
  // become the gap.
  ASSERT_EQ(s->Write("X", 1, nullptr), S_OK);
  EXPECT_EQ(BlockSize(s), 15u);
  HGLOBAL h = nullptr;
  GetHGlobalFromStream(s, &h);
  const std::vector<uint8_t> bytes = BlockBytes(h);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), "0123456789");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 14), std::vector<uint8_t>(4, 0)) << "gap is zero";
  EXPECT_EQ(bytes[14], 'X');
}

TEST_F(HGlobalStreamTest, SetSizeShrinksAndGrowsWithoutMovingThePosition) {
  IStreamPtr s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ASSERT_EQ(s->Write("abcdef", 6, nullptr), S_OK);
  // The position stays at 6 although only 2 bytes are left, so it may lie beyond the end after a
  // shrink.
  ASSERT_EQ(s->SetSize(U(2)), S_OK);
  EXPECT_EQ(BlockSize(s), 2u);
  EXPECT_EQ(Position(s), 6u);
  // Growing from 2 to 5 must clear bytes 2 to 4, which held c, d and e before the shrink.
  ASSERT_EQ(s->SetSize(U(5)), S_OK);
  EXPECT_EQ(BlockSize(s), 5u);
  HGLOBAL h = nullptr;
  GetHGlobalFromStream(s, &h);
  EXPECT_EQ(BlockBytes(h), (std::vector<uint8_t>{'a', 'b', 0, 0, 0})) << "the old bytes do not come back";
  // The handle fetched earlier is still good at size 0: the stream empties its block and does not
  // replace it.
  ASSERT_EQ(s->SetSize(U(0)), S_OK);
  EXPECT_EQ(GlobalSize(h), 0u);
}

TEST_F(HGlobalStreamTest, CloneSharesTheBlockWithItsOwnPosition) {
  IStreamPtr s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ASSERT_EQ(s->Write("hello", 5, nullptr), S_OK);
  IStreamPtr c;
  ASSERT_EQ(s->Clone(&c), S_OK);
  EXPECT_EQ(Position(c), 5u) << "the clone starts where the original was";
  ASSERT_EQ(c->Seek(L(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(Position(s), 5u);
  // The clone writes at 0 and replaces the h, while the original is still at 5 and appends six
  // bytes, which gives 11 in all.
  ASSERT_EQ(c->Write("J", 1, nullptr), S_OK);
  ASSERT_EQ(s->Write(" world", 6, nullptr), S_OK);
  HGLOBAL hs = nullptr, hc = nullptr;
  GetHGlobalFromStream(s, &hs);
  GetHGlobalFromStream(c, &hc);
  EXPECT_EQ(hs, hc);
  const std::vector<uint8_t> bytes = BlockBytes(hs);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Jello world");
  EXPECT_EQ(StatSize(c), 11u);

  // The block goes with the last of the streams that share it.
  const size_t live = OrvComTestLiveGlobalHandles();
  // Assigning null releases this stream's reference. The clone still holds the block, so the live
  // count must not drop until c goes as well.
  s = nullptr;
  EXPECT_EQ(OrvComTestLiveGlobalHandles(), live);
  EXPECT_EQ(GlobalSize(hc), 11u);
  c = nullptr;
  EXPECT_EQ(OrvComTestLiveGlobalHandles(), live - 1);
}

TEST_F(HGlobalStreamTest, CopyToCopiesWhatIsThereAndCountsIt) {
  IStreamPtr from, to;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &from), S_OK);
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &to), S_OK);
  const std::vector<uint8_t> data = Pattern(200000, 5);
  ASSERT_EQ(from->Write(data.data(), (ULONG)data.size(), nullptr), S_OK);
  // Starting at 100, the first copy ends at 150100 and leaves 49900 bytes for the second, which
  // asks for far more and still succeeds.
  ASSERT_EQ(from->Seek(L(100), STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER read{}, written{};
  ASSERT_EQ(from->CopyTo(to, U(150000), &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 150000u);
  EXPECT_EQ(written.QuadPart, 150000u);
  ASSERT_EQ(from->CopyTo(to, U(1000000), &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 200000u - 100 - 150000) << "only what is left";
  EXPECT_EQ(written.QuadPart, read.QuadPart);
  HGLOBAL h = nullptr;
  GetHGlobalFromStream(to, &h);
  EXPECT_EQ(BlockBytes(h), std::vector<uint8_t>(data.begin() + 100, data.end()));
  EXPECT_EQ(from->CopyTo(nullptr, U(1), nullptr, nullptr), STG_E_INVALIDPOINTER);
}

TEST_F(HGlobalStreamTest, CopyToACloneOfItselfDoesNotDeadlock) {
  IStreamPtr s, c;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ASSERT_EQ(s->Write("abc", 3, nullptr), S_OK);
  // The clone is taken before the seek, so it stays at 3 while the source goes back to 0. The copy
  // therefore reads abc and appends it to the same block.
  ASSERT_EQ(s->Clone(&c), S_OK);
  ASSERT_EQ(s->Seek(L(0), STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER read{};
  // Source and destination share one block, so a copy that held a lock on it while writing through
  // the clone would hang here.
  ASSERT_EQ(s->CopyTo(c, U(3), &read, nullptr), S_OK);
  EXPECT_EQ(read.QuadPart, 3u);
  HGLOBAL h = nullptr;
  GetHGlobalFromStream(s, &h);
  const std::vector<uint8_t> bytes = BlockBytes(h);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcabc");
}

TEST_F(HGlobalStreamTest, FixedAnswersOfTheOtherMethods) {
  IStreamPtr s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(s->Revert(), S_OK);
  EXPECT_EQ(s->LockRegion(U(0), U(1), 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->UnlockRegion(U(0), U(1), 0), STG_E_INVALIDFUNCTION);
  STATSTG st;
  // Filling the structure with 0xAB first means that a null name can only come from Stat having
  // written it.
  std::memset(&st, 0xAB, sizeof(st));
  ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.pwcsName, nullptr);
  EXPECT_EQ(st.type, (DWORD)STGTY_STREAM);
  EXPECT_EQ(s->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);
  EXPECT_EQ(s->Read(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(s->Write(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  ISequentialStream* seq = nullptr;
  ASSERT_EQ(s->QueryInterface(__uuidof(ISequentialStream), (void**)&seq), S_OK);
  seq->Release();
}

TEST_F(HGlobalStreamTest, BadArguments) {
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
  // The outputs start as non-null junk, so the checks show that a failed call clears them.
  IStream* s = (IStream*)0x1;
  EXPECT_EQ(CreateStreamOnHGlobal((HGLOBAL)(uintptr_t)0x7777770, TRUE, &s), E_INVALIDARG);
  EXPECT_EQ(s, nullptr);
  HGLOBAL h = (HGLOBAL)0x1;
  EXPECT_EQ(GetHGlobalFromStream(nullptr, &h), E_INVALIDARG);
  EXPECT_EQ(h, nullptr);

  // A stream of another kind: the marshalling stream.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IStreamPtr memory;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
  IStreamPtr marshalled;
  // The memory stream serves only as an object to marshal; the stream under test is the one
  // returned here.
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IUnknown), memory, &marshalled), S_OK);
  EXPECT_EQ(GetHGlobalFromStream(marshalled, &h), E_INVALIDARG);
  CoUninitialize();
}

// Four clones write interleaved chunks into one block that keeps growing. Thread t writes round r
// at (4 * r + t) * 512, so thread 2 in round 3 writes at 7168 and no two chunks overlap.
TEST_F(HGlobalStreamTest, ClonesWriteFromSeveralThreadsAtOnce) {
  IStreamPtr s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  constexpr int kThreads = 4, kChunk = 512, kRounds = 64;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each raw reference is handed to its thread, which releases it when its rounds are done.
    IStream* clone = nullptr;
    ASSERT_EQ(s->Clone(&clone), S_OK);
    threads.emplace_back([clone, t] {
      const std::vector<uint8_t> chunk(kChunk, (uint8_t)('a' + t));
      for (int r = 0; r < kRounds; ++r) {
        const int64_t at = ((int64_t)r * kThreads + t) * kChunk;
        clone->Seek(L(at), STREAM_SEEK_SET, nullptr);
        clone->Write(chunk.data(), kChunk, nullptr);
      }
      clone->Release();
    });
  }
  // Every writer must be finished before the block is measured and copied.
  for (auto& th : threads) th.join();
  HGLOBAL h = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(s, &h), S_OK);
  const std::vector<uint8_t> bytes = BlockBytes(h);
  ASSERT_EQ(bytes.size(), (size_t)kThreads * kChunk * kRounds);
  // The chunk number modulo 4 names the writer: byte 7168 is in chunk 14, and 14 % 4 = 2 expects a
  // c. A lost write or a badly copied block shows up as another value.
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 'a' + (i / kChunk) % kThreads) << i;
}

}  // namespace
