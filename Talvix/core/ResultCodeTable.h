// Every result code of the public headers once: its value, its name in
// FFMpegFunc.h or FrameReader.h, the methods it belongs to and what it means.
// Everything that puts a code into words reads this table: the default reason of a
// failure whose method gave none (DefaultReason, FrameReader's failures), Python's
// exceptions (code_name, and the words when the engine recorded nothing), and the
// tests that hold the headers' comments and docs/interface.md's table to it.
// FrameReader's methods are named as Python names them: "FrameReader.Read".
//
// Codes are per method, so a value alone does not always name its code: -1 is
// kOpenFailed for OpenFile, kNoVideoStream for StartStreaming and kTimedOut for
// StartThread. FindResultCode takes the method for that reason.
//
// Header-only and free of FFmpeg, so the Python module (which links only the
// library's exported class) compiles the same table.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "FFMpegFunc.h"
#include "FrameReader.h"

namespace Talvix::detail {

struct ResultCodeRow {
  int code;
  const char* name;  // the constant in FFMpegFunc.h: "kOpenFailed"
  const char*
      methods;        // "OpenFile", "StartThread / StopThread / WaitForPicture"; "" for any method
  const char* words;  // what the code means; a failure's reason when its method gave none
};

// FFMpegFunc.h's codes, in its order. Its comment on each constant is
// "methods: words" ("words" alone for any method), checked by core_test.
inline constexpr ResultCodeRow kResultCodes[] = {
    {kOk, "kOk", "", "success"},
    {kTrapped, "kTrapped", "", "a failure was trapped (also: a handle the call needs is missing)"},
    {kOpenFailed, "kOpenFailed", "OpenFile / OpenFileAsync / FrameReader.Open",
     "the source would not open (by any attempt)"},
    {kStreamInfoFailed, "kStreamInfoFailed", "OpenFile / FrameReader.Open",
     "opened, but its stream information is unreadable"},
    {kNoVideoStream, "kNoVideoStream", "StartStreaming", "the source has no video stream"},
    {kInvalidVideoSize, "kInvalidVideoSize", "StartStreaming",
     "the stream's width or height is not positive"},
    {kDecoderOpenFailed, "kDecoderOpenFailed", "StartStreaming / FrameReader.Open",
     "no decoder, or it would not open"},
    {kBufferSizeFailed, "kBufferSizeFailed", "StartStreaming", "the output size is refused"},
    {kParametersFailed, "kParametersFailed", "StartStreaming / FrameReader.Open",
     "stream parameters not copyable to the decoder"},
    {kBusy, "kBusy", "",
     "out of order: the resource is in use (already open, pipeline prepared, thread running)"},
    {kNotPrepared, "kNotPrepared", "StartThread", "no prepared pipeline (StartStreaming first)"},
    {kTimedOut, "kTimedOut", "StartThread / StopThread / WaitForPicture",
     "no answer within the timeout"},
    {kNoPicture, "kNoPicture", "CopyLatestPicture", "no picture decoded yet"},
    {kBufferTooSmall, "kBufferTooSmall",
     "CopyLatestPicture / FrameReader.Read / FrameReader.ReadAt / FrameReader.ReadBatch",
     "the buffer is smaller than the picture"},
    {kThreadEnded, "kThreadEnded", "WaitForPicture", "no thread runs and no picture is announced"},
    {kPictureTooLarge, "kPictureTooLarge", "StartStreaming / FrameReader.Open",
     "source or output picture beyond the size limit"},
    {kInvalidArgument, "kInvalidArgument", "",
     "an argument is out of range (a setting's value, a null pointer)"},
};

// FrameReader.h's own codes, in its order. Its comment on each constant is
// "methods: words" with the methods' "FrameReader." left out, checked by core_test.
inline constexpr ResultCodeRow kReaderResultCodes[] = {
    {kNotOpen, "kNotOpen",
     "FrameReader.Info / FrameReader.PictureCount / FrameReader.PictureTimes / "
     "FrameReader.KeyPictures / FrameReader.GetPictureLayout / FrameReader.NumberAt / "
     "FrameReader.Read / FrameReader.ReadAt / FrameReader.ReadBatch",
     "no file is open"},
    {kPictureOutOfRange, "kPictureOutOfRange",
     "FrameReader.NumberAt / FrameReader.Read / FrameReader.ReadAt / FrameReader.ReadBatch",
     "a number outside 0 .. PictureCount()-1, or a time with no picture under the rule"},
    {kInvalidTime, "kInvalidTime", "FrameReader.NumberAt / FrameReader.ReadAt",
     "a NaN or infinite time"},
    {kDecodeFailed, "kDecodeFailed",
     "FrameReader.Read / FrameReader.ReadAt / FrameReader.ReadBatch",
     "the file's packets did not give the picture"},
    {kIndexFailed, "kIndexFailed",
     "FrameReader.PictureCount / FrameReader.PictureTimes / FrameReader.KeyPictures / "
     "FrameReader.NumberAt / FrameReader.Read / FrameReader.ReadAt / FrameReader.ReadBatch",
     "the packets could not be read to the end"},
    {kNoVideo, "kNoVideo", "FrameReader.Open", "the file has no video stream"},
    {kNoPictureSize, "kNoPictureSize", "FrameReader.Open", "the video stream has no picture size"},
};

// Both, each with the header that declares its codes.
struct ResultCodeSet {
  const ResultCodeRow* rows;
  std::size_t count;
  const char* header;  // "Talvix/FFMpegFunc.h"
  constexpr const ResultCodeRow* begin() const noexcept { return rows; }
  constexpr const ResultCodeRow* end() const noexcept { return rows + count; }
};
inline constexpr ResultCodeSet kResultCodeSets[] = {
    {kResultCodes, std::size(kResultCodes), "Talvix/FFMpegFunc.h"},
    {kReaderResultCodes, std::size(kReaderResultCodes), "Talvix/FrameReader.h"},
};

// Whether `methods` ("StartThread / StopThread / WaitForPicture") names `method`.
constexpr bool NamesMethod(std::string_view methods, std::string_view method) noexcept {
  if (method.empty()) return false;
  for (std::size_t start = 0; start <= methods.size();) {
    std::size_t end = methods.find(" / ", start);
    if (end == std::string_view::npos) end = methods.size();
    if (methods.substr(start, end - start) == method) return true;
    start = end + 3;
  }
  return false;
}

// The row `method`'s `code` stands for: the row naming the method, else the row
// for any method with that value; nullptr when none fits (-2 from GetStreamInfo,
// or -3 from OpenFile: -3 is StartStreaming's). A method that answers a code
// lists itself in the code's row.
constexpr const ResultCodeRow* FindResultCode(std::string_view method, int code) noexcept {
  const ResultCodeRow* any_method = nullptr;
  for (const ResultCodeSet& set : kResultCodeSets) {
    for (const ResultCodeRow& row : set) {
      if (row.code != code) continue;
      if (NamesMethod(row.methods, method)) return &row;
      if (row.methods[0] == '\0') any_method = &row;
    }
  }
  return any_method;
}

// What `method`'s `code` means, "failed" for a code the table does not give it.
constexpr const char* ResultCodeWords(std::string_view method, int code) noexcept {
  const ResultCodeRow* row = FindResultCode(method, code);
  return row ? row->words : "failed";
}

}  // namespace Talvix::detail
