// The shared state of one store file in this process: the schema and property-key caches, the
// subscribers of change events, and the watcher that brings other processes' changes.
//
// Across processes: while a process has sinks on a store, it has a row in the store's `watcher`
// table, and every writer of another process then also writes its changes, inside their own
// transaction, to the `event_log` table (sequence, origin process, kind, GUID, type, and for a
// removal the record's XML); without watchers nothing is logged. Rows of watchers whose process
// is gone are dropped by the next writer. One thread of the watching process watches the folder
// with inotify (the WAL grows on every commit; a 250 ms poll covers what inotify misses), reads
// the rows after the last one it saw, skips its own, and publishes the others like its own
// commits. An addition or change carries the record as it is when the watcher reads it (only its
// GUID and type when it has been removed since). The log keeps its last 2048 rows; a watcher that
// falls further behind loses the older events.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "DataStoreInternal.h"
#include "OrvFormat.h"
#include "OrvNamespaces.h"

namespace orvds {

namespace {

struct Registry {
  std::mutex m;
  std::map<std::string, std::weak_ptr<Store>> stores;
};
Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: stores may go during unload
  return *r;
}

}  // namespace

Store::Store(std::string folder_, std::string dbPath_, dev_t dev_, ino_t ino_)
    : folder(std::move(folder_)), dbPath(std::move(dbPath_)), dev(dev_), ino(ino_) {}

Store::~Store() {
  std::lock_guard<std::mutex> lock(m_watchControl);
  StopWatcher();
}

std::shared_ptr<Store> Store::Acquire(const std::string& folder, const std::string& dbPath, dev_t dev, ino_t ino) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.m);
  auto it = r.stores.find(folder);
  if (it != r.stores.end()) {
    if (std::shared_ptr<Store> live = it->second.lock()) {
      if (live->dev == dev && live->ino == ino) return live;
    }
  }
  // A new file in that folder (or the first open): its own caches and subscribers. Objects still
  // holding a replaced file keep theirs.
  auto store = std::make_shared<Store>(folder, dbPath, dev, ino);
  r.stores[folder] = store;
  return store;
}

