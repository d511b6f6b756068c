#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station_password
short_description: Change a Kestrel station's password
description:
  - Changes the password of one station with C(kestrelctl passwd).
  - Not changed when I(new_password) already opens a session on the station
    (checked with C(kestrelctl session), which opens a session and closes it
    again without any change).
  - >-
    The change is done only when a session opens with I(new_password)
    after it (kestrelctl tries it): when it does not, the task fails with
    I(rc=11); when the station does not answer it, with I(rc=12) (written,
    not verified). Both are reported changed, since the password was sent.
  - In check mode the station is asked whether I(new_password) opens a
    session, and whether I(password) does when it does not; no password is changed.
version_added: "2.1.0"
options:
  station:
    description: The station, as kestrelctl takes it - its address, C(serial), or C(@N).
    type: str
    required: true
  password:
    description: The station's present password.
  password_file:
    description: A file on the site PC whose first line is the station's present password.
  new_password:
    description: The new password (1 to 10 characters).
    type: str
    required: true
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.actiongroups
  - kestrel.stations.kestrelctl
  - kestrel.stations.kestrelctl.session
notes:
  - Both passwords reach kestrelctl through its environment, never its arguments.
attributes:
  check_mode:
    support: full
    details: "The new password is checked (C(kestrelctl check)) as the real run checks it; no password is changed."
  diff_mode:
    support: none
author:
  - Kestrel developers (@kestrel)
"""

EXAMPLES = r"""
- name: A new password for the access point
  kestrel.stations.station_password:
    station: 02-00-00-00-00-01
    password: "{{ old_station_password }}"
    new_password: "{{ station_password }}"
"""

RETURN = r"""
station:
  description: The station as given.
  returned: always
  type: str
rc:
  description: >-
    kestrelctl's exit status for the station concerned (see the notes): 5 the present password is
    wrong, 11 the new password does not open a session, 12 written, not verified; left out when the
    task failed before kestrelctl ran.
  returned: failure
  type: int
  sample: 5
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    EXIT_NOT_HELD,
    EXIT_NOT_VERIFIED,
    Kestrelctl,
    argument_spec,
)

WRONG_PASSWORD = 5

# kestrelctl passwd opens a session with the new password after the change.
UNVERIFIED = {
    EXIT_NOT_HELD: "the new password was written but does not open a session after the "
                   "station's restart: the station keeps its old password",
    EXIT_NOT_VERIFIED: "written, not verified: the station did not answer a session with the "
                       "new password",
}


def main():
    declared = argument_spec(
        session=True,
        station=dict(type="str", required=True),
        new_password=dict(type="str", required=True, no_log=True),
    )
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True,
                           mutually_exclusive=[("password", "password_file")])
    ctl = Kestrelctl(module)
    station = module.params["station"]
    # A new password the window could not type is refused before any station
    # is asked, in check mode as in the real run.
    ctl.check(["--new-password"], prefix=station, new_password=module.params["new_password"])

    opened = ctl.run(["session", station], password=module.params["new_password"])
    if opened.rc == 0:
        module.exit_json(changed=False, station=station)
    if opened.rc != WRONG_PASSWORD:
        ctl.fail(opened, station)

    if module.check_mode:
        present = ctl.run(["session", station], **ctl.session_options())
        if present.rc != 0:
            ctl.fail(present, station)
        ctl.pass_on_warnings(present)
        module.exit_json(changed=True, station=station)

    changed = ctl.run(["passwd", station], new_password=module.params["new_password"],
                      **ctl.session_options())
    if changed.rc in UNVERIFIED:
        # Written: the station may hold either password now, so it changed.
        words = changed.message() if changed.err.strip() else UNVERIFIED[changed.rc]
        ctl.fail(changed, station, changed=True, msg_override="%s: %s" % (station, words))
    if changed.rc != 0:
        ctl.fail(changed, station)
    ctl.pass_on_warnings(changed)
    module.exit_json(changed=True, station=station)


if __name__ == "__main__":
    main()
