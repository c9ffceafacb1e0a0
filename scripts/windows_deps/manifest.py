"""The prefix's manifest and the name that anchors it: what `verify` checks,
with nothing but Python's own modules (CMake runs it at every configure)."""

import concurrent.futures
import hashlib
import os
import re

from windows_deps import Stop

MANIFEST = "files.sha256"
COMPLETE = ".complete"
# Where this copy's sources were fetched from and what the archive's indices
# said then: a later build from the same sources, fetched from a snapshot, a
# mirror or an archive whose indices moved on, is the same prefix.
PROVENANCE = "archive.txt"
# Not listed in the manifest; anything else the prefix holds is.
UNLISTED = (MANIFEST, COMPLETE, PROVENANCE)

# The SHA-256 of the manifest, kept outside the prefix: in the name of its
# directory (and so in every record that names the prefix). Whoever changes a
# file and writes a new manifest over it also has to rename the directory,
# and the release's records then name another prefix than the one built.
ANCHOR = "-m"


def workers():
    """The processors this run may use (a taskset pinning included)."""
    return len(os.sched_getaffinity(0))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def prefix_files(prefix):
    """Relative paths of everything in prefix the manifest lists; links are
    returned too, to be refused, also under an unlisted name."""
    found = []
    for root, dirs, files in os.walk(prefix):
        for d in list(dirs):
            if os.path.islink(os.path.join(root, d)):
                found.append(os.path.relpath(os.path.join(root, d), prefix))
                dirs.remove(d)
        for name in files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, prefix)
            if rel not in UNLISTED or os.path.islink(path):
                found.append(rel)
    return sorted(p.replace(os.sep, "/") for p in found)


def hash_all(prefix, rels):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(16, workers())) as pool:
        return dict(zip(rels, pool.map(lambda r: sha256_file(os.path.join(prefix, r)), rels)))


def write_manifest(prefix):
    rels = prefix_files(prefix)
    sums = hash_all(prefix, rels)
    tmp = os.path.join(prefix, MANIFEST + ".tmp")
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        for rel in rels:
            f.write(f"{sums[rel]}  {rel}\n")
    os.rename(tmp, os.path.join(prefix, MANIFEST))


def check_prefix(prefix):
    """None when prefix holds exactly what its manifest lists, else the first
    difference, naming the file."""
    manifest = os.path.join(prefix, MANIFEST)
    try:
        with open(manifest, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return f"{manifest}: {e.strerror} (a prefix without a manifest is not used: rebuild it)"
    listed = {}
    for number, line in enumerate(lines, 1):
        sha, sep, rel = line.partition("  ")
        if not sep or not re.fullmatch(r"[0-9a-f]{64}", sha) or not rel:
            return f"{manifest}:{number}: not a line of a manifest"
        if rel in UNLISTED:
            return (
                f"{manifest}:{number}: lists {rel}, as a build before this one's did: "
                "build the prefix anew with scripts/build-windows-deps.sh"
            )
        listed[rel] = sha
    found = prefix_files(prefix)
    for rel in found:
        if rel not in listed:
            return f"{os.path.join(prefix, rel)}: not listed in {MANIFEST}"
        if os.path.islink(os.path.join(prefix, rel)):
            return f"{os.path.join(prefix, rel)}: is a symbolic link"
    for rel in listed:
        if rel not in found:
            return f"{os.path.join(prefix, rel)}: listed in {MANIFEST} but missing"
    sums = hash_all(prefix, found)
    for rel in found:
        if sums[rel] != listed[rel]:
            return f"{os.path.join(prefix, rel)}: SHA-256 {sums[rel]}, {MANIFEST} lists {listed[rel]}"
    return None


def manifest_sha256(prefix):
    return sha256_file(os.path.join(prefix, MANIFEST))


def anchored_name(key, prefix):
    """The directory name of a prefix of key whose manifest is written."""
    return key + ANCHOR + manifest_sha256(prefix)


def check_anchor(prefix):
    """None when the name of prefix carries the SHA-256 of its manifest, else
    why not."""
    name = os.path.basename(os.path.normpath(prefix))
    m = re.search(re.escape(ANCHOR) + r"([0-9a-f]{64})$", name)
    if not m:
        return (
            f"{prefix}: its name does not end with {ANCHOR}<SHA-256 of its {MANIFEST}> "
            "(a prefix keeps the name it was built with wherever it is copied)"
        )
    try:
        found = manifest_sha256(prefix)
    except OSError as e:
        return f"{os.path.join(prefix, MANIFEST)}: {e.strerror} (a prefix without a manifest is not used)"
    if found != m.group(1):
        return (
            f"{os.path.join(prefix, MANIFEST)}: SHA-256 {found}, the directory name says {m.group(1)} "
            "(the manifest was written again after the build)"
        )
    return None


def prefix_problem(prefix):
    """None when prefix is the one its name says and holds what it listed."""
    return check_anchor(prefix) or check_prefix(prefix)


def verify(argv):
    if len(argv) != 1:
        raise Stop("usage: python3 scripts/windows_deps verify PREFIX")
    problem = prefix_problem(argv[0])
    if problem:
        raise Stop(f"the dependency prefix differs from what was built: {problem}")
