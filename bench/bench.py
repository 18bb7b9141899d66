#!/usr/bin/env python3
"""Side-by-side benchmark of kelvorad, the design's floor and nginx.

Started by bench/run.sh, which installs nginx, wrk and strace, builds the release binary and
the floor (bench/floor_server.c) and, when run as root, re-executes everything inside a
network namespace of its own. This script orders the measurements: kelvorad's start-up and
footprint; system calls per request of all three servers; wrk in interleaved rounds, pinned
(servers on one CPU, wrk on the other) and unpinned; bursts of simultaneous connections. The
measuring itself is in measure.py, the summaries, targets and tables in report.py. Results go
to the --out directory: the report, the README tables and every raw number as JSON.

Only the Python standard library is used. All traffic goes to 127.0.0.1; every loop is
bounded in count and time.
"""

import argparse
import datetime
import json
import os
import platform
import resource
import shutil
import signal
import subprocess
import sys
import time

import measure
import report

CANDIDATE_PORTS = (55550, 55580, 55610, 55640)
NGINX_PORT = 18080
FLOOR_PORT = 18081
EXPECTED_BODY_LENGTH = 163
IDLE_CONNECTIONS = 1000


def log(text=""):
    print(text, flush=True)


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


def check_answer(name, port, body=None):
    status, headers, answer = measure.http_get(port)
    if (not status.endswith("200 OK") or len(answer) != EXPECTED_BODY_LENGTH
            or headers.get("content-type") != "application/x-javascript"
            or (body is not None and answer != body)):
        raise RuntimeError(f"{name} answers unexpectedly: {status!r} {headers!r}, "
                           f"{len(answer)} body bytes")
    return answer


