// The engine as a Python object: one FFMpegFunc per source, played picture by
// picture (synchronized, pictures viewed in place) or free-running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "Session.h"
#include "Timeline.h"

namespace talvix_py {

namespace py = pybind11;

struct OpenOptions {
  std::string source;   // as the engine takes it: the file system encoding of a path, or a URL
  std::string display;  // as the user wrote it, for messages
  int width = 0;        // 0 x 0: the source's own size
  int height = 0;
  bool sync = true;  // false: free-running, every picture handed out is a copy
  bool loop = false;
  int open_timeout_ms = 15000;  // total time a network open may take; 0: no total
  bool auto_rotate = false;
  int max_width = 0;  // largest source or output picture; 0 x 0: the engine's default
  int max_height = 0;
  int reconnect_max_backoff_ms = 0;  // live sources reopen on failure; 0: off
  bool newest_live = false;          // a live source gives the newest picture (LiveLatency::Newest)
  // A network source that cannot be reached yet is tried again (OpenFileAsync) for
  // up to this long; -1: until it answers; 0: one OpenFile.
  int wait_for_source_ms = 0;
  int format = 0;  // Talvix::OutputFormat: the array's channels (3, 1 or 4)
  int scaler = 0;  // Talvix::Scaler
};

class Player {
 public:
  // Opens the source, prepares the pipeline and starts the decoding thread;
  // raises OpenError, StreamError or PlaybackError.
  explicit Player(const OpenOptions& options);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The next picture, or None at the end of the source (or once closed). Raises
  // TimeoutError when `timeout` seconds pass first (None: no limit). Synchronized:
  // a view of the buffer; free-running: a copy of the newest picture not handed
  // out yet.
  py::object Read(std::optional<double> timeout);
  // Free-running only: Read with a timeout.
  py::object Latest(std::optional<double> timeout);
  // Read(None), with StopIteration at the end.
  py::object Next();

  void Seek(double seconds);
  void Pause();
  void Resume();
  bool Paused() const;
  bool Loop() const;
  void SetLoop(bool on);
  double Time() const;
  double Duration() const;
  std::string State() const;
  int Reconnects() const;
  bool Closed() const { return !session_; }
  bool Synchronized() const { return sync_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  std::int64_t PicturesRead() const { return shown_; }
  const std::string& Source() const { return display_; }
  // The engine's most recent failure (Code 0: none); after close, the last one
  // it had.
  Talvix::Failure LastFailure() const;
  // The source's stream information; after close, as it was then.
  Talvix::StreamInfo Info() const;
  // What Picture.position and Picture.frame count from and by.
  const Timeline& GetTimeline() const { return timeline_; }
  void Close();

 private:
  enum class WaitResult { Picture, Ended, Closed, TimedOut };
  // The session, or ValueError naming `method` when the player is closed.
  const std::shared_ptr<Session>& RequireOpen(const char* method) const;
  WaitResult WaitForAnnounced(const std::shared_ptr<Session>& session,
                              std::optional<double> timeout);
  // Gives the held picture back: it expires, and the thread may overwrite the buffer.
  void ReleaseHeld(Session& session);
  // Synchronized Read: waits for the next announced picture and views it.
  py::object ReadView(Session& session, const std::shared_ptr<Session>& hold,
                      std::optional<double> timeout);
  // Free-running Read: copies the newest picture once one not handed out exists.
  py::object ReadCopy(Session& session, const std::shared_ptr<Session>& hold,
                      std::optional<double> timeout);
  // Runs `wait` and closes the player when it raises (Ctrl-C): the exception goes on.
  template <class Wait>
  WaitResult Waiting(Wait&& wait);
  // Synchronized seek with a picture held: the request goes to the running thread.
  // False when the thread is not running: the caller restarts it.
  bool SeekWhileRunning(Session& session, double seconds);

  std::shared_ptr<Session> session_;
  py::object buffer_;  // the PictureBuffer every view has as its base
  std::uint8_t* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int channels_ = 3;                 // bytes per pixel of the output format
  const char* format_name_ = "BGR";  // the format's channels, for Picture's repr
  bool sync_ = true;
  bool holding_ = false;  // synchronized: a picture was handed out and not yet acknowledged
  bool reading_ = false;  // a Read is in progress (it may wait without the GIL)
  std::int64_t shown_ = 0;
  Timeline timeline_;
  // Free-running: serial of the last picture handed out, and whether a picture
  // already in the engine's latest-picture store may be handed out without a new
  // announcement (not after a seek: it would be from before the target).
  std::uint64_t last_serial_ = 0;
  bool accept_current_ = true;
  std::string display_;
  Talvix::Failure failure_at_close_;
  Talvix::StreamInfo info_at_close_;
};

}  // namespace talvix_py
