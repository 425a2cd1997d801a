// The interfaces, classes, enumerations and constants of the type library OrvThumbnailServiceLib,
// as the component and its clients (the platform's server library among them) see them. The
// library's text (resources/OrvThumbnailService.tlb.txt, TYPELIB 1 of the module) describes the
// same IIDs, slots, DISPIDs and parameters; a test keeps the two in step.
//
// In the style of generated imports: `raw_X` (a property getter: `get_X`) returns the HRESULT;
// the inline `X` (`GetX`) raises a _com_error (with the thread's error information) on failure and
// returns the [retval]. The slot numbers count IUnknown's three and, for the dual interfaces,
// IDispatch's four slots first.
#pragma once

#include <cstdint>

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvDataStore.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"

// ---------------------------------------------------------------- library and classes
ORV_DEFINE_GUID(LIBID_OrvThumbnailServiceLib, "9345475D-46AF-45DA-9EE1-A754B570F784");
ORV_DEFINE_GUID(CLSID_OrvThumbnailService, "0A7F8E67-1A0C-424A-85FB-FA70F0DF9539");
ORV_DEFINE_GUID(CLSID_OrvThumbnailGenerator, "F793E0C3-D9D3-49E0-B373-3C9A51448A74");
ORV_DEFINE_GUID(CLSID_OrvThumbnailImage, "FA0018CA-BCA5-454B-989C-636C249356FF");
ORV_DEFINE_GUID(CLSID_OrvThumbnailAudio, "325275D8-6E6D-40B7-9B7C-BD58655C0A7C");
ORV_DEFINE_GUID(CLSID_OrvThumbnailVideo, "85DF47BE-6CA9-4982-91A3-B3FE1C868C63");
ORV_DEFINE_GUID(CLSID_OrvThumbnailFactory, "79856622-7B3A-4E6E-A763-81B6601DE08F");
// The constants module OrvThumbnailServiceConstants.
ORV_DEFINE_GUID(GUID_OrvThumbnailServiceConstants, "8D6E90D4-F379-4C17-87E6-C70AA91A089D");

// The classes by name, so that __uuidof(OrvThumbnailServiceLib::OrvThumbnailService) gives the
// CLSID.
namespace OrvThumbnailServiceLib {
struct OrvThumbnailService;
struct OrvThumbnailGenerator;
struct OrvThumbnailImage;
struct OrvThumbnailAudio;
struct OrvThumbnailVideo;
struct OrvThumbnailFactory;
}  // namespace OrvThumbnailServiceLib
ORV_DEFINE_IID(OrvThumbnailServiceLib::OrvThumbnailService, "0A7F8E67-1A0C-424A-85FB-FA70F0DF9539");
ORV_DEFINE_IID(OrvThumbnailServiceLib::OrvThumbnailGenerator, "F793E0C3-D9D3-49E0-B373-3C9A51448A74");
ORV_DEFINE_IID(OrvThumbnailServiceLib::OrvThumbnailImage, "FA0018CA-BCA5-454B-989C-636C249356FF");
ORV_DEFINE_IID(OrvThumbnailServiceLib::OrvThumbnailAudio, "325275D8-6E6D-40B7-9B7C-BD58655C0A7C");
ORV_DEFINE_IID(OrvThumbnailServiceLib::OrvThumbnailVideo, "85DF47BE-6CA9-4982-91A3-B3FE1C868C63");
ORV_DEFINE_IID(OrvThumbnailServiceLib::OrvThumbnailFactory, "79856622-7B3A-4E6E-A763-81B6601DE08F");

// ---------------------------------------------------------------- interfaces and smart pointers
struct IOrvThumbnailService;
struct IOrvThumbnailGenerator;
struct IOrvThumbnail;
struct IOrvThumbnailFactory;

ORV_DEFINE_IID(IOrvThumbnailService, "CFB1839C-E7F0-40AA-A260-2EBA182DF34E");
ORV_DEFINE_IID(IOrvThumbnailGenerator, "29F9887F-345A-408A-95AC-06CF9A8A996A");
ORV_DEFINE_IID(IOrvThumbnail, "AC4D5076-DBB6-484A-8DE3-7D64CE2EC1B6");
ORV_DEFINE_IID(IOrvThumbnailFactory, "009A41B3-6B59-4645-ABE4-9F7E6E9F8569");

#define IID_IOrvThumbnailService __uuidof(IOrvThumbnailService)
#define IID_IOrvThumbnailGenerator __uuidof(IOrvThumbnailGenerator)
#define IID_IOrvThumbnail __uuidof(IOrvThumbnail)
#define IID_IOrvThumbnailFactory __uuidof(IOrvThumbnailFactory)

