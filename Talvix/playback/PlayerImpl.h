// The object's private state: the parts that own it, assembled. Hosts see only
// FFMpegFunc's public flags and methods; everything here may change without
// touching the class layout they compiled against.
//
// Each part owns its state behind its own header and knows the others only as far
// as it uses them:
//   diag      core/Diagnostics.h  failures, stream information, log routing
//   source    core/Source.h       format context, open attempts, bounds, reconnection
//   opener    core/BackgroundOpen.h  OpenFileAsync's thread and its retries
//   pipeline  core/Pipeline.h     decoder, frames, picture buffer, converter
//   player    playback/Player.h   decoding thread, its state, picture queue, lanes
// Only this header, Talvix/FFMpegFunc.cpp (the public methods) and
// playback/PlayerImpl.cpp (the calls that span parts) see all of them.
//
// What survives what (ReleasePipeline and CloseFile carry it out):
//   the pipeline's, ended by StopStreaming: the announcement (FrameDecoded), the
//     picture size and format the getters report, the playback state, the
//     thread's state (queue, catch-up, drain), the buffer, decoder and converter
//   the source's, ended by CloseFile: its traits (live, local, seekable), a
//     pending seek, where the host was (the next pipeline starts there), the
//     stream information, the reconnect count
//   the object's: the settings (open time-out, picture limit, auto-rotate,
//     reconnection, log callback) and the last failure
#pragma once

#include "FFMpegFunc.h"
#include "core/BackgroundOpen.h"
#include "core/Diagnostics.h"
#include "core/Pipeline.h"
#include "core/Source.h"
#include "playback/Player.h"

namespace Talvix {

// Hidden: its members are the library's internals, not part of what it exports.
struct __attribute__((visibility("hidden"))) FFMpegFunc::Impl {
  explicit Impl(FFMpegFunc& owner) noexcept;
  // Stops and joins a running thread before anything is released.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- Calls that span parts (playback/PlayerImpl.cpp) ----------------------------
  int CloseFile();
  int StartStreaming(int fw, int fh);
  int StopStreaming();
  // The pipeline and what the player holds of it; the stream information's
  // output fields go with it.
  void ReleasePipeline() noexcept;

  // The public flags live in the object itself.
  FFMpegFunc& self;
  // Declared in this order: each part is constructed after those it refers to
  // (the player's references are only bound, not used, before the others exist).
  detail::Diagnostics diag;
  detail::Player player;
  detail::Source source;
  // OpenFileAsync's open, on its own thread; it writes the source while Running().
  detail::BackgroundOpen opener;
  detail::Pipeline pipeline;
};

}  // namespace Talvix
