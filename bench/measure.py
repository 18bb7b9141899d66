"""Measuring for make bench: readings of /proc, the servers under test as child processes,
and the measurements themselves (wrk rounds, bursts, system calls, held connections).

Every function here returns plain numbers in dicts and lists; none formats or judges them
(that is report.py). Linux only: the bench is a Linux tool, the service is not. All traffic
goes to 127.0.0.1 and every loop is bounded in count and time.
"""

import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import time

LOGIN_TARGET = "/login/?callback=cb"
REQUEST = f"GET {LOGIN_TARGET} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode()
HELD_PARTIAL_HEAD = b"GET /login/?callback=cb HTTP/1.0\r\nHost: 127.0.0.1\r\n"
WRK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "percentiles.lua")
TCP_COUNTERS = ("ListenOverflows", "ListenDrops", "TCPSynRetrans", "TCPTimeouts")

# kelvorad's connection threads run on stacks of this size (CONNECTION_STACK_SIZE in
# src/http_wire.h); glibc maps the guard page as a mapping of its own beside it.
CONNECTION_STACK_KIB = 1024
# glibc reserves each malloc arena of a thread (64-bit) at an address aligned to this size.
ARENA_ALIGNMENT = 64 * 1024 * 1024

# ---------------------------------------------------------------------------------------
# /proc readings.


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


def task_ids(pid):
    try:
        return [int(task) for task in os.listdir(f"/proc/{pid}/task")]
    except FileNotFoundError:
        return []


def context_switches(pid):
    """Voluntary and involuntary context switches summed over every thread of `pid`."""
    voluntary = involuntary = 0
    for task in task_ids(pid):
        try:
            fields = proc_status(f"{pid}/task/{task}")
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        voluntary += int(fields["voluntary_ctxt_switches"])
        involuntary += int(fields["nonvoluntary_ctxt_switches"])
    return voluntary, involuntary


def rss_by_mapping_kind(pid):
    """RSS of `pid` split by kind of mapping (KiB): the main heap, thread stacks (writable
    anonymous mappings of CONNECTION_STACK_KIB), malloc arenas of other threads (writable
    anonymous mappings starting on an ARENA_ALIGNMENT boundary), other anonymous memory and
    file mappings. Told apart by size and address; for diagnosis only."""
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
                elif start % ARENA_ALIGNMENT == 0:
                    kind = "arenas"
                elif size_kib == CONNECTION_STACK_KIB:
                    kind = "thread stacks"
                else:
                    kind = "other anonymous"
            elif fields[0] == "Rss:" and kind is not None:
                kinds[kind] = kinds.get(kind, 0) + int(fields[1])
    return kinds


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
    for task in task_ids(pid):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                children += [int(child) for child in listing.read().split()]
        except FileNotFoundError:
            pass
    return children


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def pin(pids, cpus):
    """Sets the CPU affinity of every thread of `pids`; threads they start later inherit it."""
    for pid in pids:
        for task in task_ids(pid):
            try:
                os.sched_setaffinity(task, cpus)
            except (ProcessLookupError, OSError):
                pass  # the thread ended meanwhile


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


