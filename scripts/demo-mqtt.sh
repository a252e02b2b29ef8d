#!/bin/sh
# The MQTT part of make demo: a mosquitto broker, two simulated units and
# karveld, all in a private network namespace made here; a relay switched
# with mosquitto_pub, an interlock keeping two relays apart, the Sparkplug
# node's messages, and what mosquitto_sub saw. Every process is started
# with a readiness line and stopped by its PID.
set -eu
build=${1:-build}

if [ "${KARVEL_MQTT_DEMO_INSIDE:-}" != 1 ]; then
  KARVEL_MQTT_DEMO_INSIDE=1 exec unshare -n sh "$0" "$build"
fi

dir=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# wait_for FILE TEXT: until FILE holds TEXT, for 10 s at most.
wait_for() {
  tries=0
  until grep -q -- "$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then
      echo "demo-mqtt: no \"$2\" in $1:" >&2
      cat "$1" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# say TEXT: a command as a user would type it.
say() { printf '\n$ %s\n' "$*"; }

ip link set lo up

printf 'listener 1883 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\nlog_dest stderr\n' >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
pids="$! $pids"
wait_for "$dir/mosquitto.log" " running"

# Unit hall: channels 1-3 photocoupler inputs, 4-7 relays; unit pump: all relays.
"$build/sim/karvel-sim" --quiet --unit 127.0.0.10 --kinds 3 --inputs 0x01 --unit 127.0.0.11 >"$dir/sim.log" 2>&1 &
pids="$! $pids"
wait_for "$dir/sim.log" "^ready"

cat >"$dir/karveld.toml" <<'TOML'
[daemon]
id = "demo"

[mqtt]
url = "mqtt://127.0.0.1:1883"

[[unit]]
id = "hall"
ip = "127.0.0.10"
name = "Hall I/O"
channels = ["Door", "Window", "Gate", "Light", "Fan", "Heater", "Alarm"]

[[unit]]
id = "pump"
ip = "127.0.0.11"
name = "Pump house"
channels = ["Forward", "Reverse", "Lamp", "Siren", "Spare 5", "Spare 6", "Spare 7"]
interlock = [[1, 2]]     # the motor never runs both ways at once
interlock_wait_ms = 300  # and rests this long before it turns

[sparkplug]
group_id = "demo-plant"
TOML
# The Sparkplug node's topics from its first birth on (its payloads are protobuf).
mosquitto_sub -V 5 -F '%t' -t 'spBv1.0/#' >"$dir/spb.log" &
pids="$! $pids"
echo "karveld with two simulated units and a mosquitto broker, in a private network:"
say karveld --config karveld.toml
# What the daemon remembers goes with the demo's folder, not /var/lib.
STATE_DIRECTORY="$dir" "$build/daemon/karveld" --config "$dir/karveld.toml" >"$dir/karveld.log" 2>&1 &
karveld=$!
pids="$karveld $pids"
wait_for "$dir/karveld.log" "started as"
sed 's/^/  /' "$dir/karveld.log"

say "mosquitto_sub -V 5 -v -t 'karvel/+/channel/+' -t 'karvel/+/availability' -t 'karvel/bridge/#' &"
mosquitto_sub -V 5 -v -t 'karvel/+/channel/+' -t 'karvel/+/availability' -t 'karvel/bridge/#' >"$dir/sub.log" &
pids="$! $pids"
wait_for "$dir/sub.log" "karvel/pump/channel/7 OFF"
wait_for "$dir/sub.log" "karvel/hall/channel/7 OFF"
sed 's/^/  /' "$dir/sub.log"
lines=$(wc -l <"$dir/sub.log")

say mosquitto_pub -V 5 -t karvel/hall/channel/4/set -m ON
mosquitto_pub -V 5 -t karvel/hall/channel/4/set -m ON
wait_for "$dir/sub.log" "karvel/hall/channel/4 ON"
say mosquitto_pub -V 5 -t karvel/pump/outputs/set -m 5
mosquitto_pub -V 5 -t karvel/pump/outputs/set -m 5
wait_for "$dir/sub.log" "karvel/pump/channel/3 ON"
echo "  mosquitto_sub printed, as the units confirmed it:"
tail -n +$((lines + 1)) "$dir/sub.log" | sed 's/^/  /'

say "mosquitto_pub -V 5 -t karvel/pump/channel/2/set -m ON   # Reverse, while Forward runs"
lines=$(wc -l <"$dir/sub.log")
mosquitto_pub -V 5 -t karvel/pump/channel/2/set -m ON
wait_for "$dir/sub.log" "karvel/pump/channel/2 ON"
echo "  Forward went off first; Reverse came on once the unit confirmed that and 300 ms had passed:"
tail -n +$((lines + 1)) "$dir/sub.log" | sed 's/^/  /'

say "mosquitto_rr -V 5 -t karvel/hall/channel/1/set -e demo/reply -m ON   # a photocoupler input"
mosquitto_rr -V 5 -t karvel/hall/channel/1/set -e demo/reply -m ON -W 5 | sed 's/^/  /'

say "mosquitto_sub -V 5 -C 1 -t karvel/hall/state   # the retained state"
mosquitto_sub -V 5 -C 1 -t karvel/hall/state | sed 's/^/  /'

say "kill -TERM <karveld>   # the bridge says offline before it goes"
lines=$(wc -l <"$dir/sub.log")
kill -TERM "$karveld"
wait_for "$dir/sub.log" "karvel/bridge/demo/availability offline"
tail -n +$((lines + 1)) "$dir/sub.log" | sed 's/^/  /'

wait_for "$dir/spb.log" "NDEATH"
say "mosquitto_sub -V 5 -F '%t' -t 'spBv1.0/#'   # the Sparkplug node, from birth to death"
uniq -c "$dir/spb.log" | sed 's/^ */  /'
