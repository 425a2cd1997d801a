// The COM/OLE Automation subset: VARIANT, BSTR, SAFEARRAY, the core interfaces and the runtime's
// functions (all in libplatwin.so, so a process has one runtime).
#pragma once

#include <type_traits>

#include "OrvWin.h"

// ---------------------------------------------------------------- GUID literals and __uuidof
namespace orv {
// Turns GUID text into compile-time constants, ties them to interface types, and lays out the C
// structures and abstract interfaces that callers share with the runtime functions. ORV_DEFINE_IID
// passes its text through GuidFromLiteral into a specialisation of OrvUuidOf, where __uuidof finds
// it from the type alone; the typed QueryInterface depends on that lookup. Values travel in
// VARIANT, whose vt says which union member is live, and whoever holds one must clear it by hand
// because it has no destructor. Field order and virtual method order are the binary contract
// between modules, so a change to either needs everything that uses it rebuilt.
constexpr int HexDigit(char c) {
  return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}
// Folds the digits in from the most significant end: "1F" gives 1, then (1 << 4) | 15 = 31. Eight
// digits fill the result, so n must not exceed 8 or the leading digits are shifted out.
constexpr uint32_t HexValue(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 4) | (uint32_t)HexDigit(s[i]);
  return v;
}
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with or without braces.
constexpr GUID GuidFromLiteral(const char* s) {
  // The offsets below count from the first digit, so an opening brace has to be stepped over. A
  // closing brace lies past the last offset and is not read.
  if (s[0] == '{') ++s;
  GUID g{};
  g.Data1 = HexValue(s, 8);
  // Digits 0 to 7 are followed by a hyphen at 8, hence 9 here; the next hyphens at 13, 18 and 23
  // give 14, 19 and 24 below. The hyphens are skipped by position, not checked.
  g.Data2 = (uint16_t)HexValue(s + 9, 4);
  g.Data3 = (uint16_t)HexValue(s + 14, 4);
  g.Data4[0] = (uint8_t)HexValue(s + 19, 2);
  g.Data4[1] = (uint8_t)HexValue(s + 21, 2);
  // The last pass, i = 5, reads offsets 34 and 35, the end of the 36-character form.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = (uint8_t)HexValue(s + 24 + 2 * i, 2);
  return g;
}
}  // namespace orv

// The general template has no definition, so asking for the IID of a type without a specialisation
// stops the build instead of yielding a wrong GUID.
template <class T>
struct OrvUuidOf;  // specialised by ORV_DEFINE_IID for each interface

template <class T>
constexpr const GUID& orv_uuidof() {
  // Strips the outer const, then one pointer level, then the const of the pointee: const IFoo*
  // const becomes const IFoo*, const IFoo, and finally IFoo. All these spellings therefore reach
  // the same specialisation.
  return OrvUuidOf<std::remove_cv_t<std::remove_pointer_t<std::remove_cv_t<T>>>>::value;
}

// Declares the IID of an interface: `__uuidof(IFoo)` and `IID_IFoo`-style constants then work.
#define ORV_DEFINE_IID(Itf, text)                                       \
  template <>                                                           \
  struct OrvUuidOf<Itf> {                                               \
    static constexpr GUID value = ::orv::GuidFromLiteral(text);         \
  }
// The argument becomes a template argument, so it must be a type; an object or other expression
// does not compile.
#define __uuidof(x) orv_uuidof<x>()
// A named GUID constant (CLSID_..., LIBID_..., IID_...): one object per module, compared by value.
#define ORV_DEFINE_GUID(name, text) inline constexpr GUID name = ::orv::GuidFromLiteral(text)

ORV_DEFINE_GUID(GUID_NULL, "00000000-0000-0000-0000-000000000000");
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---------------------------------------------------------------- VARIANT and friends
enum VARENUM : uint16_t {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7, VT_BSTR = 8,
  VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13, VT_DECIMAL = 14, VT_I1 = 16,
  VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21, VT_INT = 22, VT_UINT = 23, VT_VOID = 24,
  VT_HRESULT = 25, VT_PTR = 26, VT_SAFEARRAY = 27, VT_CARRAY = 28, VT_USERDEFINED = 29, VT_LPSTR = 30,
  VT_LPWSTR = 31, VT_RECORD = 36,
  // These high bits are combined with a base type from above. An array of BSTR is 0x2000 | 8 =
  // 0x2008, and masking with VT_TYPEMASK gives back 8.
  VT_VECTOR = 0x1000, VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_RESERVED = 0x8000, VT_ILLEGAL = 0xffff,
  VT_ILLEGALMASKED = 0x0fff, VT_TYPEMASK = 0x0fff
};

