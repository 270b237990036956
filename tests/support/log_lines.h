// Captures the log lines of a test run, to check the texts the code logs.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"

namespace ziv::graphics::test {

class LogLines {
 public:
  LogLines() {
    ziv::InitLoggingEarly();
    ziv::SetLogLevel(spdlog::level::trace);
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  ~LogLines() { ziv::RemoveSink(sink_); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : sink_->TakeSnapshot().entries) texts.push_back(e.text);
    return texts;
  }
  // The texts that begin with `prefix`, in order.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> texts;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.text.rfind(prefix, 0) == 0) texts.push_back(e.text);
    }
    return texts;
  }
  bool Contains(const std::string& text) const {
    const auto texts = Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

 private:
  std::shared_ptr<ziv::LogCaptureSink> sink_ = std::make_shared<ziv::LogCaptureSink>();
};

}  // namespace ziv::graphics::test
