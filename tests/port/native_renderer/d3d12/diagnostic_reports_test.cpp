// Strided row writes and their bounds (in 64 bits), the hang report over a breadcrumb ring, and the ray probes of
// a finished slot read from GPU-written readbacks on lavapipe, with the raw visibility file checked by python3.
#include "native_renderer/d3d12/diagnostic_reports.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "child_process.h"
#include "d3d12_test_device.h"
#include "log_lines.h"

namespace {

using aerolith::native::DrawBreadcrumbs;
using aerolith::native::RayProbeReadbacks;
using aerolith::native::ReportCapturedRayProbe;
using aerolith::native::ReportHang;
using aerolith::native::WriteStridedRows;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ziv::test::ComPtr;

// Checks three reporting paths by what they leave behind: the bytes in a stream, the text of log
// lines and a raw file on disk. The row writer and most of the hang report run on plain memory;
// watching a live fence and reading ray probes need a device. Each ray probe test fills bytes on
// the CPU, has the GPU copy them into a readback buffer, hands that to the report with its counts
// or footprint, and compares whole log lines picked by prefix. A report uses up its probes, so a
// second call on the same ones must add no lines.
std::vector<std::string> LinesStartingWith(const ziv::graphics::test::LogLines& log, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& text : log.Texts()) {
    if (text.rfind(start, 0) == 0) found.push_back(text);
  }
  return found;
}

TEST(WriteStridedRowsTest, WritesOnlyWhenEveryByteReadLiesInsideTheSpan) {
  std::vector<uint8_t> bytes(4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 1);
  struct Case {
    size_t size;
    uint32_t offset, row_bytes, stride, rows;
    bool written;
  };
  // The rule is offset + stride * (rows - 1) + row_bytes <= size, with row_bytes between 1 and the
  // stride and at least one row. The last row needs only its own bytes, not a full stride. In the
  // fourth row 1100 + 3 * 1000 + 8 = 4108, which is 12 bytes too many.
  const Case cases[] = {
      {4096, 0, 16, 16, 256, true},                   // exactly the whole span
      {4096, 0, 16, 16, 257, false},                  // one row past its end
      {4096, 100, 8, 1000, 4, true},                  // 100 + 3 * 1000 + 8 <= 4096
      {4096, 1100, 8, 1000, 4, false},                // one row too many from there
      {4096, 4090, 6, 6, 1, true},                    // a single row only needs offset + R <= size
      {4096, 4091, 6, 6, 1, false},                   //
      {4096, 4097, 1, 1, 1, false},                   // offset past the end
      {4096, 0, 0, 16, 4, false},                     // empty rows
      {4096, 0, 17, 16, 4, false},                    // rows longer than the stride
      {4096, 0, 16, 16, 0, false},                    // no rows
      {4096, 0, 16, 0x10000, 0x10001, false},         // stride * (rows - 1) = 2^32: 0 in 32 bits
      {4096, 0, 16, 0x80000000u, 3, false},           // 2^32 again, from a large stride
      {4096, 0, 4, 0xFFFFFFFFu, 0xFFFFFFFFu, false},  // near 2^64
  };
  for (const Case& c : cases) {
    std::ostringstream out(std::ios::binary);
    const bool written = WriteStridedRows(out, {bytes.data(), c.size}, c.offset, c.row_bytes, c.stride, c.rows);
    EXPECT_EQ(written, c.written) << c.offset << " " << c.row_bytes << " " << c.stride << " " << c.rows;
    // The range is checked before the first write, so a refused call leaves no partial output.
    if (!c.written) {
      EXPECT_TRUE(out.str().empty());
    }
  }
}

TEST(WriteStridedRowsTest, PadsEachRowWithZeroBytesUpToTheStrideAndStopsAtAFailedStream) {
  std::vector<uint8_t> bytes(2000, 0xAB);
  // The values run from 1 to 251 and are never 0, so a padding byte cannot be mistaken for data.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251 + 1);
  // A stride of 5 equals the row length and needs no padding at all; 600 needs 595 bytes, which is
  // two whole pieces and 83 bytes more.
  for (uint32_t stride : {5u, 600u}) {  // padding shorter than and longer than one 256-byte piece
    std::ostringstream out(std::ios::binary);
    ASSERT_TRUE(WriteStridedRows(out, bytes, 3, 5, stride, 3));
    std::string expected;
    for (uint32_t row = 0; row < 3; ++row) {
      expected.append(reinterpret_cast<const char*>(&bytes[3 + row * stride]), 5);
      // The last row is padded like the others, so the output is rows * stride bytes long: 1800
      // for a stride of 600.
      expected.append(stride - 5, '\0');
    }
    EXPECT_EQ(out.str(), expected) << stride;
  }
  std::ostringstream failed;
  // The range of this call is valid, so the false result can come only from the stream's state.
  failed.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteStridedRows(failed, bytes, 0, 4, 4, 2));
}

