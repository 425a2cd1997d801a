// The standard ladder: the one set of handlers around the body of every method, the COM-boundary
// and constructor/destructor forms, and the throw helpers.
//
// A method names itself once in its handlers, as a literal with its class ("CVekFile::Open"; a
// constructor "CVekFile::CVekFile", a destructor "CVekFile::~CVekFile"):
//
//   CStringW CVekFileUtilities::ConcatPathname(const wchar_t* a, const wchar_t* b) {
//     VEK_TRY {
//       if (!a) VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter,
//                         L"CVekFileUtilities::ConcatPathname");
//       ...
//       return result;
//     }
//     VEK_CATCH(L"CVekFileUtilities::ConcatPathname")
//   }
//
// A COM method reports the exception as COM error information (the class's CLSID, the interface's
// IID, the description GetXML(), HRESULT 0x80045D53) and returns 0x80045D53:
//
//   STDMETHODIMP COrvThumbnailGenerator::Init(BSTR strDataStorePath) {
//     VEK_COM_TRY {
//       ...
//     }
//     VEK_COM_CATCH(L"COrvThumbnailGenerator::Init", CLSID_OrvThumbnailGenerator, IID_IOrvThumbnailGenerator)
//     return S_OK;
//   }
//
// A constructor, destructor or release step logs two WARNING lines and goes on:
//
//   COrvThumbnailGenerator::~COrvThumbnailGenerator() {
//     VEK_CTOR_TRY {
//       ...
//     }
//     VEK_CTOR_CATCH(L"COrvThumbnailGenerator::~COrvThumbnailGenerator")
//   }
//
// Throw sites:
//   VEK_THROW(description, code, function)              a new error object with one located entry
//   VEK_EXCEPTION(description, code, function)          the same object, to add named values first
//   VEK_LAST_ERROR_EXCEPTION(function)                  a failed Windows call: reads GetLastError()
//   VEK_THROW_LAST_ERROR(function)                        once, at once, before anything else runs
//   VEK_HRESULT_EXCEPTION(hr, function)                 a failed COM call's HRESULT
//   VEK_THROW_HRESULT(hr, function)
//   VEK_CHECK_HRESULT(expression, function)             throws when the expression's HRESULT fails
//
//   if (!::CreateDirectoryW(path, nullptr)) {
//     CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekFileUtilities::BuildDirectory");
//     e.SetValue(L"File", path);
//     throw e;
//   }
//
// Source file: every entry names the file that holds the handler or throw site by its base name,
// without folder and extension ("VekFileUtilities" for VekFileUtilities.cpp, "OrvEventListener"
// for a handler written in OrvEventListener.h). VEK_SOURCE_FILE gives it, made at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvWinError.h"
#include "VekException.h"

// The base name of a source path, without folder and extension, made at compile time.
template <size_t N>
struct CVekSourceName {
  wchar_t text[N] = {};
};

template <size_t N>
constexpr CVekSourceName<N> VekMakeSourceName(const wchar_t (&path)[N]) {
  CVekSourceName<N> name{};
  size_t start = 0, stop = 0;
  while (stop + 1 < N && path[stop]) ++stop;
  for (size_t i = 0; i < stop; ++i)
    if (path[i] == L'/' || path[i] == L'\\') start = i + 1;
  for (size_t i = stop; i > start; --i)
    if (path[i - 1] == L'.') {
      stop = i - 1;
      break;
    }
  for (size_t i = start; i < stop; ++i) name.text[i - start] = path[i];
  return name;
}

#define VEK_SOURCE_FILE                                                                  \
  ([]() noexcept -> const wchar_t* {                                                     \
    static constexpr auto vekSourceName_ = ::VekMakeSourceName(L"" __FILE__);            \
    return vekSourceName_.text;                                                          \
  }())

