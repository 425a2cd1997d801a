// Private to the registry: the in-memory hive model and its text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "OrvWinRegistry.h"

namespace orv::reg {

// Bounds on what a hive file or a caller may hold.
constexpr size_t kMaxKeyName = ORV_REG_MAX_KEY_NAME;
constexpr size_t kMaxValueName = ORV_REG_MAX_VALUE_NAME;
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxValueData = 64u << 20;
constexpr size_t kMaxHiveBytes = 256u << 20;

// Simple upper-case folding, the one rule for comparing key and value names.
wchar_t FoldChar(wchar_t c);
std::wstring Fold(std::wstring_view s);

struct Value {
  std::wstring name;    // as first set
  std::wstring folded;  // Fold(name)
  DWORD type = REG_NONE;
  std::string data;  // raw bytes, exactly as set
};

struct Node {
  std::wstring name;  // as first created
  std::wstring folded;
  uint64_t id = 0;
  // Change sequences: the hive generation of the last subkey creation/deletion and of the last
  // value set/deletion directly in this key.
  uint64_t subkeySeq = 0;
  uint64_t valueSeq = 0;
  // Derived by Finalize: the largest sequences in this key's subtree.
  uint64_t treeSubkeySeq = 0;
  uint64_t treeValueSeq = 0;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;  // sorted by folded name
  std::vector<Value> values;                    // insertion order
  // Derived by Finalize for keys with many values; cleared by any change to `values`.
  std::unordered_map<std::wstring, size_t> valueIndex;

  Node* FindChild(std::wstring_view folded) const;
  // Where a child of this folded name is or would go.
  size_t ChildPos(std::wstring_view folded) const;
  // Index of a value, or -1.
  ptrdiff_t FindValue(std::wstring_view folded) const;
};

// Identity of the file a hive copy was read from. The file is only ever replaced by rename, and the
// copy keeps the file open so its inode number cannot be reused: equal identity means equal content.
struct FileSig {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FileSig& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec &&
           ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
  }
};

struct HiveData {
  uint64_t generation = 0;
  uint64_t nextId = 2;  // the root is 1
  std::unique_ptr<Node> root;
  std::unordered_map<uint64_t, Node*> byId;  // derived by Finalize
  // 0, or the error every write gives: 1015 for a file that cannot be parsed, the errno's code for
  // one that cannot be read. Such a copy reads as an empty hive.
  DWORD loadError = 0;
  FileSig sig;
  int fd = -1;  // the file this copy was read from or written to

  HiveData();
  ~HiveData();
  HiveData(const HiveData&) = delete;
  HiveData& operator=(const HiveData&) = delete;

  // A deep copy of the tree and counters (not the file identity).
  std::unique_ptr<HiveData> Clone() const;
  // Rebuilds parents, the identity index, the subtree sequences and the value indexes.
  void Finalize();
  Node* Find(uint64_t id) const {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
  }
};

// The hive text form. Serialize writes the whole hive; Parse reads one (strictly: any flaw fails,
// with the line number and the reason in `error`).
std::string Serialize(const HiveData& d, size_t sizeHint = 0);  // hint: the size of the last file
bool Parse(std::string_view text, HiveData& out, std::string& error);

// Pieces of the text form, shared with the export of a subtree.
void AppendQuoted(std::string& out, std::wstring_view units);
void AppendKeyPath(std::string& out, std::wstring_view path);  // "[" path "]"
void AppendValueLine(std::string& out, const Value& v);
void AppendData(std::string& out, DWORD type, const BYTE* data, size_t size);  // after "name="

}  // namespace orv::reg
