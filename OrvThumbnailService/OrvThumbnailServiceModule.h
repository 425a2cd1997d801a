// The component's COM module: the module object, its resources and the order of its object map.
//
// A class joins the object map from its own source file, with its order key:
//
//   OBJECT_ENTRY_AUTO_ORDER(EOrvObjectMapOrder_Factory, CLSID_OrvThumbnailFactory, COrvThumbnailFactory)
//
// and names its registration script with DECLARE_REGISTRY_RESOURCEID(IDR_ORVTHUMBNAILFACTORY).
// Class objects are looked up, and classes registered and unregistered, in key order. A class is
// listed only once it is written; its script then runs with the others.
//
// The module object (_AtlModule) is defined in the load-order unit, OrvThumbnailServiceGlobals.cpp;
// the exports are in OrvThumbnailServiceModule.cpp.
#pragma once

#include "OrvAtl.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvWin.h"

// The module's application identifier, registered by script 101 and the "APPID" replacement of
// every script the module runs.
#define ORV_THUMBNAIL_SERVICE_APPID L"{547C6B71-B0C3-4167-ACAE-448BBADDFC80}"

// ---------------------------------------------------------------- resources
// REGISTRY scripts.
enum : UINT {
  IDR_ORVTHUMBNAILSERVICEMODULE = 101,  // the AppID
  IDR_ORVTHUMBNAILSERVICE = 103,
  IDR_ORVTHUMBNAILIMAGE = 104,
  IDR_ORVTHUMBNAILGENERATOR = 105,
  IDR_ORVTHUMBNAILVIDEO = 106,
  IDR_ORVTHUMBNAILFACTORY = 107,
  IDR_ORVTHUMBNAILAUDIO = 108,
};
// The "Thumbnail" schema XML: id 4 of the resource type named "RT_RCDATA" (a text, not the
// numeric RT_RCDATA).
#define IDR_THUMBNAIL_SCHEMA 4
#define ORV_THUMBNAIL_SCHEMA_RESOURCE_TYPE L"RT_RCDATA"
// String 100: "OrvThumbnailService".
#define IDS_PROJNAME 100

// ---------------------------------------------------------------- object map
// The order keys of the six classes.
enum EOrvObjectMapOrder : LONG {
  EOrvObjectMapOrder_Audio = 1,
  EOrvObjectMapOrder_Factory = 2,
  EOrvObjectMapOrder_Generator = 3,
  EOrvObjectMapOrder_Image = 4,
  EOrvObjectMapOrder_Service = 5,
  EOrvObjectMapOrder_Video = 6,
};

// ---------------------------------------------------------------- the module
class COrvThumbnailServiceModule : public CAtlDllModuleT<COrvThumbnailServiceModule> {
 public:
  DECLARE_LIBID(LIBID_OrvThumbnailServiceLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(IDR_ORVTHUMBNAILSERVICEMODULE, ORV_THUMBNAIL_SERVICE_APPID)

  // Script 101, every class's script in map order, then the type library; the first failure
  // stops the run and is returned, and what was written stays. The whole run happens in the
  // system default locale: the calling thread's locale is set to LOCALE_SYSTEM_DEFAULT and put
  // back afterwards, whatever the outcome.
  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) noexcept {
    COrvSystemLocaleScope locale;
    return CAtlDllModuleT<COrvThumbnailServiceModule>::DllRegisterServer(bRegTypeLib);
  }
  // Every class's script in map order, the type library, then script 101; same locale handling.
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) noexcept {
    COrvSystemLocaleScope locale;
    return CAtlDllModuleT<COrvThumbnailServiceModule>::DllUnregisterServer(bUnRegTypeLib);
  }

 private:
  // The calling thread's locale is the system default for the scope.
  class COrvSystemLocaleScope {
   public:
    COrvSystemLocaleScope() noexcept : m_saved(::GetThreadLocale()) { ::SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~COrvSystemLocaleScope() noexcept { ::SetThreadLocale(m_saved); }
    COrvSystemLocaleScope(const COrvSystemLocaleScope&) = delete;
    COrvSystemLocaleScope& operator=(const COrvSystemLocaleScope&) = delete;

   private:
    LCID m_saved;
  };
};

// The one module object of the component (OrvThumbnailServiceGlobals.cpp).
extern COrvThumbnailServiceModule _AtlModule;
