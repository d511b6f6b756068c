#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station_config
short_description: Set a Kestrel station's network type, ESSID, channel and access list
description:
  - Brings one station to the desired state with C(kestrelctl apply), which
    writes only what differs, inside a password session, then stores it and
    waits for the station's restart.
  - Options not given keep the station's value. Nothing is written when the
    station already matches.
  - >-
    A change is done only when the station holds it. After the station's
    restart its configuration is read back, and I(after) is what it holds
    then. A field it does not hold fails the task with I(rc=11), naming each
    field in kestrelctl's words ("channel: asked 11, the station holds 6
    after its restart"); a station that does not answer the read back fails
    it with I(rc=12) ("written, not verified"). Both are reported changed,
    since something was written.
  - In check mode C(kestrelctl apply --check) reports what would change and
    nothing is written. Every run returns the options given before and after
    and the change lines (I(commands)); diff mode shows them too.
  - To bring many stations back to a saved state, use
    M(kestrel.stations.station_restore) with the file of M(kestrel.stations.station_backup).
version_added: "2.1.0"
options:
  station:
    description: The station, as kestrelctl takes it - its address, C(serial), or C(@N) (row N of a scan).
    type: str
    required: true
  type:
    description: The network type.
    type: str
    choices: [infrastructure, ad-hoc, ap]
  essid:
    description: The ESSID.
    type: str
  channel:
    description: The channel; one that the station's regulatory domain allows.
    type: int
  access:
    description: The access-control list.
    type: dict
    suboptions:
      mode:
        description: Whether the listed addresses are the only ones let in, or the ones kept out.
        type: str
        choices: [include, exclude]
      list:
        description: The whole desired list of station addresses (12 hex digits, separators allowed).
        type: list
        elements: str
  password:
    description: The station password for the session that a change needs.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.actiongroups
  - kestrel.stations.kestrelctl
  - kestrel.stations.kestrelctl.session
notes:
  - The password reaches kestrelctl through its environment or the file, never its arguments.
attributes:
  check_mode:
    support: full
    details: "C(kestrelctl apply --check) reports what would change; the settings are checked first as the real run checks them."
  diff_mode:
    support: full
    details: "The fields concerned, before and after."
author:
  - Kestrel developers (@kestrel)
"""

EXAMPLES = r"""
- name: One ESSID and channel for the site's access point
  kestrel.stations.station_config:
    station: 02-00-00-00-00-01
    type: ap
    essid: warehouse
    channel: 11
    password: "{{ station_password }}"

- name: Only these two clients may join
  kestrel.stations.station_config:
    station: 02-00-00-00-00-01
    access:
      mode: include
      list: [00-11-22-33-44-55, 00-11-22-33-44-56]
    password_file: /etc/kestrel/password
"""

RETURN = r"""
changes:
  description: The options whose value changed (or would change in check mode).
  returned: always
  type: list
  elements: str
  sample: [essid, channel]
commands:
  description: The change lines kestrelctl stated (or would state in check mode), one per
    change; empty when the station already matched.
  returned: success
  type: list
  elements: str
  sample: ["essid old -> warehouse", "channel 3 -> 11", "access add 001122334455"]
  version_added: "2.2.0"
before:
  description: The options given, as the station had them.
  returned: success
  type: dict
  sample: {essid: old, channel: 3}
  version_added: "2.2.0"
after:
  description:
    - The options given, as the station holds them after its restart, read back from it (in check
      mode, as the run would ask them; when nothing changed, as the station had them).
  returned: success, and when the station did not hold every field
  type: dict
  sample: {essid: warehouse, channel: 11}
  version_added: "2.2.0"
station:
  description: The station's address.
  returned: success
  type: str
  sample: 02-00-00-00-00-01
not_held:
  description: Each field the station does not hold after its restart.
  returned: when the station did not hold every field (rc 11)
  type: list
  elements: dict
  sample: [{field: channel, asked: "11", holds: "6"}]
  version_added: "2.2.0"
  contains:
    field:
      description: The field, as kestrelctl names it.
      type: str
    asked:
      description: The value asked.
      type: str
    holds:
      description: The value the station holds.
      type: str
