// Registration of type libraries: RegisterTypeLib, UnRegisterTypeLib and LoadRegTypeLib.
//
// Keys are written and removed in HKLM\Software\Classes, where writes to HKEY_CLASSES_ROOT go,
// and read through HKEY_CLASSES_ROOT. Versions are "<major>.<minor>" in hexadecimal.
#include <string>
#include <vector>

#include "OrvTypeLib.h"
#include "OrvUnicode.h"
#include "OrvWin.h"

namespace {

// Ends in a backslash so that key names can be appended directly. Paths built from it are relative
// to HKEY_LOCAL_MACHINE; lookups below HKEY_CLASSES_ROOT leave it out.
const wchar_t kClasses[] = L"Software\\Classes\\";

// The braced text of a GUID takes 38 characters plus the terminator, so 40 is enough. The result
// serves both as a key name and as the value that ties an interface to its library.
std::wstring GuidText(const GUID& g) {
  wchar_t buf[40] = {};
  StringFromGUID2(g, buf, 40);
  return buf;
}

// Lower-case digits without leading zeros, built from the lowest digit up: 0x1A gives "a", then
// "1a". The loop tests at the end so that 0 yields "0" and not an empty string.
std::wstring Hex(unsigned v) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring s;
  do {
    s.insert(s.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v);
  return s;
}

// Version 1.10 in decimal becomes "1.a".
std::wstring VersionText(WORD major, WORD minor) { return Hex(major) + L"." + Hex(minor); }

// Reads a version key name back into numbers: "2.10" gives 2 and 16. Names of another shape return
// false, which lets the caller skip unrelated subkeys. A second dot fails as a non-digit.
bool ParseHexVersion(const std::wstring& s, unsigned& major, unsigned& minor) {
  size_t dot = s.find(L'.');
  // Nine characters are two parts of four digits and the dot. The limit also leaves at most seven
  // digits to one part, 28 bits, so the sum below cannot overflow before the 0xFFFF test.
  if (dot == std::wstring::npos || dot == 0 || dot + 1 == s.size() || s.size() > 9) return false;
  auto part = [](std::wstring_view p, unsigned& out) {
    out = 0;
    for (wchar_t c : p) {
      int d = (c >= L'0' && c <= L'9') ? c - L'0' : (c >= L'a' && c <= L'f') ? c - L'a' + 10
            : (c >= L'A' && c <= L'F') ? c - L'A' + 10 : -1;
      if (d < 0) return false;
      out = out * 16 + (unsigned)d;
    }
    return out <= 0xFFFF;
  };
  std::wstring_view v(s);
  return part(v.substr(0, dot), major) && part(v.substr(dot + 1), minor);
}

// Folds only A to Z, independent of locale. That is enough for GUID and version text, whose only
// letters are hex digits.
bool EqualsIgnoringAZ(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = (wchar_t)(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = (wchar_t)(y - L'A' + L'a');
    if (x != y) return false;
  }
  return true;
}

// Creates `subkey` and sets one REG_SZ value of it (nullptr: the default value).
LSTATUS SetText(const std::wstring& subkey, const wchar_t* name, const std::wstring& text) {
  HKEY key = nullptr;
  // Missing parent keys are created too, so writing "0\win32" needs no separate step for "0". An
  // existing key is opened and its value overwritten.
  LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                               nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return st;
  // The size is in bytes and includes the terminator.
  st = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      (DWORD)((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return st;
}

// A REG_SZ value of `subkey` below `root` (nullptr name: the default value).
LSTATUS GetText(HKEY root, const std::wstring& subkey, const wchar_t* name, std::wstring& out) {
  out.clear();
  // Asks for the size, then reads. Another process may enlarge the value between the two calls, so
  // the pair is repeated, at most four times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD cb = 0;
    LSTATUS st = RegGetValueW(root, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &cb);
    if (st != ERROR_SUCCESS) return st;
    std::wstring buf(cb / sizeof(wchar_t) + 1, L'\0');
    cb = (DWORD)(buf.size() * sizeof(wchar_t));
    st = RegGetValueW(root, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, buf.data(), &cb);
    if (st == ERROR_MORE_DATA) continue;  // it grew meanwhile
    if (st != ERROR_SUCCESS) return st;
    // The buffer is larger than the text; cutting at the first null drops the terminator and the
    // spare space.
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    out = std::move(buf);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

// The names of the subkeys of `subkey` below `root`; ERROR_FILE_NOT_FOUND when it is missing.
LSTATUS SubkeyNames(HKEY root, const std::wstring& subkey, std::vector<std::wstring>& names) {
  names.clear();
  HKEY key = nullptr;
  LSTATUS st = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key);
  if (st != ERROR_SUCCESS) return st;
  for (DWORD i = 0;; ++i) {
    wchar_t name[ORV_REG_MAX_KEY_NAME + 1];
    // Set anew on each pass, because the call takes the capacity including the terminator and
    // returns the length without it.
    DWORD len = ORV_REG_MAX_KEY_NAME + 1;
    st = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) {
      st = ERROR_SUCCESS;
      break;
    }
    if (st != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  RegCloseKey(key);
  return st;
}

// Removes the key with everything below it. A key that is already gone counts as success, whether
// it was missing from the start or went with the first call.
LSTATUS DeleteTree(const std::wstring& subkey) {
  LSTATUS st = RegDeleteTreeW(HKEY_LOCAL_MACHINE, subkey.c_str());
  if (st == ERROR_SUCCESS) st = RegDeleteKeyW(HKEY_LOCAL_MACHINE, subkey.c_str());
  return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
}

// Windows form of a path given in either form.
std::wstring WindowsForm(const wchar_t* path) {
  if (path[0] == L'/') return OrvToWindowsPath(orv::WideToUtf8(path));
  return path;
}

}  // namespace

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  if (!ptlib || !szFullPath || !*szFullPath) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  HRESULT hr = ptlib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // The attributes belong to the library, so the GUID and version are copied out before they are
  // released.
  const GUID libid = attr->guid;
  const std::wstring version = VersionText(attr->wMajorVerNum, attr->wMinorVerNum);
  ptlib->ReleaseTLibAttr(attr);
  BSTR helpBstr = nullptr;
  // Index -1 asks for the documentation of the library itself rather than of one of its types.
  hr = ptlib->GetDocumentation(-1, nullptr, &helpBstr, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  const std::wstring help = helpBstr ? std::wstring(helpBstr, SysStringLen(helpBstr)) : std::wstring();
  SysFreeString(helpBstr);

  const std::wstring path = WindowsForm(szFullPath);
  std::wstring helpDir;
  if (szHelpDir) {
    helpDir = szHelpDir;
  } else {
    // Without a help directory from the caller, the library's own is used: "C:\lib\a.tlb" gives
    // "C:\lib". A path without a separator leaves it empty.
    size_t sep = path.find_last_of(L"\\/");
    if (sep != std::wstring::npos) helpDir = path.substr(0, sep);
  }

  const std::wstring libidText = GuidText(libid);
  const std::wstring libKey = kClasses + std::wstring(L"TypeLib\\") + libidText + L"\\" + version;
  if (SetText(libKey, nullptr, help) != ERROR_SUCCESS || SetText(libKey + L"\\0\\win32", nullptr, path) != ERROR_SUCCESS ||
      SetText(libKey + L"\\FLAGS", nullptr, L"0") != ERROR_SUCCESS ||
      SetText(libKey + L"\\HELPDIR", nullptr, helpDir) != ERROR_SUCCESS)
    return TYPE_E_REGISTRYACCESS;

  const std::wstring proxyStub = GuidText(CLSID_PSOAInterface);
  const UINT count = ptlib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ITypeInfo* info = nullptr;
    // A type that cannot be read is skipped and does not fail the registration.
    if (FAILED(ptlib->GetTypeInfo(i, &info)) || !info) continue;
    TYPEATTR* ta = nullptr;
    bool wanted = false;
    GUID iid{};
    if (SUCCEEDED(info->GetTypeAttr(&ta))) {
      // Only dual or OLE Automation interfaces are registered, since the proxy written below is
      // the Automation one, which marshals from the type library.
      wanted = (ta->typekind == TKIND_INTERFACE || ta->typekind == TKIND_DISPATCH) &&
               (ta->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION));
      iid = ta->guid;
      info->ReleaseTypeAttr(ta);
    }
    BSTR name = nullptr;
    // The name is fetched only for wanted types, so the skip below has no string to free.
    if (wanted) wanted = SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr));
    info->Release();
    if (!wanted) continue;
    const std::wstring itfName = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
    SysFreeString(name);
    const std::wstring itfKey = kClasses + std::wstring(L"Interface\\") + GuidText(iid);
    if (SetText(itfKey, nullptr, itfName) != ERROR_SUCCESS ||
        SetText(itfKey + L"\\ProxyStubClsid32", nullptr, proxyStub) != ERROR_SUCCESS ||
        SetText(itfKey + L"\\TypeLib", nullptr, libidText) != ERROR_SUCCESS ||
        SetText(itfKey + L"\\TypeLib", L"Version", version) != ERROR_SUCCESS)
      return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

// Works from the interfaces to the version key and then to the library key. A library that is not
// registered gives S_OK, since missing keys count as deleted.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  (void)lcid;  // one registration per version, under locale 0
  if (syskind < SYS_WIN16 || syskind > SYS_WIN64) return E_INVALIDARG;
  const std::wstring libidText = GuidText(libID);
  const std::wstring version = VersionText(wVerMajor, wVerMinor);

