// CStringW as a table of operations: clamping, NULL as empty, Replace counts, A-Z folding, the
// six blanks, Format with the system's formats, buffers, and copies that share until written.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtlStr.h"
#include "OrvTestSupport.h"

namespace {

// The operation is stored as a function so that it runs in the checking loop, next to its name.
// Each result is reduced to one wide string, which lets texts, counts and flags share one column.
struct Case {
  const char* what;
  std::function<std::wstring()> run;
  std::wstring expected;
};

// The length is passed on its own, so a NUL inside the text is kept and not taken for the end.
std::wstring W(const CStringW& s) { return std::wstring(s.GetString(), (size_t)s.GetLength()); }
// Numbers become digits that can be added behind a text: Replace giving "a::b::c" and a count of 2
// is expected as "a::b::c2".
std::wstring N(int n) { return std::to_wstring(n); }

TEST(CStringWTest, OperationsTable) {
  // Many lambdas below hold this string by reference, so it has to be declared before the table
  // and stay unchanged while the table runs.
  const CStringW abc(L"abcdef");
  // Some rows are easy to break. "Mid -3,2" moves the start to 0 and keeps the count, giving "ab".
  // "Mid 1,INT_MAX" would overflow an int if start and count were added before clamping. "Replace
  // growing" turns "aa" into "aaaa" with count 2, so inserted text isn't searched again, and
  // "aaaa" with "aa" gives two matches, not three. "equal embedded" needs lengths compared, as
  // both texts look like "a" up to the NUL. An index outside the text reads as 0, so the last row
  // gives "00b".
  const std::vector<Case> cases = {
      // construction: NULL is empty, UTF-8 is decoded, a length is honoured
      {"null wide", [] { return W(CStringW((const wchar_t*)nullptr)); }, L""},
      {"null narrow", [] { return W(CStringW((const char*)nullptr)); }, L""},
      {"utf8", [] { return W(CStringW("caf\xC3\xA9 \xF0\x9F\x98\x80")); }, L"caf\u00e9 \U0001F600"},
      {"counted", [] { return W(CStringW(L"abcdef", 3)); }, L"abc"},
      {"counted negative", [] { return W(CStringW(L"abcdef", -2)); }, L""},
      {"repeat", [] { return W(CStringW(L'x', 3)); }, L"xxx"},
      {"assign null", [] { CStringW s(L"x"); s = (const wchar_t*)nullptr; return W(s) + N(s.GetLength()); }, L"0"},
      // Left / Right / Mid clamp where substr would throw
      {"Left 2", [&] { return W(abc.Left(2)); }, L"ab"},
      {"Left -1", [&] { return W(abc.Left(-1)); }, L""},
      {"Left 99", [&] { return W(abc.Left(99)); }, L"abcdef"},
      {"Right 2", [&] { return W(abc.Right(2)); }, L"ef"},
      {"Right -5", [&] { return W(abc.Right(-5)); }, L""},
      {"Right 99", [&] { return W(abc.Right(99)); }, L"abcdef"},
      {"Mid 2", [&] { return W(abc.Mid(2)); }, L"cdef"},
      {"Mid 2,2", [&] { return W(abc.Mid(2, 2)); }, L"cd"},
      {"Mid -3,2", [&] { return W(abc.Mid(-3, 2)); }, L"ab"},
      {"Mid 4,99", [&] { return W(abc.Mid(4, 99)); }, L"ef"},
      {"Mid 6", [&] { return W(abc.Mid(6)); }, L""},
      {"Mid 99", [&] { return W(abc.Mid(99)); }, L""},
      {"Mid 1,-1", [&] { return W(abc.Mid(1, -1)); }, L""},
      {"Mid 1,INT_MAX", [&] { return W(abc.Mid(1, 0x7FFFFFFF)); }, L"bcdef"},
      // searching: -1 when absent
      {"Find c", [&] { return N(abc.Find(L'c')); }, L"2"},
      {"Find z", [&] { return N(abc.Find(L'z')); }, L"-1"},
      {"Find c from 3", [&] { return N(abc.Find(L'c', 3)); }, L"-1"},
      {"Find c from 99", [&] { return N(abc.Find(L'c', 99)); }, L"-1"},
      {"Find sub", [&] { return N(abc.Find(L"de")); }, L"3"},
      {"Find sub absent", [&] { return N(abc.Find(L"dx")); }, L"-1"},
      {"Find sub null", [&] { return N(abc.Find((const wchar_t*)nullptr)); }, L"-1"},
      {"Find sub past end", [&] { return N(abc.Find(L"a", 7)); }, L"-1"},
      {"ReverseFind", [] { return N(CStringW(L"a\\b\\c").ReverseFind(L'\\')); }, L"3"},
      {"ReverseFind absent", [&] { return N(abc.ReverseFind(L'/')); }, L"-1"},
      {"ReverseFind empty", [] { return N(CStringW().ReverseFind(L'a')); }, L"-1"},
      {"FindOneOf", [&] { return N(abc.FindOneOf(L"xyd")); }, L"3"},
      // Replace returns its count; an empty or null pattern replaces nothing
      {"Replace str", [] { CStringW s(L"a.b.c"); int n = s.Replace(L".", L"::"); return W(s) + N(n); }, L"a::b::c2"},
      {"Replace none", [] { CStringW s(L"abc"); int n = s.Replace(L"x", L"y"); return W(s) + N(n); }, L"abc0"},
      {"Replace empty pat", [] { CStringW s(L"abc"); int n = s.Replace(L"", L"y"); return W(s) + N(n); }, L"abc0"},
      {"Replace null new", [] { CStringW s(L"aXbX"); int n = s.Replace(L"X", nullptr); return W(s) + N(n); }, L"ab2"},
      {"Replace overlapping", [] { CStringW s(L"aaaa"); int n = s.Replace(L"aa", L"b"); return W(s) + N(n); }, L"bb2"},
      {"Replace growing", [] { CStringW s(L"aa"); int n = s.Replace(L"a", L"aa"); return W(s) + N(n); }, L"aaaa2"},
      {"Replace char", [] { CStringW s(L"a/b/c"); int n = s.Replace(L'/', L'\\'); return W(s) + N(n); }, L"a\\b\\c2"},
      {"Replace same char", [] { CStringW s(L"aa"); int n = s.Replace(L'a', L'a'); return W(s) + N(n); }, L"aa0"},
      {"Remove", [] { CStringW s(L"a-b-c"); int n = s.Remove(L'-'); return W(s) + N(n); }, L"abc2"},
      {"Insert char", [] { CStringW s(L"ac"); int n = s.Insert(1, L'b'); return W(s) + N(n); }, L"abc3"},
      {"Insert past end", [] { CStringW s(L"ab"); int n = s.Insert(99, L"cd"); return W(s) + N(n); }, L"abcd4"},
      {"Insert negative", [] { CStringW s(L"cd"); int n = s.Insert(-4, L"ab"); return W(s) + N(n); }, L"abcd4"},
      {"Delete", [] { CStringW s(L"abcdef"); int n = s.Delete(1, 2); return W(s) + N(n); }, L"adef4"},
      {"Delete clamped", [] { CStringW s(L"abcdef"); int n = s.Delete(4, 99); return W(s) + N(n); }, L"abcd4"},
      {"Delete past end", [] { CStringW s(L"abc"); int n = s.Delete(5); return W(s) + N(n); }, L"abc3"},
      // case: A-Z only, whatever the locale
      {"MakeLower", [] { return W(CStringW(L"AbC\u00C9\u0130Z").MakeLower()); }, L"abc\u00C9\u0130z"},
      {"MakeUpper", [] { return W(CStringW(L"aBc\u00e9\u0131z").MakeUpper()); }, L"ABC\u00e9\u0131Z"},
      {"CompareNoCase equal", [] { return N(CStringW(L"Image/JPEG").CompareNoCase(L"image/jpeg")); }, L"0"},
      {"CompareNoCase non-ASCII", [] { return N(CStringW(L"\u00C9").CompareNoCase(L"\u00e9") != 0); }, L"1"},
      {"CompareNoCase shorter", [] { return N(CStringW(L"ab").CompareNoCase(L"ABC")); }, L"-1"},
      {"CompareNoCase longer", [] { return N(CStringW(L"abc").CompareNoCase(L"AB")); }, L"1"},
      {"CompareNoCase null", [] { return N(CStringW().CompareNoCase(nullptr)); }, L"0"},
      {"Compare", [] { return N(CStringW(L"abc").Compare(L"abd")); }, L"-1"},
      {"Compare case", [] { return N(CStringW(L"a").Compare(L"A")); }, L"1"},
      // the six blanks, and only them
      {"Trim", [] { return W(CStringW(L" \t\r\n\v\fx y\f\v\n\r\t ").Trim()); }, L"x y"},
      {"Trim keeps NBSP", [] { return W(CStringW(L"\u00A0x\u00A0").Trim()); }, L"\u00A0x\u00A0"},
      {"TrimLeft", [] { return W(CStringW(L"  x  ").TrimLeft()); }, L"x  "},
      {"TrimRight", [] { return W(CStringW(L"  x  ").TrimRight()); }, L"  x"},
      {"Trim all blank", [] { return W(CStringW(L" \t ").Trim()); }, L""},
      {"Trim char", [] { return W(CStringW(L"\\\\a\\\\").Trim(L'\\')); }, L"a"},
      {"TrimRight set", [] { return W(CStringW(L"a/\\/").TrimRight(L"\\/")); }, L"a"},
      // Format through the system's rules: %s wide, %S narrow, I64, %hs, %c
      {"Format %s", [] { CStringW s; s.Format(L"[%s]", L"wide"); return W(s); }, L"[wide]"},
      {"Format %S", [] { CStringW s; s.Format(L"[%S]", "narrow"); return W(s); }, L"[narrow]"},
      {"Format %hs", [] { CStringW s; s.Format(L"[%hs]", "n\xC3\xA9"); return W(s); }, L"[n\u00e9]"},
      {"Format I64x", [] { CStringW s; s.Format(L"0x%08I64x", (int64_t)0x1234567890LL); return W(s); }, L"0x1234567890"},
      {"Format %ld", [] { CStringW s; s.Format(L"%ld|%d", (LONG)-5, 42); return W(s); }, L"-5|42"},
      {"Format %u %c", [] { CStringW s; s.Format(L"%u%c", 7u, L'Z'); return W(s); }, L"7Z"},
      {"Format null %s", [] { CStringW s; s.Format(L"%s", (const wchar_t*)nullptr); return W(s); }, L"(null)"},
      {"Format CStringW arg", [] { CStringW a(L"in"); CStringW s; s.Format(L"<%s>", a); return W(s); }, L"<in>"},
      {"Format CComBSTR arg", [] { CComBSTR b(L"bs"); CStringW s; s.Format(L"<%s>", b); return W(s); }, L"<bs>"},
      {"Format self", [] { CStringW s(L"me"); s.Format(L"%s+%s", s.GetString(), s.GetString()); return W(s); }, L"me+me"},
      {"AppendFormat", [] { CStringW s(L"a"); s.AppendFormat(L"-%d", 3); s.AppendFormat(L"-%s", L"b"); return W(s); }, L"a-3-b"},
      {"Format null format", [] { CStringW s(L"x"); s.Format((const wchar_t*)nullptr); return W(s); }, L""},
      // concatenation and comparisons
      {"plus", [] { return W(CStringW(L"a") + L"b" + CStringW(L"c") + L'd'); }, L"abcd"},
      {"plus left", [] { return W(L"a" + CStringW(L"b")); }, L"ab"},
      {"plus null", [] { return W(CStringW(L"a") + (const wchar_t*)nullptr); }, L"a"},
      {"plus-equal self", [] { CStringW s(L"ab"); s += s; s += s.GetString(); return W(s); }, L"abababab"},
      {"less", [] { return N(CStringW(L"a") < CStringW(L"b")) + N(CStringW(L"b") < L"a"); }, L"10"},
      {"equal", [] { return N(CStringW(L"x") == L"x") + N(CStringW() == L"") + N(CStringW(L"x") != L"y"); }, L"111"},
      {"equal embedded", [] { return N(CStringW(L"a\0b", 3) == CStringW(L"a")); }, L"0"},
      // Tokenize
      {"Tokenize", [] {
         // pos carries the state between calls and must start at 0. The text has an empty field in
         // the middle and a separator at the end, and neither may give a token.
         CStringW s(L"a;;b;c;"), out; int pos = 0;
         // The loop ends on pos, not on an empty token: the call that finds nothing more sets pos
         // to -1. Here the calls give "a", "b" and "c", and the fourth one stops the loop.
         for (CStringW t = s.Tokenize(L";", pos); pos != -1; t = s.Tokenize(L";", pos)) out += t + L"|";
         return W(out); }, L"a|b|c|"},
      {"GetAt past end", [&] { return N(abc.GetAt(99)) + N(abc[-1]) + std::wstring(1, abc[1]); }, L"00b"},
  };
  // EXPECT lets the remaining rows run after a failure, and the printed name tells which row it
  // was.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(CStringWTest, CopiesShareUntilOneIsWritten) {
  CStringW a(L"shared text");
  CStringW b = a;
  // The pointers are compared, not the texts: equal addresses prove that both strings use one
  // buffer.
  EXPECT_EQ(a.GetString(), b.GetString()) << "a copy costs no allocation";
  // A write through b has to give b its own buffer first, or a would change with it.
  b.SetAt(0, L'S');
  EXPECT_NE(a.GetString(), b.GetString());
  EXPECT_EQ(W(a), L"shared text");
  EXPECT_EQ(W(b), L"Shared text");

  // a is shared again here, so the first change to c has to separate them. Replace then works on a
  // string that has already been changed once, and a must still read as before.
  CStringW c = a;
  c.MakeUpper();
  c.Replace(L'T', L't');
  EXPECT_EQ(W(a), L"shared text");
  CStringW d = a;
  // The string can't see writes made later through p, so the separation has to happen when the
  // pointer is handed out.
  wchar_t* p = d.GetBuffer();
  p[0] = L'X';
  // Without an argument the length is measured again from the text, which is still 11 characters
  // here.
  d.ReleaseBuffer();
  EXPECT_EQ(W(a), L"shared text") << "GetBuffer gives the string its own buffer";
  EXPECT_EQ(W(d), L"Xhared text");

  // Empty strings share one empty text and never allocate.
  CStringW e1, e2(L""), e3(L"abc", 0);
  // Three ways to be empty are compared by address: no argument, an empty literal, and a count of
  // 0 on a text that isn't empty.
  EXPECT_EQ(e1.GetString(), e2.GetString());
  EXPECT_EQ(e1.GetString(), e3.GetString());
  EXPECT_EQ(*e1.GetString(), L'\0');
}

TEST(CStringWTest, CopiesCrossThreadsSafely) {
  // Copies of one string made, changed and dropped on several threads at once (TSan watches the
  // shared count and buffer).
  const CStringW base(L"a text shared by every thread");
  std::vector<std::thread> threads;
  // The vector has its full size before a thread starts and is never resized. Each thread writes
  // only its own element, so no lock is needed.
  std::vector<std::wstring> results(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference and lives until the joins below.
    threads.emplace_back([&, t] {
      std::wstring last;
      for (int i = 0; i < 2000; ++i) {
        // The copy and the copy of the copy both share base's buffer, so eight threads raise and
        // lower one count at the same time.
        CStringW copy = base;
        CStringW other(copy);
        // In one round out of three, other is changed and must leave the shared buffer. In the
        // remaining rounds it is only dropped, so both ways of giving up a share are mixed across
        // threads.
        if (i % 3 == 0) other.MakeUpper();
        // Appending must separate copy from base. If it wrote into the shared buffer, the text
        // would gain more than one "!" and base would change too.
        copy += L"!";
        last = W(copy);
      }
      results[t] = last;
    });
  }
  // The results are read only after the joins, which also order the threads' writes before those
  // reads.
  for (std::thread& th : threads) th.join();
  for (const std::wstring& r : results) EXPECT_EQ(r, L"a text shared by every thread!");
  EXPECT_EQ(W(base), L"a text shared by every thread");
}

TEST(CStringWTest, BuffersCutAtTheFirstNul) {
  CStringW s(L"abc");
  // The argument counts characters without the terminator, so 10 gives room for 11 elements.
  wchar_t* p = s.GetBuffer(10);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(s.GetAllocLength(), 10);
  EXPECT_EQ(std::wstring(p), L"abc") << "the text is kept";
  // Ten digits and the NUL fill exactly the 11 elements.
  wcscpy_s(p, 11, L"0123456789");
  p[4] = L'\0';
  // With no length given, the text ends at the first NUL. It was put at index 4, so "0123" stays
  // and the digits behind it are cut off.
  s.ReleaseBuffer();
  EXPECT_EQ(W(s), L"0123");
  EXPECT_EQ(s.GetLength(), 4);

  p = s.GetBuffer(8);
  // This copies eight characters and no terminator, so the length can't be found by searching and
  // has to be passed to ReleaseBuffer. With 5, the last three characters are dropped.
  std::wmemcpy(p, L"xxxxxxxx", 8);
  s.ReleaseBuffer(5);
  EXPECT_EQ(W(s), L"xxxxx");

  // A buffer filled to its end without a NUL stops at its length.
  CStringW full;
  // Room for 3 characters includes a further element for the terminator, which makes the write to
  // p[3] below legal.
  p = full.GetBuffer(3);
  std::wmemcpy(p, L"xyz", 3);
  p[3] = L'\0';
  full.ReleaseBuffer();
  EXPECT_EQ(W(full), L"xyz");

  CStringW set;
  // Unlike GetBuffer, this also sets the length, so both characters have to be filled in before
  // the string is read.
  p = set.GetBufferSetLength(2);
  p[0] = L'o';
  p[1] = L'k';
  set.ReleaseBuffer(2);
  EXPECT_EQ(W(set), L"ok");

  // GetBuffer on the empty string never writes into the shared empty text.
  CStringW empty1, empty2;
  // Even a request for 0 characters must return a writable element for the terminator, and it
  // can't be the one shared by empty strings.
  p = empty1.GetBuffer(0);
  p[0] = L'\0';
  empty1.ReleaseBuffer();
  EXPECT_EQ(*empty2.GetString(), L'\0');
}

TEST(CStringWTest, AllocSysStringAndConversions) {
  CStringW s(L"bstr \u00e9");
  // The BSTR is a separate copy that belongs to the caller and has to be freed with SysFreeString.
  BSTR b = s.AllocSysString();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 6u);
  EXPECT_EQ(std::wstring(b), L"bstr \u00e9");
  SysFreeString(b);
  // The temporary string is gone after this statement, yet the BSTR stays valid because it has its
  // own memory.
  BSTR empty = CStringW().AllocSysString();
  ASSERT_NE(empty, nullptr) << "an empty string still gives a BSTR";
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);

  // implicit const wchar_t*
  const wchar_t* raw = s;
  EXPECT_EQ(std::wstring(raw), L"bstr \u00e9");
  _bstr_t fromBstrT(L"bt");
  EXPECT_EQ(W(CStringW(fromBstrT)), L"bt");

  // CW2A / CA2W: UTF-8 both ways; NULL stays NULL; long texts leave the inline buffer.
  EXPECT_STREQ((const char*)CW2A(L"\u00e9t\u00e9"), "\xC3\xA9t\xC3\xA9");
  // The converter owns the converted text and is a temporary, so its pointer is good only until
  // the end of the full expression. The text is copied into a std::wstring within that expression.
  EXPECT_EQ(std::wstring(CA2W("\xC3\xA9t\xC3\xA9")), L"\u00e9t\u00e9");
  EXPECT_EQ((const char*)CW2A(nullptr), nullptr);
  EXPECT_EQ((const wchar_t*)CA2W(nullptr), nullptr);
  // Each of these characters takes two bytes in UTF-8, so 1000 of them become 2000 bytes, far more
  // than the inline size of 16 used below.
  const std::wstring longText(1000, L'\u00e9');
  EXPECT_EQ(std::string(CW2AEX<16>(longText.c_str())).size(), 2000u);
  // The other direction gives one character per byte, 300 against an inline size of 8. The
  // std::string passed in lives until the end of the statement, long enough for the conversion.
  EXPECT_EQ(std::wstring(CA2WEX<8>(std::string(300, 'a').c_str())), std::wstring(300, L'a'));
  EXPECT_STREQ((const char*)CW2A(L"x", CP_UTF8), "x");
}

