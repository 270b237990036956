// Runtime shader translation through fake tools (shell scripts that record what they were given and can hang, fail
// or write nothing): tool discovery, the two tool runs, the disk cache and the service's jobs.
#include "native_renderer/shaders/shader_translator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "log_lines.h"
#include "shader_test_support.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;
using Bytes = std::vector<uint8_t>;

using shader_test::kFakeCompiler;
const Bytes& kSpirv = shader_test::kFakeSpirv;

// Plays the translator: $1 is the header, $2 the output folder and $3 the container, so "x.ps.bin"
// yields "x.ps.hlsl" in $2. It records its arguments, working folder, stdin and open descriptors
// beside itself before it looks at the mode, so these records exist for failing runs too. In
// "hang" it starts a child of its own and notes that child's process id, which lets a test check
// that a time-out ends the grandchild as well.
constexpr char kFakeTranslator[] = R"(#!/bin/sh
here=$(dirname "$0")
mode=$(cat "$here/mode" 2>/dev/null)
for a in "$@"; do printf '%s\n' "$a"; done > "$here/translator.args"
pwd -P > "$here/translator.cwd"
readlink /proc/self/fd/0 > "$here/translator.stdin"
ls /proc/self/fd > "$here/translator.fds"
case "$mode" in
  hang) sleep 1000 & echo $! > "$here/grandchild"; wait; exit 0 ;;
  silent) echo "nothing to do"; exit 0 ;;
  fail) echo "line one"; echo "error: bad container" >&2; exit 3 ;;
esac
stem=$(basename "$3" .bin)
printf 'float4 main() : SV_Target { return 0; }\n' > "$2/$stem.hlsl"
echo "OK $3"
)";

void WriteText(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                               fs::perms::owner_write) {
  // The stream is a temporary, closed at the end of this statement. The file is therefore complete
  // before its permissions change, and a script is no longer open for writing when it is started,
  // which Linux would refuse.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}
std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream s;
  s << file.rdbuf();
  return s.str();
}
// The fake tools write one argument per line, so an argument with blanks inside stays one entry
// and a wrongly split one shows up as several.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}
// Others get no rights at all: discovery refuses a tool that is writable by others, so this mode
// passes that check.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// A tool folder with the two fake tools and a header, and a cache root, both under names with a blank, a double
// quote and a dollar sign.
struct FakeTools {
  explicit FakeTools(const std::string& name) {
    root = test_support::TempFolder("shader_translator_tests", name);
    tools = root / "tool folder \"q\" $HOME";
    cache = root / "cache $x \"y\"";
    fs::create_directories(tools);
    // Set explicitly so that the umask of the test run cannot leave the folder writable by others,
    // which discovery would refuse.
    fs::permissions(tools, fs::perms::owner_all);
    WriteText(tools / kCorpusTranslator, kFakeTranslator, kExecutable);
    WriteText(tools / kShaderCompiler, kFakeCompiler, kExecutable);
    WriteText(tools / kShaderHeader, "// header\n");
  }
  // One worker by default, so jobs run one after another. The folder named by tools_dir is the one
  // searched; root / "bin" is never created here.
  RuntimeShaderServiceOptions Options(int threads = 1) const {
    RuntimeShaderServiceOptions options;
    options.threads = threads;
    options.tools.tools_dir = tools.string();
    options.tools.cache_dir = cache.string();
    options.tools.executable_folder = root / "bin";
    return options;
  }
  // The script reads this file each time it starts, so the mode has to be set before the request
  // whose run it should affect.
  void Mode(const std::string& mode) const { WriteText(tools / "mode", mode); }

  fs::path root, tools, cache;
};

const Bytes kContainer = {0x10, 0x2A, 0x11, 0x00, 0, 0, 0, 16, 0, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8};
// The leading zero byte checks the padding of file names: the key must appear as 16 digits,
// "00A1B2C3D4E5F607", not 14.
constexpr uint64_t kKey = 0x00A1B2C3D4E5F607ull;

