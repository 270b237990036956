// The pre-shader library (file checks, lookups by container, body and microcode, where the program looks for it),
// the shader registry fed by the CreateShader replacements and by draw-time registration, and the draw
// preparation that hides a benchmark frame from the title scene's marker on. The process-wide library is a file
// this program writes before anything uses it.
#include "native_renderer/shaders/shader_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "fifo_watchdog.h"
#include "log_lines.h"
#include "native_renderer/d3d12/draw_preparation.h"
#include "native_renderer/shaders/precompiled_shaders.h"
#include "shader_test_support.h"
#include "title_shaders.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;
using test_title::shaders::MakeContainer;
using Bytes = std::vector<uint8_t>;

// ---- A library writer of the test's own ----
struct LibraryEntry {
  // Written into the file as given. The loader does not tie it to the container's hash, since
  // made-up keys such as 0x1000 load, but entries have to come sorted by key and then by stage.
  uint64_t key;
  uint32_t stage;  // 0 vertex, 1 pixel
  Bytes container;
  // Three arbitrary bytes are enough for the loader, which refuses an empty DXIL but accepts
  // these. An entry that has to be served by the precompiled lookup needs real DXIL instead, as
  // kVertex gets in SetUp.
  Bytes dxil = {1, 2, 3};
  uint32_t reserved = 0;
};
// Appends the low byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01.
// The library and the pack are little-endian, while the sizes inside a shader container are
// big-endian.
void Le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Low word first, then high word, which together give the same eight bytes as one little-endian
// 64-bit store.
void Le64(Bytes& out, uint64_t v) {
  Le32(out, uint32_t(v));
  Le32(out, uint32_t(v >> 32));
}
// Puts the checksum of bytes 24.. into the header.
void Seal(Bytes& file) {
  // FNV-1a's 64-bit offset basis; each byte is xored in before the multiplication. The 24 header
  // bytes stay outside the sum, so changing the magic, version or count needs no new checksum,
  // while a change from byte 24 on does. The file must already hold at least 24 bytes, because the
  // result is stored over bytes 16 to 23.
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 24; i < file.size(); ++i) h = (h ^ file[i]) * 0x100000001B3ull;
  for (int i = 0; i < 8; ++i) file[16 + i] = uint8_t(h >> (8 * i));
}
// Lays out a 24-byte header (8 magic, 4 version, 4 count, 8 checksum) and then, for each entry, 24
// fixed bytes followed by its container and its DXIL. The count is a separate argument so that a
// test can announce a number that differs from the entries written. Entries are neither sorted nor
// checked here, which lets the same writer make refused files.
Bytes WriteLibrary(const std::vector<LibraryEntry>& entries, uint32_t count_field) {
  Bytes file = {'K', 'X', 'S', 'H', 'L', 'I', 'B', 0};
  Le32(file, 1);
  Le32(file, count_field);
  Le64(file, 0);
  for (const LibraryEntry& e : entries) {
    Le64(file, e.key);
    Le32(file, e.stage);
    Le32(file, uint32_t(e.container.size()));
    Le32(file, uint32_t(e.dxil.size()));
    Le32(file, e.reserved);
    file.insert(file.end(), e.container.begin(), e.container.end());
    file.insert(file.end(), e.dxil.begin(), e.dxil.end());
  }
  // Has to come last: the checksum covers the entries, and until now its header field held the
  // zero written as a placeholder.
  Seal(file);
  return file;
}
// The form for well-formed files, where the announced count is the real one.
Bytes WriteLibrary(const std::vector<LibraryEntry>& entries) { return WriteLibrary(entries, uint32_t(entries.size())); }
// The stream is a temporary that is closed at the end of the statement, so the bytes can be read
// through another handle, or by another process such as xxhsum, once this returns.
void WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The process library's shaders.
const Bytes kVertex = MakeContainer(true, 0x40, 0x80, 0x31);
// Header part of 0x30 bytes and data part of 0x60, 0x90 in all. Tests that overwrite the first 12
// bytes, or compare only the data part from 0x30 on, depend on this split.
const Bytes kPixel = MakeContainer(false, 0x30, 0x60, 0x42);
// Two pixel shaders of different keys with one data part: a microcode lookup of it is ambiguous.
const Bytes kSharedA = MakeContainer(false, 0x20, 0x40, 0x53);
// Overlays the data part of kSharedA, which starts at 0x20, on this container's own, which starts
// at 0x28. Both parts are 0x40 bytes long, so the copy ends exactly at the end of the 0x68-byte
// container, and the two shaders differ in their header parts alone.
Bytes SharedB() {
  Bytes b = MakeContainer(false, 0x28, 0x40, 0x64);
  std::copy(kSharedA.begin() + 0x20, kSharedA.end(), b.begin() + 0x28);
  return b;
}
// Stored in the library under kBenchmarkMarkerPixelKey, so a draw that finds this container there
// is taken for the marker, whatever the bytes themselves hash to.
const Bytes kMarker = MakeContainer(false, 0x30, 0x50, 0x7A);
// Small made-up keys that differ from the containers' own XXH3 values. A test can therefore tell
// from the key whether a shader was identified through the library (0x2000 for kPixel) or by
// hashing its bytes. They ascend because the loader refuses unsorted entries.
constexpr uint64_t kVertexKey = 0x1000, kPixelKey = 0x2000, kSharedAKey = 0x3000, kSharedBKey = 0x3001;

// Empty until the environment's SetUp has run, so it may be used inside tests but not in the
// initialisers of other globals.
fs::path g_folder;

class LibraryFile : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the X
    // characters in place with the name it chose.
    char pattern[] = "/tmp/shader_registry_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_folder = pattern;
    const fs::path path = g_folder / "aerolith_shaders.kxsl";
    // The vertex shader alone gets DXIL that the raster profile can use, so it is the one the
    // process-wide precompiled lookup can serve from here. The marker entry stands last, so its
    // key has to be above 0x3001 for the file to load.
    WriteFile(path, WriteLibrary({{kVertexKey, 0, kVertex, test_title::shaders::MinimalDxil()},
                                  {kPixelKey, 1, kPixel},
                                  {kSharedAKey, 1, kSharedA},
                                  {kSharedBKey, 1, SharedB()},
                                  {kBenchmarkMarkerPixelKey, 1, kMarker}}));
    // Both flags have to be set before the first use of the process-wide library and dump folder;
    // the tests that follow count on finding these shaders and these dumps.
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", path.string()));
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_dump_shader_dir", (g_folder / "dump").string()));
  }
  void TearDown() override { fs::remove_all(g_folder); }
};
// The variable exists to make the call run during static initialisation, before main starts the
// tests. GoogleTest owns the environment object and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryFile);

// ---- The file ----

