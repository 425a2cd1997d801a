// JPEG on libjpeg-turbo: the header probe (size, EXIF orientation), decoding at a DCT scale M/8
// straight into the blue-green-red rows of the image, and the baseline 4:2:0 encoder writing into
// a growing memory buffer.
//
// libjpeg reports fatal errors through error_exit, which here jumps back to the function that set
// it up; only plain C state lives in the frames it jumps over. Warnings are counted, never shown:
// a truncated file decodes with its missing rows grey (the codec leaves their coefficients zero).
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "ImagingInternal.h"
#include "test/OrvImagingTest.h"

// The platform's INT32 is already declared; libjpeg must not declare its own.
#define XMD_H
#include <jpeglib.h>
#include <jerror.h>

using namespace Gdiplus;

namespace orv::imaging {

namespace {

// A progressive file with more scans than this is hostile: each scan walks the whole image.
constexpr int kMaxScans = 500;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  bool truncated;
  bool outOfMemory;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) err->outOfMemory = true;
  longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
  cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void InitErrors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = EmitMessage;
  err.pub.output_message = OutputMessage;
  err.truncated = false;
  err.outOfMemory = false;
}

void LimitScans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    cinfo->err->msg_code = JERR_NOTIMPL;
    cinfo->err->error_exit(cinfo);
  }
}

// ---------------------------------------------------------------- scans a scaled decode never reads

// A progressive JPEG decoded at 1/8 reads only the DC coefficient of each block of a component
// whose inverse DCT makes one pixel per block (luma always; chroma when it is not subsampled).
// The codec's 2x2 and 4x4 inverse DCTs read coefficients from all over the block, so nothing is
// left out for them. The AC scans of such a DC-only component change nothing the decode shows,
// yet on a camera photo the luma AC scans hold most of the file's bytes and most of the decoding
// time. They are left out of the bytes handed to the codec, with block smoothing off so that the
// codec does not estimate the missing coefficients; the pixels are the same as from the whole file.

std::atomic<bool> g_skipUnusedScans{true};
std::atomic<int64_t> g_skippedScans{0};

// The highest zigzag index of the coefficients an inverse DCT of this output size reads.
int HighestNeededCoefficient(int scaledSize) { return scaledSize <= 1 ? 0 : 63; }

// Copies `data` into `out` (at least `size` bytes) without the single-component AC scans that
// start above `needed[component id]`. Returns the number of scans left out; 0 (and `out` unused)
// when none could be or when the marker structure is anything but plain, so that the codec then
// sees the file as it is.
int CopyWithoutUnusedScans(const uint8_t* data, size_t size, const int needed[256], uint8_t* out, size_t& outSize) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
  size_t pos = 2, written = 0;
  auto copy = [&](size_t from, size_t to) {
    std::memcpy(out + written, data + from, to - from);
    written += to - from;
  };
  copy(0, 2);
  int dropped = 0;
  while (pos < size) {
    if (data[pos] != 0xFF) return 0;  // garbage between segments: leave the file to the codec
    size_t m = pos;
    while (m + 1 < size && data[m + 1] == 0xFF) ++m;  // fill bytes
    if (m + 1 >= size) break;
    const uint8_t marker = data[m + 1];
    if (marker == 0xD9) {  // EOI: the rest as it is
      copy(pos, size);
      pos = size;
      break;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      copy(pos, m + 2);
      pos = m + 2;
      continue;
    }
    if (m + 4 > size) return 0;
    const size_t length = ((size_t)data[m + 2] << 8) | data[m + 3];
    if (length < 2 || m + 2 + length > size) return 0;
    size_t end = m + 2 + length;
    bool drop = false;
    if (marker == 0xDA) {
      const size_t ns = data[m + 4];
      if (ns < 1 || ns > 4 || length != 6 + 2 * ns) return 0;
      const int ss = data[m + 5 + 2 * ns];
      drop = ns == 1 && ss > 0 && ss > needed[data[m + 5]];
      // The entropy-coded data runs to the next marker that is neither a stuffed byte nor a restart.
      size_t i = end;
      while (i < size) {
        if (data[i] != 0xFF) {
          ++i;
          continue;
        }
        if (i + 1 >= size) {
          i = size;
          break;
        }
        const uint8_t next = data[i + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          i += 2;
        } else if (next == 0xFF) {
          ++i;
        } else {
          break;
        }
      }
      end = i;
    }
    if (drop) {
      ++dropped;
    } else {
      copy(pos, end);
    }
    pos = end;
  }
  if (dropped == 0) return 0;
  outSize = written;
  return dropped;
}

