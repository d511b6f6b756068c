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
version_added: "2.2.0"
options:
  src:
    description: The backup file on the site PC, as M(kestrel.stations.station_backup) or C(kestrelctl export) writes it.
    type: path
    required: true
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
      description: changed, unchanged, would change (check mode) or failed.
      type: str
    commands:
      description: The change lines kestrelctl stated for the station (empty when unchanged).
      type: list
      elements: str
    before:
      description: The fields the file names as the station had them.
      type: dict
    after:
      description: The same fields as the file sets them.
      type: dict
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
  description: kestrelctl's exit status (see C(man kestrelctl)), of the first station that failed; left out when the task failed before kestrelctl ran.
  returned: failure
  type: int
  sample: 4
"""

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    Kestrelctl,
    argument_spec,
    outcome_rc,
    station_address_text,
    states_of_changes,
)


def read_backup(ctl, src):
    """{address: entry} of the file, or the task fails before kestrelctl runs."""
    try:
        with open(src, "r") as backup:
            document = json.load(backup)
    except (IOError, OSError, ValueError) as error:
        ctl.fail_unran("%s: not a backup (%s)" % (src, error), stations=[])
    if not isinstance(document, dict):
        ctl.fail_unran("%s: not a backup (no object keyed by station address)" % src, stations=[])
    return dict((station_address_text(key), value) for key, value in document.items()
                if isinstance(value, dict))


def entry_of(outcome, desired, rc):
    commands = [line for line in outcome.get("changes", []) if isinstance(line, str)]
    before, after = states_of_changes(desired or {}, commands)
    entry = dict(station=outcome.get("station"), result=outcome.get("result") or "failed",
                 commands=commands, before=before, after=after)
    if entry["result"] == "failed":
        entry["error"] = outcome.get("error") or "failed"
        entry["rc"] = outcome_rc(outcome, rc)
    return entry


def diff_of(entries):
    return [dict(before_header=e["station"], after_header=e["station"],
                 before=e["before"], after=e["after"])
            for e in entries if e["result"] in ("changed", "would change")]


def main():
    declared = argument_spec(session=True, src=dict(type="path", required=True))
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True,
                           mutually_exclusive=[("password", "password_file")])
    ctl = Kestrelctl(module)
    src = module.params["src"]
    desired = read_backup(ctl, src)
    # What apply would refuse, refused before any station is searched.
    ctl.check(["--state", src])

    arguments = ["apply", src, "--json"]
    session = {}
    if module.check_mode:
        arguments.append("--check")
    else:
        session = ctl.session_options()
    result = ctl.run(arguments, **session)
    outcomes = result.json()
    if result.rc not in (0, 9) or not isinstance(outcomes, list):
        ctl.fail(result, stations=[])
    ctl.pass_on_warnings(result)

    entries = []
    for outcome in outcomes:
        if isinstance(outcome, dict):
            address = station_address_text(outcome.get("station", ""))
            entries.append(entry_of(outcome, desired.get(address), result.rc))
    changed = any(e["result"] in ("changed", "would change") for e in entries)
    output = dict(changed=changed, stations=entries)
    if module._diff:
        output["diff"] = diff_of(entries)
    failed = [e for e in entries if e["result"] == "failed"]
    if failed:
        module.fail_json(msg="restore failed on %s" % "; ".join(
            "%s: %s" % (e["station"], e["error"]) for e in failed), rc=failed[0]["rc"], **output)
    module.exit_json(**output)


if __name__ == "__main__":
    main()
