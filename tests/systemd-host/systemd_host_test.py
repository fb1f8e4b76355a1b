#!/usr/bin/env python3
"""The agent's packages on a real systemd host, as operators run them.

A Debian root made from Debian's packages (mmdebstrap) is booted with systemd
as PID 1 in a podman container that shares this machine's network, so that
the agent inside reaches a server-sim started here on loopback. The packages
are the ones scripts/package builds from this tree; the agent runs under its
own unit, with the unit's sandbox (the container gets CAP_SYS_ADMIN, without
which systemd would silently skip the sandbox).

Two hosts run side by side:
  - host A: install, enable --now (returns once registered), the journal, a
    relayed connection, reload and SIGHUP, a stop that drains relays, a
    signed remote upgrade installed by the upgrade units and recorded by
    dpkg, a refused and a rolled-back upgrade, remove / reinstall / purge;
  - host B: what an operator meets when something is wrong: a settings error
    (the unit gives up after its start limit), a refused registration with
    settings as the server hands them out (no [shared] table), a server that
    is away (start returns within the start time-out and the unit keeps
    retrying; package upgrade and removal do not wait for it);
  - host C: the Carrier under its unit with podman inside the host: it
    creates its container network and starts a browser container, and a
    browser-session dial reaches the container. Podman needs a network of its
    own for that (bridges, firewall rules, /proc/sys/net), so host C runs in a
    network namespace the test makes, with CAP_NET_ADMIN, and server-sim runs
    there too.

Usage: systemd_host_test.py --work DIR [--build DIR]
It builds the packages with scripts/package (release build in --build,
default $ORV_BUILD_ROOT/package) and server-sim there. Every wait is bounded;
the containers and server-sim are removed on every way out.
"""

import argparse
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
from debroot import Failure, deb_depends, debian_root, log, run  # noqa: E402

# What the Debian root holds besides the agent's own dependencies.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "libnss-systemd", "iproute2", "procps", "rpm"]
# Timers that would run package maintenance inside the test host.
MASKED_TIMERS = ["apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer", "e2scrub_all.timer",
                 "fstrim.timer", "systemd-tmpfiles-clean.timer"]

CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
"""

UNIT = "orvane-extender.service"


def check(cond, what, detail=""):
    if not cond:
        raise Failure(what + (("\n" + detail) if detail else ""))


def wait_for(what, pred, timeout, interval=0.5):
    """Polls pred() until it returns a true value or `timeout` seconds pass."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = pred()
        if last:
            return last
        time.sleep(interval)
    raise Failure("timed out after %d s waiting for %s (last: %r)" % (timeout, what, last))


# ---------------------------------------------------------------- the Debian root

def host_root(cache_dir, extra_packages, files=None):
    """A Debian root with systemd and the agent's dependencies (and `files`:
    path -> text); containers lay an overlay over it."""
    hooks = ['for u in %s; do ln -sf /dev/null "$1/etc/systemd/system/$u"; done' % " ".join(MASKED_TIMERS),
             'rm -f "$1/etc/machine-id"; : > "$1/etc/machine-id"']
    return debian_root(cache_dir, BASE_PACKAGES + extra_packages, hooks, files)


