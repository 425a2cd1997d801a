/*
 * Converts text between UTF-8, UTF-16 bytes and wide strings that hold one code point per wchar_t,
 * so surrogate pairs exist only on the UTF-16 side. Both UTF-8 readers step through their input
 * with DecodeOne, and both UTF-8 writers test each value with IsCodePoint before AppendUtf8
 * encodes it. The Strict functions stop with false at the first bad element, while the others put
 * U+FFFD in its place and go on.
 */
#include "OrvUnicode.h"

#include <cstdint>

namespace orv {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point, or -1 when the sequence is invalid;
// `len` receives the bytes consumed (1 for an invalid lead so that leniency replaces byte by byte).
int32_t DecodeOne(std::string_view s, size_t i, size_t& len) {
  const unsigned char c = (unsigned char)s[i];
  // Stays 1 on every failure, so a reader moves on by one byte: E2 82 41 gives two U+FFFD and then
  // "A".
  len = 1;
  if (c < 0x80) return c;
  int n;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    // min is the smallest value that needs this length; anything below it is an overlong form.
    n = 1; cp = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2; cp = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3; cp = c & 0x07; min = 0x10000;
  } else {
    return -1;  // continuation byte, overlong lead C0/C1, or F5..FF
  }
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return -1;
    const unsigned char cc = (unsigned char)s[i + k];
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // E0 80 80 has a valid shape but decodes to 0, below 0x800, and is refused here.
  if (cp < min || !IsCodePoint(cp)) return -1;
  len = (size_t)n + 1;
  return (int32_t)cp;
}

}  // namespace

// Does not check cp; callers must pass a valid code point.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back((char)cp);
  } else if (cp < 0x800) {
    out.push_back((char)(0xC0 | (cp >> 6)));
    out.push_back((char)(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back((char)(0xE0 | (cp >> 12)));
    out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back((char)(0x80 | (cp & 0x3F)));
  } else {
    out.push_back((char)(0xF0 | (cp >> 18)));
    out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back((char)(0x80 | (cp & 0x3F)));
  }
}

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  // Each step uses at least one byte and adds one character, so this is enough room.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t cp = DecodeOne(s, i, len);
    out.push_back(cp < 0 ? (wchar_t)0xFFFD : (wchar_t)cp);
    i += len;
  }
  return out;
}

bool Utf8ToWideStrict(std::string_view s, std::wstring& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t cp = DecodeOne(s, i, len);
    // out keeps what was decoded before the bad byte.
    if (cp < 0) return false;
    out.push_back((wchar_t)cp);
    i += len;
  }
  return true;
}

std::string WideToUtf8(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t w : s) {
    const uint32_t cp = (uint32_t)w;
    AppendUtf8(out, IsCodePoint(cp) ? cp : 0xFFFD);
  }
  return out;
}

bool WideToUtf8Strict(std::wstring_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (wchar_t w : s) {
    const uint32_t cp = (uint32_t)w;
    // As in Utf8ToWideStrict, out is left with the part already converted.
    if (!IsCodePoint(cp)) return false;
    AppendUtf8(out, cp);
  }
  return true;
}

std::wstring Utf16BytesToWide(const void* bytes, size_t byteCount, bool bigEndian) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  // An odd last byte is ignored: 5 bytes give 2 units.
  const size_t units = byteCount / 2;
  auto unit = [&](size_t k) -> uint16_t {
    return bigEndian ? (uint16_t)((p[2 * k] << 8) | p[2 * k + 1]) : (uint16_t)(p[2 * k] | (p[2 * k + 1] << 8));
  };
  std::wstring out;
  out.reserve(units);
  for (size_t k = 0; k < units; ++k) {
    const uint16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint16_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++k skips the low half.
        out.push_back((wchar_t)(0x10000 + (((uint32_t)u - 0xD800) << 10) + ((uint32_t)lo - 0xDC00)));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD; the unit after it is then read on its own.
    out.push_back((u >= 0xD800 && u <= 0xDFFF) ? (wchar_t)0xFFFD : (wchar_t)u);
  }
  return out;
}

std::string WideToUtf16Bytes(std::wstring_view s, bool bigEndian) {
  std::string out;
  out.reserve(s.size() * 2);
  auto put = [&](uint16_t u) {
    if (bigEndian) {
      out.push_back((char)(u >> 8));
      out.push_back((char)(u & 0xFF));
    } else {
      out.push_back((char)(u & 0xFF));
      out.push_back((char)(u >> 8));
    }
  };
  for (wchar_t w : s) {
    uint32_t cp = (uint32_t)w;
    if (!IsCodePoint(cp)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // The reverse split: 0x1F600 leaves 0xF600, whose top bits 0x3D give D83D and low ten bits
      // 0x200 give DE00.
      cp -= 0x10000;
      put((uint16_t)(0xD800 + (cp >> 10)));
      put((uint16_t)(0xDC00 + (cp & 0x3FF)));
    } else {
      put((uint16_t)cp);
    }
  }
  return out;
}

}  // namespace orv
