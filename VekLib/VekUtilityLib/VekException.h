// CVekException, the one error type of the component. The object is an XML document, the error
// document: root "error", one "errorentry" child per step that the error passed through, oldest
// first. An entry holds "description", "errorcode" and, when made with a location, "sourcefile",
// "sourceline" and "sourcefunction", followed by named values. At a COM boundary the document's
// text becomes the description of the COM error information (HRESULT 0x80045D53); a component that
// receives such an error reads the text back and goes on adding entries.
//
// Throw sites and the standard ladder are in VekLadder.h; use its macros rather than building
// locations by hand.
#pragma once

#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvComDef.h"
#include "OrvWinTypes.h"
#include "VekXml.h"

// The HRESULT of every COM method that fails with a CVekException; its error information carries
// the exception's XML text.
#define VEK_E_EXCEPTION ((HRESULT)0x80045D53)

// Codes of the entries.
enum EVekErrorCode : int32_t {
  EVekErrorCode_UnhandledException = 1001,  // "Unhandled exception caught (Possibly caused by access violation)"
  EVekErrorCode_StdException = 1002,        // "std exception caught: " + message
  EVekErrorCode_CharException = 1003,       // "char* exception caught: " + text
  EVekErrorCode_WCharException = 1004,      // "wchar_t* exception caught: " + text
  EVekErrorCode_Stacktrace = 1005,          // propagation entry, "Stacktrace."
  EVekErrorCode_Undefined = 1006,           // "Undefined error."
  EVekErrorCode_InvalidParameter = 1010,    // "Invalid function parameter."
  EVekErrorCode_NotInitialized = 1013,      // "Object not initialized."
  EVekErrorCode_InvalidVariantType = 1015,  // "Invalid variant type"
  EVekErrorCode_InvalidImageSize = 1018,    // "Image size is invalid."
  EVekErrorCode_InvalidItemType = 1019,     // "Item Type is not valid or empty."
  EVekErrorCode_CreateDirectory = 2001,     // "Failed to create directory."
  EVekErrorCode_TimeConversion = 2002,      // "Time conversion failed."
  EVekErrorCode_OpenRegistryKey = 2004,     // "Failed to open registry key."
  EVekErrorCode_FileNotOpen = 2006,         // "File not open."
  EVekErrorCode_ArrayNotLocked = 2007,      // "Array not locked."
  EVekErrorCode_MoveFile = 2008,            // "Failed to move file."
  EVekErrorCode_CopyFile = 2009,            // "Failed to copy file."
  EVekErrorCode_GlobalMemLock = 2011,       // "GlobalMem locking failed, Lock/Unlock mismatch."
  EVekErrorCode_DeleteFile = 2012,          // "Failed to delete file."
  EVekErrorCode_ReadRegistryValue = 2014,   // "Failed to read registry value."
  EVekErrorCode_WriteRegistryValue = 2015,  // "Failed to write registry value."
};

// "Stacktrace.", the description of propagation entries.
const wchar_t* VekStacktraceText() noexcept;
// "Invalid function parameter.", the description of code-1010 entries.
const wchar_t* VekInvalidParameterText() noexcept;

class CVekException {
 public:
  // The root "error" without entries.
  CVekException();
  // One located entry; every text may be null (empty).
  CVekException(const wchar_t* description, int32_t code, const wchar_t* file, int32_t line, const wchar_t* function);
  // From a COM error: a peer's error document (HRESULT 0x80045D53) is read back with all its
  // entries; any other error becomes one entry with its description (or the system's text) and the
  // HRESULT, and the help file, when named, as the value "sourcefile".
  explicit CVekException(const _com_error& error);
  // Copies the other object's "errorentry" elements (only those).
  CVekException(const CVekException& other);
  CVekException(CVekException&& other) noexcept;
  // A deep copy of the other object's whole document.
  CVekException& operator=(const CVekException& other);
  CVekException& operator=(CVekException&& other) noexcept;
  virtual ~CVekException();

  // The Windows-failure convention: the system's text for the Win32 error number, the HRESULT made
  // from it (numbers above 0: (n & 0xFFFF) | 0x80070000, else n) and the location. The caller reads
  // the last error once and passes it in.
  static CVekException FromWin32Error(DWORD number, const wchar_t* file, int32_t line, const wchar_t* function);
  // A failed COM call: the system's text for the HRESULT, the HRESULT as code and the location.
  static CVekException FromHResult(HRESULT hr, const wchar_t* file, int32_t line, const wchar_t* function);

  // Appends an entry with "description" and "errorcode".
  void AddEntry(const wchar_t* description, int32_t code);
  // The same, then "sourcefile", "sourceline" and "sourcefunction".
  void AddEntry(const wchar_t* description, int32_t code, const wchar_t* file, int32_t line, const wchar_t* function);
  // Appends a named value to the newest cause entry (none: ignored). The element's name is the key
  // without its blanks, "<" and "&" ("Registry key" gives Registrykey).
  void SetValue(const wchar_t* key, const wchar_t* value);
  // The number in signed decimal, or as "0x%X" when hex is set.
  void SetNumericValue(const wchar_t* key, int32_t number, bool hex = false);
  // Appends copies of every entry of the other object, in order.
  void AppendEntries(const CVekException& other);
  // The root "error" without entries.
  void Clear();
  // Replaces the document by the one parsed from the text (no trimming, the standard entities, no
  // escape character, no forced parsing). A parse error is not reported: what was parsed stays.
  void LoadXML(const wchar_t* text);

  // The document's text: CR LF before each node, tabs for indentation, no XML declaration.
  CStringW GetXML() const;
  void AppendXML(std::wstring& out) const;
  // The newest entry with an "errorcode" child (skipPropagation: whose code is not 1005); null when none.
  const XmlNode* GetLastEntry(bool skipPropagation) const;
  // The entry's first "errorcode" read as signed decimal (its leading digits); 0 without one.
  static int32_t GetEntryCode(const XmlNode* entry);
  // 0 without a cause entry; the newest cause entry's code when negative (an HRESULT); else E_FAIL.
  HRESULT GetHResult() const;
  // True when any entry carries the code; out (when given) is cleared and receives a copy of the
  // first such entry.
  bool HasErrorCode(int32_t code, XmlNode* out = nullptr) const;
  // "Stack trace:" and one line "\n\t<file>(<line>) : <function>" per location, newest first,
  // repeated locations once; then "\n".
  CStringW GetStackTrace() const;
  // mask bits: 1 all entries (else the newest that has text), 2 append the stack trace, 4 include
  // the codes. Every "%" comes out doubled, so the text can serve as a log format.
  CStringW GetErrorText(int32_t mask) const;
  // GetErrorText(7): the form in which errors are logged.
  CStringW GetFullErrorText() const;
  // The system's message text for a Windows error number or HRESULT (language 0: the default),
  // without its trailing line break; "Unable to format error message from error number %d" when no
  // message table knows it. Leaves the thread's last error as it was.
  static CStringW FormatErrorMessage(DWORD number, DWORD language = 0);

  // The document itself.
  const XmlNode& GetDocument() const { return m_root; }
  // The "errorentry" elements, oldest first.
  std::vector<const XmlNode*> GetEntries() const;
  size_t CountEntries() const;

 private:
  XmlNode* LastEntry(bool skipPropagation) const;

  XmlNode m_root;
};
