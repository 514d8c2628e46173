#include "Player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <thread>

#include "Errors.h"
#include "LogForwarding.h"
#include "Picture.h"

#include <pybind11/numpy.h>

namespace talvix_py {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 2000;
// Longest stretch a wait spends without the GIL before it looks for a signal
// (Ctrl-C): the bound on how late a KeyboardInterrupt is raised.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);
// Longest timeout taken as a limit; beyond it a wait is unbounded.
constexpr double kLongestTimeoutS = 1e9;

// A local reference to a session, dropped through DropSession.
struct SessionHold {
  std::shared_ptr<Session> session;
  ~SessionHold() { DropSession(session); }
};

// The engine's own words for the failure of `method` (its last failure), or the
// meaning of the code when it recorded none.
std::string ReasonFor(Talvix::FFMpegFunc& engine, const std::string& method, int code,
                      const std::string& context) {
  const Talvix::Failure failure = engine.GetLastFailure();
  if (failure.Code != code || failure.Method != method || failure.Reason.empty())
    return DescribeCode(method, code) + " (" + context + ")";
  if (failure.Reason.find(context) != std::string::npos) return failure.Reason;
  return failure.Reason + " (" + context + ")";
}

// OpenFile, or with options.wait_for_source_ms OpenFileAsync waited for that long
// (-1: until it opens or fails), the GIL released between looks. Ctrl-C ends the
// wait (the Python error is raised). `reason` gets the last attempt's words when
// the wait ran out.
int OpenWaiting(Talvix::FFMpegFunc& engine, const OpenOptions& options, std::string& reason) {
  if (options.wait_for_source_ms == 0) return engine.OpenFile(options.source.c_str());
  if (const int r = engine.OpenFileAsync(options.source.c_str()); r != Talvix::kOk) return r;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.wait_for_source_ms);
  constexpr int kLookMs = 50;
  for (;;) {
    const Talvix::OpenStatus status = engine.GetOpenState();
    if (status.State == Talvix::OpenState::Open) return Talvix::kOk;
    if (status.State != Talvix::OpenState::Opening) return status.Code;
    if (options.wait_for_source_ms > 0 && Clock::now() >= deadline) {
      engine.CloseFile();
      reason = (status.Reason.empty() ? std::string("no answer") : status.Reason) +
               "; gave up after " + std::to_string(status.FailedAttempts) + " attempts";
      return status.Code != 0 ? status.Code : Talvix::kOpenFailed;
    }
    {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        engine.CloseFile();
        throw py::error_already_set();
      }
    }
    engine.FileOpenStatus.WaitWhile(false, kLookMs);
  }
}

[[noreturn]] void RaiseTimedOut() {
  RaiseError(ErrorKind::Playback, "read", std::nullopt, "no picture within the timeout");
}

}  // namespace

