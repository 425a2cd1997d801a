// OrvDataStore: opening a store folder, the per-thread connections and transactions, writing and
// querying records, schemas, and the connection point whose sinks get the change events.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "DataStoreInternal.h"
#include "OrvErrnoMap.h"
#include "OrvFormat.h"
#include "OrvNamespaces.h"
#include "OrvPlatformSettings.h"
#include "OrvWinFile.h"

namespace orvds {

namespace {

// Keeps typed records in an SQLite database behind COM objects: items are stored, queried back and
// announced to event sinks. Open prepares folder and database and adopts a connection for the
// calling thread; other threads get theirs from ConnTable on first use, and a transaction belongs
// to its thread's connection. Changes go through RunWrite, which applies a whole call or nothing,
// while events wait on the connection until the commit publishes them. The transaction and schema
// objects forward to the data store. Data calls need a successful Open first, but sinks may be
// advised before or after it.
constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;

// ---------------------------------------------------------------- per-thread connections
class ConnTable;

// Closes, when a thread ends, the connections it opened on every store object still alive.
struct ThreadConnections {
  std::vector<std::weak_ptr<ConnTable>> tables;
  ~ThreadConnections();
  // Adds a table once and drops expired entries on the way, so a long-lived thread does not
  // collect dead tables. Two weak pointers of which neither orders before the other share one
  // control block, which makes them the same table.
  void Add(const std::weak_ptr<ConnTable>& table) {
    for (auto it = tables.begin(); it != tables.end();) {
      if (it->expired()) {
        it = tables.erase(it);
        continue;
      }
      if (!it->owner_before(table) && !table.owner_before(*it)) return;
      ++it;
    }
    tables.push_back(table);
  }
};
// The calling thread's list, kept under a pthread key: its destructor runs when the thread ends.
ThreadConnections& ThisThreadConnections() {
  // The key is made once, on first use. Its destructor is called at thread end for threads whose
  // value is not null, which are those that came through here.
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* p) { delete static_cast<ThreadConnections*>(p); });
    return k;
  }();
  auto* mine = static_cast<ThreadConnections*>(pthread_getspecific(key));
  if (!mine) {
    mine = new ThreadConnections;
    pthread_setspecific(key, mine);
  }
  return *mine;
}

// Maps thread ids to connections for one opened store object. It is held by shared_ptr because the
// per-thread lists refer to it weakly: a thread that ends late finds the table gone and skips it.
// The mutex guards the map, not the use of a connection, which is left to the thread that owns it.
class ConnTable : public std::enable_shared_from_this<ConnTable> {
 public:
  explicit ConnTable(std::shared_ptr<Store> store) : m_store(std::move(store)) {}

  // Takes the connection Open made as the calling thread's.
  void Adopt(std::unique_ptr<Conn> conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_conns[std::this_thread::get_id()] = std::move(conn);
    ThisThreadConnections().Add(weak_from_this());
  }

  // Returns the calling thread's connection and opens one if there is none. The lock is dropped
  // while connecting, so a slow open does not hold up other threads. The reference stays valid
  // when the map grows, because the map holds pointers; it ends when the thread ends or CloseAll
  // runs.
  Conn& ForThisThread() {
    const std::thread::id id = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_conns.find(id);
      if (it != m_conns.end()) return *it->second;
    }
    std::unique_ptr<Conn> conn = m_store->Connect();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<Conn>& slot = m_conns[id];
    if (!slot) slot = std::move(conn);
    ThisThreadConnections().Add(weak_from_this());
    return *slot;
  }

  void CloseThread(std::thread::id id) {
    // Declared outside the locked block, so the connection is closed after the mutex is free
    // again.
    std::unique_ptr<Conn> gone;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_conns.find(id);
      if (it == m_conns.end()) return;
      gone = std::move(it->second);
      m_conns.erase(it);
    }
  }

  void CloseAll() {
    // Declared before the lock and therefore destroyed after it: the connections close once the
    // mutex has been released.
    std::unordered_map<std::thread::id, std::unique_ptr<Conn>> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    gone.swap(m_conns);
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conns.size();
  }

 private:
  std::shared_ptr<Store> m_store;
  std::mutex m_mutex;  // leaf
  std::unordered_map<std::thread::id, std::unique_ptr<Conn>> m_conns;
};

// Runs on the ending thread, so its own id finds the right entries. The entries must go, because
// the system may give the same id to a later thread, which would then inherit this one's
// connection and open transaction. Locking the weak pointer keeps a table alive for the length of
// the call.
ThreadConnections::~ThreadConnections() {
  const std::thread::id id = std::this_thread::get_id();
  for (auto& weak : tables)
    if (std::shared_ptr<ConnTable> table = weak.lock()) table->CloseThread(id);
}

// ---------------------------------------------------------------- small helpers

[[noreturn]] void ThrowErrno(int err, const std::string& path, const wchar_t* what) {
  const DWORD code = orv::Win32ErrorFromErrnoForPath(err, path);
  // An errno without a Windows counterpart still has to give a failing HRESULT, hence
  // ERROR_GEN_FAILURE in place of 0.
  Throw(HRESULT_FROM_WIN32(code ? code : ERROR_GEN_FAILURE),
        OrvFormatW(L"%s %S: error %u.", what, path.c_str(), (unsigned)code));
}

// Creates the folder and its missing parents from the top down. For "/a/b" the prefixes are "",
// which is skipped, then "/a" and "/a/b".
void MakeDirs(const std::string& path) {
  std::string partial;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t next = path.find('/', i);
    const size_t end = next == std::string::npos ? path.size() : next;
    partial = path.substr(0, end);
    // EEXIST is accepted at every level, which also covers another process making the same folder
    // at this moment. Whether the final path really is a folder is checked by Open.
    if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS)
        Throw(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
              OrvFormatW(L"The store folder %S cannot be created.", path.c_str()));
      ThrowErrno(err, partial, L"The store folder cannot be created:");
    }
    if (next == std::string::npos) break;
    i = next + 1;
  }
}

// Accepts the integer types of VARIANT and nothing else: no text, floating or Boolean value is
// converted. Wider values are cast down to LONG.
bool IntegerOf(const VARIANT& v, LONG& out) {
  switch (v.vt) {
    case VT_I1: out = v.cVal; return true;
    case VT_UI1: out = v.bVal; return true;
    case VT_I2: out = v.iVal; return true;
    case VT_UI2: out = v.uiVal; return true;
    case VT_I4: out = v.lVal; return true;
    case VT_UI4: out = (LONG)v.ulVal; return true;
    case VT_INT: out = v.intVal; return true;
    case VT_UINT: out = (LONG)v.uintVal; return true;
    case VT_I8: out = (LONG)v.llVal; return true;
    case VT_UI8: out = (LONG)v.ullVal; return true;
    default: return false;
  }
}

// VT_ERROR counts as omitted because COM passes a left-out optional argument as a VT_ERROR
// variant.
bool IsOmitted(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_ERROR || v.vt == VT_NULL; }

// Callers may pass variants by reference; VariantCopyInd follows the reference and makes an own
// copy. The false argument lets _variant_t take that copy over without duplicating it, so it is
// cleared exactly once.
_variant_t Deref(const VARIANT& v) {
  VARIANT out;
  VariantInit(&out);
  if (FAILED(VariantCopyInd(&out, &v))) Throw(E_INVALIDARG, L"An argument cannot be read.");
  return _variant_t(out, false);
}

struct GivenProp {
  std::wstring name;
  std::wstring ns;
  _variant_t value;
};

