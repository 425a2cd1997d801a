// COrvThumbnailService: the service's thread. Each wake takes the whole pending list, fills in the
// modification dates the requests did not carry, drops what is up to date and sends the rest to
// the generator as the XML text of an enumeration of request items.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OrvComponentStores.h"
#include "OrvNamespaces.h"
#include "OrvThumbnailPlugin.h"
#include "OrvThumbnailService.h"
#include "VekLadder.h"
#include "VekLogging.h"

DWORD COrvThumbnailService::WorkerProc(ULONG_PTR /*param*/) {
  VEK_TRY {
    CVekLogWriter(EVekLogLevel_Debug, false)(L"Start COrvThumbnailService::WorkerProc");
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // left by the host once the body has ended
    // Whether the last pass left entries waiting: after a failed wait they still get one pass.
    bool leftPending = true;
    for (;;) {
      const bool woken = ContinueWorking(INFINITE);
      if (!woken && !leftPending) break;
      if (IsStopRequested()) break;
      try {
        CallGenerateThumbnails();
      } catch (const CVekException& e) {
        // One pass that fails costs its own entries only (they come back with the next request
        // for their items); the thread goes on serving the requests that follow.
        orvstores::LogWarning(e);
      } catch (...) {
      }
      CVekLockHolder hold(m_pendingLock);
      leftPending = !m_pendingList.empty();
    }
    // The listener stays advised: a second Init restarts this thread and the generator's events
    // must still arrive. Clear lets the generator go.
    CVekLogWriter(EVekLogLevel_Debug, false)(L"End COrvThumbnailService::WorkerProc");
  }
  VEK_CATCH(L"COrvThumbnailService::WorkerProc")
  return 0;
}

void COrvThumbnailService::CallGenerateThumbnails() {
  VEK_TRY {
    CVekLogWriter(EVekLogLevel_Debug, false)(L"Start COrvThumbnailService::CallGenerateThumbnails");

    // Take: the lock only to move the list.
    COrvPendingList pass;
    {
      CVekLockHolder hold(m_pendingLock);
      if (!hold.IsLocked()) VEK_THROW_HRESULT(E_UNEXPECTED, L"COrvThumbnailService::CallGenerateThumbnails");
      pass.swap(m_pendingList);
    }

    // Fill in the missing dates with one query.
    std::unordered_map<std::wstring, size_t> undated;  // folded GUID -> the first such entry
    COrvItemEntryList undatedEntries;
    for (size_t i = 0; i < pass.size(); ++i) {
      const COrvItemEntry& entry = pass[i].Entry;
      if (entry.LastModifiedDate != 0.0) continue;
      undated.emplace(COrvItemEntry::GUIDKey(entry.GUID), i);
      undatedEntries.push_back(entry);
    }
    if (!undatedEntries.empty()) {
      // The GUID list checks every GUID text before any of it goes into the condition.
      CStringW condition, columns;
      condition.Format(L"%s.%s in (%s)", L"Item", L"GUID", COrvItemEntry::GetItemGUIDs(undatedEntries).GetString());
      columns.Format(L"%s.%s", L"Item", ORV_PROPERTY_LASTMODIFIEDDATE);
      IOrvEnumPtr found = ItemStore()->Query(_bstr_t(columns.GetString()), _variant_t(condition.GetString()));
      const LONG count = found ? found->GetCount() : 0;
      for (LONG i = 0; i < count; ++i) {
        IOrvItemPtr record = COrvItemEntry::AsItem(found->Item(_variant_t((int32_t)i, VT_INT)));
        if (!record) continue;
        const _bstr_t guid = record->GetGUID();
        const auto match = undated.find(COrvItemEntry::GUIDKey(static_cast<const wchar_t*>(guid), guid.length()));
        if (match == undated.end()) continue;
        _variant_t date = record->GetProperties()->GetValue(ORV_PROPERTY_LASTMODIFIEDDATE, ORV_NS_METADATA);
        if (date.vt == VT_EMPTY || date.vt == VT_NULL) continue;
        date.ChangeType(VT_R8);
        pass[match->second].Entry.LastModifiedDate = date.dblVal;
      }
    }

    // Drop what is up to date: both dates known and the stored thumbnail the later one. A stored
    // draft is never up to date, however new: its full set is still to be made.
    COrvPendingList send;
    send.reserve(pass.size());
    for (SOrvPendingEntry& pending : pass) {
      const COrvItemEntry& entry = pending.Entry;
      const bool upToDate = entry.LastModifiedDate != 0.0 && entry.ThumbnailLastModifiedDate != 0.0 &&
                            entry.ThumbnailLastModifiedDate > entry.LastModifiedDate;
      if (!upToDate || pending.StoredDraft) send.push_back(std::move(pending));
    }

    const CStringW xml = BuildRequest(send);
    SendRequest(xml);
    CVekLogWriter(EVekLogLevel_Debug, false)(L"End COrvThumbnailService::CallGenerateThumbnails");
  }
  VEK_CATCH(L"COrvThumbnailService::CallGenerateThumbnails")
}