diff:
  description: The fields concerned, before and after.
  returned: in diff mode
  type: dict
rc:
  description:
    - kestrelctl's exit status for the station concerned (see the notes); left out when the task
      failed before kestrelctl ran.
    - 11 when the station does not hold every field asked, 12 when it did not answer the read back.
  returned: failure
  type: int
  sample: 11
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    EXIT_NOT_HELD,
    EXIT_NOT_VERIFIED,
    Kestrelctl,
    argument_spec,
    desired_state,
    fields_not_held,
    fields_of,
    hide_paths,
    not_held_text,
    is_address,
    outcome_rc,
    station_address_text,
    type_word,
    write_private_json,
)

OPTION_ORDER = ("type", "essid", "channel", "access")

# The key of the desired state checked before the station is known (given
# as serial or @N): any address will do, since only the settings are checked.
PLACEHOLDER = "00-00-00-00-00-00"


def state_before(ctl, shown, desired, where, read_back=False):
    """The fields of desired as the station holds them; in a read back, None
    when the station does not answer (rather than a failure of its own)."""
    before = {}
    if "type" in desired:
        before["type"] = type_word(shown)
    if "essid" in desired:
        before["essid"] = shown.get("essid")
    if "channel" in desired:
        before["channel"] = shown.get("channel")
    if "access" in desired:
        # Read only after show has ended: a station's reply frames do not say
        # which command they answer, so two kestrelctl talking to one station
        # through one adapter at once take each other's answers.
        if not read_back:
            listed = ctl.run_json(["acl", shown["station"], "list"], prefix=shown["station"], **where)
        else:
            result = ctl.run(["acl", shown["station"], "list", "--json"], **where)
            listed = result.json() if result.rc == 0 else None
            if not isinstance(listed, dict):
                return None
        before["access"] = dict(mode=listed.get("mode"), list=listed.get("entries", []))
    return before


def state_after(before, desired):
    after = dict(before)
    for name in ("type", "essid", "channel"):
        if name in desired:
            after[name] = desired[name]
    if "access" in desired:
        access = dict(before["access"])
        if "mode" in desired["access"]:
            access["mode"] = desired["access"]["mode"]
        if "list" in desired["access"]:
            wanted = []
            for address in desired["access"]["list"]:
                text = station_address_text(address)
                if text not in wanted:
                    wanted.append(text)
            access["list"] = wanted
        after["access"] = access
    return after


def held_after(ctl, outcome, address, desired, where):
    """The station's configuration as read back after its restart: kestrelctl
    apply's own read back, else (a kestrelctl that does not read back) the
    station shown again."""
    after = outcome.get("after")
    if isinstance(after, dict):
        return after
    shown = ctl.run(["show", address, "--json"], **where)
    document = shown.json() if shown.rc == 0 else None
    if not isinstance(document, dict):
        return None
    return state_before(ctl, document, desired, where, read_back=True)


def fail_not_held(module, address, not_held, before, after, commands, rc):
    module.fail_json(msg="%s: %s" % (address, not_held_text(not_held)), rc=rc, changed=True,
                     station=address, before=before, after=after, commands=commands,
                     not_held=not_held, changes=[])


def fail_unverified(ctl, result, outcome, address, before, desired):
    """A write the station did not keep, or whose read back it did not
    answer: a failure, never a change done."""
    commands = list(outcome.get("changes", []))
    if outcome.get("result") == "not held":
        after = fields_of(outcome.get("after"), list(before))
        not_held = outcome.get("not_held")
        if not not_held_text(not_held):
            not_held = fields_not_held(desired, outcome.get("after") or {})
        fail_not_held(ctl.module, address, not_held, before, after, commands,
                      outcome_rc(outcome, EXIT_NOT_HELD))
    ctl.module.fail_json(
        msg="%s: written, not verified: the station did not answer the read back" % address,
        rc=outcome_rc(outcome, EXIT_NOT_VERIFIED), changed=True, station=address, before=before,
        commands=commands, changes=[], stdout=result.out, stderr=hide_paths(result.err, ctl.hide))


