"""Debian roots made from Debian's packages with mmdebstrap, kept in a cache.

Used by scripts/container-image (the base of the agent's image) and by the
tests that boot or run the agent's packages in podman (tests/systemd-host,
tests/container). A root is made once per suite, variant, package list and
hook list and kept under the cache directory; a change of any of them makes
a new one.
"""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time


class Failure(Exception):
    pass


def log(msg):
    """A progress line on standard error (standard output may carry a result)."""
    print(time.strftime("%H:%M:%S"), msg, file=sys.stderr, flush=True)


def run(argv, timeout=120, check_rc=True, env=None, input_text=None):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env, input=input_text)
    if check_rc and r.returncode != 0:
        raise Failure("%s: exit %d\n%s%s" % (" ".join(argv), r.returncode, r.stdout[-3000:], r.stderr[-3000:]))
    return r


def deb_depends(deb):
    """The package names of a .deb's Depends (versions and alternatives
    beyond the first dropped): what a root must hold for it to install
    without apt."""
    deps = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    return [re.sub(r"\s*\(.*\)", "", d.split("|")[0]).strip() for d in deps.split(",") if d.strip()]


def debian_root(cache_dir, packages, hooks=(), files=None, variant="minbase", tarball=False, options=()):
    """A bookworm root of `variant` holding `packages`, after `hooks`
    (mmdebstrap customize hooks, "$1" the root) and with `files` (path ->
    text) written into it; a directory, or with `tarball` a tar file.
    `options` are more mmdebstrap options (--dpkgopt=..., --aptopt=...).
    Made once and kept in `cache_dir`; its path is returned."""
    packages = sorted(set(packages))
    hooks = list(hooks)
    for path, text in sorted((files or {}).items()):
        hooks.append('mkdir -p "$1%s" && printf %%s %s > "$1%s"' % (os.path.dirname(path), shlex.quote(text), path))
    ident = ["bookworm", variant, packages, hooks] + ([list(options)] if options else [])
    key = hashlib.sha256(json.dumps(ident).encode()).hexdigest()[:16]
    root = os.path.join(cache_dir, ("root-%s.tar" if tarball else "root-%s") % key)
    if os.path.exists(root):
        log("Debian root %s (cached)" % root)
        return root
    os.makedirs(cache_dir, exist_ok=True)
    # made under another name and renamed when complete: a root that exists
    # is whole
    tmp = "%s.new-%d" % (root, os.getpid())
    run(["rm", "-rf", tmp])
    argv = ["mmdebstrap", "--quiet", "--variant=" + variant, "--include=" + ",".join(packages)]
    if tarball:
        argv.append("--format=tar")
    argv += list(options)
    for h in hooks:
        argv.append("--customize-hook=" + h)
    argv += ["bookworm", tmp]
    started = time.monotonic()
    try:
        run(argv, timeout=900)
        os.rename(tmp, root)
    finally:
        run(["rm", "-rf", tmp], check_rc=False)
    log("Debian root %s made in %.0f s" % (root, time.monotonic() - started))
    return root