class Host:
    """A Debian root booted with systemd in a podman container on this
    machine's network."""

    def __init__(self, name, rootfs, work, network="host", caps=("SYS_ADMIN",), extra=()):
        self.name = name
        self.rootfs = rootfs
        self.network, self.caps, self.extra = network, caps, list(extra)
        self.env = dict(os.environ, CONTAINERS_CONF=os.path.join(work, "containers.conf"))

    def podman(self, args, timeout=120, check_rc=True, input_text=None):
        return run(["podman"] + args, timeout=timeout, check_rc=check_rc, env=self.env, input_text=input_text)

    def boot(self):
        self.podman(["rm", "-f", "-t", "5", self.name], check_rc=False)
        self.podman(["run", "-d", "--name", self.name, "--hostname", self.name, "--systemd=always",
                     "--network=" + self.network] + ["--cap-add=" + c for c in self.caps] + self.extra +
                    ["--rootfs", self.rootfs + ":O", "/sbin/init"])

        def running():
            r = self.podman(["exec", self.name, "systemctl", "is-system-running", "--wait"], timeout=60,
                            check_rc=False)
            return r.stdout.strip() in ("running", "degraded") and r.stdout.strip()
        state = wait_for("%s to boot" % self.name, running, 60, interval=0.5)
        check(state == "running", "%s booted %s" % (self.name, state), self.sh("systemctl --failed", check_rc=False).stdout)

    def remove(self):
        self.podman(["rm", "-f", "-t", "5", self.name], timeout=60, check_rc=False)

    def sh(self, cmd, timeout=120, check_rc=True):
        return self.podman(["exec", self.name, "sh", "-c", cmd], timeout=timeout, check_rc=check_rc)

    def timed(self, cmd, timeout=300):
        """Runs `cmd`; (result, seconds it took)."""
        started = time.monotonic()
        r = self.sh(cmd, timeout=timeout, check_rc=False)
        return r, time.monotonic() - started

    def put(self, path, dest):
        self.podman(["cp", path, "%s:%s" % (self.name, dest)])

    def write(self, dest, text, mode="0644"):
        self.podman(["exec", "-i", self.name, "sh", "-c",
                     "cat > %s && chmod %s %s" % (shlex.quote(dest), mode, shlex.quote(dest))], input_text=text)

    def prop(self, unit, name):
        return self.sh("systemctl show -p %s --value %s" % (name, unit)).stdout.strip()

    def journal(self, unit, since_cursor=None):
        """The unit's journal entries: (priority, message)."""
        r = self.sh("journalctl -u %s -o json --no-pager" % unit, check_rc=False)
        out = []
        for line in r.stdout.splitlines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            msg = e.get("MESSAGE", "")
            if isinstance(msg, list):  # not valid UTF-8: bytes
                msg = bytes(msg).decode("utf-8", "replace")
            out.append((int(e.get("PRIORITY", "6")), msg))
        return out

    def journal_text(self, unit):
        return "\n".join("<%d> %s" % e for e in self.journal(unit))

    def wait_logged(self, unit, pattern, timeout, priority=None):
        rx = re.compile(pattern)

        def found():
            for p, m in self.journal(unit):
                if rx.search(m) and (priority is None or p == priority):
                    return (p, m)
            return None
        try:
            return wait_for("%r in the journal of %s" % (pattern, unit), found, timeout, interval=1)
        except Failure as e:
            raise Failure(str(e) + "\n" + self.journal_text(unit)[-6000:])

    def file_sum(self, path):
        return self.sh("sha256sum %s" % shlex.quote(path)).stdout.split()[0]

    def dpkg_version(self):
        r = self.sh("dpkg-query -W -f='${Status} ${Version}' orvane-extender-fips", check_rc=False)
        return r.stdout.strip() if r.returncode == 0 else ""

    def running_version(self, unit=UNIT):
        pid = self.prop(unit, "MainPID")
        if pid in ("", "0"):
            return ""
        r = self.sh("/proc/%s/exe -version" % pid, check_rc=False)
        m = re.search(r"Version (\S+)", r.stdout)
        return m.group(1) if m else ""


# ---------------------------------------------------------------- peers on loopback

class ServerSim:
    """server-sim on loopback, of this machine or of network namespace
    `netns` (then its admin API is reached with curl inside it). It serves
    on `listen` with the CA and certificate of `pki` (a directory; made by
    server-sim when empty) and accepts `client_id` with `secret`."""

    def __init__(self, program, work, netns=None, pki=None, listen="127.0.0.1:0", client_id="host-agent",
                 secret="s3cret-of-the-host"):
        self.netns = netns
        tag = netns or "host"
        self.pki = pki or os.path.join(work, "pki-" + tag)
        os.makedirs(self.pki, exist_ok=True)
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.proc = subprocess.Popen(prefix + [program, "--pki-dir", self.pki, "--listen", listen,
                                               "--client-id", client_id, "--client-secret", secret,
                                               "--lb-cookie", ""],
                                     stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "server-sim-%s.log" % tag), "w"), text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"READY port=(\d+) admin=(\d+)", line)
        check(m is not None, "server-sim did not start: %r" % line)
        self.port, self.admin = int(m.group(1)), int(m.group(2))
        self.ca = open(os.path.join(self.pki, "ca.crt")).read()

    def call(self, method, path, body=None, timeout=60):
        if self.netns:
            argv = ["ip", "netns", "exec", self.netns, "curl", "-sS", "-X", method,
                    "http://127.0.0.1:%d%s" % (self.admin, path)]
            if body is not None:
                argv += ["-d", json.dumps(body)]
            r = run(argv, timeout=timeout + 10, check_rc=False)
            try:
                return json.loads(r.stdout or "null")
            except ValueError:
                return {"error": r.stdout + r.stderr}
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.admin, path), data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return {"http_status": e.code, "error": e.read().decode("utf-8", "replace")}

    def agents(self, hostname):
        return [a for a in self.call("GET", "/agents") or [] if a.get("hostname") == hostname]

    def session_of(self, hostname, after=0):
        live = [a for a in self.agents(hostname) if a["id"] > after]
        return live[-1] if live else None

    def statuses(self, session_id):
        return self.call("GET", "/status-messages?session=%d" % session_id) or []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