Player::Player(const OpenOptions& options) : sync_(options.sync), display_(options.display) {
  SessionHold hold{std::make_shared<Session>()};
  Talvix::FFMpegFunc& engine = hold.session->engine;
  const char* failed = nullptr;
  ErrorKind kind = ErrorKind::Open;
  int code = 0;
  std::string open_reason;
  {
    py::gil_scoped_release nogil;
    engine.Init();
    engine.SetOpenTimeout(options.open_timeout_ms);
    engine.SetAutoRotate(options.auto_rotate);
    if (options.max_width > 0 && options.max_height > 0 &&
        (code = engine.SetMaxPictureSize(options.max_width, options.max_height)) != 0) {
      failed = "SetMaxPictureSize";
      kind = ErrorKind::Stream;
    } else if ((code = engine.SetReconnect(options.reconnect_max_backoff_ms)) != 0) {
      failed = "SetReconnect";
      kind = ErrorKind::Playback;
    } else if ((code = engine.SetLiveLatency(options.newest_live
                                                 ? Talvix::LiveLatency::Newest
                                                 : Talvix::LiveLatency::EveryPicture)) != 0) {
      failed = "SetLiveLatency";
      kind = ErrorKind::Playback;
    } else if ((code = engine.SetOutputFormat(static_cast<Talvix::OutputFormat>(options.format))) !=
               0) {
      failed = "SetOutputFormat";
      kind = ErrorKind::Stream;
    } else if ((code = engine.SetScaler(static_cast<Talvix::Scaler>(options.scaler))) != 0) {
      failed = "SetScaler";
      kind = ErrorKind::Stream;
    } else if ((code = engine.SetPictureBuffers(options.sync ? 2 : 1)) != 0) {
      // Synchronized, the next picture is converted into a second buffer while the
      // loop holds its own, and read() takes it without waiting for the decoding
      // thread (docs/performance.md, "The Python loop's hand-over").
      failed = "SetPictureBuffers";
      kind = ErrorKind::Playback;
    } else if ((code = OpenWaiting(engine, options, open_reason)) != 0) {
      failed = "OpenFile";
    } else if ((code = engine.StartStreaming(options.width, options.height)) != 0) {
      failed = "StartStreaming";
      kind = ErrorKind::Stream;
    } else {
      engine.LoopSet = options.loop;
      if ((code = engine.StartThread(kStartTimeoutMs, options.sync)) != 0) {
        failed = "StartThread";
        kind = ErrorKind::Playback;
      }
    }
  }
  ForwardLogLines(hold.session->log, display_);
  if (failed)
    RaiseEngineError(kind, failed, code,
                     open_reason.empty() ? ReasonFor(engine, failed, code, display_) : open_reason,
                     FactsFor(engine, failed, code));
  Talvix::StreamInfo info;
  Talvix::PictureLayout layout;
  if (engine.GetStreamInfo(&info) != 0 || engine.GetPictureLayout(&layout) != 0 ||
      layout.Width <= 0 || layout.Height <= 0 ||
      layout.Stride != layout.Width * layout.BytesPerPixel)
    RaiseEngineError(ErrorKind::Stream, "GetPictureLayout", Talvix::kTrapped,
                     "no output picture size after StartStreaming (" + display_ + ")");
  width_ = layout.Width;
  height_ = layout.Height;
  channels_ = layout.BytesPerPixel;
  static constexpr const char* kFormatNames[] = {"BGR", "RGB", "GRAY", "BGRA", "RGBA"};
  const auto format = static_cast<std::size_t>(layout.Format);
  format_name_ = format < std::size(kFormatNames) ? kFormatNames[format] : "?";
  timeline_ = Timeline(info);
  buffer_ = py::cast(PictureBuffer{hold.session});
  session_ = hold.session;
}

Player::~Player() { Close(); }

const std::shared_ptr<Session>& Player::RequireOpen(const char* method) const {
  if (!session_) throw py::value_error(std::string(method) + "() on a closed player");
  return session_;
}

void Player::ReleaseHeld(Session& session) {
  ++session.held_serial;
  if (holding_) {
    holding_ = false;
    // With two buffers the next picture may be the announced one on return.
    session.engine.AcknowledgePicture();
  }
}

