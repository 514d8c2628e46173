// What GetStreamInfo reports: read from the source once it is opened (and again
// when the pipeline is prepared or a live source reopened), and kept here, so that
// host threads never read the format context the decoding thread works on.
#pragma once

#include <mutex>

#include "FFMpegFunc.h"

struct AVFormatContext;
struct AVStream;

namespace Talvix::detail {

struct Diagnostics;
class Pipeline;
struct SourceTraits;

// The source's description; the output fields are left at 0 (the pipeline's).
// stream_index < 0 selects the first video stream. Live and Seekable are the
// source's traits, as its open decided them.
StreamInfo DescribeSource(const AVFormatContext* format_ctx, int stream_index,
                          const SourceTraits& traits);

// The display rotation of a stream, in degrees clockwise that turn its pictures
// upright (0, 90, 180, 270): from its display matrix, rounded to a quarter turn.
int DisplayRotation(const AVStream* stream);

// The published description of the open source. Written by OpenFile,
// StartStreaming, CloseFile and the decoding thread's reopen; read by any host
// thread. A mutex: the strings are copied whole.
class StreamInfoStore {
 public:
  // A newly opened (or reopened) source; the output fields are kept.
  void Publish(const StreamInfo& info);
  // The picture buffer's size, 0 x 0 when there is none.
  void SetOutput(int width, int height, int bytes_per_pixel) noexcept;
  void Clear() noexcept;
  // False without an open source.
  bool Read(StreamInfo* out) const;
  double Duration() const noexcept;
  bool SourceOpen() const noexcept;

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  StreamInfo info_;
};

// GetStreamInfo: the published information, with what the pipeline's pictures
// showed of the size and format.
int ReadStreamInfo(Diagnostics& diag, const Pipeline& pipeline, StreamInfo* info);

}  // namespace Talvix::detail
