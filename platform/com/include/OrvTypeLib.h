// Type libraries: ITypeLib/ITypeInfo, loading (TYPELIB 1 of a module) and registration,
// DispCallFunc, and the C++ model of a parsed library (namespace orv::typelib) for tests and tools.
//
// A library is our own line-based text (its grammar is described at the top of TypeLibParse.cpp).
// What ITypeInfo answers, in short:
//  - GetTypeAttr: an `interface` is TKIND_INTERFACE (a `dual` one also carries TYPEFLAG_FDUAL,
//    TYPEFLAG_FOLEAUTOMATION and TYPEFLAG_FDISPATCHABLE), a `dispinterface` TKIND_DISPATCH, then
//    TKIND_COCLASS (TYPEFLAG_FCANCREATE), TKIND_ENUM and TKIND_MODULE. cFuncs counts the type's own
//    methods, cVars its enum values or constants, cbSizeVft is the vtable size in bytes.
//  - GetIDsOfNames and Invoke see the type's own methods and those of its base interfaces.
//    Invoke calls through the vtable, so it serves interfaces; on a dispinterface (no vtable of
//    its own) it gives E_NOTIMPL, since its implementation answers IDispatch::Invoke itself.
//  - Invoke's conversions: a value that does not convert gives DISP_E_TYPEMISMATCH, one out of
//    range DISP_E_OVERFLOW, both with *puArgErr. An `out` parameter takes a VT_BYREF argument of
//    exactly its type. An interface [retval] comes back as VT_DISPATCH when it derives from
//    IDispatch (for an interface of another library: when the object answers IDispatch), else
//    VT_UNKNOWN.
//  - GetDocumentation answers MEMBERID_NIL (the type) and the DISPID of a method; no help files.
//  - GetTypeComp, GetFuncDesc, GetVarDesc, GetRefTypeOfImplType, GetImplTypeFlags, GetDllEntry,
//    GetRefTypeInfo, AddressOfMember, CreateInstance and GetMops give E_NOTIMPL, as do
//    ITypeLib::GetTypeComp, IsName and FindName.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvCom.h"

typedef DWORD HREFTYPE;
#define MEMBERID_NIL DISPID_UNKNOWN

enum TYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
  TKIND_MAX = 8
};

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

enum REGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };

enum CALLCONV {
  CC_FASTCALL = 0,
  CC_CDECL = 1,
  CC_MSCPASCAL = 2,
  CC_PASCAL = 2,
  CC_MACPASCAL = 3,
  CC_STDCALL = 4,
  CC_FPFASTCALL = 5,
  CC_SYSCALL = 6,
  CC_MPWCDECL = 7,
  CC_MPWPASCAL = 8,
  CC_MAX = 9
};

enum INVOKEKIND {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8
};

enum TYPEFLAGS {
  TYPEFLAG_FAPPOBJECT = 0x1,
  TYPEFLAG_FCANCREATE = 0x2,
  TYPEFLAG_FLICENSED = 0x4,
  TYPEFLAG_FPREDECLID = 0x8,
  TYPEFLAG_FHIDDEN = 0x10,
  TYPEFLAG_FCONTROL = 0x20,
  TYPEFLAG_FDUAL = 0x40,
  TYPEFLAG_FNONEXTENSIBLE = 0x80,
  TYPEFLAG_FOLEAUTOMATION = 0x100,
  TYPEFLAG_FRESTRICTED = 0x200,
  TYPEFLAG_FAGGREGATABLE = 0x400,
  TYPEFLAG_FREPLACEABLE = 0x800,
  TYPEFLAG_FDISPATCHABLE = 0x1000,
  TYPEFLAG_FREVERSEBIND = 0x2000,
  TYPEFLAG_FPROXY = 0x4000
};

enum LIBFLAGS { LIBFLAG_FRESTRICTED = 0x1, LIBFLAG_FCONTROL = 0x2, LIBFLAG_FHIDDEN = 0x4, LIBFLAG_FHASDISKIMAGE = 0x8 };

struct tagARRAYDESC;
typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;
    struct tagARRAYDESC* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagIDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
} IDLDESC;

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
} TYPEATTR, *LPTYPEATTR;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR, *LPTLIBATTR;

// Described only through the slots that give E_NOTIMPL.
typedef struct tagFUNCDESC FUNCDESC;
typedef struct tagVARDESC VARDESC;
struct ITypeComp;

