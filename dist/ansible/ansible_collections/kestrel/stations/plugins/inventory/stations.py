# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
name: stations
short_description: Every Kestrel station found by the site PCs as a host
version_added: "2.1.0"
description:
  - Makes every station that a site PC's scan found a host of its own, named
    by its address (C(02-00-00-00-00-01)), so that plays, C(serial),
    C(max_fail_percentage) and C(--limit) work on stations.
  - The scans are files in the folder I(scans), one per site PC, named after
    the site PC's inventory name (C(SITE.json)) and holding the C(stations) that
    M(kestrel.stations.station_info) returned there; the playbook in the
    collection's README writes them. The plugin itself reaches no site PC and
    no station.
  - A station seen by two site PCs is one host; C(kestrel_sites) names both,
    C(kestrel_site) the first in file name order.
  - Every station is in the group C(kestrel_site_SITE) of each site PC that
    found it and in C(kestrel_stations).
  - Tasks reach a station through its site PC - C(delegate_to) C({{ kestrel_site }}) -
    where kestrelctl runs. Several station hosts of one site PC then run
    kestrelctl there at the same moment; kestrelctl holds each station's lock,
    so that no two of them talk to one station at once.
  - Use the file name ending C(kestrel.yml) or C(kestrel.yaml).
extends_documentation_fragment:
  - constructed
  - inventory_cache
options:
  plugin:
    description: The name of this plugin.
    type: str
    required: true
    choices: [kestrel.stations.stations]
  scans:
    description: The folder of scan files, relative to the inventory file unless absolute.
    type: str
    required: true
requirements:
  - scan files written by M(kestrel.stations.station_info) results
author:
  - Kestrel developers (@kestrel)
notes:
  - "Host variables: C(kestrel_site), C(kestrel_sites), C(kestrel_station),
    C(kestrel_adapter), C(kestrel_link), C(kestrel_model),
    C(kestrel_manufacturer), C(kestrel_product), C(kestrel_firmware_version),
    C(kestrel_type), C(kestrel_essid), C(kestrel_channel), C(kestrel_domain),
    and C(kestrel_adapters) (the adapter of each site PC, by site PC)."
"""

EXAMPLES = r"""
# stations.kestrel.yml
plugin: kestrel.stations.stations
scans: scans
keyed_groups:
  - key: kestrel_model
    prefix: kestrel_model
  - key: kestrel_firmware_version
    prefix: kestrel_firmware
compose:
  kestrel_outdated: kestrel_firmware_version is version('2.1.3', '<')
"""

import json
import os

from ansible.errors import AnsibleParserError
from ansible.inventory.group import to_safe_group_name
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.inventory import BaseInventoryPlugin, Cacheable, Constructable

# The scan row's key for each host variable.
HOST_VARIABLES = (
    ("kestrel_adapter", "adapter"),
    ("kestrel_link", "link"),
    ("kestrel_model", "model"),
    ("kestrel_manufacturer", "manufacturer"),
    ("kestrel_product", "product"),
    ("kestrel_firmware_version", "firmware_version"),
    ("kestrel_type", "type"),
    ("kestrel_essid", "essid"),
    ("kestrel_channel", "channel"),
    ("kestrel_domain", "domain"),
)


def read_scans(folder):
    """{site: [rows]} of every SITE.json in folder, in name order."""
    try:
        names = sorted(name for name in os.listdir(folder) if name.endswith(".json"))
    except OSError as error:
        raise AnsibleParserError("cannot read the scans folder %s: %s" % (folder, to_native(error)))
    scans = []
    for name in names:
        path = os.path.join(folder, name)
        try:
            with open(path, "r") as scan:
                rows = json.load(scan)
        except (IOError, OSError, ValueError) as error:
            raise AnsibleParserError("%s: not a scan (%s)" % (path, to_native(error)))
        if isinstance(rows, dict):
            rows = rows.get("stations")
        if not isinstance(rows, list) or not all(isinstance(r, dict) and r.get("station")
                                                 for r in rows):
            raise AnsibleParserError("%s: not a list of stations as station_info returns it" % path)
        scans.append((name[:-len(".json")], rows))
    return scans


def stations_of(scans):
    """{address: host variables}, each station once, with every site that found it."""
    stations = {}
    for site, rows in scans:
        for row in rows:
            address = row["station"]
            if address in stations:
                host = stations[address]
                if site not in host["kestrel_sites"]:
                    host["kestrel_sites"].append(site)
                    host["kestrel_adapters"][site] = row.get("adapter")
                continue
            host = dict(kestrel_station=address, kestrel_site=site, kestrel_sites=[site],
                        kestrel_adapters={site: row.get("adapter")})
            for variable, key in HOST_VARIABLES:
                host[variable] = row.get(key)
            stations[address] = host
    return stations


class InventoryModule(BaseInventoryPlugin, Constructable, Cacheable):

    NAME = "kestrel.stations.stations"

    def verify_file(self, path):
        return super(InventoryModule, self).verify_file(path) and path.endswith(
            ("kestrel.yml", "kestrel.yaml"))

    def parse(self, inventory, loader, path, cache=True):
        super(InventoryModule, self).parse(inventory, loader, path, cache)
        self._read_config_data(path)
        folder = os.path.expanduser(self.get_option("scans"))
        if not os.path.isabs(folder):
            folder = os.path.join(os.path.dirname(path), folder)

        cache_key = self.get_cache_key(path)
        use_cache = self.get_option("cache") and cache
        update_cache = self.get_option("cache") and not cache
        stations = None
        if use_cache:
            try:
                stations = self._cache[cache_key]
            except KeyError:
                update_cache = True
        if stations is None:
            stations = stations_of(read_scans(folder))
        if update_cache:
            self._cache[cache_key] = stations
        self.add_stations(stations)

    def add_stations(self, stations):
        strict = self.get_option("strict")
        self.inventory.add_group("kestrel_stations")
        for address in sorted(stations):
            host = stations[address]
            self.inventory.add_host(address, group="kestrel_stations")
            for site in host["kestrel_sites"]:
                group = self.inventory.add_group(to_safe_group_name("kestrel_site_%s" % site))
                self.inventory.add_child(group, address)
            for name, value in host.items():
                self.inventory.set_variable(address, name, value)
            variables = self.inventory.get_host(address).get_vars()
            self._set_composite_vars(self.get_option("compose"), variables, address, strict=strict)
            self._add_host_to_composed_groups(self.get_option("groups"), variables, address,
                                              strict=strict)
            self._add_host_to_keyed_groups(self.get_option("keyed_groups"), variables, address,
                                           strict=strict)
