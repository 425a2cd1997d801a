// Output of orvthumb: results on stdout, messages and the progress bar on stderr, all UTF-8.
#pragma once

#include <string>

namespace orvthumb {

void Out(const std::string& text);
void Out(const std::wstring& text);
void Err(const std::string& text);
void Err(const std::wstring& text);

// A one-line progress bar on stderr, drawn only when stderr is a terminal.
class ProgressBar {
 public:
  ProgressBar();
  ~ProgressBar() { Clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool Visible() const { return m_terminal; }
  // Redraws the bar: `done` of `total`, then the note ("3 drafts, 12.1 s").
  void Show(size_t done, size_t total, const std::string& note);
  // Removes the bar, so that the next line starts clean.
  void Clear();

 private:
  bool m_terminal;
  bool m_drawn = false;
};

// A duration in seconds for people: "0.42 s", "12.3 s", "2 min 5 s".
std::string Seconds(double seconds);
// A byte count for people: "812 B", "9.6 KiB", "1.2 MiB".
std::string Bytes(unsigned long long bytes);

}  // namespace orvthumb
