// The shader and pipeline stores: damaged files give the truncation the loader promises, the writer thread leaves
// whole records, and every stored hash is what xxhsum computes over the stored bytes.
#include "graphics/pipeline/shader/pipeline_store.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "child_process.h"
#include "log_lines.h"

namespace ziv::graphics::pipeline_store {
namespace {

// Gives each test its own folder and builds store files byte by byte, without the writer. The
// readers are thus held to the layout spelled out here and not merely to whatever the writer
// produces.
class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/pipeline_store_test_XXXXXX";
    folder_ = mkdtemp(name);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path Path(const char* name) const { return folder_ / name; }
  // Appends the bytes as they lie in memory, so numbers take the byte order of the machine running
  // the test.
  static void Put(std::vector<uint8_t>& b, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + size);
  }
  static void PutU32(std::vector<uint8_t>& b, uint32_t v) { Put(b, &v, 4); }
  // A shader record is an 8-byte hash, a 4-byte word holding the type in its top bit and the word
  // count in the other 31, then the words. The hash covers only the words, so damage to the type
  // bit would not show in it. A bad hash differs from the right one in a single bit.
  static void PutShader(std::vector<uint8_t>& b, const std::vector<uint32_t>& words, uint32_t type = 0, bool bad_hash = false) {
    const uint64_t hash = XXH3_64bits(words.data(), words.size() * 4) ^ (bad_hash ? 1 : 0);
    Put(b, &hash, 8);
    PutU32(b, type << 31 | uint32_t(words.size()));
    Put(b, words.data(), words.size() * 4);
  }
  // Different seeds give different descriptions, so a record that is lost, doubled or moved shows
  // up in a comparison. The hash is taken last, once the fields it covers are set.
  static StoredPipelineDescription Pipeline(uint64_t seed) {
    StoredPipelineDescription r;
    r.description.vertex_shader_hash = seed;
    r.description.pixel_shader_hash = seed * 3;
    r.description.state_a = uint32_t(seed);
    r.description_hash = HashPipelineDescription(r.description);
    return r;
  }
  void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) const {
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before the caller opens it again.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  std::filesystem::path folder_;
};

TEST_F(StoreFiles, ShaderStoreDamage) {
  const std::vector<uint32_t> a = {1, 2, 3}, b = {4, 5}, c = {6};
  std::vector<uint8_t> header;
  PutU32(header, kShaderStoreMagic);
  PutU32(header, kShaderStoreVersion);
  // The offset just behind the first record: 8 bytes of store header, 12 of record header and
  // three words of 4 bytes, 32 in all.
  const uint64_t after_a = 8 + 12 + 12;

  std::vector<uint8_t> good = header;
  PutShader(good, a);
  PutShader(good, b, 1);
  ShaderStoreContents r = ReadShaderStore(good.data(), good.size());
  ASSERT_TRUE(r.header_valid);
  ASSERT_EQ(r.shaders.size(), 2u);
  EXPECT_EQ(r.shaders[1].words, b);
  EXPECT_EQ(r.shaders[1].type, ShaderType::kPixel);
  // With nothing damaged the valid size reaches the end of the file: 32 + 12 + 8 is 52.
  EXPECT_EQ(r.valid_size, good.size());

  // The valid size is where the last good record ends, and the loader cuts the file there. It is 0
  // when the header itself is refused, because then no byte of the file can be kept. Reading stops
  // at the first bad record: in the "bad hash" row the third record is intact, yet it is not
  // returned.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool header_valid;
    size_t shaders;
    uint64_t valid_size;
  } cases[] = {
      // A shader of no words reads as one, with nothing to read into.
      {"a record without words", [&] { auto v = header; PutShader(v, {}); PutShader(v, a); return v; }(), true, 2,
       after_a + 12},
      {"truncated in the words", std::vector<uint8_t>(good.begin(), good.end() - 1), true, 1, after_a},
      {"truncated in a header", std::vector<uint8_t>(good.begin(), good.begin() + long(after_a) + 5), true, 1, after_a},
      {"wrong magic", [&] { auto v = good; v[0] ^= 1; return v; }(), false, 0, 0},
      {"wrong version", [&] { auto v = good; v[4] ^= 1; return v; }(), false, 0, 0},
      {"bad hash", [&] { auto v = header; PutShader(v, a); PutShader(v, b, 0, true); PutShader(v, c); return v; }(),
       true, 1, after_a},
      // A count of 2^31 - 1 words (8 GiB) must stop the read, not size a buffer.
      {"huge count", [&] { auto v = header; PutShader(v, a); uint64_t h = 0; Put(v, &h, 8); PutU32(v, 0x7FFFFFFF); return v; }(),
       true, 1, after_a},
      {"count past the longest shader", [&] {
         // Here all the words are present and their hash is right, so only the length limit can
         // stop the read. In the row above it is the missing bytes that do.
         auto v = header; PutShader(v, a); PutShader(v, std::vector<uint32_t>(kMaxShaderWords + 1)); return v; }(),
       true, 1, after_a},
      {"empty", {}, false, 0, 0},
  };
  for (const auto& k : cases) {
    r = ReadShaderStore(k.bytes.data(), k.bytes.size());
    EXPECT_EQ(r.header_valid, k.header_valid) << k.name;
    EXPECT_EQ(r.shaders.size(), k.shaders) << k.name;
    EXPECT_EQ(r.valid_size, k.valid_size) << k.name;
  }

  // The loader cuts the file at the last good record, or empties a foreign one down to a fresh header.
  WriteBytes(Path("s.xsh"), cases[5].bytes);
  // The file holds the "bad hash" row, picked by its position in the table, so rows added before
  // it would change what is tested here. One record survives, and the intact one behind the damage
  // is cut off with it.
  std::unique_ptr<StdioStoreFile> f = StdioStoreFile::Open(Path("s.xsh"));
  ASSERT_NE(f, nullptr);
  const std::optional<ShaderStoreContents> loaded = LoadAndRepairShaderStore(*f);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->shaders.size(), 1u);
  // The handle has to be gone before the size is checked and before the path is written anew.
  f.reset();
  EXPECT_EQ(std::filesystem::file_size(Path("s.xsh")), after_a);
  // Row 3 is the wrong magic: the whole contents go and a new header of 8 bytes takes their place.
  WriteBytes(Path("s.xsh"), cases[3].bytes);
  f = StdioStoreFile::Open(Path("s.xsh"));
  EXPECT_TRUE(LoadAndRepairShaderStore(*f));
  f.reset();
  EXPECT_EQ(std::filesystem::file_size(Path("s.xsh")), 8u);
}

