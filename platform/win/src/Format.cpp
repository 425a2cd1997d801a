// The printf-style formatter (wide and narrow), one pass over the format into a stack buffer.
#include "OrvFormat.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "test/OrvFormatTest.h"

namespace {

// Formats printf-style text into wide or narrow output with one set of templates. The public
// functions count the call and then go through GrowFormat, CountFormat, BoundedFormat or SnFormat,
// which differ in where the text goes and what an overlong result means. Each path copies the
// caller's va_list into Args and runs Engine, which copies literal text, parses a conversion,
// takes its arguments in order and passes them to an Emit function. Those write to an Out, which
// stores or merely counts units and remembers a failure until the caller asks for it after the
// run.
std::atomic<uint64_t> g_formatCalls{0};
// Relaxed order is enough because the count guards no other data.
inline void CountCall() { g_formatCalls.fetch_add(1, std::memory_order_relaxed); }

// The growing forms refuse results beyond this many units rather than exhaust memory on a format
// such as "%2000000000d"; the counting forms stop at what an int return can say.
constexpr size_t kGrowLimit = size_t(1) << 26;
constexpr size_t kCountLimit = INT_MAX;
// Largest width and precision of a floating-point conversion.
constexpr int kMaxFloatField = 1 << 16;

// Where the formatted units go. Three modes:
//  grow:  a caller's stack buffer, then the result string itself once that is full;
//  fixed: a caller's buffer of `cap` units; what does not fit is only counted;
//  count: nothing kept, units counted (through a small scratch buffer so the fast path stays inline).
template <class C>
class Out {
 public:
  // Short results stay in the caller's array and reach the string once, in Finish. Both the array
  // and the string must outlive this object.
  Out(C* stack, size_t n, std::basic_string<C>* result)
      : mode_(kGrow), base_(stack), cur_(stack), lim_(stack + n), result_(result), limit_(kGrowLimit) {}
  // `cap` leaves out the NUL: nothing here writes one, so the caller must keep a unit spare and
  // terminate the text itself.
  Out(C* buf, size_t cap) : mode_(kFixed), base_(buf), cur_(buf), lim_(buf + cap), limit_(kCountLimit) {}
  Out() : mode_(kCount), base_(scratch_), cur_(scratch_), lim_(scratch_ + kScratch), limit_(kCountLimit) {}
  // A copy would hold pointers into the other object's scratch_ or buffer, so copying is ruled
  // out.
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void Put(C c) {
    if (cur_ != lim_) {
      *cur_++ = c;
    } else {
      Slow(&c, 1);
    }
  }
  void Put(const C* s, size_t n) {
    // Comparing the room left with n avoids forming a pointer past the buffer. An empty write
    // passes this test even after a failure and does nothing.
    if ((size_t)(lim_ - cur_) >= n) {
      std::memcpy(cur_, s, n * sizeof(C));
      cur_ += n;
    } else {
      Slow(s, n);
    }
  }
  void Fill(C c, size_t n) {
    if ((size_t)(lim_ - cur_) >= n) {
      for (size_t i = 0; i < n; ++i) cur_[i] = c;
      cur_ += n;
    } else {
      SlowFill(c, n);
    }
  }
  // Setting lim_ to cur_ leaves no room, so later non-empty writes miss the inline path, reach
  // Admit and are dropped there. The inline path therefore needs no failure test of its own.
  void Fail() {
    mode_ = kFailed;
    lim_ = cur_;
  }
  bool Failed() const { return mode_ == kFailed; }
  // Units produced so far, kept or not.
  size_t Length() const { return done_ + (size_t)(cur_ - base_); }

  // Grow mode: leaves the result in the result string (empty on failure).
  void Finish() {
    if (mode_ == kFailed) {
      result_->clear();
    } else if (onHeap_) {
      // Growing sized the string to its full capacity, so the unused tail has to be cut off here.
      result_->resize((size_t)(cur_ - base_));
    } else {
      result_->assign(base_, (size_t)(cur_ - base_));
    }
  }

 private:
  enum Mode { kGrow, kFixed, kCount, kFailed };
  static constexpr size_t kScratch = 256;

  // Testing n against the limit first keeps limit_ - n from wrapping below zero. A refusal turns
  // into a lasting failure of the whole format.
  bool Admit(size_t n) {
    if (mode_ == kFailed) return false;
    if (n > limit_ || Length() > limit_ - n) {
      Fail();
      return false;
    }
    return true;
  }

