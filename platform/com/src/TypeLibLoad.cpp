// Loading type libraries: from a module's TYPELIB 1 (by path or registration) or from a text.
//
// Whatever keeps a library from loading (no such module, no TYPELIB 1, a text that does not
// parse) gives TYPE_E_CANTLOADLIBRARY; the reason, with the line for a parse error, goes to the
// debugger output and into the thread's error info.
#include <dlfcn.h>

#include <memory>
#include <string>

#include "OrvTypeLib.h"
#include "OrvUnicode.h"
#include "OrvWin.h"

namespace {

using orv::typelib::Library;
using orv::typelib::ParseError;

// Always returns TYPE_E_CANTLOADLIBRARY, so a caller can report and return in one statement.
// Recording the reason is best effort: if no error object can be created, the debugger line still
// carries it.
HRESULT CannotLoad(const std::wstring& what, const std::wstring& why) {
  std::wstring text = L"LoadTypeLib: " + what + L": " + why;
  OutputDebugStringW((text + L"\n").c_str());
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
    create->SetGUID(IID_ITypeLib);
    create->SetSource(const_cast<LPOLESTR>(L"LoadTypeLib"));
    create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, (void**)&info)) && info) {
      SetErrorInfo(0, info);
      // SetErrorInfo keeps its own reference for the thread, so both local ones are dropped here
      // and below.
      info->Release();
    }
    create->Release();
  }
  return TYPE_E_CANTLOADLIBRARY;
}

// The parsed library holds converted copies of the names and strings, not views into text, so the
// caller may release the text, or unload the module it sits in, once this returns.
HRESULT FromText(const char* text, size_t length, const std::wstring& what, ITypeLib** pptlib) {
  auto lib = std::make_shared<Library>();
  ParseError error;
  if (!orv::typelib::Parse(std::string_view(text, length), *lib, error))
    return CannotLoad(what, L"line " + std::to_wstring(error.line) + L": " + error.message);
  return orv::typelib::CreateTypeLib(std::move(lib), pptlib);
}

HRESULT FromModule(HMODULE module, const std::wstring& what, ITypeLib** pptlib) {
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), L"TYPELIB");
  if (!res) return CannotLoad(what, L"the module has no TYPELIB 1");
  HGLOBAL data = LoadResource(module, res);
  const void* bytes = data ? LockResource(data) : nullptr;
  if (!bytes) return CannotLoad(what, L"TYPELIB 1 cannot be read");
  return FromText(static_cast<const char*>(bytes), SizeofResource(module, res), what, pptlib);
}

// Loads a module that is not loaded yet for as long as the object lives.
class ModuleLoad {
 public:
  ~ModuleLoad() {
    // No handle is held when the module was already loaded or dlopen failed, so only a reference
    // taken here is given back.
    if (handle_) dlclose(handle_);
  }
  bool Load(const std::string& linuxPath, std::wstring& why) {
    // RTLD_NOW makes unresolved functions fail here, where dlerror can name them; RTLD_LOCAL keeps
    // the module's symbols from resolving references in libraries loaded later.
    handle_ = dlopen(linuxPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* e = dlerror();
      why = L"the module cannot be loaded: " + orv::Utf8ToWide(e ? e : "unknown error");
      return false;
    }
    return true;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace

HRESULT OrvLoadTypeLibFromText(const char* text, size_t length, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  // A null text is accepted with length 0; it then goes on as an empty text, which the parser
  // refuses for lack of a library line.
  if (!text && length > 0) return E_INVALIDARG;
  return FromText(text ? text : "", length, L"text", pptlib);
}

HRESULT OrvLoadTypeLibFromModule(HMODULE module, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (!module) return E_INVALIDARG;
  std::string path;
  std::wstring what = orv::ModuleLinuxPath(module, path) == ERROR_SUCCESS ? orv::Utf8ToWide(path) : L"module";
  return FromModule(module, what, pptlib);
}

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (!szFile || !*szFile) return E_INVALIDARG;
  const std::wstring what = szFile;
  // Lives until after FromModule has returned: the resource bytes stay mapped while they are
  // parsed, and then the destructor gives the module back.
  ModuleLoad load;
  HMODULE module = GetModuleHandleW(szFile);
  if (!module) {
    std::string linuxPath;
    if (szFile[0] == L'/') {
      linuxPath = orv::WideToUtf8(szFile);
    } else if (OrvMapPath(szFile, linuxPath) != ERROR_SUCCESS) {
      return CannotLoad(what, L"not a path");
    }
    std::wstring why;
    if (!load.Load(linuxPath, why)) return CannotLoad(what, why);
    // The handle from dlopen serves for closing alone; the resource calls take an HMODULE, so the
    // same name is looked up a second time.
    module = GetModuleHandleW(szFile);
    if (!module) return CannotLoad(what, L"the module cannot be found after loading it");
  }
  return FromModule(module, what, pptlib);
}

HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (regkind != REGKIND_DEFAULT && regkind != REGKIND_REGISTER && regkind != REGKIND_NONE) return E_INVALIDARG;
  HRESULT hr = LoadTypeLib(szFile, pptlib);
  if (FAILED(hr) || regkind != REGKIND_REGISTER) return hr;
  hr = RegisterTypeLib(*pptlib, szFile, nullptr);
  // A library that loaded but could not be registered is not handed out, so a failed call leaves
  // nothing for the caller to release.
  if (FAILED(hr)) {
    (*pptlib)->Release();
    *pptlib = nullptr;
  }
  return hr;
}
