// The rules for whether a source is live, whether Seek and LoopSet can move its
// position, and whether it is read from this machine. Each is applied once per
// open, into the source's SourceTraits (core/SourceTraits.h), which everything
// else reads.
#pragma once

struct AVFormatContext;

namespace Talvix::detail {

// A live source: one that plays as it arrives and cannot be rewound. Either the
// demuxer runs its own network session with no byte stream under it (RTSP, RTP,
// SDP), or the byte stream cannot seek (an HTTP server without byte ranges, a TCP
// stream, a pipe). A playlist of segments (HLS, DASH) is live until it states its
// end, wherever it is read from.
bool SourceIsLive(const AVFormatContext* format_ctx);

// Seek and LoopSet take effect: the video stream has a duration of its own, or,
// failing that, the container reports one and the source is not live (Matroska
// and WebM, whose streams carry none). A raw elementary stream has neither and a
// live source is never rewound, nor is a network session (RTSP), even of a file
// whose length it announces: requests on them stay pending and change nothing.
bool SourceCanSeek(const AVFormatContext* format_ctx, int stream_index);

// The index of the source's first video stream; -1 when it has none. A picture
// attached to the file (cover art: a stream of one picture, AV_DISPOSITION_ATTACHED_PIC,
// which an MP4 may list before its video) is not a video stream. The one answer for
// StartStreaming, a reopen, the stream information and FrameReader.
int FirstVideoStream(const AVFormatContext* format_ctx);

// The source named `url` is read from this machine: FFmpeg's protocol for the
// name is a file, a pipe, a concatenation of files ("/a.mp4", "file:a.mp4",
// "pipe:0", "concat:a.ts|b.ts"); a socket ("unix:", "tcp://") is not. Its reads
// finish by themselves, so a stop never interrupts one (an interrupted file read
// is a truncated packet, not a faster stop).
bool ProtocolReadsLocally(const char* url);

}  // namespace Talvix::detail
