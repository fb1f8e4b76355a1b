#!/usr/bin/env python3
"""Tests of perfkit_compare.py: parsing captured benchserver output, and the
ratios and verdicts of the comparison table."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import perfkit_compare as pc  # noqa: E402


def fixture(name):
    with open(os.path.join(HERE, "testdata", name), encoding="utf-8") as fh:
        return fh.read()


def run(**metrics):
    return pc.Run(dict(metrics), {}, {"mib": 512, "dials": 200, "parallel": 16, "idle": 2000}, "test")


def row(rows, label_start):
    found = [r for r in rows if r[0].startswith(label_start)]
    assert len(found) == 1, (label_start, rows)
    return found[0]


class ParseCapturedOutput(unittest.TestCase):
    def test_metric_lines_of_both_kinds_of_run(self):
        for name, reference in (("perfkit-reference.txt", True), ("perfkit-agent.txt", False)):
            with self.subTest(name):
                r = pc.parse(fixture(name))
                self.assertTrue(r.agent)
                self.assertEqual(r.agent.startswith("refagent"), reference)
                self.assertEqual(r.sizes, {"mib": 512, "dials": 200, "parallel": 16, "idle": 2000})
                self.assertEqual(r.failures(), 0)
                for m in ("agent_s2t", "agent_t2s", "agent_parallel", "agent_cpu_per_gib_s2t",
                          "agent_cpu_per_gib_t2s", "agent_cpu_per_gib_parallel", "agent_rss_per_idle_relay",
                          "agent_dial_p50", "agent_dial_p99"):
                    self.assertIsNotNone(r.get(m), m)
                    self.assertGreater(r.get(m), 0, m)
                self.assertEqual(r.units["agent_s2t"], "MiB/s")
                self.assertEqual(r.units["agent_dial_p50"], "ms")

    def test_values_are_read_exactly_and_table_lines_are_not_metrics(self):
        text = ("                                    agent   baseline    ratio\n"
                "dial p50 (ms)                        4.69       4.58     1.03\n"
                "loopback TCP (MiB/s)                 1651\n"
                "agent_s2t 583 MiB/s\n"
                "agent_cpu_per_gib_s2t 1.53 core-s/GiB\n"
                "ratio_dial_p50 1.5e-01 x\n"
                "failures 2 count\n"
                "benchserver: 02:40:13.438632 other control messages from the agent (type:count): map[]\n")
        r = pc.parse(text)
        self.assertEqual(r.metrics, {"agent_s2t": 583.0, "agent_cpu_per_gib_s2t": 1.53, "ratio_dial_p50": 0.15,
                                     "failures": 2.0})
        self.assertEqual(r.failures(), 2)
        self.assertIsNone(r.sizes)

    def test_run_without_metrics_has_no_failure_count(self):
        r = pc.parse("benchserver: agent exited before registering\n")
        self.assertIsNone(r.failures())
        self.assertEqual(r.metrics, {})


class Verdicts(unittest.TestCase):
    # (label, metric, reference, agent, expected ratio cell, expected verdict)
    CASES = [
        ("one relay, server->target", "agent_s2t", 500, 650, "1.30", "MET"),
        ("one relay, server->target", "agent_s2t", 500, 649, "1.30", "MISSED"),
        ("16 relays", "agent_parallel", 2000, 2200, "1.10", "MET"),
        ("CPU per GiB, target->server", "agent_cpu_per_gib_t2s", 2.0, 1.4, "0.70", "MET"),
        ("CPU per GiB, target->server", "agent_cpu_per_gib_t2s", 2.0, 1.5, "0.75", "MISSED"),
        ("dial p50", "agent_dial_p50", 2.0, 1.7, "0.85", "MET"),
        ("dial p50", "agent_dial_p50", 2.0, 4.0, "2.00", "MISSED"),
        # memory: an absolute bound on ours, whatever the reference holds
        ("memory per idle relay", "agent_rss_per_idle_relay", 40, 48, "1.20", "MET"),
        ("memory per idle relay", "agent_rss_per_idle_relay", 113, 52, "0.46", "MISSED"),
        # no target: no verdict
        ("dial p99", "agent_dial_p99", 10, 30, "3.00", ""),
        ("bench sender busy, server->target", "agent_bench_sender_s2t", 0.5, 1.0, "2.00", ""),
    ]

    def test_one_pair(self):
        for label, metric, ref, ours, ratio, verdict in self.CASES:
            with self.subTest(label=label, ref=ref, ours=ours):
                r = row(pc.compare([(run(**{metric: ref}), run(**{metric: ours}))]), label)
                self.assertEqual(r[3], ratio)
                self.assertEqual(r[5], verdict)

    def test_every_pair_must_meet_a_target(self):
        pairs = [(run(agent_s2t=500), run(agent_s2t=700)), (run(agent_s2t=600), run(agent_s2t=610))]
        r = row(pc.compare(pairs), "one relay, server->target")
        self.assertEqual(r[1:4], ("610-700", "500-600", "1.02-1.40"))
        self.assertEqual(r[5], "MISSED (1 of 2 pairs met)")
        pairs[1] = (run(agent_s2t=600), run(agent_s2t=800))
        self.assertEqual(row(pc.compare(pairs), "one relay, server->target")[5], "MET")

    def test_ratio_is_taken_within_each_pair(self):
        # across pairs the best of ours over the worst reference would be 2.0
        pairs = [(run(agent_t2s=100), run(agent_t2s=140)), (run(agent_t2s=200), run(agent_t2s=200))]
        r = row(pc.compare(pairs), "one relay, target->server")
        self.assertEqual(r[3], "1.00-1.40")
        self.assertEqual(r[5], "MISSED (1 of 2 pairs met)")

    def test_missing_figures(self):
        # a failed agent run: no figures of ours, no verdict either way
        pairs = [(run(agent_s2t=500), run())]
        r = row(pc.compare(pairs), "one relay, server->target")
        self.assertEqual(r[1:4], ("-", "500", "-"))
        self.assertEqual(r[5], "n/a")
        # one pair without a result counts against the target
        pairs.append((run(agent_s2t=500), run(agent_s2t=900)))
        self.assertEqual(row(pc.compare(pairs), "one relay, server->target")[5], "MISSED (1 of 2 pairs met)")

    def test_failed_runs_are_named_under_the_table(self):
        ok = pc.parse("failures 0 count\n")
        bad = pc.parse("failures 3 count\n")
        none = pc.parse("")
        text = pc.render([(ok, bad), (none, ok)], pc.compare([(ok, bad), (none, ok)]))
        self.assertIn("pair 1: agent run: 3 failure(s)", text)
        self.assertIn("pair 2: reference run: no result", text)

    def test_captured_pair(self):
        ref, ours = pc.parse(fixture("perfkit-reference.txt")), pc.parse(fixture("perfkit-agent.txt"))
        rows = pc.compare([(ref, ours)])
        self.assertEqual(len(rows), len(pc.figures("16")))
        r = row(rows, "one relay, server->target")
        self.assertEqual(float(r[3]), round(ours.get("agent_s2t") / ref.get("agent_s2t"), 2))
        self.assertTrue(row(rows, "16 relays, both ways"))
        self.assertEqual(pc.main(["x", os.path.join(HERE, "testdata", "perfkit-reference.txt")]), 2)


if __name__ == "__main__":
    unittest.main()
