# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# The kestrel.stations module_utils without Ansible running a module: the
# words a failure is reported in, the status it carries, the warnings passed
# on, the desired state written for kestrelctl apply, and a station's state
# before and after read back from apply's change lines.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import signal
import stat

import pytest

from ansible_collections.kestrel.stations.plugins.module_utils import kestrelctl as utils

PRIVATE = "/tmp/kestrel-abc123.json"


@pytest.mark.parametrize("err, rc, expected", [
    # Upgrade progress is no part of a failure.
    (" 10%  409 / 4096 bytes\n 20%  819 / 4096 bytes\nUpgrade [error]: Upgrade failed\n", 1,
     "Upgrade [error]: Upgrade failed"),
    ("100%  4096 / 4096 bytes\n", 1,
     "kestrelctl ended with status 1: an adapter did not open or an unexpected error"),
    ("[sitea] searching eth0\nOpen Session [warning]: Error Password\n", 5,
     "Open Session [warning]: Error Password"),
    # The module's own file is named neither as a path nor as a prefix.
    ("kestrelctl: %s: 02-00-00-00-00-01: channel: 99 is not a whole channel number from 1 to 14\n"
     % PRIVATE, 2, "kestrelctl: 02-00-00-00-00-01: channel: 99 is not a whole channel number from 1 to 14"),
    ("kestrelctl: cannot read %s\n" % PRIVATE, 2, "kestrelctl: cannot read the desired state"),
    ("Upgrade [error]: Bad CRC16\n", 7, "Upgrade [error]: Bad CRC16"),
    ("", 4, "kestrelctl ended with status 4: the station did not answer"),
    ("", 10, "kestrelctl ended with status 10: the station is busy with another program"),
    ("", 42, "kestrelctl ended with status 42: failed"),
])
def test_failure_message_holds_kestrelctls_words_only(err, rc, expected):
    message = utils.message_of(err, rc, hide=[PRIVATE])
    assert message == expected
    assert PRIVATE not in message and "%" not in message


@pytest.mark.parametrize("err, expected", [
    ("kestrelctl: warning: the password file /root/pw is readable by group or others; "
     "make it private with: chmod go-rwx /root/pw\n",
     ["kestrelctl: warning: the password file /root/pw is readable by group or others; "
      "make it private with: chmod go-rwx /root/pw"]),
    ("Open Session [warning]: Error Password\n 50%  1 / 2 bytes\n",
     ["Open Session [warning]: Error Password"]),
    (" 30%  1228 / 4096 bytes\nUpgrade [error]: Bad CRC16\n", []),
])
def test_warnings_of_a_successful_run(err, expected):
    assert utils.warnings_of(err) == expected


class FailedTask(Exception):
    pass


class FakeModule(object):
    def __init__(self, **params):
        self.params = dict(kestrelctl=None, adapters=None, serial=True)
        self.params.update(params)
        self.warnings = []

    def get_bin_path(self, name):
        return None

    def fail_json(self, **result):
        self.failed = result
        raise FailedTask()

    def warn(self, text):
        self.warnings.append(text)


def stand_in(tmp_path, script):
    path = tmp_path / "kestrelctl"
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.mark.parametrize("script, expected_rc", [
    ("echo 'Open Session [warning]: Error Password' >&2; exit 5\n", 5),
    ("echo 'Upgrade [error]: Bad CRC16' >&2; exit 7\n", 7),
    ("exit 10\n", 10),
])
def test_a_failed_run_carries_kestrelctls_status(tmp_path, script, expected_rc):
    module = FakeModule(kestrelctl=stand_in(tmp_path, script))
    ctl = utils.Kestrelctl(module)
    with pytest.raises(FailedTask):
        ctl.run_json(["show", "serial"], prefix="serial")
    assert module.failed["rc"] == expected_rc
    assert module.failed["msg"].startswith("serial: ")


@pytest.mark.parametrize("recorded_by, expected", [
    (dict(user="alice", play="Site stations"), "alice|Site stations"),
    (None, "|"),  # nothing claimed, whatever the controller's environment held
])
def test_kestrelctl_gets_the_person_and_play_its_record_names(tmp_path, monkeypatch, recorded_by, expected):
    monkeypatch.setenv("KESTREL_ANSIBLE_USER", "mallory")
    script = 'echo "$KESTREL_ANSIBLE_USER|$KESTREL_ANSIBLE_PLAY"\n'
    module = FakeModule(kestrelctl=stand_in(tmp_path, script), recorded_by=recorded_by)
    assert utils.Kestrelctl(module).run(["set"]).out.strip() == expected


