#!/usr/bin/env python3
"""Runs every query README.md shows an operator and every query of the Grafana
dashboard against a live Prometheus, and checks each gives what its text or
panel says about the site the caller set up.

shipped_queries.py README DASHBOARD PROMETHEUS_URL SITE_JSON

SITE_JSON describes the site: {"instance": "site1", "up": [...], "down": [...],
"drift": [[station, field], ...], "exclude": [...], "models": {model: n},
"adapters": {"opened": [...], "failed": [...]}, "link_up": bool, "alerts":
[[alertname, station or adapter], ...], "firing": [...], "history": {"changed":
[...], "outside": [...]}}. link_up says whether the metrics carry
kestrel_adapter_link_up; alerts are those pending or firing, one per cause,
firing those of them already firing; history the stations the history holds
and those whose last change was made outside Kestrel. The queries are taken
from the shipped files themselves (the panels' and the annotations'), so that
a query edited there is the one tested.
"""
import json
import re
import sys
import time
import urllib.parse
import urllib.request

failures = []


def fail(where, why):
    failures.append(f"{where}: {why}")


def api(url, path, params):
    query = urllib.parse.urlencode(params)
    with urllib.request.urlopen(f"{url}/api/v1/{path}?{query}", timeout=10) as reply:
        body = json.load(reply)
    if body.get("status") != "success":
        raise RuntimeError(body)
    return body["data"]


def instant(url, expr):
    data = api(url, "query", {"query": expr})
    return [(r["metric"], float(r["value"][1])) for r in data["result"]]


def last_points(url, expr):
    end = time.time()
    data = api(url, "query_range", {"query": expr, "start": end - 60, "end": end, "step": 5})
    return [(r["metric"], float(r["values"][-1][1])) for r in data["result"]]


def readme_queries(path):
    """The indented block after "Queries an operator types:": query, then
    its comment after "#"."""
    lines = open(path, encoding="utf-8").read().splitlines()
    start = lines.index("Queries an operator types:") + 1
    queries = []
    for line in lines[start:]:
        if not line.strip():
            if queries:
                break
            continue
        if not line.startswith("    "):
            break
        expr, _, comment = line.strip().partition(" #")
        queries.append((expr.strip(), comment.strip()))
    return queries


def dashboard_targets(path):
    dashboard = json.load(open(path, encoding="utf-8"))
    panels = []
    for panel in dashboard["panels"]:
        panels.append(panel)
        panels.extend(panel.get("panels", []))  # collapsed rows
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    targets = [(p, t) for p in panels for t in p.get("targets", [])]
    # An annotation's query runs as Grafana runs it, over a range; it is
    # checked as a panel of its own name.
    for annotation in dashboard.get("annotations", {}).get("list", []):
        if "expr" in annotation:
            targets.append(({"title": f"annotation {annotation['name']}"},
                            {"refId": "expr", "expr": annotation["expr"]}))
    return variables, targets


def substitute(expr, values):
    for name, value in values.items():
        expr = expr.replace("${%s}" % name, value).replace("$" + name, value)
    left = re.findall(r"\$\{?\w+", expr)
    if left:
        raise ValueError(f"variables left in {expr!r}: {left}")
    return expr


def by(rows, *labels):
    return {tuple(m.get(l, "") for l in labels) if len(labels) > 1 else m.get(labels[0], ""): v
            for m, v in rows}


def down_now(site, rows):
    """Each down station once; a station whose identity is known shows its
    model and firmware, one never found shows none."""
    if sorted(m["station"] for m, _ in rows) != sorted(site["down"]):
        return False
    known = {m["station"]: m.get("model", "") for m, _ in rows}
    return all(model == site["down_models"].get(s, "") for s, model in known.items())


def check_readme(url, site, path):
    n = len(site["down"])
    checks = {
        "stations down per site": lambda rows: by(rows, "instance") == {site["instance"]: n},
        "stations down, with their model and firmware": lambda rows: down_now(site, rows),
        "firmware versions per model": lambda rows: (
            {m: sum(v for (model, fw), v in by(rows, "model", "firmware_version").items()
                    if model == m) for m in site["models"]} == site["models"]
            and all(m.get("firmware_version") for m, _ in rows)),
        "what differs from the desired state": lambda rows: (
            sorted(by(rows, "station", "field")) == sorted(map(tuple, site["drift"]))),
        "stations open to every address but the listed": lambda rows: (
            sorted(by(rows, "station")) == sorted(site["exclude"])),
    }
    queries = readme_queries(path)
    if len(queries) < len(checks):
        fail("README", f"found {len(queries)} queries, not {len(checks)}")
    for expr, comment in queries:
        where = f"README query {expr!r}"
        if comment not in checks:
            fail(where, f"no check for the comment {comment!r}")
            continue
        rows = instant(url, expr)
        if not checks[comment](rows):
            fail(where, f"gave {rows}")


