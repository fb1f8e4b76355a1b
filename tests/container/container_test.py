#!/usr/bin/env python3
"""The agent's image under an orchestrator, as operators run it.

The image is built with scripts/container-image from the Debian package, and
a copy of packaging/container/orvane-extender.k8s.yaml is run with podman's
kube play: two pods of the Deployment against a server-sim. Podman gives each
pod a network namespace of its own on a bridge; the whole run (server-sim,
the bridge, the pods, a TCP echo target) lives in a network namespace the
test makes, so nothing leaves the machine. The pods reach server-sim at the
bridge's gateway under the name the server's certificate is made for
(hostAliases).

The copy differs from the shipped manifest only where podman 4.3 differs
from Kubernetes:
  - its Secret volumes write nothing usable (stringData: no file, data: the
    text still base64-encoded), so the settings come from a directory of the
    test (hostPath) at the Secret's mount point;
  - its emptyDir is one named volume shared by every pod of the Deployment,
    so the certificate volume is left to the image's VOLUME, which gives each
    container its own;
  - it publishes every containerPort on the host at the same number, so two
    replicas' metrics ports would collide: the ports list is dropped (the
    test reaches each pod at its own address).
The settings are the shipped Secret's with the placeholders filled in.

Checked: both pods' containers run, as uid 10001, with a read-only root, no
capabilities and no new privileges; /live answers 200 and /ready 503 while
the server refuses the agents, /ready 200 on each pod once it accepts them;
of the probes podman 4.3 honours only the liveness probe (a healthcheck that
runs curl inside the container; without systemd no timer runs it, so the
test runs it) and ignores the readiness probe; server-sim sees two agents
(one per pod) with certificates requested for keys of their own, and remote
upgrades off; a relay through one agent (server-sim's POST /bridge to an
echo target); each pod keeps its own certificate; no log line carries the
client secret; a stop (SIGTERM) ends the agent within its grace period with
status 0.

Usage: container_test.py --work DIR [--build DIR] [--deb FILE]
Without --deb the packages are built with scripts/package (release build in
--build, default $ORV_BUILD_ROOT/package). Every wait is bounded; the pods,
the network, the images made by the run and the namespace are removed on
every way out.
"""

import argparse
import base64
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "systemd-host"))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import systemd_host_test as hosttest  # noqa: E402
from debroot import Failure, log, run  # noqa: E402

check, wait_for = hosttest.check, hosttest.wait_for
MANIFEST = os.path.join(SOURCE, "packaging", "container", "orvane-extender.k8s.yaml")
SIM_NAME = "sim.orvane.test"
AGENT_UID = 10001
CLIENT_ID = "container-agent"


def docs_of(path):
    return {d["kind"]: d for d in yaml.safe_load_all(open(path)) if d}


def shipped_settings(docs):
    return docs["Secret"]["stringData"]["extender-config.toml"]


def toml_value(text, key):
    m = re.search(r'^%s\s*=\s*"([^"]*)"' % re.escape(key), text, re.M)
    return m.group(1) if m else None


