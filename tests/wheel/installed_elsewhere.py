"""The wheel installed where nothing but Python is present: a minimal Debian 13 root file system
(debootstrap --variant=minbase with python3 and python3-venv, none of the libraries the build
links), the wheel installed into a virtual environment there, then the smoke program and the
README's example run inside it against the loopback model service, over http and over https
with the test CA placed where Fedora keeps its roots (Debian's own hidden).

    python3 tests/wheel/installed_elsewhere.py WHEEL MOCK_MODEL_SERVER [--root DIR] [--mirror URL]

The root is built once and kept outside the clone (default
${XDG_CACHE_HOME:-~/.cache}/tarnwick/rootfs-trixie), so later runs on the machine reuse it; a
root half built is never used. Commands run in it by chroot in a mount namespace of their own
(as root; in a user namespace otherwise, which can use a root but not build one). The service
runs here, on 127.0.0.1: a chroot shares the network. When the root cannot be built (no
registry reachable, no debootstrap, no root privileges) the run says it is skipped and why.
Exits non-zero, saying why, when a check fails.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SUITE = "trixie"
MIRROR = "http://deb.debian.org/debian"
PACKAGES = "python3,python3-venv"
COMPLETE = ".tarnwick-root-complete"
CLEAN_ENV = ["HOME=/root", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"]
# The test CA where Fedora and RHEL keep their bundle.
FEDORA_BUNDLE = "etc/pki/tls/certs/ca-bundle.crt"


# ---- decisions ----

def default_root(environ):
    cache = environ.get("XDG_CACHE_HOME") or os.path.join(environ.get("HOME", "/root"), ".cache")
    return os.path.join(cache, "tarnwick", f"rootfs-{SUITE}")


def why_not_build(have_debootstrap, privileged):
    """Why this machine cannot build the root, or None."""
    if not have_debootstrap:
        return "debootstrap is not installed (scripts/install-deps wheel installs it)"
    if not privileged:
        return "building the root needs root privileges (debootstrap); a root built before is used"
    return None


def enter_command(root, privileged, mounts, argv, cwd="/", chroot="chroot"):
    """The command that runs `argv` inside `root` at `cwd`, in a mount namespace of its own
    where `mounts` ((kind, source, target below the root) with kind "bind" or "tmpfs") and /proc
    are mounted first; unprivileged in a user namespace that maps the caller to root."""
    steps = [f"mount -t proc proc {quote(os.path.join(root, 'proc'))}"]
    for kind, source, target in mounts:
        at = quote(os.path.join(root, target))
        steps.append(f"mount -t tmpfs tmpfs {at}" if kind == "tmpfs"
                     else f"mount --bind {quote(source)} {at}")
    inner = " ".join(quote(a) for a in argv)
    # A fresh machine's environment: none of this one's variables (SSL_CERT_FILE, PYTHONPATH...).
    steps.append(f"exec env -i {' '.join(CLEAN_ENV)} {quote(chroot)} {quote(root)} /bin/sh -c "
                 f"{quote(f'cd {quote(cwd)} && exec {inner}')}")
    namespace = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork"]
    if not privileged:
        namespace[1:1] = ["--user", "--map-root-user"]
    return namespace + ["/bin/sh", "-e", "-c", " && ".join(steps)]


def quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def import_time_ms(stderr, module="tarnwick"):
    """The cumulative import time of `module` in `python -X importtime` output, in ms."""
    for line in stderr.splitlines():
        m = re.match(r"import time:\s+\d+ \|\s+(\d+) \|\s*(\S+)\s*$", line)
        if m and m.group(2) == module:
            return int(m.group(1)) / 1000
    return None


# ---- doing ----

class Skip(Exception):
    pass


def say(text):
    print(f"installed-elsewhere: {text}", flush=True)


def build_root(root, mirror):
    """Builds the root unless a complete one is there; a Skip when it cannot be built."""
    if os.path.exists(os.path.join(root, COMPLETE)):
        return False
    reason = why_not_build(shutil.which("debootstrap") is not None, os.geteuid() == 0)
    if reason:
        raise Skip(f"no Debian 13 root at {root}: {reason}")
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    say(f"building the Debian 13 root in {root} (debootstrap, once per machine)")
    log = root + ".log"
    with open(log, "w") as out:
        try:
            built = subprocess.run(
                ["debootstrap", "--variant=minbase", f"--include={PACKAGES}", SUITE, partial,
                 mirror], stdout=out, stderr=subprocess.STDOUT, timeout=900)
        except subprocess.TimeoutExpired:
            built = None
    if built is None or built.returncode != 0:
        with open(log) as f:
            tail = [line.strip() for line in f if line.strip()][-3:]
        shutil.rmtree(partial, ignore_errors=True)
        raise Skip("the Debian 13 root could not be built (" +
                   ("debootstrap timed out" if built is None else "; ".join(tail)) +
                   f"; the whole log is {log})")
    # Where the https check mounts a Fedora-like certificate folder.
    os.makedirs(os.path.join(partial, "etc", "pki"), exist_ok=True)
    shutil.rmtree(os.path.join(partial, "var", "cache", "apt", "archives"), ignore_errors=True)
    with open(os.path.join(partial, COMPLETE), "w") as f:
        f.write(f"{SUITE} {mirror} {PACKAGES}\n")
    shutil.rmtree(root, ignore_errors=True)
    os.rename(partial, root)
    return True


class Root:
    """Runs commands in the root, with a scratch folder of this run's under its /tmp."""

    def __init__(self, root):
        self.root = root
        self.privileged = os.geteuid() == 0
        self.chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        self.host_scratch = tempfile.mkdtemp(prefix="tarnwick-wheel-",
                                             dir=os.path.join(root, "tmp"))
        os.chmod(self.host_scratch, 0o755)
        self.scratch = "/" + os.path.relpath(self.host_scratch, root)

    def run(self, argv, mounts=(), timeout=300, check=True):
        command = enter_command(self.root, self.privileged, mounts, argv, cwd=self.scratch,
                                chroot=self.chroot)
        out = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        if check and out.returncode != 0:
            sys.exit(f"installed-elsewhere: failed in the Debian 13 root: {' '.join(argv)}\n"
                     f"{out.stdout}{out.stderr}")
        return out

    def close(self):
        shutil.rmtree(self.host_scratch, ignore_errors=True)


