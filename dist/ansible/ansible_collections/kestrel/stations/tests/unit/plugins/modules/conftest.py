# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# The modules run in the test's process against a stand-in for kestrelctl:
# a small program that answers each command as the test says and records
# its arguments, the password in its environment and the mode of the file
# it was given, so that a test sees what kestrelctl would have been asked.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import stat
import sys

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common import warnings as ansible_warnings
from ansible.module_utils.common.text.converters import to_bytes

STAND_IN = r'''
import json, os, stat, sys, time
here = os.path.dirname(os.path.abspath(__file__))
argv = sys.argv[1:]
call = {"argv": argv, "start": time.time()}
for name in ("KESTREL_PASSWORD", "KESTREL_NEW_PASSWORD"):
    if name in os.environ:
        call[name] = os.environ[name]
# Global options in front of the command (--history DIR) are no part of its key.
words = list(argv)
while words[:1] == ["--history"]:
    words = words[2:]
if words[:1] == ["apply"] and os.path.exists(words[1]):
    call["file_mode"] = "%o" % stat.S_IMODE(os.stat(words[1]).st_mode)
    with open(words[1]) as given:
        call["file"] = json.load(given)
with open(os.path.join(here, "answers.json")) as answers:
    answers = json.load(answers)
key = " ".join(a for a in words[:2] if not a.startswith("/"))
answer = answers.get(key) or answers.get(words[0]) or {}
if isinstance(answer, list):
    # Asked again, the next answer; the last one stays.
    counted = os.path.join(here, "count " + key)
    asked = int(open(counted).read()) if os.path.exists(counted) else 0
    open(counted, "w").write(str(asked + 1))
    answer = answer[min(asked, len(answer) - 1)]
if "--check" in words and words[0] == "apply" and "apply --check" in answers:
    answer = answers["apply --check"]
if words[:1] == ["history"] and "--output" in words and "desired" in answer:
    with open(words[words.index("--output") + 1], "w") as out:
        json.dump(answer["desired"], out)
if answers.get("stations") and words[0] in ("apply", "show", "export") and not answer:
    answer = SITE(answers, words, os.path.join(here, "answers.json"))
time.sleep(answer.get("sleep", 0))
call["end"] = time.time()
with open(os.path.join(here, "calls"), "a") as log:
    log.write(json.dumps(call) + "\n")
sys.stdout.write(answer.get("out", ""))
sys.stderr.write(answer.get("err", "").replace("FILE", words[1] if len(words) > 1 else ""))
sys.exit(answer.get("rc", 0))
'''

# A site of stations behind the stand-in, answering apply, show and export as
# kestrelctl does, with its read back after a write: answers["stations"] =
# {address: {"config": {export entry}, "keeps": [fields it does not keep],
# "silent_after_restart": bool, "silent": bool}}.
SITE = r'''
TYPE_WORDS = {"ap": "AP", "infrastructure": "Infrastructure", "ad-hoc": "Ad-Hoc"}


def SITE(answers, words, path):
    stations = answers["stations"]
    if words[0] == "export":
        found = dict((a, s["config"]) for a, s in stations.items() if not s.get("silent"))
        return {"out": json.dumps(found, indent=2, sort_keys=True) + "\n",
                "rc": 0 if found else 4,
                "err": "" if found else "kestrelctl: no station answered: nothing exported\n"}
    if words[0] == "show":
        held = stations.get(words[1])
        if not held or held.get("silent"):
            return {"err": "kestrelctl: no station %s found\n" % words[1], "rc": 3}
        config = held["config"]
        return {"out": json.dumps(dict(station=words[1], link="Ethernet", adapter="eth9",
                                       type=TYPE_WORDS.get(config.get("type")), essid=config.get("essid"),
                                       channel=config.get("channel")))}
    with open(words[1]) as given:
        desired = json.load(given)
    rows, worst = [], 0
    for address, asked in desired.items():
        station = stations.get(address)
        if not station or station.get("silent"):
            rows.append(dict(station=address, result="failed", changes=[], error="not found", exit_code=3))
            worst = 9
            continue
        config = station["config"]
        changes = ["%s %s -> %s" % (f, TYPE_WORDS.get(config.get(f), config.get(f)) if f == "type" else
                                    config.get(f), TYPE_WORDS.get(v, v) if f == "type" else v)
                   for f, v in sorted(asked.items()) if f != "access" and config.get(f) != v]
        if not changes:
            rows.append(dict(station=address, result="unchanged", changes=[]))
            continue
        if "--check" in words:
            rows.append(dict(station=address, result="would change", changes=changes))
            continue
        kept = dict(config)
        for f, v in asked.items():
            if f not in station.get("keeps", []):
                kept[f] = v
        station["config"] = kept
        if station.get("silent_after_restart"):
            rows.append(dict(station=address, result="written, not verified", verified=False,
                             changes=changes, exit_code=12))
            worst = 12 if len(desired) == 1 else 9
            continue
        not_held = [dict(field=f, asked=str(v), holds=str(kept.get(f)))
                    for f, v in sorted(asked.items()) if kept.get(f) != v]
        row = dict(station=address, changes=changes, after=kept, verified=not not_held,
                   result="not held" if not_held else "changed")
        if not_held:
            row.update(not_held=not_held, exit_code=11)
            worst = 11 if len(desired) == 1 else 9
        rows.append(row)
    with open(path, "w") as out:
        json.dump(answers, out)
    return {"out": json.dumps(rows), "rc": worst}
'''


class Exited(Exception):
    def __init__(self, result, failed):
        super(Exited, self).__init__(result)
        self.result = result
        self.failed = failed


class Kestrelctl(object):
    """The stand-in: answers[command] = dict(out, err, rc), or a list of them
    for a command asked more than once; calls() what it was asked."""

    def __init__(self, folder):
        self.folder = folder
        self.path = folder / "kestrelctl"
        self.path.write_text("#!%s\n%s\n%s" % (sys.executable, SITE, STAND_IN))
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR)
        self.answer({})

    def answer(self, answers):
        (self.folder / "answers.json").write_text(json.dumps(answers))

    def site(self, stations, **answers):
        """A site of stations that apply, show and export answer from."""
        self.answer(dict(answers, stations=stations))

    def stations(self):
        """The stations' configurations as they hold them now."""
        answers = json.loads((self.folder / "answers.json").read_text())
        return dict((a, s["config"]) for a, s in answers["stations"].items())

    def calls(self):
        log = self.folder / "calls"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]


@pytest.fixture
def kestrelctl(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    return Kestrelctl(folder)


@pytest.fixture
def run_module(monkeypatch):
    """run_module(module, args, check_mode=False, diff=False): the module's
    result and whether it failed, with its warnings under "warnings"."""

    def finish(failed):
        def leave(self, **result):
            result["warnings"] = list(ansible_warnings.get_warning_messages())
            raise Exited(result, failed)
        return leave

    monkeypatch.setattr(basic.AnsibleModule, "exit_json", finish(False))
    monkeypatch.setattr(basic.AnsibleModule, "fail_json", finish(True))

    def run(module, args, check_mode=False, diff=False):
        del ansible_warnings._global_warnings[:]
        arguments = dict(args, _ansible_check_mode=check_mode, _ansible_diff=diff)
        monkeypatch.setattr(basic, "_ANSIBLE_ARGS",
                            to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": arguments})))
        with pytest.raises(Exited) as exited:
            module.main()
        return exited.value.failed, exited.value.result

    return run
