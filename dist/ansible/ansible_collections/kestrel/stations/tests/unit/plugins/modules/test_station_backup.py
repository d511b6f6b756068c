# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# station_backup keeps the last good backup: a site that loses a station, or
# every station, never shrinks the file without a word; dated copies keep a
# history; the last backup is read only from a file no other user controls.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import stat

import pytest

from ansible_collections.kestrel.stations.plugins.modules import station_backup

A, B, C = "02-00-00-62-00-01", "02-00-00-62-00-02", "02-00-00-62-00-03"


def site(**silent):
    return dict((address, {"config": {"essid": "net%d" % n, "channel": n},
                           "silent": silent.get("s%d" % n, False)})
                for n, address in enumerate((A, B, C), 1))


def backup(kestrelctl, dest, **extra):
    return dict(dict(kestrelctl=str(kestrelctl.path), dest=str(dest)), **extra)


def test_a_site_losing_one_station_then_every_station_keeps_the_last_good_backup(
        tmp_path, kestrelctl, run_module):
    dest = tmp_path / "stations.json"
    kestrelctl.site(site())
    failed, result = run_module(station_backup, backup(kestrelctl, dest))
    assert (failed, result["changed"], result["count"], result["missing"]) == (False, True, 3, [])
    good = dest.read_text()
    assert sorted(json.loads(good)) == [A, B, C]

    kestrelctl.site(site(s2=True))
    failed, result = run_module(station_backup, backup(kestrelctl, dest))
    assert failed and result["missing"] == [B]
    assert result["msg"] == ("stations of the last backup missing from this export: %s (with missing: keep, "
                             "their entries of the last backup are kept); %s left as it was" % (B, dest))
    assert dest.read_text() == good

    failed, result = run_module(station_backup, backup(kestrelctl, dest, missing="keep"))
    assert (failed, result["changed"], result["count"], result["kept"]) == (False, False, 3, [B])
    assert result["warnings"] == ["%s: missing from the export; their entries of the last backup are kept" % B]
    assert dest.read_text() == good

    kestrelctl.site(site(s1=True, s2=True, s3=True))
    for missing in ("fail", "keep"):
        failed, result = run_module(station_backup, backup(kestrelctl, dest, missing=missing))
        assert failed and result["rc"] == 4
        assert result["msg"] == "no station answered: %s left as it was" % dest
        assert result["missing"] == [A, B, C]
        assert dest.read_text() == good


def test_kept_entries_merge_with_what_changed_in_the_file_export_writes(tmp_path, kestrelctl, run_module):
    dest = tmp_path / "stations.json"
    kestrelctl.site(site())
    run_module(station_backup, backup(kestrelctl, dest))
    stations = site(s3=True)
    stations[A]["config"]["channel"] = 11
    kestrelctl.site(stations)
    failed, result = run_module(station_backup, backup(kestrelctl, dest, missing="keep"), diff=True)
    assert not failed and result["changed"] is True
    written = json.loads(dest.read_text())
    assert written == {A: {"essid": "net1", "channel": 11}, B: {"essid": "net2", "channel": 2},
                       C: {"essid": "net3", "channel": 3}}
    # The same form as export's own, so an unchanged site leaves it unchanged.
    assert dest.read_text() == json.dumps(written, indent=2, sort_keys=True) + "\n"
    assert result["diff"]["after"] == dest.read_text()


def test_a_station_found_but_not_read_fails_or_is_left_out_with_a_warning(tmp_path, kestrelctl, run_module):
    dest = tmp_path / "stations.json"
    kestrelctl.answer({"export": {"out": json.dumps({A: {"channel": 1}}) + "\n", "rc": 9,
                                  "err": "kestrelctl: %s: not written: the station did not answer every "
                                         "query (unanswered: ESSID)\n" % B}})
    failed, result = run_module(station_backup, backup(kestrelctl, dest))
    assert failed and result["rc"] == 9 and result["unread"] == [B]
    assert result["msg"] == "stations not read: %s; nothing written" % B
    assert not dest.exists()
    failed, result = run_module(station_backup, backup(kestrelctl, dest, missing="keep"))
    assert not failed and json.loads(dest.read_text()) == {A: {"channel": 1}}
    assert result["warnings"] == ["%s: not read and not in the last backup: not in this backup" % B]


def test_dated_copies_keep_a_history_of_changed_backups(tmp_path, kestrelctl, run_module):
    dest, copies = tmp_path / "stations.json", tmp_path / "copies"
    copies.mkdir()
    kestrelctl.site(site())
    options = dict(backup_options=dict(dir_path=str(copies)))
    failed, result = run_module(station_backup, backup(kestrelctl, dest, **options))
    assert not failed and os.path.dirname(result["backup_path"]) == str(copies)
    assert os.path.basename(result["backup_path"]).startswith("stations_")
    assert open(result["backup_path"]).read() == dest.read_text()
    # Unchanged: no new copy.
    failed, result = run_module(station_backup, backup(kestrelctl, dest, **options))
    assert (failed, result["changed"], "backup_path" in result) == (False, False, False)
    assert len(os.listdir(str(copies))) == 1
    # A copy of its own name is written when it does not hold the backup yet.
    named = dict(backup_options=dict(dir_path=str(copies), filename="fixed.json"))
    failed, result = run_module(station_backup, backup(kestrelctl, dest, **named))
    assert (failed, result["changed"], result["backup_path"]) == (False, True, str(copies / "fixed.json"))
    assert (copies / "fixed.json").read_text() == dest.read_text()