class EchoServer:
    """A TCP echo target on `host` (127.0.0.1)."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(c,), daemon=True).start()

    @staticmethod
    def echo(c):
        with c:
            c.settimeout(120)
            try:
                while True:
                    b = c.recv(65536)
                    if not b:
                        return
                    c.sendall(b)
            except OSError:
                return


def echo_roundtrip(conn, payload):
    conn.sendall(payload)
    got = b""
    conn.settimeout(15)
    while len(got) < len(payload):
        b = conn.recv(65536)
        if not b:
            break
        got += b
    return got == payload


def cert_base(name):
    """The default certificate and key file name of an agent named `name`:
    lower case, only the characters of the agent's default set (which has no
    letter s)."""
    allowed = "abcdefghijklmnopqrztuvwxyz0123456789-"
    return "".join(c for c in name.lower() if c in allowed)


def settings(sim, name, secret="s3cret-of-the-host", port=None, shared=True, extra=""):
    port = port or sim.port
    text = ('extender_name = "%s"\n' % name +
            'auth_credentials_client_id = "host-agent"\n'
            'auth_credentials_client_secret = "%s"\n' % secret +
            'API_CA_CRT = """%s"""\n' % sim.ca +
            'orvane_public_endpoint = "https://127.0.0.1:%d"\n' % port +
            'orvane_extender_service_enabled = true\n'
            'orvane_instance_extender_service_endpoint = "wss://127.0.0.1:%d/extender-service"\n' % port +
            'allow_connect_to_loopback = true\n'
            'allow_connect_to_local_addresses = true\n'
            'certificate_subject_alt_names = "127.0.0.1"\n'
            'retry_interval = 5\n'
            'status_reporting_interval_sec = 0\n' + extra)
    if shared:
        text += "[shared]\nsend_regular_events_to_stdout = true\n"
    return text


def install_settings(host, text):
    host.write("/opt/orvane/etc/extender-config.toml", text, mode="0600")


# ---------------------------------------------------------------- host A

def host_a(host, sim, pkgs, echo):
    name = host.name
    deb1, deb2 = "/tmp/" + os.path.basename(pkgs["deb1"]), "/tmp/" + os.path.basename(pkgs["deb2"])
    host.put(pkgs["deb1"], deb1)
    host.put(pkgs["deb2"], deb2)

    log("A: dpkg -i the first release")
    host.sh("dpkg -i %s" % deb1, timeout=120)
    check(host.dpkg_version() == "install ok installed " + pkgs["v1"], "dpkg names the first release",
          host.dpkg_version())
    check(host.sh("command -v orvane-extender").stdout.strip() == "/usr/sbin/orvane-extender",
          "orvane-extender on PATH")
    check(host.sh("command -v fips-check").stdout.strip() == "/usr/bin/fips-check", "fips-check on PATH")
    check(host.sh("systemctl is-enabled orvane-upgrade.path").stdout.strip() == "enabled", "upgrade watch enabled")
    check(host.sh("systemctl is-active orvane-upgrade.path").stdout.strip() == "active", "upgrade watch active")
    check(host.sh("systemctl is-enabled %s" % UNIT, check_rc=False).stdout.strip() == "disabled",
          "the agent is not enabled before its settings are in place")
    sec = host.sh("systemd-analyze security %s" % UNIT).stdout
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", sec)
    check(m and float(m.group(1)) <= 3.0, "systemd-analyze security of the Extender unit at most 3.0", sec[-400:])

    log("A: the operating guide's steps: settings, -check-config, enable --now")
    install_settings(host, settings(sim, name))
    r = host.sh("orvane-extender -check-config", check_rc=False)
    check(r.returncode == 0 and "OK" in r.stdout, "-check-config passes the settings", r.stdout + r.stderr)
    r, took = host.timed("systemctl enable --now %s" % UNIT, timeout=200)
    check(r.returncode == 0, "enable --now succeeds", r.stderr)
    # it returned once the agent had registered, and its key was stored first
    session = sim.session_of(name)
    check(session is not None, "registered when enable --now returned", json.dumps(sim.agents(name)))
    base = "/opt/orvane/extender/" + cert_base(name)
    check(host.sh("test -s %s.key && test -s %s.crt" % (base, base),
                  check_rc=False).returncode == 0, "key and certificate stored before ready",
          host.sh("ls -la /opt/orvane/extender", check_rc=False).stdout)
    check(host.prop(UNIT, "ActiveState") == "active", "the unit is active")
    log("A: enable --now returned after %.1f s, registered as session %d" % (took, session["id"]))

    log("A: a relayed connection through the unit")
    bridge = sim.call("POST", "/bridge", {"session": session["id"], "address": "127.0.0.1:%d" % echo.port})
    check("port" in bridge, "bridge", json.dumps(bridge))
    with socket.create_connection(("127.0.0.1", bridge["port"]), timeout=15) as c:
        check(echo_roundtrip(c, b"through the unit\n" * 1000), "bytes relayed both ways")
    started = host.wait_logged(UNIT, r"Connection\[\S+\]: relaying tcp/127\.0\.0\.1:%d$" % echo.port, 30)
    ended = host.wait_logged(UNIT, r"Connection\[\S+\]: relay of tcp/127\.0\.0\.1:%d ended: " % echo.port, 30)
    check(started[0] == 6 and ended[0] == 6, "relay lines at priority info", repr((started, ended)))
    for pattern in (r"\[INFO\] Starting Orvane Extender\.\.", r"\[INFO\] Connected to wss://"):
        p, _ = host.wait_logged(UNIT, pattern, 10)
        check(p == 6, "%s at priority info" % pattern)
    # a failed dial is an error in the journal
    sim.call("POST", "/dial", {"session": session["id"], "network": "tcp", "address": "127.0.0.1:1",
                               "timeout_ms": 5000})
    p, m = host.wait_logged(UNIT, r"connect to target tcp/127\.0\.0\.1:1 failed", 30)
    check(p == 3, "a failed dial at priority err", m)

    log("A: reload and SIGHUP keep relays")
    pid = host.prop(UNIT, "MainPID")
    with socket.create_connection(("127.0.0.1", bridge["port"]), timeout=15) as c:
        check(echo_roundtrip(c, b"before the reload"), "relay before the reload")
        host.sh("systemctl reload %s" % UNIT, timeout=60)
        host.sh("kill -HUP %s" % pid)
        time.sleep(1)
        check(echo_roundtrip(c, b"after the reload"), "relay after reload and SIGHUP")
    check(host.prop(UNIT, "MainPID") == pid and host.prop(UNIT, "ActiveState") == "active",
          "the agent runs on after reload and SIGHUP")
    host.wait_logged(UNIT, r"Received SIGHUP", 10)

    log("A: stop drains relays within the grace period")
    c = socket.create_connection(("127.0.0.1", bridge["port"]), timeout=15)
    check(echo_roundtrip(c, b"before the stop"), "relay before the stop")
    host.wait_logged(UNIT, r"relaying tcp/127\.0\.0\.1:%d$" % echo.port, 10)
    stopper = subprocess.Popen(["podman", "exec", host.name, "systemctl", "stop", UNIT], env=host.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    stop_started = time.monotonic()
    host.wait_logged(UNIT, r"Received SIGTERM: stopping, 1 open connections may finish within 10 s", 15)
    check(host.prop(UNIT, "ActiveState") == "deactivating", "the unit is stopping while the relay drains")
    check(echo_roundtrip(c, b"while stopping"), "the open relay moves data during the grace period")
    c.close()
    stopper.wait(30)
    stop_took = time.monotonic() - stop_started
    check(stopper.returncode == 0 and stop_took < 10, "stop returns once the relay has ended (%.1f s)" % stop_took,
          stopper.stderr.read())
    host.wait_logged(UNIT, r"\[INFO\] Stopped$", 10)
    check("Grace period over" not in host.journal_text(UNIT), "no relay was cut")

    log("A: signed remote upgrade through the unit's sandbox")
    host.sh("systemctl start %s" % UNIT, timeout=200)
    before = sim.session_of(name)
    sums = {f: host.file_sum(f) for f in ("/opt/orvane/etc/extender-config.toml", base + ".key", base + ".crt")}
    # refused: signed by a key the agent does not trust
    up = sim.call("POST", "/upgrade", {"session": before["id"], "file": pkgs["rpm_foreign"],
                                       "filename": os.path.basename(pkgs["rpm_foreign"]), "arch": pkgs["arch"],
                                       "part_size": 262144})
    check(up.get("answered") and not up.get("error"), "foreign upgrade offered", json.dumps(up))
    wait_for("the ABORTED status of the foreign package",
             lambda: any(s.get("UpgradeStatus") == "ABORTED" and "Signature check failed" in s.get("Status", "")
                         for s in sim.statuses(before["id"])), 30)
    check(host.prop(UNIT, "ActiveState") == "active" and sim.session_of(name)["id"] == before["id"],
          "the agent runs on after a refused upgrade")
    # accepted
    up = sim.call("POST", "/upgrade", {"session": before["id"], "file": pkgs["rpm2"],
                                       "filename": os.path.basename(pkgs["rpm2"]), "arch": pkgs["arch"],
                                       "part_size": 262144})
    check(up.get("answered") and up.get("response") == "" and not up.get("error"), "upgrade accepted", json.dumps(up))
    wait_for("the second release recorded by dpkg",
             lambda: host.dpkg_version() == "install ok installed " + pkgs["v2"], 120, interval=1)
    after = wait_for("the second release registered",
                     lambda: (s := sim.session_of(name, before["id"])) and s["client_version"] == pkgs["v2"] and s,
                     120, interval=1)
    wait_for("the upgrade reported", lambda: any(s.get("UpgradeStatus") == "SUCCESS" and "upgraded to v" + pkgs["v2"]
                                                 in s.get("Status", "") for s in sim.statuses(after["id"])), 30)
    check(host.running_version() == pkgs["v2"], "the second release runs", host.running_version())
    ups = host.journal_text("orvane-upgrade.service")
    check("dpkg installed the release" in ups, "the upgrade units installed the release with dpkg", ups[-3000:])
    check(host.sh("test ! -e /opt/orvane/extender/upgrades/.upgraded", check_rc=False).returncode == 0,
          "the marker was read and removed by the new release")
    for f, s in sums.items():
        check(host.file_sum(f) == s, "%s untouched by the upgrade" % f)
    check(host.sh("ls -A /opt/orvane/extender/upgrades/incoming").stdout.strip() == "", "incoming emptied")
    check(host.sh("stat -c %a /opt/orvane/extender/bin/orvane-extender").stdout.strip() == "755", "program mode")
    agent_log = host.journal_text(UNIT)
    check("RPM extracted, upgrade files ready. Exiting app." in agent_log and "No errors found" in agent_log,
          "the signature was checked inside the sandbox")

    log("A: a release that never becomes ready is rolled back")
    up = sim.call("POST", "/upgrade", {"session": after["id"], "file": pkgs["rpm_broken"],
                                       "filename": os.path.basename(pkgs["rpm_broken"]), "arch": pkgs["arch"],
                                       "part_size": 262144})
    check(up.get("answered") and up.get("response") == "", "broken release accepted", json.dumps(up))
    back = wait_for("the rolled-back agent registered",
                    lambda: (s := sim.session_of(name, after["id"])) and s["client_version"] == pkgs["v2"] and s,
                    240, interval=2)
    wait_for("the rollback reported", lambda: any(s.get("UpgradeStatus") == "ROLLED_BACK"
                                                  for s in sim.statuses(back["id"])), 30)
    check(host.dpkg_version() == "install ok installed " + pkgs["v2"], "dpkg still names the release that runs",
          host.dpkg_version())
    check(host.running_version() == pkgs["v2"], "the second release runs again")
    check("rolling back" in host.journal_text("orvane-upgrade.service"), "the installer rolled back")

    log("A: remove, reinstall, purge")
    r, took = host.timed("dpkg -r orvane-extender-fips", timeout=120)
    check(r.returncode == 0 and took < 30, "dpkg -r (%.1f s)" % took, r.stdout + r.stderr)
    check(host.prop(UNIT, "ActiveState") in ("inactive", "failed"), "the agent stopped on removal")
    for f in sums:
        check(host.sh("test -f %s" % f, check_rc=False).returncode == 0, "%s stays after removal" % f)
    check(host.sh("test -e /opt/orvane/extender/bin/orvane-extender", check_rc=False).returncode != 0,
          "the programs are gone")
    r, took = host.timed("dpkg -i %s" % deb2, timeout=120)
    check(r.returncode == 0 and took < 30, "reinstall (%.1f s)" % took, r.stdout + r.stderr)
    check(host.sh("systemctl is-enabled %s" % UNIT, check_rc=False).stdout.strip() == "enabled",
          "the agent is still enabled after remove and reinstall")
    check(host.sh("systemctl is-enabled orvane-upgrade.path", check_rc=False).stdout.strip() == "enabled",
          "the upgrade watch is still enabled after remove and reinstall")
    wait_for("the reinstalled agent to run", lambda: host.prop(UNIT, "ActiveState") == "active", 60)
    host.sh("dpkg --purge orvane-extender-fips", timeout=120)
    for f in sums:
        check(host.sh("test -f %s" % f, check_rc=False).returncode == 0, "%s stays after purge" % f)
    check(host.sh("test -e /opt/orvane/etc/extender-config.toml.example", check_rc=False).returncode != 0,
          "the example settings go with a purge")
    left = host.sh("ls /etc/systemd/system/*.wants/ /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | "
                   "grep orvane || true").stdout.strip()
    check(left == "", "no enable links or helper state left after purge", left)
    check(host.sh("systemctl is-enabled %s" % UNIT, check_rc=False).returncode != 0, "the unit is gone")


# ---------------------------------------------------------------- host B

def host_b(host, sim, pkgs):
    name = host.name
    deb1, deb2 = "/tmp/" + os.path.basename(pkgs["deb1"]), "/tmp/" + os.path.basename(pkgs["deb2"])
    host.put(pkgs["deb1"], deb1)
    host.put(pkgs["deb2"], deb2)
    host.sh("dpkg -i %s" % deb1, timeout=120)

    log("B: a settings error stops at the start limit")
    host.write("/opt/orvane/etc/extender-config.toml", "extender_name = \n", mode="0600")
    host.sh("systemctl start --no-block %s" % UNIT)
    wait_for("the unit to give up", lambda: host.prop(UNIT, "ActiveState") == "failed", 150, interval=2)
    host.wait_logged(UNIT, r"Start request repeated too quickly", 10)
    # five starts, the sixth refused
    check(int(host.prop(UNIT, "NRestarts")) == 5, "given up after five starts", host.prop(UNIT, "NRestarts"))
    p, m = host.wait_logged(UNIT, r"FATAL ERROR While parsing settings file", 5)
    check(p <= 3, "the settings error in the journal at priority err or worse", m)
    time.sleep(12)
    check(host.prop(UNIT, "ActiveState") == "failed", "the unit stays failed, not looping")
    host.sh("systemctl reset-failed %s" % UNIT)

    log("B: a refused registration with settings as the server hands them out")
    install_settings(host, settings(sim, name, secret="not-the-secret", shared=False))
    host.sh("systemctl start --no-block %s" % UNIT)
    p, m = host.wait_logged(UNIT, r"Registration refused: invalid client credentials", 60)
    check(p == 3, "the refusal at priority err without a [shared] table", m)
    host.sh("systemctl stop %s" % UNIT, timeout=60)

    log("B: -register says what it did")
    install_settings(host, settings(sim, name, shared=False))
    r = host.sh("orvane-extender -register", timeout=120, check_rc=False)
    check(r.returncode == 0 and r.stdout.strip() != "", "-register prints what it did", r.stdout + r.stderr)
    log("B: -register: " + r.stdout.strip().replace("\n", " | "))

    log("B: the server is away")
    host.sh("systemctl reset-failed %s" % UNIT, check_rc=False)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))  # a port nobody listens on
    away = s.getsockname()[1]
    install_settings(host, settings(sim, name, port=away))
    r, took = host.timed("systemctl start %s" % UNIT, timeout=300)
    s.close()
    check(host.prop(UNIT, "TimeoutStartUSec") == "1min 30s", "the shipped start time-out",
          host.prop(UNIT, "TimeoutStartUSec"))
    check(r.returncode != 0 and took < 90 + 30, "start returns within the start time-out (%.0f s)" % took,
          r.stdout + r.stderr)
    wait_for("the unit to start the agent again",
             lambda: int(host.prop(UNIT, "NRestarts") or "0") >= 1 and host.prop(UNIT, "ActiveState") == "activating",
             60, interval=1)
    host.wait_logged(UNIT, r"Failed to verify server connectivity", 10)
    # package upgrade and removal do not wait for the agent
    pid = host.prop(UNIT, "MainPID")
    r, took = host.timed("dpkg -i %s" % deb2, timeout=120)
    check(r.returncode == 0 and took < 30, "upgrade with the server away (%.1f s)" % took, r.stdout + r.stderr)
    wait_for("the agent restarted with the new programs",
             lambda: host.prop(UNIT, "MainPID") not in ("0", "", pid) and host.running_version() == pkgs["v2"], 30)
    r, took = host.timed("dpkg -r orvane-extender-fips", timeout=120)
    check(r.returncode == 0 and took < 30, "removal with the server away (%.1f s)" % took, r.stdout + r.stderr)


# ---------------------------------------------------------------- host C

# podman inside the host: crun, which runs without cgroups (this machine's
# cgroup controllers are read-only inside a container), and vfs storage
# (overlay on the host's overlay does not mount). A real Carrier host needs
# neither; everything else is podman's default.
HOST_C_CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
cgroups = "disabled"
[engine]
runtime = "crun"
cgroup_manager = "cgroupfs"
"""
HOST_C_STORAGE_CONF = """[storage]
driver = "vfs"
runroot = "/run/containers/storage"
graphroot = "/var/lib/containers/storage"
"""
CARRIER = "orvane-carrier.service"


