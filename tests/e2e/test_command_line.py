"""Options, positional words, permutation and getopt_long's rejections.

Every row runs on a machine whose discovered version is 17.8.11 (build 1708),
so that a version option visibly replaces the version and leaves the build.
A dry run is checked through its printed form; a row that must not be a dry
run is sent to the local service and checked through the body it received.
"""

from dataclasses import dataclass, field

import pytest

from results import expect
from texts import NOTHING_DISCOVERED, SENT, Rejection, assert_form, form

REPORT = b"command line report\n"
DISCOVERED = dict(NOTHING_DISCOVERED, product_version=b"17.8.11", product_build=b"1708", content=REPORT)


@dataclass
class Case:
    id: str
    args: list[str]
    fields: dict = field(default_factory=dict)
    dry: bool = True
    rejected: tuple[Rejection, ...] = ()
    env: dict = field(default_factory=dict)
    stdin: bytes = REPORT

    def param(self):
        return pytest.param(self, id=self.id)


POSIX = {"POSIXLY_CORRECT": "1"}
X = Rejection

CASES = [
    # No options at all.
    Case("no arguments and empty input is sent", [], {"content": b""}, dry=False, stdin=b""),
    Case("no arguments is sent", [], dry=False),
    # The dry-run switch.
    Case("-n", ["-n"]),
    Case("--dry-run", ["--dry-run"]),
    Case("--dry is a prefix of --dry-run", ["--dry"]),
    Case("--d is a prefix of --dry-run", ["--d"]),
    Case("-n twice", ["-n", "-n"]),
    # Positional words.
    # Each word's field and value, and that a later one wins, are the table of
    # command_line_test.cpp; here the program applies them to its form.
    Case(
        "content and level words are independent",
        ["-n", "warning", "zorb", "install"],
        {"level_id": "2", "content_type_id": "2"},
    ),
    Case(
        "words in another case or spelling are ignored",
        ["-n", "Install", "BACKEND", "Error", "WARNING", "zorbs", "java", "", "error ", " install"],
    ),
    Case("a lone dash is a word and parsing goes on", ["-", "-n", "-"]),
    # Permutation.
    Case(
        "words before and after an option",
        ["error", "-n", "install"],
        {"level_id": "1", "content_type_id": "2"},
    ),
    Case(
        "options after words",
        ["install", "error", "-v", "2.0", "-n"],
        {"level_id": "1", "content_type_id": "2", "product_version": "2.0"},
    ),
    Case(
        "POSIXLY_CORRECT makes -n after a word a word",
        ["error", "-n", "install"],
        {"level_id": "1", "content_type_id": "2"},
        dry=False,
        env=POSIX,
    ),
    Case(
        "POSIXLY_CORRECT still takes options before the first word",
        ["-n", "-v", "2.0", "error"],
        {"product_version": "2.0", "level_id": "1"},
        env=POSIX,
    ),
    Case(
        "POSIXLY_CORRECT: nothing after the first word is rejected",
        ["-n", "install", "-x", "-v", "9.9", "--foo"],
        {"content_type_id": "2"},
        env=POSIX,
    ),
    # The end of the options.
    Case("-- makes -n a word", ["--", "-n"], dry=False),
    Case(
        "-- makes every later option a word",
        ["-n", "--", "install", "-v", "9.9", "--dry-run", "-x"],
        {"content_type_id": "2"},
    ),
    # The version override.
    Case("-v with the next word", ["-v", "1.2", "-n"], {"product_version": "1.2"}),
    Case("-v with the version attached", ["-v1.2", "-n"], {"product_version": "1.2"}),
    Case("--version with the next word", ["--version", "1.2", "-n"], {"product_version": "1.2"}),
    Case("--version=", ["--version=1.2", "-n"], {"product_version": "1.2"}),
    Case("--ver is a prefix of --version", ["--ver", "1.2", "-n"], {"product_version": "1.2"}),
    Case("--ver= is a prefix of --version", ["--ver=1.2", "-n"], {"product_version": "1.2"}),
    Case("-n and -v in one word", ["-nv1.2"], {"product_version": "1.2"}),
    Case("the last version wins", ["-v", "1.2", "-n", "--version", "3.4"], {"product_version": "3.4"}),
    Case("an empty -v keeps the discovered version", ["-v", "", "-n"]),
    Case("an empty --version= keeps the discovered version", ["--version=", "-n"]),
    Case("a later empty -v undoes an earlier one", ["-v", "1.2", "-v", "", "-n"]),
    Case("-v takes a level word as its argument", ["-n", "-v", "error"], {"product_version": "error"}),
    Case("-v takes -n as its argument", ["-v", "-n"], {"product_version": "-n"}, dry=False),
    Case(
        "version with spaces and slashes",
        ["-n", "--version", "1.2 beta/3"],
        {"product_version": "1.2 beta/3"},
    ),
    # Rejected options: reported, skipped, the run goes on with exit code 0.
    Case("-v at the end", ["-n", "-v"], rejected=(X.letter_needs_argument("v"),)),
    Case(
        "--version at the end", ["-n", "--version"], rejected=(X.long_needs_argument("version", "version"),)
    ),
    Case("--ver at the end", ["-n", "--ver"], rejected=(X.long_needs_argument("ver", "version"),)),
    Case("unknown -x", ["-x", "-n"], rejected=(X.unknown_letter("x"),)),
    Case("unknown -x, report still sent", ["-x"], dry=False, rejected=(X.unknown_letter("x"),)),
    Case("unknown letter after -n in one word", ["-nx"], rejected=(X.unknown_letter("x"),)),
    Case(
        "options are case-sensitive",
        ["-n", "-V", "1.2", "-N"],
        rejected=(X.unknown_letter("V"), X.unknown_letter("N")),
    ),
    Case("unknown --foo", ["-n", "--foo"], rejected=(X.unknown_long("foo"),)),
    Case("unknown --foo=bar", ["-n", "--foo=bar"], rejected=(X.unknown_long("foo=bar"),)),
    Case("--dry-runs is not --dry-run", ["-n", "--dry-runs"], rejected=(X.unknown_long("dry-runs"),)),
    Case("long options are case-sensitive", ["-n", "--DRY-RUN"], rejected=(X.unknown_long("DRY-RUN"),)),
    Case(
        "--dry-run=1 is no dry run",
        ["--dry-run=1"],
        dry=False,
        rejected=(X.long_takes_no_argument("dry-run=1", "dry-run"),),
    ),
    Case(
        "--dry=yes is no dry run",
        ["--dry=yes"],
        dry=False,
        rejected=(X.long_takes_no_argument("dry=yes", "dry-run"),),
    ),
    Case(
        "two rejections in order",
        ["-y", "-n", "--bar"],
        rejected=(X.unknown_letter("y"), X.unknown_long("bar")),
    ),
    Case(
        "a rejection between good options",
        ["-v", "1.2", "-q", "-n", "error"],
        {"product_version": "1.2", "level_id": "1"},
        rejected=(X.unknown_letter("q"),),
    ),
]


def prepare(machine):
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.write_product_file("version", b"17.8.11 Debian 12 1708\n")


@pytest.mark.parametrize("case", [c.param() for c in CASES])
def test_command_line(case, machine, target, request):
    prepare(machine)
    service = None if case.dry else request.getfixturevalue("service")
    result = machine.run(
        case.args, case.stdin, env=case.env, proxy=service.proxy_url if service else "refusing"
    )
    stderr = target.lines(*[line for r in case.rejected for line in target.rejection_lines(r)])
    pairs = form(DISCOVERED, **case.fields)
    if case.dry:
        expect(result, stdout=target.dry_run_stdout(pairs), stderr=stderr, code=0, scenario=case.id)
    else:
        expect(result, stdout=target.lines(SENT), stderr=stderr, code=0, scenario=case.id)
        assert len(service.requests) == 1, f"{case.id}: one request, got {service.requests}"
        assert_form(pairs, service.requests[0].body, f"{case.id}: body received")
