# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# Shared by the kestrel.stations modules: finding kestrelctl, running it with
# the password in its environment (never in its arguments), reading its JSON
# and turning its failures into task failures in its own words.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import signal
import shutil
import subprocess
import tempfile
import threading

# Documented once in doc_fragments/kestrelctl.py.
_GLOBAL_OPTIONS = dict(
    kestrelctl=dict(type="path"),
    adapters=dict(type="list", elements="str"),
    serial=dict(type="bool", default=True),
    # Filled in on the controller by the collection's action plugins
    # (plugin_utils/recorded_by.py): who ran the play, and which.
    recorded_by=dict(type="dict", options=dict(user=dict(type="str"), play=dict(type="str"))),
)

_SESSION_OPTIONS = dict(
    password=dict(type="str", no_log=True),
    password_file=dict(type="path", no_log=False),
)

# What each exit status of kestrelctl means, for a failure it did not explain.
EXIT_MEANINGS = {
    1: "an adapter did not open or an unexpected error",
    2: "bad arguments or input refused before anything was sent",
    3: "no such station",
    4: "the station did not answer",
    5: "wrong password, or none given",
    6: "refused by the station",
    7: "bad firmware image",
    8: "no right to raw frames (run as root, or as a member of the group kestrel)",
    9: "at least one of the stations failed",
    10: "the station is busy with another program",
    11: "written, but the station does not hold every field asked after its restart",
    12: "written, not verified: the station did not answer the read back",
}

EXIT_NOT_HELD = 11
EXIT_NOT_VERIFIED = 12

TYPE_WORDS = {0: "infrastructure", 1: "ad-hoc", 2: "ap"}

# The upgrade's progress ("  30%  1228 / 4096 bytes") and the scan's
# bracketed progress are no part of what went wrong.
_PROGRESS = re.compile(r"^\s*(\d{1,3}%|\[)")
_WARNING = re.compile(r"(^|\s|\[)warning\]?:", re.IGNORECASE)


def argument_spec(session=False, **options):
    """A module's argument_spec: its own options, kestrelctl's global
    options, and with session the station password options."""
    declared = dict(options)
    if session:
        declared.update(_SESSION_OPTIONS)
    declared.update(_GLOBAL_OPTIONS)
    return declared


def station_address_text(text):
    """An address as the station lists it (12 upper-case hex digits), or the
    text unchanged when it is no address (kestrelctl then refuses it)."""
    digits = re.sub(r"[\s:.\-]", "", str(text))
    if re.fullmatch(r"[0-9A-Fa-f]{12}", digits):
        return digits.upper()
    return str(text)


def is_address(text):
    """Whether kestrelctl takes the text as a station address."""
    return re.fullmatch(r"[0-9A-Fa-f]{12}", re.sub(r"[\s:.\-]", "", str(text))) is not None


def type_word(row):
    """The station's network type as the type option names it."""
    index = row.get("type_index")
    if index in TYPE_WORDS:
        return TYPE_WORDS[index]
    return row.get("type")


def desired_state(params):
    """The settings of one station in kestrelctl's desired-state form, from
    the options of station_config; options not given are left out."""
    desired = {}
    for name in ("type", "essid", "channel"):
        if params.get(name) is not None:
            desired[name] = params[name]
    access = params.get("access")
    if access and (access.get("mode") is not None or access.get("list") is not None):
        desired["access"] = dict((k, v) for k, v in access.items() if v is not None)
    return desired


def normal_state(desired):
    """A station's entry of an apply file with its access list as the
    station lists it (12 upper-case hex digits, each once)."""
    state = dict(desired)
    access = desired.get("access")
    if isinstance(access, dict):
        access = dict(access)
        if isinstance(access.get("list"), list):
            listed = []
            for address in access["list"]:
                text = station_address_text(address)
                if text not in listed:
                    listed.append(text)
            access["list"] = listed
        state["access"] = access
    return state


def _comparable(name, value):
    """A field's value as both the desired state and a read back write it."""
    if name == "access" and isinstance(value, dict):
        listed = value.get("list")
        if isinstance(listed, list):
            listed = sorted(station_address_text(a) for a in listed)
        return dict(mode=value.get("mode"), list=listed)
    if name == "type" and isinstance(value, str):
        return value.lower()
    return value