std::unique_ptr<Conn> Store::Connect() {
  struct stat st {};
  if (stat(dbPath.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
    Throw(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
          OrvFormatW(L"The database of the store %S was deleted or replaced; open the store again.", folder.c_str()));
  sqlite3* db = OpenDatabase(dbPath, false);
  return std::make_unique<Conn>(db, shared_from_this());
}

// ---------------------------------------------------------------- schema
std::shared_ptr<const Schema> Store::GetSchema() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_schema;
}

std::shared_ptr<const Schema> Store::ReloadSchema(Conn& c) {
  auto schema = std::make_shared<Schema>();
  {
    Stmt s(c, "SELECT name, base, root FROM schema_type ORDER BY ord, name");
    while (s.Step()) {
      TypeDef t;
      t.name = s.WText(0);
      t.base = s.WText(1);
      t.root = s.Int(2) != 0;
      schema->types.emplace(FoldCase(t.name), std::move(t));
    }
  }
  {
    Stmt s(c, "SELECT type, name, ns, ptype, canbenull, defval, indexed FROM schema_prop ORDER BY ord, name");
    while (s.Step()) {
      auto it = schema->types.find(FoldCase(s.WText(0)));
      if (it == schema->types.end()) continue;
      PropDef p;
      p.name = s.WText(1);
      p.ns = s.WText(2);
      if (!ParsePType(s.WText(3), p.type)) p.type = PType::String;
      p.canBeNull = s.Int(4) != 0;
      p.hasDefault = s.Type(5) != SQLITE_NULL;
      p.defval = s.WText(5);
      p.indexed = s.Int(6) != 0 || p.type == PType::Guid;
      it->second.props.push_back(std::move(p));
    }
  }
  {
    Stmt s(c, "SELECT key, value FROM meta WHERE key IN ('root', 'schema_version')");
    while (s.Step()) {
      if (s.Text(0) == "root")
        schema->root = s.WText(1);
      else
        schema->version = s.Int(1);
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_schema = schema;
  return schema;
}

bool DeclaresGuidProperty(const Schema& schema, const std::wstring& type) {
  const TypeDef* t = schema.Find(type);
  if (!t) return false;
  const PropDef* p = schema.FindProp(*t, L"GUID");
  return p && p->ns == ORV_NS_METADATA;
}

// ---------------------------------------------------------------- property keys
int64_t Store::KeyId(Conn& c, const std::wstring& name, const std::wstring& ns, bool create) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keyIds.find({name, ns});
    if (it != m_keyIds.end()) return it->second;
  }
  for (const auto& [id, key] : c.pendingKeys)
    if (key.first == name && key.second == ns) return id;
  const std::string n8 = ToUtf8(name);
  const std::string ns8 = ToUtf8(ns);
  {
    Stmt s(c, "SELECT id FROM propkey WHERE name = ?1 AND ns = ?2");
    s.Bind(1, n8).Bind(2, ns8);
    if (s.Step()) {
      const int64_t id = s.Int(0);
      // Not one of this transaction's own (those are pending above): committed, so shared.
      auto key = std::make_shared<Key>(Key{name, ns, _bstr_t(name.c_str()), _bstr_t(ns.c_str())});
      std::lock_guard<std::mutex> lock(m_mutex);
      m_keyIds[{name, ns}] = id;
      m_keys[id] = key;
      return id;
    }
  }
  if (!create) return -1;
  Stmt ins(c, "INSERT INTO propkey(name, ns) VALUES (?1, ?2)");
  ins.Bind(1, n8).Bind(2, ns8).Run();
  const int64_t id = sqlite3_last_insert_rowid(c.db);
  c.pendingKeys.push_back({id, {name, ns}});
  return id;
}

std::shared_ptr<const Store::Key> Store::KeyById(Conn& c, int64_t id) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keys.find(id);
    if (it != m_keys.end()) return it->second;
  }
  for (const auto& [pid, key] : c.pendingKeys)
    if (pid == id)
      return std::make_shared<Key>(Key{key.first, key.second, _bstr_t(key.first.c_str()), _bstr_t(key.second.c_str())});
  Stmt s(c, "SELECT name, ns FROM propkey WHERE id = ?1");
  s.Bind(1, id);
  if (!s.Step()) Throw(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"A property of the store has no name.");
  const std::wstring name = s.WText(0);
  const std::wstring ns = s.WText(1);
  auto key = std::make_shared<Key>(Key{name, ns, _bstr_t(name.c_str()), _bstr_t(ns.c_str())});
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keyIds[{name, ns}] = id;
  m_keys[id] = key;
  return key;
}

void Store::CommitKeys(Conn& c) {
  if (c.pendingKeys.empty()) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& [id, key] : c.pendingKeys) {
    m_keyIds[key] = id;
    m_keys[id] =
        std::make_shared<Key>(Key{key.first, key.second, _bstr_t(key.first.c_str()), _bstr_t(key.second.c_str())});
  }
  c.pendingKeys.clear();
}

// ---------------------------------------------------------------- events
CComPtr<IDispatch> MakeEvent(const ItemFactory& items, int kind, IOrvItem* record) {
  static const _bstr_t kNs(ORV_NS_DATASTORE_EVENT);
  static const _bstr_t kType(ORV_DATASTORE_EVENT_PROPERTY_TYPE);
  static const _bstr_t kItem(ORV_DATASTORE_EVENT_PROPERTY_ITEM);
  IOrvItemPtr event = items.NewItem();
  IOrvProperties* props = nullptr;
  HRESULT hr = event->raw_GetProperties(&props);
  if (SUCCEEDED(hr) && props) {
    VARIANT v;
    v.vt = VT_INT;
    v.intVal = kind;
    hr = props->raw_SetValue(kType, kNs, v);
    if (SUCCEEDED(hr)) {
      VARIANT r;
      r.vt = VT_DISPATCH;
      r.pdispVal = record;
      hr = props->raw_SetValue(kItem, kNs, r);
    }
    props->Release();
  }
  if (FAILED(hr)) Throw(hr, L"A change event cannot be made.");
  CComPtr<IDispatch> out;
  event->QueryInterface(__uuidof(IDispatch), (void**)&out);
  return out;
}

