#!/usr/bin/env bash
# A private PulseAudio daemon for one test run.
#
#   pulse-rig.sh start DIR [OWNER_PID]   start a daemon whose runtime folder, socket, config and log live in DIR;
#                                        prints the PULSE_SERVER value. The daemon is killed when OWNER_PID
#                                        (default: the caller) exits, so a crashed test leaves nothing behind.
#   pulse-rig.sh stop DIR                stop it (harmless when it is not running; "start" again restarts it)
#   pulse-rig.sh unplug DIR MIC          make a microphone disappear (mic, mic2, stereo-mic)
#   pulse-rig.sh plug DIR MIC            bring it back
#   pulse-rig.sh echo DIR on|off [DB]    let the speakers' sound reach "mic" (a room echo: the speakers'
#                                        monitor looped into "mic-feed" at DB, default -10, 30 ms later)
#
# Devices: "speakers" (null sink, the default sink), and three microphones made from null sinks whose
# monitors are remapped into sources: "mic" ("Rig Microphone", mono, the default source, fed through the
# sink "mic-feed"), "mic2" ("Rig Second Microphone", fed through "mic2-feed") and "stereo-mic" ("Rig Stereo
# Microphone", two channels, fed through "stereo-mic-feed"). Play into a microphone with
#   PULSE_SERVER=... paplay --device=mic-feed file.wav
# Also a TCP socket that refuses every client without the daemon's cookie (its address is in DIR/denied-server).
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|unplug|plug DIR [...]" >&2; exit 2; }
dir="$(cd "$dir" && pwd)"
server="unix:$dir/native"

pactl_rig() { PULSE_SERVER="$server" PULSE_RUNTIME_PATH="$dir" pactl "$@"; }

mic_desc() {
  case "$1" in
    mic) echo "Rig Microphone" ;;
    mic2) echo "Rig Second Microphone" ;;
    stereo-mic) echo "Rig Stereo Microphone" ;;
    *) echo "unknown microphone $1" >&2; exit 2 ;;
  esac
}

load_mic() {  # name
  local name="$1" desc channels=1 map=mono
  desc="$(mic_desc "$name")"
  if [ "$name" = stereo-mic ]; then channels=2; map=front-left,front-right; fi
  pactl_rig load-module module-remap-source "source_name=$name" "master=$name-feed.monitor" \
    "channels=$channels" "channel_map=$map" "master_channel_map=$map" remix=no \
    "source_properties='device.description=\"$desc\"'" >"$dir/$name.module"
}

case "$cmd" in
start)
  owner="${3:-$PPID}"
  mkdir -p "$dir/config/pulse" "$dir/state"
  cat >"$dir/config/pulse/daemon.conf" <<CONF
default-sample-rate = 48000
alternate-sample-rate = 44100
default-sample-format = float32le
default-sample-channels = 2
exit-idle-time = -1
flat-volumes = no
CONF
  head -c 256 /dev/urandom >"$dir/cookie"
  cat >"$dir/rig.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties='device.description="Rig Speakers"'
load-module module-null-sink sink_name=mic-feed channels=1 channel_map=mono sink_properties='device.description="Rig Mic Feed"'
load-module module-null-sink sink_name=mic2-feed channels=1 channel_map=mono sink_properties='device.description="Rig Mic2 Feed"'
load-module module-null-sink sink_name=stereo-mic-feed channels=2 channel_map=front-left,front-right sink_properties='device.description="Rig Stereo Feed"'
set-default-sink speakers
PA
  # HOME and the XDG folders point into DIR so that nothing of a user's session is read or written.
  env -i PATH="$PATH" HOME="$dir" PULSE_CONFIG="$dir/config/pulse/daemon.conf" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir" \
    PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir/state" \
    setsid pulseaudio --system=false --daemonize=no -n -F "$dir/rig.pa" --exit-idle-time=-1 \
      --use-pid-file=false --disallow-exit=yes --no-cpu-limit=yes --high-priority=no --realtime=no \
      --disable-shm=yes --log-target="file:$dir/daemon.log" --log-level=notice --log-time=yes \
      </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$dir/daemon.pid"
  # Kill the daemon when the owner goes, whatever way it goes.
  ( exec </dev/null >/dev/null 2>&1
    while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 0.5; done
    kill "$pid" 2>/dev/null || true ) &
  disown -a
  for _ in $(seq 1 200); do  # at most 10 s
    if ! kill -0 "$pid" 2>/dev/null; then echo "pulse-rig: daemon exited; log:" >&2; cat "$dir/daemon.log" >&2; exit 1; fi
    if pactl_rig info >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
  pactl_rig info >/dev/null 2>&1 || { echo "pulse-rig: daemon not ready" >&2; kill "$pid"; exit 1; }
  load_mic mic
  load_mic mic2
  load_mic stereo-mic
  pactl_rig set-default-source mic
  # The refusing address: a TCP port of our own (another run may hold the first one tried).
  for _ in 1 2 3 4 5 6 7 8; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 30000 ))
    if pactl_rig load-module module-native-protocol-tcp listen=127.0.0.1 "port=$port" auth-anonymous=0 \
        "auth-cookie=$dir/cookie" >/dev/null 2>&1; then
      echo "tcp:127.0.0.1:$port" >"$dir/denied-server"
      break
    fi
  done
  echo "$server"
  ;;
stop)
  if [ -f "$dir/daemon.pid" ]; then
    pid="$(cat "$dir/daemon.pid")"
    kill "$pid" 2>/dev/null || true
    # Gone, or a zombie waiting for whoever adopted it.
    for _ in $(seq 1 100); do
      state="$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)"
      { [ -z "$state" ] || [ "$state" = Z ]; } && break
      sleep 0.02
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/daemon.pid"
  fi
  ;;
unplug)
  name="${3:?microphone}"
  pactl_rig unload-module "$(cat "$dir/$name.module")"
  ;;
plug)
  name="${3:?microphone}"
  load_mic "$name"
  ;;
echo)
  state="${3:?on or off}"
  if [ -f "$dir/echo.module" ]; then
    pactl_rig unload-module "$(cat "$dir/echo.module")" || true
    rm -f "$dir/echo.module"
  fi
  if [ "$state" = on ]; then
    # adjust_time=0: the loopback never re-tunes its rate. A room's echo keeps its delay; a loopback that
    # adapts its rate to hold 30 ms drifts and jumps when the machine is busy, and no echo canceller
    # follows a path that changes every few hundred milliseconds.
    # 150 ms, about what a desktop's output and input buffers add to a room's echo: the loopback's queue
    # must hold more than one capture fragment (100 ms) of the speakers' monitor. With 30 ms it ran dry
    # and overflowed in 10 ms steps whenever the machine was busy, and the echo wandered by up to a second.
    pactl_rig load-module module-loopback source=speakers.monitor sink=mic-feed latency_msec=150 adjust_time=0 \
      source_dont_move=true sink_dont_move=true remix=yes >"$dir/echo.module"
    module="$(cat "$dir/echo.module")"
    input=""
    for _ in $(seq 1 100); do  # the loopback's stream appears shortly after the module
      input="$(pactl_rig list sink-inputs | awk -v m="$module" '/^Sink Input #/ {id = substr($3, 2)} $1 == "Owner" && $3 == m {print id}')"
      [ -n "$input" ] && break
      sleep 0.02
    done
    [ -n "$input" ] || { echo "pulse-rig: no loopback stream" >&2; exit 1; }
    pactl_rig set-sink-input-volume "$input" "${4:--10}dB"
  fi
  ;;
*)
  echo "unknown command $cmd" >&2; exit 2 ;;
esac