TEST(PreShaderLibraryFile, EachDamageIsRejectedWithItsTextAndTheReservedFieldIsNotRead) {
  // Both are 0x40 bytes long, and the fixed offsets poked in the cases below rely on that size.
  const Bytes a = MakeContainer(true, 0x20, 0x20, 1), b = MakeContainer(false, 0x20, 0x20, 2);
  const std::vector<LibraryEntry> two = {{5, 0, a}, {5, 1, b}};
  // Changes a file that is already sealed. A change from byte 24 on must call Seal again to reach
  // the check it is meant for, otherwise the checksum error is reported first.
  auto with = [](std::vector<LibraryEntry> entries, auto change) {
    Bytes file = WriteLibrary(entries);
    change(file);
    return file;
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* error;  // null: accepted
  };
  // 24 header bytes, 24 fixed entry bytes, 0x40 of container and 3 of DXIL give 115. Within an
  // entry the key is at +0, the stage at +8, the container size at +12, the DXIL size at +16 and
  // the reserved word at +20.
  const size_t second = 24 + 24 + a.size() + 3;  // where the second entry starts
  // The poked offsets follow from the layout: 44 = 24 + 20 is the first entry's reserved word, 36
  // = 24 + 12 its container size, and 60 lies inside its container, which starts at 48. At second
  // + 16 the DXIL size changes from 3 to 0x40 while 3 bytes are left in the file. One key may
  // appear twice if the stages differ, vertex first.
  const Case cases[] = {
      {"two entries of one key, vertex first", WriteLibrary(two), nullptr},
      {"reserved field set, checksum renewed", with(two, [](Bytes& f) { f[44] = 0x7F, Seal(f); }), nullptr},
      {"shorter than a header", Bytes(23, 0), "bad file size"},
      {"magic", with(two, [](Bytes& f) { f[6] = 'C'; }), "not a shader library (magic)"},
      {"version", with(two, [](Bytes& f) { f[8] = 2; }), "unsupported library version"},
      {"count 0", WriteLibrary(two, 0), "bad shader count"},
      {"count 16385", WriteLibrary(two, 16385), "bad shader count"},
      {"one byte changed", with(two, [](Bytes& f) { f[60] ^= 1; }), "checksum mismatch (truncated or altered file)"},
      {"count 2, three entries", WriteLibrary({{5, 0, a}, {5, 1, b}, {6, 1, b}}, 2), "trailing data"},
      {"count 2, one entry", WriteLibrary({{5, 0, a}}, 2), "truncated entry"},
      {"container of 23 bytes", with(two, [](Bytes& f) { f[36] = 23, Seal(f); }), "entry out of bounds"},
      {"stage 2", WriteLibrary({{5, 2, a}}), "entry out of bounds"},
      {"no DXIL", WriteLibrary({{5, 0, a, {}}}), "entry out of bounds"},
      {"DXIL past the end", with(two, [&](Bytes& f) { f[second + 16] = 0x40, Seal(f); }), "truncated entry data"},
      {"stage 0, pixel container", WriteLibrary({{5, 0, b}}), "entry is not a whole container of its stage"},
      {"container sizes beyond its bytes", WriteLibrary({{5, 0, MakeContainer(true, 0x20, 0x20, 1)}}), nullptr},
      {"pixel before vertex", WriteLibrary({{5, 1, b}, {5, 0, a}}), "entries repeated or unsorted"},
      {"the same pair twice", WriteLibrary({{5, 1, b}, {5, 1, b}}), "entries repeated or unsorted"},
      {"keys descending", WriteLibrary({{6, 0, a}, {5, 0, a}}), "entries repeated or unsorted"},
  };
  for (const Case& c : cases) {
    // A fresh library for each case, so that nothing loaded by an accepted file can influence the
    // next one.
    PreShaderLibrary library;
    std::string error;
    const bool loaded = library.LoadFromBytes(c.file.data(), c.file.size(), error);
    EXPECT_EQ(loaded, c.error == nullptr) << c.name << ": " << error;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  // A header size beyond the entry's bytes makes the container not whole.
  Bytes torn = a;
  // Bytes 4 to 7 hold the big-endian header size, so this raises it from 0x20 to 0x30. Header and
  // data then claim 0x50 bytes, while the entry still holds 0x40.
  torn[7] = 0x30;
  std::string error;
  EXPECT_FALSE(PreShaderLibrary().LoadFromBytes(WriteLibrary({{5, 0, torn}}).data(),
                                                WriteLibrary({{5, 0, torn}}).size(), error));
  EXPECT_EQ(error, "entry is not a whole container of its stage");
}

TEST(PreShaderLibraryFile, ChecksumIsFnv1a64AndEntriesKeepTheirFields) {
  // With no bytes the hash is the offset basis itself, and the null pointer is not read. The value
  // for "a" is the published test vector, which pins the order of xor and multiplication.
  EXPECT_EQ(PreShaderFnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(PreShaderFnv1a64(reinterpret_cast<const uint8_t*>("a"), 1), 0xAF63DC4C8601EC8Cull);

  Bytes instanced = MakeContainer(true, 0x30, 0x20, 7);
  // The 14 bytes include the terminating zero. They end at 0x1E, well inside the 0x30-byte header
  // part, so the entry is flagged as using instance data.
  std::memcpy(instanced.data() + 0x10, "instance_data", 14);
  Bytes outside = MakeContainer(true, 0x30, 0x20, 7);
  // From 0x28, 14 bytes end at 0x36, six past the header part. The name is there in full but not
  // wholly inside the header, and the flag must stay 0.
  std::memcpy(outside.data() + 0x28, "instance_data", 14);  // crosses the end of the header part
  PreShaderLibrary library;
  std::string error;
  // Key 2 appears once for each stage, so the finds below have to select by the pair of key and
  // stage and not by the key alone.
  const Bytes file = WriteLibrary({{1, 0, instanced, {9, 9}}, {2, 0, outside}, {2, 1, kPixel}});
  ASSERT_TRUE(library.LoadFromBytes(file.data(), file.size(), error)) << error;
  ASSERT_EQ(library.entries.size(), 3u);
  EXPECT_EQ(library.entries[0].instance_data, 1);
  EXPECT_EQ(library.entries[0].dxil, (Bytes{9, 9}));
  EXPECT_EQ(library.entries[0].header_size, 0x30u);
  EXPECT_EQ(library.entries[1].instance_data, 0);
  EXPECT_EQ(library.entries[2].vertex, 0);
  EXPECT_EQ(library.Find(2, false), &library.entries[2]);
  EXPECT_EQ(library.Find(2, true), &library.entries[1]);
  EXPECT_EQ(library.Find(3, true), nullptr);
}

TEST(PreShaderLibraryFile, TheProgramLooksAtTheSettingAloneElseNextToItselfThenInTheArtifacts) {
  // The program folder lies four levels below the root that holds the artifacts folder, so the
  // loader has to climb from a/b/c/d to reach it.
  const fs::path root = g_folder / "search";
  const fs::path exe = root / "a" / "b" / "c" / "d";
  const fs::path artifacts = root / "artifacts" / "shaders" / "aerolith_shaders.kxsl";
  fs::create_directories(exe);
  const Bytes good = WriteLibrary({{7, 1, kPixel}});

  auto disabled = LoadPreShaderLibrary(false, "", exe);
  EXPECT_FALSE(disabled->loaded);
  EXPECT_EQ(disabled->status, "disabled (kx_native_preshaders=false)");

  // Neither place holds a file yet. The status names the path next to the program, which is where
  // a user is expected to look first.
  auto none = LoadPreShaderLibrary(true, "", exe);
  EXPECT_FALSE(none->loaded);
  EXPECT_EQ(none->status, "not found (" + (exe / "aerolith_shaders.kxsl").string() + ")");

  // A damaged file next to the program gives way to the artifacts folder.
  WriteFile(exe / "aerolith_shaders.kxsl", Bytes(40, 0));
  // Written only now, because the lookup just above has to fail in both places.
  WriteFile(artifacts, good);
  auto found = LoadPreShaderLibrary(true, "", exe);
  ASSERT_TRUE(found->loaded);
  EXPECT_EQ(found->status, artifacts.string());
  EXPECT_EQ(found->library.entries.size(), 1u);

  // A set path is the only candidate.
  auto set = LoadPreShaderLibrary(true, (root / "elsewhere.kxsl").string(), exe);
  EXPECT_FALSE(set->loaded);
  EXPECT_EQ(set->status, "not found (" + (root / "elsewhere.kxsl").string() + ")");

  // A FIFO at the set path is no library and is not waited on for a writer.
  const fs::path fifo = root / "fifo.kxsl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until some process opens it for writing. A loader
  // that opened the path without looking at the file type would hang here, and the watchdog
  // reports that as a failure.
  ziv::test::FifoWatchdog watchdog({fifo});
  auto piped = LoadPreShaderLibrary(true, fifo.string(), exe);
  EXPECT_FALSE(watchdog.fired());
  EXPECT_FALSE(piped->loaded);
  EXPECT_EQ(piped->status, "not found (" + fifo.string() + ")");
}

// ---- Lookups ----

TEST(PreShaderLibraryLookup, ExactThenBodyThenMicrocodeMatches) {
  const PreShaderLibrary* library = GetPreShaderLibrary();
  ASSERT_NE(library, nullptr);
  Bytes body = kPixel;
  body[3] = 0x40;  // other flag bits: the first 12 bytes differ, the rest not
  // A vertex container whose header part is 0x50 bytes instead of kVertex's 0x40, with kVertex's
  // 0x80 data bytes laid over its own. No container or body match is possible, which leaves the
  // microcode.
  Bytes microcode = MakeContainer(true, 0x50, 0x80, 0x77);
  std::copy(kVertex.begin() + 0x40, kVertex.end(), microcode.begin() + 0x50);
  Bytes longer = kPixel;  // more bytes after the container still match its body
  longer.resize(kPixel.size() + 64, 0xEE);
  struct Case {
    const char* name;
    Bytes bytes;
    // Selects the function under test: 0 calls FindByContainer, while 1 and 2 call FindByMicrocode
    // with the vertex flag set or clear.
    int via;  // 0 container, 1 vertex microcode, 2 pixel microcode
    uint64_t key;
    // The kind of match reported: 0 none, 1 the whole container, 2 everything but the first 12
    // bytes, 3 the data part alone.
    uint32_t match;
  };
  const Case cases[] = {
      {"same container", kPixel, 0, kPixelKey, 1},
      {"same container, vertex", kVertex, 0, kVertexKey, 1},
      {"first 12 bytes differ", body, 0, kPixelKey, 2},
      {"longer than the container", longer, 0, kPixelKey, 1},
      {"other header part, same data part", microcode, 0, 0, 0},
      {"other header part, same data part, vertex", microcode, 1, kVertexKey, 3},
      {"same data part but asked as pixel", microcode, 2, 0, 0},
      {"data part of two keys", MakeContainer(false, 0x30, 0x40, 0), 2, 0, 0},
      {"no container", Bytes(64, 0), 0, 0, 0},
  };
  // Holds the data part that kSharedA and SharedB have in common. It belongs to keys 0x3000 and
  // 0x3001 at once, and the lookup must return nothing rather than pick one. The loop uses these
  // bytes in place of the ones in that case's row.
  Bytes ambiguous = MakeContainer(false, 0x30, 0x40, 0);
  std::copy(kSharedA.begin() + 0x20, kSharedA.end(), ambiguous.begin() + 0x30);
  for (const Case& c : cases) {
    const Bytes& bytes = std::string(c.name) == "data part of two keys" ? ambiguous : c.bytes;
    // A value no lookup reports, so a miss that left the output untouched would show up as 99
    // instead of the expected 0.
    uint32_t match = 99;
    const PreShaderEntry* found = c.via == 0 ? library->FindByContainer(bytes.data(), bytes.size(), &match)
                                             : library->FindByMicrocode(bytes.data(), bytes.size(), c.via == 1, &match);
    EXPECT_EQ(found ? found->key : 0, c.key) << c.name;
    EXPECT_EQ(match, c.match) << c.name;
  }
  // Fewer bytes available than the library container holds: no body match.
  EXPECT_EQ(library->FindByContainer(body.data(), body.size() - 1), nullptr);
}

TEST(ShaderContainers, SizeLimitsAndTheRasterCheckOfDxil) {
  // Builds the 12 leading bytes only: magic, then header and data size, most significant byte
  // first. The tests below pass a much larger available size, so WholeContainerSize has to decide
  // from these 12 bytes without reading further.
  auto container = [](uint32_t header, uint32_t data) {
    Bytes c = {0x10, 0x2A, 0x11, 0};
    for (uint32_t v : {header, data}) {
      for (int i = 0; i < 4; ++i) c.push_back(uint8_t(v >> (24 - 8 * i)));
    }
    return c;
  };
  // The largest whole is 1 MiB: 0x100 + 0xFFF00 = 0x100000 is accepted and one byte more gives 0.
  // An empty header or data part also gives 0, as does a container one byte longer than what is
  // available (0x20 against 0x1F). In the last case a 32-bit sum would wrap to 1 and look valid.
  EXPECT_EQ(WholeContainerSize(container(0x100, 0xFFF00).data(), 0x100000), 0x100000u);
  EXPECT_EQ(WholeContainerSize(container(0x100, 0xFFF01).data(), 0x200000), 0u);
  EXPECT_EQ(WholeContainerSize(container(0, 0x100).data(), 0x1000), 0u);
  EXPECT_EQ(WholeContainerSize(container(0x100, 0).data(), 0x1000), 0u);
  EXPECT_EQ(WholeContainerSize(container(0x10, 0x10).data(), 0x1F), 0u);
  EXPECT_EQ(WholeContainerSize(container(0xFFFFFFFF, 2).data(), ~0ull), 0u);  // no 32-bit wrap

  const Bytes good = test_title::shaders::MinimalDxil();
  // Replaces one byte of the valid DXIL container. Byte 28 starts the chunk count, byte 32 the
  // offset of the single chunk at 36, byte 40 that chunk's size, and its feature flags start at
  // 44. An offset of 35 therefore points into the offset table, which ends at 36.
  auto changed = [&](size_t at, uint8_t value) {
    Bytes d = good;
    d[at] = value;
    return d;
  };
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes dxil;
    bool usable;
  };
  const Case cases[] = {
      {"one plain feature chunk", good, true},
      {"inline ray tracing", changed(46, 0x10), false},
      {"other feature bits", changed(46, 0x08), true},
      {"magic", changed(0, 'Q'), false},
      {"size field", longer, false},
      {"no chunk", changed(28, 0), false},
      {"chunk inside the table", changed(32, 35), false},
      {"chunk past the end", changed(32, 48), false},
      {"chunk size past the end", changed(40, 9), false},
      {"header alone", Bytes(good.begin(), good.begin() + 31), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRasterUsableDxil(c.dxil.data(), c.dxil.size()), c.usable) << c.name;
}

// ---- Precompiled DXIL ----

TEST(PrecompiledShaders, TheLibraryThenThePackEachOnlyWithDxilTheProfileCanUse) {
  const Bytes raster = test_title::shaders::MinimalDxil();
  // The library and the pack are given different mixtures of this and the raster DXIL, so each
  // case can tell which source was tried and whether the profile check rejected it.
  Bytes traced = raster;
  traced[46] = 0x10;  // inline ray tracing
  PreShaderLibrary library;
  std::string error;
  const Bytes file = WriteLibrary({{1, 0, kVertex, raster}, {2, 1, kPixel, traced}, {3, 0, kVertex, traced}});
  ASSERT_TRUE(library.LoadFromBytes(file.data(), file.size(), error)) << error;

  // The pack: entries sorted by (key, stage), then their DXIL.
  struct PackEntry {
    uint64_t key;
    uint32_t stage;
    Bytes dxil;
  };
  // Ordered by key and then stage, like the library. Key 2 has both stages, key 3 has nothing the
  // raster profile can use, and key 9 is absent from the library.
  const std::vector<PackEntry> pack_entries = {{2, 0, raster}, {2, 1, raster}, {3, 0, traced}, {9, 1, raster}};
  Bytes pack = {'Z', 'Q', 'S', 'H'};
  Le32(pack, 1);
  Le32(pack, uint32_t(pack_entries.size()));
  // Offsets count from the start of the pack. Four index entries of 20 bytes (key 8, stage 4,
  // offset 4, size 4) after the 12-byte header put the first DXIL at 12 + 80 = 92, and each
  // following one starts where the previous ends.
  uint32_t offset = uint32_t(12 + 20 * pack_entries.size());
  for (const PackEntry& e : pack_entries) {
    Le64(pack, e.key);
    Le32(pack, e.stage);
    Le32(pack, offset);
    Le32(pack, uint32_t(e.dxil.size()));
    offset += uint32_t(e.dxil.size());
  }
  for (const PackEntry& e : pack_entries) pack.insert(pack.end(), e.dxil.begin(), e.dxil.end());
  const EmbeddedShaderPack view = ParseEmbeddedShaderPack(pack.data(), pack.size());
  ASSERT_EQ(view.count, 4u);

  struct Case {
    const char* name;
    uint64_t key;
    bool vertex, dxr;
    int from;  // 0 none, 1 library, 2 pack
  };
  const Case cases[] = {
      {"library, raster DXIL", 1, true, false, 1},
      {"library, ray-traced DXIL, raster profile: the pack's", 2, false, false, 2},
      {"library, ray-traced DXIL, DXR profile", 2, false, true, 1},
      {"pack by stage", 2, true, false, 2},
      {"ray-traced everywhere, raster profile", 3, true, false, 0},
      {"ray-traced everywhere, DXR profile", 3, true, true, 1},
      {"last pack entry", 9, false, false, 2},
      {"key absent", 5, true, true, 0},
      {"stage absent", 9, true, true, 0},
  };
  for (const Case& c : cases) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    const bool found = FindPrecompiledShaderIn(&library, view, c.dxr, c.key, c.vertex, &bytes, &size);
    ASSERT_EQ(found, c.from != 0) << c.name;
    if (!found) continue;
    // The lookup returns a pointer into the storage of whichever source served it, so the address
    // tells the library from the pack even where both hold identical bytes. For the same reason
    // the pack must outlive the view and any pointer obtained through it.
    const bool in_pack = bytes >= pack.data() && bytes < pack.data() + pack.size();
    EXPECT_EQ(in_pack ? 2 : 1, c.from) << c.name;
    EXPECT_GE(size, 32u) << c.name;
  }

  // A pack whose last DXIL passes its end serves nothing of it; damaged headers give no pack.
  Bytes cut = pack;
  // Takes one byte from the DXIL of key 9, the last in the pack. The index still parses, so key 9
  // is refused by its own bounds check while key 2 is still served; one bad entry does not cost
  // the others. The null library simply leaves the pack as the only source.
  cut.resize(cut.size() - 1);
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  EXPECT_FALSE(FindPrecompiledShaderIn(nullptr, ParseEmbeddedShaderPack(cut.data(), cut.size()), false, 9, false,
                                       &bytes, &size));
  EXPECT_TRUE(FindPrecompiledShaderIn(nullptr, ParseEmbeddedShaderPack(cut.data(), cut.size()), false, 2, false, &bytes,
                                      &size));
  // Unlike the shortened DXIL, damage to the header discards the whole pack. The last check offers
  // 91 bytes, one less than header and index need.
  Bytes magic = pack, version = pack;
  magic[0] = 'Y';
  version[4] = 2;
  EXPECT_EQ(ParseEmbeddedShaderPack(magic.data(), magic.size()).count, 0u);
  EXPECT_EQ(ParseEmbeddedShaderPack(version.data(), version.size()).count, 0u);
  EXPECT_EQ(ParseEmbeddedShaderPack(pack.data(), 12 + 20 * 4 - 1).count, 0u);
}

TEST(PrecompiledShaders, ALooseShaderFolderTurnsThePrecompiledLookupOff) {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  // Served first with the folder unset, so the failure after the flag changes must come from the
  // flag. It also shows that the setting is consulted after the library has already been used.
  EXPECT_TRUE(FindPrecompiledShader(kVertexKey, true, &bytes, &size));
  EXPECT_EQ(Bytes(bytes, bytes + size), test_title::shaders::MinimalDxil());
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_shader_dir", (g_folder / "dxil").string()));
  EXPECT_FALSE(FindPrecompiledShader(kVertexKey, true, &bytes, &size));
  // Flags are process-wide; left set, this one would make later lookups in the same run fail.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_shader_dir", ""));
}

// ---- Registry ----

// The replacements run the test title's kept CreateShader translations, which make the object named by the word
// before the container.

class ShaderRegistry : public shader_test::GuestArea {
 protected:
  // Creates through a replacement: the container at `container`, the object the game makes for it.
  uint32_t Create(PPCFunc* replacement, uint32_t container, uint32_t object) {
    // The word before the container must be writable and free, which is why the tests place
    // containers at addresses ending in 4, such as kArea + 0x104 with the object named at kArea +
    // 0x100. An object of 0 makes the creation fail.
    PutBe32(container - 4, object);
    PPCContext ctx{};
    // r3 carries the first argument in and the return value out, so the same field is read after
    // the call.
    ctx.r3.u64 = container;
    replacement(ctx, base);
    return ctx.r3.u32;
  }
  // The XXH3-64 of the bytes as xxhsum computes it.
  uint64_t Xxh3(const Bytes& bytes) {
    // Computed by the separate xxhsum program, so a mistake in how the registry hashes cannot hide
    // in the expected value. The tool must be installed; without its output the result is 0, which
    // makes the comparisons fail.
    const fs::path file = g_folder / "xxh3.bin";
    WriteFile(file, bytes);
    const std::string command = "xxhsum -H3 \"" + file.string() + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    char line[512] = {};
    if (!pipe || !std::fgets(line, sizeof(line), pipe)) return 0;
    pclose(pipe);
    const std::string text(line);
    // The line ends with "= " and the hexadecimal hash. Searching from the end keeps an equals
    // sign in the path from being mistaken for that one.
    return std::stoull(text.substr(text.rfind('=') + 2), nullptr, 16);
  }
};

TEST_F(ShaderRegistry, CreatedShadersAreKeyedByTheirOwnXxh3EvenWhenTheLibraryHoldsThem) {
  const uint32_t vs = kArea + 0x1000, ps = kArea + 0x2000;
  Put(kArea + 0x104, kVertex);
  Put(kArea + 0x804, kPixel);
  ASSERT_EQ(Create(sub_820F5148, kArea + 0x104, vs), vs);
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x804, ps), ps);
  const auto entry = FindRegisteredShader(vs);
  ASSERT_TRUE(entry.has_value());
  // The library holds the same bytes under 0x1000, yet a creation reports the XXH3 value and no
  // library match. Draw-time registration of the same container would give the library's key.
  EXPECT_EQ(entry->key, Xxh3(kVertex));
  EXPECT_EQ(entry->vertex, 1);
  EXPECT_EQ(entry->match, ShaderMatch::kNone);
  const auto capture = FindShaderCapture(ps);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->key, Xxh3(kPixel));
  EXPECT_EQ(capture->vertex, 0);
  EXPECT_EQ(capture->container, kPixel);
  // Each key is dumped once, under its key and stage.
  EXPECT_TRUE(fs::exists(g_folder / "dump" / fmt::format("{:016X}.vs.bin", Xxh3(kVertex))));

  // The same object made again from another container: the second registration replaces the first.
  Put(kArea + 0x1804, kSharedA);
  // The object address identifies a registration, so a reused address must give the new shader. A
  // stale entry would draw with the old one.
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x1804, ps), ps);
  EXPECT_EQ(FindShaderCapture(ps)->key, Xxh3(kSharedA));

  // A creation that fails registers nothing.
  Put(kArea + 0x2804, kSharedA);
  // The title's function returns 0 here, and 0 also stands for an unbound shader. Registering it
  // would give every draw without a pixel shader this one.
  EXPECT_EQ(Create(sub_820F4D90, kArea + 0x2804, 0), 0u);
  EXPECT_EQ(FindShaderCapture(0), nullptr);
  EXPECT_FALSE(FindRegisteredShader(0).has_value());
}

