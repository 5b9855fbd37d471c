#!/usr/bin/env python3
"""Writes docs/BENCHMARKS.md from the results of one bench/run.sh run.

Reads the Google Benchmark JSON of bench_xml, the peak-memory lines of the peakmem
programs and the hyperfine exports of the whole-tool runs, judges every target of the
performance work against the figures, and appends bench/analysis.md (what limits us,
written by hand after profiling) when it exists.
"""

import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess

# The results name the peers by label (A to D, and E for the command-line editor);
# bench/run.sh says which library or tool each label is (--peer), and the report uses
# their names.
LIBRARIES = ["dirpin", "A", "B", "C", "D"]
MAIN_PEER = "A"
DESCRIPTIONS = {
    "dirpin": "the reader's stream entry point, the writer into memory",
    "A": "DOM, document-owned pages, strings in place (the main peer)",
    "B": "DOM, a pool per node kind owned by the document",
    "C": "in-situ parser with a node pool; parses a fresh copy of the buffer, the copy "
         "counted",
    "D": "DOM, one heap allocation per node and string",
    "E": "a command-line XML editor (`ed -L -u`, the same edit in place)",
}
# label -> display name; filled from --peer, dirpin is ours.
NAMES = {"dirpin": "dirpin"}
# label -> "Debian package version", from --peer and dpkg-query.
PACKAGES = {}


def display_name(label):
    return NAMES[label]


def package_version(package):
    """The installed version of a Debian package; a peer that is not installed is an error
    (bench/run.sh installs every peer)."""
    version = command_output(["dpkg-query", "-W", "-f=${Version}", package])
    if version in ("", "unknown"):
        raise SystemExit("report.py: the Debian package %s is not installed" % package)
    return version
CONFIG_INPUTS = ["config_50k.xml", "config_1m.xml", "config_8m.xml", "config_64m.xml"]
ALL_INPUTS = CONFIG_INPUTS + ["mime.xml"]
TOOL_SIZES = ["50k", "8m"]
MANY_ITEMS = 1000000  # attributes on one element, or siblings, in bench_attributes


