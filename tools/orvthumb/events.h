// The service's thumbnail events, as orvthumb follows them: a sink for the service's connection
// point and the tracker it reports to. The sink runs on the event library's threads and only
// records; the main thread waits on the tracker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvEvents.h"

namespace orvthumb {

using Clock = std::chrono::steady_clock;

// What arrived for the items of one run, keyed by item GUID (compared ignoring the case of A-Z).
class EventTracker {
 public:
  // An item of the run: its events are recorded from now on. Events of other items are ignored.
  void Follow(const std::wstring& itemGuid);
  // One thumbnail event: the widest new thumbnail of the item, a draft or of a full set.
  void OnThumbnail(const std::wstring& itemGuid, bool draft);

  struct Counts {
    size_t drafts = 0;              // draft events of followed items
    size_t events = 0;              // events of followed items
    Clock::time_point lastEvent{};  // of a followed item; the epoch while none came
    Clock::duration longestGap{};   // the longest wait between two such events
  };
  Counts GetCounts() const;
  bool IsComplete(const std::wstring& itemGuid) const;
  // The items whose full set came since the last call (GUIDs in upper case), each once.
  std::vector<std::wstring> TakeCompleted();
  // An item GUID as the tracker keys it.
  static std::wstring Key(const std::wstring& guid);

  // Waits until the next event of a followed item or until `timeout`; true when one came.
  bool WaitForEvent(Clock::duration timeout);

 private:
  struct State {
    bool complete = false;
    size_t drafts = 0;
  };
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::wstring, State> m_items;
  std::vector<std::wstring> m_completed;
  Counts m_counts;
  unsigned long long m_generation = 0;
};

// The sink advised on the service's connection point: an IOrvEventSink (dispinterface, DISPID 1)
// that hands the thumbnail events of type "generated" and "updated" to a tracker.
class EventSink : public IOrvEventSink {
 public:
  explicit EventSink(std::shared_ptr<EventTracker> tracker);
  virtual ~EventSink() = default;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  STDMETHOD(Invoke)
  (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
   EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  void OnEvent(const VARIANT& event);

  std::atomic<ULONG> m_refs{1};
  std::shared_ptr<EventTracker> m_tracker;
};

// A connection of a sink to an object's connection point for IOrvEventSink, ended when it goes.
class EventConnection {
 public:
  EventConnection() = default;
  ~EventConnection() { Disconnect(); }
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;

  // Raises _com_error when the source has no such connection point or refuses the sink.
  void Connect(IUnknown* source, IUnknown* sink);
  void Disconnect() noexcept;

 private:
  IConnectionPointPtr m_point;
  DWORD m_cookie = 0;
};

}  // namespace orvthumb
