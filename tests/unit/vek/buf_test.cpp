// Byte buffers: the shared operations as one table over the three storages, assignment between
// them, pinning, VARIANT and stream hand-overs, and the mended faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvCom.h"
#include "OrvTestSupport.h"
#include "VekBuf.h"
#include "VekException.h"
#include "VekLadder.h"
#include "test/OrvComTest.h"

namespace {

using Bytes = std::vector<BYTE>;

// The exception a call throws; a test failure when it throws none.
template <class F>
CVekException Thrown(F&& f) {
  // Returning from the handler copies the exception out. After any other outcome the failure is
  // recorded and a default CVekException comes back, so the caller's remaining checks still run
  // instead of ending the test.
  try {
    f();
  } catch (const CVekException& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "an exception other than CVekException";
    return CVekException();
  }
  ADD_FAILURE() << "nothing was thrown";
  return CVekException();
}

int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

// A missing entry and a missing child both give an empty text, so a comparison with an expected
// description fails as a mismatch instead of dereferencing null.
std::wstring CauseChild(const CVekException& e, const wchar_t* name) {
  const XmlNode* entry = e.GetLastEntry(true);
  const XmlNode* child = entry ? entry->FindChild(name) : nullptr;
  return child ? child->GetValue() : std::wstring();
}

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15, 22. The length does not influence
// the values, which makes Pattern(5) the first five bytes of Pattern(16); the resize test relies
// on that. Another seed gives different bytes, for telling old content from new.
Bytes Pattern(size_t n, BYTE seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (BYTE)(seed + i * 7);
  return b;
}

void Fill(CVekBuf& buf, const Bytes& bytes) { buf.Copy(bytes.data(), (int32_t)bytes.size()); }

// The buffer's bytes, read under a holder.
Bytes Read(CVekBuf& buf) {
  // An empty buffer is answered before the lock, because some empty storages refuse to be pinned.
  // The result is copied before the holder unlocks.
  const int64_t size = buf.GetSize();
  if (size <= 0) return {};
  CVekLockHolder pinned(buf);
  const BYTE* p = buf.GetBuf();
  return Bytes(p, p + size);
}

size_t LiveGlobals() { return OrvComTestLiveGlobalHandles(); }

// The differences between the storages as data, so one test body can serve all three and branch
// where a flag says so.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<CVekBuf>()> make;
  int32_t newLockCode;  // what Lock of a new buffer throws; 0: it returns true
  bool getBufNeedsLock;
  bool reallocs;
};

const Kind kKinds[] = {
    {"SafeArray", [] { return std::make_unique<CVekBufSafeArray>(); }, EVekErrorCode_InvalidVariantType, true, true},
    {"HGlobal", [] { return std::make_unique<CVekBufHGlobal>(); }, EVekErrorCode_NotInitialized, true, false},
    {"Malloc", [] { return std::make_unique<CVekBufMalloc>(); }, 0, false, true},
};

// googletest finds this overload by argument-dependent lookup and prints the name in messages;
// without it a parameter would appear as raw bytes.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class BufKindTest : public orvtest::IsolatedTest, public ::testing::WithParamInterface<Kind> {
 protected:
  std::unique_ptr<CVekBuf> Make() const { return GetParam().make(); }
};