def command_output(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def code_line(code):
    if code:
        return code
    commit = command_output(["git", "rev-parse", "--short", "HEAD"])
    dirty = command_output(["git", "status", "--porcelain", "--untracked-files=no"])
    return "commit %s%s" % (commit, " with uncommitted changes" if dirty else "")


def machine_lines(load, code, started):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    compiler = command_output(["g++", "--version"]).splitlines()[0]
    return [
        "- CPU: %s, %d logical cores" % (cpu, os.cpu_count()),
        "- memory: %.1f GiB; kernel %s %s" % (mem_kib / 1048576, platform.system(),
                                              platform.release()),
        "- compiler: %s, CMake build type Release (the `bench` preset)" % compiler,
        "- load average when the run started: %s (other work on the machine adds noise; "
        "ratios are taken within one run)" % load,
        "- code: %s; run started %s" % (code_line(code), started),
    ]


def load_benchmarks(results):
    """name -> median real time in milliseconds (FindNode: nanoseconds), from every
    bench_*.json of the results."""
    benchmarks = []
    for name in sorted(os.listdir(results)):
        if name.startswith("bench_") and name.endswith(".json"):
            with open(os.path.join(results, name)) as f:
                benchmarks.extend(json.load(f)["benchmarks"])
    # A benchmark has either a median of its repetitions (one process) or one run in
    # each of several processes, whose median is taken here.
    runs = {}
    for b in benchmarks:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        name = b["run_name"] if "run_name" in b else b["name"]
        # Drop the suffixes Google Benchmark adds: "/iterations:10", "/real_time".
        name = "/".join(p for p in name.split("/")
                        if p != "real_time" and not p.startswith("iterations:"))
        value = b["real_time"] * scale * (1e6 if name.startswith("BM_") else 1.0)
        runs.setdefault(name, []).append(value)
    return {name: statistics.median(values) for name, values in runs.items()}


def load_one_core(results):
    """Our parse and round trip pinned to one core (onecore_<file>_<round>.json): name ->
    median milliseconds; and the whole tool pinned (onecore_tool_<size>_<round>.json):
    size -> (mean seconds, standard deviation)."""
    runs = {}
    for name in sorted(os.listdir(results)):
        if name.startswith("onecore_") and not name.startswith("onecore_tool_"):
            with open(os.path.join(results, name)) as f:
                for b in json.load(f)["benchmarks"]:
                    if b.get("run_type") == "aggregate":
                        continue
                    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
                    key = "/".join(p for p in b["name"].split("/")
                                   if p != "real_time" and not p.startswith("iterations:"))
                    runs.setdefault(key, []).append(b["real_time"] * scale)
    parsed = {key: statistics.median(values) for key, values in runs.items()}
    tool = {}
    for size in TOOL_SIZES:
        times = []
        for name in sorted(os.listdir(results)):
            if name.startswith("onecore_tool_%s_" % size) and name.endswith(".json"):
                with open(os.path.join(results, name)) as f:
                    for r in json.load(f)["results"]:
                        if r["command"] == "dirpin":
                            times.extend(r["times"])
        if len(times) > 1:
            tool[size] = (statistics.mean(times), statistics.stdev(times))
    return parsed, tool


def load_peakmem(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                rows.append(json.loads(line))
    return rows


def load_tool(results, size):
    """command name -> (mean seconds, standard deviation), over the runs of every round
    (tool_<size>_<round>.json; the commands take turns from round to round)."""
    times = {}
    for name in sorted(os.listdir(results)):
        if name.startswith("tool_%s_" % size) and name.endswith(".json"):
            with open(os.path.join(results, name)) as f:
                for r in json.load(f)["results"]:
                    times.setdefault(r["command"], []).extend(r["times"])
    return {command: (statistics.mean(t), statistics.stdev(t)) for command, t in times.items()}


def ms(t):
    return "%.3f" % t if t < 10 else "%.1f" % t


def verdict(ok):
    return "met" if ok else "**missed**"


def ratio_table(times, kind, inputs):
    lines = ["| input | " + " | ".join(display_name(lib) for lib in LIBRARIES) + " |",
             "|---|" + "---:|" * len(LIBRARIES)]
    for name in inputs:
        base = times["%s/%s/%s" % (kind, MAIN_PEER, name)]
        cells = []
        for lib in LIBRARIES:
            t = times["%s/%s/%s" % (kind, lib, name)]
            cells.append("%s ms (%.2fx)" % (ms(t), t / base))
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    return lines


def worst(times, kind, peer, inputs):
    """The largest ratio dirpin / peer over the inputs, and where it occurs."""
    pairs = [(times["%s/dirpin/%s" % (kind, n)] / times["%s/%s/%s" % (kind, peer, n)], n)
             for n in inputs]
    return max(pairs)


# --- Against the main peer from the file, one core and all cores -----------------------

PARSE_FILES = ["config_50k.xml", "config_8m.xml", "config_64m.xml", "config_256m.xml"]
SIZE_NAMES = {"config_50k.xml": "50 KB", "config_8m.xml": "8 MB", "config_64m.xml": "64 MB",
              "config_256m.xml": "256 MB", "ide_50k.xml": "50 KB shaped like the IDE's files"}


def load_jsonl(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def spread(values):
    """(min, median, max) of the values."""
    return min(values), statistics.median(values), max(values)


def show_spread(values, unit="x", digits=2):
    """'median (min to max)' of a list of ratios or times."""
    low, mid, high = spread(values)
    f = "%%.%df%s" % (digits, unit)
    return "%s (%s to %s)" % (f % mid, f % low, f % high)


def steady(run):
    """The median of a process's parses after its first; the one parse when there is one."""
    times = run["times_ms"]
    return statistics.median(times[1:]) if len(times) > 1 else times[0]


def first(run):
    return run["times_ms"][0]


def runs_by_key(lines):
    """(cores, variant, file, round) -> the run of one process of parsefile_*."""
    table = {}
    for line in lines:
        run = line["run"]
        table[(line["cores"], line["variant"], os.path.basename(run["file"]), line["round"])] = run
    return table


def round_ratios(table, cores, ours, peer, file, of):
    """Per round: of(our run) / of(the peer's run) in that round. Both must have counted the
    same elements."""
    ratios = []
    for (c, v, f, r), run in sorted(table.items()):
        if c == cores and v == ours and f == file and (c, peer, f, r) in table:
            other = table[(c, peer, f, r)]
            if run["elements"] != other["elements"]:
                raise SystemExit("report.py: %s counts %d elements in %s, dirpin %d" % (
                    other["label"], other["elements"], file, run["elements"]))
            ratios.append(of(run) / of(other))
    return ratios


def values_of(table, cores, variant, file, of):
    return [of(run) for (c, v, f, _), run in sorted(table.items())
            if c == cores and v == variant and f == file]


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("report.py: no totals in %s" % path)


def callgrind_functions(path):
    """function -> instructions spent in it (its own, callees not included)."""
    text = command_output(["callgrind_annotate", "--threshold=100", path])
    functions = {}
    for line in text.splitlines():
        match = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$", line)
        if not match or "PROGRAM TOTALS" in line:
            continue
        count = int(match.group(1).replace(",", ""))
        name = re.sub(r" \[[^\]]*\]$", "", match.group(2))
        name = name.partition(":")[2] or name
        name = re.sub(r"'\d+$", "", name)
        # Template arguments and parameters make the names unreadable in a table: "<>"
        # stands for the arguments, the parameters and a return type are left out.
        while re.search(r"<[^<>]*>", name):
            name = re.sub(r"<[^<>]*>", "\x00", name)
        name = name.replace("\x00", "<>")
        if not name.startswith("operator") and "(" in name:
            name = name[:name.index("(")]
        name = name.rpartition(" ")[2] or name
        functions[name] = functions.get(name, 0) + count
    return functions


def instructions_per_parse(results, label, file):
    """Callgrind's count of a run of 3 parses less a run of 1, halved."""
    one, three = (os.path.join(results, "callgrind_%s_%s_%d.out" % (label, file, n))
                  for n in (1, 3))
    if not (os.path.exists(one) and os.path.exists(three)):
        return None, None
    per_parse = (callgrind_total(three) - callgrind_total(one)) / 2
    f1, f3 = callgrind_functions(one), callgrind_functions(three)
    functions = {name: (f3.get(name, 0) - f1.get(name, 0)) / 2 for name in set(f1) | set(f3)}
    return per_parse, functions


def tool_round_ratios(results, prefix, size, ours, base):
    """Per round of hyperfine: the median time of `ours` / the median time of `base`."""
    ratios = []
    for name in sorted(os.listdir(results)):
        if name.startswith("%s_%s_" % (prefix, size)) and name.endswith(".json"):
            with open(os.path.join(results, name)) as f:
                medians = {r["command"]: statistics.median(r["times"])
                           for r in json.load(f)["results"]}
            if ours in medians and base in medians:
                ratios.append(medians[ours] / medians[base])
    return ratios


def peak_round_ratios(results, file):
    """Per round: our peak resident set size / the main peer's (peakmem_rounds.jsonl holds
    ours, then the peer's, round after round)."""
    path = os.path.join(results, "peakmem_rounds.jsonl")
    peaks = {}
    for p in load_jsonl(path):
        if os.path.basename(p["file"]) == file:
            peaks.setdefault(p["label"], []).append(p["peak_kib"])
    return [o / a for o, a in zip(peaks["dirpin"], peaks[MAIN_PEER])], peaks


def core_section(results):
    """The target rows and the sections of ours against the main peer from the file, on
    one core and all cores; ([], []) when the run has none of these figures."""
    path = os.path.join(results, "parsefile.jsonl")
    if not os.path.exists(path):
        return [], []
    table = runs_by_key(load_jsonl(path))
    peer = display_name(MAIN_PEER)
    rows = []
    out = []
    add = out.append

    def target(name, ratios, limit):
        rows.append((name, show_spread(ratios), statistics.median(ratios) <= limit))

    for file in PARSE_FILES:
        target("parse %s, one core, at most 1.0x %s's" % (SIZE_NAMES[file], peer),
               round_ratios(table, "one", "nothreads", "peer", file, steady), 1.0)
        target("first parse %s in a fresh process, one core, at most 1.0x %s's" % (
            SIZE_NAMES[file], peer), round_ratios(table, "one", "nothreads", "peer", file, first),
            1.0)
    instructions = {}
    for file in ["config_50k.xml", "config_8m.xml", "config_64m.xml", "ide_50k.xml"]:
        ours, functions = instructions_per_parse(results, "dirpin", file)
        theirs, _ = instructions_per_parse(results, "a", file)
        if ours is not None and theirs is not None:
            instructions[file] = (ours, theirs, functions)
            rows.append(("instructions per parse, %s, at most 1.0x %s's" % (SIZE_NAMES[file], peer),
                         "%.2fx" % (ours / theirs), ours <= theirs))

    def scaling(variant):
        ratios = []
        big = {r: s for (c, v, f, r), s in ((k, steady(run)) for k, run in table.items())
               if c == "one" and v == variant and f == "config_64m.xml"}
        for (c, v, f, r), run in table.items():
            if c == "one" and v == variant and f == "config_8m.xml" and r in big:
                ratios.append(big[r] / steady(run))
        return ratios

    ours_scale, peer_scale = scaling("nothreads"), scaling("peer")
    rows.append(("parse 64 MB / 8 MB, one core, at most 8.5x",
                 "%s (%s: %s)" % (show_spread(ours_scale), peer, show_spread(peer_scale)),
                 statistics.median(ours_scale) <= 8.5))
    peaks = {}
    for file in ["config_64m.xml", "config_256m.xml"]:
        ratios, peaks[file] = peak_round_ratios(results, file)
        target("peak memory, %s, at most 1.0x %s's" % (SIZE_NAMES[file], peer), ratios, 1.0)
    tool = {}
    for size, size_name, limit, limit_one in [("50k", "50 KB", 1.2, 1.2), ("8m", "8 MB", 1.3, 1.6)]:
        tool[size] = (tool_round_ratios(results, "tool", size, "dirpin", "floor"),
                      tool_round_ratios(results, "onecore_tool", size, "dirpin", "floor"),
                      tool_round_ratios(results, "onecore_tool", size, "nothreads", "floor"))
        target("whole tool, %s: at most %.1fx the C floor of a crash-safe edit" % (size_name, limit),
               tool[size][0], limit)
        target("whole tool, %s, one core: at most %.1fx the C floor" % (size_name, limit_one),
               tool[size][1], limit_one)

    add("## Against %s from the file, on one core" % peer)
    add("")
    add("`parsefile_dirpin` and `parsefile_a` (bench/parsefile.cpp) load the file through "
        "the library's own file entry point and release the document, %s times in one "
        "process, and time each load with its release; the first is the first parse of a fresh "
        "process, the others give the process's median. One process per library, size and "
        "round, ours and %s taking turns, %d rounds; a ratio is taken within each round, and the "
        "table gives the median of those ratios with their least and greatest. One core: "
        "`taskset` to one CPU, ours built without threads (`DIRPIN_THREADS=OFF`): the pieces "
        "of a read already take one thread there, since the thread count follows the "
        "processors the process may use, but the thread that populates pages in the "
        "background does not look at them and would compete with the parser (the default "
        "build on one core is in the next section but one). All cores: both as built." % (
            "/".join(str(len(run["times_ms"])) for run in
                     (table[("one", "peer", f, 1)] for f in PARSE_FILES)),
            peer, len({k[3] for k in table})))
    add("")
    add("| input | cores | dirpin | %s | dirpin / %s | first parse: dirpin | %s | dirpin / %s |"
        % (peer, peer, peer, peer))
    add("|---|---|---:|---:|---:|---:|---:|---:|")
    for file in PARSE_FILES:
        for cores, variant in [("one", "nothreads"), ("all", "default")]:
            cells = []
            for of in (steady, first):
                cells += ["%s ms" % ms(statistics.median(values_of(table, cores, variant, file, of))),
                          "%s ms" % ms(statistics.median(values_of(table, cores, "peer", file, of))),
                          show_spread(round_ratios(table, cores, variant, "peer", file, of))]
            add("| %s | %s | %s |" % (file, cores, " | ".join(cells)))
    add("")
    add("Parse time 64 MB / 8 MB on one core, per round: dirpin %s, %s %s." % (
        show_spread(ours_scale), peer, show_spread(peer_scale)))
    add("")
    add("Peak memory (`peakmem_dirpin`, `peakmem_a`, the document kept, %d rounds):" %
        len(peaks["config_64m.xml"]["dirpin"]))
    add("")
    add("| file | dirpin | %s | dirpin / %s |" % (peer, peer))
    add("|---|---:|---:|---:|")
    for file, p in peaks.items():
        add("| %s | %s | %s | %s |" % (
            file, show_spread([k / 1024 for k in p["dirpin"]], " MiB", 1),
            show_spread([k / 1024 for k in p[MAIN_PEER]], " MiB", 1),
            show_spread([o / a for o, a in zip(p["dirpin"], p[MAIN_PEER])])))
    add("")
    add("The whole tool against the C floor (`bench/replace_floor.c`: read, write the new "
        "file, fsync, rename, fsync the directory; built by the C compiler, no C++ runtime), "
        "per round of the hyperfine runs below, the ratio of the medians:")
    add("")
    add("| file | all cores | one core | one core, built without threads |")
    add("|---|---:|---:|---:|")
    for size in TOOL_SIZES:
        add("| config_%s.xml | %s |" % (size, " | ".join(show_spread(r) for r in tool[size])))
    add("")
    if instructions:
        add("## Instructions per parse")
        add("")
        add("Callgrind (`valgrind --tool=callgrind`, exact counts): the count of a process "
            "that parses 3 times less that of one that parses once, halved; ours built "
            "without threads. Below, where ours go: a function's own instructions (callees "
            "not included, inlined code counted in its caller) per parse, computed the same "
            "way, as a share of ours.")
        add("")
        add("| input | dirpin | %s | dirpin / %s |" % (peer, peer))
        add("|---|---:|---:|---:|")
        for file, (ours, theirs, _) in instructions.items():
            add("| %s | %s | %s | %.2fx |" % (file, "{:,.0f}".format(ours),
                                             "{:,.0f}".format(theirs), ours / theirs))
        add("")
        for file in ["config_50k.xml", "config_64m.xml"]:
            if file not in instructions:
                continue
            ours, _, functions = instructions[file]
            add("Top functions of ours, %s:" % file)
            add("")
            add("| function | instructions per parse | share |")
            add("|---|---:|---:|")
            for name, count in sorted(functions.items(), key=lambda x: -x[1])[:15]:
                add("| `%s` | %s | %.1f%% |" % (name, "{:,.0f}".format(count), 100 * count / ours))
            add("")

    machinery = os.path.join(results, "machinery.jsonl")
    if os.path.exists(machinery):
        m = runs_by_key(load_jsonl(machinery))
        variants = [("default", "as built (huge pages, background population)"),
                    ("nohuge", "`DIRPIN_HUGE_PAGES=OFF`"),
                    ("nothreads", "`DIRPIN_THREADS=OFF` (no background population)"),
                    ("plain", "both off")]
        add("## Huge pages and the background population")
        add("")
        add("`parsefile_dirpin` from four builds of ours, taking turns in every round (%d "
            "rounds, one process each): the time of a load with its release (median of the "
            "process's parses after the first) and of the first parse, and per round the "
            "ratio to the build as it is; median (least to greatest). Without threads there "
            "are no pieces on all cores either, so the all-core rows of those builds measure "
            "both." % len({k[3] for k in m}))
        add("")
        add("| input | cores | build | parse | / as built | first parse | / as built |")
        add("|---|---|---|---:|---:|---:|---:|")
        for file in ["config_8m.xml", "config_64m.xml"]:
            for cores in ["one", "all"]:
                for variant, label in variants:
                    cells = []
                    for of in (steady, first):
                        cells += [show_spread(values_of(m, cores, variant, file, of), " ms", 1),
                                  "" if variant == "default" else
                                  show_spread(round_ratios(m, cores, variant, "default", file, of))]
                    add("| %s | %s | %s | %s |" % (file, cores, label, " | ".join(cells)))
        add("")
    return rows, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--load", default="unknown")
    parser.add_argument("--started", default=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
                        help="when the run started (default: now)")
    parser.add_argument("--command", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--code", default="",
                        help="what code was measured (default: the git commit)")
    parser.add_argument("--peer", action="append", default=[], metavar="'LABEL NAME PACKAGE'",
                        help="a peer's label, its name and its Debian package (A to E)")
    args = parser.parse_args()
    for peer in args.peer:
        label, peer_name, package = peer.split()
        NAMES[label] = peer_name
        PACKAGES[label] = "%s %s" % (package, package_version(package))
    missing = [label for label in DESCRIPTIONS if label not in NAMES]
    if missing:
        parser.error("no --peer for %s" % ", ".join(missing))

    times = load_benchmarks(args.results)
    peak = load_peakmem(os.path.join(args.results, "peakmem.jsonl"))
    tools = {s: load_tool(args.results, s) for s in TOOL_SIZES}

    out = []
    add = out.append
    add("# Benchmarks")
    add("")
    add("Written by `%s` from the figures of one run; do not edit by hand (the closing "
        "sections come from `bench/analysis.md`, written after profiling). Ratios are taken within the "
        "run; absolute times vary from machine to machine." % args.command)
    add("")
    add("Libraries and tools, with the Debian package and its version that was measured:")
    add("")
    add("- dirpin (ours): %s" % DESCRIPTIONS["dirpin"])
    for key in LIBRARIES[1:] + ["E"]:
        add("- %s (Debian %s): %s" % (display_name(key), PACKAGES[key], DESCRIPTIONS[key]))
    add("")
    add("Every library keeps comments and drops whitespace-only text between elements, as "
        "our reader does. Before timing, every library parses every input and must count "
        "the same number of elements. Then each library runs on each input in a process of "
        "its own (a process's earlier benchmarks leave its heap in a state that changes the "
        "figures of allocation-heavy libraries by up to 2.5x). Times are medians of 5 "
        "repetitions, wall-clock, each repetition in a process of its own with the "
        "libraries taking turns, so that a slow phase of the machine falls on all of them "
        "alike; parse and round trip do not include destroying the document.")
    add("")
    add("## Machine")
    add("")
    out.extend(machine_lines(args.load, args.code, args.started))
    add("")
    add("## Command")
    add("")
    add("    %s" % args.command)
    add("")
    add("It installs what is missing (peers, Google Benchmark, hyperfine, %s), runs "
        "`cmake --workflow --preset bench`, generates the inputs with `bench/gen_inputs.py` "
        "into `build/bench/inputs`, builds `dirpin` and `parsefile_dirpin` also without huge pages, "
        "without threads and without both (`build/bench-nohuge`, `build/bench-nothreads`, "
        "`build/bench-plain`), then runs `bench_xml`, `bench_attributes`, the `parsefile_*` and "
        "`peakmem_*` programs, callgrind and hyperfine, and writes this file with "
        "`bench/report.py`. It takes about a quarter of an hour on a quiet machine (half an "
        "hour on a busy one). `bench/run.sh --report` writes this file again from the last "
        "run's results (`build/bench/results`), after `bench/analysis.md` or "
        "`bench/report.py` changed." % display_name("E"))
    add("")
    add("Inputs: configuration-shaped documents (CONFIG root, sections of elements with a "
        "Value attribute, numbered Item lists, comments, text, predefined entity references, "
        "CR LF line ends) and one real file that a Debian package ships (`mime.xml`; "
        "`bench/gen_inputs.py` names its source).")
    add("")
    add("| input | bytes |")
    add("|---|---:|")
    for name in CONFIG_INPUTS + ["config_256m.xml", "mime.xml"]:
        add("| %s | %d |" % (name, os.path.getsize(os.path.join(args.inputs, name))))
    add("")

    # --- Targets ----------------------------------------------------------------------
    rows = []
    for peer, limit in [("A", 1.5), ("B", 0.5), ("D", 0.5)]:
        r, where = worst(times, "Parse", peer, ALL_INPUTS)
        r8 = times["Parse/dirpin/config_8m.xml"] / times["Parse/%s/config_8m.xml" % peer]
        rows.append(("parse time at most %.1fx %s's" % (limit, display_name(peer)),
                     "%.2fx on 8 MB; worst %.2fx (%s)" % (r8, r, where), r <= limit))
    r, where = worst(times, "RoundTrip", "A", ALL_INPUTS)
    r8 = times["RoundTrip/dirpin/config_8m.xml"] / times["RoundTrip/A/config_8m.xml"]
    rows.append(("round-trip time at most 1.5x %s's" % display_name("A"),
                 "%.2fx on 8 MB; worst %.2fx (%s)" % (r8, r, where), r <= 1.5))

    def peak_of(label, file):
        for p in peak:
            if p["label"] == label and os.path.basename(p["file"]) == file:
                return p
        raise KeyError((label, file))

    ours64 = peak_of("dirpin", "config_64m.xml")["peak_kib"]
    a64 = peak_of("A", "config_64m.xml")["peak_kib"]
    rows.append(("peak memory at most 2x %s's on the 64 MB file" % display_name("A"),
                 "%.2fx (%.0f MiB against %.0f MiB)" % (ours64 / a64, ours64 / 1024,
                                                        a64 / 1024), ours64 <= 2 * a64))
    scale = times["Parse/dirpin/config_64m.xml"] / times["Parse/dirpin/config_8m.xml"]
    scale_a = times["Parse/A/config_64m.xml"] / times["Parse/A/config_8m.xml"]
    rows.append(("parse time 64 MB at most 9x 8 MB",
                 "%.2fx (%s: %.2fx)" % (scale, display_name("A"), scale_a), scale <= 9))
    speedup = times["BM_ListWalk/children:100000"] / times["BM_FindNode/children:100000"]
    rows.append(("FindNode on 100,000 children at least 100x faster than the list walk",
                 "%.0fx" % speedup, speedup >= 100))
    attributes, siblings = (times["%s/%d" % (kind, MANY_ITEMS)]
                            for kind in ["ManyAttributes", "ManySiblings"])
    rows.append(("1,000,000 attributes on one element read, edited and written: at most 3x "
                 "1,000,000 siblings", "%.2fx" % (attributes / siblings),
                 attributes <= 3 * siblings))
    t8 = tools["8m"]
    t50 = tools["50k"]
    r_dd = t8["dirpin"][0] / t8["dd"][0]
    rows.append(("whole tool, 8 MB: at most 3x a durable copy (dd conv=fsync)",
                 "%.2fx" % r_dd, r_dd <= 3))
    r_e = t8["dirpin"][0] / t8["E"][0]
    rows.append(("whole tool, 8 MB: at most 0.15x %s" % display_name("E"), "%.3fx" % r_e,
                 r_e <= 0.15))
    r_cp = t50["dirpin"][0] / t50["cp"][0]
    rows.append(("whole tool, 50 KB: at most 1.3x cp", "%.2fx" % r_cp, r_cp <= 1.3))
    r_floor8 = t8["dirpin"][0] / t8["floor"][0]
    rows.append(("whole tool, 8 MB: at most 1.6x the floor of a crash-safe edit",
                 "%.2fx" % r_floor8, r_floor8 <= 1.6))
    r_floor50 = t50["dirpin"][0] / t50["floor"][0]
    rows.append(("whole tool, 50 KB: at most 1.3x the floor of a crash-safe edit",
                 "%.2fx" % r_floor50, r_floor50 <= 1.3))

    core_rows, core_out = core_section(args.results)
    rows += core_rows

    add("## Targets")
    add("")
    add("| target | measured | |")
    add("|---|---|---|")
    for target, measured, ok in rows:
        add("| %s | %s | %s |" % (target, measured, verdict(ok)))
    add("")
    add("Parse and round-trip targets from a buffer are judged on every input; the worst "
        "ratio decides. Rows with a spread are judged by the median of the ratios taken "
        "round by round (least and greatest in brackets).")
    add("")

    # --- Tables -----------------------------------------------------------------------
    add("## Parse from a buffer in memory")
    add("")
    add("Median time, and in brackets the ratio to %s's time on the same input." % display_name("A"))
    add("")
    out.extend(ratio_table(times, "Parse", ALL_INPUTS))
    add("")
    add("## Round trip: parse, then serialize into memory with indentation")
    add("")
    out.extend(ratio_table(times, "RoundTrip", ALL_INPUTS))
    add("")
    add("## Scaling of parse time")
    add("")
    add("| library | 1 MB | 8 MB | 64 MB | 8 MB / 1 MB | 64 MB / 8 MB |")
    add("|---|---:|---:|---:|---:|---:|")
    for lib in LIBRARIES:
        t1, t8m, t64 = (times["Parse/%s/config_%s.xml" % (lib, s)] for s in ["1m", "8m", "64m"])
        add("| %s | %s ms | %s ms | %s ms | %.2fx | %.2fx |" % (display_name(lib), ms(t1), ms(t8m), ms(t64),
                                                              t8m / t1, t64 / t8m))
    add("")
    add("## Pieces of the whole tool's time (config_8m.xml)")
    add("")
    add("Loading the file through each library's own file entry point, destroying a parsed "
        "document, and (ours only) the crash-safe write-back of an existing file: serialization "
        "into memory, the new version written and flushed, renamed over the file, the "
        "directory flushed.")
    add("")
    add("| library | load file | destroy | write back |")
    add("|---|---:|---:|---:|")
    for lib in LIBRARIES:
        load = times.get("LoadFile/%s/config_8m.xml" % lib)
        destroy = times.get("Destroy/%s/config_8m.xml" % lib)
        write = times.get("WriteFile/%s/config_8m.xml" % lib)
        cells = ["%s ms" % ms(t) if t is not None else "" for t in (load, destroy, write)]
        add("| %s | %s |" % (display_name(lib), " | ".join(cells)))
    add("")
    add("## FindNode against a plain list walk")
    add("")
    add("One lookup by name among the children Item1 .. ItemN of one element (names drawn "
        "pseudo-randomly, the same sequence for both), median time per lookup.")
    add("")
    add("| children | FindNode | list walk | speed-up |")
    add("|---:|---:|---:|---:|")
    for n in [10, 1000, 100000]:
        f = times["BM_FindNode/children:%d" % n]
        w = times["BM_ListWalk/children:%d" % n]
        add("| %s | %.1f ns | %.1f ns | %.1fx |" % ("{:,}".format(n), f, w, w / f))
    add("")
    add("## Many attributes on one element")
    add("")
    add("`bench_attributes`: one document whose root element carries 1,000,000 attributes, "
        "one whose root has 1,000,000 child elements with one attribute each, both files of "
        "one size; each is read from memory, edited (`SetAttribute` of an existing name and "
        "of a new one, on the root or on the child that `FindNode` finds) and written into "
        "memory. Median time; the two take turns, one process each.")
    add("")
    add("| document | read, edit, write | ratio |")
    add("|---|---:|---:|")
    add("| 1,000,000 attributes on one element | %s ms | %.2fx |" % (ms(attributes),
                                                                   attributes / siblings))
    add("| 1,000,000 sibling elements | %s ms | 1.00x |" % ms(siblings))
    add("")
    add("## Peak memory of a parsed document")
    add("")
    add("One process per library and file: the library's own file entry point loads the "
        "file and the document is kept; peak resident set size (`getrusage`), also less "
        "the process's size before loading, as multiples of the file's size.")
    add("")
    add("| file | library | peak | peak / file | (peak - start) / file | peak / %s's |"
        % display_name("A"))
    add("|---|---|---:|---:|---:|---:|")
    for file in ["config_8m.xml", "config_64m.xml", "mime.xml"]:
        base = peak_of("A", file)["peak_kib"]
        for lib in LIBRARIES:
            p = peak_of(lib, file)
            size_kib = p["input_bytes"] / 1024
            add("| %s | %s | %.1f MiB | %.2fx | %.2fx | %.2fx |" % (
                file, display_name(lib), p["peak_kib"] / 1024, p["peak_kib"] / size_kib,
                (p["peak_kib"] - p["start_kib"]) / size_kib, p["peak_kib"] / base))
    add("")
    add("## The whole tool")
    add("")
    add("hyperfine, a fresh copy of the input before every run (`--prepare`), no shell; "
        "5 rounds of 8 runs of each command, the commands taking turns from round to round. "
        "`dirpin FILE DIR` changes the one value and writes the file back (flushed to the "
        "disk); `cp` copies the input over the copy; `dd bs=1M conv=fsync` is the durable "
        "copy; `floor` (bench/replace_floor.c, C without the C++ runtime) is the floor of a crash-safe edit: it writes "
        "the bytes dirpin writes to a new file, flushes it, renames it over the copy and "
        "flushes the directory; %s makes the same edit in place, without flushing." % display_name("E"))
    add("")
    add("| file | command | mean | σ | dirpin / command |")
    add("|---|---|---:|---:|---:|")
    for size in TOOL_SIZES:
        t = tools[size]
        for command in ["dirpin", "cp", "dd", "floor", "E"]:
            mean, sd = t[command]
            shown = display_name("E") if command == "E" else command
            add("| config_%s.xml | %s | %s ms | %s ms | %.3fx |" % (
                size, shown, ms(mean * 1e3), ms(sd * 1e3), t["dirpin"][0] / mean))
    add("")

    one_core, one_core_tool = load_one_core(args.results)
    if one_core:
        add("## On one core")
        add("")
        add("Ours with the process pinned to one CPU (`taskset`), where it reads and writes "
            "on one thread (the thread count follows the processors the process may use): "
            "single-threaded speed, beside the figures above (all cores) and %s's, which "
            "reads on one thread anyway." % display_name(MAIN_PEER))
        add("")
        add("| input | parse, one core | parse, all cores | %s parse | round trip, one core "
            "| round trip, all cores | %s round trip |" % (display_name(MAIN_PEER),
                                                         display_name(MAIN_PEER)))
        add("|---|---:|---:|---:|---:|---:|---:|")
        for name in ALL_INPUTS:
            cells = []
            for kind in ("Parse", "RoundTrip"):
                one = one_core.get("%s/dirpin/%s" % (kind, name))
                cells += ["%s ms" % ms(one) if one is not None else "",
                          "%s ms" % ms(times["%s/dirpin/%s" % (kind, name)]),
                          "%s ms" % ms(times["%s/%s/%s" % (kind, MAIN_PEER, name)])]
            add("| %s | %s |" % (name, " | ".join(cells)))
        add("")
        if one_core_tool:
            add("| file | whole tool, one core | all cores |")
            add("|---|---:|---:|")
            for size in TOOL_SIZES:
                if size in one_core_tool:
                    add("| config_%s.xml | %s ms | %s ms |" % (
                        size, ms(one_core_tool[size][0] * 1e3), ms(tools[size]["dirpin"][0] * 1e3)))
            add("")

    out.extend(core_out)

    analysis = os.path.join(os.path.dirname(os.path.abspath(__file__)), "analysis.md")
    if os.path.exists(analysis):
        with open(analysis) as f:
            add(f.read().rstrip("\n"))
        add("")

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
