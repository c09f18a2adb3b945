"""Output files appear whole or not at all, and only as regular files: a
device node, a read-only file or one of the inputs is never replaced.

OUT a symbolic link: the file it points to is replaced and the link stays,
so a link naming the current image keeps naming it."""

import os
import stat
import tempfile

from .formats import ImageError

KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
         (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"))


def output_target(path, inputs=()):
    """The file a write to `path` replaces and its status (None when it does
    not exist yet); refuses what must not be replaced."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return target, None
    except OSError as e:
        raise ImageError("cannot write %s: %s" % (path, e.strerror))
    if not stat.S_ISREG(st.st_mode):
        kind = next((text for test, text in KINDS if test(st.st_mode)), "not a regular file")
        raise ImageError("%s is %s: only a regular file is written, nothing was" % (path, kind))
    # Root may write a file without write bits; whoever made it read-only did
    # not want it replaced.
    if not st.st_mode & 0o222 or not os.access(target, os.W_OK):
        raise ImageError("%s is read-only: not replaced" % path)
    for given in inputs:
        try:
            same = os.path.samefile(given, target)
        except OSError:
            continue
        if same:
            raise ImageError("%s is the input %s itself: write the output to another file" % (path, given))
    return target, st


def write_atomically(path, data, inputs=()):
    """Replaces `path` (or the file a link at `path` points to) with `data`;
    returns the file written. Errors name `path`, never the temporary file."""
    target, st = output_target(path, inputs)
    directory = os.path.dirname(os.path.abspath(target))
    try:
        fd, temporary = tempfile.mkstemp(prefix=".partial-", dir=directory)
    except OSError as e:
        raise ImageError("cannot write %s: %s" % (path, e.strerror)) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, stat.S_IMODE(st.st_mode) if st else 0o644)
        os.replace(temporary, target)
    except BaseException as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise ImageError("cannot write %s: %s" % (path, e.strerror or e)) from None
        raise
    return target