// Copies the item's properties out through its enumerator, 16 at a time. Afterwards the result no
// longer depends on the item, and any read failure ends in an exception, not in a shortened list.
std::vector<GivenProp> PropsOf(IOrvItem* item) {
  std::vector<GivenProp> out;
  IOrvProperties* propsRaw = nullptr;
  HRESULT hr = item->raw_GetProperties(&propsRaw);
  if (FAILED(hr) || !propsRaw) Throw(FAILED(hr) ? hr : E_UNEXPECTED, L"The item's properties cannot be read.");
  IOrvPropertiesPtr props(propsRaw, false);
  IUnknown* unk = nullptr;
  hr = props->raw__NewEnum(&unk);
  if (FAILED(hr) || !unk) Throw(FAILED(hr) ? hr : E_UNEXPECTED, L"The item's properties cannot be read.");
  IUnknownPtr holder(unk, false);
  IEnumVARIANT* en = nullptr;
  if (FAILED(unk->QueryInterface(__uuidof(IEnumVARIANT), (void**)&en)) || !en)
    Throw(E_UNEXPECTED, L"The item's properties cannot be read.");
  IUnknownPtr enHolder(en, false);
  VARIANT batch[16];
  for (;;) {
    ULONG fetched = 0;
    for (VARIANT& v : batch) VariantInit(&v);
    hr = en->Next(16, batch, &fetched);
    if (FAILED(hr)) Throw(hr, L"The item's properties cannot be read.");
    for (ULONG i = 0; i < fetched; ++i) {
      // Takes over the fetched reference, so it is released on the `continue` paths as well.
      // Elements that are not properties are skipped.
      _variant_t v(batch[i], false);
      if ((v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) || !v.punkVal) continue;
      IOrvProperty* p = nullptr;
      if (FAILED(v.punkVal->QueryInterface(__uuidof(IOrvProperty), (void**)&p)) || !p) continue;
      IOrvPropertyPtr prop(p, false);
      BSTR name = nullptr;
      BSTR ns = nullptr;
      VARIANT value;
      VariantInit(&value);
      if (FAILED(prop->raw_GetName(&name)) || FAILED(prop->raw_GetNamespace(&ns)) ||
          FAILED(prop->raw_GetValue(&value))) {
        // The calls may have failed at any of the three steps, so whatever was filled in is freed;
        // SysFreeString accepts null.
        SysFreeString(name);
        SysFreeString(ns);
        VariantClear(&value);
        Throw(E_UNEXPECTED, L"A property of the item cannot be read.");
      }
      out.push_back(GivenProp{BstrText(name), BstrText(ns), _variant_t(value, false)});
      SysFreeString(name);
      SysFreeString(ns);
    }
    // A short batch or S_FALSE marks the end of the enumeration. With 20 properties the rounds
    // fetch 16 and 4, and the second one ends the loop.
    if (hr != S_OK || fetched < 16) break;
  }
  return out;
}

std::wstring ItemGuid(IOrvItem* item) {
  BSTR g = nullptr;
  const HRESULT hr = item->raw_GetGUID(&g);
  // The text is copied and the BSTR freed before the result is tested, so a failing call leaks
  // nothing.
  std::wstring out = BstrText(g);
  SysFreeString(g);
  if (FAILED(hr)) Throw(hr, L"The item's GUID cannot be read.");
  return out;
}

std::wstring ItemType(IOrvItem* item) {
  BSTR t = nullptr;
  const HRESULT hr = item->raw_GetSchemaType(&t);
  std::wstring out = BstrText(t);
  SysFreeString(t);
  if (FAILED(hr)) Throw(hr, L"The item's schema type cannot be read.");
  return out;
}

// The items of an item or of an enumeration of items.
std::vector<IOrvItemPtr> ItemsOf(IDispatch* p) {
  if (!p) Throw(E_POINTER, L"The item is null.");
  std::vector<IOrvItemPtr> out;
  IOrvItem* item = nullptr;
  // A single item is tried first and becomes a list of one, so the callers treat one item and many
  // alike.
  if (SUCCEEDED(p->QueryInterface(__uuidof(IOrvItem), (void**)&item)) && item) {
    out.emplace_back(item, false);
    return out;
  }
  IOrvEnum* enRaw = nullptr;
  if (FAILED(p->QueryInterface(__uuidof(IOrvEnum), (void**)&enRaw)) || !enRaw)
    Throw(E_INVALIDARG, L"The object is neither an item nor an enumeration of items.");
  IOrvEnumPtr en(enRaw, false);
  LONG count = 0;
  HRESULT hr = en->raw_GetCount(&count);
  if (FAILED(hr)) Throw(hr, L"The enumeration cannot be read.");
  for (LONG i = 0; i < count; ++i) {
    VARIANT index;
    index.vt = VT_I4;
    index.lVal = i;
    VARIANT element;
    VariantInit(&element);
    hr = en->raw_Item(index, &element);
    // The holder takes the element before the result is checked, so it is cleared on the error
    // path too.
    _variant_t holder(element, false);
    if (FAILED(hr)) Throw(hr, L"The enumeration cannot be read.");
    IOrvItem* e = nullptr;
    const VARIANT& got = holder;
    if ((got.vt != VT_DISPATCH && got.vt != VT_UNKNOWN) || !got.punkVal ||
        FAILED(got.punkVal->QueryInterface(__uuidof(IOrvItem), (void**)&e)) || !e)
      Throw(E_INVALIDARG, OrvFormatW(L"Element %d of the enumeration is not an item.", (int)i));
    out.emplace_back(e, false);
  }
  return out;
}

std::wstring NewGuidText() {
  GUID g{};
  CoCreateGuid(&g);
  // The text form with braces has 38 characters and a terminator, which fits in 40.
  wchar_t text[40];
  StringFromGUID2(g, text, 40);
  return text;
}

void BindStored(Stmt& s, int index, const Stored& v) {
  switch (v.kind) {
    case Stored::Null: s.BindNull(index); break;
    case Stored::Int: s.Bind(index, v.i); break;
    case Stored::Real: s.Bind(index, v.d); break;
    case Stored::Text: s.Bind(index, v.s); break;
    case Stored::Blob: s.BindBlob(index, v.s.data(), v.s.size()); break;
  }
}

// Writes one property row; a blob goes to `blob` and the row keeps its id.
void WriteProp(Conn& c, int64_t record, int64_t key, int64_t ord, const Stored& v, bool upsert, bool indexed) {
  Stored value = v;
  // The blob row is inserted first because the property row needs its id. `vt` keeps the type of
  // the original value while `value` becomes an integer: a property row whose vt is the byte array
  // type therefore holds an id into `blob`, and whoever deletes or replaces the row has to delete
  // that blob as well.
  if (v.kind == Stored::Blob) {
    Stmt b(c, "INSERT INTO blob(data) VALUES (?1)");
    b.BindBlob(1, v.s.data(), v.s.size()).Run();
    value.kind = Stored::Int;
    value.i = sqlite3_last_insert_rowid(c.db);
  }
  // On a conflict the upsert leaves `ord` out of the update, so a changed property keeps its place
  // among the record's properties.
  Stmt s(c, upsert ? "INSERT INTO prop(record, key, ord, vt, value, ix) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                     "ON CONFLICT(record, key) DO UPDATE SET vt = excluded.vt, value = excluded.value, ix = excluded.ix"
                   : "INSERT INTO prop(record, key, ord, vt, value, ix) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.Bind(1, record).Bind(2, key).Bind(3, ord).Bind(4, (int64_t)v.vt);
  BindStored(s, 5, value);
  // `ix` is 1 for a non-null value of an indexed property and NULL otherwise.
  if (indexed && value.kind != Stored::Null)
    s.Bind(6, (int64_t)1);
  else
    s.BindNull(6);
  s.Run();
}

// Other processes with sinks on this store; watchers of processes that are gone are dropped.
bool ForeignWatchers(Conn& c) {
  // A negative value means "not counted yet". The count is reset when a write transaction begins
  // and then holds for all changes in it, so a large write asks the watcher table once.
  if (c.foreignWatchers >= 0) return c.foreignWatchers > 0;
  std::vector<std::pair<std::string, int64_t>> rows;
  {
    Stmt s(c, "SELECT origin, pid FROM watcher WHERE origin <> ?1");
    s.Bind(1, Store::Origin());
    while (s.Step()) rows.emplace_back(s.Text(0), s.Int(1));
  }
  int live = 0;
  for (const auto& [origin, pid] : rows) {
    // Signal 0 tests for a process without sending anything. Only ESRCH proves that the process is
    // gone; a refusal such as EPERM means that it exists under another user, so it counts as live.
    if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) {
      ++live;
      continue;
    }
    Stmt d(c, "DELETE FROM watcher WHERE origin = ?1");
    d.Bind(1, origin).Run();
  }
  c.foreignWatchers = live;
  return live > 0;
}

