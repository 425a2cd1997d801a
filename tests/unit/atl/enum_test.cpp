// The snapshot enumerator: Next/Skip/Reset/Clone, the copy policies and the ways Init takes items.

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtlEnum.h"
#include "OrvTestSupport.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"

namespace {

// Checks enumerators that walk a fixed array, each with a position of its own, and hand out items
// through a _Copy policy. Texts builds one over strings and Take reads from it, checks the HRESULT
// and frees what it received, so a test reads as a series of positions. CreateInstance returns an
// object without a reference, so the raw pointer goes into a CComPtr before Init or any other
// call. The Init flag decides who owns the array: the enumerator copies it, borrows it from a
// holder or takes it over.
typedef CComObject<CComEnum<IEnumVARIANT, &__uuidof(IEnumVARIANT), VARIANT, _Copy<VARIANT>>> EnumVar;
typedef CComObject<CComEnum<IEnumConnections, &__uuidof(IEnumConnections), CONNECTDATA, _Copy<CONNECTDATA>>>
    EnumCd;

// A plain VARIANT has no destructor, so the caller owns the string and must call VariantClear.
VARIANT Text(const wchar_t* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}

// An enumerator over copies of the texts.
CComPtr<IEnumVARIANT> Texts(std::initializer_list<const wchar_t*> texts) {
  std::vector<VARIANT> items;
  for (const wchar_t* t : texts) items.push_back(Text(t));
  // The class pointer is needed because Init is not part of IEnumVARIANT; callers only get the
  // interface.
  EnumVar* e = nullptr;
  EXPECT_EQ(S_OK, EnumVar::CreateInstance(&e));
  CComPtr<IEnumVARIANT> out(e);
  EXPECT_EQ(S_OK, e->Init(items.data(), items.data() + items.size(), nullptr, AtlFlagCopy));
  for (VARIANT& v : items) VariantClear(&v);  // the enumerator has its own
  return out;
}

// Reads up to n items and returns their texts. The expected HRESULT is S_OK for a full batch and
// S_FALSE when fewer than n were left.
std::vector<std::wstring> Take(IEnumVARIANT* e, ULONG n, HRESULT expect) {
  // One slot more than asked for, so data() points at real storage even when n is 0.
  std::vector<VARIANT> got(n + 1);
  ULONG fetched = 12345;
  EXPECT_EQ(expect, e->Next(n, got.data(), &fetched));
  std::vector<std::wstring> out;
  // The second bound keeps the loop inside the buffer if Next leaves the count at 12345.
  for (ULONG i = 0; i < fetched && i < n; ++i) {
    EXPECT_EQ(VT_BSTR, got[i].vt);
    out.emplace_back(got[i].bstrVal ? got[i].bstrVal : L"");
    // Each item handed out is the caller's copy, so it is freed once its text has been taken.
    VariantClear(&got[i]);
  }
  return out;
}

class EnumTest : public orvtest::IsolatedTest {};

TEST_F(EnumTest, NextSkipResetClone) {
  auto e = Texts({L"a", L"b", L"c", L"d"});
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), Take(e, 2, S_OK));
  EXPECT_EQ(S_OK, e->Skip(1));
  // The position is 3 after two items read and one skipped, so a request for three gets only d and
  // S_FALSE.
  EXPECT_EQ((std::vector<std::wstring>{L"d"}), Take(e, 3, S_FALSE));
  EXPECT_TRUE(Take(e, 1, S_FALSE).empty());
  EXPECT_EQ(S_FALSE, e->Skip(1));
  // Skipping nothing succeeds even at the end, because the request was not cut short.
  EXPECT_EQ(S_OK, e->Skip(0));
  EXPECT_EQ(S_OK, e->Reset());
  // Skipping 9 of 4 items stops at the end, which is why the read that follows finds nothing.
  EXPECT_EQ(S_FALSE, e->Skip(9));
  EXPECT_TRUE(Take(e, 2, S_FALSE).empty());

  EXPECT_EQ(S_OK, e->Reset());
  EXPECT_EQ(S_OK, e->Skip(1));
  CComPtr<IEnumVARIANT> clone;
  // The clone starts at the current position, 1, and not at the beginning, so it reads b and c
  // first.
  ASSERT_EQ(S_OK, e->Clone(&clone));
  EXPECT_EQ((std::vector<std::wstring>{L"b", L"c"}), Take(clone, 2, S_OK));
  EXPECT_EQ((std::vector<std::wstring>{L"b"}), Take(e, 1, S_OK));  // its own position
  e.Release();
  // The clone goes on after the original is gone, so it must keep the items alive by itself.
  EXPECT_EQ((std::vector<std::wstring>{L"d"}), Take(clone, 2, S_FALSE));
  EXPECT_EQ(S_OK, clone->Reset());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"c", L"d"}), Take(clone, 4, S_OK));
}

