// The item-plugin module as a COM server: registration, the type library against the header, the
// factory's answers.
#include <sys/stat.h>
#include <unistd.h>

#include "OrvTypeLib.h"
#include "OrvUnicode.h"
#include "OrvWinRegistry.h"
#include "itemplugins_support.h"
#include "test/OrvTypeLibTest.h"

namespace itemplugins_test {
namespace {

// Reads one string value, or the key's default value when `value` is null. Failures come back as
// marker texts rather than errors, so a failed EXPECT_EQ shows whether the key was absent
// (<missing>) or only the value was absent, too long or of another type (<no value>).
std::wstring RegText(HKEY root, const std::wstring& key, const wchar_t* value = nullptr) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"<missing>";
  wchar_t buffer[1024] = {};
  // The size is in bytes, not characters; a text that does not fit makes the query fail and ends
  // as <no value>.
  DWORD size = sizeof buffer;
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(h, value, nullptr, &type, (BYTE*)buffer, &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buffer) : L"<no value>";
}

class ItemPluginsModuleTest : public ItemPluginsTest {};

// Checks both directions of the registration: class id to module path, threading model and
// ProgIDs, and ProgID back to class id. It then unregisters the module and expects the same keys
// to be gone.
TEST_F(ItemPluginsModuleTest, RegistrationWritesBothClassesFreeThreadedWithTheirProgIds) {
  const std::wstring module = OrvToWindowsPath(ORV_ITEMPLUGINS_MODULE);
  struct Row {
    const wchar_t* clsid;
    const wchar_t* progId;
  } rows[] = {{L"{19D85109-59CD-4187-B293-CC16128648DF}", L"OrvItemPluginsLib.OrvItemPluginFactory"},
              {L"{70F1D7FE-67D5-45DF-AA18-3EED3A749218}", L"OrvItemPluginsLib.OrvItemAudio"}};
  for (const Row& r : rows) {
    const std::wstring key = std::wstring(L"CLSID\\") + r.clsid;
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, key + L"\\InprocServer32"), module);
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel"), L"Free");
    // The versioned name carries the .1 suffix; the version-independent one is the bare name that
    // CLSIDFromProgID is given below.
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, key + L"\\ProgID"), std::wstring(r.progId) + L".1");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, key + L"\\VersionIndependentProgID"), r.progId);
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, std::wstring(r.progId) + L"\\CLSID"), r.clsid);
    CLSID byProgId{};
    EXPECT_EQ(CLSIDFromProgID(r.progId, &byProgId), S_OK);
    CLSID expected{};
    CLSIDFromString(r.clsid, &expected);
    EXPECT_TRUE(byProgId == expected);
  }
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, L"TypeLib\\{22F425BA-FF33-4152-893B-476D1AB99801}\\1.0\\0\\win32"), module);

  // Give up the fixture's objects before their module is unregistered. TearDown assigns null
  // again, which does nothing to an empty pointer.
  audio_ = nullptr;
  factory_ = nullptr;
  ASSERT_EQ(OrvUnregisterModule(orv::Utf8ToWide(ORV_ITEMPLUGINS_MODULE).c_str()), S_OK);
  for (const Row& r : rows) {
    // RegText answers <missing> only when the key itself cannot be opened, so this proves that the
    // whole key went, not just its values.
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + r.clsid), L"<missing>");
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, r.progId), L"<missing>");
  }
}

TEST_F(ItemPluginsModuleTest, TypeLibraryMatchesTheHeader) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(OrvToWindowsPath(ORV_ITEMPLUGINS_MODULE).c_str(), &lib), S_OK);
  const orv::typelib::Library* model = orv::typelib::ModelOf(lib);
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->libid == LIBID_OrvItemPluginsLib);
  using orv::typelib::MethodKind;
  // The check returns a text of differences, so an empty string means a match. The numbers are the
  // dispatch ids: changing one here means changing the library, the header and the id expected in
  // the IDispatch test below.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvItemPluginFactory>(
                *model, L"IOrvItemPluginFactory",
                {OrvTlbDescribe(L"CreateWithMimeType", MethodKind::Method, 1, &IOrvItemPluginFactory::raw_CreateWithMimeType),
                 OrvTlbDescribe(L"CreateWithFile", MethodKind::Method, 2, &IOrvItemPluginFactory::raw_CreateWithFile)}),
            L"");
  EXPECT_EQ(OrvTlbCheckInterface<IOrvItemAudio>(
                *model, L"IOrvItemAudio",
                {OrvTlbDescribe(L"ReadPicture", MethodKind::Method, 1, &IOrvItemAudio::raw_ReadPicture),
                 OrvTlbDescribe(L"WritePicture", MethodKind::Method, 2, &IOrvItemAudio::raw_WritePicture)}),
            L"");
  const orv::typelib::Type* factory = model->Find(L"OrvItemPluginFactory");
  const orv::typelib::Type* audio = model->Find(L"OrvItemAudio");
  ASSERT_TRUE(factory && audio);
  EXPECT_TRUE(factory->guid == CLSID_OrvItemPluginFactory);
  EXPECT_TRUE(audio->guid == CLSID_OrvItemAudio);
  lib->Release();
}

