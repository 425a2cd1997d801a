// The imaging API of the platform (libplatimaging.so): start-up tokens, images and 24-bit bitmaps
// decoded from files or streams (JPEG, PNG, GIF, TIFF, BMP), drawing scaled with an interpolation
// mode, property items, the encoder list and saving to a stream with quality and quarter turns.
//
// Images decode lazily: the header is read at construction, the pixels at the first use. A JPEG
// whose first use is a draw into a small rectangle is decoded with the codec's DCT scaling, while
// GetWidth/GetHeight keep reporting its full size. Nothing is ever turned on load.
//
// Threads: one object is used by one thread at a time; different objects work on different
// threads at once without any lock shared between them.
#pragma once

#include "OrvCom.h"
#include "OrvWinTypes.h"

#define ORV_IMAGING_API ORV_EXPORT

typedef INT PixelFormat;
typedef ULONG PROPID;

// Pixel formats (the values the platform's callers know).
inline constexpr PixelFormat PixelFormatIndexed = 0x00010000;
inline constexpr PixelFormat PixelFormatGDI = 0x00020000;
inline constexpr PixelFormat PixelFormatAlpha = 0x00040000;
inline constexpr PixelFormat PixelFormatPAlpha = 0x00080000;
inline constexpr PixelFormat PixelFormatUndefined = 0;
inline constexpr PixelFormat PixelFormatDontCare = 0;
inline constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
inline constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;

// Property tags and types.
inline constexpr PROPID PropertyTagOrientation = 0x0112;
inline constexpr WORD PropertyTagTypeByte = 1;
inline constexpr WORD PropertyTagTypeASCII = 2;
inline constexpr WORD PropertyTagTypeShort = 3;
inline constexpr WORD PropertyTagTypeLong = 4;
inline constexpr WORD PropertyTagTypeRational = 5;
inline constexpr WORD PropertyTagTypeUndefined = 7;
inline constexpr WORD PropertyTagTypeSLONG = 9;
inline constexpr WORD PropertyTagTypeSRational = 10;

namespace Gdiplus {

typedef float REAL;
typedef DWORD ARGB;

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

// ---------------------------------------------------------------- start-up

enum DebugEventLevel { DebugEventLevelFatal, DebugEventLevelWarning };
typedef VOID (*DebugEventProc)(DebugEventLevel level, CHAR* message);
typedef Status (*NotificationHookProc)(ULONG_PTR* token);
typedef VOID (*NotificationUnhookProc)(ULONG_PTR token);

struct GdiplusStartupInput {
  UINT32 GdiplusVersion;
  DebugEventProc DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
  GdiplusStartupInput(DebugEventProc callback = nullptr, BOOL suppressBackgroundThread = FALSE,
                      BOOL suppressExternalCodecs = FALSE)
      : GdiplusVersion(1),
        DebugEventCallback(callback),
        SuppressBackgroundThread(suppressBackgroundThread),
        SuppressExternalCodecs(suppressExternalCodecs) {}
};

struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};

// Counted and thread-safe; the token is never 0. Needs GdiplusVersion 1.
ORV_IMAGING_API Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                                      GdiplusStartupOutput* output = nullptr);
// Does nothing for 0 or a token it did not hand out. Objects keep working whatever the count.
ORV_IMAGING_API VOID GdiplusShutdown(ULONG_PTR token);

// ---------------------------------------------------------------- geometry and colour

struct Point {
  INT X, Y;
  Point() : X(0), Y(0) {}
  Point(INT x, INT y) : X(x), Y(y) {}
};

struct Size {
  INT Width, Height;
  Size() : Width(0), Height(0) {}
  Size(INT width, INT height) : Width(width), Height(height) {}
};

struct Rect {
  INT X, Y, Width, Height;
  Rect() : X(0), Y(0), Width(0), Height(0) {}
  Rect(INT x, INT y, INT width, INT height) : X(x), Y(y), Width(width), Height(height) {}
  INT GetLeft() const { return X; }
  INT GetTop() const { return Y; }
  INT GetRight() const { return X + Width; }
  INT GetBottom() const { return Y + Height; }
  BOOL IsEmptyArea() const { return Width <= 0 || Height <= 0; }
};

