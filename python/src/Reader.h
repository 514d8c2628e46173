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
  // `rgb`: channels in red, green, blue order; otherwise blue, green, red.
  Reader(const std::string& source, const std::string& display, int width, int height, bool rgb);

  std::int64_t Count();
  int Width() const { return width_; }
  int Height() const { return height_; }
  // One picture: an H x W x 3 array of its own.
  py::array_t<std::uint8_t> Get(std::int64_t number);
  // N x H x W x 3, in the order asked.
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
  // The engine gives BGR; RGB is the same bytes with the outer channels swapped.
  void ToOrder(std::uint8_t* px, std::size_t bytes) const;

  std::unique_ptr<Talvix::FrameReader> reader_;
  std::string display_;
  int width_ = 0, height_ = 0;
  bool rgb_ = false;
  bool closed_ = false;
};

// Adds _Reader to the module.
void RegisterReader(py::module_& m);

}  // namespace talvix_py
