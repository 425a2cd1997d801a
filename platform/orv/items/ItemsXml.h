// The XML text of items, property collections, properties and enumerations.
//
//   <enum>
//     <item guid="{...}" schematype="Thumbnail">
//       <property name="Width" namespace="http://..." vt="23">256</property>
//       <property name="Data" namespace="http://..." vt="8209">/9j/4AAQ...</property>
//       <property name="Item" namespace="http://..." vt="13"><item ...>...</item></property>
//     </item>
//   </enum>
//
// A lone item has the root <item>, a property collection <properties>. Values by type:
//  - integers (I1 UI1 I2 UI2 I4 UI4 I8 UI8 INT UINT, CY as its 64-bit count), BOOL (-1/0) and
//    ERROR (its 32 bits, signed) in decimal; R4, R8 and DATE as %.17g;
//  - BSTR escaped; CR, TAB and LF as character references (no line-end normalisation eats them).
//    A text holding characters XML 1.0 cannot carry is base64 of its UTF-8 (extended to any
//    32-bit unit) with enc="base64". An attribute text of that kind is written as
//    <name>-base64="..." in place of <name>="...";
//  - VT_ARRAY|VT_UI1 (one dimension) as base64, with lbound="n" when its lower bound is not 0;
//  - EMPTY and NULL as empty elements; an item or enumeration of this library (or any object
//    answering IOrvItem or IOrvEnum) held as VT_UNKNOWN or VT_DISPATCH nested inside, keeping the
//    VT. Any other object gets an empty body and reads back as VT_EMPTY; an enumeration's element
//    that is neither item nor enumeration is left out.
// Other types cannot be written (E_INVALIDARG). Reading is strict: unknown elements or
// attributes, stray text, a DOCTYPE or entity declaration, more than 64 nested objects or a text
// over 64 MiB are refused with the position.
#pragma once

#include <pthread.h>

#include <string>

#include "ItemsCore.h"

namespace orv::items {

struct XmlError {
  HRESULT hr = S_OK;
  std::wstring message;
};

// Each appends to `out`; false with `error` set on failure.
bool WriteItemXml(const ItemContent& item, std::wstring& out, XmlError& error);
bool WriteEnumXml(const EnumContent& enumeration, std::wstring& out, XmlError& error);
bool WritePropertiesXml(const PropertyMap& properties, std::wstring& out, XmlError& error);
bool WritePropertyXml(const Property& property, std::wstring& out, XmlError& error);

// A buffer kept by each thread, so that large texts do not fault fresh pages in on every call. A
// nested use on the same thread (an object of another library calling back) gets a buffer of its
// own. Tag tells the buffers of one type apart.
template <class S, int Tag>
class Scratch {
 public:
  Scratch() {
    if (!InUse()) {
      InUse() = true;
      buffer_ = &Shared();
      shared_ = true;
      buffer_->clear();
    }
  }
  ~Scratch() {
    if (!shared_) return;
    if (buffer_->capacity() * sizeof(typename S::value_type) > kKeep) S().swap(*buffer_);
    InUse() = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  S& get() { return *buffer_; }

 private:
  static constexpr size_t kKeep = size_t(4) << 20;  // bytes kept between calls
  // Under a pthread key rather than thread_local: glibc frees a dlopen'ed module's TLS block later,
  // from another thread and with no synchronisation a race detector can see, after the buffer's
  // destructor has run in it. Heap memory freed by the key's destructor has no such gap.
  struct PerThread {
    S buffer;
    bool inUse = false;
  };
  static PerThread& Mine() {
    static const pthread_key_t key = [] {
      pthread_key_t k;
      pthread_key_create(&k, [](void* p) { delete static_cast<PerThread*>(p); });
      return k;
    }();
    auto* mine = static_cast<PerThread*>(pthread_getspecific(key));
    if (!mine) {
      mine = new PerThread;
      pthread_setspecific(key, mine);
    }
    return *mine;
  }
  static S& Shared() { return Mine().buffer; }
  static bool& InUse() { return Mine().inUse; }
  S own_;
  S* buffer_ = &own_;
  bool shared_ = false;
};
using ScratchText = Scratch<std::wstring, 0>;

enum class XmlRoot { Item, Enum, Properties };
struct ParsedXml {
  ItemContent item;  // <item>, and the properties of <properties>
  EnumContent enumeration;
};
// Reads a text whose root is `root`. Nested objects are made with NewItem and NewEnum.
bool ReadXml(BSTR text, XmlRoot root, ParsedXml& out, XmlError& error);

// ---------------------------------------------------------------- codecs (ItemsText.cpp)
void AppendBase64(std::wstring& out, const unsigned char* data, size_t size);
// Blanks (space, TAB, CR, LF) are skipped; false for anything else that is not base64.
bool DecodeBase64(std::string_view text, std::string& out);
// Wide text as UTF-8 (a unit that is no code point becomes U+FFFD), and UTF-8 as wide text (a
// broken sequence gives U+FFFD for its first byte).
void WideToUtf8Into(std::wstring_view text, std::string& out);
std::wstring Utf8ToWideFast(std::string_view text);
// The same straight into a new BSTR; bad_alloc when there is no memory.
BSTR Utf8ToBstr(std::string_view text);
// Every unit of `text` as UTF-8, extended past U+10FFFF and over surrogates so any 32-bit unit
// survives; and back (false for a broken sequence).
std::string EncodeUnitsUtf8(std::wstring_view text);
bool DecodeUnitsUtf8(std::string_view bytes, std::wstring& out);
// A character XML 1.0 can hold.
inline bool IsXmlChar(wchar_t c) {
  const uint32_t u = (uint32_t)c;
  return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
         (u >= 0x10000 && u <= 0x10FFFF);
}

}  // namespace orv::items