// The event log, for other processes' watchers: written only while there are any.
void LogChange(Conn& c, int kind, const std::wstring& guid, const std::wstring& type, const std::wstring* snapshot) {
  if (!ForeignWatchers(c)) return;
  Stmt s(c, "INSERT INTO event_log(origin, kind, guid, type, snapshot) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.Bind(1, Store::Origin()).Bind(2, (int64_t)kind).Bind(3, ToUtf8(guid)).Bind(4, ToUtf8(type));
  if (snapshot)
    s.Bind(5, ToUtf8(*snapshot));
  else
    s.BindNull(5);
  s.Run();
  const int64_t seq = sqlite3_last_insert_rowid(c.db);
  // The log is trimmed on every 256th sequence number, not on each insert. At 2560 the rows up to
  // 512 go, which leaves at most 2048; up to 255 more can gather before the next trim.
  if (seq % 256 == 0) {
    Stmt d(c, "DELETE FROM event_log WHERE seq <= ?1");
    d.Bind(1, seq - 2048).Run();
  }
}

// Adds or replaces schema types and their properties (one write transaction is open).
void UpsertTypes(Conn& c, Store* store, const std::vector<TypeDef>& types,
                 const std::vector<std::pair<std::wstring, std::wstring>>& indexes) {
  int64_t ord = 0;
  {
    // New types are numbered after the highest `ord` in the table. A type that exists already
    // keeps its number, since the conflict clause does not touch `ord`.
    Stmt s(c, "SELECT ifnull(max(ord), 0) FROM schema_type");
    if (s.Step()) ord = s.Int(0);
  }
  bool haveRoot = false;
  {
    Stmt s(c, "SELECT 1 FROM meta WHERE key = 'root'");
    haveRoot = s.Step();
  }
  for (const TypeDef& t : types) {
    {
      Stmt s(c,
             "INSERT INTO schema_type(name, base, root, ord) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT(name) DO UPDATE SET base = excluded.base, root = excluded.root");
      s.Bind(1, ToUtf8(t.name)).Bind(2, ToUtf8(t.base)).Bind(3, (int64_t)(t.root ? 1 : 0)).Bind(4, ++ord).Run();
    }
    {
      // The properties of a type are replaced as a whole, so one that is missing from the new
      // definition disappears from the type. Values already stored in records are not touched
      // here.
      Stmt d(c, "DELETE FROM schema_prop WHERE type = ?1");
      d.Bind(1, ToUtf8(t.name)).Run();
    }
    int64_t pord = 0;
    for (const PropDef& p : t.props) {
      bool indexed = false;
      // An index entry without a type name applies to each type in this call that declares the
      // property. Type names are compared without regard to case, property names exactly.
      for (const auto& [type, name] : indexes)
        indexed = indexed || (name == p.name && (type.empty() || FoldCase(type) == FoldCase(t.name)));
      Stmt s(c,
             "INSERT INTO schema_prop(type, name, ns, ptype, canbenull, defval, ord, indexed) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      s.Bind(1, ToUtf8(t.name)).Bind(2, ToUtf8(p.name)).Bind(3, ToUtf8(p.ns)).Bind(4, ToUtf8(PTypeName(p.type)));
      s.Bind(5, (int64_t)(p.canBeNull ? 1 : 0));
      if (p.hasDefault)
        s.Bind(6, ToUtf8(p.defval));
      else
        s.BindNull(6);
      s.Bind(7, ++pord).Bind(8, (int64_t)(indexed ? 1 : 0)).Run();
      // `store` is null while a new database is being filled, because its Store object is made
      // only afterwards.
      if (store) store->KeyId(c, p.name, p.ns, true);
    }
    // The first root type ever written stays the root: later imports may carry root types of their
    // own without changing the entry in `meta`.
    if (t.root && !haveRoot) {
      Stmt s(c, "INSERT INTO meta(key, value) VALUES ('root', ?1)");
      s.Bind(1, ToUtf8(t.name)).Run();
      haveRoot = true;
    }
  }
  // The first call writes version 1 and each later one adds 1. Query compares the version to find
  // out whether a reloaded schema is a different one.
  c.Exec(
      "INSERT INTO meta(key, value) VALUES ('schema_version', 1) "
      "ON CONFLICT(key) DO UPDATE SET value = value + 1");
}

// A new or existing database: made when empty (with `create`), else checked for our marker.
void InitializeDatabase(Conn& c, bool create, const std::string& folder) {
  int64_t tables = 0;
  {
    Stmt s(c, "SELECT count(*) FROM sqlite_master");
    if (s.Step()) tables = s.Int(0);
  }
  if (tables == 0) {
    if (!create)
      Throw(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), OrvFormatW(L"There is no data store in %S.", folder.c_str()));
    // The journal mode has to be set before BEGIN, as SQLite cannot switch to WAL inside a
    // transaction.
    c.Exec("PRAGMA journal_mode=WAL");
    c.Exec("BEGIN IMMEDIATE");
    try {
      {
        // The first count was taken without a lock. BEGIN IMMEDIATE holds the write lock, so this
        // second count decides: of two processes opening an empty store, one creates the tables
        // and the other finds them.
        Stmt s(c, "SELECT count(*) FROM sqlite_master");
        if (s.Step()) tables = s.Int(0);
      }
      if (tables == 0) {  // nobody else made it meanwhile
        c.Exec(kCreateTablesSql);
        Stmt m(c, "INSERT INTO meta(key, value) VALUES ('format', ?1)");
        m.Bind(1, std::string(kFormatMarker)).Run();
        UpsertTypes(c, nullptr, BuiltInTypes(), {});
      }
      c.Exec("COMMIT");
    } catch (...) {
      // The result of the rollback is ignored on purpose, so that the original exception is the
      // one that reaches the caller.
      sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(c.db, "SELECT value FROM meta WHERE key = 'format'", -1, &s, nullptr);
  // The statement is prepared by hand to tell its failures apart. The low byte is the primary
  // SQLite code, and a plain SQLITE_ERROR here is reported as "not a data store", while others,
  // such as a busy database, keep their own error.
  if (rc != SQLITE_OK) {
    if ((rc & 0xFF) == SQLITE_ERROR) Throw(ORV_E_DATASTORE_CORRUPT, ORV_DATASTORE_CORRUPT_TEXT);  // no meta table
    ThrowSql(rc, c.db, L"Opening the store");
  }
  rc = sqlite3_step(s);
  std::string marker;
  // A missing row or a null value leaves the marker empty, and it then fails the comparison below
  // like a wrong one.
  if (rc == SQLITE_ROW && sqlite3_column_text(s, 0)) marker = (const char*)sqlite3_column_text(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) ThrowSql(rc, c.db, L"Opening the store");
  if (marker != kFormatMarker) Throw(ORV_E_DATASTORE_CORRUPT, ORV_DATASTORE_CORRUPT_TEXT);
  // A store made elsewhere may have come without WAL.
  std::string mode;
  {
    Stmt j(c, "PRAGMA journal_mode");
    if (j.Step()) mode = j.Text(0);
  }
  if (mode != "wal") c.Exec("PRAGMA journal_mode=WAL");
}

}  // namespace

// ---------------------------------------------------------------- the store object
class COrvTransaction;
class COrvSchemaManager;
class COrvSchemaInfo;

// The COM object that clients hold. Its own mutex guards the open state, the store, the connection
// table, the dispatcher and the sink count; calls copy the shared pointers out under it and work
// without it, so no database or COM call runs under that lock. Several objects may share one
// Store, but each has its own connections, and so a thread using two objects has two separate
// transactions.
class ATL_NO_VTABLE COrvDataStore
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<COrvDataStore, &CLSID_OrvDataStore>,
      public ISupportErrorInfoImpl<&__uuidof(IOrvDataStore)>,
      public IDispatchImpl<IOrvDataStore, &__uuidof(IOrvDataStore), &LIBID_OrvDataStoreLib, 1, 0>,
      public IConnectionPointContainerImpl<COrvDataStore>,
      public IConnectionPointImpl<COrvDataStore, &__uuidof(IOrvEventSink)> {
 public:
  typedef IConnectionPointImpl<COrvDataStore, &__uuidof(IOrvEventSink)> Point;

  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(COrvDataStore)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(COrvDataStore)
  COM_INTERFACE_ENTRY(IOrvDataStore)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(COrvDataStore)
  CONNECTION_POINT_ENTRY(__uuidof(IOrvEventSink))
  END_CONNECTION_POINT_MAP()

  void FinalRelease() {
    std::shared_ptr<Store> store;
    std::shared_ptr<ConnTable> conns;
    CComPtr<IOrvEventDispatcher> dispatcher;
    {
      // The members are moved out under the lock and the calls are made after it, because
      // unsubscribing and closing connections may take other locks. Unsubscribing comes first, so
      // the store has let go of this object before its connections close.
      std::lock_guard<std::mutex> lock(m_state);
      store.swap(m_store);
      conns.swap(m_conns);
      dispatcher.Attach(m_dispatcher.Detach());
      m_open = false;
    }
    if (store) store->Unsubscribe(this);
    if (conns) conns->CloseAll();  // open transactions roll back
  }

  // ---- IOrvDataStore
  STDMETHOD(raw_Open)(VARIANT vPath, VARIANT vFlags, VARIANT vClient) override {
    return Guard(__uuidof(IOrvDataStore), [&] { return Open(vPath, vFlags, vClient); });
  }
  STDMETHOD(raw_AddItem)(IDispatch* pItemOrEnum, VARIANT, IDispatch** ppResult) override {
    if (ppResult) *ppResult = nullptr;
    return Guard(__uuidof(IOrvDataStore), [&] {
      Write("AddItem", pItemOrEnum,
            [&](Conn& c, IOrvItem* item, std::shared_ptr<const Schema>& schema) { AddOne(c, item, schema); });
      if (ppResult) {
        *ppResult = pItemOrEnum;
        // The caller gets its own argument back with a reference added. A null argument does not
        // get this far, since ItemsOf throws for it inside Write.
        pItemOrEnum->AddRef();
      }
      return S_OK;
    });
  }
  STDMETHOD(raw_RemoveItem)(IDispatch* pItemOrEnum) override {
    return Guard(__uuidof(IOrvDataStore), [&] {
      Write("RemoveItem", pItemOrEnum,
            [&](Conn& c, IOrvItem* item, std::shared_ptr<const Schema>& schema) { RemoveOne(c, item, schema); });
      return S_OK;
    });
  }
  STDMETHOD(raw_UpdateItems)(IDispatch* pItemOrEnum, VARIANT, IDispatch** ppResult) override {
    if (ppResult) *ppResult = nullptr;
    return Guard(__uuidof(IOrvDataStore), [&] {
      Write("UpdateItems", pItemOrEnum,
            [&](Conn& c, IOrvItem* item, std::shared_ptr<const Schema>& schema) { UpdateOne(c, item, schema); });
      if (ppResult) {
        *ppResult = pItemOrEnum;
        pItemOrEnum->AddRef();
      }
      return S_OK;
    });
  }
  STDMETHOD(raw_Query)(BSTR bstrSelect, VARIANT vWhere, VARIANT, IOrvEnum** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return Guard(__uuidof(IOrvDataStore), [&] {
      if (!ppEnum) Throw(E_POINTER, L"The result pointer is null.");
      *ppEnum = Query(bstrSelect, vWhere).Detach();
      return S_OK;
    });
  }
  STDMETHOD(raw_GetTransaction)(IOrvTransaction** ppTransaction) override;
  STDMETHOD(raw_GetSchemaManager)(IOrvSchemaManager** ppManager) override;
  STDMETHOD(raw_GetSchemaInfo)(IOrvSchemaInfo** ppInfo) override;

  // ---- the connection point: sinks go to this object's event dispatcher under the same cookie
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    // The base class stores the sink and makes the cookie, and the dispatcher then gets the same
    // cookie, so one number removes the sink from both. If the dispatcher part fails, the first
    // registration is taken back and the cookie is cleared.
    HRESULT hr = Point::Advise(pUnkSink, pdwCookie);
    if (FAILED(hr)) return hr;
    CComPtr<IOrvEventDispatcher> dispatcher;
    hr = Dispatcher(dispatcher);
    if (SUCCEEDED(hr)) hr = dispatcher->raw_Advise(pUnkSink, *pdwCookie);
    if (FAILED(hr)) {
      Point::Unadvise(*pdwCookie);
      *pdwCookie = 0;
      return hr;
    }
    std::shared_ptr<Store> subscribeTo;
    {
      std::lock_guard<std::mutex> lock(m_state);
      // Only the first sink subscribes the object to the store. If the store is not open yet, Open
      // finds m_sinks above zero and subscribes instead. Both tests run under m_state, so
      // whichever comes second does the work and it is done once.
      if (++m_sinks == 1 && m_store) subscribeTo = m_store;
    }
    if (subscribeTo) subscribeTo->Subscribe(this, dispatcher);
    return S_OK;
  }
  STDMETHOD(Unadvise)(DWORD dwCookie) override {
    // An unknown cookie fails here, before the sink count is lowered.
    HRESULT hr = Point::Unadvise(dwCookie);
    if (FAILED(hr)) return hr;
    CComPtr<IOrvEventDispatcher> dispatcher;
    std::shared_ptr<Store> unsubscribeFrom;
    {
      std::lock_guard<std::mutex> lock(m_state);
      dispatcher = m_dispatcher;
      // The last sink ends the subscription, and the store then stops doing event work for this
      // object.
      if (--m_sinks == 0 && m_store) unsubscribeFrom = m_store;
    }
    if (dispatcher) dispatcher->raw_Unadvise(dwCookie);
    if (unsubscribeFrom) unsubscribeFrom->Unsubscribe(this);
    return S_OK;
  }

  // ---- for the transaction, schema manager and schema info objects
  HRESULT TxnBegin();
  HRESULT TxnCommit();
  HRESULT TxnRollback();
  HRESULT ImportSchema(BSTR xml);
  HRESULT GetRootType(BSTR* out);
  HRESULT IsOfType(IOrvItem* item, BSTR type, VARIANT_BOOL* out);

  // E_FAIL is kept for "not a data store": another library's E_FAIL comes out as E_UNEXPECTED.
  static HRESULT Reported(HRESULT hr, const std::wstring& text) {
    return hr == ORV_E_DATASTORE_CORRUPT && text != ORV_DATASTORE_CORRUPT_TEXT ? E_UNEXPECTED : hr;
  }

  // No C++ exception may leave a COM method, so the bodies run in here. A failure becomes an
  // HRESULT together with error information that carries the text. The catch order goes from our
  // own errors through those of COM wrappers to memory and everything else.
  template <class F>
  static HRESULT Guard(const IID& iid, F&& body) {
    try {
      return body();
    } catch (const DsError& e) {
      return Error(e.text.c_str(), iid, Reported(e.hr, e.text));
    } catch (const _com_error& e) {
      _bstr_t text = e.Description();
      const std::wstring description = text.length() ? (const wchar_t*)text : L"A call of another library failed.";
      return Error(description.c_str(), iid, Reported(e.Error(), description));
    } catch (const std::bad_alloc&) {
      return Error(L"Out of memory.", iid, E_OUTOFMEMORY);
    } catch (...) {
      return Error(L"Unexpected failure.", iid, E_UNEXPECTED);
    }
  }

 private:
  struct State {
    std::shared_ptr<Store> store;
    std::shared_ptr<ConnTable> conns;
  };
  // Hands out copies of the shared pointers, so store and connection table outlive the call that
  // uses them. This is also the one place where a call on a closed object is refused.
  State Current() {
    std::lock_guard<std::mutex> lock(m_state);
    if (!m_open) Throw(E_UNEXPECTED, L"The data store is not open.");
    return State{m_store, m_conns};
  }

  HRESULT Dispatcher(CComPtr<IOrvEventDispatcher>& out) {
    {
      std::lock_guard<std::mutex> lock(m_state);
      if (m_dispatcher) {
        out = m_dispatcher;
        return S_OK;
      }
    }
    // The dispatcher is created without the lock, because creating a COM object can run foreign
    // code. Two threads may both make one; the first to store it wins, both return that one, and
    // the spare is released.
    CComPtr<IOrvEventDispatcher> made;
    HRESULT hr = CoCreateInstance(CLSID__OrvEventDispatcher, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IOrvEventDispatcher), (void**)&made);
    if (SUCCEEDED(hr) && made) hr = made->raw_SetSerialize(VARIANT_TRUE);
    if (FAILED(hr) || !made)
      return Error(L"The event library's dispatcher cannot be made.", __uuidof(IConnectionPoint),
                   FAILED(hr) ? hr : E_UNEXPECTED);
    std::lock_guard<std::mutex> lock(m_state);
    if (!m_dispatcher) m_dispatcher = made;
    out = m_dispatcher;
    return S_OK;
  }

  // Checks the arguments, then the folder, then the database, and sets the members only at the
  // very end. A failed Open therefore leaves the object closed, and it can be tried again. An
  // object that is open cannot be opened a second time.
  HRESULT Open(const VARIANT& vPath, const VARIANT& vFlags, const VARIANT& vClient) {
    {
      std::lock_guard<std::mutex> lock(m_state);
      if (m_open || m_opening) Throw(E_UNEXPECTED, L"The data store is open already.");
      m_opening = true;
    }
    // Clears m_opening on every way out, exceptions included; without it one failed Open would
    // block the object for good. A second thread calling Open in the meantime is turned away
    // instead of racing this one.
    struct Opening {
      COrvDataStore* self;
      ~Opening() {
        std::lock_guard<std::mutex> lock(self->m_state);
        self->m_opening = false;
      }
    } opening{this};

    const _variant_t path = Deref(vPath);
    const _variant_t flags = Deref(vFlags);
    const _variant_t client = Deref(vClient);
    std::wstring pathText;
    if (path.vt == VT_BSTR)
      pathText = BstrText(path.bstrVal);
    else if (!IsOmitted(path))
      Throw(E_INVALIDARG, L"The store path is not a text.");
    LONG flagBits = 0;
    if (!IsOmitted(flags) && !IntegerOf(flags, flagBits)) Throw(E_INVALIDARG, L"The open flags are not an integer.");
    if (client.vt != VT_BSTR && !IsOmitted(client)) Throw(E_INVALIDARG, L"The client name is not a text.");

    // An omitted or empty path means the default store, which is created when missing even without
    // the create flag.
    const bool isDefault = pathText.empty();
    const bool create = isDefault || (flagBits & ORV_DATASTORE_OPEN_CREATE) != 0;
    std::string folder;
    if (isDefault) {
      folder = orv::settings::DefaultDataStore();
    } else {
      const DWORD err = OrvMapPath(pathText.c_str(), folder);
      if (err != ERROR_SUCCESS) Throw(HRESULT_FROM_WIN32(err), L"The store path \"" + pathText + L"\" is not valid.");
    }
    const HRESULT injected = InjectedFailure("Open", folder);
    if (FAILED(injected)) Throw(injected, L"Open failed (injected).");

    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
      // errno is saved before any other call can change it. Only a path that does not exist leads
      // to creation; other errors, such as a parent that may not be searched, are reported.
      const int err = errno;
      if (err != ENOENT) ThrowErrno(err, folder, L"The store folder cannot be reached:");
      if (!create)
        Throw(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), OrvFormatW(L"There is no data store in %S.", folder.c_str()));
      MakeDirs(folder);
      if (stat(folder.c_str(), &st) != 0) ThrowErrno(errno, folder, L"The store folder cannot be reached:");
    }
    if (!S_ISDIR(st.st_mode))
      Throw(HRESULT_FROM_WIN32(ERROR_DIRECTORY),
            OrvFormatW(L"The store path %S names a file, not a folder.", folder.c_str()));
    char resolved[PATH_MAX];
    // Resolving links and relative parts gives one spelling for a folder, so different ways of
    // writing the same path lead to the same database path.
    if (!realpath(folder.c_str(), resolved)) ThrowErrno(errno, folder, L"The store folder cannot be resolved:");
    const std::string canonical = resolved;
    const std::string dbPath = canonical + "/store.sqlite";
    struct stat dbStat {};
    const bool dbExists = stat(dbPath.c_str(), &dbStat) == 0;
    if (!dbExists && !create)
      Throw(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), OrvFormatW(L"There is no data store in %S.", canonical.c_str()));
    // The owner-write bit decides, as it does for read-only files, also for root.
    if ((st.st_mode & S_IWUSR) == 0 || access(canonical.c_str(), W_OK) != 0)
      Throw(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            OrvFormatW(L"The store folder %S cannot be written.", canonical.c_str()));
    // Checked before opening, so a database that may not be written gives a clear access error
    // here and not a failure in a later write.
    if (dbExists && ((dbStat.st_mode & S_IWUSR) == 0 || access(dbPath.c_str(), W_OK) != 0))
      Throw(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            OrvFormatW(L"The store database %S cannot be written.", dbPath.c_str()));

    // The connection starts without a Store, because the Store is identified by the database
    // file's device and inode, and for a new store that file exists only after this step. The
    // pointer is filled in below, before the first call that needs it.
    auto conn = std::make_unique<Conn>(OpenDatabase(dbPath, create), nullptr);
    InitializeDatabase(*conn, create, canonical);
    struct stat fileStat {};
    // The stat is repeated because the earlier one ran before the database may have been created.
    if (stat(dbPath.c_str(), &fileStat) != 0) ThrowErrno(errno, dbPath, L"The store database cannot be reached:");
    std::shared_ptr<Store> store = Store::Acquire(canonical, dbPath, fileStat.st_dev, fileStat.st_ino);
    conn->store = store;
    store->ReloadSchema(*conn);
    ItemFactory items;
    // Tested before the object counts as open, so a missing item library fails Open and not some
    // later query.
    const HRESULT hr = items.Init();
    if (FAILED(hr)) Throw(hr, L"The item library is not available.");

    auto conns = std::make_shared<ConnTable>(store);
    conns->Adopt(std::move(conn));
    CComPtr<IOrvEventDispatcher> dispatcher;
    {
      std::lock_guard<std::mutex> lock(m_state);
      m_store = store;
      m_conns = conns;
      m_items = items;
      m_folder = canonical;
      m_client = client.vt == VT_BSTR ? BstrText(client.bstrVal) : std::wstring();
      m_flags = flagBits;
      // Set under the same lock as the other members, so a thread that sees the object open also
      // sees its store, connections and item factory.
      m_open = true;
      // Picks up sinks that were advised before the store was open.
      if (m_sinks > 0) dispatcher = m_dispatcher;
    }
    if (dispatcher) store->Subscribe(this, dispatcher);
    return S_OK;
  }

  Conn& ThreadConn(const State& s) { return s.conns->ForThisThread(); }

  // Runs `body` as one all-or-nothing write: its own transaction, or a savepoint inside the
  // thread's open transaction.
  template <class F>
  void RunWrite(Conn& c, F&& body) {
    // Inside the caller's transaction a failed call must not end that transaction. The savepoint
    // limits the undo to this call, and the remembered lengths cut off just the events and keys
    // this call queued: with 3 events waiting and 2 more added before a failure, 3 remain.
    if (c.explicitTxn) {
      const size_t events = c.events.size();
      const size_t keys = c.pendingKeys.size();
      c.Exec("SAVEPOINT orv_call");
      try {
        body();
        c.Exec("RELEASE orv_call");
      } catch (...) {
        sqlite3_exec(c.db, "ROLLBACK TO orv_call", nullptr, nullptr, nullptr);
        // ROLLBACK TO undoes the changes but leaves the savepoint in place, so it has to be
        // released as well.
        sqlite3_exec(c.db, "RELEASE orv_call", nullptr, nullptr, nullptr);
        c.events.resize(events);
        c.pendingKeys.resize(keys);
        throw;
      }
      return;
    }
    // Taking the write lock at the start means a wait or a busy error comes before the body has
    // done any work. A failure here is outside the try block, as there is nothing to undo yet.
    c.Exec("BEGIN IMMEDIATE");
    c.foreignWatchers = -1;
    try {
      body();
      // The commit is passed in as a callback, so CommitAndPublish decides what happens around it.
      // The queued events are still on the connection at this point and are cleared afterwards.
      c.store->CommitAndPublish(c, [&] { c.Exec("COMMIT"); });
    } catch (...) {
      // Some SQLite errors end the transaction on their own. Autocommit is then on again, and a
      // ROLLBACK would have nothing to act on.
      if (!sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
      c.events.clear();
      c.pendingKeys.clear();
      throw;
    }
    // New keys are handed on only after the commit has succeeded; the failure path drops them,
    // since their rows are rolled back.
    c.store->CommitKeys(c);
    c.events.clear();
  }

  template <class F>
  void Write(const char* op, IDispatch* target, F&& each) {
    // The common path of add, remove and update. The items are collected before the write begins,
    // so a bad argument or enumeration fails without taking the write lock. All items share one
    // RunWrite: if the third of five fails, the first two are undone too. The schema pointer is
    // passed by reference, so a reload made for one item serves those after it.
    State s = Current();
    const HRESULT injected = InjectedFailure(op, s.store->folder);
    if (FAILED(injected)) Throw(injected, OrvFormatW(L"%S failed (injected).", op));
    const std::vector<IOrvItemPtr> items = ItemsOf(target);
    Conn& c = ThreadConn(s);
    std::shared_ptr<const Schema> schema = s.store->GetSchema();
    RunWrite(c, [&] {
      for (const IOrvItemPtr& item : items) each(c, item, schema);
    });
  }

  // The returned reference points into the schema that `schema` holds after the call. It stays
  // good as long as the caller keeps that pointer unchanged, so `schema` must not be reloaded
  // while the type is in use.
  static const TypeDef& TypeOf(Conn& c, const std::wstring& name, std::shared_ptr<const Schema>& schema) {
    const TypeDef* t = schema->Find(name);
    if (!t) {
      // Imported by another object or process since: read again.
      schema = c.store->ReloadSchema(c);
      t = schema->Find(name);
    }
    if (!t) Throw(E_INVALIDARG, L"The schema type \"" + name + L"\" is not known to the store.");
    return *t;
  }

  static const PropDef* Match(const std::vector<const PropDef*>& defs, const std::wstring& name,
                              const std::wstring& ns) {
    for (const PropDef* d : defs)
      if (d->name == name && d->ns == ns) return d;
    return nullptr;
  }
  static bool IsGuidProp(const std::wstring& name, const std::wstring& ns) {
    return name == L"GUID" && ns == ORV_NS_METADATA;
  }

  // Works out type and GUID, then builds the complete list of rows, with conversions, null checks
  // and defaults, before the first insert. An item without a type is stored under the store's root
  // type.
  void AddOne(Conn& c, IOrvItem* item, std::shared_ptr<const Schema>& schema) {
    std::wstring typeName = ItemType(item);
    if (typeName.empty()) typeName = schema->root;
    // The cached schema may date from before a root type was imported, so it is read again before
    // giving up.
    if (typeName.empty()) {
      schema = c.store->ReloadSchema(c);
      typeName = schema->root;
    }
    if (typeName.empty())
      Throw(E_INVALIDARG, L"The item has no schema type, and the store has no root type to store it under.");
    const TypeDef& type = TypeOf(c, typeName, schema);
    std::vector<GivenProp> given = PropsOf(item);
    std::wstring guid = ItemGuid(item);
    // The GUID belongs to the record and not to its properties, so the property is taken out of
    // the list. Its value is used only when the item itself has no GUID. The loop stops after
    // erase, which invalidates the iterator.
    for (auto it = given.begin(); it != given.end(); ++it) {
      if (IsGuidProp(it->name, it->ns)) {
        if (guid.empty() && it->value.vt == VT_BSTR) guid = BstrText(it->value.bstrVal);
        given.erase(it);
        break;
      }
    }
    if (guid.empty()) {
      guid = NewGuidText();
      // The caller's item learns the generated GUID, so it can be used afterwards to update or
      // remove the record.
      const HRESULT hr = item->raw_PutGUID(_bstr_t(guid.c_str()));
      if (FAILED(hr)) Throw(hr, L"The new GUID cannot be given to the item.");
    }
    const std::vector<const PropDef*> defs = schema->AllProps(type);
    struct Row {
      std::wstring name;
      std::wstring ns;
      Stored value;
      bool indexed;
    };
    std::vector<Row> rows;
    rows.reserve(given.size() + 2);
    for (const GivenProp& g : given) {
      const PropDef* def = Match(defs, g.name, g.ns);
      Stored v = ToStored(g.value, def, g.name);
      // The check follows the conversion, so it applies to the value as it will be stored.
      // Properties the type does not declare have no definition; they are stored and escape this
      // check.
      if (def && !def->canBeNull && v.kind == Stored::Null)
        Throw(E_INVALIDARG, OrvFormatW(L"The property %s of %s may not be empty.", g.name.c_str(), type.name.c_str()));
      rows.push_back(Row{g.name, g.ns, std::move(v), def && def->indexed});
    }
    // Fills in what the item did not give: the default if there is one, nothing if the property
    // may be null, and otherwise an error. A property given as null counts as present, so no
    // default replaces it.
    for (const PropDef* def : defs) {
      if (IsGuidProp(def->name, def->ns)) continue;
      bool present = false;
      for (const Row& r : rows) present = present || (r.name == def->name && r.ns == def->ns);
      if (present) continue;
      if (def->hasDefault)
        rows.push_back(Row{def->name, def->ns, DefaultValue(*def), def->indexed});
      else if (!def->canBeNull)
        Throw(E_INVALIDARG,
              OrvFormatW(L"The property %s of %s is required and missing.", def->name.c_str(), type.name.c_str()));
    }
    int64_t id = 0;
    {
      Stmt s(c, "INSERT INTO record(guid, type) VALUES (?1, ?2)");
      s.Bind(1, ToUtf8(guid)).Bind(2, ToUtf8(type.name));
      // The result code is examined here instead of being thrown, so that a constraint failure can
      // be reported as a GUID that already exists. The low byte drops SQLite's extended code.
      const int rc = s.StepRc();
      if ((rc & 0xFF) == SQLITE_CONSTRAINT)
        Throw(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
              OrvFormatW(L"A record with the GUID %s is in the store already.", guid.c_str()));
      if (rc != SQLITE_DONE) ThrowSql(rc, c.db, L"Adding a record");
      // Read at once, because WriteProp inserts further rows and changes the last row id.
      id = sqlite3_last_insert_rowid(c.db);
    }
    int64_t ord = 0;
    // Numbering starts at 1: the given properties come first in their order, followed by the
    // defaults.
    for (const Row& r : rows) WriteProp(c, id, c.store->KeyId(c, r.name, r.ns, true), ++ord, r.value, false, r.indexed);
    LogChange(c, EOrvDataStoreEventType_Added, guid, type.name, nullptr);
    if (c.store->HasSubscribers()) {
      RecordRow row{id, guid, type.name};
      // The event carries a copy read back from the database, not the caller's item. It therefore
      // includes the defaults and does not change when the caller goes on editing the item.
      // Without subscribers this read is saved.
      IOrvItemPtr copy = ReadRecord(c, m_items, row, nullptr, DeclaresGuidProperty(*schema, type.name));
      c.events.push_back(
          Conn::Event{EOrvDataStoreEventType_Added, MakeEvent(m_items, EOrvDataStoreEventType_Added, copy)});
    }
  }

  void RemoveOne(Conn& c, IOrvItem* item, std::shared_ptr<const Schema>& schema) {
    const std::wstring guid = ItemGuid(item);
    if (guid.empty()) Throw(E_INVALIDARG, L"The item has no GUID.");
    RecordRow row;
    // Removing a record that does not exist succeeds quietly, with no log entry and no event.
    if (!FindRecord(c, guid, row)) return;  // gone already
    // The record as it was, for the events of this process and of others.
    const bool local = c.store->HasSubscribers();
    const bool foreign = ForeignWatchers(c);
    IOrvItemPtr copy;
    std::wstring snapshot;
    // The copy has to be read before the deletes below, as nothing is left to read after them. It
    // is skipped when neither this process nor another one is watching.
    if (local || foreign) copy = ReadRecord(c, m_items, row, nullptr, DeclaresGuidProperty(*schema, row.type));
    if (foreign) {
      BSTR xml = nullptr;
      const HRESULT hr = copy->raw_GetXML(&xml);
      snapshot = BstrText(xml);
      SysFreeString(xml);
      if (FAILED(hr)) Throw(hr, L"The removed record cannot be written to the event log.");
    }
    {
      // Blobs go first: their ids are known only through the record's property rows. The vt test
      // matters, because in other rows `value` is an ordinary number that could equal the id of
      // some unrelated blob.
      Stmt b(c, "DELETE FROM blob WHERE id IN (SELECT value FROM prop WHERE record = ?1 AND vt = ?2)");
      b.Bind(1, row.id).Bind(2, (int64_t)kByteArray).Run();
    }
    {
      Stmt d(c, "DELETE FROM record WHERE id = ?1");
      d.Bind(1, row.id).Run();
    }
    LogChange(c, EOrvDataStoreEventType_Removed, row.guid, row.type, &snapshot);
    if (local)
      c.events.push_back(
          Conn::Event{EOrvDataStoreEventType_Removed, MakeEvent(m_items, EOrvDataStoreEventType_Removed, copy)});
  }

  // Merges the item into the stored record: given properties are added or replaced, and stored
  // ones that the item does not mention stay. The item's type replaces the record's type if it
  // names one, and the definitions of the resulting type decide which values are required.
  void UpdateOne(Conn& c, IOrvItem* item, std::shared_ptr<const Schema>& schema) {
    const std::wstring guid = ItemGuid(item);
    if (guid.empty()) Throw(E_INVALIDARG, L"The item has no GUID.");
    RecordRow row;
    if (!FindRecord(c, guid, row))
      Throw(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), OrvFormatW(L"No record of the store has the GUID %s.", guid.c_str()));
    const std::wstring itemType = ItemType(item);
    const TypeDef& type = TypeOf(c, itemType.empty() ? row.type : itemType, schema);
    const std::vector<const PropDef*> defs = schema->AllProps(type);

    struct Existing {
      int64_t vt;
      bool null;
    };
    std::map<int64_t, Existing> existing;
    // Starts at the highest position in use, so properties new to the record are placed after the
    // present ones.
    int64_t ord = 0;
    {
      Stmt s(c, "SELECT key, vt, value IS NULL, ord FROM prop WHERE record = ?1");
      s.Bind(1, row.id);
      while (s.Step()) {
        existing[s.Int(0)] = Existing{s.Int(1), s.Int(2) != 0};
        ord = std::max(ord, s.Int(3));
      }
    }
    // Writes one property and keeps `existing` in step, so a property that occurs twice replaces
    // its own first value. A stored blob is deleted before the row is overwritten, since the row
    // holds the only id leading to it. The 0 passed as position for a present row is not used,
    // because the upsert keeps the old one.
    auto write = [&](const std::wstring& name, const std::wstring& ns, const Stored& v, const PropDef* def) {
      const int64_t key = c.store->KeyId(c, name, ns, true);
      auto it = existing.find(key);
      if (it != existing.end() && it->second.vt == kByteArray && !it->second.null) {
        Stmt b(c, "DELETE FROM blob WHERE id = (SELECT value FROM prop WHERE record = ?1 AND key = ?2)");
        b.Bind(1, row.id).Bind(2, key).Run();
      }
      WriteProp(c, row.id, key, it != existing.end() ? 0 : ++ord, v, true, def && def->indexed);
      existing[key] = Existing{(int64_t)v.vt, v.kind == Stored::Null};
    };
    for (const GivenProp& g : PropsOf(item)) {
      if (IsGuidProp(g.name, g.ns)) continue;
      const PropDef* def = Match(defs, g.name, g.ns);
      const Stored v = ToStored(g.value, def, g.name);
      if (def && !def->canBeNull && v.kind == Stored::Null)
        Throw(E_INVALIDARG, OrvFormatW(L"The property %s of %s may not be empty.", g.name.c_str(), type.name.c_str()));
      write(g.name, g.ns, v, def);
    }
    for (const PropDef* def : defs) {
      if (IsGuidProp(def->name, def->ns)) continue;
      // Asked without creating a key, so a negative result means that the name is unknown and the
      // record cannot have the property.
      const int64_t key = c.store->KeyId(c, def->name, def->ns, false);
      auto it = key < 0 ? existing.end() : existing.find(key);
      // A stored value is left alone, and so is a stored null that the type allows. What goes on
      // is a property that is absent, or null although this type forbids it, as can happen when
      // the type changes: it gets the default or raises an error.
      if (it != existing.end() && !(it->second.null && !def->canBeNull)) continue;
      if (def->hasDefault)
        write(def->name, def->ns, DefaultValue(*def), def);
      else if (!def->canBeNull)
        Throw(E_INVALIDARG,
              OrvFormatW(L"The property %s of %s is required and missing.", def->name.c_str(), type.name.c_str()));
    }
    if (type.name != row.type) {
      Stmt u(c, "UPDATE record SET type = ?1 WHERE id = ?2");
      u.Bind(1, ToUtf8(type.name)).Bind(2, row.id).Run();
      row.type = type.name;
    }
    LogChange(c, EOrvDataStoreEventType_Changed, row.guid, row.type, nullptr);
    if (c.store->HasSubscribers()) {
      IOrvItemPtr copy = ReadRecord(c, m_items, row, nullptr, DeclaresGuidProperty(*schema, row.type));
      c.events.push_back(
          Conn::Event{EOrvDataStoreEventType_Changed, MakeEvent(m_items, EOrvDataStoreEventType_Changed, copy)});
    }
  }

  // Compiles the select text and condition to SQL, collects the matching record rows, loads their
  // items and returns them in a new enumeration. The result is complete when the call returns, so
  // later changes to the store do not alter it.
  IOrvEnumPtr Query(BSTR bstrSelect, const VARIANT& vWhere) {
    State s = Current();
    const HRESULT injected = InjectedFailure("Query", s.store->folder);
    const std::wstring select = BstrText(bstrSelect);
    const _variant_t where = Deref(vWhere);
    std::wstring condition;
    bool hasCondition = false;
    if (where.vt == VT_BSTR) {
      condition = BstrText(where.bstrVal);
      hasCondition = true;
    } else if (!IsOmitted(where)) {
      Throw(E_INVALIDARG, L"The condition is not a text.");
    }
    SpyRecord(s.store->folder, select, condition);
    // The injected failure is thrown only now, so that SpyRecord sees the query even when it is
    // made to fail.
    if (FAILED(injected)) Throw(injected, L"Query failed (injected).");
    Conn& c = ThreadConn(s);
    std::shared_ptr<const Schema> schema = s.store->GetSchema();
    auto keyId = [&](const std::wstring& name, const std::wstring& ns) { return s.store->KeyId(c, name, ns, false); };
    CompiledQuery q;
    try {
      q = CompileQuery(*schema, select, hasCondition ? &condition : nullptr, keyId);
    } catch (const DsError&) {
      // A type or property imported since by another object or process: read the schema again.
      std::shared_ptr<const Schema> fresh = s.store->ReloadSchema(c);
      // With the same version and the same number of types the reload brought nothing new, so the
      // first error stands and is thrown again. Otherwise the query is compiled once more, and a
      // second failure goes to the caller.
      if (fresh->version == schema->version && fresh->types.size() == schema->types.size()) throw;
      schema = fresh;
      q = CompileQuery(*schema, select, hasCondition ? &condition : nullptr, keyId);
    }
    // One snapshot for the whole result.
    const bool ownRead = !c.explicitTxn && sqlite3_get_autocommit(c.db);
    // Without this, the search and the loading of the items would be separate reads, and a commit
    // by another connection in between could show through. Inside an open transaction the
    // transaction itself provides the common view, and a nested BEGIN would fail.
    if (ownRead) c.Exec("BEGIN");
    IOrvEnumPtr result;
    try {
      std::vector<RecordRow> rows;
      {
        Stmt st(c, q.sql);
        for (size_t i = 0; i < q.binds.size(); ++i) {
          const Bound& b = q.binds[i];
          if (b.kind == Bound::Int)
            st.Bind((int)i + 1, b.i);
          else if (b.kind == Bound::Real)
            st.Bind((int)i + 1, b.d);
          else
            st.Bind((int)i + 1, b.s);
        }
        while (st.Step()) rows.push_back(RecordRow{st.Int(0), st.WText(1), st.WText(2)});
      }
      result = m_items.NewEnum();
      // A null key list asks for whole records. Otherwise only the selected keys are read, and the
      // query itself says whether the GUID is among them.
      const std::vector<IOrvItemPtr> records = ReadRecords(
          c, m_items, rows, q.whole ? nullptr : &q.keys,
          [&](const RecordRow& row) { return q.whole ? DeclaresGuidProperty(*schema, row.type) : q.withGuid; });
      for (const IOrvItemPtr& item : records) {
        VARIANT v;
        v.vt = VT_DISPATCH;
        v.pdispVal = item;
        VARIANT missing;
        missing.vt = VT_ERROR;
        // The COM way of leaving out an optional argument.
        missing.scode = DISP_E_PARAMNOTFOUND;
        const HRESULT hr = result->raw_Add(v, missing);
        if (FAILED(hr)) Throw(hr, L"The result cannot be filled.");
      }
    } catch (...) {
      // The read transaction must end on this path too, or the connection would stay inside it and
      // the thread's next BEGIN would fail.
      if (ownRead) sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
      throw;
    }
    if (ownRead) sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    return result;
  }

  std::mutex m_state;  // leaf
  bool m_open = false;
  bool m_opening = false;
  std::shared_ptr<Store> m_store;
  std::shared_ptr<ConnTable> m_conns;
  ItemFactory m_items;
  std::string m_folder;
  std::wstring m_client;
  LONG m_flags = 0;
  CComPtr<IOrvEventDispatcher> m_dispatcher;
  // Counts the sinks advised on this object, not those of the whole store.
  int m_sinks = 0;
};

