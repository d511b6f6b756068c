# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# station_info and station_firmware read and upgrade at most max_parallel
# stations of a site at once; the others wait their turn and the results
# keep the order asked, whatever the order the stations answer in.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible_collections.kestrel.stations.plugins.modules import station_firmware, station_info

STATIONS = ["02-00-00-64-00-0%d" % n for n in range(1, 7)]
ROWS = [{"station": a, "link": "Ethernet", "adapter": "eth9", "model": "NR-11", "firmware_version": "2.0.0"}
        for a in STATIONS]


def most_at_once(calls, command):
    """The most calls of the command that ran at the same time."""
    spans = [(c["start"], c["end"]) for c in calls if command in c["argv"]]
    return max(sum(1 for start, end in spans if start <= moment < end) for moment, dummy in spans)


def bounded_by(most, limit):
    """Never more than the limit at once, and more than one when allowed (a
    loaded machine may start them too late to reach the limit itself)."""
    return most <= limit and (limit == 1 or most >= 2)


def answers(command, sleeps):
    """Each station answers the command after its own delay, the first the slowest."""
    return dict(("%s %s" % (command, a), {"out": json.dumps({"station": a, "firmware_version": "2.1.3"}),
                                          "sleep": s}) for a, s in zip(STATIONS, sleeps))


@pytest.mark.parametrize("given, expected", [({}, 4), ({"max_parallel": 2}, 2), ({"max_parallel": 1}, 1)])
def test_station_info_reads_at_most_max_parallel_stations_at_once_in_the_scans_order(
        kestrelctl, run_module, given, expected):
    kestrelctl.answer(dict(answers("show", [0.6, 0.3, 0.3, 0.3, 0.3, 0.3]), scan={"out": json.dumps(ROWS)}))
    failed, result = run_module(station_info, dict(given, kestrelctl=str(kestrelctl.path), details=True))
    assert not failed
    assert [(r["station"], r["details"]["station"]) for r in result["stations"]] == list(zip(STATIONS, STATIONS))
    assert bounded_by(most_at_once(kestrelctl.calls(), "show"), expected)


def test_station_firmware_upgrades_one_station_of_a_site_at_a_time_unless_asked(tmp_path, kestrelctl, run_module):
    image = tmp_path / "image.bin"
    image.write_bytes(b"\x00" * 8)
    args = dict(kestrelctl=str(kestrelctl.path), image=str(image), model="NR-11", version="2.1.3", password="x")
    for given, expected in (({}, 1), ({"max_parallel": 3}, 3)):
        kestrelctl.answer(dict(answers("upgrade", [0.5, 0.2, 0.2, 0.2, 0.2, 0.2]), scan={"out": json.dumps(ROWS)}))
        (kestrelctl.folder / "calls").write_text("")
        failed, result = run_module(station_firmware, dict(args, **given))
        assert not failed
        assert [(e["station"], e["result"], e["after"]) for e in result["stations"]] == [
            (a, "upgraded", "2.1.3") for a in STATIONS]
        assert bounded_by(most_at_once(kestrelctl.calls(), "upgrade"), expected)


def test_max_parallel_below_one_is_refused_before_kestrelctl_runs(kestrelctl, run_module):
    failed, result = run_module(station_info, dict(kestrelctl=str(kestrelctl.path), details=True, max_parallel=0))
    assert failed and result["msg"] == "max_parallel must be 1 or more, not 0"
    assert kestrelctl.calls() == []