def host_c(host, sim, pkgs):
    name = host.name
    deb1 = "/tmp/" + os.path.basename(pkgs["deb1"])
    host.put(pkgs["deb1"], deb1)
    host.sh("dpkg -i %s" % deb1, timeout=120)
    # the browser image: busybox serving a page on the container port
    host.sh("set -e; r=/tmp/browser; mkdir -p $r/bin $r/www $r/root $r/tmp; cp /bin/busybox $r/bin/; "
            "for a in sh httpd sleep cat env; do ln -s busybox $r/bin/$a; done; "
            "echo 'the browser container of the host' > $r/www/index.html; "
            "printf '#!/bin/sh\\nsleep 1\\nexit 0\\n' > $r/root/wait_for_startup.sh; chmod 0755 $r/root/wait_for_startup.sh; "
            "tar -C $r -cf /tmp/browser.tar .; "
            "podman import --change 'CMD [\"/bin/httpd\", \"-f\", \"-p\", \"3389\", \"-h\", \"/www\"]' "
            "/tmp/browser.tar localhost/orv-browser:1 >/dev/null", timeout=300)
    text = ('carrier_name = "%s"\n' % name +
            'auth_credentials_client_id = "host-agent"\n'
            'auth_credentials_client_secret = "s3cret-of-the-host"\n'
            'API_CA_CRT = """%s"""\n' % sim.ca +
            'orvane_public_endpoint = "https://127.0.0.1:%d"\n' % sim.port +
            'orvane_extender_service_enabled = true\n'
            'orvane_instance_extender_service_endpoint = "wss://127.0.0.1:%d/extender-service"\n' % sim.port +
            'allow_connect_to_loopback = true\n'
            'allow_connect_to_local_addresses = true\n'
            'certificate_subject_alt_names = "127.0.0.1"\n'
            'retry_interval = 5\n'
            'status_reporting_interval_sec = 0\n'
            'orvane_webapps_enabled = true\n'
            'container_service_type = "podman"\n'
            'orvane_docker_binary_path = "/usr/bin/podman"\n'
            '[shared]\nsend_regular_events_to_stdout = true\n'
            '[web_filetransfer]\nenable_file_transfer = false\norvane_user_id = 0\ndocker_group_id = 0\n'
            '[web_container]\nweb_container_listen_port_min = 14300\nweb_container_listen_port_max = 14399\n'
            '[web_browsers]\ndefault = "localhost/orv-browser:1"\n')
    host.write("/opt/orvane/etc/carrier-config.toml", text, mode="0600")

    log("C: the Carrier under its unit, with podman in the host")
    r, took = host.timed("systemctl enable --now %s" % CARRIER, timeout=200)
    check(r.returncode == 0, "enable --now of the Carrier", r.stderr + host.journal_text(CARRIER)[-4000:])
    session = sim.session_of(name)
    check(session is not None, "the Carrier registered", json.dumps(sim.call("GET", "/agents")))
    dial = sim.call("POST", "/carrier-dial", {"session": session["id"], "id": "host-c-1", "address": "browser",
                                              "web_service_name": "intranet",
                                              "web_service_url": "https://intranet.example/",
                                              "session_id": "user session 1", "container_session_id": "hostc1",
                                              "browser": "firefox", "timeout_ms": 180000, "http_get": "/"},
                    timeout=200)
    check(dial.get("connected") and "the browser container of the host" in dial.get("page", ""),
          "a browser-session dial reaches the container through the unit",
          json.dumps(dial) + "\n" + host.journal_text(CARRIER)[-6000:])
    check(host.sh("podman network inspect kiosked >/dev/null", check_rc=False).returncode == 0,
          "the Carrier created its container network")
    # the containers' network namespaces are mounted in the unit's own mount
    # namespace (its sandbox): podman looks at them from there
    pid = host.prop(CARRIER, "MainPID")
    ps = host.sh("nsenter -t %s -m podman ps --format '{{.Names}} {{.Status}}'" % pid).stdout
    check(re.search(r"orvane-session-\S*hostc1 Up", ps), "the browser container runs", ps)
    log_text = host.journal_text(CARRIER)
    for bad in ("Read-only file system", "Operation not permitted", "permission denied"):
        check(bad not in log_text, "no %r in the Carrier's journal" % bad, log_text[-4000:])
    sec = host.sh("systemd-analyze security %s" % CARRIER).stdout
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", sec)
    log("C: the Carrier unit's exposure: %s" % (m.group(1) if m else "?"))
    host.sh("systemctl stop %s" % CARRIER, timeout=60)


