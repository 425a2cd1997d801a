// orvreg, run as the real binary beside the test executable.
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWinError.h"
#include "OrvWinHandle.h"
#include "OrvWinRegistry.h"
#include "OrvWinSync.h"

// POSIX leaves this declaration to the program. Run hands it to posix_spawn, so a variable set
// with setenv in a test reaches the tool.
extern char** environ;

namespace {

// A path fixed at build time wins. Otherwise the running test's own path is cut after its last
// slash: "/b/unit_tests" gives "/b/" and then "/b/orvreg".
std::string OrvregPath() {
#ifdef ORVREG_PATH
  return ORVREG_PATH;
#else
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "orvreg";
  std::string self(buf, (size_t)n);
  return self.substr(0, self.rfind('/') + 1) + "orvreg";
#endif
}

// code stays -1 when the tool could not be started and is 128 plus the signal number when a signal
// ended it, so neither passes for an exit code from 0 to 3.
struct Result {
  int code = -1;
  std::string out, err;
};

class RegistryToolTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_EQ(access(OrvregPath().c_str(), X_OK), 0) << "orvreg is not built at " << OrvregPath();
  }

  std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Output goes to files, not pipes, so the tool cannot block on a full pipe while this process
  // waits. The same two files serve each run, and O_TRUNC drops what the previous run left.
  Result Run(const std::vector<std::string>& args) {
    const std::string exe = OrvregPath(), out = Path("tool.out"), err = Path("tool.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv points into these strings, so the vector must be complete before the pointers are taken
    // and must outlive the spawn.
    std::vector<std::string> store{exe};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    Result r;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // Reads with the library in this process, bypassing the tool, so what the tool stored is checked
  // independently. The result is the raw data with its terminators, or a marker that tells a
  // missing key from a missing value.
  std::string Raw(HKEY root, const wchar_t* path, const wchar_t* name, DWORD* type = nullptr) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k)) return "<no key>";
    DWORD cb = 0;
    std::string b;
    if (RegQueryValueExW(k, name, nullptr, type, nullptr, &cb) == 0) {
      b.resize(cb);
      RegQueryValueExW(k, name, nullptr, type, (LPBYTE)b.data(), &cb);
    } else {
      b = "<no value>";
    }
    RegCloseKey(k);
    return b;
  }
};

std::string Units(std::wstring_view w) { return std::string((const char*)w.data(), w.size() * sizeof(wchar_t)); }

TEST_F(RegistryToolTest, SetGetListDeleteExportRoundTrip) {
  const std::string key = "HKCU\\Software\\Tool";
  // Explicit lengths keep the NULs that a plain literal would lose: "one", NUL, "two", NUL, NUL
  // makes 9. Numbers are little-endian, so 4294967296, which is 2 to the 32nd, has its 1 in the
  // fifth byte. Row order matters: list and export below expect the values in the order they were
  // set.
  const struct {
    std::vector<std::string> set;
    std::string line;  // what get prints
    DWORD type;
    std::string bytes;  // what the library reads
  } values[] = {
      {{"Name", "sz", "hello world"}, "sz\tName\thello world\n", REG_SZ, Units(std::wstring(L"hello world\0", 12))},
      {{"@", "sz", "C:\\lib\\x.so"}, "sz\t@\tC:\\lib\\x.so\n", REG_SZ, Units(std::wstring(L"C:\\lib\\x.so\0", 12))},
      {{"Path", "expand_sz", "%TEMP%\\a"}, "expand_sz\tPath\t%TEMP%\\a\n", REG_EXPAND_SZ, Units(std::wstring(L"%TEMP%\\a\0", 9))},
      {{"List", "multi_sz", "one", "two"}, "multi_sz\tList\tone\\0two\n", REG_MULTI_SZ, Units(std::wstring(L"one\0two\0\0", 9))},
      {{"Count", "dword", "0x2a"}, "dword\tCount\t42\n", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {{"Big", "qword", "4294967296"}, "qword\tBig\t4294967296\n", REG_QWORD, std::string("\0\0\0\0\x01\0\0\0", 8)},
      {{"Blob", "binary", "00ff10"}, "binary\tBlob\t00ff10\n", REG_BINARY, std::string("\x00\xff\x10", 3)},
  };
  for (const auto& v : values) {
    std::vector<std::string> args{"set", key};
    args.insert(args.end(), v.set.begin(), v.set.end());
    const Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  for (const auto& v : values) {
    const Result r = Run({"get", key, v.set[0]});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, v.line);
    // The tool writes the default value as "@", while the library knows it by an empty name.
    // Widening char by char is enough for these ASCII names.
    const std::wstring name = v.set[0] == "@" ? L"" : std::wstring(v.set[0].begin(), v.set[0].end());
    DWORD type = 0;
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, L"Software\\Tool", name.c_str(), &type), v.bytes) << v.set[0];
    EXPECT_EQ(type, v.type);
  }
  EXPECT_EQ(Run({"get", key}).out, "sz\t@\tC:\\lib\\x.so\n");

  // What the library writes, the tool shows; the long root works as well as the short one.
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Tool\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                            nullptr),
            0);
  const DWORD one = 1;
  // A raw tab in the name would look like a column separator, so the tool must print it as a
  // backslash and a "t".
  ASSERT_EQ(RegSetValueExW(sub, L"tab\there", 0, REG_DWORD, (const BYTE*)&one, 4), 0);
  RegCloseKey(sub);
  Result r = Run({"list", "HKEY_CURRENT_USER\\software\\tool"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Subkeys come before values. A multi_sz shows the NUL between its strings but not the closing
  // ones, and backslashes stay single here, whereas export doubles them.
  EXPECT_EQ(r.out,
            "key\tSub\n"
            "sz\tName\thello world\n"
            "sz\t@\tC:\\lib\\x.so\n"
            "expand_sz\tPath\t%TEMP%\\a\n"
            "multi_sz\tList\tone\\0two\n"
            "dword\tCount\t42\n"
            "qword\tBig\t4294967296\n"
            "binary\tBlob\t00ff10\n");
  r = Run({"list", "HKCU\\Software", "-r"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("[HKEY_CURRENT_USER\\Software]\n[HKEY_CURRENT_USER\\Software\\Tool]\nsz\tName\t", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("[HKEY_CURRENT_USER\\Software\\Tool\\Sub]\ndword\ttab\\there\t1\n"), std::string::npos) << r.out;
  r = Run({"export", key});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[HKEY_CURRENT_USER\\Software\\Tool]\n"
            "\"Name\"=sz:\"hello world\"\n"
            "@=sz:\"C:\\\\lib\\\\x.so\"\n"
            "\"Path\"=expand_sz:\"%TEMP%\\\\a\"\n"
            "\"List\"=multi_sz:\"one\\0two\\0\"\n"
            "\"Count\"=dword:0x0000002a\n"
            "\"Big\"=qword:0x0000000100000000\n"
            "\"Blob\"=hex(3):00ff10\n"
            "[HKEY_CURRENT_USER\\Software\\Tool\\Sub]\n"
            "\"tab\\there\"=dword:0x00000001\n");

  ASSERT_EQ(Run({"delete", key, "Name"}).code, 0);
  EXPECT_EQ(Run({"get", key, "Name"}).code, 1);
  // The marker shows that the key outlived the removal of its value; after the key itself is
  // deleted, Raw reports "<no key>".
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, L"Software\\Tool", L"Name"), "<no value>");
  ASSERT_EQ(Run({"delete", key}).code, 0);  // with its subtree
  EXPECT_EQ(Run({"list", key}).code, 1);
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, L"Software\\Tool", L"Count"), "<no key>");
}

