// The registrar: runs registration scripts (the REGISTRY resources of a module, or a text) in
// register or unregister mode.
//
// A script is parsed whole before anything is written: a syntax error or an unknown %NAME% writes
// nothing, returns DISP_E_EXCEPTION and reports the line and column on the debugger output (and in
// the thread's error information). A registry failure while running stops at once with
// HRESULT_FROM_WIN32(error); what was written before it stays.
//
// Grammar (UTF-8, whitespace free, keywords and root names ignoring the case of A-Z):
//   script  := { root '{' body '}' }
//   root    := HKCR | HKCU | HKLM | HKU | HKEY_CLASSES_ROOT | HKEY_CURRENT_USER
//              | HKEY_LOCAL_MACHINE | HKEY_USERS
//   body    := { key | value }
//   key     := [ NoRemove | ForceRemove | Delete ] name [ '=' data ] [ '{' body '}' ]
//   value   := val name '=' data
//   data    := s 'text' (REG_SZ) | d 'number' (REG_DWORD, decimal or 0x hex) | b 'hex pairs' (REG_BINARY)
//   name    := bare token | 'quoted text' ('' is one quote); the data may be a bare token too
// A brace followed by whitespace or the end of the script opens or closes a block; any other brace
// belongs to a bare name, so {0A7F8E67-...} is a key name. %NAME% is replaced by the text given to
// AddReplacement under that name (ignoring case) before the script is read; %% is a literal %.
// Keys under HKCR are written to HKLM\Software\Classes.
//
// Register mode: ForceRemove deletes the key with its subtree, then creates it; plain and NoRemove
// keys are created or opened and their values set; Delete deletes the key. Unregister mode:
// NoRemove keys stay (their listed children are processed, their listed values deleted); every
// other listed key is deleted with its subtree; Delete keys are left alone. Missing keys and
// values are not failures.
//
// Bounds, each refused as a syntax error: 1 MiB of resource bytes or 256K characters of script,
// 1M characters once replaced, keys nested 32 deep, 16384 keys and values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvCom.h"

#ifndef ORV_ATL_HIDDEN
#define ORV_ATL_HIDDEN __attribute__((visibility("hidden")))
#endif

namespace ATL ORV_ATL_HIDDEN {

class CRegObject {
 public:
  CRegObject() = default;
  CRegObject(const CRegObject&) = delete;
  CRegObject& operator=(const CRegObject&) = delete;

  // `key` is the name scripts write between percent signs (non-empty, no '%'); adding a name again
  // replaces its text. E_INVALIDARG for a null or unusable name, a null or over-long text.
  HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item);
  HRESULT ClearReplacements();

  // The script of resource (type, id) of a module, given by handle or by file name (as
  // GetModuleHandleW takes it). A missing module or resource gives HRESULT_FROM_WIN32 of the
  // look-up's error.
  HRESULT ResourceRegister(HMODULE module, UINT id, LPCOLESTR type);
  HRESULT ResourceRegister(LPCOLESTR moduleFileName, UINT id, LPCOLESTR type);
  HRESULT ResourceRegisterSz(HMODULE module, LPCOLESTR name, LPCOLESTR type);
  HRESULT ResourceRegisterSz(LPCOLESTR moduleFileName, LPCOLESTR name, LPCOLESTR type);
  HRESULT ResourceUnregister(HMODULE module, UINT id, LPCOLESTR type);
  HRESULT ResourceUnregister(LPCOLESTR moduleFileName, UINT id, LPCOLESTR type);
  HRESULT ResourceUnregisterSz(HMODULE module, LPCOLESTR name, LPCOLESTR type);
  HRESULT ResourceUnregisterSz(LPCOLESTR moduleFileName, LPCOLESTR name, LPCOLESTR type);

  // A script given as text. E_POINTER for null.
  HRESULT StringRegister(LPCOLESTR script);
  HRESULT StringUnregister(LPCOLESTR script);

 private:
  HRESULT RunResource(HMODULE module, LPCWSTR name, LPCOLESTR type, bool doRegister);
  HRESULT RunResource(LPCOLESTR moduleFileName, LPCWSTR name, LPCOLESTR type, bool doRegister);
  HRESULT Run(std::wstring_view script, bool doRegister);

  std::vector<std::pair<std::wstring, std::wstring>> replacements_;
};

}  // namespace ATL

using namespace ATL;
