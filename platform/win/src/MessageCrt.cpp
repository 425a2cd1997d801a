// The C runtime's errno texts, widened from strerror_r, and the errno accessors.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "OrvUnicode.h"
#include "OrvWinMessage.h"

namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may or may not be `buf`),
// the XSI one returns 0 or an error number and fills `buf`.
[[maybe_unused]] const char* PickText(char* result, const char*) { return result; }
[[maybe_unused]] const char* PickText(int result, const char* buf) { return result == 0 ? buf : nullptr; }

std::wstring ErrnoText(int errnum) {
  const int savedErrno = errno;  // asking for a text must not change errno
  char buf[256];
  buf[0] = 0;
  const char* text = PickText(strerror_r(errnum, buf, sizeof buf), buf);
  std::wstring wide = (text && *text) ? orv::Utf8ToWide(text) : L"Unknown error " + std::to_wstring(errnum);
  errno = savedErrno;
  return wide;
}

}  // namespace

ORV_EXTERN_C errno_t _wcserror_s(wchar_t* buffer, size_t sizeInWords, int errnum) {
  if (!buffer || sizeInWords == 0) return EINVAL;
  try {
    const std::wstring text = ErrnoText(errnum);
    const size_t n = std::min(text.size(), sizeInWords - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = 0;
  } catch (...) {
    buffer[0] = 0;
    return ENOMEM;
  }
  return 0;
}

ORV_EXTERN_C wchar_t* _wcserror(int errnum) {
  thread_local wchar_t t_buffer[512];
  _wcserror_s(t_buffer, sizeof t_buffer / sizeof t_buffer[0], errnum);
  return t_buffer;
}

ORV_EXTERN_C errno_t _get_errno(int* pValue) {
  if (!pValue) return EINVAL;
  *pValue = errno;
  return 0;
}

ORV_EXTERN_C errno_t _set_errno(int value) {
  errno = value;
  return 0;
}
