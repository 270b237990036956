// Guards a test that puts FIFOs where the program reads files: should the program block opening one, the
// watchdog opens it for writing after a timeout, which releases the reader, and records that it had to.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace ziv::test {

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::vector<std::filesystem::path> fifos, std::chrono::milliseconds timeout = std::chrono::seconds(2))
      : fifos_(std::move(fifos)), thread_([this, timeout] { Watch(timeout); }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // True when a reader blocked on one of the FIFOs and had to be released.
  bool fired() const { return fired_; }

 private:
  void Watch(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, timeout, [this] { return done_; })) return;
    while (!done_) {
      for (const auto& fifo : fifos_) {
        // Succeeds only while a reader has the FIFO open (or is opening it): that reader then sees end of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          fired_ = true;
          ::close(fd);
        }
      }
      wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
  }

  std::vector<std::filesystem::path> fifos_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace ziv::test
