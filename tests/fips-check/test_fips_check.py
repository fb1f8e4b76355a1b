#!/usr/bin/env python3
"""Tests of the fips-check tool: run the built binary, check stdout and status.

Environment (set by CTest):
  FIPS_CHECK            the fips-check binary
  FIPS_CHECK_FAULT_LIB  the LD_PRELOAD fault-injection library
  FIPS_PROVIDER_DIR     directory with a real fips.so and its fipsmodule.cnf
                        (made by build-fips-provider.sh)
  FIPS_CHECK_SANITIZE   the project's ORV_SANITIZE value of this build

WithoutProvider needs nothing but the binary; WithFipsProvider needs the
provider and fails, not skips, when it is missing.
"""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("FIPS_CHECK", "")
FAULT_LIB = os.environ.get("FIPS_CHECK_FAULT_LIB", "")
PROVIDER_DIR = os.environ.get("FIPS_PROVIDER_DIR", "")
SANITIZE = os.environ.get("FIPS_CHECK_SANITIZE", "")

USAGE = ("The tool requires the OpenSSL configuration file as an argument.\n"
         "This is typically located in /install/path/ssl/openssl.cnf.\n")
NOT_FIPS = "Could not load FIPS provider through fetch\n"
LOAD_FAILED = "Failed to load OpenSSL library context with config file '{}'"
IDENTITY_FAILED = "Fail message for identification"
POST_HEADER = ["Beginning POST...",
               "Description        Type                 Pass/Fail",
               "================== ==================== ========="]
# One line of OpenSSL's error queue as ERR_print_errors_fp writes it.
ERR_LINE = re.compile(r"^[0-9A-F]+:error:[0-9A-F]{8}:[^:]*:[^:]*:")
IDENTITY_LABELS = ["Name", "Version", "Build Info", "Status",
                   "Security Checks", "Plaintext CSP", "Cond. Errors"]
# Provider parameter behind each integer label.
INT_PARAMS = {"Status": "status", "Security Checks": "security-checks",
              "Plaintext CSP": "allow-plaintext-csp-output",
              "Cond. Errors": "conditional-errors"}


