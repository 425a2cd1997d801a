/*
 * Makes image files in memory from a painted picture and reads images back as plain pixels for
 * tests to compare. JPEG, PNG, GIF and TIFF bytes come from the format libraries directly, while
 * BMP bytes are laid out by hand; TIFF alone passes through a file on disk. Bytes reach GDI+
 * through Load, which wraps them in a stream, and results return through PixelOf, FromBitmap or
 * Encode. The GDI+ helpers need the startup done in ImagingTest::SetUp, and TearDown expects each
 * image and graphics object to be gone by then.
 */
#include "fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

#include "OrvWin.h"

// The platform's INT32 is already declared; libjpeg must not declare its own.
#define XMD_H
#include <jpeglib.h>

namespace imgtest {

Picture Paint(int w, int h, const std::function<Rgb(int, int)>& colour) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.Set(x, y, colour(x, y));
  return p;
}

// With an odd width the right half gets the extra column: at w = 5 the left colour fills x = 0 and
// 1, the right one x = 2 to 4.
Picture Halves(int w, int h, Rgb left, Rgb right) {
  return Paint(w, h, [&](int x, int) { return x < w / 2 ? left : right; });
}

// Red runs across, green down and blue along the diagonal, each from 0 to 255. The max with 1
// keeps a picture one pixel wide or high from dividing by zero; such a ramp stays at 0.
Picture Smooth(int w, int h) {
  return Paint(w, h, [&](int x, int y) {
    return Rgb{x * 255 / std::max(w - 1, 1), y * 255 / std::max(h - 1, 1), (x + y) * 255 / std::max(w + h - 2, 1)};
  });
}

// ---------------------------------------------------------------- JPEG

namespace {

// Builds the APP1 payload: a six-byte identifier, then a small TIFF structure with one directory.
// Offsets inside it count from the byte-order mark, not from the start of the payload.
Bytes ExifSegment(ExifOrder order, int orientation, int type) {
  const bool big = order == ExifOrder::Motorola;
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  auto u16 = [&](unsigned v) {
    if (big) b.push_back((uint8_t)(v >> 8)), b.push_back((uint8_t)v);
    else b.push_back((uint8_t)v), b.push_back((uint8_t)(v >> 8));
  };
  // Swaps the halves as well as the bytes within them: 8 becomes 00 00 00 08 for Motorola order
  // and 08 00 00 00 otherwise.
  auto u32 = [&](uint32_t v) {
    if (big) u16(v >> 16), u16(v & 0xFFFF);
    else u16(v & 0xFFFF), u16(v >> 16);
  };
  // Both letters are the same, so a reader can recognise the mark before it knows the byte order.
  b.push_back(big ? 'M' : 'I'), b.push_back(big ? 'M' : 'I');
  u16(42);
  // The directory starts right after this header: 2 bytes of mark, 2 of magic number and 4 of
  // offset make 8.
  u32(8);
  u16(2);  // two entries: ImageDescription-like filler, then orientation
  // Four bytes, NUL included, fit in the entry's value field, so no offset is needed. Entries must
  // go by ascending tag, which puts this one before 0x0112.
  u16(0x010F), u16(2), u32(4), b.insert(b.end(), {'C', 'a', 'm', 0});
  u16(0x0112), u16((unsigned)type), u32(1);
  // A value field is four bytes wide. A SHORT (type 3) takes the first two in either byte order
  // and is padded behind; for other types the orientation is written as 32 bits.
  if (type == 3) u16((unsigned)orientation), u16(0);
  else u32((uint32_t)orientation);
  // A next-directory offset of zero ends the chain.
  u32(0);
  return b;
}

}  // namespace

