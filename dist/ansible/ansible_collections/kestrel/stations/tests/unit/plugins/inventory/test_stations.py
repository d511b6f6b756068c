# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# The stations inventory plugin on scan folders made here: which stations
# become hosts, in which groups, and what a user is told about a scan that
# was left out.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import time

import pytest

from ansible.errors import AnsibleParserError
from ansible.inventory.data import InventoryData
from ansible.parsing.dataloader import DataLoader
from ansible.plugins.loader import inventory_loader
from ansible_collections.kestrel.stations.plugins.inventory import stations as plugin_module
from ansible_collections.kestrel.stations.plugins.inventory.stations import InventoryModule


def row(address, model="NR-11", version="2.0.0"):
    return dict(station=address, adapter="eth1", link="Ethernet", model=model,
                firmware_version=version, essid="x", channel=3)


SITE_A = [row("02-00-00-61-00-01"), row("02-00-00-61-00-02", model="NR-12")]
SITE_B = [row("02-00-00-62-00-01")]


@pytest.fixture
def warnings(monkeypatch):
    said = []
    monkeypatch.setattr(plugin_module.display, "warning", lambda text, *a, **k: said.append(text))
    return said


def fleet(tmp_path, scans, config=None, ages=None):
    """An inventory file over a scans folder of {site: content}; content is
    rows (written as JSON) or bytes (written as they are)."""
    folder = tmp_path / "scans"
    folder.mkdir()
    for site, content in scans.items():
        path = folder / ("%s.json" % site)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(json.dumps(content))
        if ages and site in ages:
            then = time.time() - ages[site]
            os.utime(str(path), (then, then))
    source = tmp_path / "fleet.kestrel.yml"
    lines = ["plugin: kestrel.stations.stations", "scans: scans"]
    for key, value in (config or {}).items():
        lines.append("%s: %s" % (key, json.dumps(value)))
    source.write_text("\n".join(lines) + "\n")
    return str(source)


def parse(source, cache=False):
    inventory = InventoryData()
    plugin = inventory_loader.get("kestrel.stations.stations")
    plugin.parse(inventory, DataLoader(), source, cache=cache)
    # What ansible-inventory does once every source is parsed.
    plugin.update_cache_if_changed()
    return inventory


def hosts_of(inventory, group):
    return sorted(host.name for host in inventory.groups[group].get_hosts())


@pytest.mark.parametrize("name, taken", [
    ("stations.kestrel.yml", True),
    ("stations.kestrel.yaml", True),
    ("kestrel.yml", True),
    ("stations.yml", False),
    ("stations.kestrel.json", False),
])
def test_only_files_named_for_the_plugin_are_taken(tmp_path, name, taken):
    path = tmp_path / name
    path.write_text("plugin: kestrel.stations.stations\nscans: scans\n")
    assert InventoryModule().verify_file(str(path)) is taken


def test_a_garbled_scan_leaves_out_its_site_with_a_warning_and_keeps_the_others(tmp_path, warnings):
    source = fleet(tmp_path, {"sitea": SITE_A, "siteb": b'[{"station": "02-00-00-62-00-01", '})
    inventory = parse(source)
    assert hosts_of(inventory, "kestrel_stations") == ["02-00-00-61-00-01", "02-00-00-61-00-02"]
    assert "kestrel_site_siteb" not in inventory.groups
    assert len(warnings) == 1
    assert str(tmp_path / "scans" / "siteb.json") in warnings[0]
    assert "not JSON" in warnings[0]


@pytest.mark.parametrize("content, why", [
    (b'{"stations": "none"}', "not a list of stations"),
    (b'[{"essid": "no address"}]', "not a list of stations"),
    (b'\xff\xfe', "not JSON"),
])
def test_a_file_that_is_no_scan_is_named_with_why(tmp_path, warnings, content, why):
    inventory = parse(fleet(tmp_path, {"sitea": SITE_A, "siteb": content}))
    assert hosts_of(inventory, "kestrel_site_sitea") == ["02-00-00-61-00-01", "02-00-00-61-00-02"]
    assert len(warnings) == 1 and "siteb.json" in warnings[0] and why in warnings[0]


def test_strict_fails_the_inventory_on_a_garbled_scan(tmp_path, warnings):
    source = fleet(tmp_path, {"sitea": SITE_A, "siteb": b"not json"}, config=dict(strict=True))
    with pytest.raises(AnsibleParserError) as failure:
        parse(source)
    assert "siteb.json" in str(failure.value)