TEST_F(StoreFiles, PipelineStoreDamage) {
  std::vector<uint8_t> header;
  // The pipeline store header is three words, 12 bytes, with the path tag between magic and
  // version. Records are 72 bytes each, an 8-byte hash and 64 bytes of description.
  PutU32(header, kPipelineStoreMagic);
  PutU32(header, kPipelineStorePathTagRtv);
  PutU32(header, kPipelineStoreVersion);
  const StoredPipelineDescription p1 = Pipeline(1), p2 = Pipeline(2);
  std::vector<uint8_t> one = header;
  Put(one, &p1, sizeof p1);
  std::vector<uint8_t> two_bad = one;
  StoredPipelineDescription damaged = p2;
  // The hash was computed before this bit flips, so it no longer fits the description. The good
  // record put behind this one must be lost too, which leaves 12 + 72 = 84 bytes.
  damaged.description.state_b ^= 1;
  Put(two_bad, &damaged, sizeof damaged);
  Put(two_bad, &p1, sizeof p1);

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t tag;
    size_t records;
    // The file size after loading. A header with another tag leaves just a new 12-byte header, and
    // a partial record is removed whole: 124 bytes become 84.
    uint64_t repaired_size;
  } cases[] = {
      {"12 + 72 bytes", one, kPipelineStorePathTagRtv, 1, 84},
      {"12 + 71 bytes", std::vector<uint8_t>(one.begin(), one.end() - 1), kPipelineStorePathTagRtv, 0, 12},
      {"the other path's tag", one, kPipelineStorePathTagRov, 0, 12},
      {"a bad hash cuts there", two_bad, kPipelineStorePathTagRtv, 1, 84},
      {"a partial record after whole ones", [&] { auto v = one; v.resize(v.size() + 40); return v; }(),
       kPipelineStorePathTagRtv, 1, 84},
  };
  // Each row is read twice, once from memory for the record count and once through a real file for
  // the repair, so the two have to agree on where the good part ends.
  for (const auto& k : cases) {
    EXPECT_EQ(ReadPipelineStore(k.bytes.data(), k.bytes.size(), k.tag).records.size(), k.records) << k.name;
    WriteBytes(Path("p.xpso"), k.bytes);
    std::unique_ptr<StdioStoreFile> f = StdioStoreFile::Open(Path("p.xpso"));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(LoadAndRepairPipelineStore(*f, k.tag)) << k.name;
    f.reset();
    EXPECT_EQ(std::filesystem::file_size(Path("p.xpso")), k.repaired_size) << k.name;
  }
  // A rewritten header carries the current path's tag.
  const PipelineStoreContents rewritten = [&] {
    std::vector<uint8_t> bytes(std::filesystem::file_size(Path("p.xpso")));
    std::ifstream(Path("p.xpso"), std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&p1), reinterpret_cast<const uint8_t*>(&p1) + 72);
    return ReadPipelineStore(bytes.data(), bytes.size(), kPipelineStorePathTagRtv);
  }();
  EXPECT_TRUE(rewritten.header_valid);
}

