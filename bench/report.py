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


def machine_lines(load, code):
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
        "- code: %s; run on %s" % (code_line(code),
                                   datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--load", default="unknown")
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
    out.extend(machine_lines(args.load, args.code))
    add("")
    add("## Command")
    add("")
    add("    %s" % args.command)
    add("")
    add("It installs what is missing (peers, Google Benchmark, hyperfine, %s), runs "
        "`cmake --workflow --preset bench`, generates the inputs with `bench/gen_inputs.py` "
        "into `build/bench/inputs`, then runs `bench_xml`, `bench_attributes`, the `peakmem_*` "
        "programs and hyperfine, and writes this file with `bench/report.py`." % display_name("E"))
    add("")
    add("Inputs: configuration-shaped documents (CONFIG root, sections of elements with a "
        "Value attribute, numbered Item lists, comments, text, predefined entity references, "
        "CR LF line ends) and one real file that a Debian package ships (`mime.xml`; "
        "`bench/gen_inputs.py` names its source).")
    add("")
    add("| input | bytes |")
    add("|---|---:|")
    for name in ALL_INPUTS:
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

    add("## Targets")
    add("")
    add("| target | measured | |")
    add("|---|---|---|")
    for target, measured, ok in rows:
        add("| %s | %s | %s |" % (target, measured, verdict(ok)))
    add("")
    add("Parse and round-trip targets are judged on every input; the worst ratio decides.")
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
        "copy; `floor` (bench/replace_floor.cpp) is the floor of a crash-safe edit: it writes "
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
