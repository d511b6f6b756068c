#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station_firmware
short_description: Upgrade the firmware of Kestrel stations
description:
  - Serves a firmware image file to one station, or to every station of a
    model (one C(kestrelctl upgrade) each, at most I(max_parallel) at once),
    and reads the version each station reports before and after.
  - A station that already reports I(version) is left alone unless I(force).
    Without I(version), a station is left alone when it still reports the
    version it reported after this image (the same SHA-256) was last served
    to it; that is recorded in the file I(image)C(.upgraded.json) beside the
    image.
  - With I(model), the stations are those of C(kestrelctl scan), which lists
    every station that answers on the site PC's adapters, with no row limit
    (the window's table lists 30 at most).
  - The PC cannot know which version an image holds; a station that still
    reports another version after a successful transfer is not a failure,
    but its result carries a warning.
  - In check mode the stations that would be upgraded are listed and no
    upgrade frame is sent.
  - With I(model), a site PC that finds no station of that model is no
    failure - the task is ok, with an empty I(stations) and a warning - so
    that a play over every site stays green where there is nothing to do.
  - Every station's entry carries its I(diff), and diff mode shows it - the
    version before, and after it the image's version (I(version), or the version
    the station reported after the transfer), or C(unchanged).
version_added: "2.1.0"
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
  max_parallel:
    description:
      - With I(model), upgrade at most this many stations of the site at once; the others wait their
        turn. A station restarts after its upgrade, so the default of one keeps the rest of the
        site on the air while each one is down.
      - I(stations) lists every station in the scan's order, whatever the order the upgrades end in.
    type: int
    default: 1
    version_added: "2.2.0"
  password:
    description: The station password for the upgrade session.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.actiongroups
  - kestrel.stations.kestrelctl
  - kestrel.stations.kestrelctl.session
notes:
  - One of I(station) and I(model) is required.
attributes:
  check_mode:
    support: full
    details: >-
      The image is checked (C(kestrelctl check)) as the real run checks it; the stations that would be
      upgraded are listed and no upgrade frame is sent.
  diff_mode:
    support: full
    details: "Per station, the version before and the image's version, or C(unchanged)."
author:
  - Kestrel developers (@kestrel)
"""

EXAMPLES = r"""
- name: Copy the image to the site PC
  ansible.builtin.copy:
    src: files/nr11-2.1.3.bin
    dest: /var/tmp/nr11-2.1.3.bin
    mode: "0644"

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
      returned: when it happened
    error:
      description: Why the upgrade of the station failed, in kestrelctl's words (without its progress lines).
      type: str
      returned: for a station whose upgrade failed
    rc:
      description: kestrelctl's exit status for the station.
      type: int
      returned: for a station whose upgrade failed
    diff:
      description: >-
        The station's change as diff mode shows it - I(before) the version it reported, I(after) the
        image's version, or C(unchanged) when it was (or would be) left alone.
      type: dict
      version_added: "2.2.0"
  sample:
    - station: 02-00-00-00-00-01
      before: 2.0.0
      after: 2.1.3
      result: upgraded
      diff: {before: 2.0.0, after: 2.1.3}
rc:
  description: kestrelctl's exit status for the station concerned (see C(man kestrelctl)); left out when the task failed before kestrelctl ran.
  returned: failure
  type: int
  sample: 5
"""

import hashlib
import json
import os
import tempfile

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
        # A fleet-wide play reaches site PCs that have none: nothing to do there.
        ctl.module.warn("no station of model %s found" % model)
    return targets


def station_name(target):
    return "serial" if target.get("link") == "RS232" else target["station"]


def upgrade_all(ctl, targets, image, limit):
    """One kestrelctl per station, at most limit at once, the others waiting
    their turn; each searches only its own link. The results in the targets'
    order."""
    jobs = [(["upgrade", station_name(t), image, "--json"],
             dict(ctl.where(t), **ctl.session_options())) for t in targets]
    return ctl.run_bounded(jobs, limit)


def image_digest(image):
    digest = hashlib.sha256()
    with open(image, "rb") as data:
        for block in iter(lambda: data.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


class UpgradeRecord(object):
    """Without a version to compare, what the station reported after this
    image was served to it: the file IMAGE.upgraded.json beside the image,
    keyed by the image's SHA-256, then by station."""

    def __init__(self, image):
        self.path = image + ".upgraded.json"
        self.digest = image_digest(image)
        try:
            with open(self.path, "r") as existing:
                document = json.load(existing)
        except (IOError, OSError, ValueError):
            document = {}
        self.document = document if isinstance(document, dict) else {}

    def version_after(self, station):
        stations = self.document.get(self.digest)
        if isinstance(stations, dict):
            return stations.get(station)
        return None

    def remember(self, station, version):
        self.document.setdefault(self.digest, {})[station] = version

    def save(self, module):
        try:
            descriptor, partial = tempfile.mkstemp(
                prefix=".kestrel-", dir=os.path.dirname(os.path.abspath(self.path)))
            with os.fdopen(descriptor, "w") as out:
                json.dump(self.document, out, indent=2, sort_keys=True)
                out.write("\n")
            module.atomic_move(partial, self.path)
        except (IOError, OSError) as error:
            module.warn("cannot record the upgrade in %s (%s): the next run without version "
                        "upgrades these stations again" % (self.path, error))


