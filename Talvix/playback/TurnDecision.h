// The decoding thread's decision for one turn: a pure function of a snapshot of
// what the turn depends on, so every rule of the table below is one row of a test.
//
// | Step          | Taken when (first row that holds)                 | Waits for |
// |---------------|---------------------------------------------------|-----------------------------------------------|
// | Stop          | ThreadStop is set                                 | nothing: the thread ends |
// | Seek          | a request (or a restart) is pending and the       | the demuxer's seek; the
// catch-up then runs    | |               | source can seek                                   |
// through ReadAndDecode, turn by turn           | | DropQueued    | free-running pause, the oldest
// picture is not a   | a lane's announcement under way; what is      | |               | seek's
// target, and pictures are queued or one is  | queued would come out stale on resume         | | |
// being announced                                   | | | ShowQueued    | a picture is queued and
// not paused (or it is a    | nothing: a lane converts it into the buffer   | |               |
// host seek's target), the host holds none (always  | or copies what it converted ahead (small | |
// | so free-running), it is not being converted ahead | pictures: copied here; without lanes: | |
// | no lane is announcing, and it is not held back    | converted here) | |               |
// (LiveLatency::Newest, backlog not caught up)      | | | AwaitHost     | synchronized pause, no
// seek being caught up, and  | the lane's announcement and the oldest        | |               | a
// picture to show (a seek's target)               | picture's conversion; synchronized, then the  |
// | Paused        | the same without one                              | host clearing FrameDecoded,
// a stop, a seek    | | AwaitHost     | the host holds a picture, a lane announces one or | request
// | |               | the oldest is being converted, and the queue is   | (Paused: Pausing cleared,
// a stop, a seek      | |               | full or the source is drained                     |
// request)                                      | | ReadAndDecode | reading | the source's next
// packet (free-running pause: | |               | | also 10 ms per packet)                        |
// | Drain         | the source ended; the decoder holds pictures      | the decoder | | EndOfSource
// | drained and nothing queued                        | nothing: restarts a looped source or ends |
// | AwaitHost     | drained, pictures still queued                    | as above |
//
// Free-running, a picture is shown also while a lane announces the last one when
// that lane takes it as its next (it converts it into the buffer as soon as the
// last one is in), so the lane goes on without waiting for this thread.
//
// Before AwaitHost, Paused, ReadAndDecode and Drain, the queued pictures no lane
// has yet are handed to free lanes when ConvertsAhead() says so (synchronized:
// while the host holds its picture; free-running with several lanes: once pictures
// pile up), so the host's acknowledgement is followed by a copy, not a conversion.
// Not for small pictures at the decoder's own size, whose copy costs what their
// conversion does.
#pragma once

namespace Talvix::detail {

enum class Step {
  Stop,           // a stop was asked for (by the host, or by the end of the source)
  Seek,           // a seek request (or a restart) is pending on a seekable source
  DropQueued,     // a free-running pause: what is queued is dropped
  ShowQueued,     // the oldest queued picture goes to the host
  AwaitHost,      // the host's acknowledgement, or a lane, is awaited
  Paused,         // synchronized pause: nothing is read
  ReadAndDecode,  // the next packet is read and decoded
  Drain,          // the source ended: the decoder's remaining pictures are received
  EndOfSource,    // everything is shown: loop or end
};

// Where reading stands.
enum class SourcePhase {
  Reading,   // packets come from the source
  Draining,  // the source ended: the decoder gives up the pictures it still holds
  Drained,   // nothing left in the decoder; the end is handled once the queue is shown
};

// What one turn's decision reads, taken once at the start of the turn.
struct TurnInputs {
  bool stop = false;                  // ThreadStop
  bool seek_requested = false;        // a request (or a restart) pending, on a seekable source;
                                      // read after host_holds' acquire
  bool sync = false;                  // synchronized mode
  bool paused = false;                // Pausing
  bool front_is_seek_target = false;  // the oldest queued picture ends a host's seek
  bool seek_active = false;           // a seek is being caught up
  bool host_holds = false;            // synchronized and FrameDecoded is set (acquire), or
                                      // a picture waits in the second buffer
  bool spare_free = false;            // two buffers: the second one is free for the next
                                      // picture, whether the host holds its own or not
  bool announcing = false;            // a lane is putting the last picture into the buffer
  bool lane_takes_next = false;       // free-running: that lane takes the next one meanwhile
                                      // (ConvertLanes::TakesNext)
  bool front_converting = false;      // the oldest picture is with a lane, not converted yet
  bool ahead = false;                 // this run's lanes convert ahead
  bool several_lanes = false;
  // The buffer's picture has the decoder's own size (a change of format only) and
  // is small enough for this thread to copy in what a lane converted ahead.
  bool own_size_copied_here = false;
  int queued = 0;  // pictures in the queue
  bool queue_full = false;
  SourcePhase phase = SourcePhase::Reading;
  // LiveLatency::Newest: the picture in hand may not be the newest (what piled up
  // during the open, a pause or a reconnection is still being read): not shown.
  bool hold_back = false;
};

// The step of this turn. No side effects: the same inputs give the same step.
Step Decide(const TurnInputs& in) noexcept;

// Whether the waiting and reading steps first hand the queued pictures to free
// lanes, to be converted ahead.
bool ConvertsAhead(const TurnInputs& in) noexcept;

}  // namespace Talvix::detail