TEST_F(ShaderRegistry, AnUnrecognisedCreationForgetsTheObjectSoThatTheNextDrawProbesIt) {
  const uint32_t object = kArea + 0x4000;
  Put(kArea + 0x104, MakeContainer(false, 0x20, 0x20, 1));
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x104, object), object);
  ASSERT_NE(FindShaderCapture(object), nullptr);
  Bytes oversized = MakeContainer(false, 0x20, 0x20, 1);
  // Bytes 8 to 11 are the big-endian data size, so byte 9 adds 0x100000 to the 0x20 already there.
  // With the 0x20-byte header the container would be 0x100040 bytes, past the limit of 0x100000.
  oversized[9] = 0x10;  // data size 0x100020: the whole would pass 1 MiB
  Put(kArea + 0x804, oversized);
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x804, object), object);
  EXPECT_EQ(FindShaderCapture(object), nullptr);
  EXPECT_TRUE(fs::exists(g_folder / "dump" / "unmatched" / fmt::format("create_{:08X}.bin", kArea + 0x804)));

  // Forgetting differs from rejecting: the object has no entry, but the next draw may still probe
  // it. The draw finds the container at +40 and takes the library's key, which a creation would
  // not have done.
  Put(object + 40, kPixel);
  TryRegisterInlineShaders(base, 0, object);
  const auto entry = FindRegisteredShader(object);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->key, kPixelKey);
  EXPECT_EQ(entry->match, ShaderMatch::kExact);
}

