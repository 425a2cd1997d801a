// The data store's inner parts: errors, SQLite connections, the schema model, the per-store shared
// state (caches, the event bus and the watcher of other processes' changes), conditions and the
// record conversions. Everything here throws DsError; the COM classes turn it into an HRESULT
// with error information.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "OrvAtl.h"
#include "OrvDataStore.h"
#include "OrvEvents.h"
#include "OrvItems.h"

namespace orvds {

// ---------------------------------------------------------------- errors
struct DsError {
  HRESULT hr;
  std::wstring text;
};
[[noreturn]] void Throw(HRESULT hr, std::wstring text);
// A failed SQLite call: busy -> ORV_E_DATASTORE_BUSY, corrupt -> ORV_E_DATASTORE_CORRUPT, ...
[[noreturn]] void ThrowSql(int rc, sqlite3* db, const wchar_t* what);

std::string ToUtf8(const wchar_t* s, size_t n);
inline std::string ToUtf8(const std::wstring& s) { return ToUtf8(s.data(), s.size()); }
std::wstring FromUtf8(const char* s, size_t n);
inline std::wstring FromUtf8(const std::string& s) { return FromUtf8(s.data(), s.size()); }
std::wstring BstrText(BSTR b);
// A-Z folded, as SQLite's NOCASE does.
std::wstring FoldCase(const std::wstring& s);

// ---------------------------------------------------------------- settings and test switches
int BusyTimeoutMs();
void SetBusyTimeoutMs(int ms);
// The failure injected for `op` on a store whose folder path contains the filter, or S_OK.
HRESULT InjectedFailure(const char* op, const std::string& folder);
void SpyRecord(const std::string& folder, const std::wstring& select, const std::wstring& condition);

// ---------------------------------------------------------------- schema
enum class PType { Guid, String, Int, Date, Bool, Blob };
bool ParsePType(const std::wstring& text, PType& out);
const wchar_t* PTypeName(PType t);

struct PropDef {
  std::wstring name;
  std::wstring ns;
  PType type = PType::String;
  bool canBeNull = true;
  bool hasDefault = false;
  std::wstring defval;
  bool indexed = false;  // in the value index: guid properties and those a schema <index> names
};

struct TypeDef {
  std::wstring name;
  std::wstring base;  // empty: none
  bool root = false;
  std::vector<PropDef> props;  // own properties, in schema order
};

class Schema {
 public:
  std::map<std::wstring, TypeDef> types;  // by folded name
  std::wstring root;                      // the root type's name, or empty
  int64_t version = 0;

  const TypeDef* Find(const std::wstring& name) const;
  // The property `name` of `type` or of one of its bases (nearest first).
  const PropDef* FindProp(const TypeDef& type, const std::wstring& name) const;
  // Every property of the type's chain, the type's own first; a name appears once.
  std::vector<const PropDef*> AllProps(const TypeDef& type) const;
  // `type` is `base` or derives from it (names ignoring case).
  bool Derives(const std::wstring& type, const std::wstring& base) const;
  std::vector<std::wstring> SelfAndSubtypes(const TypeDef& type) const;
};

// The tables of a new store and the built-in types.
extern const char* const kCreateTablesSql;
extern const char* const kFormatMarker;
std::vector<TypeDef> BuiltInTypes();
// Parses a schema text (throws E_INVALIDARG with the parser's message, line and column).
struct ParsedSchema {
  std::vector<TypeDef> types;
  std::vector<std::pair<std::wstring, std::wstring>> indexes;  // (type or empty, property)
};
ParsedSchema ParseSchemaXml(const std::wstring& xml);

// ---------------------------------------------------------------- connections
class Store;
class ItemFactory;

class Conn {
 public:
  Conn(sqlite3* db, std::shared_ptr<Store> store);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3_stmt* Prepare(const char* sql);
  void Exec(const char* sql);

  sqlite3* db;
  std::shared_ptr<Store> store;
  bool explicitTxn = false;
  // Other processes watching the event log, counted once per write transaction (-1: not yet).
  int foreignWatchers = -1;
  struct Event {
    int kind;
    CComPtr<IDispatch> item;
  };
  std::vector<Event> events;
  // Property keys made inside the open transaction: known to the shared cache only once committed.
  std::vector<std::pair<int64_t, std::pair<std::wstring, std::wstring>>> pendingKeys;

