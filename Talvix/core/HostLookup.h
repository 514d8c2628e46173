// Whether a network source's host name resolves. FFmpeg's TCP open reports a
// failed name lookup only as AVERROR(EIO), a code other failures get too, with the
// resolver's words in its log alone: after such a failure the host name is looked
// up again to tell which it was.
#pragma once

#include <chrono>
#include <string>

namespace Talvix::detail {

// Why the host name of `url` ("http://no-such-host.invalid/x.mp4") does not
// resolve, in words: "the host name no-such-host.invalid does not resolve (Name or
// service not known)". Empty when it resolves, for a URL that names no host, and
// when the resolver gives no answer within `wait`: the open has failed already, and
// a resolver that hangs must not hold its caller past that bound.
std::string UnresolvedHostText(const char* url,
                               std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace Talvix::detail
