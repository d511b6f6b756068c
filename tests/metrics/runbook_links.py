#!/usr/bin/env python3
"""runbook_links.py RULES RUNBOOK

Every alert of the rules file has a summary, a description and a runbook_url
that leads to a section of the runbook named after the alert, and each
section says what the alert means, what to check and what to type."""
import re
import sys

import yaml

rules_path, runbook_path = sys.argv[1:3]
runbook = open(runbook_path, encoding="utf-8").read()
# The section of each "## " heading, under the anchor Markdown renderers give
# it (lower case, spaces to dashes, other punctuation dropped).
sections = {}
for heading, body in re.findall(r"^## ([^\n]+)\n(.*?)(?=^## |\Z)", runbook, re.M | re.S):
    anchor = re.sub(r"[^a-z0-9 -]", "", heading.strip().lower()).replace(" ", "-")
    sections[anchor] = (heading.strip(), body)

failures = []
alerts = [r for g in yaml.safe_load(open(rules_path, encoding="utf-8"))["groups"]
          for r in g["rules"] if "alert" in r]
for rule in alerts:
    name, notes = rule["alert"], rule.get("annotations", {})
    for key in ("summary", "description", "runbook_url"):
        if not notes.get(key):
            failures.append(f"{name}: no {key}")
    url = notes.get("runbook_url", "")
    match = re.fullmatch(r"file:///usr/share/kestrel/prometheus/RUNBOOK\.md#([a-z0-9-]+)", url)
    if not match:
        failures.append(f"{name}: runbook_url {url!r} is not a section of the installed runbook")
        continue
    heading, body = sections.get(match.group(1), ("", ""))
    if heading != name:
        failures.append(f"{name}: {url} leads to {heading or 'no section'}")
    for part in ("What it means", "What to check", "What to type"):
        if f"**{part}.**" not in body:
            failures.append(f"{name}: its runbook section does not say {part.lower()}")
unused = set(h for h, _ in sections.values()) - {r["alert"] for r in alerts}
if unused:
    failures.append(f"runbook sections of no alert: {sorted(unused)}")
for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