// Compresses the picture with libjpeg. The order of the calls matters: the input colour space
// comes before the defaults, which depend on it, and the options come after, since the defaults
// would overwrite them. The standard error handler stays in place, so an error inside libjpeg ends
// the process instead of returning here.
Bytes MakeJpeg(const Picture& picture, const JpegOptions& o) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer and zero size, libjpeg allocates the buffer itself and grows it as needed.
  // The pointer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = (JDIMENSION)picture.width;
  c.image_height = (JDIMENSION)picture.height;
  const bool ink = o.cmyk || o.ycck;
  c.input_components = o.grey ? 1 : ink ? 4 : 3;
  c.in_color_space = o.grey ? JCS_GRAYSCALE : ink ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  // The input stays CMYK and libjpeg converts it. This call resets the sampling factors, so it has
  // to precede the fullChroma change.
  if (o.ycck) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, o.quality, TRUE);
  // The scan script is built for the colour space in force, so that must already be settled.
  if (o.progressive) jpeg_simple_progression(&c);
  if (o.arithmetic) c.arith_code = TRUE;
  // The default gives the first component 2x2 samples against 1x1 for chroma; lowering it to 1x1
  // makes them equal, so chroma is not subsampled.
  if (o.fullChroma && !o.grey) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (o.restartRows) c.restart_in_rows = o.restartRows;
  // libjpeg keeps only a pointer to the script and reads it until compression finishes, so the
  // vector must live outside the block that fills it.
  std::vector<jpeg_scan_info> script;
  if (o.manyScans) {
    // Fields are the component count, the component indices, the first and last coefficient, and
    // the previous and current bit position. This scan carries the DC values of three components
    // at full precision, so the script does not suit grey or four-component output.
    script.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k)
      for (int comp = 0; comp < 3; ++comp) {
        // Each AC coefficient of each component is sent in three steps: first without its two
        // lowest bits, then one bit more, then the last. With the DC scan that makes 1 + 63 * 3 *
        // 3 = 568 scans.
        script.push_back({1, {comp, 0, 0, 0}, k, k, 0, 2});
        script.push_back({1, {comp, 0, 0, 0}, k, k, 2, 1});
        script.push_back({1, {comp, 0, 0, 0}, k, k, 1, 0});
      }
    c.scan_info = script.data();
    c.num_scans = (int)script.size();
  }
  jpeg_start_compress(&c, TRUE);
  // libjpeg takes extra markers only between jpeg_start_compress and the first scanline.
  if (o.exif != ExifOrder::None) {
    const Bytes app1 = ExifSegment(o.exif, o.orientation, o.orientationType);
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), (unsigned)app1.size());
  }
  // Four bytes per pixel are enough for the widest layout, the ink one; grey and RGB rows use only
  // the front part.
  std::vector<uint8_t> row((size_t)picture.width * 4);
  while (c.next_scanline < c.image_height) {
    const int y = (int)c.next_scanline;
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.At(x, y);
      if (o.grey) {
        row[(size_t)x] = p[0];
      } else if (ink) {
        // Inks inverted, as Adobe writes them: 255 - (255 - channel) = the channel; black ink none.
        row[(size_t)x * 4 + 0] = p[0], row[(size_t)x * 4 + 1] = p[1], row[(size_t)x * 4 + 2] = p[2];
        row[(size_t)x * 4 + 3] = 255;
      } else {
        std::memcpy(&row[(size_t)x * 3], p, 3);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  // The buffer came from libjpeg's malloc and jpeg_destroy_compress does not release it, so it is
  // freed here once copied.
  free(out);
  return bytes;
}

// Reads the headers only, up to the first scan, and decodes no pixels. For a single component the
// chroma fields keep the values JpegFacts starts with.
JpegFacts InspectJpeg(const Bytes& jpeg) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), (unsigned long)jpeg.size());
  jpeg_read_header(&d, TRUE);
  JpegFacts f;
  f.width = (int)d.image_width, f.height = (int)d.image_height, f.components = d.num_components;
  f.progressive = d.progressive_mode, f.arithmetic = d.arith_code;
  f.lumaH = d.comp_info[0].h_samp_factor, f.lumaV = d.comp_info[0].v_samp_factor;
  if (d.num_components > 1) f.chromaH = d.comp_info[1].h_samp_factor, f.chromaV = d.comp_info[1].v_samp_factor;
  jpeg_destroy_decompress(&d);
  return f;
}

