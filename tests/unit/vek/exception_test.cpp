// The error object, its XML error document and the standard ladder.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvFormatTest.h"
#include "test/OrvWinTest.h"

namespace {

// The two identifiers differ in a single digit, and the boundary test checks for the interface
// one, so passing them in the wrong order is noticed.
ORV_DEFINE_GUID(CLSID_VekTestThing, "6B1D2F43-0C5E-4A7B-9E21-3F0A9C8D7E65");
ORV_DEFINE_GUID(IID_IVekTestThing, "6B1D2F44-0C5E-4A7B-9E21-3F0A9C8D7E65");

std::wstring W(const CStringW& s) { return std::wstring(s.View()); }

// The entries as "description|code|file|line|function" lines.
std::vector<std::wstring> Entries(const CVekException& e) {
  // Flattens each entry to one line so that whole documents can be compared. A missing child shows
  // as "-" and an empty one as nothing, which keeps the two cases apart.
  std::vector<std::wstring> out;
  for (const XmlNode* entry : e.GetEntries()) {
    std::wstring line;
    for (const wchar_t* name : {L"description", L"errorcode", L"sourcefile", L"sourceline", L"sourcefunction"}) {
      // The second condition matters for an empty description: the line is still empty when the
      // code follows, and it must read "|1005|" and not "1005|".
      if (!line.empty() || name != std::wstring(L"description")) line += L"|";
      const XmlNode* child = entry->FindChild(name);
      line += child ? child->GetValue() : L"-";
    }
    out.push_back(line);
  }
  return out;
}

// The system's message text as FormatMessageW gives it, without the trailing CR LF.
std::wstring SystemText(DWORD number, DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM, LPCVOID module = nullptr) {
  wchar_t buf[1024];
  // Inserts are ignored because no arguments are passed. For an unknown number the length is 0 and
  // the result empty, so tests also check that the expected text is not empty; otherwise two
  // failures would compare equal.
  const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_IGNORE_INSERTS, module, number, 0, buf, 1024, nullptr);
  std::wstring s(buf, n);
  while (!s.empty() && (s.back() == L'\r' || s.back() == L'\n' || s.back() == L' ')) s.pop_back();
  return s;
}

// Returns an interface with one reference that belongs to the caller. A null description or help
// file is left unset, which is a different case from an empty text.
IErrorInfo* MakeErrorInfo(const wchar_t* description, const wchar_t* helpFile = nullptr) {
  ICreateErrorInfo* create = nullptr;
  EXPECT_EQ(CreateErrorInfo(&create), S_OK);
  if (description) create->SetDescription(const_cast<LPOLESTR>(description));
  if (helpFile) create->SetHelpFile(const_cast<LPOLESTR>(helpFile));
  IErrorInfo* info = nullptr;
  // Takes the new reference before the creating interface is released, since that release would
  // otherwise destroy the object.
  create->QueryInterface(__uuidof(IErrorInfo), (void**)&info);
  create->Release();
  return info;
}

_com_error ComError(HRESULT hr, const wchar_t* description, const wchar_t* helpFile = nullptr) {
  return _com_error(hr, MakeErrorInfo(description, helpFile));  // takes the reference over
}

// The document starts with a line break, and each nesting level adds one tab. The two-entry test
// reuses this text without its closing root tag, so that tag has to stay last.
const wchar_t kOneEntry[] =
    L"\r\n<error>"
    L"\r\n\t<errorentry>"
    L"\r\n\t\t<description>x</description>"
    L"\r\n\t\t<errorcode>1010</errorcode>"
    L"\r\n\t\t<sourcefile>f</sourcefile>"
    L"\r\n\t\t<sourceline>7</sourceline>"
    L"\r\n\t\t<sourcefunction>A::B</sourcefunction>"
    L"\r\n\t</errorentry>"
    L"\r\n</error>";

// ---------------------------------------------------------------- methods with the ladder

int g_throwLine = 0;

void Inner() {
  // The line number is recorded just before the throw, as the current line plus one. The throw
  // must therefore stay on the line directly below the assignment, or the boundary test fails.
  VEK_TRY {
    g_throwLine = __LINE__ + 1;
    VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CTest::Inner");
  }
  VEK_CATCH(L"CTest::Inner")
}

// Throws nothing itself. It stands between Inner and ComMethod so that the document gains a
// propagation entry from a method that only passes the error on.
void Middle() {
  VEK_TRY { Inner(); }
  VEK_CATCH(L"CTest::Middle")
}

// The outermost of the three methods: no C++ exception leaves it. The catch side adds its own
// entry, stores the document as the thread's COM error information and returns VEK_E_EXCEPTION.
HRESULT ComMethod() {
  VEK_COM_TRY { Middle(); }
  VEK_COM_CATCH(L"CTest::ComMethod", CLSID_VekTestThing, IID_IVekTestThing)
  return S_OK;
}

// Runs any callable inside the throwing ladder. Whatever it throws leaves as a CVekException whose
// newest entry names CTest::Laddered.
template <class Thrower>
void Laddered(Thrower thrower) {
  VEK_TRY { thrower(); }
  VEK_CATCH(L"CTest::Laddered")
}

