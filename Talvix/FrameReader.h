// Talvix::FrameReader: exact pictures of a file by number or by time, one at a
// time or in batches, without a thread to manage.
//
//   Talvix::FrameReader r;
//   if (r.Open("clip.mp4") != 0) puts(r.GetLastFailureText().c_str());
//   std::int64_t n = r.PictureCount();          // exact; builds the index once
//   std::vector<std::uint8_t> px(r.PictureBytes());
//   r.Read(500, px.data(), px.size());           // picture 500, BGR24 (SetOutputFormat)
//   std::int64_t want[] = {10, 500, 9000};
//   std::vector<std::uint8_t> batch(3 * r.PictureBytes());
//   r.ReadBatch(want, 3, batch.data(), batch.size());
//
// A picture number is the picture's position in presentation order: 0 is the
// first picture a full decode of the file shows, PictureCount() - 1 the last. The
// picture handed out is the same, byte for byte, as that picture of an
// uninterrupted decode converted the same way.
//
// The index is built by reading the video stream's packets (not decoding them)
// the first time a call needs it, and kept for the reader's life. Its times are
// those of the pictures the decoder reports (best-effort timestamps, seconds of
// the stream's own clock, as FFMpegFunc::GetTimeStamp), so an MPEG-TS file may
// start at 1.4 s.
//
// This header includes no FFmpeg header and needs C++17 at most. A reader is one
// object per file; its methods may be called from any thread, one call at a time
// per object (calls on one object from several threads are serialized). Readers
// of different files decode in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FFMpegFunc.h"

namespace Talvix {

// ---- FrameReader's own result codes -------------------------------------------
// Each comment names the methods a code belongs to. Beside these the reader answers
// the codes of FFMpegFunc.h whose comments name one of its methods
// ("FrameReader.Open") and those of any method (kTrapped, kBusy, kInvalidArgument).
// Open's codes for a file without video or without a picture size are its own: the
// player's StartStreaming codes for these, -1 and -2, are OpenFile's here.
// The table is kept as laid out: tests/result_codes_test.cpp reads it.
// clang-format off
inline constexpr int kNotOpen = -20;            // Info / PictureCount / PictureTimes / KeyPictures /
                                                // GetPictureLayout / NumberAt / Read / ReadAt /
                                                // ReadBatch: no file is open
inline constexpr int kPictureOutOfRange = -21;  // NumberAt / Read / ReadAt / ReadBatch:
                                                // a number outside 0 .. PictureCount()-1, or
                                                // a time with no picture under the rule
inline constexpr int kInvalidTime = -22;        // NumberAt / ReadAt: a NaN or infinite time
inline constexpr int kDecodeFailed = -23;       // Read / ReadAt / ReadBatch:
                                                // the file's packets did not give the picture
inline constexpr int kIndexFailed = -24;        // PictureCount / PictureTimes / KeyPictures /
                                                // NumberAt / Read / ReadAt / ReadBatch:
                                                // the packets could not be read to the end
inline constexpr int kNoVideo = -25;            // Open: the file has no video stream
inline constexpr int kNoPictureSize = -26;      // Open: the video stream has no picture size
// clang-format on

// ---- Reading -------------------------------------------------------------------
// Bytes a buffer may hold beyond its last picture (size >= count * PictureBytes()
// + kReadSpareBytes) so that every picture of any width is converted straight
// into its place. libswscale stores whole blocks of pixels, so a row whose width
// is no multiple of 16 is written a little past its end; behind a picture those
// bytes are kept as they were, but they must exist. Without them the last
// picture of a buffer (for Read, the only one) of such a width is converted
// aside and copied in. The spare bytes are left as they were.
inline constexpr std::size_t kReadSpareBytes = 256;

// How ReadAt picks a picture for a time t (seconds).
enum class TimeRule : int {
  // The picture on screen at t: the last one whose time is <= t. Before the first
  // picture's time there is none (kPictureOutOfRange).
  ShownAt = 0,
  // The first picture whose time is at or after t truncated toward zero to a tick
  // of the stream's time base: the picture FFMpegFunc::Seek(t) shows first. Past
  // the last picture there is none.
  FirstAtOrAfter = 1,
};

class TALVIX_API FrameReader {
 public:
  FrameReader();
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  FrameReader(FrameReader&&) = delete;
  FrameReader& operator=(FrameReader&&) = delete;