def check_shipped(docs):
    """The shipped manifest hangs together: what the settings name is where
    the Deployment mounts and probes it, and the Secret's client secret is a
    placeholder. Returns the metrics port."""
    dep = docs["Deployment"]
    spec = dep["spec"]["template"]["spec"]
    c = spec["containers"][0]
    text = shipped_settings(docs)
    check(dep["spec"]["replicas"] == 2, "two replicas")
    mounts = {m["name"]: m["mountPath"] for m in c["volumeMounts"]}
    vols = {v["name"]: v for v in spec["volumes"]}
    port = int(toml_value(text, "listen_address").rsplit(":", 1)[1])
    check(c["readinessProbe"]["httpGet"] == {"path": "/ready", "port": port}, "readiness on /ready", repr(c))
    check(c["livenessProbe"]["httpGet"] == {"path": "/live", "port": port}, "liveness on /live", repr(c))
    check({"name": "metrics", "containerPort": port, "protocol": "TCP"} in c["ports"], "the metrics port named")
    ann = dep["spec"]["template"]["metadata"]["annotations"]
    check(ann.get("prometheus.io/scrape") == "true" and ann.get("prometheus.io/port") == str(port),
          "scrape annotations for the metrics port", repr(ann))
    check(vols["settings"]["secret"]["secretName"] == docs["Secret"]["metadata"]["name"] and
          mounts["settings"] == "/opt/orvane/etc", "the Secret mounted where the agent reads its settings")
    check("emptyDir" in vols["certs"], "the certificate directory on an emptyDir")
    for key in ("certificate_file", "private_key_file"):
        check(os.path.dirname(toml_value(text, key)) == mounts["certs"], "%s in the certificate volume" % key)
    check(re.search(r"^allow_remote_upgrades = false$", text, re.M), "remote upgrades off")
    sc, psc = c["securityContext"], spec["securityContext"]
    check(sc["readOnlyRootFilesystem"] and not sc["allowPrivilegeEscalation"] and sc["capabilities"]["drop"] == ["ALL"]
          and psc["runAsNonRoot"] and psc["runAsUser"] == AGENT_UID, "the security context", repr(sc) + repr(psc))
    check(c["resources"]["requests"], "resource requests")
    check(toml_value(text, "auth_credentials_client_secret") == "<client secret>", "a placeholder for the secret")
    return port


def filled_settings(docs, port, ca, secret, retry):
    """The shipped settings with the test's values in place of the
    placeholders."""
    text = shipped_settings(docs)
    ca_block = re.search(r"-----BEGIN CERTIFICATE-----\n<[^>]*>\n-----END CERTIFICATE-----\n", text)
    check(ca_block, "the Secret's CA placeholder")
    for old, new in ((ca_block.group(0), ca), ("<extender name>", "ct-agent"), ("<client id>", CLIENT_ID),
                     ("<client secret>", secret), ("https://orvane.example.com", "https://%s:%d" % (SIM_NAME, port)),
                     ("wss://orvane.example.com/", "wss://%s:%d/" % (SIM_NAME, port))):
        check(old in text, "%r in the shipped settings" % old[:40])
        text = text.replace(old, new)
    text, n = re.subn(r"^retry_interval = \d+$", "retry_interval = %d" % retry, text, flags=re.M)
    check(n == 1, "retry_interval in the shipped settings")
    check("<" not in text.replace("<<", ""), "no placeholder left", text)
    return text


def podman_manifest(docs, name, image, gateway, settings_dir):
    """The Deployment as podman 4.3 can run it (see the module's text)."""
    dep = json.loads(json.dumps(docs["Deployment"]))
    dep["metadata"]["name"] = name
    spec = dep["spec"]["template"]["spec"]
    spec["hostAliases"] = [{"ip": gateway, "hostnames": [SIM_NAME]}]
    spec["volumes"] = [{"name": "settings", "hostPath": {"path": settings_dir, "type": "Directory"}}]
    c = spec["containers"][0]
    c["image"] = image
    c["volumeMounts"] = [m for m in c["volumeMounts"] if m["name"] == "settings"]
    del c["ports"]
    return yaml.safe_dump(dep)


