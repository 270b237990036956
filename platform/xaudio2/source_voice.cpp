/*
 * Queues caller-owned float buffers for one voice and, on each engine pass, reads, resamples and
 * mixes them into the output. Submitting appends to a queue guarded by queue_mutex_; Render
 * measures that queue, tells the callback how many bytes are short, then drains it through
 * ReadFrames. The lock is never held during a callback, so a callback can submit more data that
 * the same pass still plays. Nothing is consumed until Start has set started_.
 */
#include <algorithm>
#include <cstring>

#include "engine.h"

namespace xaudio2 {

SourceVoice::SourceVoice(Engine* engine, uint32_t channels, uint32_t channel_mask, uint32_t sample_rate,
                         IXAudio2VoiceCallback* callback, std::vector<float> matrix, uint32_t mix_channels,
                         uint32_t mix_rate)
    : engine_(engine),
      channels_(channels),
      channel_mask_(channel_mask),
      sample_rate_(sample_rate),
      callback_(callback),
      matrix_(std::move(matrix)),
      mix_channels_(mix_channels),
      mix_rate_(mix_rate),
      previous_(channels, 0.0f),
      current_(channels, 0.0f) {}

void SourceVoice::GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) {
  if (!details) return;
  *details = {0, 0, channels_, sample_rate_};
}

void SourceVoice::DestroyVoice() { engine_->DestroySource(this); }

HRESULT SourceVoice::Start(uint32_t flags, uint32_t operation_set) {
  if (flags != 0) return XAUDIO2_E_INVALID_CALL;
  started_.store(true);
  return S_OK;
}

HRESULT SourceVoice::SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA* wma) {
  if (!buffer) return E_POINTER;
  if (wma != nullptr || buffer->LoopCount != 0) return XAUDIO2_E_INVALID_CALL;
  // Four bytes per 32-bit float sample: a stereo frame is 8 bytes, so 4,096 bytes give 512 frames.
  uint32_t frame_bytes = channels_ * 4;
  if (!buffer->pAudioData || buffer->AudioBytes == 0 || buffer->AudioBytes % frame_bytes != 0) return E_INVALIDARG;
  uint32_t frames = buffer->AudioBytes / frame_bytes;
  uint32_t end = buffer->PlayLength ? buffer->PlayBegin + buffer->PlayLength : frames;
  // If PlayBegin + PlayLength wraps around 32 bits, end lands below PlayBegin and the last test
  // rejects it.
  if (buffer->PlayBegin >= frames || end > frames || end <= buffer->PlayBegin) return E_INVALIDARG;
  // Taken only after validation, so a rejected buffer does not use up a pending failure.
  if (auto failure = control_internal::TakeFailure(control::Call::kSubmitSourceBuffer)) return *failure;
  std::lock_guard lock(queue_mutex_);
  // Only the descriptor is copied; the samples must stay valid until the buffer has been played.
  queue_.push_back({*buffer, buffer->PlayBegin, end, false});
  return S_OK;
}

uint64_t SourceVoice::QueuedFrames() {
  std::lock_guard lock(queue_mutex_);
  uint64_t frames = 0;
  for (const auto& queued : queue_) frames += queued.end - queued.next;
  return frames;
}

uint32_t SourceVoice::ReadFrames(float* out, uint32_t frames) {
  uint32_t read = 0;
  std::unique_lock lock(queue_mutex_);
  while (read < frames && !queue_.empty()) {
    Queued& front = queue_.front();
    // Saved now because the queue entry is gone by the time OnBufferEnd needs it.
    void* context = front.buffer.pContext;
    if (!front.started) {
      front.started = true;
      // Callbacks run without the queue lock: they may submit more buffers.
      lock.unlock();
      if (callback_) callback_->OnBufferStart(context);
      lock.lock();
      continue;
    }
    uint32_t n = std::min(frames - read, front.end - front.next);
    std::memcpy(out + size_t(read) * channels_,
                reinterpret_cast<const float*>(front.buffer.pAudioData) + size_t(front.next) * channels_,
                size_t(n) * channels_ * sizeof(float));
    front.next += n;
    read += n;
    if (front.next == front.end) {
      bool end_of_stream = front.buffer.Flags & XAUDIO2_END_OF_STREAM;
      // Popped before unlocking, so OnBufferEnd sees a queue without this buffer.
      queue_.pop_front();
      lock.unlock();
      if (callback_) {
        callback_->OnBufferEnd(context);
        if (end_of_stream) callback_->OnStreamEnd();
      }
      lock.lock();
    }
  }
  return read;
}

void SourceVoice::Render(float* mix, uint32_t frames) {
  if (!started_.load()) return;
  // Source frames this pass consumes; with another rate one more is looked ahead for interpolation.
  uint64_t needed = mix_rate_ == sample_rate_ ? frames : (uint64_t(frames) * sample_rate_ + mix_rate_ - 1) / mix_rate_;
  uint64_t queued = QueuedFrames();
  // For 480 output frames at 48,000 Hz from a 44,100 Hz source, 441 are needed; with 100 queued,
  // 341 are missing, or 2,728 bytes in stereo.
  uint64_t missing = needed > queued ? needed - queued : 0;
  if (callback_) callback_->OnVoiceProcessingPassStart(uint32_t(missing * channels_ * 4));

  // Zeroed first, so frames that ReadFrames cannot supply play as silence.
  scratch_.assign(size_t(frames) * channels_, 0.0f);
  if (mix_rate_ == sample_rate_) {
    ReadFrames(scratch_.data(), frames);
  } else {
    double step = double(sample_rate_) / double(mix_rate_);
    for (uint32_t f = 0; f < frames; ++f) {
      // Steps one source frame per whole unit of position_; at step 2.0 that is two reads per
      // output frame, at 0.5 one read for every two.
      while (position_ >= 1.0) {
        previous_.swap(current_);
        if (ReadFrames(current_.data(), 1) == 0) std::fill(current_.begin(), current_.end(), 0.0f);
        position_ -= 1.0;
      }
      float t = float(position_);
      for (uint32_t c = 0; c < channels_; ++c) {
        scratch_[size_t(f) * channels_ + c] = previous_[c] + (current_[c] - previous_[c]) * t;
      }
      position_ += step;
    }
  }

  for (uint32_t f = 0; f < frames; ++f) {
    const float* in = &scratch_[size_t(f) * channels_];
    float* out = &mix[size_t(f) * mix_channels_];
    for (uint32_t d = 0; d < mix_channels_; ++d) {
      const float* row = &matrix_[size_t(d) * channels_];
      float sum = 0.0f;
      for (uint32_t s = 0; s < channels_; ++s) {
        // Skipping zero gains also keeps a NaN or infinite sample out of outputs it is not routed
        // to.
        if (row[s] != 0.0f) sum += row[s] * in[s];
      }
      // Adds rather than assigns, so what is already in the mix is kept.
      out[d] += sum;
    }
  }
  if (callback_) callback_->OnVoiceProcessingPassEnd();
}

}  // namespace xaudio2
