// IOrvItemAudio::ReadPicture over the containers the library reads.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "itemplugins_support.h"

namespace itemplugins_test {
namespace {

class ItemPluginsReadTest : public ItemPluginsTest {
 protected:
  // ReadPicture's answer for a file; fails the test on a failure HRESULT.
  Bytes ReadBytes(const std::string& name, VARTYPE* vt = nullptr) {
    // The variant owns the returned array and frees it on leaving; BytesOf copies the bytes out
    // first.
    _variant_t v;
    const HRESULT hr = Read(name, &v);
    EXPECT_EQ(hr, S_OK) << name << ": " << orv::WideToUtf8(ErrorDescription());
    // BytesOf gives an empty vector for VT_EMPTY and for an array of no bytes alike, so a test
    // that must tell them apart needs the type.
    if (vt) *vt = v.vt;
    return BytesOf(v);
  }
};

TEST_F(ItemPluginsReadTest, FilesWithoutAPictureGiveEmpty) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const std::pair<Audio, std::string> files[] = {{Audio::Mp3, "a.mp3"}, {Audio::Mp3NoTag, "b.mp3"}, {Audio::M4a, "c.m4a"},
                                                 {Audio::Flac, "d.flac"}, {Audio::Wav, "e.wav"},   {Audio::Wma, "f.wma"},
                                                 {Audio::ThreeGp, "g.3gp"}};
  for (const auto& [kind, name] : files) {
    ASSERT_TRUE(MakeAudio(kind, Path(name))) << name;
    // Starts as a type ReadPicture does not return here, so VT_EMPTY can only have come from the
    // call.
    VARTYPE vt = VT_ILLEGAL;
    ReadBytes(name, &vt);
    EXPECT_EQ(vt, VT_EMPTY) << name;
  }
}

// JPEG and PNG come back as the bare picture, whatever container holds them.
TEST_F(ItemPluginsReadTest, JpegAndPngComeBackBare) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(24, 16, 1);
  const Bytes png = MakePng(8, 8, 2);
  // Each file gets its picture through TagLib, not through WritePicture, so the reader is tested
  // independently of the module's writer. The -1 given for ASF and FLAC is a text encoding, which
  // those helpers do not use.
  ASSERT_TRUE(MakeAudio(Audio::Mp3, Path("a.mp3")));
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 3, "front", 3, jpeg});  // UTF-8 text in the file's frame
  ASSERT_TRUE(MakeAudio(Audio::M4a, Path("b.m4a")));
  AddMp4Cover(Path("b.m4a"), png, true);
  ASSERT_TRUE(MakeAudio(Audio::Wma, Path("c.wma")));
  AddAsfPicture(Path("c.wma"), {"image/jpeg", 3, "cover", -1, jpeg});
  ASSERT_TRUE(MakeAudio(Audio::Flac, Path("d.flac")));
  AddFlacPicture(Path("d.flac"), {"image/png", 3, "", -1, png});
  ASSERT_TRUE(MakeAudio(Audio::Wav, Path("e.wav")));
  AddWavId3Picture(Path("e.wav"), {"image/jpeg", 3, "", 0, jpeg});
  EXPECT_EQ(ReadBytes("a.mp3"), jpeg);
  EXPECT_EQ(ReadBytes("b.m4a"), png);
  EXPECT_EQ(ReadBytes("c.wma"), jpeg);
  EXPECT_EQ(ReadBytes("d.flac"), png);
  EXPECT_EQ(ReadBytes("e.wav"), jpeg);
}

// Other pictures come back inside a frame body of our own, with encoding 0 and no description,
// never the file's own frame (which may use UTF-8 text).
TEST_F(ItemPluginsReadTest, OtherPicturesComeBackInAnEncodingZeroFrame) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  const Bytes gif = GifBytes();
  // The file's frame has UTF-8 text and a description with accents. The expected body has neither:
  // encoding byte 0 and an empty description, with the MIME type and picture type kept.
  AddId3Picture(Path("a.mp3"), {"image/gif", 3, "d\xC3\xA9j\xC3\xA0", 3, gif});
  EXPECT_EQ(ReadBytes("a.mp3"), FrameBody("image/gif", 3, "", gif));

  ASSERT_TRUE(Make(Audio::M4a, "b.m4a"));
  const Bytes bmp = BmpBytes();
  // Marked JPEG in the file: the body names what the bytes are.
  AddMp4Cover(Path("b.m4a"), bmp, false);
  EXPECT_EQ(ReadBytes("b.m4a"), FrameBody("image/bmp", 3, "", bmp));
}

