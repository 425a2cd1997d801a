// COrvThumbnailImage, the COM class OrvThumbnailImage: the thumbnail plug-in for pictures
// ("image/jpeg", "image/bmp", "image/gif", "image/png", "image/tiff"; script 104).
//
// A full request renders the picture's thumbnail set (OrvThumbnailSet.h), turned upright by the
// picture's EXIF orientation. A draft request delivers the JPEG thumbnail a camera embedded in the
// file's EXIF block as one item with "Draft" VARIANT_TRUE, byte for byte when no turn is needed,
// without ever decoding the main picture; a file without one gives S_OK and no enumeration. The
// plug-in answers the draft capability and no other, and names no required properties.
//
// Each instance starts the imaging library in its constructor and shuts it down in its destructor,
// and looks the JPEG encoder up once. An instance is used by one thread at a time (each handler
// owns its plug-in objects); it keeps nothing of an item between calls.
#pragma once

#include "OrvAtl.h"
#include "OrvGdiPlus.h"
#include "OrvItems.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvThumbnailServiceModule.h"
#include "VekCOMUtils.h"
#include "VekLock.h"

class ATL_NO_VTABLE COrvThumbnailImage : public CComObjectRootEx<CComMultiThreadModel>,
                                         public CComCoClass<COrvThumbnailImage, &CLSID_OrvThumbnailImage>,
                                         public ISupportErrorInfo,
                                         public IOrvThumbnail {
 public:
  COrvThumbnailImage();
  virtual ~COrvThumbnailImage();

  DECLARE_REGISTRY_RESOURCEID(IDR_ORVTHUMBNAILIMAGE)

  BEGIN_COM_MAP(COrvThumbnailImage)
  COM_INTERFACE_ENTRY(IOrvThumbnail)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  DECLARE_PROTECT_FINAL_CONSTRUCT()

  HRESULT FinalConstruct() { return S_OK; }
  // Empties the class-object cache.
  void FinalRelease();

  // ISupportErrorInfo: S_OK for IOrvThumbnail only.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // IOrvThumbnail. nFlags: omitted is 0, an integer type gives its low 32 bits, anything else is
  // code 1010; bit 0 asks for the draft. The item's "URI" (metadata namespace) names the file.
  STDMETHOD(raw_Generate)(IOrvItem* piItem, VARIANT nFlags, IOrvEnum** ppiEnum) override;
  // VARIANT_TRUE for EOrvThumbnailCapability_DraftThumbnail only; always S_OK.
  STDMETHOD(raw_QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) override;
  // No collection (NULL) and S_OK.
  STDMETHOD(get_RequiredProperties)(IOrvProperties** ppiRetVal) override;

  // The plug-in's own mapping of an EXIF orientation to counter-clockwise quarter turns (6 gives
  // 3, 3 gives 2, 8 gives 1, everything else 0), the same as the image processor's.
  static int GetCcwSteps(int orientation) noexcept;

  // The picture's orientation from its property item 0x0112 when that is a SHORT; else 0.
  static int ReadOrientation(Gdiplus::Image& image);

 private:
  // The thumbnail set of the file, in a new enumeration (empty when nothing could be made).
  IOrvEnumPtr GenerateImpl(const IOrvItemPtr& item, const CStringW& path, LONG flags);
  // The draft of the file in a new enumeration of one item, or none.
  IOrvEnumPtr GenerateDraftImpl(const IOrvItemPtr& item, const CStringW& path, LONG flags);
  IOrvEnumPtr NewEnumeration();

  CVekCOMLock m_lock;  // the object's lock; an instance is used by one thread at a time
  CVekCOMClassFactory m_classFactory;
  ULONG_PTR m_gdiplusToken;
  CLSID m_jpegEncoder;
};
