# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# The options every kestrel.stations module passes on to kestrelctl, declared
# once in module_utils/kestrelctl.py (argument_spec).

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # kestrelctl itself and where it searches, where modules run and what they
    # need there: extends_documentation_fragment kestrel.stations.kestrelctl
    DOCUMENTATION = r"""
attributes:
  platform:
    platforms: posix
    details: "The site PC, a Linux machine in the stations' network segment."
  action_group:
    membership: [kestrel.stations.stations]
requirements:
  - kestrelctl (the kestrel package) on the site PC, run by root or a member of the group kestrel
notes:
  - "A failed task's I(rc) is kestrelctl's exit status: 1 an adapter did not open or an unexpected error;
    2 bad arguments or input refused before anything was sent; 3 no such station; 4 the station did not
    answer (for an export, no station answered); 5 wrong password, or none given; 6 refused by the station;
    7 bad firmware image; 8 no right to raw frames (run as root, or as a member of the group kestrel);
    9 at least one of the stations failed; 10 the station is busy with another program;
    11 written, but the station does not hold every field asked after its restart;
    12 written, not verified - the station did not answer the read back."
options:
  kestrelctl:
    description: Path of kestrelctl on the site PC; found on C(PATH) when not given.
    type: path
  adapters:
    description: Search only these network adapters; all of them when not given.
    type: list
    elements: str
  serial:
    description: Search the serial port too.
    type: bool
    default: true
  recorded_by:
    description:
      - Who asked for the task's writes, as the site's configuration history records them.
      - Filled in by the collection on the controller (the controller's user and the play's name);
        set it only to name someone else. The site PC believes it only from a task run as root;
        from another user it is recorded as that user's claim, beside their login.
    type: dict
    suboptions:
      user:
        description: The person, the controller's user by default.
        type: str
      play:
        description: The play, the running play's name by default.
        type: str
"""

    # The password of a station session: kestrel.stations.kestrelctl.session.
    # A module may give its own description of either option.
    SESSION = r"""
options:
  password:
    description: The station password for the session.
    type: str
  password_file:
    description: A file on the site PC whose first line is the station password.
    type: path
"""
