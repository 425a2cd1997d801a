// Resources: each module's generated table (OrvGetResourceTable), searched by type, name and
// language.
#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "OrvWinModule.h"
#include "WinInternal.h"

namespace {

// Finds resources in tables compiled into modules and hands out pointers straight into those
// tables. FindResourceExW and LoadStringW both search through Find, which gets the module's table
// from TableOf and scans it entry by entry. An HRSRC is the address of the matching entry and an
// HGLOBAL is that entry's data, so both last only as long as the module stays loaded. LoadResource
// and SizeofResource take the HRSRC back through EntryOf, which works out the owning module from
// the address itself; their module argument is ignored.
constexpr uint32_t kMaxEntries = 1u << 20;
constexpr WORD kLangEnglishUS = 0x0409;

// The table of a module (NULL: the executable), or null with the error: 126 not a module, 1812
// a module without a table.
const OrvResourceTable* TableOf(HMODULE module, DWORD& error) {
  if (!module) module = GetModuleHandleW(nullptr);
  if (!module) {
    error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  // module is non-null by now, so a null result from GetModuleHandleW cannot match here by
  // accident.
  if (module == GetModuleHandleW(L"winhttp.dll")) {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
  }
  Dl_info info;
  // dladdr accepts an address anywhere inside a loaded object. Requiring the load base to equal
  // the handle turns away pointers into the middle of a module.
  if (dladdr((const void*)module, &info) == 0 || info.dli_fbase != (void*)module) {
    error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  // A handle of the module itself, so that its own definition is found before any dependency's.
  const bool isExe = module == GetModuleHandleW(nullptr);
  // RTLD_NOLOAD only yields a handle to something already loaded, so a lookup never brings a
  // module into the process.
  void* handle = isExe ? dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD)
                       : (info.dli_fname ? dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD) : nullptr);
  if (!handle) {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
  }
  void* symbol = dlsym(handle, "OrvGetResourceTable");
  dlclose(handle);  // the module stays loaded by whoever loaded it
  Dl_info owner;
  if (!symbol || dladdr(symbol, &owner) == 0 || owner.dli_fbase != (void*)module) {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;  // none, or a dependency's table
    return nullptr;
  }
  const OrvResourceTable* table = ((OrvGetResourceTableFn)symbol)();
  // The magic and version are checked before the other fields are relied on. An empty table may
  // have null entries, so code that uses them has to look at count first.
  if (!table || table->magic != ORV_RESOURCE_TABLE_MAGIC || table->version != ORV_RESOURCE_TABLE_VERSION ||
      table->count > kMaxEntries || (table->count > 0 && !table->entries)) {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
  }
  return table;
}

wchar_t FoldAZ(wchar_t c) { return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c; }

// Strings of unequal length differ at the shorter one's NUL, so neither is read past its end.
bool EqualsIgnoringAZ(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    if (FoldAZ(*a) != FoldAZ(*b)) return false;
    if (*a == 0) return true;
  }
}

// A type or name as the caller gave it: an id (MAKEINTRESOURCE or "#123") or a text.
struct Key {
  bool isId = false;
  WORD id = 0;
  // Borrowed from the caller, and set only when isId is false.
  const wchar_t* text = nullptr;
};

// "#123" becomes id 123, while "#", "#12a" and "#70000" stay texts because they are not a whole
// 16-bit number.
Key MakeKey(LPCWSTR value) {
  Key k;
  if (IS_INTRESOURCE(value)) {
    k.isId = true;
    k.id = (WORD)(ULONG_PTR)value;
    return k;
  }
  if (value[0] == L'#' && value[1] != 0) {
    uint32_t n = 0;
    const wchar_t* p = value + 1;
    // Stopping once n passes 0xFFFF keeps the multiplication from overflowing, however many digits
    // follow.
    for (; *p >= L'0' && *p <= L'9' && n <= 0xFFFF; ++p) n = n * 10 + (uint32_t)(*p - L'0');
    if (*p == 0 && n <= 0xFFFF) {
      k.isId = true;
      k.id = (WORD)n;
      return k;
    }
  }
  k.text = value;
  return k;
}

// Ids match only entries without a text, and texts only entries with one. Id 0 matches nothing,
// which also covers a null type or name pointer, since that counts as an integer resource.
bool Matches(const Key& k, const wchar_t* text, uint16_t id) {
  if (k.isId) return !text && k.id != 0 && id == k.id;
  return text && EqualsIgnoringAZ(text, k.text);
}

// 0 neutral, 1 English (US), 2 any other: the order in which a language-neutral search takes them.
int LanguageRank(uint16_t lang) { return lang == 0 ? 0 : (lang == kLangEnglishUS ? 1 : 2); }

bool SearchesAnyLanguage(WORD lang) { return lang == 0 || lang == 0x0400 || lang == 0x0800; }