// The COM counterpart of Laddered: the same callables, but the outcome is an HRESULT plus error
// information, and S_OK if nothing was thrown.
template <class Thrower>
HRESULT ComLaddered(Thrower thrower) {
  VEK_COM_TRY { thrower(); }
  VEK_COM_CATCH(L"CTest::ComLaddered", CLSID_VekTestThing, IID_IVekTestThing)
  return S_OK;
}

struct Destructed {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  // The constructor form of the ladder logs the error and swallows it; the "%" in the text checks
  // that logging does not take it for a format.
  ~Destructed() {
    VEK_CTOR_TRY { VEK_THROW(L"100% broken", EVekErrorCode_Undefined, L"Destructed::~Destructed"); }
    VEK_CTOR_CATCH(L"Destructed::~Destructed")
  }
};

}  // namespace

// ---------------------------------------------------------------- the document as text

TEST(VekException, ExactBytesOfAOneEntryDocument) {
  CVekException e(L"x", 1010, L"f", 7, L"A::B");
  EXPECT_EQ(W(e.GetXML()), kOneEntry);
  // An object without entries still writes its root element, in the short form.
  EXPECT_EQ(W(CVekException().GetXML()), L"\r\n<error/>");

  CVekException two(L"x", 1010, L"f", 7, L"A::B");
  two.AddEntry(L"", EVekErrorCode_Stacktrace, L"g", 9, L"C::C");
  // Expects the one-entry text cut off before its closing root tag, then the second entry. The
  // empty description is written as a short tag and not left out.
  EXPECT_EQ(W(two.GetXML()),
            std::wstring(kOneEntry, std::wcslen(kOneEntry) - std::wcslen(L"\r\n</error>")) +
                L"\r\n\t<errorentry>"
                L"\r\n\t\t<description/>"
                L"\r\n\t\t<errorcode>1005</errorcode>"
                L"\r\n\t\t<sourcefile>g</sourcefile>"
                L"\r\n\t\t<sourceline>9</sourceline>"
                L"\r\n\t\t<sourcefunction>C::C</sourcefunction>"
                L"\r\n\t</errorentry>"
                L"\r\n</error>");
}

TEST(VekException, CodesAreSignedDecimal) {
  // Codes are stored as signed 32-bit decimals: 0x80070005 becomes -2147024891. The line number is
  // signed too, so -1 survives.
  CVekException e(L"d", (int32_t)0x80070005, L"f", -1, L"A::B");
  // Without a location the three source children are missing altogether, while a null description
  // still gives an empty child.
  e.AddEntry(nullptr, INT32_MIN);
  const auto entries = Entries(e);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], L"d|-2147024891|f|-1|A::B");
  EXPECT_EQ(entries[1], L"|-2147483648|-|-|-");
}

TEST(VekException, SpecialCharactersAndPathsComeBackUnchanged) {
  const wchar_t* description = L"<a & \"b\" 'c'> C:\\Temp\\";
  CVekException e(description, 1010, L"C:\\src\\f", 7, L"A::B");
  const std::wstring xml = W(e.GetXML());
  // The five XML special characters are escaped and the backslash is not. The description ends in
  // one, directly before the closing tag, where a reader that took it for an escape would swallow
  // the "<".
  EXPECT_NE(xml.find(L"&lt;a &amp; &quot;b&quot; &apos;c&apos;&gt; C:\\Temp\\</description>"), std::wstring::npos);
  CVekException back;
  back.LoadXML(xml.c_str());
  // Read back without an escape character: every backslash of a Windows path stays.
  EXPECT_EQ(Entries(back), Entries(e));
}

TEST(VekException, WhiteSpaceGrowsOnEachHopButEntriesStay) {
  CVekException e(L"x", 1010, L"f", 7, L"A::B");
  std::wstring text = W(e.GetXML());
  for (int hop = 0; hop < 3; ++hop) {
    CVekException next;
    next.LoadXML(text.c_str());
    EXPECT_EQ(Entries(next), Entries(e));
    const std::wstring again = W(next.GetXML());
    // The text must get strictly longer on each hop, so XML texts cannot be compared once an error
    // has crossed a boundary; the entries can.
    EXPECT_GT(again.size(), text.size());
    text = again;
  }
}

// ---------------------------------------------------------------- writers and readers

