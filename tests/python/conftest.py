"""Fixtures of the Python module's tests: the pelmarin command, a data
directory holding the demo practice, and child processes for what needs a
process of its own (the library keeps the data directory of its first
call)."""

import json
import os
import subprocess
import sys

import pytest

CLI = os.environ["PELMARIN_CLI"]
PRACTICE = os.environ["PELMARIN_PRACTICE"]


def cli(*args, data=None, encoding=None, check=True):
    """Runs the pelmarin command; returns its standard output (parsed when
    it is JSON)."""
    command = [CLI]
    if data is not None:
        command += ["--data", str(data)]
    if encoding is not None:
        command += ["--encoding", encoding]
    r = subprocess.run(command + list(args), capture_output=True, text=True)
    if check:
        assert r.returncode == 0, f"{command + list(args)}: {r.stderr}"
    if "--json" in args and r.returncode == 0:
        return json.loads(r.stdout)
    return r


def forget_encoding(directory):
    """Removes the text encoding that init recorded, so that the data set
    records none, as one made by an earlier build, and is read in the one
    named."""
    import sqlite3

    with sqlite3.connect(os.path.join(str(directory), "PELMARIN.DB")) as db:
        db.execute("DELETE FROM property WHERE name = 'encoding'")


def make_practice(directory):
    cli("init", str(directory))
    cli("import", PRACTICE, data=directory)
    return directory


def run_child(code, *args):
    """Runs code in a Python process of its own (sys.argv[1:] = args);
    returns the completed process."""
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True)


@pytest.fixture(scope="session")
def practice_document():
    with open(PRACTICE, encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture(scope="session")
def practice_dir(tmp_path_factory):
    return make_practice(tmp_path_factory.mktemp("practice") / "data")


@pytest.fixture(scope="session")
def practice(practice_dir):
    import pelmarin

    return pelmarin.open(practice_dir)
