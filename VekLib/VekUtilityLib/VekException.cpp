/*
 * Keeps an error as an XML document that gains one child per step, and converts it to and from COM
 * errors, C++ exceptions and log text. Writers append at the end, so the readers that want the
 * newest step walk the children backwards. A search that can skip propagation entries (code 1005)
 * ties the two together: it picks the entry that gets added values and the code that becomes the
 * HRESULT. The ladder handlers at the end turn foreign exceptions into this form and rethrow, or
 * write the document into the COM error information, where the constructor taking a COM error
 * reads it back.
 */
#include "VekException.h"

#include <string>
#include <string_view>

#include "OrvAtlCom.h"
#include "OrvFormat.h"
#include "OrvUnicode.h"
#include "OrvWinError.h"
#include "OrvWinMessage.h"
#include "OrvWinModule.h"
#include "VekLadder.h"
#include "VekLogging.h"

namespace {

// These names are both written and searched for, and documents from other components are read by
// them too. Changing one makes entries in documents that use the old name invisible to the
// readers.
const wchar_t kError[] = L"error";
const wchar_t kErrorEntry[] = L"errorentry";
const wchar_t kDescription[] = L"description";
const wchar_t kErrorCode[] = L"errorcode";
const wchar_t kSourceFile[] = L"sourcefile";
const wchar_t kSourceLine[] = L"sourceline";
const wchar_t kSourceFunction[] = L"sourcefunction";

// Constructing a std::wstring from a null pointer is undefined, so null becomes an empty string
// here.
inline std::wstring Text(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }

// "%d" of a 32-bit number, without a trip through a printf engine.
std::wstring Decimal(int32_t value) {
  // The longest result, "-2147483648", has 11 characters. No terminator is needed, since the
  // string is built from pointer and length.
  wchar_t buf[12];
  wchar_t* p = buf + 12;
  // Negating in unsigned arithmetic keeps the smallest value valid: -2147483648 gives the
  // magnitude 2147483648, which a signed negation could not hold.
  uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  // Digits come out lowest first, so the buffer is filled from its end. The test at the bottom
  // makes 0 yield "0" rather than nothing.
  do {
    *--p = (wchar_t)(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) *--p = L'-';
  return std::wstring(p, (size_t)(buf + 12 - p));
}

inline bool IsEntry(const XmlNode& node) { return node.GetName() == kErrorEntry; }

// Despite the name it also serves for leading blanks, in GetEntryCode. The fixed list keeps the
// result independent of the locale.
inline bool IsTrailingSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

bool IsBlank(const wchar_t* s) {
  if (!s) return true;
  for (; *s; ++s)
    if (!IsTrailingSpace(*s)) return false;
  return true;
}

// The parse of an error document's text: no trimming, the standard entities, no escape character
// (the shared defaults would strip every "\" of a Windows path), no forced parsing.
void ParseErrorDocument(XmlNode& root, const wchar_t* text) {
  XmlParseInfo info;
  info.trim = false;
  info.resolveEntities = true;
  info.entityTable = &XmlEntityTable::Standard();
  info.escapeChar = 0;
  info.force = false;
  root.Load(text, &info);
}

// Turns "50%" into "50%%". Counting first leaves a text without percent signs untouched and sizes
// the new string exactly.
void DoublePercent(std::wstring& text) {
  size_t n = 0;
  for (wchar_t c : text)
    if (c == L'%') ++n;
  if (!n) return;
  std::wstring doubled;
  doubled.reserve(text.size() + n);
  for (wchar_t c : text) {
    doubled.push_back(c);
    if (c == L'%') doubled.push_back(L'%');
  }
  text.swap(doubled);
}

}  // namespace

const wchar_t* VekStacktraceText() noexcept { return L"Stacktrace."; }
const wchar_t* VekInvalidParameterText() noexcept { return L"Invalid function parameter."; }

// ---------------------------------------------------------------- construction

CVekException::CVekException() : m_root(kError) {}

CVekException::CVekException(const wchar_t* description, int32_t code, const wchar_t* file, int32_t line,
                             const wchar_t* function)
    : m_root(kError) {
  AddEntry(description, code, file, line, function);
}

CVekException::CVekException(const _com_error& error) : m_root(kError) {
  const HRESULT hr = error.Error();
  const _bstr_t description = error.Description();
  // This pointer refers to memory owned by the _bstr_t above, which must therefore stay alive
  // until the last use of the text.
  const wchar_t* text = static_cast<const wchar_t*>(description);
  if (!text) text = L"";

  XmlNode* entry = nullptr;
  if (hr == VEK_E_EXCEPTION) {
    // Another component's error document: every entry made there stays, ours follow.
    XmlNode parsed;
    // Parsed into a separate node, so that a text that is no error document leaves m_root as the
    // empty "error" root. The root's name decides which of the two it is.
    ParseErrorDocument(parsed, text);
    if (parsed.GetName() == kError) {
      m_root = std::move(parsed);
      return;
    }
    // A peer that put plain text under this HRESULT: the text is the cause.
    if (IsBlank(text)) return;
    // The code is stored as signed decimal, here -2147197613 for 0x80045D53.
    AddEntry(text, hr);
    entry = LastEntry(false);
  } else {
    CStringW message;
    if (*text) {
      message = text;
    } else {
      // Reached only when the error has no description: the text of _com_error comes first, then
      // the lookup in the message tables.
      const wchar_t* standard = error.ErrorMessage();
      message = (standard && *standard) ? CStringW(standard) : FormatErrorMessage((DWORD)hr, 0);
    }
    AddEntry(message, hr);
    entry = LastEntry(false);
  }
  const _bstr_t helpFile = error.HelpFile();
  const wchar_t* help = static_cast<const wchar_t*>(helpFile);
  // Only the file is known here, so the stack trace shows "Unknown line" and "Unknown function"
  // for this entry.
  if (entry && help && *help) entry->AppendChild(kSourceFile, help);
}

// Starting from a fresh root means the copy is named "error" even when LoadXML gave the source
// another root name. Assignment, by contrast, takes over the root as it is.
CVekException::CVekException(const CVekException& other) : m_root(kError) {
  for (size_t i = 0, n = other.m_root.CountChildren(); i < n; ++i) {
    const XmlNode* child = other.m_root.GetChild(i);
    if (IsEntry(*child)) m_root.AppendChild(*child);
  }
}

CVekException::CVekException(CVekException&& other) noexcept : m_root(std::move(other.m_root)) {
  // Gives the emptied source its root name back, so that it can take entries again as an error
  // document.
  other.m_root.SetName(kError);
}

CVekException& CVekException::operator=(const CVekException& other) {
  m_root = other.m_root;
  return *this;
}

CVekException& CVekException::operator=(CVekException&& other) noexcept {
  if (this != &other) {
    m_root = std::move(other.m_root);
    other.m_root.SetName(kError);
  }
  return *this;
}

CVekException::~CVekException() = default;

CVekException CVekException::FromWin32Error(DWORD number, const wchar_t* file, int32_t line, const wchar_t* function) {
  // Error 5 becomes 0x80070005. A number with the top bit set is negative as int32_t, counts as an
  // HRESULT already and is kept. The message below is looked up by the number as passed in, not by
  // this result.
  const HRESULT hr = (int32_t)number > 0 ? (HRESULT)((number & 0xFFFFu) | 0x80070000u) : (HRESULT)number;
  return CVekException(FormatErrorMessage(number, 0), hr, file, line, function);
}

CVekException CVekException::FromHResult(HRESULT hr, const wchar_t* file, int32_t line, const wchar_t* function) {
  return CVekException(FormatErrorMessage((DWORD)hr, 0), hr, file, line, function);
}

// ---------------------------------------------------------------- writers

void CVekException::AddEntry(const wchar_t* description, int32_t code) {
  XmlNode* entry = m_root.AppendChild(kErrorEntry);
  // The description must come before the code: GetErrorText reads the children in order and, on
  // meeting code 1005, discards the text collected so far.
  entry->AppendChild(kDescription, Text(description));
  entry->AppendChild(kErrorCode, Decimal(code));
}

void CVekException::AddEntry(const wchar_t* description, int32_t code, const wchar_t* file, int32_t line,
                             const wchar_t* function) {
  AddEntry(description, code);
  // Finds the entry just appended. The argument must be false, because with code 1005 the search
  // would otherwise pass over it and put the location on an older cause.
  XmlNode* entry = LastEntry(false);
  // A null text still creates its element, so the stack trace shows an empty name there and not
  // "Unknown file".
  entry->AppendChild(kSourceFile, Text(file));
  entry->AppendChild(kSourceLine, Decimal(line));
  entry->AppendChild(kSourceFunction, Text(function));
}

void CVekException::SetValue(const wchar_t* key, const wchar_t* value) {
  // Propagation entries are skipped, so a value added after the error has passed through several
  // callers still lands on its cause.
  XmlNode* entry = LastEntry(true);
  if (!entry) return;
  std::wstring name;
  // Blanks, "<" and "&" are dropped because they would break the element's tag in the XML text.
  if (key)
    for (const wchar_t* k = key; *k; ++k)
      if (*k != L' ' && *k != L'<' && *k != L'&') name.push_back(*k);
  // Appends without looking for an existing name, so setting the same key twice leaves both values
  // in the entry.
  entry->AppendChild(std::move(name), Text(value));
}

void CVekException::SetNumericValue(const wchar_t* key, int32_t number, bool hex) {
  if (hex)
    SetValue(key, OrvFormatW(L"0x%X", number).c_str());
  else
    SetValue(key, Decimal(number).c_str());
}

void CVekException::AppendEntries(const CVekException& other) {
  // Counted first, so that appending an object to itself copies each entry once.
  const size_t n = other.m_root.CountChildren();
  for (size_t i = 0; i < n; ++i) {
    const XmlNode* child = other.m_root.GetChild(i);
    if (IsEntry(*child)) m_root.AppendChild(*child);
  }
}

void CVekException::Clear() {
  // Name, value and kind are set again after the reset, since a parsed document may have given the
  // root others.
  m_root.Reset();
  m_root.SetName(kError);
  m_root.SetValue(std::wstring());
  m_root.SetKind(XmlNode::KindElement);
}

void CVekException::LoadXML(const wchar_t* text) {
  // The old entries must go first, because the text is parsed into the same root. Unlike the
  // constructor from a COM error, this does not check the name of the parsed root.
  Clear();
  ParseErrorDocument(m_root, text);
}

// ---------------------------------------------------------------- readers

CStringW CVekException::GetXML() const { return CStringW(m_root.GetXML(XmlDefaultDisplayOptions())); }

void CVekException::AppendXML(std::wstring& out) const { m_root.AppendXML(out, XmlDefaultDisplayOptions()); }

// The pointers lead into m_root, so they are good only until the document is changed or destroyed.
std::vector<const XmlNode*> CVekException::GetEntries() const {
  std::vector<const XmlNode*> entries;
  for (size_t i = 0, n = m_root.CountChildren(); i < n; ++i)
    if (IsEntry(*m_root.GetChild(i))) entries.push_back(m_root.GetChild(i));
  return entries;
}

// Propagation entries count as well, and so do entries without a code, which LastEntry passes
// over.
size_t CVekException::CountEntries() const {
  size_t count = 0;
  for (size_t i = 0, n = m_root.CountChildren(); i < n; ++i)
    if (IsEntry(*m_root.GetChild(i))) ++count;
  return count;
}

// With the codes 2004, 1005, 1005 in order of age, false gives the last entry and true gives the
// one with 2004. The node is returned writable from a const method because AddEntry and SetValue
// extend it; the public GetLastEntry hands it out as const.
XmlNode* CVekException::LastEntry(bool skipPropagation) const {
  for (size_t i = m_root.CountChildren(); i-- > 0;) {
    XmlNode* entry = m_root.GetChild(i);
    if (!IsEntry(*entry) || !entry->FindChild(kErrorCode)) continue;
    if (skipPropagation && GetEntryCode(entry) == EVekErrorCode_Stacktrace) continue;
    return entry;
  }
  return nullptr;
}

const XmlNode* CVekException::GetLastEntry(bool skipPropagation) const { return LastEntry(skipPropagation); }

int32_t CVekException::GetEntryCode(const XmlNode* entry) {
  if (!entry) return 0;
  const XmlNode* code = entry->FindChild(kErrorCode);
  if (!code) return 0;
  const std::wstring& text = code->GetValue();
  size_t i = 0;
  while (i < text.size() && IsTrailingSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  // Accumulated in 64 bits and then cut to 32, so "2147942405" and "-2147024891" both give
  // 0x80070005. Once the value reaches 2^40 further digits are ignored, which keeps a long digit
  // string from overflowing. Text without leading digits gives 0.
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
    if (magnitude < (1ull << 40)) magnitude = magnitude * 10 + (uint64_t)(text[i] - L'0');
  // Kept to 32 bits, so that an HRESULT written unsigned still names the same code.
  const uint32_t bits = (uint32_t)(negative ? 0 - magnitude : magnitude);
  return (int32_t)bits;
}

HRESULT CVekException::GetHResult() const {
  const XmlNode* cause = LastEntry(true);
  if (!cause) return 0;
  const int32_t code = GetEntryCode(cause);
  // The component's own codes are positive, so a cause such as 1010 yields E_FAIL, while
  // 0x80070005 is passed on unchanged.
  return code < 0 ? (HRESULT)code : E_FAIL;
}

bool CVekException::HasErrorCode(int32_t code, XmlNode* out) const {
  const XmlNode* found = nullptr;
  for (size_t i = 0, n = m_root.CountChildren(); i < n && !found; ++i) {
    const XmlNode* entry = m_root.GetChild(i);
    // The separate test for an "errorcode" child matters when searching for 0, because
    // GetEntryCode also returns 0 for an entry without one.
    if (IsEntry(*entry) && entry->FindChild(kErrorCode) && GetEntryCode(entry) == code) found = entry;
  }
  if (out) {
    if (found)
      out->CopyTree(*found);
    else
      out->CopyFrom(XmlNode());
  }
  return found != nullptr;
}

CStringW CVekException::GetStackTrace() const {
  std::wstring trace = L"Stack trace:";
  // Only neighbouring entries are compared: locations A, A, B, A give the three lines A, B, A.
  std::wstring prevFile, prevLine, prevFunction;
  for (size_t i = m_root.CountChildren(); i-- > 0;) {
    const XmlNode* entry = m_root.GetChild(i);
    if (!IsEntry(*entry)) continue;
    const XmlNode* f = entry->FindChild(kSourceFile);
    const XmlNode* l = entry->FindChild(kSourceLine);
    const XmlNode* fn = entry->FindChild(kSourceFunction);
    std::wstring file = f ? f->GetValue() : L"Unknown file";
    std::wstring line = l ? l->GetValue() : L"Unknown line";
    std::wstring function = fn ? fn->GetValue() : L"Unknown function";
    if (file != prevFile || line != prevLine || function != prevFunction) {
      trace += L"\n\t";
      trace += file;
      trace += L'(';
      trace += line;
      trace += L") : ";
      trace += function;
    }
    prevFile = std::move(file);
    prevLine = std::move(line);
    prevFunction = std::move(function);
  }
  trace += L'\n';
  return CStringW(trace);
}

CStringW CVekException::GetErrorText(int32_t mask) const {
  std::wstring result;
  for (size_t i = m_root.CountChildren(); i-- > 0;) {
    const XmlNode* entry = m_root.GetChild(i);
    if (!IsEntry(*entry)) continue;
    std::wstring text;
    for (size_t c = 0, n = entry->CountChildren(); c < n; ++c) {
      const XmlNode* child = entry->GetChild(c);
      const std::wstring& name = child->GetName();
      if (name == kDescription) {
        text += child->GetValue();
        text += L'\n';
      } else if (name == kSourceFile || name == kSourceLine || name == kSourceFunction) {
        // the location goes into the stack trace
      } else if (name == kErrorCode) {
        // Compared as text with the number of EVekErrorCode_Stacktrace, so the two must change
        // together. Leaving the loop also drops any values after the code.
        if (child->GetValue() == L"1005") {
          text.clear();  // a propagation entry contributes nothing
          break;
        }
        if (mask & 4) {
          text += L"\terrorcode:\t";
          text += child->GetValue();
          text += L'\n';
        }
      } else {
        text += L'\t';
        text += name;
        text += L":\t";
        text += child->GetValue();
        text += L'\n';
      }
    }
    result += text;
    // Without bit 1 the walk ends at the first entry that gave text. Propagation entries give
    // none, so a cause 2004 followed by two of them is still reached and reported.
    if (!result.empty() && !(mask & 1)) break;
  }
  if (mask & 2) {
    result += L'\n';
    result += GetStackTrace().View();
  }
  // Done last, so that percent signs in the paths of the stack trace are doubled too.
  DoublePercent(result);
  return CStringW(result);
}

CStringW CVekException::GetFullErrorText() const { return GetErrorText(7); }

CStringW CVekException::FormatErrorMessage(DWORD number, DWORD language) {
  // The Windows calls below can change the thread's last error, which a caller may still want to
  // read afterwards.
  const DWORD savedError = GetLastError();
  std::wstring text;
  auto ask = [&](DWORD source, LPCVOID module, DWORD lang) -> bool {
    LPWSTR buffer = nullptr;
    // With the allocate flag the function stores the address of its own buffer through this
    // argument, hence the cast and the LocalFree. Ignoring inserts is required because no
    // arguments are passed for placeholders such as %1.
    const DWORD n = FormatMessageW(source | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                   number, lang, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (buffer) {
      if (n) text.assign(buffer, n);
      LocalFree(buffer);
    }
    return n != 0 && buffer;
  };
  bool found = ask(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, language ? language : MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
  // A language without a text for this number is no reason to give up: 0 lets the system search
  // its default order of languages.
  if (!found) found = ask(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0);
  if (!found) {
    // WinHTTP keeps its error texts in its own module. It is asked only if already loaded;
    // GetModuleHandleW neither loads it nor adds a reference.
    if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll")) found = ask(FORMAT_MESSAGE_FROM_HMODULE, winhttp, 0);
  }
  CStringW message;
  if (found) {
    size_t end = text.size();
    while (end > 0 && IsTrailingSpace(text[end - 1])) --end;
    message = CStringW(std::wstring_view(text.data(), end));
  } else {
    // An HRESULT appears here as a signed number, for example -2147024891 for 0x80070005.
    message = CStringW(OrvFormatW(L"Unable to format error message from error number %d", (int32_t)number));
  }
  SetLastError(savedError);
  return message;
}

// ---------------------------------------------------------------- the ladder's handlers

void CVekLadder::ThrowComError(const _com_error& error, const wchar_t* file, int32_t line, const wchar_t* function) {
  CVekException e(error);
  // Marks where the COM error was caught. The description can be empty, since GetErrorText leaves
  // out entries with code 1005 and only the location is used.
  e.AddEntry(L"", EVekErrorCode_Stacktrace, file, line, function);
  throw e;
}

void CVekLadder::ThrowStdException(const std::exception& error, const wchar_t* file, int32_t line,
                                   const wchar_t* function) {
  const char* what = error.what();
  // The message is read as UTF-8, and a null what() leaves just the prefix.
  const std::wstring text = L"std exception caught: " + orv::Utf8ToWide(what ? what : "");
  throw CVekException(text.c_str(), EVekErrorCode_StdException, file, line, function);
}

void CVekLadder::ThrowCharException(const char* text, const wchar_t* file, int32_t line, const wchar_t* function) {
  const std::wstring description = L"char* exception caught: " + orv::Utf8ToWide(text ? text : "");
  throw CVekException(description.c_str(), EVekErrorCode_CharException, file, line, function);
}

void CVekLadder::ThrowWCharException(const wchar_t* text, const wchar_t* file, int32_t line,
                                     const wchar_t* function) {
  const std::wstring description = L"wchar_t* exception caught: " + Text(text);
  throw CVekException(description.c_str(), EVekErrorCode_WCharException, file, line, function);
}

void CVekLadder::ThrowUnknownException(const wchar_t* file, int32_t line, const wchar_t* function) {
  throw CVekException(L"Unhandled exception caught (Possibly caused by access violation)",
                      EVekErrorCode_UnhandledException, file, line, function);
}

HRESULT CVekLadder::ReportComError(const CVekException& e, REFCLSID clsid, REFIID iid) noexcept {
  // Building the XML allocates memory, and an exception leaving this noexcept function would end
  // the process.
  try {
    const CStringW xml = e.GetXML();
    AtlReportError(clsid, static_cast<const wchar_t*>(xml), iid, VEK_E_EXCEPTION);
  } catch (...) {
    // Out of memory while reporting: the HRESULT still tells the caller.
  }
  return VEK_E_EXCEPTION;
}

HRESULT CVekLadder::ReportComFailure(REFCLSID clsid, REFIID iid) noexcept {
  try {
    const CVekException e(L"Unhandled exception caught (Possibly caused by access violation)",
                          EVekErrorCode_UnhandledException, nullptr, 0, nullptr);
    return ReportComError(e, clsid, iid);
  } catch (...) {
    return VEK_E_EXCEPTION;
  }
}

void CVekLadder::LogCaught(const CVekException& e, const wchar_t* function, const wchar_t* file, int32_t line) noexcept {
  try {
    // Written before the full text is built, so the place is already logged if building that text
    // throws.
    CVekLogWriter(EVekLogLevel_Warning, false)(L"Exception caught in %s (%s : %d)\n", function, file, line);
    const CStringW text = e.GetFullErrorText();
    CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", static_cast<const wchar_t*>(text));
  } catch (...) {
    // A destructor goes on whatever happens here.
  }
}