def build_packages(args, work):
    """The packages of two releases built from this tree and trusting a
    release key made for the run; the second signed with it; a release that
    cannot start, signed; the second signed by a key nobody trusts."""
    gnupg = os.path.join(work, "gnupg")
    os.makedirs(gnupg, mode=0o700, exist_ok=True)
    env = dict(os.environ, GNUPGHOME=gnupg)
    for who in ("release@host.test", "stranger@host.test"):
        params = ("%%no-protection\nKey-Type: RSA\nKey-Length: 2048\nName-Real: Host Test\nName-Email: %s\n"
                  "Expire-Date: 0\n%%commit\n" % who)
        run(["gpg", "--batch", "--quiet", "--gen-key"], env=env, input_text=params)
    keys = os.path.join(work, "release-keys.asc")
    with open(keys, "w") as f:
        f.write(run(["gpg", "--batch", "--export", "--armor", "release@host.test"], env=env).stdout)
    package = os.path.join(args.source, "scripts", "package")
    out = {}
    for n, version in ((1, args.version1), (2, args.version2)):
        d = os.path.join(work, "v%d" % n)
        r = run([package, "--out", d, "--version", version, "--release-keys", keys], timeout=1800)
        rpm, deb = r.stdout.split()
        out["rpm%d" % n], out["deb%d" % n], out["v%d" % n] = rpm, deb, version
    bins = os.path.join(work, "broken-bins")
    os.makedirs(bins, exist_ok=True)
    for p in ("orvane-carrier", "fips-check"):
        run(["cp", os.path.join(args.build, "stripped", p), os.path.join(bins, p)])
    run(["cp", "/bin/false", os.path.join(bins, "orvane-extender")])  # exits 1 at every start
    r = run([package, "--bins", bins, "--out", os.path.join(work, "v3"), "--version", args.version3,
             "--release-keys", keys], timeout=600)
    out["rpm_broken"] = r.stdout.split()[0]
    foreign = os.path.join(work, "foreign", os.path.basename(out["rpm2"]))
    os.makedirs(os.path.dirname(foreign), exist_ok=True)
    run(["cp", out["rpm2"], foreign])
    out["rpm_foreign"] = foreign
    sign = ["rpmsign", "--addsign", "--define", "__gpg /usr/bin/gpg"]
    run(sign + ["--define", "_gpg_name release@host.test", out["rpm2"], out["rpm_broken"]], env=env)
    run(sign + ["--define", "_gpg_name stranger@host.test", foreign], env=env)
    run(["gpgconf", "--kill", "gpg-agent"], env=env, check_rc=False)
    out["arch"] = os.uname().machine
    return out


