#include "playback/TurnDecision.h"

namespace Talvix::detail {

Step Decide(const TurnInputs& in) noexcept {
  if (in.stop) return Step::Stop;
  if (in.seek_requested) return Step::Seek;
  // A free-running pause discards what is decoded; what was queued before it
  // would only come out stale on resume.
  if (in.paused && !in.sync && !in.front_is_seek_target && (in.queued > 0 || in.announcing))
    return Step::DropQueued;
  const bool showable = in.queued > 0 && (!in.paused || in.front_is_seek_target);
  // While a lane converts the oldest picture ahead the thread goes on decoding; it
  // waits for the lane only when the queue is full, so a lane slow to get a core
  // does not stall the decoder.
  const bool converting = showable && in.front_converting;
  // With two buffers the host's picture does not keep the next one back: that goes
  // into the second buffer.
  if (showable && (!in.host_holds || in.spare_free) && !converting &&
      (!in.announcing || in.lane_takes_next) && !in.hold_back)
    return Step::ShowQueued;
  if (in.sync && in.paused && !in.seek_active) return showable ? Step::AwaitHost : Step::Paused;
  // The queue is full, or the next thing to show (after the end: the end itself,
  // which reads LoopSet) must wait for the host's acknowledgement or a lane.
  if ((in.host_holds || converting || in.announcing) &&
      (in.queue_full || in.phase == SourcePhase::Drained))
    return Step::AwaitHost;
  switch (in.phase) {
    case SourcePhase::Reading: return Step::ReadAndDecode;
    case SourcePhase::Draining: return Step::Drain;
    case SourcePhase::Drained: break;
  }
  return in.queued == 0 ? Step::EndOfSource : Step::AwaitHost;
}

bool ConvertsAhead(const TurnInputs& in) noexcept {
  // Synchronized, what the host is not given yet is converted ahead meanwhile, so
  // its acknowledgement is followed by a copy, not a conversion. Free-running, a
  // picture is converted straight into the buffer as soon as the last one is in;
  // only with several lanes are pictures that pile up meanwhile converted ahead,
  // side by side (with one, that would only add a copy).
  // At the decoder's own size the conversion is a change of format, which costs
  // about what this thread's copy of its result into the buffer costs: converted
  // ahead, a small picture costs both, and its lane cannot begin the next
  // conversion until the copy has emptied its own buffer, so a host that
  // acknowledges at once waits for a conversion and a copy per picture (the
  // decoder of a small picture is fast enough for that to be what sets the rate).
  // Converted straight into the buffer once the host has let it go, it costs the
  // conversion alone. A large picture is copied by its lane, and its decoder is
  // the slower part: converted ahead, its conversion still overlaps the host's
  // hold and the decoding of the next.
  if (in.own_size_copied_here) return false;
  return in.ahead && !in.seek_requested && (in.sync || (in.several_lanes && in.queued >= 2));
}

}  // namespace Talvix::detail