TEST_F(StoreFiles, RoundTripThroughTheWriterThread) {
  // The fixed seed makes each run use the same shaders, so a failure can be repeated.
  std::mt19937 random(5);
  std::vector<std::vector<uint32_t>> shaders(10000);
  for (auto& s : shaders) {
    // At least one word each, because the check at the end looks at the first word of every
    // shader.
    s.resize(1 + random() % 200);
    for (uint32_t& w : s) w = uint32_t(random());
  }
  std::vector<StoredPipelineDescription> pipelines;
  for (uint64_t i = 0; i < 100000; ++i) pipelines.push_back(Pipeline(i));

  std::unique_ptr<StdioStoreFile> sf = StdioStoreFile::Open(Path("r.xsh"));
  std::unique_ptr<StdioStoreFile> pf = StdioStoreFile::Open(Path("r.xpso"));
  ASSERT_TRUE(sf && pf);
  // Loading a new, empty file gives it its header. This has to come before the writer starts,
  // since the writer appends records only.
  ASSERT_TRUE(LoadAndRepairShaderStore(*sf));
  ASSERT_TRUE(LoadAndRepairPipelineStore(*pf, kPipelineStorePathTagRov));
  std::vector<uint64_t> hashes;
  {
    // The writer works through plain pointers to both files and to the queued words. They are
    // declared outside this block so that they outlive its thread.
    StoreWriter writer(sf.get(), pf.get());
    for (size_t i = 0; i < shaders.size(); ++i) {
      // The stored hash is over the guest (big-endian) words.
      std::vector<uint32_t> guest(shaders[i].size());
      // The words are handed over in host order and stored swapped. The reader checks the hash
      // against the stored bytes, so a record written without the swap would be refused on
      // loading.
      for (size_t w = 0; w < guest.size(); ++w) guest[w] = __builtin_bswap32(shaders[i][w]);
      hashes.push_back(XXH3_64bits(guest.data(), guest.size() * 4));
      writer.QueueShader({hashes.back(), ShaderType(i & 1), &shaders[i]});
      // Flush requests are mixed in with the queueing, so that flushing in the middle of the
      // stream is tested along with the final write.
      if (i % 1000 == 0) writer.RequestFlush(true, true);
    }
    for (const auto& p : pipelines) writer.QueuePipeline(p);
  }  // the writer ends after writing what was queued
  // The stores are opened and loaded again as a later run would do it, and the results come from
  // the files, not from anything the writer kept.
  sf = StdioStoreFile::Open(Path("r.xsh"));
  pf = StdioStoreFile::Open(Path("r.xpso"));
  const std::optional<ShaderStoreContents> s = LoadAndRepairShaderStore(*sf);
  const std::optional<PipelineStoreContents> p = LoadAndRepairPipelineStore(*pf, kPipelineStorePathTagRov);
  sf.reset();
  pf.reset();
  ASSERT_TRUE(s && p);
  ASSERT_EQ(s->shaders.size(), shaders.size());
  for (size_t i = 0; i < shaders.size(); ++i) {
    // Comparing by index also fixes the order: records have to lie in the file in the order they
    // were queued.
    ASSERT_EQ(s->shaders[i].hash, hashes[i]);
    ASSERT_EQ(s->shaders[i].type, ShaderType(i & 1));
    ASSERT_EQ(s->shaders[i].words.size(), shaders[i].size());
    ASSERT_EQ(s->shaders[i].words[0], __builtin_bswap32(shaders[i][0]));
  }
  ASSERT_EQ(p->records.size(), pipelines.size());
  EXPECT_EQ(std::memcmp(p->records.data(), pipelines.data(), pipelines.size() * sizeof(pipelines[0])), 0);
  // The exact size rules out stray bytes that a loader might skip or cut: one header, 72 bytes for
  // each record and nothing else.
  EXPECT_EQ(std::filesystem::file_size(Path("r.xpso")), 12 + 72 * pipelines.size());
}

