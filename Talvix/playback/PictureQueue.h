// The pictures decoded ahead of the host, oldest first. The decoder receives
// straight into the next free slot, so a picture taken from the decoder is held
// here until it is shown or deliberately discarded, and survives a stop of the
// thread. Used by the decoding thread only (and by the host while no thread
// runs): no locking.
#pragma once

#include "core/FfmpegHandles.h"

namespace Talvix::detail {

class PictureQueue {
 public:
  static constexpr int kMaxCapacity = 8;

  // Allocates `capacity` slots (1 .. kMaxCapacity) once per pipeline, of which
  // `in_use` (1 .. capacity; 0: all) hold pictures until SetInUse says otherwise;
  // false when an allocation fails (nothing is then held).
  bool Allocate(int capacity, int in_use = 0);
  void Release() noexcept;
  // How many of the allocated slots hold pictures from now on (clamped to 1 ..
  // the allocation); pictures beyond them, oldest first, are dropped.
  void SetInUse(int slots) noexcept;

  int Capacity() const noexcept { return in_use_; }
  int Size() const noexcept { return count_; }
  bool Empty() const noexcept { return count_ == 0; }
  bool Full() const noexcept { return count_ >= in_use_; }

  // The free slot the next picture is received into; nullptr when full. What is
  // received there is held only once Push() is called; otherwise the next receive
  // into the slot replaces it.
  AVFrame* Writable() noexcept;
  void Push() noexcept;

  // The oldest picture; nullptr when empty.
  AVFrame* Front() noexcept;
  // The picture `i` places after the oldest (0: the oldest); nullptr beyond Size().
  AVFrame* At(int i) noexcept;
  // Drops the oldest picture (its decoder buffer goes back to the decoder).
  void Pop() noexcept;
  // Drops every picture.
  void Clear() noexcept;

  // The pictures held now came before a boundary (a live source's reopen): the
  // front is one of them until they have all left, however they leave.
  void MarkBoundary() noexcept { before_boundary_ = count_; }
  bool FrontBeforeBoundary() const noexcept { return before_boundary_ > 0; }

 private:
  FramePtr slots_[kMaxCapacity];
  int capacity_ = 0;
  int in_use_ = 0;
  int first_ = 0;
  int count_ = 0;
  int before_boundary_ = 0;
};

}  // namespace Talvix::detail
