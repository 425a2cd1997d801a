/*
 * Reads or replaces the cover picture of an audio file named by a Windows path, and reports
 * failures as an HRESULT with a reason. Reading maps the path, checks the opened descriptor,
 * settles the container and returns a byte array. Writing checks the block completely before
 * touching the file, then embeds it into a copy that RewriteFile supplies and reads it back.
 * Nothing is kept between calls.
 */
#include "AudioPictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "AudioFile.h"
#include "OrvErrnoMap.h"
#include "OrvWinError.h"
#include "OrvWinFile.h"
#include "PictureBlock.h"
#include "SafeRewrite.h"

namespace orv::itemplugins {

namespace {

// Owns one read-only descriptor. Copying is deleted because two owners would close the same number
// twice.
class ReadFd {
 public:
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; IsRegular can then turn
  // such a file down.
  explicit ReadFd(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
    // errno is saved at once, since later library calls may overwrite it before the caller maps
    // it.
    err_ = fd_ < 0 ? errno : 0;
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }
  int Error() const { return err_; }
  // fstat asks about the descriptor rather than the path, so a file swapped in under the same name
  // cannot change the answer.
  bool IsRegular() const {
    struct stat st {};
    return fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }

 private:
  int fd_;
  int err_;
};

HRESULT MapPath(const wchar_t* path, std::string& linuxPath, std::wstring& reason) {
  if (!path || !*path) {
    reason = L"No file path was given.";
    return E_INVALIDARG;
  }
  if (const DWORD err = OrvMapPath(path, linuxPath)) {
    reason = std::wstring(L"The path ") + path + L" is not valid.";
    return HRESULT_FROM_WIN32(err);
  }
  return S_OK;
}

// On success `out` takes ownership of the array. On failure `out` is not touched, so a caller that
// initialised it still holds VT_EMPTY.
HRESULT MakeByteArray(const uint8_t* data, size_t size, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, (ULONG)size);
  if (!array) return E_OUTOFMEMORY;
  void* target = nullptr;
  if (FAILED(SafeArrayAccessData(array, &target))) {
    SafeArrayDestroy(array);
    return E_OUTOFMEMORY;
  }
  if (size) std::memcpy(target, data, size);
  SafeArrayUnaccessData(array);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return S_OK;
}

}  // namespace

bool IsAudioFileWeOpen(const wchar_t* path) {
  std::string linuxPath;
  // Raw AAC is turned down by its name before anything is opened.
  if (!path || !*path || OrvMapPath(path, linuxPath) != ERROR_SUCCESS) return false;
  if (ClassifyExtension(linuxPath) == ExtensionClass::RawAac) return false;
  ReadFd fd(linuxPath);
  if (!fd.IsRegular()) return false;
  return DetectContainer(fd.Get(), linuxPath) != Container::None;
}