// ---------------------------------------------------------------- probe

struct ProbeJob {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  const uint8_t* data;
  size_t size;
};

bool ReadHeader(ProbeJob* job) {
  if (setjmp(job->err.jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  job->progress.progress_monitor = LimitScans;
  job->cinfo.progress = &job->progress;
  jpeg_mem_src(&job->cinfo, job->data, (unsigned long)job->size);
  jpeg_save_markers(&job->cinfo, JPEG_APP0 + 1, 0xFFFF);
  return jpeg_read_header(&job->cinfo, TRUE) == JPEG_HEADER_OK;
}

// ---------------------------------------------------------------- decode

struct DecodeJob {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  const uint8_t* data;
  size_t size;
  int scale;
  uint8_t* filtered;  // the file without the scans the decode does not read, or null
  // Results, owned by the caller once set (freed there on failure too).
  uint8_t* pixels;
  size_t stride;
  JSAMPROW* rows;
  uint8_t* cmykRow;
  int width, height;
  bool refused;  // the decoded size is over the limits
};

void CmykToBgr(const uint8_t* cmyk, uint8_t* bgr, int width, bool inverted) {
  for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    // Adobe writes the inks inverted (255 = no ink); plain CMYK counts ink.
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    bgr[0] = (uint8_t)((y * k + 127) / 255);
    bgr[1] = (uint8_t)((m * k + 127) / 255);
    bgr[2] = (uint8_t)((c * k + 127) / 255);
  }
}

bool DecodeRaw(DecodeJob* job) {
  if (setjmp(job->err.jump)) return false;
  j_decompress_ptr cinfo = &job->cinfo;
  jpeg_create_decompress(cinfo);
  job->progress.progress_monitor = LimitScans;
  cinfo->progress = &job->progress;
  jpeg_mem_src(cinfo, job->data, (unsigned long)job->size);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;

  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  cinfo->scale_num = (unsigned)job->scale;
  cinfo->scale_denom = 8;
  // At a reduced scale the chroma is mostly enlarged by its own IDCT; where upsampling remains,
  // the plain method is enough, since the resampler shrinks the result by about 2 again.
  if (job->scale < 8) cinfo->do_fancy_upsampling = FALSE;
  jpeg_calc_output_dimensions(cinfo);
  if (job->scale == 1 && cinfo->progressive_mode && g_skipUnusedScans.load(std::memory_order_relaxed)) {
    int needed[256];
    for (int& n : needed) n = 63;
    for (int c = 0; c < cinfo->num_components; ++c) {
      const jpeg_component_info& comp = cinfo->comp_info[c];
      needed[comp.component_id & 0xFF] = HighestNeededCoefficient(comp.DCT_scaled_size);
    }
    job->filtered = static_cast<uint8_t*>(std::malloc(job->size));
    size_t filteredSize = 0;
    const int dropped = job->filtered ? CopyWithoutUnusedScans(job->data, job->size, needed, job->filtered, filteredSize) : 0;
    if (dropped > 0) {
      g_skippedScans.fetch_add(dropped, std::memory_order_relaxed);
      jpeg_abort_decompress(cinfo);
      jpeg_mem_src(cinfo, job->filtered, (unsigned long)filteredSize);
      if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
      cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
      cinfo->scale_num = (unsigned)job->scale;
      cinfo->scale_denom = 8;
      cinfo->do_fancy_upsampling = FALSE;
      cinfo->do_block_smoothing = FALSE;  // the left-out coefficients are not needed, not unknown
      jpeg_calc_output_dimensions(cinfo);
    }
  }
  if (!WithinLimits(cinfo->output_width, cinfo->output_height)) {
    job->refused = true;
    return false;
  }
  job->width = (int)cinfo->output_width;
  job->height = (int)cinfo->output_height;
  job->stride = Pixels::StrideFor(job->width, 3);
  job->pixels = Pixels::AllocateBytes(job->stride * (size_t)job->height, false);
  if (!job->pixels) {
    job->err.outOfMemory = true;
    return false;
  }

  jpeg_start_decompress(cinfo);
  if (cmyk) {
    job->cmykRow = static_cast<uint8_t*>(std::malloc((size_t)job->width * 4));
    if (!job->cmykRow) {
      job->err.outOfMemory = true;
      return false;
    }
    const bool inverted = cinfo->saw_Adobe_marker;
    while (cinfo->output_scanline < cinfo->output_height) {
      const JDIMENSION y = cinfo->output_scanline;
      JSAMPROW row = job->cmykRow;
      if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
      CmykToBgr(job->cmykRow, job->pixels + job->stride * y, job->width, inverted);
    }
  } else {
    // The codec writes each row where it belongs: no copy after decoding.
    job->rows = static_cast<JSAMPROW*>(std::malloc(sizeof(JSAMPROW) * (size_t)job->height));
    if (!job->rows) {
      job->err.outOfMemory = true;
      return false;
    }
    for (int y = 0; y < job->height; ++y) job->rows[y] = job->pixels + job->stride * (size_t)y;
    while (cinfo->output_scanline < cinfo->output_height) {
      const JDIMENSION y = cinfo->output_scanline;
      if (jpeg_read_scanlines(cinfo, job->rows + y, cinfo->output_height - y) == 0) return false;
    }
  }
  // No jpeg_finish_decompress: whatever follows the last row is not needed.
  return true;
}

// ---------------------------------------------------------------- encode

struct Destination {
  jpeg_destination_mgr pub;
  ByteBuffer* out;
};

void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->out->data;
  dest->pub.free_in_buffer = dest->out->capacity;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  ByteBuffer& out = *dest->out;
  out.size = out.capacity;  // the codec fills the whole buffer before asking for more
  if (!out.Reserve(out.capacity * 2)) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  dest->pub.next_output_byte = out.data + out.size;
  dest->pub.free_in_buffer = out.capacity - out.size;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->out->size = dest->out->capacity - dest->pub.free_in_buffer;
}

