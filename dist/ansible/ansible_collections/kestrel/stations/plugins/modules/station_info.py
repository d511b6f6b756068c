#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: station_info
short_description: List the Kestrel wireless LAN stations this PC finds
description:
  - Runs C(kestrelctl scan --json) on the site PC and returns its rows, the
    serial station first and then each adapter's stations.
  - With I(details), each row also holds what C(kestrelctl show --json)
    reports for the station, read at most I(max_parallel) at once; a
    station that cannot be read keeps its scan row with C(error) and C(rc),
    and the task warns.
  - The rows are every station that answers on the site PC's adapters, with
    no row limit (the window's table lists 30 at most, 15 on one adapter).
  - Changes nothing; runs in check mode too.
version_added: "2.1.0"
options:
  details:
    description: Add each station's firmware information, configuration and access status.
    type: bool
    default: false
  max_parallel:
    description:
      - With I(details), read at most this many stations at once (one C(kestrelctl show) each); the
        others wait their turn. I(stations) keeps the scan's order whatever the order the reads end in.
      - Each read is a conversation with its station and a worker on the site PC; a bound keeps a
        large site from starting hundreds of them together.
    type: int
    default: 4
    version_added: "2.2.0"
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.actiongroups
  - kestrel.stations.kestrelctl
notes:
  - Ethernet stations need raw frames, so kestrelctl must run as root or as a
    member of the group C(kestrel), for which the kestrel package's raw-frame
    helper runs.
attributes:
  check_mode:
    support: full
    details: "Changes nothing; the same in check mode."
  diff_mode:
    support: none
    details: "Not applicable: nothing changes."
author:
  - Kestrel developers (@kestrel)
"""

EXAMPLES = r"""
- name: Inventory every station of the site
  kestrel.stations.station_info:
    details: "true"
  register: found

- name: Their ESSIDs
  ansible.builtin.debug:
    msg: "{{ found.stations | map(attribute='essid') | list }}"
"""

RETURN = r"""
stations:
  description: The rows of C(kestrelctl scan --json), in its order.
  returned: always
  type: list
  elements: dict
  sample:
    - row: 1
      station: 02-00-00-00-00-01
      link: Ethernet
      adapter: eth0
      type: AP
      channel: 6
      essid: lab
      manufacturer: Nimbus Radio
      product: NR-2400 Wireless LAN
      model: NR-11
      firmware_version: 2.1.3
      details: {access_status: "Current Status : 0 computers denied"}
  contains:
    station:
      description: The station's address.
      type: str
    link:
      description: C(RS232) or C(Ethernet).
      type: str
    adapter:
      description: The adapter it answered on (null for the serial station).
      type: str
    model:
      description: Its model, as C(model) of station_firmware takes it.
      type: str
    firmware_version:
      description: Its firmware version.
      type: str
    details:
      description: What C(kestrelctl show --json) reports for the station.
      returned: with I(details), for a station that could be read
      type: dict
      contains:
        mac_id:
          description: The station's MAC identity.
          type: str
        channel_name:
          description: The channel as the information dialog names it.
          type: str
        channels:
          description: The channels of the station's regulatory domain.
          type: list
          elements: int
        access_status:
          description: The access-control status line.
          type: str
    error:
      description: Why the station could not be read (kestrelctl's words); the task still succeeds, with a warning.
      returned: with I(details), for a station that could not be read
      type: str
    rc:
      description: kestrelctl's exit status for the station that could not be read.
      returned: with I(details), for a station that could not be read
      type: int
rc:
  description: kestrelctl's exit status for the station concerned (see C(man kestrelctl)); left out when the task failed before kestrelctl ran.
  returned: failure
  type: int
  sample: 5
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    Kestrelctl,
    argument_spec,
)


def add_details(ctl, stations, limit):
    """Each station read by its own kestrelctl on its own link, at most limit
    at once, the others waiting their turn. A station that cannot be read
    keeps its scan row, with the error and kestrelctl's status."""
    jobs = []
    for row in stations:
        if row.get("link") == "RS232":
            jobs.append((["show", "serial", "--json"], {}))
        else:
            jobs.append((["show", row["station"], "--json"], ctl.where(row)))
    for row, result in zip(stations, ctl.run_bounded(jobs, limit)):
        take_details(ctl, row, result)


def take_details(ctl, row, result):
    document = result.json() if result.rc == 0 else None
    if isinstance(document, dict):
        row["details"] = document
        ctl.pass_on_warnings(result)
        return
    row["error"] = result.message()
    row["rc"] = result.rc
    ctl.module.warn("%s: %s" % (row["station"], row["error"]))


def main():
    declared = argument_spec(details=dict(type="bool", default=False),
                             max_parallel=dict(type="int", default=4))
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True)
    if module.params["max_parallel"] < 1:
        module.fail_json(msg="max_parallel must be 1 or more, not %d" % module.params["max_parallel"])
    ctl = Kestrelctl(module)
    stations = ctl.run_json(["scan"])
    if module.params["details"]:
        add_details(ctl, stations, module.params["max_parallel"])
    module.exit_json(changed=False, stations=stations)


if __name__ == "__main__":
    main()