  // Makes room for n more units in grow mode.
  void Grow(size_t n) {
    // Capacity at least doubles unless the limit stops it. A full 512-unit stack buffer becomes
    // 1024 units, while 100 units plus a 5000-unit string go straight to 5100. Admit must run
    // first: it ensures that used + n is within the limit, so the clamp cannot leave too little
    // room.
    const size_t used = (size_t)(cur_ - base_);
    size_t cap = (size_t)(lim_ - base_) * 2;
    if (cap < used + n) cap = used + n;
    if (cap < 1024) cap = 1024;
    if (cap > limit_) cap = limit_;
    if (onHeap_) {
      result_->resize(cap);
    } else {
      // On the first move the string holds none of the text yet, so the stack units are copied
      // over. Later resizes carry the existing units along themselves.
      result_->resize(cap);
      std::memcpy(&(*result_)[0], base_, used * sizeof(C));
      onHeap_ = true;
    }
    // resize may move the storage, so the three pointers are derived again from the string.
    base_ = &(*result_)[0];
    cur_ = base_ + used;
    lim_ = base_ + cap;
  }

  // The rest of a fixed buffer is full: keep counting in the scratch buffer.
  void SwitchToCount() {
    // The length must be taken before base_ and cur_ move, since it is computed from them.
    done_ = Length();
    base_ = cur_ = scratch_;
    lim_ = scratch_ + kScratch;
    mode_ = kCount;
  }

  // Reached when the inline room is too small. It stores what the mode allows and counts the rest.
  void Slow(const C* s, size_t n) {
    if (!Admit(n)) return;
    switch (mode_) {
      case kGrow:
        Grow(n);
        std::memcpy(cur_, s, n * sizeof(C));
        cur_ += n;
        break;
      // Writing "hello" into room for 3 stores "hel", SwitchToCount sets done_ to 3, and the 2
      // units left over bring it to 5. The caller thus learns the full length.
      case kFixed: {
        const size_t room = (size_t)(lim_ - cur_);
        std::memcpy(cur_, s, room * sizeof(C));
        cur_ += room;
        SwitchToCount();
        done_ += n - room;
        break;
      }
      case kCount:
        // Scratch contents are of no use, so the units held there are folded into done_ and the
        // scratch buffer starts again empty.
        done_ += (size_t)(cur_ - base_) + n;
        cur_ = base_;
        break;
      case kFailed:
        break;
    }
  }

  // Same steps as Slow for a repeated unit. When only counting, a huge width costs one addition
  // and no loop.
  void SlowFill(C c, size_t n) {
    if (!Admit(n)) return;
    switch (mode_) {
      case kGrow:
        Grow(n);
        for (size_t i = 0; i < n; ++i) cur_[i] = c;
        cur_ += n;
        break;
      case kFixed: {
        const size_t room = (size_t)(lim_ - cur_);
        for (size_t i = 0; i < room; ++i) cur_[i] = c;
        cur_ += room;
        SwitchToCount();
        done_ += n - room;
        break;
      }
      case kCount:
        done_ += (size_t)(cur_ - base_) + n;
        cur_ = base_;
        break;
      case kFailed:
        break;
    }
  }

  Mode mode_;
  C* base_;
  C* cur_;
  C* lim_;
  // Set in grow mode only; the other constructors leave it null, so Finish must not be called on
  // them.
  std::basic_string<C>* result_ = nullptr;
  size_t limit_;
  size_t done_ = 0;  // units counted outside [base_, cur_)
  bool onHeap_ = false;
  C scratch_[kScratch];
};

// va_list is an array type on x86_64; wrapping it lets helpers take it by reference.
struct Args {
  va_list ap;
};

enum Length { kLenNone, kLenH, kLenHH, kLenL, kLenLL, kLen32, kLenPtr, kLenLD, kLenW };

// A negative width is not stored: Engine turns it into `left` plus its absolute value.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  size_t width = 0;
  int prec = -1;  // -1: none
};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Writes the digits of v backwards, ending at `end`; returns the first digit.
template <class C>
C* DecimalDigits(C* end, uint64_t v) {
  // Takes two digits per division, the pair for r being at 2 * r in the table. For 1234 the loop
  // writes "34" and leaves 12, which the next step writes as a pair. A 64-bit value needs at most
  // 20 places before `end`.
  while (v >= 100) {
    const unsigned r = (unsigned)(v % 100);
    v /= 100;
    end -= 2;
    end[0] = (C)kDigitPairs[2 * r];
    end[1] = (C)kDigitPairs[2 * r + 1];
  }
  if (v >= 10) {
    end -= 2;
    end[0] = (C)kDigitPairs[2 * v];
    end[1] = (C)kDigitPairs[2 * v + 1];
  } else {
    *--end = (C)('0' + v);
  }
  return end;
}

template <class C>
void PadLeft(Out<C>& out, const Spec& sp, size_t n) {
  // Comparing before subtracting matters because both sizes are unsigned; a field narrower than
  // its content gets no padding and is not cut.
  if (!sp.left && sp.width > n) out.Fill((C)' ', sp.width - n);
}
template <class C>
void PadRight(Out<C>& out, const Spec& sp, size_t n) {
  if (sp.left && sp.width > n) out.Fill((C)' ', sp.width - n);
}

