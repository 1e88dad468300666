# Sourced by scripts/test and scripts/run: starts the desktop services the tests and the program
# use on a machine without a desktop session. Idempotent.

# PulseAudio with a null sink "vsink": playing into it is a real talker, its monitor a real
# microphone (the default source, which the program records from the server, and which the
# PortAudio tests reach through ALSA's "default" device and the pulse plugin).
start_pulseaudio() {
  command -v pulseaudio >/dev/null || { echo "services: pulseaudio not installed" >&2; return 1; }
  if ! pactl info >/dev/null 2>&1; then
    pulseaudio -n --daemonize --exit-idle-time=-1 --disallow-exit \
      --load="module-null-sink sink_name=vsink" --load=module-native-protocol-unix >/dev/null 2>&1 || true
    for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  if ! pactl list short sinks 2>/dev/null | grep vsink >/dev/null; then
    pactl load-module module-null-sink sink_name=vsink >/dev/null 2>&1 || true
  fi
  pactl set-default-sink vsink >/dev/null 2>&1 || true
  pactl set-default-source vsink.monitor >/dev/null 2>&1 || true
  pactl info >/dev/null 2>&1
}

# Xvfb on :99 sized like a large laptop screen, for the screenshot worker. Without -noreset the
# server starts over each time its last client leaves, reloading its GL driver: some 90 ms of CPU
# after every short-lived client, which a desktop session never spends and which lands on
# whatever is measured next.
start_xvfb() {
  export DISPLAY="${DISPLAY:-:99}"
  if ! xdpyinfo >/dev/null 2>&1; then
    Xvfb "$DISPLAY" -screen 0 2880x1800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  xdpyinfo >/dev/null 2>&1
}
