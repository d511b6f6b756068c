#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station_restore
short_description: Bring every Kestrel station of a backup back to its saved state
description:
  - Takes the file that M(kestrel.stations.station_backup) writes (the desired
    state of many stations, keyed by address) and brings every station it
    names to that state with C(kestrelctl apply), which writes only what
    differs, each station inside its own password session.
  - The file is checked first as the real run checks it (C(kestrelctl check)),
    so that a file apply would refuse is refused before any station is asked.
  - A station that does not answer, or refuses, fails with its own C(rc) and
    C(error) in I(stations); the other stations are still restored, and the
    task then fails naming the stations that failed.
  - Nothing is written when every station already matches, so a second run
    reports no change.
  - A station is restored only when it holds what was written. After its
    restart it is read back, and its I(after) is what it holds then; a field
    it does not hold makes its result C(not held) (I(rc=11)), a station that
    does not answer the read back C(written, not verified) (I(rc=12)), and
    the task fails naming them.
  - With I(history) and I(at), the stations are brought back to their state
    at that time in the configuration history (what
    C(kestrelctl history --at TIME --desired) writes), as from a backup.
version_added: "2.2.0"
options:
  src:
    description:
      - The backup file on the site PC, as M(kestrel.stations.station_backup) or C(kestrelctl export) writes it.
      - One of I(src) and I(at) is required.
    type: path
  history:
    description:
      - A configuration history repository on the site PC (C(kestrelctl --history)). Every station
        written is recorded there; with I(at), the state restored is taken from it.
    type: path
  at:
    description:
      - Restore the state of this time from I(history), as C(kestrelctl history --at) takes it (for
        instance C(2026-12-13T18:00:00Z)).
    type: str
  trust_owner:
    description:
      - With I(at), take the state from a history that another user owns (the site's history is the
        metrics service's user's), on that owner's word (C(kestrelctl history --trust-owner)). Its
        owner could have made any commit, with any date and any person named; without this
        option such a history is refused.
    type: bool
    default: false
    version_added: "2.3.0"
  password:
    description: The station password for the sessions that a change needs; not needed in check mode.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.actiongroups
  - kestrel.stations.kestrelctl
  - kestrel.stations.kestrelctl.session
notes:
  - The password reaches kestrelctl through its environment or the file, never its arguments.
  - M(kestrel.stations.station_config) sets one station from options; this module
    sets many from a file, with one result per station.
attributes:
  check_mode:
    support: full
    details: "C(kestrelctl apply --check) reports per station what would change; nothing is sent to a station but reads."
  diff_mode:
    support: full
    details: "Each station that changes (or would), before and after, for the fields the file names."
author:
  - Kestrel developers (@kestrel)
"""

EXAMPLES = r"""
- name: Back up the site's stations
  kestrel.stations.station_backup:
    dest: /var/backups/kestrel-stations.json
    mode: "0600"

- name: Put them back as they were
  kestrel.stations.station_restore:
    src: /var/backups/kestrel-stations.json
    password: "{{ station_password }}"

- name: Bring the site back to yesterday evening
  kestrel.stations.station_restore:
    history: /var/backups/kestrel/history
    at: "2026-12-13T18:00:00Z"
    password_file: /root/.kestrel-password
"""

RETURN = r"""
stations:
  description: One entry per station the file names, in the file's order.
  returned: always
  type: list
  elements: dict
  contains:
    station:
      description: The station's address.
      type: str
    result:
      description: >-
        changed (and held after the station's restart), unchanged, would change (check mode),
        not held, written, not verified, or failed.
      type: str
    commands:
      description: The change lines kestrelctl stated for the station (empty when unchanged).
      type: list
      elements: str
    before:
      description: The fields the file names as the station had them.
      type: dict
    after:
      description: >-
        The same fields as the station holds them after its restart, read back from it (as the file
        sets them in check mode or when unchanged).
      type: dict
    not_held:
      description: Each field the station does not hold after its restart (field, asked, holds).
      type: list
      elements: dict
      returned: for a station whose result is not held
    error:
      description: Why the station failed, in kestrelctl's words.
      type: str
      returned: for a station that failed
    rc:
      description: kestrelctl's exit status for the station (see C(man kestrelctl)).
      type: int
      returned: for a station that failed
  sample:
    - station: 02-00-00-00-00-01
      result: changed
      commands: ["essid old -> north", "access add 001122334403"]
      before: {essid: old, access: {mode: include, list: ["001122334402"]}}
      after: {essid: north, access: {mode: include, list: ["001122334402", "001122334403"]}}
rc:
  description: >-
    kestrelctl's exit status (see the notes), of the first station that failed (11 not held, 12 written,
    not verified); left out when the task failed before kestrelctl ran.
  returned: failure
  type: int
  sample: 4
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    EXIT_NOT_HELD,
    EXIT_NOT_VERIFIED,
    Kestrelctl,
    argument_spec,
    fields_not_held,
    fields_of,
    not_held_text,
    outcome_rc,
    private_folder,
    remove_private_folder,
    station_address_text,
    states_of_changes,
    type_word,
)

NOT_VERIFIED = "written, not verified: the station did not answer the read back"


def read_backup(ctl, src, shown):
    """{address: entry} of the file, or the task fails before kestrelctl runs."""
    try:
        with open(src, "r") as backup:
            document = json.load(backup)
    except (IOError, OSError, ValueError) as error:
        ctl.fail_unran("%s: not a backup (%s)" % (shown, error), stations=[])
    if not isinstance(document, dict):
        ctl.fail_unran("%s: not a backup (no object keyed by station address)" % shown, stations=[])
    return dict((station_address_text(key), value) for key, value in document.items()
                if isinstance(value, dict))


