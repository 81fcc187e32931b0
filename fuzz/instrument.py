"""Which Python helpers the fuzzer sees into.

A harness imports its helpers (the value makers, the scene decoder) inside
`helpers()`: atheris instruments them, so that the fuzzer also goes by their
branches (which shapes of value, which scenes are new). With
KESTRIX_FUZZ_FAST=1 (the long run's fast pass) they are imported as they
are, and the fuzzer goes by the module's own edges alone: the tracing of
every helper branch and comparison then costs nothing.
"""

import contextlib
import os

import atheris


def helpers():
    if os.environ.get("KESTRIX_FUZZ_FAST") == "1":
        return contextlib.nullcontext()
    return atheris.instrument_imports()