// The last argument supplies the test name suffix, which must be unique and made of letters,
// digits or underscores; new rows in kKinds have to keep to that.
INSTANTIATE_TEST_SUITE_P(Kinds, BufKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(BufKindTest, NewBufferIsEmptyAndLocksAsItsKindSays) {
  auto buf = Make();
  EXPECT_EQ(buf->GetSize(), 0);
  if (GetParam().newLockCode == 0) {
    EXPECT_TRUE(buf->Lock());
    buf->Unlock();
  } else {
    EXPECT_EQ(CauseCode(Thrown([&] { buf->Lock(); })), GetParam().newLockCode);
  }
  if (GetParam().getBufNeedsLock) {
    const CVekException e = Thrown([&] { buf->GetBuf(); });
    EXPECT_EQ(CauseCode(e), EVekErrorCode_ArrayNotLocked);
    EXPECT_EQ(CauseChild(e, L"description"), L"Array not locked.");
  }
}

TEST_P(BufKindTest, AllocGivesTheSizeAndWritableBytes) {
  auto buf = Make();
  buf->Alloc(64);
  EXPECT_EQ(buf->GetSize(), 64);
  const Bytes want = Pattern(64);
  {
    // The holder has its own scope so that the lock is given back before the buffer is read and
    // allocated anew.
    CVekLockHolder pinned(*buf);
    ASSERT_TRUE(pinned.IsLocked());
    std::memcpy(buf->GetBuf(), want.data(), want.size());
  }
  EXPECT_EQ(Read(*buf), want);
  // Alloc replaces the content.
  buf->Alloc(8);
  EXPECT_EQ(buf->GetSize(), 8);
  buf->Clear();
  EXPECT_EQ(buf->GetSize(), 0);
}

TEST_P(BufKindTest, SizesOutsideTheStoragesRangeAreRefused) {
  auto buf = Make();
  Fill(*buf, Pattern(4));
  // The values next to the permitted range on both sides: -1, and 2147483648, one more than a
  // signed 32-bit size can hold.
  for (int64_t size : {(int64_t)-1, (int64_t)INT32_MAX + 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(CauseCode(Thrown([&] { buf->Alloc(size); })), EVekErrorCode_InvalidParameter);
  }
  // The check comes before anything is released.
  EXPECT_EQ(Read(*buf), Pattern(4));
}

TEST_P(BufKindTest, ReallocKeepsTheLeadingBytesOrIsNotOffered) {
  auto buf = Make();
  Fill(*buf, Pattern(16));
  if (!GetParam().reallocs) {
    for (int64_t size : {0, 8, 32}) {
      const CVekException e = Thrown([&] { buf->Realloc(size); });
      EXPECT_EQ(e.GetHResult(), E_NOTIMPL);
    }
    EXPECT_EQ(Read(*buf), Pattern(16));
    return;
  }
  buf->Realloc(40);
  ASSERT_EQ(buf->GetSize(), 40);
  Bytes grown = Read(*buf);
  EXPECT_EQ(Bytes(grown.begin(), grown.begin() + 16), Pattern(16));
  buf->Realloc(5);
  EXPECT_EQ(Read(*buf), Pattern(5));
}

TEST_P(BufKindTest, CopyHoldsExactlyTheBytesAndACountOfZeroOrLessEmpties) {
  auto buf = Make();
  Fill(*buf, Pattern(100, 3));
  EXPECT_EQ(Read(*buf), Pattern(100, 3));
  Fill(*buf, Pattern(7, 9));
  EXPECT_EQ(Read(*buf), Pattern(7, 9));
  const Bytes some = Pattern(4);
  // The buffer is refilled in each round, so that the size of 0 is the work of this Copy. A
  // negative count means empty rather than an error, unlike a negative size given to Alloc.
  for (int32_t count : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(count);
    Fill(*buf, Pattern(7));
    buf->Copy(some.data(), count);
    EXPECT_EQ(buf->GetSize(), 0);
  }
}

TEST_P(BufKindTest, CopyFromANullBlockIsRefusedAndLeavesTheBufferEmpty) {
  auto buf = Make();
  Fill(*buf, Pattern(10));
  // The count is positive, so the null block is an error. Unlike a bad size in Alloc, the refusal
  // comes with the old content gone.
  const CVekException e = Thrown([&] { buf->Copy(nullptr, 10); });
  EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidParameter);
  EXPECT_EQ(CauseChild(e, L"sourcefunction"), L"CVekBuf::Copy");
  EXPECT_EQ(buf->GetSize(), 0);
}

TEST_P(BufKindTest, CopyFromTheBuffersOwnBytes) {
  auto buf = Make();
  Fill(*buf, Pattern(32));
  // GetBuf needs the lock in two of the kinds. No Unlock follows, since Copy replaces the locked
  // storage: 24 bytes from offset 8 are the whole rest of 32, and they end up at the start.
  ASSERT_TRUE(buf->Lock());
  // The tail of its own content: Copy releases the old storage before it allocates the new one.
  buf->Copy(buf->GetBuf() + 8, 24);
  const Bytes all = Pattern(32);
  EXPECT_EQ(Read(*buf), Bytes(all.begin() + 8, all.end()));
}

TEST_P(BufKindTest, CopyNeverReadsPastItsOwnBytes) {
  auto buf = Make();
  Fill(*buf, Pattern(32));
  ASSERT_TRUE(buf->Lock());
  // Offset 8 plus 25 is 33, one byte beyond the 32 the buffer holds. The refusal comes before the
  // storage is released, so both the content and the lock survive and Unlock is still owed.
  const CVekException e = Thrown([&] { buf->Copy(buf->GetBuf() + 8, 25); });
  EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidParameter);
  buf->Unlock();
  EXPECT_EQ(Read(*buf), Pattern(32));
}

