// Test aids of the type libraries: keeping a hand-written C++ interface header and a library text
// in step (IIDs, vtable slots, DISPIDs, parameter lists).
//
//   EXPECT_EQ(OrvTlbCheckInterface<IFoo>(*lib, L"IFoo", {
//                 ORV_TLB_METHOD(IFoo, Init, 1),
//                 ORV_TLB_PROPGET(IFoo, Count, 2),     // IFoo::get_Count
//                 ORV_TLB_PROPPUT(IFoo, Count, 2)}),   // IFoo::put_Count
//             L"");
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "OrvTypeLib.h"

// The vtable slot of a virtual member function from a pointer to it. In the Itanium C++ ABI a
// pointer to a virtual member function holds 1 + the byte offset of its vtable entry (a
// non-virtual one holds the function's address, which is even), followed by the this-adjustment.
// -1 for a non-virtual function or one reached through a this-adjustment.
template <class C, class R, class... A>
int OrvVtableSlot(R (C::*pmf)(A...)) {
  struct Representation {
    uintptr_t ptr;
    ptrdiff_t adj;
  };
  static_assert(sizeof(pmf) == sizeof(Representation), "Itanium pointer to member function");
  Representation rep;
  std::memcpy(&rep, &pmf, sizeof rep);
  if ((rep.ptr & 1) == 0 || rep.adj != 0) return -1;
  return (int)((rep.ptr - 1) / sizeof(void*));
}

// What a parameter looks like from C++: the format's types that share a C++ type cannot be told
// apart (LONG and INT are int32, DOUBLE and DATE double).
enum class OrvTlbShape { Bstr, Variant, Bool16, Int32, UInt32, Double, Interface, Unsupported };

struct OrvTlbParamShape {
  OrvTlbShape shape = OrvTlbShape::Unsupported;
  GUID iid{};        // Interface
  bool out = false;  // passed as a pointer to the value
};

template <class T, class = void>
struct OrvTlbValueShape {
  static constexpr OrvTlbShape shape = OrvTlbShape::Unsupported;
  static GUID Iid() { return GUID{}; }
};
#define ORV_TLB_VALUE_SHAPE(T, S)                                \
  template <>                                                    \
  struct OrvTlbValueShape<T> {                                   \
    static constexpr OrvTlbShape shape = OrvTlbShape::S;         \
    static GUID Iid() { return GUID{}; }                         \
  }
ORV_TLB_VALUE_SHAPE(BSTR, Bstr);
ORV_TLB_VALUE_SHAPE(VARIANT, Variant);
ORV_TLB_VALUE_SHAPE(int16_t, Bool16);
ORV_TLB_VALUE_SHAPE(int32_t, Int32);
ORV_TLB_VALUE_SHAPE(uint32_t, UInt32);
ORV_TLB_VALUE_SHAPE(double, Double);
#undef ORV_TLB_VALUE_SHAPE
template <class I>
struct OrvTlbValueShape<I*, std::enable_if_t<std::is_base_of_v<IUnknown, I>>> {
  static constexpr OrvTlbShape shape = OrvTlbShape::Interface;
  static GUID Iid() { return __uuidof(I); }
};

template <class T>
OrvTlbParamShape OrvTlbShapeOf() {
  using V = std::remove_cv_t<T>;
  if constexpr (OrvTlbValueShape<V>::shape != OrvTlbShape::Unsupported) {
    return {OrvTlbValueShape<V>::shape, OrvTlbValueShape<V>::Iid(), false};
  } else if constexpr (std::is_pointer_v<V>) {
    using P = std::remove_cv_t<std::remove_pointer_t<V>>;
    return {OrvTlbValueShape<P>::shape, OrvTlbValueShape<P>::Iid(), true};
  } else {
    return {};
  }
}

// The shape the library gives a parameter.
inline OrvTlbParamShape OrvTlbShapeOf(const orv::typelib::Param& p) {
  using orv::typelib::BaseType;
  OrvTlbParamShape s;
  s.out = p.IsOut();
  switch (p.type.base) {
    case BaseType::Bstr: s.shape = OrvTlbShape::Bstr; break;
    case BaseType::Variant: s.shape = OrvTlbShape::Variant; break;
    case BaseType::VariantBool: s.shape = OrvTlbShape::Bool16; break;
    case BaseType::Long:
    case BaseType::Int: s.shape = OrvTlbShape::Int32; break;
    case BaseType::ULong:
    case BaseType::UInt: s.shape = OrvTlbShape::UInt32; break;
    case BaseType::Double:
    case BaseType::Date: s.shape = OrvTlbShape::Double; break;
    case BaseType::Unknown:
    case BaseType::Dispatch:
    case BaseType::Interface:
      s.shape = OrvTlbShape::Interface;
      s.iid = p.type.iid;
      break;
  }
  return s;
}

