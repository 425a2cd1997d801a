// What the generator and the service share in reaching their stores, and in logging a failure they
// drop.
//
//   IOrvDataStorePtr items = orvstores::OpenStore(nullptr, path, 16, L"OrvThumbnailGenerator",
//                                                 L"COrvThumbnailGenerator::OpenStore");
//   IOrvDataStorePtr thumbnails = orvstores::OpenThumbnailStore(&cache, folder, 318, ...);
#pragma once

#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvDataStore.h"
#include "VekCOMUtils.h"
#include "VekException.h"

// The thumbnail store's folder inside a data-store path.
#define ORV_THUMBNAIL_STORE_FOLDER L"Thumbnail"

namespace orvstores {

// A new data-store object (through the class-object cache when one is given), opened at the path
// with the flags and the client name. Throws what Open throws, with the frame `function`.
IOrvDataStorePtr OpenStore(CVekCOMClassFactory* cache, const CStringW& path, int32_t flags, const wchar_t* client,
                           const wchar_t* function);

// The thumbnail store in `folder`, opened as OpenStore opens it and given the component's
// "Thumbnail" schema. A first open that fails because the store reports itself corrupt deletes the
// folder and opens once more; any other failure is thrown as it is and the folder is left alone,
// since another object may be using that very store. A folder that cannot be deleted throws the
// open's failure with the folder named. `function` frames the opens; the caller frames the rest.
IOrvDataStorePtr OpenThumbnailStore(CVekCOMClassFactory* cache, const CStringW& folder, int32_t flags,
                                    const wchar_t* client, const wchar_t* function);

// "%s\n" with the error's full text at WARNING; never throws.
void LogWarning(const CVekException& e) noexcept;

}  // namespace orvstores