// One state of the breadcrumbs at the time of a hang: the number the GPU last wrote, and how many
// draws the CPU recorded.
struct HangCase {
  uint32_t last;
  uint32_t recorded;
  uint32_t overwritten;  // a draw whose ring record a later draw took, or 0
  std::vector<uint32_t> details;  // the draws named, the first as done
};

// The record every test draw n leaves in the ring.
aerolith::native::DrawBreadcrumb Crumb(uint32_t n) { return {n, 3, 0xAA, 0xBB00u + n, 100u + n, "draw", 4, 2 * n}; }

TEST(ReportHangTest, NamesTheLastCompletedDrawAndUpToFourPendingOnesThenWatchesSixTimes) {
  // The report looks at the last completed draw and the four numbers after it, and stops at the
  // recorded count. A lost record uses up its place: with 12 overwritten the list is 10, 11, 13,
  // 14 and does not reach 15. From 0xFFFFFFFB the window ends exactly at 0xFFFFFFFF; from
  // 0xFFFFFFFC it would wrap, and no draw is named.
  const HangCase cases[] = {
      {10, 12, 0, {10, 11, 12}},
      {10, 40, 12, {10, 11, 13, 14}},
      {0, 0, 0, {}},
      {0, 3, 0, {1, 2, 3}},  // nothing completed yet: 0 is no draw
      {0xFFFFFFFBu, 0xFFFFFFFFu, 0, {0xFFFFFFFBu, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}},
      {0xFFFFFFFCu, 0xFFFFFFFFu, 0, {}},  // the window would pass 0xFFFFFFFF
  };
  for (const HangCase& c : cases) {
    auto crumbs = std::make_unique<DrawBreadcrumbs>();
    crumbs->recorded = c.recorded;
    // The counter has 64 bits because a 32-bit one could never pass a recorded count of
    // 0xFFFFFFFF, and the loop would not end. Up to eight records after the last completed draw
    // are filled, more than the report may name, so its own limit is what cuts the list.
    for (uint64_t n = std::max<uint64_t>(c.last, 1); n <= std::min<uint64_t>(c.recorded, uint64_t(c.last) + 8); ++n) {
      crumbs->ring[n % DrawBreadcrumbs::kRing] = Crumb(uint32_t(n));
    }
    // A later draw that reuses this slot has a number one ring length higher. The report has to
    // notice that the stored number is not the one it looked for.
    if (c.overwritten) crumbs->ring[c.overwritten].number = c.overwritten + DrawBreadcrumbs::kRing;
    volatile uint32_t word = c.last;
    crumbs->word = &word;
    ziv::graphics::test::LogLines log;
    int sleeps = 0;
    // The sleep is passed in, so the watch of six times 500 ms takes no real time here, and the
    // callback can play the part of the GPU between two readings. Device and fence are null, which
    // the watch lines show as zeros.
    ReportHang(*crumbs, nullptr, nullptr, [&](uint32_t ms) {
      EXPECT_EQ(ms, 500u);
      ++sleeps;
      word = word + 1;  // the GPU moves on while it is watched
    });
    EXPECT_EQ(sleeps, 6);
    EXPECT_THAT(LinesStartingWith(log, "native: GPU hang"),
                ElementsAre(fmt::format("native: GPU hang diagnostics: last completed draw #{} of {} recorded", c.last,
                                        c.recorded)));
    std::vector<std::string> details;
    // These sums wrap in 32 bits just as those in Crumb do, so the expected text also holds for
    // numbers near 0xFFFFFFFF: frame 100 + 0xFFFFFFFB is 95.
    for (uint32_t n : c.details) {
      details.push_back(
          fmt::format("native:   {} draw #{} frame {} pass 3 prim 4 count {} vs 00000000000000AA ps {:016X}",
                      n == c.last ? "done" : "pending", n, 100u + n, 2 * n, 0xBB00u + n));
    }
    EXPECT_THAT(LinesStartingWith(log, "native:   "), ElementsAreArray(details)) << c.last;
    const auto watch = LinesStartingWith(log, "native: hang watch ");
    ASSERT_EQ(watch.size(), 6u);
    // The first line already shows last + 1, so each reading comes after its sleep. Near the top
    // of the range both the word and this sum wrap: 0xFFFFFFFC + 6 gives 2.
    EXPECT_EQ(watch[0], fmt::format("native: hang watch 0: crumb {} fence 0 removed 00000000", c.last + 1));
    EXPECT_EQ(watch[5], fmt::format("native: hang watch 5: crumb {} fence 0 removed 00000000", c.last + 6));
  }
}

