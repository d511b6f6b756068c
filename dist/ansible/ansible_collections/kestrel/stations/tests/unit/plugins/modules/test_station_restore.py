# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# station_restore against the kestrelctl stand-in: what it asks apply, and
# what it tells per station from apply's answer.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

from ansible_collections.kestrel.stations.plugins.modules import station_restore

A, B = "02-00-00-61-00-01", "02-00-00-61-00-02"
BACKUP = {
    A: {"type": "ap", "essid": "north", "channel": 11,
        "access": {"mode": "include", "list": ["001122334402", "001122334403"]}},
    B: {"type": "ap", "essid": "north2", "channel": 11, "access": {"mode": "exclude", "list": []}},
}
A_CHANGES = ["essid renamed -> north", "access del 001122334409", "access add 001122334403"]


def apply_answer(result_a, rc=0, result_b="unchanged", b_extra=None):
    rows = [{"station": A, "result": result_a, "changes": A_CHANGES if result_a != "unchanged" else []},
            dict({"station": B, "result": result_b, "changes": []}, **(b_extra or {}))]
    if result_a == "changed":
        # kestrelctl's read back after the station's restart.
        rows[0].update(verified=True, after=dict(BACKUP[A], essid="north"))
    return {"out": json.dumps(rows), "rc": rc}


def backup_file(tmp_path):
    path = tmp_path / "backup.json"
    path.write_text(json.dumps(BACKUP))
    return str(path)


def test_check_mode_reports_per_station_what_would_change_and_asks_no_password(
        tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"apply": apply_answer("would change")})
    src = backup_file(tmp_path)
    failed, result = run_module(station_restore, dict(src=src, kestrelctl=str(kestrelctl.path),
                                                      password="Secr3t"),
                                check_mode=True, diff=True)
    assert not failed and result["changed"] is True
    first, second = result["stations"]
    assert (first["station"], first["result"], first["commands"]) == (A, "would change", A_CHANGES)
    assert first["before"]["essid"] == "renamed"
    assert first["before"]["access"]["list"] == ["001122334402", "001122334409"]
    assert first["after"] == BACKUP[A]
    assert (second["result"], second["commands"], second["before"] == second["after"]) == ("unchanged", [], True)
    # The diff names the one station that would change, nothing else.
    assert [(d["before_header"], d["before"]["essid"], d["after"]["essid"]) for d in result["diff"]] == [
        (A, "renamed", "north")]
    calls = kestrelctl.calls()
    assert [c["argv"][:2] for c in calls] == [["check", "--state"], ["apply", src]]
    assert "--check" in calls[1]["argv"]
    assert all("KESTREL_PASSWORD" not in c for c in calls)


def test_the_real_run_gives_the_password_in_the_environment_only(tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"apply": apply_answer("changed")})
    failed, result = run_module(station_restore, dict(src=backup_file(tmp_path),
                                                      kestrelctl=str(kestrelctl.path), password="Secr3t"))
    assert not failed and result["changed"] is True
    assert [e["result"] for e in result["stations"]] == ["changed", "unchanged"]
    assert "diff" not in result
    apply_call = kestrelctl.calls()[-1]
    assert "--check" not in apply_call["argv"] and apply_call["KESTREL_PASSWORD"] == "Secr3t"
    assert not any("Secr3t" in argument for argument in apply_call["argv"])


def test_every_station_already_matching_is_no_change(tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"apply": apply_answer("unchanged")})
    failed, result = run_module(station_restore, dict(src=backup_file(tmp_path),
                                                      kestrelctl=str(kestrelctl.path), password="x"),
                                diff=True)
    assert (failed, result["changed"], result["diff"]) == (False, False, [])


def test_a_station_that_does_not_answer_fails_with_its_status_and_the_others_go_on(
        tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"apply": apply_answer("changed", rc=9, result_b="failed", b_extra={
        "error": "no answer to: essid", "exit_code": 4})})
    failed, result = run_module(station_restore, dict(src=backup_file(tmp_path),
                                                      kestrelctl=str(kestrelctl.path), password="x"))
    assert failed and result["rc"] == 4 and result["changed"] is True
    assert result["msg"] == "restore failed on %s: no answer to: essid" % B
    assert [(e["result"], e.get("rc")) for e in result["stations"]] == [("changed", None), ("failed", 4)]


def test_a_file_apply_refuses_is_refused_before_any_station_is_asked(tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"check": {"err": "kestrelctl: FILE: %s: channel: 99 is not a whole channel number "
                                        "from 1 to 14\n" % A, "rc": 2}})
    src = backup_file(tmp_path)
    failed, result = run_module(station_restore, dict(src=src, kestrelctl=str(kestrelctl.path)),
                                check_mode=True)
    assert failed and result["rc"] == 2 and "99 is not a whole channel number" in result["msg"]
    assert [c["argv"][0] for c in kestrelctl.calls()] == ["check"]


def test_a_file_that_is_no_backup_fails_without_a_status(tmp_path, kestrelctl, run_module):
    src = tmp_path / "backup.json"
    src.write_text("[1, 2")
    failed, result = run_module(station_restore, dict(src=str(src), kestrelctl=str(kestrelctl.path)))
    assert failed and "rc" not in result and result["msg"].startswith("%s: not a backup" % src)
    assert kestrelctl.calls() == []


def test_a_state_from_another_users_history_is_taken_only_on_the_owners_word(
        tmp_path, kestrelctl, run_module):
    refusal = ("kestrelctl: history --desired takes the stations of a history only from its owner's "
               "word: give --trust-owner to take kestrel-metrics's\n")
    for trust_owner in (False, True):
        kestrelctl.answer({"history": {"desired": BACKUP} if trust_owner else {"rc": 2, "err": refusal},
                           "apply": apply_answer("changed")})
        failed, result = run_module(station_restore, dict(history="/var/lib/kestrel-metrics/history",
                                                          at="2026-12-13T18:00:00Z", trust_owner=trust_owner,
                                                          kestrelctl=str(kestrelctl.path), password="Secr3t"))
        history_call = [c for c in kestrelctl.calls() if "history" in c["argv"]][-1]
        assert ("--trust-owner" in history_call["argv"]) is trust_owner
        if trust_owner:
            assert not failed and [e["result"] for e in result["stations"]] == ["changed", "unchanged"]
        else:
            assert failed and "--trust-owner" in result["msg"]
