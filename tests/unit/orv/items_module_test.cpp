// The item library as a module: registration, the header kept in step with the type library,
// IDispatch by DISPID and by name, ISupportErrorInfo, and the module unloadable once its objects
// are gone.

#include <algorithm>

#include <gtest/gtest.h>

#include "OrvTypeLib.h"
#include "OrvWinRegistry.h"
#include "items_support.h"
#include "test/OrvTypeLibTest.h"

using namespace items_test;

namespace {

using orv::typelib::MethodKind;

// 39 is the exact length: 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the
// terminating zero.
std::wstring Guid(REFGUID g) {
  wchar_t text[39];
  StringFromGUID2(g, text, 39);
  return text;
}

// Reads the default value when no name is given. A missing key, another value type or a text too
// long for the buffer all give "<missing>", which makes a failed comparison readable.
std::wstring ReadSz(const std::wstring& key, const wchar_t* name = L"") {
  wchar_t buf[1024];
  // In bytes, not characters, as the registry functions expect.
  DWORD size = sizeof(buf);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return L"<missing>";
  return buf;
}

// Builds the name and the method pointer from one token: Item gives L"Item" and &Itf::raw_Item. A
// table row therefore cannot pair a name with another method; only the DISPID is written by hand.
#define RAW_METHOD(Itf, Name, dispid) OrvTlbDescribe(L"" #Name, MethodKind::Method, (DISPID)(dispid), &Itf::raw_##Name)

class ItemsModuleTest : public ItemsTest {};

TEST_F(ItemsModuleTest, RegistrationWritesBothClassesAndTheTypeLibrary) {
  for (const auto& [clsid, progId] : {std::pair{CLSID_OrvItem, L"OrvItemsLib.OrvItem"}, std::pair{CLSID_OrvEnum, L"OrvItemsLib.OrvEnum"}}) {
    SCOPED_TRACE(progId);
    const std::wstring key = L"CLSID\\" + Guid(clsid);
    EXPECT_EQ(ReadSz(key + L"\\InprocServer32"), orvtest::ToWin(ModulePath()));
    EXPECT_EQ(ReadSz(key + L"\\InprocServer32", L"ThreadingModel"), L"Free");
    // The class key names the versioned ProgID, while CLSIDFromProgID below is asked for the one
    // without a suffix, so both forms have to be registered.
    EXPECT_EQ(ReadSz(key + L"\\ProgID"), std::wstring(progId) + L".1");
    EXPECT_EQ(ReadSz(key + L"\\TypeLib"), Guid(LIBID_OrvItemsLib));
    CLSID byProgId{};
    EXPECT_EQ(CLSIDFromProgID(progId, &byProgId), S_OK);
    EXPECT_TRUE(byProgId == clsid);
  }
  EXPECT_NE(ReadSz(L"TypeLib\\" + Guid(LIBID_OrvItemsLib) + L"\\1.0"), L"<missing>");
  EXPECT_EQ(ReadSz(L"Interface\\" + Guid(__uuidof(IOrvEnum))), L"IOrvEnum");
  EXPECT_TRUE(__uuidof(OrvItemsLib::OrvItem) == CLSID_OrvItem);

  // Has to come last, since all the checks above read what registration wrote. Creating an object
  // afterwards shows that the class entry is really gone.
  ASSERT_EQ(OrvUnregisterModule(orv::Utf8ToWide(ModulePath()).c_str()), S_OK);
  IUnknown* gone = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_OrvItem, nullptr, CLSCTX_ALL, IID_IUnknown, (void**)&gone), REGDB_E_CLASSNOTREG);
}

