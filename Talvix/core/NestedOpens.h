// The opens a demuxer makes through its context's io_open: the source's own
// connection, then, for an HLS playlist, its variants, segments and keys. FFmpeg
// hands the nested ones only the options the demuxer chooses to copy (for HLS:
// headers, cookies and the like, never the TLS ones). This wraps io_open to add
// the source's certificate checks to each, keeps their refusals in words, and
// counts what the source's own connection delivers while its header is read
// (SourceBounds::CountHeaderBytes), which bounds a playlist.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/OpenPolicy.h"

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

namespace Talvix::detail {

class NestedOpens {
 public:
  using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

  // Before an attempt's avformat_open_input, on the thread that opens: the
  // transport its opens keep to, the bounds that count its header's bytes, and
  // the context's own io_open, which `wrapper` (a function that finds this object
  // and calls Open) replaces. Only http(s):// sources nest opens that take
  // options (RTSP makes its connections below io_open).
  void Prepare(AVFormatContext* ctx, SourceKind kind, const TransportChoice& choice,
               SourceBounds& bounds, IoOpen wrapper);
  // After avformat_open_input, whatever it returned (`opened`: the context, or
  // nullptr when it failed and freed it): the source's connection reads as
  // FFmpeg made it again, on whichever thread reads it from now on.
  void HeaderRead(AVFormatContext* opened) noexcept;
  // The wrapped io_open: FFmpeg's, with the TLS options added to `options`.
  int Open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
           AVDictionary** options);
  // Forgets what an earlier open was refused (as each OpenSource begins).
  void BeginOpen();
  // The last nested open refused by TLS since BeginOpen, in words with its URL;
  // "" for none.
  std::string Refusal() const;

 private:
  using ReadPacket = int (*)(void*, std::uint8_t*, int);
  // The source's connection's read function while the header is read: FFmpeg's,
  // then the bytes counted. Called on the opening thread only (HeaderRead puts
  // FFmpeg's back before the context is handed on).
  static int CountingRead(void* opaque, std::uint8_t* buf, int size);

  // Written by Prepare, read by Open: both on the thread doing the context's I/O
  // (the opening thread, then the decoding thread, which thread creation orders
  // after the open; a reopen runs on the decoding thread).
  TransportChoice choice_;
  IoOpen default_open_ = nullptr;
  SourceBounds* bounds_ = nullptr;
  // The source's connection while its header is read, and its own read function.
  AVIOContext* counted_pb_ = nullptr;
  ReadPacket counted_read_ = nullptr;
  mutable std::mutex refusal_mutex_;
  std::string refusal_;
};

}  // namespace Talvix::detail