def make_pki(pki):
    """A CA and a server certificate for SIM_NAME, as server-sim's
    --pki-dir reads them."""
    os.makedirs(pki, exist_ok=True)
    p = lambda f: os.path.join(pki, f)  # noqa: E731
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"),
         "-days", "2", "-subj", "/O=Container Test/CN=Container Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
         "-subj", "/CN=" + SIM_NAME])
    with open(p("ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % SIM_NAME)
    run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", p("ext"), "-out", p("server.crt")])
    return open(p("ca.crt")).read()


def http_get(url, timeout=3):
    """(status, body) of a GET; status 0 when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (OSError, ValueError) as e:
        return 0, str(e)


def proc_status(pid):
    out = {}
    for line in open("/proc/%d/status" % pid):
        k, _, v = line.partition(":")
        out[k] = v.split()
    return out


class Podman:
    def __init__(self, env):
        self.env = env

    def __call__(self, args, timeout=120, check_rc=True):
        return run(["podman"] + args, timeout=timeout, check_rc=check_rc, env=self.env)

    def value(self, obj, fmt):
        return self(["inspect", obj, "--format", fmt]).stdout.strip()


def remove_network(podman, name):
    podman(["network", "rm", "-f", name], check_rc=False)
    # the address leases of the network's plugin, which podman leaves
    shutil.rmtree(os.path.join("/var/lib/cni/networks", name), ignore_errors=True)


# ---------------------------------------------------------------- inside the namespace

def inner(args):
    name, work = args.name, args.work
    podman = Podman(dict(os.environ, CONTAINERS_CONF=os.path.join(work, "containers.conf")))
    docs = docs_of(MANIFEST)
    metrics_port = check_shipped(docs)
    pods = ["%s-pod-%d" % (name, i) for i in range(2)]
    ctrs = [p + "-" + docs["Deployment"]["spec"]["template"]["spec"]["containers"][0]["name"] for p in pods]
    secret = secrets.token_urlsafe(24)
    run(["ip", "link", "set", "lo", "up"])
    sim, echo = None, None
    try:
        ca = make_pki(os.path.join(work, "pki"))
        sim = hosttest.ServerSim(args.sim, work, pki=os.path.join(work, "pki"), listen="0.0.0.0:0",
                                 client_id=CLIENT_ID, secret=secret)
        check(sim.call("POST", "/policy", {"refuse": True, "message": "not yet"}).get("ok"), "registrations refused")
        podman(["network", "create", name])
        gateway = podman(["network", "inspect", name, "--format", "{{range .Subnets}}{{.Gateway}}{{end}}"]).stdout.strip()
        echo = hosttest.EchoServer(host="0.0.0.0")

        settings_dir = os.path.join(work, "etc")
        os.makedirs(settings_dir, mode=0o750)
        path = os.path.join(settings_dir, "extender-config.toml")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(filled_settings(docs, sim.port, ca, secret, retry=3))
        os.chown(settings_dir, 0, AGENT_UID)
        os.chown(path, AGENT_UID, AGENT_UID)
        r = podman(["run", "--rm", "--network=none", "--read-only", "-v", settings_dir + ":/opt/orvane/etc:ro",
                    "--entrypoint", "/opt/orvane/extender/bin/orvane-extender", args.image, "-check-config"],
                   check_rc=False)
        check(r.returncode == 0, "-check-config passes the shipped settings", r.stdout + r.stderr)

        manifest = os.path.join(work, "manifest.yaml")
        with open(manifest, "w") as f:
            f.write(podman_manifest(docs, name, args.image, gateway, settings_dir))
        log("kube play of the Deployment (%s)" % ", ".join(pods))
        r = podman(["kube", "play", "--network", name, manifest], timeout=180, check_rc=False)
        check(r.returncode == 0, "kube play", r.stdout + r.stderr)
        for c in ctrs:
            wait_for("%s to run" % c, lambda: podman.value(c, "{{.State.Status}}") == "running", 60)
        addrs = []
        for p in pods:
            infra = podman(["pod", "inspect", p, "--format", "{{.InfraContainerID}}"]).stdout.strip()
            addrs.append(podman.value(infra, "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}"))
        urls = ["http://%s:%d" % (a, metrics_port) for a in addrs]

        log("the server refuses the agents: live, not ready")
        for u in urls:
            wait_for("%s/live" % u, lambda: http_get(u + "/live")[0] == 200, 60)
        hostnames = set(pods)
        wait_for("refused registrations of both pods",
                 lambda: hostnames <= {g["hostname"] for g in sim.call("GET", "/registrations") or []
                                       if not g["accepted"]}, 60)
        for u in urls:
            status, body = http_get(u + "/ready")
            check(status == 503 and json.loads(body)["ready"] is False, "%s/ready 503 while refused" % u, body)

        log("the server accepts them: ready")
        check(sim.call("POST", "/policy", {"refuse": False}).get("ok"), "registrations accepted")
        for u in urls:
            wait_for("%s/ready" % u, lambda: http_get(u + "/ready")[0] == 200, 90)

        log("the probes podman honours")
        for c in ctrs:
            hc = json.loads(podman.value(c, "{{json .Config.Healthcheck}}"))
            cmd = " ".join(hc["Test"])
            check("http://localhost:%d/live" % metrics_port in cmd and "/ready" not in cmd,
                  "the container's healthcheck is the liveness probe, not the readiness probe", cmd)
            r = podman(["healthcheck", "run", c], check_rc=False)
            check(r.returncode == 0, "the liveness healthcheck passes inside %s" % c, r.stdout + r.stderr)

        log("two agents, each with a key and certificate of its own")
        agents = [a for a in sim.call("GET", "/agents") if a["hostname"] in hostnames]
        check(sorted(a["hostname"] for a in agents) == sorted(pods), "one session per pod", json.dumps(agents))
        check(all(a["csr"] is True for a in agents), "each registration requests a certificate", json.dumps(agents))
        check(all(a["allow_remote_upgrades"] is False for a in agents), "remote upgrades off", json.dumps(agents))
        cert_file = toml_value(shipped_settings(docs), "certificate_file")
        keys = set()
        for c in ctrs:
            cert = podman(["exec", c, "cat", cert_file]).stdout
            r = run(["openssl", "x509", "-noout", "-pubkey"], input_text=cert, check_rc=False)
            check(r.returncode == 0 and "PUBLIC KEY" in r.stdout, "%s keeps the certificate issued to it" % c, cert)
            keys.add(r.stdout)
        check(len(keys) == 2, "the two pods' certificates are for keys of their own")

        log("a relay through %s" % pods[0])
        session = next(a["id"] for a in agents if a["hostname"] == pods[0])
        bridge = sim.call("POST", "/bridge", {"session": session, "address": "%s:%d" % (gateway, echo.port)})
        check("port" in bridge, "a bridge through the agent", json.dumps(bridge))
        with socket.create_connection(("127.0.0.1", bridge["port"]), timeout=15) as conn:
            check(hosttest.echo_roundtrip(conn, os.urandom(256 * 1024)), "data relayed to the target and back")

        log("the containers' confinement")
        for c in ctrs:
            st = proc_status(int(podman.value(c, "{{.State.Pid}}")))
            check(st["Uid"][:2] == [str(AGENT_UID)] * 2 and st["Gid"][0] == str(AGENT_UID), "%s runs as uid %d" %
                  (c, AGENT_UID), repr(st["Uid"]))
            check(st["CapEff"] == ["0000000000000000"] and st["NoNewPrivs"] == ["1"], "%s has no capabilities" % c)
            check(podman.value(c, "{{.HostConfig.ReadonlyRootfs}}") == "true", "%s's root is read-only" % c)
            r = podman(["logs", c])
            logs = r.stdout + r.stderr
            check("Received tls certificate" in logs, "%s logs its enrolment" % c, logs[-3000:])
            for s in (secret, base64.b64encode(("%s:%s" % (CLIENT_ID, secret)).encode()).decode()):
                check(s not in logs, "no log line of %s carries the client secret" % c)

        log("a stop ends the agent in time")
        started = time.monotonic()
        podman(["stop", "-t", "15", ctrs[1]], timeout=60)
        took = time.monotonic() - started
        code = podman.value(ctrs[1], "{{.State.ExitCode}}")
        check(code == "0" and took < 12, "SIGTERM ends the agent with status 0 within its grace (%.1f s)" % took,
              code + podman(["logs", "--tail", "20", ctrs[1]]).stdout)
    finally:
        for p in pods:
            podman(["pod", "rm", "-f", "-t", "0", p], timeout=120, check_rc=False)
        remove_network(podman, name)
        if echo:
            echo.sock.close()
        if sim:
            sim.stop()


# ---------------------------------------------------------------- outside

def base_images(podman):
    r = podman(["images", "--format", "{{.Repository}}:{{.Tag}}", "--filter", "reference=localhost/orvane-extender-base"])
    return set(r.stdout.split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--build", default=os.path.join(os.environ.get("ORV_BUILD_ROOT", "build"), "package"))
    ap.add_argument("--deb")
    ap.add_argument("--cache", default="/var/cache/orvane-container")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--name", help=argparse.SUPPRESS)
    ap.add_argument("--image", help=argparse.SUPPRESS)
    ap.add_argument("--sim", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    if args.inner:
        def stopped(signum, frame):
            raise Failure("stopped by signal %d" % signum)
        signal.signal(signal.SIGTERM, stopped)  # the cleanup runs
        try:
            inner(args)
        except Failure as e:
            print("FAILED: %s" % e, flush=True)
            return 1
        return 0

    args.build = os.path.abspath(args.build)
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.work, "containers.conf"), "w") as f:
        f.write(hosttest.CONTAINERS_CONF)
    env = dict(os.environ, CONTAINERS_CONF=os.path.join(args.work, "containers.conf"),
               ORV_BUILD_ROOT=os.path.dirname(args.build))
    podman = Podman(env)
    name = "orvct-%d" % os.getpid()
    image = "localhost/orvane-extender:" + name
    started = time.monotonic()
    bases = base_images(podman)
    netns_made = False
    status = 1
    try:
        deb = args.deb
        if not deb:
            r = run([os.path.join(SOURCE, "scripts", "package"), "--out", os.path.join(args.work, "packages")],
                    timeout=3600, env=env)
            deb = [p for p in r.stdout.split() if p.endswith(".deb")][0]
        run(["cmake", "--build", args.build, "--target", "server-sim"], timeout=1800)
        r = run([os.path.join(SOURCE, "scripts", "container-image"), "--deb", deb, "--tag", image, "--cache",
                 args.cache], timeout=1800, env=env)
        check(r.stdout.strip() == image, "container-image prints the image's name", r.stdout)
        log("image %s built from %s in %.0f s" % (image, os.path.basename(deb), time.monotonic() - started))
        run(["ip", "netns", "add", name])
        netns_made = True
        inner_argv = ["nsenter", "--net=/run/netns/" + name, "--", sys.executable, os.path.abspath(__file__),
                      "--inner", "--work", args.work, "--name", name, "--image", image,
                      "--sim", os.path.join(args.build, "tools", "server-sim", "server-sim")]
        proc = subprocess.Popen(inner_argv, env=env)
        try:
            status = proc.wait(600)
        except subprocess.TimeoutExpired:
            print("FAILED: the run inside the namespace did not end within 10 minutes", flush=True)
            proc.terminate()  # it cleans up
            try:
                proc.wait(120)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
    except Failure as e:
        print("FAILED: %s" % e, flush=True)
    finally:
        if netns_made:
            # what the run inside may have left when it was cut short
            # (pods removed from inside, where their network's rules are)
            for i in range(2):
                run(["nsenter", "--net=/run/netns/" + name, "--", "podman", "pod", "rm", "-f", "-t", "0",
                     "%s-pod-%d" % (name, i)], timeout=120, env=env, check_rc=False)
            remove_network(podman, name)
            run(["ip", "netns", "del", name], check_rc=False)
        podman(["rmi", "-f", image], check_rc=False)
        for b in base_images(podman) - bases:
            podman(["rmi", b], check_rc=False)
    log("container stage %s in %.0f s" % ("passed" if status == 0 else "FAILED", time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
