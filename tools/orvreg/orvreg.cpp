// orvreg: lists, reads, sets, deletes and exports registry keys and values.
//
//   orvreg list <key> [-r]
//   orvreg get <key> [<name>]
//   orvreg set <key> <name|@> <type> <data>...
//   orvreg delete <key> [<name>]
//   orvreg export <key>
//
// Exit codes: 0 done, 1 not found, 2 usage, 3 any other failure. Messages go to stderr.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OrvUnicode.h"
#include "OrvWinError.h"
#include "OrvWinRegistry.h"

namespace {

constexpr int kDone = 0, kNotFound = 1, kUsage = 2, kOther = 3;

const char kUsageText[] =
    "usage:\n"
    "  orvreg list <key> [-r]                     subkeys (\"key<TAB>name\") and values; -r: the whole subtree\n"
    "  orvreg get <key> [<name>]                  one value (the default value without a name, or with @)\n"
    "  orvreg set <key> <name|@> <type> <data>... set a value, creating the key if needed\n"
    "  orvreg delete <key> [<name>]               delete a value, or the key with its subtree\n"
    "  orvreg export <key>                        the key's subtree in the hive text format\n"
    "keys: HKLM|HKEY_LOCAL_MACHINE, HKCU|HKEY_CURRENT_USER, HKCR|HKEY_CLASSES_ROOT, then \\-separated names\n"
    "types: sz, expand_sz, multi_sz (one item per argument), dword, qword (decimal or 0x hex), binary (hex)\n"
    "values print as \"type<TAB>name<TAB>data\"; control characters in names and texts print as \\t \\n \\r \\0 \\u{...}\n"
    "the registry folder is $ORV_REGISTRY_DIR (default $XDG_DATA_HOME/orv-platform/registry)\n";

void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void Err(const std::string& s) { std::fprintf(stderr, "orvreg: %s\n", s.c_str()); }

// Prints the reason first when there is one; main passes "" to show the usage text alone. It
// returns kUsage so that a command can end with one return statement.
int Usage(const std::string& why) {
  if (!why.empty()) Err(why);
  std::fputs(kUsageText, stderr);
  return kUsage;
}

std::string Reason(LONG rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_BAD_PATHNAME: return "bad key path";
    case ERROR_INVALID_PARAMETER: return "invalid name or data";
    case ERROR_REGISTRY_CORRUPT: return "the hive file is corrupt";
    case ERROR_KEY_DELETED: return "the key was deleted";
    case ERROR_DISK_FULL: return "disk full";
    default: return "failed";
  }
}

// Turns a registry error into a message and an exit code. Not found gives 1; a bad path, name or
// data gives 2, as a mistake in the arguments, though without the usage text; the rest, such as
// access denied, gives 3.
int Failure(const std::string& what, LONG rc) {
  Err(what + ": " + Reason(rc) + " (error " + std::to_string(rc) + ")");
  if (rc == ERROR_FILE_NOT_FOUND) return kNotFound;
  if (rc == ERROR_BAD_PATHNAME || rc == ERROR_INVALID_PARAMETER) return kUsage;
  return kOther;
}

// A key argument: its predefined root, the long root name and the path below it.
struct KeyArg {
  HKEY root = nullptr;
  std::wstring rootName;
  std::wstring path;  // below the root, "" for the root itself
  // A root alone gets no trailing backslash: path "" gives HKEY_LOCAL_MACHINE, path "A\B" gives
  // HKEY_LOCAL_MACHINE\A\B.
  std::wstring Full() const { return path.empty() ? rootName : rootName + L"\\" + path; }
};

