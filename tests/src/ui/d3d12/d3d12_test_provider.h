// The runtime's Direct3D 12 provider on lavapipe under the validation layer, for the tests of src/ui/d3d12, with
// the log lines of the test captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "d3d12_test_device.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::test {

class D3D12ProviderTest : public LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    sink_ = std::make_shared<LogCaptureSink>();
    sink_->set_pattern("%v");
    AddSink(sink_);
  }
  void TearDown() override {
    RemoveSink(sink_);
    LavapipeTest::TearDown();
  }
  bool Logged(const std::string& text) const { return LogCount(text) != 0; }
  size_t LogCount(const std::string& text) const {
    size_t count = 0;
    for (const auto& entry : sink_->TakeSnapshot().entries) {
      if (entry.text.find(text) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  std::shared_ptr<LogCaptureSink> sink_;
};

}  // namespace ziv::test