TEST(VekException, NamedValues) {
  CVekException e(L"d", 2015, L"f", 1, L"A::B");
  e.SetValue(L"Registry key", L"HKEY_CURRENT_USER\\Software");
  e.SetValue(L"a<b&c d", L"v");
  e.SetNumericValue(L"Count", -5);
  e.SetNumericValue(L"Flags", 0xAB, true);
  const XmlNode* entry = e.GetLastEntry(true);
  ASSERT_NE(entry, nullptr);
  // Five standard children plus the four named values, which follow in the order they were set,
  // from index 5.
  ASSERT_EQ(entry->CountChildren(), 9u);
  // Characters that cannot stand in an element name are dropped, not replaced: the blank here, and
  // "<", "&" and the blank in the next name, which leaves "abcd".
  EXPECT_EQ(entry->GetChild(5)->GetName(), L"Registrykey");
  EXPECT_EQ(entry->GetChild(5)->GetValue(), L"HKEY_CURRENT_USER\\Software");
  EXPECT_EQ(entry->GetChild(6)->GetName(), L"abcd");
  EXPECT_EQ(entry->GetChild(7)->GetValue(), L"-5");
  EXPECT_EQ(entry->GetChild(8)->GetValue(), L"0xAB");

  // Values go to the newest cause entry, never to a propagation entry.
  e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"g", 2, L"C::D");
  // The newest entry is now a propagation entry, so this value goes to the one before it, raising
  // that from 9 children to 10.
  e.SetValue(L"Later", L"w");
  EXPECT_EQ(e.GetEntries()[0]->CountChildren(), 10u);
  EXPECT_EQ(e.GetEntries()[1]->CountChildren(), 5u);

  CVekException onlyPropagation;
  onlyPropagation.AddEntry(L"", EVekErrorCode_Stacktrace, L"g", 2, L"C::D");
  // With no cause entry there is nowhere to put a value, and it is dropped without an error. The
  // empty object below does not gain an entry either.
  onlyPropagation.SetValue(L"File", L"p");
  onlyPropagation.SetNumericValue(L"N", 1);
  EXPECT_EQ(onlyPropagation.GetEntries()[0]->CountChildren(), 5u);
  CVekException empty;
  empty.SetValue(L"File", L"p");
  EXPECT_EQ(empty.CountEntries(), 0u);
}

TEST(VekException, LastEntryCodeAndHResult) {
  CVekException e;
  EXPECT_EQ(e.GetLastEntry(false), nullptr);
  // An empty object gives 0, which equals S_OK. The same comes back below when there are only
  // propagation entries, so a 0 here does not mean that no exception happened.
  EXPECT_EQ(e.GetHResult(), 0);
  e.AddEntry(L"own", 1010);
  // A positive code of the library's own, such as 1010, is not a failure HRESULT and is reported
  // as E_FAIL.
  EXPECT_EQ(e.GetHResult(), E_FAIL);
  e.AddEntry(L"hr", (int32_t)0x80070002);
  e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"f", 1, L"A::B");
  // The propagation entry on top is passed over, and the negative code below it is returned
  // unchanged.
  EXPECT_EQ(e.GetHResult(), (HRESULT)0x80070002);
  // The argument decides whether propagation entries are skipped: false gives the very last entry,
  // true the newest cause.
  EXPECT_EQ(CVekException::GetEntryCode(e.GetLastEntry(false)), EVekErrorCode_Stacktrace);
  EXPECT_EQ(CVekException::GetEntryCode(e.GetLastEntry(true)), (int32_t)0x80070002);

  CVekException propagationOnly;
  propagationOnly.AddEntry(L"", EVekErrorCode_Stacktrace);
  EXPECT_EQ(propagationOnly.GetHResult(), 0);
}

TEST(VekException, EntryCodeReadsLeadingDigits) {
  struct Case {
    const wchar_t* text;
    int32_t code;
  } cases[] = {{L"1010", 1010}, {L"-2147024891", (int32_t)0x80070005}, {L"2147942405", (int32_t)0x80070005},
               {L"12abc", 12},  {L"abc", 0},                             {L"", 0},
               {L"+7", 7}};
  // Parsing stops at the first character that is no digit, and text without digits gives 0. The
  // unsigned form 2147942405 wraps to the same value as -2147024891, so both spellings of an
  // HRESULT match.
  for (const Case& c : cases) {
    XmlNode entry(L"errorentry");
    entry.AppendChild(L"errorcode", c.text);
    EXPECT_EQ(CVekException::GetEntryCode(&entry), c.code) << c.text;
  }
  XmlNode none(L"errorentry");
  EXPECT_EQ(CVekException::GetEntryCode(&none), 0);
  EXPECT_EQ(CVekException::GetEntryCode(nullptr), 0);
}

TEST(VekException, HasErrorCodeComparesNumbers) {
  CVekException e;
  XmlNode out(L"stale", L"v");
  out.AppendChild(L"old");
  // The output node is reset even when nothing matches, so a caller never sees leftovers from an
  // earlier search.
  EXPECT_FALSE(e.HasErrorCode(1010, &out));
  EXPECT_EQ(out.CountChildren(), 0u);

  e.AddEntry(L"first", (int32_t)0x80070005, L"f", 1, L"A::B");
  e.AddEntry(L"second", (int32_t)0x80070005);
  EXPECT_TRUE(e.HasErrorCode((int32_t)0x80070005, &out));
  EXPECT_EQ(out.GetName(), L"errorentry");
  // When two entries share a code, the older one is copied out.
  EXPECT_EQ(out.FindChild(L"description")->GetValue(), L"first");
  EXPECT_TRUE(e.HasErrorCode((int32_t)0x80070005));
  // The whole number is compared, so the Win32 error 5 does not match the HRESULT 0x80070005 built
  // from it.
  EXPECT_FALSE(e.HasErrorCode(5));
}