CStringW COrvThumbnailService::BuildRequest(const COrvPendingList& pass) {
  VEK_TRY {
    IOrvEnumPtr request = NewEnum();
    for (const SOrvPendingEntry& pending : pass) {
      const COrvItemEntry& entry = pending.Entry;
      CComPtr<IUnknown> object = m_classFactory.CreateObject(CLSID_OrvItem, L"OrvItemsLib::OrvItem");
      IOrvItemPtr item(object.p);
      if (!item) VEK_THROW_HRESULT(E_NOINTERFACE, L"COrvThumbnailService::CallGenerateThumbnails");
      item->PutGUID(_bstr_t(entry.GUID.GetString()));
      IOrvPropertiesPtr target = item->GetProperties();
      // What the plug-ins of the item's type read, as far as the item has it.
      if (entry.Item) {
        CVekLockHolder hold(m_handlerLock);
        if (const COrvRequiredPropertyList* required = m_handler.GetItemRequiredProperties(entry.Item)) {
          IOrvPropertiesPtr source = entry.Item->GetProperties();
          for (const COrvRequiredProperty& property : *required) {
            const _bstr_t name(property.first.GetString()), ns(property.second.GetString());
            if (source->HasProperty(name, ns) == VARIANT_FALSE) continue;
            target->SetValue(name, ns, source->GetValue(name, ns));
          }
        }
      }
      target->SetValue(THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS, _variant_t(entry.CreateDraft));
      request->Add(_variant_t(static_cast<IUnknown*>(item.GetInterfacePtr()), true));
    }
    const _bstr_t xml = request->GetXML();
    return CStringW(static_cast<const wchar_t*>(xml), (int)xml.length());
  }
  VEK_CATCH(L"COrvThumbnailService::CallGenerateThumbnails")
}

void COrvThumbnailService::SendRequest(const CStringW& xml) {
  // Nothing goes out of a process that may not use the server.
  if (!m_bCanCallServer) return;
  try {
    VEK_TRY {
      IOrvThumbnailGeneratorPtr generator = GetThumbnailGenerator();
      if (!generator) VEK_THROW_HRESULT(E_POINTER, L"COrvThumbnailService::CallGenerateThumbnails");
      generator->Generate(_bstr_t(xml.GetString()));
    }
    VEK_CATCH(L"COrvThumbnailService::CallGenerateThumbnails")
  } catch (const CVekException& e) {
    // Any failure but a generator gone away is dropped without a word; this pass's entries are
    // not put back either way.
    if (!e.HasErrorCode((int32_t)ORV_SERVICE_E_GENERATOR_GONE)) return;
    try {
      VEK_TRY {
        // The lost generator goes (its connection too, so the listener does not keep it alive);
        // a new one is obtained, advised and asked once more. The service lock makes this one
        // step against Init; Clear stops this thread before it lets the generator go.
        IOrvThumbnailGeneratorPtr generator;
        {
          CVekLockHolder hold(m_serviceLock);
          try {
            DropGenerator(false);
          } catch (const CVekException&) {
            // A lost generator may refuse the disconnection; it is forgotten all the same.
          }
          if (m_bCanCallServer) generator = GetThumbnailGenerator();
        }
        if (m_bCanCallServer) {
          if (!generator) VEK_THROW_HRESULT(E_POINTER, L"COrvThumbnailService::CallGenerateThumbnails");
          generator->Generate(_bstr_t(xml.GetString()));
        }
      }
      VEK_CATCH(L"COrvThumbnailService::CallGenerateThumbnails")
    } catch (const CVekException& second) {
      orvstores::LogWarning(second);
    }
  }
}