@pytest.mark.parametrize("params", [
    dict(kestrelctl="/nonexistent/kestrelctl"),  # not there
    dict(),                                      # not on the PATH
])
def test_no_status_is_made_up_when_kestrelctl_never_ran(params):
    module = FakeModule(**params)
    with pytest.raises(FailedTask):
        utils.Kestrelctl(module)
    assert "rc" not in module.failed
    assert "kestrelctl" in module.failed["msg"]


@pytest.mark.parametrize("outcome, command_rc, expected", [
    ({"station": "02-00-00-00-00-01", "result": "failed", "exit_code": 5}, 9, 5),
    ({"station": "02-00-00-00-00-01", "result": "failed", "exit_code": 2}, 9, 2),
    ({"station": "02-00-00-00-00-01", "result": "failed"}, 9, 9),
    (None, 8, 8),
])
def test_one_stations_status_of_a_command_over_several(outcome, command_rc, expected):
    assert utils.outcome_rc(outcome, command_rc) == expected


def test_a_failure_ends_and_reaps_the_runs_still_going(tmp_path):
    module = FakeModule(kestrelctl=stand_in(tmp_path, 'case "$1" in show) sleep 30;; *) exit 4;; esac\n'))
    ctl = utils.Kestrelctl(module)
    slow = ctl.start(["show", "02-00-00-00-00-02"])
    with pytest.raises(FailedTask):
        ctl.run_json(["scan"])
    assert module.failed["rc"] == 4
    assert slow[1].returncode == -signal.SIGTERM  # ended and reaped, not left to run on
    assert ctl.running == []


@pytest.mark.parametrize("params, expected", [
    (dict(type="ap", essid="north", channel=11, access=None),
     {"type": "ap", "essid": "north", "channel": 11}),
    (dict(type=None, essid="", channel=None, access=None), {"essid": ""}),
    (dict(type=None, essid=None, channel=None, access=dict(mode=None, list=[])),
     {"access": {"list": []}}),
    (dict(type=None, essid=None, channel=None, access=dict(mode="include", list=None)),
     {"access": {"mode": "include"}}),
    (dict(type=None, essid=None, channel=None, access=dict(mode=None, list=None)), {}),
    (dict(type=None, essid=None, channel=None, access=None), {}),
])
def test_desired_state_holds_only_what_was_given(params, expected):
    assert utils.desired_state(params) == expected


def test_desired_state_file_is_private_and_is_what_apply_reads(tmp_path):
    path = utils.write_private_json({"02-00-00-00-00-01": {"channel": 6}})
    try:
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        with open(path) as written:
            assert utils.last_json(written.read()) == {"02-00-00-00-00-01": {"channel": 6}}
    finally:
        os.unlink(path)


BACKUP_ENTRY = {"type": "ap", "essid": "north", "channel": 11,
                "access": {"mode": "include", "list": ["00:11:22:33:44:02", "001122334403"]}}
# The entry as the station lists it.
AFTER = dict(BACKUP_ENTRY, access={"mode": "include", "list": ["001122334402", "001122334403"]})


@pytest.mark.parametrize("changes, before", [
    ([], AFTER),
    (["essid old name -> north"], dict(AFTER, essid="old name")),
    # An ESSID may hold the arrow itself: the new value is known, the old is what precedes it.
    (["essid a -> b -> north"], dict(AFTER, essid="a -> b")),
    (["type Infrastructure -> AP", "channel 3 -> 11"], dict(AFTER, type="infrastructure", channel=3)),
    (["access mode -> include", "access del 001122334401", "access add 001122334403"],
     dict(AFTER, access={"mode": "exclude", "list": ["001122334402", "001122334401"]})),
])
def test_the_state_before_is_the_backup_with_each_change_undone(changes, before):
    assert utils.states_of_changes(BACKUP_ENTRY, changes) == (before, AFTER)
    assert BACKUP_ENTRY["access"]["list"] == ["00:11:22:33:44:02", "001122334403"]  # left as it was
