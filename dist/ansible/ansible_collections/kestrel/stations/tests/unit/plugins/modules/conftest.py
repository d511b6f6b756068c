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
import json, os, stat, sys
here = os.path.dirname(os.path.abspath(__file__))
argv = sys.argv[1:]
call = {"argv": argv}
for name in ("KESTREL_PASSWORD", "KESTREL_NEW_PASSWORD"):
    if name in os.environ:
        call[name] = os.environ[name]
if argv[:1] == ["apply"] and os.path.exists(argv[1]):
    call["file_mode"] = "%o" % stat.S_IMODE(os.stat(argv[1]).st_mode)
    with open(argv[1]) as given:
        call["file"] = json.load(given)
with open(os.path.join(here, "calls"), "a") as log:
    log.write(json.dumps(call) + "\n")
with open(os.path.join(here, "answers.json")) as answers:
    answers = json.load(answers)
key = " ".join(a for a in argv[:2] if not a.startswith("/"))
answer = answers.get(key) or answers.get(argv[0]) or {}
if "--check" in argv and argv[0] == "apply" and "apply --check" in answers:
    answer = answers["apply --check"]
sys.stdout.write(answer.get("out", ""))
sys.stderr.write(answer.get("err", "").replace("FILE", argv[1] if len(argv) > 1 else ""))
sys.exit(answer.get("rc", 0))
'''


class Exited(Exception):
    def __init__(self, result, failed):
        super(Exited, self).__init__(result)
        self.result = result
        self.failed = failed


class Kestrelctl(object):
    """The stand-in: answers[command] = dict(out, err, rc); calls() what it was asked."""

    def __init__(self, folder):
        self.folder = folder
        self.path = folder / "kestrelctl"
        self.path.write_text("#!%s\n%s" % (sys.executable, STAND_IN))
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR)
        self.answer({})

    def answer(self, answers):
        (self.folder / "answers.json").write_text(json.dumps(answers))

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
