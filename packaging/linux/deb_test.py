"""Builds the Debian package from the Linux edition's binary and checks it: its contents and
control data, lintian, the maintainer scripts, the systemd unit, and a whole life in a
private root (install, run the installed service, remove, purge).

The private root is installed with `dpkg --root` in a user namespace of an unprivileged user
(nobody when the tests run as root), where the service runs in a network namespace of its
own: nothing here can write this machine's own /, and the service's ports collide with
nobody's. Where systemd would be told to do something, stand-ins for systemctl and
deb-systemd-invoke record the call instead."""
import glob
import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BINARY = os.environ.get("KELVORAD_BINARY", os.path.join(REPO, "build", "release", "kelvorad"))
UNIT = "kelvorad.service"
UNIT_PATH = "/lib/systemd/system/" + UNIT
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/" + UNIT
STATE_DIR = "/var/lib/kelvora"
LOG_DIR = "/var/log/kelvora"
PORTS = (55550, 55580, 55610, 55640)
MAX_EXPOSURE = 2.5
AS_ROOT = os.geteuid() == 0
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# The tags lintian may report, each for a reason the README gives; any other tag fails.
EXPLAINED_TAGS = {
    # The service has no options: there is nothing a manual page would describe.
    "no-manual-page",
    # The release build uses the compiler's defaults, not dpkg-buildflags.
    "hardening-no-bindnow",
    "hardening-no-fortify-functions",
    # The package is for systemd alone; there is no init.d script.
    "package-supports-alternative-init-but-no-init.d-script",
}

# Records its name and arguments, one call a line, in $KELVORA_CALLS.
STAND_IN = '#!/bin/sh\necho "$(basename "$0") $*" >>"$KELVORA_CALLS"\n'

# Runs in the private namespaces as their root: brings loopback up, puts the private root's
# /var/lib and /var/log where the service looks, runs the installed binary under strace,
# asks it once and stops it. Prints what it saw as JSON. Every wait is bounded.
SERVE = r"""
import glob, json, os, re, signal, socket, subprocess, sys, time
root, trace = sys.argv[1], sys.argv[2]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
for path in ("/var/lib", "/var/log"):
    subprocess.run(["mount", "--bind", root + path, path], check=True)
env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C"}
tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-o", trace, root + "/usr/sbin/kelvorad"],
                          env=env, stderr=subprocess.PIPE, text=True)
seen = {"port": None, "response": "", "status": None, "stderr": ""}
try:
    deadline = time.monotonic() + 20
    while seen["port"] is None and time.monotonic() < deadline and tracer.poll() is None:
        for name in glob.glob("/var/log/kelvora/*.log"):
            with open(name, errors="replace", newline="") as log:
                found = re.search(r"^\[port\]:(\d+)\r$", log.read(), re.M)
            if found:
                seen["port"] = int(found.group(1))
        time.sleep(0.05)
    if seen["port"] is not None:
        with socket.create_connection(("127.0.0.1", seen["port"]), timeout=5) as peer:
            peer.sendall(b"GET /login/?callback=cb HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while chunk := peer.recv(4096):
                answer += chunk
        seen["response"] = answer.decode("latin-1")
    if tracer.poll() is None:
        with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as children:
            for pid in children.read().split():
                os.kill(int(pid), signal.SIGTERM)
    seen["status"] = tracer.wait(timeout=10)
finally:
    if tracer.poll() is None:
        tracer.kill()
    seen["stderr"] = tracer.communicate(timeout=10)[1]
print(json.dumps(seen))
"""


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)


def private(command, env=None):
    """Runs a command as root of a new user, mount and network namespace owned by an
    unprivileged user."""
    prefix = []
    if AS_ROOT:
        prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    prefix += ["unshare", "--user", "--map-root-user", "--mount", "--net", "--"]
    return run(prefix + command, env=env)


def build_package(out_dir, epoch=None):
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch) if epoch else None
    command = ["bash", os.path.join(HERE, "build-deb.sh"), "--binary", BINARY, "--out", out_dir]
    built = run(command, env=env)
    if built.returncode != 0:
        raise AssertionError("build-deb.sh failed:\n" + built.stderr)
    return built.stdout.strip().splitlines()[-1]


def unit_setting(text, key):
    return [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]


