// Shared pieces of the item-plugin library's tests: the fixture that registers the module, audio
// files made with ffmpeg, pictures made with libjpeg and libpng, cover-art blocks, and TagLib
// views of what a file holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvItemPlugins.h"
#include "OrvTestSupport.h"
#include "test/OrvItemPluginsTest.h"

namespace itemplugins_test {

using Bytes = std::vector<uint8_t>;

// ---- audio files
enum class Audio { Mp3, Mp3NoTag, M4a, ThreeGp, Flac, Wma, Wav, Aac };
bool HaveFfmpeg();
// A short sine tone in the given container at `path`; false when ffmpeg failed.
bool MakeAudio(Audio kind, const std::string& path);

// ---- pictures
Bytes MakeJpeg(int width, int height, uint8_t seed);
Bytes MakePng(int width, int height, uint8_t seed);
Bytes GifBytes();  // a 1x1 GIF
Bytes BmpBytes();  // a 1x1 24-bit BMP

// ---- cover-art blocks
// encoding 0: 00 mime 00 type description 00 picture
Bytes FrameBody(const std::string& mime, uint8_t type, const std::string& description, const Bytes& picture);
// encoding 1: 01 mime 00 type FF FE description(UTF-16LE) 00 00 picture
Bytes FrameBodyUtf16(const std::string& mime, uint8_t type, const std::wstring& description, const Bytes& picture);

// ---- VARIANTs
_variant_t ByteArray(const Bytes& bytes);
// The bytes of a VT_ARRAY|VT_UI1 (empty for anything else).
Bytes BytesOf(const VARIANT& v);

// ---- files
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
// Names in a folder, sorted (without . and ..).
std::vector<std::string> FolderNames(const std::string& folder);
// The names in a folder that are copies left by a rewrite (".<name>.orv-XXXXXX").
std::vector<std::string> Copies(const std::string& folder);

// ---- what TagLib sees
struct TagPicture {
  std::string mime;
  int type = -1;
  std::string description;  // UTF-8
  int encoding = -1;        // ID3v2 text encoding (-1 elsewhere)
  Bytes data;
};
std::vector<TagPicture> Id3Pictures(const std::string& mp3Path);
int Id3MajorVersion(const std::string& mp3Path);  // 0 without an ID3v2 tag
std::string Id3Title(const std::string& mp3Path);
std::vector<TagPicture> Mp4Covers(const std::string& path);  // mime from the cover's format
std::vector<TagPicture> AsfPictures(const std::string& path);
bool Mp4Valid(const std::string& path);
bool AsfValid(const std::string& path);
bool MpegValid(const std::string& path);

// Fixture edits through TagLib.
void AddId3Picture(const std::string& mp3Path, const TagPicture& picture, int id3Version = 4);
void SetId3Title(const std::string& mp3Path, const std::string& title, int id3Version = 4);
void AddWavId3Picture(const std::string& wavPath, const TagPicture& picture);
void AddFlacPicture(const std::string& flacPath, const TagPicture& picture);
void AddMp4Cover(const std::string& path, const Bytes& data, bool png);
void AddAsfPicture(const std::string& path, const TagPicture& picture);
// An MP3 whose ID3v2.2 tag holds a PIC frame (format "JPG" or "PNG") before the audio of `audioPath`.
void MakeId3v22WithPic(const std::string& path, const std::string& audioPath, const std::string& format, uint8_t type,
                       const Bytes& picture);

// ---- the fixture: the module registered, an audio object and a factory made through COM
class ItemPluginsTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Skips the test when ffmpeg cannot make the file.
  bool Make(Audio kind, const std::string& name);

  HRESULT Read(const std::string& name, VARIANT* out) { return audio_->raw_ReadPicture(_bstr_t(WinPath(name).c_str()), out); }
  HRESULT Write(const std::string& name, const VARIANT& picture) {
    return audio_->raw_WritePicture(_bstr_t(WinPath(name).c_str()), picture);
  }
  // The description of the thread's error information (empty without one).
  static std::wstring ErrorDescription();

  IOrvItemAudioPtr audio_;
  IOrvItemPluginFactoryPtr factory_;
  OrvItemPluginsTestAids aids_;
};

}  // namespace itemplugins_test