TEST_F(ItemsModuleTest, HeaderAndTypeLibraryAgree) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(orv::Utf8ToWide(ModulePath()).c_str(), &lib), S_OK);
  const orv::typelib::Library* model = orv::typelib::ModelOf(lib);
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->libid == LIBID_OrvItemsLib);

  EXPECT_EQ(OrvTlbCheckInterface<IOrvXmlObject>(*model, L"IOrvXmlObject",
                                                {RAW_METHOD(IOrvXmlObject, ToXML, 1), RAW_METHOD(IOrvXmlObject, GetXML, 2),
                                                 RAW_METHOD(IOrvXmlObject, FromXML, 3)}),
            L"");
  // IOrvProperty builds directly on IDispatch: its DISPIDs start at 1 and it has a GetXML of its
  // own, not the one from IOrvXmlObject.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvProperty>(
                *model, L"IOrvProperty",
                {RAW_METHOD(IOrvProperty, GetXML, 1), RAW_METHOD(IOrvProperty, GetVarType, 2),
                 RAW_METHOD(IOrvProperty, Reserved9, 3), RAW_METHOD(IOrvProperty, GetName, 4),
                 RAW_METHOD(IOrvProperty, GetValue, 5), RAW_METHOD(IOrvProperty, Reserved12, 6),
                 RAW_METHOD(IOrvProperty, Reserved13, 7), RAW_METHOD(IOrvProperty, Reserved14, 8),
                 RAW_METHOD(IOrvProperty, Reserved15, 9), RAW_METHOD(IOrvProperty, GetNamespace, 10)}),
            L"");
  // Numbering starts at 4 because 1 to 3 belong to the inherited IOrvXmlObject methods. _NewEnum
  // takes the standard DISPID_NEWENUM, which leaves 6 unused.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvProperties>(
                *model, L"IOrvProperties",
                {RAW_METHOD(IOrvProperties, GetValue, 4), RAW_METHOD(IOrvProperties, SetValue, 5),
                 RAW_METHOD(IOrvProperties, _NewEnum, DISPID_NEWENUM), RAW_METHOD(IOrvProperties, GetCount, 7),
                 RAW_METHOD(IOrvProperties, RemoveValue, 8), RAW_METHOD(IOrvProperties, RemoveAll, 9),
                 RAW_METHOD(IOrvProperties, GetProperty, 10), RAW_METHOD(IOrvProperties, HasProperty, 11)}),
            L"");
  EXPECT_EQ(OrvTlbCheckInterface<IOrvItem>(
                *model, L"IOrvItem",
                {RAW_METHOD(IOrvItem, GetGUID, 4), RAW_METHOD(IOrvItem, PutGUID, 5), RAW_METHOD(IOrvItem, GetSchemaType, 6),
                 RAW_METHOD(IOrvItem, PutSchemaType, 7), RAW_METHOD(IOrvItem, GetProperties, 8)}),
            L"");
  // Item has DISPID_VALUE, so it is the default member, and _NewEnum has the number that For Each
  // asks for. They stand in the places of 4 and 5, so the plain numbers begin at 6.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvEnum>(
                *model, L"IOrvEnum",
                {RAW_METHOD(IOrvEnum, Item, DISPID_VALUE), RAW_METHOD(IOrvEnum, _NewEnum, DISPID_NEWENUM),
                 RAW_METHOD(IOrvEnum, Remove, 6), RAW_METHOD(IOrvEnum, Clear, 7), RAW_METHOD(IOrvEnum, Add, 8),
                 RAW_METHOD(IOrvEnum, Reserved15, 9), RAW_METHOD(IOrvEnum, GetCount, 10),
                 RAW_METHOD(IOrvEnum, Reserved17, 11), RAW_METHOD(IOrvEnum, Append, 12),
                 RAW_METHOD(IOrvEnum, Reserved19, 13), RAW_METHOD(IOrvEnum, Reserved20, 14),
                 RAW_METHOD(IOrvEnum, Filter, 15)}),
            L"");

  // The slots the component calls by number.
  EXPECT_EQ(OrvVtableSlot(&IOrvXmlObject::raw_ToXML), 7);
  // Slots count from 0: IUnknown takes 3 and IDispatch 4, so ToXML is 7 and the first method after
  // IOrvXmlObject is 10. GetProperties is the fifth of its interface, hence 14; Filter is the
  // twelfth, hence 21. Inserting or moving a method shifts these numbers and breaks callers that
  // use them.
  EXPECT_EQ(OrvVtableSlot(&IOrvItem::raw_GetProperties), 14);
  EXPECT_EQ(OrvVtableSlot(&IOrvProperties::raw_HasProperty), 17);
  EXPECT_EQ(OrvVtableSlot(&IOrvProperty::raw_GetNamespace), 16);
  EXPECT_EQ(OrvVtableSlot(&IOrvEnum::raw_Filter), 21);

  const orv::typelib::Type* item = model->Find(L"OrvItem");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->guid == CLSID_OrvItem);
  EXPECT_EQ(item->defaultInterface, L"IOrvItem");
  const orv::typelib::Type* enumeration = model->Find(L"OrvEnum");
  ASSERT_NE(enumeration, nullptr);
  EXPECT_TRUE(enumeration->guid == CLSID_OrvEnum);
  // model and the types found in it are bare pointers obtained through lib, so lib is released
  // only after their last use.
  lib->Release();
}

