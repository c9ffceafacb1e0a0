"""python3 scripts/windows_deps build | verify PREFIX (the package's docstring
says what each does)."""

import os
import signal
import sys

if not __package__:
    # Run as a directory: the package is imported from the directory it lies in.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

import windows_deps  # noqa: E402
from windows_deps import manifest  # noqa: E402


def build(argv):
    # Only a build reads the archive: verify needs none of it.
    from windows_deps import build

    build.build(argv)


def main(argv):
    def terminated(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminated)
    commands = {"build": build, "verify": manifest.verify}
    if not argv or argv[0] not in commands:
        print(windows_deps.__doc__.split("\n\n", 2)[1], file=sys.stderr)
        return 2
    try:
        commands[argv[0]](argv[1:])
    except windows_deps.Stop as e:
        windows_deps.log(f"error: {e}")
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
