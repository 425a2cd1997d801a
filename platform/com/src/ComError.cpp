// _com_error and the raising functions. The class's key function lives here, so its type
// information is libplatwin.so's and a catch in any module matches a throw from any other.
#include <cstring>

#include "ComInternal.h"
#include "OrvComDef.h"
#include "OrvFormat.h"
#include "OrvWinMessage.h"

// Carries an HRESULT together with an optional error object, and turns the two into text for
// whoever catches the throw. Each instance owns one reference to its error object: copying adds
// one, the destructor gives it back, and a false fAddRef adopts the caller's. The getters forward
// to that object and fall back to empty values, while ErrorMessage builds its text from the
// HRESULT and caches it. The raising functions at the end construct the error and throw it.
_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo, bool fAddRef) noexcept
    : m_hresult(hr), m_perrinfo(perrinfo), m_pszMsg(nullptr) {
  if (m_perrinfo && fAddRef) m_perrinfo->AddRef();
}

// The cached message is not copied, so each instance frees only a buffer it made itself.
_com_error::_com_error(const _com_error& that) noexcept
    : m_hresult(that.m_hresult), m_perrinfo(that.m_perrinfo), m_pszMsg(nullptr) {
  if (m_perrinfo) m_perrinfo->AddRef();
}

_com_error& _com_error::operator=(const _com_error& that) noexcept {
  if (this != &that) {
    IErrorInfo* old = m_perrinfo;
    m_hresult = that.m_hresult;
    m_perrinfo = that.m_perrinfo;
    if (m_perrinfo) m_perrinfo->AddRef();
    if (old) old->Release();
    // The cached text described the old HRESULT. Pointers that ErrorMessage returned earlier
    // dangle from here on.
    delete[] m_pszMsg.exchange(nullptr);
  }
  return *this;
}

_com_error::~_com_error() noexcept {
  if (m_perrinfo) m_perrinfo->Release();
  delete[] m_pszMsg.load();
}

// The caller receives a reference of its own and must release it; null when there is no error
// object.
IErrorInfo* _com_error::ErrorInfo() const noexcept {
  if (m_perrinfo) m_perrinfo->AddRef();
  return m_perrinfo;
}

_bstr_t _com_error::Description() const {
  BSTR s = nullptr;
  if (m_perrinfo && FAILED(m_perrinfo->GetDescription(&s))) s = nullptr;
  // False hands the BSTR over without a copy, so the wrapper frees it.
  return _bstr_t(s, false);
}

DWORD _com_error::HelpContext() const noexcept {
  DWORD context = 0;
  if (m_perrinfo && FAILED(m_perrinfo->GetHelpContext(&context))) context = 0;
  return context;
}

_bstr_t _com_error::HelpFile() const {
  BSTR s = nullptr;
  if (m_perrinfo && FAILED(m_perrinfo->GetHelpFile(&s))) s = nullptr;
  return _bstr_t(s, false);
}

_bstr_t _com_error::Source() const {
  BSTR s = nullptr;
  if (m_perrinfo && FAILED(m_perrinfo->GetSource(&s))) s = nullptr;
  return _bstr_t(s, false);
}

::GUID _com_error::GUID() const noexcept {
  ::GUID guid = GUID_NULL;
  if (m_perrinfo && FAILED(m_perrinfo->GetGUID(&guid))) guid = GUID_NULL;
  return guid;
}

// The returned text belongs to this object and lasts until it is assigned to or destroyed.
const wchar_t* _com_error::ErrorMessage() const noexcept {
  if (const wchar_t* made = m_pszMsg.load(std::memory_order_acquire)) return made;
  // Made once, on first use; the last error of the caller is left as it was.
  const DWORD savedError = GetLastError();
  wchar_t text[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)m_hresult,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, (DWORD)(sizeof(text) / sizeof(text[0])),
                           nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n')) --n;
  text[n] = L'\0';
  // Without a system text, 0x80041234 gives "Unknown error 0x80041234".
  if (n == 0) swprintf_s(text, sizeof(text) / sizeof(text[0]), L"Unknown error 0x%08X", (unsigned)m_hresult);
  SetLastError(savedError);
  const size_t len = std::wcslen(text);
  wchar_t* made = new (std::nothrow) wchar_t[len + 1];
  // Nothing is cached here, so a later call tries again.
  if (!made) return L"";
  std::wmemcpy(made, text, len + 1);
  wchar_t* expected = nullptr;
  // When two threads build the text at once, the first to store wins. The loser deletes its copy
  // and returns the stored pointer, which the failed exchange left in expected.
  if (!m_pszMsg.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete[] made;
    return expected;
  }
  return made;
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

// The thread's error information is taken only if punk vouches for riid; otherwise the slot stays
// untouched and the error carries just the HRESULT.
void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid) {
  IErrorInfo* info = nullptr;
  if (punk) {
    ISupportErrorInfo* support = nullptr;
    if (SUCCEEDED(punk->QueryInterface(__uuidof(ISupportErrorInfo), (void**)&support)) && support) {
      // Exactly S_OK: S_FALSE means the interface does not report error information.
      if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK) info = nullptr;
      support->Release();
    }
  }
  throw _com_error(hr, info, false);  // the reference GetErrorInfo handed over goes to the error
}
