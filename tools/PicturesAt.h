// talvix-play --frames-at: chosen pictures of a file by number (FrameReader).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HostSupport.h"

namespace talvix_host {

// "10,500,9000": picture numbers, each a whole number of 0 or more; nothing
// when the text is not such a list.
std::optional<std::vector<std::int64_t>> ParsePictureList(const std::string& text);

// Reads the pictures (one batch) and writes DIR/picture-NUMBER.png for each
// (6-digit NUMBER) when `dir` is not empty, and prints "NUMBER TIME" lines when
// `print`. Returns an exit status; failures are reported as one line.
int WritePicturesAt(const char* program, const std::string& source,
                    const std::vector<std::int64_t>& numbers, Size size, const std::string& dir,
                    bool print);

}  // namespace talvix_host