def changed_options(outcome):
    """The option names of apply's change lines ("essid a -> b", "access add X")."""
    names = set(line.split(" ", 1)[0] for line in outcome.get("changes", []))
    return [name for name in OPTION_ORDER if name in names]


def check_settings(ctl, station, desired):
    """Refuses, as apply would and before any station is asked, settings that
    apply would refuse (ESSID, channel 1-14, addresses of the list)."""
    key = station if is_address(station) else PLACEHOLDER
    path = write_private_json({key: desired})
    ctl.hide.append(path)
    try:
        result = ctl.run(["check", "--state", path], offline=True)
    finally:
        os.unlink(path)
    if result.rc != 0:
        if key == PLACEHOLDER:
            result.err = result.err.replace(PLACEHOLDER, station)
        ctl.fail(result, changes=[])


def apply_settings(ctl, address, desired, where, check_mode):
    arguments = ["apply", None, "--json"]
    if check_mode:
        arguments.append("--check")
    path = write_private_json({address: desired})
    ctl.hide.append(path)
    try:
        arguments[1] = path
        result = ctl.run(arguments, **dict(where, **ctl.session_options()))
    finally:
        os.unlink(path)
    return result


def main():
    declared = argument_spec(
        session=True,
        station=dict(type="str", required=True),
        type=dict(type="str", choices=["infrastructure", "ad-hoc", "ap"]),
        essid=dict(type="str"),
        channel=dict(type="int"),
        access=dict(
            type="dict",
            options=dict(
                mode=dict(type="str", choices=["include", "exclude"]),
                list=dict(type="list", elements="str"),
            ),
        ),
    )
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True,
                           mutually_exclusive=[("password", "password_file")])
    ctl = Kestrelctl(module)
    station = module.params["station"]
    desired = desired_state(module.params)
    if desired:
        check_settings(ctl, station, desired)

    shown = ctl.run_json(["show", station], prefix=station)
    address = shown["station"]
    where = ctl.where(shown)
    if not desired:
        module.exit_json(changed=False, changes=[], commands=[], before={}, after={},
                         station=address)
    before = state_before(ctl, shown, desired, where)

    result = apply_settings(ctl, address, desired, where, module.check_mode)
    outcomes = result.json()
    outcome = outcomes[0] if isinstance(outcomes, list) and outcomes else None
    verdict = outcome.get("result") if outcome else None
    if verdict in ("not held", "written, not verified"):
        fail_unverified(ctl, result, outcome, address, before, desired)
    if outcome is None or verdict == "failed" or result.rc != 0:
        detail = outcome.get("error") if outcome else None
        msg = result.message()
        if detail and detail not in msg:
            msg = "%s: %s" % (msg, detail) if result.err.strip() else detail
        if not msg.startswith(address + ": "):
            msg = "%s: %s" % (address, msg)
        module.fail_json(msg=msg, rc=outcome_rc(outcome, result.rc), stdout=result.out,
                         stderr=hide_paths(result.err, ctl.hide), changes=[], station=address)
    ctl.pass_on_warnings(result)

    changed = verdict in ("changed", "would change")
    commands = list(outcome.get("changes", []))
    if verdict == "changed":
        after = held_after(ctl, outcome, address, desired, where)
        if after is None:
            fail_unverified(ctl, result, dict(outcome, result="written, not verified"), address, before,
                            desired)
        missed = fields_not_held(desired, after)
        if missed:
            fail_not_held(module, address, missed, before, fields_of(after, list(before)), commands,
                          outcome_rc(outcome, EXIT_NOT_HELD))
        after = fields_of(after, list(before))
    elif verdict == "would change":
        # Check mode writes nothing: after is what the run would ask.
        after = state_after(before, desired)
    else:
        # Nothing written: the station holds what apply read and matched.
        after = before
    output = dict(changed=changed, changes=changed_options(outcome), station=address,
                  commands=commands, before=before, after=after)
    if module._diff:
        output["diff"] = dict(before=before, after=after)
    module.exit_json(**output)


if __name__ == "__main__":
    main()
