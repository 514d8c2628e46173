// The process-wide FFmpeg log router and each object's route.
#include "core/LogRouting.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// Routes with a callback set. A vector: a few objects at most, searched per line.
// Never destroyed: FFmpeg may log, and a host's static player may go, after this
// file's statics would be gone.
struct Registry {
  std::mutex mutex;
  std::vector<LogRoute*> routes;
};
Registry& Routes() {
  static Registry* registry = new Registry;
  return *registry;
}
std::once_flag g_router_installed;

thread_local LogRoute* t_thread_route = nullptr;
// A host callback that logs through FFmpeg itself must not wait for its own route.
thread_local bool t_delivering = false;

// With the registry's mutex held.
bool Registered(const void* route) {
  const auto& routes = Routes().routes;
  return std::find(routes.begin(), routes.end(), route) != routes.end();
}

// The route a logging context names: format and codec contexts (also a
// decoder's frame-thread copies, which share the opaque) carry the object's token.
void* RouteOf(void* avcl) {
  if (!avcl) return nullptr;
  const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
  if (!cls || !cls->class_name) return nullptr;
  if (std::strcmp(cls->class_name, "AVFormatContext") == 0)
    return static_cast<AVFormatContext*>(avcl)->opaque;
  if (std::strcmp(cls->class_name, "AVCodecContext") == 0)
    return static_cast<AVCodecContext*>(avcl)->opaque;
  return nullptr;
}

void Register(LogRoute* route) {
  std::call_once(g_router_installed, [] { av_log_set_callback(&LogRoute::Route); });
  std::lock_guard<std::mutex> lock(Routes().mutex);
  if (!Registered(route)) Routes().routes.push_back(route);
}

void Unregister(LogRoute* route) noexcept {
  std::lock_guard<std::mutex> lock(Routes().mutex);
  auto& routes = Routes().routes;
  routes.erase(std::remove(routes.begin(), routes.end(), route), routes.end());
}

}  // namespace

LogRoute::~LogRoute() {
  Unregister(this);
  // A delivery that found us before the unregistration ends first.
  std::lock_guard<std::mutex> lock(mutex_);
}

void LogRoute::Set(LogCallback callback, void* user) {
  if (!callback) {
    Unregister(this);
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
    user_ = nullptr;
    used_ = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    user_ = user;
  }
  Register(this);
}

void LogRoute::Route(void* avcl, int level, const char* fmt, va_list args) {
  if (level > av_log_get_level()) return;
  LogRoute* route = nullptr;
  if (!t_delivering) {
    std::lock_guard<std::mutex> lock(Routes().mutex);
    void* named = RouteOf(avcl);
    if (named && Registered(named))
      route = static_cast<LogRoute*>(named);
    else if (!named && t_thread_route && Registered(t_thread_route))
      route = t_thread_route;
    // Taken before the list is let go, so the route cannot unregister (and go)
    // in between: its Set and destructor wait for this delivery.
    if (route) route->mutex_.lock();
  }
  if (!route) {
    av_log_default_callback(avcl, level, fmt, args);
    return;
  }
  std::lock_guard<std::mutex> delivering(route->mutex_, std::adopt_lock);
  t_delivering = true;
  route->Deliver(avcl, level, fmt, args);
  t_delivering = false;
}

void LogRoute::Deliver(void* avcl, int level, const char* fmt, va_list args) noexcept {
  if (!callback_) return;
  char piece[1024];
  av_log_format_line2(avcl, level, fmt, args, piece, sizeof piece, &print_prefix_);
  if (used_ == 0) line_level_ = level;
  for (const char* c = piece; *c; ++c) {
    line_[used_++] = *c;
    // A whole line, or as much of one as fits.
    if (*c == '\n' || used_ == sizeof line_ - 1) {
      line_[used_] = '\0';
      callback_(user_, line_level_, line_);
      used_ = 0;
      line_level_ = level;
    }
  }
}

LogThreadScope::LogThreadScope(LogRoute& route) noexcept : outer_(t_thread_route) {
  t_thread_route = &route;
}

LogThreadScope::~LogThreadScope() { t_thread_route = outer_; }

}  // namespace Talvix::detail
