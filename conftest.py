"""Shared by every Python test folder of the tree.

The tests run on several workers (pytest-xdist), which take the tests in
collection order. The few that take tens of seconds are marked `long` and
go first, so that no worker is left running one of them alone at the end
while the others sit idle."""
import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "long: takes tens of seconds; scheduled before the others")


def pytest_collection_modifyitems(session, config, items):
    items.sort(key=lambda item: item.get_closest_marker("long") is None)