TEST(VekException, CopyAssignAppendClear) {
  CVekException e;
  // The note is a child of the root that is not an error entry. It is what tells the copy
  // constructor from assignment below.
  e.LoadXML(L"<error><note>kept by assignment only</note><errorentry><description>d</description>"
            L"<errorcode>1010</errorcode></errorentry></error>");
  ASSERT_EQ(e.GetDocument().CountChildren(), 2u);

  // The copy constructor takes over the error entries only, so the note is lost and one child
  // remains. Assignment copies the whole document and keeps both.
  CVekException copied(e);
  EXPECT_EQ(copied.GetDocument().CountChildren(), 1u);
  EXPECT_EQ(Entries(copied), Entries(e));

  CVekException assigned;
  assigned = e;
  EXPECT_EQ(assigned.GetDocument().CountChildren(), 2u);
  // Self-assignment must not clear the document before it is copied.
  assigned = assigned;
  EXPECT_EQ(assigned.GetDocument().CountChildren(), 2u);

  CVekException moved(std::move(assigned));
  EXPECT_EQ(moved.CountEntries(), 1u);
  EXPECT_EQ(W(assigned.GetXML()), L"\r\n<error/>");  // the source stays usable

  // Appending an object to itself must work on the entries present at the start: one entry becomes
  // two, and the loop does not chase its own additions.
  moved.AppendEntries(moved);
  EXPECT_EQ(moved.CountEntries(), 2u);
  moved.AppendEntries(CVekException(L"x", 1, L"f", 2, L"A::B"));
  EXPECT_EQ(moved.CountEntries(), 3u);
  moved.Clear();
  EXPECT_EQ(W(moved.GetXML()), L"\r\n<error/>");
}

TEST(VekException, LoadXmlEdgeCases) {
  CVekException e(L"x", 1010, L"f", 7, L"A::B");
  // Loading replaces the old content even when the text holds no element. What remains is an empty
  // document whose root is again called "error".
  e.LoadXML(L"no element here");
  EXPECT_EQ(e.CountEntries(), 0u);
  EXPECT_EQ(e.GetHResult(), 0);
  EXPECT_EQ(e.GetDocument().GetName(), L"error");
  e.LoadXML(nullptr);
  EXPECT_EQ(W(e.GetXML()), L"\r\n<error/>");

  // A failed parse keeps what was parsed before the failure.
  e.LoadXML(L"<error><errorentry><description>a</description><errorcode>-5</errorcode></errorentry>"
            L"<errorentry><description>b</description></wrong></error>");
  // The mismatched closing tag stops the parser, but the second entry, already begun, counts as
  // well.
  EXPECT_EQ(e.CountEntries(), 2u);
  // The second entry has no error code, so the result comes from the older entry with -5.
  EXPECT_EQ(e.GetHResult(), -5);

  // The root takes the name of the text's first element.
  e.LoadXML(L"<other><errorentry/></other>");
  EXPECT_EQ(e.GetDocument().GetName(), L"other");
}

// Cuts the document at every length, as a truncated description from a peer would be. The entries
// mix a cause with special characters, a named value and two propagation entries, so that cuts
// fall inside each kind of markup.
TEST(VekException, EveryPrefixOfAThreeEntryDocument) {
  CVekException e(L"cause <&> \"q\" C:\\dir\\", (int32_t)0x80070002, L"VekFile", 12, L"CVekFile::Open");
  e.SetValue(L"File", L"C:\\tmp\\a&b.txt");
  e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"VekFileUtilities", 40, L"CVekFileUtilities::Copy");
  e.AddEntry(L"", EVekErrorCode_Stacktrace, L"OrvThumbnailService", 99, L"COrvThumbnailService::Init");
  const std::wstring text = W(e.GetXML());

  size_t complete = 0;
  // The range includes the full length, so the last round parses the complete text and the count
  // of complete results cannot be 0.
  for (size_t n = 0; n <= text.size(); ++n) {
    // Exactly the prefix and its terminator, so that ASan sees any read beyond.
    std::unique_ptr<wchar_t[]> prefix(new wchar_t[n + 1]);
    std::wmemcpy(prefix.get(), text.data(), n);
    prefix[n] = 0;
    CVekException back;
    back.LoadXML(prefix.get());
    ASSERT_LE(back.CountEntries(), 3u) << n;
    // The results are not looked at; the calls only have to cope with a partly built document,
    // where an entry may lack any of its children.
    back.GetXML();
    back.GetFullErrorText();
    back.GetHResult();
    if (Entries(back) == Entries(e)) ++complete;
  }
  EXPECT_GE(complete, 1u);
  CVekException whole;
  whole.LoadXML(text.c_str());
  EXPECT_EQ(Entries(whole), Entries(e));
  EXPECT_EQ(whole.GetHResult(), (HRESULT)0x80070002);
}

// ---------------------------------------------------------------- texts

TEST(VekException, FullErrorTextOfOneEntry) {
  CVekException e(L"d 100%", (int32_t)0x80070005, L"f", 3, L"A::B");
  e.SetValue(L"File", L"p%s");
  // Percent signs come out doubled in descriptions and values alike, so the text can serve as a
  // format string without being misread. The order is description, code, named values, then the
  // stack trace.
  EXPECT_EQ(W(e.GetFullErrorText()),
            L"d 100%%\n\terrorcode:\t-2147024891\n\tFile:\tp%%s\n\nStack trace:\n\tf(3) : A::B\n");
  // Flags 0 leaves the code out, and 4 adds it. The named value is printed either way.
  EXPECT_EQ(W(e.GetErrorText(0)), L"d 100%%\n\tFile:\tp%%s\n");
  EXPECT_EQ(W(e.GetErrorText(4)), L"d 100%%\n\terrorcode:\t-2147024891\n\tFile:\tp%%s\n");
}