const std::string& Store::Origin() {
  static const std::string origin = [] {
    std::random_device rd;
    return std::to_string(getpid()) + "-" + std::to_string(((uint64_t)rd() << 32) ^ rd());
  }();
  return origin;
}

void Store::Publish(const std::vector<Conn::Event>& events) {
  std::lock_guard<std::mutex> lock(m_publish);
  PublishLocked(events);
}

void Store::PublishLocked(const std::vector<Conn::Event>& events) {
  if (events.empty()) return;
  std::vector<CComPtr<IOrvEventDispatcher>> targets;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Subscriber& s : m_subscribers) targets.push_back(s.dispatcher);
  }
  // The dispatchers only queue: nothing here calls into a sink.
  for (const Conn::Event& e : events) {
    if (!e.item) continue;
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = e.item;
    for (auto& d : targets) d->raw_DispatchEvent(v);
  }
}

void Store::PublishValue(const VARIANT& event) {
  std::lock_guard<std::mutex> lock(m_publish);
  std::vector<CComPtr<IOrvEventDispatcher>> targets;
  {
    std::lock_guard<std::mutex> inner(m_mutex);
    for (const Subscriber& s : m_subscribers) targets.push_back(s.dispatcher);
  }
  for (auto& d : targets) d->raw_DispatchEvent(event);
}

std::vector<std::shared_ptr<Store>> Store::Live(const std::string& folder) {
  std::vector<std::shared_ptr<Store>> out;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.m);
  for (auto& [path, weak] : r.stores)
    if (folder.empty() || path == folder)
      if (std::shared_ptr<Store> s = weak.lock()) out.push_back(s);
  return out;
}

void Store::Subscribe(const void* owner, IOrvEventDispatcher* dispatcher) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Subscriber& s : m_subscribers)
      if (s.owner == owner) return;
    m_subscribers.push_back(Subscriber{owner, dispatcher});
    m_subscriberCount.store((int)m_subscribers.size(), std::memory_order_release);
  }
  UpdateWatcher();
}

void Store::Unsubscribe(const void* owner) {
  CComPtr<IOrvEventDispatcher> gone;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_subscribers.begin(); it != m_subscribers.end(); ++it) {
      if (it->owner == owner) {
        gone = it->dispatcher;
        m_subscribers.erase(it);
        break;
      }
    }
    m_subscriberCount.store((int)m_subscribers.size(), std::memory_order_release);
  }
  UpdateWatcher();
}

void Store::UpdateWatcher() {
  // Runs the watcher exactly while there are subscribers.
  std::lock_guard<std::mutex> lock(m_watchControl);
  const bool wanted = m_subscriberCount.load(std::memory_order_acquire) > 0;
  if (wanted && !m_watcher.joinable()) StartWatcher();
  if (!wanted && m_watcher.joinable()) StopWatcher();
}

