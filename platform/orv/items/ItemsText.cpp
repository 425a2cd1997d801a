// Base64 and the extended UTF-8 of the XML text's encoded forms.
#include "ItemsXml.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace orv::items {

namespace {
// Converts bytes to and from base64, and wide text to and from UTF-8, in two families that must
// not be mixed. WideToUtf8Into, Utf8ToWideFast and Utf8ToBstr put U+FFFD in place of what they
// cannot convert. EncodeUnitsUtf8 and DecodeUnitsUtf8 instead carry any 32-bit unit unchanged, in
// a form ordinary UTF-8 readers may refuse, and report broken input by returning false. The tables
// are built once at load and only read afterwards, so the functions share no changing state.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for a character outside the alphabet, -2 for a blank.
struct DecodeTable {
  // Signed, so that every non-symbol is negative and one sign test on several values ORed together
  // finds it. '=' stays at -1 and is told apart by the decoder itself.
  signed char value[256];
  DecodeTable() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[(unsigned char)kAlphabet[i]] = (signed char)i;
    value[(unsigned char)' '] = value[(unsigned char)'\t'] = value[(unsigned char)'\r'] = value[(unsigned char)'\n'] = -2;
  }
};
const DecodeTable kDecode;

// Two output characters for each 12 bits of input.
struct PairTable {
  // Filled so that a 24-bit group needs two lookups in place of four.
  wchar_t pair[4096][2];
  PairTable() {
    for (int i = 0; i < 4096; ++i) {
      pair[i][0] = (wchar_t)kAlphabet[i >> 6];
      pair[i][1] = (wchar_t)kAlphabet[i & 63];
    }
  }
};
const PairTable kPairs;
}  // namespace

// Three bytes make 24 bits, looked up as two halves of 12. Bytes 4D 61 6E give n = 0x4D616E; the
// upper half 0x4D6 is symbols 19 and 22, "TW", and the lower half 0x16E is 5 and 46, "Fu".
void AppendBase64(std::wstring& out, const unsigned char* data, size_t size) {
  const size_t start = out.size();
  // Rounds up to whole groups, so 4 bytes need (4 + 2) / 3 * 4 = 8 characters. The writes below
  // are unchecked and rely on this being exact.
  out.resize(start + (size + 2) / 3 * 4);
  wchar_t* w = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t n = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
    std::memcpy(w, kPairs.pair[n >> 12], 2 * sizeof(wchar_t));
    std::memcpy(w + 2, kPairs.pair[n & 4095], 2 * sizeof(wchar_t));
    w += 4;
  }
  // Eight bits fill one symbol and a third of the next, whose low four bits stay zero: 4D becomes
  // "TQ==".
  if (size - i == 1) {
    const uint32_t n = (uint32_t)data[i] << 16;
    *w++ = (wchar_t)kAlphabet[n >> 18];
    *w++ = (wchar_t)kAlphabet[(n >> 12) & 63];
    *w++ = L'=';
    *w++ = L'=';
  } else if (size - i == 2) {
    // Sixteen bits need three symbols, the last with two zero bits at its end.
    const uint32_t n = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8;
    *w++ = (wchar_t)kAlphabet[n >> 18];
    *w++ = (wchar_t)kAlphabet[(n >> 12) & 63];
    *w++ = (wchar_t)kAlphabet[(n >> 6) & 63];
    *w++ = L'=';
  }
}