TEST(VekException, ErrorTextWithoutBit1IsTheNewestCause) {
  CVekException e(L"old cause", 1010, L"f", 1, L"A::B");
  e.AddEntry(L"new cause", 1006, L"f", 2, L"A::C");
  e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"g", 3, L"B::D");
  e.AddEntry(L"", EVekErrorCode_Stacktrace, L"g", 4, L"B::E");
  EXPECT_EQ(W(e.GetErrorText(0)), L"new cause\n");
  // Bit 1 adds the older causes, newest first; 5 combines it with bit 4 for the codes. The two
  // propagation entries on top appear in none of these texts.
  EXPECT_EQ(W(e.GetErrorText(1)), L"new cause\nold cause\n");
  EXPECT_EQ(W(e.GetErrorText(5)), L"new cause\n\terrorcode:\t1006\nold cause\n\terrorcode:\t1010\n");
}

TEST(VekException, StackTrace) {
  CVekException e(L"cause", 1010, L"f", 1, L"A::B");
  e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"g", 2, L"C::D");
  e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"g", 2, L"C::D");
  e.AddEntry(L"no location", 1006);
  // Lines run from the newest entry to the oldest. The two identical neighbours print as one line,
  // and an entry without a location gets the "Unknown" words in its place.
  EXPECT_EQ(W(e.GetStackTrace()),
            L"Stack trace:\n\tUnknown file(Unknown line) : Unknown function\n\tg(2) : C::D\n\tf(1) : A::B\n");
  EXPECT_EQ(W(CVekException().GetStackTrace()), L"Stack trace:\n");
}

TEST(VekException, FormatErrorMessage) {
  EXPECT_EQ(W(CVekException::FormatErrorMessage(2)), SystemText(2));
  EXPECT_FALSE(SystemText(2).empty());
  EXPECT_EQ(W(CVekException::FormatErrorMessage(0x80070005)), SystemText(0x80070005));
  // A number that no table knows gives this fallback text with the number in decimal, never an
  // empty string.
  EXPECT_EQ(W(CVekException::FormatErrorMessage(123456)),
            L"Unable to format error message from error number 123456");
  // A language the table does not serve falls back to the default one.
  EXPECT_EQ(W(CVekException::FormatErrorMessage(2, 0x0407)), SystemText(2));
  EXPECT_EQ(W(CVekException::FormatErrorMessage(2, 0x0409)), SystemText(2));
  // The WinHTTP table comes last.
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  // GetModuleHandleW only finds a module that is already loaded and adds no reference, so the
  // handle must not be freed.
  ASSERT_NE(winhttp, nullptr);
  EXPECT_EQ(W(CVekException::FormatErrorMessage(12002)), SystemText(12002, FORMAT_MESSAGE_FROM_HMODULE, winhttp));
  EXPECT_FALSE(SystemText(12002, FORMAT_MESSAGE_FROM_HMODULE, winhttp).empty());

  // A failed lookup sets the thread's last error on its way. The caller's value has to be the one
  // left at the end, so that it can still be used after the text was made.
  SetLastError(1234);
  CVekException::FormatErrorMessage(123456);
  EXPECT_EQ(GetLastError(), 1234u);
}

// ---------------------------------------------------------------- from a COM error

class VekExceptionCom : public orvtest::IsolatedTest {};

TEST_F(VekExceptionCom, PeerErrorDocumentIsReadBack) {
  CVekException peer(L"peer cause", (int32_t)0x80070005, L"Peer", 5, L"CPeer::Do");
  peer.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"Peer", 9, L"CPeer::Call");
  CVekException e(ComError(VEK_E_EXCEPTION, peer.GetXML()));
  // Construction adds no entry of its own. The document is taken over as it came, and the result
  // code is the peer's cause, not VEK_E_EXCEPTION.
  EXPECT_EQ(Entries(e), Entries(peer));
  EXPECT_EQ(e.GetHResult(), (HRESULT)0x80070005);
}

TEST_F(VekExceptionCom, PeerPlainTextIsKeptAsTheCause) {
  // A peer that reports plain text under the exception HRESULT: the text is the cause entry, and
  // the HRESULT is not lost.
  CVekException e(ComError(VEK_E_EXCEPTION, L"Disk on fire & more", L"help.chm"));
  const auto entries = Entries(e);
  ASSERT_EQ(entries.size(), 1u);
  // -2147197613 is VEK_E_EXCEPTION as a signed decimal. The help file name lands in the source
  // file field, while line and function stay absent.
  EXPECT_EQ(entries[0], L"Disk on fire & more|-2147197613|help.chm|-|-");
  EXPECT_EQ(e.GetHResult(), VEK_E_EXCEPTION);
  EXPECT_EQ(W(e.GetErrorText(0)), L"Disk on fire & more\n");

  // Text that only looks like markup, but is no error document, is kept the same way.
  CVekException markup(ComError(VEK_E_EXCEPTION, L"<b>bold</b> words"));
  EXPECT_EQ(Entries(markup), std::vector<std::wstring>{L"<b>bold</b> words|-2147197613|-|-|-"});
}

