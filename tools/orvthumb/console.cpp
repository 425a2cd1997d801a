/*
 * Writes UTF-8 text to stdout and stderr, flushing each time so that the two streams keep their
 * order on a terminal. The progress bar redraws one stderr line through Err, and m_drawn remembers
 * whether there is a line to erase.
 */
#include "console.h"

#include <unistd.h>

#include <cstdio>

#include "OrvUnicode.h"

namespace orvthumb {

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void Out(const std::wstring& text) {
  Out(orv::WideToUtf8(text));
}

void Err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
void Err(const std::wstring& text) {
  Err(orv::WideToUtf8(text));
}

ProgressBar::ProgressBar() : m_terminal(isatty(STDERR_FILENO) == 1) {}

void ProgressBar::Show(size_t done, size_t total, const std::string& note) {
  if (!m_terminal) return;
  constexpr size_t kWidth = 30;
  // 7 of 20 fills 7 * 30 / 20 = 10 cells. A total of 0 shows a full bar, and done beyond total is
  // capped so that kWidth - filled cannot wrap.
  const size_t filled = total ? (done >= total ? kWidth : done * kWidth / total) : kWidth;
  std::string line = "\r\033[K[";
  line.append(filled, '#');
  line.append(kWidth - filled, '.');
  line += "] " + std::to_string(done) + "/" + std::to_string(total);
  if (!note.empty()) line += "  " + note;
  Err(line);
  m_drawn = true;
}

void ProgressBar::Clear() {
  // Erases nothing unless a bar is showing, so repeated calls and the destructor's are harmless.
  if (!m_drawn) return;
  Err("\r\033[K");
  m_drawn = false;
}

std::string Seconds(double seconds) {
  char text[64];
  if (seconds < 10)
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  else if (seconds < 120)
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  else
    std::snprintf(text, sizeof text, "%d min %d s", (int)(seconds / 60), (int)seconds % 60);
  return text;
}

std::string Bytes(unsigned long long bytes) {
  char text[64];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%llu B", bytes);
  else if (bytes < 1024ull * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

}  // namespace orvthumb