// ---------------------------------------------------------------- the watcher
void Store::StartWatcher() {
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) return;
  m_stopWatcher = false;
  // The watcher starts from the last row now in the log, and Subscribe returns only after it has
  // read it: a change committed after Advise returned is never missed.
  struct Ready {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto ready = std::make_shared<Ready>();
  m_watcher = std::thread([this, ready] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_ptr<Conn> conn;
    int64_t lastSeq = 0;
    ItemFactory items;
    try {
      conn = Connect();
      // Writers of other processes log their changes while this row is there.
      conn->Exec("BEGIN IMMEDIATE");
      {
        Stmt w(*conn, "INSERT OR REPLACE INTO watcher(origin, pid) VALUES (?1, ?2)");
        w.Bind(1, Origin()).Bind(2, (int64_t)getpid()).Run();
        Stmt s(*conn, "SELECT ifnull(max(seq), 0) FROM event_log");
        if (s.Step()) lastSeq = s.Int(0);
      }
      conn->Exec("COMMIT");
    } catch (...) {
      conn.reset();
    }
    const bool haveItems = SUCCEEDED(items.Init());
    {
      std::lock_guard<std::mutex> lock(ready->m);
      ready->done = true;
    }
    ready->cv.notify_all();
    if (conn && haveItems) {
      const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch >= 0) inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
      for (;;) {
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {watch, POLLIN, 0}};
        poll(fds, watch >= 0 ? 2 : 1, 250);
        if (fds[0].revents & POLLIN) break;
        if (watch >= 0 && (fds[1].revents & POLLIN)) {
          char buf[4096];
          while (read(watch, buf, sizeof buf) > 0) {
          }
        }
        try {
          DeliverForeignRows(*conn, items, lastSeq);
        } catch (...) {
          // A busy or failing read is tried again at the next wake.
        }
      }
      if (watch >= 0) close(watch);
      try {
        Stmt d(*conn, "DELETE FROM watcher WHERE origin = ?1");
        d.Bind(1, Origin()).Run();
      } catch (...) {
        // Left for the next writer to drop once this process is gone.
      }
    }
    conn.reset();
    items = ItemFactory();
    CoUninitialize();
  });
  std::unique_lock<std::mutex> lock(ready->m);
  ready->cv.wait(lock, [&] { return ready->done; });
}

void Store::StopWatcher() {
  if (!m_watcher.joinable()) {
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = -1;
    return;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
  if (m_watcher.get_id() == std::this_thread::get_id())
    m_watcher.detach();
  else
    m_watcher.join();
  close(m_wakeFd);
  m_wakeFd = -1;
}

void Store::DeliverForeignRows(Conn& c, const ItemFactory& items, int64_t& lastSeq) {
  struct Row {
    int64_t seq;
    std::string origin;
    int kind;
    std::wstring guid;
    std::wstring type;
    std::wstring snapshot;
  };
  std::vector<Row> rows;
  {
    Stmt s(c, "SELECT seq, origin, kind, guid, type, snapshot FROM event_log WHERE seq > ?1 ORDER BY seq LIMIT 512");
    s.Bind(1, lastSeq);
    while (s.Step()) rows.push_back(Row{s.Int(0), s.Text(1), (int)s.Int(2), s.WText(3), s.WText(4), s.WText(5)});
  }
  if (rows.empty()) return;
  std::shared_ptr<const Schema> schema = GetSchema();
  std::vector<Conn::Event> events;
  for (const Row& r : rows) {
    lastSeq = r.seq;
    if (r.origin == Origin()) continue;
    IOrvItemPtr record;
    if (r.kind == EOrvDataStoreEventType_Removed) {
      record = items.NewItem();
      if (FAILED(record->raw_FromXML(_bstr_t(r.snapshot.c_str())))) continue;
    } else {
      RecordRow row;
      if (FindRecord(c, r.guid, row)) {
        record = ReadRecord(c, items, row, nullptr, schema && DeclaresGuidProperty(*schema, row.type));
      } else {
        // Removed since (its removal follows): the record's identity is all that is left.
        record = items.NewItem();
        record->raw_PutGUID(_bstr_t(r.guid.c_str()));
        record->raw_PutSchemaType(_bstr_t(r.type.c_str()));
      }
    }
    events.push_back(Conn::Event{r.kind, MakeEvent(items, r.kind, record)});
  }
  Publish(events);
}

}  // namespace orvds
