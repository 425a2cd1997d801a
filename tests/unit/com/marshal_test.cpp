// Marshalling between threads: the same object identity passes through the stream.
#include <thread>

#include "OrvComDef.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"

namespace {
interface IMarshalProbe : public IUnknown {
  STDMETHOD(Touch)() = 0;
};
}  // namespace
// Ties the IID to the interface that the tests name through __uuidof. The unnamed namespace is
// closed for this line and reopened after it.
ORV_DEFINE_IID(IMarshalProbe, "5B8E0D11-2C4A-4F6B-9D1E-0A2B3C4D5E6F");

namespace {

// The base class counts references, which the tests read through References(). Touch only has to
// succeed, to prove that an unmarshalled pointer can be called.
class Probe final : public OrvTestObject<IMarshalProbe> {
 public:
  STDMETHODIMP Touch() override { return S_OK; }
};

// Holds one reference on the probe for the whole test. Since TearDown expects a count of exactly
// 1, each test also checks for leaked or surplus releases without doing so itself.
class MarshalTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    probe_ = new Probe();
  }
  void TearDown() override {
    // Has to be read before the release below, which gives up the last reference and so ends the
    // object's life.
    EXPECT_EQ(probe_->References(), 1u) << "every reference the runtime took was given back";
    probe_->Release();
    CoUninitialize();
    IsolatedTest::TearDown();
  }
  // COM requires QueryInterface for IUnknown to return the same pointer each time for one object,
  // so these pointers can be compared to tell objects apart. The reference is dropped before
  // returning: the result is for comparison only and must not be called or released.
  IUnknown* Identity(IUnknown* p) {
    IUnknown* unk = nullptr;
    EXPECT_EQ(p->QueryInterface(__uuidof(IUnknown), (void**)&unk), S_OK);
    unk->Release();
    return unk;
  }
  Probe* probe_ = nullptr;
};

TEST_F(MarshalTest, SameIdentityOnAnotherThread) {
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IMarshalProbe), static_cast<IMarshalProbe*>(probe_), &stream),
            S_OK);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(probe_->References(), 2u) << "the stream holds one reference";
  IUnknown* seenIdentity = nullptr;
  HRESULT unmarshal = E_FAIL, call = E_FAIL;
  // The receiving thread initialises COM for itself, as unmarshalling is refused without it. The
  // call also uses up the stream, so nothing releases it here.
  std::thread other([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMarshalProbe* p = nullptr;
    unmarshal = CoGetInterfaceAndReleaseStream(stream, __uuidof(IMarshalProbe), (void**)&p);
    if (p) {
      call = p->Touch();
      seenIdentity = Identity(p);
      p->Release();
    }
    CoUninitialize();
  });
  other.join();
  EXPECT_EQ(unmarshal, S_OK);
  EXPECT_EQ(call, S_OK);
  EXPECT_EQ(seenIdentity, Identity(static_cast<IMarshalProbe*>(probe_)));
}

TEST_F(MarshalTest, UnmarshalForAnotherInterfaceOfTheSameObject) {
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IMarshalProbe), static_cast<IMarshalProbe*>(probe_), &stream),
            S_OK);
  IUnknown* unk = nullptr;
  // The interface asked for here may differ from the one marshalled, as long as the object
  // supports it.
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, __uuidof(IUnknown), (void**)&unk), S_OK);
  EXPECT_EQ(unk, Identity(static_cast<IMarshalProbe*>(probe_)));
  unk->Release();
}

TEST_F(MarshalTest, StreamReleasedUnreadLeaksNothing) {
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IMarshalProbe), static_cast<IMarshalProbe*>(probe_), &stream),
            S_OK);
  EXPECT_EQ(probe_->References(), 2u);
  // A result of 0 means that this was the stream's last reference. Destroying the stream returns
  // the one it held on the probe, taking that count from 2 to 1.
  EXPECT_EQ(stream->Release(), 0u);
  EXPECT_EQ(probe_->References(), 1u);
}

TEST_F(MarshalTest, FailuresGiveTheirCodesAndLeakNothing) {
  // Junk on entry, to show that a failed call sets the output to null. The probe does not
  // implement IStream, hence E_NOINTERFACE.
  IStream* stream = (IStream*)0x1;
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IStream), static_cast<IMarshalProbe*>(probe_), &stream),
            E_NOINTERFACE);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IUnknown), nullptr, &stream), E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IUnknown), static_cast<IMarshalProbe*>(probe_), nullptr),
            E_INVALIDARG);

  // Unmarshalling for an interface the object does not have: the reference still goes back.
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IMarshalProbe), static_cast<IMarshalProbe*>(probe_), &stream),
            S_OK);
  void* pv = (void*)0x1;
  // The stream is consumed even though the call fails, so it must not be released again. The count
  // check in TearDown proves that the probe's reference went back.
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, __uuidof(IStream), &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(nullptr, __uuidof(IUnknown), &pv), E_INVALIDARG);
}

TEST_F(MarshalTest, StreamOfAnotherKindIsRefusedAndReleased) {
  IStream* memory = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
  memory->AddRef();  // ours, to watch the call's release
  void* pv = (void*)0x1;
  // A plain memory stream does not come from the marshalling call and is refused. Its count goes
  // from 2 to 1 in the call, and the test's own release takes it to 0.
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(memory, __uuidof(IUnknown), &pv), E_INVALIDARG);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(memory->Release(), 0u) << "the call released the stream it was given";
}

TEST_F(MarshalTest, UninitialisedThreadGetsCoENotInitialized) {
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IMarshalProbe), static_cast<IMarshalProbe*>(probe_), &stream),
            S_OK);
  HRESULT marshal = S_OK, unmarshal = S_OK;
  std::thread other([&] {
    IStream* s = nullptr;
    marshal = CoMarshalInterThreadInterfaceInStream(__uuidof(IMarshalProbe), static_cast<IMarshalProbe*>(probe_), &s);
    void* pv = nullptr;
    // The refused call still gives up one stream reference. This extra one pays for it, so the
    // original is left for the release after the join.
    stream->AddRef();
    unmarshal = CoGetInterfaceAndReleaseStream(stream, __uuidof(IMarshalProbe), &pv);
  });
  other.join();
  EXPECT_EQ(marshal, CO_E_NOTINITIALIZED);
  EXPECT_EQ(unmarshal, CO_E_NOTINITIALIZED);
  stream->Release();  // unread: the stream's reference on the probe goes too
}

}  // namespace
