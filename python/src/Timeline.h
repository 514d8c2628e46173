// Where a picture lies in its stream, in the terms users count in: seconds from
// the stream's first picture, and the picture's number from it.
#pragma once

#include <cstdint>
#include <optional>

#include <Talvix/FFMpegFunc.h>

namespace talvix_py {

class Timeline {
 public:
  Timeline() = default;
  // The stream's first picture time and the rate pictures are numbered by: its
  // nominal rate when the average agrees with it within 1% (a constant frame
  // rate, where the numbers are exact), the average rate otherwise (variable
  // frame rate: the number is an estimate from the time).
  explicit Timeline(const Talvix::StreamInfo& info);

  double Start() const { return start_; }
  double Rate() const { return rate_; }
  // Seconds from the stream's first picture.
  double Position(double time) const { return time - start_; }
  // round(position x rate); none when the rate is unknown.
  std::optional<std::int64_t> Frame(double time) const;

 private:
  double start_ = 0.0;
  double rate_ = 0.0;
};

}  // namespace talvix_py
