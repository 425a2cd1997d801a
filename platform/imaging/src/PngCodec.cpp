// PNG on libpng: the size from IHDR (read by hand, so a bomb is refused before libpng allocates),
// decoding of palette, grey, 16-bit, tRNS, alpha and interlaced images into 8-bit blue-green-red
// (with alpha where the file has it), and an encoder. Gamma is ignored. libpng's errors jump back
// through png_jmpbuf into functions that keep only plain C state; warnings are dropped.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "ImagingInternal.h"

using namespace Gdiplus;

namespace orv::imaging {

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. Bytes 00 00 01 2C give 300.
uint32_t Be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Must not return: libpng does not expect to go on after an error. The jump makes DecodeRaw or
// EncodeRaw return false.
[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// Lives in DecodePng's frame, so buffers allocated before a jump out of DecodeRaw can still be
// found and freed there.
struct ReadJob {
  png_structp png;
  png_infop info;
  const uint8_t* data;
  size_t size, pos;
  uint8_t* pixels;
  size_t stride;
  png_bytep* rows;
  int width, height, channels;
  bool refused;
  bool outOfMemory;
};

void ReadData(png_structp png, png_bytep out, size_t n) {
  auto* job = static_cast<ReadJob*>(png_get_io_ptr(png));
  // pos never passes size, so the subtraction cannot wrap. With size 100 and pos 96, a request for
  // 8 bytes exceeds the 4 left and png_error leaves before the copy.
  if (n > job->size - job->pos) png_error(png, "truncated");
  std::memcpy(out, job->data + job->pos, n);
  job->pos += n;
}

bool DecodeRaw(ReadJob* job) {
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, PngError, PngWarning);
  if (!job->png) return false;
  job->info = png_create_info_struct(job->png);
  if (!job->info) return false;
  png_structp png = job->png;
  png_infop info = job->info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, job, ReadData);
  png_set_user_limits(png, 65535, 65535);
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, 16u << 20);
  png_read_info(png, info);

  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!WithinLimits(w, h)) {
    job->refused = true;
    return false;
  }
  const int colorType = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  // Together these steps bring every colour type to 8-bit samples in 3 channels, or 4 with alpha.
  // A 1-bit grey image becomes 8-bit grey, then three equal channels.
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  // Has to follow the transformations: the channel count and row size read below then describe the
  // converted rows, not those in the file.
  png_read_update_info(png, info);

  const int channels = png_get_channels(png, info);
  // The rows are sized from this count, so a longer libpng row would overrun them. A width of 5
  // with 3 channels needs 15 bytes, padded to a stride of 16.
  if ((channels != 3 && channels != 4) || png_get_rowbytes(png, info) != (size_t)w * (size_t)channels) return false;
  job->width = (int)w, job->height = (int)h, job->channels = channels;
  job->stride = Pixels::StrideFor(job->width, channels);
  job->pixels = Pixels::AllocateBytes(job->stride * (size_t)h, false);
  job->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * (size_t)h));
  if (!job->pixels || !job->rows) {
    job->outOfMemory = true;
    return false;
  }
  for (png_uint_32 y = 0; y < h; ++y) job->rows[y] = job->pixels + job->stride * y;
  png_read_image(png, job->rows);
  return true;
}

struct WriteJob {
  png_structp png;
  png_infop info;
  const Pixels* pixels;
  ByteBuffer* out;
  bool outOfMemory;
};

void WriteData(png_structp png, png_bytep data, size_t n) {
  auto* job = static_cast<WriteJob*>(png_get_io_ptr(png));
  if (!job->out->Append(data, n)) {
    job->outOfMemory = true;
    png_error(png, "out of memory");
  }
}

// Passed because libpng, given no flush function, falls back to one that treats the io pointer as
// a FILE*.
void FlushData(png_structp) {}

bool EncodeRaw(WriteJob* job) {
  job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, PngError, PngWarning);
  if (!job->png) return false;
  job->info = png_create_info_struct(job->png);
  if (!job->info) return false;
  png_structp png = job->png;
  if (setjmp(png_jmpbuf(png))) return false;
  const Pixels& px = *job->pixels;
  png_set_write_fn(png, job, WriteData, FlushData);
  png_set_IHDR(png, job->info, (png_uint_32)px.width, (png_uint_32)px.height, 8,
               px.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, job->info);
  // Rows are stored blue first while PNG wants red first. libpng swaps in its own copy of the row,
  // so the const source stays unchanged.
  png_set_bgr(png);
  for (int y = 0; y < px.height; ++y) png_write_row(png, const_cast<png_bytep>(px.Row(y)));
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Status ProbePng(ImageCore& core) {
  const uint8_t* d = core.encoded->data.get();
  const size_t n = core.encoded->size;
  // Signature, then IHDR: length 13, "IHDR", width, height, depth, colour type, ...
  if (n < 8 + 8 + 13 || Be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0) return UnknownImageFormat;
  // Offset 16 is the 8-byte signature plus the chunk's length and type. The 29-byte minimum above
  // also covers the colour type at 25.
  const uint32_t w = Be32(d + 16), h = Be32(d + 20);
  const uint8_t colorType = d[25];
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return UnknownImageFormat;
  if (!WithinLimits(w, h)) return OutOfMemory;
  // Bit 4 is set in the two colour types with an alpha channel, 4 (grey) and 6 (RGB).
  bool alpha = (colorType & 4) != 0;
  // A tRNS chunk before the image data gives alpha too.
  size_t pos = 8;
  for (int chunks = 0; !alpha && chunks < 10000 && pos + 8 <= n; ++chunks) {
    const uint32_t len = Be32(d + pos);
    if (std::memcmp(d + pos + 4, "IDAT", 4) == 0 || std::memcmp(d + pos + 4, "IEND", 4) == 0) break;
    if (std::memcmp(d + pos + 4, "tRNS", 4) == 0) alpha = true;
    if (len > n - pos - 8) break;
    // 12 counts length, type and CRC around the data: from IHDR at 8, with 13 bytes of data, the
    // next chunk is at 33.
    pos += 12 + (size_t)len;
  }
  core.width = w, core.height = h;
  core.format = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
  return Ok;
}

Status DecodePng(ImageCore& core) {
  ReadJob job;
  std::memset(&job, 0, sizeof job);
  job.data = core.encoded->data.get();
  job.size = core.encoded->size;
  const bool ok = DecodeRaw(&job);
  // Runs on success and failure alike, since DecodeRaw destroys nothing itself.
  png_destroy_read_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr, nullptr);
  std::free(job.rows);
  if (!ok) {
    std::free(job.pixels);
    return job.refused || job.outOfMemory ? OutOfMemory : UnknownImageFormat;
  }
  Pixels px;
  px.width = job.width, px.height = job.height, px.channels = job.channels, px.stride = job.stride;
  // Ownership of the malloc'd buffer passes to Pixels, whose destructor frees it.
  px.data = job.pixels;
  core.pixels = std::move(px);
  // Always full size, so a later request at any scale can use these pixels.
  core.scale = 8;
  CountDecode(Codec::Png, 8);
  return Ok;
}

Status EncodePng(const Pixels& pixels, ByteBuffer& out) {
  WriteJob job;
  std::memset(&job, 0, sizeof job);
  job.pixels = &pixels;
  job.out = &out;
  const bool ok = EncodeRaw(&job);
  png_destroy_write_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr);
  if (!ok) {
    // Drops a partly written PNG; the memory stays with the buffer.
    out.size = 0;
    return job.outOfMemory ? OutOfMemory : GenericError;
  }
  return Ok;
}

}  // namespace orv::imaging
