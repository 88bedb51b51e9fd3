"""What a failed end-to-end test says about the programs it ran: how each ended, the sanitizer
reports in their logs (quoted in the failure message, not only the logs' last lines), and the
logs kept in the build folder once the test's temporary folder is gone.

conftest.py calls report_programs() for every failed test; the kept logs of a test lie in
<build>/testing/e2e/failed-logs/<file>/<test>/ (replaced when it fails again, removed when it
passes)."""
import re
import shutil
import signal
from pathlib import Path

LOG_TAIL_LINES = 60
# Lines of one report quoted in the failure message (the kept log holds all of it).
REPORT_LINES = 80
LINE_WIDTH = 400

# The first line of a sanitizer report: AddressSanitizer, LeakSanitizer and the others start with
# "==PID==ERROR: <Name>Sanitizer: ...", UndefinedBehaviorSanitizer with "file:line:col: runtime
# error: ...".
REPORT_START = re.compile(r"==\d+==\s*ERROR: \w*Sanitizer\b|\bruntime error: ")
# A frame of a report's stack ("    #3 0x5555 in f() file.cc:12").
FRAME = re.compile(r"^\s*#\d+ ")
# Where a report ends: its summary line, or the shadow map AddressSanitizer prints after it.
REPORT_END = re.compile(r"^SUMMARY: \w*Sanitizer|^Shadow bytes around the buggy address")


def sanitizer_reports(text, limit=REPORT_LINES):
    """The sanitizer reports in a program's output |text|, each a list of lines: from its first
    line ("ERROR: AddressSanitizer ..." or "... runtime error: ...") through its frames and
    their explanations to its SUMMARY line, at most |limit| lines each."""
    lines = text.splitlines()
    reports = []
    i = 0
    while i < len(lines):
        if not REPORT_START.search(lines[i]):
            i += 1
            continue
        report = [lines[i]]
        i += 1
        while i < len(lines):
            line = lines[i]
            if REPORT_START.search(line) and not FRAME.match(line):
                break  # the next report
            if REPORT_END.match(line):
                if line.startswith("SUMMARY:"):
                    report.append(line)
                    i += 1
                break
            report.append(line)
            i += 1
        # A report of UndefinedBehaviorSanitizer without print_stacktrace is its one line;
        # with it, the frames follow, then the summary.
        if len(report) > limit:
            report = report[:limit] + [f"... ({len(report) - limit} more lines in the log)"]
        reports.append([line[:LINE_WIDTH] for line in report])
    return reports


def describe_end(returncode):
    """How a program ended, for a heading: "running", "ended with 3", "ended by signal 6
    (SIGABRT)"."""
    if returncode is None:
        return "running"
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "unknown signal"
        return f"ended by signal {-returncode} ({name})"
    return f"ended with {returncode}"


def kept_logs_dir(binary_dir, nodeid):
    """Where the logs of the failed test |nodeid| ("path/test_x.py::test_y[case]") are kept."""
    file_part, _, test_part = nodeid.partition("::")
    safe = re.sub(r"[^A-Za-z0-9_.=-]+", "_", test_part).strip("_") or "test"
    return Path(binary_dir) / "testing" / "e2e" / "failed-logs" / Path(file_part).stem / safe


def read_log(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError as e:
        return f"(unreadable: {e})"


def report_programs(procs, report, kept_dir):
    """Adds to the failed test's |report| what its programs |procs| (each with .log_path) left:
    every sanitizer report in their logs, quoted in the failure message after its traceback,
    then each log's last lines; copies the logs to |kept_dir| (None: not kept) and
    says where."""
    quoted = []
    tails = []
    kept = []
    # A test that ran no program (one that runs itself again in another namespace, whose inner
    # run kept its own logs under the same name) leaves the folder as it is.
    if kept_dir is not None and procs:
        shutil.rmtree(kept_dir, ignore_errors=True)
    for proc in procs:
        path = Path(proc.log_path)
        text = read_log(path)
        state = describe_end(proc.poll())
        if kept_dir is not None and path.exists():
            try:
                kept_dir.mkdir(parents=True, exist_ok=True)
                # Two programs of a test may log under one name in different folders.
                target = kept_dir / path.name
                n = 2
                while target.exists():
                    target = kept_dir / f"{path.stem}-{n}{path.suffix}"
                    n += 1
                shutil.copyfile(path, target)
                kept.append(target)
                path = target
            except OSError:
                pass
        for lines in sanitizer_reports(text):
            quoted.append((f"sanitizer report in {path} ({state})", "\n".join(lines)))
        lines = text.splitlines()
        tails.append((f"{path} ({state}), last lines",
                      "\n".join(line[:LINE_WIDTH] for line in lines[-LOG_TAIL_LINES:])))
    longrepr = report.longrepr
    add = getattr(longrepr, "addsection", None)
    for title, body in quoted:
        if add is not None:
            add(title, body)
        else:
            report.sections.append((title, body))
    if kept:
        report.sections.append(("kept logs", f"the logs of this test are kept in {kept_dir}"))
    report.sections.extend(tails)