class Run:
    """One bench run: the sandbox, the three servers and the raw results."""

    def __init__(self, args):
        self.args = args
        self.sandbox = measure.Sandbox(args.kelvorad, args.floor, args.fakes)
        self.servers = {}
        self.results = {}
        self.body = b""

    # -- phases --

    def startup_and_idle(self):
        log(f"[bench] start-up, {self.args.startup_runs} runs")
        self.results["startup"] = measure.startup(
            self.sandbox.launch_kelvorad, CANDIDATE_PORTS, self.args.startup_runs)
        process = self.sandbox.launch_kelvorad()
        port, _ = measure.wait_for_listener(CANDIDATE_PORTS, process, timeout=10)
        kelvorad = self.servers["kelvorad"] = measure.Server("kelvorad", port, process)
        if port is None:
            raise RuntimeError("the service did not start listening: "
                               + self.sandbox.service_stderr_tail())
        time.sleep(1.0)  # let start-up finish its last log write and settle
        if process.poll() is not None:
            raise RuntimeError(f"the service ended with status {process.returncode} after "
                               f"start-up: {self.sandbox.service_stderr_tail()}")
        pid = process.pid
        idle = {"port": port, "rss_kib": measure.rss_kib(pid),
                "threads": measure.thread_count(pid),
                "rss_by_kind_kib": measure.rss_by_mapping_kind(pid)}
        # The others serve a copy of this answer; kelvorad's own changes every second.
        self.body = check_answer("kelvorad", kelvorad.port)
        self.sandbox.write_body(self.body)
        time.sleep(0.2)
        idle["rss_after_first_request_kib"] = measure.rss_kib(pid)
        self.results["idle"] = idle

    def start_others(self):
        for name, port, process in (
                ("floor", FLOOR_PORT, self.sandbox.launch_floor(FLOOR_PORT)),
                ("nginx", NGINX_PORT,
                 self.sandbox.launch_nginx(self.args.nginx, self.args.nginx_workers, NGINX_PORT))):
            self.servers[name] = measure.Server(name, port, process)
            if measure.wait_for_listener((port,), process, timeout=10)[0] is None:
                raise RuntimeError(f"{name} did not start listening")
            check_answer(name, port, self.body)
        time.sleep(0.5)

    def idle_wakeups(self):
        log(f"[bench] idle wake-ups over {self.args.idle_seconds} s")
        idle = self.results["idle"]
        idle["wakeups_per_s"], idle["involuntary_per_s"] = measure.idle_wakeups(
            [self.servers["kelvorad"].process.pid], self.args.idle_seconds)
        nginx = self.servers["nginx"].pids()
        idle["nginx_wakeups_per_s"], _ = measure.idle_wakeups(nginx, self.args.idle_seconds)
        idle["nginx_rss_kib"] = measure.tree_rss_kib(nginx)

    def held_connections(self):
        log(f"[bench] {IDLE_CONNECTIONS} unfinished connections, then "
            f"{self.args.after_close_seconds:.0f} s after closing them")
        kelvorad = self.servers["kelvorad"]
        pid = kelvorad.process.pid
        readings, sockets = measure.hold_connections(
            kelvorad.port, lambda: [pid], IDLE_CONNECTIONS, self.args.hold_open_timeout,
            self.args.hold_settle, threads_of=pid)
        readings["rss_by_kind_kib"] = measure.rss_by_mapping_kind(pid)
        readings["vm_hwm_kib"] = measure.hwm_kib(pid)
        for connection in sockets:
            connection.close()
        closed_at = time.monotonic()
        time.sleep(2.0)
        status, _, body = measure.http_get(kelvorad.port)
        readings["fresh_request_after_close"] = f"{status} ({len(body)} body bytes)"
        time.sleep(max(0.0, closed_at + self.args.after_close_seconds - time.monotonic()))
        readings.update(count=IDLE_CONNECTIONS, after_close_s=self.args.after_close_seconds,
                        rss_after_close_kib=measure.rss_kib(pid),
                        rss_after_close_by_kind_kib=measure.rss_by_mapping_kind(pid),
                        threads_after_close=measure.thread_count(pid))
        self.results["held"] = readings

        nginx = self.servers["nginx"]
        readings, sockets = measure.hold_connections(
            nginx.port, nginx.pids, IDLE_CONNECTIONS, self.args.hold_open_timeout,
            self.args.hold_settle)
        for connection in sockets:
            connection.close()
        self.results["nginx_held"] = readings

    def syscalls(self):
        if not shutil.which("strace"):
            log("[bench] strace missing: no system call counts")
            return
        log(f"[bench] system calls over {self.args.syscall_requests} sequential requests")
        counted = {}
        for name, server in self.servers.items():
            counted[name] = measure.count_syscalls(
                server.port, server.pids(), self.args.syscall_requests, time_limit=60,
                work_dir=self.sandbox.tmp)
            total = sum(counted[name]["calls"].values())
            log(f"  {name:8} {counted[name]['requests']} requests, "
                f"{total / max(1, counted[name]['requests']):.1f} calls per request")
        self.results["syscalls"] = counted

    def load(self):
        args = self.args
        modes = ["pinned", "unpinned"] if os.cpu_count() >= 2 and not args.unpinned_only \
            else ["unpinned"]
        all_cpus = set(range(os.cpu_count()))
        log(f"[bench] load: {args.connections} connections, {args.rounds} rounds x "
            f"{args.duration} s, {' and '.join(modes)}, {', '.join(self.servers)} interleaved")
        names = list(self.servers)
        warmup = {}
        for name in names:  # a short warm-up of each, not counted
            warmup[name] = measure.wrk(self.servers[name].port, 8, 2, args.wrk_timeout)
        self.results["warmup_requests"] = {name: w["requests"] for name, w in warmup.items()}
        rounds = []
        for connections in args.connections:
            for round_number in range(1, args.rounds + 1):
                # The order turns every round, so no server always follows the same one.
                shift = round_number % len(names)
                order = names[shift:] + names[:shift]
                for mode in modes:
                    for name in order:
                        server = self.servers[name]
                        pinned = mode == "pinned"
                        measure.pin(server.pids(), {args.server_cpu} if pinned else all_cpus)
                        result = measure.wrk(server.port, connections, args.duration,
                                             args.wrk_timeout, args.load_cpu if pinned else None)
                        result.update(server=name, mode=mode, connections=connections,
                                      round=round_number)
                        rounds.append(result)
                        log(f"  {mode:8} c={connections:<3} round {round_number} {name:8}: "
                            f"{result['rps']:8.0f} req/s  p50 "
                            f"{report.fmt_us(result['p50_us'])}  p99 "
                            f"{report.fmt_us(result['p99_us'])}  errors {result['errors']}  "
                            f"listen overflows {result['tcp']['ListenOverflows']}")
                        time.sleep(args.pause)
        for server in self.servers.values():
            measure.pin(server.pids(), all_cpus)
        self.results["wrk"] = rounds

    def bursts(self):
        args = self.args
        log(f"[bench] bursts of {args.bursts} connections, {args.burst_rounds} rounds, unpinned")
        names = list(self.servers)
        bursts = []
        for round_number in range(1, args.burst_rounds + 1):
            for size in args.bursts:
                shift = round_number % len(names)
                for name in names[shift:] + names[:shift]:
                    before = measure.tcp_counters()
                    connects_s, seconds = measure.burst(self.servers[name].port, size,
                                                        args.burst_timeout)
                    after = measure.tcp_counters()
                    bursts.append({"server": name, "size": size, "round": round_number,
                                   "seconds": seconds, "connects_s": connects_s,
                                   "tcp": {key: after[key] - before[key] for key in after}})
                    time.sleep(args.pause)
        for size in args.bursts:
            for name in names:
                row = report.summarize_bursts(bursts, name, size)
                log(f"  N={size:<3} {name:8} over 1 s: {row['over_1s']:3}  unanswered: "
                    f"{row['unanswered']:3}  max {report.fmt_ms(row['max_ms'])}")
        self.results["bursts"] = bursts

    def after_load(self):
        pid = self.servers["kelvorad"].process.pid
        self.results["after_load"] = {
            "rss_kib": measure.rss_kib(pid), "threads": measure.thread_count(pid),
            "logged_access_lines": measure.count_access_lines(self.sandbox.service_log_dir),
            "wrk_requests": sum(r["requests"] for r in self.results.get("wrk", [])
                                if r["server"] == "kelvorad")
            + self.results.get("warmup_requests", {}).get("kelvorad", 0),
        }

    def close(self):
        for name, server in self.servers.items():
            measure.stop_process(server.process,
                                 signal.SIGQUIT if name == "nginx" else signal.SIGTERM)
        if not self.args.keep:
            self.sandbox.remove()


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelvorad", required=True)
    parser.add_argument("--floor", required=True, help="the floor server's binary")
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    parser.add_argument("--nginx-workers", default="1")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=3, help="seconds per wrk run")
    parser.add_argument("--connections", default="1,8,32")
    parser.add_argument("--unpinned-only", action="store_true")
    parser.add_argument("--server-cpu", type=int, default=0)
    parser.add_argument("--load-cpu", type=int, default=1)
    parser.add_argument("--pause", type=float, default=0.5, help="seconds between runs")
    parser.add_argument("--wrk-timeout", type=int, default=5)
    parser.add_argument("--syscall-requests", type=int, default=2000)
    parser.add_argument("--bursts", default="10,20,50")
    parser.add_argument("--burst-rounds", type=int, default=5)
    parser.add_argument("--burst-timeout", type=float, default=5.0)
    parser.add_argument("--startup-runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=int, default=10)
    parser.add_argument("--hold-open-timeout", type=float, default=10.0)
    parser.add_argument("--hold-settle", type=float, default=1.0)
    parser.add_argument("--after-close-seconds", type=float, default=20.0)
    parser.add_argument("--revision", default="", help="the source revision, for the report")
    parser.add_argument("--keep", action="store_true", help="keep the temporary tree")
    parser.add_argument("--skip", default="",
                        help="phases to leave out, comma-separated: footprint, syscalls, load, "
                             "bursts (for quick iterations)")
    args = parser.parse_args()
    args.connections = [int(c) for c in args.connections.split(",")]
    args.bursts = [max(1, min(int(n), 200)) for n in args.bursts.split(",")]
    args.rounds = max(1, min(args.rounds, 10))
    args.burst_rounds = max(1, min(args.burst_rounds, 20))
    args.duration = max(1, min(args.duration, 60))
    args.burst_timeout = max(1.0, min(args.burst_timeout, 20.0))
    args.skip = {phase for phase in args.skip.split(",") if phase}
    return args


def main():
    args = parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    os.makedirs(args.out, exist_ok=True)

    run = Run(args)
    results = run.results
    results["meta"] = {
        "date": datetime.date.today().isoformat(), "machine": machine_text(),
        "revision": args.revision, "load_average_before": measure.load_average(),
        "nginx_version": subprocess.run([args.nginx, "-v"], capture_output=True,
                                        text=True).stderr.strip().rpartition("/")[2],
        "args": {key: sorted(value) if isinstance(value, set) else value
                 for key, value in vars(args).items()},
    }
    try:
        run.startup_and_idle()
        run.start_others()
        if "footprint" not in args.skip:
            run.idle_wakeups()
            run.held_connections()
        if "syscalls" not in args.skip:
            run.syscalls()
        if "load" not in args.skip:
            run.load()
        if "bursts" not in args.skip:
            run.bursts()
        run.after_load()
    finally:
        run.close()
    results["meta"]["load_average_after"] = measure.load_average()

    with open(os.path.join(args.out, f"results-{stamp}.json"), "w") as file:
        json.dump(results, file, indent=1, default=str)
    analysis = report.analyse(results)
    if "footprint" in args.skip:
        log(json.dumps(results, indent=1, default=str)[:4000])
        return 0
    text = report.text_report(results, analysis)
    tables = report.readme_tables(results, analysis)
    log("")
    log(text)
    with open(os.path.join(args.out, f"results-{stamp}.txt"), "w") as file:
        file.write(text + "\n")
    with open(os.path.join(args.out, "readme-tables.md"), "w") as file:
        file.write(tables + "\n")
    log(f"\n[bench] report {os.path.join(args.out, f'results-{stamp}.txt')}, raw numbers "
        f"results-{stamp}.json, README tables readme-tables.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
