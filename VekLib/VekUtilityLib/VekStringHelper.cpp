/*
 * Converts text between encodings, numbers, line-break styles and token lists, and expands
 * environment variables. The code page conversions and the expansion each call the platform twice,
 * once for the size and once to fill a buffer of that size, and throw when the second call fails.
 * The functions share no state, so they can be called in any order.
 */
#include "VekStringHelper.h"

#include <cstring>

#include "VekBuf.h"
#include "VekLadder.h"
#include "VekLock.h"

namespace {

// The environment expansion's bound, in characters with the terminator.
constexpr DWORD kExpandBufferSize = 32768;

}  // namespace

// A positive length is taken as it is, so NULs inside it are converted and kept; zero or less
// falls back to strlen. MB_ERR_INVALID_CHARS makes the sizing call return 0 for malformed input,
// which ends in an empty string rather than an exception.
CStringW CVekStringHelper::MultiByteToString(const char* text, int32_t length, UINT codePage) {
  VEK_TRY {
    if (text == nullptr) return CStringW();
    const int32_t count = length > 0 ? length : (int32_t)std::strlen(text);
    if (count <= 0) return CStringW();
    const int size = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, count, nullptr, 0);
    if (size < 1) return CStringW();
    CStringW result;
    wchar_t* out = result.GetBuffer(size);
    const int converted = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, count, out, size);
    if (converted <= 0) {
      // Built before ReleaseBuffer, so that nothing done there can change the last error first.
      CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekStringHelper::MultiByteToString");
      result.ReleaseBuffer(0);
      throw e;
    }
    result.ReleaseBuffer(converted);
    return result;
  }
  VEK_CATCH(L"CVekStringHelper::MultiByteToString")
}

// The buffer is resized before the text is converted, so its old content is already gone if the
// second call throws.
void CVekStringHelper::StringToMultiByte(const CStringW& text, CVekBuf& out, UINT codePage) {
  VEK_TRY {
    int size = 0;
    if (!text.IsEmpty()) {
      size = ::WideCharToMultiByte(codePage, 0, text, text.GetLength(), nullptr, 0, nullptr, nullptr);
      if (size < 0) size = 0;
    }
    out.Alloc(size);
    if (size > 0) {
      // The array and global-memory forms give their bytes only while locked.
      CVekLockHolder holder(out);
      char* bytes = reinterpret_cast<char*>(out.GetBuf());
      if (::WideCharToMultiByte(codePage, 0, text, text.GetLength(), bytes, size, nullptr, nullptr) <= 0)
        VEK_THROW_LAST_ERROR(L"CVekStringHelper::StringToMultiByte");
    }
  }
  VEK_CATCH(L"CVekStringHelper::StringToMultiByte")
}

CStringW CVekStringHelper::IntToString(int32_t value) {
  VEK_TRY {
    CStringW text;
    text.Format(L"%d", value);
    return text;
  }
  VEK_CATCH(L"CVekStringHelper::IntToString")
}

CStringW& VekAppendInt(CStringW& text, int32_t value) {
  text.AppendFormat(L"%d", value);
  return text;
}

// CR LF has to be replaced first: handling lone CR earlier would turn one CR LF into two line
// breaks. With CR LF as newline, "a\r\nb\rc" becomes "a\nb\nc" and then "a\r\nb\r\nc".
CStringW CVekStringHelper::ConvertNewlinesTo(const CStringW& text, const wchar_t* newline) {
  VEK_TRY {
    CStringW result(text);
    result.Replace(L"\r\n", L"\n");
    result.Replace(L'\r', L'\n');
    if (newline == nullptr || std::wcscmp(newline, L"\n") != 0) result.Replace(L"\n", newline ? newline : L"");
    return result;
  }
  VEK_CATCH(L"CVekStringHelper::ConvertNewlinesTo")
}

// Eight digits fill a DWORD exactly, so the cut at 8, made after the prefix is skipped, prevents
// overflow. "0x1F" gives 1 * 16 + 15 = 31; "123456789" gives 0x12345678, its ninth digit ignored.
DWORD CVekStringHelper::HexStringToInt(const CStringW& text) {
  VEK_TRY {
    const wchar_t* p = text;
    int n = text.GetLength();
    if (n >= 2 && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
      p += 2;
      n -= 2;
    }
    if (n > 8) n = 8;
    DWORD value = 0;
    for (int i = 0; i < n; ++i) {
      const wchar_t c = p[i];
      DWORD digit;
      if (c >= L'0' && c <= L'9')
        digit = (DWORD)(c - L'0');
      else if (c >= L'a' && c <= L'f')
        digit = (DWORD)(c - L'a' + 10);
      else if (c >= L'A' && c <= L'F')
        digit = (DWORD)(c - L'A' + 10);
      else
        break;
      value = value * 16 + digit;
    }
    return value;
  }
  VEK_CATCH(L"CVekStringHelper::HexStringToInt")
}

// wcschr also finds the set's own terminator, so the explicit NUL tests keep a NUL inside the text
// an ordinary token character. ",a,,b" split at "," gives "a" and "b".
CVekStringList CVekStringHelper::TokenizeString(const CStringW& text, const wchar_t* separators) {
  VEK_TRY {
    CVekStringList tokens;
    if (text.IsEmpty()) return tokens;
    if (separators == nullptr || *separators == L'\0')
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekStringHelper::TokenizeString");
    const wchar_t* p = text;
    const int n = text.GetLength();
    int i = 0;
    while (i < n) {
      while (i < n && std::wcschr(separators, p[i]) != nullptr && p[i] != L'\0') ++i;
      const int start = i;
      while (i < n && (p[i] == L'\0' || std::wcschr(separators, p[i]) == nullptr)) ++i;
      if (i > start) tokens.emplace_back(p + start, i - start);
    }
    return tokens;
  }
  VEK_CATCH(L"CVekStringHelper::TokenizeString")
}

CStringW VekExpandEnvironmentStrings(const CStringW& text) {
  // Asks for the size first: a result that would not fit the bound is reported, and the buffer
  // is never read unless the expansion was written into it.
  const DWORD needed = ::ExpandEnvironmentStringsW(text, nullptr, 0);
  if (needed == 0) VEK_THROW_LAST_ERROR(L"VekExpandEnvironmentStrings");
  // The count includes the terminator, so at most 32767 characters of text pass.
  if (needed > kExpandBufferSize) {
    CVekException e = CVekException::FromWin32Error(ERROR_INSUFFICIENT_BUFFER, VEK_SOURCE_FILE, __LINE__,
                                                    L"VekExpandEnvironmentStrings");
    e.SetNumericValue(L"Length", (int32_t)needed);
    throw e;
  }
  CStringW result;
  wchar_t* buffer = result.GetBuffer((int)needed);
  std::wmemset(buffer, L'\0', needed + 1);
  const DWORD written = ::ExpandEnvironmentStringsW(text, buffer, needed);
  if (written == 0 || written > needed) {
    // The environment changed between the two calls, or the call failed: nothing was written.
    const DWORD error = written == 0 ? ::GetLastError() : (DWORD)ERROR_INSUFFICIENT_BUFFER;
    result.ReleaseBuffer(0);
    throw CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, L"VekExpandEnvironmentStrings");
  }
  // -1 takes the length from the first NUL, as the platform's count includes the terminator.
  result.ReleaseBuffer(-1);
  return result;
}
