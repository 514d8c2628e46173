// The opens a demuxer makes through its context's io_open: the source's own
// connection, then, for an HLS playlist, its variants, segments and keys. FFmpeg
// hands the nested ones only the options the demuxer chooses to copy (for HLS:
// headers, cookies and the like, never the TLS ones). This wraps io_open to add
// the source's certificate checks to each, keeps their refusals in words, and
// counts what the source's own connection delivers while its header is read
// (SourceBounds::CountHeaderBytes), which bounds a playlist.
//
// Each nested connection is read through a function of ours as well (io_close2
// forgets it), for two things FFmpeg's HLS demuxer does unseen:
// - It parses a variant's media playlist (and reloads a live one) on its own
//   connection, where no interrupt check comes between the lines: that playlist is
//   held to the master's caps (SourceBounds::PlaylistOverCaps), and the variants
//   of all the nested playlists together to the variant cap, so a variant that is
//   itself a master cannot multiply them.
// - It skips a segment that fails to open or whose reading breaks off and plays on
//   with the next, and reads a segment of garbage through without a picture or an
//   error: the loss is recorded (FailureLog), naming the segment's URL, so the
//   host sees that pictures are missing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/OpenPolicy.h"

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

namespace Talvix::detail {

class FailureLog;
// One nested connection read through NestedOpens (NestedOpens.cpp).
struct NestedConnection;

class NestedOpens {
 public:
  using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
  using IoClose = int (*)(AVFormatContext*, AVIOContext*);

  // Where a lost segment is recorded (the object's failure log), set once by
  // OpenFile before any open.
  void ReportTo(FailureLog& log) noexcept { failures_ = &log; }
  // Before an attempt's avformat_open_input, on the thread that opens: the
  // transport its opens keep to, the bounds that count its header's bytes, and
  // the context's own io_open and io_close2, which `open` and `close` (functions
  // that find this object and call Open and Close) replace. Only http(s)://
  // sources nest opens that take options (RTSP makes its connections below
  // io_open).
  void Prepare(AVFormatContext* ctx, SourceKind kind, const TransportChoice& choice,
               SourceBounds& bounds, IoOpen open, IoClose close);
  // After avformat_open_input, whatever it returned (`opened`: the context, or
  // nullptr when it failed and freed it): the source's connection reads as
  // FFmpeg made it again, on whichever thread reads it from now on.
  void HeaderRead(AVFormatContext* opened) noexcept;
  // The wrapped io_open: FFmpeg's, with the TLS options added to `options`.
  int Open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
           AVDictionary** options);
  // The wrapped io_close2: the nested connection is forgotten, then FFmpeg's.
  int Close(AVFormatContext* s, AVIOContext* pb);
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
  // A nested connection's read function: FFmpeg's, then Delivered.
  static int NestedRead(void* opaque, std::uint8_t* buf, int size);
  // What a nested connection's read returned (`r`: bytes, or an error): counted
  // when it is a playlist, recorded when it broke off. Returns `r`, or
  // its last whole lines, then AVERROR_EOF, once a playlist is over a cap
  // (SourceBounds then stops the source).
  int Delivered(NestedConnection& c, const std::uint8_t* buf, int r) noexcept;
  // A nested open that failed, a nested read that broke off, a segment that is
  // not media: recorded as a lost segment, with FFmpeg's code.
  enum class Loss { NotOpened, BrokeOff, NotMedia };
  void RecordLost(const std::string& url, Loss loss, int code) noexcept;

  // Written by Prepare, read by Open: both on the thread doing the context's I/O
  // (the opening thread, then the decoding thread, which thread creation orders
  // after the open; a reopen runs on the decoding thread).
  TransportChoice choice_;
  IoOpen default_open_ = nullptr;
  IoClose default_close_ = nullptr;
  // Variants and renditions declared by the nested playlists of this source
  // (I/O thread only; cleared by BeginOpen).
  int nested_variants_ = 0;
  FailureLog* failures_ = nullptr;
  SourceBounds* bounds_ = nullptr;
  // The source's connection while its header is read, and its own read function.
  AVIOContext* counted_pb_ = nullptr;
  ReadPacket counted_read_ = nullptr;
  mutable std::mutex refusal_mutex_;
  std::string refusal_;
};

}  // namespace Talvix::detail
