// The data-store library OrvDataStoreLib: one OrvDataStore object per opened store, its
// transactions, its schema manager and its schema information. The interfaces are dual and listed
// in vtable slot order (IUnknown's 3 and IDispatch's 4 slots first); the module's type library
// describes the same slots and DISPIDs.
//
// Each method comes twice: `raw_X` returns the HRESULT; the inline `X` raises a _com_error (with
// the object's error information) on failure and returns the [retval].
//
// What a store does, in short:
//  - A store is a folder holding one SQLite database, "store.sqlite", in WAL mode. Open takes the
//    folder in any Windows or Linux form ("\" and "/" both separate); an empty or omitted path is
//    the platform's default store ($ORV_DEFAULT_DATASTORE, else <data folder>/datastore), made
//    on demand. Flag bit 0x2 (ORV_DATASTORE_OPEN_CREATE) makes a missing folder and database;
//    other bits are kept and not read. The client name is kept and not read.
//  - Open's failures: a missing store without 0x2 gives 0x80070003; a path naming a file
//    0x8007010B; a folder that cannot be written (its owner-write bit clear, or the system says
//    so) 0x80070005 with the folder in the description; a database that is corrupt, or that is
//    no store of ours, gives ORV_E_DATASTORE_CORRUPT (below). A store that another thread or
//    process is writing never fails as corrupt: Open waits for it like any other call.
//  - A call that waits for another writer longer than the busy time-out (10 s) fails with
//    ORV_E_DATASTORE_BUSY, description "store busy".
//  - Records are items of a schema type. Queries give a new enumeration of new item copies, a
//    snapshot in record order, never null on success. Conditions are parsed here and reach the
//    database only as bound parameters; anything outside the grammar is E_INVALIDARG with the
//    position of the fault in the error information.
//  - Transactions belong to the calling thread: each thread that calls a store object has its own
//    connection, so several threads run their own transactions on one object. A call made outside
//    a transaction is a transaction of its own.
//  - The object is a connection-point container with one point, for IOrvEventSink. After each
//    commit, every store object open on that folder, in this process and in others, sends its
//    sinks one event per change, in commit order: an item holding, in ORV_NS_DATASTORE_EVENT,
//    "DataStoreEventType" (VT_INT 1 added, 3 changed, 5 removed) and "Item" (VT_DISPATCH, a copy
//    of the record; for a removal the record as it was). Changes made by another process arrive
//    through the store's event log, which each process watches while it has sinks; there the
//    record of an addition or change is read when the event is delivered.
//  - Every failure sets error information (ISupportErrorInfo answers S_OK for the four
//    interfaces). Objects are free-threaded.
#pragma once

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"

// ---------------------------------------------------------------- errors, flags and names
// The one failure that means "this folder holds no usable store": the database file is corrupt
// (SQLite's "not a database" or "malformed"), or it is a database without our format marker.
// It is E_FAIL with the description "not a data store"; no other failure of this library is
// E_FAIL, so a caller may delete the folder and open again on exactly this code. Contention is
// never reported with it (see ORV_E_DATASTORE_BUSY).
#define ORV_E_DATASTORE_CORRUPT E_FAIL
#define ORV_DATASTORE_CORRUPT_TEXT L"not a data store"
// A write that waited out the busy time-out for another writer: HRESULT_FROM_WIN32(ERROR_BUSY).
#define ORV_E_DATASTORE_BUSY _HRESULT_TYPEDEF_(0x800700AAL)
#define ORV_DATASTORE_BUSY_TEXT L"store busy"

// Open flag: create a missing store.
#define ORV_DATASTORE_OPEN_CREATE 0x2
// The database file inside a store folder.
#define ORV_DATASTORE_FILE_NAME L"store.sqlite"

// Change events: property names (in ORV_NS_DATASTORE_EVENT) and event types.
#define ORV_DATASTORE_EVENT_PROPERTY_TYPE L"DataStoreEventType"
#define ORV_DATASTORE_EVENT_PROPERTY_ITEM L"Item"
enum EOrvDataStoreEventType {
  EOrvDataStoreEventType_Added = 1,
  EOrvDataStoreEventType_Changed = 3,
  EOrvDataStoreEventType_Removed = 5,
};

