// CVekFile, the file object: one open file of the C runtime's low-level file functions, read and
// written as raw bytes. Text files are the file utilities' business (VekFileUtilities.h).
#pragma once

#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvWin.h"

class CVekBuf;

class CVekFile {
 public:
  // No file.
  CVekFile() noexcept;
  // Closes the file.
  virtual ~CVekFile();
  CVekFile(const CVekFile&) = delete;
  CVekFile& operator=(const CVekFile&) = delete;

  // For writing: binary read-write, created when missing (content kept), its folder built;
  // otherwise binary read-only of an existing file.
  void Open(const CStringW& path, bool forWriting);
  // Opens with the C runtime's open flags (_O_*). A read-only open of a missing file fails with
  // the text of ERROR_FILE_NOT_FOUND and the value "File"; a failed open with the runtime's text
  // for errno and errno as code. An open file is closed first.
  void OpenEx(const CStringW& path, int32_t flags);
  // "File not open." (2006) without a file.
  void CheckFileOpen();
  // One write of `count` bytes (the low 32 bits) at the current position.
  void WriteBytes(const BYTE* bytes, int64_t count);
  // One read of up to `count` bytes (the low 32 bits); the bytes read, 0 at the end.
  int64_t ReadBytes(BYTE* bytes, int64_t count);
  // Reads from the current position to the end into the buffer, which ends up holding exactly
  // what was read; the count read.
  int64_t ReadBytes(CVekBuf& buffer);
  // Closes the descriptor when one is open.
  void Close() noexcept;

 private:
  int32_t m_fd;
};
