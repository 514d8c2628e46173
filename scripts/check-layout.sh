#!/usr/bin/env bash
# The library's layout rules, checked on the source tree:
#  - core/ never includes playback/ (playback builds on core, not the reverse);
#  - the whole private state (playback/PlayerImpl.h) is seen only by the files
#    that assemble the parts;
#  - FFMpegFunc's own methods are defined in Talvix/FFMpegFunc.cpp alone.
# Prints each breach and exits 1 when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
status=0
breach() { echo "layout: $*" >&2; status=1; }

while IFS= read -r hit; do
  breach "core/ includes playback/: $hit"
done < <(grep -Hn '#include[[:space:]]*"playback/' Talvix/core/* || true)

allowed_impl=(Talvix/FFMpegFunc.cpp Talvix/playback/PlayerImpl.cpp)
while IFS= read -r file; do
  ok=0
  for a in "${allowed_impl[@]}"; do [ "$file" = "$a" ] && ok=1; done
  [ $ok = 1 ] || breach "$file includes the whole private state (playback/PlayerImpl.h)"
done < <(grep -rl '#include[[:space:]]*"playback/PlayerImpl.h"' Talvix tests tools bench python 2>/dev/null || true)

# A definition starts a line: "int FFMpegFunc::OpenFile(", "FFMpegFunc::FFMpegFunc(".
while IFS= read -r hit; do
  breach "FFMpegFunc method defined outside Talvix/FFMpegFunc.cpp: $hit"
done < <(grep -rHnE '^[A-Za-z_][A-Za-z_0-9:<>*& ]*[ *&]FFMpegFunc::[A-Za-z_~]+\(|^FFMpegFunc::[A-Za-z_~]+\(' \
           --include='*.cpp' --include='*.h' Talvix | grep -v '^Talvix/FFMpegFunc.cpp:' || true)

[ $status = 0 ] && echo "layout: ok"
exit $status