// A draw's lookup gives what the registration and the two finds give, at every change of the registry in between:
// a creation replacing or forgetting an object, a draw-time registration and a rejection.
TEST_F(ShaderRegistry, ADrawsLookupFollowsEveryChangeOfTheRegistry) {
  const uint32_t vs = kArea + 0x1000, ps = kArea + 0x4000, unknown = kArea + 0x6000;
  Put(kArea + 0x104, kVertex);
  ASSERT_EQ(Create(sub_820F5148, kArea + 0x104, vs), vs);
  Put(ps + 40, kPixel);  // known only by the container inside it: registered by the first draw
  // One lookup object is passed to all the steps, so whatever it keeps from the previous draw is
  // put to the test; results must be renewed when the registry changes even if both object
  // addresses stay the same.
  InlineShaderLookup lookup;
  // The lookup runs first because it may register the objects; the two finds then read the
  // registry as the lookup left it. Comparing in the other order would miss a first-draw
  // registration.
  auto expect_finds = [&](uint32_t vertex, uint32_t pixel, const char* step) {
    FindInlineShaders(base, vertex, pixel, lookup);
    EXPECT_EQ(lookup.vertex, FindShaderCapture(vertex)) << step;
    EXPECT_EQ(lookup.pixel, FindShaderCapture(pixel)) << step;
  };
  expect_finds(vs, ps, "first draw");
  ASSERT_NE(lookup.pixel, nullptr);
  EXPECT_EQ(lookup.pixel->key, kPixelKey);
  expect_finds(vs, ps, "the same draw again");
  expect_finds(vs, unknown, "an object with no container: rejected");
  EXPECT_EQ(lookup.pixel, nullptr);
  Put(kArea + 0x1804, kSharedA);
  // A creation has to lift the earlier rejection, otherwise this object would stay without a
  // shader however often it is drawn.
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x1804, unknown), unknown);
  expect_finds(vs, unknown, "the rejected object created");
  ASSERT_NE(lookup.pixel, nullptr);
  expect_finds(vs, ps, "back to the first pair");
  Put(kArea + 0x2804, kSharedA);
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x2804, ps), ps);
  expect_finds(vs, ps, "the pixel object made again");
  EXPECT_EQ(lookup.pixel->key, Xxh3(kSharedA));
  Bytes oversized = MakeContainer(false, 0x20, 0x20, 1);
  oversized[9] = 0x10;  // unrecognised: the object is forgotten, and the next draw probes it again
  Put(kArea + 0x3804, oversized);
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x3804, ps), ps);
  expect_finds(vs, ps, "the pixel object forgotten");
  // The container at ps + 40 was never overwritten, so the new probe finds kPixel again and the
  // key returns from the XXH3 of kSharedA to the library's 0x2000.
  ASSERT_NE(lookup.pixel, nullptr);
  EXPECT_EQ(lookup.pixel->key, kPixelKey);
  // The vertex object was known through its creation alone and contains no container, so once the
  // registry is empty a draw cannot recover it. A lookup that trusted its remembered pair would
  // still return the old capture.
  ResetShaderRegistryForTesting();
  expect_finds(vs, ps, "after the registry is emptied");
  EXPECT_EQ(lookup.vertex, nullptr);
}