TEST_F(RegistryToolTest, ClassesRootAndMachine) {
  ASSERT_EQ(Run({"set", "HKCR\\CLSID\\{X}\\InprocServer32", "@", "sz", "/lib/x.so"}).code, 0);
  // A write through HKCR lands under Software\Classes of the machine root. The null name reads the
  // default value, and the lookup below also finds {X} when asked for {x}.
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{X}\\InprocServer32", nullptr),
            Units(std::wstring(L"/lib/x.so\0", 10)));
  const Result r = Run({"get", "HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{x}\\InprocServer32"});
  EXPECT_EQ(r.out, "sz\t@\t/lib/x.so\n");
}

TEST_F(RegistryToolTest, ExitCodesAndMessages) {
  // Code 2 rejects the command itself, such as 4294967296, one more than a dword holds, or "abc",
  // an odd number of hex digits. Code 1 means the key does not exist.
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"list"}, 2},
      {{"list", "HKXX\\Software"}, 2},
      {{"set", "HKCU\\Software\\T", "v", "float", "1"}, 2},
      {{"set", "HKCU\\Software\\T", "v", "dword", "4294967296"}, 2},
      {{"set", "HKCU\\Software\\T", "v", "dword", "12abc"}, 2},
      {{"set", "HKCU\\Software\\T", "v", "binary", "abc"}, 2},
      {{"set", "HKCU\\Software\\T", "v", "sz"}, 2},
      {{"get", "HKCU\\Software\\Missing"}, 1},
      {{"list", "HKCU\\Software\\Missing"}, 1},
      {{"delete", "HKCU\\Software\\Missing"}, 1},
      {{"set", "HKCU\\Software\\\\Doubled", "v", "sz", "x"}, 2},
      {{"delete", "HKCU"}, 2},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
  }
  // Denied writes (the tool honours the environment) and a corrupt hive are failures of their own.
  setenv("ORV_REGISTRY_DENY_WRITE", "HKLM\\Software\\Locked", 1);
  // The denied path also covers the key x below it.
  Result r = Run({"set", "HKLM\\Software\\Locked\\x", "v", "sz", "x"});
  unsetenv("ORV_REGISTRY_DENY_WRITE");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("access denied"), std::string::npos) << r.err;
  ASSERT_EQ(Run({"set", "HKCU\\Software\\T", "v", "sz", "x"}).code, 0);
  {
    // The block closes the stream, so the damaged content is on disk before the tool runs. The set
    // above made sure there was a hive to overwrite.
    std::ofstream f(Path("registry/HKCU.hive"), std::ios::trunc);
    f << "OrvRegistryHive 1\ngeneration=1\n";
  }
  r = Run({"set", "HKCU\\Software\\T", "v", "sz", "y"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("corrupt"), std::string::npos) << r.err;
}

}  // namespace
