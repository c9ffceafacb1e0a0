"""64 runs at once on one installation: each gets its own answer, the lock
file stays one empty file, and every body arrives whole."""

import random
import time

import pytest
from feedback_service import Behaviour

from results import expect, expect_each
from running import HOLD
from snapshots import Entry
from texts import HTTP_CODE, LOCK_NAME, SENT, THROTTLED, assert_large_form, encode_form, form, show

RUNS = 64


def run_all(machine, texts, proxy):
    running = [machine.start([], text, proxy=proxy) for text in texts]
    return [run.finish(timeout=HOLD + 60) for run in running]


def test_64_runs_answered_429(machine, target, held_service):
    service = held_service(Behaviour(status=429), RUNS)
    texts = [b"run %02d\n" % i for i in range(RUNS)]
    before = time.time()
    results = run_all(machine, texts, service.proxy_url)
    after = time.time()
    expect_each(results, service, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
    assert service.unheld == [], "not all runs were in their exchange at the same time"
    assert sorted(r.body for r in service.requests) == sorted(
        encode_form(form(content=target.stdin_as_read(text))) for text in texts
    ), "not every run's report arrived, once"

    # Concurrent renewals rewrite the same file: one empty file, nothing else.
    assert [p.name for p in machine.temp_dir.iterdir()] == [LOCK_NAME]
    entry = Entry.at(machine.lock_path)
    assert entry.kind == "file" and entry.content == b"", entry
    assert before - 1 <= entry.mtime <= after + 1, (before, entry.mtime, after)

    again = machine.run([], b"one more\n", proxy=service.proxy_url)
    expect(again, stdout=b"", stderr=target.lines(THROTTLED), code=1)
    assert len(service.requests) == RUNS


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
def test_64_runs_answered_200(http2, machine, target, held_service):
    service = held_service(Behaviour(status=200, http2=http2), RUNS)
    rng = random.Random(64)
    # Mostly small reports; a few over curl's 1 MiB threshold for Expect: 100-continue.
    sizes = [rng.randrange(0, 256 << 10) for _ in range(RUNS - 4)] + [(3 << 20) // 2] * 4
    texts = [b"run %02d|" % i + rng.randbytes(size) for i, size in enumerate(sizes)]
    results = run_all(machine, texts, service.proxy_url)
    expect_each(results, service, stdout=target.lines(SENT), stderr=b"", code=0)

    assert len(service.requests) == RUNS, len(service.requests)
    assert service.unheld == [], "not all runs were in their exchange at the same time"
    seen = set()
    for request in service.requests:
        content = request.body.rpartition(b"&content=")[2]
        # Each text starts with "run NN|", escaped as run%20NN%7C.
        number = int(content[6:8]) if content[:6] == b"run%20" and content[6:8].isdigit() else -1
        assert (
            0 <= number < RUNS and number not in seen
        ), f"a body that is no run's, or a run's twice: {show(request.body[-200:])}"
        seen.add(number)
        assert_large_form(
            form(content=target.stdin_as_read(texts[number])), request.body, f"body of run {number}"
        )
    assert not machine.lock_path.exists(), "a 200 answer must not start the throttle"