TEST(ReportHangTest, DoesNothingWithoutABreadcrumbWord) {
  auto crumbs = std::make_unique<DrawBreadcrumbs>();
  crumbs->recorded = 5;
  ziv::graphics::test::LogLines log;
  // The word pointer is left unset. Without it there is no completed number to report, so not even
  // the header line appears and the sleep callback must not run.
  ReportHang(*crumbs, nullptr, nullptr, [](uint32_t) { ADD_FAILURE() << "slept"; });
  EXPECT_THAT(LinesStartingWith(log, "native"), IsEmpty());
}

class HangReportDeviceTest : public ziv::test::D3D12DeviceTest {};

TEST_F(HangReportDeviceTest, WatchLinesReadTheFrameFenceAndTheDevicesRemovedReason) {
  ASSERT_EQ(queue->Signal(fence.Get(), 41), S_OK);
  // The fence has to reach 41 before the report starts, or the watch lines could show an older
  // value.
  ASSERT_EQ(fence->SetEventOnCompletion(41, event), S_OK);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  auto crumbs = std::make_unique<DrawBreadcrumbs>();
  volatile uint32_t word = 0;
  crumbs->word = &word;
  ziv::graphics::test::LogLines log;
  ReportHang(*crumbs, device.Get(), fence.Get(), [](uint32_t) {});
  const auto watch = LinesStartingWith(log, "native: hang watch ");
  ASSERT_EQ(watch.size(), 6u);
  // The breadcrumb stays at 0 because this sleep callback does not change the word; the removed
  // reason of a working device is S_OK.
  EXPECT_EQ(watch[3], "native: hang watch 3: crumb 0 fence 41 removed 00000000");
}

// The probes' readbacks are filled by the GPU (a copy from an upload buffer), as the ray-tracing probes fill them.
class RayProbeTest : public ziv::test::D3D12DeviceTest {
 protected:
  // The error_code overload does not throw when a test has created no folder. The parent is
  // removed because it is the folder named after the process.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_.parent_path(), ec);
    D3D12DeviceTest::TearDown();
  }
  ComPtr<ID3D12Resource> Readback(const std::vector<uint8_t>& bytes) {
    ComPtr<ID3D12Resource> upload = CreateUploadBuffer(bytes.data(), bytes.size());
    ComPtr<ID3D12Resource> readback =
        CreateBuffer(D3D12_HEAP_TYPE_READBACK, bytes.size(), D3D12_RESOURCE_STATE_COPY_DEST);
    // The upload buffer is held only by a local variable, so the copy has to finish on the GPU
    // before this function returns; ExecuteAndWait ensures that. A readback heap resource is
    // created in COPY_DEST and stays there, so no barrier is needed.
    list->CopyBufferRegion(readback.Get(), 0, upload.Get(), 0, bytes.size());
    ExecuteAndWait();
    return readback;
  }
  // The type of the value picks the overload: 1u stores an integer and 1.0f a float, while a plain
  // int would be ambiguous. memcpy avoids any demand on alignment.
  static void Put(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); }
  static void Put(std::vector<uint8_t>& bytes, size_t at, float value) { std::memcpy(&bytes[at], &value, 4); }

  // The process number keeps tests running at the same time apart. The fixture does not create the
  // "dumps" folder itself; the report has to.
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("aerolith_ray_probe_" + std::to_string(getpid())) / "dumps";
};

// By column mod 5: valid and occluded, valid at 1 (not occluded), not finite, below 0, valid and occluded. Per
// row of 1280: 768 valid receivers, 512 occluded, mean 2/3.
float Visibility(uint32_t x) {
  // The three valid values 0.25, 1 and 0.75 add up to 2, hence the mean of 2/3. A row has 256
  // groups of five, so 720 rows give 3 * 256 * 720 = 552960 valid and 2 * 256 * 720 = 368640
  // occluded.
  const float values[5] = {0.25f, 1.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f, 0.75f};
  return values[x % 5];
}