def clean_env(extra=None):
    """The caller's environment without OpenSSL overrides, plus extra."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OPENSSL_") and k != "LD_PRELOAD"}
    if SANITIZE == "address":
        # The fault library is preloaded ahead of the sanitizer runtime.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    env.update(extra or {})
    return env


def run_tool(args, env=None, preload=False, user=None):
    cmd = [TOOL] + list(args)
    if user is not None:
        cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
               "--clear-groups"] + cmd
    env = clean_env(env)
    if preload:
        env["LD_PRELOAD"] = FAULT_LIB
    return subprocess.run(cmd, capture_output=True, text=True, env=env,
                          timeout=120)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def provider_config(path, module_cnf, module, name="fips", diagnostics=False):
    """A configuration that includes fipsmodule.cnf and activates the FIPS
    module (loaded from `module`) under `name`, plus the base provider."""
    section = "fips_sect"
    lines = []
    if diagnostics:
        lines.append("config_diagnostics = 1")
    lines.append("openssl_conf = openssl_init")
    if name == "fips":
        lines += [".include " + module_cnf, "[fips_sect]"]
    else:
        # The installed section is named fips_sect; copy its values into a
        # section of another name.
        section = name + "_sect"
        lines.append("[%s]" % section)
        with open(module_cnf) as f:
            lines += [l.rstrip("\n") for l in f if not l.startswith("[")]
    lines += ["module = " + module,
              "[openssl_init]", "providers = provider_sect",
              "[provider_sect]", "%s = %s" % (name, section), "base = base_sect",
              "[base_sect]", "activate = 1", ""]
    return write(path, "\n".join(lines))


def flip_byte(src, dst):
    """Copies src to dst with one byte inverted. The byte is taken from the
    compiler note in .comment, which the loader never maps, so only the
    module's own integrity check can notice it."""
    with open(src, "rb") as f:
        data = bytearray(f.read())
    pos = data.find(b"GCC: (")
    if pos < 0:
        pos = len(data) - 1
    data[pos] ^= 0xFF
    with open(dst, "wb") as f:
        f.write(data)
    os.chmod(dst, 0o755)


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(TOOL and os.access(TOOL, os.X_OK),
                        "FIPS_CHECK must name the built fips-check binary")
        self.tmp = tempfile.mkdtemp(prefix="fips-check-test-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def assertRun(self, res, status, stdout=None):
        # Everything, including OpenSSL's error queue, goes to stdout.
        self.assertEqual(res.stderr, "", "stderr must stay empty")
        if stdout is not None:
            self.assertEqual(res.stdout, stdout)
        self.assertEqual(res.returncode, status, res.stdout)

    def assertErrorQueue(self, lines, reason):
        self.assertTrue(lines, "the OpenSSL error queue was not printed")
        for line in lines:
            self.assertRegex(line, ERR_LINE)
        self.assertIn(reason, "\n".join(lines))


class WithoutProvider(ToolCase):
    def test_usage_without_arguments(self):
        self.assertRun(run_tool([]), 0, USAGE)

    def test_config_that_cannot_be_loaded(self):
        cases = [
            # name, file text (None: no file), reason in the error queue
            ("missing", None, "No such file or directory"),
            ("bracket", "[openssl_init\n", "missing close square bracket"),
            ("variable", "a = $nowhere\n", "variable has no value"),
            ("section", "openssl_conf = no_such_section\n",
             "openssl conf references missing section"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                cfg = self.path(name + ".cnf")
                if text is not None:
                    write(cfg, text)
                res = run_tool([cfg, "verbose"])
                self.assertRun(res, 1)
                lines = res.stdout.splitlines()
                self.assertEqual(lines[0], LOAD_FAILED.format(cfg))
                self.assertErrorQueue(lines[1:], reason)

    def test_unreadable_config(self):
        cfg = write(self.path("locked.cnf"), "openssl_conf = openssl_init\n")
        os.chmod(cfg, 0)
        # root reads any file, so read it as nobody then.
        res = run_tool([cfg], user=65534 if os.geteuid() == 0 else None)
        self.assertRun(res, 1)
        lines = res.stdout.splitlines()
        self.assertEqual(lines[0], LOAD_FAILED.format(cfg))
        self.assertErrorQueue(lines[1:], "Permission denied")

    def test_configs_without_fips_provider(self):
        empty_dir = self.path("no-modules")
        os.mkdir(empty_dir)
        activate_missing = ("openssl_conf = init\n[init]\nproviders = provs\n"
                            "[provs]\nfips = fips_sect\n"
                            "[fips_sect]\nactivate = 1\nmodule = %s/fips.so\n"
                            % empty_dir)
        cases = [
            # name, file text; SHA-256 comes from the default provider, from
            # nowhere, or the FIPS module cannot be found.
            ("empty", ""),
            ("default-only", "openssl_conf = init\n[init]\nproviders = provs\n"
             "[provs]\ndefault = dflt\n[dflt]\nactivate = 1\n"),
            ("base-only", "openssl_conf = init\n[init]\nproviders = provs\n"
             "[provs]\nbase = b\n[b]\nactivate = 1\n"),
            ("fips-module-missing", activate_missing),
            ("fips-module-missing-diagnostics",
             "config_diagnostics = 1\n" + activate_missing),
        ]
        configs = [(n, write(self.path(n + ".cnf"), t)) for n, t in cases]
        if os.path.exists("/etc/ssl/openssl.cnf"):
            configs.append(("system", "/etc/ssl/openssl.cnf"))
        for name, cfg in configs:
            for extra in ([], ["verbose"]):
                with self.subTest(name, args=extra):
                    self.assertRun(run_tool([cfg] + extra), 4, NOT_FIPS)

    def test_links_only_libcrypto_and_libc(self):
        out = subprocess.run(["readelf", "-d", TOOL], capture_output=True,
                             text=True, check=True).stdout
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))
        if SANITIZE:
            needed = {n for n in needed
                      if not re.match(r"lib(asan|ubsan|tsan|m|dl|rt|pthread|gcc_s|resolv)\.so", n)}
        self.assertEqual(needed, {"libcrypto.so.3", "libc.so.6"})


def provider_identity(cfg):
    """The provider's identity as the system's openssl program reports it."""
    out = subprocess.run(["openssl", "list", "-providers", "-verbose"],
                         capture_output=True, text=True, check=True,
                         env=clean_env({"OPENSSL_CONF": cfg})).stdout
    block = re.search(r"^  fips\n((?:    .*\n)+)", out, re.M)
    if block is None:
        raise AssertionError("openssl list shows no fips provider:\n" + out)
    text = block.group(1)

    def field(key):
        return re.search(r"^    %s: (.*)$" % key, text, re.M).group(1)

    gettable = set(re.findall(r"^      ([\w-]+): ", text, re.M))
    return {"Name": field("name"), "Version": field("version"),
            "Build Info": field("build info"),
            "active": field("status") == "active", "gettable": gettable}


class WithFipsProvider(ToolCase):
    @classmethod
    def setUpClass(cls):
        cls.module = os.path.join(PROVIDER_DIR, "fips.so")
        cls.module_cnf = os.path.join(PROVIDER_DIR, "fipsmodule.cnf")
        for f in (cls.module, cls.module_cnf):
            if not os.path.isfile(f):
                raise AssertionError(
                    "the FIPS provider was not built: %s is missing; run "
                    "tests/fips-check/build-fips-provider.sh (CTest test "
                    "fips_check_provider_build) and read its build.log" % f)

    def config(self, file="fips.cnf", module=None, module_cnf=None, **kw):
        return provider_config(self.path(file), module_cnf or self.module_cnf,
                               module or self.module, **kw)

    def expected_identity(self, cfg, security_checks):
        ident = provider_identity(cfg)
        self.assertTrue(ident["active"])
        want = ["%-16s : %s" % (l, ident[l]) for l in IDENTITY_LABELS[:3]]
        for label in IDENTITY_LABELS[3:]:
            param = INT_PARAMS[label]
            if param not in ident["gettable"]:
                value = 0  # not reported: the defined starting value
            elif param == "status":
                value = 1
            elif param == "security-checks":
                value = security_checks
            else:
                self.fail("no expectation for reported parameter " + param)
            want.append("%-16s : %d" % (label, value))
        return want

    def test_identity_and_self_test_pass(self):
        for checks in (1, 0):
            with self.subTest(security_checks=checks):
                with open(self.module_cnf) as f:
                    text = f.read()
                self.assertIn("security-checks = 1", text)
                module_cnf = write(self.path("fipsmodule-%d.cnf" % checks),
                                   text.replace("security-checks = 1",
                                                "security-checks = %d" % checks))
                cfg = self.config("fips-%d.cnf" % checks, module_cnf=module_cnf)
                res = run_tool([cfg])
                self.assertRun(res, 0)
                want = self.expected_identity(cfg, checks)
                want.append("On-demand POST   : PASSED")
                self.assertEqual(res.stdout.splitlines(), want)

    def test_verbose_argument(self):
        cfg = self.config()
        plain = run_tool([cfg])
        self.assertRun(plain, 0)
        identity = plain.stdout.splitlines()[:7]
        cases = [
            (["verbose"], True), (["verbose1"], True), (["verbosely"], True),
            (["verbose", "extra"], True),
            (["Verbose"], False), (["VERBOSE"], False), (["verbos"], False),
            ([""], False), ([" verbose"], False), (["quiet", "verbose"], False),
        ]
        for extra, on in cases:
            with self.subTest(args=extra):
                res = run_tool([cfg] + extra)
                if not on:
                    self.assertRun(res, 0, plain.stdout)
                    continue
                self.assertRun(res, 0)
                lines = res.stdout.splitlines()
                self.assertEqual(lines[:7], identity)
                self.assertEqual(lines[7:10], POST_HEADER)
                self.assertEqual(lines[-1], "On-demand POST   : PASSED")
                rows = [self.post_row(l) for l in lines[10:-1]]
                # The module checks itself first, then runs the known-answer
                # tests; only passed steps are listed, never their start.
                self.assertEqual(rows[:2], [("HMAC", "Module_Integrity", "PASS"),
                                            ("HMAC", "Install_Integrity", "PASS")])
                for digest in ("SHA1", "SHA2", "SHA3"):
                    self.assertIn((digest, "KAT_Digest", "PASS"), rows)
                self.assertEqual({r[2] for r in rows}, {"PASS"})
                for row in set(rows):
                    self.assertLessEqual(rows.count(row), 2, row)

    def post_row(self, line):
        parts = line.split()
        self.assertEqual(len(parts), 3, line)
        self.assertEqual(line, "%-18s %-20s %s" % tuple(parts))
        return tuple(parts)

    def test_provider_not_named_fips(self):
        # The real module, loaded under another name, supplies SHA-256 with
        # "fips=yes" but is not the provider named "fips".
        cfg = self.config("alt.cnf", name="fipsalt")
        for extra in ([], ["verbose"]):
            with self.subTest(args=extra):
                self.assertRun(run_tool([cfg] + extra), 4, NOT_FIPS)

    def test_tampered_module_refused(self):
        good = self.path("good.so")
        shutil.copy(self.module, good)
        bad = self.path("tampered.so")
        flip_byte(self.module, bad)
        with self.subTest("intact copy"):
            self.assertRun(run_tool([self.config("good.cnf", module=good)]), 0)
        # OpenSSL 3.0 takes a failed activation as non-fatal, also with
        # config_diagnostics, so the configuration loads and the fetch fails.
        for diagnostics in (False, True):
            cfg = self.config("bad-%d.cnf" % diagnostics, module=bad,
                              diagnostics=diagnostics)
            for extra in ([], ["verbose"]):
                with self.subTest(diagnostics=diagnostics, args=extra):
                    self.assertRun(run_tool([cfg] + extra), 4, NOT_FIPS)

    def test_self_test_failure(self):
        self.assertTrue(FAULT_LIB and os.path.isfile(FAULT_LIB),
                        "FIPS_CHECK_FAULT_LIB must name the fault library")
        for verbose in (False, True):
            with self.subTest(verbose=verbose):
                # The loaded module passes its load-time check; before the
                # on-demand test a tampered copy replaces it on disk.
                module = self.path("module-%d.so" % verbose)
                shutil.copy(self.module, module)
                bad = self.path("bad-%d.so" % verbose)
                flip_byte(self.module, bad)
                cfg = self.config("swap-%d.cnf" % verbose, module=module)
                identity = self.expected_identity(cfg, 1)
                args = [cfg] + (["verbose"] if verbose else [])
                res = run_tool(args, preload=True,
                               env={"FIPS_CHECK_FAULT": "swap-module:%s:%s" % (bad, module)})
                self.assertRun(res, 3)
                lines = res.stdout.splitlines()
                self.assertEqual(lines[:7], identity)
                rest = lines[7:]
                if verbose:
                    self.assertEqual(rest[:3], POST_HEADER)
                    self.assertEqual(self.post_row(rest[3]),
                                     ("HMAC", "Module_Integrity", "FAIL"))
                    rest = rest[4:]
                self.assertEqual(rest[0], "On-demand POST   : FAILED")
                self.assertErrorQueue(rest[1:], "module integrity failure")

        with self.subTest("fault library without a fault"):
            res = run_tool([self.config("plain.cnf")], preload=True)
            self.assertRun(res, 0)
            self.assertEqual(res.stdout.splitlines()[-1], "On-demand POST   : PASSED")

    def test_identity_failure(self):
        cfg = self.config()
        for extra in ([], ["verbose"]):
            with self.subTest(args=extra):
                res = run_tool([cfg] + extra, preload=True,
                               env={"FIPS_CHECK_FAULT": "identity"})
                self.assertRun(res, 2)
                lines = res.stdout.splitlines()
                # Error queue first, then the message; nothing else follows.
                self.assertEqual(lines[-1], IDENTITY_FAILED)
                self.assertErrorQueue(lines[:-1], "fault injected: identity")


if __name__ == "__main__":
    unittest.main()
