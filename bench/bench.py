#!/usr/bin/env python3
"""Side-by-side load and footprint benchmark of kelvorad against nginx.

Started by bench/run.sh, which installs nginx and wrk, builds the release binary and, when
run as root, re-executes everything inside a network namespace of its own. This script then
starts the service as a user would (fake macOS commands first on PATH, a temporary HOME, user
nobody when root), measures its start-up and footprint, serves the same 163-byte body from a
private nginx, drives both with wrk in interleaved rounds and writes the report and the raw
numbers under build/bench/.

Only the Python standard library is used. All traffic goes to 127.0.0.1; every loop is
bounded in count and time.
"""

import argparse
import datetime
import json
import os
import platform
import pwd
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CANDIDATE_PORTS = (55550, 55580, 55610, 55640)
NGINX_PORT = 18080
WRK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "percentiles.lua")
LOGIN_TARGET = "/login/?callback=cb"
EXPECTED_BODY_LENGTH = 163
IDLE_CONNECTIONS = 1000
HELD_PARTIAL_HEAD = b"GET /login/?callback=cb HTTP/1.0\r\nHost: 127.0.0.1\r\n"

NGINX_CONF = """\
# Private nginx for the kelvorad benchmark: its own prefix, pid, logs and temp paths.
worker_processes {workers};
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
{user_line}
events {{
    worker_connections 4096;
}}
http {{
    access_log {prefix}/access.log;
    keepalive_timeout 0;
    server_tokens off;
    sendfile on;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {www};
        location = /login/ {{
            types {{ }}
            default_type application/x-javascript;
            try_files /login.js =404;
        }}
    }}
}}
"""


def log(text=""):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------
# /proc readings (Linux only; the bench is a Linux tool, the service is not).


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def hwm_kib(pid):
    return int(proc_status(pid)["VmHWM"].split()[0])


def thread_count(pid):
    return int(proc_status(pid)["Threads"])


def tree_rss_kib(pids):
    return sum(rss_kib(pid) for pid in pids)


def context_switches(pid):
    """Voluntary and involuntary context switches summed over every thread of `pid`."""
    voluntary = involuntary = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            fields = proc_status(f"{pid}/task/{task}")
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        voluntary += int(fields["voluntary_ctxt_switches"])
        involuntary += int(fields["nonvoluntary_ctxt_switches"])
    return voluntary, involuntary


def rss_by_mapping_kind(pid):
    """RSS of `pid` split by kind of mapping (KiB): the main heap, malloc arenas of other
    threads (64 MiB reservations), thread stacks (the connection stack size plus guard),
    other anonymous memory and file mappings. Guessed from sizes; for diagnosis only."""
    kinds = {}
    kind = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                start, end = (int(part, 16) for part in fields[0].split("-"))
                size_kib = (end - start) // 1024
                path = fields[5] if len(fields) > 5 else ""
                if path == "[heap]":
                    kind = "main heap"
                elif path.startswith("["):
                    kind = path
                elif path:
                    kind = "files"
                elif size_kib in (256, 260) or 240 <= size_kib <= 264:
                    kind = "thread stacks"
                elif size_kib >= 32 * 1024:
                    kind = "arenas"
                else:
                    kind = "other anonymous"
            elif fields[0] == "Rss:" and kind is not None:
                kinds[kind] = kinds.get(kind, 0) + int(fields[1])
    return kinds


TCP_COUNTERS = ("ListenOverflows", "ListenDrops", "TCPSynRetrans", "TCPTimeouts")


def tcp_counters():
    """Selected TcpExt counters of this network namespace."""
    with open("/proc/net/netstat") as netstat:
        lines = netstat.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
            return {name: table.get(name, 0) for name in TCP_COUNTERS}
    return {name: 0 for name in TCP_COUNTERS}


def child_pids(pid):
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                children += [int(child) for child in listing.read().split()]
        except FileNotFoundError:
            pass
    return children


