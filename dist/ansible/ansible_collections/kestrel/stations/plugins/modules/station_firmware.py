#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station_firmware
short_description: Upgrade the firmware of Kestrel stations
description:
  - Serves a firmware image file to one station, or to every station of a
    model at once (one C(kestrelctl upgrade) each, in parallel), and reads
    the version each station reports before and after.
  - A station that already reports I(version) is left alone unless I(force).
  - The PC cannot know which version an image holds; a station that still
    reports another version after a successful transfer is not a failure,
    but its result carries a warning.
  - In check mode the stations that would be upgraded are listed and no
    upgrade frame is sent.
version_added: "2.0.1"
options:
  station:
    description: One station, as kestrelctl takes it - its address, C(serial), or C(@N).
    type: str
  model:
    description: Every station of this model (the model text that C(kestrelctl scan) reports).
    type: str
  image:
    description: The image file on the site PC (image bytes followed by their CRC-16). Copying it there is the playbook's business.
    type: path
    required: true
  version:
    description: The firmware version text the image brings, as C(kestrelctl show) reports it (for instance C(2.1.3)).
    type: str
  force:
    description: Upgrade even a station that already reports I(version).
    type: bool
    default: false
  password:
    description: The station password for the upgrade session.
extends_documentation_fragment:
  - kestrel.stations.kestrelctl
  - kestrel.stations.kestrelctl.session
notes:
  - Supports check mode.
  - One of I(station) and I(model) is required.
author:
  - Kestrel developers
"""

EXAMPLES = r"""
- name: Copy the image to the site PC
  ansible.builtin.copy:
    src: files/nr11-2.1.3.bin
    dest: /var/tmp/nr11-2.1.3.bin

- name: Every NR-11 to 2.1.3
  kestrel.stations.station_firmware:
    model: NR-11
    image: /var/tmp/nr11-2.1.3.bin
    version: 2.1.3
    password: "{{ station_password }}"
"""

RETURN = r"""
stations:
  description: One entry per station concerned.
  returned: always
  type: list
  elements: dict
  contains:
    station:
      description: The station's address.
      type: str
    before:
      description: The version the station reported before.
      type: str
    after:
      description: The version it reported after (the same as before when it was left alone).
      type: str
    result:
      description: upgraded, current (already at I(version)), would upgrade (check mode), or the failure.
      type: str
    warning:
      description: Set when the station reports another version than I(version) after a successful transfer.
      type: str
  sample:
    - {station: 02-00-00-00-00-01, before: 2.0.0, after: 2.1.3, result: upgraded}
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    Kestrelctl,
    argument_spec,
)


def targets_of_station(ctl, station):
    shown = ctl.run_json(["show", station], prefix=station)
    return [shown]


def targets_of_model(ctl, model):
    rows = ctl.run_json(["scan"])
    targets, seen = [], set()
    for row in rows:
        if row.get("model") != model or row["station"] in seen:
            continue
        seen.add(row["station"])
        targets.append(row)
    if not targets:
        ctl.module.fail_json(msg="kestrelctl: no station of model %s found" % model, rc=3,
                             stations=[])
    return targets


def station_name(target):
    return "serial" if target.get("link") == "RS232" else target["station"]


def upgrade_all(ctl, targets, image):
    """One kestrelctl per station, all at once; each searches only its own link."""
    started = [ctl.start(["upgrade", station_name(t), image, "--json"],
                         **dict(ctl.where(t), **ctl.session_options()))
               for t in targets]
    return [ctl.finish(s) for s in started]


def main():
    declared = argument_spec(
        session=True,
        station=dict(type="str"),
        model=dict(type="str"),
        image=dict(type="path", required=True),
        version=dict(type="str"),
        force=dict(type="bool", default=False),
    )
    module = AnsibleModule(
        argument_spec=declared,
        supports_check_mode=True,
        required_one_of=[("station", "model")],
        mutually_exclusive=[("station", "model"), ("password", "password_file")],
    )
    ctl = Kestrelctl(module)
    image, version, force = module.params["image"], module.params["version"], module.params["force"]
    if not os.path.isfile(image) or not os.access(image, os.R_OK):
        module.fail_json(msg="%s: no such image file, or not readable" % image, rc=7, stations=[])

    if module.params["station"]:
        targets = targets_of_station(ctl, module.params["station"])
    else:
        targets = targets_of_model(ctl, module.params["model"])

    entries, pending = [], []
    for target in targets:
        before = target.get("firmware_version")
        entry = dict(station=target["station"], before=before, after=before)
        entries.append(entry)
        if version is not None and before == version and not force:
            entry["result"] = "current"
        elif module.check_mode:
            entry["result"] = "would upgrade"
        else:
            pending.append((entry, target))

    failures, first_rc = [], None
    results = upgrade_all(ctl, [t for _, t in pending], image) if pending else []
    for (entry, _), result in zip(pending, results):
        document = result.json() or {}
        if document.get("firmware_version"):
            entry["after"] = document["firmware_version"]
        if result.rc == 0:
            entry["result"] = "upgraded"
            if version is not None and entry["after"] != version:
                entry["warning"] = ("the transfer succeeded but the station reports version %s, "
                                    "not %s" % (entry["after"], version))
                module.warn("%s: %s" % (entry["station"], entry["warning"]))
        else:
            entry["result"] = document.get("result") or "failed"
            entry["error"] = result.message()
            failures.append("%s: %s" % (entry["station"], entry["error"]))
            if first_rc is None:
                first_rc = result.rc

    changed = any(e["result"] in ("upgraded", "would upgrade") for e in entries)
    if failures:
        module.fail_json(msg="upgrade failed on %s" % "; ".join(failures), rc=first_rc,
                         changed=changed, stations=entries)
    module.exit_json(changed=changed, stations=entries)


if __name__ == "__main__":
    main()