TEST_F(VekExceptionCom, PeerErrorWithoutDescription) {
  CVekException e(ComError(VEK_E_EXCEPTION, nullptr));
  // VEK_E_EXCEPTION without a usable description says nothing about a cause, so no entry is made
  // up for it. The same goes for a missing error object and for a document without entries.
  EXPECT_EQ(e.CountEntries(), 0u);
  CVekException bare{_com_error(VEK_E_EXCEPTION)};
  EXPECT_EQ(bare.CountEntries(), 0u);
  CVekException emptyDocument(ComError(VEK_E_EXCEPTION, L"\r\n<error/>"));
  EXPECT_EQ(emptyDocument.CountEntries(), 0u);

  // Through the ladder it gains one propagation entry without description.
  try {
    Laddered([] { throw _com_error(VEK_E_EXCEPTION); });
  } catch (const CVekException& caught) {
    const auto entries = Entries(caught);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].substr(0, 6), L"|1005|");
    // The only entry is a propagation entry, so there is no cause to take a code from and the
    // result is 0.
    EXPECT_EQ(caught.GetHResult(), 0);
  }
}

TEST_F(VekExceptionCom, OtherHResults) {
  CVekException described(ComError(E_INVALIDARG, L"bad argument", L"C:\\help\\x.hlp"));
  // -2147024809 is E_INVALIDARG. For HRESULTs other than VEK_E_EXCEPTION the description is taken
  // as plain text and the HRESULT itself becomes the code.
  EXPECT_EQ(Entries(described), std::vector<std::wstring>{L"bad argument|-2147024809|C:\\help\\x.hlp|-|-"});
  EXPECT_EQ(described.GetHResult(), E_INVALIDARG);

  // Without a description: the COM support library's text for the HRESULT.
  const _com_error bare(E_ACCESSDENIED);
  CVekException fromBare(bare);
  ASSERT_EQ(fromBare.CountEntries(), 1u);
  EXPECT_EQ(fromBare.GetEntries()[0]->FindChild(L"description")->GetValue(), bare.ErrorMessage());
  // Only description and code: with no error object there is no help file to fill the source file
  // field.
  EXPECT_EQ(fromBare.GetEntries()[0]->CountChildren(), 2u);
}

// ---------------------------------------------------------------- the ladder

TEST_F(VekExceptionCom, EveryKindThroughTheLadder) {
  struct Case {
    const char* name;
    void (*thrower)();
    const wchar_t* description;  // null: checked separately
    int32_t code;
    // The first two kinds give 2 because the original error keeps its entry and the ladder adds
    // one for propagation. The other kinds are turned into a single cause entry by the rung that
    // catches them.
    size_t entries;
  } cases[] = {
      {"CVekException", [] { throw CVekException(L"own", 1010, L"x", 1, L"X::Y"); }, L"Stacktrace.",
       EVekErrorCode_Stacktrace, 2},
      {"_com_error", [] { throw _com_error(E_ACCESSDENIED); }, L"", EVekErrorCode_Stacktrace, 2},
      {"std::exception", [] { throw std::runtime_error("boom \xC3\xA9"); }, L"std exception caught: boom \x00E9",
       EVekErrorCode_StdException, 1},
      {"char*", [] { throw "narrow"; }, L"char* exception caught: narrow", EVekErrorCode_CharException, 1},
      {"wchar_t*", [] { throw L"wide"; }, L"wchar_t* exception caught: wide", EVekErrorCode_WCharException, 1},
      {"int", [] { throw 42; }, L"Unhandled exception caught (Possibly caused by access violation)",
       EVekErrorCode_UnhandledException, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Laddered(c.thrower);
      ADD_FAILURE() << "nothing thrown";
    } catch (const CVekException& e) {
      ASSERT_EQ(e.CountEntries(), c.entries);
      // New entries are appended at the end, so the last one is what the ladder has just added.
      const XmlNode* newest = e.GetEntries().back();
      EXPECT_EQ(newest->FindChild(L"description")->GetValue(), c.description);
      EXPECT_EQ(CVekException::GetEntryCode(newest), c.code);
      EXPECT_EQ(newest->FindChild(L"sourcefile")->GetValue(), L"exception_test");
      EXPECT_EQ(newest->FindChild(L"sourcefunction")->GetValue(), L"CTest::Laddered");
      // The line depends on where the macro stands in this file, so the test asks only that it is
      // not zero.
      EXPECT_NE(newest->FindChild(L"sourceline")->GetValue(), L"0");
    } catch (...) {
      // Reached when a rung lets its original type through; without this handler the test would
      // end on an unexpected exception.
      ADD_FAILURE() << "not a CVekException";
    }
  }
}

TEST_F(VekExceptionCom, ComErrorRungKeepsTheCause) {
  try {
    Laddered([] { throw _com_error(E_ACCESSDENIED); });
  } catch (const CVekException& e) {
    // The oldest entry holds the HRESULT that was thrown, and GetHResult finds it past the
    // propagation entry the rung has put on top.
    EXPECT_EQ(CVekException::GetEntryCode(e.GetEntries()[0]), (int32_t)E_ACCESSDENIED);
    EXPECT_EQ(e.GetHResult(), E_ACCESSDENIED);
  }
}