_COM_SMARTPTR_TYPEDEF(IOrvThumbnailService, __uuidof(IOrvThumbnailService));
_COM_SMARTPTR_TYPEDEF(IOrvThumbnailGenerator, __uuidof(IOrvThumbnailGenerator));
_COM_SMARTPTR_TYPEDEF(IOrvThumbnail, __uuidof(IOrvThumbnail));
_COM_SMARTPTR_TYPEDEF(IOrvThumbnailFactory, __uuidof(IOrvThumbnailFactory));

// ---------------------------------------------------------------- enumerations (32-bit values)
enum EOrvThumbnailEventType : int32_t {
  EOrvThumbnailEventType_ThumnbailGenerated = 1,
  EOrvThumbnailEventType_ThumnbailDeleted = 2,
  EOrvThumbnailEventType_ThumnbailUpdated = 3,
};

enum EOrvGetThumbnailsFlags : int32_t {
  EOrvThumbnailSize_Small = 1,
  EOrvThumbnailSize_Medium = 2,
  EOrvThumbnailSize_Large = 3,
  EOrvGetThumbnailsFlags_SizeMask = 7,
  EOrvGetThumbnailsFlags_Synchronous = 8,
  EOrvGetThumbnailsFlags_SynchronousStoreToDB = 16,
  EOrvGetThumbnailsFlags_ThumbnailData = 32,
};

enum EOrvGenerateFlags : int32_t {
  EOrvGenerateFlags_DraftThumbnail = 1,
};

enum EOrvSearchOrder : int32_t {
  EOrvMelodeck = 1,
  EOrvWMP = 2,
  EOrviTunes = 3,
};

enum EOrvThumbnailCapability : int32_t {
  EOrvThumbnailCapability_DraftThumbnail = 1,
  EOrvThumbnailCapability_RequiredProperties = 2,
};

// ---------------------------------------------------------------- constants module
// OrvThumbnailServiceConstants: the eighteen texts, in the library's order. The namespaces are
// the platform's URIs (OrvNamespaces.h).
inline constexpr wchar_t THUMBNAIL_EVENT_NS[] = ORV_NS_THUMBNAIL_EVENT;
inline constexpr wchar_t THUMBNAIL_EVENT_PROPERTY_TYPE[] = L"Type";
inline constexpr wchar_t THUMBNAIL_EVENT_PROPERTY_THUMBNAIL[] = L"Thumbnail";
inline constexpr wchar_t THUMBNAIL_NS[] = ORV_NS_THUMBNAIL;
inline constexpr wchar_t THUMBNAIL_PROPERTY_GUID[] = L"GUID";
inline constexpr wchar_t THUMBNAIL_PROPERTY_ITEMGUID[] = L"ItemGUID";
inline constexpr wchar_t THUMBNAIL_PROPERTY_LASTMODIFIEDDATE[] = L"LastModifiedDate";
inline constexpr wchar_t THUMBNAIL_PROPERTY_SOURCE[] = L"Source";
inline constexpr wchar_t THUMBNAIL_PROPERTY_FORMAT[] = L"Format";
inline constexpr wchar_t THUMBNAIL_PROPERTY_SIZE[] = L"Size";
inline constexpr wchar_t THUMBNAIL_PROPERTY_DATA[] = L"Data";
inline constexpr wchar_t THUMBNAIL_PROPERTY_WIDTH[] = L"Width";
inline constexpr wchar_t THUMBNAIL_PROPERTY_HEIGHT[] = L"Height";
inline constexpr wchar_t THUMBNAIL_PROPERTY_DRAFT[] = L"Draft";
inline constexpr wchar_t SCHEMA_TYPE_THUMBNAIL[] = L"Thumbnail";
inline constexpr wchar_t THUMBNAIL_INTERNAL_NS[] = ORV_NS_THUMBNAIL_INTERNAL;
inline constexpr wchar_t THUMBNAIL_PROPERTY_CREATEDRAFT[] = L"CreateDraft";
inline constexpr wchar_t THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM[] = L"OrvPlatform";