TEST_F(ShaderRegistry, DrawTimeRegistrationByLibraryStageFallbackAndRejection) {
  struct Case {
    const char* name;
    uint32_t offset;
    Bytes container;
    // The slot the object is bound to, which can differ from the stage its container declares. The
    // library is searched for the slot's stage; failing that, the container's own stage and hash
    // are registered, as the two rows with a vertex container in a pixel object show.
    bool as_vertex;
    uint64_t key;  // 0: rejected
    ShaderMatch match;
    uint8_t vertex;
  };
  Bytes body = kPixel;
  body[3] = 0x40;
  Bytes unknown_vertex = MakeContainer(true, 0x20, 0x30, 0x99);
  const Case cases[] = {
      {"library container at +40", 40, kPixel, false, kPixelKey, ShaderMatch::kExact, 0},
      {"library container at +872", 872, kVertex, true, kVertexKey, ShaderMatch::kExact, 1},
      {"library body", 40, body, false, kPixelKey, ShaderMatch::kBody, 0},
      {"vertex container in a pixel object", 40, unknown_vertex, false, Xxh3(unknown_vertex), ShaderMatch::kNone, 1},
      {"library vertex shader in a pixel object", 40, kVertex, false, Xxh3(kVertex), ShaderMatch::kNone, 1},
      {"nothing there", 40, Bytes(16, 0), true, 0, ShaderMatch::kNone, 0},
  };
  uint32_t object = kArea + 0x10000;
  for (const Case& c : cases) {
    // A new address for each case, so that no registration or rejection carries over. The offsets
    // 40 and 872 are the two places where a draw looks for a container.
    object += 0x1000;
    Put(object + c.offset, c.container);
    if (c.as_vertex) {
      TryRegisterInlineShaders(base, object, 0);
    } else {
      TryRegisterInlineShaders(base, 0, object);
    }
    const auto entry = FindRegisteredShader(object);
    ASSERT_EQ(entry.has_value(), c.key != 0) << c.name;
    if (!entry) continue;
    EXPECT_EQ(entry->key, c.key) << c.name;
    EXPECT_EQ(entry->match, c.match) << c.name;
    EXPECT_EQ(entry->vertex, c.vertex) << c.name;
    EXPECT_EQ(entry->capture->key, c.key) << c.name;
  }
  // A rejected object is not probed again until a creation registers it.
  Put(object + 40, kPixel);
  TryRegisterInlineShaders(base, 0, object);
  EXPECT_EQ(FindShaderCapture(object), nullptr);
  Put(kArea + 0x104, kPixel);
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x104, object), object);
  EXPECT_NE(FindShaderCapture(object), nullptr);
}

TEST_F(ShaderRegistry, AProbeRunningIntoAnUnreadablePageFindsNothingAndDoesNotFault) {
  // mprotect works on whole pages, so this address has to be page-aligned.
  const uint32_t guard = kArea + 0x3F000;
  ASSERT_EQ(mprotect(base + guard, 4096, PROT_NONE), 0);
  // The magic just before the page, the sizes in it; then a whole header whose bytes run into it. The probes at
  // +872, the rejection line's words and the unmatched dumps all read from the page too.
  const uint32_t torn_header = guard - 44, torn_body = guard - 0x100;
  Put(torn_header + 40, {0x10, 0x2A, 0x11, 0});
  const Bytes header = MakeContainer(false, 0x20, 0x1E0, 3);
  Put(torn_body + 40, Bytes(header.begin(), header.begin() + 12));
  for (uint32_t object : {torn_header, torn_body}) {
    TryRegisterInlineShaders(base, 0, object);
    EXPECT_EQ(FindShaderCapture(object), nullptr);
  }
  // The creation path meets the same torn container: the title's object is still returned, but
  // nothing is registered for it.
  ASSERT_EQ(Create(sub_820F4D90, torn_body + 40, torn_body), torn_body);
  EXPECT_EQ(FindShaderCapture(torn_body), nullptr);
  // Gives the page back, since the guest area is ordinary memory to whatever uses or releases it
  // next.
  ASSERT_EQ(mprotect(base + guard, 4096, PROT_READ | PROT_WRITE), 0);
}