// A store file in memory, holding the bytes it starts with, whose appends, flushes and cuts fail where a case asks
// (counted from 0).
class FailingFile final : public StoreFile {
 public:
  // The indices count from 0 and the counters never go negative, so -1 means that no append or
  // flush fails.
  FailingFile(std::vector<uint8_t> bytes, int short_append, int failed_flush, bool cut_fails)
      : short_append_(short_append), failed_flush_(failed_flush), cut_fails_(cut_fails), bytes_(std::move(bytes)) {}

  bool Append(const void* data, size_t size) override {
    std::lock_guard lock(mutex_);
    // The counter goes up whether or not the write fails, so exactly one append is short and the
    // next one works again.
    const bool fail = appends_++ == short_append_;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A short write leaves half of its bytes behind, as a full disk might. Without this partial
    // record the cut would have nothing to remove.
    bytes_.insert(bytes_.end(), p, p + (fail ? size / 2 : size));
    return !fail;
  }
  bool Flush() override {
    std::lock_guard lock(mutex_);
    // Waking the waiter before the counter rises is fine, because the lock is held until the
    // return value, and with it the increment, has been evaluated. The waiter can look at the
    // count only after that.
    cv_.notify_all();
    // A failed flush is counted too, otherwise the test would wait forever for it.
    return flushes_++ != failed_flush_;
  }
  bool Truncate(uint64_t size) override {
    std::lock_guard lock(mutex_);
    if (cut_fails_) return false;
    bytes_.resize(size_t(size));
    return true;
  }
  uint64_t Size() override {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }

  void WaitForFlushes(int count) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a flush that came before this call is not
    // missed.
    cv_.wait(lock, [&] { return flushes_ >= count; });
  }
  // Returns a copy made under the lock, as the writer thread may be appending at the same time.
  std::vector<uint8_t> bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  int appends() {
    std::lock_guard lock(mutex_);
    return appends_;
  }

 private:
  const int short_append_, failed_flush_;
  const bool cut_fails_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  int appends_ = 0, flushes_ = 0;
};

// Three shaders, each flushed before the next is queued; one write or flush fails. Only what that flush would have
// made whole is lost, and the records after it still load.
TEST_F(StoreFiles, AFailedWriteLosesOnlyWhatWasNotFlushed) {
  const std::vector<std::vector<uint32_t>> shaders = {{1, 2, 3}, {4, 5, 6, 7}, {8, 9}};
  const std::string dropped = "Failed to write the guest shader storage file, the records not yet flushed to it are dropped";
  const std::string given_up =
      "Failed to cut the guest shader storage file back to its last whole record, nothing more will be written to it";
  // The loaded column lists indices into the shaders above. Each record takes one append, so 3
  // appends mean that the writer went on after the failure and 2 that the third shader was never
  // tried.
  const struct {
    const char* name;
    int short_append;
    int failed_flush;
    bool cut_fails;
    std::vector<size_t> loaded;
    int appends;
  } cases[] = {
      {"short write", 1, -1, false, {0, 2}, 3},
      {"failed flush", -1, 1, false, {0, 2}, 3},
      // The partial record stays: appending behind it would only hide more records.
      {"short write that cannot be cut back", 1, -1, true, {0}, 2},
  };
  for (const auto& k : cases) {
    test::LogLines log;
    std::vector<uint8_t> header;
    PutU32(header, kShaderStoreMagic);
    PutU32(header, kShaderStoreVersion);
    // The file starts with a valid header, so append 0 is the first shader's record.
    FailingFile file(header, k.short_append, k.failed_flush, k.cut_fails);
    std::vector<uint64_t> hashes;
    {
      // The writer is given no pipeline file, and the flush requests below leave that store out.
      StoreWriter writer(&file, nullptr);
      for (size_t i = 0; i < shaders.size(); ++i) {
        std::vector<uint32_t> guest(shaders[i].size());
        for (size_t w = 0; w < guest.size(); ++w) guest[w] = __builtin_bswap32(shaders[i][w]);
        hashes.push_back(XXH3_64bits(guest.data(), guest.size() * 4));
        writer.QueueShader({hashes.back(), ShaderType::kVertex, &shaders[i]});
        // Waiting for each flush keeps the records in separate batches, so a failure can take only
        // one shader with it. When the cut fails the loop waits for shader 0 only, as a second
        // flush never comes.
        writer.RequestFlush(true, false);
        // A file given up is not flushed again.
        if (!k.cut_fails || int(i) < k.short_append) file.WaitForFlushes(int(i) + 1);
      }
    }
    const std::vector<uint8_t> bytes = file.bytes();
    const ShaderStoreContents r = ReadShaderStore(bytes.data(), bytes.size());
    std::vector<size_t> loaded;
    for (const StoredShader& shader : r.shaders) {
      // A hash that is not among those queued gives index 3, which no expected list contains, so a
      // foreign record fails the comparison.
      loaded.push_back(size_t(std::find(hashes.begin(), hashes.end(), shader.hash) - hashes.begin()));
    }
    EXPECT_EQ(loaded, k.loaded) << k.name;
    EXPECT_EQ(file.appends(), k.appends) << k.name;
    // The message must appear exactly once: a later batch must not report the same failure again.
    EXPECT_EQ(log.Starting(dropped).size(), 1u) << k.name;
    EXPECT_EQ(log.Starting(given_up).size(), k.cut_fails ? 1u : 0u) << k.name;
  }
}