OBJECT_ENTRY_AUTO_ORDER(1, CLSID_OrvDataStore, COrvDataStore)

// ---------------------------------------------------------------- transactions
HRESULT COrvDataStore::TxnBegin() {
  return Guard(__uuidof(IOrvTransaction), [&] {
    State s = Current();
    const HRESULT injected = InjectedFailure("Begin", s.store->folder);
    if (FAILED(injected)) Throw(injected, L"Begin failed (injected).");
    Conn& c = ThreadConn(s);
    if (c.explicitTxn) Throw(E_UNEXPECTED, L"This thread's transaction is open already.");
    c.Exec("BEGIN IMMEDIATE");
    c.explicitTxn = true;
    c.foreignWatchers = -1;
    c.events.clear();
    c.pendingKeys.clear();
    return S_OK;
  });
}

HRESULT COrvDataStore::TxnCommit() {
  return Guard(__uuidof(IOrvTransaction), [&] {
    State s = Current();
    Conn& c = ThreadConn(s);
    if (!c.explicitTxn) Throw(E_UNEXPECTED, L"This thread has no open transaction.");
    const HRESULT injected = InjectedFailure("Commit", s.store->folder);
    // Thrown before COMMIT is tried, so the transaction stays open and can be committed again or
    // rolled back.
    if (FAILED(injected)) Throw(injected, L"Commit failed (injected).");
    try {
      c.store->CommitAndPublish(c, [&] { c.Exec("COMMIT"); });
    } catch (...) {
      // After a failed commit SQLite may still hold the transaction, for example when the database
      // is busy. The flag, events and keys are then kept, so that the caller can try again or roll
      // back.
      if (sqlite3_get_autocommit(c.db)) {  // SQLite ended it: nothing stays open
        c.explicitTxn = false;
        c.events.clear();
        c.pendingKeys.clear();
      }
      throw;
    }
    c.explicitTxn = false;
    c.store->CommitKeys(c);
    c.events.clear();
    return S_OK;
  });
}