@pytest.mark.parametrize("plant", ["link", "other user's file"])
def test_a_last_backup_another_user_controls_is_refused_and_left_alone(tmp_path, kestrelctl, run_module, plant):
    dest, target = tmp_path / "stations.json", tmp_path / "target"
    target.write_text("{}")
    if plant == "link":
        dest.symlink_to(target)
        expected = "%s is a symbolic link: the backup is written only to a plain file" % dest
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user needs root")
        dest.write_text("{}")
        os.chown(str(dest), 65534, 65534)
        expected = ("%s belongs to another user (uid 65534): the last backup is read only from a file of "
                    "root's or of this user's" % dest)
    kestrelctl.site(site())
    failed, result = run_module(station_backup, backup(kestrelctl, dest))
    assert failed and result["msg"] == expected
    assert target.read_text() == "{}" and kestrelctl.calls() == []


def test_the_history_option_records_the_export_there(tmp_path, kestrelctl, run_module):
    kestrelctl.site(site())
    history = str(tmp_path / "history")
    failed, result = run_module(station_backup, backup(kestrelctl, tmp_path / "b.json", history=history))
    assert not failed
    assert kestrelctl.calls()[0]["argv"] == ["--history", history, "export"]


def _others_file(path):
    """A file of another user's (as root), open to all: what a link planted at
    a name would hand its owner and mode to."""
    path.write_text("theirs")
    os.chmod(str(path), 0o666)
    if os.geteuid() == 0:
        os.chown(str(path), 65534, 65534)
    return os.stat(str(path))


@pytest.mark.parametrize("where", ["dest", "dated copy"])
def test_a_link_planted_at_a_name_is_replaced_never_written_through(tmp_path, kestrelctl, run_module,
                                                                    monkeypatch, where):
    dest, copies, target = tmp_path / "stations.json", tmp_path / "copies", tmp_path / "target"
    copies.mkdir()
    before = _others_file(target)
    if where == "dest":
        # Planted between the read of the last backup and the write.
        read = station_backup.PreviousBackup.__init__

        def plant_after_read(self, module, folder, path):
            read(self, module, folder, path)
            os.symlink(str(target), path)
        monkeypatch.setattr(station_backup.PreviousBackup, "__init__", plant_after_read)
        written = dest
    else:
        written = copies / "fixed.json"
        written.symlink_to(target)
    kestrelctl.site(site())
    options = dict(backup_options=dict(dir_path=str(copies), filename="fixed.json"))
    failed, result = run_module(station_backup, backup(kestrelctl, dest, **options))
    assert not failed, result
    for path in (dest, copies / "fixed.json"):
        status = os.lstat(str(path))
        assert stat.S_ISREG(status.st_mode) and stat.S_IMODE(status.st_mode) == 0o600
        assert (status.st_uid, status.st_gid) == (os.geteuid(), os.getegid())
        assert sorted(json.loads(path.read_text())) == [A, B, C]
    after = os.stat(str(target))
    assert target.read_text() == "theirs" and (after.st_mode, after.st_uid) == (before.st_mode, before.st_uid)
    assert not [name for name in os.listdir(str(written.parent)) if name.endswith(".tmp")]


@pytest.mark.parametrize("folder, refusal", [
    ("world-writable", "its group or every user may write to it (mode 0777, without the sticky bit)"),
    ("group-writable", "its group or every user may write to it (mode 0775, without the sticky bit)"),
    ("another user's", "it belongs to nobody"),
    ("another user's link on the way", "a symbolic link of nobody's on the way"),
    ("sticky, as /tmp", None),
])
def test_a_folder_another_user_could_change_is_refused_before_kestrelctl_runs(tmp_path, kestrelctl,
                                                                              run_module, folder, refusal):
    shared = tmp_path / "shared"
    shared.mkdir()
    dest = shared / "stations.json"
    changed = shared
    if folder == "world-writable":
        os.chmod(str(shared), 0o777)
    elif folder == "group-writable":
        os.chmod(str(shared), 0o775)
    elif folder == "sticky, as /tmp":
        os.chmod(str(shared), 0o1777)
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a folder or a link to another user needs root")
        if folder == "another user's":
            os.chown(str(shared), 65534, 65534)
        else:
            changed = tmp_path / "link"
            changed.symlink_to(shared)
            os.lchown(str(changed), 65534, 65534)
            dest = changed / "stations.json"
    kestrelctl.site(site())
    failed, result = run_module(station_backup, backup(kestrelctl, dest))
    if refusal is None:
        assert not failed and stat.S_IMODE(os.stat(str(dest)).st_mode) == 0o600
        return
    assert failed and kestrelctl.calls() == []
    assert result["msg"].startswith(str(changed) + ": ")
    assert refusal in result["msg"] and "no other user can change" in result["msg"]
    assert os.listdir(str(shared)) == []