 private:
  std::unordered_map<std::string, sqlite3_stmt*> m_cache;
};

// A prepared statement of a connection's cache, reset and cleared when the scope ends.
class Stmt {
 public:
  Stmt(Conn& c, const char* sql) : m_conn(c), m_s(c.Prepare(sql)) {}
  Stmt(Conn& c, const std::string& sql) : Stmt(c, sql.c_str()) {}
  ~Stmt() {
    sqlite3_reset(m_s);
    sqlite3_clear_bindings(m_s);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v) { return Check(sqlite3_bind_int64(m_s, i, v)); }
  Stmt& Bind(int i, double v) { return Check(sqlite3_bind_double(m_s, i, v)); }
  Stmt& Bind(int i, const std::string& v) {
    return Check(sqlite3_bind_text(m_s, i, v.data(), (int)v.size(), SQLITE_TRANSIENT));
  }
  Stmt& BindBlob(int i, const void* p, size_t n) {
    return Check(sqlite3_bind_blob64(m_s, i, p ? p : "", n, SQLITE_TRANSIENT));
  }
  Stmt& BindNull(int i) { return Check(sqlite3_bind_null(m_s, i)); }
  // true while there is a row; throws on failure.
  bool Step();
  // Runs to the end (for writes); throws on failure.
  void Run() {
    while (Step()) {
    }
  }
  int StepRc();  // SQLITE_ROW, SQLITE_DONE or an error, without throwing

  int64_t Int(int col) const { return sqlite3_column_int64(m_s, col); }
  double Real(int col) const { return sqlite3_column_double(m_s, col); }
  int Type(int col) const { return sqlite3_column_type(m_s, col); }
  std::string Text(int col) const {
    const unsigned char* t = sqlite3_column_text(m_s, col);
    return t ? std::string((const char*)t, (size_t)sqlite3_column_bytes(m_s, col)) : std::string();
  }
  std::wstring WText(int col) const {
    const unsigned char* t = sqlite3_column_text(m_s, col);
    return t ? FromUtf8((const char*)t, (size_t)sqlite3_column_bytes(m_s, col)) : std::wstring();
  }
  const void* Blob(int col) const { return sqlite3_column_blob(m_s, col); }
  int Bytes(int col) const { return sqlite3_column_bytes(m_s, col); }
  sqlite3_stmt* Raw() const { return m_s; }

 private:
  Stmt& Check(int rc);
  Conn& m_conn;
  sqlite3_stmt* m_s;
};

// Opens a connection with the store's settings (WAL, busy time-out, foreign keys, NORMAL sync).
sqlite3* OpenDatabase(const std::string& dbPath, bool create);
// Connections alive in the process (a test aid).
LONG LiveConnections();

// ---------------------------------------------------------------- the shared state of one store
// One per database file (canonical folder and inode) in the process: the schema and property-key
// caches, the subscribers of change events and the watcher of other processes' changes.
class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(std::string folder, std::string dbPath, dev_t dev, ino_t ino);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The live store of that folder when it is the same file, else a new one that replaces it.
  static std::shared_ptr<Store> Acquire(const std::string& folder, const std::string& dbPath, dev_t dev, ino_t ino);
  // A connection of this store for one thread (checks that the file is still the one opened).
  std::unique_ptr<Conn> Connect();

  const std::string folder;
  const std::string dbPath;
  const dev_t dev;
  const ino_t ino;

  // ---- schema
  std::shared_ptr<const Schema> GetSchema();
  // Reads the schema tables again (after an import, or when a name is not known).
  std::shared_ptr<const Schema> ReloadSchema(Conn& c);

  // ---- property keys (name, namespace) <-> id
  struct Key {
    std::wstring name;
    std::wstring ns;
    _bstr_t bname;
    _bstr_t bns;
  };
  // The id of (name, ns), made inside the connection's write transaction when missing.
  int64_t KeyId(Conn& c, const std::wstring& name, const std::wstring& ns, bool create);
  std::shared_ptr<const Key> KeyById(Conn& c, int64_t id);
  void CommitKeys(Conn& c);

  // ---- change events
  // Publishes the connection's buffered events (under the publishing lock, right after COMMIT
  // ran inside it) to every subscriber; `commit` runs the COMMIT.
  template <class F>
  void CommitAndPublish(Conn& c, F&& commit) {
    std::lock_guard<std::mutex> lock(m_publish);
    commit();
    PublishLocked(c.events);
  }
  void Publish(const std::vector<Conn::Event>& events);  // takes the lock
  // Sends any value as an event to every subscriber (a test aid).
  void PublishValue(const VARIANT& event);
  // The live stores of a folder (every store when it is empty).
  static std::vector<std::shared_ptr<Store>> Live(const std::string& folder);
  bool HasSubscribers() const { return m_subscriberCount.load(std::memory_order_acquire) > 0; }
  void Subscribe(const void* owner, IOrvEventDispatcher* dispatcher);
  void Unsubscribe(const void* owner);
  // The process's own origin text in the event log.
  static const std::string& Origin();

