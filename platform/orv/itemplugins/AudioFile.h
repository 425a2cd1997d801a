// The audio containers on TagLib: recognising a file, reading its picture, embedding a new one.
// Every function works on an open descriptor, so the file that was checked is the file that is
// read or changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrvWinTypes.h"
#include "PictureBlock.h"

namespace orv::itemplugins {

enum class Container { None, Mpeg, Mp4, Asf, Wav, Flac };

// What the extension of a path (the last component's, A-Z folded) says about the file.
enum class ExtensionClass {
  Unknown,   // no extension the library knows: the content decides
  RawAac,    // .aac: never opened
  Mpeg,      // .mp3, .mp2
  Mp4,       // .m4a, .m4b, .m4p, .m4v, .mp4, .3gp, .3g2
  Asf,       // .wma, .wmv, .asf
  Wav,       // .wav
  Flac,      // .flac
};
ExtensionClass ClassifyExtension(const std::string& path);
// The container an extension class names; None for Unknown and RawAac.
Container ContainerOf(ExtensionClass cls);
// "an MPEG audio", "an MP4", ... for messages.
const wchar_t* ContainerName(Container c);
// The lower-cased extension without its dot ("" when there is none).
std::string LowerExtension(const std::string& path);

// Whether the file behind `fd` (a regular file open for reading) parses as `container`.
bool ParsesAs(int fd, Container container);
// The container of the file behind `fd`: the extension's when it names one (and the content
// parses as it), else the first the content parses as. None for raw AAC and for anything else.
Container DetectContainer(int fd, const std::string& path);

// The picture a reader gets: the front cover, else the first picture, skipping empty ones.
struct ChosenPicture {
  bool found = false;
  std::string mimeType;
  uint8_t pictureType = 0;
  std::vector<uint8_t> data;
};
// False when the file does not parse as `container`.
bool ReadChosenPicture(int fd, Container container, ChosenPicture& out);

// What is embedded: the picture's bytes with its sniffed format and the description to store.
struct PictureToEmbed {
  PictureFormat format = PictureFormat::Unknown;
  uint8_t encoding = 0;  // text encoding of the description (ID3v2)
  std::wstring description;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
// Embeds the picture as the front cover of the file behind `fd` (open for reading and writing):
// MPEG replaces its front-cover APIC frames (a v2.4 tag stays v2.4, any other is written as v2.3), ASF
// its front-cover WM/Picture attributes, MP4 the first covr entry. Failure HRESULTs come with a
// reason: HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when the file does not parse as `container`.
HRESULT EmbedPicture(int fd, Container container, const PictureToEmbed& picture, std::wstring& reason);

}  // namespace orv::itemplugins
