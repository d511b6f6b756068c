# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# What station_config, station_firmware, station_backup and station_info
# return and how they fail, against the kestrelctl stand-in: kestrelctl's
# own words and status, passwords kept out of arguments, the module's own
# files kept out of messages.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

import pytest

from ansible_collections.kestrel.stations.plugins.modules import (
    station_backup,
    station_config,
    station_firmware,
    station_info,
    station_password,
)

A = "02-00-00-00-00-01"
SHOWN = {"station": A, "link": "Ethernet", "adapter": "eth9", "type": "AP", "type_index": 2,
         "essid": "old", "channel": 3, "firmware_version": "2.0.0", "model": "NR-11"}


def test_station_config_returns_before_after_and_commands_in_check_mode(kestrelctl, run_module):
    kestrelctl.answer({
        "show": {"out": json.dumps(SHOWN)},
        "acl": {"out": json.dumps({"mode": "exclude", "entries": ["001122334401"]})},
        "apply": {"out": json.dumps([{"station": A, "result": "would change", "changes": [
            "essid old -> new", "access mode -> include", "access add 001122334402"]}])},
    })
    failed, result = run_module(station_config, dict(
        kestrelctl=str(kestrelctl.path), station=A, essid="new", password="Secr3t",
        access=dict(mode="include", list=["00:11:22:33:44:01", "00-11-22-33-44-02"])), check_mode=True)
    assert not failed and result["changed"] is True
    assert result["commands"] == ["essid old -> new", "access mode -> include", "access add 001122334402"]
    assert result["changes"] == ["essid", "access"]
    assert result["before"] == {"essid": "old", "access": {"mode": "exclude", "list": ["001122334401"]}}
    assert result["after"] == {"essid": "new", "access": {"mode": "include",
                                                          "list": ["001122334401", "001122334402"]}}
    assert "diff" not in result
    applied = [c for c in kestrelctl.calls() if c["argv"][0] == "apply"][0]
    # On the station's own adapter, the desired state in a private file, the password in the environment.
    assert applied["argv"][2:] == ["--json", "--check", "--adapter", "eth9", "--no-serial"]
    assert applied["file_mode"] == "600" and applied["KESTREL_PASSWORD"] == "Secr3t"
    assert not any("Secr3t" in a for c in kestrelctl.calls() for a in c["argv"])


def test_station_config_fails_with_the_stations_status_and_never_names_its_file(kestrelctl, run_module):
    kestrelctl.answer({
        "show": {"out": json.dumps(SHOWN)},
        "apply": {"out": json.dumps([{"station": A, "result": "failed", "changes": [],
                                      "error": "wrong password", "exit_code": 5}]),
                  "err": "kestrelctl: FILE: read\n%s: Open Session [warning]: Error Password\n" % A,
                  "rc": 9},
    })
    failed, result = run_module(station_config, dict(kestrelctl=str(kestrelctl.path), station=A,
                                                     essid="new", password="Wr0ng"))
    assert failed and result["rc"] == 5
    assert result["msg"] == "%s: kestrelctl: read; %s: Open Session [warning]: Error Password: wrong password" % (A, A)
    assert result["stderr"] == "kestrelctl: read\n%s: Open Session [warning]: Error Password\n" % A


def test_station_config_given_nothing_to_set_returns_empty_states(kestrelctl, run_module):
    kestrelctl.answer({"show": {"out": json.dumps(SHOWN)}})
    failed, result = run_module(station_config, dict(kestrelctl=str(kestrelctl.path), station=A))
    assert (failed, result["changed"], result["commands"], result["before"], result["after"]) == (
        False, False, [], {}, {})


def firmware_args(kestrelctl, tmp_path, **extra):
    image = tmp_path / "image.bin"
    image.write_bytes(b"\x00" * 8)
    return dict(dict(kestrelctl=str(kestrelctl.path), image=str(image), password="x"), **extra)


def test_firmware_by_model_on_a_site_without_such_a_station_is_ok_with_a_warning(
        tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"scan": {"out": json.dumps([dict(SHOWN, model="NR-12")])}})
    failed, result = run_module(station_firmware, firmware_args(kestrelctl, tmp_path, model="NR-11",
                                                                version="2.1.3"))
    assert (failed, result["changed"], result["stations"]) == (False, False, [])
    assert result["warnings"] == ["no station of model NR-11 found"]
    assert not any(c["argv"][0] == "upgrade" for c in kestrelctl.calls())


