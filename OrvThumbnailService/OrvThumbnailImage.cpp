/*
 * Makes thumbnails of picture files through GDI+, either a full set rendered from the picture or a
 * draft taken from its EXIF block. raw_Generate checks the arguments, reads the file's path from
 * the item and picks one of two routes by the draft flag. Both turn the result upright with the
 * same orientation mapping, but the full route reads the orientation through GDI+ and the draft
 * route through the EXIF reader. They also differ when there is nothing to deliver: the full route
 * returns an empty enumeration, the draft route none.
 */
#include "OrvThumbnailImage.h"

#include <cstring>
#include <memory>
#include <new>

#include "OrvImageProcessor.h"
#include "OrvMethodTrace.h"
#include "OrvThumbnailPlugin.h"
#include "OrvThumbnailSet.h"
#include "VekException.h"
#include "VekExifInfo.h"
#include "VekLadder.h"
#include "VekTime.h"
#include "VekVariant.h"

OBJECT_ENTRY_AUTO_ORDER(EOrvObjectMapOrder_Image, CLSID_OrvThumbnailImage, COrvThumbnailImage)

namespace {

// An image of the file, or null when none could be made (a file that does not decode still gives
// an image, of 0 x 0).
std::unique_ptr<Gdiplus::Image> LoadImage(const CStringW& path, const wchar_t* function) {
  // The constructor reports a bad file through the image's status and does not throw, so only a
  // failed allocation shows up as null.
  std::unique_ptr<Gdiplus::Image> image(new (std::nothrow) Gdiplus::Image(path.GetString(), FALSE));
  if (!image) VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, function);
  return image;
}

}  // namespace

// The library has to be started before the encoder lookup, which goes through it. The token starts
// at 0 so that the destructor passes a defined value even after a failed start.
COrvThumbnailImage::COrvThumbnailImage() : m_gdiplusToken(0), m_jpegEncoder(GUID_NULL) {
  VEK_CTOR_TRY {
    Gdiplus::GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    // Neither result is examined: a library that did not start only fails the picture calls.
    Gdiplus::GdiplusStartup(&m_gdiplusToken, &input, nullptr);
    COrvImageProcessor::GetEncoderClsid(COrvImageProcessor::kJpegMimeType, &m_jpegEncoder);
  }
  VEK_CTOR_CATCH(L"COrvThumbnailImage::COrvThumbnailImage")
}

// GDI+ objects must be gone before the shutdown; the images made here are locals of the generate
// calls, so none is held by the instance at this point.
COrvThumbnailImage::~COrvThumbnailImage() {
  VEK_CTOR_TRY { Gdiplus::GdiplusShutdown(m_gdiplusToken); }
  VEK_CTOR_CATCH(L"COrvThumbnailImage::~COrvThumbnailImage")
}

// ATL calls this when the last reference is released, before the destructor runs.
void COrvThumbnailImage::FinalRelease() {
  VEK_CTOR_TRY { m_classFactory.Clear(); }
  VEK_CTOR_CATCH(L"COrvThumbnailImage::FinalRelease")
}

STDMETHODIMP COrvThumbnailImage::InterfaceSupportsErrorInfo(REFIID riid) {
  return InlineIsEqualGUID(riid, IID_IOrvThumbnail) ? S_OK : S_FALSE;
}