TEST_F(ShaderRegistry, RegistrationLinesAreThrottledPerMatchAndAnUnknownObjectIsLoggedOnce) {
  ziv::graphics::test::LogLines log;
  // Objects are 0x100 apart, enough for the 0x90-byte container at +40 not to reach the next
  // object's.
  auto object = [](uint32_t i) { return kArea + 0x10000 + 0x100 * i; };
  for (uint32_t i = 1; i <= 128; ++i) {
    Put(object(i) + 40, kPixel);
    TryRegisterInlineShaders(base, 0, object(i));
  }
  auto line = [&](uint32_t i) {
    // Both counts equal i only if the registration counters start at zero in this test and each
    // object registers once.
    return fmt::format(
        "shader {:08X} = {:016X}.ps (draw-time, exact match; exact {} body 0 microcode 0 legacy 0; {} registered via "
        "this source)",
        object(i), kPixelKey, i, i);
  };
  // The first few registrations get a line and after that the 64th and 128th do, while 5, 63 and
  // 65 stay silent. A scene with thousands of shaders thus cannot flood the log.
  for (uint32_t i : {1u, 4u, 64u, 128u}) EXPECT_TRUE(log.Contains(line(i))) << line(i);
  for (uint32_t i : {5u, 63u, 65u}) EXPECT_FALSE(log.Contains(line(i))) << line(i);

  const uint32_t unknown = kArea + 0x30000;
  PutBe32(unknown + 40, 0x11223344);
  PutBe32(unknown + 872, 0x55667788);
  // Called twice on purpose: the rejection is remembered, so the second call must not produce a
  // second line. The line shows three words from each probed offset, so a new layout can be
  // recognised from the log.
  TryRegisterInlineShaders(base, unknown, 0);
  TryRegisterInlineShaders(base, unknown, 0);
  const std::string rejected = fmt::format(
      "shader object {:08X} (vs) not recognised: +40 11223344 00000000 00000000, +872 55667788 00000000 00000000",
      unknown);
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), rejected), 1);
}

TEST_F(ShaderRegistry, UnmatchedDumpsStopAfter4097Files) {
  // Earlier tests leave unmatched dumps in this folder; removing them makes the count below cover
  // this loop alone.
  fs::remove_all(g_folder / "dump" / "unmatched");
  // Containers with the magic alone, 16 bytes apart; each creation's object is the one named before it.
  const uint32_t first = kArea + 0x10004;
  // Three more creations than the cap allows. The 16-byte step fits exactly: 4 bytes of magic, 8
  // bytes of sizes left at zero, and the last 4 taken by the object word of the next container.
  // Zero sizes make each one unmatched, and each address gives its own file name.
  for (uint32_t i = 0; i < 4100; ++i) {
    const uint32_t container = first + 16 * i;
    Put(container, {0x10, 0x2A, 0x11, 0});
    Create(sub_820F4D90, container, kArea + 0x100);
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(g_folder / "dump" / "unmatched")) {
    files += entry.path().filename().string().rfind("create_", 0) == 0;
  }
  EXPECT_EQ(files, 4097u);
  // A dump takes 4096 bytes from the container's address whatever the container claims, because
  // its sizes could not be believed.
  EXPECT_EQ(fs::file_size(g_folder / "dump" / "unmatched" / fmt::format("create_{:08X}.bin", first)), 4096u);
  fs::remove_all(g_folder / "dump" / "unmatched");
}

// ---- Draw preparation ----

class MarkerDraws : public ShaderRegistry {
 protected:
  static constexpr uint32_t kDevice = kArea + 0x30000;
  // The flag outlives the test, and left on it would make later tests hide draws after the marker.
  void TearDown() override { ziv::cvar::SetFlagByName("kx_benchmark", "false"); }
  // Binds the two shader objects and a declaration as the device block does.
  void Bind(uint32_t first, uint32_t second, uint32_t declaration = kArea + 0x8000) {
    PutBe32(kDevice + 0x3080, first);
    PutBe32(kDevice + 0x3084, second);
    PutBe32(kDevice + 0x2D10, declaration);
  }
  // A triangle list (guest type 4) of `pass`.
  bool Prepare(DrawPreparation& draws, uint32_t pass = 0, uint32_t primitive = 4) {
    HostTopology topology;
    return draws.PrepareDraw(base, kDevice, primitive, pass, topology);
  }
};

TEST_F(MarkerDraws, FromTheMarkerPixelShaderOnABenchmarkFrameDrawsNothingElse) {
  const uint32_t vs = kArea + 0x1000, marker = kArea + 0x2000, ui = kArea + 0x3000;
  Put(kArea + 0x104, kVertex);
  ASSERT_EQ(Create(sub_820F5148, kArea + 0x104, vs), vs);
  Put(kArea + 0x904, MakeContainer(false, 0x20, 0x20, 5));
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x904, ui), ui);
  Put(marker + 40, kMarker);  // built by the game without CreateShader: found in the library at the first draw

  DrawPreparation draws;
  Bind(vs, marker);
  EXPECT_TRUE(Prepare(draws));
  EXPECT_EQ(draws.pixel_key(), kBenchmarkMarkerPixelKey);
  // The two keys come from different routes: the vertex shader was created, so it carries its
  // XXH3, while the marker was found in the library at draw time and carries the library's key.
  EXPECT_EQ(draws.vertex_key(), Xxh3(kVertex));
  Bind(vs, ui);
  EXPECT_TRUE(Prepare(draws)) << "outside a benchmark nothing is hidden";
  EXPECT_FALSE(draws.EndFrame());

  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_benchmark", "true"));
  // `drawn` is what PrepareDraw should return. The marker draw itself is still drawn; hiding
  // starts with the one after it, even if that one binds the marker again.
  struct Draw {
    uint32_t first, second;
    bool drawn;
  };
  struct Frame {
    const char* name;
    std::vector<Draw> draws;
    // What EndFrame returns: whether the marker was seen in this frame. The call also clears that
    // state, and because one DrawPreparation runs through all three frames, the second would draw
    // nothing if it did not.
    bool reached;
  };
  const Frame frames[] = {
      {"marker after the scene's first draws",
       {{vs, ui, true}, {ui, vs, true}, {vs, marker, true}, {vs, ui, false}, {marker, vs, false}},
       true},
      {"the next frame starts over", {{vs, ui, true}, {ui, vs, true}}, false},
      {"marker bound in the other slot", {{marker, vs, true}, {vs, ui, false}}, true},
  };
  for (const Frame& frame : frames) {
    for (size_t i = 0; i < frame.draws.size(); ++i) {
      Bind(frame.draws[i].first, frame.draws[i].second);
      EXPECT_EQ(Prepare(draws), frame.draws[i].drawn) << frame.name << ", draw " << i;
    }
    EXPECT_EQ(draws.EndFrame(), frame.reached) << frame.name;
  }
}

