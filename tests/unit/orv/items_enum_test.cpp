// Enumerations: Item with any integer index type, Add and Append of the same objects and their
// no-op cases, Filter's conversions and A-Z-insensitive texts, Remove/Clear, _NewEnum, and the
// error information of each failure.

#include <gtest/gtest.h>

#include "items_support.h"

using namespace items_test;

// Derives straight from IUnknown, so an object that implements only this interface has no
// IDispatch to offer. The VT_UNKNOWN test depends on that.
struct IEnumProbe : public IUnknown {
  STDMETHOD(Ping)() = 0;
};
ORV_DEFINE_IID(IEnumProbe, "0E41B7C2-6A3D-4C85-9F12-7D8E5B4A3C21");

namespace {

const wchar_t kNs[] = ORV_NS_THUMBNAIL;

// Created with new and handled through a bare pointer, so the creator's own reference has to be
// released by hand. The test reads References() to prove that nobody else still holds the object.
class UnknownOnly : public OrvTestObject<IEnumProbe> {
 public:
  UnknownOnly() = default;
  STDMETHODIMP Ping() override { return S_OK; }
};

// An enumeration of another library: only GetCount and Item work.
class ForeignEnum : public OrvTestObject<IOrvEnum> {
 public:
  explicit ForeignEnum(std::vector<IOrvItemPtr> items) : items_(std::move(items)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // IOrvEnum inherits from both of these interfaces, so the same pointer serves for either and
    // only a reference must be added. A null ppv skips this branch and is left to the base class.
    if (ppv && (riid == __uuidof(IDispatch) || riid == __uuidof(IOrvXmlObject))) {
      *ppv = static_cast<IOrvEnum*>(this);
      AddRef();
      return S_OK;
    }
    return OrvTestObject<IOrvEnum>::QueryInterface(riid, ppv);
  }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP raw_ToXML(VARIANT, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP raw_GetXML(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP raw_FromXML(BSTR) override { return E_NOTIMPL; }
  // Takes only VT_I4, unlike the library's own enumeration, so whoever reads this one has to pass
  // its indexes as LONG. With two items, 0 and 1 succeed and 2 gives DISP_E_BADINDEX.
  STDMETHODIMP raw_Item(VARIANT index, VARIANT* item) override {
    // Done before the index check, so a refused index leaves the caller an empty VARIANT that can
    // be cleared.
    VariantInit(item);
    // The sign is tested before the cast to size_t, which would turn a negative index into a huge
    // one.
    if (index.vt != VT_I4 || index.lVal < 0 || (size_t)index.lVal >= items_.size()) return DISP_E_BADINDEX;
    item->vt = VT_UNKNOWN;  // as IUnknown: the reader asks for IDispatch itself
    item->punkVal = items_[(size_t)index.lVal].GetInterfacePtr();
    // This reference belongs to the caller and goes when the VARIANT is cleared; the one in items_
    // stays.
    item->punkVal->AddRef();
    return S_OK;
  }
  STDMETHODIMP raw__NewEnum(IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP raw_Remove(VARIANT) override { return E_NOTIMPL; }
  STDMETHODIMP raw_Clear() override { return E_NOTIMPL; }
  STDMETHODIMP raw_Add(VARIANT, VARIANT) override { return E_NOTIMPL; }
  STDMETHODIMP raw_Reserved15() override { return E_NOTIMPL; }
  STDMETHODIMP raw_GetCount(LONG* count) override {
    // Returns before count is written, so a reader has to go by the HRESULT and not by the number.
    if (failCount_) return E_ACCESSDENIED;
    *count = (LONG)items_.size();
    return S_OK;
  }
  STDMETHODIMP raw_Reserved17() override { return E_NOTIMPL; }
  STDMETHODIMP raw_Append(IOrvEnum*) override { return E_NOTIMPL; }
  STDMETHODIMP raw_Reserved19() override { return E_NOTIMPL; }
  STDMETHODIMP raw_Reserved20() override { return E_NOTIMPL; }
  STDMETHODIMP raw_Filter(BSTR, BSTR, VARIANT, IOrvEnum**) override { return E_NOTIMPL; }

  // Public so that a test can first read the enumeration successfully and then make the same
  // object fail.
  bool failCount_ = false;

 private:
  // Smart pointers: each item stays alive at least as long as this enumeration, even if the test
  // lets go of its own pointer.
  std::vector<IOrvItemPtr> items_;
};

class ItemsEnumTest : public ItemsTest {
 protected:
  // An enumeration of items with GUIDs g0..g(n-1).
  IOrvEnumPtr Items(int n) {
    IOrvEnumPtr enumeration = NewEnum();
    // Each item is a temporary of its own statement; after that, the enumeration's reference is
    // what keeps it alive.
    for (int i = 0; i < n; ++i)
      enumeration->Add(_variant_t((IUnknown*)ItemWith(_bstr_t((L"g" + std::to_wstring(i)).c_str())).GetInterfacePtr()));
    return enumeration;
  }
  // Converting the VARIANT to IOrvItemPtr queries for the item interface, so this works only where
  // the element is an item. A bad index surfaces as a _com_error from the wrapper.
  static std::wstring GuidAt(IOrvEnum* enumeration, int i) {
    return Wide(IOrvItemPtr(enumeration->Item(_variant_t(i, VT_INT)))->GetGUID());
  }
  // Collects the GUIDs in index order, so one comparison checks the count, the order and the
  // identity of the items together. As with GuidAt, all elements must be items.
  static std::vector<std::wstring> Guids(IOrvEnum* enumeration) {
    std::vector<std::wstring> out;
    for (LONG i = 0; i < enumeration->GetCount(); ++i) out.push_back(GuidAt(enumeration, i));
    return out;
  }
};

TEST_F(ItemsEnumTest, ItemTakesEveryIntegerTypeAsIndex) {
  IOrvEnumPtr enumeration = Items(3);
  // Must outlive the vector below: copying a VT_BYREF VARIANT copies the pointer, so the last
  // index still reads its number from here.
  LONG two = 2;
  VARIANT byRef;
  byRef.vt = VT_I4 | VT_BYREF;
  byRef.plVal = &two;
  // The value 2 fits even the one-byte types and is the last valid index of three elements, so
  // every row must lead to g2.
  const std::vector<_variant_t> indexes = {
      Typed(VT_I1, [](VARIANT& v) { v.cVal = 2; }),   Typed(VT_UI1, [](VARIANT& v) { v.bVal = 2; }),
      Typed(VT_I2, [](VARIANT& v) { v.iVal = 2; }),   Typed(VT_UI2, [](VARIANT& v) { v.uiVal = 2; }),
      Typed(VT_I4, [](VARIANT& v) { v.lVal = 2; }),   Typed(VT_UI4, [](VARIANT& v) { v.ulVal = 2; }),
      Typed(VT_INT, [](VARIANT& v) { v.intVal = 2; }), Typed(VT_UINT, [](VARIANT& v) { v.uintVal = 2; }),
      Typed(VT_I8, [](VARIANT& v) { v.llVal = 2; }),  Typed(VT_UI8, [](VARIANT& v) { v.ullVal = 2; }),
      _variant_t(byRef)};
  for (const _variant_t& index : indexes) {
    SCOPED_TRACE(index.vt);
    _variant_t element = enumeration->Item(index);
    // Items() added the object as VT_UNKNOWN; it comes back as VT_DISPATCH because the enumeration
    // looks for IDispatch itself.
    EXPECT_EQ(element.vt, VT_DISPATCH);
    EXPECT_EQ(Wide(IOrvItemPtr(element)->GetGUID()), L"g2");
  }
}

TEST_F(ItemsEnumTest, ItemRefusesBadIndexesWithErrorInfo) {
  IOrvEnumPtr enumeration = Items(2);
  // Not initialised here: raw_Item has to set it, and the VT_EMPTY check below covers that for the
  // failing calls.
  VARIANT out;
  // 2 is the first index past the end. The 64-bit values catch narrowing: 1 << 40 has only zeros
  // in its low 32 bits and would turn into the valid index 0, while ~0ull would turn into -1.
  for (const _variant_t& index : {_variant_t(2), _variant_t(-1), _variant_t((int64_t)1 << 40),
                                  Typed(VT_UI8, [](VARIANT& v) { v.ullVal = ~0ull; })}) {
    EXPECT_EQ(enumeration->raw_Item(index, &out), DISP_E_BADINDEX);
    EXPECT_EQ(out.vt, VT_EMPTY);
    // Fetched right after the failing call, because the error object is kept per thread and a
    // later COM call may replace it.
    const ErrorText error = TakeErrorInfo();
    EXPECT_NE(error.description.find(L"out of range (2 elements)"), std::wstring::npos) << error.description;
    EXPECT_EQ(error.source, ORV_ITEMS_PROGID_ENUM);
    EXPECT_EQ(error.guid, __uuidof(IOrvEnum));
  }
  // VariantChangeType could make a number of each of these, so the test pins down that Item does
  // no such conversion: the type itself decides.
  for (const _variant_t& index : {_variant_t(1.0), _variant_t(L"1"), _variant_t(), _variant_t(true)}) {
    EXPECT_EQ(enumeration->raw_Item(index, &out), DISP_E_TYPEMISMATCH);
    EXPECT_NE(TakeErrorInfo().description.find(L"not an integer"), std::wstring::npos);
  }
  // The index is valid here, so the error can only come from the null result pointer.
  EXPECT_EQ(enumeration->raw_Item(_variant_t(0), nullptr), E_POINTER);
  // Through the wrapper, a COM error with the description.
  try {
    enumeration->Item(_variant_t(5));
    ADD_FAILURE() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), DISP_E_BADINDEX);
    EXPECT_NE(Wide(e.Description()).find(L"index 5"), std::wstring::npos);
  }
}

// The same item is added twice, once as IUnknown and once as IDispatch. Nothing is merged: the
// count is 2 and both positions lead to one object.
TEST_F(ItemsEnumTest, AddAppendsTheSameObjectAsDispatch) {
  IOrvEnumPtr enumeration = NewEnum();
  IOrvItemPtr item = ItemWith(L"a");
  enumeration->Add(_variant_t((IUnknown*)item.GetInterfacePtr()));
  enumeration->Add(_variant_t((IDispatch*)item.GetInterfacePtr()));
  ASSERT_EQ(enumeration->GetCount(), 2);
  for (int i = 0; i < 2; ++i) {
    _variant_t element = enumeration->Item(_variant_t(i));
    EXPECT_EQ(element.vt, VT_DISPATCH);
    // COM identity is defined on IUnknown, so both sides are compared through that interface and
    // not by their VARIANT pointers.
    EXPECT_TRUE(IUnknownPtr(element) == item);  // the same object, not a copy
  }
  // Changing the item shows through the enumeration.
  item->PutGUID(L"changed");
  EXPECT_EQ(GuidAt(enumeration, 1), L"changed");

  // By reference, and at a position.
  IOrvItemPtr first = ItemWith(L"first");
  IDispatch* dispatch = first;
  // VT_BYREF holds the address of the local pointer dispatch, not the object, so Add has to follow
  // one more level to find it.
  VARIANT ref;
  ref.vt = VT_DISPATCH | VT_BYREF;
  ref.ppdispVal = &dispatch;
  enumeration->Add(_variant_t(ref), _variant_t(0));
  // A position equal to the count is allowed and means the end. The insert at 0 raised the count
  // from 2 to 3, so 3 appends; with four elements, 5 is then refused and the count stays 4.
  enumeration->Add(_variant_t((IDispatch*)ItemWith(L"end").GetInterfacePtr()), _variant_t(3, VT_INT));
  EXPECT_EQ(Guids(enumeration), (std::vector<std::wstring>{L"first", L"changed", L"changed", L"end"}));
  EXPECT_EQ(enumeration->raw_Add(_variant_t((IDispatch*)first.GetInterfacePtr()), _variant_t(5)), DISP_E_BADINDEX);
  EXPECT_EQ(enumeration->GetCount(), 4);
}

TEST_F(ItemsEnumTest, AddOfNothingIsANoOpAndOfANonObjectAnError) {
  IOrvEnumPtr enumeration = NewEnum();
  // vtMissing is the standard VARIANT for an omitted optional argument; with it, Add puts the
  // object at the end.
  EXPECT_EQ(enumeration->raw_Add(_variant_t(), vtMissing), S_OK);
  // A VARIANT with an object type but a null pointer counts as nothing, just like VT_EMPTY, so it
  // succeeds without adding an element that readers would have to check for null.
  EXPECT_EQ(enumeration->raw_Add(_variant_t((IUnknown*)nullptr), vtMissing), S_OK);
  EXPECT_EQ(enumeration->raw_Add(_variant_t((IDispatch*)nullptr), vtMissing), S_OK);
  EXPECT_EQ(enumeration->GetCount(), 0);

  EXPECT_EQ(enumeration->raw_Add(_variant_t(5), vtMissing), DISP_E_TYPEMISMATCH);
  EXPECT_NE(TakeErrorInfo().description.find(L"not an object"), std::wstring::npos);
  EXPECT_EQ(enumeration->raw_Add(_variant_t(L"item"), vtMissing), DISP_E_TYPEMISMATCH);

  // The refused values must leave no trace either.
  EXPECT_EQ(enumeration->GetCount(), 0);
}

// Plug-ins answer only IUnknown-based interfaces: they are kept as they are and handed back as
// VT_UNKNOWN (items stay VT_DISPATCH), also through Append and the enumerator.
TEST_F(ItemsEnumTest, AnObjectWithoutIDispatchIsKeptAsVtUnknown) {
  IOrvEnumPtr enumeration = NewEnum();
  UnknownOnly* plain = new UnknownOnly();
  ASSERT_EQ(enumeration->raw_Add(_variant_t((IUnknown*)plain), vtMissing), S_OK);
  // One reference is the test's own, the other the enumeration's. The temporary VARIANT passed to
  // Add has already given back its reference.
  EXPECT_EQ(plain->References(), 2u);
  IOrvItemPtr item = ItemWith(L"item");
  enumeration->Add(_variant_t((IDispatch*)item.GetInterfacePtr()));
  ASSERT_EQ(enumeration->GetCount(), 2);

  _variant_t first = enumeration->Item(_variant_t(0));
  EXPECT_EQ(first.vt, VT_UNKNOWN);
  EXPECT_EQ(first.punkVal, static_cast<IUnknown*>(plain));
  EXPECT_EQ(enumeration->Item(_variant_t(1)).vt, VT_DISPATCH);

  IOrvEnumPtr copy = NewEnum();
  copy->Append(enumeration);
  EXPECT_EQ(copy->Item(_variant_t(0)).vt, VT_UNKNOWN);

  IUnknownPtr unknown;
  ASSERT_EQ(enumeration->raw__NewEnum(&unknown), S_OK);
  // _NewEnum hands out a plain IUnknown, so the enumerator interface has to be queried for.
  IEnumVARIANTPtr walker(unknown);
  ASSERT_TRUE(walker);
  VARIANT v;
  VariantInit(&v);
  ULONG fetched = 0;
  ASSERT_EQ(walker->Next(1, &v, &fetched), S_OK);
  EXPECT_EQ(v.vt, VT_UNKNOWN);
  // Next put a reference into v. Without this release the final count of 1 could not be reached.
  VariantClear(&v);

  // From here on every holder is dropped in turn: the VARIANT, the enumerator, the copy and the
  // enumeration. Only the creator's reference may remain, so a reference leaked by any of them
  // shows in the count.
  first.Clear();
  walker = nullptr;
  unknown = nullptr;
  copy = nullptr;
  enumeration = nullptr;
  EXPECT_EQ(plain->References(), 1u);
  plain->Release();
}

TEST_F(ItemsEnumTest, AppendAddsTheSameObjectsInOrder) {
  IOrvEnumPtr target = Items(2);
  IOrvEnumPtr source = NewEnum();
  IOrvItemPtr x = ItemWith(L"x"), y = ItemWith(L"y");
  source->Add(_variant_t((IDispatch*)x.GetInterfacePtr()));
  source->Add(_variant_t((IDispatch*)y.GetInterfacePtr()));
  target->Append(source);
  EXPECT_EQ(Guids(target), (std::vector<std::wstring>{L"g0", L"g1", L"x", L"y"}));
  // Index 3 is the second appended object: two items were there before, so x is at 2 and y at 3.
  EXPECT_TRUE(IUnknownPtr(target->Item(_variant_t(3))) == y);
  EXPECT_EQ(source->GetCount(), 2);  // the source keeps its own

  EXPECT_EQ(target->raw_Append(nullptr), S_OK);
  EXPECT_EQ(target->GetCount(), 4);
  // The length has to be fixed before the elements are added, or the loop would chase its own
  // growing end. Four become eight, and index 7 repeats the old index 3, which is y.
  target->Append(target);  // itself: doubled
  EXPECT_EQ(target->GetCount(), 8);
  EXPECT_EQ(GuidAt(target, 7), L"y");
}

// An enumeration of another library is read through its interface: Append takes its objects and
// the XML text writes them.
TEST_F(ItemsEnumTest, ForeignEnumerationsAreReadThroughTheirInterface) {
  IOrvItemPtr a = ItemWith(L"a"), b = ItemWith(L"b", L"P", kNs, _variant_t(1));
  // Starts with the creator's reference. The block below ends before the count is checked, so that
  // target and holder have let go by then.
  ForeignEnum* foreign = new ForeignEnum({a, b});
  {
    IOrvEnumPtr target = NewEnum();
    target->Append(foreign);
    EXPECT_EQ(Guids(target), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(IUnknownPtr(target->Item(_variant_t(1))) == b);

    IOrvEnumPtr holder = NewEnum();
    holder->Add(_variant_t((IDispatch*)foreign));
    const std::wstring xml = Wide(holder->GetXML());
    // rfind with position 0 can match only at the start, so this is a starts-with test. The
    // foreign enumeration is written as a nested enum inside the holder's.
    EXPECT_EQ(xml.rfind(L"<enum><enum><item guid=\"a\"", 0), 0u) << xml;

    // The same object now fails in GetCount. Append and GetXML must pass on its HRESULT unchanged,
    // and target keeps its two elements.
    foreign->failCount_ = true;
    EXPECT_EQ(target->raw_Append(foreign), E_ACCESSDENIED);
    EXPECT_NE(TakeErrorInfo().description.find(L"could not be read"), std::wstring::npos);
    EXPECT_EQ(target->GetCount(), 2);
    BSTR text = nullptr;
    EXPECT_EQ(holder->raw_GetXML(&text), E_ACCESSDENIED);
  }
  EXPECT_EQ(foreign->References(), 1u);
  foreign->Release();
}

TEST_F(ItemsEnumTest, FilterMakesANewEnumerationOfTheMatches) {
  IOrvEnumPtr all = NewEnum();
  // The first two texts differ only in letter case, the third in its last digit, so a search for
  // the first must find exactly two.
  const wchar_t* guids[] = {L"{ABCDEF01-0000-0000-0000-00000000000A}", L"{abcdef01-0000-0000-0000-00000000000a}",
                            L"{ABCDEF01-0000-0000-0000-00000000000B}"};
  for (int i = 0; i < 3; ++i) {
    IOrvItemPtr thumbnail = ItemWith(_bstr_t((L"t" + std::to_wstring(i)).c_str()), L"ItemGUID", kNs, _variant_t(guids[i]));
    // t0 and t1 get 256 and t2 gets 128, stored as VT_UINT so that the later searches with other
    // types need a conversion.
    thumbnail->GetProperties()->SetValue(L"Width", kNs, _variant_t(i == 2 ? 128u : 256u, VT_UINT));
    all->Add(_variant_t((IUnknown*)thumbnail.GetInterfacePtr()));
  }
  all->Add(_variant_t((IUnknown*)ItemWith(L"no property").GetInterfacePtr()));
  all->Add(_variant_t((IUnknown*)ItemWith(L"not a number", L"Width", kNs, _variant_t(L"wide")).GetInterfacePtr()));
  // Elements without the item interface are passed over; they must not make the whole filter fail.
  all->Add(_variant_t((IDispatch*)NewItem()->GetProperties().GetInterfacePtr()));  // not an item
  all->Add(_variant_t((IDispatch*)NewEnum().GetInterfacePtr()));                   // not an item

  // Texts compare ignoring the case of A-Z, whatever case store and client use.
  IOrvEnumPtr same = all->Filter(L"ItemGUID", kNs, _variant_t(L"{AbCdEf01-0000-0000-0000-00000000000a}"));
  EXPECT_EQ(Guids(same), (std::vector<std::wstring>{L"t0", L"t1"}));
  EXPECT_FALSE(same == all);
  EXPECT_TRUE(IUnknownPtr(same->Item(_variant_t(0))) == IUnknownPtr(all->Item(_variant_t(0))));

  // The element's value is converted to the value's type: VT_UINT 256 equals the text "256" and
  // the VT_I4 256; "wide" does not convert and does not match.
  EXPECT_EQ(Guids(all->Filter(L"Width", kNs, _variant_t(L"256"))), (std::vector<std::wstring>{L"t0", L"t1"}));
  EXPECT_EQ(Guids(all->Filter(L"Width", kNs, _variant_t(128))), (std::vector<std::wstring>{L"t2"}));
  // With a text as the value sought, the stored numbers become texts such as "256", and only
  // "wide" matches.
  EXPECT_EQ(all->Filter(L"Width", kNs, _variant_t(L"WIDE"))->GetCount(), 1);
  EXPECT_EQ(all->Filter(L"width", kNs, _variant_t(256))->GetCount(), 0);  // names count case
  // The namespace is part of the property's key, so the right name under an empty namespace finds
  // nothing.
  EXPECT_EQ(all->Filter(L"Width", L"", _variant_t(256))->GetCount(), 0);

  // A new enumeration, not a view.
  IOrvEnumPtr filtered = all->Filter(L"Width", kNs, _variant_t(128));
  all->Add(_variant_t((IUnknown*)ItemWith(L"later", L"Width", kNs, _variant_t(128)).GetInterfacePtr()));
  EXPECT_EQ(filtered->GetCount(), 1);
  // A fresh filter sees both t2 and the item added since, while the earlier result still holds
  // one.
  EXPECT_EQ(all->Filter(L"Width", kNs, _variant_t(128))->GetCount(), 2);

  IOrvEnum* none = nullptr;
  EXPECT_EQ(all->raw_Filter(_bstr_t(L"Width"), _bstr_t(kNs), _variant_t(1), nullptr), E_POINTER);
  // A null BSTR stands for an empty string in COM, so it is no error. An enumeration without
  // elements still yields a new, empty one, which the caller must release.
  EXPECT_EQ(NewEnum()->raw_Filter(nullptr, nullptr, _variant_t(), &none), S_OK);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetCount(), 0);
  none->Release();
}

TEST_F(ItemsEnumTest, FilterOnEmptyAndNullValues) {
  IOrvEnumPtr all = NewEnum();
  all->Add(_variant_t((IUnknown*)ItemWith(L"empty", L"P", kNs, _variant_t()).GetInterfacePtr()));
  all->Add(_variant_t((IUnknown*)ItemWith(L"null", L"P", kNs, Typed(VT_NULL, [](VARIANT&) {})).GetInterfacePtr()));
  all->Add(_variant_t((IUnknown*)ItemWith(L"zero", L"P", kNs, _variant_t(0)).GetInterfacePtr()));
  // Has no property P at all. It must stay out of every result below, which sets a missing
  // property apart from one that holds VT_EMPTY.
  all->Add(_variant_t((IUnknown*)ItemWith(L"missing").GetInterfacePtr()));
  // The search for VT_EMPTY finds neither the null nor the zero: converting the stored values to
  // VT_EMPTY must not make them all equal.
  EXPECT_EQ(Guids(all->Filter(L"P", kNs, _variant_t())), (std::vector<std::wstring>{L"empty"}));
  EXPECT_EQ(Guids(all->Filter(L"P", kNs, Typed(VT_NULL, [](VARIANT&) {}))), (std::vector<std::wstring>{L"null"}));
  // VT_EMPTY converts to the number 0.
  EXPECT_EQ(Guids(all->Filter(L"P", kNs, _variant_t(0))), (std::vector<std::wstring>{L"empty", L"zero"}));
}

TEST_F(ItemsEnumTest, RemoveClearAndEnumerator) {
  IOrvEnumPtr enumeration = Items(4);
  enumeration->Remove(_variant_t(1));
  EXPECT_EQ(Guids(enumeration), (std::vector<std::wstring>{L"g0", L"g2", L"g3"}));
  // After the removal three elements are left, so index 3, valid a moment ago, is now out of
  // range.
  EXPECT_EQ(enumeration->raw_Remove(_variant_t(3)), DISP_E_BADINDEX);

  // Created before Clear on purpose: the enumerator must keep its own list and references, and
  // still deliver all three items once the enumeration is empty.
  IEnumVARIANTPtr enumerator(enumeration->_NewEnum());
  enumeration->Clear();
  EXPECT_EQ(enumeration->GetCount(), 0);
  std::vector<std::wstring> seen;
  _variant_t element;
  ULONG fetched = 0;
  while (enumerator->Next(1, &element, &fetched) == S_OK) {
    EXPECT_EQ(element.vt, VT_DISPATCH);
    seen.push_back(Wide(IOrvItemPtr(element)->GetGUID()));
    // Next overwrites the VARIANT without releasing what it held, so the reference from this round
    // has to be given back first.
    element.Clear();
  }
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"g0", L"g2", L"g3"}));
  EXPECT_EQ(enumeration->raw_Reserved15(), E_NOTIMPL);
  EXPECT_EQ(enumeration->raw_Reserved20(), E_NOTIMPL);
}

}  // namespace
