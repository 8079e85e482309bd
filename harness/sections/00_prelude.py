# vellorand_helper: the harness that the vellorand executable carries and
# runs inside its embedded interpreter. The driver calls its functions by
# name. The module's top level runs once per process; state that each entry
# must see fresh lives in _ENTRY_STATE, one per thread, rebuilt by
# _begin_entry() at the start of every entry.
#
# The text is made of sections, in the order of the road of a run:
# collection from source, hooks, nodes, the test-facing modules, loading and
# the session, built-in fixtures, fixture resolution, the run of one test.

import ast
import builtins
import importlib.util
import inspect
import io
import json
import logging
import os
import pathlib
import re
import sys
import tempfile
import threading
import traceback
import types
import warnings

_ENTRY_STATE = threading.local()


def _begin_entry():
    """Start of a driver entry: fresh per-entry state for this thread."""
    _ENTRY_STATE.cleanups = []


def _fixture_cleanups():
    """The fixture-cleanup list of the entry running on this thread."""
    try:
        return _ENTRY_STATE.cleanups
    except AttributeError:
        _ENTRY_STATE.cleanups = []
        return _ENTRY_STATE.cleanups