// ---------------------------------------------------------------- library and class
ORV_DEFINE_GUID(LIBID_OrvDataStoreLib, "A2FB447F-B024-45F3-8D6F-CF3EA7056885");
ORV_DEFINE_GUID(CLSID_OrvDataStore, "B09A893A-ECB0-4555-B12B-B8FBFC797FD7");

#define ORV_DATASTORE_PROGID L"OrvDataStoreLib.OrvDataStore"

// The class by name, so that __uuidof(OrvDataStoreLib::OrvDataStore) gives the CLSID.
namespace OrvDataStoreLib {
struct OrvDataStore;
}  // namespace OrvDataStoreLib
ORV_DEFINE_IID(OrvDataStoreLib::OrvDataStore, "B09A893A-ECB0-4555-B12B-B8FBFC797FD7");

// ---------------------------------------------------------------- interfaces and smart pointers
struct IOrvDataStore;
struct IOrvTransaction;
struct IOrvSchemaManager;
struct IOrvSchemaInfo;

ORV_DEFINE_IID(IOrvDataStore, "03EA23FF-0B23-4B32-AC04-661AC7BB8549");
ORV_DEFINE_IID(IOrvTransaction, "05FE25C6-468D-4661-B18D-8A2E53690C45");
ORV_DEFINE_IID(IOrvSchemaManager, "1EAA38EA-9CC2-49B5-80B8-7728C4295EBB");
ORV_DEFINE_IID(IOrvSchemaInfo, "46417291-882C-4A32-BF60-4DA622C8E4BC");

#define IID_IOrvDataStore __uuidof(IOrvDataStore)
#define IID_IOrvTransaction __uuidof(IOrvTransaction)
#define IID_IOrvSchemaManager __uuidof(IOrvSchemaManager)
#define IID_IOrvSchemaInfo __uuidof(IOrvSchemaInfo)

_COM_SMARTPTR_TYPEDEF(IOrvDataStore, __uuidof(IOrvDataStore));
_COM_SMARTPTR_TYPEDEF(IOrvTransaction, __uuidof(IOrvTransaction));
_COM_SMARTPTR_TYPEDEF(IOrvSchemaManager, __uuidof(IOrvSchemaManager));
_COM_SMARTPTR_TYPEDEF(IOrvSchemaInfo, __uuidof(IOrvSchemaInfo));

// The calling thread's transaction on the store that handed this object out. Several threads may
// use one transaction object: each acts on its own thread's transaction.
struct IOrvTransaction : public IDispatch {
  // 7: BEGIN IMMEDIATE on the thread's connection (waits for another writer up to the busy
  // time-out); E_UNEXPECTED when the thread's transaction is already open.
  HRESULT Begin();
  // 8: commits, then publishes the transaction's change events; E_UNEXPECTED without Begin.
  HRESULT Commit();
  // 9: undoes every addition, change and removal since Begin and drops their events;
  // E_UNEXPECTED without Begin.
  HRESULT Rollback();

  virtual HRESULT STDMETHODCALLTYPE raw_Begin() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Commit() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Rollback() = 0;
};

// The store's schema types.
struct IOrvSchemaManager : public IDispatch {
  // 7: the store's root type: the first imported schema type marked root="true" (empty when
  // none). Items added without a schema type are stored under it.
  _bstr_t GetRootType();
  // 8: imports a schema text:
  //   <schema><schematype name=".." [root="true"] [base=".."]>
  //     <property name=".." namespace=".." type="guid|string|int|date|bool|blob"
  //               [canbenull="true|false"] [default=".."]/>...
  //     [<index><property name=".."/></index>]</schematype>...</schema>
  // (an <index> may also stand directly under <schema>). One transaction that adds or replaces
  // types and properties, so the same text imports again without fault. Malformed text, a
  // DOCTYPE, an unknown type or base: E_INVALIDARG, nothing written.
  HRESULT ImportSchema(_bstr_t bstrXML);

  virtual HRESULT STDMETHODCALLTYPE raw_GetRootType(BSTR* pbstrType) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_ImportSchema(BSTR bstrXML) = 0;
};