// Splits a key argument at its first backslash, after dropping trailing ones: "hklm\Foo\" gives
// the root HKEY_LOCAL_MACHINE and the path "Foo". The root is matched ignoring the case of a-z,
// while the path keeps its spelling. On false, k is unchanged.
bool ParseKey(const std::string& text, KeyArg& k) {
  std::wstring w = orv::Utf8ToWide(text);
  while (!w.empty() && w.back() == L'\\') w.pop_back();
  const size_t sep = w.find(L'\\');
  // Without a backslash sep is npos, so the whole text is taken as the root.
  std::wstring root = w.substr(0, sep);
  for (wchar_t& c : root)
    if (c >= L'a' && c <= L'z') c = (wchar_t)(c - 0x20);
  static const struct {
    const wchar_t* shortName;
    const wchar_t* longName;
    HKEY key;
  } roots[] = {
      {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {L"HKU", L"HKEY_USERS", HKEY_USERS},
      {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  for (const auto& r : roots)
    if (root == r.shortName || root == r.longName) {
      k.root = r.key;
      k.rootName = r.longName;
      k.path = sep == std::wstring::npos ? std::wstring() : w.substr(sep + 1);
      return true;
    }
  return false;
}

// Shows text units on one line: control characters and units that are not code points escaped.
std::string Show(const wchar_t* units, size_t n) {
  std::wstring w;
  char buf[16];
  std::string out;
  // Plain units gather in w and are converted as one run. The run is flushed before each escape,
  // which keeps the order: for a, tab, b the output grows as "a", "\t", and "b" comes from the
  // final return.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = (uint32_t)units[i];
    const char* esc = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == 0 ? "\\0" : nullptr;
    if (esc || c < 0x20 || c == 0x7F || !orv::IsCodePoint(c)) {
      out += orv::WideToUtf8(w);
      w.clear();
      if (esc) {
        out += esc;
      } else {
        std::snprintf(buf, sizeof buf, "\\u{%" PRIX32 "}", c);
        out += buf;
      }
    } else {
      w.push_back((wchar_t)c);
    }
  }
  return out + orv::WideToUtf8(w);
}

// Two lowercase digits per byte, the high half first: the byte 10 prints as "0a".
std::string Hex(const BYTE* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// "type<TAB>name<TAB>data" for one value.
std::string ValueLine(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  const std::string shownName = name.empty() ? "@" : Show(name.data(), name.size());
  const size_t units = data.size() / sizeof(wchar_t);
  const auto* text = (const wchar_t*)data.data();
  std::string typeWord, shown;
  const bool stringType = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
  // Text must be whole units ending in a terminator. The test for units > 0 comes before
  // text[units - 1], which would otherwise read ahead of the buffer when the value has no data.
  if (stringType && units > 0 && data.size() % sizeof(wchar_t) == 0 && text[units - 1] == L'\0') {
    size_t n = units - 1;
    // A multi_sz ends with the last item's terminator and the list's own; both are cut. Items "a"
    // and "b" are stored as a,0,b,0,0: units is 5, n goes from 4 to 3, and the text shows as a\0b.
    if (type == REG_MULTI_SZ && n > 0 && text[n - 1] == L'\0') --n;
    typeWord = type == REG_SZ ? "sz" : type == REG_EXPAND_SZ ? "expand_sz" : "multi_sz";
    shown = Show(text, n);
  } else if (type == REG_DWORD && data.size() == 4) {
    uint32_t v;
    // Copied rather than read through a cast pointer, as the buffer holds plain bytes; the value
    // is taken in the machine's byte order.
    std::memcpy(&v, data.data(), 4);
    typeWord = "dword";
    shown = std::to_string(v);
  } else if (type == REG_QWORD && data.size() == 8) {
    uint64_t v;
    std::memcpy(&v, data.data(), 8);
    typeWord = "qword";
    shown = std::to_string(v);
  } else if (type == REG_BINARY) {
    typeWord = "binary";
    shown = Hex(data.data(), data.size());
  } else {
    typeWord = "hex(" + std::to_string(type) + ")";
    shown = Hex(data.data(), data.size());
  }
  return typeWord + "\t" + shownName + "\t" + shown + "\n";
}

// Owns an open key handle and closes it on every way out of a scope; a null handle is left alone.
// Pass it by reference, because a copy would close the same handle a second time.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Opens the key with just the access the caller asks for. A null subkey name stands for the root
// itself. The handle belongs to out, which closes it.
LONG OpenKey(const KeyArg& k, REGSAM sam, Key& out) {
  return RegOpenKeyExW(k.root, k.path.empty() ? nullptr : k.path.c_str(), 0, sam, &out.h);
}

// Appends a line per value. Each index is asked twice, first for the data size and then for the
// data. On an error out may already hold some lines, so callers print it only after success.
LONG ListValues(HKEY h, std::string& out) {
  std::vector<wchar_t> name(ORV_REG_MAX_VALUE_NAME + 1);
  std::vector<BYTE> data;
  for (DWORD i = 0;; ++i) {
    // cch goes in as the buffer's capacity and comes back as the name's length, so it has to be
    // set again before each call.
    DWORD cch = (DWORD)name.size(), type = 0, cb = 0;
    LONG rc = RegEnumValueW(h, i, name.data(), &cch, nullptr, &type, nullptr, &cb);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc) return rc;
    data.resize(cb);
    cch = (DWORD)name.size();
    rc = RegEnumValueW(h, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (rc == ERROR_MORE_DATA) {  // grew in between: look again
      // Cancels the loop's ++i so that the same index is read again. At index 0 the unsigned
      // counter wraps round and the increment brings it back to 0.
      --i;
      continue;
    }
    if (rc) return rc;
    // The value may have shrunk between the two calls; only the bytes actually read are kept.
    data.resize(cb);
    out += ValueLine(std::wstring(name.data(), cch), type, data);
  }
}

// Gathers every name before the caller opens a child, so the enumeration is over by the time
// ListTree descends.
LONG SubkeyNames(HKEY h, std::vector<std::wstring>& names) {
  wchar_t buf[ORV_REG_MAX_KEY_NAME + 1];
  for (DWORD i = 0;; ++i) {
    DWORD cch = ORV_REG_MAX_KEY_NAME + 1;
    const LONG rc = RegEnumKeyExW(h, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc) return rc;
    names.emplace_back(buf, cch);
  }
}

// Walks depth first: the key's path in brackets, its values, then each subkey in the same form.
// The first error other than a vanished subkey ends the whole walk and is handed up to CmdList.
LONG ListTree(HKEY h, const std::wstring& path, std::string& out, int depth) {
  out += "[" + Show(path.data(), path.size()) + "]\n";
  if (LONG rc = ListValues(h, out)) return rc;
  std::vector<std::wstring> names;
  if (LONG rc = SubkeyNames(h, names)) return rc;
  // Bounds the recursion and the handles held open, one per level. The starting key has depth 0,
  // so a key at depth 513 still lists its values, but its subkeys are not entered and the result
  // is success.
  if (depth > 512) return ERROR_SUCCESS;
  for (const auto& n : names) {
    // Closed at the end of each turn, so siblings are never open together.
    Key child;
    const LONG rc = RegOpenKeyExW(h, n.c_str(), 0, KEY_READ, &child.h);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc) return rc;
    if (LONG r2 = ListTree(child.h, path + L"\\" + n, out, depth + 1)) return r2;
  }
  return ERROR_SUCCESS;
}

// Accepts -r before or after the key. The output is collected first and written at the end, so a
// failure halfway leaves stdout empty.
int CmdList(const std::vector<std::string>& args) {
  bool recursive = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a == "-r") recursive = true;
    else rest.push_back(a);
  }
  if (rest.size() != 1) return Usage("list takes one key");
  KeyArg k;
  if (!ParseKey(rest[0], k)) return Usage("unknown root in \"" + rest[0] + "\"");
  Key key;
  if (LONG rc = OpenKey(k, KEY_READ, key)) return Failure(rest[0], rc);
  std::string out;
  if (recursive) {
    if (LONG rc = ListTree(key.h, k.Full(), out, 0)) return Failure(rest[0], rc);
  } else {
    std::vector<std::wstring> names;
    if (LONG rc = SubkeyNames(key.h, names)) return Failure(rest[0], rc);
    for (const auto& n : names) out += "key\t" + Show(n.data(), n.size()) + "\n";
    if (LONG rc = ListValues(key.h, out)) return Failure(rest[0], rc);
  }
  Out(out);
  return kDone;
}