TEST_F(ItemsModuleTest, DispatchByNameAndByDispid) {
  IOrvItemPtr item = NewItem();
  IDispatchPtr dispatch(item);
  ASSERT_TRUE(dispatch);

  // Calls a method the way a script does: the name is resolved to a DISPID, then invoked. It
  // checks both steps for S_OK, so it suits only calls that should succeed.
  auto call = [&](IDispatch* target, const wchar_t* name, std::vector<_variant_t> args, WORD flags = DISPATCH_METHOD) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_EQ(target->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << name;
    // DISPPARAMS holds the arguments last to first: for SetValue, element 0 is the number and
    // element 2 the name. args is a copy, so reversing it does not touch the caller's list.
    std::reverse(args.begin(), args.end());
    DISPPARAMS params{args.data(), nullptr, (UINT)args.size(), 0};
    _variant_t result;
    EXCEPINFO info{};
    UINT argErr = 0;
    const HRESULT hr = target->Invoke(id, IID_NULL, 0, flags, &params, &result, &info, &argErr);
    // The strings in EXCEPINFO belong to the caller. SysFreeString accepts null, so this needs no
    // check after a successful call.
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    EXPECT_EQ(hr, S_OK) << name;
    return result;
  };

  call(dispatch, L"PutGUID", {_variant_t(L"{Dispatched}")});
  EXPECT_EQ(Wide(item->GetGUID()), L"{Dispatched}");
  EXPECT_EQ(Wide(_bstr_t(call(dispatch, L"getguid", {}))), L"{Dispatched}");  // names ignore case

  _variant_t properties = call(dispatch, L"GetProperties", {});
  IDispatchPtr propertiesDispatch(properties);
  ASSERT_TRUE(propertiesDispatch);
  call(propertiesDispatch, L"SetValue", {_variant_t(L"Width"), _variant_t(ORV_NS_THUMBNAIL), _variant_t(256u, VT_UINT)});
  _variant_t has = call(propertiesDispatch, L"HasProperty", {_variant_t(L"Width"), _variant_t(ORV_NS_THUMBNAIL)});
  EXPECT_EQ(has.vt, VT_BOOL);
  EXPECT_EQ(has.boolVal, VARIANT_TRUE);
  _variant_t width = item->GetProperties()->GetValue(L"Width", ORV_NS_THUMBNAIL);
  // Had the value passed through a conversion on its way, it might have come back as VT_I4.
  EXPECT_EQ(width.vt, VT_UINT);  // the VARIANT argument arrives as it was given

  IOrvEnumPtr enumeration = NewEnum();
  IDispatchPtr enumDispatch(enumeration);
  call(enumDispatch, L"Add", {_variant_t((IDispatch*)item.GetInterfacePtr())});  // the index omitted
  EXPECT_EQ(enumeration->GetCount(), 1);
  // Item is the default member.
  DISPPARAMS params{};
  _variant_t index(0);
  // Points at the variable itself, so assigning a new index below changes the argument of the
  // second call without rebuilding params.
  params.rgvarg = &index;
  params.cArgs = 1;
  _variant_t element;
  // Both flags together are what script engines send when the syntax does not tell a method from a
  // property read.
  ASSERT_EQ(enumDispatch->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &element,
                                 nullptr, nullptr),
            S_OK);
  EXPECT_TRUE(IUnknownPtr(element) == item);

  // A failure comes back as DISP_E_EXCEPTION carrying the library's HRESULT and description.
  index = _variant_t(7);
  EXCEPINFO info{};
  ASSERT_EQ(enumDispatch->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, &element, &info, nullptr),
            DISP_E_EXCEPTION);
  // Invoke's own result only says that an exception occurred; the HRESULT of the failed method
  // travels in scode.
  EXPECT_EQ(info.scode, DISP_E_BADINDEX);
  ASSERT_NE(info.bstrDescription, nullptr);
  EXPECT_NE(std::wstring(info.bstrDescription).find(L"out of range"), std::wstring::npos);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
}