// What stdio still holds of a failed write must not reach the file behind the cut.
TEST_F(StoreFiles, CuttingAFileDropsWhatWasNotFlushed) {
  std::unique_ptr<StdioStoreFile> f = StdioStoreFile::Open(Path("c.bin"));
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Append("whole", 5) && f->Flush());
  ASSERT_TRUE(f->Append("partial", 7));
  // The 7 bytes may still sit in the stdio buffer, where cutting the file on disk would not touch
  // them. If they were kept, the next flush would write them after "whole" and the size would be
  // 16, not 9.
  ASSERT_TRUE(f->Truncate(5));
  ASSERT_TRUE(f->Append("next", 4) && f->Flush());
  EXPECT_EQ(f->Size(), 9u);
  f.reset();
  std::string text(9, '\0');
  std::ifstream(Path("c.bin"), std::ios::binary).read(text.data(), 9);
  EXPECT_EQ(text, "wholenext");
}

std::string Xxhsum(const std::filesystem::path& path) {
  // Output and errors are joined, so that a failed check in the test prints whatever the tool
  // said.
  const test_support::ChildResult r = test_support::RunChild({"/usr/bin/xxhsum", "-H3", path.string()});
  return r.started ? r.out + r.err : r.error;
}

// The stored hashes are plain XXH3-64 of the stored bytes, as the standard tool computes them.
TEST_F(StoreFiles, StoredHashesAreWhatXxhsumComputes) {
  std::vector<uint8_t> shader_bytes;
  PutU32(shader_bytes, kShaderStoreMagic);
  PutU32(shader_bytes, kShaderStoreVersion);
  PutShader(shader_bytes, {0x12345678, 0x9ABCDEF0, 0x0BADF00D});
  const ShaderStoreContents s = ReadShaderStore(shader_bytes.data(), shader_bytes.size());
  ASSERT_EQ(s.shaders.size(), 1u);
  // The words start at byte 20, after 8 bytes of store header and 12 of record header. The tool
  // must see only these, since the hash covers nothing else.
  WriteBytes(Path("words.bin"), std::vector<uint8_t>(shader_bytes.begin() + 20, shader_bytes.end()));
  const StoredPipelineDescription p = Pipeline(77);
  // Bytes 0 to 7 are the hash itself; the 64 bytes after it are what it covers.
  std::vector<uint8_t> description(reinterpret_cast<const uint8_t*>(&p) + 8, reinterpret_cast<const uint8_t*>(&p) + 72);
  WriteBytes(Path("description.bin"), description);

  const std::string words = Xxhsum(Path("words.bin"));
  ASSERT_NE(words.find("XXH3"), std::string::npos) << words;  // the tool is installed by scripts/install-deps
  // The tool prints all 16 hex digits, so the value is padded with zeros; without that a hash with
  // a leading zero would not be found.
  EXPECT_NE(words.find(fmt::format("= {:016x}", s.shaders[0].hash)), std::string::npos) << words;
  EXPECT_NE(Xxhsum(Path("description.bin")).find(fmt::format("= {:016x}", p.description_hash)), std::string::npos);
}

}  // namespace
}  // namespace ziv::graphics::pipeline_store
