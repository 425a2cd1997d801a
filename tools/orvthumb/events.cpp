/*
 * Turns the service's event callbacks into records that another thread can poll or wait for.
 * Invoke hands its argument to OnEvent, which unpacks the event, then the thumbnail inside it, and
 * reports the item GUID and draft flag to OnThumbnail. That updates the counts, queues a newly
 * complete item and wakes WaitForEvent, with one mutex guarding all tracker state. An item must be
 * followed before its events arrive, because unknown GUIDs are dropped.
 */
#include "events.h"

#include "OrvItems.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "values.h"

namespace orvthumb {

// ---------------------------------------------------------------- EventTracker

std::wstring EventTracker::Key(const std::wstring& guid) {
  std::wstring key = guid;
  for (wchar_t& c : key)
    if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
  return key;
}

void EventTracker::Follow(const std::wstring& itemGuid) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Following an item again keeps the state it already has, since emplace does not replace an
  // entry.
  m_items.emplace(Key(itemGuid), State());
}

void EventTracker::OnThumbnail(const std::wstring& itemGuid, bool draft) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_items.find(Key(itemGuid));
    if (it == m_items.end()) return;
    const Clock::time_point now = Clock::now();
    // The first event has no predecessor, so it sets no gap; otherwise the time since the epoch
    // would count as one.
    if (m_counts.events > 0 && now - m_counts.lastEvent > m_counts.longestGap)
      m_counts.longestGap = now - m_counts.lastEvent;
    m_counts.lastEvent = now;
    ++m_counts.events;
    // A draft may arrive after its item's full set: it counts as a draft, and the item stays complete.
    if (draft) {
      ++it->second.drafts;
      ++m_counts.drafts;
    } else if (!it->second.complete) {
      it->second.complete = true;
      // Queued only on the change to complete, so further full-set events do not report the item
      // again.
      m_completed.push_back(it->first);
    }
    ++m_generation;
  }
  // Notified after the lock is released, so the woken thread need not wait for it.
  m_changed.notify_all();
}

EventTracker::Counts EventTracker::GetCounts() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_counts;
}

bool EventTracker::IsComplete(const std::wstring& itemGuid) const {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_items.find(Key(itemGuid));
  return it != m_items.end() && it->second.complete;
}

std::vector<std::wstring> EventTracker::TakeCompleted() {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<std::wstring> taken;
  // The swap empties the queue under the lock, so each item is handed out once.
  taken.swap(m_completed);
  return taken;
}

// Compares a counter rather than a flag, so spurious wake-ups are ignored. Only events after this
// call count: one that came just before it does not end the wait, so callers should look at the
// state again and keep the timeout short.
bool EventTracker::WaitForEvent(Clock::duration timeout) {
  std::unique_lock<std::mutex> hold(m_lock);
  const unsigned long long seen = m_generation;
  return m_changed.wait_for(hold, timeout, [&] { return m_generation != seen; });
}

// ---------------------------------------------------------------- EventSink

EventSink::EventSink(std::shared_ptr<EventTracker> tracker) : m_tracker(std::move(tracker)) {}

STDMETHODIMP EventSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvEventSink)) {
    *ppv = static_cast<IOrvEventSink*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) EventSink::AddRef() {
  return ++m_refs;
}

STDMETHODIMP_(ULONG) EventSink::Release() {
  // Keeps the decremented value, because another thread's release may delete the object before
  // m_refs could be read again.
  const ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP EventSink::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

STDMETHODIMP EventSink::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP EventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP EventSink::Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                               EXCEPINFO*, UINT*) {
  if (dispIdMember != DISPID_IOrvEventSink_OnEvent) return DISP_E_MEMBERNOTFOUND;
  if (pVarResult) VariantInit(pVarResult);
  if (!pDispParams || pDispParams->cArgs < 1 || !pDispParams->rgvarg) return DISP_E_BADPARAMCOUNT;
  // An event this client cannot read is its own affair: the source never hears of it, so that it
  // keeps delivering the others.
  try {
    OnEvent(pDispParams->rgvarg[0]);
  } catch (...) {
  }
  return S_OK;
}

// Ignores anything that is not a generated or updated event carrying a thumbnail with an item
// GUID. Conversion errors are thrown and end in Invoke.
void EventSink::OnEvent(const VARIANT& event) {
  const IOrvItemPtr item(ObjectOf(event));
  if (!item) return;
  IOrvPropertiesPtr properties = item->GetProperties();
  _variant_t type = properties->GetValue(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_EVENT_NS);
  if (type.vt == VT_EMPTY) return;
  type.ChangeType(VT_I4);
  if (type.lVal != EOrvThumbnailEventType_ThumnbailGenerated && type.lVal != EOrvThumbnailEventType_ThumnbailUpdated)
    return;
  const _variant_t carried = properties->GetValue(THUMBNAIL_EVENT_PROPERTY_THUMBNAIL, THUMBNAIL_EVENT_NS);
  const IOrvItemPtr thumbnail(ObjectOf(carried));
  if (!thumbnail) return;
  IOrvPropertiesPtr values = thumbnail->GetProperties();
  _variant_t itemGuid = values->GetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS);
  if (itemGuid.vt == VT_EMPTY) return;
  itemGuid.ChangeType(VT_BSTR);
  _variant_t draft = values->GetValue(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS);
  // A missing or null draft value means a full set.
  bool isDraft = false;
  if (draft.vt != VT_EMPTY && draft.vt != VT_NULL) {
    draft.ChangeType(VT_BOOL);
    isDraft = draft.boolVal != VARIANT_FALSE;
  }
  m_tracker->OnThumbnail(Text(_bstr_t(itemGuid)), isDraft);
}

// ---------------------------------------------------------------- EventConnection

void EventConnection::Connect(IUnknown* source, IUnknown* sink) {
  Disconnect();
  IConnectionPointContainerPtr container(source);
  if (!container) _com_issue_error(E_NOINTERFACE);
  IConnectionPoint* point = nullptr;
  HRESULT hr = container->FindConnectionPoint(__uuidof(IOrvEventSink), &point);
  if (FAILED(hr)) _com_issue_errorex(hr, container, __uuidof(IConnectionPointContainer));
  // Takes over the reference FindConnectionPoint returned without adding another.
  IConnectionPointPtr held(point, false);
  DWORD cookie = 0;
  hr = held->Advise(sink, &cookie);
  if (FAILED(hr)) _com_issue_errorex(hr, held, __uuidof(IConnectionPoint));
  // Stored only after Advise succeeded, so Disconnect never ends a connection that was not made.
  m_point = held;
  m_cookie = cookie;
}

void EventConnection::Disconnect() noexcept {
  if (!m_point) return;
  m_point->Unadvise(m_cookie);
  m_point = nullptr;
  m_cookie = 0;
}

}  // namespace orvthumb
