// Writes the EXIF reader's seed corpus into a folder: camera-like files in both byte orders with
// and without a thumbnail, a few orientations, and the odd cases the reader must survive.
#include <cstdio>
#include <string>

#include "VekExifSamples.h"

using namespace vekexif;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes picture = FlatJpeg(32, 24);
  const Bytes thumbnail = FlatJpeg(16, 8);
  int n = 0;
  bool ok = true;
  auto put = [&](const Bytes& bytes) { ok = WriteFile(dir + "/seed" + std::to_string(n++) + ".jpg", bytes) && ok; };
  for (bool big : {false, true})
    for (uint16_t orientation : {1, 6, 8}) {
      put(JpegFile({ExifSegment(CameraExif(big, orientation, thumbnail).Tiff())}, picture));
      put(JpegFile({ExifSegment(CameraExif(big, orientation, Bytes()).Tiff())}, picture));
    }
  // Arrays, offsets and unknown types in IFD0; no Exif IFD; a date the conversion refuses.
  ExifBuilder odd(true);
  odd.Shorts(Ifd::Zero, 0x0102, {8, 8, 8})
      .Short(Ifd::Zero, 0x0112, 3)
      .Raw(Ifd::Zero, 0x0111, kLong, 2, Bytes{0, 0, 0, 1, 0, 0, 0, 2})
      .Raw(Ifd::Zero, 0x9005, kUndefined, 5, Bytes{1, 2, 3, 4, 5})
      .Ascii(Ifd::Zero, 0x0132, "2009:13:14 18:30:05")
      .Thumbnail(thumbnail);
  put(JpegFile({ExifSegment(odd.Tiff())}, picture));
  ExifBuilder noPointer(false);
  noPointer.Short(Ifd::Zero, 0x0112, 6).ExifPointer(false).Thumbnail(thumbnail);
  put(JpegFile({ExifSegment(noPointer.Tiff())}, picture));
  put(picture);
  return ok ? 0 : 1;
}