// Replaces `out`; after false it holds whatever was decoded up to that point. Empty or blank text
// is valid and gives no bytes.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.resize(text.size() / 4 * 3 + 3);
  char* w = out.data();
  const unsigned char* p = (const unsigned char*)text.data();
  const unsigned char* const end = p + text.size();
  // Whole groups of four symbols first, the common case.
  while (end - p >= 4) {
    const int a = kDecode.value[p[0]], b = kDecode.value[p[1]], c = kDecode.value[p[2]], d = kDecode.value[p[3]];
    // Negative as soon as one of the four is a blank, padding or a foreign character. Nothing of
    // the group is consumed, so the slower loop starts again at its first character.
    if ((a | b | c | d) < 0) break;
    const uint32_t n = (uint32_t)a << 18 | (uint32_t)b << 12 | (uint32_t)c << 6 | (uint32_t)d;
    *w++ = (char)(n >> 16);
    *w++ = (char)(n >> 8);
    *w++ = (char)n;
    p += 4;
  }
  // Then symbol by symbol: blanks, padding and the end.
  uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  size_t symbols = 0;
  for (; p < end; ++p) {
    const signed char v = kDecode.value[*p];
    if (v == -2) continue;
    if (*p == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    if (v < 0 || padding) return false;  // nothing but '=' after the first '='
    acc = acc << 6 | (uint32_t)v;
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      if (w == out.data() + out.size()) {
        const size_t at = out.size();
        out.resize(at + at / 2 + 16);
        w = out.data() + at;
      }
      *w++ = (char)(acc >> bits);
      // Keeps only the bits not yet written, which the last check needs to see on their own.
      acc &= (1u << bits) - 1;
    }
  }
  out.resize((size_t)(w - out.data()));
  // Padding is required and counts as symbols, so "TQ" is refused and "TQ==" is taken. In "TQ=="
  // four bits are left and are zero; "TR==" leaves a 1 there and is refused, so each byte string
  // has one spelling apart from blanks.
  if (symbols % 4 != 0 || padding > 2) return false;
  // The bits left over must be the zero fill of the last group.
  return acc == 0 && ((padding == 0 && bits == 0) || (padding == 1 && bits == 2) || (padding == 2 && bits == 4));
}

void WideToUtf8Into(std::wstring_view text, std::string& out) {
  // ASCII first, eight units at a time: the common case, and one pass.
  const size_t n = text.size();
  out.resize(n);
  const wchar_t* src = text.data();
  unsigned char* dst = (unsigned char*)out.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint32_t any = 0;
    for (int k = 0; k < 8; ++k) any |= (uint32_t)src[i + k];
    // The OR of eight units reaches 0x80 when at least one of them does, so one comparison clears
    // the whole block.
    if (any >= 0x80) break;
    for (int k = 0; k < 8; ++k) dst[i + k] = (unsigned char)src[i + k];
  }
  // Takes the last units short of a block, or the ASCII units ahead of the one that stopped the
  // block loop.
  for (; i < n && (uint32_t)src[i] < 0x80; ++i) dst[i] = (unsigned char)src[i];
  if (i == n) return;

  // The rest: counted, then encoded.
  size_t bytes = i;
  for (size_t k = i; k < n; ++k) {
    const uint32_t u = (uint32_t)src[k];
    // Has to agree with the encoder below, which writes without checking for room. A surrogate or
    // a unit above 0x10FFFF counts 3, the length of U+FFFD that replaces it.
    bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : (u < 0x10000 || u > 0x10FFFF) ? 3 : 4;
  }
  // Keeps the `i` ASCII bytes already written; encoding goes on right behind them.
  out.resize(bytes);
  unsigned char* w = (unsigned char*)out.data() + i;
  for (; i < n; ++i) {
    uint32_t u = (uint32_t)src[i];
    if (u < 0x80) {
      *w++ = (unsigned char)u;
      continue;
    }
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = 0xFFFD;
    if (u < 0x800) {
      *w++ = (unsigned char)(0xC0 | (u >> 6));
      *w++ = (unsigned char)(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      *w++ = (unsigned char)(0xE0 | (u >> 12));
      *w++ = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
      *w++ = (unsigned char)(0x80 | (u & 0x3F));
    } else {
      *w++ = (unsigned char)(0xF0 | (u >> 18));
      *w++ = (unsigned char)(0x80 | ((u >> 12) & 0x3F));
      *w++ = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
      *w++ = (unsigned char)(0x80 | (u & 0x3F));
    }
  }
}

namespace {
// Decodes into [w, ...) (room for text.size() units) and returns the end.
wchar_t* DecodeUtf8(std::string_view text, wchar_t* w) {
  const unsigned char* p = (const unsigned char*)text.data();
  const unsigned char* const end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      *w++ = (wchar_t)b;
      ++p;
      continue;
    }
    // The number of continuation bytes, or -1 for a byte that cannot lead: a stray continuation
    // byte or anything from F8 up.
    int count = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t value = count == 1 ? (b & 0x1Fu) : count == 2 ? (b & 0x0Fu) : (b & 0x07u);
    // A sequence cut off by the end of the text is broken as well. Only one byte is skipped, so
    // the next is tried afresh: E2 82 at the end gives two U+FFFD.
    if (count < 0 || end - p <= count) {
      *w++ = (wchar_t)0xFFFD;
      ++p;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= count; ++k) {
      if ((p[k] & 0xC0) != 0x80) ok = false;
      value = value << 6 | (p[k] & 0x3Fu);
    }
    if (!ok) {
      *w++ = (wchar_t)0xFFFD;
      ++p;
      continue;
    }
    *w++ = (wchar_t)value;
    p += 1 + count;
  }
  return w;
}
}  // namespace

