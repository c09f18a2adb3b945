"""Inputs are read with a bound: no firmware image is larger than
MAX_INPUT_SIZE, so a device or a huge file is refused rather than read whole."""

import os
import stat

from .formats import ImageError

MAX_INPUT_SIZE = 64 << 20


def read_input(path, limit=MAX_INPUT_SIZE, than="any firmware image"):
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        if stat.S_ISREG(st.st_mode) and st.st_size > limit:
            data = None
        else:
            data = f.read(limit + 1)
    if data is None or len(data) > limit:
        raise ImageError("%s is larger than %d MiB, more than %s: not read" % (path, limit >> 20, than))
    return data
