/*
 * Drives a player from the host's side: wait for an announced picture, read its time and buffer,
 * then give it back. Next builds on WaitHeld and Take on Next, while NextPicture polls the flag
 * itself. Reading comes before the acknowledgement, after which the player may reuse the buffer.
 */
#include "PictureHost.h"

#include <algorithm>
#include <cstdint>

#include "Media.h"

namespace talvix_test {

void PictureHost::Record(Shown* shown) const {
  if (!shown) return;
  shown->time = p_.GetTimeStamp();
  const std::uint8_t* px = p_.GetFrameDatPtr();
  shown->md5 = bytes_ && px ? Md5Hex(px, bytes_) : std::string();
}

bool PictureHost::WaitHeld(Shown* shown, std::chrono::milliseconds timeout) {
  // Clamped because a longer timeout would not fit the int that WaitForPicture is given.
  const int ms =
      static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT32_MAX));
  if (p_.WaitForPicture(ms) != 0) return false;
  Record(shown);
  return true;
}

bool PictureHost::Next(Shown* shown, std::chrono::milliseconds timeout,
                       const std::function<void(const std::uint8_t*)>& inspect) {
  if (!WaitHeld(shown, timeout)) return false;
  if (inspect) inspect(p_.GetFrameDatPtr());
  if (how_ == Acknowledge::Call)
    p_.AcknowledgePicture();
  else
    p_.FrameDecoded = false;
  return true;
}

std::vector<Shown> PictureHost::Take(std::size_t n, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds overall) {
  std::vector<Shown> all;
  const auto deadline = std::chrono::steady_clock::now() + overall;
  Shown s;
  // The overall deadline is checked between pictures, so the last wait can overrun it by up to
  // `timeout`.
  while ((n == 0 || all.size() < n) && std::chrono::steady_clock::now() < deadline &&
         Next(&s, timeout))
    all.push_back(s);
  return all;
}

bool NextPicture(Talvix::FFMpegFunc& p, std::chrono::milliseconds timeout, double* shown_ts) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The flag is tested before ThreadStopped, so a picture announced just before the thread ended
  // still counts.
  while (!p.FrameDecoded) {
    if (p.ThreadStopped || std::chrono::steady_clock::now() > deadline) return false;
    p.FrameDecoded.WaitWhile(false, 5);
  }
  if (shown_ts) *shown_ts = p.GetTimeStamp();
  p.FrameDecoded = false;
  return true;
}

}  // namespace talvix_test