// Type tests on items against the store's schema.
struct IOrvSchemaInfo : public IDispatch {
  // 7: VARIANT_TRUE when the item's schema type (or, when it has none, the type of its record,
  // found by GUID) is `bstrType` or derives from it; names compare ignoring case. Unknown names
  // and items without either give VARIANT_FALSE.
  VARIANT_BOOL IsOfType(IOrvItem* pItem, _bstr_t bstrType);

  virtual HRESULT STDMETHODCALLTYPE raw_IsOfType(IOrvItem* pItem, BSTR bstrType, VARIANT_BOOL* pbIsOfType) = 0;
};

// One opened store.
struct IOrvDataStore : public IDispatch {
  // 7: opens (flag 0x2: creates) the store in the folder vPath (VT_BSTR; empty or omitted: the
  // default store). vFlags: any integer VARIANT, or omitted. vClient: VT_BSTR, or omitted.
  // E_UNEXPECTED on an open object; after a failure the object is closed and may be opened again.
  HRESULT Open(const _variant_t& vPath = vtMissing, const _variant_t& vFlags = vtMissing,
               const _variant_t& vClient = vtMissing);
  // 8: adds an item, or every item of an enumeration (all or none), as new records. The type is
  // the item's schema type, else the root type; the GUID is the item's, else a new braced
  // upper-case GUID written back with PutGUID (a GUID already stored: 0x800700B7). Properties
  // keep their VARIANT types; those the schema declares must convert to its types, and those
  // marked canbenull="false" must be there (else E_INVALIDARG naming the property); defaults are
  // applied. Returns the given object.
  IDispatchPtr AddItem(IDispatch* pItemOrEnum, const _variant_t& vOptions = vtMissing);
  // 9: removes the records of an item or of every item of an enumeration, by GUID. A record
  // already gone is no failure.
  HRESULT RemoveItem(IDispatch* pItemOrEnum);
  // 10: merges an item, or every item of an enumeration, into its record (found by GUID): the
  // properties present are written with their VARIANT types, the others kept; a schema type
  // given replaces the record's. A missing record fails the whole call with 0x80070490 and
  // changes nothing. Returns the given object.
  IDispatchPtr UpdateItems(IDispatch* pItemOrEnum, const _variant_t& vOptions = vtMissing);
  // 11: the records that match. bstrSelect is a schema type name (whole records of that type and
  // its subtypes) or columns of one type, "Type.Prop, Type.Prop" (the GUID and those properties,
  // each in its schema namespace). vWhere is a VT_BSTR condition, or VT_EMPTY/omitted for none:
  //   expr   := term { OR term }          term  := factor { AND factor }
  //   factor := '(' expr ')' | col op value | col IN '(' [ string { ',' string } ] ')'
  //   value  := string | integer | real | col      op := = | <> | < | <= | > | >=
  //   col    := Type '.' Property                  string := "..." with "" for a quote
  // Keywords in any case; the condition's type is the select's type or one of its bases; guid
  // properties compare ignoring case, strings exactly, int and bool as integers, dates as reals;
  // blobs cannot be compared; a missing property compares false.
  IOrvEnumPtr Query(_bstr_t bstrSelect, const _variant_t& vWhere = vtMissing, const _variant_t& vOptions = vtMissing);
  // 12: a light transaction object bound to this store (see IOrvTransaction).
  IOrvTransactionPtr GetTransaction();
  // 13, 14
  IOrvSchemaManagerPtr GetSchemaManager();
  IOrvSchemaInfoPtr GetSchemaInfo();

