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
  - Serves a firmware image file to one station, to the stations named in
    I(stations), or to every station of a model (one C(kestrelctl upgrade)
    each, at most I(max_parallel) at once), and reads the version each
    station reports before and after.
  - A station that already reports I(version) is left alone unless I(force).
    Without I(version), a station is left alone when it still reports the
    version it reported after this image (the same SHA-256) was last served
    to it; that is recorded in the file I(image)C(.upgraded.json) beside the
    image.
  - With I(model), the stations are those of C(kestrelctl scan), which lists
    every station that answers on the site PC's adapters, with no row limit
    (the window's table lists 30 at most).
  - >-
    With I(version), an upgrade is done only when the station reports that
    version after its restart (C(kestrelctl upgrade --expect)); a station
    that took the image and still reports another version fails the task
    with I(rc) 11 (C(firmware_version: asked 2.1.3, the station holds 2.0.0
    after its restart)), one that does not answer after its restart with
    I(rc) 12. Without I(version) the PC cannot know which version an image
    holds, and the version reported after the transfer is taken as it is.
  - Within a site, once I(max_failures) upgrades have failed no further
    upgrade is started; the stations left are reported C(not started) and
    named in the task's message.
  - A station named in I(stations) that does not answer the scan is
    reported failed (C(did not answer)), in check mode too, never skipped.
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
  stations:
    description:
      - These stations of the site, by address; each must answer the scan, else it is reported failed.
    type: list
    elements: str
    version_added: "2.3.0"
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
  max_failures:
    description:
      - Within the site, start no further upgrade once this many have failed (a station not on
        I(version) after its transfer is a failure); the stations left are reported C(not started).
        C(0) upgrades every station whatever fails.
      - With C(serial) and C(max_fail_percentage) at play level this stops a roll within each
        site PC's batch too.
    type: int
    default: 1
    version_added: "2.3.0"
  password:
    description: The station password for the upgrade session.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.actiongroups
  - kestrel.stations.kestrelctl
  - kestrel.stations.kestrelctl.session
notes:
  - One of I(station), I(stations) and I(model) is required.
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

- name: Two named stations, each one required to answer
  kestrel.stations.station_firmware:
    stations:
      - 02-00-00-00-00-01
      - 02-00-00-00-00-02
    image: /var/tmp/nr11-2.1.3.bin
    version: 2.1.3
    max_failures: 1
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
      description: >-
        upgraded, current (already at I(version)), would upgrade (check mode), not held (another
        version after the transfer), written, not verified (silent after it), did not answer (named,
        silent at the scan), not started (after I(max_failures) failures), or the failure.
      type: str
    verified:
      description: With I(version), whether the station reported it after its upgrade.
      type: bool
      returned: for a station upgraded with I(version)
      version_added: "2.3.0"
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
    station_address_text,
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


def targets_of_stations(ctl, stations):
    """The scan's rows of the stations named, in the order named; a station
    the scan does not list is None."""
    rows = ctl.run_json(["scan"])
    targets = []
    for station in stations:
        wanted = station_address_text(station)
        found = [row for row in rows if station_address_text(row.get("station")) == wanted]
        targets.append((station, found[0] if found else None))
    return targets


def dashed_address(text):
    """An address as kestrelctl prints it (02-00-00-00-00-01), or the text
    as given when it is no address."""
    digits = station_address_text(text)
    if len(digits) != 12:
        return str(text)
    return "-".join(digits[i:i + 2] for i in range(0, 12, 2))


def version_parts(text):
    """A version as kestrelctl compares it: up to three whole numbers, a part
    left out being 0; None for anything else."""
    parts = str(text).split(".") if text is not None else []
    if not 1 <= len(parts) <= 3 or not all(p.isdigit() for p in parts):
        return None
    return [int(p) for p in parts] + [0] * (3 - len(parts))


def same_version(asked, held):
    return version_parts(asked) is not None and version_parts(asked) == version_parts(held)


def station_name(target):
    return "serial" if target.get("link") == "RS232" else target["station"]


def upgrade_all(ctl, targets, image, version, limit, max_failures):
    """One kestrelctl per station, at most limit at once, the others waiting
    their turn; each searches only its own link. Once max_failures have
    failed (0: never) no further one starts. The results in the targets'
    order, None for a station not started."""
    expect = ["--expect", version] if version is not None else []
    jobs = [(["upgrade", station_name(t), image, "--json"] + expect,
             dict(ctl.where(t), **ctl.session_options())) for t in targets]

    def stop(results):
        return max_failures > 0 and sum(1 for r in results if r is not None and r.rc != 0) >= max_failures
    return ctl.run_bounded(jobs, limit, stop)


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
    if entry["result"] in ("current", "not started", "did not answer"):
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
        return same_version(version, before)
    recorded = record.version_after(target["station"])
    return recorded is not None and before == recorded


def failed_entry(entry, result, document):
    """A station whose upgrade failed, in kestrelctl's words."""
    entry["result"] = document.get("result") or "failed"
    entry["error"] = result.message()
    entry["rc"] = result.rc
    if "verified" in document:
        entry["verified"] = document["verified"]


def main():
    declared = argument_spec(
        session=True,
        station=dict(type="str"),
        model=dict(type="str"),
        stations=dict(type="list", elements="str"),
        image=dict(type="path", required=True),
        version=dict(type="str"),
        force=dict(type="bool", default=False),
        max_parallel=dict(type="int", default=1),
        max_failures=dict(type="int", default=1),
    )
    module = AnsibleModule(
        argument_spec=declared,
        supports_check_mode=True,
        required_one_of=[("station", "model", "stations")],
        mutually_exclusive=[("station", "model", "stations"), ("password", "password_file")],
    )
    if module.params["max_parallel"] < 1:
        module.fail_json(msg="max_parallel must be 1 or more, not %d" % module.params["max_parallel"])
    if module.params["max_failures"] < 0:
        module.fail_json(msg="max_failures must be 0 or more, not %d" % module.params["max_failures"])
    ctl = Kestrelctl(module)
    image, version, force = module.params["image"], module.params["version"], module.params["force"]
    # The image (and the version) are refused before any station is searched,
    # in check mode too.
    ctl.check(["--image", image] + (["--expect", version] if version is not None else []))
    record = UpgradeRecord(image) if version is None else None

    if module.params["station"]:
        named = [(None, target) for target in targets_of_station(ctl, module.params["station"])]
    elif module.params["stations"]:
        named = targets_of_stations(ctl, module.params["stations"])
    else:
        named = [(None, target) for target in targets_of_model(ctl, module.params["model"])]

    entries, pending, failures, first_rc = [], [], [], None
    for station, target in named:
        if target is None:
            # Named and silent at the scan: a failure, never a station skipped.
            entry = dict(station=dashed_address(station), before=None, after=None,
                         result="did not answer", rc=4,
                         error="the station did not answer the scan")
            entries.append(entry)
            failures.append("%s: did not answer" % entry["station"])
            first_rc = 4 if first_rc is None else first_rc
            continue
        before = target.get("firmware_version")
        entry = dict(station=target["station"], before=before, after=before)
        entries.append(entry)
        if is_current(target, version, record, force):
            entry["result"] = "current"
        elif module.check_mode:
            entry["result"] = "would upgrade"
        else:
            pending.append((entry, target))

    results = upgrade_all(ctl, [target for dummy, target in pending], image, version,
                          module.params["max_parallel"], module.params["max_failures"]) if pending else []
    not_started = []
    for (entry, target), result in zip(pending, results):
        if result is None:
            entry["result"] = "not started"
            not_started.append(entry["station"])
            continue
        document = result.json() or {}
        if document.get("firmware_version"):
            entry["after"] = document["firmware_version"]
        if result.rc == 0:
            entry["result"] = "upgraded"
            if version is not None:
                entry["verified"] = True
            ctl.pass_on_warnings(result)
            if record is not None:
                record.remember(entry["station"], entry["after"])
        else:
            failed_entry(entry, result, document)
            failures.append("%s: %s" % (entry["station"], entry["error"]))
            if first_rc is None:
                first_rc = result.rc
    if record is not None and any(e["result"] == "upgraded" for e in entries):
        record.save(module)

    for entry in entries:
        entry["diff"] = station_diff(entry, version, os.path.basename(image))
    changed = any(e["result"] in ("upgraded", "would upgrade") or "verified" in e for e in entries)
    output = dict(changed=changed, stations=entries)
    if module._diff:
        output["diff"] = [dict(before_header=e["station"], after_header=e["station"],
                               before="%s\n" % (e["diff"]["before"] or ""),
                               after="%s\n" % e["diff"]["after"])
                          for e in entries if e["result"] in ("upgraded", "would upgrade")]
    if failures:
        msg = "upgrade failed on %s" % "; ".join(failures)
        if not_started:
            msg += "; not started after %d failed (max_failures %d): %s" % (
                len([e for e in entries if "rc" in e and e["result"] != "did not answer"]),
                module.params["max_failures"], ", ".join(not_started))
        module.fail_json(msg=msg, rc=first_rc, **output)
    module.exit_json(**output)


if __name__ == "__main__":
    main()
