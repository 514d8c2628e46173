// What kind of source an open opened, decided once at the open and read by
// everything that depends on it: the open's bounds, the decoder's threading, the
// queue's depth, the conversion lanes, the stop, the reconnection and the stream
// information. Two answers to one question, each made where it is needed, would
// drift apart (a raw .h264 file seen as live by one part and as a file by
// another); here each trait is decided by one rule (core/Seekability.h).
#pragma once

#include "core/OpenPolicy.h"

struct AVFormatContext;

namespace Talvix::detail {

// kind and network (SourceClass) come from the name: "rtsp://cam/1" is Rtsp and
// network, "/media/a.mp4" and "pipe:0" are not network.
struct SourceTraits : SourceClass {
  // Read from this machine (a file, a pipe, a concatenation of files): its reads
  // end by themselves, so a stop never interrupts one and a failed read is its
  // end, never a reason to reconnect. From the name's protocol.
  bool local = false;
  // Plays as it arrives and cannot be rewound (RTSP, an HTTP server without byte
  // ranges, a pipe). Known once the demuxer opened it.
  bool live = false;
  // Seek and LoopSet move its position. Known once its stream information is read.
  bool seekable = false;

  // Before any open: kind, network, local.
  static SourceTraits OfName(const char* file) noexcept;
  // Once the demuxer opened `ctx`, before its stream information is read: live.
  void LearnOpened(const AVFormatContext* ctx) noexcept;
  // Once `ctx`'s stream information is read: seekable, for the video stream
  // `stream_index` (a negative one: the first video stream).
  void LearnStreams(const AVFormatContext* ctx, int stream_index = -1) noexcept;
};

}  // namespace Talvix::detail
