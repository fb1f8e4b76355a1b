#!/usr/bin/env python3
"""Checks the shipped Grafana dashboard: its structure (panels with a
datasource, a place on the grid and queries; unique ids; the template
variables the queries use), every query as PromQL (each becomes a recording
rule that `promtool check rules` parses), and that every series a query or an
alerting rule uses is one the metrics table of the operating guide lists.

    check_dashboard.py <dashboard.json> <rules.yml> <docs/operating.md>
"""
import json
import re
import subprocess
import sys
import tempfile

# Grafana's variables as a query would see them
VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$job": "orvane-agent", "$instance": ".*"}
SERIES = re.compile(r"\b((?:orv|process)_[a-z_]+)\b")
# a histogram's series are listed under the family's name
SUFFIXES = ("_bucket", "_sum", "_count")


def fail(msg):
    print("check_dashboard: " + msg)
    sys.exit(1)


def family(name):
    for s in SUFFIXES:
        if name.endswith(s):
            return name[: -len(s)]
    return name


def main():
    dash_path, rules_path, guide_path = sys.argv[1:4]
    with open(dash_path) as f:
        dash = json.load(f)
    if dash.get("uid") != "orvane-agent" or not dash.get("title"):
        fail("the dashboard needs its uid and title")
    variables = {v["name"] for v in dash.get("templating", {}).get("list", [])}
    for v in ("datasource", "job", "instance"):
        if v not in variables:
            fail("template variable %s is missing" % v)

    exprs, ids = [], set()
    for p in dash.get("panels", []):
        if p.get("id") in ids:
            fail("panel id %s used twice" % p.get("id"))
        ids.add(p.get("id"))
        g = p.get("gridPos", {})
        if not all(k in g for k in ("x", "y", "w", "h")) or g["x"] + g["w"] > 24:
            fail("panel %r has no place on the grid" % p.get("title"))
        if p.get("type") == "row":
            continue
        if p.get("datasource", {}).get("uid") != "${datasource}":
            fail("panel %r does not use the datasource variable" % p.get("title"))
        targets = p.get("targets", [])
        if not targets or not all(t.get("expr") for t in targets):
            fail("panel %r has no query" % p.get("title"))
        exprs += [t["expr"] for t in targets]
    if len(exprs) < 10:
        fail("only %d queries" % len(exprs))

    rules = ["groups:", "  - name: dashboard", "    rules:"]
    for i, e in enumerate(exprs):
        for k, v in VARIABLES.items():
            e = e.replace(k, v)
        if "$" in e:
            fail("unknown variable in %r" % e)
        rules += ["      - record: dashboard:query_%d" % i, "        expr: %s" % json.dumps(e)]
    with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
        f.write("\n".join(rules) + "\n")
        f.flush()
        r = subprocess.run(["promtool", "check", "rules", f.name], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail("a query does not parse:\n" + r.stdout + r.stderr)

    with open(guide_path) as f:
        listed = set(re.findall(r"^\| `((?:orv|process)_[a-z_]+)`", f.read(), re.M))
    with open(rules_path) as f:
        used = set(SERIES.findall(f.read())) | {n for e in exprs for n in SERIES.findall(e)}
    missing = sorted(n for n in used if family(n) not in listed)
    if missing:
        fail("not in the metrics table of %s: %s" % (guide_path, ", ".join(missing)))
    print("check_dashboard: %d panels, %d queries, %d series: OK" % (len(ids), len(exprs), len(used)))


if __name__ == "__main__":
    main()