template <class C>
void EmitInteger(Out<C>& out, const Spec& sp, C conv, uint64_t mag, bool neg) {
  // The longest case is a 64-bit value in octal, 22 digits.
  C digits[24];
  C* const end = digits + 24;
  C* first = end;
  // Kept aside because the digit loops below use mag up, and the 0x prefix depends on the original
  // value.
  const bool nonzero = mag != 0;
  // A zero with an explicit precision of 0 prints no digits at all, as in C.
  if (!(mag == 0 && sp.prec == 0)) {
    switch (conv) {
      case 'o':
        do {
          *--first = (C)('0' + (mag & 7));
          mag >>= 3;
        } while (mag);
        break;
      case 'x':
      case 'X': {
        const char* hex = conv == 'x' ? kHexLower : kHexUpper;
        do {
          *--first = (C)hex[mag & 15];
          mag >>= 4;
        } while (mag);
        break;
      }
      default:
        first = DecimalDigits(end, mag);
        break;
    }
  }
  const size_t ndigits = (size_t)(end - first);

  C prefix[2];
  size_t nprefix = 0;
  if (conv == 'd' || conv == 'i') {
    if (neg) {
      prefix[nprefix++] = (C)'-';
    } else if (sp.plus) {
      prefix[nprefix++] = (C)'+';
    } else if (sp.space) {
      prefix[nprefix++] = (C)' ';
    }
  } else if ((conv == 'x' || conv == 'X') && sp.alt && nonzero) {
    // The conversion letter itself is the second prefix character, so %#x gives "0x" and %#X gives
    // "0X".
    prefix[nprefix++] = (C)'0';
    prefix[nprefix++] = conv;
  }

  // A precision overrides the 0 flag. For -42, %08d has one sign and two digits, so five zeros
  // give "-0000042". For 42, %8.4d has two zeros and PadLeft adds four blanks.
  size_t zeros = 0;
  if (sp.prec >= 0) {
    if ((size_t)sp.prec > ndigits) zeros = (size_t)sp.prec - ndigits;
  } else if (sp.zero && !sp.left && sp.width > nprefix + ndigits) {
    zeros = sp.width - nprefix - ndigits;
  }
  // The alternative octal form always starts with a 0.
  if (conv == 'o' && sp.alt && zeros == 0 && (ndigits == 0 || *first != (C)'0')) zeros = 1;

  const size_t total = nprefix + zeros + ndigits;
  PadLeft(out, sp, total);
  if (nprefix) out.Put(prefix, nprefix);
  if (zeros) out.Fill((C)'0', zeros);
  out.Put(first, ndigits);
  PadRight(out, sp, total);
}

template <class C>
void EmitPointer(Out<C>& out, const Spec& sp, uintptr_t v) {
  // Prints a fixed 16 upper-case digits with no 0x, filling from the right so that leading zeros
  // appear by themselves. Flags other than '-' and the precision have no effect.
  C digits[16];
  for (int i = 15; i >= 0; --i) {
    digits[i] = (C)kHexUpper[v & 15];
    v >>= 4;
  }
  PadLeft(out, sp, 16);
  out.Put(digits, 16);
  PadRight(out, sp, 16);
}

// Decodes one UTF-8 sequence and advances p; an invalid byte gives U+FFFD and advances by one.
// Never reads past a NUL (a NUL is never a continuation byte).
uint32_t NextUtf8(const unsigned char*& p) {
  const unsigned char c = *p;
  if (c < 0x80) {
    ++p;
    return c;
  }
  int n;
  uint32_t cp;
  // Smallest code point allowed for this length; it exposes overlong forms, such as E0 80 80,
  // which would decode to 0.
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++p;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    const unsigned char cc = p[k];
    // Skipping just the lead byte lets decoding resume at the next one: E2 41 gives U+FFFD and
    // then 'A', so the letter is not swallowed.
    if ((cc & 0xC0) != 0x80) {
      ++p;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++p;
    return 0xFFFD;
  }
  p += n + 1;
  return cp;
}