// The result is set to null before anything can fail, so a caller never sees a stale pointer. Null
// together with S_OK is a valid outcome: a draft was asked for and none could be made. Otherwise
// Detach passes the one reference on to the caller.
STDMETHODIMP COrvThumbnailImage::raw_Generate(IOrvItem* piItem, VARIANT nFlags, IOrvEnum** ppiEnum) {
  VEK_COM_TRY {
    if (!ppiEnum) VEK_THROW_HRESULT(E_POINTER, L"COrvThumbnailImage::Generate");
    *ppiEnum = nullptr;

    // An object that is not an item counts as none: using it fails with E_POINTER.
    const IUnknownPtr unknown(piItem);
    const IOrvItemPtr item(unknown);

    LONG flags = 0;
    if (!CVekVariant::IsMissing(nFlags)) {
      // The variant's type decides, not its value: a double holding 1.0 is refused, not converted.
      if (!CVekVariant::IsIntegerType(nFlags))
        VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailImage::Generate");
      // Higher bits are dropped: a 64-bit 0x100000001 becomes 1 and asks for a draft.
      flags = (LONG)(int32_t)CVekVariant::ToInt(nFlags);
    }

    _variant_t uri = item->GetProperties()->GetValue(ORV_PROPERTY_URI, ORV_NS_METADATA);
    _variant_t text;
    const HRESULT hr = ::VariantChangeType(&text, &uri, 0, VT_BSTR);
    if (FAILED(hr)) _com_issue_error(hr);
    const CStringW path(text.bstrVal, (int)SysStringLen(text.bstrVal));
    if (path.IsEmpty())
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailImage::Generate");

    IOrvEnumPtr result = (flags & EOrvGenerateFlags_DraftThumbnail) ? GenerateDraftImpl(item, path, flags)
                                                                    : GenerateImpl(item, path, flags);
    *ppiEnum = result.Detach();
  }
  VEK_COM_CATCH(L"COrvThumbnailImage::Generate", CLSID_OrvThumbnailImage, IID_IOrvThumbnail)
  return S_OK;
}

// Answering no for required properties makes the handler use its default pair, item type and URI;
// the URI is what raw_Generate reads.
STDMETHODIMP COrvThumbnailImage::raw_QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) {
  VEK_COM_TRY {
    if (!pbRetVal) VEK_THROW_HRESULT(E_POINTER, L"COrvThumbnailImage::QueryCapability");
    *pbRetVal = nCapability == EOrvThumbnailCapability_DraftThumbnail ? VARIANT_TRUE : VARIANT_FALSE;
  }
  VEK_COM_CATCH(L"COrvThumbnailImage::QueryCapability", CLSID_OrvThumbnailImage, IID_IOrvThumbnail)
  return S_OK;
}

// The handler would fail on this null collection, but it asks for one only after a yes to the
// required-properties capability, which this class does not give.
STDMETHODIMP COrvThumbnailImage::get_RequiredProperties(IOrvProperties** ppiRetVal) {
  VEK_COM_TRY {
    if (!ppiRetVal) VEK_THROW_HRESULT(E_POINTER, L"COrvThumbnailImage::get_RequiredProperties");
    *ppiRetVal = nullptr;
  }
  VEK_COM_CATCH(L"COrvThumbnailImage::get_RequiredProperties", CLSID_OrvThumbnailImage, IID_IOrvThumbnail)
  return S_OK;
}

// Orientation 6 needs a quarter turn clockwise, which is three counter-clockwise; 3 is upside down
// and needs two; 8 needs one. The mirrored orientations 2, 4, 5 and 7 fall to the default and are
// not turned.
int COrvThumbnailImage::GetCcwSteps(int orientation) noexcept {
  switch (orientation) {
    case 6: return 3;
    case 3: return 2;
    case 8: return 1;
    default: return 0;
  }
}

// The reported size covers the property header and its data in one block, and the value pointer
// leads into that same block, so the block must live until the copy is done. The length is in
// bytes, hence at least 2 for a SHORT. Every way out without a usable value gives 0, which
// GetCcwSteps turns into no rotation.
int COrvThumbnailImage::ReadOrientation(Gdiplus::Image& image) {
  VEK_TRY {
    const UINT size = image.GetPropertyItemSize(PropertyTagOrientation);
    if (size == 0) return 0;
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]);
    if (!block) return 0;
    Gdiplus::PropertyItem* property = reinterpret_cast<Gdiplus::PropertyItem*>(block.get());
    if (image.GetPropertyItem(PropertyTagOrientation, size, property) != Gdiplus::Ok) return 0;
    if (!property->value || property->type != PropertyTagTypeShort || property->length < sizeof(int16_t)) return 0;
    int16_t orientation = 0;
    std::memcpy(&orientation, property->value, sizeof(orientation));
    return orientation;
  }
  VEK_CATCH(L"COrvThumbnailImage::ReadOrientation")
}

