// Test aids of the object framework: live objects per class name and the module's lock count.
//
// Every object wrapper (CComObject, CComAggObject, CComObjectNoLock, CComObjectCached) counts the
// class it wraps while it lives: CComObject<CFoo> and CComAggObject<CFoo> count under "CFoo",
// class objects under "CComClassFactory". A name with "::" is matched whole, as the compiler
// spells it ("ns::CFoo", "(anonymous namespace)::CFoo"); a name without is matched against the
// class name without its scopes. The counters are each module's own (the framework is compiled
// into every module), so a module's objects are read from outside through its exported hook.
#pragma once

#include <dlfcn.h>

#include "OrvAtlCom.h"

namespace ATL ORV_ATL_HIDDEN {
namespace orvdetail {
LONG LiveObjectCount(const char* className) noexcept;
}  // namespace orvdetail
}  // namespace ATL

// Exported by every module that holds framework objects: its own live objects of a class.
ORV_EXTERN_C ORV_TEST_API LONG OrvAtlLiveObjects(const char* className);

// Live objects of a class made by the framework compiled into the calling module.
inline LONG OrvAtlTestLiveObjects(const char* className) { return ATL::orvdetail::LiveObjectCount(className); }

// The calling module's lock count (live objects and LockServer locks).
inline LONG OrvAtlTestLockCount() { return ATL::AtlModuleGetLockCount(); }

// Live objects of a class in another, loaded module (a Linux path, as dlopen takes it); -1 when
// the module is not loaded or has no framework objects.
inline LONG OrvAtlTestModuleLiveObjects(const char* modulePath, const char* className) {
  void* handle = dlopen(modulePath, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return -1;
  LONG count = -1;
  if (auto fn = reinterpret_cast<LONG (*)(const char*)>(dlsym(handle, "OrvAtlLiveObjects"))) count = fn(className);
  dlclose(handle);
  return count;
}
