// COrvThumbnailService's events: what arrives from its generator and carries a thumbnail-event
// "Type" goes unchanged to the subscribers of the service's connection point; anything else is
// dropped. The connection point's answers through the service.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_support.h"

using namespace svctest;

namespace {

// Feeds events to the service through fake generators and checks what reaches a sink subscribed at
// its connection point. SetUp puts the fakes in place before a test creates its service, because
// the service obtains its generator during Init. Tests then fire items with FireAll and wait on
// the sink or on the event library before counting, since events arrive asynchronously. Point and
// Connections reach the connection point through plain COM calls.
class ServiceEventsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    UseFakeGenerators();
  }

  // Returns null when a step fails: ASSERT macros cannot be used in a function that returns a
  // value, so the caller has to check the result.
  static CComPtr<IConnectionPoint> Point(IUnknown* service) {
    CComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(service->QueryInterface(__uuidof(IConnectionPointContainer), (void**)&container), S_OK);
    CComPtr<IConnectionPoint> point;
    if (container) {
      EXPECT_EQ(container->FindConnectionPoint(__uuidof(IOrvEventSink), &point), S_OK);
    }
    return point;
  }

  static size_t Connections(IConnectionPoint* point) {
    CComPtr<IEnumConnections> connections;
    EXPECT_EQ(point->EnumConnections(&connections), S_OK);
    size_t n = 0;
    CONNECTDATA data{};
    ULONG fetched = 0;
    while (connections && connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
      // Next hands out a counted reference with each connection; without this release the sink
      // would stay referenced.
      if (data.pUnk) data.pUnk->Release();
      ++n;
    }
    return n;
  }
};

TEST_F(ServiceEventsTest, OnlyItemsWithAThumbnailEventTypeArePassedOnUnchanged) {
  ThumbnailSink sink;  // declared first: the service holds it until it goes
  IOrvThumbnailServicePtr service = NewService();
  ASSERT_NE(gentest::AdviseSink(service, &sink), 0u);

  IOrvEnumPtr notAnItem;
  ASSERT_EQ(notAnItem.CreateInstance(CLSID_OrvEnum), S_OK);
  IOrvItemPtr thumbnail = gentest::MakeThumbnail(GuidText(1), 256, false);
  IOrvItemPtr untyped = ThumbnailEvent(0, thumbnail, false);
  IOrvItemPtr otherNamespace = ThumbnailEvent(0, thumbnail, false);
  // Right property name, wrong namespace: this must not count as an event type.
  otherNamespace->GetProperties()->SetValue(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_NS, _variant_t((int32_t)1, VT_I4));
  // Holds bare addresses for comparison; the items in typed stay referenced, so no address can be
  // reused meanwhile.
  std::set<IUnknown*> expected;
  std::vector<IOrvItemPtr> typed;
  // The 7 shows that the type's value is passed on without a range check. These four and the event
  // without a thumbnail make five expected.
  for (LONG type : {1, 2, 3, 7}) {
    typed.push_back(ThumbnailEvent(type, thumbnail));
    expected.insert(Identity(typed.back()).GetInterfacePtr());
  }
  // A typed event need not carry a thumbnail.
  typed.push_back(ThumbnailEvent(1, IOrvItemPtr()));
  expected.insert(Identity(typed.back()).GetInterfacePtr());

  ASSERT_EQ(generators_->FireAll(notAnItem), 1);
  ASSERT_EQ(generators_->FireAll(untyped), 1);
  ASSERT_EQ(generators_->FireAll(otherNamespace), 1);
  for (const IOrvItemPtr& event : typed) ASSERT_EQ(generators_->FireAll(event), 1);
  ASSERT_TRUE(sink.WaitFor(expected.size()));
  // WaitFor can return at the fifth event; waiting for idle gives a wrongly forwarded one time to
  // show up in the count.
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));

  std::set<IUnknown*> got;
  for (const gentest::ThumbnailEvent& e : sink.Events()) got.insert(e.object.GetInterfacePtr());
  // The set below would hide an event delivered twice, so the count is compared as well.
  EXPECT_EQ(sink.Count(), expected.size());
  EXPECT_EQ(got, expected);
}

TEST_F(ServiceEventsTest, AnEventWithoutSubscribersStillGoesToTheEventLibrary) {
  IOrvThumbnailServicePtr service = NewService();
  const OrvEventTestCounters before = OrvEventTestGetCounters();
  ASSERT_EQ(generators_->FireAll(ThumbnailEvent(1, gentest::MakeThumbnail(GuidText(1), 64, false))), 1);
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(OrvEventTestGetCounters().eventsDispatched, before.eventsDispatched + 1);
}

TEST_F(ServiceEventsTest, TheConnectionPointAnswersAsTheFrameworkAndTheEventLibraryDo) {
  ThumbnailSink sink;  // declared first: the service holds it until it goes
  IOrvThumbnailServicePtr service = NewService();
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(service->QueryInterface(__uuidof(IConnectionPointContainer), (void**)&container), S_OK);
  CComPtr<IConnectionPoint> other;
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IDispatch), &other), CONNECT_E_NOCONNECTION);
  CComPtr<IConnectionPoint> point = Point(service);
  ASSERT_TRUE(point);
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(InlineIsEqualGUID(iid, __uuidof(IOrvEventSink)));
  CComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(point->GetConnectionPointContainer(&back), S_OK);
  // Interface pointers of one object may differ, so the COM identities are compared.
  EXPECT_EQ(Identity(back), Identity(service));

  // A sink without IOrvEventSink; a registration the event library refuses; an unknown cookie.
  IOrvEnumPtr stranger;  // answers IDispatch, not IOrvEventSink
  ASSERT_EQ(stranger.CreateInstance(CLSID_OrvEnum), S_OK);
  DWORD cookie = 0;
  EXPECT_EQ(point->Advise(stranger, &cookie), CONNECT_E_CANNOTCONNECT);
  OrvEventFailAdvise(E_ACCESSDENIED, L"refused");
  EXPECT_EQ(point->Advise(&sink, &cookie), E_ACCESSDENIED);
  // Ends the injected refusal so that the Advise further down can succeed.
  OrvEventFailAdvise(S_OK, nullptr);
  EXPECT_EQ(Connections(point), 0u);
  EXPECT_EQ(point->Unadvise(4711), CONNECT_E_NOCONNECTION);

  // Connected, then disconnected: the events go, then stop.
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  EXPECT_EQ(Connections(point), 1u);
  ASSERT_EQ(generators_->FireAll(ThumbnailEvent(1, IOrvItemPtr())), 1);
  ASSERT_TRUE(sink.WaitFor(1));
  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  ASSERT_EQ(generators_->FireAll(ThumbnailEvent(1, IOrvItemPtr())), 1);
  // No arrival can be awaited after Unadvise, so the test waits for idle and expects the count to
  // stay at 1.
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(sink.Count(), 1u);
}

}  // namespace
