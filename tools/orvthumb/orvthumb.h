// orvthumb's commands and their options.
#pragma once

#include <string>
#include <vector>

namespace orvthumb {

// Exit codes.
enum ExitCode : int {
  kExitDone = 0,        // every file got its thumbnails
  kExitSomeFailed = 1,  // some files got none (each is named, with its reason)
  kExitUsage = 2,       // bad arguments
  kExitFatal = 3,       // nothing could be done: the platform, the store or the output folder failed
};

struct Options {
  std::string store = "orv-store";  // the item store's folder; its thumbnail store is "Thumbnail" inside
  std::string out = "thumbnails";   // where generate writes the JPEG files
  bool sync = false;                // generate: make missing thumbnails on this thread, not in the background
  bool verbose = false;             // name every step, and print error documents
  double timeout = 60.0;            // generate: seconds without a thumbnail event before giving up
  std::vector<std::string> paths;   // generate: files and folders
};

// Both run on a thread that has joined the multithreaded apartment, with the modules registered.
int Generate(const Options& options);
int List(const Options& options);

}  // namespace orvthumb
