// The second picture buffer's hand-over (SetPictureBuffers(2), synchronized
// playback). While the host holds the picture announced, the next one is put
// into the second buffer and waits there; the host's acknowledgement
// (AcknowledgePicture) swaps the two buffers, and the waiting picture is
// announced at once: the host does not wait for the decoding thread to wake, copy
// and announce, and the thread puts the picture after it into the buffer just
// given back while the host works on its own. A picture put there while the host
// holds none is announced at once, as with one buffer.
//
// Whoever swaps holds Lock: the host as it acknowledges, the decoding thread or a
// conversion lane as it parks a picture while the host holds none, and the
// decoding thread for a picture that waited through a seek request, a pause or an
// acknowledgement made by clearing FrameDecoded.
#pragma once

#include <atomic>
#include <mutex>

namespace Talvix::detail {

struct SparePicture {
  std::mutex Lock;
  // A converted picture waits in the second buffer. Written under Lock; read
  // with acquire by the decoding thread's turns (what the swap wrote is then seen).
  std::atomic<bool> Waiting{false};
  // This run puts its pictures into the second buffer (synchronized, one
  // allocated). Written by the decoding thread as it starts, read by its lanes.
  std::atomic<bool> Active{false};
  // The next picture handed over ends a host's seek: a pause lets it through.
  // Written by the decoding thread before the hand-over starts; read by whoever
  // parks that picture.
  std::atomic<bool> NextShowsWhilePaused{false};

  // The waiting picture, under Lock: its time, what the getters report of it,
  // and NextShowsWhilePaused as it was parked.
  double Ts = 0.0;
  int Width = 0;
  int Height = 0;
  int Format = -1;
  bool ShowsWhilePaused = false;
};

}  // namespace Talvix::detail
