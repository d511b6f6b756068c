#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station_backup
short_description: Save the desired state of every Kestrel station this PC finds
description:
  - Writes to I(dest) what C(kestrelctl export) prints, the file that
    M(kestrel.stations.station_restore) and
    C(kestrelctl apply) take, keyed by station address - network type,
    ESSID, channel, access mode and access list of every station found, which
    is every station that answers on the site PC's adapters, with no row
    limit (the window's table lists 30 at most).
    It never holds a password.
  - The content depends only on the stations (stable order, no time stamp),
    so the backup of an unchanged fleet is not changed, and applying it back
    to the same stations changes nothing.
  - The last good backup is never lost without a word. When no station
    answers (a power cut at the site, a switch down) the task fails and
    leaves I(dest) as it was. When a station of the last backup is missing
    from the export (it did not answer, or its read left a query
    unanswered), the task fails naming the stations and leaves I(dest) as
    it was; with I(missing=keep) it warns instead, naming them, and keeps
    each one's entry of the last backup.
  - A station that cannot be read and is not in the last backup fails the
    task too (with I(missing=keep) it warns and is left out).
  - The last backup is read without following a symbolic link, and only
    from a plain file of root's or of the user the task runs as; anything
    else at I(dest) fails the task and is left alone.
  - The backup and its copies are written as new files of the user the task
    runs as, mode C(0600) (unless I(mode) says otherwise), each renamed over
    its name inside its folder, which is opened once; nothing is written
    through a link planted at the name, nor copied from what it led to.
  - Every folder on the way to I(dest) and to the copies must be root's or
    the task user's, and writable by no other user (unless sticky, as
    C(/tmp)); a symbolic link on the way is followed only when root or the
    task user made it. Anything else fails the task before kestrelctl runs,
    naming the folder.
  - With I(backup_options), each new content is also written to a dated
    copy, so a history of backups is kept.
  - With I(history), kestrelctl also records every station it read in that
    configuration history (a git repository; see C(kestrelctl history)).
  - A value that apply cannot send back (an ESSID with a double quote, a
    repeater's type, an access entry that is no address) is left out of its
    station's entry; the task warns which field of which station it left out.
version_added: "2.1.0"
options:
  dest:
    description: The file on the site PC.
    type: path
    required: true
  missing:
    description:
      - What to do when a station of the last backup is missing from the export.
      - C(fail) fails the task, naming the stations, and leaves I(dest) as it was.
      - C(keep) warns, naming the stations, and keeps each one's entry of the last backup.
    type: str
    choices: [fail, keep]
    default: fail
    version_added: "2.2.0"
  backup_options:
    description:
      - Keep a copy of each new backup beside the last one, so that a history of backups is kept.
      - A copy is written when the content changed (and when I(filename) does not hold it yet).
    type: dict
    version_added: "2.2.0"
    suboptions:
      filename:
        description:
          - The copy's file name; when not given, the name of I(dest) with the date and time,
            C(<dest name>_<YYYY-MM-DD>@<HH:MM:SS>.json), so that every copy is kept.
        type: str
      dir_path:
        description: The folder of the copies on the site PC; the folder of I(dest) when not given.
        type: path
  history:
    description:
      - A configuration history repository on the site PC (C(kestrelctl --history)); every
        station read is recorded there, a commit only when something changed.
    type: path
    version_added: "2.2.0"
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.actiongroups
  - kestrel.stations.kestrelctl
  - files
attributes:
  check_mode:
    support: full
    details: "Reports whether the file would change; nothing is written."
  diff_mode:
    support: full
    details: "The file before and after."
author:
  - Kestrel developers (@kestrel)
"""

EXAMPLES = r"""
- name: Back up the site's stations
  kestrel.stations.station_backup:
    dest: /var/backups/kestrel-stations.json
    mode: "0600"

- name: Keep every backup, and the last good entry of a station that is off today
  kestrel.stations.station_backup:
    dest: /var/backups/kestrel/stations.json
    missing: keep
    backup_options:
      dir_path: /var/backups/kestrel/history
    history: /var/lib/kestrel/history

# A task's environment shows with -vvv and in the process list: the
# password reaches kestrelctl in a file of the owner's instead.
- name: The station password in a private file
  ansible.builtin.copy:
    content: "{{ station_password }}\n"
    dest: /root/.kestrel-password
    mode: "0600"
  no_log: true

- name: Restore them
  kestrel.stations.station_restore:
    src: /var/backups/kestrel-stations.json
    password_file: /root/.kestrel-password

- name: Remove the password file
  ansible.builtin.file:
    path: /root/.kestrel-password
    state: absent
"""

RETURN = r"""
count:
  description: The number of stations written.
  returned: success
  type: int
  sample: 4
  version_added: "2.2.0"
stations:
  description:
    - The number of stations written, as I(count).
    - Deprecated, and removed in release 2.3.0 - every other module's I(stations) is a list;
      use I(count).
  returned: success
  type: int
  sample: 4
dest:
  description: The file written.
  returned: success
  type: str
missing:
  description: The stations of the last backup missing from the export.
  returned: when kestrelctl ran
  type: list
  elements: str
  sample: ["02-00-00-00-00-03"]
  version_added: "2.2.0"
kept:
  description: The stations whose entry of the last backup was kept (with I(missing=keep)).
  returned: success
  type: list
  elements: str
  version_added: "2.2.0"
unread:
  description: The stations kestrelctl found but could not read, as it named them.
  returned: failure
  type: list
  elements: str
  version_added: "2.2.0"
backup_path:
  description: The dated copy written (or that would be written in check mode).
  returned: with I(backup_options), when a copy was written
  type: str
  sample: /var/backups/kestrel/stations_2026-12-14@04:10:00.json
  version_added: "2.2.0"
rc:
  description:
    - kestrelctl's exit status (see the notes); left out when the task failed before kestrelctl ran.
    - 4 when no station answered, 9 when a station found could not be read.
  returned: failure
  type: int
  sample: 4
"""

import errno
import json
import os
import stat
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    Kestrelctl,
    argument_spec,
    station_address_text,
)
from ansible_collections.kestrel.stations.plugins.module_utils.private_file import (
    UnsafeFolder,
    open_folder,
    read_in,
    write_in,
)

NO_ANSWER = 4
SOME_FAILED = 9


class Folder(object):
    """A folder the task writes in, opened once (see open_folder), and the
    name of a file in it."""

    def __init__(self, module, path):
        self.path, self.name = os.path.split(os.path.abspath(path))
        try:
            self.fd = open_folder(self.path)
        except UnsafeFolder as error:
            module.fail_json(msg="%s: the backup is written only into a folder that no other user can "
                                 "change (root's or this user's, writable by no one else unless sticky)" % error)
        except OSError as error:
            if error.errno == errno.ENOENT:
                module.fail_json(msg="%s: no such directory" % self.path)
            module.fail_json(msg="%s: cannot open the folder (%s)" % (self.path, error.strerror))


class PreviousBackup(object):
    """The last good backup at dest: its text and its stations. Opened
    without following a link and only when it is a plain file of root's or
    of the user the task runs as, so that no other user can slip another
    file in its place."""

    def __init__(self, module, folder, path):
        self.text, self.stations = None, {}
        try:
            found = read_in(folder.fd, folder.name)
        except OSError as error:
            if error.errno == errno.ELOOP:
                module.fail_json(msg="%s is a symbolic link: the backup is written only to a plain file" % path)
            module.fail_json(msg="%s: cannot read the last backup (%s)" % (path, error.strerror))
        if found is None:
            return
        content, status = found
        if not stat.S_ISREG(status.st_mode):
            module.fail_json(msg="%s is no plain file: the backup is written only to a plain file" % path)
        if status.st_uid not in (0, os.geteuid()):
            module.fail_json(msg="%s belongs to another user (uid %d): the last backup is read only "
                                 "from a file of root's or of this user's" % (path, status.st_uid))
        self.text = content.decode("utf-8", "replace")
        if not self.text.strip():
            return
        try:
            document = json.loads(self.text)
        except ValueError:
            document = None
        if not isinstance(document, dict):
            module.fail_json(msg="%s holds no backup of stations: move it away, or choose another dest" % path)
        self.stations = document


def keyed(stations):
    return dict((station_address_text(key), key) for key in stations)


def unanswered_of(err):
    """The stations kestrelctl export named as not written."""
    named = []
    for line in err.splitlines():
        parts = line.strip().split(": ")
        if len(parts) >= 3 and parts[0] == "kestrelctl" and parts[2].startswith("not written"):
            named.append(parts[1])
    return named


def backup_text(stations):
    """The file as kestrelctl export writes it: keys in order, two spaces."""
    return json.dumps(stations, indent=2, sort_keys=True, ensure_ascii=False,
                      separators=(",", ": ")) + "\n"


def write_file(module, folder, name, content):
    try:
        write_in(folder.fd, name, content.encode("utf-8"))
    except OSError as error:
        module.fail_json(msg="%s: not written (%s)" % (os.path.join(folder.path, name), error.strerror))


def copies_folder(dest, options):
    """The folder of the dated copies: backup_options' dir_path (else dest's
    folder), with any folder part of filename."""
    folder = options.get("dir_path") or os.path.dirname(os.path.abspath(dest))
    return os.path.join(folder, options.get("filename") or "copy")


def copy_name(dest, options, now):
    """The dated copy's name: filename's, else dest's name with the date and time."""
    name = options.get("filename")
    if name:
        return os.path.basename(name)
    stem, extension = os.path.splitext(os.path.basename(dest))
    return "%s_%s%s" % (stem, time.strftime("%Y-%m-%d@%H:%M:%S", now), extension or ".json")


