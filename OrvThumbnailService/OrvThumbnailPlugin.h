// What the plug-in factory, the plug-in handler and their users share about thumbnail plug-ins:
// the registration key and its value, the item properties every plug-in reads, the required-
// property pair, the code-unit order of registration texts, and how an item's type becomes text.
//
// A plug-in is a COM class answering IOrvThumbnail (OrvThumbnailServiceInterfaces.h), listed under
// the registration key by a subkey named after its CLSID that holds "SupportedMIMEs", the MIME
// types it serves separated by "|".
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "OrvAtlStr.h"
#include "OrvCom.h"
#include "OrvNamespaces.h"

// ---------------------------------------------------------------- registration
#define ORV_THUMBNAIL_PLUGINS_KEY L"HKEY_LOCAL_MACHINE\\Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins"
#define ORV_THUMBNAIL_PLUGINS_VALUE L"SupportedMIMEs"
#define ORV_THUMBNAIL_PLUGINS_SEPARATOR L"|"

// ---------------------------------------------------------------- item properties
// The metadata namespace's properties a plug-in may count on (the type, the file and its date).
#define ORV_PROPERTY_ITEMTYPE L"ItemType"
#define ORV_PROPERTY_URI L"URI"
#define ORV_PROPERTY_LASTMODIFIEDDATE L"LastModifiedDate"

// One item property a plug-in reads: (name, namespace). Two pairs are equal when both texts are,
// case included.
typedef std::pair<CStringW, CStringW> COrvRequiredProperty;
// An ordered list of pairs, without duplicates where the handler builds it.
typedef std::vector<COrvRequiredProperty> COrvRequiredPropertyList;

// ---------------------------------------------------------------- texts
// Orders texts code unit by code unit as UTF-16 would (case counts): a character beyond the BMP
// sorts by its surrogates, so after U+D7FF and before U+E000. The plug-in table and the handler's
// cache are ordered by it; subkeys of one MIME type run in this order.
struct SOrvCodeUnitLess {
  bool operator()(const CStringW& a, const CStringW& b) const noexcept {
    const int na = a.GetLength(), nb = b.GetLength();
    const int n = na < nb ? na : nb;
    const wchar_t* pa = a.GetString();
    const wchar_t* pb = b.GetString();
    for (int i = 0; i < n; ++i) {
      if (pa[i] == pb[i]) continue;
      const uint32_t ua = Utf16Lead((uint32_t)pa[i]), ub = Utf16Lead((uint32_t)pb[i]);
      if (ua != ub) return ua < ub;
      return Utf16Trail((uint32_t)pa[i]) < Utf16Trail((uint32_t)pb[i]);
    }
    return na < nb;
  }

 private:
  // The first UTF-16 code unit of a character, and the second (0 for a BMP character).
  static uint32_t Utf16Lead(uint32_t c) noexcept { return c < 0x10000u ? c : 0xD800u + ((c - 0x10000u) >> 10); }
  static uint32_t Utf16Trail(uint32_t c) noexcept { return c < 0x10000u ? 0u : 0xDC00u + ((c - 0x10000u) & 0x3FFu); }
};

// A MIME type as the plug-in table keys it: the letters A to Z folded to a to z, every other
// character kept.
inline CStringW OrvFoldMimeType(const CStringW& type) {
  CStringW folded(type);
  folded.MakeLower();
  return folded;
}

// An item property's value as text, by the standard VARIANT-to-string coercion (VT_EMPTY gives the
// empty text). False, with `out` untouched, for a value that has no text form.
inline bool OrvVariantToText(const VARIANT& value, CStringW& out) {
  if (value.vt == VT_BSTR) {
    out = CStringW(value.bstrVal, (int)SysStringLen(value.bstrVal));
    return true;
  }
  VARIANT text;
  VariantInit(&text);
  const bool converted = SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)) && text.vt == VT_BSTR;
  if (converted) {
    try {
      out = CStringW(text.bstrVal, (int)SysStringLen(text.bstrVal));
    } catch (...) {
      VariantClear(&text);
      throw;
    }
  }
  VariantClear(&text);
  return converted;
}