// The default value has an empty name in the registry; "@" is its spelling on the command line and
// in ValueLine's output.
std::wstring ValueName(const std::string& arg) { return arg == "@" ? std::wstring() : orv::Utf8ToWide(arg); }

int CmdGet(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Usage("get takes a key and an optional value name");
  KeyArg k;
  if (!ParseKey(args[0], k)) return Usage("unknown root in \"" + args[0] + "\"");
  const std::wstring name = args.size() == 2 ? ValueName(args[1]) : std::wstring();
  Key key;
  if (LONG rc = OpenKey(k, KEY_QUERY_VALUE, key)) return Failure(args[0], rc);
  std::vector<BYTE> data;
  DWORD type = 0;
  // The first pass has no buffer and learns the size; the second reads. For a dword, pass one
  // returns cb = 4 and pass two fills four bytes. If the value grew in between, ERROR_MORE_DATA
  // brings the new size and another pass. An empty value ends on the first pass with cb = 0.
  while (true) {
    DWORD cb = (DWORD)data.size();
    const LONG rc = RegQueryValueExW(key.h, name.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &cb);
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && cb > 0)) {
      data.resize(cb);
      continue;
    }
    if (rc) return Failure(args[0] + "\\" + (args.size() == 2 ? args[1] : std::string("@")), rc);
    data.resize(cb);
    break;
  }
  Out(ValueLine(name, type, data));
  return kDone;
}

