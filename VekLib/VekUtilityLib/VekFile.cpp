/*
 * Wraps one descriptor of the C runtime's low-level file functions and turns their errors into
 * CVekException. The descriptor is the object's only state, with -1 for no file: OpenEx sets it,
 * reads and writes test it first, and Close resets it. The file position lives in the runtime, so
 * each call continues where the last one stopped. Reading into a CVekBuf repeats the single-call
 * read until it returns 0.
 */
#include "VekFile.h"

#include <cerrno>
#include <climits>

#include "VekBuf.h"
#include "VekFileUtilities.h"
#include "VekLadder.h"
#include "VekLock.h"

namespace {

// Whole-file reads grow the buffer by this much beyond what has been read.
constexpr int64_t kReadStep = 0x10000;
// Buffers hold at most 2^31 - 1 bytes.
constexpr int64_t kMaxBufferSize = INT32_MAX;

// The C runtime's text for an errno value, with errno as the code; "Undefined error." (1006)
// when the runtime has no text.
CVekException ErrnoException(int error, const wchar_t* file, int32_t line, const wchar_t* function) {
  wchar_t text[1024] = {};
  if (::_wcserror_s(text, 1024, error) == 0 && text[0] != L'\0')
    return CVekException(text, error, file, line, function);
  return CVekException(L"Undefined error.", EVekErrorCode_Undefined, file, line, function);
}
#define VEK_ERRNO_EXCEPTION(error, function) ErrnoException((error), VEK_SOURCE_FILE, __LINE__, (function))

// The byte count a call passes on: the low 32 bits, as the runtime's int-sized calls take them.
unsigned int CallCount(int64_t count) noexcept {
  // Masking comes before the cap: 0x100000005 passes on 5, while 3000000000 fits in 32 bits and is
  // capped to 2147483647. A negative count also yields a number here, so callers test the sign of
  // the original count themselves.
  const uint32_t low = (uint32_t)((uint64_t)count & 0xFFFFFFFFu);
  return low > (uint32_t)INT_MAX ? (unsigned int)INT_MAX : (unsigned int)low;
}

}  // namespace

CVekFile::CVekFile() noexcept : m_fd(-1) {}

CVekFile::~CVekFile() {
  VEK_CTOR_TRY { Close(); }
  VEK_CTOR_CATCH(L"CVekFile::~CVekFile")
}

void CVekFile::Close() noexcept {
  if (m_fd != -1) {
    ::_close(m_fd);
    // Without the reset a second Close, such as the destructor's, could close a descriptor number
    // the runtime has since given to another file.
    m_fd = -1;
  }
}

void CVekFile::Open(const CStringW& path, bool forWriting) {
  // _O_BINARY alone means read-only because _O_RDONLY is 0; OpenEx then takes its existence check
  // instead of building the folder.
  VEK_TRY { OpenEx(path, forWriting ? (_O_BINARY | _O_CREAT | _O_RDWR) : _O_BINARY); }
  VEK_CATCH(L"CVekFile::Open")
}

void CVekFile::OpenEx(const CStringW& path, int32_t flags) {
  VEK_TRY {
    Close();  // an object opened twice does not leak its first file
    if (flags & (_O_WRONLY | _O_RDWR | _O_CREAT)) {
      CVekFileUtilities::BuildDirectory(CVekFileUtilities::GetPathFromFilename(path));
    } else if (!CVekFileUtilities::FileExists(path)) {
      CVekException e = CVekException::FromWin32Error(ERROR_FILE_NOT_FOUND, VEK_SOURCE_FILE, __LINE__, L"CVekFile::OpenEx");
      e.SetValue(L"File", path);
      throw e;
    }
    int fd = -1;
    const errno_t result =
        ::_wsopen_s(&fd, CVekFileUtilities::GetUnicodePath(path), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    m_fd = fd;
    if (m_fd == -1) {
      const int error = result != 0 ? result : errno;
      throw VEK_ERRNO_EXCEPTION(error, L"CVekFile::OpenEx");
    }
  }
  VEK_CATCH(L"CVekFile::OpenEx")
}

void CVekFile::CheckFileOpen() {
  VEK_TRY {
    if (m_fd == -1) VEK_THROW(L"File not open.", EVekErrorCode_FileNotOpen, L"CVekFile::CheckFileOpen");
  }
  VEK_CATCH(L"CVekFile::CheckFileOpen")
}

void CVekFile::WriteBytes(const BYTE* bytes, int64_t count) {
  VEK_TRY {
    CheckFileOpen();
    const unsigned int n = CallCount(count);
    if (count < 0 || (bytes == nullptr && n > 0))
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekFile::WriteBytes");
    if (::_write(m_fd, bytes, n) == -1) {
      // Copied at once, since runtime calls made while the exception is built may overwrite errno.
      const int error = errno;
      throw VEK_ERRNO_EXCEPTION(error, L"CVekFile::WriteBytes");
    }
  }
  VEK_CATCH(L"CVekFile::WriteBytes")
}

int64_t CVekFile::ReadBytes(BYTE* bytes, int64_t count) {
  VEK_TRY {
    CheckFileOpen();
    const unsigned int n = CallCount(count);
    if (count < 0 || (bytes == nullptr && n > 0))
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekFile::ReadBytes");
    const int read = ::_read(m_fd, bytes, n);
    if (read == -1) {
      const int error = errno;
      throw VEK_ERRNO_EXCEPTION(error, L"CVekFile::ReadBytes");
    }
    return read;
  }
  VEK_CATCH(L"CVekFile::ReadBytes")
}

int64_t CVekFile::ReadBytes(CVekBuf& buffer) {
  VEK_TRY {
    CheckFileOpen();
    int64_t total = 0;
    if (buffer.GetSize() <= 0) {
      struct _stat64 status;
      // The size is only a first guess, counted from the file's start rather than the current
      // position; the loop corrects it either way.
      if (::_fstat64(m_fd, &status) == 0 && status.st_size >= 0 && status.st_size <= kMaxBufferSize)
        buffer.Alloc(status.st_size);
      else
        buffer.Alloc(kReadStep);
    }
    int64_t read = 0;
    do {
      // Each pass needs a full step of room behind the bytes read. A 100-byte file grows the
      // buffer to 65536, reads 100, grows it to 65636, reads 0, and is trimmed to 100 after the
      // loop.
      if (buffer.GetSize() < total + kReadStep) {
        if (total + kReadStep > kMaxBufferSize)
          throw CVekException::FromWin32Error(ERROR_OUTOFMEMORY, VEK_SOURCE_FILE, __LINE__, L"CVekFile::ReadBytes");
        buffer.Realloc(total + kReadStep);
      }
      // Held for one pass only, so it is released before the next Realloc.
      CVekLockHolder holder(buffer);
      read = ReadBytes(buffer.GetBuf() + total, kReadStep);
      if (read > 0) total += read;
    } while (read > 0);
    buffer.Realloc(total);
    return total;
  }
  VEK_CATCH(L"CVekFile::ReadBytes")
}
