#!/usr/bin/env python3
"""Command-line behaviour of the agent, for both variants.

Every run that gets as far as the settings file happens in a private mount
namespace with an empty tmpfs over /opt/orvane/etc, into which the test copies
the settings files it needs; the real directory is never written (it is only
created, empty, as the mount point).

Environment (set by CTest):
  ORV_EXTENDER, ORV_CARRIER   the two agent programs
  ORV_CAPITAL_CARRIER         a program built with the variant value "Carrier"
  ORV_VERSION, ORV_GIT_VERSION, ORV_BUILD_DATE   the build values
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

EXTENDER = os.environ.get("ORV_EXTENDER", "")
CARRIER = os.environ.get("ORV_CARRIER", "")
CAPITAL = os.environ.get("ORV_CAPITAL_CARRIER", "")
VERSION = os.environ.get("ORV_VERSION", "")
GIT_VERSION = os.environ.get("ORV_GIT_VERSION", "")
BUILD_DATE = os.environ.get("ORV_BUILD_DATE", "")

SETTINGS_DIR = "/opt/orvane/etc"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} "


def usage(program):
    return ("\nUsage: %s [COMMAND] [OPTION]\n" % program +
            "\n"
            "Possible commands are:\n"
            "  -version:                  Show version number\n"
            "  -help:                     Show this help text\n"
            "  -register:                 Register Orvane Extender to server\n"
            "  -run:                      Start Orvane Extender\n"
            "  -config:                   Use alternate config file\n"
            "  -check-config:             Check the config file without connecting\n"
            "  -diagnose:                 Check the connection to each service and report\n"
            "\n"
            "Possible options are: \n"
            "  -exit-on-failures-after N: Stop retrying and exit after N seconds, \n"
            "                             if connection to server cannot be established.\n"
            "  -bundle FILE:              With -diagnose: also write a support bundle (tar.gz) to FILE\n")


class Variant:
    def __init__(self, path, mode, base, hint, config_hint):
        self.path = path
        self.program = os.path.basename(path)
        self.mode = mode            # "Extender" or "Carrier"
        self.base = base            # default settings base name
        self.hint = hint            # hint for the default file
        self.config_hint = config_hint  # hint after -config


EXT_HINT = ("Please download the config file from Orvane admin UI "
            "Administration/Deployment/Deploy Orvane VPC/VPN Extenders\n")
CAR_HINT = ("Please download the config file from Orvane admin UI "
            "Administration/Deployment/Deploy Orvane Web Access Gateways\n")


def variants():
    return [
        Variant(EXTENDER, "Extender", "extender-config", EXT_HINT,
                "Please provide a valid Extender configuration file when using the config flag\n"),
        Variant(CARRIER, "Carrier", "carrier-config", CAR_HINT,
                "Please provide a valid Carrier configuration file when using the config flag\n"),
    ]


def capital_variant():
    return Variant(CAPITAL, "Extender", "extender-config", EXT_HINT,
                   "Please provide a valid Extender configuration file when using the config flag\n")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("HALCOR_")}
    env.update(extra)
    return env


def namespaced(cmd):
    """Wraps a command so that it runs with its own empty /opt/orvane/etc.

    unshare and sh replace themselves with the next program, so the process
    id of the wrapper is the agent's process id."""
    script = ('mount -t tmpfs tmpfs %s && if [ -n "$ORV_STAGE" ]; then cp -a "$ORV_STAGE"/. %s/; fi && '
              'exec "$@"' % (SETTINGS_DIR, SETTINGS_DIR))
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] + cmd


class Run:
    """A finished run: exit status, standard output and standard error."""

    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return "exit %r\n--- stdout ---\n%s\n--- stderr ---\n%s" % (self.code, self.out, self.err)