// Reads an unsigned number, decimal or with a 0x prefix, and accepts it up to max. Signs, spaces
// and empty text are refused. v may have been changed even when the result is false.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& v) {
  if (s.empty()) return false;
  // A bare "0x" is too short to count as hex; it is read as decimal and fails at the x.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const size_t start = hex ? 2 : 0;
  // 16 hex or 20 decimal digits are enough for any 64-bit value. Leading zeros count towards the
  // limit.
  if (start >= s.size() || s.size() - start > (hex ? 16u : 20u)) return false;
  v = 0;
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
    else return false;
    const uint64_t base = hex ? 16 : 10;
    // Tested before multiplying, since the product could wrap unnoticed. For 18446744073709551616,
    // v is 1844674407370955161 at the last digit 6, but (UINT64_MAX - 6) / 10 is
    // 1844674407370955160, so it is refused.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  return v <= max;
}

// Separators may stand anywhere, even within a byte: "0a:ff" and "0 a f f" both give the bytes 10
// and 255. Empty text gives no bytes, a valid empty value. out is touched only once all digits
// have passed.
bool ParseHexData(const std::string& s, std::vector<BYTE>& out) {
  std::string digits;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == ':') continue;
    if (!std::isxdigit((unsigned char)c)) return false;
    digits.push_back(c);
  }
  // An odd digit would leave half a byte, so the text is refused rather than padded.
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back((BYTE)std::stoul(digits.substr(i, 2), nullptr, 16));
  return true;
}

void AppendUnits(std::vector<BYTE>& out, const std::wstring& w) {
  const BYTE* p = (const BYTE*)w.c_str();
  out.insert(out.end(), p, p + (w.size() + 1) * sizeof(wchar_t));  // with the terminator
}

