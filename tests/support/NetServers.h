// Real servers on 127.0.0.1 for the network tests: child processes started by the
// test and stopped by their process id, plus two in-process fault sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace talvix_test {

// A child process with a pipe to its stdin and one from its stdout (stderr is the
// test's own). The destructor closes stdin, sends SIGTERM, and SIGKILL if the
// child has not exited within two seconds, then reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Waits for a stdout line starting with `prefix` and returns it, or "" when none
  // came within `timeout` or the child closed its stdout. Lines already read
  // count, from index *from on when `from` is given; *from then moves past the
  // line returned, so repeated calls see each matching line once.
  std::string WaitLine(const std::string& prefix,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                       size_t* from = nullptr);
  // Every stdout line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }

  void Send(const std::string& line);  // writes line + '\n' to the child's stdin
  void Signal(int sig);
  void Kill();  // SIGKILL and reap

 private:
  void ReadAvailable(int timeout_ms);
  void Reap(std::chrono::milliseconds grace);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// The RTSP server program (tests/support/rtsp_server.cpp). Available() is false
// when it was not built (GStreamer's RTSP server library missing).
struct RtspServerOptions {
  bool tcp_only = false;
  std::string file;          // served at /file when set (an mp4 with H.264)
  bool gate_closed = false;  // sessions are played but never sent any media
  int port = 0;              // 0: the kernel picks one; else this one (a restart on the same port)
};

class RtspServer {
 public:
  static bool Available();
  explicit RtspServer(const RtspServerOptions& options);
  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const;  // rtsp://127.0.0.1:<port><path>
  // The carrier of the latest session that started playing ("TCP", "UDP", ...),
  // or "" when none was reported within `timeout`.
  std::string WaitTransport(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  void Stall();  // stop sending media, keep every connection open
  void Resume();
  ChildProcess& Process() { return *child_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  size_t next_line_ = 0;  // where WaitTransport looks next
};

// nginx (Debian's nginx-light) serving one file, as a foreground child with a
// generated configuration in a temporary folder.
struct NginxOptions {
  // Without byte ranges the file reads like a live HTTP stream: FFmpeg cannot seek it.
  bool byte_ranges = true;
  int port = 0;  // 0: a free one; else this one (a restart on the same port)
  // Bytes per second per response (nginx's limit_rate), so a file arrives paced
  // like a live stream; 0: as fast as the client reads.
  long rate_limit = 0;
  // Files served beside `file`, under their own names (an HLS playlist's segments).
  std::vector<std::string> companions;
};

class NginxServer {
 public:
  static bool Available();
  explicit NginxServer(const std::string& file, const NginxOptions& options = {});
  ~NginxServer();
  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Url() const;  // http://127.0.0.1:<port>/<file name>
  ChildProcess& Process() { return *child_; }

 private:
  std::string dir_;
  std::string name_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// An HTTP server (tests/support/stall_http.py) that answers every request for its
// file with the full length announced, sends the first `bytes` bytes of the body
// and then keeps the connection open without sending anything more.
class StallingHttpServer {
 public:
  StallingHttpServer(const std::string& file, long bytes);
  bool Ready() const { return port_ > 0; }
  std::string Url() const;
  ChildProcess& Process() { return *child_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that refuses connections: bound, so nobody else takes
// it while the test runs, but never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that never accepts and never answers: the kernel
// completes the handshakes, the peer then waits for ever.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace talvix_test
