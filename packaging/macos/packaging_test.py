"""Checks the launchd job description, the newsyslog rule, the configuration profile, the
install scripts (dry runs, their launchd steps against a stand-in launchctl, real runs into a
temporary root with stand-ins for the macOS-only tools), the status command against the real
service started by a stand-in launchctl, and the installer package builder (against stand-in
pkgbuild and productbuild). Nothing here touches the machine's /Library or /etc.

KELVORAD names the service binary the status tests run; without it they are skipped."""
import base64
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
LABEL = "com.kelvora.kelvorad"
PLIST = os.path.join(HERE, LABEL + ".plist")
NEWSYSLOG = os.path.join(HERE, LABEL + ".newsyslog.conf")
STDERR_LOG = "/Library/Logs/Kelvora/kelvorad.stderr.log"
PROFILE = os.path.join(HERE, LABEL + ".mobileconfig")
AS_ROOT = os.geteuid() == 0
TOOLS = "libexec/kelvora"
VERSION = subprocess.run(
    [os.path.join(REPO, "scripts/version.sh")], capture_output=True, text=True, check=True
).stdout.strip()


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Scripts:
    """A copy of this directory that an unprivileged user can read and run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kelvora-packaging-")
        os.chmod(self.root, 0o755)
        self.dir = os.path.join(self.root, "macos")
        shutil.copytree(HERE, self.dir, ignore=shutil.ignore_patterns("__pycache__", "*.py"))
        self.binary = os.path.join(self.root, "kelvorad")
        write_executable(self.binary, "#!/bin/sh\n")

    def run(self, script, *args, unprivileged=False, env=None):
        command = [os.path.join(self.dir, script), *args]
        if unprivileged and AS_ROOT:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        return subprocess.run(
            command, capture_output=True, text=True, timeout=30, cwd=self.root, env=env
        )

    def remove(self):
        shutil.rmtree(self.root)


class JobDescription(unittest.TestCase):
    def test_is_a_system_daemon_that_runs_the_binary_and_keeps_its_standard_error(self):
        with open(PLIST, "rb") as f:
            job = plistlib.load(f)
        self.assertEqual(
            job,
            {
                "Label": LABEL,
                "ProgramArguments": ["/usr/local/libexec/kelvorad"],
                # The probe commands live in /usr/sbin and /sbin, whatever PATH launchd has.
                "EnvironmentVariables": {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"},
                "RunAtLoad": True,
                # Started again after a non-zero exit or a crash only: exit status 0 follows
                # a stop request or a failure the day log reports, which a restart repeats.
                "KeepAlive": {"SuccessfulExit": False, "Crashed": True},
                # A start that keeps failing is tried at most every five minutes.
                "ThrottleInterval": 300,
                "StandardErrorPath": STDERR_LOG,
            },
        )

    def test_configuration_profile_is_complete_and_allows_the_job_by_its_label(self):
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        common = {"PayloadType", "PayloadIdentifier", "PayloadUUID", "PayloadVersion", "PayloadDisplayName"}
        self.assertLessEqual(common | {"PayloadContent"}, set(profile))
        self.assertEqual(profile["PayloadType"], "Configuration")
        self.assertEqual(len(profile["PayloadContent"]), 1)
        payload = profile["PayloadContent"][0]
        self.assertLessEqual(common | {"Rules"}, set(payload))
        self.assertEqual(payload["PayloadType"], "com.apple.servicemanagement")
        self.assertEqual(payload["Rules"], [{"RuleType": "Label", "RuleValue": LABEL, "Comment": payload["Rules"][0]["Comment"]}])
        for item in (profile, payload):
            self.assertEqual(item["PayloadVersion"], 1)
            self.assertTrue(item["PayloadDisplayName"].strip())
            self.assertEqual(str(uuid.UUID(item["PayloadUUID"])).upper(), item["PayloadUUID"])
        self.assertNotEqual(profile["PayloadUUID"], payload["PayloadUUID"])
        self.assertNotEqual(profile["PayloadIdentifier"], payload["PayloadIdentifier"])
        self.assertTrue(payload["PayloadIdentifier"].startswith(profile["PayloadIdentifier"] + "."))

    def test_newsyslog_rotates_the_standard_error_file_without_signal_or_compression(self):
        with open(NEWSYSLOG) as f:
            rules = [line.split() for line in f if line.strip() and not line.startswith("#")]
        # logfilename owner:group mode count size(KB) when flags
        self.assertEqual(len(rules), 1, rules)
        path, owner, mode, count, size, when, flags = rules[0]
        self.assertEqual(path, STDERR_LOG)
        self.assertEqual((owner, mode, when), ("root:wheel", "644", "*"))
        self.assertTrue(count.isdigit() and size.isdigit() and int(size) > 0, rules[0])
        # N: kelvorad writes no pid file to signal. Compression would replace the rotated
        # file that a running kelvorad still writes to.
        self.assertIn("N", flags)
        self.assertFalse(set(flags) & set("JXYZ"), flags)


class Install(unittest.TestCase):
    def setUp(self):
        self.scripts = Scripts()
        self.addCleanup(self.scripts.remove)

    def test_prints_the_job_description_for_a_prefix(self):
        for prefix, program in [
            ("/usr/local", "/usr/local/libexec/kelvorad"),
            ("/opt/kelvora", "/opt/kelvora/libexec/kelvorad"),
            ("/opt/kelvora/", "/opt/kelvora/libexec/kelvorad"),
        ]:
            result = self.scripts.run("install.sh", "--print-plist", "--prefix", prefix)
            self.assertEqual(result.returncode, 0, f"{prefix}: {result.stderr}")
            job = plistlib.loads(result.stdout.encode())
            self.assertEqual(job["ProgramArguments"], [program], prefix)
            self.assertEqual(job["Label"], LABEL, prefix)

    def test_dry_run_shows_every_step_and_needs_no_root(self):
        result = self.scripts.run(
            "install.sh", "--dry-run", "--prefix=/opt/k", "--binary", self.scripts.binary,
            unprivileged=True,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        steps = [line for line in result.stdout.splitlines() if line.startswith("[dry-run] ")]
        self.assertEqual(steps[0], f"[dry-run] launchctl bootout system/{LABEL}")
        here = self.scripts.dir
        self.assertEqual(
            steps[1:7],
            [
                "[dry-run] install -d -o root -g wheel -m 0755 /opt/k/libexec",
                f"[dry-run] install -o root -g wheel -m 0755 {self.scripts.binary} /opt/k/libexec/kelvorad",
                "[dry-run] install -d -o root -g wheel -m 0755 /opt/k/libexec/kelvora",
                f"[dry-run] install -o root -g wheel -m 0755 {here}/status.sh /opt/k/libexec/kelvora/status.sh",
                f"[dry-run] install -o root -g wheel -m 0755 {here}/uninstall.sh /opt/k/libexec/kelvora/uninstall.sh",
                f"[dry-run] install -o root -g wheel -m 0644 {here}/common.sh /opt/k/libexec/kelvora/common.sh",
            ],
        )
        self.assertRegex(steps[7], r"^\[dry-run\] install -o root -g wheel -m 0644 \S+ /opt/k/libexec/kelvora/VERSION$")
        self.assertEqual(
            steps[8:10],
            [
                "[dry-run] install -d -o root -g wheel -m 0755 /Library/Logs/Kelvora",
                f"[dry-run] install -o root -g wheel -m 0644 {here}/{LABEL}.newsyslog.conf"
                f" /etc/newsyslog.d/{LABEL}.conf",
            ],
        )
        self.assertRegex(
            steps[10],
            rf"^\[dry-run\] install -o root -g wheel -m 0644 \S+ /Library/LaunchDaemons/{LABEL}\.plist$",
        )
        self.assertEqual(
            steps[11:],
            [
                f"[dry-run] launchctl enable system/{LABEL}",
                f"[dry-run] launchctl bootstrap system /Library/LaunchDaemons/{LABEL}.plist",
            ],
        )
        # The wait after bootout comes before any file is replaced.
        lines = result.stdout.splitlines()
        self.assertLess(
            next(i for i, line in enumerate(lines) if "wait until launchd has removed" in line),
            lines.index(steps[1]),
        )
        self.assertIn("report the port", result.stdout)
        self.assertIn("nothing was changed", result.stdout)

    def test_into_another_root_installs_every_file_there_and_leaves_launchd_alone(self):
        target = os.path.join(self.scripts.root, "volume")
        result = self.scripts.run(
            "install.sh", "--dry-run", "--root", target + "/", "--binary", self.scripts.binary
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        steps = [line for line in result.stdout.splitlines() if line.startswith("[dry-run] ")]
        self.assertTrue(steps)
        for step in steps:
            self.assertNotIn("launchctl", step)
            self.assertIn(" " + target + "/", step)
        self.assertIn(f"{target}/Library/LaunchDaemons/{LABEL}.plist", steps[-1])

    def test_finds_the_binary_beside_the_script(self):
        shutil.copy(self.scripts.binary, os.path.join(self.scripts.dir, "kelvorad"))
        result = self.scripts.run("install.sh", "--dry-run")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(os.path.join(self.scripts.dir, "kelvorad") + " /usr/local/libexec/kelvorad", result.stdout)

    def test_make_install_tree_installs_and_uninstalls_itself(self):
        # The files of `make install`, from a stand-in binary, into DESTDIR.
        destdir = os.path.join(self.scripts.root, "destdir")
        make = subprocess.run(
            ["make", "-C", REPO, "--no-print-directory", "install-files", f"DESTDIR={destdir}",
             "PREFIX=/opt/k", f"INSTALL_BINARY={self.scripts.binary}"],
            capture_output=True, text=True, timeout=60,
        )
        self.assertEqual(make.returncode, 0, make.stdout + make.stderr)
        tree = os.path.join(destdir, "opt/k")
        share = os.path.join(tree, "share/kelvora/macos")
        with open(os.path.join(share, LABEL + ".plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["ProgramArguments"], ["/opt/k/libexec/kelvorad"])
        result = subprocess.run(
            [os.path.join(share, "install.sh"), "--dry-run"], capture_output=True, text=True, timeout=30
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"[dry-run] chmod 0755 {tree}/libexec/kelvorad\n", result.stdout)
        self.assertIn(f" {share}/status.sh {tree}/{TOOLS}/status.sh\n", result.stdout)
        self.assertIn(f"{share}/{LABEL}.newsyslog.conf /etc/newsyslog.d/{LABEL}.conf\n", result.stdout)
        self.assertNotIn("/usr/local", result.stdout)
        with open(os.path.join(share, "VERSION")) as f:
            self.assertEqual(f.read(), VERSION + "\n")
        # With no job description installed, the tree it lies in is the one it removes.
        result = subprocess.run(
            [os.path.join(share, "uninstall.sh"), "--dry-run"], capture_output=True, text=True, timeout=30
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"[dry-run] rm -f {tree}/libexec/kelvorad\n", result.stdout)
        self.assertIn(f"[dry-run] rmdir {tree}/{TOOLS}\n", result.stdout)

    def test_rejects_bad_arguments_clearly(self):
        binary = ["--binary", self.scripts.binary]
        cases = [
            (["--bogus"], 2, "unknown argument: --bogus"),
            (["--prefix"], 2, "--prefix needs a directory"),
            (["--binary"], 2, "--binary needs a file"),
            (["--prefix", "opt/k", *binary], 2, "must be an absolute path"),
            (["--prefix", "/opt/my k", *binary], 2, "may hold only"),
            (["--prefix", "/opt/<k>", *binary], 2, "may hold only"),
            (["--root", "volume", *binary], 2, "--root must be an absolute path"),
            (["--binary", "/nonexistent/kelvorad"], 1, "binary not found"),
            (["--dry-run"], 1, "no kelvorad binary beside this script"),
        ]
        for args, status, message in cases:
            result = self.scripts.run("install.sh", *args)
            self.assertEqual(result.returncode, status, f"{args}: {result.stderr}")
            self.assertIn(message, result.stderr, args)
            self.assertNotIn("[dry-run]", result.stdout, args)

    def test_help(self):
        for script in ["install.sh", "uninstall.sh"]:
            result = self.scripts.run(script, "--help")
            self.assertEqual(result.returncode, 0, script)
            self.assertIn("Usage: " + script, result.stdout)

    def test_refuses_to_change_the_system_unless_root_on_macos(self):
        for script, args in [("install.sh", ["--binary", self.scripts.binary]), ("uninstall.sh", [])]:
            result = self.scripts.run(script, *args, unprivileged=True)
            self.assertEqual(result.returncode, 1, script)
            self.assertIn("must run as root", result.stderr, script)
            if AS_ROOT and os.uname().sysname != "Darwin":
                result = self.scripts.run(script, *args)
                self.assertEqual(result.returncode, 1, script)
                self.assertIn("runs on macOS only", result.stderr, script)


class Uninstall(unittest.TestCase):
    def setUp(self):
        self.scripts = Scripts()
        self.addCleanup(self.scripts.remove)

    def test_dry_run_removes_the_job_and_its_files_and_data_only_with_purge(self):
        result = self.scripts.run("uninstall.sh", "--dry-run", "--prefix", "/opt/k", unprivileged=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        steps = [line for line in result.stdout.splitlines() if line.startswith("[dry-run] ")]
        self.assertEqual(
            steps,
            [
                f"[dry-run] launchctl bootout system/{LABEL}",
                f"[dry-run] rm -f /Library/LaunchDaemons/{LABEL}.plist",
                "[dry-run] rm -f /opt/k/libexec/kelvorad",
                f"[dry-run] rm -f /etc/newsyslog.d/{LABEL}.conf",
                "[dry-run] rm -f /opt/k/libexec/kelvora/status.sh",
                "[dry-run] rm -f /opt/k/libexec/kelvora/uninstall.sh",
                "[dry-run] rm -f /opt/k/libexec/kelvora/common.sh",
                "[dry-run] rm -f /opt/k/libexec/kelvora/VERSION",
                "[dry-run] rmdir /opt/k/libexec/kelvora",
                f"[dry-run] pkgutil --forget {LABEL}",
            ],
        )
        self.assertIn("wait until launchd has removed", result.stdout)
        result = self.scripts.run("uninstall.sh", "--dry-run", "--purge")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[dry-run] rm -rf /Library/Application\\ Support/Kelvora\n", result.stdout)
        self.assertIn("[dry-run] rm -rf /Library/Logs/Kelvora\n", result.stdout)

    def test_removes_the_binary_that_the_installed_job_description_runs(self):
        target = os.path.join(self.scripts.root, "volume")
        daemons = os.path.join(target, "Library/LaunchDaemons")
        os.makedirs(daemons)
        plist = os.path.join(daemons, LABEL + ".plist")
        with open(PLIST, "rb") as f:
            job = plistlib.load(f)
        cases = [
            # (what the installed job runs, what is removed)
            (None, "/usr/local/libexec/kelvorad"),  # only the printed description
            ("/opt/tree/libexec/kelvorad", "/opt/tree/libexec/kelvorad"),
            ("/bin/sh", "/usr/local/libexec/kelvorad"),  # not ours: falls back, warns
            ("/opt/a b/kelvorad", "/usr/local/libexec/kelvorad"),
        ]
        for program, removed in cases:
            if program is None:
                printed = self.scripts.run("install.sh", "--print-plist", "--prefix", "/opt/printed")
                with open(plist, "w") as f:
                    f.write(printed.stdout)
                removed = "/opt/printed/libexec/kelvorad"
            else:
                with open(plist, "wb") as f:
                    plistlib.dump({**job, "ProgramArguments": [program]}, f)
            result = self.scripts.run("uninstall.sh", "--dry-run", "--root", target)
            self.assertEqual(result.returncode, 0, f"{program}: {result.stderr}")
            self.assertIn(f"[dry-run] rm -f {target}{removed}\n", result.stdout, program)
            self.assertNotIn("launchctl", result.stdout, program)
            self.assertEqual("warning:" in result.stdout, removed == "/usr/local/libexec/kelvorad", program)

    def test_rejects_bad_arguments(self):
        for args in (["--bogus"], ["--prefix"], ["--prefix", "relative"], ["--root", "relative"]):
            result = self.scripts.run("uninstall.sh", "--dry-run", *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertNotIn("[dry-run]", result.stdout, args)


class RealRun(unittest.TestCase):
    """install.sh and the uninstaller it installs, run for real into a temporary root, with
    stand-ins for what only macOS has: id and uname say root on Darwin, install drops the
    owner and group (no wheel group here), pkgutil keeps a receipt in FAKE_DIR."""

    FAKE_ID = """#!/bin/sh