// Binding no pixel shader is allowed, as for depth-only work, but an object that is bound and
// cannot be identified refuses the draw. Swapped slots are accepted elsewhere; a vertex shader in
// the second slot with the first empty is not.
TEST_F(MarkerDraws, ADrawWithoutRegisteredShadersOrDeclarationIsRefusedAndCounted) {
  const uint32_t vs = kArea + 0x1000, ps = kArea + 0x2000, unknown = kArea + 0x3000;
  Put(kArea + 0x104, kVertex);
  ASSERT_EQ(Create(sub_820F5148, kArea + 0x104, vs), vs);
  Put(kArea + 0x904, kPixel);
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x904, ps), ps);
  struct Case {
    const char* name;
    uint32_t first, second, declaration;
    bool drawn;
  };
  const Case cases[] = {
      {"both shaders and a declaration", vs, ps, kArea + 0x8000, true},
      {"no pixel shader bound", vs, 0, kArea + 0x8000, true},
      {"pixel shader unknown", vs, unknown, kArea + 0x8000, false},
      {"no vertex shader", 0, ps, kArea + 0x8000, false},
      {"two pixel shaders", ps, ps, kArea + 0x8000, false},
      {"a vertex shader bound as the pixel shader alone", 0, vs, kArea + 0x8000, false},
      {"no declaration", vs, ps, 0, false},
  };
  DrawPreparation draws;
  uint64_t refused = 0;
  for (const Case& c : cases) {
    Bind(c.first, c.second, c.declaration);
    EXPECT_EQ(Prepare(draws), c.drawn) << c.name;
    // The counter runs on over all cases, so after the seven rows it stands at 5. Checking it each
    // time also shows that a successful draw leaves it alone.
    refused += !c.drawn;
    EXPECT_EQ(draws.shader_failures(), refused) << c.name;
  }
}

// Shader objects the game made without CreateShader are registered at their first draw, each probed as the stage
// its device word holds (the vertex shader's first): both are then found in the library as exact matches, which
// a probe as the other stage would not give.
TEST_F(MarkerDraws, TheFirstDrawRegistersEachBoundObjectAsItsDeviceWordsStage) {
  const uint32_t vs = kArea + 0x1000, ps = kArea + 0x2000;
  Put(vs + 40, kVertex);
  Put(ps + 40, kPixel);
  DrawPreparation draws;
  Bind(vs, ps);
  EXPECT_TRUE(Prepare(draws));
  EXPECT_EQ(draws.vertex_key(), kVertexKey);
  EXPECT_EQ(draws.pixel_key(), kPixelKey);
  // Had the vertex object been probed as a pixel shader, the library search would have failed and
  // the entry would hold the container's hash with ShaderMatch::kNone.
  for (const auto& [object, vertex] : {std::pair{vs, uint8_t(1)}, std::pair{ps, uint8_t(0)}}) {
    const auto entry = FindRegisteredShader(object);
    ASSERT_TRUE(entry.has_value()) << vertex;
    EXPECT_EQ(entry->match, ShaderMatch::kExact) << vertex;
    EXPECT_EQ(entry->vertex, vertex);
  }
}

