// orvthumb generate: one item per file in the item store, the thumbnail service asked for their
// thumbnails, the background ones awaited through the service's events, every thumbnail written
// out as a JPEG file, and a summary.
//
// The wait ends by a completion rule, never by hope: an item is done when the event of its full
// thumbnail set has come. A failed item sends no event, so when no event has come for a while
// (a few times the longest gap between two events, at least two seconds), the items still awaited
// are tried once on this thread with their plug-ins: those that fail there are failures, with the
// plug-in's own reason; those that work are still awaited. After --timeout seconds without any
// event the wait ends, and what has not come is a failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "OrvFormat.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "OrvWinTime.h"
#include "console.h"
#include "events.h"
#include "mediatype.h"
#include "orvthumb.h"
#include "platform.h"
#include "values.h"

namespace orvthumb {
namespace {

namespace fs = std::filesystem;

// Items per store query: an "in" list of this many quoted paths or GUIDs stays far below the
// store's limit on the length of a condition.
constexpr size_t kQueryChunk = 500;
// The shortest quiet before the items still awaited are tried on this thread.
constexpr Clock::duration kShortestQuiet = std::chrono::seconds(2);
// How long one round of such tries may take before the wait goes on.
constexpr Clock::duration kTryRound = std::chrono::seconds(2);

const wchar_t kPropertyItemType[] = L"ItemType";
const wchar_t kPropertyUri[] = L"URI";
const wchar_t kPropertyLastModifiedDate[] = L"LastModifiedDate";

enum class Origin { New, Known, Changed };
enum class Outcome { Waiting, Stored, MadeAtOnce, MadeInBackground, Failed };

struct Item {
  std::string path;   // canonical Linux path
  std::string shown;  // as the person named it
  std::wstring uri;   // the path in the platform's form
  MediaType type;
  double modified = 0.0;  // UTC OLE date, whole seconds
  std::wstring guid;
  IOrvItemPtr object;  // the item as the store holds it (with its GUID)
  Origin origin = Origin::New;
  Outcome outcome = Outcome::Waiting;
  bool awaited = false;  // its full set is to come by event
  bool tried = false;    // its plug-ins were tried on this thread
  std::wstring reason, document;
};

struct Failure {
  std::string shown;
  std::string reason;
  std::wstring document;  // behind --verbose
};

template <class Ptr>
Ptr Create(const CLSID& clsid) {
  Ptr object;
  const HRESULT hr = object.CreateInstance(clsid);
  if (FAILED(hr)) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
    throw _com_error(hr, info);
  }
  return object;
}

_variant_t DateValue(double date) {
  _variant_t v;
  v.vt = VT_DATE;
  v.date = date;
  return v;
}

double ReadDouble(IOrvProperties* properties, const wchar_t* name, const wchar_t* ns) {
  _variant_t v = properties->GetValue(name, ns);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return 0.0;
  v.ChangeType(VT_R8);
  return v.dblVal;
}

long ReadInt(IOrvProperties* properties, const wchar_t* name, const wchar_t* ns) {
  _variant_t v = properties->GetValue(name, ns);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return 0;
  v.ChangeType(VT_I4);
  return v.lVal;
}

bool ReadBool(IOrvProperties* properties, const wchar_t* name, const wchar_t* ns) {
  _variant_t v = properties->GetValue(name, ns);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return false;
  v.ChangeType(VT_BOOL);
  return v.boolVal != VARIANT_FALSE;
}

std::wstring ReadText(IOrvProperties* properties, const wchar_t* name, const wchar_t* ns) {
  _variant_t v = properties->GetValue(name, ns);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return std::wstring();
  v.ChangeType(VT_BSTR);
  return Text(_bstr_t(v));
}

// "a","b","c" for a store condition; a quote inside a text is doubled.
template <class It, class Get>
std::wstring QuotedList(It begin, It end, Get get) {
  std::wstring list;
  for (It it = begin; it != end; ++it) {
    if (!list.empty()) list += L',';
    list += L'"';
    for (wchar_t c : get(*it)) {
      if (c == L'"') list += L'"';
      list += c;
    }
    list += L'"';
  }
  return list;
}

std::wstring NewGuidText() {
  GUID guid;
  if (FAILED(CoCreateGuid(&guid))) _com_issue_error(E_FAIL);
  wchar_t text[64] = {};
  StringFromGUID2(guid, text, 64);
  return text;
}

// A file's modification time as a UTC OLE date (whole seconds, as the platform's dates are).
bool ModifiedDate(const struct stat& st, double& date) {
  time_t seconds = st.st_mtim.tv_sec;
  struct tm utc;
  if (!gmtime_r(&seconds, &utc)) return false;
  SYSTEMTIME t{};
  t.wYear = (WORD)(utc.tm_year + 1900);
  t.wMonth = (WORD)(utc.tm_mon + 1);
  t.wDay = (WORD)utc.tm_mday;
  t.wHour = (WORD)utc.tm_hour;
  t.wMinute = (WORD)utc.tm_min;
  t.wSecond = (WORD)std::min(utc.tm_sec, 59);
  return SystemTimeToVariantTime(&t, &date) != 0;
}

double NowAsOleDate() {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  t.wMilliseconds = 0;
  double date = 0.0;
  SystemTimeToVariantTime(&t, &date);
  return date;
}

constexpr double kOneSecond = 1.0 / 86400.0;

// ---------------------------------------------------------------- the files

struct Found {
  std::string path;  // absolute
  std::string shown;
};

bool IsHidden(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

bool IsExcluded(const fs::path& dir, const std::vector<fs::path>& excluded) {
  std::error_code ec;
  for (const fs::path& e : excluded)
    if (fs::equivalent(dir, e, ec)) return true;
  return false;
}

// The files a PATH names: itself, or every regular file below a folder (hidden names, the store
// and the output folder left out), in name order.
void CollectPath(const std::string& arg, const std::vector<fs::path>& excluded, std::vector<Found>& files,
                 std::vector<Failure>& failures) {
  std::error_code ec;
  const fs::path given(arg);
  const fs::file_status status = fs::status(given, ec);
  if (ec || !fs::exists(status)) {
    const int error = ec ? ec.value() : ENOENT;
    failures.push_back({arg, error == ENOENT ? "no such file or folder" : std::strerror(error), L""});
    return;
  }
  if (fs::is_regular_file(status)) {
    files.push_back({fs::absolute(given, ec).lexically_normal().string(), arg});
    return;
  }
  if (!fs::is_directory(status)) {
    failures.push_back({arg, "not a regular file", L""});
    return;
  }
  std::vector<Found> below;
  fs::recursive_directory_iterator it(given, fs::directory_options::none, ec), end;
  if (ec) {
    failures.push_back({arg, "the folder cannot be read (" + ec.message() + ")", L""});
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      failures.push_back({arg, "part of the folder cannot be read (" + ec.message() + ")", L""});
      break;
    }
    const fs::path& p = it->path();
    std::error_code e;
    if (IsHidden(p)) {
      if (it->is_directory(e)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(e)) {
      if (it->is_symlink(e) || IsExcluded(p, excluded)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(e)) below.push_back({fs::absolute(p, e).lexically_normal().string(), p.string()});
  }
  std::sort(below.begin(), below.end(), [](const Found& a, const Found& b) { return a.shown < b.shown; });
  files.insert(files.end(), below.begin(), below.end());
}

// The item a file becomes, or a failure that says why it cannot be one.
bool ExamineFile(const Found& file, const std::set<std::wstring>& served, Item& item, Failure& failure) {
  failure = {file.shown, "", L""};
  std::error_code ec;
  const fs::path canonical = fs::canonical(file.path, ec);
  item.path = ec ? file.path : canonical.string();
  item.shown = file.shown;

  const int fd = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure.reason =
        errno == ENOENT ? "no such file" : std::string("the file cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  struct stat st;
  unsigned char head[kMediaSniffBytes];
  ssize_t got = fstat(fd, &st) == 0 ? read(fd, head, sizeof head) : -1;
  const int readError = errno;
  close(fd);
  if (got < 0) {
    failure.reason = std::string("the file cannot be read (") + std::strerror(readError) + ")";
    return false;
  }
  if (!ModifiedDate(st, item.modified)) {
    failure.reason = "the file's modification time cannot be given as a date";
    return false;
  }
  item.type = DetectMediaType(head, (size_t)got, item.path);
  if (item.type.mime.empty()) {
    failure.reason = "unsupported type: not a picture, audio or video file";
    return false;
  }
  if (!served.count(FoldType(item.type.mime))) {
    failure.reason = "unsupported type: no thumbnail plug-in serves " + orv::WideToUtf8(item.type.mime);
    return false;
  }
  if (!IsReachable(item.path)) {
    failure.reason = "its name cannot reach the platform (it holds \\ or one of < > : \" | ? *)";
    return false;
  }
  item.uri = ToPlatformPath(item.path);
  return true;
}

// ---------------------------------------------------------------- the item store

// The items the store already holds for these files, found by "URI".
void FindKnownItems(IOrvDataStore* store, std::vector<Item>& items) {
  std::map<std::wstring, IOrvItemPtr> byUri;
  for (size_t start = 0; start < items.size(); start += kQueryChunk) {
    const size_t stop = std::min(items.size(), start + kQueryChunk);
    const std::wstring condition = L"Item.URI in (" +
                                   QuotedList(items.begin() + (ptrdiff_t)start, items.begin() + (ptrdiff_t)stop,
                                              [](const Item& i) { return i.uri; }) +
                                   L")";
    IOrvEnumPtr found = store->Query(L"Item", _variant_t(condition.c_str()));
    const LONG count = found ? found->GetCount() : 0;
    for (LONG i = 0; i < count; ++i) {
      const IOrvItemPtr record(ObjectOf(found->Item(IntValue(i))));
      if (!record) continue;
      const std::wstring uri = ReadText(record->GetProperties(), kPropertyUri, ORV_NS_METADATA);
      byUri.emplace(uri, record);  // the first record of a path is its item
    }
  }
  for (Item& item : items) {
    auto it = byUri.find(item.uri);
    if (it == byUri.end()) continue;
    item.object = it->second;
    item.guid = Text(item.object->GetGUID());
    IOrvPropertiesPtr properties = item.object->GetProperties();
    const double stored = ReadDouble(properties, kPropertyLastModifiedDate, ORV_NS_METADATA);
    const std::wstring storedType = ReadText(properties, kPropertyItemType, ORV_NS_METADATA);
    const bool changed = std::abs(stored - item.modified) > kOneSecond / 100 || storedType != item.type.mime;
    item.origin = changed ? Origin::Changed : Origin::Known;
  }
}

void SetItemValues(Item& item) {
  IOrvPropertiesPtr properties = item.object->GetProperties();
  properties->SetValue(kPropertyItemType, ORV_NS_METADATA, _variant_t(item.type.mime.c_str()));
  properties->SetValue(kPropertyUri, ORV_NS_METADATA, _variant_t(item.uri.c_str()));
  properties->SetValue(kPropertyLastModifiedDate, ORV_NS_METADATA, DateValue(item.modified));
  item.object->PutSchemaType(item.type.schema.c_str());
}

// The new items, added in one call (all or none).
void AddNewItems(IOrvDataStore* store, std::vector<Item>& items) {
  IOrvEnumPtr added = Create<IOrvEnumPtr>(CLSID_OrvEnum);
  for (Item& item : items) {
    if (item.origin != Origin::New) continue;
    item.object = Create<IOrvItemPtr>(CLSID_OrvItem);
    item.guid = NewGuidText();
    item.object->PutGUID(item.guid.c_str());
    SetItemValues(item);
    added->Add(_variant_t(static_cast<IDispatch*>(item.object.GetInterfacePtr()), true));
  }
  if (added->GetCount() > 0) store->AddItem(added);
}

// ---------------------------------------------------------------- trying plug-ins on this thread

struct TryResult {
  bool works = false;
  std::wstring reason, document;
};

// The item's plug-ins run here, as a generator's worker runs them: whether one makes thumbnails,
// and if none does, the first one's reason.
TryResult TryPlugins(IOrvThumbnailFactoryPtr& factory, const Item& item) {
  TryResult result;
  try {
    if (!factory) factory = Create<IOrvThumbnailFactoryPtr>(CLSID_OrvThumbnailFactory);
    IOrvEnumPtr plugins = factory->CreatePlugin(item.object);
    const LONG count = plugins ? plugins->GetCount() : 0;
    for (LONG i = 0; i < count; ++i) {
      const IOrvThumbnailPtr plugin(ObjectOf(plugins->Item(IntValue(i))));
      if (!plugin) continue;
      try {
        IOrvEnumPtr made = plugin->Generate(item.object, IntValue(0));
        if (made && made->GetCount() > 0) {
          result.works = true;
          return result;
        }
      } catch (const _com_error& e) {
        if (result.reason.empty()) {
          const ErrorReport report = Describe(e);
          result.reason = report.reason;
          result.document = report.document;
        }
      }
    }
    if (result.reason.empty())
      result.reason = count ? L"its plug-in made no thumbnail of it (the file may be damaged)"
                            : L"no thumbnail plug-in serves " + item.type.mime;
  } catch (const _com_error& e) {
    const ErrorReport report = Describe(e);
    result.reason = L"its plug-ins cannot be run: " + report.reason;
    result.document = report.document;
  }
  return result;
}

// ---------------------------------------------------------------- the thumbnails

struct Thumbnail {
  long width = 0, height = 0;
  bool draft = false;
  double made = 0.0;
};

// The thumbnails of a result or query, by item GUID (upper case).
std::map<std::wstring, std::vector<Thumbnail>> ThumbnailsByItem(IOrvEnum* thumbnails) {
  std::map<std::wstring, std::vector<Thumbnail>> byItem;
  const LONG count = thumbnails ? thumbnails->GetCount() : 0;
  for (LONG i = 0; i < count; ++i) {
    const IOrvItemPtr t(ObjectOf(thumbnails->Item(IntValue(i))));
    if (!t) continue;
    IOrvPropertiesPtr p = t->GetProperties();
    Thumbnail thumbnail;
    thumbnail.width = ReadInt(p, THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
    thumbnail.height = ReadInt(p, THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS);
    thumbnail.draft = ReadBool(p, THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS);
    thumbnail.made = ReadDouble(p, THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, THUMBNAIL_NS);
    byItem[Upper(ReadText(p, THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS))].push_back(thumbnail);
  }
  return byItem;
}

struct Written {
  size_t files = 0;
  size_t drafts = 0;
  std::map<long, size_t> bySide;  // longer side -> count (full sets only)
  unsigned long long bytes = 0;
  std::vector<std::string> errors;
};

bool WriteBytes(const fs::path& file, const _variant_t& data, unsigned long long& bytes, std::string& error) {
  if (data.vt != (VT_ARRAY | VT_UI1) || !data.parray) {
    error = file.string() + ": the store holds no picture for it";
    return false;
  }
  LONG upper = -1, lower = 0;
  SafeArrayGetUBound(data.parray, 1, &upper);
  SafeArrayGetLBound(data.parray, 1, &lower);
  const size_t size = upper >= lower ? (size_t)(upper - lower + 1) : 0;
  void* raw = nullptr;
  if (FAILED(SafeArrayAccessData(data.parray, &raw))) {
    error = file.string() + ": the picture cannot be read";
    return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(raw), (std::streamsize)size);
  out.close();
  SafeArrayUnaccessData(data.parray);
  if (!out) {
    error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  bytes += size;
  return true;
}

// Writes the thumbnails of items as they become final, while others are still being made: every
// stored thumbnail of an item that got its set as "<name>_<longer side>.jpg", or only the draft of
// one that got no more, as "<name>_draft.jpg". The names are fixed for the whole run
// up front: the file's name without its extension, numbered when an earlier item took it.
class OutputWriter {
 public:
  OutputWriter(const fs::path& storeFolder, const fs::path& outFolder, const std::vector<Item>& items)
      : m_storeFolder(storeFolder), m_out(outFolder) {
    std::set<std::string> taken;
    for (const Item& item : items) {
      const std::string stem = fs::path(item.path).stem().string();
      std::string name = stem;
      for (int n = 2; !taken.insert(name).second; ++n) name = stem + "-" + std::to_string(n);
      m_names[Upper(item.guid)] = name;
    }
  }

  // Each item once; `draftsOnly` for items whose full set did not come. Raises _com_error when
  // the thumbnail store cannot be read.
  void Write(const std::vector<const Item*>& items, bool draftsOnly);
  bool IsWritten(const Item& item) const { return m_done.count(Upper(item.guid)) != 0; }
  const Written& Result() const { return m_written; }

 private:
  void WriteOne(const std::wstring& key, const IOrvItemPtr& thumbnail, bool draft);

  const fs::path m_storeFolder, m_out;
  IOrvDataStorePtr m_store;
  std::map<std::wstring, std::string> m_names;
  std::set<std::wstring> m_done;
  std::set<std::string> m_files;  // the names written, without ".jpg"
  Written m_written;
};

void OutputWriter::Write(const std::vector<const Item*>& items, bool draftsOnly) {
  std::vector<const Item*> wanted;
  for (const Item* item : items)
    if (m_done.insert(Upper(item->guid)).second) wanted.push_back(item);
  if (wanted.empty()) return;
  if (!m_store) m_store = OpenStore((m_storeFolder / "Thumbnail").string(), kOpenExisting);

  for (size_t start = 0; start < wanted.size(); start += kQueryChunk) {
    const size_t stop = std::min(wanted.size(), start + kQueryChunk);
    const std::wstring condition = std::wstring(SCHEMA_TYPE_THUMBNAIL) + L"." + THUMBNAIL_PROPERTY_ITEMGUID + L" in (" +
                                   QuotedList(wanted.begin() + (ptrdiff_t)start, wanted.begin() + (ptrdiff_t)stop,
                                              [](const Item* i) { return i->guid; }) +
                                   L")";
    IOrvEnumPtr found = m_store->Query(SCHEMA_TYPE_THUMBNAIL, _variant_t(condition.c_str()));
    // Per item: its full set; its draft only when that is all there is.
    std::map<std::wstring, std::vector<IOrvItemPtr>> full, drafts;
    const LONG count = found ? found->GetCount() : 0;
    for (LONG i = 0; i < count; ++i) {
      const IOrvItemPtr t(ObjectOf(found->Item(IntValue(i))));
      if (!t) continue;
      IOrvPropertiesPtr p = t->GetProperties();
      const std::wstring key = Upper(ReadText(p, THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS));
      const bool draft = ReadBool(p, THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS);
      // An old full set of an item whose new one did not come is not its thumbnail any more.
      if (!draft && draftsOnly) continue;
      (draft ? drafts : full)[key].push_back(t);
    }
    for (const auto& [key, list] : full)
      for (const IOrvItemPtr& t : list) WriteOne(key, t, false);
    for (const auto& [key, list] : drafts)
      if (!full.count(key))
        for (const IOrvItemPtr& t : list) WriteOne(key, t, true);
  }
}

void OutputWriter::WriteOne(const std::wstring& key, const IOrvItemPtr& thumbnail, bool draft) {
  IOrvPropertiesPtr p = thumbnail->GetProperties();
  const long width = ReadInt(p, THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
  const long height = ReadInt(p, THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS);
  // Named by the longer side, which a turn by the picture's orientation keeps; a second
  // thumbnail of one side (not in a set the plug-ins make) is numbered.
  const std::string base =
      m_names[key] + (draft ? std::string("_draft") : "_" + std::to_string(std::max(width, height)));
  std::string name = base;
  for (int n = 2; !m_files.insert(name).second; ++n) name = base + "-" + std::to_string(n);
  const std::string file = name + ".jpg";
  std::string error;
  if (!WriteBytes(m_out / file, p->GetValue(THUMBNAIL_PROPERTY_DATA, THUMBNAIL_NS), m_written.bytes, error)) {
    m_written.errors.push_back(error);
    return;
  }
  ++m_written.files;
  if (draft)
    ++m_written.drafts;
  else
    ++m_written.bySide[std::max(width, height)];
}

// ---------------------------------------------------------------- the run

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void Fatal(const std::string& what, const ErrorReport& report, bool verbose) {
  Err("orvthumb: " + what + ": " + orv::WideToUtf8(report.reason) + "\n");
  if (verbose) Err(report.document + L"\n");
}

class Run {
 public:
  explicit Run(const Options& options) : m_options(options), m_started(Clock::now()) {}
  int Execute();

 private:
  bool Prepare();
  bool StartService();
  void Request();
  void Wait();
  void TryWaitingItems(Clock::time_point until);
  // Writes these items' thumbnails now; a store that cannot be read ends the writing.
  void WriteOut(const std::vector<const Item*>& items, bool draftsOnly);
  void Fail(Item& item, std::wstring reason, std::wstring document);
  // With --verbose: how far the run is, and when.
  void Step(const std::string& what) const;
  int Summarise(const Written& written);

  const Options& m_options;
  const Clock::time_point m_started;
  fs::path m_store, m_out;
  std::vector<Item> m_items;
  std::vector<Failure> m_failures;
  IOrvDataStorePtr m_itemStore;
  IOrvThumbnailServicePtr m_service;
  IOrvThumbnailFactoryPtr m_factory;
  std::shared_ptr<EventTracker> m_tracker = std::make_shared<EventTracker>();
  EventConnection m_connection;
  std::unique_ptr<OutputWriter> m_writer;
  bool m_writeFailed = false;
};

bool Run::Prepare() {
  std::error_code ec;
  m_store = fs::absolute(m_options.store, ec).lexically_normal();
  m_out = fs::absolute(m_options.out, ec).lexically_normal();
  fs::create_directories(m_out, ec);
  if (ec || !fs::is_directory(m_out) || access(m_out.c_str(), W_OK | X_OK) != 0) {
    Err("orvthumb: cannot write thumbnails into " + m_out.string() + " (" +
        (ec ? ec.message() : std::string(std::strerror(errno))) + ")\n");
    return false;
  }

  std::vector<Found> files;
  for (const std::string& path : m_options.paths) CollectPath(path, {m_store, m_out}, files, m_failures);
  const std::set<std::wstring> served = RegisteredPluginTypes();
  std::set<std::string> seen;
  for (const Found& file : files) {
    Item item;
    Failure failure;
    if (!ExamineFile(file, served, item, failure)) {
      m_failures.push_back(failure);
      continue;
    }
    if (!seen.insert(item.path).second) continue;  // named twice
    m_items.push_back(std::move(item));
  }
  return true;
}

// The service object is made on a thread of its own while the items go into the store: it touches
// no store before Init, and loading the component is a good part of a short run.
class ServiceMaker {
 public:
  ServiceMaker() : m_thread([this] { Make(); }) {}
  // A service that was not taken goes with the maker.
  ~ServiceMaker() {
    if (m_thread.joinable()) m_thread.join();
  }
  ServiceMaker(const ServiceMaker&) = delete;
  ServiceMaker& operator=(const ServiceMaker&) = delete;

  // The service, or raises the creation's _com_error; waits for the thread.
  IOrvThumbnailServicePtr Take() {
    if (m_thread.joinable()) m_thread.join();
    if (FAILED(m_hr)) {
      const HRESULT hr = m_hr;
      m_hr = S_OK;
      throw _com_error(hr, m_info.Detach());
    }
    return std::move(m_service);
  }

 private:
  void Make() {
    m_hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(m_hr)) return;
    m_hr = m_service.CreateInstance(CLSID_OrvThumbnailService);
    if (FAILED(m_hr)) {
      IErrorInfo* info = nullptr;
      if (GetErrorInfo(0, &info) == S_OK) m_info.Attach(info);
    }
    CoUninitialize();
  }

  IOrvThumbnailServicePtr m_service;
  HRESULT m_hr = S_OK;
  IErrorInfoPtr m_info;
  std::thread m_thread;  // last: it starts once the fields exist
};

bool Run::StartService() {
  ServiceMaker maker;
  try {
    m_itemStore = OpenStore(m_store.string(), kOpenCreate);
  } catch (const _com_error& e) {
    Fatal("cannot open the item store " + m_store.string(), Describe(e), m_options.verbose);
    return false;
  }
  try {
    FindKnownItems(m_itemStore, m_items);
    AddNewItems(m_itemStore, m_items);
  } catch (const _com_error& e) {
    Fatal("cannot add the items to the store " + m_store.string(), Describe(e), m_options.verbose);
    return false;
  }
  if (m_options.verbose) {
    for (const Item& item : m_items) {
      const char* origin = item.origin == Origin::New ? "added" : item.origin == Origin::Known ? "known" : "changed";
      Err(std::string(origin) + " " + item.shown + " as " + orv::WideToUtf8(item.type.mime) + " " +
          orv::WideToUtf8(item.guid) + "\n");
    }
  }
  Step("items in the store");
  try {
    m_service = maker.Take();
  } catch (const _com_error& e) {
    Fatal("cannot create the thumbnail service", Describe(e), m_options.verbose);
    return false;
  }
  Step("service created");
  // Connected before anything is asked, so that no event goes by unseen.
  try {
    IUnknownPtr sink(static_cast<IOrvEventSink*>(new EventSink(m_tracker)), false);
    m_connection.Connect(m_service, sink);
  } catch (const _com_error& e) {
    Fatal("cannot follow the thumbnail service's events", Describe(e), m_options.verbose);
    return false;
  }
  for (const Item& item : m_items) m_tracker->Follow(item.guid);
  try {
    m_service->Init(ToPlatformPath(m_store.string()).c_str());
  } catch (const _com_error& e) {
    Fatal("cannot start the thumbnail service on " + m_store.string(), Describe(e), m_options.verbose);
    return false;
  }
  m_writer = std::make_unique<OutputWriter>(m_store, m_out, m_items);
  return true;
}

void Run::WriteOut(const std::vector<const Item*>& items, bool draftsOnly) {
  if (m_writeFailed || items.empty()) return;
  try {
    m_writer->Write(items, draftsOnly);
  } catch (const _com_error& e) {
    Fatal("cannot read the thumbnail store", Describe(e), m_options.verbose);
    m_writeFailed = true;
  }
}

void Run::Step(const std::string& what) const {
  if (!m_options.verbose) return;
  char at[32];
  std::snprintf(at, sizeof at, "%8.3f s  ", std::chrono::duration<double>(Clock::now() - m_started).count());
  Err(at + what + "\n");
}

void Run::Fail(Item& item, std::wstring reason, std::wstring document) {
  item.outcome = Outcome::Failed;
  item.reason = std::move(reason);
  item.document = std::move(document);
}

void Run::Request() {
  const double askedAt = NowAsOleDate();
  IOrvEnumPtr request = Create<IOrvEnumPtr>(CLSID_OrvEnum);
  for (Item& item : m_items)
    if (item.origin != Origin::Changed)
      request->Add(_variant_t(static_cast<IDispatch*>(item.object.GetInterfacePtr()), true));

  std::map<std::wstring, std::vector<Thumbnail>> answered;
  if (request->GetCount() > 0) {
    // One thumbnail per item tells whether its set is there (the files come from the store
    // later, every size); the synchronous flag makes the missing sets at once, all sizes.
    const int32_t flags = EOrvThumbnailSize_Large | (m_options.sync ? EOrvGetThumbnailsFlags_SynchronousStoreToDB : 0);
    IOrvEnumPtr result = m_service->GetThumbnails(request, IntValue(flags));
    answered = ThumbnailsByItem(result);
  }

  // The items whose stored set is older than their file (a change that was never made good) go the
  // way of changed items: the item store tells the generator, which makes their sets anew.
  IOrvEnumPtr changed = Create<IOrvEnumPtr>(CLSID_OrvEnum);
  std::vector<Item*> updated;
  for (Item& item : m_items) {
    if (item.origin != Origin::Changed) {
      const auto it = answered.find(Upper(item.guid));
      const std::vector<Thumbnail> none;
      const std::vector<Thumbnail>& thumbnails = it == answered.end() ? none : it->second;
      double newestFull = -1.0;
      for (const Thumbnail& t : thumbnails)
        if (!t.draft) newestFull = std::max(newestFull, t.made);
      if (newestFull >= 0.0 && newestFull + kOneSecond >= item.modified) {
        item.outcome = m_options.sync && newestFull >= askedAt - kOneSecond ? Outcome::MadeAtOnce : Outcome::Stored;
        continue;
      }
      if (newestFull < 0.0) {
        if (m_options.sync && thumbnails.empty()) {
          // Nothing could be made at once: the plug-ins say why.
          item.tried = true;
          TryResult tried = TryPlugins(m_factory, item);
          if (!tried.works) {
            Fail(item, std::move(tried.reason), std::move(tried.document));
            continue;
          }
        }
        item.awaited = true;  // the request queued it: its full set is on the way
        continue;
      }
      item.origin = Origin::Changed;
    }
    SetItemValues(item);
    changed->Add(_variant_t(static_cast<IDispatch*>(item.object.GetInterfacePtr()), true));
    updated.push_back(&item);
    item.awaited = true;
  }
  if (!updated.empty()) {
    try {
      m_itemStore->UpdateItems(changed);
    } catch (const _com_error& e) {
      const ErrorReport report = Describe(e);
      for (Item* item : updated) Fail(*item, L"its change cannot be stored: " + report.reason, report.document);
    }
  }
}

void Run::TryWaitingItems(Clock::time_point until) {
  for (Item& item : m_items) {
    if (Clock::now() >= until) return;
    if (!item.awaited || item.tried || item.outcome != Outcome::Waiting || m_tracker->IsComplete(item.guid)) continue;
    item.tried = true;
    TryResult tried = TryPlugins(m_factory, item);
    if (!tried.works && !m_tracker->IsComplete(item.guid))
      Fail(item, std::move(tried.reason), std::move(tried.document));
  }
}

void Run::Wait() {
  std::map<std::wstring, Item*> awaited;  // by the tracker's key
  for (Item& item : m_items)
    if (item.awaited) awaited[EventTracker::Key(item.guid)] = &item;
  if (awaited.empty()) return;
  const size_t total = awaited.size();
  auto countFailed = [&] {
    size_t n = 0;
    for (const auto& entry : awaited) n += entry.second->outcome == Outcome::Failed;
    return n;
  };
  size_t done = 0, failed = countFailed();
  // The sets that came since the last look: done, whatever a try said of them, and written while
  // the rest is being made.
  auto takeArrived = [&] {
    std::vector<const Item*> arrived;
    for (const std::wstring& key : m_tracker->TakeCompleted()) {
      auto it = awaited.find(key);
      if (it == awaited.end() || it->second->outcome == Outcome::MadeInBackground) continue;
      Item& item = *it->second;
      if (item.outcome == Outcome::Failed) --failed;
      item.outcome = Outcome::MadeInBackground;
      item.reason.clear();
      item.document.clear();
      ++done;
      arrived.push_back(&item);
    }
    WriteOut(arrived, false);
  };

  ProgressBar bar;
  const Clock::time_point waitStarted = Clock::now();
  Clock::time_point lastTry = waitStarted;
  const Clock::duration timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_options.timeout));
  for (;;) {
    takeArrived();
    const EventTracker::Counts counts = m_tracker->GetCounts();
    const Clock::time_point now = Clock::now();
    if (bar.Visible()) {
      std::string note = Plural(counts.drafts, "draft", "drafts");
      if (failed) note += ", " + std::to_string(failed) + " failed";
      note += ", " + Seconds(std::chrono::duration<double>(now - m_started).count());
      bar.Show(done + failed, total, note);
    }
    if (done + failed >= total) break;

    const Clock::time_point quietSince = std::max({waitStarted, counts.lastEvent, lastTry});
    if (now - quietSince >= timeout) {
      const std::wstring text = orv::Utf8ToWide("no thumbnail arrived within " + Seconds(m_options.timeout));
      for (auto& entry : awaited)
        if (entry.second->outcome == Outcome::Waiting) Fail(*entry.second, text, L"");
      break;
    }
    const Clock::duration quiet = std::min(timeout, std::max<Clock::duration>(kShortestQuiet, 3 * counts.longestGap));
    if (now - quietSince >= quiet) {
      TryWaitingItems(Clock::now() + kTryRound);
      failed = countFailed();
      lastTry = Clock::now();
      continue;
    }
    m_tracker->WaitForEvent(
        std::min<Clock::duration>(std::chrono::milliseconds(bar.Visible() ? 100 : 250), quiet - (now - quietSince)));
  }
  bar.Clear();
  takeArrived();  // a set that came at the last moment still counts
}

int Run::Summarise(const Written& written) {
  size_t fresh = 0, known = 0, changed = 0, stored = 0, atOnce = 0, background = 0;
  for (const Item& item : m_items) {
    fresh += item.origin == Origin::New;
    known += item.origin == Origin::Known;
    changed += item.origin == Origin::Changed;
    stored += item.outcome == Outcome::Stored;
    atOnce += item.outcome == Outcome::MadeAtOnce;
    background += item.outcome == Outcome::MadeInBackground;
  }
  std::vector<Failure> failures = m_failures;
  for (const Item& item : m_items)
    if (item.outcome == Outcome::Failed) failures.push_back({item.shown, orv::WideToUtf8(item.reason), item.document});

  std::string text = "items: " + std::to_string(m_items.size()) + " (" + std::to_string(fresh) + " new, " +
                     std::to_string(known) + " known, " + std::to_string(changed) + " changed) in " + m_store.string() +
                     "\n";
  text += "thumbnails: " + std::to_string(written.files - written.drafts) + " written to " + m_out.string();
  if (!written.bySide.empty()) {
    text += " (";
    bool first = true;
    for (auto it = written.bySide.rbegin(); it != written.bySide.rend(); ++it) {
      text += (first ? "" : ", ") + std::to_string(it->first) + " px: " + std::to_string(it->second);
      first = false;
    }
    text += ")";
  }
  text += ", " + Bytes(written.bytes) + "\n";
  const EventTracker::Counts counts = m_tracker->GetCounts();
  text += "drafts: " + std::to_string(counts.drafts) + " arrived, " + std::to_string(written.drafts) + " written\n";
  text += "from the store: " + std::to_string(stored) + ", made at once: " + std::to_string(atOnce) +
          ", made in the background: " + std::to_string(background) + "\n";
  text += "failures: " + std::to_string(failures.size()) + "\n";
  for (const Failure& f : failures) {
    text += "  " + f.shown + ": " + f.reason + "\n";
    if (m_options.verbose && !f.document.empty()) {
      std::string document = orv::WideToUtf8(f.document);
      for (size_t at = 0; (at = document.find('\n', at)) != std::string::npos; at += 2) document.insert(at + 1, "    ");
      text += "    " + document + "\n";
    }
  }
  for (const std::string& error : written.errors) text += "  cannot write " + error + "\n";
  text += "time: " + Seconds(std::chrono::duration<double>(Clock::now() - m_started).count()) + "\n";
  Out(text);
  if (m_writeFailed || !written.errors.empty()) return kExitFatal;
  return failures.empty() ? kExitDone : kExitSomeFailed;
}

int Run::Execute() {
  if (!Prepare()) return kExitFatal;
  if (m_items.empty()) {
    Err("orvthumb: no file to make thumbnails of\n");
    Summarise(Written());
    return kExitSomeFailed;
  }
  Step("files examined");
  if (!StartService()) return kExitFatal;
  Step("service started");
  try {
    Request();
  } catch (const _com_error& e) {
    Fatal("the thumbnail service refused the request", Describe(e), m_options.verbose);
    return kExitFatal;
  }
  Step("request answered");
  // What the store answered with is written while the background works.
  std::vector<const Item*> answered;
  for (const Item& item : m_items)
    if (item.outcome == Outcome::Stored || item.outcome == Outcome::MadeAtOnce) answered.push_back(&item);
  WriteOut(answered, false);
  Wait();
  m_connection.Disconnect();
  Step("background thumbnails in");

  std::vector<const Item*> made, failed;
  for (const Item& item : m_items) (item.outcome == Outcome::Failed ? failed : made).push_back(&item);
  WriteOut(made, false);
  WriteOut(failed, true);
  Step("thumbnails written");
  const int code = Summarise(m_writer->Result());
  // The service stops its thread and lets its generator go; the factory its registry listener.
  m_factory = nullptr;
  m_service = nullptr;
  m_itemStore = nullptr;
  return code;
}

}  // namespace

int Generate(const Options& options) {
  Run run(options);
  return run.Execute();
}

}  // namespace orvthumb
