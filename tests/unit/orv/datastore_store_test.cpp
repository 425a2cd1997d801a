// The data store as a module and a store: registration and the type library, opening (flags,
// paths, the default store, folders that are no store, corrupt files, a busy store), schemas,
// IsOfType, and writing records with their VARIANT types kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "OrvTypeLib.h"
#include "OrvWinRegistry.h"
#include "datastore_support.h"
#include "test/OrvTypeLibTest.h"

using namespace datastore_test;

namespace {

using orv::typelib::MethodKind;
// Drives the data store through its raw COM calls, so that each HRESULT and its error text can be
// compared directly. The tests go from registration and type library through opening, damaged and
// locked databases, and schema import to adding, updating and removing records. Most open a store
// in the test's own folder, write through one object and query the result, often through a second
// object on the same folder. A child process holds the database lock for the busy test, and
// injected failures are used last to check that a failed call leaves the store as it was.
#define RAW_METHOD(Itf, Name, dispid) OrvTlbDescribe(L"" #Name, MethodKind::Method, (DISPID)(dispid), &Itf::raw_##Name)

class DataStoreStoreTest : public DataStoreTest {
 protected:
  // Passes the flags as VT_INT and returns the HRESULT instead of raising it, so failing opens can
  // be compared like any other value.
  HRESULT OpenRaw(IOrvDataStore* store, const _variant_t& path, int flags) {
    return store->raw_Open(path, Typed(VT_INT, flags), _variant_t(L"test"));
  }
};

std::wstring Guid(REFGUID g) {
  // A GUID in braces has 38 characters, and the 39th is the terminator.
  wchar_t text[39];
  StringFromGUID2(g, text, 39);
  return text;
}

TEST_F(DataStoreStoreTest, RegistrationAndTheTypeLibraryAgreeWithTheHeader) {
  wchar_t buf[1024];
  // RegGetValueW takes the buffer size in bytes and writes the used size back, so this cannot be a
  // constant or a character count.
  DWORD size = sizeof(buf);
  const std::wstring key = L"CLSID\\" + Guid(CLSID_OrvDataStore);
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, (key + L"\\InprocServer32").c_str(), L"ThreadingModel", RRF_RT_REG_SZ,
                         nullptr, buf, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, L"Free");
  // The class id is reached from the ProgID and from the imported library as well, and both have
  // to name the class whose registry key was read.
  CLSID byProgId{};
  EXPECT_EQ(CLSIDFromProgID(ORV_DATASTORE_PROGID, &byProgId), S_OK);
  EXPECT_TRUE(byProgId == CLSID_OrvDataStore);
  EXPECT_TRUE(__uuidof(OrvDataStoreLib::OrvDataStore) == CLSID_OrvDataStore);

  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(orv::Utf8ToWide(ORV_DATASTORE_MODULE).c_str(), &lib), S_OK);
  const orv::typelib::Library* model = orv::typelib::ModelOf(lib);
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->libid == LIBID_OrvDataStoreLib);
  // RAW_METHOD ties a method's name and dispatch id to the pointer of its raw_ member, so the
  // library's description is compared with the C++ interface. The check answers with a text, and
  // an empty one stands for agreement.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvDataStore>(
                *model, L"IOrvDataStore",
                {RAW_METHOD(IOrvDataStore, Open, 1), RAW_METHOD(IOrvDataStore, AddItem, 2),
                 RAW_METHOD(IOrvDataStore, RemoveItem, 3), RAW_METHOD(IOrvDataStore, UpdateItems, 4),
                 RAW_METHOD(IOrvDataStore, Query, 5), RAW_METHOD(IOrvDataStore, GetTransaction, 6),
                 RAW_METHOD(IOrvDataStore, GetSchemaManager, 7), RAW_METHOD(IOrvDataStore, GetSchemaInfo, 8)}),
            L"");
  EXPECT_EQ(OrvTlbCheckInterface<IOrvTransaction>(
                *model, L"IOrvTransaction",
                {RAW_METHOD(IOrvTransaction, Begin, 1), RAW_METHOD(IOrvTransaction, Commit, 2),
                 RAW_METHOD(IOrvTransaction, Rollback, 3)}),
            L"");
  EXPECT_EQ(OrvTlbCheckInterface<IOrvSchemaManager>(
                *model, L"IOrvSchemaManager",
                {RAW_METHOD(IOrvSchemaManager, GetRootType, 1), RAW_METHOD(IOrvSchemaManager, ImportSchema, 2)}),
            L"");
  EXPECT_EQ(OrvTlbCheckInterface<IOrvSchemaInfo>(*model, L"IOrvSchemaInfo", {RAW_METHOD(IOrvSchemaInfo, IsOfType, 1)}),
            L"");
  // IUnknown takes slots 0 to 2 and IDispatch 3 to 6, so the interface's own methods begin at 7.
  // GetSchemaInfo is the eighth and lands in 14; ImportSchema is the second of its interface and
  // lands in 8.
  EXPECT_EQ(OrvVtableSlot(&IOrvDataStore::raw_GetSchemaInfo), 14);
  EXPECT_EQ(OrvVtableSlot(&IOrvSchemaManager::raw_ImportSchema), 8);
  lib->Release();

  // IDispatch by name reaches the same methods.
  IOrvDataStorePtr store = NewStore();
  LPOLESTR name = const_cast<LPOLESTR>(L"GetSchemaInfo");
  DISPID id = 0;
  EXPECT_EQ(store->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  // This is the dispatch id given for GetSchemaInfo in the table above, now found by name at run
  // time.
  EXPECT_EQ(id, 8);
  ISupportErrorInfo* sei = nullptr;
  ASSERT_EQ(store->QueryInterface(__uuidof(ISupportErrorInfo), (void**)&sei), S_OK);
  // COM callers ask this before they read error information. Without S_OK here the raising
  // wrappers would drop the descriptions that the tests look for.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(__uuidof(IOrvDataStore)), S_OK);
  sei->Release();
}

