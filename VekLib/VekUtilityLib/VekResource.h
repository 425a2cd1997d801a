// Copying a binary resource of a module into a byte buffer.
#pragma once

#include "OrvWin.h"

class CVekBuf;

class CVekResource {
 public:
  // Finds, loads and locks the resource and makes the buffer (any kind) hold exactly its bytes.
  // The name and the type are each a text or an integer id (MAKEINTRESOURCEW) and go to
  // FindResourceW as they are; the text type "RT_RCDATA" is not the numeric RT_RCDATA. A resource
  // that cannot be found or loaded throws with the HRESULT made from the lookup's error.
  static void LoadBinaryResource(HMODULE module, LPCWSTR name, LPCWSTR type, CVekBuf& buffer);
  // The same; a null buffer is refused with code 1010.
  static void LoadBinaryResource(HMODULE module, LPCWSTR name, LPCWSTR type, CVekBuf* buffer);
};
