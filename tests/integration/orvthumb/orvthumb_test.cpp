// The orvthumb client end to end: the real binary, run in a per-test folder with its own registry,
// on pictures made here, through the real platform modules and the component.
#include <gmock/gmock.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "OrvUnicode.h"
#include "OrvWinRegistry.h"
#include "orvthumb_support.h"

namespace orvthumbtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The thumbnail files written for one picture: "<stem>_<longer side>.jpg".
struct Written {
  std::set<int> longerSides;
  bool allDecode = true;
  bool sidesMatchPictures = true;  // each file's picture has the longer side its name gives
  std::vector<std::string> names;
};

// Sorts out the files of one stem and checks each by decoding it. Files of other stems are
// skipped, not counted as failures, since one output folder holds the thumbnails of several
// pictures.
Written WrittenFor(const std::vector<std::string>& files, const std::string& folder, const std::string& stem) {
  Written w;
  for (const std::string& name : files) {
    int side = 0;
    char rest[8] = {};
    // For the stem "photo", "photo_256.jpg" parses to 256 and ".jpg". The width of 7 leaves room
    // for the terminator in rest, and a longer ending such as ".jpeg" fails the comparison.
    if (name.rfind(stem + "_", 0) != 0 || std::sscanf(name.c_str() + stem.size() + 1, "%d%7s", &side, rest) != 2 ||
        std::string(rest) != ".jpg")
      continue;
    w.names.push_back(name);
    w.longerSides.insert(side);
    int width = 0, height = 0;
    if (!DecodeJpeg(ReadFile(folder + "/" + name), width, height))
      w.allDecode = false;
    else if (std::max(width, height) != side)
      w.sidesMatchPictures = false;
  }
  return w;
}

const std::set<int> kFullSet = {256, 128, 64};

// The exit codes these tests expect: 0 when the run succeeds, 1 when some files get no thumbnail
// or there is no store to list, 2 for bad arguments, 3 when a store, the service or the output
// folder cannot be used.
class OrvThumbGenerate : public OrvThumbTest {
 protected:
  // A photo with an EXIF thumbnail, turned a quarter (orientation 6); a PNG; a GIF; a JPEG in a
  // subfolder.
  void MakePictures() {
    // The four stems differ because the thumbnails land in one flat folder, named by stem alone.
    // The embedded thumbnail has a seed of its own, so its pixels are not those of the photo.
    const Bytes exifThumbnail = MakeJpeg(160, 120, 9);
    Picture("pictures/photo.jpg", WithExif(MakeJpeg(400, 300), 6, &exifThumbnail));
    Picture("pictures/wide.png", MakePng(300, 200));
    Picture("pictures/ramp.gif", MakeGif(320, 240));
    Picture("pictures/sub/deep.jpg", MakeJpeg(640, 480, 3));
  }

  void ExpectFullSet(const std::string& folder, const std::string& stem) {
    const Written w = WrittenFor(Files(Path(folder)), Path(folder), stem);
    EXPECT_EQ(w.longerSides, kFullSet) << stem;
    // Counts the files too, since the set of sides would hide two files that give the same side.
    EXPECT_EQ(w.names.size(), 3u) << stem;
    EXPECT_TRUE(w.allDecode) << stem;
    EXPECT_TRUE(w.sidesMatchPictures) << stem;
  }
};

