// One guarded open attempt, the stream-information read, and their failures' words.
#include "core/GuardedOpen.h"

#include <cerrno>
#include <new>

#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/HostLookup.h"

namespace Talvix::detail {

// avformat_open_input frees a context it was given when it fails and nulls the
// pointer, so the preallocated context (needed to install the interrupt callback
// before any I/O) is handed over raw and adopted back only on success.
int OpenAttempt(FormatCtxPtr& out, const char* path, const AVInputFormat* format,
                OpenOptions& options, const OpenHooks& hooks, const SourceClass& source,
                SourceBounds& bounds, NestedOpens& nested, const TransportChoice& transport) {
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) throw std::bad_alloc();
  ctx->interrupt_callback = *hooks.interrupt;
  ctx->opaque = hooks.log_token;
  try {
    PrepareContext(ctx, path, source);
    nested.Prepare(ctx, source.kind, transport, bounds, hooks.open, hooks.close);
  } catch (...) {
    avformat_free_context(ctx);
    throw;
  }
  // Watched while the demuxer reads its header; a failed open frees the context,
  // so the watch ends before anything else can ask.
  bounds.WatchHeader(ctx);
  const int r = avformat_open_input(&ctx, path, format, options.get());
  nested.HeaderRead(r == 0 ? ctx : nullptr);
  bounds.WatchHeader(nullptr);
#ifndef NDEBUG
  // Entries left in the dictionary were not consumed by the protocol or demuxer.
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(options.dict(), "", e, AV_DICT_IGNORE_SUFFIX)))
    av_log(nullptr, AV_LOG_DEBUG, "talvix: option %s not used for %s\n", e->key, path);
#endif
  if (r == 0) out.reset(ctx);
  return r;
}

OpenFailure DescribeOpenFailure(std::string_view file, const SourceClass& source,
                                const TransportChoice& transport, const NestedOpens& nested,
                                int first, int last) {
  // The first attempt opened the source as the host named it; a forced RTSP
  // attempt's complaint about a file or an http:// URL ("Invalid data found when
  // processing input") would hide why. An rtsp:// source tried twice gives the
  // second attempt's words, the last thing its server said.
  OpenFailure failure;
  failure.averror = source.kind == SourceKind::Rtsp ? last : first;
  // A playlist's variant or segment refused by TLS: the demuxer itself says only
  // that it could not open it.
  failure.text = nested.Refusal();
  if (failure.text.empty()) failure.text = TransportRefusal(file, transport, first);
  if (!failure.text.empty()) {
    failure.cause = FailureKind::TlsRefused;
    return failure;
  }
  failure.text = LimitText(source.network, failure.averror);
  if (!failure.text.empty()) return failure;
  if (source.network && failure.averror == AVERROR(EIO)) {
    failure.text = UnresolvedHostText(std::string(file).c_str());
    if (!failure.text.empty()) {
      failure.cause = FailureKind::HostUnreachable;
      return failure;
    }
  }
  failure.text = FfmpegErrorText(failure.averror);
  return failure;
}

std::string OpenFailureText(std::string_view file, const SourceClass& source,
                            const TransportChoice& transport, const NestedOpens& nested, int first,
                            int last) {
  return DescribeOpenFailure(file, source, transport, nested, first, last).text;
}

int ReadStreamInfo(AVFormatContext* ctx, SourceBounds& bounds) {
  // The probing decoders keep to the picture limit too: a source beyond it must
  // not allocate its pictures before the caller refuses it.
  StreamInfoOptions info_options(ctx, bounds.MaxPicturePixels());
  bounds.WatchOpened(ctx);
  return bounds.RefuseBufferedUnitFlood(ctx) ? AVERROR_EXIT
                                             : avformat_find_stream_info(ctx, info_options.get());
}

std::string StreamInfoFailureText(const SourceClass& source, const NestedOpens& nested,
                                  const std::string& stopped, int info) {
  const std::string limit = LimitText(source.network, info);
  const std::string refused = nested.Refusal();
  return "stream information unreadable: " + (!stopped.empty()   ? stopped
                                              : !refused.empty() ? refused
                                              : !limit.empty()   ? limit
                                                                 : FfmpegErrorText(info));
}

}  // namespace Talvix::detail
