// Copying a module's resource into a byte buffer, with the fixture module of resmodule/.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekBuf.h"
#include "VekException.h"
#include "VekResource.h"

namespace {

using Bytes = std::vector<BYTE>;

// Runs f and hands back a copy of the CVekException it throws. If f throws something else or
// nothing, the test is marked failed but goes on with a default exception, so a caller needs no
// check of its own before reading the result.
template <class F>
CVekException Thrown(F&& f) {
  try {
    f();
  } catch (const CVekException& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "an exception other than CVekException";
    return CVekException();
  }
  ADD_FAILURE() << "nothing was thrown";
  return CVekException();
}

// Gives an empty string both when there is no entry and when the entry has no such child, so a
// missing child shows up as a failed comparison and not as a null dereference.
std::wstring CauseChild(const CVekException& e, const wchar_t* name) {
  const XmlNode* entry = e.GetLastEntry(true);
  const XmlNode* child = entry ? entry->FindChild(name) : nullptr;
  return child ? child->GetValue() : std::wstring();
}

Bytes Read(CVekBuf& buf) {
  const int64_t size = buf.GetSize();
  if (size <= 0) return {};
  // The lock must outlast the copy: the returned vector is built before pinned is destroyed, so
  // both GetBuf pointers stay valid while it is filled.
  CVekLockHolder pinned(buf);
  return Bytes(buf.GetBuf(), buf.GetBuf() + size);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Factories rather than ready buffers, so that each pass of a loop starts with a new, empty one.
const std::function<std::unique_ptr<CVekBuf>()> kKinds[] = {
    [] { return std::make_unique<CVekBufSafeArray>(); },
    [] { return std::make_unique<CVekBufHGlobal>(); },
    [] { return std::make_unique<CVekBufMalloc>(); },
};

class ResourceTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    orvtest::IsolatedTest::SetUp();
#ifndef ORV_TEST_VEK_RESMODULE
    FAIL() << "the fixture module is not built: include tests/unit/vek/resmodule.cmake";
#else
    handle_ = dlopen(ORV_TEST_VEK_RESMODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto self = reinterpret_cast<HMODULE (*)()>(dlsym(handle_, "OrvTestVekResModuleSelf"));
    ASSERT_NE(self, nullptr);
    // The HMODULE comes from code running inside the library; the dlopen handle serves only dlsym
    // and dlclose.
    module_ = self();
    ASSERT_NE(module_, nullptr);
#endif
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when handle_ may still be null.
    if (handle_) dlclose(handle_);
    orvtest::IsolatedTest::TearDown();
  }

  // The bytes of a fixture file.
  static Bytes FixtureFile(const char* name) {
#ifdef ORV_TEST_VEK_RESMODULE_DIR
    std::ifstream in(std::string(ORV_TEST_VEK_RESMODULE_DIR) + "/" + name, std::ios::binary);
    // A file that cannot be opened gives no bytes, which is why the caller asserts that the result
    // is not empty.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#else
    (void)name;
    return {};
#endif
  }

  // What the lookup itself reports for a resource that is not there.
  DWORD LookupError(HMODULE module, LPCWSTR name, LPCWSTR type) const {
    // Clearing the last error first keeps a code from an earlier call from passing as this
    // lookup's.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FindResourceW(module, name, type), nullptr);
    return GetLastError();
  }

  void* handle_ = nullptr;
  HMODULE module_ = nullptr;
};

TEST_F(ResourceTest, TheSchemaUnderTheTextTypeFillsEveryKindOfBuffer) {
  const Bytes schema = FixtureFile("schema.xml");
  ASSERT_FALSE(schema.empty());
  for (const auto& make : kKinds) {
    auto buf = make();
    CVekResource::LoadBinaryResource(module_, MAKEINTRESOURCEW(4), L"RT_RCDATA", *buf);
    EXPECT_EQ(Read(*buf), schema);
  }
}

TEST_F(ResourceTest, TheBytesReplaceWhatTheBufferHeld) {
  CVekBufMalloc buf;
  // 4096 old bytes against 19 new ones: anything left of the old content would show in the size
  // that Read copies.
  const Bytes old(4096, 0x5A);
  buf.Copy(old.data(), (int32_t)old.size());
  CVekResource::LoadBinaryResource(module_, MAKEINTRESOURCEW(1), L"BYTES", buf);
  // The literal is split because a hex escape takes every hex digit after it, and the "e" would be
  // read as part of \x9f.
  EXPECT_EQ(Read(buf), Text("Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83\ttab\nend"));
  // A resource of no bytes leaves the buffer empty.
  CVekResource::LoadBinaryResource(module_, MAKEINTRESOURCEW(5), L"RT_RCDATA", &buf);
  EXPECT_EQ(buf.GetSize(), 0);
}

TEST_F(ResourceTest, NamesAndTypesGivenAsTextIgnoreLetterCase) {
  CVekBufHGlobal buf;
  CVekResource::LoadBinaryResource(module_, L"schema", L"rt_rcdata", buf);
  EXPECT_EQ(Read(buf), Text("found by its name"));
  // The same buffer is loaded again, now with the numeric type, which finds a different resource
  // from the text type.
  CVekResource::LoadBinaryResource(module_, MAKEINTRESOURCEW(7), RT_RCDATA, buf);
  EXPECT_EQ(Read(buf), Text("numeric RT_RCDATA 7"));
}

TEST_F(ResourceTest, AMissingResourceThrowsTheLookupsErrorAndLeavesTheBuffer) {
  struct Case {
    HMODULE module;
    LPCWSTR name;
    LPCWSTR type;
  } cases[] = {
      // The text type "RT_RCDATA" and the numeric RT_RCDATA are different types.
      {module_, MAKEINTRESOURCEW(7), L"RT_RCDATA"},
      {module_, MAKEINTRESOURCEW(4), RT_RCDATA},
      {module_, MAKEINTRESOURCEW(99), L"RT_RCDATA"},
      {module_, MAKEINTRESOURCEW(4), L"NO_SUCH_TYPE"},
      {GetModuleHandleW(nullptr), MAKEINTRESOURCEW(4), L"VEK_NO_SUCH_TYPE"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // The expected code is taken from the platform's own lookup, so the test fixes no code and
    // each case may fail with a different one.
    const DWORD error = LookupError(c.module, c.name, c.type);
    ASSERT_NE(error, (DWORD)ERROR_SUCCESS);
    CVekBufSafeArray buf;
    const Bytes kept = Text("kept");
    buf.Copy(kept.data(), (int32_t)kept.size());
    const CVekException e = Thrown([&] { CVekResource::LoadBinaryResource(c.module, c.name, c.type, buf); });
    // The Win32 code travels as an HRESULT: 1814, for example, becomes 0x80070716.
    EXPECT_EQ(e.GetHResult(), HRESULT_FROM_WIN32(error));
    EXPECT_EQ(CauseChild(e, L"description"), CVekException::FormatErrorMessage(error).GetString());
    EXPECT_EQ(CauseChild(e, L"sourcefunction"), L"CVekResource::LoadBinaryResource");
    EXPECT_EQ(CauseChild(e, L"sourcefile"), L"VekResource");
    EXPECT_EQ(e.CountEntries(), 2u);  // the cause, then the method's propagation entry
    EXPECT_EQ(Read(buf), kept);
  }
}

TEST_F(ResourceTest, ANullBufferIsRefused) {
  // The cast picks the pointer overload, the only form through which a null buffer can be passed.
  const CVekException e = Thrown(
      [&] { CVekResource::LoadBinaryResource(module_, MAKEINTRESOURCEW(4), L"RT_RCDATA", (CVekBuf*)nullptr); });
  EXPECT_TRUE(e.HasErrorCode(EVekErrorCode_InvalidParameter));
}

}  // namespace
