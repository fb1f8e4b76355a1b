#!/usr/bin/env python3
"""Puts perfkit runs of the agent beside runs of the Go reference agent.

perfkit's benchserver ends its output with one "metric value unit" line per
result; the figures of the agent under test are the "agent_*" metrics, in a
run of the reference agent as much as in a run of ours. The runs are given in
pairs measured back to back (reference, then ours), and every ratio is taken
within a pair, so that both sides of a ratio saw the same state of the machine.

    perfkit_compare.py REF1 AGENT1 [REF2 AGENT2 ...]

prints one table: figure | agent | Go reference | ratio | target | verdict.
With several pairs a cell shows the lowest and highest value ("144-157"); a
target is MET only when every pair meets it. Exit status 0 when the table
could be made (targets missed or not), 2 on bad input.
"""

import math
import re
import sys

# name value unit, as benchserver writes them
_METRIC = re.compile(r"^([a-z][a-z0-9_]*) (-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?) (\S+)$")
_SIZES = re.compile(r"^(\d+) MiB per direction, (\d+) dials, (\d+) parallel relays, (\d+) idle relays$")


class Run:
    """The results of one benchserver run."""

    def __init__(self, metrics, units, sizes, agent):
        self.metrics = metrics  # name -> value
        self.units = units      # name -> unit
        self.sizes = sizes      # mib, dials, parallel, idle (or None)
        self.agent = agent      # benchserver's "agent:" line

    def get(self, name):
        return self.metrics.get(name)

    def failures(self):
        f = self.metrics.get("failures")
        return None if f is None else int(f)


def parse(text):
    metrics, units, sizes, agent = {}, {}, None, ""
    for line in text.splitlines():
        line = line.strip()
        m = _METRIC.match(line)
        if m:
            metrics[m.group(1)] = float(m.group(2))
            units[m.group(1)] = m.group(3)
            continue
        m = _SIZES.match(line)
        if m:
            sizes = dict(zip(("mib", "dials", "parallel", "idle"), map(int, m.groups())))
        elif line.startswith("agent: "):
            agent = line[len("agent: "):]
    return Run(metrics, units, sizes, agent)


# Where a target is a ratio, the ratio is ours over the reference's.
HIGHER, LOWER = ">=", "<="


class Figure:
    def __init__(self, label, metric, unit, ratio_goal=None, abs_goal=None):
        self.label = label
        self.metric = metric
        self.unit = unit
        self.ratio_goal = ratio_goal  # (HIGHER or LOWER, bound) on agent/reference
        self.abs_goal = abs_goal      # (HIGHER or LOWER, bound) on the agent's own value

    def target_text(self):
        if self.ratio_goal:
            return "ratio %s %s" % self.ratio_goal
        if self.abs_goal:
            return "%s %g %s" % (self.abs_goal[0], self.abs_goal[1], self.unit)
        return ""


def figures(parallel):
    return [
        Figure("one relay, server->target", "agent_s2t", "MiB/s", (HIGHER, 1.3)),
        Figure("one relay, target->server", "agent_t2s", "MiB/s", (HIGHER, 1.3)),
        Figure("%s relays, both ways" % parallel, "agent_parallel", "MiB/s", (HIGHER, 1.1)),
        Figure("CPU per GiB, server->target", "agent_cpu_per_gib_s2t", "core-s", (LOWER, 0.7)),
        Figure("CPU per GiB, target->server", "agent_cpu_per_gib_t2s", "core-s", (LOWER, 0.7)),
        Figure("CPU per GiB, %s relays" % parallel, "agent_cpu_per_gib_parallel", "core-s", (LOWER, 0.7)),
        Figure("memory per idle relay", "agent_rss_per_idle_relay", "KiB", abs_goal=(LOWER, 48)),
        Figure("dial p50", "agent_dial_p50", "ms", (LOWER, 0.85)),
        Figure("dial p99", "agent_dial_p99", "ms"),
        # no targets: whether the bench set the pace (see the note under the table)
        Figure("bench sender busy, server->target", "agent_bench_sender_s2t", "core"),
        Figure("bench receiver busy, target->server", "agent_bench_receiver_t2s", "core"),
    ]


