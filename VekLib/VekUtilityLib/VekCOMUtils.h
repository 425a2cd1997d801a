// Creating objects by CLSID, and a cache of class objects by CLSID.
//
//   CComPtr<IUnknown> item = CVekCOMUtils::CreateObject(CLSID_OrvItem, L"OrvItemsLib::OrvItem", CLSCTX_ALL);
//
//   CVekCOMClassFactory m_classFactory;   // lives as long as its owner
//   CComPtr<IUnknown> item = m_classFactory.CreateObject(CLSID_OrvItem, L"OrvItemsLib::OrvItem");
//
// Both return a live object or throw a CVekException whose cause entry carries the HRESULT with
// its system text and the values "ClassID" (the CLSID without braces) and "ProgID" (the name, when
// one is given). The name only labels that error; the class is found by its CLSID alone.
#pragma once

#include <cstring>
#include <map>
#include <mutex>

#include "OrvAtlPtr.h"
#include "OrvCom.h"

// The class context of every creation of the component: in-process server and handler, local and
// remote server.
constexpr DWORD kVekClassContext = CLSCTX_ALL;  // 0x17

class CVekCOMUtils {
 public:
  // CoCreateInstance for IUnknown; with a local or remote server in the context the object is
  // also run (OleRun) and asked again for IUnknown. Never returns an empty pointer.
  static CComPtr<IUnknown> CreateObject(REFCLSID clsid, const wchar_t* name, DWORD context);
};

// Class objects by CLSID, fetched at the first request for a class and kept: later objects of the
// class cost one CreateInstance. When fetching the class object or creating through it fails (or
// gives no object), the object is made by CVekCOMUtils::CreateObject, whose failure is thrown on.
// A failed fetch is not remembered, so the next request tries again; a class object whose
// CreateInstance fails stays cached.
//
// The map is guarded by a lock of its own, taken only around the look-up and the store, never
// across a call into COM, so one cache may serve several threads.
class CVekCOMClassFactory {
 public:
  CVekCOMClassFactory();
  virtual ~CVekCOMClassFactory();
  CVekCOMClassFactory(const CVekCOMClassFactory&) = delete;
  CVekCOMClassFactory& operator=(const CVekCOMClassFactory&) = delete;

  // One object of the class, context 0x17. Never returns an empty pointer. The name goes to the
  // fallback unchanged; it may be null.
  CComPtr<IUnknown> CreateObject(REFCLSID clsid, const wchar_t* name);
  // Releases every cached class object; the cache is then as new.
  void Clear();

  // Entries in the map, those still waiting for their class object included.
  size_t GetCount() const;

 private:
  // The whole 16 bytes of the CLSID as the key.
  struct SVekGuidLess {
    bool operator()(const CLSID& a, const CLSID& b) const noexcept { return std::memcmp(&a, &b, sizeof(CLSID)) < 0; }
  };
  typedef std::map<CLSID, CComPtr<IClassFactory>, SVekGuidLess> CVekClassObjectMap;

  CVekClassObjectMap m_classObjects;
  mutable std::mutex m_mapLock;
};
