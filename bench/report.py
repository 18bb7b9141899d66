"""Reporting for make bench: the raw results of measure.py summarised (`analyse`), judged
against the targets (TARGETS) and laid out as tables, each built once and rendered either as
text for the terminal or as Markdown for the README. Nothing here writes into the results.
"""

import statistics
from dataclasses import dataclass
from typing import Callable

SERVERS = ("kelvorad", "floor", "nginx")
MODES = ("pinned", "unpinned")
SLOW_ANSWER_S = 1.0  # a dropped handshake is retried after 1 s: slower answers waited for one


# ---------------------------------------------------------------------------------------
# Summaries of the raw results.


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summarize_load(rounds):
    rps = [r["rps"] for r in rounds]
    return {
        "rps_median": statistics.median(rps), "rps_min": min(rps), "rps_max": max(rps),
        "p50_us": median_or_none(r["p50_us"] for r in rounds),
        "p99_us": median_or_none(r["p99_us"] for r in rounds),
        "p999_us": median_or_none(r["percentiles_us"].get("99.9") for r in rounds),
        "max_us": max((r["percentiles_us"].get("max", 0) for r in rounds), default=None),
        "errors": {kind: sum(r["socket_errors"][kind] for r in rounds)
                   for kind in ("connect", "read", "write", "timeout")},
        "non_2xx": sum(r["non_2xx"] for r in rounds),
        "tcp": {name: sum(r["tcp"][name] for r in rounds) for name in rounds[0]["tcp"]},
        "requests": sum(r["requests"] for r in rounds),
    }


def round_ratios(rounds, mine, theirs, mode, connections):
    """Throughput of `mine` over `theirs`, one ratio per interleaved round."""
    by_round = {}
    for r in rounds:
        if r["mode"] == mode and r["connections"] == connections:
            by_round.setdefault(r["round"], {})[r["server"]] = r["rps"]
    return [pair[mine] / pair[theirs] for pair in by_round.values()
            if pair.get(theirs) and mine in pair]


def summarize_bursts(bursts, server, size):
    mine = [b for b in bursts if b["server"] == server and b["size"] == size]
    answered = [s for b in mine for s in b["seconds"] if s is not None]
    return {
        "rounds": len(mine), "answers": len(answered),
        "unanswered": sum(s is None for b in mine for s in b["seconds"]),
        "over_1s": sum(s > SLOW_ANSWER_S for s in answered),
        "rounds_with_slow": sum(any(s is None or s > SLOW_ANSWER_S for s in b["seconds"])
                                for b in mine),
        "median_ms": 1000 * statistics.median(answered) if answered else None,
        "max_ms": 1000 * max(answered) if answered else None,
        "listen_overflows": sum(b["tcp"]["ListenOverflows"] for b in mine),
        "connects_ms": 1000 * statistics.median(b["connects_s"] for b in mine) if mine else None,
    }


def analyse(results):
    """Everything the tables and the targets read, derived from the raw results."""
    rounds = results.get("wrk", [])
    load = {}
    ratios = {}
    for mode in MODES:
        for connections in sorted({r["connections"] for r in rounds if r["mode"] == mode}):
            for server in SERVERS:
                mine = [r for r in rounds if r["mode"] == mode and
                        r["connections"] == connections and r["server"] == server]
                if mine:
                    load[mode, connections, server] = summarize_load(mine)
            for mine, theirs in (("kelvorad", "floor"), ("kelvorad", "nginx"), ("floor", "nginx")):
                values = round_ratios(rounds, mine, theirs, mode, connections)
                if values:
                    ratios[mode, connections, mine, theirs] = {
                        "median": statistics.median(values), "min": min(values),
                        "max": max(values)}
    per_request = {}
    for server, counted in results.get("syscalls", {}).items():
        if counted["requests"]:
            per_request[server] = {name: calls / counted["requests"]
                                   for name, calls in counted["calls"].items()}
    bursts = results.get("bursts", [])
    burst_rows = {(server, size): summarize_bursts(bursts, server, size)
                  for size in sorted({b["size"] for b in bursts}) for server in SERVERS
                  if any(b["server"] == server and b["size"] == size for b in bursts)}
    return {"load": load, "ratios": ratios, "syscalls_per_request": per_request,
            "bursts": burst_rows}


