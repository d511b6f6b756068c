# Shared by the install tests (sourced): two network namespaces of the test's
# own joined by one veth pair, the program's end in one and the stations'
# end with kestrel-sim in the other. Everything goes in cleanup.
program_ns=""
station_ns=""
sim_pid=""
background_pids=()

cleanup_stations() {
    local pid
    for pid in "${background_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${background_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
    [ -n "$program_ns" ] && ip netns del "$program_ns" 2>/dev/null || true
    [ -n "$station_ns" ] && ip netns del "$station_ns" 2>/dev/null || true
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# make_namespaces TAG: program side "${TAG}0" in $program_ns, station side
# "${TAG}1" in $station_ns.
make_namespaces() {
    local tag=$1
    program_ns=kestrel-$tag-$$
    station_ns=kestrel-$tag-stations-$$
    ip netns add "$program_ns"
    ip netns add "$station_ns"
    ip link add "${tag}0" netns "$program_ns" type veth peer name "${tag}1" netns "$station_ns"
    ip -n "$program_ns" link set lo up
    ip -n "$program_ns" link set "${tag}0" up
    ip -n "$station_ns" link set lo up
    ip -n "$station_ns" link set "${tag}1" up
}

# start_sim SIM LOG STATION...: the simulator in $station_ns, ready once
# every station has started.
start_sim() {
    local sim=$1 log=$2
    shift 2
    local args=() s
    for s in "$@"; do args+=(--station "$s"); done
    ip netns exec "$station_ns" "$sim" --log "$log" "${args[@]}" </dev/null >/dev/null 2>&1 &
    sim_pid=$!
    wait_for 10 "the simulator's stations" stations_started "$log" $#
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local tries=$((seconds * 5))
    while ! "$@"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || fail "waited ${seconds}s for $what"
        sleep 0.2
    done
}

# configuration_read_by STATION LOG: the program asked the station for its
# regulatory domain, the last query of the configuration read that the scan
# makes for every station it lists.
configuration_read_by() {
    grep -q -- " $1 [^ ]* rx command \"ATdomain" "$2"
}

# stations_started LOG COUNT: the log holds a start line for COUNT stations.
stations_started() {
    local count
    count=$(grep -c -- ' -- started' "$1" 2>/dev/null) || count=0
    [ "$count" -ge "$2" ]
}
