// talvix._talvix: the engine bound for Python. The public names live in the
// pure-Python package (talvix/__init__.py), which subclasses Player.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Errors.h"
#include "LogForwarding.h"
#include "Picture.h"
#include "Player.h"
#include "Reader.h"
#include "StreamInfoDict.h"

namespace py = pybind11;
using talvix_py::OpenOptions;
using talvix_py::Picture;
using talvix_py::PictureBuffer;
using talvix_py::Player;

// Runs when Python imports the extension, with the GIL held. The name given here becomes part of
// the exported init function, so it must match the extension's file name. A C++ or Python
// exception that escapes the body makes the import fail.
PYBIND11_MODULE(_talvix, m) {
  // Each docstring starts with the signature in Python's own notation.
  py::options options;
  // pybind11 would otherwise put its own generated signature above each docstring. The setting
  // lasts as long as `options` lives, so the object must stay in scope until the last def below.
  options.disable_function_signatures();

  m.doc() = "The Talvix engine bound for Python (use the talvix package, not this module).";
  // Comes before the bindings, so no bound call can raise through an unset pointer. It imports
  // talvix._errors while this module is still being initialised, so that Python module cannot rely
  // on names from _talvix during its own import.
  talvix_py::LoadErrorClasses();
  // Until this has run, ForwardLogLines returns at once and leaves the lines where they are held.
  talvix_py::LoadLogger();

  // Registered without a constructor, so Python code can hold one but not make one. The
  // registration itself is needed: pybind11 can only wrap a C++ object as a Python object, here
  // the base of an array, when its type is known to it.
  py::class_<PictureBuffer>(m, "_PictureBuffer",
                            "Owner of a player's picture buffer: the base of every array that "
                            "views it, keeping the buffer allocated while a view exists.");

  // There is no py::init here, so calling Picture() from Python raises TypeError. The properties
  // have no setters, so assigning to one raises AttributeError. Each access runs the C++ getter
  // again, which is how `array` can work at first and raise later on the same object, once the
  // player's buffer has moved on.
  py::class_<Picture>(m, "Picture",
                      R"doc(One decoded picture: its BGR array, its time and its index.

Pictures are made by a Player; they cannot be created directly.

Attributes:
    array: H x W x 3 uint8 array, BGR, C-contiguous. In synchronized mode it
        views the player's own buffer (no copy): valid until the next picture is
        asked for (read(), the next loop iteration, seek(), close() keeps it).
        Reading .array after that raises PictureExpiredError; arrays taken
        before show the newer picture. picture.array.copy() keeps one. Pictures
        from latest() own their array.
    time: the picture's time in seconds, on the stream's clock.
    position: seconds from the stream's first picture (time - info.start_time).
    frame: the picture's number from the stream's first picture (0), as
        round(position x rate): exact on a constant frame rate (info.fps),
        estimated with the average rate on a variable one; None when the
        stream states no rate.
    index: 0 for the first picture the player showed, 1 for the next, ...
        (in latest mode pictures nobody took are counted too).
)doc")
      .def_property_readonly(
          "array", &Picture::Array, py::return_value_policy::reference_internal,
          "H x W x 3 uint8 BGR array (see the class help for how long it is valid).")
      .def_property_readonly("time", &Picture::Time, "Time in seconds on the stream's clock.")
      .def_property_readonly("position", &Picture::Position,
                             "Seconds from the stream's first picture.")
      .def_property_readonly("frame", &Picture::Frame,
                             "Number from the stream's first picture (0); None without a rate.")
      .def_property_readonly("index", &Picture::Index,
                             "Position among the pictures the player showed (0 for the first).")
      .def_property_readonly("width", &Picture::Width, "Width in pixels.")
      .def_property_readonly("height", &Picture::Height, "Height in pixels.")
      .def_property_readonly("expired", &Picture::Expired,
                             "True once the player's buffer holds a later picture.")
      .def_property_readonly("is_view", &Picture::IsView,
                             "True when .array views the player's buffer, False for a copy.")
      .def(
          "__array__",
          [](const Picture& p, py::object dtype) -> py::object {
            // Without a dtype this is the same as reading .array: a view stays a view, and an
            // expired picture raises here too.
            if (dtype.is_none()) return p.Array();
            // NumPy's astype copies by default, even when the dtype is already uint8, so the
            // result no longer follows the player's buffer. The cost is a full picture per call:
            // 1920 x 1080 x 3 is 6,220,800 values, or 24,883,200 bytes as float32.
            return p.Array().attr("astype")(dtype);
          },
          py::arg("dtype") = py::none(),
          "__array__(dtype=None) -> numpy.ndarray\n\nnumpy.asarray(picture) gives picture.array.")
      .def("__repr__", &Picture::Repr);

  // The engine's side of talvix.open's arguments; talvix/_options.py fills it
  // from its table of options, one field per engine setting.
  py::class_<OpenOptions>(m, "_OpenOptions", "The engine settings of one open (see talvix.open).")
      .def(py::init<>())
      .def_readwrite("source", &OpenOptions::source,
                     "bytes: the path or URL as the engine takes it")
      .def_readwrite("display", &OpenOptions::display, "str: the source as messages show it")
      .def_readwrite("width", &OpenOptions::width)
      .def_readwrite("height", &OpenOptions::height)
      .def_readwrite("sync", &OpenOptions::sync)
      .def_readwrite("loop", &OpenOptions::loop)
      .def_readwrite("open_timeout_ms", &OpenOptions::open_timeout_ms)
      .def_readwrite("auto_rotate", &OpenOptions::auto_rotate)
      .def_readwrite("max_width", &OpenOptions::max_width)
      .def_readwrite("max_height", &OpenOptions::max_height)
      .def_readwrite("reconnect_max_backoff_ms", &OpenOptions::reconnect_max_backoff_ms)
      .def_readwrite("newest_live", &OpenOptions::newest_live)
      .def_readwrite("wait_for_source_ms", &OpenOptions::wait_for_source_ms)
      .def_readwrite("format", &OpenOptions::format)
      .def_readwrite("scaler", &OpenOptions::scaler);

  // No binding here carries a call guard that releases the GIL, so each method is entered with it
  // held, and one that waits has to release it itself. A Python subclass that defines __init__
  // must call the base __init__, or pybind11 raises TypeError when the object is created. __iter__
  // returns the very object it was called on, so a subclass instance stays itself and two loops
  // over one player share its position instead of starting again. The timeouts differ on purpose
  // of use: read() has no limit by default, latest() gives up after 1 second.
  py::class_<Player>(m, "Player", "The engine part of talvix.Player (see there).")
      .def(py::init<const OpenOptions&>(), py::arg("options"),
           "Player(options: _OpenOptions)\n\nOpens and starts playing (talvix.open builds "
           "the options from its arguments).")
      .def("read", &Player::Read, py::arg("timeout") = py::none(),
           R"doc(read(timeout=None) -> Picture | None

The next picture, or None at the end of the source (or when the player was
closed meanwhile). Waits without the GIL; raises TimeoutError when `timeout`
seconds pass without a picture (None: waits as long as it takes).

Synchronized: the picture after the previous one; its array views the
player's buffer, and this call gives the previous picture's array back.
Free-running (mode="latest"): a copy of the newest picture not handed out yet
(pictures in between are skipped: index tells how many).

Ctrl-C during the wait raises KeyboardInterrupt within about 20 ms and leaves
the player closed.)doc")
      .def("latest", &Player::Latest, py::arg("timeout") = 1.0,
           R"doc(latest(timeout=1.0) -> Picture | None

Players in mode="latest" only: the newest whole
picture not handed out yet, as a copy (its own array, never torn). Waits up to
`timeout` seconds for one (None: no limit) and raises TimeoutError after that;
None at the end of the source. Pictures the host was too slow for are skipped.)doc")
      .def(
          "__iter__", [](py::object self) { return self; },
          "__iter__() -> Player\n\nThe player iterates over its pictures (see read()).")
      .def("__next__", &Player::Next,
           "__next__() -> Picture\n\nread() without a timeout; StopIteration at the end.")
      .def("seek", &Player::Seek, py::arg("seconds"),
           R"doc(seek(seconds) -> None

Plays on from the first picture at or after `seconds` (on the stream's clock):
the next picture read is that one. Also after the end of the source, and while
paused (the target is shown, then playback holds). The picture held before is
given back. A source that cannot seek (info.seekable is False: a live stream, a
raw elementary stream) raises io.UnsupportedOperation.)doc")
      .def("pause", &Player::Pause,
           "pause() -> None\n\nHolds playback: read() waits until resume() (a picture "
           "already decoded may still come first).")
      .def("resume", &Player::Resume, "resume() -> None\n\nEnds a pause.")
      .def_property_readonly("paused", &Player::Paused, "True while paused.")
      .def_property("loop", &Player::Loop, &Player::SetLoop,
                    "Play again from the start at the end of the source (read or set).")
      .def_property_readonly("time", &Player::Time,
                             "Time in seconds of the latest picture shown (0.0 before the first).")
      .def_property_readonly("duration", &Player::Duration,
                             "The container's duration in seconds; 0.0 for a live source.")
      .def_property_readonly("state", &Player::State,
                             "'playing', 'reconnecting' (a live source is being reopened), "
                             "'ended' (the source ended, or a live source failed for good) or "
                             "'stopped' (closed).")
      .def_property_readonly("reconnects", &Player::Reconnects,
                             "How many times the live source was reopened (reconnect=True).")
      .def_property_readonly("closed", &Player::Closed, "True once close() was called.")
      .def_property_readonly("synchronized", &Player::Synchronized,
                             "True: every picture in order (views); False: free-running.")
      .def_property_readonly("width", &Player::Width, "Output picture width in pixels.")
      .def_property_readonly("height", &Player::Height, "Output picture height in pixels.")
      .def_property_readonly("pictures_read", &Player::PicturesRead,
                             "How many pictures this player has handed out.")
      .def_property_readonly("source", &Player::Source,
                             "The source as it was given (str; a URL's password shown as ***).")
      .def(
          "_stream_info", [](const Player& p) { return talvix_py::StreamInfoDict(p.Info()); },
          "_stream_info() -> dict\n\nThe engine's stream information (see talvix.StreamInfo).")
      .def(
          "_timeline",
          [](const Player& p) {
            // Python unpacks this by position, so start must stay before rate. With the frame
            // formula in Picture's help, a start of 1.5 and a rate of 25 put a picture at time 2.3
            // at position 0.8, which is frame 20.
            return py::make_tuple(p.GetTimeline().Start(), p.GetTimeline().Rate());
          },
          "_timeline() -> (start, rate)\n\nThe first picture's time and the rate frames count by.")
      .def(
          "_last_failure",
          [](const Player& p) {
            // Takes one copy and reads the three fields from it. Separate LastFailure() calls
            // could pair the method of one failure with the reason of another, should a new one be
            // recorded in between.
            const Talvix::Failure f = p.LastFailure();
            // The values are converted to Python objects here, so the tuple does not depend on the
            // local copy.
            return py::make_tuple(f.Method, f.Code, f.Reason);
          },
          "_last_failure() -> (method, code, reason)\n\nThe engine's most recent failure.")
      .def("close", &Player::Close,
           R"doc(close() -> None

Stops the decoding thread and releases the source. Calling it again does
nothing. Arrays still viewing the last picture stay valid: the engine's buffer
is released when the last of them goes.)doc");

  // Adds the reader's bindings to this same module. It is called while `options` is alive, so
  // generated signatures stay off for those docstrings as well, and after the error classes and
  // the logger have been loaded.
  talvix_py::RegisterReader(m);

  // The lambda makes a std::string, which pybind11 turns into a new Python str on each call, so
  // Python never holds a pointer into the engine library.
  m.def(
      "_version", [] { return std::string(Talvix::VersionString()); },
      "_version() -> str\n\nThe loaded engine library's version.");
  // Converted in the same way as the version above.
  m.def(
      "_library_versions", [] { return std::string(Talvix::LibraryVersions()); },
      "_library_versions() -> str\n\nThe engine's and its FFmpeg libraries' versions.");
  // The count covers the whole process, so a test for a released engine object should compare the
  // value before and after, not expect 0: other players may still be alive.
  m.def("_live_sessions", &talvix_py::Session::LiveCount,
        "_live_sessions() -> int\n\nEngine objects alive in this process (for tests).");
  // Each call builds a new list, so Python code may sort or change the result without touching the
  // engine's table. The tuples are read by position, so a new field belongs at the end.
  m.def("_result_codes", &talvix_py::ResultCodes,
        "_result_codes() -> list[tuple[int, str, str, str]]\n\nThe engine's result codes: (code, "
        "name, methods, meaning), methods \"\" for any method, as FFMpegFunc.h and FrameReader.h "
        "list them.");
  // The lookup needs the method as well as the number, since a row can belong to particular
  // methods. CodeName returns a std::optional, and the conversion of an empty one to None comes
  // from pybind11/stl.h, so that include has to stay. An unknown pair is therefore an ordinary
  // result, not an exception.
  m.def("_code_name", &talvix_py::CodeName, py::arg("method"), py::arg("code"),
        "_code_name(method: str, code: int) -> Optional[str]\n\nThe name of `method`'s result "
        "`code` (\"kOpenFailed\" for OpenFile's -1), None when the table has none.");
}