HRESULT COrvDataStore::TxnRollback() {
  return Guard(__uuidof(IOrvTransaction), [&] {
    State s = Current();
    Conn& c = ThreadConn(s);
    if (!c.explicitTxn) Throw(E_UNEXPECTED, L"This thread has no open transaction.");
    // The state is cleared before the ROLLBACK, so even if that statement fails the thread does
    // not count as being in a transaction. If SQLite has ended the transaction already, there is
    // nothing left to run.
    c.explicitTxn = false;
    c.events.clear();
    c.pendingKeys.clear();
    if (!sqlite3_get_autocommit(c.db)) c.Exec("ROLLBACK");
    return S_OK;
  });
}

// A thin handle without state of its own: the transaction belongs to the calling thread's
// connection. Two such objects used on one thread therefore act on the same transaction, and one
// object used on two threads acts on two. Releasing the handle neither commits nor rolls back by
// itself.
class ATL_NO_VTABLE COrvTransaction
    : public CComObjectRootEx<CComMultiThreadModel>,
      public ISupportErrorInfoImpl<&__uuidof(IOrvTransaction)>,
      public IDispatchImpl<IOrvTransaction, &__uuidof(IOrvTransaction), &LIBID_OrvDataStoreLib, 1, 0> {
 public:
  BEGIN_COM_MAP(COrvTransaction)
  COM_INTERFACE_ENTRY(IOrvTransaction)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(raw_Begin)() override { return m_store->TxnBegin(); }
  STDMETHOD(raw_Commit)() override { return m_store->TxnCommit(); }
  STDMETHOD(raw_Rollback)() override { return m_store->TxnRollback(); }

  // A counted reference, so the data store and its connections live at least as long as this
  // handle.
  CComPtr<COrvDataStore> m_store;
};

