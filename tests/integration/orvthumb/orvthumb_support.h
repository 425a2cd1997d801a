// What the orvthumb tests share: pictures made at test time (JPEG with or without an EXIF block,
// PNG, GIF) and a fixture that runs the real orvthumb binary in the per-test folder, bounded in
// time, with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "OrvTestSupport.h"

namespace orvthumbtest {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- pictures

// A JPEG of a colour ramp (quality 90, 4:2:0).
Bytes MakeJpeg(int width, int height, int seed = 0);
// The JPEG with an EXIF block right after its SOI: the orientation (IFD0) and, when given, an
// embedded JPEG thumbnail (IFD1).
Bytes WithExif(const Bytes& jpeg, int orientation, const Bytes* thumbnail);
// A PNG (RGB) and a GIF (256 colours) of a colour ramp.
Bytes MakePng(int width, int height);
Bytes MakeGif(int width, int height);

// The size of a JPEG that decodes in full; false when it does not decode.
bool DecodeJpeg(const Bytes& jpeg, int& width, int& height);

void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, const std::string& text);
Bytes ReadFile(const std::string& path);
// Sets a file's modification time `seconds` from now.
void SetModified(const std::string& path, long seconds);

// ---------------------------------------------------------------- running the tool

struct ToolRun {
  int code = -1;  // the exit code, or 128 + signal
  std::string out, err;
};

class OrvThumbTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override;

  // Runs orvthumb with the arguments in the per-test folder (its working folder), with the test's
  // environment and the given changes ("NAME=value"; "NAME=" removes). A run that does not end
  // within the bound is killed and fails the test.
  ToolRun Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

  // The files of a folder (names only), sorted.
  std::vector<std::string> Files(const std::string& folder) const;
  // A picture written into the per-test folder; returns its path.
  std::string Picture(const std::string& name, const Bytes& bytes);
};

// The value after "label: " on the line that starts with it in a summary, or "".
std::string SummaryLine(const std::string& out, const std::string& label);

}  // namespace orvthumbtest
