"""What a failed test reports about its programs (program_logs.py, called by conftest.py): the
sanitizer reports in their logs quoted in the failure message, how each program ended, and the
logs kept in the build folder."""
import os
import subprocess
import sys

import pytest

from agent_helpers import PYTEST, wait_for
from program_logs import describe_end, kept_logs_dir, sanitizer_reports

ASAN_REPORT = """\
=================================================================
==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020000f1a30 at pc 0x7f3
READ of size 64 at 0x6020000f1a30 thread T3
    #0 0x7f0 in __interceptor_memcpy sanitizer_common_interceptors.inc:827
    #1 0x55a in std::vector<unsigned char>::reserve(unsigned long) vector.tcc:72
    #2 0x55b in quic::Connection::SendBuffer::append quic-transport/connection_streams.cc:40
    #3 0x55c in quic::Connection::stream_write quic-transport/connection_streams.cc:112

0x6020000f1a30 is located 0 bytes inside of 64-byte region [0x6020000f1a30,0x6020000f1a70)
freed by thread T3 here:
    #0 0x7f4 in operator delete(void*) asan_new_delete.cpp:160
    #1 0x55d in tarnbeck::quic::Connection::~Connection quic-transport/connection.cc:80

SUMMARY: AddressSanitizer: heap-use-after-free quic-transport/connection_streams.cc:112 in ...
Shadow bytes around the buggy address:
  0x0c047fff8340: fa fa 00 00 fa fa 00 00 fa fa 00 00 fa fa 00 00
==4711==ABORTING
"""

UBSAN_REPORT = """\
core/base/codec.cc:88:17: runtime error: signed integer overflow: 2147483647 + 1 in 'int'
    #0 0x55e in tarnbeck::codec::read_varint core/base/codec.cc:88
    #1 0x55f in main apps/endpoint/agent/main.cc:20
SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior core/base/codec.cc:88:17 in
"""

LSAN_REPORT = """\
==99==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 24 byte(s) in 1 object(s) allocated from:
    #0 0x7f5 in operator new(unsigned long)
    #1 0x560 in tarnbeck::make_thing core/thing.cc:9

SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).
"""


def log_lines(prefix, count):
    return "".join(f"[2026-12-28 10:00:{i % 60:02}] [Transfer] {prefix} {i}\n"
                   for i in range(count))


def body(text):
    """The lines of a report as sanitizer_reports() gives them."""
    return text.splitlines()


@pytest.mark.parametrize("log, expected", [
    # An agent's lines before and after: the report alone, its frames and the summary, without
    # the shadow map.
    (log_lines("before", 5) + ASAN_REPORT + log_lines("after", 200),
     [body(ASAN_REPORT)[1:14]]),
    (UBSAN_REPORT + log_lines("after", 3), [body(UBSAN_REPORT)]),
    (log_lines("before", 2) + LSAN_REPORT, [body(LSAN_REPORT)]),
    # Two reports of one run (the second program of a supervisor, say), each on its own.
    (UBSAN_REPORT + log_lines("between", 2) + ASAN_REPORT,
     [body(UBSAN_REPORT), body(ASAN_REPORT)[1:14]]),
    (log_lines("all is well", 50) + "Error: runtime_error thrown\n", []),
], ids=["address", "undefined", "leak", "two", "none"])
def test_sanitizer_reports_are_found_in_a_programs_log(log, expected):
    assert sanitizer_reports(log) == expected


def test_a_report_cut_short_is_quoted_up_to_the_limit():
    # The program ended (or was ended) while it wrote its report: no summary line.
    text = ASAN_REPORT.split("SUMMARY")[0] + log_lines("frames", 300)
    reports = sanitizer_reports(text, limit=20)
    assert len(reports) == 1 and len(reports[0]) == 21
    assert reports[0][0] == body(ASAN_REPORT)[1]
    assert reports[0][-1].startswith("... (")


@pytest.mark.parametrize("code, text", [
    (None, "running"), (0, "ended with 0"), (3, "ended with 3"),
    (-6, "ended by signal 6 (SIGABRT)"), (-11, "ended by signal 11 (SIGSEGV)"),
    (-15, "ended by signal 15 (SIGTERM)")])
def test_how_a_program_ended(code, text):
    assert describe_end(code) == text


