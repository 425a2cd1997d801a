// orveventlog: prints the records of the platform's event log readably, or empties it.
//
//   orveventlog list [--source S] [--file F]
//   orveventlog clear [--file F]
//
// The file is $ORV_EVENTLOG_FILE, else <data folder>/eventlog.log, unless --file names another.
// Exit codes: 0 done, 1 the file could not be read or cleared, 2 a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinEventLog.h"

namespace {

const char kUsage[] =
    "usage: orveventlog list [--source S] [--file F]\n"
    "       orveventlog clear [--file F]\n";

// Writes by length, so a zero byte inside a string doesn't cut the output short.
void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Folds only the letters A to Z, whatever the locale; other characters must match exactly.
wchar_t FoldAZ(wchar_t c) { return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c; }

bool SameSource(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAZ(a[i]) != FoldAZ(b[i])) return false;
  return true;
}

// One heading line, then each string indented on its own line, the data in hex if there is any,
// and a blank line to end the record.
void Print(const orv::eventlog::Record& r) {
  static const char* hex = "0123456789abcdef";
  Out(orv::WideToUtf8(r.time) + "  " + orv::WideToUtf8(r.source) + "  " + orv::eventlog::TypeName(r.type) +
      "  id " + std::to_string(r.id) + "  category " + std::to_string(r.category) + "  pid " +
      std::to_string(r.pid) + "  tid " + std::to_string(r.tid) + "  sid " +
      (r.sid.empty() ? std::string("-") : orv::WideToUtf8(r.sid)) + "\n");
  for (const std::wstring& s : r.strings) Out("    " + orv::WideToUtf8(s) + "\n");
  if (!r.data.empty()) {
    std::string line = "    data:";
    for (size_t i = 0; i < r.data.size(); ++i) {
      // Starts a new row before bytes 32, 64 and so on, but not before the first. The nine spaces
      // match the width of the label, so the columns line up.
      if (i % 32 == 0 && i > 0) line += "\n         ";
      line += ' ';
      line.push_back(hex[r.data[i] >> 4]);
      line.push_back(hex[r.data[i] & 15]);
    }
    Out(line + "\n");
  }
  Out("\n");
}

// A null source prints every record.
int List(const std::string& file, bool fileGiven, const std::wstring* source) {
  size_t skipped = 0;
  bool exists = false;
  const std::vector<orv::eventlog::Record> records = orv::eventlog::ReadFile(file, &skipped, &exists);
  if (!exists) {
    // errno must still be the one left by ReadFile, so no other call may come in between. A
    // missing default file is an empty log, but a missing file the user named is an error.
    if (errno != ENOENT || fileGiven) {
      std::fprintf(stderr, "orveventlog: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    return 0;  // no record written yet
  }
  for (const orv::eventlog::Record& r : records)
    if (!source || SameSource(r.source, *source)) Print(r);
  // Flushed first so that the note on stderr follows the records when both go to one terminal.
  // Skipped lines don't change the exit code.
  std::fflush(stdout);
  if (skipped) std::fprintf(stderr, "orveventlog: %zu malformed line(s) skipped\n", skipped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string file;
  bool fileGiven = false;
  bool hasSource = false;
  std::wstring source;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option without a value fails this test and ends up as an unexpected argument. So does
    // --source with clear, which empties the whole file and can't be limited to one source.
    if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
      fileGiven = true;
    } else if (arg == "--source" && i + 1 < argc && command == "list") {
      source = orv::Utf8ToWide(argv[++i]);
      hasSource = true;
    } else {
      std::fprintf(stderr, "orveventlog: unexpected argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Asked for only when no name was given, so --file takes precedence over the settings.
  if (file.empty()) file = orv::settings::EventLogFile();

  if (command == "list") return List(file, fileGiven, hasSource ? &source : nullptr);
  if (command == "clear") {
    if (!orv::eventlog::ClearFile(file)) {
      std::fprintf(stderr, "orveventlog: cannot clear %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }
  // Reached only after the options have been read, so a bad option is reported before an unknown
  // command.
  std::fprintf(stderr, "orveventlog: unknown command '%s'\n%s", command.c_str(), kUsage);
  return 2;
}