def lint(pkgs, source):
    """lintian finds nothing that is not overridden, every override says
    why, and rpmlint finds nothing its filters do not explain."""
    r = run(["lintian", "--fail-on", "error,warning", pkgs["deb1"]], timeout=600, check_rc=False)
    check(r.returncode == 0, "lintian finds no error or warning", r.stdout + r.stderr)
    overrides = open(os.path.join(source, "packaging", "deb", "lintian-overrides")).read().split("\n")
    for i, line in enumerate(overrides):
        if line.startswith("orvane-extender-fips:"):
            j = i - 1
            while j >= 0 and overrides[j].startswith("orvane-extender-fips:"):
                j -= 1
            check(j >= 0 and overrides[j].startswith("# "), "the lintian override %r says why" % line)
    r = run(["rpmlint", "-r", os.path.join(source, "packaging", "rpm", "rpmlintrc"), pkgs["rpm1"]], timeout=300,
            check_rc=False)
    check(" 0 errors, 0 warnings" in r.stdout, "rpmlint finds nothing", r.stdout + r.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--build", default=os.path.join(os.environ.get("ORV_BUILD_ROOT", "build"), "package"))
    ap.add_argument("--source", default=os.path.dirname(os.path.dirname(HERE)))
    ap.add_argument("--cache", default="/var/cache/orvane-systemd-host")
    ap.add_argument("--version1", default="42.8-1")
    ap.add_argument("--version2", default="42.9-1")
    ap.add_argument("--version3", default="42.10-1")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    args.build = os.path.abspath(args.build)
    os.environ["ORV_BUILD_ROOT"] = os.path.dirname(args.build)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "containers.conf"), "w") as f:
        f.write(CONTAINERS_CONF)

    started = time.monotonic()
    pkgs = build_packages(args, work)
    run(["cmake", "--build", args.build, "--target", "server-sim"], timeout=1800)
    log("packages and server-sim built in %.0f s" % (time.monotonic() - started))
    lint(pkgs, args.source)
    extra = deb_depends(pkgs["deb1"])
    rootfs = host_root(args.cache, extra)
    rootfs_c = host_root(args.cache, extra + ["podman", "crun", "iptables", "busybox-static"],
                         {"/etc/containers/containers.conf": HOST_C_CONTAINERS_CONF,
                          "/etc/containers/storage.conf": HOST_C_STORAGE_CONF})

    program = os.path.join(args.build, "tools", "server-sim", "server-sim")
    tag = "%d" % os.getpid()
    netns = "orvhost-" + tag
    run(["ip", "netns", "add", netns])
    sims = []
    hosts = []
    failures = []
    try:
        run(["ip", "-n", netns, "link", "set", "lo", "up"])
        sim = ServerSim(program, work)
        sims.append(sim)
        sim_c = ServerSim(program, work, netns=netns)
        sims.append(sim_c)
        echo = EchoServer()
        hosts = [Host("host-a-" + tag, rootfs, work), Host("host-b-" + tag, rootfs, work),
                 Host("host-c-" + tag, rootfs_c, work, network="ns:/run/netns/" + netns,
                      caps=("SYS_ADMIN", "NET_ADMIN"), extra=["--security-opt", "unmask=/proc/sys"])]
        run_hosts(hosts, [(host_a, (sim, pkgs, echo)), (host_b, (sim, pkgs)), (host_c, (sim_c, pkgs))], failures)
    finally:
        for h in hosts:
            h.remove()
        for s_ in sims:
            s_.stop()
        run(["ip", "netns", "del", netns], check_rc=False)
    for name, e, tb, journal in failures:
        print("=== %s FAILED: %s\n%s\n--- journal of %s\n%s" % (name, e, tb, name, journal[-8000:]), flush=True)
    log("systemd host stage %s in %.0f s" % ("FAILED" if failures else "passed", time.monotonic() - started))
    return 1 if failures else 0


def run_hosts(hosts, work, failures):
    """Runs each host's steps in a thread of its own; a failure is kept with
    the end of the host's journal."""

    def guarded(fn, host, a):
        t0 = time.monotonic()
        try:
            host.boot()
            fn(host, *a)
            log("%s passed in %.0f s" % (host.name, time.monotonic() - t0))
        except Exception as e:
            journal = ""
            try:
                journal = host.sh("journalctl --no-pager -n 150", check_rc=False).stdout
            except Exception:
                pass
            failures.append((host.name, e, traceback.format_exc(), journal))
    threads = [threading.Thread(target=guarded, args=(fn, h, a)) for h, (fn, a) in zip(hosts, work)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(1500)
    if any(t.is_alive() for t in threads):
        failures.append(("hosts", Failure("a host did not finish within 25 minutes"), "", ""))


if __name__ == "__main__":
    sys.exit(main())
