// The message tables: the system's (Win32 errors and the HRESULTs the platform reports) and the
// WinHTTP module's. The wording is this platform's own. Texts are stored without their final
// CR LF; the formatter adds it.
#include <algorithm>

#include "OrvWinError.h"

namespace orv::msg {
namespace {

// Finds the fixed text for an error number. The tables are compile-time constants sorted by id,
// and the build fails if one falls out of order, because Find does a binary search and depends on
// it. SystemText picks a table from the high bits of the number and unwraps HRESULTs that carry a
// Win32 code; WinHttpText searches its own table. Both return null for a number without an entry.
// The tables are never written at run time, so lookups need no lock.
struct Entry {
  // Compared as unsigned, so 0x80004001 sorts after small numbers rather than counting as
  // negative.
  DWORD id;
  // Points to a string literal: callers may keep the pointer and must not free it. Inserts such as
  // %1 in entry 317 are handed out unexpanded.
  const wchar_t* text;
};

// Each table is sorted by id (checked below).
constexpr Entry kWin32[] = {
    {0, L"The call succeeded."},
    {1, L"The function is not valid for this object."},
    {2, L"No file was found at the given path."},
    {3, L"A folder on the given path does not exist."},
    {4, L"The process has too many files open."},
    {5, L"Permission for this operation was refused."},
    {6, L"The handle is not valid or has been closed."},
    {8, L"There is not enough memory to carry out this call."},
    {13, L"The data is not valid."},
    {14, L"Memory ran out before the operation could finish."},
    {17, L"The file cannot be moved to a different drive this way."},
    {18, L"The enumeration has no further files."},
    {31, L"A device attached to the system did not work."},
    {50, L"This request is not supported."},
    {53, L"The network path cannot be reached."},
    {80, L"A file of that name exists already."},
    {87, L"One of the parameters is not valid."},
    {112, L"The disk has no space left."},
    {122, L"The buffer passed in is too small for the data."},
    {123, L"The file name, folder name or volume label is malformed."},
    {126, L"The requested module could not be found."},
    {145, L"The folder still holds files or folders."},
    {158, L"The region was not locked."},
    {161, L"The path passed in is malformed."},
    {170, L"The resource is in use."},
    {183, L"The object exists already, so it cannot be created."},
    {203, L"No environment variable of that name is set."},
    {206, L"The file name or the path is longer than allowed."},
    {234, L"There is more data than the buffer holds."},
    {259, L"There are no more items."},
    {267, L"The name passed in is not a folder."},
    {288, L"The caller does not own the mutex, so it cannot release it."},
    {317, L"Message number 0x%1 has no text in the message table of %2."},
    {1015, L"The registry data is damaged."},
    {1018, L"The registry key has been deleted; nothing more can be done with it."},
    {1113, L"A character has no equivalent in the target code page."},
    {1114, L"The start-up routine of a module failed."},
    {1168, L"The item was not found."},
    {1460, L"The time allowed ran out before the operation finished."},
    {1722, L"The remote procedure call server cannot be reached."},
    {1727, L"The remote procedure call failed before it ran."},
    {1812, L"The module has no resource table."},
    {1813, L"The module has no resources of the requested type."},
    {1814, L"The module has no resource of the requested name."},
    {1815, L"The module has no resource in the requested language."},
};

// HRESULTs outside FACILITY_WIN32, sorted by their unsigned value.
constexpr Entry kHresult[] = {
    // general
    {0x80004001u, L"The method is not implemented."},
    {0x80004002u, L"The object does not offer the requested interface."},
    {0x80004003u, L"A pointer argument is null or not valid."},
    {0x80004004u, L"The operation was cancelled."},
    {0x80004005u, L"The operation failed for an unspecified reason."},
    {0x8000FFFFu, L"An unexpected failure occurred."},
    // RPC
    {0x80010106u, L"The thread's concurrency model is set already and cannot be changed."},
    {0x80010108u, L"The object has been disconnected from its clients."},
    {0x8001010Au, L"The server is busy; try the call again later."},
    // dispatch
    {0x80020001u, L"The interface identifier passed to the dispatch call is not known."},
    {0x80020003u, L"The dispatch member was not found."},
    {0x80020004u, L"A parameter was not found."},
    {0x80020005u, L"An argument has the wrong type."},
    {0x80020006u, L"The name is not known to the dispatch interface."},
    {0x80020007u, L"This member takes no named arguments."},
    {0x80020008u, L"The variant type is not valid."},
    {0x80020009u, L"The member raised an exception."},
    {0x8002000Au, L"The value does not fit into the target type."},
    {0x8002000Bu, L"The index lies outside the array's bounds."},
    {0x8002000Du, L"The array is locked and cannot be changed."},
    {0x8002000Eu, L"The member was called with the wrong number of arguments."},
    {0x8002000Fu, L"A parameter that is not optional was left out."},
    // type libraries
    {0x8002801Cu, L"The type library's registration could not be read or written."},
    {0x8002801Du, L"The type library is not registered."},
    {0x8002802Bu, L"The element was not found in the type library."},
    {0x80029C4Au, L"The type library or the module holding it could not be loaded."},
    // storage
    {0x80030001u, L"The storage function is not valid."},
    {0x80030009u, L"A storage pointer argument is not valid."},
    {0x80030070u, L"The storage medium has no space left."},
    // classes and activation
    {0x80040110u, L"This class cannot be created as part of an aggregate."},
    {0x80040111u, L"The class factory cannot supply the requested class."},
    {0x80040150u, L"The class registration could not be read from the registry."},
    {0x80040154u, L"The class is not registered."},
    {0x800401F0u, L"COM has not been initialised on this thread."},
    {0x800401F3u, L"The class identifier text is malformed."},
    {0x800401F8u, L"The in-process server module named in the registry could not be found."},
    {0x800401F9u, L"The in-process server module is damaged or lacks a required export."},
    {0x800401FBu, L"The object is not registered."},
    // connection points (the self-registration codes share these numbers)
    {0x80040200u, L"No connection exists for this cookie."},
    {0x80040201u, L"The connection point takes no more connections."},
    {0x80040202u, L"The sink does not implement the interface of this connection point."},
};

// Kept apart from kWin32, so the system lookup does not see these: SystemText(12002) is null while
// WinHttpText(12002) has a text.
constexpr Entry kWinHttp[] = {
    {12001, L"The HTTP client has no handles left."},
    {12002, L"The HTTP request timed out."},
    {12007, L"The server name could not be resolved."},
    {12029, L"No connection to the server could be made."},
    {12030, L"The connection to the server was ended."},
    {12152, L"The server's response is not valid."},
};

// N is deduced from the array, so a table can grow without a separate count to maintain. The
// comparison is strict, which rejects duplicate ids as well as misplaced ones.
template <size_t N>
constexpr bool Sorted(const Entry (&table)[N]) {
  // Starts at 1 because each entry is compared with the one before it; a table with a single entry
  // passes without a comparison.
  for (size_t i = 1; i < N; ++i)
    if (!(table[i - 1].id < table[i].id)) return false;
  return true;
}
// A new entry must go in its numeric place: putting 12 after 13 in kWin32 stops the build here,
// where otherwise the binary search could silently miss entries.
static_assert(Sorted(kWin32) && Sorted(kHresult) && Sorted(kWinHttp), "message tables must be sorted by id");

// Binary search for an exact id; a near miss gives null, never the neighbour's text.
template <size_t N>
const wchar_t* Find(const Entry (&table)[N], DWORD id) {
  const Entry* end = table + N;
  // Gives the first entry whose id is not below the wanted one. In kWin32, 5 lands on its own
  // entry, 7 lands on entry 8, and 2000 runs past 1815 to the end.
  const Entry* it = std::lower_bound(table, end, id, [](const Entry& e, DWORD v) { return e.id < v; });
  // The end test must come first, since end points past the table and may not be read. The id test
  // then turns the landing on 8 for a wanted 7 into null.
  return (it != end && it->id == id) ? it->text : nullptr;
}

}  // namespace

// The system table's text for a number, or null. A FACILITY_WIN32 HRESULT has its Win32 code's text.
const wchar_t* SystemText(DWORD id) {
  // Must precede the high-bit test, because these values have that bit set too and kHresult does
  // not list them. 0x80070005 matches the mask, leaves 5, and gets the text for refused
  // permission.
  if ((id & 0xFFFF0000u) == 0x80070000u) return Find(kWin32, id & 0xFFFFu);
  // Other values with the top bit set are looked up whole, so 0x80004005 finds its own entry. An
  // unlisted one gives null; its low 16 bits are not tried as a Win32 code.
  if (id & 0x80000000u) return Find(kHresult, id);
  // Plain codes, with 0 among them, are searched unchanged. 0x00070005 lacks the top bit, so it is
  // not unwrapped to 5 and has no text.
  return Find(kWin32, id);
}

// Takes the bare number only: 12002 is found, but its HRESULT form 0x80072EE2 is not unwrapped and
// gives null.
const wchar_t* WinHttpText(DWORD id) { return Find(kWinHttp, id); }

}  // namespace orv::msg
