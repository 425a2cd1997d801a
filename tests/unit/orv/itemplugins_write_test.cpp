// IOrvItemAudio::WritePicture: what it accepts, what it writes, and that a failure leaves the file
// as it was.
#include <sys/stat.h>
#include <unistd.h>

#include "itemplugins_support.h"

namespace itemplugins_test {
namespace {

// A snapshot taken before a call to Write and compared after it. The inode is part of it because a
// rewrite renames a new file over the old one: even one that produced identical bytes would make
// the two snapshots differ. Time stamps are not compared, so a test that cares about them must
// call stat itself.
struct FileState {
  Bytes bytes;
  ino_t inode = 0;
  mode_t mode = 0;
  bool operator==(const FileState& o) const { return bytes == o.bytes && inode == o.inode && mode == o.mode; }
};

class ItemPluginsWriteTest : public ItemPluginsTest {
 protected:
  // Take the snapshot after the fixture edits and before the Write under test, because adding a
  // picture or changing the attributes alters what is compared.
  FileState State(const std::string& name) {
    FileState s;
    s.bytes = ReadFile(Path(name));
    struct stat st {};
    // When stat fails, inode and mode stay 0. A path that does not exist before and after a
    // refused write therefore compares equal, while a file created by mistake would show up
    // through its inode.
    if (stat(Path(name).c_str(), &st) == 0) {
      s.inode = st.st_ino;
      s.mode = st.st_mode;
    }
    return s;
  }
  // Returns the picture alone, without the frame fields around it, so callers compare with the
  // image bytes and not with the block they wrote. A failed read is recorded but does not stop the
  // test; the _variant_t releases the array when the method returns.
  Bytes ReadBack(const std::string& name) {
    _variant_t v;
    EXPECT_EQ(Read(name, &v), S_OK) << name;
    return BytesOf(v);
  }
};

// The main road of the component's write-back, per container: a file without a picture gets one
// and reads it back as written.
TEST_F(ItemPluginsWriteTest, AFileWithoutAPictureGetsOne) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(40, 30, 7);
  struct Case {
    Audio kind;
    std::string name;
    // True where Write expects a frame body (.mp3 and the ASF extensions), false where it expects
    // the bare image bytes (the MP4 family).
    bool frame;
  } cases[] = {{Audio::Mp3, "a.mp3", true},    {Audio::Mp3NoTag, "b.mp3", true}, {Audio::M4a, "c.m4a", false},
               {Audio::M4a, "d.mp4", false},   {Audio::ThreeGp, "e.3gp", false}, {Audio::ThreeGp, "f.3g2", false},
               {Audio::Wma, "g.wma", true},    {Audio::Wma, "h.asf", true},      {Audio::Wma, "i.WMV", true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(MakeAudio(c.kind, Path(c.name))) << c.name;
    const Bytes block = c.frame ? FrameBody("image/jpeg", 3, "Sample application", jpeg) : jpeg;
    ASSERT_EQ(Write(c.name, ByteArray(block)), S_OK) << c.name << ": " << orv::WideToUtf8(ErrorDescription());
    EXPECT_EQ(ReadBack(c.name), jpeg) << c.name;
  }
  EXPECT_TRUE(MpegValid(Path("a.mp3")));
  EXPECT_TRUE(MpegValid(Path("b.mp3")));
  EXPECT_TRUE(Mp4Valid(Path("c.m4a")));
  EXPECT_TRUE(Mp4Valid(Path("e.3gp")));
  EXPECT_TRUE(AsfValid(Path("g.wma")));
  // b.mp3 started without a tag, so the MIME type, picture type and description checked here come
  // from a tag that Write had to create.
  const std::vector<TagPicture> id3 = Id3Pictures(Path("b.mp3"));
  ASSERT_EQ(id3.size(), 1u);
  EXPECT_EQ(id3[0].mime, "image/jpeg");
  EXPECT_EQ(id3[0].type, 3);
  EXPECT_EQ(id3[0].description, "Sample application");
  const std::vector<TagPicture> asf = AsfPictures(Path("g.wma"));
  ASSERT_EQ(asf.size(), 1u);
  EXPECT_EQ(asf[0].type, 3);
  EXPECT_EQ(asf[0].description, "Sample application");
  EXPECT_EQ(asf[0].data, jpeg);
  ASSERT_EQ(Mp4Covers(Path("c.m4a")).size(), 1u);
  EXPECT_EQ(Mp4Covers(Path("c.m4a"))[0].mime, "image/jpeg");
}

// Frames say "image/jpeg" whatever they carry; the file gets the real type.
TEST_F(ItemPluginsWriteTest, ThePicturesRealTypeIsStored) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const Bytes png = MakePng(10, 10, 3);
  ASSERT_TRUE(MakeAudio(Audio::Mp3, Path("a.mp3")));
  // The block claims JPEG while its picture is a PNG, so a writer that copied the MIME field would
  // store the wrong type.
  ASSERT_EQ(Write("a.mp3", ByteArray(FrameBody("image/jpeg", 3, "Sample application", png))), S_OK);
  ASSERT_EQ(Id3Pictures(Path("a.mp3")).size(), 1u);
  EXPECT_EQ(Id3Pictures(Path("a.mp3"))[0].mime, "image/png");
  EXPECT_EQ(Id3Pictures(Path("a.mp3"))[0].data, png);