struct RectF {
  REAL X, Y, Width, Height;
  RectF() : X(0), Y(0), Width(0), Height(0) {}
  RectF(REAL x, REAL y, REAL width, REAL height) : X(x), Y(y), Width(width), Height(height) {}
  REAL GetLeft() const { return X; }
  REAL GetTop() const { return Y; }
  REAL GetRight() const { return X + Width; }
  REAL GetBottom() const { return Y + Height; }
};

class Color {
 public:
  enum : ARGB { Black = 0xFF000000u, White = 0xFFFFFFFFu, Red = 0xFFFF0000u, Green = 0xFF008000u, Blue = 0xFF0000FFu,
                Transparent = 0x00FFFFFFu };
  enum { AlphaShift = 24, RedShift = 16, GreenShift = 8, BlueShift = 0 };

  Color() : Argb(Black) {}
  Color(BYTE r, BYTE g, BYTE b) : Argb(MakeARGB(255, r, g, b)) {}
  Color(BYTE a, BYTE r, BYTE g, BYTE b) : Argb(MakeARGB(a, r, g, b)) {}
  Color(ARGB argb) : Argb(argb) {}

  BYTE GetA() const { return (BYTE)(Argb >> AlphaShift); }
  BYTE GetR() const { return (BYTE)(Argb >> RedShift); }
  BYTE GetG() const { return (BYTE)(Argb >> GreenShift); }
  BYTE GetB() const { return (BYTE)(Argb >> BlueShift); }
  BYTE GetAlpha() const { return GetA(); }
  BYTE GetRed() const { return GetR(); }
  BYTE GetGreen() const { return GetG(); }
  BYTE GetBlue() const { return GetB(); }
  ARGB GetValue() const { return Argb; }
  VOID SetValue(ARGB argb) { Argb = argb; }
  static ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b) {
    return ((ARGB)a << AlphaShift) | ((ARGB)r << RedShift) | ((ARGB)g << GreenShift) | ((ARGB)b << BlueShift);
  }

 protected:
  ARGB Argb;
};

// ---------------------------------------------------------------- pixels and properties

enum ImageLockMode { ImageLockModeRead = 0x0001, ImageLockModeWrite = 0x0002, ImageLockModeUserInputBuf = 0x0004 };

struct BitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  ::PixelFormat PixelFormat;
  VOID* Scan0;
  UINT_PTR Reserved;
};

struct PropertyItem {
  PROPID id;
  ULONG length;  // bytes of value
  WORD type;     // PropertyTagType...
  VOID* value;   // points into the caller's buffer, just after this header
};

enum InterpolationMode {
  InterpolationModeInvalid = -1,
  InterpolationModeDefault = 0,
  InterpolationModeLowQuality = 1,
  InterpolationModeHighQuality = 2,
  InterpolationModeBilinear = 3,
  InterpolationModeBicubic = 4,
  InterpolationModeNearestNeighbor = 5,
  InterpolationModeHighQualityBilinear = 6,
  InterpolationModeHighQualityBicubic = 7,
};

// ---------------------------------------------------------------- codecs and encoder parameters

enum ImageCodecFlags {
  ImageCodecFlagsEncoder = 0x00000001,
  ImageCodecFlagsDecoder = 0x00000002,
  ImageCodecFlagsSupportBitmap = 0x00000004,
  ImageCodecFlagsSupportVector = 0x00000008,
  ImageCodecFlagsSeekableEncode = 0x00000010,
  ImageCodecFlagsBlockingDecode = 0x00000020,
  ImageCodecFlagsBuiltin = 0x00010000,
  ImageCodecFlagsSystem = 0x00020000,
  ImageCodecFlagsUser = 0x00040000,
};

struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
};

enum EncoderParameterValueType {
  EncoderParameterValueTypeByte = 1,
  EncoderParameterValueTypeASCII = 2,
  EncoderParameterValueTypeShort = 3,
  EncoderParameterValueTypeLong = 4,
  EncoderParameterValueTypeRational = 5,
  EncoderParameterValueTypeLongRange = 6,
  EncoderParameterValueTypeUndefined = 7,
  EncoderParameterValueTypeRationalRange = 8,
};

