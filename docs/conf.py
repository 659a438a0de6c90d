"""Sphinx configuration of Velmora's documentation.

Built by ``make docs`` (into build/docs) against the staged host build
(PYTHONPATH=build/host/stage): the API reference is generated from the
docstrings of the package that is imported, and sphinx-gallery runs every
script of examples/ and renders it with its figures.
"""

import os
import sys

import velmora

project = "Velmora"
author = "The Velmora developers"
copyright = "2026, the Velmora developers"  # noqa: A001
release = "0.1.0"
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

exclude_patterns = ["_build", "examples/README.rst"]
templates_path = ["_templates"]
html_theme = "furo"
html_title = f"Velmora {release}"
html_static_path = []

# --- API reference -------------------------------------------------------------
autosummary_generate = True
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Every docstring of the reference is checked against numpydoc's rules that
# matter for reading it: its sections parse (GL*: sections in order, none
# unknown), every parameter is documented (PR01, PR02) and each has a
# description (PR07), a summary line is there (SS01). Failures are warnings,
# and make test builds with -W.
numpydoc_validation_checks = {"GL06", "GL07", "PR01", "PR02", "PR07", "SS01", "RT01"}
# The problem object's methods are pybind11 functions, whose signatures
# Python cannot introspect (pybind11 writes them as the docstring's first
# line, which autodoc reads): numpydoc would take every parameter their
# Parameters sections document as unknown (PR02). Their docstrings are
# checked by the rest of the build all the same.
numpydoc_validation_exclude = {r"^velmora\._gpu_numpy\.numpy\.Problem\.(run_bcd|run_splr|set_dual)$"}
numpydoc_xref_param_type = False
nitpicky = False

# --- gallery -------------------------------------------------------------------
# Each example runs under a time limit (docs/gallery_hooks.py): a slower or
# hanging example fails the build, like a broken one.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "reset_modules": ("gallery_hooks.time_limit",),
    "reset_modules_order": "both",
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "gallery_hooks.example_order",
    "matplotlib_animations": False,
    "show_memory": False,
    "min_reported_time": 0,
}

# The examples' figures are drawn headless.
os.environ.setdefault("MPLBACKEND", "Agg")

# The version the reference was built from, shown on the home page.
rst_epilog = f"""
.. |target| replace:: ``{velmora.TARGET}``
"""

# --- generated pages -------------------------------------------------------------
# The command line's help, as `velmora solve --help` prints it (80 columns).
_generated = os.path.join(os.path.dirname(os.path.abspath(__file__)), "generated")
os.makedirs(_generated, exist_ok=True)


def _write_cli_help():
    import contextlib
    import io

    from velmora import cli

    text = io.StringIO()
    os.environ["COLUMNS"] = "80"
    with contextlib.redirect_stdout(text), contextlib.suppress(SystemExit):
        cli.main(["solve", "--help"])
    with open(os.path.join(_generated, "cli_help.txt"), "w") as f:
        f.write(text.getvalue())


_write_cli_help()


# --- every public name is in the reference ---------------------------------------
def _check_reference(app, env):
    """Warn (an error under -W) for a name of velmora.__all__ that the API
    reference does not document."""
    documented = set(env.domaindata["py"]["objects"])
    missing = [name for name in velmora.__all__ if f"velmora.{name}" not in documented]
    if missing:
        from sphinx.util import logging

        logging.getLogger(__name__).warning(
            "the API reference (api.rst) does not document velmora.%s", ", velmora.".join(missing))


def setup(app):
    app.connect("env-check-consistency", _check_reference)