// Takes the path of a late-bound caller: the name is turned into a dispatch id, the id is invoked,
// and the object comes back in a VARIANT.
TEST_F(ItemPluginsModuleTest, FactoryAnswersCreateWithFileThroughIDispatchByName) {
  if (!Make(Audio::Mp3, "song.mp3")) GTEST_SKIP() << "no ffmpeg";
  IDispatchPtr dispatch(factory_);
  ASSERT_TRUE(dispatch);
  // GetIDsOfNames takes an array of non-const strings although it only reads them, hence the cast.
  LPOLESTR name = const_cast<LPOLESTR>(L"CreateWithFile");
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  _variant_t arg(WinPath("song.mp3").c_str());
  // One positional argument and no named ones. With more arguments the array would have to be in
  // reverse order, as Invoke expects.
  DISPPARAMS params{&arg, nullptr, 1, 0};
  _variant_t result;
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  ASSERT_EQ(result.vt, VT_UNKNOWN);
  // Building the pointer from the VARIANT queries for the audio interface; the VARIANT keeps its
  // own reference.
  IOrvItemAudioPtr audio(result);
  EXPECT_TRUE(audio);
}

TEST_F(ItemPluginsModuleTest, ObjectsHoldTheModuleUntilReleased) {
  IUnknownPtr plugin = factory_->CreateWithMimeType(L"audio/mpeg");
  ASSERT_TRUE(plugin);
  // With the fixture's two objects gone, `plugin` is the one object the test still holds, so the
  // first answer, S_FALSE, must be due to it.
  audio_ = nullptr;
  factory_ = nullptr;
  CoFreeUnusedLibraries();
  EXPECT_EQ(OrvComTestClassCounters(CLSID_OrvItemAudio).lastCanUnloadNow, S_FALSE);
  plugin = nullptr;
  // CoFreeUnusedLibraries is what makes COM ask the module whether it can unload, so it has to run
  // again after the release for the recorded answer to change.
  CoFreeUnusedLibraries();
  EXPECT_EQ(OrvComTestClassCounters(CLSID_OrvItemAudio).lastCanUnloadNow, S_OK);
}

// An unknown type is not an error: the call returns S_OK with a null object. Letter case is folded
// but blanks are not trimmed, so AUDIO/MP4 gives an object and "audio/mpeg " with its trailing
// space gives none.
TEST_F(ItemPluginsModuleTest, CreateWithMimeTypeFoldsLetterCaseAndKnowsOnlyAudio) {
  struct Case {
    const wchar_t* mime;
    bool audio;
  } cases[] = {{L"audio/mpeg", true},  {L"AUDIO/MP4", true},  {L"audio/x-ms-wma", true}, {L"audio/3gpp2", true},
               {L"audio/asf", true},   {L"audio/m4a", true},  {L"audio/wav", true},      {L"audio/flac", true},
               {L"audio/aac", false},  {L"image/jpeg", false}, {L"", false},            {L"audio/mpeg ", false}};
  for (const Case& c : cases) {
    // The pointer starts as a non-null dummy so that a method which forgets to write null for an
    // unknown type cannot pass unnoticed.
    IUnknown* plugin = reinterpret_cast<IUnknown*>(1);
    ASSERT_EQ(factory_->raw_CreateWithMimeType(_bstr_t(c.mime), &plugin), S_OK) << c.mime;
    // The smart pointer queries for an interface and so takes a reference of its own; the one
    // returned in `plugin` is released separately.
    IOrvItemAudioPtr audio(plugin);
    EXPECT_EQ(bool(audio), c.audio) << c.mime;
    if (plugin) plugin->Release();
  }
}