def fail_kept(module, msg, result, **extra):
    """A failure that leaves the last good backup as it was."""
    module.fail_json(msg=msg, rc=result.rc, stdout=result.out, stderr=result.err, **extra)


def main():
    declared = argument_spec(
        dest=dict(type="path", required=True),
        missing=dict(type="str", default="fail", choices=["fail", "keep"]),
        history=dict(type="path"),
        backup_options=dict(type="dict", options=dict(
            filename=dict(type="str"),
            dir_path=dict(type="path"),
        )),
    )
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True,
                           add_file_common_args=True)
    ctl = Kestrelctl(module)
    dest = module.params["dest"]
    options = module.params["backup_options"]
    # Every folder is judged before kestrelctl runs.
    folder = Folder(module, dest)
    copies = Folder(module, copies_folder(dest, options)) if options is not None else None
    previous = PreviousBackup(module, folder, dest)
    # Without --json: standard error then holds only kestrelctl's own words.
    result = ctl.run(["export"], history=module.params["history"])
    kept_as_was = "%s left as it was" % dest if previous.text is not None else "nothing written"
    if result.rc not in (0, NO_ANSWER, SOME_FAILED):
        ctl.fail(result, msg_override="%s; %s" % (result.message(), kept_as_was))
    try:
        stations = json.loads(result.out)
    except ValueError:
        stations = None
    if not isinstance(stations, dict):
        module.fail_json(msg="kestrelctl export printed no JSON", rc=result.rc,
                         stdout=result.out, stderr=result.err)
    if not stations:
        # A power cut, a switch down: an empty export is never a backup.
        unread = unanswered_of(result.err)
        why = ("no station could be read (%s)" % ", ".join(unread)) if unread else "no station answered"
        fail_kept(module, "%s: %s" % (why, kept_as_was), result, missing=sorted(previous.stations),
                  unread=unread)
    for line in result.err.splitlines():
        if " left out: " in line:
            module.warn(line.strip())
    ctl.pass_on_warnings(result)

    found, before = keyed(stations), keyed(previous.stations)
    unread = unanswered_of(result.err)
    missing = [key for text, key in sorted(before.items()) if text not in found]
    unread_new = [key for key in unread if station_address_text(key) not in before]
    if module.params["missing"] == "fail" and (missing or result.rc != 0):
        told = []
        if missing:
            told.append("stations of the last backup missing from this export: %s (with missing: keep, "
                        "their entries of the last backup are kept)" % ", ".join(missing))
        if unread_new:
            told.append("stations not read: %s" % ", ".join(unread_new))
        if not told:
            told.append(result.message())
        fail_kept(module, "%s; %s" % ("; ".join(told), kept_as_was), result, missing=missing,
                  unread=unread)
    content = result.out
    if missing:
        merged = dict(stations)
        for key in missing:
            merged[key] = previous.stations[key]
        content = backup_text(merged)
        module.warn("%s: missing from the export; their entries of the last backup are kept" % ", ".join(missing))
    for key in unread_new:
        module.warn("%s: not read and not in the last backup: not in this backup" % key)
    changed = previous.text != content
    output = dict(count=len(json.loads(content)), dest=dest, missing=missing, kept=missing)
    output["stations"] = output["count"]
    if changed and not module.check_mode:
        write_file(module, folder, folder.name, content)
    if options is not None:
        name = copy_name(dest, options, time.localtime())
        if changed or options.get("filename") and read_text(copies, name) != content:
            output["backup_path"] = os.path.join(copies.path, name)
            if not module.check_mode:
                write_file(module, copies, name, content)
            changed = True
    file_args = module.load_file_common_arguments(module.params)
    if not module.check_mode or not changed:
        changed = module.set_fs_attributes_if_different(file_args, changed)
    output["changed"] = changed
    if module._diff:
        output["diff"] = dict(before=previous.text or "", after=content, before_header=dest,
                              after_header=dest)
    module.exit_json(**output)


def read_text(folder, name):
    """The text of a plain file name in the folder (no link followed), or None."""
    try:
        found = read_in(folder.fd, name)
    except (IOError, OSError):
        return None
    if found is None or not stat.S_ISREG(found[1].st_mode):
        return None
    return found[0].decode("utf-8", "replace")


if __name__ == "__main__":
    main()
