/*
 * Forwards the two COM methods to the picture functions and turns their failure HRESULTs and
 * reasons into COM error information. C++ exceptions stop here, since they must not cross a COM
 * boundary.
 */
#include <new>

#include "AudioPictures.h"
#include "ItemPluginsClasses.h"

namespace orv::itemplugins {

STDMETHODIMP COrvItemAudio::raw_ReadPicture(BSTR path, VARIANT* pPicture) {
  try {
    std::wstring reason;
    const HRESULT hr = ReadPictureBlock(path, pPicture, reason);
    return FAILED(hr) ? Error(reason.c_str(), IID_IOrvItemAudio, hr) : hr;
  } catch (const std::bad_alloc&) {
    // ReadPictureBlock initialises the variant before any step that can throw, so clearing it here
    // is valid and leaves no half-made result.
    if (pPicture) VariantClear(pPicture);
    return Error(L"Out of memory while reading the picture.", IID_IOrvItemAudio, E_OUTOFMEMORY);
  } catch (...) {
    if (pPicture) VariantClear(pPicture);
    return Error(L"The picture could not be read.", IID_IOrvItemAudio, E_UNEXPECTED);
  }
}

// The picture belongs to the caller, as COM input parameters do, so neither handler clears it.
STDMETHODIMP COrvItemAudio::raw_WritePicture(BSTR path, VARIANT picture) {
  try {
    std::wstring reason;
    const HRESULT hr = WritePictureBlock(path, picture, reason);
    return FAILED(hr) ? Error(reason.c_str(), IID_IOrvItemAudio, hr) : hr;
  } catch (const std::bad_alloc&) {
    return Error(L"Out of memory while writing the picture.", IID_IOrvItemAudio, E_OUTOFMEMORY);
  } catch (...) {
    return Error(L"The picture could not be written.", IID_IOrvItemAudio, E_UNEXPECTED);
  }
}

OBJECT_ENTRY_AUTO_ORDER(2, CLSID_OrvItemAudio, COrvItemAudio)

}  // namespace orv::itemplugins