// The extension and the content both count. An M4A named i.bin gets an object because its unknown
// extension leaves the content to decide, while an MP3 named j.mp4 gets none, as its known
// extension does not fit.
TEST_F(ItemPluginsModuleTest, CreateWithFileGivesAnObjectOnlyForFilesTheLibraryOpens) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  struct Case {
    std::string name;
    Audio kind;
    bool made;  // made by ffmpeg (else written below)
    bool object;
  } cases[] = {{"a.mp3", Audio::Mp3, true, true},      {"b.MP3", Audio::Mp3NoTag, true, true},
               {"c.m4a", Audio::M4a, true, true},      {"d.3gp", Audio::ThreeGp, true, true},
               {"e.flac", Audio::Flac, true, true},    {"f.wav", Audio::Wav, true, true},
               {"g.wma", Audio::Wma, true, true},      {"h.aac", Audio::Aac, true, false},
               {"i.bin", Audio::M4a, true, true},      {"j.mp4", Audio::Mp3, true, false}};
  for (const Case& c : cases) ASSERT_TRUE(MakeAudio(c.kind, Path(c.name))) << c.name;
  // A truncated MP4, a text file named .mp3 and an MP3 renamed .aac.
  Bytes m4a = ReadFile(Path("c.m4a"));
  // Keeping only the first third leaves a file that starts like an MP4 but is cut off.
  m4a.resize(m4a.size() / 3);
  WriteFile(Path("short.m4a"), m4a);
  WriteFile(Path("text.mp3"), Bytes{'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n'});
  WriteFile(Path("mp3.aac"), ReadFile(Path("a.mp3")));
  mkdir(Path("folder.mp3").c_str(), 0755);

  auto check = [&](const std::string& name, bool object) {
    // As above, the dummy value shows that null was really written for a refused file.
    IUnknown* plugin = reinterpret_cast<IUnknown*>(1);
    ASSERT_EQ(factory_->raw_CreateWithFile(_bstr_t(WinPath(name).c_str()), &plugin), S_OK) << name;
    IOrvItemAudioPtr audio(plugin);
    EXPECT_EQ(bool(audio), object) << name;
    if (plugin) plugin->Release();
  };
  for (const Case& c : cases) check(c.name, c.object);
  // Refused files, the folder and the missing name all answer S_OK with a null object;
  // CreateWithFile does not tell these cases apart.
  check("short.m4a", false);
  check("text.mp3", false);
  check("mp3.aac", false);
  check("folder.mp3", false);
  check("missing.mp3", false);
}

// A FIFO or a device would block or never end: only regular files are opened.
TEST_F(ItemPluginsModuleTest, SpecialFilesAreNeverOpened) {
  ASSERT_EQ(mkfifo(Path("pipe.mp3").c_str(), 0644), 0);
  IUnknown* plugin = reinterpret_cast<IUnknown*>(1);
  // The factory reports the pipe as "no object" with S_OK, whereas the audio object, asked to read
  // or write it, fails with E_ACCESSDENIED.
  EXPECT_EQ(factory_->raw_CreateWithFile(_bstr_t(WinPath("pipe.mp3").c_str()), &plugin), S_OK);
  EXPECT_EQ(plugin, nullptr);
  VARIANT v;
  EXPECT_EQ(audio_->raw_ReadPicture(_bstr_t(WinPath("pipe.mp3").c_str()), &v), E_ACCESSDENIED);
  EXPECT_EQ(audio_->raw_ReadPicture(_bstr_t(L"C:\\dev\\zero"), &v), E_ACCESSDENIED);
  EXPECT_EQ(audio_->raw_WritePicture(_bstr_t(WinPath("pipe.mp3").c_str()),
                                     ByteArray(FrameBody("image/jpeg", 3, "", MakeJpeg(8, 8, 1)))),
            E_ACCESSDENIED);
}

// Null input strings give E_INVALIDARG and null output pointers give E_POINTER. The output
// parameters are null or empty after a failure.
TEST_F(ItemPluginsModuleTest, BadArgumentsFailWithErrorInformation) {
  IUnknown* plugin = nullptr;
  EXPECT_EQ(factory_->raw_CreateWithFile(nullptr, &plugin), E_INVALIDARG);
  EXPECT_FALSE(ErrorDescription().empty());
  EXPECT_EQ(plugin, nullptr);
  EXPECT_EQ(factory_->raw_CreateWithFile(_bstr_t(L"C:\\x.mp3"), nullptr), E_POINTER);
  EXPECT_EQ(factory_->raw_CreateWithMimeType(nullptr, &plugin), E_INVALIDARG);
  EXPECT_EQ(audio_->raw_ReadPicture(_bstr_t(L"C:\\x.mp3"), nullptr), E_POINTER);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(audio_->raw_ReadPicture(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // The raising wrappers carry the description.
  try {
    // An empty _bstr_t holds a null BSTR, so this reaches the same check as the raw call with
    // nullptr, but the wrapper turns the HRESULT into a _com_error.
    factory_->CreateWithFile(_bstr_t());
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
    EXPECT_EQ(std::wstring((const wchar_t*)e.Description()), L"No file path was given.");
  }
  ISupportErrorInfoPtr support(audio_);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IOrvItemAudio), S_OK);
  // Rich errors are announced for the object's own interface only; S_FALSE is the documented "no"
  // of this method.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

}  // namespace
}  // namespace itemplugins_test