TEST_F(RayProbeTest, VisibilityImageIsCountedAndDumpedWithZeroPaddedRowsThatPythonReadsBack) {
  // The script recounts everything from the file alone. It expects a header of four 32-bit words
  // (width, height, format, pitch) and then the rows with their padding; format 41 is
  // DXGI_FORMAT_R32_FLOAT.
  const std::string check = R"(
import array, math, sys
data = open(sys.argv[1], 'rb').read()
head = array.array('I', data[:16])
w, h, fmt, pitch = head
assert fmt == 41, fmt
assert len(data) == 16 + h * pitch, (len(data), h, pitch)
valid = occluded = 0
total = 0.0
for y in range(h):
    row = data[16 + y * pitch: 16 + (y + 1) * pitch]
    assert row[w * 4:] == bytes(pitch - w * 4), y
    for v in array.array('f', row[:w * 4]):
        if math.isfinite(v) and 0.0 <= v <= 1.0:
            valid += 1
            occluded += v < 1.0
            total += v
print(w, h, pitch, valid, occluded, '%.6g' % (total / valid))
)";
  struct Case {
    uint32_t pitch;
    uint64_t offset;
  };
  // 5120 is 1280 texels of 4 bytes with no padding. The second case has 256 padding bytes per row
  // and starts 512 bytes into the buffer, so a reader that ignored the footprint's offset or pitch
  // would count wrong texels.
  for (const Case& c : {Case{5120, 0}, Case{5376, 512}}) {
    const uint32_t width = 1280, height = 720;
    std::vector<uint8_t> bytes(c.offset + size_t(height) * c.pitch, 0xAB);  // the padding is not zero here
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) Put(bytes, c.offset + size_t(y) * c.pitch + x * 4, Visibility(x));
    }
    RayProbeReadbacks probes;
    probes.visibility.readback = Readback(bytes);
    // A byte count other than 0 marks a result as waiting to be read; the report sets it back to
    // 0, which is checked below.
    probes.visibility.pending_bytes = bytes.size();
    probes.visibility.swap = 77;
    probes.visibility.footprint.Offset = c.offset;
    probes.visibility.footprint.Footprint = {DXGI_FORMAT_R32_FLOAT, width, height, 1, c.pitch};
    ziv::graphics::test::LogLines log;
    ReportCapturedRayProbe(probes, dir_.string());
    const std::filesystem::path file = dir_ / "rt_visibility_s77.raw";
    EXPECT_EQ(probes.visibility.pending_bytes, 0u);
    EXPECT_THAT(LinesStartingWith(log, "native captured visibility"),
                ElementsAre("native captured visibility completed: valid_receivers=552960 occluded=368640 "
                            "mean_visibility=0.666667 dump=" +
                            file.string() + " saved=true (partial opaque scene; shadows not composed)"));
    // The 512 bytes before the image do not go into the file: for the second case it holds 16 +
    // 720 * 5376 = 3870736 bytes.
    EXPECT_EQ(std::filesystem::file_size(file), 16u + 720u * c.pitch);
    const auto run = test_support::RunChild({"/usr/bin/python3", "-c", check, file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("1280 720 {} 552960 368640 0.666667\n", c.pitch));
    ReportCapturedRayProbe(probes, dir_.string());  // read once
    EXPECT_EQ(LinesStartingWith(log, "native captured visibility").size(), 1u);
  }
}

TEST_F(RayProbeTest, VisibilityWithoutAUsableDumpFolderStillLogsItsStatistics) {
  std::vector<uint8_t> bytes(4 * 4 * 2);
  for (size_t i = 0; i < 8; ++i) Put(bytes, i * 4, i < 4 ? 0.5f : 1.0f);
  std::filesystem::create_directories(dir_.parent_path());
  // A regular file stands where the dump path needs a folder, so creating the folder below it must
  // fail whatever rights the user has.
  std::ofstream(dir_.parent_path() / "file") << "x";
  struct Case {
    std::string dir;
    std::string dump;
  };
  const std::string blocked = (dir_.parent_path() / "file" / "below").string();
  // With no folder given the logged path is empty; with a blocked one the path that was tried is
  // still named. Both say saved=false, and the statistics do not depend on the dump.
  for (const Case& c : {Case{"", ""}, Case{blocked, blocked + "/rt_visibility_s5.raw"}}) {
    RayProbeReadbacks probes;
    probes.visibility.readback = Readback(bytes);
    probes.visibility.pending_bytes = bytes.size();
    probes.visibility.swap = 5;
    probes.visibility.footprint.Footprint = {DXGI_FORMAT_R32_FLOAT, 4, 2, 1, 16};
    ziv::graphics::test::LogLines log;
    ReportCapturedRayProbe(probes, c.dir);
    EXPECT_THAT(LinesStartingWith(log, "native captured visibility"),
                ElementsAre("native captured visibility completed: valid_receivers=8 occluded=4 "
                            "mean_visibility=0.75 dump=" +
                            c.dump + " saved=false (partial opaque scene; shadows not composed)"));
  }
}

