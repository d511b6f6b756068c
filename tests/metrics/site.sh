# Shared by the metrics tests: a site of simulated stations in a namespace of
# its own, reached from the test's namespace over veth pairs. Source it after
# setting work and build; the caller runs in a namespace of its own
# (unshare -n), so its side of each pair is no real interface.
sim=$build/sim/kestrel-sim
ctl=$build/cli/kestrelctl
simns=kmetrics$$
sim_pid=
export KESTREL_COM1=$work/none1 KESTREL_COM2=$work/none2 KESTREL_COM3=$work/none3 KESTREL_COM4=$work/none4
export KESTREL_LOCK_DIR=$work/locks
ip link set lo up
ip netns add "$simns"

cleanup_site() {
    stop_sim
    ip netns del "$simns" 2>/dev/null || true
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# add_veth NEAR FAR: NEAR in our namespace, FAR in the simulator's, both up.
add_veth() {
    ip link add "$1" type veth peer name "$2"
    ip link set "$2" netns "$simns"
    ip link set "$1" up
    ip netns exec "$simns" ip link set "$2" up
}

# start_sim STATION-ARGS...: waits until every station has started and the
# near ends report their carrier.
start_sim() {
    : >"$work/sim.log"
    ip netns exec "$simns" "$sim" --log "$work/sim.log" "$@" &
    sim_pid=$!
    local want=$(($# / 2)) n
    for n in $(seq 200); do
        [ "$(grep -c -- ' -- started ' "$work/sim.log" || true)" -ge "$want" ] && return 0
        sleep 0.05
    done
    fail "the simulator did not start"
}

stop_sim() {
    [ -n "$sim_pid" ] || return 0
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

# The sample value of a series: metric NAME and its exact label text.
sample() { # FILE 'name{labels}'
    WANT=$2 awk 'BEGIN { want = ENVIRON["WANT"] }
        substr($0, 1, length(want) + 1) == want " " { print substr($0, length(want) + 2) }' "$1"
}

expect_sample() { # FILE 'name{labels}' VALUE
    local got
    got=$(sample "$1" "$2")
    [ "$got" = "$3" ] || fail "$2 is '${got}', not $3 (in $1)"
}
