// GUIDs to text and back, and new GUIDs.
#pragma once

#include "OrvAtlStr.h"
#include "OrvCom.h"

class CVekGUID {
 public:
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case (38 characters), or the 36 characters
  // without the braces when stripBraces is set.
  static CStringW GUIDToString(REFGUID guid, bool stripBraces = false);
  // A GUID text with or without its braces; the empty (or null) text gives the null GUID. A text
  // that does not convert throws with the HRESULT of the conversion.
  static GUID StringToGUID(const wchar_t* text);
  // A new random GUID.
  static GUID CreateGUID();
};
