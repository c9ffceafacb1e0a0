"""What curl's configure result must and must not hold: OpenSSL and nghttp2,
no protocol but HTTP and HTTPS, every proxy with its authentication, and
nothing that reads the machine's CA store."""

import pytest

from windows_deps import recipes

GOOD = "".join(
    f"#define {m} 1\n"
    for m in (
        "USE_OPENSSL",
        "USE_NGHTTP2",
        "CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG",
        "CURL_DISABLE_DICT",
        "CURL_DISABLE_FILE",
        "CURL_DISABLE_FTP",
        "CURL_DISABLE_GOPHER",
        "CURL_DISABLE_IMAP",
        "CURL_DISABLE_LDAP",
        "CURL_DISABLE_LDAPS",
        "CURL_DISABLE_MQTT",
        "CURL_DISABLE_POP3",
        "CURL_DISABLE_RTSP",
        "CURL_DISABLE_SMB",
        "CURL_DISABLE_SMTP",
        "CURL_DISABLE_TELNET",
        "CURL_DISABLE_TFTP",
        "USE_WIN32_LARGE_FILES",
    )
)


@pytest.mark.parametrize(
    "header,problem",
    [
        (GOOD, None),
        (GOOD.replace("#define USE_NGHTTP2 1\n", ""), "USE_NGHTTP2 is not set"),
        (GOOD.replace("#define CURL_DISABLE_GOPHER 1\n", ""), "CURL_DISABLE_GOPHER is not set"),
        (
            GOOD.replace("#define CURL_DISABLE_TFTP 1\n", "/* #undef CURL_DISABLE_TFTP */\n"),
            "CURL_DISABLE_TFTP",
        ),
        (
            GOOD + '#define CURL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"\n',
            "CURL_CA_BUNDLE must not be set",
        ),
        (GOOD + "#define CURL_DISABLE_PROXY 1\n", "CURL_DISABLE_PROXY must not be set"),
        (GOOD + "#define CURL_DISABLE_NTLM 1\n", "CURL_DISABLE_NTLM must not be set"),
        (GOOD + "#define CURL_DISABLE_CRYPTO_AUTH 1\n", "CURL_DISABLE_CRYPTO_AUTH must not be set"),
    ],
    ids=["good", "no HTTP/2", "gopher kept", "tftp kept", "CA bundle", "no proxy", "no NTLM", "no Digest"],
)
def test_11_curl_configuration(header, problem):
    found = recipes.curl_config_problem(header)
    assert (found is None) if problem is None else (problem in found), found
