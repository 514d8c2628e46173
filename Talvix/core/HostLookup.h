// Whether a network source's host name resolves. FFmpeg's TCP open reports a
// failed name lookup only as AVERROR(EIO), a code other failures get too, with the
// resolver's words in its log alone: after such a failure the host name is looked
// up again to tell which it was.
#pragma once

#include <string>

namespace Talvix::detail {

// Why the host name of `url` ("http://no-such-host.invalid/x.mp4") does not
// resolve, in words: "the host name no-such-host.invalid does not resolve (Name or
// service not known)". Empty when it resolves, and for a URL that names no host.
// Blocks for the lookup.
std::string UnresolvedHostText(const char* url);

}  // namespace Talvix::detail