TEST_F(DataStoreStoreTest, OpenFlagsPathsAndStates) {
  IOrvDataStorePtr store = NewStore();
  // Every call on a closed object is unexpected.
  IOrvEnum* out = nullptr;
  EXPECT_EQ(store->raw_Query(_bstr_t(L"Item"), vtMissing, vtMissing, &out), E_UNEXPECTED);
  // The transaction object can be fetched from a closed store; it is Begin that reports the state.
  EXPECT_EQ(store->GetTransaction()->raw_Begin(), E_UNEXPECTED);

  // Without 0x2 a missing store is not made (16 and 20 are the component's item-store opens).
  EXPECT_EQ(OpenRaw(store, WinPath("items").c_str(), 16), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // A refused open must not leave a folder behind, or a later look at the disk would take it for a
  // store.
  EXPECT_FALSE(std::filesystem::exists(Path("items")));
  std::filesystem::create_directory(Path("items"));
  // The folder now exists but holds no database, and that gives the same error as a missing
  // folder. 16 is 0x10 and 20 is 0x14, so neither has the bit 0x2.
  EXPECT_EQ(OpenRaw(store, WinPath("items").c_str(), 20), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // 302 and 318 make it; the object may be opened again after a failure.
  EXPECT_EQ(OpenRaw(store, WinPath("items").c_str(), 302), S_OK);
  EXPECT_TRUE(std::filesystem::exists(Path("items/store.sqlite")));
  // An object that is already open refuses a second open, even with the same path and flags that
  // just worked.
  EXPECT_EQ(OpenRaw(store, WinPath("items").c_str(), 302), E_UNEXPECTED);
  store = nullptr;

  // Both separators, and the Linux form, reach the same store.
  for (const std::wstring& path : {orvtest::ToWin(Path("items")), orv::Utf8ToWide(Path("items")), [&] {
                                     // Builds the third form of the path, the Windows one with
                                     // each backslash turned into a slash. The lambda is called on
                                     // the spot.
                                     std::wstring w = orvtest::ToWin(Path("items"));
                                     for (wchar_t& c : w)
                                       if (c == L'\\') c = L'/';
                                     return w;
                                   }()}) {
    IOrvDataStorePtr again = NewStore();
    EXPECT_EQ(OpenRaw(again, path.c_str(), 16), S_OK) << orv::WideToUtf8(path);
  }

  // A path that names a file.
  std::ofstream(Path("file.txt")) << "x";
  // 318 is 0x13E and has the creating bit, but a plain file in the way is reported and not
  // replaced.
  EXPECT_EQ(OpenRaw(NewStore(), WinPath("file.txt").c_str(), 318), HRESULT_FROM_WIN32(ERROR_DIRECTORY));
  // Arguments of the wrong type.
  EXPECT_EQ(OpenRaw(NewStore(), Typed(VT_I4, 3), 318), E_INVALIDARG);
  // The path is valid here, so the refusal comes from the flags: the text "16" is not converted to
  // a number.
  EXPECT_EQ(NewStore()->raw_Open(_variant_t(WinPath("items").c_str()), _variant_t(L"16"), vtMissing), E_INVALIDARG);
}

TEST_F(DataStoreStoreTest, AnEmptyPathOpensTheDefaultStoreWhichKnowsThumbnailReferences) {
  const char* folder = std::getenv("ORV_DEFAULT_DATASTORE");
  // The variable has to be set before the test runs, and a null pointer could not be made into the
  // path below.
  ASSERT_NE(folder, nullptr);
  IOrvDataStorePtr store = NewStore();
  ASSERT_EQ(store->raw_Open(_variant_t(L""), vtMissing, vtMissing), S_OK)
      << orv::WideToUtf8(TakeErrorInfo().description);
  EXPECT_TRUE(std::filesystem::exists(std::string(folder) + "/store.sqlite"));
  // A second object on the same default store. The record is written through the first and read
  // through this one.
  IOrvDataStorePtr omitted = NewStore();
  EXPECT_EQ(omitted->raw_Open(vtMissing, vtMissing, vtMissing), S_OK);

  // The video plug-in's record: GUID, schema type and RefCount (VT_INT).
  const std::wstring guid = GuidText(5);
  IOrvItemPtr ref = NewItem();
  ref->PutGUID(guid.c_str());
  ref->PutSchemaType(L"ThumbnailRefrence");
  ref->GetProperties()->SetValue(L"RefCount", _bstr_t(ORV_NS_THUMBNAIL_REFERENCE), Typed(VT_INT, 1));
  ASSERT_EQ(store->raw_AddItem(ref, vtMissing, nullptr), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  const std::wstring cond = L"ThumbnailRefrence.GUID = \"" + guid + L"\"";
  IOrvEnumPtr found = Query(omitted, L"ThumbnailRefrence", cond.c_str());
  ASSERT_EQ(found->GetCount(), 1);
  IOrvItemPtr record = At(found, 0);
  _variant_t count = record->GetProperties()->GetValue(L"RefCount", _bstr_t(ORV_NS_THUMBNAIL_REFERENCE));
  // The variant type is checked before the value, since a count returned as VT_I4 would hold the
  // same number but not the stored type.
  EXPECT_EQ(count.vt, VT_INT);
  EXPECT_EQ(count.intVal, 1);
  record->GetProperties()->SetValue(L"RefCount", _bstr_t(ORV_NS_THUMBNAIL_REFERENCE), Typed(VT_INT, 2));
  record->PutSchemaType(L"ThumbnailRefrence");
  // The update goes through the second object and is read back through the first, so neither may
  // answer from a copy of its own.
  EXPECT_EQ(omitted->raw_UpdateItems(record, vtMissing, nullptr), S_OK);
  EXPECT_EQ(At(Query(store, L"ThumbnailRefrence", cond.c_str()), 0)
                ->GetProperties()
                ->GetValue(L"RefCount", _bstr_t(ORV_NS_THUMBNAIL_REFERENCE))
                .intVal,
            2);
}

TEST_F(DataStoreStoreTest, AFolderThatCannotBeWrittenGivesAClearError) {
  std::filesystem::create_directory(Path("locked"));
  { IOrvDataStorePtr made = OpenStore("locked"); }
  // The store was made and closed while the folder was writable. Taking the write permission away
  // afterwards leaves a complete store that cannot be changed.
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  IOrvDataStorePtr store = NewStore();
  EXPECT_EQ(OpenRaw(store, WinPath("locked").c_str(), 318), E_ACCESSDENIED);
  const std::wstring text = TakeErrorInfo().description;
  // The message has to name the folder in its Linux form, although the store was opened with the
  // Windows one.
  EXPECT_NE(text.find(orv::Utf8ToWide(Path("locked"))), std::wstring::npos) << orv::WideToUtf8(text);
  EXPECT_NE(text.find(L"cannot be written"), std::wstring::npos);
  // Gives the permission back, which shows that the refusal was due to it and lets the same object
  // open on a second try.
  chmod(Path("locked").c_str(), 0755);
  EXPECT_EQ(OpenRaw(store, WinPath("locked").c_str(), 318), S_OK);
}

TEST_F(DataStoreStoreTest, ACorruptOrForeignDatabaseIsNotADataStore) {
  // Bytes that are no database, and a database that is not ours.
  std::filesystem::create_directory(Path("garbage"));
  std::ofstream(Path("garbage/store.sqlite"), std::ios::binary) << std::string(8192, '\x5a');
  std::filesystem::create_directory(Path("foreign"));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path("foreign/store.sqlite").c_str(), &db), SQLITE_OK);
    // This file is a valid SQLite database, so the refusal cannot come from the file format. It
    // has to come from the tables being someone else's.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Both cases have to give one code and one text, because the caller answers them in the same
  // way.
  for (const char* name : {"garbage", "foreign"}) {
    SCOPED_TRACE(name);
    IOrvDataStorePtr store = NewStore();
    EXPECT_EQ(OpenRaw(store, WinPath(name).c_str(), 318), ORV_E_DATASTORE_CORRUPT);
    EXPECT_EQ(TakeErrorInfo().description, ORV_DATASTORE_CORRUPT_TEXT);
    // The component's road: delete the folder and open again.
    std::filesystem::remove_all(Path(name));
    // The object that just failed is used again. With the folder gone, the flags make a new store,
    // and the schema import shows that it is usable.
    EXPECT_EQ(OpenRaw(store, WinPath(name).c_str(), 318), S_OK);
    EXPECT_EQ(store->GetSchemaManager()->raw_ImportSchema(_bstr_t(ThumbnailSchemaXml().c_str())), S_OK);
  }
  // A store whose database file was damaged after the fact.
  {
    IOrvDataStorePtr store = OpenThumbnails("damaged");
    // Twenty records with 9000 bytes of data each make 180,000 bytes, so the 12,288 bytes
    // overwritten below lie within what was written.
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(i), 64, 64, 9000), vtMissing, nullptr), S_OK);
  }
  {
    // Opened without truncation, so the file keeps its length and only its beginning is replaced.
    // The store object is gone by now, as its block has ended.
    const int fd = open(Path("damaged/store.sqlite").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(4096 * 3, '\x33');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), (ssize_t)junk.size());
    close(fd);
  }
  EXPECT_EQ(OpenRaw(NewStore(), WinPath("damaged").c_str(), 318), ORV_E_DATASTORE_CORRUPT);
}