class ATL_NO_VTABLE COrvSchemaManager
    : public CComObjectRootEx<CComMultiThreadModel>,
      public ISupportErrorInfoImpl<&__uuidof(IOrvSchemaManager)>,
      public IDispatchImpl<IOrvSchemaManager, &__uuidof(IOrvSchemaManager), &LIBID_OrvDataStoreLib, 1, 0> {
 public:
  BEGIN_COM_MAP(COrvSchemaManager)
  COM_INTERFACE_ENTRY(IOrvSchemaManager)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(raw_GetRootType)(BSTR* pbstrType) override { return m_store->GetRootType(pbstrType); }
  STDMETHOD(raw_ImportSchema)(BSTR bstrXML) override { return m_store->ImportSchema(bstrXML); }

  CComPtr<COrvDataStore> m_store;
};

class ATL_NO_VTABLE COrvSchemaInfo
    : public CComObjectRootEx<CComMultiThreadModel>,
      public ISupportErrorInfoImpl<&__uuidof(IOrvSchemaInfo)>,
      public IDispatchImpl<IOrvSchemaInfo, &__uuidof(IOrvSchemaInfo), &LIBID_OrvDataStoreLib, 1, 0> {
 public:
  BEGIN_COM_MAP(COrvSchemaInfo)
  COM_INTERFACE_ENTRY(IOrvSchemaInfo)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(raw_IsOfType)(IOrvItem* pItem, BSTR bstrType, VARIANT_BOOL* pb) override {
    return m_store->IsOfType(pItem, bstrType, pb);
  }

  CComPtr<COrvDataStore> m_store;
};

