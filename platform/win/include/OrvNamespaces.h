// The platform's namespace URIs. Wide-literal macros, so that literals concatenate.
#pragma once

// Builds the namespace strings from two bases by joining adjacent wide literals at compile time,
// so changing a base changes each name built on it.
#define ORV_NS_SCHEMAS_BASE L"http://schemas.orvplatform.invalid"
#define ORV_NS_BASE L"http://ns.orvplatform.invalid"

#define ORV_NS_METADATA ORV_NS_SCHEMAS_BASE L"/Kelt"
#define ORV_NS_PLATFORM ORV_NS_SCHEMAS_BASE L"/Dravo"
#define ORV_NS_THUMBNAIL_REFERENCE ORV_NS_SCHEMAS_BASE L"/ThumbnailReference"
#define ORV_NS_AUDIO_METADATA ORV_NS_BASE L"/Miravel"
#define ORV_NS_THUMBNAIL ORV_NS_BASE L"/Zemlo/ns/thumbnail"
// Extends ORV_NS_THUMBNAIL with a suffix, so a prefix match cannot tell them apart.
#define ORV_NS_THUMBNAIL_EVENT ORV_NS_BASE L"/Zemlo/ns/thumbnail#event"
#define ORV_NS_THUMBNAIL_INTERNAL ORV_NS_BASE L"/Zemlo/ns/thumbnail#internal"
#define ORV_NS_DATASTORE_EVENT ORV_NS_BASE L"/Zemlo/ns/datastore#event"
