# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# A change is done only when the station holds it: station_config,
# station_restore and station_password against a site of the stand-in where
# one station does not keep its channel, one does not answer after its
# restart, and one is sound.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible_collections.kestrel.stations.plugins.modules import (
    station_config,
    station_password,
    station_restore,
)

SOUND, WORN, SILENT = "02-00-00-63-00-01", "02-00-00-63-00-02", "02-00-00-63-00-03"


def site():
    station = dict(config={"type": "ap", "essid": "lab", "channel": 6})
    return {SOUND: dict(station), WORN: dict(station, keeps=["channel"]),
            SILENT: dict(station, silent_after_restart=True)}


@pytest.mark.parametrize("station, failed, rc, msg, after", [
    (SOUND, False, None, None, {"essid": "north", "channel": 11}),
    (WORN, True, 11, "%s: channel: asked 11, the station holds 6 after its restart" % WORN,
     {"essid": "north", "channel": 6}),
    (SILENT, True, 12, "%s: written, not verified: the station did not answer the read back" % SILENT, None),
])
def test_station_config_returns_after_as_read_back_and_fails_when_not_held(
        kestrelctl, run_module, station, failed, rc, msg, after):
    kestrelctl.site(site())
    went_wrong, result = run_module(station_config, dict(
        kestrelctl=str(kestrelctl.path), station=station, essid="north", channel=11, password="x"))
    assert (went_wrong, result.get("rc"), result.get("msg"), result.get("after")) == (failed, rc, msg, after)
    # Something was written each time: never unchanged, never ok unless held.
    assert result["changed"] is True
    assert result["before"] == {"essid": "lab", "channel": 6}
    if station == WORN:
        assert result["not_held"] == [{"field": "channel", "asked": "11", "holds": "6"}]


@pytest.mark.parametrize("read_back, rc, msg, after", [
    ({"channel": 6}, 11, "channel: asked 11, the station holds 6 after its restart", {"channel": 6}),
    (None, 12, "written, not verified: the station did not answer the read back", None),
])
def test_station_config_reads_the_station_back_when_kestrelctl_did_not(kestrelctl, run_module,
                                                                       read_back, rc, msg, after):
    shown = {"station": WORN, "link": "Ethernet", "adapter": "eth9", "type": "AP", "essid": "lab", "channel": 6}
    again = {"out": json.dumps(dict(shown, **read_back))} if read_back else {"err": "no answer\n", "rc": 4}
    kestrelctl.answer({"show": [{"out": json.dumps(shown)}, again],
                       "apply": {"out": json.dumps([{"station": WORN, "result": "changed",
                                                     "changes": ["channel 6 -> 11"]}])}})
    failed, result = run_module(station_config, dict(kestrelctl=str(kestrelctl.path), station=WORN,
                                                     channel=11, password="x"))
    assert (failed, result["rc"], result["msg"], result.get("after"), result["changed"]) == (
        True, rc, "%s: %s" % (WORN, msg), after, True)
    assert [c["argv"][0] for c in kestrelctl.calls()] == ["check", "show", "apply", "show"]


def test_station_restore_names_each_station_not_held_and_restores_the_others(tmp_path, kestrelctl, run_module):
    kestrelctl.site(site())
    src = tmp_path / "backup.json"
    src.write_text(json.dumps(dict((a, {"type": "ap", "essid": "lab", "channel": 11}) for a in site())))
    failed, result = run_module(station_restore, dict(kestrelctl=str(kestrelctl.path), src=str(src),
                                                      password="x"))
    assert failed and result["changed"] is True and result["rc"] == 11
    entries = dict((e["station"], e) for e in result["stations"])
    assert (entries[SOUND]["result"], entries[SOUND]["after"]) == (
        "changed", {"type": "ap", "essid": "lab", "channel": 11})
    assert (entries[WORN]["result"], entries[WORN]["rc"], entries[WORN]["after"]["channel"]) == ("not held", 11, 6)
    assert (entries[SILENT]["result"], entries[SILENT]["rc"]) == ("written, not verified", 12)
    assert result["msg"] == (
        "restore failed on %s: channel: asked 11, the station holds 6 after its restart; "
        "%s: written, not verified: the station did not answer the read back" % (WORN, SILENT))
    assert kestrelctl.stations()[SOUND]["channel"] == 11


def test_station_restore_brings_back_the_state_of_a_time_from_the_history(tmp_path, kestrelctl, run_module):
    kestrelctl.site(site(), history={"desired": {SOUND: {"channel": 3}}})
    history = str(tmp_path / "history")
    failed, result = run_module(station_restore, dict(kestrelctl=str(kestrelctl.path), history=history,
                                                      at="2026-12-13T18:00:00Z", password="x"))
    assert not failed and result["changed"] is True
    assert [(e["station"], e["result"], e["after"]) for e in result["stations"]] == [
        (SOUND, "changed", {"channel": 3})]
    asked, applied = kestrelctl.calls()[0], kestrelctl.calls()[-1]
    assert asked["argv"][:7] == ["--history", history, "history", "--at", "2026-12-13T18:00:00Z",
                                 "--desired", "--output"]
    # The state of that time applied, and recorded in the same history.
    assert applied["argv"][:3] == ["--history", history, "apply"] and applied["file"] == {SOUND: {"channel": 3}}
    assert kestrelctl.stations()[SOUND]["channel"] == 3


def test_station_restore_of_a_time_the_history_cannot_give_fails_in_its_words(tmp_path, kestrelctl, run_module):
    kestrelctl.answer({"history": {"err": "kestrelctl: no recorded state before 2020-01-01T00:00:00Z\n", "rc": 2}})
    failed, result = run_module(station_restore, dict(kestrelctl=str(kestrelctl.path), history=str(tmp_path),
                                                      at="2020-01-01T00:00:00Z"))
    assert failed and result["rc"] == 2
    assert result["msg"] == ("the history at 2020-01-01T00:00:00Z: kestrelctl: no recorded state before "
                             "2020-01-01T00:00:00Z")
    assert [c["argv"][2] for c in kestrelctl.calls()] == ["history"]


@pytest.mark.parametrize("rc, err, msg", [
    (11, "", "the new password was written but does not open a session after the station's restart: "
             "the station keeps its old password"),
    (12, "", "written, not verified: the station did not answer a session with the new password"),
    (12, "kestrelctl: written, not verified: no answer to the session\n",
     "kestrelctl: written, not verified: no answer to the session"),
])
def test_station_password_not_verified_by_a_session_fails_as_written(kestrelctl, run_module, rc, err, msg):
    kestrelctl.answer({"session": {"err": "Open Session [warning]: Error Password\n", "rc": 5},
                       "passwd": {"err": err, "rc": rc}})
    failed, result = run_module(station_password, dict(kestrelctl=str(kestrelctl.path), station=SOUND,
                                                       password="Old1", new_password="New2"))
    assert (failed, result["rc"], result["changed"], result["msg"]) == (True, rc, True, "%s: %s" % (SOUND, msg))