TEST_F(ItemsModuleTest, EveryObjectSupportsErrorInfoForItsInterfaces) {
  IOrvItemPtr item = NewItem();
  IOrvEnumPtr enumeration = NewEnum();
  IOrvPropertiesPtr properties = item->GetProperties();
  // Without a stored property there would be nothing at index 0 for GetProperty to return.
  properties->SetValue(L"a", L"", _variant_t(1));
  IOrvPropertyPtr property = properties->GetProperty(_variant_t(0));
  // object is a borrowed pointer: the smart pointers above hold the references and must outlive
  // the rows.
  struct Row {
    IUnknown* object;
    std::vector<GUID> supported;
  };
  const Row rows[] = {{item, {__uuidof(IOrvItem), __uuidof(IOrvXmlObject)}},
                      {enumeration, {__uuidof(IOrvEnum), __uuidof(IOrvXmlObject)}},
                      {properties, {__uuidof(IOrvProperties), __uuidof(IOrvXmlObject)}},
                      {property, {__uuidof(IOrvProperty)}}};
  for (const Row& row : rows) {
    ISupportErrorInfoPtr support(row.object);
    ASSERT_TRUE(support);
    for (const GUID& iid : row.supported) EXPECT_EQ(support->InterfaceSupportsErrorInfo(iid), S_OK);
    // S_FALSE is the regular "no" of this method, so an interface the object does not have is not
    // reported as an error.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IClassFactory)), S_FALSE);
  }
  // Objects of the library answer only their own interfaces.
  EXPECT_FALSE(IOrvEnumPtr(item));
  // The smart pointer's constructor turns E_NOINTERFACE into a null pointer without throwing, so a
  // refused interface can be tested as false.
  EXPECT_FALSE(IOrvItemPtr(enumeration));
  EXPECT_FALSE(IOrvItemPtr(properties));
}

TEST_F(ItemsModuleTest, ModuleCanUnloadOnceItsObjectsAreGone) {
  {
    IOrvItemPtr item = NewItem();
    IOrvEnumPtr enumeration = NewEnum();
    enumeration->Add(_variant_t((IDispatch*)item.GetInterfacePtr()));
    // vt 13 is VT_UNKNOWN, so the property's value is an object of its own. This brings nested
    // items created by the parser into the count too.
    enumeration->FromXML(L"<enum><item guid=\"x\"><property name=\"p\" namespace=\"\" vt=\"13\"><item/></property></item></enum>");
    // Held until the end of the block, so an enumerator that failed to give back its hold on the
    // module would show up below.
    IUnknownPtr enumerator = item->GetProperties()->_NewEnum();
    // Makes COM ask the loaded modules through DllCanUnloadNow; the counters then show the last
    // answer. With live objects it must be S_FALSE.
    CoFreeUnusedLibraries();
    EXPECT_EQ(OrvComTestClassCounters(CLSID_OrvItem).lastCanUnloadNow, S_FALSE);
    EXPECT_GT(OrvAtlTestModuleLiveObjects(ModulePath(), "COrvItem"), 0);
  }
  // The block has released all its objects, so the same question must now be answered with S_OK.
  // One forgotten reference would keep the module loaded.
  CoFreeUnusedLibraries();
  EXPECT_EQ(OrvComTestClassCounters(CLSID_OrvItem).lastCanUnloadNow, S_OK);
}

TEST_F(ItemsModuleTest, ClassesAreNotAggregatable) {
  IOrvItemPtr outer = NewItem();  // any object as the outer one
  IUnknown* inner = nullptr;
  // COM requires IID_IUnknown when an outer object is given. Asking for it makes sure that the
  // refusal is about aggregation and not about the interface.
  EXPECT_EQ(CoCreateInstance(CLSID_OrvItem, outer, CLSCTX_ALL, IID_IUnknown, (void**)&inner), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(CLSID_OrvEnum, outer, CLSCTX_ALL, IID_IUnknown, (void**)&inner), CLASS_E_NOAGGREGATION);
}

}  // namespace
