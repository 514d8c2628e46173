/*
 * Copies the engine's stream information field by field into a new Python dict, which needs the
 * GIL.
 */
#include "StreamInfoDict.h"

namespace talvix_py {

pybind11::dict StreamInfoDict(const Talvix::StreamInfo& i) {
  pybind11::dict d;
  d["container"] = i.Container;
  d["codec"] = i.Codec;
  d["pixel_format"] = i.PixelFormat;
  d["bit_depth"] = i.BitDepth;
  d["width"] = i.Width;
  d["height"] = i.Height;
  d["output_width"] = i.OutputWidth;
  d["output_height"] = i.OutputHeight;
  // The nominal rate; on variable-rate streams it can differ from `average_fps`, so both are
  // passed on.
  d["fps"] = i.NominalFrameRate;
  d["average_fps"] = i.AverageFrameRate;
  d["frames"] = i.FrameCount;
  d["start_time"] = i.StartTime;
  d["duration"] = i.Duration;
  d["stream_duration"] = i.StreamDuration;
  d["rotation"] = i.Rotation;
  d["live"] = i.Live;
  d["seekable"] = i.Seekable;
  return d;
}

}  // namespace talvix_py