// Decodes with libjpeg alone, giving a reference independent of GDI+. Input must be grey, YCbCr or
// RGB, as libjpeg has no conversion from CMYK or YCCK to RGB. An EXIF orientation is not applied.
Picture DecodeJpegRef(const Bytes& jpeg) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), (unsigned long)jpeg.size());
  jpeg_read_header(&d, TRUE);
  // Must come after jpeg_read_header, which picks a default, and before jpeg_start_decompress,
  // which fixes the conversion.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  Picture p((int)d.output_width, (int)d.output_height);
  std::vector<uint8_t> row((size_t)d.output_width * 3);
  while (d.output_scanline < d.output_height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    const int y = (int)d.output_scanline;
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
    for (int x = 0; x < p.width; ++x) p.Set(x, y, {row[(size_t)x * 3], row[(size_t)x * 3 + 1], row[(size_t)x * 3 + 2]});
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return p;
}

// ---------------------------------------------------------------- PNG

namespace {

void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Nothing is buffered, so there is nothing to do. It is still passed in, since a null would make
// libpng use its stdio flush, which takes the io pointer for a FILE.
void PngFlush(png_structp) {}

}  // namespace

// Converts all rows before writing anything, because the palette is found while scanning the
// pixels yet must precede the image data in the file.
Bytes MakePng(const Picture& picture, const PngOptions& o) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png fixture");
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  int type = PNG_COLOR_TYPE_RGB, depth = 8;
  switch (o.kind) {
    case PngOptions::Rgb8: break;
    case PngOptions::Rgba8: type = PNG_COLOR_TYPE_RGBA; break;
    case PngOptions::Grey8: type = PNG_COLOR_TYPE_GRAY; break;
    case PngOptions::GreyAlpha8: type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PngOptions::Grey1: type = PNG_COLOR_TYPE_GRAY, depth = 1; break;
    case PngOptions::Grey4: type = PNG_COLOR_TYPE_GRAY, depth = 4; break;
    case PngOptions::Palette8: type = PNG_COLOR_TYPE_PALETTE; break;
    case PngOptions::Rgb16: depth = 16; break;
  }
  png_set_IHDR(png, info, (png_uint_32)picture.width, (png_uint_32)picture.height, depth, type,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Palette: the distinct colours of the picture, in order of appearance (at most 256).
  std::vector<Rgb> palette;
  // Returns the index of a colour, adding it at first sight. The top left pixel is looked up
  // first, so its colour always has index 0, which the palette transparency below relies on.
  auto indexOf = [&](Rgb c) {
    for (size_t i = 0; i < palette.size(); ++i)
      if (palette[i] == c) return (int)i;
    palette.push_back(c);
    return (int)palette.size() - 1;
  };
  std::vector<std::vector<uint8_t>> rows((size_t)picture.height);
  for (int y = 0; y < picture.height; ++y) {
    auto& row = rows[(size_t)y];
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.At(x, y);
      switch (o.kind) {
        case PngOptions::Rgb8: row.insert(row.end(), p, p + 3); break;
        case PngOptions::Rgba8: row.insert(row.end(), p, p + 4); break;
        case PngOptions::Grey8: row.push_back(p[0]); break;
        case PngOptions::GreyAlpha8: row.push_back(p[0]), row.push_back(p[3]); break;
        case PngOptions::Grey1:
        case PngOptions::Grey4: row.push_back(p[0]); break;  // packed below
        case PngOptions::Palette8: row.push_back((uint8_t)indexOf(picture.Get(x, y))); break;
        case PngOptions::Rgb16:
          for (int c = 0; c < 3; ++c) row.push_back(p[c]), row.push_back(p[c]);  // p * 257: exact in 8 bits
          break;
      }
    }
    if (o.kind == PngOptions::Grey1 || o.kind == PngOptions::Grey4) {
      const int bits = o.kind == PngOptions::Grey1 ? 1 : 4, perByte = 8 / bits;
      // Rounds up to whole bytes: 10 pixels at 1 bit need (10 + 7) / 8 = 2.
      std::vector<uint8_t> packed((size_t)(picture.width + perByte - 1) / perByte, 0);
      for (int x = 0; x < picture.width; ++x) {
        // Keeps the top bits of the grey value and puts the leftmost pixel in the highest bits, as
        // PNG requires. At 4 bits, 0xB7 becomes 0xB, shifted by 4 for x = 0 and by 0 for x = 1.
        const int v = row[(size_t)x] >> (8 - bits);
        packed[(size_t)(x / perByte)] |= (uint8_t)(v << (8 - bits * (x % perByte + 1)));
      }
      row = packed;
    }
  }
  if (o.kind == PngOptions::Palette8) {
    std::vector<png_color> colours;
    for (const Rgb& c : palette) colours.push_back({(png_byte)c.r, (png_byte)c.g, (png_byte)c.b});
    png_set_PLTE(png, info, colours.data(), (int)colours.size());
    if (o.trns) {
      // One alpha value covers index 0 alone, the colour of the top left pixel; palette entries
      // beyond the list count as opaque.
      const png_byte alpha[1] = {0};
      png_set_tRNS(png, info, alpha, 1, nullptr);
    }
  } else if (o.trns) {
    // Without a palette, transparency is a single key colour, taken here from the top left pixel.
    // libpng uses gray for grey images and the other three for RGB ones.
    png_color_16 colour{};
    const uint8_t* p = picture.At(0, 0);
    colour.red = p[0], colour.green = p[1], colour.blue = p[2], colour.gray = p[0];
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  // png_write_image makes the Adam7 passes itself, going over the rows several times, so it needs
  // pointers to the whole image.
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---------------------------------------------------------------- GIF

namespace {

// giflib takes a count other than n as a failed write.
int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

}  // namespace

// Expects width * height palette indices, row by row, each below the palette size.
Bytes MakeGif(int width, int height, const std::vector<uint8_t>& indices, const std::vector<Rgb>& palette,
              const GifOptions& o) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &error);
  // A GIF colour table holds a power of two entries, and GifMakeMapObject refuses other counts.
  // Five colours give a table of 8, whose last three entries stay black.
  int entries = 2;
  while (entries < (int)palette.size()) entries *= 2;
  std::vector<GifColorType> colours((size_t)entries);
  for (size_t i = 0; i < palette.size(); ++i)
    colours[i] = {(GifByteType)palette[i].r, (GifByteType)palette[i].g, (GifByteType)palette[i].b};
  ColorMapObject* map = GifMakeMapObject(entries, colours.data());
  // The version goes out with the screen descriptor, so it is set first; the transparency
  // extension belongs to GIF89a.
  EGifSetGifVersion(gif, true);
  const int cw = o.canvasWidth ? o.canvasWidth : width, ch = o.canvasHeight ? o.canvasHeight : height;
  EGifPutScreenDesc(gif, cw, ch, 8, 0, map);
  auto frame = [&](const std::vector<uint8_t>& px) {
    if (o.transparentIndex >= 0) {
      // Holds a flag byte whose lowest bit turns transparency on, two bytes of delay and the
      // transparent index. It applies to the image that follows, so it is written before each
      // frame's descriptor.
      const GifByteType ext[4] = {1, 0, 0, (GifByteType)o.transparentIndex};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(gif, o.left, o.top, width, height, o.interlaced, nullptr);
    std::vector<int> order;
    if (o.interlaced) {
      // giflib writes lines in the order given and only records the interlace flag, so the four
      // passes are made here. A height of 10 gives rows 0 8, 4, 2 6, 1 3 5 7 9.
      const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < height; y += step[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(px.begin() + (ptrdiff_t)y * width, px.begin() + (ptrdiff_t)(y + 1) * width);
      EGifPutLine(gif, line.data(), width);
    }
  };
  frame(indices);
  if (o.secondFrame) {
    std::vector<uint8_t> other(indices.size());
    // Moves each index on by one, wrapping at the end: with three colours 0 becomes 1 and 2
    // becomes 0. With two or more entries no pixel keeps its index.
    for (size_t i = 0; i < other.size(); ++i) other[i] = (uint8_t)((indices[i] + 1) % palette.size());
    frame(other);
  }
  // Closing writes the trailer, so the bytes are complete only now. giflib made its own copy of
  // the map, which leaves this one to be freed here.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// ---------------------------------------------------------------- TIFF

Bytes MakeTiff(const std::string& path, const Picture& picture, const TiffOptions& o) {
  // In libtiff's mode string b means big-endian and l little-endian; b does not stand for binary.
  TIFF* tif = TIFFOpen(path.c_str(), o.bigEndian ? "wb" : "wl");
  if (!tif) throw std::runtime_error("tiff fixture");
  auto page = [&](const Picture& p) {
    const int spp = o.alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, (uint16_t)o.orientation);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, o.lzw ? COMPRESSION_LZW : COMPRESSION_NONE);
    if (o.alpha) {
      // The fourth sample has to be declared, here as alpha that is not multiplied into the
      // colours.
      const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    auto sample = [&](int x, int y, uint8_t* d) {
      const uint8_t* s = p.At(x, y);
      std::memcpy(d, s, (size_t)spp);
    };
    if (o.tiled) {
      const int tw = 16, th = 16;
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
      std::vector<uint8_t> tile((size_t)tw * th * spp);
      for (int ty = 0; ty < p.height; ty += th)
        for (int tx = 0; tx < p.width; tx += tw) {
          // Tiles are written at full size even at the edges. A width of 20 leaves 4 picture
          // columns in the second tile, and clearing keeps the rest from repeating the tile
          // before.
          std::fill(tile.begin(), tile.end(), 0);
          for (int y = 0; y < th && ty + y < p.height; ++y)
            for (int x = 0; x < tw && tx + x < p.width; ++x) sample(tx + x, ty + y, &tile[((size_t)y * tw + x) * spp]);
          TIFFWriteTile(tif, tile.data(), (uint32_t)tx, (uint32_t)ty, 0, 0);
        }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rowsPerStrip);
      std::vector<uint8_t> row((size_t)p.width * spp);
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) sample(x, y, &row[(size_t)x * spp]);
        TIFFWriteScanline(tif, row.data(), (uint32_t)y, 0);
      }
    }
    // Ends this page and starts an empty directory, which is why page sets every tag afresh.
    TIFFWriteDirectory(tif);
  };
  page(picture);
  if (o.secondPage) page(Paint(picture.width, picture.height, [](int, int) { return Rgb{0, 0, 255}; }));
  // Closing flushes the file, so it must precede the read. The file itself stays at path.
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- BMP

