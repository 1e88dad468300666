#!/usr/bin/env bash
# Every library the program names is mapped and relocated at each start of each of its processes
# (client, screenshot worker, shot process). Those only one role needs are opened by that role at
# run time, and the Linux program carries no PortAudio: none of them may be named again. Nor may the
# shared C++ runtime, which the program links in (only the voice detector's library brings it).
#   tests/launcher/needed_libraries.sh path/to/Orvalin
set -euo pipefail
needed=$(readelf -d "${1:?path to Orvalin}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "needed_libraries: no NEEDED entries read"; exit 1; }
if named=$(grep -E '^lib(pulse|portaudio|asound|jack|X|xcb|vips|gobject|glib|boost_|stdc\+\+|gcc_s|webrtc)' <<<"$needed"); then
  echo "needed_libraries: the program names libraries a role should open when it needs them:" $named
  exit 1
fi
echo "needed_libraries: the program names only" $needed
