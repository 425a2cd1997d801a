#include "OrvThumbnailSet.h"

#include "OrvImageProcessor.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "VekCOMUtils.h"
#include "VekLadder.h"
#include "VekTime.h"

namespace {

// Sets one thumbnail-namespace value through the item's collection, fetched anew.
void SetThumbnailValue(const IOrvItemPtr& item, const wchar_t* name, const _variant_t& value) {
  item->GetProperties()->SetValue(name, THUMBNAIL_NS, value);
}

_variant_t UIntValue(UINT value) {
  _variant_t v;
  v.vt = VT_UINT;
  v.uintVal = value;
  return v;
}

}  // namespace

bool COrvThumbnailSet::GetThumbnailSize(UINT width, UINT height, UINT longer, UINT& thumbWidth,
                                        UINT& thumbHeight) noexcept {
  thumbWidth = thumbHeight = 0;
  // A picture without pixels has no aspect ratio (0 / 0); it gives no thumbnail.
  if (width == 0 || height == 0) return false;
  const double ratio = width >= height ? (double)height / (double)width : (double)width / (double)height;
  // The ratio is at most 1, so the product never exceeds `longer`.
  const UINT shorter = (UINT)((double)longer * ratio);
  if (width >= height) {
    thumbWidth = longer;
    thumbHeight = shorter;
  } else {
    thumbWidth = shorter;
    thumbHeight = longer;
  }
  if (shorter == 0) {
    thumbWidth = thumbHeight = 0;
    return false;
  }
  return true;
}

void COrvThumbnailSet::Render(std::unique_ptr<Gdiplus::Image> picture, int ccwSteps, const CLSID& encoder,
                              IOrvItem* item, IOrvEnum* enumeration) {
  VEK_TRY {
    const IOrvItemPtr sourceItem(item);
    const IOrvEnumPtr output(enumeration);
    const UINT width = picture ? picture->GetWidth() : 0;
    const UINT height = picture ? picture->GetHeight() : 0;

    ULONG quality = kJpegQuality;
    const Gdiplus::EncoderParameters qualityBlock = COrvImageProcessor::LongParameter(Gdiplus::EncoderQuality, &quality);
    const DATE now = CVekTime::GetUTCTimeAsOleDate();
    _bstr_t itemGuid;

    // Drawn into the largest bitmap first; each later size from a copy of the previous bitmap.
    std::unique_ptr<Gdiplus::Image> source = std::move(picture);
    for (const uint16_t longer : kSizes) {
      UINT thumbWidth = 0, thumbHeight = 0;
      // No ratio or a side of 0: this size, and so every smaller one, cannot be made.
      if (!GetThumbnailSize(width, height, longer, thumbWidth, thumbHeight)) break;

      Gdiplus::Bitmap bitmap((INT)thumbWidth, (INT)thumbHeight, PixelFormat24bppRGB);
      COrvImageProcessor::ResizeImage(source.get(), &bitmap, (int)thumbWidth, (int)thumbHeight,
                                      Gdiplus::InterpolationModeBilinear);

      CVekBufSafeArray data;
      {
        CVekBufHGlobal block;
        CComPtr<IStream> stream = block.DetachStream();
        if (bitmap.Save(stream, &encoder, &qualityBlock) != Gdiplus::Ok) continue;  // this size only
        if (ccwSteps % 4 == 0) {
          CVekBufHGlobal written;
          written.AttachStream(stream);
          data = written;
        } else {
          Gdiplus::Image encoded(stream, FALSE);
          if (COrvImageProcessor::SaveImageRotated(&encoded, &data, ccwSteps) != Gdiplus::Ok) continue;
        }
      }

      if (itemGuid.length() == 0) itemGuid = sourceItem->GetGUID();
      const IOrvItemPtr thumbnail = CreateThumbnailItem(itemGuid, now, data, thumbWidth, thumbHeight, false);
      output->Add(_variant_t(static_cast<IUnknown*>(thumbnail.GetInterfacePtr()), true));

      // The next size is drawn from this size's unturned pixels. Without a copy there is nothing
      // to draw from: the smaller sizes would come out black, so the set ends here.
      source.reset(bitmap.Clone(Gdiplus::Rect(0, 0, (INT)thumbWidth, (INT)thumbHeight), PixelFormat24bppRGB));
      if (!source) break;
    }
  }
  VEK_CATCH(L"COrvThumbnailSet::Render")
}

IOrvItemPtr COrvThumbnailSet::CreateThumbnailItem(const _bstr_t& itemGuid, DATE lastModified, CVekBufSafeArray& data,
                                                  UINT width, UINT height, bool draft) {
  VEK_TRY {
    CComPtr<IUnknown> created = CVekCOMUtils::CreateObject(CLSID_OrvItem, L"OrvItemsLib::OrvItem", kVekClassContext);
    IOrvItemPtr thumbnail;
    VEK_CHECK_HRESULT(created->QueryInterface(IID_IOrvItem, (void**)&thumbnail), L"COrvThumbnailSet::CreateThumbnailItem");

    SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_ITEMGUID, _variant_t(itemGuid));
    SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, _variant_t(lastModified, VT_DATE));
    SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_SOURCE, _variant_t(THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM));
    SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_FORMAT, _variant_t(COrvImageProcessor::kJpegMimeType));
    SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_SIZE, _variant_t((int64_t)data.GetSize()));
    {
      // The byte array leaves the buffer; the item keeps its own copy.
      VARIANT detached = data.Detach();
      _variant_t bytes(detached, false);
      SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_DATA, bytes);
    }
    SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_WIDTH, UIntValue(width));
    SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_HEIGHT, UIntValue(height));
    if (draft) {
      _variant_t yes;
      yes.vt = VT_BOOL;
      yes.boolVal = VARIANT_TRUE;
      SetThumbnailValue(thumbnail, THUMBNAIL_PROPERTY_DRAFT, yes);
    }
    return thumbnail;
  }
  VEK_CATCH(L"COrvThumbnailSet::CreateThumbnailItem")
}