class Agent:
    """A running agent whose standard error is read as it comes."""

    def __init__(self, cmd, env, stage):
        env = dict(env)
        env["ORV_STAGE"] = stage or ""
        self.proc = subprocess.Popen(namespaced(cmd), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.err = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.out = b""

    def _read(self):
        while True:
            chunk = self.proc.stderr.read1(65536)
            if not chunk:
                return
            with self.lock:
                self.err += chunk

    def stderr(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def wait_for(self, pattern, timeout=10.0, count=1):
        """Waits until `pattern` (a regular expression) matches `count` times
        in standard error; returns whether it did."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(re.findall(pattern, self.stderr())) >= count:
                return True
            if self.proc.poll() is not None:
                self.reader.join(2)
                return len(re.findall(pattern, self.stderr())) >= count
            time.sleep(0.02)
        return False

    def stop(self):
        """Ends the agent started here, by its pid, and collects it."""
        if self.proc.stdout.closed:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)
        self.out = self.proc.stdout.read()
        self.reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def running(self):
        return self.proc.poll() is None


class CliTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        for p in (EXTENDER, CARRIER, CAPITAL):
            if not p or not os.access(p, os.X_OK):
                raise RuntimeError("program missing: %r" % p)
        # the mount point of the private settings directories
        os.makedirs(SETTINGS_DIR, exist_ok=True)

    def setUp(self):
        self.stage = tempfile.mkdtemp(prefix="orv-cli-")
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            a.stop()
        shutil.rmtree(self.stage, ignore_errors=True)

    # --- helpers ---

    def settings(self, name, body):
        """A settings file that the next runs find in /opt/orvane/etc."""
        with open(os.path.join(self.stage, name), "w") as f:
            f.write(body)

    def run_agent(self, v, args, env=None, timeout=20):
        env = clean_env(**(env or {}))
        env["ORV_STAGE"] = self.stage
        p = subprocess.run(namespaced([v.path] + args), env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        return Run(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))

    def start_agent(self, v, args, env=None):
        a = Agent([v.path] + args, clean_env(**(env or {})), self.stage)
        self.agents.append(a)
        return a

    def version_block(self, mode):
        return "%s\nVersion %s (%s)\nBuild date %s\n" % (mode, VERSION, GIT_VERSION, BUILD_DATE)

    def assert_version_block(self, r, mode):
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(self.version_block(mode)), r)
        rest = r.out[len(self.version_block(mode)):]
        # one more line: the ownership notice
        self.assertRegex(rest, r"^[^\n]+\n$", r)
        self.assertEqual(r.err, "", r)

    def missing(self, path, hint):
        """The FATAL console text for a missing settings file."""
        return "[FATAL] File `%s` is missing.\n%s\n" % (path, hint)

    def assert_missing(self, r, path, hint):
        self.assertEqual(r.code, 1, r)
        self.assertRegex(r.err, STAMP + re.escape(self.missing(path, hint)) + "$", r)

    # --- option handling ---

    def test_bare_invocation_prints_the_usage_and_exits_1(self):
        for v in variants():
            with self.subTest(v.mode):
                r = self.run_agent(v, [])
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.out, usage(v.program), r)
                self.assertEqual(r.err, "", r)

    def test_usage_names_the_program_by_its_base_name(self):
        p = subprocess.run(["/some/where/my-agent"], executable=EXTENDER, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=clean_env(), timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout.decode(), usage("my-agent"))

    def test_version_block(self):
        cases = [["-version"], ["-v"], ["--version"], ["--v"], ["-version", "-run"], ["-run", "-version"],
                 ["-v=true"], ["-version=1"], ["-version", "-config", "/etc/x.toml"],
                 ["-version", "-help"], ["-version", "-exit-on-failures-after", "1"]]
        for v in variants() + [capital_variant()]:
            for args in cases:
                with self.subTest(program=v.program, args=args):
                    r = self.run_agent(v, args)
                    self.assert_version_block(r, v.mode)
            # the commands are resolved first, the version comes after
            with self.subTest(program=v.program, args="-register -run -v"):
                r = self.run_agent(v, ["-register", "-run", "-v"])
                self.assertTrue(r.out.startswith("only specify -register or -run\n"), r)
                r.out = r.out[len("only specify -register or -run\n"):]
                self.assert_version_block(r, v.mode)

    def test_version_switched_off_is_no_version(self):
        for v in variants():
            with self.subTest(v.mode):
                r = self.run_agent(v, ["-version=false", "-v=false"])
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.out, usage(v.program), r)

    def test_help_prints_the_usage_and_exits_1(self):
        for v in variants():
            for args in (["-help"], ["--help"], ["-help=true"], ["-help", "x"]):
                with self.subTest(program=v.program, args=args):
                    r = self.run_agent(v, args)
                    self.assertEqual(r.code, 1, r)
                    self.assertEqual(r.out, usage(v.program), r)
                    self.assertEqual(r.err, "", r)

    def test_h_prints_the_usage_and_exits_0(self):
        for v in variants():
            for args in (["-h"], ["--h"], ["-run", "-h"], ["-h", "-version"]):
                with self.subTest(program=v.program, args=args):
                    r = self.run_agent(v, args)
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(r.out, usage(v.program), r)
                    self.assertEqual(r.err, "", r)

    def test_run_and_register_together(self):
        for v in variants():
            with self.subTest(v.mode):
                r = self.run_agent(v, ["-run", "-register"])
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.out, "only specify -register or -run\n" + usage(v.program), r)
                self.assertEqual(r.err, "", r)
                # with -help=false the program goes on to the settings file
                r = self.run_agent(v, ["-run", "-register", "-help=false"])
                self.assertEqual(r.out, "only specify -register or -run\n", r)
                self.assert_missing(r, "%s/%s.toml" % (SETTINGS_DIR, v.base), v.hint)

    def test_commands_that_start_the_agent(self):
        # each of these gets to the settings file (missing here)
        for v in variants():
            for args in (["-run"], ["--run"], ["-register"], ["-help=false"], ["-help", "-run"],
                         ["-run", "-help"], ["-run=true"], ["-run", "extra", "-version"]):
                with self.subTest(program=v.program, args=args):
                    r = self.run_agent(v, args)
                    self.assertEqual(r.out, "", r)
                    self.assert_missing(r, "%s/%s.toml" % (SETTINGS_DIR, v.base), v.hint)
                    # the INFO line with the build values comes first
                    self.assertRegex(r.err, "^" + STAMP + re.escape(
                        "[INFO] Version %s (%s)\nBuild date %s\n\n" % (VERSION, GIT_VERSION, BUILD_DATE)), r)

    def test_options_end_at_the_first_argument_that_is_not_one(self):
        for v in variants():
            for args in (["run"], ["--", "-run"], ["-", "-run"], ["x", "-version"]):
                with self.subTest(program=v.program, args=args):
                    r = self.run_agent(v, args)
                    self.assertEqual(r.code, 1, r)
                    self.assertEqual(r.out, usage(v.program), r)

    def test_parser_errors_exit_2(self):
        cases = [["-bogus"], ["--bogus"], ["-run", "-bogus"], ["-bogus", "-version"],
                 ["-exit-on-failures-after=abc"], ["-exit-on-failures-after", "abc"],
                 ["-exit-on-failures-after=1.5"], ["-exit-on-failures-after"], ["-run=maybe"],
                 ["-version=yes"], ["-config"], ["-run", "-config"], ["---run"], ["-=x"]]
        for v in variants():
            for args in cases:
                with self.subTest(program=v.program, args=args):
                    r = self.run_agent(v, args)
                    self.assertEqual(r.code, 2, r)
                    self.assertNotEqual(r.err.strip(), "", r)  # the parser's message
                    self.assertNotIn("[FATAL]", r.err, r)
                    self.assertEqual(r.out, usage(v.program), r)

    # --- the settings file location ---

    def test_config_outside_the_settings_directory_is_refused(self):
        for v in variants():
            for value in ("/etc/x.toml", "/opt/orvane/etc/sub/x.toml", "../x.toml", "/opt/orvane/x.toml",
                          "sub/x.toml", "/tmp/../etc/x.toml"):
                for args in (["-run", "-config", value], ["-run", "-config=" + value]):
                    with self.subTest(program=v.program, args=args):
                        r = self.run_agent(v, args)
                        self.assertRegex(r.err, STAMP + re.escape(
                            "[ERROR] The %s configuration file should be under /opt/orvane/etc\n" % v.mode), r)
                        self.assert_missing(r, "/.toml", v.config_hint)
                        self.assertLess(r.err.index("[ERROR]"), r.err.index("[FATAL]"), r)

    def test_config_without_a_base_name_is_refused(self):
        for v in variants():
            for value in (".toml", "./.toml", "/opt/orvane/etc/.toml", "/opt/orvane/etc/"):
                with self.subTest(program=v.program, value=value):
                    r = self.run_agent(v, ["-run", "-config", value])
                    self.assertRegex(r.err, STAMP + re.escape("[ERROR] Filename should not be empty\n"), r)
                    self.assert_missing(r, "/.toml", v.config_hint)

    def test_config_names_a_file_in_the_settings_directory(self):
        for v in variants():
            for value, tested in (("x.json", "x"), ("mysite.yaml", "mysite"), ("./mysite.toml", "mysite"),
                                  ("/opt/orvane/etc/mysite.toml", "mysite"), ("mysite", "mysite"),
                                  ("a.b.toml", "a.b"), (".//mysite.toml", "mysite"),
                                  ("/opt/orvane//etc/./mysite.toml", "mysite")):
                with self.subTest(program=v.program, value=value):
                    r = self.run_agent(v, ["-run", "-config", value])
                    self.assert_missing(r, "%s/%s.toml" % (SETTINGS_DIR, tested), v.config_hint)
                    self.assertNotIn("[ERROR]", r.err, r)

    def test_empty_config_value_means_the_default_file(self):
        for v in variants():
            with self.subTest(v.mode):
                r = self.run_agent(v, ["-run", "-config="])
                self.assert_missing(r, "%s/%s.toml" % (SETTINGS_DIR, v.base), v.hint)

    def test_config_flag_debug_lines(self):
        for v in variants():
            with self.subTest(v.mode):
                r = self.run_agent(v, ["-run", "-config", "x.json"], env={"HALCOR_LOG_LEVEL": "DEBUG"})
                self.assertRegex(r.err, r"\[DEBUG\] main\.cpp:\d+ Path in config flag: x\.json\n", r)
                alternate = re.search(r"\[DEBUG\] main\.cpp:\d+ Using alternate config file x\.json\n", r.err)
                # only the Carrier says it uses an alternate file
                self.assertEqual(alternate is not None, v.mode == "Carrier", r)
                if alternate:
                    self.assertLess(alternate.start(), r.err.index("Path in config flag"), r)

    def test_default_settings_file_per_variant(self):
        # with only the other variant's file present each stops at its own
        ext, car = variants()
        self.settings("carrier-config.toml", "")
        r = self.run_agent(ext, ["-run"])
        self.assert_missing(r, SETTINGS_DIR + "/extender-config.toml", EXT_HINT)
        os.remove(os.path.join(self.stage, "carrier-config.toml"))
        self.settings("extender-config.toml", "")
        r = self.run_agent(car, ["-run"])
        self.assert_missing(r, SETTINGS_DIR + "/carrier-config.toml", CAR_HINT)
        # the build with the variant value "Carrier" uses the Extender's file
        r = self.run_agent(capital_variant(), ["-run", "-exit-on-failures-after", "1"])
        self.assertNotIn("is missing", r.err, r)
        self.assertIn("[INFO] Starting Orvane Extender..\n", r.err, r)

    # --- with a settings file present ---

    ON = "[shared]\nsend_regular_events_to_stdout = true\n"

    def test_start_and_restart_loop_with_default_retry_interval(self):
        for retry in ("", "retry_interval = 0\n", "retry_interval = -5\n", "retry_interval = \"abc\"\n"):
            for v in variants():
                with self.subTest(program=v.program, retry=retry):
                    self.settings(v.base + ".toml", retry + self.ON)
                    a = self.start_agent(v, ["-run"])
                    self.assertTrue(a.wait_for(r"retrying in \d+ seconds\n"), a.stderr())
                    self.assertTrue(a.running(), a.stderr())
                    a.stop()
                    err = a.stderr()
                    starting = "Starting Orvane %s.." % v.mode
                    want = [
                        r"\[INFO\] Version ",
                        r"\[INFO\] " + re.escape(starting) + "\n",
                        r"\[INFO\] retry_interval is not set, using default: 300 seconds\.\n",
                        r"\[ERROR\] error while trying to start the extender: .+\n",
                        r"\[INFO\] retrying in 300 seconds\n",
                    ]
                    pos = 0
                    for w in want:
                        m = re.compile(STAMP + w).search(err, pos)
                        self.assertIsNotNone(m, "%r not found in order in:\n%s" % (w, err))
                        pos = m.end()
                    self.assertEqual(a.out, b"")

    def test_restart_loop_retries_after_the_interval(self):
        for v in variants():
            with self.subTest(v.mode):
                self.settings(v.base + ".toml", "retry_interval = 1\n" + self.ON)
                a = self.start_agent(v, ["-run"])
                started = time.monotonic()
                self.assertTrue(a.wait_for(r"error while trying to start the extender", timeout=10, count=2),
                                a.stderr())
                self.assertGreaterEqual(time.monotonic() - started, 0.9)
                a.stop()
                err = a.stderr()
                self.assertNotIn("retry_interval is not set", err)
                self.assertEqual(len(re.findall(STAMP + r"\[INFO\] retrying in 1 seconds\n", err)) >= 1, True, err)

    def test_config_flag_selects_the_file_it_names(self):
        for v in variants():
            for value in ("./mysite.toml", "/opt/orvane/etc/mysite.toml", "mysite.yaml", "mysite"):
                with self.subTest(program=v.program, value=value):
                    # the default file says otherwise: it must not be read
                    self.settings(v.base + ".toml", "retry_interval = 9\n" + self.ON)
                    self.settings("mysite.toml", "retry_interval = 7\n" + self.ON)
                    a = self.start_agent(v, ["-run", "-config", value])
                    self.assertTrue(a.wait_for(r"retrying in \d+ seconds\n"), a.stderr())
                    a.stop()
                    self.assertIn("[INFO] retrying in 7 seconds\n", a.stderr())
                    self.assertIn("[INFO] Starting Orvane %s..\n" % v.mode, a.stderr())

    def test_console_keeps_only_warnings_and_errors_when_the_settings_do_not_ask_for_it(self):
        failed = re.escape("[ERROR] error while trying to start the extender: "
                           "No clients are enabled in config file, exiting\n")
        for v in variants():
            with self.subTest(v.mode):
                # as the server hands the file out: no [shared] table
                self.settings(v.base + ".toml", "retry_interval = 1\n")
                a = self.start_agent(v, ["-run"])
                self.assertTrue(a.wait_for(STAMP + failed, timeout=15, count=2), a.stderr())
                self.assertTrue(a.running())
                a.stop()
                err = a.stderr()
                starting = "[INFO] Starting Orvane %s..\n" % v.mode
                self.assertIn(starting, err)
                # after the settings: ERROR lines only (the failed attempts
                # and, in the Carrier, its container engine), no INFO line
                after = err[err.index(starting) + len(starting):]
                self.assertRegex(after, "^(" + STAMP + r"\[ERROR\] [^\n]+\n)+$", err)
                self.assertGreaterEqual(len(re.findall(STAMP + failed, after)), 2, err)

    def test_broken_settings_file_is_fatal(self):
        for v in variants():
            with self.subTest(v.mode):
                self.settings(v.base + ".toml", "retry_interval = \n")
                r = self.run_agent(v, ["-run"])
                self.assertEqual(r.code, 1, r)
                self.assertRegex(r.err, STAMP + r"\*\*\* FATAL ERROR .+\. Server stopped \*\*\*\n$", r)

    # --- the exit-on-failures watchdog ---

    def test_watchdog_ends_the_process_without_a_connection(self):
        for v in variants():
            for args in (["-exit-on-failures-after", "1"], ["-exit-on-failures-after=1"],
                         ["--exit-on-failures-after", "1"]):
                with self.subTest(program=v.program, args=args):
                    self.settings(v.base + ".toml", self.ON)
                    started = time.monotonic()
                    r = self.run_agent(v, ["-run"] + args, timeout=20)
                    took = time.monotonic() - started
                    self.assertEqual(r.code, 1, r)
                    self.assertRegex(r.err, STAMP + re.escape(
                        "[ERROR] No connection to server established after 1 seconds, exiting app.\n") + "$", r)
                    self.assertGreaterEqual(took, 0.9, r)
                    self.assertLess(took, 10, r)

    def test_watchdog_zero_or_negative_arms_nothing(self):
        for v in variants():
            for args in (["-exit-on-failures-after", "0"], ["-exit-on-failures-after", "-1"],
                         ["-exit-on-failures-after=-5"], []):
                with self.subTest(program=v.program, args=args):
                    self.settings(v.base + ".toml", self.ON)
                    a = self.start_agent(v, ["-run"] + args)
                    self.assertTrue(a.wait_for(r"retrying in 300 seconds"), a.stderr())
                    time.sleep(1.5)
                    self.assertTrue(a.running(), a.stderr())
                    a.stop()
                    self.assertNotIn("No connection to server", a.stderr())

    # --- the variant value ---

    def test_variant_value_must_be_exactly_carrier(self):
        v = capital_variant()
        r = self.run_agent(v, ["-run"])
        self.assert_missing(r, SETTINGS_DIR + "/extender-config.toml", EXT_HINT)
        r = self.run_agent(v, ["-run", "-config", "/etc/x.toml"])
        self.assertIn("[ERROR] The Extender configuration file should be under /opt/orvane/etc\n", r.err)
        self.assert_missing(r, "/.toml", v.config_hint)

    # --- -check-config and unreadable settings files ---

    CLEAN = ('extender_name = "GW-1"\ncarrier_name = "WEB-1"\n'
             'orvane_public_endpoint = "https://server.example"\n'
             'orvane_instance_endpoints = ["wss://server.example/extender-service"]\n')

    def test_check_config_exit_status_and_lines(self):
        for v in variants():
            path = "%s/%s.toml" % (SETTINGS_DIR, v.base)
            cases = [
                ("clean", self.CLEAN, 0, [path + ": OK"]),
                ("misspelled key", self.CLEAN + "retry_intervall = 30\n", 1,
                 [path + ':5: unknown key "retry_intervall" (did you mean "retry_interval"?)']),
                ("two problems", self.CLEAN.replace("wss://", "https://") + "[tls]\ninsecure_verfy = true\n", 1,
                 [path + ':6: unknown key "tls.insecure_verfy" (did you mean "tls.insecure_verify"?)',
                  path + ': orvane_instance_endpoints: "https://server.example/extender-service" is not a wss:// URL']),
                ("bad TOML", self.CLEAN + "x = [\n", 1, None),
            ]
            for name, body, code, lines in cases:
                with self.subTest(program=v.program, case=name):
                    self.settings(v.base + ".toml", body)
                    r = self.run_agent(v, ["-check-config"])
                    self.assertEqual(r.code, code, r)
                    if lines is None:
                        self.assertRegex(r.out, "^" + re.escape(path) + r":\d+: .+\n$", r)
                    else:
                        self.assertEqual(r.out, "".join(l + "\n" for l in lines), r)
                    self.assertEqual(r.err, "", r)  # nothing logged, nothing connected
            with self.subTest(program=v.program, case="-config"):
                self.settings("other.toml", self.CLEAN)
                r = self.run_agent(v, ["-check-config", "-config", "other.toml"])
                self.assertEqual((r.code, r.out), (0, SETTINGS_DIR + "/other.toml: OK\n"), r)
                r = self.run_agent(v, ["-check-config", "-config", "/etc/other.toml"])
                self.assertEqual(r.code, 1, r)
                self.assertIn("configuration file should be under /opt/orvane/etc", r.out, r)

    def test_diagnose_options_and_settings_file(self):
        v = variants()[0]
        bundle = os.path.join(self.stage, "bundle.tgz")
        # options that do not go together: exit 2, nothing checked, no bundle
        for args in (["-diagnose", "-run"], ["-register", "-diagnose"], ["-diagnose", "-check-config"],
                     ["-bundle", bundle], ["-run", "-bundle", bundle], ["-diagnose", "-bundle"]):
            with self.subTest(args=args):
                r = self.run_agent(v, args)
                self.assertEqual(r.code, 2, r)
                self.assertNotEqual(r.err.strip(), "", r)
                self.assertNotIn("settings", r.out, r)
                self.assertFalse(os.path.exists(bundle), r)
        # the settings file is found as -run finds it; without one the report says why
        path = "%s/%s.toml" % (SETTINGS_DIR, v.base)
        for args, why in ((["-diagnose"], "cannot read the settings file: open %s: no such file or directory" % path),
                          (["-diagnose", "-config", "/etc/x.toml"],
                           "/etc/x.toml: The Extender configuration file should be under /opt/orvane/etc")):
            with self.subTest(args=args):
                r = self.run_agent(v, args)
                self.assertEqual(r.code, 1, r)
                self.assertRegex(r.out, r"\nagent +settings +FAIL +\d+ ms  " + re.escape(why) + "\n", r)
                self.assertIn("Result: FAIL", r.out, r)

    def test_unreadable_settings_file_says_why(self):
        v = variants()[0]
        path = "%s/%s.toml" % (SETTINGS_DIR, v.base)
        # a directory in place of the file
        os.makedirs(os.path.join(self.stage, v.base + ".toml"))
        r = self.run_agent(v, ["-check-config"])
        self.assertEqual((r.code, r.out), (1, "%s: cannot read the settings file: read %s: is a directory\n" % (path, path)), r)
        r = self.run_agent(v, ["-run"])
        self.assertEqual(r.code, 1, r)
        self.assertIn("*** FATAL ERROR cannot read settings file: read %s: is a directory. Server stopped ***" % path, r.err, r)
        shutil.rmtree(os.path.join(self.stage, v.base + ".toml"))
        # a directory the user running the agent may not enter (the copy
        # keeps the stage's mode 0700), then a file it may not read
        self.settings(v.base + ".toml", self.CLEAN)
        os.chmod(os.path.join(self.stage, v.base + ".toml"), 0o600)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        p = subprocess.run(namespaced(nobody + [v.path, "-run"]), env=dict(clean_env(), ORV_STAGE=self.stage),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr.decode(), STAMP + re.escape("[FATAL] File `%s` cannot be read: permission denied\n" % path))
        os.chmod(self.stage, 0o755)
        p = subprocess.run(namespaced(nobody + [v.path, "-run"]), env=dict(clean_env(), ORV_STAGE=self.stage),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("*** FATAL ERROR cannot read settings file: open %s: permission denied. Server stopped ***" % path,
                      err)
        p = subprocess.run(namespaced(nobody + [v.path, "-check-config"]), env=dict(clean_env(), ORV_STAGE=self.stage),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout.decode(), "%s: cannot read the settings file: open %s: permission denied\n" % (path, path))

    def test_run_warns_about_each_unknown_key(self):
        for v in variants():
            with self.subTest(v.mode):
                # no service enabled: start-up fails and is retried, after the warnings
                self.settings(v.base + ".toml", 'retry_intervall = 1\ncolour = "red"\n'
                              '[shared]\nsend_regular_events_to_stdout = true\n')
                a = self.start_agent(v, ["-run"])
                self.assertTrue(a.wait_for(r"retrying in \d+ seconds\n"), a.stderr())
                err = a.stderr()
                self.assertRegex(err, STAMP + re.escape(
                    '[WARNING] Unknown settings key "retry_intervall" is ignored (did you mean "retry_interval"?)\n'))
                self.assertRegex(err, STAMP + re.escape('[WARNING] Unknown settings key "colour" is ignored\n'))
                a.stop()


if __name__ == "__main__":
    unittest.main()
