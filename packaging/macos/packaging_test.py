"""Checks the launchd job description and the install scripts' argument handling (dry runs)."""
import os
import plistlib
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LABEL = "com.kelvora.kelvorad"
PLIST = os.path.join(HERE, LABEL + ".plist")
AS_ROOT = os.geteuid() == 0


class Scripts:
    """A copy of this directory that an unprivileged user can read and run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kelvora-packaging-")
        os.chmod(self.root, 0o755)
        self.dir = os.path.join(self.root, "macos")
        shutil.copytree(HERE, self.dir, ignore=shutil.ignore_patterns("__pycache__", "*.py"))
        self.binary = os.path.join(self.root, "kelvorad")
        with open(self.binary, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.binary, 0o755)

    def run(self, script, *args, unprivileged=False):
        command = [os.path.join(self.dir, script), *args]
        if unprivileged and AS_ROOT:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        return subprocess.run(command, capture_output=True, text=True, timeout=30, cwd=self.root)

    def remove(self):
        shutil.rmtree(self.root)


class JobDescription(unittest.TestCase):
    def test_is_a_system_daemon_that_runs_the_binary_without_arguments(self):
        with open(PLIST, "rb") as f:
            job = plistlib.load(f)
        self.assertEqual(
            job,
            {
                "Label": LABEL,
                "ProgramArguments": ["/usr/local/libexec/kelvorad"],
                "RunAtLoad": True,
                "KeepAlive": True,
            },
        )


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
        self.assertEqual(steps[1], "[dry-run] install -d -o root -g wheel -m 0755 /opt/k/libexec")
        self.assertEqual(
            steps[2],
            f"[dry-run] install -o root -g wheel -m 0755 {self.scripts.binary} /opt/k/libexec/kelvorad",
        )
        self.assertRegex(
            steps[3],
            rf"^\[dry-run\] install -o root -g wheel -m 0644 \S+ /Library/LaunchDaemons/{LABEL}\.plist$",
        )
        self.assertEqual(
            steps[4:],
            [
                f"[dry-run] launchctl enable system/{LABEL}",
                f"[dry-run] launchctl bootstrap system /Library/LaunchDaemons/{LABEL}.plist",
            ],
        )
        self.assertIn("nothing was changed", result.stdout)

    def test_finds_the_binary_beside_the_script(self):
        shutil.copy(self.scripts.binary, os.path.join(self.scripts.dir, "kelvorad"))
        result = self.scripts.run("install.sh", "--dry-run")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(os.path.join(self.scripts.dir, "kelvorad") + " /usr/local/libexec/kelvorad", result.stdout)

    def test_defaults_to_the_make_install_tree_it_lies_in(self):
        tree = os.path.join(self.scripts.root, "tree")
        shutil.copytree(self.scripts.dir, os.path.join(tree, "share/kelvora/macos"))
        os.makedirs(os.path.join(tree, "libexec"))
        shutil.copy(self.scripts.binary, os.path.join(tree, "libexec/kelvorad"))
        result = subprocess.run(
            [os.path.join(tree, "share/kelvora/macos/install.sh"), "--dry-run"],
            capture_output=True, text=True, timeout=30,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"[dry-run] chmod 0755 {tree}/libexec/kelvorad\n", result.stdout)
        self.assertNotIn("/usr/local", result.stdout)

    def test_rejects_bad_arguments_clearly(self):
        binary = ["--binary", self.scripts.binary]
        cases = [
            (["--bogus"], 2, "unknown argument: --bogus"),
            (["--prefix"], 2, "--prefix needs a directory"),
            (["--binary"], 2, "--binary needs a file"),
            (["--prefix", "opt/k", *binary], 2, "must be an absolute path"),
            (["--prefix", "/opt/my k", *binary], 2, "may hold only"),
            (["--prefix", "/opt/<k>", *binary], 2, "may hold only"),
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
            ],
        )
        result = self.scripts.run("uninstall.sh", "--dry-run", "--purge")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[dry-run] rm -rf /Library/Application\\ Support/Kelvora\n", result.stdout)
        self.assertIn("[dry-run] rm -rf /Library/Logs/Kelvora\n", result.stdout)

    def test_rejects_bad_arguments(self):
        for args in (["--bogus"], ["--prefix"], ["--prefix", "relative"]):
            result = self.scripts.run("uninstall.sh", "--dry-run", *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertNotIn("[dry-run]", result.stdout, args)


if __name__ == "__main__":
    unittest.main()