  ASSERT_TRUE(MakeAudio(Audio::M4a, Path("b.m4a")));
  // A bare picture has no MIME field at all, so the cover's format can only come from the image
  // bytes.
  ASSERT_EQ(Write("b.m4a", ByteArray(png)), S_OK);
  ASSERT_EQ(Mp4Covers(Path("b.m4a")).size(), 1u);
  EXPECT_EQ(Mp4Covers(Path("b.m4a"))[0].mime, "image/png");

  ASSERT_TRUE(MakeAudio(Audio::Wma, Path("c.wma")));
  ASSERT_EQ(Write("c.wma", ByteArray(FrameBody("image/jpeg", 3, "", GifBytes()))), S_OK);
  ASSERT_EQ(AsfPictures(Path("c.wma")).size(), 1u);
  EXPECT_EQ(AsfPictures(Path("c.wma"))[0].mime, "image/gif");
}

// The two last characters lie outside Latin-1 and cannot be held by encoding 0, so the description
// survives only if it stays Unicode all the way. TagLib's view is compared as UTF-8: U+00F6
// becomes C3 B6, U+6771 becomes E6 9D B1 and U+4EAC becomes E4 BA AC.
TEST_F(ItemPluginsWriteTest, AUtf16DescriptionIsKept) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(8, 8, 1);
  ASSERT_EQ(Write("a.mp3", ByteArray(FrameBodyUtf16("image/jpeg", 3, L"K\u00f6ln \u6771\u4eac", jpeg))), S_OK);
  const std::vector<TagPicture> pics = Id3Pictures(Path("a.mp3"));
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].description, "K\xC3\xB6ln \xE6\x9D\xB1\xE4\xBA\xAC");
  EXPECT_EQ(pics[0].data, jpeg);
}

// Only the front cover is replaced; the tag's version and its other frames stay.
TEST_F(ItemPluginsWriteTest, Mp3ReplacesTheFrontCoverAndKeepsTheRest) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  // Pictures are told apart by their bytes alone, so the three seeds must give different data.
  const Bytes back = MakeJpeg(8, 8, 1), oldFront = MakeJpeg(8, 8, 2), newFront = MakeJpeg(8, 8, 3);
  SetId3Title(Path("a.mp3"), "A title", 3);
  // The back cover goes in before the front one, so a writer that simply replaced the first
  // picture it met would fail this test.
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 4, "back", 0, back}, 3);
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 3, "front", 0, oldFront}, 3);
  // Confirms the starting version; without it, finding version 3 after the write would not show
  // that the version was kept.
  ASSERT_EQ(Id3MajorVersion(Path("a.mp3")), 3);
  ASSERT_EQ(Write("a.mp3", ByteArray(FrameBody("image/jpeg", 3, "Sample application", newFront))), S_OK);
  EXPECT_EQ(Id3MajorVersion(Path("a.mp3")), 3);
  EXPECT_EQ(Id3Title(Path("a.mp3")), "A title");
  const std::vector<TagPicture> pics = Id3Pictures(Path("a.mp3"));
  ASSERT_EQ(pics.size(), 2u);
  // Counting makes the check independent of frame order. With two pictures in total and one front,
  // the other has to be the untouched back cover.
  int fronts = 0;
  for (const TagPicture& p : pics) {
    if (p.type == 3) {
      ++fronts;
      EXPECT_EQ(p.data, newFront);
    } else {
      EXPECT_EQ(p.type, 4);
      EXPECT_EQ(p.data, back);
    }
  }
  EXPECT_EQ(fronts, 1);
  EXPECT_EQ(ReadBack("a.mp3"), newFront);
}