# ---------------------------------------------------------------------------------------
# Targets: one table, read by the report and nowhere else.


@dataclass(frozen=True)
class Target:
    name: str
    value: Callable  # (results, analysis) -> number, or None when not measured
    limit: float
    at_least: bool  # True: value >= limit; False: value <= limit
    unit: str = ""


def ratio_of(mode, connections, mine, theirs):
    return lambda results, analysis: analysis["ratios"].get(
        (mode, connections, mine, theirs), {}).get("median")


def burst_over_1s(size):
    return lambda results, analysis: analysis["bursts"].get(("kelvorad", size), {}).get("over_1s")


TARGETS = (
    Target("throughput pinned at 1 >= floor",
           ratio_of("pinned", 1, "kelvorad", "floor"), 1.0, True, "x"),
    Target("throughput pinned at 8 >= floor",
           ratio_of("pinned", 8, "kelvorad", "floor"), 1.0, True, "x"),
    Target("throughput pinned at 32 >= floor",
           ratio_of("pinned", 32, "kelvorad", "floor"), 1.0, True, "x"),
    Target("throughput unpinned at 8 >= 0.60 x nginx",
           ratio_of("unpinned", 8, "kelvorad", "nginx"), 0.60, True, "x"),
    Target("throughput unpinned at 32 >= 0.55 x nginx",
           ratio_of("unpinned", 32, "kelvorad", "nginx"), 0.55, True, "x"),
    Target("bursts of 20 unpinned: no answer over 1 s", burst_over_1s(20), 0, False, " answers"),
    Target("idle RSS <= 3.5 MiB", lambda r, a: r["idle"]["rss_kib"] / 1024, 3.5, False, " MiB"),
    Target("idle wake-ups <= 2.5/s", lambda r, a: r["idle"]["wakeups_per_s"], 2.5, False, "/s"),
    Target("1,000 held connections <= 16.5 MiB",
           lambda r, a: r["held"]["peak_rss_kib"] / 1024, 16.5, False, " MiB"),
    Target("start-up median <= 20 ms",
           lambda r, a: statistics.median(run["wall_ms"] for run in r["startup"]), 20, False,
           " ms"),
)


def check_targets(results, analysis):
    """(target, value, verdict) for every target; verdict "ok", "MISSED" or "not measured"."""
    checked = []
    for target in TARGETS:
        try:
            value = target.value(results, analysis)
        except (KeyError, TypeError, statistics.StatisticsError):
            value = None
        if value is None:
            verdict = "not measured"
        else:
            met = value >= target.limit if target.at_least else value <= target.limit
            verdict = "ok" if met else "MISSED"
        checked.append((target, value, verdict))
    return checked


# ---------------------------------------------------------------------------------------
# Tables.


@dataclass
class Table:
    title: str
    columns: list  # header texts; a leading "<" left-aligns the column
    rows: list

    def _headers(self):
        return [c.lstrip("<") for c in self.columns]

    def text(self):
        headers = self._headers()
        widths = [max([len(h)] + [len(str(row[i])) for row in self.rows])
                  for i, h in enumerate(headers)]
        left = [c.startswith("<") for c in self.columns]

        def line(cells):
            return "  ".join(str(cell).ljust(w) if l else str(cell).rjust(w)
                             for cell, w, l in zip(cells, widths, left)).rstrip()

        rule = "-" * len(line(headers))
        return "\n".join([self.title, rule, line(headers), rule]
                         + [line(row) for row in self.rows])

    def markdown(self):
        aligns = ["---" if c.startswith("<") else "---:" for c in self.columns]
        lines = ["| " + " | ".join(self._headers()) + " |", "|" + "|".join(aligns) + "|"]
        lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in self.rows]
        return "\n".join(lines)


def fmt_us(value):
    if value is None:
        return "-"
    if value >= 1e6:
        return f"{value / 1e6:.2f}s"
    if value >= 1000:
        return f"{value / 1000:.2f}ms"
    return f"{value:.0f}us"