// Picture type 3 is the front cover. It wins even when it comes second, as in a.mp3; with none
// present the order in the file decides, so in b.mp3 the back cover (4) beats the later type 0.
TEST_F(ItemPluginsReadTest, TheFrontCoverWinsElseTheFirstPicture) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  const Bytes back = MakeJpeg(8, 8, 10), front = MakeJpeg(8, 8, 20), other = MakeJpeg(8, 8, 30);
  ASSERT_TRUE(MakeAudio(Audio::Mp3, Path("a.mp3")));
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 4, "back", 0, back});
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 3, "front", 0, front});
  EXPECT_EQ(ReadBytes("a.mp3"), front);

  ASSERT_TRUE(MakeAudio(Audio::Mp3, Path("b.mp3")));
  AddId3Picture(Path("b.mp3"), {"image/jpeg", 4, "back", 0, back});
  AddId3Picture(Path("b.mp3"), {"image/jpeg", 0, "other", 0, other});
  EXPECT_EQ(ReadBytes("b.mp3"), back);

  // An empty front cover does not hide a real picture.
  ASSERT_TRUE(MakeAudio(Audio::Mp3, Path("c.mp3")));
  AddId3Picture(Path("c.mp3"), {"image/jpeg", 3, "empty", 0, {}});
  AddId3Picture(Path("c.mp3"), {"image/jpeg", 5, "leaflet", 0, other});
  EXPECT_EQ(ReadBytes("c.mp3"), other);

  ASSERT_TRUE(MakeAudio(Audio::Wma, Path("d.wma")));
  AddAsfPicture(Path("d.wma"), {"image/jpeg", 4, "back", -1, back});
  AddAsfPicture(Path("d.wma"), {"image/jpeg", 3, "front", -1, front});
  EXPECT_EQ(ReadBytes("d.wma"), front);

  ASSERT_TRUE(MakeAudio(Audio::M4a, Path("e.m4a")));
  // MP4 covers carry no picture type, so the first one in the list is the answer whatever it
  // shows.
  AddMp4Cover(Path("e.m4a"), front, false);
  AddMp4Cover(Path("e.m4a"), back, false);
  EXPECT_EQ(ReadBytes("e.m4a"), front);
}

// A frame that exists but holds no bytes must read as VT_EMPTY, not as an array of length zero.
TEST_F(ItemPluginsReadTest, EmptyPicturesReadAsNone) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  AddId3Picture(Path("a.mp3"), {"image/jpeg", 3, "", 0, {}});
  VARTYPE vt = VT_ILLEGAL;
  ReadBytes("a.mp3", &vt);
  EXPECT_EQ(vt, VT_EMPTY);
}

TEST_F(ItemPluginsReadTest, Id3v22PicFramesAreRead) {
  if (!Make(Audio::Mp3NoTag, "audio.mp3")) GTEST_SKIP() << "no ffmpeg";
  const Bytes jpeg = MakeJpeg(8, 8, 4);
  // Version 2.2 names the format with three letters where later versions have a MIME type. A JPEG
  // comes back bare, so that name does not show in the result; the GIF below is where it matters.
  MakeId3v22WithPic(Path("old.mp3"), Path("audio.mp3"), "JPG", 3, jpeg);
  EXPECT_EQ(ReadBytes("old.mp3"), jpeg);
  const Bytes gif = GifBytes();
  MakeId3v22WithPic(Path("oldgif.mp3"), Path("audio.mp3"), "GIF", 4, gif);
  const Bytes got = ReadBytes("oldgif.mp3");
  // A v2.2 image format is no MIME type: the body names the picture's own.
  EXPECT_EQ(got, FrameBody("image/gif", 4, "", gif));
}

