"""The dry-run line, written out in full: field order, optional keys, escaping.

These expectations are literal text, so that they do not share a single line of
code with the encoder the other tables use as their oracle.
"""

import pytest

from results import expect


def test_example_of_a_machine_with_nothing_but_windows_10(empty_machine, target):
    """The documented example as the whole program gives it: what the unit row
    of the form (feedback_form_test.cpp) cannot show is that a machine with no
    product root and nothing at its drive root discovers exactly nothing."""
    # Only the OS version is configured: no product root at all, and nothing
    # at the root of the machine's drive, where the program then looks.
    empty_machine.set_os_version(10, 0, 19041)
    result = empty_machine.run(["-n"], b"Disk full: 100% used\n")
    expect(
        result,
        code=0,
        stderr=b"",
        stdout=target.lines(
            b"Will send request: protocol_version=1&product_id=1&product_version=unknown"
            b"&product_build=unknown&product_revision=&microupdate_version=&platform_id=2"
            b"&os_version=Windows%2010.0.19041&platform_arch_id=2&content_type_id=1"
            b"&content=Disk%20full%3A%20100%25%20used%0A"
        ),
    )


def test_every_field_present(machine, target):
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.set_config_value("SendFeedbackGroupId", " grp 1 ")
    machine.write_product_file("version", b"17.8.11 Debian 12.0 1708221102.18\n")
    machine.write_product_file("etc/vantrell-release", b"17.8.11.2 (bookworm)\n")
    machine.write_product_file(".revision", b"a1b2c3\n")
    machine.write_product_file(".branch", b"release/17.8\n")
    result = machine.run(["-n", "backend", "error"], b"x")
    expect(
        result,
        code=0,
        stderr=b"",
        stdout=target.lines(
            b"Will send request: protocol_version=1&product_id=1&product_version=17.8.11"
            b"&product_build=1708221102.18&product_revision=a1b2c3"
            b"&microupdate_version=vantrell-17.8.11-2&product_branch=release%2F17.8&platform_id=2"
            b"&os_version=Windows%2010.0.19041&platform_arch_id=2&content_type_id=3&level_id=1"
            b"&group_id=grp%201&content=x"
        ),
    )


@pytest.mark.parametrize(
    "args, group, text, tail",
    [
        pytest.param(
            ["-n"], None, b"", b"&content_type_id=1&content=", id="empty text ends the form with content="
        ),
        pytest.param(
            ["-n", "warning"],
            "grp-7",
            b"z",
            b"&content_type_id=1&level_id=2&group_id=grp-7&content=z",
            id="level and group id between content type and content",
        ),
        pytest.param(
            ["-n", "javascript"],
            "g\r\n1",
            b"",
            b"&content_type_id=5&group_id=g%0D%0A1&content=",
            id="carriage return and line feed inside a value",
        ),
        pytest.param(
            ["-n"],
            None,
            "café & co=1+1 ~ok/".encode("utf-8"),
            b"&content_type_id=1&content=caf%C3%A9%20%26%20co%3D1%2B1%20~ok%2F",
            id="UTF-8, reserved characters and a space as %20",
        ),
    ],
)
def test_form_tail(machine, target, args, group, text, tail):
    if group is not None:
        machine.set_config_value("SendFeedbackGroupId", group)
    result = machine.run(args, text)
    head = (
        b"Will send request: protocol_version=1&product_id=1&product_version=unknown"
        b"&product_build=unknown&product_revision=&microupdate_version=&platform_id=2"
        b"&os_version=Windows%2010.0.19041&platform_arch_id=2"
    )
    expect(result, code=0, stderr=b"", stdout=target.lines(head + tail))