// One method as the C++ header declares it.
struct OrvTlbMethod {
  std::wstring name;  // the library's name (without get_/put_)
  orv::typelib::MethodKind kind = orv::typelib::MethodKind::Method;
  DISPID dispid = 0;
  int slot = -1;
  bool returnsHresult = false;
  std::vector<OrvTlbParamShape> params;
};

template <class C, class R, class... A>
OrvTlbMethod OrvTlbDescribe(const wchar_t* name, orv::typelib::MethodKind kind, DISPID dispid, R (C::*pmf)(A...)) {
  return OrvTlbMethod{name, kind, dispid, OrvVtableSlot(pmf), std::is_same_v<R, HRESULT>, {OrvTlbShapeOf<A>()...}};
}

#define ORV_TLB_METHOD(Itf, Name, dispid) \
  OrvTlbDescribe(L"" #Name, ::orv::typelib::MethodKind::Method, (DISPID)(dispid), &Itf::Name)
#define ORV_TLB_PROPGET(Itf, Name, dispid) \
  OrvTlbDescribe(L"" #Name, ::orv::typelib::MethodKind::PropGet, (DISPID)(dispid), &Itf::get_##Name)
#define ORV_TLB_PROPPUT(Itf, Name, dispid) \
  OrvTlbDescribe(L"" #Name, ::orv::typelib::MethodKind::PropPut, (DISPID)(dispid), &Itf::put_##Name)

// Empty when the library's interface `name` has the IID `iid` and exactly the methods listed (in
// any order), each with its slot, DISPID and parameter list; otherwise one line per difference.
inline std::wstring OrvTlbCheckInterface(const orv::typelib::Library& lib, const wchar_t* name, const GUID& iid,
                                         std::initializer_list<OrvTlbMethod> methods) {
  using orv::typelib::TypeKind;
  std::wstring out;
  const orv::typelib::Type* type = lib.Find(name);
  if (!type || (type->kind != TypeKind::Interface && type->kind != TypeKind::DispInterface))
    return std::wstring(L"no interface ") + name + L"\n";
  if (type->guid != iid) out += std::wstring(name) + L": the IID differs\n";
  if (type->methods.size() != methods.size())
    out += std::wstring(name) + L": the library has " + std::to_wstring(type->methods.size()) + L" methods, the header " +
           std::to_wstring(methods.size()) + L"\n";
  for (const OrvTlbMethod& h : methods) {
    const std::wstring what = std::wstring(name) + L"::" + h.name + L": ";
    const orv::typelib::Method* m = type->FindMethod(h.name, h.kind);
    if (!m) {
      out += what + L"not in the library\n";
      continue;
    }
    if (type->kind == TypeKind::Interface && m->slot != h.slot)
      out += what + L"slot " + std::to_wstring(m->slot) + L" in the library, " + std::to_wstring(h.slot) + L" in the header\n";
    if (m->dispid != h.dispid)
      out += what + L"DISPID " + std::to_wstring(m->dispid) + L" in the library, " + std::to_wstring(h.dispid) +
             L" in the header\n";
    if (!h.returnsHresult) out += what + L"does not return HRESULT\n";
    if (m->params.size() != h.params.size()) {
      out += what + std::to_wstring(m->params.size()) + L" parameters in the library, " +
             std::to_wstring(h.params.size()) + L" in the header\n";
      continue;
    }
    for (size_t i = 0; i < h.params.size(); ++i) {
      const OrvTlbParamShape lp = OrvTlbShapeOf(m->params[i]);
      const OrvTlbParamShape& hp = h.params[i];
      if (lp.shape != hp.shape || lp.out != hp.out || (lp.shape == OrvTlbShape::Interface && lp.iid != hp.iid))
        out += what + L"parameter " + m->params[i].name + L" differs\n";
    }
  }
  return out;
}

template <class Itf>
std::wstring OrvTlbCheckInterface(const orv::typelib::Library& lib, const wchar_t* name,
                                  std::initializer_list<OrvTlbMethod> methods) {
  return OrvTlbCheckInterface(lib, name, __uuidof(Itf), methods);
}