def panel_checks(site):
    """What each panel shows of the site, by title and query: a test of the
    rows a query gives (None: the query may give nothing)."""
    inst, up, down = site["instance"], site["up"], site["down"]
    adapters = site["adapters"]
    one = lambda want: lambda rows: [v for _, v in rows] == [want]
    stations = lambda want: lambda rows: sorted(m["station"] for m, _ in rows) == sorted(want)
    per_site = lambda want: lambda rows: by(rows, "instance") == {inst: want}
    fresh = lambda rows: by(rows, "instance").keys() == {inst} and all(0 <= v < 900 for _, v in rows)
    per_adapter = lambda want: lambda rows: by(rows, "adapter") == want
    opened = {a: 1.0 for a in adapters["opened"]} | {a: 0.0 for a in adapters["failed"]}
    failed = {a: 0.0 for a in adapters["opened"]} | {a: 1.0 for a in adapters["failed"]}

    def firmware(rows):
        counts = {}
        for m, v in rows:
            counts[m["model"]] = counts.get(m["model"], 0) + v
        return counts == site["models"] and all(m.get("firmware_version") for m, _ in rows)

    return {
        ("Sites reporting", "A"): one(1),
        ("Sites with stale metrics", "A"): one(0),
        ("Stations up", "A"): one(len(up)),
        ("Stations down", "A"): one(len(down)),
        ("Stations not in their desired state", "A"): one(site["not_in_desired_state"]),
        ("Adapters at fault", "A"): one(len(adapters["failed"])),
        ("Sites", "A"): per_site(len(up)),
        ("Sites", "B"): per_site(len(down)),
        ("Sites", "C"): fresh,
        ("Sites", "D"): per_site(0 if adapters["failed"] else 1),
        ("Stations down per site", "A"): per_site(len(down)),
        ("Stations down now", "A"): lambda rows: down_now(site, rows),
        ("Firmware versions per model", "A"): firmware,
        ("Drift from the desired state", "A"): lambda rows: (
            sorted(by(rows, "station", "field")) == sorted(map(tuple, site["drift"]))),
        ("Adapter health", "A"): per_adapter(opened),
        # Every adapter of the test has a link but those listed without
        # one: the one that cannot be opened has its cable too.
        ("Adapter health", "B"): (per_adapter({a: 1.0 for a in adapters["opened"] + adapters["failed"]}
                                              | {a: 0.0 for a in adapters["no_link"]})
                                  if site["link_up"] else None),
        ("Adapter health", "C"): per_adapter(site["adapter_stations"]),
        ("Adapter health", "D"): per_adapter(failed),
        ("Adapter health", "E"): lambda rows: sorted(by(rows, "adapter")) == sorted(adapters["failed"])
                                 and all(m.get("reason") for m, _ in rows),
        ("Metrics age", "A"): fresh,
        ("Last changes per station", "A"): lambda rows: (
            sorted(by(rows, "station")) == sorted(site["history"]["changed"])
            and all(time.time() - 3600 < v / 1000 <= time.time() + 60 for _, v in rows)),
        ("Last changes per station", "B"): lambda rows: by(rows, "station") == {
            s: 1.0 if s in site["history"]["outside"] else 0.0 for s in site["history"]["changed"]},
        ("Stations changed outside Kestrel (last day)", "A"): one(len(site["history"]["outside"])),
        ("annotation Kestrel alerts", "expr"): lambda rows: sorted(
            (m["alertname"], m.get("station", m.get("adapter", ""))) for m, _ in rows
        ) == sorted(map(tuple, site["firing"])),
    }


def check_dashboard(url, site, path):
    variables, targets = dashboard_targets(path)
    # The instance variable lists the site, and the panels are checked with
    # it chosen alone and with "All" (the variable's allValue).
    var = variables["instance"]
    match = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", var["definition"])
    values = api(url, f"label/{match.group(2)}/values", {"match[]": match.group(1)})
    if values != [site["instance"]]:
        fail("instance variable", f"lists {values}")
    checks = panel_checks(site)
    seen = set()
    for choice in (site["instance"], var["allValue"]):
        for panel, target in targets:
            key = (panel["title"], target["refId"])
            seen.add(key)
            where = f"panel {key} with instance={choice!r}"
            if key not in checks:
                fail(where, "no check for this query")
                continue
            expr = substitute(target["expr"], {"instance": choice})
            rows = (instant if target.get("instant") else last_points)(url, expr)
            check = checks[key]
            if check is None:
                continue
            if not rows:
                fail(where, f"empty: {expr}")
            elif not check(rows):
                fail(where, f"gave {rows}")
    for key in checks.keys() - seen:
        fail(f"panel {key}", "checked but not on the dashboard")
    # No panel is empty: each has a query that gives rows.
    for panel in {p["title"] for p, _ in targets}:
        if all(checks.get((panel, t["refId"])) is None for p, t in targets if p["title"] == panel):
            fail(f"panel {panel!r}", "no query of it is checked")


def check_alerts(url, site):
    """Every rule of the shipped file evaluates without error on the site's
    metrics, and the alerts pending or firing are the site's, one per cause.
    The rules run every second: a few rounds settle them."""
    want = sorted(map(tuple, site["alerts"]))
    for _ in range(20):
        groups = api(url, "rules", {})["groups"]
        rules = [r for g in groups for r in g["rules"]]
        bad = [(r["name"], r.get("lastError")) for r in rules if r.get("health") != "ok"]
        alerts = api(url, "alerts", {})["alerts"]
        got = sorted((a["labels"]["alertname"], a["labels"].get("station", a["labels"].get("adapter", "")))
                     for a in alerts if a["state"] in ("pending", "firing"))
        if rules and not bad and got == want:
            return
        time.sleep(0.5)
    if not rules:
        fail("alert rules", "none loaded")
    for name, error in bad:
        fail(f"rule {name}", f"does not evaluate: {error}")
    if got != want:
        fail("alerts", f"pending or firing: {got}, not {want}")


def main():
    readme, dashboard, url, site_file = sys.argv[1:5]
    site = json.load(open(site_file, encoding="utf-8"))
    check_readme(url, site, readme)
    check_dashboard(url, site, dashboard)
    check_alerts(url, site)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
