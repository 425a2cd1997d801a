/*
 * Makes an audio plug-in object for a MIME type or for a file path. Both methods clear the out
 * pointer first, refuse missing arguments with an error, and then test whether the input is audio.
 * Input that is not audio gives S_OK with a null plug-in, so a caller must check the pointer as
 * well as the HRESULT.
 */
#include <new>

#include "AudioPictures.h"
#include "ItemPluginsClasses.h"

namespace orv::itemplugins {

namespace {

// The MIME types of the audio the library reads, compared folding A-Z.
constexpr const wchar_t* kAudioMimeTypes[] = {
    L"audio/mpeg",     L"audio/mp4",   L"audio/m4a",  L"audio/x-m4a", L"audio/3gpp",  L"audio/3gpp2", L"audio/x-ms-wma",
    L"audio/asf",      L"audio/wav",   L"audio/x-wav", L"audio/wave", L"audio/flac",  L"audio/x-flac"};

bool EqualsFoldingAZ(const wchar_t* a, const wchar_t* b) {
  auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c; };
  for (; *a && *b; ++a, ++b)
    if (fold(*a) != fold(*b)) return false;
  // At least one text has ended here, so equality means both have: "audio/mp4" against
  // "audio/mp4a" compares NUL with 'a' and gives false.
  return *a == *b;
}

}  // namespace

STDMETHODIMP COrvItemPluginFactory::raw_CreateWithMimeType(BSTR mimeType, IUnknown** ppPlugin) {
  if (!ppPlugin) return Error(L"No place for the plug-in was given.", IID_IOrvItemPluginFactory, E_POINTER);
  *ppPlugin = nullptr;
  // An empty MIME type passes this check, matches no table entry and ends as S_OK with a null
  // plug-in; an empty path is an error.
  if (!mimeType) return Error(L"No MIME type was given.", IID_IOrvItemPluginFactory, E_INVALIDARG);
  bool audio = false;
  for (const wchar_t* known : kAudioMimeTypes) audio = audio || EqualsFoldingAZ(mimeType, known);
  if (!audio) return S_OK;
  const HRESULT hr = COrvItemAudio::CreateInstance(ppPlugin);
  return FAILED(hr) ? Error(L"The audio plug-in could not be created.", IID_IOrvItemPluginFactory, hr) : hr;
}

STDMETHODIMP COrvItemPluginFactory::raw_CreateWithFile(BSTR path, IUnknown** ppPlugin) {
  if (!ppPlugin) return Error(L"No place for the plug-in was given.", IID_IOrvItemPluginFactory, E_POINTER);
  *ppPlugin = nullptr;
  if (!path || !*path) return Error(L"No file path was given.", IID_IOrvItemPluginFactory, E_INVALIDARG);
  // No exception may cross the COM boundary, so each becomes an HRESULT here.
  try {
    if (!IsAudioFileWeOpen(path)) return S_OK;
  } catch (const std::bad_alloc&) {
    return Error(L"Out of memory while examining the file.", IID_IOrvItemPluginFactory, E_OUTOFMEMORY);
  } catch (...) {
    return Error(L"The file could not be examined.", IID_IOrvItemPluginFactory, E_UNEXPECTED);
  }
  const HRESULT hr = COrvItemAudio::CreateInstance(ppPlugin);
  return FAILED(hr) ? Error(L"The audio plug-in could not be created.", IID_IOrvItemPluginFactory, hr) : hr;
}

OBJECT_ENTRY_AUTO_ORDER(1, CLSID_OrvItemPluginFactory, COrvItemPluginFactory)

}  // namespace orv::itemplugins