const OrvResourceEntry* Find(HMODULE module, LPCWSTR type, LPCWSTR name, WORD lang, DWORD& error) {
  const OrvResourceTable* table = TableOf(module, error);
  if (!table) return nullptr;
  const Key typeKey = MakeKey(type);
  const Key nameKey = MakeKey(name);
  bool typeSeen = false, nameSeen = false;
  const OrvResourceEntry* best = nullptr;
  for (uint32_t i = 0; i < table->count; ++i) {
    const OrvResourceEntry& e = table->entries[i];
    if (!Matches(typeKey, e.typeName, e.typeId)) continue;
    typeSeen = true;
    if (!Matches(nameKey, e.name, e.nameId)) continue;
    nameSeen = true;
    if (SearchesAnyLanguage(lang)) {
      // The strict comparison keeps the earlier entry on a tie. With languages 0x0407, 0x0409 and
      // 0 in the table, best moves through all three and ends at the neutral one.
      if (!best || LanguageRank(e.language) < LanguageRank(best->language)) best = &e;
    } else if (e.language == lang) {
      // A specific language must match exactly; there is no fallback to neutral or English.
      return &e;
    }
  }
  if (best) return best;
  // The flags record how far the search got. The language error can only follow a search for one
  // specific language, since otherwise a matching name would have set best.
  error = !typeSeen ? ERROR_RESOURCE_TYPE_NOT_FOUND
                    : (!nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_LANG_NOT_FOUND);
  return nullptr;
}

// The entry behind an HRSRC, checked against its own module's table; null for anything else.
const OrvResourceEntry* EntryOf(HRSRC resource) {
  if (!resource) return nullptr;
  Dl_info info;
  if (dladdr((const void*)resource, &info) == 0 || !info.dli_fbase) return nullptr;
  DWORD error = 0;
  const OrvResourceTable* table = TableOf((HMODULE)info.dli_fbase, error);
  if (!table || table->count == 0) return nullptr;
  const uintptr_t first = (uintptr_t)table->entries;
  const uintptr_t p = (uintptr_t)resource;
  // The lower bound is tested first because the unsigned subtraction would wrap. The remainder
  // test then rejects addresses inside an entry, and the quotient is the index to hold against
  // count.
  if (p < first || (p - first) % sizeof(OrvResourceEntry) != 0 || (p - first) / sizeof(OrvResourceEntry) >= table->count)
    return nullptr;
  return (const OrvResourceEntry*)resource;
}

}  // namespace

ORV_EXTERN_C HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
  DWORD error = 0;
  const OrvResourceEntry* e = Find(hModule, lpType, lpName, wLanguage, error);
  return e ? (HRSRC)(void*)e : orv::Fail(error, (HRSRC) nullptr);
}

// Name and type come in the opposite order from FindResourceExW, so they are swapped here.
ORV_EXTERN_C HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  return FindResourceExW(hModule, lpType, lpName, 0);
}

ORV_EXTERN_C HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
  const OrvResourceEntry* e = EntryOf(hResInfo);
  return e ? (HGLOBAL)e->data : orv::Fail(ERROR_INVALID_HANDLE, (HGLOBAL) nullptr);
}

ORV_EXTERN_C LPVOID LockResource(HGLOBAL hResData) { return hResData; }

ORV_EXTERN_C DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
  const OrvResourceEntry* e = EntryOf(hResInfo);
  return e ? e->size : orv::Fail(ERROR_INVALID_HANDLE, 0u);
}

// The data belongs to the module and there is nothing to release; zero is this call's success
// value in Win32.
ORV_EXTERN_C BOOL FreeResource(HGLOBAL) { return FALSE; }

ORV_EXTERN_C int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) return orv::Fail(ERROR_INVALID_PARAMETER, 0);
  // Emptied first, so that a failed lookup leaves a terminated string behind.
  if (cchBufferMax > 0) lpBuffer[0] = 0;
  if (uID > 0xFFFF) return orv::Fail(ERROR_RESOURCE_NAME_NOT_FOUND, 0);
  DWORD error = 0;
  const OrvResourceEntry* e = Find(hInstance, RT_STRING, MAKEINTRESOURCEW(uID), 0, error);
  if (!e) return orv::Fail(error, 0);
  const wchar_t* text = (const wchar_t*)e->data;
  const size_t length = e->size / sizeof(wchar_t);
  // With a size of 0, lpBuffer is really the address of a pointer, which receives the text inside
  // the table. The caller must go by the returned length rather than expect a terminator.
  if (cchBufferMax == 0) {
    *(const wchar_t**)(void*)lpBuffer = text;
    return (int)length;
  }
  // One unit is kept for the NUL: a text of 10 units with a buffer of 5 is cut to 4, and 4 is
  // returned.
  const size_t n = std::min(length, (size_t)cchBufferMax - 1);
  std::wmemcpy(lpBuffer, text, n);
  lpBuffer[n] = 0;
  return (int)n;
}
