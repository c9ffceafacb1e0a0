"""Facts about the components: purl and CPE, and the SPDX licence of what is
linked, from Debian's machine-readable copyright files."""

import re

import pytest

from conftest import RECORDED
from windows_deps import Stop, licences


def test_07_purl_and_cpe_follow_the_origin(tmp_path):
    assert licences.component_ids("openssl", "3.0.22-1~deb12u2", "upstream", "openssl:openssl") == (
        "pkg:generic/openssl@3.0.22",
        "cpe:2.3:a:openssl:openssl:3.0.22:*:*:*:*:*:*:*",
    )
    assert licences.component_ids(
        "curl", "7.88.1-10+deb12u15", "debian", "haxx:curl", distro="debian-12"
    ) == (
        "pkg:deb/debian/curl@7.88.1-10+deb12u15?arch=source&distro=debian-12",
        "",
    )
    # Where that version stays, whichever archive listed it when it was fetched.
    assert (
        licences.source_location("nghttp2", "1.52.0-1+deb12u3")
        == "https://snapshot.debian.org/package/nghttp2/1.52.0-1%2Bdeb12u3/"
    )
    # The distro qualifier is the builder's release, whose apt lists name the sources.
    release = tmp_path / "os-release"
    release.write_text('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_ID="12"\n')
    assert licences.debian_distro(release) == "debian-12"
    release.write_text("ID=ubuntu\nVERSION_ID=24.04\n")
    with pytest.raises(Stop):
        licences.debian_distro(release)


# Debian's copyright file, the component's linked directories, and the SPDX
# expression: a name SPDX knows (expat, BSD-3-clause) by its identifier,
# others as LicenseRef- of the source package; DEP-5's last match wins.
LINKED_LICENCES = [
    (
        "copyright-mingw-w64.txt",
        "mingw-w64 runtime",
        "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-mingw-w64-Lucent"
        " AND LicenseRef-mingw-w64-David-Gay AND LicenseRef-mingw-w64-Permissive-Sun"
        " AND LicenseRef-mingw-w64-Keith-Marshall AND LicenseRef-mingw-w64-BSD-2-clause-NetBSD AND ISC"
        " AND BSD-3-Clause",
    ),
    # "*" (ZPL-2.1) is overridden whole by "mingw-w64-libraries/winpthreads/*".
    (
        "copyright-mingw-w64.txt",
        "winpthreads",
        "MIT AND LicenseRef-mingw-w64-BSD-3-clause-Lockless AND LicenseRef-mingw-w64-public-domain"
        " AND BSD-3-Clause",
    ),
    # Only lib/ and include/: not the build scripts' GPL, nor the tests' BSD-4-Clause-UC.
    ("copyright-curl.txt", "curl", "curl AND ISC AND BSD-3-Clause"),
]


@pytest.mark.parametrize("recording,name,expression", LINKED_LICENCES, ids=[c[1] for c in LINKED_LICENCES])
def test_07b_licence_of_what_is_linked_from_debian_copyright(recording, name, expression):
    package = {"curl": "curl"}.get(name, "mingw-w64")
    got, texts = licences.linked_licence(
        (RECORDED / recording).read_text(), package, *licences.LINKED_PATHS[name]
    )
    assert got == expression
    # Every LicenseRef- comes with its text from the same file.
    assert sorted(texts) == sorted(set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", expression)))
    if name == "mingw-w64 runtime":
        assert texts["LicenseRef-mingw-w64-public-domain"].startswith("This file has no copyright")
        assert "the name of Lucent or any of its entities" in texts["LicenseRef-mingw-w64-Lucent"]


def test_07c_copyright_file_faults_stop():
    header = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
    no_text = header + "Files: *\nCopyright: 2020 someone\nLicense: Odd-Licence\n"
    with pytest.raises(Stop, match="no licence text for LicenseRef-x-Odd-Licence"):
        licences.linked_licence(no_text, "x", ("lib/",))
    with pytest.raises(Stop, match="not a machine-readable copyright file"):
        licences.linked_licence("This package was debianized by someone.\n\nLicense: GPL\n", "x", ("lib/",))
    elsewhere = header + "Files: doc/*\nCopyright: 2020 someone\nLicense: Expat\n"
    with pytest.raises(Stop, match="no Files paragraph covers lib/"):
        licences.linked_licence(elsewhere, "x", ("lib/",))
    # Each paragraph's expression once, joined by AND; a choice kept together.
    two = header + (
        "Files: *\nCopyright: 2020 someone\nLicense: Expat or GPL-2+\n\n"
        "Files: lib/x.c\nCopyright: 2021 someone\nLicense: ISC\n\n"
        "Files: lib/y.c\nCopyright: 2022 someone\nLicense: GPL-2+ or Expat\n"
    )
    assert licences.linked_licence(two, "x", ("lib/",))[0] == "(MIT OR GPL-2.0-or-later) AND ISC"
    with pytest.raises(Stop, match="not a licence expression"):
        licences.synopsis_expression("x", "Expat or or GPL-2+")


# A "License:" first line of Debian's and its SPDX expression.
SYNOPSES = [
    ("Expat or GPL-2+", "MIT OR GPL-2.0-or-later"),
    ("BSD-3-clause and (Expat or GPL-2+)", "BSD-3-Clause AND (MIT OR GPL-2.0-or-later)"),
    ("lgpl-2.1+", "LGPL-2.1-or-later"),
    ("Zlib", "Zlib"),
    # Debian's exception: one licence of the package's own.
    ("GPL-2+ with OpenSSL exception", "LicenseRef-x-GPL-2-with-OpenSSL-exception"),
    ("Apache-2.0 with LLVM exception or ISC", "LicenseRef-x-Apache-2.0-with-LLVM-exception OR ISC"),
    # Debian's MIT names several texts.
    ("MIT", "LicenseRef-x-MIT"),
    # SPDX's list would read it as BSD-2-Clause; the package's text is its own.
    ("BSD-2-clause-NetBSD", "LicenseRef-x-BSD-2-clause-NetBSD"),
]


@pytest.mark.parametrize("synopsis,expression", SYNOPSES, ids=[s[0] for s in SYNOPSES])
def test_07d_debian_names_as_spdx_expressions(synopsis, expression):
    assert str(licences.synopsis_expression("x", synopsis)) == expression


def test_08_gcc_runtime_source_is_gcc_not_its_packaging():
    assert licences.gcc_source("gcc-12 (= 12.2.0-14+deb12u1)") == ("gcc-12", "12.2.0-14+deb12u1")
    for bad in ("", "gcc-12 (= 1), gcc-13 (= 2)", "gcc-mingw-w64 (= 25.2)"):
        with pytest.raises(Stop):
            licences.gcc_source(bad)


def test_09_winpthreads_licence_from_the_copyright_file():
    text = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: mingw-w64-crt/*
Copyright: 2009 mingw-w64 project
License: ZPL-2.1

Files: mingw-w64-libraries/winpthreads/*
Copyright: 2011-2016 mingw-w64 project
License: expat

Files: mingw-w64-libraries/winpthreads/tests_pthread/*
Copyright: 1998 John E. Bossom
License: LGPL-2+

License: expat
 Permission is hereby granted, free of charge

License: ZPL-2.1
 Zope Public License
"""
    out = licences.dep5_extract(
        text, "mingw-w64-libraries/winpthreads/", exclude=("mingw-w64-libraries/winpthreads/tests_pthread/",)
    )
    assert "Copyright: 2011-2016 mingw-w64 project" in out and "Permission is hereby granted" in out
    assert "ZPL" not in out and "LGPL" not in out
