// Rewriting a file so that a failure at any point leaves it as it was: the change is made in a
// copy beside the file, which is flushed and renamed over it. Writers of one file are serialised
// by a per-path mutex in the process and flock(LOCK_EX) on the file across processes.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "OrvWinTypes.h"

namespace orv::itemplugins {

// Edits the copy: `original` is the locked file (for reading), `copy` the copy with the same
// bytes (for reading and writing). A failure HRESULT comes with a reason.
using RewriteEdit = std::function<HRESULT(int original, int copy, std::wstring& reason)>;

// Resolves symbolic links in `linuxPath` and rewrites the target with `edit`. The target must be an
// existing regular file whose read-only attribute (owner-write bit) is clear and which the process
// may write. The copy keeps the file's mode and, where permitted, its owner and group (not its
// extended attributes; hard links to the old file keep the old content). On failure the copy is
// removed and the file is untouched; the HRESULT comes with a reason.
HRESULT RewriteFile(const std::string& linuxPath, const RewriteEdit& edit, std::wstring& reason);

// ---- test aids (exported through TestAids.cpp)
namespace testing {

enum Stage : int { kStageNone = 0, kStageCopy = 1, kStageEdit = 2, kStageFlush = 3, kStageRename = 4 };

struct Counters {
  std::atomic<LONG> waitingForMutex{0};
  std::atomic<LONG> waitingForFileLock{0};
  std::atomic<LONG> inside{0};
  std::atomic<LONG> maxInside{0};
  std::atomic<LONG> rewrites{0};  // rewrites that renamed a copy over a file
};
Counters& GetCounters();

// Makes `stage` fail with `hr` for the next `count` rewrites.
void FailStage(int stage, HRESULT hr, LONG count);
// Called inside the locks, before the copy is made, with the target's Linux path.
using Hook = void (*)(const char* linuxPath, void* context);
void SetHook(Hook hook, void* context);
void Reset();

}  // namespace testing

}  // namespace orv::itemplugins