def test_a_missing_scans_folder_fails_the_inventory_naming_it(tmp_path):
    source = tmp_path / "fleet.kestrel.yml"
    source.write_text("plugin: kestrel.stations.stations\nscans: nowhere\n")
    with pytest.raises(AnsibleParserError) as failure:
        parse(str(source))
    assert str(tmp_path / "nowhere") in str(failure.value)


@pytest.mark.parametrize("site, group", [
    ("site-a.example", "kestrel_site_site_a_example"),
    ("pc.north-2", "kestrel_site_pc_north_2"),
    ("sitea", "kestrel_site_sitea"),
])
def test_site_groups_are_valid_group_names(tmp_path, warnings, site, group):
    inventory = parse(fleet(tmp_path, {site: SITE_B}))
    assert hosts_of(inventory, group) == ["02-00-00-62-00-01"]
    assert inventory.get_host("02-00-00-62-00-01").vars["kestrel_site"] == site
    assert warnings == []


def test_each_station_carries_the_time_of_its_newest_scan(tmp_path):
    inventory = parse(fleet(tmp_path, {"sitea": SITE_A, "sitex": SITE_A}, ages={"sitea": 7200}))
    scanned = inventory.get_host("02-00-00-61-00-01").vars
    assert scanned["kestrel_sites"] == ["sitea", "sitex"]
    newest = os.stat(str(tmp_path / "scans" / "sitex.json")).st_mtime
    assert scanned["kestrel_scan_time"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(newest))


@pytest.mark.parametrize("max_age, kept", [
    ("1h", ["02-00-00-62-00-01"]),
    ("3600", ["02-00-00-62-00-01"]),
    ("2d", ["02-00-00-61-00-01", "02-00-00-61-00-02", "02-00-00-62-00-01"]),
])
def test_max_scan_age_leaves_out_stations_of_old_scans_with_a_warning(tmp_path, warnings, max_age, kept):
    inventory = parse(fleet(tmp_path, {"sitea": SITE_A, "siteb": SITE_B}, config=dict(max_scan_age=max_age),
                            ages={"sitea": 3 * 3600}))
    assert hosts_of(inventory, "kestrel_stations") == kept
    if len(kept) == 1:
        assert len(warnings) == 1
        assert "02-00-00-61-00-01, 02-00-00-61-00-02" in warnings[0] and max_age in warnings[0]
    else:
        assert warnings == []


def test_a_station_seen_again_by_a_newer_scan_is_kept(tmp_path, warnings):
    source = fleet(tmp_path, {"sitea": SITE_A, "sitex": [row("02-00-00-61-00-01")]},
                   config=dict(max_scan_age="1h"), ages={"sitea": 3 * 3600})
    assert hosts_of(parse(source), "kestrel_stations") == ["02-00-00-61-00-01"]


def test_a_max_scan_age_that_is_no_age_fails(tmp_path):
    with pytest.raises(AnsibleParserError, match="max_scan_age: soon is no age"):
        parse(fleet(tmp_path, {"sitea": SITE_A}, config=dict(max_scan_age="soon")))


def test_the_cache_serves_the_stations_without_reading_the_scans_again(tmp_path):
    source = fleet(tmp_path, {"sitea": SITE_A},
                   config=dict(cache=True, cache_plugin="ansible.builtin.jsonfile",
                               cache_connection=str(tmp_path / "cache")))
    # cache=False at parse time: the cache is refreshed from the scans.
    assert hosts_of(parse(source, cache=False), "kestrel_stations") == [
        "02-00-00-61-00-01", "02-00-00-61-00-02"]
    os.unlink(str(tmp_path / "scans" / "sitea.json"))
    inventory = parse(source, cache=True)
    assert hosts_of(inventory, "kestrel_site_sitea") == ["02-00-00-61-00-01", "02-00-00-61-00-02"]
    assert inventory.get_host("02-00-00-61-00-02").vars["kestrel_model"] == "NR-12"


def test_keyed_groups_and_compose_reach_every_station(tmp_path):
    source = fleet(tmp_path, {"sitea": SITE_A, "siteb": SITE_B}, config=dict(
        keyed_groups=[dict(key="kestrel_model", prefix="kestrel_model")],
        compose=dict(kestrel_outdated="kestrel_firmware_version is version('2.1.3', '<')")))
    inventory = parse(source)
    assert hosts_of(inventory, "kestrel_model_NR_11") == ["02-00-00-61-00-01", "02-00-00-62-00-01"]
    assert inventory.get_host("02-00-00-62-00-01").vars["kestrel_outdated"] is True
