#include "OrvThumbnailFactory.h"
#include "OrvComponentStores.h"

#include <utility>
#include <vector>

#include "VekFileUtilities.h"
#include "VekGUID.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "VekRegistry.h"
#include "VekStringHelper.h"

OBJECT_ENTRY_AUTO_ORDER(EOrvObjectMapOrder_Factory, CLSID_OrvThumbnailFactory, COrvThumbnailFactory)

COrvThumbnailFactory::COrvThumbnailFactory() = default;

COrvThumbnailFactory::~COrvThumbnailFactory() = default;

HRESULT COrvThumbnailFactory::FinalConstruct() {
  try {
    VEK_TRY {
      LoadConfig();
      // Fails when the key does not exist: the factory then keeps the table it has read.
      m_listener.StartListening(ORV_THUMBNAIL_PLUGINS_KEY, this, true, kChangeFilter);
    }
    VEK_CATCH(L"COrvThumbnailFactory::FinalConstruct")
  } catch (const CVekException& e) {
    orvstores::LogWarning(e);
  } catch (...) {
  }
  return S_OK;
}

void COrvThumbnailFactory::FinalRelease() {
  VEK_CTOR_TRY {
    // Waits for a reading in progress, so nothing touches the table after this.
    m_listener.StopListening();
    m_plugins.clear();
    m_classFactory.Clear();
  }
  VEK_CTOR_CATCH(L"COrvThumbnailFactory::FinalRelease")
}

STDMETHODIMP COrvThumbnailFactory::InterfaceSupportsErrorInfo(REFIID riid) {
  return InlineIsEqualGUID(riid, IID_IOrvThumbnailFactory) ? S_OK : S_FALSE;
}

STDMETHODIMP COrvThumbnailFactory::raw_CreatePlugin(IOrvItem* piItem, VARIANT /*nFlags*/, IOrvEnum** ppiPlugin) {
  VEK_COM_TRY {
    if (!ppiPlugin) VEK_THROW_HRESULT(E_POINTER, L"COrvThumbnailFactory::CreatePlugin");
    CVekLockHolder holder(m_lock);
    *ppiPlugin = nullptr;

    CComPtr<IUnknown> created = m_classFactory.CreateObject(CLSID_OrvEnum, L"OrvItemsLib::OrvEnum");
    IOrvEnumPtr enumeration;
    VEK_CHECK_HRESULT(created->QueryInterface(IID_IOrvEnum, (void**)&enumeration),
                      L"COrvThumbnailFactory::CreatePlugin");

    // Asked for IOrvItem, so that an object that is not an item fails like a null one (E_POINTER).
    const IUnknownPtr unknown(piItem);
    const IOrvItemPtr item(unknown);
    const IOrvPropertiesPtr properties = item->GetProperties();
    if (properties->HasProperty(ORV_PROPERTY_ITEMTYPE, ORV_NS_METADATA) != VARIANT_FALSE) {
      const _variant_t value = properties->GetValue(ORV_PROPERTY_ITEMTYPE, ORV_NS_METADATA);
      CStringW itemType;
      if (!OrvVariantToText(value, itemType))
        ::CVekLadder::ThrowUnknownException(VEK_SOURCE_FILE, __LINE__, L"COrvThumbnailFactory::CreatePlugin");
      const auto found = m_plugins.find(OrvFoldMimeType(itemType));
      if (found != m_plugins.end())
        for (const auto& plugin : found->second)
          enumeration->Add(_variant_t(static_cast<IUnknown*>(plugin.second.GetInterfacePtr()), true));
    }
    *ppiPlugin = enumeration.Detach();
  }
  VEK_COM_CATCH(L"COrvThumbnailFactory::CreatePlugin", CLSID_OrvThumbnailFactory, IID_IOrvThumbnailFactory)
  return S_OK;
}

void COrvThumbnailFactory::OnRegistryChange(const wchar_t* /*keyPath*/) {
  VEK_TRY { LoadConfig(); }
  VEK_CATCH(L"COrvThumbnailFactory::OnRegistryChange")
}

void COrvThumbnailFactory::LoadConfig() {
  VEK_TRY {
    // The objects of the previous reading, and duplicates of this one, are released only once the
    // lock is given up: a plug-in that takes its time in Release then holds up this reading
    // alone, never a CreatePlugin waiting for the lock.
    COrvPluginTable previous;
    std::vector<IOrvThumbnailPtr> dropped;
    {
      CVekLockHolder holder(m_lock);
      previous.swap(m_plugins);
      for (const CStringW& subkeyName : CVekRegistry::GetSubKeyNames(ORV_THUMBNAIL_PLUGINS_KEY)) {
        try {
          LoadPlugin(subkeyName, dropped);
        } catch (const CVekException& e) {
          CVekLogWriter(EVekLogLevel_Warning, false)(
              L"Failed to read OrvThumbnailPlugins configuration for plugin %s\n\n%s", subkeyName.GetString(),
              e.GetFullErrorText().GetString());
        }
      }
    }
  }
  VEK_CATCH(L"COrvThumbnailFactory::LoadConfig")
}

void COrvThumbnailFactory::LoadPlugin(const CStringW& subkeyName, std::vector<IOrvThumbnailPtr>& dropped) {
  VEK_TRY {
    const CStringW value = CVekRegistry::GetStringValue(
        CVekFileUtilities::ConcatPathname(ORV_THUMBNAIL_PLUGINS_KEY, subkeyName), ORV_THUMBNAIL_PLUGINS_VALUE, nullptr);
    for (const CStringW& type : CVekStringHelper::TokenizeString(value, ORV_THUMBNAIL_PLUGINS_SEPARATOR)) {
      const CStringW folded = OrvFoldMimeType(type);
      const GUID clsid = CVekGUID::StringToGUID(subkeyName);
      IOrvThumbnailPtr plugin = CreatePluginObject(clsid);
      const auto found = m_plugins.find(folded);
      if (found == m_plugins.end()) {
        COrvPluginsBySubkey plugins;
        plugins.emplace(subkeyName, plugin);
        m_plugins.emplace(folded, std::move(plugins));
      } else if (found->second.find(subkeyName) == found->second.end()) {
        found->second.emplace(subkeyName, plugin);
      } else {
        // The same type listed twice by one plug-in: the first object stays.
        dropped.push_back(std::move(plugin));
      }
      CVekLogWriter(EVekLogLevel_Debug, false)(L"OrvThumbnail Plugin %s supports MimeType \"%s\"\n",
                                               subkeyName.GetString(), folded.GetString());
    }
  }
  VEK_CATCH(L"COrvThumbnailFactory::LoadPlugin")
}

IOrvThumbnailPtr COrvThumbnailFactory::CreatePluginObject(REFCLSID clsid) {
  VEK_TRY {
    CComPtr<IUnknown> created = m_classFactory.CreateObject(clsid, nullptr);
    IOrvThumbnailPtr plugin;
    HRESULT hr = created->QueryInterface(IID_IOrvThumbnail, (void**)&plugin);
    if (SUCCEEDED(hr) && !plugin) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
      // A class that is no plug-in never serves an item: it is left out like one that cannot be
      // made, instead of standing in the table as an empty reference.
      CVekException e = VEK_HRESULT_EXCEPTION(hr, L"COrvThumbnailFactory::CreatePluginObject");
      e.SetValue(L"ClassID", CVekGUID::GUIDToString(clsid, true));
      throw e;
    }
    return plugin;
  }
  VEK_CATCH(L"COrvThumbnailFactory::CreatePluginObject")
}