TEST_F(ItemPluginsReadTest, ContentDecidesForAnUnknownExtension) {
  // The extension says nothing about the format, so the MP4 content has to be recognised for the
  // cover to be found.
  if (!Make(Audio::M4a, "song.data")) GTEST_SKIP() << "no ffmpeg";
  const Bytes png = MakePng(4, 4, 9);
  AddMp4Cover(Path("song.data"), png, true);
  EXPECT_EQ(ReadBytes("song.data"), png);
}

// Each kind of failure has its own code: a missing file differs from a missing folder, damaged or
// foreign content is ERROR_INVALID_DATA, and raw AAC, which is sound audio, is
// ERROR_NOT_SUPPORTED.
TEST_F(ItemPluginsReadTest, MissingUnreadableAndNonAudioFilesFail) {
  if (!Make(Audio::M4a, "full.m4a")) GTEST_SKIP() << "no ffmpeg";
  Bytes m4a = ReadFile(Path("full.m4a"));
  m4a.resize(m4a.size() / 3);
  WriteFile(Path("short.m4a"), m4a);
  // An MPEG frame starts with a 0xFF byte. Neither this text nor the noise below contains one, so
  // no frame can be found by chance.
  WriteFile(Path("text.mp3"), Bytes(300, 'x'));
  WriteFile(Path("noise.bin"), Bytes(4096, 0xA5));
  WriteFile(Path("empty.flac"), Bytes{});
  ASSERT_TRUE(MakeAudio(Audio::Aac, Path("raw.aac")));
  mkdir(Path("folder.mp3").c_str(), 0755);
  struct Case {
    std::string name;
    HRESULT hr;
  } cases[] = {{"missing.mp3", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
               {"nofolder/x.mp3", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
               {"folder.mp3", E_ACCESSDENIED},
               {"short.m4a", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {"text.mp3", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {"noise.bin", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {"empty.flac", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {"raw.aac", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)}};
  for (const Case& c : cases) {
    VARIANT v;
    v.vt = VT_I4;  // an [out] parameter is not read
    EXPECT_EQ(Read(c.name, &v), c.hr) << c.name;
    // On failure the result must still be a valid empty VARIANT, since callers may clear it
    // without looking at the HRESULT.
    EXPECT_EQ(v.vt, VT_EMPTY) << c.name;
    EXPECT_FALSE(ErrorDescription().empty()) << c.name;
  }
  VARIANT v;
  // These two are decided by the path alone: drive D: leads nowhere here, and a bar is not allowed
  // in a Windows file name.
  EXPECT_EQ(audio_->raw_ReadPicture(_bstr_t(L"D:\\music\\a.mp3"), &v), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(audio_->raw_ReadPicture(_bstr_t(L"C:\\a|b.mp3"), &v), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
}

TEST_F(ItemPluginsReadTest, AnAudioObjectServesManyFilesFromManyThreads) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  std::vector<Bytes> pictures;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "t" + std::to_string(i) + ".mp3";
    ASSERT_TRUE(MakeAudio(Audio::Mp3, Path(name)));
    // Width and seed both depend on i, so the four pictures differ and an answer meant for another
    // thread's file would be noticed.
    pictures.push_back(MakeJpeg(8 + i, 8, (uint8_t)i));
    AddId3Picture(Path(name), {"image/jpeg", 3, "", 0, pictures.back()});
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Every thread joins the multithreaded apartment the fixture created the object in, so
      // `audio_` can be called directly without marshalling.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int round = 0; round < 20; ++round) {
        // Shifts the file by one each round: thread 1 reads files 1, 2, 3, 0 and so on. Over 20
        // rounds each thread reads each file five times, and threads overlap on files as they
        // drift apart.
        const int i = (t + round) % 4;
        _variant_t v;
        if (audio_->raw_ReadPicture(_bstr_t(WinPath("t" + std::to_string(i) + ".mp3").c_str()), &v) != S_OK ||
            BytesOf(v) != pictures[(size_t)i])
          ++wrong;
      }
      CoUninitialize();
    });
  }
  // Joining comes before `wrong` is read, and the threads use locals of this test by reference.
  // `pictures` is not changed once they run, so it needs no lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace itemplugins_test
