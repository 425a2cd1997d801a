// Shared aids of the test executables: a per-test isolated platform, child processes, waiting.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace orvtest {

// Every test that touches the platform derives from this fixture: it points the registry, data,
// config, temporary and event-log folders at one fresh folder, sets ORV_TOKEN_INTERACTIVE=1 and
// drops the platform's caches before and after the test.
class IsolatedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The per-test folder (Linux form, no trailing slash).
  const std::string& Dir() const { return dir_; }
  // A path inside the per-test folder, Linux form.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The same in Windows form (C:\...), as the component would pass it.
  std::wstring WinPath(const std::string& name) const;

 private:
  std::string dir_;
};

// Linux path -> Windows form: "/a/b" -> "C:\a\b".
std::wstring ToWin(const std::string& linuxPath);

// Child processes: a role is a named function run in a fresh copy of the test executable
// (posix_spawn of /proc/self/exe with ORV_TEST_CHILD_ROLE set), never a fork of a threaded
// parent. The child inherits the parent's environment, so it sees the same isolated folders.
using ChildRole = std::function<int(const std::vector<std::string>& args)>;
bool RegisterChildRole(const std::string& name, ChildRole role);
#define ORV_CHILD_ROLE(name)                                                                 \
  static int OrvChildRole_##name(const std::vector<std::string>& args);                      \
  [[maybe_unused]] static const bool orv_child_role_registered_##name =                      \
      ::orvtest::RegisterChildRole(#name, OrvChildRole_##name);                              \
  static int OrvChildRole_##name([[maybe_unused]] const std::vector<std::string>& args)

// Starts a child running `role` with `args`; returns its pid (or -1).
pid_t SpawnChild(const std::string& role, const std::vector<std::string>& args = {});
// Waits for the child and returns its exit code, or 128 + signal when it was killed; -1 on error.
int WaitChild(pid_t pid);
// Runs a child to completion and returns its exit code.
int RunChild(const std::string& role, const std::vector<std::string>& args = {});

// Polls `condition` until it holds or `timeoutMs` passes; for state that has no event to wait on.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Called by the test main; returns true (and the exit code) when this process is a child.
bool RunChildRoleIfAsked(int argc, char** argv, int& exitCode);

}  // namespace orvtest