def test_kept_logs_are_named_after_the_file_and_the_test(tmp_path):
    assert kept_logs_dir(tmp_path, "x/test_kill.py::test_restart[a b/c]") == \
        tmp_path / "testing" / "e2e" / "failed-logs" / "test_kill" / "test_restart_a_b_c"


# Set in the inner run of the test below, which fails on purpose.
INNER = "TARNBECK_E2E_PROGRAM_LOGS_INNER"

# An agent of a test: logs, then writes a sanitizer's report and aborts, as a program built with
# AddressSanitizer and abort_on_error does; more lines follow the report than a log's last lines
# show.
ABORTING_PROGRAM = """\
import os, sys
sys.stdout.write({before!r})
sys.stdout.write({report!r})
sys.stdout.write({after!r})
sys.stdout.flush()
os.abort()
"""


def test_a_program_that_aborts_with_a_sanitizer_report_is_quoted_and_its_log_kept(programs,
                                                                                  tmp_path,
                                                                                  request):
    if os.environ.get(INNER):
        script = tmp_path / "aborting.py"
        script.write_text(ABORTING_PROGRAM.format(before=log_lines("before", 5),
                                                  report=ASAN_REPORT,
                                                  after=log_lines("after", 100)))
        log_path = programs.root / "tarnbeck-agent-restarted.log"
        with open(log_path, "ab") as log:
            proc = subprocess.Popen([sys.executable, str(script)], stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        programs.track(proc, log_path)
        wait_for(lambda: proc.poll() is not None, what="the program's end")
        pytest.fail("timed out waiting for the receiver recording held chunks")

    build = tmp_path / "build"
    env = dict(os.environ, **{INNER: "1", "TARNBECK_BINARY_DIR": str(build)})
    env.pop("TARNBECK_E2E_PART", None)
    done = subprocess.run([*PYTEST, "-q", "-rs", "-p", "no:cacheprovider",
                           f"--basetemp={tmp_path / 'inner'}",
                           f"{__file__}::{request.node.name}"],
                          env=env, capture_output=True, text=True, timeout=300,
                          cwd=os.path.dirname(__file__))
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    kept = kept_logs_dir(build, request.node.nodeid)
    kept_log = kept / "tarnbeck-agent-restarted.log"
    # The log outlives the test's temporary folder, whole, and the output says where it is.
    assert kept_log.read_text() == log_lines("before", 5) + ASAN_REPORT + log_lines("after", 100)
    assert f"the logs of this test are kept in {kept}" in output
    # The failure quotes the report (the first line and the frames after it) after its
    # traceback, and says how the program ended.
    state = "ended by signal 6 (SIGABRT)"
    assert f"sanitizer report in {kept_log} ({state})" in output
    report = "\n".join(body(ASAN_REPORT)[1:14])
    assert report in output
    # The last lines of the log follow, as before.
    assert f"{kept_log} ({state}), last lines" in output


INNER_FILE = """\
import os


def test_records_its_folder(tmp_path):
    with open(os.environ["RECORD_TO"], "a") as out:
        out.write(str(tmp_path.parent) + "\\n")
    assert os.environ["OUTCOME"] == "pass"
"""


def test_each_pytest_run_has_a_folder_of_its_own_kept_only_after_a_failure(tmp_path):
    # Runs started together never share a folder (one pruning another's was a failure of the
    # suite's own); a passing run's folder goes, a failing one's stays to be looked at.
    inner = tmp_path / "test_inner.py"
    inner.write_text(INNER_FILE)
    record = tmp_path / "folders.txt"
    runs = []
    for outcome in ("pass", "pass", "fail"):
        env = dict(os.environ, RECORD_TO=str(record), OUTCOME=outcome, TMPDIR=str(tmp_path))
        env.pop("TARNBECK_E2E_PART", None)
        runs.append(subprocess.Popen([*PYTEST, "-q", "-p", "no:cacheprovider", str(inner)],
                                     env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True))
    ends = [run.communicate(timeout=120) for run in runs]
    assert [run.returncode for run in runs] == [0, 0, 1], ends
    folders = record.read_text().split()
    assert len(set(folders)) == 3, folders
    kept = [folder for folder in folders if os.path.isdir(folder)]
    assert len(kept) == 1 and f"temporary files kept in {kept[0]}" in ends[2][0], (kept, ends)
