/*
 * Serves a source's pictures to Python as NumPy arrays, found by number or by time through one
 * engine FrameReader. The constructor sets format and scaler, opens the source and keeps the
 * output geometry, from which later array shapes are built. A picture call first checks that the
 * reader is open, gets uninitialised memory from Pictures, lets the engine fill it without the
 * GIL, and turns a nonzero code into a Python exception through Raise. Large arrays take their
 * memory from one process-wide spare block and offer it back when NumPy drops them.
 */
#include "Reader.h"

#include <pybind11/stl.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "Errors.h"
#include "StreamInfoDict.h"

namespace talvix_py {
namespace {

// The memory of the last large batch dropped, kept for the next one. A batch loop
// (get a batch, use it, drop it, get the next) then writes into memory already
// faulted in, instead of a fresh block of hundreds of megabytes that the kernel
// must fault in and clear every time (64 pictures of 1080p RGB: 398 MB). One block
// at most, and none larger than kLargestKept; smaller batches take NumPy's memory,
// which the C allocator recycles by itself.
class SpareBatchMemory {
 public:
  // 33,554,432 bytes: at 6,220,800 bytes per 1080p RGB picture, a batch of 5 stays below it and a
  // batch of 6 reaches the spare block.
  static constexpr std::size_t kSmallestKept = std::size_t{32} << 20;
  static constexpr std::size_t kLargestKept = std::size_t{1} << 30;

  struct Block {
    void* memory;
    std::size_t capacity;
  };

  // A block of at least `bytes`: the spare one when it is large enough.
  static Block Take(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      // The slot is emptied under the lock, so two threads cannot get the same block. The true
      // capacity travels along even when far more than `bytes`, because Give compares by it later.
      if (spare_.memory && spare_.capacity >= bytes)
        return std::exchange(spare_, Block{nullptr, 0});
    }
    void* memory = std::malloc(bytes);
    if (!memory) throw std::bad_alloc();
    return {memory, bytes};
  }

  // The block of an array that was dropped: kept, unless a larger one is.
  static void Give(Block block) noexcept {
    if (block.capacity <= kLargestKept) {
      std::lock_guard lock(mutex_);
      // After the swap `block` is the former spare, so the free below releases the smaller of the
      // two: with 100 MB kept and 400 MB given, the 400 MB stay. On equal sizes the given block is
      // freed.
      if (block.capacity > spare_.capacity) std::swap(block, spare_);
    }
    std::free(block.memory);
  }

 private:
  static inline std::mutex mutex_;
  static inline Block spare_{nullptr, 0};
};

}  // namespace

Reader::Reader(const std::string& source, const std::string& display, int width, int height,
               int format, int scaler)
    : reader_(std::make_unique<Talvix::FrameReader>()), display_(display) {
  if (const int code = reader_->SetOutputFormat(static_cast<Talvix::OutputFormat>(format));
      code != 0)
    Raise("SetOutputFormat", code);
  if (const int code = reader_->SetScaler(static_cast<Talvix::Scaler>(scaler)); code != 0)
    Raise("SetScaler", code);
  // The code is carried out of the scope because Raise sets a Python error, which needs the GIL
  // back.
  int code = 0;
  {
    py::gil_scoped_release nogil;
    code = reader_->Open(source.c_str(), width, height);
  }
  if (code != 0) Raise("Open", code);
  // The geometry is the engine's answer, not the width and height asked for, so the array shapes
  // match what it writes.
  Talvix::PictureLayout layout;
  if (const int c = reader_->GetPictureLayout(&layout); c != 0) Raise("GetPictureLayout", c);
  width_ = layout.Width;
  height_ = layout.Height;
  channels_ = layout.BytesPerPixel;
}

// Turns an engine code into the Python exception. The method name is cut from the front of the
// engine's text because RaiseEngineError gets it separately: "Open: no data" becomes "no data
// (clip.mp4)". The index and value errors are tested first, so they win even while opening.
void Reader::Raise(const char* method, int code) {
  std::string reason = reader_ ? reader_->GetLastFailureText() : std::string();
  const std::string prefix = std::string(method) + ": ";
  if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
  reason += " (" + display_ + ")";
  if (code == Talvix::kPictureOutOfRange) {
    PyErr_SetString(PyExc_IndexError, reason.c_str());
    throw py::error_already_set();
  }
  if (code == Talvix::kInvalidTime || code == Talvix::kInvalidArgument) {
    PyErr_SetString(PyExc_ValueError, reason.c_str());
    throw py::error_already_set();
  }
  const bool opening = std::string(method) == "Open";
  const bool unopened = code == Talvix::kOpenFailed || code == Talvix::kStreamInfoFailed;
  RaiseEngineError(opening && unopened ? ErrorKind::Open
                   : opening           ? ErrorKind::Stream
                                       : ErrorKind::Playback,
                   std::string("FrameReader.") + method, code, reason);
}

