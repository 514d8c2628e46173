/*
 * Turns a comma-separated list into picture numbers, then reads those pictures by number and
 * writes them as PNG files, prints their times, or both. Parsing leaves only non-negative numbers,
 * so the second step just has to check them against the opened source's count. A number out of
 * range or an unusable folder ends the run before the batch is read. One buffer then carries the
 * pictures to the PNG writer in list order.
 */
#include "PicturesAt.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "FrameReader.h"

namespace talvix_host {

std::optional<std::vector<std::int64_t>> ParsePictureList(const std::string& text) {
  std::vector<std::int64_t> numbers;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    // Eighteen digits at most keep std::stoll from throwing: 999999999999999999 is below the
    // 64-bit limit of about 9.22e18.
    if (item.empty() || item.size() > 18 ||
        item.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    numbers.push_back(std::stoll(item));
  }
  // std::getline yields no empty item after a final comma, so "10," would otherwise pass as 10.
  // Empty text leaves numbers empty, which keeps back() off an empty string.
  if (numbers.empty() || text.back() == ',') return std::nullopt;
  return numbers;
}

int WritePicturesAt(const char* program, const std::string& source,
                    const std::vector<std::int64_t>& numbers, Size size, const std::string& dir,
                    bool print) {
  Talvix::FrameReader reader;
  if (const int r = reader.Open(source.c_str(), size.width, size.height); r != 0) {
    Report(program, "cannot open '" + source + "': " + reader.GetLastFailureText());
    return r == Talvix::kOpenFailed || r == Talvix::kStreamInfoFailed ? kExitOpen : kExitNoVideo;
  }
  const std::int64_t count = reader.PictureCount();
  if (count < 0) {
    Report(program, "cannot index '" + source + "': " + reader.GetLastFailureText());
    return kExitNoVideo;
  }
  for (const std::int64_t n : numbers) {
    if (n >= count) {
      Report(program, "picture " + std::to_string(n) + " is out of range: '" + source + "' has " +
                          std::to_string(count) + " (0 to " + std::to_string(count - 1) + ")");
      return kExitUsage;
    }
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      Report(program,
             "cannot write pictures to '" + dir + "': " + (ec ? ec.message() : "not a folder"));
      return kExitOutput;
    }
  }
  const std::size_t bytes = reader.PictureBytes();
  std::vector<std::uint8_t> px(bytes * numbers.size());
  if (reader.ReadBatch(numbers.data(), numbers.size(), px.data(), px.size()) != 0) {
    Report(program, "cannot read the pictures of '" + source + "': " + reader.GetLastFailureText());
    return kExitEngine;
  }
  std::vector<double> times;
  reader.PictureTimes(&times);
  Talvix::StreamInfo info;
  reader.Info(&info);
  // Pixels go by list position, times by picture number: for 10,500 the second picture starts at
  // offset bytes, its time is times[500].
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (print)
      std::printf("%lld %.6f\n", static_cast<long long>(numbers[i]),
                  times[static_cast<std::size_t>(numbers[i])]);
    if (dir.empty()) continue;
    char name[32];
    std::snprintf(name, sizeof name, "picture-%06lld.png", static_cast<long long>(numbers[i]));
    const std::string path = (std::filesystem::path(dir) / name).string();
    std::string error;
    if (!WritePng(path, px.data() + i * bytes, Size{info.OutputWidth, info.OutputHeight}, &error)) {
      Report(program, "cannot write '" + path + "': " + error);
      return kExitOutput;
    }
  }
  return kExitOk;
}

}  // namespace talvix_host