TEST_F(OrvThumbGenerate, MakesTheThumbnailsOfAFolderInTheBackgroundAndWritesThemOut) {
  MakePictures();
  const ToolRun run = Run({"generate", "pictures"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(SummaryLine(run.out, "items"), "4 (4 new, 0 known, 0 changed) in " + Path("orv-store"));
  EXPECT_EQ(SummaryLine(run.out, "from the store"), "0, made at once: 0, made in the background: 4");
  EXPECT_EQ(SummaryLine(run.out, "failures"), "0");
  // Four pictures with three sizes each make the 12 files.
  EXPECT_THAT(SummaryLine(run.out, "thumbnails"),
              HasSubstr("12 written to " + Path("thumbnails") + " (256 px: 4, 128 px: 4, 64 px: 4)"));
  for (const char* stem : {"photo", "wide", "ramp", "deep"}) ExpectFullSet("thumbnails", stem);

  // The photo's thumbnails come out turned upright.
  int width = 0, height = 0;
  // Orientation 6 turns the 400x300 photo into 300x400, so at a height of 256 the width is 300 *
  // 256 / 400 = 192. Left unturned, it would come out as 256x192.
  ASSERT_TRUE(DecodeJpeg(ReadFile(Path("thumbnails/photo_256.jpg")), width, height));
  EXPECT_EQ(width, 192);
  EXPECT_EQ(height, 256);
}

TEST_F(OrvThumbGenerate, ASecondRunAnswersFromTheStoreAndAddsNoItem) {
  MakePictures();
  ASSERT_EQ(Run({"generate", "pictures"}).code, 0);
  // A fresh output folder ensures that the files checked below come from this run and not from the
  // first.
  const ToolRun again = Run({"generate", "--out", "again", "pictures"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(SummaryLine(again.out, "items"), "4 (0 new, 4 known, 0 changed) in " + Path("orv-store"));
  EXPECT_EQ(SummaryLine(again.out, "from the store"), "4, made at once: 0, made in the background: 0");
  for (const char* stem : {"photo", "wide", "ramp", "deep"}) ExpectFullSet("again", stem);

  // One set per item in the store, nothing twice.
  const ToolRun list = Run({"list"});
  // Still 4 * 3 = 12 records after two runs; a second set stored beside the first would show as
  // 24.
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("12 thumbnails of 4 items (0 drafts) in " + Path("orv-store/Thumbnail")));
}

TEST_F(OrvThumbGenerate, AChangedFileGetsNewThumbnailsInPlaceOfItsOldOnes) {
  const std::string file = Picture("pictures/wide.png", MakePng(300, 200));
  ASSERT_EQ(Run({"generate", "pictures"}).code, 0);

  WriteFile(file, MakePng(200, 300));  // now upright
  // The new time differs from the first one even when both writes fall within one tick of the file
  // system's clock.
  SetModified(file, 5);
  const ToolRun run = Run({"generate", "--out", "second", "pictures"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(SummaryLine(run.out, "items"), "1 (0 new, 0 known, 1 changed) in " + Path("orv-store"));
  EXPECT_EQ(SummaryLine(run.out, "from the store"), "0, made at once: 0, made in the background: 1");
  // The names sort as text, so 128 and 256 come before 64.
  EXPECT_EQ(Files(Path("second")), (std::vector<std::string>{"wide_128.jpg", "wide_256.jpg", "wide_64.jpg"}));
  int width = 0, height = 0;
  ASSERT_TRUE(DecodeJpeg(ReadFile(Path("second/wide_256.jpg")), width, height));
  // 200 * 256 / 300 is 170.67, and the side is cut down to 170, not rounded.
  EXPECT_EQ(width, 170);
  EXPECT_EQ(height, 256);

  const ToolRun list = Run({"list"});
  EXPECT_THAT(list.out, HasSubstr("3 thumbnails of 1 item (0 drafts)"));
  EXPECT_THAT(list.out, HasSubstr("170x256"));
  // 256x170 was the size made from the old 300x200 picture, so finding it would mean that an old
  // record had survived the change.
  EXPECT_THAT(list.out, Not(HasSubstr("256x170")));
}

TEST_F(OrvThumbGenerate, SyncMakesTheMissingThumbnailsAtOnce) {
  Picture("pictures/wide.png", MakePng(300, 200));
  Picture("pictures/deep.jpg", MakeJpeg(640, 480));
  const ToolRun run = Run({"generate", "--sync", "pictures"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // With --sync both pictures move from the background count to the one made at once; the
  // thumbnails themselves must be the same full set.
  EXPECT_EQ(SummaryLine(run.out, "from the store"), "0, made at once: 2, made in the background: 0");
  ExpectFullSet("thumbnails", "wide");
  ExpectFullSet("thumbnails", "deep");
}

TEST_F(OrvThumbGenerate, EachFileThatGetsNoThumbnailIsNamedWithItsReason) {
  Picture("pictures/good.jpg", MakeJpeg(320, 240));
  // An SOI and the start of an APP0 marker, then filler: enough to be taken for a JPEG, so the
  // file gets as far as the plug-in and fails only there.
  Bytes broken = {0xFF, 0xD8, 0xFF, 0xE0};
  for (int i = 0; i < 300; ++i) broken.push_back((uint8_t)(i * 7));
  Picture("pictures/broken.jpg", broken);
  Picture("pictures/notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  // The explicit length of 16 is needed because the literal contains null bytes. The RIFF size
  // 0x20 fits the whole: 16 + 24 = 40 bytes, less the 8 of the RIFF header, is 32.
  const std::string webp = std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + std::string(24, 'x');
  Picture("pictures/image.webp", Bytes(webp.begin(), webp.end()));

  // The broken picture sends no event: the run ends by its completion rule, long before the
  // time-out (which would outlast the bound of a run).
  const ToolRun run = Run({"generate", "--timeout", "600", "pictures", "missing.jpg"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  // The missing path, the text file, the WebP and the broken JPEG; good.jpg succeeds, and the exit
  // code is 1 all the same.
  EXPECT_EQ(SummaryLine(run.out, "failures"), "4");
  // The line break at each end makes the search match a whole line of the report, not a part of
  // one.
  EXPECT_THAT(run.out, HasSubstr("\n  missing.jpg: no such file or folder\n"));
  EXPECT_THAT(run.out, HasSubstr("\n  pictures/notes.txt: unsupported type: not a picture, audio or video file\n"));
  EXPECT_THAT(run.out,
              HasSubstr("\n  pictures/image.webp: unsupported type: no thumbnail plug-in serves image/webp\n"));
  const std::string brokenLine = "\n  pictures/broken.jpg: ";
  const size_t at = run.out.find(brokenLine);
  ASSERT_NE(at, std::string::npos) << run.out;
  // Cuts out the rest of the line after the path. The search for its end starts at at + 1, because
  // brokenLine itself begins with a line break.
  EXPECT_EQ(run.out.substr(at + brokenLine.size(), run.out.find('\n', at + 1) - at - brokenLine.size()),
            "its plug-in made no thumbnail of it (the file may be damaged)");
  EXPECT_THAT(run.out, Not(HasSubstr("no thumbnail arrived")));

  ExpectFullSet("thumbnails", "good");
  for (const std::string& name : Files(Path("thumbnails"))) EXPECT_EQ(name.rfind("broken", 0), std::string::npos);
}

TEST_F(OrvThumbGenerate, VerboseNamesEachStepAndShowsTheErrorDocumentOfAFailure) {
  Picture("pictures/a.jpg", MakeJpeg(64, 48));
  // This first run records the item, which is why the verbose run below calls it "known" and not
  // "added".
  ASSERT_EQ(Run({"generate", "pictures"}).code, 0);
  // The thumbnail store's folder is a file now: the service cannot start, and says why.
  std::filesystem::remove_all(Path("orv-store/Thumbnail"));
  WriteFile(Path("orv-store/Thumbnail"), std::string("in the way"));

  const ToolRun quiet = Run({"generate", "pictures"});
  EXPECT_EQ(quiet.code, 3);
  EXPECT_THAT(quiet.err, HasSubstr("orvthumb: cannot start the thumbnail service on " + Path("orv-store") + ": "));
  // Without --verbose the user sees one line of message; the error document appears only in the
  // verbose run.
  EXPECT_THAT(quiet.err, Not(HasSubstr("<error>")));

  const ToolRun verbose = Run({"generate", "--verbose", "pictures"});
  EXPECT_EQ(verbose.code, 3);
  EXPECT_THAT(verbose.err, HasSubstr("known pictures/a.jpg as image/jpeg {"));
  EXPECT_THAT(verbose.err, HasSubstr("\n<error>\n\t<errorentry>\n"));
  EXPECT_THAT(verbose.err, HasSubstr("<sourcefunction>COrvThumbnailService::Init</sourcefunction>"));
  EXPECT_THAT(verbose.err, Not(HasSubstr("\r")));
}

TEST_F(OrvThumbGenerate, TheContentDecidesTheTypeAndTheNameHelpsWhenTheContentSaysNothing) {
  // Name and content disagree here, and the content wins: the type reported below is image/png.
  Picture("pictures/png-named.jpg", MakePng(64, 48));
  Picture("pictures/jpeg.dat", MakeJpeg(64, 48));
  // Ten bytes that match no picture signature, so the type has to come from the name's ending.
  // Whether a thumbnail can be made of them is not checked here.
  Picture("pictures/cut.png", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The literal is split because a hex escape takes in every hex digit that follows: "\x18" joined
  // to "ftyp" would be read as \x18f. The length of 12 keeps the leading nulls.
  const std::string heic = std::string(
                               "\0\0\0\x18"
                               "ftypheic",
                               12) +
                           std::string(20, '\0');
  Picture("pictures/photo.bin", Bytes(heic.begin(), heic.end()));
  Picture("pictures/readme", Bytes{'#', ' ', 'h', 'i', '\n'});

  // The exit code is left unchecked, since two of these files are expected to be refused.
  const ToolRun run = Run({"generate", "--verbose", "pictures"});
  EXPECT_THAT(run.err, HasSubstr("added pictures/png-named.jpg as image/png {"));
  EXPECT_THAT(run.err, HasSubstr("added pictures/jpeg.dat as image/jpeg {"));
  EXPECT_THAT(run.err, HasSubstr("added pictures/cut.png as image/png {"));
  EXPECT_THAT(run.out, HasSubstr("\n  pictures/photo.bin: unsupported type: no thumbnail plug-in serves image/heic\n"));
  EXPECT_THAT(run.out, HasSubstr("\n  pictures/readme: unsupported type: not a picture, audio or video file\n"));
  ExpectFullSet("thumbnails", "png-named");
  ExpectFullSet("thumbnails", "jpeg");
}

TEST_F(OrvThumbGenerate, AFileNamedTwiceIsOneItem) {
  Picture("pictures/a.jpg", MakeJpeg(320, 240));
  // The same file three ways: directly, by the walk of its folder, and by a path with "." and ".."
  // that has to be normalised before it compares equal.
  const ToolRun run = Run({"generate", "pictures/a.jpg", "pictures", "./pictures/../pictures/a.jpg"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(SummaryLine(run.out, "items"), "1 (1 new, 0 known, 0 changed) in " + Path("orv-store"));
}

TEST_F(OrvThumbGenerate, AWalkLeavesOutHiddenFilesTheStoreAndTheOutputFolder) {
  Picture("pictures/a.jpg", MakeJpeg(320, 240));
  Picture("pictures/.hidden.jpg", MakeJpeg(320, 240));
  Picture("pictures/.cache/b.jpg", MakeJpeg(320, 240));
  const std::vector<std::string> args = {"generate", "--store", "pictures/store", "--out", "pictures/out", "pictures"};
  // The first run fills the store and the output folder inside the walked folder. Only the second
  // can show that the thumbnails there are not picked up as new pictures.
  ASSERT_EQ(Run(args).code, 0);
  const ToolRun again = Run(args);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(SummaryLine(again.out, "items"), "1 (0 new, 1 known, 0 changed) in " + Path("pictures/store"));
}

TEST_F(OrvThumbGenerate, RunsAsAnInteractiveClientWhateverItsEnvironmentSays) {
  Picture("pictures/a.jpg", MakeJpeg(320, 240));
  // The variable claims a non-interactive client, yet the work must still go to the background as
  // in an ordinary run.
  const ToolRun run = Run({"generate", "pictures"}, {"ORV_TOKEN_INTERACTIVE=0"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(SummaryLine(run.out, "from the store"), "0, made at once: 0, made in the background: 1");
}

TEST_F(OrvThumbGenerate, RegistersTheModulesOnlyWhenTheRegistryLacksThem) {
  Picture("pictures/a.jpg", MakeJpeg(64, 48));
  auto registered = [](const std::string& err) {
    size_t n = 0;
    // Stepping on by one after each hit keeps find from returning the same place again.
    for (size_t at = 0; (at = err.find("registered ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const ToolRun first = Run({"generate", "--verbose", "pictures"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(registered(first.err), 6u) << first.err;
  // The second run finds the entries the first one left in the per-test registry, so it has
  // nothing to register.
  EXPECT_EQ(registered(Run({"generate", "--verbose", "pictures"}).err), 0u);

  // A class registered from another file: its module is registered again, and only it.
  const std::wstring key = L"CLSID\\{306DF7C9-09CE-428A-8926-A5CB61F7DE13}\\InprocServer32";
  // Nothing exists at this path; what matters is that it differs from the file the module is
  // really loaded from.
  const std::wstring elsewhere = WinPath("nowhere/OrvItemsLib.so");
  // The size is in bytes and includes the terminating null, hence the + 1 and the factor
  // sizeof(wchar_t).
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, elsewhere.c_str(),
                            (DWORD)((elsewhere.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const ToolRun third = Run({"generate", "--verbose", "pictures"});
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_EQ(registered(third.err), 1u) << third.err;
  EXPECT_THAT(third.err, HasSubstr("OrvItemsLib.so\n"));
}

TEST_F(OrvThumbGenerate, ABadStoreOrOutputFolderStopsTheRunWithAMessage) {
  Picture("pictures/a.jpg", MakeJpeg(64, 48));
  WriteFile(Path("plain-file"), std::string("not a folder"));
  // The folder is a proper one, but the 4096 bytes in store.sqlite do not start with SQLite's
  // header, so opening the database has to fail.
  Picture("junk-store/store.sqlite", Bytes(4096, 0x5A));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"generate", "--store", "plain-file", "pictures"}, "orvthumb: cannot open the item store " + Path("plain-file")},
      {{"generate", "--store", "junk-store", "pictures"}, "orvthumb: cannot open the item store " + Path("junk-store")},
      {{"generate", "--out", "plain-file", "pictures"}, "orvthumb: cannot write thumbnails into " + Path("plain-file")},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.code, 3) << c.message << "\n" << run.err;
    // The path is part of each expected message, so the user learns which of the given folders
    // stopped the run.
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

TEST_F(OrvThumbGenerate, ListShowsWhatTheThumbnailStoreHolds) {
  // Before the first generate there is no store, and list has to say so with exit code 1 instead
  // of reporting an empty one.
  const ToolRun none = Run({"list"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("there is no store in " + Path("orv-store")));

  Picture("pictures/a.jpg", MakeJpeg(320, 240));
  Picture("pictures/b.png", MakePng(300, 200));
  ASSERT_EQ(Run({"generate", "pictures"}).code, 0);
  const ToolRun list = Run({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("6 thumbnails of 2 items (0 drafts) in " + Path("orv-store/Thumbnail")));
  // The sizes of the 320x240 picture only: 240 * 256 / 320 = 192, then half and a quarter of that.
  // The 300x200 one gives other heights.
  for (const char* size : {"  256x192 ", "  128x96 ", "  64x48 "}) EXPECT_THAT(list.out, HasSubstr(size));
  size_t rowsOfA = 0;
  // The line break after the path ties the match to the end of a row, so each hit is one of the
  // three thumbnails of a.jpg.
  for (size_t at = 0; (at = list.out.find(Path("pictures/a.jpg") + "\n", at)) != std::string::npos; ++at) ++rowsOfA;
  EXPECT_EQ(rowsOfA, 3u) << list.out;
}

// Uses the plain fixture because no picture is needed: the arguments are refused before "x" would
// have to exist. The cases cover no command, an unknown one, missing paths, an unknown option, a
// time-out of 0, an option without its value, and an argument to list.
TEST_F(OrvThumbTest, BadArgumentsGiveTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"generate"},
      {"generate", "--bogus", "x"},
      {"generate", "--timeout", "0", "x"},
      {"generate", "--store"},
      {"list", "x"},
  };
  for (const auto& args : cases) {
    const ToolRun run = Run(args);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(run.code, 2) << shown;
    EXPECT_THAT(run.err, HasSubstr("usage:")) << shown;
  }
}

}  // namespace
}  // namespace orvthumbtest