class Work:
    """A temporary directory the unprivileged user of private() owns, and the package."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvora-deb-")
        os.chmod(self.dir, 0o755)
        if AS_ROOT:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
        self.package = build_package(os.path.join(self.dir, "first"))
        self.stand_ins = os.path.join(self.dir, "stand-ins")
        os.mkdir(self.stand_ins)
        for tool in ("systemctl", "deb-systemd-invoke"):
            with open(os.path.join(self.stand_ins, tool), "w") as f:
                f.write(STAND_IN)
            os.chmod(os.path.join(self.stand_ins, tool), 0o755)

    def remove(self):
        shutil.rmtree(self.dir)


work = None


def setUpModule():
    global work
    if not os.access(BINARY, os.X_OK):
        raise RuntimeError(f"no binary at {BINARY}: make release builds it")
    work = Work()


def tearDownModule():
    if work:
        work.remove()


class Package(unittest.TestCase):
    def test_name_and_control_fields_come_from_the_version_and_the_binary(self):
        version = run(["bash", os.path.join(REPO, "scripts", "version.sh")]).stdout.strip()
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(work.package), f"kelvorad_{version}_{arch}.deb")
        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends"):
            fields[name] = run(["dpkg-deb", "--field", work.package, name]).stdout.strip()
        self.assertEqual(fields["Package"], "kelvorad")
        self.assertEqual(fields["Version"], version)
        self.assertEqual(fields["Architecture"], arch)
        # From the libraries the binary links, versioned.
        for library in ("libc6 (>= ", "libstdc++6 (>= "):
            self.assertIn(library, fields["Depends"])

    def test_holds_exactly_its_files_owned_by_root_with_their_modes(self):
        listing = run(["dpkg-deb", "--contents", work.package]).stdout
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.removeprefix(".")] = (mode, owner)
        files = {
            "/usr/sbin/kelvorad": "-rwxr-xr-x",
            UNIT_PATH: "-rw-r--r--",
            "/usr/share/doc/kelvorad/README.Debian": "-rw-r--r--",
            "/usr/share/doc/kelvorad/changelog.gz": "-rw-r--r--",
            "/usr/share/doc/kelvorad/copyright": "-rw-r--r--",
        }
        expected = {path: (mode, "root/root") for path, mode in files.items()}
        for path in files:
            parent = os.path.dirname(path)
            while parent != "/":
                expected[parent + "/"] = ("drwxr-xr-x", "root/root")
                parent = os.path.dirname(parent)
        expected["/"] = ("drwxr-xr-x", "root/root")
        self.assertEqual(entries, expected)

    def test_refuses_a_binary_that_is_not_the_linux_edition(self):
        mac_edition = os.path.join(work.dir, "mac-edition")
        with open(mac_edition, "w") as f:
            f.write("#!/bin/sh\n# /Library/Application Support/Kelvora\n")
        os.chmod(mac_edition, 0o755)
        out = os.path.join(work.dir, "refused")
        script = os.path.join(HERE, "build-deb.sh")
        result = run(["bash", script, "--binary", mac_edition, "--out", out])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not the Linux edition", result.stderr)
        self.assertFalse(glob.glob(os.path.join(out, "*.deb")))

    def test_two_builds_give_the_same_bytes(self):
        # The same date for both: by default it is the last commit's, which others' commits
        # on a shared checkout may move between the two builds.
        epoch = "1797000000"
        one = build_package(os.path.join(work.dir, "one"), epoch)
        two = build_package(os.path.join(work.dir, "two"), epoch)
        with open(one, "rb") as first, open(two, "rb") as second:
            self.assertTrue(first.read() == second.read(), "the two packages differ")

    def test_lintian_reports_only_the_explained_tags(self):
        # Among its checks: the md5sums against the files, the copyright format, the
        # changelog's name and version, the unit, the maintainer scripts' systemd calls.
        result = run(["lintian", "--pedantic", "--display-experimental", work.package])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tags = set(re.findall(r"^[EWIPX]: kelvorad[^:]*: (\S+)", result.stdout, re.M))
        self.assertFalse(tags - EXPLAINED_TAGS, result.stdout)

    def test_maintainer_scripts_pass_shellcheck_as_posix_sh(self):
        scripts = [os.path.join(HERE, name) for name in ("postinst", "prerm", "postrm")]
        result = run(["shellcheck", "--shell=sh", *scripts])
        self.assertEqual(result.returncode, 0, result.stdout)


class Unit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # systemd-analyze verify finds the binary and the targets the unit names in --root.
        cls.root = os.path.join(work.dir, "verify-root")
        run(["dpkg-deb", "--extract", work.package, cls.root]).check_returncode()
        units = os.path.join(cls.root, "lib", "systemd", "system")
        for pattern in ("*.target", "*.slice"):
            for target in glob.glob("/lib/systemd/system/" + pattern):
                shutil.copy(target, units)

    def test_verifies_without_a_word(self):
        result = run(["systemd-analyze", "verify", f"--root={self.root}", UNIT_PATH])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_exposure_is_at_most_the_limit(self):
        result = run(["systemd-analyze", "security", "--offline=yes", self.root + UNIT_PATH])
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        self.assertLessEqual(float(found.group(1)), MAX_EXPOSURE, result.stdout)


def syscall_groups():
    """Every group of `systemd-analyze syscall-filter`, nested groups resolved."""
    listing = run(["systemd-analyze", "syscall-filter"]).stdout
    members, group = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            group = line.strip()
            members[group] = []
        elif group and line.startswith(" ") and not line.strip().startswith("#") and line.strip():
            members[group].append(line.strip())

    def expand(name):
        if not name.startswith("@"):
            return {name}
        return set().union(*(expand(member) for member in members[name]))

    return expand


def allowed_syscalls(unit_text):
    """The system calls the unit's SystemCallFilter lines let through, in systemd's order:
    the first list allows, each list after a ~ denies."""
    expand = syscall_groups()
    allowed = None
    for value in unit_setting(unit_text, "SystemCallFilter"):
        deny = value.startswith("~")
        names = set().union(*(expand(name) for name in value.lstrip("~").split()))
        if allowed is None:
            allowed = names if not deny else None
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


class InstalledWithoutSystemd(unittest.TestCase):
    """A private root without a running systemd: install, run the installed service, remove,
    purge."""

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.join(work.dir, "root")
        cls.calls = os.path.join(work.dir, "calls-without-systemd")
        made = private(["sh", "-c", f"""
            set -e
            mkdir -p {cls.root}/var/lib/dpkg/info {cls.root}/var/lib/dpkg/updates {cls.root}/var/log
            cp /var/lib/dpkg/status {cls.root}/var/lib/dpkg/status
            : >{cls.calls}
        """])
        if made.returncode != 0:
            raise AssertionError("cannot make the private root:\n" + made.stderr)
        cls.installed = cls.dpkg("--install", work.package)
        cls.calls_after_install = cls.recorded()
        trace = os.path.join(work.dir, "trace")
        served = private(["python3", "-c", SERVE, cls.root, trace])
        cls.served = json.loads(served.stdout) if served.returncode == 0 else None
        cls.serve_failure = served.stderr
        with open(trace) as f:
            cls.trace = f.read()

    @classmethod
    def dpkg(cls, *args):
        env = {"PATH": f"{work.stand_ins}:{PATH}", "KELVORA_CALLS": cls.calls, "HOME": work.dir}
        return private(["dpkg", f"--root={cls.root}", "--force-script-chrootless", *args], env=env)

    @classmethod
    def recorded(cls):
        with open(cls.calls) as f:
            return f.read().splitlines()

    def exists(self, path):
        return os.path.lexists(self.root + path)

    def test_1_install_enables_the_service_but_starts_nothing(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)
        self.assertEqual(self.calls_after_install, [])
        self.assertEqual(os.readlink(self.root + WANTS_LINK), UNIT_PATH)
        self.assertTrue(self.exists("/usr/sbin/kelvorad"))

    def test_2_the_installed_service_answers_and_keeps_its_files_in_its_two_directories(self):
        self.assertIsNotNone(self.served, self.serve_failure)
        self.assertIn(self.served["port"], PORTS, self.served)
        self.assertTrue(self.served["response"].startswith("HTTP/1.0 200 "), self.served)
        self.assertIn("\r\n\r\ncb(", self.served["response"])
        self.assertEqual(self.served["status"], 0, self.served)
        self.assertTrue(os.path.isfile(self.root + STATE_DIR + "/code"))
        self.assertTrue(glob.glob(self.root + LOG_DIR + "/????-??-??.log"))

    def test_3_makes_only_the_system_calls_and_sockets_the_unit_allows(self):
        with open(self.root + UNIT_PATH) as f:
            text = f.read()
        made = set(re.findall(r"^\d+ +([a-z0-9_]+)\(", self.trace, re.M))
        self.assertIn("bind", made)  # the trace is whole
        self.assertFalse(made - allowed_syscalls(text), "refused by the unit's SystemCallFilter")
        families = set(re.findall(r"^\d+ +socket\((AF_[A-Z0-9]+)", self.trace, re.M))
        self.assertEqual(families, set(unit_setting(text, "RestrictAddressFamilies")[0].split()))
        bind_allow = unit_setting(text, "SocketBindAllow")[0]
        low, high = re.fullmatch(r"tcp:(\d+)-(\d+)", bind_allow).groups()
        for port in re.findall(r"^\d+ +bind\(.*sin_port=htons\((\d+)\)", self.trace, re.M):
            self.assertTrue(int(low) <= int(port) <= int(high), f"bind to port {port}")

    def test_4_writes_nothing_outside_the_directories_the_unit_gives_it(self):
        # Under ProtectSystem=strict everything but StateDirectory and LogsDirectory is
        # read-only.
        with open(self.root + UNIT_PATH) as f:
            text = f.read()
        writable = ["/var/lib/" + unit_setting(text, "StateDirectory")[0],
                    "/var/log/" + unit_setting(text, "LogsDirectory")[0]]
        # strace -y writes each descriptor's path after it, AT_FDCWD's too.
        writes = re.findall(
            r"^\d+ +(?:open|openat|creat|mkdir|mkdirat|rename|renameat2?|unlink|unlinkat)\("
            r"(?:(?:AT_FDCWD|\d+)<([^>]*)>, )?\"([^\"]*)\"(.*)$",
            self.trace,
            re.M,
        )
        self.assertTrue(any(name.startswith(STATE_DIR + "/code") for _dir, name, _rest in writes))
        for directory, name, rest in writes:
            if re.match(r", O_RDONLY", rest) and not re.search(r"O_CREAT|O_WRONLY|O_RDWR", rest):
                continue
            path = os.path.join(directory, name) if directory else name
            # mkdir -p of the parents: an existing directory is not written, even read-only.
            if rest.endswith("= -1 EEXIST (File exists)"):
                continue
            inside = any(path == top or path.startswith(top + "/") for top in writable)
            self.assertTrue(inside, path)

    def test_5_remove_keeps_the_code_file_and_logs_and_purge_removes_them(self):
        removed = self.dpkg("--remove", "kelvorad")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertFalse(self.exists("/usr/sbin/kelvorad"))
        self.assertFalse(self.exists(UNIT_PATH))
        self.assertTrue(os.path.isfile(self.root + STATE_DIR + "/code"))
        self.assertTrue(glob.glob(self.root + LOG_DIR + "/*.log"))

        purged = self.dpkg("--purge", "kelvorad")
        self.assertEqual(purged.returncode, 0, purged.stderr)
        for path in (STATE_DIR, LOG_DIR, WANTS_LINK):
            self.assertFalse(self.exists(path), path)
        self.assertTrue(self.exists("/var/lib/dpkg/status"))
        self.assertEqual(self.recorded(), [])


class InstalledWhereSystemdRuns(unittest.TestCase):
    """A private root whose /run/systemd/system says systemd runs there: the calls the
    maintainer scripts make through a whole life, with an administrator's disable between."""

    def test_install_starts_upgrade_restarts_remove_stops_and_a_disable_is_kept(self):
        root = os.path.join(work.dir, "root-systemd")
        calls = os.path.join(work.dir, "calls-systemd")
        made = private(["sh", "-c", f"""
            set -e
            mkdir -p {root}/var/lib/dpkg/info {root}/var/lib/dpkg/updates {root}/var/log
            mkdir -p {root}/run/systemd/system
            cp /var/lib/dpkg/status {root}/var/lib/dpkg/status
            : >{calls}
        """])
        self.assertEqual(made.returncode, 0, made.stderr)
        env = {"PATH": f"{work.stand_ins}:{PATH}", "KELVORA_CALLS": calls, "HOME": work.dir}

        def dpkg(*args):
            result = private(
                ["dpkg", f"--root={root}", "--force-script-chrootless", *args], env=env
            )
            self.assertEqual(result.returncode, 0, f"dpkg {args}:\n{result.stderr}")
            with open(calls) as f:
                recorded = f.read().splitlines()
            open(calls, "w").close()
            return recorded

        reload = "systemctl --system daemon-reload"
        start, restart = f"deb-systemd-invoke start {UNIT}", f"deb-systemd-invoke restart {UNIT}"
        self.assertEqual(dpkg("--install", work.package), [reload, start])
        self.assertEqual(dpkg("--install", work.package), [reload, restart])

        # What `systemctl disable` does.
        os.remove(root + WANTS_LINK)
        dpkg("--install", work.package)
        self.assertFalse(os.path.lexists(root + WANTS_LINK), "an upgrade enabled it again")

        self.assertEqual(dpkg("--remove", "kelvorad"), [f"deb-systemd-invoke stop {UNIT}", reload])
        self.assertEqual(dpkg("--purge", "kelvorad"), [reload])


if __name__ == "__main__":
    unittest.main()