def start_service(program, tls=False):
    """The loopback service on 127.0.0.1: the process, its port and (tls) its CA's file."""
    process = subprocess.Popen([program] + (["--tls"] if tls else []), stdout=subprocess.PIPE,
                               text=True)
    port = int(process.stdout.readline())
    return process, port, process.stdout.readline().strip() if tls else None


def stop_service(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel")
    parser.add_argument("mock_model_server")
    parser.add_argument("--root", default=default_root(os.environ))
    parser.add_argument("--mirror", default=MIRROR,
                        help="the Debian archive the root is built from")
    args = parser.parse_args()
    started = time.monotonic()
    root_path = os.path.abspath(args.root)
    try:
        built = build_root(root_path, args.mirror)
    except Skip as skip:
        say(f"SKIPPED: {skip}")
        return
    root_time = time.monotonic() - started
    say(f"Debian 13 root {'built' if built else 'reused'} in {root_time:.1f} s: {root_path}")

    root = Root(root_path)
    services = []
    try:
        scratch, host = root.scratch, root.host_scratch
        wheel = os.path.basename(args.wheel)
        shutil.copy(args.wheel, os.path.join(host, wheel))
        # The test programs keep their places relative to the README.
        os.makedirs(os.path.join(host, "tests", "python"))
        for name in ("smoke_script.py", "run_readme.py", "mock_service.py"):
            shutil.copy(os.path.join(SOURCE, "tests", "python", name),
                        os.path.join(host, "tests", "python", name))
        shutil.copy(os.path.join(SOURCE, "README.md"), os.path.join(host, "README.md"))

        step = time.monotonic()
        python = f"{scratch}/venv/bin/python"
        root.run(["python3", "-m", "venv", f"{scratch}/venv"])
        root.run([python, "-m", "pip", "install", "-q", "--no-deps", "--no-index",
                  f"{scratch}/{wheel}"])
        version = root.run([python, "-c", "import sys; print(sys.version.split()[0])"]).stdout
        say(f"installed into a virtual environment of Python {version.strip()} in "
            f"{time.monotonic() - step:.1f} s")

        step = time.monotonic()
        print(root.run([python, f"{scratch}/tests/python/smoke_script.py"]).stdout.strip())
        http, port, _ = start_service(args.mock_model_server)
        services.append(http)
        print(root.run([python, f"{scratch}/tests/python/run_readme.py", "--url",
                        f"http://127.0.0.1:{port}"]).stdout.strip())

        # Over https: Debian's roots hidden, the test CA where Fedora keeps its bundle.
        tls, tls_port, ca_file = start_service(args.mock_model_server, tls=True)
        services.append(tls)
        fedora = os.path.join(host, "fedora-pki")
        os.makedirs(os.path.join(fedora, "tls", "certs"))
        shutil.copy(ca_file, os.path.join(fedora, "tls", "certs", "ca-bundle.crt"))
        shutil.copy(ca_file, os.path.join(host, "ca.pem"))
        hidden = [("tmpfs", None, "etc/ssl")]
        fedora_layout = hidden + [("bind", fedora, "etc/pki")]
        base = f"https://127.0.0.1:{tls_port}"
        print(root.run([python, f"{scratch}/tests/python/run_readme.py", "--url", base, "--ca",
                        f"{scratch}/ca.pem"], mounts=fedora_layout).stdout.strip() +
              f" (https, roots at /{FEDORA_BUNDLE})")
        # The same with no roots anywhere: the service is not trusted, and the failure says why.
        probe = ("import asyncio, tarnwick\n"
                 f"async def main():\n    await tarnwick.Anthropic('k', {base!r}).verify('m')\n"
                 "try:\n    asyncio.run(main())\n"
                 "except Exception as e:\n    print(e)\n")
        refused = root.run([python, "-c", probe], mounts=hidden).stdout
        if "no trusted root certificates" not in refused:
            sys.exit(f"installed-elsewhere: without roots the request did not fail as it should: "
                     f"{refused!r}")
        say("without roots: refused, saying there are none")
        say(f"checks took {time.monotonic() - step:.1f} s")

        times = []
        for _ in range(5):
            out = root.run([python, "-X", "importtime", "-c", "import tarnwick"])
            times.append(import_time_ms(out.stderr))
        say(f"import tarnwick in the Debian 13 root: {statistics.median(times):.1f} ms "
            f"(median of 5, {min(times):.1f} to {max(times):.1f})")
    finally:
        for s in services:
            stop_service(s)
        root.close()
    say(f"ok in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