// One options object is changed step by step and the folders fill up along the way, so the order
// of the checks matters: each relies on the files and settings left by those before it.
TEST(ShaderToolDiscoveryTest, ToolsComeOnlyFromTrustedAbsoluteFolders) {
  const fs::path root = test_support::TempFolder("shader_translator_tests", "discovery");
  // Adds files to a folder without removing those already there, and resets the folder to
  // owner-only access. A test that wants looser permissions must set them after this call.
  auto make_tools = [](const fs::path& folder, std::vector<const char*> names) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    for (const char* n : names) WriteText(folder / n, "#!/bin/sh\n", kExecutable);
  };
  const std::vector<const char*> all = {kCorpusTranslator, kShaderCompiler, kShaderHeader};
  // The program four levels below a folder whose .tools hold a complete set: nothing there is used.
  const fs::path exe = root / "a" / "b" / "c" / "d" / "bin";
  fs::create_directories(exe);
  make_tools(root / "a" / ".tools" / "dovidoraruv" / "build", all);
  make_tools(root / "a" / ".tools" / "dxc" / "bin" / "x64", all);
  RuntimeShaderToolOptions options;
  options.executable_folder = exe;
  options.cache_dir = (root / "cache").string();
  RuntimeShaderTools tools = DiscoverRuntimeShaderTools(false, options);
  EXPECT_FALSE(tools.ok);
  // With no tools_dir set, the search looks in shader_tools beside the program. The reason names
  // that folder and then the missing files, separated by blanks.
  EXPECT_EQ(tools.reason, "missing in " + (exe / "shader_tools").string() +
                              ": kx_dovidoraruv glslangValidator shader_common.h");

  // Next to the program: found.
  make_tools(exe / "shader_tools", all);
  tools = DiscoverRuntimeShaderTools(false, options);
  EXPECT_TRUE(tools.ok) << tools.reason;
  EXPECT_EQ(tools.translator, exe / "shader_tools" / kCorpusTranslator);

  // Within one folder the preferred translator wins.
  make_tools(exe / "shader_tools", {kPreferredTranslator});
  // The corpus translator from the previous step is still in the folder, so this is a choice
  // between two usable tools and not just a search for one.
  EXPECT_EQ(DiscoverRuntimeShaderTools(false, options).translator, exe / "shader_tools" / kPreferredTranslator);

  struct Case {
    std::string name, tools_dir, reason;
  };
  const fs::path open_folder = root / "open";
  make_tools(open_folder, all);
  // Has to follow make_tools, which would set the folder back to owner-only. The folder holds a
  // complete set, so its permissions are the only reason to refuse it.
  fs::permissions(open_folder, fs::perms::all);
  const fs::path partial = root / "partial";
  make_tools(partial, {kCorpusTranslator});
  const std::vector<Case> cases = {
      {"relative setting", "shader_tools", "shader tools folder is not an absolute path: shader_tools"},
      {"world-writable folder", open_folder.string(),
       "shader tools folder is writable by others: " + open_folder.string()},
      {"the system's temporary folder", "/tmp", "shader tools folder is writable by others: /tmp"},
      {"compiler and header missing", partial.string(),
       "missing in " + partial.string() + ": glslangValidator shader_common.h"},
  };
  // A complete set still lies next to the program during these cases. A failure therefore also
  // shows that a bad tools_dir is reported and not replaced by that folder.
  for (const Case& c : cases) {
    options.tools_dir = c.tools_dir;
    tools = DiscoverRuntimeShaderTools(false, options);
    EXPECT_FALSE(tools.ok) << c.name;
    EXPECT_EQ(tools.reason, c.reason) << c.name;
  }
  // A world-writable tool file in a sound folder is not run either.
  options.tools_dir = partial.string();
  make_tools(partial, {kShaderCompiler, kShaderHeader});
  // Shows that the completed folder is accepted, so the refusal after the next line can only come
  // from the changed file mode.
  EXPECT_TRUE(DiscoverRuntimeShaderTools(false, options).ok);
  fs::permissions(partial / kShaderCompiler, fs::perms::all);
  EXPECT_FALSE(DiscoverRuntimeShaderTools(false, options).ok);
  // A relative cache folder is refused rather than taken from the working folder.
  fs::permissions(partial / kShaderCompiler, kExecutable);
  // The compiler's mode was restored just before, leaving the cache path as the only thing wrong.
  options.cache_dir = "shader_cache";
  tools = DiscoverRuntimeShaderTools(false, options);
  EXPECT_FALSE(tools.ok);
  EXPECT_EQ(tools.reason, "cache folder is not an absolute path: shader_cache");
}