TEST_F(EnumTest, ItemsAreHandedOutAsCopies) {
  auto e = Texts({L"x"});
  VARIANT a, b;
  ASSERT_EQ(S_OK, e->Next(1, &a, nullptr));  // one item needs no count
  ASSERT_EQ(S_OK, e->Reset());
  ASSERT_EQ(S_OK, e->Next(1, &b, nullptr));
  // Both strings are alive at this point, so different addresses prove two separate copies.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_STREQ(L"x", a.bstrVal);
  VariantClear(&a);
  VariantClear(&b);
}

TEST_F(EnumTest, BadArguments) {
  auto e = Texts({L"x", L"y"});
  VARIANT v[2];
  ULONG n = 9;
  // The count may be left out only when a single item is asked for; with two, the caller could not
  // tell a short read.
  EXPECT_EQ(E_POINTER, e->Next(2, v, nullptr));
  // The count starts at 9 and has to be set to 0 although the call fails.
  EXPECT_EQ(E_POINTER, e->Next(1, nullptr, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(E_POINTER, e->Clone(nullptr));
  EXPECT_EQ((std::vector<std::wstring>{L"x", L"y"}), Take(e, 2, S_OK));  // nothing was consumed

  EnumVar* raw = nullptr;
  ASSERT_EQ(S_OK, EnumVar::CreateInstance(&raw));
  CComPtr<IEnumVARIANT> empty(raw);
  VARIANT one = Text(L"1");
  // The end lies before the beginning, which is refused; the same object still accepts the empty
  // range afterwards.
  EXPECT_EQ(E_INVALIDARG, raw->Init(&one + 1, &one, nullptr, AtlFlagCopy));
  EXPECT_EQ(S_OK, raw->Init(nullptr, nullptr, nullptr, AtlFlagCopy));
  EXPECT_EQ(S_FALSE, empty->Next(1, v, &n));
  EXPECT_EQ(0u, n);
  VariantClear(&one);
}

class Holder : public OrvTestObject<IUnknown> {};

TEST_F(EnumTest, NoCopyKeepsTheHolderAliveAndTakeOwnershipFreesTheItems) {
  // With AtlFlagNoCopy the enumerator reads this very array, so the array has to outlive it.
  static VARIANT fixed[2] = {};
  fixed[0].vt = VT_I4;
  fixed[0].lVal = 5;
  fixed[1].vt = VT_I4;
  fixed[1].lVal = 6;
  Holder* holder = new Holder();
  {
    EnumVar* e = nullptr;
    ASSERT_EQ(S_OK, EnumVar::CreateInstance(&e));
    CComPtr<IEnumVARIANT> held(e);
    ASSERT_EQ(S_OK, e->Init(fixed, fixed + 2, holder, AtlFlagNoCopy));
    CComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(S_OK, held->Clone(&clone));
    // One reference is the test's own, and the enumerator and its clone add one each: 1 + 2 = 3.
    EXPECT_EQ(3u, holder->References());
    held.Release();
    EXPECT_EQ(2u, holder->References());
    VARIANT v[2];
    ULONG n = 0;
    EXPECT_EQ(S_OK, clone->Next(2, v, &n));
    EXPECT_EQ(6, v[1].lVal);
  }
  EXPECT_EQ(1u, holder->References());

  // Ownership of an array made with new[] and of the references in it.
  CONNECTDATA* owned = new CONNECTDATA[2];
  // One reference for each array element that will name the holder, which brings the count to 3.
  holder->AddRef();
  holder->AddRef();
  owned[0] = CONNECTDATA{holder, 1};
  owned[1] = CONNECTDATA{holder, 2};
  {
    EnumCd* e = nullptr;
    ASSERT_EQ(S_OK, EnumCd::CreateInstance(&e));
    CComPtr<IEnumConnections> held(e);
    // From here the enumerator owns the array and both references, so the test must not delete or
    // release them.
    ASSERT_EQ(S_OK, e->Init(owned, owned + 2, nullptr, AtlFlagTakeOwnership));
    EXPECT_EQ(3u, holder->References());
    CONNECTDATA cd[2];
    ULONG n = 0;
    EXPECT_EQ(S_OK, held->Next(2, cd, &n));
    EXPECT_EQ(2u, cd[1].dwCookie);
    // Next adds a reference for each item copied out: 3 + 2 = 5. The test returns those two, and
    // the enumerator drops the array's two when it is destroyed, which leaves 1.
    EXPECT_EQ(5u, holder->References());
    cd[0].pUnk->Release();
    cd[1].pUnk->Release();
  }
  EXPECT_EQ(1u, holder->References());
  holder->Release();
}

TEST_F(EnumTest, AnEnumeratorIsALiveObjectOfTheModule) {
  // Only the difference matters, so locks held from elsewhere do not disturb the test.
  const LONG before = OrvAtlTestLockCount();
  {
    auto e = Texts({L"a"});
    CComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(S_OK, e->Clone(&clone));
    EXPECT_EQ(before + 2, OrvAtlTestLockCount());
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(S_OK, clone->QueryInterface(__uuidof(IUnknown), (void**)&unknown));
    CComPtr<IEnumConnections> wrong;
    EXPECT_EQ(E_NOINTERFACE, clone->QueryInterface(__uuidof(IEnumConnections), (void**)&wrong));
  }
  EXPECT_EQ(before, OrvAtlTestLockCount());
}

TEST_F(EnumTest, StringCopies) {
  LPOLESTR src = const_cast<LPOLESTR>(L"text"), dst = nullptr;
  ASSERT_EQ(S_OK, _Copy<LPOLESTR>::copy(&dst, &src));
  EXPECT_NE(src, dst);
  EXPECT_STREQ(L"text", dst);
  _Copy<LPOLESTR>::destroy(&dst);
  // destroy also clears the pointer it was given, so no dangling value stays behind.
  EXPECT_EQ(nullptr, dst);
  LPOLESTR none = nullptr;
  EXPECT_EQ(S_OK, _Copy<LPOLESTR>::copy(&dst, &none));
  EXPECT_EQ(nullptr, dst);
}

TEST_F(EnumTest, ConcurrentReadersTakeEachItemOnce) {
  constexpr int kItems = 2000, kThreads = 8;
  std::vector<VARIANT> items(kItems);
  for (int i = 0; i < kItems; ++i) {
    items[i].vt = VT_I4;
    items[i].lVal = i;
  }
  EnumVar* raw = nullptr;
  ASSERT_EQ(S_OK, EnumVar::CreateInstance(&raw));
  CComPtr<IEnumVARIANT> e(raw);
  ASSERT_EQ(S_OK, raw->Init(items.data(), items.data() + kItems, nullptr, AtlFlagCopy));

  std::vector<std::atomic<int>> seen(kItems);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      VARIANT v[3];
      ULONG n = 0;
      // 2000 items make 666 batches of three and a last one of two, which comes with S_FALSE.
      // Testing for S_OK alone would leave those two uncounted; a later call gets n = 0 and ends
      // the loop.
      while (e->Next(3, v, &n) == S_OK || n > 0) {
        for (ULONG i = 0; i < n; ++i) seen[v[i].lVal].fetch_add(1);
        if (n < 3) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The item's value is its index, so 0 means that an item was lost and 2 that it was handed out
  // twice.
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(1, seen[i].load()) << i;
}

}  // namespace