if [ "$1" = -u ]; then echo 0; else exec /usr/bin/id "$@"; fi
"""
    FAKE_UNAME = """#!/bin/sh
if [ "$1" = -s ]; then echo Darwin; else exec /bin/uname "$@"; fi
"""
    FAKE_INSTALL = """#!/bin/bash
arguments=()
while (($# > 0)); do
    case $1 in -o|-g) shift 2 ;; *) arguments+=("$1"); shift ;; esac
done
exec /usr/bin/install "${arguments[@]}"
"""
    FAKE_PKGUTIL = """#!/bin/sh
echo "pkgutil $*" >>"$FAKE_DIR/calls"
for last; do :; done
case " $* " in
    *" --pkg-info "*) [ -f "$FAKE_DIR/receipt.$last" ] ;;
    *" --forget "*) rm "$FAKE_DIR/receipt.$last" ;;
esac
"""

    def setUp(self):
        self.scripts = Scripts()
        self.addCleanup(self.scripts.remove)
        self.fake = os.path.join(self.scripts.root, "fake")
        bin_dir = os.path.join(self.fake, "bin")
        os.makedirs(bin_dir)
        for name, text in [("id", self.FAKE_ID), ("uname", self.FAKE_UNAME),
                           ("install", self.FAKE_INSTALL), ("pkgutil", self.FAKE_PKGUTIL)]:
            write_executable(os.path.join(bin_dir, name), text)
        self.env = {**os.environ, "FAKE_DIR": self.fake, "PATH": bin_dir + os.pathsep + os.environ["PATH"]}
        # As in the release archive and the installer package.
        with open(os.path.join(self.scripts.dir, "VERSION"), "w") as f:
            f.write("9.8.7\n")
        # What every macOS volume has.
        self.volume = os.path.join(self.scripts.root, "volume")
        for system_dir in ("etc/newsyslog.d", "Library/LaunchDaemons", "Library/Logs"):
            os.makedirs(os.path.join(self.volume, system_dir))

    def files(self):
        found = {}
        for parent, _, names in os.walk(self.volume):
            for name in names:
                path = os.path.join(parent, name)
                found[os.path.relpath(path, self.volume)] = stat.S_IMODE(os.stat(path).st_mode)
        return found

    def test_install_then_the_installed_uninstaller_leave_nothing_behind(self):
        for _ in range(2):  # the second run is an upgrade over the first
            result = self.scripts.run(
                "install.sh", "--root", self.volume, "--binary", self.scripts.binary, env=self.env
            )
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(
            self.files(),
            {
                "usr/local/libexec/kelvorad": 0o755,
                f"usr/local/{TOOLS}/status.sh": 0o755,
                f"usr/local/{TOOLS}/uninstall.sh": 0o755,
                f"usr/local/{TOOLS}/common.sh": 0o644,
                f"usr/local/{TOOLS}/VERSION": 0o644,
                f"etc/newsyslog.d/{LABEL}.conf": 0o644,
                f"Library/LaunchDaemons/{LABEL}.plist": 0o644,
            },
        )
        with open(os.path.join(self.volume, "usr/local", TOOLS, "VERSION")) as f:
            self.assertEqual(f.read(), "9.8.7\n")
        self.assertTrue(os.path.isdir(os.path.join(self.volume, "Library/Logs/Kelvora")))

        # A package install left a receipt; the uninstaller forgets it.
        open(os.path.join(self.fake, "receipt." + LABEL), "w").close()
        uninstaller = os.path.join(self.volume, "usr/local", TOOLS, "uninstall.sh")
        result = subprocess.run(
            [uninstaller, "--root", self.volume], capture_output=True, text=True, timeout=30, env=self.env
        )
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.files(), {})
        self.assertFalse(os.path.exists(os.path.join(self.volume, "usr/local", TOOLS)))
        self.assertFalse(os.path.exists(os.path.join(self.fake, "receipt." + LABEL)))
        with open(os.path.join(self.fake, "calls")) as f:
            self.assertEqual(
                f.read().splitlines(),
                [f"pkgutil --volume {self.volume} --pkg-info {LABEL}", f"pkgutil --volume {self.volume} --forget {LABEL}"],
            )
        self.assertIn("uninstalled", result.stdout)

        # Again, with a file of someone else's in the tools directory and no receipt.
        result = self.scripts.run("install.sh", "--root", self.volume, "--binary", self.scripts.binary, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        open(os.path.join(self.volume, "usr/local", TOOLS, "notes.txt"), "w").close()
        result = subprocess.run(
            [uninstaller, "--root", self.volume], capture_output=True, text=True, timeout=30, env=self.env
        )
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.files(), {f"usr/local/{TOOLS}/notes.txt": 0o644})
        self.assertIn("not empty; left in place", result.stdout)
        with open(os.path.join(self.fake, "calls")) as f:
            self.assertNotIn("--forget", f.read().splitlines()[-1])


class Launchd(unittest.TestCase):
    """The launchd steps of common.sh against stand-ins for launchctl, sleep and curl.

    The stand-in launchctl logs each call and exits with the next status listed for its
    subcommand in FAKE_DIR/<subcommand>.statuses (0 once the list is used up)."""

    FAKE_LAUNCHCTL = """#!/bin/sh
