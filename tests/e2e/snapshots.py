"""What stands at a path, and every entry of a tree, compared before and after a run.

The throttle rows check that a run changed nothing it did not make: links are
looked at, never through.
"""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path


@dataclasses.dataclass(frozen=True)
class Entry:
    """What stands at a path: kind ('absent', 'file', 'dir'), mtime, content or listing."""

    kind: str
    mtime_ns: int = 0
    content: bytes = b""
    listing: tuple[str, ...] = ()

    @staticmethod
    def at(path: Path) -> "Entry":
        try:
            st = path.lstat()
        except FileNotFoundError:
            return Entry("absent")
        if path.is_dir() and not path.is_symlink():
            listing = tuple(sorted(str(p.relative_to(path)) for p in path.rglob("*")))
            return Entry("dir", st.st_mtime_ns, listing=listing)
        return Entry("file", st.st_mtime_ns, path.read_bytes())

    @property
    def mtime(self) -> float:
        return self.mtime_ns / 1e9


def tree_snapshot(top: Path) -> dict[str, tuple[Entry, bool]]:
    """Every entry below `top`, itself included, and whether it is a link;
    links are looked at, never through."""
    paths = [top, *sorted(top.rglob("*"))]
    return {str(p.relative_to(top)): (Entry.at(p), p.is_symlink()) for p in paths}


def set_mtime(path: Path, seconds: int) -> None:
    os.utime(path, ns=(seconds * 10**9, seconds * 10**9), follow_symlinks=False)
