// What the COM classes do, without COM: the audio object's two operations and the factory's
// test of a file. Paths are in Windows form. Failure HRESULTs come with a reason for the error
// information.
#pragma once

#include <string>

#include "OrvCom.h"

namespace orv::itemplugins {

// Whether the file is one the library opens (an existing regular file parsing as MPEG, MP4, ASF,
// WAV or FLAC; never raw AAC). A path that cannot be mapped names no such file.
bool IsAudioFileWeOpen(const wchar_t* path);

// IOrvItemAudio::ReadPicture. `out` is set to VT_EMPTY first.
HRESULT ReadPictureBlock(const wchar_t* path, VARIANT* out, std::wstring& reason);

// IOrvItemAudio::WritePicture.
HRESULT WritePictureBlock(const wchar_t* path, const VARIANT& picture, std::wstring& reason);

// Most bytes a picture handed to WritePicture may have.
constexpr size_t kMaxPictureBytes = 64u << 20;

}  // namespace orv::itemplugins
