"""What one run of the program gave, and the checks the tables make of it.

Streams are compared in the target's console form (Target.console); a failure
names the scenario and shows the whole run.
"""

from __future__ import annotations

import dataclasses
import re
from typing import TYPE_CHECKING, Sequence

from texts import show

if TYPE_CHECKING:
    from machines import Target


@dataclasses.dataclass
class Result:
    args: list[str]
    stdout: bytes
    stderr: bytes
    code: int | None  # None: killed after the time limit
    seconds: float

    def __str__(self) -> str:
        return (
            f"  arguments: {self.args!r}\n  exit code: {self.code!r}\n"
            f"  seconds:   {self.seconds:.2f}\n"
            f"  stdout:    {show(self.stdout)}\n  stderr:    {show(self.stderr)}"
        )


def expect(
    result: Result,
    *,
    stdout: bytes | None = None,
    stderr: bytes | None = None,
    code: int | None = None,
    scenario: str = "",
) -> None:
    """Compare the streams (already in the target's console form) and the exit code."""
    problems = []
    if result.code is None:
        problems.append("the program did not end within its time limit and was killed")
    if stdout is not None and result.stdout != stdout:
        problems.append(f"stdout expected {show(stdout)}\n         actual   {show(result.stdout)}")
    if stderr is not None and result.stderr != stderr:
        problems.append(f"stderr expected {show(stderr)}\n         actual   {show(result.stderr)}")
    if code is not None and result.code != code:
        problems.append(f"exit code expected {code}, actual {result.code}")
    if problems:
        head = f"scenario {scenario}: " if scenario else ""
        raise AssertionError(head + "\n  ".join(problems) + "\nrun:\n" + str(result))


def expect_each(results: Sequence[Result], service, **wanted) -> None:
    """Checks every run, not only up to the first that fails: when one run never
    reaches a held service, the first run to arrive is the first to reach its
    own time bound, so the first failure is seldom the cause."""
    problems = []
    for i, result in enumerate(results):
        try:
            expect(result, scenario=f"run {i} of {len(results)}", **wanted)
        except AssertionError as error:
            problems.append(str(error))
    assert not problems, (
        f"{len(problems)} of {len(results)} runs failed; the service saw "
        f"{len(service.connects)} CONNECT requests and {len(service.requests)} reports:\n"
        + "\n".join(problems)
    )


def expect_one_line(result: Result, target: Target, pattern: bytes, scenario: str = "") -> bytes:
    """Standard error must be exactly one line matching the regular expression `pattern`."""
    end = target.console(b"\n")
    err = result.stderr
    line = err[: -len(end)] if err.endswith(end) else None
    if line is None or b"\n" in line or not re.fullmatch(pattern, line, re.S):
        raise AssertionError(
            f"scenario {scenario}: stderr should be one line matching " f"{pattern!r}\nrun:\n{result}"
        )
    return line