// Three starting points go through the same write: version 4 stays 4, no tag (0) becomes 3, and
// version 2 becomes 3.
TEST_F(ItemPluginsWriteTest, AV24TagStaysV24AndOthersAreWrittenAsV23) {
  if (!Make(Audio::Mp3, "v24.mp3")) GTEST_SKIP() << "no ffmpeg";
  ASSERT_TRUE(Make(Audio::Mp3NoTag, "none.mp3"));
  const Bytes oldPicture = MakeJpeg(8, 8, 1), jpeg = MakeJpeg(8, 8, 2);
  // none.mp3 supplies the audio for v22.mp3, so it must exist by now and must not yet have been
  // through the loop below, which gives it a tag.
  MakeId3v22WithPic(Path("v22.mp3"), Path("none.mp3"), "JPG", 3, oldPicture);
  ASSERT_EQ(Id3MajorVersion(Path("v24.mp3")), 4);
  ASSERT_EQ(Id3MajorVersion(Path("none.mp3")), 0);
  ASSERT_EQ(Id3MajorVersion(Path("v22.mp3")), 2);
  const std::pair<std::string, int> cases[] = {{"v24.mp3", 4}, {"none.mp3", 3}, {"v22.mp3", 3}};
  for (const auto& [name, version] : cases) {
    ASSERT_EQ(Write(name, ByteArray(FrameBody("image/jpeg", 3, "", jpeg))), S_OK) << name;
    EXPECT_EQ(Id3MajorVersion(Path(name)), version) << name;
    const std::vector<TagPicture> pics = Id3Pictures(Path(name));
    // v22.mp3 already held a front cover, so a single picture here means that it was replaced and
    // not joined by a second one.
    ASSERT_EQ(pics.size(), 1u) << name;
    EXPECT_EQ(pics[0].data, jpeg) << name;
    EXPECT_TRUE(MpegValid(Path(name))) << name;
  }
  // The title has to survive the conversion as well: ID3v2.2 names its frames with three
  // characters and v2.3 with four, so the old frames cannot be copied over as they are.
  EXPECT_EQ(Id3Title(Path("v22.mp3")), "Old tag");
}

// ASF pictures carry a type, so the front cover is found by type 3. MP4 covers have no such type,
// and there the first in the list counts as the cover.
TEST_F(ItemPluginsWriteTest, AsfAndMp4ReplaceOnlyTheCover) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const Bytes back = MakeJpeg(8, 8, 1), oldFront = MakeJpeg(8, 8, 2), newFront = MakeJpeg(8, 8, 3);
  ASSERT_TRUE(MakeAudio(Audio::Wma, Path("a.wma")));
  AddAsfPicture(Path("a.wma"), {"image/jpeg", 3, "front", -1, oldFront});
  AddAsfPicture(Path("a.wma"), {"image/jpeg", 4, "back", -1, back});
  ASSERT_EQ(Write("a.wma", ByteArray(FrameBody("image/jpeg", 3, "", newFront))), S_OK);
  const std::vector<TagPicture> asf = AsfPictures(Path("a.wma"));
  ASSERT_EQ(asf.size(), 2u);
  for (const TagPicture& p : asf) EXPECT_EQ(p.data, p.type == 3 ? newFront : back) << "type " << p.type;
  // Two front covers both holding the new picture would pass the loop above; differing types rule
  // that out.
  EXPECT_NE(asf[0].type, asf[1].type);
  EXPECT_EQ(ReadBack("a.wma"), newFront);

  ASSERT_TRUE(MakeAudio(Audio::M4a, Path("b.m4a")));
  AddMp4Cover(Path("b.m4a"), oldFront, false);
  // The order of these two calls matters: the old front must be the first cover, since the checks
  // below expect index 0 to be replaced and index 1 to stay.
  AddMp4Cover(Path("b.m4a"), back, false);
  ASSERT_EQ(Write("b.m4a", ByteArray(newFront)), S_OK);
  const std::vector<TagPicture> mp4 = Mp4Covers(Path("b.m4a"));
  ASSERT_EQ(mp4.size(), 2u);
  EXPECT_EQ(mp4[0].data, newFront);
  EXPECT_EQ(mp4[1].data, back);
}

