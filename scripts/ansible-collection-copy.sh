# Sourced by the scripts that run ansible-test on the kestrel.stations
# collection. copy_collection WORK: the collection copied to
# WORK/ansible_collections/kestrel/stations (set in $copy) as a git work
# tree of its own, since ansible-test lists the files git knows and writes
# its output beside them. Needs $top, the source tree.
copy_collection() {
    copy=$1/ansible_collections/kestrel/stations
    mkdir -p "$copy"
    cp -a "$top/dist/ansible/ansible_collections/kestrel/stations"/. "$copy"/
    rm -rf "$copy/tests/output"
    # Compiled Python that other runs left beside the sources is no part of it.
    find "$copy" -name __pycache__ -prune -exec rm -rf {} +
    git -C "$copy" init -q
    git -C "$copy" add -A
}
