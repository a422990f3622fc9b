#!/usr/bin/env python3
"""Turns the statements one request sent, as the server logged them, into a pgbench script.

    bench/pgscript.py LOG_EXCERPT SCRIPT_OUT DEFINES_OUT

LOG_EXCERPT holds the server's log lines (log_statement = 'all') for exactly one request.
SCRIPT_OUT gets one line per statement, in the order sent, with every bound parameter replaced by
a pgbench variable; DEFINES_OUT gets the matching "-Dname=value" arguments, one a line, so the
values travel as bound parameters again rather than as SQL text. Prints the pgbench query mode
that matches how the statements were sent: "extended" for unnamed statements of the extended
protocol (parsed on every call), "prepared" for named ones, "simple" for plain query messages;
plain queries beside either (a transaction's BEGIN and COMMIT) take the others' mode.
"""

import re
import sys

# The default log_line_prefix, '%m [%p] ': a timestamp, then the server process in brackets.
ENTRY = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[\d+\] (\w+):  (.*)$")
EXECUTE = re.compile(r"^execute (<unnamed>|\S+): (.*)$", re.S)
PARAM = re.compile(r"\$(\d+) = (NULL|'((?:[^']|'')*)')")


def entries(lines):
    """Yields (level, text) per log entry, with continuation lines joined on."""
    level, text = None, None
    for line in lines:
        line = line.rstrip("\n")
        m = ENTRY.match(line)
        if m:
            if level is not None:
                yield level, text
            level, text = m.group(1), m.group(2)
        elif level is not None:
            text += "\n" + line.lstrip("\t")
    if level is not None:
        yield level, text


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        log = list(entries(f))

    statements = []  # [sql, {number: value or None}]
    modes = set()
    for level, text in log:
        if level == "LOG":
            m = EXECUTE.match(text)
            if m:
                modes.add("extended" if m.group(1) == "<unnamed>" else "prepared")
                statements.append([m.group(2), {}])
            elif text.startswith("statement: "):
                modes.add("simple")
                statements.append([text[len("statement: "):], {}])
        elif level == "DETAIL" and text.startswith("parameters: ") and statements:
            for p in PARAM.finditer(text):
                value = None if p.group(2) == "NULL" else p.group(3).replace("''", "'")
                statements[-1][1][int(p.group(1))] = value

    if not statements:
        sys.exit("pgscript: no statements in the log excerpt")
    # A transaction's BEGIN and COMMIT go as plain queries beside prepared statements; pgbench
    # sends every line of a script one way, and the route's own statements decide which.
    if len(modes) > 1:
        modes.discard("simple")
    if len(modes) != 1:
        sys.exit(f"pgscript: statements were sent in more than one way: {sorted(modes)}")

    script, defines = [], []
    for i, (sql, params) in enumerate(statements, 1):
        def bind(m, i=i, params=params):
            n = int(m.group(1))
            if n not in params:
                return m.group(0)
            if params[n] is None:
                return "NULL"
            name = f"s{i}p{n}"
            defines.append(f"-D{name}={params[n]}")
            return f":{name}"
        line = re.sub(r"\$(\d+)", bind, sql.strip())
        script.append(line.rstrip(";") + ";")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.write("\n".join(defines) + ("\n" if defines else ""))
    print(modes.pop())


if __name__ == "__main__":
    main()