// Runs in a process of its own. The exit code names the step that failed: 2 for the open, 3 for
// the lock, 4 for the wait. The parent expects 0.
ORV_CHILD_ROLE(datastore_hold_write_lock) {
  // Holds the write lock of the store args[0] until the file args[1] exists.
  sqlite3* db = nullptr;
  if (sqlite3_open(args[0].c_str(), &db) != SQLITE_OK) return 2;
  // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // write. The insert needs the meta table, so the parent has to make the store first.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES ('held', 1);", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return 3;
  // Written after the lock is held, so the parent can wait for this file and not guess at the
  // timing.
  std::ofstream(args[1] + ".locked") << "1";
  // The limit of 60 seconds ends the child even if the parent stops before it creates the release
  // file.
  if (!orvtest::WaitUntil([&] { return std::filesystem::exists(args[1]); }, 60000)) return 4;
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

TEST_F(DataStoreStoreTest, ABusyStoreWaitsAndIsNeverTakenForCorrupt) {
  { IOrvDataStorePtr made = OpenThumbnails(); }
  const std::string release = Path("release");
  const pid_t child = orvtest::SpawnChild("datastore_hold_write_lock", {Path("Thumbnail/store.sqlite"), release});
  ASSERT_GT(child, 0);
  // Without this wait the calls below could run before the child has the lock and would then
  // succeed for the wrong reason.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return std::filesystem::exists(release + ".locked"); }, kWaitMs));

  // Opening and reading while another process writes: no failure, and never "not a data store".
  IOrvDataStorePtr store = OpenStore("Thumbnail");
  // The child's change is not committed, and reading goes on beside it with the state from before.
  EXPECT_EQ(Count(store, L"Thumbnail"), 0);
  // A write waits out the busy time-out, then fails as busy.
  OrvDataStoreSetBusyTimeout(200);
  IOrvDataStorePtr shortWait = OpenStore("Thumbnail");
  EXPECT_EQ(shortWait->raw_AddItem(Thumbnail(GuidText(1), 64, 64), vtMissing, nullptr), ORV_E_DATASTORE_BUSY);
  EXPECT_EQ(TakeErrorInfo().description, ORV_DATASTORE_BUSY_TEXT);
  // Begin already asks for the write lock, so a busy store shows up here and not at the first
  // write inside the transaction.
  EXPECT_EQ(shortWait->GetTransaction()->raw_Begin(), ORV_E_DATASTORE_BUSY);
  OrvDataStoreSetBusyTimeout(0);

  // With the standard time-out a write started now completes once the other writer commits.
  std::atomic<HRESULT> written{E_UNEXPECTED};
  // COM has to be initialised on each thread that uses it, so the writer does that for itself. Its
  // result is an atomic that starts as E_UNEXPECTED, so a thread that never wrote could not pass
  // for success.
  std::thread writer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    written = store->raw_AddItem(Thumbnail(GuidText(2), 64, 64), vtMissing, nullptr);
    CoUninitialize();
  });
  // Creating the file lets the child commit. The writer may reach the store before or after that
  // moment, and the write has to succeed either way.
  std::ofstream(release) << "1";
  writer.join();
  EXPECT_EQ(written.load(), S_OK);
  // The child's own exit code is checked too, so a failure in its steps does not go unnoticed.
  EXPECT_EQ(orvtest::WaitChild(child), 0);
  // One record: the write that waited arrived, and the one refused as busy left nothing.
  EXPECT_EQ(Count(store, L"Thumbnail"), 1);
}