// A fixed-point amount scaled by 10,000: 1.5 is held as int64 = 15000. Lo comes before Hi to match
// a little-endian int64, and the sign is carried by Hi.
typedef union tagCY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
} CY;

// A 96-bit unsigned integer (Hi32 above Lo64) divided by ten to the power of scale, with the sign
// kept apart: 12.34 is Lo64 = 1234 with scale = 2.
typedef struct tagDEC {
  // Shares its bytes with vt when the DECIMAL sits inside a VARIANT, so it must stay the first
  // field.
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;
    };
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
} DECIMAL;

typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  // The highest valid index is lLbound + cElements - 1: a lower bound of 1 with 3 elements covers
  // 1 to 3. With no elements the upper bound falls one below the lower.
  LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  // Counts outstanding locks. Code that uses pvData directly should hold one, so the storage is
  // not resized or freed under it.
  ULONG cLocks;
  PVOID pvData;
  // Declared with one entry but continued in memory up to cDims entries, so sizeof(SAFEARRAY)
  // covers one dimension only and copying the structure by value loses the rest.
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
// This and the next three flags tell the runtime what the elements own, and so how to release them
// when the array is destroyed.
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

struct IUnknown;
struct IDispatch;
struct IRecordInfo;

// Named ahead of its definition because the structure holds a pointer to its own type in pvarVal.
typedef struct tagVARIANT VARIANT;
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

// An 8-byte header followed by a 16-byte payload. Only the member that vt names may be read, and
// overwriting a VARIANT that owns a BSTR, array or interface without VariantClear leaks it.
struct tagVARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // Two pointers make this the widest payload member, and it is what brings the structure to
        // 8 + 16 = 24 bytes.
        struct {
          PVOID pvRecord;
          IRecordInfo* pRecInfo;
        };
      };
    };
    // Lies over the header as well as the payload: its Lo64 coincides with llVal and its first
    // word with vt. Assigning it overwrites vt, so the type must be set afterwards.
    DECIMAL decVal;
  };
};

static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on LP64");
// Code may move a VARIANT with memcpy only while this holds; adding a destructor or copy
// constructor of its own would stop the build here.
static_assert(std::is_trivially_copyable_v<VARIANT> && std::is_trivially_copyable_v<GUID>, "trivially copyable");

#define V_VT(X) ((X)->vt)
// Gives the masked bit, 0x4000 or 0, rather than 1 or 0, so test it for non-zero and do not
// compare it with TRUE.
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_UNION(X, Y) ((X)->Y)
// The accessors from here on neither check nor set vt. They can be assigned to, in which case V_VT
// has to be set separately.
#define V_UI1(X) V_UNION(X, bVal)
#define V_I2(X) V_UNION(X, iVal)
#define V_I4(X) V_UNION(X, lVal)
#define V_I8(X) V_UNION(X, llVal)
#define V_R4(X) V_UNION(X, fltVal)
#define V_R8(X) V_UNION(X, dblVal)
#define V_I1(X) V_UNION(X, cVal)
#define V_UI2(X) V_UNION(X, uiVal)
#define V_UI4(X) V_UNION(X, ulVal)
#define V_UI8(X) V_UNION(X, ullVal)
#define V_INT(X) V_UNION(X, intVal)
#define V_UINT(X) V_UNION(X, uintVal)
#define V_CY(X) V_UNION(X, cyVal)
#define V_DATE(X) V_UNION(X, date)
#define V_BSTR(X) V_UNION(X, bstrVal)
#define V_DISPATCH(X) V_UNION(X, pdispVal)
#define V_ERROR(X) V_UNION(X, scode)
#define V_BOOL(X) V_UNION(X, boolVal)
#define V_UNKNOWN(X) V_UNION(X, punkVal)
#define V_BYREF(X) V_UNION(X, byref)
#define V_ARRAY(X) V_UNION(X, parray)
#define V_VARIANTREF(X) V_UNION(X, pvarVal)

// VariantChangeType(Ex) flags
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10
// VarBstrFromDate flags
#define VAR_TIMEVALUEONLY 0x00000001
#define VAR_DATEVALUEONLY 0x00000002

typedef LONG DISPID;
typedef DISPID MEMBERID;
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
// Used as a named argument, this marks the new value in a property put.
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