echo "launchctl $*" >>"$FAKE_DIR/calls"
list="$FAKE_DIR/$1.statuses"
status=0
if [ -s "$list" ]; then
    status=$(head -n 1 "$list")
    tail -n +2 "$list" >"$list.rest" && mv "$list.rest" "$list"
fi
exit "$status"
"""
    FAKE_SLEEP = """#!/bin/sh
echo "sleep $*" >>"$FAKE_DIR/calls"
"""
    # Answers 200 on the ports listed in FAKE_DIR/answering, else fails to connect.
    FAKE_CURL = """#!/bin/sh
for last; do :; done
port=${last#http://127.0.0.1:}
port=${port%%/*}
echo "curl $port" >>"$FAKE_DIR/calls"
if grep -qx "$port" "$FAKE_DIR/answering" 2>/dev/null; then printf 200; exit 0; fi
printf 000
exit 7
"""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvora-launchd-")
        self.addCleanup(shutil.rmtree, self.dir)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        write_executable(os.path.join(bin_dir, "launchctl"), self.FAKE_LAUNCHCTL)
        write_executable(os.path.join(bin_dir, "sleep"), self.FAKE_SLEEP)
        write_executable(os.path.join(bin_dir, "curl"), self.FAKE_CURL)
        self.env = {**os.environ, "FAKE_DIR": self.dir, "PATH": bin_dir + os.pathsep + os.environ["PATH"]}

    def statuses(self, subcommand, *values):
        with open(os.path.join(self.dir, subcommand + ".statuses"), "w") as f:
            f.write("".join(f"{value}\n" for value in values))

    def call(self, shell_code):
        """Runs shell_code after sourcing common.sh; returns the result and the stand-in calls."""
        calls = os.path.join(self.dir, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        result = subprocess.run(
            ["bash", "-c", f'set -euo pipefail; program=test; source "$0"; {shell_code}',
             os.path.join(HERE, "common.sh")],
            capture_output=True, text=True, timeout=30, env=self.env,
        )
        with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
            return result, f.read().splitlines()

    def test_waits_until_the_job_is_gone_and_gives_up_after_the_bound(self):
        self.statuses("print", 0, 0, 0, 113)
        result, calls = self.call("wait_until_gone")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(calls.count(f"launchctl print system/{LABEL}"), 4)
        self.assertEqual(calls.count("sleep 0.5"), 3)

        self.statuses("print")  # loaded for ever
        result, calls = self.call("GONE_POLLS=5; wait_until_gone")
        self.assertEqual(result.returncode, 1)
        self.assertIn("still holds", result.stderr)
        self.assertEqual(calls.count("sleep 0.5"), 5)

    def test_bootstrap_is_retried_once_on_the_transient_errors_only(self):
        bootstrap = f"launchctl bootstrap system /Library/LaunchDaemons/{LABEL}.plist"
        cases = [
            # (statuses of the bootstrap calls, exit status, bootstrap calls)
            ([0], 0, 1),
            ([5, 0], 0, 2),
            ([37, 0], 0, 2),
            ([5, 5], 1, 2),
            ([5, 37], 1, 2),
            ([1], 1, 1),  # a bad job description: no retry
        ]
        for listed, status, tries in cases:
            self.statuses("bootstrap", *listed)
            result, calls = self.call("bootstrap_job")
            self.assertEqual(result.returncode, status, f"{listed}: {result.stderr}")
            self.assertEqual(calls.count(bootstrap), tries, listed)
            self.assertEqual(calls.count("sleep 5"), tries - 1, listed)
            if status:
                self.assertIn(f"failed with status {listed[-1]}", result.stderr, listed)

    def test_package_preinstall_stops_the_job_before_the_payload_lands(self):
        """The Installer runs preinstall, lands the payload only when it succeeded, then
        runs postinstall; here the payload is a line in the calls log."""
        print_call = f"launchctl print system/{LABEL}"
        bootout = f"launchctl bootout system/{LABEL}"
        cases = [
            # (statuses of launchctl print, target volume, exit status, calls)
            ([0, 0, 113], "/", 0, [print_call, bootout, print_call, "sleep 0.5", print_call, "payload"]),
            ([113], "/", 0, [print_call, "payload"]),
            ([], "/", 1, [print_call, bootout] + [print_call, "sleep 0.5"] * 60 + [print_call]),
            ([0], "/Volumes/Other", 0, ["payload"]),  # not the running system's launchd
        ]
        preinstall = os.path.join(HERE, "pkg-preinstall.sh")
        for listed, volume, status, expected in cases:
            self.statuses("print", *listed)
            result, _ = self.call(
                f'"{preinstall}" /tmp/kelvorad.pkg /usr/local/libexec {volume} {volume}'
                f' && echo payload >>"$FAKE_DIR/calls"'
            )
            self.assertEqual(result.returncode, status, f"{listed}: {result.stdout}{result.stderr}")
            with open(os.path.join(self.dir, "calls")) as f:
                self.assertEqual(f.read().splitlines(), expected, listed)
            if status:
                self.assertIn("still holds", result.stderr)

    def test_payload_version_decodes_what_the_service_sends_and_nothing_else(self):
        def payload(text, seed, shift=None):
            shifted = "".join(chr(ord(c) - (seed if shift is None else shift)) for c in text[:-1]) + text[-1]
            return base64.b64encode(shifted.encode()).decode()

        fields = "0cc175b9c0f1b6a831c399e269772661$a4:83:e7:1a:2b:3c$5C1D2E3F-0000-4A4A-9B9B-0123456789AB"
        cases = [(payload(f"{fields}$2.3.0$2026-12-17 12:00:0{seed}${seed}", seed), "2.3.0") for seed in range(1, 8)]
        cases += [
            # A character beyond ASCII in another field: shifted as one code point.
            (payload("md5$mac$uuid-\u00e9\u4e2d$10.0.1$2026-12-17 12:00:00$3", 3), "10.0.1"),
            (payload(f"{fields}$2.3.0$d t$8", 8, shift=1), None),  # seed digit out of range
            (payload(f"{fields}$2.3.0$d t$0", 0, shift=1), None),
            (payload(f"{fields}$2.3.0$3", 3), None),  # five fields
            (payload(f"{fields}$2.3.0$d$t$3", 3), None),  # seven fields
            (payload(f"{fields}$2.3.0$d t$3", 3)[:-4], None),  # cut short
            (payload(f"{fields}$2.3.0$d t$3", 3).replace("A", "*"), None),
            (base64.b64encode(b"\xff\xfe$$$$$3").decode(), None),  # not UTF-8
            ("", None),
            ("aGVsbG8=", None),  # "hello"
        ]
        for text, version in cases:
            result, _ = self.call(f'payload_version "{text}"')
            if version is None:
                self.assertNotEqual(result.returncode, 0, f"{text}: {result.stdout}")
                self.assertEqual(result.stdout, "", text)
            else:
                self.assertEqual((result.returncode, result.stdout), (0, version + "\n"), f"{text}: {result.stderr}")

    def test_reports_the_port_the_new_instance_took(self):
        log = os.path.join(self.dir, "2024-05-07.log")

        def entry(message):
            return f"2024-05-07 09:03:07 : \r\n{message}\r\n{'-' * 36}\r\n\n"

        old = entry("[port]:55550")
        cases = [
            # (log text, answering ports, expected report)
            (old + entry("[port]:55580"), "55580", "listens on port 55580"),
            (old + entry("[port]:55580"), "", "logged port 55580 but does not answer"),
            (old, "55610", "answers on port 55610"),  # the old instance's line is not taken
            (None, "55640", "answers on port 55640"),
            (old, "", "warning: kelvorad logged no port"),
        ]
        for text, answering, report in cases:
            if text is None:
                if os.path.exists(log):
                    os.remove(log)
            else:
                with open(log, "w", newline="") as f:
                    f.write(text)
            with open(os.path.join(self.dir, "answering"), "w") as f:
                f.write(answering.replace(" ", "\n") + "\n")
            result, calls = self.call(f'report_port "$1" {len(old.encode())}'.replace("$1", log))
            self.assertEqual(result.returncode, 0, f"{report}: {result.stderr}")
            self.assertIn(report, result.stdout, text)
            self.assertLessEqual(calls.count("sleep 0.5"), 20, report)


class PrivateNetwork:
    """A network namespace with only loopback up, held open by a sleeping process, and the
    command prefix that runs a program in it: as root a plain network namespace, as anyone
    else one owned by a user namespace of their own. The service's ports are fixed, and other
    people's tests use them on this machine. Inside scripts/in-netns.sh there is no need."""

    def __init__(self):
        self.holder = None
        self.prefix = []
        if os.environ.get("KELVORA_IN_NETNS"):
            return
        ip = next((path for path in ("/usr/sbin/ip", "/sbin/ip") if os.path.exists(path)), "ip")
        # A user namespace that maps the user to itself (the service must not take itself
        # for root), keeping the capabilities that bring loopback up.
        namespaces = ["--net"] if AS_ROOT else ["--user", "--map-current-user", "--keep-caps", "--net"]
        self.holder = subprocess.Popen(
            ["unshare", *namespaces, "sh", "-c", f"{ip} link set lo up && echo ready && exec sleep 3600"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        ready = self.holder.stdout.readline()
        self.holder.stdout.close()
        if ready != "ready\n":
            self.close()
            raise unittest.SkipTest("cannot make a network namespace here (unshare)")
        entered = ["--net"] if AS_ROOT else ["--preserve-credentials", "--user", "--net"]
        self.prefix = ["nsenter", *entered, "-t", str(self.holder.pid)]

    def close(self):
        if self.holder:
            self.holder.kill()
            self.holder.wait()


@unittest.skipUnless(os.environ.get("KELVORAD"), "KELVORAD names no service binary")
class Status(unittest.TestCase):
    """status.sh against the real service, installed by install.sh into a temporary root
    (stand-ins as in RealRun) and started by a stand-in launchctl: as root it runs the job
    as nobody with HOME at that root, so the day logs land where the root daemon's would.
    Everything that talks to the service runs in a network of its own (PrivateNetwork)."""

    @classmethod
    def setUpClass(cls):
        cls.network = PrivateNetwork()

    @classmethod
    def tearDownClass(cls):
        cls.network.close()

    FAKE_LAUNCHCTL = """#!/usr/bin/env python3
import os, plistlib, signal, subprocess, sys, time
root, state = os.environ["FAKE_ROOT"], os.path.join(os.environ["FAKE_DIR"], "job")
command, target = sys.argv[1], sys.argv[2]

def running():
    try:
        with open(state) as f:
            pid = int(f.read())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None

if command == "bootstrap":
    if os.path.exists(state):
        sys.exit(37)
    with open(root + sys.argv[3], "rb") as f:
        job = plistlib.load(f)
    def drop():
        os.setsid()
        if os.environ.get("FAKE_JOB_AS_NOBODY"):
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
    with open(root + job["StandardErrorPath"], "ab") as stderr:
        child = subprocess.Popen(
            [root + job["ProgramArguments"][0]], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=stderr, preexec_fn=drop,
            env={"PATH": os.environ["FAKE_JOB_PATH"], "HOME": root, "TZ": os.environ.get("TZ", "")},
        )
    with open(state, "w") as f:
        f.write(str(child.pid))
elif command == "print":
    if not os.path.exists(state):
        print("Could not find service", file=sys.stderr)
        sys.exit(113)
    pid = running()
    print(target + " = {")
    print("\tstate = " + ("running" if pid else "not running"))
    if pid:
        print(f"\tpid = {pid}")
    print("\tlast exit code = (never exited)")
    print("}")
elif command == "bootout":
    pid = running()
    if pid:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            if not running():
                break
            time.sleep(0.05)
    if os.path.exists(state):
        os.remove(state)
"""

    # Answers 200 to every request, with a body that is no payload; prints whether it listens.
    OTHER_SERVER = """
import http.server, sys
class Other(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b'cb("not a payload");')
    def log_message(self, *args):
        pass
try:
    server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Other)
except OSError:
    print("busy", flush=True)
    sys.exit(1)
print("ready", flush=True)
server.serve_forever()
"""

    def setUp(self):
        self.scripts = Scripts()
        self.addCleanup(self.scripts.remove)
        self.fake = os.path.join(self.scripts.root, "fake")
        bin_dir = os.path.join(self.fake, "bin")
        os.makedirs(bin_dir)
        for name, text in [("id", RealRun.FAKE_ID), ("uname", RealRun.FAKE_UNAME),
                           ("install", RealRun.FAKE_INSTALL), ("launchctl", self.FAKE_LAUNCHCTL)]:
            write_executable(os.path.join(bin_dir, name), text)
        self.volume = os.path.join(self.scripts.root, "volume")
        for system_dir in ("etc/newsyslog.d", "Library/LaunchDaemons", "Library/Logs"):
            os.makedirs(os.path.join(self.volume, system_dir))
        os.chmod(self.volume, 0o755)
        self.env = {
            **os.environ, "FAKE_DIR": self.fake, "FAKE_ROOT": self.volume,
            "FAKE_JOB_PATH": os.path.join(REPO, "tests/fakes/laptop") + ":/usr/bin:/bin",
            "PATH": bin_dir + os.pathsep + os.environ["PATH"],
        }
        if AS_ROOT:
            self.env["FAKE_JOB_AS_NOBODY"] = "1"
        with open(os.path.join(self.scripts.dir, "VERSION"), "w") as f:
            f.write(VERSION + "\n")
        result = self.scripts.run("install.sh", "--root", self.volume, "--binary", os.environ["KELVORAD"], env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        if AS_ROOT:
            # The job runs as nobody, whose home is the root: it writes its Library there.
            for parent, dirs, files in os.walk(os.path.join(self.volume, "Library")):
                for name in [".", *dirs, *files]:
                    os.chown(os.path.join(parent, name), 65534, 65534)
        self.status = os.path.join(self.volume, "usr/local", TOOLS, "status.sh")
        self.addCleanup(self.launchctl, "bootout", f"system/{LABEL}")

    def launchctl(self, *args):
        return subprocess.run(
            [*self.network.prefix, "launchctl", *args], env=self.env, capture_output=True, text=True, timeout=30
        )

    def run_status(self, *args):
        return subprocess.run(
            [*self.network.prefix, self.status, "--root", self.volume, *args],
            capture_output=True, text=True, timeout=60, env=self.env,
        )

    def logged_port(self):
        """The port the service logged, waiting for it a bounded time."""
        log = os.path.join(self.volume, "Library/Logs/Kelvora", time.strftime("%Y-%m-%d") + ".log")
        for _ in range(200):
            if os.path.exists(log):
                with open(log, newline="") as f:
                    ports = [line[len("[port]:"):] for line in f.read().split("\r\n") if line.startswith("[port]:")]
                if ports:
                    return ports[-1]
            time.sleep(0.05)
        self.fail(f"no [port]: line in {log}")

    def test_reports_a_running_service_and_then_a_stopped_one(self):
        result = self.launchctl("bootstrap", "system", f"/Library/LaunchDaemons/{LABEL}.plist")
        self.assertEqual(result.returncode, 0, result.stderr)
        port = self.logged_port()
        result = self.run_status()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"installed:    kelvorad {VERSION}, {self.volume}/usr/local/libexec/kelvorad\n", result.stdout)
        self.assertIn(f"launchd job:  {LABEL} loaded\n", result.stdout)
        self.assertIn("state:        running", result.stdout)
        self.assertRegex(result.stdout, r"process:      [0-9]+, up ")
        self.assertIn(f"answers:      port {port}, 200 with a payload of kelvorad {VERSION}\n", result.stdout)
        self.assertIn(f"stderr log:   {self.volume}{STDERR_LOG}\n", result.stdout)
        result = self.run_status("--inventory")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(
            result.stdout,
            rf"^<result>answering port={port} version={VERSION} installed={VERSION} loaded=yes pid=[0-9]+</result>\n$",
        )

        self.assertEqual(self.launchctl("bootout", f"system/{LABEL}").returncode, 0)
        with open(os.path.join(self.volume, STDERR_LOG.lstrip("/")), "a") as f:
            f.write("kelvorad: fatal: an example\n")
        result = self.run_status()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"launchd job:  {LABEL} not loaded", result.stdout)
        self.assertIn("answers:      no kelvorad payload on any of 55550 55580 55610 55640\n", result.stdout)
        self.assertIn("\n    kelvorad: fatal: an example\n", result.stdout)
        result = self.run_status("--inventory")
        self.assertEqual((result.returncode, result.stdout), (1, f"<result>not answering installed={VERSION} loaded=no</result>\n"))

    def test_another_program_answering_on_a_port_is_not_taken_for_the_service(self):
        """Another program answers 200 on the first port; the service takes the next one."""
        other = subprocess.Popen(
            [*self.network.prefix, sys.executable, "-c", self.OTHER_SERVER, "55550"],
            stdout=subprocess.PIPE, text=True,
        )
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        self.addCleanup(other.stdout.close)
        self.assertEqual(other.stdout.readline(), "ready\n")
        self.assertEqual(self.launchctl("bootstrap", "system", f"/Library/LaunchDaemons/{LABEL}.plist").returncode, 0)
        port = self.logged_port()
        self.assertNotEqual(port, "55550")
        result = self.run_status()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"answers:      port {port}, 200 with a payload of kelvorad {VERSION}\n", result.stdout)
        # Without the day log's port the four are tried in order: 55550 answers, but not
        # with a payload.
        shutil.rmtree(os.path.join(self.volume, "Library/Logs/Kelvora"))
        result = self.run_status()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"answers:      port {port}, 200 with a payload of kelvorad {VERSION}\n", result.stdout)
        self.assertIn("other answers: 55550 (HTTP 200, no kelvorad payload)\n", result.stdout)

    def test_not_installed(self):
        os.remove(os.path.join(self.volume, "Library/LaunchDaemons", LABEL + ".plist"))
        result = self.run_status("--inventory")
        self.assertEqual((result.returncode, result.stdout), (1, "<result>not installed loaded=no</result>\n"), result.stderr)
        result = self.run_status()
        self.assertEqual(result.returncode, 1)
        self.assertIn("installed:    no (", result.stdout)


class InstallerPackage(unittest.TestCase):
    """build-pkg.sh against stand-ins for pkgbuild and productbuild that record their
    arguments, and copy what pkgbuild was given, into FAKE_DIR."""

    FAKE_PKGBUILD = """#!/bin/sh
printf '%s\n' "$@" >"$FAKE_DIR/pkgbuild.args"
while [ $# -gt 1 ]; do
    case $1 in
        --root) cp -R "$2" "$FAKE_DIR/payload" ;;
        --scripts) cp -R "$2" "$FAKE_DIR/scripts" ;;
    esac
    shift
done
echo component >"$1"
"""
    FAKE_PRODUCTBUILD = """#!/bin/sh
n=$(ls "$FAKE_DIR" | grep -c '^productbuild')
printf '%s\n' "$@" >"$FAKE_DIR/productbuild.$n.args"
for last; do :; done
echo product >"$last"
"""
    FAKE_CODESIGN = """#!/bin/sh
printf '%s\\n' "$@" >"$FAKE_DIR/codesign.args"
"""
    IDENTITY = "Developer ID Installer: Example Corp (ABCDE12345)"
    BINARY_IDENTITY = "Developer ID Application: Example Corp (ABCDE12345)"

    def setUp(self):
        self.scripts = Scripts()
        self.addCleanup(self.scripts.remove)
        self.fake = os.path.join(self.scripts.root, "fake")
        bin_dir = os.path.join(self.fake, "bin")
        os.makedirs(bin_dir)
        write_executable(os.path.join(bin_dir, "pkgbuild"), self.FAKE_PKGBUILD)
        write_executable(os.path.join(bin_dir, "productbuild"), self.FAKE_PRODUCTBUILD)
        write_executable(os.path.join(bin_dir, "codesign"), self.FAKE_CODESIGN)
        self.env = {**os.environ, "FAKE_DIR": self.fake, "PATH": bin_dir + os.pathsep + os.environ["PATH"]}
        self.env.pop("PKG_SIGN_IDENTITY", None)
        self.env.pop("BINARY_SIGN_IDENTITY", None)
        self.out = os.path.join(self.scripts.root, "out")

    def build(self, *args, env=None):
        return self.scripts.run(
            "build-pkg.sh", "--binary", self.scripts.binary, "--out", self.out, *args,
            env=env or self.env,
        )

    def args(self, name):
        with open(os.path.join(self.fake, name + ".args")) as f:
            return f.read().splitlines()

    def test_builds_a_component_and_a_product_archive_from_the_binary_and_the_install_steps(self):
        result = self.build("--version", "2.3.0")
        self.assertEqual(result.returncode, 0, result.stderr)
        pkgbuild = self.args("pkgbuild")
        options = dict(zip(pkgbuild[:-1:2], pkgbuild[1:-1:2]))
        self.assertEqual(options["--identifier"], LABEL)
        self.assertEqual(options["--version"], "2.3.0")
        self.assertEqual(options["--install-location"], "/usr/local/libexec")
        self.assertEqual(options["--ownership"], "recommended")
        self.assertEqual(os.listdir(os.path.join(self.fake, "payload")), ["kelvorad"])
        scripts = os.path.join(self.fake, "scripts")
        # The uninstaller and the status command come with it, for install.sh to put beside
        # the binary.
        self.assertEqual(
            sorted(os.listdir(scripts)),
            sorted(["preinstall", "postinstall", "install.sh", "common.sh", LABEL + ".plist",
                    LABEL + ".newsyslog.conf", "status.sh", "uninstall.sh", "VERSION"]),
        )
        for name in ("preinstall", "postinstall", "install.sh", "status.sh", "uninstall.sh"):
            self.assertTrue(os.stat(os.path.join(scripts, name)).st_mode & stat.S_IXUSR, name)
        with open(os.path.join(scripts, "VERSION")) as f:
            self.assertEqual(f.read(), "2.3.0\n")
        # Synthesize the distribution from the component, then build the product from it.
        synthesize, product = self.args("productbuild.0"), self.args("productbuild.1")
        self.assertEqual(synthesize[:3], ["--synthesize", "--package", pkgbuild[-1]])
        self.assertEqual(product[0:2], ["--distribution", synthesize[-1]])
        self.assertNotIn("--sign", product)
        self.assertTrue(os.path.isfile(os.path.join(self.out, "kelvorad-2.3.0.pkg")))
        self.assertIn("unsigned", result.stdout)
        self.assertNotIn("notarytool", result.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.fake, "codesign.args")))

    def test_signs_with_developer_id_identities_and_prints_the_notary_steps(self):
        package = os.path.join(self.out, "kelvorad-2.3.0.pkg")
        for args, env, signs_binary in [
            (["--sign", self.IDENTITY], None, False),
            (["--sign-binary", self.BINARY_IDENTITY], {**self.env, "PKG_SIGN_IDENTITY": self.IDENTITY}, True),
            ([], {**self.env, "PKG_SIGN_IDENTITY": self.IDENTITY, "BINARY_SIGN_IDENTITY": self.BINARY_IDENTITY}, True),
        ]:
            for name in os.listdir(self.fake):
                if name.endswith(".args"):
                    os.remove(os.path.join(self.fake, name))
            result = self.build("--version", "2.3.0", *args, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            product = self.args("productbuild.1")
            self.assertEqual(product[product.index("--sign") + 1], self.IDENTITY, args)
            self.assertIn(f'xcrun notarytool submit "{package}" --keychain-profile PROFILE --wait', result.stdout)
            self.assertIn(f'xcrun stapler staple "{package}"', result.stdout)
            self.assertEqual(os.path.exists(os.path.join(self.fake, "codesign.args")), signs_binary, args)
            if signs_binary:
                # The copy in the payload, with the hardened runtime and a secure timestamp.
                codesign = self.args("codesign")
                self.assertEqual(codesign[-1], os.path.join(self.args("pkgbuild")[1], "kelvorad"))
                self.assertEqual(codesign[codesign.index("--sign") + 1], self.BINARY_IDENTITY)
                self.assertIn("runtime", codesign)
                self.assertIn("--timestamp", codesign)
            else:
                self.assertIn("ad-hoc signature, which the notary service rejects", result.stdout)

    def test_takes_the_version_from_the_source_tree(self):
        version = subprocess.run(
            [os.path.join(REPO, "scripts/version.sh")], capture_output=True, text=True, check=True
        ).stdout.strip()
        result = subprocess.run(
            [os.path.join(HERE, "build-pkg.sh"), "--binary", self.scripts.binary, "--out", self.out],
            capture_output=True, text=True, timeout=30, env=self.env,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.args("pkgbuild")[self.args("pkgbuild").index("--version") + 1], version)
        self.assertTrue(os.path.isfile(os.path.join(self.out, f"kelvorad-{version}.pkg")))

    def test_postinstall_runs_install_sh_for_the_target_volume(self):
        self.assertEqual(self.build("--version", "2.3.0").returncode, 0)
        scripts = os.path.join(self.fake, "scripts")
        postinstall = os.path.join(scripts, "postinstall")
        if shutil.which("shellcheck"):
            check = subprocess.run(
                ["shellcheck", "-x", "--shell=bash", postinstall, os.path.join(scripts, "install.sh")],
                capture_output=True, text=True, cwd=scripts,
            )
            self.assertEqual(check.returncode, 0, check.stdout)
        # The steps the package's install.sh would take on a volume that holds the payload.
        volume = os.path.join(self.scripts.root, "volume")
        os.makedirs(os.path.join(volume, "usr/local/libexec"))
        shutil.copy(os.path.join(self.fake, "payload/kelvorad"), os.path.join(volume, "usr/local/libexec"))
        binary = os.path.join(volume, "usr/local/libexec/kelvorad")
        result = subprocess.run(
            [os.path.join(scripts, "install.sh"), "--dry-run", "--root", volume, "--binary", binary],
            capture_output=True, text=True, timeout=30,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"[dry-run] chmod 0755 {binary}\n", result.stdout)
        self.assertIn(f"{volume}/Library/LaunchDaemons/{LABEL}.plist\n", result.stdout)
        # The Installer's arguments reach install.sh, which changes nothing unless root on macOS.
        result = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] * AS_ROOT
            + [postinstall, "/tmp/kelvorad-2.3.0.pkg", "/usr/local/libexec", volume, volume],
            capture_output=True, text=True, timeout=30,
        )
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("install.sh: error: must run as root", result.stderr)

    def test_stops_before_building_on_bad_input(self):
        no_tools = {**self.env, "PATH": "/usr/bin:/bin"}
        cases = [
            (["--version", "2.3"], None, 0, None),  # a well-formed version passes
            ([], None, 2, "--version is needed outside the source tree"),
            (["--version", "2.x"], None, 2, "--version must be numbers"),
            (["--version", "2.3.0", "--bogus"], None, 2, "unknown argument: --bogus"),
            (["--version", "2.3.0"], no_tools, 1, "pkgbuild not found"),
        ]
        for args, env, status, message in cases:
            result = self.build(*args, env=env)
            self.assertEqual(result.returncode, status, f"{args}: {result.stderr}")
            if message:
                self.assertIn(message, result.stderr, args)
        result = self.scripts.run("build-pkg.sh", "--version", "2.3.0", "--binary", "/nonexistent", env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("binary not found: /nonexistent", result.stderr)


if __name__ == "__main__":
    unittest.main()
