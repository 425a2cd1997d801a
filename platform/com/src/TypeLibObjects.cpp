// ITypeLib and ITypeInfo over a parsed library, and ITypeInfo::Invoke.
//
// A library object owns one type-info object per type; the type infos count their references on
// the library, so a type info keeps its library alive and GetTypeInfo hands out the same object
// each time. Everything below the reference counts is immutable once built, so the objects need
// no lock.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "OrvTypeLib.h"

namespace orv::typelib {
namespace {

// Answered only by our library objects: finds the model behind an ITypeLib.
ORV_DEFINE_GUID(IID_OrvTypeLibModel, "6F0B1C1E-7A43-4C55-9B1E-3D2C0A5E8F11");

// Folds the letters A to Z alone; any other character has to match exactly. b ends at its NUL, so
// with a = "Count" the text "COUNT" matches, "Cou" fails when b ends at index 3, and "Counts"
// fails at the last check because b still has an s.
bool EqualsIgnoringAZ(std::wstring_view a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size(); ++i, ++b) {
    if (*b == 0) return false;
    wchar_t x = a[i], y = *b;
    if (x >= L'A' && x <= L'Z') x = (wchar_t)(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = (wchar_t)(y - L'A' + L'a');
    if (x != y) return false;
  }
  return *b == 0;
}

// SysAllocStringLen gives an empty string a real, zero-length BSTR, so callers can take null to
// mean out of memory.
BSTR ToBstr(const std::wstring& s) { return SysAllocStringLen(s.data(), (UINT)s.size()); }

// Fills the optional outputs of GetDocumentation; there are no help files or help contexts.
HRESULT Document(const std::wstring& name, const std::wstring& doc, BSTR* pName, BSTR* pDoc, DWORD* pContext,
                 BSTR* pFile) {
  // Both strings are made before any output is written, so running out of memory leaves the
  // caller's variables untouched and nothing allocated.
  BSTR n = nullptr, d = nullptr;
  if (pName && !(n = ToBstr(name))) return E_OUTOFMEMORY;
  if (pDoc && !(d = ToBstr(doc))) {
    SysFreeString(n);
    return E_OUTOFMEMORY;
  }
  if (pName) *pName = n;
  if (pDoc) *pDoc = d;
  if (pContext) *pContext = 0;
  if (pFile) *pFile = nullptr;
  return S_OK;
}

// The type and its library bases, nearest first.
template <class F>
const Method* FindInChain(const Library& lib, const Type& type, F&& match) {
  // baseIndex is negative when the base is IUnknown or IDispatch, which have no entry in types, so
  // their own methods are not found here. The result points into the library and lives as long as
  // it does.
  for (const Type* t = &type; t; t = t->baseIndex >= 0 ? &lib.types[(size_t)t->baseIndex] : nullptr)
    for (const Method& m : t->methods)
      if (match(m)) return &m;
  return nullptr;
}

// As many parameters as the text allows a method.
constexpr size_t kMaxCallParams = 64;

// The arguments of one call and the temporaries it owns (converted or dereferenced values,
// QueryInterfaced pointers), released on every path.
class CallFrame {
 public:
  // n must not exceed kMaxCallParams; InvokeVtable checks that first. Only the first n VARIANTs
  // are set up, and the destructor visits only those.
  explicit CallFrame(size_t n) : n_(n) {
    for (size_t i = 0; i < n; ++i) {
      std::memset(&owned_[i], 0, sizeof(VARIANT));  // VT_EMPTY, and a null union
      std::memset(&values_[i], 0, sizeof(VARIANT));
      ptrs_[i] = &values_[i];
    }
  }
  ~CallFrame() {
    for (size_t i = 0; i < n_; ++i) {
      // values_ is not cleared: its entries are shallow copies of the caller's arguments or of
      // what owned_ and refs_ hold, and clearing them as well would release the same string or
      // pointer twice.
      if (owned_[i].vt != VT_EMPTY) VariantClear(&owned_[i]);
      if (refs_[i]) refs_[i]->Release();
    }
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  VARIANT& Owned(size_t i) { return owned_[i]; }
  IUnknown*& Ref(size_t i) { return refs_[i]; }
  VARIANT& Value(size_t i) { return values_[i]; }
  VARTYPE& Vt(size_t i) { return vts_[i]; }
  VARTYPE* Vts() { return vts_; }
  VARIANTARG** Ptrs() { return ptrs_; }

 private:
  size_t n_;
  VARIANT owned_[kMaxCallParams];
  VARIANT values_[kMaxCallParams];
  VARIANTARG* ptrs_[kMaxCallParams] = {};
  VARTYPE vts_[kMaxCallParams] = {};
  IUnknown* refs_[kMaxCallParams] = {};
};

class TypeLibObject;

// One type of the library as COM sees it. It has no count of its own: owner_, lib_ and type_ are
// unowned and stay valid because each reference taken on it is counted on the library object,
// which destroys it.
class TypeInfoObject final : public ITypeInfo {
 public:
  TypeInfoObject(TypeLibObject* owner, const Library& lib, UINT index)
      : owner_(owner), lib_(lib), type_(lib.types[index]), index_(index) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
      *ppv = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP GetTypeAttr(TYPEATTR** ppTypeAttr) override {
    if (!ppTypeAttr) return E_INVALIDARG;
    auto* a = new (std::nothrow) TYPEATTR;
    if (!a) return E_OUTOFMEMORY;
    std::memset(a, 0, sizeof *a);
    a->guid = type_.guid;
    a->memidConstructor = MEMBERID_NIL;
    a->memidDestructor = MEMBERID_NIL;
    a->wMajorVerNum = lib_.major;
    a->wMinorVerNum = lib_.minor;
    a->tdescAlias.vt = VT_EMPTY;
    switch (type_.kind) {
      case TypeKind::Interface:
      case TypeKind::DispInterface:
        a->typekind = type_.kind == TypeKind::Interface ? TKIND_INTERFACE : TKIND_DISPATCH;
        // cFuncs counts the methods declared by this type alone, while an interface's cbSizeVft
        // covers its bases too: two methods on top of IDispatch give cFuncs 2 and, with 8-byte
        // pointers, (7 + 2) * 8 = 72 bytes. A dispinterface's slotCount stays at 7.
        a->cFuncs = (WORD)type_.methods.size();
        a->cImplTypes = 1;
        a->cbSizeVft = (WORD)(type_.slotCount * sizeof(void*));
        a->cbSizeInstance = sizeof(void*);
        a->cbAlignment = alignof(void*);
        if (type_.dual) a->wTypeFlags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
        if (type_.oleautomation) a->wTypeFlags |= TYPEFLAG_FOLEAUTOMATION;
        if (type_.dispatchable) a->wTypeFlags |= TYPEFLAG_FDISPATCHABLE;
        break;
      case TypeKind::CoClass:
        a->typekind = TKIND_COCLASS;
        a->cImplTypes = (WORD)(!type_.defaultInterface.empty() + !type_.sourceInterface.empty());
        a->cbSizeInstance = sizeof(void*);
        a->cbAlignment = alignof(void*);
        a->wTypeFlags = TYPEFLAG_FCANCREATE;
        break;
      case TypeKind::Enum:
        a->typekind = TKIND_ENUM;
        a->cVars = (WORD)type_.values.size();
        a->cbSizeInstance = sizeof(LONG);
        a->cbAlignment = alignof(LONG);
        break;
      case TypeKind::Module:
        a->typekind = TKIND_MODULE;
        a->cVars = (WORD)type_.constants.size();
        a->cbAlignment = alignof(void*);
        break;
    }
    *ppTypeAttr = a;
    return S_OK;
  }
  STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }

  STDMETHODIMP GetTypeComp(ITypeComp** pp) override { return Unimplemented(pp); }
  STDMETHODIMP GetFuncDesc(UINT, FUNCDESC** pp) override { return Unimplemented(pp); }
  STDMETHODIMP GetVarDesc(UINT, VARDESC** pp) override { return Unimplemented(pp); }

  STDMETHODIMP GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override {
    if (!rgBstrNames || !pcNames) return E_INVALIDARG;
    *pcNames = 0;
    // A propget and a propput may share a DISPID; the one declared first is found, and its
    // parameter names are the ones returned.
    const Method* m = FindInChain(lib_, type_, [&](const Method& x) { return x.dispid == memid; });
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    UINT n = 0;
    // Index 0 is the method's name and index i the parameter i - 1, a retval included. A short
    // array is no error: with three parameters and cMaxNames 2, the method's name and the first
    // parameter's are returned.
    for (size_t i = 0; i <= m->params.size() && n < cMaxNames; ++i) {
      BSTR b = ToBstr(i == 0 ? m->name : m->params[i - 1].name);
      if (!b) {
        for (UINT k = 0; k < n; ++k) SysFreeString(rgBstrNames[k]);
        return E_OUTOFMEMORY;
      }
      rgBstrNames[n++] = b;
    }
    *pcNames = n;
    return S_OK;
  }