def http_get(port, timeout=5.0):
    """One HTTP/1.0 GET of the login target; returns (status line, header dict, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(REQUEST)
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
# Servers under test.


def stop_process(process, sig=signal.SIGTERM, timeout=5.0):
    if process is None or process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


class Server:
    """One server under test: its name, port and process; `pids` are the processes that do
    its work (nginx: master and workers)."""

    def __init__(self, name, port, process):
        self.name = name
        self.port = port
        self.process = process

    def pids(self):
        return [self.process.pid] + child_pids(self.process.pid)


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


class Sandbox:
    """A temporary tree for one bench run: the service's HOME, the fake commands, copies of
    the binaries, nginx's prefix and the floor's log directory. As root, everything the
    servers run as nobody, and the tree is theirs to read."""

    def __init__(self, kelvorad, floor, fakes):
        self.root = os.geteuid() == 0
        self.tmp = tempfile.mkdtemp(prefix="kelvora-bench-")
        os.chmod(self.tmp, 0o755)
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        self.www = os.path.join(self.tmp, "www")
        self.nginx_prefix = os.path.join(self.tmp, "nginx")
        # The floor logs at the same depth as the service (HOME/Library/Logs/Kelvora): every
        # entry walks that path three times, and a shorter one would flatter the floor.
        self.floor_logs = os.path.join(self.tmp, "floor-home", "Library", "Logs", "Kelvora")
        for directory in (self.home, self.bin, self.www, self.nginx_prefix):
            os.mkdir(directory)
            os.chmod(directory, 0o755)
        os.makedirs(self.floor_logs, mode=0o755)
        self.kelvorad = self._copy(kelvorad, os.path.join(self.tmp, "kelvorad"))
        self.floor = self._copy(floor, os.path.join(self.tmp, "floor_server"))
        for name in os.listdir(fakes):
            if not name.endswith(".out"):
                self._install_fake(fakes, name)
        if self.root:
            import pwd

            nobody = pwd.getpwnam("nobody")
            for directory in (self.home, self.floor_logs):
                os.chown(directory, nobody.pw_uid, nobody.pw_gid)
        self.body_file = os.path.join(self.www, "login.js")
        self.service_log_dir = os.path.join(self.home, "Library", "Logs", "Kelvora")

    def _install_fake(self, fakes, name):
        """A fake command whose output lies beside it (NAME.out) becomes one that prints it
        with a shell builtin, so that start-up measures the service rather than the fakes'
        own sh, dirname and cat; any other is copied as it is."""
        target = os.path.join(self.bin, name)
        output = os.path.join(fakes, name + ".out")
        if not os.path.exists(output):
            self._copy(os.path.join(fakes, name), target)
            return
        with open(output, encoding="latin-1") as file:
            quoted = file.read().replace("'", "'\\''")
        with open(target, "w", encoding="latin-1") as file:
            file.write(f"#!/bin/sh\n# {name} for the bench: prints {name}.out at once.\n"
                       f"printf '%s' '{quoted}'\n")
        os.chmod(target, 0o755)

    @staticmethod
    def _copy(source, target):
        shutil.copy2(source, target)
        os.chmod(target, 0o755)
        return target

    def as_nobody(self, command):
        if self.root:
            return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    "--"] + command
        return command

    def launch_kelvorad(self):
        return subprocess.Popen(
            self.as_nobody([self.kelvorad]),
            env={"HOME": self.home, "PATH": f"{self.bin}:/usr/bin:/bin", "LANG": "C.UTF-8"},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.tmp, "service.stderr"), "ab"))

    def service_stderr_tail(self, lines=5):
        with open(os.path.join(self.tmp, "service.stderr"), errors="replace") as file:
            return " | ".join(file.read().splitlines()[-lines:]) or "(nothing on its stderr)"

    def launch_floor(self, port):
        return subprocess.Popen(
            self.as_nobody([self.floor, str(port), self.floor_logs, self.body_file]),
            env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "floor.stderr"), "ab"))

    def write_body(self, body):
        with open(self.body_file, "wb") as file:
            file.write(body)
        os.chmod(self.body_file, 0o644)

    def launch_nginx(self, nginx, workers, port):
        conf = os.path.join(self.nginx_prefix, "nginx.conf")
        with open(conf, "w") as file:
            file.write(NGINX_CONF.format(
                workers=workers, prefix=self.nginx_prefix, www=self.www, port=port,
                user_line="user nobody nogroup;" if self.root else ""))
        command = [nginx, "-p", self.nginx_prefix, "-e",
                   os.path.join(self.nginx_prefix, "error.log"), "-c", conf]
        checked = subprocess.run(command + ["-t"], capture_output=True, text=True)
        if checked.returncode != 0:
            raise RuntimeError("nginx -t failed:\n" + checked.stderr)
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.nginx_prefix, "stderr"), "ab"))

    def remove(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def count_access_lines(directory, request_line="GET /login/?callback=cb HTTP/1.1"):
    """Access lines for `request_line` (wrk's) in every file of `directory`."""
    needle = f'\r\n[http] "{request_line}" 200 -\r\n'.encode()
    count = 0
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as file:
            while chunk := file.read(1 << 24):
                count += chunk.count(needle)
    return count


# ---------------------------------------------------------------------------------------
# Start-up and footprint.


def schedstat_ms(pid):
    """Time the main thread of `pid` has run on a CPU and waited for one (ms)."""
    with open(f"/proc/{pid}/schedstat") as schedstat:
        on_cpu, waiting = (int(field) for field in schedstat.read().split()[:2])
    return on_cpu / 1e6, waiting / 1e6


def startup(launch, ports, runs):
    """From exec to the listener accepting, `runs` times: the wall time, and how long the
    main thread ran and waited for a CPU meanwhile (ms). On a loaded machine the waiting
    is most of the wall time."""
    readings = []
    for _ in range(runs):
        started = time.perf_counter()
        process = launch()
        port, _ = wait_for_listener(ports, process, timeout=10)
        elapsed = time.perf_counter() - started
        try:
            on_cpu, waiting = schedstat_ms(process.pid)
        except OSError:
            on_cpu = waiting = None
        stop_process(process)
        if port is None:
            raise RuntimeError("the service did not start listening")
        readings.append({"wall_ms": elapsed * 1000, "on_cpu_ms": on_cpu,
                         "runqueue_ms": waiting})
    return readings


def idle_wakeups(pids, seconds):
    """Voluntary and involuntary context switches per second of `pids` while idle."""
    before = {pid: context_switches(pid) for pid in pids}
    time.sleep(seconds)
    voluntary = involuntary = 0
    for pid, (was_voluntary, was_involuntary) in before.items():
        now_voluntary, now_involuntary = context_switches(pid)
        voluntary += now_voluntary - was_voluntary
        involuntary += now_involuntary - was_involuntary
    return voluntary / seconds, involuntary / seconds


def hold_connections(port, pids, count, open_timeout, settle, threads_of=None):
    """Opens `count` connections, each sending an unfinished request head, and samples the
    RSS of `pids()` (and the threads of `threads_of`) while all are held. Returns the
    readings and the open sockets (the caller closes them).

    The connections are opened a few at a time (for the service: never more than four it has
    not yet taken): it listens with a backlog of 5, and a burst of 1,000 SYNs would mostly
    be dropped and come back only with the retransmissions after 1, 3, 7 and 15 s."""
    selector = selectors.DefaultSelector()
    sockets = []
    started = time.monotonic()
    deadline = started + open_timeout
    for index in range(count):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        if threads_of:
            while index - (thread_count(threads_of) - 1) >= 4 and time.monotonic() < deadline:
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
    # Wait until the service has a thread for every connection (the last ones may still sit
    # in its accept queue), then sample a moment longer.
    while threads_of and time.monotonic() < deadline:
        sample()
        if thread_count(threads_of) >= count + 1:
            break
        time.sleep(0.05)
    all_held = time.monotonic() - started
    settle_until = time.monotonic() + settle
    while time.monotonic() < settle_until:
        sample()
        time.sleep(0.05)
    return {"all_held_s": all_held, "unconnected": pending, "failed": failed,
            "peak_rss_kib": peak_rss, "peak_threads": peak_threads}, sockets


# ---------------------------------------------------------------------------------------
# Load: wrk rounds.

UNIT_US = {"us": 1.0, "ms": 1000.0, "s": 1e6, "m": 60e6}


def to_us(text):
    match = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(match.group(1)) * UNIT_US[match.group(2)]


def parse_wrk(output):
    result = {"requests": 0, "rps": 0.0, "p50_us": None, "p99_us": None, "non_2xx": 0,
              "percentiles_us": {},
              "socket_errors": {"connect": 0, "read": 0, "write": 0, "timeout": 0}}
    for line in output.splitlines():
        line = line.strip()
        if match := re.match(r"(50|99)%\s+(\S+)", line):
            result[f"p{match.group(1)}_us"] = to_us(match.group(2))
        elif match := re.match(r"percentile (\S+) (\d+)", line):
            result["percentiles_us"][match.group(1)] = int(match.group(2))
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


def wrk(port, connections, duration, timeout, cpu=None):
    """One wrk run with `Connection: close` against the login target; on `cpu` when given.
    Returns wrk's figures and the namespace's TCP counters over the run."""
    command = ["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{duration}s",
               f"--timeout={timeout}s", "--latency", "-s", WRK_SCRIPT,
               "-H", "Connection: close", f"http://127.0.0.1:{port}{LOGIN_TARGET}"]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    before = tcp_counters()
    finished = subprocess.run(command, capture_output=True, text=True, timeout=duration + 30)
    after = tcp_counters()
    if finished.returncode != 0:
        raise RuntimeError("wrk failed: " + finished.stderr)
    result = parse_wrk(finished.stdout)
    result["tcp"] = {name: after[name] - before[name] for name in TCP_COUNTERS}
    return result


# ---------------------------------------------------------------------------------------
# System calls per request.


def sequential_requests(port, count, time_limit):
    """`count` requests one after the other, each on a new connection; returns how many
    were answered in full before `time_limit` seconds ran out."""
    answered = 0
    deadline = time.monotonic() + time_limit
    for _ in range(count):
        if time.monotonic() >= deadline:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
                connection.sendall(REQUEST)
                received = b""
                while chunk := connection.recv(4096):
                    received += chunk
            answered += received.startswith(b"HTTP/1.") and received.endswith(b");")
        except OSError:
            pass
    return answered


def parse_strace_summary(text):
    """Calls by system call name from the output of `strace -c -U name,calls`."""
    calls = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1].isdigit() and fields[0] != "total":
            calls[fields[0]] = calls.get(fields[0], 0) + int(fields[1])
    return calls