typedef struct tagDISPPARAMS {
  // Arguments are stored last first: for f(a, b, c), rgvarg[0] is c and rgvarg[2] is a.
  VARIANTARG* rgvarg;
  // Entry i names rgvarg[i], so named arguments occupy the front of rgvarg. cArgs counts them too:
  // a simple property put has cArgs = 1 and cNamedArgs = 1.
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  // The three strings belong to the caller once Invoke has filled them in, and must be released
  // with SysFreeString.
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  // When this is not null, the caller has to run it before reading the strings, because the callee
  // has put off filling them in.
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

// ---------------------------------------------------------------- core interfaces
struct ITypeInfo;
struct ITypeLib;
struct IStream;

// The three pure virtual methods take the first three vtable slots of every interface derived from
// it. There is deliberately no place for a virtual destructor, which would shift the slots after
// it; an object ends through its last Release. A successful QueryInterface hands out a reference
// the caller must release.
interface IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;
  // Typed helper of the other compiler's headers.
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    // The IID comes from the type of the pointer being filled, so the two cannot disagree. A class
    // that overrides QueryInterface hides this overload unless it is called through an interface
    // pointer.
    return QueryInterface(__uuidof(Q), (void**)pp);
  }
};
ORV_DEFINE_IID(IUnknown, "00000000-0000-0000-C000-000000000046");
typedef IUnknown* LPUNKNOWN;

interface IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  STDMETHOD(LockServer)(BOOL fLock) = 0;
};
ORV_DEFINE_IID(IClassFactory, "00000001-0000-0000-C000-000000000046");

// Late binding in two steps: GetIDsOfNames turns a name into a DISPID, which can be kept and
// passed to Invoke repeatedly.
interface IDispatch : public IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) = 0;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                    VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};
ORV_DEFINE_IID(IDispatch, "00020400-0000-0000-C000-000000000046");
typedef IDispatch* LPDISPATCH;

interface IErrorInfo : public IUnknown {
  STDMETHOD(GetGUID)(GUID* pGUID) = 0;
  STDMETHOD(GetSource)(BSTR* pBstrSource) = 0;
  STDMETHOD(GetDescription)(BSTR* pBstrDescription) = 0;
  STDMETHOD(GetHelpFile)(BSTR* pBstrHelpFile) = 0;
  STDMETHOD(GetHelpContext)(DWORD* pdwHelpContext) = 0;
};
ORV_DEFINE_IID(IErrorInfo, "1CF2B120-547D-101B-8E65-08002B2BD119");

// The writing side of an error object. The usual path is CreateErrorInfo, the setters,
// QueryInterface for IErrorInfo, then SetErrorInfo.
interface ICreateErrorInfo : public IUnknown {
  STDMETHOD(SetGUID)(REFGUID rguid) = 0;
  STDMETHOD(SetSource)(LPOLESTR szSource) = 0;
  STDMETHOD(SetDescription)(LPOLESTR szDescription) = 0;
  STDMETHOD(SetHelpFile)(LPOLESTR szHelpFile) = 0;
  STDMETHOD(SetHelpContext)(DWORD dwHelpContext) = 0;
};
ORV_DEFINE_IID(ICreateErrorInfo, "22F03340-547D-101B-8E65-08002B2BD119");

// Compare the answer with S_OK. The negative answer S_FALSE is also a success code, so SUCCEEDED
// would accept both.
interface ISupportErrorInfo : public IUnknown {
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) = 0;
};
ORV_DEFINE_IID(ISupportErrorInfo, "DF0B3D60-548F-101B-8E65-08002B2BD119");

// Next returns S_FALSE when it delivers fewer than celt items, so the fetched count decides how
// many entries are valid; the caller clears each of those.
interface IEnumVARIANT : public IUnknown {
  STDMETHOD(Next)(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
  STDMETHOD(Skip)(ULONG celt) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumVARIANT** ppEnum) = 0;
};
ORV_DEFINE_IID(IEnumVARIANT, "00020404-0000-0000-C000-000000000046");

typedef struct tagCONNECTDATA {
  // Carries a reference when it comes from IEnumConnections::Next, which the receiver must
  // release.
  IUnknown* pUnk;
  DWORD dwCookie;
} CONNECTDATA, *LPCONNECTDATA;

// Connection points and their container refer to each other, so the container is named here before
// it is defined.
struct IConnectionPointContainer;
interface IEnumConnections : public IUnknown {
  STDMETHOD(Next)(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cConnections) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnections** ppEnum) = 0;
};
ORV_DEFINE_IID(IEnumConnections, "B196B287-BAB4-101A-B69C-00AA00341D07");

