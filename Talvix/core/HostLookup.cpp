#include "core/HostLookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/FfmpegApi.h"

namespace Talvix::detail {

namespace {

// One lookup, shared by the caller and the thread that runs it: a caller that
// stops waiting (a resolver that does not answer) leaves the thread to end on its
// own, and whichever of the two is last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
  int result = 0;     // getaddrinfo's, once done
};

}  // namespace

std::string UnresolvedHostText(const char* url, std::chrono::milliseconds wait) {
  if (!url) return {};
  char host[1024] = {};
  av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
  if (host[0] == '\0') return {};
  auto lookup = std::make_shared<Lookup>();
  try {
    // getaddrinfo cannot be bounded, and glibc's asynchronous lookup runs on
    // threads of its own that the thread sanitizer cannot follow: a thread of ours.
    std::thread([lookup, name = std::string(host)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int r = getaddrinfo(name.c_str(), nullptr, &hints, &found);
      if (r == 0) freeaddrinfo(found);
      {
        std::lock_guard lock(lookup->mutex);
        lookup->result = r;
        lookup->done = true;
      }
      lookup->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};  // no thread to spare: the failure keeps FFmpeg's words
  }
  int r = 0;
  {
    std::unique_lock lock(lookup->mutex);
    if (!lookup->ended.wait_for(lock, wait, [&] { return lookup->done; })) return {};
    r = lookup->result;
  }
  // Out of memory or a system error says nothing about the name.
  if (r == 0 || r == EAI_MEMORY || r == EAI_SYSTEM) return {};
  return std::string("the host name ") + host + " does not resolve (" + gai_strerror(r) + ")";
}

}  // namespace Talvix::detail