// VT_EMPTY is what the component passes for files without a block: nothing may change (a rewrite
// would change the time stamp and start a re-index).
TEST_F(ItemPluginsWriteTest, EmptyAndNullChangeNothing) {
  if (!Make(Audio::Wav, "a.wav")) GTEST_SKIP() << "no ffmpeg";
  struct stat before {};
  ASSERT_EQ(stat(Path("a.wav").c_str(), &before), 0);
  const FileState state = State("a.wav");
  VARIANT empty;
  VariantInit(&empty);
  VARIANT null;
  VariantInit(&null);
  null.vt = VT_NULL;
  EXPECT_EQ(Write("a.wav", empty), S_OK);
  EXPECT_EQ(Write("a.wav", null), S_OK);
  // Succeeds although the file does not exist, so an empty value must be recognised before the
  // path is looked at.
  EXPECT_EQ(Write("missing.mp3", empty), S_OK);
  EXPECT_TRUE(State("a.wav") == state);
  struct stat after {};
  ASSERT_EQ(stat(Path("a.wav").c_str(), &after), 0);
  // Seconds and nanoseconds are both compared, because a rewrite soon after the file was made
  // could fall within the same second.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  OrvItemPluginsWriterCounts counts{};
  aids_.GetWriterCounts(&counts);
  EXPECT_EQ(counts.rewrites, 0);
}

TEST_F(ItemPluginsWriteTest, AnythingButAByteArrayIsRefused) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  const FileState state = State("a.mp3");
  _variant_t text(L"picture");
  _variant_t number((int32_t)5);
  SAFEARRAY* shorts = SafeArrayCreateVector(VT_I2, 0, 4);
  VARIANT i2Array;
  VariantInit(&i2Array);
  i2Array.vt = VT_ARRAY | VT_I2;
  i2Array.parray = shorts;
  // Passing false makes the _variant_t take over the array instead of copying it, so ownedI2 is
  // what frees it and what the loop below must use.
  _variant_t ownedI2(i2Array, false);
  _variant_t bytes = ByteArray(FrameBody("image/jpeg", 3, "", MakeJpeg(8, 8, 1)));
  VARIANT byRef;
  VariantInit(&byRef);
  // The array behind the reference is a valid frame body, so the refusal can only be due to
  // VT_BYREF. It is borrowed from bytes, which must outlive byRef.
  byRef.vt = VT_ARRAY | VT_UI1 | VT_BYREF;
  byRef.pparray = &bytes.parray;
  VARIANT nullArray;
  VariantInit(&nullArray);
  nullArray.vt = VT_ARRAY | VT_UI1;
  nullArray.parray = nullptr;
  // Two dimensions of two elements, both starting at 0. The element type is right, so only the
  // number of dimensions is wrong.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  VARIANT twoDims;
  VariantInit(&twoDims);
  twoDims.vt = VT_ARRAY | VT_UI1;
  twoDims.parray = SafeArrayCreate(VT_UI1, 2, bounds);
  _variant_t ownedTwoDims(twoDims, false);
  // The list holds pointers, so the values reach Write as they were built, without a copy that
  // might resolve the reference or reject the null array.
  for (const VARIANT* v : {(const VARIANT*)&text, (const VARIANT*)&number, (const VARIANT*)&ownedI2,
                           (const VARIANT*)&byRef, (const VARIANT*)&nullArray, (const VARIANT*)&ownedTwoDims}) {
    EXPECT_EQ(Write("a.mp3", *v), E_INVALIDARG) << "vt " << v->vt;
    EXPECT_FALSE(ErrorDescription().empty());
  }
  EXPECT_TRUE(State("a.mp3") == state);
}

