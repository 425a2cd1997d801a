// The test COM server module: its classes, its interface and the plain exports tests reach with
// dlsym. Written against the COM ABI alone, without the object framework.
#pragma once

#include "OrvCom.h"

// A class with IOrvTestServer and ISupportErrorInfo; ProgIDs "OrvTest.Server.1" and
// "OrvTest.Server" (CurVer).
ORV_DEFINE_GUID(CLSID_OrvTestServer, "9E3F1C20-6B1A-4C55-9A0E-4F1D2C3B4A50");
// A class whose factory refuses every creation with E_ACCESSDENIED and error information; its
// registry key is written in lower case.
ORV_DEFINE_GUID(CLSID_OrvTestServerRefusing, "9E3F1C21-6B1A-4C55-9A0E-4F1D2C3B4A50");

#define ORV_TESTSERVER_PROGID L"OrvTest.Server.1"
#define ORV_TESTSERVER_VI_PROGID L"OrvTest.Server"
#define ORV_TESTSERVER_REFUSAL L"The test server refuses to create this class"
#define ORV_TESTSERVER_SOURCE L"OrvTest.Server"

interface IOrvTestServer : public IUnknown {
  // 42, and the count of calls so far in *calls (may be null).
  STDMETHOD(GetValue)(LONG* value, LONG* calls) = 0;
  // Sets error information made in the module (description, source ORV_TESTSERVER_SOURCE, GUID
  // the IID of IOrvTestServer) unless `description` is null, and returns `hr`.
  STDMETHOD(Fail)(HRESULT hr, LPCOLESTR description) = 0;
};
ORV_DEFINE_IID(IOrvTestServer, "9E3F1C2F-6B1A-4C55-9A0E-4F1D2C3B4A50");

// Plain exports (extern "C", default visibility).
typedef LONG (*OrvTestServerCounterFn)();
#define ORV_TESTSERVER_DLLMAIN_CALLS "OrvTestServerDllMainCalls"           // DLL_PROCESS_ATTACH calls
#define ORV_TESTSERVER_DLLMAIN_INSTANCE "OrvTestServerDllMainInstance"     // HINSTANCE given (below)
#define ORV_TESTSERVER_CLASS_OBJECTS_MADE "OrvTestServerClassObjectsMade"  // class objects constructed
#define ORV_TESTSERVER_LIVE_OBJECTS "OrvTestServerLiveObjects"             // live instances
typedef HINSTANCE (*OrvTestServerInstanceFn)();
// void (HRESULT hr, LPCOLESTR description): sets error information made in the module, then
// throws _com_error(hr, info) from the module's own code.
typedef void (*OrvTestServerThrowFn)(HRESULT hr, LPCOLESTR description);
#define ORV_TESTSERVER_THROW "OrvTestServerThrowComError"
// void (LPCOLESTR description): sets the calling thread's error information from the module.
typedef void (*OrvTestServerSetErrorFn)(LPCOLESTR description);
#define ORV_TESTSERVER_SET_ERROR "OrvTestServerSetErrorInfo"
