/*
 * Gives each test a directory of its own and runs named functions in separate processes. SetUp
 * publishes the directory through environment variables, which a spawned child inherits, so both
 * processes work on the same folders. SpawnChild starts this same executable with the role's name
 * in its environment; the child's main finds the function in the role map before GoogleTest
 * starts. WaitChild reduces the way the child ended to one int.
 */
#include "OrvTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test/OrvWinTest.h"

extern char** environ;

namespace orvtest {
namespace {

// A function-local static, because ORV_CHILD_ROLE registers from static initializers of other
// translation units and the map must exist whichever of them runs first.
std::map<std::string, ChildRole>& Roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

std::string MakeTestDir() {
  const char* base = std::getenv("ORV_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  for (char& c : name)
    if (c == '/' || c == ' ') c = '_';
  // The pid separates executables running side by side and the counter separates tests within one
  // process, as in "/tmp/orvtest-4711-0-CpTest.AdviseErrors".
  std::string dir = root + "/orvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

std::wstring ToWin(const std::string& linuxPath) {
  std::wstring out = L"C:";
  for (unsigned char c : linuxPath) out.push_back(c == '/' ? L'\\' : (wchar_t)c);  // test paths are ASCII
  return out;
}

void IsolatedTest::SetUp() {
  dir_ = MakeTestDir();
  std::filesystem::create_directories(dir_ + "/tmp");
  setenv("ORV_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  setenv("ORV_EVENTLOG_FILE", (dir_ + "/eventlog.log").c_str(), 1);
  setenv("ORV_DEFAULT_DATASTORE", (dir_ + "/datastore").c_str(), 1);
  setenv("ORV_TOKEN_INTERACTIVE", "1", 1);
  unsetenv("ORV_REGISTRY_DENY_WRITE");
  OrvTestResetPlatformState();
}

void IsolatedTest::TearDown() {
  OrvTestResetPlatformState();
  if (!HasFailure() && !std::getenv("ORV_TEST_KEEP")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::wstring IsolatedTest::WinPath(const std::string& name) const { return ToWin(Path(name)); }

bool RegisterChildRole(const std::string& name, ChildRole role) {
  Roles()[name] = std::move(role);
  return true;
}

pid_t SpawnChild(const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::string> envStore;
  // An inherited role is dropped, so a child that spawns a further child passes on one role entry
  // instead of two.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ORV_TEST_CHILD_ROLE=", 20) != 0) envStore.emplace_back(*e);
  envStore.push_back("ORV_TEST_CHILD_ROLE=" + role);
  std::vector<char*> envp;
  // Pointers are taken only after envStore is complete, since a growing vector would move the
  // strings.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{"/proc/self/exe"};
  for (const auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL (9) gives 137, for example.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunChild(const std::string& role, const std::vector<std::string>& args) {
  const pid_t pid = SpawnChild(role, args);
  return pid < 0 ? -1 : WaitChild(pid);
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    // The deadline is checked after the condition, so even a timeout of 0 evaluates it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool RunChildRoleIfAsked(int argc, char** argv, int& exitCode) {
  const char* role = std::getenv("ORV_TEST_CHILD_ROLE");
  if (!role || !*role) return false;
  auto it = Roles().find(role);
  if (it == Roles().end()) {
    // An unregistered name still counts as handled, so the child exits with 99 instead of running
    // the whole test suite.
    exitCode = 99;
    return true;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  exitCode = it->second(args);
  return true;
}

}  // namespace orvtest