  virtual HRESULT STDMETHODCALLTYPE raw_Open(VARIANT vPath, VARIANT vFlags, VARIANT vClient) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_AddItem(IDispatch* pItemOrEnum, VARIANT vOptions, IDispatch** ppResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_RemoveItem(IDispatch* pItemOrEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_UpdateItems(IDispatch* pItemOrEnum, VARIANT vOptions, IDispatch** ppResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Query(BSTR bstrSelect, VARIANT vWhere, VARIANT vOptions, IOrvEnum** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetTransaction(IOrvTransaction** ppTransaction) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetSchemaManager(IOrvSchemaManager** ppManager) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetSchemaInfo(IOrvSchemaInfo** ppInfo) = 0;
};

// ---------------------------------------------------------------- raising wrappers
namespace orv::datastore_detail {
template <class I>
inline HRESULT Check(HRESULT hr, I* self) {
  if (FAILED(hr)) _com_issue_errorex(hr, self, __uuidof(I));
  return hr;
}
}  // namespace orv::datastore_detail

#define ORV_DATASTORE_CHECK(Itf, call) ::orv::datastore_detail::Check<Itf>((call), this)

inline HRESULT IOrvTransaction::Begin() { return ORV_DATASTORE_CHECK(IOrvTransaction, raw_Begin()); }
inline HRESULT IOrvTransaction::Commit() { return ORV_DATASTORE_CHECK(IOrvTransaction, raw_Commit()); }
inline HRESULT IOrvTransaction::Rollback() { return ORV_DATASTORE_CHECK(IOrvTransaction, raw_Rollback()); }

inline _bstr_t IOrvSchemaManager::GetRootType() {
  BSTR out = nullptr;
  ORV_DATASTORE_CHECK(IOrvSchemaManager, raw_GetRootType(&out));
  return _bstr_t(out, false);
}
inline HRESULT IOrvSchemaManager::ImportSchema(_bstr_t bstrXML) {
  return ORV_DATASTORE_CHECK(IOrvSchemaManager, raw_ImportSchema(bstrXML));
}

inline VARIANT_BOOL IOrvSchemaInfo::IsOfType(IOrvItem* pItem, _bstr_t bstrType) {
  VARIANT_BOOL is = VARIANT_FALSE;
  ORV_DATASTORE_CHECK(IOrvSchemaInfo, raw_IsOfType(pItem, bstrType, &is));
  return is;
}

inline HRESULT IOrvDataStore::Open(const _variant_t& vPath, const _variant_t& vFlags, const _variant_t& vClient) {
  return ORV_DATASTORE_CHECK(IOrvDataStore, raw_Open(vPath, vFlags, vClient));
}
inline IDispatchPtr IOrvDataStore::AddItem(IDispatch* pItemOrEnum, const _variant_t& vOptions) {
  IDispatch* out = nullptr;
  ORV_DATASTORE_CHECK(IOrvDataStore, raw_AddItem(pItemOrEnum, vOptions, &out));
  return IDispatchPtr(out, false);
}
inline HRESULT IOrvDataStore::RemoveItem(IDispatch* pItemOrEnum) {
  return ORV_DATASTORE_CHECK(IOrvDataStore, raw_RemoveItem(pItemOrEnum));
}
inline IDispatchPtr IOrvDataStore::UpdateItems(IDispatch* pItemOrEnum, const _variant_t& vOptions) {
  IDispatch* out = nullptr;
  ORV_DATASTORE_CHECK(IOrvDataStore, raw_UpdateItems(pItemOrEnum, vOptions, &out));
  return IDispatchPtr(out, false);
}
inline IOrvEnumPtr IOrvDataStore::Query(_bstr_t bstrSelect, const _variant_t& vWhere, const _variant_t& vOptions) {
  IOrvEnum* out = nullptr;
  ORV_DATASTORE_CHECK(IOrvDataStore, raw_Query(bstrSelect, vWhere, vOptions, &out));
  return IOrvEnumPtr(out, false);
}
inline IOrvTransactionPtr IOrvDataStore::GetTransaction() {
  IOrvTransaction* out = nullptr;
  ORV_DATASTORE_CHECK(IOrvDataStore, raw_GetTransaction(&out));
  return IOrvTransactionPtr(out, false);
}
inline IOrvSchemaManagerPtr IOrvDataStore::GetSchemaManager() {
  IOrvSchemaManager* out = nullptr;
  ORV_DATASTORE_CHECK(IOrvDataStore, raw_GetSchemaManager(&out));
  return IOrvSchemaManagerPtr(out, false);
}
inline IOrvSchemaInfoPtr IOrvDataStore::GetSchemaInfo() {
  IOrvSchemaInfo* out = nullptr;
  ORV_DATASTORE_CHECK(IOrvDataStore, raw_GetSchemaInfo(&out));
  return IOrvSchemaInfoPtr(out, false);
}

#undef ORV_DATASTORE_CHECK