@pytest.mark.parametrize("check_mode, reported, version, expected", [
    (True, ["2.0.0", "2.1.3"], "2.1.3",
     [("would upgrade", {"before": "2.0.0", "after": "2.1.3"}), ("current", {"before": "2.1.3", "after": "unchanged"})]),
    (False, ["2.0.0", "2.1.3"], "2.1.3",
     [("upgraded", {"before": "2.0.0", "after": "2.1.3"}), ("current", {"before": "2.1.3", "after": "unchanged"})]),
    (True, ["2.0.0", "2.0.0"], None,
     [("would upgrade", {"before": "2.0.0", "after": "image.bin"})] * 2),
])
def test_firmware_returns_and_shows_each_stations_change(tmp_path, kestrelctl, run_module,
                                                         check_mode, reported, version, expected):
    rows = [dict(SHOWN, station="02-00-00-00-00-0%d" % (n + 1), firmware_version=v)
            for n, v in enumerate(reported)]
    kestrelctl.answer({"scan": {"out": json.dumps(rows)},
                       "upgrade": {"out": json.dumps({"firmware_version": "2.1.3"})}})
    args = firmware_args(kestrelctl, tmp_path, model="NR-11")
    if version:
        args["version"] = version
    failed, result = run_module(station_firmware, args, check_mode=check_mode, diff=True)
    assert not failed
    assert [(e["result"], e["diff"]) for e in result["stations"]] == expected
    shown = [(d["before_header"], d["before"], d["after"]) for d in result["diff"]]
    assert shown == [(e["station"], e["diff"]["before"] + "\n", e["diff"]["after"] + "\n")
                     for e in result["stations"] if e["diff"]["after"] != "unchanged"]


def test_backup_returns_count_and_the_deprecated_stations(tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"export": {"out": json.dumps({A: {"essid": "x"}, "02-00-00-00-00-02": {}}) + "\n"}})
    dest = tmp_path / "backup.json"
    failed, result = run_module(station_backup, dict(kestrelctl=str(kestrelctl.path), dest=str(dest)))
    assert (failed, result["changed"], result["count"], result["stations"]) == (False, True, 2, 2)
    assert json.loads(dest.read_text())[A] == {"essid": "x"}


def test_backup_into_a_missing_folder_fails_without_a_status(tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"export": {"out": json.dumps({A: {"essid": "x"}}) + "\n"}})
    failed, result = run_module(station_backup, dict(kestrelctl=str(kestrelctl.path),
                                                     dest=str(tmp_path / "none" / "backup.json")))
    assert failed and "rc" not in result and result["msg"] == "%s: no such directory" % (tmp_path / "none")


@pytest.mark.parametrize("module, args, answers, rc, msg", [
    (station_info, {}, {"scan": {"err": "Ethernet Card [error]: Unable to open VxD, Error code:1\n", "rc": 8}},
     8, "Ethernet Card [error]: Unable to open VxD, Error code:1"),
    (station_backup, {"dest": "DEST"}, {"export": {"out": "this is not JSON\n"}}, 0,
     "kestrelctl export printed no JSON"),
    (station_password, {"station": A, "password": "Old1", "new_password": "New2"},
     {"session": {"err": "Open Session [warning]: Error Password\n", "rc": 5},
      "passwd": {"err": "Open Session [warning]: Error Password\n", "rc": 5}},
     5, "%s: Open Session [warning]: Error Password" % A),
])
def test_a_failing_kestrelctl_fails_the_task_in_its_words_and_status(tmp_path, kestrelctl, run_module,
                                                                     module, args, answers, rc, msg):
    kestrelctl.answer(answers)
    dest = tmp_path / "backup.json"
    args = dict((k, str(dest) if v == "DEST" else v) for k, v in args.items())
    failed, result = run_module(module, dict(args, kestrelctl=str(kestrelctl.path)))
    assert failed and (result["rc"], result["msg"]) == (rc, msg)
    assert not dest.exists()
    for secret in ("Old1", "New2"):
        assert not any(secret in a for c in kestrelctl.calls() for a in c["argv"])
        assert secret not in json.dumps(result)


def test_a_missing_kestrelctl_is_named_and_no_status_made_up(tmp_path, run_module, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    failed, result = run_module(station_info, {})
    assert failed and "rc" not in result
    assert result["msg"].startswith("kestrelctl was not found on the PATH of this PC: install the kestrel package")
    failed, result = run_module(station_info, {"kestrelctl": os.path.join(str(tmp_path), "none")})
    assert failed and result["msg"] == "kestrelctl: %s is not an executable file" % os.path.join(str(tmp_path), "none")


def test_kestrelctls_warnings_become_the_tasks(kestrelctl, run_module):
    kestrelctl.answer({"scan": {"out": "[]", "err": "kestrelctl: warning: the password file /x/pw is readable "
                                                    "by group or others; make it private with: chmod go-rwx /x/pw\n"}})
    failed, result = run_module(station_info, {"kestrelctl": str(kestrelctl.path)})
    assert not failed
    assert result["warnings"] == ["kestrelctl: warning: the password file /x/pw is readable by group or others; "
                                  "make it private with: chmod go-rwx /x/pw"]