  // The interfaces whose TypeLib key names this library and version.
  const std::wstring interfaces = kClasses + std::wstring(L"Interface");
  std::vector<std::wstring> names;
  // All names are collected before the first deletion, because removing keys during an enumeration
  // by index would shift the entries.
  LSTATUS st = SubkeyNames(HKEY_LOCAL_MACHINE, interfaces, names);
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return TYPE_E_REGISTRYACCESS;
  for (const std::wstring& name : names) {
    std::wstring owner, ownerVersion;
    const std::wstring typeLibKey = interfaces + L"\\" + name + L"\\TypeLib";
    // An interface without a library or version entry belongs to no registration handled here and
    // is left alone.
    if (GetText(HKEY_LOCAL_MACHINE, typeLibKey, nullptr, owner) != ERROR_SUCCESS ||
        GetText(HKEY_LOCAL_MACHINE, typeLibKey, L"Version", ownerVersion) != ERROR_SUCCESS)
      continue;
    // Both must match: an interface that now points to version 1.1 survives the removal of 1.0.
    if (!EqualsIgnoringAZ(owner, libidText) || !EqualsIgnoringAZ(ownerVersion, version)) continue;
    if (DeleteTree(interfaces + L"\\" + name) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  }

  const std::wstring libKey = kClasses + std::wstring(L"TypeLib\\") + libidText;
  if (DeleteTree(libKey + L"\\" + version) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  // The library key goes only when no subkey is left, so other registered versions keep it.
  st = SubkeyNames(HKEY_LOCAL_MACHINE, libKey, names);
  if (st == ERROR_SUCCESS && names.empty() && DeleteTree(libKey) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  return S_OK;
}

// Picks a version from the key names, reads its path and loads that file. On failure the output
// pointer stays null; on success the caller owns the reference.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  const std::wstring libKey = L"TypeLib\\" + GuidText(rguid);
  std::vector<std::wstring> versions;
  LSTATUS st = SubkeyNames(HKEY_CLASSES_ROOT, libKey, versions);
  if (st == ERROR_FILE_NOT_FOUND) return TYPE_E_LIBNOTREGISTERED;
  if (st != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  // The same major version, with the highest minor version at least the one asked for.
  const std::wstring* best = nullptr;
  unsigned bestMinor = 0;
  for (const std::wstring& v : versions) {
    unsigned major = 0, minor = 0;
    if (!ParseHexVersion(v, major, minor) || major != wVerMajor || minor < wVerMinor) continue;
    // With 1.2, 1.a and 2.0 registered, a request for 1.3 takes 1.a. The null test lets a first
    // match with minor version 0 through, which is not greater than the initial 0.
    if (!best || minor > bestMinor) {
      best = &v;
      bestMinor = minor;
    }
  }
  if (!best) return TYPE_E_LIBNOTREGISTERED;
  std::wstring path;
  // Uses the name as found, which may be spelled differently from what VersionText gives, such as
  // "1.A". The pointer refers into the vector, which must stay unchanged until here.
  const std::wstring versionKey = libKey + L"\\" + *best;
  st = ERROR_FILE_NOT_FOUND;
  // Tries the exact locale first, 0x409 as "409", then falls back to locale 0, where
  // RegisterTypeLib writes.
  if (lcid != 0) st = GetText(HKEY_CLASSES_ROOT, versionKey + L"\\" + Hex(lcid) + L"\\win32", nullptr, path);
  if (st != ERROR_SUCCESS) st = GetText(HKEY_CLASSES_ROOT, versionKey + L"\\0\\win32", nullptr, path);
  if (st != ERROR_SUCCESS || path.empty()) return TYPE_E_LIBNOTREGISTERED;

  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(path.c_str(), &lib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  // The file at the registered path may hold a different library, so its GUID is compared before
  // it is handed out. The version is not compared.
  bool same = SUCCEEDED(lib->GetLibAttr(&attr)) && attr->guid == rguid;
  if (attr) lib->ReleaseTLibAttr(attr);
  if (!same) {
    lib->Release();
    return TYPE_E_LIBNOTREGISTERED;
  }
  *pptlib = lib;
  return S_OK;
}