def fmt_ms(value):
    return "-" if value is None else f"{value:.0f} ms" if value >= 10 else f"{value:.1f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def fmt_ratio(ratio, spread=False):
    if ratio is None:
        return "-"
    if spread:
        return f"{ratio['median']:.2f} ({ratio['min']:.2f}-{ratio['max']:.2f})"
    return f"{ratio['median']:.2f}"


def throughput_table(analysis):
    """kelvorad beside the floor and nginx, per mode and concurrency: median req/s of the
    rounds and the medians of the per-round ratios."""
    rows = []
    for (mode, connections, server), row in sorted(analysis["load"].items()):
        if server != "kelvorad":
            continue
        load = analysis["load"]
        ratios = analysis["ratios"]
        rows.append([
            mode, connections,
            f"{row['rps_median']:.0f}",
            f"{load[mode, connections, 'floor']['rps_median']:.0f}"
            if (mode, connections, "floor") in load else "-",
            f"{load[mode, connections, 'nginx']['rps_median']:.0f}"
            if (mode, connections, "nginx") in load else "-",
            fmt_ratio(ratios.get((mode, connections, "kelvorad", "floor")), spread=True),
            fmt_ratio(ratios.get((mode, connections, "kelvorad", "nginx")), spread=True),
            fmt_ratio(ratios.get((mode, connections, "floor", "nginx"))),
            f"{fmt_us(row['p50_us'])} / {fmt_us(row['p99_us'])}",
            row["tcp"].get("ListenOverflows", 0),
        ])
    return Table("Throughput (req/s, median of rounds; ratios: median of per-round ratios, "
                 "lowest-highest in brackets)",
                 ["<mode", "connections", "kelvorad", "floor", "nginx", "kelvorad/floor",
                  "kelvorad/nginx", "floor/nginx", "kelvorad p50 / p99",
                  "kelvorad listen overflows"], rows)


def load_detail_table(analysis):
    rows = []
    for (mode, connections, server), row in sorted(
            analysis["load"].items(), key=lambda item: (item[0][0], item[0][1],
                                                        SERVERS.index(item[0][2]))):
        errors = "/".join(str(row["errors"][k]) for k in ("connect", "read", "write", "timeout"))
        rows.append([mode, connections, server, f"{row['rps_median']:.0f}",
                     f"{row['rps_min']:.0f}-{row['rps_max']:.0f}", fmt_us(row["p50_us"]),
                     fmt_us(row["p99_us"]), fmt_us(row["p999_us"]), fmt_us(row["max_us"]),
                     errors, row["non_2xx"], row["tcp"].get("ListenOverflows", 0),
                     row["tcp"].get("TCPSynRetrans", 0), row["tcp"].get("TCPTimeouts", 0)])
    return Table("Every server, every row (TCP counters of the bench's network namespace, "
                 "summed over the rounds)",
                 ["<mode", "conns", "<server", "req/s median", "min-max", "p50", "p99", "p99.9",
                  "max", "socket errors c/r/w/t", "non-2xx", "listen overflows", "SYN retrans",
                  "RTO"], rows)


def syscall_table(analysis, minimum=0.05):
    """System calls per request by name (those at `minimum` or more for some server)."""
    per_request = analysis["syscalls_per_request"]
    servers = [s for s in SERVERS if s in per_request]
    names = sorted({name for s in servers for name, count in per_request[s].items()
                    if count >= minimum},
                   key=lambda name: [-per_request[s].get(name, 0) for s in servers] + [name])
    rows = [[name] + [f"{per_request[s].get(name, 0):.2f}" for s in servers] for name in names]
    rows.append(["total"] + [f"{sum(per_request[s].values()):.1f}" for s in servers])
    return Table("System calls per request (strace -f -c over sequential requests)",
                 ["<system call"] + servers, rows)