interface ITypeInfo : public IUnknown {
  STDMETHOD(GetTypeAttr)(TYPEATTR** ppTypeAttr) = 0;
  STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) = 0;
  STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** ppFuncDesc) = 0;
  STDMETHOD(GetVarDesc)(UINT index, VARDESC** ppVarDesc) = 0;
  STDMETHOD(GetNames)(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* pRefType) = 0;
  STDMETHOD(GetImplTypeFlags)(UINT index, INT* pImplTypeFlags) = 0;
  STDMETHOD(GetIDsOfNames)(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  STDMETHOD(Invoke)(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                    EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) = 0;
  STDMETHOD(GetDllEntry)(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                         WORD* pwOrdinal) = 0;
  STDMETHOD(GetRefTypeInfo)(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  STDMETHOD(AddressOfMember)(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) = 0;
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) = 0;
  STDMETHOD(GetMops)(MEMBERID memid, BSTR* pBstrMops) = 0;
  STDMETHOD(GetContainingTypeLib)(ITypeLib** ppTLib, UINT* pIndex) = 0;
  STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* pTypeAttr) = 0;
  STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* pFuncDesc) = 0;
  STDMETHOD_(void, ReleaseVarDesc)(VARDESC* pVarDesc) = 0;
};
ORV_DEFINE_IID(ITypeInfo, "00020401-0000-0000-C000-000000000046");

interface ITypeLib : public IUnknown {
  STDMETHOD_(UINT, GetTypeInfoCount)() = 0;
  STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** ppTInfo) = 0;
  STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* pTKind) = 0;
  STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  STDMETHOD(GetLibAttr)(TLIBATTR** ppTLibAttr) = 0;
  STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) = 0;
  // index -1 documents the library itself.
  STDMETHOD(GetDocumentation)(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) = 0;
  STDMETHOD(IsName)(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
  STDMETHOD(FindName)(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                      USHORT* pcFound) = 0;
  STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* pTLibAttr) = 0;
};
ORV_DEFINE_IID(ITypeLib, "00020402-0000-0000-C000-000000000046");

#define IID_ITypeInfo __uuidof(ITypeInfo)
#define IID_ITypeLib __uuidof(ITypeLib)

// The proxy/stub class written for dual and oleautomation interfaces by RegisterTypeLib.
ORV_DEFINE_GUID(CLSID_PSOAInterface, "00020424-0000-0000-C000-000000000046");

ORV_EXTERN_C_BEGIN
// Loads TYPELIB 1 of the module at szFile (Windows or Linux form), already loaded or loadable.
// A text that does not parse gives TYPE_E_CANTLOADLIBRARY; the reason and its line number go to
// the debugger output and into the thread's error info.
ORV_WIN_API HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// REGKIND_NONE and REGKIND_DEFAULT only load; REGKIND_REGISTER also registers with szFile.
ORV_WIN_API HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// Through HKCR\TypeLib\{LIBID}: the registered version with this major number and the highest
// minor number at least wVerMinor. TYPE_E_LIBNOTREGISTERED when there is none.
ORV_WIN_API HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// Writes HKCR\TypeLib\{LIBID}\<major>.<minor> (help string; 0\win32 = szFullPath in Windows form;
// FLAGS = 0; HELPDIR = szHelpDir or the module's folder) and, for each dual or oleautomation
// interface, HKCR\Interface\{IID} (name; ProxyStubClsid32; TypeLib = LIBID with Version).
// Versions are written in hexadecimal. A registry failure gives TYPE_E_REGISTRYACCESS.
ORV_WIN_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes what RegisterTypeLib wrote for that version: each HKCR\Interface\{IID} whose TypeLib
// names this LIBID and version, the version key, and the LIBID key once no version is left. A
// library that was never registered gives S_OK.
ORV_WIN_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

// Calls a function through libffi: pvInstance's vtable entry at byte offset oVft with pvInstance
// as first argument, or, with a null pvInstance, the function at address oVft. prgvt[i] says how
// *prgpvarg[i] is passed: VT_VARIANT passes the VARIANT itself by value (24 bytes, in memory),
// VT_BYREF|x passes its byref pointer, VT_BOOL is int16, VT_R8/VT_DATE double, VT_BSTR and
// interfaces are pointers, other types their union member. CC_STDCALL and CC_CDECL are both the
// platform's C convention; others give E_INVALIDARG. vtReturn VT_HRESULT comes back as VT_ERROR;
// VT_EMPTY/VT_VOID mean no result. At most 64 arguments.
ORV_WIN_API HRESULT DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals,
                                 VARTYPE* prgvt, VARIANTARG** prgpvarg, VARIANT* pvargResult);
// The usual IDispatch helpers over a type info.
ORV_WIN_API HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
ORV_WIN_API HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                               DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);

// Ours: a library from its text (UTF-8), without a module, and TYPELIB 1 of a loaded module
// (for a module's own type library: OrvLoadTypeLibFromModule(ORV_THIS_MODULE(), &lib)). Errors
// as LoadTypeLib's.
ORV_WIN_API HRESULT OrvLoadTypeLibFromText(const char* text, size_t length, ITypeLib** pptlib);
ORV_WIN_API HRESULT OrvLoadTypeLibFromModule(HMODULE module, ITypeLib** pptlib);
ORV_EXTERN_C_END

