// COrvImageProcessor: the imaging work behind every thumbnail, as static functions without state.
// It draws a picture scaled into a bitmap, encodes an image into a byte buffer, finds an encoder by
// its MIME type, re-encodes an image as a JPEG turned by quarter turns, and turns an EXIF
// orientation into counter-clockwise quarter turns.
//
// The imaging library is started by the object that calls these functions (each plug-in and the
// service, in their constructors); the functions never start or stop it. Every imaging object a
// function makes lives only for the call, so the functions may run on any thread at once.
#pragma once

#include "OrvCom.h"
#include "OrvGdiPlus.h"
#include "VekBuf.h"

class COrvImageProcessor {
 public:
  COrvImageProcessor() = delete;

  // The one MIME type every thumbnail is written in.
  static constexpr const wchar_t* kJpegMimeType = L"image/jpeg";

  // Draws the whole source scaled into the rectangle (0, 0, width, height) of the target with the
  // interpolation mode. No status is examined: a target without pixels or a missing source draws
  // nothing and reports nothing.
  static void ResizeImage(Gdiplus::Image* source, Gdiplus::Image* target, int width, int height,
                          Gdiplus::InterpolationMode mode);

  // Encodes the image with the encoder and its parameters into a memory stream and copies the
  // bytes into the output, replacing what it held. A failed encoding returns its status and leaves
  // the output as it was.
  static Gdiplus::Status SaveImageToSafeArray(Gdiplus::Image* image, CLSID encoder, Gdiplus::EncoderParameters parameters,
                                              CVekBufSafeArray* output);

  // The index of the first encoder whose MIME type equals the text exactly (case counts), its
  // CLSID written to the result; -1, the result untouched, when none does.
  static int GetEncoderClsid(const wchar_t* mimeType, CLSID* clsid);

  // A JPEG of the image turned by counter-clockwise quarter turns (1 to 3; the count is taken
  // modulo 4, and 0 encodes the image unturned), written into the output as SaveImageToSafeArray
  // does. No quality is given.
  static Gdiplus::Status SaveImageRotated(Gdiplus::Image* image, CVekBufSafeArray* output, int ccwSteps);

  // Counter-clockwise quarter turns that make a picture of that EXIF orientation upright: 3 for 6,
  // 2 for 3, 1 for 8, 0 for every other value. Mirrored orientations (2, 4, 5, 7) count as upright:
  // nothing is ever mirrored.
  static int GetCcwSteps(int orientation) noexcept;

  // An encoder block of one Long parameter.
  static Gdiplus::EncoderParameters LongParameter(const GUID& guid, ULONG* value) noexcept;
};
