// COrvEventListener: the abstract base of every object of the component that hears the events of
// platform event sources. It does not implement the sink itself: it hands a pointer to itself to
// one inner listener of the event library, connects that inner listener to each source, and the
// inner listener calls OnEvent for every event a connected source fires.
//
//   listener.Advise(store);     // the store's events reach OnEvent from now on
//   ...
//   listener.Clear();           // detached first, then every source disconnected
//
// An owner calls Clear in its own shutdown, before its members go: the base's destructor runs
// after the derived part is gone, when OnEvent can no longer be called. The listener takes no
// lock: Advise, Unadvise and Clear come from the owner's initialisation and shutdown, one at a
// time; OnEvent comes on the event library's threads.
#pragma once

#include <map>
#include <utility>

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvEvents.h"

class COrvEventListener {
 public:
  COrvEventListener();
  // Clear, then the members.
  virtual ~COrvEventListener();

  // One event of a connected source, on a thread of the source or of the event library. Each
  // derived class guards what it touches here.
  virtual void OnEvent(IUnknownPtr piEvent) = 0;

  // Connects the inner listener to the source's connection point for IOrvEventSink and records
  // the source. Throws a CVekException whose code is the failed HRESULT (E_NOINTERFACE: no
  // connection-point container; CONNECT_E_NOCONNECTION: no point for IOrvEventSink); the inner
  // listener is made all the same. A source already connected keeps its first connection.
  void Advise(IUnknownPtr piSource);
  // Disconnects one source and forgets it; a source that is not connected, or null, is ignored.
  // The inner listener goes with the last source, also when that source refuses. Throws a
  // CVekException with the HRESULT when the source refuses the disconnection.
  void Unadvise(IUnknownPtr piSource);
  // Detaches the inner listener from this object, disconnects every source and releases the
  // inner listener. A source that refuses is logged (level 2) and skipped; a failure to detach
  // is thrown, but only after every source has been disconnected and the map emptied.
  void Clear();
  // The inner listener, created (and given this listener) when there is none.
  IOrvInnerEventListenerPtr GetInnerListener();

  COrvEventListener(const COrvEventListener&) = delete;
  COrvEventListener& operator=(const COrvEventListener&) = delete;

 protected:
  // The event library's inner listener; null when none (before the first Advise, after Clear).
  IOrvInnerEventListenerPtr m_spInnerListener;
  // Per connected source, keyed by its COM identity (its IUnknown): the connection cookie and a
  // counted reference that keeps the source alive while it is connected.
  std::map<IUnknown*, std::pair<DWORD, IUnknownPtr>> m_mapSources;
};
