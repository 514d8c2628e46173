/*
 * Starts helper servers as child processes and opens loopback sockets that fail in a chosen way.
 * ChildProcess owns the process id and both pipes; it cuts the child's stdout into lines, and
 * WaitLine searches them, which is how the RTSP and stalling servers learn their port from a READY
 * line. nginx is found ready by connecting to it instead. Output is read only inside WaitLine, on
 * the caller's thread and without a lock, so an object must not be shared between threads
 * unguarded. A server that did not start keeps port 0, which makes Ready() false.
 */
#include "NetServers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvix_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A socket on 127.0.0.1 bound to a port the kernel picks (port 0): parallel test
// processes never collide on a port.
int BindLoopback(int* port) {
  // The socket is bound but not listening, and the caller owns it: RefusingPort keeps it that way,
  // SilentListener adds listen, NginxServer closes it to free the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // getsockname reads back the port that bind chose, in network byte order. *port is written only
  // when both calls succeed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Skips the six characters of "READY ", so "READY 8554" gives 8554. The "" that WaitLine returns
// on a timeout is too short and gives 0, meaning not ready.
int PortFromReadyLine(const std::string& line) {
  // "READY <port>"
  return line.size() > 6 ? std::atoi(line.c_str() + 6) : 0;
}

}  // namespace

// ---- ChildProcess ---------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a pipe
  // open and hide its end of file. The dup2 copies at 0 and 1 survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. On failure pid_ stays -1 and
  // Running() is false.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Only our own ends stay open. If out[1] were still open here, the child's exit would never show
  // as end of file and WaitLine would sit out its whole timeout.
  in_fd_ = in[1];
  out_fd_ = out[0];
  // A child that died must not turn our writes to its stdin into SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  Signal(SIGTERM);
  Reap(2000ms);
  if (out_fd_ >= 0) ::close(out_fd_);
}

// The guard matters: kill with a pid of -1 would signal every process this user may signal.
void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::Kill() {
  Signal(SIGKILL);
  Reap(0ms);
}

// Polls for the exit until `grace` has passed, then forces it with a blocking wait. Kill passes 0
// ms, as its SIGKILL is already sent. pid_ ends at -1, so later signals do nothing.
void ChildProcess::Reap(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD when NginxServer's own waitpid has already
    // collected the child, also ends the wait.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      // A stopped (SIGSTOP) child takes SIGKILL too.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void ChildProcess::Send(const std::string& line) {
  if (in_fd_ < 0) return;
  const std::string text = line + "\n";
  // The result is dropped: a child that is gone shows up as a missing answer in WaitLine.
  [[maybe_unused]] const ssize_t n = ::write(in_fd_, text.data(), text.size());
}

// Does at most one read, so one call may add no line or several. A timeout leaves the pipe open;
// end of file or a read error closes it, and out_fd_ = -1 tells WaitLine that no more will come.
void ChildProcess::ReadAvailable(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd pfd{out_fd_, POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return;
  }
  // A read can stop in the middle of a line: "READY 85" stays in partial_ until "54\n" arrives,
  // and only then becomes the line "READY 8554".
  partial_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
}

std::string ChildProcess::WaitLine(const std::string& prefix, std::chrono::milliseconds timeout,
                                   size_t* from) {
  const auto deadline = Clock::now() + timeout;
  // Without `from` the search starts at the first line ever read, so an old match is found again.
  size_t checked = from ? *from : 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].rfind(prefix, 0) != 0) continue;
      if (from) *from = checked + 1;
      return lines_[checked];
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Tested after the scan, so lines that arrived just before the child closed its stdout are
    // still found.
    if (left <= 0ms || out_fd_ < 0) return "";
    ReadAvailable(static_cast<int>(left.count()));
  }
}

// ---- RtspServer -----------------------------------------------------------------

// Built, and there: a test binary built on its own (its area's target only) may
// not have had the server built with it.
bool RtspServer::Available() {
  return std::strlen(TALVIX_RTSP_SERVER_BIN) > 0 && ::access(TALVIX_RTSP_SERVER_BIN, X_OK) == 0;
}

// When the program is not available child_ stays null, so check Ready() before Process(), Stall(),
// Resume() or WaitTransport().
RtspServer::RtspServer(const RtspServerOptions& options) {
  if (!Available()) return;
  std::vector<std::string> argv{TALVIX_RTSP_SERVER_BIN, "--protocols",
                                options.tcp_only ? "tcp" : "udp+tcp"};
  if (!options.file.empty()) {
    argv.push_back("--file");
    argv.push_back(options.file);
  }
  if (options.gate_closed) argv.push_back("--gate-closed");
  if (options.port > 0) {
    argv.push_back("--port");
    argv.push_back(std::to_string(options.port));
  }
  child_ = std::make_unique<ChildProcess>(argv);
  port_ = PortFromReadyLine(child_->WaitLine("READY "));
}