def burst_table(analysis):
    rows = []
    for (server, size), row in sorted(analysis["bursts"].items(),
                                      key=lambda item: (item[0][1], SERVERS.index(item[0][0]))):
        rows.append([size, server, row["rounds"], f"{row['connects_ms']:.2f} ms",
                     row["answers"], row["over_1s"],
                     row["unanswered"], row["rounds_with_slow"], fmt_ms(row["median_ms"]),
                     fmt_ms(row["max_ms"]), row["listen_overflows"]])
    return Table("Bursts: N connections opened at once, unpinned (time from the burst's start "
                 "to each full answer)",
                 ["burst", "<server", "rounds", "connects took", "answers", "over 1 s",
                  "unanswered",
                  "rounds with one over 1 s", "median", "max", "listen overflows"], rows)


def footprint_table(results):
    held, idle = results["held"], results["idle"]
    startup = results["startup"]
    wall = [run["wall_ms"] for run in startup]
    return Table("Footprint", ["<", "kelvorad", "nginx"], [
        ["idle RSS", mib(idle["rss_kib"]), mib(idle["nginx_rss_kib"])],
        ["idle wake-ups", f"{idle['wakeups_per_s']:.1f}/s",
         f"{idle['nginx_wakeups_per_s']:.1f}/s"],
        [f"RSS with {held['count']:,} unfinished connections",
         f"{mib(held['peak_rss_kib'])} ({held['peak_threads']:,} threads)",
         mib(results["nginx_held"]["peak_rss_kib"])],
        [f"RSS {held['after_close_s']:.0f} s after they closed",
         f"{mib(held['rss_after_close_kib'])} "
         f"({(held['rss_after_close_kib'] - idle['rss_kib']) / 1024:+.2f} MiB)", ""],
        ["start-up, exec to listening",
         f"{statistics.median(wall):.1f} ms median, {min(wall):.1f} ms fastest "
         f"(main thread on a CPU {median_or_none(run['on_cpu_ms'] for run in startup):.1f} ms,"
         f" waiting for one {median_or_none(run['runqueue_ms'] for run in startup):.1f} ms)",
         ""],
    ])


def target_table(checked):
    rows = [[verdict, target.name,
             "-" if value is None else f"{value:.2f}{target.unit}"]
            for target, value, verdict in checked]
    return Table("Targets", ["<", "<target", "value"], rows)


# ---------------------------------------------------------------------------------------
# The report and the README section.


def header_lines(results):
    meta = results["meta"]
    args = meta["args"]
    return [
        f"kelvorad beside the design's floor (bench/floor_server.c) and nginx "
        f"{meta['nginx_version']} (worker_processes {args['nginx_workers']}), {meta['date']}, "
        f"{meta['machine']}, revision {meta['revision'] or 'unknown'}",
        f"load average before {meta['load_average_before']}, after "
        f"{meta.get('load_average_after', '?')} (other work on the machine skews single figures;"
        f" the ratios come from interleaved rounds)",
        f"wrk -t min(2,c) -c c, {args['rounds']} interleaved rounds x {args['duration']} s per "
        f"mode, 'Connection: close'; pinned: servers on CPU {args['server_cpu']}, wrk on CPU "
        f"{args['load_cpu']}; unpinned: both free",
    ]


def text_report(results, analysis):
    checked = check_targets(results, analysis)
    parts = ["\n".join(header_lines(results)), throughput_table(analysis).text(),
             load_detail_table(analysis).text()]
    if analysis["syscalls_per_request"]:
        parts.append(syscall_table(analysis).text())
    if analysis["bursts"]:
        parts.append(burst_table(analysis).text())
    parts.append(footprint_table(results).text())
    after = results.get("after_load")
    if after:
        parts.append(f"after the load: RSS {mib(after['rss_kib'])}, {after['threads']} "
                     f"thread(s); access lines logged {after['logged_access_lines']} for "
                     f"{after['wrk_requests']} requests wrk counted (wrk leaves requests in "
                     f"flight uncounted)")
    parts.append(target_table(checked).text())
    return "\n\n".join(parts)


def readme_tables(results, analysis):
    parts = [" ".join(header_lines(results)), throughput_table(analysis).markdown()]
    if analysis["syscalls_per_request"]:
        parts.append(syscall_table(analysis, minimum=0.5).markdown())
    if analysis["bursts"]:
        parts.append(burst_table(analysis).markdown())
    parts.append(footprint_table(results).markdown())
    return "\n\n".join(parts)