# ---------------------------------------------------------------------------------------
# Small network helpers.


def port_accepts(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.settimeout(1.0)
        try:
            probe.connect(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_for_listener(ports, process, timeout, pause=0.0002):
    """Polls the ports until one accepts; returns (port, seconds waited) or (None, ...)."""
    started = time.perf_counter()
    deadline = started + timeout
    while time.perf_counter() < deadline:
        for port in ports:
            if port_accepts(port):
                return port, time.perf_counter() - started
        if process.poll() is not None:
            break
        time.sleep(pause)
    return None, time.perf_counter() - started


def http_get(port, target, timeout=5.0):
    """One HTTP/1.0 GET; returns (status line, header dict, body bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


# ---------------------------------------------------------------------------------------
# The service and nginx as child processes.


class Bench:
    def __init__(self, args):
        self.args = args
        self.root = os.geteuid() == 0
        self.tmp = tempfile.mkdtemp(prefix="kelvora-bench-")
        os.chmod(self.tmp, 0o755)
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        self.www = os.path.join(self.tmp, "www")
        self.nginx_prefix = os.path.join(self.tmp, "nginx")
        for directory in (self.home, self.bin, self.www, self.nginx_prefix):
            os.mkdir(directory)
            os.chmod(directory, 0o755)
        self.binary = os.path.join(self.tmp, "kelvorad")
        shutil.copy2(args.kelvorad, self.binary)
        os.chmod(self.binary, 0o755)
        for name in os.listdir(args.fakes):
            target = os.path.join(self.bin, name)
            shutil.copy2(os.path.join(args.fakes, name), target)
            os.chmod(target, 0o755)
        if self.root:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.home, nobody.pw_uid, nobody.pw_gid)
        self.service = None
        self.nginx = None
        self.warmup_requests = 0
        self.results = {}

    # -- service --

    def service_command(self):
        if self.root:
            return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                    self.binary]
        return [self.binary]

    def service_env(self):
        return {"HOME": self.home, "PATH": f"{self.bin}:/usr/bin:/bin", "LANG": "C.UTF-8"}

    def launch_service(self):
        return subprocess.Popen(self.service_command(), env=self.service_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.tmp, "service.stderr"), "ab"))

    @staticmethod
    def stop_process(process, sig=signal.SIGTERM, timeout=5.0):
        if process is None or process.poll() is not None:
            return
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)

    def measure_startup(self):
        """Exec (of setpriv, then kelvorad) to the listener accepting, several times."""
        times = []
        for _ in range(self.args.startup_runs):
            started = time.perf_counter()
            process = self.launch_service()
            port, _ = wait_for_listener(CANDIDATE_PORTS, process, timeout=10)
            elapsed = time.perf_counter() - started
            self.stop_process(process)
            if port is None:
                raise RuntimeError("the service did not start listening; see "
                                   + os.path.join(self.tmp, "service.stderr"))
            times.append(elapsed * 1000)
        self.results["startup_ms"] = times

    def start_service(self):
        self.service = self.launch_service()
        port, _ = wait_for_listener(CANDIDATE_PORTS, self.service, timeout=10)
        if port is None:
            raise RuntimeError("the service did not start listening")
        self.port = port
        time.sleep(1.0)  # let start-up finish its last log write and settle
        self.results["service_port"] = port
        self.results["idle_rss_kib"] = rss_kib(self.service.pid)
        self.results["idle_threads"] = thread_count(self.service.pid)

    def fetch_body(self):
        status, headers, body = http_get(self.port, LOGIN_TARGET)
        if not status.endswith("200 OK") or len(body) != EXPECTED_BODY_LENGTH:
            raise RuntimeError(f"unexpected answer: {status!r}, {len(body)} body bytes")
        if headers.get("content-type") != "application/x-javascript":
            raise RuntimeError(f"unexpected Content-Type {headers.get('content-type')!r}")
        with open(os.path.join(self.www, "login.js"), "wb") as file:
            file.write(body)
        os.chmod(os.path.join(self.www, "login.js"), 0o644)
        self.body = body
        time.sleep(0.2)
        self.results["rss_after_first_request_kib"] = rss_kib(self.service.pid)

    # -- nginx --

    def start_nginx(self):
        conf = os.path.join(self.nginx_prefix, "nginx.conf")
        with open(conf, "w") as file:
            file.write(NGINX_CONF.format(
                workers=self.args.nginx_workers, prefix=self.nginx_prefix, www=self.www,
                port=NGINX_PORT, user_line="user nobody nogroup;" if self.root else ""))
        command = [self.args.nginx, "-p", self.nginx_prefix, "-e",
                   os.path.join(self.nginx_prefix, "error.log"), "-c", conf]
        checked = subprocess.run(command + ["-t"], capture_output=True, text=True)
        if checked.returncode != 0:
            raise RuntimeError("nginx -t failed:\n" + checked.stderr)
        self.nginx = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(self.nginx_prefix, "stderr"), "ab"))
        port, _ = wait_for_listener((NGINX_PORT,), self.nginx, timeout=10)
        if port is None:
            raise RuntimeError("nginx did not start listening")
        status, headers, body = http_get(NGINX_PORT, LOGIN_TARGET)
        if (not status.endswith("200 OK") or body != self.body
                or headers.get("content-type") != "application/x-javascript"):
            raise RuntimeError(f"nginx answers differently: {status!r} {headers!r}")
        time.sleep(0.5)

    def nginx_pids(self):
        return [self.nginx.pid] + child_pids(self.nginx.pid)

    # -- footprint --

    def measure_idle_wakeups(self):
        seconds = self.args.idle_seconds
        service_before = context_switches(self.service.pid)
        nginx_before = {pid: context_switches(pid) for pid in self.nginx_pids()}
        time.sleep(seconds)
        service_after = context_switches(self.service.pid)
        nginx_voluntary = sum(context_switches(pid)[0] - before[0]
                              for pid, before in nginx_before.items())
        self.results["idle_wakeups_per_s"] = (service_after[0] - service_before[0]) / seconds
        self.results["idle_involuntary_per_s"] = (service_after[1] - service_before[1]) / seconds
        self.results["nginx_idle_wakeups_per_s"] = nginx_voluntary / seconds
        self.results["nginx_idle_rss_kib"] = tree_rss_kib(self.nginx_pids())

    def hold_connections(self, port, pids, threads_of=None):
        """Opens IDLE_CONNECTIONS connections, each sending an unfinished request head, and
        samples the RSS of `pids` (and the threads of `threads_of`) while all are held.
        Returns the readings and the open sockets (the caller closes them).

        The connections are opened a few at a time (for the service: never more than four
        it has not yet taken): it listens with a backlog of 5, and a burst of 1,000 SYNs
        would mostly be dropped and come back only with the retransmissions after 1, 3, 7
        and 15 s."""
        selector = selectors.DefaultSelector()
        sockets = []
        started = time.monotonic()
        for index in range(IDLE_CONNECTIONS):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            connection.setblocking(False)
            if threads_of:
                # Never more than four connections that the service has not taken yet.
                while (index - (thread_count(threads_of) - 1) >= 4
                       and time.monotonic() < started + self.args.hold_open_timeout):
                    time.sleep(0.0002)
            elif index % 4 == 3:
                time.sleep(0.0005)
            connection.connect_ex(("127.0.0.1", port))
            sockets.append(connection)
            selector.register(connection, selectors.EVENT_WRITE)
        pending = len(sockets)
        failed = 0
        peak_rss = peak_threads = 0

        def sample():
            nonlocal peak_rss, peak_threads
            peak_rss = max(peak_rss, tree_rss_kib(pids()))
            if threads_of:
                peak_threads = max(peak_threads, thread_count(threads_of))

        deadline = started + self.args.hold_open_timeout
        while pending and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.05):
                connection = key.fileobj
                selector.unregister(connection)
                pending -= 1
                try:
                    if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        raise OSError("connect failed")
                    connection.send(HELD_PARTIAL_HEAD)
                except OSError:
                    failed += 1
            sample()
        selector.close()
        # Wait until the service has a thread for every connection (the last ones may still
        # sit in its accept queue), then sample a moment longer.
        while threads_of and time.monotonic() < deadline:
            sample()
            if thread_count(threads_of) >= IDLE_CONNECTIONS + 1:
                break
            time.sleep(0.05)
        all_held = time.monotonic() - started
        settle_until = time.monotonic() + self.args.hold_settle
        while time.monotonic() < settle_until:
            sample()
            time.sleep(0.05)
        return {"all_held_s": all_held, "unconnected": pending, "failed": failed,
                "peak_rss_kib": peak_rss, "peak_threads": peak_threads}, sockets

    def measure_held_connections(self):
        pid = self.service.pid
        self.results["idle_rss_by_kind_kib"] = rss_by_mapping_kind(pid)
        readings, sockets = self.hold_connections(self.port, lambda: [pid], threads_of=pid)
        readings["held_rss_by_kind_kib"] = rss_by_mapping_kind(pid)
        readings["vm_hwm_kib"] = hwm_kib(pid)
        for connection in sockets:
            connection.close()
        closed_at = time.monotonic()
        time.sleep(2.0)
        status, _, body = http_get(self.port, LOGIN_TARGET)
        readings["fresh_request_after_close"] = f"{status} ({len(body)} body bytes)"
        time.sleep(max(0.0, closed_at + self.args.after_close_seconds - time.monotonic()))
        readings["rss_after_close_kib"] = rss_kib(pid)
        readings["rss_after_close_by_kind_kib"] = rss_by_mapping_kind(pid)
        readings["threads_after_close"] = thread_count(pid)
        self.results["held"] = readings

        nginx_readings, sockets = self.hold_connections(NGINX_PORT, self.nginx_pids)
        for connection in sockets:
            connection.close()
        self.results["nginx_held"] = nginx_readings

    # -- load --

    def wrk(self, port, connections, duration):
        threads = min(2, connections)
        command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s",
                   f"--timeout={self.args.wrk_timeout}s", "--latency", "-s", WRK_SCRIPT,
                   "-H", "Connection: close", f"http://127.0.0.1:{port}{LOGIN_TARGET}"]
        before = tcp_counters()
        finished = subprocess.run(command, capture_output=True, text=True,
                                  timeout=duration + 30)
        after = tcp_counters()
        if finished.returncode != 0:
            raise RuntimeError("wrk failed: " + finished.stderr)
        result = parse_wrk(finished.stdout)
        result["tcp"] = {name: after[name] - before[name] for name in TCP_COUNTERS}
        return result

    def measure_load(self):
        rounds = []
        duration = self.args.duration
        # A short warm-up of both, not counted in the table.
        self.warmup_requests = self.wrk(self.port, 8, 2)["requests"]
        self.wrk(NGINX_PORT, 8, 2)
        for connections in self.args.connections:
            for round_number in range(1, self.args.rounds + 1):
                for name, port in (("kelvorad", self.port), ("nginx", NGINX_PORT)):
                    result = self.wrk(port, connections, duration)
                    result.update(server=name, connections=connections, round=round_number)
                    rounds.append(result)
                    log(f"  {name:8} c={connections:<3} round {round_number}: "
                        f"{result['rps']:9.0f} req/s  p50 {fmt_us(result['p50_us'])}  "
                        f"p99 {fmt_us(result['p99_us'])}  errors {result['errors']}  "
                        f"listen overflows {result['tcp']['ListenOverflows']}")
                    time.sleep(1.0)
        self.results["wrk"] = rounds
        self.results["rss_after_load_kib"] = rss_kib(self.service.pid)
        self.results["threads_after_load"] = thread_count(self.service.pid)
        self.results["logged_access_lines"] = count_access_lines(
            os.path.join(self.home, "Library", "Logs", "Kelvora"))
        self.results["wrk_requests_to_service"] = sum(
            r["requests"] for r in rounds if r["server"] == "kelvorad") + self.warmup_requests

    def close(self):
        self.stop_process(self.service)
        self.stop_process(self.nginx, signal.SIGQUIT)
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


def count_access_lines(directory):
    count = 0
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as file:
            while chunk := file.read(1 << 24):
                count += chunk.count(b'\r\n[http] "GET /login/?callback=cb HTTP/1.1" 200 -\r\n')
    return count


# ---------------------------------------------------------------------------------------
# wrk output.

UNIT_US = {"us": 1.0, "ms": 1000.0, "s": 1e6, "m": 60e6}


def to_us(text):
    match = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(match.group(1)) * UNIT_US[match.group(2)]


def parse_wrk(output):
    result = {"requests": 0, "rps": 0.0, "p50_us": None, "p99_us": None, "non_2xx": 0,
              "socket_errors": {"connect": 0, "read": 0, "write": 0, "timeout": 0}}
    for line in output.splitlines():
        line = line.strip()
        if match := re.match(r"(50|99)%\s+(\S+)", line):
            result[f"p{match.group(1)}_us"] = to_us(match.group(2))
        elif match := re.match(r"percentile (\S+) (\d+)", line):
            result.setdefault("percentiles_us", {})[match.group(1)] = int(match.group(2))
        elif match := re.match(r"(\d+) requests in", line):
            result["requests"] = int(match.group(1))
        elif match := re.match(r"Requests/sec:\s+([\d.]+)", line):
            result["rps"] = float(match.group(1))
        elif line.startswith("Socket errors:"):
            for kind, count in re.findall(r"(\w+) (\d+)", line):
                result["socket_errors"][kind] = int(count)
        elif match := re.match(r"Non-2xx or 3xx responses:\s+(\d+)", line):
            result["non_2xx"] = int(match.group(1))
    result["errors"] = sum(result["socket_errors"].values()) + result["non_2xx"]
    return result


# ---------------------------------------------------------------------------------------
# Report.


def fmt_us(value):
    if value is None:
        return "-"
    if value >= 1e6:
        return f"{value / 1e6:.2f}s"
    if value >= 1000:
        return f"{value / 1000:.2f}ms"
    return f"{value:.0f}us"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def summarize(rounds, server, connections):
    mine = [r for r in rounds if r["server"] == server and r["connections"] == connections]
    rps = [r["rps"] for r in mine]
    errors = {kind: sum(r["socket_errors"][kind] for r in mine)
              for kind in ("connect", "read", "write", "timeout")}
    return {
        "rps_median": statistics.median(rps), "rps_min": min(rps), "rps_max": max(rps),
        "p50_us": statistics.median(r["p50_us"] for r in mine),
        "p99_us": statistics.median(r["p99_us"] for r in mine),
        "p99_max_us": max(r["p99_us"] for r in mine),
        "p999_us": statistics.median(r["percentiles_us"]["99.9"] for r in mine),
        "max_us": max(r["percentiles_us"]["max"] for r in mine),
        "errors": errors, "non_2xx": sum(r["non_2xx"] for r in mine),
        "tcp": {name: sum(r["tcp"][name] for r in mine) for name in TCP_COUNTERS},
        "requests": sum(r["requests"] for r in mine),
    }


def verdict(ok):
    return "ok" if ok else "MISSED"


def report(results, args):
    out = []
    add = out.append
    add(f"kelvorad vs nginx, {results['date']}, {results['machine']}, "
        f"revision {results['revision'] or 'unknown'}")
    add(f"load average before {results['load_average_before']}, after "
        f"{results['load_average_after']} (other work on the machine skews the figures)")
    add(f"wrk -t min(2,c) -c c, {args.rounds} interleaved rounds x {args.duration} s, "
        f"'Connection: close', GET {LOGIN_TARGET} ({EXPECTED_BODY_LENGTH}-byte body); "
        f"nginx {results['nginx_version']}, worker_processes {args.nginx_workers}")
    add("")
    header = (f"{'conns':>5}  {'server':8}  {'req/s median':>12}  {'spread (min-max)':>17}  "
              f"{'p50':>8}  {'p99':>8}  {'p99.9':>8}  {'max':>8}  {'socket errors c/r/w/t':>21}  {'non-2xx':>7}  "
              f"{'listen overflows':>16}  {'SYN retrans':>11}  {'RTO':>6}")
    add(header)
    add("-" * len(header))
    ratios = {}
    for connections in args.connections:
        rows = {server: summarize(results["wrk"], server, connections)
                for server in ("kelvorad", "nginx")}
        for server, row in rows.items():
            errors = "/".join(str(row["errors"][k])
                              for k in ("connect", "read", "write", "timeout"))
            add(f"{connections:>5}  {server:8}  {row['rps_median']:>12.0f}  "
                f"{row['rps_min']:>8.0f}-{row['rps_max']:<8.0f}  {fmt_us(row['p50_us']):>8}  "
                f"{fmt_us(row['p99_us']):>8}  {fmt_us(row['p999_us']):>8}  "
                f"{fmt_us(row['max_us']):>8}  {errors:>21}  {row['non_2xx']:>7}  "
                f"{row['tcp']['ListenOverflows']:>16}  {row['tcp']['TCPSynRetrans']:>11}  "
                f"{row['tcp']['TCPTimeouts']:>6}")
        ratio = {
            "rps": rows["kelvorad"]["rps_median"] / rows["nginx"]["rps_median"],
            "p50": rows["kelvorad"]["p50_us"] / rows["nginx"]["p50_us"],
            "p99": rows["kelvorad"]["p99_us"] / rows["nginx"]["p99_us"],
        }
        ratios[connections] = ratio
        add(f"{connections:>5}  {'ratio':8}  {ratio['rps']:>12.2f}  {'':17}  "
            f"{ratio['p50']:>7.2f}x  {ratio['p99']:>7.2f}x")
        add("")
    results["ratios"] = ratios
    add("(listen overflows, SYN retransmissions and retransmission time-outs (RTO): TcpExt")
    add(" counters of the bench's network namespace, summed over the rounds of each row)")
    add("")

    startup = results["startup_ms"]
    held = results["held"]
    nginx_held = results["nginx_held"]
    idle = results["idle_rss_kib"]
    add("Footprint (kelvorad; nginx for comparison)")
    add(f"  start-up, exec to accepting:  median {statistics.median(startup):.1f} ms "
        f"(runs: {', '.join(f'{t:.1f}' for t in startup)} ms; first run creates the code file)")
    add(f"  idle RSS after start-up:      {mib(idle)} ({results['idle_threads']} thread); "
        f"after the first request {mib(results['rss_after_first_request_kib'])}; "
        f"nginx master+worker {mib(results['nginx_idle_rss_kib'])}")
    add(f"  idle wake-ups:                {results['idle_wakeups_per_s']:.1f}/s voluntary "
        f"(+{results['idle_involuntary_per_s']:.1f}/s involuntary) over {args.idle_seconds} s; "
        f"nginx {results['nginx_idle_wakeups_per_s']:.1f}/s")
    add(f"  {IDLE_CONNECTIONS} unfinished connections:   peak RSS {mib(held['peak_rss_kib'])}, "
        f"{held['peak_threads']} threads (all held after {held['all_held_s']:.1f} s, "
        f"{held['unconnected']} unconnected, {held['failed']} failed); "
        f"nginx {mib(nginx_held['peak_rss_kib'])}")
    add(f"  {args.after_close_seconds:.0f} s after they closed:       "
        f"RSS {mib(held['rss_after_close_kib'])} ({(held['rss_after_close_kib'] - idle) / 1024:+.2f}"
        f" MiB vs idle), {held['threads_after_close']} thread(s); fresh request meanwhile: "
        f"{held['fresh_request_after_close']}")
    add(f"  after the load:               RSS {mib(results['rss_after_load_kib'])}, "
        f"{results['threads_after_load']} thread(s); access lines logged "
        f"{results['logged_access_lines']} for {results['wrk_requests_to_service']} requests "
        f"wrk counted (wrk leaves requests in flight uncounted)")
    add("")
    add("Targets")
    checks = [
        ("throughput at 8 >= 0.60 x nginx", ratios.get(8, {}).get("rps", 0) >= 0.60,
         f"{ratios.get(8, {}).get('rps', 0):.2f}"),
        ("throughput at 32 >= 0.55 x nginx", ratios.get(32, {}).get("rps", 0) >= 0.55,
         f"{ratios.get(32, {}).get('rps', 0):.2f}"),
        ("p99 at 8 <= 4 x nginx", ratios.get(8, {}).get("p99", 99) <= 4.0,
         f"{ratios.get(8, {}).get('p99', 0):.2f}"),
        ("idle RSS <= 4 MiB", idle <= 4096, mib(idle)),
        ("idle wake-ups <= 2.5/s", results["idle_wakeups_per_s"] <= 2.5,
         f"{results['idle_wakeups_per_s']:.1f}/s"),
        (f"{IDLE_CONNECTIONS} connections <= 24 MiB", held["peak_rss_kib"] <= 24 * 1024,
         mib(held["peak_rss_kib"])),
        ("20 s after close within 1 MiB of idle",
         held["rss_after_close_kib"] - idle <= 1024,
         f"{(held['rss_after_close_kib'] - idle) / 1024:+.2f} MiB"),
        ("start-up <= 20 ms", statistics.median(startup) <= 20,
         f"{statistics.median(startup):.1f} ms"),
    ]
    for name, ok, value in checks:
        add(f"  {verdict(ok):6} {name}: {value}")
    results["targets"] = {name: {"ok": ok, "value": value} for name, ok, value in checks}
    return "\n".join(out)


def readme_table(results, args):
    lines = [f"Measured {results['date']} on {results['machine']} with `make bench` "
             f"(nginx {results['nginx_version']}, worker_processes {args.nginx_workers}; "
             f"wrk, {args.rounds} interleaved rounds x {args.duration} s, Connection: close).",
             "",
             "| connections | kelvorad req/s | nginx req/s | ratio | kelvorad p50 / p99 | "
             "nginx p50 / p99 | socket errors kelvorad / nginx | listen overflows kelvorad / nginx |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for connections in args.connections:
        mine = summarize(results["wrk"], "kelvorad", connections)
        theirs = summarize(results["wrk"], "nginx", connections)
        lines.append(
            f"| {connections} | {mine['rps_median']:.0f} | {theirs['rps_median']:.0f} | "
            f"{mine['rps_median'] / theirs['rps_median']:.2f} | {fmt_us(mine['p50_us'])} / "
            f"{fmt_us(mine['p99_us'])} | {fmt_us(theirs['p50_us'])} / {fmt_us(theirs['p99_us'])}"
            f" | {sum(mine['errors'].values())} / {sum(theirs['errors'].values())} | "
            f"{mine['tcp']['ListenOverflows']} / {theirs['tcp']['ListenOverflows']} |")
    held = results["held"]
    idle = results["idle_rss_kib"]
    lines += [
        "",
        "| footprint | kelvorad | nginx |",
        "|---|---:|---:|",
        f"| idle RSS | {mib(idle)} | {mib(results['nginx_idle_rss_kib'])} |",
        f"| idle wake-ups | {results['idle_wakeups_per_s']:.1f}/s | "
        f"{results['nginx_idle_wakeups_per_s']:.1f}/s |",
        f"| RSS with {IDLE_CONNECTIONS} unfinished connections | {mib(held['peak_rss_kib'])} "
        f"({held['peak_threads']} threads) | {mib(results['nginx_held']['peak_rss_kib'])} |",
        f"| RSS {args.after_close_seconds:.0f} s after they closed | "
        f"{mib(held['rss_after_close_kib'])} | |",
        f"| start-up to listening | {statistics.median(results['startup_ms']):.1f} ms | |",
    ]
    return "\n".join(lines)


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def machine_text():
    model = ""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.partition(":")[2].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model or platform.machine()}, Linux {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelvorad", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    parser.add_argument("--nginx-workers", default="1")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", default="1,8,32,128")
    parser.add_argument("--wrk-timeout", type=int, default=5)
    parser.add_argument("--startup-runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=int, default=10)
    parser.add_argument("--hold-open-timeout", type=float, default=10.0)
    parser.add_argument("--hold-settle", type=float, default=1.0)
    parser.add_argument("--after-close-seconds", type=float, default=20.0)
    parser.add_argument("--revision", default="", help="the source revision, for the report")
    parser.add_argument("--keep", action="store_true", help="keep the temporary tree")
    parser.add_argument("--footprint-only", action="store_true",
                        help="start-up and footprint only, no load (for quick iterations)")
    args = parser.parse_args()
    args.connections = [int(c) for c in args.connections.split(",")]
    args.rounds = max(1, min(args.rounds, 10))
    args.duration = max(1, min(args.duration, 60))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    os.makedirs(args.out, exist_ok=True)
    bench = Bench(args)
    results = bench.results
    results["date"] = datetime.date.today().isoformat()
    results["machine"] = machine_text()
    results["revision"] = args.revision
    results["load_average_before"] = load_average()
    results["nginx_version"] = subprocess.run(
        [args.nginx, "-v"], capture_output=True, text=True).stderr.strip().rpartition("/")[2]
    try:
        log(f"[bench] start-up, {args.startup_runs} runs")
        bench.measure_startup()
        log("[bench] service idle footprint")
        bench.start_service()
        bench.fetch_body()
        bench.start_nginx()
        bench.measure_idle_wakeups()
        log(f"[bench] {IDLE_CONNECTIONS} unfinished connections, then "
            f"{args.after_close_seconds:.0f} s after closing them")
        bench.measure_held_connections()
        if args.footprint_only:
            log(json.dumps(results, indent=1, default=str))
            return 0
        log(f"[bench] load: {args.connections} connections, {args.rounds} rounds x "
            f"{args.duration} s each, kelvorad and nginx interleaved")
        before = count_access_lines(os.path.join(bench.home, "Library", "Logs", "Kelvora"))
        bench.measure_load()
        results["logged_access_lines"] -= before
    finally:
        bench.close()

    results["load_average_after"] = load_average()
    text = report(results, args)
    table = readme_table(results, args)
    log("")
    log(text)
    log("")
    log("README table:")
    log(table)
    with open(os.path.join(args.out, f"results-{stamp}.txt"), "w") as file:
        file.write(text + "\n\nREADME table:\n" + table + "\n")
    with open(os.path.join(args.out, f"results-{stamp}.json"), "w") as file:
        json.dump({"args": vars(args), **results}, file, indent=1, default=str)
    with open(os.path.join(args.out, "readme-table.md"), "w") as file:
        file.write(table + "\n")
    log(f"\n[bench] raw numbers: {os.path.join(args.out, f'results-{stamp}.json')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
