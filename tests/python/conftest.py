"""Fixtures for the tests of whichever varnox_analysis is importable."""

import pytest

import varnox_analysis


@pytest.fixture
def va():
    return varnox_analysis


@pytest.fixture
def explorer(tmp_path):
    """An explorer on a fresh directory, closed at the end of the test."""
    return varnox_analysis.HeapDumpExplorer(str(tmp_path))

