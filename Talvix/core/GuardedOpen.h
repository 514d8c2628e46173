// The guarded open of a source, shared by every object that opens one (the
// player's OpenFile and its reopens, the random-access reader): one attempt of
// avformat_open_input with the protocol whitelist, the nested opens' TLS checks
// and playlist caps, and the header's byte budget; then the stream-information
// read, held to the picture limit and refused for a flood of buffered units; and
// the words for either's failure. What to do between attempts (a second, RTSP
// over TCP; reconnection) is the caller's.
#pragma once

#include <string>
#include <string_view>

#include "core/FfmpegHandles.h"
#include "core/NestedOpens.h"
#include "core/OpenPolicy.h"

struct AVFormatContext;
struct AVInputFormat;
struct AVIOInterruptCB;

namespace Talvix::detail {

// The context's I/O hooks of one open: `interrupt` (its opaque is what `open` and
// `close` find `nested` through), `log_token` for the context's opaque (nullptr
// when the caller routes no log).
struct OpenHooks {
  const AVIOInterruptCB* interrupt = nullptr;
  void* log_token = nullptr;
  NestedOpens::IoOpen open = nullptr;
  NestedOpens::IoClose close = nullptr;
};

// One open attempt of `path` into `out`: FFmpeg's code (0 when opened). The
// caller has armed `bounds` (SourceBounds::WatchOpen) and begun `nested`
// (NestedOpens::BeginOpen). Throws std::bad_alloc.
int OpenAttempt(FormatCtxPtr& out, const char* path, const AVInputFormat* format,
                OpenOptions& options, const OpenHooks& hooks, const SourceClass& source,
                SourceBounds& bounds, NestedOpens& nested, const TransportChoice& transport);

// Why an open whose attempts failed did, when it was not we who stopped it
// (SourceBounds::StopText is empty), and the AVERROR and kind that go with it.
// `first` is the code of the attempt as the host named the source, `last` of the
// final one (the same when there was one attempt).
struct OpenFailure {
  // A nested open refused by TLS, a refused certificate or redirect, one of our
  // limits, a host name that does not resolve, else FFmpeg's words.
  std::string text;
  // `last` for an rtsp:// source, else `first`: the attempt whose words explain it.
  int averror = 0;
  // TlsRefused for a TLS refusal, HostUnreachable for an unresolved host name,
  // None otherwise (the AVERROR tells).
  FailureKind cause = FailureKind::None;
};
OpenFailure DescribeOpenFailure(std::string_view file, const SourceClass& source,
                                const TransportChoice& transport, const NestedOpens& nested,
                                int first, int last);
// DescribeOpenFailure's words alone.
std::string OpenFailureText(std::string_view file, const SourceClass& source,
                            const TransportChoice& transport, const NestedOpens& nested, int first,
                            int last);

// The opened source's stream information, read with the picture limit and the
// bounds watching `ctx` (a flood of buffered units refused before the read):
// FFmpeg's code (AVERROR_EXIT when refused). An interrupted read returns 0 with
// half the information: ask SourceBounds::StopText after it.
int ReadStreamInfo(AVFormatContext* ctx, SourceBounds& bounds);

// Why the stream-information read failed: `stopped` (the caller's stop text), a
// nested open refused, one of our limits, else FFmpeg's words; prefixed
// "stream information unreadable: ".
std::string StreamInfoFailureText(const SourceClass& source, const NestedOpens& nested,
                                  const std::string& stopped, int info);

}  // namespace Talvix::detail