Player::WaitResult Player::WaitForAnnounced(const std::shared_ptr<Session>& session,
                                            std::optional<double> timeout) {
  Talvix::FFMpegFunc& engine = session->engine;
  // A picture decoded ahead may be announced already: no GIL hand-over then.
  if (engine.FrameDecoded.load(std::memory_order_acquire)) return WaitResult::Picture;
  const bool bounded = timeout.has_value() && *timeout < kLongestTimeoutS;
  const auto start = Clock::now();
  const auto deadline = bounded ? start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(*timeout))
                                : Clock::time_point::max();
  // The wait sleeps at once, and the decoding thread's announcement wakes it. Polling
  // first while yielding the core cost more CPU per picture and, on a busy machine,
  // pictures per second too: a yield gives the core to any other runnable thread,
  // for as long as its time slice (docs/performance.md, "The Python loop's wait").
  for (;;) {
    std::optional<WaitResult> result;
    {
      py::gil_scoped_release nogil;
      const auto slice_end = std::min(deadline, Clock::now() + kSignalCheckInterval);
      for (;;) {
        if (engine.FrameDecoded.load(std::memory_order_acquire)) {
          result = WaitResult::Picture;
          break;
        }
        if (session->closed.load(std::memory_order_acquire)) {
          result = WaitResult::Closed;
          break;
        }
        if (engine.ThreadStopped.load(std::memory_order_acquire)) {
          // A seek from another Python thread stops and restarts the thread under
          // the lock: look again once it is through.
          std::lock_guard<std::mutex> lock(session->control);
          if (engine.FrameDecoded.load(std::memory_order_acquire)) {
            result = WaitResult::Picture;
          } else if (session->closed.load(std::memory_order_acquire)) {
            result = WaitResult::Closed;
          } else if (engine.ThreadStopped.load(std::memory_order_acquire)) {
            result = WaitResult::Ended;
          } else {
            continue;
          }
          break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(slice_end - Clock::now());
        if (left.count() <= 0) break;
        // Wakes on the next picture and on the end of the thread.
        const int waited = engine.WaitForPicture(static_cast<int>(left.count()));
        if (waited != 0 && waited != Talvix::kTimedOut && waited != Talvix::kThreadEnded) {
          result = WaitResult::Ended;  // a trapped failure: nothing more will come
          break;
        }
      }
    }
    if (result) return *result;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (bounded && Clock::now() >= deadline) return WaitResult::TimedOut;
  }
}

template <class Wait>
Player::WaitResult Player::Waiting(Wait&& wait) {
  try {
    return wait();
  } catch (py::error_already_set&) {
    // Ctrl-C (or another signal handler's exception) during the wait: the player
    // is left closed, its thread stopped.
    Close();
    throw;
  }
}

py::object Player::Read(std::optional<double> timeout) {
  if (timeout && !(*timeout >= 0.0))
    throw py::value_error("read(): timeout must be None or a number of seconds >= 0");
  SessionHold hold{RequireOpen("read")};
  if (reading_)
    throw std::runtime_error("read(): another thread is already reading from this player");
  reading_ = true;
  struct ReadingGuard {
    bool& flag;
    ~ReadingGuard() { flag = false; }
  } guard{reading_};
  py::object picture = sync_ ? ReadView(*hold.session, hold.session, timeout)
                             : ReadCopy(*hold.session, hold.session, timeout);
  ForwardLogLines(hold.session->log, display_);
  return picture;
}

py::object Player::Latest(std::optional<double> timeout) {
  if (sync_)
    throw py::value_error(
        "latest() needs a free-running player (talvix.open(..., mode=\"latest\")); one in "
        "mode=\"every\" hands out every picture through read()");
  return Read(timeout);
}

py::object Player::ReadView(Session& session, const std::shared_ptr<Session>& hold,
                            std::optional<double> timeout) {
  const std::uint64_t held_serial = session.held_serial;
  ReleaseHeld(session);
  const WaitResult result = Waiting([&] { return WaitForAnnounced(hold, timeout); });
  // close() from another thread while this one waited without the GIL.
  if (session_ != hold) return py::none();
  switch (result) {
    case WaitResult::Picture: break;
    case WaitResult::Ended:
    case WaitResult::Closed:
      // No picture followed, and none will: the last one stays in the buffer,
      // and valid (unless a seek from another thread has given it up meanwhile).
      if (session.held_serial == held_serial + 1) session.held_serial = held_serial;
      return py::none();
    case WaitResult::TimedOut: RaiseTimedOut();
  }
  holding_ = true;
  const double time = session.engine.GetTimeStamp();
  // One of the two buffers: the announced picture's.
  data_ = session.engine.GetFrameDatPtr();
  return py::cast(Picture(ViewArray(data_, width_, height_, channels_, buffer_), time, shown_++,
                          timeline_, &session, session.held_serial, format_name_));
}

