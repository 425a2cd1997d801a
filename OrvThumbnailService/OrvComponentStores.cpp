/*
 * Opens the component's data stores and sees that the thumbnail store carries its schema,
 * rebuilding that store from nothing when its database is corrupt. OpenThumbnailStore goes through
 * OpenStore, lets IsCorruptStoreError judge a failure, and ends in the schema import, whether the
 * store was opened at once or made anew. No state is kept here between calls.
 */
#include "OrvComponentStores.h"

#include "OrvThumbnailServiceModule.h"
#include "VekBuf.h"
#include "VekFileUtilities.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "VekResource.h"

namespace orvstores {

namespace {

// Whether the failure is the data-store library's "not a data store": the folder holds a corrupt
// database, or one that is no store. The cause entry's own code, not GetHResult, which gives E_FAIL
// for any code that is no HRESULT.
bool IsCorruptStoreError(const CVekException& e) {
  return CVekException::GetEntryCode(e.GetLastEntry(true)) == (int32_t)ORV_E_DATASTORE_CORRUPT;
}

// Runs at every successful open, so the import also meets stores that already hold this schema.
void ImportThumbnailSchema(IOrvDataStorePtr store) {
  CVekBufMalloc bytes;
  CVekResource::LoadBinaryResource(ORV_THIS_MODULE(), MAKEINTRESOURCEW(IDR_THUMBNAIL_SCHEMA),
                                   ORV_THUMBNAIL_SCHEMA_RESOURCE_TYPE, bytes);
  const CStringW schema = CVekFileUtilities::FileContentToString(bytes, EVekTextEncoding_Ansi);
  store->GetSchemaManager()->ImportSchema(_bstr_t(schema.GetString()));
}

}  // namespace

IOrvDataStorePtr OpenStore(CVekCOMClassFactory* cache, const CStringW& path, int32_t flags, const wchar_t* client,
                           const wchar_t* function) {
  VEK_TRY {
    CComPtr<IUnknown> object =
        cache ? cache->CreateObject(CLSID_OrvDataStore, L"OrvDataStoreLib::OrvDataStore")
              : CVekCOMUtils::CreateObject(CLSID_OrvDataStore, L"OrvDataStoreLib::OrvDataStore", CLSCTX_ALL);
    IOrvDataStorePtr store(object.p);
    if (!store) VEK_THROW_HRESULT(E_NOINTERFACE, function);
    store->Open(_variant_t(path.GetString()), _variant_t(flags, VT_INT), _variant_t(client));
    return store;
  }
  VEK_CATCH(function)
}

IOrvDataStorePtr OpenThumbnailStore(CVekCOMClassFactory* cache, const CStringW& folder, int32_t flags,
                                    const wchar_t* client, const wchar_t* function) {
  IOrvDataStorePtr store;
  try {
    store = OpenStore(cache, folder, flags, client, function);
  } catch (CVekException& e) {
    if (!IsCorruptStoreError(e)) throw;
    // The failed store object was released as the exception left OpenStore, so this function holds
    // no reference into the folder it deletes.
    if (!CVekFileUtilities::DeleteDirectory(folder.GetString())) {
      // The exception is caught by reference, so the rethrow below carries the added value.
      e.SetValue(L"File", folder.GetString());
      throw;
    }
    // This second open stands outside the try block: if it fails, even as corrupt, the error goes
    // to the caller and nothing loops.
    store = OpenStore(cache, folder, flags, client, function);
  }
  ImportThumbnailSchema(store);
  return store;
}

void LogWarning(const CVekException& e) noexcept {
  try {
    const CStringW text = e.GetFullErrorText();
    CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", text.GetString());
  } catch (...) {
  }
}

}  // namespace orvstores