def state_at(ctl, history, at, folder, trust_owner):
    """The desired state of every station as the history holds it at the
    time at, in a file of the module's own."""
    path = os.path.join(folder, "desired.json")
    ctl.hide.append(path)
    arguments = ["history", "--at", at, "--desired", "--output", path]
    if trust_owner:
        arguments.append("--trust-owner")
    result = ctl.run(arguments, offline=True, history=history)
    if result.rc != 0:
        ctl.fail(result, "the history at %s" % at, stations=[])
    if not os.path.isfile(path):
        ctl.fail_unran("kestrelctl history --at %s wrote no desired state" % at, stations=[])
    return path


def entry_of(outcome, desired, rc):
    commands = [line for line in outcome.get("changes", []) if isinstance(line, str)]
    before, after = states_of_changes(desired or {}, commands)
    entry = dict(station=outcome.get("station"), result=outcome.get("result") or "failed",
                 commands=commands, before=before, after=after)
    held = outcome.get("after")
    if entry["result"] in ("changed", "not held") and isinstance(held, dict):
        # What the station holds after its restart, as kestrelctl read it back.
        entry["after"] = fields_of(held, list(after))
        not_held = outcome.get("not_held") if entry["result"] == "not held" else None
        if not not_held_text(not_held):
            not_held = fields_not_held(desired or {}, held)
        if not_held:
            entry.update(result="not held", not_held=not_held, error=not_held_text(not_held),
                         rc=outcome_rc(outcome, EXIT_NOT_HELD)
                         if outcome.get("result") == "not held" else EXIT_NOT_HELD)
    elif entry["result"] == "written, not verified":
        entry["error"] = NOT_VERIFIED
        entry["rc"] = outcome_rc(outcome, EXIT_NOT_VERIFIED)
    elif entry["result"] == "changed":
        # A kestrelctl that reads nothing back: the station is read here.
        entry["verify"] = True
    if entry["result"] == "failed":
        entry["error"] = outcome.get("error") or "failed"
        entry["rc"] = outcome_rc(outcome, rc)
    return entry


def read_back(ctl, entry, desired):
    """The station shown again, for a kestrelctl whose apply did not read
    it back; a difference is a field not held."""
    del entry["verify"]
    address = entry["station"]
    shown = ctl.run(["show", address, "--json"])
    document = shown.json() if shown.rc == 0 else None
    if not isinstance(document, dict):
        entry.update(result="written, not verified", rc=EXIT_NOT_VERIFIED,
                     error=NOT_VERIFIED)
        return
    held = dict(essid=document.get("essid"), channel=document.get("channel"))
    held["type"] = type_word(document)
    if "access" in (desired or {}):
        listed = ctl.run(["acl", address, "list", "--json"], **ctl.where(document))
        access = listed.json() if listed.rc == 0 else None
        if not isinstance(access, dict):
            entry.update(result="written, not verified", rc=EXIT_NOT_VERIFIED,
                         error=NOT_VERIFIED)
            return
        held["access"] = dict(mode=access.get("mode"), list=access.get("entries", []))
    entry["after"] = fields_of(held, list(entry["after"]))
    not_held = fields_not_held(desired or {}, held)
    if not_held:
        entry.update(result="not held", not_held=not_held, error=not_held_text(not_held),
                     rc=EXIT_NOT_HELD)


def diff_of(entries):
    return [dict(before_header=e["station"], after_header=e["station"],
                 before=e["before"], after=e["after"])
            for e in entries if e["result"] in ("changed", "would change", "not held",
                                                "written, not verified")]


def restore(ctl, module, src, shown, history):
    desired = read_backup(ctl, src, shown)
    # What apply would refuse, refused before any station is searched.
    ctl.check(["--state", src])

    arguments = ["apply", src, "--json"]
    session = {}
    if module.check_mode:
        arguments.append("--check")
    else:
        session = ctl.session_options()
    result = ctl.run(arguments, history=history, **session)
    outcomes = result.json()
    if result.rc not in (0, 9, EXIT_NOT_HELD, EXIT_NOT_VERIFIED) or not isinstance(outcomes, list):
        ctl.fail(result, stations=[])
    ctl.pass_on_warnings(result)

    entries = []
    for outcome in outcomes:
        if isinstance(outcome, dict):
            address = station_address_text(outcome.get("station", ""))
            entry = entry_of(outcome, desired.get(address), result.rc)
            if entry.get("verify"):
                read_back(ctl, entry, desired.get(address))
            entries.append(entry)
    return entries


def main():
    declared = argument_spec(
        session=True,
        src=dict(type="path"),
        history=dict(type="path"),
        at=dict(type="str"),
        trust_owner=dict(type="bool", default=False),
    )
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True,
                           required_one_of=[("src", "at")],
                           mutually_exclusive=[("password", "password_file"), ("src", "at")],
                           required_by=dict(at="history"))
    ctl = Kestrelctl(module)
    history, at = module.params["history"], module.params["at"]
    folder = None
    try:
        if at:
            folder = private_folder()
            src = state_at(ctl, history, at, folder, module.params["trust_owner"])
            shown = "the history at %s" % at
        else:
            src = module.params["src"]
            shown = src
        entries = restore(ctl, module, src, shown, history)
    finally:
        if folder:
            remove_private_folder(folder)
    written = ("changed", "would change", "not held", "written, not verified")
    changed = any(e["result"] in written for e in entries)
    output = dict(changed=changed, stations=entries)
    if module._diff:
        output["diff"] = diff_of(entries)
    failed = [e for e in entries if "error" in e]
    if failed:
        module.fail_json(msg="restore failed on %s" % "; ".join(
            "%s: %s" % (e["station"], e["error"]) for e in failed), rc=failed[0]["rc"], **output)
    module.exit_json(**output)


if __name__ == "__main__":
    main()