IOrvEnumPtr COrvThumbnailImage::NewEnumeration() {
  VEK_TRY {
    CComPtr<IUnknown> created = m_classFactory.CreateObject(CLSID_OrvEnum, L"OrvItemsLib::OrvEnum");
    IOrvEnumPtr enumeration;
    VEK_CHECK_HRESULT(created->QueryInterface(IID_IOrvEnum, (void**)&enumeration),
                      L"COrvThumbnailImage::NewEnumeration");
    return enumeration;
  }
  VEK_CATCH(L"COrvThumbnailImage::NewEnumeration")
}

// The file is opened twice. GDI+ keeps a file open as long as its image lives, so the probe sits
// in its own scope and is closed before the picture is loaded for Render, which receives ownership
// of it. Example: a file with orientation 6 gives 3 steps, and the set is rendered with three
// counter-clockwise quarter turns.
IOrvEnumPtr COrvThumbnailImage::GenerateImpl(const IOrvItemPtr& item, const CStringW& path, LONG /*flags*/) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailImage::GenerateImpl");
  VEK_TRY {
    // Made before any picture work: a picture that yields nothing still gives an empty enumeration.
    IOrvEnumPtr enumeration = NewEnumeration();

    int ccwSteps = 0;
    {
      std::unique_ptr<Gdiplus::Image> probe = LoadImage(path, L"COrvThumbnailImage::GenerateImpl");
      ccwSteps = GetCcwSteps(ReadOrientation(*probe));
    }
    std::unique_ptr<Gdiplus::Image> picture = LoadImage(path, L"COrvThumbnailImage::GenerateImpl");
    COrvThumbnailSet::Render(std::move(picture), ccwSteps, m_jpegEncoder, item, enumeration);

    ORV_METHOD_TRACE_END();
    return enumeration;
  }
  VEK_CATCH(L"COrvThumbnailImage::GenerateImpl")
}

// The enumeration stays null until a draft exists, unlike in GenerateImpl. The thumbnail switch is
// set before open, since opening is what reads the file.
IOrvEnumPtr COrvThumbnailImage::GenerateDraftImpl(const IOrvItemPtr& item, const CStringW& path, LONG /*flags*/) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailImage::GenerateDraftImpl");
  VEK_TRY {
    IOrvEnumPtr enumeration;
    CVekExifInfo exif;
    exif.m_bReadThumbnail = true;
    exif.open(path.GetString());

    if (exif.m_Thumbnail.GetSize() != 0) {
      // A second buffer feeds the stream, because the bytes in the EXIF object are still needed
      // below when no turn is made.
      CVekBufHGlobal embedded;
      embedded = exif.m_Thumbnail;
      CComPtr<IStream> stream = embedded.DetachStream();
      // GDI+ reads from the stream for as long as the image lives. The stream is declared first
      // and so is released after the image.
      Gdiplus::Image decoded(stream, FALSE);
      // The turn comes from the file's EXIF data, so the main picture need not be opened. When it
      // is 0, the decoded thumbnail serves only to give width and height.
      const int ccwSteps = GetCcwSteps((int)exif.GetExifInfo().Orientation);

      CVekBufSafeArray data;
      bool made = true;
      if (ccwSteps != 0)
        made = COrvImageProcessor::SaveImageRotated(&decoded, &data, ccwSteps) == Gdiplus::Ok;
      else
        data = exif.m_Thumbnail;  // exactly the bytes the file holds

      // A turn that could not be saved gives no draft at all, not one lying on its side.
      if (made) {
        const UINT width = decoded.GetWidth(), height = decoded.GetHeight();
        // The draft carries the source item's GUID, the current UTC time and, through the last
        // argument, the draft mark.
        const IOrvItemPtr draft = COrvThumbnailSet::CreateThumbnailItem(
            item->GetGUID(), CVekTime::GetUTCTimeAsOleDate(), data, width, height, true);
        enumeration = NewEnumeration();
        // The true makes the variant add its own reference, so it and the smart pointer each
        // release one.
        enumeration->Add(_variant_t(static_cast<IUnknown*>(draft.GetInterfacePtr()), true));
      }
    }

    ORV_METHOD_TRACE_END();
    return enumeration;
  }
  VEK_CATCH(L"COrvThumbnailImage::GenerateDraftImpl")
}
