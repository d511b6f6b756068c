# Shared by the Ansible test and bench/fleet (sourced): sites reached by a
# real ansible-playbook over SSH. Each site is a network namespace (the site
# PC) with a veth to a second namespace where kestrel-sim plays the site's
# stations. The controller reaches a site PC through ProxyCommand running
# `sshd -i` inside the site's namespace on standard input and output: no
# listener, no address. Keys are made here; everything goes in cleanup_sites.
# Needs: $work (a private folder), $sim, $ctl (absolute paths).
site_names=()
site_sim_pids=()
# The namespaces are this run's own: another run may make sites of the same names.
site_ns_prefix=k$$-

# make_ssh_keys: host and user keys, sshd's config, the controller's
# known_hosts and ssh arguments. Every session on a site PC finds this
# build's kestrelctl on its PATH and no serial port.
make_ssh_keys() {
    ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
    cp "$work/user_key.pub" "$work/authorized_keys"
    echo "kestrel-site $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
    cat >"$work/sshd_config" <<CONFIG
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel ERROR
Subsystem sftp internal-sftp
SetEnv PATH=$(dirname "$ctl"):/usr/sbin:/usr/bin:/sbin:/bin KESTREL_COM1=$work/no-serial-port KESTREL_COM2=$work/no-serial-port KESTREL_COM3=$work/no-serial-port KESTREL_COM4=$work/no-serial-port KESTREL_LOCK_DIR=$work/locks
CONFIG
    # sshd insists on its privilege separation folder, which only its
    # (never started) service would make. It stays: another run of these
    # sites may be using it, and the service would make the same folder.
    mkdir -p -m 755 /run/sshd
}

# add_site NAME STATION...: the site PC's namespace (NAME behind this run's
# prefix), its stations on a
# veth, the simulator's log in $work/NAME.log; waits until all have started.
add_site() {
    local name=$1 ns=$site_ns_prefix$1
    shift
    ip netns add "$ns"
    ip netns add "$ns-st"
    site_names+=("$name")
    ip link add "${name}pc" netns "$ns" type veth peer name "${name}st" netns "$ns-st"
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "${name}pc" up
    ip -n "$ns-st" link set lo up
    ip -n "$ns-st" link set "${name}st" up
    local args=() s
    for s in "$@"; do args+=(--station "link=${name}st,$s"); done
    : >"$work/$name.log"
    ip netns exec "$ns-st" "$sim" --log "$work/$name.log" "${args[@]}" </dev/null >/dev/null 2>&1 &
    site_sim_pids+=($!)
    local tries=100
    while [ "$(grep -c -- ' -- started' "$work/$name.log" || true)" -lt $# ]; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || { echo "FAIL: the stations of $name did not start" >&2; return 1; }
        sleep 0.05
    done
}

# write_inventory FILE SITE...: an Ansible inventory of the sites (group
# sites), each reached by sshd -i in its namespace.
write_inventory() {
    local file=$1 site
    shift
    {
        echo "[sites]"
        for site in "$@"; do
            echo "$site ansible_host=kestrel-site ansible_ssh_common_args='-o ProxyCommand=\"ip netns exec $site_ns_prefix$site /usr/sbin/sshd -i -f $work/sshd_config\" -o HostKeyAlias=kestrel-site -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes'"
        done
        echo "[sites:vars]"
        echo "ansible_user=root"
        echo "ansible_ssh_private_key_file=$work/user_key"
        echo "ansible_python_interpreter=/usr/bin/python3"
        echo "kestrel_bin=$(dirname "$ctl")"
        echo "kestrel_none=$work/no-serial-port"
    } >"$file"
}

# The controller's settings: the collection from the source tree, nothing
# written outside $work, one SSH connection per task and none kept open.
ansible_environment() {
    export ANSIBLE_COLLECTIONS_PATH=$top/dist/ansible
    export ANSIBLE_HOME=$work/ansible-home
    export ANSIBLE_LOCAL_TEMP=$work/ansible-tmp
    export ANSIBLE_REMOTE_TEMP=$work/ansible-remote-tmp
    export ANSIBLE_SSH_ARGS="-o ControlMaster=no"
    export ANSIBLE_PIPELINING=True
    export ANSIBLE_NOCOLOR=1
    export ANSIBLE_RETRY_FILES_ENABLED=False
    printf '[defaults]\n' >"$work/ansible.cfg"
    export ANSIBLE_CONFIG=$work/ansible.cfg
    export ANSIBLE_DEPRECATION_WARNINGS=False
}

cleanup_sites() {
    local pid name
    for pid in "${site_sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${site_sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for name in "${site_names[@]}"; do
        ip netns pids "$site_ns_prefix$name" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$site_ns_prefix$name" 2>/dev/null || true
        ip netns del "$site_ns_prefix$name-st" 2>/dev/null || true
    done
    site_names=()
    site_sim_pids=()
}

# make_image FILE SIZE: SIZE random bytes and their CRC-16/CCITT-FALSE, little-endian.
make_image() {
    head -c "$2" /dev/urandom >"$1.body"
    python3 - "$1.body" "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
crc = 0xFFFF
for b in data:
    crc ^= b << 8
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
open(sys.argv[2], "wb").write(data + bytes([crc & 0xFF, crc >> 8]))
PY
    rm -f "$1.body"
}