TEST_F(DataStoreStoreTest, TheThumbnailSchemaImportsTwiceAndMakesTheRootType) {
  IOrvDataStorePtr store = OpenStore("Thumbnail");
  IOrvSchemaManagerPtr schemas = store->GetSchemaManager();
  // A new store has no root type until a schema brings one.
  EXPECT_EQ(Text(schemas->GetRootType()), L"");
  ASSERT_EQ(schemas->raw_ImportSchema(_bstr_t(ThumbnailSchemaXml().c_str())), S_OK);
  // The same text is accepted again without change, which callers depend on when they import after
  // each open.
  ASSERT_EQ(schemas->raw_ImportSchema(_bstr_t(ThumbnailSchemaXml().c_str())), S_OK);
  EXPECT_EQ(Text(schemas->GetRootType()), L"Thumbnail");
  ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(1), 64, 48), vtMissing, nullptr), S_OK);
  store = nullptr;
  // Reopened, as the component does after every open: the schema again, the records kept.
  IOrvDataStorePtr again = OpenThumbnails();
  // Importing the schema into a store that already has records must not drop or rebuild them.
  EXPECT_EQ(Count(again, L"Thumbnail"), 1);
  EXPECT_EQ(Text(again->GetSchemaManager()->GetRootType()), L"Thumbnail");
}

