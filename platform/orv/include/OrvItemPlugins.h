// The item-plugin library (OrvItemPluginsLib.so): the plug-in factory and the audio object that
// reads and writes the picture embedded in an audio file.
//
// Each method has a `raw_X` form returning the HRESULT and an inline `X` wrapper that raises a
// _com_error (with the object's error information) on failure and returns the [retval].
#pragma once

#include "OrvComDef.h"

interface IOrvItemPluginFactory;
interface IOrvItemAudio;

ORV_DEFINE_IID(IOrvItemPluginFactory, "B96460EE-696D-44F1-9716-E7EF65A0A8F8");
ORV_DEFINE_IID(IOrvItemAudio, "CAA9A5DF-3D57-4782-B116-DEF55D234BEA");

ORV_DEFINE_GUID(LIBID_OrvItemPluginsLib, "22F425BA-FF33-4152-893B-476D1AB99801");
ORV_DEFINE_GUID(CLSID_OrvItemPluginFactory, "19D85109-59CD-4187-B293-CC16128648DF");
ORV_DEFINE_GUID(CLSID_OrvItemAudio, "70F1D7FE-67D5-45DF-AA18-3EED3A749218");
#define IID_IOrvItemPluginFactory __uuidof(IOrvItemPluginFactory)
#define IID_IOrvItemAudio __uuidof(IOrvItemAudio)

// Hands out the library's plug-in object for a file or a MIME type. Dual.
interface IOrvItemPluginFactory : public IDispatch {
  // Slot 7. The plug-in for items of a MIME type (A-Z folded): an OrvItemAudio for the audio types
  // the library reads ("audio/mpeg", "audio/mp4", "audio/m4a", "audio/x-m4a", "audio/3gpp",
  // "audio/3gpp2", "audio/x-ms-wma", "audio/asf", "audio/wav", "audio/x-wav", "audio/wave",
  // "audio/flac", "audio/x-flac"); S_OK with NULL for any other type.
  STDMETHOD(raw_CreateWithMimeType)(BSTR mimeType, IUnknown** ppPlugin) = 0;
  // Slot 8. An OrvItemAudio for an existing regular file that opens as MPEG audio (.mp3, .mp2),
  // MP4 (.m4a, .m4b, .m4p, .m4v, .mp4, .3gp, .3g2), ASF (.wma, .wmv, .asf), WAV or FLAC: a known
  // extension names the one container tried, any other extension lets the content decide. S_OK
  // with NULL for anything else, raw AAC (.aac) included. The path is in Windows form.
  STDMETHOD(raw_CreateWithFile)(BSTR path, IUnknown** ppPlugin) = 0;

  IUnknownPtr CreateWithMimeType(const _bstr_t& mimeType);
  IUnknownPtr CreateWithFile(const _bstr_t& path);
};

// Reads and writes the picture embedded in audio files. Keeps no state: one object serves any
// number of files, from any number of threads.
interface IOrvItemAudio : public IUnknown {
  // Slot 3. VT_EMPTY when the file carries no picture (or an empty one); otherwise VT_ARRAY|VT_UI1
  // with the front cover (else the first picture): the bare picture when it is a JPEG or PNG,
  // else the body of an ID3v2 attached-picture frame with text encoding 0 (MIME type, 0, picture
  // type, empty description, 0, picture). A missing, unreadable or unparsable file fails, and so
  // does raw AAC (HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)). FLAC pictures and WAV files' ID3v2
  // chunks are read too.
  STDMETHOD(raw_ReadPicture)(BSTR path, VARIANT* pPicture) = 0;
  // Slot 4. Embeds a cover-art block as the file's front cover. VT_EMPTY and VT_NULL do nothing
  // (S_OK, the file is not touched); anything but VT_ARRAY|VT_UI1 gives E_INVALIDARG. The file's
  // extension decides what the bytes are: the body of an attached-picture frame (text encoding
  // 0 or 1) for .mp3, .wma, .wmv and .asf, the bare picture for .m4a, .mp4, .3gp and .3g2; any
  // other extension gives HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). An empty picture gives
  // E_INVALIDARG. The file is rewritten through a copy renamed over it, so a failure leaves it
  // as it was; writers of one file are serialised, across processes too.
  STDMETHOD(raw_WritePicture)(BSTR path, VARIANT picture) = 0;

  _variant_t ReadPicture(const _bstr_t& path);
  HRESULT WritePicture(const _bstr_t& path, const _variant_t& picture);
};

_COM_SMARTPTR_TYPEDEF(IOrvItemPluginFactory, __uuidof(IOrvItemPluginFactory));
_COM_SMARTPTR_TYPEDEF(IOrvItemAudio, __uuidof(IOrvItemAudio));

inline IUnknownPtr IOrvItemPluginFactory::CreateWithMimeType(const _bstr_t& mimeType) {
  IUnknown* plugin = nullptr;
  const HRESULT hr = raw_CreateWithMimeType(mimeType, &plugin);
  if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvItemPluginFactory));
  return IUnknownPtr(plugin, false);
}

inline IUnknownPtr IOrvItemPluginFactory::CreateWithFile(const _bstr_t& path) {
  IUnknown* plugin = nullptr;
  const HRESULT hr = raw_CreateWithFile(path, &plugin);
  if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvItemPluginFactory));
  return IUnknownPtr(plugin, false);
}

inline _variant_t IOrvItemAudio::ReadPicture(const _bstr_t& path) {
  VARIANT picture;
  VariantInit(&picture);
  const HRESULT hr = raw_ReadPicture(path, &picture);
  if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvItemAudio));
  return _variant_t(picture, false);
}

inline HRESULT IOrvItemAudio::WritePicture(const _bstr_t& path, const _variant_t& picture) {
  const HRESULT hr = raw_WritePicture(path, picture);
  if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvItemAudio));
  return hr;
}
