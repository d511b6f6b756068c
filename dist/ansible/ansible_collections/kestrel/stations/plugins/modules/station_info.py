#!/usr/bin/python
# -*- coding: utf-8 -*-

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
    reports for the station.
  - Changes nothing; runs in check mode too.
version_added: "2.0.1"
options:
  details:
    description: Add each station's firmware information, configuration and access status.
    type: bool
    default: false
extends_documentation_fragment:
  - kestrel.stations.kestrelctl
notes:
  - Ethernet stations need raw frames, so kestrelctl needs root or the
    C(cap_net_raw) capability (the kestrel package grants it).
author:
  - Kestrel developers
"""

EXAMPLES = r"""
- name: Inventory every station of the site
  kestrel.stations.station_info:
    details: true
  register: found

- name: Their ESSIDs
  ansible.builtin.debug:
    msg: "{{ kestrel_stations | map(attribute='essid') | list }}"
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
ansible_facts:
  description: The same list as the fact C(kestrel_stations).
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrel.stations.plugins.module_utils.kestrelctl import (
    Kestrelctl,
    argument_spec,
)


def main():
    declared = argument_spec(details=dict(type="bool", default=False))
    module = AnsibleModule(argument_spec=declared, supports_check_mode=True)
    ctl = Kestrelctl(module)
    stations = ctl.run_json(["scan"])
    if module.params["details"]:
        # Each Ethernet station is read by its own kestrelctl on its own
        # adapter, all at once; the serial port takes one at a time.
        started = []
        for row in stations:
            if row.get("link") != "RS232":
                started.append((row, ctl.start(["show", row["station"], "--json"],
                                               **ctl.where(row))))
        for row in stations:
            if row.get("link") == "RS232":
                row["details"] = ctl.run_json(["show", "serial"], prefix=row["station"])
        for row, process in started:
            result = ctl.finish(process)
            if result.rc != 0:
                ctl.fail(result, row["station"])
            row["details"] = result.json()
    module.exit_json(changed=False, stations=stations,
                     ansible_facts=dict(kestrel_stations=stations))


if __name__ == "__main__":
    main()