 private:
  void PublishLocked(const std::vector<Conn::Event>& events);
  void UpdateWatcher();
  void StartWatcher();  // under m_watchControl
  void StopWatcher();   // under m_watchControl
  void DeliverForeignRows(Conn& c, const ItemFactory& items, int64_t& lastSeq);

  std::mutex m_mutex;  // leaf: schema, keys, subscribers
  std::shared_ptr<const Schema> m_schema;
  std::map<std::pair<std::wstring, std::wstring>, int64_t> m_keyIds;
  std::unordered_map<int64_t, std::shared_ptr<const Key>> m_keys;

  std::mutex m_publish;  // the commit order of events
  struct Subscriber {
    const void* owner;
    CComPtr<IOrvEventDispatcher> dispatcher;
  };
  std::vector<Subscriber> m_subscribers;
  std::atomic<int> m_subscriberCount{0};

  // the watcher of the event log
  std::mutex m_watchControl;  // starting and stopping it
  std::thread m_watcher;
  int m_wakeFd = -1;
  bool m_stopWatcher = false;
};

// ---------------------------------------------------------------- records
// A value as it is stored: its SQLite storage class and the VARIANT type it came with.
struct Stored {
  enum Kind { Null, Int, Real, Text, Blob } kind = Null;
  int64_t i = 0;
  double d = 0;
  std::string s;  // text (UTF-8) or blob bytes
  VARTYPE vt = VT_EMPTY;
};
// Converts a caller's value for storage: to the schema type when `def` is given (E_INVALIDARG
// when it does not convert), else by its own VARIANT type.
Stored ToStored(const VARIANT& value, const PropDef* def, const std::wstring& propName);
// A default value's text converted to its property's type.
Stored DefaultValue(const PropDef& def);

struct RecordRow {
  int64_t id = 0;
  std::wstring guid;
  std::wstring type;
};
// The record with that GUID (ignoring case), or false.
bool FindRecord(Conn& c, const std::wstring& guid, RecordRow& out);

// Makes items and enumerations of the item library (class objects asked for once).
class ItemFactory {
 public:
  HRESULT Init();
  IOrvItemPtr NewItem() const;
  IOrvEnumPtr NewEnum() const;

 private:
  CComPtr<IClassFactory> m_item;
  CComPtr<IClassFactory> m_enum;
};

// A new item holding the record: every property, or only those of `keys` (then with the GUID
// property too when `withGuidProp`), the record's GUID and schema type.
IOrvItemPtr ReadRecord(Conn& c, const ItemFactory& items, const RecordRow& row, const std::vector<int64_t>* keys,
                       bool withGuidProp);
// The same for many records, in their order.
std::vector<IOrvItemPtr> ReadRecords(Conn& c, const ItemFactory& items, const std::vector<RecordRow>& records,
                                     const std::vector<int64_t>* keys,
                                     const std::function<bool(const RecordRow&)>& withGuidProp);
// Whether whole records of the type carry the record GUID as the "GUID" property: when the type's
// chain declares it in ORV_NS_METADATA.
bool DeclaresGuidProperty(const Schema& schema, const std::wstring& type);
// A change event: an item holding DataStoreEventType (VT_INT) and Item (VT_DISPATCH).
CComPtr<IDispatch> MakeEvent(const ItemFactory& items, int kind, IOrvItem* record);

// ---------------------------------------------------------------- queries
struct Bound {
  enum Kind { Int, Real, Text } kind = Text;
  int64_t i = 0;
  double d = 0;
  std::string s;
};
struct CompiledQuery {
  const TypeDef* type = nullptr;
  bool whole = true;
  std::vector<int64_t> keys;  // selected properties (not the GUID)
  bool withGuid = false;
  std::string sql;  // SELECT r.id, r.guid, r.type FROM record r WHERE ... ORDER BY r.id
  std::vector<Bound> binds;
};
// Parses the select and the condition against the schema; E_INVALIDARG with the position for
// anything outside the grammar. `keyId` gives the id of a property key (-1 when no record has it).
CompiledQuery CompileQuery(const Schema& schema, const std::wstring& select, const std::wstring* condition,
                           const std::function<int64_t(const std::wstring&, const std::wstring&)>& keyId);
// Validates a guid literal: hexadecimal digits, single hyphens and an optional pair of braces.
bool IsGuidLiteral(const std::wstring& s);

}  // namespace orvds
