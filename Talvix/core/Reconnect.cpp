// Reopening a live source that failed (SetReconnect).
#include "FFMpegFunc.h"
#include "core/PlayerImpl.h"

namespace Talvix {

// No recovery: the failure is the end of the source.
bool FFMpegFunc::Impl::RecoverLiveSource() { return false; }

}  // namespace Talvix