TEST_P(BufKindTest, SelfAssignmentKeepsTheContent) {
  auto buf = Make();
  Fill(*buf, Pattern(48));
  CVekBuf& self = *buf;
  CVekBuf& same = *buf;
  // Both names refer to one object; releasing the target's storage before reading the source would
  // destroy the bytes to be copied.
  self = same;
  EXPECT_EQ(Read(*buf), Pattern(48));
}

TEST_P(BufKindTest, GetBufWhileUnlocked) {
  auto buf = Make();
  Fill(*buf, Pattern(5));
  if (GetParam().getBufNeedsLock) {
    EXPECT_EQ(CauseCode(Thrown([&] { buf->GetBuf(); })), EVekErrorCode_ArrayNotLocked);
    {
      CVekLockHolder pinned(*buf);
      EXPECT_NE(buf->GetBuf(), nullptr);
    }
    // The pointer is withdrawn with the last lock, so it must not be kept beyond the holder.
    EXPECT_EQ(CauseCode(Thrown([&] { buf->GetBuf(); })), EVekErrorCode_ArrayNotLocked);
  } else {
    ASSERT_NE(buf->GetBuf(), nullptr);
    EXPECT_EQ(Bytes(buf->GetBuf(), buf->GetBuf() + 5), Pattern(5));
  }
}

TEST_P(BufKindTest, AFailingUnlockInTheHoldersDestructorDoesNotEscape) {
  auto buf = Make();
  Fill(*buf, Pattern(6));
  {
    // Destructors are noexcept by default, so an exception leaving the holder's would end the
    // program; the failure has to be absorbed there.
    CVekLockHolder pinned(*buf);
    // Clearing under the holder leaves it an Unlock that the SAFEARRAY and HGLOBAL forms refuse.
    buf->Clear();
  }
  EXPECT_EQ(buf->GetSize(), 0);
  Fill(*buf, Pattern(6));
  EXPECT_EQ(Read(*buf), Pattern(6));
}

// ---------------------------------------------------------------- assignment between kinds

class BufAssignTest : public orvtest::IsolatedTest {};

TEST_F(BufAssignTest, EveryKindAssignsToEveryKind) {
  for (const Kind& from : kKinds) {
    for (const Kind& to : kKinds) {
      SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
      auto source = from.make();
      auto target = to.make();
      Fill(*source, Pattern(300, 5));
      // Assigning through the base reference selects CVekBuf's own operator, which accepts a
      // source of another kind, instead of the one the derived class has for itself.
      CVekBuf& t = *target;
      t = *source;
      EXPECT_EQ(Read(*target), Pattern(300, 5));
      EXPECT_EQ(Read(*source), Pattern(300, 5));
      // A second assignment replaces the bytes.
      Fill(*source, Pattern(3, 8));
      t = *source;
      EXPECT_EQ(Read(*target), Pattern(3, 8));
    }
  }
}

TEST_F(BufAssignTest, AnEmptySourceAllocatesNothingAndThrowsNothing) {
  std::vector<std::function<std::unique_ptr<CVekBuf>()>> empties;
  for (const Kind& k : kKinds) empties.push_back(k.make);
  // An array of no elements and a block of no bytes are empty sources too.
  empties.push_back([] {
    auto b = std::make_unique<CVekBufSafeArray>();
    b->Alloc(0);
    return std::unique_ptr<CVekBuf>(std::move(b));
  });
  empties.push_back([] {
    auto b = std::make_unique<CVekBufHGlobal>();
    b->Alloc(0);
    return std::unique_ptr<CVekBuf>(std::move(b));
  });
  for (size_t s = 0; s < empties.size(); ++s) {
    for (const Kind& to : kKinds) {
      SCOPED_TRACE(std::to_string(s) + " -> " + to.name);
      auto source = empties[s]();
      auto target = to.make();
      const size_t globals = LiveGlobals();
      CVekBuf& t = *target;
      EXPECT_NO_THROW(t = *source);
      EXPECT_EQ(target->GetSize(), 0);
      EXPECT_EQ(LiveGlobals(), globals);
      // A target that holds bytes keeps them.
      Fill(*target, Pattern(9));
      // Assigning an empty buffer is no way to clear a target: it does nothing, whereas Copy with
      // a count of 0 empties the buffer.
      EXPECT_NO_THROW(t = *source);
      EXPECT_EQ(Read(*target), Pattern(9));
    }
  }
  CVekBufSafeArray fresh;
  CVekBufSafeArray copy(fresh);
  EXPECT_EQ(copy.GetVariant().vt, VT_EMPTY);
}

