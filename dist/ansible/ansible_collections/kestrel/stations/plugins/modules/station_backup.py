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
  - A station that cannot be read, or whose read left a query unanswered,
    fails the task and leaves I(dest) as it was.
  - A value that apply cannot send back (an ESSID with a double quote, a
    repeater's type, an access entry that is no address) is left out of its
    station's entry; the task warns which field of which station it left out.
version_added: "2.1.0"
options:
  dest:
    description: The file on the site PC.
    type: path
    required: true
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
rc:
  description: kestrelctl's exit status for the station concerned (see C(man kestrelctl)); left out when the task failed before kestrelctl ran.
  returned: failure
  type: int
  sample: 5
"""

import json
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    Kestrelctl,
    argument_spec,
)


def read_existing(path):
    try:
        with open(path, "r") as existing:
            return existing.read()
    except (IOError, OSError):
        return None


def main():
    declared = argument_spec(dest=dict(type="path", required=True))
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True,
                           add_file_common_args=True)
    ctl = Kestrelctl(module)
    dest = module.params["dest"]
    # Without --json: standard error then holds only kestrelctl's own words.
    result = ctl.run(["export"])
    if result.rc != 0:
        ctl.fail(result)
    for line in result.err.splitlines():
        if " left out: " in line:
            module.warn(line.strip())
    try:
        stations = json.loads(result.out)
    except ValueError:
        module.fail_json(msg="kestrelctl export printed no JSON", rc=result.rc,
                         stdout=result.out, stderr=result.err)
    ctl.pass_on_warnings(result)
    content = result.out
    before = read_existing(dest)
    changed = before != content
    if changed and not module.check_mode:
        directory = os.path.dirname(os.path.abspath(dest))
        if not os.path.isdir(directory):
            ctl.fail_unran("%s: no such directory" % directory)
        descriptor, partial = tempfile.mkstemp(prefix=".kestrel-backup-", dir=directory)
        with os.fdopen(descriptor, "w") as out:
            out.write(content)
        module.atomic_move(partial, dest)
    file_args = module.load_file_common_arguments(module.params)
    if not module.check_mode or not changed:
        changed = module.set_fs_attributes_if_different(file_args, changed)
    # stations: the count under its old name until 2.3.0.
    output = dict(changed=changed, count=len(stations), stations=len(stations), dest=dest)
    if module._diff:
        output["diff"] = dict(before=before or "", after=content, before_header=dest,
                              after_header=dest)
    module.exit_json(**output)


if __name__ == "__main__":
    main()
