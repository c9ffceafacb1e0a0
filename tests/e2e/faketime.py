"""A program's wall clock stopped at one second, for the throttle's boundary rows."""

from __future__ import annotations

from pathlib import Path

FAKETIME_LIBRARY = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


def frozen_clock(second: int) -> dict[str, str]:
    """Environment for Machine.run that stops the program's clock at `second`:
    time() answers exactly that second for the whole run, however long the run
    takes, so a boundary row of the throttle is exact on a loaded machine.

    Debian's libfaketime, preloaded into the program's process (under Wine into
    the Wine process that runs the .exe; the prefix's running wineserver keeps
    the real clock). Only the wall clock stops: monotonic clocks, which time-outs
    and sleeps use, run on. File times are the kernel's and stay real, so the
    row sets the lock's time relative to `second` itself."""
    if not FAKETIME_LIBRARY.is_file():
        raise RuntimeError(
            f"{FAKETIME_LIBRARY} is missing: scripts/install-deps.sh installs " "Debian's faketime"
        )
    return {
        "LD_PRELOAD": str(FAKETIME_LIBRARY),
        "FAKETIME_FMT": "%s",
        "FAKETIME": str(int(second)),  # no "@": the clock stands still
        "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        # File times pass through unaltered (Wine reads them with stat, which
        # libfaketime would shift otherwise).
        "NO_FAKE_STAT": "1",
        "FAKETIME_NO_CACHE": "1",
        # Under AddressSanitizer its runtime must come first among the
        # libraries; a preloaded one that only wraps the clock calls is fine.
        "ASAN_OPTIONS": "verify_asan_link_order=0",
    }