enum EncoderValue {
  EncoderValueTransformRotate90 = 13,  // clockwise
  EncoderValueTransformRotate180 = 14,
  EncoderValueTransformRotate270 = 15,
  EncoderValueTransformFlipHorizontal = 16,
  EncoderValueTransformFlipVertical = 17,
};

struct EncoderParameter {
  GUID Guid;
  ULONG NumberOfValues;
  ULONG Type;  // EncoderParameterValueType
  VOID* Value;
};

struct EncoderParameters {
  UINT Count;
  EncoderParameter Parameter[1];
};

// Parameters: quality 0..100 (a Long), transformation (a Long: EncoderValueTransform...).
ORV_DEFINE_GUID(EncoderQuality, "FE88CF27-1A06-4C26-84EE-2334EB3B1AC8");
ORV_DEFINE_GUID(EncoderTransformation, "C6596D77-5E71-486B-9ACC-63198F07F255");

// Formats, as GetRawFormat reports them.
ORV_DEFINE_GUID(ImageFormatUndefined, "2295EC5B-DFDC-4615-8F37-7AE77D775E8F");
ORV_DEFINE_GUID(ImageFormatMemoryBMP, "11916890-72BA-48AF-97A8-72C5D4C010D7");
ORV_DEFINE_GUID(ImageFormatBMP, "DF5CE841-E200-4B2B-B5B2-307A374F509B");
ORV_DEFINE_GUID(ImageFormatJPEG, "1591E815-7126-4343-AE66-6AD993A8D92A");
ORV_DEFINE_GUID(ImageFormatPNG, "6C626239-0C13-4FCB-8E41-B191C47780B7");
ORV_DEFINE_GUID(ImageFormatGIF, "B48768D2-598F-4128-9C9E-7A7D4995C0CC");
ORV_DEFINE_GUID(ImageFormatTIFF, "C272E33B-F818-4951-832A-ADC71CA0BB81");

// The encoder list: BMP, JPEG ("image/jpeg") and PNG, each with a CLSID of this library. Callers
// find an encoder by comparing MimeType exactly.
ORV_IMAGING_API Status GetImageEncodersSize(UINT* numEncoders, UINT* size);
ORV_IMAGING_API Status GetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders);

// ---------------------------------------------------------------- images

class Graphics;

}  // namespace Gdiplus

namespace orv::imaging {
struct ImageCore;
}