TEST_F(DataStoreStoreTest, BadSchemaTextsAreRefusedAndWriteNothing) {
  IOrvDataStorePtr store = OpenStore("Thumbnail");
  IOrvSchemaManagerPtr schemas = store->GetSchemaManager();
  // The texts fail at different stages: an unclosed element, no XML, a wrong outer element, an
  // unknown property type, a missing base, two types that are each other's base, a document type
  // declaration, a bad boolean and a missing name. The last one has T and t, which collide because
  // type names ignore case.
  const std::vector<std::wstring> bad = {
      L"<schema><schematype name=\"T\">",
      L"not xml at all",
      L"<notschema/>",
      L"<schema><schematype name=\"T\"><property name=\"P\" namespace=\"n\" type=\"float\"/></schematype></schema>",
      L"<schema><schematype name=\"T\" base=\"Missing\"/></schema>",
      L"<schema><schematype name=\"A\" base=\"B\"/><schematype name=\"B\" base=\"A\"/></schema>",
      L"<!DOCTYPE schema [<!ENTITY x \"y\">]><schema><schematype name=\"T\"/></schema>",
      L"<schema><schematype name=\"T\"><property name=\"P\" namespace=\"n\" type=\"int\" canbenull=\"maybe\"/>"
      L"</schematype></schema>",
      L"<schema><schematype><property name=\"P\" type=\"int\"/></schematype></schema>",
      L"<schema><schematype name=\"T\" root=\"true\"/><schematype name=\"t\"/></schema>",
  };
  for (const std::wstring& xml : bad) {
    SCOPED_TRACE(orv::WideToUtf8(xml));
    EXPECT_EQ(schemas->raw_ImportSchema(_bstr_t(xml.c_str())), E_INVALIDARG);
    EXPECT_FALSE(TakeErrorInfo().description.empty());
  }
  IOrvEnum* out = nullptr;
  // T was complete in several of the refused texts, and one marked it as root. It is still unknown
  // and there is still no root type, so a refused import keeps no part of its text.
  EXPECT_EQ(store->raw_Query(_bstr_t(L"T"), vtMissing, vtMissing, &out), E_INVALIDARG);
  EXPECT_EQ(Text(schemas->GetRootType()), L"");
  // A derived type of an imported one, and of a built-in.
  ASSERT_EQ(schemas->raw_ImportSchema(_bstr_t(L"<schema><schematype name=\"Photo\" base=\"Image\"/></schema>")), S_OK);
  IOrvItemPtr photo = NewItem();
  photo->PutSchemaType(L"Photo");
  ASSERT_EQ(store->raw_AddItem(photo, vtMissing, nullptr), S_OK);
  // Photo derives from Image and Image from MediaItem, so the one photo is found two levels up.
  EXPECT_EQ(Count(store, L"MediaItem"), 1);
}

TEST_F(DataStoreStoreTest, IsOfTypeFollowsTheTypeChain) {
  IOrvDataStorePtr store = OpenStore("items");
  IOrvSchemaInfoPtr info = store->GetSchemaInfo();
  IOrvItemPtr audio = NewItem();
  audio->PutSchemaType(L"Audio");
  EXPECT_EQ(info->IsOfType(audio, L"MediaItem"), VARIANT_TRUE);
  // The type name is given in lower case here and still matches.
  EXPECT_EQ(info->IsOfType(audio, L"item"), VARIANT_TRUE);
  EXPECT_EQ(info->IsOfType(audio, L"Audio"), VARIANT_TRUE);
  EXPECT_EQ(info->IsOfType(audio, L"Image"), VARIANT_FALSE);
  // A type name that does not exist gives a plain false and no error.
  EXPECT_EQ(info->IsOfType(audio, L"NoSuchType"), VARIANT_FALSE);
  IOrvItemPtr ref = NewItem();
  ref->PutSchemaType(L"ThumbnailRefrence");
  EXPECT_EQ(info->IsOfType(ref, L"MediaItem"), VARIANT_FALSE);
  // An item without a type answers with its record's.
  audio->PutGUID(GuidText(3).c_str());
  ASSERT_EQ(store->raw_AddItem(audio, vtMissing, nullptr), S_OK);
  // This item has a GUID and no type. The answer has to come from the stored record, which was
  // added as Audio.
  IOrvItemPtr bare = NewItem();
  bare->PutGUID(GuidText(3).c_str());
  EXPECT_EQ(info->IsOfType(bare, L"MediaItem"), VARIANT_TRUE);
  IOrvItemPtr unknown = NewItem();
  // With neither a type nor a GUID there is nothing to look up, and the answer is false.
  EXPECT_EQ(info->IsOfType(unknown, L"Item"), VARIANT_FALSE);
  VARIANT_BOOL b = VARIANT_TRUE;
  // A null item is an error, unlike an item of unknown type.
  EXPECT_EQ(info->raw_IsOfType(nullptr, _bstr_t(L"Item"), &b), E_POINTER);
}

