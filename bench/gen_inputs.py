#!/usr/bin/env python3
"""Generates the benchmark inputs: configuration-shaped XML documents of fixed sizes.

Each document has a CONFIG root that starts with the EnvironmentOptions section the tool
edits, followed by numbered sections of option elements carrying a Value attribute,
numbered Item lists, comments, text content and predefined entity references, all with
CR LF line ends. The ide_* documents are shaped like the IDE's own files instead: many
differently named sections of long ItemN lists, in the writer's fixed layout. The output is the same byte for byte on every run and every machine
(a fixed xorshift generator, no dependence on Python's own random module). A real large
XML file that a Debian package ships is copied beside them.

Usage: gen_inputs.py OUTPUT_DIR
"""

import os
import shutil
import sys

EOL = "\r\n"

# Name -> size the document reaches at least (it ends with the section that crosses it).
SIZES = [
    ("config_50k.xml", 50 * 1024),
    ("config_1m.xml", 1 << 20),
    ("config_8m.xml", 8 << 20),
    ("config_64m.xml", 64 << 20),
    ("config_256m.xml", 256 << 20),
]

# Name -> size of the documents shaped like the IDE's own configuration files.
IDE_SIZES = [
    ("ide_50k.xml", 50 * 1024),
]

# A real XML file from a Debian package (shared-mime-info): 2.4 MB, a document type
# declaration with an internal subset, namespaces, UTF-8 text in many languages.
REAL_FILE = "/usr/share/mime/packages/freedesktop.org.xml"
REAL_NAME = "mime.xml"

# The value the tool's benchmark replaces (bench/run.sh sets another one).
OLD_DIRECTORY = "/usr/lib/tessaly/"


class XorShift:
    """xorshift64*: small, fast and the same everywhere."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x >> 12)
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= (x >> 27)
        self.state = x
        return (x * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF

    def below(self, n):
        return (self.next() >> 11) % n

    def pick(self, seq):
        return seq[self.below(len(seq))]


OPTION_NAMES = [
    "Debug", "Optimization", "SearchPath", "OutputDirectory", "UnitOutputDirectory",
    "TargetOS", "TargetCPU", "SmartLinking", "StripSymbols", "RangeChecks", "Assertions",
    "HeapSize", "StackSize", "IncludeFiles", "Libraries", "ConditionalDefines",
    "CustomOptions", "ShowHints", "ShowWarnings", "WriteLogo", "Title", "Scaled",
    "UseAppBundle", "ResourceType", "MainUnit", "AutoCreateForms", "Language",
]
WORDS = [
    "editor", "source", "module", "project", "package", "unit", "form", "library", "tool",
    "window", "layout", "debugger", "compiler", "search", "history", "options", "macro",
    "template", "session", "desktop", "build", "mode", "target", "default", "custom",
]
LIST_NAMES = ["RecentFiles", "OpenEditors", "Bookmarks", "SearchHistory", "BuildModes",
              "RequiredPackages", "Units", "JumpHistory"]


def value_text(rng):
    """An attribute value; now and then with predefined entity references."""
    kind = rng.below(10)
    if kind < 3:
        return str(rng.below(100000))
    if kind < 5:
        return rng.pick(["True", "False"])
    if kind < 8:
        parts = [rng.pick(WORDS) for _ in range(1 + rng.below(4))]
        return "/home/user/" + "/".join(parts) + "/" + rng.pick(WORDS) + ".src"
    if kind < 9:
        return "-d%s -O%d &amp; -Fu%s" % (rng.pick(WORDS).upper(), rng.below(4), rng.pick(WORDS))
    return "&quot;%s&quot; &lt;%s&gt;" % (rng.pick(WORDS), rng.pick(WORDS))


def section(rng, number):
    """One numbered section of the configuration, as text."""
    lines = []
    add = lines.append
    if rng.below(3) == 0:
        add("  <!-- %s settings of %s %d -->" % (rng.pick(WORDS), rng.pick(WORDS), number))
    add('  <Section%d Name="%s %d">' % (number, rng.pick(WORDS).capitalize(), number))
    add("    <Options>")
    for name in sorted({rng.pick(OPTION_NAMES) for _ in range(3 + rng.below(10))}):
        add('      <%s Value="%s"/>' % (name, value_text(rng)))
    add("    </Options>")
    if rng.below(2) == 0:
        add("    <Description>The %s of the %s &amp; its %s, kept &lt;as is&gt; since %d."
            "</Description>" % (rng.pick(WORDS), rng.pick(WORDS), rng.pick(WORDS),
                                2000 + rng.below(25)))
    for _ in range(1 + rng.below(2)):
        list_name = rng.pick(LIST_NAMES)
        # Mostly short lists; some long ones, so that nodes with many children occur.
        count = 2 + rng.below(12) if rng.below(8) else 20 + rng.below(200)
        add('    <%s Count="%d">' % (list_name, count))
        if rng.below(4) == 0:
            add("      <!-- most recent first -->")
        for i in range(1, count + 1):
            add('      <Item%d Value="%s"/>' % (i, value_text(rng)))
        add("    </%s>" % list_name)
    add("  </Section%d>" % number)
    return EOL.join(lines) + EOL


def header():
    return EOL.join([
        '<?xml version="1.0" encoding="UTF-8"?>',
        "<CONFIG>",
        "  <!-- Environment of the development tools -->",
        "  <EnvironmentOptions>",
        '    <Version Value="110"/>',
        '    <TessalyDirectory Value="%s"/>' % OLD_DIRECTORY,
        '    <CompilerFilename Value="/usr/bin/tpc"/>',
        "    <Note>Paths &amp; names are &quot;as typed&quot;.</Note>",
        "  </EnvironmentOptions>",
    ]) + EOL


IDE_WORDS = [
    "Editor", "Code", "Tools", "Debugger", "Search", "Project", "Package", "Units", "Forms",
    "Window", "Layout", "Desktop", "Session", "Recent", "History", "Macro", "Template", "Build",
    "Mode", "Target", "Compiler", "Linker", "Paths", "Options", "Keys", "Colors", "Fonts",
    "Markup", "Completion", "Hints", "Browser", "Inspector", "Messages", "Watches", "Breaks",
]


def ide_value(rng):
    """A value as the IDE's lists mostly hold: a number, a flag, a short name or path."""
    kind = rng.below(8)
    if kind < 3:
        return str(rng.below(1000))
    if kind < 5:
        return rng.pick(["True", "False"])
    if kind < 7:
        return rng.pick(WORDS)
    return "$(TessalyDir)/" + rng.pick(WORDS) + "/" + rng.pick(WORDS) + ".src"