std::string RtspServer::Url(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RtspServer::WaitTransport(std::chrono::milliseconds timeout) {
  // "TRANSPORT <carrier> <path>"
  const std::string line = child_->WaitLine("TRANSPORT ", timeout, &next_line_);
  if (line.empty()) return "";
  // The carrier starts at index 10, after "TRANSPORT ". In "TRANSPORT TCP /live" the next space is
  // at 13, which gives the three characters "TCP".
  const size_t end = line.find(' ', 10);
  return line.substr(10, end == std::string::npos ? std::string::npos : end - 10);
}

void RtspServer::Stall() {
  child_->Send("stall");
  child_->WaitLine("STALLED", 5000ms);
}

void RtspServer::Resume() {
  child_->Send("resume");
  child_->WaitLine("RESUMED", 5000ms);
}

// ---- NginxServer ----------------------------------------------------------------

bool NginxServer::Available() { return ::access(TALVIX_NGINX_BIN, X_OK) == 0; }

NginxServer::NginxServer(const std::string& file, const NginxOptions& options) {
  if (!Available()) return;
  char tmpl[] = "/tmp/talvix-nginx-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/www");
  fs::create_directories(dir_ + "/tmp");
  name_ = fs::path(file).filename().string();
  fs::copy_file(file, dir_ + "/www/" + name_);
  // copy_file throws when the target exists, so the file and its companions need distinct file
  // names.
  for (const std::string& companion : options.companions)
    fs::copy_file(companion, dir_ + "/www/" + fs::path(companion).filename().string());

  // The port is picked by the kernel, released and handed to nginx: another
  // process can take it in between, so a failed start is retried on a new port.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    // A port given in the options is tried again on each attempt; otherwise each attempt asks for
    // a fresh one.
    int port = options.port;
    if (port == 0) {
      const int fd = BindLoopback(&port);
      if (fd < 0) continue;
      ::close(fd);
    }
    {
      // The enclosing block closes the stream, and so flushes the configuration, before nginx is
      // started to read it.
      std::ofstream conf(dir_ + "/nginx.conf");
      // One process: stopping it by its id stops the whole server, and it keeps
      // our user, so it reads the copied file whoever runs the tests.
      conf << "master_process off;\n"
           << "error_log " << dir_ << "/error.log warn;\n"
           << "events { worker_connections 64; }\n"
           << "http {\n"
           << "  access_log off;\n"
           << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
           << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
           << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
           << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
           << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
           << "  types { video/mp4 mp4; video/x-matroska mkv; video/mp2t ts; "
              "application/vnd.apple.mpegurl m3u8; }\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port << ";\n"
           << "    root " << dir_ << "/www;\n"
           << (options.byte_ranges ? "" : "    max_ranges 0;\n")
           << (options.rate_limit > 0
                   ? "    limit_rate " + std::to_string(options.rate_limit) + ";\n"
                   : std::string())
           << "  }\n"
           << "}\n";
    }
    // "daemon off" keeps nginx from forking into the background, so the child's process id is that
    // of the server itself.
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        TALVIX_NGINX_BIN, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g",
        "daemon off; pid " + dir_ + "/nginx.pid;"});
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (CanConnect(port)) {
        port_ = port;
        break;
      }
      int status = 0;
      // An early exit, for instance because the port was taken, moves on to the next attempt
      // without using up the five seconds.
      if (::waitpid(child_->Pid(), &status, WNOHANG) == child_->Pid()) break;  // exited
      std::this_thread::sleep_for(20ms);
    }
    if (port_ == 0) child_.reset();
  }
}

NginxServer::~NginxServer() {
  // nginx must be gone before its folder is removed, since it keeps its log and temporary files
  // there. The error_code overload keeps a failed removal from throwing in the destructor.
  child_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string NginxServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name_;
}

// ---- StallingHttpServer ---------------------------------------------------------

StallingHttpServer::StallingHttpServer(const std::string& file, long bytes) {
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      TALVIX_PYTHON3, std::string(TALVIX_TEST_SUPPORT_DIR) + "/stall_http.py", file,
      std::to_string(bytes)});
  port_ = PortFromReadyLine(child_->WaitLine("READY "));
}

std::string StallingHttpServer::Url() const {
  // The path is fixed, whatever the name of the file given to the constructor.
  return "http://127.0.0.1:" + std::to_string(port_) + "/stall.mp4";
}

// ---- Fault sockets --------------------------------------------------------------

RefusingPort::RefusingPort() { fd_ = BindLoopback(&port_); }
RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

SilentListener::SilentListener() {
  fd_ = BindLoopback(&port_);
  // Nothing takes connections off this queue, so once the backlog is full further peers do not
  // complete a handshake. A failed listen resets the port to 0.
  if (fd_ >= 0 && ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    port_ = 0;
  }
}
SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Threads --------------------------------------------------------------------

}  // namespace talvix_test