TEST_F(ItemPluginsWriteTest, TheExtensionDecidesWhereAPictureMayGo) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(8, 8, 1);
  // The files hold real audio, so it is the name that gets them refused. The last two have MP3
  // content: "e" has no extension, and "f.mp3.bak" shows that only the final extension counts.
  const std::pair<Audio, std::string> refused[] = {{Audio::Aac, "a.aac"}, {Audio::Wav, "b.wav"}, {Audio::Flac, "c.flac"},
                                                   {Audio::M4a, "d.m4b"}, {Audio::Mp3, "e"},     {Audio::Mp3, "f.mp3.bak"}};
  for (const auto& [kind, name] : refused) {
    ASSERT_TRUE(MakeAudio(kind, Path(name))) << name;
    const FileState state = State(name);
    EXPECT_EQ(Write(name, ByteArray(jpeg)), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)) << name;
    // Both shapes of block give the same error, so a refusal for the extension does not depend on
    // whether the block itself would be acceptable.
    EXPECT_EQ(Write(name, ByteArray(FrameBody("image/jpeg", 3, "", jpeg))), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED))
        << name;
    EXPECT_TRUE(State(name) == state) << name;
  }
  // Upper-case extensions count as theirs.
  ASSERT_TRUE(MakeAudio(Audio::M4a, Path("g.M4A")));
  EXPECT_EQ(Write("g.M4A", ByteArray(jpeg)), S_OK);
  // A raw picture is no frame body: for .mp3 it is refused rather than embedded as garbage.
  ASSERT_TRUE(MakeAudio(Audio::Mp3, Path("h.mp3")));
  // A JPEG begins with FF D8, and FF is neither of the two accepted encoding bytes, 0 and 1.
  EXPECT_EQ(Write("h.mp3", ByteArray(jpeg)), E_INVALIDARG);
}

// A frame body whose lengths do not hold is refused before the file is touched.
TEST_F(ItemPluginsWriteTest, MalformedFrameBodiesAreRefused) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  // The file starts with a picture, so the comparison after the loop also shows that no refused
  // body removed or replaced it.
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 3, "old", 0, MakeJpeg(8, 8, 5)});
  const FileState state = State("a.mp3");
  const Bytes jpeg = MakeJpeg(8, 8, 1);
  Bytes good = FrameBody("image/jpeg", 3, "desc", jpeg);
  // In this body byte 0 is the encoding, bytes 1 to 10 are "image/jpeg", byte 11 is its terminator
  // and byte 12 the type. The byte order mark is thus at 13 and 14, which the case without BOM
  // overwrites; a MIME string of another length would move it.
  Bytes utf16 = FrameBodyUtf16("image/jpeg", 3, L"ab", jpeg);
  // The lambdas spoil a copy of a good body, leaving the rest valid. In the odd terminator case
  // the text begins at byte 6 with the pair 'a' 0, and a lone 0 follows at byte 8. The zeros at 7
  // and 8 are adjacent but belong to different UTF-16 units, so they do not end the description.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"encoding only", {0}},
      {"encoding 2", [&] { Bytes b = good; b[0] = 2; return b; }()},
      {"encoding 3", [&] { Bytes b = good; b[0] = 3; return b; }()},
      {"MIME without terminator", {0, 'i', 'm', 'a', 'g', 'e'}},
      {"ends after MIME", {0, 'i', 0}},
      {"ends after type", {0, 'i', 0, 3}},
      {"description without terminator", {0, 'i', 0, 3, 'd', 'e', 's', 'c'}},
      {"no picture", FrameBody("image/jpeg", 3, "desc", {})},
      {"UTF-16 without BOM", [&] { Bytes b = utf16; b[13] = 'x'; b[14] = 'y'; return b; }()},
      {"UTF-16 unterminated", {1, 'i', 0, 3, 0xFF, 0xFE, 'a', 0, 'b'}},
      {"UTF-16 odd terminator", {1, 'i', 0, 3, 0xFF, 0xFE, 'a', 0, 0}},
      {"UTF-16 no picture", FrameBodyUtf16("image/jpeg", 3, L"ab", {})},
      {"not a picture", FrameBody("image/jpeg", 3, "", Bytes{'t', 'e', 'x', 't'})},
  };
  for (const auto& [what, body] : cases) {
    EXPECT_EQ(Write("a.mp3", ByteArray(body)), E_INVALIDARG) << what;
    EXPECT_FALSE(ErrorDescription().empty()) << what;
  }
  EXPECT_TRUE(State("a.mp3") == state);
  ASSERT_TRUE(MakeAudio(Audio::M4a, Path("b.m4a")));
  // An empty byte array is not the same as VT_EMPTY: the latter is a successful no-op, the former
  // is an error.
  EXPECT_EQ(Write("b.m4a", ByteArray({})), E_INVALIDARG);
  EXPECT_EQ(Write("b.m4a", ByteArray({'I', 'I', '*', 0, 8, 0})), E_INVALIDARG);  // TIFF: no MP4 cover format
  // The good ones go in.
  EXPECT_EQ(Write("a.mp3", ByteArray(good)), S_OK);
  EXPECT_EQ(Write("a.mp3", ByteArray(utf16)), S_OK);
  EXPECT_EQ(ReadBack("a.mp3"), jpeg);
}

