"""Property-based fuzzing of velmora's Python entry points (see run.py)."""
