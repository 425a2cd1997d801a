// Errors, text conversions and the SQLite connections of the data store.
#include <cerrno>

#include "DataStoreInternal.h"
#include "OrvFormat.h"
#include "OrvUnicode.h"

namespace orvds {

// Turns SQLite result codes into DsError exceptions that carry an HRESULT and a text, converts
// between UTF-8 and wide strings, and opens and owns the connections. OpenDatabase yields a
// configured handle, which Conn keeps together with its cached statements until its destructor
// releases both. Preparing, binding and stepping report their failures through ThrowSql, which
// leaves only by an exception. The busy time-out and the count of live connections are
// process-wide atomics, readable from any thread without a lock.
void Throw(HRESULT hr, std::wstring text) { throw DsError{hr, std::move(text)}; }

void ThrowSql(int rc, sqlite3* db, const wchar_t* what) {
  // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xFF gives 5, which is SQLITE_BUSY.
  const int primary = rc & 0xFF;
  std::wstring detail = db ? FromUtf8(std::string(sqlite3_errmsg(db))) : FromUtf8(std::string(sqlite3_errstr(rc)));
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: Throw(ORV_E_DATASTORE_BUSY, ORV_DATASTORE_BUSY_TEXT);
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: Throw(ORV_E_DATASTORE_CORRUPT, ORV_DATASTORE_CORRUPT_TEXT);
    case SQLITE_NOMEM: Throw(E_OUTOFMEMORY, L"Out of memory.");
    case SQLITE_FULL: Throw(HRESULT_FROM_WIN32(ERROR_DISK_FULL), OrvFormatW(L"%s: the disk is full.", what));
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      Throw(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            OrvFormatW(L"%s: the store cannot be written (%s).", what, detail.c_str()));
    case SQLITE_CANTOPEN:
      Throw(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
            OrvFormatW(L"%s: the database cannot be opened (%s).", what, detail.c_str()));
    case SQLITE_CONSTRAINT: Throw(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), OrvFormatW(L"%s: %s.", what, detail.c_str()));
    default: Throw(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE), OrvFormatW(L"%s: %s.", what, detail.c_str()));
  }
}

std::string ToUtf8(const wchar_t* s, size_t n) { return orv::WideToUtf8(std::wstring_view(s ? s : L"", s ? n : 0)); }
std::wstring FromUtf8(const char* s, size_t n) { return orv::Utf8ToWide(std::string_view(s ? s : "", s ? n : 0)); }
std::wstring BstrText(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
// Folds A to Z only, so an accented capital stays as it is. ReloadSchema keys its types by the
// result, so a lookup there must fold the same way.
std::wstring FoldCase(const std::wstring& s) {
  std::wstring out(s);
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
  return out;
}

// ---------------------------------------------------------------- busy time-out
namespace {
std::atomic<int> g_busyTimeoutMs{10000};
}
int BusyTimeoutMs() { return g_busyTimeoutMs.load(); }
// Zero or a negative value brings back 10000. Connections already open keep their time-out,
// because OpenDatabase reads it once for each connection.
void SetBusyTimeoutMs(int ms) { g_busyTimeoutMs.store(ms > 0 ? ms : 10000); }

// ---------------------------------------------------------------- connections
sqlite3* OpenDatabase(const std::string& dbPath, bool create) {
  sqlite3* db = nullptr;
  // Each connection serves one thread: no SQLite mutex of its own.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(dbPath.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and the system error must be read
    // before that handle is closed. It separates a refused permission from other causes of
    // SQLITE_CANTOPEN.
    const int err = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close(db);
    if ((rc & 0xFF) == SQLITE_CANTOPEN && (err == EACCES || err == EPERM || err == EROFS))
      Throw(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            OrvFormatW(L"The store database %S cannot be opened for writing.", dbPath.c_str()));
    // The handle is closed by now, so the text comes from the code alone.
    ThrowSql(rc, nullptr, L"Opening the store");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BusyTimeoutMs());
  // Reads of big stores go through a mapping rather than a read call per page.
  for (const char* sql : {"PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL", "PRAGMA mmap_size=2147418112",
                          "PRAGMA cache_size=-8192"}) {
    // Foreign keys, the mapping and the cache size are set per connection, so each open repeats
    // them. A negative cache_size counts KiB: -8192 is 8 MiB.
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      try {
        ThrowSql(rc, db, L"Opening the store");
      } catch (...) {
        // Closed only here because ThrowSql still reads the error message from the handle.
        sqlite3_close(db);
        throw;
      }
    }
  }
  return db;
}

namespace {
std::atomic<LONG> g_liveConnections{0};
}
LONG LiveConnections() { return g_liveConnections.load(); }

Conn::Conn(sqlite3* db_, std::shared_ptr<Store> store_) : db(db_), store(std::move(store_)) {
  g_liveConnections.fetch_add(1);
}

Conn::~Conn() {
  g_liveConnections.fetch_sub(1);
  // Finalized before the close: sqlite3_close_v2 puts off the real close while statements remain.
  for (auto& [sql, s] : m_cache) sqlite3_finalize(s);
  m_cache.clear();
  if (db) {
    // An open transaction ends with its connection: rolled back.
    sqlite3_close_v2(db);
    db = nullptr;
  }
}

sqlite3_stmt* Conn::Prepare(const char* sql) {
  auto it = m_cache.find(sql);
  if (it != m_cache.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) ThrowSql(rc, db, L"Preparing a statement");
  // Conditions make many shapes of statement; keep the cache bounded.
  if (m_cache.size() >= 256) {
    // The new statement is not in the cache yet, so it survives this clearing.
    for (auto& [text, old] : m_cache) sqlite3_finalize(old);
    m_cache.clear();
  }
  m_cache.emplace(sql, s);
  return s;
}

void Conn::Exec(const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) ThrowSql(rc, db, L"Running a statement");
}

Stmt& Stmt::Check(int rc) {
  if (rc != SQLITE_OK) ThrowSql(rc, m_conn.db, L"Binding a value");
  return *this;
}

int Stmt::StepRc() { return sqlite3_step(m_s); }

bool Stmt::Step() {
  const int rc = sqlite3_step(m_s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  ThrowSql(rc, m_conn.db, L"Reading or writing the store");
}

}  // namespace orvds
