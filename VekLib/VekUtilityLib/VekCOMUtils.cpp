#include "VekCOMUtils.h"

#include <utility>

#include "VekGUID.h"
#include "VekLadder.h"

namespace {

// The error documents name these two pieces by their own source names, which this file joins.
const wchar_t kUtilitiesSource[] = L"VekCOMUtilities";
const wchar_t kClassFactorySource[] = L"VekCOMClassFactory";

}  // namespace

// The standard ladder with a fixed source name in place of this file's.
#define VEK_CATCH_WITH_SOURCE(source, function)                                                  \
  catch (const _com_error& vekComError_) {                                                  \
    ::CVekLadder::ThrowComError(vekComError_, (source), __LINE__, (function));              \
  }                                                                                         \
  catch (::CVekException & vekException_) {                                                 \
    ::CVekLadder::AddStacktrace(vekException_, (source), __LINE__, (function));             \
    throw;                                                                                  \
  }                                                                                         \
  catch (const std::exception& vekStdException_) {                                          \
    ::CVekLadder::ThrowStdException(vekStdException_, (source), __LINE__, (function));      \
  }                                                                                         \
  catch (const char* vekCharText_) {                                                        \
    ::CVekLadder::ThrowCharException(vekCharText_, (source), __LINE__, (function));         \
  }                                                                                         \
  catch (const wchar_t* vekWCharText_) {                                                    \
    ::CVekLadder::ThrowWCharException(vekWCharText_, (source), __LINE__, (function));       \
  }                                                                                         \
  catch (...) {                                                                             \
    ::CVekLadder::ThrowUnknownException((source), __LINE__, (function));                    \
  }

// ---------------------------------------------------------------- CVekCOMUtils

CComPtr<IUnknown> CVekCOMUtils::CreateObject(REFCLSID clsid, const wchar_t* name, DWORD context) {
  static const wchar_t kFunction[] = L"CVekCOMUtils::CreateObject";
  try {
    try {
      try {
        CComPtr<IUnknown> result;
        HRESULT hr;
        if (context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
          CComPtr<IUnknown> created;
          hr = ::CoCreateInstance(clsid, nullptr, context, IID_IUnknown, (void**)&created);
          if (SUCCEEDED(hr) && !created) hr = E_NOINTERFACE;
          if (SUCCEEDED(hr)) hr = ::OleRun(created);
          if (SUCCEEDED(hr)) hr = created->QueryInterface(IID_IUnknown, (void**)&result);
        } else {
          hr = ::CoCreateInstance(clsid, nullptr, context, IID_IUnknown, (void**)&result);
        }
        // A success that hands back no object is no success: the caller is promised a live one.
        if (SUCCEEDED(hr) && !result) hr = E_NOINTERFACE;
        if (FAILED(hr)) {
          result.Release();
          throw CVekException::FromHResult(hr, kUtilitiesSource, __LINE__, kFunction);
        }
        return result;
      }
      VEK_CATCH_WITH_SOURCE(kUtilitiesSource, kFunction)
    } catch (CVekException& e) {
      // Lands on the newest cause entry: the one with the HRESULT.
      e.SetValue(L"ClassID", CVekGUID::GUIDToString(clsid, true));
      if (name) e.SetValue(L"ProgID", name);
      throw;
    }
  }
  VEK_CATCH_WITH_SOURCE(kUtilitiesSource, kFunction)
}

// ---------------------------------------------------------------- CVekCOMClassFactory

CVekCOMClassFactory::CVekCOMClassFactory() = default;

CVekCOMClassFactory::~CVekCOMClassFactory() {
  static const wchar_t kFunction[] = L"CVekCOMClassFactory::~CVekCOMClassFactory";
  try {
    try {
      Clear();
    }
    VEK_CATCH_WITH_SOURCE(kClassFactorySource, kFunction)
  } catch (const CVekException& e) {
    CVekLadder::LogCaught(e, kFunction, kClassFactorySource, __LINE__);
  } catch (...) {
  }
}

CComPtr<IUnknown> CVekCOMClassFactory::CreateObject(REFCLSID clsid, const wchar_t* name) {
  static const wchar_t kFunction[] = L"CVekCOMClassFactory::CreateObject";
  try {
    CComPtr<IClassFactory> classObject;
    {
      // The look-up inserts an empty entry at the first request for the class.
      std::lock_guard<std::mutex> guard(m_mapLock);
      classObject = m_classObjects[clsid];
    }
    if (!classObject) {
      CComPtr<IClassFactory> fetched;
      const HRESULT hr = ::CoGetClassObject(clsid, kVekClassContext, nullptr, IID_IClassFactory, (void**)&fetched);
      if (SUCCEEDED(hr) && fetched) {
        std::lock_guard<std::mutex> guard(m_mapLock);
        // Another thread may have stored one meanwhile (or cleared the cache): keep the first.
        CComPtr<IClassFactory>& entry = m_classObjects[clsid];
        if (!entry) entry = fetched;
        classObject = fetched;
      }
    }
    if (classObject) {
      CComPtr<IUnknown> created;
      const HRESULT hr = classObject->CreateInstance(nullptr, IID_IUnknown, (void**)&created);
      if (SUCCEEDED(hr) && created) return created;
      // A class object that failed stays cached; this request falls back to activation.
    }
    return CVekCOMUtils::CreateObject(clsid, name, kVekClassContext);
  }
  VEK_CATCH_WITH_SOURCE(kClassFactorySource, kFunction)
}

void CVekCOMClassFactory::Clear() {
  static const wchar_t kFunction[] = L"CVekCOMClassFactory::Clear";
  try {
    CVekClassObjectMap released;
    {
      std::lock_guard<std::mutex> guard(m_mapLock);
      released.swap(m_classObjects);
    }
    // The class objects are released here, outside the lock: a release may run module code.
    released.clear();
  }
  VEK_CATCH_WITH_SOURCE(kClassFactorySource, kFunction)
}

size_t CVekCOMClassFactory::GetCount() const {
  std::lock_guard<std::mutex> guard(m_mapLock);
  return m_classObjects.size();
}

#undef VEK_CATCH_WITH_SOURCE