TEST_F(BufAssignTest, SameKindCopiesAreIndependent) {
  CVekBufSafeArray sa;
  Fill(sa, Pattern(20));
  CVekBufSafeArray saCopy(sa);
  CVekBufSafeArray saAssigned;
  saAssigned = sa;
  CVekBufHGlobal hg;
  Fill(hg, Pattern(21));
  CVekBufHGlobal hgCopy(hg);
  CVekBufHGlobal hgAssigned;
  hgAssigned = hg;
  CVekBufMalloc ma;
  Fill(ma, Pattern(22));
  CVekBufMalloc maCopy(ma);
  CVekBufMalloc maAssigned;
  maAssigned = ma;
  ma = ma;
  EXPECT_EQ(Read(ma), Pattern(22));
  EXPECT_NE(saCopy.GetVariant().parray, sa.GetVariant().parray);
  EXPECT_NE(hgCopy.GetHGlobal(), hg.GetHGlobal());
  EXPECT_NE(maCopy.GetBuf(), ma.GetBuf());
  // Changing the originals leaves the copies alone.
  sa.Clear();
  hg.Clear();
  ma.Clear();
  EXPECT_EQ(Read(saCopy), Pattern(20));
  EXPECT_EQ(Read(saAssigned), Pattern(20));
  EXPECT_EQ(Read(hgCopy), Pattern(21));
  EXPECT_EQ(Read(hgAssigned), Pattern(21));
  EXPECT_EQ(Read(maCopy), Pattern(22));
  EXPECT_EQ(Read(maAssigned), Pattern(22));
  // The constructors from any buffer.
  CVekBufSafeArray fromMalloc(static_cast<const CVekBuf&>(maCopy));
  CVekBufHGlobal fromArray(static_cast<const CVekBuf&>(saCopy));
  CVekBufMalloc fromBlock(static_cast<const CVekBuf&>(hgCopy));
  EXPECT_EQ(Read(fromMalloc), Pattern(22));
  EXPECT_EQ(Read(fromArray), Pattern(20));
  EXPECT_EQ(Read(fromBlock), Pattern(21));
}

// ---------------------------------------------------------------- failed copies

class BufFailedCopyTest : public orvtest::IsolatedTest {};

// A heap buffer whose pinning fails, as a storage that cannot be addressed would.
class UnpinnableBuf : public CVekBufMalloc {
 public:
  // Allocation still works in this class, so a copy fails between getting its storage and writing
  // to it, and the tests see whether that storage is dropped.
  bool Lock() override {
    VEK_THROW(L"Undefined error.", EVekErrorCode_Undefined, L"UnpinnableBuf::Lock");
  }
};

// A source whose bytes cannot be reached once pinned.
class UnreadableBuf : public CVekBufMalloc {
 public:
  // It throws something other than CVekException, which lets the test see the assignment turn a
  // standard exception into the library's own type.
  BYTE* GetBuf() override { throw std::runtime_error("unreadable"); }
};

TEST_F(BufFailedCopyTest, ACopyThatCannotWriteIsReportedAndLeavesNoBytes) {
  UnpinnableBuf buf;
  const Bytes bytes = Pattern(12);
  const CVekException e = Thrown([&] { buf.Copy(bytes.data(), (int32_t)bytes.size()); });
  EXPECT_TRUE(e.HasErrorCode(EVekErrorCode_Undefined));
  EXPECT_EQ(buf.GetSize(), 0);
  EXPECT_EQ(buf.CVekBufMalloc::GetBuf(), nullptr);
}

