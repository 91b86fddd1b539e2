"""Shared fixtures for end-to-end tests: the real binaries, scratch state."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUORVELS_BUILD_DIR", ROOT / "build"))
REMOTE = BUILD / "quorvels-remote"
RELAY = BUILD / "quorvels-relay"


def clean_env(**extra):
    """An environment without the variables that change the program's
    behaviour, plus `extra` (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DATA_DIR", "SPDLOG_LEVEL", "NO_COLOR", "HTTP_PROXY", "http_proxy",
                        "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD", "QUORVELS_RELAYS")}
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(args, *, env=None, input=None, timeout=30, **kw):
    """Runs quorvels-remote to its end and returns the CompletedProcess."""
    return subprocess.run([str(REMOTE), *args], env=env if env is not None else clean_env(),
                          input=input, capture_output=True, timeout=timeout, **kw)


@pytest.fixture
def home(tmp_path):
    """A private HOME for one test."""
    h = tmp_path / "home"
    h.mkdir()
    return h
