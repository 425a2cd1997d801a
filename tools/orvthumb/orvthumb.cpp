// orvthumb: the command-line client that plays the platform for a person.
//
//   orvthumb generate [--store DIR] [--out DIR] [--sync] [--timeout S] [--verbose] PATH...
//   orvthumb list [--store DIR] [--verbose]
//
// It registers the platform's modules and the component when the registry folder lacks them,
// runs as an interactive client (the service queues background work only for one), and talks to
// the component through COM only.
#include "orvthumb.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "OrvCom.h"
#include "OrvWin.h"
#include "console.h"
#include "platform.h"

namespace {

using namespace orvthumb;

const char kUsageText[] =
    "usage:\n"
    "  orvthumb generate [--store DIR] [--out DIR] [--sync] [--timeout S] [--verbose] PATH...\n"
    "      makes the thumbnails of the files named, and of every file in the folders named: adds one\n"
    "      item per file to the item store DIR (default ./orv-store), asks the thumbnail service for\n"
    "      their thumbnails, waits for those made in the background and writes each one as a JPEG\n"
    "      file into --out (default ./thumbnails)\n"
    "      --sync       make the missing thumbnails at once, on this thread, and store them\n"
    "      --timeout S  give up after S seconds without a new thumbnail (default 60)\n"
    "  orvthumb list [--store DIR] [--verbose]\n"
    "      shows what the thumbnail store beside the item store holds\n"
    "  --verbose names every step and prints the system's error document of each failure\n"
    "exit codes: 0 done, 1 some files got no thumbnails, 2 usage, 3 nothing could be done\n";

int Usage(const std::string& why) {
  if (!why.empty()) Err("orvthumb: " + why + "\n");
  Err(kUsageText);
  return kExitUsage;
}

// Parses the arguments after the command; false (with the reason) on a bad one.
bool ParseOptions(int argc, char** argv, bool generate, Options& options, std::string& why) {
  bool onlyPaths = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        out = arg.substr(eq + 1);
        return !out.empty();
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return !out.empty();
    };
    auto is = [&](const char* name) { return arg == name || arg.rfind(std::string(name) + "=", 0) == 0; };
    if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!generate) {
        why = "list takes no paths";
        return false;
      }
      options.paths.push_back(arg);
    } else if (arg == "--") {
      onlyPaths = true;
    } else if (is("--store")) {
      if (!value(options.store)) {
        why = "--store needs a folder";
        return false;
      }
    } else if (generate && is("--out")) {
      if (!value(options.out)) {
        why = "--out needs a folder";
        return false;
      }
    } else if (generate && arg == "--sync") {
      options.sync = true;
    } else if (generate && is("--timeout")) {
      std::string text;
      char* end = nullptr;
      if (value(text)) options.timeout = std::strtod(text.c_str(), &end);
      if (text.empty() || !end || *end != '\0' || !(options.timeout > 0.0) || options.timeout > 86400.0) {
        why = "--timeout needs a number of seconds above 0";
        return false;
      }
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else {
      why = "unknown option " + arg;
      return false;
    }
  }
  if (generate && options.paths.empty()) {
    why = "generate needs at least one file or folder";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The service queues background work only in an interactive client's process, and this is one.
  setenv("ORV_TOKEN_INTERACTIVE", "1", 1);
  // The workers decode one picture after another into buffers of a few megabytes: kept by the
  // allocator for the next picture rather than given back and faulted in afresh each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    Out(kUsageText);
    return kExitDone;
  }
  const bool generate = command == "generate";
  if (!generate && command != "list") return Usage("unknown command " + command);
  Options options;
  std::string why;
  if (!ParseOptions(argc, argv, generate, options, why)) return Usage(why);

  const std::string modules = FindModuleFolder();
  if (modules.empty()) {
    Err("orvthumb: the platform's modules are not beside this program (../lib); build the project, or install it\n");
    return kExitFatal;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    Err("orvthumb: COM cannot be initialised\n");
    return kExitFatal;
  }
  int code = kExitFatal;
  std::string error, log;
  if (!EnsureRegistered(modules, error, options.verbose ? &log : nullptr)) {
    Err("orvthumb: " + error + "\n");
  } else {
    Err(log);
    code = generate ? Generate(options) : List(options);
  }
  CoUninitialize();
  return code;
}