// UTF-8 of one wide unit (U+FFFD for a unit that is not a code point); returns the byte count.
size_t EncodeUtf8(uint32_t cp, char* b) {
  // Replacing bad values first means that the branches below see valid code points only. U+20AC,
  // for example, takes the three-byte branch and gives E2 82 AC. The buffer must hold 4 bytes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    b[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    b[0] = (char)(0xC0 | (cp >> 6));
    b[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    b[0] = (char)(0xE0 | (cp >> 12));
    b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    b[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  b[0] = (char)(0xF0 | (cp >> 18));
  b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  b[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// With a precision the scan stops at that many units, so the string needs no NUL when it is at
// least that long.
inline size_t StrLen(const char* s, size_t max) { return max == SIZE_MAX ? std::strlen(s) : strnlen(s, max); }
inline size_t StrLen(const wchar_t* s, size_t max) { return max == SIZE_MAX ? std::wcslen(s) : wcsnlen(s, max); }

// A string of the output's own width.
template <class C>
void EmitSame(Out<C>& out, const Spec& sp, const C* s) {
  const size_t n = StrLen(s, sp.prec >= 0 ? (size_t)sp.prec : SIZE_MAX);
  PadLeft(out, sp, n);
  out.Put(s, n);
  PadRight(out, sp, n);
}

// A narrow UTF-8 string into wide output; precision and width count wide units.
void EmitForeign(Out<wchar_t>& out, const Spec& sp, const char* s) {
  const unsigned char* const u = reinterpret_cast<const unsigned char*>(s);
  size_t n = sp.prec >= 0 ? (size_t)sp.prec : SIZE_MAX;
  // Left padding comes before the text, so a width calls for a counting pass first. Without one, n
  // stays at the precision or SIZE_MAX and the padding calls do nothing.
  if (sp.width > 0) {
    size_t k = 0;
    for (const unsigned char* p = u; k < n && *p; ++k) NextUtf8(p);
    n = k;
  }
  PadLeft(out, sp, n);
  wchar_t chunk[64];
  size_t k = 0;
  size_t c = 0;
  for (const unsigned char* p = u; k < n && *p; ++k) {
    // Decoded units are gathered in blocks of 64 to save a write to Out for each character.
    chunk[c++] = (wchar_t)NextUtf8(p);
    if (c == 64) {
      out.Put(chunk, c);
      c = 0;
    }
  }
  out.Put(chunk, c);
  PadRight(out, sp, k);
}

// A wide string into narrow (UTF-8) output; precision and width count bytes, and a precision never
// splits a character.
void EmitForeign(Out<char>& out, const Spec& sp, const wchar_t* s) {
  const size_t limit = sp.prec >= 0 ? (size_t)sp.prec : SIZE_MAX;
  char b[4];
  size_t n = limit;
  // The first pass finds how many whole characters fit. With %9.4s and two 3-byte characters, the
  // second would make 6 bytes, so n is 3 and the padding is 6.
  if (sp.width > 0) {
    size_t bytes = 0;
    for (const wchar_t* p = s; bytes < limit && *p; ++p) {
      const size_t k = EncodeUtf8((uint32_t)*p, b);
      if (bytes + k > limit) break;
      bytes += k;
    }
    n = bytes;
  }
  PadLeft(out, sp, n);
  size_t bytes = 0;
  for (const wchar_t* p = s; bytes < n && *p; ++p) {
    const size_t k = EncodeUtf8((uint32_t)*p, b);
    // Needed when no width was given: n is then the raw precision and may fall inside a character.
    if (bytes + k > n) break;
    out.Put(b, k);
    bytes += k;
  }
  PadRight(out, sp, bytes);
}

template <class C>
void EmitString(Out<C>& out, const Spec& sp, bool wideArg, Args& a) {
  // Null pointers print this text in the output's own unit type. It goes through EmitSame, so
  // precision and width apply: %.3s gives "(nu".
  static constexpr C kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  constexpr bool kWideOut = std::is_same_v<C, wchar_t>;
  if (wideArg == kWideOut) {
    const C* s = va_arg(a.ap, const C*);
    EmitSame(out, sp, s ? s : kNull);
    return;
  }
  using Other = std::conditional_t<kWideOut, char, wchar_t>;
  const Other* s = va_arg(a.ap, const Other*);
  if (!s) {
    EmitSame(out, sp, kNull);
    return;
  }
  EmitForeign(out, sp, s);
}

template <class C>
void EmitChar(Out<C>& out, const Spec& sp, bool wideArg, Args& a) {
  // Four units cover the longest UTF-8 form of one wide character. The length is tracked in n, so
  // a character of value 0 is written like the others.
  C units[4];
  size_t n = 1;
  if (wideArg) {
    const uint32_t v = va_arg(a.ap, unsigned int);
    if constexpr (std::is_same_v<C, wchar_t>) {
      units[0] = (wchar_t)v;
    } else {
      n = EncodeUtf8(v, units);
    }
  } else {
    const unsigned char b = (unsigned char)va_arg(a.ap, int);
    if constexpr (std::is_same_v<C, wchar_t>) {
      units[0] = b < 0x80 ? (wchar_t)b : (wchar_t)0xFFFD;  // a lone byte above 0x7F is no UTF-8
    } else {
      units[0] = (char)b;
    }
  }
  PadLeft(out, sp, n);
  out.Put(units, n);
  PadRight(out, sp, n);
}

// Writes the decimal digits of v at buf[k]; returns the new end.
size_t AppendDecimal(char* buf, size_t k, uint64_t v) {
  // The digits are not NUL-terminated, so a caller building a C string must add the NUL.
  char tmp[24];
  const char* first = DecimalDigits(tmp + 24, v);
  const size_t n = (size_t)(tmp + 24 - first);
  std::memcpy(buf + k, first, n);
  return k + n;
}

template <class C>
void PutAscii(Out<C>& out, const char* text, size_t n) {
  if constexpr (std::is_same_v<C, char>) {
    out.Put(text, n);
  } else {
    wchar_t chunk[64];
    for (size_t i = 0; i < n;) {
      size_t c = 0;
      // Plain widening of each byte, which is enough for the ASCII text that number formatting
      // produces.
      for (; c < 64 && i < n; ++c, ++i) chunk[c] = (wchar_t)(unsigned char)text[i];
      out.Put(chunk, c);
    }
  }
}

// %f %e %g (and upper case) of a double without '#': std::to_chars, several times quicker than
// snprintf and printing the same digits, with sign, padding and case done here. False when the
// caller must fall back on snprintf.
template <class C>
bool EmitFloatFast(Out<C>& out, const Spec& sp, C conv, double d) {
  if (sp.alt) return false;
  std::chars_format format;
  bool upper = false;
  switch (conv) {
    case 'F': upper = true; [[fallthrough]];
    case 'f': format = std::chars_format::fixed; break;
    case 'E': upper = true; [[fallthrough]];
    case 'e': format = std::chars_format::scientific; break;
    case 'G': upper = true; [[fallthrough]];
    case 'g': format = std::chars_format::general; break;
    default: return false;
  }
  // The largest double takes 309 digits, a point and 6 decimals with %f, which fits. With %.100f
  // it needs 410 places; to_chars then reports an error and the caller falls back on snprintf.
  char body[400];
  size_t n;
  const bool finite = std::isfinite(d);
  if (finite) {
    const std::to_chars_result r =
        std::to_chars(body, body + sizeof body, std::fabs(d), format, sp.prec < 0 ? 6 : sp.prec);
    if (r.ec != std::errc()) return false;
    n = (size_t)(r.ptr - body);
    if (upper) {
      for (size_t i = 0; i < n; ++i) {
        if (body[i] == 'e') body[i] = 'E';
      }
    }
  } else {
    std::memcpy(body, std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
    n = 3;
  }
  char sign = 0;
  if (std::signbit(d)) {
    sign = '-';
  } else if (sp.plus) {
    sign = '+';
  } else if (sp.space) {
    sign = ' ';
  }
  const size_t total = n + (sign ? 1 : 0);
  const bool zeros = sp.zero && !sp.left && finite;  // infinities and NaNs pad with blanks
  // Blanks go before the sign and zeros after it. For -3.14159, %08.2f has the body "3.14" and a
  // total of 5, so three zeros follow the sign: "-0003.14".
  if (!zeros) PadLeft(out, sp, total);
  if (sign) out.Put((C)sign);
  if (zeros && sp.width > total) out.Fill((C)'0', sp.width - total);
  PutAscii(out, body, n);
  PadRight(out, sp, total);
  return true;
}

template <class C>
void EmitFloat(Out<C>& out, const Spec& sp, C conv, bool longDouble, Args& a) {
  long double ld = 0;
  double d = 0;
  // The argument is taken before the checks, and with the type that was passed: a long double and
  // a double are fetched differently.
  if (longDouble) {
    ld = va_arg(a.ap, long double);
  } else {
    d = va_arg(a.ap, double);
  }
  // An oversized field fails the whole format here, before snprintf is asked to build it.
  if (sp.width > (size_t)kMaxFloatField || sp.prec > kMaxFloatField) {
    out.Fail();
    return;
  }
  if (!longDouble && EmitFloatFast(out, sp, conv, d)) return;
  // The longest specification is '%', five flags, five width digits, a point, five precision
  // digits, 'L', the letter and the NUL: 20 characters.
  char spec[32];
  size_t k = 0;
  spec[k++] = '%';
  if (sp.left) spec[k++] = '-';
  if (sp.plus) spec[k++] = '+';
  if (sp.space) spec[k++] = ' ';
  if (sp.alt) spec[k++] = '#';
  if (sp.zero) spec[k++] = '0';
  // Both fields are at most kMaxFloatField here, so they fit.
  if (sp.width > 0) k = AppendDecimal(spec, k, sp.width);
  if (sp.prec >= 0) {
    spec[k++] = '.';
    k = AppendDecimal(spec, k, (uint64_t)sp.prec);
  }
  if (longDouble) spec[k++] = 'L';
  spec[k++] = (char)conv;
  spec[k] = 0;

  char small[160];
  std::string big;
  const char* text = small;
  int n = longDouble ? std::snprintf(small, sizeof small, spec, ld) : std::snprintf(small, sizeof small, spec, d);
  if (n < 0) {
    out.Fail();
    return;
  }
  // snprintf returned the full length without the NUL, so the second call gets exactly n + 1
  // bytes. It applies the width itself, hence no PadLeft or PadRight here.
  if ((size_t)n >= sizeof small) {
    big.resize((size_t)n + 1);
    n = longDouble ? std::snprintf(&big[0], big.size(), spec, ld) : std::snprintf(&big[0], big.size(), spec, d);
    if (n < 0) {
      out.Fail();
      return;
    }
    text = big.data();
  }
  PutAscii(out, text, (size_t)n);
}

// The next '%' or the terminating NUL.
inline const wchar_t* FindPercent(const wchar_t* p) { return wcschrnul(p, L'%'); }
inline const char* FindPercent(const char* p) { return strchrnul(p, '%'); }

inline bool IsDigit(wchar_t c) { return c >= '0' && c <= '9'; }

template <class C>
void Engine(const C* p, Args& a, Out<C>& out) {
  constexpr bool kWideOut = std::is_same_v<C, wchar_t>;
  for (;;) {
    // Each round copies the literal text up to the next '%' and then handles one conversion.
    // Reaching the NUL or a failed Out ends the loop.
    const C* q = FindPercent(p);
    if (q != p) out.Put(p, (size_t)(q - p));
    if (!*q || out.Failed()) return;
    // Remembers the '%' so that a conversion found to be invalid can be copied out unchanged.
    const C* const start = q++;

    Spec sp;
    for (;; ++q) {
      if (*q == (C)'-') {
        sp.left = true;
      } else if (*q == (C)'+') {
        sp.plus = true;
      } else if (*q == (C)' ') {
        sp.space = true;
      } else if (*q == (C)'#') {
        sp.alt = true;
      } else if (*q == (C)'0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    // Parsing continues after an error so that the whole conversion is known before it is copied
    // out.
    bool bad = false;
    bool widthStar = false;
    bool precStar = false;
    if (*q == (C)'*') {
      widthStar = true;
      ++q;
    } else {
      uint64_t w = 0;
      for (; IsDigit((wchar_t)*q); ++q) {
        w = w * 10 + (uint64_t)(*q - (C)'0');
        if (w > INT_MAX) {
          bad = true;  // too wide to be meant: copied out as written
          // Clamping keeps w small however many digits follow, so the multiplication cannot
          // overflow.
          w = INT_MAX;
        }
      }
      sp.width = (size_t)w;
    }
    if (*q == (C)'.') {
      ++q;
      if (*q == (C)'*') {
        precStar = true;
        ++q;
      } else {
        // A point without digits leaves 0, so "%.d" means precision 0 and not a missing one.
        uint64_t pr = 0;
        for (; IsDigit((wchar_t)*q); ++q) {
          pr = pr * 10 + (uint64_t)(*q - (C)'0');
          if (pr > INT_MAX) {
            bad = true;
            pr = INT_MAX;
          }
        }
        sp.prec = (int)pr;
      }
    }
    Length len = kLenNone;
    switch (*q) {
      case 'h':
        if (q[1] == (C)'h') {
          len = kLenHH;
          q += 2;
        } else {
          len = kLenH;
          ++q;
        }
        break;
      case 'l':
        if (q[1] == (C)'l') {
          len = kLenLL;
          q += 2;
        } else {
          len = kLenL;
          ++q;
        }
        break;
      case 'L':
        len = kLenLD;
        ++q;
        break;
      case 'w':
        len = kLenW;
        ++q;
        break;
      case 'j':
        len = kLenLL;
        ++q;
        break;
      case 'z':
      case 't':
        len = kLenPtr;
        ++q;
        break;
      case 'I':
        // I64 and I32 are tested before the bare I. The && stops at the first mismatch, so q[2] is
        // not read when q[1] is the NUL.
        if (q[1] == (C)'6' && q[2] == (C)'4') {
          len = kLenLL;
          q += 3;
        } else if (q[1] == (C)'3' && q[2] == (C)'2') {
          len = kLen32;
          q += 3;
        } else {
          len = kLenPtr;
          ++q;
        }
        break;
      default:
        break;
    }

    const C conv = *q;
    // These sets say which lengths suit a conversion; a mismatch such as %Ld or %lls makes it
    // invalid, because the argument's size would be a guess.
    const bool intLen = len != kLenLD && len != kLenW;
    const bool charLen = len == kLenNone || len == kLenH || len == kLenL || len == kLenW;
    switch (conv) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'n':
        bad = bad || !intLen;
        break;
      case 'c': case 'C': case 's': case 'S':
        bad = bad || !charLen;
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        bad = bad || !(len == kLenNone || len == kLenL || len == kLenLD);
        break;
      case 'p':
        bad = bad || len != kLenNone;
        break;
      case '%':
        break;
      default:
        bad = true;
        break;
    }
    if (bad) {
      // Copied out as written; no argument is taken.
      const C* const stop = conv ? q + 1 : q;
      out.Put(start, (size_t)(stop - start));
      // If the format ended inside the conversion, stop is at the NUL and the next round ends the
      // loop. Stepping over it would read past the string.
      p = stop;
      continue;
    }
    p = q + 1;

    // Star arguments are taken after the conversion is accepted, and in the order width,
    // precision, value, matching the order in which the caller passed them.
    if (widthStar) {
      const int w = va_arg(a.ap, int);
      if (w < 0) {
        sp.left = true;
        // Widening before negating keeps INT_MIN from overflowing.
        sp.width = (size_t)(-(int64_t)w);
      } else {
        sp.width = (size_t)w;
      }
    }
    if (precStar) {
      const int pr = va_arg(a.ap, int);
      sp.prec = pr < 0 ? -1 : pr;
    }

    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (len) {
          // Short types arrive promoted to int and are cut back here, so 65535 with %hd prints -1.
          case kLenH: v = (short)va_arg(a.ap, int); break;
          case kLenHH: v = (signed char)va_arg(a.ap, int); break;
          case kLenLL: v = va_arg(a.ap, long long); break;
          case kLenPtr: v = va_arg(a.ap, intptr_t); break;
          // Covers no length, l and I32, all read as a 32-bit int.
          default: v = va_arg(a.ap, int); break;
        }
        const bool neg = v < 0;
        // Subtracting as unsigned gives the right magnitude even for the smallest int64_t, whose
        // negation does not fit the signed type. %i is passed on as 'd'.
        EmitInteger(out, sp, (C)'d', neg ? 0 - (uint64_t)v : (uint64_t)v, neg);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (len) {
          case kLenH: v = (unsigned short)va_arg(a.ap, unsigned int); break;
          case kLenHH: v = (unsigned char)va_arg(a.ap, unsigned int); break;
          case kLenLL: v = va_arg(a.ap, unsigned long long); break;
          case kLenPtr: v = va_arg(a.ap, uintptr_t); break;
          default: v = va_arg(a.ap, unsigned int); break;
        }
        EmitInteger(out, sp, conv, v, false);
        break;
      }
      case 'c':
      case 'C':
      case 's':
      case 'S': {
        bool wideArg;
        if (len == kLenH) {
          wideArg = false;
        } else if (len == kLenL || len == kLenW) {
          wideArg = true;
        } else {
          // Without a length, c and s take the output's own width and C and S the other one. In
          // narrow output %S compares false with false, which gives true, a wide argument.
          wideArg = ((conv == (C)'c' || conv == (C)'s') == kWideOut);
        }
        if (conv == (C)'c' || conv == (C)'C') {
          EmitChar(out, sp, wideArg, a);
        } else {
          EmitString(out, sp, wideArg, a);
        }
        break;
      }
      case 'p':
        EmitPointer(out, sp, (uintptr_t)va_arg(a.ap, void*));
        break;
      // The pointer is still taken so that later conversions read their own arguments; nothing is
      // printed.
      case 'n':
        (void)va_arg(a.ap, void*);  // never written through
        break;
      case '%':
        out.Put((C)'%');
        break;
      default:
        EmitFloat(out, sp, conv, len == kLenLD, a);
        break;
    }
  }
}

template <class C>
std::basic_string<C> GrowFormat(const C* fmt, va_list ap) {
  // An empty string stands for a null format, a refused size and exhausted memory as well as for
  // an empty result, so callers cannot tell these apart.
  std::basic_string<C> result;
  if (!fmt) return result;
  C stack[512];
  try {
    Out<C> out(stack, 512, &result);
    Args a;
    // Engine uses up the copy, so the caller's own list stays where it was.
    va_copy(a.ap, ap);
    Engine(fmt, a, out);
    va_end(a.ap);
    out.Finish();
  } catch (const std::bad_alloc&) {
    result.clear();
  } catch (const std::length_error&) {
    result.clear();
  }
  return result;
}

template <class C>
int CountFormat(const C* fmt, va_list ap) {
  if (!fmt) {
    errno = EINVAL;
    return -1;
  }
  Out<C> out;
  Args a;
  va_copy(a.ap, ap);
  Engine(fmt, a, out);
  va_end(a.ap);
  if (out.Failed()) return -1;
  return (int)out.Length();
}

// Formats into buf with room for `cap` units before the NUL; returns the full length, or -1 when
// formatting failed.
template <class C>
int64_t FixedFormat(C* buf, size_t cap, const C* fmt, va_list ap) {
  // The result may exceed `cap`, which is how callers notice text that did not fit. No NUL is
  // written here.
  Out<C> out(buf, cap);
  Args a;
  va_copy(a.ap, ap);
  Engine(fmt, a, out);
  va_end(a.ap);
  if (out.Failed()) return -1;
  return (int64_t)out.Length();
}

// The *printf_s rule: all of it and the NUL fit, or the buffer is emptied.
template <class C>
int BoundedFormat(C* buf, size_t size, const C* fmt, va_list ap) {
  if (!buf || size == 0 || !fmt) {
    // Where there is a buffer, it is emptied even for bad arguments, so the caller does not read
    // old contents as a result.
    if (buf && size) buf[0] = 0;
    errno = EINVAL;
    return -1;
  }
  const int64_t n = FixedFormat(buf, size - 1, fmt, ap);
  // With size 4, "abc" gives n = 3 and fits, while "abcd" gives 4 > 3 and leaves an empty string
  // with ERANGE.
  if (n < 0 || (uint64_t)n > size - 1) {
    buf[0] = 0;
    errno = ERANGE;
    return -1;
  }
  buf[n] = 0;
  return (int)n;
}

}  // namespace

std::wstring OrvVFormatW(const wchar_t* fmt, va_list args) {
  CountCall();
  return GrowFormat(fmt, args);
}

// The variable arguments become a va_list here, since the shared code below takes that form.
std::wstring OrvFormatW(const wchar_t* fmt, ...) {
  CountCall();
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = GrowFormat(fmt, ap);
  va_end(ap);
  return s;
}

std::string OrvVFormatA(const char* fmt, va_list args) {
  CountCall();
  return GrowFormat(fmt, args);
}

std::string OrvFormatA(const char* fmt, ...) {
  CountCall();
  va_list ap;
  va_start(ap, fmt);
  std::string s = GrowFormat(fmt, ap);
  va_end(ap);
  return s;
}

int vswprintf_s(wchar_t* buf, size_t size, const wchar_t* fmt, va_list args) {
  CountCall();
  return BoundedFormat(buf, size, fmt, args);
}

int swprintf_s(wchar_t* buf, size_t size, const wchar_t* fmt, ...) {
  CountCall();
  va_list ap;
  va_start(ap, fmt);
  const int n = BoundedFormat(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

namespace {

// Two limits apply: `size` is the whole buffer with its NUL, and `count` is the most text the
// caller wants.
int SnFormat(wchar_t* buf, size_t size, size_t count, const wchar_t* fmt, va_list ap) {
  if (!buf && size == 0 && count == 0 && fmt) return 0;  // nothing asked, nothing written
  if (!buf || size == 0 || !fmt) {
    if (buf && size) buf[0] = 0;
    errno = EINVAL;
    return -1;
  }
  const bool cutAllowed = count == _TRUNCATE || count < size;
  // With size 10 and count 3, cap is 3 and "hello" is cut to "hel". With size 4 and count 4, cap
  // is 3 but cutting is not allowed, so "hello" empties the buffer.
  const size_t cap = count == _TRUNCATE || count >= size ? size - 1 : count;
  const int64_t n = FixedFormat(buf, cap, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    errno = ERANGE;
    return -1;
  }
  if ((uint64_t)n <= cap) {
    buf[n] = 0;
    return (int)n;
  }
  if (cutAllowed) {
    // A permitted cut also returns -1 but leaves errno alone; the text kept in the buffer and the
    // absence of ERANGE set it apart from a failure.
    buf[cap] = 0;
    return -1;
  }
  buf[0] = 0;
  errno = ERANGE;
  return -1;
}

}  // namespace

int _vsnwprintf_s(wchar_t* buf, size_t size, size_t count, const wchar_t* fmt, va_list args) {
  CountCall();
  return SnFormat(buf, size, count, fmt, args);
}

int _snwprintf_s(wchar_t* buf, size_t size, size_t count, const wchar_t* fmt, ...) {
  CountCall();
  va_list ap;
  va_start(ap, fmt);
  const int n = SnFormat(buf, size, count, fmt, ap);
  va_end(ap);
  return n;
}

// The length leaves out the NUL, so a caller sizing a buffer from it must add one.
int _vscwprintf(const wchar_t* fmt, va_list args) {
  CountCall();
  return CountFormat(fmt, args);
}

int _scwprintf(const wchar_t* fmt, ...) {
  CountCall();
  va_list ap;
  va_start(ap, fmt);
  const int n = CountFormat(fmt, ap);
  va_end(ap);
  return n;
}

// Here `size` and the returned length count bytes, so a character outside ASCII takes more than
// one.
int vsprintf_s(char* buf, size_t size, const char* fmt, va_list args) {
  CountCall();
  return BoundedFormat(buf, size, fmt, args);
}

int sprintf_s(char* buf, size_t size, const char* fmt, ...) {
  CountCall();
  va_list ap;
  va_start(ap, fmt);
  const int n = BoundedFormat(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int _vscprintf(const char* fmt, va_list args) {
  CountCall();
  return CountFormat(fmt, args);
}

int _scprintf(const char* fmt, ...) {
  CountCall();
  va_list ap;
  va_start(ap, fmt);
  const int n = CountFormat(fmt, ap);
  va_end(ap);
  return n;
}

// Counts calls to the public functions, including those that fail, as each one counts before it
// looks at its arguments.
uint64_t OrvFormatCallCount() { return g_formatCalls.load(std::memory_order_relaxed); }