// Advise normally keeps a reference to the sink until Unadvise gets the returned cookie. If the
// sink also holds the source, neither goes away before that call.
interface IConnectionPoint : public IUnknown {
  STDMETHOD(GetConnectionInterface)(IID* pIID) = 0;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) = 0;
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  STDMETHOD(Unadvise)(DWORD dwCookie) = 0;
  STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) = 0;
};
ORV_DEFINE_IID(IConnectionPoint, "B196B286-BAB4-101A-B69C-00AA00341D07");

interface IEnumConnectionPoints : public IUnknown {
  STDMETHOD(Next)(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cConnections) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnectionPoints** ppEnum) = 0;
};
ORV_DEFINE_IID(IEnumConnectionPoints, "B196B285-BAB4-101A-B69C-00AA00341D07");

interface IConnectionPointContainer : public IUnknown {
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) = 0;
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) = 0;
};
ORV_DEFINE_IID(IConnectionPointContainer, "B196B284-BAB4-101A-B69C-00AA00341D07");

typedef struct tagSTATSTG {
  // Allocated with the task allocator and freed by the caller with CoTaskMemFree; asking Stat for
  // STATFLAG_NONAME avoids the allocation.
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
} STATSTG;

#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STGTY_STORAGE 1
#define STGTY_STREAM 2
#define STGTY_LOCKBYTES 3
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STGC_DEFAULT 0

interface ISequentialStream : public IUnknown {
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};
ORV_DEFINE_IID(ISequentialStream, "0C733A30-2A1C-11CE-ADE5-00AA0044773D");

// Clone gives a stream over the same bytes with a seek position of its own.
interface IStream : public ISequentialStream {
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) = 0;
  STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
  STDMETHOD(Commit)(DWORD grfCommitFlags) = 0;
  STDMETHOD(Revert)() = 0;
  STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  STDMETHOD(Clone)(IStream** ppstm) = 0;
};
ORV_DEFINE_IID(IStream, "0000000C-0000-0000-C000-000000000046");
typedef IStream* LPSTREAM;

interface IRunnableObject : public IUnknown {
  STDMETHOD(GetRunningClass)(LPCLSID lpClsid) = 0;
  STDMETHOD(Run)(void* pbc) = 0;
  STDMETHOD_(BOOL, IsRunning)() = 0;
  STDMETHOD(LockRunning)(BOOL fLock, BOOL fLastUnlockCloses) = 0;
  STDMETHOD(SetContainedObject)(BOOL fContained) = 0;
};
ORV_DEFINE_IID(IRunnableObject, "00000126-0000-0000-C000-000000000046");

#define IID_IUnknown __uuidof(IUnknown)
#define IID_IClassFactory __uuidof(IClassFactory)
#define IID_IDispatch __uuidof(IDispatch)
#define IID_IErrorInfo __uuidof(IErrorInfo)
#define IID_ICreateErrorInfo __uuidof(ICreateErrorInfo)
#define IID_ISupportErrorInfo __uuidof(ISupportErrorInfo)
#define IID_IEnumVARIANT __uuidof(IEnumVARIANT)
#define IID_IConnectionPoint __uuidof(IConnectionPoint)
#define IID_IConnectionPointContainer __uuidof(IConnectionPointContainer)
#define IID_IEnumConnections __uuidof(IEnumConnections)
#define IID_IEnumConnectionPoints __uuidof(IEnumConnectionPoints)
#define IID_ISequentialStream __uuidof(ISequentialStream)
#define IID_IStream __uuidof(IStream)
#define IID_IRunnableObject __uuidof(IRunnableObject)

