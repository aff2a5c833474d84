"""The camera's local time as a test reads it from outside: the POSIX rule
in the root's "/tmp/TZ" (UTC without one), applied by this interpreter's C
library in this test process only."""
import datetime
import os
import time


def rule(root):
    try:
        with open(os.path.join(root, "tmp/TZ")) as f:
            return f.readline().strip() or "UTC0"
    except OSError:
        return "UTC0"


def offset(root, t):
    """Seconds east of UTC of the camera's zone at UTC instant t."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = rule(root)
    time.tzset()
    try:
        return time.localtime(t).tm_gmtoff
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


def local(root, t):
    """The camera's local wall time at UTC instant t, as a naive datetime."""
    return datetime.datetime.fromtimestamp(t + offset(root, t), datetime.timezone.utc).replace(tzinfo=None)