TEST_F(DataStoreStoreTest, RecordsKeepTheirVariantTypes) {
  IOrvDataStorePtr store = OpenThumbnails();
  IOrvItemPtr t = Thumbnail(GuidText(1), 256, 192, 300);
  IOrvPropertiesPtr p = t->GetProperties();
  // An int property given as text stays text; other VARIANT types are accepted against the schema's.
  p->SetValue(L"Size", kThumbNs, _variant_t(L"256"));
  // The schema lets an integer property arrive in another integer type, and the type given is the
  // one that comes back, not the schema's.
  p->SetValue(L"Height", kThumbNs, Typed(VT_I8, 192));
  p->SetValue(L"Draft", kThumbNs, Typed(VT_BOOL, 1));
  // The largest unsigned 64-bit value. Passed through a signed 64-bit integer, the widest SQLite
  // has, it would come back as -1 unless its type is kept beside it.
  p->SetValue(L"Extra", kThumbNs, Typed(VT_UI8, 0xFFFFFFFFFFFFFFFFull));
  p->SetValue(L"Empty", kThumbNs, _variant_t());
  // VT_NULL and the VT_EMPTY above are two different stored values, and both are checked again
  // after the query.
  VARIANT null;
  null.vt = VT_NULL;
  p->SetValue(L"Null", kThumbNs, null);
  // 2.5 has an exact binary form, so it can be compared for equality below.
  p->SetValue(L"Real", kThumbNs, _variant_t(2.5f));
  IOrvItemPtr nested = NewItem();
  // The GUID of a nested item is kept as the text it is, even when it has no GUID form.
  nested->PutGUID(L"{nested}");
  nested->GetProperties()->SetValue(L"N", kThumbNs, Typed(VT_I4, 7));
  p->SetValue(L"Nested", kThumbNs, Dispatch(nested));
  IDispatch* result = nullptr;
  ASSERT_EQ(store->raw_AddItem(t, vtMissing, &result), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  // Two COM pointers are known to mean the same object when their IUnknown pointers are equal.
  // AddItem has to hand back the item it was given and not a copy.
  EXPECT_EQ(IUnknownPtr(result), IUnknownPtr(t));
  result->Release();
  // A new braced upper-case GUID, written back to the item.
  const std::wstring guid = Text(t->GetGUID());
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38. The size is asserted first because
  // front() needs a text that is not empty.
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), L'{');
  for (wchar_t c : guid) EXPECT_FALSE(c >= L'a' && c <= L'f');

  IOrvEnumPtr found = Query(store, L"Thumbnail");
  ASSERT_EQ(found->GetCount(), 1);
  IOrvItemPtr back = At(found, 0);
  EXPECT_EQ(Text(back->GetGUID()), guid);
  EXPECT_EQ(Text(back->GetSchemaType()), L"Thumbnail");  // the root type, for an item without one
  IOrvPropertiesPtr q = back->GetProperties();
  _variant_t size = q->GetValue(L"Size", kThumbNs);
  EXPECT_EQ(size.vt, VT_BSTR);
  EXPECT_EQ(Text(_bstr_t(size)), L"256");
  EXPECT_EQ(q->GetValue(L"Width", kThumbNs).vt, VT_UINT);
  EXPECT_EQ(q->GetValue(L"Height", kThumbNs).vt, VT_I8);
  EXPECT_EQ(q->GetValue(L"Height", kThumbNs).llVal, 192);
  EXPECT_EQ(q->GetValue(L"LastModifiedDate", kThumbNs).vt, VT_DATE);
  EXPECT_EQ(q->GetValue(L"Draft", kThumbNs).boolVal, VARIANT_TRUE);
  EXPECT_EQ(q->GetValue(L"Extra", kThumbNs).vt, VT_UI8);
  EXPECT_EQ(q->GetValue(L"Extra", kThumbNs).ullVal, 0xFFFFFFFFFFFFFFFFull);
  // Here the property exists and holds VT_EMPTY. A property that was never set also reads as
  // VT_EMPTY, so HasProperty tells the two apart.
  EXPECT_EQ(q->HasProperty(L"Empty", kThumbNs), VARIANT_TRUE);
  EXPECT_EQ(q->GetValue(L"Empty", kThumbNs).vt, VT_EMPTY);
  EXPECT_EQ(q->GetValue(L"Null", kThumbNs).vt, VT_NULL);
  EXPECT_EQ(q->GetValue(L"Real", kThumbNs).vt, VT_R4);
  EXPECT_EQ(q->GetValue(L"Real", kThumbNs).fltVal, 2.5f);
  _variant_t data = q->GetValue(L"Data", kThumbNs);
  // The type is asserted before parray is used, as that member has a meaning for array variants
  // alone.
  ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
  _variant_t given = Bytes(300, 0);  // Thumbnail() seeds with the width, 256 -> 0
  ASSERT_EQ(data.parray->rgsabound[0].cElements, 300u);
  EXPECT_EQ(std::memcmp(data.parray->pvData, given.parray->pvData, 300), 0);
  _variant_t n = q->GetValue(L"Nested", kThumbNs);
  ASSERT_EQ(n.vt, VT_DISPATCH);
  // Going through the item interface proves that an item came back, and not just some object.
  IOrvItemPtr nestedBack(n.pdispVal);
  EXPECT_EQ(Text(nestedBack->GetGUID()), L"{nested}");
  EXPECT_EQ(nestedBack->GetProperties()->GetValue(L"N", kThumbNs).lVal, 7);
}