struct EncodeJob {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  Destination dest;
  const Pixels* pixels;
  int quality;
  uint8_t* row;  // a composited row for a source with alpha
};

bool EncodeRaw(EncodeJob* job) {
  if (setjmp(job->err.jump)) return false;
  j_compress_ptr cinfo = &job->cinfo;
  jpeg_create_compress(cinfo);
  cinfo->dest = &job->dest.pub;
  const Pixels& px = *job->pixels;
  cinfo->image_width = (JDIMENSION)px.width;
  cinfo->image_height = (JDIMENSION)px.height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(cinfo);  // YCbCr, luma sampled 2x2: 4:2:0, Huffman tables of the standard
  jpeg_set_quality(cinfo, job->quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  if (px.channels == 3) {
    while (cinfo->next_scanline < cinfo->image_height) {
      JSAMPROW rows[16];
      const JDIMENSION y = cinfo->next_scanline;
      const JDIMENSION n = std::min<JDIMENSION>(16, cinfo->image_height - y);
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = const_cast<uint8_t*>(px.Row((int)(y + i)));
      jpeg_write_scanlines(cinfo, rows, n);
    }
  } else {
    job->row = static_cast<uint8_t*>(std::malloc((size_t)px.width * 3));
    if (!job->row) {
      job->err.outOfMemory = true;
      return false;
    }
    while (cinfo->next_scanline < cinfo->image_height) {
      const uint8_t* s = px.Row((int)cinfo->next_scanline);
      uint8_t* d = job->row;
      for (int x = 0; x < px.width; ++x, s += 4, d += 3) {
        const unsigned a = s[3];
        d[0] = (uint8_t)((s[0] * a + 127) / 255);
        d[1] = (uint8_t)((s[1] * a + 127) / 255);
        d[2] = (uint8_t)((s[2] * a + 127) / 255);
      }
      JSAMPROW row = job->row;
      jpeg_write_scanlines(cinfo, &row, 1);
    }
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

Status ProbeJpeg(ImageCore& core) {
  ProbeJob job;
  std::memset(&job, 0, sizeof job);
  job.cinfo.err = &job.err.pub;
  InitErrors(job.err);
  job.data = core.encoded->data.get();
  job.size = core.encoded->size;
  const bool ok = ReadHeader(&job);
  Status status = ok ? Ok : (job.err.outOfMemory ? OutOfMemory : UnknownImageFormat);
  if (ok) {
    const UINT w = job.cinfo.image_width, h = job.cinfo.image_height;
    // The declared size is checked before any pixel is allocated: a header that claims a huge
    // picture is refused here, whatever scale it might later be drawn at.
    if (!WithinLimits(w, h)) {
      status = OutOfMemory;
    } else {
      core.width = w, core.height = h;
      core.format = PixelFormat24bppRGB;
      for (jpeg_saved_marker_ptr m = job.cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0", 5) != 0) continue;
        Property orientation;
        if (ReadTiffOrientation(m->data + 6, m->data_length - 6, orientation))
          core.properties.push_back(std::move(orientation));
        break;
      }
    }
  }
  jpeg_destroy_decompress(&job.cinfo);
  return status;
}

Status DecodeJpeg(ImageCore& core, int scale) {
  DecodeJob job;
  std::memset(&job, 0, sizeof job);
  job.cinfo.err = &job.err.pub;
  InitErrors(job.err);
  job.data = core.encoded->data.get();
  job.size = core.encoded->size;
  job.scale = scale;
  const bool ok = DecodeRaw(&job);
  jpeg_destroy_decompress(&job.cinfo);
  std::free(job.filtered);
  std::free(job.rows);
  std::free(job.cmykRow);
  if (!ok) {
    std::free(job.pixels);
    return job.refused || job.err.outOfMemory ? OutOfMemory : UnknownImageFormat;
  }
  Pixels px;
  px.width = job.width, px.height = job.height, px.channels = 3, px.stride = job.stride, px.data = job.pixels;
  core.pixels = std::move(px);
  core.scale = scale;
  CountDecode(Codec::Jpeg, scale);
  return Ok;
}

Status EncodeJpeg(const Pixels& pixels, int quality, ByteBuffer& out) {
  // Room for a typical result at once, so the codec rarely has to ask for more.
  if (!out.Reserve((size_t)pixels.width * (size_t)pixels.height / 2 + 4096)) return OutOfMemory;
  EncodeJob job;
  std::memset(&job, 0, sizeof job);
  job.cinfo.err = &job.err.pub;
  InitErrors(job.err);
  job.dest.pub.init_destination = InitDestination;
  job.dest.pub.empty_output_buffer = EmptyOutputBuffer;
  job.dest.pub.term_destination = TermDestination;
  job.dest.out = &out;
  job.pixels = &pixels;
  job.quality = quality;
  const bool ok = EncodeRaw(&job);
  jpeg_destroy_compress(&job.cinfo);
  std::free(job.row);
  if (!ok) {
    out.size = 0;
    return job.err.outOfMemory ? OutOfMemory : GenericError;
  }
  return Ok;
}

}  // namespace orv::imaging

ORV_EXTERN_C void OrvImagingSkipUnusedScans(BOOL enable) { orv::imaging::g_skipUnusedScans.store(enable != FALSE); }
ORV_EXTERN_C int64_t OrvImagingSkippedScanCount() { return orv::imaging::g_skippedScans.load(); }