// ---------------------------------------------------------------- IOrvThumbnailService
// The service a client creates in its own process. Dual, OLE-automation compatible.
struct IOrvThumbnailService : public IDispatch {
  // 7, DISPID 1: opens the stores of a data-store path; nFlags is not read.
  HRESULT Init(_bstr_t strDataStorePath, const _variant_t& nFlags = vtMissing);
  // 8, DISPID 2: the thumbnails of an item or of an enumeration of items (EOrvGetThumbnailsFlags).
  IOrvEnumPtr GetThumbnails(IDispatch* piItemOrEnum, const _variant_t& dwFlags = vtMissing);
  // 9, DISPID 3: the thumbnails' records without their data.
  IOrvEnumPtr GetThumbnailsMetaData(IDispatch* piItemOrEnum, const _variant_t& dwFlags = vtMissing);
  // 10, DISPID 4: the thumbnail store.
  IOrvDataStorePtr GetThumbnailDS();
  // 11, DISPID 5
  HRESULT UpdateThumbnails(IDispatch* piItemOrEnum, const _variant_t& dwFlags = vtMissing);
  // 12 to 14, DISPIDs 6 to 8: the per-user settings.
  HRESULT EnableSearch(VARIANT_BOOL flag);
  HRESULT WriteIntoFile(VARIANT_BOOL flag);
  HRESULT SearchOrder(const _variant_t& varSearchOrder);
  // 15, DISPID 9: an audio item's thumbnails from an image file.
  HRESULT UpdateThumbnailFromFile(_bstr_t STRImagePath, _bstr_t strItemGUID);

  STDMETHOD(raw_Init)(BSTR strDataStorePath, VARIANT nFlags) = 0;
  STDMETHOD(raw_GetThumbnails)(IDispatch* piItemOrEnum, VARIANT dwFlags, IOrvEnum** ppiEnum) = 0;
  STDMETHOD(raw_GetThumbnailsMetaData)(IDispatch* piItemOrEnum, VARIANT dwFlags, IOrvEnum** ppiEnum) = 0;
  STDMETHOD(raw_GetThumbnailDS)(IOrvDataStore** ppiThumbnailDS) = 0;
  STDMETHOD(raw_UpdateThumbnails)(IDispatch* piItemOrEnum, VARIANT dwFlags) = 0;
  STDMETHOD(raw_EnableSearch)(VARIANT_BOOL flag) = 0;
  STDMETHOD(raw_WriteIntoFile)(VARIANT_BOOL flag) = 0;
  STDMETHOD(raw_SearchOrder)(VARIANT varSearchOrder) = 0;
  STDMETHOD(raw_UpdateThumbnailFromFile)(BSTR STRImagePath, BSTR strItemGUID) = 0;
};

// ---------------------------------------------------------------- IOrvThumbnailGenerator
// The generator the server library hands out. Dual, OLE-automation compatible.
struct IOrvThumbnailGenerator : public IDispatch {
  HRESULT Init(_bstr_t strDataStorePath, const _variant_t& nFlags = vtMissing);
  HRESULT Generate(_bstr_t strXML, const _variant_t& nFlags = vtMissing);

  STDMETHOD(raw_Init)(BSTR strDataStorePath, VARIANT nFlags) = 0;  // slot 7, DISPID 1
  STDMETHOD(raw_Generate)(BSTR strXML, VARIANT nFlags) = 0;        // slot 8, DISPID 2
};

// ---------------------------------------------------------------- IOrvThumbnail
// The plug-in contract. Derived from IUnknown (not dual), OLE-automation compatible.
struct IOrvThumbnail : public IUnknown {
  // 3, DISPID 0x60010000: the thumbnail items of an item (EOrvGenerateFlags).
  IOrvEnumPtr Generate(IOrvItem* piItem, const _variant_t& nFlags = vtMissing);
  // 4, DISPID 0x60010001: whether the plug-in has a capability (EOrvThumbnailCapability).
  VARIANT_BOOL QueryCapability(LONG nCapability);
  // 5, DISPID 0x60010002, property get: the item properties the plug-in needs.
  IOrvPropertiesPtr GetRequiredProperties();

  STDMETHOD(raw_Generate)(IOrvItem* piItem, VARIANT nFlags, IOrvEnum** ppiEnum) = 0;
  STDMETHOD(raw_QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) = 0;
  STDMETHOD(get_RequiredProperties)(IOrvProperties** ppiRetVal) = 0;
};

// ---------------------------------------------------------------- IOrvThumbnailFactory
// The plug-ins of an item's type. Dual, OLE-automation compatible.
struct IOrvThumbnailFactory : public IDispatch {
  // 7, DISPID 0x60020000: an enumeration of the plug-in objects (VT_UNKNOWN elements).
  IOrvEnumPtr CreatePlugin(IOrvItem* piItem, const _variant_t& nFlags = vtMissing);