  STDMETHODIMP GetRefTypeOfImplType(UINT, HREFTYPE* p) override { return Unimplemented(p); }
  STDMETHODIMP GetImplTypeFlags(UINT, INT* p) override { return Unimplemented(p); }

  STDMETHODIMP GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override {
    if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
    // Preset so that each entry is defined on the failure paths below, and so that a parameter
    // name that was not found can be told from one that was.
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
    if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
    // The parser lets names differ by case alone, but this lookup does not tell them apart, so of
    // Item and ITEM the first one in the chain wins.
    const Method* m = FindInChain(lib_, type_, [&](const Method& x) { return EqualsIgnoringAZ(x.name, rgszNames[0]); });
    if (!m) return DISP_E_UNKNOWNNAME;
    pMemId[0] = m->dispid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < cNames; ++i) {
      for (size_t p = 0; rgszNames[i] && p < m->params.size(); ++p)
        if (EqualsIgnoringAZ(m->params[p].name, rgszNames[i])) {
          // A parameter's ID is its zero-based position in the declaration. The search goes on
          // after a missing name, so the caller sees which entries stayed DISPID_UNKNOWN.
          pMemId[i] = (MEMBERID)p;
          break;
        }
      if (pMemId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }

  STDMETHODIMP Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override {
    if (memid == MEMBERID_NIL)
      return Document(type_.name, type_.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    const Method* m = FindInChain(lib_, type_, [&](const Method& x) { return x.dispid == memid; });
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    return Document(m->name, m->help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
  }

  STDMETHODIMP GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pDll, BSTR* pName, WORD* pOrdinal) override {
    if (pDll) *pDll = nullptr;
    if (pName) *pName = nullptr;
    if (pOrdinal) *pOrdinal = 0;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetRefTypeInfo(HREFTYPE, ITypeInfo** pp) override { return Unimplemented(pp); }
  STDMETHODIMP AddressOfMember(MEMBERID, INVOKEKIND, PVOID* pp) override { return Unimplemented(pp); }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID, PVOID* pp) override { return Unimplemented(pp); }
  STDMETHODIMP GetMops(MEMBERID, BSTR* p) override { return Unimplemented(p); }

  STDMETHODIMP GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;

  STDMETHODIMP_(void) ReleaseFuncDesc(FUNCDESC*) override {}
  STDMETHODIMP_(void) ReleaseVarDesc(VARDESC*) override {}

 private:
  template <class P>
  static HRESULT Unimplemented(P* p) {
    if (p) *p = P{};
    return E_NOTIMPL;
  }

  HRESULT InvokeVtable(PVOID pvInstance, const Method& m, DISPPARAMS* dp, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                       UINT* puArgErr);

  TypeLibObject* owner_;
  const Library& lib_;
  const Type& type_;
  UINT index_;
};

// Owns one type info per entry of the model's types, in the same order, so an index means the same
// type in both. The single count in refs_ covers the library and its type infos together.
class TypeLibObject final : public ITypeLib {
 public:
  explicit TypeLibObject(std::shared_ptr<const Library> model) : model_(std::move(model)) {
    infos_.reserve(model_->types.size());
    for (UINT i = 0; i < (UINT)model_->types.size(); ++i)
      infos_.push_back(std::make_unique<TypeInfoObject>(this, *model_, i));
  }

  const Library& Model() const { return *model_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Answering the private IID with the ITypeLib pointer is what lets ModelOf recognise this
    // class; the cast there relies on it.
    if (riid == IID_IUnknown || riid == IID_ITypeLib || riid == IID_OrvTypeLibModel) {
      *ppv = static_cast<ITypeLib*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  STDMETHODIMP_(UINT) GetTypeInfoCount() override { return (UINT)infos_.size(); }

  STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = infos_[index].get();
    // Counts for the type info being handed out: its Release comes back to this same counter.
    AddRef();
    return S_OK;
  }

  STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (!pTKind) return E_INVALIDARG;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    // Indexed by the value of TypeKind, so the order must follow that enum's; a kind added there
    // needs an entry here.
    static const TYPEKIND kKinds[] = {TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS, TKIND_ENUM, TKIND_MODULE};
    *pTKind = kKinds[(int)model_->types[index].kind];
    return S_OK;
  }

  STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (!ppTinfo) return E_INVALIDARG;
    *ppTinfo = nullptr;
    const Type* t = model_->FindGuid(guid);
    if (!t) return TYPE_E_ELEMENTNOTFOUND;
    return GetTypeInfo((UINT)(t - model_->types.data()), ppTinfo);
  }

  STDMETHODIMP GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (!ppTLibAttr) return E_INVALIDARG;
    auto* a = new (std::nothrow) TLIBATTR;
    if (!a) return E_OUTOFMEMORY;
    std::memset(a, 0, sizeof *a);
    a->guid = model_->libid;
    a->lcid = 0;
    a->syskind = SYS_WIN32;
    a->wMajorVerNum = model_->major;
    a->wMinorVerNum = model_->minor;
    *ppTLibAttr = a;
    return S_OK;
  }
  STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

