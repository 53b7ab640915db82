"""Polling until the system under test reaches a state."""
import time

import pytest


def wait_for(predicate, timeout=15, interval=0.05):
    """Polls `predicate` until it is truthy or `timeout` seconds pass; returns its last value,
    so a caller asserts on it with its own message."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def wait_until(predicate, what, timeout=30, interval=0.05):
    """Like `wait_for`, but a timeout fails the test with "timed out waiting for <what>"."""
    value = wait_for(predicate, timeout, interval)
    if not value:
        pytest.fail(f"timed out waiting for {what}")
    return value


def wait_for_log(server, text, count=1, timeout=30):
    """Waits until `text` appears `count` times in the node's log; fails with the log's tail."""
    if not wait_for(lambda: server.log().count(text) >= count, timeout, 0.1):
        pytest.fail(f"no {text!r} in the log:\n{server.log()[-4000:]}")