py::object Player::ReadCopy(Session& session, const std::shared_ptr<Session>& hold,
                            std::optional<double> timeout) {
  Talvix::FFMpegFunc& engine = session.engine;
  const auto w = static_cast<py::ssize_t>(width_);
  const auto h = static_cast<py::ssize_t>(height_);
  const auto c = static_cast<py::ssize_t>(channels_);
  py::array_t<std::uint8_t> array({h, w, c});
  const std::size_t bytes = static_cast<std::size_t>(w * h * c);
  std::uint8_t* dst = array.mutable_data();
  const auto started = Clock::now();
  // Copies the newest picture; true when it is one not handed out yet.
  auto copy_newest = [&](double* time, std::uint64_t* serial) {
    int code;
    {
      py::gil_scoped_release nogil;
      code = engine.CopyLatestPicture(dst, bytes, time, serial);
    }
    if (code == 0) return *serial != last_serial_;
    if (code == Talvix::kNoPicture) return false;
    RaiseEngineError(ErrorKind::Playback, "CopyLatestPicture", code,
                     ReasonFor(engine, "CopyLatestPicture", code, display_),
                     FactsFor(engine, "CopyLatestPicture", code));
  };
  for (;;) {
    double time = 0.0;
    std::uint64_t serial = 0;
    // In free-running mode FrameDecoded only says "a picture came since it was
    // cleared": cleared before each copy, it tells the next wait whether a newer
    // picture than the one copied exists.
    if (accept_current_ || engine.FrameDecoded.load(std::memory_order_acquire)) {
      accept_current_ = false;
      engine.FrameDecoded = false;
      if (copy_newest(&time, &serial)) {
        last_serial_ = serial;
        ++shown_;
        return py::cast(Picture(std::move(array), time, static_cast<std::int64_t>(serial) - 1,
                                timeline_, format_name_));
      }
    }
    std::optional<double> left;
    if (timeout) {
      left = *timeout - std::chrono::duration<double>(Clock::now() - started).count();
      if (*left <= 0.0) RaiseTimedOut();
    }
    const WaitResult result = Waiting([&] { return WaitForAnnounced(hold, left); });
    if (session_ != hold) return py::none();
    if (result == WaitResult::Picture) continue;
    if (result == WaitResult::TimedOut) RaiseTimedOut();
    // The end (or a close): a picture that came just before it is still handed out.
    if (result == WaitResult::Ended && engine.FrameDecoded.load(std::memory_order_acquire))
      continue;
    return py::none();
  }
}

py::object Player::Next() {
  py::object picture = Read(std::nullopt);
  if (picture.is_none()) throw py::stop_iteration();
  return picture;
}

void Player::Seek(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0)
    throw py::value_error("seek(): the time must be a finite number of seconds >= 0");
  SessionHold hold{RequireOpen("seek")};
  Session& session = *hold.session;
  Talvix::FFMpegFunc& engine = session.engine;
  Talvix::StreamInfo info;
  if (engine.GetStreamInfo(&info) == 0 && !info.Seekable) {
    RaiseError(ErrorKind::Playback, "seek", std::nullopt,
               display_ + " cannot seek" + (info.Live ? ": a live source" : ": no duration"));
  }
  // The held picture is given up: the target replaces it in the buffer. A
  // free-running player waits for a picture announced after the seek.
  ++session.held_serial;
  const bool was_holding = holding_;
  holding_ = false;
  accept_current_ = false;
  if (sync_ && was_holding && SeekWhileRunning(session, seconds)) return;
  const bool paused = engine.Pausing;
  int stop_code = 0;
  int start_code = 0;
  {
    // The thread is stopped around the request, so no picture from before the
    // target is announced after seek() returns (one being converted right now
    // would be otherwise).
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(session.control);
    stop_code = engine.StopThread(kStopTimeoutMs);
    if (stop_code == 0) {
      engine.Seek(seconds);
      engine.FrameDecoded = false;
      start_code = engine.StartThread(kStartTimeoutMs, sync_);
      // The thread clears Pausing when it starts; a paused player stays paused
      // (and still shows the target).
      if (start_code == 0 && paused) engine.Pausing = true;
    }
  }
  ForwardLogLines(session.log, display_);
  if (stop_code != 0)
    RaiseEngineError(ErrorKind::Playback, "StopThread", stop_code,
                     ReasonFor(engine, "StopThread", stop_code, "seek"),
                     FactsFor(engine, "StopThread", stop_code));
  if (start_code != 0)
    RaiseEngineError(ErrorKind::Playback, "StartThread", start_code,
                     ReasonFor(engine, "StartThread", start_code, "seek"),
                     FactsFor(engine, "StartThread", start_code));
}