TEST_F(RayProbeTest, DepthAgreementAndRaysAreSummarisedOnceEach) {
  struct Sample {
    uint32_t valid, hit;
    float error;
  };
  // The first sample is not valid, so its hit does not count: 7 valid, 6 hits. NAN is a hit
  // without a usable error, which leaves 0.001, 0.005, 0.02, 0.3 and 0.5 in order. Two are within
  // 0.01, the median is 0.02, and the 95th percentile 0.3 fits position 0.95 * 4 = 3.8 rounded
  // down to 3.
  const Sample samples[] = {{0, 1, 0.0f}, {1, 0, 0.0f},   {1, 1, 0.02f}, {1, 1, 0.005f},
                            {1, 1, NAN},  {1, 1, 0.001f}, {1, 1, 0.5f},  {1, 1, 0.3f}};
  // Records are 32 bytes with valid at 0, hit at 4 and the error at 28. The filler between them
  // makes a read at a wrong offset show up in the numbers.
  std::vector<uint8_t> depth(sizeof(samples) / sizeof(samples[0]) * 32, 0xEE);
  for (size_t i = 0; i < std::size(samples); ++i) {
    Put(depth, i * 32, samples[i].valid);
    Put(depth, i * 32 + 4, samples[i].hit);
    Put(depth, i * 32 + 28, samples[i].error);
  }
  struct Ray {
    uint32_t hit, instance, primitive;
    float distance;
  };
  // Any hit value other than 0 is a hit, as the 2 shows. The miss carries an instance and a
  // distance too, but gets no line of its own.
  const Ray rays[] = {{1, 7, 9, 12.5f}, {0, 3, 3, 1.0f}, {2, 1, 2, 0.25f}};
  std::vector<uint8_t> ray_bytes(std::size(rays) * 32, 0xEE);
  for (size_t i = 0; i < std::size(rays); ++i) {
    Put(ray_bytes, i * 32, rays[i].hit);
    Put(ray_bytes, i * 32 + 4, rays[i].instance);
    Put(ray_bytes, i * 32 + 8, rays[i].primitive);
    // The distance lies at byte 16; bytes 12 to 15 keep the filler.
    Put(ray_bytes, i * 32 + 16, rays[i].distance);
  }
  RayProbeReadbacks probes;
  probes.depth_agreement.readback = Readback(depth);
  probes.depth_agreement.samples = std::size(samples);
  probes.rays.readback = Readback(ray_bytes);
  probes.rays.count = std::size(rays);
  ziv::graphics::test::LogLines log;
  ReportCapturedRayProbe(probes, "");
  // The expected lines cover both calls together, so the second one must find nothing left to
  // report.
  ReportCapturedRayProbe(probes, "");
  EXPECT_THAT(LinesStartingWith(log, "native "),
              ElementsAre("native receiver depth agreement: samples=8 valid=7 hits=6 within_one_percent=2 "
                          "relative_error_p50=0.02 p95=0.3 fence_completed=true (coverage/camera experiment; no "
                          "temporal readiness attested)",
                          "native captured DXR hit: ray=0 distance=12.5 primitive=9 instance=7",
                          "native captured DXR hit: ray=2 distance=0.25 primitive=2 instance=1",
                          "native captured DXR execution: rays=3 hits=2 misses=1 "
                          "completed_after_frame_slot_fence=true (probe only; RT shadows/reflections Off)"));
}

TEST_F(RayProbeTest, DepthAgreementWithNoCollectedErrorReportsMinusOne) {
  std::vector<uint8_t> depth(64, 0);
  // The other record stays all zero and is not valid. Neither contributes an error, and -1 stands
  // for a percentile of an empty list, which no real relative error could be.
  Put(depth, 0, 1u);  // valid, no hit
  RayProbeReadbacks probes;
  probes.depth_agreement.readback = Readback(depth);
  probes.depth_agreement.samples = 2;
  ziv::graphics::test::LogLines log;
  ReportCapturedRayProbe(probes, "");
  EXPECT_THAT(LinesStartingWith(log, "native receiver"),
              ElementsAre("native receiver depth agreement: samples=2 valid=1 hits=0 within_one_percent=0 "
                          "relative_error_p50=-1 p95=-1 fence_completed=true (coverage/camera experiment; no temporal "
                          "readiness attested)"));
}

}  // namespace