TEST_F(DataStoreStoreTest, AddRefusesWhatBreaksTheSchemaAndWritesNothing) {
  IOrvDataStorePtr store = OpenThumbnails();
  // A required property missing: refused, naming it.
  IOrvItemPtr noFormat = Thumbnail(GuidText(1), 64, 64);
  // Format is taken away after a complete thumbnail was built, so the one thing wrong with it is
  // the missing required property.
  noFormat->GetProperties()->RemoveValue(L"Format", kThumbNs);
  EXPECT_EQ(store->raw_AddItem(noFormat, vtMissing, nullptr), E_INVALIDARG);
  EXPECT_NE(TakeErrorInfo().description.find(L"Format"), std::wstring::npos);
  // A value that does not convert to its schema type.
  IOrvItemPtr badWidth = Thumbnail(GuidText(1), 64, 64);
  // The text "256" is accepted for an integer property in the test before, but "wide" cannot be
  // read as a number.
  badWidth->GetProperties()->SetValue(L"Width", kThumbNs, _variant_t(L"wide"));
  EXPECT_EQ(store->raw_AddItem(badWidth, vtMissing, nullptr), E_INVALIDARG);
  EXPECT_NE(TakeErrorInfo().description.find(L"Width"), std::wstring::npos);
  // An object that is no item.
  IOrvItemPtr withObject = Thumbnail(GuidText(1), 64, 64);
  // A store is an object too, but it cannot be written into a record as a nested item can.
  withObject->GetProperties()->SetValue(L"Store", kThumbNs, Dispatch(store));
  EXPECT_EQ(store->raw_AddItem(withObject, vtMissing, nullptr), E_INVALIDARG);
  // An unknown schema type.
  IOrvItemPtr typed = Thumbnail(GuidText(1), 64, 64);
  typed->PutSchemaType(L"Nope");
  EXPECT_EQ(store->raw_AddItem(typed, vtMissing, nullptr), E_INVALIDARG);
  // Four refused adds, and none has left a record.
  EXPECT_EQ(Count(store, L"Thumbnail"), 0);

  // An enumeration is all or nothing.
  IOrvEnumPtr batch = NewEnum();
  batch->Add(Dispatch(Thumbnail(GuidText(2), 64, 64)));
  batch->Add(Dispatch(Thumbnail(GuidText(3), 64, 64)));
  // The faulty item comes last, so the two before it have been accepted by the time the call fails
  // and have to be undone.
  batch->Add(Dispatch(noFormat));
  EXPECT_EQ(store->raw_AddItem(batch, vtMissing, nullptr), E_INVALIDARG);
  EXPECT_EQ(Count(store, L"Thumbnail"), 0);
  // Indexes count from 0, so 2 takes out the faulty third item. The same enumeration then adds its
  // other two.
  batch->Remove(Typed(VT_I4, 2));
  EXPECT_EQ(store->raw_AddItem(batch, vtMissing, nullptr), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  EXPECT_EQ(Count(store, L"Thumbnail"), 2);

  // A GUID already stored, in any letter case.
  IOrvItemPtr twin = Thumbnail(GuidText(4), 64, 64, 64, L"{ABCDEF00-0000-4000-8000-000000000001}");
  ASSERT_EQ(store->raw_AddItem(twin, vtMissing, nullptr), S_OK);
  IOrvItemPtr lower = Thumbnail(GuidText(4), 64, 64, 64, L"{abcdef00-0000-4000-8000-000000000001}");
  // The two GUIDs differ in letter case alone and name the same record, so the second add is a
  // duplicate.
  EXPECT_EQ(store->raw_AddItem(lower, vtMissing, nullptr), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  // Neither an item nor an enumeration, and null.
  EXPECT_EQ(store->raw_AddItem(IDispatchPtr(store->GetSchemaManager()), vtMissing, nullptr), E_INVALIDARG);
  EXPECT_EQ(store->raw_AddItem(nullptr, vtMissing, nullptr), E_POINTER);
  // Two from the batch and the twin make 3. The refused calls in between have added nothing.
  EXPECT_EQ(Count(store, L"Thumbnail"), 3);

  // A store without a root type refuses items without a type.
  IOrvDataStorePtr items = OpenStore("items");
  // In a store with a root type such an item would take that type. This store has imported no
  // schema, so no type is left to give it.
  EXPECT_EQ(items->raw_AddItem(NewItem(), vtMissing, nullptr), E_INVALIDARG);
}

TEST_F(DataStoreStoreTest, UpdateMergesAndNeverRecreatesRemoveIsIdempotent) {
  IOrvDataStorePtr store = OpenThumbnails();
  IOrvItemPtr t = Thumbnail(GuidText(1), 64, 48);
  ASSERT_EQ(store->raw_AddItem(t, vtMissing, nullptr), S_OK);
  // The item was built without a GUID. Adding it wrote a new one back, and that is the key for the
  // updates below.
  const std::wstring guid = Text(t->GetGUID());

  // Only the properties present are written; the others stay.
  IOrvItemPtr change = NewItem();
  change->PutGUID(guid.c_str());
  // The stored width is VT_UINT. The update replaces the type along with the value, so VT_I4 comes
  // back.
  change->GetProperties()->SetValue(L"Width", kThumbNs, Typed(VT_I4, 65));
  change->GetProperties()->SetValue(L"Data", kThumbNs, Bytes(10));
  change->GetProperties()->SetValue(L"New", kThumbNs, _variant_t(L"n"));
  ASSERT_EQ(store->raw_UpdateItems(change, vtMissing, nullptr), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  IOrvPropertiesPtr p = At(Query(store, L"Thumbnail"), 0)->GetProperties();
  EXPECT_EQ(p->GetValue(L"Width", kThumbNs).vt, VT_I4);
  EXPECT_EQ(p->GetValue(L"Width", kThumbNs).lVal, 65);
  EXPECT_EQ(p->GetValue(L"Height", kThumbNs).uintVal, 48u);
  EXPECT_EQ(p->GetValue(L"Data", kThumbNs).parray->rgsabound[0].cElements, 10u);
  EXPECT_EQ(Text(_bstr_t(p->GetValue(L"New", kThumbNs))), L"n");

  // A merged record that breaks the schema is refused.
  IOrvItemPtr empty = NewItem();
  empty->PutGUID(guid.c_str());
  // An empty value is not the same as leaving the property out. Left out, the stored format would
  // stay; set to empty, it is overwritten, and the merged record lacks a required property.
  empty->GetProperties()->SetValue(L"Format", kThumbNs, _variant_t());
  EXPECT_EQ(store->raw_UpdateItems(empty, vtMissing, nullptr), E_INVALIDARG);

  // A missing record fails the whole call and changes nothing.
  IOrvItemPtr missing = NewItem();
  missing->PutGUID(GuidText(99).c_str());
  IOrvEnumPtr both = NewEnum();
  IOrvItemPtr again = NewItem();
  again->PutGUID(guid.c_str());
  again->GetProperties()->SetValue(L"Width", kThumbNs, Typed(VT_I4, 1));
  both->Add(Dispatch(again));
  // The existing record comes first and the missing one second, so a change has already been
  // prepared when the call fails.
  both->Add(Dispatch(missing));
  EXPECT_EQ(store->raw_UpdateItems(both, vtMissing, nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The width would be 1 if the first half of the failed call had been kept.
  EXPECT_EQ(Count(store, L"Thumbnail", L"Thumbnail.Width = 65"), 1);

  // Removed, then updated: it stays removed. Removing again is no failure.
  EXPECT_EQ(store->raw_RemoveItem(t), S_OK);
  // The change still holds the GUID of the removed record. An update that created missing records
  // would bring back a thumbnail that someone else had deleted.
  EXPECT_EQ(store->raw_UpdateItems(change, vtMissing, nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(store->raw_RemoveItem(t), S_OK);
  EXPECT_EQ(Count(store, L"Thumbnail"), 0);
  IOrvItemPtr noGuid = NewItem();
  // An unknown GUID is no failure, but an item without one names no record and is refused.
  EXPECT_EQ(store->raw_RemoveItem(noGuid), E_INVALIDARG);
}

TEST_F(DataStoreStoreTest, InjectedFailuresComeBeforeTheStoreIsTouched) {
  IOrvDataStorePtr store = OpenThumbnails();
  // The arguments are the call to fail, its result, how often, and a piece of the store's folder.
  // A count of 1 fails once, so the same add succeeds on the second try.
  OrvDataStoreInjectFailure(L"AddItem", E_OUTOFMEMORY, 1, L"/Thumbnail");
  EXPECT_EQ(store->raw_AddItem(Thumbnail(GuidText(1), 64, 64), vtMissing, nullptr), E_OUTOFMEMORY);
  EXPECT_NE(TakeErrorInfo().description.find(L"injected"), std::wstring::npos);
  EXPECT_EQ(store->raw_AddItem(Thumbnail(GuidText(1), 64, 64), vtMissing, nullptr), S_OK);
  // The folder does not match this store, so the injection stays in force without touching the
  // query below.
  OrvDataStoreInjectFailure(L"Query", E_ACCESSDENIED, -1, L"/elsewhere");
  EXPECT_EQ(Count(store, L"Thumbnail"), 1);
  // -1 goes on failing until it is cleared, and a null folder matches any store. That is why the
  // query fails twice in a row.
  OrvDataStoreInjectFailure(L"Query", E_ACCESSDENIED, -1, nullptr);
  IOrvEnum* out = nullptr;
  EXPECT_EQ(store->raw_Query(_bstr_t(L"Thumbnail"), vtMissing, vtMissing, &out), E_ACCESSDENIED);
  EXPECT_EQ(store->raw_Query(_bstr_t(L"Thumbnail"), vtMissing, vtMissing, &out), E_ACCESSDENIED);
  // A null name clears the injection. The count of 1 then shows that the injected add left no
  // record.
  OrvDataStoreInjectFailure(nullptr, S_OK, 0, nullptr);
  EXPECT_EQ(Count(store, L"Thumbnail"), 1);
  OrvDataStoreInjectFailure(L"Open", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), 1, nullptr);
  // This folder holds a store that would open, so the error comes from the injection.
  EXPECT_EQ(OpenRaw(NewStore(), WinPath("Thumbnail").c_str(), 318), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  OrvDataStoreInjectFailure(L"ImportSchema", E_INVALIDARG, 1, nullptr);
  EXPECT_EQ(store->GetSchemaManager()->raw_ImportSchema(_bstr_t(ThumbnailSchemaXml().c_str())), E_INVALIDARG);
}

}  // namespace
