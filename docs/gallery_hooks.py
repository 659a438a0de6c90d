"""Called by sphinx-gallery around every example of the gallery (see conf.py).

Before an example an alarm is armed for ``VELMORA_EXAMPLE_TIME_LIMIT`` seconds
(default 30: each example must run in under 30 s on two cores); when it goes off
the example raises ``ExampleTimeout``, which fails the build as any error of
an example does. After it the alarm is disarmed and matplotlib is reset for the next one.
"""

import os
import signal

TIME_LIMIT = int(os.environ.get("VELMORA_EXAMPLE_TIME_LIMIT", "30"))


class ExampleTimeout(Exception):
    """An example ran past the time limit."""


def _on_alarm(signum, frame):
    raise ExampleTimeout(f"the example ran for more than {TIME_LIMIT} s (VELMORA_EXAMPLE_TIME_LIMIT)")


def time_limit(gallery_conf, fname, when):
    """Arm the alarm before an example, disarm it after."""
    import matplotlib.pyplot as plt

    plt.close("all")
    plt.rcdefaults()
    if fname is None:  # entering a folder of examples
        return
    if when == "before":
        signal.signal(signal.SIGALRM, _on_alarm)
        signal.alarm(TIME_LIMIT)
    else:
        signal.alarm(0)


# The gallery's order: the solvers first, then the applications.
ORDER = ["plot_regimes.py", "plot_point_clouds.py", "plot_color_transfer.py", "plot_domain_adaptation.py",
         "plot_gradient_flow.py", "plot_dask_batch.py"]


def example_order(filename):
    """Sort key of an example: its place in ORDER, new ones last by name."""
    name = os.path.basename(str(filename))
    return (ORDER.index(name) if name in ORDER else len(ORDER), name)
