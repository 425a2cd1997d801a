// Boundary codecs: wide text (UTF-32 in wchar_t) to and from UTF-8 and UTF-16.
// Used wherever text leaves or enters the process: file names, syslog, files, ID3 frames.
#pragma once

#include <string>
#include <string_view>

#include "OrvWinExport.h"

namespace orv {

// UTF-8 -> wide. Lenient: each invalid byte becomes U+FFFD.
ORV_WIN_API std::wstring Utf8ToWide(std::string_view s);
// UTF-8 -> wide. Strict: returns false on overlong forms, surrogates, values above U+10FFFF and
// truncated sequences (out is left unspecified).
ORV_WIN_API bool Utf8ToWideStrict(std::string_view s, std::wstring& out);
// Wide -> UTF-8. Lenient: units in D800-DFFF or above 10FFFF become U+FFFD.
ORV_WIN_API std::string WideToUtf8(std::wstring_view s);
// Wide -> UTF-8. Strict: false when a unit is not a code point.
ORV_WIN_API bool WideToUtf8Strict(std::wstring_view s, std::string& out);

// Appends one code point (the caller checks it is one) as UTF-8.
ORV_WIN_API void AppendUtf8(std::string& out, uint32_t codePoint);

// UTF-16 (as bytes, little- or big-endian) -> wide; surrogate pairs are joined, a lone surrogate
// becomes U+FFFD; an odd trailing byte is dropped.
ORV_WIN_API std::wstring Utf16BytesToWide(const void* bytes, size_t byteCount, bool bigEndian);
// Wide -> UTF-16 bytes (no byte-order mark); units outside the code-point range become U+FFFD.
ORV_WIN_API std::string WideToUtf16Bytes(std::wstring_view s, bool bigEndian);

inline bool IsCodePoint(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Byte swapping helpers.
inline uint16_t ByteSwap16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
inline uint32_t ByteSwap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap64(uint64_t v) { return __builtin_bswap64(v); }

}  // namespace orv