// Opens nothing: it is the check that the methods using the engine make first. Close keeps the
// FrameReader object, so `closed_` alone decides.
Talvix::FrameReader& Reader::Open() {
  if (closed_) {
    PyErr_SetString(PyExc_ValueError, ("the reader is closed (" + display_ + ")").c_str());
    throw py::error_already_set();
  }
  return *reader_;
}

Reader::Room Reader::Pictures(std::vector<py::ssize_t> shape) {
  std::size_t bytes = 1;
  for (const py::ssize_t n : shape) bytes *= static_cast<std::size_t>(n);
  // Every array has the reader's spare bytes behind its pictures, so that the
  // engine converts each picture straight into its place at any width.
  const std::size_t size = bytes + Talvix::kReadSpareBytes;
  // The choice goes by the picture bytes alone, while `size`, with the spare bytes, is what gets
  // allocated and reported to the engine. An empty batch has 0 picture bytes and takes this path.
  if (bytes < SpareBatchMemory::kSmallestKept) {
    std::unique_ptr<void, void (*)(void*)> memory(std::malloc(size), &std::free);
    if (!memory) throw std::bad_alloc();
    // The unique_ptr covers a failure to create the capsule; afterwards the capsule is the owner.
    // Given a base, the array views this memory instead of copying it.
    py::capsule owner(memory.get(), [](void* p) { std::free(p); });
    return {py::array_t<std::uint8_t>(shape, static_cast<std::uint8_t*>(memory.release()), owner),
            size};
  }
  // Serves both the unique_ptr and the capsule. A capsule carries a single pointer, so the Block
  // itself lives on the heap to bring its capacity back to Give.
  struct GiveBack {
    void operator()(SpareBatchMemory::Block* b) const noexcept {
      SpareBatchMemory::Give(*b);
      delete b;
    }
  };
  std::unique_ptr<SpareBatchMemory::Block, GiveBack> block(
      new SpareBatchMemory::Block(SpareBatchMemory::Take(size)));
  py::capsule owner(block.get(),
                    [](void* p) { GiveBack{}(static_cast<SpareBatchMemory::Block*>(p)); });
  auto* memory = static_cast<std::uint8_t*>(block.release()->memory);
  return {py::array_t<std::uint8_t>(shape, memory, owner), size};
}

std::int64_t Reader::Count() {
  Talvix::FrameReader& r = Open();
  std::int64_t n = 0;
  {
    py::gil_scoped_release nogil;
    n = r.PictureCount();
  }
  // A negative count is the error code itself; 0 is a valid count.
  if (n < 0) Raise("PictureCount", static_cast<int>(n));
  return n;
}

py::array_t<std::uint8_t> Reader::Get(std::int64_t number) {
  Talvix::FrameReader& r = Open();
  Room out = Pictures({height_, width_, channels_});
  // The pointer is taken while the GIL is held; without it only raw memory is touched, not the
  // Python object.
  std::uint8_t* px = out.pictures.mutable_data();
  int code = 0;
  {
    py::gil_scoped_release nogil;
    code = r.Read(number, px, out.size);
  }
  if (code != 0) Raise("Read", code);
  return out.pictures;
}

py::array_t<std::uint8_t> Reader::Batch(const std::vector<std::int64_t>& numbers) {
  Talvix::FrameReader& r = Open();
  Room out = Pictures({static_cast<py::ssize_t>(numbers.size()), height_, width_, channels_});
  std::uint8_t* px = out.pictures.mutable_data();
  int code = 0;
  {
    py::gil_scoped_release nogil;
    // `numbers` is a C++ vector, so reading it needs no GIL. 64 pictures of 1080p RGB ask for
    // 398,131,200 bytes plus the spare ones.
    code = r.ReadBatch(numbers.data(), numbers.size(), px, out.size);
  }
  if (code != 0) Raise("ReadBatch", code);
  return out.pictures;
}

