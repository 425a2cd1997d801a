// CStringW: a counted, copy-on-write buffer of wide characters; and COleDateTime::Format.
#include <algorithm>
#include <climits>
#include <new>

#include "OrvAtlStr.h"
#include "OrvWinModule.h"

namespace ATL {
namespace orvdetail {
namespace {

// The shared empty string: a header whose count is negative, followed by its terminator. It is
// constant-initialised, so strings made during static initialisation find it ready.
struct NilBlock {
  CStringData header;
  wchar_t terminator;
};
// Allocate lays out its blocks as a header followed at once by the characters, so the shared empty
// string must have the same shape for code that steps from header to text.
static_assert(offsetof(NilBlock, terminator) == sizeof(CStringData), "the terminator follows the header");
// The count of -1 can't equal 1, so every write path that asks for a count of 1 treats this block
// as not its own. Code that must leave it untouched tests for a count below zero.
constinit NilBlock g_nil = {{{-1}, 0, 0}, L'\0'};

// The longest text whose whole block still fits in INT_MAX bytes; the final -1 leaves room for the
// terminator. With a 2-byte wchar_t and, say, a 12-byte header, (2147483647 - 12) / 2 - 1 gives
// 1073741816.
constexpr int kMaxLength = (int)((INT_MAX - sizeof(CStringData)) / sizeof(wchar_t)) - 1;

// Returns a block with a count of 1, a length of 0 and a terminator at the front. nAllocLength
// leaves the terminator out, hence the + 1 in the size. The caller fills in the text, the length
// and the closing terminator.
CStringData* Allocate(int nAllocLength) {
  if (nAllocLength < 0 || nAllocLength > kMaxLength) throw std::bad_alloc();
  void* raw = ::operator new(sizeof(CStringData) + ((size_t)nAllocLength + 1) * sizeof(wchar_t));
  CStringData* d = new (raw) CStringData{{1}, 0, nAllocLength};
  d->data()[0] = L'\0';
  return d;
}

bool IsBlank(wchar_t c) noexcept {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}
bool InSet(const wchar_t* set, wchar_t c) noexcept {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}
// Folds the 26 ASCII capitals and nothing else, so the result doesn't depend on the locale.
wchar_t FoldAZ(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c; }

// The room to give a string that grows from `current` to at least `needed` characters.
int GrownCapacity(int current, int needed) noexcept {
  // Half as much again, worked out in long long because the sum can pass INT_MAX. A capacity of 10
  // that needs 11 becomes 15; one that needs 40 becomes 40.
  const long long grown = (long long)current + current / 2;
  const long long want = std::max<long long>(needed, grown);
  return (int)std::min<long long>(want, kMaxLength);
}

}  // namespace

CStringData* NilStringData() noexcept { return &g_nil.header; }

}  // namespace orvdetail

using orvdetail::Allocate;

// ---------------------------------------------------------------- internals
void CStringW::Free(CStringData* d) noexcept {
  if (d == orvdetail::NilStringData()) return;  // never reached (its count is negative), but said
  // Allocate built the header with placement new in raw memory, so the destructor and the release
  // of the memory are two separate steps here.
  d->~CStringData();
  ::operator delete(d);
}

// psz must not be null. The result is capped so that the cast to int can't overflow.
int CStringW::Length(const wchar_t* psz) noexcept {
  const size_t n = std::wcslen(psz);
  return n > (size_t)orvdetail::kMaxLength ? orvdetail::kMaxLength : (int)n;
}

// Gives this string a buffer of its own and keeps the text. The recorded length isn't raised, so a
// caller that adds characters must call SetLength afterwards. The buffer may move, so pointers
// taken from m_pszData before the call must be read again.
wchar_t* CStringW::PrepareWrite(int nLength) {
  CStringData* d = GetData();
  // Writing in place needs both a count of 1 and enough room; a shared block fails the first test
  // however large it is.
  if (d->nRefs.load(std::memory_order_acquire) == 1 && d->nAllocLength >= nLength) return m_pszData;
  const bool unique = d->nRefs.load(std::memory_order_acquire) == 1;
  // A string that is its own and grows gets room to spare, so appending in a loop stays linear.
  const int capacity = unique ? orvdetail::GrownCapacity(d->nAllocLength, nLength) : nLength;
  // Nothing in this string has changed yet, so if the allocation throws, the old text is still in
  // place.
  CStringData* nd = Allocate(capacity);
  // A shared text longer than the requested room is cut to fit: with 10 characters and nLength 4,
  // the new block keeps 4.
  const int keep = std::min(d->nDataLength, capacity);
  if (keep > 0) std::wmemcpy(nd->data(), m_pszData, (size_t)keep);
  nd->nDataLength = keep;
  nd->data()[keep] = L'\0';
  m_pszData = nd->data();
  // The old block goes last, since dropping the final reference may free the characters just
  // copied.
  Release(d);
  return m_pszData;
}

// Records the length and writes the terminator without any check: the block must already belong to
// this string alone, and nLength must not exceed its capacity.
void CStringW::SetLength(int nLength) noexcept {
  CStringData* d = GetData();
  if (d->nRefs.load(std::memory_order_relaxed) < 0) return;  // the empty string stays as it is
  d->nDataLength = nLength;
  m_pszData[nLength] = L'\0';
}

void CStringW::Assign(const wchar_t* pch, int nLength) { SetString(pch, nLength); }

void CStringW::AssignUtf8(const char* pch, size_t nBytes) {
  const std::wstring w = orv::Utf8ToWide(std::string_view(pch, nBytes));
  // Text beyond kMaxLength is cut, which also keeps the cast to int in range.
  SetString(w.data(), (int)std::min<size_t>(w.size(), (size_t)orvdetail::kMaxLength));
}

CStringW CStringW::Concat(const wchar_t* a, int na, const wchar_t* b, int nb) {
  CStringW out;
  // The sum is taken in long long, because two large int lengths could overflow before the
  // comparison.
  if ((long long)na + nb > orvdetail::kMaxLength) throw std::bad_alloc();
  const int n = na + nb;
  // Two empty pieces give the shared empty string, with no allocation.
  if (n == 0) return out;
  CStringData* d = Allocate(n);
  if (na) std::wmemcpy(d->data(), a, (size_t)na);
  if (nb) std::wmemcpy(d->data() + na, b, (size_t)nb);
  d->nDataLength = n;
  d->data()[n] = L'\0';
  out.m_pszData = d->data();
  return out;
}

// ---------------------------------------------------------------- construction and setting
CStringW::CStringW(wchar_t ch, int nRepeat) : m_pszData(Nil()) {
  // A zero or negative count leaves the string on the shared empty block.
  if (nRepeat <= 0) return;
  CStringData* d = Allocate(nRepeat);
  std::wmemset(d->data(), ch, (size_t)nRepeat);
  d->nDataLength = nRepeat;
  d->data()[nRepeat] = L'\0';
  m_pszData = d->data();
}

// Null, zero or negative input empties the string. Otherwise the text is written in place when the
// buffer is unshared and large enough, or else into a new block of exactly nLength characters.
void CStringW::SetString(const wchar_t* pch, int nLength) {
  if (!pch || nLength <= 0) {
    // An unshared buffer is kept with its capacity for the next text. A shared one must not be cut
    // here, as other strings still read it.
    if (GetData()->nRefs.load(std::memory_order_acquire) == 1) {
      SetLength(0);
    } else {
      Empty();
    }
    return;
  }
  CStringData* d = GetData();
  if (d->nRefs.load(std::memory_order_acquire) == 1 && d->nAllocLength >= nLength) {
    std::wmemmove(m_pszData, pch, (size_t)nLength);  // the source may lie in this very buffer
    SetLength(nLength);
    return;
  }
  // Copy before letting the old buffer go: the source may lie in it.
  CStringData* nd = Allocate(nLength);
  std::wmemcpy(nd->data(), pch, (size_t)nLength);
  nd->nDataLength = nLength;
  nd->data()[nLength] = L'\0';
  m_pszData = nd->data();
  Release(d);
}

void CStringW::Append(const wchar_t* pch, int nLength) {
  if (!pch || nLength <= 0) return;
  const int oldLength = GetLength();
  if ((long long)oldLength + nLength > orvdetail::kMaxLength) throw std::bad_alloc();
  const int newLength = oldLength + nLength;
  CStringData* d = GetData();
  if (d->nRefs.load(std::memory_order_acquire) == 1 && d->nAllocLength >= newLength) {
    // The source may be this string's own text, so the move has to allow for overlap.
    std::wmemmove(m_pszData + oldLength, pch, (size_t)nLength);
    SetLength(newLength);
    return;
  }
  const bool unique = d->nRefs.load(std::memory_order_acquire) == 1;
  // Only an unshared string gets spare room: with a capacity of 8 filled, adding one character
  // allocates 12. A shared one gets exactly the new length.
  CStringData* nd = Allocate(unique ? orvdetail::GrownCapacity(d->nAllocLength, newLength) : newLength);
  if (oldLength) std::wmemcpy(nd->data(), m_pszData, (size_t)oldLength);
  std::wmemcpy(nd->data() + oldLength, pch, (size_t)nLength);  // before the old buffer goes
  nd->nDataLength = newLength;
  nd->data()[newLength] = L'\0';
  m_pszData = nd->data();
  Release(d);
}

void CStringW::SetAt(int iChar, wchar_t ch) {
  // An index out of range is ignored, and the position of the terminator counts as out of range.
  if (iChar < 0 || iChar >= GetLength()) return;
  PrepareWrite(GetLength())[iChar] = ch;
}

// ---------------------------------------------------------------- pieces
CStringW CStringW::Left(int nCount) const {
  const int len = GetLength();
  if (nCount >= len) return *this;
  if (nCount <= 0) return CStringW();
  return CStringW(m_pszData, nCount);
}

CStringW CStringW::Right(int nCount) const {
  const int len = GetLength();
  if (nCount >= len) return *this;
  if (nCount <= 0) return CStringW();
  // With 5 characters and nCount 2, the copy starts at index 3.
  return CStringW(m_pszData + (len - nCount), nCount);
}

CStringW CStringW::Mid(int iFirst, int nCount) const {
  const int len = GetLength();
  if (iFirst < 0) iFirst = 0;
  if (nCount < 0) nCount = 0;
  // This must come before the next line, which subtracts iFirst from the length and would go
  // negative otherwise. With length 5, iFirst 3 and nCount 10, the count becomes 2.
  if (iFirst > len) iFirst = len;
  if (nCount > len - iFirst) nCount = len - iFirst;
  if (iFirst == 0 && nCount == len) return *this;
  return CStringW(m_pszData + iFirst, nCount);
}

CStringW CStringW::SpanIncluding(const wchar_t* pszCharSet) const {
  // A null set matches no character, so nothing is included; SpanExcluding returns the whole
  // string for the same reason.
  if (!pszCharSet) return CStringW();
  int n = 0;
  while (n < GetLength() && orvdetail::InSet(pszCharSet, m_pszData[n])) ++n;
  return Left(n);
}

CStringW CStringW::SpanExcluding(const wchar_t* pszCharSet) const {
  if (!pszCharSet) return *this;
  int n = 0;
  while (n < GetLength() && !orvdetail::InSet(pszCharSet, m_pszData[n])) ++n;
  return Left(n);
}

// iStart carries the position from call to call, and -1 means there are no more tokens. With
// "a,,b" and "," the calls give "a" (iStart 2), "b" (iStart 4), then an empty string with iStart
// -1. Runs of separators are skipped, so empty tokens aren't returned.
CStringW CStringW::Tokenize(const wchar_t* pszTokens, int& iStart) const {
  const int len = GetLength();
  if (iStart < 0 || iStart >= len) {
    iStart = -1;
    return CStringW();
  }
  // With no separators the rest is a single token. iStart becomes the length, not -1, so a caller
  // that checks for -1 still handles this token and stops on the next call.
  if (!pszTokens || !*pszTokens) {
    CStringW rest = Mid(iStart);
    iStart = len;
    return rest;
  }
  int begin = iStart;
  while (begin < len && orvdetail::InSet(pszTokens, m_pszData[begin])) ++begin;
  // Nothing but separators was left, so this is the end and not an empty token.
  if (begin >= len) {
    iStart = -1;
    return CStringW();
  }
  int end = begin;
  while (end < len && !orvdetail::InSet(pszTokens, m_pszData[end])) ++end;
  // Steps past the separator that ended the token, or stops at the length if the text ran out
  // first.
  iStart = end < len ? end + 1 : len;
  return Mid(begin, end - begin);
}

// ---------------------------------------------------------------- searching
int CStringW::Find(wchar_t ch, int iStart) const noexcept {
  const int len = GetLength();
  if (iStart < 0) iStart = 0;
  for (int i = iStart; i < len; ++i)
    if (m_pszData[i] == ch) return i;
  return -1;
}

int CStringW::Find(const wchar_t* pszSub, int iStart) const noexcept {
  if (!pszSub) return -1;
  if (iStart < 0) iStart = 0;
  // A start equal to the length is allowed, and there an empty pszSub is still found: looking for
  // "" in "abc" from 3 gives 3.
  if (iStart > GetLength()) return -1;
  const size_t at = View().find(std::wstring_view(pszSub), (size_t)iStart);
  return at == std::wstring_view::npos ? -1 : (int)at;
}

int CStringW::FindOneOf(const wchar_t* pszCharSet) const noexcept {
  if (!pszCharSet) return -1;
  for (int i = 0; i < GetLength(); ++i)
    if (orvdetail::InSet(pszCharSet, m_pszData[i])) return i;
  return -1;
}

int CStringW::ReverseFind(wchar_t ch) const noexcept {
  for (int i = GetLength() - 1; i >= 0; --i)
    if (m_pszData[i] == ch) return i;
  return -1;
}

// ---------------------------------------------------------------- changing
int CStringW::Replace(wchar_t chOld, wchar_t chNew) {
  // Returning early avoids copying a shared buffer for no change; the result is 0 even if the
  // character occurs.
  if (chOld == chNew) return 0;
  int count = 0;
  const int len = GetLength();
  for (int i = 0; i < len; ++i) {
    if (m_pszData[i] != chOld) continue;
    if (count == 0) PrepareWrite(len);  // the first hit makes the buffer this string's own
    // m_pszData is read afresh on each pass because PrepareWrite may have moved the text at the
    // first hit.
    m_pszData[i] = chNew;
    ++count;
  }
  return count;
}

int CStringW::Replace(const wchar_t* pszOld, const wchar_t* pszNew) {
  // An empty pszOld matches at every position and would never move the second loop forward.
  if (!pszOld || !*pszOld) return 0;
  const std::wstring_view from(pszOld);
  const std::wstring_view to(pszNew ? pszNew : L"");
  // This view, and perhaps pszOld and pszNew too, looks into the current buffer. The result is
  // therefore built in a separate string, and the buffer is left alone until SetString.
  const std::wstring_view text = View();
  int count = 0;
  // Counting first lets a miss return without touching the buffer, and sizes the reserve below.
  // Matches don't overlap: "aa" is counted once in "aaa".
  for (size_t at = text.find(from); at != std::wstring_view::npos; at = text.find(from, at + from.size())) ++count;
  if (count == 0) return 0;
  std::wstring out;
  out.reserve(text.size() + (size_t)count * to.size());
  size_t pos = 0;
  // The search resumes after the matched text in the source, so inserted text isn't searched again
  // and replacing "a" with "aa" comes to an end.
  for (size_t at = text.find(from); at != std::wstring_view::npos; at = text.find(from, pos)) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  if (out.size() > (size_t)orvdetail::kMaxLength) throw std::bad_alloc();
  SetString(out.data(), (int)out.size());
  return count;
}

int CStringW::Remove(wchar_t ch) {
  const int len = GetLength();
  // Looking first means that a string without the character keeps its buffer, shared or not.
  if (Find(ch) < 0) return 0;
  wchar_t* p = PrepareWrite(len);
  int w = 0;
  // Packs the kept characters towards the front. w can't overtake r, so no unread character is
  // overwritten: removing 'a' from "banana" leaves w at 3, and 3 is returned.
  for (int r = 0; r < len; ++r)
    if (p[r] != ch) p[w++] = p[r];
  SetLength(w);
  return len - w;
}

int CStringW::Insert(int iIndex, wchar_t ch) {
  const int len = GetLength();
  iIndex = std::clamp(iIndex, 0, len);
  if (len + 1 > orvdetail::kMaxLength) throw std::bad_alloc();
  wchar_t* p = PrepareWrite(len + 1);
  // Opens a one-character gap by moving the tail up. The two ranges overlap, so a plain copy won't
  // do. The old terminator isn't moved, as SetLength writes a new one.
  std::wmemmove(p + iIndex + 1, p + iIndex, (size_t)(len - iIndex));
  p[iIndex] = ch;
  SetLength(len + 1);
  return len + 1;
}

int CStringW::Insert(int iIndex, const wchar_t* psz) {
  const int len = GetLength();
  if (!psz || !*psz) return len;
  iIndex = std::clamp(iIndex, 0, len);
  // The text may lie in this very buffer: take a copy first.
  const std::wstring insert(psz);
  const int n = (int)std::min<size_t>(insert.size(), (size_t)orvdetail::kMaxLength);
  if ((long long)len + n > orvdetail::kMaxLength) throw std::bad_alloc();
  wchar_t* p = PrepareWrite(len + n);
  // Inserting "XY" at 1 in "abcd" moves the 3 characters "bcd" from index 1 to 3, then fills 1 and
  // 2.
  std::wmemmove(p + iIndex + n, p + iIndex, (size_t)(len - iIndex));
  std::wmemcpy(p + iIndex, insert.data(), (size_t)n);
  SetLength(len + n);
  return len + n;
}

int CStringW::Delete(int iIndex, int nCount) {
  const int len = GetLength();
  if (iIndex < 0) iIndex = 0;
  if (nCount <= 0 || iIndex >= len) return len;
  // Keeps the tail length below from going negative. Deleting 3 characters at index 2 of "abcdef"
  // moves the single "f" down to 2 and gives "abf".
  if (nCount > len - iIndex) nCount = len - iIndex;
  wchar_t* p = PrepareWrite(len);
  std::wmemmove(p + iIndex, p + iIndex + nCount, (size_t)(len - iIndex - nCount));
  SetLength(len - nCount);
  return len - nCount;
}

CStringW& CStringW::MakeLower() {
  const int len = GetLength();
  for (int i = 0; i < len; ++i) {
    // The buffer is made this string's own only once a capital turns up, so text already in lower
    // case stays shared. The inner loop starts at i because nothing before it needs changing.
    if (m_pszData[i] >= L'A' && m_pszData[i] <= L'Z') {
      wchar_t* p = PrepareWrite(len);
      for (int j = i; j < len; ++j)
        if (p[j] >= L'A' && p[j] <= L'Z') p[j] = (wchar_t)(p[j] - L'A' + L'a');
      break;
    }
  }
  return *this;
}

CStringW& CStringW::MakeUpper() {
  const int len = GetLength();
  for (int i = 0; i < len; ++i) {
    // Works as MakeLower does, and likewise changes ASCII letters alone.
    if (m_pszData[i] >= L'a' && m_pszData[i] <= L'z') {
      wchar_t* p = PrepareWrite(len);
      for (int j = i; j < len; ++j)
        if (p[j] >= L'a' && p[j] <= L'z') p[j] = (wchar_t)(p[j] - L'a' + L'A');
      break;
    }
  }
  return *this;
}

CStringW& CStringW::MakeReverse() {
  const int len = GetLength();
  if (len > 1) {
    wchar_t* p = PrepareWrite(len);
    std::reverse(p, p + len);
  }
  return *this;
}

namespace {
// Narrows the range [begin, end) from the chosen sides and then keeps that part. "  ab " trimmed
// on both sides gives 2 to 4, so Mid(2, 2). If every character is a target, begin meets end and
// the result is empty.
template <class Pred>
void TrimEnds(CStringW& s, bool left, bool right, Pred isTarget) {
  const wchar_t* p = s.GetString();
  int begin = 0, end = s.GetLength();
  if (left)
    while (begin < end && isTarget(p[begin])) ++begin;
  if (right)
    while (end > begin && isTarget(p[end - 1])) --end;
  // Nothing to trim, so the string isn't reassigned.
  if (begin == 0 && end == s.GetLength()) return;
  // The predicate has finished by now, so a target set that lies in this string's own text was
  // still readable while it was in use. After this line p must not be used.
  s = s.Mid(begin, end - begin);
}
}  // namespace

CStringW& CStringW::Trim() {
  TrimEnds(*this, true, true, orvdetail::IsBlank);
  return *this;
}
CStringW& CStringW::TrimLeft() {
  TrimEnds(*this, true, false, orvdetail::IsBlank);
  return *this;
}
CStringW& CStringW::TrimRight() {
  TrimEnds(*this, false, true, orvdetail::IsBlank);
  return *this;
}
CStringW& CStringW::Trim(wchar_t chTarget) {
  TrimEnds(*this, true, true, [chTarget](wchar_t c) { return c == chTarget; });
  return *this;
}
CStringW& CStringW::TrimLeft(wchar_t chTarget) {
  TrimEnds(*this, true, false, [chTarget](wchar_t c) { return c == chTarget; });
  return *this;
}
CStringW& CStringW::TrimRight(wchar_t chTarget) {
  TrimEnds(*this, false, true, [chTarget](wchar_t c) { return c == chTarget; });
  return *this;
}
CStringW& CStringW::Trim(const wchar_t* pszTargets) {
  // A null set leaves the string as it is.
  if (pszTargets) TrimEnds(*this, true, true, [pszTargets](wchar_t c) { return orvdetail::InSet(pszTargets, c); });
  return *this;
}
CStringW& CStringW::TrimLeft(const wchar_t* pszTargets) {
  if (pszTargets) TrimEnds(*this, true, false, [pszTargets](wchar_t c) { return orvdetail::InSet(pszTargets, c); });
  return *this;
}
CStringW& CStringW::TrimRight(const wchar_t* pszTargets) {
  if (pszTargets) TrimEnds(*this, false, true, [pszTargets](wchar_t c) { return orvdetail::InSet(pszTargets, c); });
  return *this;
}

void CStringW::Truncate(int nNewLength) {
  if (nNewLength < 0) nNewLength = 0;
  if (nNewLength >= GetLength()) return;
  // Other strings may share the text, and cutting it in place would shorten them too.
  PrepareWrite(GetLength());
  SetLength(nNewLength);
}

// ---------------------------------------------------------------- comparing
int CStringW::Compare(const wchar_t* psz) const noexcept {
  // A null psz compares as an empty string. The order follows the character values, not the rules
  // of a language.
  const int c = View().compare(std::wstring_view(psz ? psz : L""));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CStringW::CompareNoCase(const wchar_t* psz) const noexcept {
  if (!psz) psz = L"";
  const int len = GetLength();
  for (int i = 0;; ++i) {
    const wchar_t a = i < len ? orvdetail::FoldAZ(m_pszData[i]) : L'\0';
    const wchar_t b = orvdetail::FoldAZ(psz[i]);
    // The end of this string is judged by its length and the end of psz by its terminator. "ab"
    // against "ABc" matches twice, then runs out first and gives -1.
    if (i >= len || b == L'\0') {
      if (i >= len && b == L'\0') return 0;
      return i >= len ? -1 : 1;
    }
    if (a != b) return a < b ? -1 : 1;
  }
}

// ---------------------------------------------------------------- formatting
void CStringW::FormatV(const wchar_t* pszFormat, va_list args) {
  if (!pszFormat) {
    // A null format empties the string here, whereas AppendFormatV leaves it unchanged.
    Empty();
    return;
  }
  // Into a temporary first: an argument may be this string's own text.
  const std::wstring text = OrvVFormatW(pszFormat, args);
  SetString(text.data(), (int)std::min<size_t>(text.size(), (size_t)orvdetail::kMaxLength));
}

void CStringW::AppendFormatV(const wchar_t* pszFormat, va_list args) {
  if (!pszFormat) return;
  // The text is complete before Append touches the buffer, so an argument may point into this
  // string.
  const std::wstring text = OrvVFormatW(pszFormat, args);
  Append(text.data(), (int)std::min<size_t>(text.size(), (size_t)orvdetail::kMaxLength));
}

void CStringW::FormatRaw(const wchar_t* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatV(pszFormat, args);
  va_end(args);
}

void CStringW::AppendFormatRaw(const wchar_t* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  AppendFormatV(pszFormat, args);
  va_end(args);
}

bool CStringW::LoadString(UINT nID) { return LoadString(ORV_THIS_MODULE(), nID); }

bool CStringW::LoadString(HINSTANCE hInstance, UINT nID) {
  const wchar_t* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself in `text`
  // and returns its length. That text need not end in a terminator, so n has to go with it.
  const int n = ::LoadStringW(hInstance, nID, reinterpret_cast<LPWSTR>(&text), 0);
  // On failure the string keeps its former text.
  if (n <= 0 || !text) return false;
  SetString(text, n);
  return true;
}

// ---------------------------------------------------------------- buffers
wchar_t* CStringW::GetBuffer(int nMinBufferLength) {
  // A request below the current length is raised to it, so the existing text isn't cut.
  if (nMinBufferLength < GetLength()) nMinBufferLength = GetLength();
  CStringData* d = GetData();
  if (d->nRefs.load(std::memory_order_relaxed) < 0) {
    // Never hand out the shared empty string for writing.
    CStringData* nd = Allocate(nMinBufferLength);
    // The block replaced here is the shared empty string, which isn't counted, so there is nothing
    // to release.
    m_pszData = nd->data();
    return m_pszData;
  }
  return PrepareWrite(nMinBufferLength);
}

wchar_t* CStringW::GetBufferSetLength(int nLength) {
  if (nLength < 0) nLength = 0;
  wchar_t* p = GetBuffer(nLength);
  // GetBuffer has just moved the string off the shared empty block, so the length does get set.
  // Characters past the old text hold no defined value until the caller writes them.
  SetLength(nLength);
  return p;
}

void CStringW::ReleaseBuffer(int nNewLength) {
  CStringData* d = GetData();
  if (d->nRefs.load(std::memory_order_relaxed) < 0) return;
  if (nNewLength < 0) {
    // A negative length means that the terminator decides. The search stops at the capacity, in
    // case the caller filled the whole buffer without one.
    nNewLength = (int)::wcsnlen(m_pszData, (size_t)d->nAllocLength);
  } else if (nNewLength > d->nAllocLength) {
    // Keeps the terminator that SetLength writes inside the block.
    nNewLength = d->nAllocLength;
  }
  // The caller wrote through the buffer: it must be this string's own.
  PrepareWrite(d->nAllocLength);
  SetLength(nNewLength);
}

void CStringW::Preallocate(int nLength) {
  // Enough room isn't sufficient by itself: a shared buffer would still have to be copied at the
  // first write.
  if (nLength <= GetAllocLength() && GetData()->nRefs.load(std::memory_order_acquire) == 1) return;
  GetBuffer(std::max(nLength, GetLength()));
}

void CStringW::FreeExtra() {
  CStringData* d = GetData();
  // A shared block is left alone, since a smaller copy would add memory while the others still
  // hold the large one.
  if (d->nRefs.load(std::memory_order_acquire) != 1 || d->nAllocLength == d->nDataLength) return;
  if (d->nDataLength == 0) {
    Empty();
    return;
  }
  CStringData* nd = Allocate(d->nDataLength);
  // The + 1 brings the terminator along.
  std::wmemcpy(nd->data(), m_pszData, (size_t)d->nDataLength + 1);
  nd->nDataLength = d->nDataLength;
  m_pszData = nd->data();
  Release(d);
}

// ---------------------------------------------------------------- out
BSTR CStringW::AllocSysString() const { return ::SysAllocStringLen(m_pszData, (UINT)GetLength()); }

// The caller keeps ownership of the BSTR. The call may put a different pointer in *pbstr, so
// copies of the old one must not be used afterwards.
BSTR CStringW::SetSysString(BSTR* pbstr) const {
  if (!pbstr) return nullptr;
  ::SysReAllocStringLen(pbstr, m_pszData, (UINT)GetLength());
  return *pbstr;
}

// ---------------------------------------------------------------- COleDateTime
CStringW COleDateTime::Format() const {
  // A date that isn't valid gives an empty string, as does a failed conversion below.
  if (m_status != valid) return CStringW();
  BSTR text = nullptr;
  if (FAILED(::VarBstrFromDate(m_dt, LOCALE_USER_DEFAULT, 0, &text))) return CStringW();
  // Copies the text by its counted length before the BSTR is freed.
  CStringW out(text, (int)::SysStringLen(text));
  ::SysFreeString(text);
  return out;
}

}  // namespace ATL