// ---------------------------------------------------------------- the model of a parsed library
namespace orv::typelib {

// Parameter and constant types of the format.
enum class BaseType : uint8_t { Bstr, Variant, VariantBool, Long, ULong, Int, UInt, Double, Date, Unknown, Dispatch, Interface };

struct TypeRef {
  BaseType base = BaseType::Variant;
  std::wstring interfaceName;  // for Interface: the name as written (without '*')
  GUID iid{};                  // for Interface, IUnknown and IDispatch
  // The VARIANT type a value of this type travels as (VT_BSTR, VT_VARIANT, VT_BOOL, VT_I4, VT_UI4,
  // VT_INT, VT_UINT, VT_R8, VT_DATE, VT_UNKNOWN, VT_DISPATCH; an Interface is VT_UNKNOWN).
  ORV_WIN_API VARTYPE Vt() const;
};

enum ParamFlags : unsigned { kParamIn = 0x1, kParamOut = 0x2, kParamOptional = 0x4, kParamRetval = 0x8 };

// An `out` parameter's type is the pointed-to type: `param out,retval BSTR p` is a BSTR* in C++.
// A parameter written without a direction is an input.
struct Param {
  std::wstring name;
  TypeRef type;
  unsigned flags = 0;
  int line = 0;
  bool IsOut() const { return (flags & kParamOut) != 0; }
  bool IsRetval() const { return (flags & kParamRetval) != 0; }
  bool IsOptional() const { return (flags & kParamOptional) != 0; }
};

enum class MethodKind : uint8_t { Method, PropGet, PropPut };

struct Method {
  std::wstring name;
  DISPID dispid = 0;
  int slot = -1;  // vtable slot (IUnknown's three first); -1 in a dispinterface
  MethodKind kind = MethodKind::Method;
  std::wstring help;
  std::vector<Param> params;
  int line = 0;
};

enum class TypeKind : uint8_t { Interface, DispInterface, CoClass, Enum, Module };

struct EnumValue {
  std::wstring name;
  LONG value = 0;
  int line = 0;
};

struct Constant {
  std::wstring name;
  BaseType type = BaseType::Bstr;  // Bstr, VariantBool, Long, ULong, Int, UInt or Double
  std::wstring text;               // Bstr
  LONGLONG integer = 0;            // VariantBool (-1/0) and the integer types
  double real = 0;                 // Double
  int line = 0;
};

struct Type {
  TypeKind kind = TypeKind::Interface;
  std::wstring name;
  GUID guid{};
  bool hasGuid = false;
  std::wstring help;
  int line = 0;
  // Interface
  std::wstring base;      // "IUnknown", "IDispatch" or an interface of the library
  int baseIndex = -1;     // index in Library::types of a library base, else -1
  bool dual = false;
  bool oleautomation = false;
  bool dispatchable = false;  // derives from IDispatch
  int firstSlot = 0;          // the base's slot count
  int slotCount = 0;          // vtable size in slots (a dispinterface: IDispatch's 7)
  // Interface and DispInterface
  std::vector<Method> methods;
  // CoClass: the names as written (an interface of the library or of an imported one)
  std::wstring defaultInterface;
  std::wstring sourceInterface;
  // Enum and Module
  std::vector<EnumValue> values;
  std::vector<Constant> constants;

  const Method* FindMethod(std::wstring_view methodName, MethodKind methodKind) const {
    for (const Method& m : methods)
      if (m.name == methodName && m.kind == methodKind) return &m;
    return nullptr;
  }
};

struct Import {
  std::wstring name;
  GUID libid{};
  WORD major = 0;
  WORD minor = 0;
  int line = 0;
};

struct Library {
  std::wstring name;
  GUID libid{};
  WORD major = 0;
  WORD minor = 0;
  std::wstring help;
  std::vector<Import> imports;
  std::vector<Type> types;  // in the order of the text; the ITypeLib index

  const Type* Find(std::wstring_view typeName) const {
    for (const Type& t : types)
      if (t.name == typeName) return &t;
    return nullptr;
  }
  const Type* FindGuid(const GUID& guid) const {
    for (const Type& t : types)
      if (t.hasGuid && t.guid == guid) return &t;
    return nullptr;
  }
};

struct ParseError {
  int line = 0;  // 1-based
  std::wstring message;
};

// Parses a library text (UTF-8). On failure `error` says where and why; `out` is unspecified.
ORV_WIN_API bool Parse(std::string_view text, Library& out, ParseError& error);
// Wraps a parsed library in an ITypeLib.
ORV_WIN_API HRESULT CreateTypeLib(std::shared_ptr<const Library> library, ITypeLib** out);
// The model behind one of our ITypeLib objects; null for any other object. Valid while the
// ITypeLib lives.
ORV_WIN_API const Library* ModelOf(ITypeLib* lib);

}  // namespace orv::typelib
