// The recording fakes of test/OrvItemPluginsTest.h, as callers' contract tests use them.
#include "itemplugins_support.h"

namespace itemplugins_test {
namespace {

class ItemPluginsFakeTest : public ItemPluginsTest {};

// Two writes and one CreateWithFile go through the wrappers, then the fake is asked what it saw. A
// default _variant_t is VT_EMPTY, so the second write is recorded with that type and no bytes.
TEST_F(ItemPluginsFakeTest, FakesShadowTheModuleAndRecordWrites) {
  {
    // The braces bound the fake's life: it must exist before CreateInstance for the class ids to
    // lead to it, and leaving the block gives the real classes back.
    OrvFakeItemPlugins fake;
    ASSERT_EQ(fake.hr(), S_OK);
    IOrvItemPluginFactoryPtr factory;
    ASSERT_EQ(factory.CreateInstance(CLSID_OrvItemPluginFactory), S_OK);
    IOrvItemAudioPtr audio(factory->CreateWithFile(L"C:\\music\\a.mp3"));
    ASSERT_TRUE(audio);
    const Bytes block = FrameBody("image/jpeg", 3, "Sample application", {0xFF, 0xD8, 0xFF});
    audio->WritePicture(L"C:\\music\\a.mp3", ByteArray(block));
    audio->WritePicture(L"C:\\music\\b.wav", _variant_t());
    const std::vector<OrvFakeItemPlugins::Write> writes = fake.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].path, L"C:\\music\\a.mp3");
    EXPECT_EQ(writes[0].vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(writes[0].bytes, block);
    EXPECT_EQ(writes[1].vt, VT_EMPTY);
    EXPECT_EQ(fake.CreateWithFileCalls(), std::vector<std::wstring>{L"C:\\music\\a.mp3"});

    fake.SetPicture(L"C:\\music\\a.mp3", {0x89, 0x50, 0x4E});
    EXPECT_EQ(BytesOf(audio->ReadPicture(L"C:\\music\\a.mp3")), (Bytes{0x89, 0x50, 0x4E}));
    // A path with no picture set reads as VT_EMPTY, not as an error, and still counts as a read:
    // hence two below.
    EXPECT_EQ(audio->ReadPicture(L"C:\\music\\other.mp3").vt, VT_EMPTY);
    EXPECT_EQ(fake.Reads().size(), 2u);
  }
  // Out of scope, the module's own classes answer again.
  IOrvItemAudioPtr real;
  ASSERT_EQ(real.CreateInstance(CLSID_OrvItemAudio), S_OK);
  VARIANT v;
  EXPECT_EQ(real->raw_ReadPicture(_bstr_t(WinPath("missing.mp3").c_str()), &v), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ItemPluginsFakeTest, FakesFailAsScriptedWithErrorInformation) {
  OrvFakeItemPlugins fake;
  IOrvItemAudioPtr audio;
  ASSERT_EQ(audio.CreateInstance(CLSID_OrvItemAudio), S_OK);
  fake.FailWrite(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), L"no pictures here");
  try {
    audio->WritePicture(L"C:\\a.aac", ByteArray({0xFF, 0xD8}));
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(std::wstring((const wchar_t*)e.Description()), L"no pictures here");
  }
  EXPECT_EQ(fake.Writes().size(), 1u);  // recorded all the same

  _variant_t odd(L"not bytes");
  fake.SetOddPicture(odd);
  EXPECT_EQ(audio->ReadPicture(L"C:\\x.mp3").vt, VT_BSTR);
  // A scripted read failure wins over the odd picture, which is still set at this point.
  fake.FailRead(E_ACCESSDENIED);
  VARIANT v;
  EXPECT_EQ(audio->raw_ReadPicture(_bstr_t(L"C:\\x.mp3"), &v), E_ACCESSDENIED);

  IOrvItemPluginFactoryPtr factory;
  ASSERT_EQ(factory.CreateInstance(CLSID_OrvItemPluginFactory), S_OK);
  fake.SetFileAnswer(OrvFakeItemPlugins::FileAnswer::Null);
  EXPECT_FALSE(factory->CreateWithFile(L"C:\\a.mp3"));
  fake.SetFileAnswer(OrvFakeItemPlugins::FileAnswer::NoAudioInterface);
  // The object is real but answers no audio interface, so the query in the IOrvItemAudioPtr
  // constructor leaves that pointer empty instead of raising.
  IUnknownPtr other = factory->CreateWithFile(L"C:\\a.mp3");
  ASSERT_TRUE(other);
  EXPECT_FALSE(IOrvItemAudioPtr(other));
  fake.FailCreate(0x800706BF, L"gone");
  IUnknown* plugin = nullptr;
  EXPECT_EQ(factory->raw_CreateWithFile(_bstr_t(L"C:\\a.mp3"), &plugin), (HRESULT)0x800706BF);
  EXPECT_EQ(plugin, nullptr);
  // These three pointers hold the last references the test took. They must go before the count is
  // read, since the fake itself is still in scope and would report them as live.
  other = nullptr;
  audio = nullptr;
  factory = nullptr;
  EXPECT_EQ(fake.LiveObjects(), 0);
}

}  // namespace
}  // namespace itemplugins_test