def ide_section(rng, number, depth, room):
    """One section of the IDE's own kind: a name of its own (so that names keep coming),
    holding a list of ItemN elements with a Value, and now and then a subsection; about
    room bytes at most."""
    indent = "  " * depth
    name = "%s%s%d" % (rng.pick(IDE_WORDS), rng.pick(IDE_WORDS), number)
    # Mostly short lists, and long ones whose item names run into the thousands.
    count = 3 + rng.below(30) if rng.below(6) else 400 + rng.below(1200)
    count = max(3, min(count, room // 32))
    lines = ['%s<%s Count="%d">' % (indent, name, count)]
    for i in range(1, count + 1):
        lines.append('%s  <Item%d Value="%s"/>' % (indent, i, ide_value(rng)))
    if depth < 3 and rng.below(4) == 0:
        lines.extend(ide_section(rng, number * 10 + rng.below(10), depth + 1, room // 4))
    lines.append("%s</%s>" % (indent, name))
    return lines


def generate_ide(path, target_size, seed):
    """A document shaped like the IDE's own files: under CONFIG, many differently named
    sections of long ItemN lists (a few thousand distinct names in 50 KB), in the fixed
    layout with CR LF line ends. Written to a temporary name and renamed into place."""
    rng = XorShift(seed)
    size = 0
    with open(path + ".tmp", "w", encoding="ascii", newline="") as out:
        text = EOL.join([
            '<?xml version="1.0" encoding="UTF-8"?>',
            "<CONFIG>",
            "  <EnvironmentOptions>",
            '    <Version Value="110"/>',
            '    <TessalyDirectory Value="%s"/>' % OLD_DIRECTORY,
            "  </EnvironmentOptions>",
        ]) + EOL
        out.write(text)
        size += len(text)
        number = 1
        while size < target_size:
            text = EOL.join(ide_section(rng, number, 1, target_size - size)) + EOL
            out.write(text)
            size += len(text)
            number += 1
        text = "</CONFIG>" + EOL
        out.write(text)
        size += len(text)
    os.replace(path + ".tmp", path)
    return size


def generate(path, target_size, seed):
    """Writes the document to a temporary name and renames it into place, so that a
    program reading the old file meanwhile never sees a partial one."""
    rng = XorShift(seed)
    size = 0
    with open(path + ".tmp", "w", encoding="ascii", newline="") as out:
        text = header()
        out.write(text)
        size += len(text)
        number = 1
        while size < target_size:
            text = section(rng, number)
            out.write(text)
            size += len(text)
            number += 1
        text = "</CONFIG>" + EOL
        out.write(text)
        size += len(text)
    os.replace(path + ".tmp", path)
    return size


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_inputs.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for index, (name, target) in enumerate(SIZES):
        size = generate(os.path.join(out_dir, name), target, 0x9E3779B97F4A7C15 + index)
        print("%-16s %10d bytes" % (name, size))
    for index, (name, target) in enumerate(IDE_SIZES):
        size = generate_ide(os.path.join(out_dir, name), target, 0x2545F4914F6CDD1D + index)
        print("%-16s %10d bytes" % (name, size))
    if not os.path.isfile(REAL_FILE):
        sys.exit("missing %s (Debian package shared-mime-info)" % REAL_FILE)
    real = os.path.join(out_dir, REAL_NAME)
    shutil.copyfile(REAL_FILE, real + ".tmp")
    os.replace(real + ".tmp", real)
    print("%-16s %10d bytes (%s)" % (REAL_NAME, os.path.getsize(REAL_FILE), REAL_FILE))


if __name__ == "__main__":
    main()
