// What kind of media a file holds, from its first bytes and its name: the MIME type that goes into
// the item's "ItemType" and the item store's schema type ("Image", "Audio" or "Video").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvthumb {

struct MediaType {
  std::wstring mime;    // e.g. "image/jpeg"; empty when the file is none of the kinds known here
  std::wstring schema;  // "Image", "Audio" or "Video"; empty with the MIME type
};

// How many leading bytes DetectMediaType looks at.
constexpr size_t kMediaSniffBytes = 64;

// The content decides when it has a known signature; the name decides the containers that carry
// both sounds and pictures (MP4, ASF, 3GPP, Ogg) and the files whose content says nothing (a
// truncated or damaged picture keeps its name's type, so that its plug-in can tell what is wrong).
MediaType DetectMediaType(const unsigned char* head, size_t size, std::string_view fileName);

}  // namespace orvthumb
