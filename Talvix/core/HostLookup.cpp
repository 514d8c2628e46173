#include "core/HostLookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include "core/FfmpegApi.h"

namespace Talvix::detail {

std::string UnresolvedHostText(const char* url) {
  if (!url) return {};
  char host[1024] = {};
  av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
  if (host[0] == '\0') return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(host, nullptr, &hints, &found);
  if (r == 0) {
    freeaddrinfo(found);
    return {};
  }
  // Out of memory says nothing about the name.
  if (r == EAI_MEMORY || r == EAI_SYSTEM) return {};
  return std::string("the host name ") + host + " does not resolve (" + gai_strerror(r) + ")";
}

}  // namespace Talvix::detail
