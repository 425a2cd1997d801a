/*
 * Scales images and encodes them into byte arrays through GDI+, which must be started before any
 * of these calls. For a rotated JPEG, GetCcwSteps turns an orientation value into quarter turns,
 * and SaveImageRotated looks up the encoder, wraps the turn with LongParameter and leaves the
 * writing to SaveImageToSafeArray. The functions share no state.
 */
#include "OrvImageProcessor.h"

#include <cwchar>
#include <memory>
#include <new>

#include "VekLadder.h"

// Draws into the caller's target and stretches the source to exactly width by height, so keeping
// the proportions is up to the caller. A null source leaves the target's pixels as they are.
void COrvImageProcessor::ResizeImage(Gdiplus::Image* source, Gdiplus::Image* target, int width, int height,
                                     Gdiplus::InterpolationMode mode) {
  VEK_TRY {
    if (!target) return;
    Gdiplus::Graphics graphics(target);
    graphics.SetInterpolationMode(mode);
    if (source) graphics.DrawImage(source, Gdiplus::Rect(0, 0, width, height));
  }
  VEK_CATCH(L"COrvImageProcessor::ResizeImage")
}

// The output is assigned only after the encoder has succeeded; a failed save leaves its old
// content in place.
Gdiplus::Status COrvImageProcessor::SaveImageToSafeArray(Gdiplus::Image* image, CLSID encoder,
                                                         Gdiplus::EncoderParameters parameters,
                                                         CVekBufSafeArray* output) {
  VEK_TRY {
    if (!image || !output) return Gdiplus::InvalidParameter;
    // A stream over a new, growing block that it frees when released.
    CVekBufHGlobal block;
    CComPtr<IStream> stream = block.DetachStream();
    const Gdiplus::Status status = image->Save(stream, &encoder, &parameters);
    if (status != Gdiplus::Ok) return status;
    CVekBufHGlobal written;
    written.AttachStream(stream);
    *output = written;
    return Gdiplus::Ok;
  }
  VEK_CATCH(L"COrvImageProcessor::SaveImageToSafeArray")
}

// Returns the encoder's index, or -1 with clsid untouched. The size GDI+ reports is in bytes and
// covers the strings the entries point to, so the block must live until the CLSID is copied out.
int COrvImageProcessor::GetEncoderClsid(const wchar_t* mimeType, CLSID* clsid) {
  VEK_TRY {
    if (!mimeType || !clsid) return -1;
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    if (size == 0) return -1;
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]);
    if (!block) return -1;
    Gdiplus::ImageCodecInfo* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.get());
    if (Gdiplus::GetImageEncoders(count, size, codecs) != Gdiplus::Ok) return -1;
    for (UINT i = 0; i < count; ++i) {
      // The match is exact and case-sensitive.
      if (codecs[i].MimeType && std::wcscmp(codecs[i].MimeType, mimeType) == 0) {
        *clsid = codecs[i].Clsid;
        return (int)i;
      }
    }
    return -1;
  }
  VEK_CATCH(L"COrvImageProcessor::GetEncoderClsid")
}

Gdiplus::Status COrvImageProcessor::SaveImageRotated(Gdiplus::Image* image, CVekBufSafeArray* output, int ccwSteps) {
  VEK_TRY {
    CLSID jpeg = GUID_NULL;
    GetEncoderClsid(kJpegMimeType, &jpeg);
    // Counter-clockwise quarter turns as the encoder's clockwise transformations.
    ULONG transformation = 0;
    switch (((ccwSteps % 4) + 4) % 4) {
      // The switch value lies in 0 to 3 for negative counts too: -1 % 4 is -1, plus 4 gives 3,
      // hence Rotate90; 5 gives 1, hence Rotate270.
      case 1: transformation = Gdiplus::EncoderValueTransformRotate270; break;
      case 2: transformation = Gdiplus::EncoderValueTransformRotate180; break;
      case 3: transformation = Gdiplus::EncoderValueTransformRotate90; break;
      default: {
        Gdiplus::EncoderParameters none{};
        none.Count = 0;
        return SaveImageToSafeArray(image, jpeg, none, output);
      }
    }
    return SaveImageToSafeArray(image, jpeg, LongParameter(Gdiplus::EncoderTransformation, &transformation), output);
  }
  VEK_CATCH(L"COrvImageProcessor::SaveImageRotated")
}

int COrvImageProcessor::GetCcwSteps(int orientation) noexcept {
  int clockwise = 0;
  switch (orientation) {
    case 6: clockwise = 1; break;
    case 3: clockwise = 2; break;
    case 8: clockwise = 3; break;
    default: clockwise = 0; break;
  }
  // Orientation 6 is one clockwise turn, so (4 - 1) % 4 = 3 counter-clockwise steps, which
  // SaveImageRotated maps back to Rotate90. The modulo turns the 4 of an upright image into 0.
  return (4 - clockwise) % 4;
}

Gdiplus::EncoderParameters COrvImageProcessor::LongParameter(const GUID& guid, ULONG* value) noexcept {
  Gdiplus::EncoderParameters parameters{};
  parameters.Count = 1;
  parameters.Parameter[0].Guid = guid;
  parameters.Parameter[0].NumberOfValues = 1;
  parameters.Parameter[0].Type = Gdiplus::EncoderParameterValueTypeLong;
  // Only the pointer is stored, so the caller's variable must stay alive until the save has
  // returned.
  parameters.Parameter[0].Value = value;
  return parameters;
}
