// talvix-play, run as a user runs it: exit statuses, the printed times, the PNG
// pictures it writes and its one-line messages for bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

// Runs the talvix-play executable as a child process and judges it from outside, by its exit
// status, its captured stdout and stderr, and the PNG files it dumps. A test first makes a Scratch
// folder, then starts a Play in it, directly or through RunPlay. The captured text is split into
// lines or parsed into times, while the pictures are read back through libpng and compared with
// ffmpeg's own output or with known colours. Larger groups are tables of cases feeding one
// parameterized test body. The folder must outlive the child, because the child writes its output
// there.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace talvix_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only a hang should ever reach it (sanitizer builds are slow).
constexpr auto kHangBound = 120s;

// A file that cannot be opened gives an empty string and no error, so a caller that polls for
// output can treat "not there yet" and "nothing written yet" alike.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline that ends the text adds no empty last line: "a\nb\n" gives two entries and "" gives
// none. Tests rely on this when they count stderr lines or take back() as the summary.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A scratch folder per test, removed afterwards.
class Scratch {
 public:
  // Needs a running test, since current_test_info() is null outside one; build a Scratch inside a
  // test body, not as a static.
  Scratch() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized names contain slashes, such as "Tool/PlayTimes" with
    // "PrintsEachPictureShownWithItsTime/seek". Left in, they would turn one folder name into
    // nested folders, and the destructor would remove just the innermost.
    for (char& c : name)
      if (c == '/') c = '_';
    // The process id keeps apart test processes that run the same test at the same time under one
    // media folder.
    dir_ = fs::path(MediaDir()) / ("tools-" + name + "-" + std::to_string(::getpid()));
    // Process ids get reused, so a folder left by a run that crashed may have this very name. Its
    // old PNG files would be counted as new ones.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Declare the Scratch before any Play that uses it: locals are destroyed in reverse order, so
  // the child is then waited for before its folder goes.
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// talvix-play started with stdout and stderr going to files in `dir`.
class Play {
 public:
  // The child is already running when this returns. A failed start throws nothing; it shows up as
  // status -1 from Wait().
  Play(const std::vector<std::string>& args, const fs::path& dir)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::vector<std::string> argv_s{TALVIX_PLAY_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_s, so argv_s must not grow or be changed
    // between here and the spawn.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null entry.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With an empty stdin the child can neither wait for input nor take any from the terminal the
    // tests run on.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The names are fixed, so a second run in the same folder truncates the first run's output.
    // Take copies, as RunPlay does, before starting another.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number instead of setting errno, and leaves the pid unspecified
    // on failure; hence the explicit -1, which tells Wait() there is no child.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A failed ASSERT returns from the test at once. Waiting here still reaps the child in that
  // case, or kills it once kHangBound has passed.
  ~Play() { Wait(); }

  // Exit status, 128 + N when ended by signal N, -1 when it hung (then killed).
  int Wait() {
    // Makes repeated calls harmless: the first one reaps the child and clears pid_, and later
    // ones, including the destructor's, return the stored status instead of waiting on a pid the
    // system may have given away.
    if (pid_ <= 0) return status_;
    const auto deadline = Clock::now() + kHangBound;
    int ws = 0;
    // With WNOHANG, 0 means the child is still running, so the loop can check the deadline between
    // polls; a blocking wait could not time out.
    while (::waitpid(pid_, &ws, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        // ADD_FAILURE marks the test as failed but carries on, so the kill and the final wait
        // below still happen.
        ADD_FAILURE() << "talvix-play hung; killed";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &ws, 0);
        pid_ = -1;
        return status_ = -1;
      }
      // Short enough to add little to a quick run, long enough not to keep a core busy.
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    // Follows the shell's convention: a child killed by SIGKILL gives 128 + 9 = 137. A child that
    // exits with 130 by itself and one ended by SIGINT (2) look the same here, so a test that
    // cares must also look at the output.
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  // Call this before Wait(), which gives up the pid.
  void Signal(int signo) { ::kill(pid_, signo); }
  // Reads the file anew on each call, so it can be used to watch a child that is still running;
  // after Wait() it gives the complete output.
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }

 private:
  fs::path out_, err_;
  // Above 0 just while there is a child that has not been reaped.
  pid_t pid_ = -1;
  int status_ = -1;
};

// Holds copies, so it stays valid after the folder is reused or removed.
struct Result {
  int status;
  std::string out, err;
};

// The output is read after Wait(), when the child can write no more; reading earlier could miss
// text still in its buffers.
Result RunPlay(const std::vector<std::string>& args, const fs::path& dir) {
  Play play(args, dir);
  const int status = play.Wait();
  return {status, play.out(), play.err()};
}

// "INDEX TIME" lines of --print: the times, with the indices checked to count up.
std::vector<double> PrintedTimes(const std::string& out) {
  // The indices run on across loop passes: in the second pass of a 50-picture clip the first line
  // must start with 50, not 0. A bad line is reported but still adds an entry, so the count stays
  // equal to the number of lines.
  std::vector<double> times;
  for (const auto& line : Lines(out)) {
    long index = -1;
    double t = -1;
    std::istringstream in(line);
    in >> index >> t;
    EXPECT_FALSE(in.fail()) << "not an 'index time' line: " << line;
    EXPECT_EQ(index, static_cast<long>(times.size())) << line;
    times.push_back(t);
  }
  return times;
}

// Rows run from top to bottom with three bytes per pixel and no padding between rows, the layout
// ReadPng asks libpng for.
struct Png {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgr;
  // Blue, green, red at (x, y).
  const std::uint8_t* at(int x, int y) const {
    // In a picture 64 wide, (1, 2) starts at byte (2 * 64 + 1) * 3 = 387. The coordinates are not
    // checked, so confirm the picture's size first.
    return &bgr[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// Uses libpng's simplified API, where begin reads the header and finish decodes the pixels.
// Failures are reported as test failures, and the caller still gets a Png back.
Png ReadPng(const fs::path& path) {
  Png png;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    // The picture is still 0x0 here, so a caller that asserts the size stops before it touches a
    // pixel.
    return png;
  }
  // Asks for BGR whatever channels the file has. It must be set before PNG_IMAGE_SIZE, which works
  // from the format: 64x48 in BGR is 64 * 48 * 3 = 9216 bytes.
  image.format = PNG_FORMAT_BGR;
  png.width = static_cast<int>(image.width);
  png.height = static_cast<int>(image.height);
  png.bgr.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which at() depends on.
  if (!png_image_finish_read(&image, nullptr, png.bgr.data(), 0, nullptr)) {
    ADD_FAILURE() << path << ": " << image.message;
    // Blanks a partly decoded picture but keeps its size, so at() stays within the buffer and no
    // half-read pixels are compared.
    png.bgr.assign(png.bgr.size(), 0);
  }
  return png;
}

std::vector<fs::path> PngFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  // A folder that was never made counts as one without pictures, so the caller fails on its file
  // count; directory_iterator would throw.
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") files.push_back(e.path());
  // Directory order is unspecified. The numbers in the names are padded to six digits, so sorting
  // by name also sorts by number: 000003, 000017, 000040.
  std::sort(files.begin(), files.end());
  return files;
}

// ---- Fixtures ------------------------------------------------------------------

std::string OnePicture() {
  // One picture per second for one second: a clip of exactly one picture, the shortest pass a loop
  // can have.
  return MakeMedia("tools-one.mp4",
                   "-f lavfi -i color=c=green:size=64x48:rate=1:duration=1 -c:v libx264 "
                   "-pix_fmt yuv420p");
}

// Top half red, bottom half blue, through H.264's subsampled chroma.
std::string RedBlueH264() {
  // Two 64x24 halves stacked give 64x48 with the seam at row 24; ten pictures per second for one
  // second make ten pictures.
  return MakeMedia("tools-redblue.mp4",
                   "-f lavfi -i color=c=red:size=64x24:rate=10:duration=1 "
                   "-f lavfi -i color=c=blue:size=64x24:rate=10:duration=1 "
                   "-filter_complex vstack -c:v libx264 -pix_fmt yuv420p");
}

std::string Song() {
  // Sound and no video stream, for the case where the file opens but there is nothing to show.
  return MakeMedia("tools-song.mp3", "-f lavfi -i sine=frequency=440:duration=1");
}

// Times 0.0, 0.1, ... of Clip10fps (50 pictures), from `first` up to `last`.
std::vector<double> Tenths(int first, int last_excluded) {
  // The end is exclusive: Tenths(25, 50) gives the 25 times from 2.5 to 4.9.
  std::vector<double> t;
  for (int i = first; i < last_excluded; ++i) t.push_back(i / 10.0);
  return t;
}

// Joins the lists end to end and does not add their elements: Tenths(0, 50) + Tenths(0, 10) is 60
// times, a full pass and the start of the next.
std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Played pictures and their times -------------------------------------------

struct PlayCase {
  // Becomes the last part of the test's name, so it must be unique in its table and use just
  // letters, digits and underscores.
  const char* name;
  // A function and not a path, so that it is called when the case runs and not while the table is
  // built.
  std::function<std::string()> source;
  std::vector<std::string> args;
  std::vector<double> times;  // printed, in order
  const char* warning;        // expected in stderr besides the summary, or nullptr
};

// GoogleTest finds this overload by the argument's type and shows the case's name in its messages,
// where it would otherwise print the struct's raw bytes.
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class PlayTimes : public testing::TestWithParam<PlayCase> {};

TEST_P(PlayTimes, PrintsEachPictureShownWithItsTime) {
  const PlayCase& c = GetParam();
  Scratch scratch;
  std::vector<std::string> args{c.source(), "--print"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = RunPlay(args, scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto times = PrintedTimes(r.out);
  // Stops here on a wrong count, since the loop below indexes both lists with one counter.
  ASSERT_EQ(times.size(), c.times.size()) << r.out;
  for (size_t i = 0; i < times.size(); ++i)
    EXPECT_NEAR(times[i], c.times[i], 1e-6) << "picture " << i;
  // Piped, stderr has no progress bar: the summary line (and a warning) only.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  const auto err = Lines(r.err);
  ASSERT_FALSE(err.empty());
  // rfind with position 0 tries a match at the very start only, which makes it a "starts with"
  // test. The text after "in " is left unchecked.
  EXPECT_EQ(err.back().rfind("talvix-play: " + std::to_string(times.size()) + " pictures in ", 0),
            0u)
      << err.back();
  if (c.warning) {
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  } else {
    // With no warning expected, the summary must be the single line, so an unforeseen message
    // fails the case too.
    EXPECT_EQ(err.size(), 1u) << r.err;
  }
}

// The clip has 10 pictures a second, so --seek 4 starts at picture 40 and "seek_then_loop" expects
// 10 + 50 + 50 = 110 times. --frames counts over all passes: 60 is one pass of 50 and ten more.
INSTANTIATE_TEST_SUITE_P(
    Tool, PlayTimes,
    testing::Values(
        PlayCase{"whole_clip", Clip10fps, {}, Tenths(0, 50), nullptr},
        PlayCase{"frames", Clip10fps, {"--frames", "5"}, Tenths(0, 5), nullptr},
        PlayCase{"seek", Clip10fps, {"--seek", "2.5"}, Tenths(25, 50), nullptr},
        PlayCase{"loop", Clip10fps, {"--loop", "2"}, Tenths(0, 50) + Tenths(0, 50), nullptr},
        // The first pass starts at the seek, the later ones at the start.
        PlayCase{"seek_then_loop",
                 Clip10fps,
                 {"--seek", "4", "--loop", "3"},
                 Tenths(40, 50) + Tenths(0, 50) + Tenths(0, 50),
                 nullptr},
        PlayCase{"frames_end_a_loop",
                 Clip10fps,
                 {"--loop", "3", "--frames", "60"},
                 Tenths(0, 50) + Tenths(0, 10),
                 nullptr},
        PlayCase{"scaled", Clip10fps, {"--size", "32x24", "--frames", "3"}, Tenths(0, 3), nullptr},
        // A pass of one picture: the restart shows the same time again.
        PlayCase{"one_picture_looped", OnePicture, {"--loop", "3"}, {0, 0, 0}, nullptr},
        // Matroska streams carry no duration of their own; the container's counts.
        PlayCase{"mkv_seeks", ClipRedBlue, {"--seek", "0.8"}, Tenths(8, 10), nullptr},
        PlayCase{"mkv_loops", ClipRedBlue, {"--loop", "2"}, Tenths(0, 10) + Tenths(0, 10), nullptr},
        PlayCase{"raw_stream_is_live",
                 ClipRawH264,
                 {"--loop", "2", "--frames", "3"},
                 {0, 0, 0},
                 "is live: --loop is ignored"}),
    [](const testing::TestParamInfo<PlayCase>& i) { return std::string(i.param.name); });

// How many pictures free-run shows depends on the machine's speed, so the test asks for at least
// one and at most the clip's 50, and checks the times for order instead of exact values.
TEST(Tool, FreeRunCountsDistinctPicturesInOrder) {
  Scratch scratch;
  const Result r = RunPlay({Clip10fps(), "--free-run", "--print"}, scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto times = PrintedTimes(r.out);
  ASSERT_FALSE(times.empty());
  EXPECT_LE(times.size(), 50u);
  for (size_t i = 0; i < times.size(); ++i) {
    // Each is one of the source's pictures, later than the one before.
    EXPECT_NEAR(times[i] * 10, std::round(times[i] * 10), 1e-6) << times[i];
    // Strictly later, so a picture reported twice fails as well as one out of order.
    if (i > 0) {
      EXPECT_GT(times[i], times[i - 1]);
    }
  }
}

// ---- Pictures written with --dump ----------------------------------------------

TEST(Tool, DumpedPicturesAreTheSourcePicturesInOrder) {
  Scratch scratch;
  const fs::path dir = scratch.dir() / "pictures";
  const Result r =
      RunPlay({Clip10fps(), "--seek", "1", "--frames", "4", "--dump", dir.string()}, scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto files = PngFiles(dir);
  ASSERT_EQ(files.size(), 4u);
  const auto probed = ProbePictures(Clip10fps(), 320, 240);
  // Guards the index below, which reaches probed[13].
  ASSERT_EQ(probed.size(), 50u);
  for (size_t i = 0; i < files.size(); ++i) {
    // The numbers in the names count the pictures dumped, from 0, not their place in the clip.
    // Appending one digit to five zeros is right for up to ten files.
    EXPECT_EQ(files[i].filename(), "picture-00000" + std::to_string(i) + ".png");
    const Png png = ReadPng(files[i]);
    ASSERT_EQ(png.width, 320);
    ASSERT_EQ(png.height, 240);
    // Lossless PNG of the engine's BGR picture: the same bytes ffmpeg makes.
    EXPECT_EQ(Md5Hex(png.bgr.data(), png.bgr.size()), probed[10 + i].md5) << files[i];
  }
}

// --frames-at: the pictures asked for by number, each the same as ffmpeg's.
TEST(Tool, FramesAtDumpsThePicturesAskedFor) {
  Scratch scratch;
  const fs::path dir = scratch.dir() / "at";
  const std::string clip = ClipBFrames();
  // The numbers are given out of order on purpose: the files must be named by picture number,
  // while stdout must keep the order asked for.
  const Result r =
      RunPlay({clip, "--frames-at", "40,3,17", "--dump", dir.string(), "--print"}, scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ref = DecodeAll(clip, 320, 240);
  const auto files = PngFiles(dir);
  ASSERT_EQ(files.size(), 3u);
  // Must match the list passed to --frames-at, but in ascending order, because PngFiles sorts.
  const int numbers[] = {3, 17, 40};  // the files sorted by name
  for (size_t i = 0; i < files.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "picture-%06d.png", numbers[i]);
    EXPECT_EQ(files[i].filename(), name);
    const Png png = ReadPng(files[i]);
    EXPECT_EQ(Md5Hex(png.bgr.data(), png.bgr.size()), ref[static_cast<size_t>(numbers[i])].md5)
        << files[i];
  }
  // The index printed here is the picture's own number, and the first one asked for comes first.
  // PrintedTimes would not fit, as it expects indices counting up from 0.
  EXPECT_EQ(r.out.substr(0, 3), "40 ") << r.out;
  for (const auto& [list, message] :
       {std::pair{"3,x", "is not valid"}, std::pair{"100000", "out of range"}}) {
    // Reuses the scratch folder and so overwrites the captured output of the first run; r already
    // holds its own copy.
    const Result bad = RunPlay({clip, "--frames-at", list, "--dump", dir.string()}, scratch.dir());
    EXPECT_EQ(bad.status, 2) << list;
    EXPECT_NE(bad.err.find(message), std::string::npos) << bad.err;
  }
}

// --format and --scaler: the PNGs hold the engine's pictures in that format, byte
// for byte those of ffmpeg's own conversion with the same scaler.
struct FormatCase {
  const char* name;
  const char* format;       // --format
  const char* pix_fmt;      // ffmpeg's name of the same layout
  // One string serves both programs, so it has to be a name both accept. The tool's
  // "fast-bilinear" would not do, as ffmpeg spells it with an underscore.
  const char* scaler;       // --scaler, and ffmpeg's scale flags
  // PNG has no blue-first layout, so a BGRA picture is stored as RGBA; reading it back as BGRA
  // restores the byte order of ffmpeg's raw output.
  png_uint_32 file_format;  // the PNG's own channels
  png_uint_32 read_format;  // read back in the buffer's byte order
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DumpFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(DumpFormats, PicturesAreFfmpegsConversion) {
  const FormatCase& c = GetParam();
  Scratch scratch;
  const fs::path dir = scratch.dir() / "pictures";
  // A width of 854 gives 854 * 3 = 2562 bytes per RGB row, not a multiple of 4, so row padding
  // that slipped into a picture would shift the bytes and fail the comparison.
  constexpr int kW = 854, kH = 480, kFrames = 3;
  const Result r = RunPlay({Clip10fps(), "--format", c.format, "--scaler", c.scaler, "--size",
                            "854x480", "--frames", std::to_string(kFrames), "--dump", dir.string()},
                           scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate, so its n-th
  // raw picture is the tool's n-th. No header separates them; they are told apart by size alone.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -i '" + Clip10fps() +
                          "' -map 0:v:0 -fps_mode passthrough -frames:v " +
                          std::to_string(kFrames) + " -vf scale=854:480:flags=" + c.scaler +
                          " -pix_fmt " + c.pix_fmt + " -f rawvideo -";
  std::string raw;
  ASSERT_EQ(RunCommand(cmd, &raw), 0) << cmd;
  // For rgb24 this is 854 * 480 * 3 = 1229760 bytes per picture, and three times that for the
  // whole output.
  const std::size_t bytes = std::size_t{kW} * kH * PNG_IMAGE_PIXEL_SIZE(c.read_format);
  ASSERT_EQ(raw.size(), bytes * kFrames) << cmd;
  const auto files = PngFiles(dir);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < files.size(); ++i) {
    // ReadPng is of no use here: it converts to BGR, while this test must see the file's own
    // format first.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, files[i].c_str())) << image.message;
    // After begin, format still describes the file itself. Check it before the next assignment
    // replaces it with the layout wanted for reading.
    EXPECT_EQ(image.format, c.file_format) << files[i];
    EXPECT_EQ(image.width, png_uint_32{kW});
    EXPECT_EQ(image.height, png_uint_32{kH});
    image.format = c.read_format;
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    // A plain == inside EXPECT_TRUE, because EXPECT_EQ would print both buffers, over a megabyte
    // each for the colour formats, on a mismatch.
    EXPECT_TRUE(pixels == raw.substr(i * bytes, bytes)) << files[i] << " differs from " << cmd;
  }
}

INSTANTIATE_TEST_SUITE_P(Tool, DumpFormats,
                         testing::Values(FormatCase{"rgb24_bilinear", "rgb24", "rgb24", "bilinear",
                                                    PNG_FORMAT_RGB, PNG_FORMAT_RGB},
                                         FormatCase{"gray8_area", "gray8", "gray", "area",
                                                    PNG_FORMAT_GRAY, PNG_FORMAT_GRAY},
                                         FormatCase{"bgra_lanczos", "bgra", "bgra", "lanczos",
                                                    PNG_FORMAT_RGBA, PNG_FORMAT_BGRA}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ColourCase {
  const char* name;
  std::function<std::string()> source;
  std::vector<std::string> args;
  // The exact number of files expected; without --frames, that is the whole clip.
  size_t pictures;
  int width, height;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class DumpColours : public testing::TestWithParam<ColourCase> {};

TEST_P(DumpColours, RedStaysRedAndBlueStaysBlue) {
  const ColourCase& c = GetParam();
  Scratch scratch;
  const fs::path dir = scratch.dir() / "out";
  std::vector<std::string> args{c.source(), "--dump", dir.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = RunPlay(args, scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto files = PngFiles(dir);
  ASSERT_EQ(files.size(), c.pictures);
  for (const auto& f : files) {
    const Png png = ReadPng(f);
    ASSERT_EQ(png.width, c.width) << f;
    ASSERT_EQ(png.height, c.height) << f;
    // Away from the seam, where scaling and chroma subsampling blend the two.
    const std::uint8_t* top = png.at(c.width / 2, c.height / 8);
    // With 48 rows the samples are rows 6 and 42, around the seam at 24; with 12 rows they are 1
    // and 10, around 6.
    const std::uint8_t* bottom = png.at(c.width / 2, c.height * 7 / 8);
    // Limits instead of exact values, since lossy coding and the way through YUV shift the colours
    // a little. Index 2 is red, as the bytes are in BGR order.
    EXPECT_TRUE(top[2] > 220 && top[1] < 40 && top[0] < 40)
        << f << " top: " << int(top[2]) << "," << int(top[1]) << "," << int(top[0]);
    EXPECT_TRUE(bottom[0] > 220 && bottom[1] < 40 && bottom[2] < 40)
        << f << " bottom: " << int(bottom[2]) << "," << int(bottom[1]) << "," << int(bottom[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, DumpColours,
    testing::Values(
        ColourCase{"ffv1_444", ClipRedBlue, {}, 10, 64, 48},
        ColourCase{"h264_420", RedBlueH264, {"--frames", "3"}, 3, 64, 48},
        ColourCase{"scaled_up", ClipRedBlue, {"--size", "200x100", "--frames", "2"}, 2, 200, 100},
        ColourCase{"scaled_down", RedBlueH264, {"--size", "16x12", "--frames", "2"}, 2, 16, 12}),
    [](const testing::TestParamInfo<ColourCase>& i) { return std::string(i.param.name); });

// The README's main job: no SOURCE plays the sample clip the build generated, and
// --dump makes the folder, parents included.
TEST(Tool, NoSourcePlaysTheBuiltInSample) {
  Scratch scratch;
  // Neither of the two folder levels exists yet, so the dump succeeds only if the tool makes both.
  const fs::path dir = scratch.dir() / "new" / "sample-pictures";
  const Result r = RunPlay({"--frames", "5", "--dump", dir.string()}, scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto files = PngFiles(dir);
  ASSERT_EQ(files.size(), 5u);
  const Png first = ReadPng(files.front());
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 480);
  // Guards against one picture being written five times, which the count and the size would not
  // notice.
  EXPECT_NE(ReadFile(files[0]), ReadFile(files[4]));  // a moving test picture
}

// --version names the tool's release, then the library and the FFmpeg libraries
// the tool runs with (here the same ones as this test), and exits at once.
TEST(Tool, VersionNamesTheReleaseAndTheLibrariesItRunsWith) {
  // FFmpeg packs a version into one integer, major << 16 | minor << 8 | micro, so 0x010203 becomes
  // "1.2.3".
  auto dotted = [](unsigned v) {
    return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
           std::to_string(AV_VERSION_MICRO(v));
  };
  const std::string release = TALVIX_VERSION_STRING;
  Scratch scratch;
  // --frames 5 alone would play the sample clip. The exact match on stdout and the empty stderr
  // show that nothing was played.
  const Result r = RunPlay({"--version", "--frames", "5"}, scratch.dir());
  EXPECT_EQ(r.status, 0) << r.err;
  // These functions report the libraries loaded at run time, unlike the version macros in the
  // headers, so the test and the tool must load the same ones.
  EXPECT_EQ(r.out, "talvix-play " + release + "\ntalvix " + release + "; libavformat " +
                       dotted(avformat_version()) + "; libavcodec " + dotted(avcodec_version()) +
                       "; libavutil " + dotted(avutil_version()) + "; libswscale " +
                       dotted(swscale_version()) + "\n");
  EXPECT_EQ(r.err, "");
}

// ---- --info ---------------------------------------------------------------------

struct InfoCase {
  const char* name;
  std::function<std::string()> source;
  std::vector<std::string> args;
  // The complete rest of the output in order; a line added to --info has to be added to each case.
  std::vector<std::string> lines;  // after the "source:" line
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class Info : public testing::TestWithParam<InfoCase> {};

// 160x96, stored unturned, shown a quarter turn clockwise (FFmpeg 5.1's mp4
// "rotate" tag of 270 reads as that).
std::string RotatedClip() {
  // The second command reads the file made by the first. It copies the stream without re-encoding,
  // so just the tag changes and the pictures stay 160x96.
  const std::string plain =
      MakeMedia("tools-rotate-src.mp4",
                "-f lavfi -i testsrc2=size=160x96:rate=10:duration=1 "
                "-c:v libx264 -pix_fmt yuv420p -bf 0 -video_track_timescale 10");
  return MakeMedia("tools-rotate-90.mp4", "-i '" + plain + "' -c copy -metadata:s:v rotate=270");
}

TEST_P(Info, TellsDurationAndSizesThenExits) {
  const InfoCase& c = GetParam();
  Scratch scratch;
  const std::string source = c.source();
  std::vector<std::string> args{"--info", source};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = RunPlay(args, scratch.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  // The path is echoed exactly as it was passed, hence one call to c.source() used for both the
  // argument and the expectation.
  std::vector<std::string> expected{"source: " + source};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(Lines(r.out), expected);
  EXPECT_EQ(r.err, "");
}

// Picture size is what the stream holds and output size what the caller would get: --size changes
// just the latter, and --auto-rotate turns 160x96 into 96x160.
INSTANTIATE_TEST_SUITE_P(
    Tool, Info,
    testing::Values(
        InfoCase{"own_size",
                 Clip10fps,
                 {},
                 {"container: mov,mp4,m4a,3gp,3g2,mj2", "video: stream 0, h264, yuv420p, 8 bits",
                  "duration: 5.000 s", "stream duration: 5.000 s", "start time: 0.000 s",
                  "frame rate: 10.000 average, 10.000 nominal", "frames: 50", "rotation: 0",
                  "live: no", "seekable: yes", "picture size: 320x240", "output size: 320x240"}},
        InfoCase{"scaled",
                 Clip10fps,
                 {"--size", "64x48"},
                 {"container: mov,mp4,m4a,3gp,3g2,mj2", "video: stream 0, h264, yuv420p, 8 bits",
                  "duration: 5.000 s", "stream duration: 5.000 s", "start time: 0.000 s",
                  "frame rate: 10.000 average, 10.000 nominal", "frames: 50", "rotation: 0",
                  "live: no", "seekable: yes", "picture size: 320x240", "output size: 64x48"}},
        // A raw stream has no duration and cannot seek; being a file, it is not live.
        InfoCase{"raw",
                 ClipRawH264,
                 {},
                 {"container: h264", "video: stream 0, h264, yuv420p, 8 bits",
                  "duration: live (none)", "stream duration: none", "start time: 0.000 s",
                  "frame rate: 25.000 average, 25.000 nominal", "frames: not stated", "rotation: 0",
                  "live: no", "seekable: no", "picture size: 320x240", "output size: 320x240"}},
        // Stored on its side: the rotation is told; turned, the output is upright.
        InfoCase{"rotated",
                 RotatedClip,
                 {"--auto-rotate"},
                 {"container: mov,mp4,m4a,3gp,3g2,mj2", "video: stream 0, h264, yuv420p, 8 bits",
                  "duration: 1.000 s", "stream duration: 1.000 s", "start time: 0.000 s",
                  "frame rate: 10.000 average, 10.000 nominal", "frames: 10", "rotation: 90",
                  "live: no", "seekable: yes", "picture size: 160x96", "output size: 96x160"}}),
    [](const testing::TestParamInfo<InfoCase>& i) { return std::string(i.param.name); });

// ---- Bad input ----------------------------------------------------------------------

struct BadCase {
  const char* name;
  // Arguments; "@" stands for the scratch folder.
  std::function<std::vector<std::string>(const fs::path&)> args;
  // Across the table, 2 is a bad argument, 3 a source that cannot be opened or decoded, 4 a source
  // without video and 5 a dump folder that cannot be used.
  int status;
  // The one line on stderr, after "talvix-play: "; "@" as above.
  std::string message;
};

// Takes the options by value, puts the source in front of them and hands the list back.
std::vector<std::string> WithSource(const std::string& source, std::vector<std::string> more = {}) {
  more.insert(more.begin(), source);
  return more;
}

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public testing::TestWithParam<BadCase> {};

TEST_P(BadInput, OneClearLineAndItsOwnExitStatus) {
  const BadCase& c = GetParam();
  Scratch scratch;
  const fs::path& d = scratch.dir();
  // All three files are made for every case, whether it uses them or not. Each stream is a
  // temporary, closed at the end of its statement, so the contents are on disk before the tool
  // starts.
  std::ofstream(d / "empty.mp4").close();
  std::ofstream(d / "garbage.mp4") << std::string(4096, '\x5a') << "not a movie";
  std::ofstream(d / "a-file") << "x";
  const Result r = RunPlay(c.args(d), d);
  std::string message = c.message;
  // The search starts over from the front after each replacement, so the folder's path must itself
  // contain no '@'.
  for (auto at = message.find('@'); at != std::string::npos; at = message.find('@'))
    message.replace(at, 1, d.string());
  EXPECT_EQ(r.status, c.status) << r.err;
  // Compares the whole of stderr, so a stray log line from a library or a second message fails the
  // case.
  EXPECT_EQ(r.err, "talvix-play: " + message + "\n");
  EXPECT_EQ(r.out, "");
}

// The messages call Song() and ClipWithoutPictures() while the table is built, at test
// registration; the calls inside the lambdas wait until their case runs.
INSTANTIATE_TEST_SUITE_P(
    Tool, BadInput,
    testing::Values(
        BadCase{"missing_file", [](auto& d) { return WithSource((d / "x.mp4").string()); }, 3,
                "cannot open '@/x.mp4': no such file"},
        BadCase{"folder", [](auto& d) { return WithSource(d.string()); }, 3,
                "cannot open '@': is a folder, not a media file"},
        BadCase{"empty_file", [](auto& d) { return WithSource((d / "empty.mp4").string()); }, 3,
                "cannot open '@/empty.mp4': the file is empty"},
        BadCase{"garbage", [](auto& d) { return WithSource((d / "garbage.mp4").string()); }, 3,
                "cannot open '@/garbage.mp4': not a readable media source"},
        BadCase{"no_answer", [](auto&) { return WithSource("http://127.0.0.1:1/clip.mp4"); }, 3,
                "cannot open 'http://127.0.0.1:1/clip.mp4': Connection refused"},
        BadCase{"audio_only", [](auto&) { return WithSource(Song()); }, 4,
                "'" + Song() + "' has no video stream"},
        // It opens, plays nothing and says so: not a success, looped or not.
        BadCase{"no_picture", [](auto&) { return WithSource(ClipWithoutPictures(), {"-q"}); }, 3,
                "'" + ClipWithoutPictures() + "' failed: no picture could be decoded (" +
                    ClipWithoutPictures() + ")"},
        BadCase{"no_picture_looped",
                [](auto&) {
                  // Five passes must give the same single message as one pass, not one message per
                  // pass.
                  return WithSource(ClipWithoutPictures(), {"-q", "--loop", "5"});
                },
                3,
                "'" + ClipWithoutPictures() + "' failed: no picture could be decoded (" +
                    ClipWithoutPictures() + ")"},
        BadCase{"size_not_positive",
                [](auto&) {
                  // Has the WxH shape with numbers that are not positive, while the next case
                  // lacks the shape altogether; both must end in the same message.
                  return WithSource(Clip10fps(), {"--size", "0x-3"});
                },
                2, "size 0x-3 is not valid (WxH, both above 0)"},
        BadCase{"size_not_wxh",
                [](auto&) {
                  return WithSource(Clip10fps(), {"--size", "640"});
                },
                2, "size 640 is not valid (WxH, both above 0)"},
        BadCase{"size_refused",
                [](auto&) {
                  // Well formed, but 10^10 pixels, far more than a 32-bit count can hold. It gets
                  // its own message, as the form of the argument is right.
                  return WithSource(Clip10fps(), {"--size", "100000x100000"});
                },
                2, "size 100000x100000 is too large"},
        BadCase{"seek_negative",
                [](auto&) {
                  // The value starts with a dash, so this also checks that it is taken as the
                  // value of --seek and not as another option.
                  return WithSource(Clip10fps(), {"--seek", "-1"});
                },
                2, "seek -1 is not valid (seconds, 0 or more)"},
        BadCase{"format_unknown",
                [](auto&) {
                  return WithSource(Clip10fps(), {"--format", "yuv"});
                },
                2, "format yuv is not valid (bgr24|rgb24|gray8|bgra|rgba)"},
        BadCase{"scaler_unknown",
                [](auto&) {
                  return WithSource(Clip10fps(), {"--scaler", "nearest"});
                },
                2, "scaler nearest is not valid (bicubic|bilinear|area|fast-bilinear|lanczos)"},
        BadCase{"seek_not_a_number",
                [](auto&) {
                  // NaN parses as a floating-point number and compares false with everything, so a
                  // check written as "less than 0" would let it through.
                  return WithSource(Clip10fps(), {"--seek", "nan"});
                },
                2, "seek nan is not valid (seconds, 0 or more)"},
        BadCase{"frames_zero",
                [](auto&) {
                  return WithSource(Clip10fps(), {"--frames", "0"});
                },
                2, "frames 0 is not valid (a count, 1 or more)"},
        BadCase{"loop_fraction",
                [](auto&) {
                  // A parser that stops at the first character it cannot use would read this as 1
                  // and accept it; the whole text has to be a count.
                  return WithSource(Clip10fps(), {"--loop", "1.5"});
                },
                2, "loop 1.5 is not valid (a count, 1 or more)"},
        BadCase{"unknown_option", [](auto&) { return WithSource(Clip10fps(), {"--bogus"}); }, 2,
                "the following argument was not expected: --bogus (see --help)"},
        BadCase{"dump_in_free_run",
                [](auto& d) {
                  return WithSource(Clip10fps(), {"--free-run", "--dump", (d / "p").string()});
                },
                2,
                "--dump needs synchronized playback: in --free-run the engine replaces the "
                "picture while it is read"},
        BadCase{"dump_onto_a_file",
                [](auto& d) {
                  // The path exists as a regular file, written by the test body before the tool
                  // starts.
                  return WithSource(Clip10fps(), {"--dump", (d / "a-file").string()});
                },
                5, "cannot write pictures to '@/a-file': not a folder"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// ---- Interruption and the terminal ----------------------------------------------

struct SignalCase {
  const char* name;
  int signo;
  // 128 plus the signal number: SIGINT is 2, giving 130, and SIGTERM is 15, giving 143.
  int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Interrupt : public testing::TestWithParam<SignalCase> {};

// Stops cleanly: thread stopped and everything released (the sanitizer builds'
// leak check fails the exit otherwise), summary printed, 128 + signal.
TEST_P(Interrupt, StopsCleanlyWithItsStatus) {
  const SignalCase& c = GetParam();
  Scratch scratch;
  // Enough passes that the clip cannot run out before the signal arrives, so the signal is what
  // ends the run.
  Play play({Clip10fps(), "--loop", "1000000", "--print"}, scratch.dir());
  const auto deadline = Clock::now() + kHangBound;
  // stdout is a file, so block-buffered: anything there means playing has begun.
  while (play.out().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The wait above also ends at the deadline, so this tells real output from a timeout before the
  // signal is sent.
  ASSERT_FALSE(play.out().empty()) << play.err();
  play.Signal(c.signo);
  EXPECT_EQ(play.Wait(), c.status) << play.err();
  const auto err = Lines(play.err());
  ASSERT_FALSE(err.empty());
  // The proof that the tool handled the signal: a process killed outright would give the same
  // status from Wait() but print no summary.
  EXPECT_NE(err.back().find("(interrupted)"), std::string::npos) << play.err();
}

INSTANTIATE_TEST_SUITE_P(Tool, Interrupt,
                         testing::Values(SignalCase{"sigint", SIGINT, 130},
                                         SignalCase{"sigterm", SIGTERM, 143}),
                         [](const testing::TestParamInfo<SignalCase>& i) {
                           return std::string(i.param.name);
                         });

// On a terminal the progress bar is drawn (and wiped) on stderr; `script` gives
// the tool a pseudo-terminal.
TEST(Tool, ProgressBarOnlyOnATerminal) {
  std::string out;
  // -c runs the command, -e passes on its exit status, which the next check needs, and -q drops
  // script's own messages. The recording goes to /dev/null; the text is taken from script's
  // stdout.
  const std::string cmd = std::string("script -qec '") + TALVIX_PLAY_EXE + " --loop 20 " +
                          Clip10fps() + "' /dev/null 2>&1";
  ASSERT_EQ(RunCommand(cmd, &out), 0) << out;
  // The bar is redrawn in place, each time from a carriage return; on a pseudo-terminal the tool's
  // stdout and stderr arrive mixed, so the text is searched and not compared as a whole.
  EXPECT_NE(out.find("\r["), std::string::npos) << out;
  EXPECT_NE(out.find(" / 5.00 s"), std::string::npos) << out;
  // Carriage return and then the terminal's "erase to end of line": this wipes the bar so that the
  // summary starts on a clean line.
  EXPECT_NE(out.find("\r\033[K"), std::string::npos) << out;
  // 20 passes of 50 pictures.
  EXPECT_NE(out.find("1000 pictures in "), std::string::npos) << out;
}

}  // namespace
