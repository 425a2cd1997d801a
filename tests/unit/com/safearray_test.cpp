/*
 * Exercises the SAFEARRAY functions: creation, bounds, element access, locking, resizing, copying
 * and the ownership of strings, interfaces and variants held as elements. Many tests hand their
 * array to an ArrayHolder, which destroys it at scope end and expects that to succeed, so a lock
 * left open there fails the test too. Tests about locking or resizing a single vector destroy it
 * themselves. Reference counts on a Counted object show when an array takes and drops interface
 * elements.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OrvCom.h"
#include "OrvTestSupport.h"
#include "test/OrvComTest.h"

namespace {

class SafeArrayTest : public orvtest::IsolatedTest {};

// Takes the length from the BSTR and not from the first NUL, so embedded NULs survive. A null BSTR
// has length 0 and gives an empty string.
std::wstring Text(BSTR b) { return std::wstring(b ? b : L"", SysStringLen(b)); }

// Something to store in arrays. It starts with one reference, owned by the test, so anything above
// 1 is held by an array or by a pointer read from it.
class Counted : public OrvTestObject<ISupportErrorInfo> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_FALSE; }
};

// Destroys an array at the end of a scope.
struct ArrayHolder {
  // May be null, for instance when creation failed; the destructor then does nothing.
  SAFEARRAY* psa;
  explicit ArrayHolder(SAFEARRAY* p) : psa(p) {}
  ~ArrayHolder() {
    if (psa) {
      EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    }
  }
};

TEST_F(SafeArrayTest, VectorsHaveTheirBoundsTypeAndZeroedData) {
  // Lower bound 5 and 10 elements give an upper bound of 5 + 10 - 1 = 14.
  ArrayHolder a(SafeArrayCreateVector(VT_UI1, 5, 10));
  ASSERT_NE(a.psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a.psa), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(a.psa), 1u);
  EXPECT_TRUE(a.psa->fFeatures & FADF_HAVEVARTYPE);
  EXPECT_EQ(a.psa->cLocks, 0u);
  VARTYPE vt = 0;
  ASSERT_EQ(SafeArrayGetVartype(a.psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  LONG lb = 0, ub = 0;
  ASSERT_EQ(SafeArrayGetLBound(a.psa, 1, &lb), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(a.psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, 5);
  EXPECT_EQ(ub, 14);
  unsigned char* data = nullptr;
  // Access takes a lock, which has to be given back before the holder destroys the array.
  ASSERT_EQ(SafeArrayAccessData(a.psa, (void**)&data), S_OK);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(data[i], 0);
  ASSERT_EQ(SafeArrayUnaccessData(a.psa), S_OK);

  ArrayHolder empty(SafeArrayCreateVector(VT_UI1, 0, 0));
  ASSERT_NE(empty.psa, nullptr);
  EXPECT_NE(empty.psa->pvData, nullptr);  // callers hand it on to memcpy
  ASSERT_EQ(SafeArrayGetUBound(empty.psa, 1, &ub), S_OK);
  // An empty dimension has its upper bound one below its lower bound: 0 + 0 - 1 = -1.
  EXPECT_EQ(ub, -1);
}

TEST_F(SafeArrayTest, ElementTypesKeepTheirSizeAndVartype) {
  struct Case {
    VARTYPE vt;
    UINT size;
    // The feature flag expected besides FADF_HAVEVARTYPE, for element types that own something; 0
    // for plain values. The comparison is exact, so an additional flag fails it.
    USHORT kind;
  } cases[] = {
      {VT_UI1, 1, 0}, {VT_I1, 1, 0}, {VT_I2, 2, 0}, {VT_UI2, 2, 0}, {VT_BOOL, 2, 0}, {VT_I4, 4, 0},
      {VT_UI4, 4, 0}, {VT_INT, 4, 0}, {VT_UINT, 4, 0}, {VT_R4, 4, 0}, {VT_ERROR, 4, 0}, {VT_I8, 8, 0},
      {VT_UI8, 8, 0}, {VT_R8, 8, 0}, {VT_DATE, 8, 0}, {VT_CY, 8, 0}, {VT_DECIMAL, (UINT)sizeof(DECIMAL), 0},
      {VT_BSTR, (UINT)sizeof(BSTR), FADF_BSTR}, {VT_UNKNOWN, (UINT)sizeof(void*), FADF_UNKNOWN},
      {VT_DISPATCH, (UINT)sizeof(void*), FADF_DISPATCH}, {VT_VARIANT, (UINT)sizeof(VARIANT), FADF_VARIANT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    ArrayHolder a(SafeArrayCreateVector(c.vt, 0, 3));
    ASSERT_NE(a.psa, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(a.psa), c.size);
    EXPECT_EQ(a.psa->fFeatures, FADF_HAVEVARTYPE | c.kind);
    VARTYPE vt = 0;
    ASSERT_EQ(SafeArrayGetVartype(a.psa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    SAFEARRAY* copy = nullptr;
    // The copy has to carry the type along, because size cannot identify it: VT_I4, VT_INT and
    // VT_R4 all take 4 bytes.
    ASSERT_EQ(SafeArrayCopy(a.psa, &copy), S_OK);
    ASSERT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    SafeArrayDestroy(copy);
  }
  // Types that cannot be elements of a vector made this way: no value, records, and types combined
  // with the by-reference or array flag.
  for (VARTYPE bad : {(VARTYPE)VT_EMPTY, (VARTYPE)VT_NULL, (VARTYPE)VT_RECORD, (VARTYPE)VT_VOID, (VARTYPE)(VT_I4 | VT_BYREF),
                      (VARTYPE)(VT_ARRAY | VT_I4), (VARTYPE)0x7F}) {
    EXPECT_EQ(SafeArrayCreateVector(bad, 0, 3), nullptr) << bad;
  }
  SAFEARRAYBOUND b{3, 0};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
}

TEST_F(SafeArrayTest, HugeCountsFailInsteadOfWrapping) {
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0xFFFFFFFFu), nullptr);
  // 0x20000000 elements of 8 bytes make 2^32 bytes, which would become 0 in 32-bit arithmetic and
  // look like a tiny request.
  EXPECT_EQ(SafeArrayCreateVector(VT_I8, 0, 0x20000000u), nullptr);  // 4 GiB of data
  SAFEARRAYBOUND wraps32[2] = {{0x10000u, 0}, {0x10000u, 0}};         // 2^32 elements
  EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, wraps32), nullptr);
  // The product is close to 2^96. Even 64-bit arithmetic would wrap, to 3 * 2^32 - 1, so the
  // overflow has to be caught during the multiplication.
  SAFEARRAYBOUND wraps64[3] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_UI1, 3, wraps64), nullptr);
  // The upper bound would be 0x7FFFFFFF + 2 - 1 = 0x80000000, one more than a LONG can hold.
  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0x7FFFFFFF, 2), nullptr);  // the upper bound would not fit a LONG

  ArrayHolder a(SafeArrayCreateVector(VT_VARIANT, 0, 4));
  SAFEARRAYBOUND huge{0xFFFFFFFFu, 0};
  // The resize fails before it changes anything, so the array keeps its bounds 0..3 and the holder
  // can still destroy it.
  EXPECT_EQ(SafeArrayRedim(a.psa, &huge), E_OUTOFMEMORY);
  LONG ub = 0;
  SafeArrayGetUBound(a.psa, 1, &ub);
  EXPECT_EQ(ub, 3);  // unchanged
}

TEST_F(SafeArrayTest, MultipleDimensionsWithLowerBoundsOtherThanZero) {
  SAFEARRAYBOUND bounds[2] = {{3, -1}, {4, 10}};  // first index -1..1, second 10..13
  ArrayHolder a(SafeArrayCreate(VT_I4, 2, bounds));
  ASSERT_NE(a.psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a.psa), 2u);
  LONG lb = 0, ub = 0;
  ASSERT_EQ(SafeArrayGetLBound(a.psa, 2, &lb), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(a.psa, 2, &ub), S_OK);
  EXPECT_EQ(lb, 10);
  EXPECT_EQ(ub, 13);
  // Dimensions are numbered from 1, so 0 is as invalid as 3 in an array with two.
  EXPECT_EQ(SafeArrayGetLBound(a.psa, 0, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(a.psa, 3, &ub), DISP_E_BADINDEX);

  for (LONG i = -1; i <= 1; ++i) {
    for (LONG j = 10; j <= 13; ++j) {
      LONG idx[2] = {i, j};
      // Makes the value tell its index: (-1, 10) stores -90 and (1, 13) stores 113, so a misplaced
      // element is recognisable.
      LONG value = i * 100 + j;
      ASSERT_EQ(SafeArrayPutElement(a.psa, idx, &value), S_OK);
    }
  }
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a.psa, (void**)&data), S_OK);
  // The position is (i + 1) + 3 * (j - 10), with 3 being the size of the first dimension. For (1,
  // 13) that is 2 + 9 = 11, the last of 12 elements.
  EXPECT_EQ(data[0], -100 + 10);  // (-1, 10)
  EXPECT_EQ(data[1], 0 + 10);     // (0, 10): the first dimension varies fastest
  EXPECT_EQ(data[3], -100 + 11);  // (-1, 11)
  EXPECT_EQ(data[11], 100 + 13);  // (1, 13)
  SafeArrayUnaccessData(a.psa);

  LONG idx[2] = {0, 12};
  LONG out = 0;
  ASSERT_EQ(SafeArrayGetElement(a.psa, idx, &out), S_OK);
  EXPECT_EQ(out, 12);
  // Each pair has one index out of range. For (2, 10) the formula gives position 3, which lies
  // inside the data but belongs to (-1, 11), so each index has to be checked against its own
  // bounds.
  const LONG badIndices[][2] = {{-2, 10}, {2, 10}, {0, 9}, {0, 14}, {INT32_MIN, 10}, {0, INT32_MAX}};
  for (const auto& bad : badIndices) {
    LONG copy[2] = {bad[0], bad[1]};
    EXPECT_EQ(SafeArrayGetElement(a.psa, copy, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(a.psa, copy, &out), DISP_E_BADINDEX);
  }
}

// Lock and AccessData raise the same counter, here to 2. Destroy and Redim are refused until it is
// back to 0, and a surplus release gives E_UNEXPECTED without taking it below 0.
TEST_F(SafeArrayTest, LocksAreSharedByAccessAndLockAndBlockDestroyAndRedim) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 4);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_EQ(data, psa->pvData);
  EXPECT_EQ(psa->cLocks, 2u);
  SAFEARRAYBOUND grow{8, 0};
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayRedim(psa, &grow), DISP_E_ARRAYISLOCKED);
  LONG idx = 2, v = 7;
  EXPECT_EQ(SafeArrayPutElement(psa, &idx, &v), S_OK);  // elements stay writable
  ASSERT_EQ(SafeArrayUnlock(psa), S_OK);                // either call releases either lock
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(psa->cLocks, 0u);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// Eight threads each take and release two locks 2000 times on one array. A single lost update
// would leave the counter off zero and make the final destroy fail.
TEST_F(SafeArrayTest, LockCountIsSafeAcrossThreads) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([psa] {
      for (int i = 0; i < 2000; ++i) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(psa, &data)) || FAILED(SafeArrayLock(psa))) ADD_FAILURE();
        if (FAILED(SafeArrayUnlock(psa)) || FAILED(SafeArrayUnaccessData(psa))) ADD_FAILURE();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(psa->cLocks, 0u);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST_F(SafeArrayTest, RedimZeroFillsGrowthAndFreesWhatItCuts) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, 3);
  for (LONG i = 1; i <= 3; ++i) {
    BSTR s = SysAllocString(std::to_wstring(i).c_str());
    // For VT_BSTR the string itself is passed, not its address as with plain values such as a
    // LONG.
    ASSERT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);
    SysFreeString(s);  // the array holds its own copy
  }
  // Resizing keeps elements by position, not by index, so "1" moves from index 1 to index 0.
  SAFEARRAYBOUND grow{6, 0};  // lower bound moves too: the old elements are now at 0..2
  ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
  LONG lb = 9, ub = 0;
  SafeArrayGetLBound(psa, 1, &lb);
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(lb, 0);
  EXPECT_EQ(ub, 5);
  auto* items = static_cast<BSTR*>(psa->pvData);
  EXPECT_EQ(Text(items[0]), L"1");
  EXPECT_EQ(Text(items[2]), L"3");
  for (int i = 3; i < 6; ++i) EXPECT_EQ(items[i], nullptr);

  SAFEARRAYBOUND shrink{1, 0};  // "2" and "3" are freed (ASan reports a leak otherwise)
  ASSERT_EQ(SafeArrayRedim(psa, &shrink), S_OK);
  EXPECT_EQ(Text(static_cast<BSTR*>(psa->pvData)[0]), L"1");
  // A vector can be cut to no elements at all and still be destroyed normally.
  SAFEARRAYBOUND none{0, 0};
  ASSERT_EQ(SafeArrayRedim(psa, &none), S_OK);
  EXPECT_EQ(SafeArrayRedim(nullptr, &none), E_INVALIDARG);
  EXPECT_EQ(SafeArrayRedim(psa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// Only the last dimension can change. An element sits at i + 2 * j, which does not depend on the
// size of the last dimension, so growing from 2x2 to 2x3 appends positions 4 and 5 and moves
// nothing.
TEST_F(SafeArrayTest, RedimChangesTheLastDimensionAndKeepsEveryIndex) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  ArrayHolder a(SafeArrayCreate(VT_I2, 2, bounds));
  for (LONG i = 0; i < 2; ++i)
    for (LONG j = 0; j < 2; ++j) {
      LONG idx[2] = {i, j};
      // The + 1 keeps stored values away from 0, so they cannot be mistaken for the zero fill
      // expected in the new column. Index (1, 1) holds 12.
      SHORT v = (SHORT)(10 * i + j + 1);
      ASSERT_EQ(SafeArrayPutElement(a.psa, idx, &v), S_OK);
    }
  SAFEARRAYBOUND last{3, 0};
  ASSERT_EQ(SafeArrayRedim(a.psa, &last), S_OK);
  LONG ub = 0;
  SafeArrayGetUBound(a.psa, 2, &ub);
  EXPECT_EQ(ub, 2);
  SafeArrayGetUBound(a.psa, 1, &ub);
  EXPECT_EQ(ub, 1);
  for (LONG i = 0; i < 2; ++i)
    for (LONG j = 0; j < 3; ++j) {
      LONG idx[2] = {i, j};
      SHORT v = -1;
      ASSERT_EQ(SafeArrayGetElement(a.psa, idx, &v), S_OK);
      EXPECT_EQ(v, j < 2 ? 10 * i + j + 1 : 0) << i << "," << j;
    }
}

TEST_F(SafeArrayTest, BstrElementsAreCopiedInAndOut) {
  ArrayHolder a(SafeArrayCreateVector(VT_BSTR, 0, 2));
  // Five bytes with a NUL inside: an odd length that is no whole number of characters. A copy made
  // by characters or up to the NUL would lose data.
  BSTR mine = SysAllocStringByteLen("odd\0x", 5);
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(a.psa, &i, mine), S_OK);
  ASSERT_EQ(SafeArrayPutElement(a.psa, &i, mine), S_OK);  // replaces (and frees) the first copy
  BSTR stored = static_cast<BSTR*>(a.psa->pvData)[0];
  EXPECT_NE(stored, mine);
  EXPECT_EQ(SysStringByteLen(stored), 5u);
  SysFreeString(mine);

  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(a.psa, &i, &out), S_OK);
  EXPECT_NE(out, stored);
  EXPECT_EQ(std::memcmp(out, "odd\0x", 5), 0);
  // The element read out is a separate copy that the caller frees; the array still owns its own.
  SysFreeString(out);

  ASSERT_EQ(SafeArrayPutElement(a.psa, &i, nullptr), S_OK);  // a NULL BSTR is a value
  EXPECT_EQ(static_cast<BSTR*>(a.psa->pvData)[0], nullptr);
  i = 1;
  // Left in the array on purpose, so the holder's destroy has a string to free.
  BSTR last = SysAllocString(L"destroyed with the array");
  ASSERT_EQ(SafeArrayPutElement(a.psa, &i, last), S_OK);
  SysFreeString(last);
}

TEST_F(SafeArrayTest, InterfaceElementsAreReferenced) {
  auto* obj = new Counted();
  {
    ArrayHolder a(SafeArrayCreateVector(VT_UNKNOWN, 0, 2));
    LONG i = 0;
    // As with a BSTR, the interface pointer is passed directly. Two elements and the test's own
    // reference make 3.
    ASSERT_EQ(SafeArrayPutElement(a.psa, &i, static_cast<IUnknown*>(obj)), S_OK);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(a.psa, &i, static_cast<IUnknown*>(obj)), S_OK);
    EXPECT_EQ(obj->References(), 3u);
    ASSERT_EQ(SafeArrayPutElement(a.psa, &i, nullptr), S_OK);  // the old element is released
    EXPECT_EQ(obj->References(), 2u);

    IUnknown* got = nullptr;
    i = 0;
    // Reading an element adds a reference for the caller, released below.
    ASSERT_EQ(SafeArrayGetElement(a.psa, &i, &got), S_OK);
    EXPECT_EQ(got, static_cast<IUnknown*>(obj));
    EXPECT_EQ(obj->References(), 3u);
    got->Release();

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a.psa, &copy), S_OK);
    // Only element 0 is still set, so the copy adds one reference to the existing two.
    EXPECT_EQ(obj->References(), 3u);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(obj->References(), 2u);
  }
  EXPECT_EQ(obj->References(), 1u);  // destroying the array released its element
  obj->Release();
}

TEST_F(SafeArrayTest, VariantElementsOwnTheirValues) {
  auto* obj = new Counted();
  {
    ArrayHolder a(SafeArrayCreateVector(VT_VARIANT, 0, 3));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"text");
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(a.psa, &i, &v), S_OK);
    // Frees the test's string. The array made its own copy, which is read back further down.
    VariantClear(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = obj;  // borrowed: not cleared below
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(a.psa, &i, &v), S_OK);
    EXPECT_EQ(obj->References(), 2u);

    VARIANT out;
    out.vt = 0x7F;  // an output: its old content is not read
    i = 0;
    ASSERT_EQ(SafeArrayGetElement(a.psa, &i, &out), S_OK);
    ASSERT_EQ(out.vt, VT_BSTR);
    EXPECT_NE(out.bstrVal, static_cast<VARIANT*>(a.psa->pvData)[0].bstrVal);
    EXPECT_EQ(Text(out.bstrVal), L"text");
    VariantClear(&out);
    i = 2;
    ASSERT_EQ(SafeArrayGetElement(a.psa, &i, &out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);  // zero-filled elements are VT_EMPTY
    // For variants a null pointer is an error, because the argument is the address of the VARIANT.
    // In BSTR and interface arrays the argument is the value, so null is stored.
    EXPECT_EQ(SafeArrayPutElement(a.psa, &i, nullptr), E_INVALIDARG);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a.psa, &copy), S_OK);
    // Copying is deep: the string is duplicated and the interface gets one more reference, going
    // from 2 to 3.
    EXPECT_EQ(obj->References(), 3u);
    auto* from = static_cast<VARIANT*>(a.psa->pvData);
    auto* to = static_cast<VARIANT*>(copy->pvData);
    EXPECT_NE(from[0].bstrVal, to[0].bstrVal);
    EXPECT_EQ(Text(to[0].bstrVal), L"text");
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(obj->References(), 2u);
  }
  EXPECT_EQ(obj->References(), 1u);
  obj->Release();
}

TEST_F(SafeArrayTest, CopyKeepsBoundsAndIsUnlocked) {
  SAFEARRAYBOUND bounds[2] = {{2, 3}, {3, -2}};
  ArrayHolder a(SafeArrayCreate(VT_R8, 2, bounds));
  // The bounds are 3..4 and -2..0, so this is the very last element, at position 1 + 2 * 2 = 5.
  // Reading it from the copy shows that both lower bounds and all the data came along.
  LONG idx[2] = {4, 0};
  double v = 6.25;
  ASSERT_EQ(SafeArrayPutElement(a.psa, idx, &v), S_OK);
  // Locked while being copied, to show that the lock count stays behind. The unlock after the copy
  // is needed for the holder to destroy the source.
  ASSERT_EQ(SafeArrayLock(a.psa), S_OK);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(a.psa, &copy), S_OK);
  SafeArrayUnlock(a.psa);
  ArrayHolder c(copy);
  EXPECT_NE(copy->pvData, a.psa->pvData);
  EXPECT_EQ(copy->cLocks, 0u);
  EXPECT_EQ(SafeArrayGetDim(copy), 2u);
  LONG lb = 0;
  SafeArrayGetLBound(copy, 2, &lb);
  EXPECT_EQ(lb, -2);
  double out = 0;
  ASSERT_EQ(SafeArrayGetElement(copy, idx, &out), S_OK);
  EXPECT_EQ(out, 6.25);

  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(0x1);
  // Copying no array succeeds and yields no array; the junk start value proves that the null was
  // written.
  EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(SafeArrayCopy(a.psa, nullptr), E_INVALIDARG);
}

TEST_F(SafeArrayTest, NullArgumentsAreRefused) {
  ArrayHolder a(SafeArrayCreateVector(VT_I4, 0, 1));
  LONG i = 0, v = 0, l = 0;
  VARTYPE vt = 0;
  void* p = nullptr;
  // Destroying nothing counts as success, unlike the other calls that return an HRESULT here.
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayUnlock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(nullptr, &p), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(a.psa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayUnaccessData(nullptr), E_INVALIDARG);
  // These two return a plain number and have no error code to give, so null reads as 0.
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetElemsize(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetVartype(nullptr, &vt), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetVartype(a.psa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &l), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetUBound(a.psa, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(a.psa, nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(a.psa, &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(a.psa, &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(a.psa->cLocks, 0u);  // no failed call left a lock behind
}

}  // namespace
