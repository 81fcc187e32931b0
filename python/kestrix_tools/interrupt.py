"""Ctrl-C in a parameter search, taken where it leaves the study sound."""

from __future__ import annotations

import logging
import signal
from contextlib import contextmanager


class Interrupt:
    """Ctrl-C during a search. While a trial runs the tracker, it stops the trial at once; while Optuna
    writes to its storage, it lets the write end (cut short, a write prints a traceback and can leave a
    trial marked running) and stops the next trial before it starts. Optuna's warnings about the
    stopped trial are dropped: the command says in one line that the search stopped."""

    in_trial = False
    pending = False
    stopped = False

    @classmethod
    def handler(cls, _signum, _frame) -> None:
        if cls.in_trial:
            raise KeyboardInterrupt
        cls.pending = True

    @classmethod
    @contextmanager
    def trial(cls):
        """The block runs the tracker: Ctrl-C stops it at once (or before it starts, if pending)."""
        try:
            if cls.pending:
                raise KeyboardInterrupt
            cls.in_trial = True
            yield
        except KeyboardInterrupt:
            cls.in_trial, cls.stopped = False, True
            raise
        finally:
            cls.in_trial = False

    @classmethod
    def filter(cls, _record) -> bool:
        return not cls.stopped

    @classmethod
    @contextmanager
    def deferred(cls):
        """Ctrl-C handled as above inside the block; one still pending at its end is raised there."""
        cls.in_trial = cls.pending = cls.stopped = False
        logger = logging.getLogger("optuna.study._optimize")
        if cls not in logger.filters:
            logger.addFilter(cls)
        previous = signal.signal(signal.SIGINT, cls.handler)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)
        if cls.pending:
            raise KeyboardInterrupt