def count_syscalls(port, pids, requests, time_limit, work_dir):
    """Counts the system calls that `pids` (every thread, and threads started meanwhile)
    make while they answer `requests` sequential requests, with strace attached. Returns
    the requests answered and the calls by name."""
    output = os.path.join(work_dir, f"strace-{port}.txt")
    command = ["strace", "-f", "-c", "-U", "name,calls", "-o", output]
    for pid in pids:
        command += ["-p", str(pid)]
    tracer = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    # strace reports on standard error once it has attached to every thread.
    time.sleep(1.0)
    answered = sequential_requests(port, requests, time_limit)
    time.sleep(0.2)  # the last thread's shutdown and close
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(10)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait(5)
    with open(output) as file:
        calls = parse_strace_summary(file.read())
    return {"requests": answered, "calls": calls}


# ---------------------------------------------------------------------------------------
# Bursts.


def burst(port, size, time_limit):
    """Opens `size` connections at once (the sockets made first, then non-blocking connects
    in one tight loop), sends the request on each as soon as it is connected and reads the
    answer to its end. Returns the seconds the connects took and, from the burst's start, to
    each full answer (None for those not answered within `time_limit`)."""
    selector = selectors.DefaultSelector()
    finished = [None] * size
    received = [b""] * size
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(size)]
    for connection in sockets:
        connection.setblocking(False)
    address = ("127.0.0.1", port)
    started = time.monotonic()
    for connection in sockets:
        connection.connect_ex(address)
    connects_s = time.monotonic() - started
    for index, connection in enumerate(sockets):
        selector.register(connection, selectors.EVENT_WRITE, index)
    open_count = size
    deadline = started + time_limit
    while open_count and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.05):
            connection, index = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        raise OSError("connect failed")
                    connection.send(REQUEST)
                    selector.modify(connection, selectors.EVENT_READ, index)
                    continue
                chunk = connection.recv(65536)
                if chunk:
                    received[index] += chunk
                    continue
                if received[index].startswith(b"HTTP/1.") and received[index].endswith(b");"):
                    finished[index] = time.monotonic() - started
            except OSError:
                pass
            selector.unregister(connection)
            open_count -= 1
    selector.close()
    for connection in sockets:
        connection.close()
    return connects_s, finished