// Parses and encodes everything before touching the registry, so a bad type, number or hex text
// neither creates the key nor changes a value.
int CmdSet(const std::vector<std::string>& args) {
  if (args.size() < 4) return Usage("set takes a key, a value name, a type and data");
  KeyArg k;
  if (!ParseKey(args[0], k)) return Usage("unknown root in \"" + args[0] + "\"");
  const std::wstring name = ValueName(args[1]);
  const std::string& type = args[2];
  const std::vector<std::string> data(args.begin() + 3, args.end());
  std::vector<BYTE> bytes;
  DWORD regType;
  if (type == "sz" || type == "expand_sz") {
    if (data.size() != 1) return Usage("a " + type + " value takes one text");
    regType = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    AppendUnits(bytes, orv::Utf8ToWide(data[0]));
  } else if (type == "multi_sz") {
    regType = REG_MULTI_SZ;
    // An empty item would consist of a lone terminator, which marks the end of the list, so it is
    // left out.
    for (const auto& item : data)
      if (!item.empty()) AppendUnits(bytes, orv::Utf8ToWide(item));
    // Adds the terminator that closes the list: "a" and "b" become a,0,b,0,0. If all items were
    // empty, this one unit is the whole value.
    AppendUnits(bytes, std::wstring());
  } else if (type == "dword" || type == "qword") {
    const bool q = type == "qword";
    uint64_t v;
    if (data.size() != 1 || !ParseNumber(data[0], q ? UINT64_MAX : UINT32_MAX, v))
      return Usage("bad number for a " + type + " value");
    regType = q ? REG_QWORD : REG_DWORD;
    if (q) {
      bytes.resize(8);
      std::memcpy(bytes.data(), &v, 8);
    } else {
      // Loses nothing, because ParseNumber was given UINT32_MAX as the limit.
      const uint32_t d = (uint32_t)v;
      bytes.resize(4);
      std::memcpy(bytes.data(), &d, 4);
    }
  } else if (type == "binary") {
    if (data.size() != 1 || !ParseHexData(data[0], bytes)) return Usage("bad hex data for a binary value");
    regType = REG_BINARY;
  } else {
    return Usage("unknown type \"" + type + "\"");
  }
  Key key;
  if (LONG rc = RegCreateKeyExW(k.root, k.path.empty() ? nullptr : k.path.c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key.h, nullptr))
    return Failure(args[0], rc);
  if (LONG rc = RegSetValueExW(key.h, name.c_str(), 0, regType, bytes.data(), (DWORD)bytes.size()))
    return Failure(args[0] + "\\" + args[1], rc);
  return kDone;
}

// With a value name, works on the key itself; without one, opens the parent and removes the key
// and all below it by its last name.
int CmdDelete(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Usage("delete takes a key and an optional value name");
  KeyArg k;
  if (!ParseKey(args[0], k)) return Usage("unknown root in \"" + args[0] + "\"");
  if (args.size() == 2) {
    Key key;
    if (LONG rc = OpenKey(k, KEY_SET_VALUE, key)) return Failure(args[0], rc);
    if (LONG rc = RegDeleteValueW(key.h, ValueName(args[1]).c_str())) return Failure(args[0] + "\\" + args[1], rc);
    return kDone;
  }
  // A root has no parent to delete it from, so it is refused before the path is split.
  if (k.path.empty()) return Usage("a root key cannot be deleted");
  // "A\B\C" splits into the parent "A\B" and the leaf "C"; a single name "A" has the root as its
  // parent.
  const size_t sep = k.path.rfind(L'\\');
  KeyArg parent = k;
  parent.path = sep == std::wstring::npos ? std::wstring() : k.path.substr(0, sep);
  const std::wstring leaf = sep == std::wstring::npos ? k.path : k.path.substr(sep + 1);
  Key key;
  if (LONG rc = OpenKey(parent, KEY_READ | KEY_SET_VALUE, key)) return Failure(args[0], rc);
  if (LONG rc = RegDeleteTreeW(key.h, leaf.c_str())) return Failure(args[0], rc);
  return kDone;
}

int CmdExport(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("export takes one key");
  KeyArg k;
  if (!ParseKey(args[0], k)) return Usage("unknown root in \"" + args[0] + "\"");
  Key key;
  if (LONG rc = OpenKey(k, KEY_READ, key)) return Failure(args[0], rc);
  std::string out;
  // Passes the long root name even if the short one was typed, so HKLM\X goes in as
  // HKEY_LOCAL_MACHINE\X.
  if (LONG rc = OrvRegExportKey(key.h, k.Full(), out)) return Failure(args[0], rc);
  Out(out);
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  // Returning here also guarantees that argv + 2 below is no further than the end of the
  // arguments.
  if (argc < 2) return Usage("");
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  int code;
  if (cmd == "list") code = CmdList(args);
  else if (cmd == "get") code = CmdGet(args);
  else if (cmd == "set") code = CmdSet(args);
  else if (cmd == "delete") code = CmdDelete(args);
  else if (cmd == "export") code = CmdExport(args);
  else if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    // Help that was asked for is a result: it goes to stdout with exit code 0, unlike the usage
    // text after a mistake.
    std::fputs(kUsageText, stdout);
    return kDone;
  } else code = Usage("unknown command \"" + cmd + "\"");
  std::fflush(stdout);
  return code;
}
