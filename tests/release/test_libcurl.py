"""What the libcurl linked into the executable speaks: HTTP and HTTPS, through
every kind of proxy with its authentication, and no other protocol. Asked of
the library itself, by a program linked against the prefix's libcurl.a as the
executable is and run under Wine, and seen in the shipped executable, which
carries no handler of another protocol."""

import os
import re
import subprocess

import pytest

PROBE = r"""
#include <stdio.h>
#include <curl/curl.h>

int main(void) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  for (const char* const* p = info->protocols; *p; ++p) printf("protocol %s\n", *p);
  const struct { int bit; const char* name; } features[] = {
      {CURL_VERSION_SSL, "SSL"},
      {CURL_VERSION_HTTP2, "HTTP2"},
      {CURL_VERSION_HTTPS_PROXY, "HTTPS-proxy"},
      {CURL_VERSION_NTLM, "NTLM"},
  };
  for (size_t i = 0; i < sizeof features / sizeof features[0]; ++i)
    if (info->features & features[i].bit) printf("feature %s\n", features[i].name);
  CURL* handle = curl_easy_init();
  char error[CURL_ERROR_SIZE];
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  /* Port 1 on the loopback takes no connection: a kind of proxy the library
     speaks fails to connect to it; one it does not is refused for its scheme,
     or without proxies the name is looked up itself. */
  const char* proxies[] = {"http://127.0.0.1:1", "https://127.0.0.1:1", "socks4://127.0.0.1:1",
                           "socks5://127.0.0.1:1", "socks5h://127.0.0.1:1"};
  for (size_t i = 0; i < sizeof proxies / sizeof proxies[0]; ++i) {
    curl_easy_setopt(handle, CURLOPT_URL, "https://feedback.test/");
    curl_easy_setopt(handle, CURLOPT_PROXY, proxies[i]);
    error[0] = 0;
    CURLcode result = curl_easy_perform(handle);
    printf("proxy %s %d %s\n", proxies[i], (int)result, error);
  }
  curl_easy_cleanup(handle);
  return 0;
}
"""
CURLE_COULDNT_CONNECT = 7
LIBRARIES = ["libcurl.a", "libnghttp2.a", "libssl.a", "libcrypto.a"]
# The scheme names of the handlers configure's defaults build in (libcurl
# names each handler's scheme in capitals).
DROPPED = ("DICT", "FILE", "FTP", "FTPS", "GOPHER", "GOPHERS", "IMAP", "IMAPS", "MQTT", "POP3", "POP3S")
DROPPED += ("RTSP", "SMB", "SMBS", "SMTP", "SMTPS", "TELNET", "TFTP")


@pytest.fixture(scope="module")
def reported(release, tmp_path_factory):
    """What curl_version_info says in a program linked against the prefix."""
    d = tmp_path_factory.mktemp("libcurl")
    (d / "probe.c").write_text(PROBE)
    lib = os.path.join(release.deps_prefix, "lib")
    subprocess.run(
        ["x86_64-w64-mingw32-gcc-posix", "-std=c11", "-DCURL_STATICLIB", "-DNGHTTP2_STATICLIB"]
        + ["-I", os.path.join(release.deps_prefix, "include"), "probe.c", "-o", "probe.exe", "-static"]
        + [os.path.join(lib, name) for name in LIBRARIES]
        + ["-lws2_32", "-lcrypt32", "-lbcrypt", "-ladvapi32"],
        cwd=d,
        check=True,
        capture_output=True,
    )
    # TMPDIR: Debian's Wine makes its server's socket directory there, and
    # leaves it when the server ends.
    env = dict(
        os.environ,
        WINEPREFIX=str(d / "wine"),
        TMPDIR=str(d),
        WINEDEBUG="-all",
        WINEDLLOVERRIDES="mscoree,mshtml=",
    )
    env.pop("DISPLAY", None)
    try:
        done = subprocess.run(
            ["/usr/lib/wine/wine64", str(d / "probe.exe")], cwd=d, env=env, capture_output=True, text=True
        )
    finally:
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, capture_output=True)
    assert done.returncode == 0, done.stderr
    lines = [line.split(" ", 1) for line in done.stdout.splitlines()]
    return {kind: [v for k, v in lines if k == kind] for kind in ("protocol", "feature", "proxy")}


def test_01_the_linked_libcurl_speaks_http_and_https_only(reported):
    assert reported["protocol"] == ["http", "https"]


def test_02_through_every_proxy_it_spoke_before(reported):
    # NTLM as a feature; Basic and Digest come with HTTP and the crypto
    # functions, which the builder checks configure kept.
    assert set(reported["feature"]) == {"SSL", "HTTP2", "HTTPS-proxy", "NTLM"}
    tried = [line.split(" ", 2) for line in reported["proxy"]]
    kinds = ("http", "https", "socks4", "socks5", "socks5h")
    assert [proxy for proxy, _, _ in tried] == [f"{kind}://127.0.0.1:1" for kind in kinds]
    for proxy, result, error in tried:
        assert result == str(CURLE_COULDNT_CONNECT), (proxy, result, error)
        assert error.startswith("Failed to connect to 127.0.0.1 port 1 "), (proxy, error)


def test_03_the_shipped_exe_carries_no_other_handler(shipped_exe, release):
    # Its strings as strings(1) lists them.
    strings = set(re.findall(rb"[\x20-\x7e]{3,}", shipped_exe.read_bytes()))
    assert b"HTTPS" in strings
    assert [scheme for scheme in DROPPED if scheme.encode() in strings] == []
    with open(os.path.join(release.deps_prefix, "BUILD-INFO"), encoding="utf-8") as f:
        assert "curl Protocols: HTTP HTTPS\n" in f.read()
