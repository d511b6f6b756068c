#!/usr/bin/env bash
# A site's backup, two changes made behind it (an ESSID, an access list),
# then station_restore: in check mode and with --diff naming exactly those
# and sending nothing, for real sending only those, then unchanged; a
# station the file names that does not answer fails alone with its status.
# The site PC is a network namespace with a veth to a second one where
# kestrel-sim plays the stations; ansible-playbook runs inside the site PC's.
set -euo pipefail
for tool in kestrel-sim kestrelctl ip; do
    command -v "$tool" >/dev/null || { echo "$tool is not on PATH (the project's build puts it there)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kestrel-restore.XXXXXX)
ns=kir$$
sim=
finish() {
    [ -z "$sim" ] || { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
    ip netns del "$ns" 2>/dev/null || true
    ip netns del "$ns-st" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

ip netns add "$ns"
ip netns add "$ns-st"
ip link add pc netns "$ns" type veth peer name st netns "$ns-st"
ip -n "$ns" link set lo up
ip -n "$ns" link set pc up
ip -n "$ns-st" link set lo up
ip -n "$ns-st" link set st up
log=$work/stations.log
: >"$log"
ip netns exec "$ns-st" kestrel-sim --log "$log" \
    --station "link=st,name=one,mac=02-00-00-71-00-01,essid=north,channel=6,password=Kx7pw,restart-ms=50,acl-mode=include,acl=00-11-22-33-44-01+00-11-22-33-44-02" \
    --station "link=st,name=two,mac=02-00-00-71-00-02,essid=south,channel=11,password=Kx7pw,restart-ms=50" \
    </dev/null >/dev/null 2>&1 &
sim=$!
for _ in $(seq 100); do
    [ "$(grep -c ' -- started' "$log" || true)" -ge 2 ] && break
    sleep 0.05
done
[ "$(grep -c ' -- started' "$log" || true)" -ge 2 ] || fail "the stations did not start"

mkdir -m 0700 "$work/locks"
export KESTREL_LOCK_DIR=$work/locks
export KESTREL_COM1=$work/none KESTREL_COM2=$work/none KESTREL_COM3=$work/none KESTREL_COM4=$work/none
printf 'Kx7pw\n' >"$work/password"
chmod 600 "$work/password"

writes='AT#999=1|ATESSID=|ATc=|AT&w|ATs[+-]|ATsa[01]|ATn[0-9]|AT#pw'
mark=0
step() { # STEP [ARGS...]: the playbook's step, inside the site PC
    mark=$(wc -l <"$log")
    ip netns exec "$ns" ansible-playbook -i localhost, -c local -e ansible_python_interpreter="$(command -v python3)" \
        -e work="$work" -e step="$1" "${@:2}" restore.yml
}
sent() { tail -n +$((mark + 1)) "$log" | grep -E "rx command \"($writes)" || true; }

step backup
step check --check --diff >"$work/check.out"
cat "$work/check.out"
[ -z "$(sent)" ] || fail "check mode wrote to a station: $(sent)"
# The diff shows the changed station's ESSID and access list, and nothing of the other.
grep -q '^-    "essid": "renamed"' "$work/check.out" || fail "the diff does not show the ESSID before"
grep -q '^+    "essid": "north"' "$work/check.out" || fail "the diff does not show the ESSID after"
grep -q '^+ *"001122334402"' "$work/check.out" || fail "the diff does not show the address put back"
! grep -q '"essid": "south"' "$work/check.out" || fail "the diff shows the unchanged station"
step restore
s=$(sent)
grep -qF 'ATESSID=\"north\"' <<<"$s" || fail "the ESSID was not put back: $s"
grep -qF 'ATs+001122334402' <<<"$s" || fail "the address was not put back: $s"
grep -qF 'ATs-001122334409' <<<"$s" || fail "the added address was not removed: $s"
# The ESSID goes in the station's one configuration write (type, ESSID and
# channel together); the access list changes by the two entries alone, and
# the other station hears no write.
[ "$(grep -cE 'ATs[+-]|ATsa' <<<"$s")" = 2 ] || fail "more than the two addresses was sent: $s"
! grep -q ' two ' <<<"$s" || fail "the unchanged station was written: $s"
step again --diff
[ -z "$(sent)" ] || fail "the second run wrote: $(sent)"
step absent