// Makes one of the three helper objects. A new ATL object starts with a count of zero, so it is
// held by AddRef while the interface is asked for. The final Release leaves the caller's reference
// as the only one, or destroys the object if QueryInterface failed.
template <class T, class I>
HRESULT MakeHelper(COrvDataStore* store, I** out, const IID& iid) {
  if (!out) return COrvDataStore::Error(L"The result pointer is null.", iid, E_POINTER);
  *out = nullptr;
  CComObject<T>* p = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&p);
  if (FAILED(hr) || !p) return COrvDataStore::Error(L"Out of memory.", iid, E_OUTOFMEMORY);
  p->AddRef();
  p->m_store = store;
  hr = p->QueryInterface(iid, (void**)out);
  p->Release();
  return hr;
}

STDMETHODIMP COrvDataStore::raw_GetTransaction(IOrvTransaction** pp) {
  return MakeHelper<COrvTransaction>(this, pp, __uuidof(IOrvTransaction));
}
STDMETHODIMP COrvDataStore::raw_GetSchemaManager(IOrvSchemaManager** pp) {
  return MakeHelper<COrvSchemaManager>(this, pp, __uuidof(IOrvSchemaManager));
}
STDMETHODIMP COrvDataStore::raw_GetSchemaInfo(IOrvSchemaInfo** pp) {
  return MakeHelper<COrvSchemaInfo>(this, pp, __uuidof(IOrvSchemaInfo));
}

