# -*- coding: utf-8 -*-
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