  STDMETHODIMP GetTypeComp(ITypeComp** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  STDMETHODIMP GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override {
    if (index == -1)
      return Document(model_->name, model_->help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    if (index < 0 || (size_t)index >= model_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Type& t = model_->types[(size_t)index];
    return Document(t.name, t.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
  }

  STDMETHODIMP IsName(LPOLESTR, ULONG, BOOL* pfName) override {
    if (pfName) *pfName = FALSE;
    return E_NOTIMPL;
  }
  STDMETHODIMP FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT* pcFound) override {
    if (pcFound) *pcFound = 0;
    return E_NOTIMPL;
  }

 private:
  ~TypeLibObject() = default;

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<const Library> model_;
  std::vector<std::unique_ptr<TypeInfoObject>> infos_;
};

ULONG TypeInfoObject::AddRef() { return owner_->AddRef(); }
ULONG TypeInfoObject::Release() { return owner_->Release(); }

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (!ppTLib) return E_INVALIDARG;
  owner_->AddRef();
  *ppTLib = owner_;
  if (pIndex) *pIndex = index_;
  return S_OK;
}

HRESULT TypeInfoObject::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* dp, VARIANT* pVarResult,
                               EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  // pvInstance has to be a pointer to the very interface this type info describes, since its
  // vtable is called directly and nothing queries it.
  if (!pvInstance || !dp) return E_INVALIDARG;
  if (dp->cArgs > 0 && !dp->rgvarg) return E_INVALIDARG;
  if (dp->cNamedArgs > dp->cArgs || (dp->cNamedArgs > 0 && !dp->rgdispidNamedArgs)) return E_INVALIDARG;
  // A dispinterface has no vtable to call through; its implementation answers IDispatch::Invoke
  // itself (handing it back to IDispatch::Invoke would loop when that delegates here).
  if (type_.kind == TypeKind::DispInterface) return E_NOTIMPL;
  if (type_.kind != TypeKind::Interface) return DISP_E_MEMBERNOTFOUND;

  // DISPATCH_PROPERTYPUT wins when it is combined with other flags, and DISPATCH_PROPERTYPUTREF
  // alone is refused. DISPATCH_METHOD and DISPATCH_PROPERTYGET are interchangeable: either one
  // finds a plain method or a propget.
  bool put = (wFlags & DISPATCH_PROPERTYPUT) != 0;
  if (!put && !(wFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  const Method* m = FindInChain(lib_, type_, [&](const Method& x) {
    return x.dispid == memid && (put ? x.kind == MethodKind::PropPut : x.kind != MethodKind::PropPut);
  });
  if (!m) return DISP_E_MEMBERNOTFOUND;
  // The one named argument accepted is the new value of a property put. It sits at rgvarg[0],
  // which the reversed order makes the last argument, so InvokeVtable needs no special handling
  // for it.
  if (dp->cNamedArgs > 0 && (!put || dp->cNamedArgs != 1 || dp->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))
    return DISP_E_NONAMEDARGS;
  return InvokeVtable(pvInstance, *m, dp, pVarResult, pExcepInfo, puArgErr);
}

// Builds the argument list of `m` from the reversed rgvarg, calls the vtable slot, and turns the
// method's HRESULT and [retval] into Invoke's answer.
HRESULT TypeInfoObject::InvokeVtable(PVOID pvInstance, const Method& m, DISPPARAMS* dp, VARIANT* pVarResult,
                                     EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  const size_t n = m.params.size();
  const bool hasRetval = n > 0 && m.params.back().IsRetval();
  const size_t declared = hasRetval ? n - 1 : n;
  // Ends as one past the last non-optional parameter. With an input, an optional input and a
  // retval, declared is 2 and required is 1, so one or two arguments are accepted; the retval is
  // not counted as an argument.
  size_t required = 0;
  for (size_t i = 0; i < declared; ++i)
    if (!m.params[i].IsOptional()) required = i + 1;
  const UINT cArgs = dp->cArgs;
  if (cArgs > declared || cArgs < required) return DISP_E_BADPARAMCOUNT;
  if (n > kMaxCallParams) return E_INVALIDARG;

  CallFrame frame(n);
  VARIANT ret;
  std::memset(&ret, 0, sizeof ret);  // a retval the method leaves alone stays null

  // puArgErr gets an index into rgvarg, which is reversed: with three arguments, a mismatch in the
  // first parameter (i = 0) is reported as 2.
  auto argError = [&](size_t i, HRESULT hr) {
    if (puArgErr) *puArgErr = (UINT)(cArgs - 1 - i);
    return hr;
  };

  for (size_t i = 0; i < n; ++i) {
    const Param& p = m.params[i];
    VARIANT& v = frame.Value(i);  // all zero
    VARTYPE& vt = frame.Vt(i);
    const VARTYPE want = p.type.Vt();
    if (p.IsRetval()) {
      // The method writes straight into ret: a VARIANT retval gets the whole structure, any other
      // type the address of its value union. For those other types ret.vt is filled in after the
      // call, since the method writes the value alone.
      vt = (VARTYPE)(VT_BYREF | want);
      v.vt = vt;
      v.byref = want == VT_VARIANT ? (void*)&ret : (void*)&ret.llVal;
      continue;
    }
    if (i >= cArgs) {  // a missing trailing optional argument
      // The parser allows optional on VARIANT inputs alone, so the gap can be filled with a
      // VARIANT marked as missing.
      vt = VT_VARIANT;
      v = OrvMakeMissingVariant();
      continue;
    }
    const VARIANT& arg = dp->rgvarg[cArgs - 1 - i];
    if (p.IsOut()) {
      // The caller's own storage, passed through as a pointer of exactly the declared type.
      const VARTYPE got = arg.vt;
      // Nothing is converted here, because the method writes through the pointer: a LONG output
      // needs VT_BYREF | VT_I4, and even VT_BYREF | VT_INT is refused. For a named interface, a
      // VT_DISPATCH pointer is let through too.
      bool ok = got == (VT_BYREF | want) ||
                (p.type.base == BaseType::Interface && got == (VT_BYREF | VT_DISPATCH));
      if (!ok || !arg.byref) return argError(i, DISP_E_TYPEMISMATCH);
      vt = (VARTYPE)(VT_BYREF | want);
      v.vt = vt;
      v.byref = arg.byref;
      continue;
    }
    const VARIANT* cur = &arg;
    if (arg.vt & VT_BYREF) {
      if (FAILED(VariantCopyInd(&frame.Owned(i), &arg))) return argError(i, DISP_E_TYPEMISMATCH);
      cur = &frame.Owned(i);
    }
    switch (p.type.base) {
      case BaseType::Variant:
        vt = VT_VARIANT;
        v = *cur;  // by value; the caller (or the frame) keeps ownership
        break;
      case BaseType::Unknown:
      case BaseType::Dispatch:
      case BaseType::Interface: {
        if (cur->vt != VT_UNKNOWN && cur->vt != VT_DISPATCH) return argError(i, DISP_E_TYPEMISMATCH);
        vt = VT_UNKNOWN;
        v.vt = VT_UNKNOWN;
        if (cur->punkVal) {
          // The method must get a pointer to exactly the declared interface, as the caller's
          // pointer may lead to another vtable. The frame holds the reference until the call is
          // over. A null pointer skips this and is passed as null.
          IUnknown*& ref = frame.Ref(i);
          if (FAILED(cur->punkVal->QueryInterface(p.type.iid, (void**)&ref)) || !ref) {
            // Cleared so that the frame does not release whatever a failed QueryInterface left
            // there.
            ref = nullptr;
            return argError(i, DISP_E_TYPEMISMATCH);
          }
          v.punkVal = ref;
        }
        break;
      }
      default: {
        vt = want;
        if (cur->vt == want) {
          v = *cur;
          break;
        }
        VARIANT& owned = frame.Owned(i);
        // cur may be this same owned entry when the argument came by reference; VariantChangeType
        // allows converting in place. v is then a shallow copy, and owned keeps what has to be
        // freed.
        HRESULT hr = VariantChangeType(&owned, cur, 0, want);
        if (FAILED(hr)) return argError(i, hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH);
        v = owned;
        break;
      }
    }
  }

  // Error info left from before the call must not be taken for this call's.
  SetErrorInfo(0, nullptr);
  VARIANT hrv;
  VariantInit(&hrv);
  // Two results come back: hr tells whether the call could be made, hrv what the method answered.
  // The slot becomes a byte offset: slot 7, the first after IDispatch, is 56 with 8-byte pointers.
  HRESULT hr = DispCallFunc(pvInstance, (ULONG_PTR)m.slot * sizeof(void*), CC_STDCALL, VT_HRESULT, (UINT)n,
                            frame.Vts(), frame.Ptrs(), &hrv);
  if (FAILED(hr)) return hr;
  const HRESULT callHr = hrv.scode;
  if (FAILED(callHr)) {
    if (pExcepInfo) {
      std::memset(pExcepInfo, 0, sizeof *pExcepInfo);
      pExcepInfo->scode = callHr;
      IErrorInfo* info = nullptr;
      // GetErrorInfo answers S_FALSE when the method set no error object; then scode alone is
      // filled. The strings fetched here become the caller's to free.
      if (GetErrorInfo(0, &info) == S_OK && info) {
        info->GetSource(&pExcepInfo->bstrSource);
        info->GetDescription(&pExcepInfo->bstrDescription);
        info->GetHelpFile(&pExcepInfo->bstrHelpFile);
        info->GetHelpContext(&pExcepInfo->dwHelpContext);
        info->Release();
      }
    }
    return DISP_E_EXCEPTION;
  }

  if (hasRetval) {
    const Param& r = m.params.back();
    // A VARIANT retval already carries the tag the method gave it; any other type gets its tag
    // here.
    if (r.type.base != BaseType::Variant) ret.vt = r.type.Vt();
    if (r.type.base == BaseType::Interface && ret.punkVal) {
      // An interface that derives from IDispatch travels as VT_DISPATCH, like the pointer it is.
      const Type* local = lib_.Find(r.type.interfaceName);
      if (local && local->dispatchable) {
        ret.vt = VT_DISPATCH;
      } else if (!local) {
        // The interface is not in this text, so the model cannot tell whether it derives from
        // IDispatch and the object is asked. The reference the method returned is released only
        // once the new one is held.
        IDispatch* disp = nullptr;
        if (SUCCEEDED(ret.punkVal->QueryInterface(IID_IDispatch, (void**)&disp)) && disp) {
          ret.punkVal->Release();
          ret.vt = VT_DISPATCH;
          ret.pdispVal = disp;
        }
      }
    }
    // The result moves to the caller, who must clear it; what pVarResult held before is
    // overwritten, not released. With nowhere to put the result, it is released here.
    if (pVarResult) {
      *pVarResult = ret;
    } else {
      VariantClear(&ret);
    }
  } else if (pVarResult) {
    VariantInit(pVarResult);
  }
  return S_OK;
}

}  // namespace

HRESULT CreateTypeLib(std::shared_ptr<const Library> library, ITypeLib** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!library) return E_INVALIDARG;
  try {
    *out = new TypeLibObject(std::move(library));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

const Library* ModelOf(ITypeLib* lib) {
  if (!lib) return nullptr;
  void* p = nullptr;
  if (FAILED(lib->QueryInterface(IID_OrvTypeLibModel, &p)) || !p) return nullptr;
  // The casts undo the one in QueryInterface and hold because the private IID is answered by this
  // class alone.
  auto* object = static_cast<TypeLibObject*>(static_cast<ITypeLib*>(p));
  // The reference is dropped at once, so the model returned is borrowed: it stays valid while the
  // caller keeps its own reference to lib.
  object->Release();
  return &object->Model();
}

}  // namespace orv::typelib

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
  if (!ptinfo) return E_INVALIDARG;
  return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
  if (!ptinfo) return E_INVALIDARG;
  return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
