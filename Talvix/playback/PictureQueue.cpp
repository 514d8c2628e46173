/*
 * Keeps decoded frames in a ring of preallocated AVFrames: Writable lends the slot behind the
 * newest, Push counts it in, Pop empties the oldest for reuse.
 */
#include "playback/PictureQueue.h"

#include "core/FfmpegApi.h"

namespace Talvix::detail {

bool PictureQueue::Allocate(int capacity, int in_use) {
  Release();
  if (capacity < 1 || capacity > kMaxCapacity) return false;
  for (int i = 0; i < capacity; ++i) {
    slots_[i].reset(av_frame_alloc());
    if (!slots_[i]) {
      Release();
      return false;
    }
  }
  capacity_ = capacity;
  in_use_ = capacity;
  SetInUse(in_use > 0 ? in_use : capacity);
  return true;
}

void PictureQueue::SetInUse(int slots) noexcept {
  // Slots wrap at capacity_, not in_use_, so a new limit moves no held picture.
  in_use_ = slots < 1 ? 1 : (slots > capacity_ ? capacity_ : slots);
  while (count_ > in_use_) Pop();
}

void PictureQueue::Release() noexcept {
  for (auto& slot : slots_) slot.reset();
  capacity_ = in_use_ = first_ = count_ = before_boundary_ = 0;
}

AVFrame* PictureQueue::Writable() noexcept {
  // After Release both counts are 0, and returning here avoids a modulo by zero.
  if (count_ >= in_use_) return nullptr;
  // With capacity_ 4, first_ 3 and count_ 2 this is slot 1.
  return slots_[(first_ + count_) % capacity_].get();
}

void PictureQueue::Push() noexcept {
  if (count_ < in_use_) ++count_;
}

AVFrame* PictureQueue::Front() noexcept { return count_ ? slots_[first_].get() : nullptr; }

AVFrame* PictureQueue::At(int i) noexcept {
  if (i < 0 || i >= count_) return nullptr;
  return slots_[(first_ + i) % capacity_].get();
}

void PictureQueue::Pop() noexcept {
  if (!count_) return;
  av_frame_unref(slots_[first_].get());
  first_ = (first_ + 1) % capacity_;
  --count_;
  // Marked pictures are the oldest, so each Pop takes one of them first.
  if (before_boundary_ > 0) --before_boundary_;
}

void PictureQueue::Clear() noexcept {
  while (count_) Pop();
  first_ = 0;
}

}  // namespace Talvix::detail