TEST_F(BufFailedCopyTest, AnAssignmentThatCannotWriteIsReportedAndLeavesNoBytes) {
  CVekBufMalloc source;
  Fill(source, Pattern(12));
  UnpinnableBuf target;
  CVekBuf& t = target;
  const CVekException e = Thrown([&] { t = source; });
  EXPECT_TRUE(e.HasErrorCode(EVekErrorCode_Undefined));
  EXPECT_EQ(target.GetSize(), 0);
}

TEST_F(BufFailedCopyTest, AnAssignmentFromAnUnreadableSourceLeavesTheTargetAlone) {
  UnreadableBuf source;
  // The source needs a size above 0, since assigning an empty one does nothing and would not ask
  // for its bytes.
  source.Alloc(4);
  CVekBufHGlobal target;
  Fill(target, Pattern(3));
  const CVekException e = Thrown([&] { target = static_cast<const CVekBuf&>(source); });
  EXPECT_TRUE(e.HasErrorCode(EVekErrorCode_StdException));
  // The source is read before the target's storage is touched, so the old three bytes remain.
  EXPECT_EQ(Read(target), Pattern(3));
}

// ---------------------------------------------------------------- the SAFEARRAY form

class BufSafeArrayTest : public orvtest::IsolatedTest {};

TEST_F(BufSafeArrayTest, AllocOfZeroGivesAnEmptyByteArray) {
  CVekBufSafeArray buf;
  buf.Alloc(0);
  EXPECT_EQ(buf.GetVariant().vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(buf.GetVariant().parray, nullptr);
  EXPECT_EQ(buf.GetSize(), 0);
  // An array of no elements is still an array and can be locked, unlike a new buffer of this kind
  // or an HGLOBAL block of no bytes.
  CVekLockHolder pinned(buf);
  EXPECT_TRUE(pinned.IsLocked());
  EXPECT_NO_THROW(buf.GetBuf());
}

TEST_F(BufSafeArrayTest, LockedTwiceUnlockedOnceHasNoDataPointer) {
  CVekBufSafeArray buf;
  Fill(buf, Pattern(4));
  ASSERT_TRUE(buf.Lock());
  ASSERT_TRUE(buf.Lock());
  buf.Unlock();
  // The first Unlock drops the buffer's data pointer although the array's own lock count goes from
  // 2 to 1. GetBuf goes by the pointer, not by the count.
  EXPECT_EQ(CauseCode(Thrown([&] { buf.GetBuf(); })), EVekErrorCode_ArrayNotLocked);
  EXPECT_EQ(buf.GetVariant().parray->cLocks, 1u);
  // Still locked once: the array cannot be resized, and the buffer still frees it when destroyed.
  EXPECT_EQ(Thrown([&] { buf.Realloc(8); }).GetHResult(), DISP_E_ARRAYISLOCKED);
}

TEST_F(BufSafeArrayTest, ReallocNeedsAnUnlockedArray) {
  CVekBufSafeArray empty;
  // There is no array to resize yet; Alloc has to come first. The heap form differs and allocates.
  EXPECT_EQ(CauseCode(Thrown([&] { empty.Realloc(4); })), EVekErrorCode_InvalidVariantType);
  CVekBufSafeArray buf;
  Fill(buf, Pattern(4));
  {
    CVekLockHolder pinned(buf);
    EXPECT_EQ(Thrown([&] { buf.Realloc(8); }).GetHResult(), DISP_E_ARRAYISLOCKED);
  }
  buf.Realloc(8);
  EXPECT_EQ(buf.GetSize(), 8);
}

TEST_F(BufSafeArrayTest, DetachHandsOverTheVariant) {
  CVekBufSafeArray buf;
  Fill(buf, Pattern(10));
  VARIANT v = buf.Detach();
  EXPECT_EQ(buf.GetSize(), 0);
  EXPECT_EQ(buf.GetVariant().vt, VT_EMPTY);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  ASSERT_NE(v.parray, nullptr);
  EXPECT_EQ(v.parray->rgsabound[0].cElements, 10u);
  EXPECT_EQ(v.parray->cLocks, 0u);
  EXPECT_EQ(Bytes((BYTE*)v.parray->pvData, (BYTE*)v.parray->pvData + 10), Pattern(10));
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST_F(BufSafeArrayTest, ADetachedVariantCanBeAttachedAgain) {
  CVekBufSafeArray buf;
  Fill(buf, Pattern(10));
  VARIANT v = buf.Detach();
  // With false, the array moves into the buffer and v becomes VT_EMPTY, so the two cannot both
  // free it.
  buf.Attach(&v, false);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(Read(buf), Pattern(10));
}

TEST_F(BufSafeArrayTest, DetachOfALockedBufferUnlocksFirst) {
  CVekBufSafeArray buf;
  Fill(buf, Pattern(3));
  ASSERT_TRUE(buf.Lock());
  VARIANT v = buf.Detach();
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  // VariantClear refuses a locked array with DISP_E_ARRAYISLOCKED, so a lock left behind would
  // leave the caller with memory it cannot free.
  EXPECT_EQ(v.parray->cLocks, 0u);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

VARIANT ByteVariant(const Bytes& bytes) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, (ULONG)bytes.size());
  if (!bytes.empty()) std::memcpy(v.parray->pvData, bytes.data(), bytes.size());
  return v;
}

TEST_F(BufSafeArrayTest, AttachWithoutCopyTakesTheCallersArray) {
  VARIANT v = ByteVariant(Pattern(6));
  SAFEARRAY* array = v.parray;
  CVekBufSafeArray buf;
  Fill(buf, Pattern(2));
  buf.Attach(&v, false);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(buf.GetVariant().parray, array);
  EXPECT_EQ(Read(buf), Pattern(6));
}

TEST_F(BufSafeArrayTest, AttachWithCopyKeepsTheCallersArray) {
  VARIANT v = ByteVariant(Pattern(6));
  SAFEARRAY* array = v.parray;
  CVekBufSafeArray buf;
  buf.Attach(&v, true);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(v.parray, array);
  EXPECT_NE(buf.GetVariant().parray, array);
  ((BYTE*)array->pvData)[0] = 0xEE;
  EXPECT_EQ(Read(buf), Pattern(6));
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST_F(BufSafeArrayTest, AttachRefusesWhatIsNoByteArray) {
  CVekBufSafeArray buf;
  Fill(buf, Pattern(2));
  VARIANT i4;
  VariantInit(&i4);
  i4.vt = VT_I4;
  i4.lVal = 7;
  VARIANT ints;
  VariantInit(&ints);
  ints.vt = VT_ARRAY | VT_I4;
  ints.parray = SafeArrayCreateVector(VT_I4, 0, 3);
  VARIANT nullArray{};
  nullArray.vt = VT_ARRAY | VT_UI1;
  // A plain number, an array of another element type, and the right type with a null array: each
  // is refused in both modes, before the buffer's bytes or the caller's variant are changed.
  for (VARIANT* v : {&i4, &ints, &nullArray}) {
    for (bool copy : {false, true}) {
      const CVekException e = Thrown([&] { buf.Attach(v, copy); });
      EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidVariantType);
      EXPECT_EQ(CauseChild(e, L"description"), L"Invalid variant type");
    }
  }
  EXPECT_EQ(CauseCode(Thrown([&] { buf.Attach(nullptr, false); })), EVekErrorCode_InvalidVariantType);
  EXPECT_EQ(i4.vt, VT_I4);
  EXPECT_EQ(ints.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(Read(buf), Pattern(2));
  EXPECT_EQ(VariantClear(&ints), S_OK);
}

TEST_F(BufSafeArrayTest, TheVariantConstructorTakesOverOrLeavesTheCallerAlone) {
  VARIANT v = ByteVariant(Pattern(5));
  CVekBufSafeArray taken(v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(Read(taken), Pattern(5));

  VARIANT i4;
  VariantInit(&i4);
  i4.vt = VT_I4;
  i4.lVal = 9;
  CVekBufSafeArray refused(i4);  // logged, not thrown
  EXPECT_EQ(i4.vt, VT_I4);
  EXPECT_EQ(i4.lVal, 9);
  EXPECT_EQ(refused.GetSize(), 0);

  VARIANT empty;
  VariantInit(&empty);
  CVekBufSafeArray none(empty);
  EXPECT_EQ(none.GetSize(), 0);
}

TEST_F(BufSafeArrayTest, AnArrayWithAnotherLowerBoundIsMeasuredByItsCount) {
  // A byte array attached with a lower bound other than 0 is measured by its element count.
  SAFEARRAYBOUND bound{4, 1};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreate(VT_UI1, 1, &bound);
  CVekBufSafeArray buf(v);
  // The bound is 4 elements from index 1, so the indices run from 1 to 4. Upper bound plus one
  // would give 5; upper minus lower plus one gives 4.
  EXPECT_EQ(buf.GetSize(), 4);
}

// ---------------------------------------------------------------- the HGLOBAL form

class BufHGlobalTest : public orvtest::IsolatedTest {};

TEST_F(BufHGlobalTest, LockedTwiceUnlockedOnceFailsInUnlock) {
  CVekBufHGlobal buf;
  Fill(buf, Pattern(4));
  ASSERT_TRUE(buf.Lock());
  ASSERT_TRUE(buf.Lock());
  // The system's count falls from 2 to 1, and a block that is still locked is reported as a
  // mismatch. The count has been lowered all the same, so the next Unlock succeeds.
  const CVekException e = Thrown([&] { buf.Unlock(); });
  EXPECT_EQ(CauseCode(e), EVekErrorCode_GlobalMemLock);
  EXPECT_EQ(CauseChild(e, L"description"), L"GlobalMem locking failed, Lock/Unlock mismatch.");
  buf.Unlock();
  EXPECT_FALSE(buf.IsLocked());
  // Unlocking a block that is not locked reports the system's error.
  const CVekException notLocked = Thrown([&] { buf.Unlock(); });
  // The third Unlock fails in the system call, so the code is a Windows error wrapped as an
  // HRESULT, not one of the library's own.
  EXPECT_EQ(CauseCode(notLocked), HRESULT_FROM_WIN32(ERROR_NOT_LOCKED));
  EXPECT_EQ(CauseChild(notLocked, L"description"), CVekException::FormatErrorMessage(ERROR_NOT_LOCKED).GetString());
}

TEST_F(BufHGlobalTest, AHolderOverAnExtraLockLogsItsUnlockFailure) {
  CVekBufHGlobal buf;
  Fill(buf, Pattern(4));
  ASSERT_TRUE(buf.Lock());
  {
    CVekLockHolder pinned(buf);  // a second Lock: the holder's Unlock is refused
  }
  buf.Unlock();
  EXPECT_FALSE(buf.IsLocked());
}

TEST_F(BufHGlobalTest, ABlockOfNoBytesHasSizeZeroAndCannotBePinned) {
  CVekBufHGlobal buf;
  buf.Alloc(0);
  EXPECT_NE(buf.GetHGlobal(), nullptr);
  EXPECT_EQ(buf.GetSize(), 0);
  // Only the sign of the code is checked: a failing HRESULT. Callers should look at the size
  // before locking, as Read does.
  EXPECT_LT(CauseCode(Thrown([&] { buf.Lock(); })), 0);
}

TEST_F(BufHGlobalTest, DestroyingALockedBufferFreesItsBlock) {
  const size_t globals = LiveGlobals();
  {
    CVekBufHGlobal buf;
    Fill(buf, Pattern(4));
    ASSERT_TRUE(buf.Lock());
    ASSERT_TRUE(buf.Lock());
  }
  EXPECT_EQ(LiveGlobals(), globals);
}

Bytes ReadStream(IStream* stream) {
  LARGE_INTEGER zero{};
  // Writing leaves the position at the end, so reading starts with a rewind. Stat gives the size,
  // and the vector is cut to the bytes that were delivered.
  EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  STATSTG stat{};
  EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  Bytes bytes((size_t)stat.cbSize.QuadPart);
  ULONG read = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(stream->Read(bytes.data(), (ULONG)bytes.size(), &read), S_OK);
  }
  bytes.resize(read);
  return bytes;
}

TEST_F(BufHGlobalTest, DecoderRoadBytesIntoAStream) {
  const size_t globals = LiveGlobals();
  {
    CVekBufMalloc file;
    Fill(file, Pattern(1000));
    CVekBufHGlobal buf(file);
    // The block moves into the stream, which frees it on its last release. The buffer is back to
    // holding nothing, and IsOwner is true again for whatever it is given next.
    CComPtr<IStream> stream = buf.DetachStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(buf.GetSize(), 0);
    EXPECT_EQ(buf.GetHGlobal(), nullptr);
    EXPECT_TRUE(buf.IsOwner());
    EXPECT_EQ(ReadStream(stream), Pattern(1000));
  }
  // The stream freed the block when it was released.
  EXPECT_EQ(LiveGlobals(), globals);
}

TEST_F(BufHGlobalTest, EncoderRoadAStreamsBytesIntoAnArray) {
  const size_t globals = LiveGlobals();
  {
    CVekBufHGlobal empty;
    CComPtr<IStream> stream = empty.DetachStream();
    ASSERT_TRUE(stream);
    const Bytes written = Pattern(777);
    ULONG n = 0;
    ASSERT_EQ(stream->Write(written.data(), (ULONG)written.size(), &n), S_OK);

    CVekBufSafeArray array;
    {
      CVekBufHGlobal view;
      // An attached buffer only borrows the stream's block: the stream must stay alive while view
      // uses it, and view must not free it.
      view.AttachStream(stream);
      EXPECT_FALSE(view.IsOwner());
      EXPECT_EQ(view.GetSize(), 777);
      array = view;
      // Neither Clear nor the destructor frees the stream's block.
      view.Clear();
      EXPECT_TRUE(view.IsOwner());
      // Attached again so that the destructor also runs on a borrowed block; Clear had already let
      // go of it.
      view.AttachStream(stream);
    }
    EXPECT_EQ(Read(array), written);
    EXPECT_EQ(ReadStream(stream), written);
  }
  EXPECT_EQ(LiveGlobals(), globals);
}

TEST_F(BufHGlobalTest, AttachStreamWithoutABlockLeavesTheBufferAsItWas) {
  CVekBufHGlobal buf;
  Fill(buf, Pattern(5));
  // A null stream has no block to give. The failure comes before the old block is released, so the
  // buffer remains owner of its five bytes.
  const CVekException e = Thrown([&] { buf.AttachStream(CComPtr<IStream>()); });
  EXPECT_EQ(e.GetHResult(), E_INVALIDARG);
  EXPECT_TRUE(buf.IsOwner());
  EXPECT_EQ(Read(buf), Pattern(5));
}

TEST_F(BufHGlobalTest, DetachStreamOfAnAttachedBlockGivesAnIndependentCopy) {
  const size_t globals = LiveGlobals();
  {
    CVekBufMalloc bytes;
    Fill(bytes, Pattern(64));
    CVekBufHGlobal first(bytes);
    CComPtr<IStream> original = first.DetachStream();
    CVekBufHGlobal view;
    view.AttachStream(original);
    // view does not own the block and cannot give it away, so the new stream gets a copy.
    // Releasing the original later frees the first block and leaves the second readable.
    CComPtr<IStream> second = view.DetachStream();
    EXPECT_EQ(view.GetHGlobal(), nullptr);
    HGLOBAL a = nullptr, b = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(original, &a), S_OK);
    ASSERT_EQ(GetHGlobalFromStream(second, &b), S_OK);
    EXPECT_NE(a, b);
    original.Release();
    EXPECT_EQ(ReadStream(second), Pattern(64));
  }
  EXPECT_EQ(LiveGlobals(), globals);
}

// ---------------------------------------------------------------- the heap form

class BufMallocTest : public orvtest::IsolatedTest {};

TEST_F(BufMallocTest, TheSizeConstructor) {
  CVekBufMalloc sized(10);
  EXPECT_EQ(sized.GetSize(), 10);
  EXPECT_NE(sized.GetBuf(), nullptr);
  CVekBufMalloc zero((int64_t)0);
  EXPECT_EQ(zero.GetSize(), 0);
  // Size 0 means no allocation at all in the heap form: the pointer is null, where the other two
  // forms keep an empty array or block.
  EXPECT_EQ(zero.GetBuf(), nullptr);
  CVekBufMalloc negative((int64_t)-5);  // logged, not thrown
  EXPECT_EQ(negative.GetSize(), 0);
}

TEST_F(BufMallocTest, ReallocToZeroEmptiesAndFromEmptyAllocates) {
  CVekBufMalloc buf;
  // With nothing to keep, Realloc acts like Alloc; with size 0 it acts like Clear and the pointer
  // is null again.
  buf.Realloc(12);
  EXPECT_EQ(buf.GetSize(), 12);
  EXPECT_NE(buf.GetBuf(), nullptr);
  buf.Realloc(0);
  EXPECT_EQ(buf.GetSize(), 0);
  EXPECT_EQ(buf.GetBuf(), nullptr);
}

}  // namespace
