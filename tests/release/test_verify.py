"""A published release checked from outside it by scripts/verify-release.py:
the maker's signature of the sums, the sums, the executable's signer, the
buildinfo against the zip it came with, and a rebuild from the buildinfo in
a clone of its own with the shipped signature attached. MATCH only for the
maker's release; for every other set, the first thing that differs, or why
the check cannot be made."""

import functools
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import PASSWORD, Release, build_info, fingerprint, make_pki, sha256, sign_exe
from test_reproducible import checkout, git

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import release_records  # noqa: E402


def make_release(release, source, out, pki, exe=None):
    env = dict(os.environ, GLITCHPOST_SIGNING_PASSWORD=PASSWORD)
    env.pop("SOURCE_DATE_EPOCH", None)
    made = subprocess.run(
        release.make_release_command(exe or f"{release.build_dir}/glitchpost.exe", out, source_dir=source)
        + ["--signing-cert", str(pki / "signer.p12")],
        capture_output=True,
        text=True,
        env=env,
    )
    assert made.returncode == 0, made.stdout + made.stderr
    return out


@pytest.fixture(scope="module")
def maker(release, tmp_path_factory):
    """A signed release as the maker publishes it, made from a clean clone of
    this tree's state (its uncommitted changes in a commit of their own),
    and the maker's code-signing PKI."""
    base = tmp_path_factory.mktemp("maker")
    (base / "pki").mkdir()
    pki = make_pki(base / "pki")
    commit = git("stash", "create", cwd=release.source_dir) or git(
        "rev-parse", "HEAD", cwd=release.source_dir
    )
    source = checkout(release, commit, base / "maker-checkout" / "glitchpost")
    out = make_release(release, source, base / "downloads", pki)
    assert build_info(out / f"{release.package_name}.buildinfo.txt")["Commit"] == commit
    return {"downloads": out, "pki": pki, "source": source, "base": base}


def verify(release, maker, directory, ca=True, signer="signer", work=None, deps_prefix=None):
    """verify-release.py run on directory, told the thumbprint of signer's
    certificate (of the maker's PKI; None: told none) and, with ca, the
    maker's CA."""
    command = [
        sys.executable,
        f"{release.source_dir}/scripts/verify-release.py",
        str(directory),
        "--repository",
        release.source_dir,
        "--deps-prefix",
        str(deps_prefix or release.deps_prefix),
    ]
    if signer:
        command += ["--signer-sha256", fingerprint(maker["pki"] / f"{signer}.pem")]
    if ca:
        command += ["--ca-file", str(maker["pki"] / "ca.pem")]
    if work:
        command += ["--work", str(work)]
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    return subprocess.run(command, capture_output=True, text=True, env=env)


def verdict(result):
    """The last line, which is the verdict; the only line that may say MATCH."""
    lines = result.stdout.splitlines()
    assert lines, result.stderr
    assert not [line for line in lines[:-1] if line.startswith(("MATCH", "DIFFERENT", "CANNOT TELL"))]
    return lines[-1]


def copy_downloads(maker, tmp_path):
    """The four published files, as a stranger downloads them."""
    downloads = tmp_path / "downloads"
    downloads.mkdir(parents=True)
    for name in os.listdir(maker["downloads"]):
        if name != "glitchpost.exe.debug":
            shutil.copy(maker["downloads"] / name, downloads)
    return downloads


def resign(directory, pki, signer="signer"):
    """SHA256SUMS written again for the files it lists, as they are now, and
    signed again with the key of signer: what only a holder of that key can do."""
    sums = directory / "SHA256SUMS"
    lines = []
    for line in sums.read_text().splitlines():
        digest, name = line.split("  ", 1)
        # The symbols stay with the maker: their line is kept as it was.
        lines.append(f"{sha256(directory / name) if (directory / name).exists() else digest}  {name}\n")
    sums.write_text("".join(lines))
    subprocess.run(
        ["openssl", "cms", "-sign", "-binary", "-nosmimecap", "-in", str(sums), "-outform", "DER"]
        + ["-signer", str(pki / f"{signer}.pem"), "-inkey", str(pki / f"{signer}.key")]
        + ["-out", str(directory / "SHA256SUMS.p7s")],
        check=True,
        capture_output=True,
    )


def replace_member(zip_path, member, data):
    """The zip with one member's bytes replaced, every entry's other facts kept."""
    with zipfile.ZipFile(zip_path) as z:
        entries = [(info, data if info.filename == member else z.read(info)) for info in z.infolist()]
    with zipfile.ZipFile(zip_path, "w") as z:
        for info, content in entries:
            z.writestr(info, content, compresslevel=9)


