# shellcheck shell=bash
# A real systemd for tests (sourced): systemd-nspawn boots this machine's
# own root, under an overlay whose upper layer is the test's, with a
# network of its own. Run the test through tests/isolated: then whatever
# ends it (a CTest timeout's SIGKILL included), the kernel ends the
# container with it and the overlay goes with its mount namespace. Within
# the test, container_stop (from its EXIT trap) powers the container off,
# makes sure its init is gone, killed by the pid found at boot if need be,
# and only then unmounts.
#
#   container_mount WORK    the overlay at WORK/root ($container_root)
#   container_start WORK    boot; returns once systemd is running
#   inside COMMAND...       a command in the container (all its namespaces)
#   container_stop          power off, init gone, unmount
container_root=
container_nspawn=
# Inside, the installed programs reach the installed recorder (the suite
# sends its own programs' records elsewhere): commands entered with nsenter
# keep this environment.
unset KESTREL_HISTORY_SOCKET
container_pid1=
container_pid1_start=

container_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

container_mount() {
    local work=$1
    container_root=$work/root
    mkdir -p "$work/upper" "$work/overlay-work" "$container_root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$container_root"
    # A policy-rc.d of this machine (one that keeps its package installs from
    # starting services, as in a Docker image) would keep the package's own
    # starts and stops from running in the container, as on no site PC: the
    # container's copy goes.
    rm -f "$container_root/usr/sbin/policy-rc.d"
}

# The container's PID 1 among nspawn's children and grandchildren, and its
# start time, which tells it from a later process given the same number.
container_find_init() {
    local pid
    for pid in $(pgrep -P "$container_nspawn") $(pgrep -P "$(pgrep -P "$container_nspawn" | head -1)" 2>/dev/null); do
        if grep -qE '^NSpid:.*[[:space:]]1$' "/proc/$pid/status" 2>/dev/null; then
            container_pid1_start=$(container_start_time "$pid") || return 1
            container_pid1=$pid
            return 0
        fi
    done
    return 1
}
container_start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The fields after the command name, which may hold spaces.
    set -- ${stat##*) }
    [ "$1" != Z ] || return 1
    echo "${20}"
}
# The init found at boot still runs (a zombie has ended).
container_init_alive() {
    [ -n "$container_pid1" ] && [ "$(container_start_time "$container_pid1")" = "$container_pid1_start" ]
}

container_start() {
    local work=$1 state tries
    systemd-nspawn -D "$container_root" --register=no --keep-unit --private-network -b --console=pipe \
        ${KESTREL_CONTAINER_MARK:+--setenv=KESTREL_CONTAINER_MARK=$KESTREL_CONTAINER_MARK} \
        </dev/null >"$work/boot.log" 2>&1 &
    container_nspawn=$!
    tries=150
    until container_find_init; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || container_fail "the container's systemd did not start: $(tail -5 "$work/boot.log")"
        sleep 0.2
    done
    # systemctl answers once systemd's own socket is there.
    tries=150
    until inside test -S /run/systemd/private 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || container_fail "the container's systemd made no socket: $(tail -5 "$work/boot.log")"
        sleep 0.2
    done
    state=$(timeout 90 nsenter -t "$container_pid1" -a systemctl is-system-running --wait || true)
    echo "container: $(inside systemctl --version | head -1), $state"
    case $state in running | degraded) ;; *) container_fail "the container's systemd is $state" ;; esac
}

inside() { nsenter -t "$container_pid1" -a "$@"; }

container_stop() {
    local tries
    if [ -n "$container_nspawn" ]; then
        # nspawn asks the container's systemd to power off on SIGTERM.
        kill -TERM "$container_nspawn" 2>/dev/null || true
        for tries in $(seq 100); do kill -0 "$container_nspawn" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$container_nspawn" 2>/dev/null || true
        wait "$container_nspawn" 2>/dev/null || true
        container_nspawn=
    fi
    # nspawn gone (ended, or killed before it could stop the container): its
    # init may still run, reparented; it is ended and waited for.
    if container_init_alive; then
        kill -KILL "$container_pid1" 2>/dev/null || true
        for tries in $(seq 100); do container_init_alive || break; sleep 0.1; done
        container_init_alive && echo "container_stop: the container's init $container_pid1 outlived SIGKILL" >&2
    fi
    if [ -n "$container_root" ] && mountpoint -q "$container_root"; then
        for tries in $(seq 20); do umount "$container_root" 2>/dev/null && break; sleep 0.5; done
        mountpoint -q "$container_root" && echo "container_stop: $container_root is still mounted" >&2
    fi
    return 0
}
