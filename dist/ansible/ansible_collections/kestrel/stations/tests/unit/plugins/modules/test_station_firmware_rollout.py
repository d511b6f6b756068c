# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# station_firmware calls no station done that does not run the version asked,
# stops a site's roll once max_failures upgrades failed, naming the stations
# it did not start, and reports a named station that is silent at the scan as
# failed, never skipped.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible_collections.kestrel.stations.plugins.modules import station_firmware

SITE = ["02-00-00-65-00-0%d" % n for n in range(1, 5)]
ROWS = [{"station": a, "link": "Ethernet", "adapter": "eth9", "model": "NR-11", "firmware_version": "2.0.0"}
        for a in SITE]
NOT_HELD = "firmware_version: asked 2.1.3, the station holds 2.0.0 after its restart"


def upgraded(station):
    return {"out": json.dumps({"station": station, "result": "upgraded", "verified": True,
                               "firmware_version": "2.1.3"})}


def kept_old(station):
    return {"out": json.dumps({"station": station, "result": "not held", "verified": False,
                               "firmware_version": "2.0.0"}),
            "err": "Upgrade: Firmware Upgrade Finish\nkestrelctl: %s\n" % NOT_HELD, "rc": 11}


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "image.bin"
    path.write_bytes(b"\x00" * 8)
    return str(path)


def upgrade_calls(kestrelctl):
    return [c["argv"] for c in kestrelctl.calls() if c["argv"][0] == "upgrade"]


def test_a_station_still_on_its_old_version_after_the_transfer_fails_the_task(kestrelctl, run_module, image):
    kestrelctl.answer({"show": {"out": json.dumps(ROWS[0])}, "upgrade %s" % SITE[0]: kept_old(SITE[0])})
    failed, result = run_module(station_firmware, dict(kestrelctl=str(kestrelctl.path), station=SITE[0],
                                                       image=image, version="2.1.3", password="x"))
    assert (failed, result["rc"], result["changed"]) == (True, 11, True)
    assert result["msg"] == "upgrade failed on %s: Upgrade: Firmware Upgrade Finish; kestrelctl: %s" % (
        SITE[0], NOT_HELD)
    entry = result["stations"][0]
    assert (entry["result"], entry["verified"], entry["after"], entry["rc"]) == ("not held", False, "2.0.0", 11)
    # kestrelctl itself holds the upgrade to the version, and check refuses a bad one first.
    argv = upgrade_calls(kestrelctl)[0]
    assert argv[argv.index("--expect") + 1] == "2.1.3"
    assert kestrelctl.calls()[0]["argv"][:5] == ["check", "--image", image, "--expect", "2.1.3"]


def test_a_site_stops_starting_upgrades_once_max_failures_failed_and_names_those_left(kestrelctl, run_module, image):
    answers = dict(("upgrade %s" % a, upgraded(a)) for a in SITE)
    answers["upgrade %s" % SITE[1]] = kept_old(SITE[1])
    kestrelctl.answer(dict(answers, scan={"out": json.dumps(ROWS)}))
    failed, result = run_module(station_firmware, dict(kestrelctl=str(kestrelctl.path), model="NR-11", image=image,
                                                       version="2.1.3", max_failures=1, password="x"))
    assert failed and result["rc"] == 11
    assert [(e["station"], e["result"]) for e in result["stations"]] == [
        (SITE[0], "upgraded"), (SITE[1], "not held"), (SITE[2], "not started"), (SITE[3], "not started")]
    assert [argv[1] for argv in upgrade_calls(kestrelctl)] == SITE[:2]
    assert result["msg"].endswith("not started after 1 failed (max_failures 1): %s, %s" % (SITE[2], SITE[3]))


def test_without_a_failure_limit_every_station_is_upgraded_whatever_fails(kestrelctl, run_module, image):
    answers = dict(("upgrade %s" % a, upgraded(a)) for a in SITE)
    answers["upgrade %s" % SITE[0]] = kept_old(SITE[0])
    kestrelctl.answer(dict(answers, scan={"out": json.dumps(ROWS)}))
    failed, result = run_module(station_firmware, dict(kestrelctl=str(kestrelctl.path), model="NR-11", image=image,
                                                       version="2.1.3", max_failures=0, password="x"))
    assert failed and [e["result"] for e in result["stations"]] == ["not held"] + ["upgraded"] * 3
    assert len(upgrade_calls(kestrelctl)) == 4


@pytest.mark.parametrize("check_mode, upgrades", [(False, 2), (True, 0)])
def test_a_named_station_silent_at_the_scan_is_reported_failed_never_skipped(kestrelctl, run_module, image,
                                                                             check_mode, upgrades):
    answers = dict(("upgrade %s" % a, upgraded(a)) for a in SITE)
    kestrelctl.answer(dict(answers, scan={"out": json.dumps(ROWS[:2])}))
    failed, result = run_module(station_firmware, dict(
        kestrelctl=str(kestrelctl.path), stations=[SITE[0], "020000650003", SITE[1]], image=image,
        version="2.1", password="x"), check_mode=check_mode)
    assert failed and result["rc"] == 4
    assert "02-00-00-65-00-03: did not answer" in result["msg"]
    assert [(e["station"], e["result"]) for e in result["stations"]] == [
        (SITE[0], "would upgrade" if check_mode else "upgraded"), ("02-00-00-65-00-03", "did not answer"),
        (SITE[1], "would upgrade" if check_mode else "upgraded")]
    assert len(upgrade_calls(kestrelctl)) == upgrades


def test_a_version_given_short_is_current_on_a_station_reporting_it_whole(kestrelctl, run_module, image):
    rows = [dict(r, firmware_version="2.1.0") for r in ROWS]
    kestrelctl.answer({"scan": {"out": json.dumps(rows)}})
    failed, result = run_module(station_firmware, dict(kestrelctl=str(kestrelctl.path), model="NR-11",
                                                       image=image, version="2.1", password="x"))
    assert not failed and not result["changed"]
    assert [e["result"] for e in result["stations"]] == ["current"] * 4
    assert upgrade_calls(kestrelctl) == []