TEST(CStringWTest, LongAppendsStayLinear) {
  CStringW s;
  // Growing by one character at a time would copy the whole text on each append, about 200 million
  // characters in total for 20000 appends.
  for (int i = 0; i < 20000; ++i) s += L'x';
  EXPECT_EQ(s.GetLength(), 20000);
  EXPECT_LE(s.GetAllocLength(), 2 * 20000) << "growth is geometric but bounded";
  // Spare room is given back on request, so the capacity then equals the length.
  s.FreeExtra();
  EXPECT_EQ(s.GetAllocLength(), 20000);
}

TEST(COleDateTimeTest, StatusAndFormat) {
  // A leap day is used, so the date is valid only if the year is taken into account.
  COleDateTime d(2024, 2, 29, 13, 45, 30);
  ASSERT_EQ(d.GetStatus(), COleDateTime::valid);
  BSTR expected = nullptr;
  // The expected text comes from the system for the same date value and locale. The test therefore
  // doesn't depend on how the machine writes dates.
  ASSERT_EQ(VarBstrFromDate(d.m_dt, LOCALE_USER_DEFAULT, 0, &expected), S_OK);
  EXPECT_EQ(W(d.Format()), std::wstring(expected));
  SysFreeString(expected);

  // Month 13 must give the invalid status and not roll over into January 2025. Formatting such a
  // date gives an empty string.
  COleDateTime bad(2024, 13, 1, 0, 0, 0);
  EXPECT_EQ(bad.GetStatus(), COleDateTime::invalid);
  EXPECT_TRUE(bad.Format().IsEmpty());

  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(L"not a date");
  // Text that can't be read as a date leaves an object with the invalid status, so callers have to
  // check it after construction.
  COleDateTime fromText(text);
  EXPECT_EQ(fromText.GetStatus(), COleDateTime::invalid);
  // The variant owns the BSTR allocated above, and clearing it frees the string.
  VariantClear(&text);

  COleDateTime copy = d;
  SYSTEMTIME st{};
  // This goes back from the stored number, where the day is the whole part and the time the
  // fraction: 13:45:30 is about 0.573 of a day and must still give hour 13.
  ASSERT_TRUE(copy.GetAsSystemTime(st));
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wHour, 13);
}

}  // namespace