TEST_F(ItemPluginsWriteTest, OnlyAnExistingFileOfTheExpectedContainerIsChanged) {
  if (!Make(Audio::M4a, "song.m4a")) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(8, 8, 1);
  WriteFile(Path("text.mp3"), Bytes(500, 'x'));
  WriteFile(Path("mp4.mp3"), ReadFile(Path("song.m4a")));
  Bytes shortM4a = ReadFile(Path("song.m4a"));
  // A third of the file keeps the beginning of a real MP4 but not the whole structure, unlike
  // text.mp3, which has nothing of its container.
  shortM4a.resize(shortM4a.size() / 3);
  WriteFile(Path("short.m4a"), shortM4a);
  mkdir(Path("folder.mp3").c_str(), 0755);
  const Bytes frame = FrameBody("image/jpeg", 3, "", jpeg);
  struct Case {
    std::string name;
    // Picks the block that suits the extension, so the error comes from the state of the file and
    // not from the shape of the block.
    bool raw;
    HRESULT hr;
  } cases[] = {{"missing.mp3", false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
               {"nofolder/x.m4a", true, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
               {"folder.mp3", false, E_ACCESSDENIED},
               {"text.mp3", false, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {"mp4.mp3", false, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {"short.m4a", true, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)}};
  for (const Case& c : cases) {
    const FileState state = State(c.name);
    EXPECT_EQ(Write(c.name, ByteArray(c.raw ? jpeg : frame)), c.hr) << c.name;
    EXPECT_FALSE(ErrorDescription().empty()) << c.name;
    EXPECT_TRUE(State(c.name) == state) << c.name;
  }
  EXPECT_EQ(Copies(Dir()), std::vector<std::string>{});
}

// Tests run as root, so the read-only attribute is the owner-write bit the platform enforces.
TEST_F(ItemPluginsWriteTest, AReadOnlyFileIsReportedAndNotDamaged) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  // Must come before the snapshot, because the attribute changes the mode that State records.
  ASSERT_TRUE(SetFileAttributesW(WinPath("a.mp3").c_str(), FILE_ATTRIBUTE_READONLY));
  const FileState state = State("a.mp3");
  EXPECT_EQ(Write("a.mp3", ByteArray(FrameBody("image/jpeg", 3, "", MakeJpeg(8, 8, 1)))), E_ACCESSDENIED);
  // The wording is part of the test: the message has to contain "read-only", so rephrasing it
  // means changing this line too.
  EXPECT_NE(ErrorDescription().find(L"read-only"), std::wstring::npos);
  EXPECT_TRUE(State("a.mp3") == state);
  EXPECT_EQ(Copies(Dir()), std::vector<std::string>{});
}

TEST_F(ItemPluginsWriteTest, ModeAndOwnerAreKept) {
  if (!Make(Audio::M4a, "a.m4a")) GTEST_SKIP() << "no ffmpeg";
  ASSERT_EQ(chmod(Path("a.m4a").c_str(), 0640), 0);
  // Only root may give a file to another user. Under root the ids 4321 and 12345 differ from what
  // a newly created file would get, so they have to be carried over explicitly; otherwise chown is
  // skipped and the process's own ids serve.
  const gid_t group = getuid() == 0 ? 12345 : getgid();
  if (getuid() == 0) {
    ASSERT_EQ(chown(Path("a.m4a").c_str(), 4321, group), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(Path("a.m4a").c_str(), &before), 0);
  ASSERT_EQ(Write("a.m4a", ByteArray(MakeJpeg(8, 8, 1))), S_OK);
  struct stat after {};
  ASSERT_EQ(stat(Path("a.m4a").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file was renamed over it
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(ItemPluginsWriteTest, ASymbolicLinkIsFollowedToItsTarget) {
  if (!Make(Audio::M4a, "real.m4a")) GTEST_SKIP() << "no ffmpeg";
  mkdir(Path("links").c_str(), 0755);
  // The link sits in a folder of its own, so the listing of that folder at the end shows whether
  // the write left something beside the link instead of working beside the target.
  ASSERT_EQ(symlink(Path("real.m4a").c_str(), Path("links/song.m4a").c_str()), 0);
  const Bytes jpeg = MakeJpeg(8, 8, 1);
  ASSERT_EQ(Write("links/song.m4a", ByteArray(jpeg)), S_OK);
  struct stat link {};
  // lstat describes the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(lstat(Path("links/song.m4a").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  ASSERT_EQ(Mp4Covers(Path("real.m4a")).size(), 1u);
  EXPECT_EQ(Mp4Covers(Path("real.m4a"))[0].data, jpeg);
  EXPECT_EQ(FolderNames(Path("links")), std::vector<std::string>{"song.m4a"});
  EXPECT_EQ(Copies(Dir()), std::vector<std::string>{});
}

// A failure at any step of the rewrite leaves the original as it was, and no copy behind.
TEST_F(ItemPluginsWriteTest, AFailureAtAnyStepLeavesTheFileIntact) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  const Bytes old = MakeJpeg(8, 8, 1);
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 3, "", 0, old});
  const FileState state = State("a.mp3");
  const Bytes block = FrameBody("image/jpeg", 3, "", MakeJpeg(8, 8, 2));
  // The code given for a stage is both injected and expected back from Write, so it must reach the
  // caller unchanged.
  const std::pair<int, HRESULT> stages[] = {{OrvItemPluginsStageCopy, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
                                            {OrvItemPluginsStageEdit, E_FAIL},
                                            {OrvItemPluginsStageFlush, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
                                            {OrvItemPluginsStageRename, E_ACCESSDENIED}};
  for (const auto& [stage, hr] : stages) {
    // Armed for one write only, so it must be set again on each pass, and the reads in between are
    // ordinary ones.
    aids_.FailWrite(stage, hr, 1);
    EXPECT_EQ(Write("a.mp3", ByteArray(block)), hr) << "stage " << stage;
    EXPECT_FALSE(ErrorDescription().empty());
    // The equal inode shows that the original file itself is still in place, and not a copy put
    // back after the failure.
    EXPECT_TRUE(State("a.mp3") == state) << "stage " << stage;
    EXPECT_EQ(Copies(Dir()), std::vector<std::string>{}) << "stage " << stage;
    EXPECT_EQ(ReadBack("a.mp3"), old);
  }
  // The injection was used up: the next write goes through.
  EXPECT_EQ(Write("a.mp3", ByteArray(block)), S_OK);
  EXPECT_NE(ReadBack("a.mp3"), old);
}

// Damaged files of every container: never a crash or an over-read (the sanitizer builds run this
// too), and a write either succeeds with a readable picture or fails leaving the file as it was.
TEST_F(ItemPluginsWriteTest, DamagedFilesFailCleanlyAndAreNeverHalfWritten) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(16, 16, 1);
  struct Source {
    Audio kind;
    std::string name;
    // FLAC and WAV are refused for writing by their extension, so for them the loop mainly
    // exercises reading and plugin creation, and the write takes the failure branch.
    bool frame;
  } sources[] = {{Audio::Mp3, "s.mp3", true}, {Audio::M4a, "s.m4a", false}, {Audio::Wma, "s.wma", true},
                 {Audio::Flac, "s.flac", false}, {Audio::Wav, "s.wav", false}};
  int checked = 0;
  for (const Source& src : sources) {
    ASSERT_TRUE(MakeAudio(src.kind, Path(src.name)));
    // A picture is embedded before the damage is done, so that the cuts and changed bytes can also
    // hit the structures that hold it.
    if (src.kind == Audio::Mp3) AddId3Picture(Path(src.name), {"image/jpeg", 3, "", 0, jpeg});
    if (src.kind == Audio::M4a) AddMp4Cover(Path(src.name), jpeg, false);
    if (src.kind == Audio::Wma) AddAsfPicture(Path(src.name), {"image/jpeg", 3, "", -1, jpeg});
    if (src.kind == Audio::Flac) AddFlacPicture(Path(src.name), {"image/jpeg", 3, "", -1, jpeg});
    if (src.kind == Audio::Wav) AddWavId3Picture(Path(src.name), {"image/jpeg", 3, "", 0, jpeg});
    const Bytes whole = ReadFile(Path(src.name));
    const std::string ext = src.name.substr(src.name.find('.'));
    for (int variant = 0; variant < 24; ++variant) {
      Bytes damaged = whole;
      if (variant < 12) {
        // Keeps variant twelfths of the file: variant 0 gives an empty file, 6 a half and 11
        // eleven twelfths, so the whole file is never among them.
        damaged.resize(whole.size() * (size_t)variant / 12);  // cut short
      } else {
        // The length stays the same and scattered bytes change: variant 12 starts at 84 and steps
        // by 109, variant 23 starts at 161 and steps by 120. XOR with a value other than zero is
        // certain to alter the byte.
        for (size_t i = (size_t)variant * 7; i < damaged.size(); i += 97 + (size_t)variant) damaged[i] ^= 0x5A;
      }
      const std::string name = "d" + std::to_string(variant) + ext;
      WriteFile(Path(name), damaged);
      // Left uninitialised, so the VT_EMPTY check in the failure branch holds only if Read sets
      // its output when it fails too.
      VARIANT v;
      const HRESULT read = Read(name, &v);
      if (SUCCEEDED(read)) {
        EXPECT_TRUE(v.vt == VT_EMPTY || v.vt == (VT_ARRAY | VT_UI1)) << name;
        VariantClear(&v);
      } else {
        EXPECT_EQ(v.vt, VT_EMPTY) << name;
      }
      IUnknown* plugin = nullptr;
      // Creating a plugin has to succeed even for a damaged or empty file, unlike Read, which may
      // report an error.
      EXPECT_EQ(factory_->raw_CreateWithFile(_bstr_t(WinPath(name).c_str()), &plugin), S_OK) << name;
      if (plugin) plugin->Release();
      const HRESULT write = Write(name, ByteArray(src.frame ? FrameBody("image/jpeg", 3, "", jpeg) : jpeg));
      if (FAILED(write)) {
        EXPECT_EQ(ReadFile(Path(name)), damaged) << name;
      } else {
        _variant_t back;
        // A write reported as successful must leave a file whose picture reads back in full,
        // however damaged the file was before.
        EXPECT_EQ(Read(name, &back), S_OK) << name;
        EXPECT_EQ(BytesOf(back), jpeg) << name;
      }
      ++checked;
    }
  }
  // Five sources with 24 variants make 120 files. The product must be adjusted when a source or a
  // variant is added.
  EXPECT_EQ(checked, 5 * 24);
  EXPECT_EQ(Copies(Dir()), std::vector<std::string>{});
}

TEST_F(ItemPluginsWriteTest, ALargePictureRoundTrips) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(1200, 900, 9);
  // Guards the premise of the test: the picture must be too big for a 16-bit length, whose limit
  // is 65535.
  ASSERT_GT(jpeg.size(), 100000u);
  ASSERT_EQ(Write("a.mp3", ByteArray(FrameBody("image/jpeg", 3, "Sample application", jpeg))), S_OK);
  EXPECT_EQ(ReadBack("a.mp3"), jpeg);
  EXPECT_TRUE(MpegValid(Path("a.mp3")));
}

}  // namespace
}  // namespace itemplugins_test