bool Player::SeekWhileRunning(Session& session, double seconds) {
  Talvix::FFMpegFunc& engine = session.engine;
  // Synchronized, while the host holds a picture the thread announces nothing: it
  // waits for the acknowledgement. A request made before that acknowledgement is
  // seen by the thread before it shows anything queued, so the next picture
  // announced is the target, and the running thread goes on from there (no stop,
  // no restart: its decoder threads and conversion lanes stay as they are). Under
  // the lock, so a restart from another Python thread is not crossed.
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> lock(session.control);
  if (engine.ThreadStopped.load(std::memory_order_acquire)) return false;
  engine.Seek(seconds);
  engine.FrameDecoded = false;
  // The thread ended meanwhile by itself (a failure): the request stays pending,
  // and the restart below carries it out.
  return !engine.ThreadStopped.load(std::memory_order_acquire);
}

void Player::Pause() { RequireOpen("pause")->engine.Pausing = true; }
void Player::Resume() { RequireOpen("resume")->engine.Pausing = false; }
bool Player::Paused() const { return session_ && session_->engine.Pausing; }
bool Player::Loop() const { return session_ && session_->engine.LoopSet; }
void Player::SetLoop(bool on) { RequireOpen("loop")->engine.LoopSet = on; }
double Player::Time() const { return session_ ? session_->engine.GetTimeStamp() : 0.0; }
double Player::Duration() const { return session_ ? session_->engine.GetDuration() : 0.0; }

std::string Player::State() const {
  if (!session_) return "stopped";
  switch (session_->engine.GetPlaybackState()) {
    case Talvix::PlaybackState::Playing: return "playing";
    case Talvix::PlaybackState::Reconnecting: return "reconnecting";
    case Talvix::PlaybackState::Ended: return "ended";
    case Talvix::PlaybackState::Stopped: break;
  }
  return "stopped";
}

int Player::Reconnects() const { return session_ ? session_->engine.GetReconnectCount() : 0; }

Talvix::StreamInfo Player::Info() const {
  if (!session_) return info_at_close_;
  Talvix::StreamInfo info;
  session_->engine.GetStreamInfo(&info);
  return info;
}

Talvix::Failure Player::LastFailure() const {
  return session_ ? session_->engine.GetLastFailure() : failure_at_close_;
}

void Player::Close() {
  if (!session_) return;
  std::shared_ptr<Session> session = std::move(session_);
  session->closed.store(true, std::memory_order_release);
  // A read waiting in another thread sleeps on this flag.
  session->engine.FrameDecoded.NotifyWaiters();
  holding_ = false;
  data_ = nullptr;
  // Views hold the buffer object (and through it the session) by themselves.
  buffer_ = py::object();
  {
    GilRelease nogil;
    std::lock_guard<std::mutex> lock(session->control);
    // A thread that does not stop within the wait is stopped and joined by the
    // engine's destructor, once the last reference goes.
    session->engine.StopThread(kStopTimeoutMs);
    failure_at_close_ = session->engine.GetLastFailure();
    session->engine.GetStreamInfo(&info_at_close_);
  }
  ForwardLogLines(session->log, display_);
  DropSession(session);
}

}  // namespace talvix_py