TEST_F(VekExceptionCom, ThroughThreeMethodsAndABoundaryIntoAnotherComponent) {
  EXPECT_EQ(ComMethod(), VEK_E_EXCEPTION);

  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the thread's error object and clears it, so it can be fetched once
  // only. The reference belongs to this test and is released at the end.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  ASSERT_NE(info, nullptr);
  GUID guid{};
  info->GetGUID(&guid);
  // The error information carries the interface identifier given to the catch macro, not the class
  // identifier.
  EXPECT_TRUE(guid == IID_IVekTestThing);
  BSTR description = nullptr;
  info->GetDescription(&description);

  CVekException sent;
  // The description is the complete XML document. It is a BSTR owned by the caller, freed once it
  // has been parsed.
  sent.LoadXML(description);
  SysFreeString(description);
  // The cause, then one propagation entry for each of the three methods.
  ASSERT_EQ(sent.CountEntries(), 4u);
  EXPECT_EQ(sent.GetEntries()[3]->FindChild(L"sourcefunction")->GetValue(), L"CTest::ComMethod");

  // The other component: a raising wrapper turns the HRESULT and its error information into a
  // _com_error, and two more methods there add their entries.
  try {
    // The last argument makes the _com_error take a reference of its own, so the one held here
    // still needs its Release.
    Laddered([&] { Laddered([&] { throw _com_error(VEK_E_EXCEPTION, info, true); }); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const CVekException& e) {
    const auto entries = Entries(e);
    // Four entries came across the boundary, and each of the two nested Laddered calls adds one.
    ASSERT_EQ(entries.size(), 6u);
    const auto first = Entries(sent);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i], first[i]);
    EXPECT_EQ(entries[0], L"Invalid function parameter.|1010|exception_test|" + std::to_wstring(g_throwLine) +
                              L"|CTest::Inner");
    // 17 is the length of "Stacktrace.|1005|". File, line and function are left out here, as the
    // comparison with the sent document has covered them.
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(entries[i].substr(0, 17), L"Stacktrace.|1005|");
    EXPECT_EQ(entries[4].substr(0, 6), L"|1005|");  // the COM error rung: no description
    EXPECT_EQ(entries[5].substr(0, 17), L"Stacktrace.|1005|");
    EXPECT_EQ(e.GetHResult(), E_FAIL);  // the cause is an own code
  }
  info->Release();
}

TEST_F(VekExceptionCom, BoundaryReturnsTheExceptionHResultForEveryKind) {
  // The unary plus turns each lambda into a plain function pointer. Every lambda has a type of its
  // own, and the list needs one common type to be deduced.
  const auto kinds = {+[] { throw CVekException(L"own", 1010, L"x", 1, L"X::Y"); },
                      +[] { throw _com_error(E_FAIL); }, +[] { throw std::logic_error("l"); },
                      +[] { throw "n"; }, +[] { throw L"w"; }, +[] { throw 1.5; }};
  for (auto thrower : kinds) {
    EXPECT_EQ(ComLaddered(thrower), VEK_E_EXCEPTION);
    IErrorInfo* info = nullptr;
    // Each round must find fresh error information, because the fetch in the round before has
    // cleared the thread's object.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR description = nullptr;
    info->GetDescription(&description);
    CVekException back;
    back.LoadXML(description);
    // The number differs by kind: a CVekException or _com_error arrives with two entries, the
    // others with one. The last entry names the boundary method in each case.
    EXPECT_GE(back.CountEntries(), 1u);
    EXPECT_EQ(back.GetEntries().back()->FindChild(L"sourcefunction")->GetValue(), L"CTest::ComLaddered");
    SysFreeString(description);
    info->Release();
  }
  EXPECT_EQ(ComLaddered([] {}), S_OK);
}

// The message texts of the event log's records, after their "name version (VekLib x)\n\n" head.
// WARNING lines reach the event log with the default configuration.
std::vector<std::wstring> LoggedWarnings() {
  std::vector<std::wstring> texts;
  for (const OrvEventLogRecord& r : OrvEventLogRead()) {
    const std::wstring s = r.strings.empty() ? std::wstring() : r.strings[0];
    const size_t head = s.find(L"\n\n");
    // Cuts at the first empty line only. A message can hold empty lines itself, as the one before
    // "Stack trace:" does, and those stay.
    texts.push_back(head == std::wstring::npos ? s : s.substr(head + 2));
  }
  return texts;
}

TEST_F(VekExceptionCom, ConstructorAndDestructorLogTwoWarningsAndGoOn) {
  { Destructed d; }
  const std::vector<std::wstring> lines = LoggedWarnings();
  ASSERT_EQ(lines.size(), 2u);
  // A search from position 0 that must match at 0 is a test for the beginning of the text. The
  // line number after it is left open because it changes with this file.
  EXPECT_EQ(lines[0].rfind(L"Exception caught in Destructed::~Destructed (exception_test : ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), L")\n");
  // The second line prints the full error text through "%s", so its doubled "%" stays doubled.
  const std::wstring head = L"100%% broken\n\terrorcode:\t1006\n\nStack trace:\n\texception_test(";
  const std::wstring tail = L") : Destructed::~Destructed\n\n";
  EXPECT_EQ(lines[1].rfind(head, 0), 0u) << lines[1];
  // Guards the subtraction below, which would wrap around if the line were shorter than the
  // expected end.
  ASSERT_GE(lines[1].size(), tail.size());
  EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail);
}