std::wstring Utf8ToWideFast(std::string_view text) {
  // Each step of the decoder eats at least one byte for the one unit it writes, so a unit per byte
  // is always enough room.
  std::wstring out(text.size(), L'\0');
  out.resize((size_t)(DecodeUtf8(text, out.data()) - out.data()));
  return out;
}

// The caller owns the result and frees it with SysFreeString.
BSTR Utf8ToBstr(std::string_view text) {
  // A unit per byte that does not continue a sequence: the exact count for valid UTF-8, which is
  // what expat hands over; otherwise decoded into room for the worst case.
  size_t units = 0;
  // C3 A9 E2 82 AC has two bytes that are no continuation, C3 and E2, and so counts 2 units.
  for (char c : text) units += ((unsigned char)c & 0xC0) != 0x80;
  BSTR out = SysAllocStringLen(nullptr, (UINT)units);
  if (!out) throw std::bad_alloc();
  std::wstring fallback;
  const wchar_t* end = nullptr;
  // No continuation bytes at all means that each byte yields exactly one unit, broken or not, so
  // decoding straight into the BSTR cannot overrun it.
  if (units == text.size()) {
    end = DecodeUtf8(text, out);
  } else {
    fallback.resize(text.size());
    end = DecodeUtf8(text, fallback.data());
    // Broken input can differ from the count: a lone 80 counts 0 but decodes to one U+FFFD. The
    // BSTR is then made again at the true length.
    if ((size_t)(end - fallback.data()) != units) {
      SysFreeString(out);
      out = SysAllocStringLen(fallback.data(), (UINT)(end - fallback.data()));
      if (!out) throw std::bad_alloc();
    } else {
      std::wmemcpy(out, fallback.data(), units);
    }
  }
  return out;
}

// A surrogate goes through like any other unit: D800 becomes ED A0 80. Above 0x10FFFF the lead
// bytes F8, FC and FE continue the pattern with 4, 5 and 6 continuation bytes.
std::string EncodeUnitsUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const uint32_t u = (uint32_t)c;
    if (u < 0x80) {
      out.push_back((char)u);
      continue;
    }
    int count;   // continuation bytes
    unsigned lead;
    if (u < 0x800) {
      count = 1, lead = 0xC0;
    } else if (u < 0x10000) {
      count = 2, lead = 0xE0;
    } else if (u < 0x200000) {
      count = 3, lead = 0xF0;
    } else if (u < 0x4000000) {
      count = 4, lead = 0xF8;
    } else if (u < 0x80000000u) {
      count = 5, lead = 0xFC;
    } else {
      count = 6, lead = 0xFE;
    }
    // Widened because six continuation bytes shift by 36, which is undefined for a 32-bit value.
    const uint64_t value = u;
    out.push_back((char)(lead | (unsigned)(value >> (6 * count))));
    for (int k = count - 1; k >= 0; --k) out.push_back((char)(0x80 | ((value >> (6 * k)) & 0x3F)));
  }
  return out;
}

bool DecodeUnitsUtf8(std::string_view bytes, std::wstring& out) {
  out.clear();
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = (unsigned char)bytes[i];
    int count;
    uint64_t value;
    if (b < 0x80) {
      out.push_back((wchar_t)b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      count = 1, value = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      count = 2, value = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      count = 3, value = b & 0x07;
    } else if ((b & 0xFC) == 0xF8) {
      count = 4, value = b & 0x03;
    } else if ((b & 0xFE) == 0xFC) {
      count = 5, value = b & 0x01;
    } else if (b == 0xFE) {
      count = 6, value = 0;
    } else {
      // A continuation byte in lead position, or FF. Units decoded before it stay in `out`, so the
      // result counts only after true.
      return false;
    }
    if (bytes.size() - i - 1 < (size_t)count) return false;
    for (int k = 1; k <= count; ++k) {
      const unsigned char c = (unsigned char)bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      value = value << 6 | (c & 0x3F);
    }
    // The FE form has room for 36 bits, four more than a unit holds.
    if (value > 0xFFFFFFFFu) return false;
    out.push_back((wchar_t)(uint32_t)value);
    i += 1 + (size_t)count;
  }
  return true;
}

}  // namespace orv::items