def _meets(value, goal):
    op, bound = goal
    return value >= bound if op == HIGHER else value <= bound


def _fmt(x):
    if x is None or math.isnan(x):
        return "-"
    if abs(x) >= 100:
        return "%.0f" % x
    if abs(x) >= 10:
        return "%.1f" % x
    return "%.2f" % x


def _span(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    return _fmt(lo) if _fmt(lo) == _fmt(hi) else "%s-%s" % (_fmt(lo), _fmt(hi))


def _sizes(pairs):
    return next((r.sizes for pair in pairs for r in pair if r.sizes), None)


def compare(pairs):
    """Rows for the table: (label, agent, reference, ratio, target, verdict)."""
    sizes = _sizes(pairs)
    parallel = str(sizes["parallel"]) if sizes else "parallel"
    rows = []
    for f in figures(parallel):
        a = [ours.get(f.metric) for _, ours in pairs]
        r = [ref.get(f.metric) for ref, _ in pairs]
        ratios = [x / y if x is not None and y else None for x, y in zip(a, r)]
        verdict = ""
        if f.ratio_goal or f.abs_goal:
            checked = ratios if f.ratio_goal else a
            goal = f.ratio_goal or f.abs_goal
            known = [v for v in checked if v is not None]
            met = sum(1 for v in known if _meets(v, goal))
            if not known:
                verdict = "n/a"
            elif met == len(checked):
                verdict = "MET"
            elif met == 0:
                verdict = "MISSED"
            else:
                verdict = "MISSED (%d of %d pairs met)" % (met, len(checked))
        rows.append((f.label + " (" + f.unit + ")", _span(a), _span(r), _span(ratios), f.target_text(), verdict))
    return rows


def render(pairs, rows):
    head = ("figure", "agent", "Go reference", "ratio", "target", "verdict")
    widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]
    out = []

    def line(cells):
        out.append("  ".join(str(c).ljust(w) if i == 0 or i >= 4 else str(c).rjust(w)
                             for i, (c, w) in enumerate(zip(cells, widths))).rstrip())

    line(head)
    out.append("-" * (sum(widths) + 2 * (len(widths) - 1)))
    for row in rows:
        line(row)
    out.append("-" * (sum(widths) + 2 * (len(widths) - 1)))
    s = _sizes(pairs)
    if s:
        out.append("%d pair(s) of runs, each: %d MiB per direction, %d dials, %d parallel relays, %d idle relays."
                   % (len(pairs), s["mib"], s["dials"], s["parallel"], s["idle"]))
    out.append("ratio = agent / Go reference within a pair (reference run first, then the agent, back to back);")
    out.append("a range shows the lowest and highest over the pairs; a target is MET when every pair meets it.")
    out.append("bench busy: the share of one core taken by the bench's goroutine that sends to the relay")
    out.append("(server->target) or receives from it (target->server); near 1.00 the bench set the pace, not the agent.")
    for i, (ref, ours) in enumerate(pairs, 1):
        bad = ["%s run: %s" % (who, "no result" if r.failures() is None else "%d failure(s)" % r.failures())
               for who, r in (("reference", ref), ("agent", ours)) if r.failures() != 0]
        if bad:
            out.append("pair %d: %s" % (i, "; ".join(bad)))
    return "\n".join(out)


def main(argv):
    files = argv[1:]
    if not files or len(files) % 2:
        sys.stderr.write("usage: perfkit_compare.py REF1 AGENT1 [REF2 AGENT2 ...]\n")
        return 2
    runs = []
    for path in files:
        try:
            with open(path, encoding="utf-8", errors="replace") as fh:
                runs.append(parse(fh.read()))
        except OSError as e:
            sys.stderr.write("perfkit_compare.py: %s\n" % e)
            return 2
    pairs = list(zip(runs[0::2], runs[1::2]))
    print(render(pairs, compare(pairs)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