HRESULT ReadPictureBlock(const wchar_t* path, VARIANT* out, std::wstring& reason) {
  if (!out) {
    reason = L"No place for the picture was given.";
    return E_POINTER;
  }
  VariantInit(out);
  std::string linuxPath;
  if (const HRESULT hr = MapPath(path, linuxPath, reason); FAILED(hr)) return hr;
  // Built only after MapPath has refused a null path, which a wstring cannot be constructed from.
  const std::wstring shown(path);
  ReadFd fd(linuxPath);
  if (fd.Get() < 0) {
    reason = L"The file " + shown + L" cannot be opened.";
    return HRESULT_FROM_WIN32(Win32ErrorFromErrnoForPath(fd.Error(), linuxPath));
  }
  // A directory opens read-only without an error, so this needs a test apart from the failed open.
  if (!fd.IsRegular()) {
    reason = L"The path " + shown + L" does not name a regular file.";
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  if (ClassifyExtension(linuxPath) == ExtensionClass::RawAac) {
    reason = L"Raw AAC files are not read: " + shown + L".";
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  // A known extension names the one container tried; reading it checks that it parses.
  const ExtensionClass cls = ClassifyExtension(linuxPath);
  // A FLAC stream named x.mp3 is therefore tried as MPEG alone; only an unknown extension lets the
  // content decide.
  const Container container =
      cls == ExtensionClass::Unknown ? DetectContainer(fd.Get(), linuxPath) : ContainerOf(cls);
  ChosenPicture chosen;
  if (container == Container::None || !ReadChosenPicture(fd.Get(), container, chosen)) {
    reason = L"The file " + shown + L" is not an audio file that can be read (or it is damaged).";
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  // No picture is a success with `out` left at VT_EMPTY. Past this point data[0] is valid because
  // empty pictures are skipped when choosing.
  if (!chosen.found) return S_OK;
  const std::vector<uint8_t>& data = chosen.data;
  HRESULT hr;
  // JPEG and PNG data go out bare, anything else inside a frame body. The first byte tells a
  // reader which it got: 0xFF or 0x89 for a bare picture, 0 for a body.
  if (data[0] == 0xFF || data[0] == 0x89) {
    hr = MakeByteArray(data.data(), data.size(), out);
  } else {
    // The file's own frame may use UTF-8 text, which readers of these blocks refuse: build one.
    const std::vector<uint8_t> body =
        BuildFrameBody(BodyMimeType(chosen.mimeType, data.data(), data.size()), chosen.pictureType, data.data(),
                       data.size());
    hr = MakeByteArray(body.data(), body.size(), out);
  }
  if (FAILED(hr)) reason = L"Out of memory for the picture.";
  return hr;
}

HRESULT WritePictureBlock(const wchar_t* path, const VARIANT& picture, std::wstring& reason) {
  // Succeeds without changing anything, and before the path is looked at, so even a bad path gives
  // S_OK here.
  if (picture.vt == VT_EMPTY || picture.vt == VT_NULL) return S_OK;
  if (picture.vt != (VT_ARRAY | VT_UI1) || !picture.parray || SafeArrayGetDim(picture.parray) != 1 ||
      SafeArrayGetElemsize(picture.parray) != 1) {
    reason = L"The picture is not a one-dimensional byte array.";
    return E_INVALIDARG;
  }
  std::string linuxPath;
  if (const HRESULT hr = MapPath(path, linuxPath, reason); FAILED(hr)) return hr;
  const std::wstring shown(path);

  // The extension alone picks the container and the block's layout. Fewer are accepted than for
  // reading: .mp2, .m4b, .wav and .flac, for example, are refused.
  const std::string ext = LowerExtension(linuxPath);
  Container container;
  // True when the block must be a frame body, false when it is the bare picture. A bare JPEG given
  // for .mp3 fails to parse, as 0xFF is not a known text encoding.
  bool frameBody;
  if (ext == "mp3") {
    container = Container::Mpeg;
    frameBody = true;
  } else if (ext == "wma" || ext == "wmv" || ext == "asf") {
    container = Container::Asf;
    frameBody = true;
  } else if (ext == "m4a" || ext == "mp4" || ext == "3gp" || ext == "3g2") {
    container = Container::Mp4;
    frameBody = false;
  } else {
    reason = L"Pictures cannot be written into " + shown + L": only .mp3, .wma, .wmv, .asf, .m4a, .mp4, .3gp and "
             L".3g2 files take them.";
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }

  // Our own copy of the bytes: the caller's array is not held while the file is rewritten.
  std::vector<uint8_t> block;
  {
    const ULONG count = picture.parray->rgsabound[0].cElements;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(picture.parray, &data))) {
      reason = L"The picture's bytes cannot be reached.";
      return E_INVALIDARG;
    }
    // The extra 4096 bytes leave room for the frame's text fields. A bare block of 67,108,865
    // bytes passes here and is stopped by the exact check on embed.size below.
    if (count > kMaxPictureBytes + 4096) {
      SafeArrayUnaccessData(picture.parray);
      reason = L"The picture is too large.";
      return E_INVALIDARG;
    }
    block.assign((const uint8_t*)data, (const uint8_t*)data + count);
    SafeArrayUnaccessData(picture.parray);
  }

  // embed.data points into `block` in both branches, so `block` must stay alive and unchanged
  // until RewriteFile returns.
  PictureToEmbed embed;
  if (frameBody) {
    FrameBody body;
    if (!ParseFrameBody(block.data(), block.size(), body, reason)) return E_INVALIDARG;
    embed.encoding = body.encoding;
    embed.description = body.description;
    embed.data = body.picture;
    embed.size = body.pictureSize;
  } else {
    embed.data = block.data();
    embed.size = block.size();
  }
  // Reached by a zero-length array for MP4; ParseFrameBody has already refused a frame without a
  // picture.
  if (embed.size == 0) {
    reason = L"The picture is empty.";
    return E_INVALIDARG;
  }
  if (embed.size > kMaxPictureBytes) {
    reason = L"The picture is too large.";
    return E_INVALIDARG;
  }
  // Frames say "image/jpeg" whatever they carry: the bytes tell.
  embed.format = SniffPictureFormat(embed.data, embed.size);
  if (embed.format == PictureFormat::Unknown) {
    reason = L"The picture is not a JPEG, PNG, GIF, BMP or TIFF image.";
    return E_INVALIDARG;
  }

  return RewriteFile(
      linuxPath,
      [&](int, int copy, std::wstring& why) -> HRESULT {
        // The copy holds the original's bytes: it parses as the container exactly when the file does.
        if (const HRESULT hr = EmbedPicture(copy, container, embed, why); FAILED(hr)) {
          // Only this code gets its reason replaced by one naming the file; other failures keep
          // EmbedPicture's own.
          if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA))
            why = L"The file " + shown + L" is not " + ContainerName(container) + L" file (or it is damaged).";
          return hr;
        }
        ChosenPicture check;
        // The reader prefers the front cover, which is what was embedded, so it should return
        // these very bytes. Sizes are compared first to keep memcmp inside both buffers.
        if (!ReadChosenPicture(copy, container, check) || !check.found || check.data.size() != embed.size ||
            std::memcmp(check.data.data(), embed.data, embed.size) != 0) {
          why = L"The picture could not be read back from the changed copy of " + shown + L".";
          return E_FAIL;
        }
        return S_OK;
      },
      reason);
}

}  // namespace orv::itemplugins