Bytes MakeBmp(const Picture& picture, const BmpOptions& o, const std::vector<Rgb>& palette) {
  const int w = picture.width, h = picture.height, bpp = o.bpp;
  const bool paletted = bpp <= 8;
  const bool core = o.headerSize == 12;
  // Rows are padded to four bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4 words, so
  // 16 bytes.
  const size_t stride = (((size_t)w * bpp + 31) / 32) * 4;
  const bool bitfields = o.bitfields && (bpp == 16 || bpp == 32);
  // A 40-byte header is followed by three separate masks; a longer header has them inside, so they
  // take no extra room.
  const size_t masksAfter = bitfields && o.headerSize == 40 ? 12 : 0;
  const size_t paletteBytes = paletted ? palette.size() * (core ? 3 : 4) : 0;
  // For example, 8 bits per pixel with a 40-byte header and 4 colours puts the pixels at 14 + 40 +
  // 0 + 16 = 70.
  const size_t offset = 14 + (size_t)o.headerSize + masksAfter + paletteBytes;
  Bytes b(offset + stride * (size_t)h, 0);
  auto put16 = [&](size_t at, unsigned v) { b[at] = (uint8_t)v, b[at + 1] = (uint8_t)(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
  b[0] = 'B', b[1] = 'M';
  put32(2, (uint32_t)b.size());
  put32(10, (uint32_t)offset);
  put32(14, (uint32_t)o.headerSize);
  // Masks: 16 bits 5-6-5; 32 bits red in the low byte, blue in the high one (not the usual order).
  const uint32_t masks16[3] = {0xF800, 0x07E0, 0x001F}, masks32[3] = {0x000000FF, 0x0000FF00, 0x00FF0000};
  const uint32_t* masks = bpp == 16 ? masks16 : masks32;
  if (core) {
    put16(18, (unsigned)w), put16(20, (unsigned)h), put16(22, 1), put16(24, (unsigned)bpp);
  } else {
    // A negative height marks rows stored from the top; the cast keeps its two's complement, so 2
    // rows become 0xFFFFFFFE.
    put32(18, (uint32_t)w), put32(22, (uint32_t)(o.topDown ? -h : h)), put16(26, 1), put16(28, (unsigned)bpp);
    put32(30, o.rle ? 1u : bitfields ? 3u : 0u);
    put32(34, (uint32_t)(stride * (size_t)h));
    put32(46, paletted ? (uint32_t)palette.size() : 0);
    if (bitfields) {
      const size_t at = 14 + 40;  // after a 40-byte header, or inside a longer one
      for (int i = 0; i < 3; ++i) put32(at + 4 * (size_t)i, masks[i]);
    }
  }
  size_t at = 14 + (size_t)o.headerSize + masksAfter;
  // The palette must be empty above 8 bits per pixel, as paletteBytes counts no room for it there.
  for (const Rgb& c : palette) {
    b[at] = (uint8_t)c.b, b[at + 1] = (uint8_t)c.g, b[at + 2] = (uint8_t)c.r;
    at += core ? 3 : 4;
  }
  // Picks the entry with the smallest sum of channel differences; on a tie the earlier one wins.
  auto nearest = [&](const uint8_t* p) {
    int best = 0, bestD = 1 << 30;
    for (size_t i = 0; i < palette.size(); ++i) {
      const int d = std::abs(palette[i].r - p[0]) + std::abs(palette[i].g - p[1]) + std::abs(palette[i].b - p[2]);
      if (d < bestD) bestD = d, best = (int)i;
    }
    return best;
  };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = &b[offset + stride * (size_t)(o.topDown ? y : h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = picture.At(x, y);
      if (paletted) {
        const int perByte = 8 / bpp;
        // Packs from the high bits down, so at 4 bits x = 0 shifts by 4 and x = 1 by 0. The OR
        // relies on the buffer starting as zeros and on indices that fit in bpp bits.
        row[x / perByte] |= (uint8_t)(nearest(p) << (8 - bpp * (x % perByte + 1)));
      } else if (bpp == 16) {
        // Green gets 6 bits with masks and 5 without: full green is 0x07E0 in the first case and
        // 0x03E0 in the second.
        uint32_t v = bitfields ? ((uint32_t)(p[0] >> 3) << 11 | (uint32_t)(p[1] >> 2) << 5 | (uint32_t)(p[2] >> 3))
                               : ((uint32_t)(p[0] >> 3) << 10 | (uint32_t)(p[1] >> 3) << 5 | (uint32_t)(p[2] >> 3));
        row[2 * x] = (uint8_t)v, row[2 * x + 1] = (uint8_t)(v >> 8);
      } else if (bpp == 24) {
        row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
      } else if (bitfields) {
        // Red goes first to match masks32, and the fourth byte lies outside all three masks.
        row[4 * x] = p[0], row[4 * x + 1] = p[1], row[4 * x + 2] = p[2], row[4 * x + 3] = 0x5A;
      } else {
        row[4 * x] = p[2], row[4 * x + 1] = p[1], row[4 * x + 2] = p[0], row[4 * x + 3] = 0x5A;  // alpha ignored
      }
    }
  }
  return b;
}

// ---------------------------------------------------------------- helpers

IStream* NewStream(const Bytes& bytes) {
  // The caller owns the one reference, and TRUE makes the stream free its memory with the last
  // one. The position is left behind the written bytes.
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return nullptr;
  ULONG written = 0;
  if (!bytes.empty()) stream->Write(bytes.data(), (ULONG)bytes.size(), &written);
  return stream;
}

// Returns the whole content wherever the position stands, then puts the position back so that the
// caller's reading or writing is undisturbed.
Bytes StreamBytes(IStream* stream) {
  STATSTG st{};
  // Without the name there is no string allocated that would have to be freed.
  stream->Stat(&st, STATFLAG_NONAME);
  LARGE_INTEGER zero{};
  ULARGE_INTEGER saved{};
  stream->Seek(zero, STREAM_SEEK_CUR, &saved);
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  Bytes b((size_t)st.cbSize.QuadPart);
  ULONG read = 0;
  if (!b.empty()) stream->Read(b.data(), (ULONG)b.size(), &read);
  b.resize(read);
  LARGE_INTEGER back{};
  back.QuadPart = (LONGLONG)saved.QuadPart;
  stream->Seek(back, STREAM_SEEK_SET, nullptr);
  return b;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

Rgb PixelOf(Gdiplus::Bitmap& bitmap, int x, int y) {
  Gdiplus::Color c;
  // No channel can be -1, so a failed read never equals a real colour.
  if (bitmap.GetPixel(x, y, &c) != Gdiplus::Ok) return {-1, -1, -1};
  return {c.GetR(), c.GetG(), c.GetB()};
}

// The size can exceed count structures because the strings lie behind them in the same block.
// MimeType points into it, so the block must outlive the search; the CLSID is returned by value.
// GUID_NULL means no match.
CLSID EncoderFor(const wchar_t* mime) {
  UINT count = 0, size = 0;
  Gdiplus::GetImageEncodersSize(&count, &size);
  std::vector<uint8_t> block(size);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.data());
  Gdiplus::GetImageEncoders(count, size, codecs);
  for (UINT i = 0; i < count; ++i)
    if (std::wcscmp(codecs[i].MimeType, mime) == 0) return codecs[i].Clsid;
  return GUID_NULL;
}

CLSID JpegEncoder() { return EncoderFor(L"image/jpeg"); }

// Returns a bitmap even for bytes that cannot be read; callers check GetLastStatus. Only the local
// stream reference is dropped here.
std::unique_ptr<Gdiplus::Bitmap> Load(const Bytes& bytes) {
  IStream* stream = NewStream(bytes);
  auto bitmap = std::make_unique<Gdiplus::Bitmap>(stream, FALSE);
  stream->Release();
  return bitmap;
}

// A negative quality or a zero transformation is left out, and with neither the encoder gets a
// null list. The result is empty when saving fails, with the reason in status if one was asked
// for.
Bytes Encode(Gdiplus::Image& image, const CLSID& encoder, int quality, int transformation, Gdiplus::Status* status) {
  Gdiplus::EncoderParameter params[2];
  // The parameters hold pointers to these values, so the array must stay alive until Save returns.
  ULONG values[2] = {(ULONG)quality, (ULONG)transformation};
  UINT count = 0;
  if (quality >= 0) params[count++] = {Gdiplus::EncoderQuality, 1, Gdiplus::EncoderParameterValueTypeLong, &values[0]};
  if (transformation)
    params[count++] = {Gdiplus::EncoderTransformation, 1, Gdiplus::EncoderParameterValueTypeLong, &values[1]};
  // EncoderParameters with room for two entries, laid out alike.
  struct {
    UINT Count;
    Gdiplus::EncoderParameter Parameter[2];
  } two{};
  two.Count = count;
  for (UINT i = 0; i < count; ++i) two.Parameter[i] = params[i];
  auto* list = reinterpret_cast<Gdiplus::EncoderParameters*>(&two);
  IStream* stream = NewStream({});
  const Gdiplus::Status s = image.Save(stream, &encoder, count ? list : nullptr);
  if (status) *status = s;
  Bytes bytes = s == Gdiplus::Ok ? StreamBytes(stream) : Bytes();
  stream->Release();
  return bytes;
}

std::unique_ptr<Gdiplus::Bitmap> ToBitmap(const Picture& picture) {
  auto bitmap = std::make_unique<Gdiplus::Bitmap>(picture.width, picture.height, PixelFormat24bppRGB);
  Gdiplus::BitmapData data{};
  Gdiplus::Rect all(0, 0, picture.width, picture.height);
  if (bitmap->LockBits(&all, Gdiplus::ImageLockModeWrite, PixelFormat24bppRGB, &data) != Gdiplus::Ok) return bitmap;
  for (int y = 0; y < picture.height; ++y) {
    // Steps by Stride because rows may be padded beyond 3 * width bytes.
    uint8_t* row = static_cast<uint8_t*>(data.Scan0) + (ptrdiff_t)y * data.Stride;
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.At(x, y);
      // PixelFormat24bppRGB lies in memory as blue, green, red, so the channels are swapped;
      // FromBitmap swaps them back.
      row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
    }
  }
  bitmap->UnlockBits(&data);
  return bitmap;
}

Picture FromBitmap(Gdiplus::Bitmap& bitmap) {
  Picture p((int)bitmap.GetWidth(), (int)bitmap.GetHeight());
  Gdiplus::BitmapData data{};
  // The null rectangle locks the whole bitmap. Asking for 24 bits gives one layout to read
  // whatever the bitmap's own format, and drops alpha.
  if (bitmap.LockBits(nullptr, Gdiplus::ImageLockModeRead, PixelFormat24bppRGB, &data) != Gdiplus::Ok) return Picture();
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(data.Scan0) + (ptrdiff_t)y * data.Stride;
    for (int x = 0; x < p.width; ++x) p.Set(x, y, {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  bitmap.UnlockBits(&data);
  return p;
}

// Averages over the three colour channels, leaving alpha out: for 2x1 pictures with one channel 12
// apart the result is 12 / 6 = 2. Different sizes give 1e9, far above the 255 that real pixels can
// reach.
double MeanDifference(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.width == 0) return 1e9;
  double sum = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs((int)a.At(x, y)[c] - (int)b.At(x, y)[c]);
  return sum / ((double)a.width * a.height * 3);
}

void ImagingTest::SetUp() {
  IsolatedTest::SetUp();
  Gdiplus::GdiplusStartupInput input;
  ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
  OrvImagingResetCounters();
}

// Undoes SetUp in reverse. Locals of the test body are destroyed before this runs, but an image
// held as a fixture member would still be alive and fail the count.
void ImagingTest::TearDown() {
  Gdiplus::GdiplusShutdown(token_);
  EXPECT_EQ(OrvImagingLiveImages(), 0) << "images left alive";
  EXPECT_EQ(OrvImagingLiveGraphics(), 0) << "graphics left alive";
  OrvImagingResetCounters();
  IsolatedTest::TearDown();
}

}  // namespace imgtest