// The handlers' work, out of line.
class CVekLadder {
 public:
  // Rung 1: a COM error becomes a new error object with a propagation entry without description.
  [[noreturn]] static void ThrowComError(const _com_error& error, const wchar_t* file, int32_t line,
                                         const wchar_t* function);
  // Rung 2: a propagation entry "Stacktrace." (code 1005) on the caught object.
  static void AddStacktrace(CVekException& e, const wchar_t* file, int32_t line, const wchar_t* function) {
    e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, file, line, function);
  }
  // Rungs 3 to 6: a new error object with codes 1002, 1003, 1004 and 1001.
  [[noreturn]] static void ThrowStdException(const std::exception& e, const wchar_t* file, int32_t line,
                                             const wchar_t* function);
  [[noreturn]] static void ThrowCharException(const char* text, const wchar_t* file, int32_t line,
                                              const wchar_t* function);
  [[noreturn]] static void ThrowWCharException(const wchar_t* text, const wchar_t* file, int32_t line,
                                               const wchar_t* function);
  [[noreturn]] static void ThrowUnknownException(const wchar_t* file, int32_t line, const wchar_t* function);

  // The COM boundary: sets the thread's error information (CLSID, GetXML() as description, IID,
  // 0x80045D53) and returns 0x80045D53.
  static HRESULT ReportComError(const CVekException& e, REFCLSID clsid, REFIID iid) noexcept;
  // What is left when even the ladder failed (out of memory): reported as well as possible.
  static HRESULT ReportComFailure(REFCLSID clsid, REFIID iid) noexcept;

  // Constructors and destructors: "Exception caught in %s (%s : %d)\n", then "%s\n" with the full
  // error text, both at level 2, not forced.
  static void LogCaught(const CVekException& e, const wchar_t* function, const wchar_t* file, int32_t line) noexcept;
};

#define VEK_TRY try

#define VEK_CATCH(function)                                                                      \
  catch (const _com_error& vekComError_) {                                                       \
    ::CVekLadder::ThrowComError(vekComError_, VEK_SOURCE_FILE, __LINE__, (function));            \
  }                                                                                              \
  catch (::CVekException & vekException_) {                                                      \
    ::CVekLadder::AddStacktrace(vekException_, VEK_SOURCE_FILE, __LINE__, (function));           \
    throw;                                                                                       \
  }                                                                                              \
  catch (const std::exception& vekStdException_) {                                               \
    ::CVekLadder::ThrowStdException(vekStdException_, VEK_SOURCE_FILE, __LINE__, (function));    \
  }                                                                                              \
  catch (const char* vekCharText_) {                                                             \
    ::CVekLadder::ThrowCharException(vekCharText_, VEK_SOURCE_FILE, __LINE__, (function));       \
  }                                                                                              \
  catch (const wchar_t* vekWCharText_) {                                                         \
    ::CVekLadder::ThrowWCharException(vekWCharText_, VEK_SOURCE_FILE, __LINE__, (function));     \
  }                                                                                              \
  catch (...) {                                                                                  \
    ::CVekLadder::ThrowUnknownException(VEK_SOURCE_FILE, __LINE__, (function));                  \
  }

#define VEK_COM_TRY \
  try {             \
    try

#define VEK_COM_CATCH(function, clsid, iid)                                  \
  VEK_CATCH(function)                                                        \
  }                                                                          \
  catch (const ::CVekException& vekBoundaryException_) {                     \
    return ::CVekLadder::ReportComError(vekBoundaryException_, (clsid), (iid)); \
  }                                                                          \
  catch (...) {                                                              \
    return ::CVekLadder::ReportComFailure((clsid), (iid));                   \
  }

#define VEK_CTOR_TRY \
  try {              \
    try

#define VEK_CTOR_CATCH(function)                                                            \
  VEK_CATCH(function)                                                                       \
  }                                                                                         \
  catch (const ::CVekException& vekCaughtException_) {                                      \
    ::CVekLadder::LogCaught(vekCaughtException_, (function), VEK_SOURCE_FILE, __LINE__);    \
  }                                                                                         \
  catch (...) {                                                                             \
  }

#define VEK_EXCEPTION(description, code, function) \
  ::CVekException((description), (code), VEK_SOURCE_FILE, __LINE__, (function))
#define VEK_THROW(description, code, function) throw VEK_EXCEPTION(description, code, function)

#define VEK_LAST_ERROR_EXCEPTION(function) \
  ::CVekException::FromWin32Error(::GetLastError(), VEK_SOURCE_FILE, __LINE__, (function))
#define VEK_THROW_LAST_ERROR(function) throw VEK_LAST_ERROR_EXCEPTION(function)

#define VEK_HRESULT_EXCEPTION(hr, function) \
  ::CVekException::FromHResult((hr), VEK_SOURCE_FILE, __LINE__, (function))
#define VEK_THROW_HRESULT(hr, function) throw VEK_HRESULT_EXCEPTION(hr, function)

#define VEK_CHECK_HRESULT(expression, function)          \
  do {                                                   \
    const HRESULT vekCheckedHr_ = (expression);          \
    if (FAILED(vekCheckedHr_)) VEK_THROW_HRESULT(vekCheckedHr_, function); \
  } while (0)
