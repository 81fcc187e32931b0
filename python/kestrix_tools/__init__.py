"""The tools installed beside the kestrix module: evaluation, parameter search, rendering, the demo
and the generated scenes they run on.

Commands (each with --help; `python -m kestrix_tools.<tool>` runs the same):
    kestrix-demo       all seven trackers on a generated scene, scored, timed and drawn
    kestrix-evaluate   trackers (and PyPI peers) on MOTChallenge sequences or a generated scene
    kestrix-tune       a resumable parameter search, scored on held-out sequences
    kestrix-render     tracks drawn on frames, as a video and a still

Modules: scene (generated scenes), motio (MOTChallenge files), runner (feeding frames to the
trackers), scoring (TrackEval metrics), peers, draw, render, evaluate, tune, demo, command.
"""