  // Opens a local file or a seekable URL (UTF-8) and prepares its first video
  // stream's decoder. Pictures come out packed at width x height, in the format and
  // with the scaler set (by default BGR24, stride 3 * width, bicubic); a
  // non-positive width or height selects the stream's own size for both. Returns 0, kOpenFailed,
  // kStreamInfoFailed, kNoVideo, kNoPictureSize, kParametersFailed, kDecoderOpenFailed,
  // kPictureTooLarge (beyond 8192 x 8192), kInvalidArgument (nullptr), kBusy (a file is already
  // open: it is kept) or kTrapped.
  int Open(const char* file, int width = 0, int height = 0);
  // Closes the file (and drops its index). 0 also when nothing is open.
  int Close();

  // The stream information (as FFMpegFunc::GetStreamInfo), with OutputWidth /
  // OutputHeight / OutputBytes the reader's picture size and FrameCount the exact
  // PictureCount() once the index is built. 0 or kNotOpen.
  int Info(StreamInfo* info);

  // The exact number of pictures; builds the index on first use. A negative code
  // (kNotOpen, kIndexFailed, kTrapped) on failure.
  std::int64_t PictureCount();
  // Every picture's time in seconds, in presentation order (non-decreasing). 0 or
  // a negative code.
  int PictureTimes(std::vector<double>* times);
  // The numbers of the pictures a decode can start from (key frames), ascending.
  int KeyPictures(std::vector<std::int64_t>* numbers);
  // The size of one picture in bytes: width * height * bytes per pixel; 0 when
  // nothing is open.
  std::size_t PictureBytes();

  // The pictures' pixel format (default OutputFormat::Bgr24) and the scaling
  // algorithm for a size other than the stream's (default Scaler::Bicubic), as
  // FFMpegFunc::SetOutputFormat / SetScaler. They hold from the next picture read,
  // for the open file and the ones opened later; PictureBytes() follows the format.
  // 0, or kInvalidArgument for a value not in the enumeration (nothing changes).
  int SetOutputFormat(OutputFormat format);
  int SetScaler(Scaler scaler);
  // The pictures' format, size, bytes per pixel, stride and bytes (packed rows).
  // 0, kNotOpen or kInvalidArgument (nullptr).
  int GetPictureLayout(PictureLayout* layout);

  // The number of the picture `rule` picks for t seconds, into *number.
  // 0, kInvalidTime, kPictureOutOfRange, kNotOpen, kIndexFailed, kInvalidArgument.
  int NumberAt(double seconds, TimeRule rule, std::int64_t* number);

  // Picture `number` into dst (size bytes, at least PictureBytes(); see
  // kReadSpareBytes for why a little more helps). 0,
  // kPictureOutOfRange, kBufferTooSmall, kInvalidArgument (dst nullptr),
  // kDecodeFailed, kNotOpen, kIndexFailed or kTrapped.
  int Read(std::int64_t number, std::uint8_t* dst, std::size_t size);
  // The picture `rule` picks for t seconds; its number into *number when given.
  // Codes as Read, and NumberAt's.
  int ReadAt(double seconds, std::uint8_t* dst, std::size_t size, TimeRule rule = TimeRule::ShownAt,
             std::int64_t* number = nullptr);
  // count pictures into dst, one after the other in the order asked (picture i at
  // dst + i * PictureBytes(); size at least count * PictureBytes()). Numbers may
  // repeat and come in any order: the batch is decoded in file order, each picture
  // once, with a seek only where that is cheaper than decoding on. All numbers are
  // checked before anything is decoded. Codes as Read.
  int ReadBatch(const std::int64_t* numbers, std::size_t count, std::uint8_t* dst,
                std::size_t size);

  // The authorities an https:// file's certificate must come from instead of the
  // system's (Debian's bundle): a PEM file (a private CA, a self-signed server's
  // own certificate); nullptr or "" restores the system's. Read by each Open. As
  // FFMpegFunc's default, the certificate is always verified and an https:// file
  // is never led to plain http://. 0, or kInvalidArgument when the file cannot be
  // read (the setting is kept).
  int SetTlsCaFile(const char* path);

  // The last failure in words, with the method's name, e.g.
  // "Read: picture 120 is out of range (the file has 75)"; empty when none.
  std::string GetLastFailureText();

 private:
  struct Impl;
  // Everything behind this pointer, so the class layout stays fixed as it grows.
  std::unique_ptr<Impl> d_;
};

}  // namespace Talvix