def _shown_value(value):
    if isinstance(value, list):
        return ", ".join(str(v) for v in value) if value else "none"
    return str(value)


def fields_not_held(desired, held):
    """[{field, asked, holds}] of each field of desired that the station, as
    read back (held, export-entry form), does not hold; access as its mode
    and its list apart, as kestrelctl names them."""
    missed = []
    for name in ("type", "essid", "channel"):
        if name in desired and _comparable(name, desired[name]) != _comparable(name, held.get(name)):
            missed.append(dict(field=name, asked=_shown_value(desired[name]),
                               holds=_shown_value(held.get(name))))
    access = desired.get("access")
    if isinstance(access, dict):
        asked = _comparable("access", access)
        holds = _comparable("access", held.get("access") or {})
        for part in ("mode", "list"):
            if access.get(part) is not None and asked[part] != holds[part]:
                missed.append(dict(field="access.%s" % part, asked=_shown_value(access[part]),
                                   holds=_shown_value(holds[part])))
    return missed


def not_held_text(not_held):
    """kestrelctl's line for each field not held, joined."""
    lines = []
    for row in not_held or []:
        if isinstance(row, dict):
            lines.append("%s: asked %s, the station holds %s after its restart" % (
                row.get("field"), _shown_value(row.get("asked")), _shown_value(row.get("holds"))))
    return "; ".join(lines)


def fields_of(state, names):
    """The fields of a read back (export-entry form) that names lists."""
    state = state if isinstance(state, dict) else {}
    picked = {}
    for name in names:
        value = state.get(name)
        if name == "access" and isinstance(value, dict):
            value = dict(mode=value.get("mode"), list=list(value.get("list") or []))
        picked[name] = value
    return picked


def _old_value(rest, new):
    """The old value of a change line's rest ("old -> new")."""
    tail = " -> %s" % new
    if rest.endswith(tail):
        return rest[:-len(tail)]
    return rest.split(" -> ", 1)[0]


def states_of_changes(desired, changes):
    """(before, after) of one station from its entry of an apply file and
    the change lines kestrelctl apply stated for it ("essid a -> b",
    "access mode -> include", "access del X", "access add X"): after is the
    entry, before is the entry with each change undone. Only the fields the
    entry names are shown, since only they are compared."""
    after = normal_state(desired)
    before = dict(after)
    if isinstance(after.get("access"), dict):
        before["access"] = dict(after["access"])
        if isinstance(after["access"].get("list"), list):
            before["access"]["list"] = list(after["access"]["list"])
    for line in changes:
        field, dummy, rest = line.partition(" ")
        if field == "type" and "type" in after:
            # kestrelctl names types as the window does ("AP", "Ad-Hoc").
            before["type"] = rest.split(" -> ", 1)[0].lower()
        elif field == "essid" and "essid" in after:
            before["essid"] = _old_value(rest, after["essid"])
        elif field == "channel" and "channel" in after:
            old = _old_value(rest, after["channel"])
            before["channel"] = int(old) if old.isdigit() else old
        elif field == "access" and isinstance(before.get("access"), dict):
            verb, dummy, argument = rest.partition(" ")
            access = before["access"]
            if verb == "mode":
                access["mode"] = "exclude" if after["access"].get("mode") == "include" else "include"
            elif verb == "add" and argument in access.get("list", []):
                access["list"].remove(argument)
            elif verb == "del":
                access.setdefault("list", []).append(argument)
    return before, after


def hide_paths(text, paths):
    """The text without the module's own file names, which mean nothing to
    the user ("/tmp/kestrel-x.json: 02-..: channel: ..." -> "02-..: channel: ...")."""
    for path in paths:
        if path:
            text = text.replace(path + ": ", "").replace(path, "the desired state")
    return text


def message_of(err, rc, hide=()):
    """kestrelctl's own words for what happened: its standard error without
    progress lines or the module's file names; its exit status's meaning
    when it said nothing."""
    lines = [line.strip() for line in err.splitlines() if line.strip()]
    lines = [hide_paths(line, hide) for line in lines if not _PROGRESS.match(line)]
    if lines:
        return "; ".join(lines)
    meaning = EXIT_MEANINGS.get(rc, "failed")
    return "kestrelctl ended with status %d: %s" % (rc, meaning)


