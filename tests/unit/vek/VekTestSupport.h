// Helpers shared by the foundation library's tests: reading an error object's entries and
// catching the CVekException a call throws.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "OrvAtl.h"
#include "VekException.h"

namespace vektest {

inline std::wstring W(const CStringW& s) { return std::wstring(s.View()); }
inline std::string N(const std::wstring& s) { return std::string(CW2A(s.c_str()).m_psz); }

// One entry of an error document: its description, source file and function, code, and named values.
struct Entry {
  std::wstring description, file, function;
  int32_t code = 0;
  std::map<std::wstring, std::wstring> values;
};

inline std::vector<Entry> Entries(const CVekException& e) {
  std::vector<Entry> out;
  for (const XmlNode* node : e.GetEntries()) {
    Entry entry;
    for (size_t i = 0; i < node->CountChildren(); ++i) {
      const XmlNode* child = node->GetChild(i);
      const std::wstring& name = child->GetName();
      if (name == L"description")
        entry.description = child->GetValue();
      else if (name == L"errorcode")
        entry.code = (int32_t)std::stol(child->GetValue());
      else if (name == L"sourcefile")
        entry.file = child->GetValue();
      else if (name == L"sourcefunction")
        entry.function = child->GetValue();
      else if (name != L"sourceline")
        entry.values[name] = child->GetValue();
    }
    out.push_back(entry);
  }
  return out;
}

// The CVekException that `f` throws; a test failure when it throws none.
template <class Fn>
CVekException CatchVek(Fn&& f) {
  try {
    f();
  } catch (const CVekException& e) {
    return e;
  }
  ADD_FAILURE() << "no CVekException was thrown";
  return CVekException();
}

}  // namespace vektest