def station_diff(entry, version, image_name):
    """The version before, and after it the image's: the version the station
    reported after the transfer, else the one given, else the image's name
    (the PC cannot read a version out of an image)."""
    if entry["result"] == "current":
        after = "unchanged"
    elif entry["result"] == "upgraded":
        after = entry["after"] or version or image_name
    else:
        after = version or image_name
    return dict(before=entry["before"], after=after)


def is_current(target, version, record, force):
    if force:
        return False
    before = target.get("firmware_version")
    if version is not None:
        return before == version
    recorded = record.version_after(target["station"])
    return recorded is not None and before == recorded


def main():
    declared = argument_spec(
        session=True,
        station=dict(type="str"),
        model=dict(type="str"),
        image=dict(type="path", required=True),
        version=dict(type="str"),
        force=dict(type="bool", default=False),
        max_parallel=dict(type="int", default=1),
    )
    module = AnsibleModule(
        argument_spec=declared,
        supports_check_mode=True,
        required_one_of=[("station", "model")],
        mutually_exclusive=[("station", "model"), ("password", "password_file")],
    )
    if module.params["max_parallel"] < 1:
        module.fail_json(msg="max_parallel must be 1 or more, not %d" % module.params["max_parallel"])
    ctl = Kestrelctl(module)
    image, version, force = module.params["image"], module.params["version"], module.params["force"]
    # The image is refused before any station is searched, in check mode too.
    ctl.check(["--image", image])
    record = UpgradeRecord(image) if version is None else None

    if module.params["station"]:
        targets = targets_of_station(ctl, module.params["station"])
    else:
        targets = targets_of_model(ctl, module.params["model"])

    entries, pending = [], []
    for target in targets:
        before = target.get("firmware_version")
        entry = dict(station=target["station"], before=before, after=before)
        entries.append(entry)
        if is_current(target, version, record, force):
            entry["result"] = "current"
        elif module.check_mode:
            entry["result"] = "would upgrade"
        else:
            pending.append((entry, target))

    failures, first_rc = [], None
    results = upgrade_all(ctl, [target for dummy, target in pending], image,
                          module.params["max_parallel"]) if pending else []
    for (entry, target), result in zip(pending, results):
        document = result.json() or {}
        if document.get("firmware_version"):
            entry["after"] = document["firmware_version"]
        if result.rc == 0:
            entry["result"] = "upgraded"
            ctl.pass_on_warnings(result)
            if record is not None:
                record.remember(entry["station"], entry["after"])
            if version is not None and entry["after"] != version:
                entry["warning"] = ("the transfer succeeded but the station reports version %s, "
                                    "not %s" % (entry["after"], version))
                module.warn("%s: %s" % (entry["station"], entry["warning"]))
        else:
            entry["result"] = document.get("result") or "failed"
            entry["error"] = result.message()
            entry["rc"] = result.rc
            failures.append("%s: %s" % (entry["station"], entry["error"]))
            if first_rc is None:
                first_rc = result.rc
    if record is not None and any(e["result"] == "upgraded" for e in entries):
        record.save(module)

    for entry in entries:
        entry["diff"] = station_diff(entry, version, os.path.basename(image))
    changed = any(e["result"] in ("upgraded", "would upgrade") for e in entries)
    output = dict(changed=changed, stations=entries)
    if module._diff:
        output["diff"] = [dict(before_header=e["station"], after_header=e["station"],
                               before="%s\n" % (e["diff"]["before"] or ""),
                               after="%s\n" % e["diff"]["after"])
                          for e in entries if e["result"] in ("upgraded", "would upgrade")]
    if failures:
        module.fail_json(msg="upgrade failed on %s" % "; ".join(failures), rc=first_rc, **output)
    module.exit_json(**output)


if __name__ == "__main__":
    main()