def shipped_exe(release, directory):
    with zipfile.ZipFile(directory / f"{release.package_name}.zip") as z:
        return z.read("glitchpost.exe")


def flipped(data, at):
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


# --- refusals found before any rebuild ---------------------------------------------


def another_p7s(release, maker, d, tmp_path):
    resign(d, maker["pki"], "other")


def changed_sums(release, maker, d, tmp_path):
    sums = d / "SHA256SUMS"
    sums.write_bytes(flipped(sums.read_bytes(), 3))


def exe_byte_changed(release, maker, d, tmp_path):
    exe = shipped_exe(release, d)
    replace_member(d / f"{release.package_name}.zip", "glitchpost.exe", flipped(exe, 0x1000 + len(exe) // 4))


def exe_byte_changed_sums_redone(release, maker, d, tmp_path):
    exe_byte_changed(release, maker, d, tmp_path)
    resign(d, maker["pki"])


def exe_signed_by(signer, release, maker, d, tmp_path):
    """The build's exe signed with signer's key in the zip, in sums the maker signed again."""
    exe = sign_exe(release, maker["pki"], signer, tmp_path / f"{signer}-signed.exe").read_bytes()
    replace_member(d / f"{release.package_name}.zip", "glitchpost.exe", exe)
    resign(d, maker["pki"])


def unsigned_exe(release, maker, d, tmp_path):
    with open(f"{release.build_dir}/glitchpost.exe", "rb") as f:
        replace_member(d / f"{release.package_name}.zip", "glitchpost.exe", f.read())
    resign(d, maker["pki"])


def zip_renamed(release, maker, d, tmp_path):
    (d / f"{release.package_name}.zip").rename(d / "glitchpost-9.9.9-windows-x64.zip")
    sums = d / "SHA256SUMS"
    sums.write_text(
        sums.read_text().replace(f"{release.package_name}.zip", "glitchpost-9.9.9-windows-x64.zip")
    )
    resign(d, maker["pki"])


def another_release(maker, release):
    """The maker's release of another commit (the next one on the same
    version): its own four files, all signed by the maker."""
    out = maker["base"] / "another-release"
    if not out.exists():
        source = maker["source"]
        git("-c", "user.name=maker", "-c", "user.email=maker@example.org", "commit", "--quiet",
            "--allow-empty", "-m", "Another release", cwd=source)  # fmt: skip
        make_release(release, source, out, maker["pki"])
        git("reset", "--quiet", "--hard", "HEAD~1", cwd=source)
    return out


def buildinfo_of_another_release(release, maker, d, tmp_path):
    name = f"{release.package_name}.buildinfo.txt"
    shutil.copy(another_release(maker, release) / name, d / name)


def buildinfo_of_another_release_sums_redone(release, maker, d, tmp_path):
    buildinfo_of_another_release(release, maker, d, tmp_path)
    resign(d, maker["pki"])


def no_p7s(release, maker, d, tmp_path):
    (d / "SHA256SUMS.p7s").unlink()


def no_buildinfo(release, maker, d, tmp_path):
    (d / f"{release.package_name}.buildinfo.txt").unlink()


# name, what is done to the published files, verify's keywords that differ, exit
# code, how the verdict begins and what else it says.
REFUSALS = [
    ("a p7s of another key", another_p7s, {}, 1,
     "DIFFERENT: SHA256SUMS.p7s: signed by CN=someone else's signer", "not by the certificate"),
    ("changed sums", changed_sums, {}, 1,
     "DIFFERENT: SHA256SUMS: SHA256SUMS.p7s is no signature of it that holds", ""),
    ("no thumbprint", None, {"signer": None}, 2, "CANNOT TELL: no --signer-sha256", ""),
    ("another thumbprint", None, {"signer": "other"}, 1,
     "DIFFERENT: SHA256SUMS.p7s: signed by CN=glitchpost test signer", "not by the certificate"),
    ("a changed exe byte, sums redone", exe_byte_changed_sums_redone, {}, 1,
     "DIFFERENT: glitchpost.exe: its bytes are not the ones its signature signs", ""),
    ("a changed exe byte", exe_byte_changed, {}, 1, "DIFFERENT: glitchpost-", ".zip: its SHA-256 is"),
    ("an exe of another key", functools.partial(exe_signed_by, "other"), {}, 1,
     "DIFFERENT: glitchpost.exe: signed by CN=someone else's signer", "not by the certificate"),
    # The same build, signed again by the maker: another executable than the recorded one.
    ("the build signed again", functools.partial(exe_signed_by, "signer"), {}, 1,
     "DIFFERENT: Shipped-Exe-SHA256: the buildinfo records", "the zip's glitchpost.exe has"),
    ("the zip renamed", zip_renamed, {}, 1,
     "DIFFERENT: Package: the buildinfo records", "the zip is glitchpost-9"),
    ("an unsigned exe", unsigned_exe, {}, 1,
     "DIFFERENT: glitchpost.exe: carries no Authenticode signature", ""),
    ("the buildinfo of another release", buildinfo_of_another_release, {}, 1,
     "DIFFERENT: glitchpost-", ".buildinfo.txt: its SHA-256 is"),
    ("the buildinfo of another release, sums redone", buildinfo_of_another_release_sums_redone, {}, 1,
     "DIFFERENT: Commit: the zip's bill of materials gives", ""),
    ("no p7s", no_p7s, {}, 2, "CANNOT TELL: ", "holds no SHA256SUMS.p7s"),
    ("no buildinfo", no_buildinfo, {}, 2, "CANNOT TELL: ", ".buildinfo.txt, which SHA256SUMS lists"),
    # The run's CA is in no system store: the chain cannot be checked there.
    ("no CA file", None, {"ca": False}, 2, "CANNOT TELL: glitchpost.exe: its signature does not verify "
     "against the system's CAs", "give the maker's CA as --ca-file"),
]  # fmt: skip


@pytest.mark.parametrize(
    "case,change,options,code,begins,says", REFUSALS, ids=[r[0].replace(" ", "-") for r in REFUSALS]
)
def test_01_refusals_before_a_rebuild(release, maker, tmp_path, case, change, options, code, begins, says):
    downloads = copy_downloads(maker, tmp_path)
    if change:
        change(release, maker, downloads, tmp_path)
    work = tmp_path / "work"
    result = verify(release, maker, downloads, work=work, **options)
    line = verdict(result)
    assert result.returncode == code, result.stdout + result.stderr
    assert line.startswith(begins) and says in line, line
    # Found before anything was built.
    assert not (work / "build").exists()


def field_rows(config):
    """Each field of the release's buildinfo, whatever its name, once: all
    but where the dependencies' sources were fetched (the maker's account
    of one fetch, which the rebuild does not reproduce)."""
    pairs = release_records.read(Release(config).build_info)
    return list(dict.fromkeys(k for k, _ in pairs if k not in release_records.PROVENANCE))


def pytest_generate_tests(metafunc):
    if "field" in metafunc.fixturenames:
        metafunc.parametrize("field", field_rows(metafunc.config))


def changed_value(value):
    """value with one character changed: the last of its middle line."""
    lines = value.split("\n")
    middle = len(lines) // 2
    line = lines[middle]
    lines[middle] = line[:-1] + ("1" if line.endswith("0") else "0")
    return "\n".join(lines)


def test_02_a_buildinfo_field_changed_with_sums_and_signature_redone_is_named(
    release, maker, tmp_path, field
):
    """What only the maker's key can do: a buildinfo that says something
    else of one field, in sums signed again. The field is named, before any
    rebuild (which takes its settings from the buildinfo and would find
    only that the executable is another)."""
    downloads = copy_downloads(maker, tmp_path)
    info = downloads / f"{release.package_name}.buildinfo.txt"
    text = info.read_text()
    pairs = release_records.read(info)
    comments = [line for line in text.split("\n") if line.startswith("#")]

    def written(pairs):
        return "\n".join(comments + [release_records.format_pair(k, v) for k, v in pairs]) + "\n"

    assert written(pairs) == text
    at = next(i for i, (k, _) in enumerate(pairs) if k == field)
    pairs[at] = (field, changed_value(pairs[at][1]))
    info.write_text(written(pairs))
    resign(downloads, maker["pki"])
    work = tmp_path / "work"
    result = verify(release, maker, downloads, work=work)
    line = verdict(result)
    assert result.returncode == 1, result.stdout + result.stderr
    assert line.startswith(f"DIFFERENT: {field}: "), line
    assert not (work / "build").exists()


# --- the rebuild ---------------------------------------------------------------------


def test_03_the_maker_s_release_matches_its_rebuild(release, maker, tmp_path):
    downloads = copy_downloads(maker, tmp_path)
    work = tmp_path / "a" / "quite" / "different" / "place"
    result = verify(release, maker, downloads, work=work)
    line = verdict(result)
    assert result.returncode == 0, result.stdout + result.stderr
    assert line.startswith("MATCH: ")
    for name in ("glitchpost.exe", f"{release.package_name}.zip", f"{release.package_name}.buildinfo.txt"):
        assert name in line.split(" gives ", 1)[1], line
    # Checked here too, apart from the script's own verdict.
    rebuilt = work / "build" / "release"
    for name in (f"{release.package_name}.zip", f"{release.package_name}.buildinfo.txt", "SHA256SUMS"):
        assert (rebuilt / name).read_bytes() == (downloads / name).read_bytes(), name
    assert (
        git("rev-parse", "HEAD", cwd=work / "src")
        == build_info(rebuilt / f"{release.package_name}.buildinfo.txt")["Commit"]
    )


def moved_on(record):
    """archive.txt as a fetch of the same sources after another upload to
    every suite records it: each index's Date and SHA-256 are new."""
    out = []
    for line in record.splitlines():
        if line.startswith("Date: "):
            line = "Date: Sun, 03 Jan 2027 09:00:00 UTC"
        elif line.startswith("Sources-SHA256: "):
            line = "Sources-SHA256: " + hashlib.sha256(line.encode()).hexdigest()
        out.append(line)
    return "\n".join(out) + "\n"


def test_03b_a_rebuild_matches_after_the_archive_s_indices_moved_on(release, maker, tmp_path):
    """The rebuilder's prefix holds the same files, fetched after the archive
    listed another upload: only its record of that fetch differs."""
    name = os.path.basename(os.path.normpath(release.deps_prefix))
    later = tmp_path / "rebuilder-cache" / name
    # Linked, not copied (about 200 MB); archive.txt a file of the row's own.
    shutil.copytree(release.deps_prefix, later, symlinks=True, copy_function=os.link)
    record = later / "archive.txt"
    text = record.read_text()
    record.unlink()
    record.write_text(moved_on(text))
    assert moved_on(text) != text
    downloads = copy_downloads(maker, tmp_path)
    work = tmp_path / "work"
    result = verify(release, maker, downloads, work=work, deps_prefix=later)
    line = verdict(result)
    assert result.returncode == 0, result.stdout + result.stderr
    assert line.startswith("MATCH: "), line
    assert "another archive state than the release's" in result.stdout
    rebuilt = work / "build" / "release"
    zip_name = f"{release.package_name}.zip"
    assert (rebuilt / zip_name).read_bytes() == (downloads / zip_name).read_bytes()
    # The rebuild's buildinfo records its own fetch, and nothing else differs.
    given = build_info(downloads / f"{release.package_name}.buildinfo.txt")
    again = build_info(rebuilt / f"{release.package_name}.buildinfo.txt")
    assert {k for k in given if given[k] != again.get(k)} == {"Archive-Index"}


def test_04_what_only_the_rebuild_finds(release, maker, tmp_path):
    """Sets that hold together and carry the maker's signatures, yet are
    not what the commit builds: an executable other than the build's,
    signed and recorded by the maker's own tools, and a zip with a changed
    README.txt."""
    built = open(f"{release.build_dir}/glitchpost.exe", "rb").read()
    # A byte of the read-only data, as a changed build setting would change it.
    other_exe = tmp_path / "other-build.exe"
    other_exe.write_bytes(flipped(built, built.index(release.feedback_url.encode()) + len("https://")))
    other = make_release(release, maker["source"], tmp_path / "other-build", maker["pki"], exe=other_exe)
    (other / "glitchpost.exe.debug").unlink()

    readme = copy_downloads(maker, tmp_path / "readme")
    zip_path = readme / f"{release.package_name}.zip"
    with zipfile.ZipFile(zip_path) as z:
        text = z.read("README.txt")
    replace_member(zip_path, "README.txt", text.replace(b"Usage", b"Usaje", 1))
    resign(readme, maker["pki"])

    for directory, begins, says in (
        (other, "DIFFERENT: Unsigned-Exe-SHA256: the rebuild gives", "glitchpost.exe first differs at byte"),
        (readme, f"DIFFERENT: {release.package_name}.zip: its README.txt is not the rebuild's", ""),
    ):
        result = verify(release, maker, directory, work=directory.parent / f"{directory.name}-work")
        line = verdict(result)
        assert result.returncode == 1, result.stdout + result.stderr
        assert line.startswith(begins) and says in line, line
        assert (directory.parent / f"{directory.name}-work" / "build" / "release").is_dir()
