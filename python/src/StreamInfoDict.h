// The engine's stream information as the dict talvix.StreamInfo is built from:
// one mapping of field names for the player and the reader alike.
#pragma once

#include <pybind11/pybind11.h>

#include <Talvix/FFMpegFunc.h>

namespace talvix_py {

pybind11::dict StreamInfoDict(const Talvix::StreamInfo& info);

}  // namespace talvix_py
