// orvthumb list: what the thumbnail store beside an item store holds, one line per thumbnail,
// with the file of its item.
#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "OrvFormat.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "OrvWinTime.h"
#include "console.h"
#include "orvthumb.h"
#include "platform.h"
#include "values.h"

namespace orvthumb {
namespace {

namespace fs = std::filesystem;

// The value as the given type, or VT_EMPTY when it is missing or does not convert.
_variant_t Value(IOrvProperties* properties, const wchar_t* name, const wchar_t* ns, VARTYPE type) {
  // An absent value and a database null both come back as VT_EMPTY, so callers need only test for
  // the one type they asked for.
  _variant_t v = properties->GetValue(name, ns);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return _variant_t();
  // The conversion is done in place, with v as both source and target. When it fails, a fresh
  // empty variant is returned, not the unconverted value.
  if (FAILED(VariantChangeType(&v, &v, 0, type))) return _variant_t();
  return v;
}

// Takes an automation date, which counts days from 30 December 1899: 1.5 gives "1899-12-31
// 12:00:00". Zero, negative and unconvertible dates give "-", and zero is also what Row holds when
// the property is missing.
std::string DateText(double date) {
  SYSTEMTIME t{};
  if (date <= 0.0 || !VariantTimeToSystemTime(date, &t)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

// The defaults are what a missing or unconvertible property leaves behind, so such a record still
// gets a line: "0x0", 0 bytes, "full" and "-" for the date.
struct Row {
  std::string item;  // the file of the item, or its GUID when the item is gone
  long width = 0, height = 0;
  long long bytes = 0;
  bool draft = false;
  double made = 0.0;
};

}  // namespace

int List(const Options& options) {
  std::error_code ec;
  const fs::path store = fs::absolute(options.store, ec).lexically_normal();
  const fs::path thumbnailFolder = store / "Thumbnail";
  // A missing store folder ends with a failure code. A store without its Thumbnail folder, tested
  // next, is an ordinary empty result and ends with kExitDone.
  if (!fs::is_directory(store, ec)) {
    Err("orvthumb: there is no store in " + store.string() + " (orvthumb generate makes one)\n");
    return kExitSomeFailed;
  }
  if (!fs::is_directory(thumbnailFolder, ec)) {
    Out("no thumbnails in " + thumbnailFolder.string() + " yet\n");
    return kExitDone;
  }

  // The items' files, by GUID.
  std::map<std::wstring, std::wstring> files;
  // Declared outside the try blocks because the rows are read from it after the second one has
  // closed.
  IOrvEnumPtr records;
  try {
    IOrvDataStorePtr items = OpenStore(store.string(), kOpenExisting);
    IOrvEnumPtr found = items->Query(L"Item.URI");
    const LONG count = found ? found->GetCount() : 0;
    for (LONG i = 0; i < count; ++i) {
      const IOrvItemPtr item(ObjectOf(found->Item(IntValue(i))));
      if (!item) continue;
      const _variant_t uri = Value(item->GetProperties(), L"URI", ORV_NS_METADATA, VT_BSTR);
      // The key is upper-cased here and again at the lookup, so the two stores may spell a GUID in
      // different case. An item without a URI is kept with an empty path.
      files[Upper(Text(item->GetGUID()))] = uri.vt == VT_BSTR ? Text(_bstr_t(uri)) : L"";
    }
  } catch (const _com_error& e) {
    const ErrorReport report = Describe(e);
    Err("orvthumb: cannot read the item store " + store.string() + ": " + orv::WideToUtf8(report.reason) + "\n");
    if (options.verbose) Err(report.document + L"\n");
    return kExitFatal;
  }
  try {
    IOrvDataStorePtr thumbnails = OpenStore(thumbnailFolder.string(), kOpenExisting);
    // Names the six properties that the loop below reads into Row; a property added there belongs
    // in this list too.
    const std::wstring columns =
        OrvFormatW(L"%s.%s, %s.%s, %s.%s, %s.%s, %s.%s, %s.%s", SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_ITEMGUID,
                   SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_WIDTH, SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_HEIGHT,
                   SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_SIZE, SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_DRAFT,
                   SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_LASTMODIFIEDDATE);
    records = thumbnails->Query(columns.c_str());
  } catch (const _com_error& e) {
    const ErrorReport report = Describe(e);
    Err("orvthumb: cannot read the thumbnail store " + thumbnailFolder.string() + ": " +
        orv::WideToUtf8(report.reason) + "\n");
    if (options.verbose) Err(report.document + L"\n");
    return kExitFatal;
  }

  std::vector<Row> rows;
  // Keyed by the printed item text, so its size is the number of distinct items in the summary.
  std::map<std::string, int> perItem;
  size_t drafts = 0;
  // A null result counts as no records: the header is then left out and the summary reads "0
  // thumbnails of 0 items (0 drafts)".
  const LONG count = records ? records->GetCount() : 0;
  for (LONG i = 0; i < count; ++i) {
    const IOrvItemPtr record(ObjectOf(records->Item(IntValue(i))));
    if (!record) continue;
    IOrvPropertiesPtr p = record->GetProperties();
    Row row;
    const _variant_t owner = Value(p, THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS, VT_BSTR);
    const std::wstring guid = owner.vt == VT_BSTR ? Text(_bstr_t(owner)) : L"";
    auto file = files.find(Upper(guid));
    if (file != files.end() && !file->second.empty())
      row.item = ToLinuxPath(file->second);
    else
      row.item = "(item " + orv::WideToUtf8(guid) + " is gone)";
    // The text for an unknown item already holds the GUID, so it is added only for a known one. It
    // becomes part of the text that the rows are sorted and counted by.
    if (options.verbose && file != files.end()) row.item += "  " + orv::WideToUtf8(guid);
    const _variant_t width = Value(p, THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS, VT_I4);
    const _variant_t height = Value(p, THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS, VT_I4);
    const _variant_t size = Value(p, THUMBNAIL_PROPERTY_SIZE, THUMBNAIL_NS, VT_I8);
    const _variant_t draft = Value(p, THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS, VT_BOOL);
    const _variant_t made = Value(p, THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, THUMBNAIL_NS, VT_R8);
    // Value returns either the type asked for or VT_EMPTY, so each union member is read only after
    // its type is confirmed.
    row.width = width.vt == VT_I4 ? width.lVal : 0;
    row.height = height.vt == VT_I4 ? height.lVal : 0;
    row.bytes = size.vt == VT_I8 ? (long long)size.llVal : 0;
    // VARIANT_TRUE is -1, not 1, hence the comparison with VARIANT_FALSE.
    row.draft = draft.vt == VT_BOOL && draft.boolVal != VARIANT_FALSE;
    row.made = made.vt == VT_R8 ? made.dblVal : 0.0;
    drafts += row.draft;
    // Must come before the push_back, which moves the text out of row.
    ++perItem[row.item];
    rows.push_back(std::move(row));
  }
  // Groups the rows by item and puts the longest side first: 256x192 comes before 96x128. Rows
  // with equal longest sides, such as 128x96 and 96x128, keep the order of the query.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.item != b.item) return a.item < b.item;
    return std::max(a.width, a.height) > std::max(b.width, b.height);
  });

  std::string text;
  if (!rows.empty()) text += "  SIZE        BYTES  KIND   MADE (UTC)           ITEM\n";
  for (const Row& row : rows) {
    // Holds only the padded columns. The item text is appended as a string afterwards, so a long
    // path is not cut at 128 characters.
    char line[128];
    std::snprintf(line, sizeof line, "  %-9s %7lld  %-5s  %-19s  ",
                  (std::to_string(row.width) + "x" + std::to_string(row.height)).c_str(), row.bytes,
                  row.draft ? "draft" : "full", DateText(row.made).c_str());
    text += line + row.item + "\n";
  }
  text += std::to_string(rows.size()) + (rows.size() == 1 ? " thumbnail" : " thumbnails") + " of " +
          std::to_string(perItem.size()) + (perItem.size() == 1 ? " item" : " items") + " (" + std::to_string(drafts) +
          (drafts == 1 ? " draft" : " drafts") + ") in " + thumbnailFolder.string() + "\n";
  Out(text);
  return kExitDone;
}

}  // namespace orvthumb