// Pins down how the cache folder is named. The first argument of discovery selects the fingerprint
// folder itself (true) or its "raster" subfolder (false), so both share one fingerprint. The test
// then rebuilds that fingerprint with an independent tool: three file hashes, two hashes of empty
// input and one constant.
TEST(ShaderToolDiscoveryTest, ChangedToolChangesTheCacheFolder) {
  FakeTools fake("fingerprint");
  RuntimeShaderToolOptions options = fake.Options().tools;
  const fs::path raster = DiscoverRuntimeShaderTools(false, options).cache_folder;
  const fs::path dxr = DiscoverRuntimeShaderTools(true, options).cache_folder;
  EXPECT_EQ(raster, dxr / "raster");
  EXPECT_EQ(dxr.parent_path(), fake.cache);

  // The folder name is XXH3-64 of the six little-endian words, computed here by xxhsum over the same bytes.
  std::string reason;
  const uint64_t fingerprint = ShaderToolFingerprint(fake.tools / kShaderHeader, fake.tools / kCorpusTranslator,
                                                     fake.tools / kShaderCompiler, reason);
  EXPECT_EQ(dxr.filename().string(), fmt::format("v2-{:016x}", fingerprint));
  Bytes words;
  for (const fs::path& file : {fake.tools / kShaderHeader, fake.tools / kCorpusTranslator, fake.tools / kShaderCompiler,
                               fs::path(), fs::path()}) {
    // An empty path stands for a word whose input is empty; xxhsum needs a real file, so an empty
    // one is written for it.
    const fs::path digest_of = file.empty() ? fake.root / "empty" : file;
    if (file.empty()) WriteText(digest_of, "");
    const test_support::ChildResult r = test_support::RunChild({"/usr/bin/xxhsum", "-H3", digest_of.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // xxhsum prints "XXH3 (<file>) = <16 hex digits>".
    const uint64_t h = std::stoull(r.out.substr(r.out.rfind("= ") + 2, 16), nullptr, 16);
    // Low byte first, whatever the host's byte order: 0x0123456789ABCDEF is stored as EF CD AB 89
    // 67 45 23 01.
    for (int b = 0; b < 8; ++b) words.push_back(uint8_t(h >> (8 * b)));
  }
  for (int b = 0; b < 8; ++b) words.push_back(uint8_t(0x6572BC5D2D249AE4ull >> (8 * b)));
  // Six words of 8 bytes make the 48. The temporary stream closes here, so xxhsum sees the whole
  // file.
  std::ofstream(fake.root / "words", std::ios::binary).write(reinterpret_cast<const char*>(words.data()), 48);
  const test_support::ChildResult r = test_support::RunChild({"/usr/bin/xxhsum", "-H3", (fake.root / "words").string()});
  EXPECT_EQ(r.out.substr(r.out.rfind("= ") + 2, 16), fmt::format("{:016x}", fingerprint));

  // One changed byte of the compiler: a new folder.
  WriteText(fake.tools / kShaderCompiler, std::string(kFakeCompiler) + "\n", kExecutable);
  // Header and translator are untouched, so the difference comes from the compiler alone. A
  // replaced tool thus never gets shaders cached by its predecessor.
  EXPECT_NE(DiscoverRuntimeShaderTools(true, options).cache_folder, dxr);
}

TEST(ShaderTranslationTest, ToolsSeeTheirArgumentsVerbatimAndTheSecondRunIsADiskHit) {
  FakeTools fake("verbatim");
  // A descriptor this process leaves inheritable must not reach the tools.
  const int leaked = open("/dev/null", O_RDONLY);
  // Below 3 it would have taken the place of a standard stream, and the descriptor check further
  // down would prove nothing.
  ASSERT_GE(leaked, 3);
  const auto started = RuntimeShaders::Counters()[kTranslationsStarted];
  fs::path cache_folder;
  {
    RuntimeShaderService service(false, fake.Options());
    ASSERT_TRUE(service.Available()) << service.tools().reason;
    cache_folder = service.tools().cache_folder;
    service.Request(kKey, false, kContainer.data(), kContainer.size());
    Bytes dxil;
    EXPECT_EQ(service.WaitForDxil(kKey, false, dxil, 30000), 2);
    EXPECT_EQ(dxil, kSpirv);
  }
  close(leaked);
  const fs::path tmp = cache_folder / "tmp";
  const std::string n = "00A1B2C3D4E5F607.ps";
  // The paths contain a blank, double quotes and "$HOME". Exact equality shows that no shell has
  // split or expanded them on the way.
  EXPECT_EQ(Lines(fake.tools / "translator.args"),
            (std::vector<std::string>{(fake.tools / kShaderHeader).string(), tmp.string(), (tmp / (n + ".bin")).string()}));
  EXPECT_EQ(ReadText(fake.tools / "translator.cwd"), fake.tools.string() + "\n");
  EXPECT_EQ(ReadText(fake.tools / "translator.stdin"), "/dev/null\n");
  // 0 to 2 are the standard streams and 3 is the directory that ls itself has open. An inherited
  // descriptor would add another line.
  EXPECT_EQ(ReadText(fake.tools / "translator.fds"), "0\n1\n2\n3\n");
  // The compiler reads the ".std.hlsl" file, not the ".hlsl" the translator wrote, so the service
  // has a step between the two runs. The output keeps the ".dxil" ending although its content is
  // SPIR-V.
  EXPECT_EQ(Lines(fake.tools / "compiler.args"),
            (std::vector<std::string>{"-V", "-D", "-S", "frag", "-e", "main", "--target-env", "vulkan1.1", "-D__spirv__",
                                      "-o", (tmp / (n + ".dxil")).string(), (tmp / (n + ".std.hlsl")).string()}));
  EXPECT_EQ(ReadText(tmp / (n + ".translate.log")), "OK " + (tmp / (n + ".bin")).string() + "\n");
  // The temporaries are gone, the logs and the cached shader stay.
  for (const char* gone : {".bin", ".hlsl", ".std.hlsl", ".dxil"}) EXPECT_FALSE(fs::exists(tmp / (n + gone))) << gone;
  EXPECT_TRUE(fs::exists(cache_folder / (n + ".dxil")));
  EXPECT_EQ(RuntimeShaders::Counters()[kTranslationsStarted], started + 1);

  // The next run: served from disk, no tool started.
  fs::remove(fake.tools / "translator.args");
  RuntimeShaderService next(false, fake.Options());
  next.Request(kKey, false, kContainer.data(), kContainer.size());
  Bytes dxil;
  // The new service has no results in memory and a 0 ms wait gives the tools no time, so 2 means
  // the file on disk was used.
  EXPECT_EQ(next.WaitForDxil(kKey, false, dxil, 0), 2);
  EXPECT_EQ(dxil, kSpirv);
  EXPECT_TRUE(next.LoadCached(kKey, false, dxil));
  EXPECT_FALSE(fs::exists(fake.tools / "translator.args"));
  EXPECT_EQ(RuntimeShaders::Counters()[kTranslationsStarted], started + 1);
}

// Whether a process has ended (gone, or a zombie waiting for its reaper).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No stat file to read means the process has been reaped already.
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself contain blanks or ")", so the search
  // starts from the last one. The state letter is two characters on: in "123 (sleep) Z" the
  // parenthesis is at 10 and the Z at 12.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Runs one request per case and checks the outcome in three places: the result code, the log line
// and the marker file in the cache. A tool that ran to its end and gave no result leaves a marker;
// a time-out, a tool that did not start or a cut module leaves none, since another run may do
// better.
TEST(ShaderTranslationTest, FailuresAreReportedAndOnlyToolVerdictsAreKept) {
  struct Case {
    std::string name, mode;
    bool executable;
    std::string error;  // the logged text after "runtime shaders: <name> failed: "
    // Whether a marker file must exist afterwards, which makes later runs report the failure
    // without trying again.
    bool marker;
    std::string compiler_mode;
  };
  // The text combines the step, a summary of the tool's output and the exit code in hex. For
  // "fail", which prints "line one" to stdout and the error to stderr, the error line is the one
  // chosen. The compile step is logged as "dxc".
  const std::vector<Case> cases = {
      {"hanging tool", "hang", true, "translate:  (exit 0xdead)", false, ""},
      {"tool that cannot start", "", false, "", false, ""},
      {"exit 0 without output", "silent", true, "translate: nothing to do (exit 0x0)", true, ""},
      {"tool error", "fail", true, "translate: error: bad container (exit 0x3)", true, ""},
      {"compiler exit 0 without output", "", true, "dxc:  (exit 0x0)", true, "silent"},
      {"compiler output cut", "", true, "dxc produced no output", false, "cut"},
  };
  for (const Case& c : cases) {
    FakeTools fake("failure_" + c.mode + (c.executable ? "" : "plain") + c.compiler_mode);
    fake.Mode(c.mode);
    WriteText(fake.tools / "compiler_mode", c.compiler_mode);
    // Only the execute bit goes, and discovery still accepts the folder, as the availability check
    // below shows. The failure thus happens when the tool is started.
    if (!c.executable) fs::permissions(fake.tools / kCorpusTranslator, fs::perms::owner_read | fs::perms::owner_write);
    RuntimeShaderServiceOptions options = fake.Options();
    // Ends the "hang" case after 300 ms, far below the 30 seconds the test is prepared to wait for
    // the result.
    options.translator_timeout = std::chrono::milliseconds(300);
    ziv::graphics::test::LogLines log;
    RuntimeShaderService service(false, options);
    ASSERT_TRUE(service.Available()) << c.name << ": " << service.tools().reason;
    // A stale output of an interrupted earlier run does not pass for this run's.
    const fs::path tmp = service.tools().cache_folder / "tmp";
    // Both files are planted after the service exists, because its cache folder depends on the
    // tools, and before the request. The ".dxil" is a complete module: if it were not discarded,
    // the case with the silent compiler would succeed with it.
    WriteText(tmp / "00A1B2C3D4E5F607.ps.hlsl", "stale");
    WriteText(tmp / "00A1B2C3D4E5F607.ps.dxil", std::string(kSpirv.begin(), kSpirv.end()));
    service.Request(kKey, false, kContainer.data(), kContainer.size());
    Bytes dxil;
    EXPECT_EQ(service.WaitForDxil(kKey, false, dxil, 30000), 3) << c.name;
    const std::vector<std::string> failed = log.Starting("runtime shaders: 00A1B2C3D4E5F607.ps failed: ");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(failed[0], "runtime shaders: 00A1B2C3D4E5F607.ps failed: " + c.error) << c.name;
    } else {
      // The wording for a tool that did not start is left open, but it must not look like a normal
      // exit with code 0.
      EXPECT_NE(failed[0].find("(exit 0x0)"), std::string::npos) << failed[0];
    }
    const fs::path marker = service.FailureMarkerPath(kKey, false);
    EXPECT_EQ(fs::exists(marker), c.marker) << c.name;
    if (c.marker) {
      // The marker keeps the same text as the log line, without its prefix, so the cause can still
      // be read in a later run.
      EXPECT_EQ(ReadText(marker), c.error + "\n") << c.name;
    }
    if (c.mode == "hang") {
      const pid_t grandchild = std::stoi(ReadText(fake.tools / "grandchild"));
      // The kill and the reaping happen outside this process's control, so it polls for up to 100
      // x 20 ms, or 2 seconds. Left alone, the grandchild would sleep for 1000.
      for (int i = 0; i < 100 && !Ended(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(Ended(grandchild)) << "the tool's own child outlived the time-out";
    }
    // A second request in the same run does nothing; a new run retries only what left no marker.
    service.Request(kKey, false, kContainer.data(), kContainer.size());
    RuntimeShaderService next(false, options);
    next.Request(kKey, false, kContainer.data(), kContainer.size());
    // With a marker the new service answers 3 at once. Without one the request has queued a fresh
    // job, which a 0 ms wait sees as pending, 1.
    EXPECT_EQ(next.WaitForDxil(kKey, false, dxil, 0), c.marker ? 3 : 1) << c.name;
  }
}

// Puts damaged files where the finished shader belongs and checks that they count as absent. Each
// round uses a new service, since a service keeps the results of its own run, and overwrites the
// good file that the previous round's translation stored.
TEST(ShaderTranslationTest, CachedFilesAreCheckedBeforeUse) {
  FakeTools fake("cut_files");
  RuntimeShaderServiceOptions options = fake.Options();
  fs::path cached;
  {
    RuntimeShaderService probe(false, options);
    // Only a service knows the path, as it contains the tool fingerprint. The probe is gone before
    // the first damaged file is written.
    cached = probe.CachedDxilPath(kKey, false);
  }
  Bytes cut = kSpirv;
  // The module is 28 bytes: a 20-byte header and one instruction of two words. At 24 bytes the
  // instruction still claims two words but only one is there.
  cut.resize(cut.size() - 4);  // the instruction's operand is missing
  // The lengths are 0, 24 and 20. The last is a whole header with no instruction after it, so
  // checking the header alone would not be enough.
  for (const Bytes& damaged : {Bytes{}, cut, Bytes(kSpirv.begin(), kSpirv.begin() + 20)}) {
    std::ofstream(cached, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    RuntimeShaderService service(false, options);
    Bytes dxil;
    // Not served from disk, by any of the three readers...
    EXPECT_FALSE(service.LoadCached(kKey, false, dxil)) << damaged.size();
    // 0 is the result for a shader that is neither cached nor requested, so the damaged file is
    // treated as if it did not exist.
    EXPECT_EQ(service.WaitForDxil(kKey, false, dxil, 0), 0) << damaged.size();
    // ...and a request translates the shader again instead of failing it for the run.
    service.Request(kKey, false, kContainer.data(), kContainer.size());
    EXPECT_EQ(service.WaitForDxil(kKey, false, dxil, 30000), 2) << damaged.size();
    EXPECT_EQ(dxil, kSpirv);
  }
  // The counterpart to the refusals: the same check accepts the undamaged module.
  EXPECT_TRUE(IsUsableCachedShader(kSpirv.data(), kSpirv.size()));
}

TEST(ShaderTranslationTest, AQueuedShaderIsPendingNotMissing) {
  FakeTools fake("pending");
  // The single worker is held by the first job, so the second stays in the queue. The test thereby
  // covers both a running and a waiting job.
  fake.Mode("hang");
  RuntimeShaderServiceOptions options = fake.Options();
  // Long enough that the checks below finish before the time-out turns the first job's 1 into a 3.
  options.translator_timeout = std::chrono::milliseconds(2000);
  RuntimeShaderService service(false, options);
  service.Request(kKey, false, kContainer.data(), kContainer.size());
  service.Request(kKey, true, kContainer.data(), kContainer.size());  // the other stage: a job of its own
  // Read after both requests, so the comparison covers the waits alone: asking for a pending
  // shader must not count as a miss.
  const auto misses = RuntimeShaders::Counters()[kMisses];
  Bytes dxil;
  EXPECT_EQ(service.WaitForDxil(kKey, false, dxil, 0), 1);
  EXPECT_EQ(service.WaitForDxil(kKey, true, dxil, 0), 1);
  EXPECT_EQ(RuntimeShaders::Counters()[kMisses], misses);
  // Never requested and not on disk: a miss.
  EXPECT_EQ(service.WaitForDxil(kKey + 1, false, dxil, 0), 0);
  EXPECT_EQ(RuntimeShaders::Counters()[kMisses], misses + 1);
}

TEST(ShaderTranslationTest, SettingsOffOrThreadCountsClamped) {
  FakeTools fake("settings");
  RuntimeShaderServiceOptions options = fake.Options(0);
  // Zero threads are raised to one, as a service without workers would leave its jobs pending for
  // good; 9 is lowered to 8.
  EXPECT_EQ(RuntimeShaderService(false, options).worker_count(), 1u);
  options.threads = 9;
  EXPECT_EQ(RuntimeShaderService(false, options).worker_count(), 8u);
  // The tool folder is complete and was accepted above, so it is the setting that turns the
  // service off. It then has no workers, and a wait returns 0 at once.
  options.enabled = false;
  RuntimeShaderService off(false, options);
  EXPECT_FALSE(off.Available());
  EXPECT_EQ(off.worker_count(), 0u);
  Bytes dxil;
  EXPECT_EQ(off.WaitForDxil(kKey, false, dxil, 0), 0);
}

// This summary is what ends up in the failure log line and the marker file, so it has to stay on
// one line and be short.
TEST(SummarizeToolLogTest, PicksTheErrorLineElseTheLastLine) {
  const fs::path root = test_support::TempFolder("shader_translator_tests", "summary");
  struct Case {
    std::string log, summary;
  };
  // A line with "error" wins even when others follow it; otherwise the last line that is not empty
  // is used. The long case is a single line of 304 characters, which is cut to its first 200.
  const std::vector<Case> cases = {
      {"first\nsecond\n", "second"},
      {"warning: x\nfile.hlsl(3): error: y\nlater\n", "file.hlsl(3): error: y"},
      {"Assertion failed\n", "Assertion failed"},
      {"last\n\n\n", "last"},
      {"", ""},
      {std::string(300, 'e') + "rror\n", std::string(200, 'e')},
  };
  for (const Case& c : cases) {
    WriteText(root / "log", c.log);
    EXPECT_EQ(SummarizeToolLog(root / "log"), c.summary) << c.log;
  }
  // A log that cannot be opened gives an empty summary, the same as an empty log.
  EXPECT_EQ(SummarizeToolLog(root / "missing"), "");
}

}  // namespace