namespace Gdiplus {

class ORV_IMAGING_API Image {
 public:
  // The file is read whole here (so no file stays open) and its header probed; the format comes
  // from the content. Data that cannot be read or decoded still gives an object, of 0 x 0, whose
  // GetLastStatus() is FileNotFound, UnknownImageFormat or OutOfMemory.
  explicit Image(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
  // The stream is copied from position 0 to its end (its position is then restored), so it may be
  // released at once.
  explicit Image(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
  static Image* FromFile(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
  static Image* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
  virtual ~Image();

  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // A copy sharing the encoded bytes; NULL on failure.
  virtual Image* Clone();

  // The full size, whatever the scale of the decoded pixels; 0 for an image that does not decode.
  UINT GetWidth();
  UINT GetHeight();
  PixelFormat GetPixelFormat();
  Status GetRawFormat(GUID* format);
  // The status of the last failed call, reset to Ok by reading it.
  Status GetLastStatus() const;

  UINT GetPropertyCount();
  Status GetPropertyIdList(UINT numOfProperty, PROPID* list);
  // 0 with PropertyNotFound when the item is missing.
  UINT GetPropertyItemSize(PROPID propId);
  Status GetPropertyItem(PROPID propId, UINT propSize, PropertyItem* buffer);

  // Encodes at the stream's current position. Nothing is written when the encoding fails.
  Status Save(IStream* stream, const CLSID* clsidEncoder, const EncoderParameters* encoderParams = nullptr);
  Status Save(const WCHAR* filename, const CLSID* clsidEncoder, const EncoderParameters* encoderParams = nullptr);

 protected:
  Image();
  explicit Image(orv::imaging::ImageCore* core, Status status);
  Status SetStatus(Status status) const {
    if (status != Ok) lastStatus_ = status;
    return status;
  }

  orv::imaging::ImageCore* core_;
  mutable Status lastStatus_;

  friend class Graphics;
};

class ORV_IMAGING_API Bitmap : public Image {
 public:
  explicit Bitmap(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
  explicit Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
  // A new bitmap, zero-filled (black; transparent for 32bppARGB). A side <= 0 gives an invalid
  // bitmap (InvalidParameter) that cannot be saved and takes no drawing.
  Bitmap(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
  // The pixels of a 24- or 32-bit BI_RGB device-independent bitmap, copied (rows padded to 4 bytes,
  // bottom-up for a positive biHeight).
  Bitmap(const BITMAPINFO* gdiBitmapInfo, VOID* gdiBitmapData);
  // The pixels of a GDI bitmap handle, copied through the converter the owner of such handles
  // installed (OrvImagingSetHBitmapConverter).
  Bitmap(HBITMAP hbm, HPALETTE hpal);

  static Bitmap* FromFile(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
  static Bitmap* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
  static Bitmap* FromBITMAPINFO(const BITMAPINFO* gdiBitmapInfo, VOID* gdiBitmapData);
  static Bitmap* FromHBITMAP(HBITMAP hbm, HPALETTE hpal);

  using Image::Clone;
  // A copy of a rectangle inside the bitmap; NULL on failure (a rectangle outside it included).
  Bitmap* Clone(const Rect& rect, PixelFormat format);
  Bitmap* Clone(INT x, INT y, INT width, INT height, PixelFormat format);
  Bitmap* Clone(const RectF& rect, PixelFormat format);
  Bitmap* Clone(REAL x, REAL y, REAL width, REAL height, PixelFormat format);

  // 24bppRGB rows are blue, green, red; 32bppARGB rows blue, green, red, alpha.
  Status LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* lockedBitmapData);
  Status UnlockBits(BitmapData* lockedBitmapData);
  Status GetPixel(INT x, INT y, Color* color);
  Status SetPixel(INT x, INT y, const Color& color);

 protected:
  Bitmap(orv::imaging::ImageCore* core, Status status) : Image(core, status) {}
  friend class Image;
};

// ---------------------------------------------------------------- drawing

class ORV_IMAGING_API Graphics {
 public:
  // Draws onto a bitmap (an image loaded from data is decoded in full first).
  explicit Graphics(Image* image);
  static Graphics* FromImage(Image* image);
  ~Graphics();

  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  Status SetInterpolationMode(InterpolationMode mode);
  InterpolationMode GetInterpolationMode() const;
  Status GetLastStatus() const;

  // The whole source scaled onto the rectangle. The bilinear modes (every mode but
  // NearestNeighbor) sample at pixel centres, src = (dst + 0.5) * scale - 0.5, clamped at the
  // edges, without a prefilter. A source with alpha is composited over the target. A source
  // whose pixels fail to decode fails the drawing, and the target then refuses to be saved or
  // copied, so a picture that did not decode never becomes an empty thumbnail.
  Status DrawImage(Image* image, const Rect& rect);
  Status DrawImage(Image* image, INT x, INT y, INT width, INT height);
  Status DrawImage(Image* image, const RectF& rect);
  Status DrawImage(Image* image, REAL x, REAL y, REAL width, REAL height);
  // At the source's own size.
  Status DrawImage(Image* image, INT x, INT y);
  Status Clear(const Color& color);

 private:
  Status SetStatus(Status status) const {
    if (status != Ok) lastStatus_ = status;
    return status;
  }
  Status Draw(Image* image, double x, double y, double width, double height);

  Image* target_;
  InterpolationMode mode_;
  mutable Status lastStatus_;
};

}  // namespace Gdiplus

// Installed by the module that owns GDI bitmap handles: a new Bitmap holding a copy of the
// handle's pixels (made with Bitmap's DIB constructor), or NULL when the handle is unknown.
typedef Gdiplus::Bitmap* (*OrvHBitmapConverter)(HBITMAP hbm, HPALETTE hpal);
ORV_EXTERN_C ORV_IMAGING_API void OrvImagingSetHBitmapConverter(OrvHBitmapConverter converter);