// ---------------------------------------------------------------- schemas
HRESULT COrvDataStore::ImportSchema(BSTR xml) {
  return Guard(__uuidof(IOrvSchemaManager), [&] {
    State s = Current();
    const HRESULT injected = InjectedFailure("ImportSchema", s.store->folder);
    if (FAILED(injected)) Throw(injected, L"ImportSchema failed (injected).");
    const ParsedSchema parsed = ParseSchemaXml(BstrText(xml));
    Conn& c = ThreadConn(s);
    std::shared_ptr<const Schema> current = s.store->ReloadSchema(c);
    // Every base must be known, and no chain may loop.
    std::map<std::wstring, std::wstring> bases;
    for (const auto& [key, t] : current->types) bases[key] = FoldCase(t.base);
    // New definitions overlay the stored ones, so the checks below see the base types as they will
    // be after the import.
    for (const TypeDef& t : parsed.types) bases[FoldCase(t.name)] = FoldCase(t.base);
    for (const TypeDef& t : parsed.types) {
      if (!t.base.empty() && !bases.count(FoldCase(t.base)))
        Throw(E_INVALIDARG, L"The schema type " + t.name + L" names the unknown base " + t.base + L".");
      std::wstring at = FoldCase(t.name);
      // Follows the base names until one is empty. A loop would never get there, so the walk gives
      // up beyond 64 steps; a real chain may thus have up to 65 types, counting the type itself. A
      // name missing from the map yields an empty base and ends the walk.
      for (int depth = 0; !at.empty(); ++depth) {
        if (depth > 64) Throw(E_INVALIDARG, L"The base types of " + t.name + L" form a loop.");
        at = bases[at];
      }
    }
    RunWrite(c, [&] { UpsertTypes(c, s.store.get(), parsed.types, parsed.indexes); });
    // Refreshes the cached schema, so that later calls through this store find the imported types
    // without a failed lookup first.
    s.store->ReloadSchema(c);
    return S_OK;
  });
}

HRESULT COrvDataStore::GetRootType(BSTR* out) {
  return Guard(__uuidof(IOrvSchemaManager), [&] {
    if (!out) Throw(E_POINTER, L"The result pointer is null.");
    *out = nullptr;
    State s = Current();
    // Uses the cached schema without a reload. A store without a root type gives an empty text and
    // still succeeds.
    std::shared_ptr<const Schema> schema = s.store->GetSchema();
    *out = SysAllocStringLen(schema->root.data(), (UINT)schema->root.size());
    return S_OK;
  });
}

HRESULT COrvDataStore::IsOfType(IOrvItem* item, BSTR type, VARIANT_BOOL* out) {
  return Guard(__uuidof(IOrvSchemaInfo), [&] {
    if (!out) Throw(E_POINTER, L"The result pointer is null.");
    *out = VARIANT_FALSE;
    if (!item) Throw(E_POINTER, L"The item is null.");
    State s = Current();
    std::wstring itemType = ItemType(item);
    if (itemType.empty()) {
      const std::wstring guid = ItemGuid(item);
      RecordRow row;
      // An item that names no type is judged by its stored record. Without a GUID or a matching
      // record the answer stays false, and the call succeeds.
      if (guid.empty() || !FindRecord(ThreadConn(s), guid, row)) return S_OK;
      itemType = row.type;
    }
    const std::wstring wanted = BstrText(type);
    std::shared_ptr<const Schema> schema = s.store->GetSchema();
    // An unknown name may have been imported elsewhere, so the schema is read again before Derives
    // answers.
    if (!schema->Find(itemType) || !schema->Find(wanted)) schema = s.store->ReloadSchema(ThreadConn(s));
    *out = schema->Derives(itemType, wanted) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

}  // namespace orvds
