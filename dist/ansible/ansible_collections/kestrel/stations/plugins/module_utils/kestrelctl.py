# -*- coding: utf-8 -*-
# Shared by the kestrel.stations modules: finding kestrelctl, running it with
# the password in its environment (never in its arguments), reading its JSON
# and turning its failures into task failures in its own words.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import subprocess
import tempfile

# Documented once in doc_fragments/kestrelctl.py.
_GLOBAL_OPTIONS = dict(
    kestrelctl=dict(type="path"),
    adapters=dict(type="list", elements="str"),
    serial=dict(type="bool", default=True),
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
    8: "no right to raw frames (run as root, or give kestrelctl cap_net_raw)",
    9: "at least one of the stations failed",
    10: "station busy: another program held it for longer than kestrelctl waits",
}

TYPE_WORDS = {0: "infrastructure", 1: "ad-hoc", 2: "ap"}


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


class Result(object):
    def __init__(self, argv, rc, out, err):
        self.argv = argv
        self.rc = rc
        self.out = out
        self.err = err

    def message(self):
        """kestrelctl's own words for what happened: its standard error
        without progress lines."""
        lines = [line.strip() for line in self.err.splitlines() if line.strip()]
        lines = [line for line in lines if not line.startswith("[")]
        if lines:
            return "; ".join(lines)
        meaning = EXIT_MEANINGS.get(self.rc, "failed")
        return "kestrelctl ended with status %d: %s" % (self.rc, meaning)

    def json(self):
        """The JSON document kestrelctl printed (the last one when progress
        lines come before it), or None."""
        text = self.out.strip()
        for start in [0] + [m.start() + 1 for m in re.finditer(r"\n[\[{]", text)][::-1]:
            try:
                return json.loads(text[start:])
            except ValueError:
                continue
        return None


class Kestrelctl(object):
    """kestrelctl on the site PC, with the module's global options."""

    def __init__(self, module):
        self.module = module
        path = module.params.get("kestrelctl")
        if path:
            if not (os.path.isfile(path) and os.access(path, os.X_OK)):
                module.fail_json(msg="kestrelctl: %s is not an executable file" % path, rc=None)
            self.path = path
        else:
            self.path = module.get_bin_path("kestrelctl")
            if not self.path:
                module.fail_json(
                    msg="kestrelctl was not found on the PATH of this PC: install the "
                    "kestrel package here (it brings /usr/bin/kestrelctl), or give its path "
                    "in the kestrelctl option",
                    rc=None,
                )
        self.adapters = module.params.get("adapters") or []
        self.serial = module.params.get("serial", True)

    def global_arguments(self, adapters=None, serial=None):
        adapters = self.adapters if adapters is None else adapters
        serial = self.serial if serial is None else serial
        argv = []
        for adapter in adapters:
            argv += ["--adapter", adapter]
        if not serial:
            argv.append("--no-serial")
        return argv

    def where(self, row):
        """Global arguments that reach the station of a scan or show row
        without searching the other links."""
        if row.get("link") == "Ethernet" and row.get("adapter"):
            return dict(adapters=[row["adapter"]], serial=False)
        return {}

    def _prepare(self, arguments, password=None, password_file=None, new_password=None,
                 adapters=None, serial=None):
        argv = [self.path] + list(arguments) + self.global_arguments(adapters, serial)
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
        return argv, env

    def start(self, arguments, **kwargs):
        """Starts kestrelctl; finish() collects it. Without a terminal of its
        own it never prompts for a password: it fails instead."""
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
            self.module.fail_json(msg="kestrelctl: cannot run %s: %s" % (self.path, error),
                                  rc=None)
        return argv, process

    @staticmethod
    def finish(started):
        argv, process = started
        out, err = process.communicate()
        return Result(argv, process.returncode, out.decode("utf-8", "replace"),
                      err.decode("utf-8", "replace"))

    def run(self, arguments, **kwargs):
        return self.finish(self.start(arguments, **kwargs))

    def fail(self, result, prefix=None, **extra):
        msg = result.message()
        if prefix:
            msg = "%s: %s" % (prefix, msg)
        self.module.fail_json(msg=msg, rc=result.rc, stdout=result.out, stderr=result.err,
                              **extra)

    def run_json(self, arguments, prefix=None, **kwargs):
        """Runs a command with --json; its document, or the task fails."""
        result = self.run(list(arguments) + ["--json"], **kwargs)
        if result.rc != 0:
            self.fail(result, prefix)
        document = result.json()
        if document is None:
            self.module.fail_json(msg="kestrelctl %s printed no JSON" % " ".join(arguments),
                                  rc=result.rc, stdout=result.out, stderr=result.err)
        return document

    def session_options(self):
        params = self.module.params
        return dict(password=params.get("password"), password_file=params.get("password_file"))


def write_private_json(document):
    """A temporary file readable by its owner only, holding document; the
    caller removes it."""
    descriptor, path = tempfile.mkstemp(prefix="kestrel-", suffix=".json")
    with os.fdopen(descriptor, "w") as out:
        json.dump(document, out, indent=2, sort_keys=True)
        out.write("\n")
    return path
