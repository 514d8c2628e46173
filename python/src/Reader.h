// talvix._talvix._Reader: the engine's FrameReader for talvix.Reader (random
// access to a file's pictures as NumPy arrays).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FrameReader.h"

namespace talvix_py {

namespace py = pybind11;

class Reader {
 public:
  // `format` and `scaler`: a Talvix::OutputFormat and a Talvix::Scaler, by value.
  Reader(const std::string& source, const std::string& display, int width, int height, int format,
         int scaler);

  std::int64_t Count();
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Channels() const { return channels_; }
  // One picture: an H x W x C array of its own (C the format's bytes per pixel).
  py::array_t<std::uint8_t> Get(std::int64_t number);
  // N x H x W x C, in the order asked.
  py::array_t<std::uint8_t> Batch(const std::vector<std::int64_t>& numbers);
  // (number, picture) for a time; `rule` "shown" or "seek".
  py::tuple At(double seconds, const std::string& rule);
  py::array_t<double> Times();
  py::array_t<std::int64_t> KeyPictures();
  py::dict Info();
  void Close();
  bool Closed() const { return closed_; }

 private:
  Talvix::FrameReader& Open();
  [[noreturn]] void Raise(const char* method, int code);
  // An uninitialised array of `shape` (H x W x C or N x H x W x C) and the bytes
  // of its memory, which holds Talvix::kReadSpareBytes more behind the pictures.
  struct Room {
    py::array_t<std::uint8_t> pictures;
    std::size_t size;
  };
  Room Pictures(std::vector<py::ssize_t> shape);

  std::unique_ptr<Talvix::FrameReader> reader_;
  std::string display_;
  int width_ = 0, height_ = 0, channels_ = 0;
  bool closed_ = false;
};

// Adds _Reader to the module.
void RegisterReader(py::module_& m);

}  // namespace talvix_py