TEST_F(MarkerDraws, PassMasksSkipRangesAndPrimitivesGateTheDraw) {
  const uint32_t vs = kArea + 0x1000, ps = kArea + 0x2000;
  Put(kArea + 0x104, kVertex);
  ASSERT_EQ(Create(sub_820F5148, kArea + 0x104, vs), vs);
  Put(kArea + 0x904, kPixel);
  ASSERT_EQ(Create(sub_820F4D90, kArea + 0x904, ps), ps);
  Bind(vs, ps);
  struct Settings {
    const char* pass_mask;
    const char* skip_draws;
  };
  // Called before each DrawPreparation is made, so that every block starts with its own settings
  // and with draw counts at zero.
  auto with = [](const Settings& s) {
    ziv::cvar::SetFlagByName("kx_native_pass_mask", s.pass_mask);
    ziv::cvar::SetFlagByName("kx_native_skip_draws", s.skip_draws);
  };
  {
    // Only passes 0 and 3 (and pass 67, bit 3) are drawn.
    with({"0,3", ""});
    DrawPreparation draws;
    EXPECT_TRUE(Prepare(draws, 0));
    EXPECT_FALSE(Prepare(draws, 1));
    EXPECT_TRUE(Prepare(draws, 3));
    // Passes share the 64 mask bits modulo 64: 67 - 64 = 3.
    EXPECT_TRUE(Prepare(draws, 67));
    // Four calls were made and one was refused, so the index counts refused draws too. That keeps
    // draw numbers the same whatever the mask hides.
    EXPECT_EQ(draws.frame_draw_index(), 4);
  }
  {
    // Draws 5 to 7 of pass 2 (from 0) are skipped in every frame; they still count.
    with({"", "2:5-7"});
    DrawPreparation draws;
    for (int frame = 0; frame < 2; ++frame) {
      // If skipped draws did not count, the number would stick at 5 and everything after it in the
      // pass would vanish. The second frame passes only if EndFrame sets the count back to zero.
      for (int32_t n = 0; n < 10; ++n) EXPECT_EQ(Prepare(draws, 2), n < 5 || n > 7) << frame << " " << n;
      EXPECT_TRUE(Prepare(draws, 1));
      draws.EndFrame();
    }
  }
  {
    // Without an end the range is not valid, and nothing is skipped, not even draw 5.
    with({"", "2:5"});
    DrawPreparation draws;
    for (int32_t n = 0; n < 10; ++n) EXPECT_TRUE(Prepare(draws, 2)) << n;
  }
  // Clears both settings for the checks below and for the tests that run later in this process.
  with({"", ""});
  DrawPreparation draws;
  HostTopology topology;
  // Quads have no host topology of their own, so they are reported as a triangle list with
  // quad_list set, telling the caller to expand them. Rectangle lists must not set that flag, even
  // in a topology object that still holds it from the call before.
  ASSERT_TRUE(draws.PrepareDraw(base, kDevice, 13, 0, topology));  // quad list
  EXPECT_EQ(topology.topology, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  EXPECT_TRUE(topology.quad_list);
  ASSERT_TRUE(draws.PrepareDraw(base, kDevice, 8, 0, topology));  // rectangle list
  EXPECT_FALSE(topology.quad_list);
  EXPECT_FALSE(draws.PrepareDraw(base, kDevice, 5, 6, topology));  // a fan is not drawn
  EXPECT_EQ(draws.primitive_failures(), 1u);
  // The reason is kept per pass, so it is asked for under pass 6, the one the fan was drawn in.
  EXPECT_STREQ(draws.pass_failure_reason(6), "prim");
}

TEST(DrawPreparationSettings, ParsedAsTheSettingsTextSays) {
  EXPECT_EQ(ParsePassMask(""), ~0ull);
  EXPECT_EQ(ParsePassMask("0,3"), 0b1001ull);
  EXPECT_EQ(ParsePassMask("3,"), 0b1000ull);
  EXPECT_EQ(ParsePassMask("67"), 0b1000ull);
  // One bad item discards the whole list instead of keeping pass 1, so a typing error shows too
  // much rather than an almost empty frame.
  EXPECT_EQ(ParsePassMask("1,x"), ~0ull);  // reported; every pass
  const SkipDrawRange range = ParseSkipDraws("2:5-7");
  EXPECT_EQ(range.pass, 2);
  EXPECT_EQ(range.first, 5);
  EXPECT_EQ(range.last, 7);
  // A last draw of -1 lies below any first draw, which makes the range empty. An empty text gives
  // pass -1, which no draw has.
  EXPECT_EQ(ParseSkipDraws("2:5").last, -1);
  EXPECT_EQ(ParseSkipDraws("").pass, -1);
  EXPECT_EQ(ParseSkipPs("B397B05F4CE5D5BB"), 0xB397B05F4CE5D5BBull);
  EXPECT_EQ(ParseSkipPs(""), 0u);
  // Text that is not hexadecimal gives the same 0 as an empty setting, meaning that no pixel
  // shader is skipped.
  EXPECT_EQ(ParseSkipPs("zz"), 0u);
}

TEST(DrawPreparationMasks, TextureAndConstantMasksOfTheTwoStages) {
  using aerolith::graphics::guest::ShaderCapture;
  // `invalid` keeps a mask of 0xFF without its valid flag, to show that the flag decides and the
  // bits are not used without it.
  ShaderCapture vertex, pixel, invalid;
  vertex.vertex = 1;
  vertex.texture_mask = 0b0011;
  vertex.texture_mask_valid = 1;
  // Four 64-bit words with one bit per constant register, 256 in all. Bit 63 of the last word is
  // register 255 and reappears below as the top bit of byte 31.
  vertex.constant_mask = {0x5, 0, 0, 1ull << 63};
  vertex.constant_mask_valid = 1;
  pixel.texture_mask = 0b1100;
  pixel.texture_mask_valid = 1;
  invalid.texture_mask = 0xFF;
  // The masks are joined with OR, 0b1100 | 0b0011, and the argument order does not matter because
  // each capture states its own stage. The answer -1 means "assume every slot": leaving out a slot
  // the shader reads would lose a texture, while including too many only costs time.
  EXPECT_EQ(CombineUsedTextureMasks(&pixel, &vertex, true, true), 0b1111);
  EXPECT_EQ(CombineUsedTextureMasks(&vertex, nullptr, true, true), 0b0011);
  EXPECT_EQ(CombineUsedTextureMasks(&vertex, &invalid, true, true), -1);
  EXPECT_EQ(CombineUsedTextureMasks(&pixel, nullptr, true, true), -1);  // no vertex capture
  EXPECT_EQ(CombineUsedTextureMasks(&vertex, &vertex, true, true), -1);
  EXPECT_EQ(CombineUsedTextureMasks(&vertex, &pixel, false, true), -1);
  EXPECT_EQ(CombineUsedTextureMasks(&vertex, &pixel, true, false), -1);
  const UsedConstantMask mask = SelectUsedConstantMask(&pixel, &vertex, true, true, true);
  EXPECT_EQ(mask.bits[0], 0x5);
  EXPECT_EQ(mask.bits[31], 0x80);
  // `present` tells a real mask from none. Without it an all-zero mask could be read as a shader
  // that uses no constants.
  EXPECT_EQ(mask.present, 1);
  EXPECT_EQ(SelectUsedConstantMask(&pixel, &vertex, false, true, true).present, 0);
  EXPECT_EQ(SelectUsedConstantMask(&vertex, &vertex, true, true, true), UsedConstantMask{});
  EXPECT_EQ(SelectUsedConstantMask(&pixel, nullptr, true, true, true), UsedConstantMask{});
  EXPECT_EQ(SelectUsedConstantMask(&vertex, &pixel, true, false, true), UsedConstantMask{});
}

// Whether a draw uses its shaders' masks: any setting or switch that needs every fetch slot or every constant
// register gives the "all slots" texture mask (-1) or no constant mask, and so does a traced frame.
TEST(DrawPreparationMasks, ADrawUsesItsShadersMasksOnlyWhenNothingNeedsEverySlotOrRegister) {
  using aerolith::graphics::guest::ShaderCapture;
  ShaderCapture vertex, pixel;
  vertex.vertex = 1;
  vertex.texture_mask = 0b0001;
  vertex.texture_mask_valid = 1;
  vertex.constant_mask = {0x6, 0, 0, 0};
  vertex.constant_mask_valid = 1;
  pixel.texture_mask = 0b0100;
  pixel.texture_mask_valid = 1;
  pixel.constant_mask = {0, 0x9, 0, 0};
  pixel.constant_mask_valid = 1;
  // Static so that the lambda can read it without a capture, which it must not have if it is to be
  // passed as a plain function pointer.
  static const char* environment[2] = {nullptr, nullptr};  // name, value
  const auto getenv_fn = [](const char* name) -> const char* {
    return environment[0] && std::strcmp(name, environment[0]) == 0 ? environment[1] : nullptr;
  };
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
    const char* setting;  // set to `setting_value` for the case
    const char* setting_value;
    bool traced;
    // With both masks in use this is 0b0001 | 0b0100 = 0b0101.
    int32_t textures;
    bool constants;
  };
  const Case cases[] = {
      {"defaults", nullptr, nullptr, nullptr, nullptr, false, 0b0101, false},
      {"constant masks asked for", "KX_NATIVE_USED_CONSTANT_MASK", "1", nullptr, nullptr, false, 0b0101, true},
      {"constant masks off by 0", "KX_NATIVE_USED_CONSTANT_MASK", "0", nullptr, nullptr, false, 0b0101, false},
      {"constant masks off by empty", "KX_NATIVE_USED_CONSTANT_MASK", "", nullptr, nullptr, false, 0b0101, false},
      {"traced frame", "KX_NATIVE_USED_CONSTANT_MASK", "1", nullptr, nullptr, true, -1, false},
      {"texture audit", "KX_NATIVE_TEXTURE_AUDIT", "1", nullptr, nullptr, false, -1, false},
      {"texture mask setting off", "KX_NATIVE_USED_CONSTANT_MASK", "1", "kx_native_used_texture_mask", "false",
       false, -1, true},
      {"shader folder", "KX_NATIVE_USED_CONSTANT_MASK", "1", "kx_native_shader_dir", "/nowhere", false, -1, false},
      {"pre-shader library path", "KX_NATIVE_USED_CONSTANT_MASK", "1", "kx_native_preshaders_path", "/nowhere",
       false, 0b0101, false},
      {"shader tools", "KX_NATIVE_USED_CONSTANT_MASK", "1", "kx_native_shader_tools_dir", "/nowhere", false, 0b0101,
       false},
      {"pixel constant override", "KX_NATIVE_USED_CONSTANT_MASK", "1", "kx_native_debug_ps_const", "1:2:0,0,0,0",
       false, 0b0101, false},
      {"packet check", "KX_NATIVE_USED_CONSTANT_MASK", "1", "kx_native_packet_check", "true", false, -1, false},
  };
  // This program's library path is set for its other tests.
  const std::string library = ziv::cvar::GetFlagByName("kx_native_preshaders_path");
  // A library path switches the constant masks off, as one of the cases shows, so with this
  // program's own path left in place the rows that expect them would fail.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment[0] = c.variable, environment[1] = c.value;
    std::string before;
    if (c.setting) {
      // Each case changes at most one setting, and its old value is put back before the next case,
      // so the rows do not depend on their order.
      before = ziv::cvar::GetFlagByName(c.setting);
      ASSERT_TRUE(ziv::cvar::SetFlagByName(c.setting, c.setting_value));
    }
    // Settings and environment are read here, while the case's values are still in place; the
    // restore has to come after this line.
    const DrawMasks masks = SelectDrawMasks(&pixel, &vertex, true, CurrentDrawMaskUse(getenv_fn, c.traced));
    if (c.setting) ASSERT_TRUE(ziv::cvar::SetFlagByName(c.setting, before));
    EXPECT_EQ(masks.textures, c.textures);
    EXPECT_EQ(masks.vertex.present, c.constants ? 1 : 0);
    EXPECT_EQ(masks.vertex.bits[0], c.constants ? 0x6 : 0);
    // The pixel mask's bits sit in its second 64-bit word, so they start at byte 8 of the byte
    // array.
    EXPECT_EQ(masks.pixel.bits[8], c.constants ? 0x9 : 0);
  }
  // A bound shader object without a capture: every slot and no constant masks.
  environment[0] = "KX_NATIVE_USED_CONSTANT_MASK", environment[1] = "1";
  // The constant masks are asked for and the vertex capture is valid, but with one bound object
  // unidentified neither kind of mask may be narrowed.
  const DrawMasks unknown = SelectDrawMasks(&vertex, nullptr, false, CurrentDrawMaskUse(getenv_fn, false));
  EXPECT_EQ(unknown.textures, -1);
  EXPECT_EQ(unknown.vertex, UsedConstantMask{});
  // Puts this program's library path back for tests that run after this one.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", library));
}

}  // namespace