// ---------------------------------------------------------------- activation constants
enum CLSCTX : DWORD {
  // Single bits that combine: CLSCTX_SERVER is 0x1 | 0x4 | 0x10 = 0x15, and CLSCTX_ALL adds the
  // handler bit 0x2 to make 0x17.
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC = 0x3,
  CLSCTX_SERVER = 0x15,
  CLSCTX_ALL = 0x17,
};
enum REGCLS : DWORD { REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1, REGCLS_MULTI_SEPARATE = 2 };
enum COINIT : DWORD {
  // Zero, so it cannot be tested with a mask; the threading model is read from the
  // COINIT_APARTMENTTHREADED bit.
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Memory flags of global memory (GlobalAlloc).
#define GMEM_FIXED 0x0000
// The handle of such a block is not its address; GlobalLock gives the address.
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// ---------------------------------------------------------------- runtime functions
ORV_EXTERN_C_BEGIN
// GUIDs and task memory
ORV_WIN_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
ORV_WIN_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// cchMax counts characters with the terminator: 36 plus two braces plus one makes 39. A smaller
// buffer gives 0.
ORV_WIN_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The string comes from the task allocator, so the caller frees it with CoTaskMemFree.
ORV_WIN_API HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
ORV_WIN_API HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
ORV_WIN_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
ORV_WIN_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
ORV_WIN_API HRESULT CoCreateGuid(GUID* pguid);
ORV_WIN_API LPVOID CoTaskMemAlloc(SIZE_T cb);
ORV_WIN_API LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
ORV_WIN_API void CoTaskMemFree(LPVOID pv);

// BSTR
ORV_WIN_API BSTR SysAllocString(const OLECHAR* psz);
// A null strIn reserves ui characters without filling them, which lets a caller build the text in
// place. The length is stored, so the text may contain null characters.
ORV_WIN_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
ORV_WIN_API BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
// Returns FALSE on failure, not an HRESULT, so FAILED must not be applied to it.
ORV_WIN_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
ORV_WIN_API INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
ORV_WIN_API void SysFreeString(BSTR bstrString);
ORV_WIN_API UINT SysStringLen(BSTR pbstr);
ORV_WIN_API UINT SysStringByteLen(BSTR bstr);
ORV_WIN_API HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);

// VARIANT
ORV_WIN_API void VariantInit(VARIANTARG* pvarg);
// Reads vt to decide what to free, so the VARIANT must have been initialised; VariantInit, in
// turn, frees nothing and would leak a live value.
ORV_WIN_API HRESULT VariantClear(VARIANTARG* pvarg);
ORV_WIN_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Follows a VT_BYREF source to the value it refers to, where VariantCopy copies the reference
// itself.
ORV_WIN_API HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
ORV_WIN_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
ORV_WIN_API HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                        VARTYPE vt);

// SAFEARRAY
ORV_WIN_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
ORV_WIN_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
ORV_WIN_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
ORV_WIN_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);
// Also locks the array, so each success needs a matching SafeArrayUnaccessData.
ORV_WIN_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
ORV_WIN_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
ORV_WIN_API HRESULT SafeArrayLock(SAFEARRAY* psa);
ORV_WIN_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
ORV_WIN_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
ORV_WIN_API UINT SafeArrayGetDim(SAFEARRAY* psa);
ORV_WIN_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
ORV_WIN_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// Dimensions are numbered from 1, not 0.
ORV_WIN_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
ORV_WIN_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
ORV_WIN_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Stores a copy. For BSTR and interface elements pv is the pointer itself, not its address.
ORV_WIN_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);

// error information
ORV_WIN_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
ORV_WIN_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Moves the thread's error object to the caller and clears it, so a second call finds nothing and
// returns S_FALSE.
ORV_WIN_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

// apartments and activation
ORV_WIN_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
ORV_WIN_API HRESULT CoInitialize(LPVOID pvReserved);
ORV_WIN_API void CoUninitialize(void);
ORV_WIN_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
ORV_WIN_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
ORV_WIN_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                          LPDWORD lpdwRegister);
ORV_WIN_API HRESULT CoRevokeClassObject(DWORD dwRegister);
ORV_WIN_API void CoFreeUnusedLibraries(void);
ORV_WIN_API HRESULT OleRun(LPUNKNOWN pUnknown);

// marshalling between threads (same object identity)
ORV_WIN_API HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm);
// Releases the stream even when it fails, so the stream must not be used afterwards.
ORV_WIN_API HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv);

// global memory and streams on it
ORV_WIN_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
ORV_WIN_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
ORV_WIN_API LPVOID GlobalLock(HGLOBAL hMem);
// Returns FALSE when the last lock goes away as well as on failure; GetLastError tells them apart.
ORV_WIN_API BOOL GlobalUnlock(HGLOBAL hMem);
ORV_WIN_API SIZE_T GlobalSize(HGLOBAL hMem);
// Returns null on success and the handle itself on failure.
ORV_WIN_API HGLOBAL GlobalFree(HGLOBAL hMem);
// A null hGlobal makes the stream allocate its own block. fDeleteOnRelease decides whether the
// last Release frees the memory or leaves that to the caller.
ORV_WIN_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);
ORV_WIN_API HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal);

// thread locale
ORV_WIN_API LCID GetThreadLocale(void);
ORV_WIN_API BOOL SetThreadLocale(LCID Locale);
ORV_EXTERN_C_END

// The missing-argument VARIANT (VT_ERROR holding DISP_E_PARAMNOTFOUND).
inline VARIANT OrvMakeMissingVariant() {
  // Zeroed first because scode fills only part of the payload, so the remaining bytes are defined.
  VARIANT v{};
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}