py::tuple Reader::At(double seconds, const std::string& rule) {
  Talvix::FrameReader& r = Open();
  // Only the exact text "seek" selects FirstAtOrAfter; any other rule means ShownAt.
  const Talvix::TimeRule how =
      rule == "seek" ? Talvix::TimeRule::FirstAtOrAfter : Talvix::TimeRule::ShownAt;
  Room out = Pictures({height_, width_, channels_});
  std::uint8_t* px = out.pictures.mutable_data();
  std::int64_t number = -1;
  int code = 0;
  {
    py::gil_scoped_release nogil;
    code = r.ReadAt(seconds, px, out.size, how, &number);
  }
  if (code != 0) Raise("ReadAt", code);
  return py::make_tuple(number, out.pictures);
}

py::array_t<double> Reader::Times() {
  Talvix::FrameReader& r = Open();
  std::vector<double> times;
  int code = 0;
  {
    py::gil_scoped_release nogil;
    code = r.PictureTimes(&times);
  }
  if (code != 0) Raise("PictureTimes", code);
  // Without a base the array copies the values, so the local vector may go.
  return py::array_t<double>(static_cast<py::ssize_t>(times.size()), times.data());
}

py::array_t<std::int64_t> Reader::KeyPictures() {
  Talvix::FrameReader& r = Open();
  std::vector<std::int64_t> keys;
  int code = 0;
  {
    py::gil_scoped_release nogil;
    code = r.KeyPictures(&keys);
  }
  if (code != 0) Raise("KeyPictures", code);
  return py::array_t<std::int64_t>(static_cast<py::ssize_t>(keys.size()), keys.data());
}

py::dict Reader::Info() {
  Talvix::FrameReader& r = Open();
  Talvix::StreamInfo i;
  if (const int code = r.Info(&i); code != 0) Raise("Info", code);
  return StreamInfoDict(i);
}

void Reader::Close() {
  if (closed_) return;
  // Set before the GIL is released, so a thread that runs meanwhile gets ValueError from Open, and
  // a second Close returns at once.
  closed_ = true;
  py::gil_scoped_release nogil;
  reader_->Close();
}

// The methods release the GIL themselves, so no call guard is given here. The list passed to
// `batch` becomes a vector through pybind11/stl.h, which must stay included.
void RegisterReader(py::module_& m) {
  py::class_<Reader>(m, "_Reader", "The engine part of talvix.Reader (see there).")
      .def(py::init<const std::string&, const std::string&, int, int, int, int>(),
           py::arg("source"), py::arg("display"), py::arg("width"), py::arg("height"),
           py::arg("format"), py::arg("scaler"))
      .def("count", &Reader::Count,
           "count() -> int\n\nThe exact number of pictures (builds the index).")
      .def_property_readonly("width", &Reader::Width, "Output picture width in pixels.")
      .def_property_readonly("height", &Reader::Height, "Output picture height in pixels.")
      .def_property_readonly("channels", &Reader::Channels, "Bytes per pixel of the output format.")
      .def("get", &Reader::Get, py::arg("number"),
           "get(number) -> numpy.ndarray\n\nPicture `number` (0 .. count()-1) as H x W x C uint8.")
      .def("batch", &Reader::Batch, py::arg("numbers"),
           "batch(numbers) -> numpy.ndarray\n\nN x H x W x C uint8, in the order asked.")
      .def("at", &Reader::At, py::arg("seconds"), py::arg("rule"),
           "at(seconds, rule) -> (int, numpy.ndarray)\n\nThe picture for a time; rule 'shown' or "
           "'seek'.")
      .def("times", &Reader::Times,
           "times() -> numpy.ndarray\n\nEvery picture's time in seconds (float64).")
      .def("key_pictures", &Reader::KeyPictures,
           "key_pictures() -> numpy.ndarray\n\nThe numbers of the key pictures (int64).")
      .def("_stream_info", &Reader::Info, "_stream_info() -> dict\n\nThe stream information.")
      .def("close", &Reader::Close,
           "close() -> None\n\nReleases the file; calling it again does nothing.")
      .def_property_readonly("closed", &Reader::Closed, "True once close() was called.");
}

}  // namespace talvix_py
