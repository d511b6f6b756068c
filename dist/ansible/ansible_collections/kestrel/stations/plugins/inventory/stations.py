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
    found it and in C(kestrel_stations). A character that a group name cannot
    hold becomes C(_) (C(site-a.example) gives C(kestrel_site_site_a_example)).
  - A scan file that cannot be read or is no scan leaves out the stations of
    its site PC, with a warning naming the file and why; the other sites'
    stations stay. With I(strict) the inventory fails instead. A scans folder
    that cannot be read fails the inventory either way. Ansible goes on
    without an inventory source that failed unless told otherwise - set
    C(any_unparsed_is_failed) in C([inventory]) of C(ansible.cfg), or
    C(ANSIBLE_INVENTORY_ANY_UNPARSED_IS_FAILED=True), to make a play stop.
  - Each station carries C(kestrel_scan_time), the time its newest scan file
    was written (UTC, ISO 8601); I(max_scan_age) leaves out, with a warning,
    the stations whose newest scan is older.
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
  strict:
    description:
      - Fail the inventory on a scan file that cannot be read or is no scan,
        instead of leaving out its site's stations with a warning.
      - As in every constructed inventory, also fail on an entry of I(compose),
        I(groups) or I(keyed_groups) that cannot be evaluated.
    type: bool
    default: false
    version_added: "2.2.0"
  max_scan_age:
    description:
      - Leave out, with a warning, the stations whose newest scan file is older
        than this - seconds, or a number followed by C(s), C(m), C(h) or C(d).
      - All stations are kept when not given.
    type: str
    version_added: "2.2.0"
requirements:
  - scan files written by M(kestrel.stations.station_info) results
author:
  - Kestrel developers (@kestrel)
notes:
  - "Host variables: C(kestrel_site), C(kestrel_sites), C(kestrel_station),
    C(kestrel_adapter), C(kestrel_link), C(kestrel_model),
    C(kestrel_manufacturer), C(kestrel_product), C(kestrel_firmware_version),
    C(kestrel_type), C(kestrel_essid), C(kestrel_channel), C(kestrel_domain),
    C(kestrel_adapters) (the adapter of each site PC, by site PC) and
    C(kestrel_scan_time)."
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
# Stations not seen by a scan of the last day are left out.
max_scan_age: 1d
"""

import datetime
import json
import os
import re
import time

from ansible.errors import AnsibleParserError
from ansible.inventory.group import to_safe_group_name
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.inventory import BaseInventoryPlugin, Cacheable, Constructable
from ansible.utils.display import Display

display = Display()

UTC = datetime.timezone.utc
# Sortable as text: the newest of two times is the greater string.
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
AGE_UNITS = {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}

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


def scan_time_text(seconds):
    """A file's time as kestrel_scan_time holds it: UTC, ISO 8601."""
    return datetime.datetime.fromtimestamp(int(seconds), UTC).strftime(TIME_FORMAT)


def age_seconds(text):
    """max_scan_age in seconds: "3600", "90s", "30m", "2h", "1d"."""
    match = re.fullmatch(r"\s*(\d+)\s*([smhd]?)\s*", str(text))
    if not match:
        raise AnsibleParserError("max_scan_age: %s is no age (seconds, or a number followed by "
                                 "s, m, h or d)" % text)
    return int(match.group(1)) * AGE_UNITS[match.group(2)]


def read_scan(path):
    """The rows of one scan file; ValueError says why it is none."""
    try:
        with open(path, "r") as scan:
            rows = json.load(scan)
    except (IOError, OSError) as error:
        raise ValueError("cannot be read: %s" % to_native(error))
    except ValueError as error:
        raise ValueError("not JSON: %s" % to_native(error))
    if isinstance(rows, dict):
        rows = rows.get("stations")
    if not isinstance(rows, list) or not all(isinstance(r, dict) and isinstance(r.get("station"), str)
                                             and r.get("station") for r in rows):
        raise ValueError("not a list of stations as station_info returns it")
    return rows


def read_scans(folder, skipped):
    """[(site, rows, scan time)] of every SITE.json in folder, in name order;
    a file that is no scan is named in skipped with why."""
    try:
        names = sorted(name for name in os.listdir(folder) if name.endswith(".json"))
    except OSError as error:
        raise AnsibleParserError("cannot read the scans folder %s: %s" % (folder, to_native(error)))
    scans = []
    for name in names:
        path = os.path.join(folder, name)
        try:
            rows = read_scan(path)
            written = os.stat(path).st_mtime
        except (ValueError, OSError) as error:
            skipped.append((path, to_native(error)))
            continue
        scans.append((name[:-len(".json")], rows, scan_time_text(written)))
    return scans


def stations_of(scans):
    """{address: host variables}, each station once, with every site that
    found it and the time of its newest scan."""
    stations = {}
    for site, rows, scanned in scans:
        for row in rows:
            address = row["station"]
            if address in stations:
                host = stations[address]
                if site not in host["kestrel_sites"]:
                    host["kestrel_sites"].append(site)
                    host["kestrel_adapters"][site] = row.get("adapter")
                host["kestrel_scan_time"] = max(host["kestrel_scan_time"], scanned)
                continue
            host = dict(kestrel_station=address, kestrel_site=site, kestrel_sites=[site],
                        kestrel_adapters={site: row.get("adapter")}, kestrel_scan_time=scanned)
            for variable, key in HOST_VARIABLES:
                host[variable] = row.get(key)
            stations[address] = host
    return stations


def too_old(stations, max_age, now):
    """The addresses whose newest scan is older than max_age seconds at now."""
    oldest = scan_time_text(now - max_age)
    return sorted(address for address, host in stations.items()
                  if host.get("kestrel_scan_time", "") < oldest)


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
            skipped = []
            stations = stations_of(read_scans(folder, skipped))
            for scan, why in skipped:
                if self.get_option("strict"):
                    raise AnsibleParserError("%s: not a scan (%s)" % (scan, why))
                display.warning("%s: not a scan (%s); the stations of its site are left out"
                                % (scan, why))
        if update_cache:
            self._cache[cache_key] = stations
        max_age = self.get_option("max_scan_age")
        if max_age is not None:
            old = too_old(stations, age_seconds(max_age), time.time())
            if old:
                display.warning("left out, their newest scan being older than %s: %s"
                                % (max_age, ", ".join(old)))
                stations = dict((a, h) for a, h in stations.items() if a not in old)
        self.add_stations(stations)

    def add_stations(self, stations):
        strict = self.get_option("strict")
        self.inventory.add_group("kestrel_stations")
        for address in sorted(stations):
            host = stations[address]
            self.inventory.add_host(address, group="kestrel_stations")
            for site in host["kestrel_sites"]:
                # Forced: a site PC named site-a.example still gives a group
                # that plays can name.
                name = to_safe_group_name("kestrel_site_%s" % site, force=True, silent=True)
                self.inventory.add_child(self.inventory.add_group(name), address)
            for name, value in host.items():
                self.inventory.set_variable(address, name, value)
            variables = self.inventory.get_host(address).get_vars()
            self._set_composite_vars(self.get_option("compose"), variables, address, strict=strict)
            self._add_host_to_composed_groups(self.get_option("groups"), variables, address,
                                              strict=strict)
            self._add_host_to_keyed_groups(self.get_option("keyed_groups"), variables, address,
                                           strict=strict)
