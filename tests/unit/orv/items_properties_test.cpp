// Items and their property collections: GUID and schema texts kept exactly, (name, namespace)
// addressing with case counted, deep copies that keep the VT, missing properties as VT_EMPTY,
// HasProperty's exact answers, _NewEnum snapshots, and writes from eight threads at once.

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "items_support.h"

using namespace items_test;

// Drives an item's property collection through COM and checks what a caller can observe: stored
// values, order, result codes and reference counts. Most calls use the generated wrappers, which
// turn failures into _com_error; the raw_ forms appear where the HRESULT or the untouched out
// value matters. Items come from NewItem in the shared fixture, whose TearDown counts the module's
// live objects, so interface pointers must be released before a test body ends. Probe is
// implemented in the test itself and exposes its reference count, which lets a test follow what
// the collection holds. The last tests cover contention between threads and null result pointers.
struct IProbe : public IUnknown {
  STDMETHOD(Ping)() = 0;
};
ORV_DEFINE_IID(IProbe, "5D0E7A3B-91C4-4F62-A8D1-3E6B2C9F0A17");

namespace {

const wchar_t kNs[] = ORV_NS_METADATA;

// A plain object that answers IUnknown and IProbe only, with a visible reference count.
class Probe : public OrvTestObject<IProbe> {
 public:
  Probe() = default;
  STDMETHODIMP Ping() override { return S_OK; }
};

// Adds nothing to ItemsTest; it gives this suite its own name while keeping the registration in
// SetUp and the live-object check in TearDown.
class ItemsPropertiesTest : public ItemsTest {};

TEST_F(ItemsPropertiesTest, NewItemIsEmptyAndKeepsItsTextsExactly) {
  IOrvItemPtr item = NewItem();
  EXPECT_EQ(Wide(item->GetGUID()), L"");
  EXPECT_EQ(Wide(item->GetSchemaType()), L"");
  EXPECT_EQ(item->GetProperties()->GetCount(), 0);
  // The raw call is needed because Wide turns a null BSTR and an empty one into the same L"", so
  // the checks above cannot tell them apart.
  BSTR raw = nullptr;
  ASSERT_EQ(item->raw_GetGUID(&raw), S_OK);
  EXPECT_NE(raw, nullptr);  // an empty text, not a null one
  SysFreeString(raw);

  // Mixed case, a cut-off GUID and padded words: parsing, case folding or trimming on the way in
  // would change at least one of them.
  for (const wchar_t* guid : {L"{2f9C1e0a-AAAA-bbbb-CCCC-0123456789ab}", L"2F9C1E0A-aaaa", L"  not a guid  "}) {
    item->PutGUID(guid);
    EXPECT_EQ(Wide(item->GetGUID()), guid);
  }
  // The length must come from the BSTR. A _bstr_t built from a plain wide string would stop at the
  // NUL and hold just "a"; the true argument copies the text, as the temporary frees its own.
  item->PutGUID(_bstr_t(Text(std::wstring(L"a\0b", 3)).bstrVal, true));
  EXPECT_EQ(Wide(item->GetGUID()), std::wstring(L"a\0b", 3));
  item->PutSchemaType(L"ThumbnailRefrence");
  EXPECT_EQ(Wide(item->GetSchemaType()), L"ThumbnailRefrence");
  // A null BSTR is accepted as an empty text and clears the GUID set before.
  EXPECT_EQ(item->raw_PutGUID(nullptr), S_OK);
  EXPECT_EQ(Wide(item->GetGUID()), L"");
}

TEST_F(ItemsPropertiesTest, GetPropertiesIsTheItemsOwnLiveCollection) {
  IOrvItemPtr item = NewItem();
  IOrvPropertiesPtr first = item->GetProperties();
  IOrvPropertiesPtr second = item->GetProperties();
  // The same pointer both times, so a write through one is seen through the other without any
  // copying back.
  EXPECT_EQ(first.GetInterfacePtr(), second.GetInterfacePtr());
  first->SetValue(L"ItemType", kNs, _variant_t(L"image/jpeg"));
  EXPECT_EQ(Wide(_bstr_t(second->GetValue(L"ItemType", kNs))), L"image/jpeg");
  // It outlives a released item.
  item = nullptr;
  EXPECT_EQ(Wide(_bstr_t(first->GetValue(L"ItemType", kNs))), L"image/jpeg");
}

TEST_F(ItemsPropertiesTest, MissingPropertyIsEmptyAndHasPropertyIsExact) {
  IOrvPropertiesPtr properties = NewItem()->GetProperties();
  VARIANT value;
  // Filled with a wrong type and value beforehand, so VT_EMPTY below can only come from the call
  // writing its result.
  value.vt = VT_I4;
  value.lVal = 99;
  EXPECT_EQ(properties->raw_GetValue(_bstr_t(L"Draft"), _bstr_t(kNs), &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(properties->raw_GetValue(nullptr, nullptr, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);

  properties->SetValue(L"URI", kNs, _variant_t(L"C:\\a.jpg"));
  EXPECT_EQ(properties->HasProperty(L"URI", kNs), VARIANT_TRUE);
  EXPECT_EQ(properties->HasProperty(L"uri", kNs), VARIANT_FALSE);  // names count case
  // A name matches only together with its namespace, so the right name under another namespace, or
  // under an empty one, is not found.
  EXPECT_EQ(properties->HasProperty(L"URI", L"HTTP://schemas.orvplatform.invalid/Kelt"), VARIANT_FALSE);
  EXPECT_EQ(properties->HasProperty(L"URI", L""), VARIANT_FALSE);
  // Empty name and namespace are a key like any other; NULL is the same as empty.
  properties->SetValue(L"", L"", _variant_t(1));
  // Borrows the VARIANT's 16-bit iVal as the VARIANT_BOOL result. This works because value is
  // VT_EMPTY here and owns nothing that would be overwritten.
  EXPECT_EQ(properties->raw_HasProperty(nullptr, nullptr, (VARIANT_BOOL*)&value.iVal), S_OK);
  EXPECT_EQ(value.iVal, VARIANT_TRUE);
  // The empty key exists by now, so E_POINTER is about the missing result pointer and not about
  // the null name.
  EXPECT_EQ(properties->raw_HasProperty(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(properties->raw_GetValue(nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(ItemsPropertiesTest, ValuesAreDeepCopiesThatKeepTheirType) {
  IOrvPropertiesPtr properties = NewItem()->GetProperties();
  properties->SetValue(L"Draft", kNs, Typed(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }));
  properties->SetValue(L"Width", kNs, _variant_t(256u, VT_UINT));
  _variant_t draft = properties->GetValue(L"Draft", kNs);
  EXPECT_EQ(draft.vt, VT_BOOL);
  EXPECT_EQ(draft.boolVal, VARIANT_TRUE);
  EXPECT_EQ(properties->GetValue(L"Width", kNs).vt, VT_UINT);

  // A text and an array are copied in, and copied out again.
  _variant_t text(L"original");
  properties->SetValue(L"Text", kNs, text);
  // Writes into the caller's own buffer after the call; if the collection had kept that BSTR, the
  // next read would give "Xriginal".
  text.bstrVal[0] = L'X';
  EXPECT_EQ(Wide(_bstr_t(properties->GetValue(L"Text", kNs))), L"original");
  _variant_t bytes = ByteArray({1, 2, 3});
  properties->SetValue(L"Data", kNs, bytes);
  // The source's first byte goes from 1 to 9 after storing, and further down the returned array's
  // second byte goes from 2 to 9. The store must still read 1, 2, 3, so it shares memory with
  // neither side.
  static_cast<unsigned char*>(bytes.parray->pvData)[0] = 9;
  _variant_t out = properties->GetValue(L"Data", kNs);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(out.parray, bytes.parray);
  EXPECT_EQ(static_cast<unsigned char*>(out.parray->pvData)[0], 1);
  static_cast<unsigned char*>(out.parray->pvData)[1] = 9;
  EXPECT_TRUE(Identical(properties->GetValue(L"Data", kNs), ByteArray({1, 2, 3})));
}

TEST_F(ItemsPropertiesTest, ReplacingKeepsThePlaceAndTakesTheNewType) {
  IOrvPropertiesPtr properties = NewItem()->GetProperties();
  properties->SetValue(L"a", kNs, _variant_t(1));
  properties->SetValue(L"b", kNs, _variant_t(2));
  properties->SetValue(L"c", kNs, _variant_t(3));
  // The key "a" already exists, so the count stays 3 and "a" keeps position 0, while its type
  // changes from VT_I4 to VT_BSTR.
  properties->SetValue(L"a", kNs, _variant_t(L"one"));
  EXPECT_EQ(properties->GetCount(), 3);
  EXPECT_EQ(properties->GetValue(L"a", kNs).vt, VT_BSTR);

  std::vector<std::wstring> names;
  IEnumVARIANTPtr enumerator(properties->_NewEnum());
  ASSERT_TRUE(enumerator);
  _variant_t element;
  ULONG fetched = 0;
  while (enumerator->Next(1, &element, &fetched) == S_OK) {
    ASSERT_EQ(element.vt, VT_DISPATCH);
    IOrvPropertyPtr property(element);
    ASSERT_TRUE(property);
    names.push_back(Wide(property->GetName()));
    EXPECT_EQ(Wide(property->GetNamespace()), kNs);
    // Next writes over the VARIANT without clearing it. Without this call each round would lose a
    // reference to a property object, and the live-object check in TearDown would fail.
    element.Clear();
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b", L"c"}));
}

TEST_F(ItemsPropertiesTest, ByReferenceValuesAreDereferenced) {
  IOrvPropertiesPtr properties = NewItem()->GetProperties();
  LONG number = 42;
  VARIANT ref;
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &number;
  ASSERT_EQ(properties->raw_SetValue(_bstr_t(L"n"), _bstr_t(kNs), ref), S_OK);
  // Changed after the store: reading 42 and not 7 shows that the value was copied, not the
  // pointer, and the returned vt has lost VT_BYREF.
  number = 7;
  _variant_t value = properties->GetValue(L"n", kNs);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 42);

  _variant_t inner(L"deep");
  VARIANT variantRef;
  // A reference to a whole VARIANT is unwrapped to what it holds, so the property becomes a
  // VT_BSTR.
  variantRef.vt = VT_VARIANT | VT_BYREF;
  variantRef.pvarVal = &inner;
  ASSERT_EQ(properties->raw_SetValue(_bstr_t(L"v"), _bstr_t(kNs), variantRef), S_OK);
  EXPECT_TRUE(Identical(properties->GetValue(L"v", kNs), _variant_t(L"deep")));

  VARIANT bad;
  bad.vt = 0x0FFF;  // no such type
  // The refusal must come before anything is stored, which the HasProperty check below confirms.
  EXPECT_EQ(properties->raw_SetValue(_bstr_t(L"bad"), _bstr_t(kNs), bad), DISP_E_BADVARTYPE);
  EXPECT_NE(TakeErrorInfo().description.find(L"cannot be stored"), std::wstring::npos);
  EXPECT_EQ(properties->HasProperty(L"bad", kNs), VARIANT_FALSE);
}

TEST_F(ItemsPropertiesTest, InterfacesAreCounted) {
  Probe* probe = new Probe();  // one reference, ours
  {
    IOrvItemPtr item = NewItem();
    IOrvPropertiesPtr properties = item->GetProperties();
    properties->SetValue(L"Object", kNs, _variant_t((IUnknown*)probe));
    // Two references: ours and the stored one. The temporary _variant_t released its own at the
    // end of the previous statement.
    EXPECT_EQ(probe->References(), 2u);
    {
      _variant_t out = properties->GetValue(L"Object", kNs);
      EXPECT_EQ(out.vt, VT_UNKNOWN);
      EXPECT_EQ(probe->References(), 3u);
    }
    // Replacing the value must release the old one, which takes the count from 2 back to 1.
    properties->SetValue(L"Object", kNs, _variant_t(0));
    EXPECT_EQ(probe->References(), 1u);
    // Stored once more so that the end of the block shows the collection releasing what it still
    // holds when it is destroyed.
    properties->SetValue(L"Again", kNs, _variant_t((IUnknown*)probe));
    EXPECT_EQ(probe->References(), 2u);
  }
  EXPECT_EQ(probe->References(), 1u);  // the item let go of it
  probe->Release();
}

TEST_F(ItemsPropertiesTest, RemoveCountAndPositions) {
  IOrvPropertiesPtr properties = NewItem()->GetProperties();
  // Enough properties that the map keeps an index, then removals from the middle.
  for (int i = 0; i < 200; ++i) properties->SetValue(_bstr_t(std::to_wstring(i).c_str()), kNs, _variant_t(i));
  EXPECT_EQ(properties->GetCount(), 200);
  // Removes 0, 3, ... 198, which is 67 names and leaves 133.
  for (int i = 0; i < 200; i += 3) EXPECT_EQ(properties->RemoveValue(_bstr_t(std::to_wstring(i).c_str()), kNs), S_OK);
  // Removing a name that is already gone is a success code, so the wrapper does not throw.
  EXPECT_EQ(properties->RemoveValue(L"0", kNs), S_FALSE);
  EXPECT_EQ(properties->GetCount(), 200 - 67);
  // Looks up every name again, since removals from the middle move later entries and a stale index
  // would find the wrong one or none.
  for (int i = 0; i < 200; ++i) {
    const VARIANT_BOOL has = properties->HasProperty(_bstr_t(std::to_wstring(i).c_str()), kNs);
    EXPECT_EQ(has, i % 3 == 0 ? VARIANT_FALSE : VARIANT_TRUE) << i;
    if (i % 3) {
      EXPECT_EQ((int32_t)properties->GetValue(_bstr_t(std::to_wstring(i).c_str()), kNs), i);
    }
  }
  IOrvPropertyPtr first = properties->GetProperty(_variant_t(0));
  EXPECT_EQ(Wide(first->GetName()), L"1");
  // Positions now run from 0 to 132; the index is given as a 64-bit integer, which is accepted as
  // well.
  IOrvPropertyPtr last = properties->GetProperty(_variant_t((int64_t)(200 - 67 - 1)));
  EXPECT_EQ(Wide(last->GetName()), L"199");
  EXPECT_EQ(last->GetVarType(), VT_I4);
  EXPECT_EQ((int32_t)last->GetValue(), 199);

  IOrvProperty* none = nullptr;
  // 200 lies past the end, -1 before the start, and the text "0" is not converted to a number. The
  // result pointer stays null in all three cases.
  EXPECT_EQ(properties->raw_GetProperty(_variant_t(200), &none), DISP_E_BADINDEX);
  EXPECT_EQ(properties->raw_GetProperty(_variant_t(-1), &none), DISP_E_BADINDEX);
  EXPECT_EQ(properties->raw_GetProperty(_variant_t(L"0"), &none), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(none, nullptr);

  properties->RemoveAll();
  EXPECT_EQ(properties->GetCount(), 0);
  // The collection must be usable after RemoveAll, including whatever it uses to find names.
  properties->SetValue(L"after", kNs, _variant_t(1));
  EXPECT_EQ(properties->HasProperty(L"after", kNs), VARIANT_TRUE);
}

TEST_F(ItemsPropertiesTest, EnumeratorIsASnapshot) {
  IOrvPropertiesPtr properties = NewItem()->GetProperties();
  properties->SetValue(L"a", kNs, _variant_t(1));
  IEnumVARIANTPtr enumerator(properties->_NewEnum());
  // Both writes come after _NewEnum: the enumerator must still give the old value 1 for "a" and
  // must not show "b".
  properties->SetValue(L"a", kNs, _variant_t(2));
  properties->SetValue(L"b", kNs, _variant_t(3));

  VARIANT elements[4];
  ULONG fetched = 0;
  // Four are asked for and one exists, so the answer is S_FALSE with fetched at 1, and just
  // elements[0] may be read.
  EXPECT_EQ(enumerator->Next(4, elements, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  // The false argument hands the fetched reference to the temporary, which releases it; the smart
  // pointer takes its own.
  IOrvPropertyPtr property(_variant_t(elements[0], false));
  EXPECT_EQ((int32_t)property->GetValue(), 1);
  EXPECT_EQ(Wide(property->GetXML()), L"<property name=\"a\" namespace=\"" + std::wstring(kNs) + L"\" vt=\"3\">1</property>");
  EXPECT_EQ(property->raw_Reserved12(), E_NOTIMPL);
  EXPECT_NE(TakeErrorInfo().description.find(L"not implemented"), std::wstring::npos);
}

// Eight threads write their own properties and one shared property of one item, while reading and
// writing its text; nothing is lost and every value read is whole.
TEST_F(ItemsPropertiesTest, ConcurrentWritesFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  IOrvItemPtr item = NewItem();
  IOrvPropertiesPtr properties = item->GetProperties();
  // Holds the threads until all eight have initialised COM, so that they begin writing together
  // and really overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      // Each thread joins the multithreaded apartment, the one the fixture uses, so the captured
      // interface pointers can be called directly without marshalling.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      start.arrive_and_wait();
      // An exception that left the thread function would end the process through std::terminate,
      // so it is counted as a failure instead.
      try {
        for (int i = 0; i < kPerThread; ++i) {
          const std::wstring name = L"t" + std::to_wstring(t) + L"." + std::to_wstring(i);
          properties->SetValue(name.c_str(), kNs, _variant_t(i));
          // Thread 0 writes 64 times "a", thread 7 writes 64 times "h". The value read next may be
          // another thread's, but it must be one letter throughout.
          properties->SetValue(L"shared", kNs, Text(std::wstring(64, (wchar_t)(L'a' + t))));
          const _variant_t shared = properties->GetValue(L"shared", kNs);
          const std::wstring text = Wide(_bstr_t(shared));
          // The length is tested first, so text[0] is not touched when the text has the wrong
          // size. A mix of letters would be a torn value.
          if (text.size() != 64 || text.find_first_not_of(text[0]) != std::wstring::npos) ++failures;
          if ((int32_t)properties->GetValue(name.c_str(), kNs) != i) ++failures;
          // Runs at i = 0, 50, ... 250, writing the item out while other threads change it.
          // "shared" has been set by this thread already, so each copy must contain it.
          if (i % 50 == 0) {
            IOrvItemPtr copy;
            copy.CreateInstance(CLSID_OrvItem);
            copy->FromXML(item->GetXML());
            if (copy->GetProperties()->HasProperty(L"shared", kNs) != VARIANT_TRUE) ++failures;
            item->PutGUID(_bstr_t(std::to_wstring(t).c_str()));
          }
        }
      } catch (const _com_error&) {
        ++failures;
      }
      CoUninitialize();
    });
  }
  // Joining comes before the checks and before the captured locals go out of scope, as the threads
  // use them by reference.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 * 300 own names plus the shared one make 2401; a lost write or a duplicated key would change
  // the count.
  EXPECT_EQ(properties->GetCount(), kThreads * kPerThread + 1);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; i += 37)
      EXPECT_EQ((int32_t)properties->GetValue((L"t" + std::to_wstring(t) + L"." + std::to_wstring(i)).c_str(), kNs), i);
}

TEST_F(ItemsPropertiesTest, NullResultPointersAreRefused) {
  IOrvItemPtr item = NewItem();
  EXPECT_EQ(item->raw_GetGUID(nullptr), E_POINTER);
  EXPECT_EQ(item->raw_GetSchemaType(nullptr), E_POINTER);
  EXPECT_EQ(item->raw_GetProperties(nullptr), E_POINTER);
  EXPECT_EQ(item->raw_GetXML(nullptr), E_POINTER);
  // Taken after the last of four failing calls, so the text must name GetXML and the GUID must be
  // the item's interface.
  const ErrorText error = TakeErrorInfo();
  EXPECT_NE(error.description.find(L"GetXML"), std::wstring::npos);
  EXPECT_EQ(error.guid, __uuidof(IOrvItem));
  IOrvPropertiesPtr properties = item->GetProperties();
  EXPECT_EQ(properties->raw_GetCount(nullptr), E_POINTER);
  EXPECT_EQ(properties->raw__NewEnum(nullptr), E_POINTER);
  EXPECT_EQ(properties->raw_GetXML(nullptr), E_POINTER);
}

}  // namespace
