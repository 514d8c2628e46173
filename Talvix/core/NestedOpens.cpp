#include "core/NestedOpens.h"

#include <new>

#include "core/FailureLog.h"
#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// The object whose source's connection this thread is reading the header of
// (CountingRead has FFmpeg's opaque only).
thread_local NestedOpens* t_counting = nullptr;

}  // namespace

void NestedOpens::Prepare(AVFormatContext* ctx, SourceKind kind, const TransportChoice& choice,
                          SourceBounds& bounds, IoOpen wrapper) {
  counted_pb_ = nullptr;
  if (kind != SourceKind::Http) return;
  choice_ = choice;
  bounds_ = &bounds;
  // avformat_alloc_context installed FFmpeg's own (io_open_default), the one
  // every open of the context would have made.
  default_open_ = ctx->io_open;
  if (default_open_) ctx->io_open = wrapper;
}

void NestedOpens::HeaderRead(AVFormatContext* opened) noexcept {
  if (opened && counted_pb_ && opened->pb == counted_pb_) counted_pb_->read_packet = counted_read_;
  counted_pb_ = nullptr;
  t_counting = nullptr;
}

int NestedOpens::CountingRead(void* opaque, std::uint8_t* buf, int size) {
  NestedOpens* self = t_counting;
  const int r = self->counted_read_(opaque, buf, size);
  if (r > 0) self->bounds_->CountHeaderBytes(buf, r);
  return r;
}

int NestedOpens::Open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                      AVDictionary** options) {
  // The caller's dictionary, or ours when it passed none; what the protocol did not
  // take stays in the caller's, as FFmpeg's own io_open leaves it.
  AVDictionary* local = nullptr;
  AVDictionary** dict = options ? options : &local;
  // An entry the caller set is kept (the first open carries ours already).
  if (choice_.tls_verify &&
      (av_dict_set(dict, "tls_verify", "1", AV_DICT_DONT_OVERWRITE) < 0 ||
       av_dict_set(dict, "ca_file",
                   choice_.ca_file.empty() ? kSystemCaBundle : choice_.ca_file.c_str(),
                   AV_DICT_DONT_OVERWRITE) < 0)) {
    av_dict_free(&local);
    return AVERROR(ENOMEM);
  }
  const int r = default_open_(s, pb, url, flags, dict);
  av_dict_free(&local);
  // The source's own connection's refusal is OpenSource's to put in words.
  if (r < 0 && url && pb != &s->pb && choice_.tls_verify && r == AVERROR(EIO)) {
    // FFmpeg's TLS layer answers a refused certificate with EIO (see
    // TransportRefusal); the demuxer then reports only that a segment failed.
    if (std::string why = TransportRefusal(url, choice_, r); !why.empty()) {
      std::lock_guard<std::mutex> lock(refusal_mutex_);
      refusal_ = why + " (" + SourceForReason(url) + ")";
    }
  }
  // The source's own connection (avformat_open_input opens it into s->pb) is
  // counted while its header is read.
  if (r >= 0 && pb == &s->pb && *pb && (*pb)->read_packet && bounds_) {
    counted_pb_ = *pb;
    counted_read_ = (*pb)->read_packet;
    (*pb)->read_packet = &NestedOpens::CountingRead;
    t_counting = this;
  }
  return r;
}

void NestedOpens::BeginOpen() {
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  refusal_.clear();
}

std::string NestedOpens::Refusal() const {
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  return refusal_;
}

}  // namespace Talvix::detail