def warnings_of(err, hide=()):
    """The warnings kestrelctl gave on standard error."""
    return [hide_paths(line.strip(), hide) for line in err.splitlines()
            if _WARNING.search(line) and not _PROGRESS.match(line)]


def outcome_rc(outcome, rc):
    """kestrelctl's status for one station of a command over several (apply,
    upgrade --all): the row's own exit_code, else the command's status."""
    if isinstance(outcome, dict) and isinstance(outcome.get("exit_code"), int):
        return outcome["exit_code"]
    return rc


def last_json(text):
    """The JSON document printed (the last one when something came before
    it), or None."""
    text = text.strip()
    for start in [0] + [m.start() + 1 for m in re.finditer(r"\n[\[{]", text)][::-1]:
        try:
            return json.loads(text[start:])
        except ValueError:
            continue
    return None


class Result(object):
    def __init__(self, argv, rc, out, err, hide=()):
        self.argv = argv
        self.rc = rc
        self.out = out
        self.err = err
        self.hide = tuple(hide)

    def message(self):
        return message_of(self.err, self.rc, self.hide)

    def warnings(self):
        return warnings_of(self.err, self.hide)

    def json(self):
        return last_json(self.out)


class Kestrelctl(object):
    """kestrelctl on the site PC, with the module's global options."""

    def __init__(self, module):
        self.module = module
        self.running = []
        self.hide = []
        path = module.params.get("kestrelctl")
        if path:
            if not (os.path.isfile(path) and os.access(path, os.X_OK)):
                self.fail_unran("kestrelctl: %s is not an executable file" % path)
            self.path = path
        else:
            self.path = module.get_bin_path("kestrelctl")
            if not self.path:
                self.fail_unran(
                    "kestrelctl was not found on the PATH of this PC: install the "
                    "kestrel package here (it brings /usr/bin/kestrelctl), or give its path "
                    "in the kestrelctl option")
        self.adapters = module.params.get("adapters") or []
        self.serial = module.params.get("serial", True)
        self.recorded_by = module.params.get("recorded_by") or {}

    def global_arguments(self, adapters=None, serial=None):
        adapters = self.adapters if adapters is None else adapters
        serial = self.serial if serial is None else serial
        argv = []
        for adapter in adapters:
            argv += ["--adapter", adapter]
        if not serial:
            argv.append("--no-serial")
        return argv

    @staticmethod
    def where(row):
        """Global arguments that reach the station of a scan or show row
        without searching the other links."""
        if row.get("link") == "Ethernet" and row.get("adapter"):
            return dict(adapters=[row["adapter"]], serial=False)
        return {}

    def _prepare(self, arguments, password=None, password_file=None, new_password=None,
                 adapters=None, serial=None, offline=False, history=None):
        argv = [self.path]
        if history:
            # The configuration history the command records in (or reads).
            argv += ["--history", history]
        argv += list(arguments)
        if not offline:
            argv += self.global_arguments(adapters, serial)
        if password_file:
            argv += ["--password-file", password_file]
        env = dict(os.environ)
        for name in ("KESTREL_PASSWORD", "KESTREL_NEW_PASSWORD"):
            env.pop(name, None)
        if password is not None and not password_file:
            env["KESTREL_PASSWORD"] = password
        if new_password is not None:
            env["KESTREL_NEW_PASSWORD"] = new_password
        env["LC_ALL"] = "C.UTF-8"
        # What the history's record of a write names: the controller's user
        # and the play. kestrelctl passes them on as the writer's claim,
        # which the site's recorder believes from root alone.
        for name, key in (("KESTREL_ANSIBLE_USER", "user"), ("KESTREL_ANSIBLE_PLAY", "play")):
            env.pop(name, None)
            value = self.recorded_by.get(key)
            if value:
                env[name] = str(value)
        return argv, env

    def start(self, arguments, **kwargs):
        """Starts kestrelctl in a process group of its own; finish() collects
        it. Without a terminal of its own it never prompts for a password:
        it fails instead."""
        argv, env = self._prepare(arguments, **kwargs)
        try:
            process = subprocess.Popen(
                argv,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                start_new_session=True,
            )
        except OSError as error:
            self.fail_unran("kestrelctl: cannot run %s: %s" % (self.path, error))
        self.running.append(process)
        return argv, process

    def finish(self, started):
        argv, process = started
        out, err = process.communicate()
        if process in self.running:
            self.running.remove(process)
        return Result(argv, process.returncode, out.decode("utf-8", "replace"),
                      err.decode("utf-8", "replace"), self.hide)

    def run(self, arguments, **kwargs):
        return self.finish(self.start(arguments, **kwargs))

    def run_bounded(self, jobs, limit, stop=None):
        """Runs each job (arguments, keyword arguments of run) with at most
        limit kestrelctl at once, the others waiting their turn; the results
        in the jobs' order. Once stop(results so far) is true, no further job
        is started: its result stays None."""
        results = [None] * len(jobs)
        pending = list(range(len(jobs)))
        lock = threading.Lock()
        raised = []

        def work():
            while True:
                with lock:
                    if not pending or raised or (stop is not None and stop(results)):
                        return
                    index = pending.pop(0)
                arguments, kwargs = jobs[index]
                try:
                    result = self.run(arguments, **kwargs)
                    with lock:
                        results[index] = result
                except BaseException as error:  # pylint: disable=broad-except
                    # A task failure raised in a thread ends the task from here.
                    with lock:
                        raised.append(error)
                    return

        workers = [threading.Thread(target=work) for dummy in range(max(1, min(limit, len(jobs))))]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        if raised:
            raise raised[0]
        return results

    def end_running(self):
        """Ends every kestrelctl still running (each with its workers, in its
        own process group) and reaps it: a failed task leaves none behind."""
        for process in self.running:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except OSError:
                pass
        for process in self.running:
            try:
                process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except OSError:
                    pass
                process.communicate()
        self.running = []

    def fail_unran(self, msg, **extra):
        """A failure found before kestrelctl ran: there is no rc to give."""
        self.end_running()
        self.module.fail_json(msg=msg, **extra)

    def fail(self, result, prefix=None, rc=None, msg_override=None, **extra):
        self.end_running()
        msg = result.message()
        if prefix:
            msg = "%s: %s" % (prefix, msg)
        if msg_override:
            msg = msg_override
        self.module.fail_json(msg=msg, rc=result.rc if rc is None else rc, stdout=result.out,
                              stderr=hide_paths(result.err, self.hide), **extra)

    def pass_on_warnings(self, result):
        for warning in result.warnings():
            self.module.warn(warning)

    def run_json(self, arguments, prefix=None, **kwargs):
        """Runs a command with --json; its document, or the task fails."""
        result = self.run(list(arguments) + ["--json"], **kwargs)
        if result.rc != 0:
            self.fail(result, prefix)
        document = result.json()
        if document is None:
            self.end_running()
            self.module.fail_json(msg="kestrelctl %s printed no JSON" % " ".join(arguments),
                                  rc=result.rc, stdout=result.out, stderr=result.err)
        self.pass_on_warnings(result)
        return document

    def check(self, arguments, prefix=None, **kwargs):
        """kestrelctl check: what the real command would refuse before it
        sends, refused here the same way, with no station searched."""
        result = self.run(["check"] + list(arguments), offline=True, **kwargs)
        if result.rc != 0:
            self.fail(result, prefix)

    def session_options(self):
        params = self.module.params
        return dict(password=params.get("password"), password_file=params.get("password_file"))


def private_folder():
    """A new folder only its owner may enter, for files kestrelctl writes for
    the module; remove_private_folder removes it."""
    return tempfile.mkdtemp(prefix="kestrel-")


def remove_private_folder(path):
    shutil.rmtree(path, ignore_errors=True)


def write_private_json(document):
    """A temporary file readable by its owner only, holding document; the
    caller removes it."""
    descriptor, path = tempfile.mkstemp(prefix="kestrel-", suffix=".json")
    with os.fdopen(descriptor, "w") as out:
        json.dump(document, out, indent=2, sort_keys=True)
        out.write("\n")
    return path
