// Plays a file through the installed library and prints what a host learns.
#include <Talvix/FFMpegFunc.h>

#include <cstdio>

// Built as C++17 by both consumer builds: a cxx_std_20 on the exported target, or
// a -std=c++20 in talvix.pc, would raise the standard and stop the build here.
static_assert(__cplusplus == 201703L, "the consumer must build as C++17");

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Talvix::FFMpegFunc p;
  p.Init();
  if (p.OpenFile(argv[1]) != 0) return 3;
  if (p.StartStreaming(0, 0) != 0) return 4;
  if (p.StartThread(2000, true) != 0) return 5;
  int pictures = 0;
  while (!p.ThreadStopped) {
    if (p.FrameDecoded) {
      ++pictures;
      p.FrameDecoded = false;
    }
  }
  std::printf("duration %.3f size %dx%d pictures %d\n", p.GetDuration(), p.GetFrameWidth(),
              p.GetFrameHeight(), pictures);
  p.StopThread(1000);
  p.StopStreaming();
  p.CloseFile();
  return pictures > 0 ? 0 : 6;
}