  STDMETHOD(raw_CreatePlugin)(IOrvItem* piItem, VARIANT nFlags, IOrvEnum** ppiPlugin) = 0;
};

// ---------------------------------------------------------------- raising wrappers
namespace orv::thumbnail_detail {
template <class I>
inline HRESULT Check(HRESULT hr, I* self) {
  if (FAILED(hr)) _com_issue_errorex(hr, self, __uuidof(I));
  return hr;
}
}  // namespace orv::thumbnail_detail

#define ORV_THUMBNAIL_CHECK(Itf, call) ::orv::thumbnail_detail::Check<Itf>((call), this)

// IOrvThumbnailService
inline HRESULT IOrvThumbnailService::Init(_bstr_t strDataStorePath, const _variant_t& nFlags) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_Init(strDataStorePath, nFlags));
}
inline IOrvEnumPtr IOrvThumbnailService::GetThumbnails(IDispatch* piItemOrEnum, const _variant_t& dwFlags) {
  IOrvEnum* out = nullptr;
  ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_GetThumbnails(piItemOrEnum, dwFlags, &out));
  return IOrvEnumPtr(out, false);
}
inline IOrvEnumPtr IOrvThumbnailService::GetThumbnailsMetaData(IDispatch* piItemOrEnum, const _variant_t& dwFlags) {
  IOrvEnum* out = nullptr;
  ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_GetThumbnailsMetaData(piItemOrEnum, dwFlags, &out));
  return IOrvEnumPtr(out, false);
}
inline IOrvDataStorePtr IOrvThumbnailService::GetThumbnailDS() {
  IOrvDataStore* out = nullptr;
  ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_GetThumbnailDS(&out));
  return IOrvDataStorePtr(out, false);
}
inline HRESULT IOrvThumbnailService::UpdateThumbnails(IDispatch* piItemOrEnum, const _variant_t& dwFlags) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_UpdateThumbnails(piItemOrEnum, dwFlags));
}
inline HRESULT IOrvThumbnailService::EnableSearch(VARIANT_BOOL flag) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_EnableSearch(flag));
}
inline HRESULT IOrvThumbnailService::WriteIntoFile(VARIANT_BOOL flag) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_WriteIntoFile(flag));
}
inline HRESULT IOrvThumbnailService::SearchOrder(const _variant_t& varSearchOrder) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_SearchOrder(varSearchOrder));
}
inline HRESULT IOrvThumbnailService::UpdateThumbnailFromFile(_bstr_t STRImagePath, _bstr_t strItemGUID) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailService, raw_UpdateThumbnailFromFile(STRImagePath, strItemGUID));
}

// IOrvThumbnailGenerator
inline HRESULT IOrvThumbnailGenerator::Init(_bstr_t strDataStorePath, const _variant_t& nFlags) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailGenerator, raw_Init(strDataStorePath, nFlags));
}
inline HRESULT IOrvThumbnailGenerator::Generate(_bstr_t strXML, const _variant_t& nFlags) {
  return ORV_THUMBNAIL_CHECK(IOrvThumbnailGenerator, raw_Generate(strXML, nFlags));
}

// IOrvThumbnail
inline IOrvEnumPtr IOrvThumbnail::Generate(IOrvItem* piItem, const _variant_t& nFlags) {
  IOrvEnum* out = nullptr;
  ORV_THUMBNAIL_CHECK(IOrvThumbnail, raw_Generate(piItem, nFlags, &out));
  return IOrvEnumPtr(out, false);
}
inline VARIANT_BOOL IOrvThumbnail::QueryCapability(LONG nCapability) {
  VARIANT_BOOL has = VARIANT_FALSE;
  ORV_THUMBNAIL_CHECK(IOrvThumbnail, raw_QueryCapability(nCapability, &has));
  return has;
}
inline IOrvPropertiesPtr IOrvThumbnail::GetRequiredProperties() {
  IOrvProperties* out = nullptr;
  ORV_THUMBNAIL_CHECK(IOrvThumbnail, get_RequiredProperties(&out));
  return IOrvPropertiesPtr(out, false);
}

// IOrvThumbnailFactory
inline IOrvEnumPtr IOrvThumbnailFactory::CreatePlugin(IOrvItem* piItem, const _variant_t& nFlags) {
  IOrvEnum* out = nullptr;
  ORV_THUMBNAIL_CHECK(IOrvThumbnailFactory, raw_CreatePlugin(piItem, nFlags, &out));
  return IOrvEnumPtr(out, false);
}

#undef ORV_THUMBNAIL_CHECK