class VekLogWriter : public orvtest::IsolatedTest {};

TEST_F(VekLogWriter, DebugIsNotFormattedWhileNoSinkTakesIt) {
  // The test counts formatting calls because the log alone cannot show whether a dropped message
  // was formatted first. The cost of building unwanted debug texts is what has to stay away.
  const uint64_t before = OrvFormatCallCount();
  CVekLogWriter(EVekLogLevel_Debug, false)(L"%s %d", L"debug", 1);
  // Here the force flag does not help: a forced stack trace message is skipped without being
  // formatted, just like the debug one.
  CVekLogWriter(EVekLogLevel_Stacktrace, true)(L"%s %d", L"forced stacktrace", 2);
  EXPECT_EQ(OrvFormatCallCount(), before);
  // %I64x takes a 64-bit argument, and the value needs more than 32 bits, so a formatter that read
  // only half of it would print other digits.
  CVekLogWriter(EVekLogLevel_Warning, false)(L"%s %d %I64x\n", L"warning", 3, (uint64_t)0x1234567890);
  EXPECT_GT(OrvFormatCallCount(), before);
  EXPECT_EQ(LoggedWarnings(), std::vector<std::wstring>{L"warning 3 1234567890\n"});
  CVekLogWriter(EVekLogLevel_Error, false)(nullptr);  // never throws, never crashes
}

// ---------------------------------------------------------------- throw helpers

TEST(VekThrowHelpers, WindowsFailureConvention) {
  // Win32 numbers become HRESULTs from their low 16 bits: 0x12345 gives 0x80070000 | 0x2345 =
  // 0x80072345. Zero stays 0, and a value that is already a failure HRESULT is kept.
  struct Case {
    DWORD number;
    HRESULT code;
  } cases[] = {{2, (HRESULT)0x80070002}, {0x12345, (HRESULT)0x80072345}, {0, 0},
               {0x80070005, (HRESULT)0x80070005}};
  for (const Case& c : cases) {
    // Set directly before the throw, since any call in between might change the last error the
    // macro reads.
    SetLastError(c.number);
    try {
      VEK_THROW_LAST_ERROR(L"CTest::Win");
    } catch (const CVekException& e) {
      const XmlNode* entry = e.GetLastEntry(false);
      EXPECT_EQ(CVekException::GetEntryCode(entry), c.code) << c.number;
      // The text is looked up with the original number, not with the converted code, so for
      // 0x12345 the bits cut from the code still count.
      EXPECT_EQ(entry->FindChild(L"description")->GetValue(), W(CVekException::FormatErrorMessage(c.number)));
      EXPECT_EQ(entry->FindChild(L"sourcefile")->GetValue(), L"exception_test");
      EXPECT_EQ(entry->FindChild(L"sourcefunction")->GetValue(), L"CTest::Win");
    }
  }
}

TEST(VekThrowHelpers, ComCallHResults) {
  // S_FALSE is a success code; only negative HRESULTs throw.
  EXPECT_NO_THROW(VEK_CHECK_HRESULT(S_FALSE, L"CTest::Com"));
  try {
    VEK_CHECK_HRESULT(E_INVALIDARG, L"CTest::Com");
    ADD_FAILURE();
  } catch (const CVekException& e) {
    EXPECT_EQ(e.GetHResult(), E_INVALIDARG);
    EXPECT_EQ(e.GetLastEntry(true)->FindChild(L"description")->GetValue(), SystemText((DWORD)E_INVALIDARG));
  }
  // This macro builds the exception without throwing it, which leaves room to attach named values
  // first.
  CVekException built = VEK_EXCEPTION(L"d", 2012, L"CTest::Build");
  built.SetValue(L"File", L"C:\\x");
  // The comparison stops before the line number, which moves whenever the file is edited.
  EXPECT_EQ(Entries(built)[0].substr(0, std::wcslen(L"d|2012|exception_test|")), L"d|2012|exception_test|");
}

TEST(VekThrowHelpers, SourceFileNameRule) {
  // The name is what follows the last slash or backslash, without its last extension. Both
  // separators count, so the result is the same for either style of path.
  EXPECT_STREQ(VekMakeSourceName(L"/a/b/VekFileUtilities.cpp").text, L"VekFileUtilities");
  EXPECT_STREQ(VekMakeSourceName(L"C:\\src\\OrvEventListener.h").text, L"OrvEventListener");
  EXPECT_STREQ(VekMakeSourceName(L"plain").text, L"plain");
  // The dot belongs to the directory and must not be taken for an extension, so the separator has
  // to be found before the dot is looked for.
  EXPECT_STREQ(VekMakeSourceName(L"dir.x/name").text, L"name");
  // Only the last extension goes: "a.b.cpp" gives "a.b".
  EXPECT_STREQ(VekMakeSourceName(L"a.b.cpp").text, L"a.b");
  EXPECT_STREQ(VEK_SOURCE_FILE, L"exception_test");
}

TEST(VekThrowHelpers, FixedTexts) {
  // These texts become descriptions inside error documents that other components read, so a
  // changed wording shows up in their entries as well.
  EXPECT_STREQ(VekStacktraceText(), L"Stacktrace.");
  EXPECT_STREQ(VekInvalidParameterText(), L"Invalid function parameter.");
}
